/*
 * Relays between the MIME decoder and the host's callbacks.
 *
 * The decoder calls the scanner's relays for every chunk it hands to a host
 * callback: the relay calls the callback with the scanner's part attributes
 * and applies the trust class the callback filled in.
 */
#include "qelsdk_base.h"
#include "qelsdk_decoder_internal.h"
#include "qelsdk_internal.h"
#include "qelsdk_scanner_internal.h"
#include "qelsdk_scanner_pool_internal.h"
#include "qelsdk_stat_msg.h"
#include "qelsdk_stat_msg_internal.h"
#include "qelsdk_tokens.h"

namespace {

// Applies the trust class a callback filled in.
void ApplyTrust(qel_scanner *s, const QELSDK_MSG_TRUST_CLASS &tc) {
  switch (tc.trust) {
    case MSG_HAM:
      s->ham = 1;
      break;
    case MSG_SPAM:
      s->spam = 1;
      break;
    case MSG_SKIP:
      s->ignore_stats = 1;
      s->msg_trust_break = 1;
      s->skiptoken = 1;
      break;
    case MSG_SKIPTOKEN:
      s->skiptoken = 1;
      break;
    case MSG_BREAK:
      s->msg_trust_break = 1;
      break;
    default:
      break;
  }
}

int BodyRelay(qel_scanner *s, QELSDK_BODY_CHUNK_CALLBACK cb, const char *what, const char *chunk,
              int len) {
  if (s == nullptr || cb == nullptr) return 0;
  QELSDK_MSG_TRUST_CLASS tc = {};
  const char *charset = qelsdk_decode_get_charset(&s->decoder);
  int r = cb(s, s->ucontext, chunk, len, s->attach_type, s->attach_mime, charset, s->attach_name,
             s->dispose_filename, s->dispose_inline, &tc);
  if (r != 0) {
    QELSDK_INFO(__FILE__, __func__, __LINE__, "%s() returned an error, code: %d", what, r);
    return r;
  }
  ApplyTrust(s, tc);
  return 0;
}

int FieldRelay(qel_scanner *s, QELSDK_FIELD_CHUNK_CALLBACK cb, const char *what, const char *chunk,
               int len) {
  if (s == nullptr || cb == nullptr) return 0;
  int r = cb(s, s->ucontext, 0, chunk, len);
  if (r != 0) QELSDK_INFO(__FILE__, __func__, __LINE__, "%s() returned an error, code: %d", what, r);
  return r;
}

}  // namespace

extern "C" {

int scanner_body_chunk_callback(qel_scanner *s, const char *chunk, int len) {
  return BodyRelay(s, s ? s->qelsdk->body_chunk_callback : nullptr, "body_chunk_callback", chunk,
                   len);
}

int scanner_body_utf8chunk_callback(qel_scanner *s, const char *chunk,
                                                          int len) {
  return BodyRelay(s, s ? s->qelsdk->body_utf8chunk_callback : nullptr, "body_utf8chunk_callback",
                   chunk, len);
}

int scanner_field_chunk_callback(qel_scanner *s, const char *chunk, int len) {
  return FieldRelay(s, s ? s->qelsdk->field_chunk_callback : nullptr, "field_chunk_callback",
                    chunk, len);
}

int scanner_envfield_chunk_callback(qel_scanner *s, const char *chunk,
                                                          int len) {
  return FieldRelay(s, s ? s->qelsdk->envfield_chunk_callback : nullptr,
                    "envfield_chunk_callback", chunk, len);
}

// Reports the charset of an encoded word: THEFIELDCHARSET to the token
// callbacks, then, unless the host asked to skip it, one occurrence of
// feature 109 in the message table.
int scanner_add_fieldcharset_to_stats(qel_scanner *s, const char *charset, int len) {
  if (s == nullptr || charset == nullptr || len <= 0) return QELSDK_INVPARAM;
  qel_sdk *h = s->qelsdk;
  if (h == nullptr) return QELSDK_INVPARAM;
  QELSDK_MSG_TRUST_CLASS tc = {};
  if (h->token_callback != nullptr) {
    const int r = h->token_callback(s, s->ucontext, THEFIELDCHARSET, charset, len, &tc);
    if (r != 0) return r;
  }
  if (h->token_callback_ext != nullptr) {
    // The charset is both the token and the text it stood as.
    const int r = qelsdk_token_callback_ext_wrapper(s, nullptr, s->ucontext,
                                                    THEFIELDCHARSET, charset, len, charset, len,
                                                    nullptr, &tc);
    if (r != 0) return r;
  }
  ApplyTrust(s, tc);
  if (tc.trust == MSG_SKIP || tc.trust == MSG_SKIPTOKEN) {
    s->skiptoken = 0;
    return 0;
  }
  int rc = 0;
  if (!s->skiptoken) {
    unsigned weight = 0;
    rc = qelsdk_msg_incr(s, charset, len, THEFIELDCHARSET - QELSDK_FEATURE_TYPE_OFFSET, nullptr,
                         &weight);
    if (rc != 0) {
      QELSDK_INFO(__FILE__, __func__, __LINE__,
                  "RFC2047 decoder: Unable to add charset: %s to statistics.", charset);
    }
  }
  s->skiptoken = 0;
  return rc;
}

}  // extern "C"
