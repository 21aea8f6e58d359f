// Summary statistics of a scoring run: nearest-rank percentiles of the
// per-message latencies and the least-squares cost line
// (milliseconds per message = a + b * kilobytes).
//
// Pure functions over the caller's vectors; safe for concurrent use on
// distinct inputs. Header-only so the measuring driver and its test share
// one definition.
#ifndef ORLINDE_BENCH_SCORE_STATS_H_
#define ORLINDE_BENCH_SCORE_STATS_H_

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace orlinde_bench {

// The nearest-rank `p`-th percentile (0 < p <= 100) of an ascending
// vector: the smallest value with at least p% of the values at or below
// it. 0 for an empty vector.
inline double NearestRank(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0.0;
  const double rank = std::ceil(p / 100.0 * static_cast<double>(sorted.size()));
  size_t k = rank < 1.0 ? 0 : static_cast<size_t>(rank) - 1;
  if (k >= sorted.size()) k = sorted.size() - 1;
  return sorted[k];
}

struct LatencySummary {
  double mean = 0;
  double median = 0;  // nearest rank, p50
  double p90 = 0;
  double p99 = 0;
  double max = 0;
};

// Summary of `values` (any order; the vector is sorted in place).
inline LatencySummary Summarise(std::vector<double>& values) {
  LatencySummary s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  double sum = 0;
  for (double v : values) sum += v;
  s.mean = sum / static_cast<double>(values.size());
  s.median = NearestRank(values, 50);
  s.p90 = NearestRank(values, 90);
  s.p99 = NearestRank(values, 99);
  s.max = values.back();
  return s;
}

// y = a + b * x fitted by least squares; r2 is the share of the variance
// of y the line explains (1 when y has no variance to explain).
struct CostLine {
  double a = 0;
  double b = 0;
  double r2 = 0;
};

// REQUIRES: x.size() == y.size(). With fewer than two distinct x values
// the slope is undefined: b is 0 and a is the mean of y.
inline CostLine FitCostLine(const std::vector<double>& x, const std::vector<double>& y) {
  CostLine c;
  const size_t n = std::min(x.size(), y.size());
  if (n == 0) return c;
  double mx = 0, my = 0;
  for (size_t i = 0; i < n; ++i) {
    mx += x[i];
    my += y[i];
  }
  mx /= static_cast<double>(n);
  my /= static_cast<double>(n);
  // Centred sums: exact for data far from the origin, where the textbook
  // sum-of-squares form loses its digits to cancellation.
  double sxx = 0, sxy = 0, syy = 0;
  for (size_t i = 0; i < n; ++i) {
    const double dx = x[i] - mx;
    const double dy = y[i] - my;
    sxx += dx * dx;
    sxy += dx * dy;
    syy += dy * dy;
  }
  if (sxx > 0) c.b = sxy / sxx;
  c.a = my - c.b * mx;
  c.r2 = syy > 0 ? (sxx > 0 ? (sxy * sxy) / (sxx * syy) : 0.0) : 1.0;
  return c;
}

}  // namespace orlinde_bench

#endif  // ORLINDE_BENCH_SCORE_STATS_H_
