// z-base-32 codec: encoding, decoding and the DNS-label variants.
#include "network/base32.h"

#include <cstddef>
#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ybndrfg8ejkmcpqxot1uwisza345h769";
constexpr uint32_t kBitsPerChar = 5;
// A text split into labels has one dot in every kLabelStride characters:
// 63 characters of text, then the dot.
constexpr uint32_t kLabelStride = ZBASE32_LABEL_LEN + 1;

// Character value table: 0..31 for the alphabet, -1 for everything else.
// Built at compile time so concurrent decoders only read it.
struct ReverseTable {
  int8_t value[256];
  constexpr ReverseTable() : value() {
    for (int i = 0; i < 256; ++i) value[i] = -1;
    for (int i = 0; i < 32; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
};
constexpr ReverseTable kReverse;

// Decodes the characters of `text[0..n)` skipping the label dots when
// `labels`; the caller has checked that `out` holds zbase32_decoded_len of
// the characters plus a NUL.
int DecodeInto(const char* text, uint32_t n, bool labels, unsigned char* out) {
  uint32_t acc = 0;  // pending bits, right-aligned; never more than 12
  uint32_t bits = 0;
  uint32_t produced = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (labels && i % kLabelStride == ZBASE32_LABEL_LEN) {
      if (text[i] != '.') return ZBASE32_LABELS;
      continue;
    }
    const int v = kReverse.value[static_cast<unsigned char>(text[i])];
    if (v < 0) return ZBASE32_BAD_CHAR;
    acc = (acc << kBitsPerChar) | static_cast<uint32_t>(v);
    bits += kBitsPerChar;
    if (bits >= 8) {
      bits -= 8;
      out[produced++] = static_cast<unsigned char>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  // Spare bits left behind the whole bytes form one more byte, most
  // significant bits first.
  if (bits > 0) out[produced++] = static_cast<unsigned char>(acc << (8 - bits));
  out[produced] = '\0';
  return ZBASE32_OK;
}

}  // namespace

extern "C" {

uint32_t zbase32_divceil(uint32_t a, uint32_t b) {
  if (b == 0) return 0;
  return a / b + (a % b != 0 ? 1 : 0);
}

uint32_t zbase32_encoded_len(uint32_t n) {
  const uint64_t len = (static_cast<uint64_t>(n) * 8 + 4) / 5;
  return len > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(len);
}

uint32_t zbase32_decoded_len(uint32_t n) {
  return static_cast<uint32_t>((static_cast<uint64_t>(n) * 5 + 7) / 8);
}

int zbase32_encode_str(const unsigned char* data, uint32_t n, char* out, uint32_t* len) {
  if (data == nullptr || n == 0 || out == nullptr || len == nullptr || *len == 0)
    return ZBASE32_BAD_PARAM;
  const uint32_t need = zbase32_encoded_len(n);
  // The characters and the NUL; need == UINT32_MAX never fits.
  if (need == UINT32_MAX || *len < need + 1) {
    *len = need;
    return ZBASE32_SPACE;
  }
  uint32_t acc = 0;  // pending bits, right-aligned; never more than 12
  uint32_t bits = 0;
  uint32_t w = 0;
  for (uint32_t i = 0; i < n; ++i) {
    acc = (acc << 8) | data[i];
    bits += 8;
    while (bits >= kBitsPerChar) {
      bits -= kBitsPerChar;
      out[w++] = kAlphabet[(acc >> bits) & 0x1f];
    }
    acc &= (1u << bits) - 1;
  }
  if (bits > 0) out[w++] = kAlphabet[(acc << (kBitsPerChar - bits)) & 0x1f];
  out[w] = '\0';
  *len = w;
  return ZBASE32_OK;
}

int zbase32_decode_str(const char* text, uint32_t n, unsigned char* out, uint32_t* len) {
  if (text == nullptr || n == 0 || out == nullptr || len == nullptr || *len == 0)
    return ZBASE32_BAD_PARAM;
  const uint32_t need = zbase32_decoded_len(n);
  if (*len < need + 1) {
    *len = need;
    return ZBASE32_SPACE;
  }
  const int rc = DecodeInto(text, n, false, out);
  if (rc == ZBASE32_OK) *len = need;
  return rc;
}

int zbase32_encode(const unsigned char* data, uint32_t n, char* out, uint32_t* len) {
  if (data == nullptr || n == 0 || out == nullptr || len == nullptr || *len == 0)
    return ZBASE32_BAD_PARAM;
  const uint32_t capacity = *len;
  const int rc = zbase32_encode_str(data, n, out, len);
  if (rc != ZBASE32_OK) return rc;
  const uint32_t chars = *len;
  const uint32_t dots = zbase32_divceil(chars, ZBASE32_LABEL_LEN) - 1;
  // The dotted text and its NUL must fit (chars + dots < capacity).
  if (static_cast<uint64_t>(chars) + dots + 1 > capacity) return ZBASE32_LABELS;
  // Move each label right by the dots in front of it, last label first.
  out[chars + dots] = '\0';
  for (uint32_t label = dots; label > 0; --label) {
    const uint32_t from = label * ZBASE32_LABEL_LEN;
    const uint32_t size = (label == dots) ? chars - from : ZBASE32_LABEL_LEN;
    for (uint32_t k = size; k > 0; --k) out[from + label + k - 1] = out[from + k - 1];
    out[from + label - 1] = '.';
  }
  *len = chars + dots;
  return ZBASE32_OK;
}

int zbase32_decode(const char* text, uint32_t n, unsigned char* out, uint32_t* len) {
  if (text == nullptr || n == 0 || out == nullptr || len == nullptr || *len == 0)
    return ZBASE32_BAD_PARAM;
  // A dot at the very end would open an empty label.
  if (n % kLabelStride == 0) return ZBASE32_LABELS;
  const uint32_t chars = n - n / kLabelStride;
  const uint32_t need = zbase32_decoded_len(chars);
  if (*len < need + 1) {
    *len = need;
    return ZBASE32_SPACE;
  }
  const int rc = DecodeInto(text, n, true, out);
  if (rc == ZBASE32_OK) *len = need;
  return rc;
}

}  // extern "C"
