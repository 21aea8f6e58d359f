// URL parsing and URL-to-domain conversion: the tokens of the URL scanner
// (url_lexer.l) are normalised one by one and written into the caller's
// url_data buffer, each kept part recorded by pointer and length.
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "urlencode.h"
#include "urlencode_internal.h"

namespace {

// Copies of URLs up to this size (the two NULs included) stay on the stack.
constexpr size_t kStackCopy = 1024;
// url_to_domain's work area on the stack; longer URLs use the heap.
constexpr int64_t kStackWork = 2048;
// Site output room beyond the token: the longest dotted-decimal address.
constexpr int kSiteSlack = 16;
// Port tokens longer than this (":" included) are not read.
constexpr int kMaxPortToken = 64;
constexpr unsigned kMaxPort = 65535;
constexpr int kFtpPort = 21;
constexpr int kHttpPort = 80;
constexpr int kHttpsPort = 443;
// Flags of url_to_domain: www prefix, site and path.
constexpr unsigned kDomainParts = URL_PART_WWW | URL_PART_SITE | URL_PART_PATH;
// Shortest site part url_to_domain hands to an encoder, plus one.
constexpr int kMinSitePart = 4;

void Finish(url_scanner *s, url_data *d) {
  d->url_full_len = static_cast<int>(s->out - d->url_full);
  if (d->url_full_len < d->url_full_size) *s->out = '\0';
}

// Default port of a protocol token ("ftp://", "http://", "https://").
int DefaultPort(const char *text) {
  if (text[0] != 'h' && text[0] != 'H') return kFtpPort;
  return text[4] == ':' ? kHttpPort : kHttpsPort;
}

// Writes ":" and the port of the token ":digits" when it is not the
// default; returns the bytes written (at most `room`).
int WritePort(url_scanner *s, url_data *d, const char *text, int len, long room) {
  if (len < 2 || len > kMaxPortToken) return 0;
  unsigned long v = 0;
  for (int i = 1; i < len; ++i) {
    v = v * 10 + static_cast<unsigned long>(text[i] - '0');
    if (v > kMaxPort) return 0;
  }
  if (v == 0 || static_cast<int>(v) == s->default_port) return 0;
  char digits[8];
  int nd = 0;
  for (unsigned long x = v; x != 0; x /= 10) digits[nd++] = static_cast<char>('0' + x % 10);
  char *p = s->out;
  int n = 0;
  if (n < room) p[n++] = ':';
  d->port = p + n;
  while (nd > 0 && n < room) p[n++] = digits[--nd];
  d->port_len = n - 1;
  return n;
}

}  // namespace

extern "C" {

int url_get_next_token(url_scanner *s, url_data *d, int *lex, int *len, unsigned flags) {
  if (s == nullptr || d == nullptr || lex == nullptr || len == nullptr) return URL_TOK_END;
  // The last position always stays free for the NUL.
  char *const last = d->url_full + d->url_full_size - 1;
  for (;;) {
    if (s->out >= last) {
      // Full: nothing more can be written, so the rest is not scanned.
      Finish(s, d);
      *lex = URL_TOK_END;
      return URL_TOK_END;
    }
    int tok = yyurllex(s->scanner);
    *len = url_lex_len(s);
    const char *text = url_lex_text(s);
    if (tok == URL_TOK_END || *len == 0) {
      Finish(s, d);
      *lex = URL_TOK_END;
      return URL_TOK_END;
    }
    const long room = last - s->out;
    const int copy = *len <= room ? *len : static_cast<int>(room);
    switch (tok) {
      case URL_TOK_PROTO:
        if (flags & URL_PART_PROTO) {
          std::memcpy(s->out, text, static_cast<size_t>(copy));
          d->proto = s->out;
          d->proto_len = copy;
          s->out += copy;
        }
        s->default_port = DefaultPort(text);
        break;
      case URL_TOK_LOGIN:
        if (flags & URL_PART_LOGIN) {
          std::memcpy(s->out, text, static_cast<size_t>(copy));
          d->login = s->out;
          d->login_len = copy;
          s->out += copy;
        }
        break;
      case URL_TOK_WWW:
        if (flags & URL_PART_WWW) {
          const int n = room < 4 ? static_cast<int>(room) : 4;
          std::memcpy(s->out, "www.", static_cast<size_t>(n));
          d->www = s->out;
          d->www_len = n;
          s->out += n;
        }
        break;
      case URL_TOK_SITE:
        if (flags & URL_PART_SITE) {
          const int site_room = *len + kSiteSlack <= room ? *len + kSiteSlack : static_cast<int>(room);
          int out_len = *len;
          tok = url_domain_deobfuscate(s->out, const_cast<char *>(text), site_room, &out_len);
          d->site = s->out;
          d->site_len = out_len;
          s->out += out_len;
        }
        break;
      case URL_TOK_PORT:
        if (flags & URL_PART_PORT) s->out += WritePort(s, d, text, *len, room);
        break;
      case URL_TOK_PATH:
        if (flags & URL_PART_PATH) {
          int out_len = *len;
          tok = url_path_deobfuscate(s->out, const_cast<char *>(text), copy, &out_len);
          if (d->path == nullptr) d->path = s->out;
          d->path_len += out_len;
          s->out += out_len;
        }
        break;
      default:  // fragment: ignored
        break;
    }
    *lex = tok;
  }
}

void parse_url(url_data *d, const char *url, int url_len, unsigned flags) {
  if (d == nullptr) return;
  if (url_len < 0 || (url == nullptr && url_len > 0)) {
    d->error = URLENC_ERR_SCAN;
    return;
  }
  if (d->url_full == nullptr || d->url_full_size < 1 || d->url_full_len < 0 ||
      d->url_full_len >= d->url_full_size)
    return;
  const size_t size = static_cast<size_t>(url_len) + 2;
  char stack_copy[kStackCopy];
  std::unique_ptr<char[]> heap_copy;
  char *copy = stack_copy;
  if (size > sizeof stack_copy) {
    heap_copy.reset(new (std::nothrow) char[size]);
    copy = heap_copy.get();
    if (copy == nullptr) {
      d->error = URLENC_ERR_NOMEM;
      return;
    }
  }
  if (url_len > 0) std::memcpy(copy, url, static_cast<size_t>(url_len));
  copy[url_len] = '\0';
  copy[url_len + 1] = '\0';

  url_scanner s;
  s.bufpos = 0;
  s.out_of_memory = 0;
  s.scanner_stack[0] = nullptr;
  mylex_init(&s);
  if (size > static_cast<size_t>(INT_MAX) || my_scan_buffer(&s, copy, static_cast<int>(size)) != 0) {
    d->error = URLENC_ERR_SCAN;
    mylex_destroy(&s);
    return;
  }
  init_state(&s);
  s.out = d->url_full + d->url_full_len;
  s.default_port = kHttpPort;
  int lex = 0;
  int len = 0;
  while (url_get_next_token(&s, d, &lex, &len, flags) != URL_TOK_END) {
  }
  if (s.out_of_memory) d->error = URLENC_ERR_NOMEM;
  my_delete_buffer(&s);
  mylex_destroy(&s);
}

int url_to_domain_ext(url_encoder encoder, void *encoder_data, int type, const char *url,
                      int url_len, char *buf, int buf_size, int unique_flag) {
  if (encoder == nullptr || url_len < 0 || (url == nullptr && url_len > 0))
    return URLENC_ERR_INPUT;
  // Room for the normalised URL: a site may grow into an address by up to
  // 16 bytes; beyond the encoder's buffer nothing more is useful.
  const int64_t size = static_cast<int64_t>(url_len) + 15 < buf_size
                           ? static_cast<int64_t>(url_len) + 17
                           : static_cast<int64_t>(buf_size) + 1;
  if (size < 1 || size > INT_MAX) return URLENC_ERR_INPUT;
  char stack_work[kStackWork];
  std::unique_ptr<char[]> heap_work;
  char *work = stack_work;
  if (size > kStackWork - 1) {
    heap_work.reset(new (std::nothrow) char[static_cast<size_t>(size)]());
    work = heap_work.get();
    if (work == nullptr) return URLENC_ERR_NOMEM;
  }
  url_data d;
  std::memset(&d, 0, sizeof d);
  d.url_full = work;
  d.url_full_size = static_cast<int>(size);
  parse_url(&d, url, url_len, kDomainParts);
  if (d.error != 0) return d.error;
  const int site_len = d.www != nullptr ? d.www_len + d.site_len : d.site_len;
  if (site_len < kMinSitePart) return URLENC_ERR_INPUT;
  return encoder(encoder_data, type, d.url_full, site_len, d.path_len, buf, buf_size, unique_flag);
}

int url_to_domain(BLOWFISH_KEY *key, const char *url, int url_len, char *buf, int buf_size,
                  int unique_flag) {
  return url_to_domain_ext(encode_url, key, 1, url, url_len, buf, buf_size, unique_flag);
}

}  // extern "C"
