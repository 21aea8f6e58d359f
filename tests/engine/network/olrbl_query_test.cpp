// Query preparation of the block-list families: which nodes are made for a
// message's addresses, domains and digests, and what their names carry
// (protocol names decoded by the Python reference of the protocol).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/test_util.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "network/olrbl.h"
#include "network/olrblnode.h"

namespace Orlinde {
namespace {

const std::string kProtocol = OLMakerZones::kProtocol;

// Node order is kept, so comparing the result with a list checks order and number as well as the
// names.
std::vector<std::string> Names(const std::vector<OLRblNode>& nodes) {
  std::vector<std::string> out;
  for (const OLRblNode& n : nodes) out.push_back(n.sname);
  return out;
}

// The requests the reference decodes from the nodes' names (zone removed),
// one line per node in the form "TYPE FIELDS..." ("error" when refused).
std::vector<std::string> Decoded(const std::vector<OLRblNode>& nodes) {
  std::string input;
  for (const OLRblNode& n : nodes) {
    // A name is payload, dot, zone; cutting the zone's length plus one leaves the payload labels.
    // Only nodes whose name ends in their sserver may be passed.
    input += "unpack " + n.sname.substr(0, n.sname.size() - n.sserver.size() - 1) + "\n";
  }
  // All requests go through one run of the script, so line i of the result belongs to node i.
  const auto r = orlinde_test::RunPythonScript(orlinde_test::PeerScript("sblp_ref.py"), {}, input);
  EXPECT_EQ(r.status, 0);
  return orlinde_test::SplitLines(r.out);
}

// An empty field is written as "-", the form the reference prints, so that it stays visible
// between the blanks.
std::string Hex(const std::string& s) { return s.empty() ? "-" : orlinde_test::Hex(s); }

class OLRblQueryTest : public ::testing::Test {
 protected:
  OLLog log_;
  // log_ is declared first because rbl_ is constructed with it.
  OLRbl rbl_{log_};
};

TEST_F(OLRblQueryTest, IpNodesPerServerUpToMaxItems) {
  rbl_.create_servers("a.example:*:50, b.example:*:20", false);
  std::vector<std::string> addresses;
  for (int i = 1; i <= 12; ++i) addresses.push_back("192.0.2." + std::to_string(i));
  addresses[3] = "192.0.2.1";  // twice in one message: one node per server
  std::vector<OLRblNode> nodes;
  EXPECT_TRUE(rbl_.prepIps(addresses, nodes, 0));
  // The limit is applied before duplicates are dropped: of the first ten addresses one is a
  // repeat, which leaves nine names, times two servers. The repeat therefore uses up one of the
  // ten places.
  ASSERT_EQ(nodes.size(), 18u) << orlinde_test::ShowList(Names(nodes));
  // The octets are reversed for the query name, while sextra keeps the address as it was given.
  EXPECT_EQ(nodes[0].sname, "1.2.0.192.a.example");
  EXPECT_EQ(nodes[0].sextra, "192.0.2.1");
  EXPECT_EQ(nodes[0].kind, OLRblNode::kReversedIp);
  EXPECT_EQ(nodes[8].sname, "10.2.0.192.a.example") << "addresses 11 and 12 are beyond maxItems";
  EXPECT_EQ(nodes[9].sname, "1.2.0.192.b.example");
  for (const OLRblNode& n : nodes) EXPECT_EQ(n.status, OLRblNode::kPending);

  // nodes is deliberately not cleared: names already in it are recognised and not added again.
  EXPECT_TRUE(rbl_.prepIps(addresses, nodes, 0));
  EXPECT_EQ(nodes.size(), 18u) << "a second preparation adds nothing";
  rbl_.enabled = false;
  // False means that this family has nothing to ask, even though nodes still holds entries from
  // before; a family without servers answers the same.
  EXPECT_FALSE(rbl_.prepIps(addresses, nodes, 0));
  OLRbl empty(log_);
  EXPECT_FALSE(empty.prepIps(addresses, nodes, 0));
}

TEST_F(OLRblQueryTest, OffsetRangeDecidesWhichServersAreAsked) {
  struct Case {
    const char* name;
    const char* servers;
    int32_t score;
    std::vector<std::string> asked;
  };
  // The score limits only the server in first place; later ones need an offset of at least 0 at
  // each score. The place in the list counts, not who was asked first: at 99 "a:*:5" drops out,
  // and b with -5 is still refused as a later server.
  const Case cases[] = {
      {"score 0: first server needs an offset >= 1", "a:*:0, b:*:5", 0, {"b"}},
      {"score 0: a positive first server", "a:*:1, b:*:5", 0, {"a", "b"}},
      {"score 99: first server needs an offset <= 0", "a:*:5, b:*:-5", 99, {}},
      {"score 99: a negative first server", "a:*:-5, b:*:-5", 99, {"a"}},
      {"later servers with negative offsets are never asked", "a:*:50, b:*:-30", 50, {"a"}},
      {"score between thresholds: any first server", "a:*:-30, b:*:0", 50, {"a", "b"}},
  };
  for (const Case& c : cases) {
    OLRbl rbl(log_);
    rbl.create_servers(c.servers, false);
    std::vector<OLRblNode> nodes;
    rbl.prepIps({"192.0.2.1"}, nodes, c.score);
    std::vector<std::string> asked;
    // One address gives one node per server asked, so the nodes' servers are the list of those
    // asked.
    for (const OLRblNode& n : nodes) asked.push_back(n.sserver);
    EXPECT_EQ(asked, c.asked) << c.name;
  }
}

TEST_F(OLRblQueryTest, SkipTopAsksOnlyAboutTheOtherAddresses) {
  rbl_.create_servers(std::string("a.example, b.") + OLMakerZones::kDomain, false);
  // The first address is left out only for servers under this domain; a.example is still asked
  // about both.
  rbl_.setSkipTopEntry(OLMakerZones::kDomain, true);
  EXPECT_TRUE(rbl_.containsServer("b.livefeed"));
  EXPECT_FALSE(rbl_.containsServer("c.example"));
  std::vector<OLRblNode> nodes;
  rbl_.prepIps({"192.0.2.1", "192.0.2.2"}, nodes, 0);
  std::vector<std::string> want = {"1.2.0.192.a.example", "2.2.0.192.a.example",
                                   std::string("2.2.0.192.b.") + OLMakerZones::kDomain};
  EXPECT_EQ(Names(nodes), want);

  // A top address on the skip list is asked after all.
  rbl_.addIpRanges(OLRbl::kLblSkipped, "192.0.2.1");
  nodes.clear();
  rbl_.prepIps({"192.0.2.1", "192.0.2.2"}, nodes, 0);
  // Both servers are now asked about both addresses: 2 * 2 nodes.
  EXPECT_EQ(nodes.size(), 4u);
}

TEST_F(OLRblQueryTest, DomainNodes) {
  rbl_.create_servers("d.example:*:30", false);
  std::vector<OLRblNode> nodes;
  // A dotted address among the domains is reversed as in an IP look-up, but its node keeps the
  // kind used for text. The repeated name gives no second node.
  EXPECT_TRUE(rbl_.prepDomains({"spam.example", "192.0.2.7", "spam.example"}, nodes, 0));
  EXPECT_EQ(Names(nodes),
            (std::vector<std::string>{"spam.example.d.example", "7.2.0.192.d.example"}));
  EXPECT_EQ(nodes[1].squery, "7.2.0.192");
  EXPECT_EQ(nodes[1].kind, OLRblNode::kTextInZone);
}

TEST_F(OLRblQueryTest, ProtocolDomainRequestsDeferBeyondMaxItems) {
  rbl_.create_servers(kProtocol + ", d.example", false);
  // Requests beyond the limit are still made here but marked with status 3, unlike in prepIps,
  // which drops them. Three non-empty domains at two servers make six nodes, and only the first
  // two keep status 0.
  rbl_.maxItems = 2;
  std::vector<OLRblNode> nodes;
  EXPECT_TRUE(rbl_.prep_sbl_dnsbl("192.0.2.53", {"A.example", "", "b.example", "c.example"},
                                  nodes));
  ASSERT_EQ(nodes.size(), 6u) << orlinde_test::ShowList(Names(nodes));
  const int32_t want[6] = {0, 0, 3, 3, 3, 3};  // counted over both servers together
  for (int i = 0; i < 6; ++i) EXPECT_EQ(nodes[i].status, want[i]) << i;
  EXPECT_EQ(nodes[0].sserver, kProtocol);
  EXPECT_EQ(nodes[0].sextra, "A.example");
  // The octets are passed in reverse to get the number that a little-endian machine reads from the
  // network-order bytes of 192.0.2.53.
  EXPECT_EQ(nodes[0].dnsServer, OLUtils::ip2int("53.2.0.192")) << "network order";
  EXPECT_EQ(nodes[3].sname, "A.example.d.example");
  // Ordinary zones ignore the given server and get all ones, the same value that "auto" yields
  // below.
  EXPECT_EQ(nodes[3].dnsServer, 0xFFFFFFFFu);
  // Names are lower-cased inside the protocol request, while sextra and ordinary query names keep
  // the capital A.
  const auto decoded = Decoded({nodes[0], nodes[1], nodes[2]});
  EXPECT_EQ(decoded, (std::vector<std::string>{"2 " + Hex("a.example"), "2 " + Hex("b.example"),
                                               "2 " + Hex("c.example")}));

  nodes.clear();
  rbl_.prep_sbl_dnsbl("auto", {"a.example"}, nodes);
  EXPECT_EQ(nodes[0].dnsServer, 0xFFFFFFFFu);
}

TEST_F(OLRblQueryTest, SenderAndRecipientForms) {
  struct Case {
    const char* address;
    int32_t mode;
    const char* want;
  };
  // Mode 1 replaces the part before the @ with nothing but keeps the @; an address that has no
  // such part comes out as the bare domain. Mode 2 passes the address on unchanged, and 0 and 3
  // give an empty string.
  const Case cases[] = {
      {"user@example.org", 1, "@example.org"}, {" user @ example.org ", 1, "@example.org"},
      {"example.org", 1, "example.org"},       {"@example.org", 1, "example.org"},
      {"user@example.org", 2, "user@example.org"}, {"user@example.org", 0, ""},
      {"user@example.org", 3, ""},            {"", 1, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OLRbl::adjust_sbl_address(c.address, c.mode), c.want)
        << c.address << " mode " << c.mode;
  }
}

TEST_F(OLRblQueryTest, ProtocolIpRequests) {
  rbl_.create_servers(kProtocol + ", ip.example:*:40", false);
  rbl_.addIpRanges(OLRbl::kLblSkipped, "10.0.0.0/8");
  std::vector<OLRblNode> nodes;
  // Mode 1 | 2 << 2: sender as its domain, recipient unchanged.
  EXPECT_TRUE(rbl_.prep_sbl_lbl("auto", "192.0.2.1", "a@Sender.example", "b@rcpt.example",
                                nodes, 1 | 2 << 2));
  ASSERT_EQ(nodes.size(), 2u);
  const OLRblNode& p = nodes[0];
  EXPECT_EQ(p.sserver, kProtocol);
  // sextra keeps the case of the sender, while the encoded request decodes to lower case.
  EXPECT_EQ(p.sextra, "192.0.2.1:@Sender.example:b@rcpt.example");
  EXPECT_EQ(p.address, OLUtils::ip2int("192.0.2.1"));
  // splain holds the ordinary reversed name in the same zone, next to the encoded one in sname.
  EXPECT_EQ(p.splain, "1.2.0.192." + kProtocol);
  // A protocol name begins with the request type as two hex digits: 01 for addresses, 03 for text
  // and 04 for binary digests.
  EXPECT_EQ(p.sname.substr(0, 2), "01");
  EXPECT_EQ(Decoded({p}), std::vector<std::string>{"1 " + Hex("192.0.2.1") + " " +
                                                   Hex("@sender.example") + " " +
                                                   Hex("b@rcpt.example")});
  EXPECT_EQ(nodes[1].sname, "1.2.0.192.ip.example");

  // An address on the skip list is not asked in ordinary zones.
  nodes.clear();
  rbl_.prep_sbl_lbl("auto", "10.1.1.1", "", "", nodes, 0);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].sserver, kProtocol);
  EXPECT_EQ(Decoded(nodes), std::vector<std::string>{"1 " + Hex("10.1.1.1") + " - -"});
  nodes.clear();
  // Mode 5 would send both domains, but without an IP address no request is made at all.
  rbl_.prep_sbl_lbl("auto", "", "a@b", "c@d", nodes, 5);
  EXPECT_TRUE(nodes.empty());
}

TEST_F(OLRblQueryTest, LongProtocolIpRequestDropsTheRecipient) {
  rbl_.create_servers(kProtocol, false);
  // IP 9, sender 40, recipient 63 characters: 1 + 10 + 41 + 64 = 116
  // payload bytes, 232 hex digits and 3 dots: 235 characters, under the
  // limit of 237. One more recipient character reaches it.
  const std::string sender = std::string(36, 's') + "@s.x";
  // 64 makes 117 payload bytes, 234 hex digits and 3 dots, exactly 237 and so too long. 200 shows
  // that a far longer recipient is also left out whole, not cut to fit.
  for (size_t rcptLen : {63u, 64u, 200u}) {
    const std::string rcpt = std::string(rcptLen - 4, 'r') + "@r.x";
    std::vector<OLRblNode> nodes;
    // Mode 2 for both addresses passes them on in full, so the chosen lengths reach the encoder.
    rbl_.prep_sbl_lbl("auto", "192.0.2.1", sender, rcpt, nodes, 2 | 2 << 2);
    ASSERT_EQ(nodes.size(), 1u);
    const auto decoded = Decoded(nodes);
    const bool fits = rcptLen == 63;
    EXPECT_EQ(decoded[0], "1 " + Hex("192.0.2.1") + " " + Hex(sender) + " " +
                              (fits ? Hex(rcpt) : "-"))
        << rcptLen;
    // The zone and the dot before it are taken off, since the limit applies to the payload with
    // its inner dots.
    EXPECT_LT(nodes[0].sname.size() - kProtocol.size() - 1, 237u);
  }
}

TEST_F(OLRblQueryTest, DigestRequests) {
  rbl_.create_servers(kProtocol + ", other.example", false);
  std::vector<std::pair<int32_t, std::string>> text;
  // Each digest has 32 characters, the longest accepted, and its own letter, so the decoded text
  // shows which ones were sent: the first three of five.
  for (int i = 0; i < 5; ++i) text.push_back({i, std::string(32, static_cast<char>('a' + i))});
  std::vector<OLRblNode> nodes;
  EXPECT_TRUE(rbl_.prep_sbl_msgbl("auto", nodes, text, false));
  ASSERT_EQ(nodes.size(), 1u) << "only the protocol zone gets a digest request";
  EXPECT_EQ(nodes[0].sname.substr(0, 2), "03");
  EXPECT_EQ(nodes[0].sextra, text[0].second + ":" + text[1].second + ":" + text[2].second);
  EXPECT_EQ(Decoded(nodes), std::vector<std::string>{"3 0:" + Hex(text[0].second) + ",1:" +
                                                     Hex(text[1].second) + ",2:" +
                                                     Hex(text[2].second)});
  // The same digests encode to the same name, so the second call finds its node already there.
  EXPECT_TRUE(rbl_.prep_sbl_msgbl("auto", nodes, text, false));
  EXPECT_EQ(nodes.size(), 1u) << "one node per name";

  std::vector<std::pair<int32_t, std::string>> binary;
  // The first digest is sixteen zero bytes, so its length has to come from the string and not from
  // a terminator. Types run from 0 to 5 and then repeat.
  for (int i = 0; i < 10; ++i) binary.push_back({i % 6, std::string(16, static_cast<char>(i))});
  nodes.clear();
  EXPECT_TRUE(rbl_.prep_sbl_msgbl("auto", nodes, binary, true));
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].sname.substr(0, 2), "04");
  std::vector<std::string> labels;
  // Binary digests appear in sextra as hex, so the expected text is built from the hex forms of
  // the first eight.
  for (int i = 0; i < 8; ++i) labels.push_back(orlinde_test::Hex(binary[i].second));
  std::string want;
  OLUtils::join(want, labels, ":");
  EXPECT_EQ(nodes[0].sextra, want) << "eight of the ten digests are sent";

  nodes.clear();
  // The call returns true without adding a node, so a caller has to look at nodes to learn whether
  // there is a request.
  EXPECT_TRUE(rbl_.prep_sbl_msgbl("auto", nodes, {}, true));
  EXPECT_TRUE(nodes.empty()) << "no digests, no request";
  EXPECT_TRUE(rbl_.prep_sbl_msgbl("auto", nodes, {{0, std::string(33, 'a')}}, false));
  EXPECT_TRUE(nodes.empty()) << "a text digest longer than 32 characters is refused";
}

}  // namespace
}  // namespace Orlinde
