// Lexeme files, storages and the container interface of the phrase
// scanners. Lexeme files are written by the tinycdb `cdb -c` tool; record
// offsets are checked with Python's struct module; trios come from the
// committed Python peer. A C program linked against the shared library
// opens a trio, and many threads search one container at once.
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../lexdb_fixture.h"
#include "common/test_util.h"
#include "lexdb_internal.h"
#include "lexemes.h"
#include "lexemes_internal.h"

namespace {

using orlinde_test::Hex;
using orlinde_test::RunCommand;
using orlinde_test::ShellCommand;
using orlinde_test::TempDir;
using orlinde_test::Unhex;
using orlinde_test::WriteFile;

// Writes `records` (key, value bytes) as a .cdb file through `cdb -c`.
bool CdbTool(const std::string& path, const std::vector<std::pair<std::string, std::string>>& records) {
  // Each record becomes one line of the cdb input format, "+klen,vlen:key->value". The lengths are
  // written out, so keys and values may hold NUL bytes, commas or newlines, which the four-NUL
  // version key needs.
  std::string input;
  for (const auto& [k, v] : records)
    input += "+" + std::to_string(k.size()) + "," + std::to_string(v.size()) + ":" + k + "->" + v + "\n";
  // An empty line ends the record list in the cdb input format.
  input += "\n";
  const auto r = RunCommand(ShellCommand({"cdb", "-c", path}), input);
  return r.status == 0;
}

// Record offsets of every key, read with Python's struct module.
std::map<std::string, uint32_t> PythonOffsets(const std::string& path) {
  // A cdb file opens with 256 pairs of 32-bit numbers, 2048 bytes in all, and the first number of
  // each pair is a hash table's position. The tables follow the records, so the lowest position is
  // where the walk must stop. A record is two lengths (8 bytes), the key and the value, so the
  // next one starts at pos + 8 + kl + vl.
  const char* kReader = R"PY(
import struct, sys
raw = open(sys.argv[1], 'rb').read()
dend = min(struct.unpack_from('<I', raw, 8 * i)[0] for i in range(256))
pos = 2048
while pos < dend:
    kl, vl = struct.unpack_from('<II', raw, pos)
    print(raw[pos + 8:pos + 8 + kl].hex(), pos)
    pos += 8 + kl + vl
)PY";
  std::map<std::string, uint32_t> out;
  const auto r = orlinde_test::RunPython(kReader, {path});
  for (const auto& line : orlinde_test::SplitLines(r.out)) {
    const size_t sp = line.find(' ');
    // Keys arrive in hex, so a binary key cannot break the split into lines or at the space.
    out[Unhex(line.substr(0, sp))] = static_cast<uint32_t>(std::stoul(line.substr(sp + 1)));
  }
  return out;
}

// The explicit length keeps the trailing NUL bytes, which a plain C string would lose. The major
// number comes first: these bytes are expected back from lex_db_version as 0x03010000.
const std::string kVersion3 = std::string("\x03\x01\x00\x00", 4);
const std::string kVersionKey = std::string(4, '\0');
// The packed record of trust class {2, 5, 0x40, 0x83}: SDK field of (0, 0).
const std::string kTrustRecord = Unhex("000040" "02054083");

class LexemeDb : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from this SetUp alone. A derived fixture that calls it goes on running and
  // has to ask IsSkipped() itself.
  void SetUp() override {
    if (!lexdb_test::HaveCdbTool()) GTEST_SKIP() << "the tinycdb cdb tool is not installed";
  }
  std::string Path(const std::string& name) { return dir_.file(name); }
  TempDir dir_{"lexemes"};
};

TEST_F(LexemeDb, RecordLayoutsOfBothVersions) {
  // Version 3: lexeme with data, phrase word only, start word with entry
  // point and data, and a version record.
  const std::string v3 = Path("v3.cdb");
  // In a version 3 value the first byte holds the flags and the packed data follows. The start
  // word has a four-byte entry point in between, most significant byte first: 70 | 00 00 00 ab |
  // data is expected as flags 0x70 and entry 0xab.
  ASSERT_TRUE(CdbTool(v3, {{kVersionKey, kVersion3},
                           {"lex", "\x40" + kTrustRecord},
                           {"pw", "\x20"},
                           {"start", Unhex("70000000ab") + kTrustRecord}}));
  // Version 2: values of 4, 8 and 12 bytes, and refused sizes.
  const std::string v2 = Path("v2.cdb");
  // Version 2 values are four data bytes, then an optional phi_id and an optional entry point,
  // both least significant byte first: 06000000 07000000 is expected as 6 and 7. Nine bytes read
  // like eight, with the odd last byte ignored. No version record is stored, which is what makes
  // the file version 2.
  ASSERT_TRUE(CdbTool(v2, {{"four", Unhex("01020304")},
                           {"eight", Unhex("0102030405000000")},
                           {"nine", Unhex("010203040500000009")},
                           {"twelve", Unhex("010203040600000007000000")},
                           {"three", Unhex("010203")},
                           {"thirteen", Unhex("01020304060000000700000000")}}));
  const auto off3 = PythonOffsets(v3), off2 = PythonOffsets(v2);
  // Three words plus the version record, which is an ordinary record with an offset of its own.
  ASSERT_EQ(off3.size(), 4u);

  struct Case {
    const std::string* file;
    const char* key;
    int rc;
    unsigned flags;
    uint32_t phi_id;  // 0xffffffff: the record offset
    uint32_t entry;
    std::string data;
  } cases[] = {
      {&v3, "lex", 1, LEX_LEX, 0xffffffff, 0, Hex(kTrustRecord)},
      {&v3, "pw", 1, LEX_PHR, 0xffffffff, 0, ""},
      {&v3, "start", 1, 0x70, 0xffffffff, 0xab, Hex(kTrustRecord)},
      {&v3, "absent", 0, 0, 0, 0, ""},
      {&v2, "four", 1, LEX_LEX, 0, 0, "01020304"},
      {&v2, "eight", 1, LEX_LEX | LEX_PHR, 5, 0, "01020304"},
      {&v2, "nine", 1, LEX_LEX | LEX_PHR, 5, 0, "01020304"},
      {&v2, "twelve", 1, LEX_LEX | LEX_PHR | LEX_PEP, 6, 7, "01020304"},
      {&v2, "three", LEX_FAIL, 0, 0, 0, ""},
      {&v2, "thirteen", LEX_FAIL, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    LEX_STORAGE s = lex_storage_init(c.file->c_str(), nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(lex_db_version(s), c.file == &v3 ? 0x03010000u : 0x02000000u);
    struct cdb h;
    // The look-ups run on a clone of the storage's lexeme handle, and the clone is not used after
    // lex_storage_close(s) at the end of the round.
    cdb_clone(&h, &s->cdb_lex);
    uint32_t id = 0, dsize = 0;
    lex_t lx{};
    const unsigned char* data = nullptr;
    // The major version picks the value layout: 0x03010000 >> 24 is 3 and 0x02000000 >> 24 is 2.
    const int rc = lex_search_common(&h, c.key, static_cast<uint32_t>(strlen(c.key)), &id, &lx,
                                     &dsize, &data, lex_db_version(s) >> 24);
    EXPECT_EQ(rc, c.rc) << c.key;
    if (rc == 1) {
      const auto& offs = c.file == &v3 ? off3 : off2;
      EXPECT_EQ(id, offs.at(c.key)) << c.key;
      EXPECT_EQ(lx.flags, c.flags) << c.key;
      // In version 3 a word's phi_id is the offset of its own record. In version 2 it is read from
      // the value, so "four", which stores none, has 0.
      EXPECT_EQ(lx.phi_id, c.phi_id == 0xffffffff ? id : c.phi_id) << c.key;
      EXPECT_EQ(lx.phi_entry, c.entry) << c.key;
      EXPECT_EQ(Hex(data, dsize), c.data) << c.key;
      // The same record by its offset, key included.
      const char* key = nullptr;
      uint32_t klen = 0, ds2 = 0;
      const unsigned char* d2 = nullptr;
      ASSERT_EQ(lex_get_lexeme_common(&h, id, &key, &klen, &lx, &d2, &ds2, lex_db_version(s) >> 24),
                0);
      EXPECT_EQ(std::string(key, klen), c.key);
      // The pointers are compared, not the bytes: both ways to the record must lead to the same
      // place in memory.
      EXPECT_EQ(d2, data);
    } else {
      // This covers both "not found" and LEX_FAIL. A refused record must leave the id at 0 and the
      // data pointer null, so a caller never sees half a result.
      EXPECT_EQ(id, 0u);
      EXPECT_EQ(data, nullptr);
    }
    // Offsets that are no record start inside the record area are refused.
    const char* key = nullptr;
    uint32_t klen = 0;
    EXPECT_EQ(lex_get_lexeme_common(&h, 0, &key, &klen, nullptr, nullptr, nullptr, 3), LEX_BADPAR);
    // Offset 100 falls inside the 2048-byte table at the head of the file, and 0xfffffff0 lies far
    // past its end. Both give LEX_FAIL, while offset 0 above is a bad parameter.
    EXPECT_EQ(lex_get_lexeme_common(&h, 100, &key, &klen, nullptr, nullptr, nullptr, 3), LEX_FAIL);
    EXPECT_EQ(lex_get_lexeme_common(&h, 0xfffffff0u, &key, &klen, nullptr, nullptr, nullptr, 3),
              LEX_FAIL);
    lex_storage_close(s);
  }

  // Every record the cdb tool's own dump lists is found at the offset Python
  // computed, with the same key and value bytes.
  const auto dump = RunCommand(ShellCommand({"cdb", "-d", v3}));
  ASSERT_EQ(dump.status, 0);
  LEX_STORAGE s = lex_storage_init(v3.c_str(), nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  struct cdb h;
  cdb_clone(&h, &s->cdb_lex);
  size_t pos = 0, records = 0;
  while (pos < dump.out.size() && dump.out[pos] == '+') {
    // The dump has the same line form as the input, and it is cut by the stated lengths because
    // values are binary. For "+3,8:lex->" with 8 value bytes, the colon is at 4, the key at 5, the
    // value at 5 + 3 + 2 = 10 and the next record at 4 + 1 + 3 + 2 + 8 + 1 = 19.
    const size_t comma = dump.out.find(',', pos), colon = dump.out.find(':', pos);
    const size_t kl = std::stoul(dump.out.substr(pos + 1, comma - pos - 1));
    const size_t vl = std::stoul(dump.out.substr(comma + 1, colon - comma - 1));
    const std::string key = dump.out.substr(colon + 1, kl);
    const std::string value = dump.out.substr(colon + 1 + kl + 2, vl);
    pos = colon + 1 + kl + 2 + vl + 1;
    ++records;
    ASSERT_EQ(cdb_set(&h, off3.at(key)), 0) << key;
    EXPECT_EQ(std::string(static_cast<const char*>(cdb_getkey(&h)), cdb_keylen(&h)), key);
    EXPECT_EQ(std::string(static_cast<const char*>(cdb_getdata(&h)), cdb_datalen(&h)), value);
  }
  // Without this count, a dump that was cut short or could not be parsed would end the loop early
  // and still pass.
  EXPECT_EQ(records, 4u);
  lex_storage_close(s);
}

TEST_F(LexemeDb, VersionRecordMustBeFourBytes) {
  const std::string bad = Path("bad.cdb");
  // The length of 3 is the point here: the bytes agree with a valid version record up to the
  // missing fourth. The whole file is refused, although its other record is sound.
  ASSERT_TRUE(CdbTool(bad, {{kVersionKey, std::string("\x03\x01\x00", 3)}, {"a", "\x40\x01"}}));
  EXPECT_EQ(lex_storage_init(bad.c_str(), nullptr, nullptr), nullptr);
  const std::string tiny = Path("tiny.cdb");
  // This text is shorter than the 2048-byte table that every cdb file starts with.
  ASSERT_TRUE(WriteFile(tiny, "not a constant database"));
  EXPECT_EQ(lex_storage_init(tiny.c_str(), nullptr, nullptr), nullptr);
}

// A version-3 trio: lexemes with and without a trust class, phrases with
// and without one, and one IP range.
const char kTrio[] = R"({"version": 3,
  "lexemes": {"tok": "00004002054083", "q": "00004002054083", "nosdk": "0000a001aa",
              "rawsdk": "0000c001aa02054083", "othersec": "01004002054083",
              "10.1.2.3": "00004001010101"},
  "phrases": [["p q", "00004001020304"], ["o p q", "00004005060708"],
              ["x y", "0000a001aa"], ["w x y", "00004009090909"],
              ["o nosdk", "00004004040404"]],
  "ranges": [["10.0.0.0", "10.255.255.255", "00004003030303"]]})";

std::string TrustHex(const QELSDK_MSG_TRUST_CLASS& t) { return Hex(&t, sizeof t); }

class Container : public LexemeDb {
 protected:
  void SetUp() override {
    LexemeDb::SetUp();
    // A skip in the base SetUp does not stop this one, so without the check the trio would still
    // be built and opened.
    if (IsSkipped()) return;
    report_ = lexdb_test::Peer({"build", dir_.path(), "t"}, kTrio);
    ASSERT_FALSE(report_.empty());
    c_ = lexemes_init_by_name(dir_.path().c_str(), 1024, "t");
    ASSERT_NE(c_, nullptr);
    x_ = lexemes_init_search(c_);
    ASSERT_NE(x_, nullptr);
  }
  void TearDown() override {
    // The search context goes before the container it was made from. TearDown also runs after a
    // skip or a failed SetUp, so both calls may receive null.
    lexemes_deinit_search(x_);
    lexemes_deinit(c_);
  }
  long Offset(const std::string& word) { return lexdb_test::WordOffset(report_, word); }
  // "result trust id" of a lone look-up.
  std::string Alone(int feature, const std::string& token) {
    QELSDK_MSG_TRUST_CLASS t;
    // The 0x77 filling and the id of -5 match no expected result. A miss is expected as 00000000
    // and 0, so the comparison also proves that the call wrote both outputs.
    std::memset(&t, 0x77, sizeof t);
    int id = -5;
    const int r = lexemes_check_alone_ext(x_, feature, token.data(), static_cast<int>(token.size()), &t, &id);
    return std::to_string(r) + " " + TrustHex(t) + " " + std::to_string(id);
  }
  // Feeds a token and takes every phrase: "first: r trust id | r trust id wc ...".
  std::string Step(const std::string& token) {
    QELSDK_MSG_TRUST_CLASS t;
    int id = 0, wc = -1;
    int r = lexemes_check_first_ext(x_, 20, token.data(), static_cast<int>(token.size()), &t, &id, &wc);
    std::string out = std::to_string(r) + " " + TrustHex(t) + " " + std::to_string(id);
    EXPECT_EQ(wc, 0);
    // The result counts what is still to be taken, the current one included, and falls to 0 when
    // nothing is left. When the first call answers 0, no phrase is asked for, even if the token
    // completed one.
    while (r != 0) {
      int cc = 0, lc = 0;
      const uint32_t *chr = nullptr, *lex = nullptr;
      r = lexemes_check_next_with_coherency(x_, &t, &id, &wc, &cc, &chr, &lc, &lex);
      out += " | " + std::to_string(r);
      if (r <= 0) break;
      out += " " + TrustHex(t) + " " + std::to_string(id) + " " + std::to_string(wc);
    }
    return out;
  }
  std::string report_;
  t_lex_container* c_ = nullptr;
  t_lex_context* x_ = nullptr;
};

TEST_F(Container, LoneLookUps) {
  const std::string tok = std::to_string(Offset("tok")), p = std::to_string(Offset("p"));
  struct Case {
    int feature;
    const char* token;
    std::string want;
  } cases[] = {
      {20, "tok", "1 02054083 " + tok},
      {20, "p", "1 ffffffff " + p},  // a phrase word only
      {20, "nosdk", "0 00000000 0"},
      {20, "rawsdk", "1 02054083 " + std::to_string(Offset("rawsdk"))},  // SDK after RAW
      {20, "othersec", "0 00000000 0"},  // SDK only in section (1, 0)
      {20, "absent", "0 00000000 0"},
      {20, "to", "0 00000000 0"},
      {5, "10.1.2.3", "1 03030303 16"},
      {84, "10.200.0.1", "1 03030303 16"},
      {113 + 256, "10.0.0.0", "1 03030303 16"},
      {5, "11.0.0.1", "0 00000000 0"},
      {5, "10.1.2", "-1 00000000 0"},
      {0, "tok", "-1 00000000 0"},
      {256, "tok", "-1 00000000 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(Alone(c.feature, c.token), c.want) << c.feature << " " << c.token;
  QELSDK_MSG_TRUST_CLASS t;
  // An empty or null token is an error, -1, but a null context answers 0, the same as a miss.
  EXPECT_EQ(lexemes_check_alone(x_, 20, "tok", 0, &t), -1);
  EXPECT_EQ(lexemes_check_alone(x_, 20, nullptr, 3, &t), -1);
  EXPECT_EQ(lexemes_check_alone(nullptr, 20, "tok", 3, &t), 0);
  // Only the given length is read: "tokX" cut to 3 bytes is "tok".
  EXPECT_EQ(lexemes_check_alone(x_, 20, "tokX", 3, &t), 1);
}

TEST_F(Container, PhrasesShortestFirstAndPassedOver) {
  const std::string q = std::to_string(Offset("q"));
  // Reads a phrase's id from the peer's report as text. The search starts at "phrases", so equal
  // text in an earlier section is not taken, and the opening quote in the key keeps "p q" from
  // matching inside "o p q".
  const auto phrase = [&](const char* text) {
    const std::string key = std::string("\"") + text + "\": ";
    const size_t at = report_.find(key, report_.find("\"phrases\""));
    return report_.substr(at + key.size(), report_.find_first_of(",}", at) - at - key.size());
  };
  // The Step calls share the context x_, so their order matters: q completes its phrases because o
  // and p were fed just before it.
  EXPECT_EQ(Step("o"), "1 ffffffff " + std::to_string(Offset("o")) + " | 0");
  EXPECT_EQ(Step("p"), "1 ffffffff " + std::to_string(Offset("p")) + " | 0");
  // q is a lexeme completing two phrases: 3, then 2 and 1, shortest first.
  EXPECT_EQ(Step("q"), "3 02054083 " + q + " | 2 01020304 " + phrase("p q") + " 2 | 1 05060708 " +
                           phrase("o p q") + " 3 | 0");
  lexemes_restart_search(x_);
  // x y carries no trust class: passed over, w x y reported with count 1.
  Step("w");
  Step("x");
  // The first answer is 3 although one phrase follows: y itself, x y and w x y are all counted.
  // The next call steps over x y and returns 1, so the first count is an upper limit and not the
  // number of phrases to expect.
  EXPECT_EQ(Step("y"), "3 ffffffff " + std::to_string(Offset("y")) + " | 1 09090909 " +
                           phrase("w x y") + " 3 | 0");
  // An unknown token ends every open phrase.
  Step("o");
  Step("p");
  EXPECT_EQ(Step("zzz"), "0 00000000 0");
  EXPECT_EQ(Step("q"), "1 02054083 " + q + " | 0");
  // A lone look-up mid-text ends the open phrases on its context.
  Step("o");
  Step("p");
  EXPECT_EQ(Alone(20, "tok").substr(0, 1), "1");
  EXPECT_EQ(Step("q"), "1 02054083 " + q + " | 0");

  // A token without a trust class of its own answers 0 even when it
  // completes a phrase; that phrase may still be taken, and if it is not,
  // the next token is looked up all the same.
  lexemes_restart_search(x_);
  Step("o");
  EXPECT_EQ(Step("nosdk"), "0 00000000 0");
  EXPECT_EQ(Step("q"), "1 02054083 " + q + " | 0");
  Step("o");
  QELSDK_MSG_TRUST_CLASS t;
  int uid = 0;
  EXPECT_EQ(lexemes_check_first(x_, 20, "nosdk", 5, &t), 0);
  // The first call answered 0, yet a phrase is waiting. A caller that wants such phrases has to
  // ask for the next one even after a 0.
  EXPECT_EQ(lexemes_check_next_ext(x_, &t, &uid, nullptr), 1);
  EXPECT_EQ(TrustHex(t), "04040404");
  EXPECT_EQ(std::to_string(uid), phrase("o nosdk"));

  // Two spaces separate words just as one does. The answer is the trust class of the whole text,
  // not the 01020304 of the shorter "p q" inside it. A phrase without a trust class and a single
  // word both give 0.
  EXPECT_EQ(lexemes_check_phrase(x_, "o  p q", 6, &t), 1);
  EXPECT_EQ(TrustHex(t), "05060708");
  EXPECT_EQ(lexemes_check_phrase(x_, "x y", 3, &t), 0);
  EXPECT_EQ(lexemes_check_phrase(x_, "p", 1, &t), 0);
  EXPECT_EQ(lexemes_check_next(x_, &t), 0);
}

TEST_F(Container, SearchLayer) {
  LEX_SEARCH s = lex_search_init(c_);
  ASSERT_NE(s, nullptr);
  uint32_t id = 0, size = 0;
  const void* data = nullptr;
  // This layer returns the packed record as stored. A word known only as part of a phrase is a
  // miss here, while lexemes_check_alone_ext answers 1 with ffffffff for the same "p".
  EXPECT_EQ(lex_search_alone(s, LEX_LEXEME, "p", 1, &id, &data, &size), 0);
  EXPECT_EQ(lex_search_alone(s, LEX_LEXEME, "q", 1, &id, &data, &size), 1);
  EXPECT_EQ(static_cast<long>(id), Offset("q"));
  EXPECT_EQ(Hex(data, size), "00004002054083");
  EXPECT_EQ(lex_search_alone(s, LEX_PHRASE, "q", 1, &id, &data, &size), LEX_BADPAR);
  EXPECT_EQ(lex_search_alone(s, LEX_NONE, "q", 1, &id, &data, &size), LEX_BADPAR);
  EXPECT_EQ(lex_search_alone(s, LEX_IP, "10.1.2.3", 8, &id, &data, &size), 1);
  EXPECT_EQ(id, 16u);
  EXPECT_EQ(lex_search_first(s, LEX_ALL, "o", 1, &id, &data, &size), 1);
  EXPECT_EQ(lex_search_first(s, LEX_ALL, "p", 1, &id, &data, &size), 1);
  EXPECT_EQ(lex_search_first(s, LEX_ALL, "q", 1, &id, &data, &size), 3);
  // A new token is refused with LEX_API while results are still waiting. The refusal leaves them
  // in place, so the loop below still counts 2, 1, 0. The container calls differ: there the next
  // token is looked up anyway.
  EXPECT_EQ(lex_search_first(s, LEX_ALL, "q", 1, &id, &data, &size), LEX_API);
  for (int want : {2, 1, 0})
    EXPECT_EQ(lex_search_next(s, &id, &data, &size, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), want);
  lex_info_t info;
  ASSERT_EQ(lex_info(c_, &info), 0);
  // The longest phrases of the trio, "o p q" and "w x y", have three words.
  EXPECT_EQ(info.phr_info.max_phrase_len, 3u);
  EXPECT_EQ(lex_info(c_, nullptr), LEX_BADPAR);
  EXPECT_EQ(lex_info(nullptr, &info), LEX_API);
  lex_search_close(s);

  EXPECT_EQ(lex_version(), 0x03010000u);
  EXPECT_EQ(lex_rev(), 18239u);
  EXPECT_EQ(lex_db_version(c_), 0x03010000u);
  EXPECT_EQ(lex_db_version(nullptr), 0xffffffffu);
  EXPECT_EQ(lex_strerr(LEX_FAIL), nullptr);
  EXPECT_EQ(lex_str_to_type("PHRASE"), LEX_PHRASE);
  // Type names are compared with regard to case.
  EXPECT_EQ(lex_str_to_type("phrase"), LEX_NONE);
  EXPECT_EQ(lex_str_to_type(nullptr), LEX_NONE);
  EXPECT_STREQ(lex_type_to_str(LEX_ALL), "ALL");
  EXPECT_EQ(lex_type_to_str(3), nullptr);
}

TEST_F(Container, ManyThreadsShareOneContainer) {
  const std::vector<std::string> tokens = {"o", "p", "q", "w", "x", "y", "tok", "zz", "p", "q"};
  const auto run = [&](t_lex_context* x) {
    std::string out;
    for (int round = 0; round < 300; ++round) {
      for (const auto& tkn : tokens) {
        QELSDK_MSG_TRUST_CLASS t;
        int id = 0, wc = 0, cc = 0, lc = 0;
        const uint32_t *chr = nullptr, *lex = nullptr;
        int r = lexemes_check_first_ext(x, 20, tkn.data(), static_cast<int>(tkn.size()), &t, &id, &wc);
        out += std::to_string(r) + TrustHex(t) + std::to_string(id);
        while (r > 0 && (r = lexemes_check_next_with_coherency(x, &t, &id, &wc, &cc, &chr, &lc, &lex)) > 0)
          out += "/" + TrustHex(t) + std::to_string(id) + ":" + std::to_string(cc);
        r = lexemes_check_alone_ext(x, 5, "10.9.9.9", 8, &t, &id);
        out += std::to_string(r);
      }
      lexemes_restart_search(x);
    }
    return out;
  };
  // A single-threaded run on the fixture's own context gives the text that every thread has to
  // reproduce.
  const std::string want = run(x_);
  constexpr int kThreads = 8;
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The threads share the container, but each one makes its own context, because a context holds
    // the open phrases of one text. Each thread writes only its own element of got, which has its
    // full size beforehand, so no lock is needed. If no context can be made, the element stays
    // empty and the comparison fails.
    threads.emplace_back([&, i] {
      t_lex_context* x = lexemes_init_search(c_);
      if (x == nullptr) return;
      got[i] = run(x);
      lexemes_deinit_search(x);
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(got[i], want) << "thread " << i;
}

TEST_F(Container, CProgramLinkedAgainstTheLibrary) {
  const std::string client = std::string(ORLINDE_BINARY_DIR) + "/tests/lexdb_c_client";
  // The arguments are the directory, the base name and the tokens, where "ip:" marks an address.
  // The address stays out of the final phrase check, which joins the four words as "o p q tok" and
  // finds no such phrase.
  const auto r = RunCommand(ShellCommand({client, dir_.path(), "t", "o", "p", "q", "ip:10.0.0.7", "tok"}));
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string want =
      "o 1 ffffffff " + std::to_string(Offset("o")) + "\n" +
      "p 1 ffffffff " + std::to_string(Offset("p")) + "\n" +
      "q 3 02054083 " + std::to_string(Offset("q")) + "\n";
  EXPECT_EQ(r.out.substr(0, want.size()), want);
  EXPECT_NE(r.out.find("  phrase 1 05060708 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n10.0.0.7 1 03030303 16\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nphrase \"o p q tok\" 0 00000000\n"), std::string::npos) << r.out;
}

TEST_F(LexemeDb, OpeningTrios) {
  ASSERT_TRUE(lexdb_test::BuildTrio(dir_.file("v3"), "t", kTrio));
  ASSERT_TRUE(lexdb_test::BuildTrio(dir_.file("v2"), "t",
                                    R"({"version": 2, "lexemes": {"a": "01020304"},
                                        "phrases": [["a b", "05060708"]],
                                        "ranges": [["10.0.0.0", "10.0.0.9", "0a0b0c0d"]]})"));
  const std::string v3 = dir_.file("v3/t"), v2 = dir_.file("v2/t");
  // A version-3.0 IP-range file: minor versions are not compared.
  std::string ips30 = orlinde_test::ReadFile(v3 + ".ips");
  // Byte 5 is the minor version, so this turns 3.1 into 3.0 and leaves the rest of the file as it
  // was.
  ips30[5] = 0;
  ASSERT_TRUE(WriteFile(dir_.file("ips30"), ips30));
  ASSERT_TRUE(WriteFile(dir_.file("empty"), ""));
  // The cases separate a file that is absent from one that is wrong. A missing or empty file is
  // left out and the others still open. A damaged file, or one of another major version, makes the
  // whole open fail even beside good files. Phrases count only together with a lexeme file;
  // otherwise they are dropped and ntrees is 0.
  struct Case {
    const char* name;
    std::string lex, phi, ips;
    uint32_t version;  // 0: refused
    bool phrases;
  } cases[] = {
      {"v3 trio", v3 + ".cdb", v3 + ".phi", v3 + ".ips", 0x03010000, true},
      {"v2 trio", v2 + ".cdb", v2 + ".phi", v2 + ".ips", 0x02000000, true},
      {"v3 lexemes with v2 ranges", v3 + ".cdb", v3 + ".phi", v2 + ".ips", 0, false},
      {"v3 lexemes with v2 phrases", v3 + ".cdb", v2 + ".phi", "", 0, false},
      {"3.1 with 3.0", v3 + ".cdb", "", dir_.file("ips30"), 0x03010000, false},
      {"ranges only", "", "", v3 + ".ips", 0x03010000, false},
      {"phrases without lexemes", dir_.file("missing"), v3 + ".phi", v3 + ".ips", 0x03010000, false},
      {"empty lexeme file is absent", dir_.file("empty"), v3 + ".phi", v3 + ".ips", 0x03010000, false},
      {"nothing readable", dir_.file("missing"), "", dir_.file("empty"), 0, false},
      {"damaged ranges", v3 + ".cdb", "", v3 + ".phi", 0, false},
  };
  // The argument is taken by reference, so the returned pointer is into the string held by the
  // case and stays valid during the call. A copy would leave it dangling.
  auto opt = [](const std::string& p) { return p.empty() ? nullptr : p.c_str(); };
  for (const Case& c : cases) {
    LEX_STORAGE s = lex_storage_init(opt(c.lex), opt(c.phi), opt(c.ips));
    EXPECT_EQ(s != nullptr, c.version != 0) << c.name;
    if (s == nullptr) continue;
    EXPECT_EQ(lex_db_version(s), c.version) << c.name;
    lex_info_t info;
    ASSERT_EQ(lex_info(s, &info), 0);
    EXPECT_EQ(info.phr_info.ntrees != 0, c.phrases) << c.name;
    lex_storage_close(s);
  }
  EXPECT_EQ(lex_storage_init(nullptr, nullptr, nullptr), nullptr);
  // A phrase file has no use without lexemes, so on its own it does not make a storage.
  EXPECT_EQ(lex_storage_init(nullptr, (v3 + ".phi").c_str(), nullptr), nullptr);

  // Without an IP-range file, an IP look-up of the search layer reads the
  // lexeme file, while the container's IP features find nothing.
  LEX_STORAGE noip = lex_storage_init((v3 + ".cdb").c_str(), (v3 + ".phi").c_str(), nullptr);
  ASSERT_NE(noip, nullptr);
  LEX_SEARCH ls = lex_search_init(noip);
  uint32_t id = 0;
  EXPECT_EQ(lex_search_alone(ls, LEX_IP, "10.1.2.3", 8, &id, nullptr, nullptr), 1);
  EXPECT_NE(id, 0u);
  // The fallback to the lexeme file belongs to the lone look-up; the word-by-word search finds
  // nothing for the same address.
  EXPECT_EQ(lex_search_first(ls, LEX_IP, "10.1.2.3", 8, &id, nullptr, nullptr), 0);
  lex_search_close(ls);
  t_lex_context* cx = lexemes_init_search(noip);
  QELSDK_MSG_TRUST_CLASS t;
  EXPECT_EQ(lexemes_check_alone(cx, 5, "10.1.2.3", 8, &t), 0);
  // Feature 20 is no IP feature, so the address is looked up as a plain lexeme and found.
  EXPECT_EQ(lexemes_check_alone(cx, 20, "10.1.2.3", 8, &t), 1);
  lexemes_deinit_search(cx);
  lex_storage_close(noip);

  // Directories: default names, and a directory with only "ips".
  TempDir only("lexemes_ips");
  ASSERT_TRUE(WriteFile(only.file("ips"), orlinde_test::ReadFile(v3 + ".ips")));
  LEX_STORAGE s = lex_storage_init_dir(only.path().c_str(), nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(lex_db_version(s), 0x03010000u);
  EXPECT_EQ(lex_storage_mlock(nullptr), -1);
  EXPECT_EQ(lex_storage_mlock(s), -1);  // no lexeme file
  lex_storage_close(s);
  TempDir none("lexemes_none");
  EXPECT_EQ(lex_storage_init_dir(none.path().c_str(), nullptr), nullptr);
  EXPECT_EQ(lex_storage_init_dir(dir_.file("missing").c_str(), nullptr), nullptr);
  // Here the path names a regular file, which is refused just like a missing or an empty
  // directory.
  EXPECT_EQ(lex_storage_init_dir((v3 + ".cdb").c_str(), nullptr), nullptr);
}

TEST_F(LexemeDb, PassedNames) {
  ASSERT_TRUE(lexdb_test::BuildTrio(dir_.file("d"), "a", kTrio));
  // b.ips holds another range than a.ips, so the test tells them apart.
  lexdb_test::Peer({"ips", "3", dir_.file("d/b.ips")}, R"([["20.0.0.0", "20.0.0.9", "00004007070707"]])");
  const std::string d = dir_.file("d");
  struct Case {
    const char *cdb, *ips, *phi;
    bool opens;
    const char* ip_found;  // an address the opened IP-range file holds
  } cases[] = {
      {"a", "b", "a", true, "20.0.0.1"},          // a.cdb, b.ips, a.phi
      {"a.cdb", "b.ips", "a.phi", true, "20.0.0.1"},
      {"a.cdb", "a.ips", "a.phi", true, "10.0.0.1"},
      {"a", "a", "a", true, "10.0.0.1"},
      {"x", "y", "z", false, ""},
  };
  for (const Case& c : cases) {
    t_lex_container* k = lexemes_init_by_passed_names(d.c_str(), 1024, c.cdb, c.ips, c.phi);
    EXPECT_EQ(k != nullptr, c.opens) << c.cdb << c.ips << c.phi;
    if (k == nullptr) continue;
    t_lex_context* x = lexemes_init_search(k);
    QELSDK_MSG_TRUST_CLASS t;
    EXPECT_EQ(lexemes_check_alone(x, 5, c.ip_found, static_cast<int>(strlen(c.ip_found)), &t), 1)
        << c.cdb << c.ips << c.phi;
    EXPECT_EQ(lexemes_check_phrase(x, "p q", 3, &t), 1);
    lexemes_deinit_search(x);
    lexemes_deinit(k);
  }
  // An empty name opens the default names "cdb", "phi", "ips".
  TempDir def("lexemes_def");
  ASSERT_TRUE(lexdb_test::BuildTrio(def.path(), "t", kTrio));
  for (const char* ext : {"cdb", "phi", "ips"})
    ASSERT_EQ(rename((def.path() + "/t." + ext).c_str(), def.file(ext).c_str()), 0);
  // No files b or c exist here, so the open succeeds only because the empty first name makes the
  // other two names count for nothing as well.
  t_lex_container* k = lexemes_init_by_passed_names(def.path().c_str(), 1024, "", "b", "c");
  ASSERT_NE(k, nullptr);
  lexemes_deinit(k);
  const std::string longname(5000, 'n');
  EXPECT_EQ(lexemes_init_by_passed_names(d.c_str(), 1024, longname.c_str(), "b", "c"), nullptr);
}

TEST_F(LexemeDb, VersionTwoContainer) {
  ASSERT_TRUE(lexdb_test::BuildTrio(dir_.path(), "t",
                                    R"({"version": 2, "lexemes": {"a": "01020304", "b": "05060708"},
                                        "phrases": [["a b", "0a0b0c0d"]]})"));
  t_lex_container* k = lexemes_init_by_name(dir_.path().c_str(), 1024, "t");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(lexemes_set_container_coherency_frame(k, 64), 0);
  t_lex_context* x = lexemes_init_search(k);
  ASSERT_NE(x, nullptr);
  QELSDK_MSG_TRUST_CLASS t;
  int id = 0, wc = 0, cc = 0, lc = 0;
  const uint32_t *chr = nullptr, *lex = nullptr;
  EXPECT_EQ(lexemes_check_first_ext(x, 20, "a", 1, &t, &id, &wc), 1);
  EXPECT_EQ(TrustHex(t), "01020304");
  // Two results: the lexeme b itself and the phrase "a b" it completes, which the next call
  // returns with both its word count and its lc at 2.
  EXPECT_EQ(lexemes_check_first_ext(x, 20, "b", 1, &t, &id, &wc), 2);
  EXPECT_EQ(TrustHex(t), "05060708");
  EXPECT_EQ(lexemes_check_next_with_coherency(x, &t, &id, &wc, &cc, &chr, &lc, &lex), 1);
  EXPECT_EQ(TrustHex(t), "0a0b0c0d");
  EXPECT_EQ(wc, 2);
  ASSERT_EQ(lc, 2);
  lexemes_deinit_search(x);
  lexemes_deinit(k);

  // A stored value outside 4 to 12 bytes is an error, not a match.
  const std::string bad = Path("bad.cdb");
  ASSERT_TRUE(CdbTool(bad, {{"long", std::string(13, 'x')}, {"ok", "\x01\x02\x03\x04"}}));
  // A storage serves directly as a container: it goes to the container calls and is released with
  // lexemes_deinit. The file has no version record, so the version 2 size limits apply to it.
  k = lex_storage_init(bad.c_str(), nullptr, nullptr);
  ASSERT_NE(k, nullptr);
  x = lexemes_init_search(k);
  EXPECT_EQ(lexemes_check_alone(x, 20, "long", 4, &t), -1);
  // The bad record spoils only its own look-up; the container stays usable for the others.
  EXPECT_EQ(lexemes_check_alone(x, 20, "ok", 2, &t), 1);
  EXPECT_EQ(lexemes_set_container_coherency_frame(k, 64), -1);  // no phrase index
  lexemes_deinit_search(x);
  lexemes_deinit(k);
}

}  // namespace
