// Domain and URL encodings: hexadecimal labels, escaped labels and
// encrypted URLs. Every encoder writes its output in one left-to-right pass
// and keeps each label (the text between two dots) at 60 characters or
// fewer, inserting the dots itself.
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "qelsdk_coding_internal.h"
#include "urlencode.h"
#include "urlencode_internal.h"

namespace {

// Longest label the encoders write; DNS allows 63.
constexpr int kMaxLabel = 60;
// Work area on the stack for the cipher; longer texts use the heap.
constexpr int kWorkArea = 2048;
// Shortest hexadecimal part of an encrypted URL: one 8-byte block.
constexpr int kMinCipherHex = 16;
// Check byte of an encrypted URL made without the unique flag.
constexpr unsigned char kFixedCheck = 0xF0;

// A heap or stack work area of at least `size` bytes.
class WorkArea {
 public:
  explicit WorkArea(size_t size) {
    if (size <= sizeof stack_) {
      data_ = stack_;
    } else {
      heap_.reset(new (std::nothrow) unsigned char[size]);
      data_ = heap_.get();
    }
  }
  WorkArea(const WorkArea &) = delete;
  WorkArea &operator=(const WorkArea &) = delete;
  unsigned char *data() const { return data_; }

 private:
  unsigned char stack_[kWorkArea];
  std::unique_ptr<unsigned char[]> heap_;
  unsigned char *data_ = nullptr;
};

// Output with the label rule of the escaped labels: before any character
// other than "." a label of 60 characters gets a "." first. Writing stops
// when the buffer is full.
class LabelWriter {
 public:
  LabelWriter(char *buf, int size) : buf_(buf), size_(size) {}
  bool Dot() {
    if (!Put('.')) return false;
    label_ = 0;
    return true;
  }
  bool Char(char c) {
    if (label_ == kMaxLabel && !Dot()) return false;
    if (!Put(c)) return false;
    ++label_;
    return true;
  }
  int pos() const { return pos_; }

 private:
  bool Put(char c) {
    if (pos_ >= size_) return false;
    buf_[pos_++] = c;
    return true;
  }
  char *buf_;
  int size_;
  int pos_ = 0;
  int label_ = 0;
};

bool KeptByEscape(unsigned char c, bool lower_only) {
  if (c == '-' || qelsdk_ascii_isdigit(c) || qelsdk_ascii_islower(c)) return true;
  return !lower_only && qelsdk_ascii_isupper(c);
}

// True when every label of the site part fits the label limit once "-" is
// appended to the last one.
bool SiteLabelsFit(const char *site, int len) {
  int label = 0;
  for (int i = 0; i < len; ++i) {
    if (site[i] == '.') {
      label = 0;
    } else if (++label > kMaxLabel) {
      return false;
    }
  }
  return label + 1 <= kMaxLabel;
}

// Four random bits for the check byte of a unique encrypted URL.
bool RandomNibble(unsigned *out) {
  unsigned char b = 0;
  for (;;) {
    const ssize_t r = getrandom(&b, 1, 0);
    if (r == 1) break;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
  *out = b & 0x0Fu;
  return true;
}

}  // namespace

extern "C" {

int urlenc_decode_pairs(const char *in, int len, char *out) {
  int n = 0;
  int i = 0;
  while (i < len) {
    if (in[i] == '.' && ++i >= len) return URLENC_ERR_INPUT;
    const uint32_t hi = urlenc_pair_digit(static_cast<unsigned char>(in[i++]));
    if (i >= len) return URLENC_ERR_INPUT;
    if (in[i] == '.' && ++i >= len) return URLENC_ERR_INPUT;
    const uint32_t lo = urlenc_pair_digit(static_cast<unsigned char>(in[i++]));
    out[n++] = static_cast<char>(((hi << 4) | lo) & 0xFFu);
  }
  return n;
}

int encode_sbl(void *, int, const char *url, int site_len, int path_len, char *buf, int buf_size,
               int) {
  if (site_len < 0 || path_len < 0) return URLENC_ERR_INPUT;
  const int64_t n = static_cast<int64_t>(site_len) + path_len;
  if (n > 0 && url == nullptr) return URLENC_ERR_INPUT;
  if (buf == nullptr || buf_size < 1) return URLENC_ERR_SPACE;
  const int64_t need = n == 0 ? 1 : 2 * n + (2 * n - 1) / kMaxLabel + 1;
  if (need > buf_size) return URLENC_ERR_SPACE;
  const auto *in = reinterpret_cast<const unsigned char *>(url);
  int pos = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (i != 0 && i % (kMaxLabel / 2) == 0) buf[pos++] = '.';
    buf[pos++] = qelsdk_hex_digit(in[i] >> 4);
    buf[pos++] = qelsdk_hex_digit(in[i]);
  }
  buf[pos] = '\0';
  return pos;
}

int decode_sbl(void *, int *type, char *buf, int len) {
  if (type != nullptr) *type = 0;
  if (len <= 0) return 0;
  if (buf == nullptr) return URLENC_ERR_INPUT;
  return urlenc_decode_pairs(buf, len, buf);
}

int escape_url_int(void *, int, const char *url, int site_len, int path_len, char *buf,
                   int buf_size, int, int lower_flag) {
  if (buf == nullptr || buf_size < 1) return URLENC_ERR_SPACE;
  if (site_len < 0 || path_len < 0) return URLENC_ERR_INPUT;
  const int64_t n = static_cast<int64_t>(site_len) + path_len;
  if (n > 0 && url == nullptr) return URLENC_ERR_INPUT;
  const auto *in = reinterpret_cast<const unsigned char *>(url);
  LabelWriter w(buf, buf_size);
  bool room = true;
  for (int64_t i = 0; i < n && room; ++i) {
    const unsigned char c = in[i];
    if (c == '\0') break;
    if (KeptByEscape(c, lower_flag != 0)) {
      room = w.Char(static_cast<char>(c));
    } else if (c == '.' && i <= site_len) {
      // In the site, and as the path's first character, a dot separates.
      room = w.Dot();
    } else {
      room = w.Char('_') && w.Char(qelsdk_hex_digit(c >> 4)) && w.Char(qelsdk_hex_digit(c));
    }
  }
  if (w.pos() >= buf_size) {
    // Cut: the last byte becomes the NUL and the size says so.
    buf[buf_size - 1] = '\0';
    return buf_size;
  }
  buf[w.pos()] = '\0';
  return w.pos();
}

int escape_url(void *encode_data, int type, const char *url, int site_len, int path_len,
               char *buf, int buf_size, int unique) {
  return escape_url_int(encode_data, type, url, site_len, path_len, buf, buf_size, unique, 0);
}

int escape_url_lower(void *encode_data, int type, const char *url, int site_len, int path_len,
                     char *buf, int buf_size, int unique) {
  return escape_url_int(encode_data, type, url, site_len, path_len, buf, buf_size, unique, 1);
}

int unescape_url(void *, int *type, char *buf, int len) {
  if (type != nullptr) *type = 0;
  if (len < 0 || (buf == nullptr && len > 0)) return URLENC_ERR_INPUT;
  if (buf == nullptr) return 0;
  int marker = 0;
  int r = 0;
  int w = 0;
  while (r < len) {
    const char c = buf[r];
    if (c == '\0') return URLENC_ERR_INPUT;
    if (c == '_') {
      int digits[2];
      ++r;
      for (int &d : digits) {
        if (r < len && buf[r] == '.') ++r;
        if (r >= len) return URLENC_ERR_INPUT;
        d = qelsdk_hex_value(static_cast<unsigned char>(buf[r++]));
        if (d < 0) return URLENC_ERR_INPUT;
      }
      const int v = digits[0] << 4 | digits[1];
      if ((v == 1 || v == 2) && marker == 0) {
        // Type marker: recorded, not written; dots are dropped from here.
        marker = v;
        if (type != nullptr) *type = v;
        continue;
      }
      buf[w++] = static_cast<char>(v);
    } else {
      ++r;
      if (c == '.' && marker != 0) continue;
      buf[w++] = c;
    }
  }
  buf[w] = '\0';
  return w;
}

int encode_url(void *encode_data, int, const char *url, int site_len, int path_len, char *buf,
               int buf_size, int unique) {
  const auto *key = static_cast<const BLOWFISH_KEY *>(encode_data);
  if (key == nullptr || site_len < 0) return URLENC_ERR_INPUT;
  if (url == nullptr && (site_len > 0 || path_len > 0)) return URLENC_ERR_INPUT;
  if (buf == nullptr) return URLENC_ERR_SPACE;
  // Room for the hexadecimal part and its NUL, after the site and "-".
  const int64_t room = static_cast<int64_t>(buf_size) - site_len - 2;
  if (room <= 17) return URLENC_ERR_SPACE;

  // L: characters already in the DNS label that the first digits join (the
  // site's last label and "-").
  int64_t label = 0;
  if (site_len > 0) {
    const void *dot = nullptr;
    for (int i = site_len - 2; i >= 0; --i) {
      if (url[i] == '.') {
        dot = url + i;
        break;
      }
    }
    if (dot == nullptr) return URLENC_ERR_INPUT;
    label = site_len - (static_cast<const char *>(dot) - url);
    if (!SiteLabelsFit(url, site_len)) return URLENC_ERR_INPUT;
  }

  // Plaintext capacity: half the room in whole blocks, less one byte for the
  // padding and one digit per separator the labels will need.
  const int64_t half = room / 2;
  int64_t capacity = half - half % 8 - 1 - (label + room) / 64;
  if (capacity < 8) return URLENC_ERR_SPACE;
  capacity -= capacity % 8;

  const int64_t wanted = path_len <= 0 ? 1 : (path_len < room ? int64_t{path_len} + 1 : room);
  const int64_t plain = wanted > capacity ? capacity : wanted;  // check byte + path
  const int64_t padded = (plain + 7) / 8 * 8;

  unsigned check = kFixedCheck;
  if (unique != 0) {
    unsigned n = 0;
    if (!RandomNibble(&n)) return URLENC_ERR_SPACE;
    check = ((~n << 4) | n) & 0xFFu;
  }

  WorkArea work(static_cast<size_t>(padded));
  unsigned char *p = work.data();
  if (p == nullptr) return URLENC_ERR_NOMEM;
  p[0] = static_cast<unsigned char>(check);
  if (plain > 1) std::memcpy(p + 1, url + site_len, static_cast<size_t>(plain - 1));
  std::memset(p + plain, 0, static_cast<size_t>(padded - plain));
  unsigned char iv[8] = {0};
  blowfish_encrypt(p, p, static_cast<long>(padded), key, iv);

  int64_t pos = 0;
  if (site_len > 0) {
    std::memmove(buf, url, static_cast<size_t>(site_len));
    buf[site_len] = '-';
    pos = site_len + 1;
  }
  const int64_t hex_start = pos;
  for (int64_t i = 0; i < padded; ++i) {
    const int64_t width = label <= kMaxLabel - 2 ? 2 : 3;
    if (pos - hex_start + width > room - 1) return URLENC_ERR_SPACE;
    const char hi = qelsdk_hex_digit(p[i] >> 4);
    const char lo = qelsdk_hex_digit(p[i]);
    if (width == 2) {
      buf[pos++] = hi;
      buf[pos++] = lo;
      label += 2;
    } else if (label == kMaxLabel) {
      buf[pos++] = '.';
      buf[pos++] = hi;
      buf[pos++] = lo;
      label = 2;
    } else {
      buf[pos++] = hi;
      buf[pos++] = '.';
      buf[pos++] = lo;
      label = 1;
    }
  }
  buf[pos] = '\0';
  return static_cast<int>(pos);
}

int decode_url(void *encode_data, int *, char *buf, int len) {
  const auto *key = static_cast<const BLOWFISH_KEY *>(encode_data);
  if (key == nullptr || buf == nullptr || len < 0) return URLENC_ERR_INPUT;
  int dash = -1;
  for (int i = len - 1; i >= 0; --i) {
    if (buf[i] == '-') {
      dash = i;
      break;
    }
  }
  if (dash == 0) return URLENC_ERR_INPUT;
  const int hex_start = dash < 0 ? 0 : dash + 1;
  const int hex_len = len - hex_start;
  if (hex_len < kMinCipherHex) return URLENC_ERR_INPUT;
  const int n = urlenc_decode_pairs(buf + hex_start, hex_len, buf + hex_start);
  if (n < 8 || n % 8 != 0) return URLENC_ERR_INPUT;

  WorkArea work(static_cast<size_t>(n));
  unsigned char *p = work.data();
  if (p == nullptr) return URLENC_ERR_NOMEM;
  unsigned char iv[8] = {0};
  blowfish_decrypt(reinterpret_cast<const unsigned char *>(buf + hex_start), p, n, key, iv);
  // The check byte's high half is the complement of its low half.
  if ((p[0] >> 4) != ((~p[0]) & 0x0Fu)) return URLENC_ERR_INPUT;

  const void *zero = std::memchr(p + 1, 0, static_cast<size_t>(n - 1));
  const int restored =
      zero == nullptr ? n - 1 : static_cast<int>(static_cast<const unsigned char *>(zero) - (p + 1));
  const int dst = dash < 0 ? 0 : dash;
  std::memcpy(buf + dst, p + 1, static_cast<size_t>(restored));
  buf[dst + restored] = '\0';
  return dst + restored;
}

}  // extern "C"
