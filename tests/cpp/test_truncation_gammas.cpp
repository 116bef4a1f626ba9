// Indicator semivariograms implied by a truncation rule, and the fit of the
// latent variograms' ranges.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "gralven/simulation/indicator_variogram.h"
#include "gralven/transforms/normal.h"

namespace gralven::simulation::pgs {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
using variogram::Experimental;
using variogram::Variogram;

// The sill is 1 with no nugget, so the covariance at a lag is also the correlation there.
Variogram spherical(double range) {
  return *Variogram::make(0.0, {variogram::Structure{variogram::ModelKind::Spherical, 1.0, range}});
}

// Field 0 cut into facies 2 and a split of field 1 into facies 0 and 1.
TruncationRule two_fields(const std::vector<double>& p) {
  // Facies 2 takes the lower p[2] of field 0. Facies 0 and 1 share the rest through field 1, so
  // their indicators depend on both correlations.
  return Hierarchy::split(0, {Hierarchy::leaf(2), Hierarchy::split(1, {Hierarchy::leaf(0), Hierarchy::leaf(1)})})
      .rule(p);
}

TEST(IndicatorGammas, LimitsOfTheCorrelation) {
  const std::vector<double> p{0.3, 0.2, 0.5};
  const TruncationRule rule = two_fields(p);
  // With independent fields, two locations share facies f with probability p squared, which leaves
  // p(1 - p): 0.21, 0.16 and 0.25 here. With correlation 1 both locations have the same facies and
  // the semivariogram is 0.
  const auto independent = indicator_gammas(rule, std::vector<double>{0.0, 0.0}, 3);
  const auto same = indicator_gammas(rule, std::vector<double>{1.0, 1.0}, 3);
  for (std::size_t f = 0; f < 3; ++f) {
    EXPECT_NEAR(independent[f], p[f] * (1 - p[f]), 1e-9) << f;
    EXPECT_NEAR(same[f], 0.0, 1e-6) << f;
  }
  // Between the limits the semivariogram grows as the correlation falls.
  const auto mid = indicator_gammas(rule, std::vector<double>{0.5, 0.5}, 3);
  for (std::size_t f = 0; f < 3; ++f) {
    EXPECT_GT(mid[f], same[f]);
    EXPECT_LT(mid[f], independent[f]);
  }
  // Codes at or above n_facies are skipped; a facies without regions is 0.
  const auto fewer = indicator_gammas(rule, std::vector<double>{0.0, 0.0}, 2);
  EXPECT_EQ(fewer.size(), 2u);
  EXPECT_NEAR(fewer[0], independent[0], 1e-15);
  // The rule has no region for code 3, so its entry stays at 0 while the result still has four
  // entries.
  EXPECT_EQ(indicator_gammas(rule, std::vector<double>{0.0, 0.0}, 4)[3], 0.0);
  // Below -1 the integral's limit is clamped: a finite value.
  EXPECT_TRUE(std::isfinite(indicator_gammas(rule, std::vector<double>{-2.0, -1.0}, 3)[0]));
}

TEST(IndicatorGammas, BivariateNormal) {
  using transforms::phi;
  // Without correlation the joint probability is the product of the two marginals. An infinite
  // limit removes its variable and leaves the other marginal.
  EXPECT_DOUBLE_EQ(bivariate_normal(0.3, -0.2, 0.0), phi(0.3) * phi(-0.2));
  EXPECT_DOUBLE_EQ(bivariate_normal(kInf, 0.4, 0.7), phi(0.4));
  // P(X <= 0, Y <= 0) = 1/4 + asin(rho) / (2 pi).
  for (double rho : {-0.8, -0.3, 0.5, 0.9})
    EXPECT_NEAR(bivariate_normal(0.0, 0.0, rho), 0.25 + std::asin(rho) / (2 * M_PI), 1e-10) << rho;
  // At correlation 1 both variables are the same, so the joint probability is the single marginal.
  // This is the end point of the correlation range.
  EXPECT_NEAR(bivariate_normal(0.7, 0.7, 1.0), phi(0.7), 1e-9);
}

// Builds noise-free data from the same indicator_gammas that the rule implies, so a fit can
// recover the range. It passes one correlation per lag and therefore needs a rule with a single
// field.
Experimental experimental_of(const TruncationRule& rule, double range, std::size_t facies,
                             const std::vector<double>& lags) {
  Experimental e;
  const Variogram v = spherical(range);
  // Past the range the covariance is 0, so those lags carry the plateau p(1 - p).
  for (double h : lags) {
    const double rho = v.cov(h) / v.total_sill();
    e.lags.push_back(h);
    e.gammas.push_back(indicator_gammas(rule, std::vector<double>{rho}, 3)[facies]);
    e.counts.push_back(100);
  }
  return e;
}

TEST(FitLatent, RecoversTheRangeThatMadeTheData) {
  const std::vector<double> p{0.3, 0.2, 0.5};
  const TruncationRule rule = ordered(3).rule(p);
  const std::vector<double> lags{2, 4, 6, 8, 10, 12, 15, 20, 25};
  // The middle facies has no data and must be skipped, leaving facies 0 and 2 to fix the range.
  std::vector<std::optional<Experimental>> e{experimental_of(rule, 18.0, 0, lags), std::nullopt,
                                             experimental_of(rule, 18.0, 2, lags)};
  // The start is a third of the true range, so the fit has to find a factor of 3.
  const std::vector<Variogram> start{spherical(6.0)};
  auto fitted = fit_latent(rule, start, e);
  ASSERT_TRUE(fitted.has_value());
  EXPECT_NEAR(fitted->at(0).structures()[0].range, 18.0, 0.05);
}

TEST(FitLatent, FactorsStayWithinTheirBounds) {
  const TruncationRule rule = ordered(2).rule(std::vector<double>{0.5, 0.5});
  Experimental flat;
  flat.lags = {1.0, 2.0};
  // With proportions of one half the plateau is 0.5 x 0.5 = 0.25, already reached at lag 1. That
  // calls for a range of at most 1, a factor of 0.01 from 100, but the lower bound stops the
  // factor at 1/50, a range of 2.
  flat.gammas = {0.25, 0.25};  // every lag as if uncorrelated: the ranges shrink
  flat.counts = {10, 10};
  std::vector<std::optional<Experimental>> e{flat, std::nullopt};
  const auto fitted = *fit_latent(rule, std::vector<Variogram>{spherical(100.0)}, e);
  const double factor = fitted[0].structures()[0].range / 100.0;
  EXPECT_GE(factor, 1.0 / 50.0 - 1e-12);
  EXPECT_LE(factor, 50.0 + 1e-9);
}

TEST(FitLatent, Errors) {
  const TruncationRule rule = two_fields({0.3, 0.2, 0.5});
  // The rule has two fields but gets one variogram, and this is reported before the experimental
  // data are judged.
  std::vector<std::optional<Experimental>> none{std::nullopt};
  EXPECT_EQ(fit_latent(rule, std::vector<Variogram>{spherical(5.0)}, none).error().message(),
            "invalid parameters: one variogram per latent field");
  // Zero variograms match the zero fields of an empty rule, yet that is refused as well.
  EXPECT_EQ(fit_latent(TruncationRule{}, std::vector<Variogram>{}, none).error().message(),
            "invalid parameters: one variogram per latent field");
  Experimental unusable;
  // Each lag is unusable for its own reason: no pairs at the first, a NaN distance at the second
  // and an infinite semivariogram at the third. Nothing remains to fit.
  unusable.lags = {1.0, std::nan(""), 3.0};
  unusable.gammas = {0.1, 0.1, kInf};
  unusable.counts = {0, 5, 5};
  std::vector<std::optional<Experimental>> e{unusable, std::nullopt, std::nullopt};
  EXPECT_EQ(fit_latent(rule, std::vector<Variogram>{spherical(5.0), spherical(5.0)}, e).error().message(),
            "insufficient data: no experimental indicator semivariogram to fit");
}

}  // namespace
}  // namespace gralven::simulation::pgs
