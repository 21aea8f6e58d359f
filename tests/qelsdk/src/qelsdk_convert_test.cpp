// Token conversions of the token loop: texts normalised, types by field,
// refusals and rejections, and the tokens derived from addresses and URLs;
// IP tokens against Python's ipaddress.
#include "qelsdk_convert_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "qelsdk_delivery.h"
#include "qelsdk_ip.h"
#include "qelsdk_tld.h"
#include "qelsdk_tokens.h"
#include "qelsdk/src/log_capture.h"
#include "qelsdk_url.h"
#include "scanner_fixture.h"

namespace {

using scanner_test::Recorder;
using scanner_test::ScannerEnv;
using scanner_test::Token;

// Tokens of the body (between THEBODY and THEBODYEND), events left out.
std::string BodyStream(const Recorder &rec) {
  std::string out;
  bool in = false;
  for (const Token &t : rec.tokens) {
    if (t.type == THEBODY) in = true;
    if (t.type == THEBODYEND) in = false;
    if (!in || t.type < 4096) continue;
    out += std::to_string(t.type) + ":" + t.text + " ";
  }
  return out;
}

// Tokens of the header with a feature type (no events).
std::string HeaderStream(const Recorder &rec) {
  std::string out;
  for (const Token &t : rec.tokens) {
    if (t.type == THEBODY) break;
    if (t.type < 4096) continue;
    out += std::to_string(t.type) + ":" + t.text + " ";
  }
  return out;
}

std::string Body(const std::string &text, Recorder *rec = nullptr) {
  ScannerEnv env;
  Recorder own;
  Recorder *r = rec != nullptr ? rec : &own;
  EXPECT_EQ(env.Run(r, "Subject: t\r\n\r\n" + text + "\r\n"), 0);
  return BodyStream(*r);
}

TEST(Convert, BodyTokens) {
  const std::string l126(126, 'u'), l127(127, 'u');
  struct Case {
    const char *name;
    std::string text;
    std::string want;
  } cases[] = {
      {"address in braces", "{User@Example.COM}", "4099:user@example.com 4098:example.com "},
      {"local part at the limit", l126 + "@example.com",
       "4099:" + l126 + "@example.com 4098:example.com "},
      {"plain domain", "Example.COM", "4292:example.com "},
      {"www domain", "www.example.com", "4098:example.com "},
      {"domain under a two-label suffix", "mail.example.co.uk", "4292:example.co.uk "},
      {"unknown top-level domain", "host.nosuchtld", "4115:host 4115:nosuchtld "},
      {"public address in brackets", "(203.0.113.9)", "4209:203.0.113.9 "},
      {"reserved address in brackets", "(192.168.1.1)", ""},
      {"url with public IPv4 host", "http://203.0.113.9/x",
       "4097:http://203.0.113.9/x 4180:203.0.113.9 "},
      {"url with IPv6 host", "http://[2001:db8::1]/",
       "4097:http://[2001:0db8::0001] 4288:2001:0db8::0001 "},
      {"url with domain host", "https://Www.Example.COM/a",
       "4097:https://www.example.com/a 4098:example.com "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Body(c.text), c.want);
  }
}

// A plain address with a local part of 127 bytes is rejected: it is scanned
// again as words, and the masked separators come back as THECHAR tokens.
TEST(Convert, RejectedAddressIsScannedAgain) {
  struct Chars {
    static int OnTokenExt(QELSDK_SCANNER, qel_obf_scanner *, void *ctx, int type, const char *text,
                          int len, const char *, int, QELSDK_EXTRA_INFO *,
                          QELSDK_MSG_TRUST_CLASS *) {
      if (type == THECHAR && len == 1) static_cast<std::string *>(ctx)->push_back(text[0]);
      return 0;
    }
  };
  const std::string l127(127, 'u');
  const std::string msg = "Subject: t\r\n\r\n" + l127 + "@example.com\r\n";
  ScannerEnv env;
  Recorder words;
  env.handle()->token_callback_ext = nullptr;
  ASSERT_EQ(env.Run(&words, msg), 0);
  EXPECT_EQ(BodyStream(words), "4115:" + l127 + " 4115:example 4115:com ");

  // The one-character tokens restore the masked "@" and ".".
  std::string chars;
  Recorder unused;
  env.handle()->token_callback = nullptr;
  env.handle()->token_callback_ext = &Chars::OnTokenExt;
  env.Start(&unused);
  env.scanner()->ucontext = &chars;
  ASSERT_EQ(env.Feed(msg.data(), msg.size()), 0);
  ASSERT_EQ(env.Feed(nullptr, 0), 0);
  EXPECT_NE(chars.find("@."), std::string::npos) << chars;
  EXPECT_EQ(chars.find('\0'), std::string::npos);
  EXPECT_EQ(env.scanner()->reject_chars_cnt, 0);
}

// Rejected lexemes are pushed back into the lexer's buffer and scanned
// again; any cut of the message gives the same tokens.
TEST(Convert, RejectionsDoNotDependOnChunking) {
  const std::string l127(127, 'v');
  std::string body;
  for (int i = 0; i < 20; ++i) {
    body += l127 + "@example.com host" + std::to_string(i) + ".nosuchtld (999.1.2." +
            std::to_string(i) + ") (203.0.113." + std::to_string(i) + ") (10.0.0.1)\r\n";
  }
  const std::string msg = "Subject: t\r\n\r\n" + body;
  ScannerEnv env;
  Recorder whole;
  ASSERT_EQ(env.Run(&whole, msg), 0);
  EXPECT_EQ(whole.TextsOf(THEIPTEXT).size(), 20u);
  EXPECT_TRUE(whole.TextsOf(THEMAIL).empty());
  for (unsigned seed = 1; seed <= 8; ++seed) {
    Recorder pieces;
    ASSERT_EQ(env.Run(&pieces, msg, scanner_test::RandomChunks(seed, 256, seed * 7)), 0);
    EXPECT_EQ(pieces.Text(), whole.Text()) << "seed " << seed;
    EXPECT_EQ(pieces.ext_single, whole.ext_single) << "seed " << seed;
  }
}

TEST(Convert, HeaderAddresses) {
  ScannerEnv env;
  Recorder rec;
  ASSERT_EQ(env.Run(&rec,
                    "From: Someone <Some.One@Example.COM>\r\n"
                    "To: x@bad.nosuchtld\r\n"
                    "Return-Path: <>\r\n"
                    "\r\nbody\r\n"),
            0);
  // The empty return path is the address token itself, without user or
  // domain.
  EXPECT_EQ(HeaderStream(rec),
            "4115:Someone 4183:some.one@example.com 4187:some.one 4217:example.com "
            "4300:x@bad.nosuchtld 4242:<> ");
}

TEST(Convert, InvalidFromDomain) {
  ScannerEnv env;
  Recorder rec;
  ASSERT_EQ(env.Run(&rec, "From: a@b.nosuchtld\r\n\r\nx\r\n"), 0);
  EXPECT_EQ(HeaderStream(rec), "4301:a@b.nosuchtld ");
}

TEST(Convert, WordsLoweredOrSkipped) {
  ScannerEnv env;
  Recorder rec;
  env.handle()->lower_token = 1;
  ASSERT_EQ(env.Run(&rec, "Subject: t\r\n\r\nHeLLo ABCD\r\n"), 0);
  EXPECT_EQ(BodyStream(rec), "4115:hello 4115:abcd ");
  env.scanner()->skip_ordinary = 1;
  Recorder skipped;
  ASSERT_EQ(env.Run(&skipped, "Subject: t\r\n\r\nHeLLo ABCD a@example.com\r\n"), 0);
  EXPECT_EQ(BodyStream(skipped), "4099:a@example.com 4098:example.com ");
}

TEST(Convert, TruncateDomainsOff) {
  ScannerEnv env;
  Recorder rec;
  env.handle()->truncate_domains = 0;
  ASSERT_EQ(env.Run(&rec, "Subject: t\r\n\r\nmail.example.co.uk http://a.b.example.com/\r\n"), 0);
  EXPECT_EQ(BodyStream(rec),
            "4292:mail.example.co.uk 4097:http://a.b.example.com 4098:a.b.example.com ");
}

TEST(Convert, PhoneCarriesItsExtraRecord) {
  struct Extra {
    static int OnTokenExt(QELSDK_SCANNER, qel_obf_scanner *, void *ctx, int type, const char *,
                          int, const char *, int, QELSDK_EXTRA_INFO *extra,
                          QELSDK_MSG_TRUST_CLASS *) {
      if (type == THEPHONE && extra != nullptr) *static_cast<QELSDK_EXTRA_INFO *>(ctx) = *extra;
      return 0;
    }
  };
  ScannerEnv env;
  QELSDK_EXTRA_INFO seen{};
  env.handle()->token_callback = nullptr;
  env.handle()->token_callback_ext = &Extra::OnTokenExt;
  Recorder unused;
  env.Start(&unused);
  env.scanner()->ucontext = &seen;
  const std::string msg = "Subject: t\r\n\r\ncall +44 20 7946 0958 now\r\n";
  ASSERT_EQ(env.Feed(msg.data(), msg.size()), 0);
  ASSERT_EQ(env.Feed(nullptr, 0), 0);
  EXPECT_EQ(seen.prob, 99);
  EXPECT_EQ(seen.extra.ph_info.cc, 44);
}

// Random IPv4 addresses in brackets: a token exactly for the addresses
// outside the reserved networks (checked with Python's ipaddress), in the
// canonical dotted text.
TEST(Convert, Ipv4TokensAgreeWithIpaddress) {
  std::mt19937 gen(7);
  std::string body;
  std::vector<std::string> addrs;
  const int firsts[] = {0, 1, 10, 126, 127, 128, 172, 192, 223, 224, 239, 240};
  for (int i = 0; i < 300; ++i) {
    const int a = firsts[gen() % 12];
    const int b = a == 172 ? 10 + static_cast<int>(gen() % 30) : a == 192 ? 166 + static_cast<int>(gen() % 4) : static_cast<int>(gen() % 256);
    const std::string ip = std::to_string(a) + "." + std::to_string(b) + "." +
                           std::to_string(gen() % 256) + "." + std::to_string(gen() % 256);
    addrs.push_back(ip);
    body += "(" + ip + ")\r\n";
  }
  const char *code =
      "import sys, ipaddress\n"
      "nets = [ipaddress.ip_network(n) for n in ('0.0.0.0/8', '10.0.0.0/8', '127.0.0.0/8',\n"
      "        '172.16.0.0/12', '192.168.0.0/16', '224.0.0.0/4')]\n"
      "for line in sys.stdin.read().split():\n"
      "    ip = ipaddress.ip_address(line)\n"
      "    if not any(ip in n for n in nets): print(str(ip))\n";
  std::string in;
  for (const std::string &a : addrs) in += a + "\n";
  const orlinde_test::CommandResult peer = orlinde_test::RunPython(code, {}, in);
  ASSERT_EQ(peer.status, 0);
  std::vector<std::string> want;
  for (const std::string &l : orlinde_test::SplitLines(peer.out))
    if (!l.empty()) want.push_back(l);
  ScannerEnv env;
  Recorder rec;
  ASSERT_EQ(env.Run(&rec, "Subject: t\r\n\r\n" + body), 0);
  EXPECT_EQ(rec.TextsOf(THEIPTEXT), want);
}

// URL hosts in IPv6 form: the derived token names the same address, as
// Python's ipaddress reads it.
TEST(Convert, Ipv6HostsAgreeWithIpaddress) {
  const std::vector<std::string> hosts = {"2001:db8::1", "2001:DB8:0:0:1::", "2a00:1450:4001:80b::200e",
                                          "64:ff9b::203.0.113.5", "2001:db8:0:1:0:0:0:1"};
  std::string body, in;
  for (const std::string &h : hosts) {
    body += "http://[" + h + "]/\r\n";
    in += h + "\n";
  }
  ScannerEnv env;
  Recorder rec;
  ASSERT_EQ(env.Run(&rec, "Subject: t\r\n\r\n" + body), 0);
  const std::vector<std::string> got = rec.TextsOf(THEIP6DOMAIN);
  ASSERT_EQ(got.size(), hosts.size()) << rec.Text();
  std::string pairs;
  for (size_t i = 0; i < hosts.size(); ++i) pairs += hosts[i] + " " + got[i] + "\n";
  const orlinde_test::CommandResult peer = orlinde_test::RunPython(
      "import sys, ipaddress\n"
      "for line in sys.stdin.read().splitlines():\n"
      "    a, b = line.split()\n"
      "    print('ok' if ipaddress.ip_address(a) == ipaddress.ip_address(b) else 'diff ' + line)\n",
      {}, pairs);
  ASSERT_EQ(peer.status, 0);
  for (const std::string &l : orlinde_test::SplitLines(peer.out))
    if (!l.empty()) {
      EXPECT_EQ(l, "ok");
    }
}

// Conversions of texts that do not come from the lexer's current lexeme
// (refusals give no token; nothing is pushed back).
TEST(Convert, EmailAddressDomains) {
  ScannerEnv env;
  qel_scanner *s = env.scanner();
  struct Case {
    int type;
    const char *text;
    int want_type;  // 0: no token
    const char *want;
  } cases[] = {
      {THEMAIL, "A@10.0.0.1", 0, ""},
      {THEMAIL, "A@203.0.113.1", THEMAIL, "a@203.0.113.1"},
      {THEMAIL, "A@0x7f.1", 0, ""},
      {THEHREPLYTOEMAIL, "R@10.0.0.1", THEHREPLYTOEMAIL, "r@10.0.0.1"},
      {THEHREPLYTOEMAIL, "R@Ex ample.COM", THEHREPLYTOEMAIL, "r@example.com"},
      {THEHREPLYTOEMAIL, "R@nodot", 0, ""},
      {THERCPTTOEMAIL, "u@host.nosuchtld", THEENVELOPEINVALIDEMAIL, "u@host.nosuchtld"},
      {THESMTPFROMEMAIL, "nobody", 0, ""},
      {THEHRETPATHEMAIL, "<>", THEHRETPATHEMAIL, "<>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    s->lex = c.type;
    s->token = text.data();
    s->len = static_cast<int>(text.size());
    s->orig_text = text.data();
    s->orig_len = s->len;
    const int r = convert_token(s);
    EXPECT_EQ(r, c.want_type != 0 ? 1 : 0);
    if (r == 1) {
      EXPECT_EQ(s->lex, c.want_type);
      EXPECT_EQ(std::string(s->token, static_cast<size_t>(s->len)), c.want);
    }
  }
  // 1,023 bytes are converted, 1,024 give no token.
  for (int len : {QELSDK_SCANNER_TEXT_SIZE - 1, QELSDK_SCANNER_TEXT_SIZE}) {
    std::string big(static_cast<size_t>(len) - 12, 'a');
    big += "@example.com";
    s->lex = THEHREPLYTOEMAIL;
    s->token = big.data();
    s->len = static_cast<int>(big.size());
    s->orig_text = big.data();
    EXPECT_EQ(convert_token(s), len < QELSDK_SCANNER_TEXT_SIZE ? 1 : 0) << len;
  }
}

// Domain texts under two-label public suffixes of Debian's publicsuffix
// data that the built-in list also holds are cut to the registrable name.
TEST(Convert, TruncatedDomainsAgreeWithPublicSuffixList) {
  const auto psl = orlinde_test::TryReadFile("/usr/share/publicsuffix/public_suffix_list.dat");
  ASSERT_TRUE(psl.has_value()) << "the publicsuffix package is required (scripts/setup)";
  std::vector<std::string> suffixes;
  for (const std::string &line : orlinde_test::SplitLines(*psl)) {
    if (line.find("===END ICANN DOMAINS===") != std::string::npos) break;
    if (line.empty() || line[0] == '/' || line[0] == '*' || line[0] == '!') continue;
    if (std::count(line.begin(), line.end(), '.') != 1) continue;
    bool ascii = true;
    for (char c : line) ascii = ascii && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-');
    if (!ascii || !qelsdk_tld_list_search(line.c_str())) continue;
    suffixes.push_back(line);
  }
  ASSERT_GT(suffixes.size(), 100u);
  std::string body;
  std::vector<std::string> want;
  for (size_t i = 0; i < suffixes.size(); i += suffixes.size() / 100) {
    body += "mx.shop" + std::to_string(i) + "." + suffixes[i] + "\r\n";
    want.push_back("shop" + std::to_string(i) + "." + suffixes[i]);
  }
  ScannerEnv env;
  Recorder rec;
  ASSERT_EQ(env.Run(&rec, "Subject: t\r\n\r\n" + body), 0);
  EXPECT_EQ(rec.TextsOf(THEDOMAINTEXT), want);
}

}  // namespace

namespace {

// The URL type comes from the header field only inside a field: a field id
// left set outside one is reported (and the table still applied).
// The first tests the conversions ask before the address parsers never
// turn away a text a parser reads as an address: over a table of address
// forms (dotted, inet with blanks, hex and octal parts, "::" and
// "::ffff:" prefixes, embedded IPv4 tails, junk after an address), every
// byte value in front of and inside them, and random texts over the bytes
// the parsers read. Names, the common case, are turned away.
TEST(ConvertAddressTests, FirstTestsNeverTurnAwayAnAddress) {
  auto check = [](const std::string &t) {
    const int len = static_cast<int>(t.size());
    unsigned char ip[16];
    if (qelsdk_convert_str2ip_fmt(t.data(), len, ip, QELSDK_IP_DOT) != 0) {
      EXPECT_TRUE(convert_types::may_be_ipv4_text(t.data(), len, false)) << '"' << t << '"';
    }
    if (qelsdk_convert_str2ip_fmt(t.data(), len, ip, QELSDK_IP_ANY) != 0) {
      EXPECT_TRUE(convert_types::may_be_ipv4_text(t.data(), len, true)) << '"' << t << '"';
    }
    if (qelsdk_convert_strn2ip6(t.data(), len, ip) != 0) {
      EXPECT_TRUE(convert_types::may_be_ipv6_text(t.data(), len)) << '"' << t << '"';
    }
  };
  const std::string forms[] = {
      "1.2.3.4", "203.0.113.1", "0x7f.1", "017.0.0.1", "0x.1.2.3", " 1.2.3.4", "\t0x7f000001",
      "4294967295", "::1.2.3.4", "::ffff:1.2.3.4", "::ffff:0x7f.1", "::1", "1::", "::",
      "fe80::1", "FE80::1:2", "a:b:c:d:e:f:0:1", "2001:db8::1.2.3.4", "::1.2.3.4xyz",
      "abcd:1234::", "ffff::ffff", "0:0:0:0:0:0:0:0", "1:2:3:4:5:6:1.2.3.4", ":1::2",
  };
  for (const std::string &f : forms) {
    check(f);
    for (int b = 0; b < 256; ++b) {
      check(static_cast<char>(b) + f);
      for (size_t at = 0; at < f.size(); ++at) {
        std::string t = f;
        t[at] = static_cast<char>(b);
        check(t);
      }
    }
  }
  std::mt19937 gen(4242);
  const char alphabet[] = "0123456789abcdefABCDEFxX:.:. \tgz";
  for (int n = 0; n < 100000; ++n) {
    std::string t(1 + gen() % 24, ' ');
    for (char &c : t) c = alphabet[gen() % (sizeof alphabet - 1)];
    check(t);
  }
  for (const char *name : {"example.com", "mail.example.org", "www.example.co.uk", "list.example",
                           "deadbeef.example", "face.book", "x"}) {
    const int len = static_cast<int>(std::strlen(name));
    EXPECT_FALSE(convert_types::may_be_ipv4_text(name, len, true)) << name;
    EXPECT_FALSE(convert_types::may_be_ipv6_text(name, len)) << name;
  }
  EXPECT_FALSE(convert_types::may_be_ipv4_text("1", 0, true));
  EXPECT_FALSE(convert_types::may_be_ipv6_text(":", 0));
}

// Addresses with an IP or IPv6 domain and names that look like hex or
// digits at first, through a whole message: the derived tokens keep their
// IP or domain types.
TEST(ConvertAddressTests, DerivedDomainsAndAddressesInAMessage) {
  ScannerEnv env;
  Recorder rec;
  ASSERT_EQ(env.Run(&rec,
                    "From: a@203.0.113.7\r\n"
                    "To: b@deadbeef.com, c@0x7f.example.com\r\n"
                    "Reply-To: d@[2001:db8::1]\r\n"
                    "\r\nsee http://203.0.113.9/x http://[2001:db8::2]/y http://cafe.example.com/z "
                    "e@198.51.100.1 f@1example.com\r\n"),
            0);
  // An IP host or domain gives the IP type (4180, 4208, 4288 for IPv6);
  // names starting with hex letters or digits stay domains (4219, 4098).
  EXPECT_EQ(HeaderStream(rec),
            "4185:b@deadbeef.com 4186:b 4219:deadbeef.com 4185:c@0x7f.example.com 4186:c "
            "4219:0x7f.example.com ");
  EXPECT_EQ(BodyStream(rec),
            "4115:see 4097:http://203.0.113.9/x 4180:203.0.113.9 4097:http://[2001:0db8::0002]/y "
            "4288:2001:0db8::0002 4097:http://cafe.example.com/z 4098:example.com "
            "4208:198.51.100.1 4099:f@1example.com 4098:1example.com ");
}

// A host's top-level-domain check that answers as the built-in one does
// and records what it was asked.
int ForwardingTldCheck(void *ctx, const char *domain, unsigned len, unsigned *prefix_len) {
  static_cast<std::vector<std::string> *>(ctx)->emplace_back(domain, len);
  return qelsdk_check_tld(nullptr, domain, len, prefix_len);
}

// An address's domain is checked by its conversion, a URL's host by the URL
// builder, and each again by the domain step derived from it; the built-in
// answer of the first is kept for the second. The kept answer must give the tokens a fresh check gives: the
// same scan with a host check that answers as the built-in one (and so is
// asked every time) must deliver the same tokens, over messages with many
// addresses in header fields and the body (suffixes of one and two labels
// cut to the registrable name, unknown ones, trailing dots, spaced-out
// names, IP domains, upper case) next to URLs and domain texts, whole and
// in pieces. The host's check is asked twice in a row for the domain of
// each derived address.
TEST(ConvertAddressTests, KeptDomainAnswerGivesTheTokensOfAFreshCheck) {
  static const char *const kDomains[] = {
      "example.com", "Mail.Example.CO.UK", "a.b.example.org", "host.nosuchtld", "x.co.uk",
      "example.com.", "ex ample.net", "203.0.113.5", "[203.0.113.6]", "sub.example.de",
      "co.uk", "a-b.example.jp", "EXAMPLE.INFO", "deadbeef.com", "1example.com"};
  constexpr size_t kCount = sizeof kDomains / sizeof kDomains[0];
  static const char *const kFields[] = {"From", "To", "Reply-To", "Sender", "Cc",
                                        "Return-Path", "X-Sender"};
  std::mt19937 gen(20261219);
  auto address = [&] {
    std::string local(1 + gen() % 6, static_cast<char>('a' + gen() % 26));
    if (gen() % 3 == 0) local[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(local[0])));
    return local + "@" + kDomains[gen() % kCount];
  };
  ScannerEnv env;
  qel_sdk *h = env.handle();
  int derived = 0;
  for (int m = 0; m < 30; ++m) {
    std::string msg;
    for (int f = 0; f < 6; ++f)
      msg += std::string(kFields[gen() % (sizeof kFields / sizeof kFields[0])]) + ": " +
             address() + ", <" + address() + ">\r\n";
    msg += "Subject: s\r\n\r\n";
    for (int w = 0; w < 40; ++w) {
      switch (gen() % 4) {
        case 0: msg += address(); break;
        case 1: msg += "http://" + std::string(kDomains[gen() % kCount]) + "/p"; break;
        case 2: msg += "www." + std::string(kDomains[gen() % 5]); break;
        default: msg += "word"; break;
      }
      msg += gen() % 5 == 0 ? "\r\n" : " ";
    }
    for (const std::vector<size_t> &chunks :
         {std::vector<size_t>{}, scanner_test::RandomChunks(static_cast<unsigned>(m), 64, 23)}) {
      SCOPED_TRACE("message " + std::to_string(m) + " pieces " + std::to_string(chunks.size()));
      qelsdk_set_check_tld_callback(h, nullptr, nullptr);
      Recorder kept;
      ASSERT_EQ(env.Run(&kept, msg, chunks), 0);
      std::vector<std::string> asked;
      qelsdk_set_check_tld_callback(h, &ForwardingTldCheck, &asked);
      Recorder fresh;
      ASSERT_EQ(env.Run(&fresh, msg, chunks), 0);
      qelsdk_set_check_tld_callback(h, nullptr, nullptr);
      ASSERT_EQ(kept.Text(), fresh.Text());
      // Each derived address domain: its conversion's check and then its
      // step's, on the same text.
      for (size_t i = 0; i + 1 < asked.size(); ++i)
        if (asked[i] == asked[i + 1]) ++derived;
    }
  }
  EXPECT_GT(derived, 100);

  // Addresses alone: each domain is asked for by the conversion and by the
  // domain step, the host's check being asked every time.
  std::vector<std::string> asked;
  qelsdk_set_check_tld_callback(h, &ForwardingTldCheck, &asked);
  Recorder rec;
  ASSERT_EQ(env.Run(&rec, "From: a@Example.com\r\nTo: b@x.co.uk, c@host.nosuchtld\r\n\r\nhi\r\n"),
            0);
  qelsdk_set_check_tld_callback(h, nullptr, nullptr);
  std::string all;
  for (const std::string &a : asked) all += a + " ";
  EXPECT_EQ(all, "example.com example.com x.co.uk x.co.uk host.nosuchtld ")
      << "an unknown suffix makes an invalid address, from which nothing is derived";
  // A URL's host: the builder's check and the step's.
  asked.clear();
  qelsdk_set_check_tld_callback(h, &ForwardingTldCheck, &asked);
  ASSERT_EQ(env.Run(&rec, "Subject: s\r\n\r\nsee http://Www.Example.org/x ok\r\n"), 0);
  qelsdk_set_check_tld_callback(h, nullptr, nullptr);
  all.clear();
  for (const std::string &a : asked) all += a + " ";
  EXPECT_EQ(all, "www.example.org www.example.org ");
}

TEST(ConvertUrlType, FieldOutsideAFieldIsReported) {
  qelsdk_test::LogCapture log(QELSDK_LOG_DEBUG);
  qelsdk_url url;
  std::memset(&url, 0, sizeof url);
  const std::string text = "http://www.example.com/x";
  ASSERT_GT(url_parse(&url, text.c_str(), static_cast<int>(text.size()), 0, nullptr), 0);
  ASSERT_GT(url.part[URL_PART_HOST].len, 0);
  qel_scanner s;
  std::memset(&s, 0, sizeof s);
  struct Case {
    int part, field, want;
    bool reported;
  } cases[] = {
      {FIELD_INACT, QELSDK_FIELD_LUNSUBSCR, THEHLUNSUBSCRURL, false},
      {BODY_INACT, QELSDK_FIELD_NULL, THEURL, false},
      {BODY_INACT, QELSDK_FIELD_LUNSUBSCR, THEHLUNSUBSCRURL, true},
  };
  for (const Case &c : cases) {
    log.Clear();
    s.act_msg_part = static_cast<QELSDK_MSG_PART>(c.part);
    s.act_msg_field = c.field;
    EXPECT_EQ(url_token_type(&s, &url), c.want) << "part " << c.part << " field " << c.field;
    EXPECT_EQ(log.Count("FIELD_INACT == scanninfo->act_msg_part || QELSDK_FIELD_NULL == "
                        "scanninfo->act_msg_field") == 1,
              c.reported)
        << "part " << c.part << " field " << c.field;
  }
}

}  // namespace
