// The unknown-domain cache and its file "unkdomcache.tmp" (load, prune,
// dump, the round trip through initialise and shutdown) and the test for
// recent data files.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <string>

#include "common/test_util.h"
#include "core/olengine.h"

namespace Orlinde {
namespace {

using orlinde_test::ReadFile;
using orlinde_test::TempDir;
using orlinde_test::TryReadFile;
using orlinde_test::WriteFile;
using Times = OLEngine::UnknownDomainTimes;

// GoogleTest builds a new fixture for each test, so every test starts in its own directory. The
// engine and cacheFile() share it, which lets a test plant a file before a load or inspect it
// after a dump.
class UnknownDomainTest : public ::testing::Test {
 protected:
  // The caller owns the engine, and releasing it counts as a step: the shutdown test relies on its
  // destruction to write the cache.
  std::unique_ptr<OLEngine> makeEngine(bool enabled) {
    auto e = std::make_unique<OLEngine>(dir.path());
    EXPECT_EQ(e->setOption("enable_unknowndomain_check", enabled ? "yes" : "no", true), 0);
    return e;
  }
  // Copies into an ordered map of plain pairs, so a comparison needs neither an equality operator
  // on Times nor a given order in the engine's container.
  static std::map<std::string, std::pair<int32_t, int32_t>> entries(OLEngine& e) {
    std::map<std::string, std::pair<int32_t, int32_t>> out;
    for (const auto& [d, t] : e.unknownDomains()) out[d] = {t.firstSeen, t.lastSeen};
    return out;
  }
  std::string cacheFile() const { return dir.file(OLEngine::kUnknownDomainFile); }

  TempDir dir{"orlinde_unknown_domains"};
};

TEST_F(UnknownDomainTest, LoadReadsCompleteLinesOnly) {
  struct Case {
    const char* what;
    const char* file;
    std::map<std::string, std::pair<int32_t, int32_t>> want;
  };
  // A line with two fields or none adds no entry, but a time that is not a number counts as 0, so
  // "x,y,c.example" gives {0, 0}.
  const Case cases[] = {
      {"last line without its line feed", "100,200,a.example\n300,400,b.example", {{"a.example", {100, 200}}}},
      {"blanks around the fields", " 100 , 200 , a.example \n", {{"a.example", {100, 200}}}},
      {"short and non-numeric lines", "1,2\nx,y,c.example\n\n", {{"c.example", {0, 0}}}},
      {"extra fields", "5,6,d.example,junk\n", {{"d.example", {5, 6}}}},
      {"a later line wins", "1,2,a.example\n3,4,a.example\n", {{"a.example", {3, 4}}}},
      {"empty file", "", {}},
  };
  for (const Case& c : cases) {
    WriteFile(cacheFile(), c.file);
    // A new engine per case is needed because loading adds to the entries already in memory.
    auto e = makeEngine(true);
    EXPECT_EQ(e->loadUnknownDomainCache(), 0);
    EXPECT_EQ(entries(*e), c.want) << c.what;
  }
}

TEST_F(UnknownDomainTest, LoadUpdatesAndKeepsExistingEntries) {
  auto e = makeEngine(true);
  e->unknownDomains()["kept.example"] = Times{1, 2};
  e->unknownDomains()["a.example"] = Times{7, 8};
  WriteFile(cacheFile(), "100,200,a.example\n");
  e->loadUnknownDomainCache();
  EXPECT_EQ(entries(*e), (std::map<std::string, std::pair<int32_t, int32_t>>{
                             {"a.example", {100, 200}}, {"kept.example", {1, 2}}}));
  // A missing file changes nothing.
  std::remove(cacheFile().c_str());
  e->loadUnknownDomainCache();
  EXPECT_EQ(e->unknownDomains().size(), 2u);
}

TEST_F(UnknownDomainTest, DumpWritesDomainOrderAndAnEmptyCache) {
  auto e = makeEngine(true);
  e->unknownDomains()["zeta.example"] = Times{5, 6};
  // Byte order puts 'A' (65) before 'b' (98), so the capital comes first in the dump. The times -1
  // and 2147483647 show that the fields are written as signed 32-bit numbers.
  e->unknownDomains()["Alpha.example"] = Times{-1, 2147483647};
  e->unknownDomains()["beta.example"] = Times{3, 4};
  // A line that does not fit the line buffer is left out.
  e->unknownDomains()[std::string(600, 'x')] = Times{1, 1};
  EXPECT_EQ(e->dumpUnknownDomainCache(), 0);
  EXPECT_EQ(ReadFile(cacheFile()),
            "-1,2147483647,Alpha.example\n3,4,beta.example\n5,6,zeta.example\n");
  e->unknownDomains().clear();
  e->dumpUnknownDomainCache();
  // Tells an empty file from a missing one: dumping an empty cache must replace the three old
  // lines with nothing.
  ASSERT_TRUE(TryReadFile(cacheFile()).has_value());
  EXPECT_EQ(ReadFile(cacheFile()), "");
}

TEST_F(UnknownDomainTest, PruneKeepsEntriesWithinTheLifetime) {
  auto e = makeEngine(true);
  ASSERT_EQ(e->setOption("unknowndomain_lifetime", "3456000", true), 0);
  const int32_t now = static_cast<int32_t>(time(nullptr));
  // The lifetime is 40 days of 86400 seconds. First-seen is 0 throughout, so last-seen alone
  // decides. The edge entry is 3455998 seconds old here and survives if pruning reads the clock
  // within two seconds; the old entry is past the limit however late that happens.
  e->unknownDomains()["old.example"] = Times{0, now - 3456000 - 2};
  e->unknownDomains()["edge.example"] = Times{0, now - 3456000 + 2};
  e->unknownDomains()["new.example"] = Times{0, now};
  e->pruneUnknownDomainCache();
  EXPECT_EQ(e->unknownDomains().count("old.example"), 0u);
  EXPECT_EQ(e->unknownDomains().count("edge.example"), 1u);
  EXPECT_EQ(e->unknownDomains().count("new.example"), 1u);
}

TEST_F(UnknownDomainTest, SwitchedOffTheFileIsNeitherReadNorWritten) {
  WriteFile(cacheFile(), "100,200,a.example\n");
  auto e = makeEngine(false);
  e->loadUnknownDomainCache();
  EXPECT_TRUE(e->unknownDomains().empty());
  e->unknownDomains()["b.example"] = Times{0, 0};
  e->dumpUnknownDomainCache();
  e->pruneUnknownDomainCache();
  EXPECT_EQ(e->unknownDomains().size(), 1u);
  // The file still names a.example and not b.example, so the dump did not touch it.
  EXPECT_EQ(ReadFile(cacheFile()), "100,200,a.example\n");
}

TEST_F(UnknownDomainTest, InitialiseLoadsAndShutdownSaves) {
  WriteFile(cacheFile(), "100,200,a.example\n");
  {
    auto e = makeEngine(true);
    ASSERT_EQ(e->initialize(), 0);
    EXPECT_EQ(e->unknownDomains().count("a.example"), 1u);
    e->unknownDomains()["b.example"] = Times{300, 400};
  }
  // Read only after the inner block has destroyed the engine, since that is what saves the cache.
  // Both entries date from 1970 and must still reach the file.
  EXPECT_EQ(ReadFile(cacheFile()), "100,200,a.example\n300,400,b.example\n");
}

TEST(RulesUpToDateTest, DatedDataFileNames) {
  const time_t now = time(nullptr);
  // The clock time in the name is fixed at 10:20:30, so the named moment can lie almost 14 hours
  // from t. "Five days ago" therefore means about 4.6 to 5.6 days and "eight days ago" 7.6 to 8.6,
  // which never overlap.
  auto dated = [](time_t t) {
    struct tm u;
    gmtime_r(&t, &u);
    char name[64];
    snprintf(name, sizeof name, "ol1.bin.full.%d.%02d.%02d.10.20.30", u.tm_year + 1900,
             u.tm_mon + 1, u.tm_mday);
    return std::string(name);
  };
  struct Case {
    const char* what;
    std::vector<std::string> files;
    bool want;
  };
  // One recent file is enough, whatever the age of the others. The two malformed names with the
  // year 2099 are refused for their form, as their date is not in the past.
  const Case cases[] = {
      {"today", {dated(now)}, true},
      {"five days ago", {dated(now - 5 * 86400)}, true},
      {"eight days ago", {dated(now - 8 * 86400)}, false},
      {"an old and a new file", {dated(now - 30 * 86400), dated(now - 86400)}, true},
      {"month 0", {"ol1.bin.full.2024.0.14.10.20.30"}, false},
      {"eight fields", {"ol1.bin.full.2099.01.14.10.20"}, false},
      {"another date form", {"ol1.bin.full.2099-01-01_00:00:00"}, false},
      {"no files", {}, false},
  };
  for (const Case& c : cases) {
    TempDir d("orlinde_rules_dates");
    for (const std::string& f : c.files) WriteFile(d.file(f), "x");
    EXPECT_EQ(OLEngine::isRulesUpToDate(d.path()), c.want) << c.what;
  }
  EXPECT_FALSE(OLEngine::isRulesUpToDate("/nonexistent/orlinde"));
}

}  // namespace
}  // namespace Orlinde
