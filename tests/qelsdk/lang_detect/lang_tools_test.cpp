// The script and language tables, the set operations and the word hashes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lang_tools_internal.h"
#include "qelsdk_tokens.h"

namespace {

// Checks the tables that link word token types, scripts and languages, then the set operations on
// those tables' bit maps and the hashes computed for words. build_token_map goes from a type to
// its languages, lang_token_script from a type to its script, and build_codepage_map from a
// language to its scripts; one test crosses all three so that the tables cannot drift apart. The
// helpers list a map by its bits and ignore its count field, which lets the tests check the count
// separately.
std::vector<int> Ids(const lang_map &m) {
  std::vector<int> v;
  for (int id = 0; id < LNG_COUNT_LANG; ++id)
    if (lang_map_has(&m, id)) v.push_back(id);
  return v;
}

// Script bits are numbered from 0, so the first script id is added back to get the name. The names
// come out in id order, which the expected lists must follow.
std::vector<std::string> Scripts(const xlang_map &m) {
  std::vector<std::string> v;
  for (int k = 0; k < LNG_COUNT_X_LANG; ++k)
    if (xlang_map_has(&m, k)) v.push_back(lang_lang2str(LNG_START_X_LANG + k));
  return v;
}

TEST(LangTools, TokenMaps) {
  // A valid type may have no language at all, as THECyrLat and THEPhonetic show; types outside the
  // range also give an empty set and 0, not an error code.
  struct Case {
    int type;
    std::vector<int> langs;
  } cases[] = {
      {THECoptic, {9}},        {THESinhala, {86}},        {THEGreek, {38}},
      {THEHiragana, {52}},     {THEHanIdeograph, {24, 52, 61}}, {THEMyanmar, {21, 73}},
      {THECyrLat, {}},         {THEPhonetic, {}},          {4114, {}},
      {4172, {}},              {THEArabic, {8}},           {THETibetan, {106, 123}},
  };
  for (const Case &c : cases) {
    lang_map m;
    memset(&m, 0xff, sizeof m);  // the build clears what was there
    EXPECT_EQ(build_token_map(c.type, &m), static_cast<int>(c.langs.size())) << c.type;
    EXPECT_EQ(Ids(m), c.langs) << c.type;
    EXPECT_EQ(m.count, static_cast<int>(c.langs.size()));
  }
  // Left uninitialized on purpose of the contract above: build_token_map must not depend on the
  // map's earlier content.
  lang_map latin;
  EXPECT_EQ(build_token_map(THELatinE, &latin), 72);
  EXPECT_EQ(latin.count, 72);
}

TEST(LangTools, TypesCountForTheScriptOfTheirName) {
  // The three Latin types share "latinX"; every other type names its own.
  EXPECT_STREQ(lang_lang2str(lang_token_script(THELatinBasic)), "latinX");
  EXPECT_STREQ(lang_lang2str(lang_token_script(THELatin)), "latinX");
  EXPECT_STREQ(lang_lang2str(lang_token_script(THELatinE)), "latinX");
  EXPECT_STREQ(lang_lang2str(lang_token_script(THECanadAboriglSyl)), "canadaboriglsylX");
  EXPECT_STREQ(lang_lang2str(lang_token_script(THEPhags_pa)), "phags_paX");
  EXPECT_STREQ(lang_lang2str(lang_token_script(THEArmenian)), "armenianX");
  EXPECT_EQ(lang_token_script(4114), -1);
  EXPECT_EQ(lang_token_script(4172), -1);
  std::vector<int> seen;
  for (int t = LNG_FIRST_TOKEN_TYPE; t <= LNG_LAST_TOKEN_TYPE; ++t) {
    const int x = lang_token_script(t);
    ASSERT_GE(x, LNG_START_X_LANG) << t;
    ASSERT_LE(x, LNG_END_X_LANG) << t;
    seen.push_back(x);
  }
  // std::unique drops only neighbouring duplicates, so the ids must be sorted first. Three types
  // share latinX, which leaves 57 - 2 = 55 scripts.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()) - seen.begin(), 55) << "57 types, 3 of them Latin";
  // Weights: only THEArabic is a single-language type of weight 10.
  EXPECT_EQ(lang_token_weight(THEArabic), 10);
  EXPECT_EQ(lang_token_weight(THEGreek), 100);
  EXPECT_EQ(lang_token_weight(THEHiragana), 100);
  EXPECT_EQ(lang_token_weight(THELatin), 10);
}

TEST(LangTools, CodepageMaps) {
  xlang_map m;
  // Unlike build_token_map, build_codepage_map adds to what is already there, so the caller must
  // zero the map first.
  memset(&m, 0, sizeof m);
  EXPECT_EQ(build_codepage_map(1, &m), 5);
  EXPECT_EQ(Scripts(m), (std::vector<std::string>{"deseretX", "latinX", "latinbasicX", "latineX",
                                                  "shavianX"}));
  // Adding the same language twice gives 5 + 5 = 10 with still only five bits set, so the returned
  // count is not the size of the set.
  EXPECT_EQ(build_codepage_map(1, &m), 10) << "the count grows, the bits stay";
  EXPECT_EQ(Scripts(m).size(), 5u);
  // Ids with no scripts, script ids and ids out of range all return 0 and leave the map empty.
  for (int id : {0, 10, 136, 137, 200, -1}) {
    xlang_map e;
    memset(&e, 0, sizeof e);
    EXPECT_EQ(build_codepage_map(id, &e), 0) << id;
    EXPECT_TRUE(Scripts(e).empty()) << id;
  }
  // Without this the scripts of language 1 would still be in the set.
  memset(&m, 0, sizeof m);
  build_codepage_map(52, &m);
  EXPECT_EQ(Scripts(m), (std::vector<std::string>{"hanideographX", "hiraganaX", "katakanaX"}));
}

// Every script in a language's script set has the language in its type's
// set, except arabicX, whose type names arabic alone.
TEST(LangTools, TheTwoTablesAgree) {
  for (int id = 1; id < LNG_COUNT_LANG; ++id) {
    xlang_map scripts;
    memset(&scripts, 0, sizeof scripts);
    build_codepage_map(id, &scripts);
    for (int t = LNG_FIRST_TOKEN_TYPE; t <= LNG_LAST_TOKEN_TYPE; ++t) {
      const int k = lang_token_script(t) - LNG_START_X_LANG;
      lang_map langs;
      build_token_map(t, &langs);
      const bool byType = lang_map_has(&langs, id);
      const bool byLang = xlang_map_has(&scripts, k);
      // Skips only languages that list arabicX without being arabic itself; a language named by
      // the type but missing the script would still fail the comparison.
      if (t == THEArabic && byLang && id != 8) continue;
      EXPECT_EQ(byType, byLang) << lang_lang2str(id) << " / type " << t;
    }
  }
}

// map_single_value gives the id when the set holds exactly one language, and -1 as unsigned for an
// empty set or for generic alone.
TEST(LangTools, SetOperations) {
  lang_map m;
  memset(&m, 0, sizeof m);
  EXPECT_EQ(map_single_value(m), static_cast<unsigned>(-1));
  lang_map_set(&m, 0);
  EXPECT_EQ(map_single_value(m), static_cast<unsigned>(-1)) << "generic alone is no language";
  // The build also clears the generic bit set above, so 38 is the only member left.
  build_token_map(THEGreek, &m);
  EXPECT_EQ(map_single_value(m), 38u);
  memset(&m, 0, sizeof m);
  lang_map_set(&m, 136);
  EXPECT_EQ(map_single_value(m), 136u);

  lang_map cyr, lat, out;
  build_token_map(THECyrillic, &cyr);
  build_token_map(THELatin, &lat);
  memset(&out, 0, sizeof out);
  // A marker value: the set operations write bits and return the size, but leave count alone, so
  // callers must take the size from the return value.
  out.count = 77;
  EXPECT_EQ(intersect_masks(&cyr, &lat, &out), 11);
  EXPECT_EQ(Ids(out), (std::vector<int>{12, 59, 62, 84, 85, 99, 108, 109, 111, 127, 134}));
  EXPECT_EQ(out.count, 77) << "count is left alone";
  // The languages of cyr that lat lacks; with the 11 shared ones they make up the 29 Cyrillic
  // languages.
  EXPECT_EQ(substract_masks(&cyr, &lat, &out), 18);
  EXPECT_EQ(Ids(out).size(), 18u);
  // This overwrites cyr, so it has to come after the checks that need the original set.
  EXPECT_EQ(substract_masks(&cyr, &lat, &cyr), 18) << "out may be an input";
  EXPECT_EQ(Ids(cyr), Ids(out));
}

std::string HashText(const std::string &key) {
  // Not initialized, so gethash itself has to write every one of the LANG_HASHES values, even for
  // an empty key.
  unsigned sum[LANG_HASHES];
  gethash(reinterpret_cast<const unsigned char *>(key.data()), static_cast<int>(key.size()), sum,
          LANG_HASHES);
  std::string out;
  // Eight hex digits, a blank and the terminating zero take 10 bytes.
  char buf[12];
  for (unsigned v : sum) {
    std::snprintf(buf, sizeof buf, "%08x ", v);
    out += buf;
  }
  out.pop_back();
  return out;
}

TEST(LangTools, WordHashes) {
  // Pins all 20 values and their order, so a change to any single hash function or to its position
  // fails here.
  EXPECT_EQ(HashText("abc"),
            "001872c7 0001a920 46ef6608 3025f862 270bed72 0001affa 84f09160 ed131f5b fc14b1fc "
            "fffe5abf 6f88e7fd cf5af7dd d88d0831 f00192c8 920d54f9 f3ed90b5 00c6af76 001a38f2 "
            "000c7887 0001b964");
  std::string zeros = "00000000";
  for (int i = 1; i < LANG_HASHES; ++i) zeros += " 00000000";
  EXPECT_EQ(HashText(""), zeros) << "an empty key leaves every value 0";
  // sum[7] is Jenkins' one-at-a-time hash.
  unsigned sum[LANG_HASHES];
  gethash(reinterpret_cast<const unsigned char *>("a"), 1, sum, LANG_HASHES);
  EXPECT_EQ(sum[7], 0xca2e9442u);
  // A longer key with a known result, checking that sum[7] follows the standard algorithm beyond a
  // single byte.
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  gethash(reinterpret_cast<const unsigned char *>(fox.data()), static_cast<int>(fox.size()), sum,
          LANG_HASHES);
  EXPECT_EQ(sum[7], 0x519e91f5u);
}

}  // namespace
