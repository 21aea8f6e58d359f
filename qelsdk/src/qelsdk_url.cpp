// URL normaliser: builds and parses the normalised URL record.
#include "qelsdk_url.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qelsdk_ascii_internal.h"
#include "qelsdk_errors.h"
#include "qelsdk_ip.h"
#include "qelsdk_ip_internal.h"
#include "qelsdk_tld.h"
#include "qelsdk_coding_internal.h"
#include "qelsdk_internal.h"
#include "qelsdk_url_internal.h"

namespace {

// Character classes as bit sets over ASCII, built at compile time.
enum : unsigned char {
  kProto = 1 << 0,
  kUresSubdel = 1 << 1,
  kHostport = 1 << 2,
  kPort = 1 << 3,
  kPchar = 1 << 4,
  kQuery = 1 << 5,
  kFragment = 1 << 6,
};

// Every byte value has an entry (none at or above 128 is in a class), so a
// byte indexes the table without a range test.
struct ClassTable {
  unsigned char v[256];
};

constexpr bool in(const char *set, int c) {
  for (; *set; ++set)
    if (*set == c) return true;
  return false;
}

// The RFC 3986 sets the classes are made of, plus the characters commonly
// left unescaped in paths although the RFC reserves them.
constexpr const char unreserved[] = "-._~";
constexpr const char sub_delims[] = "!$&'()*+,;=";
constexpr const char non_std[] = "[]|";

constexpr ClassTable make_classes() {
  ClassTable t{};
  for (int c = 0; c < 128; ++c) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    const bool ures_subdel = alnum || in(unreserved, c) || in(sub_delims, c);
    unsigned char m = 0;
    if (alnum || in("+-.", c)) m |= kProto;
    if (ures_subdel) m |= kUresSubdel;
    if (ures_subdel || c == ':') m |= kHostport;
    if (c >= '0' && c <= '9') m |= kPort;
    const bool pchar = ures_subdel || c == ':' || c == '@' || in(non_std, c);
    if (pchar) m |= kPchar;
    if (pchar || in("/?", c)) m |= kQuery;
    if (pchar || in("/?#", c)) m |= kFragment;
    t.v[c] = m;
  }
  return t;
}

constexpr ClassTable kClasses = make_classes();

inline bool has_class(int ch, unsigned char cls) {
  return ch >= 0 && ch < 256 && (kClasses.v[ch] & cls) != 0;
}

inline bool byte_has_class(unsigned char b, unsigned char cls) { return (kClasses.v[b] & cls) != 0; }

// Length of the run of bytes of `cls` at s[0..n).
inline int class_run(const char *s, int n, unsigned char cls) {
  int i = 0;
  while (i < n && byte_has_class(static_cast<unsigned char>(s[i]), cls)) ++i;
  return i;
}

// One character of a URL text: the decoded byte and whether it came from a
// percent escape (raw delimiters end parts, escaped ones do not).
struct UrlChar {
  int ch;  // -1 at the end of the text
  bool escaped;
};

[[gnu::always_inline]] inline UrlChar next_char(const char *&src, const char *send) {
  if (src >= send) return {-1, false};
  const unsigned char c = static_cast<unsigned char>(*src++);
  if (c != '%' || src >= send) return {c, false};
  const int h1 = qelsdk_hex_value(*src);
  if (h1 < 0) return {'%', false};
  ++src;
  if (src < send) {
    const int h2 = qelsdk_hex_value(*src);
    if (h2 >= 0) {
      ++src;
      return {h1 * 16 + h2, true};
    }
  }
  return {h1, true};
}

// Write cursor over the record's text; the last byte stays for the NUL.
struct Writer {
  qelsdk_url *url;
  char *cur;
  const char *end;
  // Where write_domain tells its top-level-domain check (null: nowhere).
  UrlHostCheck *check = nullptr;

  explicit Writer(qelsdk_url *u) : url(u), cur(u->url + u->len), end(u->url + QELSDK_URL_MAX_LEN) {}
  int room() const { return static_cast<int>(end - cur); }
  bool raw(const char *s, int n) {
    if (n > room()) return false;
    std::memcpy(cur, s, static_cast<std::size_t>(n));
    cur += n;
    return true;
  }
  bool ch(char c) { return raw(&c, 1); }
  bool put(int c, url_accept_fn accept) { return url_putchar(&cur, end, c, accept) >= 0; }
  // url_putchar with the accepting class given as its bit.
  bool put_class(int c, unsigned char cls) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (byte_has_class(b, cls)) {
      if (cur >= end) return false;
      *cur++ = static_cast<char>(b);
      return true;
    }
    if (end - cur < 3) return false;
    cur[0] = '%';
    cur[1] = qelsdk_hex_digit(b >> 4);
    cur[2] = qelsdk_hex_digit(b);
    cur += 3;
    return true;
  }
  // Copies the bytes at src that `cls` takes as they stand (none of them is
  // "%", so none starts an escape), as far as they fit; advances src.
  // Returns true when at least one was copied.
  bool copy_run(const char *&src, const char *send, unsigned char cls) {
    const std::ptrdiff_t avail = send - src;
    const int n = static_cast<int>(avail < end - cur ? avail : end - cur);
    int i = 0;
    for (; i < n; ++i) {
      const char b = src[i];
      if (!byte_has_class(static_cast<unsigned char>(b), cls)) break;
      cur[i] = b;
    }
    src += i;
    cur += i;
    return i != 0;
  }
  void finish() {
    url->len = static_cast<int>(cur - url->url);
    *cur = '\0';
  }
};

// True when s[0..n) is the lower-case ASCII word `lower` in any case: a
// byte OR 0x20 equals a lower-case letter only when it is that letter in
// either case.
inline bool caseless_is(const char *s, const char *lower, int n) {
  for (int i = 0; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) | 0x20) != static_cast<unsigned char>(lower[i])) return false;
  }
  return true;
}

int classify_proto(const char *s, int n) {
  if (s == nullptr) return URL_PROTO_UNKNOWN;
  if (n > 3 && caseless_is(s, "http", 4)) return URL_PROTO_HTTP;
  if (n == 6 && caseless_is(s, "mailto", 6)) return URL_PROTO_MAILTO;
  if (n == 3 && caseless_is(s, "ftp", 3)) return URL_PROTO_FTP;
  return URL_PROTO_UNKNOWN;
}

inline bool present(const qelsdk_url *url, int part) { return url->part[part].len > 0; }

// Writes a part text for the incremental builders: decoded once, escaped
// where `accept` refuses, CR and LF dropped, a decoded NUL ends the text.
// Stops at the first character that does not fit. Returns characters written.
// `cls` is the class of the characters written as they stand. Runs of raw
// bytes of the class are copied in one go: none of them is "%", CR, LF or
// NUL, so the character loop would copy them one by one alike.
int write_part(Writer &w, const char *txt, int len, unsigned char cls) {
  char *start = w.cur;
  if (txt == nullptr || len <= 0) return 0;
  const char *src = txt;
  const char *send = txt + len;
  for (;;) {
    w.copy_run(src, send, cls);
    const UrlChar c = next_char(src, send);
    if (c.ch <= 0) break;
    if (c.ch == '\r' || c.ch == '\n') continue;
    if (!w.put_class(c.ch, cls)) break;
  }
  return static_cast<int>(w.cur - start);
}

// True when the whole text is a domain name: labels of 1..63 letters,
// digits, "_" and "-", separated by single dots, no leading dot, one final
// dot allowed.
// Bytes of domain names: their lower-case form, "." for the dot, 0 for
// anything else.
struct DomainChars {
  unsigned char lower[256];
};
constexpr DomainChars make_domain_chars() {
  DomainChars t{};
  for (int c = 0; c < 256; ++c) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.')
      t.lower[c] = static_cast<unsigned char>(c);
    else if (c >= 'A' && c <= 'Z')
      t.lower[c] = static_cast<unsigned char>(c + 32);
  }
  return t;
}
constexpr DomainChars kDomainChars = make_domain_chars();

bool is_domain_name(const char *s, int n) {
  if (n <= 0) return false;
  // Offset where the current label starts. Label bytes pass with one test;
  // a dot checks the label it ends (not empty, at most 63 bytes).
  int label_start = 0;
  for (int i = 0; i < n; ++i) {
    const unsigned char c = kDomainChars.lower[static_cast<unsigned char>(s[i])];
    if (c > '.') continue;  // letters, digits and "_"
    if (c == '-') continue;
    if (c == 0 || i == label_start || i - label_start > 63) return false;
    label_start = i + 1;
  }
  return n - label_start <= 63;
}

#if defined(__SSE2__)
// The domain-name bytes among the sixteen of x (see kDomainChars): a bit
// set; *lowered is x with its capitals in lower case, *dotted the bit set
// of its dots.
inline unsigned DomainBytes16(__m128i x, __m128i *lowered, unsigned *dotted) {
  *lowered = qelsdk_ascii_lower16(x);
  return qelsdk_host_bytes16(*lowered, dotted);
}

// lower_domain_name for 8 to 63 bytes, where no label can be longer than
// 63: sixteen bytes a step (a text of fewer than sixteen as its first and
// last eight), the dots gathered into one bit set of the text, in which a
// leading dot is bit 0 and an empty label two neighbouring bits. Writes
// the n bytes of out only.
bool lower_domain_name_wide(const char *s, int n, char *out) {
  __m128i lowered;
  unsigned dotted = 0;
  uint64_t dots = 0;
  if (n < 16) {
    const __m128i x = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(s)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i *>(s + n - 8)));
    const unsigned kept = DomainBytes16(x, &lowered, &dotted);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out), lowered);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(out + n - 8), _mm_srli_si128(lowered, 8));
    if (kept != 0xFFFF) return false;
    dots = (dotted & 0xFFu) | static_cast<uint64_t>(dotted >> 8) << (n - 8);
  } else {
    for (int at = 0;; at += 16) {
      if (at > n - 16) at = n - 16;
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + at));
      const unsigned kept = DomainBytes16(x, &lowered, &dotted);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(out + at), lowered);
      if (kept != 0xFFFF) return false;
      dots |= static_cast<uint64_t>(dotted) << at;
      if (at == n - 16) break;
    }
  }
  return (dots & 1) == 0 && (dots & (dots >> 1)) == 0;
}
#endif

// is_domain_name that also writes the lower-case form of s[0..n) to out
// (n bytes, written whatever the answer), so a host is read once.
bool lower_domain_name(const char *s, int n, char *out) {
  if (n <= 0) return false;
#if defined(__SSE2__)
  if (n >= 8 && n <= 63) return lower_domain_name_wide(s, n, out);
#endif
  int label_start = 0;
  for (int i = 0; i < n; ++i) {
    const unsigned char c = kDomainChars.lower[static_cast<unsigned char>(s[i])];
    out[i] = static_cast<char>(c);
    if (c > '.') continue;
    if (c == '-') continue;
    if (c == 0 || i == label_start || i - label_start > 63) return false;
    label_start = i + 1;
  }
  return n - label_start <= 63;
}

enum class HostResult { kWritten, kNoRoom };

// The domain name of hlen bytes that lower_domain_name wrote at the writer:
// taken into the record with its top-level domain checked (a final dot
// dropped when the check passes).
void write_domain(Writer &w, int hlen, qel_sdk *qel) {
  qelsdk_url *url = w.url;
  char *const start = w.cur;
  w.cur = start + hlen;
  int dlen = hlen;
  // Told only for the built-in check: a host's check gets its arguments as
  // it always did.
  const bool tell = w.check != nullptr && (qel == nullptr || qel->check_tld_callback == nullptr);
  unsigned pre = 0;
  const bool ok = qelsdk_check_tld(qel, start, static_cast<unsigned>(dlen), tell ? &pre : nullptr) ==
                  QELSDK_CTLD_OK;
  if (tell) {
    w.check->text = start;
    w.check->len = dlen;
    w.check->ok = ok;
    w.check->pre = pre;
  }
  if (!ok) {
    url->flags |= URL_FLAGS_INVHOST;
  } else if (start[dlen - 1] == '.') {
    --dlen;
    --w.cur;
  }
  url->part[URL_PART_HOST].pos = start;
  url->part[URL_PART_HOST].len = dlen;
  url->host = URL_HOST_DOMAIN;
}

// Classifies a collected host text (escapes already applied, brackets kept
// for IPv6) and writes its normalised form at the writer. With `all_or_none`
// every form must fit completely; otherwise the fallback form is cut at the
// last whole character. Sets host, the host part and URL_FLAGS_INVHOST.
HostResult write_host(Writer &w, const char *h, int hlen, qel_sdk *qel, bool all_or_none) {
  qelsdk_url *url = w.url;
  char printed[QELSDK_URL_MAX_LEN];

  if (hlen > 2 && h[0] == '[' && h[hlen - 1] == ']') {
    unsigned char ip6[16];
    const int inner = hlen - 2;
    if (qelsdk_convert_strn2ip6(h + 1, inner, ip6) == inner) {
      const bool reserved = qelsdk_isreserved_ip6(ip6) != 0;
      const int plen = qelsdk_ip62strn(printed, sizeof printed, ip6);
      unsigned char check6[16], check4[4];
      if (plen > 0 && plen < static_cast<int>(sizeof printed)) {
        if (reserved) url->flags |= URL_FLAGS_INVHOST;
        if (qelsdk_convert_strn2ip6(printed, plen, check6) == plen) {
          if (plen + 2 > w.room()) return HostResult::kNoRoom;
          w.ch('[');
          url->part[URL_PART_HOST].pos = w.cur;
          url->part[URL_PART_HOST].len = plen;
          w.raw(printed, plen);
          w.ch(']');
          url->host = URL_HOST_IPv6;
          return HostResult::kWritten;
        }
        if (qelsdk_convert_strn2ip_inet(printed, plen, check4, 0) == plen) {
          if (plen > w.room()) return HostResult::kNoRoom;
          url->part[URL_PART_HOST].pos = w.cur;
          url->part[URL_PART_HOST].len = plen;
          w.raw(printed, plen);
          url->host = URL_HOST_IP;
          return HostResult::kWritten;
        }
      }
    }
  }

  if (h[0] >= '0' && h[0] <= '9') {
    unsigned char ip[4];
    if (qelsdk_convert_strn2ip_inet(h, hlen, ip, 0) == hlen) {
      if (qelsdk_isreserved_ip(ip)) url->flags |= URL_FLAGS_INVHOST;
      const int plen = qelsdk_ip42strn(printed, sizeof printed, ip);
      if (plen > w.room()) return HostResult::kNoRoom;
      url->part[URL_PART_HOST].pos = w.cur;
      url->part[URL_PART_HOST].len = plen;
      w.raw(printed, plen);
      url->host = URL_HOST_IP;
      return HostResult::kWritten;
    }
  }

  // A domain name is written in lower case as it is checked; when it is not
  // one, what was written lies past the end and the fallback overwrites it.
  bool domain = false;
  if (h[0] != '.') {
    if (hlen <= w.room())
      domain = lower_domain_name(h, hlen, w.cur);
    else if (is_domain_name(h, hlen))
      return HostResult::kNoRoom;
  }
  if (domain) {
    write_domain(w, hlen, qel);
    return HostResult::kWritten;
  }

  // Anything else: the text once more through the decoder, with ":" and the
  // brackets escaped.
  char *start = w.cur;
  const char *src = h;
  const char *send = h + hlen;
  bool fits = true;
  for (UrlChar c = next_char(src, send); c.ch > 0; c = next_char(src, send)) {
    if (!w.put(c.ch, is_ures_subdel)) {
      fits = false;
      break;
    }
  }
  if (!fits && all_or_none) return HostResult::kNoRoom;
  url->part[URL_PART_HOST].pos = start;
  url->part[URL_PART_HOST].len = static_cast<int>(w.cur - start);
  return HostResult::kWritten;
}

}  // namespace

extern "C" {

int is_proto(int ch) { return has_class(ch, kProto); }
int is_ures_subdel(int ch) { return has_class(ch, kUresSubdel); }
int is_hostport(int ch) { return has_class(ch, kHostport); }
int is_login(int ch) { return has_class(ch, kHostport); }
int is_port(int ch) { return has_class(ch, kPort); }
int is_pchar(int ch) { return has_class(ch, kPchar); }
int is_query(int ch) { return has_class(ch, kQuery); }
int is_fragment(int ch) { return has_class(ch, kFragment); }

int url_getchar(const char **src, const char *send) {
  if (src == nullptr || *src == nullptr) return 0;
  const UrlChar c = next_char(*src, send);
  return c.ch < 0 ? 0 : c.ch;
}

int url_putchar(char **dst, const char *dend, int ch, url_accept_fn accept) {
  const unsigned char b = static_cast<unsigned char>(ch);
  if (accept == nullptr || accept(b)) {
    if (dend - *dst < 1) return -1;
    *(*dst)++ = static_cast<char>(b);
    return 1;
  }
  if (dend - *dst < 3) return -1;
  char *d = *dst;
  d[0] = '%';
  d[1] = qelsdk_hex_digit(b >> 4);
  d[2] = qelsdk_hex_digit(b);
  *dst = d + 3;
  return 3;
}

void url_start(QELSDK_URL url) {
  // Clears the fields and leaves an empty text. The bytes behind the text's
  // NUL are never read (every writer ends the text with a NUL at its
  // length), so the kilobyte of text buffer is not cleared each time.
  static_assert(offsetof(qelsdk_url, url) > offsetof(qelsdk_url, len) &&
                    offsetof(qelsdk_url, url) + sizeof(url->url) + alignof(qelsdk_url) > sizeof(qelsdk_url),
                "the text is the record's last field");
  if (url != nullptr) std::memset(url, 0, offsetof(qelsdk_url, url) + 1);
}

void url_add_proto(QELSDK_URL url, const char *txt, int len) {
  Writer w(url);
  if (len != 0) {
    url->part[URL_PART_PROTO].pos = w.cur;
    url->part[URL_PART_PROTO].len = write_part(w, txt, len, kProto);
  }
  url->proto = classify_proto(url->part[URL_PART_PROTO].pos, url->part[URL_PART_PROTO].len);
  w.ch(':');
  w.finish();
}

void url_add_slashes(QELSDK_URL url) {
  Writer w(url);
  if (w.raw("//", 2)) url->flags |= URL_FLAGS_SLASHES;
  w.finish();
}

void url_add_login(QELSDK_URL url, const char *txt, int len) {
  Writer w(url);
  if (len != 0) {
    url->part[URL_PART_LOGIN].pos = w.cur;
    url->part[URL_PART_LOGIN].len = write_part(w, txt, len, kHostport);
  }
  w.ch('@');
  w.finish();
}

// True when txt[0..len) and the record's text buffer share no byte.
static bool apart_from_record(const qelsdk_url *url, const char *txt, int len) {
  const auto t = reinterpret_cast<std::uintptr_t>(txt);
  const auto r = reinterpret_cast<std::uintptr_t>(url->url);
  return t + static_cast<std::uintptr_t>(len) <= r || t >= r + sizeof url->url;
}

void url_add_host(QELSDK_URL url, const char *txt, int len, struct qel_sdk *qel) {
  url_add_host_checked(url, txt, len, qel, nullptr);
}

void url_add_host_checked(QELSDK_URL url, const char *txt, int len, struct qel_sdk *qel,
                          UrlHostCheck *check) {
  if (len <= 0 || txt == nullptr) return;
  Writer w(url);
  w.check = check;
  const bool apart = len <= QELSDK_URL_MAX_LEN && apart_from_record(url, txt, len);
  // A domain name, the common host, is its own collected form (its bytes
  // are host characters as they stand): lowered and checked in one pass
  // from the text, as write_host would do with the collected copy. A host
  // starting with a digit may be an IPv4 address and goes the long way.
  if (apart && len <= w.room() && txt[0] != '.' && !(txt[0] >= '0' && txt[0] <= '9') &&
      lower_domain_name(txt, len, w.cur)) {
    write_domain(w, len, qel);
    w.finish();
    return;
  }
  char host[QELSDK_URL_MAX_LEN + 1];
  const char *h = host;
  int hlen;
  if (apart && class_run(txt, len, kHostport) == len) {
    // Host characters only (no escape, line break or bracket), as nearly
    // every host is: the text is its own collected form, and write_host,
    // which only reads it, takes it where it stands.
    h = txt;
    hlen = len;
  } else {
    // Collect the host: decoded once, escaped outside the host class; a
    // bracketed text keeps its brackets and only the inside is read.
    char *hcur = host;
    const char *hend = host + QELSDK_URL_MAX_LEN;
    const char *src = txt;
    const char *send = txt + len;
    const bool brackets = len >= 2 && txt[0] == '[' && txt[len - 1] == ']';
    if (brackets) {
      *hcur++ = '[';
      ++src;
      --send;
    }
    const char *const hlimit = brackets ? hend - 1 : hend;
    for (;;) {
      // Raw host characters as they stand (see write_part), then one
      // character through the decoder.
      while (src < send && hcur < hlimit &&
             byte_has_class(static_cast<unsigned char>(*src), kHostport))
        *hcur++ = *src++;
      const UrlChar c = next_char(src, send);
      if (c.ch <= 0) break;
      if (c.ch == '\r' || c.ch == '\n') continue;
      if (url_putchar(&hcur, hlimit, c.ch, is_hostport) < 0) break;
    }
    if (brackets) *hcur++ = ']';
    hlen = static_cast<int>(hcur - host);
  }

  if (hlen > 0) write_host(w, h, hlen, qel, false);
  if (url->part[URL_PART_HOST].len == 0) {
    url->part[URL_PART_HOST].pos = nullptr;
    // Without login and host the authority's slashes go again.
    if (!present(url, URL_PART_LOGIN) && w.cur - url->url >= 2 && w.cur[-1] == '/' && w.cur[-2] == '/' &&
        (url->flags & URL_FLAGS_SLASHES))
      w.cur -= 2;
  }
  w.finish();
}

void url_add_port(QELSDK_URL url, const char *txt, int len) {
  Writer w(url);
  if (!w.ch(':')) {
    w.finish();
    return;
  }
  url->part[URL_PART_PORT].pos = w.cur;
  url->part[URL_PART_PORT].len = write_part(w, txt, len, kPort);
  w.finish();
}

namespace {

// Writes a path for the builders: "/" first after a host, slashes (raw or
// decoded) written only after a character that is not a slash.
void add_path(QELSDK_URL url, const char *txt, int len) {
  Writer w(url);
  url->part[URL_PART_PATH].pos = w.cur;
  char *start = w.cur;
  bool last_slash = false;
  if (present(url, URL_PART_HOST)) {
    if (!w.ch('/')) {
      w.finish();
      return;
    }
    last_slash = true;
  }
  if (txt != nullptr && len > 0) {
    const char *src = txt;
    const char *send = txt + len;
    for (;;) {
      // Raw path characters as they stand (see write_part); none is "/".
      if (w.copy_run(src, send, kPchar)) last_slash = false;
      const UrlChar c = next_char(src, send);
      if (c.ch <= 0) break;
      if (c.ch == '\r' || c.ch == '\n') continue;
      if (c.ch == '/') {
        if (last_slash) continue;
        if (!w.ch('/')) break;
        last_slash = true;
        continue;
      }
      if (!w.put_class(c.ch, kPchar)) break;
      last_slash = false;
    }
  }
  url->part[URL_PART_PATH].len = static_cast<int>(w.cur - start);
  w.finish();
}

void add_tail(QELSDK_URL url, const char *txt, int len, char delim, int part, unsigned char cls) {
  if (url->part[URL_PART_PATH].pos == nullptr && url->proto == URL_PROTO_HTTP && present(url, URL_PART_HOST))
    add_path(url, nullptr, 0);
  Writer w(url);
  if (w.ch(delim)) {
    url->part[part].pos = w.cur;
    url->part[part].len = write_part(w, txt, len, cls);
  }
  w.finish();
}

}  // namespace

void url_add_path(QELSDK_URL url, const char *txt, int len) { add_path(url, txt, len); }

void url_add_query(QELSDK_URL url, const char *txt, int len) {
  add_tail(url, txt, len, '?', URL_PART_QUERY, kQuery);
}

void url_add_fragment(QELSDK_URL url, const char *txt, int len) {
  add_tail(url, txt, len, '#', URL_PART_FRAGMENT, kFragment);
}

int url_valid(const qelsdk_url *url) {
  if (url == nullptr || url->len <= 0 || url->len > QELSDK_URL_MAX_LEN) return 0;
  const char *prev_end = url->url;
  for (int i = 0; i < URL_PART_COUNT; ++i) {
    const qelsdk_url_part &p = url->part[i];
    if (p.len < 0) return 0;
    if (p.len == 0) continue;
    if (p.pos == nullptr) return 0;
    // Inside the text and after the part before it.
    if (p.pos < prev_end || p.pos > url->url + url->len || p.len > url->url + url->len - p.pos) return 0;
    prev_end = p.pos + p.len;
  }
  const bool host = present(url, URL_PART_HOST);
  if (host != present(url, URL_PART_PROTO)) return 0;
  if ((present(url, URL_PART_LOGIN) || present(url, URL_PART_PORT)) && !host) return 0;
  if (url->proto == URL_PROTO_MAILTO &&
      (!present(url, URL_PART_LOGIN) || present(url, URL_PART_PORT) || present(url, URL_PART_PATH) ||
       present(url, URL_PART_QUERY) || present(url, URL_PART_FRAGMENT) || (url->flags & URL_FLAGS_SLASHES)))
    return 0;
  return url->len;
}

void url_end(QELSDK_URL url) {
  if (url != nullptr && url_valid(url) == 0) url->len = 0;
}

int url_parse(QELSDK_URL url, const char *txt, int len, int hostcheck, struct qel_sdk *qel) {
  (void)hostcheck;
  if (url == nullptr || txt == nullptr || len <= 0) return QELSDK_INVPARAM;
  url_start(url);
  Writer w(url);
  const char *const send = txt + len;
  const char *src = txt;
  auto fail = [&](int code) {
    url_start(url);
    return code;
  };

  // Scheme: [A-Za-z0-9+.-]* followed by ":".
  {
    const char *s = src;
    while (s < send && is_proto(static_cast<unsigned char>(*s))) ++s;
    if (s < send && *s == ':') {
      const int n = static_cast<int>(s - src);
      if (n > 0) url->part[URL_PART_PROTO].pos = w.cur;
      if (!w.raw(src, n) || !w.ch(':')) return fail(QELSDK_NMEM);
      url->part[URL_PART_PROTO].len = n;
      url->proto = classify_proto(url->part[URL_PART_PROTO].pos, n);
      src = s + 1;
    }
  }

  // Authority: after "//", or directly after a mailto scheme.
  bool authority = false;
  if (send - src >= 2 && src[0] == '/' && src[1] == '/') {
    if (!w.raw("//", 2)) return fail(QELSDK_NMEM);
    src += 2;
    authority = true;
  } else if (url->proto == URL_PROTO_MAILTO) {
    authority = true;
  }

  if (authority) {
    // Most authorities have no login: their host characters run up to a raw
    // "/", "?", "#", a NUL byte or the end. Such a run is measured once: the
    // login scan below would write it out and drop it again (failing only
    // when it does not fit), and the host collection starts with the same
    // run.
    const int run = class_run(src, static_cast<int>(send - src), kHostport);
    bool no_login = false;
    if (src + run == send) {
      no_login = true;
    } else {
      const char stop = src[run];
      no_login = stop == '/' || stop == '?' || stop == '#' || stop == '\0';
    }
    if (no_login && run > w.room()) return fail(QELSDK_NMEM);

    // Login: everything up to a raw "@", when one comes before a raw "/",
    // "?", "#" or the end. A decoded NUL ends the text.
    if (!no_login) {
      char *login_start = w.cur;
      const char *s = src;
      bool found = false;
      for (;;) {
        w.copy_run(s, send, kHostport);
        const char *before = s;
        const UrlChar c = next_char(s, send);
        if (c.ch <= 0) break;
        if (!c.escaped && (c.ch == '/' || c.ch == '?' || c.ch == '#')) {
          s = before;
          break;
        }
        if (!c.escaped && c.ch == '@') {
          found = true;
          break;
        }
        if (!w.put_class(c.ch, kHostport)) return fail(QELSDK_NMEM);
      }
      if (found) {
        url->part[URL_PART_LOGIN].pos = login_start;
        url->part[URL_PART_LOGIN].len = static_cast<int>(w.cur - login_start);
        if (!w.ch('@')) return fail(QELSDK_NMEM);
        src = s;
      } else {
        w.cur = login_start;  // no login: drop what was written
      }
    }

    // Host (with a possible port) into a buffer of 1023 characters.
    char host[QELSDK_URL_MAX_LEN];
    char *hcur = host;
    const char *hend = host + sizeof host - 1;
    const bool brackets = src < send && *src == '[';
    bool ended = false;
    if (brackets) {
      *hcur++ = '[';
      ++src;
    } else if (no_login) {
      // The measured run opens the host ("[" is not of the class, so a
      // bracketed host never takes this way).
      const int n = run < static_cast<int>(hend - hcur) ? run : static_cast<int>(hend - hcur);
      std::memcpy(hcur, src, static_cast<std::size_t>(n));
      hcur += n;
      src += n;
    }
    for (;;) {
      while (src < send && hcur < hend && byte_has_class(static_cast<unsigned char>(*src), kHostport))
        *hcur++ = *src++;
      const char *before = src;
      const UrlChar c = next_char(src, send);
      if (c.ch < 0) break;
      if (c.ch == 0) {  // a decoded NUL ends the text
        ended = true;
        break;
      }
      if (!c.escaped && (c.ch == '/' || c.ch == '?' || c.ch == '#')) {
        src = before;
        break;
      }
      const bool keep_raw = brackets && c.ch == ']';
      if (url_putchar(&hcur, hend, c.ch, keep_raw ? nullptr : is_hostport) < 0) return fail(QELSDK_NMEM);
    }
    int hlen = static_cast<int>(hcur - host);
    if (hlen == 0) return fail(QELSDK_INVPARAM);

    // Port: digits after a final ":" (never the first character), when at
    // most 65535.
    long port = -1;
    {
      int i = hlen - 1;
      while (i > 0 && host[i] >= '0' && host[i] <= '9') --i;
      if (i > 0 && host[i] == ':') {
        long value = 0;
        bool small = true;
        for (int k = i + 1; k < hlen && small; ++k) {
          value = value * 10 + (host[k] - '0');
          small = value <= 65535;
        }
        if (small) {
          port = value;
          hlen = i;
        }
      }
    }

    if (write_host(w, host, hlen, qel, true) != HostResult::kWritten) return fail(QELSDK_NMEM);
    if (url->part[URL_PART_HOST].len == 0) url->part[URL_PART_HOST].pos = nullptr;

    if (port >= 0) {
      char digits[8];
      int n = 0;
      do {
        digits[n++] = static_cast<char>('0' + port % 10);
        port /= 10;
      } while (port > 0);
      if (!w.ch(':')) return fail(QELSDK_NMEM);
      url->part[URL_PART_PORT].pos = w.cur;
      url->part[URL_PART_PORT].len = n;
      while (n > 0)
        if (!w.ch(digits[--n])) return fail(QELSDK_NMEM);
    }
    if (ended) src = send;
  }

  // Path.
  const bool has_host = present(url, URL_PART_HOST);
  bool ended = false;
  if (src >= send || (has_host && *src != '/')) {
    if (url->proto == URL_PROTO_HTTP) {
      url->part[URL_PART_PATH].pos = w.cur;
      if (!w.ch('/')) return fail(QELSDK_NMEM);
      url->part[URL_PART_PATH].len = 1;
    }
  } else {
    char *start = w.cur;
    url->part[URL_PART_PATH].pos = start;
    bool last_slash = false;
    for (;;) {
      if (w.copy_run(src, send, kPchar)) last_slash = false;
      const char *before = src;
      const UrlChar c = next_char(src, send);
      if (c.ch < 0) break;
      if (c.ch == 0) {
        ended = true;
        break;
      }
      if (!c.escaped && (c.ch == '?' || c.ch == '#')) {
        src = before;
        break;
      }
      if (c.ch == '/') {
        if (last_slash) continue;
        if (!w.ch('/')) return fail(QELSDK_NMEM);
        last_slash = true;
        continue;
      }
      if (!w.put_class(c.ch, kPchar)) return fail(QELSDK_NMEM);
      last_slash = false;
    }
    url->part[URL_PART_PATH].len = static_cast<int>(w.cur - start);
    if (url->part[URL_PART_PATH].len == 0) url->part[URL_PART_PATH].pos = nullptr;
  }

  // Query and fragment.
  const struct {
    char delim;
    int part;
    unsigned char cls;
  } tails[] = {{'?', URL_PART_QUERY, kQuery}, {'#', URL_PART_FRAGMENT, kFragment}};
  for (const auto &t : tails) {
    if (ended || src >= send || *src != t.delim) continue;
    ++src;
    if (!w.ch(t.delim)) return fail(QELSDK_NMEM);
    char *start = w.cur;
    url->part[t.part].pos = start;
    for (;;) {
      w.copy_run(src, send, t.cls);
      const char *before = src;
      const UrlChar c = next_char(src, send);
      if (c.ch < 0) break;
      if (c.ch == 0) {
        ended = true;
        break;
      }
      if (t.delim == '?' && !c.escaped && c.ch == '#') {
        src = before;
        break;
      }
      if (!w.put_class(c.ch, t.cls)) return fail(QELSDK_NMEM);
    }
    url->part[t.part].len = static_cast<int>(w.cur - start);
  }

  w.finish();
  return url->len;
}

}  // extern "C"
