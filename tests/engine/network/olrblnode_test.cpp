// The DNS query node: the name sent to DNS by kind, the maker's zones a
// plain name belongs to, the values a new node starts with, and member-wise
// copies.
#include <gtest/gtest.h>

#include <string>

#include "config/oloptiontable.h"
#include "network/olrblnode.h"

namespace Orlinde {
namespace {

TEST(OLRblNode, NameServerAndTypeByKind) {
  // Held as std::string so that the rows can join them to literals with +.
  const std::string protocol = OLMakerZones::kProtocol;
  const std::string older = OLMakerZones::kOlderIp;
  const std::string domainZone = OLMakerZones::kDomainZone;
  // The fields up to type are the constructor's input; squery, sname, sserver and qtype are what
  // the node must hold afterwards.
  struct Case {
    const char* label;
    std::string text;
    std::string server;
    int32_t kind;
    int32_t type;
    std::string squery, sname, sserver;
    int32_t qtype;
  } const cases[] = {
      {"kind 0 keeps the text, trimmed", " \tmail.example.com \r\n", "S", 0, 16, "mail.example.com",
       "mail.example.com", "S", 16},
      {"kind 1 reverses an address", "192.0.2.7", "bl.example", 1, 16, "192.0.2.7", "7.2.0.192.bl.example",
       "bl.example", 1},
      {"kind 1 reverses any dotted text", "a.b", "S", 1, 1, "a.b", "b.a.S", "S", 1},
      {"kind 2 appends the server, type A", "spam.example", "dbl.example", 2, 16, "spam.example",
       "spam.example.dbl.example", "dbl.example", 1},
      {"unknown kind: no name", "192.0.2.7", "S", 5, 16, "192.0.2.7", "", "S", 16},
      {"protocol zone wins over the given server", "01abc." + protocol, "other", 0, 1, "01abc." + protocol,
       "01abc." + protocol, protocol, 1},
      {"older IP zone", "2.0.0.127." + older, "", 0, 1, "2.0.0.127." + older, "2.0.0.127." + older, older, 1},
      {"domain zone", "x." + domainZone, "S", 0, 1, "x." + domainZone, "x." + domainZone, domainZone, 1},
      {"the zone itself has no label before it", protocol, "S", 0, 1, protocol, protocol, "S", 1},
      {"a longer label ending in the zone is no member", "x" + protocol, "S", 0, 1, "x" + protocol,
       "x" + protocol, "S", 1},
      {"compared byte for byte", "x." + std::string("LBL8.livefeed.orlinde.net"), "S", 0, 1,
       "x.LBL8.livefeed.orlinde.net", "x.LBL8.livefeed.orlinde.net", "S", 1},
      {"kind 1 does not look for zones", "1.2.3.4", protocol, 1, 1, "1.2.3.4", "4.3.2.1." + protocol,
       protocol, 1},
  };
  for (const Case& c : cases) {
    // The fifth argument must come out unchanged in sextra, whatever the kind. The log and the Lua
    // machine are null, so naming a query must work without either.
    const OLRblNode n(c.text, c.server, c.kind, c.type, "label", nullptr, nullptr);
    EXPECT_EQ(n.squery, c.squery) << c.label;
    EXPECT_EQ(n.sname, c.sname) << c.label;
    EXPECT_EQ(n.sserver, c.sserver) << c.label;
    EXPECT_EQ(n.qtype, c.type == c.qtype ? c.type : c.qtype) << c.label;
    EXPECT_EQ(n.kind, c.kind) << c.label;
    EXPECT_EQ(n.sextra, "label") << c.label;
  }
}

TEST(OLRblNode, StartingValues) {
  // A default node has zero addresses, while the full constructor below sets them to all ones.
  // Only the pending status is common to both, so one address value cannot stand for "not set" in
  // both.
  const OLRblNode plain;
  EXPECT_EQ(plain.log, nullptr);
  EXPECT_EQ(plain.luaMachine, nullptr);
  EXPECT_EQ(plain.address, 0u);
  EXPECT_EQ(plain.dnsServer, 0u);
  EXPECT_EQ(plain.status, OLRblNode::kPending);
  EXPECT_TRUE(plain.sname.empty());
  EXPECT_TRUE(plain.answers.empty());

  // Made-up addresses that are only compared, never read through: the constructor has to store the
  // two pointers without using them.
  OLLog* const log = reinterpret_cast<OLLog*>(0x10);
  OLLuaMachine* const machine = reinterpret_cast<OLLuaMachine*>(0x20);
  const OLRblNode built("a.example", "S", 2, 1, "", log, machine);
  EXPECT_EQ(built.log, log);
  EXPECT_EQ(built.luaMachine, machine);
  EXPECT_EQ(built.address, 0xFFFFFFFFu);
  EXPECT_EQ(built.dnsServer, 0xFFFFFFFFu);
  EXPECT_EQ(built.status, OLRblNode::kPending);
  EXPECT_EQ(built.ttl, 0u);
  EXPECT_EQ(built.offset, 0);
  EXPECT_EQ(built.lblOffset, 0);
  EXPECT_EQ(built.elapsedUsec, 0);
  EXPECT_FALSE(built.cacheHit);
  EXPECT_FALSE(built.pink);
  EXPECT_TRUE(built.splain.empty());
  EXPECT_TRUE(built.sspare.empty());
}

TEST(OLRblNode, CopiesAreIndependent) {
  OLRblNode a("txt.example", "", 0, 16, "x", nullptr, nullptr);
  a.answers = {0x7F000002u};
  a.txts = {"v=spf1 -all", "other"};
  a.sresp = "v=spf1 -allother";
  // Each container and string is changed in the copy after copying, so storage shared between the
  // two nodes would show up in the checks on the original.
  OLRblNode b = a;
  b.answers.push_back(1);
  b.txts[0] = "changed";
  b.sresp.clear();
  b.sname = "y";
  EXPECT_EQ(a.answers, std::vector<uint32_t>{0x7F000002u});
  EXPECT_EQ(a.txts[0], "v=spf1 -all");
  EXPECT_EQ(a.sresp, "v=spf1 -allother");
  EXPECT_EQ(a.sname, "txt.example");
  // Assignment to an existing node is checked apart from copy construction, as the two are
  // separate operations of the class.
  OLRblNode c;
  c = a;
  EXPECT_EQ(c.txts, a.txts);
  EXPECT_EQ(c.sname, a.sname);
}

// The zones are built from the maker domain, which is the livefeed
// setting's default.
TEST(OLRblNode, MakerZonesFollowTheLivefeedDefault) {
  const OLOptionRow* row = OLOptionTable::find("livefeed");
  ASSERT_NE(row, nullptr);
  // Ties the option table to the zone constants: changing the livefeed default or kDomain alone
  // makes this fail.
  EXPECT_STREQ(row->default_value, OLMakerZones::kDomain);
  const std::string domain = OLMakerZones::kDomain;
  // Each zone is its own prefix put directly before the domain, so a changed domain has to show in
  // all six constants.
  EXPECT_EQ(OLMakerZones::kProtocol, "lbl8." + domain);
  EXPECT_EQ(OLMakerZones::kOlderIp, "lbl7." + domain);
  EXPECT_EQ(OLMakerZones::kDomainZone, "dnsbl7." + domain);
  EXPECT_EQ(OLMakerZones::kReputation, "rbl7." + domain);
  EXPECT_EQ(OLMakerZones::kOwnSuffix, "l7." + domain);
  EXPECT_EQ(OLMakerZones::kDomainMarker, "bl7." + domain);
}

}  // namespace
}  // namespace Orlinde
