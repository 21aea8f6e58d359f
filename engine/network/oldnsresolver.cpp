/*
 * Answers batches of DNS questions, first from the engine's SPF cache and from names that are
 * already addresses, then through one shared DUDI context, or through getaddrinfo() while no
 * context exists. Each node carries its own state: a step fills in answer and status, and a node
 * left kPending can go into a later batch. init() creates, reconfigures or drops the context under
 * the exclusive guard, while multi_query() and addmstat() use it under the shared one. Cache
 * figures, server figures and assertion counts go to the engine along the way, if there is one.
 */
#include "network/oldnsresolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "dns_rr.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "scanner/olqelsdk.h"

namespace Orlinde {

namespace {

// A-record answers inside this network (its first two octets) come from a
// public resolver that redirects names it cannot resolve to its own hosts;
// such an answer says nothing about the name, so the look-up counts as
// failed.
constexpr uint32_t kRedirectNet = 0x43D70000u;  // 67.215.0.0/16
// Keeps the first two octets of a host-order address: 0x43D70102 masked gives 0x43D70000 and
// matches, 0x43D80102 does not.
constexpr uint32_t kRedirectMask = 0xFFFF0000u;
// Cache size the lookup context gets per cache entry.
constexpr int64_t kBytesPerEntry = 50;
// Default DNS port and direct flag of the server setting.
constexpr uint32_t kDefaultPort = 53;
constexpr int kDefaultDirect = 1;
// TTL given to an A answer that carries none.
constexpr uint32_t kZeroTtlStandIn = 10;
// Assertion numbers of the engine's assertion table.
constexpr int kAssertLivefeed = 2;
constexpr int kAssertProtocolIp = 32;
constexpr int kAssertProtocolDigest = 33;
constexpr int kAssertDomainZone = 34;
constexpr int kAssertReputation = 35;
// The largest wait in milliseconds a batch asks for (the service reads
// 0xFFFFFFFF as "no limit").
constexpr uint64_t kMaxWaitMs = 0xFFFFFFFEu;

std::string dottedHostOrder(uint32_t v) {
  std::string out;
  OLUtils::int2ip(v, out);
  return out;
}

// The first and last octets of a host-order address.
bool edgeOctets(uint32_t v, uint32_t first, uint32_t last) {
  // Takes the top and the lowest byte and ignores the two between: 0x7F0102FF has the edges 127
  // and 255.
  return (v >> 24) == first && (v & 0xFFu) == last;
}

// The service may hand over a null name; it adds nothing, so the node's text then gains at most
// the separating blank.
void appendName(std::string& out, const char* name) {
  if (name != nullptr) out += name;
}

// Touches A to Z only, so the result does not depend on the locale and other bytes stay as they
// are.
void lowerAscii(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// Clamps instead of truncating: 0x100000005 becomes 0xFFFFFFFF, where a plain cast would report 5.
uint32_t saturate32(uint64_t v) {
  return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                  : static_cast<uint32_t>(v);
}

// "spf2.0" at the start, its letters in either case.
bool beginsWithSpf2(const std::string& s) {
  // The size test comes first because the rest reads s[0] to s[2] and compares from position 3.
  // The casts matter: tolower() is undefined for negative char values.
  return s.size() >= 6 && std::tolower(static_cast<unsigned char>(s[0])) == 's' &&
         std::tolower(static_cast<unsigned char>(s[1])) == 'p' &&
         std::tolower(static_cast<unsigned char>(s[2])) == 'f' && s.compare(3, 3, "2.0") == 0;
}

}  // namespace

// Creates no context; until init() succeeds, batches go to the system resolver. `engine` may be
// null: the SPF cache, statistics and assertions are then skipped.
OLDnsResolver::OLDnsResolver(OLLog& log, OLDnsHost* engine) : log_(log), engine_(engine) {}

OLDnsResolver::~OLDnsResolver() { cleanup(); }

// A lock-free look that can be out of date once it returns; code that goes on to use the context
// loads it again under a guard.
bool OLDnsResolver::hasContext() const { return context_.load() != nullptr; }

// Creates the context on the first call; with `reinit` it closes the existing one, applies the
// current settings and opens it again. True means a context is ready. After a false return there
// is none, and batches fall back to getaddrinfo().
bool OLDnsResolver::init(const std::string& directory, bool reinit) {
  initCalls_.fetch_add(1);
  if (!reinit && hasContext()) return true;
  ExclusiveGuard hold(*this);
  DUDI ctx = context_.load();
  // Second test under the guard: another thread may have finished its init() between the test
  // above and the moment the guard was obtained.
  if (ctx != nullptr && !reinit) return true;
  if (ctx == nullptr) {
    // Widened before multiplying, so a large maxEntries cannot overflow 32 bits: 100,000,000
    // entries give 5,000,000,000 bytes.
    const int64_t cacheBytes = static_cast<int64_t>(maxEntries) * kBytesPerEntry;
    const DUDI_ERR rc = dudi_init(&ctx, queryTableSize, cacheBytes, 0);
    log_.log(kLogTraceDetail, "DUDI max_entries is %d \n", static_cast<int>(maxEntries));
    log_.log(kLogTraceDetail, "DUDI query_table_size is %u \n", static_cast<unsigned>(queryTableSize));
    if (rc != ERBLE_OK || ctx == nullptr) {
      log_.log(kLogTraceDetail, "DUDI initialization error\n");
      if (ctx != nullptr) dudi_free(ctx);
      return false;
    }
    // Stored before configure() runs, since configure() takes the context from the member and not
    // as an argument.
    context_.store(ctx);
  } else {
    // Closes the context and saves its cache, but keeps the handle; configure() can then load that
    // dump again before dudi_open().
    reset();
    log_.log(kLogTraceDetail, "DUDI max_entries is %d \n", static_cast<int>(maxEntries));
    log_.log(kLogTraceDetail, "DUDI query_table_size is %u \n", static_cast<unsigned>(queryTableSize));
  }
  // Options, servers and the cache file are set while the context is still closed, on both paths.
  configure(directory);
  const DUDI_ERR rc = dudi_open(ctx);
  if (rc != ERBLE_OK) {
    log_.log(kLogWarning, "DUDI: Could not dudi_open, error %d\n", static_cast<int>(rc));
    // A context that does not open is given up entirely. Clearing the member sends later batches
    // to the system resolver and lets a later init() start from the beginning.
    dudi_close(ctx);
    dudi_free(ctx);
    context_.store(nullptr);
    return false;
  }
  return true;
}

// Needs a stored context and the exclusive guard that init() holds; it also sets `directDns` and
// `dumpPath`, which are shared members.
void OLDnsResolver::configure(const std::string& directory) {
  DUDI ctx = context_.load();
  // Options the context refuses (out of their ranges) keep its defaults.
  dudi_set_opt(ctx, ERBLOPT_NXDOM_TTL, nxdomainTtl);
  dudi_set_opt(ctx, ERBLOPT_MIN_TTL, minTtl);
  dudi_set_opt(ctx, ERBLOPT_MIN_CACHE_DELAY, minCacheDelay);
  dudi_set_opt(ctx, ERBLOPT_CLOSE_FAST, 0);
  dudi_set_opt(ctx, ERBLOPT_MAX_LOOP, maxLoop);
  dudi_set_opt(ctx, ERBLOPT_MAX_ALIAS, maxAlias);
  dudi_set_opt(ctx, ERBLOPT_BSC_SIZE, bscSize);
  dudi_set_opt(ctx, ERBLOPT_BSC_UPDTIME, bscUpdTime);

  if (!dnsServerSetting.empty()) {
    // "server[:port[:direct]]", empty pieces kept.
    std::vector<std::string> parts;
    size_t start = 0;
    // Splits at each colon: "ns1:5353:0" gives "ns1", "5353" and "0", and "ns1" alone gives one
    // piece, so parts[0] exists in every case.
    for (;;) {
      const size_t colon = dnsServerSetting.find(':', start);
      parts.push_back(dnsServerSetting.substr(start, colon == std::string::npos ? std::string::npos
                                                                                : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    // The defaults apply when a piece is absent. A piece that is present but empty or not a number
    // is read by strtol() as 0.
    const long port = parts.size() > 1 ? std::strtol(parts[1].c_str(), nullptr, 10) : kDefaultPort;
    const long direct = parts.size() > 2 ? std::strtol(parts[2].c_str(), nullptr, 10) : kDefaultDirect;
    log_.log(kLogTraceDetail, "dudi_set_dns_server called with parameters %s\n", parts[0].c_str());
    directDns = directDnsSetting == "yes";
    // A port or direct flag out of range is refused by the service, which
    // keeps the servers it has.
    if (port >= 0 && port <= 0xFFFF && direct >= std::numeric_limits<int>::min() &&
        direct <= std::numeric_limits<int>::max()) {
      dudi_set_dns_server(ctx, parts[0].c_str(), static_cast<uint32_t>(port), static_cast<int>(direct));
    }
  }

  // Remembered in the member because reset() later saves the cache under the same path.
  dumpPath = directory + OLUtils::dir_separator() + kDumpFile;
  if (fileCache && access(dumpPath.c_str(), F_OK) == 0) {
    // A dump that cannot be loaded is only logged: the context then starts without those entries
    // and init() carries on.
    const DUDI_ERR rc = dudi_cacheload(ctx, dumpPath.c_str());
    if (rc != ERBLE_OK) {
      log_.log(kLogTraceDetail, "DUDI: Could not load DNS cache file error %d: %s\n", static_cast<int>(rc),
               dumpPath.c_str());
    }
  }
}

// Closes the context without freeing it, so the caller must either configure and open it again, as
// init() does, or free it, as cleanup() does. Takes no guard itself.
void OLDnsResolver::reset() {
  DUDI ctx = context_.load();
  if (ctx == nullptr) return;
  log_.log(kLogWarning, "OLDnsResolver::reset dudi_close start\n");
  dudi_close(ctx);
  log_.log(kLogWarning, "OLDnsResolver::reset dudi_close end\n");
  // `dumpPath` is empty until configure() has run, so a context that was never configured writes
  // no file.
  if (fileCache && !dumpPath.empty()) {
    const DUDI_ERR rc = dudi_cachesave(ctx, dumpPath.c_str());
    if (rc != ERBLE_OK) {
      log_.log(kLogWarning, "dudi_cachesave() error: %d, %s\n", static_cast<int>(rc), dumpPath.c_str());
    }
  }
}

// Returns 0 when there was no context, otherwise the result of dudi_free(). The member is cleared
// even if freeing reports an error, so a second call does nothing.
int32_t OLDnsResolver::cleanup() {
  DUDI ctx = context_.load();
  if (ctx == nullptr) return 0;
  reset();
  const DUDI_ERR rc = dudi_free(ctx);
  context_.store(nullptr);
  return rc;
}

// Runs the sources from cheapest to dearest; each one takes up only what the earlier ones left
// kPending. Results are written into `nodes` itself, and the caller reads each node's status, as
// nothing is returned.
void OLDnsResolver::multi_query(std::vector<OLRblNode>& nodes, int32_t timeoutSeconds, bool cacheOnly,
                                bool skipNetwork) {
  try {
    resolve_spf_list(nodes);
    std::vector<OLRblNode*> pending;
    // `pending` points into `nodes`, so the vector must not grow or shrink until the batch is
    // over.
    get_pending(nodes, pending);
    if (pending.empty()) return;
    bool systemResolver = false;
    {
      // Shared, so batches of several threads run together, while init() cannot replace the
      // context during the wait.
      SharedGuard hold(*this);
      if (context_.load() == nullptr) {
        systemResolver = true;
      } else if (!skipNetwork) {
        dudi_multi_query(pending, timeoutSeconds, cacheOnly);
      }
    }
    // The system resolver may block; it runs outside the lock so that a
    // re-initialisation does not wait for it.
    if (systemResolver) gai_multi_query(pending);
  } catch (const std::bad_alloc&) {
    log_.log(kLogWarning, "Unable to allocate memory for %u query nodes\n",
             static_cast<unsigned>(nodes.size()));
  }
}

// Fills in TXT nodes of kind kAsGiven whose domain the engine already knows. They become
// kAnswered, which keeps get_pending() from sending them out.
void OLDnsResolver::resolve_spf_list(std::vector<OLRblNode>& nodes) {
  if (engine_ == nullptr) return;
  for (OLRblNode& node : nodes) {
    // The node's earlier status is not looked at: a cached record overwrites whatever the node
    // held.
    if (node.kind != OLRblNode::kAsGiven || node.qtype != OLRblNode::kTypeTXT) continue;
    std::string record;
    if (!engine_->spfCachedRecord(node.squery, record)) continue;
    node.status = OLRblNode::kAnswered;
    node.sresp = record;
    node.elapsedUsec = 0;
    node.ttl = 0;
  }
}

// Collects the nodes still to be asked and settles A questions whose name is itself an address.
// The return value is the size of the whole batch, not the number of pending nodes.
size_t OLDnsResolver::get_pending(std::vector<OLRblNode>& nodes, std::vector<OLRblNode*>& pending) {
  pending.clear();
  for (OLRblNode& node : nodes) {
    if (node.status != OLRblNode::kPending) continue;
    // 0 means "not an address", so a name that converts to 0 is queried like any other name.
    const uint32_t literal = node.qtype == OLRblNode::kTypeA ? OLUtils::ip2int(node.sname) : 0;
    if (literal != 0) {
      node.status = OLRblNode::kAnswered;
      node.sresp = node.sname;
      node.answers.push_back(literal);
    } else {
      pending.push_back(&node);
    }
  }
  return nodes.size();
}

// Makes one pass over the context: subscribe, wait for the whole batch, read the answers,
// unsubscribe. The caller holds the shared guard. A cache-only pass waits for cache level alone,
// so its misses stay pending for a full pass.
void OLDnsResolver::dudi_multi_query(std::vector<OLRblNode*>& pending, int32_t timeoutSeconds,
                                     bool cacheOnly) {
  DUDI ctx = context_.load();
  const DUDI_WAIT_LEVEL level = cacheOnly ? ERBLWT_CACHE : ERBLWT_FULL;
  // A negative timeout counts as 0. The product is formed in 64 bits: 4,294,968 seconds would be
  // 4,294,968,000 ms, above the limit, and is cut to 0xFFFFFFFE.
  const uint64_t waitMs = std::min<uint64_t>(
      static_cast<uint64_t>(std::max<int32_t>(timeoutSeconds, 0)) * 1000u, kMaxWaitMs);
  struct timeval deadline {};
  dudi_get_deadline(static_cast<uint32_t>(waitMs), &deadline);

  // subscribe() drops refused nodes from `pending`, so handles[i] belongs to pending[i] from here
  // on.
  std::vector<DUDI_QUERY_NODE> handles = subscribe(pending, level, &deadline);
  if (pending.empty() || handles.empty()) return;

  DUDI_ANSWER_ITERATOR iterator = dudi_alloc_answer_iterator();
  if (iterator == nullptr) {
    log_.log(kLogWarning, "Unable to allocate memory for %u query nodes\n",
             static_cast<unsigned>(pending.size()));
  } else {
    const DUDI_ERR waited = dudi_wait_multiple_nodes(ctx, handles.data(), static_cast<int32_t>(handles.size()),
                                                     level, 1, &deadline, nullptr);
    // A time-out is not a failure of the batch: some nodes may have been resolved in time, so each
    // one is examined. After another error none is read and they stay pending.
    if (waited != ERBLE_OK && waited != ERBLE_TIMEOUT) {
      log_.log(kLogWarning, "dudi_wait_multiple_nodes failed code %d\n", static_cast<int>(waited));
    } else {
      struct timeval now {};
      // Taken once for the batch, so elapsed times run to the end of the wait and not to the
      // arrival of the single answer.
      OLUtils::gettimeofday(&now);
      for (size_t i = 0; i < pending.size(); ++i) {
        OLRblNode& node = *pending[i];
        if (dudi_set_answer_iterator(ctx, handles[i], iterator) != ERBLE_OK) {
          // The node did not reach the pass's level: a cache miss in a
          // cache-only pass, a time-out in a full one. It stays pending.
          if (cacheOnly) {
            // A miss is posted in the time-out column of the "CACHE" row; the look-up itself was
            // counted by subscribe().
            postCacheStat(1, 0);
          } else if (waited == ERBLE_TIMEOUT) {
            countAssertion(node, false);
            log_.log(kLogTraceDetail, "TIMEOUT --%s--\n", node.sname.c_str());
          }
          continue;
        }
        handle_dudi_response(node, level, dudi_get_answer(ctx, iterator), now);
        // Success here means that the node reached the level. The answer's error code plays no
        // part, so a name that does not exist counts as a success too.
        if (!cacheOnly) countAssertion(node, true);
      }
    }
    dudi_free_answer_iterator(iterator);
  }
  // Runs after a failed wait or a missing iterator as well, because the handles were already
  // subscribed by then.
  for (DUDI_QUERY_NODE handle : handles) {
    const DUDI_ERR rc = dudi_unsubscribe_node(ctx, handle);
    if (rc != ERBLE_OK) {
      log_.log(kLogWarning, "Unsubscribe failed: dudi 0x%p, %d\n", static_cast<void*>(ctx), static_cast<int>(rc));
    }
  }
}

// Registers each node with the service and returns the handles. A refused node becomes kFailed and
// leaves `pending`, so both vectors end with the same length and order.
std::vector<DUDI_QUERY_NODE> OLDnsResolver::subscribe(std::vector<OLRblNode*>& pending, DUDI_WAIT_LEVEL level,
                                                      const struct timeval* deadline) {
  DUDI ctx = context_.load();
  struct timeval now {};
  OLUtils::gettimeofday(&now);
  std::vector<DUDI_QUERY_NODE> handles;
  try {
    handles.reserve(pending.size());
  } catch (const std::bad_alloc&) {
    log_.log(kLogWarning, "Unable to allocate memory for %d query nodes\n", static_cast<int>(pending.size()));
    // With `pending` emptied the caller stops; the nodes themselves keep kPending.
    pending.clear();
    return handles;
  }
  const bool cacheOnly = level == ERBLWT_CACHE;
  // Batches of several threads run here at once: the flag is worked out
  // locally (init() keeps `directDns` itself).
  const uint32_t flags = directDnsSetting == "yes" ? ERBLQF_RECURSIVE : 0u;
  size_t kept = 0;
  for (size_t i = 0; i < pending.size(); ++i) {
    OLRblNode& node = *pending[i];
    const DUDI_TYPE type = convert_qtype_to_dudi(node.qtype);
    node.sentSec = static_cast<int32_t>(now.tv_sec);
    // Until the answer comes, `elapsedUsec` holds the microsecond part of the start time;
    // handle_dudi_response() subtracts it and then stores the real duration.
    node.elapsedUsec = static_cast<int32_t>(now.tv_usec);
    DUDI_QUERY_NODE handle = nullptr;
    // A length that does not fit 32 signed bits is passed as -1, which subscribe_node() refuses.
    const int32_t length = node.sname.size() > 0x7FFFFFFFu ? -1 : static_cast<int32_t>(node.sname.size());
    const DUDI_ERR rc = subscribe_node(ctx, type, node.sname.c_str(), length, flags, deadline, &handle);
    if (rc != ERBLE_OK) {
      log_.log(kLogWarning, "subscribe_node failed: %d, %s\n", static_cast<int>(rc), node.sname.c_str());
      node.status = OLRblNode::kFailed;
      continue;
    }
    if (cacheOnly) {
      postCacheStat(0, 1);
      log_.log(kLogTraceDetail, "DNS cache_query type: %d, --%s--\n", static_cast<int>(node.qtype),
               node.sname.c_str());
    } else {
      log_.log(kLogTraceDetail, "DNS dudi_query type: %d, --%s--\n", static_cast<int>(node.qtype),
               node.sname.c_str());
    }
    // Compacts in place: `kept` is never above `i`, so no entry still to be read is overwritten.
    // If the second of three nodes is refused, the third moves to index 1.
    pending[kept++] = &node;
    handles.push_back(handle);
  }
  pending.resize(kept);
  return handles;
}

// Checks the name, turns it into the form the service expects for its type and subscribes it.
// Names of 1 to 255 bytes are accepted; a bad name returns ERBLE_BADPAR without reaching the
// service.
DUDI_ERR OLDnsResolver::subscribe_node(DUDI ctx, DUDI_TYPE type, const char* name, int32_t length,
                                       uint32_t flags, const struct timeval* deadline,
                                       DUDI_QUERY_NODE* handleOut) {
  if (name == nullptr || length <= 0 || length >= 256 || ctx == nullptr) return ERBLE_BADPAR;
  const size_t len = static_cast<size_t>(length);
  if (type == ERBLT_BL_IP || type == ERBLT_BL_IP_TXT) {
    // These two types take the four raw address bytes, not text, so the test for a valid domain
    // name is not applied to them.
    if (length != 4) return ERBLE_BADPAR;
  } else {
    // The wire form is thrown away; the conversion serves only to find names that cannot be
    // encoded.
    unsigned char wire[256];
    if (dudi_dns_ptodn(name, static_cast<unsigned>(len), wire, sizeof wire) <= 0) return ERBLE_BADPAR;
  }
  std::string query(name, len);
  if (type == ERBLT_INVALID) {
    log_.log(kLogTraceDetail, "Query preparation error\n");
  } else if (type == ERBLT_DNS_PTR) {
    // The service builds the reverse name from the four address bytes; a
    // name already under in-addr.arpa is turned back into its address.
    static constexpr char kReverseZone[] = ".in-addr.arpa";
    // "d.c.b.a.in-addr.arpa" is cut before the zone and reversed to "a.b.c.d"; a name without the
    // zone is taken as a dotted address already.
    const size_t at = query.rfind(kReverseZone);
    std::string dotted = query;
    if (at != std::string::npos) {
      dotted.clear();
      OLUtils::reverseIp(dotted, query.substr(0, at));
    }
    struct in_addr address {};
    if (inet_pton(AF_INET, dotted.c_str(), &address) != 1) return ERBLE_BADPAR;
    // inet_pton() leaves the address in network order. The four bytes may contain zeros, which is
    // why the call below passes data() and size() and not a C string.
    query.assign(reinterpret_cast<const char*>(&address), 4);
  }
  const DUDI_ERR rc = dudi_subscribe_node(ctx, type, query.data(), static_cast<uint32_t>(query.size()), flags,
                                          deadline, handleOut);
  if (rc != ERBLE_OK) log_.log(kLogTraceDetail, "dudi_subscribe_node failed\n");
  return rc;
}

// Moves one answer into its node. False means only that there was no answer object; true does not
// mean the node was answered, so callers look at its status.
bool OLDnsResolver::handle_dudi_response(OLRblNode& node, DUDI_WAIT_LEVEL /*level*/, const DUDI_ANSWER* answer,
                                         const struct timeval& now) {
  if (answer == nullptr) {
    log_.log(kLogWarning, "dudi_get_answer returned NULL\n");
    return false;
  }
  if (answer->cache_code == ERBLCC_EXISTS) {
    node.cacheHit = true;
    log_.log(kLogDebug, "\nDNS_CACHE_HIT:%s\n", node.sextra.c_str());
    node.elapsedUsec = 0;
  } else {
    // Start at 100 s and 900,000 us, now 101 s and 100,000 us: 1,000,000 + 100,000 - 900,000 =
    // 200,000 us. The clamp covers clock jumps and waits too long for 32 bits.
    const int64_t elapsed = (static_cast<int64_t>(now.tv_sec) - node.sentSec) * 1000000 +
                            static_cast<int64_t>(now.tv_usec) - node.elapsedUsec;
    node.elapsedUsec = static_cast<int32_t>(std::clamp<int64_t>(elapsed, std::numeric_limits<int32_t>::min(),
                                                                std::numeric_limits<int32_t>::max()));
  }
  switch (answer->err_code) {
    case ERBLE_OK:
      break;
    case ERBLE_TIMEOUT:
      // Stays pending, so that a later batch can ask again.
      node.status = OLRblNode::kPending;
      return true;
    case ERBLE_NXDOM:
    case ERBLE_NODATA:
      // "No such name" and "no such record" are final answers: the node is settled although it has
      // no text or address from this reply.
      node.status = OLRblNode::kAnswered;
      return true;
    default:
      // Other errors leave the status as it was.
      return true;
  }
  // A node that was asked before may still hold the text of its last reply; without clearing, the
  // new records would be appended to it.
  node.sresp.clear();
  node.answers.clear();
  // The record count is read only when the buffer is large enough to hold the common header.
  if (answer->rr == nullptr || answer->actual_size < sizeof(dns_rr_null)) return true;
  const int count = static_cast<const dns_rr_null*>(answer->rr)->dnsn_nrr;
  const bool protocolZone = node.sserver == OLMakerZones::kProtocol;
  const bool domainZone = node.sserver == OLMakerZones::kDomainZone;
  for (int i = 0; i < count; ++i) {
    const char* blank = i > 0 ? " " : "";
    switch (answer->type) {
      case ERBLT_DNS_A: {
        const auto* rr = static_cast<const dns_rr_a4*>(answer->rr);
        const uint32_t v = ntohl(rr->dnsa4_addr[i].s_addr);
        if ((v & kRedirectMask) == kRedirectNet) {
          node.status = OLRblNode::kFailed;
          node.answers.clear();
          return true;
        }
        const std::string text = dottedHostOrder(v);
        bool notReady = false;
        // Two zones have answers that mean "ask again". They are honoured only with at least two
        // server retries set: 0x7F0102FF from the protocol zone is pending at 2 and an ordinary
        // answer at 1.
        if (engine_ != nullptr && (protocolZone || domainZone) && engine_->dnsSettings().serverRetries >= 2) {
          notReady = protocolZone ? edgeOctets(v, 62, 201) || edgeOctets(v, 127, 255)
                                  : edgeOctets(v, 127, 201) || edgeOctets(v, 127, 100);
        }
        if (notReady) {
          log_.log(kLogTraceDetail, "Mark as pending, --%s-- %s\n", node.sname.c_str(), text.c_str());
          node.status = OLRblNode::kPending;
        } else {
          node.status = OLRblNode::kAnswered;
        }
        // A domain-zone answer with the "final" bit is never retried.
        if (domainZone && (v >> 24) < 128 && (v & 0x20000u) != 0) node.status = OLRblNode::kAnswered;
        node.sresp += blank;
        node.sresp += text;
        // Text, address and TTL are stored for a pending answer too: queryMaxTTL() may later
        // accept it as it stands.
        node.answers.push_back(v);
        node.ttl = rr->dnsa4_ttl > 0 ? static_cast<uint32_t>(rr->dnsa4_ttl) : kZeroTtlStandIn;
        break;
      }
      case ERBLT_DNS_NS: {
        const auto* rr = static_cast<const dns_rr_ns*>(answer->rr);
        node.sresp += blank;
        node.status = OLRblNode::kAnswered;
        appendName(node.sresp, rr->dnsns_ns[i]);
        // Lower-cases the whole text gathered so far, which leaves the earlier names unchanged.
        lowerAscii(node.sresp);
        break;
      }
      case ERBLT_DNS_PTR: {
        const auto* rr = static_cast<const dns_rr_ptr*>(answer->rr);
        node.sresp += blank;
        appendName(node.sresp, rr->dnsptr_ptr[i]);
        node.status = OLRblNode::kAnswered;
        break;
      }
      case ERBLT_DNS_MX: {
        const auto* rr = static_cast<const dns_rr_mx*>(answer->rr);
        node.status = OLRblNode::kAnswered;
        node.sresp += blank;
        // Only the host name is kept, in the order of the answer; the preference is not stored.
        appendName(node.sresp, rr->dnsmx_mx[i].name);
        lowerAscii(node.sresp);
        break;
      }
      case ERBLT_DNS_TXT: {
        // One record's strings arrive joined; each record stays one text.
        const auto* rr = static_cast<const dns_rr_txt*>(answer->rr);
        const dns_txt& t = rr->dnstxt_txt[i];
        std::string s;
        if (t.txt != nullptr && t.len > 0) s.assign(reinterpret_cast<const char*>(t.txt), static_cast<size_t>(t.len));
        // A leading quote removes the first and the last character, so the five characters of a
        // quoted abc become abc. The last one is not tested.
        if (s.size() >= 2 && s[0] == '"') s = s.substr(1, s.size() - 2);
        // Sender-ID records are no SPF policies.
        if (s.size() > 6 && beginsWithSpf2(s)) break;
        node.status = OLRblNode::kAnswered;
        // No blank is put between records here; a reader that needs them apart uses `txts`.
        node.sresp += s;
        node.txts.push_back(s);
        break;
      }
      case ERBLT_DNS_AAAA: {
        const auto* rr = static_cast<const dns_rr_a6*>(answer->rr);
        char text[INET6_ADDRSTRLEN] = "";
        inet_ntop(AF_INET6, &rr->dnsa6_addr[i], text, sizeof text);
        node.sresp += blank;
        node.sresp += "[";
        node.sresp += text;
        node.sresp += "]";
        // A 128-bit address does not fit an entry of `answers`; the 1 only marks that there was
        // one, and the address itself is in the text.
        node.answers.push_back(1);
        node.status = OLRblNode::kAnswered;
        break;
      }
      default:
        break;
    }
  }
  return true;
}

// Stands in for the service while there is no context. It asks one name after the other and sets
// no time limit. TTL and elapsed time are not filled in.
void OLDnsResolver::gai_multi_query(std::vector<OLRblNode*>& pending) {
  for (OLRblNode* p : pending) {
    OLRblNode& node = *p;
    // The system resolver answers addresses only: any other question stays
    // unanswered rather than getting addresses for an answer.
    if (node.qtype != OLRblNode::kTypeA) {
      log_.log(kLogTraceDetail, "DNS getaddrinfo skips type: %d, --%s--\n", static_cast<int>(node.qtype),
               node.sname.c_str());
      continue;
    }
    log_.log(kLogTraceDetail, "DNS getaddrinfo type: %d, --%s--\n", static_cast<int>(node.qtype),
             node.sname.c_str());
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    // Without a socket type getaddrinfo() may list the same address once per type, which would
    // repeat it in the answers.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo* results = nullptr;
    const int rc = getaddrinfo(node.sname.c_str(), nullptr, &hints, &results);
    if (rc != 0) {
      log_.log(kLogWarning, "getaddrinfo :%s: %s\n", node.sname.c_str(), gai_strerror(rc));
      node.status = OLRblNode::kFailed;
      continue;
    }
    for (const struct addrinfo* r = results; r != nullptr; r = r->ai_next) {
      if (r->ai_family != AF_INET || r->ai_addr == nullptr || r->ai_addrlen < sizeof(struct sockaddr_in)) continue;
      struct sockaddr_in sin {};
      // Copied rather than cast, so alignment and aliasing of the generic address do not matter;
      // the length was tested just before.
      std::memcpy(&sin, r->ai_addr, sizeof sin);
      const uint32_t v = ntohl(sin.sin_addr.s_addr);
      node.status = OLRblNode::kAnswered;
      if (!node.sresp.empty()) node.sresp += ' ';
      node.sresp += dottedHostOrder(v);
      node.answers.push_back(v);
    }
    log_.log(kLogTraceDetail, "DNS getaddrinfo %s p->sresp is %s\n", node.sname.c_str(), node.sresp.c_str());
    freeaddrinfo(results);
  }
}

// "yes" and "no" decide at once. Any other mode, "auto" among them, gives true only while every
// node is still pending; one settled node gives false, and an empty batch gives true.
bool OLDnsResolver::setDUDIOverride(const std::vector<OLRblNode>& nodes) {
  if (engine_ == nullptr) return true;
  const std::string mode = engine_->dnsSettings().dudiOverride;
  if (mode == "yes") return true;
  if (mode == "no") return false;
  return std::all_of(nodes.begin(), nodes.end(),
                     [](const OLRblNode& n) { return n.status == OLRblNode::kPending; });
}

// Decides for pending nodes whether another round is worthwhile. Returns the longest TTL among the
// protocol and domain zone nodes that still wait, 0 if there are none; `pendingOut` tells whether
// any node waits at all.
int32_t OLDnsResolver::queryMaxTTL(std::vector<OLRblNode>& nodes, int32_t remainingSeconds, bool& pendingOut) {
  pendingOut = false;
  int32_t result = 0;
  for (OLRblNode& node : nodes) {
    if (node.status != OLRblNode::kPending) continue;
    if (node.sserver != OLMakerZones::kProtocol && node.sserver != OLMakerZones::kDomainZone) {
      pendingOut = true;
      continue;
    }
    // With 5 seconds left, a stored answer with TTL 10 would not change in time and is accepted as
    // final. With TTL 3 the node stays pending and the result is at least 3.
    if (static_cast<int64_t>(node.ttl) >= remainingSeconds && !node.sresp.empty()) {
      node.status = OLRblNode::kAnswered;
      continue;
    }
    pendingOut = true;
    result = static_cast<int32_t>(std::max<int64_t>(result, std::min<uint32_t>(node.ttl, 0x7FFFFFFFu)));
  }
  return result;
}

// Asks for one name in a full pass. False covers failure, time-out and lack of memory, but also a
// settled reply without addresses; `answers` is empty in all these cases.
bool OLDnsResolver::lookupA(const std::string& name, unsigned timeoutSeconds, std::vector<std::string>& answers) {
  answers.clear();
  try {
    std::vector<OLRblNode> nodes;
    nodes.emplace_back(name, std::string(), OLRblNode::kAsGiven, OLRblNode::kTypeA, std::string(), &log_,
                       nullptr);
    // Capped because the parameter is signed: a larger value would turn negative and then count as
    // no waiting time.
    multi_query(nodes, static_cast<int32_t>(std::min<unsigned>(timeoutSeconds, 0x7FFFFFFFu)), false, false);
    if (nodes[0].status != OLRblNode::kAnswered) return false;
    for (uint32_t v : nodes[0].answers) answers.push_back(dottedHostOrder(v));
  } catch (const std::bad_alloc&) {
    answers.clear();
    return false;
  }
  return !answers.empty();
}

DUDI_TYPE OLDnsResolver::convert_qtype_to_dudi(int32_t qtype) const {
  switch (qtype) {
    case OLRblNode::kTypeNS:
    case OLRblNode::kTypeCNAME:
    case OLRblNode::kTypePTR:
    case OLRblNode::kTypeMX:
    case OLRblNode::kTypeTXT:
    case OLRblNode::kTypeSRV:
      // The cast relies on these record types having the same number in both enumerations.
      return static_cast<DUDI_TYPE>(qtype);
    case OLRblNode::kTypeA6:
      return ERBLT_DNS_AAAA;
    default:
      return ERBLT_DNS_A;
  }
}

// Maps the service's own list types to the plain record type they return. DNS types keep their
// number, and a type outside that range gives 0.
int32_t OLDnsResolver::convert_dudi_to_qtype(DUDI_TYPE type) {
  switch (type) {
    case ERBLT_DNS_PTR: return OLRblNode::kTypePTR;
    case ERBLT_BL_IP:
    case ERBLT_BL_DOM: return OLRblNode::kTypeA;
    case ERBLT_BL_IP_TXT:
    case ERBLT_BL_DOM_TXT:
    case ERBLT_DNS_ETXT: return OLRblNode::kTypeTXT;
    case ERBLT_BL_A6: return OLRblNode::kTypeAAAA;
    case ERBLT_BL_MX: return OLRblNode::kTypeMX;
    case ERBLT_BL_SRV: return OLRblNode::kTypeSRV;
    case ERBLT_BL_CNAME: return OLRblNode::kTypeCNAME;
    case ERBLT_BL_NS: return OLRblNode::kTypeNS;
    default:
      return type >= ERBLT_DNS_MIN && type <= ERBLT_DNS_MAX ? static_cast<int32_t>(type) : 0;
  }
}

// Posts what each DNS server did since the last post. The shared guard keeps the context in place
// during the calls.
void OLDnsResolver::addmstat() {
  SharedGuard hold(*this);
  DUDI ctx = context_.load();
  if (bscSize == 0 || ctx == nullptr || engine_ == nullptr) return;
  OLQelsdk* stats = engine_->dnsStatistics();
  std::vector<struct sockaddr_in> slots;
  try {
    slots.resize(bscSize);
  } catch (const std::bad_alloc&) {
    log_.log(kLogDebug, "Unable to allocate memory for server stats\n");
    return;
  }
  uint32_t count = bscSize;
  dudi_get_dns_servers(ctx, reinterpret_cast<struct sockaddr*>(slots.data()), &count);
  // The count comes back from the service, so it is limited to the slots that were allocated.
  count = std::min(count, bscSize);
  for (uint32_t i = 0; i < count; ++i) {
    const struct sockaddr* sa = reinterpret_cast<const struct sockaddr*>(&slots[i]);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &slots[i].sin_addr, text, sizeof text);
    const std::string name = text;
    uint64_t sent = 0, timeouts = 0;
    int32_t rtt = -1;
    const bool read = dudi_get_serv_nqsent(ctx, sa, &sent) == ERBLE_OK &&
                      dudi_get_serv_ntimeout(ctx, sa, &timeouts) == ERBLE_OK &&
                      dudi_get_serv_avgrtt(ctx, sa, &rtt) == ERBLE_OK;
    // Without a statistics table the remembered counts stay untouched, so the first post to a
    // table that appears later holds everything so far.
    if (!read || stats == nullptr) continue;
    // The shared guard lets several threads in here together, so the remembered counts need a lock
    // of their own.
    std::lock_guard<std::mutex> guard(statsMutex_);
    ServerCounts& last = lastCounts_[name];
    // Differences since the last post; counts that went back (a context
    // created anew starts from 0) are posted whole, never wrapped.
    const bool since = last.queriesSent != 0 && sent >= last.queriesSent && timeouts >= last.timeouts;
    const uint64_t sentDiff = since ? sent - last.queriesSent : sent;
    const uint64_t timeoutDiff = since ? timeouts - last.timeouts : timeouts;
    stats->server2mstat(name, rtt, saturate32(timeoutDiff), saturate32(sentDiff));
    log_.log(kLogDebug, "Server: %s, qrs_sent: %llu, rtt: %d, ntimeout: %llu\n", name.c_str(),
             static_cast<unsigned long long>(sentDiff), static_cast<int>(rtt),
             static_cast<unsigned long long>(timeoutDiff));
    // Stored unclamped and after the post, so the next difference starts from the true totals.
    last.queriesSent = sent;
    last.timeouts = timeouts;
  }
}

// Picks the assertion by zone, and in the protocol zone by the first two characters of the name:
// "01" gives 32, "03" gives 33. Other nodes leave the number at 0 and count nothing.
void OLDnsResolver::addLivefeedAssertion(const OLRblNode& node, uint32_t successes, uint32_t failures) {
  if (engine_ == nullptr) return;
  int number = 0;
  if (node.sserver == OLMakerZones::kDomainZone) {
    number = kAssertDomainZone;
  } else if (node.sserver == OLMakerZones::kProtocol) {
    if (node.sname.compare(0, 2, "01") == 0) number = kAssertProtocolIp;
    if (node.sname.compare(0, 2, "03") == 0) number = kAssertProtocolDigest;
  } else if (node.sserver == OLMakerZones::kReputation) {
    number = kAssertReputation;
  }
  if (number != 0) engine_->dnsAssertion(number, successes, failures);
}

// Counts each outcome once for the live feed as a whole and, where the node's zone has an
// assertion of its own, once more there.
void OLDnsResolver::countAssertion(const OLRblNode& node, bool success) {
  if (engine_ == nullptr) return;
  engine_->dnsAssertion(kAssertLivefeed, success ? 1 : 0, success ? 0 : 1);
  addLivefeedAssertion(node, success ? 1 : 0, success ? 0 : 1);
}

// Books cache look-ups as if the cache were a server named "CACHE" with a round-trip time of 0.
// One miss makes two posts: count 1 at subscription, time-out 1 after the wait.
void OLDnsResolver::postCacheStat(unsigned timeouts, unsigned count) {
  if (engine_ == nullptr) return;
  OLQelsdk* stats = engine_->dnsStatistics();
  if (stats != nullptr) stats->server2mstat("CACHE", 0, timeouts, count);
}

}  // namespace Orlinde
