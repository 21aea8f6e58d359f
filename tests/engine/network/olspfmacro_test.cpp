// Macro expansion (RFC 7208, 7) and the text helpers it uses: the RFC's own
// examples, escapes, the transformer rules and every malformed form.
#include "network/olspfmacro.h"

#include <gtest/gtest.h>

#include "engine/network/olspf_fake_lookup.h"
#include "network/olspfutil.h"

namespace {

using namespace Orlinde;

// GoogleTest builds a new fixture for each test, so a changed in_exp or client_name_known, or
// records added to dns_, do not carry over to the next test. The tests hand a macro string, state_
// and the fake resolver to MACRO_expand and read the result from the output string.
class SpfMacro : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = SPF_init("mx.receiver.example", "192.0.2.3", "", "", "", 0, 0, 5, 10);
    // The lines below dereference state_, so a null result has to end SetUp here.
    ASSERT_NE(state_, nullptr);
    SPF_smtp_helo(*state_, "mail.example.org");
    // This address feeds most expansions below: "strong-bad" becomes %{l}, and "email.example.com"
    // becomes %{d} and %{o}.
    SPF_smtp_from(*state_, "strong-bad@email.example.com");
    state_->timestamp = "1234567890";
  }
  std::unique_ptr<peer_info_s> state_;
  spf_test::FakeLookup dns_;
};

// A count keeps that many labels from the right, after any reversal: %{d2r} turns
// email.example.com into com.example.email and keeps example.email. A count above the number of
// labels keeps the whole name, as in %{d5}. Delimiters come last: "-" splits strong-bad in two and
// the parts are joined with a dot, while %{lr} splits at dots only and so changes nothing. A
// capital letter URL-escapes the value, turning "@" into %40.
TEST_F(SpfMacro, ExpandsAsRfc7208Examples) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"%{s}", "strong-bad@email.example.com"},
      {"%{o}", "email.example.com"},
      {"%{d}", "email.example.com"},
      {"%{d4}", "email.example.com"},
      {"%{d3}", "email.example.com"},
      {"%{d2}", "example.com"},
      {"%{d1}", "com"},
      {"%{dr}", "com.example.email"},
      {"%{d2r}", "example.email"},
      {"%{l}", "strong-bad"},
      {"%{l-}", "strong.bad"},
      {"%{lr}", "strong-bad"},
      {"%{lr-}", "bad.strong"},
      {"%{l1r-}", "strong"},
      {"%{ir}.%{v}._spf.%{d2}", "3.2.0.192.in-addr._spf.example.com"},
      {"%{lr-}.lp._spf.%{d2}", "bad.strong.lp._spf.example.com"},
      {"%{lr-}.lp.%{ir}.%{v}._spf.%{d2}", "bad.strong.lp.3.2.0.192.in-addr._spf.example.com"},
      {"%{ir}.%{v}.%{l1r-}.lp._spf.%{d2}", "3.2.0.192.in-addr.strong.lp._spf.example.com"},
      {"%{d2}.trusted-domains.example.net", "example.com.trusted-domains.example.net"},
      {"%{h}", "mail.example.org"},
      {"%{i}", "192.0.2.3"},
      {"%%x%_y%-z", "%x y%20z"},
      {"%{S}", "strong-bad%40email.example.com"},
      {"%{d5}", "email.example.com"},
      {"%{d12}", "email.example.com"},
      {"%{d1r}", "email"},
      {"%{l+-}", "strong.bad"},
      {"plain.example", "plain.example"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(MACRO_expand(*state_, c.text, dns_, out)) << c.text;
    EXPECT_EQ(out, c.want) << c.text;
  }
}

TEST_F(SpfMacro, RefusesMalformedMacros) {
  const char* bad[] = {
      "%",          // percent at the end
      "a%xb",       // unknown escape
      "%{d",        // never closed
      "%{}",        // empty body
      "%{q}",       // unknown letter
      "%{d0}",      // a count must be nonzero
      "%{d2x}",     // junk after the transformers
      "%{dr2}",     // count after "r"
      "%{c}",       // c, r and t only in explanations
      "%{r}",
      "%{t}",
  };
  // Both entry points must agree on each form, so that a text MACRO_valid accepts is not refused
  // later by MACRO_expand for its syntax.
  for (const char* text : bad) {
    std::string out;
    EXPECT_FALSE(MACRO_expand(*state_, text, dns_, out)) << text;
    EXPECT_FALSE(MACRO_valid(text, false)) << text;
  }
  // MACRO_expand reads the explanation mode from the state, whereas MACRO_valid takes it as its
  // second argument.
  state_->in_exp = true;
  std::string out;
  ASSERT_TRUE(MACRO_expand(*state_, "%{c} %{r} %{t}", dns_, out));
  EXPECT_EQ(out, "192.0.2.3 mx.receiver.example 1234567890");
  EXPECT_TRUE(MACRO_valid("%{c}.%{r}.%{t}", true));
}

TEST_F(SpfMacro, ExpansionLengthIsBounded) {
  // 4096 characters of expansion is one past the limit; 4095 fits.
  std::string out;
  const std::string fits(kSpfMaxExpansion, 'a');
  EXPECT_TRUE(MACRO_expand(*state_, fits, dns_, out));
  EXPECT_FALSE(MACRO_expand(*state_, fits + "b", dns_, out));
  // A macro value that pushes past the limit fails too.
  EXPECT_FALSE(MACRO_expand(*state_, std::string(kSpfMaxExpansion - 3, 'a') + "%{d}", dns_, out));
}

TEST_F(SpfMacro, ClientNameNeedsForwardConfirmation) {
  std::string out;
  ASSERT_TRUE(MACRO_expand(*state_, "%{p}", dns_, out));
  EXPECT_EQ(out, "unknown");  // no PTR record
  // The first expansion left its "unknown" result in the state; clearing the flag makes the next
  // one look the name up again with the records added below.
  state_->client_name_known = false;
  dns_.add("3.2.0.192.in-addr.arpa", kSpfQueryPtr, "liar.example.net");
  dns_.add("3.2.0.192.in-addr.arpa", kSpfQueryPtr, "mx.email.example.com");
  dns_.add("3.2.0.192.in-addr.arpa", kSpfQueryPtr, "other.example.org");
  // The first PTR name resolves to a different address and so fails confirmation. The third is
  // confirmed but lies outside email.example.com, which leaves the second as the preferred name.
  dns_.add("liar.example.net", kSpfQueryA, "198.51.100.1");
  dns_.add("mx.email.example.com", kSpfQueryA, "192.0.2.3");
  dns_.add("other.example.org", kSpfQueryA, "192.0.2.3");
  ASSERT_TRUE(MACRO_expand(*state_, "%{p}", dns_, out));
  EXPECT_EQ(out, "mx.email.example.com");  // confirmed, and inside the domain
  ASSERT_TRUE(MACRO_expand(*state_, "%{p2}", dns_, out));
  EXPECT_EQ(out, "example.com");
  // Many "p" macros cost one set of look-ups.
  const int before = dns_.lookups;
  std::string many;
  // Each round expands to 21 characters, so 150 of them plus the "x" give 3151, well under the
  // expansion limit.
  for (int i = 0; i < 150; ++i) many += "%{p}.";
  ASSERT_TRUE(MACRO_expand(*state_, many + "x", dns_, out));
  EXPECT_EQ(dns_.lookups, before);
}

TEST(SpfUtil, TextHelpers) {
  // The first octet sits in the high byte: 0xC0000203 is 192.0.2.3.
  EXPECT_EQ(UTIL_rev_addr(0xC0000203u), "3.2.0.192.in-addr.arpa");
  struct Ip {
    const char* text;
    bool ok;
  } ips[] = {{"192.0.2.3", true}, {"0.0.0.0", true},   {"255.255.255.255", true},
             {"256.0.0.1", false}, {"1.2.3", false},   {"1.2.3.4.", false},
             {"01.2.3.4", false},  {"1.2.3.4/8", false}, {"", false}, {"1..2.3", false}};
  for (const Ip& c : ips) {
    uint32_t a = 0;
    EXPECT_EQ(UTIL_parse_ip4(c.text, a), c.ok) << c.text;
  }
  // Case and a trailing dot do not matter, but a match must start at a label boundary, which is
  // why badexample.com is outside example.com.
  EXPECT_TRUE(UTIL_domain_within("Mail.Example.COM.", "example.com"));
  EXPECT_TRUE(UTIL_domain_within("example.com", "example.com"));
  EXPECT_FALSE(UTIL_domain_within("badexample.com", "example.com"));
  EXPECT_FALSE(UTIL_domain_within("com", "example.com"));
  EXPECT_TRUE(UTIL_valid_domain("a.example."));
  EXPECT_FALSE(UTIL_valid_domain("localhost"));
  EXPECT_FALSE(UTIL_valid_domain("a..example"));
  EXPECT_FALSE(UTIL_valid_domain(std::string(64, 'a') + ".example"));
  EXPECT_TRUE(UTIL_valid_domain(std::string(63, 'a') + ".example"));
  // 253 characters is the longest name kept whole; one more drops a label.
  const std::string name253 = std::string(61, 'a') + "." + std::string(61, 'b') + "." +
                              std::string(61, 'c') + "." + std::string(61, 'd') + ".abcde";
  ASSERT_EQ(name253.size(), 253u);
  EXPECT_EQ(UTIL_truncate_domain(name253), name253);
  const std::string longer = "x." + name253;
  ASSERT_EQ(longer.size(), 255u);
  // Labels are dropped from the left, so the end of the name, its most significant part, survives.
  EXPECT_EQ(UTIL_truncate_domain(longer), name253);
  EXPECT_EQ(UTIL_count_delim("a.b.c", '.'), 2);
  // The count stops at 255 instead of growing or wrapping.
  EXPECT_EQ(UTIL_count_delim(std::string(300, '.'), '.'), 255);
  EXPECT_EQ(UTIL_is_macro("x%{d}"), 1);
  // An opening "%{" without its closing brace does not count as a macro.
  EXPECT_EQ(UTIL_is_macro("x%{d"), 0);
}

}  // namespace
