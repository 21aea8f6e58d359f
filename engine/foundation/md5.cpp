// MD5 (RFC 1321). Words are read from the input as little-endian byte
// sequences, which the compiler turns into plain loads on x86, so whole blocks
// are processed straight from the caller's data at any alignment; only the
// bytes of an unfinished block wait in the context's buffer.
#include "md5.h"
#include "qelsdk_coding.h"
#include "vorsdk_md5.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// The block function is the C components' (one MD5 compression in the library).
void Transform(md5_word_t abcd[4], const md5_byte_t* block) { vorsdk_md5_body(abcd, block, 1); }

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
