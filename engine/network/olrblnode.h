// OLRblNode: one DNS look-up of the engine together with its answer.
//
// Every component that needs DNS during a scoring pass or an update builds
// nodes and hands a whole vector of them to the resolver wrapper
// (OLDnsResolver::multi_query); afterwards the same nodes carry the answers
// to the evaluation code. A node is a plain value type: vectors hold nodes
// by value and copy them member-wise when they grow. The node knows nothing
// of the resolver; its constructor only computes the name sent to DNS.
//
// The maker's DNS zones (OLMakerZones) are built from one maker domain, the
// default of the "livefeed" setting.
//
// Ownership: a node owns its strings and vectors only; the log and the Lua
// machine belong to their creators and outlive the node.
// Thread safety: none of its own; one thread at a time per node.
#ifndef ORLINDE_ENGINE_NETWORK_OLRBLNODE_H_
#define ORLINDE_ENGINE_NETWORK_OLRBLNODE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace Orlinde {

class OLLog;
class OLLuaMachine;

// The maker's DNS zones: fixed names under the maker domain.
namespace OLMakerZones {
// The maker domain: the default of the "livefeed" setting.
inline constexpr const char* kDomain = "livefeed.orlinde.net";
// The block-list query protocol zone.
inline constexpr const char* kProtocol = "lbl8.livefeed.orlinde.net";
// The older IP zone.
inline constexpr const char* kOlderIp = "lbl7.livefeed.orlinde.net";
// The domain zone.
inline constexpr const char* kDomainZone = "dnsbl7.livefeed.orlinde.net";
// The reputation zone.
inline constexpr const char* kReputation = "rbl7.livefeed.orlinde.net";
// The suffix of the maker's own zones.
inline constexpr const char* kOwnSuffix = "l7.livefeed.orlinde.net";
// The marker of the domain zone.
inline constexpr const char* kDomainMarker = "bl7.livefeed.orlinde.net";
}  // namespace OLMakerZones

class OLRblNode {
 public:
  // Values of `status`.
  static constexpr int32_t kPending = 0;   // still to be looked up, or timed out
  static constexpr int32_t kAnswered = 1;  // also a name or type without data
  static constexpr int32_t kFailed = 2;    // refused, look-up error, redirect-range answer
  static constexpr int32_t kDeferred = 3;  // beyond a per-message maximum; not looked up
  // Values of `kind`: how `sname` is built.
  static constexpr int32_t kAsGiven = 0;      // the text itself
  static constexpr int32_t kReversedIp = 1;   // reversed dotted parts, ".", server
  static constexpr int32_t kTextInZone = 2;   // text, ".", server
  // DNS query types a node carries.
  static constexpr int32_t kTypeA = 1;
  static constexpr int32_t kTypeNS = 2;
  static constexpr int32_t kTypeCNAME = 5;
  static constexpr int32_t kTypePTR = 12;
  static constexpr int32_t kTypeMX = 15;
  static constexpr int32_t kTypeTXT = 16;
  static constexpr int32_t kTypeAAAA = 28;
  static constexpr int32_t kTypeSRV = 33;
  static constexpr int32_t kTypeA6 = 38;

  // Every string and vector empty, the pointers null, every number 0.
  OLRblNode() = default;
  // Builds a node: `text` trimmed of blanks at both ends becomes `squery`,
  // and `sname` is built by `kind` (kAsGiven: the text, with `sserver`
  // taken from a maker zone the name ends in; kReversedIp and kTextInZone
  // as their names say, `qtype` then A whatever `type` was; any other kind
  // leaves `sname` empty, which the resolver refuses).
  OLRblNode(const std::string& text, const std::string& server, int32_t kind, int32_t type,
            const std::string& extra, OLLog* log, OLLuaMachine* luaMachine);

  OLLog* log = nullptr;           // creator's log; null for a default-built node
  std::string squery;             // the query text, trimmed
  std::string sextra;             // the caller's label of this query
  std::string sname;              // the full name sent to DNS
  std::string sserver;            // the block-list zone of this query; may be empty
  std::string sspare;             // spare text; empty
  int32_t offset = 0;             // score offset assigned by the answer evaluation
  int32_t kind = 0;               // how sname was built (kAsGiven, ...)
  int32_t qtype = 0;              // DNS query type number
  std::vector<uint32_t> answers;  // A answers in host order; 1 per AAAA answer
  std::string sresp;              // the text answer
  std::vector<std::string> txts;  // TXT answers, one element per record
  int32_t status = 0;             // kPending, kAnswered, kFailed or kDeferred
  bool cacheHit = false;          // the answer came from the DNS cache
  bool pink = false;              // a domain block-list answer marked the domain
  uint32_t ttl = 0;               // answer TTL in seconds; 0 until answered
  int32_t sentSec = 0;            // seconds of the submission time
  int32_t elapsedUsec = 0;        // microseconds of the submission time; once
                                  // answered the round trip (0 for a cache hit)
  uint32_t address = 0;           // protocol IP request: the address (host order)
  std::string splain;             // protocol IP request: the ordinary IP-list name
  int32_t lblOffset = 0;          // weight - 100 of the last protocol IP answer record
  int32_t spare = 0;              // spare number; 0
  OLLuaMachine* luaMachine = nullptr;  // the Lua machine that asked; null for the engine
  uint32_t dnsServer = 0;         // protocol server address (network order); all ones: none
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_NETWORK_OLRBLNODE_H_
