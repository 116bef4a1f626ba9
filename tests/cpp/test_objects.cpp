// Object-based training images: the order in which an object consumes its
// stream, and images that do not depend on the number of threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "gralven/simulation/objects.h"
#include "gralven/util/parallel.h"
#include "gralven/util/random.h"

namespace gralven::simulation::objects {
namespace {

core::Geometry grid(std::uint64_t nx, std::uint64_t ny, std::uint64_t nz, core::Rotation r = {}) {
  core::Geometry g;
  g.size = {2.0, 1.0, 0.5};
  g.count = {nx, ny, nz};
  g.rotation = r;
  return g;
}

TEST(ObjectImages, AnEllipseTakesItsRadiiThenItsCentreFromTheObjectStream) {
  // Fixed radii draw nothing: the first two uniforms place the centre. The
  // first object that touches a cell ends the set (target one cell).
  const core::Geometry g = grid(30, 40, 1);
  const double n = 1200.0;
  const ObjectSet set{Ellipsoid{{Fixed{5.0}, Uniform{2.0, 2.0}, Fixed{9.0}}, Fixed{90.0}, Fixed{0.0},
                                Fixed{0.0}},
                      1.0 / n, 4};
  const std::uint64_t seed = 77;
  std::vector<std::uint8_t> expected(1200, 0);
  for (std::uint64_t k = 0; std::count(expected.begin(), expected.end(), 4) == 0; ++k) {
    random::ChaCha12 rng(random::child(random::child(seed, 0), k));
    rng.uniform();  // the (2, 2) range of the semi-major radius still draws
    const double cx = (2.0 * rng.uniform() - 1.0) * (5.0 + 30.0);
    const double cy = (2.0 * rng.uniform() - 1.0) * (5.0 + 20.0);
    for (std::uint64_t j = 0; j < 40; ++j)
      for (std::uint64_t i = 0; i < 30; ++i) {
        // Azimuth 90: the major axis is east (grid x), the semi-major axis north.
        const double x = (i + 0.5) * 2.0 - 30.0 - cx, y = (j + 0.5) * 1.0 - 20.0 - cy;
        if ((x / 5.0) * (x / 5.0) + (y / 2.0) * (y / 2.0) <= 1.0) expected[i + 30 * j] = 4;
      }
  }
  const auto codes = object_codes(g, std::vector{set}, 0, seed);
  ASSERT_TRUE(codes);
  EXPECT_EQ(*codes, expected);
}

TEST(ObjectImages, TheImageDoesNotDependOnTheThreadCount) {
  const core::Geometry g = grid(48, 40, 10, {30.0, 10.0, 5.0});
  const std::vector<ObjectSet> sets = {
      {Channel{Uniform{2.0, 4.0}, Fixed{2.0}, Uniform{-20.0, 20.0}, Fixed{25.0}, Uniform{0.0, 5.0}},
       0.3, 1},
      {Ellipsoid{{Uniform{4.0, 8.0}, Fixed{3.0}, Fixed{1.0}}, Uniform{0.0, 180.0}, Uniform{0.0, 40.0},
                 Fixed{10.0}},
       0.2, 2}};
  std::vector<std::uint8_t> one;
  {
    parallel::ThreadLimit limit(1);
    one = *object_codes(g, sets, 0, 5);
  }
  const auto many = object_codes(g, sets, 0, 5);
  ASSERT_TRUE(many);
  EXPECT_EQ(one, *many);
  EXPECT_GT(std::count(one.begin(), one.end(), 1), 0);
  EXPECT_GE(std::count(one.begin(), one.end(), 2), static_cast<long>(std::ceil(0.2 * one.size())));
}

TEST(ObjectImages, ParametersPrintAsTheirVariant) {
  EXPECT_EQ(param_text(Fixed{-1.0}), "Fixed(-1.0)");
  EXPECT_EQ(param_text(Uniform{5.0, 2.0}), "Uniform(5.0, 2.0)");
  EXPECT_EQ(param_text(Fixed{0.00001}), "Fixed(1e-5)");
}

TEST(ObjectImages, AnInvalidGridIsRefusedWithTheGeometryMessage) {
  core::Geometry g = grid(4, 4, 1);
  g.size[0] = 0.0;
  const auto r = object_codes(g, {}, 0, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid parameters: invalid geometry: cell sizes must be positive");
}

}  // namespace
}  // namespace gralven::simulation::objects
