// Site and path normalisers of the URL parser. They undo the usual ways of
// disguising a URL: percent escapes, decimal character references, upper-case
// host names and host addresses written in octal, hexadecimal, as one large
// number or behind an IPv6-mapped prefix.
//
// A unit is "%" and two characters (their value in base 16 as strtol reads
// them), "&#" and three characters that start with a number in base 10 (the
// unit ends after the characters strtol reads and an optional ";", so
// "&#100;" leaves nothing behind), or any one byte; an "&#" without a number
// is ordinary text. Every read stays inside the token's length: a byte beyond it reads
// as the NUL that ends a token.
#include <cstdint>
#include <cstring>

#include "qelsdk_coding_internal.h"
#include "urlencode.h"
#include "urlencode_internal.h"

namespace {

// Bytes a normalised path keeps as they are when they come from an escape;
// the others are escaped again as "%" and two lower-case digits.
struct PathKeepTable {
  bool keep[256];
  constexpr PathKeepTable() : keep() {
    for (int c = 0; c < 256; ++c) {
      keep[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }
    for (const char *s = "/?;:@&=$-_.+!*'(),~"; *s != '\0'; ++s) keep[static_cast<unsigned char>(*s)] = true;
  }
};
constexpr PathKeepTable kPathKeep;

// Room an escape needs beyond its own three bytes before it is written.
constexpr int kEscapeRoom = 3;

int DigitValue(unsigned char c, int base) {
  int d;
  if (c >= '0' && c <= '9') {
    d = c - '0';
  } else if (c >= 'a' && c <= 'z') {
    d = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'Z') {
    d = c - 'A' + 10;
  } else {
    return -1;
  }
  return d < base ? d : -1;
}

// Decodes one unit at *txt (reading no further than `end`) into `p` with
// `room` bytes left (at least 1); returns the room used (0 when a path byte
// that needs an escape is dropped).
int DecodeUnit(char *p, int room, const char **txt, const char *end, bool site) {
  const char *t = *txt;
  const long avail = end - t;
  auto at = [&](long k) -> char { return k < avail ? t[k] : '\0'; };
  long value = 0;
  int used = 0;
  if (at(0) == '%' && at(1) != '\0' && at(2) != '\0') {
    value = urlenc_strtol_n(t + 1, 2, 16, nullptr);
    *txt = t + 3;
  } else if (at(0) == '&' && at(1) == '#' && at(2) != '\0' && at(3) != '\0' && at(4) != '\0' &&
             (value = urlenc_strtol_n(t + 2, 3, 10, &used), used > 0)) {
    long next = 2 + used;
    if (at(next) == ';') ++next;
    *txt = t + next;
  } else {
    const char c = at(0);
    *p = site ? static_cast<char>(qelsdk_ascii_tolower(static_cast<unsigned char>(c))) : c;
    *txt = t + 1;
    return 1;
  }
  const unsigned char b = static_cast<unsigned char>(value & 0xFF);
  if (site) {
    *p = static_cast<char>(qelsdk_ascii_tolower(b));
    return 1;
  }
  if (kPathKeep.keep[b]) {
    *p = static_cast<char>(b);
    return 1;
  }
  if (room <= kEscapeRoom) return 0;
  p[0] = '%';
  p[1] = qelsdk_hex_digit(b >> 4);
  p[2] = qelsdk_hex_digit(b);
  return 3;
}

// Reads `n` bytes at `s` as an IPv4 address in the numbers-and-dots
// notation of inet_aton: up to four parts, each decimal, octal (leading 0)
// or hexadecimal (leading 0x), the last one filling the bytes still open.
// Blanks and tabs may precede a part. Every byte must be used.
bool ParseIPv4(const char *s, size_t n, uint32_t *addr) {
  uint32_t parts[3];
  int np = 0;
  size_t i = 0;
  uint64_t last;
  for (;;) {
    bool blanks = false;
    while (i < n && (s[i] == ' ' || s[i] == '\t')) {
      ++i;
      blanks = true;
    }
    int base = 10;
    bool prefix = false;
    if (i + 1 < n && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
      base = 16;
      prefix = true;
      i += 2;
    } else if (i < n && s[i] == '0') {
      base = 8;
    }
    uint64_t v = 0;
    int digits = 0;
    int d;
    while (i < n && (d = DigitValue(static_cast<unsigned char>(s[i]), base)) >= 0) {
      // Saturates above 2^32: any such value is out of range.
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
      if (v > 0xFFFFFFFFull) v = 0x100000000ull;
      ++i;
      ++digits;
    }
    if (digits == 0 && !blanks && !prefix) return false;
    if (i < n && s[i] == '.') {
      if (np == 3 || v > 255) return false;
      parts[np++] = static_cast<uint32_t>(v);
      if (++i == n) return false;
      continue;
    }
    last = v;
    break;
  }
  static constexpr uint64_t kLastMax[4] = {0xFFFFFFFFull, 0xFFFFFFull, 0xFFFFull, 0xFFull};
  if (last > kLastMax[np] || i != n) return false;
  uint32_t a = static_cast<uint32_t>(last);
  for (int k = 0; k < np; ++k) a |= parts[k] << (24 - 8 * k);
  *addr = a;
  return true;
}

// Dotted decimal of `a` into `out` (at least 16 bytes); returns the length.
int FormatIPv4(uint32_t a, char *out) {
  int n = 0;
  for (int k = 3; k >= 0; --k) {
    const unsigned b = (a >> (8 * k)) & 0xFFu;
    if (b >= 100) out[n++] = static_cast<char>('0' + b / 100);
    if (b >= 10) out[n++] = static_cast<char>('0' + b / 10 % 10);
    out[n++] = static_cast<char>('0' + b % 10);
    if (k != 0) out[n++] = '.';
  }
  out[n] = '\0';
  return n;
}

}  // namespace

extern "C" {

long urlenc_strtol_n(const char *s, int n, int base, int *used) {
  int i = 0;
  while (i < n && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool neg = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  // strtol takes "0x" as a prefix only when a hexadecimal digit follows;
  // otherwise the "0" is the number.
  if (base == 16 && i + 2 < n && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X') &&
      DigitValue(static_cast<unsigned char>(s[i + 2]), 16) >= 0)
    i += 2;
  long v = 0;
  int digits = 0;
  int d;
  while (i < n && (d = DigitValue(static_cast<unsigned char>(s[i]), base)) >= 0) {
    v = v * base + d;
    ++i;
    ++digits;
  }
  if (used != nullptr) *used = digits == 0 ? 0 : i;
  return neg ? -v : v;
}

void urlsym_deobfuscate(char *p, int *buflen, char **txt, int dom_part) {
  if (p == nullptr || buflen == nullptr || txt == nullptr || *txt == nullptr || *buflen < 1) return;
  // Units look at most four bytes past their first; the text ends at its NUL.
  const size_t avail = strnlen(*txt, 5);
  const char *t = *txt;
  const int used = DecodeUnit(p, *buflen, &t, t + (avail == 0 ? 1 : avail), dom_part != 0);
  *txt += t - *txt;
  *buflen -= used;
}

int url_path_deobfuscate(char *p, char *txt, int buflen, int *len) {
  if (len == nullptr) return URL_TOK_PATH_DONE;
  const int n = *len;
  *len = 0;
  if (n <= 0 || p == nullptr || txt == nullptr || buflen <= 0) return URL_TOK_PATH_DONE;
  const char *t = txt;
  const char *const end = txt + n;
  int room = buflen;
  int out = 0;
  while (room > 0 && t < end) {
    const int used = DecodeUnit(p + out, room, &t, end, false);
    out += used;
    room -= used;
  }
  if (out > 0) p[out] = '\0';
  *len = out;
  return URL_TOK_PATH_DONE;
}

int url_domain_deobfuscate(char *p, char *txt, int buflen, int *len) {
  if (len == nullptr) return URL_TOK_SITE_NAME;
  const int n = *len;
  *len = 0;
  if (n <= 0 || p == nullptr || txt == nullptr) return URL_TOK_SITE_NAME;
  const char *t = txt;
  const char *const end = txt + n;
  int out = 0;
  while (out < buflen && t < end) {
    DecodeUnit(p + out, buflen - out, &t, end, true);
    ++out;
  }
  p[out] = '\0';
  *len = out;

  // Address test on the text up to its first NUL, after an optional "::"
  // and "ffff:" (IPv4-mapped IPv6).
  const char *s = p;
  size_t sn = strnlen(p, static_cast<size_t>(out));
  if (sn >= 3 && s[0] == ':' && s[1] == ':') {
    s += 2;
    sn -= 2;
  }
  if (sn > 5 && std::memcmp(s, "ffff:", 5) == 0) {
    s += 5;
    sn -= 5;
  }
  uint32_t addr;
  if (!ParseIPv4(s, sn, &addr)) return URL_TOK_SITE_NAME;
  char text[16];
  const int alen = FormatIPv4(addr, text);
  if (alen > buflen - out) return URL_TOK_SITE_NAME;
  std::memcpy(p, text, static_cast<size_t>(alen) + 1);
  *len = alen;
  return URL_TOK_SITE_ADDR;
}

}  // extern "C"
