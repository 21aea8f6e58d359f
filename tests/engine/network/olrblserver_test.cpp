/*
 * Checks how a comma-separated setting becomes a list of block-list servers, each with a map from
 * response address to score offset. Parsing adds to the vector it is given, so a later setting can
 * change servers that an earlier one created, and it reports through a flag whether the offsets it
 * accepted are equal. The parsed servers are then the input for the range query and for printing,
 * which takes no log of its own and is expected to write to the one handed to the parser.
 */
#include "network/olrblserver.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "foundation/ollog.h"

namespace Orlinde {
namespace {

// A name ending in this suffix is marked own: "rbl7.l7.maker.example" is, "bl.example" is not.
constexpr const char* kOwn = "l7.maker.example";

// A server as name plus its responses, for comparisons.
struct Want {
  std::string name;
  std::map<std::string, int32_t> responses;
  int32_t own;
};

// Turns a list into one text so that a mismatch prints both sides in full. The server order
// counts, while responses come out in the map's key order, however the setting listed them.
std::string Show(const std::vector<OLRblServer>& servers) {
  std::string out;
  for (const OLRblServer& s : servers) {
    out += s.name + (s.own ? "(own)" : "") + "{";
    for (const auto& [r, o] : s.responses) out += r + "=" + std::to_string(o) + " ";
    out += "} ";
  }
  return out;
}

TEST(OLRblServerTest, ParsesSettings) {
  struct Case {
    const char* setting;
    std::vector<Want> want;
    bool sameOffset;
  };
  // An entry reads name:response:offset. A missing or empty response becomes "*" and a missing or
  // empty offset 100, a fourth part is ignored, and entries with the same name join in one server.
  // An entry without a name, with a malformed address, or with an offset that has trailing letters
  // or overflows is dropped.
  const Case cases[] = {
      {"bl.example", {{"bl.example", {{"*", 100}}, 0}}, true},
      {"S:127.0.0.2:50, S:127.0.0.3:80", {{"s", {{"127.0.0.2", 50}, {"127.0.0.3", 80}}, 0}}, false},
      {"S:127.0.0.2:50, T:*:50", {{"s", {{"127.0.0.2", 50}}, 0}, {"t", {{"*", 50}}, 0}}, true},
      {":127.0.0.2:50, S:127.0.0.2:7", {{"s", {{"127.0.0.2", 7}}, 0}}, true},
      {"S:127.0.0.2:-20", {{"s", {{"127.0.0.2", -20}}, 0}}, true},
      {"  BL.Example : 127.0.0.2 : 5 : ignored ", {{"bl.example", {{"127.0.0.2", 5}}, 0}}, true},
      {"S::", {{"s", {{"*", 100}}, 0}}, true},
      {"S:127.000.0.2:3", {}, true},  // leading zeros: not an address
      {"rbl7.l7.maker.example", {{"rbl7.l7.maker.example", {{"*", 100}}, 1}}, true},
      // The suffix is matched before lower-casing: capitals are not own.
      {"rbl7.L7.MAKER.example", {{"rbl7.l7.maker.example", {{"*", 100}}, 0}}, true},
      {"", {}, true},
      {",,", {}, true},
      // Entries that do not parse are skipped; the rest applies and the
      // skipped offsets do not count for sameOffset.
      {"S:127.0.0.2:abc, T:127.0.0.2:9", {{"t", {{"127.0.0.2", 9}}, 0}}, true},
      {"S:127.0.0.2:5x, S:1.2.3:4, S:127.0.0.9:99999999999, a b:*:1, S:*:4",
       {{"s", {{"*", 4}}, 0}},
       true},
      {"S:127.0.0.2:+7", {{"s", {{"127.0.0.2", 7}}, 0}}, true},
  };
  OLLog log;
  for (const Case& c : cases) {
    std::vector<OLRblServer> servers;
    // Starts as the opposite of the expected value, so a parse that never sets the flag fails the
    // row.
    bool same = !c.sameOffset;
    // Parsing reports success even for an empty setting or one whose entries are all dropped.
    EXPECT_TRUE(OLRblServer::parse(servers, c.setting, kOwn, same, &log));
    EXPECT_EQ(same, c.sameOffset) << c.setting;
    std::vector<OLRblServer> want;
    for (const Want& w : c.want) {
      OLRblServer s;
      s.name = w.name;
      s.responses = w.responses;
      s.own = w.own;
      want.push_back(s);
    }
    EXPECT_EQ(Show(servers), Show(want)) << c.setting;
  }
}

TEST(OLRblServerTest, MergesIntoExistingServers) {
  std::vector<OLRblServer> servers;
  bool same = false;
  OLRblServer::parse(servers, "S:127.0.0.2:50,T", kOwn, same, nullptr);
  OLRblServer::parse(servers, "s:127.0.0.2:10, s:127.0.0.4:20", kOwn, same, nullptr);
  ASSERT_EQ(servers.size(), 2u) << Show(servers);
  EXPECT_EQ(servers[0].name, "s");
  EXPECT_EQ(servers[0].responses, (std::map<std::string, int32_t>{{"127.0.0.2", 10},
                                                                  {"127.0.0.4", 20}}));
  EXPECT_FALSE(same);
  EXPECT_EQ(servers[1].name, "t");
  EXPECT_FALSE(servers[1].skipTop);
}

TEST(OLRblServerTest, OffsetRanges) {
  OLRblServer s;
  s.responses = {{"127.0.0.2", -5}};
  EXPECT_FALSE(s.hasOffsetInRange(0, 100));
  // Both bounds belong to the range, so -5 to -5 still finds the offset -5.
  EXPECT_TRUE(s.hasOffsetInRange(-5, -5));
  for (int32_t o : {0, 100}) {
    s.responses = {{"*", o}};
    EXPECT_TRUE(s.hasOffsetInRange(0, 100)) << o;
  }
  // The extreme values catch overflow in the comparison; narrowing the range by one at each end
  // must lose both offsets.
  s.responses = {{"*", INT32_MIN}, {"127.0.0.2", INT32_MAX}};
  EXPECT_TRUE(s.hasOffsetInRange(INT32_MAX, INT32_MAX));
  EXPECT_FALSE(s.hasOffsetInRange(INT32_MIN + 1, INT32_MAX - 1));
  // Without responses there is no offset to find, not even in the widest range.
  EXPECT_FALSE(OLRblServer().hasOffsetInRange(INT32_MIN, INT32_MAX));
}

TEST(OLRblServerTest, PrintWritesTheServerAtLevelZero) {
  orlinde_test::TempDir dir("rblserver");
  OLLog log;
  log.setFilename(dir.path(), "log.txt");
  std::vector<OLRblServer> servers;
  bool same = false;
  OLRblServer::parse(servers, "S:127.0.0.2:50,S:*:-3", kOwn, same, &log);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_TRUE(servers[0].print());
  const std::string text = orlinde_test::ReadFile(dir.file("log.txt"));
  const size_t name = text.find("RBL Server name: --s--\n");
  const size_t star = text.find("response: --*--, offset -3\n");
  const size_t addr = text.find("response: --127.0.0.2--, offset 50\n");
  ASSERT_NE(name, std::string::npos) << text;
  ASSERT_NE(star, std::string::npos) << text;
  ASSERT_NE(addr, std::string::npos) << text;
  EXPECT_LT(name, star);
  EXPECT_LT(star, addr) << "responses in byte order: '*' (0x2A) sorts before digits";
}

}  // namespace
}  // namespace Orlinde
