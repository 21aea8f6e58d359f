// Replies in the response work area: which headers, questions and OPT
// records are accepted, how answer and authority sections are classified,
// and what an accepted reply leaves in the caches.
#include <gtest/gtest.h>

#include <string>

#include "dns_engine_internal.h"
#include "dns_test_util.h"

namespace {

using dns_test::Dn;
using dns_test::Message;
using dns_test::U16;
using dns_test::U32;

// Gives each test a fresh context with separate caches for answers and referrals, so a test can
// tell which of the two a record went to. Tests call Init(), then dns_response_fill(), then
// dns_response_cache(), and look at the outcome through Cached().
class ResponseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = dns_new(nullptr);
    dns_reset(ctx_);
    ctx_->dnsc_cdata = dns_cdata_init(1024);
    answers_ = dns_cache_init(1 << 20);
    referrals_ = dns_cache_init(1 << 20);
    // The option is passed by address and size, hence the named variable. It is set on the answer
    // cache alone, which is the one the negative-answer test reads.
    const int ncache = DNS_CR_NCACHE;
    dns_cacher_setopt(dns_cache_cacher(answers_), DNS_CROPT_FLAGS, &ncache, sizeof ncache);
    dns_set_cache(ctx_, DNS_CU_ANS, dns_cache_cacher(answers_));
    dns_set_cache(ctx_, DNS_CU_REF, dns_cache_cacher(referrals_));
  }
  void TearDown() override {
    // The context goes first, as it was handed the cachers of both caches.
    dns_destroy(ctx_);
    dns_cache_destroy(answers_);
    dns_cache_destroy(referrals_);
  }
  int Init(const std::string& wire) {
    // Callers pass the temporary returned by Wire(). The member copy keeps the bytes alive for the
    // later fill and cache calls on the same reply.
    wire_ = wire;
    return dns_response_init(ctx_, &rp_, dns_test::Bytes(wire_), static_cast<unsigned>(wire_.size()));
  }
  // Records cached for (name, type): their count, 0 when none.
  int Cached(dns_cache* c, const std::string& name, int type, int* ttl = nullptr, int* rcode = nullptr) {
    dns_cdata* cd = dns_cdata_init(1024);
    dns_cdata_setdn(cd, dns_test::Bytes(Dn(name)));
    dns_cdata_setcls(cd, DNS_C_IN);
    dns_cdata_settyp(cd, type);
    const int r = dns_cacher_get(dns_cache_cacher(c), cd, dns_gettime(nullptr));
    // A negative entry may hold no records, so a non-zero rcode adds one. NXDOMAIN with no records
    // thus counts as 1 and differs from a miss, which is 0.
    const int n = r > 0 ? static_cast<int>(dns_cdata_nrr(cd)) + (dns_cdata_rcode(cd) != 0 ? 1 : 0) : 0;
    // Both outputs are written even on a miss, so they mean something only when the returned count
    // is above 0.
    if (ttl != nullptr) *ttl = dns_cdata_ttl(cd);
    if (rcode != nullptr) *rcode = dns_cdata_rcode(cd);
    dns_cdata_free(cd);
    return n;
  }
  dns_ctx* ctx_ = nullptr;
  dns_cache* answers_ = nullptr;
  dns_cache* referrals_ = nullptr;
  dns_response rp_{};
  std::string wire_;
};

std::string A(const char* dotted) {
  unsigned a, b, c, d;
  // Expects four well-formed decimal numbers, as the result of the scan is not checked.
  std::sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d);
  return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}

// An OPT record with the given TTL field.
std::string Opt(uint32_t ttl) { return std::string(1, '\0') + U16(DNS_T_OPT) + U16(4096) + U32(ttl) + U16(0); }

std::string Soa(uint32_t minimum) {
  // The five numbers are serial, refresh, retry, expire and minimum. The tests vary the last one,
  // which limits how long a negative answer may be kept.
  return Dn("ns.example") + Dn("h.example") + U32(1) + U32(7200) + U32(3600) + U32(1209600) + U32(minimum);
}

TEST_F(ResponseTest, HeaderQuestionAndOptDecideAcceptance) {
  struct Case {
    const char* what;
    Message m;
    std::string extra;  // appended additional record
    int result;
    // Compared with the whole flag word, so an unexpected extra flag fails the case as well.
    unsigned flags;
    int rcode;
  };
  // Most messages below are copies of this one with a single thing changed, so a rejection can be
  // traced to that change.
  Message one;
  one.Question("a.example", DNS_T_A);
  Message two = one;
  two.Question("b.example", DNS_T_A);
  Message none;
  Message none_formerr;
  none_formerr.flags = 0x8181;
  Message status = one;
  // 0x9180 is a reply with 2 in the four opcode bits below the top bit.
  status.flags = 0x9180;  // opcode 2
  Message dcache = one;
  // 0xF98F has all four opcode bits and all four rcode bits set.
  dcache.flags = 0xF98F;  // opcode 15, rcode 15
  Message query15 = one;
  query15.flags = 0x818F;
  // In an OPT record the TTL field holds the upper rcode bits in its top byte, the version in the
  // next, and DO as the top bit of the low half. With header rcode 15, 0xFF000000 extends to 255 *
  // 16 + 15 = 4095. 0x01000000 would extend to 31, but the last case expects an ordinary query to
  // keep 15.
  const Case cases[] = {
      {"one question", one, "", 0, DNS_RF_QD, 0},
      {"two questions", two, "", DNS_E_PROTOCOL, 0, 0},
      {"no question, NOERROR", none, "", DNS_E_PROTOCOL, 0, 0},
      {"no question, FORMERR", none_formerr, "", 0, 0, 1},
      {"opcode STATUS", status, "", DNS_E_PROTOCOL, 0, 0},
      {"OPT version 1", one, Opt(0x00010000), DNS_E_PROTOCOL, 0, 0},
      {"OPT with DO", one, Opt(0x00008000), 0, DNS_RF_QD | DNS_RF_EDNS0 | DNS_RF_DO, 0},
      {"distributed-cache failure", dcache, Opt(0xFF000000u), 0, DNS_RF_QD | DNS_RF_EDNS0, DNS_R_DCFAIL},
      {"distributed-cache, other code", dcache, Opt(0x01000000u), DNS_E_PROTOCOL, 0, 0},
      {"query keeps its 4-bit code", query15, Opt(0x01000000u), 0, DNS_RF_QD | DNS_RF_EDNS0, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Message m = c.m;
    if (!c.extra.empty()) {
      m.body += c.extra;
      // The additional count must grow with the body, or the appended record would lie outside the
      // counted sections.
      ++m.counts[3];
    }
    ASSERT_EQ(Init(m.Wire()), c.result);
    if (c.result != 0) continue;
    EXPECT_EQ(rp_.dnsrp_flags, c.flags);
    EXPECT_EQ(rp_.dnsrp_rcode, c.rcode);
  }
  // `rp_` still holds the last case, which was accepted; its name starts with the length byte 1 of
  // the label "a".
  EXPECT_EQ(rp_.dnsrp_qdn[0], 1);
}

TEST_F(ResponseTest, ClassificationFollowsAliasesAndRejectsStrayRecords) {
  struct Case {
    const char* what;
    Message m;
    const char* ctl;
    bool dnssec;
    int result;
    unsigned flags;  // DNS_RF_AN | DNS_RF_CNAME | DNS_RF_CNAMECTL | DNS_RF_NS | DNS_RF_SOA
    const char* cname;
  };
  Message chain;
  chain.Question("n1.z", DNS_T_A).Rr(1, "n1.z", DNS_T_CNAME, Dn("n2.z")).Rr(1, "n2.z", DNS_T_A, A("192.0.2.1"));
  // The same two records as `chain` with the address first. When it is read, nothing yet links
  // n2.z to the name asked for, so it counts as stray.
  Message reversed;
  reversed.Question("n1.z", DNS_T_A).Rr(1, "n2.z", DNS_T_A, A("192.0.2.1")).Rr(1, "n1.z", DNS_T_CNAME, Dn("n2.z"));
  Message loop;
  loop.Question("n1.z", DNS_T_A).Rr(1, "n1.z", DNS_T_CNAME, Dn("n2.z")).Rr(1, "n2.z", DNS_T_CNAME, Dn("n1.z"));
  // With the zone limited to "z", the alias target n2.other lies outside. The alias is reported,
  // but the address that follows must not set DNS_RF_AN.
  Message outside;
  outside.Question("n1.z", DNS_T_A).Rr(1, "n1.z", DNS_T_CNAME, Dn("n2.other")).Rr(1, "n2.other", DNS_T_A, A("192.0.2.1"));
  Message two_ns;
  two_ns.Question("n1.z", DNS_T_A).Rr(2, "z", DNS_T_NS, Dn("ns.z")).Rr(2, "y", DNS_T_NS, Dn("ns.y"));
  Message two_soa;
  two_soa.Question("n1.z", DNS_T_A).Rr(2, "z", DNS_T_SOA, Soa(300)).Rr(2, "z", DNS_T_SOA, Soa(300));
  // One message serves two cases: refused as it stands, accepted once an OPT record with DO is
  // added.
  Message nsec;
  nsec.Question("n1.z", DNS_T_A).Rr(2, "z", DNS_T_SOA, Soa(300)).Rr(2, "z", DNS_T_NSEC, Dn("a.z") + std::string(2, '\0'));
  Message referral;
  referral.Question("n1.z", DNS_T_A).Rr(2, "z", DNS_T_NS, Dn("ns1.z")).Rr(2, "z", DNS_T_NS, Dn("ns2.z"));
  const Case cases[] = {
      {"alias then answer", chain, nullptr, false, 0, DNS_RF_AN | DNS_RF_CNAME, "n2.z"},
      {"answer before its alias", reversed, nullptr, false, DNS_E_PROTOCOL, 0, nullptr},
      {"alias loop", loop, nullptr, false, DNS_E_PROTOCOL, 0, nullptr},
      {"alias leaving the zone", outside, "z", false, 0, DNS_RF_CNAME | DNS_RF_CNAMECTL | DNS_RF_CTL, "n2.other"},
      {"NS of two owners", two_ns, nullptr, false, DNS_E_PROTOCOL, 0, nullptr},
      {"two SOA records", two_soa, nullptr, false, DNS_E_PROTOCOL, 0, nullptr},
      {"NSEC unasked", nsec, nullptr, false, DNS_E_PROTOCOL, 0, nullptr},
      {"NSEC asked for", nsec, nullptr, true, 0, DNS_RF_SOA, nullptr},
      {"referral", referral, nullptr, false, 0, DNS_RF_NS, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Message m = c.m;
    if (c.dnssec) {
      m.body += Opt(0x8000);
      ++m.counts[3];
    }
    // Each of these messages has an acceptable header and question, so a rejection must come from
    // the fill step.
    ASSERT_EQ(Init(m.Wire()), 0);
    // A named string, so the zone name outlives the pointer passed to the fill call.
    const std::string ctl = c.ctl != nullptr ? Dn(c.ctl) : std::string();
    const int r = dns_response_fill(ctx_, &rp_, c.ctl != nullptr ? dns_test::Bytes(ctl) : nullptr);
    EXPECT_EQ(r, c.result);
    if (r != 0) continue;
    // Leaves out the question and EDNS flags, which Init() sets and the header test covers.
    const unsigned mask = DNS_RF_AN | DNS_RF_CNAME | DNS_RF_CNAMECTL | DNS_RF_NS | DNS_RF_SOA | DNS_RF_CTL;
    EXPECT_EQ(rp_.dnsrp_flags & mask, c.flags);
    if (c.cname != nullptr) {
      EXPECT_STREQ(dns_dntosp(rp_.dnsrp_cname), c.cname);
    }
  }
}

TEST_F(ResponseTest, NegativeAnswersAreCachedForTheSoaMinimum) {
  // The cached time is the smaller of the SOA record's TTL and its minimum of 300: TTL 3600 gives
  // 300, TTL 60 gives 60.
  for (uint32_t soa_ttl : {3600u, 60u}) {
    Message m;
    m.flags = 0x8183;
    m.Question("gone.example", DNS_T_A).Rr(2, "example", DNS_T_SOA, Soa(300), soa_ttl);
    ASSERT_EQ(Init(m.Wire()), 0);
    ASSERT_EQ(dns_response_fill(ctx_, &rp_, nullptr), 0);
    // The fill call returned 0, so the test sets the NXDOMAIN status itself before asking for the
    // reply to be cached.
    rp_.dnsrp_status = DNS_E_NXDOMAIN;
    dns_response_cache(ctx_, &rp_, dns_gettime(nullptr));
    int ttl = 0, rcode = 0;
    // The question was for A but the lookup uses ANY, because a missing name has no records of any
    // type.
    ASSERT_GT(Cached(answers_, "gone.example", DNS_T_ANY, &ttl, &rcode), 0);
    EXPECT_EQ(rcode, DNS_R_NXDOMAIN);
    EXPECT_LE(ttl, soa_ttl < 300 ? 60 : 300);
    // The five seconds of slack allow for time passing between storing and reading.
    EXPECT_GT(ttl, (soa_ttl < 300 ? 60 : 300) - 5);
  }
}

TEST_F(ResponseTest, AnswerSetsAreCachedOnceEachRecord) {
  Message m;
  m.Question("d.example", DNS_T_A)
      .Rr(1, "d.example", DNS_T_A, A("192.0.2.1"))
      .Rr(1, "d.example", DNS_T_A, A("192.0.2.1"))
      .Rr(1, "d.example", DNS_T_A, A("192.0.2.2"));
  ASSERT_EQ(Init(m.Wire()), 0);
  ASSERT_EQ(dns_response_fill(ctx_, &rp_, nullptr), 0);
  dns_response_cache(ctx_, &rp_, dns_gettime(nullptr));
  // Three records were sent and two are identical, so two remain.
  EXPECT_EQ(Cached(answers_, "d.example", DNS_T_A), 2);
}

TEST_F(ResponseTest, StubRepliesCacheNameServersOnlyForTheZoneAsked) {
  // Name servers of a zone holding the name, with glue inside and outside
  // that zone: the zone's servers and the inside glue are kept.
  Message in_zone;
  in_zone.Question("host.example", DNS_T_A)
      .Rr(1, "host.example", DNS_T_A, A("192.0.2.1"))
      .Rr(2, "example", DNS_T_NS, Dn("ns.example"))
      .Rr(2, "example", DNS_T_NS, Dn("ns.victim"))
      .Rr(3, "ns.example", DNS_T_A, A("192.0.2.53"))
      .Rr(3, "ns.victim", DNS_T_A, A("198.51.100.53"));
  ASSERT_EQ(Init(in_zone.Wire()), 0);
  ASSERT_EQ(dns_response_fill(ctx_, &rp_, nullptr), 0);
  dns_response_cache(ctx_, &rp_, dns_gettime(nullptr));
  // Both servers are kept, including ns.victim, since the owner "example" is the zone that holds
  // the name asked for. The address of ns.victim is a separate matter, checked below.
  EXPECT_EQ(Cached(referrals_, "example", DNS_T_NS), 2);
  EXPECT_EQ(Cached(referrals_, "ns.example", DNS_T_A), 1);
  EXPECT_EQ(Cached(referrals_, "ns.victim", DNS_T_A), 0);
  // Name servers of an unrelated zone are not kept at all.
  Message unrelated;
  unrelated.Question("host2.example", DNS_T_A)
      .Rr(1, "host2.example", DNS_T_A, A("192.0.2.2"))
      .Rr(2, "victim", DNS_T_NS, Dn("ns.victim"))
      .Rr(3, "ns.victim", DNS_T_A, A("198.51.100.54"));
  ASSERT_EQ(Init(unrelated.Wire()), 0);
  ASSERT_EQ(dns_response_fill(ctx_, &rp_, nullptr), 0);
  dns_response_cache(ctx_, &rp_, dns_gettime(nullptr));
  // "victim" does not contain host2.example, so neither its server list nor the address sent with
  // it may enter the cache.
  EXPECT_EQ(Cached(referrals_, "victim", DNS_T_NS), 0);
  EXPECT_EQ(Cached(referrals_, "ns.victim", DNS_T_A), 0);
}

}  // namespace
