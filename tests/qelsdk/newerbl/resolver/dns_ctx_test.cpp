// The resolver context: option defaults, setting and clamping, the text
// options (with option strings glibc also accepts), callbacks, copies and
// the result buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dns_ctx_internal.h"

namespace {

// A reset heap context, destroyed with the test.
class DnsCtx : public ::testing::Test {
 protected:
  // dns_new(nullptr) copies the built-in context, so the reset is what gives a test its defaults
  // whatever that context holds. A failed assertion here skips the test body, but TearDown still
  // runs.
  void SetUp() override {
    ctx_ = dns_new(nullptr);
    ASSERT_NE(ctx_, nullptr);
    dns_reset(ctx_);
  }
  void TearDown() override { dns_destroy(ctx_); }

  // Starts from a value no option here is expected to hold, so a read that fails without writing
  // cannot pass for a real setting. It uses EXPECT because a fatal assertion is not allowed in a
  // function that returns a value.
  uint32_t Get(int opt) {
    uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(dns_get_opt(ctx_, opt, &v, sizeof v), 0) << "option " << opt;
    return v;
  }
  int SetU(int opt, uint32_t v) { return dns_set_opt(ctx_, opt, &v, sizeof v); }
  // The time-out options are set from seconds and microseconds through this helper, while Get
  // reads the same options back as a 32-bit count of milliseconds.
  int SetTv(int opt, dns_time s, dns_usec us) {
    const dns_timeval tv = {s, us};
    return dns_set_opt(ctx_, opt, &tv, sizeof tv);
  }

  dns_ctx* ctx_ = nullptr;
};

TEST_F(DnsCtx, ResetGivesEveryDefault) {
  const struct {
    int opt;
    uint32_t want;
  } kCases[] = {
      {DNS_OPT_TIMEOUT, 4000},   {DNS_OPT_RTRTIME, 0},      {DNS_OPT_TCPTIMEOUT, 60000}, {DNS_OPT_NTRIES, 3},
      {DNS_OPT_NDOTS, 1},        {DNS_OPT_UDPSIZE, 4096},   {DNS_OPT_PORT, 53},          {DNS_OPT_MAXLOOP, 100},
      {DNS_OPT_MAXALIAS, 16},    {DNS_OPT_MAXCHILD, 4},     {DNS_OPT_BSC_SIZE, 0},       {DNS_OPT_BSC_UPDTIME, 0},
      {DNS_OPT_SHSIZE, 0},       {DNS_OPT_BSC_NBEST, 1},    {DNS_OPT_MAXTIME, 60000},    {DNS_OPT_RZQUOTA, 2},
      {DNS_OPT_FLAGS, 0},
  };
  for (const auto& c : kCases) EXPECT_EQ(Get(c.opt), c.want) << "option " << c.opt;
  // The TTL bounds are read from the record itself and compared as signed numbers; 604800 is also
  // the ceiling that later sets are clamped to.
  EXPECT_EQ(ctx_->dnsc_minttl, 0);
  EXPECT_EQ(ctx_->dnsc_maxttl, 604800);
  // With null output arguments the call just reports how many servers are configured.
  EXPECT_EQ(dns_get_serv(ctx_, nullptr, nullptr), 0);
  EXPECT_EQ(dns_get_root(ctx_, nullptr, nullptr), 0);
  // The search list is a buffer filled from its start, so an end pointer equal to the start means
  // an empty list.
  EXPECT_EQ(ctx_->dnsc_srchend, ctx_->dnsc_srchbuf);
  EXPECT_EQ(ctx_->dnsc_exp.exp_count, 0);
  EXPECT_EQ(ctx_->dnsc_costdn, nullptr);
}

// Out-of-range values are accepted with status 0 and pulled to the nearest bound. 0xFFFFFFFF must
// count as huge and not as -1: for ndots it ends at the upper bound 1000, and a signed comparison
// would send it to the lower one.
TEST_F(DnsCtx, PlainValuesAreClampedAsUnsigned) {
  const struct {
    int opt;
    uint32_t set, want;
  } kCases[] = {
      {DNS_OPT_NDOTS, 0xFFFFFFFFu, 1000}, {DNS_OPT_UDPSIZE, 100, 512},   {DNS_OPT_UDPSIZE, 70000, 65535},
      {DNS_OPT_NTRIES, 0, 1},             {DNS_OPT_NTRIES, 51, 50},      {DNS_OPT_PORT, 0, 1},
      {DNS_OPT_RZQUOTA, 65537, 65536},    {DNS_OPT_MAXALIAS, 200, 127},  {DNS_OPT_BSC_NBEST, 0, 1},
      {DNS_OPT_SHSIZE, 0xFFFFFFFFu, 2147483647u},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(SetU(c.opt, c.set), 0);
    EXPECT_EQ(Get(c.opt), c.want) << "option " << c.opt << " set to " << c.set;
  }
}

TEST_F(DnsCtx, TimeOptionsTakeTimevalsAndReadBackInMilliseconds) {
  // Zero is special for the overall time limit: it reads back as the largest value, 2147483647.
  // The per-request time-out below has no such meaning for zero and is raised to 1 ms.
  EXPECT_EQ(SetTv(DNS_OPT_MAXTIME, 0, 0), 0);
  EXPECT_EQ(Get(DNS_OPT_MAXTIME), 2147483647u);
  EXPECT_EQ(SetTv(DNS_OPT_TIMEOUT, 0, 400), 0);  // rounds to 0 ms, clamped to 1
  EXPECT_EQ(Get(DNS_OPT_TIMEOUT), 1u);
  EXPECT_EQ(SetTv(DNS_OPT_TIMEOUT, 2, 500), 0);  // 2000.5 ms rounds half away from zero
  EXPECT_EQ(Get(DNS_OPT_TIMEOUT), 2001u);
  // 7200 s is 7200000 ms, which is cut to the upper bound of 3600000 ms, one hour.
  EXPECT_EQ(SetTv(DNS_OPT_TCPTIMEOUT, 7200, 0), 0);
  EXPECT_EQ(Get(DNS_OPT_TCPTIMEOUT), 3600000u);
  // A negative time is refused and not clamped, and the 2001 ms set before must survive the
  // refusal.
  EXPECT_EQ(SetTv(DNS_OPT_TIMEOUT, -1, 0), DNS_E_BADQUERY);
  EXPECT_EQ(Get(DNS_OPT_TIMEOUT), 2001u);
  const uint32_t four = 4;
  EXPECT_EQ(dns_set_opt(ctx_, DNS_OPT_TIMEOUT, &four, sizeof four), DNS_E_INVAL);  // needs a timeval
}

// The steps build on each other. With the maximum at 50, a minimum of 100 would cross it and is
// refused, leaving 0. Once the maximum is raised and clamped to 604800, a minimum of 1000000 is
// clamped to the same 604800, so equal bounds are allowed.
TEST_F(DnsCtx, TtlBoundsStayOrdered) {
  EXPECT_EQ(SetU(DNS_OPT_MAXTTL, 50), 0);
  EXPECT_EQ(SetU(DNS_OPT_MINTTL, 100), DNS_E_BADQUERY);
  EXPECT_EQ(ctx_->dnsc_minttl, 0);
  EXPECT_EQ(SetU(DNS_OPT_MAXTTL, 1000000), 0);
  EXPECT_EQ(ctx_->dnsc_maxttl, 604800);
  EXPECT_EQ(SetU(DNS_OPT_MINTTL, 1000000), 0);
  EXPECT_EQ(ctx_->dnsc_minttl, 604800);
  // The bounds are signed, unlike the plain options: -5 is refused. Read as unsigned it would be
  // 4294967291 and would be clamped with status 0.
  EXPECT_EQ(SetU(DNS_OPT_MAXTTL, static_cast<uint32_t>(-5)), DNS_E_BADQUERY);
  EXPECT_EQ(ctx_->dnsc_maxttl, 604800);
}

TEST_F(DnsCtx, ArgumentAndNumberErrors) {
  uint32_t v = 1;
  uint16_t small = 0;
  EXPECT_EQ(dns_set_opt(ctx_, DNS_OPT_NDOTS, nullptr, 4), DNS_E_INVAL);
  EXPECT_EQ(dns_set_opt(ctx_, DNS_OPT_NDOTS, &v, 0), DNS_E_INVAL);
  // A two-byte buffer is too small for either direction, but the codes differ: setting reports a
  // bad argument, reading reports lack of room.
  EXPECT_EQ(dns_set_opt(ctx_, DNS_OPT_NDOTS, &small, sizeof small), DNS_E_INVAL);
  EXPECT_EQ(dns_get_opt(ctx_, DNS_OPT_NDOTS, nullptr, 4), DNS_E_INVAL);
  EXPECT_EQ(dns_get_opt(ctx_, DNS_OPT_NDOTS, &small, sizeof small), DNS_E_NOBUFS);
  // Unknown numbers give DNS_E_NOSYS both ways. Numbers 15 and 16 appear in the reading list
  // alone, since only reading them is expected to fail.
  for (int opt : {18, 20, -1}) EXPECT_EQ(dns_set_opt(ctx_, opt, &v, sizeof v), DNS_E_NOSYS) << opt;
  for (int opt : {15, 16, 18, 20}) EXPECT_EQ(dns_get_opt(ctx_, opt, &v, sizeof v), DNS_E_NOSYS) << opt;
  // These two cache options refuse values above their limits, where the plain options clamp them.
  EXPECT_EQ(SetU(DNS_OPT_BSC_SIZE, 262145), DNS_E_FAIL);
  EXPECT_EQ(SetU(DNS_OPT_BSC_UPDTIME, 86401), DNS_E_FAIL);
  // An accepted size may be rounded up: 25 is stored as 30, so callers must read the option back
  // to learn the real size.
  EXPECT_EQ(SetU(DNS_OPT_BSC_SIZE, 25), 0);
  EXPECT_EQ(Get(DNS_OPT_BSC_SIZE), 30u);
}

TEST_F(DnsCtx, FlagsKeepInternalBits) {
  EXPECT_EQ(SetU(DNS_OPT_FLAGS, 0xFFFFFFFFu), 0);
  // Writing all ones must not set the internal bits, and writing zero below must not clear them.
  // DNS_INITED, set by the reset, is the one internal bit present in both cases.
  EXPECT_EQ(static_cast<uint32_t>(ctx_->dnsc_flags) & DNS_WINTERNAL, DNS_INITED);
  EXPECT_EQ(Get(DNS_OPT_FLAGS), 0xFFFFFFFFu & ~DNS_WINTERNAL);
  EXPECT_EQ(Get(DNS_OPT_FLAGS) & DNS_RINTERNAL, 0u);
  EXPECT_EQ(SetU(DNS_OPT_FLAGS, 0), 0);
  EXPECT_EQ(static_cast<uint32_t>(ctx_->dnsc_flags), DNS_INITED);
}

// Option strings as resolv.conf "options" lines and RES_OPTIONS carry them;
// words only glibc knows are skipped.
TEST_F(DnsCtx, TextOptions) {
  // The wanted values hold after the call even when the status is an error, which shows what a
  // half-read string leaves behind.
  struct Case {
    const char* text;
    int status;
    std::vector<std::pair<int, uint32_t>> want;
  };
  // Options apply from left to right, and a bad number stops the reading without undoing earlier
  // ones: "retry:2 ndots:x attempts:9" fails but leaves 2 tries, never reaching 9. When two words
  // set the same option the last wins, so 2.25 s gives way to 3.0004999 s, which is 3000.4999 ms
  // and rounds to 3000. Letters after the digits are ignored, as in "7x", while a missing
  // separator or missing digits is an error.
  const Case kCases[] = {
      {"ndots:2 timeout:1.5 attempts=4", 0, {{DNS_OPT_NDOTS, 2}, {DNS_OPT_TIMEOUT, 1500}, {DNS_OPT_NTRIES, 4}}},
      {"debug ndots:3 rotate edns0 trust-ad single-request-reopen", 0, {{DNS_OPT_NDOTS, 3}}},
      {"timeout:2 attempts:5 rotate no-aaaa inet6 use-vc", 0, {{DNS_OPT_TIMEOUT, 2000}, {DNS_OPT_NTRIES, 5}}},
      {"  bsc_uptime:30\tbsc_size=25\r\n", 0, {{DNS_OPT_BSC_UPDTIME, 30}, {DNS_OPT_BSC_SIZE, 30}}},
      {"timeout=2.25 retrans:3.0004999", 0, {{DNS_OPT_TIMEOUT, 3000}}},
      {"tcp_timeout:1.0009 maxtime:0", 0, {{DNS_OPT_TCPTIMEOUT, 1001}, {DNS_OPT_MAXTIME, 2147483647}}},
      {"ndots:7x udpbuf:100 port:5353", 0, {{DNS_OPT_NDOTS, 7}, {DNS_OPT_UDPSIZE, 512}, {DNS_OPT_PORT, 5353}}},
      {"ndots:4294967296", 0, {{DNS_OPT_NDOTS, 0}}},  // wraps modulo 2^32 as it is read
      {"retry:2 ndots:x attempts:9", DNS_E_FORMERR, {{DNS_OPT_NTRIES, 2}}},
      {"timeout2", DNS_E_FORMERR, {{DNS_OPT_TIMEOUT, 4000}}},
      {"ndots:", DNS_E_FORMERR, {{DNS_OPT_NDOTS, 1}}},
      {"nmmsg:5 rzquota:0", 0, {{DNS_OPT_RZQUOTA, 1}}},
      {"", 0, {{DNS_OPT_NDOTS, 1}}},
  };
  for (const Case& c : kCases) {
    // Each string starts from the defaults; otherwise the cases that expect an untouched option,
    // such as the empty string, would see values from the string before.
    dns_reset(ctx_);
    EXPECT_EQ(dns_set_opts(ctx_, c.text), c.status) << c.text;
    for (const auto& [opt, want] : c.want) EXPECT_EQ(Get(opt), want) << c.text << ", option " << opt;
  }
  EXPECT_EQ(dns_set_opts(ctx_, nullptr), 0);
}

TEST_F(DnsCtx, NullContextMeansTheBuiltInOne) {
  // The built-in context is shared by the whole process, so this test resets it before use and
  // again at the end to keep ndots 9 out of later copies.
  dns_reset(nullptr);
  EXPECT_EQ(dns_set_opts(nullptr, "ndots:9"), 0);
  EXPECT_EQ(dns_defctx.dnsc_ndots, 9u);
  // The fixture's context was copied before the change and must not follow it, while a copy made
  // afterwards takes the 9 along.
  EXPECT_EQ(ctx_->dnsc_ndots, 1u);
  dns_ctx* copy = dns_new(nullptr);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->dnsc_ndots, 9u);
  dns_destroy(copy);
  dns_reset(nullptr);
}

TEST_F(DnsCtx, CopiesAreIndependent) {
  ASSERT_EQ(dns_add_serv(ctx_, "192.0.2.1"), 1);
  ASSERT_EQ(dns_add_srch(ctx_, "example.com"), 0);
  ASSERT_EQ(dns_set_cost_zone(ctx_, "cost.example"), 0);
  ASSERT_EQ(dns_add_expserv(ctx_, "192.0.2.9"), 1);
  ASSERT_EQ(dns_add_iface(ctx_, "127.0.0.1", 0, 0), 1);
  uint32_t size = 30;
  ASSERT_EQ(dns_set_opt(ctx_, DNS_OPT_BSC_SIZE, &size, sizeof size), 0);
  dns_sockaddr sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin.sin_family = AF_INET;
  sa.sin.sin_port = htons(53);
  sa.sin.sin_addr.s_addr = htonl(0xC0000201);
  ASSERT_NE(dns_bsc_insupd(&ctx_->dnsc_bsc, &sa), nullptr);

  dns_ctx* copy = dns_new(ctx_);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(dns_get_serv(copy, nullptr, nullptr), 1);
  EXPECT_EQ(copy->dnsc_srchend - copy->dnsc_srchbuf, ctx_->dnsc_srchend - ctx_->dnsc_srchbuf);
  // The end pointer must be compared with the copy's own array. A bytewise copy would leave it
  // pointing into the source.
  EXPECT_EQ(copy->dnsc_ifq4.dnsifq_end, copy->dnsc_ifq4.dnsifq_ifaces + 1);
  ASSERT_NE(copy->dnsc_costdn, nullptr);
  EXPECT_NE(copy->dnsc_costdn, ctx_->dnsc_costdn);
  EXPECT_EQ(copy->dnsc_exp.exp_count, 1);
  // The configured size of the statistics table is copied, but its measured entries are not: the
  // copy starts with none.
  EXPECT_EQ(copy->dnsc_bsc.bsc_maxsize, 30u);
  EXPECT_EQ(copy->dnsc_bsc.bsc_size, 0u);
  // The default bind function's argument points into the context itself, so it has to be moved to
  // the copy's own field.
  EXPECT_EQ(copy->dnsc_ubdctx, &copy->dnsc_rqid);
  ASSERT_EQ(dns_add_srch(copy, "other.example"), 0);
  ASSERT_EQ(dns_add_serv(copy, "192.0.2.2"), 2);
  EXPECT_EQ(dns_get_serv(ctx_, nullptr, nullptr), 1);
  // "example.com" takes 13 bytes in wire form: 1+7 for the first label, 1+3 for the second and 1
  // for the root. The name added to the copy must not change that.
  EXPECT_EQ(ctx_->dnsc_srchend - ctx_->dnsc_srchbuf, 13);
  dns_destroy(copy);
}

// A record that was never reset (as the built-in context starts) copies
// into a usable context whose inner pointers are its own.
TEST_F(DnsCtx, CopyOfAClearedRecord) {
  auto* cleared = static_cast<dns_ctx*>(dns_calloc(1, sizeof(dns_ctx)));
  ASSERT_NE(cleared, nullptr);
  dns_ctx* copy = dns_new(cleared);
  // The source is freed before the copy is looked at, so the copy cannot lean on anything inside
  // it.
  dns_free(cleared);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->dnsc_ifq4.dnsifq_end, copy->dnsc_ifq4.dnsifq_ifaces);
  EXPECT_EQ(copy->dnsc_srchend, copy->dnsc_srchbuf);
  dns_close(copy);  // never reset: left alone
  dns_reset(copy);
  EXPECT_EQ(dns_add_srch(copy, "example.org"), 0);
  EXPECT_EQ(dns_add_iface(copy, "127.0.0.1", 0, 0), 1);
  dns_destroy(copy);
}

TEST_F(DnsCtx, CallbacksAndResultBuffer) {
  // Static, because only lambdas without captures convert to plain callback pointers. It outlives
  // one run of the test, hence the clear.
  static std::vector<std::string> events;
  events.clear();
  auto pm = [](dns_ctx*, int code, dns_ios*, void*, void* data) {
    events.push_back(std::string(static_cast<const char*>(data)) + ":" + std::to_string(code));
  };
  auto tm = [](dns_ctx* c, dns_timeval when, void* data) {
    events.push_back(std::string(static_cast<const char*>(data)) + (c == nullptr ? ":cancel:" : ":at:") +
                     std::to_string(when.tv_sec));
  };
  dns_set_pmcbck(ctx_, pm, const_cast<char*>("a"));
  dns_set_pmcbck(ctx_, pm, const_cast<char*>("b"));
  dns_set_tmcbck(ctx_, tm, const_cast<char*>("t1"));
  dns_set_tmcbck(ctx_, tm, const_cast<char*>("t2"));
  // A closed context has no sockets: no OPEN and no timer request.
  const std::vector<std::string> want = {"a:1", "t1:cancel:2147483647"};
  EXPECT_EQ(events, want);

  // A null bind function brings back the default one, together with its argument inside this
  // context.
  dns_set_bindfn(ctx_, nullptr, nullptr);
  EXPECT_EQ(ctx_->dnsc_ubdfn, &dns_rndbind);
  EXPECT_EQ(ctx_->dnsc_ubdctx, &ctx_->dnsc_rqid);

  auto* b = static_cast<char*>(dns_get_resbuf(ctx_, 16));
  ASSERT_NE(b, nullptr);
  std::memcpy(b, "0123456789abcdef", 16);
  // Growing the buffer may move it, so only the new pointer is used from here on. The 16 bytes
  // written earlier must come along, and a later smaller request gets the same block back.
  auto* g = static_cast<char*>(dns_ensure_resbuf(ctx_, nullptr, 100000));
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(std::string(g, 16), "0123456789abcdef");
  EXPECT_EQ(dns_get_resbuf(ctx_, 10), g);
}

TEST_F(DnsCtx, StatusAndCaches) {
  EXPECT_EQ(dns_set_status(ctx_, DNS_E_CANCEL), DNS_E_CANCEL);
  EXPECT_EQ(dns_get_status(ctx_), DNS_E_CANCEL);
  EXPECT_EQ(dns_set_sflags(ctx_, DNS_SF_CACHED), DNS_SF_CACHED);
  EXPECT_EQ(dns_get_sflags(ctx_), DNS_SF_CACHED);
  auto* fake = reinterpret_cast<dns_cacher*>(ctx_);  // only compared, never used
  // The cache uses are separate bits, each with its own slot: setting one leaves the other null,
  // and a combined mask sets both at once.
  EXPECT_EQ(dns_set_cache(ctx_, DNS_CU_REF, fake), 0);
  EXPECT_EQ(dns_get_cache(ctx_, DNS_CU_ANS), nullptr);
  EXPECT_EQ(dns_get_cache(ctx_, DNS_CU_REF), fake);
  EXPECT_EQ(dns_set_cache(ctx_, DNS_CU_ANS | DNS_CU_REF, nullptr), 0);
  EXPECT_EQ(dns_get_cache(ctx_, DNS_CU_REF), nullptr);
  // The counters are written directly since no socket is open; the total over both protocols is 3
  // + 4 = 7.
  ctx_->dnsc_nsent[DNS_PT_UDP] = 3;
  ctx_->dnsc_nsent[DNS_PT_TCP] = 4;
  EXPECT_EQ(dns_nsent(ctx_), 7u);
  EXPECT_EQ(dns_nsent_proto(ctx_, DNS_PT_TCP), 4u);
}

}  // namespace
