/*
 * Part decoders of the pattern scanner: the transfer decoders of MIME body
 * parts (base64, quoted-printable and the identity decoder), the boundary
 * check that ends a part at the next delimiter line of the innermost open
 * boundary, and the RFC 2047 decoder of header values.
 *
 * The transfer decoders share one form so that the message walk keeps a
 * part's decoder as a plain function pointer:
 *
 *   int decode(char *out, char *in, int inlen, p_scanner *scanninfo,
 *              char **next, size_t *read)
 *
 * - returns the number of bytes written to `out`; never fails: bytes that
 *   cannot be decoded are skipped (base64) or copied (quoted-printable);
 * - `out` may be `in` or lie before it: a decoder writes at most as many
 *   bytes as it has read, so decoding in place is safe;
 * - `scanninfo` gives the open boundaries; NULL means no boundary check;
 * - `next` (optional) receives where decoding stopped: after the delimiter
 *   line when a boundary ended the part, else the end of the input;
 * - `read` (optional) receives the input bytes consumed and selects chunked
 *   mode (whole units only: a base64 group cut by the end of the input, or a
 *   quoted-printable '=' that is not a valid escape, ends the decoding and is
 *   not consumed).
 *
 * All functions work in one pass without allocation and are safe to call
 * from any thread on distinct data.
 */
#ifndef QELSDK_PSDK_DECODE_INTERNAL_H
#define QELSDK_PSDK_DECODE_INTERNAL_H

#include <stddef.h>

#include "psdk_scanner_internal.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*psdk_decoder)(char *out, char *in, int inlen, p_scanner *scanninfo, char **next,
                            size_t *read);

int psdk_base64_decode(char *out, char *in, int inlen, p_scanner *scanninfo, char **next,
                       size_t *read);
int psdk_quotedpr_decode(char *out, char *in, int inlen, p_scanner *scanninfo, char **next,
                         size_t *read);
/* Writes nothing: returns the length of the part in place (up to the
 * delimiter line or the end), which *read also receives. */
int psdk_dummy_decode(char *out, char *in, int inlen, p_scanner *scanninfo, char **next,
                      size_t *read);

/* Returns 1 when a delimiter line of the innermost boundary starts at *p
 * ("\r\n--" or "\n--" and the boundary, or "--" and the boundary when `bol`
 * is set and *p is not a line break), and moves *p past it and the line
 * breaks that follow; a closing delimiter ("--" after the boundary and a line
 * break) moves the boundary to the scanner's free list. Returns 0 otherwise
 * (also without a scanner or an open boundary). Never reads at or past
 * `end`. */
int psdk_decode_check_bound(p_scanner *scanninfo, char **p, const char *end, int bol);

/* Decodes the RFC 2047 encoded words of a header value into `outstr`: only
 * the decoded words, one after the other (the charset does not change the
 * bytes), NUL-terminated. At most outLen bytes are written in all, the NUL
 * included. Returns the number of decoded bytes; when no byte was decoded,
 * copies the value (from where the search ended) without a NUL and returns
 * its length, or -1 when it did not all fit; returns -2 for an encoded word
 * whose encoding letter is not B or Q or whose charset name is longer than
 * 63 characters. A malformed encoded word ends the search. With outLen 0
 * nothing is written and 0 returned; with no input an empty string. `psdk`
 * is not used. */
int psdk_rfc2047_decode_chunk(PSDK psdk, char *outstr, size_t outLen, const char *instr,
                              size_t inlen);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_PSDK_DECODE_INTERNAL_H */
