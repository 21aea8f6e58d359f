// Part decoders of the pattern scanner and the MIME boundary check.
#include "psdk_decode_internal.h"

#include <string.h>

#include "qelsdk_coding_internal.h"

namespace {

// Charset names of encoded words: at most this many characters.
constexpr size_t kMaxCharset = 63;
// Encoded text of a word is decoded in chunks of at most this many bytes.
constexpr size_t kChunk = 256;

// Moves the innermost boundary to the scanner's free list.
void pop_boundary(p_scanner *s) {
  mp_bound *b = s->bound_stack;
  s->bound_stack = b->next;
  b->next = s->bound_free;
  s->bound_free = b;
}

int clamp_len(int inlen) { return inlen < 0 ? 0 : inlen; }

void finish(char *in, char *stop, char *end, char **next, size_t *read) {
  if (next != nullptr) *next = stop;
  if (read != nullptr) *read = static_cast<size_t>((stop > end ? end : stop) - in);
}

}  // namespace

int psdk_decode_check_bound(p_scanner *scanninfo, char **p, const char *end, int bol) {
  char *q = *p;
  if (q >= end) return 0;
  if (bol && (*q == '\n' || *q == '\r')) bol = 0;
  if (scanninfo == nullptr || scanninfo->bound_stack == nullptr) return 0;
  const mp_bound *b = scanninfo->bound_stack;
  const size_t len = b->bound_len;
  if (len >= static_cast<size_t>(end - q)) return 0;
  if (*q == '\r') {
    if (end - q < 2 || q[1] != '\n') return 0;
    q += 2;
  } else if (*q == '\n') {
    q += 1;
  } else if (!bol) {
    return 0;
  }
  // "--" and the boundary must fit before end.
  if (static_cast<size_t>(end - q) < 2 + len || q[0] != '-' || q[1] != '-' ||
      memcmp(q + 2, b->bound, len) != 0)
    return 0;
  q += 2 + len;
  if (end - q > 3) {
    // "--" right after the boundary and then a line break: the closing
    // delimiter of this multipart.
    if (*q++ == '-' && *q++ == '-' && (*q == '\r' || *q == '\n')) pop_boundary(scanninfo);
  }
  while (q < end && (*q == '\r' || *q == '\n')) ++q;
  *p = q;
  return 1;
}

namespace {

// Whether a boundary line of the scanner starts at p; *stop then becomes the
// position the boundary check left behind. `*bol` tells whether p starts a
// line and is cleared for the positions after p.
bool boundary_at(p_scanner *scanninfo, char *p, const char *end, int *bol, char **stop) {
  char *q = p;
  if (psdk_decode_check_bound(scanninfo, &q, end, *bol)) {
    *stop = q;
    return true;
  }
  *bol = 0;
  return false;
}

}  // namespace

int psdk_dummy_decode(char *out, char *in, int inlen, p_scanner *scanninfo, char **next,
                      size_t *read) {
  (void)out;
  char *end = in + clamp_len(inlen);
  char *p = in;
  char *stop = end;
  int bol = 1;
  while (p < end) {
    if (boundary_at(scanninfo, p, end, &bol, &stop)) break;
    ++p;
  }
  const int n = static_cast<int>(p - in);
  if (next != nullptr) *next = stop;
  if (read != nullptr) *read = static_cast<size_t>(n);
  return n;
}

int psdk_base64_decode(char *out, char *in, int inlen, p_scanner *scanninfo, char **next,
                       size_t *read) {
  char *end = in + clamp_len(inlen);
  char *p = in;
  char *o = out;
  char *stop = end;
  const bool chunked = read != nullptr;
  bool padded = false;
  int bol = 1;
  while (p < end) {
    if (boundary_at(scanninfo, p, end, &bol, &stop)) break;
    if (padded) {
      // after the padding only the boundary check still matters
      ++p;
      continue;
    }
    char *group = p;
    unsigned v[4];
    int k = 0;
    bool by_pad = false;
    bool at_boundary = false;
    while (k < 4 && p < end) {
      // Line breaks and blank lines between groups, and a group that lacks
      // its padding, must not run into the next part: a boundary line that
      // starts anywhere inside the group ends it.
      if (*p == '\r' || *p == '\n') {
        int line_start = 0;
        if (boundary_at(scanninfo, p, end, &line_start, &stop)) {
          at_boundary = true;
          break;
        }
      }
      const unsigned char c = static_cast<unsigned char>(*p++);
      if (c == '=') {
        padded = by_pad = true;
        break;
      }
      const int x = qelsdk_base64_value(c);
      if (x >= 0) v[k++] = static_cast<unsigned>(x);
    }
    if (chunked && k < 4 && !by_pad && !at_boundary) {
      // a group cut by the end of the chunk waits for the next chunk
      p = group;
      stop = group;
      break;
    }
    if (k == 0) {
      if (!at_boundary) stop = p;
      break;
    }
    const unsigned bits = (v[0] << 18) | (k > 1 ? v[1] << 12 : 0) | (k > 2 ? v[2] << 6 : 0) |
                          (k > 3 ? v[3] : 0);
    if (k > 1) *o++ = static_cast<char>(bits >> 16);
    if (k > 2) *o++ = static_cast<char>((bits >> 8) & 0xFF);
    if (k > 3) *o++ = static_cast<char>(bits & 0xFF);
    if (at_boundary) break;
  }
  finish(in, stop, end, next, read);
  return static_cast<int>(o - out);
}

int psdk_quotedpr_decode(char *out, char *in, int inlen, p_scanner *scanninfo, char **next,
                         size_t *read) {
  char *end = in + clamp_len(inlen);
  char *p = in;
  char *o = out;
  char *stop = end;
  const bool chunked = read != nullptr;
  int bol = 1;
  while (p < end) {
    if (boundary_at(scanninfo, p, end, &bol, &stop)) break;
    const char c = *p;
    if (c == '=') {
      const ptrdiff_t left = end - p;
      if (left >= 2 && p[1] == '\n') {
        p += 2;  // soft line break
        continue;
      }
      if (left >= 3 && p[1] == '\r' && p[2] == '\n') {
        p += 3;
        continue;
      }
      if (left >= 3) {
        const int hi = qelsdk_hex_value(static_cast<unsigned char>(p[1]));
        const int lo = qelsdk_hex_value(static_cast<unsigned char>(p[2]));
        if (hi >= 0 && lo >= 0) {
          *o++ = static_cast<char>(hi * 16 + lo);
          p += 3;
          continue;
        }
      }
      if (chunked) {
        stop = p;
        break;
      }
      *o++ = '=';
      ++p;
    } else if (c == '_') {
      *o++ = ' ';
      ++p;
    } else {
      *o++ = c;
      ++p;
    }
  }
  finish(in, stop, end, next, read);
  return static_cast<int>(o - out);
}

int psdk_rfc2047_decode_chunk(PSDK psdk, char *outstr, size_t outLen, const char *instr,
                              size_t inlen) {
  (void)psdk;
  if (outLen == 0 || outstr == nullptr) return 0;
  if (instr == nullptr || inlen == 0) {
    outstr[0] = '\0';
    return 0;
  }
  // Decoded bytes leave room for the terminating NUL inside outLen.
  const size_t room = outLen - 1;
  const char *p = instr;
  const char *end = instr + inlen;
  const char *stop = instr;
  size_t written = 0;
  char chunk[kChunk + 1];
  char charset[kMaxCharset + 1];
  while (p < end && written < room) {
    stop = p;
    const char *eq = static_cast<const char *>(memchr(p, '=', static_cast<size_t>(end - p)));
    if (eq == nullptr || end - eq < 2 || eq[1] != '?') break;
    const char *cs = eq + 2;
    const char *q1 = static_cast<const char *>(memchr(cs, '?', static_cast<size_t>(end - cs)));
    if (q1 == nullptr || end - q1 < 3 || q1[2] != '?') break;
    const char letter = q1[1];
    const char *text = q1 + 3;
    const char *close = nullptr;
    for (const char *t = text; end - t >= 2; ++t) {
      if (t[0] == '?' && t[1] == '=') {
        close = t;
        break;
      }
    }
    if (close == nullptr || close - text < 3) break;
    psdk_decoder decode;
    if (letter == 'B' || letter == 'b')
      decode = psdk_base64_decode;
    else if (letter == 'Q' || letter == 'q')
      decode = psdk_quotedpr_decode;
    else
      return -2;
    size_t cslen = static_cast<size_t>(q1 - cs);
    if (cslen > kMaxCharset) return -2;
    // The charset (its language suffix cut off) does not change the bytes.
    memcpy(charset, cs, cslen);
    charset[cslen] = '\0';
    if (char *star = strchr(charset, '*')) *star = '\0';
    const char *t = text;
    while (t < close && written < room) {
      const size_t n = static_cast<size_t>(close - t) < kChunk ? static_cast<size_t>(close - t) : kChunk;
      memcpy(chunk, t, n);
      chunk[n] = '\0';
      size_t used = 0;
      const int got = decode(chunk, chunk, static_cast<int>(n), nullptr, nullptr, &used);
      if (got <= 0 || used == 0) break;
      const size_t take = static_cast<size_t>(got) < room - written ? static_cast<size_t>(got) : room - written;
      memcpy(outstr + written, chunk, take);
      written += take;
      t += used;
    }
    p = close + 2;
    stop = p;
  }
  if (written == 0) {
    const size_t left = static_cast<size_t>(end - stop);
    const size_t n = left < outLen ? left : outLen;
    memcpy(outstr, stop, n);
    return left > outLen ? -1 : static_cast<int>(n);
  }
  outstr[written] = '\0';
  return static_cast<int>(written);
}
