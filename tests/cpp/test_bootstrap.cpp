/*
 * Checks spatial_bootstrap and the Cholesky factor of the samples' correlation matrix. Small
 * builders supply points on a line, skewed values and variograms, and run turns one call into a
 * Bootstrap whose lists are indexed by realization. The statistical tests pin down the two ends of
 * correlation, from independent samples to samples that move as one, while others compare exact
 * values for reproducibility, degenerate sizes and zero weights. Bad input goes to
 * spatial_bootstrap directly, because run records a test failure on an error.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "gralven/transforms/bootstrap.h"
#include "gralven/util/parallel.h"

namespace gralven::transforms {
namespace {

using P = std::array<double, 3>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// With no structures the whole sill is nugget, so samples at different places are uncorrelated.
// The size of the nugget cancels once covariances are divided by the total sill.
variogram::Variogram nugget_only() { return *variogram::Variogram::make(2.0, {}); }

// The structure has sill 1, so the total sill is 1 + nugget. A nugget of 0.5 therefore caps the
// correlation of two separate samples at 1 / 1.5, about 0.67. The result of make is dereferenced
// unchecked, so callers must pass parameters it accepts.
variogram::Variogram spherical(double range, double nugget = 0.0) {
  return *variogram::Variogram::make(nugget, {{variogram::ModelKind::Spherical, 1.0, range}});
}

// Points lie on the x axis at 0, step, 2 * step and so on, which lets a test choose how many
// neighbours fall within a variogram's range.
std::vector<P> line(std::size_t n, double step = 1.0) {
  std::vector<P> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({static_cast<double>(i) * step, 0.0, 0.0});
  return out;
}

// Strictly increasing from exp(0) = 1, so the first value is the smallest and the last the
// largest. The per-realization test relies on this when it uses values[0] and values[29] as
// cutoffs.
std::vector<double> ramp(std::size_t n) {
  std::vector<double> v;
  // Skewed so that the mean's spread is not symmetric around anything simple.
  for (std::size_t i = 0; i < n; ++i) v.push_back(std::exp(0.05 * static_cast<double>(i)));
  return v;
}

// Sample deviation with divisor n - 1. It needs at least two values, since one value gives 0 / 0.
double stdev(const std::vector<double>& x) {
  double m = 0.0;
  for (double v : x) m += v;
  m /= static_cast<double>(x.size());
  double s = 0.0;
  for (double v : x) s += (v - m) * (v - m);
  return std::sqrt(s / static_cast<double>(x.size() - 1));
}

// Returns an empty Bootstrap after a non-fatal failure, because gtest's fatal assertions can't be
// used in a function that returns a value.
Bootstrap run(const std::vector<P>& pts, const std::vector<double>& values,
              const variogram::Variogram& v, std::uint64_t n, std::uint64_t seed,
              std::vector<double> q = {}, std::vector<double> c = {},
              std::optional<std::vector<double>> w = std::nullopt) {
  // The span views the by-value parameter w, which lives until the function returns and so
  // outlasts the call below.
  std::optional<std::span<const double>> ws;
  if (w) ws = std::span<const double>(*w);
  auto r = spatial_bootstrap(pts, values, ws, v, n, seed, q, c);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : Bootstrap{};
}

TEST(SpatialBootstrap, SameSeedSameResultWhateverThreadsAndCount) {
  // Within one piece of the factor's product, and across several.
  for (const std::size_t n : {std::size_t{60}, std::size_t{600}}) {
    // Spacing 3 against range 40 correlates each sample with up to 13 neighbours on either side
    // (39 < 40), so the factor has real work to do at both sizes.
    const auto pts = line(n, 3.0);
    const auto values = ramp(n);
    const auto v = spherical(40.0, 0.2);
    Bootstrap one, eight;
    {
      // Each limit sits in its own block, so the first is destroyed before the second is set.
      parallel::ThreadLimit limit(1);
      one = run(pts, values, v, 40, 7, {0.1, 0.5}, {2.0});
    }
    {
      parallel::ThreadLimit limit(8);
      eight = run(pts, values, v, 40, 7, {0.1, 0.5}, {2.0});
    }
    // Exact equality is intended. Floating-point sums change with the order of addition, so
    // splitting the work by thread count would show up here.
    EXPECT_EQ(one.means, eight.means);
    EXPECT_EQ(one.quantiles, eight.quantiles);
    EXPECT_EQ(one.above, eight.above);

    // Realization r does not depend on how many the run has.
    const Bootstrap fewer = run(pts, values, v, 5, 7, {0.1, 0.5}, {2.0});
    for (std::size_t r = 0; r < 5; ++r) {
      EXPECT_EQ(fewer.means[r], one.means[r]);
      EXPECT_EQ(fewer.quantiles[r], one.quantiles[r]);
    }
    // Guards against a run that ignores its seed, which would pass the comparisons above.
    const Bootstrap other = run(pts, values, v, 40, 8, {0.1, 0.5}, {2.0});
    EXPECT_NE(other.means, one.means);
  }
}

TEST(SpatialBootstrap, PureNuggetGivesClassicalSpreadAndLongRangeMovesTogether) {
  const std::size_t n = 50;
  const auto pts = line(n, 10.0);
  const auto values = ramp(n);
  // Classical bootstrap: the mean's spread is the population deviation over √n.
  const double sd = stdev(values) * std::sqrt(static_cast<double>(n - 1) / n);
  const double expected = sd / std::sqrt(static_cast<double>(n));

  const Bootstrap nugget = run(pts, values, nugget_only(), 4000, 11);
  ASSERT_EQ(nugget.means.size(), 4000u);
  // A deviation estimated from 4000 roughly normal means has a relative error near 1 / sqrt(8000),
  // or 0.011, so 0.06 leaves more than five of those.
  EXPECT_NEAR(stdev(nugget.means) / expected, 1.0, 0.06);
  double mean_of_means = 0.0;
  for (double m : nugget.means) mean_of_means += m / 4000.0;
  double mean = 0.0;
  for (double x : values) mean += x / static_cast<double>(n);
  // The average of 4000 means has standard error expected / sqrt(4000), and the test allows four
  // of them.
  EXPECT_NEAR(mean_of_means, mean, 4.0 * expected / std::sqrt(4000.0));

  // Ranges far beyond the extent: the samples act as one, so the mean spreads
  // almost as widely as the values themselves.
  const Bootstrap together = run(pts, values, spherical(1e6), 1000, 11);
  EXPECT_GT(stdev(together.means), 0.8 * sd);
}

TEST(SpatialBootstrap, StatisticsOfEachRealization) {
  const auto pts = line(30, 2.0);
  const auto values = ramp(30);
  // The quantiles are deliberately unsorted: results come back in the order asked, so index 0 is
  // the minimum, 1 the maximum and 2 the median. Infinite cutoffs are accepted and give fractions
  // 1 and 0.
  const Bootstrap b = run(pts, values, spherical(10.0, 0.5), 20, 3, {0.0, 1.0, 0.5},
                          {-kInf, kInf, values[0], values[29]});
  ASSERT_EQ(b.means.size(), 20u);
  for (std::size_t r = 0; r < 20; ++r) {
    const double lo = b.quantiles[r][0], hi = b.quantiles[r][1];
    EXPECT_LE(lo, b.quantiles[r][2]);
    EXPECT_LE(b.quantiles[r][2], hi);
    EXPECT_LE(lo, b.means[r]);
    EXPECT_LE(b.means[r], hi);
    EXPECT_EQ(b.above[r][0], 1.0);
    EXPECT_EQ(b.above[r][1], 0.0);
    // The smallest value counts as at or above itself.
    EXPECT_EQ(b.above[r][2], 1.0);
    // Fractions are multiples of 1/n.
    EXPECT_DOUBLE_EQ(std::round(b.above[r][3] * 30.0), b.above[r][3] * 30.0);
  }
}

TEST(SpatialBootstrap, OneSampleAndZeroRealizations) {
  // With one sample each draw is 4.5, whatever the quantile. The cutoff 4.5 counts the value equal
  // to it, giving 1, and 5.0 gives 0.
  const Bootstrap one = run({{1.0, 2.0, 3.0}}, {4.5}, spherical(5.0), 3, 0, {0.0, 0.3, 1.0},
                            {4.5, 5.0});
  for (std::size_t r = 0; r < 3; ++r) {
    EXPECT_EQ(one.means[r], 4.5);
    EXPECT_EQ(one.quantiles[r], (std::vector<double>{4.5, 4.5, 4.5}));
    EXPECT_EQ(one.above[r], (std::vector<double>{1.0, 0.0}));
  }
  // Zero realizations is a valid request, answered with empty lists even though a quantile and a
  // cutoff are asked for.
  const Bootstrap none = run(line(4), ramp(4), spherical(5.0), 0, 0, {0.5}, {1.0});
  EXPECT_TRUE(none.means.empty());
  EXPECT_TRUE(none.quantiles.empty());
  EXPECT_TRUE(none.above.empty());
}

TEST(SpatialBootstrap, ZeroWeightValuesAreNeverDrawn) {
  const auto pts = line(6, 5.0);
  const std::vector<double> values = {5.0, 1.0, 9.0, 3.0, 7.0, 2.0};
  // 9 and 3 carry no weight.
  const Bootstrap b = run(pts, values, nugget_only(), 200, 5, {0.0, 1.0}, {9.0, 3.0},
                          std::vector<double>{1.0, 2.0, 0.0, -0.0, 1.0, 1.0});
  for (std::size_t r = 0; r < 200; ++r) {
    EXPECT_EQ(b.above[r][0], 0.0);
    EXPECT_LE(b.quantiles[r][1], 7.0);
  }
}

TEST(SpatialBootstrap, DuplicateLocationsFactorWithJitter) {
  // Two samples at one place without nugget give two equal rows, so the correlation matrix is
  // singular and an unmodified factorization would meet a zero pivot.
  const std::vector<P> pts = {{0, 0, 0}, {0, 0, 0}, {5, 0, 0}};
  const Bootstrap b = run(pts, {1.0, 2.0, 3.0}, spherical(20.0), 4, 1);
  EXPECT_EQ(b.means.size(), 4u);
}

TEST(SpatialBootstrap, CholeskyFactorsTheCorrelationMatrix) {
  // One panel of the factor, and several with a ragged last one.
  for (const std::size_t n : {std::size_t{5}, std::size_t{300}, std::size_t{611}}) {
    std::vector<P> pts;
    // The third coordinate grows with i, so no two points coincide while the other two wander.
    for (std::size_t i = 0; i < n; ++i)
      pts.push_back({std::fmod(37.0 * static_cast<double>(i), 101.0), 0.5 * static_cast<double>(i % 17),
                     1.5 * static_cast<double>(i)});
    // The nugget adds 0.5 / 1.5 to the diagonal alone, which keeps the smallest eigenvalue at 1/3
    // or more and makes a tolerance of 1e-12 realistic.
    const auto v = spherical(60.0, 0.5);
    auto l = cholesky(pts, v, v.total_sill());
    ASSERT_TRUE(l) << n;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j <= i; ++j) {
        // Storage is row by row, so [j * n + i] with j < i lies above the diagonal and must hold
        // an explicit zero.
        EXPECT_EQ((*l)[j * n + i], i == j ? (*l)[i * n + i] : 0.0);
        double s = 0.0;
        // Entry (i, j) of the factor times its transpose. The sum stops at j because row j is zero
        // beyond its diagonal.
        for (std::size_t k = 0; k <= j; ++k) s += (*l)[i * n + k] * (*l)[j * n + k];
        ASSERT_NEAR(s, v.cov_points(pts[i], pts[j]) / v.total_sill(), 1e-12) << n << ": " << i << ", " << j;
      }
  }
  // Samples out of each other's range: the identity, without a factor.
  const auto apart = line(200, 10.0);
  // Neighbours are 10 apart and the range is 5, so every covariance between different samples is
  // 0. The sill passed is the total sill of this nugget-free variogram.
  auto identity = cholesky(apart, spherical(5.0), 1.0);
  ASSERT_TRUE(identity);
  for (std::size_t i = 0; i < 200; ++i)
    for (std::size_t j = 0; j < 200; ++j) ASSERT_EQ((*identity)[i * 200 + j], i == j ? 1.0 : 0.0);
}

TEST(SpatialBootstrap, RefusesBadInputInOrder) {
  const auto pts = line(3);
  const std::vector<double> values = {1.0, 2.0, 3.0};
  const auto v = spherical(5.0);
  const auto power = *variogram::Variogram::make(
      0.0, {{variogram::ModelKind::Power, 1.0, 1.0}});
  const std::vector<double> good_w = {1.0, 1.0, 1.0};
  struct Case {
    std::vector<P> pts;
    std::vector<double> values;
    std::optional<std::vector<double>> weights;
    std::vector<double> q, c;
    variogram::Variogram v;
    std::string message;
  };
  // Several cases break two rules at once, and the message shows which check runs first: lengths,
  // finite values, weights, quantiles, cutoffs, then the sill. The power model has no finite sill,
  // yet a NaN cutoff beside it is reported instead; an infinite cutoff passes and leaves the sill
  // to be refused.
  const std::vector<Case> cases = {
      {{}, {}, std::nullopt, {}, {}, v, "insufficient data: no samples"},
      {line(2), values, std::nullopt, {}, {}, v,
       "invalid parameters: coords and values differ in length"},
      {pts, {1.0, kNaN, 3.0}, std::nullopt, {}, {}, v, "invalid parameters: values must be finite"},
      {pts, {1.0, kInf, kNaN}, std::vector<double>{}, {}, {}, v,
       "invalid parameters: values must be finite"},
      {pts, values, std::vector<double>{}, {}, {}, v,
       "invalid parameters: weights must match values, be >= 0 and sum above 0"},
      {pts, values, std::vector<double>{1.0, -1.0, 1.0}, {}, {}, v,
       "invalid parameters: weights must match values, be >= 0 and sum above 0"},
      {pts, values, std::vector<double>{1.0, kInf, 1.0}, {}, {}, v,
       "invalid parameters: weights must match values, be >= 0 and sum above 0"},
      {pts, values, std::vector<double>{0.0, -0.0, 0.0}, {2.0}, {}, v,
       "invalid parameters: weights must match values, be >= 0 and sum above 0"},
      {pts, values, good_w, {0.5, 1.5}, {kNaN}, v,
       "invalid parameters: quantiles must be within [0, 1]"},
      {pts, values, good_w, {kNaN}, {}, v, "invalid parameters: quantiles must be within [0, 1]"},
      {pts, values, good_w, {1.0}, {kNaN}, power,
       "invalid parameters: cutoffs must not be NaN"},
      {pts, values, good_w, {}, {kInf}, power,
       "invalid parameters: the variogram needs a finite, positive sill"},
      {pts, values, std::nullopt, {}, {}, variogram::Variogram(),
       "invalid parameters: the variogram needs a finite, positive sill"},
  };
  for (const Case& c : cases) {
    std::optional<std::span<const double>> ws;
    if (c.weights) ws = std::span<const double>(*c.weights);
    auto r = spatial_bootstrap(c.pts, c.values, ws, c.v, 2, 0, c.q, c.c);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace gralven::transforms
