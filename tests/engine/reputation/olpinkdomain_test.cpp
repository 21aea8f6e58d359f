/*
 * Checks how URLs are matched against a pink set and how a list travels from memory to its files.
 * The first test expects a hit when the set holds the URL's host, a parent domain, or the host
 * with a leading part of its path. The second fills one list, writes it as merged text and as a
 * database, and reads both back; the removals come last because both files need the entries.
 */
#include "reputation/olpinkdomain.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "data/olgzbf.h"
#include "foundation/ollog.h"

namespace Orlinde {
namespace {

TEST(OLPinkDomainTest, UrlCandidatesAgainstThePinkSet) {
  // Each row gets its own set, so a hit can come only from the entry shown. An entry with a
  // leading dot matches that exact host and not its subdomains.
  const struct {
    std::set<std::string> pink;
    const char* url;
    bool want;
  } cases[] = {
      {{"example.com"}, "shop.example.com/x", true},
      {{"example.com"}, "example.com", true},
      {{"example.com"}, "http://EXAMPLE.COM/Page", true},
      {{"example.com"}, "example.org/", false},
      {{"example.com/docs"}, "example.com/docs/page", true},
      {{"example.com/docs"}, "example.com/docs/", true},
      {{"example.com/docs"}, "example.com/doc", false},
      {{"example.com/docs"}, "example.com/", false},
      {{"example.com/docs"}, "example.com/docs?x=1", true},
      {{"example.com/docs"}, "example.com/x#/docs", false},
      {{".example.com"}, "example.com/x", true},
      {{".example.com"}, "shop.example.com/x", false},
      {{"com"}, "https://a.b.example.com/", true},
      {{"example.com"}, "http://user:pw@example.com:8080/x", true},
      {{"Example.com"}, "example.com", false},  // set entries are compared as they are
      {{"."}, "http:///nohost", true},           // an empty host tries "." only
      // An empty set holds no candidate, whatever the URL makes of them.
      {{}, "shop.example.com/x", false},
      {{}, "http:///nohost", false},
      {{}, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OLPinkDomain::isPink(c.url, c.pink), c.want) << c.url;
  }
}

TEST(OLPinkDomainTest, ListDiskAndMergedFile) {
  orlinde_test::TempDir dir{"orlinde_pink"};
  OLLog log;
  OLPinkDomain list(log);
  EXPECT_TRUE(list.add("Shop.Example.COM", 4));
  EXPECT_TRUE(list.add(".example.org", -1));
  EXPECT_FALSE(list.add("", 1));
  EXPECT_EQ(list.entries.count("shop.example.com"), 1u);
  EXPECT_EQ(list.entries.count(".example.org"), 1u) << "a leading dot is part of the key";
  const std::string merged = dir.file("ol9.bin.merged");
  ASSERT_TRUE(list.phpSerOffsets(merged));
  OLgzbf file;
  ASSERT_TRUE(file.openRead(merged, true, true));
  std::vector<std::string> lines;
  while (const char* line = file.gets()) lines.emplace_back(line);
  ASSERT_FALSE(lines.empty());
  // The last line is not an entry and is dropped before comparing; the check above keeps
  // pop_back() from running on an empty vector.
  lines.pop_back();
  EXPECT_EQ(orlinde_test::ShowList(lines),
            orlinde_test::ShowList({"+,pink,-1,.example.org", "+,pink,4,shop.example.com"}));
  const std::string db = dir.file("ol9.bin.tmp");
  ASSERT_TRUE(list.toCdb(db));
  std::vector<std::string> values;
  EXPECT_TRUE(OLCdb::getAllMatches(db, "shop.example.com", false, values));
  EXPECT_EQ(orlinde_test::ShowList(values), orlinde_test::ShowList({"4"}));
  EXPECT_TRUE(list.remove("SHOP.example.com"));
  // Removal folds case as adding does, so the call above already took this entry out and a second
  // one finds nothing.
  EXPECT_FALSE(list.remove("shop.example.com"));
  EXPECT_FALSE(list.toCdb(dir.file("missing/ol9.bin.tmp")));
}

}  // namespace
}  // namespace Orlinde
