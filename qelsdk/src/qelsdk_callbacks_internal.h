/*
 * The extended token callback's wrapper (qelsdk_token_callback_ext_wrapper)
 * as an inline function for the token loop, which calls it for nearly every
 * lexeme: the vertical-text detector's answer for the common tokens is
 * taken in place and the host's callback called directly; every other
 * token takes the out-of-line way through the detector. C++ only.
 */
#ifndef QELSDK_CALLBACKS_INTERNAL_H
#define QELSDK_CALLBACKS_INTERNAL_H

#include "qelsdk_internal.h"
#include "qelsdk_scanner_internal.h"
#include "qelsdk_tokens.h"

extern "C" {
/* The wrapper's way through the vertical-text detector: feeds the token to
 * it (THEBODY first resets it), then calls the extended callback, when
 * installed; returns its result, else 0. */
int qelsdk_token_callback_ext_slow(qel_scanner *scanner, qel_obf_scanner *extra_scanner,
                                   int token_type, const char *token, int token_len,
                                   const char *orig_text, int orig_len,
                                   QELSDK_EXTRA_INFO *extra_info,
                                   QELSDK_MSG_TRUST_CLASS *trust_class);
}

namespace qelsdk_callbacks {

// What VerticalQuick does with a token of one byte, by the byte: a carriage
// return, a line feed, an ASCII letter or digit, a blank or tab (the
// characters that fill a column), or anything else (taken as a word or
// punctuation).
enum : unsigned char { kVqOther = 0, kVqReturn = 1, kVqLineFeed = 2, kVqColumn = 3 };
struct VerticalQuickKinds {
  unsigned char k[256];
  constexpr VerticalQuickKinds() : k() {
    for (int c = '0'; c <= '9'; ++c) k[c] = kVqColumn;
    for (int c = 'a'; c <= 'z'; ++c) k[c] = k[c - 'a' + 'A'] = kVqColumn;
    k[static_cast<unsigned char>(' ')] = k[static_cast<unsigned char>('\t')] = kVqColumn;
    k[static_cast<unsigned char>('\r')] = kVqReturn;
    k[static_cast<unsigned char>('\n')] = kVqLineFeed;
  }
};
inline constexpr VerticalQuickKinds kVerticalQuickKinds;

// The tokens the detector answers without changing any column: nearly
// every token of ordinary text. A word, a punctuation character or an
// empty token, with no letter in the block since it was last emptied (a
// word or punctuation also marks the line as not vertical text); a
// carriage return; a line feed with no letter in the block; a blank or
// letter on a line already found not to be vertical text, or past the last
// column. Returns false, having changed nothing, for every other token: the
// detector's full step takes it. The answers are those of the full step,
// which this only shortens.
[[gnu::always_inline]] inline bool VerticalQuick(vertical_context &v, const char *token, int len) {
  if (token == nullptr || len <= 0) return v.filled == 0;
  if (len == 1) {
    const unsigned k = kVerticalQuickKinds.k[static_cast<unsigned char>(token[0])];
    if (k == kVqReturn) return true;
    if (k == kVqLineFeed) {
      // The full step's new line with nothing in the block: a new block
      // begins when the line ending was empty or not vertical text, and
      // there is nothing to take back or post.
      if (v.filled != 0) return false;
      v.firstline = v.skip != 0 || v.empty_line != 0 ? 1 : 0;
      v.cur_new_token = 0;
      v.cur_space_len = 0;
      v.empty_line = 1;
      v.skip = 0;
      v.line_columns = 0;
      return true;
    }
    if (k == kVqColumn) return v.skip != 0 || v.cur_new_token >= QELSDK_VERTICAL_COLUMNS;
  }
  if (v.filled != 0) return false;
  v.skip = 1;
  return true;
}

// qelsdk_token_callback_ext_wrapper for a scanner with its handle (neither
// null), with the same calls and result. kInstalled: the caller has tested
// that the extended callback is installed (the token loop and the
// announcements below do before they build the call), so it is not tested
// again. kText: token_type is known to be none of THERROR, THECOLUMN and
// THEBODY, which are not tested for then: a plain lexeme of the token loop
// (the message lexer hands out neither the handle's error token nor the
// detector's column token, and THEBODY is an event).
template <bool kInstalled = false, bool kText = false>
[[gnu::always_inline]] inline int CallTokenExt(qel_scanner *s, qel_obf_scanner *extra_scanner,
                                               int token_type, const char *token, int token_len,
                                               const char *orig_text, int orig_len,
                                               QELSDK_EXTRA_INFO *extra_info,
                                               QELSDK_MSG_TRUST_CLASS *trust_class) {
  qel_sdk *h = s->qelsdk;
  // The detector follows every token but its own columns and errors.
  if (h->vertical && (kText || (token_type != THERROR && token_type != THECOLUMN)) &&
      ((!kText && token_type == THEBODY) || !VerticalQuick(s->vctx, token, token_len)))
    return qelsdk_token_callback_ext_slow(s, extra_scanner, token_type, token, token_len,
                                          orig_text, orig_len, extra_info, trust_class);
  if (!kInstalled && h->token_callback_ext == nullptr) return 0;
  return h->token_callback_ext(s, extra_scanner, s->ucontext, token_type, token, token_len,
                               orig_text, orig_len, extra_info, trust_class);
}

// CallTokenExt for a handle whose extended callback is installed.
template <bool kText = false>
[[gnu::always_inline]] inline int CallInstalledTokenExt(qel_scanner *s,
                                                        qel_obf_scanner *extra_scanner,
                                                        int token_type, const char *token,
                                                        int token_len, const char *orig_text,
                                                        int orig_len,
                                                        QELSDK_EXTRA_INFO *extra_info,
                                                        QELSDK_MSG_TRUST_CLASS *trust_class) {
  return CallTokenExt<true, kText>(s, extra_scanner, token_type, token, token_len, orig_text,
                                   orig_len, extra_info, trust_class);
}

// qelsdk_email_structure for a scanner with its handle (neither null): an
// event without text to the token callback, the extended callback (through
// CallTokenExt, as the exported wrapper does it) and the scan-weight
// callback, with the same calls and result. Ending a phrase announces
// THEPHRASEKILL this way, once for every run of words.
[[gnu::always_inline]] inline int AnnounceEvent(qel_scanner *s, int token_type,
                                                QELSDK_MSG_TRUST_CLASS *trust) {
  qel_sdk *h = s->qelsdk;
  if (h->token_callback != nullptr) {
    const int rc = h->token_callback(s, s->ucontext, token_type, nullptr, 0, trust);
    if (rc != 0) return rc;
  }
  if (h->token_callback_ext != nullptr) {
    const int rc = CallInstalledTokenExt(s, nullptr, token_type, nullptr, 0, nullptr, 0, nullptr,
                                         trust);
    if (rc != 0) return rc;
  }
  if (h->scan_calc_weight_callback != nullptr) {
    return h->scan_calc_weight_callback(s, s->ucontext, token_type, nullptr, 0, 0, 0, nullptr,
                                        nullptr, nullptr, 0, nullptr);
  }
  return 0;
}

}  // namespace qelsdk_callbacks

#endif  // QELSDK_CALLBACKS_INTERNAL_H
