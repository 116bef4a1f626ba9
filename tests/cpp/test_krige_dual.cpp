/*
 * Checks kriging in its dual form, where one model is built from all samples and a drift degree
 * and then evaluated at any point. Estimates are held against the samples' own values, universal
 * kriging at the same points, and a drift sum worked out in the test. The remaining cases cover
 * flat data and the errors returned for bad input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "gralven/estimation/dual.h"
#include "gralven/estimation/krige.h"
#include "test_krige_fixtures.h"

namespace gralven::estimation {
namespace {

using namespace testing;

TEST(DualKrigingTest, ReproducesSamples) {
  const Variogram v = nested_aniso();
  // The samples have no error variance, so the estimate must pass through each value even though
  // the model has a nugget of 0.15.
  const auto s = scattered(40, 61);
  for (unsigned degree : {0u, 1u, 2u}) {
    auto m = DualKriging::make(s, v, degree);
    ASSERT_TRUE(m);
    for (const Sample& x : s) EXPECT_NEAR(m->estimate(x.point()), x.value, 1e-8);
  }
}

// The dual form is universal kriging with all samples: the same estimate.
TEST(DualKrigingTest, EqualsGlobalUniversalKriging) {
  const Variogram v = nested_aniso();
  const auto s = scattered(30, 62, 0.05);
  for (unsigned degree : {0u, 1u}) {
    auto m = DualKriging::make(s, v, degree);
    ASSERT_TRUE(m);
    for (const Point& t : {Point{10, 10, 1}, Point{55, 45, 12}, Point{95, 5, 19}}) {
      auto uk = krige_universal(t, s, DriftSpec::polynomial(points_of(s), t, degree), v, std::nullopt);
      ASSERT_TRUE(uk);
      EXPECT_NEAR(m->estimate(t), uk->value, 1e-8);
    }
  }
}

TEST(DualKrigingTest, SingleSampleAndFarField) {
  const Variogram v = spherical(1.0, 10.0);
  const std::vector<Sample> one = {at(1, 2, 3, 4.5)};
  auto m = DualKriging::make(one, v, 0);
  ASSERT_TRUE(m);
  // With a constant drift the weights must sum to zero, so a lone sample gets weight 0 and the
  // constant carries its whole value, 4.5.
  EXPECT_NEAR(m->weights()[0], 0.0, 1e-15);
  EXPECT_NEAR(m->coefficients()[0], 4.5, 1e-15);
  EXPECT_NEAR(m->estimate({50, -7, 0}), 4.5, 1e-14);

  const auto s = scattered(20, 63);
  auto lin = DualKriging::make(s, v, 1);
  ASSERT_TRUE(lin);
  // Samples lie within 100 × 100 × 20 and the range is 10, so every covariance here is exactly
  // zero and only the drift remains, hence the exact comparison below.
  const Point far{1000, 1000, 500};
  const auto b = lin->basis().eval(far);
  double drift = 0.0;
  for (std::size_t l = 0; l < b.size(); ++l) drift += lin->coefficients()[l] * b[l];
  EXPECT_EQ(lin->estimate(far), drift);
}

TEST(DualKrigingTest, FlatDataIgnoresZ) {
  std::vector<Sample> s;
  for (int i = 0; i < 12; ++i) s.push_back(at(i * 7 % 23, i * 5 % 17, 2.0, i));
  auto m = DualKriging::make(s, spherical(1.0, 15.0, 0.1), 1);
  ASSERT_TRUE(m);
  // Constant, x and y remain; z is 2.0 in every sample and cannot be told from the constant.
  EXPECT_EQ(m->coefficients().size(), 3u);
  EXPECT_FALSE(m->basis().active[2]);
}

TEST(DualKrigingTest, Failures) {
  const Variogram v = spherical(1.0, 10.0, 0.5);
  EXPECT_EQ(DualKriging::make({}, v, 0).error().message(), "insufficient data: no samples");
  // The first and third samples share a location and have no error variance, so their matrix rows
  // are equal despite the 0.5 nugget.
  const std::vector<Sample> dup = {at(1, 1, 1, 1.0), at(4, 1, 1, 2.0), at(1, 1, 1, 3.0)};
  EXPECT_EQ(DualKriging::make(dup, v, 0).error().message(), "singular kriging system: dual system not invertible");
  // The basis ends at the quadratic: a higher degree is refused, not cut to 2.
  const auto s = scattered(20, 63);
  // Cut to 32 bits, 1 << 32 would become 0, a valid degree, so this value catches a narrowing
  // before the range check.
  for (std::uint64_t degree : {3ull, 1ull << 32, ~0ull})
    EXPECT_EQ(DualKriging::make(s, v, degree).error().message(),
              "invalid parameters: degree must be 0, 1, or 2");
}

}  // namespace
}  // namespace gralven::estimation
