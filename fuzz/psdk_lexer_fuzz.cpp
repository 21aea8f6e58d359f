// Fuzzes the pattern automaton: a buffer scanned in a condition, in place
// with the body conditions' screen (on each code path of its first pass that
// the processor runs), in place without it and handed over in pieces, must
// give the same tokens (in place: at the same offsets), also after the
// instance scanned another buffer or a prefix of it (the memo then grows),
// and every token must lie inside the buffer.
//
// Input layout: byte 0 picks the condition (mod 38) and byte 1 the piece size
// (1 + byte % 64; bit 6 set: the prefix scan below runs without the screen);
// the rest is the buffer. The part kind follows the
// condition, so every end token is reached.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "psdk_lexer_internal.h"
#include "psdk_screen_internal.h"

namespace {

struct Tok {
  int token;
  std::string text;
  bool operator==(const Tok &o) const { return token == o.token && text == o.text; }
};

int PartOf(int cond) {
  switch (cond) {
    case PSDK_IN_BODY: return PSDK_PART_BODY;
    case PSDK_IN_BODY_PREFILTER: return PSDK_PART_BODY_PREFILTER;
    case PSDK_IN_SUBJECT: return PSDK_PART_SUBJECT;
    case PSDK_IN_SUBJECT_PREFILTER: return PSDK_PART_SUBJECT_PREFILTER;
    case PSDK_IN_FROM: return PSDK_PART_FROM;
    default: return PSDK_PART_HEADERS;
  }
}

bool IsEnd(int t) { return t >= PSDK_MSGEND && t <= PSDK_FROMEND; }

// Scans the whole buffer in place; offsets of the tokens go to `at`.
std::vector<Tok> ScanInPlace(p_scanner *s, char *buf, size_t len, int cond,
                             std::vector<size_t> *at) {
  std::vector<Tok> out;
  if (psdk_lexer_scan_buffer(s, buf, len) != 0) std::abort();
  psdk_lexer_set_condition(s, cond);
  for (;;) {
    const char *t;
    size_t n;
    int tok = psdk_lexer_next(s, &t, &n);
    if (n > 0 && (t < buf || t + n > buf + len)) std::abort();
    out.push_back({tok, std::string(t, n)});
    at->push_back(n > 0 ? static_cast<size_t>(t - buf) : 0);
    if (IsEnd(tok)) break;
  }
  psdk_lexer_release_buffer(s);
  return out;
}

struct Src {
  const std::string *s;
  size_t pos, piece;
};

size_t Read(void *ctx, char *buf, size_t max) {
  Src *s = static_cast<Src *>(ctx);
  size_t n = s->s->size() - s->pos;
  if (n > max) n = max;
  if (n > s->piece) n = s->piece;
  std::memcpy(buf, s->s->data() + s->pos, n);
  s->pos += n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const int cond = PSDK_IN_HEADERS + data[0] % PSDK_CONDITION_COUNT;
  const size_t piece = 1 + data[1] % 64;
  const std::string text(reinterpret_cast<const char *>(data) + 2, size - 2);

  p_scanner s;
  std::memset(&s, 0, sizeof s);
  if (psdk_lexer_init(&s, nullptr) != 0) return 0;
  mp_bound bound{};
  if (data[1] & 0x80) s.bound_stack = &bound;  // inside a multipart
  s.act_msg_part = PartOf(cond);

  // In place: the buffer is exactly the text and its two NULs. The instance
  // first scans a near miss of it (the second half reversed), whose back-ups
  // leave failed-state cells behind that the text's own scans must not see.
  char *buf = static_cast<char *>(std::malloc(text.size() + 2));
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = buf[text.size() + 1] = '\0';
  std::vector<size_t> at, full_at;
  {
    std::string near = text.substr(0, text.size() / 2);
    near.append(text.rbegin(), text.rend() - static_cast<std::ptrdiff_t>(near.size()));
    near.append(2, '\0');
    ScanInPlace(&s, &near[0], text.size(), cond, &at);
    at.clear();
    s.skip_part = s.attach_type = 0;
  }
  const std::vector<Tok> whole = ScanInPlace(&s, buf, text.size(), cond, &at);
  if (std::memcmp(buf, text.data(), text.size()) != 0) std::abort();
  // A grown memo: a new instance scans a prefix of the text first (four
  // eighths to seven eighths of it), then the text, which grows the memo over
  // the cells the prefix's back-ups wrote; they must not show.
  for (size_t eighths = 4; eighths < 8 && text.size() >= 8; ++eighths) {
    p_scanner g;
    std::memset(&g, 0, sizeof g);
    if (psdk_lexer_init(&g, nullptr) != 0) std::abort();
    g.bound_stack = s.bound_stack;
    g.act_msg_part = s.act_msg_part;
    if (data[1] & 0x40) psdk_lexer_set_screen(&g, 0);  // the memo's shorter runs recorded
    std::string prefix = text.substr(0, text.size() * eighths / 8);
    const size_t prefix_len = prefix.size();
    prefix.append(2, '\0');
    std::vector<size_t> prefix_at, grown_at;
    ScanInPlace(&g, &prefix[0], prefix_len, cond, &prefix_at);
    g.skip_part = g.attach_type = 0;
    const std::vector<Tok> grown = ScanInPlace(&g, buf, text.size(), cond, &grown_at);
    if (!(grown == whole) || grown_at != at) std::abort();
    psdk_lexer_destroy(&g);
  }
  // Without the screen: the automaton runs over every byte.
  s.skip_part = s.attach_type = 0;
  psdk_lexer_set_screen(&s, 0);
  const std::vector<Tok> full = ScanInPlace(&s, buf, text.size(), cond, &full_at);
  psdk_lexer_set_screen(&s, 1);
  if (!(full == whole) || full_at != at) std::abort();
  // The screen's first pass on its other paths.
  for (int path : {PSDK_SCREEN_SCALAR, PSDK_SCREEN_SSSE3}) {
    if (psdk_screen_use_path(path) != path) continue;
    s.skip_part = s.attach_type = 0;
    std::vector<size_t> path_at;
    const std::vector<Tok> by_path = ScanInPlace(&s, buf, text.size(), cond, &path_at);
    if (!(by_path == whole) || path_at != at) std::abort();
  }
  psdk_screen_use_path(-1);

  // In pieces.
  Src src{&text, 0, piece};
  s.skip_part = s.attach_type = 0;
  std::vector<Tok> pieces;
  if (psdk_lexer_scan_pieces(&s, Read, &src) != 0) std::abort();
  psdk_lexer_set_condition(&s, cond);
  for (;;) {
    const char *t;
    size_t n;
    int tok = psdk_lexer_next(&s, &t, &n);
    pieces.push_back({tok, std::string(t, n)});
    if (IsEnd(tok) || pieces.size() > whole.size()) break;
  }
  if (!(pieces == whole)) std::abort();
  psdk_lexer_destroy(&s);
  std::free(buf);
  return 0;
}
