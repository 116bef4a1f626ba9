// Neighbourhood statistics, hole distance and estimate comparison.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "gralven/estimation/neighborhood.h"
#include "gralven/estimation/validate.h"
#include "gralven/util/parallel.h"

namespace gralven::estimation {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Builds a sample from its position, value and optional hole; the remaining fields keep their
// defaults. Samples left without a hole matter to the hole counts below.
Sample at(double x, double y, double z, double value, std::optional<std::uint32_t> hole = std::nullopt) {
  Sample s;
  s.x = x;
  s.y = y;
  s.z = z;
  s.value = value;
  s.hole = hole;
  return s;
}

TEST(NeighborhoodStats, EmptyOrZeroK) {
  const std::vector<Sample> s = {at(1, 0, 0, 2)};
  // No samples and k = 0 give the same answer. In the second call a sample lies one unit away
  // inside an infinite radius, yet n_within is still 0. Distances come back infinite and value
  // statistics NaN, so neither can be mistaken for a real result.
  for (const auto& st : {neighborhood_stats({0, 0, 0}, {}, 5, nullptr, kInf),
                         neighborhood_stats({0, 0, 0}, s, 0, nullptr, kInf)}) {
    EXPECT_EQ(st.n_within, 0u);
    EXPECT_EQ(st.n_holes, 0u);
    EXPECT_EQ(st.nearest_dist, kInf);
    EXPECT_EQ(st.mean_dist_knn, kInf);
    EXPECT_EQ(st.max_dist_knn, kInf);
    for (double v : {st.value_mean, st.value_var, st.value_min, st.value_max, st.value_idw})
      EXPECT_TRUE(std::isnan(v));
  }
}

TEST(NeighborhoodStats, NearestKAndHoles) {
  // Input order differs from distance order; holes 7, 7, none, none within 4.
  const std::vector<Sample> s = {at(3, 0, 0, 30, 7), at(0, 1, 0, 10, 7), at(0, 0, 2, kNaN),
                                 at(0, -4, 0, 40), at(10, 0, 0, 100, 9)};
  // The distances are 3, 1, 2, 4 and 10. The radius is inclusive, so the sample at exactly 4
  // counts and four are within. Hole 7 counts once and each sample without a hole counts as its
  // own, which makes three.
  const auto st = neighborhood_stats({0, 0, 0}, s, 3, nullptr, 4.0);
  EXPECT_EQ(st.n_within, 4u);
  EXPECT_EQ(st.n_holes, 3u);
  EXPECT_EQ(st.nearest_dist, 1.0);
  // Distance and value statistics use the three nearest samples, not all four within the radius:
  // (1 + 2 + 3) / 3 = 2.
  EXPECT_EQ(st.mean_dist_knn, 2.0);
  EXPECT_EQ(st.max_dist_knn, 3.0);
  EXPECT_TRUE(std::isnan(st.value_mean));  // a NaN value among the three
  // Minimum and maximum pass over the NaN and use 10 and 30, while the mean lets it through.
  EXPECT_EQ(st.value_min, 10.0);
  EXPECT_EQ(st.value_max, 30.0);

  const std::vector<Sample> v = {at(2, 0, 0, 4), at(1, 0, 0, 1), at(0, 4, 0, 7)};
  const auto all = neighborhood_stats({0, 0, 0}, v, 10, nullptr, kInf);  // k beyond the count
  EXPECT_EQ(all.max_dist_knn, 4.0);
  EXPECT_DOUBLE_EQ(all.mean_dist_knn, 7.0 / 3.0);
  EXPECT_DOUBLE_EQ(all.value_mean, 4.0);
  EXPECT_DOUBLE_EQ(all.value_var, 6.0);  // (9 + 0 + 9) / 3
  // Weights are the inverse squared distances 1, 1/4 and 1/16, applied to the values 1, 4 and 7.
  EXPECT_DOUBLE_EQ(all.value_idw, (1.0 + 4.0 / 4.0 + 7.0 / 16.0) / (1.0 + 0.25 + 1.0 / 16.0));

  // With an anisotropy the distance is its lag: major 2 along north.
  const Anisotropy a = *Anisotropy::make({0, 0, 0, 2, 1, 1});
  // The sample one unit east still lies at distance 1 and is still the nearest, so with k = 1 its
  // value alone is the mean.
  const auto st_a = neighborhood_stats({0, 0, 0}, v, 1, &a, kInf);
  EXPECT_DOUBLE_EQ(st_a.nearest_dist, 1.0);
  EXPECT_EQ(st_a.value_mean, 1.0);
}

TEST(NeighborhoodStats, CoincidentSampleDecidesIdw) {
  // Two samples at the target: the first in input order decides.
  const std::vector<Sample> s = {at(5, 0, 0, 1), at(0, 0, 0, 8), at(0, 0, 0, 9)};
  // An inverse-distance weight has no finite value at distance zero, so a coincident sample
  // supplies the result directly: 8, not 8.5 or 9.
  EXPECT_EQ(neighborhood_stats({0, 0, 0}, s, 3, nullptr, kInf).value_idw, 8.0);
  const std::vector<Sample> nan_only = {at(1, 0, 0, kNaN)};
  const auto st = neighborhood_stats({0, 0, 0}, nan_only, 1, nullptr, kInf);
  // With samples present but no usable value, the minimum is +inf and the maximum -inf, unlike the
  // NaN returned when there are no samples.
  EXPECT_EQ(st.value_min, kInf);
  EXPECT_EQ(st.value_max, -kInf);
}

TEST(HoleDistance, MeansOverNearestHoles) {
  // Holes 3 (nearest sample at 1), 1 (at 2), 8 (at 50, beyond the radius).
  const std::vector<Point> coords = {{0, 5, 0}, {1, 0, 0}, {0, 2, 0}, {50, 0, 0}, {0, -2.5, 0}};
  const std::vector<std::uint32_t> holes = {3, 3, 1, 8, 1};
  const std::vector<Point> targets = {{0, 0, 0}, {1000, 0, 0}};
  // Results follow the order of this list, one row per n and one column per target, and the list
  // need not be sorted.
  const std::vector<std::uint64_t> n = {1, 3, 2};
  auto r = hole_distance(targets, coords, holes, n, 10.0, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0], (std::vector<double>{1.0, kInf}));
  // Only two holes lie within the radius of the first target, so asking for three gives infinity
  // instead of a mean over fewer. The far target reaches no hole at all.
  EXPECT_EQ((*r)[1], (std::vector<double>{kInf, kInf}));
  // Each hole counts by its nearest sample: hole 3 at 1 and hole 1 at 2 average to 1.5. The
  // samples at 5 and 2.5 play no part.
  EXPECT_EQ((*r)[2], (std::vector<double>{1.5, kInf}));
  // Same result on one thread.
  parallel::ThreadLimit one(1);
  EXPECT_EQ(*hole_distance(targets, coords, holes, n, 10.0, nullptr), *r);
}

TEST(HoleDistance, ChecksInOrder) {
  const std::vector<Point> five(5, Point{0, 0, 0});
  const std::vector<std::uint32_t> four(4, 0), five_holes(5, 0);
  const std::vector<Point> targets = {{0, 0, 0}};
  // Each call below mends one fault and leaves the later ones in place, so the message shows which
  // check runs first. A zero anywhere in the list of n is refused, even after a valid 2.
  const std::vector<std::uint64_t> zero = {2, 0}, one = {1};
  EXPECT_EQ(hole_distance(targets, five, four, zero, -1.0, nullptr).error().message(),
            "invalid parameters: one hole per sample");
  EXPECT_EQ(hole_distance(targets, five, five_holes, zero, -1.0, nullptr).error().message(),
            "invalid parameters: n must be at least 1");
  // A NaN radius must be refused too; a test written as radius <= 0 would let it pass, since
  // comparisons with NaN are false.
  EXPECT_EQ(hole_distance(targets, five, five_holes, one, kNaN, nullptr).error().message(),
            "invalid parameters: radius must be positive");
}

TEST(Compare, FiniteePairsOnly) {
  // Two pairs survive, (1, 1) and (2, 3), because a non-finite value on either side drops the
  // whole pair. The errors, estimate minus truth, are 0 and -1, hence a mean of -0.5 and an rmse
  // of sqrt(1/2).
  const std::vector<double> e = {1, 2, kNaN, 4}, t = {1, 3, 3, kInf};
  auto c = compare(e, t);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->n, 2u);
  EXPECT_DOUBLE_EQ(c->mean_error, -0.5);
  EXPECT_DOUBLE_EQ(c->rmse, std::sqrt(0.5));
  EXPECT_DOUBLE_EQ(c->correlation, 1.0);
  // The slope is that of truth against estimate, (3 - 1) / (2 - 1) = 2; the other way round it
  // would be 0.5.
  EXPECT_DOUBLE_EQ(c->slope, 2.0);

  // Two empty inputs are a valid comparison of zero pairs with NaN statistics, whereas unequal
  // lengths below are an error.
  auto empty = compare({}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->n, 0u);
  for (double v : {empty->mean_error, empty->rmse, empty->correlation, empty->slope})
    EXPECT_TRUE(std::isnan(v));

  const std::vector<double> three(3, 1.0), four(4, 1.0);
  auto bad = compare(three, four);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), EstimError::InvalidParameters);
  EXPECT_EQ(bad.error().message(), "invalid parameters: 3 estimates for 4 true values");

  // Constant estimates have no spread to divide by, so the slope is not finite, and the call still
  // succeeds.
  const std::vector<double> flat = {2, 2, 2}, truth = {1, 2, 3};
  auto constant = compare(flat, truth);
  EXPECT_FALSE(std::isfinite(constant->slope));
}

}  // namespace
}  // namespace gralven::estimation
