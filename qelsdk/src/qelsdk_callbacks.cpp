// The routines through which the scanner hands tokens and events to the
// host: the extended token callback wrapper with its vertical-text detector,
// the announcement of structure events, the application of a trust answer,
// and the re-ranking of a message-table record.
//
// Vertical text is a word written one letter per line, possibly in up to
// four columns side by side:
//
//   F  B
//   R  U
//   E  Y
//   E
//
// The detector follows single-character tokens line by line. On the first
// line of a block it notes where the columns are (the width of the gap after
// each letter); on later lines a letter that sits where a column is goes to
// that column. A line with anything else (a longer token, punctuation, a
// letter off the columns) is not vertical text: its letters are taken back
// and the block ends. When a block ends and some column holds more than
// three letters, every non-empty column is posted as a THECOLUMN token.
#include <cstdint>
#include <cstring>

#include "qelsdk_callbacks_internal.h"
#include "qelsdk_handle.h"
#include "qelsdk_internal.h"
#include "qelsdk_scanner.h"
#include "qelsdk_scanner_internal.h"
#include "qelsdk_scanner_pool_internal.h"
#include "qelsdk_stat_msg.h"
#include "qelsdk_stat_msg_internal.h"

namespace {

constexpr int kColumns = QELSDK_VERTICAL_COLUMNS;
// Letters a column holds: byte 0 of its buffer is the count.
constexpr unsigned kColumnLetters = QELSDK_VERTICAL_COLUMN_SIZE - 1;
// Letters a column needs before the block is posted.
constexpr unsigned kMinColumnLetters = 4;
// Longest feature text qelsdk_scanner_update_feature takes.
constexpr int kMaxFeatureText = 1024;

bool IsAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool LineEmpty(const vertical_context &v) { return v.empty_line != 0; }
void SetLineEmpty(vertical_context &v, bool empty) { v.empty_line = empty ? 1u : 0u; }
void ClearLineColumns(vertical_context &v) { v.line_columns = 0; }

// Takes back the letters the current line put into the columns.
void DropLineLetters(vertical_context &v) {
  for (int c = 0; c < kColumns; ++c) {
    if ((v.line_columns >> c) & 1u) {
      if (v.new_tokens[c][0] > 0) v.new_tokens[c][0]--;
    }
  }
  ClearLineColumns(v);
}

// Ends a block: posts the columns when one is long enough and empties every
// column and gap. The block is taken out of the detector before anything is
// posted: a post ends the current phrase, whose end event passes the
// wrapper and so the detector again, which then finds an empty block
// instead of posting the same columns a second time. A post answers its own
// trust class in `skiptoken`; the token being delivered when the block ends
// keeps its own.
void Flush(qel_scanner *s) {
  vertical_context &v = s->vctx;
  // Nothing was put into the block since it was last emptied (the case of
  // every word after the first on a line of text): nothing to post or clear.
  if (v.filled == 0) return;
  v.filled = 0;
  bool post = false;
  for (int c = 0; c < kColumns; ++c)
    if (v.new_tokens[c][0] >= kMinColumnLetters) post = true;
  if (!post) {
    // Nothing to post (the case of every ordinary word): the block is only
    // emptied.
    for (int c = 0; c < kColumns; ++c) {
      v.new_tokens[c][0] = 0;
      v.spaces[c] = 0;
    }
    ClearLineColumns(v);
    return;
  }
  unsigned char columns[kColumns][QELSDK_VERTICAL_COLUMN_SIZE];
  for (int c = 0; c < kColumns; ++c) {
    std::memcpy(columns[c], v.new_tokens[c], v.new_tokens[c][0] + 1u);
    v.new_tokens[c][0] = 0;
    v.spaces[c] = 0;
  }
  ClearLineColumns(v);
  const int skiptoken = s->skiptoken;
  for (int c = 0; c < kColumns; ++c) {
    const unsigned n = columns[c][0];
    if (n == 0) continue;
    const int rc = qelsdk_stat_post_token(s, THECOLUMN, reinterpret_cast<const char *>(&columns[c][1]),
                                          static_cast<int>(n), nullptr);
    if (rc != QELSDK_OK)
      QELSDK_INFO(__FILE__, __func__, __LINE__, "column token not posted: code %d", rc);
  }
  s->skiptoken = skiptoken;
}

// The current line is not vertical text. With the block empty there are
// no letters of the line to take back either.
void SkipLine(qel_scanner *s) {
  s->vctx.skip = 1;
  if (s->vctx.filled == 0) return;
  DropLineLetters(s->vctx);
  Flush(s);
}

void PutLetter(vertical_context &v, int column, unsigned char letter) {
  unsigned char *col = v.new_tokens[column];
  v.filled = 1;
  if (col[0] < kColumnLetters) {
    col[1 + col[0]] = letter;
    col[0]++;
    v.line_columns |= 1u << column;
  }
  v.cur_new_token = column + 1;
  v.cur_space_len = 0;
}

void Letter(qel_scanner *s, unsigned char c) {
  vertical_context &v = s->vctx;
  SetLineEmpty(v, false);
  if (v.firstline || v.cur_new_token == 0) {
    PutLetter(v, v.cur_new_token, c);
    return;
  }
  int k = v.cur_new_token;
  const int gap = static_cast<int>(v.spaces[k - 1]);
  if (v.cur_space_len == gap || v.cur_space_len == gap + 1) {
    PutLetter(v, k, c);
    return;
  }
  if (v.cur_space_len < gap) {
    SkipLine(s);
    return;
  }
  // Step over columns this line leaves empty: each is one letter wide plus
  // its own gap.
  int span = gap + 1;
  while (span < v.cur_space_len) {
    if (k >= kColumns) {
      SkipLine(s);
      return;
    }
    span += static_cast<int>(v.spaces[k]) + 1;
    ++k;
    v.cur_new_token = k;
  }
  if (span == v.cur_space_len && k < kColumns) {
    PutLetter(v, k, c);
  } else {
    SkipLine(s);
  }
}

void Newline(qel_scanner *s) {
  vertical_context &v = s->vctx;
  v.firstline = 0;
  const bool end_block = v.skip || LineEmpty(v);
  v.cur_new_token = 0;
  v.cur_space_len = 0;
  SetLineEmpty(v, true);
  v.skip = 0;
  ClearLineColumns(v);
  if (end_block) {
    v.firstline = 1;
    Flush(s);
  }
}

// Feeds one token to the detector.
void VerticalFeed(qel_scanner *s, const char *token, int len) {
  vertical_context &v = s->vctx;
  if (token == nullptr || len <= 0) {
    Flush(s);
    return;
  }
  const unsigned char c = static_cast<unsigned char>(token[0]);
  // A carriage return belongs to the line end (RFC 5322 lines end in CR
  // LF, and message bodies reach the lexer with them): it leaves the
  // detector as it is, so a block of CRLF lines is read like one of LF
  // lines.
  if (len == 1 && c == '\r') return;
  const bool blank = c == ' ' || c == '\t';
  if (len >= 2 || !(IsAlnum(c) || c == '\n' || blank)) {
    SkipLine(s);
    return;
  }
  if (c == '\n') {
    Newline(s);
    return;
  }
  if (v.skip || v.cur_new_token >= kColumns) return;
  if (blank) {
    if (v.cur_new_token == 0) v.cur_new_token = 1;
    if (v.firstline) {
      v.spaces[v.cur_new_token - 1]++;
      v.filled = 1;
    } else {
      v.cur_space_len++;
    }
    return;
  }
  Letter(s, c);
}

// The detector's work for the tokens VerticalQuick leaves.
void VerticalSlow(qel_scanner *s, int token_type, const char *token, int len) {
  if (token_type == THEBODY) qelsdk_vertical_reset(s);
  VerticalFeed(s, token, len);
}

}  // namespace

extern "C" {

void qelsdk_vertical_reset(qel_scanner *s) {
  if (s == nullptr) return;
  vertical_context &v = s->vctx;
  for (int c = 0; c < kColumns; ++c) {
    v.new_tokens[c][0] = 0;
    v.spaces[c] = 0;
  }
  v.cur_new_token = 0;
  v.cur_space_len = 0;
  v.firstline = 1;
  v.skip = 0;
  v.empty_line = 1;
  v.line_columns = 0;
  v.filled = 0;
}

// Out of line, so that the wrapper's common path saves no registers.
[[gnu::noinline]] int qelsdk_token_callback_ext_slow(qel_scanner *s,
                                                     qel_obf_scanner *extra_scanner,
                                                     int token_type, const char *token,
                                                     int token_len, const char *orig_text,
                                                     int orig_len, QELSDK_EXTRA_INFO *extra_info,
                                                     QELSDK_MSG_TRUST_CLASS *trust_class) {
  VerticalSlow(s, token_type, token, token_len);
  qel_sdk *h = s->qelsdk;
  if (h->token_callback_ext == nullptr) return 0;
  return h->token_callback_ext(s, extra_scanner, s->ucontext, token_type, token, token_len,
                               orig_text, orig_len, extra_info, trust_class);
}

int qelsdk_token_callback_ext_wrapper(qel_scanner *s, qel_obf_scanner *extra_scanner,
                                      void * /*ucontext*/, int token_type, const char *token,
                                      int token_len, const char *orig_text, int orig_len,
                                      QELSDK_EXTRA_INFO *extra_info,
                                      QELSDK_MSG_TRUST_CLASS *trust_class) {
  if (s == nullptr || s->qelsdk == nullptr) return 0;
  // Both ways end in a tail call of the host's callback.
  return qelsdk_callbacks::CallTokenExt(s, extra_scanner, token_type, token, token_len,
                                        orig_text, orig_len, extra_info, trust_class);
}

int qelsdk_email_structure(qel_scanner *s, int token_type, QELSDK_MSG_TRUST_CLASS *trust) {
  if (s == nullptr || s->qelsdk == nullptr) return 0;
  return qelsdk_callbacks::AnnounceEvent(s, token_type, trust);
}

void qelsdk_process_trust_class(qel_scanner *s, const QELSDK_MSG_TRUST_CLASS *tc,
                                int treat_skiptoken) {
  if (s == nullptr || tc == nullptr) return;
  switch (tc->trust) {
    case MSG_HAM: s->ham = 1; break;
    case MSG_SPAM: s->spam = 1; break;
    case MSG_SKIP:
      if (treat_skiptoken) s->skiptoken = 1;
      s->ignore_stats = 1;
      s->msg_trust_break = 1;
      break;
    case MSG_SKIPTOKEN:
      if (treat_skiptoken) s->skiptoken = 1;
      break;
    case MSG_BREAK: s->msg_trust_break = 1; break;
    default: break;
  }
}

int qelsdk_scanner_update_feature(qel_scanner *s, int feature_type, const char *feature,
                                  int feature_len, unsigned weight) {
  if (s == nullptr || s->scan_hash == nullptr || feature == nullptr || feature_len < 0 ||
      feature_len > kMaxFeatureText)
    return QELSDK_INVPARAM;
  unsigned char key[kMaxFeatureText + 1];
  key[0] = static_cast<unsigned char>(feature_type);
  std::memcpy(key + 1, feature, static_cast<size_t>(feature_len));
  const uint16_t keylen = static_cast<uint16_t>(feature_len + 1);
  STAT_HASHTABLE *t = s->scan_hash;
  PSTAT_HASHITEM it = shash_search_index(t, key, keylen, shash_hsum(key, keylen) % t->nHashSize);
  if (it == nullptr) return QELSDK_NODATA;
  return shash_update(t, it, static_cast<rindex_t>(weight));
}

qelsdk_decoder *scanner_get_decoder(qel_scanner *s) { return s != nullptr ? &s->decoder : nullptr; }

void scanner_err_skip_message(qel_scanner *s) {
  if (s != nullptr) s->err_skipmessage = 1;
}

int scanner_get_bodykind(qel_scanner *s) {
  if (s == nullptr) return INV_INACT;
  return s->act_msg_part == BODY_INACT || s->act_msg_part == UBODY_INACT ? s->act_msg_part
                                                                          : INV_INACT;
}

}  // extern "C"
