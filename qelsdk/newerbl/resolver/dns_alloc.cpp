// Allocation of the resolver and its cache: the system allocator with 64-bit
// sizes, so 32-bit builds refuse what they cannot represent instead of
// silently truncating the request.
#include "dns.h"

#include <cstdint>
#include <cstdlib>

namespace {

bool representable(dnsize_t size) { return size <= static_cast<dnsize_t>(SIZE_MAX); }

}  // namespace

extern "C" void* dns_malloc(dnsize_t size) {
  if (!representable(size)) return nullptr;
  return std::malloc(static_cast<size_t>(size));
}

extern "C" void* dns_calloc(dnsize_t nmemb, dnsize_t size) {
  // The product must fit the platform's size too; calloc checks the same
  // only after the 64-bit values were narrowed.
  if (!representable(nmemb) || !representable(size)) return nullptr;
  if (size != 0 && nmemb > static_cast<dnsize_t>(SIZE_MAX) / size) return nullptr;
  return std::calloc(static_cast<size_t>(nmemb), static_cast<size_t>(size));
}

extern "C" void* dns_realloc(void* ptr, dnsize_t size) {
  if (!representable(size)) return nullptr;
  return std::realloc(ptr, static_cast<size_t>(size));
}

extern "C" void dns_free(void* ptr) { std::free(ptr); }
