// Fuzzy digests of whole messages through the public C interface: the six
// digest names of the extra information against the fuzzy-digest library
// fed by the token scanner directly (so the engine's hand-off of tokens and
// tags, with closing tags and lower-casing, must give the same digests),
// the protocol and threshold options, and a digest function that does not
// compile.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/orlinde.h"
#include "common/test_util.h"
#include "engine/core/rule_files_util.h"
#include "fuzzy.h"
#include "qelsdk/fuzzy/fuzzy_feed.h"

namespace {

using orlinde_test::TempDir;

const char kRules[] = "[ol1]\n11 | subject | \\boffer\\b | i | 1 | 1.0 | 0 | | offer | 0\n";

std::string Message() {
  std::string rows;
  for (int i = 0; i < 4; ++i) rows += "<TR><TD>Row</TD><td><A HREF=\"http://example.net/r\">go</a></td></TR>\n";
  return "From: Shop <shop@example.com>\r\n"
         "To: Ann <ann@example.net>\r\n"
         "Subject: Your Offer of the Week\r\n"
         "Message-ID: <a1b2c3@example.com>\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/alternative; boundary=\"xx\"\r\n"
         "\r\n"
         "--xx\r\n"
         "Content-Type: text/plain; charset=us-ascii\r\n"
         "\r\n"
         "Dear customer, our cheapest prices of the season are waiting for you today.\r\n"
         "Order now and save on every single item in the catalogue!\r\n"
         "--xx\r\n"
         "Content-Type: text/html; charset=us-ascii\r\n"
         "\r\n"
         "<HTML><body><p>Dear customer, our cheapest prices of the season</p><table>\r\n" +
         rows + "</table><br><p>Order now</p></body></html>\r\n--xx--\r\n";
}

const char* const kNames[FMetric_NumEls] = {"msgbl_type_zero", "msgbl", "blueprint",
                                            "msgbl_type_three", nullptr, "blueprint_optimized",
                                            "shingles"};

// The digests the library gives the scanner's items of `msg` with every
// threshold 0 ("" for a metric without a digest).
std::map<int, std::string> LibraryDigests(const std::string& msg, unsigned mask) {
  fuzzy_test::ItemRecorder rec;
  FLIB_COMPILED_DIGESTFUNC_HANDLE h = nullptr;
  std::map<int, std::string> out;
  if (fl_calculation_init(&h, "((filter_subject;filter_body)|md5)") != FLIB_OK) return out;
  for (int m = 0; m < FMetric_NumEls; ++m) fl_set_content_quality_threshold(h, m, 0);
  fl_start_calculation(h, mask);
  fuzzy_test::Feed(h, rec.Scan(msg));
  fl_finish_calculation(h);
  const FMMultiResultS* res = fl_get_multi_results(h);
  for (int m = 0; m < FMetric_NumEls; ++m) {
    const FMResultS& r = res->res_array[m];
    out[m] = r.digest != nullptr ? std::string(r.digest, r.digest_len) : "";
  }
  fl_done(h);
  return out;
}

class FuzzyApiTest : public ::testing::Test {
 protected:
  void start(const std::vector<std::pair<std::string, std::string>>& options) {
    ASSERT_TRUE(orlinde_test::WriteFile(source.file("rules.src"), kRules));
    ASSERT_FALSE(orlinde_test::BuildRuleFiles(source.file("rules.src"), dir.path()).empty());
    h = Veskara_constructor(dir.path().c_str());
    ASSERT_NE(h, nullptr);
    for (const auto& [name, value] : options) {
      ASSERT_EQ(Veskara_setOption(h, name.c_str(), value.c_str()), 0) << name;
    }
    ASSERT_EQ(Veskara_initialize(h), 0);
  }
  void TearDown() override {
    if (h != nullptr) Veskara_destructor(h);
  }
  // The six digest names after scoring `msg` on a new message handle.
  std::map<int, std::string> score(const std::string& msg) {
    VeskaraMsgHandle* m = VeskaraMsg_constructor(h);
    std::map<int, std::string> out;
    if (m == nullptr) {
      ADD_FAILURE() << "no message handle";
      return out;
    }
    unsigned s = 0;
    EXPECT_EQ(VeskaraMsg_computeScore(m, msg.data(), static_cast<unsigned>(msg.size()), &s), 0);
    for (int n = 0; n < FMetric_NumEls; ++n) {
      if (kNames[n] == nullptr) continue;
      char buffer[256];
      unsigned length = sizeof buffer;
      EXPECT_EQ(VeskaraMsg_getExtraInfo(m, kNames[n], buffer, &length), 0) << kNames[n];
      out[n] = buffer;
    }
    VeskaraMsg_destructor(m);
    return out;
  }

  TempDir source{"orlinde_fuzzysrc"};
  TempDir dir{"orlinde_fuzzyapi"};
  VeskaraHandle* h = nullptr;
};

TEST_F(FuzzyApiTest, SixDigestNamesMatchTheLibraryOverTheScannersTokens) {
  start({{"msgbl_digest_mask", "127"},      {"msgbl_digest_nsc", "0"},
         {"msgbl_digest_fullmd5", "0"},     {"msgbl_digest_bp", "0"},
         {"msgbl_digest_body_central", "0"}, {"msgbl_digest_bp_opt", "0"},
         {"msgbl_digest_shingles", "0"}});
  const std::string msg = Message();
  const auto want = LibraryDigests(msg, 127);
  const auto got = score(msg);
  for (const auto& [n, digest] : got) {
    EXPECT_EQ(digest, want.at(n)) << kNames[n];
    EXPECT_EQ(digest.size(), n == FMetric_BodyShingles ? 120u : 32u) << kNames[n];
  }
  // Markup in another case, and a table with other rows repeated, keeps the
  // collapsed structure but not the full one.
  std::string other = msg;
  const size_t at = other.find("<table>");
  other.insert(at + 7, "<tr><td>Row</td><td><a href=\"http://example.net/r\">go</a></td></tr>\n");
  const auto more = score(other);
  EXPECT_EQ(more.at(FMetric_BPOptimized), got.at(FMetric_BPOptimized));
  EXPECT_NE(more.at(FMetric_BP), got.at(FMetric_BP));
}

TEST_F(FuzzyApiTest, DefaultOptionsAndTheOldProtocol) {
  start({{"msgbl_new_protocol", "no"}, {"msgbl_digest_mask", "127"}});
  const std::string msg = Message();
  const auto want = LibraryDigests(msg, 14);
  const auto got = score(msg);
  // Only FullMd5, BP and BodyMd5DwCentral run, with the default
  // thresholds: the eight words of the body window weigh less than 100.
  EXPECT_EQ(got.at(FMetric_FullMd5), want.at(FMetric_FullMd5));
  EXPECT_EQ(got.at(FMetric_BP), want.at(FMetric_BP));
  ASSERT_NE(want.at(FMetric_BodyMd5DwCentral), "");
  EXPECT_EQ(got.at(FMetric_BodyMd5DwCentral), "");
  for (int n : {FMetric_NSC, FMetric_BPOptimized, FMetric_BodyShingles}) {
    EXPECT_EQ(got.at(n), "") << kNames[n];
  }
}

TEST_F(FuzzyApiTest, DigestFunctionThatDoesNotCompileGivesNoDigests) {
  start({{"msgbl_digest_func", "(filter_subject;filter_body|md5"}});
  testing::internal::CaptureStderr();
  const auto got = score(Message());
  const std::string err = testing::internal::GetCapturedStderr();
  for (const auto& [n, digest] : got) EXPECT_EQ(digest, "") << kNames[n];
  // One diagnostic for the message, not one per token.
  EXPECT_EQ(orlinde_test::SplitLines(err).size(), 1u) << err;
}

}  // namespace
