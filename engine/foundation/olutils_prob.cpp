// OLUtils, Probability arithmetic: Fisher and chi-square combinations.
#include "olutils.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "md5.h"
#include "ollog.h"
#include "olpcre.h"
#include "vk_safe.h"
#include "olutils_internal.h"

namespace Orlinde {

using namespace olutils_detail;

// ===========================================================================
// Probability arithmetic
// ===========================================================================

namespace {
constexpr double kLn2 = 0.69314718056;
constexpr double kE = 2.718281828459;
constexpr double kSeriesStop = 0.0001;
constexpr double kRenormalise = 1e-200;
constexpr double kFactorials[11] = {1, 1, 2, 6, 24, 120, 720, 5040, 40320, 362880, 3628800};
}  // namespace

double OLUtils::fisherProb(int32_t ham, int32_t spam, int32_t hamTotal,
                           int32_t spamTotal) {
  const double h = std::min(ham, hamTotal);
  const double s = std::min(spam, spamTotal);
  const double n = h + s;
  double p = 0;
  if (n >= 1) {
    const double x = s / (spamTotal > 0 ? spamTotal : 1);
    const double y = h / (hamTotal > 0 ? hamTotal : 1);
    p = x / (x + y);
  }
  const double f = (0.225 + n * p) / (n + 0.45);
  return std::clamp(f, 0.001, 0.999);
}

void OLUtils::robinsonAccum(double p, int32_t& count, double& P, int32_t& PExp,
                            double& Q, int32_t& QExp) {
  if (std::fabs(0.5 - p) < 0.1) return;
  P *= 1 - p;
  Q *= p;
  int e = 0;
  if (P < kRenormalise) {
    P = std::frexp(P, &e);
    PExp += e;
  }
  if (Q < kRenormalise) {
    Q = std::frexp(Q, &e);
    QExp += e;
  }
  ++count;
}

double OLUtils::robinsonSpamicity(uint32_t count, double P, int32_t PExp,
                                  double Q, int32_t QExp) {
  if (count == 0) return 0.5;
  const int32_t dof = static_cast<int32_t>(std::min<uint32_t>(count, INT32_MAX / 2) * 2);
  const double h1 = chi2Q(-2 * (mathLog(P) + PExp * kLn2), dof);
  const double h2 = chi2Q(-2 * (mathLog(Q) + QExp * kLn2), dof);
  return std::clamp((1 + h2 - h1) / 2, 0.0, 1.0);
}

double OLUtils::chi2Q(double x, int32_t degrees) {
  const double m = x / 2;
  double term = mathExp(-m);
  double sum = term;
  for (int32_t i = 1; i < degrees / 2; ++i) {
    term *= m / i;
    sum += term;
  }
  return std::min(sum, 1.0);
}

double OLUtils::mathLog(double x) {
  if (!(x > 0)) return -500;
  if (x == 2) return kLn2;
  int k = 0;
  const double f = std::frexp(x, &k);
  double result = k * kLn2;
  if (f == 0.5) return result - kLn2;
  const double y = f - 1;
  for (int i = 1; i <= 10; ++i) {
    const double term = mathRaisePower(y, i) / i;
    result += (i % 2 == 1) ? term : -term;
    if (std::fabs(term) < kSeriesStop) break;
  }
  return result;
}

double OLUtils::mathExp(double x) {
  if (std::isnan(x)) return x;
  if (x < 0) return 1 / mathExp(-x);
  // Beyond this e^x is not a finite double; the integer part would not fit
  // the power's 32-bit exponent either.
  if (!(x < 1e6)) return HUGE_VAL;
  const double ip = std::trunc(x);
  const double r = x - ip;
  const double powE = mathRaisePower(kE, static_cast<int32_t>(ip));
  double sum = 0;
  for (int i = 0; i <= 10; ++i) {
    const double term = mathRaisePower(r, i) / kFactorials[i];
    sum += term;
    if (std::fabs(term) < kSeriesStop) break;
  }
  return sum * powE;
}

double OLUtils::sqrt(double x) {
  if (std::isnan(x)) return x;
  if (!(x > 0)) return 0;
  // The scaling loop below never ends for an infinite b: +inf has itself as
  // root, and a subnormal x (whose reciprocal overflows) is first scaled by
  // 4^64, an exact power of two, and the root scaled back by 2^-64.
  if (std::isinf(x)) return x;
  if (x < 1 && std::isinf(1 / x)) return sqrt(x * 0x1p128) * 0x1p-64;
  const bool invert = x < 1;
  double b = invert ? 1 / x : x;
  int k = 0;
  while (b > 16) {
    b *= 0.0625;
    ++k;
  }
  double c = 2;
  for (int i = 0; i < 5; ++i) c = (c + b / c) * 0.5;
  for (int i = 0; i < k; ++i) c *= 4;
  return invert ? 1 / c : c;
}

double OLUtils::mathRaisePower(double x, int32_t n) {
  double result = 1;
  const int64_t count = n < 0 ? -static_cast<int64_t>(n) : n;
  for (int64_t i = 1; i <= count; ++i) {
    result *= x;
    // Once the product is 0, infinite or NaN, further factors can only flip
    // its sign (one flip per factor with the sign bit set), so the remaining
    // multiplications are replaced by that parity: the result is the same
    // without up to 2^31 loop steps.
    if (result == 0 || !std::isfinite(result)) {
      if (std::signbit(x) && (count - i) % 2 == 1) result = -result;
      break;
    }
  }
  return n < 0 ? 1 / result : result;
}

double OLUtils::mathFactorial(uint32_t n) {
  if (n <= 10) return kFactorials[n];
  double result = kFactorials[10];
  for (uint32_t i = 11; i <= n && std::isfinite(result); ++i) result *= i;
  return result;
}

int32_t OLUtils::mathRound(double x) {
  double ip = 0;
  const double frac = std::modf(x, &ip);
  const double r = frac >= 0.5 ? ip + 1 : ip;
  // Out-of-range values saturate instead of overflowing the conversion.
  if (!(r > INT32_MIN)) return r < 0 ? INT32_MIN : 0;
  if (r >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(r);
}

}  // namespace Orlinde
