/*
 * URL and domain repairs and lexeme rejection for the token loop.
 */
#include <stdint.h>
#include <string.h>

#include "qelsdk_ascii_internal.h"
#include "qelsdk_base_internal.h"
#include "qelsdk_base.h"
#include "qelsdk_coding_internal.h"
#include "qelsdk_lexer_internal.h"
#include "qelsdk_punycode.h"
#include "qelsdk_repair_internal.h"
#include "qelsdk_tokens.h"
#include "qelsdk_utf8.h"

namespace {

constexpr char kHttpPrefix[] = "http://";
constexpr int kHttpPrefixLen = 7;
// "http://" and the text must fit the URL parser's input of 1,024 bytes.
constexpr int kRelTextMax = 1017;

// ACE prefix of an internationalised label (RFC 3490, 5).
constexpr char kAcePrefix[] = "xn--";
constexpr int kAcePrefixLen = 4;

// Decodes one UTF-8 sequence of text[i..end) into *cp and returns its
// length, or 0 for a bad lead byte, a missing continuation byte or a
// sequence cut by the end.
int decode_utf8(const unsigned char *p, int avail, unsigned *cp) {
  const unsigned c = p[0];
  int n;
  unsigned v;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    v = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    v = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    v = c & 0x07u;
  } else {
    return 0;
  }
  if (n > avail) return 0;
  for (int k = 1; k < n; ++k) {
    if ((p[k] & 0xC0u) != 0x80u) return 0;
    v = (v << 6) | (p[k] & 0x3Fu);
  }
  *cp = v;
  return n;
}

// Separators masked when a lexeme of `type` is rejected, or null.
const char *separators_of(int type) {
  switch (type) {
    case THERFIP:
    case THEIP:
    case THEIPDOMAIN:
    case THEIPTEXT:
    case THEIP6DOMAIN:
    case THEDOMAINTEXT:
      return ".";
    case THERFIP6:
    case THEIP6:
      return ":";
    case THEMAIL:
      return "@.";
    default:
      return nullptr;
  }
}

// Address fields whose display-name phrase counts the bytes scanned.
bool phrase_counting_field(int field) {
  switch (field) {
    case QELSDK_FIELD_FROM:
    case QELSDK_FIELD_TO:
    case QELSDK_FIELD_SENDER:
    case QELSDK_FIELD_RSENDER:
    case QELSDK_FIELD_RFROM:
    case QELSDK_FIELD_RTO:
    case QELSDK_FIELD_ENVFROM:
    case QELSDK_FIELD_REPLYTO:
    case QELSDK_FIELD_XSENDER:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" {

int try2fix_URLREL(struct qel_sdk *sdk, qelsdk_url *url, const char *text, int len) {
  if (url == nullptr || text == nullptr || len <= 0) return 0;
  char buf[kHttpPrefixLen + kRelTextMax];
  const int n = len < kRelTextMax ? len : kRelTextMax;
  memcpy(buf, kHttpPrefix, kHttpPrefixLen);
  memcpy(buf + kHttpPrefixLen, text, static_cast<size_t>(n));
  qelsdk_url tmp;
  url_parse(&tmp, buf, kHttpPrefixLen + n, 1, sdk);
  // url_parse answers with small codes on failure as well: the record tells.
  // A host is found when it is classified as a domain or an address.
  if (tmp.len <= 0 || (tmp.flags & URL_FLAGS_INVHOST) != 0 || tmp.part[URL_PART_HOST].len <= 0 ||
      tmp.host == URL_HOST_UNKNOWN || tmp.proto != URL_PROTO_HTTP)
    return 0;
  url_end(&tmp);
  if (tmp.len <= kHttpPrefixLen) return 0;

  int newlen = tmp.len - kHttpPrefixLen;
  if (newlen > len) newlen = len;
  url_start(url);
  memcpy(url->url, tmp.url + kHttpPrefixLen, static_cast<size_t>(newlen));
  url->url[newlen] = '\0';
  url->len = newlen;
  url->proto = URL_PROTO_UNKNOWN;
  url->host = tmp.host;
  url->flags = tmp.flags;
  for (int i = 0; i < URL_PART_COUNT; ++i) {
    const qelsdk_url_part &p = tmp.part[i];
    if (i == URL_PART_PROTO || p.pos == nullptr) continue;
    const int start = static_cast<int>(p.pos - tmp.url) - kHttpPrefixLen;
    if (start < 0 || start >= newlen) continue;  // gone with the prefix or the cut
    int plen = p.len;
    if (start + plen > newlen) plen = newlen - start;
    url->part[i].pos = url->url + start;
    url->part[i].len = plen;
  }
  return 1;
}

void process_international_symbol_domain(const char *text, int len, char *out, int *out_len) {
  if (out_len == nullptr) return;
  const int cap = *out_len;
  *out_len = 0;
  if (text == nullptr || out == nullptr || len < 0 || cap <= 0) return;
  const unsigned char *t = reinterpret_cast<const unsigned char *>(text);
  punycode_uint cps[QELSDK_IDN_LABEL_MAX];
  int o = 0;
  int i = 0;
  for (;;) {
    int end = i;
    bool ascii = true;
    while (end < len && t[end] != '.') {
      if (t[end] >= 0x80) ascii = false;
      ++end;
    }
    const int room = cap - o;  // bytes left, the label's "." or the NUL included
    if (ascii) {
      if (end - i + 1 > room) {
        QELSDK_INFO(__FILE__, __func__, __LINE__,
                    "domain %.*s is too long for processing in ascii\n", len, text);
        return;
      }
      memcpy(out + o, text + i, static_cast<size_t>(end - i));
      o += end - i;
    } else {
      int ncp = 0;
      for (int k = i; k < end;) {
        unsigned cp = 0;
        const int n = decode_utf8(t + k, end - k, &cp);
        if (n == 0 || ncp >= QELSDK_IDN_LABEL_MAX) return;
        cps[ncp++] = qelsdk_uchar_tolower(cp);
        k += n;
      }
      if (room < kAcePrefixLen + 1) {
        QELSDK_INFO(__FILE__, __func__, __LINE__,
                    "domain %.*s is too long for processing in ascii\n", len, text);
        return;
      }
      memcpy(out + o, kAcePrefix, kAcePrefixLen);
      o += kAcePrefixLen;
      punycode_uint olen = static_cast<punycode_uint>(cap - o - 1);
      const enum punycode_status st =
          qelsdk_punycode_encode(static_cast<punycode_uint>(ncp), cps, nullptr, &olen, out + o);
      if (st != punycode_success) {
        QELSDK_INFO(__FILE__, __func__, __LINE__, "error %d in qelsdk_punycode_encode function\n",
                    static_cast<int>(st));
        return;
      }
      o += static_cast<int>(olen);
    }
    if (end >= len) break;
    out[o++] = '.';
    i = end + 1;
  }
  out[o] = '\0';
  *out_len = o;
}

namespace {

// What deobfuscate_domain makes of each byte: 0 drops it, '.' is a label
// separator, anything else is the byte kept (letters in lower case).
struct DomainBytes {
  unsigned char out[256];
};

constexpr DomainBytes BuildDomainBytes() {
  DomainBytes t{};
  for (int c = 0; c < 256; ++c) {
    if (c == '.' || c == '-' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))
      t.out[c] = static_cast<unsigned char>(c);
    else if (c >= 'A' && c <= 'Z')
      t.out[c] = static_cast<unsigned char>(c - 'A' + 'a');
  }
  return t;
}

constexpr DomainBytes kDomainBytes = BuildDomainBytes();

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "word tests read bytes in little-endian order");
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHigh = 0x8080808080808080ull;

// For words of ASCII bytes (below 0x80): the high bit of every byte that
// is in [lo, hi], or that equals c. No byte's sum carries into the next.
inline uint64_t BytesIn(uint64_t x, unsigned char lo, unsigned char hi) {
  return (x + (0x80u - lo) * kOnes) & ~(x + (0x7Fu - hi) * kOnes) & kHigh;
}
inline uint64_t BytesEqual(uint64_t x, unsigned char c) {
  return ~((x ^ (c * kOnes)) + 0x7F * kOnes) & kHigh;
}

// True when deobfuscate_domain would leave text[0..n) as it stands: every
// byte already a kept one (lower-case letter, digit, "-", "_", "."), no two
// dots in a row, and n short enough that no label can pass the label limit.
// Sets *dot when the text holds a dot. Reads eight bytes at a time, in
// windows seven bytes apart so that every pair of neighbours shares one.
#if defined(__SSE2__)
// AlreadyClean with sixteen bytes a step: a text of 8 to 15 bytes as its
// first and last eight bytes in one step, a longer one in windows of
// sixteen, the last ending at the text's end. The dots are gathered into
// one bit set of the whole text (a byte read twice sets its bit twice), in
// which two dots in a row are two neighbouring bits.
bool AlreadyCleanWide(const char *text, int n, bool *dot) {
  static_assert(QELSDK_DOMAIN_LABEL_MAX <= 64, "one bit a byte of the text in 64 bits");
  uint64_t dots = 0;
  unsigned dotted = 0;
  if (n < 16) {
    const __m128i x =
        _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(text)),
                           _mm_loadl_epi64(reinterpret_cast<const __m128i *>(text + n - 8)));
    if (qelsdk_host_bytes16(x, &dotted) != 0xFFFF) return false;
    dots = (dotted & 0xFFu) | static_cast<uint64_t>(dotted >> 8) << (n - 8);
  } else {
    for (int at = 0;; at += 16) {
      if (at > n - 16) at = n - 16;
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + at));
      if (qelsdk_host_bytes16(x, &dotted) != 0xFFFF) return false;
      dots |= static_cast<uint64_t>(dotted) << at;
      if (at == n - 16) break;
    }
  }
  if ((dots & (dots >> 1)) != 0) return false;
  *dot = dots != 0;
  return true;
}
#endif

bool AlreadyClean(const char *text, int n, bool *dot) {
  if (n < 8 || n > QELSDK_DOMAIN_LABEL_MAX) return false;
#if defined(__SSE2__)
  return AlreadyCleanWide(text, n, dot);
#else
  uint64_t dots_seen = 0;
  for (int at = 0;; at += 7) {
    if (at > n - 8) at = n - 8;
    uint64_t x;
    memcpy(&x, text + at, 8);
    if (x & kHigh) return false;
    const uint64_t dots = BytesEqual(x, '.');
    const uint64_t kept = BytesIn(x, 'a', 'z') | BytesIn(x, '0', '9') | BytesEqual(x, '-') |
                          BytesEqual(x, '_') | dots;
    if (kept != kHigh || (dots & (dots >> 8)) != 0) return false;
    dots_seen |= dots;
    if (at == n - 8) break;
  }
  *dot = dots_seen != 0;
  return true;
#endif
}

}  // namespace

int deobfuscate_domain(char *text, int *len) {
  if (text == nullptr || len == nullptr || *len <= 0) return 1;
  const int n = *len;
  if (bool dot = false; AlreadyClean(text, n, &dot)) {
    text[n] = '\0';
    return dot ? 0 : 1;
  }
  int o = 0;
  // Output offset of the last dot written (-1: none yet) and the offset a
  // label's bytes may not reach: a label holds at most
  // QELSDK_DOMAIN_LABEL_MAX bytes. A failure leaves the text rewritten up to
  // the byte that failed, as the byte-by-byte rule has it.
  int last_dot = -1;
  int limit = QELSDK_DOMAIN_LABEL_MAX;
  for (int i = 0; i < n; ++i) {
    const unsigned char c = kDomainBytes.out[static_cast<unsigned char>(text[i])];
    if (c == 0) continue;
    if (c != '.') {
      if (o >= limit) return 1;
      text[o++] = static_cast<char>(c);
      continue;
    }
    if (last_dot >= 0 && last_dot == o - 1) return 1;  // two dots in a row
    last_dot = o;
    text[o++] = '.';
    limit = o + QELSDK_DOMAIN_LABEL_MAX;
  }
  text[o] = '\0';
  *len = o;
  return last_dot >= 0 ? 0 : 1;
}

int reject_mask_separators(qel_scanner *s, char *text, int len, int type) {
  const char *seps = separators_of(type);
  if (seps == nullptr) return 1;
  s->reject_chars_cnt = 0;
  s->reject_chars_pos = 0;
  for (int i = 0; i < len; ++i) {
    if (strchr(seps, text[i]) == nullptr || text[i] == '\0') continue;
    if (s->reject_chars_cnt >= QELSDK_SCANNER_REJECT_CHARS) break;
    s->reject_chars[s->reject_chars_cnt++] = text[i];
    text[i] = s->substitute_ch;
    if (!s->reject_replace_all) break;
  }
  return s->reject_chars_cnt > 0 ? 0 : 2;
}

int reject_token(qel_scanner *s, int *len, int type) {
  if (separators_of(type) == nullptr) return 1;
  char *text = qelsdk_lexer_text(s);
  const int leng = qelsdk_lexer_leng(s);
  if (leng <= 0) qelsdk_assert_log(__FILE__, __func__, __LINE__, "(0) >= 0 && (0) < yyleng");
  const int cond = qelsdk_lexer_condition(s);
  if ((cond == QELSDK_SC_PHRASE || cond == QELSDK_SC_UPHRASE) &&
      phrase_counting_field(s->act_msg_field))
    s->field_phrase_len += leng;
  const int r = reject_mask_separators(s, text, leng, type);
  if (r != 0) return r;
  qelsdk_lexer_less(s, 0);
  if (len != nullptr) *len = 0;
  return 0;
}

}  // extern "C"
