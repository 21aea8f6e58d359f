// The pattern-scanner loader and one scan, against a stand-in library with
// the twelve entry points (tests/engine/rules/fake_patscan.c): bound from a
// safe configuration directory, refused when world-writable, group-writable
// or a symbolic link, and its result table turned into rule hits.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "foundation/ollog.h"
#include "rules/olpsdk.h"
#include "scoring/olmessage.h"

namespace Orlinde {
namespace {

using orlinde_test::TempDir;

// Each test gets a fresh temporary directory that serves as the configuration directory. The
// loaders and scanners are locals of the test bodies, so they are gone before dir and log are.
class PsdkTest : public ::testing::Test {
 protected:
  std::string place(mode_t mode) {
    const std::string to = dir.file("libpatscan.so");
    std::filesystem::copy_file(ORLINDE_FAKE_PATSCAN, to,
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(chmod(to.c_str(), mode), 0);
    return to;
  }
  TempDir dir{"orlinde_psdk"};
  OLLog log;
};

TEST_F(PsdkTest, BindsTheLibraryAndMapsPatterns) {
  place(0755);
  OLPsdk loader(2, 0, dir.path(), log);
  ASSERT_TRUE(loader.hasContext());
  EXPECT_NE(loader.psdk_token_value, nullptr);
  std::map<std::string, int> patterns;
  ASSERT_TRUE(loader.get_pattern_map(patterns));
  // The whole map is compared, so one extra entry fails the test just as a missing one does.
  EXPECT_EQ(patterns, (std::map<std::string, int>{{"BODY:zzz-library-only", 18523}}))
      << "a pattern text without a colon stays out";
}

TEST_F(PsdkTest, RefusesUnsafeOrMissingLibraries) {
  struct Case {
    const char* label;
    mode_t mode;
    bool link;
  } cases[] = {{"world-writable", 0757, false},
               {"group-writable", 0775, false},
               {"symbolic link", 0755, true}};
  for (const Case& c : cases) {
    const std::string file = place(c.mode);
    // The target keeps mode 0755, which the loader accepts for a plain file, so the link alone can
    // cause this refusal.
    if (c.link) {
      const std::string real = dir.file("real.so");
      std::filesystem::rename(file, real);
      std::filesystem::create_symlink(real, file);
    }
    OLPsdk loader(2, 0, dir.path(), log);
    EXPECT_EQ(loader.library, nullptr) << c.label;
    EXPECT_FALSE(loader.hasContext()) << c.label;
    std::map<std::string, int> patterns;
    EXPECT_FALSE(loader.get_pattern_map(patterns)) << c.label;
    // remove_all on a link removes the link and not its target, and a path that does not exist is
    // no error, so both lines serve the cases without a link too.
    std::filesystem::remove_all(dir.path() + "/libpatscan.so");
    std::filesystem::remove_all(dir.path() + "/real.so");
  }
  OLPsdk missing(2, 0, dir.file("nowhere"), log);
  EXPECT_FALSE(missing.hasContext());
  char text[] = "magic\0\0";
  OLPsdkScanner scanner(&missing, text, 5, log);
  EXPECT_EQ(scanner.scan_message(), -1) << "nothing bound: the scan finds nothing";
}

TEST_F(PsdkTest, HitsBecomeRuleHits) {
  place(0755);
  OLPsdk loader(2, 0, dir.path(), log);
  ASSERT_TRUE(loader.hasContext());
  // Maps a token type to a rule id: a hit of type 18523 counts for rule 907.
  const std::map<int, int> ruleOfType = {{18523, 907}};
  {
    // The length passed, 24, covers the visible text only; the two written NULs lie behind it as
    // spare bytes.
    char text[] = "some magic and an orphan\0\0";
    OLPsdkScanner scanner(&loader, text, 24, log);
    ASSERT_EQ(scanner.scan_message(), 0);
    std::map<int, int> hits;
    EXPECT_EQ(scanner.find_hits(ruleOfType, hits), 0);
    EXPECT_EQ(hits, (std::map<int, int>{{0, 1}, {907, 1}}))
        << "a type without a rule marks rule 0";
  }
  {
    char text[] = "magic scanfail\0\0";
    OLPsdkScanner scanner(&loader, text, 14, log);
    // The scan's own failure code comes through, distinct from the -1 given when no library is
    // bound.
    EXPECT_EQ(scanner.scan_message(), 3);
  }
}

// The real library: its twelve names are exported, the loader binds them,
// and the pattern map covers every BODY, From and Subject row, the last
// BODY row included.
TEST_F(PsdkTest, RealLibraryBindsEveryName) {
  const char* names[] = {"psdk_init", "psdk_supported_regexes", "psdk_regex_for_token",
                         "psdk_close", "psdk_start_process_message", "psdk_scan_message",
                         "psdk_end_process_message", "psdk_table_first", "psdk_table_next",
                         "psdk_token_type", "psdk_token_counter", "psdk_token_value"};
  const orlinde_test::CommandResult nm = orlinde_test::RunCommand(
      orlinde_test::ShellCommand({"nm", "-D", "--defined-only", ORLINDE_PATSCAN}));
  // A failing nm skips the whole test, including the binding checks further down.
  if (nm.status != 0) GTEST_SKIP() << "nm (binutils) not available";
  for (const char* name : names) {
    // The leading " T " (a defined, global code symbol) and the closing newline make the match
    // cover the full name, so a longer name with the same beginning does not count.
    EXPECT_NE(nm.out.find(std::string(" T ") + name + "\n"), std::string::npos) << name;
  }
  EXPECT_EQ(nm.out.find("psdk_token_index"), std::string::npos) << "internal names stay inside";

  const std::string to = dir.file("libpatscan.so");
  std::filesystem::copy_file(ORLINDE_PATSCAN, to);
  ASSERT_EQ(chmod(to.c_str(), 0755), 0);
  OLPsdk loader(2, 0, dir.path(), log);
  ASSERT_TRUE(loader.hasContext());
  EXPECT_NE(loader.psdk_table_next, nullptr);
  EXPECT_NE(loader.psdk_token_counter, nullptr);
  std::map<std::string, int> patterns;
  ASSERT_TRUE(loader.get_pattern_map(patterns));
  const char* lastBody = loader.psdk_regex_for_token(19623);
  ASSERT_NE(lastBody, nullptr);
  // operator[] gives 0 for an absent text, so a pattern missing from the map fails here too.
  EXPECT_EQ(patterns[lastBody], 19623);
  EXPECT_EQ(patterns["BODY:won"], 18523);
  EXPECT_EQ(patterns.count("SUBJECT:FREE\\W{2}"), 1u);
  // Round trip: looking up each stored type must give back the text it was stored under.
  for (const auto& [text, type] : patterns) {
    EXPECT_EQ(std::string(loader.psdk_regex_for_token(type)), text) << type;
  }

  char text[] = "Subject: hi\r\n\r\nyou won\0\0";
  // sizeof is 25: 22 bytes of message, the two written NULs and the literal's own terminator, so
  // 22 is passed.
  OLPsdkScanner scanner(&loader, text, static_cast<int>(sizeof text - 3), log);
  ASSERT_EQ(scanner.scan_message(), 0);
  std::map<int, int> hits;
  scanner.find_hits({{18523, 907}}, hits);
  // No entry for rule 0 may appear, so a hit of a type missing from the one-entry map would fail
  // this.
  EXPECT_EQ(hits, (std::map<int, int>{{907, 1}}));
}

TEST(PatternBufferTest, SpareBytes) {
  struct Case {
    unsigned length, want;
  } cases[] = {{9, 11}, {10, 12}, {25, 27}, {30, 33}, {100000, 110000}, {100001, 110000}, {0, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(OLMessage::patternBufferSize(c.length), c.want) << c.length;
  }
}

}  // namespace
}  // namespace Orlinde
