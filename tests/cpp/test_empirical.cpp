/*
 * Checks variogram estimation against hand-worked figures, exact error messages and a slow
 * pair-by-pair reference. Seeded generators supply points and values, brute() reduces them to
 * dense per-bin counts and squared sums, and expect_matches() lines these up with the library's
 * result, which leaves empty bins out. Where two library paths should give one answer, such as
 * grid against points or one thread against eight, their results are compared with each other.
 * Fixed seeds repeat the same data on a given platform, and no test relies on data left by
 * another, so their order is free.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "gralven/core/rotation.h"
#include "gralven/util/parallel.h"
#include "gralven/variogram/empirical.h"

namespace gralven::variogram {
namespace {

using core::Point3;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Draws n points in a box of side extent, with z multiplied by zscale to flatten it. The braced
// list evaluates its draws left to right, so x, y and z take them from the generator in a fixed
// order and a seed always gives the same layout on one standard library.
std::vector<Point3> random_points(std::size_t n, double extent, unsigned seed, double zscale = 1.0) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, extent);
  std::vector<Point3> p(n);
  for (auto& q : p) q = {u(rng), u(rng), u(rng) * zscale};
  return p;
}

// Builds skewed values from absolute normals plus a slow sine drift along the index. The drift
// turns negative once 0.01·i passes π, that is from index 315 on, so longer series can hold values
// below zero. A caller that needs non-negative input must shift them or stay below that length.
std::vector<double> random_values(std::size_t n, unsigned seed, double lo = 0.0) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<double> v(n);
  for (auto& x : v) x = std::abs(g(rng)) * 2.0 + lo + 0.3 * x;
  for (std::size_t i = 0; i < n; ++i) v[i] += std::sin(0.01 * static_cast<double>(i));
  return v;
}

// Reference pair selection written from the rules, pair by pair: counts and
// Σ(a − b)² per bin.
struct Brute {
  // Indexed by bin and kept dense: a bin without pairs stays here as zero, whereas the library's
  // result skips it.
  std::vector<std::uint64_t> counts;
  std::vector<double> sq;
};

// Visits each unordered pair once with i < j and takes the separation from i to j. With frames,
// that vector is first turned by the frame of the lower-indexed point i, so the distance is
// unchanged but the direction test happens in local axes. It gathers only squared differences, so
// it can serve as reference for the matheron estimator alone.
Brute brute(const std::vector<Point3>& p, const std::vector<double>& v, const Lags& lags,
            const std::optional<Direction>& dir, const std::vector<Eigen::Matrix3d>* frames = nullptr) {
  const std::uint64_t nlags = lag_count(lags);
  Brute b{std::vector<std::uint64_t>(nlags, 0), std::vector<double>(nlags, 0.0)};
  Eigen::Vector3d u = Eigen::Vector3d::Zero();
  if (dir) {
    const double a = dir->azimuth * M_PI / 180.0, d = dir->dip * M_PI / 180.0;
    // Azimuth turns clockwise from +y and a positive dip points down: azimuth 90, dip 0 gives (1,
    // 0, 0), and dip 90 gives (0, 0, −1) up to rounding.
    u = {std::sin(a) * std::cos(d), std::cos(a) * std::cos(d), -std::sin(d)};
  }
  for (std::size_t i = 0; i < p.size(); ++i) {
    for (std::size_t j = i + 1; j < p.size(); ++j) {
      Eigen::Vector3d s(p[j][0] - p[i][0], p[j][1] - p[i][1], p[j][2] - p[i][2]);
      if (frames) s = (*frames)[i] * s;
      const double d = s.norm();
      // Coincident points have no direction and would divide by zero below, so they are left out
      // even without a direction. A pair at exactly max_lag stays in.
      if (d == 0.0 || d > lags.max_lag) continue;
      if (dir) {
        // The absolute value makes the cone two-sided, so it doesn't matter which point of the
        // pair comes first. Rounding can lift the cosine a hair above 1, where acos would return
        // NaN; the min prevents that.
        const double angle = std::acos(std::min(1.0, std::abs(u.dot(s)) / d)) * 180.0 / M_PI;
        if (angle > dir->tolerance) continue;
        // What remains of s after removing its part along u is the perpendicular offset from the
        // axis, and its length is held to the bandwidth. An absent bandwidth sets no limit.
        if (dir->bandwidth && (s - u.dot(s) * u).norm() > *dir->bandwidth) continue;
      }
      // The clamp puts a distance equal to max_lag into the last bin: with {100, 10} a distance of
      // 100 gives index 10, which becomes 9. Without it the write would fall past the end of the
      // arrays.
      const auto bin = std::min<std::uint64_t>(static_cast<std::uint64_t>(d / lags.lag_width), nlags - 1);
      ++b.counts[bin];
      b.sq[bin] += (v[i] - v[j]) * (v[i] - v[j]);
    }
  }
  return b;
}

// Walks the dense reference bins while k advances only over the occupied ones, since the result
// under test is compact. The expected lag is the bin centre, for example bin 1 of width 1.0 gives
// 1.5. Semivariances get a tolerance that grows with their size, because the two sides may add the
// terms in different orders.
void expect_matches(const Experimental& e, const Brute& b, const Lags& lags) {
  std::size_t k = 0;
  for (std::size_t bin = 0; bin < b.counts.size(); ++bin) {
    if (b.counts[bin] == 0) continue;
    ASSERT_LT(k, e.lags.size());
    EXPECT_DOUBLE_EQ(e.lags[k], (static_cast<double>(bin) + 0.5) * lags.lag_width);
    EXPECT_EQ(e.counts[k], b.counts[bin]) << "bin " << bin;
    EXPECT_NEAR(e.gammas[k], b.sq[bin] / (2.0 * static_cast<double>(b.counts[bin])), 1e-9 * (1 + e.gammas[k]));
    ++k;
  }
  // Catches surplus entries at the end, which the loop above would never reach.
  EXPECT_EQ(k, e.lags.size());
}

// Demands identical bits in the semivariances, not mere closeness. The bit_cast also separates
// −0.0 from 0.0 and lets equal NaN patterns match, neither of which a plain floating comparison
// does.
void expect_same(const Experimental& a, const Experimental& b) {
  EXPECT_EQ(a.lags, b.lags);
  EXPECT_EQ(a.counts, b.counts);
  ASSERT_EQ(a.gammas.size(), b.gammas.size());
  for (std::size_t i = 0; i < a.gammas.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a.gammas[i]), std::bit_cast<std::uint64_t>(b.gammas[i]));
  }
  EXPECT_EQ(a.covariances.has_value(), b.covariances.has_value());
}

// ---- records and lag binning ----

TEST(EmpiricalRecords, ClassifyBoundaries) {
  // One separation vector with the expected outcome. An empty bin means that the pair must be
  // rejected; the sign is then not looked at. For accepted pairs the sign is 0 without a
  // direction, 1 ahead along it and −1 behind.
  struct Case {
    const char* name;
    Lags lags;
    Point3 s;
    std::optional<Direction> dir;
    bool one_sided;
    std::optional<std::uint64_t> bin;
    double sign;
  };
  // Each row sits near one limit. With {25, 10} there are three bins and 24 falls in the short
  // last one, 20 to 25. Offset (10, 30, 0) is 18.4° off north, outside a 10° cone. Offset (3, 30,
  // 0) is only 5.7° off, well inside 30°, so it is the bandwidth of 2.5 that rejects it. Backward
  // at tolerance 120 has a cosine of −1, below cos 120° = −0.5, so the one-sided cone drops it.
  const Case cases[] = {
      {"coincident", {100, 10}, {0, 0, 0}, std::nullopt, false, std::nullopt, 0},
      {"coincident with direction", {100, 10}, {0, 0, 0}, Direction{0, 0, 30}, false, std::nullopt, 0},
      {"at max_lag", {100, 10}, {100, 0, 0}, std::nullopt, false, 9, 0},
      {"beyond max_lag", {100, 10}, {100.0000001, 0, 0}, std::nullopt, false, std::nullopt, 0},
      {"max_lag below lag_width", {5, 10}, {4.5, 0, 0}, std::nullopt, false, 0, 0},
      {"last partial bin", {25, 10}, {0, 24, 0}, std::nullopt, false, 2, 0},
      {"cone ahead", {100, 10}, {0, 30, 1}, Direction{0, 0, 10}, false, 3, 1.0},
      {"cone behind", {100, 10}, {0, -30, 1}, Direction{0, 0, 10}, false, 3, -1.0},
      {"cone behind one-sided", {100, 10}, {0, -30, 1}, Direction{0, 0, 10}, true, std::nullopt, 0},
      {"outside cone", {100, 10}, {10, 30, 0}, Direction{0, 0, 10}, false, std::nullopt, 0},
      {"90 degrees drops perpendicular", {100, 10}, {30, 0, 0}, Direction{0, 0, 90}, false, std::nullopt, 0},
      {"90 degrees keeps oblique", {100, 10}, {30, 1e-6, 0}, Direction{0, 0, 90}, false, 3, 1.0},
      {"120 degrees keeps perpendicular", {100, 10}, {30, 0, 0}, Direction{0, 0, 120}, false, 3, 1.0},
      {"120 degrees one-sided drops backward", {100, 10}, {0, -30, 0}, Direction{0, 0, 120}, true, std::nullopt, 0},
      {"bandwidth keeps", {100, 10}, {2, 30, 0}, Direction{0, 0, 30, 2.5}, false, 3, 1.0},
      {"bandwidth drops", {100, 10}, {3, 30, 0}, Direction{0, 0, 30, 2.5}, false, std::nullopt, 0},
      {"dip down", {100, 10}, {0, 0, -15}, Direction{0, 90, 5}, false, 1, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cone is kept in a local optional because classify() takes a pointer to it; a null
    // pointer stands for no direction.
    const auto cone = c.dir ? std::optional(DirectionCone::make(*c.dir)) : std::nullopt;
    const double d = std::sqrt(c.s[0] * c.s[0] + c.s[1] * c.s[1] + c.s[2] * c.s[2]);
    const auto r = classify(c.s, d, c.lags, lag_count(c.lags), cone ? &*cone : nullptr, c.one_sided);
    ASSERT_EQ(r.has_value(), c.bin.has_value());
    // The assertion above has shown that both sides agree on rejection, so an empty result here is
    // the expected one and has no bin or sign to read.
    if (!r) continue;
    EXPECT_EQ(r->bin, *c.bin);
    EXPECT_EQ(r->sign, c.sign);
  }
  // The sign follows the sign bit of the cosine: here every term of u · s is
  // −0.0, so the cosine is −0.0 and the sign −1.
  const auto cone = DirectionCone::make({0, 0, 120});
  // North has the unit vector (0, 1, −0.0), so the three products are 0·−5, 1·−0.0 and −0.0·5. A
  // comparison such as cosine < 0 would be false for −0.0 and give 1, so this case pins the use of
  // the sign bit. Tolerance 120 is needed to keep a perpendicular pair at all.
  const auto r = classify({-5, -0.0, 5}, std::sqrt(50.0), {100, 10}, 10, &cone, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sign, -1.0);
}

// The count is the ratio max_lag / lag_width rounded up: 25/10 gives 3 and 5/10 gives 1. The last
// ratio overflows to infinity, which cannot be converted to an integer with a defined result, so
// the count must saturate at the largest value.
TEST(EmpiricalRecords, LagCount) {
  EXPECT_EQ(lag_count({100, 10}), 10u);
  EXPECT_EQ(lag_count({25, 10}), 3u);
  EXPECT_EQ(lag_count({5, 10}), 1u);
  EXPECT_EQ(lag_count({1e300, 1e-300}), std::numeric_limits<std::uint64_t>::max());
}

TEST(EmpiricalRecords, Transect) {
  // x = 0..5 with values 1 3 2 5 4 6; lag 1: Σ(Δ)² = 4+1+9+1+4 over 5 pairs,
  // lag 2: 1+4+4+1 over 4 pairs; lag 3 lies beyond max_lag.
  const std::vector<Point3> p = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}, {5, 0, 0}};
  const std::vector<double> v = {1, 3, 2, 5, 4, 6};
  const auto e = experimental(Support::points(p), v, {2.5, 1.0}, Estimator::Matheron, std::nullopt, false);
  ASSERT_TRUE(e) << e.error().message();
  // The ratio 2.5 / 1.0 makes three bins. Distance 1 falls in bin 1 and distance 2 in bin 2, with
  // centres 1.5 and 2.5; bin 0 holds no pair and is therefore absent instead of appearing with a
  // zero count.
  EXPECT_EQ(e->lags, (std::vector<double>{1.5, 2.5}));
  EXPECT_EQ(e->counts, (std::vector<std::uint64_t>{5, 4}));
  EXPECT_DOUBLE_EQ(e->gammas[0], 19.0 / 10.0);
  EXPECT_DOUBLE_EQ(e->gammas[1], 10.0 / 8.0);
  EXPECT_FALSE(e->covariances);

  // Madogram: Σ|Δ| / 2N = (2+1+3+1+2)/10 and (1+2+2+1)/8.
  const auto m = experimental(Support::points(p), v, {2.5, 1.0}, Estimator::Madogram, std::nullopt, false);
  // The first sum is 9 over 10 and the second 6 over 8.
  EXPECT_DOUBLE_EQ(m->gammas[0], 0.9);
  EXPECT_DOUBLE_EQ(m->gammas[1], 0.75);

  // Along the x axis both ways, across it nothing.
  const auto along = experimental(Support::points(p), v, {2.5, 1.0}, Estimator::Matheron,
                                  Direction{270, 0, 10}, false);
  // Azimuth 270 points to −x while the points run towards +x. The counts still match those without
  // a direction because the cone accepts both senses.
  EXPECT_EQ(along->counts, e->counts);
  const auto across = experimental(Support::points(p), v, {2.5, 1.0}, Estimator::Matheron,
                                   Direction{0, 0, 10}, false);
  EXPECT_TRUE(across->lags.empty() && across->gammas.empty() && across->counts.empty());
}

TEST(EmpiricalRecords, EstimatorsOnTwoPairs) {
  // Tails 1 and 2, heads 3 and 2 (bin 0), values chosen so every formula is
  // worked by hand.
  const std::vector<Point3> p = {{0, 0, 0}, {0.5, 0, 0}, {10, 0, 0}, {10.5, 0, 0}};
  // Points 0 and 1, and points 2 and 3, lie 0.5 apart. The two couples are more than 9 apart, far
  // beyond the max_lag of 1, so exactly these two pairs form.
  const std::vector<double> v = {1, 3, 2, 2};
  const Lags lags{1, 1};
  const double var = variance(v);  // mean 2, deviations 1,1,0,0 → 0.5
  EXPECT_DOUBLE_EQ(var, 0.5);
  const double nan = kNaN;
  struct Case {
    Estimator est;
    double gamma;
    double cov;  // NaN: no covariances
  };
  // Pairs (1,3) and (2,2): Σ(Δ)² = 4, Σ√|Δ| = √2, tail mean 1.5, head mean 2.5,
  // mean tail·head 3.5 → cov = 3.5 − 3.75 = −0.25; tail var 0.25, head var 0.25.
  const double m = std::sqrt(2.0) / 2.0;
  // Expected figures by formula. Cressie-Hawkins raises the mean root difference to the fourth
  // power, (√2/2)⁴ = 0.25, and its divisor uses N = 2. Covariance gives 0.5 − (−0.25) = 0.75.
  // Correlogram has a correlation of −0.25/0.25 = −1 and so 2. Pairwise-relative divides 4·Δ² by
  // the squared sum: 16/16 for (1,3) and 0 for (2,2), averaged over two pairs and halved to 0.25.
  const Case cases[] = {
      {Estimator::Matheron, 1.0, nan},
      {Estimator::CressieHawkins, m * m * m * m * 0.5 / (0.457 + 0.494 / 2 + 0.045 / 4), nan},
      {Estimator::Covariance, 0.5 + 0.25, -0.25},
      {Estimator::Correlogram, 1.0 - (-0.25 / 0.25), -1.0},
      {Estimator::PairwiseRelative, 4.0 * 4.0 / 16.0 / 2.0 * 0.5, nan},
      {Estimator::Madogram, 0.5, nan},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.est));
    const auto e = experimental(Support::points(p), v, lags, c.est, std::nullopt, false);
    ASSERT_TRUE(e) << e.error().message();
    ASSERT_EQ(e->counts, (std::vector<std::uint64_t>{2}));
    EXPECT_DOUBLE_EQ(e->gammas[0], c.gamma);
    // NaN in the table marks an estimator that must return no covariances, so the presence of the
    // optional is checked before its content.
    EXPECT_EQ(e->covariances.has_value(), !std::isnan(c.cov));
    if (e->covariances) {
      EXPECT_DOUBLE_EQ((*e->covariances)[0], c.cov);
    }

    // Standardised: scale-free unchanged, madogram over σ, the rest over σ².
    const auto s = experimental(Support::points(p), v, lags, c.est, std::nullopt, true);
    ASSERT_TRUE(s);
    // The divisor follows the units of the estimator: absolute differences scale with the values,
    // squared ones with their square. With a variance of 0.5, matheron goes from 1 to 2, while the
    // madogram goes from 0.5 to 0.5/√0.5.
    const double k = scale_free(c.est) ? 1.0 : c.est == Estimator::Madogram ? std::sqrt(var) : var;
    EXPECT_DOUBLE_EQ(s->gammas[0], c.gamma / k);
  }
}

TEST(EmpiricalRecords, FinalizeEdges) {
  // Cressie-Hawkins with one pair divides by 0.996.
  LagSums s{};
  add(s, direct_term(1.0, 5.0));
  EXPECT_DOUBLE_EQ(finalize(s, 1, Estimator::CressieHawkins, 0, 1)->first, 16.0 * 0.5 / 0.996);  // (√4)⁴
  // No pairs means no estimate: the result is empty rather than a division by zero.
  EXPECT_FALSE(finalize(s, 0, Estimator::Matheron, 0, 1));
  // A pair of zeros counts in N but adds nothing to the pairwise sum.
  LagSums z = direct_term(0.0, 0.0);
  add(z, direct_term(1.0, 3.0));
  // The pair (0, 0) would be 0/0 in the relative term, so it contributes nothing, yet it still
  // counts in the divisor: one unit from (1, 3), over 2 pairs, halved, gives 0.25.
  EXPECT_DOUBLE_EQ(finalize(z, 2, Estimator::PairwiseRelative, 0, 1)->first, (4.0 * 4.0 / 16.0) / 2.0 * 0.5);
  // A constant tail makes the correlation undefined: the bin is dropped.
  LagSums c = direct_term(2.0, 1.0);
  // The first argument is the tail, 2 in both terms, so the tail variance is 0 and the correlogram
  // would divide by it. The heads 1 and 3 differ, which shows that one constant side is enough.
  add(c, direct_term(2.0, 3.0));
  EXPECT_FALSE(finalize(c, 2, Estimator::Correlogram, 0, 1));
  // The same sums stay usable for matheron, which needs no spread in either the tails or the
  // heads.
  EXPECT_TRUE(finalize(c, 2, Estimator::Matheron, 0, 1));
  EXPECT_TRUE(std::isnan(mean({})));
  EXPECT_TRUE(std::isnan(variance({})));
}

// Each row breaks one rule and expects the full message text, so rewording an error in the library
// means changing it here too.
TEST(EmpiricalRecords, Errors) {
  const std::vector<Point3> p = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  const std::vector<double> v = {1, 2, 3};
  // Three cells in a row, so valid indices are 0 to 2 and index 3 is the first one outside.
  core::Geometry g;
  g.count = {3, 1, 1};
  core::Geometry bad = g;
  bad.size = {0, 1, 1};
  const std::vector<std::uint64_t> cells = {0, 1, 2}, unsorted = {0, 2, 1}, outside = {0, 1, 3};
  const std::vector<double> two = {2, 2, 2};
  const std::vector<double> neg = {1, -1, 2};
  struct Case {
    const char* name;
    Support support;
    // A span only views the vectors declared above, which therefore have to outlive the table.
    std::span<const double> values;
    Lags lags;
    Estimator est;
    bool standardize;
    std::string message;
  };
  // In the bin-limit row the points reach a distance of 2, which at a width of 1e-6 means about
  // two million bins, far above 65536.
  const Case cases[] = {
      {"geometry", Support::grid(bad, cells), v, {2, 1}, Estimator::Matheron, false,
       "invalid parameters: invalid geometry: cell sizes must be positive"},
      {"unsorted cells", Support::grid(g, unsorted), v, {2, 1}, Estimator::Matheron, false,
       "invalid parameters: grid cells must be strictly increasing indices inside the grid"},
      {"cell outside", Support::grid(g, outside), v, {2, 1}, Estimator::Matheron, false,
       "invalid parameters: grid cells must be strictly increasing indices inside the grid"},
      {"length", Support::points(p), std::span(v).first(2), {2, 1}, Estimator::Matheron, false,
       "insufficient data: locations and values length mismatch"},
      {"one sample", Support::points(std::span(p).first(1)), std::span(v).first(1), {2, 1}, Estimator::Matheron,
       false, "insufficient data: at least 2 samples required"},
      {"NaN width", Support::points(p), v, {2, kNaN}, Estimator::Matheron, false,
       "invalid parameters: lag_width and max_lag must be positive"},
      {"zero max", Support::points(p), v, {0, 1}, Estimator::Matheron, false,
       "invalid parameters: lag_width and max_lag must be positive"},
      {"pairwise negative", Support::points(p), neg, {2, 1}, Estimator::PairwiseRelative, false,
       "invalid parameters: pairwise-relative needs non-negative values"},
      {"covariance constant", Support::points(p), two, {2, 1}, Estimator::Covariance, false,
       "insufficient data: values are constant"},
      {"standardised constant", Support::points(p), two, {2, 1}, Estimator::Madogram, true,
       "insufficient data: values are constant"},
      {"too many bins", Support::points(p), v, {1e9, 1e-6}, Estimator::Matheron, false,
       "invalid parameters: max_lag / lag_width must not exceed 65536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = experimental(c.support, c.values, c.lags, c.est, std::nullopt, c.standardize);
    // Stops the test if the call succeeds, since the next line reads an error that a successful
    // result doesn't hold.
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), c.message);
  }
  // Constant values are fine for matheron: zeros (distances 1 and 2 both in
  // the last bin).
  const auto z = experimental(Support::points(p), two, {2, 1}, Estimator::Matheron, std::nullopt, false);
  ASSERT_TRUE(z);
  // With {2, 1} there are two bins. Distance 1 gives index 1, and distance 2 gives index 2,
  // clamped to 1, so the three pairs share one entry.
  EXPECT_EQ(z->gammas, (std::vector<double>{0.0}));
  EXPECT_EQ(z->counts, (std::vector<std::uint64_t>{3}));
  // A huge bin count is fine when the data only reach a few bins.
  const auto far = experimental(Support::points(p), v, {1e300, 1.0}, Estimator::Matheron, std::nullopt, false);
  ASSERT_TRUE(far);
  // The ratio of 1e300 is far over the bin limit, but the largest distance is 2, so only three
  // bins are within reach and the request is accepted. The rejected row in the table above differs
  // in that its data do reach too many.
  EXPECT_EQ(far->lags, (std::vector<double>{1.5, 2.5}));
}

// ---- point sweeps ----

TEST(EmpiricalSweep, MatchesBruteForce) {
  // 300 points scan all pairs; 3000 with a short max_lag go through the tree.
  struct Case {
    std::size_t n;
    Lags lags;
    std::optional<Direction> dir;
  };
  // With {40, 7} the ratio is 5.71, so there are six bins and the last covers only 35 to 40. {9,
  // 1.5} divides evenly into six. Directed rows add dips of both signs and a bandwidth, so each
  // rejection rule in brute() comes into play.
  const Case cases[] = {
      {300, {40, 7}, std::nullopt},
      {300, {40, 7}, Direction{30, 20, 25, 6.0}},
      {3000, {9, 1.5}, std::nullopt},
      {3000, {9, 1.5}, Direction{120, -10, 30}},
      {3000, {9, 1.5}, Direction{45, 60, 20, 2.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const auto p = random_points(c.n, 100.0, 7 + static_cast<unsigned>(c.n), 0.5);
    const auto v = random_values(c.n, 3);
    const auto e = experimental(Support::points(p), v, c.lags, Estimator::Matheron, c.dir, false);
    ASSERT_TRUE(e) << e.error().message();
    // The same points, values and direction go to both sides; brute() measures angles with acos,
    // independently of the library's cone.
    expect_matches(*e, brute(p, v, c.lags, c.dir), c.lags);
  }
}

TEST(EmpiricalSweep, CellsAgreeWithTheTreeForEveryEstimator) {
  // experimental() sorts the points into cells; experimental_local() with
  // unturned frames walks the same pairs through the k-d tree. Tails and
  // heads must agree (covariance and correlogram tell them apart), and so
  // must the bins. The second set spreads a few clusters over a box far
  // wider than max_lag, so the cells are coarsened, and repeats points.
  auto clustered = [] {
    // Builds three clusters, each within a box of side 3, and moves them apart by about a million
    // units in x and y. With a max_lag of 2.0, pairs form only inside a cluster, while the overall
    // box is enormous.
    std::vector<Point3> p = random_points(1500, 3.0, 61);
    for (std::size_t i = 0; i < p.size(); ++i) {
      const double shift = static_cast<double>(i % 3) * 1e6;
      p[i] = {p[i][0] + shift, p[i][1] - shift, p[i][2]};
    }
    // Copies earlier points to the end, which gives pairs at distance zero that both paths must
    // leave out. Pushing back an element of the same vector is allowed by the standard even when
    // the vector reallocates.
    for (std::size_t i = 0; i < 40; ++i) p.push_back(p[i * 7]);
    return p;
  };
  const std::vector<std::vector<Point3>> sets = {random_points(2500, 100.0, 57, 0.3), clustered()};
  const Eigen::Matrix3d unturned = core::rotation_matrix(0, 0, 0);
  for (const auto& p : sets) {
    auto v = random_values(p.size(), 58);
    const double low = *std::min_element(v.begin(), v.end());
    // Moves the smallest value to 0.5. The series is long enough for the sine in random_values()
    // to go negative, and a value below zero would make the pairwise-relative estimator return an
    // error.
    for (double& x : v) x += 0.5 - low;  // pairwise-relative takes no negative value
    const std::vector<Eigen::Matrix3d> frames(p.size(), unturned);
    for (const Estimator est : {Estimator::Matheron, Estimator::CressieHawkins, Estimator::Covariance,
                                Estimator::Correlogram, Estimator::PairwiseRelative, Estimator::Madogram}) {
      for (const auto& dir : {std::optional<Direction>{}, std::optional<Direction>{Direction{30, 15, 25}},
                              std::optional<Direction>{Direction{100, -40, 35, 1.0}}}) {
        SCOPED_TRACE(static_cast<int>(est));
        // A ratio of 2.0 / 0.25 gives eight bins.
        const auto cells = experimental(Support::points(p), v, {2.0, 0.25}, est, dir, false);
        const auto tree = experimental_local(p, frames, v, {2.0, 0.25}, est, dir, false);
        ASSERT_TRUE(cells) << cells.error().message();
        ASSERT_TRUE(tree) << tree.error().message();
        EXPECT_EQ(cells->lags, tree->lags);
        EXPECT_EQ(cells->counts, tree->counts);
        ASSERT_EQ(cells->gammas.size(), tree->gammas.size());
        // Lags and counts must be equal, but sums gathered along two different walks may round
        // differently, hence a tight tolerance relative to the size of the value.
        for (std::size_t k = 0; k < cells->gammas.size(); ++k)
          EXPECT_NEAR(cells->gammas[k], tree->gammas[k], 1e-12 * (1.0 + std::abs(tree->gammas[k])));
        ASSERT_EQ(cells->covariances.has_value(), tree->covariances.has_value());
        if (cells->covariances) {
          for (std::size_t k = 0; k < cells->covariances->size(); ++k)
            EXPECT_NEAR((*cells->covariances)[k], (*tree->covariances)[k], 1e-12);
        }
      }
    }
  }
}

TEST(EmpiricalSweep, ExtremeSpansAndRadii) {
  // Coordinates whose span overflows a double, and radii from tiny to
  // infinite, must neither hang the cell layout nor lose a pair.
  std::vector<Point3> p = random_points(600, 10.0, 71);
  // The difference between the two x coordinates is 2e308, above the largest double of about
  // 1.8e308, so it becomes infinite. Any pair with one of these points is then beyond max_lag, in
  // brute() as well.
  p.push_back({-1e308, 0.0, 0.0});
  p.push_back({1e308, 0.0, 0.0});
  const auto v = random_values(p.size(), 72);
  // The second radius is so small that hardly any pair can qualify; expect_matches() accepts an
  // empty result as long as the reference is empty too.
  for (const Lags lags : {Lags{3.0, 0.5}, Lags{1e-9, 1e-10}}) {
    const auto e = experimental(Support::points(p), v, lags, Estimator::Matheron, std::nullopt, false);
    ASSERT_TRUE(e) << e.error().message();
    expect_matches(*e, brute(p, v, lags, std::nullopt), lags);
  }
  const std::vector<Point3> q = random_points(600, 1e6, 73);
  const auto w = random_values(q.size(), 74);
  // The box has a side of 1e6 and so a diagonal of about 1.73e6. The first radius is tiny against
  // it, and the second, 5e6, spans the whole box, so no pair is lost to distance.
  for (const Lags lags : {Lags{1e-3, 1e-4}, Lags{5e6, 1e5}}) {
    const auto e = experimental(Support::points(q), w, lags, Estimator::Matheron, std::nullopt, false);
    ASSERT_TRUE(e) << e.error().message();
    expect_matches(*e, brute(q, w, lags, std::nullopt), lags);
  }
  // An infinite max_lag takes every pair; the data reach 18 classes.
  const auto all = experimental(Support::points(q), w, {HUGE_VAL, 1e5}, Estimator::Matheron, std::nullopt, false);
  ASSERT_TRUE(all) << all.error().message();
  std::uint64_t pairs = 0;
  for (std::uint64_t c : all->counts) pairs += c;
  // 600 points make 600·599/2 = 179700 unordered pairs. Reaching that total shows that none was
  // dropped or counted twice on balance.
  EXPECT_EQ(pairs, q.size() * (q.size() - 1) / 2);
}

TEST(EmpiricalSweep, ThreadCountDoesNotMatter) {
  const auto p = random_points(4000, 100.0, 11);
  const auto v = random_values(4000, 12);
  core::Geometry g;
  g.count = {30, 20, 10};
  g.size = {1.3, 0.7, 2.1};
  g.rotation = {30, 10, 5};
  std::vector<std::uint64_t> cells(g.cells());
  // Lists the full grid, 30·20·10 = 6000 cells, in increasing order as the grid support requires.
  for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = i;
  const auto gv = random_values(cells.size(), 13);
  std::vector<Eigen::Matrix3d> rot(p.size(), core::rotation_matrix(40, 20, 10));
  // Runs four unlike jobs: a short directed reach over points, a long standardised one, a rotated
  // grid and local frames. Each result is dereferenced at once, so these inputs must be valid.
  auto run = [&] {
    std::vector<Experimental> out;
    out.push_back(*experimental(Support::points(p), v, {8, 1}, Estimator::Covariance, Direction{10, 0, 30}, false));
    out.push_back(*experimental(Support::points(p), v, {150, 10}, Estimator::CressieHawkins, std::nullopt, true));
    out.push_back(*experimental(Support::grid(g, cells), gv, {6, 0.9}, Estimator::Correlogram, std::nullopt, false));
    out.push_back(*experimental_local(p, rot, v, {8, 1}, Estimator::Matheron, Direction{0, 0, 20}, false));
    return out;
  };
  std::vector<Experimental> one, many;
  {
    // The limit object lives only inside its own block, so it is gone before the one for eight
    // threads is created.
    parallel::ThreadLimit limit(1);
    one = run();
  }
  {
    parallel::ThreadLimit limit(8);
    many = run();
  }
  for (std::size_t i = 0; i < one.size(); ++i) {
    SCOPED_TRACE(i);
    // Two empty results would compare equal and prove nothing, so each job must have produced at
    // least one bin.
    EXPECT_FALSE(one[i].lags.empty());
    // Floating addition is not associative, so equal bits demand that the order in which partial
    // sums are combined doesn't depend on the number of threads.
    expect_same(one[i], many[i]);
  }
}

// ---- grid sweeps ----

std::vector<Point3> centroids(const core::Geometry& g, const std::vector<std::uint64_t>& cells) {
  // Keeps the order of the cell list, so value i belongs to the same block in the grid call and in
  // the point call.
  std::vector<Point3> p;
  for (auto c : cells) p.push_back(g.centroid(c));
  return p;
}

TEST(EmpiricalGrid, MatchesPointSweepOfCentroids) {
  // Rotation, an offset origin and three unequal cell sizes are combined here so that a mixed-up
  // axis would change the distances.
  core::Geometry rotated;
  rotated.origin = {100, 200, 50};
  rotated.count = {9, 7, 4};
  rotated.size = {1.3, 0.7, 2.1};
  rotated.rotation = {30, 15, 5};
  core::Geometry flat;  // nz = 1: offsets with dk = 0 only
  flat.count = {12, 9, 1};
  flat.size = {1.1, 0.9, 1.0};
  core::Geometry sparse;  // many offsets, few blocks: pairs of blocks visited
  sparse.count = {200, 200, 50};
  sparse.size = {1.0, 1.0, 1.0};
  core::Geometry wide;  // a large grid with a short reach: binary-search lookup
  wide.count = {1000, 1000, 1};
  wide.size = {1.05, 0.95, 1.0};

  std::mt19937_64 rng(5);
  // Keeps each cell with probability keep. Going through the indices upwards yields the strictly
  // increasing list that the grid support requires. The generator is captured by reference and
  // advances from one mask to the next, so reordering the masked cases changes their cells.
  auto masked = [&](const core::Geometry& g, double keep) {
    std::vector<std::uint64_t> c;
    std::uniform_real_distribution<double> u(0, 1);
    for (std::uint64_t i = 0; i < g.cells(); ++i)
      if (u(rng) < keep) c.push_back(i);
    return c;
  };
  auto all = [](const core::Geometry& g) {
    std::vector<std::uint64_t> c(g.cells());
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = i;
    return c;
  };
  struct Case {
    const char* name;
    const core::Geometry* g;
    std::vector<std::uint64_t> cells;
    Lags lags;
    std::optional<Direction> dir;
  };
  // In the short-reach case blocks are 1.1 apart in x and 0.9 in y, so with a max_lag of 1.0 only
  // direct neighbours in y pair up; 0.9 / 0.41 puts them in bin 2. The sparse mask keeps about 100
  // of 2,000,000 cells and the wide one about 2000 of 1,000,000.
  const std::vector<Case> cases = {
      {"regular", &rotated, all(rotated), {4.55, 1.0}, std::nullopt},
      {"regular directional", &rotated, all(rotated), {4.55, 1.0}, Direction{30, 10, 25, 1.7}},
      {"masked", &rotated, masked(rotated, 0.6), {4.55, 1.0}, Direction{120, 0, 40}},
      {"flat", &flat, all(flat), {6.3, 0.8}, Direction{60, 0, 27}},
      {"short reach in x", &flat, all(flat), {1.0, 0.41}, std::nullopt},
      {"sparse", &sparse, masked(sparse, 0.00005), {30.3, 2.0}, std::nullopt},
      {"wide", &wide, masked(wide, 0.002), {20.3, 3.0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = random_values(c.cells.size(), 17);
    const auto pts = centroids(*c.g, c.cells);
    for (Estimator est : {Estimator::Matheron, Estimator::Covariance}) {
      const auto eg = experimental(Support::grid(*c.g, c.cells), v, c.lags, est, c.dir, false);
      const auto ep = experimental(Support::points(pts), v, c.lags, est, c.dir, false);
      ASSERT_TRUE(eg) << eg.error().message();
      ASSERT_TRUE(ep);
      // Guards against a case whose grid and point results agree only because both are empty.
      ASSERT_FALSE(eg->lags.empty());
      EXPECT_EQ(eg->lags, ep->lags);
      EXPECT_EQ(eg->counts, ep->counts);
      // Failed EXPECT checks don't end the test, so the loop stops at the shorter of the two
      // vectors instead of reading past one.
      for (std::size_t k = 0; k < eg->gammas.size() && k < ep->gammas.size(); ++k) {
        EXPECT_NEAR(eg->gammas[k], ep->gammas[k], 1e-9 * (1 + std::abs(ep->gammas[k])));
      }
    }
    // Directed cases end with the comparison of the two sweeps; those without a direction are also
    // held against the pair-by-pair reference.
    if (c.dir) continue;
    expect_matches(*experimental(Support::grid(*c.g, c.cells), v, c.lags, Estimator::Matheron, c.dir, false),
                   brute(pts, v, c.lags, c.dir), c.lags);
  }
}

// ---- cross variograms ----

TEST(EmpiricalCross, CoLocated) {
  const auto p = random_points(400, 50.0, 21);
  const auto z = random_values(400, 22);
  auto w = random_values(400, 23);
  // Mixes part of z into w so that the two variables are correlated and the cross terms carry a
  // real signal.
  for (std::size_t i = 0; i < w.size(); ++i) w[i] += 0.5 * z[i];
  const Lags lags{20, 4};
  const auto sp = Support::points(p);

  // The cross-variogram of a variable with itself is its variogram.
  const auto self = cross_experimental(sp, z, std::nullopt, z, lags, Estimator::Matheron, std::nullopt, false);
  // With both variables equal, Δz·Δz is just the squared difference, so the two calls must agree
  // up to rounding.
  const auto direct = experimental(sp, z, lags, Estimator::Matheron, std::nullopt, false);
  ASSERT_TRUE(self && direct);
  EXPECT_EQ(self->counts, direct->counts);
  for (std::size_t k = 0; k < self->gammas.size(); ++k) EXPECT_NEAR(self->gammas[k], direct->gammas[k], 1e-12);

  // Reversing the direction exchanges the roles of the two variables.
  const auto zw = cross_experimental(sp, z, std::nullopt, w, lags, Estimator::Covariance, Direction{40, 0, 30}, false);
  // Azimuth 220 is 40 plus 180, so each pair swaps tail and head. Swapping the variables as well
  // restores the same products.
  const auto wz = cross_experimental(sp, w, std::nullopt, z, lags, Estimator::Covariance, Direction{220, 0, 30}, false);
  const auto zw_back =
      cross_experimental(sp, z, std::nullopt, w, lags, Estimator::Covariance, Direction{220, 0, 30}, false);
  ASSERT_TRUE(zw && wz && zw_back);
  ASSERT_EQ(zw->counts, wz->counts);
  for (std::size_t k = 0; k < zw->gammas.size(); ++k) {
    EXPECT_NEAR((*zw->covariances)[k], (*wz->covariances)[k], 1e-12);
  }
  // Turning the direction without swapping the variables gives different covariances, because z at
  // the tail with w at the head is not the same as the reverse. The check would fail if the sign
  // of a pair were ignored.
  EXPECT_NE(*zw->covariances, *zw_back->covariances);

  // Brute force of the directional matheron cross-variogram: Σ Δz·Δw / 2N.
  const Direction dir{40, 0, 30};
  const auto m = cross_experimental(sp, z, std::nullopt, w, lags, Estimator::Matheron, dir, true);
  ASSERT_TRUE(m);
  // The last argument asked for standardisation, and for two variables the divisor is the product
  // of their standard deviations, the root of the product of the variances.
  const double k = std::sqrt(variance(z) * variance(w));
  std::vector<double> num(lag_count(lags), 0.0);
  std::vector<std::uint64_t> cnt(lag_count(lags), 0);
  const auto cone = DirectionCone::make(dir);
  for (std::size_t i = 0; i < p.size(); ++i)
    for (std::size_t j = i + 1; j < p.size(); ++j) {
      const Point3 s{p[j][0] - p[i][0], p[j][1] - p[i][1], p[j][2] - p[i][2]};
      const double d = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
      const auto c = classify(s, d, lags, lag_count(lags), &cone, false);
      if (!c) continue;
      // Exchanging i and j flips both factors and leaves their product unchanged, so the sign from
      // classify() isn't needed here.
      num[c->bin] += (z[i] - z[j]) * (w[i] - w[j]);
      ++cnt[c->bin];
    }
  std::size_t at = 0;
  for (std::size_t b = 0; b < num.size(); ++b) {
    // The index at moves only over occupied bins, to follow the compact result; comparing it with
    // the length afterwards rules out extra entries.
    if (cnt[b] == 0) continue;
    EXPECT_EQ(m->counts[at], cnt[b]);
    EXPECT_NEAR(m->gammas[at], num[b] / (2.0 * static_cast<double>(cnt[b])) / k, 1e-10);
    ++at;
  }
  EXPECT_EQ(at, m->gammas.size());

  // Constant variables: zeros without standardisation, refused with it.
  const std::vector<double> ones(400, 1.0), threes(400, 3.0);
  const auto flat = cross_experimental(sp, ones, std::nullopt, threes, lags, Estimator::Covariance, std::nullopt, false);
  ASSERT_TRUE(flat);
  for (double g : flat->gammas) EXPECT_EQ(g, 0.0);
  const auto flat_std = cross_experimental(sp, ones, std::nullopt, threes, lags, Estimator::Covariance, std::nullopt, true);
  // Without standardisation the constants simply gave zeros; with it the divisor would be zero, so
  // an error is due.
  EXPECT_EQ(flat_std.error().message(), "insufficient data: values are constant");
}

TEST(EmpiricalCross, SeparateLocations) {
  const auto a = random_points(300, 40.0, 31);
  auto b = random_points(250, 40.0, 32);
  // Appended after the random draws, so b has 251 points and the values for it are sized from b
  // below.
  b.push_back(a[0]);  // a coincident pair: counts at lag zero only
  const auto z = random_values(a.size(), 33);
  const auto w = random_values(b.size(), 34);
  const Lags lags{15, 3};
  const Direction dir{70, 0, 35};
  const auto e = cross_experimental(Support::points(a), z, std::span<const Point3>(b), w, lags,
                                    Estimator::Covariance, dir, false);
  ASSERT_TRUE(e) << e.error().message();

  // Brute force: one-sided cone, C12(h) = mean(z·w) − mean(z)·mean(w); C12(0)
  // from every pair within half a lag.
  const auto cone = DirectionCone::make(dir);
  const std::size_t nl = lag_count(lags);
  // One slot more than there are bins: slots 0 to nl − 1 are the lag bins and slot nl collects the
  // zero-lag pairs.
  std::vector<double> sz(nl + 1), sw(nl + 1), szw(nl + 1);
  std::vector<std::uint64_t> n(nl + 1);
  auto put = [&](std::size_t slot, double x, double y) {
    sz[slot] += x, sw[slot] += y, szw[slot] += x * y, ++n[slot];
  };
  // The sets differ, so each point of a meets each point of b, always with a as tail and b as
  // head.
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < b.size(); ++j) {
      const Point3 s{b[j][0] - a[i][0], b[j][1] - a[i][1], b[j][2] - a[i][2]};
      const double d = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
      // Runs before the other tests, so direction plays no part and a distance of zero is
      // accepted. With a width of 3 the limit is 1.5. A pair at distance 1 inside the cone counts
      // twice, here and again in bin 0.
      if (d <= lags.lag_width / 2) put(nl, z[i], w[j]);
      if (d == 0 || d > lags.max_lag) continue;
      // The cosine keeps its sign, so pairs pointing backwards fail the tolerance. That is the
      // one-sided cone: tail and head are fixed by the two sets and can't be swapped to turn a
      // pair round.
      const double q = (cone.unit[0] * s[0] + cone.unit[1] * s[1] + cone.unit[2] * s[2]) / d;
      if (q < cone.cos_tolerance) continue;
      put(std::min<std::size_t>(static_cast<std::size_t>(d / lags.lag_width), nl - 1), z[i], w[j]);
    }
  auto cov = [&](std::size_t s) {
    const double m = static_cast<double>(n[s]);
    return szw[s] / m - (sw[s] / m) * (sz[s] / m);
  };
  const double c0 = cov(nl);
  std::size_t at = 0;
  for (std::size_t s = 0; s < nl; ++s) {
    if (n[s] == 0) continue;
    EXPECT_EQ(e->counts[at], n[s]);
    EXPECT_NEAR((*e->covariances)[at], cov(s), 1e-10);
    // The semivariance is the zero-lag covariance minus the one at this lag, so an error in the
    // extra slot would shift all bins alike.
    EXPECT_NEAR(e->gammas[at], c0 - cov(s), 1e-10);
    ++at;
  }
  EXPECT_EQ(at, e->counts.size());

  // The slots themselves: lag-zero last.
  const auto slots = sweep(a, z, b, w, lags, dir);
  ASSERT_TRUE(slots);
  // Reads the raw slots before they are compacted, to confirm that the zero-lag count sits in the
  // last one.
  EXPECT_EQ(slots->counts.back(), n[nl]);

  // The points of a lie within 0 to 40, so these are at least 960 away and no pair can fall within
  // 1.5.
  const std::vector<Point3> far = {{1000, 0, 0}, {2000, 0, 0}};
  const std::vector<double> fv = {1, 2};
  core::Geometry g;
  // 300 cells match the 300 values in z, so the refusal comes from using a grid with separate
  // locations and not from a length mismatch.
  g.count = {300, 1, 1};
  std::vector<std::uint64_t> cells(300);
  for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = i;
  struct Case {
    const char* name;
    // Holds the finished result, because the rows differ in support, in second location set and in
    // values; the calls run while the table is being built.
    VarioResult<Experimental> result;
    std::string message;
  };
  const Case cases[] = {
      {"no lag-zero pairs",
       cross_experimental(Support::points(a), z, std::span<const Point3>(far), fv, lags, Estimator::Covariance,
                          std::nullopt, false),
       "insufficient data: no pairs closer than half a lag to estimate the zero-lag cross-covariance"},
      {"matheron",
       cross_experimental(Support::points(a), z, std::span<const Point3>(b), w, lags, Estimator::Matheron,
                          std::nullopt, false),
       "invalid parameters: the cross-variogram needs co-located values; use the covariance estimator"},
      {"madogram",
       cross_experimental(Support::points(a), z, std::span<const Point3>(b), w, lags, Estimator::Madogram,
                          std::nullopt, false),
       "invalid parameters: cross-variograms take the matheron or covariance estimator"},
      {"grid", cross_experimental(Support::grid(g, cells), z, std::span<const Point3>(b), w, lags,
                                  Estimator::Covariance, std::nullopt, false),
       "invalid parameters: a grid cross-variogram needs co-located values"},
      {"other length", cross_experimental(Support::points(a), z, std::nullopt, w, lags, Estimator::Covariance,
                                          std::nullopt, false),
       "insufficient data: other must have one value per location"},
      {"other values", cross_experimental(Support::points(a), z, std::span<const Point3>(b), std::span(w).first(3),
                                          lags, Estimator::Covariance, std::nullopt, false),
       "insufficient data: locations and values length mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().message(), c.message);
  }
}

TEST(EmpiricalCross, SetsAndRealizations) {
  const auto p = random_points(200, 30.0, 41);
  const std::vector<std::vector<double>> vars = {random_values(200, 42), random_values(200, 43),
                                                 random_values(200, 44)};
  const Lags lags{12, 3};
  const std::vector<Direction> dirs = {{0, 0, 30}, {90, 0, 30}};
  const auto set = experimental_set(Support::points(p), vars, lags, Estimator::Covariance, dirs, false);
  ASSERT_TRUE(set) << set.error().message();
  ASSERT_EQ(set->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) {
      // Only the upper triangle is filled: the entry for (j, i) with j > i stays empty, and the
      // pair is stored once under the lower index first. Each filled entry holds one result per
      // direction, in the order of dirs.
      ASSERT_EQ((*set)[i][j].has_value(), j >= i);
      if (j < i) continue;
      ASSERT_EQ((*set)[i][j]->size(), 2u);
      for (std::size_t d = 0; d < 2; ++d) {
        const auto expect =
            i == j ? experimental(Support::points(p), vars[i], lags, Estimator::Covariance, dirs[d], false)
                   : cross_experimental(Support::points(p), vars[i], std::nullopt, vars[j], lags,
                                        Estimator::Covariance, dirs[d], false);
        // The set must match the separate calls bit for bit, a plain variogram on the diagonal and
        // a cross-variogram off it, so a shared sweep has to add up its terms just as a single
        // call does.
        expect_same((*(*set)[i][j])[d], *expect);
      }
    }
  }
  const auto one = experimental_set(Support::points(p), std::span(vars).first(1), lags, Estimator::Matheron, {}, false);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  // An empty list of directions still yields one result, the one without a direction.
  EXPECT_EQ((*one)[0][0]->size(), 1u);
  EXPECT_EQ(experimental_set(Support::points(p), {}, lags, Estimator::Matheron, {}, false).error().message(),
            "insufficient data: no variables");
  // A set of three variables needs cross terms, and the madogram has none, so the whole request is
  // refused.
  EXPECT_EQ(experimental_set(Support::points(p), vars, lags, Estimator::Madogram, {}, false).error().message(),
            "invalid parameters: cross-variograms take the matheron or covariance estimator");

  // Rows are treated as independent realizations without cross terms, which is why the madogram is
  // accepted here though a set refuses it.
  const auto reals = experimental_realizations(Support::points(p), vars, lags, Estimator::Madogram, dirs, true);
  ASSERT_TRUE(reals);
  ASSERT_EQ(reals->size(), 3u);
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t d = 0; d < 2; ++d)
      expect_same((*reals)[r][d], *experimental(Support::points(p), vars[r], lags, Estimator::Madogram, dirs[d], true));
  // The error of the lowest failing row.
  std::vector<std::vector<double>> bad = vars;
  // Row 0 stays valid: its 200 indices end before the sine in random_values() turns negative. The
  // −1 in row 1 is what triggers the message checked below.
  bad[1][0] = -1.0;
  bad[2] = std::vector<double>(200, 1.0);
  const auto failed = experimental_realizations(Support::points(p), bad, lags, Estimator::PairwiseRelative, {}, false);
  EXPECT_EQ(failed.error().message(), "invalid parameters: pairwise-relative needs non-negative values");
}

// ---- downhole, local frame, dissemination ----

TEST(EmpiricalDownhole, BinsAndHoles) {
  // Two holes interleaved in the input; along z.
  const std::vector<Point3> p = {{0, 0, 0}, {50, 0, 0}, {0, 0, -4.9}, {50, 0, -5}, {0, 0, -15}, {50, 0, -14}};
  const std::vector<double> v = {1, 10, 2, 13, 4, 11};
  // The ids are arbitrary labels, neither sorted nor starting at zero. Pairs form only within one
  // id, so samples must be grouped by it without losing their values.
  const std::vector<std::uint32_t> holes = {7, 3, 7, 3, 7, 3};
  const Lags lags{20, 10};
  const auto e = downhole(p, v, holes, lags, Estimator::Matheron, std::nullopt, false);
  ASSERT_TRUE(e) << e.error().message();
  // Hole 7: 4.9 dropped, 15 → bin 1, 10.1 → bin 0. Hole 3: 5 → bin 0,
  // 14 → bin 0 (rounds to 1), 9 → bin 0.
  EXPECT_EQ(e->counts, (std::vector<std::uint64_t>{4, 1}));
  // Downhole bins are centred on multiples of the width, with d / width rounded and one
  // subtracted, and the reported lag is the mean distance of the pairs instead of a bin centre.
  EXPECT_DOUBLE_EQ(e->lags[0], (10.1 + 5 + 14 + 9) / 4);
  EXPECT_DOUBLE_EQ(e->lags[1], 15.0);
  EXPECT_DOUBLE_EQ(e->gammas[0], ((2.0 - 4) * (2.0 - 4) + 9 + 1 + 4) / 8);  // (2,4),(10,13),(10,11),(13,11)
  // A single pair, the values 1 and 4 at distance 15: 3² over 2.
  EXPECT_DOUBLE_EQ(e->gammas[1], 9.0 / 2);

  // Mean distance of 9, 10 and 11 is 10.
  const std::vector<Point3> q = {{0, 0, 0}, {0, 0, 9}, {0, 0, 19}, {0, 0, 30}};
  const std::vector<double> qv = {1, 2, 3, 4};
  const std::vector<std::uint32_t> one(4, 0);
  // Neighbours are 9, 10 and 11 apart and round to one lag of 10. The next distances, 19, 20 or
  // more, exceed the max_lag of 14, so three pairs remain.
  const auto m = downhole(q, qv, one, {14, 10}, Estimator::Matheron, std::nullopt, false);
  EXPECT_EQ(m->counts, (std::vector<std::uint64_t>{3}));
  EXPECT_DOUBLE_EQ(m->lags[0], 10.0);

  // Below half a lag nothing pairs; a direction keeps the flat stretches.
  EXPECT_TRUE(downhole(q, qv, one, {4, 10}, Estimator::Matheron, std::nullopt, false)->lags.empty());
  const std::vector<Point3> bent = {{0, 0, 0}, {0, 0, -10}, {10, 0, -10}, {20, 0, -10}};
  const auto flat = downhole(bent, qv, one, {25, 10}, Estimator::Matheron, Direction{90, 0, 10}, false);
  // The level points 1, 2 and 3 give two pairs at 10 and one at 20. Those with the first point are
  // too steep: even the flattest, to (20, 0, −10), dips 26.6° against a tolerance of 10°.
  EXPECT_EQ(flat->counts, (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ(downhole(q, qv, std::span(one).first(3), {14, 10}, Estimator::Matheron, std::nullopt, false)
                .error()
                .message(),
            "insufficient data: holes must have one id per location");
}

TEST(EmpiricalLocal, FramesAndDirections) {
  const auto p = random_points(600, 60.0, 51);
  const auto v = random_values(600, 52);
  const Lags lags{15, 2.5};
  const Eigen::Matrix3d id = core::rotation_matrix(0, 0, 0);
  const std::vector<Eigen::Matrix3d> same(p.size(), id);
  // An unturned frame reproduces world directions, dipping ones included; a
  // frame dipping 20 adds its dip to a local one along its major axis.
  const std::vector<Eigen::Matrix3d> dipping(p.size(), core::rotation_matrix(0, 20, 0));
  // Each tuple pairs a local direction with the world direction it should equal. In the last one,
  // heading 180 in a frame that dips 20 to the north climbs by 20; a local dip of 10 leaves a
  // climb of 10 to the south. As a two-sided axis that is azimuth 0 with dip 10.
  for (const auto& [frames, local_dir, world_dir] :
       {std::tuple{&same, Direction{35, 0, 20}, Direction{35, 0, 20}},
        std::tuple{&same, Direction{35, 30, 20}, Direction{35, 30, 20}},
        std::tuple{&same, Direction{0, 90, 20}, Direction{0, 90, 20}},
        std::tuple{&dipping, Direction{0, 10, 20}, Direction{0, 30, 20}},
        std::tuple{&dipping, Direction{180, 10, 20}, Direction{0, 10, 20}}}) {
    const auto l = experimental_local(p, *frames, v, lags, Estimator::Matheron, local_dir, false);
    const auto w = experimental(Support::points(p), v, lags, Estimator::Matheron, world_dir, false);
    ASSERT_TRUE(l && w);
    EXPECT_EQ(l->counts, w->counts);
    for (std::size_t k = 0; k < l->gammas.size(); ++k) EXPECT_NEAR(l->gammas[k], w->gammas[k], 1e-12);
  }
  // Per-sample frames against brute force (tree path: many points, short reach).
  const auto big = random_points(2500, 100.0, 53);
  const auto bv = random_values(big.size(), 54);
  std::vector<Eigen::Matrix3d> rot, frames;
  std::mt19937_64 rng(55);
  std::uniform_real_distribution<double> ang(0, 360);
  for (std::size_t i = 0; i < big.size(); ++i) {
    // The middle angle is scaled from 0–360 to between −45 and 45.
    rot.push_back(core::rotation_matrix(ang(rng), ang(rng) / 4 - 45, ang(rng)));
    // brute() measures directions in world axes, so the unturned matrix has to be taken out of
    // each rotation. For an unturned sample the product is the identity, since the transpose of a
    // rotation is its inverse.
    frames.push_back(id.transpose() * rot.back());
  }
  const Direction dir{0, 0, 25};
  const auto l = experimental_local(big, rot, bv, {8, 1.5}, Estimator::Matheron, dir, false);
  ASSERT_TRUE(l);
  // Frames differ from sample to sample here, so the match also depends on which end supplies the
  // frame: the reference uses the lower-indexed one.
  expect_matches(*l, brute(big, bv, {8, 1.5}, dir, &frames), {8, 1.5});
  EXPECT_EQ(experimental_local(p, std::span(same).first(5), v, lags, Estimator::Matheron, std::nullopt, false)
                .error()
                .message(),
            "invalid parameters: one rotation per location");
}

TEST(EmpiricalDissemination, Ratios) {
  const auto p = random_points(500, 50.0, 61);
  const auto v = random_values(500, 62);
  const Lags lags{20, 4};
  const auto mad = *experimental(Support::points(p), v, lags, Estimator::Madogram, std::nullopt, false);
  const auto var = *experimental(Support::points(p), v, lags, Estimator::Matheron, std::nullopt, false);
  const auto d = dissemination(mad, var);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), mad.gammas.size());
  for (std::size_t i = 0; i < d->size(); ++i) {
    // The factor √π makes the ratio 1 for normally distributed increments, where half the mean
    // absolute difference equals √(γ/π).
    EXPECT_DOUBLE_EQ((*d)[i], mad.gammas[i] * std::sqrt(M_PI) / std::sqrt(var.gammas[i]));
  }
  Experimental zero = var;
  zero.gammas[0] = 0.0;
  // A zero semivariance gives NaN for that lag, while the call as a whole still succeeds.
  EXPECT_TRUE(std::isnan((*dissemination(mad, zero))[0]));
  // A max_lag of 16 with width 4 makes four bins against the five of the variogram, so the two
  // can't be matched lag by lag.
  const auto other = *experimental(Support::points(p), v, {16, 4}, Estimator::Madogram, std::nullopt, false);
  EXPECT_EQ(dissemination(other, var).error().message(),
            "invalid parameters: the madogram and the variogram need the same lags and pairs");
  Experimental nan_lag = var;
  nan_lag.lags[0] = kNaN;
  // NaN is unequal to itself, so the lags fail the comparison even when the very same object is
  // passed twice.
  EXPECT_FALSE(dissemination(nan_lag, nan_lag));
}

}  // namespace
}  // namespace gralven::variogram
