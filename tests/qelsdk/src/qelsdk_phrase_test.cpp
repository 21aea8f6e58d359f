// Phrase windows: the runs offered to the callbacks and counted in the
// message table, checked against a plain Python model of the rule on a
// table of word sequences and window sizes; the window's byte limit, trust
// answers on phrases, and the end-of-phrase event.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "log_capture.h"
#include "qelsdk.h"
#include "qelsdk_internal.h"
#include "qelsdk_scanner.h"
#include "qelsdk_scanner_internal.h"
#include "qelsdk_scanner_pool_internal.h"
#include "qelsdk_stat_msg.h"

namespace {

using orlinde_test::RunPython;
using orlinde_test::SplitLines;

struct HandleDeleter {
  void operator()(qel_sdk *h) const { qelsdk_close(h); }
};
using Handle = std::unique_ptr<qel_sdk, HandleDeleter>;

// The rule, written out plainly: a window of the last N words; after a word
// is added, a window of at least L words is one run; a full window drops its
// oldest word and offers every run of two words and more that starts at the
// new oldest word; a window whose bytes (each word plus a blank) would pass
// 1023 drops words first; the end of a phrase repeats the drop while the
// window holds at least L words. Runs of at least L words are counted.
// Input lines: "N L" then one token per line ("|" ends the phrase).
// Output: one line per offered run, "1\t" (counted) or "0\t", then the text.
constexpr const char kModel[] = R"PY(
import sys
lines = sys.stdin.read().split("\n")
N, L = map(int, lines[0].split())
win, out = [], []
def emit(k):
    out.append(("1" if k >= L else "0") + "\t" + " ".join(win[:k]))
def drop():
    win.pop(0)
    for k in range(2, len(win) + 1):
        emit(k)
def end():
    while win and len(win) >= L:
        drop()
    win.clear()
for w in lines[1:]:
    if w == "":
        continue
    if w == "|":
        end()
        continue
    while win and sum(len(x) + 1 for x in win) + len(w) + 1 > 1023:
        drop()
    win.append(w)
    if len(win) >= L:
        emit(len(win))
    if len(win) == N:
        drop()
end()
print("\n".join(out))
)PY";

struct Host {
  std::vector<std::string> phrases;  // THEPHRASE texts in order
  int kills = 0;                     // THEPHRASEKILL events
  std::map<std::string, int> trust;  // answer by phrase text
  std::map<std::string, int> fail;   // the callback's result by phrase text
};

int TokenCb(QELSDK_SCANNER, void *ctx, int type, const char *token, int len,
            QELSDK_MSG_TRUST_CLASS *trust) {
  auto *host = static_cast<Host *>(ctx);
  if (type == THEPHRASEKILL) ++host->kills;
  if (type != THEPHRASE) return 0;
  host->phrases.emplace_back(token, len);
  auto it = host->trust.find(host->phrases.back());
  if (it != host->trust.end()) trust->trust = static_cast<unsigned char>(it->second);
  auto f = host->fail.find(host->phrases.back());
  return f != host->fail.end() ? f->second : 0;
}

class Phrases : public ::testing::Test {
 protected:
  void Start(unsigned n, unsigned low) {
    if (s_ != nullptr) qelsdk_release_process_message(s_);
    s_ = nullptr;
    h_.reset(qelsdk_init(1));
    ASSERT_TRUE(h_);
    qelsdk_set_token_callback(h_.get(), TokenCb);
    ASSERT_EQ(qelsdk_set_phrase_token_count(h_.get(), n), 0);
    ASSERT_EQ(qelsdk_set_phrase_low_bound(h_.get(), low), 0);
    ASSERT_EQ(qelsdk_prepare(h_.get()), 0);
    host_ = Host();
    s_ = qelsdk_start_process_message(h_.get(), &host_, 0);
    ASSERT_NE(s_, nullptr);
  }
  void TearDown() override {
    if (s_ != nullptr) qelsdk_release_process_message(s_);
  }
  // Posts the tokens ("|" as a non-word token) and ends the input.
  void Run(const std::vector<std::string> &tokens) {
    for (const std::string &t : tokens) {
      const int type = t == "|" ? static_cast<int>(THECHAR) : static_cast<int>(THEWORD);
      ASSERT_EQ(qelsdk_stat_post_token(s_, type, t.data(), static_cast<int>(t.size()), nullptr), 0);
    }
    ASSERT_EQ(qelsdk_process_chunk(s_, nullptr, 0), 0);
  }
  // Phrase records of the message table with their occurrence counts.
  std::map<std::string, int> Counted() {
    std::map<std::string, int> out;
    QELSDK_TOKEN_ITERATOR it;
    for (auto *p = qelsdk_table_first(s_, &it, 0); p != nullptr; p = qelsdk_table_next(p))
      if (qelsdk_token_type(p) == THEPHRASE - QELSDK_FEATURE_TYPE_OFFSET)
        out[qelsdk_token_value(p)] += qelsdk_token_counter(p);
    return out;
  }

  Handle h_;
  qel_scanner *s_ = nullptr;
  Host host_;
};

TEST_F(Phrases, ExamplesOfTheRule) {
  Start(3, 2);
  Run({"w1", "w2", "w3", "w4"});
  EXPECT_EQ(host_.phrases,
            (std::vector<std::string>{"w1 w2", "w1 w2 w3", "w2 w3", "w2 w3 w4", "w3 w4"}));
  EXPECT_EQ(host_.kills, 1);
  Start(4, 2);
  Run({"w1", "w2", "w3"});
  EXPECT_EQ(host_.phrases, (std::vector<std::string>{"w1 w2", "w1 w2 w3", "w2 w3"}));
  EXPECT_EQ(Counted(), (std::map<std::string, int>{{"w1 w2", 1}, {"w1 w2 w3", 1}, {"w2 w3", 1}}));
  Start(2, 2);
  Run({"a", "b", "c", "|", "d", "e"});
  EXPECT_EQ(host_.phrases, (std::vector<std::string>{"a b", "b c", "d e"}))
      << "each neighbouring pair once";
  EXPECT_EQ(host_.kills, 2);
}

TEST_F(Phrases, AgreeWithThePythonModel) {
  std::mt19937 rng(77);
  const char *vocab[] = {"a", "bb", "ccc", "dddd", "eeeee", "free", "money", "now", "|"};
  struct Case {
    unsigned n, low;
    std::vector<std::string> tokens;
  };
  std::vector<Case> cases;
  for (unsigned n : {2u, 3u, 4u, 6u}) {
    for (unsigned low : {2u, 3u, 5u}) {
      Case c{n, low, {}};
      for (int i = 0; i < 40; ++i) c.tokens.push_back(vocab[rng() % 9]);
      cases.push_back(c);
    }
  }
  // Long words push against the window's 1023 bytes.
  Case longw{5, 2, {}};
  for (int i = 0; i < 12; ++i) longw.tokens.push_back(std::string(150 + (rng() % 400), 'a' + i));
  cases.push_back(longw);
  cases.push_back({3, 2, {std::string(1022, 'x'), "y", "z", std::string(1021, 'q'), "r"}});

  for (const Case &c : cases) {
    Start(c.n, c.low);
    Run(c.tokens);
    std::string input = std::to_string(c.n) + " " + std::to_string(c.low) + "\n";
    for (const std::string &t : c.tokens) input += t + "\n";
    const orlinde_test::CommandResult model = RunPython(kModel, {}, input);
    ASSERT_EQ(model.status, 0);
    std::vector<std::string> want_offered;
    std::map<std::string, int> want_counted;
    for (const std::string &line : SplitLines(model.out)) {
      if (line.size() < 2) continue;
      want_offered.push_back(line.substr(2));
      if (line[0] == '1') want_counted[line.substr(2)]++;
    }
    EXPECT_EQ(host_.phrases, want_offered) << "N " << c.n << " L " << c.low;
    EXPECT_EQ(Counted(), want_counted) << "N " << c.n << " L " << c.low;
  }
}

TEST_F(Phrases, AWordTooLongForTheWindowDropsItFirst) {
  Start(3, 2);
  qelsdk_test::LogCapture log(QELSDK_LOG_INFO);
  const std::string big(1022, 'b');
  Run({"x", "y", big, "z", "w"});
  // The big word empties the window and is added alone; the next word
  // cannot share the window with it.
  EXPECT_EQ(host_.phrases, (std::vector<std::string>{"x y", "z w"}));
  EXPECT_EQ(log.Count("phrase_to_htable(): got token of 1022 bytes"), 1u);
  // A token of 1023 bytes fits no window with its blank: it ends the phrase.
  Start(3, 2);
  Run({"x", "y", std::string(1023, 'c'), "z", "w"});
  EXPECT_EQ(host_.phrases, (std::vector<std::string>{"x y", "z w"}));
}

TEST_F(Phrases, SkipAnswerKeepsTheRestOfTheStepOutOfTheTable) {
  Start(4, 2);
  host_.trust["a b c"] = MSG_SKIPTOKEN;
  Run({"a", "b", "c", "d"});
  // Offered: "a b", "a b c" (skipped), "a b c d", then the drop step
  // "b c", "b c d"; the end: "c d".
  EXPECT_EQ(host_.phrases,
            (std::vector<std::string>{"a b", "a b c", "a b c d", "b c", "b c d", "c d"}));
  const std::map<std::string, int> counted = Counted();
  EXPECT_EQ(counted.count("a b c"), 0u);
  EXPECT_EQ(counted.count("a b c d"), 1u) << "a new step counts again";

  Start(4, 2);
  host_.trust["b c"] = MSG_SKIP;
  Run({"a", "b", "c", "d"});
  EXPECT_EQ(Counted().count("b c d"), 0u) << "later runs of the same step";
  EXPECT_EQ(s_->ignore_stats, 1);
  EXPECT_EQ(s_->msg_trust_break, 1);
}

// A callback that fails on a phrase ends that word's step; the message
// goes on. The window must stay a window of at most N words: a full one
// lets its oldest word go without offering the rest of the step, and every
// later run is a run of words posted one after the other, never longer than
// N words or the window's bytes. (Left full, the window took a new word
// into the oldest word's slots while still counting the old one, and its
// runs were read past the words into stale ring bytes and past the run
// buffer.)
TEST_F(Phrases, AFailedRunLeavesAWindowOfAtMostNWords) {
  Start(3, 2);
  host_.fail["a b c"] = 99;
  for (const char *w : {"a", "b", "c", "d", "e"}) {
    const int rc = qelsdk_stat_post_token(s_, THEWORD, w, 1, nullptr);
    EXPECT_EQ(rc, std::string(w) == "c" ? 99 : 0) << w;
  }
  ASSERT_EQ(qelsdk_process_chunk(s_, nullptr, 0), 0);
  // "c" fills the window and its run fails: "a" leaves silently.
  EXPECT_EQ(host_.phrases, (std::vector<std::string>{"a b", "a b c", "b c d", "c d", "c d e",
                                                       "d e"}));

  // Random words (long ones press on the byte limit) with failing runs.
  std::mt19937 rng(4242);
  for (int round = 0; round < 40; ++round) {
    const unsigned n = 2 + rng() % 5;
    Start(n, 2);
    std::vector<std::string> words;
    for (int i = 0; i < 300; ++i) {
      const size_t len = rng() % 10 == 0 ? 100 + rng() % 400 : 1 + rng() % 6;
      words.push_back(std::string(len, static_cast<char>('a' + rng() % 26)));
    }
    std::string stream = " ";  // the posted words, one blank after each
    for (size_t i = 0; i < words.size(); ++i) {
      // Fail on the whole window about every eighth word.
      if (rng() % 8 == 0) {
        std::string run;
        for (size_t k = i + 1 >= n ? i + 1 - n : 0; k <= i; ++k) run += words[k] + (k < i ? " " : "");
        host_.fail[run] = 77;
      }
      const int rc = qelsdk_stat_post_token(s_, THEWORD, words[i].data(),
                                            static_cast<int>(words[i].size()), nullptr);
      ASSERT_TRUE(rc == 0 || rc == 77) << rc;
      stream += words[i] + " ";
      ASSERT_LE(s_->phr_token_count, static_cast<int>(n));
    }
    ASSERT_EQ(qelsdk_process_chunk(s_, nullptr, 0), 0);
    ASSERT_FALSE(host_.phrases.empty());
    for (const std::string &p : host_.phrases) {
      EXPECT_LE(p.size(), 1023u);
      EXPECT_LE(static_cast<unsigned>(std::count(p.begin(), p.end(), ' ')) + 1, n) << p;
      EXPECT_NE(stream.find(" " + p + " "), std::string::npos) << "not a run of posted words: " << p;
    }
  }
}

TEST_F(Phrases, PhrasesOffAndTerminateWithoutWords) {
  Start(3, 2);
  EXPECT_EQ(qelsdk_terminate_current_phrase(s_), 0);
  EXPECT_EQ(host_.kills, 0) << "an empty window announces nothing";
  EXPECT_EQ(qelsdk_terminate_current_phrase(nullptr), QELSDK_INVPARAM);
  Handle h(qelsdk_init(1));
  ASSERT_TRUE(h);
  qelsdk_set_token_callback(h.get(), TokenCb);
  ASSERT_EQ(qelsdk_prepare(h.get()), 0);
  EXPECT_EQ(h->scanners[0].phr_index, nullptr) << "no rings with phrases off";
  Host host;
  qel_scanner *s = qelsdk_start_process_message(h.get(), &host, 0);
  ASSERT_NE(s, nullptr);
  for (const char *w : {"a", "b", "c"}) ASSERT_EQ(qelsdk_stat_post_token(s, THEWORD, w, 1, nullptr), 0);
  EXPECT_EQ(s->phr_token_count, 3) << "words are only counted";
  EXPECT_EQ(qelsdk_end_process_message(s, 0), 0);
  EXPECT_TRUE(host.phrases.empty());
  EXPECT_EQ(host.kills, 1);
}

}  // namespace
