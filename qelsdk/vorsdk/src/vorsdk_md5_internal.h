// MD5 of several messages at once, for callers that feed a few messages in
// step (the fuzzy digests hash the same words into three of them).
//
// A block that an update completes is held back instead of compressed. When
// a message would complete a second block, every held block is compressed in
// one pass that interleaves the messages: independent chains keep the
// processor busy where a single MD5 chain waits on every step. The results
// are those of vorsdk_md5_update.
#ifndef VORSDK_MD5_INTERNAL_H
#define VORSDK_MD5_INTERNAL_H

#include <cstddef>

#include "vorsdk_md5.h"

namespace vorsdk {

struct Md5Group {
  static constexpr size_t kMaxLanes = 4;
  VORSDK_MD5_CTX* ctx[kMaxLanes] = {};  // lanes 0 .. lanes - 1, not owned
  unsigned char held[kMaxLanes][64] = {};
  bool holding[kMaxLanes] = {};
  size_t lanes = 0;
};

// vorsdk_md5_update of lane `lane`'s context. A lane past `lanes`, null data
// or size 0 adds nothing.
void md5_group_update(Md5Group& g, size_t lane, const void* data, size_t size);
// Compresses every held block. Call it before vorsdk_md5_final of a lane's
// context, and before the context is used outside the group.
void md5_group_flush(Md5Group& g);

}  // namespace vorsdk

#endif  // VORSDK_MD5_INTERNAL_H
