// Query objects, handles, keys, the query table, and request packets read
// back by dnspython and by drill (ldnsutils).
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "dns_ctx_internal.h"

namespace {

using orlinde_test::Hex;
using orlinde_test::RunCommand;
using orlinde_test::RunPython;
using orlinde_test::ShellQuote;

// Turns dotted text into the binary name the engine takes. The string's size counts the closing
// zero byte: "a.bc" gives 01 61 02 62 63 00, six bytes. Several tests do arithmetic on that size.
// A name that does not parse fails the check and yields an empty string.
std::string Wire(const char* text) {
  dnsc_t dn[DNS_MAXDN];
  const int n = dns_ptodn(text, 0, dn, sizeof dn, nullptr);
  EXPECT_GT(n, 0) << text;
  return std::string(reinterpret_cast<const char*>(dn), n > 0 ? static_cast<size_t>(n) : 0);
}
// Borrows the string's bytes, so the string has to outlive the pointer. A temporary such as
// Dn(Wire("Q.EXAMPLE")) lasts only to the end of the full expression it stands in.
const dnsc_t* Dn(const std::string& w) { return reinterpret_cast<const dnsc_t*>(w.data()); }

// The whole union is cleared first, so bytes that the IPv4 form does not set are zero rather than
// stack leftovers. The port is given in host order and stored in network order; ip has to be
// dotted IPv4, as the parse result is not checked.
dns_sockaddr Sa(const char* ip, int port) {
  dns_sockaddr sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin.sin_family = AF_INET;
  sa.sin.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &sa.sin.sin_addr);
  return sa;
}

// Gives each test its own context, created and reset but not opened. A test that needs the query
// table therefore initialises it itself.
class DnsQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = dns_new(nullptr);
    ASSERT_NE(ctx_, nullptr);
    dns_reset(ctx_);
  }
  void TearDown() override { dns_destroy(ctx_); }

  // A sorted server list of the given addresses (port 53), from the pool.
  dns_serv* Servers(const std::vector<const char*>& ips) {
    std::vector<dns_sockaddr> sas;
    for (const char* ip : ips) sas.push_back(Sa(ip, 53));
    dns_serv* list = nullptr;
    // The length argument is in bytes, not a count of addresses. The caller owns the returned list
    // and gives it back with dns_svlist_free.
    EXPECT_GE(dns_query_fillserv(ctx_, sas.data(), static_cast<unsigned>(sas.size() * sizeof(dns_sockaddr)), &list,
                                 nullptr),
              0);
    return list;
  }

  dns_ctx* ctx_ = nullptr;
};

// Builds a query for several flag combinations, fills the optional parts that each combination
// brings, and frees it. The search domain is added before any query is made, so that dnsc_srchmax
// already covers it.
TEST_F(DnsQuery, NewQueriesAndTheirBlocks) {
  const std::string name = Wire("www.Example.com");
  ASSERT_EQ(dns_add_srch(ctx_, "a-rather-long-search-domain.example"), 0);
  const struct {
    uint32_t flags;
    bool shared;
  } kCases[] = {{0, false}, {DNS_SRCH, false}, {DNS_RCRS, false}, {DNS_SRCH | DNS_RCRS, true}, {DNS_NOCH, true}};
  for (const auto& c : kCases) {
    // The flags are combined unsigned and then cast, because the engine takes them signed and
    // DNS_SRCH occupies the sign bit.
    const int32_t flags = static_cast<int32_t>(c.flags | (c.shared ? DNS_SHARED : 0));
    dns_query* q = dns_query_new(ctx_, flags, DNS_C_IN, DNS_T_MX, Dn(name));
    ASSERT_NE(q, nullptr);
    // The name being asked starts out as the query's own stored copy. The next check compares
    // bytes, so the capital E of "Example" has to survive the copy.
    EXPECT_EQ(q->dnsq_qdn, q->dnsq_dn);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(q->dnsq_dn), name.size()), name);
    // A new query has a zero deadline and belongs to no table until it is scheduled.
    EXPECT_EQ(dns_timecmp_w(q->dnsq_deadline, dns_tv_zero), 0);
    EXPECT_FALSE(dns_query_scheduled(q));
    EXPECT_EQ(q->dnsq_typ, DNS_T_MX);
    EXPECT_EQ(q->dnsq_cls, DNS_C_IN);
    EXPECT_TRUE(dns_dl_empty(&q->dnsq_requests));
    if ((c.flags & DNS_SRCH) != 0 && (c.flags & DNS_RCRS) == 0) {
      // Room for the longest suffix after the name.
      std::memset(q->dnsq_dn + name.size() - 1, 'x', static_cast<size_t>(ctx_->dnsc_srchmax));
    }
    // Fills the recursion state by hand with one name server in an array of two slots and one
    // alias. The blocks come from dns_calloc and dns_dndup because dns_query_free is to release
    // them along with the query.
    if ((c.flags & DNS_RCRS) != 0) {
      dns_rc* rc = dns_query_rc(q);
      EXPECT_TRUE(dns_dl_empty(&rc->dnsrc_cnames));
      rc->dnsrc_ns = static_cast<dnsc_t**>(dns_calloc(2, sizeof(dnsc_t*)));
      rc->dnsrc_nsl = 2;
      rc->dnsrc_ns[0] = dns_dndup(Dn(name));
      rc->dnsrc_nns = 1;
      auto* cn = static_cast<dns_cn*>(dns_calloc(1, sizeof(dns_cn) + name.size()));
      dns_dl_insert_before(&rc->dnsrc_cnames, &cn->dnscn_link);
    }
    // A shared query has its handles taken from the context's pool, and the first one attached is
    // the prime. When h1 goes, h2 takes over that role. Both are returned before the query itself
    // is freed.
    if (c.shared) {
      dns_qhdl* h1 = dns_qhdl_new(&ctx_->dnsc_hpool, q);
      dns_qhdl* h2 = dns_qhdl_new(&ctx_->dnsc_hpool, q);
      ASSERT_TRUE(h1 != nullptr && h2 != nullptr);
      EXPECT_EQ(dns_qisprime(h1), 1);
      EXPECT_EQ(dns_qisprime(h2), 0);
      EXPECT_EQ(dns_qdn(h2), q->dnsq_qdn);
      dns_qhdl_free(&ctx_->dnsc_hpool, h1);
      EXPECT_EQ(dns_qisprime(h2), 1);
      dns_qhdl_free(&ctx_->dnsc_hpool, h2);
    } else {
      // An unshared query carries a single handle inside itself, which points back to the query
      // and is always prime, so nothing comes from the pool.
      EXPECT_EQ(q->dnsq_hdl.dnsqh_q, q);
      EXPECT_EQ(dns_qisprime(&q->dnsq_hdl), 1);
    }
    dns_query_free(ctx_, q);  // the name-server names and aliases go with it
  }
  EXPECT_EQ(dns_nqhandle(ctx_), 0u);
}

// Sets the counters directly to values whose sums need a wider type than the fields hold, and
// checks that the accessors hide what is internal to the engine.
TEST_F(DnsQuery, HandleAccessors) {
  const std::string name = Wire("a.example");
  dns_query* q = dns_query_new(ctx_, static_cast<int32_t>(DNS_NOCH | DNS_TRYCACHE), DNS_C_IN, DNS_T_A, Dn(name));
  ASSERT_NE(q, nullptr);
  int data = 0;
  q->dnsq_hdl.dnsqh_cbdata = &data;
  q->dnsq_nsent[0] = 3;
  q->dnsq_nsent[1] = 65535;
  q->dnsq_nbrcvd[0] = 4000000000u;
  q->dnsq_nbrcvd[1] = 4000000000u;
  // DNS_TRYCACHE was passed at creation but is an internal flag, so only DNS_NOCH is reported
  // back.
  EXPECT_EQ(dns_qflags(&q->dnsq_hdl), static_cast<int>(DNS_NOCH));
  // 3 + 65535 = 65538 no longer fits 16 bits, and below it 4000000000 twice gives 8000000000,
  // which no longer fits 32. Both sums must be widened before adding.
  EXPECT_EQ(dns_qnsent(&q->dnsq_hdl), 65538u);
  EXPECT_EQ(dns_qnbrcvd(&q->dnsq_hdl), 8000000000u);
  EXPECT_EQ(dns_qudata(&q->dnsq_hdl), &data);
  q->dnsq_flags |= DNS_STAT;  // the engine's own queries have no owner data
  EXPECT_EQ(dns_qudata(&q->dnsq_hdl), nullptr);
  dns_query_free(ctx_, q);
}

TEST_F(DnsQuery, HandlePoolServesChunksOfEight) {
  const std::string name = Wire("a.example");
  dns_query* q = dns_query_new(ctx_, DNS_SHARED, DNS_C_IN, DNS_T_A, Dn(name));
  ASSERT_NE(q, nullptr);
  std::vector<dns_qhdl*> hs;
  // Nine handles are one more than a chunk of eight holds, so the pool has to grow to exactly two
  // chunks.
  for (int i = 0; i < 9; ++i) hs.push_back(dns_qhdl_new(&ctx_->dnsc_hpool, q));
  EXPECT_EQ(dns_nqhandle(ctx_), 9u);
  int chunks = 0;
  for (dns_chunk* c = ctx_->dnsc_hpool.dnshl_chunks; c != nullptr; c = c->next) ++chunks;
  EXPECT_EQ(chunks, 2);
  for (dns_qhdl* h : hs) dns_qhdl_free(&ctx_->dnsc_hpool, h);
  EXPECT_EQ(dns_nqhandle(ctx_), 0u);
  // Freeing a handle also unlinks it from its query's list, so the list must be empty before the
  // query goes.
  EXPECT_TRUE(dns_dl_empty(&q->dnsq_shr.dnsqs_hlist));
  dns_query_free(ctx_, q);
}

TEST_F(DnsQuery, KeysDecideSharing) {
  const std::string a = Wire("www.example.com"), a_upper = Wire("WWW.EXAMPLE.com"), b = Wire("mail.example.com");
  // s1 and s2 name the same set of servers, so they must give equal keys; s3 is a strict subset
  // and must not.
  dns_serv* s1 = Servers({"192.0.2.1", "192.0.2.2"});
  dns_serv* s2 = Servers({"192.0.2.2", "192.0.2.1", "192.0.2.2"});  // other order, duplicate
  dns_serv* s3 = Servers({"192.0.2.1"});
  struct Case {
    const char* what;
    const std::string* n1;
    uint32_t f1;
    dns_serv* l1;
    const std::string* n2;
    uint32_t f2;
    dns_serv* l2;
    bool equal;
  };
  // Each row compares two requests that differ in one respect. Flags that do not change which
  // answer is wanted must leave the keys equal, while DNS_NOCH and DNS_DO must separate them.
  const Case kCases[] = {
      {"letter case", &a, 0, nullptr, &a_upper, 0, nullptr, true},
      {"rotation flag", &a, DNS_SERVRRB, nullptr, &a, 0, nullptr, true},
      {"distributed-cache flag", &a, DNS_DCACHE | DNS_NEW, nullptr, &a, 0, nullptr, true},
      {"internal flags", &a, DNS_SHARED | DNS_TRYCACHE, nullptr, &a, 0, nullptr, true},
      {"no-cache flag", &a, DNS_NOCH, nullptr, &a, 0, nullptr, false},
      {"DNSSEC-OK flag", &a, DNS_DO, nullptr, &a, 0, nullptr, false},
      {"name", &a, 0, nullptr, &b, 0, nullptr, false},
      {"servers in any order", &a, 0, s1, &a, 0, s2, true},
      {"fewer servers", &a, 0, s1, &a, 0, s3, false},
      {"servers against none", &a, 0, s3, &a, 0, nullptr, false},
  };
  for (const Case& c : kCases) {
    const int cmp = dns_query_cmp(Dn(*c.n1), DNS_C_IN, DNS_T_A, static_cast<int32_t>(c.f1), c.l1, Dn(*c.n2), DNS_C_IN,
                                  DNS_T_A, static_cast<int32_t>(c.f2), c.l2);
    const int back = dns_query_cmp(Dn(*c.n2), DNS_C_IN, DNS_T_A, static_cast<int32_t>(c.f2), c.l2, Dn(*c.n1),
                                   DNS_C_IN, DNS_T_A, static_cast<int32_t>(c.f1), c.l1);
    EXPECT_EQ(cmp == 0, c.equal) << c.what;
    // Swapping the arguments has to flip the sign. For equal keys both sides are false, so the
    // check holds there too.
    EXPECT_EQ(cmp < 0, back > 0) << c.what << ": not antisymmetric";
    uint32_t h1 = 0, h2 = 0;
    ASSERT_EQ(dns_query_hash(ctx_, Dn(*c.n1), DNS_C_IN, DNS_T_A, static_cast<int32_t>(c.f1), c.l1, &h1), 0);
    ASSERT_EQ(dns_query_hash(ctx_, Dn(*c.n2), DNS_C_IN, DNS_T_A, static_cast<int32_t>(c.f2), c.l2, &h2), 0);
    // Only this direction is required: different keys may collide, so nothing is asserted about
    // their hashes.
    if (c.equal) {
      EXPECT_EQ(h1, h2) << c.what << ": equal keys must hash alike";
    }
  }
  // With all else equal the type decides, and A (1) sorts before MX (15).
  EXPECT_LT(dns_query_cmp(Dn(a), DNS_C_IN, DNS_T_A, 0, nullptr, Dn(a), DNS_C_IN, DNS_T_MX, 0, nullptr), 0);
  // The sign bit of the flags compares as a signed number.
  EXPECT_LT(dns_query_cmp(Dn(a), DNS_C_IN, DNS_T_A, static_cast<int32_t>(DNS_SRCH), nullptr, Dn(a), DNS_C_IN, DNS_T_A,
                          0, nullptr),
            0);
  for (dns_serv** l : {&s1, &s2, &s3}) dns_svlist_free(ctx_, l);
  EXPECT_EQ(dns_nserver(ctx_), 0u);
}

// The key bytes and MurmurHash2 (big-endian blocks) against a Python
// rendering of the published algorithm, for keys ending 0 to 3 bytes past
// a multiple of four.
TEST_F(DnsQuery, HashMatchesPythonReference) {
  // The key is 8 bytes plus the name, so these names give lengths of 14, 15, 16, 17 and 23,
  // leaving remainders 2, 3, 0, 1 and 3. A server adds 8 bytes and keeps the remainder.
  const char* kNames[] = {"a.bc", "ab.bc", "abc.bc", "abcd.bc", "x.example.org"};
  dns_serv* servers = Servers({"10.1.2.3"});
  std::string args;
  std::vector<uint32_t> got;
  std::vector<std::string> keys;
  for (const char* n : kNames) {
    for (dns_serv* list : {static_cast<dns_serv*>(nullptr), servers}) {
      const std::string w = Wire(n);
      uint32_t h = 0;
      // DNS_SERVRRB and the low bits 0x77 are there to be masked out; of these flags only DNS_DO
      // may reach the key.
      ASSERT_EQ(dns_query_hash(ctx_, Dn(w), DNS_C_IN, DNS_T_TXT, static_cast<int32_t>(DNS_DO | DNS_SERVRRB | 0x77),
                               list, &h),
                0);
      const size_t len = 8 + w.size() + (list != nullptr ? 8 : 0);
      // The hash call leaves its key in the context's buffer, and the next call overwrites it, so
      // the bytes are copied out as hex at once.
      keys.push_back(Hex(ctx_->dnsc_hbuf, len));
      got.push_back(h);
    }
  }
  // The hash starts from the key length, which amounts to a seed of zero. Whole blocks are read
  // big-endian, but the one to three tail bytes are folded in with the first byte lowest. Python
  // integers do not wrap, hence the masking after each multiplication.
  const std::string code =
      "import sys\n"
      "M = 0x5BD1E995\n"
      "def mm(k):\n"
      "    h = len(k)\n"
      "    i = 0\n"
      "    while len(k) - i >= 4:\n"
      "        x = int.from_bytes(k[i:i+4], 'big')\n"
      "        x = (x * M) & 0xFFFFFFFF; x ^= x >> 24; x = (x * M) & 0xFFFFFFFF\n"
      "        h = ((h * M) & 0xFFFFFFFF) ^ x\n"
      "        i += 4\n"
      "    t = k[i:]\n"
      "    if len(t) == 3: h ^= t[2] << 16\n"
      "    if len(t) >= 2: h ^= t[1] << 8\n"
      "    if len(t) >= 1: h ^= t[0]; h = (h * M) & 0xFFFFFFFF\n"
      "    h ^= h >> 13; h = (h * M) & 0xFFFFFFFF; h ^= h >> 15\n"
      "    return h\n"
      "for a in sys.argv[1:]:\n"
      "    print(mm(bytes.fromhex(a)))\n";
  const auto r = RunPython(code, keys);
  ASSERT_EQ(r.status, 0);
  const auto want = orlinde_test::SplitLines(r.out);
  ASSERT_EQ(want.size(), got.size());
  // The script prints unsigned decimal, one line per key in argument order, which is why the
  // values are compared as text.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(std::to_string(got[i]), want[i]) << keys[i];
  // The key layout: masked flag bytes, zeros, class, type, lower-case name,
  // then family 2 low byte first, address and port.
  EXPECT_EQ(keys[1].substr(0, 16), "00400000" "00010010");
  EXPECT_EQ(keys[1].substr(16), "016102626300" "02000a010203" "0035");
  dns_svlist_free(ctx_, &servers);
}

// Follows five queries through scheduling, lookup, rescheduling, unscheduling and close. Their
// types are 1 to 5, so qs[2] is the one with type 3.
TEST_F(DnsQuery, TableOrdersByDeadlineAndFindsSharedQueries) {
  uint32_t shsize = 7;
  ASSERT_EQ(dns_set_opt(ctx_, DNS_OPT_SHSIZE, &shsize, sizeof shsize), 0);
  dns_qtable* qt = &ctx_->dnsc_qtable;
  ASSERT_EQ(dns_qtable_init(qt, ctx_), 0);
  const std::string n = Wire("q.example");
  const dns_timeval kDeadlines[] = {{50, 0}, {10, 5}, {50, 0}, {10, 4}, {0, 0}};
  std::vector<dns_query*> qs;
  for (const dns_timeval& d : kDeadlines) {
    dns_query* q = dns_query_new(ctx_, DNS_SHARED, DNS_C_IN, DNS_T_A, Dn(n));
    ASSERT_NE(q, nullptr);
    q->dnsq_deadline = d;
    // The type is part of the key, so it is changed before the hash is computed and the query
    // scheduled.
    q->dnsq_typ = static_cast<uint16_t>(qs.size() + 1);  // distinct keys
    qs.push_back(q);
  }
  for (dns_query* q : qs) {
    uint32_t h = 0;
    ASSERT_EQ(dns_query_hash(ctx_, q->dnsq_dn, q->dnsq_cls, q->dnsq_typ, q->dnsq_flags, nullptr, &h), 0);
    dns_qtable_schedule(qt, q, h);
  }
  std::vector<dns_query*> order;
  for (dns_query* q = dns_qtable_first(qt); q != nullptr; q = dns_qtable_next(q)) order.push_back(q);
  EXPECT_EQ(order, (std::vector<dns_query*>{qs[4], qs[3], qs[1], qs[0], qs[2]}));  // ties in scheduling order
  EXPECT_EQ(dns_qtable_last(qt), qs[2]);
  EXPECT_EQ(dns_qtable_prev(qs[0]), qs[1]);
  EXPECT_EQ(dns_qtable_active(qt), 5u);
  EXPECT_EQ(dns_qtable_hashed(qt), 5u);
  EXPECT_EQ(dns_active(ctx_), 5u);

  uint32_t h = 0;
  // The upper-case name must hash like the stored lower-case one. The same hash then serves both
  // lookups: DNS_SERVRRB is not in the key and still matches, while DNS_NOCH is rejected by the
  // key comparison, not by a different hash.
  ASSERT_EQ(dns_query_hash(ctx_, Dn(Wire("Q.EXAMPLE")), DNS_C_IN, 3, 0, nullptr, &h), 0);
  EXPECT_EQ(dns_qtable_search(qt, Dn(Wire("Q.EXAMPLE")), DNS_C_IN, 3, static_cast<int32_t>(DNS_SERVRRB), nullptr, h),
            qs[2]);
  EXPECT_EQ(dns_qtable_search(qt, Dn(Wire("Q.EXAMPLE")), DNS_C_IN, 3, static_cast<int32_t>(DNS_NOCH), nullptr, h),
            nullptr);

  // The new deadline is set before the call, which moves the query to its place by time: 1 s falls
  // between qs[4] at 0 and qs[3] at 10 s. The last argument 1 files it as inactive, so the active
  // count drops to 4 though it stays in the list.
  qs[0]->dnsq_deadline = {1, 0};
  dns_qtable_reschedule(qt, qs[0], 1);
  EXPECT_EQ(dns_qtable_next(qs[4]), qs[0]);
  EXPECT_EQ(dns_qtable_active(qt), 4u);
  EXPECT_EQ(dns_qtable_inactive(qt), 1u);
  dns_qtable_unschedule(qt, qs[2]);
  EXPECT_EQ(dns_qtable_search(qt, Dn(Wire("q.example")), DNS_C_IN, 3, 0, nullptr, h), nullptr);
  // Five were hashed and one is removed. The inactive qs[0] still counts, so 4 remain.
  EXPECT_EQ(dns_qtable_hashed(qt), 4u);
  // Once unscheduled, the query is out of reach of dns_close and the test has to free it.
  dns_query_free(ctx_, qs[2]);
  // Closing the context tears down the queries still scheduled.
  dns_close(ctx_);
  EXPECT_EQ(dns_active(ctx_), 0u);
  EXPECT_EQ(dns_qtable_search(qt, Dn(n), DNS_C_IN, 1, 0, nullptr, 0), nullptr);
}

// Request packets for flag combinations, read back by dnspython and drill.
TEST_F(DnsQuery, RequestPacketsReadByPeers) {
  struct Case {
    uint32_t flags;
    bool edns0;
    const char* peer;  // id flags opcode question edns payload ednsflags
  };
  const Case kCases[] = {
      {0, false, "4660 rd 0 www.example.com. TXT -1"},
      {DNS_NORD, false, "4660 - 0 www.example.com. TXT -1"},
      {DNS_RCRS | DNS_AAONLY, false, "4660 aa 0 www.example.com. TXT -1"},
      {DNS_DCACHE, false, "4660 rd 15 www.example.com. TXT -1"},
      {0, true, "4660 rd 0 www.example.com. TXT 0 1232 0"},
      {DNS_DO, true, "4660 rd 0 www.example.com. TXT 0 1232 32768"},
  };
  uint32_t udp = 1232;
  ASSERT_EQ(dns_set_opt(ctx_, DNS_OPT_UDPSIZE, &udp, sizeof udp), 0);
  const std::string name = Wire("www.example.com");
  std::vector<std::string> packets;
  for (const Case& c : kCases) {
    dns_query* q = dns_query_new(ctx_, static_cast<int32_t>(c.flags), DNS_C_IN, DNS_T_TXT, Dn(name));
    ASSERT_NE(q, nullptr);
    dns_request r;
    // With the rest of the request zeroed, the packet depends only on the id and the EDNS0 mark
    // set below, besides the query's flags.
    std::memset(static_cast<void*>(&r), 0, sizeof r);
    r.dnsr_id = 0x1234;
    r.dnsr_EDNS0 = c.edns0 ? 1 : 0;
    dnsc_t pkt[512];
    const unsigned len = dns_query_pktlen(ctx_, q, &r);
    // The 16 is a 12-byte header plus type and class; the OPT record adds 11. For this 17-byte
    // name that makes 33 bytes, or 44 with EDNS.
    EXPECT_EQ(len, name.size() + 16 + (c.edns0 ? 11 : 0));
    ASSERT_EQ(dns_query_pkt(ctx_, q, &r, pkt, sizeof pkt), static_cast<int>(len));
    // Every shorter buffer is refused without a partial packet.
    for (unsigned cut = 0; cut < len; ++cut) EXPECT_EQ(dns_query_pkt(ctx_, q, &r, pkt, cut), DNS_E_NOBUFS) << cut;
    // A buffer of exactly the needed length must do. This call also leaves the complete packet in
    // pkt for the peers.
    ASSERT_EQ(dns_query_pkt(ctx_, q, &r, pkt, len), static_cast<int>(len));
    if (c.edns0 && (c.flags & DNS_DO) != 0) {
      // Read in order: root name 00, type 0029 (OPT), payload size 04d0 (1232), extended code and
      // version 00 00, flags 8000 with the DO bit, and data length 0000.
      EXPECT_EQ(Hex(pkt + len - 11, 11), "0000290" "4d0000080000000");
    }
    packets.push_back(Hex(pkt, len));
    dns_query_free(ctx_, q);
  }

  // Prints one line per packet in the form of the peer column. For opcode 15 with rd, byte 2 is
  // 0x79; the opcode is taken from it and the mask 0x87 leaves 0x01. Without EDNS the version is
  // -1 and the last two columns are left out. Exit status 77 stands for a missing dnspython.
  const std::string code =
      "import sys\n"
      "try:\n"
      "    import dns.message, dns.flags, dns.opcode, dns.rdatatype\n"
      "except ImportError:\n"
      "    sys.exit(77)\n"
      "for line in sys.stdin:\n"
      "    b = bytearray(bytes.fromhex(line.strip()))\n"
      "    # dnspython knows no opcode 15: it is read here and cleared.\n"
      "    op = (b[2] >> 3) & 15\n"
      "    b[2] &= 0x87\n"
      "    m = dns.message.from_wire(bytes(b))\n"
      "    q = m.question[0]\n"
      "    fl = dns.flags.to_text(m.flags).lower() or '-'\n"
      "    out = [m.id, fl, op, q.name.to_text(), dns.rdatatype.to_text(q.rdtype), m.edns]\n"
      "    if m.edns >= 0:\n"
      "        out += [m.payload, m.ednsflags & 0xFFFF]\n"
      "    print(' '.join(str(x) for x in out))\n";
  std::string input;
  for (const std::string& p : packets) input += p + "\n";
  const auto r = RunPython(code, {}, input);
  // The skip ends the test here, so drill is not tried either, but the length and buffer checks
  // above have already run.
  if (r.status == 77) {
    GTEST_SKIP() << "dnspython is not installed (python3-dnspython)";
  }
  ASSERT_EQ(r.status, 0);
  const auto lines = orlinde_test::SplitLines(r.out);
  ASSERT_EQ(lines.size(), std::size(kCases));
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], kCases[i].peer) << packets[i];

  if (RunCommand("command -v drill >/dev/null; echo $?").out != "0\n") {
    GTEST_SKIP() << "drill is not installed (ldnsutils)";
  }
  orlinde_test::TempDir dir("dns_query_drill");
  const std::string file = dir.file("packet.hex");
  // The index follows kCases: packet 5 is the DNS_DO request with EDNS, and packet 3, written to
  // the same file further down, is the DNS_DCACHE request with opcode 15. Reordering the cases
  // means changing both.
  ASSERT_TRUE(orlinde_test::WriteFile(file, packets[5] + "\n"));
  const auto d = RunCommand("drill -i " + ShellQuote(file));
  ASSERT_EQ(d.status, 0);
  EXPECT_NE(d.out.find("opcode: QUERY, rcode: NOERROR, id: 4660"), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("flags: rd ;"), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("www.example.com.\tIN\tTXT"), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("EDNS: version 0; flags: do ; udp: 1232"), std::string::npos) << d.out;
  ASSERT_TRUE(orlinde_test::WriteFile(file, packets[3] + "\n"));
  EXPECT_NE(RunCommand("drill -i " + ShellQuote(file)).out.find("opcode: ?? (15)"), std::string::npos);
}

}  // namespace
