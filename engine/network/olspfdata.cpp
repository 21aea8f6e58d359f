/*
 * Maps weight indexes to their names and back, and picks the weight that counts for an SPF result.
 */
#include "network/olspfdata.h"

namespace Orlinde {

namespace {

// Must follow the order of the Weight enum, since weightName() and weightIndex() use the position
// as the index.
constexpr const char* kNames[OLSpfData::kWeightCount] = {"fp", "ff", "fs", "ft", "fe", "fu", "fn",
                                                        "hp", "hf", "hs", "ht", "he", "hu", "hn"};

}  // namespace

const char* OLSpfData::weightName(int index) {
  return index >= 0 && index < kWeightCount ? kNames[index] : "";
}

int OLSpfData::weightIndex(std::string_view name) {
  for (int i = 0; i < kWeightCount; ++i) {
    if (name == kNames[i]) return i;
  }
  return -1;
}

int32_t OLSpfData::weightFor(int32_t spfResult, bool helo, const Weights& defaults) const {
  int index;
  switch (spfResult) {
    case 0: index = kFp; break;
    case 2: index = kFs; break;
    case 3: index = kFf; break;
    case 4:
    case 7: index = kFe; break;
    case 5: index = kFu; break;
    case 8: index = kFt; break;
    default: index = kFn; break;
  }
  // The h weights repeat the first seven in the same order, kHp being 7: softfail gives 2, and
  // with `helo` 9, which is kHs.
  if (helo) index += kHp;
  return weights[index] != kUnset ? weights[index] : defaults[index];
}

}  // namespace Orlinde
