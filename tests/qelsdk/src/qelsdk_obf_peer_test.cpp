// The obfuscation scanner against real peers: its automaton against the
// same rules compiled with Python's re module, its suffix list against
// Debian's Public Suffix List, and its country codes against the example
// numbers of python3-phonenumbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "obf_fixture.h"
#include "qelsdk_tld.h"
#include "qelsdk_utf8.h"

namespace {

using orlinde_test::PeerScript;
using orlinde_test::RunPython;
using orlinde_test::RunPythonScript;
using orlinde_test::SplitLines;
using qelsdk_test::ObfHarness;

// Every automaton match over `text` (one stream, ended) as "rule start len".
std::vector<std::string> LexerMatches(const std::string &text, size_t *longest) {
  ObfHarness h;
  qel_obf_scanner *s = h.scanner();
  EXPECT_EQ(h.Start(), 0);
  s->inpos = text.data();
  s->inrest = static_cast<int>(text.size());
  s->lx.pending = 0;
  std::vector<std::string> out;
  size_t pos = 0;
  *longest = 0;
  for (;;) {
    int start = 0;
    int len = 0;
    const int rule = obf_lex_next(s, &start, &len);
    if (rule == OBF_RULE_EOF) break;
    out.push_back(std::to_string(rule) + " " + std::to_string(pos) + " " + std::to_string(len));
    pos += static_cast<size_t>(len);
    *longest = std::max(*longest, static_cast<size_t>(len));
  }
  EXPECT_EQ(pos, text.size());
  return out;
}

// The candidate matches over `text` (one stream, ended) as "rule text",
// from the driver call that consumes the other matches itself.
std::vector<std::string> CandidateMatches(const std::string &text) {
  ObfHarness h;
  qel_obf_scanner *s = h.scanner();
  EXPECT_EQ(h.Start(), 0);
  s->inpos = text.data();
  s->inrest = static_cast<int>(text.size());
  s->lx.pending = 0;
  std::vector<std::string> out;
  for (;;) {
    int start = 0;
    int len = 0;
    const int rule = obf_lex_next_token(s, &start, &len);
    if (rule == OBF_RULE_EOF) break;
    out.push_back(std::to_string(rule) + " " +
                  std::string(s->utf8_buf + start, static_cast<size_t>(len)));
  }
  return out;
}

// The rules the candidate driver call hands out (it consumes the others).
const std::set<int> kCandidates = {3, 8, 10, 12, 13, 14, 15, 16, 17, 18, 26, 30};

// The peer's matches ("rule start length" lines over `text`) of candidate
// rules, as CandidateMatches() writes them.
std::vector<std::string> CandidatesOf(const std::vector<std::string> &peer,
                                      const std::string &text) {
  std::vector<std::string> out;
  for (const std::string &m : peer) {
    std::istringstream in(m);
    int rule = 0;
    size_t start = 0, len = 0;
    in >> rule >> start >> len;
    if (kCandidates.count(rule) != 0)
      out.push_back(std::to_string(rule) + " " + text.substr(start, len));
  }
  return out;
}

TEST(ObfPeer, AutomatonMatchesPythonRules) {
  const std::string peer = PeerScript("obf_rules_peer.py");
  for (const char *seed : {"1", "2"}) {
    const auto gen = RunPythonScript(peer, {"generate", seed, "150"});
    ASSERT_EQ(gen.status, 0);
    // The scanner ends every stream with a newline; the peer sees it too.
    const std::string text = gen.out + "\n";
    const auto ref = RunPythonScript(peer, {"tokens"}, text);
    ASSERT_EQ(ref.status, 0);
    const std::vector<std::string> want = SplitLines(ref.out);
    size_t longest = 0;
    const std::vector<std::string> got = LexerMatches(text, &longest);
    // The peer looks at most 120 bytes ahead.
    EXPECT_LT(longest, 120u);
    for (size_t i = 0; i < std::min(want.size(), got.size()); ++i) {
      ASSERT_EQ(got[i], want[i]) << "seed " << seed << ", match " << i << " at: "
                                 << text.substr(std::stoul(want[i].substr(want[i].find(' ') + 1)),
                                                40);
    }
    EXPECT_EQ(got.size(), want.size());
    // Every candidate rule occurs in the generated text.
    std::set<int> rules;
    for (const std::string &m : got) rules.insert(std::stoi(m));
    for (int r : kCandidates)
      EXPECT_TRUE(rules.count(r) != 0) << "seed " << seed << ": no match of rule " << r;
    // The driver call that skips the other matches itself yields exactly
    // the peer's candidate matches.
    const std::vector<std::string> want_candidates = CandidatesOf(want, text);
    EXPECT_EQ(CandidateMatches(text), want_candidates) << "seed " << seed;
  }
}

// NUL bytes are ordinary text to the rules, but the driver also keeps a NUL
// past the window's last byte to find the window's end: NULs inside
// candidates, in runs, at the window's edge (1022 bytes) and at the very
// end must match as the peer matches them, in both driver calls.
TEST(ObfPeer, NulBytesMatchAsText) {
  const std::string peer = PeerScript("obf_rules_peer.py");
  const auto gen = RunPythonScript(peer, {"generate", "3", "120"});
  ASSERT_EQ(gen.status, 0);
  const std::string base = gen.out;
  std::vector<std::string> texts;
  // Every 13th byte, then every 5th, replaced by a NUL.
  for (const size_t step : {size_t{13}, size_t{5}}) {
    std::string t = base;
    for (size_t i = step - 1; i < t.size(); i += step) t[i] = '\0';
    texts.push_back(t);
  }
  // NULs around the window's edge and a run of them, then NUL-led
  // candidates and a NUL as the last byte before the closing newline.
  {
    std::string t = base;
    for (size_t i = 1015; i < 1030 && i < t.size(); i += 2) t[i] = '\0';
    using namespace std::string_literals;
    t += std::string(40, '\0') + "555.l2\0"s + "3.4567 example d\0t com\0"s + "555.l23.4567\0"s;
    texts.push_back(t);
  }
  for (size_t k = 0; k < texts.size(); ++k) {
    const std::string text = texts[k] + "\n";
    const auto ref = RunPythonScript(peer, {"tokens"}, text);
    ASSERT_EQ(ref.status, 0);
    const std::vector<std::string> want = SplitLines(ref.out);
    size_t longest = 0;
    EXPECT_EQ(LexerMatches(text, &longest), want) << "text " << k;
    const std::vector<std::string> want_candidates = CandidatesOf(want, text);
    EXPECT_EQ(CandidateMatches(text), want_candidates) << "text " << k;
  }
}

// The suffix look-up against a binary search over the listed keys: every
// key, every key with one byte replaced by each byte value at its first and
// last place, every key cut short or extended, and random keys of the
// letters, digits and dots keys are made of.
TEST(ObfSuffix, LookUpSameAsBinarySearchOverTheList) {
  std::vector<std::string> keys;
  for (unsigned i = 0; i < obf_ambiguous_tld_count(); ++i) {
    unsigned len = 0;
    const char *e = obf_ambiguous_tld_entry(i, &len);
    keys.emplace_back(e, len);
  }
  ASSERT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  auto check = [&](const std::string &key) {
    const int want = std::binary_search(keys.begin(), keys.end(), key) ? 1 : 0;
    ASSERT_EQ(obf_ambiguous_tld_nsearch(key.data(), static_cast<unsigned>(key.size())), want)
        << "key of " << key.size() << " bytes: " << key;
  };
  check("");
  for (const std::string &k : keys) {
    check(k);
    check(k + ".");
    check("." + k);
    check(k.substr(0, k.size() - 1));
    check(k.substr(1));
    for (int b = 0; b < 256; ++b) {
      std::string a = k;
      a[0] = static_cast<char>(b);
      check(a);
      a = k;
      a[a.size() - 1] = static_cast<char>(b);
      check(a);
    }
  }
  std::mt19937 rng(77);
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789.";
  for (int n = 0; n < 200000; ++n) {
    std::string k(rng() % 8, ' ');
    for (char &c : k) c = kAlphabet[rng() % (sizeof kAlphabet - 1)];
    check(k);
  }
}

TEST(ObfPeer, SuffixListFromPublicSuffixList) {
  std::string entries;
  unsigned singles = 0;
  std::string prev;
  for (unsigned i = 0; i < obf_ambiguous_tld_count(); ++i) {
    unsigned len = 0;
    const char *e = obf_ambiguous_tld_entry(i, &len);
    const std::string key(e, len);
    if (key.find('.') == std::string::npos) ++singles;
    // Sorted byte-wise, and each entry is found.
    EXPECT_LT(prev, key);
    EXPECT_EQ(obf_ambiguous_tld_nsearch(key.data(), len), 1) << key;
    EXPECT_EQ(obf_ambiguous_tld_search(key.c_str()), 1) << key;
    entries += key + "\n";
    prev = key;
  }
  EXPECT_EQ(singles, 231u);
  // Labels that are suffixes only under others, or not at all.
  for (const char *no : {"in", "it", "no", "us", "me", "uk.co", "", "com."})
    EXPECT_EQ(obf_ambiguous_tld_search(no), 0) << no;
  EXPECT_EQ(obf_ambiguous_tld_search(nullptr), 0);
  const std::string big(256, 'a');
  EXPECT_EQ(obf_ambiguous_tld_nsearch(big.data(), 256), 0);
  // Every deeper entry is a plain rule of the ICANN section of the Public
  // Suffix List (the private section names no registry), and each
  // top-level label holds its quota, or every such rule the section has
  // when it has fewer.
  const char *code = R"PY(
import sys, collections
rules = set()
section = None
for line in open("/usr/share/publicsuffix/public_suffix_list.dat", encoding="utf-8"):
    line = line.strip()
    if "===BEGIN ICANN DOMAINS===" in line:
        section = "icann"
    elif "===END ICANN DOMAINS===" in line:
        section = None
    if section and line and not line.startswith("//"):
        rules.add(line.split()[0].lower())
avail = collections.Counter()
for r in rules:
    if r[0] in "*!" or not r.isascii():
        continue
    if r.count(".") == 1 or (r.count(".") == 2 and r.endswith(".co.im")):
        avail[r.rsplit(".", 1)[1]] += 1
per = collections.Counter()
for e in sys.stdin.read().split():
    if "." not in e:
        continue
    if e not in rules:
        print("not in the ICANN section:", e)
    per[e.rsplit(".", 1)[1]] += 1
q = dict(p.split() for p in sys.argv[1].split(","))
for tld, n in q.items():
    want = min(int(n), avail[tld])
    if per[tld] != want:
        print("label", tld, "holds", per[tld], "want", want)
print("multi", sum(per.values()))
)PY";
  const std::string quota =
      "ac 6,ae 10,al 10,ar 7,au 21,br 58,cn 40,co 14,com 17,fr 24,im 9,jp 70,kr 30,pl 36,"
      "ru 133,se 38,ua 52,uk 23,us 56";
  const auto r = RunPython(code, {quota}, entries);
  ASSERT_EQ(r.status, 0);
  const std::vector<std::string> lines = SplitLines(r.out);
  ASSERT_FALSE(lines.empty());
  for (size_t i = 0; i + 1 < lines.size(); ++i) ADD_FAILURE() << lines[i];
  EXPECT_EQ(lines.back(), "multi " + std::to_string(obf_ambiguous_tld_count() - 231));
}

TEST(ObfPeer, Kind8UsesTheGeneralSuffixList) {
  // "me" is a top-level domain of the general list but not of the
  // obfuscation list; "an" the other way round is in neither.
  ASSERT_EQ(qelsdk_tld_list_search("me"), 1);
  ASSERT_EQ(obf_ambiguous_tld_search("me"), 0);
  ObfHarness caps;
  ASSERT_EQ(caps.Scan("exampleDOTme"), 0);
  EXPECT_EQ(caps.Texts(), std::vector<std::string>{"domain:example.me"});
  ObfHarness word;
  ASSERT_EQ(word.Scan("example dot me "), 0);
  EXPECT_TRUE(word.Texts().empty());
}

// Example numbers of every country calling code, written with a look-alike
// letter after "+<code> ", come out as "x<code><national number>" with the
// code, wherever the phone-code list gives the number's length.
TEST(ObfPeer, CountryCodesOfExampleNumbers) {
  const char *code = R"PY(
import phonenumbers
from phonenumbers import COUNTRY_CODE_TO_REGION_CODE as M
for cc in sorted(M):
    for region in M[cc]:
        n = phonenumbers.example_number(region) if region != "001" else \
            phonenumbers.example_number_for_non_geo_entity(cc)
        if n is not None:
            print(cc, phonenumbers.national_significant_number(n))
            break
)PY";
  const auto r = RunPython(code);
  ASSERT_EQ(r.status, 0);
  int checked = 0;
  int found = 0;
  for (const std::string &line : SplitLines(r.out)) {
    std::istringstream in(line);
    std::string cc;
    std::string nsn;
    in >> cc >> nsn;
    if (nsn.size() < 7 || nsn.size() > 13) continue;
    // A zero or one of the national number becomes a look-alike letter;
    // the number is written in groups of three.
    std::string letters = nsn;
    const size_t z = letters.find_first_of("01", 1);
    if (z == std::string::npos || z + 1 == letters.size()) continue;
    letters[z] = letters[z] == '0' ? 'O' : 'l';
    std::string written;
    for (size_t i = 0; i < letters.size(); ++i) {
      if (i > 0 && i % 3 == 0) written += ' ';
      written += letters[i];
    }
    const std::string text = "call +" + cc + " " + written + " now";
    phone_range_for_country range;
    const phone_range_for_country *listed = check_phone_cc(cc.c_str(), static_cast<int>(cc.size()), &range);
    const int n = static_cast<int>(nsn.size());
    if (listed == nullptr || std::string(range.cc) != cc || n < range.min || n > range.max) continue;
    ++checked;
    ObfHarness h;
    ASSERT_EQ(h.Scan(text), 0);
    ASSERT_EQ(h.tokens.size(), 1u) << text;
    EXPECT_EQ(h.tokens[0].text, "x" + cc + nsn) << text;
    EXPECT_EQ(h.tokens[0].info.extra.ph_info.cc, std::stoi(cc)) << text;
    // 99 for a number led by a plus sign, less 25 when most digits are 0.
    EXPECT_TRUE(h.tokens[0].info.prob == 99 || h.tokens[0].info.prob == 74) << text;
    ++found;
  }
  EXPECT_GT(checked, 100);
  EXPECT_EQ(found, checked);
}

}  // namespace
