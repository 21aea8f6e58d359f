// The pattern table: its fixed layout (kinds, row ranges, hit types,
// keyword numbering), the compiled-in data against the table file it was
// built from, and the keyword-to-bit table.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "psdk_table_internal.h"

namespace {

TEST(PsdkTable, HitTypesOfRows) {
  const struct {
    int row, type;
  } cases[] = {
      {1, 18523},     {1101, 19623},  {1102, 33883}, {1523, 34304}, {1524, 21595},
      {1631, 21702},  {1632, 12289},  {1633, 12290}, {1646, 12303}, {1695, 12352},
      {1717, 12374},  {1719, 12376},  {1720, 12377}, {1721, -1},    {0, -1},
      {1722, -1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(psdk_row_hit_type(c.row), c.type) << "row " << c.row;
    if (c.type > 0) {
      EXPECT_EQ(psdk_hit_type_row(c.type), c.row) << "type " << c.type;
    }
  }
  // Every typed row maps back to itself; each kind's look-up keeps to its
  // own rows, so the types just past a kind's last row map to nothing.
  for (int row = 1; row <= PSDK_TYPED_ROW_COUNT; ++row)
    ASSERT_EQ(psdk_hit_type_row(psdk_row_hit_type(row)), row) << row;
  for (int type : {18522, 19624, 21594, 21703, 24665, 33882, 34305, 40025, 12288, 12378, 7, 8, 61724})
    EXPECT_EQ(psdk_hit_type_row(type), -1) << type;
  // Kinds cover the rows in order, without gaps.
  int next = 1;
  for (const psdk_kind &k : psdk_kinds) {
    EXPECT_EQ(k.first_row, next) << k.name;
    next += k.row_count;
  }
  EXPECT_EQ(next, PSDK_REGEX_COUNT + 1);
}

// The compiled table is the table file the build used, row by row and
// keyword by keyword, with the kind order of the layout.
TEST(PsdkTable, CompiledTableIsTheTableFile) {
  const std::string file = orlinde_test::ReadFile(ORLINDE_PSDK_TABLE);
  ASSERT_FALSE(file.empty());
  std::vector<std::string> rows, keywords;
  std::map<int, std::vector<std::pair<int, int>>> bits;
  for (const std::string &line : orlinde_test::SplitLines(file)) {
    if (line.rfind("ROW ", 0) == 0) rows.push_back(line.substr(4));
    if (line.rfind("KWB ", 0) == 0 || line.rfind("KWS ", 0) == 0)
      keywords.push_back(line.substr(5, line.size() - 6));
    if (line.rfind("BITS ", 0) == 0) {
      std::istringstream is(line.substr(5));
      int n;
      is >> n;
      std::string pair;
      while (is >> pair) {
        int b, m;
        ASSERT_EQ(sscanf(pair.c_str(), "%d:%x", &b, &m), 2);
        bits[n].push_back({b, m});
      }
    }
  }
  ASSERT_EQ(rows.size(), static_cast<size_t>(PSDK_REGEX_COUNT));
  ASSERT_EQ(keywords.size(), static_cast<size_t>(PSDK_KEYWORD_COUNT));
  for (int i = 0; i < PSDK_REGEX_COUNT; ++i) {
    ASSERT_STREQ(SUPPORTED_REGEXES[i], rows[i].c_str()) << "row " << i + 1;
    const psdk_kind &k = psdk_kinds[psdk_row_kind(i + 1)];
    const std::string prefix = std::string(k.name) + ":";
    EXPECT_EQ(rows[i].compare(0, prefix.size(), prefix), 0) << "row " << i + 1;
  }
  for (int n = 0; n < PSDK_KEYWORD_COUNT; ++n) {
    ASSERT_STREQ(psdk_table_main.keywords[n], keywords[n].c_str()) << n;
    const psdk_bit_pair *pairs = nullptr;
    const int count = psdk_keyword_bits_of(&psdk_table_main, PSDK_KEYWORD_TOKEN_BASE + n, &pairs);
    ASSERT_EQ(count, static_cast<int>(bits[n].size())) << n;
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(pairs[i].byte, bits[n][i].first);
      EXPECT_EQ(pairs[i].mask, bits[n][i].second);
    }
  }
  EXPECT_EQ(psdk_keyword_bits_of(&psdk_table_main, PSDK_KEYWORD_TOKEN_BASE - 1, nullptr), 0);
  EXPECT_EQ(psdk_keyword_bits_of(&psdk_table_main, PSDK_KEYWORD_TOKEN_BASE + PSDK_KEYWORD_COUNT,
                                 nullptr),
            0);
}

// The synthetic table keeps the constraints of the real data: pattern
// lengths, keyword bytes and prefixes, 126 shared keywords, and the bit
// pairs the bit mask's layout fixes.
TEST(PsdkTable, SyntheticTableConstraints) {
  const std::string table = std::string(ORLINDE_SOURCE_DIR) + "/qelsdk/psdk/psdk_patterns.txt";
  if (table != ORLINDE_PSDK_TABLE) GTEST_SKIP() << "another table was built in";
  size_t total = 0, longest = 0, shortest = 1000;
  for (int i = 0; i < PSDK_REGEX_COUNT; ++i) {
    const size_t n = std::strlen(std::strchr(SUPPORTED_REGEXES[i], ':') + 1);
    total += n;
    longest = std::max(longest, n);
    shortest = std::min(shortest, n);
  }
  EXPECT_EQ(shortest, 3u);
  EXPECT_EQ(longest, 896u);
  EXPECT_GT(total / PSDK_REGEX_COUNT, 20u);
  std::set<std::string> body, subj;
  for (int n = 0; n < PSDK_KEYWORD_COUNT; ++n) {
    const std::string k = psdk_table_main.keywords[n];
    EXPECT_TRUE(k.size() >= 3 && k.size() <= 23) << k;
    for (char c : k) EXPECT_TRUE(isalpha((unsigned char)c) || c == ' ' || c == '\'' || c == '-') << k;
    std::set<std::string> &list = n < PSDK_BODY_KEYWORD_COUNT ? body : subj;
    for (const std::string &o : list) EXPECT_FALSE(o.rfind(k, 0) == 0 || k.rfind(o, 0) == 0) << k << " / " << o;
    list.insert(k);
  }
  int shared = 0;
  for (const std::string &k : subj) shared += body.count(k);
  EXPECT_EQ(shared, 126);

  const struct {
    int token;
    std::vector<std::pair<int, int>> pairs;
  } fixed[] = {
      {84059, {{57, 0x10}}},
      {84063, {{56, 0x80}, {57, 0x01}}},
      {84223, {{26, 0x08}, {26, 0x02}, {28, 0x10}, {40, 0x08}, {45, 0x80}, {51, 0x03}}},
      {84407, {{6, 0x10}, {26, 0x04}}},
      {84534, {{0, 0x02}}},
      {84535, {{72, 0x04}}},
      {84774, {{57, 0x20}}},
  };
  for (const auto &f : fixed) {
    const psdk_bit_pair *p = nullptr;
    const int n = psdk_keyword_bits_of(&psdk_table_main, f.token, &p);
    std::vector<std::pair<int, int>> got;
    for (int i = 0; i < n; ++i) got.push_back({p[i].byte, p[i].mask});
    EXPECT_EQ(got, f.pairs) << f.token;
  }
  // 497 keywords set one pair, none more than 32; 65 bytes are touched, the
  // body keywords in bytes 0-57 and the subject keywords in 57-72.
  int single = 0, most = 0;
  std::set<int> touched;
  for (int n = 0; n < PSDK_KEYWORD_COUNT; ++n) {
    const psdk_bit_pair *p = nullptr;
    const int count = psdk_keyword_bits_of(&psdk_table_main, PSDK_KEYWORD_TOKEN_BASE + n, &p);
    single += count == 1;
    most = std::max(most, count);
    for (int i = 0; i < count; ++i) {
      touched.insert(p[i].byte);
      if (n < PSDK_BODY_KEYWORD_COUNT) {
        EXPECT_LE(p[i].byte, 57) << n;
      } else {
        EXPECT_GE(p[i].byte, 57) << n;
      }
    }
  }
  EXPECT_EQ(single, 497);
  EXPECT_EQ(most, 32);
  EXPECT_EQ(touched.size(), 65u);
}

}  // namespace
