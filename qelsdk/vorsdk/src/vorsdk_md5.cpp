// MD5 (RFC 1321). Words are read from the input as little-endian byte
// sequences, which the compiler turns into plain loads on x86, so whole blocks
// are processed straight from the caller's data at any alignment; only the
// bytes of an unfinished block wait in the context's buffer. The byte count is
// kept as 29 bits in `lo` and the rest in `hi`, so it never overflows a word.
#include "vorsdk_md5.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qelsdk_coding.h"
#include "vorsdk_md5_internal.h"

namespace {

inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Three of the four auxiliary functions of RFC 1321, 3.4; G is written out
// in MD5_STEP_G.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// Each step runs for every lane: the lanes are independent chains, which
// the processor overlaps where a single chain waits on every step. The word
// and the constant are added first: they do not wait for the previous step.
#define MD5_STEP(f, a, b, c, d, k, s, t)       \
  for (int l = 0; l < N; ++l) {                \
    a[l] += X[l][k] + (t);                     \
    a[l] += f(b[l], c[l], d[l]);               \
    a[l] = Rotl(a[l], s) + b[l];               \
  }

// Round 2 adds the two disjoint halves of G separately (for disjoint bits
// OR is addition), so the half without `b` is ready before `b` is.
#define MD5_STEP_G(a, b, c, d, k, s, t)        \
  for (int l = 0; l < N; ++l) {                \
    a[l] += X[l][k] + (t) + (c[l] & ~d[l]);    \
    a[l] += b[l] & d[l];                       \
    a[l] = Rotl(a[l], s) + b[l];               \
  }

// Processes one 64-byte block for each of N independent states.
template <int N>
void Transform(uint32_t* const abcd[N], const unsigned char* const block[N]) {
  uint32_t X[N][16];
  uint32_t a[N], b[N], c[N], d[N];
  for (int l = 0; l < N; ++l) {
    for (int i = 0; i < 16; ++i) X[l][i] = qelsdk_get_u32le(block[l] + 4 * i);
    a[l] = abcd[l][0];
    b[l] = abcd[l][1];
    c[l] = abcd[l][2];
    d[l] = abcd[l][3];
  }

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
  MD5_STEP_G(a, b, c, d, 1, 5, 0xf61e2562u);
  MD5_STEP_G(d, a, b, c, 6, 9, 0xc040b340u);
  MD5_STEP_G(c, d, a, b, 11, 14, 0x265e5a51u);
  MD5_STEP_G(b, c, d, a, 0, 20, 0xe9b6c7aau);
  MD5_STEP_G(a, b, c, d, 5, 5, 0xd62f105du);
  MD5_STEP_G(d, a, b, c, 10, 9, 0x02441453u);
  MD5_STEP_G(c, d, a, b, 15, 14, 0xd8a1e681u);
  MD5_STEP_G(b, c, d, a, 4, 20, 0xe7d3fbc8u);
  MD5_STEP_G(a, b, c, d, 9, 5, 0x21e1cde6u);
  MD5_STEP_G(d, a, b, c, 14, 9, 0xc33707d6u);
  MD5_STEP_G(c, d, a, b, 3, 14, 0xf4d50d87u);
  MD5_STEP_G(b, c, d, a, 8, 20, 0x455a14edu);
  MD5_STEP_G(a, b, c, d, 13, 5, 0xa9e3e905u);
  MD5_STEP_G(d, a, b, c, 2, 9, 0xfcefa3f8u);
  MD5_STEP_G(c, d, a, b, 7, 14, 0x676f02d9u);
  MD5_STEP_G(b, c, d, a, 12, 20, 0x8d2a4c8au);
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

  for (int l = 0; l < N; ++l) {
    abcd[l][0] += a[l];
    abcd[l][1] += b[l];
    abcd[l][2] += c[l];
    abcd[l][3] += d[l];
  }
}

#undef MD5_STEP
#undef MD5_STEP_G

}  // namespace

extern "C" void vorsdk_md5_body(VORSDK_MD5_u32plus abcd[4], const unsigned char* data,
                                size_t blocks) {
  uint32_t* const state[1] = {abcd};
  for (size_t i = 0; i < blocks; ++i) {
    const unsigned char* const block[1] = {data + 64 * i};
    Transform<1>(state, block);
  }
}

extern "C" void vorsdk_md5_init(VORSDK_MD5_CTX* ctx) {
  if (ctx == nullptr) return;
  ctx->a = 0x67452301u;
  ctx->b = 0xefcdab89u;
  ctx->c = 0x98badcfeu;
  ctx->d = 0x10325476u;
  ctx->lo = 0;
  ctx->hi = 0;
}

namespace {


void Blocks(VORSDK_MD5_CTX* ctx, const unsigned char* data, size_t blocks) {
  uint32_t abcd[4] = {ctx->a, ctx->b, ctx->c, ctx->d};
  vorsdk_md5_body(abcd, data, blocks);
  ctx->a = abcd[0];
  ctx->b = abcd[1];
  ctx->c = abcd[2];
  ctx->d = abcd[3];
}

}  // namespace

namespace {

// Adds `size` to the byte count; the count before.
inline uint32_t Count(VORSDK_MD5_CTX* ctx, size_t size) {
  const uint32_t saved = ctx->lo;
  ctx->lo = (saved + static_cast<uint32_t>(size)) & 0x1fffffffu;
  if (ctx->lo < saved) ++ctx->hi;
  ctx->hi += static_cast<uint32_t>(static_cast<uint64_t>(size) >> 29);
  return saved;
}

}  // namespace

extern "C" void vorsdk_md5_update(VORSDK_MD5_CTX* ctx, const void* data, size_t size) {
  if (ctx == nullptr || data == nullptr || size == 0) return;
  const uint32_t saved = Count(ctx, size);

  const unsigned char* p = static_cast<const unsigned char*>(data);
  const size_t used = saved & 0x3f;
  if (used != 0) {
    const size_t room = 64 - used;
    if (size < room) {
      qelsdk_copy_short(ctx->buffer + used, p, size);
      return;
    }
    std::memcpy(ctx->buffer + used, p, room);
    p += room;
    size -= room;
    Blocks(ctx, ctx->buffer, 1);
  }
  if (size >= 64) {
    Blocks(ctx, p, size / 64);
    p += size & ~static_cast<size_t>(0x3f);
    size &= 0x3f;
  }
  qelsdk_copy_short(ctx->buffer, p, size);
}

extern "C" void vorsdk_md5_final(unsigned char* result, VORSDK_MD5_CTX* ctx) {
  if (result == nullptr || ctx == nullptr) return;
  size_t used = ctx->lo & 0x3f;
  ctx->buffer[used++] = 0x80;
  size_t available = 64 - used;
  if (available < 8) {
    std::memset(ctx->buffer + used, 0, available);
    Blocks(ctx, ctx->buffer, 1);
    used = 0;
    available = 64;
  }
  std::memset(ctx->buffer + used, 0, available - 8);
  // The length in bits, 64 bits little-endian (RFC 1321, 3.2).
  qelsdk_put_u32le(ctx->buffer + 56, ctx->lo << 3);
  qelsdk_put_u32le(ctx->buffer + 60, ctx->hi);
  Blocks(ctx, ctx->buffer, 1);
  qelsdk_put_u32le(result, ctx->a);
  qelsdk_put_u32le(result + 4, ctx->b);
  qelsdk_put_u32le(result + 8, ctx->c);
  qelsdk_put_u32le(result + 12, ctx->d);
  std::memset(ctx, 0, sizeof(*ctx));
}


// ---- several messages side by side ----

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define VORSDK_MD5_HAVE_SSE2_KERNEL 1
#endif

namespace {

#ifdef VORSDK_MD5_HAVE_SSE2_KERNEL

// The 64 steps of RFC 1321, 3.4, in order: auxiliary function (F, G, H or
// I), the four registers in their roles, word index, rotation, constant.
// Each vector kernel expands it with its own STEP.
#define MD5X4_ALL_STEPS(STEP) \
  STEP(F, a, b, c, d, 0, 7, 0xd76aa478u) \
  STEP(F, d, a, b, c, 1, 12, 0xe8c7b756u) \
  STEP(F, c, d, a, b, 2, 17, 0x242070dbu) \
  STEP(F, b, c, d, a, 3, 22, 0xc1bdceeeu) \
  STEP(F, a, b, c, d, 4, 7, 0xf57c0fafu) \
  STEP(F, d, a, b, c, 5, 12, 0x4787c62au) \
  STEP(F, c, d, a, b, 6, 17, 0xa8304613u) \
  STEP(F, b, c, d, a, 7, 22, 0xfd469501u) \
  STEP(F, a, b, c, d, 8, 7, 0x698098d8u) \
  STEP(F, d, a, b, c, 9, 12, 0x8b44f7afu) \
  STEP(F, c, d, a, b, 10, 17, 0xffff5bb1u) \
  STEP(F, b, c, d, a, 11, 22, 0x895cd7beu) \
  STEP(F, a, b, c, d, 12, 7, 0x6b901122u) \
  STEP(F, d, a, b, c, 13, 12, 0xfd987193u) \
  STEP(F, c, d, a, b, 14, 17, 0xa679438eu) \
  STEP(F, b, c, d, a, 15, 22, 0x49b40821u) \
  STEP(G, a, b, c, d, 1, 5, 0xf61e2562u) \
  STEP(G, d, a, b, c, 6, 9, 0xc040b340u) \
  STEP(G, c, d, a, b, 11, 14, 0x265e5a51u) \
  STEP(G, b, c, d, a, 0, 20, 0xe9b6c7aau) \
  STEP(G, a, b, c, d, 5, 5, 0xd62f105du) \
  STEP(G, d, a, b, c, 10, 9, 0x02441453u) \
  STEP(G, c, d, a, b, 15, 14, 0xd8a1e681u) \
  STEP(G, b, c, d, a, 4, 20, 0xe7d3fbc8u) \
  STEP(G, a, b, c, d, 9, 5, 0x21e1cde6u) \
  STEP(G, d, a, b, c, 14, 9, 0xc33707d6u) \
  STEP(G, c, d, a, b, 3, 14, 0xf4d50d87u) \
  STEP(G, b, c, d, a, 8, 20, 0x455a14edu) \
  STEP(G, a, b, c, d, 13, 5, 0xa9e3e905u) \
  STEP(G, d, a, b, c, 2, 9, 0xfcefa3f8u) \
  STEP(G, c, d, a, b, 7, 14, 0x676f02d9u) \
  STEP(G, b, c, d, a, 12, 20, 0x8d2a4c8au) \
  STEP(H, a, b, c, d, 5, 4, 0xfffa3942u) \
  STEP(H, d, a, b, c, 8, 11, 0x8771f681u) \
  STEP(H, c, d, a, b, 11, 16, 0x6d9d6122u) \
  STEP(H, b, c, d, a, 14, 23, 0xfde5380cu) \
  STEP(H, a, b, c, d, 1, 4, 0xa4beea44u) \
  STEP(H, d, a, b, c, 4, 11, 0x4bdecfa9u) \
  STEP(H, c, d, a, b, 7, 16, 0xf6bb4b60u) \
  STEP(H, b, c, d, a, 10, 23, 0xbebfbc70u) \
  STEP(H, a, b, c, d, 13, 4, 0x289b7ec6u) \
  STEP(H, d, a, b, c, 0, 11, 0xeaa127fau) \
  STEP(H, c, d, a, b, 3, 16, 0xd4ef3085u) \
  STEP(H, b, c, d, a, 6, 23, 0x04881d05u) \
  STEP(H, a, b, c, d, 9, 4, 0xd9d4d039u) \
  STEP(H, d, a, b, c, 12, 11, 0xe6db99e5u) \
  STEP(H, c, d, a, b, 15, 16, 0x1fa27cf8u) \
  STEP(H, b, c, d, a, 2, 23, 0xc4ac5665u) \
  STEP(I, a, b, c, d, 0, 6, 0xf4292244u) \
  STEP(I, d, a, b, c, 7, 10, 0x432aff97u) \
  STEP(I, c, d, a, b, 14, 15, 0xab9423a7u) \
  STEP(I, b, c, d, a, 5, 21, 0xfc93a039u) \
  STEP(I, a, b, c, d, 12, 6, 0x655b59c3u) \
  STEP(I, d, a, b, c, 3, 10, 0x8f0ccc92u) \
  STEP(I, c, d, a, b, 10, 15, 0xffeff47du) \
  STEP(I, b, c, d, a, 1, 21, 0x85845dd1u) \
  STEP(I, a, b, c, d, 8, 6, 0x6fa87e4fu) \
  STEP(I, d, a, b, c, 15, 10, 0xfe2ce6e0u) \
  STEP(I, c, d, a, b, 6, 15, 0xa3014314u) \
  STEP(I, b, c, d, a, 13, 21, 0x4e0811a1u) \
  STEP(I, a, b, c, d, 4, 6, 0xf7537e82u) \
  STEP(I, d, a, b, c, 11, 10, 0xbd3af235u) \
  STEP(I, c, d, a, b, 2, 15, 0x2ad7d2bbu) \
  STEP(I, b, c, d, a, 9, 21, 0xeb86d391u)

// Transposes four rows of four words: row r, slot s moves to row s, slot r.
__attribute__((target("sse2"))) inline void Transpose4(__m128i& r0, __m128i& r1, __m128i& r2,
                                                      __m128i& r3) {
  const __m128i t0 = _mm_unpacklo_epi32(r0, r1);
  const __m128i t1 = _mm_unpacklo_epi32(r2, r3);
  const __m128i t2 = _mm_unpackhi_epi32(r0, r1);
  const __m128i t3 = _mm_unpackhi_epi32(r2, r3);
  r0 = _mm_unpacklo_epi64(t0, t1);
  r1 = _mm_unpackhi_epi64(t0, t1);
  r2 = _mm_unpacklo_epi64(t2, t3);
  r3 = _mm_unpackhi_epi64(t2, t3);
}

// The four lanes' states as registers a, b, c, d, slot l holding lane l's
// word (the states are stored lane by lane), and back.
__attribute__((target("sse2"))) inline void LoadStates(uint32_t* const state[4], __m128i& a,
                                                      __m128i& b, __m128i& c, __m128i& d) {
  a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state[0]));
  b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state[1]));
  c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state[2]));
  d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state[3]));
  Transpose4(a, b, c, d);
}

__attribute__((target("sse2"))) inline void StoreStates(uint32_t* const state[4], __m128i a,
                                                       __m128i b, __m128i c, __m128i d) {
  Transpose4(a, b, c, d);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state[0]), a);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state[1]), b);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state[2]), c);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state[3]), d);
}

// Loads block i of each lane as sixteen registers: slot l of X[w] is word w
// of lane l (words are little-endian, as x86 loads them).
__attribute__((target("sse2"))) inline void LoadWords(__m128i X[16],
                                                     const unsigned char* const data[4],
                                                     size_t i) {
  for (int q = 0; q < 4; ++q) {
    __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data[0] + 64 * i + 16 * q));
    __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data[1] + 64 * i + 16 * q));
    __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data[2] + 64 * i + 16 * q));
    __m128i r3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data[3] + 64 * i + 16 * q));
    Transpose4(r0, r1, r2, r3);
    X[4 * q] = r0;
    X[4 * q + 1] = r1;
    X[4 * q + 2] = r2;
    X[4 * q + 3] = r3;
  }
}

// One step on four lanes at once: the 32-bit slot l of every register
// belongs to lane l. SSE2 has no rotate, so it is two shifts and an OR.
#define MD5X4_ROTL(x, s) _mm_or_si128(_mm_slli_epi32((x), (s)), _mm_srli_epi32((x), 32 - (s)))
#define MD5X4_SSE2_STEP(fx, a, b, c, d, k, s, t)                                  \
  a = _mm_add_epi32(a, _mm_add_epi32(X[k], _mm_set1_epi32(static_cast<int>(t)))); \
  a = _mm_add_epi32(a, MD5X4_##fx(b, c, d));                                      \
  a = _mm_add_epi32(MD5X4_ROTL(a, s), b);
#define MD5X4_F(x, y, z) _mm_xor_si128((z), _mm_and_si128((x), _mm_xor_si128((y), (z))))
// G's two halves are disjoint, so they are added rather than ORed: the half
// without `b` is ready before `b` is.
#define MD5X4_G(x, y, z) _mm_add_epi32(_mm_andnot_si128((z), (y)), _mm_and_si128((x), (z)))
#define MD5X4_H(x, y, z) _mm_xor_si128(_mm_xor_si128((x), (y)), (z))
#define MD5X4_I(x, y, z) _mm_xor_si128((y), _mm_or_si128((x), _mm_xor_si128((z), ones)))

// Compresses `blocks` consecutive blocks from data[l] into state[l] for
// each of the four lanes.
__attribute__((target("sse2"))) void Md5x4Sse2(uint32_t* const state[4],
                                               const unsigned char* const data[4],
                                               size_t blocks) {
  __m128i a, b, c, d;
  LoadStates(state, a, b, c, d);
  const __m128i ones = _mm_set1_epi32(-1);
  for (size_t i = 0; i < blocks; ++i) {
    __m128i X[16];
    LoadWords(X, data, i);
    const __m128i a0 = a, b0 = b, c0 = c, d0 = d;
    MD5X4_ALL_STEPS(MD5X4_SSE2_STEP)
    a = _mm_add_epi32(a, a0);
    b = _mm_add_epi32(b, b0);
    c = _mm_add_epi32(c, c0);
    d = _mm_add_epi32(d, d0);
  }
  StoreStates(state, a, b, c, d);
}

// The same four lanes with the 128-bit forms of two AVX-512 instructions:
// a rotate, and a three-input logic operation that computes each auxiliary
// function in one instruction (its immediate is the function's truth table
// over x = 0xF0, y = 0xCC, z = 0xAA). A step then waits on four
// instructions instead of six.
#define MD5X4_TL_F 0xCA  // (x AND y) OR (NOT x AND z)
#define MD5X4_TL_G 0xE4  // (x AND z) OR (y AND NOT z)
#define MD5X4_TL_H 0x96  // x XOR y XOR z
#define MD5X4_TL_I 0x39  // y XOR (x OR NOT z)
#define MD5X4_AVX512_STEP(fx, a, b, c, d, k, s, t)                                \
  a = _mm_add_epi32(a, _mm_add_epi32(X[k], _mm_set1_epi32(static_cast<int>(t)))); \
  a = _mm_add_epi32(a, _mm_ternarylogic_epi32(b, c, d, MD5X4_TL_##fx));           \
  a = _mm_add_epi32(_mm_rol_epi32(a, s), b);

__attribute__((target("avx512f,avx512vl"))) void Md5x4Avx512(uint32_t* const state[4],
                                                             const unsigned char* const data[4],
                                                             size_t blocks) {
  __m128i a, b, c, d;
  LoadStates(state, a, b, c, d);
  for (size_t i = 0; i < blocks; ++i) {
    __m128i X[16];
    LoadWords(X, data, i);
    const __m128i a0 = a, b0 = b, c0 = c, d0 = d;
    MD5X4_ALL_STEPS(MD5X4_AVX512_STEP)
    a = _mm_add_epi32(a, a0);
    b = _mm_add_epi32(b, b0);
    c = _mm_add_epi32(c, c0);
    d = _mm_add_epi32(d, d0);
  }
  StoreStates(state, a, b, c, d);
}

#undef MD5X4_ALL_STEPS
#undef MD5X4_ROTL
#undef MD5X4_SSE2_STEP
#undef MD5X4_AVX512_STEP
#undef MD5X4_F
#undef MD5X4_G
#undef MD5X4_H
#undef MD5X4_I
#undef MD5X4_TL_F
#undef MD5X4_TL_G
#undef MD5X4_TL_H
#undef MD5X4_TL_I

bool HaveSse2() {
#if defined(__x86_64__) || defined(__SSE2__)
  return true;
#else
  // The processor model is read explicitly, so that an object made while
  // static objects are constructed sees it too.
  static const bool sse2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse2") != 0;
  }();
  return sse2;
#endif
}

bool HaveAvx512() {
  // The processor model is read explicitly, as above. The check includes
  // the operating system's support for the wide register state.
  static const bool avx512 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512vl") != 0;
  }();
  return avx512;
}

#else

bool HaveSse2() { return false; }
bool HaveAvx512() { return false; }

#endif  // VORSDK_MD5_HAVE_SSE2_KERNEL

constexpr uint32_t kInitialState[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// Compresses the whole blocks waiting in every lane and moves each lane's
// unfinished block to the front of its buffer. Lanes run side by side as
// long as two or more have blocks left; the lanes that have run out sit
// the rest of a vector pass out on scratch state.
void Compress(vorsdk::Md5Lanes& g) {
  constexpr size_t kLanes = vorsdk::Md5Lanes::kLanes;
  size_t blocks[kLanes];
  for (size_t l = 0; l < kLanes; ++l) blocks[l] = g.fill[l] / 64;
  for (size_t done = 0;;) {
    size_t live[kLanes];
    size_t n = 0;
    size_t run = 0;
    for (size_t l = 0; l < kLanes; ++l) {
      if (blocks[l] <= done) continue;
      const size_t left = blocks[l] - done;
      if (n == 0 || left < run) run = left;
      live[n++] = l;
    }
    if (n == 0) break;
    uint32_t* state[kLanes];
    const unsigned char* data[kLanes];
    for (size_t i = 0; i < n; ++i) {
      state[i] = g.state[live[i]];
      data[i] = g.buf[live[i]] + 64 * done;
    }
#ifdef VORSDK_MD5_HAVE_SSE2_KERNEL
    // The AVX-512 kernel beats the scalar chain even for a single lane;
    // the SSE2 one only with two lanes or more.
    const bool avx512 = g.kernel == vorsdk::Md5Kernel::kAvx512;
    if (avx512 || (g.kernel == vorsdk::Md5Kernel::kSse2 && n > 1)) {
      uint32_t scratch[kLanes][4] = {};
      for (size_t i = n; i < kLanes; ++i) {
        state[i] = scratch[i];
        data[i] = data[0];
      }
      if (avx512) {
        Md5x4Avx512(state, data, run);
      } else {
        Md5x4Sse2(state, data, run);
      }
      done += run;
      continue;
    }
#endif
    for (size_t k = 0; k < run; ++k) {
      switch (n) {
        case 1:
          Transform<1>(state, data);
          break;
        case 2:
          Transform<2>(state, data);
          break;
        case 3:
          Transform<3>(state, data);
          break;
        default:
          Transform<4>(state, data);
          break;
      }
      for (size_t i = 0; i < n; ++i) data[i] += 64;
    }
    done += run;
  }
  for (size_t l = 0; l < kLanes; ++l) {
    const size_t whole = g.fill[l] & ~static_cast<size_t>(63);
    if (whole == 0) continue;
    std::memmove(g.buf[l], g.buf[l] + whole, g.fill[l] - whole);
    g.fill[l] -= whole;
  }
}

}  // namespace

namespace vorsdk {

void md5_lanes_init(Md5Lanes& g) {
  for (size_t l = 0; l < Md5Lanes::kLanes; ++l) md5_lanes_reset(g, l);
  g.kernel = HaveAvx512() ? Md5Kernel::kAvx512 : HaveSse2() ? Md5Kernel::kSse2 : Md5Kernel::kPortable;
}

bool md5_kernel_available(Md5Kernel k) {
  switch (k) {
    case Md5Kernel::kPortable:
      return true;
    case Md5Kernel::kSse2:
      return HaveSse2();
    case Md5Kernel::kAvx512:
      return HaveAvx512();
  }
  return false;
}

void md5_lanes_reset(Md5Lanes& g, size_t lane) {
  std::memcpy(g.state[lane], kInitialState, sizeof(kInitialState));
  g.length[lane] = 0;
  g.fill[lane] = 0;
}

void md5_lanes_update_full(Md5Lanes& g, size_t lane, const unsigned char* data, size_t size) {
  while (size > 0) {
    const size_t fill = g.fill[lane];
    const size_t room = Md5Lanes::kBuffer - fill;
    const size_t take = size < room ? size : room;
    std::memcpy(g.buf[lane] + fill, data, take);
    g.fill[lane] = fill + take;
    g.length[lane] += take;
    data += take;
    size -= take;
    if (g.fill[lane] == Md5Lanes::kBuffer) Compress(g);
  }
}

void md5_lanes_final(Md5Lanes& g) {
  // RFC 1321, 3.1 and 3.2: a 1 bit, zeros up to 56 bytes modulo 64, the
  // length in bits as 64 bits little-endian. fill < kBuffer, so the at most
  // 72 bytes fit the room behind the buffer.
  for (size_t l = 0; l < Md5Lanes::kLanes; ++l) {
    unsigned char* p = g.buf[l];
    size_t f = g.fill[l];
    p[f++] = 0x80;
    const size_t r = f & 63;
    const size_t zeros = (r <= 56 ? 56 : 120) - r;
    std::memset(p + f, 0, zeros);
    f += zeros;
    const uint64_t bits = g.length[l] << 3;
    qelsdk_put_u32le(p + f, static_cast<uint32_t>(bits));
    qelsdk_put_u32le(p + f + 4, static_cast<uint32_t>(bits >> 32));
    g.fill[l] = f + 8;
  }
  Compress(g);
  for (size_t l = 0; l < Md5Lanes::kLanes; ++l) {
    for (int w = 0; w < 4; ++w) qelsdk_put_u32le(g.digest[l] + 4 * w, g.state[l][w]);
    md5_lanes_reset(g, l);
  }
}

}  // namespace vorsdk
