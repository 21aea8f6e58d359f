// Packed-data interface: a tool's bytes stored as the RAW field come back
// through the look-ups and the export, whatever the bytes.
#include "lexsdk.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "lexemes.h"

namespace {

using orlinde_test::Hex;
using orlinde_test::TempDir;

using Entries = std::map<std::string, std::string>;

int Collect(void* ctx, const char* key, uint32_t klen, const unsigned char* data, uint32_t dsize) {
  (*static_cast<Entries*>(ctx))[std::string(key, klen)] =
      std::string(reinterpret_cast<const char*>(data), dsize);
  return 0;
}

class LexsdkTest : public ::testing::Test {
 protected:
  std::string Path(const char* ext) const { return dir_.file(std::string("db") + ext); }
  LEXSDK_IMPORT Import() {
    return lexsdk_import_init(Path(".cdb").c_str(), Path(".phi").c_str(), Path(".ips").c_str());
  }
  LEXSDK_STORAGE Open() {
    return lexsdk_storage_init(Path(".cdb").c_str(), Path(".phi").c_str(), Path(".ips").c_str());
  }
  // The RAW bytes of the current result, or "<rc>" when there are none.
  static std::string Raw(LEXSDK_SEARCH se) {
    const void* d = nullptr;
    uint32_t n = 0;
    const int r = lexsdk_search_get_veskara_data(se, &d, &n);
    if (r != 1) return "<" + std::to_string(r) + ">";
    return std::string(static_cast<const char*>(d), n);
  }
  TempDir dir_{"lexsdk"};
};

// Random payloads (NUL bytes, every byte value, lengths across the size
// prefix steps) for lexemes, phrases and IP ranges: each look-up and the
// export give back exactly the bytes stored.
TEST_F(LexsdkTest, RandomPayloadsRoundTrip) {
  std::mt19937 rng(11);
  auto payload = [&] {
    static const size_t kSizes[] = {1, 2, 63, 64, 300, 16383, 16384, 70000};
    std::string p(kSizes[rng() % 8], '\0');
    for (char& c : p) c = static_cast<char>(rng() % 4 == 0 ? 0 : rng());
    return p;
  };
  Entries lexemes, phrases, ranges;
  for (int i = 0; i < 60; ++i) lexemes["lex" + std::to_string(i)] = payload();
  for (int i = 0; i < 30; ++i)
    phrases["lex" + std::to_string(i) + " tail" + std::to_string(i % 4)] = payload();
  for (int i = 0; i < 10; ++i)
    ranges[std::to_string(10 + i) + ".0.0.0-" + std::to_string(10 + i) + ".0.0.255"] = payload();

  LEXSDK_IMPORT imp = Import();
  ASSERT_NE(imp, nullptr);
  for (const auto& [k, v] : lexemes)
    ASSERT_EQ(lexsdk_import_add(imp, LEXSDK_LEXEME, k.data(), k.size(), v.data(), v.size()),
              LEXSDK_OK);
  for (const auto& [k, v] : phrases)
    ASSERT_EQ(lexsdk_import_add(imp, LEXSDK_PHRASE, k.data(), k.size(), v.data(), v.size()),
              LEXSDK_OK);
  for (const auto& [k, v] : ranges)
    ASSERT_EQ(lexsdk_import_add(imp, LEXSDK_IP, k.data(), k.size(), v.data(), v.size()), LEXSDK_OK);
  ASSERT_EQ(lexsdk_import_create_database(imp), LEXSDK_OK);
  lexsdk_import_close(imp);

  LEXSDK_STORAGE st = Open();
  ASSERT_NE(st, nullptr);
  LEXSDK_SEARCH se = lexsdk_search_init(st);
  ASSERT_NE(se, nullptr);
  for (const auto& [k, v] : lexemes) {
    ASSERT_GE(lexsdk_search_alone(se, LEXSDK_LEXEME, k.data(), k.size()), 1) << k;
    EXPECT_EQ(Hex(Raw(se)), Hex(v)) << k;
    EXPECT_GE(lexsdk_search_getid(se), 2048u);
  }
  // Phrases through the word-by-word search: the first word is a lexeme of
  // its own, the second completes the phrase.
  for (const auto& [k, v] : phrases) {
    const size_t sp = k.find(' ');
    lexsdk_search_restart(se);
    ASSERT_EQ(lexsdk_search_first(se, LEXSDK_ALL, k.data(), sp), 1) << k;
    EXPECT_EQ(Raw(se), lexemes[k.substr(0, sp)]);
    // One completed phrase, plus one for the word found in the lexeme file.
    ASSERT_EQ(lexsdk_search_first(se, LEXSDK_ALL, k.data() + sp + 1, k.size() - sp - 1), 2) << k;
    EXPECT_EQ(Raw(se), "<0>") << "a phrase word has no data of its own";
    ASSERT_EQ(lexsdk_search_next(se), 1) << k;
    EXPECT_EQ(Hex(Raw(se)), Hex(v)) << k;
    const uint32_t *chr = nullptr, *lchr = nullptr, *words = nullptr;
    uint32_t nchr = 9, nlchr = 9, nwords = 0;
    ASSERT_EQ(lexsdk_search_get_phrase_info(se, &chr, &nchr, &lchr, &nlchr, &words, &nwords), 0);
    EXPECT_EQ(nwords, 2u);
    EXPECT_EQ(lexsdk_search_next(se), 0);
    EXPECT_EQ(lexsdk_search_getid(se), 0u);
    // The whole phrase at once.
    ASSERT_EQ(lexsdk_search_alone(se, LEXSDK_PHRASE, k.data(), k.size()), 1) << k;
    EXPECT_EQ(Hex(Raw(se)), Hex(v)) << k;
  }
  for (const auto& [k, v] : ranges) {
    const std::string addr = k.substr(0, k.find('-') - 1) + "7";
    ASSERT_EQ(lexsdk_search_first(se, LEXSDK_IP, addr.data(), addr.size()), 1) << addr;
    EXPECT_EQ(Hex(Raw(se)), Hex(v)) << addr;
    ASSERT_EQ(lexsdk_search_alone(se, LEXSDK_ALL, addr.data(), addr.size()), 1) << addr;
    EXPECT_EQ(Hex(Raw(se)), Hex(v)) << addr;
  }

  Entries got;
  ASSERT_EQ(lexsdk_storage_export(st, LEXSDK_ALL, Collect, &got), LEXSDK_OK);
  Entries want = lexemes;
  want.insert(phrases.begin(), phrases.end());
  want.insert(ranges.begin(), ranges.end());
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [k, v] : want) EXPECT_EQ(Hex(got[k]), Hex(v)) << k;

  lexsdk_search_close(se);
  lexsdk_storage_close(st);
}

// The current result's lifecycle and the calls that depend on it.
TEST_F(LexsdkTest, CurrentResultAndFields) {
  LEXSDK_IMPORT imp = Import();
  ASSERT_NE(imp, nullptr);
  ASSERT_EQ(lexsdk_import_add(imp, LEXSDK_LEXEME, "k", 1, "\x01\x02\x03", 3), LEXSDK_OK);
  ASSERT_EQ(lexsdk_import_add(nullptr, LEXSDK_LEXEME, "k", 1, "x", 1), LEXSDK_API);
  ASSERT_EQ(lexsdk_import_add(imp, LEXSDK_LEXEME, "e", 1, "", 0), LEX_BADPAR);
  // An entry without a RAW field: a packed trust class of its own.
  ASSERT_EQ(lexsdk_import_create_database(imp), LEXSDK_OK);
  EXPECT_EQ(lexsdk_import_create_database(imp), LEXSDK_API);
  lexsdk_import_close(imp);

  LEXSDK_STORAGE st = Open();
  ASSERT_NE(st, nullptr);
  LEXSDK_SEARCH se = lexsdk_search_init(st);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(Raw(se), "<-6>") << "no current result yet";
  ASSERT_EQ(lexsdk_search_first(se, LEXSDK_LEXEME, "k", 1), 1);
  EXPECT_EQ(Raw(se), "\x01\x02\x03");
  EXPECT_EQ(Raw(se), "\x01\x02\x03") << "reading twice gives the same";
  const uint32_t* p = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(lexsdk_search_get_phrase_info(se, &p, &n, nullptr, nullptr, nullptr, nullptr),
            LEXSDK_API);
  unsigned char buf[8];
  uint32_t written = 0;
  EXPECT_EQ(lexsdk_search_unpack(se, 0, 0, LEXPK_RAW, buf, sizeof buf, &written), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), written), "\x01\x02\x03");
  EXPECT_EQ(lexsdk_search_unpack(se, 0, 0, LEXPK_RAW, buf, 2, &written), LEXSDK_NOMEM);
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(lexsdk_search_unpack(se, 5, 1, LEXPK_RAW, buf, sizeof buf, &written), 0);
  EXPECT_EQ(lexsdk_search_unpack(se, 0, 0, LEXPK_SDK, buf, sizeof buf, &written), 0);
  EXPECT_EQ(lexsdk_search_restart(se), 0);
  EXPECT_EQ(lexsdk_search_getid(se), 0u);
  EXPECT_EQ(Raw(se), "<-6>");
  EXPECT_EQ(lexsdk_search_first(se, LEXSDK_LEXEME, "none", 4), 0);
  EXPECT_EQ(lexsdk_search_alone(se, LEXSDK_LEXEME, "none", 4), 0);
  EXPECT_EQ(lexsdk_search_alone(se, 0, "k", 1), LEXSDK_BADPAR);
  EXPECT_EQ(lexsdk_search_getid(nullptr), 0u);
  EXPECT_EQ(lexsdk_search_restart(nullptr), LEXSDK_API);
  EXPECT_EQ(lexsdk_storage_export(st, LEXSDK_ALL, nullptr, nullptr), LEXSDK_API);
  lexsdk_search_close(se);
  lexsdk_storage_close(st);
  EXPECT_EQ(lexsdk_search_init(nullptr), nullptr);

  // A database of trust classes only: no entry has a RAW field, so the
  // export hands nothing over.
  const std::string src = dir_.file("src.txt");
  ASSERT_TRUE(orlinde_test::WriteFile(src, "w,HAM,00,00,00\na b,SPAM,00,00,00\n"));
  ASSERT_EQ(lexemes_create_database(src.c_str(), dir_.path().c_str(), "tc", nullptr, 0, 0), 0);
  LEXSDK_STORAGE tc = lexsdk_storage_init(dir_.file("tc.cdb").c_str(), dir_.file("tc.phi").c_str(),
                                          dir_.file("tc.ips").c_str());
  ASSERT_NE(tc, nullptr);
  Entries got;
  EXPECT_EQ(lexsdk_storage_export(tc, LEXSDK_ALL, Collect, &got), LEXSDK_OK);
  EXPECT_TRUE(got.empty());
  lexsdk_storage_close(tc);
}

}  // namespace
