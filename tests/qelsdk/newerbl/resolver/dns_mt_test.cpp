// The Mersenne Twister against std::mt19937, the CSPRNG draws and the
// source-port mapping.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

#include "dns.h"
#include "dns_random_internal.h"
#include "dns_sock_internal.h"

namespace {

// Inverse of the MT19937 tempering.
uint32_t untemper(uint32_t y) {
  y ^= y >> 18;
  y ^= (y << 15) & 0xefc60000u;
  uint32_t x = y;
  for (int i = 0; i < 5; ++i) x = y ^ ((x << 7) & 0x9d2c5680u);
  y = x;
  x = y;
  for (int i = 0; i < 3; ++i) x = y ^ (x >> 11);
  return x;
}

TEST(DnsMt, MatchesStdMt19937DrawForDraw) {
  for (uint32_t seed : {5489u, 0u, 1u, 4357u, 0xdeadbeefu}) {
    dns_mt g;
    std::memset(&g, 0, sizeof g);
    dns_mt_xkseed(&g, seed);
    std::mt19937 ref(seed);
    uint32_t last = 0;
    for (int i = 0; i < 10000; ++i) {
      last = dns_mt_rand32(&g);
      ASSERT_EQ(last, ref()) << "seed " << seed << " draw " << i;
    }
    if (seed == 5489u) {
      EXPECT_EQ(last, 4123659995u);
    }
  }
  dns_mt g;
  dns_mt_xkseed(&g, 5489);
  EXPECT_EQ(dns_mt_rand32(&g), 3499211612u);
  EXPECT_EQ(dns_mt_rand32(&g), 581869302u);
  EXPECT_EQ(dns_mt_rand32(&g), 3890346734u);
  EXPECT_EQ(dns_mt_2double32, 1.0 / 4294967296.0);
  EXPECT_EQ(dns_mt_2double64, dns_mt_2double32 * dns_mt_2double32);
}

TEST(DnsMt, OlderSeedingAndUnseededGenerators) {
  dns_mt a, b, fresh, raw;
  std::memset(&fresh, 0, sizeof fresh);
  dns_mt_kseed(&a, 0);
  dns_mt_kseed(&b, 4357);
  // The 1998 initialisation fills word k = 69069 * word k-1 and refreshes:
  // the same words given as raw state (no refresh) hand themselves out
  // first, then continue exactly like the seeded generator.
  uint32_t words[624];
  words[0] = 4357;
  for (int k = 1; k < 624; ++k) words[k] = 69069u * words[k - 1];
  dns_mt_seed(&raw, words);
  for (int i = 0; i < 624; ++i) dns_mt_rand32(&raw);
  for (int i = 0; i < 1500; ++i) {
    const uint32_t x = dns_mt_rand32(&a);
    ASSERT_EQ(x, dns_mt_rand32(&b)) << "seed 0 vs 4357, draw " << i;
    ASSERT_EQ(x, dns_mt_rand32(&fresh)) << "unseeded generator, draw " << i;
    ASSERT_EQ(x, dns_mt_rand32(&raw)) << "raw state, draw " << i;
  }
}

TEST(DnsMt, GivenStateIsDrawnTempered) {
  uint32_t zeros[624] = {};
  dns_mt g;
  dns_mt_seed(&g, zeros);
  for (int i = 0; i < 624; ++i) ASSERT_EQ(dns_mt_rand32(&g), 0u) << "draw " << i;
  // Word k is the k-th draw, tempered.
  uint32_t words[624] = {};
  words[0] = 1;
  words[1] = 0x12345678;
  dns_mt_seed(&g, words);
  auto temper = [](uint32_t y) {
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    return y ^ (y >> 18);
  };
  EXPECT_EQ(dns_mt_rand32(&g), temper(1));
  EXPECT_EQ(dns_mt_rand32(&g), temper(0x12345678));
}

TEST(DnsMt, Rand64And16) {
  dns_mt a, b;
  dns_mt_xkseed(&a, 77);
  dns_mt_xkseed(&b, 77);
  // Run until one word is left before the refresh, so the pair straddles it.
  for (int i = 0; i < 623; ++i) {
    dns_mt_rand32(&a);
    dns_mt_rand32(&b);
  }
  for (int i = 0; i < 4; ++i) {
    const uint64_t hi = dns_mt_rand32(&b);
    const uint64_t want = hi << 32 | dns_mt_rand32(&b);
    EXPECT_EQ(dns_mt_rand64(&a), want) << "pair " << i;
  }
  // rand16 folds one draw: r ^ (r >> 16), low 16 bits.
  dns_mt c, d;
  dns_mt_xkseed(&c, 9);
  dns_mt_xkseed(&d, 9);
  for (int i = 0; i < 100; ++i) {
    const uint32_t r = dns_mt_rand32(&d);
    EXPECT_EQ(dns_mt_rand16(&c), static_cast<uint16_t>((r ^ (r >> 16)) & 0xffff));
  }
  // A draw of 0x12345678: its raw word untempers to a known value; given as
  // state it is drawn tempered.
  uint32_t words[624] = {};
  words[0] = untemper(0x12345678u);
  dns_mt_seed(&c, words);
  EXPECT_EQ(dns_mt_rand16(&c), 0x444c);
}

TEST(DnsMt, DeviceSeedsDiffer) {
  // Two device seedings give different streams (a collision of the first
  // four draws is 2^-128 unlikely).
  dns_mt a, b;
  dns_mt_udevseed(&a);
  dns_mt_udevseed(&b);
  EXPECT_EQ(a.dnsmt_initd, 1u);
  bool differ = false;
  for (int i = 0; i < 4; ++i) differ |= dns_mt_rand32(&a) != dns_mt_rand32(&b);
  EXPECT_TRUE(differ);
  dns_mt x;
  std::memset(&x, 0, sizeof x);
  dns_mt_xdevseed(&x);
  EXPECT_EQ(x.dnsmt_initd, 1u);
  EXPECT_EQ(x.dnsmt_pos, 0);  // a fresh generator refreshes before its first draw
  dns_mt_rand32(&x);
  EXPECT_EQ(x.dnsmt_pos, 623);
}

TEST(DnsRandom, PortsAndQueryIdentifiers) {
  EXPECT_EQ(dns_port_from_draw(0), 1025);
  EXPECT_EQ(dns_port_from_draw(4294967295u), 65535);
  EXPECT_EQ(dns_port_from_draw(2147483648u), 1025 + 32255);
  std::set<uint32_t> seen;
  for (int i = 0; i < 64; ++i) {
    uint32_t r;
    ASSERT_EQ(dns_csprng32(&r), 0);
    seen.insert(r);
  }
  EXPECT_GT(seen.size(), 60u);  // 64 draws of 32 bits practically never repeat
  uint16_t qid;
  EXPECT_EQ(dns_random_qid(&qid), 0);
}

}  // namespace
