/*
 * Punycode (RFC 3492): the ASCII-compatible encoding of the labels of
 * internationalised domain names ("bücher" <-> "bcher-kva"; the "xn--"
 * prefix of IDNA is the caller's business).
 *
 * Parameters of the Bootstring instance: base 36, tmin 1, tmax 26, skew 38,
 * damp 700, initial bias 72, initial n 128, delimiter '-'. All arithmetic is
 * unsigned 32-bit and every step that could wrap is checked first.
 *
 * Thread safety: no state; safe for concurrent use.
 */
#ifndef QELSDK_PUNYCODE_H
#define QELSDK_PUNYCODE_H

#include "qelsdk_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One Unicode code point (or any 32-bit value handed to the encoder). */
typedef unsigned int punycode_uint;

/* Results of the encoder and the decoder. Values are part of the interface. */
enum punycode_status {
  punycode_success = 0,
  punycode_bad_input = 1,   /* input is not valid Punycode */
  punycode_big_output = 2,  /* output does not fit in the capacity given */
  punycode_overflow = 3     /* the input needs wider integers than 32 bits */
};

/*
 * Encodes `input_length` code points of `input` as Punycode.
 *
 * `case_flags` (may be null) holds one byte per code point: non-zero asks for
 * the upper-case form of a basic letter, or of the last digit of the
 * encoding of a non-basic code point; zero for the lower-case form. Without
 * flags basic code points are copied unchanged and digits are lower case.
 *
 * REQUIRES: `output_length` non-null; on entry *output_length is the
 * capacity of `output` in bytes. On punycode_success it receives the number
 * of bytes written (no NUL terminator). On any other result *output_length
 * and the content of `output` are unspecified.
 * Returns punycode_success, punycode_big_output, punycode_overflow, or
 * punycode_bad_input for null pointers with a non-zero length.
 */
QELSDK_API enum punycode_status qelsdk_punycode_encode(
    punycode_uint input_length, const punycode_uint *input,
    const unsigned char *case_flags, punycode_uint *output_length,
    char *output);

/*
 * Decodes `input_length` bytes of Punycode text into code points.
 *
 * `case_flags` (may be null) receives one byte per code point: 1 when the
 * code point was written in upper case (a basic letter, or the last digit of
 * a non-basic code point), else 0.
 *
 * REQUIRES: `output_length` non-null; on entry *output_length is the
 * capacity of `output` (and of `case_flags`) in code points. On
 * punycode_success it receives the number of code points written.
 * Returns punycode_success; punycode_bad_input for a non-basic byte before
 * the last delimiter, an invalid digit, a truncated code, a decoded value
 * that is a basic code point or lies beyond U+10FFFF, or null pointers;
 * punycode_big_output when the capacity is too small; punycode_overflow
 * when the code needs wider integers than 32 bits.
 */
QELSDK_API enum punycode_status qelsdk_punycode_decode(
    punycode_uint input_length, const char *input,
    punycode_uint *output_length, punycode_uint *output,
    unsigned char *case_flags);

#ifdef __cplusplus
}
#endif

#endif /* QELSDK_PUNYCODE_H */
