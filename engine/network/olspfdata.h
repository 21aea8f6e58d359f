// OLSpfData: one entry of an SPF cache: an SPF record known for a domain and
// the score weights of each SPF outcome for it. A copyable value.
//
// Weights (signed 32-bit, kUnset when not set): fp ff fs ft fe fu fn for the
// envelope-sender outcomes pass, fail, softfail, temperror, permerror,
// neutral, none, and hp ... hn for the same outcomes when the sender was
// derived from the HELO name. The weight-name order below is an interface:
// never renumber.
#ifndef ORLINDE_ENGINE_NETWORK_OLSPFDATA_H_
#define ORLINDE_ENGINE_NETWORK_OLSPFDATA_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace Orlinde {

struct OLSpfData {
  static constexpr int32_t kUnset = -100000;
  // The entry type of an SPF record entry.
  static constexpr int32_t kTypeRecord = 4;
  enum Weight : int32_t {
    kFp, kFf, kFs, kFt, kFe, kFu, kFn,
    kHp, kHf, kHs, kHt, kHe, kHu, kHn,
    kWeightCount
  };
  using Weights = std::array<int32_t, kWeightCount>;

  int32_t type = 0;
  std::string record;  // without surrounding double quotes
  Weights weights = UnsetWeights();

  static constexpr Weights UnsetWeights() {
    Weights w{};
    for (int32_t& v : w) v = kUnset;
    return w;
  }
  // "fp", "ff", ... for a weight; "" out of range.
  static const char* weightName(int index);
  // The index of a weight name (lower case), or -1.
  static int weightIndex(std::string_view name);
  // The weight that applies to an SPF evaluation result (SPF_RESULT
  // numbers): 0 pass, 2 softfail, 3 fail, 4 and 7 permerror, 5 neutral, 8
  // temperror, anything else none; the h... weights with `helo`. An unset
  // weight gives the default from `defaults`.
  int32_t weightFor(int32_t spfResult, bool helo, const Weights& defaults) const;

  // Equal weights and record; the type is not compared.
  bool operator==(const OLSpfData& o) const { return weights == o.weights && record == o.record; }
  bool operator!=(const OLSpfData& o) const { return !(*this == o); }
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_NETWORK_OLSPFDATA_H_
