#include "rules/olpsdk.h"

#include "foundation/ollog.h"

namespace Orlinde {

OLPsdk::OLPsdk(int /*count*/, int /*second*/, const std::string& /*dir*/, OLLog& log) {
  log.log(kLogWarning, "PSDK initialization error\n");
}

void OLPsdk::get_pattern_map(std::map<std::string, int>& /*map*/) const {}

}  // namespace Orlinde
