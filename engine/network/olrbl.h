// OLRbl: one block-list family (rbl, lbl or dnsbl): the DNS block-list
// servers it queries, its switches and limits, and the IP ranges and domains
// it treats as blocked, approved, ignored or skipped.
//
// Queries belong to the network layer; until that is attached the family
// has no servers and answers every address and domain "not listed".
//
// Safe for concurrent use: the inherited lock guards the servers and the
// network callback pair; the settings are atomics.
#ifndef ORLINDE_ENGINE_NETWORK_OLRBL_H_
#define ORLINDE_ENGINE_NETWORK_OLRBL_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/olthreadsafe.h"

namespace Orlinde {

class OLLog;

class OLRbl : public OLThreadSafe {
 public:
  explicit OLRbl(OLLog& log) : log_(log) {}
  OLRbl(const OLRbl&) = delete;
  OLRbl& operator=(const OLRbl&) = delete;

  // The offset of the servers listing `ip`: 0, no server lists it.
  int32_t checkIp(const std::string& ip);
  // The offset of the servers listing `domain`: 0.
  int32_t checkDomain(const std::string& domain);
  size_t serverCount() const { return 0; }

  // The host's network callback pair (set by the engine).
  void setNetworkCallback(void (*callback)(void*), void* user);
  void networkCallbackPair(void (*&callback)(void*), void*& user);

  // Settings the engine writes directly.
  std::atomic<bool> enabled{false};
  std::atomic<int32_t> timeout_s{0};
  std::atomic<int32_t> maxItems{0};
  std::atomic<int32_t> lowThreshold{0};
  std::atomic<int32_t> highThreshold{0};
  std::atomic<bool> multiHit{false};

 private:
  OLLog& log_;
  void (*networkCallback_)(void*) = nullptr;  // guarded by the inherited lock
  void* networkUser_ = nullptr;               // guarded by the inherited lock
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_NETWORK_OLRBL_H_
