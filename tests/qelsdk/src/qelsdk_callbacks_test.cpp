// Token callback wrappers: the vertical-text detector behind the extended
// callback, the announcement of structure events, trust answers, and the
// re-ranking of message-table records.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qelsdk.h"
#include "qelsdk_internal.h"
#include "qelsdk_scanner.h"
#include "qelsdk_scanner_internal.h"
#include "qelsdk_scanner_pool_internal.h"
#include "qelsdk_stat_msg.h"

namespace {

// Lets unique_ptr close the handle through the library. unique_ptr does not call its deleter for a
// null pointer.
struct HandleDeleter {
  void operator()(qel_sdk *h) const { qelsdk_close(h); }
};
using Handle = std::unique_ptr<qel_sdk, HandleDeleter>;

// The context behind all three callbacks: they record what they receive here and return the
// matching answer field. Assigning a fresh Host clears records and answers but keeps the address,
// so a running scanner's context pointer stays valid.
struct Host {
  std::vector<std::pair<int, std::string>> tokens;  // token callback
  std::vector<std::pair<int, std::string>> ext;     // extended callback
  std::vector<void *> ext_contexts;
  std::vector<int> weight_events;
  int token_answer = 0;
  int ext_answer = 0;
  int weight_answer = 0;
};

// A null token, as structure events carry, is recorded as an empty string, because building a
// std::string from null is undefined.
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

// Serves two kinds of call. With a rank pointer it is asked to rank a token and answers 1 without
// recording anything; with a null rank it is told of an event, which is recorded and answered with
// weight_answer.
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
  // The callbacks and the vertical switch are set before the handle is prepared, and the message
  // scanner is started last with host_ as its context. A repeated call closes the previous handle,
  // so the previous scanner must have been released by then.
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
  // Runs before the members are destroyed, so the scanner is released while its handle is still
  // open. Tests that release it themselves set s_ to null to prevent a second release.
  void TearDown() override {
    if (s_ != nullptr) qelsdk_release_process_message(s_);
  }
  // Feeds the text through the wrapper as single-character tokens, except
  // runs of letters wrapped in <...>, which go as one token.
  void Feed(const std::string &text) {
    for (size_t i = 0; i < text.size(); ++i) {
      std::string tok(1, text[i]);
      if (text[i] == '<') {
        // Each '<' in the text needs a closing '>'. For "<now>" the token is "now" and i ends on
        // the '>', which the loop increment then steps over.
        const size_t end = text.find('>', i);
        tok = text.substr(i + 1, end - i - 1);
        i = end;
      }
      Wrap(THEWORD, tok.data(), static_cast<int>(tok.size()));
    }
  }
  // One token through the wrapper, noted in sent_.
  void Wrap(int type, const char *tok, int len) {
    // Null becomes an empty string just as in ExtCb, so that sent_ and the recorded extended calls
    // can be compared directly.
    sent_.emplace_back(type, tok != nullptr ? std::string(tok, static_cast<size_t>(len)) : "");
    qelsdk_token_callback_ext_wrapper(s_, nullptr, nullptr, type, tok, len, tok, len, nullptr,
                                      nullptr);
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
  std::vector<std::pair<int, std::string>> sent_;  // what Wrap passed on
};

TEST_F(Callbacks, VerticalTextBecomesColumnTokens) {
  // In the second case "F  B", "R  U" and "E  Y" build FRE and BUY. The last line adds an E, but
  // the '!' takes it back, and with no column of four letters nothing is posted. Ended by an empty
  // line after "E  S" instead, the same start gives FREE and BUYS.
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
  // The word ends the block. Had THEBODY not emptied the columns, the four letters fed before it
  // would be posted here as SPAM.
  Feed("<word>\n");
  EXPECT_TRUE(Columns().empty());
  Feed("S\nP\nA\nM\n\n");
  ASSERT_EQ(Columns(), std::vector<std::string>{"SPAM"});
  // The message table is keyed by feature number, which is the token type minus
  // QELSDK_FEATURE_TYPE_OFFSET, so the posted column is looked up under that number.
  stat_value *v = nullptr;
  EXPECT_EQ(qelsdk_scanner_query_insert_feature(s_, static_cast<QELSDK_FEATURE_TYPE>(
                                                        THECOLUMN - QELSDK_FEATURE_TYPE_OFFSET),
                                                "SPAM", 4, 0, 0, &v, nullptr, nullptr, nullptr),
            0)
      << "the column is in the message table";
}

// The detector as a plain reading of its rules, without the shortcuts of
// the library's (which leaves an empty block alone): every line that is
// not vertical text takes back its letters and ends the block, every end of
// a block posts the columns when one holds four letters or more.
class VerticalModel {
 public:
  std::vector<std::string> posted;

  // Takes one token through the rules. A carriage return is ignored, a newline closes the line,
  // blanks widen the current gap, a letter or digit goes to a column, and everything else spoils
  // the line.
  void Feed(const std::string &tok) {
    const unsigned char c = static_cast<unsigned char>(tok[0]);
    if (tok.size() == 1 && c == '\r') return;
    const bool blank = c == ' ' || c == '\t';
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // An empty token lands here too: tok[0] of an empty string is the zero character, which is
    // neither blank, newline nor alphanumeric. The test comes before the one for skip_, so a
    // second bad token on a line calls SkipLine again, which then finds nothing to take back.
    if (tok.size() >= 2 || !(alnum || c == '\n' || blank)) return SkipLine();
    if (c == '\n') {
      // Read before the flags are reset below. A line of blanks alone still counts as empty and
      // ends the block, after which the next line sets the layout anew.
      const bool end_block = skip_ || empty_line_;
      firstline_ = false;
      cur_ = 0;
      space_len_ = 0;
      empty_line_ = true;
      skip_ = false;
      line_.assign(kCols, false);
      if (end_block) {
        firstline_ = true;
        Flush();
      }
      return;
    }
    if (skip_ || cur_ >= kCols) return;
    if (blank) {
      // A blank at the start of a line counts as the gap after column 0, so the first letter
      // behind it belongs to column 1 or later.
      if (cur_ == 0) cur_ = 1;
      if (firstline_)
        gaps_[cur_ - 1]++;
      else
        space_len_++;
      return;
    }
    empty_line_ = false;
    // On the first line a letter opens the next column and no gap is compared. On later lines, a
    // letter with nothing before it goes to column 0.
    if (firstline_ || cur_ == 0) return Put(cur_, c);
    int k = cur_;
    // The first line's gap sets the measure. After "F  B" it is 2, so a later line may have 2 or 3
    // blanks there; a single blank spoils the line.
    const int gap = gaps_[k - 1];
    if (space_len_ == gap || space_len_ == gap + 1) return Put(k, c);
    if (space_len_ < gap) return SkipLine();
    int span = gap + 1;
    while (span < space_len_) {
      // k is tested before gaps_[k] is read, because the walk may run past the last column.
      if (k >= kCols) return SkipLine();
      span += gaps_[k] + 1;
      cur_ = ++k;
    }
    if (span == space_len_ && k < kCols) return Put(k, c);
    SkipLine();
  }
  // One column of four letters is enough to post all the non-empty ones, from left to right, even
  // those that are shorter. The columns, gaps and line marks are cleared whether or not anything
  // was posted, but the position and the flags are left alone, unlike in Reset.
  void Flush() {
    bool post = false;
    for (const std::string &col : cols_) post = post || col.size() >= 4;
    if (post)
      for (const std::string &col : cols_)
        if (!col.empty()) posted.push_back(col);
    cols_.assign(kCols, std::string());
    gaps_.assign(kCols, 0);
    line_.assign(kCols, false);
  }
  void Reset() {
    cols_.assign(kCols, std::string());
    gaps_.assign(kCols, 0);
    line_.assign(kCols, false);
    cur_ = space_len_ = 0;
    firstline_ = empty_line_ = true;
    skip_ = false;
  }

 private:
  static constexpr int kCols = QELSDK_VERTICAL_COLUMNS;
  // In a full column the letter is dropped but the position still moves on. line_ stays unset for
  // it, so SkipLine does not remove an older letter in its place.
  void Put(int k, unsigned char c) {
    if (cols_[k].size() < QELSDK_VERTICAL_COLUMN_SIZE - 1) {
      cols_[k].push_back(static_cast<char>(c));
      line_[k] = true;
    }
    cur_ = k + 1;
    space_len_ = 0;
  }
  // Takes back only the letters added on the current line, then ends the block. It must pop before
  // flushing, or the spoiled line's letters could be posted. skip_ makes the following letters and
  // blanks be ignored until the newline.
  void SkipLine() {
    skip_ = true;
    for (int k = 0; k < kCols; ++k)
      if (line_[k] && !cols_[k].empty()) cols_[k].pop_back();
    line_.assign(kCols, false);
    Flush();
  }
  std::vector<std::string> cols_ = std::vector<std::string>(kCols);
  // Blanks counted after each column on the block's first line.
  std::vector<int> gaps_ = std::vector<int>(kCols, 0);
  // Marks the columns that received a letter on the current line.
  std::vector<bool> line_ = std::vector<bool>(kCols, false);
  int cur_ = 0, space_len_ = 0;
  bool firstline_ = true, empty_line_ = true, skip_ = false;
};

// Random streams of letters, digits, blanks, line ends, punctuation, words,
// empty tokens (which end the block) and THEBODY resets post the columns
// the plain reading of the rules posts, in the same order; and every token,
// whichever way the detector takes it, reaches the host's extended callback
// as it was given.
TEST_F(Callbacks, RandomStreamsPostWhatThePlainReadingPosts) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 gen(20261219);
  const char *const kPieces[] = {"A", "B", "c", "7", " ", " ", "  ", "\t", "\n", "\n", "\r",
                                 "!", "<word>", "<xy>"};
  int posting_streams = 0;
  for (int round = 0; round < 400; ++round) {
    Start();
    VerticalModel model;
    const int n = 1 + static_cast<int>(gen() % 300);
    // Long runs of letter lines make posts likely; words and noise end them.
    const bool columns = gen() % 2 == 0;
    for (int i = 0; i < n; ++i) {
      // 0 gives a body start and 1 a body end, one percent each. In column rounds 2 to 59 give a
      // letter line; the remaining numbers pick a random piece.
      const unsigned k = gen() % 100;
      if (k == 0) {
        Wrap(THEBODY, nullptr, 0);
        model.Reset();
      } else if (k == 1) {
        Wrap(THEBODYEND, nullptr, 0);
        model.Flush();
      } else if (columns && k < 60) {
        const std::string line = std::string(1, static_cast<char>('A' + gen() % 4)) +
                                 (gen() % 2 ? "  " + std::string(1, 'a' + gen() % 3) : "") + "\n";
        Feed(line);
        // The model gets the same single characters that Feed makes of the line, so both sides see
        // an identical token stream.
        for (char ch : line) model.Feed(std::string(1, ch));
      } else {
        const std::string piece = kPieces[gen() % (sizeof kPieces / sizeof kPieces[0])];
        Feed(piece);
        if (piece[0] == '<') {
          model.Feed(piece.substr(1, piece.size() - 2));
        } else {
          for (char ch : piece) model.Feed(std::string(1, ch));
        }
      }
    }
    EXPECT_EQ(Columns(), model.posted) << "round " << round;
    std::vector<std::pair<int, std::string>> forwarded;  // without the detector's own posts
    for (const auto &t : host_.ext)
      if (t.first != THECOLUMN) forwarded.push_back(t);
    EXPECT_EQ(forwarded, sent_) << "round " << round;
    // Counts the rounds that posted something. Without this, two detectors that both stayed silent
    // would agree in every round.
    if (!model.posted.empty()) ++posting_streams;
    qelsdk_release_process_message(s_);
    s_ = nullptr;
    host_ = Host();
    sent_.clear();
  }
  EXPECT_GT(posting_streams, 40) << "the streams must exercise posting";
}

TEST_F(Callbacks, WrapperWithVerticalOffOnlyForwards) {
  Start(false);
  Feed("V\nI\nA\nG\nR\nA\n<now>");
  EXPECT_TRUE(Columns().empty());
  // Six letters, six newlines and the word make 13 forwarded tokens.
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

// While the answers are 0, each of the three callbacks is called once: token, then extended, then
// weight. The first non-zero answer is returned and stops the chain.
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
  // With the first two answers at 0, the chain gets as far as the weight callback, whose 6 is the
  // result.
  host_.weight_answer = 6;
  EXPECT_EQ(qelsdk_email_structure(s_, THEBODYEND, nullptr), 6);
  EXPECT_EQ(qelsdk_email_structure(nullptr, THEBODYEND, nullptr), 0);
}

TEST_F(Callbacks, TrustClassesSetTheMessageFlags) {
  Start();
  // Class 1 sets ham, 2 spam, 3 skiptoken with ignore_stats and break, 4 skiptoken alone and 5
  // break alone, while 0 and 6 set nothing. A treat_skiptoken of 0 suppresses only the skiptoken
  // flag, so class 3 keeps its other two.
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
    // Cleared for each case, so that a flag set by an earlier class cannot be taken for the
    // present one's.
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
  // Nothing has been posted yet, so the update must report QELSDK_NODATA instead of inserting a
  // record.
  EXPECT_EQ(qelsdk_scanner_update_feature(s_, word, "abc", 3, 5), QELSDK_NODATA);
  ASSERT_EQ(qelsdk_stat_post_token(s_, THEWORD, "abc", 3, nullptr), 0);
  EXPECT_EQ(qelsdk_scanner_update_feature(s_, word, "abc", 3, 5), 0);
  QELSDK_TOKEN_ITERATOR it;
  // Only one token has been posted, so the first record of the table is the one just updated, and
  // its range must be the new rank 5.
  ASSERT_NE(qelsdk_table_first(s_, &it, 0), nullptr);
  EXPECT_EQ(shash_get_item_range(s_->scan_hash, it.pitem), 5u);
  EXPECT_EQ(qelsdk_scanner_update_feature(s_, word + 1, "abc", 3, 5), QELSDK_NODATA)
      << "another feature is another key";
  // 1024 bytes is the longest key accepted, so it is looked up and merely not found, while 1025 is
  // refused as a bad parameter.
  const std::string longest(1024, 'x');
  EXPECT_EQ(qelsdk_scanner_update_feature(s_, word, longest.data(), 1024, 1), QELSDK_NODATA);
  EXPECT_EQ(qelsdk_scanner_update_feature(s_, word, longest.data(), 1025, 1), QELSDK_INVPARAM);
  EXPECT_EQ(qelsdk_scanner_update_feature(s_, word, nullptr, 0, 1), QELSDK_INVPARAM);
  EXPECT_EQ(qelsdk_scanner_update_feature(nullptr, word, "abc", 3, 1), QELSDK_INVPARAM);
}

}  // namespace
