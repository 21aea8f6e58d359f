// OLUtils probability arithmetic: the engine's own elementary functions
// against libm, and the Fisher/Robinson combination.
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/olutils.h"

namespace {

using Orlinde::OLUtils;

TEST(OLUtilsProb, ElementaryFunctionsTrackLibm) {
  for (double x : {1e-300, 1e-9, 0.001, 0.1, 0.3, 0.5, 0.75, 0.999, 1.5, 3.0, 10.0, 12345.6, 1e100}) {
    // The bound mixes an absolute and a relative part because ln goes to 0 near x = 1. For 0.999
    // the relative part is about 1e-7, so the 2e-4 carries; for 1e100, where ln is about 230, the
    // bound grows to about 0.023.
    EXPECT_NEAR(OLUtils::mathLog(x), std::log(x), 2e-4 + 1e-4 * std::fabs(std::log(x)))
        << "mathLog(" << x << ")";
    EXPECT_NEAR(OLUtils::sqrt(x), std::sqrt(x), 1e-9 * std::sqrt(x)) << "sqrt(" << x << ")";
  }
  for (double x : {0.0, 0.25, 1.0, 2.5, 7.9, 20.0, 100.5}) {
    EXPECT_NEAR(OLUtils::mathExp(x), std::exp(x), 1e-4 * std::exp(x)) << "mathExp(" << x << ")";
    // The tolerance is purely relative, so a tiny result is still checked: exp(-100.5) is about
    // 2e-44, and a plain 0 would fail.
    EXPECT_NEAR(OLUtils::mathExp(-x), std::exp(-x), 1e-4 * std::exp(-x)) << "mathExp(-" << x << ")";
  }
  for (int n = 0; n <= 20; ++n)
    EXPECT_DOUBLE_EQ(OLUtils::mathFactorial(n), std::tgamma(n + 1.0)) << n << "!";
  for (int n : {-3, 0, 1, 7}) EXPECT_DOUBLE_EQ(OLUtils::mathRaisePower(1.5, n), std::pow(1.5, n)) << n;
}

TEST(OLUtilsProb, ElementaryEdgeCases) {
  EXPECT_EQ(OLUtils::mathLog(1), 0.0);
  // Exact comparison with a shortened literal: the double nearest ln 2 is 0.6931471805599453, so
  // replacing the engine's constant with libm's would fail here.
  EXPECT_EQ(OLUtils::mathLog(2), 0.69314718056);
  // Zero and negative arguments give a finite floor instead of libm's -inf and NaN.
  EXPECT_EQ(OLUtils::mathLog(0), -500);
  EXPECT_EQ(OLUtils::mathLog(-3), -500);
  EXPECT_EQ(OLUtils::mathExp(0), 1);
  // Equality without tolerance holds negative arguments to the exact reciprocal of the positive
  // result; sqrt(0.25) against sqrt(4) does the same for roots below 1.
  EXPECT_EQ(OLUtils::mathExp(-1), 1 / OLUtils::mathExp(1));
  EXPECT_EQ(OLUtils::sqrt(0), 0);
  EXPECT_EQ(OLUtils::sqrt(-4), 0);
  EXPECT_NEAR(OLUtils::sqrt(16), 4, 1e-9);
  EXPECT_EQ(OLUtils::sqrt(0.25), 1 / OLUtils::sqrt(4));
  // The wanted values fit adding 0.5 and cutting toward zero: -2.7 + 0.5 = -2.2 gives -2, where
  // std::round gives -3. Values beyond int32_t saturate.
  const struct {
    double x;
    int32_t want;
  } kRound[] = {{2.5, 3}, {2.49, 2}, {-2.5, -2}, {-2.7, -2}, {0.0, 0}, {1e12, INT32_MAX}, {-1e12, INT32_MIN}};
  for (const auto& c : kRound) EXPECT_EQ(OLUtils::mathRound(c.x), c.want) << "mathRound(" << c.x << ")";
}

// libm only bounds the series within their truncation error (about 1e-4), so
// a wrong constant or stopping rule would pass the test above. These values
// come from an independent transcription of the engine's definitions:
// tests/tools/olutils_series_values.py.
TEST(OLUtilsProb, SeriesValuesAreExact) {
  const struct {
    // 'L' selects mathLog, 'E' mathExp and any other letter chi2Q. dof matters just for chi2Q and
    // is 0 elsewhere.
    char fn;
    double x;
    int32_t dof;
    double want;
  } kSeries[] = {
      {'L', 0.75, 0, -0.2876708984375},
      {'L', 0.3, 0, -1.2039271577028572},
      {'L', 1e-09, 0, -20.72323250705552},
      {'L', 12345.6, 0, 9.421065082568619},
      {'E', 0.5, 0, 1.6487196180555554},
      {'E', 2.5, 0, 12.182481749219608},
      {'E', -7.9, 0, 0.00037074532642531615},
      {'E', 20.0, 0, 485165195.40962803},
      {'C', 3.0, 10, 0.9814250475383254},
      {'C', 0.5, 2, 0.7788009963176807},
      {'C', 60.0, 40, 0.02187346844140182},
  };
  for (const auto& c : kSeries) {
    const double got = c.fn == 'L'   ? OLUtils::mathLog(c.x)
                       : c.fn == 'E' ? OLUtils::mathExp(c.x)
                                     : OLUtils::chi2Q(c.x, c.dof);
    // Four units in the last place are allowed, so the series' own error is part of the
    // expectation: mathLog(0.75) must give -0.287671, not the true -0.287682.
    EXPECT_DOUBLE_EQ(got, c.want) << c.fn << "(" << c.x << ", " << c.dof << "): got " << got
                                  << ", want " << c.want;
  }
}

// Overflow, underflow and non-finite arguments: the results of plain
// repeated multiplication and of the libm root, and no endless loop.
TEST(OLUtilsProb, ExtremeArguments) {
  const struct {
    double x;
    int32_t n;
  } kPower[] = {{-1e200, 3}, {-1e200, 4}, {-1e-200, -3}, {-1e-200, -4}, {-2, 2001},
                {-0.5, 3001}, {-0.5, 3000}, {-HUGE_VAL, 2}, {-HUGE_VAL, 3}, {0.5, INT32_MAX}};
  for (const auto& c : kPower) {
    const double got = OLUtils::mathRaisePower(c.x, c.n);
    const double want = std::pow(c.x, c.n);
    // Zeros of both signs compare equal, so the sign bit is checked too: (-0.5)^3001 underflows to
    // -0.0 and (-0.5)^3000 to +0.0.
    EXPECT_TRUE(got == want && std::signbit(got) == std::signbit(want))
        << "mathRaisePower(" << c.x << ", " << c.n << "): got " << got << ", want " << want;
  }
  for (double x : {5e-324, 1e-310, 1e308}) {
    EXPECT_NEAR(OLUtils::sqrt(x), std::sqrt(x), 1e-9 * std::sqrt(x)) << "sqrt(" << x << ")";
  }
  EXPECT_EQ(OLUtils::sqrt(HUGE_VAL), HUGE_VAL);
  EXPECT_TRUE(std::isnan(OLUtils::sqrt(NAN)));
  EXPECT_TRUE(std::isnan(OLUtils::mathExp(NAN)));
  EXPECT_EQ(OLUtils::mathExp(1e7), HUGE_VAL);
  EXPECT_EQ(OLUtils::mathExp(-1e7), 0.0);
}

TEST(OLUtilsProb, FisherProb) {
  const struct {
    int32_t h, s, H, S;
    double want;
  } kCases[] = {
      {0, 0, 10, 10, 0.5},
      {0, 10, 10, 10, (0.225 + 10) / 10.45},
      {10, 0, 10, 10, 0.225 / 10.45},
      {5, 0, 0, 0, 0.5},         // hits clamp to the zero total
      {0, 1000, 1, 1000, 0.999}, // clamped
      {1000, 0, 1000, 1, 0.001},
      {3, 3, 100, 10, (0.225 + 6 * (0.3 / 0.33)) / 6.45},
  };
  // The wants follow (0.225 + n * p) / (0.45 + n) with n = h + s and p = (s/S) / (h/H + s/S). For
  // 3, 3, 100, 10 that is n = 6 and p = 0.3 / 0.33, about 0.881. Results are then held within
  // 0.001 and 0.999.
  for (const auto& c : kCases)
    EXPECT_NEAR(OLUtils::fisherProb(c.h, c.s, c.H, c.S), c.want, 1e-12)
        << "fisherProb(" << c.h << ", " << c.s << ", " << c.H << ", " << c.S << ")";
}

// Running state of one combination. It must start as the empty product, 1 * 2^0 on both sides, and
// the same five values have to go to both calls.
struct Accumulator {
  int32_t count = 0;
  double P = 1, Q = 1;
  int32_t PExp = 0, QExp = 0;
  void Add(double p) { OLUtils::robinsonAccum(p, count, P, PExp, Q, QExp); }
  double Spamicity() const { return OLUtils::robinsonSpamicity(count, P, PExp, Q, QExp); }
};

TEST(OLUtilsProb, RobinsonAccumulation) {
  Accumulator a;
  // 0.55 and 0.41 are too close to 0.5 to count and leave the state as it was; 0.35 below is far
  // enough away and does count.
  a.Add(0.55);
  a.Add(0.41);
  EXPECT_EQ(a.count, 0);
  EXPECT_EQ(a.P, 1);
  EXPECT_EQ(a.Q, 1);
  EXPECT_EQ(a.Spamicity(), 0.5);
  a.Add(0.99);
  EXPECT_EQ(a.count, 1);
  // A counted p multiplies Q by p and P by 1 - p.
  EXPECT_DOUBLE_EQ(a.Q, 0.99);
  EXPECT_DOUBLE_EQ(a.P, 1 - 0.99);
  EXPECT_GT(a.Spamicity(), 0.95);
  a.Add(0.35);
  EXPECT_EQ(a.count, 2);

  // Hundreds of strong probabilities: the mantissas stay representable and
  // the exponents carry the magnitude (0.01^500 = 2^-3321.9).
  Accumulator spam, ham;
  for (int i = 0; i < 500; ++i) {
    spam.Add(0.99);
    ham.Add(0.01);
  }
  // A mantissa may undershoot 1e-200 by one more factor of 0.01 before it is rescaled, hence the
  // product as the lower bound.
  EXPECT_GE(spam.P, 1e-200 * 0.01);
  EXPECT_LT(spam.PExp, -2000);
  // Compared as logarithms because 0.01^500 = 1e-1000 lies far below the smallest double.
  EXPECT_NEAR(std::log(spam.P) + spam.PExp * std::log(2.0), 500 * std::log(0.01), 1e-6);
  EXPECT_NEAR(std::log(ham.Q) + ham.QExp * std::log(2.0), 500 * std::log(0.01), 1e-6);
  EXPECT_GT(spam.Spamicity(), 0.99);
  EXPECT_LT(ham.Spamicity(), 0.01);

  // Balanced evidence is neutral.
  Accumulator mixed;
  // A pair multiplies P and Q alike by 0.9 * 0.1 = 0.09, so neither side gains.
  for (int i = 0; i < 50; ++i) {
    mixed.Add(0.9);
    mixed.Add(0.1);
  }
  EXPECT_NEAR(mixed.Spamicity(), 0.5, 1e-9);
}

TEST(OLUtilsProb, Chi2QMatchesClosedForm) {
  // For even degrees of freedom 2k: Q = e^(-x/2) * sum_{i<k} (x/2)^i / i!.
  for (int dof : {2, 4, 10, 40}) {
    for (double x : {0.0, 0.5, 3.0, 10.0, 60.0}) {
      long double sum = 0, term = std::exp(-x / 2.0L);
      for (int i = 0; i < dof / 2; ++i) {
        // Builds (x/2)^i / i! from the previous term. For x = 3 and dof = 4 the sum is e^-1.5 * (1
        // + 1.5), about 0.558.
        if (i > 0) term *= (x / 2.0L) / i;
        sum += term;
      }
      const double want = std::min<double>(static_cast<double>(sum), 1.0);
      // The absolute 1e-12 takes over for tiny tails, such as e^-30 (about 9e-14) for x = 60 and
      // dof = 2.
      EXPECT_NEAR(OLUtils::chi2Q(x, dof), want, 1e-4 * want + 1e-12)
          << "chi2Q(" << x << ", " << dof << ")";
    }
  }
}

}  // namespace
