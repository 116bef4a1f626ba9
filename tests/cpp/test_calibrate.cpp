// Prefix scoring by kriging quality, against kriging every prefix directly.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "gralven/estimation/calibrate.h"
#include "gralven/estimation/krige.h"
#include "test_krige_fixtures.h"

namespace gralven::estimation {
namespace {

using testing::at;
using testing::nested_aniso;
using testing::scattered;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The first m rows of a drift.
DriftSpec prefix(const DriftSpec& d, std::size_t m) {
  DriftSpec out;
  // One row per sample, so the first m rows belong to the first m samples. m must not exceed the
  // number of rows.
  out.rows.assign(d.rows.begin(), d.rows.begin() + static_cast<std::ptrdiff_t>(m));
  out.target = d.target;
  return out;
}

// The tolerance is absolute up to magnitude 1 and relative above it: 1e-9 for 0.5, but 1e-6 for
// 1000.
void expect_close(double got, double want) { EXPECT_NEAR(got, want, 1e-9 * std::max(1.0, std::abs(want))); }

TEST(Calibrate, PrefixQualityMatchesKrigingEachPrefix) {
  const auto v = nested_aniso();
  const std::vector<Sample> samples = scattered(14, 3, 0.02);
  const Point target{50, 50, 10};
  const std::vector<Point> pts = testing::points_of(samples);
  struct Case {
    const char* name;
    DriftSpec drift;
    std::optional<double> mean;
  };
  // The cases cover no drift function, one, and several. The mean goes to direct kriging alone;
  // the prefix scores take none, since a known mean shifts the estimate but not its quality.
  const std::vector<Case> cases = {
      {"simple", DriftSpec::simple(samples.size()), 2.0},
      {"ordinary", DriftSpec::ordinary(samples.size()), std::nullopt},
      {"linear drift", DriftSpec::polynomial(pts, target, 1), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto scores = point_prefix_quality(target, samples, v, c.drift);
    ASSERT_EQ(scores.size(), samples.size());
    const std::size_t p = c.drift.functions();
    for (std::size_t m = 1; m <= samples.size(); ++m) {
      SCOPED_TRACE(m);
      // Fewer samples than drift functions can't determine the drift, so such a prefix must be
      // left without a score. Entry m - 1 belongs to the prefix of m samples.
      if (m < p) {
        EXPECT_FALSE(scores[m - 1]);
        continue;
      }
      const std::span<const Sample> head(samples.data(), m);
      // The reference solves a fresh system for each prefix. The drift has to be cut to the same
      // length as the samples.
      const auto e = krige_universal(target, head, prefix(c.drift, m), v, c.mean);
      ASSERT_TRUE(e) << e.error().message();
      ASSERT_GT(e->variance, 0.0);  // unclamped, so the measures agree
      ASSERT_TRUE(scores[m - 1]);
      expect_close(scores[m - 1]->efficiency, e->efficiency());
      // Without drift functions the slope is 1 by construction, so it is compared exactly.
      if (p == 0)
        EXPECT_EQ(scores[m - 1]->slope, 1.0);
      else
        expect_close(scores[m - 1]->slope, e->slope());
    }
  }
}

TEST(Calibrate, OneNeighbourOrdinaryClosedForm) {
  const auto v = testing::spherical(1.0, 10.0, 0.2);
  const std::vector<Sample> one = {at(3, 0, 0, 1.0, 0.3)};
  const double k1 = v.cov_points(one[0].point(), {0, 0, 0});
  const double c0 = v.total_sill(), e1 = 0.3;
  // Unbiasedness forces the single weight to 1, so the estimate is the sample itself, with
  // variance c0 + e1 and covariance k1 with the target. The slope is their ratio. The kriging
  // variance is c0 + (c0 + e1) - 2 * k1, and efficiency is 1 minus that over c0.
  const auto q = prefix_quality(one, v, std::vector<double>{k1}, c0, DriftSpec::ordinary(1));
  ASSERT_TRUE(q[0]);
  expect_close(q[0]->slope, k1 / (c0 + e1));
  expect_close(q[0]->efficiency, (2 * k1 - c0 - e1) / c0);
}

TEST(Calibrate, UnscoredPrefixes) {
  const auto v = testing::spherical(1.0, 30.0);
  // Drift of degree 1 over three active axes has 4 functions: the first three
  // prefixes cannot be scored.
  const std::vector<Sample> s = scattered(6, 9);
  const auto drift = DriftSpec::polynomial(testing::points_of(s), {40, 40, 5}, 1);
  ASSERT_EQ(drift.functions(), 4u);
  const auto q = point_prefix_quality({40, 40, 5}, s, v, drift);
  EXPECT_FALSE(q[0] || q[1] || q[2]);
  EXPECT_TRUE(q[3] && q[4] && q[5]);
  // The efficiency target is low enough for any scored prefix, so the count lands on the first one
  // that has a score, which is 4.
  EXPECT_EQ(calibrated_count(Calibration::efficiency(-1e9), 1, q), (CalibratedCount{4, true}));

  // Two samples at one location without error variance: nothing is scored.
  std::vector<Sample> twin = {at(1, 1, 0, 1), at(1, 1, 0, 2), at(5, 1, 0, 3)};
  // The first two rows of the covariance matrix are equal, so it is singular. Even the one-sample
  // prefix, solvable alone, stays unscored.
  const auto none = point_prefix_quality({0, 0, 0}, twin, v, DriftSpec::ordinary(3));
  ASSERT_EQ(none.size(), 3u);
  EXPECT_FALSE(none[0] || none[1] || none[2]);
  // With no score to meet the target, the count falls back to all three samples and reports not
  // met, although a slope of 0 asks for very little.
  EXPECT_EQ(calibrated_count(Calibration::slope(0.0), 0, none), (CalibratedCount{3, false}));

  EXPECT_TRUE(point_prefix_quality({0, 0, 0}, {}, v, DriftSpec::ordinary(0)).empty());
  // Mismatched inputs score nothing instead of reading past them.
  EXPECT_FALSE(prefix_quality(s, v, std::vector<double>{1.0}, 1.0, DriftSpec::ordinary(6))[0]);
}

TEST(Calibrate, CalibratedCountRules) {
  using Q = std::optional<Quality>;
  // The first number of each pair is the slope and the second the efficiency. Gaps and NaNs are
  // placed so that a rule that mishandles either one gives a different count.
  const std::vector<Q> scores = {Q{{0.5, 0.1}}, std::nullopt, Q{{0.9, kNaN}}, Q{{kNaN, 0.6}}, Q{{0.95, 0.7}}};
  struct Case {
    Calibration target;
    std::uint64_t min;
    CalibratedCount want;
  };
  const std::vector<Case> cases = {
      {Calibration::slope(0.5), 0, {1, true}},        // met exactly; min 0 acts as 1
      {Calibration::slope(0.5), 2, {3, true}},        // entry 2 unscored
      {Calibration::slope(0.92), 1, {5, true}},       // NaN slope never meets
      {Calibration::efficiency(0.5), 1, {4, true}},   // NaN efficiency skipped
      {Calibration::efficiency(0.8), 1, {5, false}},  // never met: all, not met
      {Calibration::slope(0.1), 9, {5, false}},       // min beyond the list
  };
  for (const Case& c : cases) EXPECT_EQ(calibrated_count(c.target, c.min, scores), c.want);
  // With no scores the fallback of using all samples gives 0.
  EXPECT_EQ(calibrated_count(Calibration::slope(0.5), 1, {}), (CalibratedCount{0, false}));
}

}  // namespace
}  // namespace gralven::estimation
