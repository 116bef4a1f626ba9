/*
 * Checks point kriging against answers found independently: one- and two-sample systems solved by
 * hand, a full-pivoting reference solve and the LU path. The kernel wraps its result in an
 * optional, where empty means it declined the system and engaged holds an estimate or an error, so
 * the tests look at both layers. The DenseLu tests call lu_factor directly, pass its overwritten
 * matrix and pivots on to lu_solve and lu_inverse, and probe the line between ill-conditioned and
 * singular at several scales of the sill.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gralven/estimation/kernel.h"
#include "gralven/estimation/krige.h"
#include "test_krige_fixtures.h"

namespace gralven::estimation {
namespace {

using namespace testing;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The solver's text is compared whole, so a change of wording there must be repeated here.
// Position j counts from 0: the second of two samples is "1 of 2".
std::string dup_message(std::size_t j, std::size_t n) {
  return "singular kriging system: kriging matrix is not positive definite at sample " + std::to_string(j) +
         " of " + std::to_string(n) + " (duplicate locations without a nugget, or a model not valid in 3D)";
}

TEST(KrigingKernel, DeclinesEmptyOversizedAndPowerSystems) {
  const Variogram v = spherical(1.0, 50.0);
  // Sizes 65 and 64 straddle the upper limit. has_value on the optional tells whether the kernel
  // took the system, not whether it solved it.
  const auto s65 = scattered(65, 1);
  EXPECT_FALSE(kernel::krige(Kind::ordinary(), {1, 2, 3}, {}, v).has_value());
  EXPECT_FALSE(kernel::krige(Kind::ordinary(), {1, 2, 3}, s65, v).has_value());
  EXPECT_TRUE(kernel::krige(Kind::ordinary(), {1, 2, 3}, std::span(s65).first(64), v).has_value());
  EXPECT_TRUE(kernel::krige(Kind::ordinary(), {1, 2, 3}, std::span(s65).first(1), v).has_value());

  // A power model grows without bound, so it has no sill to derive covariances from. Two samples
  // are well within the limit, which leaves the power structure as the reason for the refusal.
  const Variogram power = *Variogram::make(0.0, {{ModelKind::Spherical, 1.0, 10.0}, {ModelKind::Power, 0.1, 1.0}});
  EXPECT_FALSE(kernel::krige(Kind::simple(0.0), {1, 2, 3}, std::span(s65).first(2), power).has_value());
}

// Two samples 5 apart under a spherical model of range 10: C(5) = 0.3125,
// target 1 from the first: C(1) = 0.8505, C(4) = 0.432. Solved by Cramer's rule.
TEST(KrigingKernel, TwoSamplesHandSolved) {
  const Variogram v = spherical(1.0, 10.0);
  const std::vector<Sample> s = {at(0, 0, 0, 3.0), at(5, 0, 0, 7.0)};
  const Point target{1, 0, 0};
  const double c12 = 0.3125, k1 = 0.8505, k2 = 0.432;
  const double det = 1.0 - c12 * c12;

  auto sk = kernel::krige(Kind::simple(4.0), target, s, v);
  ASSERT_TRUE(sk && *sk);
  // With det = 0.90234375, w1 = (0.8505 - 0.135) / det ≈ 0.7929 and w2 = (0.432 - 0.26578125) /
  // det ≈ 0.1842. They need not add up to 1; the mean of 4 takes the rest, giving a value near
  // 3.760.
  const double w1 = (k1 - c12 * k2) / det, w2 = (k2 - c12 * k1) / det;
  EXPECT_NEAR((*sk)->weights[0], w1, 1e-14);
  EXPECT_NEAR((*sk)->weights[1], w2, 1e-14);
  EXPECT_NEAR((*sk)->value, 4.0 + w1 * (3.0 - 4.0) + w2 * (7.0 - 4.0), 1e-13);
  EXPECT_NEAR((*sk)->variance, 1.0 - w1 * k1 - w2 * k2, 1e-14);
  EXPECT_EQ((*sk)->lagrange, 0.0);
  EXPECT_EQ((*sk)->sill, 1.0);
  EXPECT_EQ((*sk)->n, 2u);

  // Ordinary: w1 + w2 = 1 and w1 + c12·w2 + μ = k1, c12·w1 + w2 + μ = k2.
  auto ok = kernel::krige(Kind::ordinary(), target, s, v);
  ASSERT_TRUE(ok && *ok);
  // Subtracting the two rows removes μ: (w1 - w2)(1 - c12) = k1 - k2. With w2 = 1 - w1 this gives
  // o1 ≈ 0.8044, and the first row then gives μ = -0.015.
  const double o1 = 0.5 + (k1 - k2) / (2.0 * (1.0 - c12));
  const double mu = k1 - o1 - c12 * (1.0 - o1);
  EXPECT_NEAR((*ok)->weights[0], o1, 1e-14);
  EXPECT_NEAR((*ok)->weights[1], 1.0 - o1, 1e-14);
  EXPECT_NEAR((*ok)->lagrange, mu, 1e-14);
  EXPECT_NEAR((*ok)->value, 3.0 * o1 + 7.0 * (1.0 - o1), 1e-13);
  EXPECT_NEAR((*ok)->variance, 1.0 - o1 * k1 - (1.0 - o1) * k2 - mu, 1e-14);
}

TEST(KrigingKernel, OneSampleOrdinary) {
  const Variogram v = spherical(0.8, 30.0, 0.2);
  const double e1 = 0.05;
  const std::vector<Sample> s = {at(3, 4, 0, 2.5, e1)};
  auto r = kernel::krige(Kind::ordinary(), {0, 0, 0}, s, v);
  ASSERT_TRUE(r && *r);
  const double k1 = v.cov_points({3, 4, 0}, {0, 0, 0});
  EXPECT_EQ((*r)->weights, std::vector<double>{1.0});
  EXPECT_EQ((*r)->value, 2.5);
  // The weight is forced to 1, so the single row reads (1 + e1) + μ = k1, where 1 = 0.8 + 0.2 is
  // the sill. Putting this μ into sill - k1 - μ gives the variance below.
  EXPECT_NEAR((*r)->lagrange, k1 - 1.0 - e1, 1e-15);
  EXPECT_NEAR((*r)->variance, 2.0 * 1.0 + e1 - 2.0 * k1, 1e-15);
}

TEST(KrigingKernel, SimpleExactAtSample) {
  const Variogram v = nested_aniso();
  const auto s = scattered(12, 7);
  // The target is sample 5 itself, so the right-hand side equals column 5 of the covariance matrix
  // and the weights form a unit vector. The mean of 1.0 cancels out of the value.
  auto r = kernel::krige(Kind::simple(1.0), s[5].point(), s, v);
  ASSERT_TRUE(r && *r);
  for (std::size_t i = 0; i < s.size(); ++i) EXPECT_NEAR((*r)->weights[i], i == 5 ? 1.0 : 0.0, 1e-12);
  EXPECT_NEAR((*r)->value, s[5].value, 1e-12);
  EXPECT_NEAR((*r)->variance, 0.0, 1e-12);
}

TEST(KrigingKernel, DuplicateLocationsFailAtTheSecond) {
  // The 0.3 nugget does not separate the pair: at zero distance the covariance is the full sill,
  // nugget included, so both rows are equal and the second pivot vanishes.
  for (double nugget : {0.0, 0.3}) {
    const Variogram v = spherical(1.0, 20.0, nugget);
    for (Kind kind : {Kind::ordinary(), Kind::simple(0.0), Kind::indicator(1.5)}) {
      std::vector<Sample> d = {at(0, 0, 0, 1), at(0, 0, 0, 2)};
      auto r = kernel::krige(kind, {1, 1, 0}, d, v);
      // Engaged but failed: the kernel accepted the system and found it singular. An empty
      // optional would mean it had declined.
      ASSERT_TRUE(r && !*r);
      EXPECT_EQ((*r).error().kind(), EstimError::Singular);
      EXPECT_EQ((*r).error().message(), dup_message(1, 2));
      // Any positive error variance on either duplicate resolves it.
      d[0].error_variance = 0.01;
      // With a total sill of 1, an error variance of 0.01 leaves a second pivot of 1 - 1 / 1.01 ≈
      // 0.0099, small but positive.
      EXPECT_TRUE(kernel::krige(kind, {1, 1, 0}, d, v)->has_value());
    }
  }
  // The reported position is that of the later duplicate in the list passed.
  std::vector<Sample> s = scattered(5, 3);
  s[4] = s[2];
  auto r = kernel::krige(Kind::ordinary(), {50, 50, 10}, s, nested_aniso());
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().message(), dup_message(4, 5));
  // Point kriging passes the error on unchanged.
  EXPECT_EQ(krige(Kind::ordinary(), {50, 50, 10}, s, nested_aniso()).error().message(), dup_message(4, 5));
}

TEST(KrigingKernel, ZeroSillAndNaNErrorVarianceFail) {
  const std::vector<Sample> s = {at(0, 0, 0, 1), at(5, 5, 0, 2)};
  // Without nugget or structures the covariances are 0, so the very first pivot fails, at position
  // 0.
  auto zero = kernel::krige(Kind::ordinary(), {1, 1, 0}, s, *Variogram::make(0.0, {}));
  ASSERT_TRUE(zero && !*zero);
  EXPECT_EQ(zero->error().message(), dup_message(0, 2));
  std::vector<Sample> nan = s;
  // The first pivot is still good, so the failure surfaces at position 1. A check written as pivot
  // <= 0 would let the NaN through.
  nan[1].error_variance = kNaN;
  auto r = kernel::krige(Kind::ordinary(), {1, 1, 0}, nan, spherical(1.0, 20.0));
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().message(), dup_message(1, 2));
}

TEST(KrigingKernel, IndicatorExtremes) {
  const Variogram v = spherical(1.0, 40.0);
  const auto s = scattered(20, 11);
  double lo = s[0].value, hi = s[0].value;
  for (const Sample& x : s) {
    lo = std::min(lo, x.value);
    hi = std::max(hi, x.value);
  }
  // With the cutoff below the minimum the indicators are 0 and their weighted sum is exactly 0. At
  // the maximum they are 1, so the value is the sum of the weights.
  auto none = kernel::krige(Kind::indicator(lo - 1.0), {50, 50, 5}, s, v);
  auto all = kernel::krige(Kind::indicator(hi), {50, 50, 5}, s, v);  // the maximum itself counts
  ASSERT_TRUE(none && *none && all && *all);
  EXPECT_EQ((*none)->value, 0.0);
  EXPECT_NEAR(sum((*all)->weights), 1.0, 1e-12);
  EXPECT_NEAR((*all)->value, 1.0, 1e-12);
}

// The fast path against an independent full-pivoting solve of the same
// bordered system, with anisotropy, nugget and measurement errors.
TEST(KrigingKernel, MatchesIndependentSolve) {
  const Variogram v = nested_aniso();
  for (std::size_t n : {1u, 2u, 7u, 30u, 64u}) {
    const auto s = scattered(n, 100 + n, 0.02);
    const Point target{47.0, 52.0, 9.0};
    const auto x = reference_solve(target, s, v, DriftSpec::ordinary(n));
    auto r = kernel::krige(Kind::ordinary(), target, s, v);
    ASSERT_TRUE(r && *r);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR((*r)->weights[i], x(static_cast<Eigen::Index>(i)), 1e-9);
    // The reference vector holds the n weights first and the multiplier after them, at index n.
    EXPECT_NEAR((*r)->lagrange, x(static_cast<Eigen::Index>(n)), 1e-9);
    EXPECT_NEAR(sum((*r)->weights), 1.0, 1e-12);

    const auto y = reference_solve(target, s, v, DriftSpec::simple(n));
    auto sk = kernel::krige(Kind::simple(2.0), target, s, v);
    ASSERT_TRUE(sk && *sk);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR((*sk)->weights[i], y(static_cast<Eigen::Index>(i)), 1e-9);
  }
}

// Both paths solve one system: the LU path (through the drift form) gives the
// fast path's estimate to rounding.
TEST(KrigingKernel, AgreesWithLuPath) {
  const Variogram v = nested_aniso();
  const auto s = scattered(40, 5, 0.01);
  const Point target{20.0, 70.0, 3.0};
  // Forty samples stay within the fast path's limit of 64; a larger set would defeat the
  // comparison.
  auto fast = krige(Kind::ordinary(), target, s, v);
  auto lu = krige_universal(target, s, DriftSpec::ordinary(s.size()), v, std::nullopt);
  ASSERT_TRUE(fast && lu);
  for (std::size_t i = 0; i < s.size(); ++i) EXPECT_NEAR(fast->weights[i], lu->weights[i], 1e-10);
  EXPECT_NEAR(fast->value, lu->value, 1e-10);
  EXPECT_NEAR(fast->variance, lu->variance, 1e-10);
  EXPECT_NEAR(fast->lagrange, lu->lagrange, 1e-10);

  auto fast_sk = krige(Kind::simple(1.5), target, s, v);
  auto lu_sk = krige_universal(target, s, DriftSpec::simple(s.size()), v, 1.5);
  ASSERT_TRUE(fast_sk && lu_sk);
  EXPECT_NEAR(fast_sk->value, lu_sk->value, 1e-10);
  EXPECT_NEAR(fast_sk->variance, lu_sk->variance, 1e-10);
}

TEST(DenseLu, SolvesAndReportsExactSingularity) {
  // Needs a row swap at the first column.
  std::vector<double> a = {0, 2, 1, 1, 1, 1, 2, 1, 3};
  std::vector<std::size_t> piv(3);
  const std::vector<double> b = {5, 6, 13};
  // lu_factor overwrites the matrix with its factors, so the product checks need this copy.
  // lu_solve works in place too: x enters as b and leaves as (7/3, 4/3, 7/3).
  const std::vector<double> a0 = a;
  ASSERT_TRUE(lu_factor(a, 3, piv));
  std::vector<double> x = b;
  lu_solve(a, 3, piv, x);
  for (int r = 0; r < 3; ++r)
    EXPECT_NEAR(a0[r * 3] * x[0] + a0[r * 3 + 1] * x[1] + a0[r * 3 + 2] * x[2], b[r], 1e-14);
  std::vector<double> inv(9);
  lu_inverse(a, 3, piv, inv);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      double s = 0.0;
      for (int k = 0; k < 3; ++k) s += a0[r * 3 + k] * inv[k * 3 + c];
      EXPECT_NEAR(s, r == c ? 1.0 : 0.0, 1e-14);
    }

  std::vector<double> twin = {1, 2, 3, 4, 5, 6, 1, 2, 3};
  EXPECT_FALSE(lu_factor(twin, 3, piv));
  std::vector<double> nan = {1, 2, 2, kNaN};
  EXPECT_FALSE(lu_factor(nan, 2, piv));
  // Rank-deficient up to rounding: the residue pivot is refused.
  std::vector<double> near = {1, 1, 1, 1 + 1e-15};
  // Elimination leaves about 1.1e-15, five steps of double precision at 1.
  EXPECT_FALSE(lu_factor(near, 2, piv));
  // Ill-conditioned but of full rank: solved.
  std::vector<double> close = {1, 1, 1, 1 + 1e-9};
  // Here the second pivot is about 1e-9, millions of times the rounding error of the entries.
  EXPECT_TRUE(lu_factor(close, 2, piv));
}

// An ordinary-kriging system: covariances of a spherical model of sill `sill`
// at points 0, 1, 3 and 7 on a line, bordered by the unbiasedness row.
std::vector<double> ordinary_system(double sill, int copies_of_first = 0) {
  std::vector<double> x = {0, 1, 3, 7};
  // One copy gives the points 0, 0, 3 and 7, which makes the first two rows equal, border
  // included.
  for (int i = 0; i < copies_of_first; ++i) x[static_cast<std::size_t>(i + 1)] = x[0];
  const std::size_t n = x.size(), m = n + 1;
  std::vector<double> a(m * m, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const double h = std::abs(x[i] - x[j]) / 10.0;
      // Points 0 and 1 give h = 0.1 and 1 - 0.15 + 0.0005 = 0.8505 times the sill.
      a[i * m + j] = sill * (h < 1 ? 1 - 1.5 * h + 0.5 * h * h * h : 0.0);
    }
    a[i * m + n] = a[n * m + i] = 1.0;
  }
  return a;
}

TEST(DenseLu, SingularityDoesNotDependOnUnits) {
  std::vector<std::size_t> piv(5);
  // Sills from ppb² to fractions: the bordered pivot scales as 1 / sill, the
  // covariance pivots as the sill; both are judged in their own units.
  for (const double sill : {1e-10, 1e-4, 1.0, 1e6, 1e12}) {
    auto a = ordinary_system(sill);
    // The 4 is the number of covariance rows ahead of the border. At a sill of 1e12 the border
    // pivot is near 1e-12, which a single threshold for the whole matrix would take for a rounding
    // residue.
    EXPECT_TRUE(lu_factor(a, 5, piv, 4)) << sill;
    auto twin = ordinary_system(sill, 1);
    EXPECT_FALSE(lu_factor(twin, 5, piv, 4)) << sill;
  }
  // No variance at all, or a border row without entries.
  auto flat = ordinary_system(0.0);
  EXPECT_FALSE(lu_factor(flat, 5, piv, 4));
  auto unbordered = ordinary_system(1.0);
  // The covariance block stays regular, so the empty last row and column alone make the system
  // singular.
  for (std::size_t i = 0; i < 4; ++i) unbordered[i * 5 + 4] = unbordered[4 * 5 + i] = 0.0;
  EXPECT_FALSE(lu_factor(unbordered, 5, piv, 4));
}

}  // namespace
}  // namespace gralven::estimation
