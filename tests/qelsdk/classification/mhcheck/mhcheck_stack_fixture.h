// Shared helpers of the header-chain checker's tests: a message scanned by
// the project's lexer into a checker context, and the question-and-answer
// loop of a check level.
#ifndef ORLINDE_TESTS_MHCHECK_STACK_FIXTURE_H_
#define ORLINDE_TESTS_MHCHECK_STACK_FIXTURE_H_

#include <cstdlib>
#include <string>
#include <vector>

#include "mhcheck_answer_harness.h"
#include "mhchecklib.h"
#include "qelsdk/src/scanner_fixture.h"

namespace mhcheck_test {

// The tokens the lexer delivers for a whole message.
inline std::vector<scanner_test::Token> ScanTokens(const std::string &msg) {
  scanner_test::ScannerEnv env;
  scanner_test::Recorder rec;
  env.Run(&rec, msg);
  return rec.tokens;
}

// Feeds tokens to `feed(type, text, len)`; returns the first non-zero
// result.
template <typename F>
int FeedTokens(const std::vector<scanner_test::Token> &tokens, F feed) {
  int first = 0;
  for (const scanner_test::Token &t : tokens) {
    const int r = feed(t.type, t.text.c_str(), static_cast<int>(t.text.size()));
    if (r != 0 && first == 0) first = r;
  }
  return first;
}

// Answers every question of `q` (or only the first with `one`) from the
// answerer; a question it cannot answer is given up.
inline void AnswerAll(PMHChDNSCtxS dns, PMHChQS q, unsigned n, Answerer &a, bool one) {
  for (unsigned i = 0; i < n; ++i) {
    if (!Feed(dns, q[i], a)) mhchecklib_interrupt_awaited_query_pr(dns, static_cast<MHChQT>(q[i].qType), q[i].qData);
    if (one) break;
  }
}

// Runs `step(&q, &n)` until it hands out no question, answering in between.
// Returns the first error, and the number of rounds in `*rounds`.
template <typename Step>
MHChErrT Converse(PMHChDNSCtxS dns, Answerer &a, bool one, Step step, unsigned *rounds = nullptr) {
  for (unsigned round = 0; round < 10000; ++round) {
    PMHChQS q = nullptr;
    unsigned n = 0;
    const MHChErrT r = step(&q, &n);
    if (r != MHCheck_Ok || n == 0) {
      mhchecklib_release_query_data(q, n);
      std::free(q);
      if (rounds != nullptr) *rounds = round;
      return r;
    }
    AnswerAll(dns, q, n, a, one);
    mhchecklib_release_query_data(q, n);
    std::free(q);
  }
  return MHCheckErr_Logic;
}

inline MHChErrT RunLevel(PMHCheckS c, int level, Answerer &a, bool one = false) {
  return Converse(mhchecklib_get_dns_ctx(c), a, one, [c, level](PMHChQS *q, unsigned *n) {
    return mhchecklib_check_stack(c, level, q, n);
  });
}

}  // namespace mhcheck_test

#endif  // ORLINDE_TESTS_MHCHECK_STACK_FIXTURE_H_
