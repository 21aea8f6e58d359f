// Fuzzes the resolver's address text: dns_pton on arbitrary text and
// dns_ntop on arbitrary bytes, in round trips.
//
// Input layout: byte 0 picks the family (even: IPv4, odd: IPv6); the rest
// is both the text to parse and, read as bytes, an address to write. Every
// parsed address must write as text that parses back to the same bytes,
// written text must match the platform's inet_ntop, and neither function
// may write past its buffer.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dns.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

constexpr unsigned char kCanary = 0xA5;

void RoundTrip(int af, const unsigned char* addr) {
  const size_t alen = af == AF_INET ? 4 : 16;
  char text[64];
  std::memset(text, kCanary, sizeof text);
  const size_t room = af == AF_INET ? 16 : 40;
  if (dns_ntop(af, addr, text, room) != text) Fail("ntop failed with enough room");
  for (size_t i = room; i < sizeof text; ++i)
    if (static_cast<unsigned char>(text[i]) != kCanary) Fail("ntop wrote past its buffer");
  char platform[64];
  if (inet_ntop(af, addr, platform, sizeof platform) == nullptr || std::strcmp(platform, text) != 0)
    Fail("ntop text differs from inet_ntop");
  unsigned char back[20];
  std::memset(back, kCanary, sizeof back);
  if (dns_pton(af, text, back) != 1) Fail("written text does not parse");
  if (std::memcmp(back, addr, alen) != 0) Fail("round trip changed the address");
  for (size_t i = alen; i < sizeof back; ++i)
    if (back[i] != kCanary) Fail("pton wrote past the address");
  if (dns_ntop(af, addr, text, room - 1) != nullptr) Fail("ntop accepted a short buffer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int af = (data[0] & 1) != 0 ? AF_INET6 : AF_INET;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  unsigned char addr[20];
  std::memset(addr, kCanary, sizeof addr);
  const int r = dns_pton(af, text.c_str(), addr);
  if (r != 0 && r != 1) Fail("pton gave an unknown result");
  if (r == 1) RoundTrip(af, addr);
  // The input bytes as an address of each family.
  unsigned char raw[16] = {};
  std::memcpy(raw, data + 1, size - 1 < 16 ? size - 1 : 16);
  RoundTrip(AF_INET, raw);
  RoundTrip(AF_INET6, raw);
  return 0;
}
