// IP address parsers and printers, and the sender address of a message.
#include "qelsdk_ip.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "qelsdk_handle.h"
#include "qelsdk_errors.h"
#include "qelsdk_ip_internal.h"
#include "qelsdk_scanner_internal.h"
#include "qelsdk_stat_msg_internal.h"
#include "qelsdk_tokens.h"
#include "qelsdk_coding_internal.h"


namespace {

constexpr const char *kSrc = "qelsdk_ip";

// A numeric part of an IPv4 text stops growing once it reaches 2^40: such a
// value fits no address, so it fails the range checks whatever follows, and
// value * 35 + 34 stays far below 2^64 in every radix, so no part can wrap
// round to a small, valid-looking number.
constexpr uint64_t kPartCap = uint64_t{1} << 40;

// Digit value in radix up to 36 (letters in either case), 99 for anything
// else. A table built at compile time: the parsers run on every address-like
// token of every message.
struct DigitTable {
  unsigned char v[256];
};

constexpr DigitTable MakeDigitTable() {
  DigitTable t{};
  for (int c = 0; c < 256; ++c) {
    if (c >= '0' && c <= '9') t.v[c] = static_cast<unsigned char>(c - '0');
    else if (c >= 'a' && c <= 'z') t.v[c] = static_cast<unsigned char>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'Z') t.v[c] = static_cast<unsigned char>(c - 'A' + 10);
    else t.v[c] = 99;
  }
  return t;
}

constexpr DigitTable kDigits = MakeDigitTable();

inline int DigitValue(char c) { return kDigits.v[static_cast<unsigned char>(c)]; }


// Room for text before the NUL in a buffer of `size` bytes; -1 stands for a
// buffer the caller guarantees to be large enough for the longest text.
inline int TextRoom(int size) {
  if (size == -1) return INT_MAX;
  return size > 0 ? size - 1 : -1;  // -1: not even the NUL fits
}

}  // namespace

extern "C" {

int qelsdk_convert_strn2ip_inet(const char *text, int len, unsigned char *ip, int base) {
  if (text == nullptr || ip == nullptr || len <= 0) return 0;
  if (base < 0) base = -base;
  if (base != 0 && (base < 2 || base > 35)) return 0;
  int pos = 0;
  int parts = 0;  // dotted parts stored so far
  for (;;) {
    while (pos < len && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    int radix = base;
    bool prefixed = false;  // "0x" on its own reads as 0
    if (base == 0 || base == 16) {
      if (pos + 1 < len && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
        radix = 16;
        pos += 2;
        prefixed = true;
      } else if (base == 16) {
        return 0;
      } else {
        radix = pos < len && text[pos] == '0' ? 8 : 10;
      }
    } else if (base == 8 && (pos >= len || text[pos] != '0')) {
      return 0;
    }
    uint64_t value = 0;
    int digits = 0;
    while (pos < len && value < kPartCap) {
      const int d = DigitValue(text[pos]);
      if (d >= radix) break;
      value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
      ++digits;
      ++pos;
    }
    if (digits == 0 && !prefixed) return 0;
    if (pos < len && text[pos] == '.') {
      if (parts == 3 || value > 0xff) return 0;
      ip[parts++] = static_cast<unsigned char>(value);
      ++pos;
      continue;  // an empty part after the dot fails above
    }
    // The last part fills the remaining bytes, big-endian.
    const uint64_t max = 0xffffffffULL >> (8 * parts);
    if (value > max) return 0;
    for (int b = 3; b >= parts; --b) {
      ip[b] = static_cast<unsigned char>(value & 0xff);
      value >>= 8;
    }
    return pos;
  }
}

// The count returned is what the caller must compare with its own length:
// after an embedded IPv4 tail it is the start of the tail plus what the IPv4
// parser consumed, so "::1.2.3.4xyz" yields 9, not 12. A URL host in brackets
// is an IPv6 address only when the whole inside is consumed, so the count has
// to stop at the junk; callers that need the whole text to be an address
// (the sender address) compare the count with their length.
int qelsdk_convert_strn2ip6(const char *text, int len, unsigned char *ip6) {
  if (text == nullptr || ip6 == nullptr || len <= 0) return 0;
  unsigned char tmp[16] = {};
  int nbytes = 0;  // bytes of groups stored
  int gap = -1;    // byte offset of the "::", -1 when none
  int pos = 0;
  if (text[0] == ':') ++pos;  // a single leading ":" is skipped
  int group_start = pos;
  bool in_group = false;
  unsigned value = 0;
  int consumed = len;
  while (pos < len) {
    const char c = text[pos++];
    const int d = DigitValue(c);
    if (d < 16) {
      // Leading zeros beyond four digits are allowed; the value decides.
      value = (value << 4) | static_cast<unsigned>(d);
      if (value > 0xffff) return 0;
      in_group = true;
      continue;
    }
    if (c == ':') {
      group_start = pos;
      if (!in_group) {
        if (gap >= 0) return 0;  // a second "::"
        gap = nbytes;
        continue;
      }
      if (pos == len) return 0;  // a ":" after a group ends the text
      if (nbytes + 2 > 16) return 0;
      tmp[nbytes++] = static_cast<unsigned char>(value >> 8);
      tmp[nbytes++] = static_cast<unsigned char>(value & 0xff);
      in_group = false;
      value = 0;
      continue;
    }
    if (c == '.' && nbytes + 4 <= 16) {
      // An embedded IPv4 address, in any of its inet forms, ends the text.
      const int n = qelsdk_convert_strn2ip_inet(text + group_start, len - group_start, tmp + nbytes, 0);
      if (n == 0) return 0;
      nbytes += 4;
      in_group = false;
      consumed = group_start + n;
      break;
    }
    return 0;
  }
  if (in_group) {
    if (nbytes + 2 > 16) return 0;
    tmp[nbytes++] = static_cast<unsigned char>(value >> 8);
    tmp[nbytes++] = static_cast<unsigned char>(value & 0xff);
  }
  if (gap >= 0) {
    if (nbytes == 16) return 0;  // "::" must stand for at least one group
    const int tail = nbytes - gap;
    std::memmove(tmp + 16 - tail, tmp + gap, static_cast<size_t>(tail));
    std::memset(tmp + gap, 0, static_cast<size_t>(16 - tail - gap));
    nbytes = 16;
  }
  if (nbytes != 16) return 0;
  std::memcpy(ip6, tmp, 16);
  return consumed;
}

int qelsdk_isreserved_ip(const unsigned char *ip) {
  if (ip == nullptr) return 0;
  const unsigned a = ip[0];
  const unsigned b = ip[1];
  return a == 0 || a == 10 || a == 127 || (a == 172 && b >= 16 && b <= 31) ||
                 (a == 192 && b == 168) || (a >= 224 && a <= 239)
             ? 1
             : 0;
}

int qelsdk_isreserved_ip6(const unsigned char *ip6) {
  if (ip6 == nullptr) return 0;
  if (ip6[0] == 0xff) return 1;
  if (ip6[0] == 0xfe) return ip6[1] >= 0x50 && ip6[1] <= 0xbf ? 1 : 0;
  if (ip6[0] == 0xfc) return ip6[1] == 0 ? 1 : 0;
  for (int i = 0; i < 10; ++i) {
    if (ip6[i] != 0) return 0;
  }
  if (ip6[10] == 0xff && ip6[11] == 0xff) return qelsdk_isreserved_ip(ip6 + 12);
  const bool zero15 = ip6[10] == 0 && ip6[11] == 0 && ip6[12] == 0 && ip6[13] == 0 && ip6[14] == 0;
  return zero15 && ip6[15] <= 1 ? 1 : 0;
}

int qelsdk_ip42strn(char *out, int size, const unsigned char *ip) {
  if (ip == nullptr) return 0;
  char text[16];
  int n = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned v = ip[i];
    if (i > 0) text[n++] = '.';
    if (v >= 100) text[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) text[n++] = static_cast<char>('0' + (v / 10) % 10);
    text[n++] = static_cast<char>('0' + v % 10);
  }
  const int room = TextRoom(size);
  if (out != nullptr && room >= 0) {
    const int w = n < room ? n : room;
    std::memcpy(out, text, static_cast<size_t>(w));
    out[w] = '\0';
  }
  return n;
}

int qelsdk_ip62strn(char *out, int size, const unsigned char *ip6) {
  if (out == nullptr || ip6 == nullptr) return 0;
  // Only a true IPv4-mapped address (80 zero bits, then 16 one bits) is an
  // IPv4 address; "1::ffff:102:304" is not and keeps its IPv6 text.
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip6, kMappedPrefix, sizeof kMappedPrefix) == 0)
    return qelsdk_ip42strn(out, size, ip6 + 12);

  unsigned groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = (static_cast<unsigned>(ip6[2 * g]) << 8) | ip6[2 * g + 1];
  // The first run of zero groups, however short, becomes "::".
  int zero_start = -1;
  int zero_end = -1;  // one past the run
  for (int g = 0; g < 8; ++g) {
    if (groups[g] == 0) {
      zero_start = g;
      zero_end = g;
      while (zero_end < 8 && groups[zero_end] == 0) ++zero_end;
      break;
    }
  }
  // Separators and whole groups are written while they fit, one byte kept for
  // the NUL, so a short buffer holds a clean prefix of the text; the count is
  // that of the full text.
  int total = 0;
  int room = TextRoom(size);
  char *w = out;
  bool cut = room < 0;
  auto put = [&](const char *chunk, int n) {
    total += n;
    if (cut || n > room) {
      cut = true;
      return;
    }
    std::memcpy(w, chunk, static_cast<size_t>(n));
    w += n;
    room -= n;
  };
  for (int g = 0; g < 8; ++g) {
    if (g == zero_start) {
      put("::", 2);
      g = zero_end - 1;
      continue;
    }
    if (g > 0 && g != zero_end) put(":", 1);
    const char digits[4] = {qelsdk_hex_digit(groups[g] >> 12), qelsdk_hex_digit(groups[g] >> 8),
                            qelsdk_hex_digit(groups[g] >> 4), qelsdk_hex_digit(groups[g])};
    put(digits, 4);
  }
  if (TextRoom(size) >= 0) *w = '\0';
  return total;
}

int qelsdk_convert_str2ip_fmt(const char *text, int len, unsigned char *ip, int format) {
  if (ip == nullptr) return 0;
  if (text == nullptr || len <= 0) {
    std::memset(ip, 0, 4);
    return 0;
  }
  // IPv4-compatible ("::a.b.c.d") and IPv4-mapped ("::ffff:a.b.c.d") texts
  // read as their IPv4 address.
  int skip = 0;
  if (len >= 2 && text[0] == ':' && text[1] == ':') {
    skip = 2;
    if (len > 7 && std::memcmp(text + 2, "ffff:", 5) == 0) skip += 5;
  }
  const char *rest = text + skip;
  const int rest_len = len - skip;
  int consumed = 0;
  if (format == QELSDK_IP_DOTDEC) {
    // Exactly four runs of decimal digits joined by ".", each at most 255.
    unsigned char tmp[4];
    int pos = 0;
    int part = 0;
    for (; part < 4; ++part) {
      unsigned v = 0;
      int digits = 0;
      while (pos < rest_len && rest[pos] >= '0' && rest[pos] <= '9') {
        if (v <= 255) v = v * 10 + static_cast<unsigned>(rest[pos] - '0');
        ++digits;
        ++pos;
      }
      if (digits == 0 || v > 255) break;
      tmp[part] = static_cast<unsigned char>(v);
      if (part < 3) {
        if (pos >= rest_len || rest[pos] != '.') break;
        ++pos;
      }
    }
    if (part == 4) {
      std::memcpy(ip, tmp, 4);
      consumed = pos;
    }
  } else {
    // The rest counts as a NUL-terminated string: a NUL inside it leaves
    // characters unconsumed.
    const int n = static_cast<int>(strnlen(rest, static_cast<size_t>(rest_len)));
    if (n == rest_len) consumed = qelsdk_convert_strn2ip_inet(rest, n, ip, format);
  }
  if (consumed == 0 || consumed != rest_len) {
    std::memset(ip, 0, 4);
    return 0;
  }
  return len;
}

int qelsdk_str2ulong(const char *text, unsigned long *value, int base) {
  if (text == nullptr || value == nullptr) return 0;
  if (base == 10) {
    uint32_t v = 0;  // wraps at 32 bits on every platform
    int n = 0;
    while (text[n] >= '0' && text[n] <= '9') {
      v = v * 10u + static_cast<uint32_t>(text[n] - '0');
      ++n;
    }
    if (n > 0) *value = v;
    return n;
  }
  char *end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text, &end, base);
  if (end == nullptr || end == text) return 0;
  *value = v;
  return static_cast<int>(end - text);
}

int qelsdk_sender_ip_canonical(const char *text, int len, int sender_known, char *out,
                               int *out_len, int *type) {
  if (text == nullptr || len <= 0 || out == nullptr || out_len == nullptr || type == nullptr)
    return QELSDK_INVPARAM;
  const char *rest = text;
  int rest_len = len;
  if (rest_len >= 2 && rest[0] == ':' && rest[1] == ':') {
    rest += 2;
    rest_len -= 2;
    if (rest_len > 5 && std::memcmp(rest, "ffff:", 5) == 0) {
      rest += 5;
      rest_len -= 5;
    }
  }
  unsigned char v4[4];
  if (!sender_known && rest_len > 0 &&
      qelsdk_convert_strn2ip_inet(rest, rest_len, v4, 0) == rest_len && !qelsdk_isreserved_ip(v4)) {
    *out_len = qelsdk_ip42strn(out, 40, v4);
    *type = THESENDERIP;
    return QELSDK_OK;
  }
  // The IPv6 parser stops after an embedded IPv4 tail; the sender must be
  // the whole text, so trailing characters refuse it.
  unsigned char v6[16];
  if (qelsdk_convert_strn2ip6(text, len, v6) != len) return QELSDK_INVPARAM;
  if (qelsdk_isreserved_ip6(v6) || sender_known) return QELSDK_INVPARAM;
  if (qelsdk_convert_str2ip_fmt(text, len, v4, QELSDK_IP_ANY) == len && !qelsdk_isreserved_ip(v4)) {
    *out_len = qelsdk_ip42strn(out, 40, v4);
    *type = THESENDERIP;
    return QELSDK_OK;
  }
  // The leading bytes of the IPv6 address must not look like a private or
  // special IPv4 network; this also refuses every IPv4-mapped and -compatible
  // form that did not read as a public IPv4 address above, so IPv4 text never
  // becomes an IPv6 sender.
  if (qelsdk_isreserved_ip(v6)) return QELSDK_INVPARAM;
  *out_len = qelsdk_ip62strn(out, 40, v6);
  *type = THESENDERIP6;
  return QELSDK_OK;
}

int qelsdk_set_sender_ip(qel_scanner *scanner, const char *text, int len, time_t sent,
                         const char *rfdomain1, const char *rfdomain2) {
  if (scanner == nullptr || text == nullptr || len <= 0) return QELSDK_INVPARAM;
  char canon[48];
  int canon_len = 0;
  int type = 0;
  int rc = qelsdk_sender_ip_canonical(text, len, scanner->thesender_ip, canon, &canon_len, &type);
  if (rc != QELSDK_OK) return rc;
  rc = qelsdk_stat_post_token(scanner, type, canon, canon_len, nullptr);
  if (rc != QELSDK_OK) return rc;
  if (scanner->skiptoken) return QELSDK_PASS;
  scanner->thesender_ip = 1;
  if (sent != static_cast<time_t>(-1)) {
    if (sent == 0) sent = std::time(nullptr);
    // The date token carries the time as 4 bytes in host order.
    const uint32_t t32 = static_cast<uint32_t>(sent);
    char bytes[4];
    std::memcpy(bytes, &t32, 4);
    rc = qelsdk_stat_post_token(scanner, THERECEIVEDDATE, bytes, 4, nullptr);
    if (rc != QELSDK_OK) {
      QELSDK_ERROR(kSrc, __func__, __LINE__, 0, rc, "qelsdk_stat_post_token() returned an error");
      return rc;
    }
  }
  const char *domains[2] = {rfdomain1, rfdomain2};
  const int types[2] = {THERFDOMAIN1, THERFDOMAIN2};
  for (int i = 0; i < 2; ++i) {
    if (domains[i] == nullptr || domains[i][0] == '\0') continue;
    const size_t n = strnlen(domains[i], 1024);
    rc = qelsdk_stat_post_token(scanner, types[i], domains[i], static_cast<int>(n), nullptr);
    if (rc != QELSDK_OK) {
      QELSDK_ERROR(kSrc, __func__, __LINE__, 0, rc, "qelsdk_stat_post_token() returned an error");
      return rc;
    }
  }
  return QELSDK_OK;
}

}  // extern "C"
