// OLFuzzy: the protocol choice of metrics and query digests, the feeding of
// tags and tokens (closing tags, cut texts, types that are not lower-cased)
// and the inert wrapper of a digest function that does not compile.
#include "rules/olfuzzy.h"

#include <openssl/evp.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "foundation/ollog.h"
#include "qelsdk_tokens.h"

namespace Orlinde {
namespace {

std::string Md5Hex(const std::string& text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
  return orlinde_test::Hex(d, n);
}

constexpr const char* kFunction = "((filter_subject;filter_body)|md5)";

// Thresholds 0: every metric that hashed something is reported.
std::unique_ptr<OLFuzzy> Make(OLLog& log, bool newProtocol, unsigned mask = 0x7F,
                              const std::string& func = kFunction) {
  return std::make_unique<OLFuzzy>(log, func, mask, 0, 0, 0, 0, 0, 0, newProtocol);
}

void FeedMessage(OLFuzzy& f, const std::vector<std::string>& more = {}) {
  const auto tok = [&f](int type, const std::string& t = "") {
    f.process_token(type, t.data(), static_cast<int>(t.size()));
  };
  tok(THESUBJECT);
  tok(THELatinBasic, "Big");
  tok(THESUBJEND);
  tok(THEBODY);
  f.process_blueprint_token(QELSDK_TAG_P, "P", 1, 0);
  for (const char* w : {"Some", "Words", "In", "The", "Body", "Here"}) tok(THELatinBasic, w);
  tok(THEDOMAIN, "Example.COM");
  for (const std::string& w : more) tok(THELatinBasic, w);
  f.process_blueprint_token(QELSDK_TAG_P, "P", 1, 1);
  tok(THEBODYEND);
  tok(THEOF);
}

std::string Find(const std::vector<std::pair<int, std::string>>& list, int metric) {
  for (const auto& [m, d] : list) {
    if (m == metric) return d;
  }
  return "";
}

TEST(OLFuzzy, OldProtocolRunsThreeMetricsAndQueriesTheirTexts) {
  OLLog log;
  auto f = Make(log, false, 0x7F);
  FeedMessage(*f);
  std::vector<int> metrics;
  for (const auto& [m, d] : f->metricDigestList()) metrics.push_back(m);
  // BodyMd5DwCentral needs seven body words: only FullMd5 and BP report.
  EXPECT_EQ(metrics, (std::vector<int>{FMetric_FullMd5, FMetric_BP}));
  EXPECT_EQ(Find(f->metricDigestList(), FMetric_FullMd5), Md5Hex("bigsomewordsinthebodyhere"));
  EXPECT_EQ(Find(f->metricDigestList(), FMetric_BP), Md5Hex("p/p"));
  EXPECT_EQ(f->queryDigestList(), f->metricDigestList());
}

TEST(OLFuzzy, NewProtocolQueriesBinaryDigests) {
  OLLog log;
  const unsigned mask = 1u << FMetric_FullExtended | 1u << FMetric_FullMd5;
  auto f = Make(log, true, mask);
  FeedMessage(*f);
  const std::string binary = Find(f->queryDigestList(), FMetric_FullMd5);
  EXPECT_EQ(orlinde_test::Hex(binary), Md5Hex("bigsomewordsinthebodyhere"));
  // FullExtended keeps the library's threshold (50): quality 28 is too low.
  EXPECT_EQ(f->queryDigestList().size(), 1u);

  auto g = Make(log, true, mask);
  FeedMessage(*g, {"Twentytwo", "Morebytes", "Ofbodytext"});
  // The domain is not a word: it keeps its case.
  EXPECT_EQ(Find(g->metricDigestList(), FMetric_FullExtended),
            Md5Hex("bigsomewordsinthebodyhereExample.COMtwentytwomorebytesofbodytext"));
  EXPECT_EQ(g->queryDigestList().size(), 2u);
}

TEST(OLFuzzy, LongClosingTagIsCutAndTagsAreCollected) {
  OLLog log;
  auto f = Make(log, true, 1u << FMetric_BP | 1u << FMetric_BPOptimized);
  const std::string name(2000, 'Q');
  f->process_token(THEBODY, nullptr, 0);
  f->process_blueprint_token(QELSDK_TAG_OTHER, name.data(), static_cast<int>(name.size()), 32);
  f->process_blueprint_token(QELSDK_TAG_B, "B", 1, 0);
  f->process_blueprint_token(QELSDK_TAG_B, nullptr, 0, 0);  // ignored
  f->process_token(THEOF, nullptr, 0);
  // "/" and 1,023 bytes reach the library, which lower-cases at most 1,023.
  EXPECT_EQ(Find(f->metricDigestList(), FMetric_BP),
            Md5Hex("/" + std::string(1022, 'q') + "b"));
  EXPECT_EQ(f->blueprintTagList(), "/" + std::string(1022, 'q') + ",b,");
}

TEST(OLFuzzy, BadDigestFunctionLeavesItInert) {
  OLLog log;
  for (const char* bad : {"filter_body md5", "", "((filter_subject)"}) {
    auto f = Make(log, true, 0x7F, bad);
    EXPECT_FALSE(f->active()) << bad;
    FeedMessage(*f);
    EXPECT_EQ(f->process_token(THELatinBasic, "x", 1), 1);
    EXPECT_EQ(f->start_calculation(0x7F), 1);
    EXPECT_EQ(f->finish_calculation(), 1);
    std::vector<std::pair<int, std::string>> q = {{1, "x"}};
    EXPECT_EQ(f->get_multi_results(q), 1);
    EXPECT_TRUE(q.empty());
    EXPECT_TRUE(f->metricDigestList().empty());
  }
}

TEST(OLFuzzy, ThresholdsDecideWhatIsReported) {
  OLLog log;
  // FullMd5 quality of FeedMessage: 25 bytes of words, of which 22 in the body.
  OLFuzzy f(log, kFunction, 0x7F, 0, 26, 0, 0, 0, 0, true);
  FeedMessage(f);
  EXPECT_EQ(Find(f.metricDigestList(), FMetric_FullMd5), "");
  OLFuzzy g(log, kFunction, 0x7F, 0, 25, 0, 0, 0, 0, true);
  FeedMessage(g);
  EXPECT_NE(Find(g.metricDigestList(), FMetric_FullMd5), "");
}

}  // namespace
}  // namespace Orlinde
