// Parts of the HTML scanner as they stood before their per-byte work was
// cut: attribute-value decoding one byte at a time, entity look-up by a
// binary search over the list, and body text appended one byte at a time.
// The differential tests run both forms on the same input and compare.
#ifndef ORLINDE_TESTS_HTML_REFERENCE_H
#define ORLINDE_TESTS_HTML_REFERENCE_H

#include <cstring>

#include "qelsdk_html_internal.h"
#include "qelsdk_utf8.h"

namespace html_reference {

inline const html_entity *EntitySearch(const char *name, unsigned length) {
  // No entity name comes near this length; longer names are never looked up.
  if (name == nullptr || length >= 256) return nullptr;
  unsigned lo = 0, hi = HTML_ENTITY_COUNT;
  while (lo < hi) {
    const unsigned mid = lo + (hi - lo) / 2;
    const char *cand = html_entity_list[mid].name;
    const unsigned clen = static_cast<unsigned>(std::strlen(cand));
    int c = std::memcmp(cand, name, clen < length ? clen : length);
    if (c == 0) c = clen < length ? -1 : (clen > length ? 1 : 0);
    if (c == 0) return &html_entity_list[mid];
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}


inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool IsXDigit(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline bool IsAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool IsAlnum(unsigned char c) { return IsAlpha(c) || IsDigit(c); }
inline bool IsValueSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads the reference starting at the "&" in p (p < end). On success stores
// its code point and the position behind its ";".
inline bool ReadReference(const char *p, const char *end, unsigned *code, const char **next) {
  const char *q = p + 1;
  if (q >= end) return false;
  if (*q == '#') {
    ++q;
    unsigned base = 10;
    if (q < end && (*q == 'x' || *q == 'X')) {
      base = 16;
      ++q;
    }
    const char *digits = q;
    unsigned long long value = 0;
    bool overflow = false;
    while (q < end && (base == 16 ? IsXDigit(static_cast<unsigned char>(*q))
                                  : IsDigit(static_cast<unsigned char>(*q)))) {
      const unsigned char c = static_cast<unsigned char>(*q);
      const unsigned d = IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
      value = value * base + d;
      if (value > 0xFFFFFFFFull) overflow = true, value = 0xFFFFFFFFull;
      ++q;
    }
    if (q == digits || q >= end || *q != ';' || overflow) return false;
    *code = static_cast<unsigned>(value);
    *next = q + 1;
    return true;
  }
  if (!IsAlpha(static_cast<unsigned char>(*q))) return false;
  const char *name = q;
  while (q < end && IsAlnum(static_cast<unsigned char>(*q))) ++q;
  if (q >= end || *q != ';') return false;
  const html_entity *ent = EntitySearch(name, static_cast<unsigned>(q - name));
  if (ent == nullptr) return false;
  *code = ent->uchar;
  *next = q + 1;
  return true;
}

inline int AttrPrefetch(const char *in, const char *in_end, char *out, char *out_end) {
  while (in < in_end && IsValueSpace(static_cast<unsigned char>(*in))) ++in;
  while (in_end > in && IsValueSpace(static_cast<unsigned char>(in_end[-1]))) --in_end;
  char *o = out;
  while (in < in_end) {
    const char c = *in;
    if (c == '\n') {
      ++in;
      continue;
    }
    if (c == '\r') {
      if (in + 1 < in_end && in[1] == '\n') {
        in += 2;
        continue;
      }
    }
    if (c == '&') {
      unsigned code = 0;
      const char *next = nullptr;
      if (ReadReference(in, in_end, &code, &next)) {
        char enc[8];
        const int n = qelsdk_uchar_to_utf8(code, enc, sizeof enc);
        if (n > out_end - o) return -1;
        std::memcpy(o, enc, static_cast<size_t>(n));
        o += n;
        in = next;
        continue;
      }
    }
    if (o >= out_end) return -1;
    *o++ = (c == '\r' || c == '\t') ? ' ' : c;
    ++in;
  }
  return static_cast<int>(o - out);
}


inline bool IsBreak(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline unsigned AppendPart(html_scanner *s, const char *text, unsigned len) {
  // Appends with the rules of single bytes: a blank, tab or LF
  // is one space (collapsing with a space before it), a CR is nothing, any
  // other byte is text. Stops where the buffer is full.
  if (len == 0) return 0;
  if (static_cast<uint32_t>(s->outpos - s->out) + s->outlen + len > HTML_OUT_SIZE &&
      s->outpos != s->out) {
    std::memmove(s->out, s->outpos, s->outlen);
    s->outpos = s->out;
  }
  char *dst = s->outpos + s->outlen;
  char *const dend = s->out + HTML_OUT_SIZE;
  int last = s->outlast;
  unsigned i = 0;
  if (static_cast<unsigned>(dend - dst) >= len) {
    // Every byte gives at most one byte of output, so with room for all of
    // them the bytes are copied one by one with no bound check.
    for (; i < len; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c > ' ' || !IsBreak(static_cast<char>(c))) {
        *dst++ = static_cast<char>(c);
        last = HTML_TEXT;
      } else if (c != '\r' && last != HTML_WHITESPACE) {
        *dst++ = ' ';
        last = HTML_WHITESPACE;
      }
    }
  }
  while (i < len) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (last != HTML_WHITESPACE) {
        if (dst == dend) break;
        *dst++ = ' ';
        last = HTML_WHITESPACE;
      }
      ++i;
    } else if (c == '\r') {
      ++i;
    } else {
      // A run of text bytes is copied in one piece, as far as it fits.
      unsigned end = i + 1;
      while (end < len && !IsBreak(text[end])) ++end;
      const unsigned room = static_cast<unsigned>(dend - dst);
      const unsigned n = end - i < room ? end - i : room;
      if (n == 0) break;
      std::memcpy(dst, text + i, n);
      dst += n;
      i += n;
      last = HTML_TEXT;
    }
  }
  s->outlen = static_cast<uint32_t>(dst - s->outpos);
  s->outlast = last;
  return i;
}

}  // namespace html_reference

#endif  // ORLINDE_TESTS_HTML_REFERENCE_H
