// OLReportSender: batches the host's block and allow reports about senders
// and sends each batch to the update service through the update client
// (method "orlinde.reportBlockAllowSender").
//
// The client has no transport until the update layer is attached, so a
// batch cannot be sent: reportSenders() keeps it and answers the client's
// code.
//
// Safe for concurrent use: the inherited lock guards the batches.
#ifndef ORLINDE_ENGINE_UPDATE_OLREPORTSENDER_H_
#define ORLINDE_ENGINE_UPDATE_OLREPORTSENDER_H_

#include <string>
#include <vector>

#include "foundation/olthreadsafe.h"

namespace Orlinde {

class OLXmlRpc;

class OLReportSender : public OLThreadSafe {
 public:
  // One report.
  struct Report {
    std::string sender, hash, fingerprint, domains, ips;
  };
  static constexpr int kBatches = 2;

  explicit OLReportSender(OLXmlRpc& client) : client_(client) {}
  OLReportSender(const OLReportSender&) = delete;
  OLReportSender& operator=(const OLReportSender&) = delete;

  // Appends a report to batch 0 (action 0) or batch 1 (any other action).
  void addSender(int action, const std::string& sender, const std::string& hash,
                 const std::string& fingerprint, const std::string& domains,
                 const std::string& ips);
  // Sends batch `batch` (0 or 1) as one request when it is not empty and
  // empties it once sent. 0 for an empty batch; the client's code
  // (OLXmlRpc::kNoConnection) while it has no transport, the batch kept;
  // ORLINDE_RC_INVALID_ARGUMENT for another batch number.
  int reportSenders(int batch);
  size_t pending(int batch);

 private:
  OLXmlRpc& client_;
  std::vector<Report> batches_[kBatches];  // guarded by the inherited lock
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_UPDATE_OLREPORTSENDER_H_
