// OLCache: data-set file names and dates, listing and pruning, merge and
// staleness decisions, directory upkeep and the container check, on real
// files in a temporary directory.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "data/olcache.h"
#include "data/olgzbf.h"
#include "data/olrecordsink.h"
#include "data/olrulesink.h"
#include "foundation/olutils.h"

namespace {

using Orlinde::OLCache;
using Orlinde::OLgzbf;
using Orlinde::OLRuleSink;
using Orlinde::OLUtils;
using orlinde_test::ShowList;
using orlinde_test::TempDir;

// The three dates ascend, and the tests depend on that. With fixed-width fields from year to
// second, text order is also time order.
constexpr char kD1[] = "2024-01-02_03-04-05";
constexpr char kD2[] = "2024-01-03_00-00-00";
constexpr char kD3[] = "2024-02-01_12-00-00";

// With the default set name and a 19-character date the result has 33 characters, and Incr() gives
// the same length. Listing goes by length, so the tests build near misses by adding or dropping
// characters.
std::string Full(const char* date, const std::string& N = "ol11.bin") {
  return N + ".full." + date;
}
std::string Incr(const char* date, const std::string& N = "ol11.bin") {
  return N + ".incr." + date;
}

class OLCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  const std::string& D() const { return dir_.path(); }
  // A file of `size` bytes (default: bigger than a damaged one).
  void Make(const std::string& name, size_t size = 100) const {
    // A failed ASSERT leaves only this helper, not the calling test. The default of 100 bytes
    // stays above the 60 bytes that the upkeep test treats as the smallest intact file.
    ASSERT_TRUE(orlinde_test::WriteFile(dir_.file(name), std::string(size, 'x')));
  }
  // Sets access and modification time to the same whole second. Call it after Make(), because
  // writing a file renews its modification time.
  void Age(const std::string& name, time_t mtime) const {
    const struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimes(dir_.file(name).c_str(), tv), 0);
  }
  // Directory order is not defined, so listings are sorted before they are compared.
  std::vector<std::string> Sorted(std::vector<std::string> v) const {
    std::sort(v.begin(), v.end());
    return v;
  }
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    OLUtils::addFilesToVector("o", names, D());
    // The names arrive with the directory in front; the extra 1 removes the slash after it.
    for (auto& n : names) n = n.substr(D().size() + 1);
    return Sorted(names);
  }
  TempDir dir_{"olcache"};
};

TEST_F(OLCacheTest, DateStringsAndSeconds) {
  EXPECT_EQ(OLCache::getDateString(Full(kD1)), kD1);
  EXPECT_EQ(OLCache::getDateString(Incr(kD2)), kD2);
  EXPECT_EQ(OLCache::getDateString("ol1.bin.tmp"), "");
  // The date is not cut to 19 characters: whatever follows it in the name, here a marker's ending,
  // comes back as well.
  EXPECT_EQ(OLCache::getDateString(Full(kD1) + ".lkr0"), std::string(kD1) + ".lkr0");
  struct Case {
    const char* date;
    int64_t seconds;
  };
  // The separators may vary, as only the digit positions count. kD1 is 1704153600 for midnight of
  // 2 January 2024 plus 3*3600 + 4*60 + 5 = 11045 seconds. With 17 characters the seconds count as
  // 0, giving five less. A text that is too short yields 0, the same value as the valid first
  // case, so 0 alone does not prove a failure.
  const Case cases[] = {
      {"1970-01-01 00:00:00", 0},
      {kD1, 1704164645},
      {"2000-02-29T23:59:59", 951868799},
      {"2040-01-01_00:00:00", 2208988800LL},  // beyond a 32-bit time_t
      {"2024-01-02_03-04-", 1704164640},      // 17 characters: no seconds
      {"2024-01-02_03-04", 0},                // too short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OLCache::getDateInt(c.date), c.seconds) << c.date;
  }
}

TEST_F(OLCacheTest, ListsOnlyTheSetsFilesOfTheRightLength) {
  Make(Full(kD1));
  Make(Incr(kD2));
  Make(Incr(kD2) + ".lkr0");
  Make(std::string("ol11.bin.full.") + "2024-01-02_03-04-5");  // date one short
  Make(Full(kD1, "ol1.bin"));                                  // another set
  Make(Full(kD1, "ol111.bin"));                                // a longer name
  Make("ol11.bin.tmp");
  // Its name and length are right, so only a check of the file type can keep it out of the list.
  ASSERT_EQ(mkdir(dir_.file(Full(kD3)).c_str(), 0755), 0);  // a directory
  std::vector<std::string> names;
  ASSERT_TRUE(OLCache::getFilesList(D(), "ol11.bin", names, false));
  EXPECT_EQ(ShowList(Sorted(names)), ShowList({Full(kD1), Incr(kD2)}));
  names.clear();
  // The last argument admits marker names, which are five characters longer than a data file's
  // name. The other misfits stay out even then.
  ASSERT_TRUE(OLCache::getFilesList(D(), "ol11.bin", names, true));
  EXPECT_EQ(ShowList(Sorted(names)), ShowList({Full(kD1), Incr(kD2), Incr(kD2) + ".lkr0"}));
  // The history and crash-marker families have their own lengths.
  Make("olwh.bin.full");
  Make("olwh.bin.incr");
  Make("olwh.bin.full.x");
  // The accepted marker has 17 characters and the next one 16, so a single missing character is
  // enough to drop a name.
  Make("init.tmp.a.Ab3dEf");
  Make("init.tmp.a.Ab3dE");
  names.clear();
  ASSERT_TRUE(OLCache::getFilesList(D(), "olwh.bin", names, false));
  EXPECT_EQ(ShowList(Sorted(names)), ShowList({"olwh.bin.full", "olwh.bin.incr"}));
  names.clear();
  ASSERT_TRUE(OLCache::getFilesList(D(), "init.tmp", names, false));
  EXPECT_EQ(ShowList(names), ShowList({"init.tmp.a.Ab3dEf"}));
  names.clear();
  // An unreadable directory is reported through the return value, which keeps it distinct from a
  // directory without matching files.
  EXPECT_FALSE(OLCache::getFilesList(D() + "/missing", "ol11.bin", names, false));
  EXPECT_TRUE(names.empty());
}

TEST_F(OLCacheTest, FindRecentPicksNewestAndPrunes) {
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::string full, incr;
    std::vector<std::string> pruned;
  };
  // In the first case Full(kD1) is the newest full file. Pruning drops the full file of 2023 and
  // also Incr(kD1), because an incremental file must be strictly newer than the full file to
  // count. Without a full file nothing is superseded, so both incremental files stay. Markers stay
  // in the list but are never chosen: Incr(kD3) + ".lkw0" has the latest date, yet the incremental
  // result is empty.
  const std::vector<Case> cases = {
      {"full and later incrementals",
       {Incr(kD1), Full(kD1), Incr(kD2), Incr(kD3), Full("2023-12-31_00-00-00")},
       Full(kD1), Incr(kD3), {Full(kD1), Incr(kD2), Incr(kD3)}},
      {"only incrementals", {Incr(kD2), Incr(kD1)}, "", Incr(kD2), {Incr(kD2), Incr(kD1)}},
      {"markers are not candidates",
       {Full(kD1), Full(kD1) + ".lkr0", Incr(kD3) + ".lkw0"},
       Full(kD1), "", {Full(kD1), Full(kD1) + ".lkr0", Incr(kD3) + ".lkw0"}},
      {"ties keep the first", {Full(kD2), "ol11.bin.full." + std::string(kD2)}, Full(kD2), "",
       {Full(kD2), Full(kD2)}},
      // ".lock" names are candidates (they never have a data-set file's
      // length) but are pruned.
      {"lock files dropped", {Full(kD1), Incr(kD2) + ".lock"}, Full(kD1), Incr(kD2) + ".lock",
       {Full(kD1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> names = c.in;
    // The junk values prove that both results are always set, to an empty string when there is no
    // candidate.
    std::string full = "junk", incr = "junk";
    EXPECT_TRUE(OLCache::findRecent(names, full, incr, true));
    EXPECT_EQ(full, c.full);
    EXPECT_EQ(incr, c.incr);
    EXPECT_EQ(names, c.in);
    // The same search with false also prunes the list; with true, as above, the list has to come
    // back unchanged and in its order.
    EXPECT_TRUE(OLCache::findRecent(names, full, incr, false));
    EXPECT_EQ(ShowList(names), ShowList(c.pruned));
  }
}

TEST_F(OLCacheTest, MergeAndVoidDecisions) {
  // The steps below build on one another: each adds a file to the same directory and asks the same
  // questions again, so their order matters.
  std::string merged = "untouched", newest;
  // Only incremental files: nothing to merge into.
  Make(Incr(kD2));
  EXPECT_TRUE(OLCache::isCacheFileVoid(D(), "ol11.bin"));
  EXPECT_FALSE(OLCache::needMerge(D(), "ol11.bin"));
  std::string date = "x";
  // Without a full file there is nothing to build a database from, so the answer is "not stale"
  // even though no database exists.
  EXPECT_FALSE(OLCache::isStaleCdb(D(), "", "ol11.bin", "ol11.bin.tmp", date, false));

  // An incremental file with the full file's date is superseded.
  Make(Full(kD2));
  EXPECT_FALSE(OLCache::isCacheFileVoid(D(), "ol11.bin"));
  EXPECT_FALSE(OLCache::needMerge(D(), "ol11.bin"));
  // When nothing needs merging, the merged name is left as it was, but the newest file's path is
  // still delivered. A caller must therefore look at the return value before using the merged
  // name.
  EXPECT_FALSE(OLCache::getMergedFileName(D(), "ol11.bin", merged, newest));
  EXPECT_EQ(merged, "untouched");
  EXPECT_EQ(newest, D() + "/" + Full(kD2));
  EXPECT_TRUE(OLCache::isStaleCdb(D(), "", "ol11.bin", "ol11.bin.tmp", date, false));
  EXPECT_EQ(date, kD2);

  Make(Incr(kD3));
  EXPECT_TRUE(OLCache::needMerge(D(), "ol11.bin"));
  EXPECT_TRUE(OLCache::getMergedFileName(D(), "ol11.bin", merged, newest));
  // The merged file takes the date of the newest incremental file: Full(kD2) and Incr(kD3) become
  // Full(kD3). This is only a name, as no such file has been made here.
  EXPECT_EQ(merged, D() + "/" + Full(kD3));
  EXPECT_TRUE(OLCache::isStaleCdb(D(), "", "ol11.bin", "ol11.bin.tmp", date, false));
  EXPECT_EQ(date, kD3);

  std::string none;
  EXPECT_FALSE(OLCache::getMergedFileName(D(), "ol12.bin", merged, none));
  // For a set without files the path is the directory, a slash and an empty name, so a non-empty
  // path does not mean that a file was found.
  EXPECT_EQ(none, D() + "/");
}

TEST_F(OLCacheTest, StaleDatabase) {
  TempDir dest("olcache_dest");
  const time_t now = time(nullptr);
  Make(Full(kD1));
  Make(Incr(kD2));
  // The ages set up a time line: full file at -1000 seconds, database at -700 (set below),
  // incremental file at -500. The times are explicit because files written within the same second
  // could not be told apart.
  Age(Full(kD1), now - 1000);
  Age(Incr(kD2), now - 500);
  std::string date;
  // No database: always stale.
  EXPECT_TRUE(OLCache::isStaleCdb(D(), dest.path(), "ol11.bin", "ol11.bin.tmp", date, false));
  EXPECT_EQ(date, kD2);
  ASSERT_TRUE(orlinde_test::WriteFile(dest.file("ol11.bin.tmp"), "db"));
  const struct timeval tv[2] = {{now - 700, 0}, {now - 700, 0}};
  ASSERT_EQ(utimes(dest.file("ol11.bin.tmp").c_str(), tv), 0);
  // The incremental file is newer than the database; the full file is not.
  EXPECT_TRUE(OLCache::isStaleCdb(D(), dest.path(), "ol11.bin", "ol11.bin.tmp", date, false));
  // With true only the full file is compared: -1000 is older than -700, so the database is
  // current. With false, as above, the incremental file at -500 makes it stale.
  EXPECT_FALSE(OLCache::isStaleCdb(D(), dest.path(), "ol11.bin", "ol11.bin.tmp", date, true));
  // An empty destination means the source directory.
  EXPECT_TRUE(OLCache::isStaleCdb(D(), "", "ol11.bin", "ol11.bin.tmp", date, true));
}

TEST_F(OLCacheTest, IncrementalSizeCountsPendingFilesOfMergedSets) {
  Make(Full(kD1, "ol3.bin"), 1000);
  Make(Incr(kD2, "ol3.bin"), 70);
  Make(Incr(kD3, "ol3.bin"), 80);
  Make(Incr(kD1, "ol3.bin"), 90);   // superseded: not counted
  Make(Incr(kD2, "ol4.bin"), 100);  // no full file: not counted
  Make(Full(kD1, "ol16.bin"), 100);
  Make(Incr(kD2, "ol16.bin"), 100);  // set 16 is never counted
  Make(Full(kD1, "ol18.bin"), 100);
  Make(Incr(kD2, "ol18.bin"), 5);
  // The sum runs over the sets in the directory: 70 + 80 from set 3 and 5 from set 18, so 155. The
  // full files' own sizes do not enter.
  EXPECT_EQ(OLCache::getIncrSize(D()), 70 + 80 + 5);
}

TEST_F(OLCacheTest, UpkeepRemovesSupersededDamagedAndMarkerFiles) {
  TempDir dest("olcache_dest");
  Make(Full(kD1));                // superseded by the newer full file
  Make(Incr(kD1));                // superseded
  Make(Full(kD2));                // newest full: stays
  Make(Incr(kD2));                // same date as the newest full: superseded
  Make(Incr(kD3), 59);            // newer but damaged
  Make(Incr("2024-03-01_00-00-00"), 60);  // newer, smallest intact size: stays
  Make(Full(kD2) + ".lkr0", 0);   // marker left by a crash
  ASSERT_TRUE(orlinde_test::WriteFile(dest.file(Full(kD2) + ".lkr0"), ""));
  ASSERT_TRUE(orlinde_test::WriteFile(dest.file("other"), ""));
  // Of the seven files in the source directory two survive. The newest full file sets the limit;
  // an incremental file must be later than kD2 and have at least 60 bytes, so 59 bytes fail in
  // spite of the later date. In the destination the marker goes, while the unrelated file stays.
  OLCache::cleanupOldFiles(D(), dest.path(), "ol11.bin");
  EXPECT_EQ(ShowList(Listing()), ShowList({Full(kD2), Incr("2024-03-01_00-00-00")}));
  EXPECT_FALSE(OLUtils::fileExists(dest.file(Full(kD2) + ".lkr0")));
  EXPECT_TRUE(OLUtils::fileExists(dest.file("other")));
  // After the marker is gone, a loader can take the file again.
  EXPECT_TRUE(OLUtils::createOlbinLockFile(D() + "/" + Full(kD2), D(), dest.path(), true));

  std::vector<std::string> names = {Full(kD2)};
  // The call is refused when the directory or the reference name is empty, or when the name's date
  // is cut short, since without a full date there is nothing to measure the other files against.
  EXPECT_FALSE(OLCache::removeOldFiles("", names, Full(kD2)));
  EXPECT_FALSE(OLCache::removeOldFiles(D(), names, ""));
  EXPECT_FALSE(OLCache::removeOldFiles(D(), names, "ol11.bin.full.2024-01"));
}

TEST_F(OLCacheTest, StrayTemporariesOlderThanTenMinutesGo) {
  // The clock is passed in, so the test can place files exactly on the limit without waiting.
  const int64_t now = 2000000000;
  struct Case {
    std::string name;
    int64_t age;
    bool stays;
  };
  // The limit is strict: at 600 seconds a file stays, at 601 it goes. Length decides what counts
  // as a temporary, namely six extra characters. Full(kD1) plus five has 38 characters, just like
  // a ".lkr0" marker, and stays at any age.
  const std::vector<Case> cases = {
      {"ol11.bin.tmpAbCdEf", 600, true},
      {"ol11.bin.tmpAbCdEg", 601, false},
      {"ol11.bin.tmpAbCdE", 5000, true},  // too short to be a temporary
      {Full(kD1) + "Ab12Cd", 601, false},
      {Full(kD2) + "Ab12Cd", 599, true},
      {Full(kD1) + "Ab12C", 5000, true},  // a marker-length name, not a temporary
      {"ol12.bin.tmpAbCdEf", 5000, true}, // another set
  };
  // All files are in place before the single cleanup call, so each case also shows that removing
  // its neighbours does not affect it.
  for (const auto& c : cases) {
    Make(c.name);
    Age(c.name, static_cast<time_t>(now - c.age));
  }
  ASSERT_TRUE(OLCache::removeStrayTmpFiles(D(), "ol11.bin", now));
  for (const auto& c : cases) {
    EXPECT_EQ(OLUtils::fileExists(dir_.file(c.name)), c.stays) << c.name;
  }
  EXPECT_FALSE(OLCache::removeStrayTmpFiles(D() + "/missing", "ol11.bin", now));
}

TEST_F(OLCacheTest, ContainerCheck) {
  const std::string text = "rule line one\nrule line two\n";
  // The two flags of openWrite() choose enciphering and the added digest. With digest false the
  // body is stored as given, which lets a case supply its own digest or none.
  auto write = [&](const std::string& name, const std::string& body, bool digest,
                   const std::string& key = OLgzbf::defaultDataFileKey()) {
    OLgzbf f(key);
    ASSERT_TRUE(f.openWrite(dir_.file(name), true, digest));
    ASSERT_EQ(f.write(body.data(), static_cast<uint32_t>(body.size())),
              static_cast<int>(body.size()));
    ASSERT_TRUE(f.close());
  };
  std::string upperDigest = OLUtils::getMD5(text);
  OLUtils::upperstring(upperDigest);
  write("good", text, true);
  write("upper", text + upperDigest, false);
  // A digest appended by hand in lower case is accepted just like one the writer adds; the same
  // digest in upper case is refused, so the comparison is case-sensitive.
  write("manual", text + OLUtils::getMD5(text), false);
  write("nodigest", text, false);
  write("empty", "", true);
  write("otherkey", text, true, "0123456789abcdef");
  // One line of 50000 characters checks that the digest does not depend on short lines.
  write("big", std::string(50000, 'z') + "\n", true);

  EXPECT_TRUE(OLCache::verifyFileMD5(dir_.file("good"), true));
  EXPECT_TRUE(OLCache::verifyFileMD5(dir_.file("manual"), true));
  EXPECT_TRUE(OLCache::verifyFileMD5(dir_.file("empty"), true));
  EXPECT_TRUE(OLCache::verifyFileMD5(dir_.file("big"), true));
  EXPECT_FALSE(OLCache::verifyFileMD5(dir_.file("upper"), true));
  EXPECT_FALSE(OLCache::verifyFileMD5(dir_.file("nodigest"), true));
  // The same file fails with the default key and passes with its own key on the next line, so the
  // failure comes from the key and not from the content.
  EXPECT_FALSE(OLCache::verifyFileMD5(dir_.file("otherkey"), true));
  EXPECT_TRUE(OLCache::verifyFileMD5(dir_.file("otherkey"), true, "0123456789abcdef"));
  EXPECT_FALSE(OLCache::verifyFileMD5(dir_.file("missing"), true));
  EXPECT_FALSE(OLCache::verifyFileMD5String("", true));

  const std::string good = orlinde_test::ReadFile(dir_.file("good"));
  // A flipped byte anywhere, a cut at every whole block and a fragment after
  // the blocks all fail.
  for (size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ 0x10);
    // The last block holds only zero padding after the member's trailer.
    if (i + 8 < good.size() - 8) {
      // The condition stops the checks 16 bytes before the end. For a file of 96 bytes, offsets 0
      // to 79 would be checked.
      EXPECT_FALSE(OLCache::verifyFileMD5String(bad, true)) << "flip at " << i;
    }
  }
  // Adding 16 to the cut, rather than subtracting it from the size, avoids wrap-around of the
  // unsigned type. The first cut is 0, an empty input; for 96 bytes the last would be 72.
  for (size_t cut = 0; cut + 16 < good.size(); cut += 8) {
    EXPECT_FALSE(OLCache::verifyFileMD5String(good.substr(0, cut), true)) << "cut " << cut;
  }
  EXPECT_FALSE(OLCache::verifyFileMD5String(good + "abc", true));

  // Unenciphered containers are checked without deciphering.
  OLgzbf plain;
  ASSERT_TRUE(plain.openWrite(dir_.file("plain"), false, true));
  ASSERT_EQ(plain.write(text.data(), static_cast<uint32_t>(text.size())),
            static_cast<int>(text.size()));
  ASSERT_TRUE(plain.close());
  EXPECT_TRUE(OLCache::verifyFileMD5(dir_.file("plain"), false));
  // The flag must match how the file was written: deciphering plain content spoils it, and the
  // check fails.
  EXPECT_FALSE(OLCache::verifyFileMD5(dir_.file("plain"), true));
}

// Records what the reader hands to the rule store.
class RecordingSink : public OLRuleSink {
 public:
  int replaceRule(const char* line, int32_t productId, int32_t sdkVersion,
                  int32_t matchLimit) override {
    // The bars separate the numbers from the rule line, which may itself contain tabs and commas.
    calls.push_back("+" + std::string(line) + "|" + std::to_string(productId) + "|" +
                    std::to_string(sdkVersion) + "|" + std::to_string(matchLimit));
    return 0;
  }
  int deleteRule(const char* line) override {
    calls.push_back("-" + std::string(line));
    return 0;
  }
  // Holds the calls in order of arrival, so one comparison checks both content and sequence. The
  // test clears it between two reads.
  std::vector<std::string> calls;
};

TEST_F(OLCacheTest, RuleRecordsReachTheRuleSinkInDateOrder) {
  auto write = [&](const std::string& name, const std::string& body) {
    OLgzbf f(OLgzbf::defaultDataFileKey());
    ASSERT_TRUE(f.openWrite(dir_.file(name), true, true));
    ASSERT_EQ(f.write(body.data(), static_cast<uint32_t>(body.size())),
              static_cast<int>(body.size()));
    ASSERT_TRUE(f.close());
  };
  // The rule line keeps its commas: rule records are cut into three fields.
  write(Full(kD1), "+,rule,7\tbody\ta,b\ti\t1\t1\n-,rule,8\tbody\n+,opt,x,1\n");
  write(Incr(kD3), "-,RULES,7\tbody\n");
  // Written after the kD3 file but expected before it, so the order comes from the dates in the
  // names, not from the time of writing. The record that starts with "?" must leave no trace.
  write(Incr(kD2), "+,rule,9\thdr\tz\n?,rule,10\tbody\n");
  RecordingSink sink;
  ASSERT_TRUE(OLCache::read_cache(D(), D(), "ol11.bin", false, nullptr, nullptr, &sink, 17, 8000002, 1500));
  // The three numbers given to read_cache() reach the sink with each replacement but not with a
  // deletion. "RULES" in capitals works like "rule", and the "opt" record is passed over.
  const std::vector<std::string> want = {"+7\tbody\ta,b\ti\t1\t1|17|8000002|1500",
                                         "-8\tbody", "+9\thdr\tz|17|8000002|1500",
                                         "-7\tbody"};
  EXPECT_EQ(sink.calls, want) << "got " << ShowList(sink.calls) << ", want " << ShowList(want);

  // Without the full file only the incremental records are read.
  sink.calls.clear();
  ASSERT_TRUE(OLCache::read_cache(D(), D(), "ol11.bin", true, nullptr, nullptr, &sink, 17, 8000002, 1500));
  // What remains is the replacement of rule 9 and the deletion of rule 7.
  EXPECT_EQ(sink.calls.size(), 2u) << ShowList(sink.calls);
}


// Records every list record the reader hands over, as text.
class RecordingStores : public Orlinde::OLRecordSink {
 public:
  // The mask tells the reader which stores exist. The default version counts as 5.5.0 when the
  // "hst" ranges below are checked.
  explicit RecordingStores(uint32_t given, bool pseudoReady = true, int32_t version = 5005000)
      : given_(given), pseudoReady_(pseudoReady), version_(version) {}
  uint32_t stores() const override { return given_; }
  // Keeps only the last part of the path, because the temporary directory differs from run to run.
  bool prepare(const std::string& path) override { return Note("prepare " + path.substr(path.rfind('/') + 1)); }
  bool finish() override { return Note("finish"); }
  bool pseudoDomReady() const override { return pseudoReady_; }
  int32_t pseudoDomVersion() const override { return version_; }
  bool applySenderIp(bool add, uint32_t f, uint32_t l, int32_t o) override {
    // The range is noted before the number, whereas the record has the number first:
    // "igip,1,10,20" becomes "igip 10-20 1".
    return Note(S(add) + "sip " + std::to_string(f) + "-" + std::to_string(l) + " " + std::to_string(o));
  }
  bool applyIgnoredIp(bool add, uint32_t f, uint32_t l, int32_t o) override {
    return Note(S(add) + "igip " + std::to_string(f) + "-" + std::to_string(l) + " " + std::to_string(o));
  }
  bool applySender(bool add, const std::string& a, int32_t o) override {
    return Note(S(add) + "from " + a + " " + std::to_string(o));
  }
  bool applyRecipient(bool add, const std::string& a, int32_t o) override {
    return Note(S(add) + "rcpt " + a + " " + std::to_string(o));
  }
  bool applyDomain(bool add, const std::string& n, int32_t o, int32_t v) override {
    return Note(S(add) + "dom " + n + " " + std::to_string(o) + " " + std::to_string(v));
  }
  bool applyEmailHoster(bool add, const std::string& n) override { return Note(S(add) + "ehosters " + n); }
  bool applyTransformCode(bool add, int32_t id, const std::string& r, const std::string& p) override {
    // The brackets make blanks visible, so the test can tell whether the fields were trimmed.
    return Note(S(add) + "code " + std::to_string(id) + " [" + r + "] [" + p + "]");
  }
  bool applyHoster(bool add, const std::string& n, int32_t t) override {
    return Note(S(add) + "hoster " + n + " " + std::to_string(t));
  }
  bool applyPhraseVersion(const std::string& n, const std::string& v) override {
    return Note("phrasever " + n + " " + v);
  }
  bool applyPhrase(bool add, const std::string& w, const std::string& d, int32_t a, int32_t b, int32_t c,
                   const std::string& cat) override {
    // Empty texts still get their separators. A deletion passes on only the word and the second
    // number, so it is noted as "-phrases w  0 2 0 " with a blank at the end.
    return Note(S(add) + "phrases " + w + " " + d + " " + std::to_string(a) + " " + std::to_string(b) + " " +
                std::to_string(c) + " " + cat);
  }
  bool applyPinkDomain(bool add, const std::string& n, int32_t o) override {
    return Note(S(add) + "pink " + n + " " + std::to_string(o));
  }
  bool applySpoofedSender(bool add, const std::string& s, const std::string& o, const std::string& r) override {
    return Note(S(add) + "frip " + s + " " + o + " " + r);
  }
  bool applySpf(bool add, const std::string& d, int32_t n, const std::string& f4, const std::string& f5) override {
    return Note(S(add) + "spf " + d + " " + std::to_string(n) + " " + f4 + " " + f5);
  }
  bool applyLuaCode(const std::string& text) override { return Note("lua " + text); }
  void rejected(const std::string&, uint32_t line, const char* reason) override {
    Note("rejected line " + std::to_string(line) + ": " + reason);
  }
  std::vector<std::string> calls;

 private:
  static std::string S(bool add) { return add ? "+" : "-"; }
  // Returns true for each call, so the reader is never told of a failed store.
  bool Note(const std::string& call) {
    calls.push_back(call);
    return true;
  }
  uint32_t given_;
  bool pseudoReady_;
  int32_t version_;
};

// How lines are cut in plain and escaped mode and which type each becomes.
TEST_F(OLCacheTest, ListRecordsByModeAndType) {
  using Sink = Orlinde::OLRecordSink;
  auto write = [&](const std::string& name, const std::string& body) {
    OLgzbf f(OLgzbf::defaultDataFileKey());
    ASSERT_TRUE(f.openWrite(dir_.file(name), true, true));
    ASSERT_EQ(f.write(body.data(), static_cast<uint32_t>(body.size())), static_cast<int>(body.size()));
    ASSERT_TRUE(f.close());
  };
  struct Case {
    const char* name;
    uint32_t stores;
    const char* text;
    std::vector<std::string> want;
  };
  // The mask also decides how lines are cut. With these stores a backslash is an ordinary
  // character, so a\,b ends at the comma and leaves "a\".
  const uint32_t lists = Sink::kSenderRep | Sink::kSenderIpRep | Sink::kRcptRep | Sink::kIgnoredIp |
                         Sink::kDomainRep | Sink::kPinkDomain | Sink::kSpoofedSender | Sink::kSpfCache;
  // With these stores a backslash protects the next character: a\,b stays one field and becomes
  // "a,b". Blanks around a field are removed.
  const uint32_t escaped = Sink::kPseudoDom | Sink::kPhrase;
  // Some records vanish without a report: a "from" with too few fields, a "dom" with an empty
  // number and a "sip" whose range 20 to 10 runs backwards. A field that is present but not a
  // valid number is reported with its line, and 99999999999 is one, as it exceeds 32 bits. Reading
  // goes on after each. For "hst", 6.0.0:6.9.9 excludes version 5.5.0, while a missing or empty
  // range admits it. A phrase without a category gets PHRASEDEFAULT.
  const Case cases[] = {
      {"plain mode", lists,
       "+,from,17,a@example.com\n-,from,17,a@example.com\n+,from,a@example.com\n"
       "+,DOMAIN,4,Example.org,1\n+,dom,,x.example\n+,rcpt,2,r@x\n+,igip,1,10,20\n+,sip,1,20,10\n"
       "+,pink,-3,p.example\n+,frip,7,s@x,1.2.3.0/24\n+,spf,d.example,3,pass,extra\n-,spf,d.example,0\n"
       "+,from,1,a\\,b\n",
       {"+from a@example.com 17", "-from a@example.com 0", "+dom Example.org 4 1", "+rcpt r@x 2",
        "+igip 10-20 1", "+pink p.example -3", "+frip s@x 7 1.2.3.0/24",
        "+spf d.example 3 pass extra", "-spf d.example 0  ", "+from a\\ 1"}},
      {"absent stores are skipped", Sink::kSenderRep, "+,rcpt,2,r@x\n+,from,1,s@x\n", {"+from s@x 1"}},
      {"escaped mode", escaped,
       "+,code,12, a\\,b , p\\\\q \n+,hosters,h.example,3\n-,hosters,h.example,3\n"
       "+,ehosters,e.example\n+,phrasever,lex,7\n*,phrasever,lex,8\n"
       "+,phrases,w1 w2,data,1,2,3\n+,phrases,w,d,1,2,3,CAT\n-,phrases,w,d,1,2,3\n",
       {"+code 12 [a,b] [p\\q]", "+hoster h.example 3", "-hoster h.example 3", "+ehosters e.example",
        "phrasever lex 7", "phrasever lex 8", "+phrases w1 w2 data 1 2 3 PHRASEDEFAULT",
        "+phrases w d 1 2 3 CAT", "-phrases w  0 2 0 "}},
      {"hst version ranges", escaped,
       "+,hst,a.example,1,5.0.0:5.9.9\n+,hst,b.example,2,6.0.0:6.9.9\n+,hst,c.example,3\n"
       "+,hst,d.example,4,\n+,hst,e.example,5,5.5.0\n",
       {"+hoster a.example 1", "+hoster c.example 3", "+hoster d.example 4", "+hoster e.example 5"}},
      {"bad numbers are reported", lists,
       "+,from,1x,a@x\n+,sip,1,-5,10\n+,dom,4,d.example,z\n+,from,99999999999,a@x\n",
       {"rejected line 1: field is not a number", "rejected line 2: field is not an unsigned number",
        "rejected line 3: field is not a number", "rejected line 4: field is not a number"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own set name, ol40.bin to ol44.bin, so that files from earlier cases in
    // the shared directory are not read again.
    const std::string N = "ol" + std::to_string(40 + n++) + ".bin";
    write(Full(kD1, N), c.text);
    RecordingStores sink(c.stores);
    ASSERT_TRUE(OLCache::read_cache(D(), D(), N, false, &sink, nullptr, nullptr, 0, 0, 0));
    // The records must be framed by one prepare call, naming the set plus ".tmp", and one finish
    // call.
    std::vector<std::string> want = {"prepare " + N + ".tmp"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    want.push_back("finish");
    EXPECT_EQ(sink.calls, want) << "got " << ShowList(sink.calls);
  }
  // Pseudo-domain records wait for the store's context.
  write(Full(kD1, "ol17.bin"), "+,ehosters,e.example\n+,phrasever,lex,7\n");
  RecordingStores unready(escaped, false);
  ASSERT_TRUE(OLCache::read_cache(D(), D(), "ol17.bin", false, &unready, nullptr, nullptr, 0, 0, 0));
  // The hoster record is left out because the context is not ready, but the phrase version does
  // not depend on it and still arrives.
  EXPECT_EQ(unready.calls, (std::vector<std::string>{"prepare ol17.bin.tmp", "phrasever lex 7", "finish"}));
}

// The Lua code data set: the full file's text, without its digest line,
// and never an incremental file.
TEST_F(OLCacheTest, LuaCodeSetReadsTheFullFileOnly) {
  auto write = [&](const std::string& name, const std::string& body) {
    OLgzbf f(OLgzbf::defaultDataFileKey());
    ASSERT_TRUE(f.openWrite(dir_.file(name), true, true));
    ASSERT_EQ(f.write(body.data(), static_cast<uint32_t>(body.size())), static_cast<int>(body.size()));
    ASSERT_TRUE(f.close());
  };
  write(Full(kD1, "ol24.bin"), "rule = 1\nreturn rule\n");
  write(Incr(kD2, "ol24.bin"), "bad = 2\n");
  RecordingStores sink(Orlinde::OLRecordSink::kLuaCode);
  ASSERT_TRUE(OLCache::read_cache(D(), D(), "ol24.bin", false, &sink, nullptr, nullptr, 0, 0, 0));
  // The whole text arrives in a single call with its line feeds. The later incremental file leaves
  // no trace, and unlike the list sets this one ends without a finish call.
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"prepare ol24.bin.tmp", "lua rule = 1\nreturn rule\n"}));
  // Called directly with the full path; the set name passed differs from the file's own, and the
  // call must still succeed.
  EXPECT_TRUE(OLCache::luagzip2xml(dir_.file(Full(kD1, "ol24.bin")), "ol11.bin", &sink));
}

}  // namespace
