// OLRbl: one block-list family (the site's IP block lists, the maker's IP
// list asked in the block-list query protocol, or the domain block lists):
// its DNS block-list servers, its switches and limits, the IP ranges and
// domains it treats as blocked, approved, ignored or not to be asked about,
// the preparation of one message's DNS query nodes and the evaluation of
// their answers into score offsets, summaries, countries and verdict flags.
//
// Evaluation result codes (getIpOffsets, get_sbl_dnsbl_offsets,
// get_sbl_lbl_offsets): kFound 0 (an offset was found), kUnanswered 1 (no
// listing entered and some look-up was still unanswered: "error"),
// kNeutral 2 (hits whose offsets sum to 0: "neutral"), kNone 3 (nothing
// listed, the family disabled or without servers: "none").
//
// Safe for concurrent use: the inherited read/write lock guards the servers,
// the lists and the network callback pair; list and server changes take it
// exclusively, look-ups, preparation and evaluation shared, so any number of
// scoring threads prepare and evaluate while a reload waits for them. No
// method takes the lock while holding it. The settings are atomics. Nodes and out-parameters belong to the caller.
#ifndef ORLINDE_ENGINE_NETWORK_OLRBL_H_
#define ORLINDE_ENGINE_NETWORK_OLRBL_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/olthreadsafe.h"
#include "network/olrblserver.h"

namespace Orlinde {

class OLLog;
class OLRblNode;

// What the evaluations need of the engine that owns the families. The
// engine implements it; every call may come from any scoring thread.
class OLRblHost {
 public:
  // Counts `successes` and `failures` for assertion number `number` of the
  // engine's assertion table.
  virtual void rblAssertion(int number, uint32_t successes, uint32_t failures) = 0;
  // Whether the engine's enable_predata_localip setting is on.
  virtual bool predataLocalIpEnabled() = 0;
  // Whether the engine's local IP database lists `address` (dotted text);
  // the database is read again first when its file changed since it was
  // loaded.
  virtual bool localIpListed(const std::string& address) = 0;

 protected:
  ~OLRblHost() = default;
};

// Verdict flags and country codes the evaluations report besides offsets.
// Flags are only ever set to true (flag6 also to false); the caller starts
// from a fresh object per message.
struct OLRblVerdicts {
  bool phishing = false;     // a listing marks phishing
  bool digestCheck = false;  // the maker asks for the message's digests
  bool bulk = false;         // domain zone: bulk mail
  bool defer = false;        // domain zone: defer the message
  bool malware = false;      // domain zone: malware
  bool bulkSender = false;   // protocol IP answer: bulk sender
  bool flag6 = false;        // protocol IP answer: flag bit 6 of the last T0 record
  bool ham = false;          // protocol answer weight at most 99
  bool spam = false;         // protocol answer weight 190..200
  std::vector<std::string> countries;  // two-letter codes in answer order
};

class OLRbl : public OLThreadSafe {
 public:
  // Evaluation result codes.
  static constexpr int32_t kFound = 0;
  static constexpr int32_t kUnanswered = 1;
  static constexpr int32_t kNeutral = 2;
  static constexpr int32_t kNone = 3;

  // List types of the IP range lists (0..3) and the domain lists (0..2).
  static constexpr int kBlocked = 0;
  static constexpr int kApproved = 1;
  static constexpr int kIgnored = 2;
  static constexpr int kLblSkipped = 3;  // addresses the maker's IP list is not asked about

  // A fixed well-known domain (RFC 2606) whose answer from the maker's
  // domain zone is always evaluated as 127.2.0.100 (marked, country "us"),
  // so that zone's marker bits can be checked end to end.
  static constexpr const char* kProbeDomain = "example.com";

  // An inclusive range of IPv4 addresses in host order.
  struct IpRange {
    uint32_t start = 0;
    uint32_t end = 0;
  };

  // The lock prefers writers: a list reload is not starved by a steady
  // stream of scoring threads.
  explicit OLRbl(OLLog& log) : OLThreadSafe(kPreferWriters), log_(log) {}
  OLRbl(const OLRbl&) = delete;
  OLRbl& operator=(const OLRbl&) = delete;

  // Settings the engine writes directly.
  std::atomic<bool> enabled{true};        // false: preparation and evaluation do nothing
  std::atomic<int32_t> timeout_s{5};      // seconds one pass of look-ups may take
  std::atomic<int32_t> maxItems{10};      // addresses or domains looked up per message
  std::atomic<int32_t> lowThreshold{1};   // the two halves of the threshold setting
  std::atomic<int32_t> highThreshold{99};
  std::atomic<bool> multiHit{false};      // evaluation goes on after the first hit

  // ---- servers ----

  // Parses `setting` (OLRblServer::parse; own zones end with the maker's
  // own-zone suffix) into the server list, emptied first unless `append`.
  // Returns true.
  bool create_servers(const std::string& setting, bool append);
  // Whether some server's name contains `text`.
  bool containsServer(const std::string& text);
  // Sets skipTop to `flag` on every server whose name contains `text`.
  void setSkipTopEntry(const std::string& text, bool flag);
  size_t serverCount();
  // A copy of the server list (for inspection).
  std::vector<OLRblServer> servers();
  // Whether every parsed server entry carried the same offset.
  bool sameOffset();

  // ---- lists ----

  // Adds every comma-separated entry of `text` to IP list `type` (0..3).
  // An entry is an address, "start-end" or "address/prefix" (prefix 0..32;
  // /0 is every address); "0.0.0.0", "0.0.0", "0.0" and "0" stand for the
  // address 0. An entry that does not parse (an unknown address, a prefix
  // that is not 0..32, an end before the start) is skipped with a log line;
  // the rest applies. Returns true.
  bool addIpRanges(int type, const std::string& text);
  // Replaces IP list `type` (0..3) by the entries of `text` in one step:
  // readers see the old list or the new one, never an empty one between.
  // False for an unknown type.
  bool setIpRanges(int type, const std::string& text);
  // Empties IP list 0, 1 or 2: true; any other type changes nothing: false.
  bool clearIpRanges(int type);
  // Whether `address` (dotted text) lies in a range of IP list `type`; an
  // address that does not parse counts as ignored whenever the ignored list
  // has a range. False for an unknown type.
  bool isIpInList(int type, const std::string& address);
  bool isBlockedIp(const std::string& address) { return isIpInList(kBlocked, address); }
  bool isApprovedIp(const std::string& address) { return isIpInList(kApproved, address); }
  bool isIgnoredIp(const std::string& address) { return isIpInList(kIgnored, address); }
  bool isLblSkippedIp(const std::string& address) { return isIpInList(kLblSkipped, address); }
  // A copy of IP list `type` (empty for an unknown type).
  std::vector<IpRange> ipRanges(int type);

  // Adds every comma-separated entry of `text` to domain list `type` (0..2;
  // any other type adds nothing), trimmed, without one leading "@" and
  // lower-cased; empty entries are left out. Returns true.
  bool addDomains(int type, const std::string& text);
  // Replaces domain list `type` (0..2) by the entries of `text` in one
  // step, as setIpRanges. False for an unknown type.
  bool setDomains(int type, const std::string& text);
  // Empties domain list 0, 1 or 2: true; other types: false.
  bool clearDomains(int type);
  // Whether domain list `type` holds `domain` (case-insensitive) or one of
  // its parents that still contains a dot: a.b.c tries a.b.c and b.c, never
  // c; a name without a dot is tried as it is.
  bool isDomainInList(int type, const std::string& domain);
  bool isBlockedDomain(const std::string& domain) { return isDomainInList(kBlocked, domain); }
  bool isApprovedDomain(const std::string& domain) { return isDomainInList(kApproved, domain); }
  bool isIgnoredDomain(const std::string& domain) { return isDomainInList(kIgnored, domain); }

  // ---- query preparation (appends to `nodes`; false when the family is
  // disabled or has no servers) ----

  // Ordinary IP look-ups of the first maxItems `addresses` in every server
  // whose offsets can still change the verdict at `score`.
  bool prepIps(const std::vector<std::string>& addresses, std::vector<OLRblNode>& nodes,
               int32_t score);
  // Ordinary domain look-ups, as prepIps.
  bool prepDomains(const std::vector<std::string>& domains, std::vector<OLRblNode>& nodes,
                   int32_t score);
  // The maker's IP list: a protocol IP request for `address` with the
  // sender and recipient in the form `addressMode` (the sbl_mode setting)
  // selects, in the protocol zone; ordinary look-ups in other zones.
  // `serverAddress` is "auto" or the IPv4 address of the protocol server.
  bool prep_sbl_lbl(const std::string& serverAddress, const std::string& address,
                    const std::string& sender, const std::string& recipient,
                    std::vector<OLRblNode>& nodes, int32_t addressMode);
  // Domain look-ups: protocol domain requests in the protocol zone,
  // ordinary ones elsewhere; look-ups beyond maxItems are deferred.
  bool prep_sbl_dnsbl(const std::string& serverAddress, const std::vector<std::string>& domains,
                      std::vector<OLRblNode>& nodes);
  // One protocol digest request in the protocol zone: binary digests (at
  // most 8) or text digests (at most 3). `digests` holds (kind, bytes).
  bool prep_sbl_msgbl(const std::string& serverAddress, std::vector<OLRblNode>& nodes,
                      const std::vector<std::pair<int32_t, std::string>>& digests, bool binary);

  // Whether `nodes` holds a node with this query text, server and kind.
  static bool requestExists(const std::string& text, const std::string& server, int32_t kind,
                            const std::vector<OLRblNode>& nodes);
  // The form of a sender or recipient sent in a protocol IP request: mode 1
  // "@" + the domain (or the address when it has no "@"), mode 2 the
  // address unchanged, any other mode empty.
  static std::string adjust_sbl_address(const std::string& address, int32_t mode);

  // ---- answer evaluation (writes into the nodes and the out-parameters) ----

  // The offset of one IP block-list answer of `serverName` into
  // `offsetOut`: false for the no-answer value 0xFFFFFFFF (offset
  // unchanged) or when no server of that name applies (offset 100).
  bool getOffsetRbl(int32_t& offsetOut, const std::string& text, uint32_t answer,
                    const std::string& serverName);
  // The offset of one domain block-list answer: false when no server of
  // that name applies (offset 0); `hitOut` receives `text` on success.
  bool getOffsetDnsbl(int32_t& offsetOut, const std::string& text, uint32_t answer,
                      const std::string& serverName, std::string& hitOut);
  // Ordinary IP block lists: summary "query-server-answer;..." of the hits.
  int32_t getIpOffsets(int32_t& offsetOut, std::vector<OLRblNode>& nodes,
                       std::string& summaryOut);
  // Ordinary domain block lists: true when some listing changed the offset.
  bool getDomainOffsets(int32_t& offsetOut, std::vector<OLRblNode>& nodes,
                        std::string& summaryOut, OLRblVerdicts& verdicts);
  // Domain block lists, protocol domain requests included. `host` may be
  // null (no assertions counted).
  int32_t get_sbl_dnsbl_offsets(int32_t& offsetOut, std::vector<OLRblNode>& nodes,
                                std::string& summaryOut, OLRblHost* host,
                                OLRblVerdicts& verdicts);
  // The maker's IP list: protocol IP answers (offsets, SPF result, flags,
  // countries; the local IP database in an envelope-only check) and
  // ordinary IP nodes. `spfOut` is -1 unless a T0 record gave an SPF result
  // (0 neutral, 1 pass, 2 fail, 3 softfail, 4 temperror, 5 permerror, 6
  // none or unknown).
  int32_t get_sbl_lbl_offsets(int32_t& offsetOut, std::vector<OLRblNode>& nodes,
                              std::string& summaryOut, OLRblHost* host,
                              const std::string& senderAddress,
                              const std::string& authenticatedAddress, bool envelopeOnly,
                              int32_t& spfOut, OLRblVerdicts& verdicts);
  // Protocol digest answers: true when some digest record was read.
  bool get_sbl_msgbl_offsets(int32_t& offsetOut, std::vector<OLRblNode>& nodes, OLRblHost* host,
                             OLRblVerdicts& verdicts);

  // The two-letter country code of an answer's country octet; empty for
  // 251..255 and above 255.
  static std::string getCountryMapping(uint32_t index);

  // ---- host callbacks ----

  // The host's network callback pair (set by the engine).
  void setNetworkCallback(void (*callback)(void*), void* user);
  void networkCallbackPair(void (*&callback)(void*), void*& user);

 private:
  // Parses one entry into `range`; false when it does not parse.
  static bool parseIpRange(const std::string& entry, IpRange& range);
  // The ranges of the comma-separated entries of `text`; entries that do
  // not parse are logged and left out.
  std::vector<IpRange> parseIpRanges(int type, const std::string& text);
  // The entries of a domain list setting, trimmed, without one leading "@",
  // lower-cased, empty ones left out.
  static std::vector<std::string> parseDomains(const std::string& text);
  std::vector<IpRange>* rangesOf(int type);
  std::vector<std::string>* domainsOf(int type);
  // isIpInList without taking the lock. REQUIRES: the lock is held.
  bool ipInListLocked(int type, const std::string& address);
  // getOffsetRbl and getOffsetDnsbl without taking the lock. REQUIRES: the
  // lock is held.
  bool offsetRblLocked(int32_t& offsetOut, uint32_t answer, const std::string& serverName);
  bool offsetDnsblLocked(int32_t& offsetOut, const std::string& text, uint32_t answer,
                         const std::string& serverName, std::string& hitOut);
  // One ordinary domain node. REQUIRES: the lock is held.
  void prep_domain(const OLRblServer& server, const std::string& domain,
                   std::vector<OLRblNode>& nodes, bool defer);
  // The offsets that can still change the verdict at `score`.
  void offsetRange(int32_t score, int32_t& low, int32_t& high) const;

  OLLog& log_;
  std::vector<OLRblServer> servers_;          // guarded by the inherited lock
  bool sameOffset_ = false;                   // guarded by the inherited lock
  std::vector<IpRange> blockedRanges_;        // guarded by the inherited lock
  std::vector<IpRange> approvedRanges_;       // guarded by the inherited lock
  std::vector<IpRange> ignoredRanges_;        // guarded by the inherited lock
  std::vector<IpRange> skippedRanges_;        // guarded by the inherited lock
  std::vector<std::string> blockedDomains_;   // guarded by the inherited lock
  std::vector<std::string> approvedDomains_;  // guarded by the inherited lock
  std::vector<std::string> ignoredDomains_;   // guarded by the inherited lock
  void (*networkCallback_)(void*) = nullptr;  // guarded by the inherited lock
  void* networkUser_ = nullptr;               // guarded by the inherited lock
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_NETWORK_OLRBL_H_
