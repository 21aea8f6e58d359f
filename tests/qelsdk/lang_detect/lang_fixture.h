// Helpers of the language-detection tests: the word tokens the token
// scanner gives for a whole message, and the detector's choice for them.
#ifndef ORLINDE_TESTS_QELSDK_LANG_DETECT_LANG_FIXTURE_H_
#define ORLINDE_TESTS_QELSDK_LANG_DETECT_LANG_FIXTURE_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lang_detect.h"
#include "qelsdk.h"

namespace lang_test {

struct Word {
  int type;
  std::string text;
};

// The token callback the engine installs: it sees every token.
inline int CollectWord(QELSDK_SCANNER, qel_obf_scanner *, void *ctx, int type, const char *text,
                       int len, const char *, int, QELSDK_EXTRA_INFO *, QELSDK_MSG_TRUST_CLASS *) {
  if (type >= LNG_FIRST_TOKEN_TYPE && type <= LNG_LAST_TOKEN_TYPE && text != nullptr && len > 0) {
    static_cast<std::vector<Word> *>(ctx)->push_back({type, std::string(text, len)});
  }
  return 0;
}

// The word tokens (types 4115..4171) of a whole message, as the scanner
// hands them to its host; empty after recording a failure.
inline std::vector<Word> ScanWords(const std::string &message) {
  std::vector<Word> words;
  qel_sdk *h = qelsdk_init(1);
  if (h == nullptr) {
    ADD_FAILURE() << "qelsdk_init";
    return words;
  }
  qelsdk_set_table_concurrency(h, 4);
  qelsdk_set_table_size(h, 4);
  qelsdk_set_scanner_table(h, 1);
  qelsdk_set_token_callback_ext(h, CollectWord);
  qel_scanner *s = qelsdk_prepare(h) == 0 ? qelsdk_start_process_message(h, &words, QELSDK_SCAN_EMAIL)
                                          : nullptr;
  if (s == nullptr) {
    ADD_FAILURE() << "no scanner";
  } else {
    qelsdk_set_scanner_skip_ordinary(s, 0);  // as the engine scans: every word
    EXPECT_EQ(qelsdk_process_chunk(s, message.data(), static_cast<int>(message.size())), 0);
    EXPECT_EQ(qelsdk_process_chunk(s, "", 0), 0);  // the end of the input
    EXPECT_EQ(qelsdk_end_process_message(s, 1), 0);
  }
  qelsdk_close(h);
  return words;
}

struct DetectorFree {
  void operator()(lang_detect_ctx *d) const { lang_deinit(d); }
};
using Detector = std::unique_ptr<lang_detect_ctx, DetectorFree>;

struct Choice {
  int rc = 0, best = -1, second = -1;
  float share = 0;  // of the best id
};

// Counts `words` in a fresh message context of `d` and chooses.
inline Choice Detect(lang_detect_ctx *d, const std::vector<Word> &words) {
  Choice c;
  lang_msg_ctx *m = lang_msg_init(d);
  if (m == nullptr) {
    ADD_FAILURE() << "lang_msg_init";
    return c;
  }
  for (const Word &w : words) {
    const int rc = lang_process_token(m, w.type, w.text.data(), static_cast<int>(w.text.size()));
    EXPECT_GE(rc, LNG_OK) << w.text;
  }
  lang_result *r = nullptr;
  lang_msg_result(m, &r);
  c.rc = lang_get_max_lang(r, LNG_DEFAULT_THRESHOLD, &c.best, &c.second);
  if (c.best >= 0) c.share = r->langs_res[c.best];
  lang_msg_deinit(m);
  return c;
}

}  // namespace lang_test

#endif  // ORLINDE_TESTS_QELSDK_LANG_DETECT_LANG_FIXTURE_H_
