// The engine's resolver wrapper: answers written into query nodes (records
// built here, and real replies of a local unbound compared with dig), the
// cache pass and the full pass, the cache dump "oldns.bin", the system
// resolver as the fall-back, the pass decisions (setDUDIOverride,
// queryMaxTTL) and the statistics and assertions it posts.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <atomic>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "dns_rr.h"
#include "foundation/ollog.h"
#include "network/oldnsresolver.h"
#include "qelsdk/newerbl/resolver/dns_engine_test_util.h"
#include "qelsdk_base.h"
#include "qelsdk_coding.h"
#include "qelsdk_stat.h"
#include "scanner/olqelsdk.h"

namespace Orlinde {
namespace {

using orlinde_test::TempDir;

// The engine as the wrapper sees it: settings, SPF records, statistics
// table and the assertions counted.
class FakeHost : public OLDnsHost {
 public:
  // Returns a copy on each call, so a test can change the settings member between calls on the
  // same resolver.
  DnsSettings dnsSettings() override { return settings; }
  // Leaves the caller's record untouched when the domain is not in the map.
  bool spfCachedRecord(const std::string& domain, std::string& record) override {
    auto it = spf.find(domain);
    if (it == spf.end()) return false;
    record = it->second;
    return true;
  }
  OLQelsdk* dnsStatistics() override { return stats; }
  // Sums per assertion number. The lock is needed because batches in several threads can report at
  // the same time; the first report of a number creates its pair at zero.
  void dnsAssertion(int number, uint32_t successes, uint32_t failures) override {
    std::lock_guard<std::mutex> hold(mutex);
    auto& [s, f] = asserts[number];
    s += successes;
    f += failures;
  }

  DnsSettings settings;
  std::map<std::string, std::string> spf;
  // Borrowed from the test's StatsTable; null means that the host offers no statistics table.
  OLQelsdk* stats = nullptr;
  std::mutex mutex;
  // Maps an assertion number to {successes, failures}. Tests read it without the lock, so they
  // must do so when no batch is running.
  std::map<int, std::pair<uint32_t, uint32_t>> asserts;
};

// A statistics table the wrapper posts into, and its server records read
// back: queries sent (word 0) and time-outs (word 2).
class StatsTable {
 public:
  // Uses EXPECT because a constructor cannot return through ASSERT. The table is prepared only if
  // its handle was created.
  explicit StatsTable(OLLog& log)
      : q_(2, 2, 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, log) {
    EXPECT_NE(q_.handle(), nullptr);
    if (q_.handle() != nullptr) {
      EXPECT_EQ(q_.prepare(), 0);
    }
  }
  OLQelsdk* get() { return &q_; }
  // {queries, time-outs} of "SERVER_" + name; {0, 0} when absent.
  std::pair<uint32_t, uint32_t> server(const std::string& name) {
    stat_value v{};
    stat_anyext ext{};
    const std::string key = "SERVER_" + name;
    // The lookup hands back the raw record in ext. The counters are little-endian 32-bit words
    // that start at byte 128, so word 0 is at 128 and word 2 at 136.
    const int rc = qelsdk_query_feature_ext(q_.handle(),
                                            static_cast<QELSDK_FEATURE_TYPE>(THERAW - QELSDK_FEATURE_TYPE_OFFSET),
                                            key.c_str(), static_cast<int>(key.size()), &v, &ext, nullptr);
    std::pair<uint32_t, uint32_t> out{0, 0};
    // Bytes up to 140 are needed to cover words 0 to 2. A shorter record counts as absent and
    // gives {0, 0}.
    if (rc == 0 && ext.extRaw.rawdata != nullptr && ext.extRaw.rawdata_len >= 128 + 12) {
      const auto* p = static_cast<const unsigned char*>(ext.extRaw.rawdata);
      out = {qelsdk_get_u32le(p + 128), qelsdk_get_u32le(p + 128 + 8)};
    }
    // The buffer belongs to the caller after the query. ext starts zeroed, so when nothing was
    // found this frees a null pointer, which does nothing.
    std::free(ext.extRaw.rawdata);
    return out;
  }

 private:
  OLQelsdk q_;
};

// The name is taken as given, and the label repeats it. The server argument sets the zone that the
// maker-zone rules look at; most tests leave it empty.
OLRblNode Node(const std::string& name, int32_t qtype, const std::string& server = "") {
  return OLRblNode(name, server, OLRblNode::kAsGiven, qtype, "label:" + name, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Answers built here
// ---------------------------------------------------------------------------

// Record blocks shaped as the lookup service hands them over.
struct ABlock {
  // The head is made to point into the array beside it, so a block must stay at one address while
  // it is in use. The tests therefore keep these blocks on the heap behind a unique_ptr.
  dns_rr_a4 head{};
  struct in_addr addr[8]{};
};
// The text strings own the bytes that the entries point to. Short strings store their characters
// inside the object, so moving a filled block would leave the entries pointing at the old place.
struct TxtBlock {
  dns_rr_txt head{};
  dns_txt entry[4]{};
  std::string text[4];
};
struct NameBlock {  // NS, PTR
  dns_rr_ptr head{};
  char* name[4]{};
  std::string text[4];
};
struct MxBlock {
  dns_rr_mx head{};
  dns_mx mx[4]{};
  std::string text[4];
};
struct A6Block {
  dns_rr_a6 head{};
  struct in6_addr addr[4]{};
};

// The caller's keep owns the block, and the returned pointer is valid only as long as keep is. The
// array holds eight addresses, so longer lists must not be passed.
ABlock* MakeA(std::unique_ptr<ABlock>& keep, const std::vector<std::string>& addresses, int ttl) {
  keep = std::make_unique<ABlock>();
  keep->head.dnsa4_nrr = static_cast<int>(addresses.size());
  keep->head.dnsa4_ttl = ttl;
  keep->head.dnsa4_addr = keep->addr;
  for (size_t i = 0; i < addresses.size(); ++i) inet_pton(AF_INET, addresses[i].c_str(), &keep->addr[i]);
  return keep.get();
}

// The defaults describe a good answer that did not come from the cache. The record block is only
// borrowed and must outlive the use of the answer.
DUDI_ANSWER Answer(DUDI_TYPE type, void* rr, uint32_t size, DUDI_ERR err = ERBLE_OK,
                   DUDI_CACHE_CODE cache = ERBLCC_NEXISTS) {
  DUDI_ANSWER a{};
  a.type = type;
  a.err_code = err;
  a.cache_code = cache;
  a.actual_size = size;
  a.rr = rr;
  return a;
}

// Feeds hand-made answers straight into the response handler. No context is initialised, so these
// tests need neither network nor peer.
class ResolverAnswers : public ::testing::Test {
 protected:
  OLLog log_;
  FakeHost host_;
  OLDnsResolver resolver_{log_, &host_};
  struct timeval now_ {};

  // Takes the node by value and returns the changed copy, so one prepared node can serve several
  // answers. The handler must return true even for answers that carry an error.
  OLRblNode Apply(OLRblNode node, const DUDI_ANSWER& answer) {
    EXPECT_TRUE(resolver_.handle_dudi_response(node, ERBLWT_FULL, &answer, now_));
    return node;
  }
  OLRblNode ApplyA(OLRblNode node, const std::vector<std::string>& addresses, int ttl = 300) {
    std::unique_ptr<ABlock> keep;
    ABlock* b = MakeA(keep, addresses, ttl);
    return Apply(std::move(node), Answer(ERBLT_DNS_A, b, sizeof *b));
  }
};

TEST_F(ResolverAnswers, AddressAnswersByZoneAndRetries) {
  const std::string protocol = OLMakerZones::kProtocol, domain = OLMakerZones::kDomainZone;
  struct Case {
    const char* label;
    int32_t retries;
    std::string server;
    std::vector<std::string> addresses;
    int ttl;
    int32_t status;
    std::string sresp;
    uint32_t ttlOut;
  } const cases[] = {
      {"plain answer", 0, "", {"192.0.2.1", "192.0.2.2"}, 300, 1, "192.0.2.1 192.0.2.2", 300},
      {"a TTL of 0 reads as 10", 0, "", {"192.0.2.1"}, 0, 1, "192.0.2.1", 10},
      {"redirect range fails the node", 0, "", {"192.0.2.1", "67.215.65.132"}, 300, 2, "192.0.2.1", 300},
      {"protocol not-ready answer with retries", 2, protocol, {"127.0.0.255"}, 30, 0, "127.0.0.255", 30},
      {"protocol 62.x.x.201 with retries", 3, protocol, {"62.1.2.201"}, 30, 0, "62.1.2.201", 30},
      {"protocol not-ready answer without retries", 1, protocol, {"127.0.0.255"}, 30, 1, "127.0.0.255", 30},
      {"the same answer outside the maker's zones", 2, "bl.example", {"127.0.0.255"}, 30, 1, "127.0.0.255", 30},
      {"domain zone 127.0.0.100 stays pending", 2, domain, {"127.0.0.100"}, 30, 0, "127.0.0.100", 30},
      {"domain zone final bit wins", 2, domain, {"127.2.0.100"}, 30, 1, "127.2.0.100", 30},
      {"domain zone 127.0.0.201 stays pending", 2, domain, {"127.0.0.201"}, 30, 0, "127.0.0.201", 30},
  };
  for (const Case& c : cases) {
    // Changed for each row on the shared host; the resolver takes the retry count from there when
    // the answer is handled.
    host_.settings.serverRetries = c.retries;
    const OLRblNode n = ApplyA(Node("q.example", 1, c.server), c.addresses, c.ttl);
    EXPECT_EQ(n.status, c.status) << c.label;
    // A node that fails must hold no addresses, not even the good one that came before the
    // redirect address. Its text and TTL are not compared.
    if (c.status == 2) {
      EXPECT_TRUE(n.answers.empty()) << c.label;
      continue;
    }
    EXPECT_EQ(n.sresp, c.sresp) << c.label;
    EXPECT_EQ(n.ttl, c.ttlOut) << c.label;
    ASSERT_EQ(n.answers.size(), c.addresses.size()) << c.label;
    for (size_t i = 0; i < c.addresses.size(); ++i) {
      in_addr a{};
      inet_pton(AF_INET, c.addresses[i].c_str(), &a);
      EXPECT_EQ(n.answers[i], ntohl(a.s_addr)) << c.label;
    }
  }
}

// Each record type is applied to a node whose type number matches it. Texts are kept twice: one
// list element per record, and all of them run together in the response string.
TEST_F(ResolverAnswers, TextNameAndIpv6Answers) {
  // TXT: one record per element, quotes around a whole record dropped,
  // Sender-ID records skipped.
  struct TxtCase {
    const char* label;
    std::vector<std::string> records;
    // Skipping a record is not the same as answering: when the only record is a Sender-ID one, the
    // node stays pending at 0.
    int32_t status;
    std::string sresp;
    std::vector<std::string> txts;
  } const txtCases[] = {
      {"two records stay two", {"v=spf1 -all", "abc"}, 1, "v=spf1 -allabc", {"v=spf1 -all", "abc"}},
      {"quoted record", {"\"abc\""}, 1, "abc", {"abc"}},
      {"one double quote stays", {"\""}, 1, "\"", {"\""}},
      {"sender-id record skipped", {"SPF2.0/pra -all"}, 0, "", {}},
      {"spf2.0 alone is short enough to keep", {"spf2.0"}, 1, "spf2.0", {"spf2.0"}},
  };
  for (const TxtCase& c : txtCases) {
    auto b = std::make_unique<TxtBlock>();
    b->head.dnstxt_nrr = static_cast<int>(c.records.size());
    b->head.dnstxt_txt = b->entry;
    for (size_t i = 0; i < c.records.size(); ++i) {
      b->text[i] = c.records[i];
      b->entry[i].len = static_cast<int>(b->text[i].size());
      b->entry[i].txt = reinterpret_cast<unsigned char*>(b->text[i].data());
    }
    const OLRblNode n = Apply(Node("t.example", 16), Answer(ERBLT_DNS_TXT, b.get(), sizeof *b));
    EXPECT_EQ(n.status, c.status) << c.label;
    EXPECT_EQ(n.sresp, c.sresp) << c.label;
    EXPECT_EQ(n.txts, c.txts) << c.label;
  }

  auto ns = std::make_unique<NameBlock>();
  ns->text[0] = "NS1.Example.com";
  ns->text[1] = "ns2.example.com";
  for (int i = 0; i < 2; ++i) ns->name[i] = ns->text[i].data();
  ns->head.dnsptr_nrr = 2;
  ns->head.dnsptr_ptr = ns->name;
  OLRblNode n = Apply(Node("example.com", 2), Answer(ERBLT_DNS_NS, ns.get(), sizeof *ns));
  EXPECT_EQ(n.sresp, "ns1.example.com ns2.example.com");
  EXPECT_EQ(n.status, 1);
  // The same block is used again with only the type changed, so the difference in letter case
  // comes from the answer type and not from the data.
  n = Apply(Node("1.2.0.192.in-addr.arpa", 12), Answer(ERBLT_DNS_PTR, ns.get(), sizeof *ns));
  EXPECT_EQ(n.sresp, "NS1.Example.com ns2.example.com") << "PTR names keep their case";

  auto mx = std::make_unique<MxBlock>();
  mx->text[0] = "Mail.Example.com";
  mx->mx[0].priority = 10;
  mx->mx[0].name = mx->text[0].data();
  mx->head.dnsmx_nrr = 1;
  mx->head.dnsmx_mx = mx->mx;
  // Only the host name is kept, in lower case; the priority of 10 does not appear in the response.
  n = Apply(Node("example.com", 15), Answer(ERBLT_DNS_MX, mx.get(), sizeof *mx));
  EXPECT_EQ(n.sresp, "mail.example.com");
  EXPECT_EQ(n.status, 1);

  auto v6 = std::make_unique<A6Block>();
  inet_pton(AF_INET6, "2001:db8::1", &v6->addr[0]);
  inet_pton(AF_INET6, "::ffff:192.0.2.1", &v6->addr[1]);
  v6->head.dnsa6_nrr = 2;
  v6->head.dnsa6_addr = v6->addr;
  // Nodes use 38 for IPv6 address questions, while the lookup service uses 28; the conversion test
  // below covers that mapping.
  n = Apply(Node("v6.example", 38), Answer(ERBLT_DNS_AAAA, v6.get(), sizeof *v6));
  EXPECT_EQ(n.sresp, "[2001:db8::1] [::ffff:192.0.2.1]");
  // An IPv6 address does not fit the 32-bit answer list, so each one contributes a plain 1. The
  // addresses themselves are only in the text, in brackets.
  EXPECT_EQ(n.answers, (std::vector<uint32_t>{1, 1}));
}

// The starting status of a row is chosen so that the effect can be seen: the time-out row starts
// at 1 and must drop to 0, and the server-error row starts at 3 and must keep it.
TEST_F(ResolverAnswers, ErrorsCacheHitsAndOtherTypes) {
  std::unique_ptr<ABlock> keep;
  ABlock* b = MakeA(keep, {"192.0.2.1"}, 60);
  struct Case {
    const char* label;
    DUDI_ANSWER answer;
    int32_t before, after;
  } const cases[] = {
      {"no such name is an answer", Answer(ERBLT_DNS_A, nullptr, 0, ERBLE_NXDOM), 0, 1},
      {"no data is an answer", Answer(ERBLT_DNS_A, nullptr, 0, ERBLE_NODATA), 0, 1},
      {"time-out leaves it pending", Answer(ERBLT_DNS_A, nullptr, 0, ERBLE_TIMEOUT), 1, 0},
      {"other errors change nothing", Answer(ERBLT_DNS_A, nullptr, 0, ERBLE_SRV), 3, 3},
      {"a type outside the table changes nothing", Answer(ERBLT_DNS_SOA, b, sizeof *b), 0, 0},
  };
  for (const Case& c : cases) {
    OLRblNode node = Node("x.example", 1);
    node.status = c.before;
    EXPECT_EQ(Apply(node, c.answer).status, c.after) << c.label;
  }
  // A missing answer is the one case here in which the handler reports false.
  EXPECT_FALSE(resolver_.handle_dudi_response(*std::make_unique<OLRblNode>(), ERBLWT_FULL, nullptr, now_));

  // Round trip from the submission time; 0 for a cache hit.
  OLRblNode node = Node("x.example", 1);
  // On the way in, the two fields hold the submission time in seconds and microseconds; afterwards
  // elapsedUsec holds the round trip. Sent at 100.9 s and answered at 101.1 s gives 200000, which
  // checks the borrow across the second.
  node.sentSec = 100;
  node.elapsedUsec = 900000;
  now_ = {101, 100000};
  OLRblNode timed = Apply(node, Answer(ERBLT_DNS_A, b, sizeof *b));
  EXPECT_EQ(timed.elapsedUsec, 200000);
  EXPECT_FALSE(timed.cacheHit);
  // Same times, but the answer is marked as cached, so the round trip is 0 and not 200000.
  OLRblNode hit = Apply(node, Answer(ERBLT_DNS_A, b, sizeof *b, ERBLE_OK, ERBLCC_EXISTS));
  EXPECT_TRUE(hit.cacheHit);
  EXPECT_EQ(hit.elapsedUsec, 0);
}

// ---------------------------------------------------------------------------
// Steps without a lookup context
// ---------------------------------------------------------------------------

TEST(ResolverSteps, AnsweredInPlaceAndFromTheSpfCache) {
  OLLog log;
  FakeHost host;
  host.spf["spf.example"] = "v=spf1 ip4:192.0.2.0/24 -all";
  OLDnsResolver r(log, &host);
  std::vector<OLRblNode> nodes = {Node("10.1.2.3", 1), Node("0.0.0.0", 1), Node("spf.example", 16),
                                  Node("other.example", 16), Node("10.1.2.3", 16), Node("192.0.2.9", 1)};
  nodes[2].status = 2;  // answered from the SPF cache whatever its status
  nodes[5].status = 3;  // deferred nodes are left alone
  // Runs before the pending list is built, as a node answered from the SPF cache must not be sent
  // to DNS again.
  r.resolve_spf_list(nodes);
  EXPECT_EQ(nodes[2].status, 1);
  EXPECT_EQ(nodes[2].sresp, "v=spf1 ip4:192.0.2.0/24 -all");
  EXPECT_EQ(nodes[2].ttl, 0u);
  // Starts with a stale entry, so the comparison below also shows that the list is cleared before
  // it is filled.
  std::vector<OLRblNode*> pending = {nullptr};
  // The return value counts all six nodes, not the three that are left pending. The pending
  // entries point into the vector, which must not be resized while they are in use.
  EXPECT_EQ(r.get_pending(nodes, pending), nodes.size());
  EXPECT_EQ(nodes[0].status, 1);
  EXPECT_EQ(nodes[0].sresp, "10.1.2.3");
  EXPECT_EQ(nodes[0].answers, std::vector<uint32_t>{0x0A010203u});
  EXPECT_EQ(pending, (std::vector<OLRblNode*>{&nodes[1], &nodes[3], &nodes[4]}));
  EXPECT_EQ(nodes[5].status, 3);
}

// The override "yes" or "no" decides by itself. With any other value tested, the result is true
// only while no node has an answer yet, so one node at status 1 turns it to false; an empty list
// counts as fresh.
TEST(ResolverSteps, PassDecisions) {
  OLLog log;
  FakeHost host;
  OLDnsResolver r(log, &host);
  OLDnsResolver alone(log, nullptr);
  std::vector<OLRblNode> fresh = {Node("a.example", 1), Node("b.example", 1)};
  std::vector<OLRblNode> some = fresh;
  some[1].status = 1;
  struct Case {
    const char* mode;
    bool fresh, some;
  } const cases[] = {{"yes", true, true}, {"no", false, false}, {"auto", true, false}, {"", true, false}};
  for (const Case& c : cases) {
    host.settings.dudiOverride = c.mode;
    EXPECT_EQ(r.setDUDIOverride(fresh), c.fresh) << c.mode;
    EXPECT_EQ(r.setDUDIOverride(some), c.some) << c.mode;
    EXPECT_EQ(r.setDUDIOverride({}), c.fresh) << c.mode;
  }
  EXPECT_TRUE(alone.setDUDIOverride(some)) << "without an engine";

  const std::string protocol = OLMakerZones::kProtocol;
  auto pendingNode = [&](const std::string& server, uint32_t ttl, const std::string& sresp) {
    OLRblNode n = Node("01x." + server, 1, server);
    n.ttl = ttl;
    n.sresp = sresp;
    return n;
  };
  std::vector<OLRblNode> nodes = {pendingNode(protocol, 30, "127.0.0.255")};
  // Starts as true, so the first check proves that the call clears the flag when nothing is left
  // to wait for.
  bool pending = true;
  EXPECT_EQ(r.queryMaxTTL(nodes, 20, pending), 0);
  EXPECT_FALSE(pending);
  EXPECT_EQ(nodes[0].status, 1) << "TTL covers the remaining time: accepted";
  nodes = {pendingNode(protocol, 30, "127.0.0.255"), pendingNode(OLMakerZones::kDomainZone, 45, ""),
           pendingNode("bl.example", 90, "x")};
  nodes[2].sserver = "bl.example";
  // With 40 seconds left, the TTL of 30 is too short to accept the first node. The result is the
  // largest TTL among the pending nodes of the maker's zones, 45; the 90 of the other zone is
  // ignored.
  EXPECT_EQ(r.queryMaxTTL(nodes, 40, pending), 45);
  EXPECT_TRUE(pending);
  EXPECT_EQ(nodes[0].status, 0);
  EXPECT_EQ(nodes[1].status, 0) << "no answer text: still pending";
  nodes = {pendingNode("bl.example", 90, "x")};
  nodes[0].sserver = "bl.example";
  EXPECT_EQ(r.queryMaxTTL(nodes, 40, pending), 0);
  EXPECT_TRUE(pending) << "other zones set the flag only";
}

// The two conversions are not inverses. Towards the lookup service, unknown types become address
// questions (99 gives 1, and so does 28, because nodes use 38 for IPv6). Back to nodes, the list
// types collapse onto plain record types and unknown values pass through unchanged.
TEST(ResolverSteps, TypeConversionsAndRefusedSubscriptions) {
  OLLog log;
  OLDnsResolver r(log, nullptr);
  const std::pair<int32_t, DUDI_TYPE> toDudi[] = {{2, 2},   {5, 5},   {12, 12}, {15, 15}, {16, 16},
                                                  {33, 33}, {38, 28}, {28, 1},  {1, 1},   {99, 1}};
  for (auto [q, d] : toDudi) EXPECT_EQ(r.convert_qtype_to_dudi(q), d) << q;
  const std::pair<DUDI_TYPE, int32_t> toNode[] = {
      {12, 12},         {ERBLT_BL_IP, 1},  {ERBLT_BL_DOM, 1},  {ERBLT_BL_IP_TXT, 16}, {ERBLT_BL_DOM_TXT, 16},
      {ERBLT_DNS_ETXT, 16}, {ERBLT_BL_A6, 28}, {ERBLT_BL_MX, 15}, {ERBLT_BL_SRV, 33},   {ERBLT_BL_CNAME, 5},
      {ERBLT_BL_NS, 2}, {99, 99},          {65536, 65536},    {0, 0},                {ERBLT_SYNC, 0}};
  for (auto [d, q] : toNode) EXPECT_EQ(OLDnsResolver::convert_dudi_to_qtype(d), q) << d;

  DUDI_QUERY_NODE h = nullptr;
  const std::string longName(256, 'a');
  EXPECT_EQ(r.subscribe_node(nullptr, 1, "a.example", 9, 0, nullptr, &h), ERBLE_BADPAR) << "no context";
  EXPECT_EQ(r.subscribe_node(nullptr, 1, nullptr, 9, 0, nullptr, &h), ERBLE_BADPAR);
  EXPECT_EQ(r.subscribe_node(nullptr, 1, longName.c_str(), 256, 0, nullptr, &h), ERBLE_BADPAR);
  EXPECT_EQ(r.subscribe_node(nullptr, 1, "", 0, 0, nullptr, &h), ERBLE_BADPAR);
}

// The system resolver answers address questions only: other types stay
// unanswered, unknown names fail.
TEST(ResolverFallBack, SystemResolverAnswersAddressesOnly) {
  OLLog log;
  FakeHost host;
  OLDnsResolver r(log, &host);
  // A query table of 0 entries makes the lookup context fail to be created.
  r.queryTableSize = 0;
  EXPECT_FALSE(r.init("/nonexistent-dir", false));
  EXPECT_FALSE(r.hasContext());
  std::vector<OLRblNode> nodes = {Node("localhost", 1), Node("localhost", 16), Node("localhost", 15),
                                  Node("localhost", 12), Node("no-such-host.invalid", 1)};
  // The nodes go to the system resolver because no context exists. The one-second limit and both
  // pass flags are the same arguments a DNS batch gets.
  r.multi_query(nodes, 1, true, true);  // pass flags do not matter here
  EXPECT_EQ(nodes[0].status, 1);
  // Searched for and not compared by position, since localhost may have more than one address on a
  // machine.
  EXPECT_NE(std::find(nodes[0].answers.begin(), nodes[0].answers.end(), 0x7F000001u), nodes[0].answers.end())
      << nodes[0].sresp;
  EXPECT_NE(nodes[0].sresp.find("127.0.0.1"), std::string::npos);
  for (size_t i : {1, 2, 3}) {
    EXPECT_EQ(nodes[i].status, 0) << nodes[i].qtype;
    EXPECT_TRUE(nodes[i].sresp.empty()) << nodes[i].qtype;
    EXPECT_TRUE(nodes[i].answers.empty()) << nodes[i].qtype;
  }
  // The names under .invalid are reserved and do not resolve. Here that fails the node with 2,
  // while the DNS path treats a missing name as an answer with status 1.
  EXPECT_EQ(nodes[4].status, 2);
  std::vector<std::string> answers;
  EXPECT_TRUE(r.lookupA("localhost", 1, answers));
  EXPECT_NE(std::find(answers.begin(), answers.end(), "127.0.0.1"), answers.end());
  EXPECT_TRUE(host.asserts.empty()) << "the fall-back counts no assertions";
}

// Protocol requests are told apart by the digits at the start of the name: 01 counts under 32 and
// 03 under 33. The domain zone counts under 34 and the reputation zone under 35.
TEST(ResolverStats, ZoneAssertions) {
  OLLog log;
  FakeHost host;
  OLDnsResolver r(log, &host);
  const std::string protocol = OLMakerZones::kProtocol;
  r.addLivefeedAssertion(Node("01abc." + protocol, 1), 1, 0);
  r.addLivefeedAssertion(Node("03abc." + protocol, 1), 0, 1);
  r.addLivefeedAssertion(Node("02abc." + protocol, 1), 1, 0);  // a domain request: none
  r.addLivefeedAssertion(Node("x", 1, OLMakerZones::kDomainZone), 1, 0);
  r.addLivefeedAssertion(Node("x", 1, OLMakerZones::kReputation), 0, 1);
  r.addLivefeedAssertion(Node("x", 1, "bl.example"), 1, 0);
  using P = std::pair<uint32_t, uint32_t>;
  // Compares the whole map, so it also proves that the 02 request and the foreign zone left no
  // entry behind.
  EXPECT_EQ(host.asserts, (std::map<int, P>{{32, P{1, 0}}, {33, P{0, 1}}, {34, P{1, 0}}, {35, P{0, 1}}}));
}

// ---------------------------------------------------------------------------
// Against a local unbound
// ---------------------------------------------------------------------------

std::string ZoneFile() { return std::string(ORLINDE_TEST_DATA) + "/dns/zone.conf"; }

// dig's short answers, one per line; TXT strings of a record joined.
std::vector<std::string> Dig(int port, const std::string& name, const char* type) {
  // The output is brought into the form the resolver uses: TXT pieces joined, MX priorities
  // removed, the final dot dropped and the lines sorted.
  const auto run = orlinde_test::RunCommand("dig @127.0.0.1 -p " + std::to_string(port) + " +short +tries=1 " +
                                            orlinde_test::ShellQuote(name) + " " + type);
  EXPECT_EQ(run.status, 0) << "dig " << name << " " << type;
  std::vector<std::string> out;
  for (std::string line : orlinde_test::SplitLines(run.out)) {
    if (std::string(type) == "TXT") {
      std::string joined;
      bool in = false;
      for (char c : line) {
        // Each quote switches between inside and outside, and only characters inside are kept. A
        // line of "ab" "cd" therefore becomes abcd, without the blank between the strings.
        if (c == '"') {
          in = !in;
        } else if (in) {
          joined += c;
        }
      }
      line = joined;
    } else if (std::string(type) == "MX") {
      // Turns "10 mail.test." into "mail.test.", because the resolver's MX text has no priority.
      line = line.substr(line.find(' ') + 1);
    }
    if (!line.empty() && line.back() == '.') line.pop_back();
    out.push_back(line);
  }
  // Servers may rotate the records of an answer, so both sides are compared in sorted order; Words
  // does the same for the resolver's text.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  std::sort(out.begin(), out.end());
  return out;
}

// A DNS "server" on a local UDP port that keeps every question unanswered
// until release(); from then on it refuses each one (those already queued
// included), so the questions still in flight end and the context closes
// without waiting out the resolver's retransmissions.
class SilentServer {
 public:
  // Binding to port 0 lets the kernel choose a free port, which is then read back. On failure the
  // port stays 0, and that is what the tests check before they go on.
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) != 0 ||
        getsockname(fd_, reinterpret_cast<struct sockaddr*>(&sin), &len) != 0) {
      ADD_FAILURE() << "cannot bind a local UDP port";
      return;
    }
    port_ = ntohs(sin.sin_port);
  }
  // The flag comes first so that the thread leaves its loop, then the join, and only then the
  // close; the thread would otherwise still be using the socket. It works whether or not release()
  // was called.
  ~SilentServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }
  // Call this once at most: assigning to a thread object that is still running ends the program.
  void release() {
    thread_ = std::thread([this] {
      while (!stop_) {
        struct pollfd p {fd_, POLLIN, 0};
        // The wait is limited to 50 ms so that the stop flag is noticed soon even when no question
        // arrives.
        if (poll(&p, 1, 50) <= 0) continue;
        unsigned char buf[512];
        struct sockaddr_in from {};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr*>(&from), &len);
        // A DNS header has 12 bytes; anything shorter cannot be answered and is dropped.
        if (n < 12) continue;
        // The question is sent back in the same buffer, which keeps its ID and so lets the
        // resolver match the reply. The code goes into the low four bits of the next byte, for
        // example 0x20 becomes 0x25.
        buf[2] |= 0x80;                                        // a response
        buf[3] = static_cast<unsigned char>((buf[3] & 0xF0) | 5);  // REFUSED
        sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<struct sockaddr*>(&from), len);
      }
    });
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it while the answering thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ResolverPeer : public ::testing::Test {
 protected:
  // A missing tool or server skips the test, while a temporary directory that could not be made is
  // a failure.
  void SetUp() override {
    if (orlinde_test::RunCommand("command -v dig >/dev/null").status != 0) GTEST_SKIP() << "dig is not installed";
    peer_ = std::make_unique<dns_engine_test::Peer>(orlinde_test::PeerScript("dns_peer.py"),
                                                    std::vector<std::string>{"serve", ZoneFile()});
    if (peer_->port() == 0) GTEST_SKIP() << "unbound or dnspython is not installed (see scripts/setup)";
    ASSERT_FALSE(dir_.path().empty());
  }
  // A resolver that asks the peer, its dump in dir_.
  std::unique_ptr<OLDnsResolver> Make(OLDnsHost* host) {
    // Only configures the resolver and leaves init to the test, so that settings such as the
    // number of statistics slots can still be changed first. The resolver refers to the fixture's
    // log and must not outlive the fixture.
    auto r = std::make_unique<OLDnsResolver>(log_, host);
    r->dnsServerSetting = "127.0.0.1:" + std::to_string(peer_->port());
    r->maxLoop = 100;
    return r;
  }

  OLLog log_;
  TempDir dir_{"oldnsresolver"};
  std::unique_ptr<dns_engine_test::Peer> peer_;
};

TEST_F(ResolverPeer, MixedBatchAgreesWithDig) {
  FakeHost host;
  auto r = Make(&host);
  ASSERT_TRUE(r->init(dir_.path(), false));
  // One batch mixes record types, a literal address, an unknown name and two nodes that cannot be
  // subscribed, to show that the odd ones do not disturb their neighbours.
  std::vector<OLRblNode> nodes = {Node("a.test", 1),         Node("five.test", 1),
                                  Node("txt.test", 16),      Node("test", 15),
                                  Node("1.2.0.192.in-addr.arpa", 12), Node("192.0.2.1", 12),
                                  Node("test", 2),           Node("missing.test", 1),
                                  Node("v6.test", 38),       Node("192.0.2.77", 1),
                                  // refused at subscription: no name, a PTR name that is no address
                                  OLRblNode("x", "S", 5, 1, "", nullptr, nullptr), Node("a.test", 12)};
  r->multi_query(nodes, 5, false, false);
  EXPECT_EQ(nodes[10].status, 2);
  EXPECT_EQ(nodes[11].status, 2);
  // A refused node between two others: both others are answered in order.
  std::vector<OLRblNode> three = {Node("a.test", 1), OLRblNode("x", "S", 5, 1, "", nullptr, nullptr),
                                  Node("ns1.test", 1)};
  // The refused node sits in the middle, so answers assigned by position among the subscribed
  // nodes only would end up in the wrong node.
  r->multi_query(three, 5, false, false);
  EXPECT_EQ(three[0].sresp, "192.0.2.1");
  EXPECT_EQ(three[1].status, 2);
  EXPECT_EQ(three[2].sresp, "192.0.2.53");
  const int port = peer_->port();
  struct Expect {
    size_t node;
    std::string name;
    const char* type;
  } const expects[] = {{0, "a.test", "A"},  {1, "five.test", "A"},
                       {3, "test", "MX"},   {4, "1.2.0.192.in-addr.arpa", "PTR"},
                       {5, "1.2.0.192.in-addr.arpa", "PTR"}, {6, "test", "NS"}};
  for (const Expect& e : expects) {
    const OLRblNode& n = nodes[e.node];
    EXPECT_EQ(n.status, 1) << e.name;
    EXPECT_EQ(Words(n.sresp), Dig(port, e.name, e.type)) << e.name << " " << e.type;
    EXPECT_FALSE(n.cacheHit) << e.name;
  }
  EXPECT_EQ(nodes[1].answers.size(), 5u);
  EXPECT_EQ(nodes[1].ttl, 60u);
  // TXT: each record one element, its strings joined.
  std::vector<std::string> txts = nodes[2].txts;
  std::sort(txts.begin(), txts.end());
  EXPECT_EQ(txts, Dig(port, "txt.test", "TXT"));
  EXPECT_EQ(nodes[2].status, 1);
  // The joined text follows the order in which the records arrived, so the unsorted list of the
  // node is used here and not the sorted copy.
  EXPECT_EQ(nodes[2].sresp, nodes[2].txts[0] + nodes[2].txts[1]);
  EXPECT_EQ(nodes[7].status, 1) << "no such name is an answer";
  EXPECT_TRUE(nodes[7].answers.empty());
  EXPECT_EQ(Words(nodes[8].sresp), (std::vector<std::string>{"[2001:db8::1]", "[::ffff:192.0.2.1]"}));
  EXPECT_EQ(nodes[9].sresp, "192.0.2.77") << "answered in place";
  using P = std::pair<uint32_t, uint32_t>;
  // Nine of the first twelve nodes went to DNS, since one was answered in place and two were
  // refused. The second batch adds two, which makes 11.
  EXPECT_EQ(host.asserts[2], (P{11, 0})) << "one livefeed success per node that went to DNS";
}

// A full pass fills the cache; a cache pass is then answered from it. The
// statistics post cache queries; addmstat posts the server's figures as
// differences.
TEST_F(ResolverPeer, CachePassFullPassAndStatistics) {
  FakeHost host;
  StatsTable stats(log_);
  host.stats = stats.get();
  auto r = Make(&host);
  // Must be set before init, which prepares the context with this many slots for server
  // statistics.
  r->bscSize = 4;
  ASSERT_TRUE(r->init(dir_.path(), false));
  std::vector<OLRblNode> nodes = {Node("a.test", 1), Node("txt.test", 16), Node("test", 15)};
  r->multi_query(nodes, 5, false, false);
  for (const OLRblNode& n : nodes) EXPECT_EQ(n.status, 1) << n.sname;
  EXPECT_EQ(stats.server("CACHE"), (std::pair<uint32_t, uint32_t>{0, 0})) << "a full pass posts no cache figures";

  std::vector<OLRblNode> again = {Node("a.test", 1), Node("txt.test", 16)};
  r->multi_query(again, 5, true, false);
  EXPECT_EQ(again[0].status, 1);
  EXPECT_TRUE(again[0].cacheHit);
  EXPECT_EQ(again[0].elapsedUsec, 0);
  EXPECT_EQ(again[0].sresp, "192.0.2.1");
  EXPECT_EQ(again[1].status, 1);
  EXPECT_EQ(again[1].txts.size(), 2u);
  // Two cache queries and no miss. In the "CACHE" record, word 2 counts misses where a server
  // record counts time-outs.
  EXPECT_EQ(stats.server("CACHE"), (std::pair<uint32_t, uint32_t>{2, 0}));
  using P = std::pair<uint32_t, uint32_t>;
  // The three come from the full pass alone.
  EXPECT_EQ(host.asserts[2], (P{3, 0})) << "cache passes count no assertions";

  // skipNetwork: nothing is asked, nothing changes.
  std::vector<OLRblNode> skipped = {Node("a.test", 1)};
  r->multi_query(skipped, 5, false, true);
  EXPECT_EQ(skipped[0].status, 0);

  // Server figures: the first post is the whole count, later ones only
  // what was sent in between (a whole count again would at least double
  // the total).
  const std::string server = "127.0.0.1";
  r->addmstat();
  const uint32_t first = stats.server(server).first;
  EXPECT_GE(first, 3u) << "at least one query per node of the full pass";
  std::vector<OLRblNode> more = {Node("five.test", 1)};
  r->multi_query(more, 5, false, false);
  ASSERT_EQ(more[0].status, 1);
  r->addmstat();
  const uint32_t second = stats.server(server).first;
  EXPECT_GT(second, first);
  // With first at 3 and one more question, posting differences gives 4, below 6. Posting the whole
  // count again would add 4 to 3 and give 7.
  EXPECT_LT(second, 2 * first);

  // Without server statistics slots nothing is posted.
  r->bscSize = 0;
  std::vector<OLRblNode> last = {Node("ns1.test", 1)};
  r->multi_query(last, 5, false, false);
  r->addmstat();
  EXPECT_EQ(stats.server(server).first, second);
}

// "oldns.bin" is written by cleanup and read by the next init: a context
// whose server never answers answers a cache pass from it alone; the nodes
// it does not hold are cache misses and stay pending.
TEST_F(ResolverPeer, CacheDumpSavedAndLoaded) {
  {
    // The first resolver lives in its own block and fills the cache from the real server. Its
    // cleanup then writes the dump and drops the context.
    auto r = Make(nullptr);
    ASSERT_TRUE(r->init(dir_.path(), false));
    std::vector<OLRblNode> nodes = {Node("a.test", 1), Node("txt.test", 16)};
    r->multi_query(nodes, 5, false, false);
    ASSERT_EQ(nodes[0].status, 1);
    EXPECT_EQ(r->cleanup(), 0);
    EXPECT_FALSE(r->hasContext());
  }
  const std::string dump = dir_.file(OLDnsResolver::kDumpFile);
  ASSERT_TRUE(orlinde_test::TryReadFile(dump).has_value()) << dump;

  // Declared outside the block of the second resolver, so it outlives it. As it stays silent, an
  // answer can only have come from the dump file.
  SilentServer silent;
  ASSERT_NE(silent.port(), 0);
  FakeHost host;
  StatsTable stats(log_);
  host.stats = stats.get();
  {
    OLDnsResolver r(log_, &host);
    r.dnsServerSetting = "127.0.0.1:" + std::to_string(silent.port());
    ASSERT_TRUE(r.init(dir_.path(), false));
    EXPECT_EQ(r.dumpPath, dump);
    std::vector<OLRblNode> nodes = {Node("a.test", 1), Node("five.test", 1), Node("txt.test", 16)};
    r.multi_query(nodes, 1, true, false);
    // Both stored types survive the round trip through the file, and the text node still has its
    // two separate records.
    EXPECT_EQ(nodes[0].status, 1);
    EXPECT_TRUE(nodes[0].cacheHit);
    EXPECT_EQ(nodes[0].sresp, "192.0.2.1");
    EXPECT_EQ(nodes[1].status, 0) << "never asked before: not in the dump";
    EXPECT_EQ(nodes[2].status, 1);
    EXPECT_TRUE(nodes[2].cacheHit);
    EXPECT_EQ(nodes[2].txts.size(), 2u);
    EXPECT_EQ(stats.server("CACHE"), (std::pair<uint32_t, uint32_t>{3, 1})) << "three queries, one miss";
    EXPECT_TRUE(host.asserts.empty());

    // Without the file cache nothing is loaded.
    r.cleanup();
    r.fileCache = false;
    ASSERT_TRUE(r.init(dir_.path(), true));
    std::vector<OLRblNode> cold = {Node("a.test", 1)};
    r.multi_query(cold, 1, true, false);
    EXPECT_EQ(cold[0].status, 0);
    // Must come before the block ends. The resolver is destroyed there, and questions still in
    // flight would otherwise hold up the closing of the context.
    silent.release();
  }
}

// A re-initialisation keeps the context, reconfigures it and serves again.
TEST_F(ResolverPeer, ReinitServesAgain) {
  FakeHost host;
  auto r = Make(&host);
  ASSERT_TRUE(r->init(dir_.path(), false));
  // A second init without the re-initialise flag is accepted and succeeds; it still counts as one
  // of the three calls checked below.
  EXPECT_TRUE(r->init(dir_.path(), false));
  ASSERT_TRUE(r->init(dir_.path(), true));
  EXPECT_TRUE(r->hasContext());
  EXPECT_EQ(r->initCalls(), 3);
  std::vector<std::string> answers;
  // A real lookup after the re-initialisation shows that the context not only exists but still
  // reaches the server.
  EXPECT_TRUE(r->lookupA("five.test", 5, answers));
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, Dig(peer_->port(), "five.test", "A"));
}

// Batches of several threads share one context while statistics are
// posted and the context is re-initialised: every batch gets its answers.
TEST_F(ResolverPeer, ConcurrentBatchesAndReinit) {
  FakeHost host;
  StatsTable stats(log_);
  host.stats = stats.get();
  auto r = Make(&host);
  r->bscSize = 4;
  ASSERT_TRUE(r->init(dir_.path(), false));
  // Counted in the threads and checked after the join, because the threads share this counter.
  std::atomic<int> unanswered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 10; ++round) {
        std::vector<OLRblNode> nodes = {Node("a.test", 1), Node("five.test", 1), Node("txt.test", 16),
                                        Node("test", 15)};
        // Even rounds are cache passes, which may find the cache cold and leave nodes pending, so
        // only odd rounds are checked. That makes 4 threads, 5 full passes and 4 nodes: 80 answers
        // that must all arrive.
        r->multi_query(nodes, 5, round % 2 == 0, false);
        if (round % 2 == 1) {
          for (const OLRblNode& n : nodes) {
            if (n.status != 1) ++unanswered;
          }
        }
      }
    });
  }
  // These three calls run while the batches are under way. The re-initialisation must neither drop
  // a batch in progress nor pull the context away from under it.
  r->addmstat();
  EXPECT_TRUE(r->init(dir_.path(), true));
  r->addmstat();
  // The threads hold references to the locals of this test, so they must end before anything is
  // checked or destroyed.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(unanswered.load(), 0);
  EXPECT_TRUE(r->hasContext());
}

// The batch ends at its time-out (0: at once) with the nodes pending and one
// livefeed failure counted for each.
TEST(ResolverSilentServer, BatchEndsAtItsTimeout) {
  // Declared before the resolver, so it is destroyed after it and can still refuse questions while
  // the context closes.
  SilentServer server;
  ASSERT_NE(server.port(), 0);
  TempDir dir("oldnsresolver");
  OLLog log;
  FakeHost host;
  {
    OLDnsResolver r(log, &host);
    r.dnsServerSetting = "127.0.0.1:" + std::to_string(server.port());
    ASSERT_TRUE(r.init(dir.path(), false));
    for (int32_t timeout : {0, 1}) {
      std::vector<OLRblNode> nodes = {Node("a.test", 1), Node("b.test", 16)};
      r.multi_query(nodes, timeout, false, false);
      EXPECT_EQ(nodes[0].status, 0) << timeout;
      EXPECT_EQ(nodes[1].status, 0) << timeout;
    }
    // Lets the questions still in flight end before the resolver is destroyed at the end of the
    // block.
    server.release();
  }
  using P = std::pair<uint32_t, uint32_t>;
  // Two batches of two nodes each give four failures and no success; the batch with a time-out of
  // 0 counts like the other.
  EXPECT_EQ(host.asserts[2], (P{0, 4}));
}

}  // namespace
}  // namespace Orlinde
