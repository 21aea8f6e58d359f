// OLDnsResolver: the engine's single entry to DNS. It owns one context of
// the DNS lookup service (dudi.h) and resolves whole batches of OLRblNode at
// once: what it can answer without the network (TXT names in the engine's
// SPF cache, A names that are themselves dotted addresses) is answered in
// place; every other pending node is subscribed to the context, the batch is
// waited for once against one deadline, and each answer is written back into
// its node. Without a context (never initialised, or the context would not
// open) the system resolver (getaddrinfo) answers address queries; other
// query types then stay unanswered.
//
// The engine owns two: one for scoring and updates, one for its DNS
// self-test. It writes the settings (plain fields below) before init().
//
// The cache dump "oldns.bin" in the working directory is loaded by every
// init() and written by every reset(), both only with `fileCache`.
//
// Statistics: addmstat() posts per-server query, time-out and round-trip
// figures into the engine's statistics table (differences since the last
// post); cache-only passes post cache queries and misses under "CACHE";
// full passes count livefeed and maker-zone assertions.
//
// Thread safety: any number of threads call multi_query at once, each with
// its own vector of nodes. The inherited lock guards the context: init()
// takes it exclusively, a batch and addmstat() shared, so a re-initialisation
// waits for running batches. reset() and cleanup() take no lock: they run
// inside init() or at shutdown after every call has ended. Settings are
// written before init() by the engine's initialising thread.
#ifndef ORLINDE_ENGINE_NETWORK_OLDNSRESOLVER_H_
#define ORLINDE_ENGINE_NETWORK_OLDNSRESOLVER_H_

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dudi.h"
#include "foundation/olthreadsafe.h"
#include "network/oldnshost.h"
#include "network/olrblnode.h"

namespace Orlinde {

class OLLog;

class OLDnsResolver : public OLThreadSafe {
 public:
  // The name of the cache dump in the working directory.
  static constexpr const char* kDumpFile = "oldns.bin";

  // `engine` may be null: then no SPF cache, no statistics, no assertions,
  // and setDUDIOverride always allows skipping the network.
  OLDnsResolver(OLLog& log, OLDnsHost* engine);
  ~OLDnsResolver() override;
  OLDnsResolver(const OLDnsResolver&) = delete;
  OLDnsResolver& operator=(const OLDnsResolver&) = delete;

  // Creates, configures and opens the lookup context from the settings;
  // `directory` is the engine's working directory (where the dump lives).
  // Without `reinit` an existing context is kept as it is; with it the
  // context is closed (dump saved), configured and opened again so that a
  // server given by name is looked up anew. Failures are logged, never
  // thrown; a context that does not open is freed, and batches then go to
  // the system resolver. Returns whether a context exists afterwards.
  bool init(const std::string& directory, bool reinit);
  // Stops the context and saves the dump; the context stays for a later
  // init(..., true). Nothing without a context.
  void reset();
  // reset(), then frees the context: the result of freeing it, 0 without one.
  int32_t cleanup();
  // Whether a lookup context exists.
  bool hasContext() const;
  // How often init() was called.
  int initCalls() const { return initCalls_.load(); }

  // Resolves `nodes` in place: nodes at status 0 are looked up; answers,
  // texts, status, TTL and timing are written into them. `cacheOnly` asks
  // only the cache (nothing goes to the network); `skipNetwork` skips the
  // lookup context for this pass (nodes answered in place still are).
  // `timeoutSeconds` bounds the whole batch (0: nodes not already in the
  // cache stay pending).
  void multi_query(std::vector<OLRblNode>& nodes, int32_t timeoutSeconds, bool cacheOnly,
                   bool skipNetwork);
  // Whether the caller may skip the network for this pass: true without an
  // engine or with "dudi_override" "yes", false with "no", otherwise
  // (auto) exactly when no node has been answered yet.
  bool setDUDIOverride(const std::vector<OLRblNode>& nodes);
  // The retry hint between passes: pending nodes of the protocol and domain
  // zones whose TTL covers `remainingSeconds` and that carry an answer text
  // are accepted (status 1); the others set `pendingOut` and the result is
  // the largest TTL among them. Pending nodes of other zones set
  // `pendingOut` only.
  int32_t queryMaxTTL(std::vector<OLRblNode>& nodes, int32_t remainingSeconds, bool& pendingOut);

  // The A records of `name` (dotted addresses) within `timeoutSeconds`: one
  // full pass of one node. False ("no answer") with `answers` emptied when
  // none came.
  bool lookupA(const std::string& name, unsigned timeoutSeconds, std::vector<std::string>& answers);

  // ---- the steps of a batch, public for their tests ----
  // Answers TXT nodes of kind 0 from the engine's SPF cache, whatever their
  // status.
  void resolve_spf_list(std::vector<OLRblNode>& nodes);
  // Fills `pending` with the nodes at status 0 that need a look-up (A nodes
  // named by a dotted address are answered in place); returns the number
  // of nodes in `nodes`.
  size_t get_pending(std::vector<OLRblNode>& nodes, std::vector<OLRblNode*>& pending);
  // One batch through the lookup context. The caller holds the lock shared.
  void dudi_multi_query(std::vector<OLRblNode*>& pending, int32_t timeoutSeconds, bool cacheOnly);
  // One batch through the system resolver: address look-ups only.
  void gai_multi_query(std::vector<OLRblNode*>& pending);
  // Subscribes every pending node; a node that cannot be subscribed gets
  // status 2 and leaves `pending`. Returns one handle per remaining node
  // (handle i belongs to pending[i]); empty when none remains.
  std::vector<DUDI_QUERY_NODE> subscribe(std::vector<OLRblNode*>& pending, DUDI_WAIT_LEVEL level,
                                         const struct timeval* deadline);
  // Subscribes one name of `length` bytes: ERBLE_BADPAR for a missing or
  // too long name, a missing context, a name that is no domain name, or a
  // PTR name that is no IPv4 address (plain or under in-addr.arpa).
  DUDI_ERR subscribe_node(DUDI ctx, DUDI_TYPE type, const char* name, int32_t length,
                          uint32_t flags, const struct timeval* deadline,
                          DUDI_QUERY_NODE* handleOut);
  // Writes one answer into `node`: false for a missing answer, else true.
  bool handle_dudi_response(OLRblNode& node, DUDI_WAIT_LEVEL level, const DUDI_ANSWER* answer,
                            const struct timeval& now);
  // Query-type conversions between nodes and the lookup service.
  DUDI_TYPE convert_qtype_to_dudi(int32_t qtype) const;
  static int32_t convert_dudi_to_qtype(DUDI_TYPE type);

  // ---- statistics ----
  // Posts every server of the context once: queries sent, time-outs and
  // the average round trip, as differences since this server's last post
  // (absolute values on its first post, or when its counts went back
  // because the context was re-created).
  void addmstat();
  // Counts one maker-zone assertion for `node` (by its zone and, in the
  // protocol zone, its request type).
  void addLivefeedAssertion(const OLRblNode& node, uint32_t successes, uint32_t failures);

  // ---- settings written by the engine before init() ----
  std::atomic<bool> dnsDisabled{false};  // while set, messages send no DNS queries
  uint32_t maxLoop = 0;
  uint32_t bscSize = 0;                  // also the number of servers addmstat reports
  uint32_t maxAlias = 16;
  bool directDns = false;
  uint32_t minTtl = 0;
  uint32_t bscUpdTime = 60;
  uint32_t nxdomainTtl = 0;
  uint32_t minCacheDelay = 0;
  int32_t lookupTimeout = 0;             // seconds the update client's look-ups may take
  uint32_t queryTableSize = 1024;
  bool fileCache = true;                 // load and save "oldns.bin"
  int32_t maxEntries = 100000;           // cache entries; 50 bytes each
  std::string dnsServerSetting;          // "server[:port[:direct]]"; empty: the system's
  std::string dumpPath;                  // built by init()
  std::string directDnsSetting;          // "yes" asks for iterative resolution

 private:
  // Statistics of one server at its last post.
  struct ServerCounts {
    uint64_t queriesSent = 0;
    uint64_t timeouts = 0;
  };

  // Applies the settings to the stopped context and loads the dump.
  void configure(const std::string& directory);
  // Posts cache time-outs (misses) and queries under "CACHE".
  void postCacheStat(unsigned timeouts, unsigned count);
  // Counts the livefeed assertion and the node's zone assertion.
  void countAssertion(const OLRblNode& node, bool success);

  OLLog& log_;
  OLDnsHost* engine_;
  // Written under the inherited lock taken exclusively (init, and cleanup
  // at shutdown); atomic so that hasContext() may read it without the lock.
  std::atomic<DUDI> context_{nullptr};
  std::atomic<int> initCalls_{0};
  std::mutex statsMutex_;   // guards lastCounts_
  std::map<std::string, ServerCounts> lastCounts_;
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_NETWORK_OLDNSRESOLVER_H_
