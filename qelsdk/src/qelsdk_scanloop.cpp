/*
 * The token loop of the message scanner: pulls lexemes from the message
 * lexer, acts on the structure events among them (fields, envelope lines,
 * header and body starts and ends, MIME pushes and pops, embedded messages),
 * turns the others into tokens and delivers every token to the handle's
 * callbacks and into the message table.
 *
 * Tokens are delivered in place: texts point into the lexer's buffer or
 * into the scanner's fixed buffers, so the loop allocates nothing per token.
 */
#include <string.h>

#include "qelsdk_base.h"
#include "qelsdk_callbacks_internal.h"
#include "qelsdk_coding_internal.h"
#include "qelsdk_convert_internal.h"
#include "qelsdk_copy_internal.h"
#include "qelsdk_html.h"
#include "qelsdk_internal.h"
#include "qelsdk_lexer_internal.h"
#include "qelsdk_obf.h"
#include "qelsdk_phrase_internal.h"
#include "qelsdk_plain_run_internal.h"
#include "qelsdk_received_internal.h"
#include "qelsdk_repair_internal.h"
#include "qelsdk_scanner_pool_internal.h"
#include "qelsdk_stat_msg.h"
#include "qelsdk_stat_msg_internal.h"
#include "qelsdk_tokens.h"
#include "qelsdk_url.h"
#include "qelsdk_url_internal.h"

namespace {

// ---- Neighbouring scanners --------------------------------------------
// The HTML scanner reads a text/html body from the decoder: its visible text
// reaches the lexer through the lexer's refill, its results (URLs, META
// charsets, suspension, end and limit) are taken here. The obfuscation
// scanner follows the text of the tokens and delivers its own tokens to the
// handle's callbacks and into the message table.

bool html_part_active(const qel_scanner *s) { return html_active(s->htmlscanner) != 0; }
int html_part_start(qel_scanner *s) { return html_start(s->htmlscanner, s); }
int html_part_end(qel_scanner *s) { return html_end(s->htmlscanner); }
void html_message_ends(qel_scanner *s) { html_terminate_message(s->htmlscanner); }

// Ends the obfuscation scanner's text stream and opens a new one (end of the
// Subject, of a part, or a token that breaks the text). 0 or its code.
int obf_restart(qel_scanner *s) {
  if (s->obf_scaninfo == nullptr) return 0;
  return obf_restart_scanner(s->obf_scaninfo);
}

// True for a token whose text the obfuscation scanner reads; false for the
// types that end its text stream instead: URLs and mail addresses (already
// plain), charset names, and words of the scripts from Armenian to the
// ancient scripts (Latin and Cyrillic excepted), in which its rules find
// nothing.
[[gnu::always_inline]] inline bool qelsdk_extra_scanner_filter(int type) {
  switch (type) {
    case THEURL:
    case THEMAIL:
    case THECHARSET:
    case THEHTMLCHARSET:
    case THEFIELDCHARSET:
      return false;
    default:
      break;
  }
  if (type >= THEArmenian && type <= THECoptic) return false;
  if (type >= THEGeorgian && type <= THEAncient) return false;
  return true;
}

// The obfuscation scanner follows the text of the current token.
[[gnu::always_inline]] inline int obf_follow_token(qel_scanner *s) {
  if (s->obf_scaninfo == nullptr || !s->use_extra_scanner || s->orig_len == 0) return 0;
  if (!qelsdk_extra_scanner_filter(s->lex)) {
    const int r = obf_restart_scanner(s->obf_scaninfo);
    if (r != 0)
      QELSDK_ERROR(__FILE__, __func__, __LINE__, 0, r,
                   "obf_restart_scanner() returned an error, code: %d", r);
    return r;
  }
  const int r = obf_process_chunk(s->obf_scaninfo, s->orig_text, s->orig_len);
  if (r != 0) {
    QELSDK_ERROR(__FILE__, __func__, __LINE__, 0, r,
                 "obf_process_chunk() returned an error, code: %d", r);
    return QELSDK_FAIL;
  }
  return 0;
}

// ---- Helpers ----------------------------------------------------------

// Result of a boundary id longer than the decoder's 256 bytes.
constexpr int kBoundaryTooLong = 16;

constexpr bool is_phrase_word(int type) {
  return type == THEWORD || (type >= THELatinBasic && type <= THEAncient) ||
         type == THELatinDigit;
}

// Tokens that leave the current phrase open: the words themselves, the
// address tokens that stand between words, and the limit event.
constexpr bool keeps_phrase(int type) {
  return is_phrase_word(type) || type == THELIMIT || type == THEIP || type == THEIP6;
}

// Lexemes the loop may pass on at once while tokens are unwatched (see
// scanner_next_token), as far as the loop is concerned: the feature types
// (act_on_lexeme leaves them as they are, and unwatched their delivery is
// the phrase count) and THEUTF8SYM, whose delivery without callbacks comes
// to the same; but not the types an anchor turns into others, the URL types
// and the From address, from which a token is derived even unwatched.
constexpr bool PlainLexeme(int type) {
  if (type == THEUTF8SYM) return true;
  if (type <= QELSDK_FEATURE_TYPE_OFFSET || type > THELATEST) return false;
  switch (type) {
    case THEURL:
    case THEMAIL:
    case THEIPTEXT:
    case THEDOMAINTEXT:
    case THEURLREL:
    case THEINVURL:
    case THEHLUNSUBSCRURL:
    case THEANCHORURL:
    case THEFROMEMAIL:
      return false;
    default:
      return true;
  }
}

// A plain lexeme whose conversion, without skip_ordinary, leaves it as it
// stands: kept, or a word when no lower-casing is asked for (`lower`).
// THEPHONE is kept as well while unwatched (see convert_phone).
// `k` is the type's convert_types::kind_of.
constexpr bool PlainUnconverted(int type, ConvertKind k, bool lower) {
  if (!PlainLexeme(type)) return false;
  return k == kConvertKeep || k == kConvertOrdinary || (k == kConvertWord && !lower) ||
         type == THEPHONE;
}

// What the lean delivery needs of a token type, by type number up to
// THELATEST.
enum : unsigned char {
  kPlainAsIs = 1,       // PlainUnconverted without lower-casing
  kPlainAsIsLower = 2,  // PlainUnconverted with lower-casing
  kWordBit = 4,         // is_phrase_word
  kKeepsBit = 8,        // keeps_phrase
  kConvertsBit = 16,    // convert_token may change or refuse the token
  kDerivesBit = 32,     // convert_types::derives_from
  kWordKindBit = 64,    // converted as a word (kConvertWord)
  kOrdinaryKindBit = 128,  // converted as ordinary text (kConvertOrdinary)
};

struct TypeTable {
  unsigned char bits[THELATEST + 1];
};

constexpr TypeTable BuildTypeTable() {
  TypeTable t{};
  for (int i = 0; i <= THELATEST; ++i) {
    // kind_of once per type: the table must stay within the compilers'
    // constant-evaluation step limits.
    const ConvertKind k = convert_types::kind_of(i);
    t.bits[i] = static_cast<unsigned char>((PlainUnconverted(i, k, false) ? kPlainAsIs : 0) |
                                           (PlainUnconverted(i, k, true) ? kPlainAsIsLower : 0) |
                                           (is_phrase_word(i) ? kWordBit : 0) |
                                           (keeps_phrase(i) ? kKeepsBit : 0) |
                                           (k != kConvertKeep ? kConvertsBit : 0) |
                                           (convert_types::derives_from(i) ? kDerivesBit : 0) |
                                           (k == kConvertWord ? kWordKindBit : 0) |
                                           (k == kConvertOrdinary ? kOrdinaryKindBit : 0));
  }
  return t;
}
constexpr TypeTable kTypeTable = BuildTypeTable();

constexpr bool DerivingTypesInTable() {
  for (const convert_types::DerivedTypes &d : convert_types::kDerived)
    if (d.source <= 0 || d.source > THELATEST) return false;
  return true;
}
static_assert(DerivingTypesInTable(), "the type table marks every type a token is derived from");

constexpr unsigned type_bits(int type) {
  return static_cast<unsigned>(type) <= static_cast<unsigned>(THELATEST) ? kTypeTable.bits[type]
                                                                         : 0u;
}

// The table answers is_phrase_word and keeps_phrase for every type: no type
// either is true for lies above THELATEST.
constexpr bool PhraseTypesInTable() {
  const int types[] = {THEWORD, THELatinBasic, THEAncient, THELatinDigit, THELIMIT, THEIP, THEIP6};
  for (const int t : types)
    if (t <= 0 || t > static_cast<int>(THELATEST)) return false;
  return true;
}
static_assert(PhraseTypesInTable(), "the phrase types are in the type table");
static_assert((type_bits(THEBODY) & (kPlainAsIs | kPlainAsIsLower)) == 0,
              "THEBODY is no plain lexeme (see CallInstalledTokenExt)");

// Whether convert_token can change or refuse the current token. It keeps
// the types of kConvertKeep as they stand (and every type above
// THELATEST); a THECHAR lexeme (one byte: a blank, a line end, a character
// that starts no word) it changes only while separators of a rejected
// lexeme wait to be given back (restore_char). Without skip_ordinary it
// keeps ordinary text, and words unless they are lower-cased (lower_token,
// words longer than one byte). The watched loop spares the call for all
// these: a third of its lexemes are THECHAR, and most of the rest words.
static_assert(convert_types::kind_of(THECHAR) == kConvertOwn, "THECHAR's conversion is restore_char");
inline bool may_convert(const qel_scanner *s) {
  if (s->lex == THECHAR) return s->reject_chars_cnt > 0;
  const unsigned bits = type_bits(s->lex);
  if ((bits & kConvertsBit) == 0) return false;
  if ((bits & (kWordKindBit | kOrdinaryKindBit)) == 0 || s->skip_ordinary || s->loop_general_way)
    return true;
  return (bits & kWordKindBit) != 0 && s->len > 1 && s->qelsdk->lower_token != 0;
}

// A host's trust answer for the current token, applied to the message. The
// answer MSG_UNK (no callback, or one that left it) changes nothing.
void apply_trust(qel_scanner *s, const QELSDK_MSG_TRUST_CLASS &tc) {
  if (tc.trust != MSG_UNK) qelsdk_process_trust_class(s, &tc, 1);
}

// Ends the current phrase. Without phrase collection (lexemes_in_phrase is
// 0, and once set it never returns to 0) and with no word counted since the
// last end there is nothing to end: the call would only clear what is clear.
[[gnu::always_inline]] inline int end_phrase(qel_scanner *s) {
  if (s->qelsdk->lexemes_in_phrase == 0 && s->phr_token_count == 0) return 0;
  // Unwatched there are no rings (no phrase collection) and nobody to
  // announce the end to: ending is emptying the window.
  if (s->tokens_unwatched) {
    qelsdk_phrase_clear_window(s);
    return 0;
  }
  if (s->qelsdk->lexemes_in_phrase != 0) return qelsdk_terminate_phrase(s);
  // Without phrase collection there are no rings to drain: what
  // qelsdk_terminate_phrase does then, in place (a phrase ends after nearly
  // every run of words).
  const bool had_words = s->phr_token_count > 0;
  qelsdk_phrase_clear_window(s);
  if (!had_words) return 0;
  QELSDK_MSG_TRUST_CLASS trust = {0, 0, 0, 0};
  const int rc = qelsdk_callbacks::AnnounceEvent(s, THEPHRASEKILL, &trust);
  if (rc != 0) qelsdk_phrase_end_failed(rc);
  return rc;
}

// Delivery of a token nobody sees (tokens_unwatched): a feature token, or
// THEUTF8SYM, whose delivery without callbacks comes to the same. What is
// left is the phrase count.
void deliver_unwatched(qel_scanner *s, int type) {
  if (!keeps_phrase(type)) end_phrase(s);  // 0 unwatched: nothing can fail
  if (!s->msg_trust_break && is_phrase_word(type)) ++s->phr_token_count;
}

// A token the loop may deliver without leaving the lexer loop while tokens
// are unwatched: its delivery is deliver_unwatched and no token is derived
// from it (unwatched, only the From address derives one).
bool inline_deliverable(int type) {
  return (type > QELSDK_FEATURE_TYPE_OFFSET && type != THEFROMEMAIL) || type == THEUTF8SYM;
}


// An event without text: the token callback, the extended callback (through
// its wrapper, which also follows the event for vertical text) and the
// scan-weight callback see the type only.
int announce_event(qel_scanner *s, int type, QELSDK_MSG_TRUST_CLASS *tc) {
  return qelsdk_email_structure(s, type, tc);
}

void set_token(qel_scanner *s, int lex, char *text, int len) {
  s->lex = lex;
  s->token = text;
  s->len = len;
}

void clear_token(qel_scanner *s) {
  s->token = nullptr;
  s->len = 0;
  s->orig_text = nullptr;
  s->orig_len = 0;
}

// The initial condition after a part or field: a new header.
void restart_header(qel_scanner *s) { start_header(s); }

// Removes the double quotes around a parameter value and its line breaks.
void unquote(char **text, int *len) {
  if (*len >= 1 && (*text)[0] == '"') {
    *text += 1;
    *len -= 2;
    if (*len < 0) *len = 0;
  }
  clean_FIELDWS(*text, len);
}

// ---- URL assembly -----------------------------------------------------

// Appends a segment's text to the URL's assembly buffer (`deobf_token`,
// `orig_url_len` bytes used) while the whole stays below its size.
// Most segments are a few bytes long: those are copied without a call.
[[gnu::always_inline]] inline void url_assemble(qel_scanner *s, const char *text, int len) {
  if (text == nullptr || len <= 0 || s->orig_url_len + len >= QELSDK_SCANNER_TEXT_SIZE) return;
  char *const to = s->deobf_token + s->orig_url_len;
  if (len < 64) {
    qelsdk_copy_short(to, text, static_cast<size_t>(len));
  } else {
    memcpy(to, text, static_cast<size_t>(len));
  }
  s->orig_url_len += len;
  s->deobf_token[s->orig_url_len] = '\0';
}

// Adds a URL segment (THEURLSTART to THEURLFRAGMENT) to the URL being
// assembled. Inline where the segment's type is a constant (the lexer's
// segments, qelsdk_loop_url_segment), so that the type tests fold away
// there; url_add_segment takes it out of line for the general way.
[[gnu::always_inline]] inline void url_add_segment_inline(qel_scanner *s, int lex,
                                                          const char *text, int len) {
  qelsdk_url *u = s->ownurl;
  if (u == nullptr) return;
  if (lex == THEURLSTART) {
    s->orig_url_len = 0;
    s->deobf_token[0] = '\0';
    convert_forget_tld_answer(s);
  } else if (lex != THEURLSITE_UTF8) {
    url_assemble(s, text, len);
  }
  switch (lex) {
    case THEURLSTART:
      url_start(u);
      s->url_open = 1;
      // The tag the URL stands in: the outermost open tag of an HTML part
      // being scanned.
      s->url_tag = s->attach_type == HTML_ATTACH && html_part_active(s)
                       ? static_cast<QELSDK_TAG>(html_toptag(s->htmlscanner))
                       : QELSDK_TAG_NOTAG;
      break;
    case THEURLPROTO: {
      // "scheme:" and, when it ends so, two slashes (either "/" or "\\").
      int n = len;
      bool slashes = false;
      auto is_slash = [](char c) { return c == '/' || c == '\\'; };
      if (n >= 2 && is_slash(text[n - 1]) && is_slash(text[n - 2])) {
        n -= 2;
        slashes = true;
      }
      if (n > 0 && text[n - 1] == ':') --n;
      url_add_proto(u, text, n);
      if (slashes) url_add_slashes(u);
      break;
    }
    case THEURLOGIN:
      url_add_login(u, text, len > 0 && text[len - 1] == '@' ? len - 1 : len);
      break;
    case THEURLIP:
    case THEURLSITE: {
      // The host's top-level-domain answer is kept for the domain step
      // derived from the URL, which checks the same text again (unwatched,
      // no domain is derived from a URL).
      UrlHostCheck check;
      url_add_host_checked(u, text, len, s->qelsdk, s->tokens_unwatched ? nullptr : &check);
      if (check.text != nullptr) convert_keep_tld_answer(s, check.text, check.len, check.ok, check.pre);
      break;
    }
    case THEURLSITE_UTF8: {
      // The host in its ASCII (punycode) form, converted straight into the
      // assembly buffer.
      char *out = s->deobf_token + s->orig_url_len;
      int n = QELSDK_SCANNER_TEXT_SIZE - s->orig_url_len;  // room with the NUL
      if (n <= 1) break;
      process_international_symbol_domain(text, len, out, &n);
      if (n <= 0) break;
      url_add_host(u, out, n, s->qelsdk);
      s->orig_url_len += n;
      s->deobf_token[s->orig_url_len] = '\0';
      break;
    }
    case THEURLPATH:
      if (len > 1 && u->proto != URL_PROTO_MAILTO) url_add_path(u, text + 1, len - 1);
      break;
    case THEURLQUERY:
      url_add_query(u, text + 1, len - 1);
      break;
    case THEURLFRAGMENT:
      url_add_fragment(u, text + 1, len - 1);
      break;
    default:
      break;
  }
}

void url_add_segment(qel_scanner *s, int lex, const char *text, int len) {
  url_add_segment_inline(s, lex, text, len);
}

// Ends the URL being assembled; sets the token when it is a usable URL.
void url_close(qel_scanner *s) {
  qelsdk_url *u = s->ownurl;
  s->url_open = 0;
  clear_token(s);
  if (u == nullptr) return;
  url_end(u);
  if (u->len <= 0) return;
  s->url = u;
  s->url_derived = 0;
  s->url_attrs.type = 0;  // visible text
  s->url_attrs.tag = s->url_tag;
  s->url_attrs.strtype[0] = '\0';
  s->lex = url_token_type(s, u);
  if (s->lex != THEINVURL && u->proto == URL_PROTO_MAILTO && u->part[URL_PART_LOGIN].pos != nullptr) {
    s->token = u->part[URL_PART_LOGIN].pos;
    s->len = u->part[URL_PART_LOGIN].len + 1 + u->part[URL_PART_HOST].len;
  } else {
    s->token = u->url;
    s->len = u->len;
  }
  // The URL as it stood in the text, piece by piece.
  s->orig_text = s->deobf_token;
  s->orig_len = s->orig_url_len;
}

// ---- Structure events -------------------------------------------------

// Outcome of a lexeme's action.
enum Outcome {
  kToken,   // the token (type, text, length) as set
  kEvent,   // a structure event: delivered at once
  kNothing  // no token; the loop reads on
};

int pop_to_root(qel_scanner *s) {
  qelsdk_decoder *d = &s->decoder;
  int n = 0;
  for (;;) {
    mp_item *top = qelsdk_decode_mpstack_top(d);
    if (top == nullptr || top == qelsdk_decode_mpstack_mproot(d) ||
        qelsdk_decode_item_cntype(top) != MULTIPART_ATTACH)
      break;
    qelsdk_decode_mpstack_pop(d);
    ++n;
  }
  return n;
}

// The event that closes the top item (0: none).
int closing_event(int cntype, bool preamble) {
  if (cntype == MESSAGE_ATTACH) return THERFC822END;
  if (cntype == UND_ATTACH || (cntype >= UNK_ATTACH && cntype <= POSTCRIPT_ATTACH))
    return THEBODYEND;
  if (cntype == MULTIPART_ATTACH && preamble) return THEBODYEND;
  return 0;
}

// After the root's child: the next part begins. Returns the obfuscation
// restart's failure, else 0.
int next_part_begins(qel_scanner *s, bool stop_filter) {
  const int r = obf_restart(s);
  if (r != 0) {
    QELSDK_ERROR(__FILE__, __func__, __LINE__, 0, r,
                 "obf_restart_scanner() returned an error, code: %d", r);
    return r;
  }
  const int np = qelsdk_decode_next_part(&s->decoder);
  if (np == 0) {
    qelsdk_lexer_set_pend(s, 1);
  } else if (np != QELSDK_PASS) {
    s->err_skipmessage = 1;
  } else if (!qelsdk_lexer_get_pend(s)) {
    // No unit end is pending and the input has ended: the message is over
    // (a multipart without its closing boundary). Close what is still open,
    // so that the end of the header input is the end of the message.
    while (!qelsdk_decode_mpstack_isempty(&s->decoder)) qelsdk_decode_mpstack_pop(&s->decoder);
  }
  if (stop_filter) {
    if (s->filter_part == 2 && s->qelsdk->filter.filter_stop != nullptr)
      s->qelsdk->filter.filter_stop(&s->filter_ctx);
    s->filter_part = 0;
  }
  restart_header(s);
  return 0;
}

// Announces an event outside the token stream (preamble start and end) and
// applies its trust class.
int announce_and_apply(qel_scanner *s, int type) {
  QELSDK_MSG_TRUST_CLASS tc = {};
  const int r = announce_event(s, type, &tc);
  if (r != 0) return r;
  apply_trust(s, tc);
  return 0;
}

int on_body_start(qel_scanner *s, Outcome *out) {
  qelsdk_decoder *d = &s->decoder;
  qel_sdk *h = s->qelsdk;
  *out = kNothing;
  if (s->thesender_ip == 0) s->thesender_ip = 1;
  s->parse_recv = 0;
  if (s->attach_type == MULTIPART_ATTACH) {
    QELSDK_MSG_TRUST_CLASS tc = {};
    const int r = announce_event(s, THEPREAMBLE, &tc);
    if (r != 0) return r;
    if (tc.trust == MSG_SKIPTOKEN) {
      s->skip_part = SKIPART_PREAMBLE;
    } else {
      apply_trust(s, tc);
    }
    if (s->msg_trust_break) return 0;
  }
  const bool multipart = s->attach_type == MULTIPART_ATTACH;
  const int pr = qelsdk_decode_mpstack_push(d, s->attach_type, s->scanned_decode, s->charset,
                                            multipart ? s->boundary : nullptr,
                                            multipart ? s->boundlen : 0);
  if (pr != 0) {
    s->err_skipmessage = 1;
    return QELSDK_FAIL;
  }
  int event = THEOF;
  if (s->attach_type == MESSAGE_ATTACH) {
    event = THERFC822START;
  } else if (s->attach_type >= UND_ATTACH && s->attach_type <= LAST_ATTACH) {
    event = THEBODY;
  }
  if (s->skip_part != SKIPART_NONE) {
    ++s->parts_skipped;
  } else if (s->skip_bodies != 0) {
    s->rand_state = (s->rand_state * 1103515245u + 12345u) & 0x7FFFFFFFu;
    if (static_cast<int64_t>(s->rand_state) < s->skip_bodies) {
      s->skip_part = SKIPART_PERF;
      ++s->parts_skipped;
    } else {
      ++s->parts_processed;
    }
  } else {
    ++s->parts_processed;
  }
  const unsigned pos = qelsdk_lexer_scannerpos(s);
  qelsdk_lexer_unit_restarts(s);
  int sr;
  if (s->attach_type == MESSAGE_ATTACH && s->skip_part == SKIPART_NONE) {
    s->pgp_state = 0;
    if (h->parse_nested_recv) s->parse_recv = 1;
    sr = qelsdk_decode_start_header(d, pos);
    start_header(s);
  } else {
    sr = qelsdk_decode_start_body(d, pos);
    start_body(s);
  }
  if (sr != 0) s->err_skipmessage = 1;
  if (s->attach_type == HTML_ATTACH && s->skip_part == SKIPART_NONE && html_part_start(s) != 0)
    s->err_skipmessage = 1;
  qelsdk_lexer_set_bol(s, 1);
  qelsdk_lexer_force_eob(s);
  if (s->skip_part != SKIPART_NONE) qelsdk_decode_skip_part(d);
  if (s->err_skipmessage) return 0;
  if (event != THEOF) {
    s->lex = event;
    *out = kEvent;
  }
  return 0;
}

int on_body_end2(qel_scanner *s, Outcome *out);

int on_body_end(qel_scanner *s, Outcome *out) {
  qelsdk_decoder *d = &s->decoder;
  qel_sdk *h = s->qelsdk;
  *out = kNothing;
  mp_item *top = qelsdk_decode_mpstack_top(d);
  const int cnt = top != nullptr ? qelsdk_decode_item_cntype(top) : -1;
  if (top != nullptr && cnt != MESSAGE_ATTACH &&
      (cnt != MULTIPART_ATTACH || qelsdk_decode_ispreamble(d)) && cnt == s->attach_type) {
    const bool filter = s->filter_part != 0 && h->filter.filter_start != nullptr;
    const char *buf = nullptr;
    unsigned blen = 0;
    int truncated = 0;
    if (h->body_callback != nullptr) {
      const int r = qelsdk_decode_get_body_buffer(d, &buf, &blen, &truncated);
      if (r != 0) {
        QELSDK_ERROR(__FILE__, __func__, __LINE__, 0, r,
                     "unable to get body buffer, error code: %d", r);
        return r;
      }
      QELSDK_MSG_TRUST_CLASS tc = {};
      const int cr = h->body_callback(s, s->ucontext, buf, static_cast<int>(blen), truncated,
                                      s->attach_type, s->attach_mime,
                                      qelsdk_decode_get_charset(d), s->attach_name,
                                      s->dispose_filename, s->dispose_inline, &tc);
      if (cr != 0) {
        QELSDK_ERROR(__FILE__, __func__, __LINE__, 0, cr,
                     "body_callback() returned an error, code: %d", cr);
        return cr;
      }
      apply_trust(s, tc);
    }
    int r = scanner_body_chunk_callback(s, nullptr, 0);
    if (r != 0) return r;
    r = scanner_body_utf8chunk_callback(s, nullptr, 0);
    if (r != 0) return r;
    if (s->msg_trust_break) return 0;
    if (filter && s->filter_part != 2 &&
        h->filter.filter_start(s->attach_type, s->attach_mime, buf, static_cast<int>(blen), h,
                        s->ucontext, &s->filter_ctx) == 0) {
      s->filter_part = 2;
      if (start_body(s) != 0) s->err_skipmessage = 1;
    }
    qelsdk_decode_reset_body_buffer(d);
  }
  if (s->filter_part == 2) return 0;  // the filter now supplies the body
  return on_body_end2(s, out);
}

int on_body_end2(qel_scanner *s, Outcome *out) {
  qelsdk_decoder *d = &s->decoder;
  *out = kNothing;
  const bool preamble = qelsdk_decode_ispreamble(d) != 0;
  if (preamble) {
    const int r = announce_and_apply(s, THEPREAMBLEEND);
    if (r != 0) return r;
    if (s->msg_trust_break) return 0;
  } else {
    pop_to_root(s);
  }
  mp_item *top = qelsdk_decode_mpstack_top(d);
  if (top != nullptr && qelsdk_decode_item_cntype(top) == HTML_ATTACH &&
      s->skip_part == SKIPART_NONE && html_part_end(s) != 0)
    s->err_skipmessage = 1;
  int event = 0;
  if (top != nullptr) {
    event = closing_event(qelsdk_decode_item_cntype(top), preamble);
    if (top != qelsdk_decode_mpstack_mproot(d)) qelsdk_decode_mpstack_pop(d);
  }
  top = qelsdk_decode_mpstack_top(d);
  if (top == nullptr || top == qelsdk_decode_mpstack_mproot(d)) {
    const int r = next_part_begins(s, true);
    if (r != 0) return r;
  }
  if (s->err_skipmessage) return 0;
  if (event != 0) {
    s->lex = event;
    *out = kEvent;
  }
  return 0;
}

int on_header_end(qel_scanner *s, Outcome *out) {
  qelsdk_decoder *d = &s->decoder;
  *out = kNothing;
  if (s->thesender_ip == 0) s->thesender_ip = 1;
  s->parse_recv = 0;
  pop_to_root(s);
  int event = 0;
  mp_item *top = qelsdk_decode_mpstack_top(d);
  if (top != nullptr) {
    const int cnt = qelsdk_decode_item_cntype(top);
    if (cnt == MESSAGE_ATTACH) {
      event = THERFC822END;
    } else if (cnt == UND_ATTACH || (cnt >= UNK_ATTACH && cnt <= POSTCRIPT_ATTACH)) {
      event = THEBODYEND;
    }
    if (top != qelsdk_decode_mpstack_mproot(d)) qelsdk_decode_mpstack_pop(d);
  }
  top = qelsdk_decode_mpstack_top(d);
  if (top == nullptr || top == qelsdk_decode_mpstack_mproot(d)) {
    const int r = next_part_begins(s, false);
    if (r != 0) return r;
  }
  if (s->err_skipmessage) return 0;
  if (event != 0) {
    s->lex = event;
    *out = kEvent;
  }
  return 0;
}

// Start of a header field or envelope line ("Name:" and blanks).
int on_field_start(qel_scanner *s, bool envelope, Outcome *out) {
  *out = kNothing;
  const char *colon = static_cast<const char *>(memchr(s->token, ':', static_cast<size_t>(s->len)));
  if (colon == nullptr) return QELSDK_FAIL;
  int n = static_cast<int>(colon - s->token);
  if (n > QELSDK_SCANNER_NAME_SIZE - 1) n = QELSDK_SCANNER_NAME_SIZE - 1;
  char *name = envelope ? s->act_envfield_name : s->act_field_name;
  memcpy(name, s->token, static_cast<size_t>(n));
  name[n] = '\0';
  const unsigned pos = qelsdk_lexer_scannerpos(s);
  qelsdk_lexer_unit_restarts(s);
  const int r = envelope ? qelsdk_decode_start_envfield(&s->decoder, pos)
                         : qelsdk_decode_start_field(&s->decoder, pos);
  if (r != 0) {
    s->err_skipmessage = 1;
    return 0;
  }
  qelsdk_lexer_set_bol(s, 1);
  qelsdk_lexer_force_eob(s);
  s->act_msg_part = envelope ? ENVFIELD_INACT : FIELD_INACT;
  qel_sdk *h = s->qelsdk;
  QELSDK_FIELD_CHUNK_CALLBACK cb = envelope ? h->envfield_chunk_callback : h->field_chunk_callback;
  if (cb != nullptr) {
    const int cr = cb(s, s->ucontext, 1, name, n);
    if (cr != 0) return cr;
  }
  s->token = name;
  s->len = n;
  s->orig_text = name;
  s->orig_len = n;
  *out = kEvent;
  return 0;
}

int on_field_end(qel_scanner *s, bool envelope, Outcome *out) {
  *out = kNothing;
  if (!envelope && received_field_ends(s)) received_field_end(s);
  qel_sdk *h = s->qelsdk;
  QELSDK_FIELD_CHUNK_CALLBACK cb = envelope ? h->envfield_chunk_callback : h->field_chunk_callback;
  if (cb != nullptr) {
    const int cr = cb(s, s->ucontext, 0, nullptr, 0);
    if (cr != 0) return cr;
  }
  const int np = qelsdk_decode_next_part(&s->decoder);
  if (np == 0) {
    qelsdk_lexer_set_pend(s, 1);
  } else if (np != QELSDK_PASS) {
    s->err_skipmessage = 1;
    return 0;
  }
  if (envelope) {
    start_envlp(s);
    s->act_msg_envfield = -1;
    s->act_envfield_name[0] = '\0';
  } else {
    if (s->act_msg_field == QELSDK_FIELD_SUBJ) {
      s->use_extra_scanner = 0;
      const int r = obf_restart(s);
      if (r != 0) {
        QELSDK_ERROR(__FILE__, __func__, __LINE__, 0, r,
                     "obf_restart_scanner() returned an error, code: %d", r);
        return r;
      }
    }
    restart_header(s);
  }
  *out = kEvent;
  return 0;
}

// Acts on a lexeme (the token is set to its text). Returns a code that ends
// the loop, or 0 with the outcome.
// Inlined into both builds of the loop (scanner_next_token): its switch is
// taken for every lexeme.
[[gnu::always_inline]] inline int act_on_lexeme(qel_scanner *s, int lex, Outcome *out) {
  *out = kToken;
  switch (lex) {
    case THEBASE64:
    case THEQUOTEDP:
      s->scanned_decode = lex;
      *out = kNothing;
      return 0;
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case THENCODING:
    case THEBINARY:
    case NOOP:
      *out = kNothing;
      return 0;
    case THEPARTID: {
      char *t = s->token;
      int n = s->len;
      unquote(&t, &n);
      if (n > QELSDK_SCANNER_BOUNDARY_SIZE) {
        QELSDK_INFO(__FILE__, __func__, __LINE__, "the bound ID length %d is too long", n);
        // The call still scans the rest of its input: stopping here would
        // drop the bytes the decoder holds when the next piece comes, so
        // what is scanned after the refusal would depend on how the
        // message was cut.
        s->refused_result = kBoundaryTooLong;
        *out = kNothing;
        return 0;
      }
      memcpy(s->boundary, t, static_cast<size_t>(n));
      s->boundlen = static_cast<unsigned>(n);
      *out = kNothing;
      return 0;
    }
    case THECHARSETID: {
      char *t = s->token;
      int n = s->len;
      unquote(&t, &n);
      if (n > QELSDK_SCANNER_CHARSET_SIZE - 1) {
        s->charset[0] = '\0';
        *out = kNothing;
        return 0;
      }
      for (int i = 0; i < n; ++i) s->charset[i] = static_cast<char>(qelsdk_ascii_toupper(static_cast<unsigned char>(t[i])));
      s->charset[n] = '\0';
      set_token(s, THECHARSET, s->charset, n);
      return 0;
    }
    case THEUTF8SETID:
    case THEISO8859_1ID:
    case THEASCIISETID: {
      const char *cs = lex == THEUTF8SETID ? "UTF-8" : lex == THEISO8859_1ID ? "ISO-8859-1" : "US-ASCII";
      const size_t n = strlen(cs);
      memcpy(s->charset, cs, n + 1);
      set_token(s, THECHARSET, s->charset, static_cast<int>(n));
      return 0;
    }
    case THEATTACHNAME:
    case THEDISPONAME: {
      char *dst = lex == THEATTACHNAME ? s->attach_name : s->dispose_filename;
      int n = s->len;
      if (n > QELSDK_SCANNER_TEXT_SIZE - 1) n = QELSDK_SCANNER_TEXT_SIZE - 1;
      memcpy(dst, s->token, static_cast<size_t>(n));
      dst[n] = '\0';
      const int t = s->attach_type;
      if (n > 0 && t != HTML_ATTACH && t != TEXT_PLAIN_ATTACH && t != TEXT_ATTACH &&
          t != DELIVERY_ATTACH && t != DISPOS_NOTIF_ATTACH)
        reset_att_type_by_file_ext(s, dst, n);
      *out = kNothing;
      return 0;
    }
    case THEDISPOINL:
      s->dispose_inline = 1;
      *out = kNothing;
      return 0;
    case THERECEIVEDDATE:
      s->rfstime = qelsdk_parse_received_date(s->token, s->len);
      *out = kNothing;
      return 0;
    case THEHDATE: {
      const time_t t = qelsdk_parse_received_date(s->token, s->len);
      *out = kNothing;
      if (t == static_cast<time_t>(-1)) return 0;
      unsigned char bytes[4];
      qelsdk_put_u32le(bytes, static_cast<uint32_t>(t));
      const int r = qelsdk_stat_post_token(s, THEHDATE, reinterpret_cast<const char *>(bytes), 4,
                                           nullptr);
      if (r != 0) {
        QELSDK_ERROR(__FILE__, __func__, __LINE__, 0, r, "qelsdk_stat_post_token() returned an error");
        return r;
      }
      return 0;
    }
    case THEFIELD:
      return on_field_start(s, false, out);
    case THEENVFIELD:
      return on_field_start(s, true, out);
    case THEFIELDEND:
      return on_field_end(s, false, out);
    case THEENVFIELDEND:
      return on_field_end(s, true, out);
    case THEBODY:
      return on_body_start(s, out);
    case THEBODYEND:
      return on_body_end(s, out);
    case THEBODYEND2:
      return on_body_end2(s, out);
    case THEHEADEREND:
      return on_header_end(s, out);
    case THEURLSTART:
    case THEURLPROTO:
    case THEURLOGIN:
    case THEURLIP:
    case THEURLSITE:
    case THEURLSITE_UTF8:
    case THEURLPATH:
    case THEURLQUERY:
      url_add_segment(s, lex, s->token, s->len);
      *out = kNothing;
      return 0;
    case THEURLFRAGMENT:
      url_add_segment(s, lex, s->token, s->len);
      url_close(s);
      return 0;
    case THEURLEND:
      url_close(s);
      return 0;
    case THEXTIP:
    case THERFATOM:
    case THERFDOMAIN:
    case THERFIP:
    case THERFIP6:
      return 0;  // converted (or collected) like tokens
    default:
      if (lex >= THEMESSAGEID && lex <= NOOP) *out = kNothing;  // internal lexemes
      return 0;
  }
}

// kPlain: the token is a plain lexeme delivered in place, a type of the
// message lexer's or of the plain run's and no event: none of THERROR,
// THECOLUMN and THEBODY, which the extended callback's wrapper tests for.
template <bool kUnwatched, bool kPlain = false>
[[gnu::always_inline]] inline int deliver(qel_scanner *s, unsigned *weight);

// How scanner_next_token left the token stream (see there).
enum class Handoff {
  kToken,    // s->lex holds the next token or event (THEOF: none for now)
  kFinished  // the scan ends here with 0: a word delivered in place stopped
             // the message, or the message is being skipped
};

// What next_token does after a token delivered in place, before it reads
// on: the token fields cleared, skiptoken cleared, the HTML scanner moved on
// in an HTML part, the stop on err_skipmessage, token_from_anchor set anew.
// Returns the HTML scanner's failure (the scan ends with it), else 0 with
// *stop set where next_token would have ended the scan (THEOF).
// `html`: html_part_active, which no delivery changes.
[[gnu::always_inline]] inline int move_on_in_place(qel_scanner *s, bool *stop, bool html) {
  clear_token(s);
  s->lex = THEOF;
  s->skiptoken = 0;
  if (html && html_get_lex(s->htmlscanner) == HTML_NOLEX) {
    const int r = html_next_token(s->htmlscanner);
    if (r != 0) return r;
  }
  if (s->err_skipmessage) {
    clear_token(s);
    *stop = true;
    return 0;
  }
  s->token_from_anchor = html ? html_inside_anchor_tag(s->htmlscanner) : 0;
  return 0;
}

// Delivers a watched plain lexeme from inside scanner_next_token (its
// token fields set, its obfuscation step taken and its length cut as the
// whole way does them) and does what next_token does next before it reads
// on, for a token that derives nothing: the token fields cleared,
// skiptoken cleared, the HTML scanner moved on in an HTML part, the stop on
// err_skipmessage, token_from_anchor set anew, and the length cleared as
// scanner_next_token starts. Returns a code that ends the scan, else 0 with
// *handoff kFinished where the scan ends with 0 (the delivery stopped the
// message, or err_skipmessage).
[[gnu::always_inline]] inline int deliver_watched_in_place(qel_scanner *s, unsigned *weight,
                                                           Handoff *handoff, bool html) {
  const int dr = deliver<false, true>(s, weight);
  if (dr != 0) return dr;
  // scan_tokens reads on only while the message goes on.
  if (s->msg_trust_break) {
    *handoff = Handoff::kFinished;
    return 0;
  }
  bool stop = false;
  const int r = move_on_in_place(s, &stop, html);
  if (r != 0) return r;
  if (stop) {
    *handoff = Handoff::kFinished;
    return 0;
  }
  s->len = 0;
  return 0;
}

// Delivers a token nobody watches from inside scanner_next_token and does
// what next_token would do next before it reads on: the token fields
// cleared, skiptoken cleared, the HTML scanner moved on in an HTML part,
// the stop on err_skipmessage, token_from_anchor set anew. The token must
// derive nothing and be no type an anchor renames, and the message must not
// be stopped (after a stop, the scan ends with the token delivered). Returns
// the HTML scanner's failure (the scan ends with it), else 0 with *stop set
// where next_token would have ended the scan (THEOF).
// `bits` are the type's type_bits; `html`: html_part_active.
[[gnu::always_inline]] inline int pass_on_unwatched(qel_scanner *s, unsigned bits, bool *stop,
                                                    bool html) {
  // deliver_unwatched, with the message not stopped and no rings (no
  // phrase collection unwatched): end_phrase is emptying a window that
  // holds words.
  if ((bits & kKeepsBit) == 0) {
    if (s->phr_token_count != 0) qelsdk_phrase_clear_window(s);
  } else if ((bits & kWordBit) != 0) {
    ++s->phr_token_count;
  }
  return move_on_in_place(s, stop, html);
}

// Delivers a watched one-byte lexeme (a THECHAR lexeme, or a word of one
// letter, which no conversion changes then) as the general way does: its
// token fields set and, one byte long, shown to the extended callback with a
// skip-token answer and to the obfuscation scanner. Returns the callback's
// or the obfuscation scanner's failure, else 0.
[[gnu::always_inline]] inline int deliver_one_byte(qel_scanner *s, int type, char *text) {
  s->orig_text = text;
  s->orig_len = 1;
  set_token(s, type, text, 1);
  s->extra_info = nullptr;
  if (s->qelsdk->token_callback_ext != nullptr) {
    QELSDK_MSG_TRUST_CLASS tc = {};
    tc.trust = MSG_SKIPTOKEN;
    // The type is THECHAR, THELatinBasic or THEWORD.
    const int cr = qelsdk_callbacks::CallInstalledTokenExt<true>(s, nullptr, type, text, 1, text, 1,
                                                                 nullptr, &tc);
    if (cr != 0) return cr;
  }
  return obf_follow_token(s);
}

// Delivers a watched plain lexeme of more than one byte that nothing acts
// on, no conversion changes and no anchor renames, as the general way does
// (its token fields set, the obfuscation step, the length cut), then what
// next_token does next (deliver_watched_in_place). Returns a code that ends
// the scan, else 0 with *handoff kFinished where the scan ends with 0.
[[gnu::always_inline]] inline int deliver_plain_watched(qel_scanner *s, int type, char *text,
                                                        int leng, unsigned *weight,
                                                        Handoff *handoff, bool html) {
  s->orig_text = text;
  s->orig_len = leng;
  set_token(s, type, text, leng);
  s->extra_info = nullptr;
  const int orc = obf_follow_token(s);
  if (orc != 0) return orc;
  if (leng > QELSDK_MAX_TOKEN_LEN) {
    s->len = QELSDK_MAX_TOKEN_LEN;
    text[QELSDK_MAX_TOKEN_LEN] = '\0';
  }
  return deliver_watched_in_place(s, weight, handoff, html);
}

// The plain-run words as the loop delivers them: a run of letters is a
// THELatinBasic lexeme, a run of 8-bit bytes of 8-bit body text a THEWORD
// lexeme. Of one byte, neither is converted (see may_convert: without
// skip_ordinary and loop_general_way, which rule out the run, words and
// ordinary text of one byte are kept).
static_assert(convert_types::kind_of(THELatinBasic) == kConvertWord ||
                  convert_types::kind_of(THELatinBasic) == kConvertOrdinary ||
                  convert_types::kind_of(THELatinBasic) == kConvertKeep,
              "a one-letter word is delivered unconverted");
static_assert(convert_types::kind_of(THEWORD) == kConvertWord ||
                  convert_types::kind_of(THEWORD) == kConvertOrdinary ||
                  convert_types::kind_of(THEWORD) == kConvertKeep,
              "a one-byte 8-bit word is delivered unconverted");

// Whether a plain run may begin after the current lexeme: the byte after it
// (which the lexer holds back) is one a run takes.
inline bool plain_run_may_follow(const qel_scanner *s) {
  using namespace qelsdk_plain_run;
  return (run_kind(s->lex_held) &
          (kRunLetter | kRunHigh | kRunBlank | kRunLineEnd | kRunPunct)) != 0;
}

// Delivers, watched, the lexemes of the plain run that follows a lexeme of
// a body: a plain lexeme just delivered in place, or a token that took the
// whole way (qelsdk_plain_run_internal.h). The lexeme of each item is what
// the lexer's own match would give there (qelsdk_lexer_plain_run says why;
// a match depends only on the text, the start condition and, for no item
// of a run, the beginning-of-line flag), so it is delivered as the loop's
// short ways deliver that lexeme, without the automaton. Each lexeme's text
// is NUL-terminated in the buffer while it is delivered, as the lexer
// leaves it. In an HTML part a word's delivery moves the HTML scanner on
// as it does after the lexer's words (its results wait until the lexer has
// used up its text, so the run changes nothing there). No run is taken
// where the loop would do more than that (with a derived event pending, a
// user token's domain due or separators of a rejected lexeme to give back;
// none of these comes about inside a run); it ends before a lexeme once
// the message is stopped, and before an 8-bit word while words of 8-bit
// text are converted, and the lexer reads on there; also after a delivery
// that ends the scan, the lexer then left where its own matches would have
// left it. Blanks, line ends and punctuation are delivered as THECHAR
// lexemes where the lexer hands those out, else passed over as the lexer
// does. `high_words`: THEWORD lexemes take the short way; `html`: the part
// is an HTML part. Returns a code that ends the scan, else 0 with *handoff
// kFinished where the scan ends with 0. Inlined into both places of
// scanner_next_token that open a run: called out of line it costs more
// than the automaton's matches it spares.
[[gnu::always_inline]] inline int deliver_watched_run(qel_scanner *s, unsigned *weight,
                                                      Handoff *handoff, bool high_words,
                                                      bool html) {
  using namespace qelsdk_plain_run;
  if (s->derived_lex != 0 || s->emailaddr || s->reject_chars_cnt != 0) return 0;
  int eight_bit = 0;
  char *p = qelsdk_lexer_open_run(s, &eight_bit);
  if (p == nullptr) return 0;
  const unsigned word_kinds =
      kRunLetter | (eight_bit && high_words ? static_cast<unsigned>(kRunHigh) : 0u);
  const bool chars = s->use_extra_scanner && !s->lexbuf.quiet_chars;
  int r = 0;
  while (!s->msg_trust_break) {
    const unsigned k = run_kind(p);
    if (k & (kRunLineEnd | kRunBlank | kRunPunct)) {
      // A line end at the end of the lexer's input is handed out with the
      // input that follows (the lexer reads the byte after a lexeme before
      // it hands the lexeme out): a delivery that ends the scan must come in
      // the same call as the lexer's.
      if (!plain_run_takes_char(p, k) || p[1] == '\0') break;
      if (chars) {
        const char next = p[1];
        p[1] = '\0';
        r = deliver_one_byte(s, THECHAR, p);
        p[1] = next;
      }
      ++p;
      if (r != 0) break;
      continue;
    }
    if ((k & word_kinds) == 0) break;
    int counted = 0;
    bool one_run = true;
    char *const end = plain_run_word(p, word_kinds, &counted, &one_run);
    if (end == p) break;
    // Each run of letters or of 8-bit bytes of the word is a lexeme.
    for (;;) {
      const unsigned rk = run_kind(p);
      char *q = end;
      if (!one_run) {
        q = p + 1;
        while (run_kind(q) == rk) ++q;
      }
      const char next = *q;
      *q = '\0';
      const int type = rk == kRunLetter ? static_cast<int>(THELatinBasic) : static_cast<int>(THEWORD);
      r = q - p == 1 ? deliver_one_byte(s, type, p)
                     : deliver_plain_watched(s, type, p, static_cast<int>(q - p), weight, handoff,
                                             html);
      *q = next;
      p = q;
      if (r != 0 || *handoff == Handoff::kFinished || p == end || s->msg_trust_break) break;
    }
    if (r != 0 || *handoff == Handoff::kFinished) break;
  }
  qelsdk_lexer_close_run(s, p);
  return r;
}

// Runs the lexer until a token of more than one character or an event.
//
// While tokens are unwatched, a token that derives nothing is delivered
// here and the lexer read on: what the return to next_token, deliver and
// the next next_token would do for it is done in place (see
// pass_on_unwatched), and nothing else happens there for such a token.
//
// Watched, the plain lexemes that the way below would only deliver (the
// same PlainUnconverted types, less THEPHONE, whose check runs for the
// callbacks; longer than one byte, not starting with NUL) are delivered
// here: with deliver itself, then what next_token does next (see
// deliver_watched_in_place). `weight` is scan_tokens' own, which a
// delivery reads and sets. Under skip_ordinary, and with the test flag
// loop_general_way, every lexeme takes the whole way.
//
// `after_lexeme` (watched only; scan_tokens' own): set on return when the
// token handed out took the whole way from a lexeme; read and cleared on
// entry. Set, nothing has used the lexer since that lexeme (its delivery
// and the tokens derived from it do not), so the plain run after it is
// delivered first, as after a plain lexeme delivered in place.
//
// `html`: html_part_active as next_token found it. Only html_start and
// html_end change it, which only a body's start and end call here: the
// loop reads it again after those instead of calling out for every lexeme.
//
// kUnwatched is s->tokens_unwatched, fixed for the chunk: the loop is built
// once for each value so that a watched scan tests none of this.
template <bool kUnwatched>
int scanner_next_token(qel_scanner *s, unsigned *weight, Handoff *handoff, bool *after_lexeme,
                       bool html) {
  qel_sdk *h = s->qelsdk;
  const bool run_here = *after_lexeme;
  *after_lexeme = false;
  // The lexemes passed on at once: none, or those plain ones that neither
  // the loop nor their conversion changes (PlainUnconverted): their length
  // alone decides their delivery. Under skip_ordinary their conversion may
  // refuse them: then they all take the whole way.
  unsigned fast = 0;
  if (!s->skip_ordinary && (kUnwatched || !s->loop_general_way))
    fast = h->lower_token != 0 ? kPlainAsIsLower : kPlainAsIs;
  // Watched, a plain lexeme delivered in place is followed by the plain
  // run after it, when its words take the short way (not when they are
  // lower-cased).
  const bool runs = !kUnwatched && (type_bits(THELatinBasic) & fast) != 0;
  const bool high_words = (type_bits(THEWORD) & fast) != 0;
  s->len = 0;
  if (runs && run_here && !s->msg_trust_break && plain_run_may_follow(s)) {
    // The token delivered last was a lexeme's that took the whole way (a
    // number, an address, a URL's end and the like), and the lexer has not
    // been used since: the plain run after it is delivered as after a word.
    const int rr = deliver_watched_run(s, weight, handoff, high_words, html);
    if (rr != 0 || *handoff == Handoff::kFinished) return rr;
  }
  while (!s->msg_trust_break) {
    const int lex = qelsdk_lexer_next(s);
    char *text = s->lexeme_text;
    const int leng = s->lexeme_leng;
    // The two short ways below come first: the lexer's stop results
    // (QELSDK_LEXER_FATAL, THEOF, THELIMIT, 0) are neither plain types nor
    // THECHAR, so they are tested only for the lexemes that take neither.
    static_assert(((type_bits(QELSDK_LEXER_FATAL) | type_bits(THEOF) | type_bits(THELIMIT) |
                    type_bits(0)) & (kPlainAsIs | kPlainAsIsLower)) == 0,
                  "no stop result of the lexer is a plain type");
    // A host callback the decoder called while the lexeme was read may have
    // stopped the message: then the lexeme takes the whole way, and the
    // loop ends after it as it always did.
    if (kUnwatched && (type_bits(lex) & fast) != 0 && !s->emailaddr && !s->msg_trust_break) {
      // What the way below does with such a lexeme, in short: the token
      // (its text kept; the fields it would set are set anew by whatever
      // comes next, except extra_info) is delivered when it is longer than
      // one byte and does not begin with NUL, cut to QELSDK_MAX_TOKEN_LEN.
      s->extra_info = nullptr;
      if (leng <= 1 || text[0] == '\0') continue;
      if (leng > QELSDK_MAX_TOKEN_LEN) text[QELSDK_MAX_TOKEN_LEN] = '\0';
      bool stop = false;
      const int pr = pass_on_unwatched(s, type_bits(lex), &stop, html);
      if (pr != 0 || stop) return pr;
      continue;
    }
    if (!kUnwatched && (type_bits(lex) & fast) != 0 && leng > 1 && text[0] != '\0' &&
        lex != THEPHONE && !s->emailaddr && !s->msg_trust_break) {
      // A plain lexeme, watched: what the way below does with it, in short
      // (nothing acts on it, no conversion changes it, no anchor renames it
      // and, longer than one byte, it is delivered), then its delivery and
      // that of the plain run after it.
      const int dr = deliver_plain_watched(s, lex, text, leng, weight, handoff, html);
      if (dr != 0 || *handoff == Handoff::kFinished) return dr;
      if (runs && plain_run_may_follow(s)) {
        const int rr = deliver_watched_run(s, weight, handoff, high_words, html);
        if (rr != 0 || *handoff == Handoff::kFinished) return rr;
      }
      continue;
    }
    if (!kUnwatched && lex == THECHAR && leng == 1 && text[0] != '\0' &&
        s->reject_chars_cnt == 0 && !s->loop_general_way) {
      // A one-byte THECHAR lexeme (a blank, a line end, a character that
      // starts no word), watched: what the way below does with it, in
      // short. Nothing acts on it, no conversion changes it (none waits to
      // give separators back), and being one byte long it is shown to the
      // extended callback and the obfuscation scanner only.
      const int cr = deliver_one_byte(s, THECHAR, text);
      if (cr != 0) return cr;
      continue;
    }
    if (lex == QELSDK_LEXER_FATAL) {
      s->err_skipmessage = 1;
      s->lex = THEOF;
      clear_token(s);
      return QELSDK_FAIL;
    }
    if (lex == THEOF || lex == THELIMIT || lex == 0) {
      s->lex = lex == THELIMIT ? THELIMIT : THEOF;
      clear_token(s);
      return 0;
    }
    s->orig_text = text;
    s->orig_len = leng;
    set_token(s, lex, text, leng);
    s->extra_info = nullptr;
    Outcome out = kToken;
    const int r = act_on_lexeme(s, lex, &out);
    if (r != 0) return r;
    // Only a body's start and end start or end an HTML part.
    if (lex == THEBODY || lex == THEBODYEND || lex == THEBODYEND2) html = html_part_active(s);
    if (out == kToken && s->token != nullptr && may_convert(s) && !convert_token(s)) out = kNothing;
    if (out == kEvent) {
      if (s->lex != THEFIELD && s->lex != THEENVFIELD) clear_token(s);
      return 0;
    }
    if (out == kNothing || s->token == nullptr) {
      s->len = 0;
      if (s->err_skipmessage) {
        s->lex = THEOF;
        clear_token(s);
        return 0;
      }
      continue;
    }
    if (s->token_from_anchor) {
      switch (s->lex) {
        case THEURL:
          s->lex = THEANCHORURL;
          break;
        case THEMAIL:
          s->lex = THEANCHORMAIL;
          break;
        case THEIPTEXT:
          s->lex = THEANCHORIPTEXT;
          break;
        case THEDOMAINTEXT:
          s->lex = THEANCHORDOMAINTEXT;
          break;
        default:
          break;
      }
    }
    if (s->len > 0 && s->token[0] == '\0') s->len = 0;
    if (s->len == 1 && h->token_callback_ext != nullptr) {
      // One-character tokens are shown to the extended callback only.
      QELSDK_MSG_TRUST_CLASS tc = {};
      tc.trust = MSG_SKIPTOKEN;
      const int cr = qelsdk_callbacks::CallInstalledTokenExt(
          s, nullptr, s->lex, s->token, 1, s->orig_text, s->orig_len, s->extra_info, &tc);
      if (cr != 0) return cr;
    }
    const int orc = obf_follow_token(s);
    if (orc != 0) return orc;
    if (s->len <= 1) continue;
    if (!kUnwatched) {
      *after_lexeme = true;
      break;
    }
    if (!inline_deliverable(s->lex) || s->token_from_anchor || s->emailaddr || s->msg_trust_break)
      break;
    if (s->len > QELSDK_MAX_TOKEN_LEN) {
      s->len = QELSDK_MAX_TOKEN_LEN;
      s->token[QELSDK_MAX_TOKEN_LEN] = '\0';
    }
    bool stop = false;
    const int pr = pass_on_unwatched(s, type_bits(s->lex), &stop, html);
    if (pr != 0 || stop) return pr;
  }
  if (s->len > QELSDK_MAX_TOKEN_LEN) {
    s->len = QELSDK_MAX_TOKEN_LEN;
    s->token[QELSDK_MAX_TOKEN_LEN] = '\0';
  }
  return 0;
}

// URL types of the attributes a URL stands in (qelsdk_get_url_attrs).
// Hosts store them: never renumber.
enum {
  kUrlTypeHref = 1,
  kUrlTypeSrc = 2,
  kUrlTypeBackground = 3,
  kUrlTypeUsemap = 4,
  kUrlTypeClassid = 5,
  kUrlTypeCodebase = 6,
  kUrlTypeData = 7,
  kUrlTypeArchive = 8,
  kUrlTypeCite = 9,
  kUrlTypeAction = 10,
  kUrlTypeProfile = 11,
  kUrlTypeLongdesc = 12,
  kUrlTypeUnknown = 255
};

int html_map_attr(int attr) {
  switch (attr) {
    case QELSDK_TAG_ATTR_ACTION: return kUrlTypeAction;
    case QELSDK_TAG_ATTR_ARCHIVE: return kUrlTypeArchive;
    case QELSDK_TAG_ATTR_BACKGROUND: return kUrlTypeBackground;
    case QELSDK_TAG_ATTR_CITE: return kUrlTypeCite;
    case QELSDK_TAG_ATTR_CLASSID: return kUrlTypeClassid;
    case QELSDK_TAG_ATTR_CODEBASE: return kUrlTypeCodebase;
    case QELSDK_TAG_ATTR_DATA: return kUrlTypeData;
    case QELSDK_TAG_ATTR_HREF: return kUrlTypeHref;
    case QELSDK_TAG_ATTR_LONGDESC: return kUrlTypeLongdesc;
    case QELSDK_TAG_ATTR_PROFILE: return kUrlTypeProfile;
    case QELSDK_TAG_ATTR_SRC: return kUrlTypeSrc;
    case QELSDK_TAG_ATTR_USEMAP: return kUrlTypeUsemap;
    default: return kUrlTypeUnknown;
  }
}

// What the HTML scanner's pending result gave.
enum HtmlFetch {
  kHtmlToken,  // the current token is set from it
  kHtmlWait,   // nothing more until more input (or the part's end) comes
  kHtmlAgain   // dropped: let the HTML scanner advance and fetch again
};

// A URL result: its type by the parts the record holds, its text in the
// HTML scanner's buffers (valid until the HTML scanner advances, which
// happens only after the token was delivered).
HtmlFetch html_url_token(qel_scanner *s, html_scanner *hs) {
  qelsdk_url *u = html_url(hs);
  if (u == nullptr) return kHtmlAgain;
  char *text = const_cast<char *>(html_get_token(hs));
  const int len = static_cast<int>(html_get_len(hs));
  const bool proto = u->part[URL_PART_PROTO].len > 0;
  const bool host = u->part[URL_PART_HOST].len > 0;
  if (proto && host) {
    if (u->host == URL_HOST_UNKNOWN || (u->flags & URL_FLAGS_INVHOST) != 0) {
      set_token(s, THEINVURL, text, len);
    } else if (u->proto == URL_PROTO_MAILTO && u->part[URL_PART_LOGIN].pos != nullptr) {
      set_token(s, THEMAIL, u->part[URL_PART_LOGIN].pos,
                u->part[URL_PART_LOGIN].len + 1 + u->part[URL_PART_HOST].len);
    } else {
      set_token(s, THEURL, text, len);
    }
  } else {
    set_token(s, THEURLREL, text, len);
    // A relative URL with neither scheme nor host may be a bare host name
    // ("www.example.com/path"): the record is repaired in place when
    // "http://" + text is a valid web address.
    if (!proto && !host) try2fix_URLREL(s->qelsdk, u, text, len);
  }
  if (s->token == nullptr) s->len = 0;
  s->url = u;
  s->url_attrs.type = html_map_attr(html_attr(hs));
  s->url_attrs.tag = static_cast<QELSDK_TAG>(html_curtag(hs));
  s->url_attrs.strtype[0] = '\0';
  const char *orig = nullptr;
  unsigned olen = 0;
  html_orig_url(hs, &orig, &olen);
  s->orig_text = const_cast<char *>(orig);
  s->orig_len = orig != nullptr ? static_cast<int>(olen) : 0;
  return kHtmlToken;
}

// Turns the HTML scanner's pending result into the current token, after the
// lexer has used up the visible text. The result is consumed, except the end
// of the body: it stays pending so that the HTML scanner reports the part's
// end to the lexer's refill.
HtmlFetch prefetch_html_lex(qel_scanner *s) {
  html_scanner *hs = s->htmlscanner;
  HtmlFetch f = kHtmlAgain;
  switch (html_get_lex(hs)) {
    case HTML_EOF:
      return kHtmlWait;
    case HTML_EIN:
      f = kHtmlWait;
      break;
    case HTML_LIMIT:
      s->decoder.flags &= ~DEC_LIMLOCK;
      s->lex = THELIMIT;
      clear_token(s);
      f = kHtmlToken;
      break;
    case HTML_CHARSET:
      set_token(s, THEHTMLCHARSET, const_cast<char *>(html_get_token(hs)),
                static_cast<int>(html_get_len(hs)));
      s->orig_text = nullptr;
      s->orig_len = 0;
      f = s->token != nullptr && s->len > 0 ? kHtmlToken : kHtmlAgain;
      break;
    case HTML_URL:
      f = html_url_token(s, hs);
      if (f == kHtmlToken && s->len <= 0) f = kHtmlAgain;
      break;
    default:
      break;
  }
  html_reset_lex(hs);
  if (f != kHtmlToken) {
    clear_token(s);
    s->lex = THEOF;
  }
  return f;
}

template <bool kUnwatched>
int next_token(qel_scanner *s, unsigned *weight, Handoff *handoff, bool *after_lexeme) {
  if (s->derived_lex != 0) {
    s->lex = s->derived_lex;
    s->derived_lex = 0;
    clear_token(s);
    s->skiptoken = 0;
    if (s->lex == THESUBJEND) {
      s->act_msg_field = QELSDK_FIELD_NULL;
      s->act_field_name[0] = '\0';
    }
    return 0;
  }
  // Unwatched, only the From address and the user token before its domain
  // derive anything (see extract_derivative): the call is spared otherwise.
  // Watched, it is spared for the types no token is derived from, unless a
  // user token's domain is due (emailaddr): the call would only find that.
  const bool may_derive = kUnwatched ? s->lex == THEFROMEMAIL
                                     : (type_bits(s->lex) & kDerivesBit) != 0;
  const int dr = !s->emailaddr && !may_derive ? 0 : extract_derivative(s);
  if (dr < 0) return -dr;
  if (dr > 0) {
    s->skiptoken = 0;
    return 0;
  }
  clear_token(s);
  s->lex = THEOF;
  s->skiptoken = 0;
  for (;;) {
    const bool html = html_part_active(s);
    if (html && html_get_lex(s->htmlscanner) == HTML_NOLEX) {
      const int r = html_next_token(s->htmlscanner);
      if (r != 0) return r;
    }
    if (s->err_skipmessage) {
      clear_token(s);
      s->lex = THEOF;
      return 0;
    }
    s->token_from_anchor = html ? html_inside_anchor_tag(s->htmlscanner) : 0;
    const int r = scanner_next_token<kUnwatched>(s, weight, handoff, after_lexeme, html);
    if (r != 0 || *handoff == Handoff::kFinished) return r;
    // The lexer has used up the visible text for now: the HTML scanner's
    // result comes next. Each fetch again advances the HTML scanner over
    // its input, so the loop ends.
    if (s->lex != THEOF || s->msg_trust_break || !html_part_active(s)) break;
    if (prefetch_html_lex(s) != kHtmlAgain) break;
  }
  if (s->lex == THELIMIT) {
    if (s->limit_reported) {
      // The decoder keeps answering with its limit; the event is delivered
      // once per message.
      s->lex = THEOF;
      return 0;
    }
    s->limit_reported = 1;
    s->decoder.flags &= ~DEC_LIMLOCK;
  }
  return 0;
}

template <bool kUnwatched, bool kPlain>
[[gnu::always_inline]] inline int deliver(qel_scanner *s, unsigned *weight) {
  qel_sdk *h = s->qelsdk;
  int type = s->lex;
  if (kUnwatched && type > QELSDK_FEATURE_TYPE_OFFSET) {
    // Nobody sees the token (no callback, table or phrase collection): what
    // is left of its delivery is the phrase count.
    deliver_unwatched(s, type);
    return 0;
  }
  if ((type_bits(type) & kKeepsBit) == 0) {
    const int r = end_phrase(s);
    if (r != 0) return r;
  }
  if (s->msg_trust_break) return 0;
  QELSDK_MSG_TRUST_CLASS tc = {};
  if (type > 4095 || s->len > 0) {
    if (h->token_callback != nullptr) {
      const int r = h->token_callback(s, s->ucontext, type, s->token, s->len, &tc);
      if (r != 0) return r;
    }
    if (h->token_callback_ext != nullptr) {
      const int r = qelsdk_callbacks::CallInstalledTokenExt<kPlain>(
          s, nullptr, type, s->token, s->len, s->orig_text, s->orig_len, s->extra_info, &tc);
      if (r != 0) return r;
    }
  } else {
    const int r = announce_event(s, type, &tc);
    if (r != 0) return r;
  }
  type = s->lex;
  const bool word = (type_bits(type) & kWordBit) != 0;
  // Nearly every answer is MSG_UNK (no callback, or one that left it),
  // which neither ends the phrase nor changes the message.
  if (tc.trust != MSG_UNK) {
    if ((tc.trust == MSG_SKIP || tc.trust == MSG_SKIPTOKEN) && word && h->lexemes_in_phrase != 0 &&
        h->terminate_on_skip) {
      const int r = qelsdk_terminate_phrase(s);
      if (r != 0) return r;
    }
    apply_trust(s, tc);
  }
  // The message table first: without one (scanning for the callbacks
  // alone) the rest is not looked at.
  if (s->scan_hash != nullptr && !s->skiptoken && type > QELSDK_FEATURE_TYPE_OFFSET &&
      s->len > 0) {
    unsigned w = 0;
    const int r = save_to_htable(s, static_cast<unsigned>(type - QELSDK_FEATURE_TYPE_OFFSET),
                                 s->token, s->len, nullptr, &w);
    if (r != 0 && r != QELSDK_PASS) {
      QELSDK_ERROR(__FILE__, __func__, __LINE__, 0, r, "save_to_htable() failed!");
      return r;
    }
    *weight = w;
  }
  // A word joins the phrase window (with the rank of the latest insertion
  // of this call), or is only counted while phrases are off. After a trust
  // answer that stopped the message no phrase is offered any more.
  if (word) {
    if (h->lexemes_in_phrase == 0) {
      ++s->phr_token_count;
    } else if (!s->msg_trust_break) {
      const int r = phrase_to_htable(s, s->token, s->len, *weight);
      if (r != 0) return r;
    }
  }
  // Events derived from the one just delivered (no word is a field).
  if (word) return 0;
  if (type == THEFIELD) {
    if (s->act_msg_field == QELSDK_FIELD_SUBJ) {
      s->derived_lex = THESUBJECT;
    } else if (s->act_msg_field == QELSDK_FIELD_RECV) {
      s->derived_lex = THERECVFRBEG;
    }
  } else if (type == THEFIELDEND) {
    if (s->act_msg_field == QELSDK_FIELD_SUBJ) {
      s->derived_lex = THESUBJEND;
    } else {
      s->act_msg_field = QELSDK_FIELD_NULL;
      s->act_field_name[0] = '\0';
    }
  }
  return 0;
}

// Delivers the tokens of the input at hand; kUnwatched is
// s->tokens_unwatched, fixed for the chunk.
template <bool kUnwatched>
int scan_tokens(qel_scanner *s) {
  unsigned weight = 0;
  // Watched: the token being delivered is a lexeme's that took the whole
  // way, and the lexer has not been used since (the tokens derived from it
  // come in between).
  bool after_lexeme = false;
  while (!s->msg_trust_break) {
    Handoff handoff = Handoff::kToken;
    int r = next_token<kUnwatched>(s, &weight, &handoff, &after_lexeme);
    if (r != 0 || handoff == Handoff::kFinished) return r;
    if (s->lex == THEOF) return 0;
    r = deliver<kUnwatched>(s, &weight);
    if (r != 0) return r;
  }
  return 0;
}

// The body of a message given as an HTML document (scan mode 2).
void begin_html_body(qel_scanner *s) {
  common_start_init(s);
  s->attach_type = HTML_ATTACH;
  s->scanned_decode = 0;
  QELSDK_MSG_TRUST_CLASS tc = {};
  const int r = announce_event(s, THEBODY, &tc);
  if (r != 0) {
    QELSDK_ERROR(__FILE__, __func__, __LINE__, 0, r, "a token callback() returned %d", r);
  } else {
    apply_trust(s, tc);
  }
  if (qelsdk_decode_mpstack_push(&s->decoder, s->attach_type, s->scanned_decode, s->charset,
                                 nullptr, 0) != 0) {
    QELSDK_ERROR(__FILE__, __func__, __LINE__, 0, 1,
                 "some critical error in qelsdk_start_process_message(): Error to run "
                 "start_html_body(scanninfo, ...)");
    s->err_skipmessage = 1;
    return;
  }
  ++s->parts_processed;
  if (qelsdk_decode_start_body(&s->decoder, 0) != 0 || start_body(s) != 0 ||
      html_part_start(s) != 0)
    s->err_skipmessage = 1;
}

}  // namespace

extern "C" {

void qelsdk_lexer_begin(qel_scanner *s, int scan_mode) {
  // A message restarted inside an HTML part: the HTML scanner must not go
  // on reading the new message's input as the old part's body.
  if (html_part_active(s)) html_part_end(s);
  qelsdk_lexer_reset_buffers(s);
  s->EOB_lex = THEOF;
  s->derived_lex = 0;
  s->url_open = 0;
  s->limit_reported = 0;
  s->refused_result = 0;
  s->url_derived = 0;
  s->tokens_unwatched = 0;  // decided again by every qelsdk_scan_chunk
  s->url = nullptr;
  s->url_tag = QELSDK_TAG_NOTAG;
  s->emailaddr = 0;
  s->substitute_ch = '\0';
  s->reject_replace_all = 1;
  s->reject_chars_cnt = 0;
  s->reject_chars_pos = 0;
  s->tld_memo_text = nullptr;
  if (s->ownurl != nullptr) url_start(s->ownurl);
  switch (scan_mode) {
    case QELSDK_SCAN_ENVLP:
      start_envlp(s);
      break;
    case QELSDK_SCAN_HTML:
      begin_html_body(s);
      break;
    default:
      start_header(s);
      break;
  }
}

}  // extern "C"

template <int kLex>
int qelsdk_loop_url_segment(qel_scanner *s, char *text, int leng) {
  constexpr int lex = kLex;
  // The loop sees a lexeme the decoder's callbacks stopped the message in,
  // and ends after it; it ends as well on err_skipmessage after a segment.
  // Adding to the URL changes neither.
  if (s->msg_trust_break || s->err_skipmessage || s->loop_general_way) return 0;
  // What scanner_next_token does with the segment: the token set (its fields
  // are set anew by whatever comes next), the segment added to the URL, and
  // nothing delivered.
  s->orig_text = text;
  s->orig_len = leng;
  set_token(s, lex, text, leng);
  s->extra_info = nullptr;
  url_add_segment_inline(s, lex, text, leng);
  s->len = 0;
  return 1;
}

// The segments the lexer's rules hand over (qelsdk_lexer.l, URL_SEGMENT).
template int qelsdk_loop_url_segment<THEURLSTART>(qel_scanner *s, char *text, int leng);
template int qelsdk_loop_url_segment<THEURLPROTO>(qel_scanner *s, char *text, int leng);
template int qelsdk_loop_url_segment<THEURLOGIN>(qel_scanner *s, char *text, int leng);
template int qelsdk_loop_url_segment<THEURLIP>(qel_scanner *s, char *text, int leng);
template int qelsdk_loop_url_segment<THEURLSITE>(qel_scanner *s, char *text, int leng);
template int qelsdk_loop_url_segment<THEURLSITE_UTF8>(qel_scanner *s, char *text, int leng);
template int qelsdk_loop_url_segment<THEURLPATH>(qel_scanner *s, char *text, int leng);
template int qelsdk_loop_url_segment<THEURLQUERY>(qel_scanner *s, char *text, int leng);

extern "C" {

int qelsdk_scan_chunk(qel_scanner *s) {
  if (s->skip_messages != 0) {
    s->rand_state = (s->rand_state * 1103515245u + 12345u) & 0x7FFFFFFFu;
    if (static_cast<int64_t>(s->rand_state) <= s->skip_messages) {
      s->ignore_stats = 1;
      return 0;
    }
  }
  // One-character THECHAR lexemes reach only the extended callback and the
  // obfuscation scanner (the loop delivers no token of one byte); without
  // both the lexer need not hand them out at all.
  const qel_sdk *h = s->qelsdk;
  s->lexbuf.quiet_chars = h->token_callback_ext == nullptr && s->obf_scaninfo == nullptr;
  s->tokens_unwatched = s->lexbuf.quiet_chars && h->token_callback == nullptr &&
                        h->scan_calc_weight_callback == nullptr && s->scan_hash == nullptr &&
                        h->lexemes_in_phrase == 0;
  const int r = s->tokens_unwatched ? scan_tokens<true>(s) : scan_tokens<false>(s);
  const int refused = s->refused_result;
  s->refused_result = 0;
  return r != 0 ? r : refused;
}

int qelsdk_lexer_scan_chunk(qel_scanner *s, const char *chunk, int len) {
  if (s == nullptr) return QELSDK_INVPARAM;
  if (chunk != nullptr && len > 0) {
    const int r = qelsdk_decode_set_input(&s->decoder, chunk, static_cast<unsigned>(len));
    if (r != 0) return r;
  } else {
    if (html_part_active(s)) {
      html_message_ends(s);
    } else {
      qelsdk_lexer_set_pend(s, 0);
    }
    const int r = qelsdk_decode_set_input(&s->decoder, nullptr, 0);
    if (r != 0) return r;
  }
  if (s->err_skipmessage) return 0;
  return qelsdk_scan_chunk(s);
}

}  // extern "C"
