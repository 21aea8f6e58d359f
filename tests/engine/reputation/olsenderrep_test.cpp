/*
 * Tests sender offsets through three stages: lookups in memory, lookups after the lists move to a
 * shared database file, and the rows of a merged text file. The fixture gives each test fresh
 * sender, recipient and sender-IP lists. The disk test fills them before calling ToDisk, which
 * writes one file, points the lists at it and empties their memory.
 */
#include "reputation/olsenderrep.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.h"
#include "data/olgzbf.h"
#include "foundation/ollog.h"
#include "reputation/olrcptrep.h"
#include "reputation/olsenderiprep.h"

namespace Orlinde {
namespace {

// Folds the found flag and the offset into one text, so a key listed with 0 gives "0" and a
// missing key gives "no".
std::string Lookup(const OLAddressList& list, const std::string& key, bool exactOnly = false) {
  int32_t offset = 0;
  return list.getOffset(key, offset, exactOnly) ? std::to_string(offset) : "no";
}

class SenderRepTest : public ::testing::Test {
 protected:
  // Clearing follows the write, since toCdb needs the filled lists. A failed ASSERT here returns
  // from this helper alone, which is why the caller checks diskMode afterwards.
  void ToDisk() {
    const std::string path = dir_.file("ol11.bin.tmp");
    ASSERT_TRUE(senders_.toCdb(path, ips_, rcpts_));
    for (OLAddressList* l : {static_cast<OLAddressList*>(&senders_),
                             static_cast<OLAddressList*>(&rcpts_)}) {
      l->cdbPath = path;
      l->clear();
    }
    ips_.cdbPath = path;
    ips_.clear();
  }
  // Members are destroyed in reverse order, so the directory outlives the lists that point to a
  // file in it.
  orlinde_test::TempDir dir_{"orlinde_senderrep"};
  OLLog log_;
  OLSenderRep senders_{log_};
  OLSenderIpRep ips_;
  OLRcptRep rcpts_;
};

TEST_F(SenderRepTest, AddressesDomainsAndTheDomainWalk) {
  ASSERT_TRUE(senders_.add("User@Example.COM", 3));
  ASSERT_TRUE(senders_.add("example.org", -20));
  ASSERT_TRUE(senders_.add("net", 1));
  const struct {
    const char* key;
    bool exactOnly;
    const char* want;
  } cases[] = {
      {"USER@example.com", false, "3"},
      {"joe@mail.example.org", false, "-20"},  // 'mail.example.org' missing, parent listed
      {"joe@mail.example.org", true, "no"},
      {"any@host.example.net", false, "1"},     // the bare top-level label counts
      {"example.org", false, "-20"},            // a listed key without "@"
      {"mail.example.org", false, "no"},        // no walk without "@"
      {"other@example.com", false, "no"},
      {"", false, "no"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Lookup(senders_, c.key, c.exactOnly), c.want) << c.key << " exact " << c.exactOnly;
  }
  std::string matched;
  // The result has the opposite sign of the stored offset: 3 becomes -3. The last address has its
  // domain listed with -20, yet that does not change the result.
  EXPECT_EQ(senders_.checkAddresses({"nobody@example.edu", "USER@example.com", "joe@example.org"},
                                    matched, false),
            -3);
  EXPECT_EQ(matched, "USER@example.com") << "the address as passed";
  EXPECT_EQ(senders_.checkAddresses({}, matched, false), 0);
  EXPECT_EQ(matched, "none");
  ASSERT_TRUE(senders_.add("zero@example.edu", 0));
  // A return of 0 has two meanings, nothing matched or a listed offset of 0, so the matched text
  // has to tell them apart.
  EXPECT_EQ(senders_.checkAddresses({"zero@example.edu"}, matched, false), 0);
  EXPECT_EQ(matched, "zero@example.edu") << "listed with 0: still matched";
  EXPECT_TRUE(senders_.remove("USER@EXAMPLE.COM"));
  EXPECT_FALSE(senders_.remove("user@example.com"));
  EXPECT_FALSE(senders_.add("", 1));
}

// Sender and recipient records share one database without sharing keys:
// each list answers with its own offset after the move to disk.
TEST_F(SenderRepTest, SharedDatabaseKeepsEachListsOffset) {
  ASSERT_TRUE(senders_.add("both@example.com", 5));
  // This key is in the sender list alone. The walk from shop.example.com over example.com reaches
  // it for senders, while the same recipient lookup must miss.
  ASSERT_TRUE(senders_.add("com", 1));
  ASSERT_TRUE(rcpts_.add("both@example.com", 9));
  ASSERT_TRUE(ips_.add(257, 259, -2));
  ToDisk();
  ASSERT_TRUE(senders_.diskMode);
  ASSERT_TRUE(rcpts_.diskMode);
  EXPECT_EQ(Lookup(senders_, "both@example.com"), "5");
  EXPECT_EQ(Lookup(rcpts_, "both@example.com"), "9");
  EXPECT_EQ(Lookup(senders_, "x@shop.example.com"), "1") << "the walk goes on in the file";
  EXPECT_EQ(Lookup(senders_, "x@shop.example.com", true), "no");
  EXPECT_EQ(Lookup(rcpts_, "x@shop.example.com"), "no");
  int32_t offset = 0;
  EXPECT_TRUE(ips_.getOffset(258, offset));
  EXPECT_EQ(offset, -2);
}

TEST_F(SenderRepTest, MergedFileOfTheThreeLists) {
  ASSERT_TRUE(senders_.add("y.example.org", 4));
  ASSERT_TRUE(ips_.add(257, 259, -2));
  // The bounds appear in the file as decimal numbers: 0x02000000 is 33554432 and 0x020003ff is
  // 33555455.
  ASSERT_TRUE(ips_.add(0x02000000, 0x020003ff, 6));
  ASSERT_TRUE(rcpts_.add("z.example.org", 7));
  const std::string path = dir_.file("ol11.bin.merged");
  ASSERT_TRUE(senders_.phpSerOffsets(path, ips_, rcpts_));
  OLgzbf file;
  ASSERT_TRUE(file.openRead(path, true, true));
  std::vector<std::string> lines;
  while (const char* line = file.gets()) lines.emplace_back(line);
  ASSERT_FALSE(lines.empty());
  lines.pop_back();  // the digest
  EXPECT_EQ(orlinde_test::ShowList(lines),
            orlinde_test::ShowList({"+,from,4,y.example.org", "+,sip,-2,257,259",
                                    "+,sip,6,33554432,33555455", "+,rcpt,7,z.example.org"}));
}

}  // namespace
}  // namespace Orlinde
