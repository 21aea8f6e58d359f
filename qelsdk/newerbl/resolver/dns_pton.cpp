// Address text of the resolver core: parsing (dns_pton) and writing
// (dns_ntop) of IPv4 and IPv6 addresses with one fixed syntax on every
// platform. Bounded, stateless, no allocation.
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
    // One group: hex digits of value at most ffff (leading zeros allowed,
    // so 00001 is 1), or a final dotted IPv4 part.
    const char* start = p;
    unsigned value = 0;
    int digits = 0;
    bool too_big = false;
    while (p != end && hex_value(*p) >= 0) {
      ++digits;
      value = (value << 4) | static_cast<unsigned>(hex_value(*p));
      if (value > 0xffff) {
        too_big = true;  // checked below: the run may still be a dotted part
        value &= 0xffff;
      }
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
    if (digits == 0 || too_big) return false;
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

namespace {

// Writes the dotted-quad text of b[0..3] at out; returns the position after
// it (no NUL). At most 15 characters.
char* write_ipv4(const unsigned char* b, char* out) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *out++ = '.';
    const unsigned v = b[i];
    if (v >= 100) *out++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *out++ = static_cast<char>('0' + v / 10 % 10);
    *out++ = static_cast<char>('0' + v % 10);
  }
  return out;
}

// Writes the IPv6 text of b[0..15] at out (at most 39 characters and NUL).
void write_ipv6(const unsigned char* b, char* out) {
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(b[2 * i]) << 8 | b[2 * i + 1];
  // The longest run of zero groups, the first on a tie; one group alone
  // does not count.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  if (best == 0 && (best_len == 6 || (best_len == 5 && groups[5] == 0xffff))) {
    // IPv4-compatible ::a.b.c.d and IPv4-mapped ::ffff:a.b.c.d.
    *out++ = ':';
    *out++ = ':';
    if (best_len == 5) {
      std::memcpy(out, "ffff:", 5);
      out += 5;
    }
    *write_ipv4(b + 12, out) = '\0';
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      *out++ = ':';
      *out++ = ':';
      i += best_len - 1;
      continue;
    }
    if (i > 0 && i != best + best_len) *out++ = ':';
    const unsigned g = groups[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (g >> shift) & 15;
      if (d == 0 && !started && shift > 0) continue;
      started = true;
      *out++ = kHex[d];
    }
  }
  *out = '\0';
}

}  // namespace

extern "C" const char* dns_ntop(int af, const void* src, char* dst, size_t size) {
  if (af != kFamilyInet && af != kFamilyInet6) {
    errno = EAFNOSUPPORT;
    return nullptr;
  }
  if (src == nullptr || dst == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  // The room asked for is the longest text of the family, whatever the
  // address, so a caller's buffer size is checked the same way every time.
  if (size < (af == kFamilyInet ? 16u : 40u)) {
    errno = ENOSPC;
    return nullptr;
  }
  const unsigned char* b = static_cast<const unsigned char*>(src);
  if (af == kFamilyInet) {
    *write_ipv4(b, dst) = '\0';
  } else {
    write_ipv6(b, dst);
  }
  return dst;
}
