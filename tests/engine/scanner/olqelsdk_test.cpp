// The engine's bridge to the token-scanner library: handle set-up, gzip
// statistics files, RAW counters and the per-message scanner wrapper.

#include "scanner/olqelsdk.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../qelsdk/accum/statfile_util.h"
#include "common/test_util.h"
#include "foundation/ollog.h"
#include "lua/olluamachine.h"
#include "qelsdk_base.h"
#include "qelsdk_base_internal.h"
#include "qelsdk_coding_internal.h"
#include "qelsdk_stat.h"
#include "qelsdk_tokens.h"
#include "scanner/olqelsdkscanner.h"

namespace {

using Orlinde::OLLog;
using Orlinde::OLQelsdk;
using Orlinde::OLQelsdkScanner;
using orlinde_test::ReadFile;
using orlinde_test::TempDir;

// Payload fields: counter i after the 128-byte name, little-endian.
uint32_t RawWord(const unsigned char *p, int i) { return qelsdk_get_u32le(p + 128 + 4 * i); }
// The store goes through the same fixed little-endian layout that RawWord reads, so records built
// by hand here match records the library returns, whatever the byte order of the host.
void SetRawWord(unsigned char *p, int i, uint32_t v) { qelsdk_put_u32le(p + 128 + 4 * i, v); }
// The slot holds the bit pattern of a float, not a number to convert. Copying the four bytes
// recovers it without the aliasing trouble of a pointer cast.
float RawFloat(const unsigned char *p, int i) {
  const uint32_t b = RawWord(p, i);
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}
// Clearing the whole field first matters when a longer name was there before: no tail of it
// survives. The name must be shorter than 128 bytes so that a terminating zero remains; the
// counters behind it are untouched.
void SetRawName(unsigned char *p, const char *name) {
  std::memset(p, 0, 128);
  std::memcpy(p, name, std::strlen(name));
}

// Each test gets its own directory, log and handle. dir_ is declared before log_, so the log is
// destroyed first, while its directory still exists.
class QelsdkBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    log_.setFilename(dir_.path(), "engine.log");
    log_.verbosity = 9;
  }

  // Builds a handle and prepares it, which the tests need before they post or query. The checks
  // here do not stop a test, so a null handle skips prepare() and the wrapper is still returned.
  // Pass 0 for max_scanners to get a handle without a scanner pool.
  std::unique_ptr<OLQelsdk> Make(int max_scanners = 2) {
    auto q = std::make_unique<OLQelsdk>(2, max_scanners, 1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, nullptr, nullptr, log_);
    EXPECT_NE(q->handle(), nullptr);
    if (q->handle() != nullptr) {
      EXPECT_EQ(q->prepare(), 0);
    }
    return q;
  }

  // The RAW record stored under `name`, or empty.
  std::vector<unsigned char> Raw(OLQelsdk &q, const std::string &name, uint32_t *total = nullptr) {
    // Both results start zeroed, so a query that finds nothing leaves a null data pointer and a
    // total of 0 for the code below.
    stat_value v;
    std::memset(&v, 0, sizeof v);
    stat_anyext ext;
    std::memset(&ext, 0, sizeof ext);
    // The token constants such as THERAW carry an offset that the query's feature type does not,
    // so it is subtracted before the cast.
    const int rc = qelsdk_query_feature_ext(
        q.handle(), static_cast<QELSDK_FEATURE_TYPE>(THERAW - QELSDK_FEATURE_TYPE_OFFSET),
        name.c_str(), static_cast<int>(name.size()), &v, &ext, nullptr);
    std::vector<unsigned char> out;
    if (rc == 0 && ext.extRaw.rawdata != nullptr) {
      const auto *p = static_cast<const unsigned char *>(ext.extRaw.rawdata);
      out.assign(p, p + ext.extRaw.rawdata_len);
    }
    // The record was copied out above, so the buffer can be released here. This also runs after a
    // failed query, where the zeroed pointer makes free() do nothing.
    std::free(ext.extRaw.rawdata);
    if (total != nullptr) *total = v.cnt.total;
    return out;
  }

  std::string LogText() { return ReadFile(dir_.file("engine.log")); }

  TempDir dir_{"qelsdk-bridge"};
  OLLog log_;
};

TEST_F(QelsdkBridgeTest, AssertionCountersMergeAndReadBack) {
  auto q = Make();
  q->assert2mstat("ASSERTRULESINIT_", 1, 0);
  q->assert2mstat("ASSERTRULESINIT_", 2, 5);
  // Starting at 99 shows that the query really writes both results. The two posts add up per
  // counter: 1 + 2 = 3 and 0 + 5 = 5.
  unsigned c0 = 99, c1 = 99;
  EXPECT_EQ(q->query2mstat("ASSERTRULESINIT_", c0, c1), 0);
  EXPECT_EQ(c0, 3u);
  EXPECT_EQ(c1, 5u);
  uint32_t total = 0;
  Raw(*q, "ASSERTRULESINIT_", &total);
  EXPECT_EQ(total, 20000u);  // every post counts 10000
  EXPECT_NE(LogText().find("Values of counters for assertName ASSERTRULESINIT_ are 3 and 5"),
            std::string::npos);
  // An absent record reads as zeros.
  EXPECT_EQ(q->query2mstat("ASSERTNEVER_", c0, c1), 0);
  EXPECT_EQ(c0, 0u);
}

TEST_F(QelsdkBridgeTest, ServerApiFeedbackRecords) {
  auto q = Make();
  q->server2mstat("dns1", 5, 2, 10);
  // The first post leaves 10 - 2 = 8 answered requests at an average of 5, so the new average is
  // (8 * 5 + 14) / 9 = 6. A plain mean of 5 and 14 would give 9.5.
  q->server2mstat("dns1", 14, 1, 3);
  std::vector<unsigned char> s = Raw(*q, "SERVER_dns1");
  // 208 bytes are the 128-byte name and 20 counters of 4 bytes. The check must stop the test,
  // because the reads below index into the vector without a bounds check.
  ASSERT_EQ(s.size(), 208u);
  // 10 requests, 2 time-outs: the second average weighs as one of 9.
  EXPECT_FLOAT_EQ(RawFloat(s.data(), 1), 6.0f);
  EXPECT_EQ(RawWord(s.data(), 0), 13u);
  EXPECT_EQ(RawWord(s.data(), 2), 3u);
  // A time of 0 keeps the average and still adds the counts.
  q->server2mstat("dns1", 0, 1, 1);
  s = Raw(*q, "SERVER_dns1");
  EXPECT_FLOAT_EQ(RawFloat(s.data(), 1), 6.0f);
  EXPECT_EQ(RawWord(s.data(), 0), 14u);

  // The second argument picks one of the 20 counters and the third is added to it, so slot 3 ends
  // at 7 + 1 = 8. The loop below looks at all 20 slots, to show that the post to index 20 landed
  // in none of them.
  q->api2mstat("SCORE", 3, 7);
  q->api2mstat("SCORE", 3, 1);
  q->api2mstat("SCORE", 20, 99);  // index out of range: counts nothing
  std::vector<unsigned char> a = Raw(*q, "APISCORE");
  ASSERT_EQ(a.size(), 208u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(RawWord(a.data(), i), i == 3 ? 8u : 0u) << i;

  q->feedback2mstat("spam");
  q->feedback2mstat("spam");
  uint32_t total = 0;
  std::vector<unsigned char> f = Raw(*q, "FEEDBACK_spam", &total);
  ASSERT_EQ(f.size(), 208u);
  // Feedback leaves counter 0 at zero; the posts show up in the record's total instead, 2 * 10000
  // = 20000.
  EXPECT_EQ(RawWord(f.data(), 0), 0u);
  EXPECT_EQ(total, 20000u);

  // A long name is cut at 127 characters.
  const std::string long_name(300, 'n');
  // The cut leaves one byte of the 128-byte name field for the terminating zero. What is stored is
  // ASSERT followed by 121 of the 300 letters, and the look-up must use that same shortened name.
  q->assert2mstat("ASSERT" + long_name, 1, 1);
  EXPECT_EQ(Raw(*q, ("ASSERT" + long_name).substr(0, 127)).size(), 208u);
}

// Posts one record of each kind with the counters switched off, then looks up each under the
// prefix it would be stored with: the assertion name as given, API, SERVER_ and FEEDBACK_.
TEST_F(QelsdkBridgeTest, RawCountersOffPostsNothing) {
  auto q = Make();
  q->set_raw_off(true);
  q->assert2mstat("ASSERTX_", 1, 1);
  q->api2mstat("X", 0, 1);
  q->server2mstat("x", 1, 0, 1);
  q->feedback2mstat("x");
  EXPECT_TRUE(Raw(*q, "ASSERTX_").empty());
  EXPECT_TRUE(Raw(*q, "APIX").empty());
  EXPECT_TRUE(Raw(*q, "SERVER_x").empty());
  EXPECT_TRUE(Raw(*q, "FEEDBACK_x").empty());
}

// Calls the merge callback directly on two hand-made records, d being the target and s the source.
// A return of 1 means refused with the target unchanged, 0 means merged.
TEST_F(QelsdkBridgeTest, MergeCallbackRefusesShortOrForeignRecords) {
  std::vector<unsigned char> dst(208, 0), src(208, 0);
  SetRawName(dst.data(), "ASSERT_a");
  SetRawName(src.data(), "ASSERT_b");
  SetRawWord(dst.data(), 0, 1);
  SetRawWord(src.data(), 0, 2);
  stat_anyext d, s;
  std::memset(&d, 0, sizeof d);
  std::memset(&s, 0, sizeof s);
  d.extRaw.rawdata = dst.data();
  d.extRaw.rawdata_len = 208;
  s.extRaw.rawdata = src.data();
  s.extRaw.rawdata_len = 100;  // short: never read past its end
  EXPECT_EQ(OLQelsdk::update_rawdata_callback(nullptr, THERAW, nullptr, nullptr, &d, &s), 1);
  EXPECT_EQ(RawWord(dst.data(), 0), 1u);
  EXPECT_EQ(OLQelsdk::update_rawdata_callback(nullptr, THEIP, nullptr, nullptr, &d, &s), 1);
  s.extRaw.rawdata_len = 208;
  // With the full length the same source is accepted: 1 + 2 = 3, and the target takes over the
  // source's name.
  EXPECT_EQ(OLQelsdk::update_rawdata_callback(nullptr, THERAW, nullptr, nullptr, &d, &s), 0);
  EXPECT_EQ(RawWord(dst.data(), 0), 3u);
  EXPECT_STREQ(reinterpret_cast<const char *>(dst.data()), "ASSERT_b");
  // FEEDBACK and unknown names change no counter but take the source name.
  SetRawName(src.data(), "FEEDBACK_z");
  EXPECT_EQ(OLQelsdk::update_rawdata_callback(nullptr, THERAW, nullptr, nullptr, &d, &s), 0);
  // The source still holds 2 in counter 0, so a target that stays at 3 shows that nothing was
  // added under this name.
  EXPECT_EQ(RawWord(dst.data(), 0), 3u);
  EXPECT_STREQ(reinterpret_cast<const char *>(dst.data()), "FEEDBACK_z");
}

// Lists file names that begin with the prefix; rfind with position 0 tests just the start of the
// name. Directory order is unspecified, so callers use the count, or the first entry once they
// know there is exactly one.
std::vector<std::string> Matching(const std::string &dir, const std::string &prefix) {
  std::vector<std::string> out;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.rfind(prefix, 0) == 0) out.push_back(n);
  }
  return out;
}

TEST_F(QelsdkBridgeTest, WriteMstatGzipFilesAndTheWaitingLimit) {
  auto q = Make();
  q->assert2mstat("ASSERTW_", 4, 2);
  const std::string up = dir_.file("upload");
  ASSERT_EQ(mkdir(up.c_str(), 0700), 0);
  EXPECT_EQ(q->write_mstat(up, 0), 0);
  std::vector<std::string> files = Matching(up, "mstat");
  ASSERT_EQ(files.size(), 1u);
  const std::string path = up + "/" + files[0];
  EXPECT_EQ(files[0].size(), std::string("mstatXXXXXXXX.gz").size());
  EXPECT_EQ(orlinde_test::RunCommand("gzip -t " + orlinde_test::ShellQuote(path)).status, 0);
  // Reading the file back by record type and name checks its content as well as the gzip framing:
  // counter 0 must still hold the 4 posted above.
  auto recs = statfile_util::ReadStatFile(path);
  auto it = recs.find({106, "ASSERTW_"});
  ASSERT_NE(it, recs.end());
  ASSERT_EQ(it->second.raw.size(), 208u);
  EXPECT_EQ(RawWord(it->second.raw.data(), 0), 4u);

  // From here on saves use the error prefix. The earlier mstat file stays, which is why the counts
  // below add up both prefixes.
  q->set_error_naming(true);
  q->assert2mstat("ASSERTW_", 1, 1);
  EXPECT_EQ(q->write_mstat(up, 0), 0);
  EXPECT_EQ(Matching(up, "error").size(), 1u);

  // 2 files wait; with 47 more (49 in all) one more is written, with 50 none.
  for (int i = 0; i < 47; ++i) orlinde_test::WriteFile(up + "/mstat-wait" + std::to_string(i), "");
  q->assert2mstat("ASSERTW_", 1, 1);
  q->write_mstat(up, 0);
  EXPECT_EQ(Matching(up, "error").size() + Matching(up, "mstat").size(), 50u);
  // Fresh data is posted before this save too, so that the missing 51st file is due to the limit
  // and not to having nothing new to save.
  q->assert2mstat("ASSERTW_", 1, 1);
  q->write_mstat(up, 0);
  EXPECT_EQ(Matching(up, "error").size() + Matching(up, "mstat").size(), 50u);
}

// A process killed in the middle of the save (here by the file-size limit,
// SIGXFSZ, at the first bytes written) leaves no file the uploader or the
// merge would take: the upload name appears only for a complete file.
TEST_F(QelsdkBridgeTest, KilledSaveLeavesNoUploadFile) {
  auto q = Make();
  q->assert2mstat("ASSERTK_", 3, 1);
  const std::string up = dir_.file("upload");
  ASSERT_EQ(mkdir(up.c_str(), 0700), 0);
  for (const bool errorNaming : {false, true}) {
    q->set_error_naming(errorNaming);
    // The child works on its own copy of the handle. Its death therefore leaves the parent's
    // counters intact for the next round and for the undisturbed save at the end.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The default action must be in force: were the signal ignored, the write would just return
      // an error and the process would live on.
      signal(SIGXFSZ, SIG_DFL);
      struct rlimit rl = {4, 4};
      setrlimit(RLIMIT_FSIZE, &rl);
      q->write_mstat(up, 0);
      // Reached only if the save was not killed. _exit keeps the child from running the test
      // framework's own shutdown and the fixture's clean-up of the shared directory.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Without this check the empty listings below would prove nothing, since the child might have
    // ended before it wrote anything.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ)
        << "the save must be cut short; status " << status;
    EXPECT_TRUE(Matching(up, "mstat").empty()) << orlinde_test::ShowList(Matching(up, "mstat"));
    EXPECT_TRUE(Matching(up, "error").empty()) << orlinde_test::ShowList(Matching(up, "error"));
  }
  // An undisturbed save still gives one complete upload file.
  q->set_error_naming(false);
  EXPECT_EQ(q->write_mstat(up, 0), 0);
  const auto files = Matching(up, "mstat");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(orlinde_test::RunCommand("gzip -t " + orlinde_test::ShellQuote(up + "/" + files[0])).status, 0);
}

TEST_F(QelsdkBridgeTest, QuietLibraryBelowVerbosityFive) {
  // The level is read and set without a handle, so it outlives the objects in this test. It is
  // saved here and put back at the end for the tests that follow.
  const int saved = qelsdk_get_syslog_level();
  qelsdk_syslog_level(7);
  OLLog quiet;
  quiet.verbosity = 4;
  {
    OLQelsdk q(1, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
               nullptr, quiet);
    EXPECT_EQ(qelsdk_get_syslog_level(), 0);
  }
  // Back to 7, because the first object left the level at 0. The second one logs at verbosity 9
  // and must leave the 7 alone.
  qelsdk_syslog_level(7);
  {
    OLQelsdk q(1, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
               nullptr, log_);
    EXPECT_EQ(qelsdk_get_syslog_level(), 7);
  }
  qelsdk_syslog_level(saved);
}

TEST_F(QelsdkBridgeTest, ScannerWrapperLifecycle) {
  // A pool of one makes the last step meaningful: a second wrapper can get a scanner only after
  // the first has given it back.
  auto q = Make(1);
  Orlinde::OLLuaMachine machine;
  int context = 0;
  OLQelsdkScanner s(q.get(), &context, QELSDK_SCAN_EMAIL, 0, &machine, log_);
  ASSERT_NE(s.scanner(), nullptr);
  EXPECT_EQ(s.post_token(THEWORD, "bridgeword", 10), 0);
  EXPECT_EQ(s.process_chunk("Subject: x\r\n\r\nbody\r\n", 20, &context), 0);
  s.eof_process_message();
  EXPECT_EQ(s.end_process_message(0), 0);
  // Ending the message detaches the scanner, so the wrapper can no longer hand out one that
  // another message may be using.
  EXPECT_EQ(s.scanner(), nullptr);
  // The token was counted into the global tables.
  stat_value v;
  std::memset(&v, 0, sizeof v);
  EXPECT_EQ(qelsdk_query_feature(q->handle(),
                                 static_cast<QELSDK_FEATURE_TYPE>(THEWORD - QELSDK_FEATURE_TYPE_OFFSET),
                                 "bridgeword", 10, &v, nullptr),
            0);
  EXPECT_GE(v.cnt.total, 1u);
  // The pool's only scanner came back: a second message can take it.
  OLQelsdkScanner again(q.get(), nullptr, QELSDK_SCAN_EMAIL, 0, nullptr, log_);
  EXPECT_NE(again.scanner(), nullptr);
  EXPECT_EQ(again.end_process_message(1), 0);
}

TEST_F(QelsdkBridgeTest, ScannerWrapperWithoutScanner) {
  // No handle: nothing started, nothing logged, every call answers 0.
  OLQelsdkScanner none(nullptr, nullptr, 0, 0, nullptr, log_);
  EXPECT_EQ(none.scanner(), nullptr);
  EXPECT_EQ(none.process_chunk("x", 1, nullptr), 0);
  EXPECT_EQ(none.post_token(THEWORD, "x", 1), 0);
  none.eof_process_message();
  EXPECT_EQ(none.end_process_message(0), 0);
  // A handle without a scanner pool: the start fails and is logged.
  auto q = Make(0);
  OLQelsdkScanner failed(q.get(), nullptr, 0, 0, nullptr, log_);
  EXPECT_EQ(failed.scanner(), nullptr);
  EXPECT_NE(LogText().find("qelsdk_start_process_message failed"), std::string::npos);
  // Ending a message whose start failed still answers 0, so callers need no separate path for it.
  EXPECT_EQ(failed.end_process_message(0), 0);
}

}  // namespace
