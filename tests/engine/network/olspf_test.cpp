// SPF evaluation over an in-memory DNS: qualifiers, term order, include and
// redirect results, the RFC 7208 4.6.4 limits, temporary failures, the
// explanation and the state's set-up.
#include "network/olspf.h"

#include <gtest/gtest.h>

#include "engine/network/olspf_fake_lookup.h"

namespace {

using namespace Orlinde;
using spf_test::FakeLookup;

constexpr const char* kClient = "192.0.2.10";

// Runs one evaluation from a new state, with the sender in angle brackets as an SMTP client would
// send it. max_fetches goes to SPF_init as the nesting limit; the default of 20 is more than these
// tests reach, except where they lower it.
SPF_RESULT Eval(FakeLookup& dns, const std::string& sender_domain, int max_fetches = 20,
                std::string* explanation = nullptr) {
  auto s = SPF_init("rx.example", kClient, "", "", "", 0, 0, 5, max_fetches);
  EXPECT_NE(s, nullptr);
  // EXPECT_NE does not stop the function, so this return keeps a null state from being
  // dereferenced below.
  if (s == nullptr) return SPF_RES_ERROR;
  SPF_smtp_helo(*s, "helo.example.org");
  SPF_smtp_from(*s, "<user@" + sender_domain + ">");
  const SPF_RESULT r = _SPF_fetch_policy(*s, "", dns);
  // The result must also be left in the state, not just returned.
  EXPECT_EQ(s->result, r);
  if (explanation != nullptr) *explanation = s->explanation;
  return r;
}

TEST(SpfEval, RecordsDecideByFirstMatchingTerm) {
  struct Case {
    const char* record;
    SPF_RESULT want;
  } cases[] = {
      {"v=spf1 -all", SPF_RES_FAIL},
      {"v=spf1 ?all", SPF_RES_NEUTRAL},
      {"v=spf1 ~all", SPF_RES_SOFTFAIL},
      {"v=spf1 all", SPF_RES_PASS},
      {"v=spf1 -all ", SPF_RES_FAIL},
      {"V=SPF1   +ALL", SPF_RES_PASS},
      {"v=spf1", SPF_RES_NEUTRAL},
      {"v=spf1 ip4:192.0.2.0/24 -all", SPF_RES_PASS},
      {"v=spf1 ip4:192.0.2.11 -all", SPF_RES_FAIL},
      {"v=spf1 -ip4:192.0.2.10 +all", SPF_RES_FAIL},
      {"v=spf1 ip6:2001:db8::/32 -all", SPF_RES_FAIL},  // never matches an IPv4 client
      {"v=spf1 a -all", SPF_RES_PASS},
      {"v=spf1 a:other.example/24 -all", SPF_RES_PASS},
      {"v=spf1 a:other.example -all", SPF_RES_FAIL},
      {"v=spf1 mx/24 -all", SPF_RES_PASS},
      {"v=spf1 mx:mail.example -all", SPF_RES_FAIL},
      {"v=spf1 exists:%{ir}.list.example -all", SPF_RES_PASS},
      {"v=spf1 ptr -all", SPF_RES_PASS},
      {"v=spf1 ptr:elsewhere.example -all", SPF_RES_FAIL},
      {"v=spf1 -all include:pass.example", SPF_RES_FAIL},  // evaluated left to right
      {"v=spf1 include:pass.example -all", SPF_RES_PASS},
      {"v=spf1 include:fail.example ?all", SPF_RES_NEUTRAL},  // a failing include only does not match
      {"v=spf1 include:none.example -all", SPF_RES_ERROR},
      {"v=spf1 include:broken.example -all", SPF_RES_ERROR},
      {"v=spf1 include:down.example -all", SPF_RES_NO_POLICY},
      {"v=spf1 redirect=pass.example", SPF_RES_PASS},
      {"v=spf1 redirect=fail.example", SPF_RES_FAIL},
      {"v=spf1 redirect=none.example", SPF_RES_ERROR},
      {"v=spf1 ?all redirect=pass.example", SPF_RES_NEUTRAL},  // a match wins over redirect
      {"v=spf1 redirect=a.example redirect=b.example", SPF_RES_ERROR},
      {"v=spf1 foo:bar -all", SPF_RES_UNKNOWN_MECH},
      {"v=spf1 ip4:192.0.2.300 -all", SPF_RES_ERROR},
      {"v=spf1 ip4:192.0.2.0/33 -all", SPF_RES_ERROR},
      {"v=spf1 a/024 -all", SPF_RES_ERROR},
      {"v=spf1 include -all", SPF_RES_ERROR},
      {"v=spf1 -all %{q}=x", SPF_RES_ERROR},  // an unknown modifier must still parse
      {"v=spf1 unknown-mod=x -all", SPF_RES_FAIL},
      {"v=spf1 exists:%{d0}.example -all", SPF_RES_ERROR},
      {"v=spf1 default=deny", SPF_RES_FAIL},
      {"v=spf1 default=softdeny", SPF_RES_SOFTFAIL},
      {"v=spf1 default=include", SPF_RES_UNDECIDED},
  };
  for (const Case& c : cases) {
    // A new DNS for each row keeps the rows independent; all of them share the zone below and
    // differ only in the sender's record.
    FakeLookup dns;
    dns.add("sender.example", kSpfQueryTxt, c.record);
    // The client's own address, so a plain "a" term matches.
    dns.add("sender.example", kSpfQueryA, "192.0.2.10");
    dns.add("sender.example", kSpfQueryMx, "mx.sender.example");
    // Shares only the first 24 bits with the client, so "mx/24" matches where a full-length
    // comparison would not. The address of other.example below works the same way for
    // "a:other.example/24".
    dns.add("mx.sender.example", kSpfQueryA, "192.0.2.99");
    dns.add("other.example", kSpfQueryA, "192.0.2.200");
    dns.add("mail.example", kSpfQueryMx, "mx.mail.example");
    dns.add("mx.mail.example", kSpfQueryA, "198.51.100.1");
    dns.add("10.2.0.192.list.example", kSpfQueryA, "127.0.0.2");
    // A ptr term needs both steps: the reverse name gives host.sender.example, and that host's A
    // record must lead back to the client. The name must also lie in the domain asked for, which
    // is why ptr:elsewhere.example fails.
    dns.add("10.2.0.192.in-addr.arpa", kSpfQueryPtr, "host.sender.example");
    dns.add("host.sender.example", kSpfQueryA, "192.0.2.10");
    dns.add("pass.example", kSpfQueryTxt, "v=spf1 ip4:192.0.2.10 -all");
    dns.add("fail.example", kSpfQueryTxt, "v=spf1 -all");
    dns.add("broken.example", kSpfQueryTxt, "v=spf1 ip4:x");
    // The name exists but has no TXT record, so including it or redirecting to it gives an error
    // rather than a plain mismatch.
    dns.add("none.example", kSpfQueryA, "192.0.2.1");
    // A temporary failure inside an include ends the whole evaluation with SPF_RES_NO_POLICY, so
    // the -all after it is not reached.
    dns.fail("down.example");
    EXPECT_EQ(Eval(dns, "sender.example"), c.want) << c.record;
  }
}

TEST(SpfEval, RecordSelection) {
  FakeLookup dns;
  dns.add("two.example", kSpfQueryTxt, "v=spf1 -all");
  dns.add("two.example", kSpfQueryTxt, "v=spf1 +all");
  // "v=spf10" merely begins like the version tag, so neither text here counts as a policy and the
  // result is none instead of an error for two records.
  dns.add("other.example", kSpfQueryTxt, "v=spf10 -all");
  dns.add("other.example", kSpfQueryTxt, "some verification text");
  dns.fail("down.example");
  EXPECT_EQ(Eval(dns, "two.example"), SPF_RES_ERROR);  // RFC 7208, 4.5
  EXPECT_EQ(Eval(dns, "other.example"), SPF_RES_NONE);
  EXPECT_EQ(Eval(dns, "missing.example"), SPF_RES_NONE);
  EXPECT_EQ(Eval(dns, "down.example"), SPF_RES_NO_POLICY);
  EXPECT_EQ(Eval(dns, "localhost"), SPF_RES_NONE);       // not a multi-label name
  EXPECT_EQ(Eval(dns, "a..example"), SPF_RES_NONE);      // empty label
  // One look-up each for two, other, missing and down makes four.
  EXPECT_EQ(dns.lookups, 4);  // malformed names are never looked up
}

// RFC 7208, 4.6.4: at the limit the evaluation goes on, one past it is a
// permerror.
TEST(SpfEval, LookupLimits) {
  // chain(2) gives "v=spf1 include:n0.example include:n1.example -all".
  auto chain = [](int includes) {
    std::string r = "v=spf1";
    for (int i = 0; i < includes; ++i) r += " include:n" + std::to_string(i) + ".example";
    return r + " -all";
  };
  for (int n : {10, 11}) {
    FakeLookup dns;
    dns.add("sender.example", kSpfQueryTxt, chain(n));
    // A neutral include does not match, so the evaluation has to go through all n of them before
    // it reaches -all.
    for (int i = 0; i < n; ++i) dns.add("n" + std::to_string(i) + ".example", kSpfQueryTxt, "v=spf1 ?all");
    EXPECT_EQ(Eval(dns, "sender.example"), n == 10 ? SPF_RES_FAIL : SPF_RES_ERROR) << n << " includes";
  }
  for (int voids : {2, 3}) {
    FakeLookup dns;
    std::string r = "v=spf1";
    // Each name is unknown to the DNS, so each look-up comes back empty: two are tolerated, the
    // third is an error.
    for (int i = 0; i < voids; ++i) r += " a:void" + std::to_string(i) + ".example";
    dns.add("sender.example", kSpfQueryTxt, r + " -all");
    EXPECT_EQ(Eval(dns, "sender.example"), voids == 2 ? SPF_RES_FAIL : SPF_RES_ERROR) << voids << " voids";
  }
  for (int names : {10, 11}) {
    FakeLookup dns;
    dns.add("sender.example", kSpfQueryTxt, "v=spf1 mx -all");
    // None of these hosts has an address, yet ten of them still reach -all, so empty address
    // answers for MX hosts do not use up the limit of two tested above. Only the number of hosts
    // decides here.
    for (int i = 0; i < names; ++i) dns.add("sender.example", kSpfQueryMx, "mx" + std::to_string(i) + ".example");
    EXPECT_EQ(Eval(dns, "sender.example"), names == 10 ? SPF_RES_FAIL : SPF_RES_ERROR) << names << " MX";
  }
  {
    // A record that includes itself stops at the term limit, not the stack.
    FakeLookup dns;
    dns.add("loop.example", kSpfQueryTxt, "v=spf1 include:loop.example -all");
    EXPECT_EQ(Eval(dns, "loop.example"), SPF_RES_ERROR);
    // The first record and ten includes make 11 look-ups; the bound leaves room for one more.
    EXPECT_LE(dns.lookups, 12);
  }
  {
    // Nesting depth: with a limit of 2 one include level is evaluated.
    FakeLookup dns;
    dns.add("sender.example", kSpfQueryTxt, "v=spf1 include:pass.example -all");
    dns.add("pass.example", kSpfQueryTxt, "v=spf1 include:deeper.example");
    dns.add("deeper.example", kSpfQueryTxt, "v=spf1 +all");
    // A limit of 3 is just enough for the three nested records of sender, pass and deeper; with 2
    // the third one is refused and the error travels back up through the include.
    EXPECT_EQ(Eval(dns, "sender.example", 3), SPF_RES_PASS);
    EXPECT_EQ(Eval(dns, "sender.example", 2), SPF_RES_ERROR);
    EXPECT_EQ(Eval(dns, "sender.example", 1), SPF_RES_ERROR);  // no record evaluated
  }
}

TEST(SpfEval, ExplanationOnFail) {
  FakeLookup dns;
  // The exp modifier stands after the -all that matched and is still honoured. Its target is
  // expanded first, %{d} giving why.sender.example, and then the text found there is expanded in
  // turn.
  dns.add("sender.example", kSpfQueryTxt, "v=spf1 -all exp=why.%{d}");
  dns.add("why.sender.example", kSpfQueryTxt, "%{i} may not send for %{d} (%{c})");
  std::string why;
  EXPECT_EQ(Eval(dns, "sender.example", 20, &why), SPF_RES_FAIL);
  EXPECT_EQ(why, "192.0.2.10 may not send for sender.example (192.0.2.10)");
}

TEST(SpfEval, StateSetup) {
  EXPECT_EQ(SPF_init("rx", "1", "", "", "", 0, 0, 5, 10), nullptr);
  EXPECT_EQ(SPF_init("rx", "not-an-address", "", "", "", 0, 0, 5, 10), nullptr);
  auto local = SPF_init("rx", "localhost", "", "", "", 0, 0, 5, 10);
  ASSERT_NE(local, nullptr);
  // A local client is settled as a pass during set-up, and the policy run keeps that result
  // without asking the DNS.
  EXPECT_EQ(local->result, SPF_RES_PASS);
  FakeLookup dns;
  EXPECT_EQ(SPF_policy_main(*local, dns), SPF_RES_PASS);
  EXPECT_EQ(dns.lookups, 0);

  auto s = SPF_init("rx", "192.0.2.10", "", "", "", 0, 0, 5, 10);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->result, SPF_RES_NEUTRAL);
  EXPECT_EQ(SPF_smtp_helo(*s, "helo.example.org"), 1);
  // An empty sender falls back to postmaster at the HELO name, so SPF_smtp_helo has to be called
  // before SPF_smtp_from.
  SPF_smtp_from(*s, "");
  EXPECT_EQ(s->envelope_from, "postmaster@helo.example.org");
  EXPECT_EQ(s->current_domain, "helo.example.org");
  // The split is at the last @, so the local part may hold one itself.
  SPF_smtp_from(*s, "<a@b@c.example>");
  EXPECT_EQ(s->local_part, "a@b");
  EXPECT_EQ(s->sender_domain, "c.example");
  // Text without an @ is taken as the domain alone, with postmaster as the local part.
  SPF_smtp_from(*s, "bare.example");
  EXPECT_EQ(s->local_part, "postmaster");
  EXPECT_EQ(s->current_domain, "bare.example");

  // A guess policy is tried when the sender has no record.
  dns.add("bare.example", kSpfQueryA, "192.0.2.10");
  EXPECT_EQ(SPF_policy_main(*s, dns), SPF_RES_NONE);
  // The same state can be evaluated again: only this flag changes, and the result moves from none
  // to pass.
  s->use_guess = true;
  EXPECT_EQ(SPF_policy_main(*s, dns), SPF_RES_PASS);

  // A trusted-forwarder policy passes what the sender's policy does not;
  // one-character texts keep the defaults.
  auto t = SPF_init("rx", "192.0.2.10", "why", "v=spf1 ip4:192.0.2.10", "x", 1, 0, 5, 10);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->explanation, "why");
  EXPECT_EQ(t->guess_policy, kSpfGuessPolicy);
  EXPECT_FALSE(t->use_guess);
  SPF_smtp_from(*t, "a@nothing.example");
  EXPECT_EQ(SPF_policy_main(*t, dns), SPF_RES_PASS);
  // Of the first switch's values, 1 turns the trusted policy on, as the pass above shows, while 2
  // leaves it off. The default trusted text is filled in either way, and the one-character
  // receiver name is dropped.
  auto d = SPF_init("r", "192.0.2.10", "", "", "", 2, 1, 5, 10);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->trusted_policy, std::string("v=spf1 include:") + kSpfTrustedForwarderZone);
  EXPECT_FALSE(d->use_trusted);
  EXPECT_TRUE(d->use_guess);
  EXPECT_TRUE(d->receiver_host.empty());

  // The version tag is accepted in any case, but it must end the text or be followed by a blank,
  // and blanks inside it are refused.
  EXPECT_EQ(_SPF_pre_parse_policy("v=spf1"), 1);
  EXPECT_EQ(_SPF_pre_parse_policy("V=SpF1 a"), 1);
  EXPECT_EQ(_SPF_pre_parse_policy("v=spf10"), 0);
  EXPECT_EQ(_SPF_pre_parse_policy("v = spf1"), 0);
}

}  // namespace
