/*
 * Checks the tools that move statistics from point samples to blocks. A variogram averaged over a
 * block's points gives a correlation, from which change_of_support finds the coefficient r and the
 * matching block anamorphosis. The variance corrections shrink a set of values toward its mean,
 * and the scale functions group samples into cells or split a block into smaller ones. Several
 * error cases break two rules at once to fix which check comes first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gralven/transforms/anamorphosis.h"
#include "gralven/transforms/dgm.h"
#include "gralven/transforms/scale.h"
#include "gralven/transforms/support.h"
#include "gralven/variogram/composite.h"

namespace gralven::transforms {
namespace {

using variogram::ModelKind;
using variogram::Variogram;
using Weights = std::optional<std::span<const double>>;
// Inside this namespace the plain name nan now means this constant and hides the C library
// function of the same name.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// The sill is that of the spherical part alone; the total sill is nugget plus sill, for example
// 0.25 + 0.75 = 1.
Variogram spherical(double nugget, double sill, double range) {
  auto v = Variogram::make(nugget, {{ModelKind::Spherical, sill, range}});
  EXPECT_TRUE(v);
  return *v;
}

HermiteAnamorphosis lognormal(double sigma, std::size_t degree) {
  std::vector<double> c(degree + 1);
  double term = std::exp(sigma * sigma / 2.0);
  for (std::size_t k = 0; k <= degree; ++k) {
    c[k] = term;
    // Each coefficient follows from the one before, which avoids computing factorials: c_k =
    // exp(sigma² / 2) * (-sigma)^k / sqrt(k!). For sigma = 0.7 the series starts 1.278, -0.894,
    // 0.443.
    term *= -sigma / std::sqrt(double(k + 1));
  }
  return HermiteAnamorphosis::from_coefficients(c);
}

double correlation(const Variogram& v, dgm::Point size, dgm::Counts counts,
                   dgm::Point centre = {0, 0, 0}) {
  auto r = dgm::block_average_correlation(v, centre, size, counts);
  EXPECT_TRUE(r) << r.error().message();
  // NaN after a failure makes the caller's numeric comparison fail as well, instead of letting a
  // made-up number pass.
  return r ? *r : nan;
}

TEST(Dgm, BlockAverageCorrelation) {
  const auto sph = spherical(0.0, 1.0, 20.0);
  // Two points 5 apart: C(5) = 1 − (1.5·0.25 − 0.5·0.25³).
  const double c5 = 1.0 - (1.5 * 0.25 - 0.5 * 0.25 * 0.25 * 0.25);
  // The 2 x 2 ordered pairs are two of a point with itself, each worth 1, and two at distance 5,
  // each worth c5 = 0.6328125. The average is about 0.8164.
  EXPECT_DOUBLE_EQ(correlation(sph, {10, 4, 2}, {2, 1, 1}), (2.0 + 2.0 * c5) / 4.0);
  // Counts of 0 count as 1; the centre does not matter.
  EXPECT_DOUBLE_EQ(correlation(sph, {10, 4, 2}, {2, 0, 0}, {100, -7, 3}), (2.0 + 2.0 * c5) / 4.0);
  // One point per axis: C(0) without nugget over the total sill.
  EXPECT_EQ(correlation(sph, {10, 10, 10}, {1, 1, 1}), 1.0);
  EXPECT_DOUBLE_EQ(correlation(spherical(0.25, 0.75, 20.0), {10, 10, 10}, {0, 0, 0}), 0.75);
  // Pure nugget: 0 for any block; larger blocks correlate less.
  auto nugget = Variogram::make(1.0, {});
  ASSERT_TRUE(nugget);
  EXPECT_EQ(correlation(*nugget, {1, 1, 1}, {1, 1, 1}), 0.0);
  EXPECT_EQ(correlation(*nugget, {30, 30, 5}, {4, 4, 1}), 0.0);
  const double small = correlation(sph, {5, 5, 5}, {4, 4, 1});
  const double large = correlation(sph, {30, 30, 5}, {4, 4, 1});
  EXPECT_GT(small, large);
  EXPECT_GT(large, 0.0);
  EXPECT_LT(small, 1.0);
  // Degenerate sills give 0, not NaN.
  EXPECT_EQ(correlation(Variogram(), {5, 5, 5}, {2, 2, 1}), 0.0);

  // 101 * 100 = 10100 points is just over the limit.
  auto many = dgm::block_average_correlation(sph, {0, 0, 0}, {1, 1, 1}, {101, 100, 1});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(),
            "invalid parameters: block discretisation must have at most 10000 points");
  // The product is 2^120, which wraps to 0 in 64-bit arithmetic and would slip under the limit, so
  // the check must not rely on a plain product.
  auto huge = dgm::block_average_correlation(sph, {0, 0, 0}, {1, 1, 1},
                                             {1ULL << 40, 1ULL << 40, 1ULL << 40});
  ASSERT_FALSE(huge);
}

TEST(Dgm, ChangeOfSupport) {
  const auto point = lognormal(0.7, 25);
  const auto sph = spherical(0.0, 1.0, 40.0);
  const dgm::Point size = {20, 20, 5};
  auto cos = dgm::change_of_support(point, sph, {0, 0, 0}, size, {4, 4, 1});
  ASSERT_TRUE(cos) << cos.error().message();
  const double rho = correlation(sph, size, {4, 4, 1});
  // The block variance that r has to reproduce: the sum of c_k² * rho^k. It starts at k = 1
  // because c_0 is the mean, which change of support must leave alone.
  double target = 0.0;
  for (std::size_t k = 1; k < point.coefficients.size(); ++k)
    target += point.coefficients[k] * point.coefficients[k] * std::pow(rho, double(k));
  EXPECT_GT(cos->r, 0.0);
  EXPECT_LT(cos->r, 1.0);
  EXPECT_GE(cos->r, rho);  // r² ≥ ρ since the block variance decreases term by term
  EXPECT_NEAR(cos->block.variance(), target, 1e-10);
  // The returned block must be exactly what the returned r produces, so the two fields cannot
  // drift apart.
  EXPECT_EQ(cos->block, point.block(cos->r));
  EXPECT_EQ(cos->block.coefficients[0], point.coefficients[0]);

  // One point per block and no nugget: ρ = 1, r = 1, the point anamorphosis.
  auto same = dgm::change_of_support(point, sph, {0, 0, 0}, size, {1, 1, 1});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->r, 1.0);
  EXPECT_EQ(same->block, point);

  // Pure nugget: T = 0, so the bisection runs to its lower end.
  auto nugget = Variogram::make(1.0, {});
  auto flat = dgm::change_of_support(point, *nugget, {0, 0, 0}, size, {4, 4, 1});
  ASSERT_TRUE(flat);
  // A bisection only approaches 0, so r is bounded by a small number here and not compared with 0.
  EXPECT_LT(flat->r, 1e-11);
  EXPECT_NEAR(flat->block.variance(), 0.0, 1e-20);

  // A constant anamorphosis, or a single coefficient, keeps r = 1.
  for (const auto& constant : {HermiteAnamorphosis::from_coefficients({2.0, 0.0, 0.0}),
                               HermiteAnamorphosis::from_coefficients({2.0})}) {
    // Without variance both sides of the equation are 0 for any r, so the result has to be fixed
    // as a special case and not searched for.
    auto r = dgm::change_of_support(constant, sph, {0, 0, 0}, size, {4, 4, 1});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->r, 1.0);
  }
}

TEST(Dgm, ChangeOfSupportErrors) {
  const auto point = lognormal(0.5, 10);
  const auto sph = spherical(0.0, 1.0, 40.0);
  for (const dgm::Point size : {dgm::Point{0, 1, 1}, dgm::Point{1, -1, 1}, dgm::Point{1, 1, 0}}) {
    auto r = dgm::change_of_support(point, sph, {0, 0, 0}, size, {4, 4, 1});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid parameters: block size must be positive on every axis");
  }
  // The size is checked before the discretisation.
  auto both = dgm::change_of_support(point, sph, {0, 0, 0}, {0, 1, 1}, {1000, 1000, 1});
  ASSERT_FALSE(both);
  // detail() is the bare text, while message() puts the error category in front of it.
  EXPECT_EQ(both.error().detail(), "block size must be positive on every axis");
  auto many = dgm::change_of_support(point, sph, {0, 0, 0}, {1, 1, 1}, {1000, 1000, 1});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().detail(), "block discretisation must have at most 10000 points");
}

TEST(Support, WeightedMeanVariance) {
  const std::vector<double> values = {1.0, 2.0, 6.0};
  auto plain = support::weighted_mean_variance(values, std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->mean, 3.0);
  // The squared deviations from 3 are 4, 1 and 9, which sum to 14.
  EXPECT_DOUBLE_EQ(plain->variance, 14.0 / 3.0);  // divisor n, not n − 1
  const std::vector<double> ones = {1.0, 1.0, 1.0};
  auto weighted = support::weighted_mean_variance(values, ones);
  ASSERT_TRUE(weighted);
  EXPECT_EQ(*weighted, *plain);
  // The zero weight removes the 2.0, leaving 1 and 6 with equal weight: mean 3.5, and both
  // deviations are 2.5, so the variance is 6.25.
  const std::vector<double> w = {2.0, 0.0, 2.0};
  auto skewed = support::weighted_mean_variance(values, w);
  ASSERT_TRUE(skewed);
  EXPECT_EQ(skewed->mean, 3.5);
  EXPECT_EQ(skewed->variance, 6.25);

  struct Case {
    std::vector<double> values;
    std::optional<std::vector<double>> weights;
    std::string message;
  };
  // A single zero weight is allowed, but an all-zero set is not. The weights 1, -1, 5 have a
  // positive sum and are still refused, so each weight is checked and not only the total.
  const std::vector<Case> cases = {
      {{}, std::nullopt, "insufficient data: no values"},
      {{}, std::vector<double>{}, "insufficient data: no values"},
      {values, std::vector<double>{1.0}, "invalid parameters: weights length mismatch"},
      {values, std::vector<double>{1.0, -1.0, 5.0}, "invalid parameters: weights must be \u2265 0"},
      {values, std::vector<double>{0.0, 0.0, 0.0}, "invalid parameters: weights sum \u2264 0"},
  };
  for (const Case& c : cases) {
    Weights ws;
    // The span only views the weights held in c, which stay alive for the whole call.
    if (c.weights) ws = std::span<const double>(*c.weights);
    auto r = support::weighted_mean_variance(c.values, ws);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Support, Corrections) {
  // All values are non-negative and their mean is positive, as the indirect correction requires,
  // so both methods can run on the same data.
  const std::vector<double> values = {0.5, 1.0, 2.0, 4.0, 0.0, 8.5};
  const std::vector<double> w = {1.0, 2.0, 1.0, 0.5, 1.0, 0.25};
  using Fn = TransformResult<std::vector<double>> (*)(std::span<const double>, Weights, double);
  // The two corrections share one signature, so each property below is tested on both, with and
  // without weights.
  for (Fn correct :
       {Fn(&support::affine_correction), Fn(&support::indirect_lognormal_correction)}) {
    for (const Weights weights : {Weights(), Weights(w)}) {
      auto before = support::weighted_mean_variance(values, weights);
      // f = 1 leaves the values (up to rounding); f = 0 gives the mean.
      auto same = correct(values, weights, 1.0);
      ASSERT_TRUE(same) << same.error().message();
      for (std::size_t i = 0; i < values.size(); ++i) EXPECT_NEAR((*same)[i], values[i], 1e-12);
      auto flat = correct(values, weights, 0.0);
      ASSERT_TRUE(flat);
      for (const double v : *flat) EXPECT_NEAR(v, before->mean, 1e-12);
      // In between the mean stays and the variance shrinks, order kept.
      auto half = correct(values, weights, 0.4);
      ASSERT_TRUE(half);
      auto after = support::weighted_mean_variance(*half, weights);
      EXPECT_NEAR(after->mean, before->mean, 1e-12);
      EXPECT_LT(after->variance, before->variance);
      EXPECT_GT(after->variance, 0.0);
      // Neighbouring entries must compare the same way before and after, so a rise stays a rise
      // and a fall does not turn into one.
      for (std::size_t i = 0; i + 1 < values.size(); ++i)
        EXPECT_EQ(values[i] < values[i + 1], (*half)[i] < (*half)[i + 1]);
    }
  }
  // The affine correction keeps exactly the fraction f of the variance.
  auto affine = support::affine_correction(values, w, 0.4);
  // Only the affine method is held to the exact fraction; the loop above merely asks both for a
  // smaller, positive variance.
  EXPECT_NEAR(support::weighted_mean_variance(*affine, w)->variance,
              0.4 * support::weighted_mean_variance(values, w)->variance, 1e-12);
  // The indirect correction keeps 0 at 0 and maps equal values to a copy.
  auto lognormal = support::indirect_lognormal_correction(values, std::nullopt, 0.4);
  EXPECT_EQ((*lognormal)[4], 0.0);
  const std::vector<double> equal = {3.0, 3.0, 3.0};
  // Compared without tolerance, so equal values must come back untouched and not pass through
  // rounding steps.
  EXPECT_EQ(*support::indirect_lognormal_correction(equal, std::nullopt, 0.3), equal);
}

TEST(Support, CorrectionErrors) {
  const std::vector<double> values = {1.0, 2.0};
  struct Case {
    double f;
    std::string got;
  };
  // The list also fixes how the rejected number is printed: 1e-20 - 1.0 rounds to exactly -1, and
  // 2e20 is written out in full with no exponent.
  for (const Case& c : std::vector<Case>{{-0.5, "-0.5"},
                                         {1.25, "1.25"},
                                         {nan, "NaN"},
                                         {inf, "inf"},
                                         {1e-20 - 1.0, "-1"},
                                         {2e20, "200000000000000000000"}}) {
    const std::string expected =
        "invalid parameters: variance reduction factor must be in [0, 1], got " + c.got;
    EXPECT_EQ(support::affine_correction(values, std::nullopt, c.f).error().message(), expected);
    EXPECT_EQ(support::indirect_lognormal_correction(values, std::nullopt, c.f).error().message(),
              expected);
  }
  // The factor is checked before the values; mean-variance errors pass through.
  EXPECT_EQ(support::affine_correction({}, std::nullopt, 2.0).error().detail(),
            "variance reduction factor must be in [0, 1], got 2");
  EXPECT_EQ(support::affine_correction({}, std::nullopt, 0.5).error().message(),
            "insufficient data: no values");
  const std::vector<double> bad_w = {1.0, -1.0};
  EXPECT_EQ(support::indirect_lognormal_correction(values, bad_w, 0.5).error().detail(),
            "weights must be \u2265 0");

  const std::string requires_text =
      "invalid parameters: indirect lognormal correction requires non-negative values with a "
      "positive mean";
  // One negative value among a positive mean, a mean of exactly 0, and all values negative: each
  // breaks the requirement in its own way.
  for (const auto& v : {std::vector<double>{1.0, -0.5, 3.0}, std::vector<double>{0.0, 0.0},
                        std::vector<double>{-1.0, -2.0}})
    EXPECT_EQ(support::indirect_lognormal_correction(v, std::nullopt, 0.5).error().message(),
              requires_text);
}

TEST(Scale, Upscale) {
  const std::vector<scale::Point> coords = {{1.0, 0.0, 0.0},  {12.0, 3.0, 0.0}, {14.0, 9.0, 0.5},
                                            {0.0, 55.0, 0.0}, {10.0, 0.0, 0.0}, {-0.5, 0.0, 0.0}};
  const std::vector<double> values = {1.0, 2.0, 4.0, 7.0, 9.0, 5.0};
  auto blocks = scale::upscale(coords, values, {10, 10, 10}, {0, 0, 0});
  ASSERT_TRUE(blocks) << blocks.error().message();
  // Sorted by centre x first: cell (0, 5, 0) before (1, 0, 0); a boundary
  // sample (x = 10) goes to the upper cell; x = −0.5 to cell −1.
  const std::vector<scale::CoarseBlock> expected = {
      {{-5.0, 5.0, 5.0}, 5.0, 1},
      {{5.0, 5.0, 5.0}, 1.0, 1},
      {{5.0, 55.0, 5.0}, 7.0, 1},
      {{15.0, 5.0, 5.0}, 5.0, 3},
  };
  EXPECT_EQ(*blocks, expected);

  auto empty = scale::upscale({}, {}, {1, 1, 1}, {0, 0, 0});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  const std::vector<scale::Point> two = {{0.1, 0.1, 0.1}, {0.2, 0.2, 0.2}};
  const std::vector<double> with_nan = {1.0, nan};
  auto poisoned = scale::upscale(two, with_nan, {1, 1, 1}, {0, 0, 0});
  ASSERT_EQ(poisoned->size(), 1U);
  // A NaN value is not skipped: it makes the cell's mean NaN and still counts as a sample.
  EXPECT_TRUE(std::isnan((*poisoned)[0].mean));
  EXPECT_EQ((*poisoned)[0].count, 2U);

  // Far-off coordinates saturate the index instead of overflowing.
  const std::vector<scale::Point> far = {{1e300, 0, 0}};
  const std::vector<double> one = {1.0};
  auto saturated = scale::upscale(far, one, {1, 1, 1}, {0, 0, 0});
  ASSERT_TRUE(saturated);
  // The index stops at the largest 64-bit signed integer. As a double that rounds to 2^63, where
  // adding 0.5 changes nothing.
  EXPECT_EQ((*saturated)[0].center[0], 9223372036854775807.0 + 0.5);

  EXPECT_EQ(scale::upscale(two, one, {1, 1, 1}, {0, 0, 0}).error().message(),
            "invalid parameters: length mismatch");
  // The lengths are checked before the cell size.
  for (const scale::Point size :
       {scale::Point{0, 1, 1}, scale::Point{1, -2, 1}, scale::Point{1, 1, 0}})
    EXPECT_EQ(scale::upscale(two, values, size, {0, 0, 0}).error().message(),
              "invalid parameters: length mismatch");
  // With matching lengths the same three sizes now reach the size check, where one axis that is
  // zero or negative is enough to fail.
  const std::vector<double> two_values = {1.0, 2.0};
  for (const scale::Point size :
       {scale::Point{0, 1, 1}, scale::Point{1, -2, 1}, scale::Point{1, 1, 0}})
    EXPECT_EQ(scale::upscale(two, two_values, size, {0, 0, 0}).error().message(),
              "invalid parameters: block_size must be > 0");
}

TEST(Scale, Downscale) {
  auto one = scale::downscale({3, 4, 5}, {10, 10, 10}, {1, 1, 1}, 2.5);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1U);
  // A refinement of 1 on every axis returns the block itself, with its centre and value unchanged.
  EXPECT_EQ((*one)[0].first, (scale::Point{3, 4, 5}));
  EXPECT_EQ((*one)[0].second, 2.5);

  auto split = scale::downscale({0, 0, 0}, {10, 2, 2}, {2, 1, 2}, 7.0);
  ASSERT_TRUE(split);
  // Sub-cells are 10 / 2 = 5 wide in x and 2 / 2 = 1 in z, so their centres sit at ±2.5 and ±0.5.
  // The order matters: z changes fastest and x slowest.
  const std::vector<scale::Point> centres = {
      {-2.5, 0, -0.5}, {-2.5, 0, 0.5}, {2.5, 0, -0.5}, {2.5, 0, 0.5}};
  ASSERT_EQ(split->size(), centres.size());
  for (std::size_t i = 0; i < centres.size(); ++i) {
    EXPECT_EQ((*split)[i].first, centres[i]) << i;
    // Each sub-cell gets the block's full value, which is copied and not divided among them.
    EXPECT_EQ((*split)[i].second, 7.0);
  }

  for (const std::array<std::uint64_t, 3> r :
       {std::array<std::uint64_t, 3>{0, 1, 1}, {1, 0, 1}, {1, 1, 0}})
    EXPECT_EQ(scale::downscale({0, 0, 0}, {1, 1, 1}, r, 1.0).error().message(),
              "invalid parameters: refine must be \u2265 1 per axis");
  // The first product is 1e8, ten times the limit. The second is 2^126, which wraps to 0 in 64
  // bits, so overflow has to be caught as well.
  for (const std::array<std::uint64_t, 3> r :
       {std::array<std::uint64_t, 3>{10000, 10000, 1}, {1ULL << 62, 1ULL << 62, 4}})
    EXPECT_EQ(scale::downscale({0, 0, 0}, {1, 1, 1}, r, 1.0).error().message(),
              "invalid parameters: refine must give at most 10000000 sub-cells");
}

}  // namespace
}  // namespace gralven::transforms
