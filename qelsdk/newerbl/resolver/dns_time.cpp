// The resolver's clock and its saturating time arithmetic. Times are seconds
// since 2000-01-01 00:00:00 UTC in 32 bits; every result is normalised
// (tv_usec in -999999..999999 with the sign of tv_sec) or saturates at
// dns_tv_max / dns_tv_min, and infinity is sticky. Intermediate values are
// 64-bit so no step can overflow.
#include <ctime>
#include <cstdint>

#include "dns.h"
#include "qelsdk_coding_internal.h"

extern "C" {
const dns_timeval dns_tv_infinite = {DNS_TIME_INF, DNS_USEC_INF};
const dns_timeval dns_tv_max = {DNS_TIME_MAX, 999999};
const dns_timeval dns_tv_min = {DNS_TIME_MIN, -999999};
const dns_timeval dns_tv_zero = {0, 0};
}

namespace {

constexpr int64_t kMax = DNS_TIME_MAX;
constexpr int64_t kMin = DNS_TIME_MIN;
constexpr int64_t kUsecPerSec = 1000000;

bool is_infinite(const dns_timeval& tv) {
  return tv.tv_sec == DNS_TIME_INF && tv.tv_usec == DNS_USEC_INF;
}

// Seconds and microseconds of one result, signs made to agree.
dns_timeval normalised(int64_t sec, int64_t usec) {
  if (sec > 0 && usec < 0) {
    sec -= 1;
    usec += kUsecPerSec;
  } else if (sec < 0 && usec > 0) {
    sec += 1;
    usec -= kUsecPerSec;
  }
  return dns_timeval{static_cast<dns_time>(sec), static_cast<dns_usec>(usec)};
}

// Saturation test for adding `add` seconds to `base`: 1 above the range, -1
// below it, 0 inside.
int overflows(int64_t base, int64_t add) {
  if (add > 0 && base > kMax - add) return 1;
  if (add < 0 && base < kMin - add) return -1;
  return 0;
}

// tv1 + tv2 over 64-bit components (the caller has excluded infinity).
dns_timeval sum(int64_t sec1, int64_t usec1, int64_t sec2, int64_t usec2) {
  if (int o = overflows(sec1, sec2)) return o > 0 ? dns_tv_max : dns_tv_min;
  const int64_t u = usec1 + usec2;
  const int64_t carry = u / kUsecPerSec;
  if (int o = overflows(sec1 + sec2, carry)) return o > 0 ? dns_tv_max : dns_tv_min;
  return normalised(sec1 + sec2 + carry, u % kUsecPerSec);
}

// Microseconds rounded to whole milliseconds, halves away from zero.
int64_t round_ms(int64_t usec) { return usec >= 0 ? (usec + 500) / 1000 : (usec - 500) / 1000; }

}  // namespace

extern "C" dns_time dns_gettime(dns_time* t) {
  int64_t now = static_cast<int64_t>(std::time(nullptr)) - DNS_TIME_EPOCH_OFFSET;
  if (now > kMax) now = kMax;
  if (now < kMin) now = kMin;
  const dns_time result = static_cast<dns_time>(now);
  if (t != nullptr) *t = result;
  return result;
}

extern "C" void dns_gettimeofday(dns_timeval* tv) {
  if (tv == nullptr) return;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  int64_t sec = static_cast<int64_t>(ts.tv_sec) - DNS_TIME_EPOCH_OFFSET;
  if (sec > kMax) sec = kMax;
  if (sec < kMin) sec = kMin;
  tv->tv_sec = static_cast<dns_time>(sec);
  tv->tv_usec = static_cast<dns_usec>(ts.tv_nsec / 1000);
}

extern "C" int dns_timecmp_w(dns_timeval t1, dns_timeval t2) {
  if (t1.tv_sec != t2.tv_sec) return t1.tv_sec < t2.tv_sec ? -1 : 1;
  if (t1.tv_usec != t2.tv_usec) return t1.tv_usec < t2.tv_usec ? -1 : 1;
  return 0;
}

extern "C" dns_msec dns_timediff_msec_w(dns_timeval end, dns_timeval start) {
  if (is_infinite(end) || is_infinite(start)) return DNS_MSEC_INF;
  int64_t ms = (static_cast<int64_t>(end.tv_sec) - start.tv_sec) * 1000 + round_ms(end.tv_usec) -
               round_ms(start.tv_usec);
  if (ms > DNS_MSEC_MAX) ms = DNS_MSEC_MAX;
  if (ms < DNS_MSEC_MIN) ms = DNS_MSEC_MIN;
  return static_cast<dns_msec>(ms);
}

extern "C" dns_timeval dns_timeadd_msec_w(dns_timeval tv, dns_msec msec) {
  if (is_infinite(tv) || msec == DNS_MSEC_INF || msec < DNS_MSEC_MIN) return dns_tv_infinite;
  const int64_t s = msec / 1000;
  if (int o = overflows(tv.tv_sec, s)) return o > 0 ? dns_tv_max : dns_tv_min;
  const int64_t u = static_cast<int64_t>(tv.tv_usec) + static_cast<int64_t>(msec % 1000) * 1000;
  const int64_t carry = u / kUsecPerSec;
  const int64_t base = tv.tv_sec + s;
  if (int o = overflows(base, carry)) return o > 0 ? dns_tv_max : dns_tv_min;
  return normalised(base + carry, u % kUsecPerSec);
}

extern "C" dns_timeval dns_timesumm_w(dns_timeval tv1, dns_timeval tv2) {
  if (is_infinite(tv1) || is_infinite(tv2)) return dns_tv_infinite;
  return sum(tv1.tv_sec, tv1.tv_usec, tv2.tv_sec, tv2.tv_usec);
}

extern "C" dns_timeval dns_timediff_w(dns_timeval tv1, dns_timeval tv2) {
  // An infinite tv2 stays infinite (it is not negated), so the difference
  // is infinite.
  if (is_infinite(tv1) || is_infinite(tv2)) return dns_tv_infinite;
  return sum(tv1.tv_sec, tv1.tv_usec, -static_cast<int64_t>(tv2.tv_sec),
             -static_cast<int64_t>(tv2.tv_usec));
}

extern "C" dns_timeval dns_timemult_w(dns_timeval tv, int m) {
  if (m == 0) return dns_tv_zero;
  if (is_infinite(tv)) return dns_tv_infinite;
  const int64_t s = tv.tv_sec;
  // Saturate before multiplying (truncating divisions).
  if (s > 0) {
    if (m > 0 && s > kMax / m) return dns_tv_max;
    if (m < 0 && s > kMin / m) return dns_tv_min;
  } else if (s < 0) {
    if (m > 0 && s < kMin / m) return dns_tv_min;
    if (m < 0 && s < kMax / m) return dns_tv_max;
  }
  const int64_t sec = s * m;
  if (tv.tv_usec == 0) return normalised(sec, 0);
  const int64_t p = static_cast<int64_t>(m) * tv.tv_usec;
  const int64_t carry = p / kUsecPerSec;
  if (int o = overflows(sec, carry)) return o > 0 ? dns_tv_max : dns_tv_min;
  return normalised(sec + carry, p % kUsecPerSec);
}

extern "C" unsigned char* dns_tvpack_w(unsigned char* d, dns_timeval tv) {
  qelsdk_put_u32be(d, static_cast<uint32_t>(tv.tv_sec));
  qelsdk_put_u32be(d + 4, static_cast<uint32_t>(tv.tv_usec));
  return d + 8;
}

extern "C" dns_timeval dns_tvunpack_w(const unsigned char* s) {
  return dns_timeval{static_cast<dns_time>(qelsdk_get_u32be(s)),
                     static_cast<dns_usec>(qelsdk_get_u32be(s + 4))};
}
