// Signature-field encoding. A field is a 4-byte time stamp followed by the
// payload, zero-padded to a multiple of 8 bytes, enciphered with Blowfish in
// CBC mode under an all-zero initial vector and written as lower-case
// hexadecimal.
//
// Stamp: byte 0 = seconds * 4 + 2 (the low two bits 2 mark a stamp), bytes
// 1..3 the 24-bit value hour + 32 * day + 16384 * (year mod 1024), least
// significant byte first, where the year counts 365-day years since 1970.
#include <climits>
#include <cstring>
#include <ctime>

#include "cnt_internal.h"
#include "qelsdk_coding_internal.h"
#include "urlencode.h"

namespace {

constexpr int kStampBytes = 4;
constexpr int kBlock = 8;
constexpr int64_t kYearSeconds = 31536000;  // 365 days
constexpr int64_t kDaySeconds = 86400;

// Bytes of the plain record for a payload of `len` bytes, or 0 when `len`
// is negative or the hexadecimal text would not fit an int.
int RecordBytes(int len) {
  if (len < 0 || len > INT_MAX / 2 - 2 * kBlock) return 0;
  return (len + kStampBytes + kBlock - 1) / kBlock * kBlock;
}

void MakeStamp(int64_t t, unsigned char out[kStampBytes]) {
  if (t < 0) t = 0;
  const int64_t years = t / kYearSeconds;
  const int64_t rest = t % kYearSeconds;
  const int64_t day = rest / kDaySeconds;
  const int64_t hour = (rest % kDaySeconds) / 3600;
  const int64_t sec = ((rest % kDaySeconds) % 3600) % 60;
  const uint32_t v = static_cast<uint32_t>(hour + 32 * day + 16384 * (years % 1024));
  out[0] = static_cast<unsigned char>(sec * 4 + 2);
  out[1] = static_cast<unsigned char>(v & 0xff);
  out[2] = static_cast<unsigned char>((v >> 8) & 0xff);
  out[3] = static_cast<unsigned char>((v >> 16) & 0xff);
}

// Digit value for decoding: "0".."9" and "a".."f" by value; any other
// character is taken as an upper-case hexadecimal digit (its code minus 55),
// so "A".."F" decode as expected and anything else gives a byte that the
// stamp check rejects in most cases.
int DigitValue(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) return qelsdk_hex_value(c);
  return static_cast<int>(c) - 55;
}

}  // namespace

extern "C" {

int field_encrypt_length_16(int len) { return 2 * RecordBytes(len); }

int cnt_field_encrypt_at(const char *instr, int inlen, char *outstr, int outlen,
                         const BLOWFISH_KEY *key, int64_t now) {
  const int rec = RecordBytes(inlen);
  if (rec == 0 || outstr == nullptr || key == nullptr || (instr == nullptr && inlen > 0) ||
      outlen < 2 * rec)
    return 0;
  // Enciphered block by block so that no buffer of the payload's size is
  // needed: CBC chaining runs through `ivec`.
  unsigned char ivec[kBlock] = {};
  unsigned char plain[kBlock], cipher[kBlock];
  for (int pos = 0; pos < rec; pos += kBlock) {
    std::memset(plain, 0, sizeof plain);
    for (int i = 0; i < kBlock; ++i) {
      const int at = pos + i;
      if (at < kStampBytes) continue;
      if (at - kStampBytes < inlen) plain[i] = static_cast<unsigned char>(instr[at - kStampBytes]);
    }
    if (pos == 0) MakeStamp(now, plain);
    blowfish_encrypt(plain, cipher, kBlock, key, ivec);
    for (int i = 0; i < kBlock; ++i) {
      outstr[2 * (pos + i)] = qelsdk_hex_digit(cipher[i] >> 4);
      outstr[2 * (pos + i) + 1] = qelsdk_hex_digit(cipher[i]);
    }
  }
  return 2 * rec;
}

int field_encrypt_16(const char *instr, int inlen, char *outstr, int outlen, BLOWFISH_KEY *key) {
  return cnt_field_encrypt_at(instr, inlen, outstr, outlen, key,
                              static_cast<int64_t>(std::time(nullptr)));
}

int field_decrypt_16(const char *in, int inlen, unsigned char *outstr, int outlen,
                     BLOWFISH_KEY *key) {
  if (in == nullptr || outstr == nullptr || key == nullptr || inlen <= 5) return 0;
  const int n = inlen / 2;
  // An odd length is accepted only after whole blocks (a stray last
  // character); anything else is not a field.
  if ((inlen & 1) != 0 && n % kBlock != 0) return 0;
  if (outlen < n || n <= kStampBytes) return 0;
  for (int i = 0; i < n; ++i)
    outstr[i] = static_cast<unsigned char>(DigitValue(static_cast<unsigned char>(in[2 * i])) * 16 +
                                           DigitValue(static_cast<unsigned char>(in[2 * i + 1])));
  // Deciphered in place block by block; a short last block is deciphered
  // from a zero-filled whole block and only its own bytes are written.
  unsigned char ivec[kBlock] = {};
  unsigned char block[kBlock];
  for (int pos = 0; pos < n; pos += kBlock) {
    const int take = n - pos < kBlock ? n - pos : kBlock;
    std::memset(block, 0, sizeof block);
    std::memcpy(block, outstr + pos, static_cast<size_t>(take));
    blowfish_decrypt(block, outstr + pos, take, key, ivec);
  }
  const uint32_t v = outstr[1] | (static_cast<uint32_t>(outstr[2]) << 8) |
                     (static_cast<uint32_t>(outstr[3]) << 16);
  const unsigned hour = v & 31u, day = (v >> 5) & 511u;
  if ((outstr[0] & 3u) != 2u || hour > 24 || day > 365) return 0;
  std::memmove(outstr, outstr + kStampBytes, static_cast<size_t>(n - kStampBytes));
  return n - kStampBytes;
}

}  // extern "C"
