// Recipient tokens: a recipient and the UTC time the token was made,
// enciphered with Blowfish-CBC (all-zero initial vector) under the caller's
// key.
//
// Long token, T = n + 7 rounded up to a multiple of 8 bytes of plaintext:
//   0  3  seconds since midnight UTC, little-endian
//   3  2  day of the year (0 = 1 January), little-endian
//   5  1  year minus 2000
//   6  n  recipient text, ending in "-" and a suffix letter h, s or x
//   .. .. zero bytes (at least one)
// written in Base64 (RFC 4648 alphabet) without "=" padding.
//
// Short token, one block as 16 lower-case hexadecimal digits:
//   0  4  first four bytes of the recipient
//   4  1  bits 0-1 suffix code (1 h, 0 s, 2 other), bits 2-7 second of minute
//   5  3  little-endian: bits 0-4 hour, 5-13 day of the year, 14-23 years
//         since 1900
//
// The formats carry no authentication: a decoder only rejects tokens whose
// fields fail the range and suffix checks.
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "qelsdk_coding_internal.h"
#include "urlencode.h"
#include "urlencode_internal.h"

namespace {

constexpr int kHeader = 6;          // time fields before the recipient text
constexpr uint32_t kDaySeconds = 86400;
constexpr unsigned kMaxYearDay = 365;  // 0-based; 365 is 31 December of a leap year
constexpr unsigned kHoursPerDay = 24;
constexpr int kShortDigits = 16;

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Base64 symbol values, -1 for characters outside the alphabet.
struct Base64Table {
  signed char v[256];
  constexpr Base64Table() : v() {
    for (int i = 0; i < 256; ++i) v[i] = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kBase64[i])] = static_cast<signed char>(i);
  }
};
constexpr Base64Table kBase64Values;

// Days from 1 January 1970 to 1 January of `year` (Gregorian; negative
// before 1970).
int64_t DaysToYear(int64_t year) {
  const int64_t y = year - 1;
  return 365 * (year - 1970) + (y / 4 - y / 100 + y / 400) - (1969 / 4 - 1969 / 100 + 1969 / 400);
}

// |now - token time| in whole hours; the token time is `second` of day
// `yday` of `year`, UTC, in unsigned 32-bit arithmetic.
int AgeHours(int64_t now, int64_t year, unsigned yday, uint32_t second) {
  const uint32_t days = static_cast<uint32_t>(DaysToYear(year) + yday);
  const uint32_t t = second + kDaySeconds * days;
  const uint32_t n = static_cast<uint32_t>(now);
  const uint32_t diff = n >= t ? n - t : t - n;
  return static_cast<int>(diff / 3600u);
}

bool BreakDown(int64_t now, struct tm *out) {
  const time_t t = static_cast<time_t>(now);
  return gmtime_r(&t, out) != nullptr;
}

}  // namespace

extern "C" {

int domain_isascii(char *dom_name, int dom_len) {
  if (dom_len <= 0) return 1;
  if (dom_name == nullptr) return 0;
  for (int i = 0; i < dom_len; ++i) {
    const unsigned char c = static_cast<unsigned char>(dom_name[i]);
    if (!(qelsdk_ascii_isalnum(c) || c == '-' || c == '.' || c == '\0')) return 0;
  }
  return 1;
}

int rcpt_to_encrypt_length(int len) {
  if (len < 0) return 0;
  const int64_t t = (static_cast<int64_t>(len) + 7 + 7) / 8 * 8;
  const int64_t size = (4 * t + 2) / 3 + 1;
  return size > INT_MAX ? 0 : static_cast<int>(size);
}

int rcpt_to_encrypt_length_16(int) { return kShortDigits + 1; }

void rcpt_to_encrypt_at(const char *user, char *outstr, int outlen, BLOWFISH_KEY *key,
                        int64_t now) {
  if (outstr == nullptr || outlen < 1) return;
  outstr[0] = '\0';
  if (user == nullptr || key == nullptr) return;
  const size_t n = std::strlen(user);
  if (n > static_cast<size_t>(INT_MAX)) return;
  const int need = rcpt_to_encrypt_length(static_cast<int>(n));
  if (need == 0 || need > outlen) return;
  struct tm tm;
  if (!BreakDown(now, &tm)) return;

  // The plaintext sits at the end of the token's bytes; Base64 is written
  // from the start and never overtakes the bytes still to be read, since
  // the text grows by a third and the token size leaves that third free.
  const int text_len = need - 1;
  const int t = static_cast<int>((n + 7 + 7) / 8 * 8);
  auto *pt = reinterpret_cast<unsigned char *>(outstr + (text_len - t));
  const uint32_t seconds = static_cast<uint32_t>(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
  pt[0] = static_cast<unsigned char>(seconds & 0xFF);
  pt[1] = static_cast<unsigned char>((seconds >> 8) & 0xFF);
  pt[2] = static_cast<unsigned char>((seconds >> 16) & 0xFF);
  qelsdk_put_u16le(pt + 3, static_cast<uint16_t>(tm.tm_yday));
  pt[5] = static_cast<unsigned char>((tm.tm_year - 100) & 0xFF);
  std::memcpy(pt + kHeader, user, n);
  std::memset(pt + kHeader + n, 0, static_cast<size_t>(t) - kHeader - n);
  unsigned char iv[8] = {0};
  blowfish_encrypt(pt, pt, t, key, iv);

  int w = 0;
  int r = 0;
  for (; r + 3 <= t; r += 3) {
    const uint32_t v = static_cast<uint32_t>(pt[r]) << 16 | static_cast<uint32_t>(pt[r + 1]) << 8 |
                       pt[r + 2];
    outstr[w++] = kBase64[v >> 18];
    outstr[w++] = kBase64[(v >> 12) & 63];
    outstr[w++] = kBase64[(v >> 6) & 63];
    outstr[w++] = kBase64[v & 63];
  }
  if (t - r == 1) {
    const uint32_t v = pt[r];
    outstr[w++] = kBase64[v >> 2];
    outstr[w++] = kBase64[(v & 3) << 4];
  } else if (t - r == 2) {
    const uint32_t v = static_cast<uint32_t>(pt[r]) << 8 | pt[r + 1];
    outstr[w++] = kBase64[v >> 10];
    outstr[w++] = kBase64[(v >> 4) & 63];
    outstr[w++] = kBase64[(v & 15) << 2];
  }
  outstr[w] = '\0';
}

int rcpt_to_decrypt_at(const char *in, char *outstr, int inlen, BLOWFISH_KEY *key, int *hours,
                       int64_t now) {
  if (in == nullptr || outstr == nullptr || key == nullptr || inlen <= 10) return 0;
  // Base64 up to a NUL or "="; characters outside the alphabet are skipped.
  auto *out = reinterpret_cast<unsigned char *>(outstr);
  int m = 0;
  uint32_t acc = 0;
  int symbols = 0;
  for (int i = 0; i < inlen; ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '\0' || c == '=') break;
    const int v = kBase64Values.v[c];
    if (v < 0) continue;
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++symbols == 4) {
      out[m++] = static_cast<unsigned char>(acc >> 16);
      out[m++] = static_cast<unsigned char>(acc >> 8);
      out[m++] = static_cast<unsigned char>(acc);
      acc = 0;
      symbols = 0;
    }
  }
  if (symbols == 2) {
    out[m++] = static_cast<unsigned char>(acc >> 4);
  } else if (symbols == 3) {
    out[m++] = static_cast<unsigned char>(acc >> 10);
    out[m++] = static_cast<unsigned char>(acc >> 2);
  }
  // Tokens are whole blocks; a partial block would be deciphered from
  // bytes beyond the decoded text.
  if (m < 8 || m % 8 != 0) return 0;
  unsigned char iv[8] = {0};
  blowfish_decrypt(out, out, m, key, iv);

  int end = m;
  while (end > kHeader && out[end - 1] == 0) --end;
  if (end - kHeader < 2) return 0;
  const uint32_t seconds = static_cast<uint32_t>(out[0]) | static_cast<uint32_t>(out[1]) << 8 |
                           static_cast<uint32_t>(out[2]) << 16;
  const unsigned yday = qelsdk_get_u16le(out + 3);
  const unsigned year = out[5];
  const unsigned char suffix = out[end - 1];
  if (seconds >= kDaySeconds || yday > kMaxYearDay || out[end - 2] != '-' ||
      (suffix != 'h' && suffix != 's' && suffix != 'x'))
    return 0;
  if (hours != nullptr) *hours = AgeHours(now, 2000 + year, yday, seconds);
  const int len = end - kHeader;
  std::memmove(out, out + kHeader, static_cast<size_t>(len));
  out[len] = '\0';
  return len;
}

void rcpt_to_encrypt_16_at(const char *user, char suffix, char *outstr, BLOWFISH_KEY *key,
                           int64_t now) {
  if (outstr == nullptr) return;
  outstr[0] = '\0';
  if (key == nullptr) return;
  struct tm tm;
  if (!BreakDown(now, &tm)) return;
  unsigned char block[8] = {0};
  if (user != nullptr) std::memcpy(block, user, strnlen(user, 4));
  const unsigned code = suffix == 'h' ? 1u : suffix == 's' ? 0u : 2u;
  block[4] = static_cast<unsigned char>(code | (static_cast<unsigned>(tm.tm_sec) << 2));
  const uint32_t packed = (static_cast<uint32_t>(tm.tm_hour) & 31u) |
                          (static_cast<uint32_t>(tm.tm_yday) & 511u) << 5 |
                          (static_cast<uint32_t>(tm.tm_year) & 1023u) << 14;
  block[5] = static_cast<unsigned char>(packed & 0xFF);
  block[6] = static_cast<unsigned char>((packed >> 8) & 0xFF);
  block[7] = static_cast<unsigned char>((packed >> 16) & 0xFF);
  unsigned char iv[8] = {0};
  blowfish_encrypt(block, block, 8, key, iv);
  for (int i = 0; i < 8; ++i) {
    outstr[2 * i] = qelsdk_hex_digit(block[i] >> 4);
    outstr[2 * i + 1] = qelsdk_hex_digit(block[i]);
  }
  outstr[kShortDigits] = '\0';
}

int rcpt_to_decrypt_16_at(const char *in, char *outstr, int inlen, char *out_suffix,
                          BLOWFISH_KEY *key, int *out_hours, int64_t now) {
  if (in == nullptr || outstr == nullptr || key == nullptr || inlen <= kShortDigits) return 0;
  unsigned char block[8];
  for (int i = 0; i < 8; ++i) {
    const uint32_t hi = urlenc_pair_digit(static_cast<unsigned char>(in[2 * i]));
    const uint32_t lo = urlenc_pair_digit(static_cast<unsigned char>(in[2 * i + 1]));
    block[i] = static_cast<unsigned char>(((hi << 4) | lo) & 0xFFu);
  }
  unsigned char iv[8] = {0};
  blowfish_decrypt(block, block, 8, key, iv);
  std::memcpy(outstr, block, 4);
  outstr[4] = '\0';
  const unsigned code = block[4] & 3u;
  if (out_suffix != nullptr) *out_suffix = code == 1 ? 'h' : code == 0 ? 's' : 'x';
  const uint32_t packed = static_cast<uint32_t>(block[5]) | static_cast<uint32_t>(block[6]) << 8 |
                          static_cast<uint32_t>(block[7]) << 16;
  const unsigned hour = packed & 31u;
  const unsigned yday = (packed >> 5) & 511u;
  const unsigned years = (packed >> 14) & 1023u;
  if (hour >= kHoursPerDay || yday > kMaxYearDay ||
      !domain_isascii(reinterpret_cast<char *>(block), 4))
    return 0;
  if (out_hours != nullptr) *out_hours = AgeHours(now, 1900 + years, yday, hour * 3600u);
  return 1;
}

void rcpt_to_encrypt(const char *user, char *outstr, int outlen, BLOWFISH_KEY *key) {
  rcpt_to_encrypt_at(user, outstr, outlen, key, static_cast<int64_t>(time(nullptr)));
}

int rcpt_to_decrypt(const char *in, char *outstr, int inlen, BLOWFISH_KEY *key, int *hours) {
  return rcpt_to_decrypt_at(in, outstr, inlen, key, hours, static_cast<int64_t>(time(nullptr)));
}

void rcpt_to_encrypt_16(const char *user, char suffix, char *outstr, BLOWFISH_KEY *key) {
  rcpt_to_encrypt_16_at(user, suffix, outstr, key, static_cast<int64_t>(time(nullptr)));
}

int rcpt_to_decrypt_16(const char *in, char *outstr, int inlen, char *out_suffix,
                       BLOWFISH_KEY *key, int *out_hours) {
  return rcpt_to_decrypt_16_at(in, outstr, inlen, out_suffix, key, out_hours,
                               static_cast<int64_t>(time(nullptr)));
}

}  // extern "C"
