/*
 * Gives fixed answers whatever the arguments: initialization reports false, no rule is used, and
 * each index has the default weight.
 */
#include "rules/olphrase.h"

namespace Orlinde {

bool OLPhrase::initialize() { return false; }

bool OLPhrase::usesRule(int32_t /*id*/) const { return false; }

int OLPhrase::getIndex(const std::string& /*typeName*/) const { return kUnknownIndex; }

int OLPhrase::getContentWeight(int /*index*/, bool& inBlockSet, bool& inApproveSet) const {
  inBlockSet = false;
  inApproveSet = false;
  return kDefaultContentWeight;
}

}  // namespace Orlinde
