/*
 * Token conversions and derived tokens of the token loop.
 */
#include <stdint.h>
#include <string.h>

#include <bit>

#include "qelsdk_ascii_internal.h"
#include "qelsdk_base.h"
#include "qelsdk_base_internal.h"
#include "qelsdk_coding_internal.h"
#include "qelsdk_convert_internal.h"
#include "qelsdk_internal.h"
#include "qelsdk_ip.h"
#include "qelsdk_ip_internal.h"
#include "qelsdk_lexer_internal.h"
#include "qelsdk_phone_internal.h"
#include "qelsdk_received_internal.h"
#include "qelsdk_repair_internal.h"
#include "qelsdk_stat_msg.h"
#include "qelsdk_tld.h"
#include "qelsdk_tokens.h"
#include "qelsdk_url.h"
#include "qelsdk_utf8.h"

namespace {

// Longest text an e-mail or domain conversion takes (deobf_token and NUL).
constexpr int kTextMax = QELSDK_SCANNER_TEXT_SIZE - 1;
// Local parts of this many bytes or more make a plain address a rejected one.
constexpr int kLocalPartMax = 127;
// Bytes of an IPv6 address text buffer (qelsdk_ip62strn needs 40).
constexpr int kIpTextSize = 48;

using convert_types::DerivedTypes;
using convert_types::kDerived;

// Every token passes through extract_derivative, so its look-ups of a token
// type in kDerived are answered by tables indexed by token type, built at
// compile time; the first row naming a type wins, as a walk in order would.
constexpr int DerivedTypeBound(bool highest) {
  int b = kDerived[0].source;
  for (const DerivedTypes &d : kDerived) {
    if (highest ? d.source > b : d.source < b) b = d.source;
    if (d.user != 0 && (highest ? d.user > b : d.user < b)) b = d.user;
  }
  return b;
}
constexpr int kDerivedLo = DerivedTypeBound(false);
constexpr int kDerivedHi = DerivedTypeBound(true);
constexpr int kDerivedSpan = kDerivedHi - kDerivedLo + 1;
static_assert(sizeof kDerived / sizeof kDerived[0] < 127, "row numbers fit a signed char");

struct DerivedIndex {
  signed char by_source[kDerivedSpan];
  signed char by_user[kDerivedSpan];
};

constexpr DerivedIndex BuildDerivedIndex() {
  DerivedIndex x{};
  for (int i = 0; i < kDerivedSpan; ++i) x.by_source[i] = x.by_user[i] = -1;
  for (int i = 0; i < static_cast<int>(sizeof kDerived / sizeof kDerived[0]); ++i) {
    const DerivedTypes &d = kDerived[i];
    if (x.by_source[d.source - kDerivedLo] < 0)
      x.by_source[d.source - kDerivedLo] = static_cast<signed char>(i);
    if (d.user != 0 && x.by_user[d.user - kDerivedLo] < 0)
      x.by_user[d.user - kDerivedLo] = static_cast<signed char>(i);
  }
  return x;
}
constexpr DerivedIndex kDerivedIndex = BuildDerivedIndex();

const DerivedTypes *derived_by_source(int type) {
  if (type < kDerivedLo || type > kDerivedHi) return nullptr;
  const int i = kDerivedIndex.by_source[type - kDerivedLo];
  return i < 0 ? nullptr : &kDerived[i];
}

const DerivedTypes *derived_by_user(int type) {
  if (type < kDerivedLo || type > kDerivedHi) return nullptr;
  const int i = kDerivedIndex.by_user[type - kDerivedLo];
  return i < 0 ? nullptr : &kDerived[i];
}

bool is_url_source(int type) {
  return type == THEURL || type == THEURLREL || type == THEHLUNSUBSCRURL || type == THEANCHORURL;
}

using convert_types::is_email_type;
using convert_types::is_ipv4_type;
using convert_types::is_lowered_word;

struct KindTable {
  unsigned char kind[THELATEST + 1];
};

constexpr KindTable BuildKinds() {
  KindTable t{};
  for (int i = 0; i <= THELATEST; ++i) t.kind[i] = static_cast<unsigned char>(convert_types::kind_of(i));
  return t;
}
constexpr KindTable kKinds = BuildKinds();

ConvertKind convert_kind(int type) {
  return static_cast<unsigned>(type) <= static_cast<unsigned>(THELATEST)
             ? static_cast<ConvertKind>(kKinds.kind[type])
             : kConvertKeep;
}

// The current token is the lexeme the lexer returned last (not a text the
// loop assembled), so that it can be pushed back.
bool token_is_lexeme(qel_scanner *s) {
  return s->yyscanner != nullptr && s->orig_text != nullptr && s->orig_text == qelsdk_lexer_text(s);
}

// Rejects the current lexeme when it is one; the lexeme gives no token.
int reject(qel_scanner *s, int type) {
  if (token_is_lexeme(s)) {
    int len = s->len;
    const int r = reject_token(s, &len, type);
    if (r == 0) {
      s->orig_text = nullptr;
      s->orig_len = 0;
    } else if (r == 2 || r == 1) {
      // nothing to mask: the lexeme is dropped
    } else {
      QELSDK_INFO(__FILE__, __func__, __LINE__, "can not reject token %.*s", s->len,
                  s->token != nullptr ? s->token : "<null>");
    }
  }
  s->len = 0;
  return 0;
}

bool tld_passes(qel_scanner *s, const char *d, int len, unsigned *pre) {
  return qelsdk_check_tld(s->qelsdk, d, static_cast<unsigned>(len), pre) == QELSDK_CTLD_OK;
}

// A derived domain is checked twice: an address's domain by convert_email,
// which decides the token, and a URL's host by the URL builder (the token
// loop's url_add_segment), then each again by the domain step derived from the
// token after its delivery, on the same bytes (of deobf_token or of the URL
// record: nothing converts or writes there in between). The first answer is
// kept for the second: the built-in check is a function of the text alone.
// A host's check (check_tld_callback) is asked every time, as it always
// was. The memo is cleared by every conversion (convert_token), by the
// start of a URL and by the domain step that reads it, so it is only ever
// read by the step that follows the check it keeps, and only for the very
// text (same bytes, same length) it was made for.
bool tld_memo_usable(const qel_scanner *s) { return s->qelsdk->check_tld_callback == nullptr; }

void tld_memo_clear(qel_scanner *s) { s->tld_memo_text = nullptr; }

// The check of an address's domain in convert_email, kept for its domain step.
// Unwatched, only the From address derives its domain: the others keep
// nothing.
bool tld_passes_kept(qel_scanner *s, const char *d, int len) {
  if (s->tokens_unwatched && s->lex != THEFROMEMAIL) return tld_passes(s, d, len, nullptr);
  unsigned pre = 0;
  const bool ok = tld_passes(s, d, len, &pre);
  convert_keep_tld_answer(s, d, len, ok ? 1 : 0, pre);
  return ok;
}

// The domain step's check: the kept answer when it is for this very text.
// `kept` is the memo's text as the step began (it clears the memo).
bool tld_passes_step(qel_scanner *s, const char *kept, const char *d, int len, unsigned *pre) {
  if (kept != nullptr && kept == d && s->tld_memo_len == len && tld_memo_usable(s)) {
    *pre = s->tld_memo_pre;
    return s->tld_memo_ok != 0;
  }
  return tld_passes(s, d, len, pre);
}

int convert_ipv4(qel_scanner *s) {
  if (s->lex == THEXTIP) {
    // The lexeme carries the delimiter the rule needed on either side: the
    // trailing one is scanned again, the leading one dropped.
    char *t = s->token;
    int keep = s->len;
    while (keep > 0 && !qelsdk_ascii_isdigit(static_cast<unsigned char>(t[keep - 1]))) --keep;
    if (keep < s->len && token_is_lexeme(s)) qelsdk_lexer_less(s, keep);
    int lead = 0;
    if (keep > 0 && !qelsdk_ascii_isdigit(static_cast<unsigned char>(t[0]))) lead = 1;
    s->token = t + lead;
    s->len = keep - lead;
    s->lex = THEIPTEXT;
    s->orig_text = s->token;
    s->orig_len = s->len;
  }
  unsigned char ip[4];
  if (s->len <= 0 || qelsdk_convert_str2ip_fmt(s->token, s->len, ip, QELSDK_IP_DOT) == 0)
    return reject(s, s->lex);
  if (qelsdk_isreserved_ip(ip)) return 0;
  s->len = qelsdk_ip42strn(s->deobf_token, QELSDK_SCANNER_TEXT_SIZE, ip);
  s->token = s->deobf_token;
  return 1;
}

int convert_ipv6(qel_scanner *s) {
  unsigned char ip6[16];
  if (s->len <= 0 || qelsdk_convert_strn2ip6(s->token, s->len, ip6) == 0)
    return reject(s, s->lex);
  if (qelsdk_isreserved_ip6(ip6)) return 0;
  s->len = qelsdk_ip62strn(s->deobf_token, QELSDK_SCANNER_TEXT_SIZE, ip6);
  s->token = s->deobf_token;
  return 1;
}

int convert_domain_text(qel_scanner *s) {
  if (s->len > kTextMax) {
    QELSDK_INFO(__FILE__, __func__, __LINE__, "domain %.*s is too long", s->len, s->token);
    return 0;
  }
  const bool from_utf8 = s->lex == THEDOMAINUTF8;
  int n;
  if (from_utf8) {
    n = QELSDK_SCANNER_TEXT_SIZE;
    process_international_symbol_domain(s->token, s->len, s->deobf_token, &n);
    s->lex = THEDOMAINTEXT;
  } else {
    memcpy(s->deobf_token, s->token, static_cast<size_t>(s->len));
    n = s->len;
  }
  s->deobf_token[n] = '\0';
  unsigned pre = 0;
  if (n <= 0 || deobfuscate_domain(s->deobf_token, &n) != 0 || n == 0 ||
      !tld_passes(s, s->deobf_token, n, &pre))
    return reject(s, THEDOMAINTEXT);
  if (!from_utf8 && n > 3 && memcmp(s->deobf_token, "www.", 4) == 0) s->lex = THEDOMAIN;
  s->token = s->deobf_token;
  s->len = n;
  if (s->qelsdk->truncate_domains == 1 && pre < static_cast<unsigned>(n)) {
    s->token += pre;
    s->len -= static_cast<int>(pre);
  }
  return 1;
}

// A phone lexeme: check_phone fills the scanner's extra record (probability
// and country code), which travels with a phone token to the callbacks.
int convert_phone(qel_scanner *s) {
  // Unwatched, the check only decides the token's type, text and extra
  // record, which nobody reads: the lexeme is delivered as it stands (every
  // phone lexeme has more than one byte after the check, whatever its
  // outcome). With skip_ordinary the check decides whether there is a token
  // at all, so it runs.
  if (s->tokens_unwatched && !s->skip_ordinary) return 1;
  QELSDK_EXTRA_INFO *extra = &s->extra_info_storage;
  const char *tok = nullptr;
  int tok_len = 0;
  // The normalised text is built in deobf_token (its first byte is left
  // for a prefix marker), so the lexeme must fit with two bytes to spare.
  const int len = s->len < kTextMax - 1 ? s->len : kTextMax - 1;
  const int type = check_phone(s->token, len, s->deobf_token, &tok, &tok_len, extra);
  if (type == THEPHONE) {
    s->lex = THEPHONE;
    s->token = const_cast<char *>(tok);
    s->len = tok_len;
    s->extra_info = extra;
    return 1;
  }
  s->lex = THENumbersSeq;
  s->token = const_cast<char *>(tok);
  s->len = tok_len;
  s->extra_info = nullptr;
  return s->skip_ordinary ? 0 : 1;
}

// A word of more than one byte when the handle asks for lower case.
[[gnu::noinline]] int lower_word(qel_scanner *s) {
  const int n = qelsdk_utf8_strdown(s->token, static_cast<unsigned>(s->len), s->lowered_token,
                                    QELSDK_SCANNER_TEXT_SIZE - 1);
  s->lowered_token[n] = '\0';
  s->token = s->lowered_token;
  s->len = n;
  return 1;
}

// The next remembered separator of a rejected lexeme.
void restore_char(qel_scanner *s) {
  if (s->reject_chars_cnt <= 0 || s->len < 1 || s->token[0] != s->substitute_ch) return;
  if (s->reject_chars_pos < 0 || s->reject_chars_pos >= QELSDK_SCANNER_REJECT_CHARS) return;
  s->token = &s->reject_chars[s->reject_chars_pos];
  s->len = 1;
  ++s->reject_chars_pos;
  --s->reject_chars_cnt;
}

// Copies the text after the at sign of deobf_token as the domain step.
int domain_step(qel_scanner *s, const DerivedTypes &d, char *text, int len, int url_host) {
  const char *kept = s->tld_memo_text;
  tld_memo_clear(s);
  unsigned char ip[16];
  bool is_ip = url_host == URL_HOST_IP || url_host == URL_HOST_IPv6;
  if (!is_ip && len > 0) {
    // Most texts here are names: the first tests turn them away before the
    // parsers are called.
    is_ip = (convert_types::may_be_ipv4_text(text, len, false) &&
             qelsdk_convert_str2ip_fmt(text, len, ip, QELSDK_IP_DOT) != 0) ||
            (convert_types::may_be_ipv6_text(text, len) &&
             qelsdk_convert_strn2ip6(text, len, ip) != 0);
  }
  s->token = text;
  s->len = len;
  s->orig_text = nullptr;
  s->orig_len = 0;
  s->extra_info = nullptr;
  if (is_ip) {
    s->lex = d.source == THEURL && url_host == URL_HOST_IPv6 ? THEIP6DOMAIN : d.ip;
    return 1;
  }
  unsigned pre = 0;
  const bool passes = len > 0 && tld_passes_step(s, kept, text, len, &pre);
  if (is_url_source(d.source) && s->qelsdk->truncate_domains != 0 && passes &&
      pre < static_cast<unsigned>(len)) {
    s->token = text + pre;
    s->len = len - static_cast<int>(pre);
  }
  s->lex = d.domain;
  if (d.source == THEFROMEMAIL) {
    // The From domain goes through the statistics post; the loop reads on.
    const int r = qelsdk_stat_post_token(s, THEHFROMDOMAIN, s->token, s->len, nullptr);
    s->len = 0;
    s->token = nullptr;
    if (r != 0) return -r;
    return 0;
  }
  return 1;
}

// Copies the address t[0..n) to d with a NUL after it, its local part (the
// bytes before the first "@") lower-cased; returns the offset of that "@",
// or -1 when there is none. Eight bytes at a time while they are ASCII and
// eight remain, byte by byte from the first window that is not.
int copy_address(char *d, const char *t, int n) {
  int i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      memcpy(&w, t + i, 8);
      if ((w & kHigh) != 0) break;
      // The lowest byte equal to "@" is marked exactly (a borrow reaches
      // only the bytes above it).
      const uint64_t v = w ^ (0x40 * kOnes);
      const uint64_t at = (v - kOnes) & ~v & kHigh;
      if (at == 0) {
        w = qelsdk_ascii_lower8(w);
        memcpy(d + i, &w, 8);
        continue;
      }
      const int k = __builtin_ctzll(at) >> 3;
      const uint64_t local = k == 0 ? 0 : ~uint64_t{0} >> (64 - 8 * k);
      w = (qelsdk_ascii_lower8(w) & local) | (w & ~local);
      memcpy(d + i, &w, 8);
      memcpy(d + i + 8, t + i + 8, static_cast<size_t>(n - i - 8));
      d[n] = '\0';
      return i + k;
    }
  }
  for (; i < n; ++i) {
    const char c = t[i];
    if (c == '@') {
      memcpy(d + i, t + i, static_cast<size_t>(n - i));
      d[n] = '\0';
      return i;
    }
    d[i] = static_cast<char>(qelsdk_ascii_tolower(static_cast<unsigned char>(c)));
  }
  d[n] = '\0';
  return -1;
}

}  // namespace


extern "C" {

void convert_keep_tld_answer(qel_scanner *s, const char *text, int len, int ok, unsigned pre) {
  if (!tld_memo_usable(s)) return;
  s->tld_memo_text = text;
  s->tld_memo_len = len;
  s->tld_memo_ok = ok;
  s->tld_memo_pre = pre;
}

void convert_forget_tld_answer(qel_scanner *s) { tld_memo_clear(s); }

int convert_email(qel_scanner *s) {
  const int type = s->lex;
  char *t = s->token;
  int n = s->len;
  if (type == THEMAIL && n >= 2 && t[0] == '{' && t[n - 1] == '}') {
    ++t;
    n -= 2;
  }
  if (n > kTextMax) {
    QELSDK_INFO(__FILE__, __func__, __LINE__, "email %.*s is too long", n, t);
    return 0;
  }
  char *d = s->deobf_token;
  const int at_pos = copy_address(d, t, n);
  const char *at = at_pos >= 0 ? d + at_pos : nullptr;
  const int local = at != nullptr ? at_pos : n;
  s->token = d;
  s->len = n;
  if (type == THEFOREMAIL && s->act_msg_field == QELSDK_FIELD_XRECV) s->lex = THEXFOREMAIL;
  if (at == nullptr) return n == 2 && d[0] == '<' && d[1] == '>' ? 1 : 0;
  if (type == THEMAIL && local >= kLocalPartMax) return reject(s, THEMAIL);
  char *dom = d + local + 1;
  int dlen = n - local - 1;
  unsigned char ip[4];
  if (convert_types::may_be_ipv4_text(dom, dlen, true) &&
      qelsdk_convert_str2ip_fmt(dom, dlen, ip, QELSDK_IP_ANY) != 0) {
    if (type == THEMAIL && qelsdk_isreserved_ip(ip)) return 0;
    return 1;
  }
  if (deobfuscate_domain(dom, &dlen) != 0) return reject(s, type);
  s->len = local + 1 + dlen;
  if (!tld_passes_kept(s, dom, dlen)) {
    switch (type) {
      case THEMAIL:
        return reject(s, THEMAIL);
      case THERCPTTOEMAIL:
      case THESMTPFROMEMAIL:
        s->lex = THEENVELOPEINVALIDEMAIL;
        break;
      case THEFROMEMAIL:
        s->lex = THEINVFROMEMAIL;
        break;
      default:
        s->lex = THEHEADERINVALIDEMAIL;
        break;
    }
  }
  return 1;
}

// The types with a conversion of their own, out of line: convert_token
// itself stays a few instructions with no frame for the common kinds.
[[gnu::noinline]] static int convert_own(qel_scanner *s) {
  const int type = s->lex;
  switch (type) {
    case THERCPTTOUSER:
    case THESMTPFROMUSER: {
      const int n = s->len < kTextMax ? s->len : kTextMax;
      for (int i = 0; i < n; ++i)
        s->deobf_token[i] = static_cast<char>(qelsdk_ascii_tolower(static_cast<unsigned char>(s->token[i])));
      s->deobf_token[n] = '\0';
      s->token = s->deobf_token;
      s->len = n;
      return 1;
    }
    case THECHAR:
      restore_char(s);
      return 1;
    case THEMSGID:
    case THEHLID:
      if (s->len >= 2) {
        s->token += 1;
        s->len -= 2;
      }
      return 1;
    case THEXTIP:
      return convert_ipv4(s);
    case THEIP6DOMAIN:
      return convert_ipv6(s);
    case THEDOMAINUTF8:
    case THEDOMAINTEXT:
      return convert_domain_text(s);
    case THEPHONE:
      return convert_phone(s);
    case THERFATOM:
    case THERFDOMAIN:
    case THERFIP:
    case THERFIP6:
      received_collect(s);
      return 0;
    case THEBYIP:
    case THEBYDOMAIN:
    case THEBYDOMAINX:
    case THEVIAATOM:
    case THEWITHATOM:
    case THEIDATOM:
    case THEFOREMAIL:
      return received_convert(s);
    default:
      break;
  }
  if (is_ipv4_type(type)) return convert_ipv4(s);
  return convert_email(s);  // the e-mail types are the rest of kConvertOwn
}

int convert_token(qel_scanner *s) {
  tld_memo_clear(s);
  if (s->token == nullptr) return 1;
  switch (convert_kind(s->lex)) {
    case kConvertKeep:
      return 1;
    case kConvertOrdinary:
      return s->skip_ordinary ? 0 : 1;
    case kConvertWord:
      if (s->skip_ordinary) return 0;
      return s->len > 1 && s->qelsdk->lower_token ? lower_word(s) : 1;
    case kConvertOwn:
      break;
  }
  return convert_own(s);
}

// The derivation proper, out of line: most tokens derive nothing, and their
// check stays a few instructions.
[[gnu::noinline]] static int derive(qel_scanner *s) {
  const int type = s->lex;
  // A user token just delivered: its domain follows.
  if (s->emailaddr) {
    s->emailaddr = 0;
    const DerivedTypes *d = derived_by_user(type);
    if (d == nullptr) return 0;
    char *dom = s->token + s->len + 1;
    return domain_step(s, *d, dom, static_cast<int>(strlen(dom)), URL_HOST_UNKNOWN);
  }
  const DerivedTypes *d = derived_by_source(type);
  if (d == nullptr || s->skiptoken) return 0;
  // Unwatched, a derived token is delivered to nobody. The From address
  // still goes on: its domain is posted to the statistics.
  if (s->tokens_unwatched && d->source != THEFROMEMAIL) return 0;
  if (is_url_source(type)) {
    qelsdk_url *u = s->url;
    if (u == nullptr || s->url_derived || u->part[URL_PART_HOST].pos == nullptr ||
        u->part[URL_PART_HOST].len <= 0)
      return 0;
    s->url_derived = 1;
    return domain_step(s, *d, u->part[URL_PART_HOST].pos, u->part[URL_PART_HOST].len, u->host);
  }
  char *at = static_cast<char *>(memchr(s->token, '@', static_cast<size_t>(s->len)));
  if (at == nullptr) return 0;
  // The token text is NUL-terminated (deobf_token or the URL record).
  char *dom = at + 1;
  const int dlen = s->len - static_cast<int>(dom - s->token);
  if (d->user == 0) return domain_step(s, *d, dom, dlen, URL_HOST_UNKNOWN);
  *at = '\0';
  s->len = static_cast<int>(at - s->token);
  s->lex = d->user;
  s->orig_text = nullptr;
  s->orig_len = 0;
  s->extra_info = nullptr;
  s->emailaddr = 1;
  return 1;
}

int extract_derivative(qel_scanner *s) {
  if (s->token == nullptr || s->len <= 0) {
    s->emailaddr = 0;
    return 0;
  }
  if (!s->emailaddr && derived_by_source(s->lex) == nullptr) return 0;
  return derive(s);
}

int url_token_type(qel_scanner *s, const qelsdk_url *u) {
  if (u->part[URL_PART_HOST].len <= 0 || (u->flags & URL_FLAGS_INVHOST) != 0) return THEINVURL;
  const bool mail = u->proto == URL_PROTO_MAILTO;
  // The field decides the type only inside a header field; elsewhere the
  // field id must be unset. The table is applied all the same.
  if (s->act_msg_part != FIELD_INACT && s->act_msg_field != QELSDK_FIELD_NULL)
    qelsdk_assert_log(__FILE__, __func__, __LINE__,
                      "FIELD_INACT == scanninfo->act_msg_part || QELSDK_FIELD_NULL == "
                      "scanninfo->act_msg_field");
  switch (s->act_msg_field) {
    case QELSDK_FIELD_LUNSUBSCR:
      return mail ? THEHLUNSUBSCREMAIL : THEHLUNSUBSCRURL;
    case QELSDK_FIELD_LSUBSCR:
      return mail ? THEHLSUBSCREMAIL : THEHLSUBSCRURL;
    case QELSDK_FIELD_LPOST:
      return mail ? THEHLPOSTEMAIL : THEHLPOSTURL;
    case QELSDK_FIELD_LHELP:
      return mail ? THEHLHELPEMAIL : THEHLHELPURL;
    case QELSDK_FIELD_LARCHIVE:
      return mail ? THEMAIL : THEHLARCHIVEURL;
    case QELSDK_FIELD_LOWNER:
      return mail ? THEHLOWNEREMAIL : THEHLOWNERURL;
    case QELSDK_FIELD_MAILINGLIST:
    case QELSDK_FIELD_XMAILINGLIST:
      return mail ? THEHMLISTEMAIL : THEHMLISTURL;
    default:
      return mail ? THEMAIL : THEURL;
  }
}

}  // extern "C"
