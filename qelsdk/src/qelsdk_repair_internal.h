/*
 * Repairs the token loop applies to lexemes before they become tokens: a
 * relative URL tried as an absolute web address, a domain with non-ASCII
 * letters converted to its ASCII (punycode) form, an obfuscated domain
 * cleaned, and the rejection of a lexeme that fails its checks (its
 * separators are masked and it is scanned again as ordinary text).
 *
 * Thread safety: the functions touch only their arguments and the scanner
 * passed in; a scanner is used by one thread at a time.
 */
#ifndef QELSDK_REPAIR_INTERNAL_H
#define QELSDK_REPAIR_INTERNAL_H

#include "qelsdk_scanner_internal.h"
#include "qelsdk_url.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest domain label kept by deobfuscate_domain (RFC 1035, 2.3.4). */
#define QELSDK_DOMAIN_LABEL_MAX 63
/* Most code points of one label that process_international_symbol_domain
 * converts; a longer label fails the conversion. */
#define QELSDK_IDN_LABEL_MAX 1024

/* Fills `url` when "http://" followed by the first 1,017 bytes of text is a
 * valid web address with a host (not flagged invalid), then takes the
 * "http://" out again: proto URL_PROTO_UNKNOWN, no protocol part, the text
 * cut at `len` bytes when its normalised form is longer, every part inside
 * the cut text. Returns 1 when `url` was filled, 0 when it is untouched (not
 * a web address, a result of at most 7 characters, null arguments).
 * `sdk` (may be null) supplies the top-level-domain check. */
int try2fix_URLREL(struct qel_sdk *sdk, qelsdk_url *url, const char *text, int len);

/* Converts the UTF-8 domain text[0..len) label by label: a label of ASCII
 * bytes is copied unchanged, any other label becomes "xn--" and the punycode
 * of its lower-cased code points. On entry *out_len is the capacity of out
 * (the NUL included); on return it is the length written (NUL-terminated),
 * or 0 on failure: a label that does not fit (logged), a failing encoder
 * (logged), invalid UTF-8 or a label of more than QELSDK_IDN_LABEL_MAX code
 * points. REQUIRES: out_len is not null. */
void process_international_symbol_domain(const char *text, int len, char *out, int *out_len);

/* Cleans a domain in place: letters (lowered), digits, "-" and "_" are kept,
 * "." separates labels, every other byte is dropped. Returns 0 and stores
 * the new length (text NUL-terminated, so text needs room for one more byte
 * than *len) when the result has at least one dot, no empty label between
 * two dots and no label above QELSDK_DOMAIN_LABEL_MAX characters; else 1
 * (also for an empty text). */
int deobfuscate_domain(char *text, int *len);

/* Separator masking of a rejected lexeme of `type`: every separator of the
 * type (only the first when reject_replace_all is 0) in text[0..len) is
 * recorded in the scanner's reject_chars (at most 32) and replaced by its
 * substitute_ch. Returns 0 when something was replaced, 1 when the type has
 * no separators to mask, 2 when the text holds none. */
int reject_mask_separators(qel_scanner *s, char *text, int len, int type);

/* Rejects the lexer's current lexeme as a lexeme of `type`: masks its
 * separators and pushes the whole lexeme back, so that the lexer scans it
 * again as ordinary text (THECHAR restores the masked separators). Returns
 * 0 with *len set to 0 when it was pushed back, else the code of
 * reject_mask_separators. REQUIRES: the lexeme is the last one the scanner's
 * lexer returned. */
int reject_token(qel_scanner *s, int *len, int type);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_REPAIR_INTERNAL_H */
