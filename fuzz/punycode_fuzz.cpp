// Fuzzes the Punycode decoder and encoder, the TLD check and UTF-8
// lower-casing.
//
// Input layout: byte 0 holds the output capacities; the rest is the text.
// The text is decoded as Punycode (and what decodes must encode back to the
// same text, case aside), read as code points and encoded (and what encodes
// must decode back), checked as a domain, and lower-cased into a buffer of
// the chosen size, which must not be overrun. The TLD check is compared
// with a walk of whole-name look-ups.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qelsdk_punycode.h"
#include "qelsdk_tld.h"
#include "qelsdk_utf8.h"

namespace {

[[noreturn]] void Fail(const char *what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

std::string Lower(const char *p, size_t n) {
  std::string s(p, n);
  for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void FuzzDecode(const std::string &text, punycode_uint capacity) {
  std::vector<punycode_uint> cps(capacity + 1);
  std::vector<unsigned char> flags(capacity + 1, 0xEE);
  punycode_uint n = capacity;
  const auto rc = qelsdk_punycode_decode(static_cast<punycode_uint>(text.size()), text.data(), &n,
                                         cps.data(), flags.data());
  if (flags[capacity] != 0xEE) Fail("decoder wrote case flags past the capacity");
  if (rc != punycode_success) return;
  if (n > capacity) Fail("decoder reported more code points than fit");
  for (punycode_uint i = 0; i < n; ++i)
    if (cps[i] > 0x10FFFF) Fail("decoder produced a value beyond U+10FFFF");
  std::vector<char> out(text.size() + 16);
  punycode_uint out_len = static_cast<punycode_uint>(out.size());
  if (qelsdk_punycode_encode(n, cps.data(), flags.data(), &out_len, out.data()) != punycode_success)
    Fail("decoded code points do not encode");
  // Only the last digit of each number carries a case flag.
  if (Lower(out.data(), out_len) != Lower(text.data(), text.size()))
    Fail("encoding of the decoded text differs from the text");
}

void FuzzEncode(const std::string &text, punycode_uint capacity) {
  std::vector<punycode_uint> cps;
  for (size_t i = 0; i + 3 < text.size() && cps.size() < 256; i += 3) {
    // Three bytes per value keep most of them inside the Unicode range.
    cps.push_back((static_cast<punycode_uint>(static_cast<unsigned char>(text[i])) << 16 |
                   static_cast<punycode_uint>(static_cast<unsigned char>(text[i + 1])) << 8 |
                   static_cast<unsigned char>(text[i + 2])) % 0x110000);
  }
  std::vector<char> out(capacity + 1, '\x7f');
  punycode_uint out_len = capacity;
  const auto rc = qelsdk_punycode_encode(static_cast<punycode_uint>(cps.size()), cps.data(), nullptr,
                                         &out_len, out.data());
  if (out[capacity] != '\x7f') Fail("encoder wrote past the capacity");
  if (rc != punycode_success) return;
  if (out_len > capacity) Fail("encoder reported more bytes than fit");
  std::vector<punycode_uint> back(cps.size() + 1);
  punycode_uint n = static_cast<punycode_uint>(back.size());
  if (qelsdk_punycode_decode(out_len, out.data(), &n, back.data(), nullptr) != punycode_success)
    Fail("encoded text does not decode");
  if (n != cps.size() || (n != 0 && std::memcmp(back.data(), cps.data(), n * sizeof(punycode_uint)) != 0))
    Fail("decoding of the encoded text differs from the code points");
}

// The TLD walk with whole-name look-ups and a byte-by-byte search for the
// dots: the check must give the same code and prefix.
int ReferenceTld(const std::string &d, unsigned *pre) {
  *pre = 0;
  if (d.empty() || d[0] == '\0') return QELSDK_CTLD_INVPARAM;
  if (d.size() > 255) return QELSDK_CTLD_TOOLONG;
  size_t len = d.size();
  if (d[len - 1] == '.') --len;
  auto listed = [&](size_t from) {
    return qelsdk_tld_list_nsearch(d.data() + from, static_cast<unsigned>(len - from)) == 1;
  };
  auto label_start = [&](size_t end) {
    while (end > 0 && d[end - 1] != '.') --end;
    return end;
  };
  size_t start = label_start(len);
  if (start == 0) return listed(0) ? QELSDK_CTLD_PURETLD : QELSDK_CTLD_INVFMT;
  if (len - start > 63) return QELSDK_CTLD_INVFMT;
  if (!listed(start)) return QELSDK_CTLD_INVTLD;
  for (;;) {
    const size_t dot = start - 1;
    if (dot == 0) return QELSDK_CTLD_ISTLD;
    const size_t label = label_start(dot);
    if (dot - label > 63) return QELSDK_CTLD_INVFMT;
    if (!listed(label)) {
      *pre = static_cast<unsigned>(label);
      return QELSDK_CTLD_OK;
    }
    if (label == 0) return QELSDK_CTLD_ISTLD;
    start = label;
  }
}

void FuzzTld(const std::string &text) {
  unsigned pre = 12345;
  const unsigned n = static_cast<unsigned>(text.size());
  // A copy of exactly the text's size: a read past its end is a finding.
  std::vector<char> exact(text.begin(), text.end());
  const int rc = qelsdk_check_tld_internal(exact.empty() ? "" : exact.data(), n, &pre);
  if (rc < 0 || rc > 6) Fail("TLD check gave an unknown code");
  if (rc == 0 && pre > n) Fail("TLD check's prefix is longer than the domain");
  if (rc != 0 && pre != 0) Fail("TLD check set a prefix on failure");
  unsigned ref_pre = 0;
  if (ReferenceTld(text, &ref_pre) != rc || ref_pre != pre) Fail("TLD check differs from the walk");
  qelsdk_tld_list_nsearch(text.data(), n);
}

void FuzzStrdown(const std::string &text, int out_length) {
  const unsigned max_len = static_cast<unsigned>(text.size());
  const int whole = qelsdk_utf8_strdown(text.data(), max_len, nullptr, 0);
  std::vector<char> out(static_cast<size_t>(out_length) + 8, '\x7f');
  const int got = qelsdk_utf8_strdown(text.data(), max_len, out.data(), out_length);
  if (got < 0 || got > out_length || got > whole) Fail("strdown wrote more than its room");
  for (size_t i = static_cast<size_t>(out_length); i < out.size(); ++i)
    if (out[i] != '\x7f') Fail("strdown wrote past its buffer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  const punycode_uint capacity = (data[0] & 0x0f) == 0x0f ? 1024 : (data[0] & 0x0f) * 4;
  FuzzDecode(text, capacity);
  FuzzEncode(text, capacity * 4);
  FuzzTld(text);
  FuzzStrdown(text, (data[0] >> 4) == 15 ? 1023 : (data[0] >> 4) * 5);
  return 0;
}
