// Address and domain helpers of the header-chain checker: tables of cases,
// IPv4 texts against glibc inet_aton, Python's ipaddress and dnspython's
// reverse names, registrable parts against the Debian public suffix list.
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "mhchecklib.h"

namespace {

// Checks how address texts are accepted and reversed, how domain names are normalised and cut, and
// how mail addresses are split. Fixed tables pin the edge cases, while two tests pass through a
// Python script, whose output lines are compared with the library's answers. Several domain calls
// rewrite the text they are given, so the tests copy it into a writable buffer first. Cuts are
// reported as offsets into the text, counted from zero. A comparison whose outside data or module
// is absent is skipped.
bool ValidIP4(const std::string &t) { return mhchecklib_check_IP4(t.c_str()) == 0; }

// Sixteen bytes hold the longest dotted quad, 15 characters, and its terminator. A null result
// becomes "(null)" so that the callers can compare plain strings.
std::string Reverse(const std::string &t) {
  char buf[16];
  const char *r = mhchecklib_reverse_IP4(t.c_str(), buf, sizeof buf);
  return r == nullptr ? "(null)" : r;
}

TEST(MHChAddr, IP4FormsTable) {
  struct Case {
    const char *text;
    bool valid;
    const char *reversed;  // "(null)" when there is no reversal
  } cases[] = {
      {"192.0.2.7", true, "7.2.0.192"},
      {"127.1", true, "(null)"},  // valid, but one dot: no reversal
      {"0x7f.1", true, "(null)"},
      {"1.2.65535", true, "(null)"},
      {"4294967295", true, "(null)"},
      {"0x7F.0.0.01", true, "01.0.0.0x7F"},  // parts copied as text
      {"256.1.1.1", false, "(null)"},
      {"1.2.65536", false, "(null)"},
      {"1..2.3", false, "(null)"},
      {"1.2.3.4.5", false, "(null)"},
      {"a.b.c.d", false, "(null)"},
      {"08.1.1.1", false, "(null)"},
      {"0x.1.1.1", false, "(null)"},
      {"1.2.3.4 ", false, "(null)"},
      {"", false, "(null)"},
      {"::1.2.3.4", true, "4.3.2.::1"},
      {"::ffff:1.2.3.4", true, "4.3.2.::ffff:1"},
      {"::FFFF:1.2.3.4", false, "(null)"},
      {"::ffff", false, "(null)"},
      {" 1.2.3.4", true, "4.3.2. 1"},
      {"1. 2.3.4", true, "4.3. 2.1"},
      {"1.2.3.\t4", true, "\t4.3.2.1"},
      {"4294967296", false, "(null)"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ValidIP4(c.text), c.valid) << "'" << c.text << "'";
    EXPECT_EQ(Reverse(c.text), c.reversed) << "'" << c.text << "'";
  }
  EXPECT_EQ(mhchecklib_check_IP4(nullptr), -1);
}

TEST(MHChAddr, ReverseNeverWritesPastTheBuffer) {
  char small[9];
  // The marker makes a partial write visible: the call must find out that the nine characters and
  // terminator do not fit before it stores the first byte.
  std::memset(small, 'Z', sizeof small);
  EXPECT_EQ(mhchecklib_reverse_IP4("192.0.2.7", small, 9), nullptr) << "needs 10 bytes";
  EXPECT_EQ(small[0], 'Z');
  char exact[10];
  EXPECT_STREQ(mhchecklib_reverse_IP4("192.0.2.7", exact, 10), "7.2.0.192");
}

TEST(MHChAddr, PartShiftsAndTruncatedIP) {
  char ip[] = "192.0.2.7";
  EXPECT_EQ(mhchecklib_IP4_part_shift(ip, 0), 0);
  EXPECT_EQ(mhchecklib_IP4_part_shift(ip, 1), 4);
  EXPECT_EQ(mhchecklib_IP4_part_shift(ip, 3), 8);
  EXPECT_EQ(mhchecklib_IP4_part_shift(ip, 4), -1);
  EXPECT_EQ(mhchecklib_IP4_part_shift("127.1", 2), -1) << "fewer dots";
  // The whole text is validated first. Part 1 could be located here, but 300 makes the address
  // invalid.
  EXPECT_EQ(mhchecklib_IP4_part_shift("300.1.1.1", 1), -1) << "invalid text";
  // Truncation returns the text from the start of the given part: part 2 begins at offset 6, which
  // leaves "2.7".
  EXPECT_STREQ(mhchecklib_get_trunc_IP(ip, 2), "2.7");
  EXPECT_EQ(mhchecklib_get_trunc_IP(nullptr, 1), nullptr);
}

// inet_aton, Python's ipaddress and dnspython over a table and seeded random
// texts. Intended differences from inet_aton: blanks and tabs before a part
// are skipped (inet_aton refuses them), anything after the address is
// refused (inet_aton accepts trailing white space and whatever follows it),
// and "::" / "::ffff:" prefixes are accepted (covered by the table above).
TEST(MHChAddr, IP4AgainstGlibcIpaddressAndDnspython) {
  // Many of these come in pairs around a limit: 0xffffffff and 037777777777 are both 2^32 - 1,
  // while 0x100000000 and 040000000000 are both 2^32. The same is done for last parts of three,
  // two and one bytes.
  std::vector<std::string> texts = {
      "192.0.2.7", "10.0.0.1", "255.255.255.255", "0.0.0.0", "1.2.3", "1.2", "1", "0", "00",
      "0x", "0x1", "0X1f.2", "0xffffffff", "0x100000000", "037777777777", "040000000000",
      "1.0xffffff", "1.0x1000000", "1.2.0xffff", "1.2.0x10000", "1.2.3.0xff", "1.2.3.0x100",
      "017.1.1.1", "018.1.1.1", "1.2.3.4.", ".1.2.3", "1.2.3.4 x", "1.2.3.4\t", " 1.2.3.4",
      "1 .2.3.4", "1.\t2.3.4", "+1.2.3.4", "-1.2.3.4", "1.2.3.-4", "999", "4294967295",
      "4294967296", "01.02.03.04", "1.2.3.04", "127.000.000.001", "a.1.1.1", "1e2.1.1.1",
  };
  std::mt19937 rng(1217);
  // The digits are repeated so that 40 of the 52 characters are digits and 4 are dots. Many random
  // texts then come close to an address instead of failing at once.
  const std::string alphabet = "0123456789012345678901234567890123456789....xXaAfF \t";
  for (int i = 0; i < 4000; ++i) {
    std::string t;
    const unsigned len = 1 + rng() % 14;
    for (unsigned j = 0; j < len; ++j) t += alphabet[rng() % alphabet.size()];
    texts.push_back(t);
  }
  for (int i = 0; i < 500; ++i) {  // strict dotted quads, so the peer's reverse names get used
    texts.push_back(std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + "." +
                    std::to_string(rng() % 256) + "." + std::to_string(rng() % 256));
  }
  // The text inet_aton is asked about: without the blanks this checker skips
  // before a part. `blank_elsewhere` marks a blank anywhere else, which the
  // checker must refuse.
  auto strip = [](const std::string &t, bool *blank_elsewhere) {
    std::string out;
    *blank_elsewhere = false;
    for (size_t k = 0; k < t.size(); ++k) {
      const bool blank = t[k] == ' ' || t[k] == '\t';
      const bool part_start = k == 0 || t[k - 1] == '.' || t[k - 1] == ' ' || t[k - 1] == '\t';
      if (blank && part_start) continue;
      if (blank) *blank_elsewhere = true;
      out += t[k];
    }
    return out;
  };
  // The bound is fixed before the loop because the loop appends to `texts`. Elements are reached
  // by index, since an append may move the vector's storage and invalidate iterators.
  const size_t own = texts.size();
  for (size_t i = 0; i < own; ++i) {
    bool elsewhere;
    const std::string s = strip(texts[i], &elsewhere);
    // The stripped form has to be sent to the peer as well. Its answer is looked up later with
    // `index.at`, which throws for a text that was never added.
    if (!elsewhere && s != texts[i]) texts.push_back(s);
  }
  std::map<std::string, size_t> index;
  std::string input;
  for (size_t i = 0; i < texts.size(); ++i) {
    // For a repeated text `emplace` keeps the first position, which is enough because equal texts
    // get equal answers.
    index.emplace(texts[i], i);
    // Hex keeps blanks and tabs intact in an input that holds one text per line.
    input += orlinde_test::Hex(texts[i]) + "\n";
  }
  const auto peer =
      orlinde_test::RunPythonScript(orlinde_test::PeerScript("mhcheck_ip4_peer.py"), {}, input);
  ASSERT_EQ(peer.status, 0) << "mhcheck_ip4_peer.py";
  std::vector<std::string> lines = orlinde_test::SplitLines(peer.out);
  bool have_dns = true;
  // This marker line comes before the answers. It has to be removed, or each answer would be
  // matched with the wrong text.
  if (!lines.empty() && lines[0] == "#nodns") {
    have_dns = false;
    lines.erase(lines.begin());
  }
  ASSERT_EQ(lines.size(), texts.size());
  size_t strict_checked = 0, reverse_checked = 0;
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string &t = texts[i];
    // An answer line has the inet_aton verdict in column 0, the strict verdict in column 2 and the
    // reverse name from column 4 on.
    const bool strict = lines[i][2] == '1';
    const std::string rev = lines[i].substr(4);
    bool blank_elsewhere;
    const std::string stripped = strip(t, &blank_elsewhere);
    if (blank_elsewhere) {
      EXPECT_FALSE(ValidIP4(t)) << "'" << t << "': a blank inside or after a part";
      continue;
    }
    const bool aton_stripped = lines[index.at(stripped)][0] == '1';
    EXPECT_EQ(ValidIP4(t), aton_stripped) << "'" << t << "': inet_aton says " << aton_stripped
                                          << " for '" << stripped << "'";
    if (strict) {
      ++strict_checked;
      EXPECT_TRUE(ValidIP4(t)) << "'" << t << "' is a strict dotted quad";
      if (have_dns) {
        ++reverse_checked;
        EXPECT_EQ(Reverse(t), rev) << "'" << t << "'";
      }
    }
  }
  // Guards against a run that compares next to nothing. The 500 generated quads alone should
  // exceed this number.
  EXPECT_GT(strict_checked, 400u);
  // The skip comes after the loop, so the validity checks have already run and any failure among
  // them still counts.
  if (!have_dns) GTEST_SKIP() << "dnspython (python3-dnspython) not installed: reverse names not compared";
  EXPECT_EQ(reverse_checked, strict_checked);
}

// `tr` is the offset of the registrable part and `tld` that of the public suffix. In
// "mail.example.co.uk" offset 5 starts "example.co.uk" and offset 13 starts "co.uk". Both are 0
// for a name that is itself a public suffix of several labels, while a bare "com" is an error.
// Cutting dots removes all trailing ones, so "A.B.." becomes "A.B".
TEST(MHChDomain, NormaliseTable) {
  struct Case {
    const char *text;
    unsigned trunc, low, dotcut;
    MHChErrT want;
    const char *after;
    unsigned tr, tld;
  } cases[] = {
      {"Mail.Example.COM.", 1, 1, 1, MHCheck_Ok, "mail.example.com", 5, 13},
      {"mail.example.co.uk", 1, 1, 1, MHCheck_Ok, "mail.example.co.uk", 5, 13},
      {"example.com", 1, 1, 1, MHCheck_Ok, "example.com", 0, 8},
      {"co.uk", 1, 1, 1, MHCheck_Ok, "co.uk", 0, 0},  // a public suffix by itself
      {"com", 1, 1, 1, MHCheckErr_Fail, "com", 0, 0},
      {"...", 1, 1, 1, MHCheckErr_Fail, "", 0, 0},
      {"", 1, 1, 1, MHCheckErr_InvParam, "", 0, 0},
      {"host.invalidtld", 1, 1, 1, MHCheckErr_Fail, "host.invalidtld", 0, 0},
      {"A.B.", 0, 1, 0, MHCheck_Ok, "a.b.", 0, 0},  // no cut without a flag
      {"A.B..", 0, 0, 1, MHCheck_Ok, "A.B", 0, 0},
  };
  for (const Case &c : cases) {
    char buf[64];
    std::strcpy(buf, c.text);
    unsigned tr = 0, tld = 0;
    EXPECT_EQ(mhchecklib_trunc_and_low_domain(buf, &tr, &tld, c.trunc, c.low, c.dotcut), c.want)
        << c.text;
    // Checked for refused names too, since the text may have been changed by then: "..." fails but
    // is left as an empty string.
    EXPECT_STREQ(buf, c.after) << c.text;
    if (c.want == MHCheck_Ok && c.trunc) {
      EXPECT_EQ(tr, c.tr) << c.text;
      EXPECT_EQ(tld, c.tld) << c.text;
    }
  }
  char b[] = "x.com";
  // The offset outputs are required once truncation is asked for. A null text is refused even
  // without it.
  EXPECT_EQ(mhchecklib_trunc_and_low_domain(b, nullptr, nullptr, 1, 1, 1), MHCheckErr_NullPointer);
  EXPECT_EQ(mhchecklib_trunc_and_low_domain(nullptr, nullptr, nullptr, 0, 1, 1),
            MHCheckErr_NullPointer);

  const std::string label63(63, 'a');
  // Three labels of 63 with their dots make 192 characters, 59 more make 251, and ".com" brings
  // the name to 255, the longest accepted.
  std::string long_name = label63 + "." + label63 + "." + label63 + "." + std::string(59, 'b') + ".com";
  ASSERT_EQ(long_name.size(), 255u);
  EXPECT_EQ(mhchecklib_check_domain(long_name.c_str()), MHCheck_Ok) << "255 characters";
  EXPECT_EQ(mhchecklib_check_domain(("x" + long_name).c_str()), MHCheckErr_InvParam)
      << "256 characters";
  EXPECT_EQ(mhchecklib_check_domain("Example.COM"), MHCheck_Ok);
  EXPECT_EQ(mhchecklib_check_domain(""), MHCheckErr_InvParam);
  EXPECT_EQ(mhchecklib_check_domain("mail.example.invalidtld"), MHCheckErr_Fail);
  EXPECT_EQ(mhchecklib_check_domain(nullptr), MHCheckErr_NullPointer);

  MHChDomainS d{};
  char v[] = "WWW.Example.org.";
  d.value = v;
  EXPECT_STREQ(mhchecklib_get_trunc_domain(&d), "example.org");
  EXPECT_EQ(d.tr_shift, 4u);
  EXPECT_EQ(d.tld_shift, 12u);
  char rip[] = "7.2.0.192";
  d.value = rip;
  // A reversed address has its most specific part in front, so dropping one label from the left
  // widens it to the enclosing network. Offset 4 is where "0.192" starts.
  EXPECT_STREQ(mhchecklib_get_trunc_value(MHChDNSObj_IP, &d), "2.0.192");
  EXPECT_EQ(d.tld_shift, 4u);
  char text[] = "v=spf1 -all";
  d.value = text;
  // Compares pointers, not text: a binary value has nothing to cut and must come back as the very
  // same buffer.
  EXPECT_EQ(mhchecklib_get_trunc_value(MHChDNSObj_Binary, &d), text);
  EXPECT_EQ(mhchecklib_get_trunc_value(MHChDNSObj_Unknown, &d), nullptr);
}

// Every plain ICANN name of one or two labels from Debian's list, alone and
// under one and two labels, must be cut where libpsl puts its public suffix.
TEST(MHChDomain, RegistrablePartMatchesPublicSuffixList) {
  const char *list = "/usr/share/publicsuffix/public_suffix_list.dat";
  if (orlinde_test::TryReadFile(list) == std::nullopt) GTEST_SKIP() << "publicsuffix not installed";
  const auto peer = orlinde_test::RunPythonScript(orlinde_test::PeerScript("tld_peer.py"), {list});
  ASSERT_EQ(peer.status, 0) << "tld_peer.py";
  size_t checked = 0, mismatches = 0;
  for (const std::string &line : orlinde_test::SplitLines(peer.out)) {
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string domain = line.substr(0, tab);
    const std::string suffix = line.substr(tab + 1);
    MHChErrT want = MHCheck_Ok;
    unsigned want_tr = 0, want_tld = 0;
    // A public suffix without a dot, such as "com", must fail. One with a dot, such as "co.uk", is
    // accepted with both offsets left at 0.
    if (suffix == "-" || (suffix == domain && domain.find('.') == std::string::npos)) {
      want = MHCheckErr_Fail;  // unknown top-level domain, or a bare one
    } else if (suffix != domain) {
      want_tld = static_cast<unsigned>(domain.size() - suffix.size());
      // For "mail.example.co.uk" the suffix starts at 13 and its dot is at 12, so the search runs
      // backwards from 11, finds the dot at 4 and gives 5. For "example.com" it finds none and
      // gives 0. The subtraction cannot wrap, as at least one character and a dot precede the
      // suffix.
      const size_t start = domain.rfind('.', want_tld - 2);
      want_tr = start == std::string::npos ? 0 : static_cast<unsigned>(start + 1);
    }
    // The same name in capitals with a trailing dot normalises alike.
    std::string upper = domain + ".";
    // The cast to unsigned char is needed because `toupper` is undefined for negative values.
    for (char &ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const std::string &form : {domain, upper}) {
      std::vector<char> buf(form.begin(), form.end());
      buf.push_back('\0');
      // Starts from 99 instead of 0, so that a call which succeeds without setting the offsets
      // does not pass for the names that expect 0.
      unsigned tr = 99, tld = 99;
      const MHChErrT got = mhchecklib_trunc_and_low_domain(buf.data(), &tr, &tld, 1, 1, 1);
      ++checked;
      // Offsets and buffer matter only when success is expected. In that case both spellings must
      // end up as the plain lower-case name.
      const bool ok = got == want && (want != MHCheck_Ok || (tr == want_tr && tld == want_tld)) &&
                      (want != MHCheck_Ok || domain == buf.data());
      // Only the first 20 mismatches are printed, but all are counted, so the final check still
      // shows the full number.
      if (!ok && ++mismatches <= 20) {
        ADD_FAILURE() << form << ": got " << got << " " << tr << "/" << tld << ", want " << want
                      << " " << want_tr << "/" << want_tld;
      }
    }
  }
  EXPECT_GT(checked, 20000u);
  EXPECT_EQ(mismatches, 0u);
}

// The domain length is that of the text as given: "Mail.Example.COM." counts 17 although the cut
// name has 16 characters. The offset `tr` is relative to the domain part, not to the whole
// address.
TEST(MHChDomain, ParseEmail) {
  struct Case {
    const char *text;
    MHChEmailErrT want;
    const char *domain;
    unsigned user_len, domain_len, tr;
  } cases[] = {
      {"John.Doe@Mail.Example.COM.", MHChEmailErr_Ok, "mail.example.com", 8, 17, 5},
      {"a@b.example.org", MHChEmailErr_Ok, "b.example.org", 1, 13, 2},
      {"user@", MHChEmailErr_BadDomain, nullptr, 0, 0, 0},
      {"@example.com", MHChEmailErr_BadUser, nullptr, 0, 0, 0},
      {"no-at-sign", MHChEmailErr_NoAt, nullptr, 0, 0, 0},
      {"a@...", MHChEmailErr_BadDomain, nullptr, 0, 0, 0},
  };
  for (const Case &c : cases) {
    char buf[64];
    std::strcpy(buf, c.text);
    unsigned ulen = 0, dlen = 0, tr = 0, tld = 0;
    char *dom = nullptr;
    EXPECT_EQ(mhchecklib_parseEmail(buf, &ulen, &dom, &dlen, &tr, &tld), c.want) << c.text;
    // The outputs are looked at only after a success, so nothing is promised about them when
    // parsing fails.
    if (c.want != MHChEmailErr_Ok) continue;
    EXPECT_STREQ(dom, c.domain) << c.text;
    EXPECT_EQ(ulen, c.user_len) << c.text;
    EXPECT_EQ(dlen, c.domain_len) << c.text;
    EXPECT_EQ(tr, c.tr) << c.text;
  }
  // At the limits: 255 user characters and a 256-character domain part.
  std::string user(255, 'u');
  // The trailing dot counts towards the 256 characters, and cutting it leaves a name of 255.
  std::string dom_part = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                         std::string(63, 'c') + "." + std::string(59, 'd') + ".com.";
  ASSERT_EQ(dom_part.size(), 256u);
  // Each refused row adds one character to one part of the accepted row, so the expected error
  // names the part that became too long.
  struct Limit {
    std::string text;
    MHChEmailErrT want;
  } limits[] = {
      {user + "@" + dom_part, MHChEmailErr_Ok},
      {user + "u@" + dom_part, MHChEmailErr_BadUser},
      {user + "@" + dom_part + "x", MHChEmailErr_BadDomain},
  };
  for (const Limit &l : limits) {
    std::vector<char> buf(l.text.begin(), l.text.end());
    buf.push_back('\0');
    unsigned ulen = 0, dlen = 0, tr = 0;
    char *dom = nullptr;
    // The last output, the suffix offset, may be null here, unlike in
    // mhchecklib_trunc_and_low_domain with truncation on.
    EXPECT_EQ(mhchecklib_parseEmail(buf.data(), &ulen, &dom, &dlen, &tr, nullptr), l.want)
        << l.text.size() << " characters";
  }
  unsigned u = 0;
  char *d = nullptr;
  EXPECT_EQ(mhchecklib_parseEmail(nullptr, &u, &d, &u, &u, nullptr), MHChEmailErr_NullPointer);
}

TEST(MHChDomain, WwwForm) {
  char out[300];
  EXPECT_STREQ(mhchecklib_get_www(out, "example.com", sizeof out), "www.example.com");
  const std::string d251(251, 'a'), d252(252, 'a');
  EXPECT_NE(mhchecklib_get_www(out, d251.c_str(), 300), nullptr) << "251 + 4 < 256";
  // The successful calls above left text in `out`, so it is refilled to make sure that an
  // untouched first byte proves something.
  std::memset(out, 'Z', sizeof out);
  EXPECT_EQ(mhchecklib_get_www(out, d252.c_str(), 300), nullptr) << "252 + 4 is not below 256";
  EXPECT_EQ(out[0], 'Z') << "nothing written";
  EXPECT_EQ(mhchecklib_get_www(out, "example.com", 15), nullptr) << "buffer of 15 bytes";
  EXPECT_NE(mhchecklib_get_www(out, "example.com", 16), nullptr);
}

}  // namespace
