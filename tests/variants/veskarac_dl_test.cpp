// The engine loader (veskarac_dl.o, linked into this program ahead of the
// static library) against engine libraries compiled here with the system C
// compiler that log their calls, and against the real engine library: what
// it refuses, what a missing entry point costs, when a reload replaces the
// engine and what a failed one keeps, eight scoring threads across a reload,
// and the sample messages scored through it, in process and by a host
// written in C that links nothing else.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/orlinde.h"
#include "api/veskarahandle_internal.h"
#include "common/test_util.h"

namespace {

using orlinde_test::ReadFile;
using orlinde_test::RunCommand;
using orlinde_test::ShellQuote;
using orlinde_test::SplitLines;
using orlinde_test::TempDir;
using orlinde_test::WriteFile;

// Each entry point's second macro argument is turned into a string, so the names come from the
// same list as the interface declarations. An entry added to ORLINDE_ENTRY_POINTS reaches the fake
// engines without a change here.
const char* const kEntryNames[] = {
#define ORLINDE_ENTRY_NAME(slot, exported) #exported,
    ORLINDE_ENTRY_POINTS(ORLINDE_ENTRY_NAME)
#undef ORLINDE_ENTRY_NAME
};

// C source of a fake engine library of version `version` in which every
// message scores `score`. It appends one line per call, scoring and the
// update thread's option reads aside, to <configdir>/calls.log: "<entry
// point> <version>", with "name=value" for setOption.
std::string FakeEngineSource(const std::string& version, int score, const std::string& omit) {
  // The log is opened in append mode and closed again on each call, so a test can read it between
  // calls, and deleting the file simply makes the next note() start a new one.
  std::string src =
      "#include <stdio.h>\n#include <stdlib.h>\n#include <string.h>\n"
      "struct engine { char log[1100]; };\n"
      "static void note(void* e, const char* what, const char* extra) {\n"
      "  FILE* f = fopen(((struct engine*)e)->log, \"a\");\n"
      "  if (f == NULL) return;\n"
      "  fprintf(f, \"%s " +
      version +
      "%s%s\\n\", what, extra ? \" \" : \"\", extra ? extra : \"\");\n"
      "  fclose(f);\n}\n";
  // Entry points that must do more than log and return 0. The message constructor hands back the
  // engine itself, so the message destructor must not free it, and a message function with the
  // plain body can still log through its handle. getVersion counts the terminating null: "fake-1"
  // needs 7 bytes, so a length of 6 gets 1004 with the length set to 7.
  std::map<std::string, std::string> bodies = {
      {"Veskaraw_constructor",
       "void* Veskaraw_constructor(const char* d) {\n"
       "  struct engine* e = calloc(1, sizeof *e);\n"
       "  snprintf(e->log, sizeof e->log, \"%s/calls.log\", d);\n"
       "  note(e, \"Veskaraw_constructor\", NULL);\n  return e;\n}\n"},
      {"Veskaraw_destructor",
       "int Veskaraw_destructor(void* e) { note(e, \"Veskaraw_destructor\", NULL); free(e); "
       "return 0; }\n"},
      {"Veskaraw_setOption",
       "int Veskaraw_setOption(void* e, const char* n, const char* v) {\n"
       "  char t[256]; snprintf(t, sizeof t, \"%s=%s\", n, v);\n"
       "  note(e, \"Veskaraw_setOption\", t);\n  return 0;\n}\n"},
      {"Veskaraw_getOption",
       "int Veskaraw_getOption(void* e, const char* n, char* b, unsigned* l) {\n"
       "  (void)e; (void)n; (void)b; (void)l; return 1002;\n}\n"},
      {"Veskaraw_getVersion",
       "int Veskaraw_getVersion(void* e, char* b, unsigned* l) {\n  (void)e;\n"
       "  if (*l < sizeof \"" +
           version + "\") { *l = sizeof \"" + version +
           "\"; return 1004; }\n"
           "  memcpy(b, \"" +
           version + "\", sizeof \"" + version + "\");\n  return 0;\n}\n"},
      {"VeskaraMsgw_constructor", "void* VeskaraMsgw_constructor(void* e) { return e; }\n"},
      {"VeskaraMsgw_destructor", "int VeskaraMsgw_destructor(void* m) { (void)m; return 0; }\n"},
      {"VeskaraMsgw_computeScore",
       "int VeskaraMsgw_computeScore(void* m, const char* t, unsigned n, unsigned* s) {\n"
       "  (void)m; (void)t; (void)n; *s = " +
           std::to_string(score) + "; return 0;\n}\n"},
  };
  // An empty `omit` matches no name, so the library is complete. A name without a body of its own
  // gets one that logs and returns 0 and leaves output arguments as they were.
  for (const char* name : kEntryNames) {
    if (omit == name) continue;
    auto it = bodies.find(name);
    if (it != bodies.end()) {
      src += it->second;
    } else {
      src +=
          std::string("int ") + name + "(void* e) { note(e, \"" + name + "\", NULL); return 0; }\n";
    }
  }
  return src;
}

// Compiles the fake engine into `path` (through a temporary file renamed
// over it, as an engine update replaces the file) with mode 0755.
bool BuildFakeEngine(const std::string& path, const std::string& version, int score,
                     const std::string& omit = "") {
  // The source and the ".new" file lie beside the library under names of their own, so neither is
  // mistaken for it.
  const std::string src = path + ".c";
  if (!WriteFile(src, FakeEngineSource(version, score, omit))) return false;
  const auto r = RunCommand("cc -shared -fPIC -w -o " + ShellQuote(path + ".new") + " " +
                            ShellQuote(src) + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  // The explicit chmod makes the mode independent of the umask, which matters because the tests
  // treat group or world write permission as a reason for refusal. The rename puts a new file in
  // place of the name, so a copy that is already loaded keeps its own contents; writing over the
  // old file would change code in use.
  return r.status == 0 && chmod((path + ".new").c_str(), 0755) == 0 &&
         std::rename((path + ".new").c_str(), path.c_str()) == 0;
}

// A failing call comes back as its code in angle brackets, for example "<1004>", so a failed
// comparison shows the cause and cannot be confused with a version.
std::string Version(VeskaraHandle* h) {
  char buf[32];
  unsigned len = sizeof buf;
  const int rc = Veskara_getVersion(h, buf, &len);
  return rc == 0 ? std::string(buf) : "<" + std::to_string(rc) + ">";
}

// Scores one text through a message handle of its own, so threads can share `h` without sharing a
// message. Returns -1 when no message can be made; otherwise the handle is released whether or not
// scoring succeeded.
int Score(VeskaraHandle* h, const std::string& text, unsigned* score) {
  VeskaraMsgHandle* m = VeskaraMsg_constructor(h);
  if (m == nullptr) return -1;
  const int rc = VeskaraMsg_computeScore(m, text.data(), static_cast<unsigned>(text.size()), score);
  VeskaraMsg_destructor(m);
  return rc;
}

unsigned ScoreOf(VeskaraHandle* h) {
  // 999 is a score no fake engine here gives, so a call that writes nothing cannot pass for a
  // result.
  unsigned score = 999;
  EXPECT_EQ(Score(h, "Subject: x\r\n\r\nbody\r\n", &score), 0);
  return score;
}

// One directory serves as configuration directory, home of the library and place of the call log,
// because the fake constructor derives the log path from the directory it is given. Each test gets
// a new fixture and so a new directory.
class FakeEngineTest : public ::testing::Test {
 protected:
  std::string lib() const { return dir_.file("liborlinde.so"); }
  std::vector<std::string> calls() const { return SplitLines(ReadFile(dir_.file("calls.log"))); }
  void clearCalls() const { unlink(dir_.file("calls.log").c_str()); }

  TempDir dir_{"orlinde_loader"};
};

TEST_F(FakeEngineTest, RefusesLibrariesItCannotUse) {
  // A null `omit` means that no library is built, while "" means a complete one. In 0757 the write
  // bit for others is set and in 0775 the one for the group; the other cases use 0755, so each row
  // has one reason to be refused.
  struct Case {
    const char* what;
    const char* omit;  // entry point the library lacks
    mode_t mode;
    bool symlink;
  } cases[] = {
      {"no library file", nullptr, 0, false},
      {"world-writable file", "", 0757, false},
      {"group-writable file", "", 0775, false},
      {"symbolic link", "", 0755, true},
      {"no engine constructor", "Veskaraw_constructor", 0755, false},
      {"no message destructor", "VeskaraMsgw_destructor", 0755, false},
  };
  for (const Case& c : cases) {
    // A directory for each case, so a call log found there can only come from this case.
    TempDir conf("orlinde_loader");
    if (c.omit != nullptr) {
      // For the link case the real file is a complete library with an accepted mode in another
      // directory, which leaves the link itself as the only ground for refusal.
      const std::string built = c.symlink ? dir_.file("elsewhere.so") : conf.file("liborlinde.so");
      ASSERT_TRUE(BuildFakeEngine(built, "fake-1", 11, c.omit)) << c.what;
      // The build ends with mode 0755, so the mode of the case has to be set afterwards.
      ASSERT_EQ(chmod(built.c_str(), c.mode), 0) << c.what;
      if (c.symlink) {
        ASSERT_EQ(symlink(built.c_str(), conf.file("liborlinde.so").c_str()), 0);
      }
    }
    EXPECT_EQ(Veskara_constructor(conf.path().c_str()), nullptr) << c.what;
    // The fake constructor logs as soon as it runs, so a missing log shows that the library was
    // turned down before an engine was made. This matters most for the library without a message
    // destructor, whose engine constructor would work.
    EXPECT_FALSE(std::filesystem::exists(conf.file("calls.log")))
        << c.what << ": no engine may be made";
  }
  EXPECT_EQ(Veskara_constructor(nullptr), nullptr);
  EXPECT_EQ(Veskara_constructor(std::string(ORLINDE_CONFIG_DIR_MAX + 1, 'd').c_str()), nullptr)
      << "a directory that does not fit is refused";
}

// The expected log leaves out the version and the message score, since the fake answers those
// without logging. They are checked by their results instead.
TEST_F(FakeEngineTest, ForwardsEveryCallToTheBoundLibrary) {
  ASSERT_TRUE(BuildFakeEngine(lib(), "fake-1", 11));
  VeskaraHandle* h = Veskara_constructor(dir_.path().c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_STREQ(h->bindNote, "engine library file bound");
  EXPECT_EQ(Veskara_setOption(h, "spam_threshold", "33"), 0);
  EXPECT_EQ(Veskara_initialize(h), 0);
  EXPECT_EQ(Version(h), "fake-1");
  EXPECT_EQ(ScoreOf(h), 11u);
  // The fake's bodies for the next three calls write no output, so only the return codes and the
  // log lines are checked.
  unsigned u = 0;
  long t = 0;
  EXPECT_EQ(Veskara_computeScore(h, "x", 1, &u), 0);
  EXPECT_EQ(Veskara_getLastRuleUpdateTime(h, &t), 0);
  EXPECT_EQ(Veskara_getReputeIP(h, "192.0.2.1", &u), 0);
  const std::vector<std::string> want = {"Veskaraw_constructor fake-1",
                                         "Veskaraw_setOption fake-1 spam_threshold=33",
                                         "Veskaraw_initialize fake-1",
                                         "Veskaraw_computeScore fake-1",
                                         "Veskaraw_getLastRuleUpdateTime fake-1",
                                         "Veskaraw_getReputeIP fake-1"};
  EXPECT_EQ(calls(), want);
  EXPECT_EQ(Veskara_destructor(h), 0);
  // The log is a file, so it can still be read after the engine has been freed.
  EXPECT_EQ(calls().back(), "Veskaraw_destructor fake-1");
}

// Unlike the engine constructor or the message destructor, whose absence makes the loader refuse
// the library, a missing reputation lookup still gives a handle. The bind note names the gap, the
// call itself fails, and its neighbours go on working.
TEST_F(FakeEngineTest, MissingEntryPointFailsOnlyItsOwnCalls) {
  ASSERT_TRUE(BuildFakeEngine(lib(), "fake-1", 11, "Veskaraw_getReputeIP"));
  VeskaraHandle* h = Veskara_constructor(dir_.path().c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_NE(std::strstr(h->bindNote, "Veskaraw_getReputeIP"), nullptr) << h->bindNote;
  unsigned u = 0;
  EXPECT_EQ(Veskara_getReputeIP(h, "192.0.2.1", &u), ORLINDE_RC_INVALID_ARGUMENT);
  EXPECT_EQ(Veskara_getReputeDomain(h, "example.org", &u), 0);
  EXPECT_EQ(ScoreOf(h), 11u);
  EXPECT_EQ(Veskara_destructor(h), 0);
}

TEST_F(FakeEngineTest, NullHandlesAnswerInvalidArgument) {
  unsigned u = 0;
  long t = 0;
  int i = 0;
  char buf[32];
  // The index printed on failure counts from 0 in the order of this list: #0 is Veskara_destructor
  // and #15 is VeskaraMsg_greylistCheck. New calls are best added at the end to keep those
  // numbers.
  const int rcs[] = {
      Veskara_destructor(nullptr),
      Veskara_initialize(nullptr),
      Veskara_setOption(nullptr, "a", "b"),
      Veskara_getOption(nullptr, "a", buf, &u),
      Veskara_getVersion(nullptr, buf, &u),
      Veskara_reloadEngineUpdate(nullptr),
      Veskara_loadlibs(nullptr, 1),
      Veskara_computeScore(nullptr, "x", 1, &u),
      Veskara_getReputeIP(nullptr, "1.2.3.4", &u),
      Veskara_getRuleVersion(nullptr, 1, buf),
      Veskara_verifyRuleFileFormat(nullptr, buf, &i),
      Veskara_getLastRuleUpdateTime(nullptr, &t),
      VeskaraMsg_destructor(nullptr),
      VeskaraMsg_computeScore(nullptr, "x", 1, &u),
      VeskaraMsg_getExtraInfo(nullptr, "n", buf, &u),
      VeskaraMsg_greylistCheck(nullptr),
  };
  for (size_t k = 0; k < sizeof rcs / sizeof rcs[0]; ++k) {
    EXPECT_EQ(rcs[k], ORLINDE_RC_INVALID_ARGUMENT) << "call #" << k;
  }
  // Checked apart from the list because it returns a handle, not a code.
  EXPECT_EQ(VeskaraMsg_constructor(nullptr), nullptr);
}

TEST_F(FakeEngineTest, ReloadReplacesTheEngineOnlyForAnotherVersion) {
  ASSERT_TRUE(BuildFakeEngine(lib(), "fake-1", 11));
  VeskaraHandle* h = Veskara_constructor(dir_.path().c_str());
  ASSERT_NE(h, nullptr);
  // One option is set twice with another between, so the replay below shows that the whole
  // sequence is kept and not just the last value of each name.
  EXPECT_EQ(Veskara_setOption(h, "spam_threshold", "33"), 0);
  EXPECT_EQ(Veskara_setOption(h, "ham_threshold", "4"), 0);
  EXPECT_EQ(Veskara_setOption(h, "spam_threshold", "35"), 0);
  ASSERT_EQ(Veskara_initialize(h), 0);

  // The same version again (rebuilt, so a new file): the engine stays.
  ASSERT_TRUE(BuildFakeEngine(lib(), "fake-1", 12));
  // The rebuilt library differs in its score, 12 against 11, while its version text is the same.
  // The unchanged engine pointer and the score of 11 together show that the old library still
  // answers.
  void* const engine = h->engine;
  clearCalls();
  EXPECT_EQ(Veskara_reloadEngineUpdate(h), 0);
  EXPECT_EQ(h->engine, engine);
  EXPECT_EQ(ScoreOf(h), 11u) << "the working library still scores";
  EXPECT_STREQ(h->bindNote, "engine library version unchanged");

  // A new version: made and bound before the old engine goes, then the
  // options replayed in the order they were set, then initialised.
  ASSERT_TRUE(BuildFakeEngine(lib(), "fake-2", 22));
  clearCalls();
  EXPECT_EQ(Veskara_reloadEngineUpdate(h), 0);
  // The last line is an option this test never sets: the loader adds it itself, after initialising
  // the new engine. The whole vector is compared, so any extra, missing or reordered call fails
  // the test.
  const std::vector<std::string> want = {"Veskaraw_constructor fake-2",
                                         "Veskaraw_destructor fake-1",
                                         "Veskaraw_setOption fake-2 spam_threshold=33",
                                         "Veskaraw_setOption fake-2 ham_threshold=4",
                                         "Veskaraw_setOption fake-2 spam_threshold=35",
                                         "Veskaraw_initialize fake-2",
                                         "Veskaraw_setOption fake-2 ENGRELOADENGINEUPDATE=0"};
  EXPECT_EQ(calls(), want);
  EXPECT_EQ(Version(h), "fake-2");
  EXPECT_EQ(ScoreOf(h), 22u);
  EXPECT_EQ(Veskara_destructor(h), 0);
}

TEST_F(FakeEngineTest, FailedReloadKeepsTheWorkingEngine) {
  struct Case {
    const char* what;
    const char* omit;  // null: no file at all
    mode_t mode;
    bool symlink;
  } cases[] = {
      {"file removed", nullptr, 0, false},
      {"world-writable file", "", 0757, false},
      {"symbolic link", "", 0755, true},
      {"no engine constructor", "Veskaraw_constructor", 0755, false},
  };
  // All cases share the fixture's directory, so each begins with a working fake-1 and ends by
  // removing what it left under the library's name.
  for (const Case& c : cases) {
    ASSERT_TRUE(BuildFakeEngine(lib(), "fake-1", 11));
    VeskaraHandle* h = Veskara_constructor(dir_.path().c_str());
    ASSERT_NE(h, nullptr) << c.what;
    ASSERT_EQ(Veskara_initialize(h), 0);
    void* const library = h->library;
    // Removing the name does not disturb the library already loaded. It also clears the way for
    // symlink(), which fails when the name exists.
    unlink(lib().c_str());
    if (c.omit != nullptr) {
      const std::string built = c.symlink ? dir_.file("elsewhere.so") : lib();
      ASSERT_TRUE(BuildFakeEngine(built, "fake-2", 22, c.omit)) << c.what;
      ASSERT_EQ(chmod(built.c_str(), c.mode), 0) << c.what;
      if (c.symlink) {
        ASSERT_EQ(symlink(built.c_str(), lib().c_str()), 0);
      }
    }
    EXPECT_EQ(Veskara_reloadEngineUpdate(h), ORLINDE_RC_RELOAD_FAILED) << c.what;
    // The library handle is compared as well as the answers, so closing and reopening a library
    // does not go unnoticed if the handle changes. The replacement would report fake-2 and 22.
    EXPECT_EQ(h->library, library) << c.what;
    EXPECT_EQ(Version(h), "fake-1") << c.what;
    EXPECT_EQ(ScoreOf(h), 11u) << c.what;
    EXPECT_EQ(Veskara_destructor(h), 0);
    unlink(lib().c_str());
  }
}

// Eight threads score without pause while the engine library is replaced:
// every score comes from one engine or the other, and once the reload has
// returned every thread reaches the new one.
TEST_F(FakeEngineTest, ReloadWhileEightThreadsScore) {
  ASSERT_TRUE(BuildFakeEngine(lib(), "fake-1", 11));
  VeskaraHandle* h = Veskara_constructor(dir_.path().c_str());
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(Veskara_initialize(h), 0);
  // The new library is in place before the threads start, so the reload has no compiling to wait
  // for and runs while they score.
  ASSERT_TRUE(BuildFakeEngine(lib(), "fake-2", 22));

  constexpr int kThreads = 8;
  // Counts the threads that have finished a first call. Failures are counted in `wrong` and
  // checked once, after the joins.
  std::atomic<int> started{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The lambda holds references to locals of the test, so every thread must be joined before the
    // test body ends. A thread leaves its loop only on a score of 22, so the joins return only
    // once the new engine has answered all of them.
    threads.emplace_back([&] {
      bool counted = false;
      for (;;) {
        // Reset on each round, so a failed call cannot keep an earlier value; its 0 counts as
        // wrong and the loop goes on.
        unsigned score = 0;
        if (Score(h, "Subject: t\r\n\r\nx\r\n", &score) != 0 || (score != 11 && score != 22)) {
          wrong.fetch_add(1);
        }
        if (!counted) {
          counted = true;
          started.fetch_add(1);
        }
        if (score == 22) return;
      }
    });
  }
  while (started.load() < kThreads) std::this_thread::yield();
  EXPECT_EQ(Veskara_reloadEngineUpdate(h), 0);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(Version(h), "fake-2");
  EXPECT_EQ(Veskara_destructor(h), 0);
}

// The object holds the public interface and nothing of the C++ run-time
// library, so a C host links it with threads and the dynamic loader alone.
TEST(EngineLoaderObject, NeedsOnlyTheCLibrary) {
  const std::string object = std::string(ORLINDE_BINARY_DIR) + "/veskarac_dl.o";
  // For undefined symbols nm prints no address, just a type letter and a name, so the loop reads
  // two words per symbol.
  const auto undefined = RunCommand("nm -u " + ShellQuote(object));
  ASSERT_EQ(undefined.status, 0);
  std::istringstream in(undefined.out);
  std::string kind, name;
  while (in >> kind >> name) {
    // Comparing rfind(prefix, 0) with 0 is a test for a leading prefix. Symbols of the sanitizer
    // run-time come from an instrumented build, not from the loader's code, and are left out.
    const bool sanitizer = name.rfind("__asan", 0) == 0 || name.rfind("__ubsan", 0) == 0 ||
                           name.rfind("__tsan", 0) == 0 || name.rfind("__sanitizer", 0) == 0;
    if (sanitizer) continue;
    // "_Z" begins mangled C++ names; "cxa" and "Unwind" catch the C++ support and exception
    // functions, which have plain C names.
    EXPECT_NE(name.rfind("_Z", 0), 0u) << "C++ name needed: " << name;
    EXPECT_EQ(name.find("cxa"), std::string::npos) << name;
    EXPECT_EQ(name.find("Unwind"), std::string::npos) << name;
    EXPECT_EQ(name.find("Veskaraw_"), std::string::npos) << "built-in engine needed: " << name;
  }
  // Defined symbols do have an address, so here three words are read per symbol.
  const auto defined = RunCommand("nm -g --defined-only " + ShellQuote(object));
  ASSERT_EQ(defined.status, 0);
  std::istringstream d(defined.out);
  std::string address;
  int count = 0;
  while (d >> address >> kind >> name) {
    // 32-bit x86 code also carries the compiler's program-counter thunks,
    // which the linker merges with the host's own copies.
    if (name.rfind("__x86.get_pc_thunk.", 0) == 0) continue;
    ++count;
    EXPECT_TRUE(name.rfind("Veskara_", 0) == 0 || name.rfind("VeskaraMsg_", 0) == 0) << name;
    EXPECT_NE(name, "VeskaraMsg_dkimSign");
  }
  // With no output the loop above would check nothing and still pass.
  EXPECT_GT(count, 0);
}

// Scores of "File: <path>\t<label>: <n>" lines, by file name.
std::map<std::string, int> ParseScores(const std::string& out, const char* label) {
  std::map<std::string, int> scores;
  const std::string tag = std::string("\t") + label + ": ";
  for (const std::string& l : SplitLines(out)) {
    const size_t at = l.rfind(tag);
    if (l.rfind("File: ", 0) != 0 || at == std::string::npos) continue;
    const std::string path = l.substr(6, at - 6);
    scores[std::filesystem::path(path).filename().string()] =
        std::atoi(l.c_str() + at + tag.size());
  }
  return scores;
}

// The sample messages through the real engine library in a copy of the
// sample configuration: in this process, with eight threads scoring across
// a reload of the same version, and by the C host, each agreeing with the
// example program, which links the engine statically.
TEST(EngineLoaderRealEngine, ScoresTheSampleMessages) {
  TempDir top("orlinde_loader");
  const std::string conf = top.file("conf");
  // Without the recursive option this copies the files directly inside the directory and no
  // subdirectories.
  std::filesystem::copy(std::string(ORLINDE_SOURCE_DIR) + "/examples/conf", conf);
  ASSERT_EQ(chmod(conf.c_str(), 0700), 0);
  std::filesystem::copy_file(std::string(ORLINDE_BINARY_DIR) + "/liborlinde.so",
                             conf + "/liborlinde.so");
  ASSERT_EQ(chmod((conf + "/liborlinde.so").c_str(), 0755), 0);
  const std::string messages = std::string(ORLINDE_SOURCE_DIR) + "/examples/messages";
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(messages)) {
    files.push_back(e.path().string());
  }
  // Directory order is unspecified; sorting fixes which file each thread takes and the order of
  // the host's arguments.
  std::sort(files.begin(), files.end());
  // Besides guarding against a test of nothing, this keeps the modulo below from dividing by zero.
  ASSERT_FALSE(files.empty());

  const auto reference = RunCommand(
      ShellQuote(std::string(ORLINDE_BINARY_DIR) + "/examples/multiscore/multiscore") + " -D " +
      ShellQuote(conf) + " -t 1 -retrieverules no -v -m 0 " + ShellQuote(messages) + " 2>&1");
  const std::map<std::string, int> want = ParseScores(reference.out, "Score");
  // Requires a score for each sample before anything is compared, so a reference run that failed
  // part way stops the test here and shows its output.
  ASSERT_EQ(want.size(), files.size()) << reference.out;

  VeskaraHandle* h = Veskara_constructor(conf.c_str());
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(Veskara_initialize(h), 0);
  std::map<std::string, int> got;
  for (const std::string& f : files) {
    unsigned score = 0;
    ASSERT_EQ(Score(h, ReadFile(f), &score), 0) << f;
    got[std::filesystem::path(f).filename().string()] = static_cast<int>(score);
  }
  EXPECT_EQ(got, want);

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value because the loop goes on changing it; the rest is shared by
    // reference until the joins.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 4; ++round) {
        // Each thread starts one file further on, so different messages are scored at the same
        // time. With 3 files, thread 2 takes files 2, 0, 1 and 2.
        const std::string& f = files[(i + round) % files.size()];
        unsigned score = 0;
        if (Score(h, ReadFile(f), &score) != 0 ||
            static_cast<int>(score) != want.at(std::filesystem::path(f).filename().string())) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  EXPECT_EQ(Veskara_reloadEngineUpdate(h), 0) << "same version: the engine stays";
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // The handle may go only after the joins, since the threads score through it.
  EXPECT_EQ(Veskara_destructor(h), 0);

  // The host gets the configuration directory first and then the messages, and prints lines in the
  // form ParseScores reads.
  std::string cmd = ShellQuote(std::string(ORLINDE_BINARY_DIR) + "/tests/veskarac_dl_host") + " " +
                    ShellQuote(conf);
  for (const std::string& f : files) cmd += " " + ShellQuote(f);
  const auto host = RunCommand(cmd + " 2>&1");
  EXPECT_EQ(host.status, 0) << host.out;
  EXPECT_EQ(ParseScores(host.out, "Score"), want) << host.out;
  // The version text is fixed here, so a change of the engine's version has to be made in this
  // line too.
  EXPECT_NE(host.out.find("Version: 8.0.2"), std::string::npos) << host.out;
}

}  // namespace
