/*
 * Pins down how OLPcre compiles patterns with modifier letters and how match, find, count_matches,
 * match_all, match_first, split and replace treat their subjects. Most tests are tables that build
 * an object for each row and compare one result. The compile step decides what follows: without a
 * valid pattern, searches report nothing, split adds nothing and replace returns its text. Much of
 * the rest concerns empty matches, where the methods differ in how they treat the end of the
 * subject. Further tests compare results with Python's re module, search one object from several
 * threads, and exhaust the stack of the JIT-compiled program.
 */
#include "foundation/olpcre.h"

#include <gtest/gtest.h>
#include <pcre.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/pcre_jit_limit.h"
#include "common/test_util.h"

namespace Orlinde {
namespace {

using Pieces = std::vector<std::string>;

using orlinde_test::ShowList;

TEST(OLPcreCompile, Modifiers) {
  struct Case {
    const char* pattern;
    const char* mods;
    std::string subject;
    bool want;
  };
  // The "ims" row needs all three letters: "i" for A against a, "s" for the dot to cross a line
  // feed, and "m" for $ to match before the final "\ny".
  const Case cases[] = {
      {"A.C", "i", "xabc", true},
      {"A.C", "", "xabc", false},
      {"A.C", "xyz", "xabc", false},      // other letters are ignored
      {"A.C", "zzi", "xabc", true},       // "i" anywhere in the text
      {"^b$", "m", "a\nb\nc", true},
      {"^b$", "", "a\nb\nc", false},
      {"a.b", "s", "a\nb", true},
      {"a.b", "", "a\nb", false},
      {"a(.|\\n)b", "s", "a\nb", true},
      {"A.B$", "ims", "x\na\nb\ny", true},
      {"b", "", std::string("a\0b", 3), true},  // NUL is part of the subject
  };
  for (const auto& c : cases) {
    OLPcre re(c.pattern, c.mods);
    ASSERT_TRUE(re.valid()) << c.pattern;
    EXPECT_EQ(re.match(c.subject), c.want)
        << "match(" << c.pattern << ", \"" << c.mods << "\"): got "
        << !c.want << ", want " << c.want;
  }
}

TEST(OLPcreCompile, DotAllRewriteIsStored) {
  // With "s" the text (.|\n) is replaced by a dot, which also removes a capture group, so any
  // group after it moves down by one number.
  OLPcre re("a(.|\\n)b(.|\\n)", "s");
  EXPECT_EQ(re.pattern(), "a.b.");
  EXPECT_EQ(re.modifiers(), "s");
  OLPcre plain("a(.|\\n)b", "");
  EXPECT_EQ(plain.pattern(), "a(.|\\n)b") << "no rewrite without \"s\"";
  std::vector<std::vector<std::string>> m;
  EXPECT_EQ(plain.match_all("a\nb", m), 1);
  EXPECT_EQ(m[0].size(), 2u) << "the group is still there without \"s\"";
}

TEST(OLPcreCompile, BadPatternLeavesNoPattern) {
  const char* bad[] = {"(", "a[", "*a", "(?<n"};
  for (const char* p : bad) {
    SCOPED_TRACE(p);
    OLPcre re;
    EXPECT_FALSE(re.setPattern(p, "i"));
    EXPECT_FALSE(re.valid());
    int s = -1, e = -1;
    // The subject holds "(" and "a[" literally, so falling back to a plain text search for a bad
    // pattern would show up as a match.
    EXPECT_FALSE(re.match("(a[*"));
    EXPECT_FALSE(re.find("(a[*", s, e, 0));
    // A failed find() leaves the caller's positions untouched.
    EXPECT_EQ(s, -1);
    EXPECT_EQ(re.count_matches("(a[*"), 0);
    // Output vectors are treated differently: match_all() empties its vector even when it finds
    // nothing, while split() appends and so keeps what was there.
    std::vector<std::vector<std::string>> m{{"stale"}};
    EXPECT_EQ(re.match_all("(a[*", m), 0);
    EXPECT_TRUE(m.empty());
    Pieces pieces{"kept"};
    re.split("(a[*", pieces, false);
    EXPECT_EQ(pieces, Pieces{"kept"});
    EXPECT_EQ(re.replace("(a[*", "#", -1), "(a[*");
  }
  // A default-constructed object has no pattern either.
  OLPcre none;
  EXPECT_FALSE(none.valid());
  EXPECT_FALSE(none.match("x"));
  // A pattern with an embedded NUL would compile only its head: refused.
  OLPcre nul;
  EXPECT_FALSE(nul.setPattern(std::string("a\0b", 3), ""));
  EXPECT_FALSE(nul.valid());
}

TEST(OLPcreCompile, RecompileAndCopies) {
  OLPcre re("abc", "i");
  ASSERT_TRUE(re.setPattern("x+", ""));
  // Fails if the old pattern or its "i" survived the second setPattern().
  EXPECT_FALSE(re.match("ABC"));
  EXPECT_TRUE(re.match("axxb"));
  EXPECT_FALSE(re.setPattern("(", ""));
  EXPECT_FALSE(re.match("axxb")) << "a failed compile drops the old pattern";

  OLPcre original("A(.|\\n)C", "is");
  // The copy has to carry the rewritten pattern and both modifiers: matching "xa\nc" takes "i" for
  // the letters and "s" for the line feed.
  OLPcre copy(original);
  EXPECT_EQ(copy.pattern(), "A.C");
  EXPECT_TRUE(copy.match("xa\nc"));
  OLPcre assigned;
  assigned = original;
  EXPECT_TRUE(assigned.match("a\nc"));
  original.setPattern("zzz", "");
  EXPECT_TRUE(copy.match("abc")) << "copies do not share the compiled pattern";
  OLPcre& self = assigned;
  // An assignment that released its own pattern before copying from the source would have nothing
  // left to match with here.
  assigned = self;
  EXPECT_TRUE(assigned.match("abc"));
}

TEST(OLPcreSearch, EmptySubjectNeverMatches) {
  // x* can match an empty text, so the results below come from the wrapper's own rule that an
  // empty subject has no match. split() accordingly adds no piece, not even an empty one.
  OLPcre re("x*", "");
  int s = 7, e = 7;
  EXPECT_FALSE(re.match(""));
  EXPECT_FALSE(re.find("", s, e, 0));
  EXPECT_EQ(re.count_matches(""), 0);
  std::vector<std::vector<std::string>> m;
  EXPECT_EQ(re.match_all("", m), 0);
  Pieces p;
  re.split("", p, false);
  EXPECT_TRUE(p.empty());
  EXPECT_EQ(re.replace("", "#", -1), "");
}

TEST(OLPcreSearch, Find) {
  struct Case {
    const char* pattern;
    std::string text;
    unsigned offset;
    bool want;
    int start, end;
  };
  // The end position is exclusive. Offset 3 in "ab12cd345" falls on the '2', so the match is 3 to
  // 4: the search does not look back for the start of the number. The offset does not move the
  // subject start either, which is why ^a fails at 1.
  const Case cases[] = {
      {"\\d+", "ab12cd345", 0, true, 2, 4},
      {"\\d+", "ab12cd345", 3, true, 3, 4},
      {"\\d+", "ab12cd345", 4, true, 6, 9},
      {"\\d+", "ab12cd345", 9, false, 0, 0},
      {"\\d+", "ab12cd345", 10, false, 0, 0},     // offset past the end
      {"^a", "ba", 1, false, 0, 0},               // ^ is the subject start
      {"x*", "abc", 3, true, 3, 3},               // empty match at the end
  };
  for (const auto& c : cases) {
    OLPcre re(c.pattern, "");
    int s = -1, e = -1;
    const bool got = re.find(c.text, s, e, c.offset);
    EXPECT_EQ(got, c.want) << c.pattern << " from " << c.offset;
    if (got && c.want) {
      EXPECT_EQ(s, c.start);
      EXPECT_EQ(e, c.end);
      size_t zs = 0, ze = 0;
      // The same search through size_t positions must agree with the int results.
      ASSERT_TRUE(re.find(c.text, zs, ze, size_t{c.offset}));
      EXPECT_EQ(zs, static_cast<size_t>(c.start));
      EXPECT_EQ(ze, static_cast<size_t>(c.end));
    }
  }
}

TEST(OLPcreSearch, CountMatches) {
  struct Case {
    const char* pattern;
    std::string text;
    int want;
  };
  // For x* on "abc" the empty matches at 0, 1, 2 and 3 are counted, giving 4. For a* on "aa" the
  // first match runs from 0 to 2, the end of the text, so the search stops at 1 and the empty
  // match at 2 is not added.
  const Case cases[] = {
      {"a", "banana", 3},
      {"an", "banana", 2},
      {"ana", "banana", 1},   // non-overlapping
      {"z", "banana", 0},
      {"x*", "abc", 4},       // empty matches do not stall
      {"a*", "aa", 1},        // stops once a match ends at the end
      {"\\d+", "a1b22c333", 3},
  };
  for (const auto& c : cases) {
    OLPcre re(c.pattern, "");
    const int got = re.count_matches(c.text);
    EXPECT_EQ(got, c.want) << c.pattern << " on " << c.text << ": got " << got
                           << ", want " << c.want;
  }
}

TEST(OLPcreSearch, MatchAllGroups) {
  OLPcre re("(a)|(b)", "");
  std::vector<std::vector<std::string>> m{{"stale"}};
  ASSERT_EQ(re.match_all("ab", m), 2);
  // A group that took no part appears as an empty string, also after the last group that matched.
  // pcre_exec's return value does not cover such trailing groups, so the entry has to be filled up
  // to the pattern's group count.
  EXPECT_EQ(m[0], (Pieces{"a", "a", ""}));
  EXPECT_EQ(m[1], (Pieces{"b", "", "b"}));

  OLPcre kv("(\\w+)=(\\w*)(;)?", "");
  ASSERT_EQ(kv.match_all("a=1;b=;c=3", m), 3);
  EXPECT_EQ(m[0], (Pieces{"a=1;", "a", "1", ";"}));
  // Group 2 did match here, but matched nothing; the result looks the same as an unset group.
  EXPECT_EQ(m[1], (Pieces{"b=;", "b", "", ";"}));
  EXPECT_EQ(m[2], (Pieces{"c=3", "c", "3", ""}));

  OLPcre empty("x*", "");
  // match_all() leaves out the empty match at the end of the text, unlike count_matches(), whose 4
  // for "abc" includes it.
  EXPECT_EQ(empty.match_all("ab", m), 2) << "empty matches at 0 and 1";

  // match_first: the first entry match_all would give, and nothing else.
  Pieces first{"stale"};
  ASSERT_EQ(kv.match_first("a=1;b=;c=3", first), 1);
  EXPECT_EQ(first, (Pieces{"a=1;", "a", "1", ";"}));
  ASSERT_EQ(re.match_first("xb", first), 1);
  EXPECT_EQ(first, (Pieces{"b", "", "b"}));
  EXPECT_EQ(kv.match_first("none", first), 0);
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(kv.match_first("", first), 0);
  EXPECT_EQ(OLPcre("(a[", "").match_first("a", first), 0);
}

// A match with more groups than the offset vector holds counts as no match
// everywhere except match().
TEST(OLPcreSearch, TooManyGroups) {
  std::string pattern;
  // The whole match takes a pair of offsets as well, so 100 groups need 101 pairs. The 99 groups
  // further down need 100, which still fit.
  for (int i = 0; i < 100; ++i) pattern += "(a)";
  const std::string text(100, 'a');
  OLPcre re(pattern, "");
  ASSERT_TRUE(re.valid());
  EXPECT_TRUE(re.match(text));
  int s, e;
  EXPECT_FALSE(re.find(text, s, e, 0));
  EXPECT_EQ(re.count_matches(text), 0);
  std::vector<std::vector<std::string>> m;
  EXPECT_EQ(re.match_all(text, m), 0);
  EXPECT_EQ(re.replace(text, "#", -1), text);

  std::string ok_pattern;
  for (int i = 0; i < 99; ++i) ok_pattern += "(a)";
  OLPcre ok(ok_pattern, "");
  ASSERT_EQ(ok.match_all(text, m), 1);
  EXPECT_EQ(m[0].size(), 100u);
}

TEST(OLPcreSplit, Table) {
  struct Case {
    const char* pattern;
    std::string text;
    bool drop;
    Pieces want;
  };
  // In "Hello, world!" the separators are "H", ", " and "!", since upper case is outside the
  // class; the first and last leave empty pieces at the ends. x* on "abc" cuts at 0, 1, 2 and 3,
  // which gives the empty pieces on both sides of a, b and c.
  const Case cases[] = {
      {",", "a,,b", false, {"a", "", "b"}},
      {",", "a,,b", true, {"a", "b"}},
      {",", "a,", true, {"a"}},
      {",", "a,", false, {"a", ""}},
      {",", ",a", false, {"", "a"}},
      {",", ",a", true, {"a"}},
      {",", "abc", false, {"abc"}},
      {",", ",", true, {}},
      {"[^a-z0-9]{1,2000}", "Hello, world!", false, {"", "ello", "world", ""}},
      {"x*", "abc", true, {"a", "b", "c"}},
      {"x*", "abc", false, {"", "a", "b", "c", ""}},
  };
  for (const auto& c : cases) {
    OLPcre re(c.pattern, "");
    // The entry already present shows that split() appends to the vector and that dropping empty
    // pieces leaves earlier content alone.
    Pieces got{"pre"};
    re.split(c.text, got, c.drop);
    Pieces want{"pre"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(got, want) << c.pattern << " on " << c.text << " drop " << c.drop
                         << ": got " << ShowList(got) << ", want " << ShowList(want);
  }
}

TEST(OLPcreReplace, Table) {
  struct Case {
    const char* pattern;
    std::string text;
    std::string repl;
    int max;
    std::string want;
  };
  // A negative max sets no limit. x* on "abc" inserts "-" at 0, 1, 2 and 3, and the characters
  // stepped over are copied through, giving "-a-b-c-".
  const Case cases[] = {
      {"\\d+", "a1b22c", "#", -1, "a#b#c"},
      {"\\d+", "a1b22c", "#", 1, "a#b22c"},
      {"\\d+", "a1b22c", "#", 0, "a#b22c"},  // 0 still replaces the first
      {"\\d+", "a1b22c", "#", 5, "a#b#c"},
      {"\\d+", "abc", "#", -1, "abc"},
      {"(b)", "abc", "$1\\1", -1, "a$1\\1c"},  // replacement is literal
      {"x*", "abc", "-", -1, "-a-b-c-"},
      {"b", std::string("a\0b\0", 4), "X", -1, std::string("a\0X\0", 4)},
  };
  for (const auto& c : cases) {
    OLPcre re(c.pattern, "");
    const std::string got = re.replace(c.text, c.repl, c.max);
    EXPECT_EQ(got, c.want) << c.pattern << " max " << c.max << ": got " << got
                           << ", want " << c.want;
  }
}

// Differential test against Python's re module: split and counting on
// patterns that cannot match the empty text (where both agree on the rules),
// replacement on all patterns.
constexpr char kPeer[] = R"(
import re, sys
for line in open(sys.argv[1], encoding='latin-1'):
    pat, text = line.rstrip('\n').split('\t')
    parts = re.split(pat, text)
    print('\x01'.join(parts))
    print('\x01'.join(p for p in parts if p))
    print(len(re.findall(pat, text)))
    print(re.sub(pat, lambda m: '#', text))
    print(re.sub(pat, lambda m: '#', text, count=2))
)";

TEST(OLPcrePeer, MatchesPythonRe) {
  struct Case {
    const char* pattern;
    bool can_match_empty;
    const char* text;
  };
  const Case cases[] = {
      {",", false, "a,b,,c,"},
      {"\\s*;\\s*", false, " x ; y;z ;; "},
      {"[0-9]+", false, "12ab345cd6"},
      {"ab|b", false, "abbabab"},
      {"[^a-z0-9]{1,2000}", false, "--hello, world!! 42--"},
      {"x*", true, "axxbx"},
      {"\\d*", true, "a1b22c"},
      {"b|", true, "abcb"},
  };
  orlinde_test::TempDir dir("olpcre_peer");
  const std::string path = dir.file("cases");
  std::string input;
  // The script splits its input at line feeds and tabs, so no pattern or text in the table may
  // contain either as a raw character.
  for (const auto& c : cases) input += std::string(c.pattern) + '\t' + c.text + '\n';
  ASSERT_TRUE(orlinde_test::WriteFile(path, input));
  const auto peer = orlinde_test::RunPython(kPeer, {path});
  ASSERT_EQ(peer.status, 0);

  std::istringstream lines(peer.out);
  auto next = [&lines]() {
    std::string l;
    std::getline(lines, l);
    return l;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.text);
    // The five calls run in the order the script prints. They are made for every case, even where
    // the split and count lines go unused, because skipping one would shift the answers of the
    // cases after it.
    const std::string split_all = next(), split_drop = next(),
                      count = next(), sub_all = next(), sub_two = next();
    OLPcre re(c.pattern, "");
    // Joins with the same \x01 byte as the script, so empty pieces stay visible in the comparison.
    auto joined = [](const Pieces& v) {
      std::string s;
      for (size_t i = 0; i < v.size(); ++i) s += (i ? "\x01" : "") + v[i];
      return s;
    };
    if (!c.can_match_empty) {
      Pieces got;
      re.split(c.text, got, false);
      EXPECT_EQ(joined(got), split_all) << "split: got " << ShowList(got);
      // Required between the calls, since split() would add to the pieces of the first one.
      got.clear();
      re.split(c.text, got, true);
      EXPECT_EQ(joined(got), split_drop) << "split dropEmpty: got " << ShowList(got);
      EXPECT_EQ(std::to_string(re.count_matches(c.text)), count);
    }
    // No limit is -1 here, while in Python a count of 0 means no limit; in OLPcre 0 still replaces
    // one match, so the values are not interchangeable.
    EXPECT_EQ(re.replace(c.text, "#", -1), sub_all);
    EXPECT_EQ(re.replace(c.text, "#", 2), sub_two);
  }
}

TEST(OLPcreConcurrency, SharedObjectSearchesInParallel) {
  const OLPcre re("(\\w+)@(\\w+)\\.com", "i");
  const std::string text = "x a@b.com y C@D.COM z e@f.org";
  std::vector<int> results(8, -1);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      int total = 0;
      for (int i = 0; i < 500; ++i) {
        std::vector<std::vector<std::string>> m;
        total += re.match_all(text, m) + re.count_matches(text);
      }
      // Each thread writes only its own element and the vector is not resized, so no lock is
      // needed; the results are read after the joins.
      results[t] = total;
    });
  }
  for (auto& th : threads) th.join();
  for (int r : results) EXPECT_EQ(r, 500 * 4);
}

}  // namespace
// A subject that needs more backtracking room than the compiled program's
// own stack gives still gets the interpreter's answer.
TEST(OLPcreSearch, ProgramStackLimitGivesTheInterpretersAnswer) {
  const OLPcre re("(a|b)*c", "");
  ASSERT_TRUE(re.valid());
  std::string subject;
  // Fills `subject` with a text on which the JIT program runs out of stack. pcre reports that as a
  // negative code, which would look like "no match" if any negative result were read that way.
  const bool limited = orlinde_test::SubjectReachingJitStackLimit("(a|b)*c", subject);
  if (!limited) GTEST_SKIP() << "the compiled program did not reach its stack limit here";
  EXPECT_TRUE(re.match(subject));
  int start = -1, end = -1;
  ASSERT_TRUE(re.find(subject, start, end, 0u));
  // The match must span the whole subject, so an answer for only part of it fails as well.
  EXPECT_EQ(start, 0);
  EXPECT_EQ(end, static_cast<int>(subject.size()));
  EXPECT_EQ(re.count_matches(subject), 1);
}

}  // namespace Orlinde
