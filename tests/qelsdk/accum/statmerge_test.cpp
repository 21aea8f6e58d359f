// The statmerge program, run as a separate process, and its merge, filter
// and move functions called directly.

#include "statmerge.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "qelsdk_dirtools.h"
#include "statfile_util.h"

namespace {

using orlinde_test::ReadFile;
using orlinde_test::ShellCommand;
using orlinde_test::ShellQuote;
using orlinde_test::TempDir;
using orlinde_test::WriteFile;
using namespace statfile_util;

const std::string kStatmerge = ORLINDE_BINARY_DIR "/qelsdk/accum/statmerge";
const std::string kStatdump = ORLINDE_BINARY_DIR "/qelsdk/export/statdump";

struct ToolRun {
  int status = -1;
  std::string out, err;
};

ToolRun Statmerge(const TempDir &d, const std::vector<std::string> &args) {
  std::vector<std::string> words = {kStatmerge};
  words.insert(words.end(), args.begin(), args.end());
  const std::string err = d.file("stderr.txt");
  const orlinde_test::CommandResult r =
      orlinde_test::RunCommand(ShellCommand(words) + " 2>" + ShellQuote(err));
  return {r.status, r.out, ReadFile(err)};
}

std::vector<std::string> Names(const std::string &dir) {
  std::vector<std::string> out;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path().filename().string());
  return out;
}

bool Contains(const std::string &hay, const std::string &needle) {
  return hay.find(needle) != std::string::npos;
}

class StatmergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(d_.path().empty());
    upd_ = d_.file("upd");
    ASSERT_EQ(mkdir(upd_.c_str(), 0700), 0);
    stat_ = d_.file("merged.gz");
  }
  TempDir d_{"statmerge"};
  std::string upd_, stat_;
};

TEST_F(StatmergeTest, CommandLineErrors) {
  const std::string notdir = d_.file("plain");
  WriteFile(notdir, "x");
  struct Case {
    std::vector<std::string> args;
    const char *stderr_has;
  } cases[] = {
      {{}, "Usage: "},
      {{stat_}, "Usage: "},
      {{"-x", stat_, upd_}, "Usage: "},
      {{"-s", "0", stat_, upd_}, "Invalid timeout value: 0\nUsage: "},
      {{"-r", "-5", stat_, upd_}, "Invalid timeout value: -5\n"},
      {{"-m"}, "Usage: "},
      {{"-ox", stat_, upd_}, "Usage: "},
      {{upd_, upd_}, "Error: statistics file or updates directory path is invalid or inaccessible\n"},
      {{stat_, notdir}, "Error: statistics file or updates directory path is invalid or inaccessible\n"},
      {{"-m", notdir, stat_, upd_}, "Error: move directory path is invalid or inaccessible\n"},
      {{"-t", d_.file("none"), stat_, upd_}, "Error: trash files directory path is invalid or inaccessible\n"},
      {{stat_, upd_, notdir}, "Error: send files directory path is invalid or inaccessible\n"},
      {{stat_, upd_, upd_, "url", "extra"}, "Error: too many arguments\n"},
      {{"-aa", d_.file("abn"), stat_, upd_}, "Please, define file with CDB or CSV abnormal statistics.\n"},
  };
  for (const Case &c : cases) {
    const ToolRun r = Statmerge(d_, c.args);
    EXPECT_EQ(r.status, 1) << orlinde_test::ShowList(c.args);
    EXPECT_TRUE(Contains(r.err, c.stderr_has))
        << orlinde_test::ShowList(c.args) << ": got " << r.err;
  }
  // The usage text names the program and its options in full.
  const ToolRun r = Statmerge(d_, {});
  EXPECT_TRUE(Contains(r.err, "Usage: " + kStatmerge + " [-m  <dir to move processed files>]\n"));
  EXPECT_TRUE(Contains(r.err, "[<ipscanner url>]\n"));
}

TEST_F(StatmergeTest, RunOnceMergesAccumulatesAndDeletes) {
  ASSERT_TRUE(WriteStatFile(upd_ + "/u1", {{kWord, "cheap", 2, 0, 2, {}}, {kIP, "10.0.0.1", 1, 1, 0, {}}}));
  ASSERT_TRUE(WriteStatFile(upd_ + "/u2", {{kWord, "cheap", 3, 1, 2, {}}, {kWord, "hello", 4, 4, 0, {}}}));
  ToolRun r = Statmerge(d_, {"-o", stat_, upd_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "Processing statistics from " + upd_ + "/u1\n"));
  EXPECT_TRUE(Contains(r.out, "Statistics successfully updated from " + upd_ + "/u2\n"));
  EXPECT_TRUE(Contains(r.out, "Could not load statistics file " + stat_ + ". New file will be created\n"));
  EXPECT_TRUE(Contains(r.out, "Processed update files will be deleted .\n"));
  EXPECT_TRUE(Contains(r.out, "Statistics will be saved each 300 and 3600 seconds.\n"));
  EXPECT_TRUE(Contains(r.out, "QELSDK statistics accumulating program finished."));
  EXPECT_TRUE(Names(upd_).empty());
  EXPECT_EQ(orlinde_test::RunCommand("gzip -t " + ShellQuote(stat_)).status, 0);
  auto m = ReadStatFile(stat_);
  EXPECT_EQ(m[Key(kWord, "cheap")], C(5, 1, 4));
  EXPECT_EQ(m[Key(kWord, "hello")], C(4, 4, 0));
  EXPECT_EQ(m[Key(kIP, "10.0.0.1")], C(1, 1, 0));

  // A second run starts from the accumulated file.
  ASSERT_TRUE(WriteStatFile(upd_ + "/u3", {{kWord, "cheap", 1, 0, 1, {}}}));
  r = Statmerge(d_, {"-o", stat_, upd_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(Contains(r.out, "Could not load statistics file"));
  m = ReadStatFile(stat_);
  EXPECT_EQ(m[Key(kWord, "cheap")], C(6, 1, 5));
  EXPECT_EQ(m[Key(kWord, "hello")], C(4, 4, 0));
}

TEST_F(StatmergeTest, ProcessedFilesMovedFailedFilesTrashed) {
  const std::string moved = d_.file("moved"), trash = d_.file("trash");
  ASSERT_EQ(mkdir(moved.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(trash.c_str(), 0700), 0);
  ASSERT_TRUE(WriteStatFile(upd_ + "/good", {{kWord, "w", 1, 0, 1, {}}}));
  WriteFile(upd_ + "/bad", std::string("\xa7\x57\x11\x4e\x0e\x00garbage-after-header", 26));
  const ToolRun r = Statmerge(d_, {"-m", moved, "-t", trash, "-o", stat_, upd_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "Processed update files will be moved to " + moved + ".\n"));
  EXPECT_TRUE(Contains(r.err, "Error updating statistics from " + upd_ + "/bad, QELSDK error code: "));
  EXPECT_TRUE(Names(upd_).empty());
  ASSERT_EQ(Names(moved).size(), 1u);
  ASSERT_EQ(Names(trash).size(), 1u);
  EXPECT_EQ(Names(moved)[0].rfind("stat", 0), 0u);
  // The moved file is the processed update file, unchanged.
  EXPECT_EQ(ReadStatFile(moved + "/" + Names(moved)[0])[Key(kWord, "w")], C(1, 0, 1));
  EXPECT_TRUE(Contains(ReadFile(trash + "/" + Names(trash)[0]), "garbage-after-header"));
}

TEST_F(StatmergeTest, ErrorRecordsOnlyInTheErrorFile) {
  const uint8_t kError = static_cast<uint8_t>(qelsdk_string_to_feature("ERROR"));
  ASSERT_NE(kError, 0);
  const std::string errfile = d_.file("errors.stat");
  ASSERT_TRUE(WriteStatFile(upd_ + "/u", {{kError, "decode failure", 3, 0, 0, {}},
                                          {kWord, "plain", 1, 1, 0, {}}}));
  const ToolRun r = Statmerge(d_, {"-e", errfile, "-o", stat_, upd_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "Enable check for \"error\" records.\n"));
  auto main_recs = ReadStatFile(stat_);
  auto err_recs = ReadStatFile(errfile);
  EXPECT_EQ(main_recs.count(Key(kError, "decode failure")), 0u);
  EXPECT_EQ(main_recs[Key(kWord, "plain")], C(1, 1, 0));
  EXPECT_EQ(err_recs[Key(kError, "decode failure")].total, 3u);
  EXPECT_EQ(err_recs.count(Key(kWord, "plain")), 0u);
}

TEST_F(StatmergeTest, AbnormalRecordsFromAReferenceListBuiltFromText) {
  const std::string csv = d_.file("ref.txt"), cdb = d_.file("ref.cdb"), abn = d_.file("abn.stat");
  WriteFile(csv, "cheap 0;3\nfree 5;0\nnosemi 7\n");
  ASSERT_TRUE(WriteStatFile(upd_ + "/u", {{kWord, "cheap", 1, 0, 1, {}},
                                          {kWord, "free", 1, 0, 1, {}},
                                          {kWord, "hamword", 2, 2, 0, {}}}));
  const ToolRun r = Statmerge(d_, {"-ac", csv, "-a", cdb, "-aa", abn, "-o", stat_, upd_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "Enable check for \"abnormal\" records.\n"));
  // The reference database is what tinycdb's own tool reads.
  EXPECT_EQ(orlinde_test::RunCommand("cdb -q " + ShellQuote(cdb) + " cheap").out, "0;3");
  EXPECT_EQ(orlinde_test::RunCommand("cdb -q " + ShellQuote(cdb) + " free").out, "5;0");
  auto abnormal = ReadStatFile(abn);
  EXPECT_EQ(abnormal.size(), 1u);
  EXPECT_EQ(abnormal[Key(kWord, "cheap")], C(1, 0, 1));
  // Abnormal records stay in the main file too.
  auto main_recs = ReadStatFile(stat_);
  EXPECT_EQ(main_recs.size(), 3u);
}

TEST(StatmergeReference, DatabaseMadeByTheCdbToolIsRead) {
  TempDir d("statmerge-cdb");
  const std::string db = d.file("ref.cdb");
  // tinycdb's input format: +klen,dlen:key->data, an empty line at the end.
  const std::string input = "+4,3:spam->4;0\n+3,3:ham->0;2\n+4,2:half->3;\n+3,3:odd->;;;\n\n";
  const orlinde_test::CommandResult made =
      orlinde_test::RunCommand("cdb -c " + ShellQuote(db), input);
  ASSERT_EQ(made.status, 0);
  ASSERT_EQ(statmerge_open_reference(db.c_str()), 0);
  struct Case {
    const char *token;
    uint32_t ham, spam;
    int want;  // 0 abnormal
  } cases[] = {
      {"spam", 1, 0, 0},    // listed as spam, counted as ham
      {"spam", 0, 1, 1},    // agrees
      {"ham", 0, 1, 0},     // listed as ham, counted as spam
      {"ham", 1, 0, 1},
      {"half", 2, 0, 0},    // spam count 3, ham count empty = 0
      {"odd", 5, 5, 1},     // zero on both sides of the semicolon
      {"absent", 9, 9, 1},
  };
  for (const Case &c : cases) {
    std::string tok = c.token;
    STAT_RECORD rec;
    std::memset(&rec, 0, sizeof rec);
    rec.token = tok.data();
    rec.tok_len = static_cast<uint16_t>(tok.size() + 1);
    rec.common_value.cnt.ham = c.ham;
    rec.common_value.cnt.spam = c.spam;
    EXPECT_EQ(checkCDB_abnormal(&rec), c.want) << c.token << " ham " << c.ham << " spam " << c.spam;
  }
  statmerge_close_reference();
  // Without a database nothing is looked up.
  std::string tok = "spam";
  STAT_RECORD rec;
  std::memset(&rec, 0, sizeof rec);
  rec.token = tok.data();
  rec.tok_len = 5;
  rec.common_value.cnt.ham = 1;
  EXPECT_EQ(checkCDB_abnormal(&rec), 1);
  EXPECT_EQ(genCDB_from_csv(d.file("missing.txt").c_str(), db.c_str()), 1);
}

// Calls the RAW merge on two payloads; returns the merged payload.
std::vector<unsigned char> Merge(std::vector<unsigned char> acc, std::vector<unsigned char> in,
                                 int *rc) {
  stat_anyext a, b;
  std::memset(&a, 0, sizeof a);
  std::memset(&b, 0, sizeof b);
  a.extRaw.rawdata = acc.data();
  a.extRaw.rawdata_len = static_cast<uint32_t>(acc.size());
  b.extRaw.rawdata = in.data();
  b.extRaw.rawdata_len = static_cast<uint32_t>(in.size());
  stat_value v1{}, v2{};
  *rc = update_rawdata_callback(nullptr, THERAW, &v1, &v2, &a, &b);
  return acc;
}

uint32_t Word(const std::vector<unsigned char> &p, int i) { return qelsdk_get_u32le(&p[128 + 4 * i]); }
float Float(const std::vector<unsigned char> &p, int i) {
  const uint32_t b = Word(p, i);
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

TEST(StatmergeRaw, MergeByKind) {
  int rc = -1;
  // SERVER: 10 requests, 2 time-outs, average 5.0, meets average 14.0.
  auto m = Merge(RawPayload("SERVER_a", {10, FloatBits(5.0f), 2}),
                 RawPayload("SERVER_b", {3, FloatBits(14.0f), 1}), &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_FLOAT_EQ(Float(m, 1), 6.0f);
  EXPECT_EQ(Word(m, 0), 13u);
  EXPECT_EQ(Word(m, 2), 3u);
  EXPECT_STREQ(reinterpret_cast<const char *>(m.data()), "SERVER_b");
  // An incoming average of 0 leaves the average; totals still add.
  m = Merge(RawPayload("SERVER", {10, FloatBits(5.0f), 2}), RawPayload("SERVER", {1, 0, 1}), &rc);
  EXPECT_FLOAT_EQ(Float(m, 1), 5.0f);
  EXPECT_EQ(Word(m, 0), 11u);
  // More time-outs than requests (corrupt): the incoming average is taken.
  m = Merge(RawPayload("SERVER", {1, FloatBits(5.0f), 9}),
            RawPayload("SERVER", {1, FloatBits(8.0f), 0}), &rc);
  EXPECT_FLOAT_EQ(Float(m, 1), 8.0f);

  std::vector<uint32_t> a(20), b(20);
  for (int i = 0; i < 20; ++i) {
    a[i] = i;
    b[i] = 100;
  }
  m = Merge(RawPayload("API_x", a), RawPayload("API_y", b), &rc);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Word(m, i), 100u + i);
  EXPECT_STREQ(reinterpret_cast<const char *>(m.data()), "API_y");

  m = Merge(RawPayload("ASSERT_1", {2, 3}), RawPayload("ASSERT_2", {5, 7}), &rc);
  EXPECT_EQ(Word(m, 0), 7u);
  EXPECT_EQ(Word(m, 1), 10u);

  m = Merge(RawPayload("FEEDBACK_1", {2, 3}), RawPayload("FEEDBACK_2", {5, 7}), &rc);
  EXPECT_EQ(Word(m, 0), 2u);
  EXPECT_STREQ(reinterpret_cast<const char *>(m.data()), "FEEDBACK_2");

  m = Merge(RawPayload("OTHER_1", {2}), RawPayload("OTHER_2", {5}), &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Word(m, 0), 2u);
  EXPECT_STREQ(reinterpret_cast<const char *>(m.data()), "OTHER_1");

  // Short payloads change nothing.
  auto shortp = RawPayload("API", a);
  shortp.resize(100);
  m = Merge(RawPayload("API", a), shortp, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Word(m, 5), 5u);

  // Wrong token type or a missing extended value.
  stat_anyext e{};
  EXPECT_EQ(update_rawdata_callback(nullptr, THEIP, nullptr, nullptr, &e, &e), 1);
  EXPECT_EQ(update_rawdata_callback(nullptr, THERAW, nullptr, nullptr, &e, nullptr), 1);
}

TEST_F(StatmergeTest, DbModePrintsActionsOfMergedApiRecords) {
  std::vector<uint32_t> counts(20, 0);
  counts[0] = 4;
  counts[19] = 9;
  ASSERT_TRUE(WriteStatFile(upd_ + "/u1", {{kRaw, "API_one_two", 1, 0, 0, RawPayload("API_one_two", counts)},
                                           {kRaw, "API_short", 1, 0, 0, RawPayload("API_short", counts)},
                                           {kRaw, "ASSERT_a_b", 1, 0, 0, RawPayload("ASSERT_a_b", {1, 2})}}));
  ToolRun r = Statmerge(d_, {"-db", "-o", stat_, upd_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(Contains(r.out, "dbaction"));  // first sight: nothing merged
  ASSERT_TRUE(WriteStatFile(upd_ + "/u2", {{kRaw, "API_one_two", 1, 0, 0, RawPayload("API_one_two", counts)},
                                           {kRaw, "API_short", 1, 0, 0, RawPayload("API_short", counts)},
                                           {kRaw, "ASSERT_a_b", 1, 0, 0, RawPayload("ASSERT_a_b", {1, 2})}}));
  r = Statmerge(d_, {"-db", "-o", stat_, upd_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "dbaction API_one_two 4 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 9\n"));
  EXPECT_TRUE(Contains(r.out, "dbaction ASSERT_a_b 1 2\n"));
  EXPECT_FALSE(Contains(r.out, "dbaction API_short"));
  auto m = ReadStatFile(stat_);
  const auto &api = m[Key(kRaw, "API_one_two")].raw;
  ASSERT_EQ(api.size(), 208u);
  EXPECT_EQ(Word(api, 0), 8u);
  EXPECT_EQ(Word(api, 19), 18u);
}

TEST_F(StatmergeTest, NewIpRecordsForwardedIntoTheSendDirectory) {
  const std::string send = d_.file("send");
  ASSERT_EQ(mkdir(send.c_str(), 0700), 0);
  // The url names a sub-directory of the send directory, form-encoded.
  ASSERT_EQ(mkdir((send + "/scanner+one%2F2").c_str(), 0700), 0);
  ASSERT_TRUE(WriteStatFile(upd_ + "/u", {{kIP, "192.0.2.7", 1, 0, 1, {}}, {kWord, "w", 1, 0, 1, {}}}));
  const ToolRun r = Statmerge(d_, {"-o", stat_, upd_, send, "scanner one/2"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string sub = send + "/scanner+one%2F2";
  std::vector<std::string> fwd;
  for (const std::string &n : Names(sub)) {
    auto recs = ReadStatFile(sub + "/" + n);
    if (!recs.empty()) fwd.push_back(n);
    for (const auto &kv : recs) EXPECT_EQ(kv.first.first, kIP) << kv.first.second;
    if (!recs.empty()) {
      EXPECT_EQ(recs[Key(kIP, "192.0.2.7")], C(1, 0, 1));
    }
  }
  EXPECT_EQ(fwd.size(), 1u);
}

// Reads the program's standard output from a pipe into `seen`, blocking,
// until `done` holds for what has been read or the pipe is closed; returns
// whether `done` holds. The program flushes after its banner and after each
// round of update files, so every step of the test waits on the program's
// own report of it, never on a clock.
bool ReadUntil(int fd, std::string *seen, const std::function<bool(const std::string &)> &done) {
  char buf[4096];
  while (!done(*seen)) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return done(*seen);
    seen->append(buf, static_cast<size_t>(n));
  }
  return true;
}

size_t Count(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(StatmergeTest, WatchesTheDirectoryUntilTerminated) {
  // Under qemu-user (the 32-bit run on a host that cannot execute i386
  // itself), a termination signal taken by the waiting main thread while the
  // save thread runs leaves the main thread with the save thread's thread
  // pointer: pthread_self() then names the save thread, joining it fails
  // with EDEADLK and the handle is closed under the final save. Real
  // kernels do not do this; the emulator cannot run this test faithfully.
  if (getenv("ORLINDE_I386_EMULATED") != nullptr)
    GTEST_SKIP() << "signals in a threaded process are not emulated faithfully by qemu-user";
  const std::string errpath = d_.file("bg-err.txt");
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int err = open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out[1], 1);
    dup2(err, 2);
    close(out[0]);
    close(out[1]);
    // Periodic saves purge the period's counters; with the default periods
    // none falls inside the test, so the final save holds every file's sum.
    execl(kStatmerge.c_str(), kStatmerge.c_str(), stat_.c_str(), upd_.c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string seen;
  // The banner is printed once the statistics are loaded; the watch starts
  // right after it and its first scan takes whatever is already there, so
  // files dropped from here on are never missed.
  ASSERT_TRUE(ReadUntil(out[0], &seen, [](const std::string &s) {
    return Contains(s, "Press Ctrl-C to exit.");
  })) << seen << ReadFile(errpath);
  uint32_t want = 0;
  for (int i = 0; i < 5; ++i) {
    // Written elsewhere and renamed in, as a scanner drops a finished file.
    const std::string tmp = d_.file("tmp" + std::to_string(i));
    ASSERT_TRUE(WriteStatFile(tmp, {{kWord, "watched", static_cast<uint32_t>(i + 1), 0, 1, {}}}));
    ASSERT_EQ(rename(tmp.c_str(), (upd_ + "/drop" + std::to_string(i)).c_str()), 0);
    want += static_cast<uint32_t>(i + 1);
  }
  // Each file is reported as merged (or as failed) as it is taken.
  // (Only what follows the banner counts: before it, a new statistics file
  // is announced with "Could not load".)
  const std::string ok = "Statistics successfully updated from ";
  const size_t banner_end = seen.find("Press Ctrl-C to exit.");
  EXPECT_TRUE(ReadUntil(out[0], &seen, [&](const std::string &s) {
    const std::string after = s.substr(banner_end);
    return Count(after, ok) >= 5 || Contains(after, "Error") || Contains(after, "Could not");
  })) << seen << ReadFile(errpath);
  EXPECT_EQ(Count(seen.substr(banner_end), ok), 5u) << seen << ReadFile(errpath);
  EXPECT_TRUE(Names(upd_).empty());
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ReadUntil(out[0], &seen, [](const std::string &) { return false; });  // to the end
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0)
                                 << "\n" << seen << ReadFile(errpath);
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(errpath);
  EXPECT_TRUE(Contains(seen, "QELSDK statistics accumulating program finished.")) << seen;
  ASSERT_EQ(orlinde_test::RunCommand("gzip -t " + ShellQuote(stat_)).status, 0)
      << seen << ReadFile(errpath);
  EXPECT_EQ(ReadStatFile(stat_)[Key(kWord, "watched")].total, want);
  // statdump prints the merged counter.
  const orlinde_test::CommandResult dump = orlinde_test::RunCommand(ShellCommand({kStatdump, stat_}));
  EXPECT_EQ(dump.status, 0);
  EXPECT_TRUE(Contains(dump.out, "watched")) << dump.out;
}

TEST(StatmergeMove, AcrossFileSystemsCopiesThenTheCallerDeletes) {
  TempDir target("statmerge-move");
  char shm_tmpl[] = "/dev/shm/statmerge-src.XXXXXX";
  const int fd = mkstemp(shm_tmpl);
  if (fd < 0) GTEST_SKIP() << "no /dev/shm";
  const std::string data(20000, 'z');
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
  struct stat a, b;
  ASSERT_EQ(stat(shm_tmpl, &a), 0);
  ASSERT_EQ(stat(target.path().c_str(), &b), 0);
  if (a.st_dev == b.st_dev) {
    unlink(shm_tmpl);
    GTEST_SKIP() << "/dev/shm and /tmp share a file system";
  }
  char buf[4096];
  EXPECT_EQ(move_file(shm_tmpl, target.path().c_str(), buf, sizeof buf), 1);
  EXPECT_EQ(ReadFile(buf), data);
  EXPECT_EQ(access(shm_tmpl, F_OK), 0);  // the caller deletes the source
  unlink(shm_tmpl);

  // A source that cannot be opened is neither deleted nor leaves a target.
  EXPECT_EQ(move_file("/dev/shm/statmerge-no-such-file", target.path().c_str(), buf, sizeof buf), 0);
  EXPECT_EQ(Names(target.path()).size(), 1u);
}

TEST(StatmergeMove, FailuresLeaveTheSource) {
  TempDir d("statmerge-move");
  const std::string src = d.file("src");
  WriteFile(src, "data");
  char buf[4096];
  EXPECT_EQ(move_file(src.c_str(), d.file("no-dir").c_str(), buf, sizeof buf), 0);
  EXPECT_EQ(ReadFile(src), "data");
  char tiny[16];
  EXPECT_EQ(move_file(src.c_str(), d.path().c_str(), tiny, sizeof tiny), 0);
  EXPECT_EQ(ReadFile(src), "data");
  // Same file system: a rename.
  const std::string dst = d.file("dst");
  ASSERT_EQ(mkdir(dst.c_str(), 0700), 0);
  EXPECT_EQ(move_file(src.c_str(), dst.c_str(), buf, sizeof buf), 0);
  EXPECT_NE(access(src.c_str(), F_OK), 0);
  EXPECT_EQ(ReadFile(buf), "data");
}

}  // namespace
