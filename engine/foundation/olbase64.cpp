#include "olbase64.h"

#include <array>
#include <cstdint>

namespace Orlinde {

namespace {

constexpr char kB64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Decoder classes per byte: 0..63 alphabet value, kPad for "=", kSkip for
// anything else. Built at compile time so concurrent first use is race-free.
constexpr uint8_t kPad = 255;
constexpr uint8_t kSkip = 254;

constexpr std::array<uint8_t, 256> make_b64_decode_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kSkip;
  for (uint8_t i = 0; i < 64; ++i) {
    t[static_cast<unsigned char>(kB64Alphabet[i])] = i;
  }
  t[static_cast<unsigned char>('=')] = kPad;
  return t;
}

constexpr std::array<uint8_t, 256> kB64Decode = make_b64_decode_table();

// Two Base64 characters for every 12-bit value, so the encoder does one
// lookup per 12 input bits.
constexpr std::array<char, 2 * 4096> make_b64_pair_table() {
  std::array<char, 2 * 4096> t{};
  for (int v = 0; v < 4096; ++v) {
    t[2 * v] = kB64Alphabet[v >> 6];
    t[2 * v + 1] = kB64Alphabet[v & 63];
  }
  return t;
}

constexpr std::array<char, 2 * 4096> kB64Pairs = make_b64_pair_table();

void encode_into(std::string& out, const unsigned char* in, size_t len) {
  out.clear();
  // 4 characters per 3 bytes, rounded up; no overflow below SIZE_MAX / 2.
  out.resize((len + 2) / 3 * 4);
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    const uint32_t v = (static_cast<uint32_t>(in[i]) << 16) |
                       (static_cast<uint32_t>(in[i + 1]) << 8) | in[i + 2];
    const char* hi = &kB64Pairs[2 * (v >> 12)];
    const char* lo = &kB64Pairs[2 * (v & 4095)];
    o[0] = hi[0];
    o[1] = hi[1];
    o[2] = lo[0];
    o[3] = lo[1];
    o += 4;
  }
  const size_t rest = len - i;
  if (rest == 1) {
    const uint32_t v = static_cast<uint32_t>(in[i]) << 16;
    *o++ = kB64Alphabet[v >> 18];
    *o++ = kB64Alphabet[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (rest == 2) {
    const uint32_t v = (static_cast<uint32_t>(in[i]) << 16) |
                       (static_cast<uint32_t>(in[i + 1]) << 8);
    *o++ = kB64Alphabet[v >> 18];
    *o++ = kB64Alphabet[(v >> 12) & 63];
    *o++ = kB64Alphabet[(v >> 6) & 63];
    *o++ = '=';
  }
}

// Decodes `in` into out[0..] and returns the number of bytes produced.
// REQUIRES: out has room for in.size() * 3 / 4 + 1 bytes.
size_t decode_into(char* out, const std::string& in) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t len = in.size();
  size_t n = 0;
  size_t i = 0;
  unsigned pos = 0;    // position of the next counted character in its group
  uint32_t prev = 0;   // value of the previous counted character
  while (i < len) {
    if (pos == 0) {
      // Fast path: whole groups of four alphabet characters.
      while (i + 4 <= len) {
        const uint32_t a = kB64Decode[p[i]];
        const uint32_t b = kB64Decode[p[i + 1]];
        const uint32_t c = kB64Decode[p[i + 2]];
        const uint32_t d = kB64Decode[p[i + 3]];
        if ((a | b | c | d) & 0xC0) break;  // "=" or a skipped byte
        const uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
        out[n] = static_cast<char>(v >> 16);
        out[n + 1] = static_cast<char>(v >> 8);
        out[n + 2] = static_cast<char>(v);
        n += 3;
        i += 4;
      }
      if (i >= len) break;
    }
    // One character at a time: skipped bytes, "=" and partial groups.
    const uint8_t v = kB64Decode[p[i++]];
    if (v == kSkip) continue;
    if (v != kPad) {
      switch (pos) {
        case 1:
          out[n++] = static_cast<char>((prev << 2) | ((v >> 4) & 3));
          break;
        case 2:
          out[n++] = static_cast<char>((prev << 4) | ((v >> 2) & 15));
          break;
        case 3:
          out[n++] = static_cast<char>((prev << 6) | v);
          break;
        default:
          break;
      }
    }
    prev = v;
    pos = (pos + 1) & 3;
  }
  return n;
}

}  // namespace

bool OLBase64::encode(std::string& out, const void* data, size_t length) {
  try {
    const auto at = reinterpret_cast<uintptr_t>(data);
    const auto begin = reinterpret_cast<uintptr_t>(out.data());
    if (length > 0 && at >= begin && at < begin + out.capacity()) {
      // The input lives in `out`, which is rewritten: encode a copy.
      const std::string copy(static_cast<const char*>(data), length);
      encode_into(out, reinterpret_cast<const unsigned char*>(copy.data()),
                  length);
    } else {
      encode_into(out, static_cast<const unsigned char*>(data), length);
    }
  } catch (...) {  // std::bad_alloc
    out.clear();
    return false;
  }
  return true;
}

namespace {

// Decodes `in` into a byte container sized for the longest possible output
// and then cut to what was produced; false (and `out` empty) when memory
// runs out.
template <typename Container>
bool decode_to(Container& out, const std::string& in) {
  out.clear();
  try {
    // Every counted character after the first adds at most one byte, and
    // three of every four do: in.size() * 3 / 4 + 1 bounds the output.
    out.resize(in.size() / 4 * 3 + 3);
  } catch (...) {  // std::bad_alloc
    out.clear();
    return false;
  }
  out.resize(decode_into(out.data(), in));
  return true;
}

}  // namespace

bool OLBase64::encode(std::string& out, const std::string& in) {
  return encode(out, in.data(), in.size());
}

bool OLBase64::encode(std::string& out, const std::vector<char>& in) {
  return encode(out, in.data(), in.size());
}

bool OLBase64::decode(std::vector<char>& out, const std::string& in) {
  return decode_to(out, in);
}

bool OLBase64::decode(std::string& out, const std::string& in) {
  if (&out == &in) {
    // Decoding never lengthens the text, so it can run in place.
    out.resize(decode_into(out.data(), out));
    return true;
  }
  return decode_to(out, in);
}

bool OLBase64::b32encode(std::string& out, const std::string& in) {
  if (&out == &in) {
    try {
      const std::string copy(in);
      return b32encode(out, copy);
    } catch (...) {  // std::bad_alloc
      out.clear();
      return false;
    }
  }
  out.clear();
  const size_t len = in.size();
  try {
    // 8 characters per 5 bytes, rounded up; no overflow below SIZE_MAX / 2.
    out.resize((len + 4) / 5 * 8);
  } catch (...) {  // std::bad_alloc
    out.clear();
    return false;
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(in.data());
  char* o = out.data();
  for (size_t i = 0; i < len; i += 5) {
    const size_t r = len - i < 5 ? len - i : 5;
    uint64_t v = 0;
    for (size_t k = 0; k < 5; ++k) {
      v = (v << 8) | (k < r ? p[i + k] : 0);
    }
    // Characters carrying input bits: ceil(8r / 5) = 2, 4, 5, 7 or 8.
    const size_t chars = (8 * r + 4) / 5;
    for (size_t k = 0; k < 8; ++k) {
      *o++ = k < chars ? kB32Alphabet[(v >> (35 - 5 * k)) & 31] : '=';
    }
  }
  return true;
}

}  // namespace Orlinde
