// Names and ISO 639-2 codes of the language detector, against the ISO 639-2
// table of Debian's iso-codes package.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/test_util.h"
#include "lang_detect.h"

namespace {

TEST(LangNames, IdsToNamesAndCodes) {
  struct Case {
    int id;
    const char *name;
    const char *iso;
  } cases[] = {
      {0, "generic", "unknown"},     {1, "english", "eng"},       {10, "assamese", "unknown"},
      {73, "mon", "unknown"},        {74, "mongolian", "mon"},    {136, "coptic", "unknown"},
      {137, "arabicX", "arabicX"},   {146, "cyrillicX", "cyrillicX"}, {167, "latinX", "latinX"},
      {197, "yiX", "yiX"},           {198, "unknown", "unknown"}, {-1, "unknown", "unknown"},
  };
  for (const Case &c : cases) {
    EXPECT_STREQ(lang_lang2str(c.id), c.name) << "id " << c.id;
    EXPECT_STREQ(lang_lang2iso(c.id), c.iso) << "id " << c.id;
  }
}

TEST(LangNames, LookUpsByNameAndCode) {
  struct Case {
    const char *text;
    int by_name;
    int by_code;
  } cases[] = {
      {"deu", LNG_WRONG_LANG, 2},        {"nob", LNG_WRONG_LANG, 76},
      {"nno", LNG_WRONG_LANG, 76},       {"nor", LNG_WRONG_LANG, 76},
      {"DEU", LNG_WRONG_LANG, LNG_WRONG_LANG}, {"de", LNG_WRONG_LANG, LNG_WRONG_LANG},
      {"deut", LNG_WRONG_LANG, LNG_WRONG_LANG}, {"", LNG_WRONG_LANG, LNG_WRONG_LANG},
      {"mon", 73, 74},                   {"tat", 102, 103},
      {"latinX", 167, LNG_WRONG_LANG},   {"cyrlatX", 147, LNG_WRONG_LANG},
      {"cyrlatnumX", 148, LNG_WRONG_LANG}, {"latinbasicX", 168, LNG_WRONG_LANG},
      {"arabicX", 137, LNG_WRONG_LANG},  {"yiX", 197, LNG_WRONG_LANG},
      {"English", LNG_WRONG_LANG, LNG_WRONG_LANG}, {"generic", LNG_WRONG_LANG, LNG_WRONG_LANG},
      {"unknown", LNG_WRONG_LANG, LNG_WRONG_LANG}, {"coptic", 136, LNG_WRONG_LANG},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(lang_str2lang(c.text), c.by_name) << c.text;
    EXPECT_EQ(lang_iso2lang(c.text), c.by_code) << c.text;
  }
  EXPECT_EQ(lang_str2lang(std::string(128, 'a').c_str()), LNG_FAIL);
  EXPECT_EQ(lang_str2lang(std::string(127, 'a').c_str()), LNG_WRONG_LANG);
}

TEST(LangNames, EveryIdRoundTripsThroughItsName) {
  for (int id = 1; id < LNG_COUNT_ALL; ++id) {
    EXPECT_EQ(lang_str2lang(lang_lang2str(id)), id) << lang_lang2str(id);
    const std::string iso = lang_lang2iso(id);
    if (id < LNG_COUNT_LANG && iso != "unknown") {
      EXPECT_EQ(lang_iso2lang(iso.c_str()), id) << iso;
    }
  }
}

// Every code of the table is an ISO 639-2 code whose English name contains
// the language's name, and every ISO code the table lacks is refused, as
// are the bibliographic codes that differ from the terminology ones.
TEST(LangNames, CodesAgreeWithIsoCodes) {
  const std::string table = "/usr/share/iso-codes/json/iso_639-2.json";
  if (!orlinde_test::TryReadFile(table)) GTEST_SKIP() << "iso-codes is not installed (" << table << ")";
  const auto r = orlinde_test::RunPython(
      "import json,sys\n"
      "for e in json.load(open(sys.argv[1]))['639-2']:\n"
      "    print(e['alpha_3'], e.get('bibliographic', '-'), e['name'].lower())\n",
      {table});
  ASSERT_EQ(r.status, 0);
  std::map<std::string, std::string> names;  // code -> lower-case name
  int refused = 0;
  for (const std::string &line : orlinde_test::SplitLines(r.out)) {
    const size_t a = line.find(' '), b = line.find(' ', a + 1);
    ASSERT_NE(b, std::string::npos) << line;
    const std::string code = line.substr(0, a), bib = line.substr(a + 1, b - a - 1);
    names[code] = line.substr(b + 1);
    if (bib != "-") {
      EXPECT_EQ(lang_iso2lang(bib.c_str()), LNG_WRONG_LANG) << bib;
    }
    if (lang_iso2lang(code.c_str()) == LNG_WRONG_LANG) ++refused;
  }
  ASSERT_GT(names.size(), 400u);
  int coded = 0;
  for (int id = 1; id < LNG_COUNT_LANG; ++id) {
    const std::string iso = lang_lang2iso(id);
    if (iso == "unknown") continue;
    ++coded;
    ASSERT_TRUE(names.count(iso)) << iso << " is no ISO 639-2 code";
    EXPECT_NE(names[iso].find(lang_lang2str(id)), std::string::npos)
        << iso << ": ISO name '" << names[iso] << "', ours '" << lang_lang2str(id) << "'";
  }
  EXPECT_EQ(coded, 106);
  // nno and nob are ISO codes of norwegian's own; every other ISO code that
  // no language of ours carries is refused.
  EXPECT_EQ(static_cast<int>(names.size()) - refused, coded + 2);
}

}  // namespace
