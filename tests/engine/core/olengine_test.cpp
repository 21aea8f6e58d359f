// Tests of the engine object's shell: construction on a configuration
// directory, the option setter and queries, the directory check, the
// product id, the crash markers (against SIGKILLed child processes and a
// second live engine of the same process), the statistics records and the
// version calls.
#include "core/olengine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "data/olcache.h"
#include "qelsdk_statfile.h"
#include "scoring/olmessage.h"
#include "scoring/olmessagescanevents.h"

namespace {

using Orlinde::OLEngine;
using Orlinde::OLEngineStats;
using Orlinde::OLMessageScanEvents;
using orlinde_test::TempDir;
using orlinde_test::WriteFile;

// Lists both files of a marker pair, as "init.tmp" is the common start of their names. A pair
// therefore counts as two.
std::vector<std::string> markerFiles(const std::string& dir) {
  std::vector<std::string> names;
  Orlinde::OLCache::getFilesList(dir, "init.tmp", names, false);
  return names;
}

std::vector<std::string> filesWithPrefix(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // rfind with position 0 can match only at the start, which makes it a prefix test. Folders are
    // listed like files, and the order is whatever the directory iterator yields.
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

int64_t crashFalseCount(OLEngine& e) {
  int64_t t = 0, f = 0;
  // -1 means that no crash record exists at all, which the tests tell apart from a record whose
  // false count is 0.
  if (e.queryAssertStat("ASSERTSDKCRASHES_", t, f) != 0) return -1;
  return f;
}

// Starts `n` children that each initialise an engine on `dir` (one after
// the other, so each sees the others' pairs alive), then kills them all
// with SIGKILL while they hold their markers.
void crashedRuns(const std::string& dir, int n) {
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    // The pipe makes the parent wait until the child has initialised, so the markers exist before
    // the next child starts and before any kill is sent.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      // The engine is never deleted: its destructor would remove the markers that the caller wants
      // left behind.
      auto* e = new OLEngine(dir);
      const char ok = e->initialize() == 0 ? 'y' : 'n';
      if (write(ready[1], &ok, 1) != 1) _exit(3);
      // The child must not return from here, or it would go on running the parent's tests.
      for (;;) pause();
    }
    // With the parent's write end closed, a child that dies early makes the read below return 0
    // instead of blocking forever.
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_EQ(ok, 'y');
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Only a death by SIGKILL proves that no destructor or exit handler could tidy up the markers.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  }
}

TEST(OLEngineTest, ConfigDirIsNormalised) {
  // Relative directories are the working directory's: work in a temporary
  // one, as an engine writes its statistics files into its directory.
  TempDir cwd;
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  struct Case {
    const char* given;
    const char* want;
  } cases[] = {{"", "."}, {"/tmp/x//", "/tmp/x"}, {"/", "/"}, {"///", "/"}, {"a/b", "a/b"}};
  for (const Case& c : cases) {
    OLEngine e(c.given);
    EXPECT_EQ(e.configDir(), c.want) << "given \"" << c.given << "\"";
  }
  // Go back before cwd is destroyed, as the process would otherwise be left in a removed
  // directory. The loop uses EXPECT rather than ASSERT, so a failed case still reaches this line.
  std::filesystem::current_path(before);
}

TEST(OLEngineTest, ConfigurationFileEntriesAreUserValues) {
  TempDir dir;
  // The comment and the unknown name stand before tmpdir on purpose: neither may stop the entries
  // after them from being read.
  ASSERT_TRUE(WriteFile(dir.file("orlinde.conf"),
                        "spam_threshold = 55\n# comment\nnot_an_option = 1\ntmpdir = " +
                            dir.path() + "/work\n"));
  OLEngine e(dir.path());
  std::string v;
  ASSERT_EQ(e.getOption("spam_threshold", v), 0);
  EXPECT_EQ(v, "55");
  EXPECT_EQ(e.getOption("SPAM_THRESHOLD", v), 0) << "names are matched lower-cased";
  EXPECT_EQ(e.workingDirectory(), dir.path() + "/work");
  EXPECT_EQ(e.getOption("not_an_option", v), 1002);
}

TEST(OLEngineTest, SetOptionResults) {
  TempDir dir;
  OLEngine e(dir.path());
  std::string v;
  EXPECT_EQ(e.setOption("Spam_Threshold", "70", true), 0);
  ASSERT_EQ(e.getOption("spam_threshold", v), 0);
  EXPECT_EQ(v, "70");
  // "auto" is accepted as a value for a numeric option and reads back as the text itself.
  EXPECT_EQ(e.setOption("spam_threshold", "auto", true), 0);
  ASSERT_EQ(e.getOption("spam_threshold", v), 0);
  EXPECT_EQ(v, "auto") << "\"auto\" removes the host's value";
  EXPECT_EQ(e.setOption("no_such_option", "1", true), 1002);
  // An empty name counts as an unknown option (1002), while a null name is an invalid argument
  // (1001).
  EXPECT_EQ(e.setOption("", "1", true), 1002);
  EXPECT_EQ(e.setOption(nullptr, "1", true), 1001);

  // The pseudo option records an API statistic, exact case only.
  EXPECT_EQ(e.setOption("ENGRELOADENGINEUPDATE", "1009", true), 0);
  std::array<uint32_t, OLEngineStats::kApiCounters> c{};
  ASSERT_EQ(e.queryApiStat("ENGRELOADENGINEUPDATE", c), 0);
  // The value is taken as a result code, and rc2index puts 1009 in slot 9.
  EXPECT_EQ(c[9], 1);
  EXPECT_EQ(e.setOption("engreloadengineupdate", "0", true), 1002);
}

TEST(OLEngineTest, GetOptionIntoBuffer) {
  TempDir dir;
  OLEngine e(dir.path());
  ASSERT_EQ(e.setOption("spam_threshold", "42", true), 0);
  char buf[8];
  unsigned len = 0;
  // The length is checked before the buffer: with len 0 the call reports 1004 and stores the size
  // needed, 3 for "42" and its terminating zero. The second call passes that 3, so only the null
  // buffer is left to complain about, with 1003.
  EXPECT_EQ(e.getOption("spam_threshold", nullptr, &len), 1004);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(e.getOption("spam_threshold", nullptr, &len), 1003);
  len = sizeof buf;
  ASSERT_EQ(e.getOption("spam_threshold", buf, &len), 0);
  EXPECT_STREQ(buf, "42");
  // A missing length pointer gives 1002 here, whereas getVersion answers 1003 for the same
  // mistake.
  EXPECT_EQ(e.getOption("spam_threshold", buf, nullptr), 1002);
  EXPECT_EQ(e.getOption("", buf, &len), 1002);
}

TEST(OLEngineTest, OptionsAfterInitialiseWaitForReload) {
  TempDir dir;
  OLEngine e(dir.path());
  ASSERT_EQ(e.setOption("dbg_verbose_level", "3", true), 0);
  EXPECT_EQ(e.engineLog().verbosity.load(), 3) << "applied at once before initialise";
  ASSERT_EQ(e.initialize(), 0);
  ASSERT_EQ(e.setOption("dbg_verbose_level", "4", true), 0);
  // The setter still returns 0 after initialise, so its result does not tell whether the value is
  // in force yet. reloadOptions applies what was queued.
  EXPECT_NE(e.engineLog().verbosity.load(), 4) << "queued after initialise";
  e.reloadOptions();
  EXPECT_EQ(e.engineLog().verbosity.load(), 4);
}

TEST(OLEngineTest, ValidateConfigDir) {
  TempDir dir;
  const std::string ro = dir.file("ro"), rw = dir.file("rw"), plain = dir.file("plain");
  // Mode 0555 can be listed and entered but not written, and a configuration directory must be
  // writable.
  ASSERT_EQ(mkdir(ro.c_str(), 0555), 0);
  ASSERT_EQ(mkdir(rw.c_str(), 0700), 0);
  ASSERT_TRUE(WriteFile(plain, "x"));
  OLEngine e(dir.path());
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {{rw, true},        {rw + "//", true},   {ro, false},
               {plain, false},    {dir.file("missing"), false}};
  for (const Case& c : cases) {
    // Starting from -1 shows that the call stores 0 on success and does not merely leave rc alone.
    int rc = -1;
    EXPECT_EQ(e.validateConfigDir(c.path, rc), c.ok) << c.path;
    EXPECT_EQ(rc, c.ok ? 0 : 1008) << c.path;
  }
  int64_t t = 0, f = 0;
  ASSERT_EQ(e.queryAssertStat("ASSERTINCORRECTDIRECTORYPERMISSION_", t, f), 0);
  // Each check records one assertion result: two paths passed and three failed. The constructor
  // adds nothing to these counts.
  EXPECT_EQ(t, 2);
  EXPECT_EQ(f, 3);
}

TEST(OLEngineTest, InitialiseOnBadDirectoryStaysUninitialised) {
  TempDir dir;
  const std::string missing = dir.file("missing");
  // Constructing on a missing directory succeeds; the directory is judged only by initialise.
  OLEngine e(missing);
  EXPECT_EQ(e.initialize(), 1008);
  EXPECT_EQ(e.state(), 0);
  unsigned score = 0;
  // Scoring on an engine in state 0 returns the same code as the failed initialise, not a score.
  EXPECT_EQ(e.computeScore("x", 1, &score), 1008) << "scoring keeps failing clearly";
  EXPECT_TRUE(markerFiles(dir.path()).empty());
}

TEST(OLEngineTest, ProductId) {
  TempDir dir;
  {
    OLEngine e(dir.path());
    const std::string id = e.getproductid();
    EXPECT_EQ(id.size(), 32u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(orlinde_test::ReadFile(dir.file("productid")), id);
    EXPECT_EQ(e.getproductid(), id) << "created once, then read";
  }
  // The first engine is gone by now, so the new one has to take its id from the file. Existing
  // content is accepted in any form, with the surrounding white space trimmed, and is not replaced
  // by a generated id.
  ASSERT_TRUE(WriteFile(dir.file("productid"), "  abc \n"));
  OLEngine e(dir.path());
  EXPECT_EQ(e.getproductid(), "abc");
}

TEST(OLEngineTest, ProductIdIsNeverWrittenThroughALink) {
  TempDir dir;
  TempDir outside;
  // A dangling link at the name, pointing out of the configuration directory.
  const std::string planted = outside.file("planted");
  // Creating a file through a dangling link makes the link's target, so a plain open for writing
  // would leave the id outside the configuration directory.
  ASSERT_EQ(symlink(planted.c_str(), dir.file("productid").c_str()), 0);
  OLEngine e(dir.path());
  const std::string id = e.getproductid();
  EXPECT_EQ(id.size(), 32u) << id;
  EXPECT_FALSE(orlinde_test::TryReadFile(planted).has_value()) << "file created through the link";
  struct stat st;
  // lstat looks at the name itself; stat would follow a link and could report a regular file
  // behind it.
  ASSERT_EQ(lstat(dir.file("productid").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link is replaced by the id file";
  EXPECT_EQ(orlinde_test::ReadFile(dir.file("productid")), id);
}

TEST(OLEngineTest, InitialiseMakesLockedMarkersAndShutdownRemovesThem) {
  TempDir dir;
  {
    // The inner scope ends the engine's life, and its destructor is the shutdown that the last
    // check is about.
    OLEngine e(dir.path());
    ASSERT_EQ(e.initialize(), 0);
    EXPECT_EQ(e.state(), 1);
    const auto names = markerFiles(dir.path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(e.markerSuffix().size(), 6u);
    for (const auto& n : names) {
      EXPECT_EQ(n.size(), OLEngine::kMarkerNameLength);
      // A marker name is an 11-character start such as "init.tmp.b." followed by the 6-character
      // suffix, 17 in all. Both files of a pair share the suffix, which is how they are matched.
      EXPECT_EQ(n.substr(11), e.markerSuffix());
    }
    struct stat st;
    ASSERT_EQ(stat(dir.file(OLEngine::kMarkerA + e.markerSuffix()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "nobody else may open the marker and take its lock";
    EXPECT_EQ(crashFalseCount(e), -1) << "no crash seen";
  }
  EXPECT_TRUE(markerFiles(dir.path()).empty());
}

TEST(OLEngineTest, KilledRunsAreCountedOnce) {
  TempDir dir;
  crashedRuns(dir.path(), 2);
  // Two runs with two markers each. The second child initialised while the first was alive and
  // left its pair alone.
  EXPECT_EQ(markerFiles(dir.path()).size(), 4u);
  const std::string lua = dir.file("ol24.bin.full.2024-01-01_00-00-00");  // 33 characters
  // Guards the test data: the name must have exactly the length the engine's constant gives for
  // Lua data files.
  ASSERT_EQ(std::string("ol24.bin.full.2024-01-01_00-00-00").size(),
            OLEngine::kLuaDataNameLength);
  ASSERT_TRUE(WriteFile(lua, "lua"));

  // This start finds both dead pairs, counts them, removes them and makes its own.
  OLEngine e(dir.path());
  ASSERT_EQ(e.initialize(), 0);
  EXPECT_EQ(markerFiles(dir.path()).size(), 2u) << "only the live engine's pair is left";
  EXPECT_FALSE(orlinde_test::TryReadFile(lua).has_value()) << "Lua rule data removed";
  // The crash count went straight into an "error" statistics file.
  const auto written = filesWithPrefix(dir.path(), "error");
  ASSERT_EQ(written.size(), 1u) << "crash statistics written";
  // The count is already in the file, so it is read back through a separate statistics object
  // rather than from the engine.
  Orlinde::OLQelsdk reader(0, 1, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, e.engineLog());
  ASSERT_EQ(reader.prepare(), 0);
  ASSERT_EQ(qelsdk_load_statistics(reader.handle(), dir.file(written[0]).c_str(), nullptr,
                                   nullptr),
            0);
  std::array<uint32_t, OLEngineStats::kApiCounters> c{};
  ASSERT_EQ(OLEngineStats::queryRaw(reader.handle(), "ASSERTSDKCRASHES_", c), 0);
  EXPECT_EQ(c[0], 0u);
  // Slot 0 counts passes and slot 1 failures. Two killed runs give 2, so a crash is counted per
  // pair and not per marker file.
  EXPECT_EQ(c[1], 2u);

  // A second live engine in the same process is not a crash.
  OLEngine second(dir.path());
  ASSERT_EQ(second.initialize(), 0);
  EXPECT_EQ(crashFalseCount(second), -1);
  EXPECT_EQ(markerFiles(dir.path()).size(), 4u);
}

TEST(OLEngineTest, PairWithoutFirstFileIsLeftAlone) {
  TempDir dir;
  // Only the second file of a pair exists. Without the first one, initialise neither counts a
  // crash nor deletes the leftover.
  ASSERT_TRUE(WriteFile(dir.file("init.tmp.b.abcdef"), ""));
  OLEngine e(dir.path());
  ASSERT_EQ(e.initialize(), 0);
  EXPECT_EQ(crashFalseCount(e), -1);
  EXPECT_TRUE(orlinde_test::TryReadFile(dir.file("init.tmp.b.abcdef")).has_value());
}

TEST(OLEngineTest, ResultCodeIndex) {
  struct Case {
    int rc;
    int index;
  } cases[] = {{0, 0},      {1001, 1},  {1003, 3},  {1005, 5},  {1006, 19}, {1008, 8},
               {1009, 9},   {10011, 11}, {10016, 12}, {10019, 15}, {1, 16},    {3, 18},
               {4711, 19},  {-2, 19},   {12345, 19}};
  for (const Case& c : cases) {
    EXPECT_EQ(OLEngineStats::rc2index(c.rc), c.index) << "rc " << c.rc;
  }
}

TEST(OLEngineTest, ApiRecordsAddUp) {
  TempDir dir;
  OLEngine e(dir.path());
  e.addAPIStat("ENGGETOPTION", 1003, 1);
  e.addAPIStat("ENGGETOPTION", 1003, 1);
  e.addAPIStat("ENGGETOPTION", 4711, 1);
  std::array<uint32_t, OLEngineStats::kApiCounters> c{};
  ASSERT_EQ(e.queryApiStat("ENGGETOPTION", c), 0);
  EXPECT_EQ(c[3], 2);
  // 4711 has no slot of its own and is counted in the last one, so an unknown code is not lost.
  EXPECT_EQ(c[19], 1);
  EXPECT_EQ(c[0], 0);
}

TEST(OLEngineTest, AssertionNames) {
  TempDir dir;
  OLEngine e(dir.path());
  EXPECT_EQ(e.assertName(0), "ASSERTLIVEFEEDENABLED_");
  EXPECT_EQ(e.assertName(42), "ASSERTSDKCRASHES_");
  EXPECT_EQ(e.assertName(47), "ASSERTNOMEMORY_");
  // The numbering has a gap after 47 and resumes by 50. A number without a name yields an empty
  // string, in the gap as well as past the end.
  EXPECT_EQ(e.assertName(48), "");
  EXPECT_EQ(e.assertName(50), "ASSERTINVALIDCONFIGDIR_");
  EXPECT_EQ(e.assertName(55), "ASSERTIGNOREDIP_");
  EXPECT_EQ(e.assertName(56), "");
}

TEST(OLEngineTest, Version) {
  TempDir dir;
  OLEngine e(dir.path());
  std::string s;
  EXPECT_EQ(e.getVersion(s), 0);
  EXPECT_EQ(s, "8.0.2");
  char buf[8];
  // "8.0.2" needs 6 bytes with its terminating zero, so 5 is one short and the call stores 6 in
  // len.
  unsigned len = 5;
  EXPECT_EQ(e.getVersion(buf, &len), 1004);
  EXPECT_EQ(len, 6u);
  EXPECT_EQ(e.getVersion(nullptr, &len), 1003);
  EXPECT_EQ(e.getVersion(buf, nullptr), 1003);
  len = 6;
  ASSERT_EQ(e.getVersion(buf, &len), 0);
  EXPECT_STREQ(buf, "8.0.2");
}

TEST(OLEngineTest, IgnoredIpAssertion) {
  struct Case {
    const char* what;
    int ips;
    int messages;
    const char* threshold;
    bool holds;
  } cases[] = {
      {"10 IPs over 400 messages: 2 < 5", 10, 400, "5", false},
      {"10 IPs over 100 messages: 10 >= 5", 10, 100, "5", true},
      {"no messages, threshold 0", 0, 0, "0", true},
      {"no messages, threshold 5", 0, 0, "5", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    OLEngine e(dir.path());
    // With an interval of 0 the assertion is due again at once, so the second call records without
    // any waiting.
    ASSERT_EQ(e.setOption("assert_ignored_ip_list_interval", "0", true), 0);
    ASSERT_EQ(e.setOption("assert_ignored_ip_list_threshold", c.threshold, true), 0);
    EXPECT_EQ(e.write_ignored_ip_assertion(), 0);
    int64_t t = 0, f = 0;
    EXPECT_NE(e.queryAssertStat("ASSERTIGNOREDIP_", t, f), 0)
        << c.what << ": the first call only schedules";
    // The modulo cycles through exactly c.ips different addresses. Cases with 0 IPs also have 0
    // messages, so the division by zero is never evaluated.
    for (int m = 0; m < c.messages; ++m) e.track_senderip("192.0.2." + std::to_string(m % c.ips));
    EXPECT_EQ(e.write_ignored_ip_assertion(), 0);
    ASSERT_EQ(e.queryAssertStat("ASSERTIGNOREDIP_", t, f), 0) << c.what;
    EXPECT_EQ(t, c.holds ? 1 : 0) << c.what;
    EXPECT_EQ(f, c.holds ? 0 : 1) << c.what;
    // The counts were emptied: with no messages the threshold decides.
    e.write_ignored_ip_assertion();
    ASSERT_EQ(e.queryAssertStat("ASSERTIGNOREDIP_", t, f), 0);
    // The third call adds one more result, whichever way it goes, to the one recorded before.
    EXPECT_EQ(t + f, 2) << c.what;
  }
}

TEST(OLEngineTest, OldestStatisticsFile) {
  TempDir dir;
  OLEngine e(dir.path());
  // Without a matching file the age is 0.
  EXPECT_EQ(e.oldestMstatFile(dir.path(), "mstat"), 0);
  const time_t now = time(nullptr);
  for (auto [name, age] : {std::pair<const char*, int>{"mstatAAAA.gz", 100},
                           {"mstatBBBB.gz", 50}, {"errorCCCC.gz", 5000}}) {
    const std::string path = dir.file(name);
    ASSERT_TRUE(WriteFile(path, "x"));
    // Both the access and the modification time are set back, so the files look old without any
    // waiting.
    struct timespec times[2] = {{now - age, 0}, {now - age, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  const long age = e.oldestMstatFile(dir.path(), "mstat");
  // The 100-second file must win over the 50-second one, and the 5000-second file has another
  // prefix and must not count. The upper bound leaves room for a slow run.
  EXPECT_GE(age, 100);
  EXPECT_LT(age, 200);
}

TEST(OLEngineTest, NetworkCallbackNeedsCallback) {
  TempDir dir;
  OLEngine e(dir.path());
  EXPECT_EQ(e.setNetworkCallback(nullptr, &e), 1001);
  // The user pointer may be null; only the function itself is required.
  EXPECT_EQ(e.setNetworkCallback([](void*) {}, nullptr), 0);
}

}  // namespace

namespace {

TEST(OLEngineTest, ComponentsWithoutTheirLayers) {
  TempDir dir;
  OLEngine e(dir.path());
  EXPECT_EQ(e.updateClient().productName(), "OLSDK");
  EXPECT_EQ(e.updateClient().productVersion(), "8.0.2");
  // Until initialise supplies the engine's real id, the update client carries a placeholder.
  EXPECT_EQ(e.updateClient().productId(), "fakeproductid");
  ASSERT_EQ(e.initialize(), 0);
  EXPECT_EQ(e.updateClient().productId(), e.productId());
  // Nothing listens on the service's address: a failure, not "up to date".
  e.updateClient().hostchange("127.0.0.1:1");
  const int rc = e.retrieveRules(dir.path(), true);
  EXPECT_NE(rc, 0);
  EXPECT_NE(rc, 10018);
  EXPECT_EQ(e.retrieveEngineUpdate(), 10011);
  EXPECT_EQ(e.retrieveRules(dir.file("missing"), true), 1008);
  // The directory holds no rule files, so the reload fails with 1.
  EXPECT_EQ(e.reloadRules(dir.path()), 1);
  // An absent ignored-IP list ignores nothing; empty block/approve lists
  // neither approve nor block.
  for (int copy = 0; copy < OLEngine::kRuleCopies; ++copy) {
    EXPECT_FALSE(e.ignoredIp(copy).isIgnored("192.0.2.1"));
    EXPECT_FALSE(e.ignoredIp(copy).isIgnored(""));
  }
  EXPECT_EQ(e.blockApprove().checkBA({"a@example.org"}, true), Orlinde::OLBlockApprove::kNeither);
  EXPECT_EQ(e.blockApprove().checkRestrictToMe({"a@example.org"}), 0);
  unsigned rep = 9;
  EXPECT_EQ(e.getReputeIP("192.0.2.1", &rep), 1001) << "no reputation store";
  // On failure the output keeps the value the caller put there.
  EXPECT_EQ(rep, 9u);
}

}  // namespace

namespace {

TEST(OLEngineStatisticsTest, MessageStatisticsFollowRawSwitch) {
  // The second list checks that entries are split at commas and trimmed, since " Raw " has to be
  // recognised between two others.
  for (const char* tokens : {"", "url, Raw ,x"}) {
    TempDir dir;
    OLEngine e(dir.path());
    ASSERT_EQ(e.setOption("ignored_stat_file_tokens", tokens, true), 0);
    // The message statistics object exists only after initialise, so callers must expect null
    // before that.
    EXPECT_EQ(e.messageStats(), nullptr);
    ASSERT_EQ(e.initialize(), 0);
    ASSERT_NE(e.messageStats(), nullptr);
    ASSERT_NE(e.messageStats()->handle(), nullptr);
    e.messageStats()->assert2mstat("ASSERTPROBE_", 1, 0);
    std::array<uint32_t, OLEngineStats::kApiCounters> c{};
    const bool rawOff = std::string(tokens).find("Raw") != std::string::npos;
    // With Raw ignored the assertion is dropped, so the query finds no record and returns -1.
    EXPECT_EQ(OLEngineStats::queryRaw(e.messageStats()->handle(), "ASSERTPROBE_", c),
              rawOff ? -1 : 0)
        << "tokens \"" << tokens << "\"";
  }
}

TEST(OLEngineStatisticsTest, ShutdownWritesFinalStatistics) {
  for (const char* upload : {"yes", "no"}) {
    TempDir dir;
    {
      OLEngine e(dir.path());
      ASSERT_EQ(e.setOption("enable_status_upload", upload, true), 0);
      ASSERT_EQ(e.setOption("enable_stat_file", "no", true), 0);
      ASSERT_EQ(e.initialize(), 0);
    }
    // The destructor writes the final assertion file only when status upload is on.
    // enable_stat_file is "no" in both rounds, so no mstat file may appear in either.
    EXPECT_EQ(filesWithPrefix(dir.path(), "error").size(), std::string(upload) == "yes" ? 1u : 0u)
        << "enable_status_upload " << upload;
    EXPECT_TRUE(filesWithPrefix(dir.path(), "mstat").empty());
  }
}

TEST(OLEngineStatisticsTest, UninitialisedEngineWritesNoStatistics) {
  TempDir dir;
  {
    // Both switches are on, so the missing initialise is the only thing that can keep the
    // destructor from writing.
    OLEngine e(dir.path());
    ASSERT_EQ(e.setOption("enable_status_upload", "yes", true), 0);
    ASSERT_EQ(e.setOption("enable_stat_file", "yes", true), 0);
  }
  EXPECT_TRUE(filesWithPrefix(dir.path(), "error").empty());
  EXPECT_TRUE(filesWithPrefix(dir.path(), "mstat").empty());
}

TEST(OLEngineStatisticsTest, MergeStatFiles) {
  TempDir dir;
  OLEngine e(dir.path());
  // Two waiting assertion files of this engine.
  for (int i = 0; i < 2; ++i) {
    e.addAssertStat("ASSERTPROBE_", 1, 0);
    // Writing also empties the counters. If it did not, the second file would hold 2 and the
    // merged sum below would be 3.
    ASSERT_EQ(e.assertionStats()->write_mstat(dir.path(), 1), 0);
  }
  ASSERT_EQ(filesWithPrefix(dir.path(), "error").size(), 2u);

  ASSERT_EQ(e.setOption("merge_stat_files", "no", true), 0);
  // Being switched off is not an error: the call returns 0 and leaves both files in place.
  EXPECT_EQ(e.mergeStatFiles(dir.path(), "error"), 0);
  EXPECT_EQ(filesWithPrefix(dir.path(), "error").size(), 2u) << "nothing moved when off";

  ASSERT_EQ(e.setOption("merge_stat_files", "yes", true), 0);
  EXPECT_EQ(e.mergeStatFiles(dir.path(), "error"), 0);
  // The exact list also shows that the two source files are gone, as they would match the prefix
  // too.
  EXPECT_EQ(filesWithPrefix(dir.path(), "error"), std::vector<std::string>{"errormerged.gz"});
  EXPECT_FALSE(std::filesystem::exists(dir.file("error"))) << "merge folder removed";
  // The merged file holds the sum of both files' counters.
  Orlinde::OLQelsdk reader(0, 1, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, e.engineLog());
  ASSERT_NE(reader.handle(), nullptr);
  ASSERT_EQ(reader.prepare(), 0);
  ASSERT_EQ(qelsdk_load_statistics(reader.handle(), dir.file("errormerged.gz").c_str(), nullptr,
                                   nullptr),
            0);
  std::array<uint32_t, OLEngineStats::kApiCounters> c{};
  ASSERT_EQ(OLEngineStats::queryRaw(reader.handle(), "ASSERTPROBE_", c), 0);
  EXPECT_EQ(c[0], 2u);
  EXPECT_EQ(c[1], 0u);

  // No waiting file: the merge still runs and the folder is removed.
  e.mergeStatFiles(dir.path(), "mstat");
  EXPECT_FALSE(std::filesystem::exists(dir.file("mstat")));
}

TEST(OLEngineStatisticsTest, CallbacksForwardToTheMessage) {
  TempDir dir;
  OLEngine e(dir.path());
  // Declared after the engine, the message is destroyed first, while the engine it was given still
  // exists.
  Orlinde::OLMessage m(e);
  // Constructing a message is enough to register it with the engine as in flight.
  EXPECT_EQ(e.messagesInFlight(), 1);
  EXPECT_EQ(OLMessageScanEvents::header(nullptr, &m, 0, "x", 1), 0);
  // The message arrives as an untyped pointer that may be null; the callbacks then still return 0.
  EXPECT_EQ(OLMessageScanEvents::header(nullptr, nullptr, 0, "x", 1), 0);
  EXPECT_EQ(
      OLMessageScanEvents::token(nullptr, nullptr, &m, 4097, "t", 1, "t", 1, nullptr, nullptr), 0);
  EXPECT_EQ(
      OLMessageScanEvents::token(nullptr, nullptr, nullptr, 4097, "t", 1, "t", 1, nullptr, nullptr),
      0);
}

}  // namespace
