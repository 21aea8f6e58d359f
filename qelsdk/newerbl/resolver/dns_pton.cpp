// Address-text parsing of the resolver core. Bounded, stateless, no
// allocation.
#include "dns.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

constexpr int kFamilyInet = 2;
constexpr int kFamilyInet6 = 10;

// Hex digit value, or -1.
constexpr int hex_value(char c) {
  return (c >= '0' && c <= '9')   ? c - '0'
         : (c >= 'a' && c <= 'f') ? c - 'a' + 10
         : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                  : -1;
}

// Dotted IPv4 over [p, end): four decimal parts, each at least one digit with
// a value of at most 255 (leading zeros allowed), joined by ".". Stores the 4
// bytes in out and returns true when the whole range is consumed.
bool parse_ipv4(const char* p, const char* end, unsigned char out[4]) {
  unsigned char bytes[4];
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (p == end || *p != '.') return false;
      ++p;
    }
    if (p == end || *p < '0' || *p > '9') return false;
    unsigned value = 0;
    while (p != end && *p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<unsigned>(*p - '0');
      if (value > 255) return false;  // also bounds the digit run
      ++p;
    }
    bytes[part] = static_cast<unsigned char>(value);
  }
  if (p != end) return false;
  std::memcpy(out, bytes, 4);
  return true;
}

// IPv6 text over [p, end) as in RFC 4291 2.2. Stores 16 bytes in out and
// returns true when the whole range is a valid address.
bool parse_ipv6(const char* p, const char* end, unsigned char out[16]) {
  unsigned char bytes[16] = {};
  int filled = 0;       // bytes written so far
  int gap = -1;         // byte index where "::" stands, or -1
  if (p == end) return false;
  if (*p == ':') {
    // A leading colon is only valid as the start of "::".
    if (end - p < 2 || p[1] != ':') return false;
    gap = 0;
    p += 2;
    if (p == end) {
      std::memcpy(out, bytes, 16);
      return true;
    }
  }
  while (p != end) {
    if (filled >= 16) return false;
    // One group: up to 4 hex digits, or a final dotted IPv4 part.
    const char* start = p;
    unsigned value = 0;
    int digits = 0;
    while (p != end && hex_value(*p) >= 0) {
      if (++digits > 4) return false;
      value = (value << 4) | static_cast<unsigned>(hex_value(*p));
      ++p;
    }
    if (p != end && *p == '.') {
      // Dotted IPv4 tail: must end the text and fit in the last 4 bytes.
      if (filled > 12) return false;
      if (!parse_ipv4(start, end, bytes + filled)) return false;
      filled += 4;
      p = end;
      break;
    }
    if (digits == 0) return false;
    bytes[filled++] = static_cast<unsigned char>(value >> 8);
    bytes[filled++] = static_cast<unsigned char>(value & 0xff);
    if (p == end) break;
    if (*p != ':') return false;
    ++p;
    if (p != end && *p == ':') {
      if (gap >= 0) return false;  // only one "::"
      gap = filled;
      ++p;
      if (p == end) break;
    } else if (p == end) {
      return false;  // a single trailing colon
    }
  }
  if (gap >= 0) {
    // "::" stands for at least one zero group.
    if (filled > 14) return false;
    const int tail = filled - gap;
    std::memmove(bytes + 16 - tail, bytes + gap, static_cast<size_t>(tail));
    std::memset(bytes + gap, 0, static_cast<size_t>(16 - tail - gap));
  } else if (filled != 16) {
    return false;
  }
  std::memcpy(out, bytes, 16);
  return true;
}

}  // namespace

extern "C" int dns_pton(int af, const char* src, void* dst) {
  if (af != kFamilyInet && af != kFamilyInet6) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  if (src == nullptr || dst == nullptr) return 0;
  const char* end = src + std::strlen(src);
  unsigned char* out = static_cast<unsigned char*>(dst);
  if (af == kFamilyInet) return parse_ipv4(src, end, out) ? 1 : 0;
  return parse_ipv6(src, end, out) ? 1 : 0;
}
