/*
 * Checks an expansion in Hermite polynomials that maps a normal score y to a data value z. Models
 * come either from fitted, which fits sample values with optional weights, or from
 * from_coefficients, often fed with the closed-form series that lognormal_coefficients computes.
 * Each model carries its coefficients and an interval of y, with the matching z values, over which
 * the expansion rises. The tests follow that path: evaluation and derivative first, then the
 * interval scan, the fit, the mapping in both directions, the change made by block, and last the
 * JSON form with its checks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gralven/transforms/anamorphosis.h"
#include "gralven/transforms/hermite.h"
#include "gralven/transforms/normal.h"

namespace gralven::transforms {
namespace {

namespace json = util::json;
using Weights = std::optional<std::span<const double>>;

// The Hermite coefficients of exp(σY): e^{σ²/2}·(−σ)^k/√k!.
std::vector<double> lognormal_coefficients(double sigma, std::size_t degree) {
  // Degree n needs n + 1 coefficients, since k = 0 is the constant term.
  std::vector<double> c(degree + 1);
  double term = std::exp(sigma * sigma / 2.0);
  for (std::size_t k = 0; k <= degree; ++k) {
    c[k] = term;
    // Each coefficient comes from the one before, so no factorial or power is formed. With σ = 0.5
    // the terms run 1.1331, −0.5666, 0.2003: the first times −0.5/√1, then times −0.5/√2.
    term *= -sigma / std::sqrt(double(k + 1));
  }
  return c;
}

// Unwraps the fit and prints the error text if there is one. Weights only borrows its numbers; a
// temporary vector passed as an argument lives until the full call expression ends, which is long
// enough for the fit.
HermiteAnamorphosis fitted(const std::vector<double>& values, std::size_t degree,
                           Weights weights = std::nullopt) {
  auto a = HermiteAnamorphosis::fit(values, weights, degree);
  EXPECT_TRUE(a) << a.error().message();
  return *a;
}

TEST(Anamorphosis, EvalAndDerivative) {
  const std::vector<double> c = {1.5, -0.8, 0.3, -0.1};
  for (const double y : {-2.0, 0.0, 0.4, 3.0}) {
    const auto h = hermite::polynomials(3, y);
    EXPECT_NEAR(anamorphosis::eval(c, y), 1.5 * h[0] - 0.8 * h[1] + 0.3 * h[2] - 0.1 * h[3], 1e-14);
    // For a central difference with this step the truncation error is of order 1e-12 and the
    // rounding error near 1e-10, both well inside the 1e-7 allowed.
    const double e = 1e-6;
    EXPECT_NEAR(anamorphosis::eval_deriv(c, y),
                (anamorphosis::eval(c, y + e) - anamorphosis::eval(c, y - e)) / (2 * e), 1e-7);
  }
  // A single coefficient is a constant: no term with k ≥ 1 exists, so the derivative is exactly 0
  // and not merely small.
  EXPECT_EQ(anamorphosis::eval_deriv(std::vector<double>{4.0}, 1.0), 0.0);
  EXPECT_EQ(anamorphosis::eval(std::vector<double>{4.0}, 1.0), 4.0);
}

// The expansion sums H_k(y) from hermite::polynomials in order of k, to the
// bit: the inversions and validity scans of saved models rely on it.
TEST(Anamorphosis, EvalIsTheOrderedSumOfThePolynomials) {
  const std::vector<double> c = lognormal_coefficients(0.9, 40);
  for (const double y : {-3.9, -1.234567, -0.0, 0.5, 2.75, 3.99}) {
    const auto h = hermite::polynomials(c.size() - 1, y);
    // −0.0 is the exact neutral element of floating-point addition, so the first term enters the
    // sum unchanged.
    double s = -0.0, d = 0.0;
    for (std::size_t k = 0; k < c.size(); ++k) s += c[k] * h[k];
    // The derivative of H_k is −√k·H_{k−1}, hence the subtraction and the start at k = 1.
    // EXPECT_EQ below leaves no room for another order of summation, which could change the last
    // bits.
    for (std::size_t k = 1; k < c.size(); ++k) d -= std::sqrt(static_cast<double>(k)) * c[k] * h[k - 1];
    EXPECT_EQ(anamorphosis::eval(c, y), s) << y;
    EXPECT_EQ(anamorphosis::eval_deriv(c, y), d) << y;
  }
}

// The validity interval walks from 0 in steps of 0.01 to the first point
// where the derivative is not positive, or to ±4.
TEST(Anamorphosis, ValidityIntervalIsTheStepwiseWalk) {
  const auto walk = [](const std::vector<double>& c, double direction) {
    double p = 0.0;
    while (true) {
      // The derivative is tested before the first step, so a function that does not rise at 0
      // gives 0 in both directions.
      if (anamorphosis::eval_deriv(c, p) <= 0.0) return p;
      // The position is accumulated, with its rounding, and not computed as a multiple of 0.01.
      // The results are compared exactly, so the two ways are not interchangeable.
      const double next = direction < 0.0 ? p - 0.01 : p + 0.01;
      // Reaching the bound returns exactly ±4, without testing the derivative there and without
      // the accumulated rounding.
      if (direction < 0.0 ? !(next > -4.0) : !(next < 4.0)) return direction * 4.0;
      p = next;
    }
  };
  // In turn: a rising line that reaches both bounds, two constants whose derivative is 0, and a
  // curve with derivative −1 at the origin. The last three stop at 0.
  std::vector<std::vector<double>> cases = {{1.0, -1.0}, {2.0}, {1.0, 0.0, 0.0}, {1.0, 1.0, 0.5}};
  for (const double sigma : {0.3, 1.0, 2.5})
    for (const std::size_t degree : {std::size_t{3}, std::size_t{8}, std::size_t{30}})
      cases.push_back(lognormal_coefficients(sigma, degree));
  cases.push_back(fitted({0.1, 0.5, 0.5, 0.9, 3.0, 7.0, 7.5, 20.0}, 25).coefficients);
  for (const auto& c : cases) {
    const HermiteAnamorphosis a = HermiteAnamorphosis::from_coefficients(c);
    EXPECT_EQ(a.y_min, walk(c, -1.0));
    EXPECT_EQ(a.y_max, walk(c, 1.0));
  }
}

// The values are given in descending order, so the result also depends on the fit sorting them.
TEST(Anamorphosis, TwoValuesByHand) {
  // Breakpoints −∞, probit(0.5) = 0, +∞: φ_0 = 1·Φ(0) + 3·(1 − Φ(0)) = 2,
  // φ_1 = (1 − 3)·g(0), φ_2 = (1 − 3)·g(0)·H_1(0)/√2 = 0.
  const auto a = fitted({3.0, 1.0}, 2);
  ASSERT_EQ(a.coefficients.size(), 3U);
  EXPECT_DOUBLE_EQ(a.coefficients[0], 2.0);
  EXPECT_DOUBLE_EQ(a.coefficients[1], -2.0 * hermite::density(0.0));
  EXPECT_EQ(a.coefficients[2], 0.0);
  // The derivative is the constant 2·g(0): both scans run to the bound.
  EXPECT_EQ(a.y_min, -4.0);
  EXPECT_EQ(a.y_max, 4.0);
  // H_1(y) = −y, so at y = −4 the linear term is −2·g(0)·4 = −8·g(0), added to the mean 2.
  EXPECT_DOUBLE_EQ(a.z_min, 2.0 - 8.0 * hermite::density(0.0));
  EXPECT_DOUBLE_EQ(a.z_max, 2.0 + 8.0 * hermite::density(0.0));
  EXPECT_EQ(a.z_min, anamorphosis::eval(a.coefficients, -4.0));
}

TEST(Anamorphosis, LognormalCoefficients) {
  // Quantiles of exp(σY) at the centres of n equal-probability classes. The
  // step function converges slowly in the tails, where high-degree
  // polynomials are large, so the tolerance widens with the degree.
  const double sigma = 0.5;
  constexpr int n = 200000;
  std::vector<double> values;
  // The half step keeps the argument strictly between 0 and 1, from 2.5e-6 upwards, so probit
  // stays finite at both ends.
  for (int i = 0; i < n; ++i) values.push_back(std::exp(sigma * probit((i + 0.5) / n)));
  const auto a = fitted(values, 8);
  const auto expected = lognormal_coefficients(sigma, 8);
  for (std::size_t k = 0; k <= 8; ++k)
    EXPECT_NEAR(a.coefficients[k], expected[k], k <= 2 ? 5e-5 : 1.5e-3) << k;
  // φ_0 the mean, Σφ_k² the variance e^{σ²}(e^{σ²} − 1).
  EXPECT_NEAR(a.coefficients[0], std::exp(sigma * sigma / 2), 1e-5);
  // With σ = 0.5 this is 1.2840·0.2840, about 0.3647.
  EXPECT_NEAR(a.variance(), std::exp(sigma * sigma) * (std::exp(sigma * sigma) - 1.0), 1e-4);
  // A rising function has a negative φ_1, because H_1(y) = −y.
  EXPECT_LT(a.coefficients[1], 0.0);
  EXPECT_EQ(a.y_min, -4.0);
  EXPECT_EQ(a.y_max, 4.0);
}

TEST(Anamorphosis, WeightedMomentsAndWeightForms) {
  const std::vector<double> values = {2.0, 7.0, 1.0, 4.0, 4.0, 10.0};
  const std::vector<double> weights = {1.0, 0.5, 2.0, 1.0, 0.0, 1.5};
  const auto a = fitted(values, 40, weights);
  // Here the weights sum to 6, the mean is 26.5/6 ≈ 4.4167 and the variance about 13.243. The
  // second loop needs the finished mean, so the two cannot be merged as written.
  double sw = 0, m = 0, v = 0;
  for (std::size_t i = 0; i < values.size(); ++i) sw += weights[i], m += weights[i] * values[i];
  m /= sw;
  for (std::size_t i = 0; i < values.size(); ++i)
    v += weights[i] * (values[i] - m) * (values[i] - m) / sw;
  EXPECT_NEAR(a.coefficients[0], m, 1e-8);
  // The sum of squares stops at degree 40 and so falls short of the full variance of a step
  // function; hence 5 % and not a rounding tolerance.
  EXPECT_NEAR(a.variance(), v, 0.05 * v);
  EXPECT_LT(a.coefficients[1], 0.0);

  // A zero weight contributes an empty interval: the same as leaving it out.
  const auto without =
      fitted({2.0, 7.0, 1.0, 4.0, 10.0}, 40, std::vector<double>{1.0, 0.5, 2.0, 1.0, 1.5});
  for (std::size_t k = 0; k <= 40; ++k)
    EXPECT_NEAR(a.coefficients[k], without.coefficients[k], 1e-14) << k;

  // Equal weights, explicit or not, give the same record.
  EXPECT_EQ(fitted(values, 8), fitted(values, 8, std::vector<double>(6, 2.0)));
  // Only the ratios of the weights count. A factor of 2 scales doubles without rounding, which
  // makes exact equality a fair demand.
  EXPECT_EQ(fitted(values, 8), fitted(values, 8, std::vector<double>(6, 1.0)));
}

TEST(Anamorphosis, ConstantData) {
  // One value, or two equal ones (breakpoint probit(0.5) = 0 exactly): the
  // steps cancel exactly and the expansion is the constant.
  for (const auto& values : {std::vector<double>{5.5}, std::vector<double>{5.5, 5.5}}) {
    const auto a = fitted(values, 6);
    EXPECT_EQ(a.coefficients[0], 5.5);
    for (std::size_t k = 1; k <= 6; ++k) EXPECT_EQ(a.coefficients[k], 0.0) << k;
    // With a derivative of 0 at the origin the interval shrinks to the single point 0, and forward
    // and back then return its ends for whatever input they get.
    EXPECT_EQ(a.y_min, 0.0);
    EXPECT_EQ(a.y_max, 0.0);
    EXPECT_EQ(a.z_min, 5.5);
    EXPECT_EQ(a.z_max, 5.5);
    EXPECT_EQ(a.forward(-100.0), 0.0);
    EXPECT_EQ(a.forward(5.5), 0.0);
    EXPECT_EQ(a.back(3.0), 5.5);
    EXPECT_EQ(a.back(-3.0), 5.5);
  }
  // Otherwise only up to the rounding of the telescoping sums.
  const auto a = fitted({5.5, 5.5, 5.5, 5.5, 5.5}, 6);
  EXPECT_NEAR(a.coefficients[0], 5.5, 1e-14);
  for (std::size_t k = 1; k <= 6; ++k) EXPECT_NEAR(a.coefficients[k], 0.0, 1e-14) << k;
  for (const double y : {-3.0, 0.0, 3.0}) EXPECT_NEAR(a.back(y), 5.5, 1e-13);
  // The variance adds squares of coefficients that are each at most about 1e-14, hence a bound
  // this small.
  EXPECT_NEAR(a.variance(), 0.0, 1e-26);
}

TEST(Anamorphosis, FitErrors) {
  const std::vector<double> three = {1.0, 2.0, 3.0};
  struct Case {
    std::vector<double> values;
    std::optional<std::vector<double>> weights;
    std::size_t degree;
    std::string message;
  };
  // The first case breaks two rules, no values and degree 0, and fixes which is reported first. In
  // the last one the weights sum to 1 − 2 + 0.5 = −0.5.
  const std::vector<Case> cases = {
      {{}, std::nullopt, 0, "insufficient data: no values"},
      {three, std::nullopt, 0, "invalid parameters: degree must be \u2265 1"},
      {three, std::nullopt, 10001, "invalid parameters: degree must be \u2264 10000"},
      {three, std::vector<double>{1.0, 1.0}, 3, "invalid parameters: weights length mismatch"},
      {three, std::vector<double>{0.0, 0.0, 0.0}, 3, "invalid parameters: weights sum \u2264 0"},
      {three, std::vector<double>{1.0, -2.0, 0.5}, 3, "invalid parameters: weights sum \u2264 0"},
  };
  for (const Case& c : cases) {
    Weights w;
    // The span points into the entry of cases, which outlives the call to fit.
    if (c.weights) w = std::span<const double>(*c.weights);
    auto r = HermiteAnamorphosis::fit(c.values, w, c.degree);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Anamorphosis, ValidityScan) {
  // Degree 1: the derivative is the constant −φ_1.
  const auto rising = HermiteAnamorphosis::from_coefficients({1.0, -0.5});
  EXPECT_EQ(rising.y_min, -4.0);
  EXPECT_EQ(rising.y_max, 4.0);
  // At y = −4 the value is 1 − 0.5·4 = −1, and at y = 4 it is 1 + 0.5·4 = 3.
  EXPECT_EQ(rising.z_min, -1.0);
  EXPECT_EQ(rising.z_max, 3.0);
  const auto falling = HermiteAnamorphosis::from_coefficients({1.0, 0.5});
  EXPECT_EQ(falling.y_min, 0.0);
  EXPECT_EQ(falling.y_max, 0.0);

  // y − 0.2·H_2(y): the derivative 1 − 0.2·√2·y turns at y ≈ 3.5355; the scan
  // stops at the first 0.01 step at or beyond it.
  const auto bent = HermiteAnamorphosis::from_coefficients({0.0, -1.0, -0.2});
  EXPECT_EQ(bent.y_min, -4.0);
  EXPECT_NEAR(bent.y_max, 3.54, 1e-9);
  EXPECT_LE(anamorphosis::eval_deriv(bent.coefficients, bent.y_max), 0.0);
  // One step earlier, at 3.53, the derivative is still about 0.0016; at 3.54 it is about −0.0013.
  // The end of the interval is thus the first failing step, not the last good one.
  EXPECT_GT(anamorphosis::eval_deriv(bent.coefficients, bent.y_max - 0.01), 0.0);
  EXPECT_EQ(bent.z_max, anamorphosis::eval(bent.coefficients, bent.y_max));

  // A derivative of exactly 0 at the origin stops both scans there.
  const auto flat = HermiteAnamorphosis::from_coefficients({0.0, 0.0, 1.0});
  // The derivative is √2·y, positive for y > 0, yet the upward scan does not get past its starting
  // point.
  EXPECT_EQ(flat.y_min, 0.0);
  EXPECT_EQ(flat.y_max, 0.0);
}

TEST(Anamorphosis, ForwardAndBack) {
  const auto a = HermiteAnamorphosis::from_coefficients(lognormal_coefficients(0.6, 20));
  for (const double y : {-3.9, -1.0, 0.0, 0.25, 2.0, 3.9}) {
    const double z = a.back(y);
    EXPECT_NEAR(a.forward(z), y, 1e-9) << y;
    EXPECT_NEAR(a.back(a.forward(z)), z, 1e-8) << y;
  }
  // Scores outside the interval are clamped to its ends before evaluation, so these equalities are
  // exact. NaN is not clamped but passes through.
  EXPECT_EQ(a.back(-10.0), a.z_min);
  EXPECT_EQ(a.back(10.0), a.z_max);
  EXPECT_TRUE(std::isnan(a.back(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_NEAR(a.forward(a.z_min - 1.0), a.y_min, 1e-9);
  EXPECT_NEAR(a.forward(a.z_max + 1.0), a.y_max, 1e-9);
}

TEST(Anamorphosis, BlockAndVariance) {
  const auto a = HermiteAnamorphosis::from_coefficients(lognormal_coefficients(0.8, 15));
  EXPECT_EQ(a.block(1.0), a);
  for (const double r : {0.3, 0.75, 0.95}) {
    const auto b = a.block(r);
    // block scales coefficient k by r^k. The mean, k = 0, stays the same, while the variance loses
    // a factor r^{2k} in each term.
    EXPECT_EQ(b.coefficients[0], a.coefficients[0]);
    double expected = 0.0;
    for (std::size_t k = 1; k < a.coefficients.size(); ++k)
      expected += a.coefficients[k] * a.coefficients[k] * std::pow(r, 2.0 * double(k));
    EXPECT_NEAR(b.variance(), expected, 1e-14) << r;
    EXPECT_LT(b.variance(), a.variance());
    // The interval and its z values belong to the scaled coefficients and are not carried over
    // from a.
    EXPECT_EQ(b, HermiteAnamorphosis::from_coefficients(b.coefficients));
  }
  EXPECT_EQ(HermiteAnamorphosis::from_coefficients({3.0}).variance(), 0.0);
}

TEST(Anamorphosis, Json) {
  const auto a = fitted({0.2, 1.7, 0.9, 3.3, 2.1}, 5);
  const std::string text = json::to_text(a);
  EXPECT_EQ(json::to_text(HermiteAnamorphosis::from_coefficients({1.0, -0.5})),
            "{\"coefficients\":[1.0,-0.5],\"y_min\":-4.0,\"y_max\":4.0,\"z_min\":-1.0,"
            "\"z_max\":3.0}");
  auto back = json::read_text<HermiteAnamorphosis>(text);
  ASSERT_TRUE(back) << back.error().message();
  // Exact equality means that each double is written with enough digits to read back as the same
  // number.
  EXPECT_EQ(*back, a);

  // The array form, integers as floats, unknown keys ignored.
  auto arr = json::read_text<HermiteAnamorphosis>("[[1, -0.5], -4, 4, -1, 3]");
  ASSERT_TRUE(arr) << arr.error().message();
  EXPECT_EQ(*arr, HermiteAnamorphosis::from_coefficients({1.0, -0.5}));
  auto extra = json::read_text<HermiteAnamorphosis>(
      "{\"coefficients\":[2],\"y_min\":0,\"y_max\":0,\"z_min\":2,\"z_max\":2,\"note\":1}");
  ASSERT_TRUE(extra) << extra.error().message();

  struct Bad {
    std::string text;
    std::string contains;
  };
  // Covers wrong shapes, missing and repeated keys, and values that parse but break a rule of the
  // record. The repeated y_min is reported although other fields are missing as well.
  const std::vector<Bad> bad = {
      {"\"x\"", "expected struct HermiteAnamorphosis"},
      {"[[1], 0, 0, 1]", "expected struct HermiteAnamorphosis with 5 elements"},
      {"{\"coefficients\":[1],\"y_min\":0,\"y_max\":0,\"z_min\":1}", "missing field `z_max`"},
      {"{\"coefficients\":[1],\"y_min\":0,\"y_min\":0}", "duplicate field"},
      {"{\"coefficients\":[],\"y_min\":0,\"y_max\":0,\"z_min\":1,\"z_max\":1}",
       "anamorphosis has no coefficients"},
      {"{\"coefficients\":[1],\"y_min\":1,\"y_max\":0,\"z_min\":1,\"z_max\":1}",
       "y_min must be \u2264 y_max"},
  };
  for (const Bad& b : bad) {
    auto r = json::read_text<HermiteAnamorphosis>(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_NE(r.error().message().find(b.contains), std::string::npos)
        << b.text << " -> " << r.error().message();
  }

  // Records built in memory go through the same check.
  HermiteAnamorphosis odd = a;
  // The infinity is set directly on the struct, past the constructors and the reader, so check is
  // what has to find it.
  odd.z_max = std::numeric_limits<double>::infinity();
  ASSERT_FALSE(odd.check());
  EXPECT_EQ(odd.check().error().message(),
            "invalid parameters: anamorphosis values must be finite");
  EXPECT_TRUE(a.check());
}

}  // namespace
}  // namespace gralven::transforms
