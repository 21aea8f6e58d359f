// Test fixture for the message lexer and its token loop: one scanner record
// built by hand on a prepared handle (no scanner pool; an HTML scanner, no
// obfuscation scanner), started like the
// message lifecycle starts a scanner, fed through qelsdk_lexer_scan_chunk,
// with a recorder of every token and event the callbacks see.
#ifndef ORLINDE_TESTS_QELSDK_SRC_SCANNER_FIXTURE_H_
#define ORLINDE_TESTS_QELSDK_SRC_SCANNER_FIXTURE_H_

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qelsdk.h"
#include "qelsdk_decoder.h"
#include "qelsdk_html.h"
#include "qelsdk_internal.h"
#include "qelsdk_lexer_internal.h"
#include "qelsdk_scanner_internal.h"

namespace scanner_test {

// One token or event as the token callback saw it.
struct Token {
  int type;
  std::string text;
  bool operator==(const Token &o) const { return type == o.type && text == o.text; }
};

// What a run delivered, plus what the body callback saw of each part.
struct Recorder {
  std::vector<Token> tokens;
  std::vector<int> body_types;  // attach_type of each part whose body ended
  std::vector<std::string> body_mimes;  // its media type text
  std::vector<int> ext_single;  // types of one-character tokens (extended callback)
  int break_on_type = 0;        // answer MSG_BREAK on this type
  int fail_on_type = 0;         // answer 99 on this type

  static int OnToken(QELSDK_SCANNER, void *ctx, int type, const char *text, int len,
                     QELSDK_MSG_TRUST_CLASS *tc) {
    auto *r = static_cast<Recorder *>(ctx);
    r->tokens.push_back({type, text != nullptr ? std::string(text, static_cast<size_t>(len)) : ""});
    if (r->fail_on_type != 0 && type == r->fail_on_type) return 99;
    if (r->break_on_type != 0 && type == r->break_on_type) tc->trust = MSG_BREAK;
    return 0;
  }
  static int OnTokenExt(QELSDK_SCANNER, qel_obf_scanner *, void *ctx, int type, const char *,
                        int len, const char *, int, QELSDK_EXTRA_INFO *,
                        QELSDK_MSG_TRUST_CLASS *tc) {
    auto *r = static_cast<Recorder *>(ctx);
    if (len == 1 && tc->trust == MSG_SKIPTOKEN) r->ext_single.push_back(type);
    return 0;
  }
  static int OnBody(QELSDK_SCANNER, void *ctx, const char *, int, int, int content_type,
                    const char *mime, const char *, const char *, const char *, int,
                    QELSDK_MSG_TRUST_CLASS *) {
    static_cast<Recorder *>(ctx)->body_types.push_back(content_type);
    static_cast<Recorder *>(ctx)->body_mimes.push_back(mime != nullptr ? mime : "");
    return 0;
  }

  // The stream as text, one line per token: "type" or "type text".
  std::string Text() const {
    std::string out;
    for (const Token &t : tokens) {
      out += std::to_string(t.type);
      if (!t.text.empty()) out += " " + t.text;
      out += "\n";
    }
    return out;
  }
  std::vector<std::string> TextsOf(int type) const {
    std::vector<std::string> v;
    for (const Token &t : tokens)
      if (t.type == type) v.push_back(t.text);
    return v;
  }
  std::vector<int> Types() const {
    std::vector<int> v;
    for (const Token &t : tokens) v.push_back(t.type);
    return v;
  }
};

// A handle without pool or statistics tables, and one scanner on it.
class ScannerEnv {
 public:
  explicit ScannerEnv(bool body_callback = false) {
    h_ = qelsdk_init(0);
    if (h_ == nullptr) std::abort();
    qelsdk_set_table_size(h_, 0);
    if (qelsdk_prepare(h_) != 0) std::abort();
    h_->token_callback = &Recorder::OnToken;
    h_->token_callback_ext = &Recorder::OnTokenExt;
    if (body_callback) h_->body_callback = &Recorder::OnBody;
    s_ = static_cast<qel_scanner *>(std::calloc(1, sizeof(qel_scanner)));
    if (s_ == nullptr) std::abort();
    s_->qelsdk = h_;
    qelsdk_decode_init(&s_->decoder, h_, s_);
    if (qelsdk_lexer_create(s_) != 0) std::abort();
    s_->htmlscanner = html_init();
    if (s_->htmlscanner == nullptr) std::abort();
    s_->rand_state = 12345u;
  }
  ~ScannerEnv() {
    html_free(s_->htmlscanner);
    qelsdk_lexer_destroy(s_);
    qelsdk_decode_free(&s_->decoder);
    std::free(s_);
    qelsdk_close(h_);
  }
  ScannerEnv(const ScannerEnv &) = delete;
  ScannerEnv &operator=(const ScannerEnv &) = delete;

  qel_sdk *handle() { return h_; }
  qel_scanner *scanner() { return s_; }

  // Starts a message with the fields the message lifecycle sets.
  void Start(Recorder *rec, int scan_mode = QELSDK_SCAN_EMAIL) {
    qel_scanner *s = s_;
    qelsdk_decode_start(&s->decoder);
    s->ucontext = rec;
    s->thesender_ip = 0;
    s->token = nullptr;
    s->len = 0;
    s->lex = 0;
    s->act_msg_part = HEADER_INACT;
    s->act_msg_field = -1;
    s->act_field_name[0] = '\0';
    s->act_msg_envfield = -1;
    s->act_envfield_name[0] = '\0';
    s->yycond = 0;
    s->parse_recv = 1;
    s->emailaddr = 0;
    s->field_phrase_len = 0;
    s->use_extra_scanner = 0;
    s->ignore_stats = 0;
    s->parts_processed = 0;
    s->parts_skipped = 0;
    s->rfnode = 0;
    s->rfstime = 0;
    s->rfhello = 0;
    s->msg_trust_break = 0;
    s->err_skipmessage = 0;
    s->msg_terminated = 0;
    s->pgp_state = 0;
    s->skiptoken = 0;
    s->message_class = -1;
    s->msg_read = 0;
    s->phr_token_count = 0;
    s->phr_index_begin = 0;
    s->phr_length = 0;
    s->phr_begin = 0;
    s->spam = 0;
    s->ham = 0;
    std::memset(s->utf8_buf, 0, sizeof s->utf8_buf);
    qelsdk_lexer_begin(s, scan_mode);
  }

  // Feeds one piece (the lifecycle's checks included); empty = end of input.
  int Feed(const char *data, size_t len) {
    qel_scanner *s = s_;
    if (len == 0) {
      if (s->msg_terminated || s->err_skipmessage) return 0;
      s->msg_terminated = 1;
      return qelsdk_lexer_scan_chunk(s, nullptr, 0);
    }
    if (s->msg_terminated) return QELSDK_WRONGSEQ;
    if (s->err_skipmessage || s->msg_trust_break) return 0;
    return qelsdk_lexer_scan_chunk(s, data, static_cast<int>(len));
  }

  // Scans a whole message in pieces of the given sizes (cycled; empty:
  // one piece) and ends it. Returns the first non-zero result. With
  // `words`, the words counted into the current phrase after each piece.
  int Run(Recorder *rec, const std::string &msg, const std::vector<size_t> &chunks = {},
          int scan_mode = QELSDK_SCAN_EMAIL, std::vector<int> *words = nullptr) {
    Start(rec, scan_mode);
    int first = 0;
    size_t pos = 0, ci = 0;
    while (pos < msg.size()) {
      size_t n = chunks.empty() ? msg.size() : chunks[ci++ % chunks.size()];
      if (n == 0) n = 1;
      if (n > msg.size() - pos) n = msg.size() - pos;
      // A copy of exactly the piece, so that reads past it are caught.
      std::vector<char> piece(msg.begin() + static_cast<long>(pos),
                              msg.begin() + static_cast<long>(pos + n));
      const int r = Feed(piece.data(), piece.size());
      if (r != 0 && first == 0) first = r;
      if (words != nullptr) words->push_back(s_->phr_token_count);
      pos += n;
    }
    const int r = Feed(nullptr, 0);
    if (r != 0 && first == 0) first = r;
    return first;
  }

 private:
  qel_sdk *h_ = nullptr;
  qel_scanner *s_ = nullptr;
};

// Chunk sizes 1..max drawn from a seeded generator.
inline std::vector<size_t> RandomChunks(unsigned seed, size_t count, size_t max = 4096) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<size_t> dist(1, max);
  std::vector<size_t> v(count);
  for (auto &x : v) x = dist(gen);
  return v;
}

}  // namespace scanner_test

#endif  // ORLINDE_TESTS_QELSDK_SRC_SCANNER_FIXTURE_H_
