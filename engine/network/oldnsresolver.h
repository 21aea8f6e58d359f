// OLDnsResolver: the engine's DNS resolver wrapper over its own DNS lookup
// context: block-list, live-feed and version look-ups of scoring and
// updates. The engine holds one for scoring and updates and a second one for
// the DNS self-test.
//
// The lookup context belongs to the DNS lookup service; until that is
// attached init() creates none and the wrapper answers every query "no
// answer": nothing is resolved, nothing is added to the statistics.
//
// Safe for concurrent use: the inherited lock guards the context. The
// settings are plain fields the engine writes before init().
#ifndef ORLINDE_ENGINE_NETWORK_OLDNSRESOLVER_H_
#define ORLINDE_ENGINE_NETWORK_OLDNSRESOLVER_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/olthreadsafe.h"

namespace Orlinde {

class OLEngine;
class OLLog;
class OLQelsdk;

class OLDnsResolver : public OLThreadSafe {
 public:
  OLDnsResolver(OLLog& log, OLEngine* engine) : log_(log), engine_(engine) {}
  OLDnsResolver(const OLDnsResolver&) = delete;
  OLDnsResolver& operator=(const OLDnsResolver&) = delete;

  // Creates the lookup context from the settings on first use (with `reset`
  // an existing one is reset first). Returns false: no context is created,
  // so queries get no answer. Counts the calls.
  bool init(const std::string& workdir, bool reset);
  // Whether a lookup context exists: false.
  bool hasContext() const { return false; }
  int initCalls() const { return initCalls_.load(); }
  // The A records of `name` (dotted addresses) within `timeout_s`: false
  // ("no answer") with `answers` emptied.
  bool lookupA(const std::string& name, unsigned timeout_s, std::vector<std::string>& answers);
  // Adds the per-server query statistics to `stats`: there are none.
  void addmstat(OLQelsdk* stats);

  // Settings written by the engine.
  std::atomic<bool> cacheEnabled{false};
  std::string dnsServer;  // "host[:port]"; written before init()

 private:
  OLLog& log_;
  OLEngine* engine_;
  std::atomic<int> initCalls_{0};
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_NETWORK_OLDNSRESOLVER_H_
