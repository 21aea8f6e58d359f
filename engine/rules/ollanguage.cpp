#include "rules/ollanguage.h"

namespace Orlinde {

bool OLLanguage::initialize(const std::string& /*confdir*/) { return false; }

void OLLanguage::classify(const std::string& /*text*/, std::vector<std::string>& languages) {
  languages.clear();
}

}  // namespace Orlinde
