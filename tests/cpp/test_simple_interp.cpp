// Interpolators without a covariance model, checked against hand computations.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "gralven/estimation/simple_interp.h"

namespace gralven::estimation {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Sample at(double x, double y, double z, double value) {
  Sample s;
  s.x = x;
  s.y = y;
  s.z = z;
  s.value = value;
  return s;
}

Search reach(double radius, std::uint64_t min_samples = 1) {
  Search s;
  // This default of 1 lets a lone sample give an estimate; the tests of the count rule pass their
  // own minimum.
  s.min_samples = min_samples;
  s.max_samples = 100;
  s.radius = radius;
  return s;
}

TEST(SimpleInterp, WithinKeepsRadiusInclusiveNearestFirstTiesInListOrder) {
  const std::vector<Sample> s = {at(3, 0, 0, 1), at(0, 2, 0, 2), at(-2, 0, 0, 3), at(kNaN, 0, 0, 4),
                                 at(0, 0, 5, 5)};
  // The distances in list order are 3, 2, 2, NaN and 5. The NaN sample is left out without an
  // error, 5 is beyond the radius, and the two at 2 keep their list order ahead of the one at 3.
  const auto nb = within({0, 0, 0}, s, reach(3.0));
  ASSERT_EQ(nb.size(), 3u);
  EXPECT_EQ(nb[0], (InterpNeighbor{1, 2.0}));
  EXPECT_EQ(nb[1], (InterpNeighbor{2, 2.0}));
  EXPECT_EQ(nb[2], (InterpNeighbor{0, 3.0}));  // at the radius: kept
  // With an anisotropy the major axis (north at azimuth 0) is stretched.
  Search aniso = reach(1.0);
  // The ranges 4, 1, 1 divide the offsets along the rotated axes. The sample at (0, 2, 0) comes to
  // 2 / 4 = 0.5, inside the radius of 1, while those at 3, -2 and 5 on the unstretched axes stay
  // outside. The distance returned is this scaled one.
  aniso.anisotropy = *Anisotropy::make({0, 0, 0, 4.0, 1.0, 1.0});
  const auto along = within({0, 0, 0}, s, aniso);
  ASSERT_EQ(along.size(), 1u);
  EXPECT_EQ(along[0].index, 1u);
  EXPECT_DOUBLE_EQ(along[0].distance, 0.5);
}

TEST(SimpleInterp, CountRuleAndNearestTies) {
  const std::vector<Sample> s = {at(5, 0, 0, 9), at(1, 0, 0, 7), at(-1, 0, 0, 8)};
  // Equal distances: the earlier sample in the list.
  EXPECT_EQ(*nearest_index({0, 0, 0}, s, reach(10)), 1u);
  const auto e = nearest({0, 0, 0}, s, reach(10));
  ASSERT_TRUE(e);
  // One sample has no spread to report, so the field is empty here; the one-sample median further
  // down gives 0.0 instead.
  EXPECT_EQ(*e, (InterpEstimate{7.0, std::nullopt, 1}));

  struct Case {
    double radius;
    std::uint64_t min;
    const char* message;
  };
  // A minimum of 0 is treated as 1, which is why the first message says "need 1". In the second
  // case the samples at 1 and -1 are within 2.0 and the one at 5 is not, hence 2 found of 3.
  for (const Case& c : {Case{0.5, 0, "search failed: found 0 neighbors within dmax, need 1"},
                        Case{2.0, 3, "search failed: found 2 neighbors within dmax, need 3"}}) {
    // The four estimators return the same type, so one list can hold their results and check that
    // they share the count rule and its wording.
    for (const auto& r : {moving_average({0, 0, 0}, s, reach(c.radius, c.min)),
                          moving_median({0, 0, 0}, s, reach(c.radius, c.min)),
                          inverse_distance({0, 0, 0}, s, reach(c.radius, c.min), 2.0),
                          local_least_squares({0, 0, 0}, s, reach(c.radius, c.min), 1)}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_EQ(nearest_index({0, 0, 0}, s, reach(c.radius, c.min)).error().message(), c.message);
  }
}

TEST(SimpleInterp, MovingAverageAndMedian) {
  const std::vector<Sample> s = {at(1, 0, 0, 1), at(2, 0, 0, 5), at(3, 0, 0, 2), at(4, 0, 0, 4)};
  const auto med = moving_median({0, 0, 0}, s, reach(10));
  ASSERT_TRUE(med);
  // The values sort to 1, 2, 4, 5, and an even count takes the middle of the two central ones: (2
  // + 4) / 2 = 3.
  EXPECT_EQ(med->value, 3.0);
  EXPECT_EQ(med->count, 4u);
  // Population deviation about the mean 3: (4 + 4 + 1 + 1) / 4.
  EXPECT_DOUBLE_EQ(*med->spread, std::sqrt(2.5));
  const auto odd = moving_median({0, 0, 0}, s, reach(3.5));
  EXPECT_EQ(odd->value, 2.0);  // of 1, 5, 2
  // The sample at distance 1 lies on the radius and is kept. A single value has a deviation of 0
  // about itself.
  const auto one = moving_median({0, 0, 0}, s, reach(1.0));
  EXPECT_EQ(*one, (InterpEstimate{1.0, 0.0, 1}));

  const auto avg = moving_average({0, 0, 0}, s, reach(3.5));
  ASSERT_TRUE(avg);
  EXPECT_DOUBLE_EQ(avg->value, 8.0 / 3.0);
  const double m = 8.0 / 3.0;
  // The sum is divided by the count 3, not by 2, so this is the population deviation, as for the
  // median.
  EXPECT_DOUBLE_EQ(*avg->spread, std::sqrt(((1 - m) * (1 - m) + (5 - m) * (5 - m) + (2 - m) * (2 - m)) / 3));
  EXPECT_EQ(avg->count, 3u);
}

TEST(SimpleInterp, InverseDistanceByHand) {
  const std::vector<Sample> s = {at(0, 0, 4, 40), at(9, 0, 0, 99), at(1, 0, 0, 10), at(0, 2, 0, 20)};
  const Point t{0, 0, 0};
  const auto w = inverse_distance_weights(t, s, reach(5), 2.0);
  ASSERT_TRUE(w);
  // The distances in list order are 4, 9, 1 and 2. The one at 9 is outside the radius of 5, and
  // the rest give 1/16 + 1 + 1/4 = 1.3125.
  const double total = 1.0 / 16 + 1.0 + 1.0 / 4;
  // The weights keep the order and the length of the input list, with 0 for a sample outside the
  // radius, so they can be matched to the samples by index.
  const std::vector<double> expect = {(1.0 / 16) / total, 0.0, 1.0 / total, (1.0 / 4) / total};
  ASSERT_EQ(w->size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ((*w)[i], expect[i]) << i;
  EXPECT_DOUBLE_EQ((*w)[0] + (*w)[1] + (*w)[2] + (*w)[3], 1.0);

  const auto e = inverse_distance(t, s, reach(5), 2.0);
  ASSERT_TRUE(e);
  // By hand, (40/16 + 10 + 20/4) / 1.3125 = 17.5 / 1.3125, about 13.33.
  const double v = expect[0] * 40 + expect[2] * 10 + expect[3] * 20;
  EXPECT_DOUBLE_EQ(e->value, v);
  // The spread is the weighted deviation about the estimate itself, with the normalised weights in
  // place of 1/n.
  const double sq = expect[0] * (40 - v) * (40 - v) + expect[2] * (10 - v) * (10 - v) + expect[3] * (20 - v) * (20 - v);
  EXPECT_DOUBLE_EQ(*e->spread, std::sqrt(sq));
  EXPECT_EQ(e->count, 3u);

  // Power 0: equal weights, the moving average.
  const auto flat = inverse_distance(t, s, reach(5), 0.0);
  EXPECT_DOUBLE_EQ(flat->value, moving_average(t, s, reach(5))->value);

  // A sample at the target takes all the weight.
  const std::vector<Sample> on = {at(1, 0, 0, 3), at(0, 0, 1e-13, 8), at(0, 1, 0, 5)};
  // A distance of 1e-13 counts as being at the target, which avoids dividing by almost zero. The
  // result is the sample's own value with spread 0 and count 1, whatever the other samples hold.
  EXPECT_EQ(*inverse_distance(t, on, reach(5), 2.0), (InterpEstimate{8.0, 0.0, 1}));
  EXPECT_EQ(*inverse_distance_weights(t, on, reach(5), 2.0), (std::vector<double>{0, 1, 0}));

  // Weights that overflow cannot be normalised.
  const std::vector<Sample> close = {at(1e-11, 0, 0, 1), at(2e-11, 0, 0, 2)};
  const auto bad = inverse_distance(t, close, reach(5), 40.0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), EstimError::InvalidParameters);
}

TEST(SimpleInterp, InverseDistanceCoincidentAndLongLists) {
  const Point t{0, 0, 0};
  // Of two samples at the target, the nearer takes the weight, wherever it
  // stands in the list; of two equally near, the earlier.
  const std::vector<Sample> two = {at(1, 0, 0, 3), at(5e-13, 0, 0, 8), at(0, 1, 0, 5), at(0, 1e-13, 0, 6)};
  // Both 5e-13 and 1e-13 are close enough to be at the target. The nearer one is last in the list
  // and still takes the weight, so the search cannot stop at the first coincident sample.
  EXPECT_EQ(*inverse_distance_weights(t, two, reach(5), 2.0), (std::vector<double>{0, 0, 0, 1}));
  const std::vector<Sample> tied = {at(1, 0, 0, 3), at(1e-13, 0, 0, 8), at(0, 1e-13, 0, 6)};
  EXPECT_EQ(*inverse_distance(t, tied, reach(5), 2.0), (InterpEstimate{8.0, 0.0, 1}));

  // A list longer than a moving neighbourhood, of odd length: samples on a
  // spiral, every third beyond the radius, against the weights worked out
  // here.
  for (const double power : {2.0, 1.5, 2.7}) {
    std::vector<Sample> s;
    // Samples with i % 3 == 0 get z = 50 and fall outside. The others are at most sqrt(49 + 0.25),
    // about 7.02, from the target, so of the 151 samples 51 are dropped and 100 remain.
    for (int i = 0; i < 151; ++i)
      s.push_back(at(std::cos(i) * (1 + i % 7), std::sin(i) * (1 + i % 7), i % 3 == 0 ? 50.0 : 0.5, i * 0.25));
    std::vector<double> w(s.size(), 0.0);
    double total = 0.0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const double d = std::sqrt(s[i].x * s[i].x + s[i].y * s[i].y + s[i].z * s[i].z);
      if (d <= 10.0) w[i] = 1.0 / std::pow(d, power);
      total += w[i];
    }
    double value = 0.0;
    for (std::size_t i = 0; i < s.size(); ++i) value += w[i] / total * s[i].value;
    const auto e = inverse_distance(t, s, reach(10), power);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->count, 100u);
    // The tolerance is relative because the library may add the terms in another order than the
    // loops above, which changes the last bits.
    EXPECT_NEAR(e->value, value, 1e-12 * std::abs(value)) << power;
    const auto weights = inverse_distance_weights(t, s, reach(10), power);
    ASSERT_TRUE(weights);
    for (std::size_t i = 0; i < s.size(); ++i) EXPECT_NEAR((*weights)[i], w[i] / total, 1e-15) << i;
  }
}

TEST(SimpleInterp, LocalLeastSquares) {
  const Point t{0.5, 0.25, 0};
  // Fewer samples than the 4 linear terms: the moving average.
  const std::vector<Sample> three = {at(0, 0, 0, 1), at(1, 0, 0, 3), at(0, 1, 0, 2)};
  EXPECT_EQ(*local_least_squares(t, three, reach(10), 1), *moving_average(t, three, reach(10)));

  // v = 2 + 3x exactly, with z varying so that every axis is determined.
  std::vector<Sample> line;
  // Five samples against four terms (constant, x, y, z) leave a real fit and not the fallback. At
  // x = 0.5 the line gives 3.5, and exact data leave a spread of 0.
  for (const Point p : {Point{0, 0, 0}, Point{1, 0, 0}, Point{0, 1, 0}, Point{0, 0, 1}, Point{2, 1, 1}})
    line.push_back(at(p[0], p[1], p[2], 2 + 3 * p[0]));
  const auto lin = local_least_squares(t, line, reach(10), 1);
  ASSERT_TRUE(lin);
  EXPECT_NEAR(lin->value, 2 + 3 * 0.5, 1e-12);
  EXPECT_NEAR(*lin->spread, 0.0, 1e-12);
  EXPECT_EQ(lin->count, 5u);

  // A quadratic surface is reproduced by degree 2; degree 5 is degree 2.
  std::vector<Sample> grid;
  // k takes the values 0 and 1, where k² = k, so the 18 samples cannot tell the two terms apart.
  // The target has z = 0, where both vanish, so its value is still determined: 1 + 0.25 - 0.25 +
  // 0.25 = 1.25.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 2; ++k)
        grid.push_back(at(i, j, k, 1 + i * i - 2 * i * j + 0.5 * k + j));
  const auto quad = local_least_squares(t, grid, reach(10), 2);
  ASSERT_TRUE(quad);
  EXPECT_NEAR(quad->value, 1 + 0.25 - 2 * 0.5 * 0.25 + 0.25, 1e-10);
  EXPECT_EQ(*local_least_squares(t, grid, reach(10), 5), *quad);
  // Degree 0 fits the constant: the mean, spread about it.
  const auto flat = local_least_squares(t, grid, reach(10), 0);
  const auto avg = moving_average(t, grid, reach(10));
  EXPECT_NEAR(flat->value, avg->value, 1e-12);
  EXPECT_NEAR(*flat->spread, *avg->spread, 1e-12);
  // Collinear samples leave the fit rank-deficient, not failed.
  std::vector<Sample> col;
  // y and z are constant here, so their slopes have no unique solution. The trend 1 + x alone
  // fixes the value at x = 2.5.
  for (int i = 0; i < 6; ++i) col.push_back(at(i, 0, 0, 1 + i));
  const auto deficient = local_least_squares({2.5, 0, 0}, col, reach(10), 1);
  ASSERT_TRUE(deficient);
  EXPECT_NEAR(deficient->value, 3.5, 1e-10);

  // An infinite coordinate within an unbounded radius cannot be decomposed.
  std::vector<Sample> inf = line;
  // The radius has to be infinite as well, otherwise the infinite distance would drop this sample
  // before the fit sees it.
  inf.push_back(at(kInf, 0, 0, 1));
  const auto r = local_least_squares(t, inf, reach(kInf), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EstimError::Singular);
  // rfind with start 0 can match at the beginning alone, so this checks the prefix and leaves the
  // rest of the text free.
  EXPECT_EQ(r.error().detail().rfind("local least-squares: ", 0), 0u);
}

TEST(SimpleInterp, AsEstimate) {
  const Estimate e = as_estimate({2.5, 0.5, 4});
  EXPECT_TRUE(e.weights.empty());
  EXPECT_EQ(e.value, 2.5);
  // The variance is the spread squared, 0.5² = 0.25. Quantities that exist for kriging alone are
  // NaN, and so is the variance when there is no spread.
  EXPECT_EQ(e.variance, 0.25);
  EXPECT_EQ(e.n, 4u);
  EXPECT_TRUE(std::isnan(e.lagrange) && std::isnan(e.sill));
  EXPECT_TRUE(std::isnan(as_estimate({1.0, std::nullopt, 1}).variance));
}

}  // namespace
}  // namespace gralven::estimation
