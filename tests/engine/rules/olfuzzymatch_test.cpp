#include "rules/olfuzzymatch.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/ollog.h"
#include "rules_test_util.h"

namespace Orlinde {
namespace {

class OLFuzzyMatchTest : public ::testing::Test {
 protected:
  // Whether `word` is found in `token`, and the score it gets (-1: not found).
  int Word(const std::string& token, const std::string& word, int errors) {
    unsigned score = 0;
    if (matcher_.process_spamword(&score, 0, token.c_str(), word, errors)) return -1;
    return static_cast<int>(score);
  }
  OLFuzzyMatch::HitMap Scan(const std::string& text, const OLFuzzyMatch::WordList& words) {
    OLFuzzyMatch::HitMap hits;
    matcher_.find_spam_words(text, words, hits);
    return hits;
  }
  // Scans `text` with the prepared index and with the whole list and
  // expects the same findings and score; returns the whole list's findings.
  OLFuzzyMatch::HitMap ExpectSameFinds(const std::string& text, const OLFuzzyMatch::WordIndex& prepared,
                                       const OLFuzzyMatch::WordIndex& whole) {
    OLFuzzyMatch::HitMap a, b;
    std::vector<char> ta(text.begin(), text.end()), tb(text.begin(), text.end());
    ta.push_back(0);
    tb.push_back(0);
    unsigned sa = 0, sb = 0;
    matcher_.scan_line(ta.data(), text.size(), &sa, prepared, a);
    matcher_.scan_line(tb.data(), text.size(), &sb, whole, b);
    EXPECT_EQ(a, b);
    EXPECT_EQ(sa, sb);
    return b;
  }
  OLLog log_;
  OLFuzzyMatch matcher_{log_};
};

TEST_F(OLFuzzyMatchTest, Tables) {
  EXPECT_EQ(OLFuzzyMatch::mapto("@"), 'a');
  EXPECT_EQ(OLFuzzyMatch::canbegin("@"), 0);
  EXPECT_EQ(OLFuzzyMatch::mapto("3"), 'e');
  EXPECT_EQ(OLFuzzyMatch::canbegin("3"), 'e');
  EXPECT_EQ(OLFuzzyMatch::canbegin("$"), 's');
  EXPECT_EQ(OLFuzzyMatch::canbegin("5"), 0);
  EXPECT_EQ(OLFuzzyMatch::mapto("Q"), 'q');
  EXPECT_EQ(OLFuzzyMatch::mapto("\xE9"), 'e');
  EXPECT_EQ(OLFuzzyMatch::mapto("?"), 0);
  // Glyph pairs come before the table, in both.
  EXPECT_EQ(OLFuzzyMatch::mapto("/\\x"), 'a');
  EXPECT_EQ(OLFuzzyMatch::canbegin("()"), 'o');
  EXPECT_EQ(OLFuzzyMatch::canbegin("("), 0);
  EXPECT_EQ(OLFuzzyMatch::mapto("|-|"), 'h');
  EXPECT_EQ(OLFuzzyMatch::mapto("|"), 'l');
  EXPECT_EQ(OLFuzzyMatch::compute_spamtricks("v1@gra"), 180u);
  EXPECT_EQ(OLFuzzyMatch::compute_spamtricks("don't\xAE"), 0u);
  char text[] = "  ..v1agra now";
  EXPECT_EQ(OLFuzzyMatch::start_token(text), text + 4);
  EXPECT_EQ(OLFuzzyMatch::skip_to_space(text + 4), text + 5) << "1 cannot begin a token";
  EXPECT_EQ(OLFuzzyMatch::start_token(nullptr), nullptr);
  char none[] = "...";
  EXPECT_EQ(*OLFuzzyMatch::start_token(none), 0);
  EXPECT_NE(OLFuzzyMatch::find_needle("Buy VIAGRA", "viagra"), nullptr);
  EXPECT_EQ(OLFuzzyMatch::find_needle("Buy", "viagra"), nullptr);
}

TEST_F(OLFuzzyMatchTest, TokenEnds) {
  char spaced[] = "v.i.a.g.r.a rest";
  char* e[4] = {};
  OLFuzzyMatch::next_token(spaced, &e[0], &e[1], &e[2], &e[3]);
  EXPECT_EQ(e[0], spaced + 7) << "four letters at v.i.a.g";
  EXPECT_EQ(e[1], spaced + 9);
  EXPECT_EQ(e[2], spaced + 11) << "six letters at the last a";
  EXPECT_EQ(e[3], spaced + 16);
  char trailing[] = "cash!!! now";
  OLFuzzyMatch::next_token(trailing, &e[0], &e[1], &e[2], &e[3]);
  EXPECT_EQ(e[0], trailing + 4) << "trailing signs are not part of the token";
  char empty[] = "";
  e[0] = trailing;
  OLFuzzyMatch::next_token(empty, &e[0], &e[1], &e[2], &e[3]);
  EXPECT_EQ(e[0], trailing) << "nothing is written for an empty text";
}

// Token ends worked out the plain way: at every break, step back from the
// byte before it to the nearest "<" or byte after a ">" (if any), then over
// trailing signs; the k-th end is set at the first break after more than
// 3 + k letters.
std::vector<const char*> ReferenceEnds(const char* begin) {
  std::vector<const char*> ends(4, nullptr);
  if (*begin == 0) return ends;
  auto isBreak = [](char c) { return c == 0 || c == ' ' || (c >= '\t' && c <= '\r') || c == '.' || c == ','; };
  auto isTrailing = [](unsigned char c) {
    return c == 0xFF || (c != 0 && std::string(".,);!\":'><?-/+]}").find(static_cast<char>(c)) != std::string::npos);
  };
  auto marked = [begin](const char* q) { return *q == '<' || (q > begin && q[-1] == '>'); };
  int letters = 0;
  for (const char* p = begin;; ++p) {
    if (isBreak(*p)) {
      if (p > begin) {
        const char* candidate = p - 1;
        for (const char* q = p - 1; q >= begin; --q) {
          if (marked(q)) {
            candidate = q;
            break;
          }
          if (q == begin) break;
        }
        while (candidate > begin && isTrailing(static_cast<unsigned char>(*candidate))) --candidate;
        for (int k = 0; k < 4; ++k) {
          if (ends[k] == nullptr && letters > 3 + k) ends[k] = candidate + 1;
        }
      }
      if (ends[3] != nullptr || *p == 0) break;
      continue;
    }
    if (OLFuzzyMatch::mapto(p) != 0) ++letters;
  }
  return ends;
}

// Markup and signs, and the glyph bytes whose letter only the glyph list
// decides, against the reference.
TEST_F(OLFuzzyMatchTest, TokenEndsMatchTheReferenceOnMarkup) {
  std::mt19937 rng(20261217);
  for (const std::string alphabet : {"abcdeVIAGRA01<<>>..,, !!-/", "ab/\\()[]{}|-><<., \t\xE9\xFF"}) {
    for (int round = 0; round < 20000; ++round) {
      std::string text(1 + rng() % 40, ' ');
      for (char& c : text) c = alphabet[rng() % alphabet.size()];
      std::vector<char> buffer(text.begin(), text.end());
      buffer.push_back(0);
      char* e[4] = {};
      OLFuzzyMatch::next_token(buffer.data(), &e[0], &e[1], &e[2], &e[3]);
      const std::vector<const char*> want = ReferenceEnds(buffer.data());
      for (int k = 0; k < 4; ++k) {
        ASSERT_EQ(e[k], want[k]) << "end " << k << " of \"" << text << "\"";
      }
    }
  }
}

// The token stepping against canbegin() byte by byte: start_token() stops
// at the first byte canbegin() maps, skip_to_space() at the first it does
// not, glyphs included.
TEST_F(OLFuzzyMatchTest, TokenSteppingMatchesCanBegin) {
  std::mt19937 rng(20261218);
  const std::string alphabet = "aZ3$5@1|/\\()[]{}<>-. \xE9\xAE\x80";
  for (int round = 0; round < 20000; ++round) {
    std::string text(1 + rng() % 24, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back(0);
    char* const begin = buffer.data();
    for (char* p = begin; *p != 0; ++p) {
      char* start = p;
      while (*start != 0 && OLFuzzyMatch::canbegin(start) == 0) ++start;
      char* space = p;
      while (*space != 0 && OLFuzzyMatch::canbegin(space) != 0) ++space;
      ASSERT_EQ(OLFuzzyMatch::start_token(p), start) << "from " << (p - begin) << " of \"" << text << "\"";
      ASSERT_EQ(OLFuzzyMatch::skip_to_space(p), space) << "from " << (p - begin) << " of \"" << text << "\"";
    }
  }
}

TEST_F(OLFuzzyMatchTest, WordMatching) {
  const struct {
    const char* token;
    const char* word;
    int errors;
    int want;
  } cases[] = {
      {"v1agra", "viagra", 0, 99},   // 90 for the digit, 10 for l read as i
      {"viagra", "viagra", 0, 0},
      {"vi&#97;gra", "viagra", 0, 90},  // a numeric reference costs its "&"
      {"kash", "cash", 1, -1},          // a wrong first letter costs two errors
      {"kash", "cash", 2, 50},
      {"cesh", "cash", 1, 50},
      {"caxsh", "cash", 1, 50},
      {"cassh", "cash", 0, -1},
      {"rnoney", "money", 0, 50},       // "rn" read as m
      {"cas", "cash", 0, -1},
      {"c+ash", "cash", 0, 90},         // noise is ignored but costs tricks
      {"vi&#97;", "viagra", 0, -1},
      {"&#", "viagra", 0, -1},
      {"v|agra", "viagra", 0, 90},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Word(c.token, c.word, c.errors), c.want)
        << "token \"" << c.token << "\" word \"" << c.word << "\" errors " << c.errors;
  }
  // The running score only grows.
  unsigned score = 60;
  EXPECT_FALSE(matcher_.process_spamword(&score, 0, "cesh", "cash", 1));
  EXPECT_EQ(score, 60u);
}

TEST_F(OLFuzzyMatchTest, Scanning) {
  const OLFuzzyMatch::WordList words = {{"viagra", 0}, {"cash", 1}, {"abc", 0}};
  EXPECT_TRUE(Scan("buy viagra and cash now", words).empty()) << "plain spellings are not reported";
  auto hits = Scan("buy v1agra now", words);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits["viagra"], 99);
  hits = Scan("get v.i.a.g.r.a here", words);
  EXPECT_EQ(hits.count("viagra"), 1u);
  hits = Scan("more c@sh", words);
  EXPECT_EQ(hits["cash"], 90);
  EXPECT_TRUE(Scan("a b c", {{"abc", 0}, {"ab", 0}}).empty()) << "words under four letters are ignored";
  EXPECT_TRUE(Scan("v1agra", {}).empty());
  EXPECT_TRUE(Scan("", words).empty());
  // The text is scanned up to its NUL and left as it was.
  const std::string text = std::string("v1agra\0c@sh", 11);
  hits = Scan(text, words);
  EXPECT_EQ(hits.count("viagra"), 1u);
  EXPECT_EQ(hits.count("cash"), 0u);
}

TEST_F(OLFuzzyMatchTest, ScanStopsAfterTheTokenLimit) {
  std::string text;
  for (int i = 0; i < OLFuzzyMatch::kMaxTokenStarts - 1; ++i) text += "word ";
  const OLFuzzyMatch::WordList words = {{"cash", 0}};
  EXPECT_EQ(Scan(text + "c@sh", words).count("cash"), 1u) << "the 100th token start is examined";
  EXPECT_EQ(Scan(text + "word c@sh", words).count("cash"), 0u) << "the 101st is not";
}

TEST_F(OLFuzzyMatchTest, LogsFoundWords) {
  orlinde_test::CapturedLog captured(8);
  OLFuzzyMatch matcher(captured.log);
  OLFuzzyMatch::HitMap hits;
  matcher.find_spam_words("c@sh", {{"cash", 1}}, hits);
  EXPECT_NE(captured.text().find("Found word :cash:, numErrors :1:, token :c@sh: score 90\n"), std::string::npos)
      << captured.text();
}

// A prepared word list skips, per token, the words that cannot be found
// there; it must find exactly what trying every word finds, with the same
// scores and the same score left at the end of the scan. Texts are built
// from the listed words written with look-alikes, glyphs, noise, case
// changes and typing errors, so tokens of every first-letter class meet
// words of every tolerance.
TEST_F(OLFuzzyMatchTest, PreparedListFindsWhatTheWholeListFinds) {
  const OLFuzzyMatch::WordList words = {
      {"viagra", 0}, {"cialis", 1}, {"mortgage", 2}, {"investment", 0}, {"lottery", 1},
      {"money", 0},  {"casino", 2}, {"pharmacy", 1}, {"iphone", 0},     {"rolex", 1},
      {"inheritance", 0}, {"million", 2}, {"meds", 0}, {"loan", 1}, {"viagra", 2},
      {"money", 1}, {"wire", -1}, {"bitcoin", 3}, {"medication", 1}, {"replica", 0}};
  const OLFuzzyMatch::WordIndex prepared(words);
  const OLFuzzyMatch::WordIndex whole(words, false);
  std::mt19937 rng(20261217);
  const std::string alike[] = {"4", "@", "3", "0", "1", "!", "|", "$", "5", "()", "/\\", "rn",
                               "|\\|", "&#97;", "\xE0", "\xE9", ".", ",", "+", "%", "L", "I"};
  const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  size_t found = 0;
  for (int round = 0; round < 400; ++round) {
    std::string text;
    for (int w = 0; w < 12; ++w) {
      std::string word = words[pick(std::size(words))].first;
      std::string written;
      for (char c : word) {
        const size_t roll = pick(10);
        if (roll == 0) {
          written += alike[pick(std::size(alike))];
        } else if (roll == 1) {
          written += static_cast<char>(c - 'a' + 'A');
        } else if (roll == 2) {
          written += static_cast<char>('a' + pick(26));
        } else if (roll == 3) {
          written += c;
          written += ". "[pick(2)];
        } else {
          written += c;
        }
      }
      if (pick(4) == 0) written = static_cast<char>('a' + pick(26)) + written;
      text += written + (pick(3) == 0 ? " the " : " ");
    }
    SCOPED_TRACE(text);
    const OLFuzzyMatch::HitMap b = ExpectSameFinds(text, prepared, whole);
    found += b.size();
  }
  // The texts must exercise the matcher, not only miss.
  EXPECT_GT(found, 400u);
}

// The prepared scan reads every start's token ends from one walk over the
// text and passes over starts that try no word; the plain scan walks again
// from every start. Both must find the same words with the same scores, in
// the same order (the log), and leave the same score. The texts mix words
// written with tricks and markup, glyphs, breaks and bytes above 0x7F, run
// past the token-start limit, and meet short lists (most starts try no
// word) as well as long ones.
TEST_F(OLFuzzyMatchTest, PreparedScanWalksAsThePlainScan) {
  std::vector<OLFuzzyMatch::WordList> lists = {
      {{"cialis", 1}},
      {{"viagra", 0}, {"rolex", 1}},
      {{"meds", 0}, {"loan", 2}, {"money", 1}, {"casino", 0}, {"pharmacy", 1}, {"inheritance", 0},
       {"bitcoin", 3}, {"wire", -1}, {"zoloft", 1}, {"xanax", 0}},
      // Every tolerance, and groups whose last word is often passed over.
      {{"cash", 2}, {"meds", 0}, {"cialis", -1}, {"viagra", 3}, {"money", 1}, {"rolex", 2},
       {"loan", 4}, {"xanax", 0}, {"replica", 2}, {"lottery", 0}},
  };
  // A long list: groups of more than 64 words, so that words are tested
  // in several masks.
  {
    std::mt19937 words(20261220);
    const std::string letters = "aceilmnorstvxgdhpb";
    OLFuzzyMatch::WordList& list = lists.emplace_back();
    for (int i = 0; i < 1500; ++i) {
      std::string word;
      for (size_t n = 4 + words() % 6; word.size() < n;) word += letters[words() % letters.size()];
      list.emplace_back(word, static_cast<int>(words() % 6) - 1);
    }
  }
  const std::string pieces[] = {
      "cialis", "c1alis", "ci@lis", "viagra", "v1agra", "vi&#97;gra", "rolex", "r0lex", "meds",
      "m3ds", "l0an", "money", "rnoney", "casino", "c4sino", "pharmacy", "inheritance", "bitcoin",
      "xanax", "><anax", "zoloft", "<b>", "</b>", "<a href=x>", ">", "<", "()", "/\\", "|\\|",
      "|-|", "\\./", "[]", "{}", "|)", ".", ",", ". ", ", ", "!", "?", "'", "\"", "-", "+", "%",
      "$", "\xE0", "\xE9", "\xFF", "\xAE", "\t", "\n", "  ", "the", "a", "of", "L", "I", "&#105;"};
  std::mt19937 rng(20261218);
  size_t found = 0;
  orlinde_test::CapturedLog captured[2] = {orlinde_test::CapturedLog(8), orlinde_test::CapturedLog(8)};
  OLFuzzyMatch prepared(captured[0].log), plain(captured[1].log);
  for (int round = 0; round < 3000; ++round) {
    const OLFuzzyMatch::WordList& words = lists[round % lists.size()];
    std::string text;
    const size_t count = 1 + rng() % (round % 5 == 0 ? 400 : 40);
    for (size_t i = 0; i < count; ++i) {
      text += pieces[rng() % std::size(pieces)];
      if (rng() % 3 != 0) text += ' ';
    }
    SCOPED_TRACE(text);
    OLFuzzyMatch::HitMap hits[2];
    unsigned scores[2] = {};
    for (int k = 0; k < 2; ++k) {
      const OLFuzzyMatch::WordIndex index(words, k == 0);
      std::vector<char> buffer(text.begin(), text.end());
      buffer.push_back(0);
      (k == 0 ? prepared : plain).scan_line(buffer.data(), text.size(), &scores[k], index, hits[k]);
      ASSERT_EQ(std::string(buffer.data(), text.size()), text) << "the text is restored";
    }
    ASSERT_EQ(hits[0], hits[1]);
    ASSERT_EQ(scores[0], scores[1]);
    found += hits[1].size();
  }
  // Every finding is logged, in the same order. Log lines differ only in
  // their time prefix: what follows it is compared.
  const auto messages = [](const std::string& log) {
    std::string out;
    for (size_t at = log.find("Found word"); at != std::string::npos;
         at = log.find("Found word", at + 1)) {
      out += log.substr(at, log.find('\n', at) - at) + "\n";
    }
    return out;
  };
  const std::string logged = messages(captured[1].text());
  EXPECT_EQ(messages(captured[0].text()), logged);
  EXPECT_GT(logged.size(), 0u);
  EXPECT_GT(found, 1000u) << "the texts must exercise the matcher, not only miss";
}

// A token is read once and every word walks the steps read from it; a word
// with too many letters the token cannot stand for is passed over without a
// walk. Both must answer exactly as the walk over the bytes: found or not,
// and the score. Tokens are random strings of letters, look-alikes, glyph
// bytes, numeric references (whole, cut, long, at the end), trick bytes,
// "rn", the signs before i and l, blanks and NUL at every place (or a read
// that stops there); words come from the token's own letters, from a
// listed word or from anywhere, with every tolerance from -1 to 4. One
// reading object serves all tokens, as in a scan, so nothing a longer token
// left may show in a shorter one.
TEST_F(OLFuzzyMatchTest, MappedWalkAnswersAsTheByteWalk) {
  const std::string pieces[] = {
      "a", "c", "e", "i", "l", "m", "n", "o", "r", "s", "t", "v", "g", "x", "L", "I", "R", "N",
      "rn", "rn", "|", ":", "!", "|i", "!l", ":L", "|)", "|-|", "|\\|", "/\\", "\\/", "\\./", "()",
      "[]", "{}", "><", "(", "<", "[", "+", "%", "&", "&#", "&#97;", "&#108;", "&#114;n", "&#114",
      "&#105", "&#9999999999;", "&#0;", "&#", "&#x61;", "4", "@", "3", "0", "1", "5", "$", "\xE0",
      "\xE9", "\xAE", "\xFF", "\x8A", "\xA1", "'", " ", "\t", ".", ",", "-", "?"};
  const std::string listed[] = {"viagra", "cialis", "money", "mortgage", "rolex", "iphone",
                                "medication", "cash", "lottery", "million", "meds", "inheritance"};
  std::mt19937 rng(20261219);
  const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  OLFuzzyMatch::MappedToken mapped, bounded;
  size_t found = 0, compared = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string token;
    const size_t length = 1 + pick(12);
    for (size_t i = 0; i < length; ++i) token += pieces[pick(std::size(pieces))];
    // Words: a listed one, one drawn from the token's letters, or a
    // random one (now and then with a byte that is no letter).
    std::string word;
    switch (round % 3) {
      case 0:
        word = listed[pick(std::size(listed))];
        break;
      case 1:
        for (const char c : token) {
          const char one[2] = {c, 0};
          const char m = OLFuzzyMatch::mapto(one);
          if (m != 0 && pick(3) != 0) word += m;
        }
        break;
      default:
        for (size_t i = 0, n = 1 + pick(9); i < n; ++i) word += static_cast<char>('a' + pick(26));
        if (pick(8) == 0) word[pick(word.size())] = "1-Z"[pick(3)];
        break;
    }
    // The listed words written with tricks make found words common.
    if (round % 4 == 3) {
      token.clear();
      for (const char c : word) {
        const size_t roll = pick(8);
        token += roll == 0 ? pieces[pick(std::size(pieces))] : roll == 1 ? std::string(1, c - 32)
                                                                         : std::string(1, c);
      }
    }
    // The token cut by a NUL at every place (the full token last), and
    // read up to that place of the uncut token, whose glyphs and
    // references may run on past it.
    for (size_t cut = 0; cut <= token.size(); ++cut) {
      std::string t = token;
      if (cut < t.size()) t[cut] = '\0';
      mapped.assign(t.c_str());
      bounded.assign(token.c_str(), token.c_str() + cut);
      for (int errors = -1; errors <= 4; ++errors) {
        for (const unsigned start : {0u, 60u}) {
          unsigned want = start, got = start;
          const bool missedBytes = matcher_.process_spamword(&want, 0, t.c_str(), word, errors);
          const bool missedSteps = matcher_.process_spamword(&got, mapped, word, errors);
          ASSERT_EQ(missedSteps, missedBytes)
              << "token \"" << t.c_str() << "\" word \"" << word << "\" errors " << errors;
          ASSERT_EQ(got, want) << "token \"" << t.c_str() << "\" word \"" << word << "\" errors "
                               << errors;
          unsigned gotBounded = start;
          ASSERT_EQ(matcher_.process_spamword(&gotBounded, bounded, word, errors), missedBytes)
              << "token \"" << token << "\" read up to " << cut << " word \"" << word << "\"";
          ASSERT_EQ(gotBounded, want) << "token \"" << token << "\" read up to " << cut;
          found += missedBytes ? 0 : 1;
          ++compared;
        }
      }
    }
  }
  // The cases must reach the found branches, not only misses.
  EXPECT_GT(found, compared / 20) << found << " of " << compared;
}

// The order bound passes over a word when the longest run of its places
// that the token's steps match in order is shorter than a walk hit needs.
// It must never turn away a word the walk finds (over random tokens of
// look-alikes, glyphs, references, "rn" and the signs before i and l, and
// words with every tolerance), and it must turn away words whose letters
// the token holds all of, in the wrong order.
TEST_F(OLFuzzyMatchTest, OrderBoundNeverTurnsAWalkHitAway) {
  const struct {
    const char* token;
    const char* word;
    int errors;
    bool may;
  } cases[] = {
      {"hsac", "cash", 1, false},      // every letter, none in order
      {"cs$h", "cash", -1, true},      // the second reading finds it
      {"c1alis", "cialis", 0, true},   // l stands for i
      {"rnoney", "money", 0, true},    // r stands for m
      {"ynoem", "money", 2, false},    // reversed
      {"mnoey", "money", 2, true},     // two places off
      {"abc", "abcdef", 3, true},      // half of it, tolerating three
      {"abc", "abcdef", 2, false},
      {"xyz", "xyz", 0, true},
  };
  for (const auto& c : cases) {
    OLFuzzyMatch::MappedToken token;
    token.assign(c.token);
    EXPECT_EQ(OLFuzzyMatch::mayAlign(token, OLFuzzyMatch::placesOf(c.word, c.errors)), c.may)
        << c.token << " " << c.word << ":" << c.errors;
  }
  const std::string pieces[] = {"a", "c", "e", "i", "l", "m", "n", "o", "r", "s", "t", "h", "L",
                                "I", "rn", "|", "!l", "|i", "()", "/\\", "|\\|", "&#97;", "&#108;",
                                "4", "@", "3", "0", "1", "$", "\xE0", "+", "%", "'", "-", "."};
  const std::string listed[] = {"cash", "cialis", "money", "viagra", "million", "lottery",
                                "casino", "medication"};
  std::mt19937 rng(20261221);
  const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  OLFuzzyMatch::MappedToken token;
  size_t hits = 0, turnedAway = 0;
  for (int round = 0; round < 40000; ++round) {
    const std::string word = listed[pick(std::size(listed))];
    std::string text;
    if (round % 2 == 0) {
      // The word with tricks, swaps, losses and insertions.
      for (size_t k = 0; k < word.size(); ++k) {
        const size_t roll = pick(12);
        if (roll == 0) continue;
        if (roll == 1 && k + 1 < word.size()) {
          text += word[k + 1];
          text += word[k];
          ++k;
          continue;
        }
        text += roll == 2 ? pieces[pick(std::size(pieces))] : std::string(1, word[k]);
        if (roll == 3) text += pieces[pick(std::size(pieces))];
      }
    } else {
      for (size_t n = 1 + pick(10); n > 0; --n) text += pieces[pick(std::size(pieces))];
    }
    token.assign(text.c_str());
    for (int errors = -1; errors <= 3; ++errors) {
      unsigned score = 0;
      const bool missed = matcher_.process_spamword(&score, 0, text.c_str(), word, errors);
      const bool may = OLFuzzyMatch::mayAlign(token, OLFuzzyMatch::placesOf(word, errors));
      ASSERT_TRUE(may || missed) << "\"" << text << "\" " << word << ":" << errors;
      hits += missed ? 0 : 1;
      turnedAway += may ? 0 : 1;
    }
  }
  EXPECT_GT(hits, 10000u);
  EXPECT_GT(turnedAway, 10000u);
}

// The second reading, taken up at the first error of a word that tolerates
// any (also a negative count), may find a word one of whose letters the
// token lacks: "cs$h" skips the a of cash and reads on from the s. A
// prepared list must not pass such a word over.
// A token whose first two bytes are each read as one letter tries the
// words those two steps leave findable: after a wrong first step, only a
// word whose next place (or the second reading's) the second step stands
// on, unless it has an error to spare. Every pair of letters (either
// case, so "L" and "l" both) and then every pair of byte values before
// the tails of words of every tolerance, written plain or with a trick,
// must give the prepared scan the plain scan's hits and score; words whose
// first letter is the token's, m read from r and i from l are among them.
// A word list whose lists by the first two steps would pass their memory
// bound keeps none of them (every rule copy holds its index) and scans with
// the lists of the first byte's class: the findings stay those of the whole
// list, and a small list keeps its pair lists.
TEST_F(OLFuzzyMatchTest, LargeWordListsDropThePairListsAndFindTheSame) {
  uint32_t seed = 20261219;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  OLFuzzyMatch::WordList large;
  for (int i = 0; i < 1500; ++i) {
    std::string word;
    const int length = 5 + static_cast<int>(next() % 9);
    for (int k = 0; k < length; ++k) word += static_cast<char>('a' + next() % 26);
    large.emplace_back(word, static_cast<int>(next() % 5) - 1);
  }
  const OLFuzzyMatch::WordIndex prepared(large);
  const OLFuzzyMatch::WordIndex whole(large, false);
  EXPECT_FALSE(prepared.byPairs());
  EXPECT_TRUE(OLFuzzyMatch::WordIndex(OLFuzzyMatch::WordList{{"casino", 2}, {"rolex", 1}}).byPairs());
  size_t found = 0;
  for (size_t i = 0; i < large.size(); i += 3) {
    const std::string& word = large[i].first;
    for (int variant = 0; variant < 4; ++variant) {
      std::string token = word;
      if (variant == 1) token[0] = static_cast<char>('a' + next() % 26);
      if (variant == 2) token.insert(token.size() / 2, "+");
      if (variant == 3) token[1] = static_cast<char>('A' + next() % 26);
      const std::string text = "see " + token + " now";
      SCOPED_TRACE(text);
      const OLFuzzyMatch::HitMap b = ExpectSameFinds(text, prepared, whole);
      found += b.size();
    }
  }
  EXPECT_GT(found, 100u);
}

TEST_F(OLFuzzyMatchTest, PreparedScanByFirstTwoLettersFindsAsThePlainScan) {
  const OLFuzzyMatch::WordList words = {
      {"casino", 2}, {"mortgage", 2}, {"million", 2}, {"lisinopril", 2}, {"imitrex", 2},
      {"meds", 2},   {"aaron", 2},    {"rolex", 1},   {"viagra", 0},     {"loan", 3},
      {"wire", -1},  {"cialis", 1}};
  const OLFuzzyMatch::WordIndex prepared(words);
  const OLFuzzyMatch::WordIndex whole(words, false);
  std::string letters;
  for (char c = 'a'; c <= 'z'; ++c) letters += c;
  for (char c = 'A'; c <= 'Z'; ++c) letters += c;
  size_t found = 0, foundAfterWrongFirst = 0;
  for (const auto& [word, errors] : words) {
    for (const char first : letters) {
      for (const char second : letters) {
        const size_t pick = static_cast<size_t>(first + second);
        // The second letter stands on the word's second or third place.
        std::string tail = word.substr(2 + pick % 2);
        if (pick % 3 == 1) tail.insert(tail.size() / 2, "+");
        if (pick % 3 == 2) tail = tail + "$";
        const std::string text = std::string("go ") + first + second + tail + ". now";
        SCOPED_TRACE(text);
        const OLFuzzyMatch::HitMap b = ExpectSameFinds(text, prepared, whole);
        found += b.size();
        if (b.count(word) != 0 && (first | 0x20) != word[0]) ++foundAfterWrongFirst;
      }
    }
  }
  // Words must be found, and found after a wrong first letter too.
  EXPECT_GT(found, 1000u);
  EXPECT_GT(foundAfterWrongFirst, 100u);

  // Every pair of byte values (but breaks) before a word's tail, some with
  // bytes that take no step between them: bytes above 0x7F, digits and
  // signs read as letters cost one error, noise, glyph starts, references
  // and bytes a token end moves back over take the lists of the first
  // letter or the whole group.
  size_t foundAfterOtherFirst = 0;
  size_t pairs = 0;
  for (int first = 1; first < 256; ++first) {
    for (int second = 1; second < 256; ++second) {
      const auto isBreak = [](int c) { return c == ' ' || (c >= '\t' && c <= '\r') || c == '.' || c == ','; };
      if (isBreak(first) || isBreak(second)) continue;
      const auto& [word, errors] = words[pairs++ % std::size(words)];
      std::string tail = word.substr(1 + pairs % 3);
      if (pairs % 4 == 1) tail.insert(tail.size() / 2, "0");
      // Bytes that take no step may stand between the two steps' bytes;
      // a ">" starts a glyph and makes the byte after it a tag mark, and
      // "/" starts one that is a step of its own.
      static const char* const kBetween[] = {"", "\xB0", " ", "\"", "\xB0\xB1",
                                             ">", "", "'", "/\\", "/"};
      const std::string text = std::string("go ") + static_cast<char>(first) +
                               kBetween[pairs % std::size(kBetween)] + static_cast<char>(second) +
                               tail + " now";
      SCOPED_TRACE(testing::PrintToString(text));
      const OLFuzzyMatch::HitMap b = ExpectSameFinds(text, prepared, whole);
      const bool letter = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
      if (b.count(word) != 0 && !letter) ++foundAfterOtherFirst;
    }
  }
  EXPECT_GT(foundAfterOtherFirst, 100u);
}

TEST_F(OLFuzzyMatchTest, PreparedScanKeepsWordsTheSecondReadingFinds) {
  const struct {
    const char* text;
    const char* word;
    int errors;
    int want;  // -1: not found
  } cases[] = {
      {"cs$h", "cash", -1, 99},
      {"cs$h", "cash", 1, 99},
      {"cs$h", "cash", 0, -1},
      {"buy cs$h now", "cash", -1, 99},
      // After a wrong first letter: a glyph as the second step, a byte
      // that takes no step before it, and a byte above 0x7F read as a
      // letter first, then the main and the second reading going on.
      {"k/\\sin0", "casino", 2, 99},
      {"k\xB0" "asin0", "casino", 2, 99},
      {"\xD0" "asino", "casino", 1, 99},
      {"\xD0" "casino", "casino", 1, 99},
  };
  for (const auto& c : cases) {
    for (const bool prepared : {true, false}) {
      const OLFuzzyMatch::WordIndex index({{c.word, c.errors}}, prepared);
      OLFuzzyMatch::HitMap hits;
      matcher_.find_spam_words(c.text, index, hits);
      const auto at = hits.find(c.word);
      EXPECT_EQ(at == hits.end() ? -1 : at->second, c.want)
          << "\"" << c.text << "\" " << c.word << ":" << c.errors << (prepared ? " prepared" : " plain");
    }
  }
}

// A token is only read for a group when its bytes may stand for the letters
// some word of the group needs, and a token of plain bytes is chosen from
// by its bytes alone. A glyph reads its first byte as a letter the byte
// table does not give it, and a numeric reference reads one from its
// digits; words that tolerate no error and get one letter only that way
// must still be found, as the plain scan finds them, also when the
// reference is cut by the token's end or its code wraps or saturates.
TEST_F(OLFuzzyMatchTest, PreparedScanFindsLettersOnlyGlyphsAndReferencesRead) {
  const struct {
    const char* text;
    const char* word;
  } cases[] = {
      {"c/\\sh", "cash"},           {"()pen now", "open"},     {"[]pen", "open"},
      {"{}pen", "open"},            {"\\/iagra", "viagra"},   {"\\./iagra", "viagra"},
      {"|)rugs", "drugs"},          {"mo|\\|ey", "money"},     {"|-|ome", "home"},
      {"go cas&#104; now", "cash"}, {"cas&#360;", "cash"},     {"c&#104;eap", "cheap"},
      {"a&#99999999;out", "about"}, {"ca&#115;h.", "cash"},    {"ri&#99;&#104;", "rich"},
      // Bytes that may begin a glyph or a reference but begin none read
      // their table letter.
      {"e[ite", "elite"},           {"he||o", "hello"},        {"so(ial", "social"},
      {"we{come", "welcome"},       {"c&sh", "cash"},          {"c&#sh", "cash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const OLFuzzyMatch::WordList words = {{c.word, 0}, {"zzzzzz", 0}};
    const OLFuzzyMatch::HitMap found =
        ExpectSameFinds(c.text, OLFuzzyMatch::WordIndex(words), OLFuzzyMatch::WordIndex(words, false));
    EXPECT_EQ(found.count(c.word), 1u);
  }
}

// The notes of the prepared scan start with room for a short text and grow
// inside a stretch: long stretches without a break, long texts of short
// words and a word right after a long stretch find what the plain scan
// finds.
TEST_F(OLFuzzyMatchTest, PreparedScanOverLongStretches) {
  const OLFuzzyMatch::WordList words = {{"cialis", 1}, {"viagra", 0}, {"money", 2}};
  const OLFuzzyMatch::WordIndex prepared(words);
  const OLFuzzyMatch::WordIndex whole(words, false);
  std::string words10;
  for (int i = 0; i < 10; ++i) words10 += "c1alis m0ney ";
  // Words that find nothing up to where the notes outgrow their first
  // room, which happens while a word split by a blank is noted (its token
  // runs past the first break). Each filler word
  // holds too few letters for the longest group, so its stretches run on
  // to the next word and the notes never start again.
  std::string filler;
  for (int i = 0; i < 60; ++i) filler += "zzyzzy\"\"\"\"\"\"\"\"\"\" ";
  const std::string texts[] = {
      "v1agra" + std::string(3000, 'x') + " c1alis",
      std::string(1500, '-') + "c1alis" + std::string(1500, '>') + " m0ney",
      "m0ney " + std::string(5000, 'a') + "v1agra c1alis",
      std::string(2000, '<') + " v1agra",
      words10 + std::string(1100, '\xE9') + words10,
      filler + "c1a lis now",
      filler.substr(3) + "c1 alis now",
      filler.substr(6) + "m0 ney now",
      filler.substr(10) + "v1ag ra now",
  };
  size_t found = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    found += ExpectSameFinds(text, prepared, whole).size();
  }
  EXPECT_GT(found, 6u);
}

}  // namespace
}  // namespace Orlinde
