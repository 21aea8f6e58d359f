// Canonicalisation and hashing (RFC 6376, 3.4 and 3.7): the hash streams of
// a handle, header field selection for a header list, "simple" and "relaxed"
// canonicalisation of header fields and of the body, body length limits and
// the final SHA-1 / SHA-256 digests.
//
// Body canonicalisation is streamed: each body stream keeps the little state
// it needs between pieces (a CR waiting for its LF, a run of blanks waiting
// for the next byte, empty lines held back, whether the line holds anything
// yet), so any split of the body hashes the same bytes in bounded memory.
// Canonical bytes go through a 4096-byte staging buffer; runs of 4096 bytes
// or more are hashed directly.
#include <cstdlib>
#include <cstring>

#include "dkim_internal.h"
#include "qelsdk_base.h"

namespace {

const unsigned char kCrlf[2] = {'\r', '\n'};

// CRLF pairs for releasing held empty lines in few calls.
struct CrlfBlock {
  unsigned char b[1024];
  constexpr CrlfBlock() : b() {
    for (unsigned i = 0; i < sizeof b; i += 2) {
      b[i] = '\r';
      b[i + 1] = '\n';
    }
  }
};
constexpr CrlfBlock kCrlfBlock;

// The digests are fetched once per process: initialising a context from a
// fetched digest skips OpenSSL 3's implicit fetch on every message. The
// function-local statics are initialised thread-safely and live as long as
// the process.
const EVP_MD *MdOf(int hashtype) {
  switch (hashtype) {
    case DKIM_HASHTYPE_SHA1: {
      static const EVP_MD *const md = [] {
        const EVP_MD *f = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        return f != nullptr ? f : EVP_sha1();
      }();
      return md;
    }
    case DKIM_HASHTYPE_SHA256: {
      static const EVP_MD *const md = [] {
        const EVP_MD *f = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return f != nullptr ? f : EVP_sha256();
      }();
      return md;
    }
    default:
      return nullptr;
  }
}

// Takes at most canon_remain of `n` canonical bytes (the body length
// limit) and counts them; returns how many are taken.
inline size_t Take(DKIM_CANON *c, size_t n) {
  if (c->canon_remain != kDkimNoLimit) {
    if (n > c->canon_remain) n = c->canon_remain;
    c->canon_remain -= static_cast<uint32_t>(n);
  }
  // canon_wrote saturates: a header stream has no limit and may pass 4 GiB.
  const uint64_t wrote = static_cast<uint64_t>(c->canon_wrote) + n;
  c->canon_wrote = wrote > 0xfffffffeu ? 0xfffffffeu : static_cast<uint32_t>(wrote);
  return n;
}

void HashBytes(DKIM_CANON *c, const unsigned char *p, size_t n) {
  if (n == 0) return;
  EVP_DigestUpdate(c->canon_hash, p, n);
  if (c->canon_tap != nullptr) c->canon_tap(c->canon_tap_ctx, p, n);
}

void Flush(DKIM_CANON *c) {
  if (c->canon_hashbuflen == 0) return;
  HashBytes(c, c->canon_hashbuf, c->canon_hashbuflen);
  c->canon_hashbuflen = 0;
}

inline void Stage(DKIM_CANON *c, const unsigned char *p, size_t n) {
  n = Take(c, n);
  if (n == 0) return;
  if (c->canon_hashbuflen + n > c->canon_hashbufsize) Flush(c);
  if (n >= c->canon_hashbufsize) {
    HashBytes(c, p, n);
    return;
  }
  memcpy(c->canon_hashbuf + c->canon_hashbuflen, p, n);
  c->canon_hashbuflen += static_cast<uint32_t>(n);
}

inline void StageByte(DKIM_CANON *c, unsigned char b) {
  if (Take(c, 1) == 0) return;
  if (c->canon_hashbuflen >= c->canon_hashbufsize) Flush(c);
  c->canon_hashbuf[c->canon_hashbuflen++] = b;
}

void Finish(DKIM_CANON *c) {
  Flush(c);
  unsigned int len = 0;
  EVP_DigestFinal_ex(c->canon_hash, c->canon_digest, &len);
  c->canon_digestlen = len;
  c->canon_done = 1;
}

// ---------------------------------------------------------------------------
// Body

// Whitespace of the relaxed body method (RFC 6376, 3.4.4: WSP is SP and HTAB).
inline bool IsWsp(unsigned char c) { return c == ' ' || c == '\t'; }

void ReleaseBlanks(DKIM_CANON *c) {
  uint64_t n = c->canon_blanks;
  c->canon_blanks = 0;
  while (n > 0) {
    const size_t k = n < sizeof kCrlfBlock.b / 2 ? static_cast<size_t>(n) : sizeof kCrlfBlock.b / 2;
    Stage(c, kCrlfBlock.b, 2u * k);
    n -= k;
  }
}

// Content is about to be hashed on the current line: first the empty lines
// held before it, then a pending run of blanks as one space.
inline void BeginContent(DKIM_CANON *c) {
  if (c->canon_blankline) {
    if (c->canon_blanks != 0) ReleaseBlanks(c);
    c->canon_blankline = 0;
    c->canon_any = 1;
  }
  if (c->canon_wsp) {
    StageByte(c, ' ');
    c->canon_wsp = 0;
  }
}

// A CR LF ends the line: an empty line is held back (empty lines at the end
// of the body are not hashed), any other gets its CR LF. Blanks before the
// line end are dropped (relaxed).
inline void EndLine(DKIM_CANON *c) {
  if (c->canon_blankline) {
    ++c->canon_blanks;
  } else {
    Stage(c, kCrlf, 2);
  }
  c->canon_blankline = 1;
  c->canon_wsp = 0;
  c->canon_lastchar = 0;
}

// Word-at-a-time scanning (eight bytes per step) for the end of a run of
// bytes that pass unchanged. Byte masks are exact (no false hits), so the
// lowest flagged byte is the first byte that ends the run.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool kWordScan = true;
#else
constexpr bool kWordScan = false;
#endif
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;

inline uint64_t Load8(const unsigned char *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

// High bit of each byte of `x` equal to `c`.
inline uint64_t BytesEqual(uint64_t x, unsigned char c) {
  const uint64_t y = x ^ (kOnes * c);
  return ~(((y & kLow7) + kLow7) | y | kLow7);
}

// Flags the bytes of p[j..j+7] that end a run; reads p[j..j+8].
template <bool relaxed, bool fix>
inline uint64_t RunStops(const unsigned char *p) {
  const uint64_t w = Load8(p);
  uint64_t m = BytesEqual(w, '\r');
  if (fix) m |= BytesEqual(w, '\n');
  if (relaxed) {
    const uint64_t next = Load8(p + 1);
    uint64_t after = BytesEqual(next, ' ') | BytesEqual(next, '\t') | BytesEqual(next, '\r');
    if (fix) after |= BytesEqual(next, '\n');
    m |= BytesEqual(w, '\t') | (BytesEqual(w, ' ') & after);
  }
  return m;
}

// The end of the run that continues at p[j] (j < n).
template <bool relaxed, bool fix>
size_t RunEnd(const unsigned char *p, size_t j, size_t n) {
  for (;;) {
    if (kWordScan) {
      while (j + 9 <= n) {
        const uint64_t m = RunStops<relaxed, fix>(p + j);
        if (m != 0) {
          j += static_cast<size_t>(__builtin_ctzll(m)) >> 3;
          break;
        }
        j += 8;
      }
    }
    if (j >= n) return n;
    const unsigned char d = p[j];
    if (d == '\r' || (fix && d == '\n')) return j;
    if (relaxed) {
      if (d == '\t') return j;
      if (d == ' ') {
        if (j + 1 >= n) return j;
        const unsigned char e = p[j + 1];
        if (IsWsp(e) || e == '\r' || (fix && e == '\n')) return j;
        j += 2;
        continue;
      }
    }
    ++j;
  }
}

// One body piece into one stream. `relaxed` selects the method; `fix` turns
// bare CR and bare LF into line ends.
template <bool relaxed, bool fix>
void BodyPiece(DKIM_CANON *c, const unsigned char *p, size_t n) {
  size_t i = 0;
  while (i < n) {
    if (c->canon_lastchar == '\r') {
      if (p[i] == '\n') {
        EndLine(c);
        ++i;
        continue;
      }
      if (fix) {
        EndLine(c);
      } else {
        // A bare CR is an ordinary byte of the line.
        c->canon_lastchar = 0;
        BeginContent(c);
        StageByte(c, '\r');
      }
      continue;  // p[i] is looked at again
    }
    const unsigned char b = p[i];
    if (b == '\r') {
      c->canon_lastchar = '\r';
      ++i;
      continue;
    }
    if (fix && b == '\n') {
      EndLine(c);
      ++i;
      continue;
    }
    if (relaxed && IsWsp(b)) {
      c->canon_wsp = 1;
      ++i;
      continue;
    }
    BeginContent(c);
    // A run of bytes that pass unchanged: up to the next CR (and LF when
    // fixing), and for relaxed up to a tab or a space that does not stand
    // alone before an ordinary byte.
    size_t j = i + 1;
    if (!relaxed && !fix) {
      const void *cr = memchr(p + j, '\r', n - j);
      j = cr == nullptr ? n : static_cast<size_t>(static_cast<const unsigned char *>(cr) - p);
    } else {
      j = RunEnd<relaxed, fix>(p, j, n);
    }
    Stage(c, p + i, j - i);
    i = j;
  }
}

void CloseBody(DKIM_CANON *c, bool fix) {
  if (c->canon_lastchar == '\r') {
    if (fix) {
      EndLine(c);
    } else {
      c->canon_lastchar = 0;
      BeginContent(c);
      StageByte(c, '\r');
    }
  }
  // A last line without its CR LF gets one (RFC 6376, 3.4.3 and 3.4.4);
  // blanks ending it are trailing whitespace and dropped.
  if (!c->canon_blankline) Stage(c, kCrlf, 2);
  c->canon_wsp = 0;
  c->canon_blanks = 0;  // empty lines at the end are not hashed
  // The simple method hashes an empty body as one CR LF.
  if (c->canon_canon == DKIM_CANON_SIMPLE && !c->canon_any) Stage(c, kCrlf, 2);
  Finish(c);
}

// ---------------------------------------------------------------------------
// Header fields

// Whitespace of header fields: unfolding turns CR and LF into blanks too.
inline bool IsHdrSpace(unsigned char c) { return dkim_is_space(c); }

// Canonicalises one field's text into the stream, with CR LF when `crlf`.
DKIM_ERR HeaderField(DKIM *dkim, DKIM_CANON *c, const unsigned char *text, size_t len, bool crlf) {
  if (c->canon_canon == DKIM_CANON_SIMPLE) {
    Stage(c, text, len);
  } else if (c->canon_canon == DKIM_CANON_RELAXED) {
    // Built in pieces of at most 1023 bytes in a small local buffer.
    unsigned char piece[1024];
    size_t fill = 0;
    auto put = [&](unsigned char b) {
      if (fill == sizeof piece - 1) {
        Stage(c, piece, fill);
        fill = 0;
      }
      piece[fill++] = b;
    };
    size_t i = 0;
    for (; i < len && text[i] != ':'; ++i)
      if (!IsHdrSpace(text[i])) put(dkim_ascii_lower(text[i]));
    if (i < len) {
      put(':');
      ++i;
      bool space = false;
      bool started = false;
      for (; i < len; ++i) {
        const unsigned char b = text[i];
        if (IsHdrSpace(b)) {
          space = started;
          continue;
        }
        if (space) put(' ');
        space = false;
        started = true;
        put(b);
      }
    }
    if (fill != 0) Stage(c, piece, fill);
  } else {
    QELSDK_ERROR(DKIM_LOG_SRC, "dkim_canon_header", __LINE__, 0, DKIM_INTERNAL,
                 "unknown canonicalization detected");
    return DKIM_INTERNAL;
  }
  (void)dkim;
  if (crlf) Stage(c, kCrlf, 2);
  return DKIM_OK;
}

// The signature field with the value of its "b" tag removed (RFC 6376,
// 3.7): every byte between the "=" of a tag whose name is exactly "b"
// (however it is spaced) and the next ";" is left out.
DKIM_ERR SignatureField(DKIM *dkim, DKIM_CANON *c, const DKIM_HEADER *sig) {
  dkim_dstring *buf = dkim->dkim_canonbuf;
  dkim_dstring_blank(buf);
  const unsigned char *t = sig->hdr_text;
  const size_t len = sig->hdr_textlen;
  const size_t start = sig->hdr_colon == nullptr ? len : static_cast<size_t>(sig->hdr_colon - t) + 1;
  if (dkim_dstring_catn(buf, t, static_cast<unsigned int>(start)) != 1) return DKIM_NORESOURCE;
  size_t i = start;
  while (i < len) {
    // One tag: name up to "=", value up to ";".
    size_t eq = i;
    while (eq < len && t[eq] != '=' && t[eq] != ';') ++eq;
    size_t end = eq;
    while (end < len && t[end] != ';') ++end;
    bool is_b = false;
    if (eq < len && t[eq] == '=') {
      size_t a = i, z = eq;
      while (a < z && IsHdrSpace(t[a])) ++a;
      while (z > a && IsHdrSpace(t[z - 1])) --z;
      is_b = z - a == 1 && t[a] == 'b';
    }
    const size_t keep_to = is_b ? eq + 1 : end;
    if (dkim_dstring_catn(buf, t + i, static_cast<unsigned int>(keep_to - i)) != 1)
      return DKIM_NORESOURCE;
    if (end < len && dkim_dstring_cat1(buf, ';') != 1) return DKIM_NORESOURCE;
    i = end + 1;
  }
  return HeaderField(dkim, c, dkim_dstring_get(buf), static_cast<size_t>(dkim_dstring_len(buf)),
                     false);
}

bool SameName(const DKIM_HEADER *a, const DKIM_HEADER *b) {
  return a->hdr_namelen == b->hdr_namelen && memcmp(a->hdr_lower_name, b->hdr_lower_name, a->hdr_namelen) == 0;
}

DKIM_ERR SelectAllForSigning(DKIM *dkim, DKIM_HEADER **out, uint32_t max, uint32_t *count) {
  *count = 0;
  for (DKIM_HEADER *h = dkim->dkim_hhead; h != nullptr; h = h->hdr_next) {
    if (!dkim_header_signable(h)) continue;
    // h is the k-th of its name from the top...
    uint32_t k = 0;
    for (DKIM_HEADER *g = dkim->dkim_hhead; g != h; g = g->hdr_next)
      if (dkim_header_signable(g) && SameName(g, h)) ++k;
    // ...so the field hashed is the k-th of that name from the bottom.
    DKIM_HEADER *pick = nullptr;
    uint32_t total = 0;
    for (DKIM_HEADER *g = dkim->dkim_hhead; g != nullptr; g = g->hdr_next)
      if (dkim_header_signable(g) && SameName(g, h)) ++total;
    uint32_t seen = 0;
    for (DKIM_HEADER *g = dkim->dkim_hhead; g != nullptr && pick == nullptr; g = g->hdr_next)
      if (dkim_header_signable(g) && SameName(g, h) && seen++ == total - 1 - k) pick = g;
    if (pick == nullptr || *count >= max) return DKIM_INTERNAL;
    out[(*count)++] = pick;
  }
  return DKIM_OK;
}

DKIM_ERR EnsureCanonBuf(DKIM *dkim) {
  if (dkim->dkim_canonbuf != nullptr) return DKIM_OK;
  dkim->dkim_canonbuf = dkim_dstring_new(1024, 0);
  return dkim->dkim_canonbuf == nullptr ? DKIM_NORESOURCE : DKIM_OK;
}

void FreeCanon(DKIM_CANON *c) {
  EVP_MD_CTX_free(c->canon_hash);
  free(c->canon_hashbuf);
  free(c);
}

}  // namespace

DKIM_ERR dkim_canon_selecthdrs(DKIM *dkim, const unsigned char *hdrlist, uint32_t len,
                               DKIM_HEADER **out, uint32_t max, uint32_t *count) {
  *count = 0;
  if (hdrlist == nullptr) {
    for (DKIM_HEADER *h = dkim->dkim_hhead; h != nullptr; h = h->hdr_next) {
      if (*count >= max) {
        QELSDK_ERROR(DKIM_LOG_SRC, "dkim_canon_selecthdrs", __LINE__, 0, DKIM_INTERNAL,
                     "too many headers (max %u)", max);
        return DKIM_INTERNAL;
      }
      out[(*count)++] = h;
    }
    return DKIM_OK;
  }
  if (len >= kDkimHdrListMax) {
    QELSDK_ERROR(DKIM_LOG_SRC, "dkim_canon_selecthdrs", __LINE__, 0, DKIM_SMALL_BUFFER,
                 "detected header list length greater than allocated buffer of %u bytes",
                 kDkimHdrListMax);
    return DKIM_SMALL_BUFFER;
  }
  if (dkim->dkim_hdrlist == nullptr) {
    dkim->dkim_hdrlist = static_cast<unsigned char *>(malloc(kDkimHdrListMax + 1));
    if (dkim->dkim_hdrlist == nullptr) {
      dkim_log_nomem("dkim_canon_selecthdrs", __LINE__, kDkimHdrListMax + 1);
      return DKIM_NORESOURCE;
    }
  }
  memcpy(dkim->dkim_hdrlist, hdrlist, len);
  dkim->dkim_hdrlist[len] = '\0';
  for (DKIM_HEADER *h = dkim->dkim_hhead; h != nullptr; h = h->hdr_next)
    h->hdr_flags &= ~DKIM_HDR_SIGNED;
  uint32_t names = 0;
  uint32_t taken = 0;
  const unsigned char *list = dkim->dkim_hdrlist;
  uint32_t pos = 0;
  for (;;) {
    uint32_t end = pos;
    while (end < len && list[end] != ':') ++end;
    uint32_t nlen = end - pos;
    while (nlen > 0 && IsHdrSpace(list[pos + nlen - 1])) --nlen;
    ++names;
    // The last not yet selected field of that name: repeated names are
    // matched from the bottom of the header block up.
    DKIM_HEADER *match = nullptr;
    for (DKIM_HEADER *h = dkim->dkim_hhead; h != nullptr; h = h->hdr_next) {
      if ((h->hdr_flags & DKIM_HDR_SIGNED) != 0 || h->hdr_namelen != nlen) continue;
      bool same = true;
      for (uint32_t k = 0; k < nlen && same; ++k)
        same = h->hdr_lower_name[k] == dkim_ascii_lower(list[pos + k]);
      if (same) match = h;
    }
    if (match != nullptr) {
      if (taken >= max) {
        QELSDK_ERROR(DKIM_LOG_SRC, "dkim_canon_selecthdrs", __LINE__, 0, DKIM_INTERNAL,
                     "too many headers (found %u, max %u)", taken + 1, max);
        return DKIM_INTERNAL;
      }
      match->hdr_flags |= DKIM_HDR_SIGNED;
      out[taken++] = match;
    }
    if (end >= len) break;
    pos = end + 1;
  }
  if (taken < names) {
    QELSDK_INFO(DKIM_LOG_SRC, "dkim_canon_selecthdrs", __LINE__,
                "canonicalization with missing headers detected (found %u out of %u required)",
                taken, names);
  }
  *count = taken;
  return DKIM_OK;
}

extern "C" {

DKIM_ERR dkim_add_canon(DKIM *dkim, int hdr_flag, dkim_canon_t canon, int hashtype,
                        const unsigned char *hdrlist, unsigned int hdrlist_len,
                        DKIM_HEADER *sighdr, unsigned int length, DKIM_CANON **cout) {
  if (dkim == nullptr || MdOf(hashtype) == nullptr ||
      (canon != DKIM_CANON_SIMPLE && canon != DKIM_CANON_RELAXED))
    return DKIM_BAD_PARAM;
  if (!hdr_flag) {
    for (DKIM_CANON *c = dkim->dkim_canonhead; c != nullptr; c = c->canon_next) {
      if (!c->canon_hdr && c->canon_hashtype == hashtype && c->canon_canon == canon &&
          c->canon_length == length) {
        if (cout != nullptr) *cout = c;
        return DKIM_OK;
      }
    }
  }
  auto *c = static_cast<DKIM_CANON *>(calloc(1, sizeof(DKIM_CANON)));
  if (c == nullptr) {
    dkim_log_nomem("dkim_add_canon", __LINE__, sizeof(DKIM_CANON));
    return DKIM_NORESOURCE;
  }
  c->canon_hdr = hdr_flag ? 1 : 0;
  c->canon_canon = canon;
  c->canon_hashtype = hashtype;
  c->canon_length = hdr_flag ? kDkimNoLimit : length;
  c->canon_remain = c->canon_length;
  c->canon_hdrlist = hdrlist;
  c->canon_hdrlist_len = hdrlist == nullptr ? 0 : hdrlist_len;
  c->canon_sighdr = sighdr;
  c->canon_blankline = 1;
  if (dkim->dkim_canontail == nullptr) {
    dkim->dkim_canonhead = c;
  } else {
    dkim->dkim_canontail->canon_next = c;
  }
  dkim->dkim_canontail = c;
  if (cout != nullptr) *cout = c;
  return DKIM_OK;
}

DKIM_ERR dkim_canon_init(DKIM *dkim, int, int) {
  if (dkim == nullptr) return DKIM_BAD_PARAM;
  for (DKIM_CANON *c = dkim->dkim_canonhead; c != nullptr; c = c->canon_next) {
    if (c->canon_hash != nullptr) continue;  // already prepared
    const EVP_MD *md = MdOf(c->canon_hashtype);
    if (md == nullptr) {
      QELSDK_ERROR(DKIM_LOG_SRC, "dkim_canon_init", __LINE__, 0, DKIM_INTERNAL,
                   "unsupported canon type");
      return DKIM_INTERNAL;
    }
    c->canon_hashbuf = static_cast<unsigned char *>(malloc(kDkimHashBufSize));
    c->canon_hash = EVP_MD_CTX_new();
    if (c->canon_hashbuf == nullptr || c->canon_hash == nullptr) {
      dkim_log_nomem("dkim_canon_init", __LINE__, kDkimHashBufSize);
      free(c->canon_hashbuf);
      EVP_MD_CTX_free(c->canon_hash);
      c->canon_hashbuf = nullptr;
      c->canon_hash = nullptr;
      return DKIM_NORESOURCE;
    }
    if (EVP_DigestInit_ex(c->canon_hash, md, nullptr) != 1) {
      QELSDK_ERROR(DKIM_LOG_SRC, "dkim_canon_init", __LINE__, 0, DKIM_INTERNAL,
                   "digest initialisation failed");
      EVP_MD_CTX_free(c->canon_hash);
      c->canon_hash = nullptr;
      return DKIM_INTERNAL;
    }
    c->canon_hashbufsize = kDkimHashBufSize;
    c->canon_hashbuflen = 0;
  }
  return DKIM_OK;
}

DKIM_ERR dkim_canon_runheaders(DKIM *dkim, int signing) {
  if (dkim == nullptr) return DKIM_BAD_PARAM;
  DKIM_ERR rc = EnsureCanonBuf(dkim);
  if (rc != DKIM_OK) return rc;
  // Room for every field of the message, and for every name a list can
  // hold (a list is shorter than kDkimHdrListMax bytes).
  const uint32_t max = dkim->dkim_hdrcnt + kDkimHdrListMax / 2 + 1;
  auto **sel = static_cast<DKIM_HEADER **>(malloc(sizeof(DKIM_HEADER *) * max));
  if (sel == nullptr) {
    dkim_log_nomem("dkim_canon_runheaders", __LINE__, sizeof(DKIM_HEADER *) * max);
    return DKIM_NORESOURCE;
  }
  for (DKIM_CANON *c = dkim->dkim_canonhead; c != nullptr && rc == DKIM_OK; c = c->canon_next) {
    if (!c->canon_hdr || c->canon_done) continue;
    if (c->canon_hash == nullptr) {
      rc = DKIM_INTERNAL;
      break;
    }
    uint32_t count = 0;
    if (signing) {
      // Every signable field, as a verifier selects them for an h= list
      // naming each in arrival order: the k-th name N from the top takes the
      // k-th field named N from the bottom (RFC 6376, 5.4.2). Done on the
      // fields themselves, so no list length limits signing.
      rc = SelectAllForSigning(dkim, sel, max, &count);
      if (rc != DKIM_OK) break;
    } else if (c->canon_hdrlist == nullptr) {
      for (DKIM_HEADER *h = dkim->dkim_hhead; h != nullptr; h = h->hdr_next)
        h->hdr_flags |= DKIM_HDR_SIGNED;
    } else {
      rc = dkim_canon_selecthdrs(dkim, c->canon_hdrlist, c->canon_hdrlist_len, sel, max, &count);
      if (rc != DKIM_OK) break;
    }
    for (uint32_t k = 0; k < count && rc == DKIM_OK; ++k)
      rc = HeaderField(dkim, c, sel[k]->hdr_text, sel[k]->hdr_textlen, true);
    if (rc != DKIM_OK || signing) continue;
    if (c->canon_sighdr != nullptr) rc = SignatureField(dkim, c, c->canon_sighdr);
    if (rc == DKIM_OK) Finish(c);
  }
  free(sel);
  return rc;
}

DKIM_ERR dkim_canon_signature(DKIM *dkim, DKIM_HEADER *hdr) {
  if (dkim == nullptr || hdr == nullptr) return DKIM_BAD_PARAM;
  for (DKIM_CANON *c = dkim->dkim_canonhead; c != nullptr; c = c->canon_next) {
    if (!c->canon_hdr || c->canon_done) continue;
    if (c->canon_hash == nullptr) return DKIM_INTERNAL;
    const DKIM_ERR rc = HeaderField(dkim, c, hdr->hdr_text, hdr->hdr_textlen, false);
    if (rc != DKIM_OK) return rc;
    Finish(c);
  }
  return DKIM_OK;
}

DKIM_ERR dkim_canon_bodychunk(DKIM *dkim, const unsigned char *buf, unsigned int buflen) {
  if (dkim == nullptr || buf == nullptr || buflen == 0) return DKIM_BAD_PARAM;
  const uint64_t total = static_cast<uint64_t>(dkim->dkim_bodylen) + buflen;
  dkim->dkim_bodylen = total > 0xfffffffeu ? 0xfffffffeu : static_cast<uint32_t>(total);
  const bool fix = (dkim->dkim_libhandle->dkiml_flags & DKIM_LIBFLAGS_FIXCRLF) != 0 &&
                   (dkim->dkim_flags & DKIM_MODE_SIGN_FLAG) != 0;
  for (DKIM_CANON *c = dkim->dkim_canonhead; c != nullptr; c = c->canon_next) {
    if (c->canon_done || c->canon_hdr || c->canon_remain == 0) continue;
    if (c->canon_hash == nullptr) return DKIM_INTERNAL;
    if (c->canon_canon == DKIM_CANON_SIMPLE) {
      fix ? BodyPiece<false, true>(c, buf, buflen) : BodyPiece<false, false>(c, buf, buflen);
    } else if (c->canon_canon == DKIM_CANON_RELAXED) {
      fix ? BodyPiece<true, true>(c, buf, buflen) : BodyPiece<true, false>(c, buf, buflen);
    } else {
      return DKIM_INTERNAL;
    }
  }
  return DKIM_OK;
}

DKIM_ERR dkim_canon_closebody(DKIM *dkim) {
  if (dkim == nullptr) return DKIM_BAD_PARAM;
  const bool fix = (dkim->dkim_libhandle->dkiml_flags & DKIM_LIBFLAGS_FIXCRLF) != 0 &&
                   (dkim->dkim_flags & DKIM_MODE_SIGN_FLAG) != 0;
  for (DKIM_CANON *c = dkim->dkim_canonhead; c != nullptr; c = c->canon_next) {
    if (c->canon_done || c->canon_hdr) continue;
    if (c->canon_hash == nullptr) return DKIM_INTERNAL;
    CloseBody(c, fix);
  }
  return DKIM_OK;
}

DKIM_ERR dkim_canon_getfinal(DKIM_CANON *canon, unsigned char **digest, unsigned int *dlen) {
  if (canon == nullptr || digest == nullptr || dlen == nullptr) return DKIM_BAD_PARAM;
  if (!canon->canon_done) return DKIM_INVALID;
  if (MdOf(canon->canon_hashtype) == nullptr) return DKIM_INTERNAL;
  *digest = canon->canon_digest;
  *dlen = canon->canon_digestlen;
  return DKIM_OK;
}

unsigned int dkim_canon_getwrote(const DKIM_CANON *canon) {
  return canon == nullptr ? 0 : canon->canon_wrote;
}

unsigned int dkim_canon_minbody(DKIM *dkim) {
  if (dkim == nullptr) return kDkimNoLimit;
  uint32_t most = 0;
  for (DKIM_CANON *c = dkim->dkim_canonhead; c != nullptr; c = c->canon_next) {
    if (c->canon_done || c->canon_hdr) continue;
    if (c->canon_remain == kDkimNoLimit) return kDkimNoLimit;
    if (c->canon_remain > most) most = c->canon_remain;
  }
  return most;
}

void dkim_canon_cleanup(DKIM *dkim) {
  if (dkim == nullptr) return;
  DKIM_CANON *c = dkim->dkim_canonhead;
  while (c != nullptr) {
    DKIM_CANON *next = c->canon_next;
    FreeCanon(c);
    c = next;
  }
  dkim->dkim_canonhead = dkim->dkim_canontail = nullptr;
}

}  // extern "C"
