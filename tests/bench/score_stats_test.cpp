// Percentiles and the least-squares cost line of the measuring driver.
#include "../../bench/score_stats.h"

#include <gtest/gtest.h>

#include <vector>

namespace orlinde_bench {
namespace {

TEST(NearestRankTest, Table) {
  const std::vector<double> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const std::vector<double> hundred = [] {
    std::vector<double> v;
    for (int i = 1; i <= 100; ++i) v.push_back(i);
    return v;
  }();
  struct Case {
    const char* name;
    const std::vector<double>* values;
    double p;
    double want;
  };
  const std::vector<double> one = {7};
  const std::vector<double> none;
  const Case cases[] = {
      {"median of ten is the fifth", &ten, 50, 5},
      {"p90 of ten", &ten, 90, 9},
      {"p99 of ten rounds up to the last", &ten, 99, 10},
      {"p100 is the maximum", &ten, 100, 10},
      {"a tiny p is the minimum", &ten, 0.1, 1},
      {"p99 of a hundred", &hundred, 99, 99},
      {"p99.5 of a hundred rounds up", &hundred, 99.5, 100},
      {"one value", &one, 50, 7},
      {"no values", &none, 50, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NearestRank(*c.values, c.p), c.want) << c.name;
  }
}

TEST(SummariseTest, SortsAndSummarises) {
  std::vector<double> v = {9, 1, 5, 3, 7, 2, 8, 4, 6, 10};
  const LatencySummary s = Summarise(v);
  EXPECT_DOUBLE_EQ(s.mean, 5.5);
  EXPECT_EQ(s.median, 5);
  EXPECT_EQ(s.p90, 9);
  EXPECT_EQ(s.p99, 10);
  EXPECT_EQ(s.max, 10);
}

TEST(FitCostLineTest, Table) {
  struct Case {
    const char* name;
    std::vector<double> x, y;
    double a, b, r2;
  };
  const Case cases[] = {
      // Points on y = 2 + 0.5 x: the line itself, everything explained.
      {"exact line", {0, 2, 4, 10}, {2, 3, 4, 7}, 2, 0.5, 1},
      // Far from the origin: centred sums keep the digits.
      {"large offsets", {1e6, 1e6 + 1, 1e6 + 2}, {3, 5, 7}, 3 - 2e6, 2, 1},
      // Symmetric scatter around y = 1 + x: residuals +-1 cancel.
      {"scatter", {0, 0, 2, 2}, {0, 2, 2, 4}, 1, 1, 0.5},
      // One size only: no slope, the mean cost.
      {"one size", {5, 5, 5}, {1, 2, 6}, 3, 0, 0},
      {"constant cost", {1, 2, 3}, {4, 4, 4}, 4, 0, 1},
      {"no points", {}, {}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const CostLine got = FitCostLine(c.x, c.y);
    EXPECT_NEAR(got.a, c.a, 1e-6) << c.name;
    EXPECT_NEAR(got.b, c.b, 1e-9) << c.name;
    EXPECT_NEAR(got.r2, c.r2, 1e-9) << c.name;
  }
}

}  // namespace
}  // namespace orlinde_bench
