#include "update/olreportsender.h"

#include "foundation/olresult.h"
#include "update/olxmlrpc.h"

namespace Orlinde {

void OLReportSender::addSender(int action, const std::string& sender, const std::string& hash,
                               const std::string& fingerprint, const std::string& domains,
                               const std::string& ips) {
  OLThreadSafe::ExclusiveGuard hold(*this);
  batches_[action == 0 ? 0 : 1].push_back(Report{sender, hash, fingerprint, domains, ips});
}

int OLReportSender::reportSenders(int batch) {
  if (batch < 0 || batch >= kBatches) return ORLINDE_RC_INVALID_ARGUMENT;
  OLThreadSafe::ExclusiveGuard hold(*this);
  if (batches_[batch].empty()) return 0;
  // Without a transport nothing leaves the engine; the batch waits.
  return OLXmlRpc::kNoConnection;
}

size_t OLReportSender::pending(int batch) {
  if (batch < 0 || batch >= kBatches) return 0;
  OLThreadSafe::SharedGuard hold(*this);
  return batches_[batch].size();
}

}  // namespace Orlinde
