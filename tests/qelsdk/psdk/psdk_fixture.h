// Drives the pattern automaton in tests: one scanner record with its
// automaton instance, whole-buffer and chunked scans collected as token
// lists, and the Python reference tokenizer.
#ifndef ORLINDE_TESTS_QELSDK_PSDK_PSDK_FIXTURE_H_
#define ORLINDE_TESTS_QELSDK_PSDK_PSDK_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "psdk_lexer_internal.h"

// The automaton built from the dialect-test table (tests/data/psdk).
extern "C" const psdk_automaton psdk_automaton_dialect;
// The automaton built from the table swapped in at build time
// (ORLINDE_PSDK_SWAPPED_TABLE: by default the generator's spam table, seed 7).
extern "C" const psdk_automaton psdk_automaton_swapped;

namespace psdk_test {

struct Tok {
  int token;
  size_t start;
  std::string text;
  bool operator==(const Tok &o) const {
    return token == o.token && start == o.start && text == o.text;
  }
};

inline std::string Show(const std::vector<Tok> &v) {
  std::ostringstream os;
  for (const Tok &t : v) os << "[" << t.token << " @" << t.start << " '" << t.text << "'] ";
  return os.str();
}

inline bool IsEndToken(int t) { return t >= PSDK_MSGEND && t <= PSDK_FROMEND; }

// One scanner record with an automaton instance.
class Scanner {
 public:
  explicit Scanner(const psdk_automaton *a = nullptr) {
    std::memset(&rec_, 0, sizeof rec_);
    ok_ = psdk_lexer_init(&rec_, a) == 0;
  }
  ~Scanner() { psdk_lexer_destroy(&rec_); }
  Scanner(const Scanner &) = delete;
  Scanner &operator=(const Scanner &) = delete;

  p_scanner *rec() { return &rec_; }
  bool ok() const { return ok_; }

  // Scans `text` whole in `cond` with part kind `part` until its end token
  // (which ends the list) or `limit` tokens. Offsets are from the text start.
  std::vector<Tok> Whole(int cond, const std::string &text, int part, size_t limit = 1000000) {
    // The held byte goes back into the old text before its memory is reused.
    psdk_lexer_release_buffer(&rec_);
    buf_.assign(text);
    buf_.push_back('\0');
    buf_.push_back('\0');
    rec_.act_msg_part = part;
    std::vector<Tok> out;
    if (psdk_lexer_scan_buffer(&rec_, &buf_[0], text.size()) != 0) {
      ADD_FAILURE() << "buffer refused";
      return out;
    }
    psdk_lexer_set_condition(&rec_, cond);
    while (out.size() < limit) {
      const char *t;
      size_t n;
      int tok = psdk_lexer_next(&rec_, &t, &n);
      size_t start = t >= buf_.data() && t <= buf_.data() + buf_.size() ? t - buf_.data() : 0;
      out.push_back({tok, start, std::string(t, n)});
      if (IsEndToken(tok)) break;
    }
    return out;
  }

  // The same text handed over in pieces of `piece` bytes.
  std::vector<Tok> Pieces(int cond, const std::string &text, int part, size_t piece) {
    struct Src {
      const std::string *s;
      size_t pos, piece;
    } src{&text, 0, piece};
    auto reader = [](void *ctx, char *buf, size_t max) -> size_t {
      Src *s = static_cast<Src *>(ctx);
      size_t n = std::min({max, s->piece, s->s->size() - s->pos});
      std::memcpy(buf, s->s->data() + s->pos, n);
      s->pos += n;
      return n;
    };
    rec_.act_msg_part = part;
    std::vector<Tok> out;
    if (psdk_lexer_scan_pieces(&rec_, reader, &src) != 0) {
      ADD_FAILURE() << "pieces refused";
      return out;
    }
    psdk_lexer_set_condition(&rec_, cond);
    for (;;) {
      const char *t;
      size_t n;
      int tok = psdk_lexer_next(&rec_, &t, &n);
      out.push_back({tok, 0, std::string(t, n)});
      if (IsEndToken(tok)) break;
    }
    return out;
  }

 private:
  p_scanner rec_;
  bool ok_ = false;
  std::string buf_;
};

// Tokens without offsets (chunked scans know no offsets).
inline std::vector<Tok> NoOffsets(std::vector<Tok> v) {
  for (Tok &t : v) t.start = 0;
  return v;
}

// Condition name of the reference tokenizer -> automaton condition and part.
struct CondSpec {
  const char *name;
  int cond;
  int part;
};

// Runs the reference tokenizer over `texts` in condition `name`; returns one
// token list per text and the stop offset of each (see the tool), or an empty
// result when Python is missing.
struct RefResult {
  bool ok = false;
  std::vector<std::vector<Tok>> tokens;
  std::vector<size_t> stops;
};

inline RefResult RunReference(const std::string &table, const std::string &cond,
                              const std::vector<std::string> &texts) {
  RefResult r;
  std::string in;
  for (const std::string &t : texts) in += "JOB " + cond + " " + std::to_string(t.size()) + "\n" + t;
  orlinde_test::CommandResult res =
      orlinde_test::RunPythonScript(orlinde_test::PeerScript("psdk_ref_tokenizer.py"), {table}, in);
  if (res.status != 0) return r;
  std::istringstream is(res.out);
  std::string word;
  std::vector<Tok> cur;
  while (is >> word) {
    if (word == "TOK") {
      Tok t{};
      size_t len;
      is >> t.token >> t.start >> len;
      const std::string &src = texts[r.tokens.size()];
      t.text = src.substr(t.start, len);
      cur.push_back(t);
    } else if (word == "END") {
      size_t stop;
      is >> stop;
      r.tokens.push_back(cur);
      r.stops.push_back(stop);
      cur.clear();
    }
  }
  r.ok = r.tokens.size() == texts.size();
  return r;
}

}  // namespace psdk_test

#endif  // ORLINDE_TESTS_QELSDK_PSDK_PSDK_FIXTURE_H_
