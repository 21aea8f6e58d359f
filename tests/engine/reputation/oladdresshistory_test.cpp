// The address history: keys, the offset suffix walk, the tracking-adjusted
// score (checked against plain arithmetic in Python for the weighted
// blend), the score window, trimming and the record text (checked against
// the XML-RPC value encoder).
#include "reputation/oladdresshistory.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "data/olxmlrpcval.h"
#include "foundation/ollog.h"

namespace Orlinde {
namespace {

class AddressHistoryTest : public ::testing::Test {
 protected:
  OLLog log_;
  OLAddressHistory history_{"", 10000, log_};

  // The scores of a key as the record text lists them.
  std::string scoresOf(const char* key) {
    const std::string text = record(key);
    const size_t at = text.find("<name>scores</name><value><string>");
    if (at == std::string::npos) return "";
    const size_t start = at + std::string("<name>scores</name><value><string>").size();
    return text.substr(start, text.find('<', start) - start);
  }
  std::string record(const char* key) {
    std::string out;
    uint64_t generation = 0;
    EXPECT_TRUE(history_.appendRecords(out, 0, generation));
    const std::string name = "<name>key</name><value><string>" + std::string(key) + "</string>";
    const size_t at = out.find(name);
    if (at == std::string::npos) return "";
    const size_t start = out.rfind("<value><struct>", at);
    const size_t end = out.find("</struct></value>", at);
    return out.substr(start, end - start);
  }
};

TEST_F(AddressHistoryTest, KeyForms) {
  struct Case {
    const char* in;
    const char* clean;
    const char* lower;
  };
  const Case cases[] = {
      {"", "empty", ""},
      {"   ", "empty", "   "},
      {"A B@Example.COM", "ab@example.com", "a b@example.com"},
      {"a\tb@x", "a\tb@x", "a\tb@x"},  // tabs are not spaces
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OLAddressHistory::getCleanAddress(c.in), c.clean) << "in '" << c.in << "'";
    EXPECT_EQ(OLAddressHistory::lowerKey(c.in), c.lower) << "in '" << c.in << "'";
  }
  EXPECT_EQ(OLAddressHistory::getCleanAddress(nullptr), "empty");
}

TEST_F(AddressHistoryTest, OffsetSuffixWalk) {
  history_.addOffset("mail.example.org", 7);
  history_.addOffset(".org", -3);
  history_.addOffset("stop.example.net", 0);
  history_.addOffset("example.net", 9);
  history_.addOffset("User@Direct.example", 4);
  history_.addOffset(".plain", 2);
  struct Case {
    const char* address;
    int want;
  };
  const Case cases[] = {
      {"x@mail.example.org", 7},      // the domain
      {"x@other.example.org", -3},    // the dot form of the last label
      {"x@a.stop.example.net", 0},    // an entry with offset 0 decides
      {"x@example.net", 9},
      {"user@direct.example", 4},     // the whole key, lower-cased
      {"USER@DIRECT.EXAMPLE", 4},
      {"plain", 2},                   // no '@': the key, then "." + key
      {"x@nothing.invalid", 0},
      {"a b@example.net", 9},         // spaces are kept, the domain still walks
  };
  for (const Case& c : cases) {
    EXPECT_EQ(history_.getOffset(c.address), c.want) << c.address;
  }
  EXPECT_EQ(history_.deleteAddress("MAIL.example.org"), 1);
  EXPECT_EQ(history_.getOffset("x@mail.example.org"), -3);
  EXPECT_EQ(history_.deleteAddress("mail.example.org"), 0);
}

TEST_F(AddressHistoryTest, TrackingAdjustedScoreWithoutShare) {
  // No entry: the score clamped, nothing recorded.
  struct Clamp {
    int score, want;
  };
  for (const Clamp& c : {Clamp{3, 3}, Clamp{0, 1}, Clamp{-4, 1}, Clamp{150, 99}, Clamp{100, 100}}) {
    int out = -1;
    ASSERT_TRUE(history_.getScore("nobody@example.com", c.score, &out));
    EXPECT_EQ(out, c.want) << "score " << c.score;
  }
  EXPECT_EQ(history_.size(), 0u);
  EXPECT_FALSE(history_.getScore("x@example.com", 10, nullptr));

  // An entry without scores: above 5 lowered by 5, and the given score is
  // recorded.
  history_.addFrom("a@example.com", 1, true);
  int out = 0;
  ASSERT_TRUE(history_.getScore("a@example.com", 40, &out));
  EXPECT_EQ(out, 35);
  EXPECT_EQ(scoresOf("a@example.com"), "40");
  history_.addFrom("b@example.com", 1, true);
  ASSERT_TRUE(history_.getScore("b@example.com", 4, &out));
  EXPECT_EQ(out, 4);

  // One stored 50 and a new 50: (100 + 45) / 3 = 48.
  history_.addScore("c@example.com", 50);
  ASSERT_TRUE(history_.getScore("c@example.com", 50, &out));
  EXPECT_EQ(out, 48);
  EXPECT_EQ(scoresOf("c@example.com"), "50 50");

  // Found through the domain: the score is recorded under the domain.
  history_.addScore("example.org", 20);
  ASSERT_TRUE(history_.getScore("who@example.org", 30, &out));
  EXPECT_EQ(scoresOf("example.org"), "20 30");
}

TEST_F(AddressHistoryTest, WeightedBlendMatchesPlainArithmetic) {
  // Seeded scores; the blend computed here by Python in double precision.
  const std::vector<int> stored = {90, 10, 75, 33, 0, 100, 61};
  std::string list;
  for (int s : stored) {
    history_.addScore("w@example.com", static_cast<unsigned>(s));
    list += std::to_string(s) + " ";
  }
  const std::string code =
      "import sys\n"
      "s=[int(x) for x in sys.argv[1].split()]\n"
      "score=int(sys.argv[2]); n=len(s)\n"
      "S=0.0\n"
      "for i,v in enumerate(s,1): S+=0.9*(i*v)\n"
      "W=n*(n+1)//2\n"
      "r=int((score*(n+1)+S)/(W+n+1))\n"
      "print(max(1,r) if r<=100 else 99)\n";
  const auto py = orlinde_test::RunPython(code, {list, "77"});
  ASSERT_EQ(py.status, 0);
  int out = 0;
  ASSERT_TRUE(history_.getScore("w@example.com", 77, &out));
  EXPECT_EQ(std::to_string(out) + "\n", py.out);
}

TEST_F(AddressHistoryTest, RecipientShareScalesTheScore) {
  history_.addTo("friend@example.com", 40, true);
  history_.addTo("other@example.com", 160, true);
  int out = 0;
  ASSERT_TRUE(history_.getScore("friend@example.com", 80, &out));
  EXPECT_EQ(out, 160 * 80 / 200);
  EXPECT_EQ(scoresOf("friend@example.com"), "");  // not recorded

  // With the total exactly 100 the weighted path runs.
  OLAddressHistory small("", 10000, log_);
  small.addTo("f@example.com", 50, true);
  small.addTo("g@example.com", 50, true);
  ASSERT_TRUE(small.getScore("f@example.com", 80, &out));
  EXPECT_EQ(out, 75);

  // Totals beyond 32 bits neither wrap nor overflow the product.
  OLAddressHistory big("", 10000, log_);
  big.addTo("huge@example.com", 4000000000u, true);
  big.addTo("share@example.com", 1000000000u, true);
  uint64_t totalTo = 0;
  uint64_t totalFrom = 0;
  big.getTotals64(totalTo, totalFrom);
  EXPECT_EQ(totalTo, 5000000000ull);
  ASSERT_TRUE(big.getScore("share@example.com", 80, &out));
  EXPECT_EQ(out, 64);  // (5e9 - 1e9) * 80 / 5e9
}

TEST_F(AddressHistoryTest, CountingSetsAndAdds) {
  history_.addFrom("a@example.com", 5, false);
  history_.addFrom("a@example.com", 5, false);  // unchanged: total stays
  history_.addFrom("a@example.com", 2, true);
  history_.addTo("A @example.com", 3, true);
  EXPECT_EQ(history_.getFrom("a@example.com"), 7u);
  EXPECT_EQ(history_.getTo("a@example.com"), 3u);
  unsigned entries = 0, totalTo = 0, totalFrom = 0;
  history_.getTotals(&entries, &totalTo, &totalFrom);
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(totalFrom, 7u);
  EXPECT_EQ(totalTo, 3u);
}

TEST_F(AddressHistoryTest, ScoreWindowAndReplayedScores) {
  for (unsigned s = 1; s <= 21; ++s) history_.addScore("win@example.com", s);
  std::string want;
  for (unsigned s = 2; s <= 21; ++s) want += (want.empty() ? "" : " ") + std::to_string(s);
  EXPECT_EQ(scoresOf("win@example.com"), want);
  history_.addScore("neg@example.com", static_cast<unsigned>(-5));
  EXPECT_EQ(scoresOf("neg@example.com"), "100");

  // Replaying appends to an existing entry's scores and replaces the rest;
  // adjacent spaces give a 0, a trailing space nothing.
  history_.addAddress("rep@example.com", 1, 2, 3, "10 20", 100);
  history_.addAddress("REP@example.com", 4, 5, 6, "30  40 ", 200);
  EXPECT_EQ(scoresOf("rep@example.com"), "10 20 30 0 40");
  EXPECT_EQ(history_.getTo("rep@example.com"), 4u);
  EXPECT_EQ(history_.getFrom("rep@example.com"), 5u);
  EXPECT_EQ(history_.getOffset("rep@example.com"), 6);
}

TEST_F(AddressHistoryTest, TrimmingDropsCountOnlyAndStaleEntries) {
  OLAddressHistory h("", 3, log_);
  const int32_t old = static_cast<int32_t>(std::time(nullptr)) - OLAddressHistory::kStaleAge_s - 10;
  h.addAddress("stale@example.com", 0, 0, 0, "50", old);
  h.addAddress("fresh@example.com", 0, 0, 0, "50", static_cast<int32_t>(std::time(nullptr)));
  h.addOffset("offsetonly@example.com", 5);
  h.addTo("count@example.com", 1, true);  // addTo never trims
  EXPECT_EQ(h.size(), 4u);
  h.addFrom("count2@example.com", 1, true);  // over 3: trims
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(h.getOffset("offsetonly@example.com"), 5);
  EXPECT_EQ(h.getOffset("fresh@example.com"), 0);
  EXPECT_EQ(h.getTo("count@example.com"), 0u);
}

TEST_F(AddressHistoryTest, RecordTextIsTheValueEncoders) {
  OLAddressData e;
  e.address = "a&b<c>@example.com";
  e.from = 3;
  e.to = 4000000000u;
  e.time = 1700000000;
  e.offset = -20;
  for (int i = 0; i < 25; ++i) e.scores.push_back(i);
  OLXmlRpcVal v;
  v["action"] = "add";
  v["fr"] = 3;
  v["key"] = e.address;
  v["offset"] = -20;
  std::string scores;
  for (int i = 5; i < 25; ++i) scores += (i == 5 ? "" : " ") + std::to_string(i);
  v["scores"] = scores;
  v["time"] = 1700000000;
  v["to"] = static_cast<int>(static_cast<int32_t>(4000000000u));
  v["type"] = 0;
  EXPECT_EQ(OLAddressHistory::getAddXML(e, 0), v.toXml());

  OLAddressData bare;
  bare.address = "x@example.com";
  OLXmlRpcVal w;
  w["action"] = "add";
  w["key"] = "x@example.com";
  w["type"] = 0;
  EXPECT_EQ(OLAddressHistory::getAddXML(bare, 0), w.toXml());
}

TEST_F(AddressHistoryTest, OldSettingsAndTotalsAfterReplay) {
  history_.readOldSpamAddrSettings("Old@Example.com 7 2 10 20");
  history_.readOldSpamAddrSettings("nospace");
  history_.readOldSpamAddrSettings("two@example.com 4");
  EXPECT_EQ(history_.getFrom("old@example.com"), 7u);
  EXPECT_EQ(history_.getTo("old@example.com"), 2u);
  EXPECT_EQ(scoresOf("old@example.com"), "10 20");
  EXPECT_EQ(history_.getFrom("two@example.com"), 4u);
  EXPECT_TRUE(history_.changed());

  // Replayed counts raise the totals to their sums.
  history_.addAddress("r@example.com", 30, 0, 0, "", 0);
  history_.recomputeTotals();
  uint64_t totalTo = 0, totalFrom = 0;
  history_.getTotals64(totalTo, totalFrom);
  EXPECT_EQ(totalTo, 32u);
  EXPECT_EQ(totalFrom, 11u);
}

}  // namespace
}  // namespace Orlinde
