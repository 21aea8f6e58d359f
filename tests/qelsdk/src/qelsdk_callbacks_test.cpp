// Token callback wrappers: the vertical-text detector behind the extended
// callback, the announcement of structure events, trust answers, and the
// re-ranking of message-table records.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qelsdk.h"
#include "qelsdk_internal.h"
#include "qelsdk_scanner.h"
#include "qelsdk_scanner_internal.h"
#include "qelsdk_scanner_pool_internal.h"
#include "qelsdk_stat_msg.h"

namespace {

struct HandleDeleter {
  void operator()(qel_sdk *h) const { qelsdk_close(h); }
};
using Handle = std::unique_ptr<qel_sdk, HandleDeleter>;

struct Host {
  std::vector<std::pair<int, std::string>> tokens;  // token callback
  std::vector<std::pair<int, std::string>> ext;     // extended callback
  std::vector<void *> ext_contexts;
  std::vector<int> weight_events;
  int token_answer = 0;
  int ext_answer = 0;
  int weight_answer = 0;
};

int TokenCb(QELSDK_SCANNER, void *ctx, int type, const char *token, int len,
            QELSDK_MSG_TRUST_CLASS *) {
  auto *host = static_cast<Host *>(ctx);
  host->tokens.emplace_back(type, token != nullptr ? std::string(token, len) : std::string());
  return host->token_answer;
}

int ExtCb(QELSDK_SCANNER, qel_obf_scanner *, void *ctx, int type, const char *token, int len,
          const char *, int, QELSDK_EXTRA_INFO *, QELSDK_MSG_TRUST_CLASS *) {
  auto *host = static_cast<Host *>(ctx);
  host->ext.emplace_back(type, token != nullptr ? std::string(token, len) : std::string());
  host->ext_contexts.push_back(ctx);
  return host->ext_answer;
}

int WeightCb(QELSDK_SCANNER, void *ctx, int type, const char *, int, unsigned, int, stat_value *,
             stat_anyext *, void *, unsigned, unsigned *rank) {
  auto *host = static_cast<Host *>(ctx);
  if (rank != nullptr) {
    *rank = 1;
    return 0;
  }
  host->weight_events.push_back(type);
  return host->weight_answer;
}

class Callbacks : public ::testing::Test {
 protected:
  void Start(bool vertical = true, bool weight = false) {
    h_.reset(qelsdk_init(1));
    ASSERT_TRUE(h_);
    qelsdk_set_token_callback(h_.get(), TokenCb);
    qelsdk_set_token_callback_ext(h_.get(), ExtCb);
    if (weight) qelsdk_set_scan_calc_weight_callback(h_.get(), WeightCb);
    qelsdk_set_vertical(h_.get(), vertical ? 1 : 0);
    ASSERT_EQ(qelsdk_prepare(h_.get()), 0);
    s_ = qelsdk_start_process_message(h_.get(), &host_, 0);
    ASSERT_NE(s_, nullptr);
  }
  void TearDown() override {
    if (s_ != nullptr) qelsdk_release_process_message(s_);
  }
  // Feeds the text through the wrapper as single-character tokens, except
  // runs of letters wrapped in <...>, which go as one token.
  void Feed(const std::string &text) {
    for (size_t i = 0; i < text.size(); ++i) {
      std::string tok(1, text[i]);
      if (text[i] == '<') {
        const size_t end = text.find('>', i);
        tok = text.substr(i + 1, end - i - 1);
        i = end;
      }
      qelsdk_token_callback_ext_wrapper(s_, nullptr, nullptr, THEWORD, tok.data(),
                                        static_cast<int>(tok.size()), tok.data(),
                                        static_cast<int>(tok.size()), nullptr, nullptr);
    }
  }
  std::vector<std::string> Columns() const {
    std::vector<std::string> out;
    for (const auto &t : host_.tokens)
      if (t.first == THECOLUMN) out.push_back(t.second);
    return out;
  }

  Handle h_;
  qel_scanner *s_ = nullptr;
  Host host_;
};

TEST_F(Callbacks, VerticalTextBecomesColumnTokens) {
  struct Case {
    const char *name;
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"one column ended by a word", "V\nI\nA\nG\nR\nA\n<now>", {"VIAGRA"}},
      {"a skipped line takes its letters back", "F  B\nR  U\nE  Y\nE  !", {}},
      {"two columns ended by an empty line", "F  B\nR  U\nE  Y\nE  S\n\n", {"FREE", "BUYS"}},
      {"tabs and digits", "1\t2\n3\t4\n5\t6\n7\t8\n\n", {"1357", "2468"}},
      {"three letters are too few", "A\nB\nC\n<end>", {}},
      {"a letter off the columns ends the block", "A  B\nC  D\nE  F\nG H\n", {}},
      {"a long word on a letter line", "A\nB\nC\nD<xy>", {}},
      {"leading text line then vertical", "<hello>\nW\nO\nR\nD\n\n", {"WORD"}},
  };
  for (const Case &c : cases) {
    Start();
    Feed(c.text);
    EXPECT_EQ(Columns(), c.want) << c.name;
    qelsdk_release_process_message(s_);
    s_ = nullptr;
    host_ = Host();
  }
}

TEST_F(Callbacks, ColumnsAreCountedAndBodyResetsTheDetector) {
  Start();
  Feed("S\nP\nA\nM\n");
  // THEBODY empties the columns gathered so far.
  qelsdk_token_callback_ext_wrapper(s_, nullptr, nullptr, THEBODY, nullptr, 0, nullptr, 0, nullptr,
                                    nullptr);
  Feed("<word>\n");
  EXPECT_TRUE(Columns().empty());
  Feed("S\nP\nA\nM\n\n");
  ASSERT_EQ(Columns(), std::vector<std::string>{"SPAM"});
  stat_value *v = nullptr;
  EXPECT_EQ(qelsdk_scanner_query_insert_feature(s_, static_cast<QELSDK_FEATURE_TYPE>(
                                                        THECOLUMN - QELSDK_FEATURE_TYPE_OFFSET),
                                                "SPAM", 4, 0, 0, &v, nullptr, nullptr, nullptr),
            0)
      << "the column is in the message table";
}

TEST_F(Callbacks, WrapperWithVerticalOffOnlyForwards) {
  Start(false);
  Feed("V\nI\nA\nG\nR\nA\n<now>");
  EXPECT_TRUE(Columns().empty());
  ASSERT_EQ(host_.ext.size(), 13u);
  EXPECT_EQ(host_.ext.back(), std::make_pair(static_cast<int>(THEWORD), std::string("now")));
  // The scanner's own context reaches the callback, not the argument.
  int other = 0;
  qelsdk_token_callback_ext_wrapper(s_, nullptr, &other, THEWORD, "x", 1, "x", 1, nullptr,
                                    nullptr);
  EXPECT_EQ(host_.ext_contexts.back(), &host_);
  host_.ext_answer = 9;
  EXPECT_EQ(qelsdk_token_callback_ext_wrapper(s_, nullptr, nullptr, THEWORD, "x", 1, "x", 1,
                                              nullptr, nullptr),
            9);
  EXPECT_EQ(qelsdk_token_callback_ext_wrapper(nullptr, nullptr, nullptr, THEWORD, "x", 1, "x", 1,
                                              nullptr, nullptr),
            0);
}

TEST_F(Callbacks, EmailStructureCallsTheChainUntilAnAnswer) {
  Start(true, true);
  EXPECT_EQ(qelsdk_email_structure(s_, THEBODYEND, nullptr), 0);
  ASSERT_EQ(host_.tokens.size(), 1u);
  ASSERT_EQ(host_.ext.size(), 1u);
  ASSERT_EQ(host_.weight_events.size(), 1u);
  EXPECT_EQ(host_.weight_events[0], THEBODYEND);

  host_ = Host();
  host_.token_answer = 4;
  EXPECT_EQ(qelsdk_email_structure(s_, THEBODYEND, nullptr), 4);
  EXPECT_TRUE(host_.ext.empty()) << "the first answer ends the chain";
  EXPECT_TRUE(host_.weight_events.empty());

  host_ = Host();
  host_.weight_answer = 6;
  EXPECT_EQ(qelsdk_email_structure(s_, THEBODYEND, nullptr), 6);
  EXPECT_EQ(qelsdk_email_structure(nullptr, THEBODYEND, nullptr), 0);
}

TEST_F(Callbacks, TrustClassesSetTheMessageFlags) {
  Start();
  struct Case {
    int trust;
    int treat_skiptoken;
    int ham, spam, skiptoken, ignore_stats, brk;
  };
  const Case cases[] = {
      {0, 1, 0, 0, 0, 0, 0}, {1, 1, 1, 0, 0, 0, 0}, {2, 1, 0, 1, 0, 0, 0},
      {3, 1, 0, 0, 1, 1, 1}, {3, 0, 0, 0, 0, 1, 1}, {4, 1, 0, 0, 1, 0, 0},
      {4, 0, 0, 0, 0, 0, 0}, {5, 1, 0, 0, 0, 0, 1}, {6, 1, 0, 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    s_->ham = s_->spam = s_->skiptoken = s_->ignore_stats = s_->msg_trust_break = 0;
    QELSDK_MSG_TRUST_CLASS tc = {static_cast<unsigned char>(c.trust), 0, 0, 0};
    qelsdk_process_trust_class(s_, &tc, c.treat_skiptoken);
    const int got[] = {s_->ham, s_->spam, s_->skiptoken, s_->ignore_stats, s_->msg_trust_break};
    const int want[] = {c.ham, c.spam, c.skiptoken, c.ignore_stats, c.brk};
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(got[i], want[i]) << "trust " << c.trust << " treat " << c.treat_skiptoken
                                 << " field " << i;
  }
  qelsdk_process_trust_class(nullptr, nullptr, 1);
  qelsdk_process_trust_class(s_, nullptr, 1);
}

TEST_F(Callbacks, UpdateFeatureReranksOnlyPresentRecords) {
  Start();
  const unsigned word = THEWORD - QELSDK_FEATURE_TYPE_OFFSET;
  EXPECT_EQ(qelsdk_scanner_update_feature(s_, word, "abc", 3, 5), QELSDK_NODATA);
  ASSERT_EQ(qelsdk_stat_post_token(s_, THEWORD, "abc", 3, nullptr), 0);
  EXPECT_EQ(qelsdk_scanner_update_feature(s_, word, "abc", 3, 5), 0);
  QELSDK_TOKEN_ITERATOR it;
  ASSERT_NE(qelsdk_table_first(s_, &it, 0), nullptr);
  EXPECT_EQ(shash_get_item_range(s_->scan_hash, it.pitem), 5u);
  EXPECT_EQ(qelsdk_scanner_update_feature(s_, word + 1, "abc", 3, 5), QELSDK_NODATA)
      << "another feature is another key";
  const std::string longest(1024, 'x');
  EXPECT_EQ(qelsdk_scanner_update_feature(s_, word, longest.data(), 1024, 1), QELSDK_NODATA);
  EXPECT_EQ(qelsdk_scanner_update_feature(s_, word, longest.data(), 1025, 1), QELSDK_INVPARAM);
  EXPECT_EQ(qelsdk_scanner_update_feature(s_, word, nullptr, 0, 1), QELSDK_INVPARAM);
  EXPECT_EQ(qelsdk_scanner_update_feature(nullptr, word, "abc", 3, 1), QELSDK_INVPARAM);
}

}  // namespace
