// OLByteFinder: finds, left to right, the next position of a text holding
// one of a few bytes, with one memchr per byte; each byte's search is
// repeated only once its last find has been passed. Scanners use it to jump
// over the stretches no pattern can start in.
//
// The text and the byte list must outlive the finder. One thread.
#ifndef ORLINDE_ENGINE_FOUNDATION_OLBYTEFINDER_H_
#define ORLINDE_ENGINE_FOUNDATION_OLBYTEFINDER_H_

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace Orlinde {

class OLByteFinder {
 public:
  // At most kMaxBytes of `bytes` are looked for.
  static constexpr size_t kMaxBytes = 4;

  OLByteFinder(const std::string& text, std::string_view bytes)
      : text_(text), bytes_(bytes.substr(0, std::min(bytes.size(), kMaxBytes))) {
    for (size_t k = 0; k < bytes_.size(); ++k) at_[k] = search(k, 0);
  }

  // The first position at or after `from` holding one of the bytes, or
  // std::string::npos. `from` may go back no further than an earlier call's.
  size_t from(size_t from) {
    size_t best = std::string::npos;
    for (size_t k = 0; k < bytes_.size(); ++k) {
      if (at_[k] < from) at_[k] = search(k, from);
      best = std::min(best, at_[k]);
    }
    return best;
  }

 private:
  size_t search(size_t k, size_t from) const {
    if (from >= text_.size()) return std::string::npos;
    const void* hit = std::memchr(text_.data() + from, bytes_[k], text_.size() - from);
    return hit == nullptr ? std::string::npos
                          : static_cast<size_t>(static_cast<const char*>(hit) - text_.data());
  }

  const std::string& text_;
  std::string_view bytes_;
  size_t at_[kMaxBytes] = {};
};

}  // namespace Orlinde

#endif  // ORLINDE_ENGINE_FOUNDATION_OLBYTEFINDER_H_
