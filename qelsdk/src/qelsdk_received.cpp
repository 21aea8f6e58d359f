/*
 * Received and X-Received fields: collection of the "from" clause, the
 * other clauses' conversions and the posts at the end of the field.
 */
#include <string.h>

#include "qelsdk_base.h"
#include "qelsdk_coding_internal.h"
#include "qelsdk_convert_internal.h"
#include "qelsdk_ip.h"
#include "qelsdk_ip_internal.h"
#include "qelsdk_lexer_internal.h"
#include "qelsdk_received_internal.h"
#include "qelsdk_repair_internal.h"
#include "qelsdk_stat_msg.h"
#include "qelsdk_tld.h"
#include "qelsdk_tokens.h"

namespace {

// Parts of one "from" clause that are kept; further ones are dropped. field_end_posts assigns
// roles by position in these records.
constexpr int kRecords = 3;
// The DNS limit on the length of one label.
constexpr int kLabelMax = 63;
// Address texts: the canonical IPv6 text needs 40 bytes.
constexpr int kIpTextSize = 48;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Narrows the view by moving the pointer and the length; the text itself is not changed. An
// all-blank text ends with length 0, which callers must expect.
void trim(const char **t, int *n) {
  while (*n > 0 && is_blank((*t)[0])) {
    ++*t;
    --*n;
  }
  while (*n > 0 && is_blank((*t)[*n - 1])) --*n;
}

// Drops one closing and one opening delimiter (either of the given ones).
void unbracket(const char **t, int *n, const char *open, const char *close) {
  if (*n > 0 && strchr(close, (*t)[*n - 1]) != nullptr) --*n;
  if (*n > 0 && strchr(open, (*t)[0]) != nullptr) {
    ++*t;
    --*n;
  }
}

// The address literal tag of RFC 5321 (4.1.3) before an IPv6 address.
void drop_ipv6_tag(const char **t, int *n) {
  // "IPv6:2001:db8::1" becomes "2001:db8::1". The length test comes first so that the five
  // character reads stay inside the text.
  if (*n >= 5 && qelsdk_ascii_tolower(static_cast<unsigned char>((*t)[0])) == 'i' &&
      qelsdk_ascii_tolower(static_cast<unsigned char>((*t)[1])) == 'p' &&
      qelsdk_ascii_tolower(static_cast<unsigned char>((*t)[2])) == 'v' && (*t)[3] == '6' &&
      (*t)[4] == ':') {
    *t += 5;
    *n -= 5;
  }
}

// Fills the next free record and advances rfnode; once the records are full the part is silently
// dropped. Overlong text is cut to leave room for the NUL.
void store(qel_scanner *s, int code, const char *text, int len) {
  if (s->rfnode < 0 || s->rfnode >= kRecords) return;
  rftoken &r = s->rftokens[s->rfnode];
  if (len > QELSDK_SCANNER_TEXT_SIZE - 1) len = QELSDK_SCANNER_TEXT_SIZE - 1;
  memcpy(r.txt, text, static_cast<size_t>(len));
  r.txt[len] = '\0';
  r.len = len;
  r.token = code;
  ++s->rfnode;
}

void reject_lexeme(qel_scanner *s, int type) {
  // The length is handed over as a copy, and s->len is cleared last, because the log line still
  // prints the lexeme by it.
  int len = s->len;
  if (reject_token(s, &len, type) > 2)
    QELSDK_INFO(__FILE__, __func__, __LINE__, "can not reject token %.*s", s->len, s->token);
  s->len = 0;
}

bool is_name(int code) { return code == THERFATOM || code == THERFDOMAIN; }
bool is_addr(int code) { return code == THERFIP || code == THERFIP6; }
bool is_name_or_addr(int code) { return is_name(code) || is_addr(code); }

// Posts one token; a failure is logged. Returns true when it succeeded.
bool post(qel_scanner *s, int type, const char *text, int len) {
  const int r = qelsdk_stat_post_token(s, type, text, len, nullptr);
  if (r != 0) {
    QELSDK_ERROR(__FILE__, __func__, __LINE__, 0, r,
                 "qelsdk_stat_post_token() returned an error, code: %d", r);
    return false;
  }
  return true;
}

bool post_date(qel_scanner *s, int type) {
  // A time of -1 means the field had no date. That counts as success, so callers carry on with the
  // names.
  if (s->rfstime == static_cast<time_t>(-1)) return true;
  unsigned char bytes[4];
  // The time is posted as four little-endian bytes, not as text, so the length is fixed at 4 even
  // when some bytes are zero.
  qelsdk_put_u32le(bytes, static_cast<uint32_t>(s->rfstime));
  return post(s, type, reinterpret_cast<const char *>(bytes), 4);
}

bool post_name(qel_scanner *s, int type, const rftoken *r) {
  // A missing or empty name is likewise a success with nothing posted, so an absent first name
  // does not hold back the second.
  if (r == nullptr || r->len <= 0) return true;
  return post(s, type, r->txt, r->len);
}

// Later Received fields and the cases without a sender post.
void post_later(qel_scanner *s, const rftoken *first, const rftoken *second) {
  // A set skiptoken suppresses the names and date of this field and is used up here.
  if (s->skiptoken) {
    s->skiptoken = 0;
    return;
  }
  if (!post_name(s, THERFDOMAINX1, first)) return;
  if (!post_name(s, THERFDOMAINX2, second)) return;
  post_date(s, THEHRFDATEX);
}

}  // namespace

extern "C" {

// Besides the rules in the header, strict mode refuses a name without a dot: "localhost" gives -1.
// Dropped characters do not reset the state, so "a.(.b" still counts as two dots in a row.
int received_rebuild_host(const char *text, int len, char *out, int strict) {
  int o = 0;
  int label = 0;
  bool dot = false;
  bool prev_dot = false;
  for (int i = 0; i < len && o < QELSDK_SCANNER_TEXT_SIZE - 1; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '.') {
      if (prev_dot) {
        if (strict) return -1;
        // The first dot is already written and is taken back: "a..b" gives "a", not "a.".
        --o;  // the name ends before the second dot
        break;
      }
      out[o++] = '.';
      dot = true;
      prev_dot = true;
      label = 0;
    } else if (qelsdk_ascii_isalnum(c) || c == '-' || c == '_') {
      // Without strict the 64th character of a label ends the name, leaving the 63 already
      // written.
      if (++label > kLabelMax) {
        if (strict) return -1;
        break;
      }
      out[o++] = static_cast<char>(qelsdk_ascii_tolower(c));
      prev_dot = false;
    }
  }
  out[o] = '\0';
  if (strict && !dot) return -1;
  return o;
}

void received_collect(qel_scanner *s) {
  const char *t = s->token;
  int n = s->len;
  trim(&t, &n);
  char ipt[kIpTextSize];
  switch (s->lex) {
    case THERFATOM:
      store(s, THERFATOM, t, n);
      break;
    case THERFDOMAIN: {
      // This case writes into the record directly instead of through store, so it needs its own
      // test for a free one.
      if (s->rfnode >= kRecords) break;
      rftoken &r = s->rftokens[s->rfnode];
      int dn = n < QELSDK_SCANNER_TEXT_SIZE - 1 ? n : QELSDK_SCANNER_TEXT_SIZE - 1;
      memcpy(r.txt, t, static_cast<size_t>(dn));
      r.txt[dn] = '\0';
      // The name is rewritten in place inside the record. On failure rfnode has not moved, so
      // store overwrites the same record with the original text, as an atom.
      if (deobfuscate_domain(r.txt, &dn) == 0) {
        r.len = dn;
        r.token = THERFDOMAIN;
        ++s->rfnode;
      } else {
        store(s, THERFATOM, t, n);
      }
      break;
    }
    case THERFIP: {
      unbracket(&t, &n, "[", "]");
      unsigned char ip[4];
      if (n <= 0 || qelsdk_convert_str2ip_fmt(t, n, ip, QELSDK_IP_DOT) == 0) {
        reject_lexeme(s, THERFIP);
        return;
      }
      // The record gets the address formatted anew from its bytes, not the text as written. The
      // call in the argument list fills ipt before store reads it.
      store(s, THERFIP, ipt, qelsdk_ip42strn(ipt, sizeof ipt, ip));
      break;
    }
    case THERFIP6: {
      unbracket(&t, &n, "[", "]");
      // The tag sits inside the brackets, as in "[IPv6:2001:db8::1]", so it can be found only
      // after they are gone.
      drop_ipv6_tag(&t, &n);
      unsigned char ip6[16];
      if (n <= 0 || qelsdk_convert_strn2ip6(t, n, ip6) == 0) {
        reject_lexeme(s, THERFIP6);
        return;
      }
      store(s, THERFIP6, ipt, qelsdk_ip62strn(ipt, sizeof ipt, ip6));
      break;
    }
    default:
      break;
  }
  // An empty lexeme is how a collected part yields no token of its own.
  s->len = 0;
}

int received_convert(qel_scanner *s) {
  const bool x = s->act_msg_field == QELSDK_FIELD_XRECV;
  switch (s->lex) {
    case THEBYIP: {
      const char *t = s->token;
      int n = s->len;
      trim(&t, &n);
      unbracket(&t, &n, "([", ")]");
      unsigned char ip[4];
      // A reserved address is dropped just like one that does not parse.
      if (n <= 0 || qelsdk_convert_str2ip_fmt(t, n, ip, QELSDK_IP_DOT) == 0 ||
          qelsdk_isreserved_ip(ip))
        return 0;
      // The token now points inside the original lexeme, past blanks and brackets; nothing is
      // copied.
      s->token = const_cast<char *>(t);
      s->len = n;
      if (x) s->lex = THEXBYIP;
      return 1;
    }
    case THEBYDOMAIN:
    case THEBYDOMAINX: {
      // THEBYDOMAIN must pass the strict rebuild and the top-level domain check; THEBYDOMAINX
      // takes whatever the lenient rebuild leaves, unless that is empty.
      const bool strict = s->lex == THEBYDOMAIN;
      const int n = received_rebuild_host(s->token, s->len, s->deobf_token, strict ? 1 : 0);
      if (n <= 0) return 0;
      if (strict && qelsdk_check_tld(s->qelsdk, s->deobf_token, static_cast<unsigned>(n),
                                     nullptr) != QELSDK_CTLD_OK)
        return 0;
      // The rebuilt name lives in the scanner's own buffer, so the pointer stays valid after this
      // function returns.
      s->token = s->deobf_token;
      s->len = n;
      if (x) s->lex = strict ? THEXBYDOMAIN : THEXBYDOMAINX;
      return 1;
    }
    case THEVIAATOM:
      if (x) s->lex = THEXVIAATOM;
      return 1;
    case THEWITHATOM:
      if (x) s->lex = THEXWITHATOM;
      return 1;
    case THEIDATOM:
      if (x) s->lex = THEXIDATOM;
      return 1;
    case THEFOREMAIL:
      return convert_email(s);
    default:
      return 1;
  }
}

int received_field_ends(const qel_scanner *s) {
  // X-Received fields qualify unconditionally, Received fields only while parse_recv is set.
  return (s->act_msg_field == QELSDK_FIELD_RECV && s->parse_recv) ||
         s->act_msg_field == QELSDK_FIELD_XRECV;
}

void received_reset(qel_scanner *s) {
  for (rftoken &t : s->rftokens) {
    t.token = NOOP;
    t.txt[0] = '\0';
    t.len = 0;
  }
  s->rfnode = 0;
  // The value post_date reads as "no date".
  s->rfstime = -1;
  s->rfhello = 0;
}

}  // extern "C"

namespace {

// Works in two steps: pick the relay address and up to two names from the records, then post them
// by field type and by whether the message already has a sender address.
void field_end_posts(qel_scanner *s) {
  const rftoken *rec = s->rftokens;
  // The relay: the last address record; with the HELO-first form an
  // address in record 1 gives way to one in record 0.
  int relay = -1;
  // Searching backwards finds the last address: for a name followed by two addresses the relay is
  // record 2.
  for (int i = kRecords - 1; i >= 0; --i) {
    if (is_addr(rec[i].token)) {
      relay = i;
      break;
    }
  }
  if (relay == 1 && s->rfhello && is_addr(rec[0].token)) relay = 0;
  const rftoken *first = nullptr;
  const rftoken *second = nullptr;
  switch (relay) {
    case 1:
      if (is_name_or_addr(rec[0].token)) first = &rec[0];
      break;
    case 2:
      // The HELO-first form swaps the roles: records A, B, address give first A and second B
      // normally, but first B and second A with rfhello. An address in record 1 is not used as a
      // name.
      if (!s->rfhello) {
        if (is_name_or_addr(rec[0].token)) first = &rec[0];
        if (is_name(rec[1].token)) second = &rec[1];
      } else {
        if (is_name_or_addr(rec[0].token)) second = &rec[0];
        if (is_name(rec[1].token)) first = &rec[1];
      }
      break;
    case 0:
      if (is_name(rec[1].token)) (s->rfhello ? first : second) = &rec[1];
      break;
    default:
      // Without any address the first two filled records serve as names, in their order.
      for (int i = 0; i < kRecords; ++i) {
        if (rec[i].token == NOOP) continue;
        if (first == nullptr) {
          first = &rec[i];
        } else if (second == nullptr) {
          second = &rec[i];
        }
      }
      break;
  }

  // X-Received posts a marker without text, not the address itself, and leaves thesender_ip alone.
  if (s->act_msg_field == QELSDK_FIELD_XRECV) {
    if (!post(s, relay >= 0 ? THEXRFIP : THEXRFNOIP, nullptr, 0)) return;
    if (s->skiptoken) return;
    if (!post_date(s, THEXRFDATE)) return;
    if (!post_name(s, THEXRFDOMAIN1, first)) return;
    post_name(s, THEXRFDOMAIN2, second);
    return;
  }
  if (relay < 0) {
    if (!post(s, THESENDERNOIP, nullptr, 0)) return;
    post_later(s, first, second);
    return;
  }
  char text[kIpTextSize];
  int tlen = 0;
  int type = 0;
  // The canonical text and kind of the address, as for a sender the host
  // sets; a public address only.
  if (qelsdk_sender_ip_canonical(rec[relay].txt, rec[relay].len, 0, text, &tlen, &type) != 0) {
    // An address refused here is not posted, but the names and date still go out as those of a
    // later field.
    post_later(s, first, second);
    return;
  }
  // The first accepted address takes the sender role; once thesender_ip is set, further ones are
  // retyped as plain THEIP or THEIP6.
  const bool sender = s->thesender_ip == 0;
  if (!sender) type = type == THESENDERIP ? THEIP : THEIP6;
  const bool ok = post(s, type, text, tlen);
  // The flag is set only after a successful post that was not skipped, so otherwise a later
  // Received field can still supply the sender.
  if (sender && ok && !s->skiptoken) {
    s->thesender_ip = 1;
    if (!post_date(s, THERECEIVEDDATE)) return;
    if (!post_name(s, THERFDOMAIN1, first)) return;
    post_name(s, THERFDOMAIN2, second);
    return;
  }
  post_later(s, first, second);
}

}  // namespace

// Posting reads the records, so the reset must come second. Keeping it outside field_end_posts
// makes it run after each of that function's early returns.
extern "C" void received_field_end(qel_scanner *s) {
  field_end_posts(s);
  received_reset(s);
}
