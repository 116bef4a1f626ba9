/*
 * Tests the recovery above a cutoff computed from a Hermite expansion of the grade distribution:
 * tonnage, metal, mean grade and benefit. A lognormal distribution supplies closed-form answers to
 * compare with. Further tests pin the results at and beyond both ends of the distribution, and
 * check that a whole curve agrees with single cutoffs and that blocks compare with points as
 * expected.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "gralven/transforms/anamorphosis.h"
#include "gralven/transforms/hermite.h"
#include "gralven/transforms/normal.h"
#include "gralven/transforms/selectivity.h"

namespace gralven::transforms {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// exp(σY) to degree K: coefficients e^{σ²/2}·(−σ)^k/√k!.
HermiteAnamorphosis lognormal(double sigma, std::size_t degree) {
  std::vector<double> c(degree + 1);
  double term = std::exp(sigma * sigma / 2.0);
  for (std::size_t k = 0; k <= degree; ++k) {
    c[k] = term;
    // Each coefficient comes from the one before, so no factorial is formed. For σ = 0.5 the first
    // three are about 1.1331, -0.5666 and 0.2003.
    term *= -sigma / std::sqrt(double(k + 1));
  }
  return HermiteAnamorphosis::from_coefficients(c);
}

TEST(Selectivity, LognormalCurve) {
  // Tonnage P(Z > z) = 1 − Φ(ln z/σ), metal E[Z; Z > z] = e^{σ²/2}·Φ(σ − ln z/σ).
  const double sigma = 0.5;
  const auto a = lognormal(sigma, 30);
  for (const double z : {0.4, 0.8, 1.0, 1.3, 2.0, 3.5}) {
    const Recovery r = selectivity::recovery(a, z);
    const double y = std::log(z) / sigma;
    EXPECT_EQ(r.cutoff, z);
    EXPECT_NEAR(r.tonnage, 1.0 - phi(y), 1e-6) << z;
    EXPECT_NEAR(r.metal, std::exp(sigma * sigma / 2) * phi(sigma - y), 1e-6) << z;
    EXPECT_DOUBLE_EQ(r.mean_grade, r.metal / r.tonnage);
    EXPECT_DOUBLE_EQ(r.benefit, r.metal - z * r.tonnage);
    // The metal is the sum of the coefficients' upper-tail integrals.
    const double yc = a.forward(z);
    double q = 0.0;
    for (std::size_t k = 0; k < a.coefficients.size(); ++k)
      q += a.coefficients[k] * hermite::upper_tail_integral(k, yc);
    // Both sides use the same truncated expansion, so only rounding may separate them. The closed
    // form above gets 1e-6 because it also includes the terms beyond degree 30.
    EXPECT_NEAR(r.metal, q, 1e-14);
  }
}

// The ends are exact: a cutoff at z_min already keeps everything and one at z_max keeps nothing.
// With no tonnage the mean grade is NaN, while the benefit is 0. For a cutoff of minus infinity
// the expected benefit is plus infinity.
TEST(Selectivity, Ends) {
  const auto a = lognormal(0.8, 20);
  const double mean = a.coefficients[0];
  for (const double z : {a.z_min, a.z_min - 1.0, -inf}) {
    const Recovery r = selectivity::recovery(a, z);
    EXPECT_EQ(r.tonnage, 1.0);
    EXPECT_EQ(r.metal, mean);
    EXPECT_EQ(r.mean_grade, mean);
    EXPECT_EQ(r.benefit, mean - z);
  }
  for (const double z : {a.z_max, a.z_max + 5.0}) {
    const Recovery r = selectivity::recovery(a, z);
    EXPECT_EQ(r.tonnage, 0.0);
    EXPECT_EQ(r.metal, 0.0);
    EXPECT_TRUE(std::isnan(r.mean_grade));
    EXPECT_EQ(r.benefit, 0.0);
  }
}

TEST(Selectivity, GradeTonnage) {
  const auto point = lognormal(0.8, 20);
  const auto block = point.block(0.8);
  std::vector<double> cutoffs;
  for (int i = 0; i <= 40; ++i) cutoffs.push_back(0.1 * i);
  const auto curve = selectivity::grade_tonnage(point, cutoffs);
  ASSERT_EQ(curve.size(), cutoffs.size());
  for (std::size_t i = 0; i < curve.size(); ++i) {
    EXPECT_EQ(curve[i], selectivity::recovery(point, cutoffs[i]));
    // Metal falls along with tonnage only because the cutoffs start at 0, so each step drops
    // grades that are not negative. Below zero, raising the cutoff would increase the metal.
    if (i > 0) {
      EXPECT_LE(curve[i].tonnage, curve[i - 1].tonnage) << i;
      EXPECT_LE(curve[i].metal, curve[i - 1].metal) << i;
    }
  }
  // Unsorted cutoffs keep their order.
  const std::vector<double> shuffled = {2.0, 0.5, 1.0};
  const auto out = selectivity::grade_tonnage(point, shuffled);
  for (std::size_t i = 0; i < shuffled.size(); ++i) EXPECT_EQ(out[i].cutoff, shuffled[i]);
  EXPECT_TRUE(selectivity::grade_tonnage(point, {}).empty());

  // Blocks share the mean; above a high cutoff they have less tonnage.
  EXPECT_EQ(selectivity::recovery(block, -inf).metal, selectivity::recovery(point, -inf).metal);
  EXPECT_LT(selectivity::recovery(block, 3.0).tonnage, selectivity::recovery(point, 3.0).tonnage);
}

}  // namespace
}  // namespace gralven::transforms
