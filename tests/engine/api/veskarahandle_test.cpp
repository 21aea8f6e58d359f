// Tests of the engine handle of the public C interface against real peers:
// copies of the engine library placed in a configuration directory (bound,
// or refused when unsafe or incomplete), stub libraries compiled here with
// the system C compiler, `nm -D` over the built library, host threads
// racing an engine-library reload, and a host program in C built against
// the installed library through pkg-config.
#include "api/orlinde.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/orlinde_entry.h"
#include "api/veskara.h"
#include "api/veskarahandle_internal.h"
#include "api/veskaramsg.h"
#include "common/test_util.h"
#include "core/olengine.h"

namespace {

using orlinde_test::RunCommand;
using orlinde_test::ShellQuote;
using orlinde_test::TempDir;
using orlinde_test::WriteFile;

#if defined(__SANITIZE_ADDRESS__)
// Spliced into the cc command in CHostThroughPkgConfig. That C host links the built library, and a
// library instrumented by a sanitizer needs the same runtime in the executable that loads it, so
// host and library must be built with matching flags.
constexpr const char* kSanitizeFlags = "-fsanitize=address,undefined";
#elif defined(__SANITIZE_THREAD__)
constexpr const char* kSanitizeFlags = "-fsanitize=thread";
#else
constexpr const char* kSanitizeFlags = "";
#endif

// ORLINDE_ENTRY_POINTS applies the macro to each entry point. The slot argument is dropped and the
// exported name turned into a string, so a new entry in that list reaches the stub builder and the
// export checks without an edit here.
const char* const kEntryNames[] = {
#define ORLINDE_ENTRY_NAME(slot, exported) #exported,
    ORLINDE_ENTRY_POINTS(ORLINDE_ENTRY_NAME)
#undef ORLINDE_ENTRY_NAME
};

std::string builtLibrary() { return std::string(ORLINDE_BINARY_DIR) + "/liborlinde.so"; }

// Copies the built engine library to <dir>/liborlinde.so with `mode`.
bool placeLibraryCopy(const std::string& dir, mode_t mode) {
  // The error_code overload reports a failed copy through ec instead of throwing, so the cause can
  // be put in the test's failure message.
  std::error_code ec;
  const std::string to = dir + "/liborlinde.so";
  std::filesystem::copy_file(builtLibrary(), to,
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    // ADD_FAILURE records the failure but does not leave the function. The false result lets the
    // caller's ASSERT_TRUE end the test before it uses a missing library.
    ADD_FAILURE() << "cannot copy " << builtLibrary() << ": " << ec.message();
    return false;
  }
  // chmod sets the bits exactly, whatever the umask or the source file's mode. The tests that need
  // group or world write permission depend on that.
  return chmod(to.c_str(), mode) == 0;
}

// Compiles a stub engine library exporting every entry point except
// `omit` (none when empty) into <dir>/liborlinde.so.
bool buildStubLibrary(const std::string& dir, const std::string& omit) {
  // The generated version stub calls memcpy, which needs this header.
  std::string src = "#include <string.h>\n";
  for (const char* name : kEntryNames) {
    if (omit == name) continue;
    if (std::strcmp(name, "Veskaraw_constructor") == 0) {
      // The address of a static gives a non-null engine without allocating anything, so the
      // generic destructor stub, which just returns 0, has nothing to release.
      src += "void* Veskaraw_constructor(const char* d) { (void)d; static int e; return &e; }\n";
    } else if (std::strcmp(name, "Veskaraw_getVersion") == 0) {
      // Follows the buffer protocol of the real call: *l holds the capacity, and a buffer that is
      // too small yields 1004 with the needed size. That size is 6, the five characters of 9.9.9
      // and the NUL, which memcpy copies too.
      src += "int Veskaraw_getVersion(void* e, char* b, unsigned* l) { (void)e;"
             " if (*l < 6) { *l = 6; return 1004; } memcpy(b, \"9.9.9\", 6); return 0; }\n";
    } else if (std::strncmp(name, "VeskaraMsgw_constructor", 23) == 0) {
      // The engine pointer doubles as the message object, so nothing is allocated. The 23 in the
      // condition is the length of VeskaraMsgw_constructor, which makes it a prefix match.
      src += "void* VeskaraMsgw_constructor(void* e) { return e; }\n";
    } else {
      // C symbols carry no parameter types, so one plain definition is enough to export any of the
      // remaining names. The 0 it returns reads as success to the tests.
      src += std::string("int ") + name + "(void) { return 0; }\n";
    }
  }
  const std::string c = dir + "/stub.c";
  if (!WriteFile(c, src)) return false;
  // An existing liborlinde.so in dir is replaced, which lets one test build several stubs in turn.
  // The 2>&1 brings the compiler's messages into r.out for the failure text, and -w keeps warnings
  // out of it.
  const std::string cmd = "cc -shared -fPIC -w -o " + ShellQuote(dir + "/liborlinde.so") + " " +
                          ShellQuote(c) + " 2>&1";
  const auto r = RunCommand(cmd);
  EXPECT_EQ(r.status, 0) << r.out;
  return r.status == 0;
}

// Whether the handle's getVersion slot lies in a different object than the
// entry point built into this program.
bool boundFromFile(VeskaraHandle* h) {
  // A copy of the built library reports the same version as the built-in code, so the version
  // cannot tell them apart. dladdr gives the load address of the object that holds each function,
  // and two different bases mean two different objects. A failed lookup counts as not bound from a
  // file.
  Dl_info bound{}, builtIn{};
  if (dladdr(reinterpret_cast<void*>(h->entry.getVersion), &bound) == 0) return false;
  if (dladdr(reinterpret_cast<void*>(&Veskaraw_getVersion), &builtIn) == 0) return false;
  return bound.dli_fbase != builtIn.dli_fbase;
}

std::string version(VeskaraHandle* h) {
  char buf[32];
  // On entry len is the capacity of the buffer. A failing call gives a text that matches no
  // version, so the caller's comparison reports it.
  unsigned len = sizeof buf;
  if (Veskara_getVersion(h, buf, &len) != 0) return "<error>";
  return buf;
}

Orlinde::OLEngine* builtInEngine(VeskaraHandle* h) {
  // The cast holds just for a handle bound to the built-in entry points. With a library bound from
  // a file, the engine was created by that other copy of the code.
  return static_cast<Orlinde::OLEngine*>(h->engine);
}

// With an empty configuration directory the handle falls back to the entry points linked into this
// program. Construction still succeeds, and bindNote tells why no file was used.
TEST(VeskaraHandleTest, BuiltInEntryPointsWithoutLibraryFile) {
  TempDir dir;
  VeskaraHandle* h = Veskara_constructor(dir.path().c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->library, nullptr);
  EXPECT_FALSE(boundFromFile(h));
  EXPECT_STREQ(h->bindNote, "no engine library file");
  EXPECT_EQ(version(h), "8.0.2");
  ASSERT_EQ(Veskara_initialize(h), 0);

  // A reload that binds the built-in entry points records 1009.
  ASSERT_EQ(Veskara_reloadEngineUpdate(h), 0);
  std::array<uint32_t, Orlinde::OLEngineStats::kApiCounters> c{};
  // The engine is fetched from the handle again after the reload, because the reload replaces it
  // and an earlier pointer would refer to the old one. Slot 9 counts results of 1009: the slot is
  // the code less 1000.
  ASSERT_EQ(builtInEngine(h)->queryApiStat("ENGRELOADENGINEUPDATE", c), 0);
  EXPECT_EQ(c[9], 1);
  EXPECT_EQ(builtInEngine(h)->state(), 1) << "the rebuilt engine is initialised";
  EXPECT_EQ(Veskara_destructor(h), 0);
}

// Mode 0755 gives no write permission to group or others, so the copy is accepted. The test then
// takes it through options, scoring and a reload.
TEST(VeskaraHandleTest, BindsLibraryCopyFromConfigDir) {
  TempDir dir;
  ASSERT_TRUE(placeLibraryCopy(dir.path(), 0755));
  VeskaraHandle* h = Veskara_constructor(dir.path().c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_NE(h->library, nullptr) << h->bindNote;
  EXPECT_TRUE(boundFromFile(h));
  EXPECT_EQ(version(h), "8.0.2");
  // The value differs from the default of 90, so reading 33 back after the reload proves that the
  // option was set again in the new engine.
  ASSERT_EQ(Veskara_setOption(h, "spam_threshold", "33"), 0);
  ASSERT_EQ(Veskara_initialize(h), 0);
  VeskaraMsgHandle* m = VeskaraMsg_constructor(h);
  ASSERT_NE(m, nullptr);
  // Starts at a value the call cannot leave by chance: a 0 afterwards shows that computeScore
  // wrote the result although it returned 1009.
  unsigned score = 77;
  EXPECT_EQ(VeskaraMsg_computeScore(m, "x", 1, &score), 1009);
  EXPECT_EQ(score, 0u) << "no rules: 1009 with score 0";
  // A message handle counts as a call in flight on its engine handle until it is destroyed, so it
  // is released before the reload.
  EXPECT_EQ(VeskaraMsg_destructor(m), 0);
  ASSERT_EQ(Veskara_reloadEngineUpdate(h), 0);
  EXPECT_NE(h->library, nullptr);
  char buf[16];
  unsigned len = sizeof buf;
  ASSERT_EQ(Veskara_getOption(h, "spam_threshold", buf, &len), 0);
  EXPECT_STREQ(buf, "33") << "option replayed into the new engine";
  EXPECT_EQ(Veskara_destructor(h), 0);
}

// The stub answers 9.9.9 and the built-in code 8.0.2, so the version shows which one is bound.
// Binding is all or nothing: one missing entry point, whether of the engine or of the message
// functions, sends every call to the built-in code, and bindNote names the missing symbol.
TEST(VeskaraHandleTest, StubLibraryIsBoundOnlyWhenComplete) {
  TempDir dir;
  ASSERT_TRUE(buildStubLibrary(dir.path(), ""));
  VeskaraHandle* h = Veskara_constructor(dir.path().c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(version(h), "9.9.9") << h->bindNote;
  EXPECT_NE(h->library, nullptr) << h->bindNote;
  EXPECT_EQ(Veskara_destructor(h), 0);

  for (const char* omit : {"Veskaraw_constructor", "VeskaraMsgw_dkimSign"}) {
    // Overwrites the library of the previous round. The handle that used it has been destroyed by
    // then.
    ASSERT_TRUE(buildStubLibrary(dir.path(), omit));
    h = Veskara_constructor(dir.path().c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->library, nullptr) << "without " << omit << ": " << h->bindNote;
    EXPECT_EQ(version(h), "8.0.2") << "without " << omit;
    EXPECT_NE(std::string(h->bindNote).find(omit), std::string::npos) << h->bindNote;
    EXPECT_EQ(Veskara_destructor(h), 0);
  }
}

TEST(VeskaraHandleTest, UnsafeLibraryFilesAreNotLoaded) {
  // Each case breaks one condition and keeps the others, so a refusal can be put down to that
  // condition. In 0757 the last digit grants write to others, in 0775 the middle one grants it to
  // the group, and 0770 does so on the directory.
  struct Case {
    const char* what;
    mode_t fileMode;
    mode_t dirMode;
    bool symlink;
  } cases[] = {
      {"world-writable file", 0757, 0700, false},
      {"group-writable file", 0775, 0700, false},
      {"group-writable directory", 0755, 0770, false},
      {"symbolic link", 0755, 0700, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    TempDir elsewhere;
    if (c.symlink) {
      // The link's target has an accepted mode and lies in a directory of its own, so the link
      // itself is the single difference from a library that would be loaded.
      ASSERT_TRUE(placeLibraryCopy(elsewhere.path(), c.fileMode));
      ASSERT_EQ(symlink((elsewhere.path() + "/liborlinde.so").c_str(),
                        dir.file("liborlinde.so").c_str()),
                0);
    } else {
      ASSERT_TRUE(placeLibraryCopy(dir.path(), c.fileMode));
    }
    // Set after the file is in place, so that the directory's mode plays no part in preparing the
    // case.
    ASSERT_EQ(chmod(dir.path().c_str(), c.dirMode), 0);
    VeskaraHandle* h = Veskara_constructor(dir.path().c_str());
    ASSERT_NE(h, nullptr) << c.what;
    EXPECT_EQ(h->library, nullptr) << c.what;
    EXPECT_FALSE(boundFromFile(h)) << c.what;
    EXPECT_EQ(version(h), "8.0.2") << c.what;
    // A different note shows that the file was found and refused. Without this check a misplaced
    // library would pass the test as well.
    EXPECT_STRNE(h->bindNote, "no engine library file") << c.what;
    EXPECT_EQ(Veskara_destructor(h), 0);
    chmod(dir.path().c_str(), 0700);
  }
}

// Every directory above the library counts: one that others may write lets
// them replace the whole configuration directory. /tmp itself (root's,
// sticky) is trusted, which BindsLibraryCopyFromConfigDir shows.
TEST(VeskaraHandleTest, LibraryUnderAWritableParentIsNotLoaded) {
  // The modes cover write permission for group and others together, for the group alone and for
  // others alone.
  for (const mode_t parentMode : {0777, 0770, 0757}) {
    TempDir top;
    const std::string conf = top.file("a/conf");
    // create_directories returns true when it has created something, so this also confirms that
    // the path is new. The inner directory and the file then get accepted modes, leaving the top
    // directory as the one possible reason for refusal.
    ASSERT_TRUE(std::filesystem::create_directories(conf));
    ASSERT_EQ(chmod(conf.c_str(), 0700), 0);
    ASSERT_TRUE(placeLibraryCopy(conf, 0755));
    ASSERT_EQ(chmod(top.path().c_str(), parentMode), 0);
    VeskaraHandle* h = Veskara_constructor(conf.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->library, nullptr) << "parent mode " << std::oct << parentMode;
    EXPECT_FALSE(boundFromFile(h));
    EXPECT_NE(std::string(h->bindNote).find("a parent of the configuration directory"),
              std::string::npos)
        << h->bindNote;
    EXPECT_EQ(Veskara_destructor(h), 0);
    chmod(top.path().c_str(), 0700);
  }
}

TEST(VeskaraHandleTest, ExportedNames) {
  const auto r = RunCommand("nm -D --defined-only " + ShellQuote(builtLibrary()));
  ASSERT_EQ(r.status, 0);
  std::set<std::string> exported;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    // A line has the form "0000000000001130 T Veskara_constructor". The last space precedes the
    // name and the letter before it is the symbol type, where T is a global function in the text
    // section.
    const size_t sp = line.rfind(' ');
    if (sp != std::string::npos && line.size() > 2 && line[sp - 1] == 'T') {
      exported.insert(line.substr(sp + 1));
    }
  }
  for (const char* name : kEntryNames) EXPECT_TRUE(exported.count(name)) << name;
  // Each entry point's companion, and the two statistic recorders, are
  // exported with C++ linkage: their mangled names hold "<length><name>".
  std::vector<std::string> companions = {"VeskarawTry_addAPIStat", "VeskaraMsgwTry_addAPIStat"};
  for (std::string name : kEntryNames) {
    // The infix goes after the w: in Veskaraw_getVersion the match is at 7, so the first 8
    // characters are kept and the result is VeskarawTry_getVersion.
    const size_t w = name.find("w_");
    companions.push_back(name.substr(0, w + 1) + "Try" + name.substr(w + 1));
  }
  for (const std::string& name : companions) {
    // For VeskarawTry_addAPIStat, 22 characters long, this gives _Z22VeskarawTry_addAPIStat. The
    // encoded parameter types follow, so the search below compares prefixes.
    const std::string mangled = "_Z" + std::to_string(name.size()) + name;
    bool found = false;
    for (const std::string& e : exported) found = found || e.rfind(mangled, 0) == 0;
    EXPECT_TRUE(found) << "companion not exported: " << name;
  }
  for (const char* name :
       {"Veskara_constructor", "Veskara_destructor", "Veskara_initialize", "Veskara_setOption",
        "Veskara_getOption", "Veskara_reloadEngineUpdate", "Veskara_loadlibs",
        "VeskaraMsg_constructor", "VeskaraMsg_computeScore", "VeskaraMsg_dkimSign"}) {
    EXPECT_TRUE(exported.count(name)) << name;
  }
  // Mangled names spell out the class they belong to, so a plain substring search finds any
  // exported member of the engine class.
  for (const std::string& name : exported) {
    EXPECT_EQ(name.find("OLEngine"), std::string::npos) << "internal class exported: " << name;
  }
}

TEST(VeskaraHandleTest, NullHandlesAnswerInvalidArgument) {
  unsigned u = 0;
  long t = 0;
  int i = 0;
  char buf[32];
  // The elements of a braced list are evaluated in order, so the index printed on failure is the
  // position of the call in this list, counted from 0.
  const int rcs[] = {
      Veskara_destructor(nullptr),
      Veskara_initialize(nullptr),
      Veskara_setOption(nullptr, "a", "b"),
      Veskara_getOption(nullptr, "a", buf, &u),
      Veskara_getVersion(nullptr, buf, &u),
      Veskara_reloadOptions(nullptr),
      Veskara_reloadRules(nullptr, "/tmp"),
      Veskara_retrieveRules(nullptr, "/tmp"),
      Veskara_retrieveEngineUpdate(nullptr),
      Veskara_reloadEngineUpdate(nullptr),
      Veskara_computeScore(nullptr, "x", 1, &u),
      Veskara_addMessage(nullptr, 0, "x", 1, 0),
      Veskara_deleteMessage(nullptr, "x", 1),
      Veskara_addAddress(nullptr, 0, "a@b"),
      Veskara_deleteAddress(nullptr, "a@b"),
      Veskara_saveScoreOffsets(nullptr),
      Veskara_flushTrainingWriteBuffer(nullptr),
      Veskara_getReputeIP(nullptr, "1.2.3.4", &u),
      Veskara_getReputeDomain(nullptr, "a.b", &u),
      Veskara_getRuleVersion(nullptr, 1, buf),
      Veskara_verifyRuleFileFormat(nullptr, buf, &i),
      Veskara_getLastRuleUpdateTime(nullptr, &t),
      Veskara_setRuleUpdateCallback(nullptr, nullptr, nullptr),
      Veskara_setRetrieveRuleProgressCallback(nullptr, nullptr, nullptr),
      VeskaraMsg_destructor(nullptr),
      VeskaraMsg_setSmtpIPaddr(nullptr, "1.2.3.4"),
      VeskaraMsg_setSmtpEnvelope(nullptr, "e"),
      VeskaraMsg_computeScore(nullptr, "x", 1, &u),
      VeskaraMsg_getExtraInfo(nullptr, "n", buf, &u),
      VeskaraMsg_setOption(nullptr, "n", "v"),
      VeskaraMsg_getOption(nullptr, "n", buf, &u),
      VeskaraMsg_greylistCheck(nullptr),
      VeskaraMsg_newsletterCheck(nullptr, "x", 1, &i),
      VeskaraMsg_dkimSign(nullptr, "x", 1, "k", "s", "d", 0, 0, 0, -1, buf, &i),
  };
  for (size_t k = 0; k < sizeof rcs / sizeof rcs[0]; ++k) {
    EXPECT_EQ(rcs[k], 1001) << "call #" << k;
  }
  // Constructors return a pointer and so report a refusal as null instead of 1001.
  EXPECT_EQ(Veskara_constructor(nullptr), nullptr);
  EXPECT_EQ(VeskaraMsg_constructor(nullptr), nullptr);
  EXPECT_EQ(Veskara_constructor(std::string(1024, 'd').c_str()), nullptr)
      << "a directory that does not fit is refused";
}

TEST(VeskaraHandleTest, EntryPointsCheckArgumentsAndRecordCalls) {
  TempDir dir;
  auto* e = static_cast<Orlinde::OLEngine*>(Veskaraw_constructor(dir.path().c_str()));
  ASSERT_NE(e, nullptr);
  unsigned len = 4;
  // A null buffer with a non-zero length is an invalid argument. With length 0 it is a size query,
  // answered by 1004 and the needed length.
  EXPECT_EQ(Veskaraw_getOption(e, "spam_threshold", nullptr, &len), 1001);
  len = 0;
  EXPECT_EQ(Veskaraw_getOption(e, "spam_threshold", nullptr, &len), 1004);
  EXPECT_EQ(len, 5u) << "\"auto\" and its NUL";
  unsigned rep = 0;
  EXPECT_EQ(Veskaraw_getReputeIP(e, nullptr, &rep), 1001);
  EXPECT_EQ(Veskaraw_reloadEngineUpdate(e), 0);
  std::array<uint32_t, Orlinde::OLEngineStats::kApiCounters> c{};
  ASSERT_EQ(e->queryApiStat("ENGGETOPTION", c), 0);
  // The counters are indexed by the code less 1000, with successes in slot 0. The two getOption
  // calls above therefore show up as one each in slots 1 and 4.
  EXPECT_EQ(c[1], 1);
  EXPECT_EQ(c[4], 1);
  ASSERT_EQ(e->queryApiStat("ENGGETREPUTEIP", c), 0);
  EXPECT_EQ(c[1], 1);
  ASSERT_EQ(e->queryApiStat("ENGRELOADENGINEUPDATE", c), 0);
  EXPECT_EQ(c[0], 1);
  EXPECT_EQ(Veskaraw_initialize(nullptr), 1001);
  EXPECT_EQ(VeskaraMsgw_setSmtpIPaddr(nullptr, "1.2.3.4"), 1001);
  EXPECT_EQ(VeskaraMsgw_constructor(nullptr), nullptr);
  EXPECT_EQ(Veskaraw_destructor(e), 0);
}

TEST(VeskaraHandleTest, OptionsReplayInOrderAfterReload) {
  TempDir dir;
  VeskaraHandle* h = Veskara_constructor(dir.path().c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Veskara_setOption(h, "spam_threshold", "10"), 0);
  EXPECT_EQ(Veskara_setOption(h, "no_such_option", "1"), 1002) << "rejected, still recorded";
  EXPECT_EQ(Veskara_setOption(h, "SPAM_THRESHOLD", "20"), 0);
  int nodes = 0;
  for (VeskaraOptionNode* n = h->options; n != nullptr; n = n->next) ++nodes;
  // The list records each call, so a rejected option and a second spelling of the same name get
  // nodes of their own instead of being merged.
  EXPECT_EQ(nodes, 3);
  ASSERT_EQ(Veskara_initialize(h), 0);
  ASSERT_EQ(Veskara_reloadEngineUpdate(h), 0);
  char buf[16];
  unsigned len = sizeof buf;
  ASSERT_EQ(Veskara_getOption(h, "spam_threshold", buf, &len), 0);
  // Names are matched without regard to case, so the first and third calls set the same option.
  // Replaying them in reverse order would leave 10 here.
  EXPECT_STREQ(buf, "20");
  EXPECT_EQ(Veskara_destructor(h), 0);
}

TEST(VeskaraHandleTest, ScoreHashKeyIsAnOptionOfTheStore) {
  TempDir dir;
  VeskaraHandle* h = Veskara_constructor(dir.path().c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Veskara_setOption(h, "score_hash_key", "k3y-of-this-site"), 0);
  ASSERT_EQ(Veskara_initialize(h), 0);
  char buf[32];
  unsigned len = sizeof buf;
  ASSERT_EQ(Veskara_getOption(h, "score_hash_key", buf, &len), 0);
  EXPECT_STREQ(buf, "k3y-of-this-site");
  EXPECT_EQ(Veskara_destructor(h), 0);
}

TEST(VeskaraHandleTest, MessageHandlesHoldACall) {
  TempDir dir;
  Veskara engine(dir.path().c_str());
  ASSERT_NE(engine.handle(), nullptr);
  {
    // The inner block ends the lives of both messages before the counter is checked for 0, while
    // the engine object is still there.
    VeskaraMsg a(&engine);
    VeskaraMsg b(&engine);
    EXPECT_EQ(engine.handle()->callsInFlight, 2);
    EXPECT_EQ(a.setSmtpIPaddr("192.0.2.7"), 0);
    EXPECT_EQ(a.setOption("spam_threshold", "40"), 0);
    EXPECT_EQ(a.setOption("spam_threshold", "-4"), 1003) << "clamped to 0";
    EXPECT_EQ(a.setOption("spam_threshold", "40"), 0);
    EXPECT_EQ(a.setOption("other", "4"), 1002);
    char buf[8];
    unsigned len = sizeof buf;
    ASSERT_EQ(a.getOption("Spam_Threshold", buf, &len), 0);
    EXPECT_STREQ(buf, "40");
    EXPECT_EQ(a.greylistCheck(), 1);
    unsigned score = 5;
    EXPECT_EQ(b.computeScore("x", "envelope", 1, &score), 0);
    EXPECT_EQ(score, 5u) << "the four-argument form does nothing";
  }
  EXPECT_EQ(engine.handle()->callsInFlight, 0);
  // A message built on no engine is a usable object with a null handle, and its calls answer 1001.
  VeskaraMsg none(nullptr);
  EXPECT_EQ(none.handle(), nullptr);
  EXPECT_EQ(none.greylistCheck(), 1001);
}

TEST(VeskaraHandleTest, UpdateThreadFollowsItsOptions) {
  TempDir dir;
  VeskaraHandle* h = Veskara_constructor(dir.path().c_str());
  ASSERT_NE(h, nullptr);
  // Switch on, interval unset ("auto" reads 0): a thread starts and ends.
  ASSERT_EQ(Veskara_setOption(h, "enable_auto_update_engine_thread", "yes"), 0);
  ASSERT_EQ(Veskara_initialize(h), 0);
  // The flag records a thread that has yet to be joined, not one still at work: with an interval
  // of 0 the thread has nothing to wait for and ends by itself.
  EXPECT_EQ(h->updateThreadRunning, 1);
  EXPECT_EQ(h->updateInterval, 0);

  ASSERT_EQ(Veskara_setOption(h, "engine_update_interval", "1"), 0);
  ASSERT_EQ(Veskara_reloadOptions(h), 0);
  EXPECT_EQ(h->updateThreadRunning, 1) << "the ended thread stays recorded until joined";
  ASSERT_EQ(Veskara_setOption(h, "enable_auto_update_engine_thread", "no"), 0);
  // Reloading with the switch off joins the old thread and clears the flag. Only then does the
  // next reload start a thread that takes up the new interval of 1.
  ASSERT_EQ(Veskara_reloadOptions(h), 0);
  EXPECT_EQ(h->updateThreadRunning, 0);

  // A running thread (interval 1 s) is stopped and joined within its poll.
  ASSERT_EQ(Veskara_setOption(h, "enable_auto_update_engine_thread", "yes"), 0);
  ASSERT_EQ(Veskara_reloadOptions(h), 0);
  EXPECT_EQ(h->updateInterval, 1);
  // Long enough for the 1 s interval to pass twice, so the destructor meets a thread that has been
  // through its loop.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Veskara_destructor(h), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(VeskaraHandleTest, HostThreadsRaceEngineReloads) {
  TempDir dir;
  ASSERT_TRUE(placeLibraryCopy(dir.path(), 0755));
  VeskaraHandle* h = Veskara_constructor(dir.path().c_str());
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(Veskara_initialize(h), 0);
  // The threads capture these locals and the handle by reference, so they must be joined before
  // the test leaves this scope or destroys the handle.
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> rounds{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        VeskaraMsgHandle* m = VeskaraMsg_constructor(h);
        if (m == nullptr) {
          ++bad;
          continue;
        }
        unsigned score = 0;
        if (VeskaraMsg_setSmtpIPaddr(m, "192.0.2.9") != 0) ++bad;
        // Without rules 1009 is the expected answer. Any other code during a reload means that a
        // call reached an engine in the wrong state.
        if (VeskaraMsg_computeScore(m, "x", 1, &score) != 1009) ++bad;
        if (VeskaraMsg_destructor(m) != 0) ++bad;
        if (version(h) != "8.0.2") ++bad;
        ++rounds;
      }
    });
  }
  // Reload only while the host threads are busy, and let them go on after.
  auto waitRounds = [&](int n) {
    // Waits for n further rounds over all threads. The time limit turns a stalled reload into a
    // failed expectation instead of a hanging test.
    const int target = rounds.load() + n;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (rounds.load() < target && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return rounds.load() >= target;
  };
  EXPECT_TRUE(waitRounds(20));
  for (int r = 0; r < 3; ++r) EXPECT_EQ(Veskara_reloadEngineUpdate(h), 0);
  EXPECT_TRUE(waitRounds(20));
  stop.store(true);
  // After the join no thread touches the handle, so the counters are final and the destructor has
  // no competing calls.
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(h->callsInFlight, 0);
  EXPECT_EQ(Veskara_destructor(h), 0);
}

TEST(VeskaraHandleTest, CHostThroughPkgConfig) {
  TempDir prefix;
  TempDir conf;
  const std::string bin = ORLINDE_BINARY_DIR;
  // The output is discarded and the exit status echoed, so r.out holds just the status as text.
  auto r = RunCommand("cmake --install " + ShellQuote(bin) + " --prefix " +
                      ShellQuote(prefix.path()) + " >/dev/null 2>&1; echo $?");
  ASSERT_EQ(r.out, "0\n");
  std::string libdir;
  // The library directory of an install depends on the distribution, so the usual ones are tried
  // until one holds the pkg-config file.
  for (const char* d : {"/lib", "/lib64", "/lib/x86_64-linux-gnu", "/lib/i386-linux-gnu"}) {
    if (std::filesystem::exists(prefix.path() + d + "/pkgconfig/orlinde.pc")) libdir = prefix.path() + d;
  }
  ASSERT_FALSE(libdir.empty()) << "orlinde.pc not installed";
  const std::string exe = prefix.path() + "/host";
  // Strict C99 with warnings as errors makes the public header prove itself as plain C. The
  // pkg-config substitution stays unquoted so that the shell splits its output into separate
  // flags.
  const std::string cc = "export PKG_CONFIG_PATH=" + ShellQuote(libdir + "/pkgconfig") +
                         "; cc -std=c99 -Wall -Wextra -Werror " + kSanitizeFlags + " -o " +
                         ShellQuote(exe) + " " +
                         ShellQuote(std::string(ORLINDE_TEST_DATA) + "/api/host.c") +
                         " $(pkg-config --cflags --libs orlinde) 2>&1";
  r = RunCommand(cc);
  ASSERT_EQ(r.status, 0) << r.out;
  // The temporary prefix is not on the loader's search path, so the directory is given here. The
  // host receives the configuration directory as its argument, and must both exit with 0 and print
  // its closing line.
  r = RunCommand("LD_LIBRARY_PATH=" + ShellQuote(libdir) + " " + ShellQuote(exe) + " " +
                 ShellQuote(conf.path()) + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("host ok"), std::string::npos) << r.out;
}

}  // namespace
