#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gralven/blocks/outline.h"

namespace gralven::blocks {
namespace {

using core::Point3;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string outline_error(std::span<const Point3> points, std::optional<double> max_edge,
                          std::optional<OutlinePlane> plane = std::nullopt, double buffer = 0.0) {
  auto r = outline(points, max_edge, plane, buffer);
  return r ? "ok" : r.error().display();
}

// Twice the signed area in plan (x, y).
double plan_area2(const Ring& ring) {
  double sum = 0.0;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const Point3& p = ring[i];
    const Point3& q = ring[(i + 1) % ring.size()];
    sum += p[0] * q[1] - q[0] * p[1];
  }
  return sum;
}

Ring only_ring(std::span<const Point3> points, std::optional<double> max_edge,
               std::optional<OutlinePlane> plane = std::nullopt) {
  auto r = outline(points, max_edge, plane, 0.0);
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  if (!r) return {};
  EXPECT_EQ(r->size(), 1u);
  return r->empty() ? Ring{} : r->front();
}

// A 7 x 7 unit grid with the block 2 <= x <= 6, 2 <= y <= 4 taken out: a C
// opening towards +x, whose unit squares cover 16; the half squares at the two
// inner corners have outer edges of sqrt 2.
std::vector<Point3> c_shape() {
  std::vector<Point3> p;
  for (int j = 0; j <= 6; ++j)
    for (int i = 0; i <= 6; ++i)
      if (!(i >= 2 && j >= 2 && j <= 4)) p.push_back({double(i), double(j), 1.0});
  return p;
}

TEST(Outline, SquareIsOneCounterClockwiseRingAtMeanElevation) {
  const std::vector<Point3> square = {{0, 0, 0}, {0, 2, 1}, {2, 2, 2}, {2, 0, 3}};
  for (std::optional<double> max_edge : {std::optional<double>(), std::optional<double>(0.5)}) {
    const Ring ring = only_ring(square, max_edge);
    ASSERT_EQ(ring.size(), 4u);
    EXPECT_DOUBLE_EQ(plan_area2(ring), 8.0);
    std::set<std::pair<double, double>> corners;
    for (const Point3& p : ring) {
      EXPECT_DOUBLE_EQ(p[2], 1.5);
      corners.insert({p[0], p[1]});
    }
    EXPECT_EQ(corners, (std::set<std::pair<double, double>>{{0, 0}, {0, 2}, {2, 2}, {2, 0}}));
  }
}

TEST(Outline, ConvexModeAndLongMaxEdgeGiveTheHull) {
  // The C's hull corners are (0,0), (6,0), (6,6), (0,6); its other points on
  // the hull edges lie on them exactly.
  const std::vector<Point3> c = c_shape();
  for (std::optional<double> max_edge : {std::optional<double>(), std::optional<double>(100.0),
                                         std::optional<double>(kInf)}) {
    const Ring ring = only_ring(c, max_edge);
    EXPECT_DOUBLE_EQ(plan_area2(ring), 72.0);
    for (const Point3& p : ring)
      EXPECT_TRUE(p[0] == 0 || p[0] == 6 || p[1] == 0 || p[1] == 6) << p[0] << " " << p[1];
  }
  // Nothing peeled: the ring is the hull counter-clockwise, ending at the
  // hull point with the smallest index.
  const std::vector<Point3> pts = {{1, 1, 0}, {0, 0, 0}, {3, 0, 0}, {3, 2, 0}, {0, 2, 0}};
  const Ring ring = only_ring(pts, 10.0);
  ASSERT_EQ(ring.size(), 4u);
  EXPECT_GT(plan_area2(ring), 0.0);
  EXPECT_EQ(ring.back()[0], 0.0);
  EXPECT_EQ(ring.back()[1], 0.0);
}

TEST(Outline, ConcaveRingFollowsTheInsideOfTheC) {
  const std::vector<Point3> c = c_shape();
  const Ring ring = only_ring(c, 1.5);
  EXPECT_DOUBLE_EQ(plan_area2(ring), 34.0);
  std::set<std::pair<double, double>> seen;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const Point3& p = ring[i];
    const Point3& q = ring[(i + 1) % ring.size()];
    EXPECT_LE(std::hypot(q[0] - p[0], q[1] - p[1]), 1.5);
    EXPECT_TRUE(seen.insert({p[0], p[1]}).second) << "point repeated: the ring pinches";
    EXPECT_DOUBLE_EQ(p[2], 1.0);
  }
  // The bay's walls are on the ring; the inner corners are cut diagonally.
  for (std::pair<double, double> p : {std::pair{1.0, 2.0}, {2.0, 1.0}, {1.0, 4.0}, {2.0, 5.0},
                                      {6.0, 1.0}, {6.0, 5.0}})
    EXPECT_TRUE(seen.count(p)) << p.first << " " << p.second;
  EXPECT_FALSE(seen.count({1.0, 1.0}));
}

TEST(Outline, TrianglesThatWouldPinchStay) {
  // Every point is on the hull, so every triangle's opposite corner is on
  // the boundary from the start: nothing is peeled however short max_edge.
  std::vector<Point3> hexagon;
  for (int k = 0; k < 6; ++k) {
    const double a = k * std::numbers::pi / 3.0;
    hexagon.push_back({10.0 * std::cos(a), 10.0 * std::sin(a), 0.0});
  }
  const Ring ring = only_ring(hexagon, 1e-3);
  EXPECT_EQ(ring.size(), 6u);
  EXPECT_NEAR(plan_area2(ring), 2.0 * 1.5 * std::sqrt(3.0) * 100.0, 1e-9);
  // An isolated far point: the bridge triangles toward it are long, but
  // peeling them all would leave it hanging; the outline stays one ring.
  std::vector<Point3> far = c_shape();
  far.push_back({30.0, 3.0, 1.0});
  const Ring with_far = only_ring(far, 1.5);
  std::set<std::pair<double, double>> seen;
  for (const Point3& p : with_far) EXPECT_TRUE(seen.insert({p[0], p[1]}).second);
  EXPECT_TRUE(seen.count({30.0, 3.0}));
}

TEST(Outline, InclinedPlanes) {
  const std::vector<Point3> square = {{0, 0, 0}, {0, 2, 1}, {2, 2, 2}, {2, 0, 3}};
  const Ring plan = only_ring(square, std::nullopt);
  const Ring turned = only_ring(square, std::nullopt, OutlinePlane{90.0, 0.0});
  ASSERT_EQ(plan.size(), turned.size());
  for (std::size_t i = 0; i < plan.size(); ++i)
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(plan[i][a], turned[i][a], 1e-12);

  // A vertical north-south face: one line in plan, a rectangle in (0, 90).
  const std::vector<Point3> face = {{5, 0, 0}, {5, 2, 0}, {5, 0, 3}, {5, 2, 3}, {5, 1, 1}};
  EXPECT_EQ(outline_error(face, std::nullopt), "an outline needs three points not on one line");
  const Ring ring = only_ring(face, std::nullopt, OutlinePlane{0.0, 90.0});
  ASSERT_EQ(ring.size(), 4u);
  double area2 = 0.0;  // in (y, z), which is (u, v) for this plane
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const Point3& p = ring[i];
    const Point3& q = ring[(i + 1) % ring.size()];
    EXPECT_NEAR(p[0], 5.0, 1e-12);
    area2 += p[1] * q[2] - q[1] * p[2];
  }
  EXPECT_NEAR(area2, 12.0, 1e-12);
}

TEST(Outline, RefusesBadInput) {
  const std::vector<Point3> square = {{0, 0, 0}, {0, 2, 1}, {2, 2, 2}, {2, 0, 3}};
  const std::string finite = "points and buffer must be finite";
  const std::string positive = "max_edge must be positive";
  EXPECT_EQ(outline_error(square, 0.0), positive);
  EXPECT_EQ(outline_error(square, -1.0), positive);
  EXPECT_EQ(outline_error(square, kNaN), positive);
  EXPECT_EQ(outline_error(square, std::nullopt, std::nullopt, kNaN), finite);
  EXPECT_EQ(outline_error(square, std::nullopt, std::nullopt, -kInf), finite);
  std::vector<Point3> bad = square;
  bad[2][2] = kNaN;
  EXPECT_EQ(outline_error(bad, std::nullopt), finite);
  bad[2][2] = kInf;
  EXPECT_EQ(outline_error(bad, 1.0), finite);
  EXPECT_EQ(outline_error(square, std::nullopt, OutlinePlane{kNaN, 0.0}),
            "plane angles must be finite");
  const std::vector<Point3> line = {{0, 0, 0}, {1, 1, 5}, {3, 3, 1}, {1, 1, 2}};
  EXPECT_EQ(outline_error(line, 1.0), "an outline needs three points not on one line");
  EXPECT_EQ(outline_error(std::vector<Point3>{}, std::nullopt),
            "an outline needs three points not on one line");
  // Sums past the largest double would give the triangulation infinities.
  const double big = std::numeric_limits<double>::max();
  const std::vector<Point3> huge = {{big, 0, 0}, {big, big, 0}, {0, big, 0}};
  EXPECT_EQ(outline_error(huge, std::nullopt), "points are too far apart to outline");
}


TEST(OutlineBuffer, GrowsAndShrinks) {
  const std::vector<Point3> square = {{0, 0, 7}, {0, 1, 7}, {1, 1, 7}, {1, 0, 7}};
  auto grown = outline(square, std::nullopt, std::nullopt, 0.5);
  ASSERT_TRUE(grown);
  ASSERT_EQ(grown->size(), 1u);
  const Ring& g = grown->front();
  EXPECT_NE(g.front(), g.back());  // not closed
  // 1 + 4 * 0.5 + pi * 0.25, less the chords of the round corners.
  EXPECT_NEAR(plan_area2(g) / 2.0, 3.0 + std::numbers::pi / 4.0, 2e-3);
  EXPECT_GT(plan_area2(g), 0.0);
  for (const Point3& p : g) EXPECT_EQ(p[2], 7.0);

  auto shrunk = outline(square, std::nullopt, std::nullopt, -0.25);
  ASSERT_TRUE(shrunk);
  ASSERT_EQ(shrunk->size(), 1u);
  EXPECT_NEAR(plan_area2(shrunk->front()) / 2.0, 0.25, 1e-12);

  EXPECT_EQ(outline_error(square, std::nullopt, std::nullopt, -5.0),
            "a buffer of -5 erases the outline");
  EXPECT_EQ(outline_error(square, std::nullopt, std::nullopt, -0.75),
            "a buffer of -0.75 erases the outline");
}

TEST(OutlineBuffer, ContoursOfEveryShape) {
  // A square frame of 11 x 11 points, two rows thick, with a gap of 2 in its
  // right side: growing by 1.5 closes the gap around a hole (outer ring
  // counter-clockwise, hole clockwise).
  std::vector<Point3> frame;
  for (int j = 0; j <= 10; ++j)
    for (int i = 0; i <= 10; ++i)
      if ((i < 2 || i > 8 || j < 2 || j > 8) && !(i > 8 && j == 5))
        frame.push_back({double(i), double(j), 0.0});
  auto closed = outline(frame, 1.5, std::nullopt, 1.5);
  ASSERT_TRUE(closed);
  ASSERT_EQ(closed->size(), 2u);
  EXPECT_GT(plan_area2((*closed)[0]), 0.0);
  EXPECT_LT(plan_area2((*closed)[1]), 0.0);

  // A dumbbell: two 4 x 4 squares joined by a bar 1 wide; shrinking by 0.75
  // cuts the bar and leaves two shapes.
  std::vector<Point3> bell;
  for (int j = 0; j <= 4; ++j)
    for (int i = 0; i <= 12; ++i)
      if (i <= 4 || i >= 8 || j == 2 || j == 3) bell.push_back({double(i), double(j), 0.0});
  auto split = outline(bell, 1.5, std::nullopt, -0.75);
  ASSERT_TRUE(split);
  ASSERT_EQ(split->size(), 2u);
  // Each is the shrunk square, a little more where the bar's diagonal
  // triangles joined it.
  for (const Ring& r : *split) {
    EXPECT_GT(plan_area2(r) / 2.0, 2.5 * 2.5);
    EXPECT_LT(plan_area2(r) / 2.0, 8.0);
    const bool left = r.front()[0] < 6.0;
    for (const Point3& p : r) EXPECT_EQ(p[0] < 6.0, left);
  }
}


}  // namespace
}  // namespace gralven::blocks
