// Phrase index files and phrase search: the results of every word of random
// texts against an independent Python reader of the index, coherency on
// small cases, options, whole-phrase matching and damaged files.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../lexdb_fixture.h"
#include "common/test_util.h"
#include "phrase.h"
#include "phrase_internal.h"

namespace {

using orlinde_test::Hex;
using orlinde_test::ReadFile;
using orlinde_test::TempDir;
using orlinde_test::Unhex;
using orlinde_test::WriteFile;

// Indexes are built by the Python peer, which needs the cdb tool; without it the tests are skipped
// rather than failed. A test that closes its handles resets the members to null so that TearDown
// does not close them again.
class PhraseIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lexdb_test::HaveCdbTool()) GTEST_SKIP() << "the tinycdb cdb tool is not installed";
  }
  void TearDown() override {
    // The search was created on the storage, so it is closed first.
    phr_search_close(search_);
    phr_storage_close(storage_);
  }
  // Builds dir/name from `desc` and opens it with a search context.
  void Open(const std::string& desc, const std::string& name = "t") {
    // The peer's report is kept because Id looks up phrase ids in it. A failed ASSERT in this
    // helper ends only the helper, not the calling test.
    report_ = lexdb_test::Peer({"build", dir_.path(), name}, desc);
    ASSERT_FALSE(report_.empty());
    storage_ = phr_storage_init((dir_.path() + "/" + name + ".phi").c_str(),
                                (dir_.path() + "/" + name + ".cdb").c_str());
    ASSERT_NE(storage_, nullptr);
    search_ = phr_search_init(storage_);
    ASSERT_NE(search_, nullptr);
  }
  // The phrase id of `phrase` from the build's report.
  uint32_t Id(const std::string& phrase) {
    // The search starts at the phrases section, so an equal key earlier in the report is not
    // taken. The result is 0 for an unknown phrase, which no real phrase can have, since ids are
    // node offsets behind the header (59 for a b in DamagedIndexes).
    const std::string key = "\"" + phrase + "\": ";
    const size_t at = report_.find(key, report_.find("\"phrases\""));
    return at == std::string::npos ? 0 : std::stoul(report_.substr(at + key.size()));
  }
  std::string Word(uint32_t id) {
    const char* w = nullptr;
    uint32_t len = 0;
    // A failed lookup becomes a question mark in the rendering, so it shows as a mismatch instead
    // of ending the test.
    if (phr_storage_get_word(storage_, id, &w, &len) != LEX_OK) return "?";
    return std::string(w, len);
  }
  // Feeds one word and renders its results as the peer prints them.
  std::string Feed(const std::string& word) {
    // A failing search gives "error n" without brackets, while a failure in fetching a result is
    // written inside them, so expected strings can tell the two stages apart.
    const int n = phr_search(search_, word.data(), static_cast<uint32_t>(word.size()), nullptr,
                             nullptr, nullptr, nullptr, nullptr);
    if (n < 0) return "error " + std::to_string(n);
    std::string out = "[";
    // Results are fetched until 0 comes back, because the next word is refused with LEX_API while
    // any are pending.
    for (;;) {
      uint32_t id = 0, dsize = 0, wc = 0;
      const unsigned char* data = nullptr;
      const uint32_t* words = nullptr;
      const int r = phr_search_result(search_, &id, &data, &dsize, nullptr, nullptr, nullptr,
                                      nullptr, &wc, &words);
      if (r < 0) return out + "result error " + std::to_string(r) + "]";
      if (r == 0) break;
      if (out.size() > 1) out += ", ";
      out += "[" + std::to_string(id) + ", [";
      for (uint32_t i = 0; i < wc; ++i) out += (i ? ", \"" : "\"") + Word(words[i]) + "\"";
      out += "], \"" + Hex(data, dsize) + "\"]";
    }
    return out + "]";
  }
  // Feeds the words in order and joins their renderings.
  std::string FeedAll(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += Feed(w);
    return out;
  }
  TempDir dir_{"phrase"};
  std::string report_;
  PHR_STORAGE storage_ = nullptr;
  PHR_SEARCH search_ = nullptr;
};

// Random phrases over a small vocabulary; random texts with unknown words.
TEST_F(PhraseIndex, RandomTextsAgreeWithPythonReader) {
  for (int version : {3, 2}) {
    std::mt19937 rng(777 + version);
    const std::vector<std::string> vocab = {"alpha", "beta", "gamma", "delta", "eps",
                                            "zeta",  "eta",  "theta", "iota",  "kappa"};
    std::string desc = "{\"version\": " + std::to_string(version) + ", \"phrases\": [";
    for (int i = 0; i < 60; ++i) {
      std::string p;
      for (int n = 2 + static_cast<int>(rng() % 4); n > 0; --n)
        p += (p.empty() ? "" : " ") + vocab[rng() % vocab.size()];
      // Version 3 takes data of any length, here 1 to 40 bytes; version 2 entries get exactly
      // four. The bytes are random, zeros included, so they travel as hex.
      std::string data(version == 3 ? 1 + rng() % 40 : 4, '\0');
      for (char& c : data) c = static_cast<char>(rng());
      desc += std::string(i ? "," : "") + "[\"" + p + "\",\"" + Hex(data) + "\"]";
    }
    desc += "], \"lexemes\": {\"alpha\": \"01020304\"}}";
    Open(desc, "v" + std::to_string(version));
    if (version == 2) {
      // A version-2 index does not state its longest phrase, so without a frame the results would
      // carry no words to compare. 64 is well above the five words used here.
      ASSERT_EQ(phr_storage_set_coherency_frame(storage_, 64), LEX_OK);
    }
    // Open created its search before the frame was set, so a new one is made under the frame.
    phr_search_close(search_);
    search_ = phr_search_init(storage_);

    std::vector<std::string> text;
    // About one word in twelve is unknown to the index, which breaks off matches in progress.
    for (int i = 0; i < 300; ++i)
      text.push_back(rng() % 12 == 0 ? "unknown" : vocab[rng() % vocab.size()]);
    std::string json = "[";
    for (const auto& w : text) json += (json.size() > 1 ? ",\"" : "\"") + w + "\"";
    json += "]";
    // The peer gets the whole text in one call and prints a list with one entry per word; the loop
    // below builds the same text, separators and final newline included.
    const std::string want = lexdb_test::Peer({"phrases", dir_.path(), "v" + std::to_string(version)}, json);
    std::string got = "[";
    for (const auto& w : text) got += (got.size() > 1 ? ", " : "") + Feed(w);
    got += "]\n";
    EXPECT_EQ(got, want) << "version " << version;
    // The next round's Open overwrites both members, so this pair must be closed here.
    phr_search_close(search_);
    phr_storage_close(storage_);
    search_ = nullptr;
    storage_ = nullptr;
  }
}

TEST_F(PhraseIndex, CoherencyOfNestedPhrases) {
  Open(R"({"phrases": [["a b", "01"], ["b c", "02"], ["a b c", "03"]]})");
  const uint32_t ab = Id("a b"), bc = Id("b c"), abc = Id("a b c");
  ASSERT_NE(ab, 0u);
  uint32_t status = 0;
  EXPECT_EQ(phr_search(search_, "a", 1, &status, nullptr, nullptr, nullptr, nullptr), 0);
  // Status 1 with no results: a completes nothing, but a phrase may still go on from it.
  EXPECT_EQ(status, 1u);
  ASSERT_EQ(phr_search(search_, "b", 1, &status, nullptr, nullptr, nullptr, nullptr), 1);
  // A word while results are pending is refused.
  EXPECT_EQ(phr_search(search_, "c", 1, nullptr, nullptr, nullptr, nullptr, nullptr), LEX_API);
  uint32_t id = 0, cc = 0, lc = 0, wc = 0;
  const uint32_t *chr = nullptr, *lex = nullptr, *words = nullptr;
  // The arrays describe what the phrase is made of: chr lists the phrases found inside it, lex the
  // words no phrase has covered yet, and words all its words. Nothing was found before a b, so
  // both of its words are in lex.
  ASSERT_EQ(phr_search_result(search_, &id, nullptr, nullptr, &cc, &chr, &lc, &lex, &wc, &words), 1);
  EXPECT_EQ(id, ab);
  EXPECT_EQ(wc, 2u);
  EXPECT_EQ(cc, 0u);
  ASSERT_EQ(lc, 2u);
  EXPECT_EQ(Word(lex[0]) + Word(lex[1]), "ab");
  EXPECT_EQ(phr_search_result(search_, &id, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr),
            0);

  ASSERT_EQ(phr_search(search_, "c", 1, nullptr, nullptr, nullptr, nullptr, nullptr), 2);
  // Shortest first: b c, with nothing inside and c uncovered.
  ASSERT_EQ(phr_search_result(search_, &id, nullptr, nullptr, &cc, &chr, &lc, &lex, &wc, &words), 2);
  EXPECT_EQ(id, bc);
  EXPECT_EQ(cc, 0u);
  ASSERT_EQ(lc, 1u);
  EXPECT_EQ(Word(lex[0]), "c");
  // Then a b c, holding a b and b c, with every word covered.
  ASSERT_EQ(phr_search_result(search_, &id, nullptr, nullptr, &cc, &chr, &lc, &lex, &wc, &words), 1);
  EXPECT_EQ(id, abc);
  ASSERT_EQ(cc, 2u);
  EXPECT_EQ(chr[0], ab);
  EXPECT_EQ(chr[1], bc);
  // a b covers the first two words and b c the last two, so nothing is left over.
  EXPECT_EQ(lc, 0u);
  EXPECT_EQ(wc, 3u);
}

TEST_F(PhraseIndex, PrefixPhraseCoherency) {
  Open(R"({"phrases": [["a b", "01"], ["a b c", "02"]]})");
  EXPECT_EQ(Feed("a"), "[]");
  EXPECT_EQ(Feed("b"), "[[" + std::to_string(Id("a b")) + ", [\"a\", \"b\"], \"01\"]]");
  ASSERT_EQ(phr_search(search_, "c", 1, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  uint32_t id = 0, cc = 0, lc = 0;
  const uint32_t *chr = nullptr, *lex = nullptr;
  // a b is a prefix of this phrase and was reported one word earlier, so it appears as the
  // contained phrase and leaves only c uncovered.
  ASSERT_EQ(phr_search_result(search_, &id, nullptr, nullptr, &cc, &chr, &lc, &lex, nullptr, nullptr), 1);
  EXPECT_EQ(id, Id("a b c"));
  ASSERT_EQ(cc, 1u);
  EXPECT_EQ(chr[0], Id("a b"));
  ASSERT_EQ(lc, 1u);
  EXPECT_EQ(Word(lex[0]), "c");
  // A word that continues nothing ends the match.
  phr_search_restart(search_);
  // After x the pending a is dropped, and since no phrase starts with b, the last word finds
  // nothing.
  EXPECT_EQ(FeedAll({"a", "x", "b"}), "[][][]");
}

TEST_F(PhraseIndex, LeafOnlyAndWholePhrase) {
  Open(R"({"phrases": [["a b", "01"], ["a b c", "02"]]})");
  // The extra bit 0x100 is accepted but not kept, as reading the options back shows.
  ASSERT_EQ(phr_search_setopt(search_, PHRS_LEAFONLY | 0x100), LEX_OK);
  EXPECT_EQ(phr_search_getopt(search_), PHRS_LEAFONLY);
  // a b is not reported because its node still has the child c; only a phrase that cannot be
  // continued counts under this option.
  EXPECT_EQ(FeedAll({"a", "b", "c"}),
            "[][][[" + std::to_string(Id("a b c")) + ", [\"a\", \"b\", \"c\"], \"02\"]]");
  phr_search_restart(search_);
  ASSERT_EQ(phr_search_setopt(search_, PHRS_DEFAULT), LEX_OK);

  // The text must be exactly one phrase. Runs of blanks, tabs and line ends around words are
  // ignored, but a longer text, a bare beginning of a phrase or a text of blanks alone gives 0.
  struct Case {
    const char* text;
    int want;
    const char* data;
  } cases[] = {{"a  b", 1, "01"},   {"\ta b c\r\n", 1, "02"}, {"a b c d", 0, ""},
               {"b c", 0, ""},      {"a", 0, ""},             {"a x", 0, ""},
               {"   ", 0, ""}};
  for (const Case& c : cases) {
    // Reset for each case, so that a text without a match must leave the size at 0 to render as an
    // empty string.
    uint32_t id = 0, dsize = 0;
    const unsigned char* data = nullptr;
    EXPECT_EQ(phr_search_phrase(search_, c.text, static_cast<uint32_t>(strlen(c.text)), &id,
                                &data, &dsize),
              c.want)
        << c.text;
    EXPECT_EQ(Hex(data, dsize), c.data) << c.text;
  }
  // A length of zero is a bad parameter, unlike the text of three blanks above, which is just not
  // found.
  EXPECT_EQ(phr_search_phrase(search_, "", 0, nullptr, nullptr, nullptr), LEX_BADPAR);
  EXPECT_EQ(phr_search_phrase(nullptr, "a b", 3, nullptr, nullptr, nullptr), LEX_API);
}

TEST_F(PhraseIndex, DataLengthBytes) {
  std::string desc = "{\"phrases\": [";
  // 255 is the largest size that fits one length byte; 256, 65536 and 16777216 are the smallest
  // that need two, three and four.
  const std::vector<size_t> sizes = {255, 256, 65536, 16777216};
  // The data is given in hex, so two digits make one byte: repeated 5 gives 0x55 and repeated a
  // gives 0xaa. Checking the first and last byte then shows a start or end that is off.
  for (size_t i = 0; i < sizes.size(); ++i)
    desc += std::string(i ? "," : "") + "[\"w" + std::to_string(i) + " x\",\"" +
            std::string(2 * sizes[i], i % 2 ? 'a' : '5') + "\"]";
  desc += "]}";
  Open(desc);
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string text = "w" + std::to_string(i) + " x";
    const unsigned char* data = nullptr;
    uint32_t dsize = 0, id = 0;
    ASSERT_EQ(phr_search_phrase(search_, text.data(), static_cast<uint32_t>(text.size()), &id,
                                &data, &dsize),
              1);
    EXPECT_EQ(dsize, sizes[i]);
    EXPECT_EQ(data[0], i % 2 ? 0xaa : 0x55);
    EXPECT_EQ(data[dsize - 1], i % 2 ? 0xaa : 0x55);
    // The node's length-byte field grows with the data.
    node_t node;
    ASSERT_TRUE(phr_read_node(storage_, id, &node, nullptr));
    // Bits 4 and 5 of the flags hold the number of length bytes minus one, so 255 bytes store 0
    // there and 16777216 bytes store 3.
    EXPECT_EQ(((node.flags >> 4) & 3) + 1u, i + 1) << sizes[i];
    const unsigned char* via_id = nullptr;
    uint32_t via_size = 0;
    ASSERT_EQ(phr_get_data(storage_, id, &via_id, &via_size), 0);
    // Compares addresses, not contents: both ways must lead to the same bytes in the storage.
    EXPECT_EQ(via_id, data);
  }
}

TEST_F(PhraseIndex, VersionsAndFrames) {
  Open(R"({"version": 3, "phrases": [["a b c", "01"]]})", "v3");
  phr_info_t info{};
  ASSERT_EQ(phr_storage_info(storage_, &info), LEX_OK);
  EXPECT_EQ(info.max_phrase_len, 3u);
  EXPECT_EQ(info.ntrees, 1u);
  EXPECT_EQ(phr_storage_db_version(storage_), 0x03010000u);
  // Setting a frame on a version-3 index succeeds but changes nothing, because the length of 3
  // comes from the index itself.
  EXPECT_EQ(phr_storage_set_coherency_frame(storage_, 64), LEX_OK);
  ASSERT_EQ(phr_storage_info(storage_, &info), LEX_OK);
  EXPECT_EQ(info.max_phrase_len, 3u);
  phr_search_close(search_);
  phr_storage_close(storage_);
  search_ = nullptr;

  Open(R"({"version": 2, "phrases": [["a b c", "01020304"]]})", "v2");
  EXPECT_EQ(phr_storage_db_version(storage_), 0x02000000u);
  ASSERT_EQ(phr_storage_info(storage_, &info), LEX_OK);
  EXPECT_EQ(info.max_phrase_len, 0u);
  // Without a frame no words are recorded, but phrases are found.
  EXPECT_EQ(FeedAll({"a", "b"}), "[][]");
  EXPECT_EQ(phr_search(search_, "c", 1, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  uint32_t wc = 0;
  const uint32_t* words = nullptr;
  const unsigned char* data = nullptr;
  uint32_t dsize = 0;
  ASSERT_EQ(phr_search_result(search_, nullptr, &data, &dsize, nullptr, nullptr, nullptr, nullptr,
                              &wc, &words),
            1);
  // The length of the match is still known without a frame; only the list of words is absent, so
  // callers must check the pointer before reading wc entries.
  EXPECT_EQ(wc, 3u);
  EXPECT_EQ(words, nullptr);
  EXPECT_EQ(Hex(data, dsize), "01020304");
  EXPECT_EQ(phr_storage_set_coherency_frame(storage_, PHR_MAX_FRAME + 1), LEX_BADPAR);
  // The frame holds two words, so a and b pass and the third word of a b c returns -1.
  ASSERT_EQ(phr_storage_set_coherency_frame(storage_, 2), LEX_OK);
  // A frame shorter than a phrase fails the search instead of overrunning.
  phr_search_close(search_);
  search_ = phr_search_init(storage_);
  EXPECT_EQ(FeedAll({"a", "b", "c"}), "[][]error -1");
  phr_search_restart(search_);

  // The version-2 header decodes with data offset 76 and no phrase length.
  phr_header_t h{};
  h.max_level = 0;
  const std::string raw = ReadFile(dir_.file("v2.phi"));
  PHR_get_header(reinterpret_cast<const unsigned char*>(raw.data()), &h);
  EXPECT_EQ(h.data_offset, 76u);
  EXPECT_EQ(h.max_level, 0u);
}

TEST_F(PhraseIndex, DamagedIndexes) {
  // Both phrases share the root a, so the index has three nodes, small enough to damage single
  // fields by offset.
  Open(R"({"phrases": [["a b", "01"], ["a c", "02"]]})");
  const std::string good = ReadFile(dir_.file("t.phi"));
  const std::string dic = dir_.file("t.cdb");
  phr_search_close(search_);
  phr_storage_close(storage_);
  search_ = nullptr;
  // 0x3b is 59 and 0x46 is 70. The offsets patched below depend on this layout, so it is checked
  // first. The root's child count is at 49, and b's data offset at 66, 7 bytes into its node.
  storage_ = nullptr;
  // Root a at 44 with two children (b at 59, c at 70): child offsets at 51, 55.
  ASSERT_EQ(Hex(good.substr(51, 8)), "0000003b00000046");

  // Takes the bytes by value, so good stays intact for the next case. The number is written
  // big-endian: 44 at offset 51 becomes 00 00 00 2c.
  auto put32 = [](std::string s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
    return s;
  };
  // Header damage stops the index from opening; damage in nodes shows only when a search reaches
  // it. A bad child offset lets a pass and fails on b. The one at 55 belongs to c, yet looking up
  // b reads it too. A bad child count already fails on a, and a bad data offset appears only when
  // the result is fetched.
  struct Case {
    const char* name;
    std::string bytes;
    bool opens;
    std::string text_a_b;  // results of "a" then "b"
  } cases[] = {
      {"sound", good, true, "[][[59, [\"a\", \"b\"], \"01\"]]"},
      {"signature", std::string("x") + good.substr(1), false, ""},
      {"endian 0 is accepted", put32(good, 24, 0), true, "[][[59, [\"a\", \"b\"], \"01\"]]"},
      {"empty", "", false, ""},
      {"short header", good.substr(0, 40), false, ""},
      {"data offset past end", put32(good, 40, 100000), false, ""},
      {"huge phrase length", put32(good, 36, 0x40000000), false, ""},
      {"child points back to root", put32(good, 51, 44), true, "[]error -1"},
      {"child points into header", put32(good, 51, 3), true, "[]error -1"},
      {"child past node area", put32(good, 55, 0xfffffff0u), true, "[]error -1"},
      {"child count past end", std::string(good).replace(49, 2, "\xff\xff"), true, "error -4[]"},
      {"data record past end", put32(good, 66, 0x7fffffff), true, "[][result error -1]"},
  };
  for (const Case& c : cases) {
    const std::string phi = dir_.file("d.phi");
    ASSERT_TRUE(WriteFile(phi, c.bytes));
    storage_ = phr_storage_init(phi.c_str(), dic.c_str());
    EXPECT_EQ(storage_ != nullptr, c.opens) << c.name;
    // Refused files have nothing to search, so their last column stays empty.
    if (storage_ == nullptr) continue;
    search_ = phr_search_init(storage_);
    EXPECT_EQ(FeedAll({"a", "b"}), c.text_a_b) << c.name;
    phr_search_close(search_);
    phr_storage_close(storage_);
    search_ = nullptr;
    storage_ = nullptr;
  }
  // Opening needs both paths and existing files; each failure gives null. The directory form takes
  // the base name and finds both files itself.
  EXPECT_EQ(phr_storage_init(dir_.file("t.phi").c_str(), nullptr), nullptr);
  EXPECT_EQ(phr_storage_init(dir_.file("none.phi").c_str(), dic.c_str()), nullptr);
  EXPECT_EQ(phr_storage_init_dir(dir_.file("none").c_str(), "t"), nullptr);
  PHR_STORAGE by_dir = phr_storage_init_dir(dir_.path().c_str(), "t");
  EXPECT_NE(by_dir, nullptr);
  phr_storage_close(by_dir);
}

}  // namespace
