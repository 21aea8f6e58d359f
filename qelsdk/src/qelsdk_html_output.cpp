// Visible-text output of the HTML scanner: the raw and UTF-8 output buffers,
// hand-out to the message lexer with conversion to UTF-8 at that moment, and
// the charset switch of a META tag.
//
// Raw text (`out`) stays in the body's own charset until the caller takes
// it; decoded references are UTF-8 already. With a converter, pending raw
// text is converted into `uout` before UTF-8 bytes are appended there, so
// `uout` is always handed out before `out` and the order of the text holds.
// Both buffers are compacted (unread bytes moved to the start) instead of
// grown; a full buffer makes the caller drain it (HTML_EOUT).
#include <cstdint>
#include <cstring>

#include "qelsdk_base.h"
#include "qelsdk_base_internal.h"
#include "qelsdk_decoder.h"
#include "qelsdk_html_internal.h"
#include "qelsdk_internal.h"

namespace {

bool HasConverter(const html_scanner *s) { return s->converter.current != nullptr; }

// Makes room for `need` bytes behind the unread bytes of a buffer by moving
// them to its start. False when they still do not fit.
bool MakeRoom(char *base, char **pos, uint32_t len, uint32_t size, uint32_t need) {
  if (need > size - len) return false;
  if (static_cast<uint32_t>(*pos - base) + len + need > size) {
    std::memmove(base, *pos, len);
    *pos = base;
  }
  return true;
}

// Charsets whose converter is stateless and takes one byte per character:
// each byte converts alone, to the same text as inside any run, so a table
// of the 256 answers converts exactly as the converter does. Charsets with
// shift states, multi-byte sequences or combining (CP1255, CP1258) are left
// out; the table is made only when every byte gives one to three bytes.
bool IsOneByteCharset(const char *name) {
  static const char *const kNames[] = {"CP1250", "CP1251", "CP1252", "CP1253", "CP1254",
                                       "CP1256", "CP1257", "CP866",  "IBM866", "CP874",
                                       "KOI8-R", "KOI8-U", "X-MAC"};
  if (std::strncmp(name, "ISO-8859-", 9) == 0) return true;
  for (const char *n : kNames)
    if (std::strcmp(name, n) == 0) return true;
  return false;
}

// Fills the table with the converter's answer for each byte. False when a
// byte does not convert alone to one to three bytes (then no table).
bool BuildBytemap(html_scanner *s) {
  html_bytemap *m = &s->bytemap;
  m->charset[0] = '\0';
  for (unsigned b = 0; b < 256; ++b) {
    const char in = static_cast<char>(b);
    char out[8];
    size_t rd = 0, wr = 0;
    const int r = qelsdk_iconv_decode(&s->converter, &in, 1, out, sizeof out, &rd, &wr);
    if (r != QELSDK_EDEC_OK || rd != 1 || wr < 1 || wr > 3) return false;
    std::memset(m->map[b], 0, 4);
    std::memcpy(m->map[b], out, wr);
    m->map[b][3] = static_cast<unsigned char>(wr);
  }
  m->ascii_same = 1;
  for (unsigned b = 0; b < 128; ++b)
    if (m->map[b][3] != 1 || m->map[b][0] != b) m->ascii_same = 0;
  std::strcpy(m->charset, s->converter.charset);
  return true;
}

// The table for the current converter, or null when the converter is used.
const html_bytemap *CurrentBytemap(html_scanner *s) {
  html_bytemap *m = &s->bytemap;
  if (m->state == 0) {
    bool use = false;
    if (!m->disabled && HasConverter(s) && IsOneByteCharset(s->converter.charset)) {
      use = (m->charset[0] != '\0' && std::strcmp(m->charset, s->converter.charset) == 0) ||
            BuildBytemap(s);
    }
    m->state = use ? 1 : -1;
  }
  return m->state == 1 ? m : nullptr;
}

// qelsdk_iconv_decode through a table: characters are written while they
// fit whole; the result is 0 when all input was read, else
// QELSDK_EDEC_NO_OUTPUT.
int BytemapDecode(const html_bytemap *m, const char *in, size_t inlen, char *out, size_t outlen,
                  size_t *read, size_t *written) {
  if (inlen == 0 || outlen == 0) {
    *read = *written = 0;
    return inlen == 0 ? QELSDK_EDEC_NO_INPUT : QELSDK_EDEC_NO_OUTPUT;
  }
  const unsigned char *p = reinterpret_cast<const unsigned char *>(in);
  const unsigned char *const pe = p + inlen;
  char *o = out;
  char *const oe = out + outlen;
  // Eight bytes at a time while room for eight characters of three bytes
  // and one to spare is left: bytes below 128 that give themselves are
  // copied as they stand, other groups go through the table entry by entry
  // (each entry stored whole, its length in its last byte).
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "an entry's length is its top byte");
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const bool ascii_same = m->ascii_same != 0;
  while (pe - p >= 8 && oe - o >= 8 * 3 + 1) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (ascii_same && (w & kHigh) == 0) {
      std::memcpy(o, &w, 8);
      o += 8;
      p += 8;
      continue;
    }
    for (int j = 0; j < 8; ++j) {
      uint32_t e;
      std::memcpy(&e, m->map[p[j]], 4);
      std::memcpy(o, &e, 4);
      o += e >> 24;
    }
    p += 8;
  }
  for (;;) {
    // A byte gives at most three bytes and its entry is stored whole (four
    // bytes), so while room for three more bytes per byte and one to spare
    // is left, no check is needed.
    size_t k = static_cast<size_t>(oe - o);
    k = k > 0 ? (k - 1) / 3 : 0;
    if (k > static_cast<size_t>(pe - p)) k = static_cast<size_t>(pe - p);
    if (k == 0) break;
    for (const unsigned char *const stop = p + k; p < stop; ++p) {
      uint32_t e;
      std::memcpy(&e, m->map[*p], 4);
      std::memcpy(o, &e, 4);
      o += e >> 24;
    }
  }
  // The last bytes, each written only when it fits whole.
  for (; p < pe; ++p) {
    const unsigned char *e = m->map[*p];
    const unsigned n = e[3];
    if (n > static_cast<size_t>(oe - o)) break;
    std::memcpy(o, e, n);
    o += n;
  }
  *read = static_cast<size_t>(p - reinterpret_cast<const unsigned char *>(in));
  *written = static_cast<size_t>(o - out);
  return p == pe ? QELSDK_EDEC_OK : QELSDK_EDEC_NO_OUTPUT;
}

// Converts all pending raw output into uout. 0, 1 (uout full) or -1.
int OutToUout(html_scanner *s) {
  while (s->outlen > 0) {
    char *dst = s->uoutpos + s->uoutlen;
    const size_t room = static_cast<size_t>(s->uout + HTML_UOUT_SIZE - dst);
    size_t rd = 0, wr = 0;
    const int r = html_out_convert(s, s->outpos, s->outlen, dst, room, &rd, &wr);
    s->outpos += rd;
    s->outlen -= static_cast<uint32_t>(rd);
    s->uoutlen += static_cast<uint32_t>(wr);
    if (r == QELSDK_EDEC_NO_OUTPUT) {
      if (s->uoutpos == s->uout) return 1;
      std::memmove(s->uout, s->uoutpos, s->uoutlen);
      s->uoutpos = s->uout;
      continue;
    }
    if (r == QELSDK_EDEC_NO_INPUT || r == QELSDK_EDEC_OK) {
      // An incomplete sequence at the end is dropped.
      QELSDK_CHECK(HTML_SCANNER_SRC, r == QELSDK_EDEC_NO_INPUT || !s->outlen);
      s->outlen = 0;
      s->outpos = s->out;
      return 0;
    }
    return -1;
  }
  return 0;
}

// Bytes that html_out_append_part does not copy as they stand.
inline bool IsBreakByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Index of the lowest byte of `marks` (a non-zero word of 0x80 bits) in
// memory order; the targets are little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "byte marks are read little-endian");
inline int LowestByteIndex(uint64_t marks) { return __builtin_ctzll(marks) >> 3; }
}  // namespace

extern "C" {

void html_out_converter_changed(html_scanner *s) { s->bytemap.state = 0; }

int html_out_convert(html_scanner *s, const char *in, size_t inlen, char *out, size_t outlen,
                     size_t *read, size_t *written) {
  if (const html_bytemap *m = CurrentBytemap(s)) return BytemapDecode(m, in, inlen, out, outlen, read, written);
  return qelsdk_iconv_decode(&s->converter, in, inlen, out, outlen, read, written);
}

void html_out_set_bytemap_disabled(html_scanner *s, int disabled) {
  s->bytemap.disabled = disabled != 0;
  s->bytemap.state = 0;
}

int html_out_uses_bytemap(html_scanner *s) { return CurrentBytemap(s) != nullptr; }

int html_out_append(html_scanner *s, const char *text, unsigned len, int kind) {
  if (text == nullptr || len == 0) return -1;
  switch (kind) {
    case HTML_WHITESPACE:
    case HTML_NEWLINE:
      if (s->outlast == kind) return 0;
      if (!MakeRoom(s->out, &s->outpos, s->outlen, HTML_OUT_SIZE, 1)) return 1;
      s->outpos[s->outlen++] = kind == HTML_WHITESPACE ? ' ' : '\n';
      break;
    case HTML_TEXT:
      if (!MakeRoom(s->out, &s->outpos, s->outlen, HTML_OUT_SIZE, len)) return 1;
      std::memcpy(s->outpos + s->outlen, text, len);
      s->outlen += len;
      break;
    case HTML_UTEXT:
      if (!HasConverter(s)) {
        if (!MakeRoom(s->out, &s->outpos, s->outlen, HTML_OUT_SIZE, len)) return 1;
        std::memcpy(s->outpos + s->outlen, text, len);
        s->outlen += len;
        break;
      } else {
        const int r = OutToUout(s);
        if (r != 0) return r;
        if (!MakeRoom(s->uout, &s->uoutpos, s->uoutlen, HTML_UOUT_SIZE, len)) return 1;
        std::memcpy(s->uoutpos + s->uoutlen, text, len);
        s->uoutlen += len;
      }
      break;
    default:
      return -1;
  }
  s->outlast = kind;
  return 0;
}

unsigned html_out_append_part(html_scanner *s, const char *text, unsigned len) {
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
    // them no bound check is needed. Eight bytes are taken at a time and
    // stored as they stand; the output advances past all eight when they
    // hold no byte up to ' ' but single spaces after text (the common run
    // of words), else past the text bytes before the first such byte, which
    // is then taken on its own.
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = kOnes * 0x80;
    constexpr uint64_t kLow7 = kOnes * 0x7f;
    while (len - i >= 8) {
      uint64_t w;
      std::memcpy(&w, text + i, 8);
      std::memcpy(dst, &w, 8);
      // Exact marks (the top bit of a byte) of the bytes below 0x21: no
      // sum carries into the next byte.
      const uint64_t breaks = ~(((w & kLow7) + kOnes * 0x5f) | w) & kHigh;
      if (breaks == 0) {
        dst += 8;
        i += 8;
        last = HTML_TEXT;
        continue;
      }
      // Exact marks of the spaces.
      const uint64_t x = w ^ (kOnes * 0x20);
      const uint64_t spaces = ~(((x & kLow7) + kLow7) | x) & kHigh;
      if (breaks == spaces && (spaces & (spaces << 8)) == 0 &&
          !((spaces & 0x80) != 0 && last == HTML_WHITESPACE)) {
        dst += 8;
        i += 8;
        last = (spaces >> 63) != 0 ? HTML_WHITESPACE : HTML_TEXT;
        continue;
      }
      const unsigned n = static_cast<unsigned>(LowestByteIndex(breaks));
      if (n > 0) {
        dst += n;
        i += n;
        last = HTML_TEXT;
      }
      const unsigned char c = static_cast<unsigned char>(text[i++]);
      if (!IsBreakByte(static_cast<char>(c))) {
        *dst++ = static_cast<char>(c);
        last = HTML_TEXT;
      } else if (c != '\r' && last != HTML_WHITESPACE) {
        *dst++ = ' ';
        last = HTML_WHITESPACE;
      }
    }
    for (; i < len; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c > ' ' || !IsBreakByte(static_cast<char>(c))) {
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
      while (end < len && !IsBreakByte(text[end])) ++end;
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

int htmlscanner_put(html_scanner *s, const char *text, unsigned len, int kind) {
  const int r = html_out_append(s, text, len, kind);
  if (r == 0) return HTML_NOLEX;
  html_lexer_less(s, 0);
  if (r > 0) return HTML_EOUT;
  htmlscanner_skip_message(s);
  return HTML_EOF;
}

int html_next_chunk(html_scanner *s, char *buffer, int size, int *count) {
  if (s == nullptr || buffer == nullptr || count == nullptr) return QELSDK_EDEC_INVPARAM;
  *count = 0;
  if (size <= 0) {
    QELSDK_CHECK(HTML_SCANNER_SRC, size >= 0);
    return QELSDK_EDEC_NO_OUTPUT;
  }
  if (s->uoutlen > 0) {
    const uint32_t n = s->uoutlen < static_cast<uint32_t>(size) ? s->uoutlen : static_cast<uint32_t>(size);
    std::memcpy(buffer, s->uoutpos, n);
    s->uoutpos += n;
    s->uoutlen -= n;
    if (s->uoutlen == 0) s->uoutpos = s->uout;
    *count = static_cast<int>(n);
    return QELSDK_EDEC_OK;
  }
  if (s->outlen == 0) {
    if (s->lex == HTML_EOF) return QELSDK_EDEC_BOUNDARY;
    if (s->flags & HTML_F_YYFLUSH) {
      s->flags &= ~HTML_F_YYFLUSH;
      return QELSDK_EDEC_FLUSH;
    }
    return QELSDK_EDEC_NO_INPUT;
  }
  if (!HasConverter(s)) {
    const uint32_t n = s->outlen < static_cast<uint32_t>(size) ? s->outlen : static_cast<uint32_t>(size);
    std::memcpy(buffer, s->outpos, n);
    s->outpos += n;
    s->outlen -= n;
    if (s->outlen == 0) s->outpos = s->out;
    *count = static_cast<int>(n);
    return QELSDK_EDEC_OK;
  }
  // A UTF-7 converter gets the text up to its last blank or line feed (both
  // end every Base64 run); the rest waits for more text, so a run is
  // converted whole however the body was cut. All of it goes when no more
  // text joins it: at the body's end or the size limit, at a word break
  // (the rest would be dropped) and when the buffer is full.
  size_t conv_len = s->outlen;
  if (qelsdk_iconv_converts_whole_lines(&s->converter) && !(s->flags & HTML_F_YYFLUSH) &&
      s->lex != HTML_EOF && s->lex != HTML_LIMIT && s->lex != HTML_EOUT) {
    while (conv_len > 0 && s->outpos[conv_len - 1] != ' ' && s->outpos[conv_len - 1] != '\n')
      --conv_len;
    if (conv_len == 0) return QELSDK_EDEC_NO_INPUT;
  }
  size_t rd = 0, wr = 0;
  const int r = html_out_convert(s, s->outpos, conv_len, buffer, static_cast<size_t>(size), &rd, &wr);
  s->outpos += rd;
  s->outlen -= static_cast<uint32_t>(rd);
  if (s->outlen == 0) s->outpos = s->out;
  *count = static_cast<int>(wr);
  if (wr > 0) return QELSDK_EDEC_OK;
  if (r == QELSDK_EDEC_NO_INPUT) {
    if (s->flags & HTML_F_YYFLUSH) {
      // A sequence cut by a word break is never completed.
      s->outlen = 0;
      s->outpos = s->out;
    }
    if (s->lex == HTML_EOF) return QELSDK_EDEC_BOUNDARY;
    if (s->flags & HTML_F_YYFLUSH) return QELSDK_EDEC_FLUSH;
    return QELSDK_EDEC_NO_INPUT;
  }
  return r;
}

int html_set_charset(html_scanner *s, const char *charset) {
  if (s == nullptr) return QELSDK_INVPARAM;
  if (charset == nullptr) return QELSDK_FAIL;
  qel_scanner *ms = s->scanninfo;
  if (std::strcmp(charset, s->converter.charset) == 0 ||
      std::strcmp(s->converter.charset, "UTF-8") == 0 ||
      (HasConverter(s) && qelsdk_decode_charset_inherited(s->decoder) == 0) ||
      (ms != nullptr && ms->skip_ordinary))
    return QELSDK_OK;
  if (ms == nullptr) return QELSDK_FAIL;
  const int saved_kind = html_core_get_bodykind(ms);
  if (html_core_set_bodykind(ms, UBODY_INACT) != QELSDK_OK) return QELSDK_FAIL;
  mp_iconv_scan fresh;
  std::memset(&fresh, 0, sizeof fresh);
  const int r = qelsdk_iconv_lock_utf8(ms->qelsdk, charset, nullptr, &fresh);
  if (r != QELSDK_OK) {
    if (saved_kind != INV_INACT) html_core_set_bodykind(ms, saved_kind);
    // An unknown or refused charset is ignored.
    return (r == QELSDK_EDEC_NO_INPUT || r == QELSDK_EDEC_INVCHARSET) ? QELSDK_OK : QELSDK_FAIL;
  }
  if ((s->flags & HTML_F_CHARSET) && HasConverter(s))
    qelsdk_iconv_unlock_utf8(ms->qelsdk, &s->converter, nullptr);
  s->converter = fresh;
  html_out_converter_changed(s);
  s->flags |= HTML_F_CHARSET;
  return QELSDK_OK;
}

}  // extern "C"
