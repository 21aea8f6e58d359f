/*
 * Queues sender reports in memory and hands a whole batch to the client in one call. Entry i of a
 * batch's five lists describes one report, so adding and clearing change all five under the
 * exclusive lock.
 */
#include "update/olreportsender.h"

#include <new>

#include "update/olxmlrpc.h"

namespace Orlinde {

void OLReportSender::Batch::clear() {
  senders.clear();
  hashes.clear();
  fingerprints.clear();
  domains.clear();
  ips.clear();
}

bool OLReportSender::addSender(int kind, const std::string& sender, const std::string& hash,
                               const std::string& fingerprint,
                               const std::map<std::string, int>& domains,
                               const std::vector<std::string>& ips) {
  OLThreadSafe::ExclusiveGuard hold(*this);
  Batch& b = batch(kind);
  // A full batch refuses the new report and keeps the old ones; room returns only after a
  // successful send.
  if (b.senders.size() >= kMaxPending) return false;
  try {
    b.senders.reserve(b.senders.size() + 1);
    b.hashes.reserve(b.senders.size() + 1);
    b.fingerprints.reserve(b.senders.size() + 1);
    b.domains.reserve(b.senders.size() + 1);
    b.ips.reserve(b.senders.size() + 1);
    // With room reserved in every list the five appends below keep the
    // lists the same length even if a copy runs out of memory midway.
    std::string s = sender, h = hash, f = fingerprint;
    std::map<std::string, int> d = domains;
    std::vector<std::string> a = ips;
    b.senders.push_back(std::move(s));
    b.hashes.push_back(std::move(h));
    b.fingerprints.push_back(std::move(f));
    b.domains.push_back(std::move(d));
    b.ips.push_back(std::move(a));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool OLReportSender::reportSenders(int kind) {
  if (client_ == nullptr) return false;
  OLThreadSafe::ExclusiveGuard hold(*this);
  Batch& b = batch(kind);
  if (b.senders.empty()) return true;
  // The batch is picked by zero or non-zero, but `kind` is passed on unchanged: reports added with
  // 1 go out as 2 if this call gets 2.
  if (!client_->reportSenders(kind, b.senders, b.hashes, b.fingerprints, b.domains, b.ips)) {
    return false;  // kept for the next try
  }
  // Still under the lock, so no report added after the send can be erased unsent.
  b.clear();
  return true;
}

size_t OLReportSender::pending(int kind) {
  OLThreadSafe::SharedGuard hold(*this);
  return batch(kind).senders.size();
}

}  // namespace Orlinde
