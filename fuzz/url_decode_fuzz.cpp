// Fuzzes the decoders of the URL library and checks encode/decode round
// trips.
//
// Input layout: byte 0 selects the decoder (low three bits) and a split
// point; the rest is the text. Every decoder runs on the text with a guard
// byte after the buffer it may use. Then the text, taken as data, goes
// through the matching encoder and must decode back:
//   0 decode_sbl      encode_sbl of the bytes gives them back
//   1 unescape_url    escape_url of a text without NUL, 1 and 2 gives it back
//                     when no label was split
//   2 decode_url      encode_url of a site and path gives the site and the
//                     path up to its first zero byte (cut to the capacity)
//   3 rcpt_to_decrypt long token of the text plus "-h" gives it back
//   4 rcpt_to_decrypt_16 short token of four bytes gives them back
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "urlencode.h"
#include "urlencode_internal.h"

namespace {

[[noreturn]] void Fail(const char *what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

constexpr char kGuard = 0x7e;
// A fixed clock keeps the recipient tokens repeatable: 2024-02-29 12:00 UTC.
constexpr int64_t kNow = 1709208000;

BLOWFISH_KEY MakeKey() {
  BLOWFISH_KEY k;
  blowfish_set_key(&k, 10, reinterpret_cast<const unsigned char *>("decode key"));
  return k;
}

// Runs `dec` on a copy of `text` in a buffer of len + 1 bytes plus a guard.
int RunDecoder(int (*dec)(void *, int *, char *, int), void *data, const std::string &text,
               std::string *out) {
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  buf.push_back(kGuard);
  int type = 0;
  const int r = dec(data, &type, buf.data(), static_cast<int>(text.size()));
  if (buf.back() != kGuard) Fail("decoder wrote past the text and its NUL");
  if (r > static_cast<int>(text.size())) Fail("decoded more bytes than the text has");
  if (out != nullptr && r > 0) out->assign(buf.data(), static_cast<size_t>(r));
  return r;
}

void SblRoundTrip(BLOWFISH_KEY *, const std::string &bytes) {
  std::vector<char> buf(bytes.size() * 3 + 2, kGuard);
  const int n = encode_sbl(nullptr, 1, bytes.data(), 0, static_cast<int>(bytes.size()), buf.data(),
                           static_cast<int>(buf.size()), 1);
  if (n < 0) Fail("encode_sbl failed with room");
  std::string back;
  const int m = RunDecoder(decode_sbl, nullptr, std::string(buf.data(), static_cast<size_t>(n)), &back);
  if (m != static_cast<int>(bytes.size()) || (m > 0 && back != bytes)) Fail("sbl round trip");
}

void EscapeRoundTrip(BLOWFISH_KEY *, const std::string &text) {
  if (text.find_first_of(std::string("\0\1\2", 3)) != std::string::npos) return;
  std::vector<char> buf(text.size() * 4 + 8, kGuard);
  const int n = escape_url(nullptr, 1, text.data(), 0, static_cast<int>(text.size()), buf.data(),
                           static_cast<int>(buf.size()), 0);
  if (n < 0 || n >= static_cast<int>(buf.size())) Fail("escape_url failed with room");
  const std::string esc(buf.data(), static_cast<size_t>(n));
  if (esc.size() > 60) return;  // a separator may have been inserted
  std::string back;
  const int m = RunDecoder(unescape_url, nullptr, esc, &back);
  if (m != static_cast<int>(text.size()) || (m > 0 && back != text)) Fail("escape round trip");
}

void UrlRoundTrip(BLOWFISH_KEY *key, const std::string &text, size_t split) {
  std::string site = text.substr(0, split);
  for (char &c : site)
    if (c == '-' || c == '\0') c = 'x';
  site = "a." + site;
  const std::string path = text.substr(split);
  const std::string url = site + path;
  std::vector<char> buf(site.size() + 2 * path.size() + 100, kGuard);
  const int size = static_cast<int>(buf.size()) - 1;
  const int n = encode_url(key, 1, url.data(), static_cast<int>(site.size()), static_cast<int>(path.size()),
                           buf.data(), size, 0);
  if (buf.back() != kGuard) Fail("encode_url overran its buffer");
  if (n < 0) return;  // site with an over-long label
  std::string back;
  const int m = RunDecoder(decode_url, key, std::string(buf.data(), static_cast<size_t>(n)), &back);
  if (m < static_cast<int>(site.size())) Fail("encrypted URL does not decode");
  const std::string want = site + path.substr(0, path.find('\0'));
  if (want.compare(0, back.size(), back) != 0) Fail("decoded URL is not a prefix of the input");
}

void RcptRoundTrip(BLOWFISH_KEY *key, const std::string &text) {
  std::string user = text.substr(0, text.find('\0')) + "-h";
  const int need = rcpt_to_encrypt_length(static_cast<int>(user.size()));
  std::vector<char> tok(static_cast<size_t>(need) + 1, kGuard);
  rcpt_to_encrypt_at(user.c_str(), tok.data(), need, key, kNow);
  if (tok.back() != kGuard || static_cast<int>(std::strlen(tok.data())) != need - 1) Fail("long token size");
  std::vector<char> out(static_cast<size_t>(need) + 1, kGuard);
  int hours = -1;
  const int n = rcpt_to_decrypt_at(tok.data(), out.data(), need - 1, key, &hours, kNow);
  if (out.back() != kGuard) Fail("rcpt_to_decrypt overran");
  if (n != static_cast<int>(user.size()) || user != out.data() || hours != 0) Fail("long token round trip");
}

void Rcpt16RoundTrip(BLOWFISH_KEY *key, const std::string &text) {
  char user[5] = "abcd";
  for (size_t i = 0; i < 4 && i < text.size(); ++i) {
    const char c = text[i];
    user[i] = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ? c : 'q';
  }
  char tok[18];
  tok[17] = kGuard;
  rcpt_to_encrypt_16_at(user, 's', tok, key, kNow);
  if (tok[17] != kGuard || std::strlen(tok) != 16) Fail("short token size");
  char out[6];
  out[5] = kGuard;
  char suffix = 0;
  int hours = -1;
  if (rcpt_to_decrypt_16_at(tok, out, 17, &suffix, key, &hours, kNow) != 1) Fail("short token rejected");
  if (out[5] != kGuard || std::strcmp(out, user) != 0 || suffix != 's' || hours != 0)
    Fail("short token round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  static BLOWFISH_KEY key = MakeKey();
  const int which = data[0] & 7;
  const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  const size_t split = text.empty() ? 0 : (data[0] >> 3) % (text.size() + 1);
  switch (which % 5) {
    case 0: {
      int type = 0;
      std::string t = text;
      const int r = decode_sbl(nullptr, &type, t.data(), static_cast<int>(t.size()));
      if (r > static_cast<int>((t.size() + 1) / 2)) Fail("decode_sbl count");
      SblRoundTrip(&key, text);
      break;
    }
    case 1:
      RunDecoder(unescape_url, nullptr, text, nullptr);
      EscapeRoundTrip(&key, text);
      break;
    case 2:
      RunDecoder(decode_url, &key, text, nullptr);
      UrlRoundTrip(&key, text, split);
      break;
    case 3: {
      std::vector<char> out(text.size() + 1, kGuard);
      int hours = 0;
      const int r = rcpt_to_decrypt_at(text.data(), out.data(), static_cast<int>(text.size()), &key, &hours, kNow);
      if (out.back() != kGuard || r < 0 || r >= static_cast<int>(text.size() + 1)) Fail("rcpt_to_decrypt bounds");
      RcptRoundTrip(&key, text);
      break;
    }
    default: {
      char out[6];
      out[5] = kGuard;
      char suffix = 0;
      int hours = 0;
      std::string t = text;
      t.resize(std::max<size_t>(t.size(), 16), '0');
      const int r = rcpt_to_decrypt_16_at(t.data(), out, static_cast<int>(text.size()), &suffix, &key, &hours, kNow);
      if (out[5] != kGuard || (r != 0 && r != 1)) Fail("rcpt_to_decrypt_16 bounds");
      Rcpt16RoundTrip(&key, text);
      break;
    }
  }
  return 0;
}
