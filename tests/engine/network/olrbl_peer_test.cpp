// The block-list families against real DNS block-list servers: rbldnsd
// serving IP (ip4set) and domain (dnset) zones, ordinary and the maker's
// own, and unbound serving the protocol zone's answers as local data. The
// nodes are prepared by the families, resolved by the engine's resolver
// wrapper and evaluated by the families.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"
#include "network/oldnsresolver.h"
#include "network/olrbl.h"
#include "network/olrblnode.h"
#include "network/sbl_protocol.h"
#include "qelsdk/newerbl/resolver/dns_engine_test_util.h"

namespace Orlinde {
namespace {

// Kept as std::string so that the zone names can be joined to literals with +.
const std::string kProtocol = OLMakerZones::kProtocol;
const std::string kReputation = OLMakerZones::kReputation;
const std::string kDomainZone = OLMakerZones::kDomainZone;

// Sums the reported successes and failures by assertion number, so a test can evaluate several
// node lists with one host and watch the totals grow. Both local-list questions are answered with
// false, which keeps such lists out of the offsets.
class CountingHost : public OLRblHost {
 public:
  void rblAssertion(int number, uint32_t successes, uint32_t failures) override {
    // operator[] creates a missing number with 0, so the first report needs no set-up.
    ok[number] += successes;
    failed[number] += failures;
  }
  bool predataLocalIpEnabled() override { return false; }
  bool localIpListed(const std::string&) override { return false; }
  std::map<int, uint32_t> ok, failed;
};

std::string Dotted(uint32_t v) {
  std::string s;
  OLUtils::int2ip(v, s);
  return s;
}

// The dotted A records of protocol answer `records`, packed by the
// protocol's server half.
std::vector<std::string> Packed(std::vector<SBLP_RESPONSE> records) {
  // The buffer holds four records of four octets. count goes in as that capacity and comes back as
  // the number of records written, which bounds the loop below.
  unsigned char octets[16];
  uint32_t count = 4;
  EXPECT_EQ(sblp_pack_response(octets, &count, records.data(),
                               static_cast<uint32_t>(records.size())),
            SBLP_OK);
  std::vector<std::string> out;
  for (uint32_t i = 0; i < count; ++i) {
    // Octets are widened to uint32_t before the shift, because as int a first octet of 128 or more
    // would be shifted into the sign bit.
    out.push_back(Dotted(uint32_t{octets[i * 4]} << 24 | uint32_t{octets[i * 4 + 1]} << 16 |
                         uint32_t{octets[i * 4 + 2]} << 8 | octets[i * 4 + 3]));
  }
  return out;
}

// Clearing the whole record, union included, lets a test set just the fields that should differ
// from zero.
SBLP_RESPONSE Record(int32_t type) {
  SBLP_RESPONSE r;
  std::memset(&r, 0, sizeof r);
  r.type = type;
  return r;
}

// A test prepares nodes, starts the protocol server if it needs one, resolves and then evaluates.
// Unbound cannot start in SetUp because its data is keyed by the encoded query names, which exist
// only after preparation.
class OLRblPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // ip4set: a default value line, then entries with their own values.
    orlinde_test::WriteFile(dir_.file("bl.txt"),
                            ":127.0.0.2:listed\n192.0.2.1\n198.51.100.0/24 :127.0.0.4:\n");
    // In this zone the last octet is a weight around 100: 140 counts as +40 and 60 as -40.
    orlinde_test::WriteFile(dir_.file("rep.txt"),
                            "192.0.2.1 :127.0.0.140:\n192.0.2.2 :127.0.0.60:\n");
    // The first entry covers only the name itself, the second one the names below wild.example,
    // such as x.wild.example.
    orlinde_test::WriteFile(dir_.file("dbl.txt"),
                            "bad.example :127.0.0.2:\n*.wild.example :127.0.1.133:\n");
    orlinde_test::WriteFile(dir_.file("dom.txt"),
                            "phish.example :127.1.5.100:\nexample.com :127.0.0.2:\n"
                            "mal.example :127.64.255.150:\n");
    // Each argument gives zone, data type and file. The files are written first so that they exist
    // when the server loads them.
    rbldnsd_ = std::make_unique<dns_engine_test::Peer>(
        orlinde_test::PeerScript("dns_peer.py"),
        std::vector<std::string>{"rbldnsd", "bl.test:ip4set:" + dir_.file("bl.txt"),
                                 kReputation + ":ip4set:" + dir_.file("rep.txt"),
                                 "dbl.test:dnset:" + dir_.file("dbl.txt"),
                                 kDomainZone + ":dnset:" + dir_.file("dom.txt")});
    if (rbldnsd_->port() == 0) {
      GTEST_SKIP() << "rbldnsd or dnspython is not installed (see scripts/setup)";
    }
    rblResolver_ = MakeResolver(rbldnsd_->port());
  }

  // Each server gets its own resolver, since a resolver is pointed at one address and port. A
  // failed init is reported, but the object is still returned and the test goes on.
  std::unique_ptr<OLDnsResolver> MakeResolver(int port) {
    auto r = std::make_unique<OLDnsResolver>(log_, nullptr);
    r->dnsServerSetting = "127.0.0.1:" + std::to_string(port);
    r->fileCache = false;
    r->maxLoop = 100;
    EXPECT_TRUE(r->init(dir_.path(), false));
    return r;
  }

  // Starts unbound with `data` (name -> dotted A records) in the protocol
  // zone; false (the test then skips) when unbound is missing.
  bool StartProtocolServer(const std::vector<std::pair<std::string, std::vector<std::string>>>& data) {
    // A static zone makes unbound answer by itself that names without local data do not exist, so
    // nothing is forwarded to outside servers.
    std::string conf = "local-zone: \"" + kProtocol + ".\" static\n";
    for (const auto& [name, records] : data) {
      for (const std::string& a : records) {
        // One line per record: a name with two records gets two lines and is answered with both
        // addresses at once.
        conf += "local-data: \"" + name + ". 300 IN A " + a + "\"\n";
      }
    }
    orlinde_test::WriteFile(dir_.file("protocol.conf"), conf);
    unbound_ = std::make_unique<dns_engine_test::Peer>(
        orlinde_test::PeerScript("dns_peer.py"),
        std::vector<std::string>{"serve", dir_.file("protocol.conf")});
    if (unbound_->port() == 0) return false;
    // This stays null until the server runs, which Resolve checks before it sends protocol nodes.
    protocolResolver_ = MakeResolver(unbound_->port());
    return true;
  }

  // Resolves the nodes, the protocol zone's at unbound, the rest at
  // rbldnsd.
  void Resolve(std::vector<OLRblNode>& nodes) {
    std::vector<OLRblNode> rbl, protocol;
    // Both groups are copies that keep the relative order of their nodes; the merge at the end
    // depends on it.
    for (const OLRblNode& n : nodes) (n.sserver == kProtocol ? protocol : rbl).push_back(n);
    rblResolver_->multi_query(rbl, 10, false, false);
    if (!protocol.empty()) {
      // ASSERT leaves only this function, so the caller goes on with unresolved nodes.
      ASSERT_NE(protocolResolver_, nullptr);
      protocolResolver_->multi_query(protocol, 10, false, false);
    }
    size_t a = 0, b = 0;
    // Results are copied back with one cursor per group: for protocol, ordinary, protocol the
    // sources are protocol[0], rbl[0], protocol[1]. It holds only while multi_query keeps the
    // count and order of its nodes.
    for (OLRblNode& n : nodes) n = n.sserver == kProtocol ? protocol[b++] : rbl[a++];
  }

  // Members are destroyed in reverse order: resolvers first, then the server processes, then the
  // directory with their files, and last the log that the resolvers were given.
  OLLog log_;
  orlinde_test::TempDir dir_{"olrbl_peer"};
  std::unique_ptr<dns_engine_test::Peer> rbldnsd_, unbound_;
  std::unique_ptr<OLDnsResolver> rblResolver_, protocolResolver_;
};

TEST_F(OLRblPeerTest, IpListsWithSeveralZones) {
  OLRbl rbl(log_);
  // bl.test is listed twice, with an exact response worth 50 and a wildcard worth 10. It is still
  // queried once per address, so four addresses and two zones give 8 nodes.
  rbl.create_servers("bl.test:127.0.0.2:50, bl.test:*:10, " + kReputation, false);
  std::vector<OLRblNode> nodes;
  ASSERT_TRUE(rbl.prepIps({"192.0.2.1", "198.51.100.7", "203.0.113.5", "192.0.2.2"}, nodes, 0));
  ASSERT_EQ(nodes.size(), 8u);
  Resolve(nodes);
  for (const OLRblNode& n : nodes) {
    EXPECT_EQ(n.status, OLRblNode::kAnswered) << n.sname;
  }

  rbl.multiHit = true;
  int32_t offset = 0;
  std::string summary;
  EXPECT_EQ(rbl.getIpOffsets(offset, nodes, summary), OLRbl::kFound);
  // bl.test: the exact response 50, the wildcard 10; the own zone: 140 - 100
  // and 60 - 100.
  EXPECT_EQ(offset, 50 + 10 + 40 - 40);
  // The parts follow node order, which is zone by zone and within a zone address by address.
  EXPECT_EQ(summary, "192.0.2.1-bl.test-127.0.0.2;198.51.100.7-bl.test-127.0.0.4;192.0.2.1-" +
                         kReputation + "-127.0.0.140;192.0.2.2-" + kReputation + "-127.0.0.60");

  rbl.multiHit = false;
  // The same answers are evaluated again, so the offsets in the nodes go back to 0 first.
  for (OLRblNode& n : nodes) n.offset = 0;
  EXPECT_EQ(rbl.getIpOffsets(offset, nodes, summary), OLRbl::kFound);
  // offset still held 60 from the first evaluation; 50 instead of 110 shows that the call sets it
  // and does not add to it.
  EXPECT_EQ(offset, 50);
  EXPECT_EQ(summary, "192.0.2.1-bl.test-127.0.0.2");

  std::vector<OLRblNode> clean;
  rbl.prepIps({"203.0.113.5"}, clean, 0);
  Resolve(clean);
  EXPECT_EQ(rbl.getIpOffsets(offset, clean, summary), OLRbl::kNone);
  EXPECT_EQ(summary, "none");
}

TEST_F(OLRblPeerTest, DomainListsAndProtocolDomainRequests) {
  OLRbl dnsbl(log_);
  dnsbl.create_servers("dbl.test:*:30, " + kDomainZone + ", " + kProtocol, false);
  // The limit counts requests over all servers together. Six domains in three zones make 18, so 20
  // keeps the last ones from being deferred.
  dnsbl.maxItems = 20;
  const std::vector<std::string> domains = {"bad.example",   "x.wild.example", "phish.example",
                                            "example.com",   "mal.example",    "clean.example"};
  std::vector<OLRblNode> nodes;
  ASSERT_TRUE(dnsbl.prep_sbl_dnsbl("auto", domains, nodes));
  ASSERT_EQ(nodes.size(), 18u);
  // Protocol answers: a listing for bad.example, the no-data code for
  // clean.example; the other names do not exist.
  SBLP_RESPONSE listed = Record(SBLP_RESPONSE_BL8);
  listed.u.bl8.weight = 180;
  listed.u.bl8.country = 6;
  listed.u.bl8.content_type = SBLP_CONTENT_TYPE_UNKNOWN;
  listed.u.bl8.lang = SBLP_LANG_UNKNOWN;
  // Nodes run zone by zone, so index = zone * 6 + domain: 12 is bad.example and 17 clean.example,
  // both in the protocol zone. The sextra checks below confirm this.
  if (!StartProtocolServer({{nodes[12].sname, Packed({listed})},
                            {nodes[17].sname, {"127.0.0.255"}}})) {
    GTEST_SKIP() << "unbound is not installed (see scripts/setup)";
  }
  ASSERT_EQ(nodes[12].sextra, "bad.example");
  ASSERT_EQ(nodes[17].sextra, "clean.example");
  Resolve(nodes);
  ASSERT_EQ(nodes[17].answers, std::vector<uint32_t>{0x7F0000FFu});

  CountingHost host;
  int32_t offset = 0;
  std::string summary;
  OLRblVerdicts v;
  EXPECT_EQ(dnsbl.get_sbl_dnsbl_offsets(offset, nodes, summary, &host, v), OLRbl::kFound);
  // dbl.test: 30 for the exact listing, 133 & 0x7F for the wildcard's
  // 127.0.1.133; the own domain zone: 150 - 100; the protocol: 180 - 100.
  EXPECT_EQ(offset, 30 + 5 + 50 + 80);
  EXPECT_EQ(summary, "bad.example-dbl.test-127.0.0.2;x.wild.example-dbl.test-127.0.1.133;"
                     "mal.example-" + kDomainZone + "-127.64.255.150;bad.example." + kProtocol +
                         "-" + nodes[12].sresp);
  // phish.example has weight 100, so its offset is 0 and it is missing from the summary, yet its
  // answer still sets the verdict.
  EXPECT_TRUE(v.phishing) << "127.1.5.100";
  EXPECT_TRUE(v.bulk) << "127.64.x.x";
  EXPECT_TRUE(v.malware) << "third octet 255";
  EXPECT_FALSE(v.defer);
  EXPECT_EQ(v.countries, (std::vector<std::string>{"fr", "us", "de"}));
  // Index 9 is example.com in the own domain zone (6 + 3), while 8 is phish.example in the same
  // zone.
  EXPECT_TRUE(nodes[9].pink) << "the probe domain " << nodes[9].squery;
  EXPECT_FALSE(nodes[8].pink);
  EXPECT_EQ(nodes[17].offset, 0) << "the no-data code gives no offset";
  EXPECT_EQ(host.ok[6], 5u) << "five domain answers of one record each";
  EXPECT_EQ(host.failed[6], 0u);

  // Only the unlisted and the no-data domains: nothing listed.
  std::vector<OLRblNode> clean = {nodes[5], nodes[11], nodes[17]};
  for (OLRblNode& n : clean) n.offset = 0;
  EXPECT_EQ(dnsbl.get_sbl_dnsbl_offsets(offset, clean, summary, &host, v), OLRbl::kNone);
  EXPECT_EQ(summary, "none");
}

TEST_F(OLRblPeerTest, ProtocolIpAndDigestRequests) {
  OLRbl lbl(log_);
  lbl.create_servers(kProtocol + ", bl.test:*:30", false);
  std::vector<OLRblNode> nodes, quiet, digests;
  // The mode holds two bits per address, the sender's lowest: 1 | 1 << 2 reduces both to their
  // domains, as the summary below shows.
  ASSERT_TRUE(lbl.prep_sbl_lbl("auto", "192.0.2.1", "a@sender.example", "b@rcpt.example", nodes,
                               1 | 1 << 2));
  ASSERT_TRUE(lbl.prep_sbl_lbl("auto", "192.0.2.9", "", "", quiet, 0));
  ASSERT_TRUE(lbl.prep_sbl_msgbl("auto", digests, {{0, "d41d8cd98f00b204e9800998ecf8427e"}}, false));
  ASSERT_EQ(nodes.size(), 2u);
  ASSERT_EQ(quiet.size(), 2u);
  // A digest request goes to the protocol zone only, while each IP request also produces a bl.test
  // node.
  ASSERT_EQ(digests.size(), 1u);

  SBLP_RESPONSE t0 = Record(SBLP_RESPONSE_T0);
  t0.u.t0.weight = 150;
  t0.u.t0.spf = SBLP_SPF_PASS;
  t0.u.t0.country = 3;
  // One answer carries both record types, and T1 brings two weights, so this single node
  // contributes three terms: 50 + 20 - 10 = 60.
  SBLP_RESPONSE t1 = Record(SBLP_RESPONSE_T1);
  t1.u.t1.weight_octet3 = 120;
  t1.u.t1.weight_octet4 = 90;
  SBLP_RESPONSE msg = Record(SBLP_RESPONSE_MSGBL);
  msg.u.msgbl.weight = 150;
  msg.u.msgbl.country = 255;
  msg.u.msgbl.content_type = SBLP_CONTENT_TYPE_UNKNOWN;
  msg.u.msgbl.lang = SBLP_LANG_UNKNOWN;
  if (!StartProtocolServer({{nodes[0].sname, Packed({t0, t1})},
                            {quiet[0].sname, {"127.0.1.255"}},
                            {digests[0].sname, Packed({msg})}})) {
    GTEST_SKIP() << "unbound is not installed (see scripts/setup)";
  }
  Resolve(nodes);
  Resolve(quiet);
  Resolve(digests);
  ASSERT_EQ(nodes[0].answers.size(), 2u);

  CountingHost host;
  int32_t offset = 0, spf = 0;
  std::string summary;
  OLRblVerdicts v;
  EXPECT_EQ(lbl.get_sbl_lbl_offsets(offset, nodes, summary, &host, "192.0.2.1", "", false, spf, v),
            OLRbl::kFound);
  // Protocol: 150 - 100 + 120 - 100 + 90 - 100; bl.test lists 192.0.2.1.
  EXPECT_EQ(offset, 60 + 30);
  EXPECT_EQ(spf, 1);
  EXPECT_EQ(v.countries, std::vector<std::string>{"ru"});
  // lblOffset keeps the T0 part alone, 150 - 100, and not the node's full 60.
  EXPECT_EQ(nodes[0].lblOffset, 50);
  // A protocol node is shown by its full request text, an ordinary one by the plain address.
  EXPECT_EQ(summary, "192.0.2.1:@sender.example:@rcpt.example." + kProtocol + "-" +
                         nodes[0].sresp + ";192.0.2.1-bl.test-127.0.0.2");
  // Two records in one answer make one success, not two.
  EXPECT_EQ(host.ok[5], 1u);

  // The ignore code and an unlisted address: nothing, and no failed
  // assertion for the server code.
  EXPECT_EQ(lbl.get_sbl_lbl_offsets(offset, quiet, summary, &host, "192.0.2.9", "", false, spf, v),
            OLRbl::kNone);
  EXPECT_EQ(host.failed[5], 0u);

  // Fresh verdicts keep results of the IP evaluations out of the digest's.
  OLRblVerdicts dv;
  // This evaluation returns a plain truth value and builds no summary, unlike the two others.
  EXPECT_TRUE(lbl.get_sbl_msgbl_offsets(offset, digests, &host, dv));
  EXPECT_EQ(offset, 50);
  // The host is shared by the three evaluations, so the count runs on from 1; the ignore code and
  // the digest answer together add one.
  EXPECT_EQ(host.ok[5], 2u);
}

}  // namespace
}  // namespace Orlinde
