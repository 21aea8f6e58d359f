// IP-range files: look-ups against Python's ipaddress on random ranges,
// the address syntax, version-2 files, and damaged files refused at opening
// or failing only the search that meets the damage.
#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../lexdb_fixture.h"
#include "common/test_util.h"
#include "ipstorage.h"

namespace {

using orlinde_test::Hex;
using orlinde_test::TempDir;
using orlinde_test::Unhex;
using orlinde_test::WriteFile;

std::string Dotted(uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." +
         std::to_string((ip >> 8) & 255) + "." + std::to_string(ip & 255);
}

// Writes an IP-range file of `version` through the Python peer.
bool WriteIps(const std::string& path, int version,
              const std::vector<std::tuple<std::string, std::string, std::string>>& ranges) {
  std::string json = "[";
  for (const auto& [a, b, d] : ranges) {
    if (json.size() > 1) json += ",";
    // The strings go in unescaped, so they must hold no quote or backslash. Dotted addresses and
    // hex text meet that.
    json += "[\"" + a + "\",\"" + b + "\",\"" + d + "\"]";
  }
  json += "]";
  lexdb_test::Peer({"ips", std::to_string(version), path}, json);
  // Peer records a non-zero exit as a test failure itself. This result only says that `path` holds
  // bytes, so callers pass a path not written before.
  return !orlinde_test::ReadFile(path).empty();
}

// "[id, \"hex\"]" or "null", as the peer prints a look-up.
std::string Answer(IP_STORAGE s, const std::string& addr) {
  const void* data = nullptr;
  uint32_t size = 0, id = 0;
  const int r = ip_storage_search_ext(s, addr.c_str(), &data, &size, &id);
  // A negative result is an error code, 0 means no range holds the address, and a positive one
  // means that data, size and id were filled in.
  if (r < 0) return "error " + std::to_string(r);
  if (r == 0) return "null";
  return "[" + std::to_string(id) + ", \"" + Hex(data, size) + "\"]";
}

// The expected ids are file offsets of range entries: a version-3 header takes 16 bytes and each
// entry 12, so the first range has id 16 and the second 28.
TEST(IpStorage, TwoRangesEdgeAddresses) {
  TempDir dir("ipstorage");
  const std::string path = dir.file("t.ips");
  ASSERT_TRUE(WriteIps(path, 3, {{"1.0.0.0", "1.0.0.255", "000040aabbccdd"},
                                 {"1.0.2.0", "1.0.2.9", "0102"}}));
  IP_STORAGE s = ip_storage_init(path.c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ip_storage_db_version(s), 0x03010000u);
  // A malformed address must give an error, not "null", which is kept for a valid address outside
  // the ranges. Leading zeros and a ":25" suffix are accepted, a leading blank is not.
  struct Case {
    const char* addr;
    std::string want;
  } cases[] = {
      {"1.0.0.255", "[16, \"000040aabbccdd\"]"},
      {"1.0.0.0", "[16, \"000040aabbccdd\"]"},
      {"1.0.1.0", "null"},
      {"1.0.2.9", "[28, \"0102\"]"},
      {"1.0.2.10", "null"},
      {"0.0.0.0", "null"},
      {"255.255.255.255", "null"},
      {"001.002.003.004", "null"},
      {"1.0.2.9:25", "[28, \"0102\"]"},
      {"001.000.002.000", "[28, \"0102\"]"},
      {"1.2.3", "error -4"},
      {"1.2.3.256", "error -4"},
      {"1..2.3", "error -4"},
      {" 1.2.3.4", "error -4"},
      {"", "error -4"},
      {"1.2.3.", "error -4"},
      {"a.b.c.d", "error -4"},
  };
  for (const Case& c : cases) EXPECT_EQ(Answer(s, c.addr), c.want) << c.addr;

  // Data only with both out arguments; the range id on its own.
  const void* data = nullptr;
  uint32_t id = 0;
  // With no place for the size, the data pointer stays null too, yet the search still succeeds and
  // gives the id.
  EXPECT_EQ(ip_storage_search_ext(s, "1.0.2.3", &data, nullptr, &id), 1);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(id, 28u);
  // A length-bounded text: the bytes after the length are not read.
  EXPECT_EQ(ip_storage_search_n(s, "1.0.2.35", 7, nullptr, nullptr, &id), 1);
  // Six characters leave "1.0.2.", an incomplete address.
  EXPECT_EQ(ip_storage_search_n(s, "1.0.2.3", 6, nullptr, nullptr, &id), LEX_BADPAR);
  EXPECT_EQ(ip_storage_search(s, nullptr, nullptr, nullptr), LEX_BADPAR);
  ip_storage_close(s);

  // A null handle has its own code, apart from the LEX_BADPAR of a null address.
  EXPECT_EQ(ip_storage_search(nullptr, "1.2.3.4", nullptr, nullptr), LEX_API);
  EXPECT_EQ(ip_storage_db_version(nullptr), 0xffffffffu);
  EXPECT_EQ(ip_storage_version(), 0x03010000u);
  ip_storage_close(nullptr);
}

TEST(IpStorage, RandomRangesAgreeWithPythonIpaddress) {
  TempDir dir("ipstorage");
  for (int version : {3, 2}) {
    // The fixed seed makes a failing run repeatable, and each version gets its own sequence.
    std::mt19937 rng(4000 + version);
    // The set keeps the cuts distinct and sorted, so the ranges made from them ascend and cannot
    // overlap.
    std::set<uint32_t> cuts;
    while (cuts.size() < 400) cuts.insert(static_cast<uint32_t>(rng()));
    const std::vector<uint32_t> c(cuts.begin(), cuts.end());
    std::vector<std::tuple<std::string, std::string, std::string>> ranges;
    std::vector<std::string> addrs;
    // Ranges between consecutive cuts, with gaps; version 2 data are 4 bytes.
    for (size_t i = 0; i + 1 < c.size(); i += 2) {
      // Cuts 10, 20, 30, 40 give the ranges 10-19 and 30-39 with 20-29 as a gap. As cuts are
      // distinct, last is never below first.
      const uint32_t first = c[i], last = c[i + 1] - 1;
      std::string data(version == 3 ? 1 + rng() % 80 : 4, '\0');
      for (char& ch : data) ch = static_cast<char>(rng());
      ranges.emplace_back(Dotted(first), Dotted(last), Hex(data));
      for (uint32_t a : {first, last, first - 1, last + 1}) addrs.push_back(Dotted(a));
    }
    for (int i = 0; i < 400; ++i) addrs.push_back(Dotted(static_cast<uint32_t>(rng())));
    const std::string path = dir.file("r" + std::to_string(version) + ".ips");
    ASSERT_TRUE(WriteIps(path, version, ranges));

    std::string json = "[";
    for (const auto& a : addrs) json += (json.size() > 1 ? ",\"" : "\"") + a + "\"";
    json += "]";
    const std::string want = lexdb_test::Peer({"iplookup", path}, json);
    IP_STORAGE s = ip_storage_init(path.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ip_storage_db_version(s), version == 3 ? 0x03010000u : 0x02000000u);
    std::string got = "[";
    // The separators and the final newline copy the peer's printed list, because the answers are
    // compared as one string. Ids are part of it, so they must agree as well as the data.
    for (const auto& a : addrs) got += (got.size() > 1 ? ", " : "") + Answer(s, a);
    got += "]\n";
    EXPECT_EQ(got, want) << "version " << version;
    ip_storage_close(s);
  }
}

TEST(IpStorage, VersionTwoFile) {
  TempDir dir("ipstorage");
  const std::string path = dir.file("v2.ips");
  // Literal bytes: one range 10.0.0.0-10.255.255.255 with data 01 02 03 04.
  ASSERT_TRUE(WriteFile(path, Unhex("01000000" "0000000a" "ffffff0a" "01020304")));
  IP_STORAGE s = ip_storage_init(path.c_str());
  ASSERT_NE(s, nullptr);
  // This layout has no version field: it starts with a little-endian count, and 0000000a reads as
  // 0x0a000000, 10.0.0.0. The first entry follows the count, hence id 4 below.
  EXPECT_EQ(ip_storage_db_version(s), 0x02000000u);
  EXPECT_EQ(Answer(s, "10.1.2.3"), "[4, \"01020304\"]");
  EXPECT_EQ(Answer(s, "11.0.0.0"), "null");
  ip_storage_close(s);
}

TEST(IpStorage, DamagedFilesRefusedAtOpening) {
  TempDir dir("ipstorage");
  const std::string good = Unhex("ffffcead03010000" "00000001" "00000006"
                                 "01000000" "010000ff" "00000004" "00000000" "0199");
  // The sizes in the header must match the file exactly, so one byte less or more is refused. The
  // version-2 cases claim five entries with four bytes left, or are too short for the count
  // itself.
  struct Case {
    const char* name;
    std::string bytes;
    bool opens;
  } cases[] = {
      {"well formed", good, true},
      {"empty", "", false},
      {"header only", good.substr(0, 16), false},
      {"table cut", good.substr(0, 20), false},
      {"data cut", good.substr(0, good.size() - 1), false},
      {"trailing byte", good + "x", false},
      {"huge range count", Unhex("ffffcead03010000" "ffffffff" "00000006"), false},
      {"major 4", Unhex("ffffcead04010000" "00000000" "00000000"), false},
      {"v2 count past end", Unhex("05000000" "00000000"), false},
      {"v2 short", Unhex("0100"), false},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file("d.ips");
    ASSERT_TRUE(WriteFile(path, c.bytes));
    IP_STORAGE s = ip_storage_init(path.c_str());
    EXPECT_EQ(s != nullptr, c.opens) << c.name;
    // Runs for refused files too, so closing a null handle must do nothing. It also releases the
    // storage before the next case rewrites the same path.
    ip_storage_close(s);
  }
  EXPECT_EQ(ip_storage_init(dir.file("missing.ips").c_str()), nullptr);
  EXPECT_EQ(ip_storage_init(""), nullptr);
  EXPECT_EQ(ip_storage_init(nullptr), nullptr);
}

TEST(IpStorage, DamagedDataRecordFailsOnlyItsSearch) {
  TempDir dir("ipstorage");
  // Range 1 points past the data area, range 2 at the zero bytes before the
  // first record, range 3 at a record whose size runs past the end, range 4
  // is sound.
  const std::string bytes = Unhex(
      "ffffcead03010000" "00000004" "00000008"
      "01000000" "010000ff" "000000ff"
      "02000000" "020000ff" "00000000"
      "03000000" "030000ff" "00000006"
      "04000000" "040000ff" "00000004"
      "00000000" "01bb" "09aa");
  const std::string path = dir.file("bad.ips");
  ASSERT_TRUE(WriteFile(path, bytes));
  IP_STORAGE s = ip_storage_init(path.c_str());
  // The file opens because its sizes agree, 16 + 4 * 12 + 8 = 72 bytes; the bad offsets only show
  // when a search follows them.
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Answer(s, "1.0.0.1"), "error -1");
  EXPECT_EQ(Answer(s, "2.0.0.1"), "error -1");
  // Offset 6 holds 09 aa, a record of nine bytes with one left in the file.
  EXPECT_EQ(Answer(s, "3.0.0.1"), "error -1");
  // Offset 4 holds 01 bb, one byte of data, and the fourth entry lies at 16 + 3 * 12 = 52. The
  // earlier errors do not affect later searches.
  EXPECT_EQ(Answer(s, "4.0.0.1"), "[52, \"bb\"]");
  EXPECT_EQ(Answer(s, "9.0.0.1"), "null");
  ip_storage_close(s);
}

}  // namespace
