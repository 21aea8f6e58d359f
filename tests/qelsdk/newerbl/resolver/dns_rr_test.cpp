// Typed answer parsers: whole answers resolved through unbound
// (tests/tools/dns_peer.py serving tests/data/dns/zone.conf) with the typed
// calls, and small hand-built replies for malformed data, missing records
// and short buffers.
#include "dns_rr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "dns_engine_test_util.h"
#include "qelsdk_coding.h"

namespace {

using dns_engine_test::OpenCtx;
using dns_engine_test::Peer;

std::string Addr(const in_addr& a) {
  // INET_ADDRSTRLEN has room for the longest dotted form and its NUL, so inet_ntop cannot run out
  // of space here.
  char t[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, t, sizeof t);
  return t;
}

// Runs real queries against a local server for the test zone. Record order within an answer is not
// fixed, so results are turned into text and sorted before comparing.
TEST(DnsRr, TypedCallsResolveThroughUnbound) {
  Peer unbound(orlinde_test::PeerScript("dns_peer.py"), {"serve", std::string(ORLINDE_TEST_DATA) + "/dns/zone.conf"});
  // Port 0 means the server did not come up, and the test is skipped rather than failed.
  if (unbound.port() == 0) GTEST_SKIP() << "unbound or dnspython is not installed (see scripts/setup)";
  dns_ctx* ctx = OpenCtx({unbound.port()});
  ASSERT_EQ(dns_open(ctx), 0);

  const dns_rr_a4* a = dns_resolve_a4(ctx, "five.test.", 0);
  ASSERT_NE(a, nullptr) << dns_get_status(ctx);
  std::vector<std::string> addrs;
  for (int i = 0; i < a->dnsa4_nrr; ++i) addrs.push_back(Addr(a->dnsa4_addr[i]));
  std::sort(addrs.begin(), addrs.end());
  EXPECT_EQ(addrs, (std::vector<std::string>{"192.0.2.11", "192.0.2.12", "192.0.2.13", "192.0.2.14", "192.0.2.15"}));
  // The name was asked with a trailing dot, but the text in the block has none.
  EXPECT_STREQ(a->dnsa4_cname, "five.test");
  // Compares the pointers and not the text: without an alias both fields refer to one stored
  // string.
  EXPECT_EQ(a->dnsa4_qname, a->dnsa4_cname);
  // An upper bound only, since a resolver may hand out a cached record whose TTL has already
  // counted down.
  EXPECT_LE(a->dnsa4_ttl, 60);
  // The library allocated this block itself and fitted it exactly. With a caller's buffer the two
  // fields differ, as CallerBufferBoundsAndAliasTtl shows.
  EXPECT_EQ(a->dnsa4_written, a->dnsa4_size);

  const dns_rr_a6* a6 = dns_resolve_a6(ctx, "v6.test.", 0);
  ASSERT_NE(a6, nullptr) << dns_get_status(ctx);
  std::vector<std::string> v6;
  for (int i = 0; i < a6->dnsa6_nrr; ++i) {
    char t[INET6_ADDRSTRLEN];
    // The second address is IPv4-mapped, which inet_ntop prints with a dotted tail.
    inet_ntop(AF_INET6, &a6->dnsa6_addr[i], t, sizeof t);
    v6.push_back(t);
  }
  std::sort(v6.begin(), v6.end());
  EXPECT_EQ(v6, (std::vector<std::string>{"2001:db8::1", "::ffff:192.0.2.1"}));

  const dns_rr_mx* mx = dns_resolve_mx(ctx, "test.", 0);
  ASSERT_NE(mx, nullptr);
  std::vector<std::string> mxs;
  for (int i = 0; i < mx->dnsmx_nrr; ++i) mxs.push_back(std::to_string(mx->dnsmx_mx[i].priority) + " " + mx->dnsmx_mx[i].name);
  std::sort(mxs.begin(), mxs.end());
  EXPECT_EQ(mxs, (std::vector<std::string>{"10 mail.test", "20 mx2.backup.test"}));

  const dns_rr_txt* txt = dns_resolve_txt(ctx, "txt.test.", DNS_C_IN, 0);
  ASSERT_NE(txt, nullptr);
  std::vector<std::string> txts;
  for (int i = 0; i < txt->dnstxt_nrr; ++i) {
    const dns_txt& t = txt->dnstxt_txt[i];
    // The text is followed by a NUL that `len` does not count, so reading one past the length is
    // valid here.
    EXPECT_EQ(t.txt[t.len], 0);
    txts.emplace_back(reinterpret_cast<const char*>(t.txt), static_cast<size_t>(t.len));
  }
  std::sort(txts.begin(), txts.end());
  EXPECT_EQ(txts, (std::vector<std::string>{"abc", "v=spf1 ip4:192.0.2.0/24 -all"}));

  in_addr ip{};
  inet_pton(AF_INET, "192.0.2.1", &ip);
  // The address is turned into a query name with its octets reversed, as the `dnsptr_cname` check
  // below confirms.
  const dns_rr_ptr* ptr = dns_resolve_a4ptr(ctx, &ip);
  ASSERT_NE(ptr, nullptr);
  ASSERT_EQ(ptr->dnsptr_nrr, 1);
  EXPECT_STREQ(ptr->dnsptr_ptr[0], "a.test");
  EXPECT_STREQ(ptr->dnsptr_cname, "1.2.0.192.in-addr.arpa");

  // The name exists with TXT records alone, so an A query gives NODATA. The MX query that follows
  // uses a name that does not exist and gives NXDOMAIN. Both return null, and the status tells
  // them apart.
  EXPECT_EQ(dns_resolve_a4(ctx, "txt.test.", 0), nullptr);
  EXPECT_EQ(dns_get_status(ctx), DNS_E_NODATA);
  EXPECT_EQ(dns_resolve_mx(ctx, "nx.test.", 0), nullptr);
  EXPECT_EQ(dns_get_status(ctx), DNS_E_NXDOMAIN);
  dns_destroy(ctx);
}

TEST(DnsRr, MoreTypedCallsAndBlockListNames) {
  Peer unbound(orlinde_test::PeerScript("dns_peer.py"), {"serve", std::string(ORLINDE_TEST_DATA) + "/dns/zone.conf"});
  if (unbound.port() == 0) GTEST_SKIP() << "unbound or dnspython is not installed (see scripts/setup)";
  dns_ctx* ctx = OpenCtx({unbound.port()});
  ASSERT_EQ(dns_open(ctx), 0);

  // SRV by service and protocol, and by the whole name with a null service.
  for (const char* srv : {"sip", static_cast<const char*>(nullptr)}) {
    // With a null service the name must already carry its _service._proto labels, and the protocol
    // argument has no effect, hence "ignored".
    const dns_rr_srv* r = srv != nullptr ? dns_resolve_srv(ctx, "test.", srv, "udp", 0)
                                         : dns_resolve_srv(ctx, "_sip._udp.test.", nullptr, "ignored", 0);
    ASSERT_NE(r, nullptr) << dns_get_status(ctx);
    std::vector<std::string> got;
    for (int i = 0; i < r->dnssrv_nrr; ++i) {
      const dns_srv& e = r->dnssrv_srv[i];
      // Priority, weight, port and target are joined into one string, so a single sorted list
      // checks whole records and not each field apart.
      got.push_back(std::to_string(e.priority) + " " + std::to_string(e.weight) + " " + std::to_string(e.port) + " " +
                    e.name);
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"10 60 5060 sip.test", "20 0 5061 sip2.test"}));
    EXPECT_STREQ(r->dnssrv_cname, "_sip._udp.test");
  }

  const dns_rr_naptr* na = dns_resolve_naptr(ctx, "naptr.test.", 0);
  ASSERT_NE(na, nullptr) << dns_get_status(ctx);
  ASSERT_EQ(na->dnsnaptr_nrr, 1);
  EXPECT_EQ(na->dnsnaptr_naptr[0].order, 100);
  EXPECT_STREQ(na->dnsnaptr_naptr[0].service, "SIP+D2U");
  EXPECT_STREQ(na->dnsnaptr_naptr[0].replacement, "_sip._udp.test");

  const dns_rr_ns* ns = dns_resolve_ns(ctx, "test.", 0);
  ASSERT_NE(ns, nullptr) << dns_get_status(ctx);
  // The block holds an array of name pointers, so the pointer range converts straight to strings.
  std::vector<std::string> nss(ns->dnsns_ns, ns->dnsns_ns + ns->dnsns_nrr);
  std::sort(nss.begin(), nss.end());
  EXPECT_EQ(nss, (std::vector<std::string>{"ns1.test", "ns2.test"}));

  // A CNAME query answers the first alias only.
  const dns_rr_cname* cn = dns_resolve_cname(ctx, "www.test.", 0);
  ASSERT_NE(cn, nullptr) << dns_get_status(ctx);
  ASSERT_EQ(cn->dnscname_nrr, 1);
  EXPECT_STREQ(cn->dnscname_cnames[0], "web.test");

  const dns_rr_txt* et = dns_resolve_etxt(ctx, "2.0.0.127.bl.test.", DNS_C_IN, 0);
  ASSERT_NE(et, nullptr) << dns_get_status(ctx);
  ASSERT_EQ(et->dnstxt_nrr, 1);
  // The raw form keeps each length byte: 6 before "listed" and 5 before " here". The joined form
  // of the same text is checked further down through dns_resolve_a4dnsbl_txt.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(et->dnstxt_txt[0].txt), static_cast<size_t>(et->dnstxt_txt[0].len)),
            "\x06listed\x05 here");

  const dns_rr_pkt* pk = dns_resolve_pkt(ctx, "a.test.", DNS_T_A, 0);
  ASSERT_NE(pk, nullptr) << dns_get_status(ctx);
  ASSERT_GT(pk->dnspkt_psize, 12u);
  // The packet bytes follow the block's own structure, so the written size is the sum of the two.
  EXPECT_EQ(pk->dnspkt_written, sizeof(dns_rr_pkt) + pk->dnspkt_psize);
  const dnsc_t* wire = DNS_RR_PKT_DATA(pk);
  // Header counts are big-endian in the packet, so the answer count is read as such.
  EXPECT_EQ(qelsdk_get_u16be(wire + DNS_H_ANCNT), 1);

  in6_addr ip6{};
  inet_pton(AF_INET6, "2001:db8::1", &ip6);
  const dns_rr_ptr* p6 = dns_resolve_a6ptr(ctx, &ip6);
  ASSERT_NE(p6, nullptr) << dns_get_status(ctx);
  ASSERT_EQ(p6->dnsptr_nrr, 1);
  EXPECT_STREQ(p6->dnsptr_ptr[0], "v6.test");

  // Block lists: the listed address and domain answer, others do not.
  in_addr listed{};
  inet_pton(AF_INET, "127.0.0.2", &listed);
  in_addr clean{};
  inet_pton(AF_INET, "127.0.0.3", &clean);
  const dns_rr_a4* bl = dns_resolve_a4dnsbl(ctx, &listed, "bl.test");
  ASSERT_NE(bl, nullptr) << dns_get_status(ctx);
  EXPECT_STREQ(bl->dnsa4_cname, "2.0.0.127.bl.test");
  EXPECT_EQ(Addr(bl->dnsa4_addr[0]), "127.0.0.2");
  const dns_rr_txt* blt = dns_resolve_a4dnsbl_txt(ctx, &listed, "bl.test");
  ASSERT_NE(blt, nullptr) << dns_get_status(ctx);
  EXPECT_STREQ(reinterpret_cast<const char*>(blt->dnstxt_txt[0].txt), "listed here");
  // An address that is not listed shows up as a missing name, so null with NXDOMAIN is the normal
  // "not listed" answer.
  EXPECT_EQ(dns_resolve_a4dnsbl(ctx, &clean, "bl.test"), nullptr);
  EXPECT_EQ(dns_get_status(ctx), DNS_E_NXDOMAIN);
  const dns_rr_a4* bl6 = dns_resolve_a6dnsbl(ctx, &ip6, "bl.test.");
  ASSERT_NE(bl6, nullptr) << dns_get_status(ctx);
  EXPECT_EQ(Addr(bl6->dnsa4_addr[0]), "127.0.0.4");
  // The same IPv6 address has an A record in the list but no TXT, so the name exists and the
  // status is NODATA.
  EXPECT_EQ(dns_resolve_a6dnsbl_txt(ctx, &ip6, "bl.test"), nullptr);
  EXPECT_EQ(dns_get_status(ctx), DNS_E_NODATA);
  const dns_rr_a4* rhs = dns_resolve_rhsbl(ctx, "spam.example", "rhs.test");
  ASSERT_NE(rhs, nullptr) << dns_get_status(ctx);
  EXPECT_STREQ(rhs->dnsa4_cname, "spam.example.rhs.test");
  EXPECT_EQ(Addr(rhs->dnsa4_addr[0]), "127.0.0.3");
  // The call above gave both names without a trailing dot and this one gives both with it; each
  // must build a valid query.
  const dns_rr_txt* rhst = dns_resolve_rhsbl_txt(ctx, "spam.example.", "rhs.test.");
  ASSERT_NE(rhst, nullptr) << dns_get_status(ctx);
  EXPECT_STREQ(reinterpret_cast<const char*>(rhst->dnstxt_txt[0].txt), "spam domain");

  // Asynchronous: the callback gets the typed block.
  struct Got {
    // Kept apart from `nrr` so that a callback with a null result still ends the wait, leaving
    // `nrr` at -1.
    bool called = false;
    int nrr = -1;
  } got;
  dns_qhdl* qh = dns_submit_a4dnsbl(
      ctx, &listed, "bl.test",
      [](dns_ctx*, dns_qhdl*, dns_rr_a4* r, unsigned, void* d) {
        // The lambda captures nothing, so it can serve as a plain function pointer; its state
        // arrives through the data argument.
        auto* g = static_cast<Got*>(d);
        g->called = true;
        g->nrr = r != nullptr ? r->dnsa4_nrr : -1;
      },
      &got);
  ASSERT_NE(qh, nullptr);
  // Submitting only queues the query. The context must be driven until the callback has run, and
  // `got` must stay alive until then.
  ASSERT_TRUE(dns_engine_test::Drive(ctx, [&] { return got.called; }));
  EXPECT_EQ(got.nrr, 1);

  // Domain and zone names whose wire forms add up to 256 bytes (one shared
  // zero byte) still make a 255-byte name; one byte more is refused.
  const std::string labels = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + ".";
  // Three labels of 63 take 3 * 64 = 192 bytes, 52 letters take 53 and the zero byte makes 246.
  // "rhs.test" takes 10, and sharing the zero gives 246 + 10 - 1 = 255. NXDOMAIN shows that the
  // query was really sent and answered.
  EXPECT_EQ(dns_resolve_rhsbl(ctx, (labels + std::string(52, 'd')).c_str(), "rhs.test"), nullptr);
  EXPECT_EQ(dns_get_status(ctx), DNS_E_NXDOMAIN);
  dns_destroy(ctx);
}

TEST(DnsRr, QueryNamesThatCannotBeBuilt) {
  // No server is given and the context is not opened, since each call must fail while the name is
  // being built.
  dns_ctx* ctx = OpenCtx({});
  const std::string labels = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + ".";
  const std::string long_zone = labels + std::string(63, 'd');  // 255 bytes in wire form: nothing fits in front
  in_addr ip{};
  in6_addr ip6{};
  struct Case {
    const char* what;
    // The calls return different block and query types; casting each to void* lets one table hold
    // them all, as null is the result expected from each.
    std::function<void*()> call;
  };
  const Case cases[] = {
      {"SRV of a relative name", [&] { return static_cast<void*>(dns_resolve_srv(ctx, "test", "sip", "udp", 0)); }},
      {"SRV service of two labels",
       [&] { return static_cast<void*>(dns_resolve_srv(ctx, "test.", "sip.x", "udp", 0)); }},
      {"SRV empty protocol", [&] { return static_cast<void*>(dns_resolve_srv(ctx, "test.", "sip", "", 0)); }},
      {"SRV null protocol", [&] { return static_cast<void*>(dns_resolve_srv(ctx, "test.", "sip", nullptr, 0)); }},
      {"SRV service of 61 bytes",
       [&] { return static_cast<void*>(dns_resolve_srv(ctx, "test.", std::string(61, 's').c_str(), "udp", 0)); }},
      {"SRV relative name alone",
       [&] { return static_cast<void*>(dns_resolve_srv(ctx, "_sip._udp.test", nullptr, nullptr, 0)); }},
      {"SRV submitted with a relative name",
       [&] { return static_cast<void*>(dns_submit_srv(ctx, "test", "sip", "udp", 0, nullptr, nullptr)); }},
      {"rhsbl one byte too long",
       [&] { return static_cast<void*>(dns_resolve_rhsbl(ctx, (labels + std::string(53, 'd')).c_str(), "rhs.test")); }},
      {"rhsbl submitted one byte too long",
       [&] {
         return static_cast<void*>(
             dns_submit_rhsbl_txt(ctx, (labels + std::string(53, 'd')).c_str(), "rhs.test", nullptr, nullptr));
       }},
      {"rhsbl empty label", [&] { return static_cast<void*>(dns_resolve_rhsbl(ctx, "a..b", "rhs.test")); }},
      {"a4dnsbl zone too long", [&] { return static_cast<void*>(dns_resolve_a4dnsbl(ctx, &ip, long_zone.c_str())); }},
      {"a6dnsbl zone too long",
       [&] { return static_cast<void*>(dns_submit_a6dnsbl(ctx, &ip6, long_zone.c_str(), nullptr, nullptr)); }},
      {"a4dnsbl null zone", [&] { return static_cast<void*>(dns_resolve_a4dnsbl_txt(ctx, &ip, nullptr)); }},
      {"a6ptr null address", [&] { return static_cast<void*>(dns_resolve_a6ptr(ctx, nullptr)); }},
  };
  for (const Case& c : cases) {
    // Clears what the previous case left, so DNS_E_BADQUERY must come from this call. The submit
    // calls are expected to report it at once as well, with no callback involved.
    dns_set_status(ctx, 0);
    EXPECT_EQ(c.call(), nullptr) << c.what;
    EXPECT_EQ(dns_get_status(ctx), DNS_E_BADQUERY) << c.what;
  }
  dns_destroy(ctx);
}

using dns_engine_test::RdataTexts;

// The last two queries work as a pair. "test SOA" is captured for its dnspython reading and has no
// parser. "a.test TXT" finds no TXT, so its reply carries the zone's SOA in the authority section,
// which dns_parse_soa must find.
TEST(DnsRr, TypedParsersAgreeWithDnspython) {
  // Each reply is parsed by the typed parser and compared with dnspython's
  // reading of the same bytes. The SOA of a negative answer is compared
  // with dnspython's SOA answer of the zone.
  struct Query {
    const char* question;
    int type;
    // Null for an entry whose capture is used only as the expected value of another entry.
    dns_parse_fn* parse;
    // An index into `queries`, so inserting or reordering entries means updating these numbers.
    int py_of;  // the capture whose dnspython answer holds the expected records
  };
  const Query queries[] = {
      {"a.test A", DNS_T_A, dns_parse_a4, 0},
      {"five.test A", DNS_T_A, dns_parse_a4, 1},
      {"v6.test AAAA", DNS_T_AAAA, dns_parse_a6, 2},
      {"1.2.0.192.in-addr.arpa PTR", DNS_T_PTR, dns_parse_ptr, 3},
      {"test MX", DNS_T_MX, dns_parse_mx, 4},
      {"txt.test TXT", DNS_T_TXT, dns_parse_etxt, 5},
      {"_sip._udp.test SRV", DNS_T_SRV, dns_parse_srv, 6},
      {"naptr.test NAPTR", DNS_T_NAPTR, dns_parse_naptr, 7},
      {"test NS", DNS_T_NS, dns_parse_ns, 8},
      {"test SOA", DNS_T_SOA, nullptr, 9},
      {"a.test TXT", DNS_T_SOA, dns_parse_soa, 9},
  };
  orlinde_test::TempDir dir("dns_rr");
  std::vector<std::string> args = {orlinde_test::PeerScript("dns_peer.py"), "capture",
                                   std::string(ORLINDE_TEST_DATA) + "/dns/zone.conf", dir.file("cap")};
  // The order of the questions matters: capture files are named after the index, cap/0.bin and
  // cap/0.py for the first.
  for (const Query& q : queries) args.push_back(q.question);
  const auto run = orlinde_test::RunCommand(orlinde_test::ShellQuote(ORLINDE_PYTHON) + " " +
                                            orlinde_test::ShellCommand(args));
  // Exit status 77 is the usual way for a test script to say it was skipped; other non-zero values
  // fail below.
  if (run.status == 77) GTEST_SKIP() << "unbound, dig or dnspython is not installed (see scripts/setup)";
  ASSERT_EQ(run.status, 0) << "dns_peer.py capture failed";
  for (size_t i = 0; i < std::size(queries); ++i) {
    const Query& q = queries[i];
    if (q.parse == nullptr) continue;
    const std::string wire = orlinde_test::ReadFile(dir.file("cap/" + std::to_string(i) + ".bin"));
    ASSERT_GT(wire.size(), 12u) << q.question;
    const auto* pkt = reinterpret_cast<const dnsc_t*>(wire.data());
    const dnsc_t* cur = pkt + 12;
    dns_rr question;
    // Starts after the 12-byte header and moves `cur` past the question. The parser then begins at
    // the first answer record and takes the query name from `question`.
    ASSERT_EQ(dns_getrr(pkt, &cur, pkt + wire.size(), 0, &question), 0) << q.question;
    // The parser builds a structure with pointers in this buffer, so the storage must be aligned
    // for it.
    alignas(16) char buf[4096];
    // Passed by address: on entry it names the caller's buffer, and afterwards it is read as the
    // finished block.
    void* out = buf;
    const int n = q.parse(nullptr, nullptr, question.dnsrr_dn, pkt, cur, pkt + wire.size(), &out, sizeof buf);
    ASSERT_GT(n, 0) << q.question;

    // dnspython: "owner ttl class type rdata...", aliases included.
    std::vector<std::string> want;
    int min_ttl = 0x7FFFFFFF;
    std::string owner;
    // The type is the word after the space in the question. The SOA entry asks for TXT, so its
    // type has to be named here.
    const char* type_text = q.type == DNS_T_SOA ? "SOA" : std::strchr(q.question, ' ') + 1;
    for (const std::string& line :
         orlinde_test::SplitLines(orlinde_test::ReadFile(dir.file("cap/" + std::to_string(q.py_of) + ".py")))) {
      std::istringstream in(line);
      std::string own, ttl, cls, typ, rest;
      in >> own >> ttl >> cls >> typ >> std::ws;
      std::getline(in, rest);
      // Done before the type filter, so aliases count too: the TTL of a block is the smallest
      // along the whole chain.
      min_ttl = std::min(min_ttl, std::stoi(ttl));
      if (typ != type_text) continue;
      // Owner of the records wanted, which after an alias is the final name and not the one asked
      // for.
      owner = own;
      want.push_back(rest);
    }
    std::sort(want.begin(), want.end());
    ASSERT_FALSE(want.empty()) << q.question;
    EXPECT_EQ(RdataTexts(q.type, out), want) << q.question;
    // Views the block through the generic type to read the name, TTL and record count, whatever
    // typed parser made it.
    const auto* head = static_cast<const dns_rr_null*>(out);
    if (q.type == DNS_T_SOA) {
      // The parsers leave out the final dot that dnspython prints, so it is added for the
      // comparison. The TTL is not compared, because the expected record comes from a different
      // query.
      EXPECT_EQ(std::string(static_cast<const dns_rr_soa*>(out)->dnssoa_zone) + ".", owner) << q.question;
      continue;
    }
    EXPECT_EQ(std::string(head->dnsn_cname) + ".", owner) << q.question;
    EXPECT_EQ(head->dnsn_ttl, min_ttl) << q.question;
    EXPECT_EQ(static_cast<size_t>(head->dnsn_nrr), want.size()) << q.question;
  }
}

// A reply for q.example. with the given answer records (owner, type,
// data); owners are written uncompressed.
struct Rec {
  std::string owner;
  int type;
  // Record data as it goes on the wire, without the length field, which Reply() adds.
  std::string data;
};

// Turns dotted text into length-prefixed labels: "q.example" becomes 1 q 7 example 0, 11 bytes in
// all. An empty string gives just the zero byte. Label lengths are not checked, so callers must
// keep them to 63.
std::string Wire(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('.', i);
    if (j == std::string::npos) j = text.size();
    out += static_cast<char>(j - i);
    out += text.substr(i, j - i);
    i = j + 1;
  }
  return out + '\0';
}

std::string Reply(const std::vector<Rec>& an, int qtype, const std::vector<Rec>& ns = {}) {
  // ID 0, flags 0x8180 and a question count of 1. The explicit length is needed because the
  // literal contains zero bytes, which would otherwise end it early.
  std::string p("\x00\x00\x81\x80\x00\x01", 6);
  p += static_cast<char>(0);
  // Only the low byte of each count is written, which is enough for up to 255 records in a
  // section.
  p += static_cast<char>(an.size());
  p += static_cast<char>(0);
  p += static_cast<char>(ns.size());
  p += std::string(2, '\0');
  // The high byte of the type is fixed at zero, so this helper can only express types below 256.
  p += Wire("q.example") + std::string("\x00", 1) + static_cast<char>(qtype) + std::string("\x00\x01", 2);
  std::vector<Rec> all = an;
  // Authority records must follow all answers, because a reader tells the sections apart purely by
  // the counts in the header.
  all.insert(all.end(), ns.begin(), ns.end());
  for (const Rec& r : all) {
    // After the type come class 1 (IN) and the TTL 0x0000012c, which is 300 seconds.
    p += Wire(r.owner) + std::string("\x00", 1) + static_cast<char>(r.type) + std::string("\x00\x01\x00\x00\x01\x2c", 6);
    p += static_cast<char>(r.data.size() >> 8);
    p += static_cast<char>(r.data.size() & 0xFF);
    p += r.data;
  }
  return p;
}

// SOA data: the two names, then `nums` bytes (20 is the right count) of
// serial 1, refresh 2, retry 3, expire 4 and minimum 5.
std::string Soa(const std::string& mname, const std::string& rname, size_t nums) {
  std::string n;
  // Each number is three zero bytes and its value, that is, a big-endian 32-bit integer.
  for (char v = 1; v <= 5; ++v) n += std::string("\x00\x00\x00", 3) + v;
  // Cuts or pads the 20 bytes: 19 loses the last byte of the minimum, and 21 gains a stray 7 at
  // the end.
  n.resize(nums, '\x07');
  return Wire(mname) + Wire(rname) + n;
}

int Parse(dns_parse_fn* fn, const std::string& pkt, void* buf, int size, void** out = nullptr) {
  const auto* b = reinterpret_cast<const dnsc_t*>(pkt.data());
  const std::string q = Wire("q.example");
  const auto* qdn = reinterpret_cast<const dnsc_t*>(q.data());
  void* result = buf;
  // The cursor skips the header, the question name and its 4 bytes of type and class: 12 + 11 + 4
  // = 27, the first answer record. This holds only for packets built by Reply(), whose question is
  // q.example. The context is null, so the block has to go into the caller's buffer.
  const int rc = fn(nullptr, nullptr, qdn, b, b + 12 + q.size() + 4, b + pkt.size(), &result, size);
  if (out != nullptr) *out = result;
  return rc;
}

TEST(DnsRr, MalformedAndMissingRecords) {
  const std::string cname_a = Wire("a.example");
  struct Case {
    const char* what;
    dns_parse_fn* fn;
    std::vector<Rec> an;
    int qtype;
    // In this table -3 goes with data that is malformed or contradictory, and -5 with a
    // well-formed reply that has no record for the query.
    int rc;
    // Defaulted so that cases without authority records can leave it out.
    std::vector<Rec> ns{};
  };
  const std::string soa = Soa("ns.example", "host.example", 20);
  // Order 100 and preference 10, the fixed start of NAPTR data; the cases below append strings
  // that break in different places.
  const std::string naptr_head("\x00\x64\x00\x0a", 4);
  // The length bytes do the damage in several cases. The TXT data ends with a string claiming 5
  // bytes when 2 remain, the SRV target has a label doing the same, and the first NAPTR claims a
  // 9-byte expression with nothing after it. The zone cases depend on ancestry: "example" contains
  // q.example, while "other" and "x.q.example" do not.
  const Case cases[] = {
      {"A of 5 bytes", dns_parse_a4, {{"q.example", DNS_T_A, std::string("\x01\x02\x03\x04\x05", 5)}}, DNS_T_A, -3},
      {"alias to a name without A", dns_parse_a4, {{"q.example", DNS_T_CNAME, cname_a}}, DNS_T_A, -5},
      {"AAAA of 4 bytes", dns_parse_a6, {{"q.example", DNS_T_AAAA, "abcd"}}, DNS_T_AAAA, -3},
      {"TXT string past its data", dns_parse_txt, {{"q.example", DNS_T_TXT, std::string("\x02" "ab\x05" "cd", 6)}},
       DNS_T_TXT, -3},
      {"MX name with trailing bytes", dns_parse_mx, {{"q.example", DNS_T_MX, std::string("\x00\x0a", 2) + cname_a + "x"}},
       DNS_T_MX, -3},
      {"MX shorter than its preference", dns_parse_mx, {{"q.example", DNS_T_MX, std::string("\x00", 1)}}, DNS_T_MX, -3},
      {"SRV name running past the data", dns_parse_srv, {{"q.example", DNS_T_SRV, std::string("\x00\x01\x00\x02\x00\x03\x05" "ab", 9)}},
       DNS_T_SRV, -3},
      {"PTR of another owner", dns_parse_ptr, {{"other.example", DNS_T_PTR, cname_a}}, DNS_T_PTR, -5},
      {"NAPTR string past its data", dns_parse_naptr,
       {{"q.example", DNS_T_NAPTR, naptr_head + std::string("\x01S\x00\x09", 4)}}, DNS_T_NAPTR, -3},
      {"NAPTR without its replacement", dns_parse_naptr,
       {{"q.example", DNS_T_NAPTR, naptr_head + std::string("\x01S\x00\x00", 4)}}, DNS_T_NAPTR, -3},
      {"NAPTR name with trailing bytes", dns_parse_naptr,
       {{"q.example", DNS_T_NAPTR, naptr_head + std::string("\x01S\x00\x00", 4) + cname_a + "x"}}, DNS_T_NAPTR, -3},
      {"NAPTR shorter than order and preference", dns_parse_naptr,
       {{"q.example", DNS_T_NAPTR, std::string("\x00\x01\x00", 3)}}, DNS_T_NAPTR, -3},
      {"two SOA of the query's zones", dns_parse_soa, {}, DNS_T_A, -3,
       {{"example", DNS_T_SOA, soa}, {"q.example", DNS_T_SOA, soa}}},
      {"SOA of an unrelated zone", dns_parse_soa, {}, DNS_T_A, -5, {{"other", DNS_T_SOA, soa}}},
      {"SOA of a child zone", dns_parse_soa, {}, DNS_T_A, -5, {{"x.q.example", DNS_T_SOA, soa}}},
      {"SOA numbers one byte short", dns_parse_soa, {}, DNS_T_A, -3,
       {{"example", DNS_T_SOA, Soa("ns.example", "host.example", 19)}}},
      {"SOA numbers one byte long", dns_parse_soa, {}, DNS_T_A, -3,
       {{"example", DNS_T_SOA, Soa("ns.example", "host.example", 21)}}},
      {"SOA in the answer section only", dns_parse_soa, {{"q.example", DNS_T_SOA, soa}}, DNS_T_SOA, -5},
  };
  for (const Case& c : cases) {
    // Large enough for each of these blocks, so the result reflects the data and not a lack of
    // room.
    alignas(16) char buf[1024];
    EXPECT_EQ(Parse(c.fn, Reply(c.an, c.qtype, c.ns), buf, sizeof buf), c.rc) << c.what;
  }
}

TEST(DnsRr, CallerBufferBoundsAndAliasTtl) {
  // q CNAME a with TTL 60, a A 1.2.3.4 with TTL 300.
  std::string pkt = Reply({{"q.example", DNS_T_CNAME, Wire("a.example")}, {"a.example", DNS_T_A, "\x01\x02\x03\x04"}}, DNS_T_A);
  // Offset of the last TTL byte of the first record: header 12, question 11 + 4, owner 11, type
  // and class 4, then 3 more, which makes 45.
  const size_t ttl_low = 12 + Wire("q.example").size() + 4 + Wire("q.example").size() + 4 + 3;
  // Reply() wrote 300 as 0x012c, so the byte above must be cleared too; changing the low byte
  // alone would leave 256 + 60 = 316.
  pkt[ttl_low - 1] = 0;
  pkt[ttl_low] = 60;
  alignas(16) char buf[512];
  void* out = nullptr;
  const int n = Parse(dns_parse_a4, pkt, buf, sizeof buf, &out);
  ASSERT_GT(n, 0);
  const auto* a = static_cast<const dns_rr_a4*>(out);
  EXPECT_EQ(a->dnsa4_nrr, 1);
  // The smaller of the alias's 60 and the address's 300, even though the address record itself
  // could be kept longer.
  EXPECT_EQ(a->dnsa4_ttl, 60);
  EXPECT_STREQ(a->dnsa4_cname, "a.example");
  EXPECT_STREQ(a->dnsa4_qname, "q.example");
  EXPECT_EQ(Addr(a->dnsa4_addr[0]), "1.2.3.4");
  // For a caller's buffer this is the size that was offered, while the written field is what the
  // block used and equals the return value.
  EXPECT_EQ(a->dnsa4_size, sizeof buf);
  EXPECT_EQ(a->dnsa4_written, static_cast<unsigned>(n));

  // One byte short: -20 and the buffer untouched.
  alignas(16) char small[512];
  // A known fill makes any stray write visible: the count below must find the pattern in the whole
  // array.
  std::memset(small, 0x5A, sizeof small);
  // `n` is the exact need reported by the successful call, so n - 1 tests the boundary itself.
  EXPECT_EQ(Parse(dns_parse_a4, pkt, small, n - 1), DNS_E_NOBUFS);
  EXPECT_EQ(std::count(small, small + sizeof small, 0x5A), static_cast<long>(sizeof small));
  // No buffer and no context.
  EXPECT_EQ(Parse(dns_parse_a4, pkt, nullptr, 0), DNS_E_INVAL);

  // The raw packet block copies the reply whole; a buffer one byte short
  // is refused untouched.
  const int np = Parse(dns_parse_pkt, pkt, buf, sizeof buf, &out);
  // The result covers the structure and the packet behind it, with no padding added at the end.
  ASSERT_EQ(np, static_cast<int>(sizeof(dns_rr_pkt) + pkt.size()));
  const auto* raw = static_cast<const dns_rr_pkt*>(out);
  EXPECT_EQ(raw->dnspkt_psize, pkt.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(DNS_RR_PKT_DATA(raw)), pkt.size()), pkt);
  std::memset(small, 0x5A, sizeof small);
  EXPECT_EQ(Parse(dns_parse_pkt, pkt, small, np - 1), DNS_E_NOBUFS);
  EXPECT_EQ(std::count(small, small + sizeof small, 0x5A), static_cast<long>(sizeof small));

  // TXT strings are joined with a NUL after them.
  const std::string txt = Reply({{"q.example", DNS_T_TXT, std::string("\x02" "ab\x02" "cd", 6)}}, DNS_T_TXT);
  ASSERT_GT(Parse(dns_parse_txt, txt, buf, sizeof buf, &out), 0);
  const auto* t = static_cast<const dns_rr_txt*>(out);
  ASSERT_EQ(t->dnstxt_nrr, 1);
  EXPECT_EQ(t->dnstxt_txt[0].len, 4);
  // Reads 5 bytes although the length is 4, in order to check the NUL as well.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(t->dnstxt_txt[0].txt), 5), std::string("abcd\0", 5));
}

TEST(DnsRr, RawTxtNaptrAndSoaFields) {
  alignas(16) char buf[1024];
  void* out = nullptr;

  // Raw TXT keeps the length bytes and adds no NUL; an empty record is an
  // entry of length 0.
  const std::string txt = Reply({{"q.example", DNS_T_TXT, std::string("\x02" "ab\x02" "cd", 6)},
                                 {"q.example", DNS_T_TXT, ""}},
                                DNS_T_TXT);
  // The same 6 bytes as in the joined TXT test, so the two forms can be compared: length 6 with
  // both length bytes here, length 4 without them there.
  ASSERT_GT(Parse(dns_parse_etxt, txt, buf, sizeof buf, &out), 0);
  const auto* t = static_cast<const dns_rr_txt*>(out);
  ASSERT_EQ(t->dnstxt_nrr, 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(t->dnstxt_txt[0].txt), static_cast<size_t>(t->dnstxt_txt[0].len)),
            std::string("\x02" "ab\x02" "cd", 6));
  EXPECT_EQ(t->dnstxt_txt[1].len, 0);

  // NAPTR: order and preference big-endian, the three strings (one empty)
  // and the replacement, reached through an alias.
  const std::string naptr =
      std::string("\x01\x02\x00\x0a", 4) + "\x01S" + "\x07SIP+D2U" + std::string("\x00", 1) + Wire("_sip._udp.example");
  const std::string np = Reply({{"q.example", DNS_T_CNAME, Wire("n.example")}, {"n.example", DNS_T_NAPTR, naptr}}, DNS_T_NAPTR);
  const int n = Parse(dns_parse_naptr, np, buf, sizeof buf, &out);
  ASSERT_GT(n, 0);
  const auto* na = static_cast<const dns_rr_naptr*>(out);
  ASSERT_EQ(na->dnsnaptr_nrr, 1);
  // The bytes 01 02 read as 1 * 256 + 2 = 258; a byte-swapped read would give 513.
  EXPECT_EQ(na->dnsnaptr_naptr[0].order, 258);
  EXPECT_EQ(na->dnsnaptr_naptr[0].preference, 10);
  EXPECT_STREQ(na->dnsnaptr_naptr[0].flags, "S");
  EXPECT_STREQ(na->dnsnaptr_naptr[0].service, "SIP+D2U");
  // An empty string in the record becomes an empty C string and not a null pointer.
  EXPECT_STREQ(na->dnsnaptr_naptr[0].regexp, "");
  EXPECT_STREQ(na->dnsnaptr_naptr[0].replacement, "_sip._udp.example");
  // After an alias this is the name that owns the record, while `dnsnaptr_qname` below stays the
  // name asked for.
  EXPECT_STREQ(na->dnsnaptr_cname, "n.example");
  EXPECT_STREQ(na->dnsnaptr_qname, "q.example");
  alignas(16) char small[1024];
  std::memset(small, 0x5A, sizeof small);
  // The strings and names are part of the size needed, so one byte less must fail before anything
  // is written.
  EXPECT_EQ(Parse(dns_parse_naptr, np, small, n - 1), DNS_E_NOBUFS);
  EXPECT_EQ(std::count(small, small + sizeof small, 0x5A), static_cast<long>(sizeof small));

  // SOA: the record of the query's own zone is taken, others ignored.
  const std::string sp = Reply({}, DNS_T_A,
                               {{"other", DNS_T_SOA, Soa("ns.other", "h.other", 20)},
                                {"example", DNS_T_SOA, Soa("ns.example", "host.example", 20)}});
  // The zone of "other" does not contain q.example, so its SOA is passed over although it comes
  // first; "example" does contain it.
  const int ns = Parse(dns_parse_soa, sp, buf, sizeof buf, &out);
  ASSERT_GT(ns, 0);
  const auto* soa = static_cast<const dns_rr_soa*>(out);
  EXPECT_STREQ(soa->dnssoa_zone, "example");
  EXPECT_STREQ(soa->dnssoa_mname, "ns.example");
  EXPECT_STREQ(soa->dnssoa_rname, "host.example");
  // All five numbers differ, so a mix-up between two fields cannot go unnoticed.
  EXPECT_EQ(std::vector<uint32_t>({soa->dnssoa_serial, soa->dnssoa_refresh, soa->dnssoa_retry, soa->dnssoa_expire,
                                   soa->dnssoa_minimum}),
            (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(soa->dnssoa_written, static_cast<unsigned>(ns));
  std::memset(small, 0x5A, sizeof small);
  EXPECT_EQ(Parse(dns_parse_soa, sp, small, ns - 1), DNS_E_NOBUFS);
  EXPECT_EQ(std::count(small, small + sizeof small, 0x5A), static_cast<long>(sizeof small));
  // With neither a buffer nor a context there is nowhere to put a block, which is reported as a
  // bad argument and not as a short buffer.
  EXPECT_EQ(Parse(dns_parse_soa, sp, nullptr, 0), DNS_E_INVAL);
}

}  // namespace
