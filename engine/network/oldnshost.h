// OLDnsHost: what the resolver wrapper (OLDnsResolver) needs of the engine
// that owns it: a few settings read per batch, the SPF cache, the
// statistics table and the assertion counters. The engine implements it;
// the wrapper sits below the engine and reaches it only through here.
//
// Thread safety: every call may come from any scoring thread at once; an
// implementation takes its own locks.
#ifndef ORLINDE_ENGINE_NETWORK_OLDNSHOST_H_
#define ORLINDE_ENGINE_NETWORK_OLDNSHOST_H_

#include <cstdint>
#include <string>

namespace Orlinde {

class OLQelsdk;

class OLDnsHost {
 public:
  // The settings a batch reads, copied at once.
  struct DnsSettings {
    int32_t serverRetries = 0;  // "dns_server_retries"
    std::string dudiOverride;   // "dudi_override": "yes", "no" or "auto"
    bool livefeed = false;      // "livefeed" is not empty
  };
  virtual DnsSettings dnsSettings() = 0;
  // The TXT record the engine's SPF cache holds for `domain` (the record
  // of its last SPF entry) into `record`: false when it holds none.
  virtual bool spfCachedRecord(const std::string& domain, std::string& record) = 0;
  // The statistics table the server figures go to; null when the engine
  // has none.
  virtual OLQelsdk* dnsStatistics() = 0;
  // Counts `successes` and `failures` for assertion number `number`; does
  // nothing when the engine keeps no assertion counters.
  virtual void dnsAssertion(int number, uint32_t successes, uint32_t failures) = 0;

 protected:
  ~OLDnsHost() = default;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_NETWORK_OLDNSHOST_H_
