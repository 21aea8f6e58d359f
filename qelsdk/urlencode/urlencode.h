/*
 * URL library: turns URLs into text that can stand inside DNS names and
 * back, normalises URLs, and seals recipient addresses.
 *
 *   - Hexadecimal labels (encode_sbl, decode_sbl): binary requests of the
 *     block-list query protocol inside query names.
 *   - Escaped labels (escape_url, escape_url_lower, unescape_url): URL text
 *     as pseudo-domain labels ("_" and two hexadecimal digits per byte that
 *     is not a letter, digit or "-").
 *   - Encrypted URLs (encode_url, decode_url): the site stays readable, the
 *     path is enciphered with Blowfish-CBC and written as hexadecimal labels.
 *   - Blowfish (blowfish_set_key, blowfish_encrypt, blowfish_decrypt): the
 *     64-bit block cipher in CBC mode.
 *   - URL parsing (parse_url) and URL-to-domain conversion (url_to_domain,
 *     url_to_domain_ext); the site and path normalisers they use
 *     (url_domain_deobfuscate, url_path_deobfuscate, urlsym_deobfuscate).
 *   - Recipient tokens (rcpt_to_*): a recipient and the time the token was
 *     made, enciphered under the caller's key.
 *   - Pseudo-domains (psdomain_*, url_to_psdomain*): URLs under shared
 *     hosting services turned into domain-shaped names by downloaded
 *     transformation rules, and back.
 *
 * No authentication: the encrypted URL and recipient-token formats carry no
 * message authentication code. A successful decode does not prove who made
 * the text; it only shows that a few fixed fields check (one check nibble for
 * URLs, the time and suffix fields for tokens), which a forged or damaged
 * text passes by chance now and then.
 *
 * Every label these encoders write into a DNS name is at most 60 characters
 * long; they insert the "." separators themselves.
 *
 * Thread safety: no function keeps state between calls; all may run in
 * parallel on any threads. A BLOWFISH_KEY is written only by
 * blowfish_set_key and only read by everything else. Nothing here logs:
 * every outcome is a result code.
 */
#ifndef QELSDK_URLENCODE_H
#define QELSDK_URLENCODE_H

#include <stdint.h>

#include "qelsdk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Library version and revision. */
#define URLENC_VERSION 0x02010000u
#define URLENC_REVISION 18239

/* Results of the encoders and decoders. Values are part of the interface. */
#define URLENC_ERR_SPACE (-1) /* output does not fit, or no memory */
#define URLENC_ERR_NOMEM (-1) /* no memory for a work area */
#define URLENC_ERR_INPUT (-2) /* input unusable: bad text, bad lengths */
#define URLENC_ERR_SCAN (-13) /* parse_url: the URL text cannot be bound */

/* ------------------------------------------------------------------------
 * Blowfish
 * ------------------------------------------------------------------------ */

/* The expanded key: the P-array and the four S-boxes (box k at words
 * 256*k .. 256*k+255). Filled by blowfish_set_key; the caller owns it. */
typedef struct blowfish_key {
  uint32_t P[18];
  uint32_t S[1024];
} BLOWFISH_KEY;

/* Expands the first `len` bytes of `data` (only the first 72 take part, one
 * for each byte of the P-array) into `key` with the published key schedule.
 * REQUIRES: `key` non-null. A key needs at least one byte: with `len` < 1 or
 * a null `data` the schedule is cleared to all zeros, which no real key
 * gives. */
QELSDK_API void blowfish_set_key(BLOWFISH_KEY *key, int len, const unsigned char *data);

/* CBC encryption of `length` bytes of `in` into `out` under `schedule`, with
 * the 8-byte chaining vector `ivec`, which is updated to the last ciphertext
 * block. A `length` that is not a multiple of 8 is padded with zero bytes:
 * the call writes `length` rounded up to a multiple of 8 bytes. `in` and
 * `out` may be the same buffer. A `length` of 0 or less does nothing. */
QELSDK_API void blowfish_encrypt(const unsigned char *in, unsigned char *out, long length,
                                 const BLOWFISH_KEY *schedule, unsigned char *ivec);

/* CBC decryption, the inverse of blowfish_encrypt. With a `length` that is
 * not a multiple of 8 the last block is deciphered from a whole 8-byte input
 * block (so `in` must be readable up to the next multiple of 8) and only
 * the remaining `length` mod 8 bytes are written. */
QELSDK_API void blowfish_decrypt(const unsigned char *in, unsigned char *out, long length,
                                 const BLOWFISH_KEY *schedule, unsigned char *ivec);

/* ------------------------------------------------------------------------
 * Encoders and decoders
 * ------------------------------------------------------------------------ */

/* Common signature of the encoders. The input is the `site_len` bytes at
 * `url` (the site part) followed directly by the next `path_len` bytes (the
 * path part). The output is NUL-terminated text in `buf` of `buf_size`
 * bytes. Result: the text's length (0 or more), URLENC_ERR_SPACE when it
 * does not fit or a work area could not be allocated, URLENC_ERR_INPUT when
 * the input is unusable (negative lengths, a null pointer). `encode_data` is
 * the BLOWFISH_KEY for encode_url and ignored otherwise; `type` is ignored;
 * `unique` matters only to encode_url. A failing call may leave `buf` partly
 * written. */
typedef int (*url_encoder)(void *encode_data, int type, const char *url, int site_len,
                           int path_len, char *buf, int buf_size, int unique);

/* Hexadecimal labels: every input byte as two lower-case digits, a "."
 * before every further 60 digits (never at the end). Needs
 * 2n + (2n - 1) / 60 + 1 bytes for n >= 1 input bytes, 1 byte for none. */
QELSDK_API int encode_sbl(void *encode_data, int type, const char *url, int site_len,
                          int path_len, char *buf, int buf_size, int unique);

/* Decodes `len` characters of `buf` in place as digit pairs (a single "."
 * may stand before either digit of a pair and is skipped). Digits are not
 * validated: a character other than 0-9 and a-f counts as its code minus 55,
 * so A-F count 10-15. Sets *type to 0 (when `type` is non-null). Result: the
 * number of bytes written from the start of `buf` (no NUL is written), 0 for
 * `len` <= 0, URLENC_ERR_INPUT when the text ends inside a pair. */
QELSDK_API int decode_sbl(void *encode_data, int *type, char *buf, int len);

/* Escaped labels. Kept: letters, digits and "-" (escape_url), or lower-case
 * letters, digits and "-" (escape_url_lower). A "." is a label separator in
 * the site part and as the first character of the path part; every other
 * byte (later dots and "_" included) becomes "_" and two lower-case
 * hexadecimal digits. Processing stops at a NUL byte of the input. A "." is
 * inserted before any character that would make a label longer than 60.
 * Result: the text's length; when the text fills `buf` it is cut, its last
 * byte becomes the NUL and the result is `buf_size`. URLENC_ERR_SPACE for a
 * null `buf` or a `buf_size` below 1. */
QELSDK_API int escape_url(void *encode_data, int type, const char *url, int site_len,
                          int path_len, char *buf, int buf_size, int unique);
QELSDK_API int escape_url_lower(void *encode_data, int type, const char *url, int site_len,
                                int path_len, char *buf, int buf_size, int unique);
/* The worker of the two above: `lower_flag` 1 keeps only lower-case letters. */
QELSDK_API int escape_url_int(void *encode_data, int type, const char *url, int site_len,
                              int path_len, char *buf, int buf_size, int unique, int lower_flag);

/* Decodes `len` bytes of escaped-label text in place and NUL-terminates it.
 * "_" and two hexadecimal digits (either case; a single "." may stand before
 * each digit) give one byte. The first decoded byte 1 or 2 is a type marker:
 * it is stored in *type instead of the text, and every later "." of the
 * text is dropped. *type is 0 when there is no marker.
 * REQUIRES: `buf` holds `len` + 1 bytes (the NUL may follow the text).
 * Result: the decoded length, or URLENC_ERR_INPUT for an invalid or cut-off
 * escape, a NUL byte inside the text or a negative `len`. */
QELSDK_API int unescape_url(void *encode_data, int *type, char *buf, int len);

/* Encrypted URL: the site part, "-", then the path enciphered (Blowfish-CBC
 * under the BLOWFISH_KEY `encode_data`, all-zero initial vector) and written
 * as hexadecimal labels. Without a site part the text is the hexadecimal
 * part alone. The plaintext is one check byte (0xF0, or with `unique`
 * non-zero a random low half from getrandom and its complement as the high
 * half) followed by the path, cut to fit `buf`. URLENC_ERR_INPUT also when
 * a non-empty site part has no "." before its last character, or has a
 * label longer than 60 characters (59 for the last one, which "-" joins). */
QELSDK_API int encode_url(void *encode_data, int type, const char *url, int site_len,
                          int path_len, char *buf, int buf_size, int unique);

/* Restores an encrypted URL in place: the text after the last "-" (the
 * whole text without one) is deciphered under the BLOWFISH_KEY
 * `encode_data` and put in place of the "-" and what follows it, up to its
 * first zero byte. The result is NUL-terminated; *type is not written.
 * Result: the restored length; URLENC_ERR_INPUT for a "-" at index 0, fewer
 * than 16 characters of hexadecimal part, a pair cut off, a byte count that
 * is not a multiple of 8, or a wrong check byte; URLENC_ERR_NOMEM when a
 * work area for a long text cannot be allocated. */
QELSDK_API int decode_url(void *encode_data, int *type, char *buf, int len);

/* ------------------------------------------------------------------------
 * URL parsing
 * ------------------------------------------------------------------------ */

/* Parts to keep (flags of parse_url). */
#define URL_PART_PROTO 1u
#define URL_PART_LOGIN 2u
#define URL_PART_WWW 4u
#define URL_PART_SITE 8u
#define URL_PART_PORT 16u
#define URL_PART_PATH 32u
#define URL_PART_ALL 63u

/* Token numbers of the URL scanner and of url_get_next_token. */
#define URL_TOK_WWW 100
#define URL_TOK_SITE 102
#define URL_TOK_PATH 103
#define URL_TOK_PROTO 104
#define URL_TOK_SITE_ADDR 105 /* site written as a dotted-decimal address */
#define URL_TOK_SITE_NAME 106 /* site written as a lower-case name */
#define URL_TOK_PATH_DONE 107 /* path after normalisation */
#define URL_TOK_PORT 108
#define URL_TOK_LOGIN 109
#define URL_TOK_FRAGMENT 110
#define URL_TOK_END 1000

/* One parsed URL. The caller owns it and `url_full`; it sets the three
 * buffer fields (normally `url_full_len` 0) and clears every other field
 * before parse_url. Parts are written one after the other into `url_full`
 * in the order protocol, login, www, site, port, path; a part that is not
 * asked for or not present keeps a null pointer and length 0. */
typedef struct url_data {
  int url_full_len;  /* bytes of `url_full` in use; writing starts there */
  int url_full_size; /* size of `url_full` in bytes */
  char *url_full;    /* output buffer */
  char *proto;       /* for example "http://" as written in the URL */
  int proto_len;
  char *login; /* "user:password@" */
  int login_len;
  char *www; /* "www." for a recognised www prefix (length at most 4) */
  int www_len;
  char *site; /* lower-case host name, or a dotted-decimal address */
  int site_len;
  char *port; /* decimal digits after the ":" that precedes them */
  int port_len;
  char *path; /* normalised path, query and in-path "#" text */
  int path_len;
  int error; /* 0, URLENC_ERR_NOMEM or URLENC_ERR_SCAN */
} url_data;

/* Splits `url_len` bytes of `url` (need not be NUL-terminated) into its
 * parts and writes the parts selected by `flags`, normalised, into
 * `data->url_full`: the site in lower case or as a dotted-decimal address,
 * percent escapes and decimal references decoded, unsafe path bytes escaped
 * as "%" and two lower-case digits. The default port of the protocol (80,
 * 443, 21) is dropped. Parsing stops at the first control character, space
 * or byte from 0x7F up where a site, port or path would begin. A full
 * buffer is no error: the text is cut and still NUL-terminated. Work is
 * linear in `url_len`. `data->error` becomes URLENC_ERR_NOMEM when the copy
 * of a long URL cannot be allocated or the scan runs out of memory, and
 * URLENC_ERR_SCAN for a negative
 * `url_len` or a null `url` with a positive length. A null `data` does
 * nothing; a null `url_full`, a size below 1 or a `url_full_len` outside
 * 0 .. size-1 writes nothing. */
QELSDK_API void parse_url(url_data *data, const char *url, int url_len, unsigned flags);

/* The scanner working state of one parse_url call (internal layout). */
typedef struct url_scanner url_scanner;

/* Processes the scanner's tokens into `data` until the end of the URL or a
 * full output buffer; returns URL_TOK_END and leaves it in *lex. `*len` is
 * working storage for token lengths. Reached through parse_url. */
QELSDK_API int url_get_next_token(url_scanner *scanninfo, url_data *data, int *lex, int *len,
                                  unsigned flags);

/* The generated URL scanner: the next token number of the scanner state
 * `scanner` (the lexer state inside a url_scanner). Reached through
 * parse_url. */
QELSDK_API int yyurllex(void *scanner);

/* Parses `url` keeping the www prefix, the site and the path, and hands them
 * to `encoder` (site part: "www." and the site; path part: the path).
 * Result: the encoder's result; URLENC_ERR_INPUT when the site part has 3
 * characters or fewer (a URL without a site) or `encoder` is null;
 * URLENC_ERR_NOMEM when a work area cannot be allocated; parse errors
 * unchanged. */
QELSDK_API int url_to_domain_ext(url_encoder encoder, void *encoder_data, int type,
                                 const char *url, int url_len, char *buf, int buf_size,
                                 int unique_flag);

/* url_to_domain_ext with encode_url under `key` (type 1). */
QELSDK_API int url_to_domain(BLOWFISH_KEY *key, const char *url, int url_len, char *buf,
                             int buf_size, int unique_flag);

/* Site normaliser: decodes the `*len` bytes of `txt` into `p` (at most
 * `buflen` bytes of room, then a NUL): percent escapes and decimal
 * references decoded, ASCII letters lowered. A decoded text that reads as
 * an IPv4 address in the numbers-and-dots notation (octal, hexadecimal and
 * short forms, an optional "::" or "::ffff:" prefix) is written as dotted
 * decimal when that fits the room left. On return *len is the output
 * length. Result: URL_TOK_SITE_ADDR or URL_TOK_SITE_NAME.
 * REQUIRES: `p` holds `buflen` + 1 bytes. */
QELSDK_API int url_domain_deobfuscate(char *p, char *txt, int buflen, int *len);

/* Path normaliser: decodes the `*len` bytes of `txt` into `p` (at most
 * `buflen` bytes of room, then a NUL when anything was written). Decoded
 * bytes that are letters, digits, "/" or one of ?;:@&=$-_.+!*'(),~ are kept;
 * other decoded bytes are written as "%" and two lower-case digits when
 * more than three bytes of room are left, else dropped. On return *len is
 * the output length. Result: URL_TOK_PATH_DONE.
 * REQUIRES: `p` holds `buflen` + 1 bytes. */
QELSDK_API int url_path_deobfuscate(char *p, char *txt, int buflen, int *len);

/* One unit of the normalisers: decodes the unit at *txt (a NUL-terminated
 * text) into `p`, advances *txt past it and decreases *buflen by the room
 * used. `dom_part` is 1 for a site, 0 for a path.
 * REQUIRES: *buflen >= 1. */
QELSDK_API void urlsym_deobfuscate(char *p, int *buflen, char **txt, int dom_part);

/* ------------------------------------------------------------------------
 * Recipient tokens
 * ------------------------------------------------------------------------ */

/* Buffer size (NUL included) of the long token for a recipient of `len`
 * bytes: ceil(4T/3) + 1 with T = len + 7 rounded up to a multiple of 8.
 * 0 for a negative `len` or one whose token would not fit an int. */
QELSDK_API int rcpt_to_encrypt_length(int len);

/* Long token: the UTC time (seconds of the day, day of the year, year minus
 * 2000) and the NUL-terminated `user`, enciphered and written in Base64
 * (RFC 4648 alphabet, no "=" padding) into `outstr`, NUL-terminated. To
 * decode, `user` must end in "-" and one of the letters "h", "s", "x".
 * An `outstr` shorter than rcpt_to_encrypt_length(strlen(user)) gets the
 * empty text (nothing when `outlen` < 1); null pointers do nothing. */
QELSDK_API void rcpt_to_encrypt(const char *user, char *outstr, int outlen, BLOWFISH_KEY *key);

/* Decodes the first `inlen` characters of a long token into `outstr`
 * (which must hold at least `inlen` bytes): the recipient text, suffix
 * included, NUL-terminated; *hours (when non-null) gets the token's age in
 * whole hours. Result: the recipient's length, or 0 when the token is
 * rejected (`inlen` <= 10, a deciphered length that is not a multiple of
 * 8, fewer than two bytes after the header, a time field out of range, no
 * "-" and suffix letter). `outstr` may be written before a rejection. */
QELSDK_API int rcpt_to_decrypt(const char *in, char *outstr, int inlen, BLOWFISH_KEY *key,
                               int *hours);

/* Buffer size of the short token: 17 (16 digits and the NUL). */
QELSDK_API int rcpt_to_encrypt_length_16(int len);

/* Short token: the first four bytes of `user` (fewer when it is shorter,
 * zero-filled), the suffix code (1 for "h", 0 for "s", 2 otherwise), the
 * second of the minute and the packed UTC hour, day of the year and years
 * since 1900, as one enciphered block in 16 lower-case hexadecimal digits
 * and a NUL in `outstr` (17 bytes). Null pointers do nothing. */
QELSDK_API void rcpt_to_encrypt_16(const char *user, char suffix, char *outstr,
                                   BLOWFISH_KEY *key);

/* Decodes a short token of `inlen` characters (only the first 16 are read;
 * `inlen` must exceed 16): the four recipient bytes and a NUL go to `outstr`
 * (5 bytes), the suffix letter to *out_suffix, the age in whole hours to
 * *out_hours. Result: 1 for a valid token, 0 when rejected (hour above 23,
 * day above 365, recipient bytes that are not letters, digits, "-", "." or
 * NUL). */
QELSDK_API int rcpt_to_decrypt_16(const char *in, char *outstr, int inlen, char *out_suffix,
                                  BLOWFISH_KEY *key, int *out_hours);

/* 1 when each of the `dom_len` bytes is an ASCII letter, digit, "-", "." or
 * NUL (also for `dom_len` <= 0), else 0. */
QELSDK_API int domain_isascii(char *dom_name, int dom_len);


/* ------------------------------------------------------------------------
 * Pseudo-domains
 *
 * A pseudo-domain is a domain-shaped name built from the parts of a URL that
 * identify one site on a shared hosting service (a hoster). A handle holds
 * transformations (a PCRE expression and a program of steps, under a
 * numeric id) and hosters (a domain and the id of its transformation); id 0
 * is the default transformation for hosts under no hoster.
 *
 * Thread safety: a filled handle is only read by the conversions and
 * psdomain_domain_is_hoster, which may run in parallel on one handle.
 * Adding transformations or hosters and closing the handle must not overlap
 * any other call on that handle. Nothing here logs.
 * ------------------------------------------------------------------------ */

typedef struct psdom *PSDOM;
typedef struct psdom_init *PSDOM_INIT;
typedef uint32_t htype_t; /* transformation id (hoster type) */
typedef uint32_t hlen_t;  /* length of a hoster name in bytes */

/* Results of the pseudo-domain calls. Values are part of the interface. */
#define PSDOM_OK 0
#define PSDOM_ERR 1
#define PSDOM_PARSE 2            /* rule text or entry does not parse */
#define PSDOM_INVPARAM 3         /* bad argument, unknown id, missing value */
#define PSDOM_NMEM 4             /* no memory, or a buffer too small */
#define PSDOM_FILE 5             /* the rule file cannot be opened */
#define PSDOM_NOMATCH 6          /* no match, the hoster's main page, bad URL */
#define PSDOM_TOOMANYMATCHES 7   /* match vector too small or match limit hit */
#define PSDOM_REGEXP 8           /* an expression does not compile or fails */
#define PSDOM_INVINSTRUCTION 9   /* a program step the executer lacks */
#define PSDOM_NOHOSTER 10        /* no hoster and no default transformation */

/* Identities of a rule-loading error (psdom_error_ctx.err_id). */
typedef enum {
  PSDOM_EXT_OK = 0,
  PSDOM_EXT_UNEXPECTED_TOKEN = 1,
  PSDOM_EXT_FILE = 2,
  PSDOM_EXT_NMEM = 3,
  PSDOM_EXT_SCANNER_INIT = 4,
  PSDOM_EXT_REGEXP = 5
} PSDOM_EXT_ERR;

/* Where loading rules failed: a message ("Unexpected token", "Cannot open
 * file ..."), its identity, the line (counted from 1; -1 when none), the
 * text of the offending token (cut to 63 bytes) and its byte offset in the
 * input (-1 when none). */
typedef struct psdom_error_ctx {
  char err_info[128];
  PSDOM_EXT_ERR err_id;
  int lineno;
  char err_token[64];
  long err_offset;
} psdom_error_ctx;

/* Version 0x02010000 and revision 18239 of the library. */
QELSDK_API int domainencode_version(void);
QELSDK_API int domainencode_rev(void);

/* Creates a handle, loading the rule file `hosters_file` when it is neither
 * null nor empty. Returns the handle, or null with *error set (PSDOM_NMEM,
 * PSDOM_PARSE, PSDOM_FILE or PSDOM_REGEXP) and, when `err_ctx` is given,
 * the reason in it. On success *error is left as it was. The caller frees
 * the handle with psdomain_close. REQUIRES: `error` non-null. */
QELSDK_API PSDOM psdomain_init_ext(const char *hosters_file, int *error, psdom_error_ctx *err_ctx);
QELSDK_API PSDOM psdomain_init(const char *hosters_file, int *error);

/* Frees the handle with its hosters and transformations; null accepted. */
QELSDK_API void psdomain_close(PSDOM handle);

/* Maximum pseudo-domain length of url_to_psdomain (230 after creation);
 * PSDOM_INVPARAM outside 1 .. 253, nothing changed. */
QELSDK_API int psdomain_set_max_psdom_len(PSDOM handle, int max_len);

/* PCRE match and recursion limit for expressions compiled into the handle
 * from now on (default 100000); 0 or less: PSDOM_INVPARAM. An expression
 * that reaches its limit answers PSDOM_TOOMANYMATCHES. */
QELSDK_API int psdomain_set_match_limit(PSDOM handle, long limit);

/* Starts adding transformations one by one; null when no memory. The
 * caller ends it with psdomain_incremental_close. The _ext form reports
 * the reason of the last refused entry in `err_ctx` (kept by pointer; it
 * must outlive the incremental state). */
QELSDK_API PSDOM_INIT psdomain_incremental_init(PSDOM handle);
QELSDK_API PSDOM_INIT psdomain_incremental_init_ext(PSDOM handle, psdom_error_ctx *err_ctx);

/* Compiles the transformation `expr` (PCRE, caseless and dot-all) with the
 * program `prog` under `id` into the handle; an id already present is not
 * refused (the new one stands beside the old). Returns PSDOM_OK;
 * PSDOM_PARSE when the texts do not parse or hold a CR, LF, TAB or NUL
 * byte; PSDOM_REGEXP when the expression does not compile;
 * PSDOM_INVINSTRUCTION for an unknown program step; PSDOM_INVPARAM for a
 * null state. A refused entry stores nothing. */
QELSDK_API int psdomain_add_transform_entry(PSDOM_INIT init, htype_t id, const char *expr,
                                            unsigned expr_len, const char *prog,
                                            unsigned prog_len);

/* Ends an incremental load and frees its state; the transformations stay in
 * the handle. Null accepted. */
QELSDK_API void psdomain_incremental_close(PSDOM_INIT init);

/* Registers the hoster `name` (`len` bytes) for the transformation `type`.
 * PSDOM_INVPARAM when that transformation does not exist, the name is null
 * or `len` is 0; PSDOM_NMEM when memory runs out. */
QELSDK_API int psdomain_add_hoster_entry(PSDOM handle, const char *name, hlen_t len, htype_t type);

/* The pseudo-domain of the URL (`url_len` bytes). On PSDOM_OK *result is a
 * new NUL-terminated text of *result_len characters, freed with
 * psdomain_free_result; on any other result *result is null and
 * *result_len 0. PSDOM_INVPARAM for null arguments or a URL without a
 * host; PSDOM_NOMATCH also for a URL that does not parse. */
QELSDK_API int url_to_psdomain(PSDOM handle, const char *url, int url_len, char **result,
                               int *result_len);

/* The same for a URL whose hoster `hoster` (`hoster_len` bytes) and
 * transformation id the caller already knows; the maximum length is 230.
 * PSDOM_INVPARAM when no transformation has that id. */
QELSDK_API int url_to_psdomain_with_ht(PSDOM handle, const char *url, int url_len,
                                       const char *hoster, hlen_t hoster_len, htype_t type,
                                       char **result, int *result_len);

/* Frees a result of the two conversions; null accepted. */
QELSDK_API void psdomain_free_result(char *result);

/* 1 when `domain` (NUL-terminated) or one of its suffixes that begins
 * after a "." is a registered hoster, else 0 (also for null arguments). */
QELSDK_API int psdomain_domain_is_hoster(PSDOM handle, const char *domain);

/* Turns a pseudo-domain back into a URL: "http://", the decoded
 * pseudo-domain with its character at position `hoster_len` (the end of
 * the hoster's domain) made a "/", NUL-terminated in `out` (`out_size`
 * bytes). PSDOM_NMEM when `out` cannot hold 7 + `psd_len` + 1 bytes;
 * PSDOM_PARSE when the text does not decode or is not longer than the
 * hoster's domain; PSDOM_INVPARAM for null arguments. */
QELSDK_API int psdomain_to_url_simple(const char *psd, unsigned psd_len, const char *hoster,
                                      int hoster_len, char *out, int out_size);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_URLENCODE_H */
