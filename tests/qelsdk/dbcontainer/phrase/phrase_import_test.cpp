// Phrase import and tree generation: the written index is read back by our
// phrase storage and listed by the Python peer's own reader.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "../lexdb_fixture.h"
#include "common/test_util.h"
#include "phrase.h"
#include "phrase_import_internal.h"
#include "qelsdk_coding.h"

namespace {

using orlinde_test::TempDir;

// Import callback that stores the data text byte for byte, so the expected values below are simply
// the hex of what was added. The full length is reported even when the buffer is too small; then 1
// is returned and nothing is copied.
int TextAsData(const char* text, uint32_t len, unsigned char* out, uint32_t osize,
               uint32_t* written, void*) {
  *written = len;
  if (len > osize) return 1;
  memcpy(out, text, len);
  return 0;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The temporary directory holds both the finished index and the import's work files, so one
// listing shows anything left behind.
class PhraseImportTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  std::string phi() const { return dir_.file("db.phi"); }
  std::string dic() const { return dir_.file("db.cdb"); }
  // The caller closes the import and asserts on the result itself, because a failed EXPECT here
  // does not stop the test.
  PHR_IMPORT Open(uint32_t ntmp = 0, uint32_t mem = 0) {
    PHR_IMPORT p = phr_import_init(phi().c_str(), dic().c_str(), dir_.path().c_str(), ntmp, mem);
    EXPECT_NE(p, nullptr);
    if (p) phr_import_set_callback(p, TextAsData);
    return p;
  }
  // Passing the lengths lets a text with a zero byte inside reach the import whole.
  int Add(PHR_IMPORT p, const std::string& text, const std::string& data) {
    return phr_import_add(p, text.data(), text.size(), data.data(), data.size());
  }
  // The peer's listing: [[words], data_hex] sorted.
  std::string List() { return lexdb_test::Peer({"list", dir_.path(), "db"}, ""); }
  std::vector<std::string> DirEntries() {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir_.path().c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') out.push_back(e->d_name);
      closedir(d);
    }
    // readdir gives no fixed order, so the names are sorted to compare with a literal list.
    std::sort(out.begin(), out.end());
    return out;
  }
  TempDir dir_{"phrimport"};
};

TEST_F(PhraseImportTest, BuildsTreesTheReaderAndPeerAgreeOn) {
  PHR_IMPORT p = Open();
  ASSERT_NE(p, nullptr);
  // Added first although its tree comes last, so that data order and tree order differ in the
  // file; the raw checks at the end depend on this.
  ASSERT_EQ(Add(p, "x y", "X"), LEX_OK);
  ASSERT_EQ(Add(p, "a b", "1"), LEX_OK);
  ASSERT_EQ(Add(p, "a c d", "23"), LEX_OK);
  ASSERT_EQ(Add(p, "a\tc", std::string(300, 'L')), LEX_OK);  // two length bytes
  ASSERT_EQ(phr_import_create_db(p), LEX_OK);
  EXPECT_EQ(phr_import_create_db(p), LEX_API);
  phr_import_close(p);
  EXPECT_EQ(DirEntries(), (std::vector<std::string>{"db.cdb", "db.phi"}))
      << "temporary files left behind";

  EXPECT_EQ(List(), "[[[\"a\", \"b\"], \"31\"], [[\"a\", \"c\"], \"" +
                        orlinde_test::Hex(std::string(300, 'L')) +
                        "\"], [[\"a\", \"c\", \"d\"], \"3233\"], [[\"x\", \"y\"], \"58\"]]\n");
  PHR_STORAGE s = phr_storage_init(phi().c_str(), dic().c_str());
  ASSERT_NE(s, nullptr);
  phr_info_t info;
  ASSERT_EQ(phr_storage_info(s, &info), LEX_OK);
  // There is one tree per start word, a and x, and the longest phrase is a c d with three words.
  EXPECT_EQ(info.ntrees, 2u);
  EXPECT_EQ(info.max_phrase_len, 3u);
  PHR_SEARCH q = phr_search_init(s);
  ASSERT_NE(q, nullptr);
  const struct {
    const char* text;
    std::string data;
  } lookups[] = {{"a b", "1"}, {"a c d", "23"}, {"a c", std::string(300, 'L')}, {"x y", "X"}};
  for (const auto& l : lookups) {
    const unsigned char* d = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(phr_search_phrase(q, l.text, strlen(l.text), nullptr, &d, &n), 1) << l.text;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d), n), l.data) << l.text;
  }
  // The word d exists only below a c, so a d must not match through the shared root.
  EXPECT_EQ(phr_search_phrase(q, "a d", 3, nullptr, nullptr, nullptr), 0);
  phr_search_close(q);
  phr_storage_close(s);
  // The tree of "a" comes first; the data of "x y", added first, at offset 0.
  const std::string raw = orlinde_test::ReadFile(phi());
  ASSERT_GT(raw.size(), 60u);
  const unsigned char* r = reinterpret_cast<const unsigned char*>(raw.data());
  // Header numbers are big-endian: the start of the data is at 40 and the first node at 44. A data
  // record is its length, here one byte 0x01, then the bytes. The child count sits 5 bytes into
  // the node, at 49.
  const uint32_t data_offset = qelsdk_get_u32be(r + 40);
  EXPECT_EQ(raw.substr(data_offset, 2), "\x01X");
  EXPECT_EQ(qelsdk_get_u16be(r + 44 + 5), 2u) << "root a has children b and c";
}

// Phrases that differ only in their blanks are one phrase: merged, the data
// given first kept; start words group whatever blanks follow them.
TEST_F(PhraseImportTest, MergesRepeatsAndNormalisesBlanks) {
  PHR_IMPORT p = Open();
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(Add(p, "good day", "H"), LEX_OK);
  // Splits into the same words as the phrase before it, so S is dropped and H (0x48) stays.
  ASSERT_EQ(Add(p, "  good \t day ", "S"), LEX_OK);
  ASSERT_EQ(Add(p, "good\tnight", "N"), LEX_OK);
  // These two share their first four letters with good but are separate start words. Their fifth
  // bytes lie on either side of tab and blank, so cutting words at the wrong byte would mix the
  // groups.
  ASSERT_EQ(Add(p, "good! x", "E"), LEX_OK);
  ASSERT_EQ(Add(p, "good\x01 y", "F"), LEX_OK);
  ASSERT_EQ(phr_import_create_db(p), LEX_OK);
  phr_import_close(p);
  EXPECT_EQ(List(),
            "[[[\"good\", \"day\"], \"48\"], [[\"good\", \"night\"], \"4e\"], "
            "[[\"good\\u0001\", \"y\"], \"46\"], [[\"good!\", \"x\"], \"45\"]]\n");
}

TEST_F(PhraseImportTest, RefusesWhatTheRecordsCannotCarry) {
  PHR_IMPORT p = Open();
  ASSERT_NE(p, nullptr);
  std::string w64, w65;
  for (int i = 0; i < 64; ++i) w64 += "w ";
  w65 = w64 + "w";
  // Pairs on each side of a limit: 64 words pass and 65 fail, a word of 1024 bytes passes and one
  // of 1025 fails. The text with a zero byte is built with its length, since a plain literal would
  // end at the zero.
  const struct {
    std::string text;
    int rc;
  } cases[] = {
      {"a,b c", LEX_BADPAR},
      {"a\rb", LEX_BADPAR},
      {"a\nb", LEX_BADPAR},
      {std::string("a\0b", 3), LEX_BADPAR},
      {"single", LEX_BADPAR},
      {"   ", LEX_BADPAR},
      {w65, LEX_BADPAR},
      {w64, LEX_OK},
      {"a " + std::string(1025, 'x'), LEX_BADPAR},
      {"a " + std::string(1024, 'x'), LEX_OK},
      {std::string(4095, ' ') + "ab", LEX_BADPAR},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Add(p, c.text, "d"), c.rc) << "'" << c.text.substr(0, 20) << "'";
  EXPECT_EQ(Add(p, "a b", ""), LEX_BADPAR);
  // Refused phrases are not counted: only the 64-word text and the one with the 1024-byte word
  // are.
  EXPECT_EQ(p->iteration, 2u);
  ASSERT_EQ(phr_import_create_db(p), LEX_OK);
  // The phrase itself is valid; it is refused because the index has already been built.
  EXPECT_EQ(Add(p, "late add", "d"), LEX_API);
  phr_import_close(p);
}

TEST_F(PhraseImportTest, LineScanner) {
  PHR_IMPORT p = Open();
  ASSERT_NE(p, nullptr);
  const char* text =
      "  good   day  ,HAM\n"   // blanks kept in the line, words normalised
      "ab,skipped one word\n"  // a phrase line whose single word is refused
      "p q,\n"                 // comma last: nothing
      "r s,a,,b\n"             // two data strings: the first is kept
      "t u,x#y,z\r\n"          // '#' belongs to the data
      "\r\n"
      "v\n"  // not a phrase line: the scan ends here
      "w x,never\n";
  EXPECT_EQ(phr_import_line(p, text, strlen(text), 1), LEX_OK);
  // One add for good day, two for the data strings of r s and one for t u. Repeats count here and
  // are merged only when the index is built.
  EXPECT_EQ(p->iteration, 4u);
  const std::string big(6146, 'a');
  EXPECT_EQ(phr_import_line(p, big.data(), big.size(), 1), LEX_FAIL);
  ASSERT_EQ(phr_import_create_db(p), LEX_OK);
  phr_import_close(p);
  // 48414d is HAM and 7823792c7a is x#y,z: a single comma stays in the data, while the double
  // comma in the r s line divides two strings. The line end is not stored.
  EXPECT_EQ(List(),
            "[[[\"good\", \"day\"], \"48414d\"], [[\"r\", \"s\"], \"61\"], [[\"t\", \"u\"], "
            "\"7823792c7a\"]]\n");
}

TEST_F(PhraseImportTest, SortSettings) {
  // ntmp is kept from 10 to 215 and replaced by 24 outside that range. mem 1 gives 145 nodes and
  // 21 gives 3054, while 0 and 22 fall back to 1024.
  const struct {
    uint32_t ntmp, mem, want_ntmp, want_nodes;
  } cases[] = {{9, 0, 24, 1024}, {10, 21, 10, 3054}, {215, 22, 215, 1024}, {216, 1, 24, 145}};
  for (const auto& c : cases) {
    PHR_IMPORT p = Open(c.ntmp, c.mem);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->sort_ntmp, c.want_ntmp);
    EXPECT_EQ(p->sort_nnodes, c.want_nodes);
    phr_import_close(p);  // closing a running import joins its threads
  }
  EXPECT_TRUE(DirEntries().empty());
}

TEST_F(PhraseImportTest, EmptyImportLeavesNoIndex) {
  // A stale index must be removed, or readers would go on using phrases that the empty import no
  // longer has.
  ASSERT_TRUE(orlinde_test::WriteFile(phi(), "old"));
  PHR_IMPORT p = Open();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(phr_import_create_db(p), LEX_OK);
  phr_import_close(p);
  EXPECT_FALSE(Exists(phi()));
  EXPECT_FALSE(Exists(dic()));
}

// Random phrases from a small vocabulary with random blanks; the expected
// set (normalised, first data wins) is computed here.
TEST_F(PhraseImportTest, RandomPhrasesMatchThePeer) {
  std::mt19937 rng(17);
  const char* vocab[] = {"a", "ab", "a!", "b", "spam", "ham", "x", "y\x02", "zz", "q"};
  const char* blanks[] = {" ", "\t", "  ", " \t "};
  std::map<std::vector<std::string>, std::string> want;
  // Only 145 sort nodes for 20000 phrases, so the sort cannot hold them all at once.
  PHR_IMPORT p = Open(10, 1);
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 20000; ++i) {
    // Two to five words. Only 100 different two-word phrases exist, so repeats are certain and
    // merging is tested heavily.
    const int n = 2 + rng() % 4;
    std::vector<std::string> words;
    std::string text = rng() % 3 == 0 ? " " : "";
    for (int k = 0; k < n; ++k) {
      words.push_back(vocab[rng() % 10]);
      text += (k ? blanks[rng() % 4] : "") + words.back();
    }
    // The number makes the data unique, so keeping the wrong copy of a repeated phrase shows up.
    const std::string data = "d" + std::to_string(i);
    ASSERT_EQ(Add(p, text, data), LEX_OK);
    // emplace leaves an existing entry alone, which gives the rule that the first data wins; the
    // map's order by words is also the order of the peer's listing.
    want.emplace(words, data);
  }
  ASSERT_EQ(phr_import_create_db(p), LEX_OK);
  phr_import_close(p);
  std::string json;
  for (const auto& [words, data] : want) {
    json += json.empty() ? "[[[" : ", [[";
    for (size_t k = 0; k < words.size(); ++k) {
      std::string w = words[k];
      if (w == "y\x02") w = "y\\u0002";
      json += (k ? ", \"" : "\"") + w + "\"";
    }
    json += "], \"" + orlinde_test::Hex(data) + "\"]";
  }
  json += "]\n";
  const std::string got = List();
  // Comparing inside EXPECT_TRUE keeps a failure message to 300 characters a side instead of
  // printing both full listings.
  EXPECT_TRUE(got == json) << got.substr(0, 300) << "\nwant\n" << json.substr(0, 300);
}

}  // namespace
