// Fuzzes text-to-wire names (dns_ptodn) and their way back (dns_dntop).
//
// Input layout: byte 0 picks the destination size (0 to 255, 255 meaning
// 300); the rest is the text. The conversion must never write past the
// destination; a name it produces must be well formed (labels of at most 63
// bytes, at most 255 bytes in all), its text must convert back to the very
// same bytes, and the text's measured size must match what was written.
// The text is also used as the zone of an IPv4 reverse name.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dns.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

constexpr dnsc_t kCanary = 0xA5;

void CheckWellFormed(const dnsc_t* dn, int len) {
  int n = 0;
  while (dn[n] != 0) {
    if (dn[n] > 63) Fail("label longer than 63 bytes");
    n += 1 + dn[n];
    if (n >= len) Fail("labels run past the reported length");
  }
  if (n + 1 != len || len > 255) Fail("reported length differs from the name");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const unsigned dnsiz = data[0] == 255 ? 300 : data[0];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (text.empty()) return 0;  // a length of 0 means "up to the NUL"
  std::vector<dnsc_t> dn(dnsiz + 16, kCanary);
  int isabs = -1;
  const int r = dns_ptodn(text.data(), static_cast<unsigned>(text.size()), dn.data(), dnsiz, &isabs);
  for (size_t i = dnsiz; i < dn.size(); ++i)
    if (dn[i] != kCanary) Fail("ptodn wrote past the destination");
  if (r > 0) {
    if (isabs != 0 && isabs != 1) Fail("isabs not set on success");
    CheckWellFormed(dn.data(), r);
    std::vector<char> txt(DNS_MAXNAME);
    const int t = dns_dntop(dn.data(), txt.data(), DNS_MAXNAME);
    if (t <= 0) Fail("a well-formed name has no text");
    if (static_cast<unsigned>(t) != dns_dntop_size(dn.data())) Fail("dntop_size differs from the text written");
    if (std::strlen(txt.data()) + 1 != static_cast<size_t>(t)) Fail("text length differs from the result");
    dnsc_t back[DNS_MAXDN];
    const int b = dns_ptodn(txt.data(), 0, back, sizeof back, nullptr);
    if (b != r || std::memcmp(back, dn.data(), static_cast<size_t>(r)) != 0) Fail("text does not convert back");
    if (dns_dncmp(back, dn.data()) != 0 || dns_dnequal(back, dn.data()) != static_cast<unsigned>(r))
      Fail("a name differs from its copy");
  } else if (r != 0 && r != -1) {
    Fail("ptodn gave an unknown result");
  }
  const unsigned char addr[4] = {data[0], 2, 3, 4};
  std::vector<dnsc_t> rev(dnsiz + 16, kCanary);
  const int rr = dns_a4ptodn(addr, text.c_str(), rev.data(), dnsiz);
  for (size_t i = dnsiz; i < rev.size(); ++i)
    if (rev[i] != kCanary) Fail("a4ptodn wrote past the destination");
  if (rr > 0) CheckWellFormed(rev.data(), rr);
  return 0;
}
