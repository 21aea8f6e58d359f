// Database export: a database written back as source text builds the same
// database again (checked with the tinycdb `cdb -d` dump and the index files'
// bytes), export and import reach a fixed point, the text and record forms
// of every kind, and damaged storages that end an export without leaving a
// partial file.
#include <glob.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../../src/log_capture.h"
#include "../lexdb_fixture.h"
#include "common/test_util.h"
#include "lexemes.h"
#include "qelsdk_coding_internal.h"

namespace {

using orlinde_test::ReadFile;
using orlinde_test::RunCommand;
using orlinde_test::ShellCommand;
using orlinde_test::SplitLines;
using orlinde_test::TempDir;
using orlinde_test::WriteFile;

// The phrase index's bytes with its build time (header bytes 28 to 31)
// blanked: two builds of one text differ only there.
std::string PhiWithoutTime(const std::string& path) {
  std::string b = ReadFile(path);
  if (b.size() >= 32) b.replace(28, 4, 4, '\0');
  return b;
}

// Data as hex text, the record converter of the text form.
int HexText(const unsigned char* data, uint32_t dsize, char* out, uint32_t osize, uint32_t* written,
            void*) {
  *written = 2 * dsize;
  if (*written > osize) return 1;
  for (uint32_t i = 0; i < dsize; ++i) {
    out[2 * i] = "0123456789abcdef"[data[i] >> 4];
    out[2 * i + 1] = "0123456789abcdef"[data[i] & 15];
  }
  return 0;
}

// The data bytes as text, the converter of the text import.
int TextAsData(const char* text, uint32_t len, unsigned char* out, uint32_t osize,
               uint32_t* written, void*) {
  *written = len;
  if (len > osize) return 1;
  memcpy(out, text, len);
  return 0;
}

using Records = std::vector<std::pair<std::string, std::string>>;

int Collect(void* ctx, const char* key, uint32_t klen, const unsigned char* data, uint32_t dsize) {
  static_cast<Records*>(ctx)->emplace_back(std::string(key, klen),
                                           std::string(reinterpret_cast<const char*>(data), dsize));
  return 0;
}

class LexExportTest : public ::testing::Test {
 protected:
  std::string Dir(const std::string& sub) {
    const std::string d = dir_.file(sub);
    mkdir(d.c_str(), 0755);
    return d;
  }
  // Builds dir/db from the source text `src` (a file path).
  bool Build(const std::string& src, const std::string& dir) {
    return lexemes_create_database(src.c_str(), dir.c_str(), "db", nullptr, 0, 0) == 0;
  }
  std::string Export(const std::string& dir, const char* name = "db") {
    const std::string out = dir + "/export.txt";
    EXPECT_EQ(lexemes_export_file(dir.c_str(), name, LEX_ALL, out.c_str()), LEX_OK);
    return ReadFile(out);
  }
  std::string CdbDump(const std::string& path) {
    const auto r = RunCommand(ShellCommand({"cdb", "-d", path}));
    EXPECT_EQ(r.status, 0) << path;
    return r.out;
  }
  // Two builds of the same text: the lexeme files dump alike, the phrase
  // index and the IP-range file have the same bytes.
  void ExpectSameDatabase(const std::string& a, const std::string& b) {
    ExpectSameBytes("cdb -d of db.cdb", CdbDump(a + "/db.cdb"), CdbDump(b + "/db.cdb"));
    ExpectSameBytes("db.phi", PhiWithoutTime(a + "/db.phi"), PhiWithoutTime(b + "/db.phi"));
    ExpectSameBytes("db.ips", ReadFile(a + "/db.ips"), ReadFile(b + "/db.ips"));
  }
  static void ExpectSameBytes(const char* what, const std::string& x, const std::string& y) {
    size_t i = 0;
    while (i < x.size() && i < y.size() && x[i] == y[i]) ++i;
    EXPECT_TRUE(x == y) << what << ": sizes " << x.size() << " and " << y.size()
                        << ", first difference at byte " << i;
  }
  // Source text -> build -> export -> build -> export -> build: the exports
  // are the same text and the builds from exported text the same database
  // (the first build follows the source's own order). Returns the text.
  std::string RoundTrip(const std::string& source) {
    const std::string src = dir_.file("src.txt");
    EXPECT_TRUE(WriteFile(src, source));
    const std::string a = Dir("a"), b = Dir("b"), c = Dir("c");
    EXPECT_TRUE(Build(src, a));
    const std::string text1 = Export(a);
    EXPECT_TRUE(Build(a + "/export.txt", b));
    const std::string text2 = Export(b);
    EXPECT_EQ(text1, text2);
    EXPECT_TRUE(Build(b + "/export.txt", c));
    EXPECT_EQ(Export(c), text2);
    ExpectSameDatabase(b, c);
    return text1;
  }
  TempDir dir_{"lexexport"};
};

// A generated source of lexemes, phrases (sharing start words, up to six
// words, blanks and tabs between words) and IP ranges in every notation,
// with trust classes of every kind.
std::string GeneratedSource(unsigned seed) {
  std::mt19937 rng(seed);
  const char* names[] = {"HAM", "SPAM", "UNK", "SKIP"};
  auto trust = [&] {
    char b[32];
    snprintf(b, sizeof b, "%s,%02X,%02X,%02X", names[rng() % 4], static_cast<unsigned>(rng() % 256),
             static_cast<unsigned>(rng() % 256), static_cast<unsigned>(rng() % 256));
    return std::string(b);
  };
  auto word = [&] {
    std::string w;
    const size_t n = 1 + rng() % 6;
    for (size_t i = 0; i < n; ++i) w += static_cast<char>("abcdefgh\xc3\xa9-_"[rng() % 12]);
    return w;
  };
  std::string out;
  std::map<std::string, int> seen;
  for (int i = 0; i < 150; ++i) {
    const std::string w = word();
    if (seen[w]++ == 0) out += w + "," + trust() + "\n";
  }
  for (int i = 0; i < 150; ++i) {
    std::string p = word();
    const size_t n = 1 + rng() % 5;
    for (size_t k = 0; k < n; ++k) p += std::string(rng() % 3 == 0 ? " \t " : " ") + word();
    out += p + "," + trust() + "\n";
  }
  for (int i = 0; i < 20; ++i) {
    const unsigned a = 1 + rng() % 200, b = rng() % 256;
    switch (i % 3) {
      case 0:
        out += std::to_string(a) + "." + std::to_string(b) + ".0.0/16," + trust() + "\n";
        break;
      case 1:
        out += std::to_string(a) + ".0.0." + std::to_string(b % 100) + " - " + std::to_string(a) +
               ".0.1.0," + trust() + "\n";
        break;
      default:
        out += std::to_string(a) + ".9.9." + std::to_string(b) + "," + trust() + "\n";
    }
  }
  return out;
}

TEST_F(LexExportTest, GeneratedSourcesReachAFixedPoint) {
  if (!lexdb_test::HaveCdbTool()) GTEST_SKIP() << "tinycdb cdb tool not installed";
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string text = RoundTrip(GeneratedSource(seed));
    const auto lines = SplitLines(text);
    // Every entry of the source comes back: 150 lexemes less repeats, 150
    // phrases less repeats, 20 ranges (some merged with neighbours).
    EXPECT_GT(lines.size(), 250u);
    for (const std::string& l : lines) EXPECT_EQ(l.find('\t'), std::string::npos) << l;
  }
}

// The fixtures of the read path, written by the Python peer: the exported
// text builds a database with the same phrases, lexemes and ranges.
TEST_F(LexExportTest, PeerWrittenTriosExportAndRebuild) {
  if (!lexdb_test::HaveCdbTool()) GTEST_SKIP() << "tinycdb cdb tool not installed";
  const std::string peer = Dir("peer");
  // Packed trust classes: section (0, 0) with an SDK field {type, rule id, score|case}.
  ASSERT_TRUE(lexdb_test::BuildTrio(peer, "db", R"({"version": 3,
      "lexemes": {"tok": "00004001020304", "p": "00004002000010"},
      "phrases": [["p q", "00004001020304"], ["o p q", "00004005060708"], ["x y", "0000a001aa"],
                  ["w x y", "00004009090981"]],
      "ranges": [["10.0.0.0", "10.255.255.255", "00004003030303"], ["20.0.0.1", "20.0.0.1", "00004001000000"]]})"));
  const std::string text = Export(peer);
  // "x y" carries a RAW field only: no trust class, no line. Phrases come
  // grouped by start word in the order of the peer's lexeme file.
  EXPECT_EQ(text,
            "p,SPAM,00,00,10\n"
            "tok,HAM,02,03,04\n"
            "o p q,BREAK,06,07,08\n"
            "p q,HAM,02,03,04\n"
            "w x y,09,09,09,81\n"
            "10.0.0.0-10.255.255.255,SKIP,03,03,03\n"
            "20.0.0.1-20.0.0.1,HAM,00,00,00\n");
  // The text builds a database with the same entries; its own export is the
  // fixed point (its lexeme file orders words as this writer does).
  const std::string b = Dir("b"), c = Dir("c"), d = Dir("d");
  ASSERT_TRUE(Build(peer + "/export.txt", b));
  const std::string text_b = Export(b);
  auto sorted = [](const std::string& t) {
    auto v = SplitLines(t);
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(text_b), sorted(text));
  ASSERT_TRUE(Build(b + "/export.txt", c));
  EXPECT_EQ(Export(c), text_b);
  ASSERT_TRUE(Build(c + "/export.txt", d));
  ExpectSameDatabase(c, d);
  // The peer's own reader agrees on the phrases (those with a trust class).
  EXPECT_EQ(lexdb_test::Peer({"list", c, "db"}, ""),
            "[[[\"o\", \"p\", \"q\"], \"00004005060708\"], [[\"p\", \"q\"], \"00004001020304\"], "
            "[[\"w\", \"x\", \"y\"], \"00004009090981\"]]\n");
}

// Version 2: phrases go through a swap dictionary in /tmp that is gone
// after the call; the 4 stored bytes are the trust class.
TEST_F(LexExportTest, VersionTwoExportsThroughASwapDictionary) {
  const std::string v2 = Dir("v2");
  ASSERT_TRUE(lexdb_test::BuildTrio(v2, "db", R"({"version": 2,
      "lexemes": {"a": "01020304", "solo": "02000000"},
      "phrases": [["a b", "0a0b0c0d"], ["a b c", "01000000"], ["b a", "02010101"]]})"));
  auto swaps = [] {
    glob_t g;
    const int r = glob("/tmp/sdic*", 0, nullptr, &g);
    const size_t n = r == 0 ? g.gl_pathc : 0;
    globfree(&g);
    return n;
  };
  const size_t before = swaps();
  LEX_STORAGE s = lex_storage_init_dir(v2.c_str(), "db");
  ASSERT_NE(s, nullptr);
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  ASSERT_EQ(lex_export(s, out, LEX_PHRASE, HexText, nullptr), LEX_OK);
  fclose(out);
  EXPECT_EQ(std::string(buf, len), "a b,0a0b0c0d\na b c,01000000\nb a,02010101\n");
  free(buf);
  lex_storage_close(s);
  EXPECT_EQ(swaps(), before) << "swap dictionary left in /tmp";
  // Every word of the old layout has data of its own: the phrase words too
  // (0xFF bytes, the marker a container answers for a phrase word).
  EXPECT_EQ(Export(v2),
            "a,HAM,02,03,04\nb,HIT,FF,FF,FF\nc,HIT,FF,FF,FF\nsolo,SPAM,00,00,00\n"
            "a b,0A,0B,0C,0D\na b c,HAM,00,00,00\nb a,SPAM,01,01,01\n");
}

// The text and record forms of each kind, with the cases each kind handles
// on its own.
TEST_F(LexExportTest, TextAndRecordForms) {
  const std::string d = Dir("forms");
  LEX_IMPORT ictx = lex_import_init_dir(d.c_str(), "db", nullptr, 0, 0);
  ASSERT_NE(ictx, nullptr);
  lex_import_set_callback(ictx, TextAsData);
  const std::string long_data(300, 'z');
  ASSERT_EQ(lex_import_add(ictx, LEX_LEXEME, "lex", 3, "L1", 2), LEX_OK);
  ASSERT_EQ(lex_import_add(ictx, LEX_LEXEME, "big", 3, std::string(1025, 'B').data(), 1025),
            LEX_OK);
  ASSERT_EQ(lex_import_add(ictx, LEX_LEXEME, "fits", 4, std::string(1024, 'F').data(), 1024),
            LEX_OK);
  ASSERT_EQ(lex_import_line(ictx, "a b,X\na \t b c,Y\nfail here,Z\n", 28, 1), LEX_OK);
  ASSERT_EQ(lex_import_add(ictx, LEX_PHRASE, "long one", 8, long_data.data(), 300), LEX_OK);
  ASSERT_EQ(lex_import_line(ictx, "1.2.3.0/24,R\n", 13, 1), LEX_OK);
  ASSERT_EQ(lex_import_create_db(ictx), LEX_OK);
  lex_import_close(ictx);

  LEX_STORAGE s = lex_storage_init_dir(d.c_str(), "db");
  ASSERT_NE(s, nullptr);
  // Text form: the converter writes hex, so 1025 bytes of data need 2050
  // bytes of text (skipped with a warning) and 1024 need 2048 (written); a
  // phrase whose data is "Z" fails the converter below.
  auto conv = [](const unsigned char* data, uint32_t dsize, char* out, uint32_t osize,
                 uint32_t* written, void* ctx) {
    if (dsize == 1 && data[0] == 'Z') return 1;
    return HexText(data, dsize, out, osize, written, ctx);
  };
  qelsdk_test::LogCapture log(LOG_WARNING);
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  ASSERT_EQ(lex_export(s, out, LEX_ALL, conv, nullptr), LEX_OK);
  fclose(out);
  const auto lines = SplitLines(std::string(buf, len));
  free(buf);
  EXPECT_EQ(log.Count("Unable to export data for lexeme, skipping"), 1u);
  EXPECT_TRUE(log.Logged("skipping phrase \"fail here\""));
  std::vector<std::string> shown;
  for (const auto& l : lines) shown.push_back(l.substr(0, 40));
  ASSERT_EQ(lines.size(), 6u) << orlinde_test::ShowList(shown);
  EXPECT_EQ(lines[0], "lex,4c31");
  EXPECT_EQ(lines[1].substr(0, 5), "fits,");
  EXPECT_EQ(lines[1].size(), 5u + 2048u);
  // Phrases: grouped by start word, a phrase before its extension, words
  // joined by single spaces.
  EXPECT_EQ(lines[2], "a b,58");
  EXPECT_EQ(lines[3], "a b c,59");
  EXPECT_EQ(lines[4].substr(0, 9), "long one,");
  EXPECT_EQ(lines[5], "1.2.3.0-1.2.3.255,52");

  // Record form: data of 300 bytes (two length bytes) whole.
  Records recs;
  ASSERT_EQ(lex_export_ext(s, LEX_PHRASE, Collect, &recs), LEX_OK);
  std::map<std::string, std::string> by_key(recs.begin(), recs.end());
  EXPECT_EQ(by_key["long one"], long_data);
  EXPECT_EQ(by_key["fail here"], "Z");
  recs.clear();
  ASSERT_EQ(lex_export_ext(s, LEX_IP | LEX_LEXEME, Collect, &recs), LEX_OK);
  EXPECT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs.back().first, "1.2.3.0-1.2.3.255");

  EXPECT_EQ(lex_export(nullptr, stdout, LEX_ALL, HexText, nullptr), LEX_API);
  EXPECT_EQ(lex_export(s, nullptr, LEX_ALL, HexText, nullptr), LEX_BADPAR);
  EXPECT_EQ(lex_export_ext(s, LEX_ALL, nullptr, nullptr), LEX_BADPAR);
  EXPECT_EQ(phr_storage_export(nullptr, stdout, HexText, nullptr), LEX_API);
  lex_storage_close(s);
}

// Keys the source text cannot carry are left out with a warning; a phrase-
// only storage exports no lexeme lines; an entry without a trust class is
// left out silently.
TEST_F(LexExportTest, SourceTextCarriesOnlyWhatReadsBack) {
  const std::string d = Dir("keys");
  LEX_IMPORT ictx = lex_import_init_dir(d.c_str(), "db", nullptr, 0, 0);
  ASSERT_NE(ictx, nullptr);
  LEXPK_PACKER packer = lexpk_packer_init();
  auto add = [&](const std::string& key, const char* trust) {
    unsigned char rec[64];
    uint32_t n = 0;
    ASSERT_EQ(import_trust_class(trust, strlen(trust), rec, sizeof rec, &n, packer), 0);
    ASSERT_EQ(lex_import_add(ictx, LEX_LEXEME, key.data(), key.size(), rec, n), LEX_OK);
  };
  add("good", "HAM,01,02,03");
  add("comma,in", "SPAM,00,00,00");
  add("line\nbreak", "SPAM,00,00,00");
  add("blank in", "SPAM,00,00,00");
  ASSERT_EQ(lex_import_add(ictx, LEX_LEXEME, "raw", 3, "\x00\x00\x80\x01\x07", 5), LEX_OK);
  ASSERT_EQ(lex_import_create_db(ictx), LEX_OK);
  lex_import_close(ictx);
  lexpk_packer_free(packer);
  qelsdk_test::LogCapture log(LOG_WARNING);
  EXPECT_EQ(Export(d), "good,HAM,01,02,03\n");
  EXPECT_EQ(log.Count("cannot be written as source text"), 3u);

  const std::string p = Dir("phr");
  const std::string src = dir_.file("p.txt");
  ASSERT_TRUE(WriteFile(src, "one two,HAM,00,00,00\n"));
  ASSERT_TRUE(Build(src, p));
  const std::string text = Export(p);
  EXPECT_EQ(text, "one two,HAM,00,00,00\n");
  FILE* out = fopen((p + "/lex.txt").c_str(), "wb");
  ASSERT_NE(out, nullptr);
  LEX_STORAGE s = lex_storage_init_dir(p.c_str(), "db");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(lex_export(s, out, LEX_LEXEME, HexText, nullptr), LEX_OK);
  lex_storage_close(s);
  fclose(out);
  EXPECT_EQ(ReadFile(p + "/lex.txt"), "");

  EXPECT_EQ(lexemes_export(dir_.file("none").c_str(), LEX_ALL, stdout), -1);
  EXPECT_EQ(lexemes_export(nullptr, LEX_ALL, stdout), -1);
}

// Damage that ends an export: it reports the code, and the file export
// leaves neither a partial file nor a changed earlier one.
TEST_F(LexExportTest, DamagedStoragesEndTheExport) {
  const std::string src = dir_.file("src.txt");
  ASSERT_TRUE(WriteFile(src, "w,HAM,00,00,00\na b,SPAM,01,02,03\nz y,HAM,00,00,00\n"));
  const std::string d = Dir("d");
  ASSERT_TRUE(Build(src, d));
  const std::string out = d + "/out.txt";
  ASSERT_EQ(lexemes_export_file(d.c_str(), "db", LEX_ALL, out.c_str()), LEX_OK);
  const std::string good = ReadFile(out);
  ASSERT_EQ(good, "w,HAM,00,00,00\na b,SPAM,01,02,03\nz y,HAM,00,00,00\n");
  const std::string phi = ReadFile(d + "/db.phi");
  const uint32_t data_offset =
      qelsdk_get_u32be(reinterpret_cast<const unsigned char*>(phi.data()) + 40);

  struct Case {
    const char* name;
    size_t at;       // offset in the phrase index
    uint32_t value;  // big-endian u32 written there
    int code;
  } cases[] = {
      // The first tree's root "a": word id, flags, one child; its child table.
      {"child offset past the node area", 44 + 7, data_offset + 100, LEX_BADPAR},
      {"child offset before its parent", 44 + 7, 44, LEX_BADPAR},
      {"word missing from the dictionary", 44, 12345, LEX_FAIL},
      {"data record outside the file", 44 + 11 + 7, 0x7fffffff, LEX_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = phi;
    qelsdk_put_u32be(reinterpret_cast<unsigned char*>(bad.data()) + c.at, c.value);
    ASSERT_TRUE(WriteFile(d + "/db.phi", bad));
    LEX_STORAGE s = lex_storage_init_dir(d.c_str(), "db");
    ASSERT_NE(s, nullptr);
    Records recs;
    EXPECT_EQ(lex_export_ext(s, LEX_PHRASE, Collect, &recs), c.code);
    lex_storage_close(s);
    EXPECT_EQ(lexemes_export_file(d.c_str(), "db", LEX_ALL, out.c_str()), c.code);
    EXPECT_EQ(ReadFile(out), good);
    const auto left = RunCommand("ls -A " + orlinde_test::ShellQuote(d));
    EXPECT_EQ(left.out, "db.cdb\ndb.phi\nout.txt\n");
  }
  ASSERT_TRUE(WriteFile(d + "/db.phi", phi));

  // A failed write is a failed export, not a skipped entry.
  FILE* full = fopen("/dev/full", "wb");
  if (full != nullptr) {
    EXPECT_EQ(lexemes_export(d.c_str(), LEX_ALL, full), -1);
    fclose(full);
  }
  // An output directory that cannot take the file.
  EXPECT_EQ(lexemes_export_file(d.c_str(), "db", LEX_ALL, dir_.file("no/such/out.txt").c_str()),
            LEX_FILE);
}

TEST_F(LexExportTest, CProgramExportsAndRebuilds) {
  if (!lexdb_test::HaveCdbTool()) GTEST_SKIP() << "tinycdb cdb tool not installed";
  const std::string client = std::string(ORLINDE_BINARY_DIR) + "/tests/lexdb_export_client";
  const std::string src = dir_.file("src.txt");
  ASSERT_TRUE(WriteFile(src, GeneratedSource(7)));
  const std::string a = Dir("a"), b = Dir("b"), c = Dir("c");
  ASSERT_TRUE(Build(src, a));
  for (const auto& [from, to] : {std::pair{a, b}, std::pair{b, c}}) {
    const auto r = RunCommand(ShellCommand({client, from, "db", from + "/text.txt", to}));
    ASSERT_EQ(r.status, 0) << r.out;
  }
  EXPECT_EQ(ReadFile(b + "/text.txt"), ReadFile(a + "/text.txt"));
  ExpectSameDatabase(b, c);
}

}  // namespace
