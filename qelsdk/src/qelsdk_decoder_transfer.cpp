/*
 * Transfer decoders of the MIME decoder (RFC 2045: quoted-printable and
 * Base64, plus pass-through) and recognition of multipart boundary lines.
 *
 * The decoders work in one pass on the caller's buffers and keep no state
 * between calls except flag bits of the decoder: every stop leaves the
 * unconsumed bytes in the caller's buffer to be presented again with more
 * input. No mode produces more output than input, so an output buffer of
 * inlen bytes always suffices.
 */
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "qelsdk_decoder_internal.h"
#include "qelsdk_coding_internal.h"

namespace {

// Base64 symbol values (RFC 2045 alphabet); -1 for everything else.
constexpr signed char kB64Invalid = -1;
struct Base64Table {
  signed char v[256];
};
constexpr Base64Table MakeBase64Table() {
  Base64Table t{};
  for (int i = 0; i < 256; ++i) t.v[i] = kB64Invalid;
  for (int i = 0; i < 26; ++i) {
    t.v['A' + i] = static_cast<signed char>(i);
    t.v['a' + i] = static_cast<signed char>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t.v['0' + i] = static_cast<signed char>(52 + i);
  t.v[static_cast<unsigned char>('+')] = 62;
  t.v[static_cast<unsigned char>('/')] = 63;
  return t;
}
constexpr Base64Table kBase64 = MakeBase64Table();

inline int B64(char c) { return kBase64.v[static_cast<unsigned char>(c)]; }

// The symbol values again, shifted to their place in a 24-bit quantum (first
// symbol in bits 18..23, last in bits 0..5); a byte outside the alphabet
// sets bit 31 instead, so OR-ing the four entries of a quantum both
// assembles it and tells whether all four were data symbols.
constexpr uint32_t kB64Bad = 0x80000000u;
struct Base64Placed {
  uint32_t v[4][256];
};
constexpr Base64Placed MakeBase64Placed() {
  Base64Placed t{};
  for (int k = 0; k < 4; ++k) {
    for (int c = 0; c < 256; ++c) {
      const int v = kBase64.v[c];
      t.v[k][c] = v < 0 ? kB64Bad : static_cast<uint32_t>(v) << (6 * (3 - k));
    }
  }
  return t;
}
constexpr Base64Placed kBase64Placed = MakeBase64Placed();

inline uint32_t Quantum(const char *p) {
  return kBase64Placed.v[0][static_cast<unsigned char>(p[0])] |
         kBase64Placed.v[1][static_cast<unsigned char>(p[1])] |
         kBase64Placed.v[2][static_cast<unsigned char>(p[2])] |
         kBase64Placed.v[3][static_cast<unsigned char>(p[3])];
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the word-at-a-time loops below read bytes in little-endian order");

#if defined(__x86_64__) || defined(__i386__)
// Sixteen Base64 symbols at a time with SSSE3 (processors that lack it take
// the word loops): each byte is classified by table look-ups on its two
// nibbles, which also flag every byte outside the alphabet ("=" and white
// space included), turned into its 6-bit value by adding a per-range
// offset, and the four values of each quantum are packed into three bytes.
// Returns the symbols decoded, a multiple of sixteen; stops in front of the
// first block of sixteen that holds a byte outside the alphabet. Writes
// sixteen bytes for every twelve it yields: the caller makes sure that
// out has four bytes of room past what it keeps.
[[gnu::target("ssse3")]] size_t DecodeBase64Blocks(const char *p, size_t avail, char *out) {
  const __m128i lut_lo = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                       0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m128i lut_hi = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m128i lut_roll = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i slash = _mm_set1_epi8('/');
  const __m128i pair_weights = _mm_set1_epi32(0x01400140);   // 64 * first + second
  const __m128i quad_weights = _mm_set1_epi32(0x00011000);   // 4096 * first pair + second
  const __m128i byte_order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  size_t done = 0;
  while (avail - done >= 16) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + done));
    const __m128i hi_nibbles = _mm_and_si128(_mm_srli_epi32(in, 4), nibble);
    const __m128i lo_nibbles = _mm_and_si128(in, nibble);
    // Bytes of 0x80 and above index with their top bit cleared; their high
    // nibble (8..F) has no class bit in common with any low nibble's entry.
    const __m128i classes =
        _mm_and_si128(_mm_shuffle_epi8(lut_lo, lo_nibbles), _mm_shuffle_epi8(lut_hi, hi_nibbles));
    if (_mm_movemask_epi8(_mm_cmpgt_epi8(classes, _mm_setzero_si128())) != 0) break;
    // Offsets by high nibble; "/" (high nibble 2, like "+") takes the entry
    // before it.
    const __m128i roll = _mm_shuffle_epi8(lut_roll, _mm_add_epi8(_mm_cmpeq_epi8(in, slash), hi_nibbles));
    const __m128i values = _mm_add_epi8(in, roll);
    const __m128i pairs = _mm_maddubs_epi16(values, pair_weights);
    const __m128i quanta = _mm_madd_epi16(pairs, quad_weights);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_shuffle_epi8(quanta, byte_order));
    done += 16;
    out += 12;
  }
  return done;
}

bool HaveSsse3() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3") != 0;
}
const bool kHaveSsse3 = HaveSsse3();
#endif

// High bit set in every byte of x that is zero. Bytes above the lowest
// zero byte may be flagged wrongly, so only the lowest flag is exact.
inline uint64_t ZeroBytes(uint64_t x) {
  return (x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull;
}
constexpr uint64_t kEveryByte = 0x0101010101010101ull;
inline int Hex(char c) { return qelsdk_hex_value(static_cast<unsigned char>(c)); }

// Line end at q: LF, or CR LF. Returns the LF, or null when q does not start
// a line end; *undecided is set when the input ends before that is known.
const char *LineEnd(const char *q, const char *end, bool *undecided) {
  if (q >= end) {
    *undecided = true;
    return nullptr;
  }
  if (*q == '\n') return q;
  if (*q == '\r') {
    if (q + 1 >= end) {
      *undecided = true;
      return nullptr;
    }
    if (q[1] == '\n') return q + 1;
  }
  return nullptr;
}

// Outcome of a boundary check at a line start.
struct BoundaryHit {
  int kind = QELSDK_DEC_BOUND_NO;
  const char *lf = nullptr;
};

// Writes the bytes of a complete or cut Base64 quantum: k data symbols give
// k - 1 bytes (missing symbols count as zero bits).
inline unsigned FlushQuantum(uint32_t bits, int ndata, char *out) {
  if (ndata < 2) return 0;
  bits <<= 6 * (4 - ndata);
  out[0] = static_cast<char>((bits >> 16) & 0xff);
  if (ndata >= 3) out[1] = static_cast<char>((bits >> 8) & 0xff);
  if (ndata >= 4) out[2] = static_cast<char>(bits & 0xff);
  return static_cast<unsigned>(ndata - 1);
}

}  // namespace

extern "C" int qelsdk_decode_check_boundary(const qelsdk_decoder *d, const char *p,
                                            const char *end, mp_item **item, int *closing,
                                            const char **lf) {
  // Fewer than two bytes cannot be decided: "--" might still follow.
  if (end - p < 2) return QELSDK_DEC_BOUND_UNDECIDED;
  if (p[0] != '-' || p[1] != '-') return QELSDK_DEC_BOUND_NO;
  const char *text = p + 2;
  const size_t avail = static_cast<size_t>(end - text);
  // Innermost multipart first; the first boundary text that matches decides.
  for (mp_item *it = d->mpstack.mproot; it != nullptr; it = it->next) {
    if (it->cntype != QELSDK_DEC_CNTYPE_MULTIPART) continue;
    const size_t blen = it->boundlen;
    if (avail < blen) {
      if (std::memcmp(text, it->boundary, avail) == 0) return QELSDK_DEC_BOUND_UNDECIDED;
      continue;
    }
    if (std::memcmp(text, it->boundary, blen) != 0) continue;
    const char *q = text + blen;
    bool undecided = false;
    int is_closing = 0;
    const char *eol = LineEnd(q, end, &undecided);
    if (eol == nullptr && !undecided && *q == '-') {
      if (q + 1 >= end) return QELSDK_DEC_BOUND_UNDECIDED;
      if (q[1] != '-') return QELSDK_DEC_BOUND_NO;
      is_closing = 1;
      eol = LineEnd(q + 2, end, &undecided);
    }
    if (undecided) return QELSDK_DEC_BOUND_UNDECIDED;
    if (eol == nullptr) return QELSDK_DEC_BOUND_NO;
    if (item) *item = it;
    if (closing) *closing = is_closing;
    if (lf) *lf = eol;
    return QELSDK_DEC_BOUND_YES;
  }
  return QELSDK_DEC_BOUND_NO;
}

namespace {

// Shared boundary handling of the three modes.
class BoundaryWatch {
 public:
  explicit BoundaryWatch(qelsdk_decoder *d) : d_(d), active_(d->mpstack.mproot != nullptr) {}

  bool active() const { return active_; }

  // Checks the line start p; on a boundary line records it in the decoder.
  int Check(const char *p, const char *end, const char **lf) {
    if (!active_) return QELSDK_DEC_BOUND_NO;
    // Most lines start with something other than the "--" of a boundary
    // line: answered here, without the call.
    if (end - p >= 2 && p[0] != '-') return QELSDK_DEC_BOUND_NO;
    mp_item *item = nullptr;
    int closing = 0;
    int r = qelsdk_decode_check_boundary(d_, p, end, &item, &closing, lf);
    if (r == QELSDK_DEC_BOUND_YES) {
      d_->mpstack.mproot = item;
      d_->flags &= ~DEC_BOF;
      if (closing) d_->flags |= DEC_EPILOGUE;
    }
    return r;
  }

 private:
  qelsdk_decoder *d_;
  bool active_;
};

struct Result {
  int code;
  size_t read;
  size_t written;
  const char *next;
};

// Input that starts a line may start a boundary line. True, with the result
// to return in *stop, when decoding must stop before the input: the line is
// not complete enough to decide, or it is the boundary (the part's last line
// feed is then the only output, except in Base64, whose line feeds carry no
// data: `line_feed` false).
bool StopAtStartBoundary(qelsdk_decoder *d, BoundaryWatch &watch, const char *in,
                         const char *end, char *out, Result *stop, bool line_feed = true) {
  if (!(d->flags & DEC_BOF)) return false;
  const char *lf = nullptr;
  const int r = watch.Check(in, end, &lf);
  if (r == QELSDK_DEC_BOUND_UNDECIDED) {
    *stop = {QELSDK_EDEC_BOUNDARY, 0, 0, nullptr};
    return true;
  }
  d->flags &= ~DEC_BOF;
  if (r != QELSDK_DEC_BOUND_YES) return false;
  if (line_feed) out[0] = '\n';
  *stop = {QELSDK_EDEC_BOUNDARY, static_cast<size_t>(lf - in), line_feed ? 1u : 0u, lf};
  return true;
}

Result PassThrough(qelsdk_decoder *d, const char *in, size_t inlen, char *out) {
  BoundaryWatch watch(d);
  const char *end = in + inlen;
  if (!watch.active()) {
    std::memcpy(out, in, inlen);
    d->flags &= ~DEC_BOF;
    return {QELSDK_EDEC_OK, inlen, inlen, nullptr};
  }
  size_t o = 0;
  const char *p = in;
  const char *lf = nullptr;
  if (Result stop; StopAtStartBoundary(d, watch, in, end, out, &stop)) return stop;
  while (p < end) {
    const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char *stop = nl ? nl : end;
    size_t n = static_cast<size_t>(stop - p);
    std::memcpy(out + o, p, n);
    o += n;
    p = stop;
    if (!nl) break;
    int r = watch.Check(nl + 1, end, &lf);
    if (r == QELSDK_DEC_BOUND_UNDECIDED)
      return {QELSDK_EDEC_BOUNDARY, static_cast<size_t>(nl - in), o, nullptr};
    if (r == QELSDK_DEC_BOUND_YES) {
      out[o++] = '\n';
      return {QELSDK_EDEC_BOUNDARY, static_cast<size_t>(lf - in), o, lf};
    }
    out[o++] = '\n';
    ++p;
  }
  return {QELSDK_EDEC_OK, inlen, o, nullptr};
}

Result QuotedPrintable(qelsdk_decoder *d, const char *in, size_t inlen, char *out) {
  BoundaryWatch watch(d);
  const char *end = in + inlen;
  const bool recovery = (d->flags & DEC_ERR_RECOVERY) != 0;
  size_t o = 0;
  const char *p = in;
  const char *lf = nullptr;
  if (Result stop; StopAtStartBoundary(d, watch, in, end, out, &stop)) return stop;
  while (p < end && o < inlen) {
    // Plain bytes (neither a line feed nor "=") are copied eight at a time.
    // The output never runs ahead of the input (o <= p - in), so eight
    // bytes stored at out + o stay inside the inlen bytes of out.
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      const uint64_t hits = ZeroBytes(w ^ ('\n' * kEveryByte)) | ZeroBytes(w ^ ('=' * kEveryByte));
      std::memcpy(out + o, &w, 8);
      if (hits == 0) {
        p += 8;
        o += 8;
        continue;
      }
      const unsigned k = static_cast<unsigned>(__builtin_ctzll(hits)) / 8;
      p += k;
      o += k;
      break;
    }
    if (p == end) break;
    const char c = *p;
    if (c == '\n') {
      int r = watch.Check(p + 1, end, &lf);
      if (r == QELSDK_DEC_BOUND_UNDECIDED)
        return {QELSDK_EDEC_BOUNDARY, static_cast<size_t>(p - in), o, nullptr};
      out[o++] = '\n';
      if (r == QELSDK_DEC_BOUND_YES) return {QELSDK_EDEC_BOUNDARY, static_cast<size_t>(lf - in), o, lf};
      ++p;
      continue;
    }
    if (c != '=') {
      out[o++] = c;
      ++p;
      continue;
    }
    // "=" escape or soft line break.
    const char *eq = p;
    const char *brk = nullptr;
    if (p + 1 < end && p[1] == '\n') {
      brk = p + 2;
    } else if (p + 2 < end && p[1] == '\r' && p[2] == '\n') {
      brk = p + 3;
    }
    if (brk) {
      // Soft line break: nothing is written; the next line start is still a
      // boundary candidate.
      int r = watch.Check(brk, end, &lf);
      if (r == QELSDK_DEC_BOUND_UNDECIDED)
        return {QELSDK_EDEC_BOUNDARY, static_cast<size_t>(eq - in), o, nullptr};
      if (r == QELSDK_DEC_BOUND_YES) {
        out[o++] = '\n';
        return {QELSDK_EDEC_BOUNDARY, static_cast<size_t>(lf - in), o, lf};
      }
      p = brk;
      continue;
    }
    if (end - p < 3) return {QELSDK_EDEC_NO_INPUT, static_cast<size_t>(p - in), o, nullptr};
    int hi = Hex(p[1]), lo = Hex(p[2]);
    if (hi >= 0 && lo >= 0) {
      out[o++] = static_cast<char>((hi << 4) | lo);
      p += 3;
      continue;
    }
    if (!recovery) return {QELSDK_EDEC_QTPRINV, static_cast<size_t>(p - in), o, nullptr};
    // Invalid escape kept as it stands. A line feed among the two bytes is
    // left to the loop so that the line start behind it is still checked.
    size_t k = (p[2] == '\n') ? 2 : 3;
    std::memcpy(out + o, p, k);
    o += k;
    p += k;
  }
  return {QELSDK_EDEC_OK, static_cast<size_t>(p - in), o, nullptr};
}

Result Base64(qelsdk_decoder *d, const char *in, size_t inlen, char *out) {
  if (d->flags & DEC_BASE64_PAD) return {QELSDK_EDEC_BASE64PAD, 0, 0, nullptr};
  BoundaryWatch watch(d);
  const char *end = in + inlen;
  const bool recovery = (d->flags & DEC_ERR_RECOVERY) != 0;
  size_t o = 0;
  const char *p = in;
  const char *lf = nullptr;
  if (Result stop; StopAtStartBoundary(d, watch, in, end, out, &stop, false)) return stop;
  uint32_t bits = 0;
  int nsym = 0, ndata = 0, neq = 0;
  const char *qstart = nullptr;
  while (p < end) {
    // Between quanta, whole quanta of four data symbols (the bulk of a
    // line) decode in one step; anything else takes the symbol-by-symbol
    // path below, which decides line ends, padding and errors.
    if (nsym == 0) {
#if defined(__x86_64__) || defined(__i386__)
      // Sixteen bytes written for twelve kept stay inside out: o <= p - in
      // and p + 16 <= end.
      if (kHaveSsse3 && end - p >= 16) {
        const size_t n = DecodeBase64Blocks(p, static_cast<size_t>(end - p), out + o);
        p += n;
        o += n / 4 * 3;
      }
#endif
      // Two quanta per step: six bytes stored with one eight-byte write,
      // which stays inside out because o <= p - in and p + 8 <= end.
      while (end - p >= 8) {
        const uint32_t q0 = Quantum(p), q1 = Quantum(p + 4);
        if ((q0 | q1) & kB64Bad) break;
        const uint64_t bytes = static_cast<uint64_t>(__builtin_bswap32(q0 << 8)) |
                               static_cast<uint64_t>(__builtin_bswap32(q1 << 8)) << 24;
        std::memcpy(out + o, &bytes, 8);
        o += 6;
        p += 8;
      }
      while (end - p >= 4) {
        const int a = B64(p[0]), b = B64(p[1]), c = B64(p[2]), e = B64(p[3]);
        if ((a | b | c | e) < 0) break;
        const uint32_t q = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                           static_cast<uint32_t>(c) << 6 | static_cast<uint32_t>(e);
        out[o] = static_cast<char>(q >> 16);
        out[o + 1] = static_cast<char>((q >> 8) & 0xff);
        out[o + 2] = static_cast<char>(q & 0xff);
        o += 3;
        p += 4;
      }
      if (p == end) break;
    }
    const char c = *p;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (neq > 0) return {QELSDK_EDEC_BASE64INV, static_cast<size_t>(p - in), o, nullptr};
      if (c == '\n') {
        int r = watch.Check(p + 1, end, &lf);
        if (r == QELSDK_DEC_BOUND_UNDECIDED) {
          const char *at = nsym > 0 ? qstart : p;
          return {QELSDK_EDEC_BOUNDARY, static_cast<size_t>(at - in), o, nullptr};
        }
        if (r == QELSDK_DEC_BOUND_YES) {
          // The part ends here: a quantum cut short by the boundary still
          // yields the bytes its symbols carry. The line feed before the
          // boundary belongs to the boundary (RFC 2046, 5.1.1) and is no
          // data of the part.
          o += FlushQuantum(bits, ndata, out + o);
          return {QELSDK_EDEC_BOUNDARY, static_cast<size_t>(lf - in), o, lf};
        }
      }
      ++p;
      continue;
    }
    const int v = B64(c);
    if (v >= 0) {
      if (neq > 0) return {QELSDK_EDEC_BASE64INV, static_cast<size_t>(p - in), o, nullptr};
      if (nsym == 0) qstart = p;
      bits = (bits << 6) | static_cast<uint32_t>(v);
      ++nsym;
      ++ndata;
    } else if (c == '=') {
      if (nsym == 0) qstart = p;
      ++nsym;
      ++neq;
    } else {
      if (nsym == 0 && recovery) {
        ++p;
        continue;
      }
      return {QELSDK_EDEC_BASE64INV, static_cast<size_t>(p - in), o, nullptr};
    }
    ++p;
    if (nsym == 4) {
      o += FlushQuantum(bits, ndata, out + o);
      if (neq > 0) {
        d->flags |= DEC_BASE64_PAD;
        return {QELSDK_EDEC_BASE64PAD, static_cast<size_t>(p - in), o, nullptr};
      }
      bits = 0;
      nsym = ndata = 0;
    }
  }
  if (nsym > 0) return {QELSDK_EDEC_NO_INPUT, static_cast<size_t>(qstart - in), o, nullptr};
  return {QELSDK_EDEC_OK, inlen, o, nullptr};
}

}  // namespace

extern "C" int email_decode(qelsdk_decoder *decoder, int encoding, const char *in,
                            unsigned inlen, char *out, const char **next, unsigned *read,
                            unsigned *written) {
  if (next) *next = nullptr;
  if (read) *read = 0;
  if (written) *written = 0;
  if (decoder == nullptr || (inlen > 0 && (in == nullptr || out == nullptr)))
    return QELSDK_EDEC_INVPARAM;
  if (inlen == 0) return QELSDK_EDEC_OK;
  Result r;
  if (encoding == 0)
    r = PassThrough(decoder, in, inlen, out);
  else if (encoding == THEQUOTEDP)
    r = QuotedPrintable(decoder, in, inlen, out);
  else
    r = Base64(decoder, in, inlen, out);
  if (next) *next = r.next;
  if (read) *read = static_cast<unsigned>(r.read);
  if (written) *written = static_cast<unsigned>(r.written);
  return r.code;
}

extern "C" unsigned email_decode_base64_tail(const char *in, unsigned inlen, char *out) {
  uint32_t bits = 0;
  int ndata = 0;
  for (unsigned i = 0; i < inlen && ndata < 4; ++i) {
    const int v = B64(in[i]);
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    ++ndata;
  }
  return FlushQuantum(bits, ndata, out);
}
