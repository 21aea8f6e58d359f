// OLReportSender: collects the host's block and allow reports about senders
// in two batches (kind 0, and kind 1 for every non-zero kind) and sends a
// batch as one call of the update client (OLXmlRpc::reportSenders).
//
// A batch that could not be sent is kept and goes out with the next try;
// each batch holds at most kMaxPending reports, so a service that stays
// unreachable cannot make it grow without bound.
//
// Safe for concurrent use: the inherited lock guards both batches and is
// held exclusively while a batch is sent, so an addSender during a send
// waits until the call has finished.
#ifndef ORLINDE_ENGINE_UPDATE_OLREPORTSENDER_H_
#define ORLINDE_ENGINE_UPDATE_OLREPORTSENDER_H_

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "foundation/olthreadsafe.h"

namespace Orlinde {

class OLXmlRpc;

class OLReportSender : public OLThreadSafe {
 public:
  static constexpr size_t kMaxPending = 10000;

  // `client` may be null: nothing can then be sent. Borrowed.
  explicit OLReportSender(OLXmlRpc* client) : client_(client) {}
  OLReportSender(const OLReportSender&) = delete;
  OLReportSender& operator=(const OLReportSender&) = delete;

  // Appends one report to the batch of kind 1 when `kind` is non-zero, else
  // to the batch of kind 0. False (nothing added) when that batch is full or
  // memory runs out.
  bool addSender(int kind, const std::string& sender, const std::string& hash,
                 const std::string& fingerprint, const std::map<std::string, int>& domains,
                 const std::vector<std::string>& ips);
  // Sends the batch of kind 1 when `kind` is non-zero, else of kind 0, with
  // "action" = `kind`, and empties it once the call succeeded. True when the
  // batch was empty or sent; false without a client or when the call failed
  // (the batch is kept).
  bool reportSenders(int kind);
  // Reports waiting in the batch of `kind` (0, or 1 for non-zero).
  size_t pending(int kind);

 private:
  // Five parallel lists, one entry per reported sender.
  struct Batch {
    std::vector<std::string> senders;
    std::vector<std::string> hashes;
    std::vector<std::string> fingerprints;
    std::vector<std::map<std::string, int>> domains;
    std::vector<std::vector<std::string>> ips;
    void clear();
  };
  Batch& batch(int kind) { return batches_[kind == 0 ? 0 : 1]; }

  Batch batches_[2];  // guarded by the inherited lock
  OLXmlRpc* client_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_UPDATE_OLREPORTSENDER_H_
