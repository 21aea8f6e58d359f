// The screen of the body conditions: scans that start the automaton only at
// the positions the screen marks give exactly the tokens (type, text and
// offset) of scans that run it over every byte, for every table the tests
// build, over the MIME fixtures' bodies and over random texts made from the
// tables' own rows and keywords, on every code path of the first pass this
// processor runs (scalar, 16 and 32 bytes at a time); every path gives the
// scalar path's marks; and every position the screen leaves out is one
// where no row or keyword matches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "psdk_fixture.h"
#include "psdk_scan_util.h"
#include "psdk_screen_internal.h"

extern "C" const psdk_screen_table psdk_screen_main;
extern "C" const psdk_screen_table psdk_screen_dialect;
extern "C" const psdk_screen_table psdk_screen_swapped;

namespace psdk_test {
namespace {

struct Automaton {
  const psdk_automaton *automaton;
  const psdk_screen_table *screen;
};

const Automaton kAutomata[] = {
    {&psdk_automaton_main, &psdk_screen_main},
    {&psdk_automaton_dialect, &psdk_screen_dialect},
    {&psdk_automaton_swapped, &psdk_screen_swapped},
};

const CondSpec kScreened[] = {
    {"IN_BODY", PSDK_IN_BODY, PSDK_PART_BODY},
    {"IN_BODY_PREFILTER", PSDK_IN_BODY_PREFILTER, PSDK_PART_BODY_PREFILTER},
};

// Bodies of the MIME fixtures and Python's e-mail test messages (the text
// after the first blank line), and each whole message as one text too.
std::vector<std::string> CorpusTexts() {
  std::vector<std::string> out;
  for (const std::string &path : CorpusFiles()) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string m = ss.str();
    out.push_back(m);
    size_t cut = m.find("\n\n");
    if (cut != std::string::npos) out.push_back(m.substr(cut + 2));
  }
  return out;
}

// Random texts made of pieces of the table's body rows (pattern bytes, so
// literal parts of the rows occur, often in pieces and next to each other),
// its body keywords, and bytes that sit at the edges of the dialect's byte
// sets (separators, LF, CR, NUL, high bytes, upper case).
std::vector<std::string> RandomTexts(const psdk_automaton *a, unsigned seed, int count) {
  std::mt19937 rng(seed);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  static const char kEdge[] = " \n\r\t-._@$!#~%[]()\0\xe9\xff" "0123456789ABCxyz";
  std::vector<std::string> out;
  for (int t = 0; t < count; ++t) {
    std::string s;
    const size_t target = 1 + pick(t % 4 == 0 ? 3000 : 300);
    while (s.size() < target) {
      switch (pick(5)) {
        case 0:
        case 1: {  // a piece of a body row's pattern
          const std::string row = a->table->rows[pick(1101)] + 5;  // after "BODY:"
          const size_t from = pick(row.size());
          s += row.substr(from, 1 + pick(row.size() - from));
          break;
        }
        case 2: {  // a body keyword, whole or cut
          const std::string kw = a->table->keywords[pick(PSDK_BODY_KEYWORD_COUNT)];
          s += pick(3) == 0 ? kw.substr(0, 1 + pick(kw.size())) : kw;
          break;
        }
        default:
          for (size_t k = 1 + pick(4); k > 0; --k) s += kEdge[pick(sizeof kEdge - 1)];
      }
    }
    out.push_back(s);
  }
  return out;
}

// The first pass's code paths this processor runs, the scalar one first.
std::vector<int> Paths() {
  std::vector<int> out;
  for (int p : {PSDK_SCREEN_SCALAR, PSDK_SCREEN_SSSE3, PSDK_SCREEN_AVX2})
    if (psdk_screen_use_path(p) == p) out.push_back(p);
  psdk_screen_use_path(-1);
  return out;
}

// Makes the first pass take one path while it lives.
struct UsePath {
  explicit UsePath(int path) { EXPECT_EQ(psdk_screen_use_path(path), path); }
  ~UsePath() { psdk_screen_use_path(-1); }
};

// Scans `text` whole with the screen on or off.
std::vector<Tok> WholeScan(const psdk_automaton *a, const CondSpec &c, const std::string &text,
                           bool screen) {
  Scanner s(a);
  psdk_lexer_set_screen(s.rec(), screen ? 1 : 0);
  return s.Whole(c.cond, text, c.part);
}

// The screened scan against the full scan, whole (with offsets) on every
// path of the first pass and in pieces, for every automaton and screened
// condition.
void ExpectSameTokens(const std::vector<std::string> &texts, const char *what,
                      const psdk_automaton *only = nullptr) {
  size_t tokens = 0, scans = 0;
  const std::vector<int> paths = Paths();
  for (const Automaton &am : kAutomata) {
    if (only != nullptr && am.automaton != only) continue;
    for (const CondSpec &c : kScreened) {
      scans += texts.size();
      for (size_t i = 0; i < texts.size(); ++i) {
        const std::vector<Tok> full = WholeScan(am.automaton, c, texts[i], false);
        std::vector<Tok> screened;
        for (int path : paths) {
          UsePath use(path);
          screened = WholeScan(am.automaton, c, texts[i], true);
          ASSERT_EQ(screened, full) << what << " text " << i << " " << am.automaton->name << " "
                                    << c.name << " path " << path
                                    << "\nscreened: " << Show(screened) << "\nfull: " << Show(full);
        }
        tokens += full.size();
        for (size_t piece : {1, 7, 4096}) {
          Scanner s(am.automaton);
          ASSERT_EQ(NoOffsets(screened), s.Pieces(c.cond, texts[i], c.part, piece))
              << what << " text " << i << " " << am.automaton->name << " " << c.name
              << " piece " << piece;
        }
      }
    }
  }
  // The texts reach rows and keywords, not only the end tokens.
  EXPECT_GT(tokens, scans) << what;
}

TEST(ScreenSuite, CorpusBodiesGiveTheFullScansTokens) {
  const std::vector<std::string> texts = CorpusTexts();
  if (texts.empty()) GTEST_SKIP() << "no MIME fixtures found";
  ExpectSameTokens(texts, "corpus");
}

TEST(ScreenSuite, RandomTextsGiveTheFullScansTokens) {
  for (const Automaton &am : kAutomata) {
    ExpectSameTokens(RandomTexts(am.automaton, 20261218u, 300), "random", am.automaton);
    // Texts from one table scanned by the others' automatons too.
    ExpectSameTokens(RandomTexts(am.automaton, 7u, 60), "random, mixed");
  }
}

// Hand-made cases around the places where a screened scan resumes: a
// token that ends in LF before a "^" row, a "$" row that gives its LF back,
// a match that runs into the buffer's end, NUL bytes, a match from the
// first byte, texts of length 0 and 1, and long runs without anchors
// before and after a match.
TEST(ScreenSuite, ResumePointsGiveTheFullScansTokens) {
  const std::string filler(5000, 'q');
  const std::vector<std::string> texts = {
      "", "s", "start", "\nstart", "eol\nstart", "x eol\n\nstart eol", "win win win ",
      "cash cash\ncash", std::string("nul\0x nul", 9), std::string("\0\0start\0", 8),
      "lazy a b c end end", "lazy no stop", "vababv vcdcdcdv", "#-.x\n#b\n^#b",
      filler + "cash " + filler, filler + "\nstart" + filler + "eol\n",
      "~bb\xe9\n~.. ~...-", "abcdef abcde abcd abc", "tie5 tie tie0", "xx x\r\ny x\r\n",
      "Dear friend,\nclick here NOW!!! for $100.00 USD at www.example.top \n\n-- \nunsubscribe\n",
      "act now act now!!! VIAGRA!!!!! http://www.a-b.xyz lottery profit l0ttery profit\n",
  };
  ExpectSameTokens(texts, "edges");
}

// Scans that run through a repetition of a row ("[a-z0-9-]+" before
// ".xyz", "\d+" after "USD") and fail after every length from 1 to 200
// bytes, so failing runs fall on both sides of the lengths from which the
// memo records them (8 unscreened, 64 screened), with the next marked
// position right after the back-up, after a LF (the beginning-of-line flag
// the restart sets) or inside the failed run (later scans meet the cells an
// earlier back-up wrote), and a match after each run.
TEST(ScreenSuite, LongFailingRunsGiveTheFullScansTokens) {
  std::vector<std::string> texts;
  for (size_t k = 1; k <= 200; k += (k < 80 ? 1 : 7)) {
    std::string run;
    for (size_t i = 0; i < k; ++i) run += "ab-0cxyz9"[i % 9];
    texts.push_back("www." + run + ".xy www." + run + ".xyz");
    texts.push_back("http://" + run + " \n" + run + ".xyz\nUSD " + std::string(k, '7') + "x");
    texts.push_back(run + "." + run + ".x" + run + "\nwww." + run.substr(0, k / 2) + ".xyz");
  }
  ExpectSameTokens(texts, "long failing runs");
}

// Anchors at every distance from the buffer's end, so that each falls to
// the vector loop, across its last block or to the scalar tail, after every
// count of leading bytes (the vector blocks' alignment).
TEST(ScreenSuite, AnchorsAtEveryDistanceFromTheEnd) {
  std::vector<std::string> texts;
  for (const char *tail : {"cash", "win win", "act now!!!", "start eol\n", "abcd"})
    for (size_t lead = 0; lead < 70; lead += 1 + lead / 8)
      for (size_t after = 0; after < 40; after += 1 + after / 4)
        texts.push_back(std::string(lead, 'q') + " " + tail + std::string(after, ' '));
  ExpectSameTokens(texts, "distance from the end");
}

// Rows of the library's table whose rarest anchors lie inside a group of
// alternatives (one anchor per alternative, at a distance that the bytes
// before the group set) and a row whose match must begin with a separator
// byte: each alternative found at every distance the row allows, and
// near misses, give the full scan's tokens; the row's hits are where the
// full scan puts them.
TEST(ScreenSuite, AnchorsInAlternativesAndStartBytes) {
  const psdk_automaton *a = &psdk_automaton_main;
  auto row_of = [&](const char *text) {
    for (int r = 0; r < PSDK_REGEX_COUNT; ++r)
      if (std::string(a->table->rows[r]) == text) return r + 1;
    return 0;
  };
  const int pills = row_of("BODY:\\d{2,}\\s*(?:pills|tablets|mg)");
  const int cure = row_of("BODY:cu+re[ .-]?(?:card|crypto|guaranteed|pharmacy)");
  const int debt = row_of("BODY:\\bdebt earn\\b");
  if (pills == 0 || cure == 0 || debt == 0) GTEST_SKIP() << "the library's table lacks the rows";
  struct Case {
    std::string text;
    int row;       // a hit of this row is expected, 0: none of the three
    size_t start;  // where it begins
  };
  std::vector<Case> cases;
  for (const char *alt : {"pills", "tablets", "mg"}) {
    for (const char *lead : {"12", "1234567", "99 ", "100     "}) {
      cases.push_back({std::string("only ") + lead + alt + " today", pills, 5});
      cases.push_back({std::string("x") + lead + alt, pills, 1});
    }
    cases.push_back({std::string("only 1") + alt, 0, 0});  // one digit is too few
  }
  for (const char *alt : {"card", "crypto", "guaranteed", "pharmacy"})
    for (const char *lead : {"cure", "cuuure ", "cure.", "cure-"})
      cases.push_back({std::string("a ") + lead + alt + "!", cure, 2});
  cases.push_back({"a cre card", 0, 0});
  cases.push_back({"pay debt earn more", debt, 3});
  cases.push_back({"debt earn more", 0, 0});  // no separator byte before it
  cases.push_back({"paydebt earn more", 0, 0});
  std::vector<std::string> texts;
  for (const Case &c : cases) texts.push_back(c.text);
  ExpectSameTokens(texts, "alternatives and start bytes", a);
  const CondSpec body = kScreened[0];
  for (const Case &c : cases) {
    const std::vector<Tok> full = WholeScan(a, body, c.text, false);
    const int want = c.row == 0 ? 0 : psdk_row_hit_type(c.row) + PSDK_HIT_TOKEN_OFFSET;
    bool found = false;
    for (const Tok &t : full) {
      for (int r : {pills, cure, debt}) {
        if (c.row == 0) {
          EXPECT_NE(t.token, psdk_row_hit_type(r) + PSDK_HIT_TOKEN_OFFSET) << c.text;
        }
      }
      found = found || (t.token == want && t.start == c.start);
    }
    if (c.row != 0) {
      EXPECT_TRUE(found) << c.text << ": " << Show(full);
    }
  }
}

// Calls f(automaton, condition, its screen) for every screened condition
// of every automaton.
template <class F>
void ForEachScreenedCond(F f) {
  for (const Automaton &am : kAutomata) {
    for (const CondSpec &c : kScreened) {
      const psdk_screen_cond *sc = psdk_screen_find(am.screen, c.cond);
      ASSERT_NE(sc, nullptr) << am.automaton->name << " " << c.name;
      f(am, c, sc);
    }
  }
}

// Marks every text (followed by two NUL bytes, as buffers are) with every
// screened condition on each of `paths`, and asserts that the marks equal
// want(table, condition, bytes, length, scratch). Returns how many bits the
// wanted marks set in all.
template <class Want>
size_t CompareMarks(const std::vector<std::string> &texts, const std::vector<int> &paths, Want want_of) {
  size_t marked = 0;
  ForEachScreenedCond([&](const Automaton &am, const CondSpec &c, const psdk_screen_cond *sc) {
    std::vector<size_t> scratch(psdk_screen_scratch(sc) + 1);
    for (size_t i = 0; i < texts.size(); ++i) {
      const std::string buf = texts[i] + std::string(2, '\0');
      const size_t len = texts[i].size();
      const auto *bytes = reinterpret_cast<const unsigned char *>(buf.data());
      const std::vector<uint32_t> want = want_of(am.screen, sc, bytes, len, scratch.data());
      for (uint32_t w : want) marked += static_cast<size_t>(__builtin_popcount(w));
      for (int path : paths) {
        UsePath use(path);
        std::vector<uint32_t> got(psdk_screen_words(len), 0x5A5A5A5Au);
        psdk_screen_mark(am.screen, sc, bytes, len, got.data(), scratch.data());
        ASSERT_EQ(got, want) << am.automaton->name << " " << c.name << " path " << path
                             << " text " << i << " of length " << len;
      }
    }
  });
  return marked;
}

// Appends `count` random texts of every automaton's table (RandomTexts) and
// the first 100 cuts of them, of lengths 0 to 99.
void AddRandomTextsAndCuts(std::vector<std::string> &texts, unsigned seed, size_t count) {
  for (const Automaton &am : kAutomata) {
    const std::vector<std::string> r = RandomTexts(am.automaton, seed, count);
    texts.insert(texts.end(), r.begin(), r.end());
    for (size_t n = 0; n < 100; ++n) texts.push_back(r[n % r.size()].substr(0, n));
  }
}

// Each vector path of the first pass gives the scalar path's marks, bit for
// bit, for every table and screened condition, over the corpus and random
// texts cut at every length up to a few vector blocks.
TEST(ScreenSuite, VectorPathsGiveTheScalarMarks) {
  const std::vector<int> paths = Paths();
  if (paths.size() < 2) GTEST_SKIP() << "this processor runs no vector path of the first pass";
  std::vector<std::string> texts = CorpusTexts();
  AddRandomTextsAndCuts(texts, 31u, 80);
  const std::vector<int> vector_paths(paths.begin() + 1, paths.end());
  const size_t marked = CompareMarks(
      texts, vector_paths,
      [](const psdk_screen_table *table, const psdk_screen_cond *sc, const unsigned char *bytes,
         size_t len, size_t *scratch) {
        std::vector<uint32_t> want(psdk_screen_words(len), 0xA5A5A5A5u);
        UsePath use(PSDK_SCREEN_SCALAR);
        psdk_screen_mark(table, sc, bytes, len, want.data(), scratch);
        return want;
      });
  EXPECT_GT(marked, 0u);
}

// Scratch cells kept from sweep to sweep (psdk_screen_mark_reusing, as the
// automaton keeps them per instance) give the marks of freshly cleared ones,
// on every path: one set of cells and one epoch serve both screened
// conditions in turn over texts long and short, and now and then a sweep
// ends just below the top of size_t, so that the next must clear the cells
// of both conditions (not only its own) and start the offsets again from 0.
TEST(ScreenSuite, ReusedScratchGivesFreshScratchMarks) {
  std::vector<std::string> texts = CorpusTexts();
  AddRandomTextsAndCuts(texts, 57u, 60);
  size_t marked = 0, sweeps = 0;
  for (const Automaton &am : kAutomata) {
    size_t cells = 0;
    for (const CondSpec &c : kScreened)
      cells = std::max(cells, psdk_screen_scratch(psdk_screen_find(am.screen, c.cond)));
    for (int path : Paths()) {
      UsePath use(path);
      std::vector<size_t> kept(cells, 0), fresh(cells);
      size_t epoch = 0;
      for (size_t i = 0; i < texts.size(); ++i) {
        const CondSpec &c = kScreened[(i / 3) % 2];
        const psdk_screen_cond *sc = psdk_screen_find(am.screen, c.cond);
        const std::string buf = texts[i] + std::string(2, '\0');
        const size_t len = texts[i].size();
        const auto *bytes = reinterpret_cast<const unsigned char *>(buf.data());
        // Every 50th sweep ends just below the point where the offsets
        // would wrap around, so the sweep after it starts them again.
        if (i % 50 == 49) epoch = SIZE_MAX - 2 - len - (i % 100 == 49 ? 0 : 1);
        std::vector<uint32_t> want(psdk_screen_words(len), 0xA5A5A5A5u);
        psdk_screen_mark(am.screen, sc, bytes, len, want.data(), fresh.data());
        std::vector<uint32_t> got(psdk_screen_words(len), 0x5A5A5A5Au);
        psdk_screen_mark_reusing(am.screen, sc, bytes, len, got.data(), kept.data(), kept.size(),
                                 &epoch);
        ASSERT_EQ(got, want) << am.automaton->name << " " << c.name << " path " << path
                             << " text " << i << " of length " << len;
        for (uint32_t w : want) marked += static_cast<size_t>(__builtin_popcount(w));
        ++sweeps;
      }
    }
  }
  EXPECT_GT(sweeps, 0u);
  EXPECT_GT(marked, sweeps);
}

// The marks as the screen's header defines them, position by position: at
// every position where an anchor occurs whole inside the buffer, each of its
// places marks the positions from the start of the run of prefix-set bytes
// that ends at the anchor (no further back than dmax bytes) to dmin bytes
// before the anchor, those of them whose byte and the byte after it lie in
// the place's start sets where it checks them.
std::vector<uint32_t> DefinedMarks(const psdk_screen_table *table, const psdk_screen_cond *sc,
                                   const unsigned char *buf, size_t len) {
  auto in = [&](unsigned set, unsigned char b) {
    return ((table->sets[set][b >> 3] >> (b & 7)) & 1u) != 0;
  };
  std::vector<std::vector<unsigned>> by_first(256);
  for (unsigned n = 0; n < sc->anchor_count; ++n)
    for (unsigned b = 0; b < 256; ++b)
      if (in(sc->anchors[n].sets[0], static_cast<unsigned char>(b))) by_first[b].push_back(n);
  std::vector<uint32_t> marks(psdk_screen_words(len), 0);
  for (size_t i = 0; i < len; ++i) {
    for (unsigned n : by_first[buf[i]]) {
      const psdk_screen_anchor &a = sc->anchors[n];
      if (len - i < a.len) continue;
      bool occurs = true;
      for (unsigned t = 1; t < a.len && occurs; ++t) occurs = in(a.sets[t], buf[i + t]);
      if (!occurs) continue;
      for (unsigned q = a.first_place; q < a.first_place + a.place_count; ++q) {
        const psdk_screen_place &p = sc->places[q];
        if (i < static_cast<size_t>(p.dmin)) continue;
        const size_t dmax = static_cast<size_t>(p.dmax);
        const size_t stop = p.dmax < 0 || i < dmax ? 0 : i - dmax;
        size_t from = i;
        while (from > stop && in(p.prefix, buf[from - 1])) --from;
        for (size_t x = from; x <= i - static_cast<size_t>(p.dmin); ++x)
          if (p.checked == 0 || (in(p.start0, buf[x]) && in(p.start1, buf[x + 1])))
            marks[x / 32] |= uint32_t{1} << (x % 32);
      }
    }
  }
  return marks;
}

// Every path of the first pass gives the defined marks (above), bit for bit,
// for every table and screened condition, over random texts of the table's
// own pieces, the same cut at every length up to a few vector blocks (the
// buffer's end inside an anchor), the empty text, every byte value in turn
// and random bytes: a fault in the anchor look-up (the triple map, the
// bucket entries' compare, the member cells) or in a place's run walk shows
// as a missing or extra mark even where no token changes.
TEST(ScreenSuite, EveryPathGivesTheDefinedMarks) {
  std::vector<std::string> texts = {std::string()};
  std::string every;
  for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
  texts.push_back(every + every);
  std::mt19937 rng(57u);
  for (int t = 0; t < 4; ++t) {
    std::string noise(700, '\0');
    for (char &ch : noise) ch = static_cast<char>(rng());
    texts.push_back(noise);
  }
  AddRandomTextsAndCuts(texts, 83u, 40);
  const size_t marked = CompareMarks(
      texts, Paths(),
      [](const psdk_screen_table *table, const psdk_screen_cond *sc, const unsigned char *bytes,
         size_t len, size_t *) { return DefinedMarks(table, sc, bytes, len); });
  EXPECT_GT(marked, 0u);
}

// The nibble tables hold every anchor: for each first byte it allows, some
// bucket's bit survives the tables of that byte and of every byte that the
// anchor's second and third sets allow (every byte past its end). A table
// that lost an anchor would let the vector paths skip its occurrences.
TEST(ScreenSuite, NibbleTablesHoldEveryAnchor) {
  ForEachScreenedCond([](const Automaton &am, const CondSpec &c, const psdk_screen_cond *sc) {
    ASSERT_EQ(reinterpret_cast<uintptr_t>(sc->nibbles) % 16, 0u);
    size_t checked = 0;
    for (unsigned n = 0; n < sc->anchor_count; ++n) {
      const psdk_screen_anchor &a = sc->anchors[n];
      auto allows = [&](unsigned t, unsigned b) {
        return t >= a.len || ((am.screen->sets[a.sets[t]][b >> 3] >> (b & 7)) & 1u) != 0;
      };
      for (unsigned b0 = 0; b0 < 256; ++b0) {
        if (!allows(0, b0)) continue;
        ++checked;
        bool held = false;
        for (unsigned g = 0; g < 2 && !held; ++g) {
          const uint8_t *tab = sc->nibbles + g * 3 * 2 * 16;  // byte t: tab + t * 32
          unsigned bits = tab[b0 & 15] & tab[16 + (b0 >> 4)];
          for (unsigned t = 1; t < 3; ++t)
            for (unsigned b = 0; b < 256; ++b)
              if (allows(t, b)) bits &= tab[t * 32 + (b & 15)] & tab[t * 32 + 16 + (b >> 4)];
          held = bits != 0;
        }
        EXPECT_TRUE(held) << am.automaton->name << " " << c.name << " anchor " << n
                          << " first byte " << b0;
      }
    }
    EXPECT_GT(checked, 0u) << am.automaton->name << " " << c.name;
  });
}

// The member cells the first pass tests bytes with hold exactly the bit
// sets: for every set an anchor byte or a place (prefix, first and second
// byte) refers to, and every byte value. A cell that differed would make the
// first pass take an anchor or a start byte the bit set refuses, or miss one
// it allows.
TEST(ScreenSuite, MemberCellsMatchTheBitSets) {
  for (const Automaton &am : kAutomata) {
    ASSERT_NE(am.screen->members, nullptr) << am.automaton->name;
    for (const CondSpec &c : kScreened) {
      const psdk_screen_cond *sc = psdk_screen_find(am.screen, c.cond);
      ASSERT_NE(sc, nullptr) << am.automaton->name << " " << c.name;
      std::vector<unsigned> used;
      for (unsigned n = 0; n < sc->anchor_count; ++n)
        for (unsigned t = 0; t < sc->anchors[n].len; ++t) used.push_back(sc->anchors[n].sets[t]);
      for (unsigned n = 0; n < sc->place_count; ++n) {
        used.push_back(sc->places[n].prefix);
        used.push_back(sc->places[n].start0);
        used.push_back(sc->places[n].start1);
      }
      size_t members = 0;
      for (unsigned k : used) {
        for (unsigned b = 0; b < 256; ++b) {
          const unsigned bit = (am.screen->sets[k][b >> 3] >> (b & 7)) & 1u;
          ASSERT_EQ(am.screen->members[k][b], bit)
              << am.automaton->name << " " << c.name << " set " << k << " byte " << b;
          members += bit;
        }
      }
      EXPECT_GT(members, 0u) << am.automaton->name << " " << c.name;
    }
  }
}

// Every bucket entry checks its own byte pair: it lies in the pair's bucket,
// its compare holds the pair's two bytes whole, and the pair map has the
// pair; and it holds its anchor's places and tested bytes. The scalar and
// 32-byte first passes go from the triple map to a position's bucket
// without the pair map, so an entry whose compare left out part of its
// pair would let an anchor count at a position holding another pair of the
// same bucket.
TEST(ScreenSuite, BucketEntriesCheckTheirPair) {
  ForEachScreenedCond([](const Automaton &am, const CondSpec &c, const psdk_screen_cond *sc) {
    size_t entries = 0;
    for (unsigned h = 0; h < PSDK_SCREEN_BUCKETS; ++h) {
      // bucket_start holds byte offsets of whole entries.
      ASSERT_EQ(sc->bucket_start[h] % sizeof(psdk_screen_entry), 0u) << am.automaton->name;
      for (uint32_t e = sc->bucket_start[h] / sizeof(psdk_screen_entry);; ++e) {
        const psdk_screen_entry &en = sc->entries[e];
        if (en.place_count == 0) {
          // The bucket's end entry: the compare loop stops only where it
          // matches, so it must match every word.
          ASSERT_EQ(en.mask, 0u) << am.automaton->name << " end entry " << e;
          ASSERT_EQ(en.value, 0u) << am.automaton->name << " end entry " << e;
          break;
        }
        ++entries;
        const unsigned pair = (unsigned)(en.value & 0xFFFFu);
        ASSERT_EQ(psdk_screen_bucket(pair), h) << am.automaton->name << " entry " << e;
        ASSERT_EQ(en.mask & 0xFFFFu, 0xFFFFu) << am.automaton->name << " entry " << e;
        ASSERT_EQ(en.value & ~en.mask, 0u) << am.automaton->name << " entry " << e;
        ASSERT_NE((sc->pairs[pair >> 3] >> (pair & 7)) & 1u, 0u)
            << am.automaton->name << " entry " << e;
        ASSERT_LT(en.anchor, sc->anchor_count) << am.automaton->name << " entry " << e;
        // The first pass takes the anchor's places and tested bytes from
        // the entry: a copy that differs would skip or misplace its marks.
        const psdk_screen_anchor &a = sc->anchors[en.anchor];
        ASSERT_EQ(en.place_from, a.first_place * sizeof(psdk_screen_place))
            << am.automaton->name << " entry " << e;
        ASSERT_EQ(en.place_to, (a.first_place + a.place_count) * sizeof(psdk_screen_place))
            << am.automaton->name << " entry " << e;
        ASSERT_EQ(en.place_count, a.place_count) << am.automaton->name << " entry " << e;
        ASSERT_EQ(en.tested, a.tested) << am.automaton->name << " entry " << e;
      }
    }
    EXPECT_GT(entries, 0u) << am.automaton->name << " " << c.name;
  });
}

// The 32-byte first pass compares a bucket's entries a group at a time:
// each bucket's groups hold its entries, in its order (the order in which
// the other paths mark their places), and nothing else that can match. A
// group run that lost an entry, took one of another bucket or a filler that
// matches some word, or that stopped before the bucket's end or ran on past
// it would mark other positions than the scalar pass.
TEST(ScreenSuite, BucketGroupsHoldEachBucketsEntries) {
  ForEachScreenedCond([](const Automaton &am, const CondSpec &c, const psdk_screen_cond *sc) {
    ASSERT_NE(sc->groups, nullptr) << am.automaton->name;
    ASSERT_EQ(reinterpret_cast<uintptr_t>(sc->groups) % 64, 0u) << am.automaton->name;
    size_t grouped = 0;
    for (unsigned h = 0; h < PSDK_SCREEN_BUCKETS; ++h) {
      ASSERT_EQ(sc->group_start[h] % sizeof(psdk_screen_group), 0u) << am.automaton->name;
      const psdk_screen_group *g = sc->groups + sc->group_start[h] / sizeof(psdk_screen_group);
      const psdk_screen_entry *e = sc->entries + sc->bucket_start[h] / sizeof(psdk_screen_entry);
      for (;; ++g) {
        const unsigned last = PSDK_SCREEN_GROUP_WIDTH - 1;
        const bool more = g->mask[last] == PSDK_SCREEN_GROUP_MORE;
        for (unsigned k = 0; k < PSDK_SCREEN_GROUP_WIDTH; ++k) {
          const psdk_screen_group_entry &ge = g->entry[k];
          if (e->place_count == 0 || (more && k == last)) {
            // A filler or the mark of a group to follow: a value with a
            // bit outside its mask, which no word matches.
            ASSERT_NE(g->value[k] & ~g->mask[k], 0u) << am.automaton->name << " bucket " << h;
            continue;
          }
          ASSERT_EQ(g->mask[k], e->mask) << am.automaton->name << " bucket " << h;
          ASSERT_EQ(g->value[k], e->value) << am.automaton->name << " bucket " << h;
          ASSERT_EQ(ge.place_from, e->place_from) << am.automaton->name << " bucket " << h;
          ASSERT_EQ(ge.place_to, e->place_to) << am.automaton->name << " bucket " << h;
          ASSERT_EQ(ge.anchor, e->anchor) << am.automaton->name << " bucket " << h;
          ASSERT_EQ(ge.tested, e->tested) << am.automaton->name << " bucket " << h;
          ++grouped;
          ++e;
        }
        if (!more) break;
        // A group follows only where entries are left for it.
        ASSERT_NE(e->place_count, 0u) << am.automaton->name << " bucket " << h;
      }
      // Every entry of the bucket is in its groups.
      ASSERT_EQ(e->place_count, 0u) << am.automaton->name << " bucket " << h;
    }
    EXPECT_GT(grouped, 0u) << am.automaton->name << " " << c.name;
  });
}

// The triple map holds every anchor: each byte triple an anchor can begin
// with (any byte past its end) has its bit. A map that lost one would let
// the 32-byte path skip that anchor's occurrences. Anchors of wide sets are
// checked on a stride through their triples.
TEST(ScreenSuite, TripleMapHoldsEveryAnchor) {
  ForEachScreenedCond([](const Automaton &am, const CondSpec &c, const psdk_screen_cond *sc) {
    size_t checked = 0;
    for (unsigned n = 0; n < sc->anchor_count; ++n) {
      const psdk_screen_anchor &a = sc->anchors[n];
      std::vector<unsigned> allowed[3];
      for (unsigned t = 0; t < 3; ++t)
        for (unsigned b = 0; b < 256; ++b)
          if (t >= a.len || ((am.screen->sets[a.sets[t]][b >> 3] >> (b & 7)) & 1u) != 0)
            allowed[t].push_back(b);
      const size_t total = allowed[0].size() * allowed[1].size() * allowed[2].size();
      const size_t stride = total > 4096 ? total / 4096 + 1 : 1;
      for (size_t k = 0; k < total; k += stride) {
        const uint32_t key = allowed[0][k % allowed[0].size()] |
                             allowed[1][k / allowed[0].size() % allowed[1].size()] << 8 |
                             allowed[2][k / allowed[0].size() / allowed[1].size()] << 16;
        const unsigned h = psdk_screen_triple(key);
        ++checked;
        ASSERT_NE((sc->triples[h >> 5] >> (h & 31)) & 1u, 0u)
            << am.automaton->name << " " << c.name << " anchor " << n << " key " << key;
      }
    }
    EXPECT_GT(checked, 0u) << am.automaton->name << " " << c.name;
  });
}

// The condition set between two tokens of one buffer: the scan goes on in
// the new condition from where it stands (the byte after the last token is
// held back as NUL at that moment, and the screen must read the buffer's own
// byte there), with the same tokens as without the screen.
TEST(ScreenSuite, ConditionChangedWithinABuffer) {
  const std::string text = RandomTexts(&psdk_automaton_main, 5u, 1)[0] +
                           " act now free money click here winner won $100 USD 25 pills\n";
  for (const Automaton &am : kAutomata) {
    for (size_t first = 1; first <= 3; ++first) {
      std::vector<Tok> got[2];
      for (int screen = 0; screen < 2; ++screen) {
        Scanner s(am.automaton);
        psdk_lexer_set_screen(s.rec(), screen);
        std::string buf = text + std::string(2, '\0');
        ASSERT_EQ(psdk_lexer_scan_buffer(s.rec(), &buf[0], text.size()), 0);
        s.rec()->act_msg_part = PSDK_PART_BODY_PREFILTER;
        psdk_lexer_set_condition(s.rec(), PSDK_IN_BODY_PREFILTER);
        for (;;) {
          const char *t;
          size_t n;
          const int tok = psdk_lexer_next(s.rec(), &t, &n);
          got[screen].push_back({tok, static_cast<size_t>(t - buf.data()), std::string(t, n)});
          if (IsEndToken(tok)) break;
          if (got[screen].size() == first) {
            s.rec()->act_msg_part = PSDK_PART_BODY;
            psdk_lexer_set_condition(s.rec(), PSDK_IN_BODY);
          }
        }
        psdk_lexer_release_buffer(s.rec());
      }
      for (Tok &t : got[0])
        if (IsEndToken(t.token)) t.start = 0;
      for (Tok &t : got[1])
        if (IsEndToken(t.token)) t.start = 0;
      EXPECT_EQ(got[1], got[0]) << am.automaton->name << " first " << first
                                << "\nscreened: " << Show(got[1]) << "\nfull: " << Show(got[0]);
      EXPECT_GT(got[0].size(), first + 1) << am.automaton->name;
    }
  }
}

// Every position the screen leaves out begins no match: scanned from that
// position on (at the start of a line, the most a row can ask for), the full
// scan's first token is the one-byte skip, never a row or keyword.
TEST(ScreenSuite, UnmarkedPositionsBeginNoMatch) {
  for (const Automaton &am : kAutomata) {
    std::vector<std::string> texts = RandomTexts(am.automaton, 99u, 40);
    texts.push_back("Dear friend,\nclick here NOW!!! for $100.00 USD at www.example.top \n");
    for (const CondSpec &c : kScreened) {
      const psdk_screen_cond *sc = psdk_screen_find(am.screen, c.cond);
      ASSERT_NE(sc, nullptr) << am.automaton->name << " " << c.name;
      size_t unmarked = 0, marked = 0;
      for (const std::string &text : texts) {
        const std::string t = text.substr(0, 400);
        std::vector<uint32_t> marks(psdk_screen_words(t.size()));
        std::vector<size_t> scratch(psdk_screen_scratch(sc) + 1);
        std::string buf = t + std::string(2, '\0');
        psdk_screen_mark(am.screen, sc, reinterpret_cast<const unsigned char *>(buf.data()),
                         t.size(), marks.data(), scratch.data());
        for (size_t x = 0; x < t.size(); ++x) {
          if (psdk_screen_next(marks.data(), x, t.size()) == x) {
            ++marked;
            continue;
          }
          ++unmarked;
          const std::vector<Tok> from = WholeScan(am.automaton, c, t.substr(x), false);
          ASSERT_FALSE(from.empty());
          EXPECT_TRUE(IsEndToken(from[0].token) || from[0].start != 0)
              << am.automaton->name << " " << c.name << " position " << x << " of '" << t
              << "': " << Show(from);
        }
      }
      // Both kinds of position occur, so the check above is not empty.
      EXPECT_GT(unmarked, 0u) << am.automaton->name << " " << c.name;
      EXPECT_GT(marked, 0u) << am.automaton->name << " " << c.name;
    }
  }
}

// One automaton instance reused over many buffers of rising and falling
// lengths gives each buffer the tokens of a fresh instance. The instance
// keeps its failed-state cells from buffer to buffer and clears only the
// ones a back-up wrote, so each text follows a near miss of itself: the
// same bytes with the second half reversed, where scans that ran into the
// reversed half and backed up left failing states at positions the real
// text matches through. Whole messages are scanned from their headers, and
// bodies in both body conditions, screened and not.
TEST(ScreenSuite, ReusedInstanceGivesAFreshInstancesTokens) {
  std::vector<std::string> texts = CorpusTexts();
  const std::vector<std::string> r = RandomTexts(&psdk_automaton_main, 777u, 60);
  texts.insert(texts.end(), r.begin(), r.end());
  const CondSpec specs[] = {
      {"IN_HEADERS", PSDK_IN_HEADERS, PSDK_PART_HEADERS}, kScreened[0], kScreened[1]};
  size_t tokens = 0;
  for (const CondSpec &c : specs) {
    for (int screen = 0; screen < 2; ++screen) {
      Scanner reused(&psdk_automaton_main);
      psdk_lexer_set_screen(reused.rec(), screen);
      for (size_t i = 0; i < texts.size(); ++i) {
        const std::string &text = texts[i];
        std::string near = text.substr(0, text.size() / 2);
        near.append(text.rbegin(), text.rend() - static_cast<std::ptrdiff_t>(near.size()));
        reused.Whole(c.cond, near, c.part);
        const std::vector<Tok> got = reused.Whole(c.cond, text, c.part);
        const std::vector<Tok> want = WholeScan(&psdk_automaton_main, c, text, screen != 0);
        ASSERT_EQ(got, want) << c.name << " screen " << screen << " text " << i
                             << "\nreused: " << Show(got) << "\nfresh: " << Show(want);
        tokens += want.size();
      }
    }
  }
  EXPECT_GT(tokens, 6 * texts.size());
}

// The same where each text makes its instance's memo grow: a fresh instance
// first scans a prefix of the text (cut at a random place past its half),
// where the scans that run into the prefix's end back up and write failing
// states at positions the whole text then scans through in the same states
// and past, in a larger memo. The grown memo keeps the cells it had and must
// still clear the ones that scan wrote before the text is scanned. The
// texts: the corpus, random texts, and random header blocks of address
// lists (long runs through repeated states, recorded from 8 positions).
TEST(ScreenSuite, GrownMemoClearsTheCellsOfTheBufferBefore) {
  std::mt19937 rng(20261219u);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  std::vector<std::string> texts = CorpusTexts();
  const std::vector<std::string> r = RandomTexts(&psdk_automaton_main, 4711u, 60);
  texts.insert(texts.end(), r.begin(), r.end());
  static const char *const kParts[] = {"a", "bc", "x.y", "@", "@d.e", ",", ", ", ",\n ",
                                       " ", "<", ">", "friend@", "undisclosed", "-recipients"};
  for (int t = 0; t < 60; ++t) {
    std::string block;
    for (size_t line = 1 + pick(4); line > 0; --line) {
      block += pick(2) == 0 ? "To: " : "Received: from ";
      for (size_t n = 8 + pick(40); n > 0; --n) block += kParts[pick(sizeof kParts / sizeof kParts[0])];
      block += pick(4) == 0 ? "[x]\n" : "\n";
    }
    texts.push_back(block + "\nbody");
  }
  const CondSpec specs[] = {
      {"IN_HEADERS", PSDK_IN_HEADERS, PSDK_PART_HEADERS}, kScreened[0], kScreened[1]};
  size_t tokens = 0;
  for (const CondSpec &c : specs) {
    for (int screen = 0; screen < 2; ++screen) {
      for (size_t i = 0; i < texts.size(); ++i) {
        const std::string &text = texts[i];
        if (text.size() < 4) continue;
        const std::vector<Tok> want = WholeScan(&psdk_automaton_main, c, text, screen != 0);
        tokens += want.size();
        for (int cut = 0; cut < 3; ++cut) {
          const std::string prefix = text.substr(0, text.size() / 2 + pick(text.size() / 2));
          Scanner grown(&psdk_automaton_main);
          psdk_lexer_set_screen(grown.rec(), screen);
          grown.Whole(c.cond, prefix, c.part);
          const std::vector<Tok> got = grown.Whole(c.cond, text, c.part);
          ASSERT_EQ(got, want) << c.name << " screen " << screen << " text " << i << " after "
                               << prefix.size() << " bytes\ngrown: " << Show(got)
                               << "\nfresh: " << Show(want);
        }
      }
    }
  }
  EXPECT_GT(tokens, 6 * texts.size());
}

// Header blocks with the header rules and the rows of the header kinds
// next to near misses of them (a name cut short or misspelt, a row's text
// one byte short, a fold where a line break would end the header, a "$" row
// at the buffer's end), scanned from the headers: the same tokens whole on
// a fresh instance, whole on an instance that scanned the other blocks
// first, and in pieces of 1, 7 and 4,096 bytes.
TEST(ScreenSuite, HeaderBlocksGiveTheSameTokensWholeReusedAndInPieces) {
  const std::vector<std::string> blocks = {
      "Received: from a (a [192.0.2.1])\r\n\tby b; Mon, 1 Jan 2024 00:00:00 +0000\r\n"
      "Received: from c (c\r\n\t[192.0.2.2])\r\nReceived: from d (no bracket)\r\n"
      "Receivedx: [x]\r\n\r\nbody",
      "X-Mailer: The Bat! v1\nX-Mailer: The Ba\nX-Mailer: Microsoft Outlook Express 6.00.2900\n"
      "X-Mailer: Microsoft Outlook Express 6.00.\nX-Mailer: PHP/5.2\nX-Mailer: PHP/5\n"
      "X-Mailer: ABCDEFGHIJ 7\nX-Mailer: ABCDEFG 7\nX-Mailer:\n X12\n\n",
      "To: undisclosed-recipients:;\nTo: undisclosed recipient\nTo: <>\nTo: < >\n"
      "To: a@b.c, d@e.f, g@h.i, j@k.l, m@n.o, p@q.r\nTo: a@b.c, d@e.f, g@h.i, j@k.l\n"
      "Cc: a@b.c, d@e.f,\n g@h.i, j@k.l, m@n.o, p@q.r, s@t.u, v@w.x, y@z.a\n\n",
      "Date: Mon, 1 Jan 2024 00:00:00 +0000\r\nDate: Mon, 1 Jan 2024 00:00:00 +000\r\n"
      "Date: Mon, 1 Jan 2024 (GMT)\nDate: x 2024 (GMT)\r\nDate: x 2024 (GMT",
      "Subject: free money\r\n now\r\nFrom: \"Lottery\" <a@b.ru>\r\nFrom:\r\n"
      "Content-Type: multipart/mixed; boundary=\"xx\"\r\nContent-Dispositio: inline\r\n"
      "Content-Disposition: attachment;\r\n filename=\"a.exe\"\r\n"
      "Content-Transfer-Encoding: base64 \r\n\r\nQUJD\r\n",
      "Reply-To: x@yahoo.com\nReply-To: x@yaho.com\nSender: owner-list@x\nSender: owner-\n"
      "User-Agent: Mozilla/4.0 (compatible; x)\nUser-Agent: Mozilla/4.0 (compat\n"
      "X-Originating-IP: [192.0.2.9]\nList-Help: <mailto:x>\nPrecedence: bulk",
  };
  const CondSpec headers = {"IN_HEADERS", PSDK_IN_HEADERS, PSDK_PART_HEADERS};
  size_t tokens = 0, header_hits = 0;
  for (const Automaton &am : kAutomata) {
    Scanner reused(am.automaton);
    for (size_t round = 0; round < 2; ++round) {
      for (size_t i = 0; i < blocks.size(); ++i) {
        const std::vector<Tok> want = WholeScan(am.automaton, headers, blocks[i], true);
        ASSERT_EQ(reused.Whole(headers.cond, blocks[i], headers.part), want)
            << am.automaton->name << " block " << i << " round " << round;
        tokens += want.size();
        for (const Tok &t : want)
          if (am.automaton == &psdk_automaton_main && t.token >= 12289 + PSDK_HIT_TOKEN_OFFSET &&
              t.token <= 12377 + PSDK_HIT_TOKEN_OFFSET)
            ++header_hits;
        if (round > 0) continue;
        for (size_t piece : {1, 7, 4096}) {
          Scanner s(am.automaton);
          ASSERT_EQ(s.Pieces(headers.cond, blocks[i], headers.part, piece), NoOffsets(want))
              << am.automaton->name << " block " << i << " piece " << piece;
        }
      }
    }
  }
  // The blocks reach header rows and structural tokens, not only end tokens.
  EXPECT_GT(tokens, 4 * blocks.size() * 3);
  // Rows of the other header kinds hit in the library's table (each block
  // is scanned twice).
  EXPECT_GE(header_hits, 2u * 10u);
}

// The failed-state memo of whole-buffer scans against the chunked scan,
// which keeps none: random header blocks of address lists, folds and
// partial header names, where most scans run through repeated address
// parts (cyclic states the memo records) and back up, so later scans meet
// positions whose failing states an earlier back-up wrote. A memo cell
// written at the wrong position or with the wrong state drops or moves a
// token here. Each block is scanned by a reused instance after a different
// block, so stale cells of the previous buffer would show too.
TEST(ScreenSuite, MemoBackUpsGiveTheChunkedScansTokens) {
  std::mt19937 rng(20261219u);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  static const char *const kNames[] = {"To: ", "Cc: ", "Subject: ", "From: ", "X-Mailer: ",
                                       "Reply-To: ", "Sender: ", "Date: ", "Received: ", "T"};
  static const char *const kParts[] = {
      "a", "bc", "x.y", "q-r", "@", "@d.e", "@f", ",", ", ", ",\n ", " ", "\t", "\n ",
      "\r\n\t", "<", ">", "<>", "friend@", "undisclosed", "-recipients", " recipient list",
      " not shown", "[", "]", "(", "GMT", "0", "12", "\n", ":", ";", "\"", "\xe9", "A"};
  const CondSpec headers = {"IN_HEADERS", PSDK_IN_HEADERS, PSDK_PART_HEADERS};
  size_t tokens = 0;
  for (const Automaton &am : kAutomata) {
    Scanner reused(am.automaton);
    for (int t = 0; t < 1000; ++t) {
      std::string block;
      for (size_t line = 1 + pick(6); line > 0; --line) {
        block += kNames[pick(sizeof kNames / sizeof kNames[0])];
        for (size_t n = pick(40); n > 0; --n) block += kParts[pick(sizeof kParts / sizeof kParts[0])];
        block += pick(3) == 0 ? "\r\n" : "\n";
      }
      if (pick(2) == 0) block += "\nbody a@b.c, d@e.f,";
      const std::vector<Tok> whole = reused.Whole(headers.cond, block, headers.part);
      tokens += whole.size();
      Scanner chunked(am.automaton);
      ASSERT_EQ(NoOffsets(whole), chunked.Pieces(headers.cond, block, headers.part, 4096))
          << am.automaton->name << " block " << t << ": " << block;
    }
  }
  // The blocks reach rows and structural tokens, not only end tokens.
  EXPECT_GT(tokens, 3u * 1000u * 2u);
}

// Whole messages through the public interface: the walk scans bodies with
// the screen; its hits and pre-filter bit mask equal those of the same
// message scanned with the automaton's reference path, the chunked one,
// which runs the automaton over every byte.
TEST(ScreenSuite, WalkHitsEqualPerPartFullScans) {
  PSDK ctx = psdk_init(1, 0);
  ASSERT_NE(ctx, nullptr);
  size_t hits = 0;
  const std::vector<int> paths = Paths();
  const std::vector<std::string> texts = RandomTexts(&psdk_automaton_main, 4242u, 40);
  for (size_t n = 0; n < texts.size(); ++n) {
    std::string text = texts[n];
    // Each path of the first pass takes some of the messages.
    UsePath use(paths[n % paths.size()]);
    // Hit texts are kept as C strings: no NUL in these bodies.
    for (char &ch : text)
      if (ch == '\0') ch = ' ';
    const std::string msg = "Subject: hello\r\nContent-Type: text/plain\r\n\r\n" + text;
    const ScanResult r = ScanWhole(ctx, msg);
    ASSERT_TRUE(r.started);
    // The same body through the automaton, screened and not: the hits the
    // walk records are the body's row tokens.
    const CondSpec body = kScreened[0];
    const std::vector<Tok> full = WholeScan(&psdk_automaton_main, body, text, false);
    std::vector<Hit> want;
    for (const Tok &t : full) {
      if (IsEndToken(t.token)) continue;
      Hit h{t.token - PSDK_HIT_TOKEN_OFFSET, 1, t.text.substr(0, 1023)};
      bool merged = false;
      for (Hit &w : want)
        if (w.type == h.type && w.text == h.text) {
          ++w.count;
          merged = true;
        }
      if (!merged) want.push_back(h);
    }
    std::vector<Hit> got;
    for (const Hit &h : r.hits)
      if (h.type >= 18523 && h.type <= 19623) got.push_back(h);
    std::sort(want.begin(), want.end());
    hits += want.size();
    EXPECT_EQ(got, want) << ShowHits(got) << "\nwant " << ShowHits(want);
  }
  EXPECT_GT(hits, 0u);
  psdk_close(ctx);
}

}  // namespace
}  // namespace psdk_test
