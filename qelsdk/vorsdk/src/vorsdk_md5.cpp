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

// Copies n < 64 bytes. Callers hash texts of a few bytes at a time, where a
// call to the library's memcpy costs more than the copy: fixed-size pieces
// are plain moves, the last piece overlapping the one before.
inline void CopyShort(unsigned char* dst, const unsigned char* src, size_t n) {
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) std::memcpy(dst + i, src + i, 8);
    std::memcpy(dst + n - 8, src + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(dst, src, 4);
    std::memcpy(dst + n - 4, src + n - 4, 4);
  } else if (n > 0) {
    dst[0] = src[0];
    dst[n / 2] = src[n / 2];
    dst[n - 1] = src[n - 1];
  }
}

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
      CopyShort(ctx->buffer + used, p, size);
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
  CopyShort(ctx->buffer, p, size);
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

namespace vorsdk {

void md5_group_update(Md5Group& g, size_t lane, const void* data, size_t size) {
  if (lane >= g.lanes || data == nullptr || size == 0) return;
  VORSDK_MD5_CTX* ctx = g.ctx[lane];
  const size_t used = ctx->lo & 0x3f;
  if (used + size < 64) {  // only fills the buffer
    Count(ctx, size);
    CopyShort(ctx->buffer + used, static_cast<const unsigned char*>(data), size);
    return;
  }
  // A context completes at most one block before the held ones are
  // compressed: its blocks must be compressed in order.
  if (g.holding[lane] || used + size >= 128) md5_group_flush(g);
  if (used + size >= 128) {
    vorsdk_md5_update(ctx, data, size);
    return;
  }
  Count(ctx, size);
  const auto* p = static_cast<const unsigned char*>(data);
  const size_t room = 64 - used;
  std::memcpy(g.held[lane], ctx->buffer, used);
  std::memcpy(g.held[lane] + used, p, room);
  g.holding[lane] = true;
  CopyShort(ctx->buffer, p + room, size - room);
}

void md5_group_flush(Md5Group& g) {
  uint32_t words[Md5Group::kMaxLanes][4];
  uint32_t* state[Md5Group::kMaxLanes];
  const unsigned char* block[Md5Group::kMaxLanes];
  size_t lane_of[Md5Group::kMaxLanes];
  int n = 0;
  for (size_t lane = 0; lane < g.lanes; ++lane) {
    if (!g.holding[lane]) continue;
    const VORSDK_MD5_CTX* ctx = g.ctx[lane];
    words[n][0] = ctx->a;
    words[n][1] = ctx->b;
    words[n][2] = ctx->c;
    words[n][3] = ctx->d;
    state[n] = words[n];
    block[n] = g.held[lane];
    lane_of[n] = lane;
    ++n;
  }
  switch (n) {
    case 0:
      return;
    case 1:
      Transform<1>(state, block);
      break;
    case 2:
      Transform<2>(state, block);
      break;
    case 3:
      Transform<3>(state, block);
      break;
    default:
      Transform<4>(state, block);
      break;
  }
  for (int i = 0; i < n; ++i) {
    VORSDK_MD5_CTX* ctx = g.ctx[lane_of[i]];
    ctx->a = words[i][0];
    ctx->b = words[i][1];
    ctx->c = words[i][2];
    ctx->d = words[i][3];
    g.holding[lane_of[i]] = false;
  }
}

}  // namespace vorsdk
