/*
 * Checks a list that gives IPv4 address ranges a score offset, and a list of ranges whose
 * addresses are ignored. The offset list keeps narrow and wide ranges in two containers with
 * different rules: narrow ones are split and joined so that they never overlap, wide ones are
 * stored nearly as added. A look-up prefers a narrow range to a wide one. The narrow ranges can
 * also be written to a constant database; once the list is cleared, look-ups read them from that
 * file. Besides asking for offsets, the tests inspect both containers directly.
 */
#include "reputation/olsenderiprep.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "common/test_util.h"
#include "data/olcdb.h"
#include "reputation/olignoredip.h"

namespace Orlinde {
namespace {

// The first octet is the highest byte, so numeric order is address order: Ip(1, 0, 15, 255) is
// 0x01000fff, and the next number is 1.0.16.0. Unsigned operands keep a first octet of 255 from
// overflowing.
constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

// What a lookup answers: the offset, or "none".
std::string Lookup(const OLSenderIpRep& list, uint32_t address) {
  int32_t offset = 0;
  // A range listed with offset 0 gives "0" and not "none", so the tests can tell it from an
  // address that is not listed.
  return list.getOffset(address, offset) ? std::to_string(offset) : "none";
}

TEST(OLSenderIpRepTest, NarrowRangesTakeOverAndJoin) {
  struct Add {
    uint32_t first, last;
    int32_t offset;
  };
  struct Probe {
    uint32_t address;
    const char* want;
  };
  // The number of stored ranges shows splits and joins that look-ups alone would hide. Adding
  // 270-280 inside 257-300 leaves three: 257-269, 270-280 and 281-300. The 8-bit case wraps: 200
  // is kept as 200 - 256 = -56, and 256 as 0.
  const struct {
    const char* name;
    std::vector<Add> adds;
    std::vector<Probe> probes;
    size_t narrowCount;
  } cases[] = {
      {"one range", {{257, 259, -2}}, {{256, "none"}, {258, "-2"}, {260, "none"}}, 1},
      {"inner range splits an outer one",
       {{257, 300, 5}, {270, 280, 9}},
       {{257, "5"}, {269, "5"}, {270, "9"}, {280, "9"}, {281, "5"}, {300, "5"}},
       3},
      {"equal offsets join", {{257, 300, 5}, {290, 320, 5}}, {{257, "5"}, {320, "5"}}, 1},
      {"touching ranges stay apart", {{257, 300, 5}, {301, 310, 5}}, {{301, "5"}}, 2},
      {"a range from address 0 stores nothing", {{0, 10, 3}}, {{5, "none"}}, 0},
      {"offsets are signed 8-bit", {{257, 257, 200}, {258, 258, -1}, {259, 259, 256}},
       {{257, "-56"}, {258, "-1"}, {259, "0"}}, 3},
      {"a later range overwrites the covered addresses",
       {{257, 260, 1}, {255, 257, 2}},
       {{255, "2"}, {257, "2"}, {258, "1"}, {260, "1"}},
       2},
      {"reversed range stores nothing", {{300, 257, 4}}, {{257, "none"}, {300, "none"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OLSenderIpRep list;
    // add() returns true even for a range that stores nothing, such as a reversed one, so only the
    // look-ups and the count tell.
    for (const Add& a : c.adds) EXPECT_TRUE(list.add(a.first, a.last, a.offset));
    for (const Probe& p : c.probes) {
      EXPECT_EQ(Lookup(list, p.address), p.want) << "address " << p.address;
    }
    EXPECT_EQ(list.narrowRanges.size(), c.narrowCount);
    EXPECT_TRUE(list.wideRanges.empty());
  }
}

TEST(OLSenderIpRepTest, WideRangesAreStoredAsAdded) {
  OLSenderIpRep list;
  EXPECT_TRUE(list.add(0, 1000, 3));
  EXPECT_TRUE(list.wideRanges.empty()) << "a wide range from 0 stores nothing";

  // A wide range holding the new range's start takes its offset; the new
  // extent is dropped.
  list.add(Ip(1, 0, 0, 0), Ip(1, 0, 15, 255), 1);
  list.add(Ip(1, 0, 8, 0), Ip(1, 0, 31, 255), 7);
  EXPECT_EQ(Lookup(list, Ip(1, 0, 0, 1)), "7");
  EXPECT_EQ(Lookup(list, Ip(1, 0, 20, 1)), "none");

  // Overlapping wide ranges: the lookup examines the range starting at or
  // just before the address only.
  OLSenderIpRep wide;
  wide.add(Ip(1, 0, 8, 0), Ip(1, 0, 11, 255), 2);
  wide.add(Ip(1, 0, 0, 0), Ip(1, 0, 31, 255), 1);
  EXPECT_EQ(wide.wideRanges.size(), 2u);
  EXPECT_EQ(Lookup(wide, Ip(1, 0, 9, 1)), "2");
  EXPECT_EQ(Lookup(wide, Ip(1, 0, 16, 1)), "none");

  // A narrow range wins over a wide one holding the same address.
  wide.add(Ip(1, 0, 9, 1), Ip(1, 0, 9, 1), -5);
  EXPECT_EQ(Lookup(wide, Ip(1, 0, 9, 1)), "-5");
}

TEST(OLSenderIpRepTest, RemoveKeepsTheOutsideParts) {
  OLSenderIpRep list;
  list.add(257, 300, 5);
  list.add(Ip(2, 0, 0, 0), Ip(2, 0, 3, 255), 4);
  // The cut falls in the middle of 257-300, so both ends have to remain as ranges of their own,
  // with the old offset.
  EXPECT_TRUE(list.remove(270, 280));
  EXPECT_EQ(Lookup(list, 269), "5");
  EXPECT_EQ(Lookup(list, 270), "none");
  EXPECT_EQ(Lookup(list, 280), "none");
  EXPECT_EQ(Lookup(list, 281), "5");
  EXPECT_TRUE(list.remove(Ip(2, 0, 1, 0), Ip(2, 0, 1, 255)));
  EXPECT_EQ(Lookup(list, Ip(2, 0, 0, 9)), "4");
  EXPECT_EQ(Lookup(list, Ip(2, 0, 1, 9)), "none");
  EXPECT_EQ(Lookup(list, Ip(2, 0, 2, 9)), "4");
  // Starting at 1 is enough to empty the list, since a range from address 0 is never stored.
  EXPECT_TRUE(list.remove(1, 0xffffffffu));
  EXPECT_TRUE(list.narrowRanges.empty());
  EXPECT_TRUE(list.wideRanges.empty());
}

// Narrow adds and removes against a per-address model: a new range sets the
// offset of every address it covers, a removal clears them, and every other
// address keeps its offset.
TEST(OLSenderIpRepTest, NarrowOperationsMatchAPerAddressModel) {
  // The fixed seed gives the same sequence on each run, so a failing round can be repeated.
  std::mt19937 rng(7103);
  for (int round = 0; round < 20; ++round) {
    OLSenderIpRep list;
    std::map<uint32_t, int8_t> model;
    for (int op = 0; op < 200; ++op) {
      // Starts at 1 because a range from 0 would store nothing while the model would record it.
      // The highest address reached is 1200 + 255 = 1455, so the probes up to 1600 also cover
      // unlisted ground.
      const uint32_t first = 1 + rng() % 1200;
      // At most 256 addresses, which keeps each range narrow; wide ranges would not follow the
      // model.
      const uint32_t last = first + rng() % 256;
      if (rng() % 4 == 0) {
        list.remove(first, last);
        for (uint32_t a = first; a <= last; ++a) model.erase(a);
      } else {
        // Only the values -2 to 2 occur, so neighbours often share an offset and joining is
        // exercised. The cast comes before the subtraction, which would wrap around in unsigned
        // arithmetic.
        const int32_t offset = static_cast<int32_t>(rng() % 5) - 2;
        list.add(first, last, offset);
        for (uint32_t a = first; a <= last; ++a) model[a] = static_cast<int8_t>(offset);
      }
    }
    for (uint32_t a = 0; a <= 1600; ++a) {
      const auto it = model.find(a);
      const std::string want = it == model.end() ? "none" : std::to_string(it->second);
      ASSERT_EQ(Lookup(list, a), want) << "round " << round << " address " << a;
    }
    uint32_t end = 0;
    for (const auto& [range, value] : list.narrowRanges) {
      EXPECT_LE(range.first, range.second);
      // Each range must start after the previous one's end. Starting `end` at 0 works because no
      // stored range begins there.
      EXPECT_GT(range.first, end) << "narrow ranges overlap";
      end = range.second;
    }
  }
}

// The move to disk writes one record per address of each narrow range; a
// cleared list answers from the file, where a 0 offset means "not listed".
TEST(OLSenderIpRepTest, DiskModeAnswersFromTheConstantDatabase) {
  orlinde_test::TempDir dir{"orlinde_sip"};
  const std::string path = dir.file("ol11.bin.tmp");
  for (const bool mmap : {false, true}) {
    SCOPED_TRACE(mmap ? "mapped" : "read");
    OLSenderIpRep list;
    list.add(257, 259, -2);
    list.add(Ip(9, 9, 9, 1), Ip(9, 9, 9, 1), 0);
    // This range ends at the highest 32-bit number, where a plain loop up to `last` would step
    // over to 0 and never finish.
    list.add(Ip(255, 255, 255, 0), Ip(255, 255, 255, 255), 3);
    list.add(Ip(3, 0, 0, 0), Ip(3, 0, 3, 255), 6);  // wide: stays in memory
    std::unique_ptr<OLCdb::cdb_make> maker;
    ASSERT_TRUE(OLCdb::init(path, maker));
    // The list only borrows the writer, which must be set before toCdb(). The file is complete
    // after finish(), and the pointer is then reset so that the list does not keep a writer that
    // is done.
    list.cdbWriter = maker.get();
    list.cdbPath = path;
    list.useMmap = mmap;
    EXPECT_TRUE(list.toCdb());
    ASSERT_TRUE(OLCdb::finish(maker));
    list.cdbWriter = nullptr;
    // From here on the narrow ranges can only come from the file. The wide one still answers 6, so
    // clear() does not drop it.
    list.clear();
    EXPECT_EQ(Lookup(list, 258), "-2");
    EXPECT_EQ(Lookup(list, 260), "none");
    EXPECT_EQ(Lookup(list, Ip(9, 9, 9, 1)), "none") << "a 0 record is not listed";
    EXPECT_EQ(Lookup(list, Ip(255, 255, 255, 255)), "3");
    EXPECT_EQ(Lookup(list, 0), "none") << "the walk to the last address did not wrap";
    EXPECT_EQ(Lookup(list, Ip(3, 0, 1, 1)), "6");
  }
}

TEST(OLIgnoredIpTest, AddressTextsInListedRanges) {
  OLIgnoredIp list;
  EXPECT_FALSE(list.isIgnored("192.0.2.1")) << "an empty list ignores nothing";
  list.add(Ip(192, 0, 2, 0), Ip(192, 0, 2, 255), 1);
  // Text that is not a complete IPv4 address, such as three octets, a trailing letter or an IPv6
  // address, counts as not ignored.
  const struct {
    const char* ip;
    bool ignored;
  } cases[] = {{"192.0.2.1", true},  {"192.0.2.255", true}, {"192.0.3.0", false},
               {"", false},          {"192.0.2", false},    {"192.0.2.1x", false},
               {"::1", false},       {"192.0.2.256", false}};
  for (const auto& c : cases) EXPECT_EQ(list.isIgnored(c.ip), c.ignored) << c.ip;
}

}  // namespace
}  // namespace Orlinde
