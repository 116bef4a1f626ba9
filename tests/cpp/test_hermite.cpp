/*
 * Checks normalized Hermite polynomials, their integrals against the Gaussian density, and an
 * integer power function. Results are held against closed forms, finite differences and Simpson
 * quadrature, so that each formula is confirmed by a second route. Exact comparison is used where
 * the result must be exact or the order of operations is fixed, and a tolerance elsewhere.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "gralven/transforms/hermite.h"

namespace gralven::transforms::hermite {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(Hermite, PolynomialValues) {
  EXPECT_EQ(polynomials(0, 3.7), std::vector<double>{1.0});
  // Degree 0 is the constant 1 and must not depend on y, not even when y is NaN.
  EXPECT_EQ(polynomials(0, nan), std::vector<double>{1.0});
  EXPECT_EQ(polynomials(1, 2.0), (std::vector<double>{1.0, -2.0}));
  // H_k = (−1)^k He_k / √k! with the probabilists' polynomials He_k.
  for (const double y : {-2.5, -1.0, 0.0, 0.3, 2.0}) {
    const auto h = polynomials(4, y);
    ASSERT_EQ(h.size(), 5U);
    EXPECT_NEAR(h[2], (y * y - 1.0) / std::sqrt(2.0), 1e-14);
    EXPECT_NEAR(h[3], -(y * y * y - 3.0 * y) / std::sqrt(6.0), 1e-14);
    EXPECT_NEAR(h[4], (y * y * y * y - 6.0 * y * y + 3.0) / std::sqrt(24.0), 1e-13);
  }
  // The recurrence step in its fixed order: (−y·H_1)/√2 − √(1/2)·H_0.
  const auto h = polynomials(2, 2.0);
  EXPECT_EQ(h[2], (-2.0 * -2.0) / std::sqrt(2.0) - std::sqrt(0.5) * 1.0);
}

TEST(Hermite, OrthonormalUnderGaussianDensity) {
  // Composite Simpson's rule on [−12, 12]; the density is negligible beyond.
  constexpr int kDegree = 12;
  // Simpson's rule needs an even number of steps; 24000 over a width of 24 gives a step of 0.001.
  constexpr int kSteps = 24000;
  const double a = -12.0, step = 24.0 / kSteps;
  std::vector<std::vector<double>> gram(kDegree + 1, std::vector<double>(kDegree + 1, 0.0));
  for (int i = 0; i <= kSteps; ++i) {
    const double y = a + step * i;
    // Simpson weights run 1, 4, 2, 4, ..., 4, 1; the common factor step / 3 is applied once, in
    // the comparison.
    const double weight = (i == 0 || i == kSteps) ? 1.0 : (i % 2 == 1 ? 4.0 : 2.0);
    const auto h = polynomials(kDegree, y);
    const double g = density(y);
    for (int j = 0; j <= kDegree; ++j)
      for (int k = 0; k <= kDegree; ++k) gram[j][k] += weight * h[j] * h[k] * g;
  }
  for (int j = 0; j <= kDegree; ++j)
    for (int k = 0; k <= kDegree; ++k)
      EXPECT_NEAR(gram[j][k] * step / 3.0, j == k ? 1.0 : 0.0, 1e-10) << j << "," << k;
}

TEST(Hermite, DerivativeIsLowerDegree) {
  // H_k′ = −√k·H_{k−1}, by central differences.
  const double y = 0.7, e = 1e-6;
  const auto up = polynomials(6, y + e), down = polynomials(6, y - e), at = polynomials(6, y);
  for (std::size_t k = 1; k <= 6; ++k)
    EXPECT_NEAR((up[k] - down[k]) / (2 * e), -std::sqrt(double(k)) * at[k - 1], 1e-7) << k;
}

TEST(Hermite, Integrals) {
  EXPECT_EQ(interval_integral(0, -inf, inf), 1.0);
  for (std::size_t k = 1; k <= 8; ++k) {
    EXPECT_EQ(interval_integral(k, -inf, inf), 0.0) << k;
    EXPECT_EQ(upper_tail_integral(k, inf), 0.0) << k;
    EXPECT_EQ(upper_tail_integral(k, -inf), 0.0) << k;
  }
  EXPECT_EQ(upper_tail_integral(0, inf), 0.0);
  EXPECT_EQ(upper_tail_integral(0, -inf), 1.0);
  EXPECT_EQ(upper_tail_integral(0, 0.0), 0.5);
  // H_1 is −y, and the integral of −y times the density from 0 upwards is minus the density at 0.
  EXPECT_DOUBLE_EQ(upper_tail_integral(1, 0.0), -0.3989422804014327);
  EXPECT_DOUBLE_EQ(density(0.0), 0.3989422804014327);

  EXPECT_TRUE(std::isnan(interval_integral(0, nan, 1.0)));
  EXPECT_TRUE(std::isnan(interval_integral(3, 0.0, nan)));
  EXPECT_TRUE(std::isnan(upper_tail_integral(2, nan)));

  // Intervals are differences of upper tails, and agree with quadrature.
  const std::vector<std::pair<double, double>> bounds = {
      {-1.0, 0.5}, {0.2, 0.2}, {-3.0, 2.5}, {1.0, 4.0}, {-0.7, -0.1}};
  // The pair {0.2, 0.2} covers an empty interval, where both the integral and the quadrature sum
  // must vanish.
  for (const auto& [a, b] : bounds) {
    for (std::size_t k = 0; k <= 6; ++k) {
      const double got = interval_integral(k, a, b);
      EXPECT_NEAR(got, upper_tail_integral(k, a) - upper_tail_integral(k, b), 1e-15);
      double sum = 0.0;
      constexpr int n = 2000;
      const double h = (b - a) / n;
      for (int i = 0; i <= n; ++i) {
        const double y = a + h * i;
        const double w = (i == 0 || i == n) ? 1.0 : (i % 2 == 1 ? 4.0 : 2.0);
        sum += w * polynomials(k, y)[k] * density(y);
      }
      EXPECT_NEAR(got, sum * h / 3.0, 1e-10) << k << " on " << a << ".." << b;
    }
  }
  // Far in the tails the density underflows; the integral is 0, not NaN.
  EXPECT_EQ(upper_tail_integral(400, 1e200), 0.0);
}

TEST(Hermite, IntegerPower) {
  EXPECT_EQ(integer_power(0.7, 0), 1.0);
  EXPECT_EQ(integer_power(0.0, 0), 1.0);
  EXPECT_EQ(integer_power(0.5, 1), 0.5);
  // Powers of one half are exact in binary, so ten factors must give 2^−10 without rounding.
  EXPECT_EQ(integer_power(0.5, 10), std::ldexp(1.0, -10));
  EXPECT_EQ(integer_power(-2.0, 3), -8.0);
  for (std::size_t k = 0; k < 40; ++k)
    EXPECT_NEAR(integer_power(0.93, k), std::pow(0.93, double(k)), 1e-15) << k;
}

}  // namespace
}  // namespace gralven::transforms::hermite
