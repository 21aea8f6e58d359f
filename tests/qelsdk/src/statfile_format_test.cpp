// Statistics file format: record writer and reader, every format version,
// truncation, user data, gzip through the run-time zlib (checked against the
// gzip tools), host file functions and file locks.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "qelsdk/src/log_capture.h"
#include "qelsdk.h"
#include "qelsdk_internal.h"
#include "qelsdk_statfile.h"
#include "qelsdk_statfile_internal.h"

namespace {

using orlinde_test::Numbered;
using orlinde_test::RunCommand;
using orlinde_test::ShellCommand;

using Bytes = std::vector<uint8_t>;

// Little-endian byte builder for hand-made files.
struct Builder {
  // Each builder call appends to this vector and returns *this, so a file can be written as one
  // chained expression in stored order.
  Bytes b;
  Builder &u8(uint8_t v) { b.push_back(v); return *this; }
  // The low byte goes first, and u32 likewise emits its low half first, so u32(0x4e1157a7) appends
  // a7 57 11 4e whatever the byte order of the host.
  Builder &u16(uint16_t v) { u8(v & 0xff); return u8(v >> 8); }
  Builder &u32(uint32_t v) { u16(v & 0xffff); return u16(v >> 16); }
  Builder &str(const std::string &s) { b.insert(b.end(), s.begin(), s.end()); return *this; }
  Builder &zeros(size_t n) { b.insert(b.end(), n, 0); return *this; }
  Builder &u16s(const std::vector<uint16_t> &vs) {
    for (uint16_t v : vs) u16(v);
    return *this;
  }
  // Record start: tok_len, feature, token.
  Builder &rec(uint8_t feature, const std::string &tok) {
    // The stored length counts one byte more than the token, although no terminator is written.
    // For "ab" the bytes are 03 00, the feature, then 61 62.
    u16(static_cast<uint16_t>(tok.size() + 1));
    u8(feature);
    return str(tok);
  }
};

// Whole files as bytes ("" for a missing one).
Bytes ReadAll(const std::string &path) {
  // Going through std::string keeps embedded zero bytes, which binary statistics files are full
  // of.
  const std::string s = orlinde_test::ReadFile(path);
  return Bytes(s.begin(), s.end());
}

void WriteAll(const std::string &path, const Bytes &b) {
  orlinde_test::WriteFile(path, std::string(b.begin(), b.end()));
}

// A record with every field distinct so that a swapped field shows.
struct TestRecord {
  std::string token;
  uint8_t feature;
  STAT_RECORD rec;
  Bytes blob;
  Bytes user;
};

// Fills a record from the seed, leaving out its token and block pointers, which Bind() sets later.
// Features without a case, such as 7 or 1, get the common counters alone.
TestRecord Make(uint8_t feature, const std::string &token, uint32_t seed) {
  TestRecord t;
  t.token = token;
  t.feature = feature;
  memset(&t.rec, 0, sizeof t.rec);
  // The common counters are addressed as an array of 14 consecutive 32-bit values starting at
  // total, so this depends on total being first and on the struct having no gaps. Seed 1 gives 101
  // to 114 and seed 0 gives 1 to 14.
  uint32_t *c = &t.rec.common_value.cnt.total;
  for (int i = 0; i < 14; ++i) c[i] = seed * 100 + static_cast<uint32_t>(i) + 1;
  stat_anyext &x = t.rec.ext_value;
  switch (feature) {
    case 5: case 193: {
      // The IP group is two runs, six counters here and seven in ext_cnt, with different
      // multipliers so that a value from one run cannot pass for one from the other. Seed 2 gives
      // 2001 to 2006 and 4001 to 4007.
      uint32_t *g = &x.extIP.cnt.grey_invoked;
      for (int i = 0; i < 6; ++i) g[i] = seed * 1000 + static_cast<uint32_t>(i) + 1;
      uint32_t *d = &x.extIP.ext_cnt.spf_passed;
      for (int i = 0; i < 7; ++i) d[i] = seed * 2000 + static_cast<uint32_t>(i) + 1;
      break;
    }
    case 2: {
      uint32_t *d = &x.extDom.spf_passed;
      for (int i = 0; i < 7; ++i) d[i] = seed * 3000 + static_cast<uint32_t>(i) + 1;
      break;
    }
    case 88:
      // Only min, max and avg are set. The comparison after a load expects sum to equal avg and
      // count to be 1, so those two are not taken from here.
      x.extRule.min = seed + 1;
      x.extRule.max = seed + 2;
      x.extRule.avg = seed + 3;
      t.blob = {1, 2, 3, static_cast<uint8_t>(seed)};
      break;
    case 106:
      // 37 bytes of one value make the block length differ from the 4-byte rule block, so a
      // mixed-up length shows.
      t.blob.assign(37, static_cast<uint8_t>(seed));
      break;
    case 97:
      // Both times are Unix seconds later than 946684800, the offset the file format subtracts, so
      // the stored values stay positive.
      x.extSummary.stats_start_time = 1000000000;
      x.extSummary.stats_end_time = 1700000000;
      break;
    default:
      break;
  }
  return t;
}

// Points the record at the test record's own storage (call after copies).
STAT_RECORD *Bind(TestRecord &t) {
  t.rec.token = t.token.data();
  // Same convention as Builder::rec: the length is the token size plus one, so an empty token
  // gives 1.
  t.rec.tok_len = static_cast<uint16_t>(t.token.size() + 1);
  t.rec.feature = t.feature;
  if (t.feature == 88) {
    t.rec.ext_value.extRule.binary = t.blob.data();
    t.rec.ext_value.extRule.len_binary = static_cast<uint32_t>(t.blob.size());
  } else if (t.feature == 106) {
    t.rec.ext_value.extRaw.rawdata = t.blob.data();
    t.rec.ext_value.extRaw.rawdata_len = static_cast<uint32_t>(t.blob.size());
  }
  // Without user data the pointer and the length keep the zeros that Make() put there.
  if (!t.user.empty()) {
    t.rec.userdata = t.user.data();
    t.rec.userdata_length = static_cast<uint32_t>(t.user.size());
  }
  return &t.rec;
}

class StatFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Zeroed memory means every option starts off: no user data lengths, no try_lock, no
    // ignore_udl_flag. Tests switch on just what they need.
    q_ = static_cast<qel_sdk *>(calloc(1, sizeof(qel_sdk)));
    ASSERT_NE(q_, nullptr);
    ASSERT_FALSE(dir_.path().empty());
  }
  void TearDown() override {
    // The transport is unloaded while the handle still exists, because the call takes the handle
    // that the next line frees.
    qelsdk_unload_default_transport_io(q_);
    free(q_);
  }
  std::string Path(const std::string &name) const { return dir_.file(name); }

  // Writes the records and finishes with `ret`; returns the finish result.
  int Save(const std::string &path, std::vector<TestRecord> &recs, int ret = QELSDK_OK) {
    int err = -1;
    SAVE_STAT_HANDLE h = qelsdk_save_init(q_, path.c_str(), &err);
    EXPECT_NE(h, nullptr) << "save_init error " << err;
    if (h == nullptr) return err;
    // A failed record is reported but does not leave the function, so the handle still reaches
    // qelsdk_save_finish below.
    for (auto &r : recs) EXPECT_EQ(qelsdk_save_record(h, Bind(r)), QELSDK_OK) << r.token;
    return qelsdk_save_finish(h, ret);
  }

  // Results of one Load() call. The four vectors run in parallel, so index i of each belongs to
  // the same record.
  struct Loaded {
    std::vector<STAT_RECORD> recs;
    std::vector<std::string> tokens;
    std::vector<Bytes> blobs;
    std::vector<Bytes> users;
    int last = 0;     // last load_record result
    int errcode = 0;  // its errcode
    int init_error = 0;
  };

  // Reads records until the loader returns something other than 1, copying out what would not
  // outlive the loop. If the open fails, only init_error is meaningful and the lists stay empty.
  Loaded Load(const std::string &path) {
    Loaded out;
    LOAD_STAT_HANDLE h = qelsdk_load_init(q_, path.c_str(), &out.init_error);
    if (h == nullptr) return out;
    // One buffer serves all records, so the text is copied into tokens each round. The token and
    // userdata pointers left in the returned recs must not be followed after this function ends.
    char token[QELSDK_STAT_MAX_TOK_LEN + 1];
    // The extra byte keeps the vector non-empty when no user data is configured, and the 0xEE fill
    // makes bytes that the loader failed to write visible in users.
    Bytes user(q_->userdata_length + 1, 0xEE);
    // The bound ends the test if the loader kept returning 1 without reaching the end of the file.
    for (int guard = 0; guard < 10000; ++guard) {
      STAT_RECORD r;
      // Fields the loader does not fill must read as zero. The version 10 case depends on this
      // when it expects an empty domain group.
      memset(&r, 0, sizeof r);
      r.token = token;
      r.userdata = q_->userdata_length != 0 ? user.data() : nullptr;
      out.last = qelsdk_load_record(h, &r, &out.errcode);
      // 1 means a record was read and 0 means the trailer was reached. Other values are failures,
      // which the tests see as -1 or as an error code.
      if (out.last != 1) break;
      Bytes blob;
      if (r.feature == 88 && r.ext_value.extRule.binary != nullptr) {
        auto *p = static_cast<uint8_t *>(r.ext_value.extRule.binary);
        // The block comes from the loader and is freed here, so it is copied first. Clearing the
        // pointer afterwards keeps the copy stored in recs from naming freed memory.
        blob.assign(p, p + r.ext_value.extRule.len_binary);
        free(r.ext_value.extRule.binary);
        r.ext_value.extRule.binary = nullptr;
      } else if (r.feature == 106 && r.ext_value.extRaw.rawdata != nullptr) {
        auto *p = static_cast<uint8_t *>(r.ext_value.extRaw.rawdata);
        blob.assign(p, p + r.ext_value.extRaw.rawdata_len);
        free(r.ext_value.extRaw.rawdata);
        r.ext_value.extRaw.rawdata = nullptr;
      }
      // The length comes from tok_len, not from a terminator, because rule tokens can hold zero
      // bytes. The token 01 00 00 00 has tok_len 5 and yields 4 characters, where a C string would
      // stop after one.
      out.tokens.emplace_back(token, r.tok_len - 1u);
      out.blobs.push_back(blob);
      out.users.emplace_back(user.begin(), user.begin() + q_->userdata_length);
      out.recs.push_back(r);
    }
    // The handle is finished after failed reads as well, so truncated files are also expected to
    // close without an error.
    EXPECT_EQ(qelsdk_load_finish(h, 0, 0), QELSDK_OK);
    return out;
  }

  qel_sdk *q_ = nullptr;
  orlinde_test::TempDir dir_{"statfile_test"};
};

// Compares field by field per feature, since the pointers inside the two records differ by design.
// The block is passed separately because Load() has already freed the loader's copy.
void ExpectSameRecord(const TestRecord &want, const STAT_RECORD &got, const std::string &tok,
                      const Bytes &blob) {
  SCOPED_TRACE("record " + want.token);
  EXPECT_EQ(tok, want.token);
  EXPECT_EQ(got.feature, want.feature);
  EXPECT_EQ(0, memcmp(&got.common_value.cnt, &want.rec.common_value.cnt, sizeof got.common_value.cnt));
  const stat_anyext &g = got.ext_value, &w = want.rec.ext_value;
  switch (want.feature) {
    case 5: case 193:
      EXPECT_EQ(0, memcmp(&g.extIP.cnt, &w.extIP.cnt, sizeof g.extIP.cnt));
      EXPECT_EQ(0, memcmp(&g.extIP.ext_cnt, &w.extIP.ext_cnt, sizeof g.extIP.ext_cnt));
      break;
    case 2:
      EXPECT_EQ(0, memcmp(&g.extDom, &w.extDom, sizeof g.extDom));
      break;
    case 88:
      EXPECT_EQ(g.extRule.min, w.extRule.min);
      EXPECT_EQ(g.extRule.max, w.extRule.max);
      EXPECT_EQ(g.extRule.avg, w.extRule.avg);
      // The file carries min, max and avg but neither sum nor count. The loader is expected to
      // present the average as a single sample: with seed 5, avg is 8, so sum is 8 and count 1.
      EXPECT_EQ(g.extRule.sum, w.extRule.avg);
      EXPECT_EQ(g.extRule.count, 1u);
      EXPECT_EQ(g.extRule.len_binary, want.blob.size());
      EXPECT_EQ(blob, want.blob);
      break;
    case 106:
      EXPECT_EQ(g.extRaw.rawdata_len, want.blob.size());
      EXPECT_EQ(blob, want.blob);
      break;
    case 97:
      EXPECT_EQ(g.extSummary.stats_start_time, w.extSummary.stats_start_time);
      EXPECT_EQ(g.extSummary.stats_end_time, w.extSummary.stats_end_time);
      break;
  }
}

// One record for each layout the writer has to handle: common only, both IP features, domain,
// rule, raw block and summary.
std::vector<TestRecord> Sample() {
  std::vector<TestRecord> v;
  v.push_back(Make(7, "hello", 1));
  v.push_back(Make(5, "192.0.2.1", 2));
  v.push_back(Make(193, "2001:db8::1", 3));
  v.push_back(Make(2, "example.org", 4));
  // The explicit length 4 is needed because the literal contains zero bytes, and the plain
  // constructor would keep just the first character.
  v.push_back(Make(88, std::string("\x01\x00\x00\x00", 4), 5));
  v.push_back(Make(106, "API_counters", 6));
  v.push_back(Make(97, "SUMMARY", 7));
  return v;
}

TEST_F(StatFileTest, WriterProducesExactBytes) {
  std::vector<TestRecord> recs{Make(7, "ab", 0)};
  ASSERT_EQ(Save(Path("w.bin"), recs), QELSDK_OK);
  Builder want;
  want.u32(0x4e1157a7).u16(14).rec(7, "ab");
  // File order: spam, ham, total, spam_bait, then the ten counters in order.
  const uint32_t *c = &recs[0].rec.common_value.cnt.total;
  // In memory the order is total, ham, spam, so the first three are written in reverse. With seed
  // 0 they are 1, 2, 3 in memory and 3, 2, 1 in the file, followed by 4 to 14 unchanged.
  want.u32(c[2]).u32(c[1]).u32(c[0]);
  for (int i = 3; i < 14; ++i) want.u32(c[i]);
  want.u32(0).u16(0);  // user-data length, trailer
  EXPECT_EQ(ReadAll(Path("w.bin")), want.b);
}

TEST_F(StatFileTest, SummaryTimeIsStoredFrom2000) {
  std::vector<TestRecord> recs{Make(97, "SUMMARY", 0)};
  ASSERT_EQ(Save(Path("s.bin"), recs), QELSDK_OK);
  Bytes b = ReadAll(Path("s.bin"));
  // header 6 + tok_len 2 + feature 1 + "SUMMARY" 7 + counters 56 + udl 4.
  const size_t at = 6 + 2 + 1 + 7 + 56 + 4;
  // The check must stop the test, as the two reads below index up to byte at + 7, which is 83.
  ASSERT_GE(b.size(), at + 8);
  // 1000000000 minus 946684800, the Unix time of 1 January 2000 UTC, is 53315200.
  EXPECT_EQ(qelsdk_get_u32le(&b[at]), 53315200u);
  EXPECT_EQ(qelsdk_get_u32le(&b[at + 4]), 1700000000u - 946684800u);
}

TEST_F(StatFileTest, RecordSizesPerFeature) {
  // Both lengths are set so that the 16 bytes are written with the record, after their 4-byte
  // length.
  q_->userdata_length = q_->userdata_save_length = 16;
  struct Case { uint8_t feature; size_t group; } cases[] = {{7, 0}, {5, 52}, {193, 52}, {2, 28}};
  for (const Case &c : cases) {
    std::vector<TestRecord> recs{Make(c.feature, "tok", 1)};
    recs[0].user.assign(16, 0x5a);
    const std::string p = Path(Numbered("size", c.feature));
    ASSERT_EQ(Save(p, recs), QELSDK_OK);
    // Header, then tok_len, feature, "tok", 14 counters, user-data length, user data and group,
    // then the trailer. Feature 7 gives 90 bytes, the IP features 142 and the domain feature 118.
    const size_t want = 6 + (2 + 1 + 3 + 56 + 4 + 16 + c.group) + 2;
    EXPECT_EQ(ReadAll(p).size(), want) << "feature " << int(c.feature);
  }
}

TEST_F(StatFileTest, RoundTripEveryGroupPlainAndGzip) {
  for (const char *name : {"rt.bin", "rt.gz"}) {
    SCOPED_TRACE(name);
    std::vector<TestRecord> recs = Sample();
    ASSERT_EQ(Save(Path(name), recs), QELSDK_OK);
    Loaded got = Load(Path(name));
    ASSERT_EQ(got.init_error, QELSDK_OK);
    // Getting 0 shows that the loader stopped at the trailer, not that it merely ran out of
    // readable records.
    EXPECT_EQ(got.last, 0) << "trailer not reached, errcode " << got.errcode;
    ASSERT_EQ(got.recs.size(), recs.size());
    for (size_t i = 0; i < recs.size(); ++i)
      ExpectSameRecord(recs[i], got.recs[i], got.tokens[i], got.blobs[i]);
  }
}

TEST_F(StatFileTest, GzipFilesPassTheGzipTools) {
  // Two equal samples go to a compressed and a plain file, so the plain one can serve as the
  // expected output of zcat.
  std::vector<TestRecord> a = Sample(), b = Sample();
  ASSERT_EQ(Save(Path("cmp.gz"), a), QELSDK_OK);
  ASSERT_EQ(Save(Path("cmp.bin"), b), QELSDK_OK);
  Bytes gz = ReadAll(Path("cmp.gz"));
  ASSERT_GE(gz.size(), 2u);
  // 1f 8b are the two identification bytes that open a gzip stream.
  EXPECT_EQ(gz[0], 0x1f);
  EXPECT_EQ(gz[1], 0x8b);
  EXPECT_EQ(RunCommand(ShellCommand({"gzip", "-t", Path("cmp.gz")}) + " 2>&1").status, 0)
      << "gzip -t failed";
  const orlinde_test::CommandResult plain = RunCommand(ShellCommand({"zcat", Path("cmp.gz")}));
  EXPECT_EQ(plain.status, 0);
  Bytes want = ReadAll(Path("cmp.bin"));
  EXPECT_EQ(Bytes(plain.out.begin(), plain.out.end()), want);
  // A path without ".gz" is written plain even with zlib loaded.
  EXPECT_EQ(qelsdk_get_u32le(want.data()), 0x4e1157a7u);
}

TEST_F(StatFileTest, EmptySaveIsReadableAndNodataRemovesIt) {
  std::vector<TestRecord> none;
  ASSERT_EQ(Save(Path("e.bin"), none), QELSDK_OK);
  // A file without records is 8 bytes: magic, version and a zero tok_len. That zero is what marks
  // the end, which is why a real token length starts at 2.
  EXPECT_EQ(ReadAll(Path("e.bin")), (Builder().u32(0x4e1157a7).u16(14).u16(0).b));
  Loaded got = Load(Path("e.bin"));
  EXPECT_EQ(got.init_error, QELSDK_OK);
  EXPECT_EQ(got.last, 0);
  EXPECT_EQ(got.errcode, 0);

  // The no-data result is not passed back as an error: finish returns OK although the file is
  // gone.
  EXPECT_EQ(Save(Path("n.bin"), none, QELSDK_NODATA), QELSDK_OK);
  EXPECT_NE(access(Path("n.bin").c_str(), F_OK), 0) << "14 must remove the file";

  std::vector<TestRecord> one{Make(7, "x", 1)};
  // Unlike the no-data result, this one is handed back unchanged. The file is then 70 bytes, two
  // short of a complete one.
  EXPECT_EQ(Save(Path("p.bin"), one, QELSDK_PASS), QELSDK_PASS);
  // 15 keeps what was written, without trailer.
  EXPECT_EQ(ReadAll(Path("p.bin")).size(), 6u + 2 + 1 + 1 + 56 + 4);

  EXPECT_EQ(Save(Path("f.bin"), one, QELSDK_ERRWRFILE), QELSDK_ERRWRFILE);
  EXPECT_NE(access(Path("f.bin").c_str(), F_OK), 0) << "a failed save must remove the file";
}

TEST_F(StatFileTest, EveryTruncationFails) {
  // The mix puts cuts inside plain counters, a rule block, the IP group and a raw block.
  std::vector<TestRecord> recs;
  recs.push_back(Make(7, "w", 1));
  recs.push_back(Make(88, "R", 2));
  recs.push_back(Make(5, "ip", 3));
  recs.push_back(Make(106, "RAW", 4));
  ASSERT_EQ(Save(Path("full.bin"), recs), QELSDK_OK);
  const Bytes full = ReadAll(Path("full.bin"));
  for (size_t len = 0; len < full.size(); ++len) {
    SCOPED_TRACE(Numbered("length ", len));
    WriteAll(Path("cut.bin"), Bytes(full.begin(), full.begin() + static_cast<long>(len)));
    Loaded got = Load(Path("cut.bin"));
    // Three outcomes by length: nothing at all is an empty file, 1 to 5 bytes cannot hold the
    // 6-byte header, and from 6 on the open succeeds and the failure comes from reading records.
    if (len == 0) {
      EXPECT_EQ(got.init_error, QELSDK_EMPTYFILE);
    } else if (len < 6) {
      EXPECT_EQ(got.init_error, QELSDK_ERRRDFILE);
    } else {
      ASSERT_EQ(got.init_error, QELSDK_OK);
      EXPECT_EQ(got.last, -1);
      EXPECT_EQ(got.errcode, QELSDK_ERRRDFILE);
      // In the last two lengths only the trailer is damaged, so all four records may load and the
      // bound is 5. For shorter cuts the fourth record is incomplete and at most three may come
      // back.
      EXPECT_LT(got.recs.size(), recs.size() + (len >= full.size() - 2 ? 1 : 0));
      for (size_t i = 0; i < got.recs.size(); ++i)
        ExpectSameRecord(recs[i], got.recs[i], got.tokens[i], got.blobs[i]);
    }
  }
}

TEST_F(StatFileTest, TokenLengthAndFeatureLimits) {
  // 1023 characters is the longest token accepted, giving a tok_len of 1024.
  std::vector<TestRecord> recs{Make(7, std::string(1023, 'k'), 1)};
  ASSERT_EQ(Save(Path("long.bin"), recs), QELSDK_OK);
  Loaded got = Load(Path("long.bin"));
  ASSERT_EQ(got.recs.size(), 1u);
  EXPECT_EQ(got.recs[0].tok_len, 1024);
  EXPECT_EQ(got.tokens[0], recs[0].token);

  struct Case { const char *name; uint16_t tok_len; uint8_t feature; } bad[] = {
      {"tok_len 1025", 1025, 7}, {"feature 0", 2, 0}, {"feature 206", 2, 206}, {"empty token", 1, 7}};
  for (const Case &c : bad) {
    Builder b;
    // The zeros are long enough that a record with tok_len 1025 would be complete: 1024 token
    // bytes, 56 of counters, 4 of length and a 2-byte trailer make 1086. The error therefore comes
    // from the limit and not from a short file.
    b.u32(0x4e1157a7).u16(14).u16(c.tok_len).u8(c.feature).zeros(1100);
    WriteAll(Path("bad.bin"), b.b);
    Loaded l = Load(Path("bad.bin"));
    EXPECT_EQ(l.last, -1) << c.name;
    EXPECT_EQ(l.errcode, QELSDK_ERRRDFILE) << c.name;
  }

  // The writer refuses what the reader would refuse.
  int err;
  // All refused and accepted records below share this handle, which shows that a refusal leaves it
  // usable.
  SAVE_STAT_HANDLE h = qelsdk_save_init(q_, Path("refuse.bin").c_str(), &err);
  ASSERT_NE(h, nullptr);
  TestRecord empty = Make(7, "", 1);
  // 1024 characters need a tok_len of 1025, one above the limit.
  TestRecord huge = Make(7, std::string(1024, 'x'), 1);
  TestRecord nofeature = Make(0, "x", 1);
  EXPECT_EQ(qelsdk_save_record(h, Bind(empty)), QELSDK_ERRWRFILE);
  EXPECT_EQ(qelsdk_save_record(h, Bind(huge)), QELSDK_ERRWRFILE);
  EXPECT_EQ(qelsdk_save_record(h, Bind(nofeature)), QELSDK_ERRWRFILE);
  // Blocks above the reader's 16 MiB cap are refused before any byte is
  // written (the length is only compared, the payload is never read).
  TestRecord raw = Make(106, "R", 1);
  Bind(raw)->ext_value.extRaw.rawdata_len = (16u << 20) + 1;
  // The record is passed directly, because a second Bind() would put the real block size back over
  // the inflated length.
  EXPECT_EQ(qelsdk_save_record(h, &raw.rec), QELSDK_ERRWRFILE);
  TestRecord rule = Make(88, "ABCD", 1);
  Bind(rule)->ext_value.extRule.len_binary = (16u << 20) + 1;
  EXPECT_EQ(qelsdk_save_record(h, &rule.rec), QELSDK_ERRWRFILE);
  TestRecord at_cap = Make(106, "cap", 2);
  // Exactly 16777216 bytes, the largest block that is still accepted, so the limit is tested from
  // both sides.
  at_cap.blob.assign(16u << 20, 0x33);
  EXPECT_EQ(qelsdk_save_record(h, Bind(at_cap)), QELSDK_OK);
  EXPECT_EQ(qelsdk_save_finish(h, QELSDK_OK), QELSDK_OK);
  // The refused records left nothing half-written: the file reads cleanly.
  Loaded l = Load(Path("refuse.bin"));
  EXPECT_EQ(l.last, 0) << "errcode " << l.errcode;
  ASSERT_EQ(l.recs.size(), 1u);
  EXPECT_EQ(l.tokens[0], "cap");
  EXPECT_EQ(l.blobs[0].size(), size_t{16u << 20});
}

TEST_F(StatFileTest, HeaderErrors) {
  struct Case {
    const char *name;
    // In the version 5 cases the header is followed by a map: its length in bytes, then groups of
    // feature, id count and ids, all 16-bit. One group with one id takes 6 bytes, and thirty ids
    // take 64.
    Bytes bytes;
    int want;
    const char *log;  // expected log text; "" = no line at all; null = not checked
  } cases[] = {
      // The version is checked before the magic, and only it is reported.
      {"version 15", Builder().u32(0).u16(15).u16(0).b, QELSDK_INVFILE,
       "Invalid version of statistics file"},
      {"wrong magic", Builder().u32(0x12345678).u16(14).u16(0).b, QELSDK_INVFILE, ""},
      {"short header", Builder().u32(0x4e1157a7).u8(14).b, QELSDK_ERRRDFILE,
       "Can`t read header from statistics file"},
      {"v5 map length 0", Builder().u32(0x4e1157a7).u16(5).u16(0).b, QELSDK_INVFILE, nullptr},
      {"v5 map cut", Builder().u32(0x4e1157a7).u16(5).u16(8).u16(0).u16(1).b, QELSDK_ERRRDFILE,
       "Unable to read attributes map from statistics file"},
      {"v5 group past map", Builder().u32(0x4e1157a7).u16(5).u16(6).u16(0).u16(2).u16(1).b,
       QELSDK_INVFILE, "Unable to read attributes map from statistics file"},
      {"v5 domain group", Builder().u32(0x4e1157a7).u16(5).u16(12).u16(0).u16(1).u16(1)
                              .u16(2).u16(1).u16(25).b, QELSDK_INVFILE, nullptr},
      {"v5 no common group", Builder().u32(0x4e1157a7).u16(5).u16(6).u16(88).u16(1).u16(50).b,
       QELSDK_INVFILE, nullptr},
      // A group may list only the ids its group knows, and no more of them
      // than it knows: each record walks every id.
      {"v5 unknown common id", Builder().u32(0x4e1157a7).u16(5).u16(6).u16(0).u16(1).u16(13).b,
       QELSDK_INVFILE, "Unable to read attributes map from statistics file"},
      {"v5 unknown IP id", Builder().u32(0x4e1157a7).u16(5).u16(12).u16(0).u16(1).u16(3)
                               .u16(5).u16(1).u16(50).b, QELSDK_INVFILE, nullptr},
      {"v5 thirty common ids", Builder().u32(0x4e1157a7).u16(5).u16(64).u16(0).u16(30)
                                   .u16s(std::vector<uint16_t>(30, 3)).b, QELSDK_INVFILE, nullptr},
      {"v5 huge group of ids", Builder().u32(0x4e1157a7).u16(5).u16(60004).u16(0).u16(30000)
                                   .u16s(std::vector<uint16_t>(30000, 13)).b, QELSDK_INVFILE,
       nullptr},
  };
  {  // the log is captured for the malformed headers only
    qelsdk_test::LogCapture log(QELSDK_LOG_ERROR);
    // A reference, not a copy, so it shows the lines captured after each Clear().
    const std::vector<std::string> &lines = log.lines();
    for (const Case &c : cases) {
      WriteAll(Path("h.bin"), c.bytes);
      // Drops the previous case's lines, since the checks below count them.
      log.Clear();
      Loaded l = Load(Path("h.bin"));
      EXPECT_EQ(l.init_error, c.want) << c.name << ": got " << l.init_error << ", want " << c.want;
      if (c.log == nullptr) continue;
      if (c.log[0] == '\0') {
        EXPECT_TRUE(lines.empty()) << c.name << ": got \"" << (lines.empty() ? "" : lines[0])
                                   << "\", want no log line";
      } else {
        // Must stop the test when it fails, because the next check reads lines[0].
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_NE(lines[0].find(c.log), std::string::npos)
            << c.name << ": got \"" << lines[0] << "\", want \"" << c.log << "\"";
      }
    }
  }
  Loaded missing = Load(Path("does-not-exist.bin"));
  EXPECT_EQ(missing.init_error, QELSDK_ERROPFILE);
}

// Files of the older versions, built byte by byte.
TEST_F(StatFileTest, OlderVersionsLoad) {
  // Expected common counters of one record. The token is compared too, so a reader that loses its
  // place is noticed at the next record.
  struct Want { uint8_t feature; std::string token; uint32_t spam, ham, total, spam_bait, phish; };
  struct Case {
    const char *name;
    Bytes bytes;
    std::vector<Want> want;
    std::vector<uint32_t> extra;  // checked per case below
  };
  std::vector<Case> cases;
  // Versions 0..2: fixed record, total = spam + ham.
  for (uint16_t v : {0, 1, 2}) {
    Builder b;
    // The two 99s must not reach the result: the total comes out as 3 + 4 = 7, and suspect_phish
    // stays 0. Version 2 has 24 more bytes before the trailer.
    b.u32(0x4e1157a7).u16(v).rec(7, "old").u32(3).u32(4).u32(99).u32(5).u32(99);
    if (v == 2) b.zeros(24);
    b.u16(0);
    cases.push_back({v == 0 ? "v0" : v == 1 ? "v1" : "v2", b.b, {{7, "old", 3, 4, 7, 5, 0}}, {}});
  }
  {
    // Version 5: the map orders the values and carries ids that are skipped
    // with their widths (4 bytes for 4 and 6 up to version 9, 1 byte for 32
    // and 2 bytes for 34 in the IP group); user data (56) has no bytes before version 9.
    Builder m;
    // Ids 1, 2 and 3 are spam, ham and total. This order makes the file hold ham, a skipped value,
    // spam, a skipped value and total, so 20, 10 and 30 load as ham 20, spam 10, total 30.
    m.u16(0).u16(6).u16(2).u16(4).u16(1).u16(6).u16(3).u16(56);
    // In the IP group id 16 is grey_invoked and id 31 is is_sender. The narrow ids 32 and 34 sit
    // between them, so 88 is read correctly only if exactly 3 bytes are skipped.
    m.u16(5).u16(4).u16(16).u16(32).u16(34).u16(31);
    Builder b;
    b.u32(0x4e1157a7).u16(5).u16(static_cast<uint16_t>(m.b.size())).str(std::string(m.b.begin(), m.b.end()));
    b.rec(7, "w5").u32(20).u32(0xdead).u32(10).u32(0xbeef).u32(30);
    b.rec(5, "ip5").u32(1).u32(0).u32(2).u32(0).u32(3).u32(77).u8(9).u16(0xffff).u32(88);
    b.u16(0);
    cases.push_back({"v5", b.b, {{7, "w5", 10, 20, 30, 0, 0}, {5, "ip5", 2, 1, 3, 0, 0}}, {77, 88}});
  }
  {
    // Version 4: ids 7, 11 and 12 of the common group still take 4 bytes,
    // ids 7..12 of the IP group 1 byte and id 24 4 bytes.
    Builder m;
    m.u16(0).u16(4).u16(1).u16(7).u16(2).u16(3);
    // Id 17 is grey_early. Its value 66 comes after 1 byte for id 8 and 4 bytes for id 24.
    m.u16(5).u16(3).u16(8).u16(24).u16(17);
    Builder b;
    b.u32(0x4e1157a7).u16(4).u16(static_cast<uint16_t>(m.b.size())).str(std::string(m.b.begin(), m.b.end()));
    b.rec(5, "ip4").u32(1).u32(0xffff).u32(2).u32(3).u8(0xee).u32(0xabcdef).u32(66);
    b.u16(0);
    cases.push_back({"v4", b.b, {{5, "ip4", 1, 2, 3, 0, 0}}, {66}});
  }
  {
    // Version 9: user data length 0 with the 4-byte skipped ids still there.
    Builder m;
    // Id 9 takes 4 bytes here, and id 56 now stores a length, which is the final zero of the
    // record.
    m.u16(0).u16(5).u16(1).u16(2).u16(3).u16(9).u16(56);
    Builder b;
    b.u32(0x4e1157a7).u16(9).u16(static_cast<uint16_t>(m.b.size())).str(std::string(m.b.begin(), m.b.end()));
    b.rec(7, "w9").u32(1).u32(2).u32(3).u32(0xabcd).u32(0);
    b.u16(0);
    cases.push_back({"v9", b.b, {{7, "w9", 1, 2, 3, 0, 0}}, {}});
  }
  {
    // Version 10: common 1 2 3 56; a DOMAIN record has no domain group yet.
    Builder b;
    // From here on no map follows the version, so the layout depends on the version number alone.
    b.u32(0x4e1157a7).u16(10);
    b.rec(2, "d10").u32(1).u32(2).u32(3).u32(0);
    b.rec(7, "w10").u32(4).u32(5).u32(9).u32(0);
    b.u16(0);
    cases.push_back({"v10", b.b, {{2, "d10", 1, 2, 3, 0, 0}, {7, "w10", 4, 5, 9, 0, 0}}, {}});
  }
  {
    // Version 12: spam_bait joins; the domain group exists from 11 on.
    Builder b;
    b.u32(0x4e1157a7).u16(12);
    b.rec(2, "d12").u32(1).u32(2).u32(3).u32(4).u32(0);
    // The seven domain values are 50 to 56. Checking the first, spf_passed, and the last,
    // is_sender, is enough to show a shift.
    for (uint32_t i = 0; i < 7; ++i) b.u32(50 + i);
    b.u16(0);
    cases.push_back({"v12", b.b, {{2, "d12", 1, 2, 3, 4, 0}}, {50, 56}});
  }
  {
    // Version 13: nine extra counters (no suspect_phish in the common group);
    // URL records carry a 4-byte value that lands in suspect_phish.
    Builder b;
    b.u32(0x4e1157a7).u16(13);
    b.rec(1, "http://u").u32(1).u32(2).u32(3).u32(4);
    for (uint32_t i = 0; i < 9; ++i) b.u32(100 + i);
    // The user-data length comes first and the URL value 42 after it, like the other feature
    // groups.
    b.u32(0).u32(42);
    // The 36 zero bytes are the nine extra counters. A feature 7 record has no value after its
    // user-data length, so the trailer follows at once.
    b.rec(7, "w13").u32(1).u32(1).u32(2).u32(0).zeros(36).u32(0);
    b.u16(0);
    cases.push_back({"v13", b.b, {{1, "http://u", 1, 2, 3, 4, 42}, {7, "w13", 1, 1, 2, 0, 0}},
                     {100, 108}});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(Path("old.bin"), c.bytes);
    Loaded l = Load(Path("old.bin"));
    ASSERT_EQ(l.init_error, QELSDK_OK);
    EXPECT_EQ(l.last, 0) << "errcode " << l.errcode;
    ASSERT_EQ(l.recs.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      const Want &w = c.want[i];
      const stat_value_cnt &g = l.recs[i].common_value.cnt;
      EXPECT_EQ(l.recs[i].feature, w.feature);
      EXPECT_EQ(l.tokens[i], w.token);
      EXPECT_EQ(g.spam, w.spam) << "spam";
      EXPECT_EQ(g.ham, w.ham) << "ham";
      EXPECT_EQ(g.total, w.total) << "total";
      EXPECT_EQ(g.spam_bait, w.spam_bait) << "spam_bait";
      EXPECT_EQ(g.suspect_phish, w.phish) << "suspect_phish";
    }
    // Cases are told apart by name because extra refers to different fields in each. The versions
    // 0 to 2 and 9 have nothing further to compare.
    if (std::string(c.name) == "v4") {
      EXPECT_EQ(l.recs[0].ext_value.extIP.cnt.grey_early, c.extra[0]);
    } else if (std::string(c.name) == "v5") {
      EXPECT_EQ(l.recs[1].ext_value.extIP.cnt.grey_invoked, c.extra[0]);
      EXPECT_EQ(l.recs[1].ext_value.extIP.ext_cnt.is_sender, c.extra[1]);
    } else if (std::string(c.name) == "v10") {
      EXPECT_EQ(l.recs[0].ext_value.extDom.spf_passed, 0u);
    } else if (std::string(c.name) == "v12") {
      EXPECT_EQ(l.recs[0].ext_value.extDom.spf_passed, c.extra[0]);
      EXPECT_EQ(l.recs[0].ext_value.extDom.is_sender, c.extra[1]);
    } else if (std::string(c.name) == "v13") {
      EXPECT_EQ(l.recs[0].common_value.cnt.lbl7_spam, c.extra[0]);
      EXPECT_EQ(l.recs[0].common_value.cnt.dnsbl7_pink, c.extra[1]);
    }
  }
}

// Ids that maps of older files still list but whose values are only
// skipped: each takes its width up to the last version that stored it and
// nothing after. A wrong width shifts every later value of the record, so
// each id is placed between two counted values.
TEST_F(StatFileTest, RetiredAttributesTakeTheirWidthPerVersion) {
  struct Retired {
    bool ip_group;      // false: common group
    uint16_t first, last;
    uint8_t width;      // bytes while stored
    uint16_t last_version;
  };
  const Retired kRetired[] = {
      {false, 4, 4, 4, 9},    {false, 6, 6, 4, 9},    {false, 8, 10, 4, 9},
      {false, 57, 62, 4, 9},  {false, 7, 7, 4, 4},    {false, 11, 12, 4, 4},
      {true, 7, 12, 1, 4},    {true, 24, 24, 4, 4},   {true, 13, 15, 4, 9},
      {true, 22, 23, 4, 9},   {true, 38, 41, 4, 9},   {true, 32, 33, 1, 9},
      {true, 35, 35, 1, 9},   {true, 42, 43, 1, 9},   {true, 45, 45, 1, 9},
      {true, 34, 34, 2, 9},   {true, 36, 37, 2, 9},   {true, 44, 44, 2, 9},
      {true, 46, 49, 2, 9},  // the last four: every version with a map
  };
  for (const Retired &r : kRetired) {
    for (uint16_t id = r.first; id <= r.last; ++id) {
      // 4 and 9 are the two values of last_version in the table, and 5 is the first version in
      // which the shorter-lived ids take no bytes.
      for (uint16_t version : {4, 5, 9}) {
        // Common id 7 takes 4 bytes in version 4 and none in versions 5 and 9, while IP id 34
        // takes 2 bytes in all three.
        const unsigned width = version <= r.last_version ? r.width : 0;
        SCOPED_TRACE(std::string(r.ip_group ? "IP" : "common") + " id " + std::to_string(id) +
                     " version " + std::to_string(version));
        // Common group: spam, the id, ham. IP group: grey_invoked, the id,
        // is_sender.
        Builder m;
        if (r.ip_group) {
          // The IP map still needs a common group, since a map without one is refused. It lists
          // spam alone, which is the 11 below.
          m.u16(0).u16(1).u16(1);
          m.u16(5).u16(3).u16(16).u16(id).u16(31);
        } else {
          m.u16(0).u16(3).u16(1).u16(id).u16(2);
        }
        Builder b;
        b.u32(0x4e1157a7).u16(version).u16(static_cast<uint16_t>(m.b.size()));
        b.str(std::string(m.b.begin(), m.b.end()));
        b.rec(r.ip_group ? 5 : 7, "r").u32(11);
        if (r.ip_group) b.u32(21);
        // Zeros stand for the skipped value. If too few bytes were skipped, the value after it
        // would take in zeros and not come out as 22.
        b.zeros(width);
        b.u32(22);
        b.u16(0);
        WriteAll(Path("retired.bin"), b.b);
        Loaded l = Load(Path("retired.bin"));
        ASSERT_EQ(l.init_error, QELSDK_OK);
        EXPECT_EQ(l.last, 0) << "errcode " << l.errcode;
        ASSERT_EQ(l.recs.size(), 1u);
        EXPECT_EQ(l.recs[0].common_value.cnt.spam, 11u);
        if (r.ip_group) {
          EXPECT_EQ(l.recs[0].ext_value.extIP.cnt.grey_invoked, 21u);
          EXPECT_EQ(l.recs[0].ext_value.extIP.ext_cnt.is_sender, 22u);
        } else {
          EXPECT_EQ(l.recs[0].common_value.cnt.ham, 22u);
        }
      }
    }
  }
}

TEST_F(StatFileTest, UserData) {
  q_->userdata_length = q_->userdata_save_length = 16;
  std::vector<TestRecord> recs{Make(7, "u1", 1), Make(7, "u2", 2)};
  recs[0].user.assign(16, 0xa1);
  recs[1].user.assign(16, 0xb2);
  ASSERT_EQ(Save(Path("ud.bin"), recs), QELSDK_OK);
  Loaded l = Load(Path("ud.bin"));
  ASSERT_EQ(l.recs.size(), 2u);
  EXPECT_EQ(l.users[0], recs[0].user);
  EXPECT_EQ(l.users[1], recs[1].user);

  // A stored length of 20 with the ignore flag exceeds the configured 16.
  Builder b;
  // Load() offers a buffer sized for the configured 16 bytes, so a stored length of 20 has to be
  // refused before it is copied.
  b.u32(0x4e1157a7).u16(14).rec(7, "big").zeros(56).u32(20).zeros(20).u16(0);
  WriteAll(Path("ud20.bin"), b.b);
  q_->ignore_udl_flag = 1;
  Loaded big = Load(Path("ud20.bin"));
  // This failure arrives as the error code in the return value itself, whereas truncated records
  // return -1 and set errcode.
  EXPECT_EQ(big.last, QELSDK_ERRRDFILE);
  EXPECT_EQ(big.errcode, QELSDK_ERRRDFILE);

  // Without the flag, user data of another length is skipped and the next
  // record still reads in step.
  q_->ignore_udl_flag = 0;
  Builder s;
  s.u32(0x4e1157a7).u16(14).rec(7, "odd").zeros(56).u32(8).zeros(8);
  // Spam is 5 and the remaining 13 counters are zero, so reading 5 back proves that exactly 8
  // bytes were skipped.
  s.rec(7, "next").u32(5).zeros(52).u32(0).u16(0);
  WriteAll(Path("ud8.bin"), s.b);
  Loaded odd = Load(Path("ud8.bin"));
  EXPECT_EQ(odd.last, 0);
  ASSERT_EQ(odd.recs.size(), 2u);
  EXPECT_EQ(odd.tokens[1], "next");
  EXPECT_EQ(odd.recs[1].common_value.cnt.spam, 5u);
  // The buffer began as 0xEE, so zeros here mean that the loader cleared it.
  EXPECT_EQ(odd.users[0], Bytes(16, 0)) << "skipped user data must not leave stale bytes";

  // Version 9 refuses user data when none is configured.
  q_->userdata_length = 0;
  Builder m;
  m.u16(0).u16(2).u16(1).u16(56);
  Builder v9;
  v9.u32(0x4e1157a7).u16(9).u16(8).str(std::string(m.b.begin(), m.b.end()));
  // The record is complete, with 4 bytes of user data and a trailer, so the error can come only
  // from the data being unwanted.
  v9.rec(7, "x").u32(1).u32(4).zeros(4).u16(0);
  WriteAll(Path("v9ud.bin"), v9.b);
  Loaded l9 = Load(Path("v9ud.bin"));
  EXPECT_EQ(l9.last, QELSDK_ERRRDFILE);
}

TEST_F(StatFileTest, OversizedBlobIsRejected) {
  Builder b;
  // After the zero user-data length come min, max, avg and then the block length, here the largest
  // 32-bit value with no block behind it.
  b.u32(0x4e1157a7).u16(14).rec(88, "R").zeros(56).u32(0).u32(1).u32(2).u32(3).u32(0xffffffffu);
  WriteAll(Path("blob.bin"), b.b);
  Loaded l = Load(Path("blob.bin"));
  EXPECT_EQ(l.last, -1);
  EXPECT_EQ(l.errcode, QELSDK_ERRRDFILE);
}

// Host file functions over stdio that count their calls.
int g_host_calls = 0;
void *HostOpen(QELSDK, const char *path, int) { ++g_host_calls; return fopen(path, "rb"); }
void *HostCreate(QELSDK, const char *path, int) { ++g_host_calls; return fopen(path, "wb"); }
int HostRead(QELSDK, void *f, void *buf, int n) {
  ++g_host_calls;
  // A short read at the end of the file is returned as the smaller count, down to 0.
  return static_cast<int>(fread(buf, 1, static_cast<size_t>(n), static_cast<FILE *>(f)));
}
int HostWrite(QELSDK, void *f, const void *buf, int n) {
  ++g_host_calls;
  return static_cast<int>(fwrite(buf, 1, static_cast<size_t>(n), static_cast<FILE *>(f)));
}
int HostClose(QELSDK, void *f) { ++g_host_calls; return fclose(static_cast<FILE *>(f)) == 0 ? 0 : 11; }

TEST_F(StatFileTest, HostFileFunctions) {
  // The set is accepted as a whole or not at all: one missing function gives -1.
  EXPECT_EQ(qelsdk_set_iofunc(q_, HostOpen, HostCreate, nullptr, HostWrite, HostClose), -1);
  ASSERT_EQ(qelsdk_set_iofunc(q_, HostOpen, HostCreate, HostRead, HostWrite, HostClose), 0);
  EXPECT_EQ(q_->stat_io.user_io, 1);
  std::vector<TestRecord> recs = Sample();
  g_host_calls = 0;
  ASSERT_EQ(Save(Path("host.bin"), recs), QELSDK_OK);
  EXPECT_EQ(g_host_calls, 0) << "a path without .gz is written plain";
  ASSERT_EQ(Save(Path("host.gz"), recs), QELSDK_OK);
  EXPECT_GT(g_host_calls, 0) << "a .gz path goes through the installed functions";
  // The host functions here write uncompressed bytes.
  EXPECT_EQ(ReadAll(Path("host.gz")), ReadAll(Path("host.bin")));
  Loaded l = Load(Path("host.gz"));
  EXPECT_EQ(l.last, 0);
  EXPECT_EQ(l.recs.size(), recs.size());
}

// A child process holds a whole-file write lock until the parent closes the
// pipe.
class LockHolder {
 public:
  explicit LockHolder(const std::string &path) {
    int ready[2];
    if (pipe(ready) != 0 || pipe(release_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(path.c_str(), O_RDWR | O_CREAT, 0640);
      // Zero initialisation leaves start and length at 0, and a length of 0 extends the lock to
      // the end of the file however large it grows.
      struct flock fl{};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      char c = (fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0) ? 'y' : 'n';
      // Sent after the lock attempt, so the parent cannot continue before the outcome is settled.
      if (write(ready[1], &c, 1) != 1) _exit(1);
      // The child drops its own copy of the write end. Otherwise the read below would never see
      // the end of the pipe and the child would wait forever.
      close(release_[1]);
      if (read(release_[0], &c, 1) < 0) _exit(1);
      // _exit ends the child without running the exit handlers or flushing the output buffers
      // inherited from the test process. Ending the process also releases the lock.
      _exit(0);
    }
    // With the parent's copy closed, the read below returns 0 if the child dies before it answers,
    // and locked_ stays false.
    close(ready[1]);
    close(release_[0]);
    char c = 0;
    locked_ = read(ready[0], &c, 1) == 1 && c == 'y';
    close(ready[0]);
  }
  ~LockHolder() {
    // Closing comes before waiting, since the child exits only when this end is closed. After
    // waitpid the lock is gone and the file can be used again.
    close(release_[1]);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool locked() const { return locked_; }

 private:
  int release_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool locked_ = false;
};

TEST_F(StatFileTest, TryLockFailsAtOnceOnALockedFile) {
  std::vector<TestRecord> recs{Make(7, "locked", 1)};
  for (const char *name : {"lock.bin", "lock.gz"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(Save(Path(name), recs), QELSDK_OK);
    const Bytes before = ReadAll(Path(name));
    // Lives for one round of the loop, so the lock on the first file is released before the second
    // file is handled.
    LockHolder holder(Path(name));
    ASSERT_TRUE(holder.locked());
    q_->try_lock = 1;
    int err = 0;
    EXPECT_EQ(qelsdk_save_init(q_, Path(name).c_str(), &err), nullptr);
    EXPECT_EQ(err, QELSDK_ERROPFILE);
    EXPECT_EQ(ReadAll(Path(name)), before) << "a locked file must not be truncated or removed";
    // Loading must fail as well, because a write lock excludes readers too.
    Loaded l = Load(Path(name));
    EXPECT_EQ(l.init_error, QELSDK_ERROPFILE);
    // Put back so that the next round's Save() runs with the default setting.
    q_->try_lock = 0;
  }
}

}  // namespace
