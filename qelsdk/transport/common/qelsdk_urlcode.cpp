// Form-style URL encoding and decoding.

#include "qelsdk_urlcode.h"

#include <stdlib.h>
#include <string.h>

#include "qelsdk_coding_internal.h"

extern "C" {

char *simple_url_encode(const char *input_str) {
  if (input_str == nullptr) return nullptr;
  const size_t n = strlen(input_str);
  // In the worst case every byte turns into "%XX", so three bytes per input byte plus the NUL let
  // the loop write without bounds checks.
  char *out = static_cast<char *>(malloc(n * 3 + 1));
  if (out == nullptr) return nullptr;
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  char *o = out;
  for (size_t i = 0; i < n; ++i) {
    // Unsigned, so that for bytes from 0x80 up c >> 4 stays within 8..15 and can index kUpperHex;
    // 0xE9 gives "%E9".
    const unsigned char c = static_cast<unsigned char>(input_str[i]);
    if (qelsdk_ascii_isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      *o++ = static_cast<char>(c);
    } else if (c == ' ') {
      *o++ = '+';
    } else {
      *o++ = '%';
      *o++ = kUpperHex[c >> 4];
      *o++ = kUpperHex[c & 15];
    }
  }
  *o = '\0';
  return out;
}

char *simple_url_decode(const char *input_str) {
  if (input_str == nullptr) return nullptr;
  const size_t n = strlen(input_str);
  // Each pass below writes one byte and consumes at least one, so the output cannot outgrow the
  // input.
  char *out = static_cast<char *>(malloc(n + 1));
  if (out == nullptr) return nullptr;
  char *o = out;
  for (size_t i = 0; i < n;) {
    const char c = input_str[i];
    if (c == '+') {
      *o++ = ' ';
      ++i;
    } else if (c == '%') {
      ++i;
      unsigned value = 0;
      for (int digits = 0; digits < 2 && i < n; ++digits) {
        const int d = qelsdk_hex_value(static_cast<unsigned char>(input_str[i]));
        // The character that is not a digit stays unread for the outer loop: "%4+" gives byte 4,
        // then a blank.
        if (d < 0) break;
        value = value * 16 + static_cast<unsigned>(d);
        ++i;
      }
      *o++ = static_cast<char>(value);
    } else {
      *o++ = c;
      ++i;
    }
  }
  *o = '\0';
  return out;
}

}  // extern "C"
