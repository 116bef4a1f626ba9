/*
 * Checks arc-length coordinates over a flat and an inclined square, and the error for a mesh
 * without triangles. The square becomes a Surface, from which ArcLength::of derives the mapping
 * that the tests query. Queries fall both inside the square and beyond its edges.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "gralven/blocks/unfold.h"
#include "test_mesh_fixtures.h"

namespace gralven::blocks {
namespace {

using core::testing::make;
using core::testing::Soup;

// A square [0, 10]^2 of two triangles, z = z0 + slope * x.
core::Mesh ramp(double z0, double slope) {
  Soup s;
  s.v = {{0, 0, z0}, {10, 0, z0 + 10 * slope}, {10, 10, z0 + 10 * slope}, {0, 10, z0}};
  s.t = {{0, 1, 2}, {0, 2, 3}};
  return make(s);
}

TEST(ArcLength, FlatKeepsXAndYEverywhere) {
  auto surface = Surface::create(ramp(5.0, 0.0));
  ASSERT_TRUE(surface);
  const ArcLength a = ArcLength::of(*surface);
  // The last two points lie outside the square.
  for (const auto& [x, y] : {std::pair{3.25, 7.5}, {-4.0, 2.0}, {15.0, 20.0}}) {
    const auto uv = a.at(x, y);
    EXPECT_NEAR(uv[0], x, 1e-12);
    EXPECT_NEAR(uv[1], y, 1e-12);
  }
  EXPECT_TRUE(std::isnan(a.at(NAN, 1.0)[0]));
}

TEST(ArcLength, InclinedGrowsByTheSlopeInsideAndByDistanceBeyond) {
  auto surface = Surface::create(ramp(0.0, 0.75));
  ASSERT_TRUE(surface);
  const ArcLength a = ArcLength::of(*surface);
  // k = 1.25 is the length along the slope per unit of x, so x = 4 gives 5 and x = 10 gives 12.5.
  const double k = std::hypot(1.0, 0.75);
  EXPECT_NEAR(a.at(4.0, 5.0)[0], 4.0 * k, 1e-9);
  EXPECT_NEAR(a.at(10.0, 5.0)[0], 10.0 * k, 1e-9);
  // Past the edge the slope no longer counts: 12.5 + 3 = 15.5.
  EXPECT_NEAR(a.at(13.0, 5.0)[0], 10.0 * k + 3.0, 1e-9);
  EXPECT_NEAR(a.at(-2.0, 5.0)[0], -2.0, 1e-9);
  EXPECT_NEAR(a.at(4.0, 5.0)[1], 5.0, 1e-9);
}

TEST(Unfold, FootwallWithoutTrianglesFailsFirst) {
  Soup none;
  none.v = {{0, 0, 0}};
  // The same mesh, one vertex and no triangles, is passed twice.
  auto u = Unfold::create(make(none), make(none), UnfoldMode::Proportional, std::nullopt, false);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().display(), "Invalid mesh: mesh has no triangles");
}

}  // namespace
}  // namespace gralven::blocks
