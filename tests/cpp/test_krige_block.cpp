/*
 * Checks block kriging from the grid of points that stands for a block to the final estimate. A
 * discretization is turned into points, these are averaged into sample-to-block and within-block
 * covariances, and the kriging system is solved with those averages. The nugget is left out of
 * both averages, which shapes many expected numbers here and is why the comparison with point
 * kriging uses a model without one. The last tests cover the clamping of indicator estimates and
 * the order and limits of the input checks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "gralven/estimation/block.h"
#include "gralven/estimation/krige.h"
#include "gralven/util/json.h"
#include "test_krige_fixtures.h"

namespace gralven::estimation {
namespace {

using namespace testing;
namespace json = util::json;

// The size assertion returns from this helper only, so it protects the loop below from reading
// past the end but does not stop the calling test. With the default tolerance of 0 the coordinates
// must match exactly.
void expect_points(const std::vector<Point>& got, const std::vector<Point>& want, double tol = 0.0) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(got[i][a], want[i][a], tol) << i << " " << a;
}

TEST(Discretization, PointsAndOrder) {
  // Points sit at the centres of equal cells, not on the block faces: a length of 4 split in 2
  // gives cells of 2, with centres at 10 - 1 = 9 and 10 + 1 = 11.
  expect_points(Discretization{2, 1, 1}.points({10, 0, 0}, {4, 2, 2}), {{9, 0, 0}, {11, 0, 0}});
  // The z index runs fastest and x slowest. Code that pairs points with other per-point data
  // depends on this order.
  expect_points(Discretization{2, 2, 2}.points({0, 0, 0}, {2, 2, 2}),
                {{-0.5, -0.5, -0.5}, {-0.5, -0.5, 0.5}, {-0.5, 0.5, -0.5}, {-0.5, 0.5, 0.5},
                 {0.5, -0.5, -0.5}, {0.5, -0.5, 0.5}, {0.5, 0.5, -0.5}, {0.5, 0.5, 0.5}});
  expect_points(Discretization{1, 1, 1}.points({3, 4, 5}, {10, 10, 10}), {{3, 4, 5}});
  // A zero count on any axis gives an empty list, which block kriging later reports as an error.
  EXPECT_TRUE((Discretization{0, 4, 1}.points({0, 0, 0}, {1, 1, 1}).empty()));
  EXPECT_TRUE((Discretization{4, 4, 0}.points({0, 0, 0}, {1, 1, 1}).empty()));
}

TEST(Discretization, OffsetsInTheGridFrame) {
  core::Geometry g;
  g.size = {4, 2, 2};
  const Discretization d{2, 1, 1};
  // Without rotation the offsets are the points of a block centred on the origin.
  expect_points(d.offsets(g), d.points({0, 0, 0}, g.size));
  // Azimuth 90: the grid's y axis points east and its x axis south.
  g.rotation.azimuth = 90.0;
  // The first cell lies at -1 along the grid's x axis, and as that axis points south, the offset
  // is +1 to the north. The small tolerance is needed because the cosine of 90 degrees is not
  // exactly 0 in floating point.
  expect_points(d.offsets(g), {{0, 1, 0}, {0, -1, 0}}, 1e-15);
}

TEST(Discretization, Json) {
  EXPECT_EQ(json::to_text(Discretization{4, 4, 1}), R"({"nx":4,"ny":4,"nz":1})");
  struct Case {
    const char* text;
    bool ok;
  };
  // Fields may come in any order with unknown ones skipped, while the array form needs exactly
  // three numbers in the order nx, ny, nz. Negative and fractional counts are refused, not
  // rounded. Every accepted text describes the same 3, 2, 1.
  for (const Case& c : {Case{R"({"nx":3,"ny":2,"nz":1})", true}, Case{R"({"nz":1,"ny":2,"nx":3,"other":0})", true},
                        Case{"[3,2,1]", true}, Case{R"({"nx":3,"ny":2})", false}, Case{"[3,2]", false},
                        Case{"[3,2,1,0]", false}, Case{R"({"nx":-3,"ny":2,"nz":1})", false},
                        Case{R"({"nx":3.5,"ny":2,"nz":1})", false}, Case{R"("x")", false}}) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    auto d = json::read<Discretization>(*v);
    EXPECT_EQ(d.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*d, (Discretization{3, 2, 1}));
    }
  }
  auto missing = json::read<Discretization>(*json::parse(R"({"nx":3,"nz":2})"));
  EXPECT_EQ(missing.error().message(), "missing field `ny`");
  // A repeated key is already refused by the parser, so it never reaches the reader.
  EXPECT_FALSE(json::parse(R"({"nx":3,"nx":3,"ny":2,"nz":1})"));
  auto text = json::read<Discretization>(*json::parse("true"));
  EXPECT_NE(text.error().message().find("struct Discretization"), std::string::npos);
}

TEST(BlockCovariances, LeaveOutTheNugget) {
  const Variogram v = spherical(0.7, 20.0, 0.3);
  const std::vector<Sample> s = {at(0, 0, 0, 1.0), at(3, 0, 0, 1.0)};
  const std::vector<Point> one = {{0, 0, 0}};
  auto [b, cvv] = block_covariances(one, s, v);
  // A one-point block pairs the point only with itself, at zero distance, and the result is 0.7
  // and not the total sill of 1.0, because the nugget of 0.3 is left out.
  EXPECT_EQ(cvv, 0.7);
  EXPECT_EQ(b[0], 0.7);
  EXPECT_EQ(b[1], v.block_cov_points({3, 0, 0}, {0, 0, 0}));

  const std::vector<Point> two = {{0, 0, 0}, {4, 0, 0}};
  auto [b2, cvv2] = block_covariances(two, s, v);
  const double c4 = v.block_cov_points({0, 0, 0}, {4, 0, 0});
  // The average runs over all ordered pairs, including each point with itself: two points give 4
  // pairs, two at distance 0 and two at distance 4.
  EXPECT_DOUBLE_EQ(cvv2, (0.7 + c4 + c4 + 0.7) / 4.0);
  EXPECT_DOUBLE_EQ(b2[1], (v.block_cov_points({3, 0, 0}, {0, 0, 0}) + v.block_cov_points({3, 0, 0}, {4, 0, 0})) / 2.0);
}

TEST(BlockKriging, OneSampleAndUncorrelatedSimple) {
  const Variogram v = spherical(1.0, 10.0, 0.2);
  const std::vector<Sample> one = {at(1, 2, 0, 6.5)};
  auto r = block_krige({0, 0, 0}, {4, 4, 4}, one, Discretization{4, 4, 1}, v);
  ASSERT_TRUE(r);
  // With one sample the unit-sum constraint alone fixes the weight at 1, whatever the variogram
  // and the block.
  EXPECT_NEAR(r->weights[0], 1.0, 1e-14);
  EXPECT_NEAR(r->value, 6.5, 1e-13);

  const std::vector<Sample> far = {at(100, 0, 0, 9.0)};
  const auto pts = Discretization{3, 3, 3}.points({0, 0, 0}, {6, 6, 6});
  auto sk = block_krige_points(Kind::simple(4.0), pts, far, v);
  ASSERT_TRUE(sk);
  EXPECT_EQ(sk->weights[0], 0.0);
  EXPECT_EQ(sk->value, 4.0);
  // With zero weights nothing is subtracted, so the variance is the within-block covariance. That
  // same number is the reported sill, which is not the sill of the point model.
  EXPECT_EQ(sk->variance, block_covariances(pts, far, v).second);
  EXPECT_EQ(sk->sill, sk->variance);
  EXPECT_EQ(sk->lagrange, 0.0);
}

// Without a nugget a one-point block is the point: the same system.
TEST(BlockKriging, SinglePointBlockIsPointKriging) {
  const auto an = Anisotropy::make({30.0, 10.0, 5.0, 1.0, 0.6, 0.3});
  // The nugget must be 0 here: point kriging counts it at zero distance while the block averages
  // leave it out, and the two would differ.
  const Variogram v = *Variogram::make(0.0, {{ModelKind::Spherical, 0.5, 40.0}, {ModelKind::Exponential, 0.35, 120.0}}, *an);
  const auto s = scattered(20, 77);
  const Point c{40, 40, 10};
  auto b = block_krige(c, {10, 10, 4}, s, Discretization{1, 1, 1}, v);
  auto p = krige(Kind::ordinary(), c, s, v);
  ASSERT_TRUE(b && p);
  for (std::size_t i = 0; i < s.size(); ++i) EXPECT_NEAR(b->weights[i], p->weights[i], 1e-10);
  EXPECT_NEAR(b->value, p->value, 1e-10);
  EXPECT_NEAR(b->variance, p->variance, 1e-10);
  EXPECT_NEAR(b->sill, v.total_sill(), 1e-15);
}

TEST(BlockKriging, VarianceBelowPointVariance) {
  const Variogram v = nested_aniso();
  const auto s = scattered(30, 55);
  for (const Point& c : {Point{30, 30, 10}, Point{70, 20, 5}, Point{50, 90, 15}}) {
    auto b = block_krige(c, {20, 20, 5}, s, Discretization{4, 4, 2}, v);
    auto p = krige(Kind::ordinary(), c, s, v);
    ASSERT_TRUE(b && p);
    // Averaging over the block smooths out variation within it, so both the estimation variance
    // and the sill must fall below their point values.
    EXPECT_LT(b->variance, p->variance);
    EXPECT_LT(b->sill, v.total_sill());
    EXPECT_NEAR(sum(b->weights), 1.0, 1e-12);
  }
}

// A Gaussian model screens hard: the sample behind the near one gets a
// negative weight, which can push the weighted indicator sum out of [0, 1].
TEST(BlockKriging, IndicatorClampedToUnitInterval) {
  const Variogram v = *Variogram::make(0.0, {{ModelKind::Gaussian, 1.0, 30.0}});
  const std::vector<Point> pts = {{-1, 0, 0}, {1, 0, 0}};
  const std::vector<Sample> s = {at(2, 0, 0, 5.0), at(6, 0, 0, 1.0), at(-20, 0, 0, 5.0)};
  // At threshold 3 only the middle sample counts, so the raw sum is its negative weight and is
  // clamped to 0. Just below 6 all three count, and the raw sum is 1 up to round-off, which may
  // land on either side of the limit.
  for (double t : {3.0, 6.0 - 1e-9}) {
    const Kind kind = Kind::indicator(t);
    auto r = block_krige_points(kind, pts, s, v);
    ASSERT_TRUE(r);
    double raw = 0.0;
    for (std::size_t i = 0; i < s.size(); ++i) raw += r->weights[i] * indicator_of(t, s[i].value);
    if (t == 3.0) {
      ASSERT_LT(raw, 0.0);  // only the screened sample counts
      EXPECT_EQ(r->value, 0.0);
    } else {
      EXPECT_EQ(r->value, std::min(std::max(raw, 0.0), 1.0));
    }
  }
  // Flipped: every sample but the screened one is at or below the threshold.
  const std::vector<Sample> f = {at(2, 0, 0, 1.0), at(6, 0, 0, 5.0), at(-20, 0, 0, 1.0)};
  auto r = block_krige_points(Kind::indicator(3.0), pts, f, v);
  ASSERT_TRUE(r);
  // The weights depend on the locations only, so the middle one is still negative. As all three
  // sum to 1, the outer two together exceed 1 and the estimate is clamped at the top.
  ASSERT_GT(r->weights[0] + r->weights[2], 1.0);
  EXPECT_EQ(r->value, 1.0);
}

TEST(BlockKriging, Failures) {
  const Variogram v = spherical(1.0, 20.0, 0.1);
  const std::vector<Sample> dup = {at(1, 1, 1, 1.0), at(1, 1, 1, 2.0)};
  auto singular = block_krige({0, 0, 0}, {2, 2, 2}, dup, Discretization{2, 2, 2}, v);
  ASSERT_FALSE(singular);
  EXPECT_EQ(singular.error().message(),
            "singular kriging system: block kriging matrix not invertible");
  // Both inputs are wrong here, and the missing samples are reported first.
  EXPECT_EQ(block_krige({0, 0, 0}, {2, 2, 2}, {}, Discretization{0, 0, 0}, v).error().message(),
            "insufficient data: no samples");
  const std::vector<Sample> one = {at(1, 1, 1, 1.0)};
  EXPECT_EQ(block_krige({0, 0, 0}, {2, 2, 2}, one, Discretization{4, 0, 1}, v).error().message(),
            "invalid parameters: block discretization has no points");
  // The product is 2 to the power 70, which does not fit in 64 bits. Multiplied out plainly it
  // would wrap to 0 and look like an empty block, so the limit has to hold without relying on the
  // wrapped product.
  EXPECT_EQ(block_krige({0, 0, 0}, {2, 2, 2}, one, Discretization{1u << 20, 1u << 20, 1u << 30}, v).error().message(),
            "invalid parameters: discretization must have at most 1000000 points per block");
  EXPECT_EQ(block_krige({0, 0, 0}, {2, 2, 2}, one, Discretization{~0ull, 2, 1}, v).error().kind(),
            EstimError::InvalidParameters);
}

}  // namespace
}  // namespace gralven::estimation
