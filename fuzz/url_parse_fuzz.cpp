// Fuzzes parse_url and url_to_domain_ext.
//
// Input layout: byte 0 picks the output size (and with it whether the
// output is cut), byte 1 the parse flags and the encoder; the rest is the
// URL. Checks: the parse writes nothing past url_full_size, every recorded
// part lies inside the written text, and the text is NUL-terminated; an
// encoded domain keeps every label at 60 characters or fewer, and an
// encrypted one decodes to a prefix of the parsed www, site and path.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "urlencode.h"

namespace {

[[noreturn]] void Fail(const char *what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

constexpr unsigned char kGuard = 0x7e;

void CheckPart(const url_data &d, const char *p, int len) {
  if (p == nullptr) {
    if (len != 0) Fail("length without a part");
    return;
  }
  if (len < 0 || p < d.url_full || p + len > d.url_full + d.url_full_len) Fail("part outside the text");
}

size_t LongestLabel(const char *s, int len) {
  size_t best = 0, cur = 0;
  for (int i = 0; i < len; ++i) {
    cur = s[i] == '.' ? 0 : cur + 1;
    if (cur > best) best = cur;
  }
  return best;
}

BLOWFISH_KEY MakeKey() {
  BLOWFISH_KEY k;
  blowfish_set_key(&k, 8, reinterpret_cast<const unsigned char *>("fuzz key"));
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  static const BLOWFISH_KEY key = MakeKey();
  const int out_size = 1 + data[0] * 2;
  const unsigned flags = data[1] & URL_PART_ALL;
  const std::string url(reinterpret_cast<const char *>(data) + 2, size - 2);

  std::vector<char> buf(static_cast<size_t>(out_size) + 1, static_cast<char>(kGuard));
  url_data d;
  std::memset(&d, 0, sizeof d);
  d.url_full = buf.data();
  d.url_full_size = out_size;
  parse_url(&d, url.data(), static_cast<int>(url.size()), flags);
  if (static_cast<unsigned char>(buf[static_cast<size_t>(out_size)]) != kGuard) Fail("parse overran its buffer");
  if (d.error != 0) Fail("parse error on a bound text");
  if (d.url_full_len < 0 || d.url_full_len >= out_size) Fail("bad url_full_len");
  if (buf[static_cast<size_t>(d.url_full_len)] != '\0') Fail("text not terminated");
  CheckPart(d, d.proto, d.proto_len);
  CheckPart(d, d.login, d.login_len);
  CheckPart(d, d.www, d.www_len);
  CheckPart(d, d.site, d.site_len);
  CheckPart(d, d.port, d.port_len);
  CheckPart(d, d.path, d.path_len);

  // url_to_domain_ext with one of three encoders.
  std::vector<char> out(static_cast<size_t>(out_size) + 1, static_cast<char>(kGuard));
  const int which = (data[1] >> 6) % 3;
  url_encoder enc = which == 0 ? encode_url : which == 1 ? escape_url_lower : encode_sbl;
  const int r = url_to_domain_ext(enc, const_cast<BLOWFISH_KEY *>(&key), 1, url.data(),
                                  static_cast<int>(url.size()), out.data(), out_size, 0);
  if (static_cast<unsigned char>(out[static_cast<size_t>(out_size)]) != kGuard) Fail("encoder overran its buffer");
  if (r < 0) {
    if (r != URLENC_ERR_SPACE && r != URLENC_ERR_INPUT) Fail("unexpected result");
    return 0;
  }
  if (r > out_size) Fail("result beyond the buffer");
  if (enc == escape_url_lower && r == out_size) return 0;  // cut text
  if (out[static_cast<size_t>(r)] != '\0') Fail("text not terminated at its length");
  if (LongestLabel(out.data(), r) > 60) Fail("label longer than 60 characters");
  if (enc == encode_url) {
    // The readable site and the path up to its first zero byte come back.
    std::vector<char> full(static_cast<size_t>(url.size()) + 40);
    url_data p;
    std::memset(&p, 0, sizeof p);
    p.url_full = full.data();
    p.url_full_size = static_cast<int>(full.size());
    parse_url(&p, url.data(), static_cast<int>(url.size()), URL_PART_WWW | URL_PART_SITE | URL_PART_PATH);
    const std::string want(p.url_full, static_cast<size_t>(p.url_full_len));
    const int n = decode_url(const_cast<BLOWFISH_KEY *>(&key), nullptr, out.data(), r);
    if (n < 0) Fail("encrypted domain does not decode");
    if (want.compare(0, static_cast<size_t>(n), out.data(), static_cast<size_t>(n)) != 0)
      Fail("decoded domain is not a prefix of the parsed URL");
  }
  return 0;
}
