// MD5 (RFC 1321). Words are read from the input as little-endian byte
// sequences, which the compiler turns into plain loads on x86, so whole blocks
// are processed straight from the caller's data at any alignment; only the
// bytes of an unfinished block wait in the context's buffer.
#include "md5.h"
#include "qelsdk_coding.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The four auxiliary functions of RFC 1321, 3.4.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

#define MD5_STEP(f, a, b, c, d, k, s, t) \
  a += f(b, c, d) + X[k] + (t);          \
  a = Rotl(a, s) + b

// Processes one 64-byte block.
void Transform(md5_word_t abcd[4], const md5_byte_t* block) {
  uint32_t X[16];
  for (int i = 0; i < 16; ++i) X[i] = qelsdk_get_u32le(block + 4 * i);
  uint32_t a = abcd[0], b = abcd[1], c = abcd[2], d = abcd[3];

  // Round 1.
  MD5_STEP(F, a, b, c, d, 0, 7, 0xd76aa478u);
  MD5_STEP(F, d, a, b, c, 1, 12, 0xe8c7b756u);
  MD5_STEP(F, c, d, a, b, 2, 17, 0x242070dbu);
  MD5_STEP(F, b, c, d, a, 3, 22, 0xc1bdceeeu);
  MD5_STEP(F, a, b, c, d, 4, 7, 0xf57c0fafu);
  MD5_STEP(F, d, a, b, c, 5, 12, 0x4787c62au);
  MD5_STEP(F, c, d, a, b, 6, 17, 0xa8304613u);
  MD5_STEP(F, b, c, d, a, 7, 22, 0xfd469501u);
  MD5_STEP(F, a, b, c, d, 8, 7, 0x698098d8u);
  MD5_STEP(F, d, a, b, c, 9, 12, 0x8b44f7afu);
  MD5_STEP(F, c, d, a, b, 10, 17, 0xffff5bb1u);
  MD5_STEP(F, b, c, d, a, 11, 22, 0x895cd7beu);
  MD5_STEP(F, a, b, c, d, 12, 7, 0x6b901122u);
  MD5_STEP(F, d, a, b, c, 13, 12, 0xfd987193u);
  MD5_STEP(F, c, d, a, b, 14, 17, 0xa679438eu);
  MD5_STEP(F, b, c, d, a, 15, 22, 0x49b40821u);
  // Round 2.
  MD5_STEP(G, a, b, c, d, 1, 5, 0xf61e2562u);
  MD5_STEP(G, d, a, b, c, 6, 9, 0xc040b340u);
  MD5_STEP(G, c, d, a, b, 11, 14, 0x265e5a51u);
  MD5_STEP(G, b, c, d, a, 0, 20, 0xe9b6c7aau);
  MD5_STEP(G, a, b, c, d, 5, 5, 0xd62f105du);
  MD5_STEP(G, d, a, b, c, 10, 9, 0x02441453u);
  MD5_STEP(G, c, d, a, b, 15, 14, 0xd8a1e681u);
  MD5_STEP(G, b, c, d, a, 4, 20, 0xe7d3fbc8u);
  MD5_STEP(G, a, b, c, d, 9, 5, 0x21e1cde6u);
  MD5_STEP(G, d, a, b, c, 14, 9, 0xc33707d6u);
  MD5_STEP(G, c, d, a, b, 3, 14, 0xf4d50d87u);
  MD5_STEP(G, b, c, d, a, 8, 20, 0x455a14edu);
  MD5_STEP(G, a, b, c, d, 13, 5, 0xa9e3e905u);
  MD5_STEP(G, d, a, b, c, 2, 9, 0xfcefa3f8u);
  MD5_STEP(G, c, d, a, b, 7, 14, 0x676f02d9u);
  MD5_STEP(G, b, c, d, a, 12, 20, 0x8d2a4c8au);
  // Round 3.
  MD5_STEP(H, a, b, c, d, 5, 4, 0xfffa3942u);
  MD5_STEP(H, d, a, b, c, 8, 11, 0x8771f681u);
  MD5_STEP(H, c, d, a, b, 11, 16, 0x6d9d6122u);
  MD5_STEP(H, b, c, d, a, 14, 23, 0xfde5380cu);
  MD5_STEP(H, a, b, c, d, 1, 4, 0xa4beea44u);
  MD5_STEP(H, d, a, b, c, 4, 11, 0x4bdecfa9u);
  MD5_STEP(H, c, d, a, b, 7, 16, 0xf6bb4b60u);
  MD5_STEP(H, b, c, d, a, 10, 23, 0xbebfbc70u);
  MD5_STEP(H, a, b, c, d, 13, 4, 0x289b7ec6u);
  MD5_STEP(H, d, a, b, c, 0, 11, 0xeaa127fau);
  MD5_STEP(H, c, d, a, b, 3, 16, 0xd4ef3085u);
  MD5_STEP(H, b, c, d, a, 6, 23, 0x04881d05u);
  MD5_STEP(H, a, b, c, d, 9, 4, 0xd9d4d039u);
  MD5_STEP(H, d, a, b, c, 12, 11, 0xe6db99e5u);
  MD5_STEP(H, c, d, a, b, 15, 16, 0x1fa27cf8u);
  MD5_STEP(H, b, c, d, a, 2, 23, 0xc4ac5665u);
  // Round 4.
  MD5_STEP(I, a, b, c, d, 0, 6, 0xf4292244u);
  MD5_STEP(I, d, a, b, c, 7, 10, 0x432aff97u);
  MD5_STEP(I, c, d, a, b, 14, 15, 0xab9423a7u);
  MD5_STEP(I, b, c, d, a, 5, 21, 0xfc93a039u);
  MD5_STEP(I, a, b, c, d, 12, 6, 0x655b59c3u);
  MD5_STEP(I, d, a, b, c, 3, 10, 0x8f0ccc92u);
  MD5_STEP(I, c, d, a, b, 10, 15, 0xffeff47du);
  MD5_STEP(I, b, c, d, a, 1, 21, 0x85845dd1u);
  MD5_STEP(I, a, b, c, d, 8, 6, 0x6fa87e4fu);
  MD5_STEP(I, d, a, b, c, 15, 10, 0xfe2ce6e0u);
  MD5_STEP(I, c, d, a, b, 6, 15, 0xa3014314u);
  MD5_STEP(I, b, c, d, a, 13, 21, 0x4e0811a1u);
  MD5_STEP(I, a, b, c, d, 4, 6, 0xf7537e82u);
  MD5_STEP(I, d, a, b, c, 11, 10, 0xbd3af235u);
  MD5_STEP(I, c, d, a, b, 2, 15, 0x2ad7d2bbu);
  MD5_STEP(I, b, c, d, a, 9, 21, 0xeb86d391u);

  abcd[0] += a;
  abcd[1] += b;
  abcd[2] += c;
  abcd[3] += d;
}

#undef MD5_STEP

}  // namespace

extern "C" void md5_init(md5_state_t* pms) {
  if (pms == nullptr) return;
  pms->count[0] = pms->count[1] = 0;
  pms->abcd[0] = 0x67452301u;
  pms->abcd[1] = 0xefcdab89u;
  pms->abcd[2] = 0x98badcfeu;
  pms->abcd[3] = 0x10325476u;
}

extern "C" void md5_append(md5_state_t* pms, const md5_byte_t* data,
                           int nbytes) {
  if (pms == nullptr || data == nullptr || nbytes <= 0) return;
  size_t left = static_cast<size_t>(nbytes);
  const size_t offset = (pms->count[0] >> 3) & 63u;

  // The bit count is a 64-bit value held in two words; nbytes * 8 may not fit
  // in 32 bits, so the addition is done in 64 bits.
  uint64_t bits = (static_cast<uint64_t>(pms->count[1]) << 32) | pms->count[0];
  bits += static_cast<uint64_t>(left) << 3;
  pms->count[0] = static_cast<md5_word_t>(bits);
  pms->count[1] = static_cast<md5_word_t>(bits >> 32);

  const md5_byte_t* p = data;
  if (offset != 0) {
    const size_t room = 64 - offset;
    const size_t copy = left < room ? left : room;
    std::memcpy(pms->buf + offset, p, copy);
    if (offset + copy < 64) return;
    p += copy;
    left -= copy;
    Transform(pms->abcd, pms->buf);
  }
  for (; left >= 64; left -= 64, p += 64) Transform(pms->abcd, p);
  if (left != 0) std::memcpy(pms->buf, p, left);
}

extern "C" void md5_finish(md5_state_t* pms, md5_byte_t digest[16]) {
  if (pms == nullptr || digest == nullptr) return;
  md5_byte_t length[8];
  qelsdk_put_u32le(length, pms->count[0]);
  qelsdk_put_u32le(length + 4, pms->count[1]);

  static constexpr md5_byte_t kPad[64] = {0x80};
  const size_t used = (pms->count[0] >> 3) & 63u;
  const size_t padLen = used < 56 ? 56 - used : 120 - used;
  md5_append(pms, kPad, static_cast<int>(padLen));
  md5_append(pms, length, 8);
  for (int i = 0; i < 4; ++i) qelsdk_put_u32le(digest + 4 * i, pms->abcd[i]);
}
