// OLRbl: turning the answers of a family's nodes into score offsets,
// summary texts, countries and verdict flags.
//
// Answers are IPv4 addresses in host order (first octet most significant);
// 255.255.255.255 stands for "no answer". Ordinary block lists map an
// answer to an offset through their server's responses; the maker's own
// zones carry the offset in the last octet (offset = octet - 100); the
// protocol zone's answers are decoded with the block-list query protocol,
// whose weights are on a scale of 0..255 with 100 neutral and values above
// 200 carrying no verdict.
#include <algorithm>
#include <climits>
#include <string>

#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "network/olrbl.h"
#include "network/olrblnode.h"
#include "network/sbl_protocol.h"

namespace Orlinde {

namespace {

// Nodes without any answer are evaluated as this value, and offsetRblLocked turns it away before
// it looks at a server, so not even a "*" response can match a missing answer.
constexpr uint32_t kNoAnswer = 0xFFFFFFFFu;
// The answer the probe domain's node is evaluated as: marked, country "us".
constexpr uint32_t kProbeAnswer = 0x7F020064u;  // 127.2.0.100
// At most this many A records of one protocol answer are decoded.
constexpr uint32_t kMaxRecords = 4;
// Weights of protocol answers.
constexpr int32_t kNeutralWeight = 100;
// Inclusive: a weight of 200 still adds 200 - 100 = 100 to an offset, while 201 adds nothing.
constexpr int32_t kMaxVerdictWeight = 200;
constexpr int32_t kSpamWeightLow = 190;
constexpr int32_t kHamWeightHigh = 99;
constexpr int32_t kNoCountry = 255;
// The weight and last octet a T0 answer about a sender listed in the local
// IP database is raised to.
constexpr int32_t kLocalIpWeight = 170;

// Assertion numbers of the engine's table.
constexpr int kAssertProtocolAnswerCount = 5;  // an IP answer has two records, a digest one
constexpr int kAssertDomainAnswerCount = 6;    // a domain answer has one record

// Domain-zone answer flag bits (of the whole answer, bit 0 the lowest).
constexpr uint32_t kBitMalware = 1u << 15;
constexpr uint32_t kBitPhishing = 1u << 16;
constexpr uint32_t kBitMarked = 1u << 17;
constexpr uint32_t kBitBulk = 1u << 22;
constexpr uint32_t kDeferSecondOctet = 128;

// The result of an evaluation that wrote no summary: "error" and
// unanswered after a failed look-up, else "none" and nothing listed when no
// node hit. False (the caller decides) when a summary was written or a hit
// was seen.
bool NoSummaryResult(std::string& summaryOut, bool error, bool anyHit, int32_t& result) {
  if (!summaryOut.empty()) return false;
  // Tested before anyHit: one unanswered look-up next to a hit of offset 0 is reported as "error",
  // not as neutral.
  if (error) {
    summaryOut = "error";
    result = OLRbl::kUnanswered;
    return true;
  }
  if (!anyHit) {
    summaryOut = "none";
    result = OLRbl::kNone;
    return true;
  }
  // Reached with an empty summary when there were hits but no entry was written, for instance hits
  // of offset 0. `result` is left untouched and the caller derives it from the total.
  return false;
}

// The text goes into summaries and is also the key looked up in a server's responses, so a change
// of format would stop the configured answers from matching.
std::string Dotted(uint32_t v) {
  std::string out;
  OLUtils::int2ip(v, out);
  return out;
}

uint32_t SecondOctet(uint32_t v) { return (v >> 16) & 0xFFu; }
uint32_t ThirdOctet(uint32_t v) { return (v >> 8) & 0xFFu; }
int32_t LastOctet(uint32_t v) { return static_cast<int32_t>(v & 0xFFu); }

// An answer that is one of these codes carries no records. get_sbl_lbl_offsets uses this to avoid
// counting a failed assertion for an answer that rightly lacks the usual two records.
bool IsServerCode(uint32_t v) {
  return v == SBLP_RESPONSE_IP_NODATA || v == SBLP_RESPONSE_IP_IGNORE ||
         v == SBLP_RESPONSE_IP_CORRUPTEDREQ;
}

// The search position 0 limits rfind to a match at the very start, so the rest of the text is not
// scanned.
bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Decodes the first answers of `node` (at most kMaxRecords) into `records`;
// false when decoding fails or meets a server code.
bool DecodeAnswers(const OLRblNode& node, SBLP_RESPONSE (&records)[kMaxRecords],
                   uint32_t& count) {
  unsigned char octets[kMaxRecords * 4];
  const uint32_t n =
      static_cast<uint32_t>(std::min<size_t>(node.answers.size(), kMaxRecords));
  // The answers are host-order integers but the decoder takes octets, most significant first:
  // 0x7F020064 becomes 127, 2, 0, 100. Shifting keeps this independent of the machine's byte
  // order.
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t v = node.answers[i];
    octets[i * 4] = static_cast<unsigned char>(v >> 24);
    octets[i * 4 + 1] = static_cast<unsigned char>(v >> 16);
    octets[i * 4 + 2] = static_cast<unsigned char>(v >> 8);
    octets[i * 4 + 3] = static_cast<unsigned char>(v);
  }
  // In and out: on entry the capacity of `records`, on return the number of records decoded.
  count = kMaxRecords;
  // The test for count > 0 is part of the contract: get_sbl_lbl_offsets reads records[count - 1]
  // without checking again.
  return sblp_unpack_response(records, &count, octets, n) == SBLP_OK && count > 0;
}

// Appends without looking for duplicates, so two records from the same country give two entries.
// Octets that have no code add nothing.
void AddCountry(OLRblVerdicts& verdicts, uint32_t octet) {
  if (octet == static_cast<uint32_t>(kNoCountry)) return;
  std::string code = OLRbl::getCountryMapping(octet);
  if (!code.empty()) verdicts.countries.push_back(std::move(code));
}

// Adds a node's offset to a total. Server offsets come from settings and
// may be any 32-bit value, so the total saturates instead of overflowing.
void AddOffset(int32_t& total, int32_t o) {
  // The sum is formed in 64 bits because overflow of a signed 32-bit sum is undefined. A total of
  // 2147483600 plus 100 is held at 2147483647.
  const int64_t sum = int64_t{total} + o;
  total = static_cast<int32_t>(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX));
}

// The separator goes in front of every entry but the first, so the text never ends in ';'. It
// relies on an empty summary meaning "no entry yet"; a placeholder must be cleared first.
void AppendEntry(std::string& summary, const std::string& entry) {
  if (!summary.empty()) summary += ';';
  summary += entry;
}

// The SPF result given back for a T0 record's spf field.
int32_t SpfResult(int32_t spf) {
  switch (spf) {
    case SBLP_SPF_NEUTRAL: return 0;
    case SBLP_SPF_PASS: return 1;
    case SBLP_SPF_FAIL: return 2;
    case SBLP_SPF_SOFTFAIL: return 3;
    case SBLP_SPF_TEMPERROR: return 4;
    case SBLP_SPF_PERMERROR: return 5;
    default: return 6;  // none, unknown
  }
}

// Flags are set and never cleared, so a message with one record of weight 95 and another of 195
// ends up with both ham and spam.
void SpamOrHam(int32_t weight, OLRblVerdicts& verdicts) {
  if (weight >= kSpamWeightLow && weight <= kMaxVerdictWeight) {
    verdicts.spam = true;
  } else if (weight <= kHamWeightHigh) {
    verdicts.ham = true;
  }
}

}  // namespace

// Takes the shared lock and delegates. The evaluation methods already hold that lock and must call
// the Locked form instead, since the lock is not to be taken twice.
bool OLRbl::getOffsetRbl(int32_t& offsetOut, const std::string& /*text*/, uint32_t answer,
                         const std::string& serverName) {
  SharedGuard hold(*this);
  return offsetRblLocked(offsetOut, answer, serverName);
}

bool OLRbl::getOffsetDnsbl(int32_t& offsetOut, const std::string& text, uint32_t answer,
                           const std::string& serverName, std::string& hitOut) {
  SharedGuard hold(*this);
  return offsetDnsblLocked(offsetOut, text, answer, serverName, hitOut);
}

// Walks all servers because several entries may share a name: one that has neither a matching
// response nor "*" passes the search on to the next. On failure the 100 left in `offsetOut` is not
// an offset to add; callers here skip the node.
bool OLRbl::offsetRblLocked(int32_t& offsetOut, uint32_t answer, const std::string& serverName) {
  // Must come before the assignment below, so that a missing answer leaves the caller's offset
  // unchanged.
  if (answer == kNoAnswer) return false;
  offsetOut = 100;
  const std::string dotted = Dotted(answer);
  for (const OLRblServer& s : servers_) {
    if (s.name != serverName) continue;
    // An own zone does not consult its responses here: last octet 150 gives 50, last octet 40
    // gives -60.
    if (s.own != 0) {
      offsetOut = LastOctet(answer) - 100;
      return true;
    }
    // The exact answer is tried before "*", so a specific entry overrides the catch-all.
    if (auto it = s.responses.find(dotted); it != s.responses.end()) {
      offsetOut = it->second;
      return true;
    }
    if (auto it = s.responses.find("*"); it != s.responses.end()) {
      offsetOut = it->second;
      return true;
    }
  }
  return false;
}

// Has no test for kNoAnswer: both domain evaluations drop such nodes before calling. In an own
// zone the value would otherwise be read as 255 - 100 = 155.
bool OLRbl::offsetDnsblLocked(int32_t& offsetOut, const std::string& text, uint32_t answer,
                              const std::string& serverName, std::string& hitOut) {
  offsetOut = 0;
  const std::string dotted = Dotted(answer);
  for (const OLRblServer& s : servers_) {
    if (s.name != serverName) continue;
    if (auto it = s.responses.find(dotted); it != s.responses.end()) {
      offsetOut = it->second;
    } else if (s.own != 0) {
      offsetOut = LastOctet(answer) - 100;
    } else if (auto star = s.responses.find("*"); star != s.responses.end()) {
      // 127.0.1.x answers carry their offset in the low seven bits.
      offsetOut = (answer & 0xFFFFFF00u) == 0x7F000100u ? static_cast<int32_t>(answer & 0x7Fu)
                                                          : star->second;
    } else {
      // This entry says nothing about the answer, but a later server of the same name still may.
      continue;
    }
    hitOut = text;
    return true;
  }
  return false;
}

// Keeps "none" in the summary as the mark that no hit was seen, and decides the result from it at
// the end. When the family is disabled or has no servers, `offsetOut` is left as the caller passed
// it.
int32_t OLRbl::getIpOffsets(int32_t& offsetOut, std::vector<OLRblNode>& nodes,
                            std::string& summaryOut) {
  summaryOut = "none";
  if (!enabled.load()) return kNone;
  SharedGuard hold(*this);
  if (servers_.empty()) return kNone;
  offsetOut = 0;
  bool error = false;
  const bool multi = multiHit.load();
  for (OLRblNode& node : nodes) {
    // A deferred look-up is not an error; it is simply left out of this evaluation.
    if (node.status == OLRblNode::kDeferred) continue;
    if (node.status == OLRblNode::kPending && node.sresp.empty()) {
      error = true;
      continue;
    }
    const uint32_t answer = node.answers.empty() ? kNoAnswer : node.answers[0];
    int32_t o = 0;
    if (!offsetRblLocked(o, answer, node.sserver)) continue;
    AddOffset(offsetOut, o);
    node.offset = o;
    // The placeholder has to go before the first entry, or AppendEntry would produce "none;...".
    if (summaryOut == "none") summaryOut.clear();
    AppendEntry(summaryOut, node.squery + "-" + node.sserver + "-" + Dotted(answer));
    // Without multiHit the first hit decides: later nodes get no offset, and unanswered ones among
    // them go unnoticed.
    if (!multi) break;
  }
  // Any hit counts as found, even with offset 0, and outranks an unanswered look-up. kNeutral is
  // not returned from here.
  if (summaryOut != "none") return kFound;
  if (error) {
    summaryOut = "error";
    return kUnanswered;
  }
  return kNone;
}

// Adds to the value `offsetOut` already holds instead of resetting it, so the caller must
// initialise it. Unanswered look-ups are skipped without being reported. A disabled family leaves
// the summary empty, one without servers gives "none".
bool OLRbl::getDomainOffsets(int32_t& offsetOut, std::vector<OLRblNode>& nodes,
                             std::string& summaryOut, OLRblVerdicts& verdicts) {
  summaryOut.clear();
  if (!enabled.load()) return false;
  SharedGuard hold(*this);
  if (servers_.empty()) {
    summaryOut = "none";
    return false;
  }
  std::string hit;
  for (OLRblNode& node : nodes) {
    if (node.answers.empty() || node.answers[0] == kNoAnswer) continue;
    const uint32_t flags = node.answers[0];
    // Flags and country are taken before the offset look-up, so they count even when no server
    // entry yields an offset.
    if (node.sserver.find(OLMakerZones::kDomainMarker) != std::string::npos) {
      if ((flags & kBitPhishing) != 0) verdicts.phishing = true;
      if ((flags & kBitMarked) != 0) node.pink = true;
      AddCountry(verdicts, ThirdOctet(flags));
    }
    int32_t o = 0;
    if (!offsetDnsblLocked(o, node.squery, flags, node.sserver, hit)) continue;
    AddOffset(offsetOut, o);
    node.offset = o;
    // Only non-zero offsets are entered, and the return value follows the entries: a lone hit of 0
    // gives false, while +5 and -5 give true with no net change.
    if (o != 0) AppendEntry(summaryOut, node.squery + "-" + node.sserver + "-" + Dotted(flags));
  }
  if (summaryOut.empty()) {
    summaryOut = "none";
    return false;
  }
  return true;
}

// Evaluates every node, whatever multiHit says. Protocol nodes are decoded into BL8 records and
// finish in their own branch; the others go through the server responses. Both feed the same
// total, summary and anyHit, from which the result code is derived at the end.
int32_t OLRbl::get_sbl_dnsbl_offsets(int32_t& offsetOut, std::vector<OLRblNode>& nodes,
                                     std::string& summaryOut, OLRblHost* host,
                                     OLRblVerdicts& verdicts) {
  if (!enabled.load()) return kNone;
  SharedGuard hold(*this);
  if (servers_.empty()) return kNone;
  offsetOut = 0;
  summaryOut.clear();
  bool error = false, anyHit = false;
  std::string hitText;
  for (OLRblNode& node : nodes) {
    int32_t o = 0;
    if (node.status == OLRblNode::kDeferred) continue;
    if (node.status == OLRblNode::kPending && node.sresp.empty()) {
      error = true;
      continue;
    }
    // Placed after the pending test, so an unanswered node of this sort still marks the evaluation
    // as incomplete.
    if (node.luaMachine != nullptr) continue;

    if (node.sserver == OLMakerZones::kProtocol) {
      if (node.status != OLRblNode::kAnswered || node.answers.empty()) continue;
      SBLP_RESPONSE records[kMaxRecords];
      uint32_t count = 0;
      // An answer that cannot be decoded is neither a hit nor an error; if nothing else was found
      // the result is "none".
      if (!DecodeAnswers(node, records, count)) continue;
      for (uint32_t i = 0; i < count; ++i) {
        const SBLP_RESPONSE& r = records[i];
        if (r.type != SBLP_RESPONSE_BL8) continue;
        if (r.u.bl8.flag_bit0 != 0) verdicts.phishing = true;
        if (r.u.bl8.flag_high != 0) verdicts.digestCheck = true;
        AddCountry(verdicts, static_cast<uint32_t>(r.u.bl8.country));
        // The records of one answer add up: weights 150 and 120 give 50 + 20 = 70. A weight above
        // 200 adds nothing, yet its flags and country above still count and the node is still a
        // hit.
        if (r.u.bl8.weight <= kMaxVerdictWeight) o += r.u.bl8.weight - kNeutralWeight;
        node.offset = o;
        anyHit = true;
      }
      if (o != 0) AppendEntry(summaryOut, node.sextra + "." + node.sserver + "-" + node.sresp);
      AddOffset(offsetOut, o);
      continue;
    }

    if (node.answers.empty() || node.answers[0] == kNoAnswer) continue;
    if (host != nullptr) {
      if (node.answers.size() == 1) {
        host->rblAssertion(kAssertDomainAnswerCount, 1, 0);
      } else {
        host->rblAssertion(kAssertDomainAnswerCount, 0, 1);
      }
    }
    if (node.answers.size() > 1 && log_.verbosity.load() > kLogTraceDetail) {
      log_.log(kLogDebug,
               "ASSERTION_ERROR_LOG: dnsbl response does not have 1 A-record. "
               "response.size=%d\n",
               static_cast<int>(node.answers.size()));
      for (size_t i = 0; i < node.answers.size(); ++i) {
        log_.log(kLogDebug, "ASSERTION_ERROR_LOG: DNSBL Response %d = %d\n", static_cast<int>(i),
                 static_cast<int32_t>(node.answers[i]));
      }
    }
    uint32_t flags = node.answers[0];
    if (node.sserver.find(OLMakerZones::kDomainMarker) != std::string::npos) {
      // The answer is replaced in the node as well as in `flags`, so the node agrees with what is
      // evaluated below. An unanswered probe never gets here and is not replaced.
      if (node.squery == kProbeDomain) {
        node.answers[0] = kProbeAnswer;
        flags = kProbeAnswer;
      }
      if ((flags & kBitPhishing) != 0) verdicts.phishing = true;
      if ((flags & kBitMarked) != 0) node.pink = true;
      if ((flags & kBitBulk) != 0) verdicts.bulk = true;
      AddCountry(verdicts, ThirdOctet(flags));
    }
    // When no server entry applies, `o` stays 0 and the addition after this block changes nothing.
    if (offsetDnsblLocked(o, node.squery, flags, node.sserver, hitText)) {
      if ((flags & kBitMalware) != 0) {
        verdicts.malware = true;
        log_.log(kLogScript, "SW:Setting malware flag to true\n");
      }
      if (SecondOctet(flags) == kDeferSecondOctet) verdicts.defer = true;
      node.offset = o;
      if (o != 0) {
        AppendEntry(summaryOut, node.sextra + "-" + node.sserver + "-" + Dotted(flags));
      }
      anyHit = true;
    }
    AddOffset(offsetOut, o);
  }

  int32_t result = kNone;
  if (NoSummaryResult(summaryOut, error, anyHit, result)) return result;
  // Reached with hits only. Offsets that cancel out, such as +20 and -20, count as neutral too,
  // and their entries are then replaced by the single word.
  if (offsetOut != 0) return kFound;
  summaryOut = "neutral";
  return kNeutral;
}

// The outputs are reset before the enabled test, so they are defined on every return. Protocol IP
// nodes are all evaluated; multiHit only ends the loop after a hit of an ordinary node.
int32_t OLRbl::get_sbl_lbl_offsets(int32_t& offsetOut, std::vector<OLRblNode>& nodes,
                                   std::string& summaryOut, OLRblHost* host,
                                   const std::string& senderAddress,
                                   const std::string& authenticatedAddress, bool envelopeOnly,
                                   int32_t& spfOut, OLRblVerdicts& verdicts) {
  offsetOut = 0;
  summaryOut.clear();
  spfOut = -1;
  if (!enabled.load()) return kNone;
  SharedGuard hold(*this);
  if (servers_.empty()) return kNone;
  bool error = false, anyHit = false;
  const bool multi = multiHit.load();
  const bool verbose = log_.verbosity.load() > kLogTraceDetail;
  for (OLRblNode& node : nodes) {
    if (node.status == OLRblNode::kDeferred) continue;
    int32_t o = 0;

    // The name prefix tells IP requests from the digest requests "03" and "04" that
    // get_sbl_msgbl_offsets reads in the same zone.
    if (node.sserver == OLMakerZones::kProtocol && StartsWith(node.sname, "01")) {
      if (node.answers.empty() && node.sresp.empty()) {
        error = true;
        continue;
      }
      if (node.status == OLRblNode::kPending || node.luaMachine != nullptr) continue;
      if (host != nullptr && node.answers.size() == 2) {
        host->rblAssertion(kAssertProtocolAnswerCount, 1, 0);
      } else if (node.answers.size() != 2 &&
                 (node.answers.empty() || !IsServerCode(node.answers[0]))) {
        if (host != nullptr) host->rblAssertion(kAssertProtocolAnswerCount, 0, 1);
        if (verbose) {
          log_.log(kLogDebug,
                   "ASSERTION_ERROR_LOG: lbl8 response does not have 2-A record. "
                   "response.size=%d\n",
                   static_cast<int>(node.answers.size()));
          for (size_t i = 0; i < node.answers.size(); ++i) {
            log_.log(kLogDebug, "ASSERTION_ERROR_LOG: LBL8 Response %d = %d\n",
                     static_cast<int>(i), static_cast<int32_t>(node.answers[i]));
          }
        }
      }
      if (node.status != OLRblNode::kAnswered || node.answers.empty()) continue;
      SBLP_RESPONSE records[kMaxRecords];
      uint32_t count = 0;
      if (!DecodeAnswers(node, records, count)) continue;
      for (uint32_t i = 0; i < count; ++i) {
        // Not const, because a local listing changes the weight in place before the offset is
        // computed.
        SBLP_RESPONSE& r = records[i];
        if (r.type == SBLP_RESPONSE_T0) {
          // Judged on the weight as received, before the local IP database can change it.
          SpamOrHam(r.u.t0.weight, verdicts);
          // Overwritten by each T0 record, so the last one decides, as it does for flag6.
          spfOut = SpfResult(r.u.t0.spf);
          verdicts.flag6 = r.u.t0.flag_bit6 != 0;
          if (r.u.t0.flag_bit5 != 0) verdicts.digestCheck = true;
          if (r.u.t0.flag_bit0 != 0) verdicts.phishing = true;
          AddCountry(verdicts, static_cast<uint32_t>(r.u.t0.country));
          // Leaves only after the flags, SPF result and country were taken; just the offset is
          // withheld.
          if (r.u.t0.weight > kMaxVerdictWeight) continue;
          if (envelopeOnly && host != nullptr && host->predataLocalIpEnabled()) {
            log_.log(kLogDebug, "\nLocalIPDB: envelope only check:%d\n", 1);
            log_.log(kLogDebug, "\nLocalIPDB: enable_predata_localip=%d\n", 1);
            const size_t n = std::min<size_t>(node.answers.size(), kMaxRecords);
            for (size_t k = 0; k < n; ++k) {
              const uint32_t v = node.answers[k];
              log_.log(kLogDebug,
                       "\nLocalIPDB:inside olrbl, repute_ip<=200, value is %u,sender ip is %s\n",
                       v >> 30, senderAddress.c_str());
              if ((v >> 30) != 0) continue;  // not a T0 answer
              // Must be taken before the answer is changed, since it is the text searched for in
              // the node's response.
              const std::string before = Dotted(v);
              log_.log(kLogDebug, "\nLocalIPDB:Dotted String: %s\n", before.c_str());
              if (!host->localIpListed(senderAddress)) continue;
              log_.log(kLogScript, "\nLocalIPDB:Sender IP: %s found in Local IP DB\n",
                       senderAddress.c_str());
              // Answer, decoded weight and response text are changed together so that offset and
              // summary agree. The first three octets are kept and the last becomes 170, which
              // makes the offset 70.
              node.answers[k] = (v & 0xFFFFFF00u) | static_cast<uint32_t>(kLocalIpWeight);
              r.u.t0.weight = kLocalIpWeight;
              log_.log(kLogDebug, "\nLocalIPDB:Original Score: %s\n", node.sresp.c_str());
              const std::string after = Dotted(node.answers[k]);
              if (const size_t at = node.sresp.find(before); at != std::string::npos) {
                node.sresp.replace(at, before.size(), after);
              }
              log_.log(kLogDebug, "\nLocalIPDB:New Score: %s\n", node.sresp.c_str());
            }
          }
          const int32_t delta = r.u.t0.weight - kNeutralWeight;
          // An address the sender authenticated from is only given credit.
          if (senderAddress != authenticatedAddress || r.u.t0.weight <= kHamWeightHigh) {
            // For an authenticated sender a weight of 60 still gives -40, while 170 is dropped.
            o += delta;
            node.lblOffset = delta;
          }
        } else if (r.type == SBLP_RESPONSE_T1) {
          if (r.u.t1.flag_bit0 != 0) verdicts.bulkSender = true;
          // The two weights of a T1 record are judged separately: 150 and 255 give +50 in all.
          if (r.u.t1.weight_octet3 <= kMaxVerdictWeight) {
            o += r.u.t1.weight_octet3 - kNeutralWeight;
          }
          if (r.u.t1.weight_octet4 <= kMaxVerdictWeight) {
            o += r.u.t1.weight_octet4 - kNeutralWeight;
          }
        }
      }
      AddOffset(offsetOut, o);
      node.offset = o;
      const int32_t lastType = records[count - 1].type;
      if ((lastType == SBLP_RESPONSE_T0 || lastType == SBLP_RESPONSE_T1) && !summaryOut.empty()) {
        summaryOut += ';';
      }
      // Written even when the offset is 0, so a neutral protocol answer keeps its text in the
      // summary.
      summaryOut += node.sextra + "." + node.sserver + "-" + node.sresp;
      anyHit = true;
      continue;
    }

    const uint32_t answer = node.answers.empty() ? kNoAnswer : node.answers[0];
    if (!offsetRblLocked(o, answer, node.sserver)) continue;
    // The same rule for ordinary lists: a listing may lower the score of the authenticated address
    // but not raise it. Skipped this way, it is not a hit and does not end the loop.
    if (node.squery == authenticatedAddress && o > 0) continue;
    if (o != 0) AppendEntry(summaryOut, node.squery + "-" + node.sserver + "-" + Dotted(answer));
    AddOffset(offsetOut, o);
    node.offset = o;
    anyHit = true;
    if (!multi) break;
  }

  int32_t result = kNone;
  if (NoSummaryResult(summaryOut, error, anyHit, result)) return result;
  // Unlike get_sbl_dnsbl_offsets, a neutral result leaves the summary as it stands.
  return offsetOut != 0 ? kFound : kNeutral;
}

// The return value tells whether a digest record was read, not whether the offset changed: a
// record of weight 100 gives true with offset 0.
bool OLRbl::get_sbl_msgbl_offsets(int32_t& offsetOut, std::vector<OLRblNode>& nodes,
                                  OLRblHost* host, OLRblVerdicts& verdicts) {
  if (!enabled.load()) return false;
  SharedGuard hold(*this);
  if (servers_.empty()) return false;
  offsetOut = 0;
  bool read = false;
  for (OLRblNode& node : nodes) {
    if (node.answers.empty() || node.sserver != OLMakerZones::kProtocol) continue;
    if (!StartsWith(node.sname, "03") && !StartsWith(node.sname, "04")) continue;
    if (host != nullptr) {
      // Counted before the status test and the decoding, so an answer that is then skipped is
      // included in the counts.
      const bool one = node.answers.size() == 1;
      host->rblAssertion(kAssertProtocolAnswerCount, one ? 1 : 0, one ? 0 : 1);
    }
    if (node.status != OLRblNode::kAnswered) continue;
    SBLP_RESPONSE records[kMaxRecords];
    uint32_t count = 0;
    if (!DecodeAnswers(node, records, count)) continue;
    int32_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const SBLP_RESPONSE& r = records[i];
      if (r.type != SBLP_RESPONSE_MSGBL) continue;
      SpamOrHam(r.u.msgbl.weight, verdicts);
      if (r.u.msgbl.flag_bit0 != 0) verdicts.phishing = true;
      // Weights 195 and 205 in one answer give 95, as the second carries no verdict.
      if (r.u.msgbl.weight <= kMaxVerdictWeight) sum += r.u.msgbl.weight - kNeutralWeight;
      AddCountry(verdicts, static_cast<uint32_t>(r.u.msgbl.country));
      read = true;
    }
    node.offset = sum;
    AddOffset(offsetOut, sum);
  }
  return read;
}

}  // namespace Orlinde
