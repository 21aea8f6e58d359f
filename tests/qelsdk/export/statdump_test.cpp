// The statdump program, run as a separate process on files the library
// writes.

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "qelsdk.h"
#include "qelsdk_statfile.h"
#include "qelsdk_statfile_internal.h"

namespace {

using orlinde_test::CommandResult;
using orlinde_test::Numbered;
using orlinde_test::ShellQuote;
using orlinde_test::TempDir;

// The directory macro must expand to a string literal, since it is joined to the path at compile
// time. The usage test expects this exact path in the program's message, so both have to use this
// one constant.
const std::string kStatdump = ORLINDE_BINARY_DIR "/qelsdk/export/statdump";

struct Result {
  int status = -1;
  std::string out, err;
};

// Runs statdump with TZ=UTC so that SUMMARY times print predictably; its
// standard error passes through a file in `dir`.
Result Dump(const TempDir &dir, const std::vector<std::string> &args) {
  // Setting TZ through env affects the child process alone; the test process keeps its own time
  // zone.
  std::vector<std::string> words = {"env", "TZ=UTC", kStatdump};
  words.insert(words.end(), args.begin(), args.end());
  std::string cmd = orlinde_test::ShellCommand(words);
  const std::string err = dir.file("err");
  // The redirection is added after the command line is built, so that the shell reads it as syntax
  // and not as one more argument to statdump.
  cmd += " 2>";
  cmd += ShellQuote(err);
  const CommandResult run = orlinde_test::RunCommand(cmd);
  // The error file can be read only once the command has ended. Each call reuses the same file
  // name, so its text is copied into the result here.
  return {run.status, run.out, orlinde_test::ReadFile(err)};
}

// Formats a time in UTC to match the TZ=UTC that Dump gives the program; 1000000000 becomes "Sun
// Sep  9 01:46:40 2001".
std::string Asctime(time_t t) {
  struct tm tmv;
  char buf[64];
  gmtime_r(&t, &tmv);
  asctime_r(&tmv, buf);
  std::string s(buf);
  s.pop_back();  // newline
  return s;
}

// A RAW payload: a 128-byte name, then little-endian 32-bit words.
std::vector<unsigned char> Payload(const std::vector<uint32_t> &words, size_t total) {
  // The zero fill pads the name with NULs. `total` must be at least 12, because the name is copied
  // without a check.
  std::vector<unsigned char> p(total, 0);
  memcpy(p.data(), "payload-name", 12);
  // A word is stored only if all four of its bytes fit. With a total of 136, words 0 and 1 end at
  // 132 and 136 and both go in; with a total of 50 none does, and the payload is cut off inside
  // the name.
  for (size_t i = 0; i < words.size() && 128 + 4 * i + 4 <= total; ++i)
    qelsdk_put_u32le(&p[128 + 4 * i], words[i]);
  return p;
}

class StatdumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    q_ = qelsdk_init(0);
    ASSERT_NE(q_, nullptr);
  }
  void TearDown() override { qelsdk_close(q_); }

  // Owns the bytes that `r` points to. Tests fill in the counters and extension values, while
  // Write sets the token, the feature and the payload pointers.
  struct Rec {
    uint8_t feature;
    std::string token;
    std::vector<unsigned char> blob;
    STAT_RECORD r{};
  };

  // The pointers are set afresh on each call, so one vector can be written to several files. A
  // failed ASSERT leaves only this function, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  void Write(const std::string &path, std::vector<Rec> &recs) {
    int err = 0;
    SAVE_STAT_HANDLE h = qelsdk_save_init(q_, path.c_str(), &err);
    ASSERT_NE(h, nullptr) << err;
    for (Rec &x : recs) {
      x.r.token = x.token.data();
      // The length includes the terminating NUL, so "hello" is stored with 6.
      x.r.tok_len = static_cast<uint16_t>(x.token.size() + 1);
      x.r.feature = x.feature;
      if (x.feature == 106) {
        x.r.ext_value.extRaw.rawdata = x.blob.empty() ? nullptr : x.blob.data();
        x.r.ext_value.extRaw.rawdata_len = static_cast<uint32_t>(x.blob.size());
      } else if (x.feature == 88) {
        x.r.ext_value.extRule.binary = x.blob.data();
        x.r.ext_value.extRule.len_binary = static_cast<uint32_t>(x.blob.size());
      }
      ASSERT_EQ(qelsdk_save_record(h, &x.r), QELSDK_OK) << x.token;
    }
    ASSERT_EQ(qelsdk_save_finish(h, QELSDK_OK), QELSDK_OK);
  }

  QELSDK q_ = nullptr;
  TempDir dir_{"statdump_test"};
};

TEST_F(StatdumpTest, PrintsHeaderAndEveryKindOfLine) {
  std::vector<Rec> recs(12);
  recs[0] = {7, "hello", {}, {}};
  // The values follow the order of the struct's members, but the expected line has the first one
  // third: 5, 2, 3, 1 prints as 2, 3, 5, 1. The later records that set only `total` show it in
  // that third place too.
  recs[0].r.common_value.cnt = {5, 2, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  recs[1] = {5, "192.0.2.1", {}, {}};
  recs[1].r.common_value.cnt.total = 1;
  recs[1].r.ext_value.extIP.cnt = {1, 2, 3, 4, 5, 6};
  recs[1].r.ext_value.extIP.ext_cnt = {7, 8, 9, 10, 11, 12, 13};
  recs[2] = {2, "example.org", {}, {}};
  recs[2].r.ext_value.extDom = {1, 2, 3, 4, 5, 6, 7};
  // The explicit length keeps the NUL bytes in the token. These four bytes are expected to print
  // as the number 1, and the blob only as its size, 3, at the end of the line.
  recs[3] = {88, std::string("\x01\x00\x00\x00", 4), {1, 2, 3}, {}};
  recs[3].r.ext_value.extRule.min = 4;
  recs[3].r.ext_value.extRule.max = 90;
  recs[3].r.ext_value.extRule.avg = 33;
  std::vector<uint32_t> api;
  for (uint32_t i = 1; i <= 20; ++i) api.push_back(i * 3);
  // 128 bytes of name plus 20 words of 4 bytes make 208. API_short below has only two words, and
  // is expected to fall back to the generic binary line.
  recs[4] = {106, "API_calls", Payload(api, 208), {}};
  recs[5] = {106, "ASSERT_lua", Payload({17, 4}, 136), {}};
  const float latency = 1.5f;
  uint32_t bits;
  // Payload takes 32-bit words, so the float travels as its bit pattern; the second SERVER value
  // must print as 1.500000.
  memcpy(&bits, &latency, 4);
  recs[6] = {106, "SERVER_198.51.100.1", Payload({250, bits, 12}, 140), {}};
  recs[7] = {106, "FEEDBACK_spam", Payload({}, 128), {}};
  recs[8] = {106, "CUSTOM", Payload({1}, 50), {}};
  recs[9] = {106, "API_short", Payload({1, 2}, 136), {}};
  // A record without a payload must print nothing: twelve records are written, but `want` has
  // eleven lines.
  recs[10] = {106, "NOPAYLOAD", {}, {}};
  recs[11] = {97, "SUMMARY", {}, {}};
  recs[11].r.ext_value.extSummary.stats_start_time = 1000000000;
  recs[11].r.ext_value.extSummary.stats_end_time = 1000003600;
  recs[11].r.common_value.cnt.total = 77;
  ASSERT_NO_FATAL_FAILURE(Write(dir_.file("all.bin"), recs));
  ASSERT_NO_FATAL_FAILURE(Write(dir_.file("all.gz"), recs));

  std::string api_line = "API_calls";
  for (uint32_t w : api) api_line += Numbered(", ", w);
  const std::vector<std::string> want = {
      "WORD, hello, 2, 3, 5, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9",
      "IP, 192.0.2.1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, "
      "12, 13",
      "DOMAIN, example.org, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7",
      "RULE, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 90, 33, 3",
      api_line,
      "ASSERT_lua, 17, 4",
      "SERVER_198.51.100.1, 250, 1.500000, 12",
      "FEEDBACK_spam",
      "CUSTOM, 50 bytes of binary data",
      "API_short, 136 bytes of binary data",
      "SUMMARY, SUMMARY, 0, 0, 77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, " + Asctime(1000000000) + ", " +
          Asctime(1000003600),
  };
  for (const char *name : {"all.bin", "all.gz"}) {
    SCOPED_TRACE(name);
    Result r = Dump(dir_, {dir_.file(name)});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = orlinde_test::SplitLines(r.out);
    ASSERT_EQ(lines.size(), 54u + want.size());
    EXPECT_EQ(lines[0], "# Format of this file is following for the most of features: ");
    EXPECT_EQ(lines[53], "#      finish time of procesing");
    for (size_t i = 0; i < want.size(); ++i)
      EXPECT_EQ(lines[54 + i], want[i]) << "line " << 54 + i;
  }
  // Output that cannot be written is not a success.
  const CommandResult full = orlinde_test::RunCommand(
      orlinde_test::ShellCommand({kStatdump, dir_.file("all.bin")}) + " >/dev/full 2>/dev/null");
  // /dev/full fails every write with ENOSPC. The same file was dumped with status 0 above, so only
  // the output can be the cause.
  EXPECT_EQ(full.status, QELSDK_ERRWRFILE);
}

TEST_F(StatdumpTest, UsageAndFileErrors) {
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{}, {"a", "b"}}) {
    Result r = Dump(dir_, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Usage: " + kStatdump + " <stat file>\n");
  }
  orlinde_test::WriteFile(dir_.file("junk.bin"), "not a statistics file");
  orlinde_test::WriteFile(dir_.file("empty.bin"), "");
  // Gzip files that fail to decompress: a wrong CRC, a corrupt stream.
  const orlinde_test::CommandResult gz = orlinde_test::RunPython(
      "import gzip, sys\n"
      "d = gzip.compress(b'statistics ' * 50)\n"
      "open(sys.argv[1], 'wb').write(d[:-8] + bytes(4) + d[-4:])\n"
      "open(sys.argv[2], 'wb').write(d[:10] + b'\\xff' * 40)\n",
      {dir_.file("badcrc.gz"), dir_.file("corrupt.gz")});
  // The first file has the CRC in its gzip trailer zeroed but keeps the length; the second follows
  // a valid 10-byte header with 0xff bytes, which select a reserved deflate block type.
  ASSERT_EQ(gz.status, 0) << gz.out;
  const std::string read_text = "code 5. QELSDK failed because can't read file data.";
  struct Case {
    std::string path;
    int status;
    std::string text;
    bool errno_set;  // the failing call set errno
  } cases[] = {
      {dir_.file("missing.bin"), 3, "code 3. QELSDK failed because can't open file.", true},
      {dir_.file("junk.bin"), 6,
       "code 6. QELSDK failed because specified stat file isn't in QELSDK format.", false},
      {dir_.file("empty.bin"), 9, "code 9. QELSDK failed because one of files has zero length.",
       false},
      // Read failures are not the end of the data.
      {dir_.path(), 5, read_text, true},
      {dir_.file("badcrc.gz"), 5, read_text, false},
      {dir_.file("corrupt.gz"), 5, read_text, false},
  };
  // The exit status must equal the library's error code. The directory case relies on a directory
  // opening for reading and failing only at the first read.
  for (const Case &c : cases) {
    Result r = Dump(dir_, {c.path});
    EXPECT_EQ(r.status, c.status) << c.path << ": got " << r.status << ", want " << c.status;
    EXPECT_NE(r.err.find("Error load_export statistics from " + c.path + ", " + c.text),
              std::string::npos)
        << r.err;
    // The summary line reports the library's code; it carries no errno.
    EXPECT_NE(r.err.find("(errno 0, specific err " + std::to_string(c.status) + ")"),
              std::string::npos)
        << r.err;
    // The library's own line shows errno only when the failing call set it.
    const bool stale = r.err.find("(errno 2, ") != std::string::npos &&
                       c.path != dir_.file("missing.bin");
    // Errno 2 is ENOENT, which belongs to the missing file alone; in another case it would be left
    // over from an unrelated call.
    EXPECT_FALSE(stale) << c.path << ": " << r.err;
    // The summary line legitimately says errno 0, so the search includes " at qelsdk" to match
    // only the library's own line.
    if (c.errno_set) {
      EXPECT_EQ(r.err.find("(errno 0, specific err " + std::to_string(c.status) + ") at qelsdk"),
                std::string::npos)
          << c.path << ": " << r.err;
    }
  }
}

}  // namespace
