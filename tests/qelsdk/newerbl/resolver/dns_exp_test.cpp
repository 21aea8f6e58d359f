// Expected servers: the cost-hint parser and the ordered set.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dns_ctx_internal.h"

namespace {

// Checks how hint texts and addresses turn into cost entries of expected servers, and how those
// entries are kept in order. The parser tests start from a newly inserted entry, feed it one text
// with a lifetime and a current time, then compare the entry's fields as well as the return code.
// The set tests insert, find, walk, copy and destroy entries keyed by address and port. The last
// test reaches the same set through a context and builds a probe name from an address. Addresses
// are built from dotted text and a port in host order.
dns_sockaddr Sa(const char* ip, int port = 0) {
  dns_sockaddr sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin.sin_family = AF_INET;
  sa.sin.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &sa.sin.sin_addr);
  return sa;
}

// The entry belongs to the set, so it is copied out by value before the set is destroyed. Callers
// should use only its plain value fields.
dns_exp_info Fresh() {
  dns_exp exp;
  dns_exp_init(&exp);
  const dns_sockaddr a = Sa("192.0.2.1");
  dns_exp_info info = *dns_exp_ins(&exp, &a);
  dns_exp_destroy(&exp);
  return info;
}

TEST(DnsExp, NewEntryValues) {
  const dns_exp_info i = Fresh();
  EXPECT_EQ(i.iexp_noup, 0u);
  EXPECT_EQ(i.iexp_deadline, 0u);
  EXPECT_EQ(i.iexp_avgintr, 2147483647);
  EXPECT_EQ(i.iexp_tgtintr, 2147483647);
  EXPECT_FLOAT_EQ(i.iexp_smooth, 0.984375f);
  EXPECT_FLOAT_EQ(i.iexp_cost, 16384.0f);
}

TEST(DnsExp, CostHints) {
  // Rows that expect an error leave out the last three members, because the loop does not compare
  // them for a refused text.
  struct Case {
    const char* text;
    int status;
    float cost = 0, smooth = 0;
    dns_msec tgt = 0;
  };
  // The rows probe the limits from both sides. A cost of 16384 passes and 20000 fails;
  // 0.00006103515625 (1/16384) passes and 0.00006 fails. Cost 0 is accepted with interval 0 but
  // not with 100. Interval 4294967295 is stored as 2147483646, while 2147483647 and 4294967296 are
  // refused.
  const Case kCases[] = {
      {"bsc2 0.5 2000", 0, 0.5f, 0.75f, 2000},
      {"BSC2 1 0", 0, 1.0f, 0.9375f, 0},
      {"  bsc2\t0\r0\n", 0, 0.0f, 0.9375f, 0},
      {"bsc2 1 500", 0, 1.0f, 0.984375f, 500},
      {"bsc2 1 1200", 0, 1.0f, 0.78125f, 1200},
      {"bsc +2 16384 1", 0, 16384.0f, 0.984375f, 1},
      {"bsc2 +0.00006103515625 4294967295", 0, 0.00006103515625f, 0.75f, 2147483646},
      {"bsc2 -0 0", 0, 0.0f, 0.9375f, 0},
      {"bsc3 1 0", DNS_E_PROTOCOL},
      {"bsc2 1 0 x", DNS_E_PROTOCOL},
      {"bsc2 0 100", DNS_E_PROTOCOL},
      {"bsc2 20000 0", DNS_E_PROTOCOL},
      {"bsc2 -1 0", DNS_E_PROTOCOL},
      {"bsc2 0.00006 10", DNS_E_PROTOCOL},
      {"bsc2 1 2147483647", DNS_E_PROTOCOL},
      {"bsc2 1 4294967296", DNS_E_PROTOCOL},
      {"bsc2 1", DNS_E_PROTOCOL},
      {"bsc2 x 1", DNS_E_PROTOCOL},
      {"bsc2 1x 1", DNS_E_PROTOCOL},
      {"bsc2x 1 1", DNS_E_PROTOCOL},
      {"bsc65536 1 1", DNS_E_PROTOCOL},
      {"bsc", DNS_E_PROTOCOL},
      {"bs", DNS_E_PROTOCOL},
      {"b", DNS_E_PROTOCOL},
      {"   ", DNS_E_PROTOCOL},
      {"bsc 1 1", DNS_E_PROTOCOL},
  };
  for (const Case& c : kCases) {
    dns_exp_info i = Fresh();
    // Set to a nonzero value so that the last check of the loop can show that a successful parse
    // leaves it alone.
    i.iexp_noup = 1;
    // Lifetime 300 at time 1000 gives the deadline 1300 expected below.
    const int r = dns_exp_parse(c.text, static_cast<unsigned>(std::strlen(c.text)), 300, &i, 1000);
    EXPECT_EQ(r, c.status) << c.text;
    if (r != 0) {
      EXPECT_FLOAT_EQ(i.iexp_cost, 16384.0f) << c.text << ": refused hint changed the entry";
      continue;
    }
    EXPECT_FLOAT_EQ(i.iexp_cost, c.cost) << c.text;
    EXPECT_FLOAT_EQ(i.iexp_smooth, c.smooth) << c.text;
    EXPECT_EQ(i.iexp_tgtintr, c.tgt) << c.text;
    EXPECT_EQ(i.iexp_deadline, 1300u) << c.text;
    EXPECT_EQ(i.iexp_noup, 1u) << c.text;
  }
}

TEST(DnsExp, TextsThatAreNotHintsAndBadArguments) {
  // Zero is also the result for an accepted hint, so only the untouched deadline and cost show
  // that these texts were ignored. A cut-off prefix such as "bs" is an error instead, as the table
  // above shows.
  for (const char* t : {"v=spf1 -all", "a", "xbsc2 1 0"}) {
    dns_exp_info i = Fresh();
    EXPECT_EQ(dns_exp_parse(t, static_cast<unsigned>(std::strlen(t)), 300, &i, 1000), 0) << t;
    EXPECT_EQ(i.iexp_deadline, 0u) << t;
    EXPECT_FLOAT_EQ(i.iexp_cost, 16384.0f) << t;
  }
  dns_exp_info i = Fresh();
  EXPECT_EQ(dns_exp_parse("bsc2 1 0", 8, 0, &i, 1000), DNS_E_INVAL);
  EXPECT_EQ(dns_exp_parse(nullptr, 8, 300, &i, 1000), DNS_E_INVAL);
  EXPECT_EQ(dns_exp_parse("bsc2 1 0", 8, 300, nullptr, 1000), DNS_E_INVAL);
  EXPECT_EQ(dns_exp_parse("bsc2 1 0", 0, 300, &i, 1000), DNS_E_NODATA);
  // The length of 9 counts the embedded zero byte, so the text is judged past the point where a C
  // string would end.
  EXPECT_EQ(dns_exp_parse("bsc2\0 1 0", 9, 300, &i, 1000), DNS_E_PROTOCOL);
  // Only the given length is read.
  EXPECT_EQ(dns_exp_parse("bsc2 1 0 trailing", 8, 300, &i, 1000), 0);
  // The deadline saturates instead of wrapping.
  EXPECT_EQ(dns_exp_parse("bsc2 1 0", 8, 3600, &i, 2147483000), 0);
  // 2147483000 + 3600 is 2147486600, above the cap of 2147483647.
  EXPECT_EQ(i.iexp_deadline, 2147483647u);
}

TEST(DnsExp, SetIsOrderedByPortThenAddress) {
  dns_exp exp;
  ASSERT_EQ(dns_exp_init(&exp), 0);
  EXPECT_EQ(dns_exp_init(nullptr), DNS_E_INVAL);
  const dns_sockaddr addrs[] = {Sa("10.0.0.2", 53), Sa("10.0.0.1", 53), Sa("10.0.0.1", 5353), Sa("9.0.0.9", 54)};
  for (const auto& a : addrs) ASSERT_NE(dns_exp_ins(&exp, &a), nullptr);
  // Enough entries for several chunks of 10.
  for (int i = 0; i < 25; ++i) {
    const dns_sockaddr a = Sa(("172.16.0." + std::to_string(i)).c_str(), 1000);
    ASSERT_NE(dns_exp_ins(&exp, &a), nullptr);
  }
  EXPECT_EQ(exp.exp_count, 29);
  // Inserting a known address and port yields the existing entry, so the count stays at 29.
  EXPECT_EQ(dns_exp_ins(&exp, &addrs[0]), dns_exp_find(&exp, &addrs[0]));
  EXPECT_EQ(exp.exp_count, 29);
  dns_sockaddr v6 = addrs[0];
  // Only the family differs from a stored address, so the two null results come from the family
  // alone.
  v6.sin.sin_family = AF_INET6;
  EXPECT_EQ(dns_exp_find(&exp, &v6), nullptr);
  EXPECT_EQ(dns_exp_ins(&exp, &v6), nullptr);

  std::vector<std::string> order;
  for (dns_exp_info* i = dns_exp_first(&exp); i != nullptr; i = dns_exp_next(&exp, i)) {
    const dns_sockaddr* a = dns_exp_addr(i);
    char t[16];
    inet_ntop(AF_INET, &a->sin.sin_addr, t, sizeof t);
    order.push_back(std::string(t) + ":" + std::to_string(ntohs(a->sin.sin_port)));
  }
  ASSERT_EQ(order.size(), 29u);
  EXPECT_EQ(order[0], "10.0.0.1:53");
  EXPECT_EQ(order[1], "10.0.0.2:53");
  EXPECT_EQ(order[2], "9.0.0.9:54");
  EXPECT_EQ(order[3], "172.16.0.0:1000");
  EXPECT_EQ(order.back(), "10.0.0.1:5353");
  size_t back = 0;
  for (dns_exp_info* i = dns_exp_last(&exp); i != nullptr; i = dns_exp_prev(&exp, i)) ++back;
  EXPECT_EQ(back, 29u);

  // A cost that differs from the initial 16384 shows that the copy carries values over, not just
  // addresses.
  dns_exp_find(&exp, &addrs[3])->iexp_cost = 2.5f;
  dns_exp copy;
  ASSERT_EQ(dns_exp_copy(&exp, &copy), 0);
  EXPECT_EQ(copy.exp_count, 29);
  ASSERT_NE(dns_exp_find(&copy, &addrs[3]), nullptr);
  EXPECT_NE(dns_exp_find(&copy, &addrs[3]), dns_exp_find(&exp, &addrs[3]));
  EXPECT_FLOAT_EQ(dns_exp_find(&copy, &addrs[3])->iexp_cost, 2.5f);
  dns_exp_destroy(&copy);
  dns_exp_destroy(&exp);
  EXPECT_EQ(exp.exp_count, 0);
  EXPECT_EQ(dns_exp_first(&exp), nullptr);
}

TEST(DnsExp, ContextCallsAndProbeName) {
  dns_ctx* ctx = dns_new(nullptr);
  ASSERT_NE(ctx, nullptr);
  dns_reset(ctx);
  EXPECT_EQ(dns_add_expserv(ctx, "192.0.2.7"), 1);
  // The result is the number of entries, so a duplicate gives 1 again; the same address with
  // another port gives 2 below.
  EXPECT_EQ(dns_add_expserv(ctx, "192.0.2.7"), 1);
  EXPECT_EQ(dns_add_expserv(ctx, "192.0.2.300"), DNS_E_INVAL);
  const dns_sockaddr p = Sa("192.0.2.7", 5353);
  EXPECT_EQ(dns_add_expserv_s(ctx, &p), 2);
  dns_sockaddr v6 = p;
  v6.sin.sin_family = AF_INET6;
  EXPECT_EQ(dns_add_expserv_s(ctx, &v6), DNS_E_AFNOSUP);
  // A null address empties the set and returns the new count, 0.
  EXPECT_EQ(dns_add_expserv(ctx, nullptr), 0);
  EXPECT_EQ(ctx->dnsc_exp.exp_count, 0);
  dns_destroy(ctx);

  dnsc_t zone[DNS_MAXDN];
  ASSERT_GT(dns_ptodn("cost.example", 0, zone, sizeof zone, nullptr), 0);
  dnsc_t dn[DNS_MAXDN];
  std::memset(dn, 0xEE, sizeof dn);
  // Null comes back both here and for the refused family below, so the buffer has to be inspected
  // to tell the outcomes apart.
  EXPECT_EQ(dns_exp_qdn(&p, zone, dn, sizeof dn), nullptr);
  char text[DNS_MAXNAME];
  ASSERT_GT(dns_dntop(dn, text, sizeof text), 0);
  EXPECT_STREQ(text, "7.2.0.192.cost.example");
  std::memset(dn, 0xEE, sizeof dn);
  EXPECT_EQ(dns_exp_qdn(&v6, zone, dn, sizeof dn), nullptr);
  // The fill byte is still there, so the refused address did not overwrite the start of the
  // buffer.
  EXPECT_EQ(dn[0], 0xEE);
}

}  // namespace
