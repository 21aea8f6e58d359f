// Settings initialise derives from the options: home languages, the DKIM
// public-key file, the defer-count width and mask, the rule-update interval
// and the network-check flag.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "core/olengine.h"
#include "foundation/ollog.h"

namespace Orlinde {
namespace {

using orlinde_test::TempDir;
using orlinde_test::WriteFile;
using Strings = std::vector<std::string>;

// One unknown entry empties the whole result: "xx" discards the valid "en" beside it. Otherwise
// entries are trimmed, lower-cased and shortened to two letters, blank ones are skipped, and "la"
// is added once at the end. An empty input gets no "la" either.
TEST(EngineStartupTest, HomeLanguages) {
  OLLog log;
  struct Case {
    Strings entries;
    Strings want;
  };
  const Case cases[] = {
      {{"eng", "Spa"}, {"en", "es", "la"}},
      {{"en", "xx"}, {}},
      {{"de"}, {}},  // German's two three-letter codes differ: not in the table
      {{"", " en "}, {"en", "la"}},
      {{"zho"}, {"zh", "la"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OLEngine::homeLanguagesFrom(c.entries, log), c.want)
        << orlinde_test::ShowList(c.entries);
  }
}

TEST(EngineStartupTest, DkimKeyFileReadsOnlyTerminatedLines) {
  TempDir dir;
  OLLog log;
  std::map<std::string, std::string> keys;
  // The key ends at the first space and the rest of the line is its value, so "a b c" gives "a"
  // with "b c". The last line, "d e", has no newline and is dropped.
  ASSERT_TRUE(WriteFile(dir.file("keys"), "a b c\nd e"));
  ASSERT_TRUE(OLEngine::readDkimPublicKeys(dir.file("keys"), keys, log));
  EXPECT_EQ(keys, (std::map<std::string, std::string>{{"a", "b c"}}));
  ASSERT_TRUE(WriteFile(dir.file("keys2"), "solo\n"));
  ASSERT_TRUE(OLEngine::readDkimPublicKeys(dir.file("keys2"), keys, log));
  // A line without a space serves as both key and value.
  EXPECT_EQ(keys.at("solo"), "solo");
  EXPECT_FALSE(OLEngine::readDkimPublicKeys(dir.file("missing"), keys, log));
  ASSERT_TRUE(WriteFile(dir.file("empty"), ""));
  // A file without content fails just as a missing one does.
  EXPECT_FALSE(OLEngine::readDkimPublicKeys(dir.file("empty"), keys, log));
}

TEST(EngineStartupTest, DerivedSettings) {
  struct Case {
    const char* maxCount;
    int width;
    int mask;
  };
  // The mask has one bit set for each bit of width: 3 fits in 2 bits (mask 3), 6 needs 3 (mask 7).
  // 8 would need 4 bits and gives width 1 with mask 1 instead.
  for (const Case& c : {Case{"3", 2, 3}, Case{"6", 3, 7}, Case{"8", 1, 1}}) {
    TempDir dir;
    OLEngine e(dir.path());
    ASSERT_EQ(e.setOption("enable_email_defer", "yes", true), 0);
    ASSERT_EQ(e.setOption("email_defer_max_count", c.maxCount, true), 0);
    ASSERT_EQ(e.setOption("dbg_ruleupdate", "30", true), 0);
    ASSERT_EQ(e.setOption("ruleupdate", "7200", true), 0);
    ASSERT_EQ(e.setOption("netcheck", "auto", true), 0);
    ASSERT_EQ(e.setOption("home_language_list", "eng,spa", true), 0);
    ASSERT_EQ(e.initialize(), 0);
    EXPECT_EQ(e.deferCountWidth(), c.width) << c.maxCount;
    EXPECT_EQ(e.deferCountMask(), c.mask) << c.maxCount;
    // With both intervals set, dbg_ruleupdate takes precedence over ruleupdate.
    EXPECT_EQ(e.ruleUpdateSeconds(), 30);
    EXPECT_EQ(e.networkCheck(), 0);
    EXPECT_EQ(e.homeLanguageList(), (Strings{"en", "es", "la"}));
  }
}

}  // namespace
}  // namespace Orlinde
