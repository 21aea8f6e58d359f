// Time arithmetic, clock, allocation and the read/write lock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "dns.h"

namespace {

// Pins exact results for the resolver's clock, time arithmetic, allocation wrappers and read/write
// lock. The arithmetic tests build values with tv and compare them through EXPECT_TV, which hands
// both fields to same. Together their cases fix three rules: seconds and microseconds carry the
// same sign, results out of range stop at dns_tv_min or dns_tv_max, and dns_tv_infinite stays
// infinite unless multiplied by zero. The lock test first checks single calls on one thread, then
// uses the same lock from four.
dns_timeval tv(int32_t s, int32_t u) { return dns_timeval{s, u}; }

::testing::AssertionResult same(const char* expr_a, const char* expr_b, dns_timeval a, dns_timeval b) {
  (void)expr_b;
  // The fields are compared as they stand, without normalizing, so {0, 1000000} would not equal
  // {1, 0}. A result that skipped its carry fails here.
  if (a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr_a << ": got {" << a.tv_sec << ", " << a.tv_usec
                                       << "}, want {" << b.tv_sec << ", " << b.tv_usec << "}";
}
// The predicate form passes the source text of both arguments, which lets a failure name the
// expression that went wrong.
#define EXPECT_TV(a, b) EXPECT_PRED_FORMAT2(same, a, b)

TEST(DnsTime, ClockIsUnixTimeSince2000) {
  // Reading the system clock before and after gives bounds that hold even if a second ticks over
  // during the test.
  const int64_t unix_before = static_cast<int64_t>(std::time(nullptr));
  dns_time stored = 0;
  const dns_time now = dns_gettime(&stored);
  const int64_t unix_after = static_cast<int64_t>(std::time(nullptr));
  EXPECT_EQ(now, stored);
  // 946684800 is the Unix time of 2000-01-01 00:00 UTC, 10957 days of 86400 seconds.
  EXPECT_GE(now, unix_before - 946684800);
  EXPECT_LE(now, unix_after - 946684800);
  dns_timeval t;
  dns_gettimeofday(&t);
  // This clock is read after now was taken, so its seconds may be later but not earlier.
  EXPECT_GE(t.tv_sec, now);
  EXPECT_GE(t.tv_usec, 0);
  EXPECT_LE(t.tv_usec, 999999);
}

TEST(DnsTime, MillisecondDifferences) {
  struct Case {
    dns_timeval end, start;
    dns_msec want;
  } cases[] = {
      {tv(0, 1500), tv(0, 0), 2},    // 1.5 ms rounds away from zero
      {tv(0, -1500), tv(0, 0), -2},
      {tv(0, 1499), tv(0, 0), 1},
      {tv(10, 0), tv(9, 999500), 0},  // both rounded first: 10000 - 10000
      {tv(30 * 86400, 0), tv(0, 0), DNS_MSEC_MAX},  // 30 days saturate
      {tv(-30 * 86400, 0), tv(0, 0), DNS_MSEC_MIN},
      {dns_tv_infinite, tv(0, 0), DNS_MSEC_INF},
      {tv(0, 0), dns_tv_infinite, DNS_MSEC_INF},
      {tv(2147483647, 0), tv(2147483646, 0), 1000},  // only both fields at max is infinite
  };
  // Each operand is rounded to whole milliseconds before the subtraction, so 9.9995 s becomes
  // 10000 ms. Thirty days are 2592000000 ms, too many for a signed 32-bit count. An infinite
  // operand on either side gives DNS_MSEC_INF.
  for (const Case& c : cases) {
    EXPECT_EQ(dns_timediff_msec_w(c.end, c.start), c.want)
        << "{" << c.end.tv_sec << "," << c.end.tv_usec << "} - {" << c.start.tv_sec << ","
        << c.start.tv_usec << "}";
  }
}

TEST(DnsTime, AddingMilliseconds) {
  // 900000 + 200000 microseconds make 1100000, so one second is carried and 100000 remain.
  EXPECT_TV(dns_timeadd_msec_w(tv(10, 900000), 200), tv(11, 100000));
  // Half a second below zero is {0, -500000}, not {-1, 500000}, because both fields share the
  // sign.
  EXPECT_TV(dns_timeadd_msec_w(tv(1, 0), -1500), tv(0, -500000));
  EXPECT_TV(dns_timeadd_msec_w(tv(0, 0), -1500), tv(-1, -500000));
  EXPECT_TV(dns_timeadd_msec_w(tv(-1, -900000), 1950), tv(0, 50000));
  // 2147483000 + 1000 seconds pass 2147483647, so the sum stops at the limit instead of wrapping.
  EXPECT_TV(dns_timeadd_msec_w(tv(2147483000, 0), 1000000), dns_tv_max);
  EXPECT_TV(dns_timeadd_msec_w(tv(-2147483000, 0), -1000000), dns_tv_min);
  // Carry from the microseconds into the last representable second.
  EXPECT_TV(dns_timeadd_msec_w(tv(2147483646, 999999), 1), dns_tv_max);
  EXPECT_TV(dns_timeadd_msec_w(tv(5, 0), DNS_MSEC_INF), dns_tv_infinite);
  // This negative extreme counts as infinite too, unlike the ordinary underflow above, which gives
  // dns_tv_min.
  EXPECT_TV(dns_timeadd_msec_w(tv(5, 0), -2147483647), dns_tv_infinite);
  EXPECT_TV(dns_timeadd_msec_w(dns_tv_infinite, 5), dns_tv_infinite);
}

TEST(DnsTime, SumDifferenceProduct) {
  EXPECT_TV(dns_timesumm_w(tv(1, 600000), tv(1, 600000)), tv(3, 200000));
  EXPECT_TV(dns_timesumm_w(tv(2000000000, 0), tv(2000000000, 0)), dns_tv_max);
  EXPECT_TV(dns_timesumm_w(tv(-2000000000, 0), tv(-2000000000, 0)), dns_tv_min);
  EXPECT_TV(dns_timesumm_w(tv(1, 0), dns_tv_infinite), dns_tv_infinite);
  EXPECT_TV(dns_timediff_w(tv(1, 0), tv(2, 500000)), tv(-1, -500000));
  EXPECT_TV(dns_timediff_w(tv(2, 500000), tv(1, 0)), tv(1, 500000));
  EXPECT_TV(dns_timediff_w(tv(1, 0), dns_tv_infinite), dns_tv_infinite);
  // Both operands are finite limits here, so the result saturates and does not turn infinite.
  EXPECT_TV(dns_timediff_w(dns_tv_min, dns_tv_max), dns_tv_min);
  EXPECT_TV(dns_timemult_w(tv(1, 500000), 3), tv(4, 500000));
  EXPECT_TV(dns_timemult_w(tv(-1, -500000), 3), tv(-4, -500000));
  EXPECT_TV(dns_timemult_w(tv(1, 500000), -2), tv(-3, 0));
  // A factor of zero wins over infinity.
  EXPECT_TV(dns_timemult_w(dns_tv_infinite, 0), dns_tv_zero);
  EXPECT_TV(dns_timemult_w(dns_tv_infinite, 2), dns_tv_infinite);
  // Twice 1073741824 is 2147483648, one more than the seconds field can hold.
  EXPECT_TV(dns_timemult_w(tv(1073741824, 0), 2), dns_tv_max);
  EXPECT_TV(dns_timemult_w(tv(1073741824, 0), -2), dns_tv_min);
  EXPECT_TV(dns_timemult_w(tv(-1073741824, 0), -2), dns_tv_max);
  // The product of the microseconds needs 64 bits.
  EXPECT_TV(dns_timemult_w(tv(0, 999999), 2147483647), tv(2147481499, 516353));
  // The line above yields 2147483647 minus 2147.483647 seconds. The extra whole second here adds
  // 2147483647 more, which no longer fits.
  EXPECT_TV(dns_timemult_w(tv(1, 999999), 2147483647), dns_tv_max);
}

TEST(DnsTime, CompareAndPack) {
  EXPECT_EQ(dns_timecmp_w(tv(1, 0), tv(1, 1)), -1);
  EXPECT_EQ(dns_timecmp_w(tv(2, 0), tv(1, 999999)), 1);
  EXPECT_EQ(dns_timecmp_w(tv(3, 4), tv(3, 4)), 0);
  // dns_tv_max is the largest finite time and must still sort below infinity.
  EXPECT_EQ(dns_timecmp_w(dns_tv_infinite, dns_tv_max), 1);
  EXPECT_EQ(dns_timecmp_w(dns_tv_infinite, tv(2147483647, 0)), 1);
  unsigned char buf[9] = {};
  // A guard byte behind the eight packed ones shows that packing writes no further.
  buf[8] = 0xee;
  EXPECT_EQ(dns_tvpack_w(buf, tv(1, 2)), buf + 8);
  // Each field is stored as four bytes, highest first, seconds before microseconds.
  const unsigned char want[8] = {0, 0, 0, 1, 0, 0, 0, 2};
  EXPECT_EQ(std::memcmp(buf, want, 8), 0);
  EXPECT_EQ(buf[8], 0xee);
  EXPECT_TV(dns_tvunpack_w(buf), tv(1, 2));
  dns_tvpack_w(buf, dns_tv_min);
  EXPECT_TV(dns_tvunpack_w(buf), dns_tv_min);
}

TEST(DnsAlloc, SizesThePlatformCannotHoldFail) {
  void* p = dns_malloc(16);
  ASSERT_NE(p, nullptr);
  p = dns_realloc(p, 64);
  ASSERT_NE(p, nullptr);
  dns_free(p);
  dns_free(nullptr);
  unsigned char* z = static_cast<unsigned char*>(dns_calloc(4, 8));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(z[i], 0);
  dns_free(z);
  // nmemb * size overflows 64 bits (and any platform size).
  EXPECT_EQ(dns_calloc(uint64_t{1} << 33, uint64_t{1} << 33), nullptr);
  // With a 32-bit size_t both requests come to 2^32 bytes, one past its largest value, and must
  // fail rather than shrink to zero.
  if (sizeof(size_t) == 4) {
    EXPECT_EQ(dns_malloc(uint64_t{1} << 32), nullptr);
    EXPECT_EQ(dns_calloc(uint64_t{1} << 16, uint64_t{1} << 16), nullptr);
  }
}

TEST(DnsRwlock, NullAndBusyAndExclusion) {
  EXPECT_EQ(dns_rwlock_init(nullptr, 0), DNS_E_INVAL);
  EXPECT_EQ(dns_rwlock_rdlock(nullptr), DNS_E_INVAL);
  EXPECT_EQ(dns_rwlock_tryrdlock(nullptr), DNS_E_INVAL);
  EXPECT_EQ(dns_rwlock_wrlock(nullptr), DNS_E_INVAL);
  EXPECT_EQ(dns_rwlock_trywrlock(nullptr), DNS_E_INVAL);
  EXPECT_EQ(dns_rwlock_unlock(nullptr), DNS_E_INVAL);
  EXPECT_EQ(dns_rwlock_destroy(nullptr), DNS_E_INVAL);

  dns_rwlock* lock = dns_rwlock_new();
  ASSERT_NE(lock, nullptr);
  ASSERT_EQ(dns_rwlock_init(lock, DNS_RW_PREFER_READERS), 0);
  ASSERT_EQ(dns_rwlock_rdlock(lock), 0);
  EXPECT_EQ(dns_rwlock_tryrdlock(lock), 0);  // readers share
  EXPECT_EQ(dns_rwlock_trywrlock(lock), DNS_E_BUSY);
  // Two read holds were taken on this thread, so two unlocks are needed before the write lock
  // below can be had.
  EXPECT_EQ(dns_rwlock_unlock(lock), 0);
  EXPECT_EQ(dns_rwlock_unlock(lock), 0);
  ASSERT_EQ(dns_rwlock_wrlock(lock), 0);
  EXPECT_EQ(dns_rwlock_tryrdlock(lock), DNS_E_BUSY);
  EXPECT_EQ(dns_rwlock_unlock(lock), 0);

  // Writers exclude each other and readers: the counter's read-modify-write
  // steps never interleave, and readers never see a half-done update.
  int64_t a = 0, b = 0;
  // The flag is atomic because several readers may set it at once under the shared lock, while a
  // and b are plain and rely on the lock alone.
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // A failed ASSERT in here returns from the lambda, so it ends this thread's loop and not
        // the whole test.
        ASSERT_EQ(dns_rwlock_wrlock(lock), 0);
        ++a;
        ++b;
        ASSERT_EQ(dns_rwlock_unlock(lock), 0);
        ASSERT_EQ(dns_rwlock_rdlock(lock), 0);
        if (a != b) torn = true;
        ASSERT_EQ(dns_rwlock_unlock(lock), 0);
      }
    });
  }
  // Joining first lets the totals be read without the lock and ensures that no thread still uses
  // it when it is destroyed. Four threads of 2000 rounds give 8000.
  for (auto& th : threads) th.join();
  EXPECT_EQ(a, 8000);
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(dns_rwlock_destroy(lock), 0);
  dns_rwlock_free(lock);
}

}  // namespace
