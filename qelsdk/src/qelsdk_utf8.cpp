// UTF-8 helpers, telephone country codes and calendar-time conversion.
#include "qelsdk_utf8.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "qelsdk_ascii_internal.h"
#include "qelsdk_base.h"
#include "qelsdk_errors.h"
#include "qelsdk_hashtable.h"
#include "qelsdk_internal.h"
#include "qelsdk_phonecc.h"
#include "qelsdk_unicode_internal.h"

using qelsdk_unicode::Category;

namespace {

constexpr unsigned kReplacementChar = 0xFFFDu;
constexpr unsigned kMaxCodePoint = 0x10FFFFu;
constexpr unsigned kCapitalSigma = 0x03A3u;
constexpr unsigned kSmallSigma = 0x03C3u;
constexpr unsigned kFinalSigma = 0x03C2u;
// Longest UTF-8 form the decoder accepts.
constexpr int kMaxSeqLen = 6;

constexpr unsigned char skip_len(unsigned b) {
  if (b < 0xC0) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  if (b < 0xF8) return 4;
  if (b < 0xFC) return 5;
  if (b < 0xFE) return 6;
  return 1;
}

struct SkipTable {
  unsigned char v[256];
};

constexpr SkipTable make_skip_table() {
  SkipTable t{};
  for (unsigned b = 0; b < 256; ++b) t.v[b] = skip_len(b);
  return t;
}

constexpr SkipTable kSkip = make_skip_table();

// Length announced by a lead byte under the decoder's rules; 0 for a byte
// that cannot start a sequence (continuation bytes, 0xFE, 0xFF).
inline int lead_len(unsigned char b) {
  if (b < 0x80) return 1;
  if (b < 0xC0) return 0;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  if (b < 0xF8) return 4;
  if (b < 0xFC) return 5;
  if (b < 0xFE) return 6;
  return 0;
}

inline bool is_letter(Category c) {
  return c == Category::Lu || c == Category::Ll || c == Category::Lt || c == Category::Lm ||
         c == Category::Lo;
}

// Encodes c (at most U+10FFFF; larger values become U+FFFD) into out, which
// holds at least 4 bytes. Returns the length.
inline int encode(unsigned c, unsigned char *out) {
  if (c > kMaxCodePoint) c = kReplacementChar;
  if (c < 0x80) {
    out[0] = static_cast<unsigned char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
    out[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
    out[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
  out[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
  return 4;
}

unsigned title_to_lower(unsigned c) {
  for (const qelsdk_unicode::TitleCase &t : qelsdk_unicode::kTitleCase)
    if (t.title == c) return t.lower;
  return c;
}

const qelsdk_unicode::FullLower *full_lower(unsigned c) {
  for (const qelsdk_unicode::FullLower &f : qelsdk_unicode::kFullLower)
    if (f.cp == c) return &f;
  return nullptr;
}

// Decodes the sequence at p without reading past its `left` bytes; invalid
// when it is cut short.
unsigned decode_bounded(const unsigned char *p, std::size_t left) {
  const int len = lead_len(*p);
  if (len == 0 || static_cast<std::size_t>(len) > left) return QELSDK_UTF8_INVALID;
  return qelsdk_utf8_get_char(reinterpret_cast<const char *>(p));
}

// What lower-casing does to the common characters, without context: for
// each code point below U+0800, the two UTF-8 bytes of its lower-case form
// when that is one code point of two bytes (the point itself when it
// stays), else two zero bytes; and for each
// code point of the Basic Multilingual Plane a bit set when it stays as it
// is (not an uppercase or titlecase letter, not capital sigma). Anything
// the tables leave out, the general path of qelsdk_utf8_strdown decides.
// The tables are filled from the character data while the library is
// loaded, before any thread can call in; until then they are zero, which
// sends every character to the general path.
struct FastLower {
  unsigned char two_byte[0x800][2];
  unsigned char bmp_keeps[0x10000 / 8];

  bool keeps(unsigned cp) const { return (bmp_keeps[cp >> 3] >> (cp & 7)) & 1; }
};

FastLower make_fast_lower() {
  FastLower t{};
  for (unsigned cp = 0; cp < 0x10000; ++cp) {
    const Category cat = qelsdk_unicode::category(cp);
    const bool cased = cat == Category::Lu || cat == Category::Lt;
    if (!cased && cp != kCapitalSigma) t.bmp_keeps[cp >> 3] |= static_cast<unsigned char>(1u << (cp & 7));
    if (cp < 0x80 || cp >= 0x800 || cp == kCapitalSigma || cat == Category::Lt) continue;
    unsigned lower = cp;
    if (cat == Category::Lu) {
      if (full_lower(cp) != nullptr) continue;
      lower = qelsdk_unicode::simple_lower(cp);
      if (lower < 0x80 || lower >= 0x800) continue;
    }
    t.two_byte[cp][0] = static_cast<unsigned char>(0xC0 | (lower >> 6));
    t.two_byte[cp][1] = static_cast<unsigned char>(0x80 | (lower & 0x3F));
  }
  return t;
}

const FastLower kFastLower = make_fast_lower();

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHigh = 0x8080808080808080ull;

// True when none of the eight bytes of w is NUL or above 0x7F.
inline bool plain_ascii_word(uint64_t w) { return ((w | ((w - kOnes) & ~w)) & kHigh) == 0; }

// Number of bytes (1..n) a sequence of announced length n really spans
// before a NUL cuts it; n when no NUL interrupts it.
inline int span_before_nul(const unsigned char *p, int n) {
  for (int i = 1; i < n; ++i)
    if (p[i] == 0) return i;
  return n;
}

// Month lengths of a common and of a leap year.
constexpr int _ytab[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                              {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};
// Days in a 400-year Gregorian cycle.
constexpr int64_t kDaysPer400Years = 146097;

inline int is_leap(int64_t y) { return (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) ? 1 : 0; }

// Kinds of character-set list (charset_action of the handle).
constexpr int kNoList = -1;
constexpr int kAllowedList = 0;
constexpr int kDeniedList = 1;

// Builds the handle's list from a comma-separated text: every item as it
// stands between commas (no trimming; an empty item is an empty name), with
// a..z upper-cased.
int fill_table(qel_sdk *qel, const char *list) {
  unsigned items = 1;
  for (const char *p = list; *p; ++p)
    if (*p == ',') ++items;
  if (qel->charsets != nullptr) {  // an emptied table is replaced
    qelsdk_hashtable_destroy(qel->charsets);
    qel->charsets = nullptr;
  }
  qel->charsets = qelsdk_hashtable_create(items, charset_hash, charset_equal, 1);
  if (qel->charsets == nullptr) {
    QELSDK_ERROR(__FILE__, __func__, __LINE__, 0, QELSDK_FAIL, "Cannot create hashtable of charsets");
    return QELSDK_FAIL;
  }
  const char *item = list;
  for (;;) {
    const char *comma = std::strchr(item, ',');
    const std::size_t n = comma != nullptr ? static_cast<std::size_t>(comma - item) : std::strlen(item);
    char *name = static_cast<char *>(std::malloc(n + 1));
    if (name == nullptr) {
      QELSDK_ERROR(__FILE__, __func__, __LINE__, ENOMEM, QELSDK_NMEM, "Cannot allocate charset name");
      return QELSDK_NMEM;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const char c = item[i];
      name[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    }
    name[n] = '\0';
    if (qelsdk_hashtable_insert(qel->charsets, name) == 0) {
      std::free(name);
      QELSDK_ERROR(__FILE__, __func__, __LINE__, ENOMEM, QELSDK_NMEM, "Cannot insert charset name");
      return QELSDK_NMEM;
    }
    if (comma == nullptr) break;
    item = comma + 1;
  }
  return QELSDK_OK;
}

int create_list(qel_sdk *qel, const char *list, int kind) {
  if (qel == nullptr) return QELSDK_INVPARAM;
  const int other = kind == kAllowedList ? kDeniedList : kAllowedList;
  if ((qel->charsets != nullptr && qelsdk_hashtable_count(qel->charsets) > 0) || qel->charset_action == other) {
    QELSDK_ERROR(__FILE__, __func__, __LINE__, 0, QELSDK_FAIL,
                 kind == kAllowedList ? "Error: trying to set allowed charset list, but denied list already set"
                                      : "Error: trying to set denied charset list, but allowed list already set");
    return QELSDK_FAIL;
  }
  if (list == nullptr) {
    QELSDK_ERROR(__FILE__, __func__, __LINE__, 0, QELSDK_INVPARAM,
                 kind == kAllowedList ? "Error: empty set of charsets received for allowed table creation"
                                      : "Error: empty set of charsets received for denied table creation");
    return QELSDK_INVPARAM;
  }
  qel->charset_action = kind;
  return fill_table(qel, list);
}

// Removes every name through an iterator; false (names kept) when no
// iterator can be made.
bool empty_list(qel_sdk *qel) {
  if (qel->charsets == nullptr || qelsdk_hashtable_count(qel->charsets) == 0) return true;
  QELSDK_HASHTABLE_ITR itr = qelsdk_hashtable_iterator(qel->charsets);
  if (itr == nullptr) {
    QELSDK_ERROR(__FILE__, __func__, __LINE__, 0, QELSDK_FAIL, "Error: can not create iterator for charset table");
    return false;
  }
  while (qelsdk_hashtable_iterator_remove(itr) != 0) {
  }
  qelsdk_hashtable_iterator_close(itr);
  return true;
}

inline bool fits_int(int64_t v) {
  return v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max();
}

}  // namespace

extern "C" {

const unsigned char utf8_skip_data[256] = {
#define S4(b) skip_len(b), skip_len(b + 1), skip_len(b + 2), skip_len(b + 3)
#define S16(b) S4(b), S4(b + 4), S4(b + 8), S4(b + 12)
#define S64(b) S16(b), S16(b + 16), S16(b + 32), S16(b + 48)
    S64(0), S64(64), S64(128), S64(192)
#undef S64
#undef S16
#undef S4
};

char *qelsdk_utf8_next_char(const char *p) {
  return const_cast<char *>(p + kSkip.v[static_cast<unsigned char>(*p)]);
}

unsigned int qelsdk_utf8_get_char(const char *p) {
  const auto *s = reinterpret_cast<const unsigned char *>(p);
  const unsigned char lead = s[0];
  if (lead < 0x80) return lead;
  int len;
  unsigned value;
  if ((lead & 0xE0) == 0xC0) {
    len = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4;
    value = lead & 0x07;
  } else if ((lead & 0xFC) == 0xF8) {
    len = 5;
    value = lead & 0x03;
  } else if ((lead & 0xFE) == 0xFC) {
    len = 6;
    value = lead & 0x01;
  } else {
    return QELSDK_UTF8_INVALID;
  }
  for (int i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return QELSDK_UTF8_INVALID;
    value = (value << 6) | (s[i] & 0x3F);
  }
  return value;
}

unsigned int qelsdk_uchar_tolower(unsigned int c) {
  switch (qelsdk_unicode::category(c)) {
    case Category::Lu:
      return qelsdk_unicode::simple_lower(c);
    case Category::Lt:
      return title_to_lower(c);
    default:
      return c;
  }
}

int qelsdk_uchar_to_utf8(unsigned int c, char *outbuf, int outlen) {
  unsigned char tmp[4];
  const int len = encode(c, tmp);
  if (outbuf != nullptr && len < outlen) std::memcpy(outbuf, tmp, static_cast<std::size_t>(len));
  return len;
}

int qelsdk_utf8_length(const char *s) {
  if (s == nullptr) return 0;
  const auto *p = reinterpret_cast<const unsigned char *>(s);
  int count = 0;
  while (*p != 0) {
    const int n = kSkip.v[*p];
    const int span = span_before_nul(p, n);
    ++count;
    if (span < n) break;  // cut short by the terminator
    p += n;
  }
  return count;
}

char *qelsdk_utf8_cat(const char *s1, int len1, const char *s2, int len2) {
  if (s1 == nullptr || len1 < 0) len1 = 0;
  if (s2 == nullptr || len2 < 0) len2 = 0;
  const std::size_t chars = static_cast<std::size_t>(len1) + static_cast<std::size_t>(len2);
  if (chars > (std::numeric_limits<std::size_t>::max() - 1) / kMaxSeqLen) {
    std::fprintf(stderr, "Cannot malloc memory (errno=%d)\n", ENOMEM);
    return nullptr;
  }
  char *out = static_cast<char *>(std::calloc(chars * kMaxSeqLen + 1, 1));
  if (out == nullptr) {
    std::fprintf(stderr, "Cannot malloc memory (errno=%d)\n", errno);
    return nullptr;
  }
  std::size_t used = 0;
  const char *srcs[2] = {s1, s2};
  const int lens[2] = {len1, len2};
  for (int k = 0; k < 2; ++k) {
    const auto *p = reinterpret_cast<const unsigned char *>(srcs[k]);
    for (int i = 0; i < lens[k] && *p != 0; ++i) {
      const int n = span_before_nul(p, kSkip.v[*p]);
      std::memcpy(out + used, p, static_cast<std::size_t>(n));
      used += static_cast<std::size_t>(n);
      p += n;
    }
  }
  char *shrunk = static_cast<char *>(std::realloc(out, used + 1));
  if (shrunk == nullptr) {
    std::fprintf(stderr, "Cannot realloc memory (errno=%d)\n", errno);
    std::free(out);
    return nullptr;
  }
  return shrunk;
}

char *qelsdk_utf8_tolower(const char *p) {
  if (p == nullptr) return nullptr;
  const std::size_t chars = static_cast<std::size_t>(qelsdk_utf8_length(p));
  if (chars > (std::numeric_limits<std::size_t>::max() - 1) / kMaxSeqLen) return nullptr;
  const std::size_t size = chars * kMaxSeqLen + 1;
  char *out = static_cast<char *>(std::calloc(size, 1));
  if (out == nullptr) return nullptr;
  std::size_t used = 0;
  const auto *s = reinterpret_cast<const unsigned char *>(p);
  for (std::size_t i = 0; i < chars; ++i) {
    const int n = kSkip.v[*s];
    const int span = span_before_nul(s, n);
    const unsigned c = qelsdk_uchar_tolower(qelsdk_utf8_get_char(reinterpret_cast<const char *>(s)));
    used += static_cast<std::size_t>(encode(c, reinterpret_cast<unsigned char *>(out) + used));
    if (span < n) break;
    s += n;
  }
  if (used + 1 < size) {
    char *shrunk = static_cast<char *>(std::realloc(out, used + 1));
    if (shrunk != nullptr) out = shrunk;
  }
  return out;
}

int qelsdk_utf8_cmp(const char *s1, int len1, const char *s2, int len2) {
  if (len1 != len2) return 1;
  if (len1 <= 0 || s1 == s2) return 0;
  if (s1 == nullptr || s2 == nullptr) return 1;
  const int r = std::memcmp(s1, s2, static_cast<std::size_t>(len1));
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int qelsdk_utf8_strdown(const char *str, unsigned max_len, char *out_buffer, int out_length) {
  if (str == nullptr) return 0;
  // Positions are counted rather than compared with str + max_len, so a
  // generous max_len cannot form a pointer past the input.
  const auto *s = reinterpret_cast<const unsigned char *>(str);
  const std::size_t limit = max_len;
  auto *out = reinterpret_cast<unsigned char *>(out_buffer);
  const bool counting = out == nullptr;
  long room = out_length;
  int written = 0;

  std::size_t i = 0;
  while (i < limit && s[i] != 0) {
    const unsigned char lead = s[i];
    if (lead < 0x80) {  // ASCII: only A..Z change
      // Eight ASCII bytes without NUL at a time, while they fit with a
      // byte to spare as the byte-by-byte step leaves it.
      if (limit - i >= 8 && (counting || room > 8)) {
        uint64_t w;
        std::memcpy(&w, s + i, 8);
        if (plain_ascii_word(w)) {
          if (!counting) {
            w = qelsdk_ascii_lower8(w);
            std::memcpy(out, &w, 8);
            out += 8;
            room -= 8;
          }
          written += 8;
          i += 8;
          continue;
        }
      }
      if (!counting) {
        if (room <= 1) break;
        *out++ = (lead >= 'A' && lead <= 'Z') ? static_cast<unsigned char>(lead + 32) : lead;
        --room;
      }
      ++written;
      ++i;
      continue;
    }

    const std::size_t left = limit - i;
    // Whole two- and three-byte sequences the tables answer: the same bytes
    // as the general path below writes for them.
    if (lead >= 0xC2 && lead < 0xE0 && left >= 2 && (s[i + 1] & 0xC0) == 0x80) {
      unsigned cp = (static_cast<unsigned>(lead & 0x1F) << 6) | (s[i + 1] & 0x3Fu);
      if (kFastLower.two_byte[cp][0] != 0) {
        // A run of such characters (the words of many alphabets) in one
        // loop; it ends where the next bytes are anything else.
        for (;;) {
          if (!counting) {
            if (2 >= room) return written;
            std::memcpy(out, kFastLower.two_byte[cp], 2);
            out += 2;
            room -= 2;
          }
          written += 2;
          i += 2;
          if (limit - i < 2) break;
          const unsigned char b0 = s[i];
          const unsigned char b1 = s[i + 1];
          if (b0 < 0xC2 || b0 >= 0xE0 || (b1 & 0xC0) != 0x80) break;
          cp = (static_cast<unsigned>(b0 & 0x1F) << 6) | (b1 & 0x3Fu);
          if (kFastLower.two_byte[cp][0] == 0) break;
        }
        continue;
      }
    } else if (lead >= 0xE0 && lead < 0xF0 && left >= 3 && (s[i + 1] & 0xC0) == 0x80 &&
               (s[i + 2] & 0xC0) == 0x80) {
      const unsigned cp = (static_cast<unsigned>(lead & 0x0F) << 12) |
                          (static_cast<unsigned>(s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3Fu);
      if (kFastLower.keeps(cp)) {
        if (!counting) {
          if (3 >= room) break;
          out[0] = lead;
          out[1] = s[i + 1];
          out[2] = s[i + 2];
          out += 3;
          room -= 3;
        }
        written += 3;
        i += 3;
        continue;
      }
    }
    const int len = lead_len(lead);
    if (len == 0 || static_cast<std::size_t>(len) > left) {
      // Bad lead byte or a sequence cut short: the rest goes out unchanged.
      std::size_t tail = 0;
      while (tail < left && s[i + tail] != 0) ++tail;
      long n = static_cast<long>(tail);
      if (!counting) {
        if (n > room) n = room > 0 ? room : 0;
        std::memcpy(out, s + i, static_cast<std::size_t>(n));
      }
      written += static_cast<int>(n);
      break;
    }

    const unsigned c = qelsdk_utf8_get_char(reinterpret_cast<const char *>(s + i));
    // A sequence that does not decode ends before a NUL inside it, so the
    // terminator is never copied or read past.
    const std::size_t next =
        i + static_cast<std::size_t>(c == QELSDK_UTF8_INVALID ? span_before_nul(s + i, kSkip.v[lead]) : kSkip.v[lead]);
    unsigned char buf[3 * 4];
    const unsigned char *bytes = buf;
    int nbytes = 0;
    const Category cat = qelsdk_unicode::category(c);
    if (c == kCapitalSigma) {
      const bool letter_follows = next < limit && s[next] != 0 &&
                                  is_letter(qelsdk_unicode::category(decode_bounded(s + next, limit - next)));
      nbytes = encode(letter_follows ? kSmallSigma : kFinalSigma, buf);
    } else if (cat == Category::Lu || cat == Category::Lt) {
      if (const qelsdk_unicode::FullLower *f = full_lower(c)) {
        for (unsigned k = 0; k < f->count; ++k) nbytes += encode(f->lower[k], buf + nbytes);
      } else {
        nbytes = encode(cat == Category::Lu ? qelsdk_unicode::simple_lower(c) : title_to_lower(c), buf);
      }
    } else {
      bytes = s + i;  // copied unchanged, also when it does not decode
      nbytes = static_cast<int>(next - i);
    }

    if (!counting) {
      if (nbytes >= room) break;
      std::memcpy(out, bytes, static_cast<std::size_t>(nbytes));
      out += nbytes;
      room -= nbytes;
    }
    written += nbytes;
    i = next;
  }
  return written;
}

unsigned int charset_hash(void *name) {
  const auto *s = static_cast<const signed char *>(name);
  uint32_t h = static_cast<uint32_t>(static_cast<int32_t>(s[0]) * 8) ^ 0x4e6505a7u;
  for (; *s; ++s) h ^= h * 128u + static_cast<uint32_t>(static_cast<int32_t>(*s)) + (h >> 7);
  return h;
}

int charset_equal(void *a, void *b) {
  const char *x = static_cast<const char *>(a);
  const char *y = static_cast<const char *>(b);
  const std::size_t lx = std::strlen(x), ly = std::strlen(y);
  return std::memcmp(x, y, lx < ly ? lx : ly) == 0 ? 1 : 0;
}

int qelsdk_create_allowed_charset_list(struct qel_sdk *qel, const char *list) {
  return create_list(qel, list, kAllowedList);
}

int qelsdk_create_denied_charset_list(struct qel_sdk *qel, const char *list) {
  return create_list(qel, list, kDeniedList);
}

int qelsdk_destroy_charset_list(struct qel_sdk *qel) {
  if (qel == nullptr) return QELSDK_FAIL;
  qel->charset_action = kNoList;
  if (!empty_list(qel)) return QELSDK_FAIL;
  qelsdk_hashtable_destroy(qel->charsets);
  qel->charsets = nullptr;
  return QELSDK_OK;
}

int qelsdk_clean_charset_list(struct qel_sdk *qel) {
  if (qel == nullptr) return QELSDK_FAIL;
  qel->charset_action = kNoList;
  return empty_list(qel) ? QELSDK_OK : QELSDK_FAIL;
}

int qelsdk_check_charset(struct qel_sdk *qel, const char *name) {
  if (qel == nullptr) return QELSDK_INVPARAM;
  if (name == nullptr) {
    QELSDK_ERROR(__FILE__, __func__, __LINE__, 0, QELSDK_INVPARAM,
                 "Error: empty charset received for checking with allowed/denied table");
    return QELSDK_INVPARAM;
  }
  if (qel->charsets == nullptr) {
    QELSDK_ERROR(__FILE__, __func__, __LINE__, 0, QELSDK_FAIL,
                 "Error: trying to check charset but nither allowed nor denied table exist");
    return QELSDK_FAIL;
  }
  return qelsdk_hashtable_search(qel->charsets, const_cast<char *>(name)) != nullptr ? QELSDK_PASS : QELSDK_OK;
}

phone_range_for_country *check_phone_cc(const char *cc, int cc_len, phone_range_for_country *buf) {
  if (!QELSDK_CHECK(__FILE__, cc_len < PHONE_CC_MAX && buf) || cc == nullptr || cc_len < 1) return nullptr;
  for (int i = 1; i <= cc_len; ++i) {
    if (cc[i - 1] == '\0') break;
    buf->cc[i - 1] = cc[i - 1];
    buf->cc[i] = '\0';
    if (const phone_range *r = qelsdk_phonecc_list_search(buf->cc)) {
      buf->min = r->min;
      buf->max = r->max;
      return buf;
    }
  }
  return nullptr;
}

int qelsdk_mktime(struct tm *tm) {
  if (tm == nullptr) return -1;
  // Carries are done in 64 bits so that no field combination can overflow;
  // the results are those of the 32-bit rules wherever those do not overflow.
  int64_t sec = tm->tm_sec, min = tm->tm_min, hour = tm->tm_hour;
  min += sec / 60;
  sec %= 60;
  if (sec < 0) {
    sec += 60;
    --min;
  }
  hour += min / 60;
  min %= 60;
  if (min < 0) {
    min += 60;
    --hour;
  }
  int64_t day = hour / 24;
  hour %= 24;
  if (hour < 0) {
    hour += 24;
    --day;
  }
  int64_t year = tm->tm_year, mon = tm->tm_mon;
  year += mon / 12;
  mon %= 12;
  if (mon < 0) {
    mon += 12;
    --year;
  }
  day += static_cast<int64_t>(tm->tm_mday) - 1;
  // Whole 400-year cycles first, so the month walk below is short whatever
  // the input.
  if (day >= kDaysPer400Years || day <= -kDaysPer400Years) {
    const int64_t cycles = day / kDaysPer400Years;
    day -= cycles * kDaysPer400Years;
    year += cycles * 400;
  }
  while (day < 0) {
    if (mon == 0) {
      mon = 11;
      --year;
    } else {
      --mon;
    }
    day += _ytab[is_leap(year + 1900)][mon];
  }
  while (day >= _ytab[is_leap(year + 1900)][mon]) {
    day -= _ytab[is_leap(year + 1900)][mon];
    if (mon == 11) {
      mon = 0;
      ++year;
    } else {
      ++mon;
    }
  }
  if (!fits_int(year)) return -1;
  tm->tm_sec = static_cast<int>(sec);
  tm->tm_min = static_cast<int>(min);
  tm->tm_hour = static_cast<int>(hour);
  tm->tm_mon = static_cast<int>(mon);
  tm->tm_year = static_cast<int>(year);
  tm->tm_mday = static_cast<int>(day + 1);
  if (year <= 69) return -1;

  const int64_t y = year + 1900;
  const int leap = is_leap(y);
  int64_t yday = day;
  for (int m = 0; m < mon; ++m) yday += _ytab[leap][m];
  tm->tm_yday = static_cast<int>(yday);

  // Days since 1970-01-01: 365 a year plus the leap days in between.
  const int64_t n = y - 1970;
  const int64_t days = n * 365 + n / 4 + (y % 4 == 1 ? 1 : 0) -
                       (n / 100 + ((y % 100 != 0 && y % 100 < 70) ? 1 : 0)) +
                       (n / 400 + ((y % 400 != 0 && y % 400 < 370) ? 1 : 0)) + yday;
  tm->tm_wday = static_cast<int>((days + 4) % 7);
  const int64_t result = days * 86400 + (hour * 60 + min) * 60 + sec;
  // The count is a signed 32-bit number whatever the width of time_t.
  if (result > std::numeric_limits<int32_t>::max()) return -1;
  return static_cast<int>(result);
}

}  // extern "C"
