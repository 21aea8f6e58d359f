// Small routines of the DKIM library: growable strings, exact-length copies,
// header-name lowering, whitespace collapsing, hex digits, the header-list
// pattern builder, quoted-printable and Base64 decoding and encoding.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "dkim_internal.h"
#include "qelsdk_base.h"

namespace {

// Smallest buffer a string starts with. Being nonzero, it also lets the doubling in DstringResize
// make progress: from 0 that loop would not end.
constexpr int kDstringMinAlloc = 1024;

// Makes room for `need` bytes (length plus NUL), doubling the allocation.
// false (logged) on overflow, limit or memory failure.
bool DstringResize(dkim_dstring *ds, int need) {
  if (ds->ds_alloc >= need) return true;
  int newsz = ds->ds_alloc;
  // A need of 3000 with 1024 allocated goes 1024, 2048, 4096. The test against INT_MAX / 2 comes
  // before the doubling, so newsz cannot overflow.
  while (newsz < need) {
    if (newsz > INT_MAX / 2) {
      QELSDK_ERROR(DKIM_LOG_SRC, "dkim_dstring_resize", __LINE__, 0, DKIM_INTERNAL,
                   "internal string limit reached");
      return false;
    }
    newsz *= 2;
  }
  // The result goes into a separate variable because realloc leaves the old block valid when it
  // fails; ds_buf then still points at it and the string stays usable.
  auto *buf = static_cast<unsigned char *>(realloc(ds->ds_buf, static_cast<size_t>(newsz)));
  if (buf == nullptr) {
    QELSDK_ERROR(DKIM_LOG_SRC, "dkim_dstring_resize", __LINE__, errno, DKIM_NORESOURCE,
                 "unable to allocate %d byte(s)", newsz);
    return false;
  }
  ds->ds_buf = buf;
  ds->ds_alloc = newsz;
  return true;
}

}  // namespace

void dkim_log_nomem(const char *func, int line, size_t size) {
  QELSDK_ERROR(DKIM_LOG_SRC, func, line, 0, DKIM_NORESOURCE, "unable to allocate %lu byte(s)",
               static_cast<unsigned long>(size));
}

extern "C" {

// A `maximum` of 0 means no limit of its own. Otherwise it bounds the length, not the allocation,
// which is 1024 bytes even for a smaller maximum. The zeroed memory makes the new string empty and
// NUL-terminated. The caller releases it with dkim_dstring_free.
dkim_dstring *dkim_dstring_new(int initial, int maximum) {
  if (initial < 0 || maximum < 0 || (maximum > 0 && maximum < initial)) return nullptr;
  const int alloc = initial < kDstringMinAlloc ? kDstringMinAlloc : initial;
  auto *ds = static_cast<dkim_dstring *>(calloc(1, sizeof(dkim_dstring)));
  if (ds == nullptr) {
    dkim_log_nomem("dkim_dstring_new", __LINE__, sizeof(dkim_dstring));
    return nullptr;
  }
  ds->ds_buf = static_cast<unsigned char *>(calloc(1, static_cast<size_t>(alloc)));
  if (ds->ds_buf == nullptr) {
    dkim_log_nomem("dkim_dstring_new", __LINE__, static_cast<size_t>(alloc));
    free(ds);
    return nullptr;
  }
  ds->ds_alloc = alloc;
  ds->ds_max = maximum;
  return ds;
}

void dkim_dstring_free(dkim_dstring *ds) {
  if (ds == nullptr) return;
  free(ds->ds_buf);
  free(ds);
}

// Appends all nbytes or nothing: each failing path returns -1 before ds_len or the text changes,
// and success returns 1. Bytes are copied by count, so NULs inside `str` are kept.
int dkim_dstring_catn(dkim_dstring *ds, const unsigned char *str, unsigned int nbytes) {
  if (ds == nullptr || str == nullptr) return -1;
  // The sum is checked in 64 bits: a count near 4 GiB must not wrap.
  const int64_t newlen = static_cast<int64_t>(ds->ds_len) + nbytes;
  if (newlen >= INT_MAX) return -1;
  // ds_max counts the NUL as well: with ds_max 10 the longest string has 9 characters.
  if (ds->ds_max > 0 && newlen >= ds->ds_max) return -1;
  if (!DstringResize(ds, static_cast<int>(newlen) + 1)) return -1;
  if (nbytes != 0) memcpy(ds->ds_buf + ds->ds_len, str, nbytes);
  ds->ds_len = static_cast<int>(newlen);
  ds->ds_buf[ds->ds_len] = '\0';
  return 1;
}

int dkim_dstring_cat(dkim_dstring *ds, const unsigned char *str) {
  if (str == nullptr) return -1;
  return dkim_dstring_catn(ds, str, static_cast<unsigned int>(strlen(reinterpret_cast<const char *>(str))));
}

int dkim_dstring_cat1(dkim_dstring *ds, int c) {
  const unsigned char b = static_cast<unsigned char>(c);
  return dkim_dstring_catn(ds, &b, 1);
}

// Replaces the content and reuses the allocation. A text that is too long or a lack of memory
// gives 0 here, not the -1 of the append functions, and the old content then stays.
int dkim_dstring_copy(dkim_dstring *ds, const unsigned char *str, unsigned int len) {
  if (ds == nullptr || str == nullptr) return DKIM_BAD_PARAM;
  if (len >= static_cast<unsigned int>(INT_MAX)) return 0;
  if (ds->ds_max > 0 && static_cast<int64_t>(len) >= ds->ds_max) return 0;
  if (!DstringResize(ds, static_cast<int>(len) + 1)) return 0;
  if (len != 0) memmove(ds->ds_buf, str, len);
  ds->ds_len = static_cast<int>(len);
  ds->ds_buf[len] = '\0';
  return 1;
}

void dkim_dstring_blank(dkim_dstring *ds) {
  if (ds == nullptr) return;
  ds->ds_len = 0;
  ds->ds_buf[0] = '\0';
}

// Hands out the internal buffer, not a copy. A call that grows the string may move it, so the
// pointer must be fetched again afterwards.
unsigned char *dkim_dstring_get(dkim_dstring *ds) { return ds == nullptr ? nullptr : ds->ds_buf; }
int dkim_dstring_len(dkim_dstring *ds) { return ds == nullptr ? -1 : ds->ds_len; }
int dkim_dstring_alloc(const dkim_dstring *ds) { return ds == nullptr ? -1 : ds->ds_alloc; }

// Copies exactly len bytes and adds a NUL, so `str` need not be terminated. A length of 0 returns
// null just like a failed allocation; a caller that may have empty text must deal with it
// beforehand.
unsigned char *dkim_strdup(const unsigned char *str, unsigned int len) {
  if (str == nullptr || len == 0) return nullptr;
  const size_t size = static_cast<size_t>(len) + 1;
  auto *out = static_cast<unsigned char *>(malloc(size));
  if (out == nullptr) {
    QELSDK_ERROR(DKIM_LOG_SRC, "dkim_strdup", __LINE__, errno, DKIM_NORESOURCE,
                 "unable to allocate %lu byte(s)", static_cast<unsigned long>(size));
    return nullptr;
  }
  memcpy(out, str, len);
  out[len] = '\0';
  return out;
}

void dkim_lowerhdr(unsigned char *str) {
  if (str == nullptr) return;
  for (unsigned char *p = str; *p != '\0' && *p != ':'; ++p) *p = dkim_ascii_lower(*p);
}

int dkim_hexchar(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Removes whitespace altogether rather than shrinking it to one space: "a b c" becomes "abc" with
// count 3. It can work in place because w never gets ahead of r. A null `str` gives count 0.
void dkim_collapse(unsigned char *str, unsigned int *count, int lower) {
  unsigned int kept = 0;
  if (str != nullptr) {
    unsigned char *w = str;
    for (const unsigned char *r = str; *r != '\0'; ++r) {
      if (dkim_is_space(*r)) continue;
      *w++ = lower ? dkim_ascii_lower(*r) : *r;
      ++kept;
    }
    *w = '\0';
  }
  if (count != nullptr) *count = kept;
}

// Appends the names as alternatives: {"from", "x-*"} gives "from|x-.*". With *pos null the text
// goes to the first NUL in `buf`; otherwise it continues at *pos after a '|'. On success *pos is
// the new NUL, ready for the next call.
DKIM_ERR dkim_append_hdrlist(unsigned char *buf, unsigned int buflen, const char *const *list,
                             unsigned char **pos) {
  if (buf == nullptr || buflen == 0 || list == nullptr || list[0] == nullptr || pos == nullptr)
    return DKIM_BAD_PARAM;
  // Writes stay below buf[buflen - 1], which keeps room for the NUL.
  unsigned char *const last = buf + buflen - 1;
  unsigned char *w;
  bool first = true;
  if (*pos == nullptr) {
    w = static_cast<unsigned char *>(memchr(buf, '\0', buflen));
    if (w == nullptr) return DKIM_SMALL_BUFFER;
  } else {
    w = *pos;
    if (w < buf || w >= last) {
      *pos = nullptr;
      return DKIM_SMALL_BUFFER;
    }
    *w++ = '|';
    *w = '\0';
  }
  for (size_t i = 0; list[i] != nullptr; ++i) {
    const char *name = list[i];
    if (*name == '\0') continue;
    if (!first) {
      if (w >= last) return DKIM_SMALL_BUFFER;
      *w++ = '|';
    }
    first = false;
    for (const char *c = name; *c != '\0'; ++c) {
      const char *piece = *c == '*' ? ".*" : *c == '.' ? "\\." : nullptr;
      const size_t n = piece == nullptr ? 1 : 2;
      if (w + n > last) {
        *w = '\0';
        return DKIM_SMALL_BUFFER;
      }
      if (piece == nullptr) {
        *w++ = static_cast<unsigned char>(*c);
      } else {
        memcpy(w, piece, n);
        w += n;
      }
    }
    *w = '\0';
  }
  *w = '\0';
  *pos = w;
  return DKIM_OK;
}

// Returns the number of bytes written, or -1 for a malformed escape. It adds no NUL. Literal text
// is held back as a run, because blanks before a line end are dropped and this shows only once the
// following character is seen. When the output is full, decoding ends with the count so far.
int dkim_qp_decode(const unsigned char *in, unsigned char *out, int outlen) {
  if (in == nullptr || out == nullptr) return -1;
  if (*in == '\0' || outlen < 0) return 0;
  static constexpr char kHex[] = "0123456789ABCDEF";
  int written = 0;
  const unsigned char *run = nullptr;   // start of the pending run
  const unsigned char *text = nullptr;  // last text character of the run
  // Copies [from, to) to the output within its size; false once full.
  auto put = [&](const unsigned char *from, const unsigned char *to) {
    for (const unsigned char *p = from; p < to; ++p) {
      if (written >= outlen) return false;
      out[written++] = *p;
    }
    return true;
  };
  for (const unsigned char *p = in; *p != '\0'; ++p) {
    const unsigned char c = *p;
    if (c == '\r') continue;
    if (c == ' ' || c == '\t') {
      if (run == nullptr) run = p;
      continue;
    }
    if (c == '=') {
      if (p[1] == '\n' || (p[1] == '\r' && p[2] == '\n')) {  // soft line break
        // Blanks before a soft break belong to the text, so the run is written right up to the
        // '='.
        if (run != nullptr && !put(run, p)) return written;
        run = text = nullptr;
        p += p[1] == '\n' ? 1 : 2;
        continue;
      }
      // The test for NUL is needed because strchr also finds the terminator of kHex. Capital
      // digits alone match: "=40" gives '@', while "=3d" gives -1.
      const char *hi = p[1] != '\0' ? strchr(kHex, p[1]) : nullptr;
      const char *lo = (hi != nullptr && p[2] != '\0') ? strchr(kHex, p[2]) : nullptr;
      if (hi == nullptr || lo == nullptr) return -1;
      if (run != nullptr && !put(run, p)) return written;
      run = text = nullptr;
      const unsigned char b = static_cast<unsigned char>((hi - kHex) << 4 | (lo - kHex));
      if (!put(&b, &b + 1)) return written;
      p += 2;
      continue;
    }
    if (c == '\n') {
      // Stops after the last text character: "ab", two blanks and CRLF yield "ab" and CRLF. A run
      // of blanks alone is dropped.
      if (run != nullptr && text != nullptr && !put(run, text + 1)) return written;
      run = text = nullptr;
      static const unsigned char kCrlf[] = {'\r', '\n'};
      const bool crlf = p == in || p[-1] == '\r';
      if (!put(crlf ? kCrlf : kCrlf + 1, kCrlf + 2)) return written;
      continue;
    }
    if (run == nullptr) run = p;
    text = p;
  }
  // Input without a final newline: the run is written to its end, trailing blanks included. The
  // result of put does not matter, as `written` already holds the count.
  if (run != nullptr) {
    const unsigned char *end = run + strlen(reinterpret_cast<const char *>(run));
    put(run, end);
  }
  return written;
}

namespace {

constexpr char kB64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr struct B64Table {
  signed char v[256];
  constexpr B64Table() : v() {
    for (int i = 0; i < 256; ++i) v[i] = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kB64Alphabet[i])] = static_cast<signed char>(i);
  }
} kB64Decode;

}  // namespace

// Characters outside the alphabet are skipped, so folded values decode as well, and the first '='
// ends the input. -1 stands for bad arguments or a lone last character, whose 6 bits do not fill a
// byte; -2 stands for lack of room.
int dkim_base64_decode(const unsigned char *str, unsigned char *buf, unsigned int buflen) {
  if (str == nullptr || buf == nullptr || buflen == 0) return -1;
  unsigned int n = 0;
  uint32_t acc = 0;
  int have = 0;  // characters of the current group
  for (const unsigned char *p = str; *p != '\0' && *p != '='; ++p) {
    const int v = kB64Decode.v[*p];
    if (v < 0) continue;
    // Every started group needs room for three bytes.
    if (have == 0 && buflen - n < 3) return -2;
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++have == 4) {
      buf[n++] = static_cast<unsigned char>(acc >> 16);
      buf[n++] = static_cast<unsigned char>(acc >> 8);
      buf[n++] = static_cast<unsigned char>(acc);
      acc = 0;
      have = 0;
    }
  }
  if (have == 1) return -1;
  // Two characters hold 12 bits and three hold 18, so the shifts drop 4 or 2 padding bits. "TQ=="
  // gives 1232, and 1232 >> 4 is 77, 'M'.
  if (have == 2) {
    buf[n++] = static_cast<unsigned char>(acc >> 4);
  } else if (have == 3) {
    buf[n++] = static_cast<unsigned char>(acc >> 10);
    buf[n++] = static_cast<unsigned char>(acc >> 2);
  }
  return static_cast<int>(n);
}

int dkim_base64_encode(const unsigned char *data, unsigned int datalen, unsigned char *buf,
                       unsigned int buflen) {
  if (data == nullptr || buf == nullptr || datalen == 0 || buflen == 0) return -1;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters. The NUL is not
  // counted, so a buffer of exactly that size gets none.
  const uint64_t need = (static_cast<uint64_t>(datalen) + 2) / 3 * 4;
  if (need > buflen || need > INT_MAX) return -1;
  unsigned int n = 0;
  unsigned int i = 0;
  for (; i + 2 < datalen; i += 3) {
    const uint32_t v = static_cast<uint32_t>(data[i]) << 16 | static_cast<uint32_t>(data[i + 1]) << 8 | data[i + 2];
    buf[n++] = static_cast<unsigned char>(kB64Alphabet[v >> 18]);
    buf[n++] = static_cast<unsigned char>(kB64Alphabet[(v >> 12) & 63]);
    buf[n++] = static_cast<unsigned char>(kB64Alphabet[(v >> 6) & 63]);
    buf[n++] = static_cast<unsigned char>(kB64Alphabet[v & 63]);
  }
  // One byte left over gives two characters and "==", two bytes give three characters and one '='.
  if (i < datalen) {
    const bool two = i + 1 < datalen;
    const uint32_t v = static_cast<uint32_t>(data[i]) << 16 | (two ? static_cast<uint32_t>(data[i + 1]) << 8 : 0u);
    buf[n++] = static_cast<unsigned char>(kB64Alphabet[v >> 18]);
    buf[n++] = static_cast<unsigned char>(kB64Alphabet[(v >> 12) & 63]);
    buf[n++] = two ? static_cast<unsigned char>(kB64Alphabet[(v >> 6) & 63]) : '=';
    buf[n++] = '=';
  }
  if (n < buflen) buf[n] = '\0';
  return static_cast<int>(n);
}

}  // extern "C"
