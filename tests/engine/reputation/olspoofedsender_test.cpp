/*
 * Tests the check for senders whose mail comes from an address outside the ranges listed for their
 * domain. Range texts become pairs of first and last address, both inclusive. One list is built
 * from an option string and queried with queryAll; another is filled through add and queried with
 * insideRange, first in memory and then from its database file.
 */
#include "reputation/olspoofedsender.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/test_util.h"
#include "engine/rules/rules_test_util.h"
#include "foundation/ollog.h"
#include "foundation/olutils.h"

namespace Orlinde {
namespace {

TEST(OLSpoofedSenderTest, RangeTexts) {
  const struct {
    const char* text;
    bool ok;
    const char* first;
    const char* last;
  } cases[] = {
      {"192.0.2.7", true, "192.0.2.7", "192.0.2.7"},
      {" 192.0.2.7", true, "192.0.2.7", "192.0.2.7"},
      {"192.0.2.1-192.0.2.5", true, "192.0.2.1", "192.0.2.5"},
      {"192.0.2.9/24", true, "192.0.2.0", "192.0.2.255"},
      {"192.0.2.9/32", true, "192.0.2.9", "192.0.2.9"},  // 0 and 32: the start alone
      {"192.0.2.9/0", true, "192.0.2.9", "192.0.2.9"},
      {"192.0.2.9/33", true, "128.0.0.0", "255.255.255.255"},  // acts as /1
      {"0.0.0.5/24", false, "", ""},                         // network 0
      {"nonsense", false, "", ""},
      {"0.0.0.0", false, "", ""},
  };
  for (const auto& c : cases) {
    std::pair<uint32_t, uint32_t> range{0, 0};
    EXPECT_EQ(OLSpoofedSender::makeIpRangePair(range, c.text), c.ok) << c.text;
    if (!c.ok) continue;
    std::string first, last;
    OLUtils::int2ip(range.first, first);
    OLUtils::int2ip(range.second, last);
    EXPECT_EQ(first + " " + last, std::string(c.first) + " " + c.last) << c.text;
  }
}

TEST(OLSpoofedSenderTest, OptionListReportsSendersFromOutsideTheirRanges) {
  orlinde_test::CapturedLog captured(7);
  OLSpoofedSender list(captured.log);
  // An entry is domain:range with an optional :offset. The two spellings of other.example join
  // into one sender with two ranges, and the entries without a usable range are dropped without
  // failing the call, which leaves two senders.
  ASSERT_TRUE(list.initFromString(
      "example.com:192.0.2.0/24, Other.Example:192.0.2.1-192.0.2.5:30,other.example:"
      "203.0.113.0/24:50,noRange.example,bad.example:nonsense"));
  EXPECT_EQ(list.optionSenderCount(), 2u);
  const struct {
    const char* ip;
    std::vector<std::string> senders;
    bool spoofed;
    int32_t offset;
  } cases[] = {
      {"198.51.100.7", {"joe@example.com"}, true, 100},  // no offset given: 100
      {"192.0.2.9", {"joe@example.com"}, false, OLSpoofedSender::kNoOffset},
      {"198.51.100.7", {"a@other.example"}, true, 50},  // the largest of its ranges
      {"203.0.113.4", {"a@other.example"}, false, OLSpoofedSender::kNoOffset},
      {"198.51.100.7", {"a@mail.example.com"}, true, 100},  // parent domain listed
      {"198.51.100.7", {"x@unlisted.example"}, false, OLSpoofedSender::kNoOffset},
      {"198.51.100.7", {"a@other.example", "b@example.com"}, true, 100},
      {"not an ip", {"joe@example.com"}, true, 100},  // address 0 lies in no range
  };
  for (const auto& c : cases) {
    int32_t offset = 0;
    EXPECT_EQ(list.queryAll(offset, c.ip, c.senders), c.spoofed) << c.ip;
    EXPECT_EQ(offset, c.offset) << c.ip << " " << c.senders[0];
  }
  const std::string log = captured.text();
  EXPECT_NE(log.find("Found spoofed sender: a@other.example, ip: 198.51.100.7"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("Found spoofed sender: b@example.com"), std::string::npos)
      << "only the first spoofed sender of a call is logged";
}

TEST(OLSpoofedSenderTest, DataListInMemoryAndOnDisk) {
  orlinde_test::TempDir dir{"orlinde_spoofed"};
  OLLog log;
  OLSpoofedSender list(log);
  EXPECT_TRUE(list.add("Example.com", "7", "192.0.2.0/24:198.51.100.1"));
  // A sender without ranges is still accepted and counts as listed.
  EXPECT_TRUE(list.add("bare.example", "3", ""));
  EXPECT_FALSE(list.add("", "1", "192.0.2.1"));
  // Memory has to come first, because the disk pass writes the list out and then clears it.
  for (const bool disk : {false, true}) {
    SCOPED_TRACE(disk ? "disk" : "memory");
    if (disk) {
      ASSERT_TRUE(list.toCdb(dir.file("ol13.bin.tmp")));
      list.cdbPath = dir.file("ol13.bin.tmp");
      list.clear();
    }
    // The return value tells whether the sender is listed, not whether the address fits. The
    // offset tells that: 7 inside a range, -1 outside.
    const struct {
      uint32_t address;
      const char* sender;
      bool listed;
      int32_t offset;
    } cases[] = {
        {0xc0000205u, "joe@example.com", true, 7},      // 192.0.2.5 inside
        {0xc6336401u, "joe@mail.example.com", true, 7},  // 198.51.100.1 via the parent
        {0xc6336402u, "joe@example.com", true, -1},      // listed, outside its ranges
        {0xc0000205u, "joe@other.example", false, 0},
        {0xc0000205u, "x@bare.example", true, -1},       // no ranges: never inside
    };
    for (const auto& c : cases) {
      int32_t offset = 0;
      EXPECT_EQ(list.insideRange(c.address, c.sender, offset), c.listed) << c.sender;
      if (c.listed) {
        EXPECT_EQ(offset, c.offset) << c.sender;
      }
    }
  }
}

}  // namespace
}  // namespace Orlinde
