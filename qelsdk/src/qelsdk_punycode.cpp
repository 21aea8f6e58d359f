// Punycode encoder and decoder (RFC 3492, section 6), 32-bit unsigned
// arithmetic with explicit overflow checks before every multiplication and
// addition that input can drive.
#include "qelsdk_punycode.h"

#include <cstdint>
#include <limits>

namespace {

constexpr punycode_uint kBase = 36;
constexpr punycode_uint kTmin = 1;
constexpr punycode_uint kTmax = 26;
constexpr punycode_uint kSkew = 38;
constexpr punycode_uint kDamp = 700;
constexpr punycode_uint kInitialBias = 72;
constexpr punycode_uint kInitialN = 0x80;
constexpr char kDelimiter = '-';
constexpr punycode_uint kMaxInt = std::numeric_limits<punycode_uint>::max();
constexpr punycode_uint kMaxCodePoint = 0x10FFFF;

static_assert(sizeof(punycode_uint) == 4, "punycode needs 32-bit integers");

constexpr bool IsBasic(punycode_uint cp) { return cp < 0x80; }

constexpr bool IsUpperAscii(punycode_uint cp) { return cp >= 'A' && cp <= 'Z'; }
constexpr bool IsLowerAscii(punycode_uint cp) { return cp >= 'a' && cp <= 'z'; }

// Value of one Punycode digit, or kBase when the byte is not a digit.
constexpr punycode_uint DigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0' + 26;
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  return kBase;
}

// Digit character for d in 0..35: a-z for 0..25, 0-9 for 26..35; letters in
// upper case when `upper` is set.
constexpr char EncodeDigit(punycode_uint d, bool upper) {
  if (d < 26) return static_cast<char>((upper ? 'A' : 'a') + d);
  return static_cast<char>('0' + (d - 26));
}

// Basic code point with its letter case forced by the flag.
constexpr char EncodeBasic(punycode_uint cp, bool upper) {
  if (upper && IsLowerAscii(cp)) cp -= 'a' - 'A';
  if (!upper && IsUpperAscii(cp)) cp += 'a' - 'A';
  return static_cast<char>(cp);
}

// Bias adaptation (RFC 3492, 6.1). delta stays far below overflow here:
// delta / kDamp or / 2 first, then at most numpoints is added.
punycode_uint Adapt(punycode_uint delta, punycode_uint numpoints, bool firsttime) {
  delta = firsttime ? delta / kDamp : delta / 2;
  delta += delta / numpoints;
  punycode_uint k = 0;
  while (delta > ((kBase - kTmin) * kTmax) / 2) {
    delta /= kBase - kTmin;
    k += kBase;
  }
  return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

// Threshold t for position k given the current bias.
constexpr punycode_uint Threshold(punycode_uint k, punycode_uint bias) {
  if (k <= bias) return kTmin;
  if (k >= bias + kTmax) return kTmax;
  return k - bias;
}

}  // namespace

extern "C" QELSDK_API punycode_status qelsdk_punycode_encode(
    punycode_uint input_length, const punycode_uint *input,
    const unsigned char *case_flags, punycode_uint *output_length,
    char *output) {
  if (output_length == nullptr) return punycode_bad_input;
  if (input_length > 0 && input == nullptr) return punycode_bad_input;
  const punycode_uint max_out = *output_length;
  if (max_out > 0 && output == nullptr) return punycode_bad_input;

  punycode_uint out = 0;
  for (punycode_uint j = 0; j < input_length; ++j) {
    if (!IsBasic(input[j])) continue;
    if (out >= max_out) return punycode_big_output;
    output[out++] = case_flags ? EncodeBasic(input[j], case_flags[j] != 0)
                               : static_cast<char>(input[j]);
  }
  // b basic code points were copied; h counts the code points handled.
  const punycode_uint b = out;
  punycode_uint h = b;
  if (b > 0) {
    if (out >= max_out) return punycode_big_output;
    output[out++] = kDelimiter;
  }

  punycode_uint n = kInitialN;
  punycode_uint delta = 0;
  punycode_uint bias = kInitialBias;
  while (h < input_length) {
    // The smallest code point not yet handled.
    punycode_uint m = kMaxInt;
    for (punycode_uint j = 0; j < input_length; ++j) {
      if (input[j] >= n && input[j] < m) m = input[j];
    }
    // delta += (m - n) * (h + 1), checked. h + 1 cannot wrap: h < input_length.
    if (m - n > (kMaxInt - delta) / (h + 1)) return punycode_overflow;
    delta += (m - n) * (h + 1);
    n = m;

    for (punycode_uint j = 0; j < input_length; ++j) {
      if (input[j] < n) {
        if (++delta == 0) return punycode_overflow;
      }
      if (input[j] != n) continue;
      // Represent delta as a generalized variable-length integer.
      punycode_uint q = delta;
      for (punycode_uint k = kBase;; k += kBase) {
        if (out >= max_out) return punycode_big_output;
        const punycode_uint t = Threshold(k, bias);
        if (q < t) break;
        output[out++] = EncodeDigit(t + (q - t) % (kBase - t), false);
        q = (q - t) / (kBase - t);
      }
      output[out++] = EncodeDigit(q, case_flags != nullptr && case_flags[j] != 0);
      bias = Adapt(delta, h + 1, h == b);
      delta = 0;
      ++h;
    }
    ++delta;
    if (n == kMaxInt) {
      // Every code point was the largest value; nothing can follow.
      if (h < input_length) return punycode_overflow;
      break;
    }
    ++n;
  }
  *output_length = out;
  return punycode_success;
}

extern "C" QELSDK_API punycode_status qelsdk_punycode_decode(
    punycode_uint input_length, const char *input, punycode_uint *output_length,
    punycode_uint *output, unsigned char *case_flags) {
  if (output_length == nullptr) return punycode_bad_input;
  if (input_length > 0 && input == nullptr) return punycode_bad_input;
  const punycode_uint max_out = *output_length;
  if (max_out > 0 && output == nullptr) return punycode_bad_input;
  const auto *in = reinterpret_cast<const unsigned char *>(input);

  // Basic code points are everything before the last delimiter.
  punycode_uint b = 0;
  for (punycode_uint j = 0; j < input_length; ++j) {
    if (in[j] == static_cast<unsigned char>(kDelimiter)) b = j;
  }
  if (b > max_out) return punycode_big_output;
  punycode_uint out = 0;
  for (punycode_uint j = 0; j < b; ++j) {
    if (!IsBasic(in[j])) return punycode_bad_input;
    if (case_flags) case_flags[out] = IsUpperAscii(in[j]) ? 1 : 0;
    output[out++] = in[j];
  }

  punycode_uint n = kInitialN;
  punycode_uint i = 0;
  punycode_uint bias = kInitialBias;
  // Extended part: after the delimiter when there were basic code points.
  for (punycode_uint pos = b > 0 ? b + 1 : 0; pos < input_length; ++out) {
    const punycode_uint oldi = i;
    punycode_uint w = 1;
    punycode_uint digit = 0;
    for (punycode_uint k = kBase;; k += kBase) {
      if (pos >= input_length) return punycode_bad_input;
      digit = DigitValue(in[pos++]);
      if (digit >= kBase) return punycode_bad_input;
      if (digit > (kMaxInt - i) / w) return punycode_overflow;
      i += digit * w;
      const punycode_uint t = Threshold(k, bias);
      if (digit < t) break;
      if (w > kMaxInt / (kBase - t)) return punycode_overflow;
      w *= kBase - t;
    }
    bias = Adapt(i - oldi, out + 1, oldi == 0);
    // n += i / (out + 1), checked; i keeps the position within the output.
    if (i / (out + 1) > kMaxInt - n) return punycode_overflow;
    n += i / (out + 1);
    i %= out + 1;
    if (IsBasic(n) || n > kMaxCodePoint) return punycode_bad_input;
    if (out >= max_out) return punycode_big_output;

    // Insert n at position i, moving the tail up by one.
    for (punycode_uint j = out; j > i; --j) output[j] = output[j - 1];
    output[i] = n;
    if (case_flags) {
      for (punycode_uint j = out; j > i; --j) case_flags[j] = case_flags[j - 1];
      // The case of a non-basic code point rides on its last digit.
      case_flags[i] = IsUpperAscii(in[pos - 1]) ? 1 : 0;
    }
    ++i;
  }
  *output_length = out;
  return punycode_success;
}
