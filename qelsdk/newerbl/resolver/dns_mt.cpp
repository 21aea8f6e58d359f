// MT19937 generators (624 words, matrix 0x9908b0df, tempering 11, 7/
// 0x9d2c5680, 15/0xefc60000, 18), drawing the same numbers as the standard
// generator for the same seeding. The state is kept in reverse order: word k
// of the standard generator is dnsmt_vec[623 - k], and draws run from the end
// of the array towards its start. Also the CSPRNG draws of query identifiers
// and source ports.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "dns.h"
#include "dns_random_internal.h"
#include "qelsdk_coding_internal.h"

extern "C" {
dns_mt dns_mt_def;
double dns_mt_2double32;
double dns_mt_2double64;
}

namespace {

constexpr int kN = DNS_MT_N;
constexpr int kM = 397;
constexpr uint32_t kMatrix = 0x9908b0dfu;
constexpr uint32_t kUpper = 0x80000000u;
constexpr uint32_t kLower = 0x7fffffffu;

dns_mt* resolve(dns_mt* mt) { return mt != nullptr ? mt : &dns_mt_def; }

// Word k of the standard generator.
uint32_t& word(dns_mt* mt, int k) { return mt->dnsmt_vec[kN - 1 - k]; }

void set_scales() {
  dns_mt_2double32 = 1.0 / 4294967296.0;                  // 2^-32
  dns_mt_2double64 = 1.0 / 4294967296.0 / 4294967296.0;  // 2^-64
}

// The standard twist over all 624 words.
void refresh(dns_mt* mt) {
  for (int k = 0; k < kN; ++k) {
    const uint32_t y = (word(mt, k) & kUpper) | (word(mt, (k + 1) % kN) & kLower);
    word(mt, k) = word(mt, (k + kM) % kN) ^ (y >> 1) ^ ((y & 1u) != 0 ? kMatrix : 0u);
  }
  mt->dnsmt_pos = kN;
}

void finish_seed(dns_mt* mt) {
  refresh(mt);
  mt->dnsmt_initd = 1;
  set_scales();
}

// Reads exactly `n` bytes from `path`; false when it cannot be opened or
// ends early.
bool read_device(const char* path, unsigned char* out, size_t n) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t got = 0;
  while (got < n) {
    const ssize_t r = read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(fd);
  return got == n;
}

void device_seed(dns_mt* mt, const char* path) {
  unsigned char b[4];
  if (read_device(path, b, sizeof b)) {
    dns_mt_xkseed(mt, qelsdk_get_u32be(b));
  } else {
    dns_mt_tmseed(mt);
  }
}

}  // namespace

extern "C" void dns_mt_kseed(dns_mt* mt, uint32_t seed) {
  mt = resolve(mt);
  if (seed == 0) seed = 4357;
  word(mt, 0) = seed;
  for (int k = 1; k < kN; ++k) word(mt, k) = 69069u * word(mt, k - 1);
  finish_seed(mt);
}

extern "C" void dns_mt_xkseed(dns_mt* mt, uint32_t seed) {
  mt = resolve(mt);
  word(mt, 0) = seed;
  for (int k = 1; k < kN; ++k) {
    const uint32_t prev = word(mt, k - 1);
    word(mt, k) = 1812433253u * (prev ^ (prev >> 30)) + static_cast<uint32_t>(k);
  }
  finish_seed(mt);
}

extern "C" void dns_mt_seed(dns_mt* mt, const uint32_t* seeds) {
  mt = resolve(mt);
  for (int k = 0; k < kN; ++k) word(mt, k) = seeds[k];
  mt->dnsmt_pos = kN;
  mt->dnsmt_initd = 1;
  set_scales();
}

extern "C" void dns_mt_tmseed(dns_mt* mt) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  const uint64_t usec = static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
  dns_mt_xkseed(mt, static_cast<uint32_t>(usec));
}

extern "C" void dns_mt_udevseed(dns_mt* mt) { device_seed(mt, "/dev/urandom"); }

extern "C" void dns_mt_devseed(dns_mt* mt) { device_seed(mt, "/dev/random"); }

extern "C" void dns_mt_xdevseed(dns_mt* mt) {
  mt = resolve(mt);
  unsigned char bytes[kN * 4];
  if (!read_device("/dev/random", bytes, sizeof bytes)) {
    dns_mt_devseed(mt);
    return;
  }
  for (int k = 0; k < kN; ++k) word(mt, k) = qelsdk_get_u32be(bytes + 4 * k);
  // The ready count stays as it was: a fresh generator refreshes first.
  mt->dnsmt_initd = 1;
  set_scales();
}

extern "C" uint32_t dns_mt_rand32(dns_mt* mt) {
  mt = resolve(mt);
  if (mt->dnsmt_pos <= 0 || mt->dnsmt_pos > kN) {
    if (mt->dnsmt_initd != 0) {
      refresh(mt);
    } else {
      dns_mt_kseed(mt, 4357);
    }
  }
  uint32_t y = mt->dnsmt_vec[--mt->dnsmt_pos];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}

extern "C" uint64_t dns_mt_rand64(dns_mt* mt) {
  const uint64_t high = dns_mt_rand32(mt);
  return high << 32 | dns_mt_rand32(mt);
}

extern "C" uint16_t dns_mt_rand16(dns_mt* mt) {
  const uint32_t r = dns_mt_rand32(mt);
  return static_cast<uint16_t>((r ^ (r >> 16)) & 0xffffu);
}

extern "C" int dns_csprng32(uint32_t* out) {
  unsigned char b[4];
  size_t got = 0;
  while (got < sizeof b) {
    const ssize_t r = getrandom(b + got, sizeof b - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    got += static_cast<size_t>(r);
  }
  *out = qelsdk_get_u32be(b);
  return 0;
}

extern "C" int dns_random_qid(uint16_t* out) {
  uint32_t r;
  if (dns_csprng32(&r) != 0) return -1;
  *out = static_cast<uint16_t>(r ^ (r >> 16));
  return 0;
}
