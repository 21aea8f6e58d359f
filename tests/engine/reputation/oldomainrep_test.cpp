/*
 * Checks a domain list's lookups in memory and from a constant database, and the merged text file
 * it writes. Lookup folds getOffset's return value and both outputs into one string, so a single
 * comparison covers all three. Tests add keys while the list is in memory; ToDisk then writes them
 * out and empties the memory, so later answers come from the database.
 */
#include "reputation/oldomainrep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.h"
#include "data/olgzbf.h"
#include "engine/rules/rules_test_util.h"
#include "foundation/ollog.h"

namespace Orlinde {
namespace {

// What a lookup answers: "yes o v", "no o v" (outputs set although not
// listed) or "no".
std::string Lookup(const OLDomainRep& list, const std::string& key, bool exactOnly = false) {
  // -1 marks an output that getOffset left untouched. A stored value cannot be mistaken for it,
  // since an added -1 reads back as 65535.
  int32_t offset = -1, value2 = -1;
  const bool listed = list.getOffset(key, offset, value2, exactOnly);
  if (!listed && offset == -1) return "no";
  return std::string(listed ? "yes " : "no ") + std::to_string(offset) + " " +
         std::to_string(value2);
}

// The key is taken by value so that tests can pass literals while add gets a modifiable string. A
// failed assertion leaves only this helper, and the calling test goes on.
void Add(OLDomainRep& list, std::string key, int32_t offset, int32_t value2) {
  ASSERT_TRUE(list.add(key, offset, value2)) << key;
}

// Gives an empty list when the file cannot be opened, which the caller's line count then catches.
std::vector<std::string> MergedLines(const std::string& path) {
  OLgzbf file;
  std::vector<std::string> lines;
  if (!file.openRead(path, true, true)) return lines;
  while (const char* line = file.gets()) lines.emplace_back(line);
  file.close();
  return lines;
}

class DomainRepTest : public ::testing::Test {
 protected:
  // Moves the list to a constant database and empties its memory.
  void ToDisk(OLDomainRep& list) {
    // Must run before clear(), which would leave no entries to write.
    ASSERT_TRUE(list.toCdb(dir_.file("ol12.bin.tmp")));
    list.cdbPath = dir_.file("ol12.bin.tmp");
    list.clear();
  }
  orlinde_test::TempDir dir_{"orlinde_domainrep"};
  OLLog log_;
};

TEST_F(DomainRepTest, DottedAndBareKeysAndTheParentWalk) {
  OLDomainRep list(log_);
  Add(list, ".Example.COM", 5, 1);
  EXPECT_EQ(Lookup(list, "example.com"), "yes 5 1");
  EXPECT_EQ(Lookup(list, ".example.com"), "yes 5 1");
  // The walk meets ".example.com" before its bare twin, so the outputs are set but the result is
  // not listed.
  EXPECT_EQ(Lookup(list, "sub.example.com"), "no 5 1") << "the dotted key stops the walk";

  OLDomainRep bare(log_);
  Add(bare, "example.com", 5, 0);
  EXPECT_EQ(Lookup(bare, "a.b.example.com"), "yes 5 0");
  EXPECT_EQ(Lookup(bare, "a.b.example.com", true), "no");
  EXPECT_EQ(Lookup(bare, "example.org"), "no");

  // Values are 16-bit: -1 reads 65535, 65536 reads 0.
  Add(bare, "wrap.example", -1, 65536);
  EXPECT_EQ(Lookup(bare, "wrap.example"), "yes 65535 0");

  // Removing the dotted key leaves the bare twin, which subdomains inherit.
  EXPECT_TRUE(list.remove(".example.com"));
  EXPECT_EQ(Lookup(list, "sub.example.com"), "yes 5 1");
  EXPECT_FALSE(list.remove(".example.com"));
  std::string empty;
  EXPECT_FALSE(list.add(empty, 1, 1));
  EXPECT_FALSE(list.remove(""));
}

TEST_F(DomainRepTest, DiskModeWalksParentsButNotTheTopLevelLabel) {
  OLDomainRep list(log_);
  Add(list, "com", 7, 0);
  Add(list, ".shop.example", 3, 1);
  Add(list, "b.example.org", 9, 2);
  EXPECT_EQ(Lookup(list, "example.com"), "yes 7 0");
  ToDisk(list);
  ASSERT_TRUE(list.diskMode);
  EXPECT_EQ(Lookup(list, "example.com"), "no") << "no bare top-level label on disk";
  EXPECT_EQ(Lookup(list, "com"), "yes 7 0") << "the exact key is on disk";
  EXPECT_EQ(Lookup(list, "shop.example"), "yes 3 1");
  EXPECT_EQ(Lookup(list, "x.shop.example"), "no 3 1") << "dotted record stops the walk";
  EXPECT_EQ(Lookup(list, "a.b.example.org"), "yes 9 2");
  EXPECT_EQ(Lookup(list, "a.b.example.org", true), "no");
  // A key in memory and on disk answers from memory.
  list.diskMode = false;
  // With diskMode off during the Add, the key is in memory as 4 0 while the database still holds 9
  // 2, so the answer shows which one wins.
  Add(list, "b.example.org", 4, 0);
  list.diskMode = true;
  EXPECT_EQ(Lookup(list, "b.example.org"), "yes 4 0");
}

TEST_F(DomainRepTest, MergedFileLinesAndSkippedLongLines) {
  orlinde_test::CapturedLog captured(5);
  OLDomainRep list(captured.log);
  Add(list, "x.example.org", 300, 2);
  Add(list, ".y.example.org", 1, 0);
  // The key has 1100 + 8 = 1108 characters; "+,dom,1," and ",0" make 1118, and the logged 1119
  // counts one byte more.
  Add(list, std::string(1100, 'a') + ".example", 1, 0);
  const std::string path = dir_.file("ol12.bin.merged");
  ASSERT_TRUE(list.phpSerOffsets(path));
  std::vector<std::string> lines = MergedLines(path);
  // Two lines come from the dotted key and its bare twin, one from x.example.org and one is the
  // digest; the long key adds none.
  ASSERT_EQ(lines.size(), 4u) << orlinde_test::ShowList(lines);
  EXPECT_EQ(lines.back().size(), 32u) << "the digest line";
  lines.pop_back();
  EXPECT_EQ(orlinde_test::ShowList(lines),
            orlinde_test::ShowList({"+,dom,1,.y.example.org,0", "+,dom,300,x.example.org,2",
                                    "+,dom,1,y.example.org,0"}));
  EXPECT_NE(captured.text().find("LINE will be ignored because it is 1119 bytes but max buf size "
                                 "is 1024"),
            std::string::npos)
      << captured.text();
  EXPECT_FALSE(list.phpSerOffsets(dir_.file("missing/dir/file")));
}

}  // namespace
}  // namespace Orlinde
