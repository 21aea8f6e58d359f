/*
 * Token conversions of the token loop: before a lexeme becomes a token its
 * text is normalised (lower-cased words, canonical IP addresses, cleaned
 * e-mail addresses and domains), its final type is chosen from the field it
 * stands in, and what cannot be right is refused or rejected (scanned again
 * as ordinary text). After a token is delivered, the tokens derived from it
 * follow: the user and the domain or IP address of an e-mail address, the
 * host of a URL. The Received clauses are converted by qelsdk_received.cpp.
 *
 * Work buffers are the scanner's own (deobf_token, lowered_token): nothing
 * is allocated per token. A scanner is used by one thread at a time.
 */
#ifndef QELSDK_CONVERT_INTERNAL_H
#define QELSDK_CONVERT_INTERNAL_H

#include "qelsdk_scanner_internal.h"
#include "qelsdk_tokens.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Converts the token the loop is about to deliver (s->lex, s->token,
 * s->len, s->orig_text). Returns 1 when a token remains to be delivered,
 * 0 when the lexeme gives none (refused, or rejected and pushed back to the
 * lexer). */
int convert_token(qel_scanner *s);

/* E-mail conversion of s->token into deobf_token, as convert_token does it
 * for every e-mail type; also used for the "for" clause of Received fields.
 * Returns 1 when a token remains, else 0. */
int convert_email(qel_scanner *s);

/* The token derived from the token just delivered (s->lex, s->token,
 * s->len, s->skiptoken still as delivery left them). Returns 1 when s->lex,
 * s->token and s->len now hold a derived token to deliver, 0 when there is
 * none, or the non-zero result of posting the From domain as a negative
 * number (-code). */
int extract_derivative(qel_scanner *s);

/* Keeps the built-in top-level-domain check's answer for `text` (len
 * bytes) for the domain step that follows (see qelsdk_convert.cpp); also
 * told by the token loop for a URL host. Nothing is kept while the handle
 * has a host check. */
void convert_keep_tld_answer(qel_scanner *s, const char *text, int len, int ok, unsigned pre);

/* Forgets a kept answer. */
void convert_forget_tld_answer(qel_scanner *s);

/* Type of a finished URL record in the current field: THEINVURL for a
 * missing or invalid host, the field's e-mail type for a mail URL, else the
 * field's URL type. */
int url_token_type(qel_scanner *s, const struct qelsdk_url *u);

#ifdef __cplusplus
}

/* What convert_token does with a token of a type (convert_types::kind_of):
 * most types either keep their text, are refused under skip_ordinary, or
 * are words that are only lower-cased; the rest have a conversion of their
 * own. The token loop reads it to tell the tokens it may pass on without
 * the call. */
enum ConvertKind : unsigned char {
  kConvertKeep = 0,      /* the token as it stands */
  kConvertOrdinary = 1,  /* as it stands, none under skip_ordinary */
  kConvertWord = 2,      /* none under skip_ordinary, else lower-cased when asked */
  kConvertOwn = 3        /* a conversion of its own */
};

namespace convert_types {

// Cheap first tests for the address parsers, asked before a domain text is
// handed to them: when a test says no, the parser would find no address.
// qelsdk_convert_str2ip_fmt reads its address after an optional "::" or
// "::ffff:" and, in the inet forms (QELSDK_IP_ANY), after blanks; the
// dotted-decimal form starts with a digit, an inet form with a digit ("0x"
// included) or a blank.
inline bool may_be_ipv4_text(const char *t, int len, bool inet_forms) {
  if (len <= 0) return false;
  const unsigned char c = static_cast<unsigned char>(t[0]);
  return (c >= '0' && c <= '9') || c == ':' || (inet_forms && (c == ' ' || c == '\t'));
}

// qelsdk_convert_strn2ip6 stops at the first byte that is no hexadecimal
// digit: unless that byte is a colon, no address can follow (without a
// colon the groups fill two bytes at most, and a dot there starts an
// embedded IPv4 address with no groups before it).
inline bool may_be_ipv6_text(const char *t, int len) {
  int i = 0;
  while (i < len) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    const bool hex = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
    if (!hex) break;
    ++i;
  }
  return i < len && t[i] == ':';
}

// Word types delivered lower-cased when the handle asks for it.
constexpr bool is_lowered_word(int type) {
  return type == THEXWORD || type == THENoneSpNum || (type >= THEMONEY && type <= THETIME) ||
         (type >= THELatinNum && type <= THELatinDigit) || type == THEXNUMBER;
}

constexpr bool is_email_type(int type) {
  switch (type) {
    case THEMAIL:
    case THEFOREMAIL:
    case THEHXBEENTHEREEMAIL:
    case THEFROMEMAIL:
    case THEHEADERTOEMAIL:
    case THERCPTTOEMAIL:
    case THESMTPFROMEMAIL:
    case THESENDEREMAIL:
    case THEHRSENDEREMAIL:
    case THEHRFROMEMAIL:
    case THEHRTOEMAIL:
    case THEHENVFROMEMAIL:
    case THEHENVSENDEREMAIL:
    case THEHRETPATHEMAIL:
    case THEHDELVTOEMAIL:
    case THEHREPLYTOEMAIL:
    case THEHLUNSUBSCREMAIL:
    case THEHLSUBSCREMAIL:
    case THEHLPOSTEMAIL:
    case THEHLHELPEMAIL:
    case THEHLOWNEREMAIL:
    case THEHMLISTEMAIL:
    case THEXSENDEREMAIL:
      return true;
    default:
      return type >= THEHAPPARTOEMAIL && type <= THEHXLOOPEMAIL;
  }
}

constexpr bool is_ipv4_type(int type) {
  return type == THEIP || type == THEIPDOMAIN || type == THEIPTEXT || type == THEORIGIP ||
         type == THEXSENDERIP;
}

// Derived tokens of an e-mail or URL type: user, domain and IP types (0 when
// there is none).
struct DerivedTypes {
  int source;
  int user;
  int domain;
  int ip;
};

inline constexpr DerivedTypes kDerived[] = {
    {THEFROMEMAIL, THEFROMUSER, THEHFROMDOMAIN, THEHFROMIP},
    {THEHEADERTOEMAIL, THEHEADERTOUSER, THEHTODOMAIN, THEHTOIP},
    {THERCPTTOEMAIL, THERCPTTOUSER, THERCPTTODOMAIN, THERCPTTOIP},
    {THESMTPFROMEMAIL, THESMTPFROMUSER, THESMTPFROMDOMAIN, THESMTPFROMIP},
    {THESENDEREMAIL, THESENDERUSER, THEHSENDERDOMAIN, THEHSENDERIP},
    {THEHRSENDEREMAIL, THEHRSENDERUSER, THEHRSENDERDOMAIN, THEHRSENDERIP},
    {THEHRFROMEMAIL, THEHRFROMUSER, THEHRFROMDOMAIN, THEHRFROMIP},
    {THEHRTOEMAIL, THEHRTOUSER, THEHRTODOMAIN, THEHRTOIP},
    {THEHENVFROMEMAIL, THEHENVFROMUSER, THEHENVFROMDOMAIN, THEHENVFROMIP},
    {THEHENVSENDEREMAIL, THEHENVSENDERUSER, THEHENVSENDERDOMAIN, THEHENVSENDERIP},
    {THEHRETPATHEMAIL, THEHRETPATHUSER, THEHRETPATHDOMAIN, THEHRETPATHIP},
    {THEHDELVTOEMAIL, THEHDELVTOUSER, THEHDELVTODOMAIN, THEHDELVTOIP},
    {THEHREPLYTOEMAIL, THEHREPLYTOUSER, THEHREPLYTODOMAIN, THEHREPLYTOIP},
    {THEHLUNSUBSCREMAIL, THEHLUNSUBSCRUSER, THEHLUNSUBSCRDOMAIN, THEHLUNSUBSCRIP},
    {THEXSENDEREMAIL, THEXSENDERUSER, THEHXSENDERDOMAIN, THEHXSENDERIP},
    {THEMAIL, 0, THEDOMAIN, THEIPDOMAIN},
    {THEANCHORMAIL, 0, THEANCHORDOMAIN, THEANCHORIPDOMAIN},
    {THEURL, 0, THEDOMAIN, THEIPDOMAIN},  // THEIP6DOMAIN for an IPv6 host
    {THEURLREL, 0, THEDOMAINSEQ, THEIPDOMAINSEQ},
    {THEHLUNSUBSCRURL, 0, THEHLUNSUBSCRDOMAIN, THEHLUNSUBSCRIP},
    {THEANCHORURL, 0, THEANCHORDOMAIN, THEANCHORIPDOMAIN},
};

// A token of this type may derive others (it is the source of a row of
// kDerived); extract_derivative looks at no other, unless a user token's
// domain is due.
constexpr bool derives_from(int type) {
  for (const DerivedTypes &d : kDerived)
    if (d.source == type) return true;
  return false;
}

// Types with a case of their own in convert_token's switch.
inline constexpr int kOwnCase[] = {
    THERCPTTOUSER, THESMTPFROMUSER, THECHAR,     THEMSGID,    THEHLID,      THEXTIP,
    THEIP6DOMAIN,  THEDOMAINUTF8,   THEDOMAINTEXT, THEPHONE,  THERFATOM,    THERFDOMAIN,
    THERFIP,       THERFIP6,        THEBYIP,     THEBYDOMAIN, THEBYDOMAINX, THEVIAATOM,
    THEWITHATOM,   THEIDATOM,       THEFOREMAIL};

// convert_token's dispatch for one type: the switch's cases, the IPv4 and
// e-mail types, then the lower-cased words.
constexpr ConvertKind kind_of(int type) {
  if (type == THEWORD || type == THENumbersSeq) return kConvertOrdinary;
  for (int own : kOwnCase)
    if (type == own) return kConvertOwn;
  if (is_ipv4_type(type) || is_email_type(type)) return kConvertOwn;
  if (is_lowered_word(type)) return kConvertWord;
  return kConvertKeep;
}

}  // namespace convert_types
#endif

#endif /* QELSDK_CONVERT_INTERNAL_H */
