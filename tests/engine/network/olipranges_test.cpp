// OLIPRanges: data-set 5 files written by gzip and by the data-file writer,
// the line rules (malformed lines, unknown codes, overlaps), look-ups at
// range edges and against a Python reference using ipaddress, loading the
// newest file with retries after a failure, the blocked-country setting,
// look-ups while the ranges are replaced, and the engine's setting.
#include "network/olipranges.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "core/olengine.h"
#include "data/olgzbf.h"
#include "engine/core/rule_files_util.h"
#include "foundation/ollog.h"

namespace Orlinde {
namespace {

using orlinde_test::PeerScript;
using orlinde_test::ReadFile;
using orlinde_test::RunCommand;
using orlinde_test::RunPythonScript;
using orlinde_test::ShellQuote;
using orlinde_test::SplitLines;
using orlinde_test::TempDir;
using orlinde_test::WriteFile;

constexpr const char* kOlderName = "ol5.bin.full.2026-01-01_00-00-00";
constexpr const char* kNewerName = "ol5.bin.full.2026-02-01_00-00-00";

uint32_t Ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  return static_cast<uint32_t>(a) << 24 | b << 16 | c << 8 | d;
}

std::string Line(uint32_t first, uint32_t last, const char* code) {
  return std::to_string(first) + "," + std::to_string(last) + "," + code + "\n";
}

class IpRangesTest : public ::testing::Test {
 protected:
  // `text` compressed by the gzip program into dir/name; false when gzip
  // is missing.
  bool Gzip(const std::string& text, const std::string& name) {
    const std::string plain = dir.file("plain.txt");
    if (!WriteFile(plain, text)) return false;
    return RunCommand("gzip -n -c " + ShellQuote(plain) + " > " + ShellQuote(dir.file(name)))
               .status == 0;
  }
  std::string Country(OLIPRanges& r, uint32_t address) {
    std::string code;
    return r.findCountry(code, address) ? code : "-";
  }
  // The log collects lines in a file of the directory.
  void SetUp() override {
    log.setFilename(dir.path(), "test.log");
    log.verbosity.store(kLogDebug);
  }
  std::string LogText() { return orlinde_test::TryReadFile(dir.file("test.log")).value_or(""); }

  TempDir dir{"orlinde_ipranges"};
  OLLog log;
};

TEST_F(IpRangesTest, LinesAndLookups) {
  const std::string text =
      Line(Ip(1, 0, 0, 0), Ip(1, 0, 0, 255), "de") +   // kept
      Line(Ip(1, 0, 1, 0), Ip(1, 0, 1, 255), "XX") +   // not a country of the table
      Line(Ip(1, 0, 2, 0), Ip(1, 0, 3, 255), "FR") +   // upper case: kept as fr
      "\n" +                                           // empty
      "16777216,16777300\n" +                          // two fields
      Line(Ip(1, 0, 3, 0), Ip(1, 0, 4, 255), "it") +   // overlaps fr: the first wins
      Line(Ip(1, 0, 6, 0), Ip(1, 0, 5, 0), "es") +     // first above last
      Line(Ip(0, 9, 0, 0), Ip(0, 9, 0, 9), "pt") +     // behind the previous range
      "16778752,16779007,deu\n" +                      // three-letter code
      "4294967296,4294967297,us\n" +                   // beyond 32 bits
      "-1,5,us\n" +                                    // a sign is no digit
      Line(Ip(1, 0, 8, 0), Ip(1, 0, 8, 0), "uk") +     // one address; a code outside ISO
      Line(Ip(255, 255, 255, 0), 0xFFFFFFFFu, "ap") +  // up to the last address
      "";
  ASSERT_TRUE(Gzip(text, kOlderName)) << "gzip program missing";
  OLIPRanges r(dir.path(), dir.path(), log);
  ASSERT_TRUE(r.readCompressedCSV(dir.file(kOlderName)));
  EXPECT_EQ(r.size(), 4u);
  struct Case {
    uint32_t address;
    const char* code;
  } cases[] = {
      {Ip(1, 0, 0, 0), "de"},   {Ip(1, 0, 0, 255), "de"}, {Ip(0, 255, 255, 255), "-"},
      {Ip(1, 0, 1, 7), "-"},    {Ip(1, 0, 2, 0), "fr"},   {Ip(1, 0, 3, 255), "fr"},
      {Ip(1, 0, 4, 0), "-"},    {Ip(1, 0, 5, 9), "-"},    {Ip(0, 9, 0, 5), "-"},
      {Ip(1, 0, 8, 0), "uk"},   {Ip(1, 0, 8, 1), "-"},    {0xFFFFFFFFu, "ap"},
      {0, "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(Country(r, c.address), c.code) << c.address;
}

TEST_F(IpRangesTest, CountryTable) {
  OLIPRanges r(dir.path(), dir.path(), log);
  for (const char* code : {"de", "us", "ax", "a1", "a2", "ap", "eu", "uk", "yu", "zr", "su"})
    EXPECT_TRUE(r.isCountryCode(code)) << code;
  for (const char* code : {"bl", "bq", "cw", "mf", "ss", "sx", "tl", "xx", "DE", "", "deu"})
    EXPECT_FALSE(r.isCountryCode(code)) << code;
}

// Random ranges with random faults, read from a file the data-file writer
// made, looked up at every edge and at random addresses; the reference
// parses the same text and looks up with Python's ipaddress.
TEST_F(IpRangesTest, MatchesPythonReference) {
  std::mt19937 rng(515);
  const char* codes[] = {"de", "FR", "us", "Ap", "xx", "bl", "gb", "jp", "zr", "eu"};
  std::string text;
  std::vector<uint32_t> probes;
  uint64_t cursor = 0;
  while (cursor < 0xF0000000u) {
    cursor += 1 + rng() % 0x00400000u;
    const uint64_t first = cursor;
    const uint64_t last = std::min<uint64_t>(first + rng() % 0x00200000u, 0xFFFFFFFFu);
    const char* code = codes[rng() % 10];
    switch (rng() % 16) {
      case 0:  // overlapping the previous line
        text += Line(static_cast<uint32_t>(first - 0x1000), static_cast<uint32_t>(last), code);
        break;
      case 1:  // garbage
        text += "1.2.3.4,5,de\n";
        break;
      default:
        text += Line(static_cast<uint32_t>(first), static_cast<uint32_t>(last), code);
    }
    for (uint64_t a : {first - 1, first, last, last + 1, first + (last - first) / 2})
      if (a <= 0xFFFFFFFFu) probes.push_back(static_cast<uint32_t>(a));
    cursor = last;
  }
  for (int i = 0; i < 200; ++i) probes.push_back(static_cast<uint32_t>(rng()));
  const std::string name = dir.file(kOlderName);
  ASSERT_TRUE(OLgzbf::fromString(text, name));
  ASSERT_TRUE(WriteFile(dir.file("ranges.txt"), text));

  std::string queries;
  for (uint32_t a : probes) {
    queries += std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
               std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255) + "\n";
  }
  const auto peer = RunPythonScript(PeerScript("ipranges_ref.py"), {dir.file("ranges.txt")}, queries);
  if (peer.status == 2) GTEST_SKIP() << "iso-codes not installed (scripts/setup installs it)";
  ASSERT_EQ(peer.status, 0);
  const auto want = SplitLines(peer.out);
  ASSERT_EQ(want.size(), probes.size());
  const auto listed = std::count_if(want.begin(), want.end(), [](const std::string& w) { return w != "-"; });
  EXPECT_GT(listed, 100) << "the probes hit ranges";
  EXPECT_LT(listed, static_cast<long>(want.size()) - 100) << "and miss them";

  OLIPRanges r(dir.path(), dir.path(), log);
  ASSERT_TRUE(r.readCompressedCSV(name));
  EXPECT_GT(r.size(), 100u);
  for (size_t i = 0; i < probes.size(); ++i)
    EXPECT_EQ(Country(r, probes[i]), want[i]) << "address " << probes[i];
}

TEST_F(IpRangesTest, LoadsTheNewestFullFileAndRetriesAfterAFailure) {
  OLIPRanges r(dir.path(), dir.path(), log);
  EXPECT_FALSE(r.initialize()) << "no data-set file yet";
  ASSERT_TRUE(Gzip(Line(Ip(2, 0, 0, 0), Ip(2, 0, 0, 255), "de"), kOlderName));
  // Incremental files are not read.
  ASSERT_TRUE(Gzip(Line(Ip(2, 0, 0, 0), Ip(2, 0, 0, 255), "jp"),
                   "ol5.bin.incr.2026-03-01_00-00-00"));
  ASSERT_TRUE(r.initialize());
  EXPECT_EQ(r.loadedDate(), "2026-01-01_00-00-00");
  EXPECT_EQ(Country(r, Ip(2, 0, 0, 1)), "de");
  EXPECT_TRUE(r.initialize());
  EXPECT_NE(LogText().find("ol5 2026-01-01_00-00-00 already loaded. Skipping."), std::string::npos);

  // A newer file that is no whole gzip data: the old ranges stay, the date
  // too, and the next call tries again.
  ASSERT_TRUE(Gzip(Line(Ip(2, 0, 0, 0), Ip(2, 0, 0, 255), "fr") + std::string(4000, '7'),
                   kNewerName));
  std::string gz = ReadFile(dir.file(kNewerName));
  ASSERT_TRUE(WriteFile(dir.file(kNewerName), gz.substr(0, gz.size() / 2)));
  EXPECT_FALSE(r.initialize());
  EXPECT_EQ(r.loadedDate(), "2026-01-01_00-00-00");
  EXPECT_EQ(Country(r, Ip(2, 0, 0, 1)), "de");
  // Plain text is no gzip file either.
  ASSERT_TRUE(WriteFile(dir.file(kNewerName), Line(Ip(2, 0, 0, 0), Ip(2, 0, 0, 255), "fr")));
  EXPECT_FALSE(r.initialize());
  EXPECT_EQ(Country(r, Ip(2, 0, 0, 1)), "de");

  // A reader marker left behind blocks the load until it is gone.
  ASSERT_TRUE(Gzip(Line(Ip(2, 0, 0, 0), Ip(2, 0, 0, 255), "fr"), kNewerName));
  const std::string marker = dir.file(std::string(kNewerName) + ".lkr0");
  ASSERT_TRUE(WriteFile(marker, ""));
  EXPECT_FALSE(r.initialize());
  ASSERT_EQ(std::remove(marker.c_str()), 0);
  ASSERT_TRUE(r.initialize());
  EXPECT_EQ(r.loadedDate(), "2026-02-01_00-00-00");
  EXPECT_EQ(Country(r, Ip(2, 0, 0, 1)), "fr");
  EXPECT_FALSE(orlinde_test::TryReadFile(marker).has_value()) << "marker removed after reading";
}

TEST_F(IpRangesTest, PlainFilesAppend) {
  OLIPRanges r(dir.path(), dir.path(), log);
  ASSERT_TRUE(WriteFile(dir.file("a.csv"), Line(Ip(3, 0, 0, 0), Ip(3, 0, 0, 9), "de") +
                                               std::string(300, '9') + "\n" +
                                               Line(Ip(3, 0, 1, 0), Ip(3, 0, 1, 9), "fr")));
  ASSERT_TRUE(WriteFile(dir.file("b.csv"), Line(Ip(3, 0, 2, 0), Ip(3, 0, 2, 9), "it")));
  EXPECT_FALSE(r.readCSV(dir.file("missing.csv")));
  EXPECT_FALSE(r.readCSV(""));
  ASSERT_TRUE(r.readCSV(dir.file("a.csv")));
  ASSERT_TRUE(r.readCSV(dir.file("a.csv"))) << "the same file again reads nothing";
  EXPECT_EQ(r.size(), 2u);
  ASSERT_TRUE(r.readCSV(dir.file("b.csv")));
  EXPECT_EQ(r.size(), 3u);
  EXPECT_EQ(Country(r, Ip(3, 0, 2, 5)), "it");
  r.clear();
  EXPECT_EQ(Country(r, Ip(3, 0, 2, 5)), "-");
}

TEST_F(IpRangesTest, CountrySetting) {
  OLIPRanges r(dir.path(), dir.path(), log);
  EXPECT_TRUE(r.parseCountrySetting(" DE , fr:-20,xx:5, it : 7 ,,de:3,es:abc,:9,pl:"));
  struct Case {
    const char* code;
    bool listed;
    int offset;
  } cases[] = {{"de", true, 3}, {"DE", true, 3}, {"fr", true, -20}, {"it", true, 7},
               {"xx", false, 0}, {"es", false, 0}, {"", false, 0},   {"us", false, 0},
               {"pl", true, 100}};
  for (const auto& c : cases) {
    int offset = 12345;
    EXPECT_EQ(r.checkCountryCode(c.code, offset), c.listed) << c.code;
    EXPECT_EQ(offset, c.listed ? c.offset : 12345) << c.code;
  }
  const std::string logged = LogText();
  EXPECT_NE(logged.find("Warning: \"xx\" is not a valid ISO 3166 country code.  Ignoring this entry."),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("Warning: \"es:abc\" has no valid score offset."), std::string::npos);
  // A code alone gets the default offset; a new setting replaces the old.
  r.parseCountrySetting("us");
  int offset = 0;
  EXPECT_TRUE(r.checkCountryCode("us", offset));
  EXPECT_EQ(offset, OLIPRanges::kDefaultCountryOffset);
  EXPECT_FALSE(r.checkCountryCode("de", offset));

  ASSERT_TRUE(Gzip(Line(Ip(4, 0, 0, 0), Ip(4, 0, 0, 255), "us") +
                       Line(Ip(4, 0, 1, 0), Ip(4, 0, 1, 255), "de"),
                   kOlderName));
  ASSERT_TRUE(r.readCompressedCSV(dir.file(kOlderName)));
  struct IpCase {
    const char* text;
    bool listed;
    int offset;
  } ip_cases[] = {{"4.0.0.9", true, 100}, {"4.0.1.9", false, 0}, {"4.0.2.9", false, 0},
                  {"4.0.0", false, 0},    {"4.0.0.9.1", false, 0}, {"4.0.0.256", false, 0},
                  {"4.0.0.x", false, 0},  {"4.0.0.0009", false, 0}};
  for (const auto& c : ip_cases) {
    offset = 777;
    EXPECT_EQ(r.checkCountryIP(c.text, offset), c.listed) << c.text;
    EXPECT_EQ(offset, c.offset) << c.text;
  }
  offset = 777;
  EXPECT_FALSE(r.checkCountryIP("", offset));
  EXPECT_EQ(offset, 777) << "an empty text leaves the offset alone";
}

// Eight threads look up while the ranges are replaced back and forth
// between two files: every answer is one of the two files' answers, never
// a mixture or a torn list.
TEST_F(IpRangesTest, LookupsWhileRangesAreReplaced) {
  std::string a;
  std::string b;
  for (unsigned i = 0; i < 2000; ++i) {
    a += Line(Ip(10, 0, 0, 0) + i * 256, Ip(10, 0, 0, 0) + i * 256 + 127, "de");
    b += Line(Ip(10, 0, 0, 0) + i * 256 + 64, Ip(10, 0, 0, 0) + i * 256 + 255, "fr");
  }
  ASSERT_TRUE(OLgzbf::fromString(a, dir.file("a.gz")));
  ASSERT_TRUE(OLgzbf::fromString(b, dir.file("b.gz")));
  OLIPRanges r(dir.path(), dir.path(), log);
  ASSERT_TRUE(r.readCompressedCSV(dir.file("a.gz")));
  r.parseCountrySetting("de:5,fr:6");
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&r, &bad, t] {
      std::mt19937 rng(static_cast<uint32_t>(t));
      for (int i = 0; i < 20000; ++i) {
        const unsigned block = rng() % 2000;
        const unsigned low = rng() % 256;
        std::string code;
        const bool found = r.findCountry(code, Ip(10, 0, 0, 0) + block * 256 + low);
        const bool inA = low < 128;
        const bool inB = low >= 64;
        const bool ok = found ? ((code == "de" && inA) || (code == "fr" && inB)) : !(inA && inB);
        if (!ok) ++bad;
        int offset = 0;
        if (found && (!r.checkCountryCode(code, offset) || offset != (code == "de" ? 5 : 6))) ++bad;
      }
    });
  }
  for (int i = 0; i < 40; ++i) {
    EXPECT_TRUE(r.readCompressedCSV(dir.file(i % 2 == 0 ? "b.gz" : "a.gz")));
    r.parseCountrySetting(i % 2 == 0 ? "fr:6,de:5" : "de:5,fr:6");
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// The engine keeps the setting from its option, before and after
// initialise, and its ranges load data set 5 from the configuration
// directory.
TEST(IpRangesEngine, BlockedCountrySettingFollowsTheOption) {
  TempDir dir("orlinde_ipranges_engine");
  ASSERT_EQ(orlinde_test::BuildRuleFiles(orlinde_test::TestRuleSource(), dir.path()).size(), 4u);
  auto e = std::make_unique<OLEngine>(dir.path());
  e->ruleCopies().retryDelay_ms = 1;
  EXPECT_EQ(e->ipRanges(), nullptr) << "made by initialise";
  ASSERT_EQ(e->setOption("blocked_country_list", "cn:40, ru", true), 0);
  ASSERT_EQ(e->initialize(), 0);
  OLIPRanges* r = e->ipRanges();
  ASSERT_NE(r, nullptr);
  int offset = 0;
  EXPECT_TRUE(r->checkCountryCode("CN", offset));
  EXPECT_EQ(offset, 40);
  EXPECT_TRUE(r->checkCountryCode("ru", offset));
  EXPECT_EQ(offset, 100);

  // A change after initialise waits for the next option reload.
  ASSERT_EQ(e->setOption("blocked_country_list", "kp:55", true), 0);
  EXPECT_TRUE(r->checkCountryCode("cn", offset));
  ASSERT_EQ(e->reloadOptions(), 0);
  EXPECT_FALSE(r->checkCountryCode("cn", offset));
  EXPECT_TRUE(r->checkCountryCode("kp", offset));
  EXPECT_EQ(offset, 55);

  ASSERT_TRUE(OLgzbf::fromString(Line(Ip(175, 45, 176, 0), Ip(175, 45, 179, 255), "KP"),
                                 dir.file(kOlderName)));
  ASSERT_TRUE(r->initialize());
  EXPECT_TRUE(r->checkCountryIP("175.45.177.3", offset));
  EXPECT_EQ(offset, 55);
}

}  // namespace
}  // namespace Orlinde
