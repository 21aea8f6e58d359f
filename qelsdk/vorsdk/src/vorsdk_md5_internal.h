// MD5 of up to four messages at once, for callers that feed a few messages
// in step (the fuzzy digests hash mostly the same words into several of
// them).
//
// Each lane appends its bytes to a buffer of its own; nothing is compressed
// per update. When a lane's buffer fills, the whole blocks of every lane
// are compressed in one pass that runs the lanes side by side: on x86 four
// MD5 chains share the 32-bit slots of one 128-bit register (SSE2, or the
// 128-bit forms of AVX-512's rotate and three-input logic where the
// processor has them), else the independent scalar chains are interleaved,
// which keeps the processor busy where a single chain waits on every step. The padding of all lanes
// is compressed the same way at finish. The digests are those of
// vorsdk_md5_update over each lane's bytes.
//
// An Md5Lanes is plain data used by one thread at a time.
#ifndef VORSDK_MD5_INTERNAL_H
#define VORSDK_MD5_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qelsdk_copy_internal.h"
#include "vorsdk_md5.h"

namespace vorsdk {

// The compression kernels of Md5Lanes; every one gives the same digests.
enum class Md5Kernel : uint8_t {
  kPortable,  // interleaved scalar chains
  kSse2,      // 128-bit registers, SSE2
  kAvx512,    // 128-bit registers, AVX-512F and AVX-512VL instructions
};

// True when the processor (and the build) can run kernel `k`.
bool md5_kernel_available(Md5Kernel k);

struct Md5Lanes {
  static constexpr size_t kLanes = 4;
  // Bytes a lane buffers before every lane's whole blocks are compressed.
  // A multiple of 64; the array has room behind it for the padding.
  static constexpr size_t kBuffer = 64 * 32;

  uint32_t state[kLanes][4];  // a, b, c, d of each lane
  uint64_t length[kLanes];    // bytes added to the lane (modulo 2^64)
  size_t fill[kLanes];        // bytes waiting in buf, always below kBuffer
  Md5Kernel kernel;           // set by md5_lanes_init to the best available
  unsigned char digest[kLanes][16];  // written by md5_lanes_final
  unsigned char buf[kLanes][kBuffer + 128];
};

// Starts every lane on an empty message and picks the best kernel the
// processor runs; `kernel` may be set afterwards to any other available one.
void md5_lanes_init(Md5Lanes& g);
// Starts lane `lane` (below kLanes) on an empty message.
void md5_lanes_reset(Md5Lanes& g, size_t lane);
// The path of md5_lanes_update that fills a buffer.
void md5_lanes_update_full(Md5Lanes& g, size_t lane, const unsigned char* data, size_t size);

// Adds `size` bytes at `data` to lane `lane`. REQUIRES: lane < kLanes;
// data is readable for size bytes (size 0 adds nothing).
inline void md5_lanes_update(Md5Lanes& g, size_t lane, const void* data, size_t size) {
  const size_t fill = g.fill[lane];
  const auto* p = static_cast<const unsigned char*>(data);
  if (size < 64 && fill + size < Md5Lanes::kBuffer) {
    qelsdk_copy_short(g.buf[lane] + fill, p, size);
    g.fill[lane] = fill + size;
    g.length[lane] += size;
    return;
  }
  md5_lanes_update_full(g, lane, p, size);
}

// Writes the digest of every lane into g.digest and starts every lane
// again on an empty message.
void md5_lanes_final(Md5Lanes& g);

}  // namespace vorsdk

#endif  // VORSDK_MD5_INTERNAL_H
