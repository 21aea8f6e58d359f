// Answer evaluation of the block-list families over nodes filled by hand:
// the offset rules of ordinary, own and protocol zones, the summaries, the
// result codes, the flags and the countries.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "network/olrbl.h"
#include "network/olrblnode.h"
#include "network/sbl_protocol.h"

namespace Orlinde {
namespace {

// Held as std::string so that the tests can join the zone names to settings and summaries with +.
const std::string kProtocol = OLMakerZones::kProtocol;
const std::string kDomainZone = OLMakerZones::kDomainZone;

// Gives the same number form that Packed builds, first octet in the top byte, so hand-written and
// packed answers can stand in one list.
uint32_t Ip(const char* dotted) { return OLUtils::ip2int(dotted); }

// Counts the assertions posted and answers the local IP database.
class FakeHost : public OLRblHost {
 public:
  // Adds up over calls. Even a call with two zero counts creates the map entries, so empty maps
  // prove that no assertion was posted at all.
  void rblAssertion(int number, uint32_t successes, uint32_t failures) override {
    ok[number] += successes;
    failed[number] += failures;
  }
  bool predataLocalIpEnabled() override { return localIpEnabled; }
  // Counts the lookup before comparing, which lets a test tell "asked and not listed" from "never
  // asked".
  bool localIpListed(const std::string& address) override {
    ++localIpLookups;
    return address == localIp;
  }
  // Keyed by assertion number: the tests read 5 after get_sbl_lbl_offsets and 6 after
  // get_sbl_dnsbl_offsets. Reading a missing number with [] gives 0 but also creates the entry.
  std::map<int, uint32_t> ok, failed;
  bool localIpEnabled = false;
  std::string localIp;
  int localIpLookups = 0;
};

// An answered node of `server` for `text` with the given A records.
OLRblNode Answered(const std::string& text, const std::string& server,
                   const std::vector<uint32_t>& answers, int32_t kind = OLRblNode::kReversedIp) {
  OLRblNode n(text, server, kind, OLRblNode::kTypeA, text, nullptr, nullptr);
  // Set by hand, as no lookup runs here. With an empty `answers` the node still counts as
  // answered, which is how the tests express "not listed".
  n.status = OLRblNode::kAnswered;
  n.answers = answers;
  for (uint32_t a : answers) {
    std::string d;
    OLUtils::int2ip(a, d);
    n.sresp += (n.sresp.empty() ? "" : ",") + d;
  }
  return n;
}

// The A records of protocol answer `records`, packed by the protocol's own
// server half.
std::vector<uint32_t> Packed(const std::vector<SBLP_RESPONSE>& records) {
  // Room for four records of four octets. `count` goes in as 4 to match and afterwards bounds the
  // loop that reads the octets back.
  unsigned char octets[16];
  uint32_t count = 4;
  // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so do not
  // compile in a function that returns a vector.
  EXPECT_EQ(sblp_pack_response(octets, &count, records.data(),
                               static_cast<uint32_t>(records.size())),
            SBLP_OK);
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < count; ++i) {
    out.push_back(uint32_t{octets[i * 4]} << 24 | uint32_t{octets[i * 4 + 1]} << 16 |
                  uint32_t{octets[i * 4 + 2]} << 8 | octets[i * 4 + 3]);
  }
  return out;
}

// The weight is centred on 100: 150 evaluates to +50 and 60 to -40. The default country 255 maps
// to an empty code, so it adds nothing to the countries of a verdict.
SBLP_RESPONSE T0(int weight, int spf = SBLP_SPF_NEUTRAL, int country = 255) {
  SBLP_RESPONSE r;
  // Clears the whole union first, so that fields not named below go to the packer as 0 and not as
  // stack contents.
  std::memset(&r, 0, sizeof r);
  r.type = SBLP_RESPONSE_T0;
  r.u.t0.weight = weight;
  r.u.t0.spf = spf;
  r.u.t0.country = country;
  r.u.t0.rcpt_repute = SBLP_REPUTE_RCPT_UNKNOWN;
  return r;
}

// The two weights are scored apart, each less 100, and added to the T0 weight: T1(120, 90)
// contributes 20 - 10 = 10. A weight of 100 or 201 contributes nothing.
SBLP_RESPONSE T1(int w3, int w4, int bulk = 0) {
  SBLP_RESPONSE r;
  std::memset(&r, 0, sizeof r);
  r.type = SBLP_RESPONSE_T1;
  r.u.t1.weight_octet3 = w3;
  r.u.t1.weight_octet4 = w4;
  r.u.t1.flag_bit0 = bulk;
  return r;
}

// The record that answers a domain request (type digits 02). Its weight is read as in T0, so 180
// gives 80, and the two flags arrive in the verdicts as phishing and digestCheck.
SBLP_RESPONSE Bl8(int weight, int country = 255, int phishing = 0, int digestCheck = 0) {
  SBLP_RESPONSE r;
  std::memset(&r, 0, sizeof r);
  r.type = SBLP_RESPONSE_BL8;
  r.u.bl8.weight = weight;
  r.u.bl8.country = country;
  r.u.bl8.flag_bit0 = phishing;
  r.u.bl8.flag_high = digestCheck;
  r.u.bl8.content_type = SBLP_CONTENT_TYPE_UNKNOWN;
  r.u.bl8.lang = SBLP_LANG_UNKNOWN;
  return r;
}

// The record that answers the digest requests, type digits 03 and 04; its weight is again centred
// on 100.
SBLP_RESPONSE Msgbl(int weight, int country = 255, int phishing = 0) {
  SBLP_RESPONSE r;
  std::memset(&r, 0, sizeof r);
  r.type = SBLP_RESPONSE_MSGBL;
  r.u.msgbl.weight = weight;
  r.u.msgbl.country = country;
  r.u.msgbl.flag_bit0 = phishing;
  r.u.msgbl.content_type = SBLP_CONTENT_TYPE_UNKNOWN;
  r.u.msgbl.lang = SBLP_LANG_UNKNOWN;
  return r;
}

// A protocol request node as prepared (name beginning with the request
// type's two digits).
OLRblNode ProtocolNode(const char* typeDigits, const std::string& extra,
                       const std::vector<uint32_t>& answers) {
  // The leading digits choose the evaluation: 01 for an IP, 02 for a domain, 03 and 04 for
  // digests. The rest of the name is filler.
  OLRblNode n = Answered(std::string(typeDigits) + "0a0b0c", kProtocol, answers,
                         OLRblNode::kTextInZone);
  // Summaries of protocol nodes show this text in place of the encoded request name, as in
  // "spam.example." followed by the zone.
  n.sextra = extra;
  return n;
}

// GoogleTest builds a new fixture for each test, so servers, multiHit and enabled never carry
// over. `log_` has to stay above `rbl_`, which is constructed from it.
class OLRblAnswersTest : public ::testing::Test {
 protected:
  OLLog log_;
  OLRbl rbl_{log_};
  FakeHost host_;
};

TEST(OLRblCountryTest, Mapping) {
  // Covers both edges of the table: 249 is the last index with a country, 250 yields "00", and 251
  // and above yield an empty string, even past one octet as with 300.
  const std::map<uint32_t, std::string> want = {
      {0, "us"}, {3, "ru"}, {5, "fr"}, {15, "gb"}, {16, "a1"}, {249, "zw"},
      {250, "00"}, {251, ""}, {255, ""}, {300, ""}};
  for (const auto& [index, code] : want) {
    EXPECT_EQ(OLRbl::getCountryMapping(index), code) << index;
  }
}

// Runs each answer through the IP rule and the domain rule side by side, since they differ in two
// places: answers with third octet 1, and what is left in the offset when nothing matches.
TEST_F(OLRblAnswersTest, SingleAnswerOffsets) {
  rbl_.create_servers(std::string("ip.example:127.0.0.2:50, ip.example:*:10, ") +
                          "dom.example:*:30, " + OLMakerZones::kOlderIp + ", " +
                          kDomainZone + ", exact.example:127.0.0.2:7",
                      false);
  struct Case {
    const char* server;
    const char* answer;
    bool wantIp;
    int32_t ipOffset;
    bool wantDomain;
    int32_t domainOffset;
  };
  // A named string, because the cases keep its c_str() pointer and it must outlive them. For this
  // zone the offset is the last octet less 100: 140 gives 40 and 60 gives -40.
  const std::string own = OLMakerZones::kOlderIp;
  const Case cases[] = {
      {"ip.example", "127.0.0.2", true, 50, true, 50},
      {"ip.example", "127.0.0.4", true, 10, true, 10},
      {"dom.example", "127.0.0.2", true, 30, true, 30},
      {"dom.example", "127.0.1.133", true, 30, true, 5},  // 133 & 0x7F
      {own.c_str(), "127.0.0.140", true, 40, true, 40},
      {own.c_str(), "127.0.0.60", true, -40, true, -40},
      {own.c_str(), "127.0.0.100", true, 0, true, 0},
      // An unknown answer of a server without "*": the IP rule leaves 100.
      {"exact.example", "127.0.0.9", false, 100, false, 0},
      {"unknown.example", "127.0.0.2", false, 100, false, 0},
  };
  for (const Case& c : cases) {
    // -7 is a value that no case expects, so a rule that fails to write the offset shows up.
    int32_t o = -7;
    EXPECT_EQ(rbl_.getOffsetRbl(o, "q", Ip(c.answer), c.server), c.wantIp)
        << c.server << " " << c.answer;
    EXPECT_EQ(o, c.ipOffset) << c.server << " " << c.answer;
    // Declared inside the loop so that each case starts empty; on a match the domain rule stores
    // the queried name in it.
    std::string hit;
    o = -7;
    EXPECT_EQ(rbl_.getOffsetDnsbl(o, "q", Ip(c.answer), c.server, hit), c.wantDomain)
        << c.server << " " << c.answer;
    EXPECT_EQ(o, c.domainOffset) << c.server << " " << c.answer;
    EXPECT_EQ(hit, c.wantDomain ? "q" : "");
  }
  int32_t o = -7;
  // All ones means that no answer came. It is refused before the "*" entry of ip.example could
  // match it.
  EXPECT_FALSE(rbl_.getOffsetRbl(o, "q", 0xFFFFFFFFu, "ip.example"));
  EXPECT_EQ(o, -7) << "no answer leaves the offset alone";
}

// The IP rule scores the own zone by its last octet, 130 - 100 = 30, and passes over the
// configured 5; the domain rule takes the exact entry first and returns 5.
TEST_F(OLRblAnswersTest, OwnServerDecidesBeforeTheExactAnswerOnlyForIps) {
  const std::string own = OLMakerZones::kOlderIp;
  rbl_.create_servers(own + ":127.0.0.130:5", false);
  int32_t o = 0;
  std::string hit;
  EXPECT_TRUE(rbl_.getOffsetRbl(o, "q", Ip("127.0.0.130"), own));
  EXPECT_EQ(o, 30);
  EXPECT_TRUE(rbl_.getOffsetDnsbl(o, "q", Ip("127.0.0.130"), own, hit));
  EXPECT_EQ(o, 5);
}

TEST_F(OLRblAnswersTest, IpOffsets) {
  rbl_.create_servers("a.example:*:30, b.example:127.0.0.2:-5", false);
  // Two hits of opposite sign, so that a total of 30 or 25 tells whether the second one was
  // counted.
  std::vector<OLRblNode> nodes = {Answered("192.0.2.1", "a.example", {Ip("127.0.0.2")}),
                                  Answered("192.0.2.1", "b.example", {Ip("127.0.0.2")})};
  int32_t offset = 0;
  std::string summary;
  EXPECT_EQ(rbl_.getIpOffsets(offset, nodes, summary), OLRbl::kFound);
  EXPECT_EQ(offset, 30) << "without multihit only the first hit counts";
  EXPECT_EQ(summary, "192.0.2.1-a.example-127.0.0.2");
  EXPECT_EQ(nodes[0].offset, 30);
  EXPECT_EQ(nodes[1].offset, 0);

  // With multiHit the hits are added: 30 - 5 = 25. `offset` still holds 30 from the call before,
  // so 25 also shows that the call overwrites the total and the summary instead of adding to them.
  rbl_.multiHit = true;
  EXPECT_EQ(rbl_.getIpOffsets(offset, nodes, summary), OLRbl::kFound);
  EXPECT_EQ(offset, 25);
  EXPECT_EQ(summary, "192.0.2.1-a.example-127.0.0.2;192.0.2.1-b.example-127.0.0.2");

  // Offsets from settings may be any 32-bit value: the total saturates.
  rbl_.create_servers("a.example:*:2147483647, b.example:*:2147483647", false);
  // The true sum, 4294967294, does not fit in int32_t. The new settings also take over from the
  // earlier ones for the same zones.
  EXPECT_EQ(rbl_.getIpOffsets(offset, nodes, summary), OLRbl::kFound);
  EXPECT_EQ(offset, INT32_MAX);

  // Hits that sum to 0 still count as found for IP lists.
  rbl_.create_servers("a.example:*:0", false);
  std::vector<OLRblNode> zero = {Answered("192.0.2.1", "a.example", {Ip("127.0.0.2")})};
  // The domain evaluation differs here: get_sbl_dnsbl_offsets reports hits that total 0 as
  // kNeutral.
  EXPECT_EQ(rbl_.getIpOffsets(offset, zero, summary), OLRbl::kFound);
  EXPECT_EQ(offset, 0);
}

TEST_F(OLRblAnswersTest, IpOffsetsWithoutHits) {
  rbl_.create_servers("a.example", false);
  // Left in the state the constructor gives it, which the evaluation treats as unanswered.
  OLRblNode pending("192.0.2.1", "a.example", OLRblNode::kReversedIp, 1, "x", nullptr, nullptr);
  // A deferred node is not an error: alone it gives kNone, where a pending one gives kUnanswered.
  OLRblNode deferred = pending;
  deferred.status = OLRblNode::kDeferred;
  struct Case {
    const char* name;
    std::vector<OLRblNode> nodes;
    int32_t result;
    const char* summary;
  };
  const Case cases[] = {
      {"all unanswered", {pending, pending}, OLRbl::kUnanswered, "error"},
      {"unknown server", {Answered("192.0.2.1", "other.example", {Ip("127.0.0.2")})},
       OLRbl::kNone, "none"},
      {"not listed", {Answered("192.0.2.1", "a.example", {})}, OLRbl::kNone, "none"},
      {"deferred only", {deferred}, OLRbl::kNone, "none"},
      {"hit beats an error",
       {pending, Answered("192.0.2.1", "a.example", {Ip("127.0.0.2")})}, OLRbl::kFound,
       "192.0.2.1-a.example-127.0.0.2"},
  };
  for (const Case& c : cases) {
    // Evaluation writes into the nodes, so it works on a copy of the const case.
    std::vector<OLRblNode> nodes = c.nodes;
    int32_t offset = 0;
    std::string summary;
    EXPECT_EQ(rbl_.getIpOffsets(offset, nodes, summary), c.result) << c.name;
    EXPECT_EQ(summary, c.summary) << c.name;
  }
  // An evaluator without servers reports kNone even for an answered node.
  OLRbl empty(log_);
  std::vector<OLRblNode> nodes = {Answered("192.0.2.1", "a.example", {Ip("127.0.0.2")})};
  int32_t offset = 0;
  std::string summary;
  EXPECT_EQ(empty.getIpOffsets(offset, nodes, summary), OLRbl::kNone);
  EXPECT_EQ(summary, "none");
  // Switched off, the same node yields kNone although a.example is configured and would match.
  rbl_.enabled = false;
  EXPECT_EQ(rbl_.getIpOffsets(offset, nodes, summary), OLRbl::kNone);
}

TEST_F(OLRblAnswersTest, DomainZoneFlagsAndCountries) {
  rbl_.create_servers(kDomainZone + ", dom.example:*:30", false);
  // Every octet after the 127 carries meaning: 1 in the second marks phishing, 5 in the third is
  // the country index for "fr", and the last gives 100 - 100 = 0. The result is therefore neutral,
  // yet the verdicts are filled in.
  std::vector<OLRblNode> nodes = {
      Answered("phish.example", kDomainZone, {Ip("127.1.5.100")}, OLRblNode::kTextInZone)};
  int32_t offset = 0;
  std::string summary;
  OLRblVerdicts v;
  EXPECT_EQ(rbl_.get_sbl_dnsbl_offsets(offset, nodes, summary, &host_, v), OLRbl::kNeutral);
  EXPECT_EQ(summary, "neutral");
  EXPECT_EQ(offset, 0);
  EXPECT_TRUE(v.phishing);
  EXPECT_EQ(v.countries, std::vector<std::string>{"fr"});
  EXPECT_FALSE(nodes[0].pink);
  // A single-record answer counts as one success of assertion 6.
  EXPECT_EQ(host_.ok[6], 1u);

  // Marked, bulk, malware (third octet >= 128) and defer (second octet 128).
  struct Case {
    const char* answer;
    bool pink, bulk, malware, defer;
    int32_t offset;
  };
  // The second octet is a set of bits: 2 sets pink, 64 bulk and 128 defer. The last octet less 100
  // is the offset, so 150 gives 50 and 90 gives -10.
  const Case cases[] = {
      {"127.2.255.150", true, false, true, false, 50},
      {"127.64.255.90", false, true, true, false, -10},
      {"127.128.3.120", false, false, false, true, 20},
  };
  for (const Case& c : cases) {
    std::vector<OLRblNode> one = {
        Answered("d.example", kDomainZone, {Ip(c.answer)}, OLRblNode::kTextInZone)};
    // New for each case, so that a flag set by one answer cannot satisfy the next. The host is
    // null here, which the evaluation accepts; no assertion is counted then.
    OLRblVerdicts f;
    EXPECT_EQ(rbl_.get_sbl_dnsbl_offsets(offset, one, summary, nullptr, f), OLRbl::kFound)
        << c.answer;
    EXPECT_EQ(one[0].pink, c.pink) << c.answer;
    EXPECT_EQ(f.bulk, c.bulk) << c.answer;
    EXPECT_EQ(f.malware, c.malware) << c.answer;
    EXPECT_EQ(f.defer, c.defer) << c.answer;
    EXPECT_EQ(offset, c.offset) << c.answer;
    EXPECT_EQ(summary, "d.example-" + kDomainZone + "-" + c.answer);
  }
}

TEST_F(OLRblAnswersTest, ProbeDomainAlwaysEvaluatesAsTheProbeAnswer) {
  rbl_.create_servers(kDomainZone, false);
  std::vector<OLRblNode> nodes = {
      Answered(OLRbl::kProbeDomain, kDomainZone, {Ip("127.0.0.2")}, OLRblNode::kTextInZone)};
  int32_t offset = 0;
  std::string summary;
  OLRblVerdicts v;
  EXPECT_EQ(rbl_.get_sbl_dnsbl_offsets(offset, nodes, summary, nullptr, v), OLRbl::kNeutral);
  EXPECT_TRUE(nodes[0].pink);
  EXPECT_EQ(nodes[0].answers[0], Ip("127.2.0.100"));
  EXPECT_EQ(v.countries, std::vector<std::string>{"us"});
}

TEST_F(OLRblAnswersTest, DomainAnswerWithTwoRecordsFailsTheAssertionButCounts) {
  rbl_.create_servers("dom.example:*:30", false);
  std::vector<OLRblNode> nodes = {Answered("d.example", "dom.example",
                                           {Ip("127.0.1.3"), Ip("127.0.0.2")},
                                           OLRblNode::kTextInZone)};
  int32_t offset = 0;
  std::string summary;
  OLRblVerdicts v;
  EXPECT_EQ(rbl_.get_sbl_dnsbl_offsets(offset, nodes, summary, &host_, v), OLRbl::kFound);
  EXPECT_EQ(host_.failed[6], 1u);
  EXPECT_EQ(host_.ok[6], 0u);
  EXPECT_EQ(offset, 3) << "evaluated by the first record";
}

TEST_F(OLRblAnswersTest, ProtocolDomainAnswers) {
  rbl_.create_servers(kProtocol, false);
  struct Case {
    const char* name;
    std::vector<uint32_t> answers;
    int32_t result;
    int32_t offset;
    bool phishing, digestCheck;
    std::vector<std::string> countries;
  };
  // The weight less 100 is the offset, 180 giving 80, but 230 lies outside the verdict range and
  // counts as 0 while its country is still reported. The two bare codes stand in place of a
  // record, and a T0 record is not accepted for a domain request; those three give kNone.
  const Case cases[] = {
      {"listed", Packed({Bl8(180, 6, 1, 1)}), OLRbl::kFound, 80, true, true, {"de"}},
      {"neutral weight", Packed({Bl8(100)}), OLRbl::kNeutral, 0, false, false, {}},
      {"no verdict", Packed({Bl8(230, 1)}), OLRbl::kNeutral, 0, false, false, {"kr"}},
      {"no data", {SBLP_RESPONSE_IP_NODATA}, OLRbl::kNone, 0, false, false, {}},
      {"ignored", {SBLP_RESPONSE_IP_IGNORE}, OLRbl::kNone, 0, false, false, {}},
      {"other record type", Packed({T0(150)}), OLRbl::kNone, 0, false, false, {}},
  };
  for (const Case& c : cases) {
    std::vector<OLRblNode> nodes = {ProtocolNode("02", "spam.example", c.answers)};
    int32_t offset = 0;
    std::string summary;
    OLRblVerdicts v;
    EXPECT_EQ(rbl_.get_sbl_dnsbl_offsets(offset, nodes, summary, &host_, v), c.result) << c.name;
    EXPECT_EQ(offset, c.offset) << c.name;
    EXPECT_EQ(v.phishing, c.phishing) << c.name;
    EXPECT_EQ(v.digestCheck, c.digestCheck) << c.name;
    EXPECT_EQ(v.countries, c.countries) << c.name;
    if (c.offset != 0) {
      EXPECT_EQ(summary, "spam.example." + kProtocol + "-" + nodes[0].sresp) << c.name;
    }
  }
  EXPECT_TRUE(host_.ok.empty() && host_.failed.empty()) << "protocol answers count no assertion";
}

TEST_F(OLRblAnswersTest, DnsblErrorsAndSkippedNodes) {
  rbl_.create_servers("dom.example:*:30", false);
  OLRblNode pending("d.example", "dom.example", OLRblNode::kTextInZone, 1, "d", nullptr, nullptr);
  OLRblNode lua = Answered("d.example", "dom.example", {Ip("127.0.0.2")}, OLRblNode::kTextInZone);
  // Any non-null pointer will do, and this one must never be dereferenced. A node with a
  // luaMachine is skipped; otherwise this answer would score 30.
  lua.luaMachine = reinterpret_cast<OLLuaMachine*>(&host_);
  struct Case {
    const char* name;
    std::vector<OLRblNode> nodes;
    int32_t result;
    const char* summary;
  };
  const Case cases[] = {
      {"unanswered", {pending}, OLRbl::kUnanswered, "error"},
      {"unanswered beside a zero hit",
       {pending, Answered("d.example", "dom.example", {Ip("127.0.1.0")}, 2)},
       OLRbl::kUnanswered, "error"},
      {"lua node", {lua}, OLRbl::kNone, "none"},
      {"no answer", {Answered("d.example", "dom.example", {0xFFFFFFFFu}, 2)}, OLRbl::kNone, "none"},
  };
  for (const Case& c : cases) {
    std::vector<OLRblNode> nodes = c.nodes;
    int32_t offset = 0;
    std::string summary;
    OLRblVerdicts v;
    EXPECT_EQ(rbl_.get_sbl_dnsbl_offsets(offset, nodes, summary, nullptr, v), c.result)
        << c.name;
    EXPECT_EQ(summary, c.summary) << c.name;
  }
}

TEST_F(OLRblAnswersTest, GetDomainOffsets) {
  rbl_.create_servers(kDomainZone + ", dom.example:*:30", false);
  // The second node adds 100 - 100 = 0 and so stays out of the summary, but its second octet 3 = 1
  // + 2 still sets both phishing and pink. A hit on the first node does not keep the later ones
  // from being read for flags.
  std::vector<OLRblNode> nodes = {
      Answered("a.example", "dom.example", {Ip("127.0.0.2")}, OLRblNode::kTextInZone),
      Answered("b.example", kDomainZone, {Ip("127.3.1.100")}, OLRblNode::kTextInZone)};
  int32_t offset = 0;
  std::string summary;
  OLRblVerdicts v;
  EXPECT_TRUE(rbl_.getDomainOffsets(offset, nodes, summary, v));
  EXPECT_EQ(offset, 30);
  EXPECT_EQ(summary, "a.example-dom.example-127.0.0.2");
  EXPECT_TRUE(v.phishing);
  EXPECT_TRUE(nodes[1].pink);
  EXPECT_EQ(v.countries, std::vector<std::string>{"kr"});
  // No configured server matches x.example, so the call returns false and replaces the old summary
  // with "none".
  std::vector<OLRblNode> none = {Answered("c.example", "x.example", {Ip("127.0.0.2")}, 2)};
  EXPECT_FALSE(rbl_.getDomainOffsets(offset, none, summary, v));
  EXPECT_EQ(summary, "none");
}

// The total is 50 from T0 plus 20 and -10 from T1, that is 60, while lblOffset keeps the 50 of T0
// alone. The arguments after the host are the sender address, the authenticated address and the
// envelope-only switch.
TEST_F(OLRblAnswersTest, ProtocolIpAnswer) {
  rbl_.create_servers(kProtocol, false);
  std::vector<OLRblNode> nodes = {
      ProtocolNode("01", "192.0.2.1::", Packed({T0(150, SBLP_SPF_PASS, 3), T1(120, 90)}))};
  int32_t offset = 0, spf = 0;
  std::string summary;
  OLRblVerdicts v;
  EXPECT_EQ(rbl_.get_sbl_lbl_offsets(offset, nodes, summary, &host_, "192.0.2.1", "", false, spf,
                                     v),
            OLRbl::kFound);
  EXPECT_EQ(offset, 60);
  EXPECT_EQ(spf, 1);
  EXPECT_EQ(v.countries, std::vector<std::string>{"ru"});
  EXPECT_EQ(nodes[0].lblOffset, 50);
  EXPECT_EQ(nodes[0].offset, 60);
  EXPECT_EQ(summary, "192.0.2.1::." + kProtocol + "-" + nodes[0].sresp);
  EXPECT_EQ(host_.ok[5], 1u);
}

TEST_F(OLRblAnswersTest, ProtocolIpWeights) {
  rbl_.create_servers(kProtocol, false);
  struct Case {
    const char* name;
    int weight;
    bool authenticated;
    int32_t offset;
    bool spam, ham;
  };
  // The T1 weights of 201 add nothing, so each offset comes from T0 alone. If the sender is also
  // the authenticated address, a positive offset is dropped to 0 (150 gives 0, not 50) and a
  // negative one is kept (60 gives -40).
  const Case cases[] = {
      {"spam weight", 195, false, 95, true, false},
      {"no verdict", 201, false, 0, false, false},
      {"ham weight", 60, false, -40, false, true},
      {"authenticated: no blame", 150, true, 0, false, false},
      {"authenticated: credit", 60, true, -40, false, true},
  };
  for (const Case& c : cases) {
    std::vector<OLRblNode> nodes = {ProtocolNode("01", "x", Packed({T0(c.weight), T1(201, 201)}))};
    int32_t offset = 0, spf = 0;
    std::string summary;
    OLRblVerdicts v;
    const int32_t rc = rbl_.get_sbl_lbl_offsets(offset, nodes, summary, &host_, "192.0.2.1",
                                                c.authenticated ? "192.0.2.1" : "", false, spf, v);
    EXPECT_EQ(rc, c.offset != 0 ? OLRbl::kFound : OLRbl::kNeutral) << c.name;
    EXPECT_EQ(offset, c.offset) << c.name;
    EXPECT_EQ(v.spam, c.spam) << c.name;
    EXPECT_EQ(v.ham, c.ham) << c.name;
  }
}

TEST_F(OLRblAnswersTest, ProtocolIpSpfAndFlags) {
  rbl_.create_servers(kProtocol, false);
  // Indexed by the SPF value in the record: 0 to 3 pass through, 5 becomes 4, 6 becomes 5, and
  // both 4 and 7 become 6.
  const int want[8] = {0, 1, 2, 3, 6, 4, 5, 6};
  for (int spf = 0; spf < 8; ++spf) {
    SBLP_RESPONSE t0 = T0(100, spf);
    // Each flag is raised for different SPF values, so a flag read from the wrong bit shows up in
    // some round.
    t0.u.t0.flag_bit6 = spf % 2;
    t0.u.t0.flag_bit5 = spf == 3;
    t0.u.t0.flag_bit0 = spf == 4;
    std::vector<OLRblNode> nodes = {ProtocolNode("01", "x", Packed({t0, T1(100, 100, spf == 5)}))};
    int32_t offset = 0, spfOut = 0;
    std::string summary;
    OLRblVerdicts v;
    // Set beforehand so that the even rounds prove that the evaluation clears flag6 and does not
    // merely set it.
    v.flag6 = true;
    rbl_.get_sbl_lbl_offsets(offset, nodes, summary, nullptr, "a", "", false, spfOut, v);
    EXPECT_EQ(spfOut, want[spf]) << spf;
    EXPECT_EQ(v.flag6, spf % 2 == 1) << spf;
    EXPECT_EQ(v.digestCheck, spf == 3) << spf;
    EXPECT_EQ(v.phishing, spf == 4) << spf;
    EXPECT_EQ(v.bulkSender, spf == 5) << spf;
  }
}

TEST_F(OLRblAnswersTest, ProtocolIpServerCodesAndErrors) {
  rbl_.create_servers(kProtocol, false);
  struct Case {
    const char* name;
    std::vector<uint32_t> answers;
    int32_t status;
    int32_t result;
    uint32_t failures;
  };
  // An answer with T0 but no T1 is still scored, yet it fails assertion 5. Server codes and
  // missing answers do not count as failures.
  const Case cases[] = {
      {"ignore code", {SBLP_RESPONSE_IP_IGNORE}, OLRblNode::kAnswered, OLRbl::kNone, 0},
      {"no-data code", {SBLP_RESPONSE_IP_NODATA}, OLRblNode::kAnswered, OLRbl::kNone, 0},
      {"one record", Packed({T0(150)}), OLRblNode::kAnswered, OLRbl::kFound, 1},
      {"unanswered", {}, OLRblNode::kPending, OLRbl::kUnanswered, 0},
      {"failed", {}, OLRblNode::kFailed, OLRbl::kUnanswered, 0},
  };
  for (const Case& c : cases) {
    // A separate host for each case, as its counters add up and `failures` is meant per case.
    FakeHost host;
    std::vector<OLRblNode> nodes = {ProtocolNode("01", "x", c.answers)};
    nodes[0].status = c.status;
    if (c.answers.empty()) nodes[0].sresp.clear();
    int32_t offset = 0, spf = 0;
    std::string summary;
    OLRblVerdicts v;
    EXPECT_EQ(rbl_.get_sbl_lbl_offsets(offset, nodes, summary, &host, "a", "", false, spf, v),
              c.result)
        << c.name;
    EXPECT_EQ(host.failed[5], c.failures) << c.name;
    if (c.result == OLRbl::kNone) {
      EXPECT_EQ(summary, "none") << c.name;
    }
    if (c.result == OLRbl::kUnanswered) {
      EXPECT_EQ(summary, "error") << c.name;
    }
    // `spf` starts at 0, so the -1 must have been written by the call: it means that no SPF result
    // was read. The T0 record used here has neutral SPF, which comes out as 0.
    EXPECT_EQ(spf, c.result == OLRbl::kFound ? 0 : -1) << c.name;
  }
}

TEST_F(OLRblAnswersTest, LocalIpDatabaseRaisesEnvelopeOnlyAnswers) {
  rbl_.create_servers(kProtocol, false);
  host_.localIpEnabled = true;
  host_.localIp = "192.0.2.9";
  // T0 answer 10.0.0.150: recipient reputation 5, weight 150.
  const std::vector<uint32_t> answers = {Ip("10.0.0.150"), Packed({T1(100, 100)})[0]};
  struct Case {
    const char* name;
    bool envelopeOnly;
    const char* sender;
    int32_t offset;
    const char* answer;
  };
  // Only an envelope-only check with a listed sender changes the answer: the last octet rises by
  // 20, from 150 to 170, and the offset from 50 to 70.
  const Case cases[] = {
      {"listed sender", true, "192.0.2.9", 70, "10.0.0.170"},
      {"other sender", true, "192.0.2.10", 50, "10.0.0.150"},
      {"whole message", false, "192.0.2.9", 50, "10.0.0.150"},
  };
  for (const Case& c : cases) {
    std::vector<OLRblNode> nodes = {ProtocolNode("01", "x", answers)};
    int32_t offset = 0, spf = 0;
    std::string summary;
    OLRblVerdicts v;
    rbl_.get_sbl_lbl_offsets(offset, nodes, summary, &host_, c.sender, "", c.envelopeOnly, spf,
                             v);
    EXPECT_EQ(offset, c.offset) << c.name;
    std::string first;
    OLUtils::int2ip(nodes[0].answers[0], first);
    EXPECT_EQ(first, c.answer) << c.name;
    // rfind with position 0 tests for a prefix. The raised answer must also appear in the response
    // text, since the summary is made from it.
    EXPECT_EQ(nodes[0].sresp.rfind(c.answer, 0), 0u) << c.name << ": " << nodes[0].sresp;
  }
  host_.localIpEnabled = false;
  // Taken before the last call to show that with the setting off the database is not even asked,
  // though the sender is listed.
  const int lookups = host_.localIpLookups;
  std::vector<OLRblNode> nodes = {ProtocolNode("01", "x", answers)};
  int32_t offset = 0, spf = 0;
  std::string summary;
  OLRblVerdicts v;
  rbl_.get_sbl_lbl_offsets(offset, nodes, summary, &host_, "192.0.2.9", "", true, spf, v);
  EXPECT_EQ(offset, 50) << "the setting is off";
  EXPECT_EQ(host_.localIpLookups, lookups);
}

TEST_F(OLRblAnswersTest, LblFamilyWithOrdinaryServers) {
  rbl_.create_servers(kProtocol + ", ip.example:*:30, neg.example:*:-20", false);
  // Needed for the sum over all three nodes: 50 from the protocol answer, then 30 and -20, makes
  // 60.
  rbl_.multiHit = true;
  std::vector<OLRblNode> nodes = {
      ProtocolNode("01", "192.0.2.1::", Packed({T0(150), T1(100, 100)})),
      Answered("192.0.2.1", "ip.example", {Ip("127.0.0.2")}),
      Answered("192.0.2.1", "neg.example", {Ip("127.0.0.2")})};
  int32_t offset = 0, spf = 0;
  std::string summary;
  OLRblVerdicts v;
  EXPECT_EQ(rbl_.get_sbl_lbl_offsets(offset, nodes, summary, nullptr, "192.0.2.1", "", false, spf,
                                     v),
            OLRbl::kFound);
  EXPECT_EQ(offset, 60);
  EXPECT_EQ(summary, "192.0.2.1::." + kProtocol + "-" + nodes[0].sresp +
                         ";192.0.2.1-ip.example-127.0.0.2;192.0.2.1-neg.example-127.0.0.2");
  // The authenticated address is not blamed by ordinary lists, only credited.
  for (OLRblNode& n : nodes) n.offset = 0;
  // The sender "x" is not the authenticated address, so the protocol answer keeps its 50. The
  // ordinary nodes were queried for the authenticated address, so the 30 is dropped and the -20
  // stays.
  EXPECT_EQ(rbl_.get_sbl_lbl_offsets(offset, nodes, summary, nullptr, "x", "192.0.2.1", false,
                                     spf, v),
            OLRbl::kFound);
  EXPECT_EQ(offset, 50 - 20);
  // The offsets were cleared before this call, so 0 here means that no blame was stored in the
  // node, not just left out of the total.
  EXPECT_EQ(nodes[1].offset, 0);
}

// Digest nodes are summed without multiHit: 150 and 120 give 50 + 20 = 70.
TEST_F(OLRblAnswersTest, DigestAnswers) {
  rbl_.create_servers(kProtocol, false);
  struct Case {
    const char* name;
    std::vector<OLRblNode> nodes;
    bool read;
    int32_t offset;
    bool spam, ham;
  };
  // `read` tells whether a digest record was evaluated, not whether it scored: weight 100 returns
  // true with offset 0, while the no-data code returns false. The last case holds a valid digest
  // record, but its type digits 01 keep it from being read.
  const Case cases[] = {
      {"neutral", {ProtocolNode("03", "d", Packed({Msgbl(100)}))}, true, 0, false, false},
      {"two digests",
       {ProtocolNode("03", "d", Packed({Msgbl(150)})),
        ProtocolNode("04", "e", Packed({Msgbl(120)}))},
       true, 70, false, false},
      {"spam", {ProtocolNode("04", "d", Packed({Msgbl(199, 5, 1)}))}, true, 99, true, false},
      {"ham", {ProtocolNode("03", "d", Packed({Msgbl(10)}))}, true, -90, false, true},
      {"no data", {ProtocolNode("03", "d", {SBLP_RESPONSE_IP_NODATA})}, false, 0, false, false},
      {"an IP request", {ProtocolNode("01", "d", Packed({Msgbl(150)}))}, false, 0, false, false},
  };
  for (const Case& c : cases) {
    std::vector<OLRblNode> nodes = c.nodes;
    int32_t offset = 0;
    OLRblVerdicts v;
    EXPECT_EQ(rbl_.get_sbl_msgbl_offsets(offset, nodes, &host_, v), c.read) << c.name;
    EXPECT_EQ(offset, c.offset) << c.name;
    EXPECT_EQ(v.spam, c.spam) << c.name;
    EXPECT_EQ(v.ham, c.ham) << c.name;
  }
}

}  // namespace
}  // namespace Orlinde
