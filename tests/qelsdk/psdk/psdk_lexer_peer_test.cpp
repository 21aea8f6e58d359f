// The pattern automaton against a reference tokenizer written with Python's
// re module (tests/tools/psdk_ref_tokenizer.py): the same tokens at the same
// offsets for the library's table and for the dialect-test table (random
// dialect rows), over texts made from the rows' words and over Python's own
// e-mail test messages.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "psdk_fixture.h"

namespace psdk_test {
namespace {

const char kEmailData[] = "/usr/lib/python3.11/test/test_email/data";

// Python's e-mail test messages (libpython3.11-testsuite), cut to 1,500 bytes each.
std::vector<std::string> EmailCorpus() {
  std::vector<std::string> out;
  DIR *d = opendir(kEmailData);
  if (d == nullptr) return out;
  std::vector<std::string> names;
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n.rfind("msg_", 0) == 0) names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string &n : names) {
    std::string t = orlinde_test::ReadFile(std::string(kEmailData) + "/" + n);
    if (t.size() > 1500) t.resize(1500);
    out.push_back(t);
  }
  return out;
}

// Texts from the words of a table's rows and keywords, joined by separators
// and line breaks, with case changes: many rows and keywords match, near
// misses abound.
std::vector<std::string> WordTexts(const psdk_table *t, unsigned seed, int count, size_t len) {
  std::set<std::string> words;
  auto add_words = [&](const char *s) {
    std::string w;
    for (const char *p = s;; ++p) {
      if (*p != '\0' && (isalnum((unsigned char)*p) || *p == '\'')) {
        w += *p;
        continue;
      }
      if (w.size() >= 2) words.insert(w);
      w.clear();
      if (*p == '\0') break;
    }
  };
  for (int i = 0; i < PSDK_REGEX_COUNT; ++i) add_words(strchr(t->rows[i], ':') + 1);
  for (int i = 0; i < PSDK_KEYWORD_COUNT; ++i) {
    words.insert(t->keywords[i]);
    add_words(t->keywords[i]);
  }
  const std::vector<std::string> w(words.begin(), words.end());
  const char *seps[] = {" ", " ", " ", "  ", "-", "_", ".", "!", "!!", ",", "\n", "\r\n", "\n ",
                        "\t", "$", "@", "://", "[", "]", "~", "%", "#", "\xe9", "(", ")", ": ",
                        "\n\n", "1", "23", " $1", ".00 ", "=?", "?", "<", ">", "\""};
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    std::string s;
    while (s.size() < len) {
      std::string word = w[rng() % w.size()];
      switch (rng() % 8) {
        case 0:
          for (char &c : word) c = static_cast<char>(toupper((unsigned char)c));
          break;
        case 1:
          word[0] = static_cast<char>(toupper((unsigned char)word[0]));
          break;
        case 2:
          word = word.substr(0, 1 + rng() % word.size());
          break;
        default:
          break;
      }
      s += word;
      s += seps[rng() % (sizeof seps / sizeof *seps)];
    }
    out.push_back(s);
  }
  return out;
}

// Random texts over the small alphabet of the dialect-test rows.
std::vector<std::string> AlphabetTexts(unsigned seed, int count, size_t len) {
  const char alphabet[] = "abc-_ .\n[12~%#xz\t";
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    std::string s;
    for (size_t k = 0; k < len; ++k) s += alphabet[rng() % (sizeof alphabet - 1)];
    out.push_back(s);
  }
  return out;
}

struct Cond {
  const char *ref;
  int cond, part;
};

const Cond kConds[] = {
    {"BODY", PSDK_IN_BODY, PSDK_PART_BODY},
    {"BODY_PREFILTER", PSDK_IN_BODY_PREFILTER, PSDK_PART_BODY_PREFILTER},
    {"SUBJECT", PSDK_IN_SUBJECT, PSDK_PART_SUBJECT},
    {"SUBJECT_PREFILTER", PSDK_IN_SUBJECT_PREFILTER, PSDK_PART_SUBJECT_PREFILTER},
    {"FROM", PSDK_IN_FROM, PSDK_PART_FROM},
    {"HDR_XMAILER", PSDK_IN_HDR_FIRST + 1, PSDK_PART_HEADERS},
    {"HDR_TO", PSDK_IN_HDR_FIRST + 3, PSDK_PART_HEADERS},
    {"HDR_MIMECNDISPFN", PSDK_IN_HDR_FIRST + 5, PSDK_PART_HEADERS},
    {"HDR_DATE", PSDK_IN_HDR_FIRST + 7, PSDK_PART_HEADERS},
    {"HDR_XINFO", PSDK_IN_HDR_FIRST + 20, PSDK_PART_HEADERS},
    {"HDR_SENDER", PSDK_IN_HDR_FIRST + 24, PSDK_PART_HEADERS},
};

// Compares the automaton's tokens with the reference's for every text and
// condition; returns the number of hit and keyword tokens compared.
size_t Compare(const psdk_automaton *a, const std::string &table,
               const std::vector<std::string> &texts, size_t nconds = std::size(kConds)) {
  size_t compared = 0;
  for (size_t k = 0; k < nconds; ++k) {
    const Cond &c = kConds[k];
    RefResult ref = RunReference(table, c.ref, texts);
    if (!ref.ok) {
      ADD_FAILURE() << "reference tokenizer failed for " << c.ref;
      return compared;
    }
    for (size_t i = 0; i < texts.size(); ++i) {
      Scanner s(a);
      std::vector<Tok> got;
      for (const Tok &t : s.Whole(c.cond, texts[i], c.part)) {
        // Tokens after a bare line break belong to the header rules.
        if (t.start >= ref.stops[i] || IsEndToken(t.token)) break;
        got.push_back(t);
      }
      EXPECT_EQ(got, ref.tokens[i]) << a->name << " " << c.ref << " text " << i << "\n got  "
                                    << Show(got) << "\n want " << Show(ref.tokens[i]);
      for (const Tok &t : got) compared += t.token > PSDK_FROMEND;
      if (::testing::Test::HasFailure()) return compared;
    }
  }
  return compared;
}

bool HavePython() {
  return orlinde_test::RunPython("import re\n").status == 0;
}

TEST(PsdkPeer, LibraryTableMatchesTheReference) {
  if (!HavePython()) GTEST_SKIP() << "python3 not available";
  std::vector<std::string> texts = WordTexts(&psdk_table_main, 7, 16, 600);
  size_t n = Compare(&psdk_automaton_main, ORLINDE_PSDK_TABLE, texts);
  EXPECT_GT(n, 100u) << "the texts should give many hits";
}

TEST(PsdkPeer, LibraryTableOverPythonEmailMessages) {
  if (!HavePython()) GTEST_SKIP() << "python3 not available";
  std::vector<std::string> texts = EmailCorpus();
  if (texts.empty()) GTEST_SKIP() << "libpython3.11-testsuite not installed (" << kEmailData << ")";
  // The body, keyword and subject conditions: the other header conditions
  // differ from the subject only in their rows.
  Compare(&psdk_automaton_main, ORLINDE_PSDK_TABLE, texts, 4);
}

// A table swapped in at build time: its own rows and keywords are compiled
// in (not the library's), and the automaton gives the reference's tokens
// for that table in every condition.
TEST(PsdkPeer, TableSwappedInAtBuildTimeMatchesTheReference) {
  if (!HavePython()) GTEST_SKIP() << "python3 not available";
  const psdk_table *swapped = psdk_automaton_swapped.table;
  const std::string rows = orlinde_test::ReadFile(ORLINDE_PSDK_SWAPPED_TABLE);
  int differing = 0;
  for (int i = 0; i < PSDK_REGEX_COUNT; ++i) {
    // each compiled row is a row of the swapped-in file
    EXPECT_NE(rows.find("ROW " + std::string(swapped->rows[i]) + "\n"), std::string::npos)
        << "row " << i + 1;
    differing += strcmp(swapped->rows[i], psdk_table_main.rows[i]) != 0;
  }
  EXPECT_GT(differing, PSDK_REGEX_COUNT / 2) << "the swapped-in table should not be the library's";
  std::vector<std::string> texts = WordTexts(swapped, 5, 16, 600);
  size_t n = Compare(&psdk_automaton_swapped, ORLINDE_PSDK_SWAPPED_TABLE, texts);
  EXPECT_GT(n, 100u) << "the texts should give many hits";
}

TEST(PsdkPeer, RandomDialectRowsMatchTheReference) {
  if (!HavePython()) GTEST_SKIP() << "python3 not available";
  const std::string table = std::string(ORLINDE_SOURCE_DIR) + "/tests/data/psdk/dialect_table.txt";
  std::vector<std::string> texts = AlphabetTexts(11, 30, 400);
  for (const std::string &t : WordTexts(psdk_automaton_dialect.table, 3, 6, 400)) texts.push_back(t);
  size_t n = Compare(&psdk_automaton_dialect, table, texts);
  EXPECT_GT(n, 100u) << "the texts should give many hits";
}

}  // namespace
}  // namespace psdk_test
