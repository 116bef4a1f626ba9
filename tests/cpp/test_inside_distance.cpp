#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "gralven/blocks/distance.h"
#include "gralven/blocks/error.h"
#include "gralven/blocks/inside.h"
#include "gralven/modeling/grid.h"
#include "gralven/modeling/isosurface.h"
#include "gralven/util/result.h"
#include "test_mesh_fixtures.h"

namespace gralven::blocks {
namespace {

using core::testing::cube;
using core::testing::flipped;
using core::testing::joined;
using core::testing::make;
using core::testing::moved;
using core::testing::Soup;
using core::testing::sphere;
using core::testing::tetrahedron;
using core::Triangle;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(BlockModelError, DisplayTexts) {
  struct Case {
    BlockModelError error;
    const char* text;
  };
  const Case cases[] = {
      {BlockModelError::invalid_grid("window sizes must be odd"), "Invalid grid parameters: window sizes must be odd"},
      {BlockModelError::invalid_mesh("mesh has no triangles"), "Invalid mesh: mesh has no triangles"},
      {BlockModelError::point_in_solid_failed("x"), "Point-in-solid test failed: x"},
      {BlockModelError::domain_assignment_failed("No samples available"),
       "Domain assignment failed: No samples available"},
      {BlockModelError::message("max_edge must be positive"), "max_edge must be positive"},
      {Error::geometry("volume needs a closed mesh"), "invalid geometry: volume needs a closed mesh"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
  // Engine errors pass through the propagation macros unchanged.
  auto f = []() -> BlockResult<int> {
    GRALVEN_ASSIGN_OR_RETURN(auto m, core::Mesh::create({{kNaN, 0, 0}}, {}));
    return static_cast<int>(m.vertices().size());
  };
  ASSERT_FALSE(f().has_value());
  EXPECT_EQ(f().error().kind(), BlockModelError::Kind::Core);
  EXPECT_EQ(f().error().display(), "invalid geometry: mesh vertices must be finite");
}

TEST(Aabb, OfPointsAndIntersects) {
  EXPECT_FALSE(Aabb::of_points({}).has_value());
  const std::vector<Point3> one{{1, 2, 3}};
  EXPECT_EQ(*Aabb::of_points(one), (Aabb{{1, 2, 3}, {1, 2, 3}}));
  const std::vector<Point3> with_nan{{1, kNaN, 3}, {-1, 2, kNaN}};
  EXPECT_EQ(*Aabb::of_points(with_nan), (Aabb{{-1, 2, 3}, {1, 2, 3}}));
  const Aabb a{{0, 0, 0}, {1, 1, 1}};
  EXPECT_TRUE(a.intersects({{1, 1, 1}, {2, 2, 2}}));  // touching
  EXPECT_FALSE(a.intersects({{1.5, 0, 0}, {2, 1, 1}}));
}

// The tester answers like the winding number of the whole mesh.
void expect_matches_winding(const Soup& s, int points, std::uint64_t seed) {
  const core::Mesh m = make(s);
  auto tester = SolidTester::create(m);
  ASSERT_TRUE(tester.has_value());
  const auto b = *m.bounds();
  std::mt19937_64 rng(seed);
  int inside = 0;
  for (int i = 0; i < points; ++i) {
    Point3 p;
    for (int k = 0; k < 3; ++k) {
      std::uniform_real_distribution<double> u(b.first[k] - 0.2, b.second[k] + 0.2);
      p[k] = u(rng);
    }
    const bool want = core::encloses(s.v, s.t, p);
    ASSERT_EQ(tester->contains(p), want) << p[0] << " " << p[1] << " " << p[2];
    inside += want;
  }
  EXPECT_GT(inside, 0);
}

TEST(SolidTester, MatchesWindingNumberOnRandomPoints) {
  expect_matches_winding(sphere({0, 0, 0}, 1, 16, 24), 3000, 1);
  expect_matches_winding(flipped(sphere({1, 2, 3}, 2, 10, 12)), 2000, 2);  // inward: same answers
  expect_matches_winding(joined(cube(0, 3), flipped(cube(1, 1))), 3000, 3);  // with a cavity
  // One triangle turned over: still closed, but no plan grid.
  Soup turned = sphere({0, 0, 0}, 1);
  std::swap(turned.t[5][1], turned.t[5][2]);
  EXPECT_FALSE(SolidTester::create(make(turned))->bins().has_value());
  expect_matches_winding(turned, 1000, 4);
}

// A prism over a regular m-gon from z = 0 to 1 whose caps are fans from one
// vertex: long thin triangles whose plan boxes span most of the plan.
Soup fan_prism(std::uint32_t m) {
  Soup s;
  for (int z = 0; z < 2; ++z)
    for (std::uint32_t i = 0; i < m; ++i) {
      const double a = 2.0 * M_PI * i / m;
      s.v.push_back({std::cos(a), std::sin(a), static_cast<double>(z)});
    }
  for (std::uint32_t i = 1; i + 1 < m; ++i) {
    s.t.push_back({0, i + 1, i});              // bottom, facing down
    s.t.push_back({m, m + i, m + i + 1});      // top, facing up
  }
  for (std::uint32_t i = 0; i < m; ++i) {
    const std::uint32_t j = (i + 1) % m;
    s.t.push_back({i, j, m + j});
    s.t.push_back({i, m + j, m + i});
  }
  return s;
}

TEST(SolidTester, LongFansKeepThePlanGridSmall) {
  const Soup prism = fan_prism(1000);
  const auto t = *SolidTester::create(make(prism));
  ASSERT_TRUE(t.bins().has_value());
  const double n = static_cast<double>(prism.t.size());
  const double cells = static_cast<double>(t.bins()->count * t.bins()->count);
  // Without a bound each fan triangle would be listed in hundreds of cells.
  EXPECT_LE(static_cast<double>(t.bins()->cell_triangles.size()), 16.0 * n + cells);
  EXPECT_GT(t.bins()->count, 1u);
  expect_matches_winding(prism, 2000, 5);
  EXPECT_TRUE(t.contains({0.0, 0.0, 0.5}));
  EXPECT_FALSE(t.contains({0.0, 0.0, 1.5}));

  Soup cap;
  cap.v.assign(prism.v.begin(), prism.v.begin() + 1000);
  for (std::uint32_t i = 1; i + 1 < 1000; ++i) cap.t.push_back({0, i, i + 1});
  const auto surface = *Surface::create(make(cap));
  const double side = static_cast<double>(surface.count());
  EXPECT_LE(static_cast<double>(surface.listed()), 16.0 * 998 + side * side);
  EXPECT_NEAR(*surface.elevation(0.1, 0.2), 0.0, 1e-12);
}

TEST(SolidTester, GridAndSpecialPoints) {
  auto open = SolidTester::create(make({{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}}));
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().display(), "Invalid mesh: mesh is not closed; this needs a solid");

  const auto t = *SolidTester::create(make(cube()));
  ASSERT_TRUE(t.bins().has_value());
  EXPECT_EQ(t.bins()->count, 4u);  // ceil(sqrt(12))
  EXPECT_EQ(SolidTester::create(make(tetrahedron()))->bins()->count, 2u);
  // Below the top face's diagonal, and below a corner: decided anyway.
  EXPECT_TRUE(t.contains({0.5, 0.5, 0.2}));
  EXPECT_TRUE(t.contains({0.25, 0.25, 0.5}));
  EXPECT_FALSE(t.contains({1.5, 0.5, 0.5}));
  EXPECT_FALSE(t.contains({0.5, kNaN, 0.5}));
  EXPECT_FALSE(t.contains({0.5, 0.5, 1.0 + 1e-9}));
}

TEST(SolidTester, BlocksAndBoxes) {
  const auto t = *SolidTester::create(make(cube(0, 4)));
  EXPECT_FALSE(t.surface_may_cut({{10, 10, 10}, {11, 11, 11}}));
  EXPECT_FALSE(t.surface_may_cut({{1, 1, 1}, {2, 2, 2}}));
  EXPECT_TRUE(t.surface_may_cut({{3.5, 1, 1}, {4.5, 2, 2}}));
  EXPECT_EQ(t.evaluate_block({20, 20, 20}, {1, 1, 1}, {4, 4, 4}), (std::pair{false, 0.0}));
  EXPECT_EQ(t.evaluate_block({2, 2, 2}, {1, 1, 1}, {4, 4, 4}), (std::pair{true, 1.0}));
  // Straddling x = 4: half of the 2 x 2 x 2 sub-points are inside.
  EXPECT_EQ(t.evaluate_block({4.1, 2, 2}, {1, 1, 1}, {2, 2, 2}), (std::pair{false, 0.5}));
  // Zero counts use one sub-point, the centre.
  EXPECT_EQ(t.evaluate_block({3.9, 2, 2}, {1, 1, 1}, {0, 0, 0}), (std::pair{true, 1.0}));
}

Soup soup_of(const modeling::TriMesh& tm) {
  Soup s;
  for (std::size_t i = 0; i < tm.vertices.size(); i += 3)
    s.v.push_back({tm.vertices[i], tm.vertices[i + 1], tm.vertices[i + 2]});
  for (std::size_t i = 0; i < tm.triangles.size(); i += 3)
    s.t.push_back({tm.triangles[i], tm.triangles[i + 1], tm.triangles[i + 2]});
  return s;
}

// A wavy layer meshed by marching tetrahedra on the centroid lattice of a
// 10 x 8 x 8 block model of 10 x 10 x 5 blocks, capped at the model's edge.
// Its vertices lie on lattice edges, so rays from lattice points run through
// vertices and along the plan lines of edges.
Soup lattice_layer() {
  const std::array<std::uint64_t, 3> n{10, 8, 8};
  const std::array<double, 3> size{10, 10, 5};
  std::vector<double> values;
  for (std::uint64_t k = 0; k < n[2]; ++k)
    for (std::uint64_t j = 0; j < n[1]; ++j)
      for (std::uint64_t i = 0; i < n[0]; ++i) {
        const double x = (i + 0.5) * size[0], y = (j + 0.5) * size[1], z = (k + 0.5) * size[2];
        values.push_back(9.0 - std::fabs(z - 20.0 - 6.0 * std::sin(x / 17.0) * std::cos(y / 23.0)));
      }
  const auto grid = modeling::ScalarGrid::blocks(size, n, values, std::nullopt, 0.0, true);
  EXPECT_TRUE(grid.has_value());
  return soup_of(modeling::marching_tetrahedra(*grid, 0.0));
}

// A random binary field on the integer lattice, 0 on its border, meshed by
// marching tetrahedra at 0.5: every vertex lies halfway along a lattice
// edge, so the faces pass through lattice cell centres and quarter points.
Soup binary_blob(std::uint64_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<double> values(n * n * n, 0.0);
  for (std::uint64_t k = 1; k + 1 < n; ++k)
    for (std::uint64_t j = 1; j + 1 < n; ++j)
      for (std::uint64_t i = 1; i + 1 < n; ++i) values[i + n * (j + n * k)] = static_cast<double>(rng() % 3 != 0);
  const auto grid = modeling::ScalarGrid::make({0, 0, 0}, {1, 1, 1}, {n, n, n}, std::move(values));
  EXPECT_TRUE(grid.has_value());
  return soup_of(modeling::marching_tetrahedra(*grid, 0.5));
}

TEST(SolidTester, LatticePointsOfALatticeMeshTakeTheRay) {
  const Soup layer = lattice_layer();
  ASSERT_GT(layer.t.size(), 1000u);
  // Centroids, centroids moved along a plan diagonal of the lattice cubes,
  // and the sub-block centres of a 2 x 2 x 2 split that lie on such a
  // diagonal.
  std::vector<Point3> lattice;
  for (int k = 0; k < 8; ++k)
    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 10; ++i) {
        const Point3 c{(i + 0.5) * 10, (j + 0.5) * 10, (k + 0.5) * 5};
        lattice.push_back(c);
        lattice.push_back({c[0] + 0.37, c[1] + 0.37, c[2]});
        for (const double dxy : {-2.5, 2.5})
          for (const double dz : {-1.25, 1.25})
            lattice.push_back({c[0] + dxy, c[1] + dxy, c[2] + dz});
      }
  for (const Soup& s : {layer, flipped(layer)}) {
    const core::Mesh m = make(s);
    const auto t = *SolidTester::create(m);
    ASSERT_TRUE(t.bins().has_value());
    int inside = 0;
    for (const Point3& p : lattice) {
      const bool want = core::encloses(s.v, s.t, p);
      const std::optional<bool> ray = t.ray_contains(p);
      ASSERT_TRUE(ray.has_value()) << p[0] << " " << p[1] << " " << p[2];
      ASSERT_EQ(*ray, want) << p[0] << " " << p[1] << " " << p[2];
      inside += want;
    }
    EXPECT_GT(inside, 0);
    EXPECT_LT(inside, static_cast<int>(lattice.size()));
  }
}

// An octahedron of radius 1 about c: its faces are diagonal in every axis.
Soup octahedron(const Point3& c) {
  Soup s;
  for (int k = 0; k < 3; ++k)
    for (const double d : {1.0, -1.0}) {
      Point3 v = c;
      v[k] += d;
      s.v.push_back(v);
    }
  // Vertices 0/1 at +-x, 2/3 at +-y, 4/5 at +-z; faces wound outward.
  for (const std::uint32_t x : {0u, 1u})
    for (const std::uint32_t y : {2u, 3u})
      for (const std::uint32_t z : {4u, 5u}) {
        const bool outward = (x == 0) == (y == 2) ? z == 4 : z == 5;
        s.t.push_back(outward ? Triangle{x, y, z} : Triangle{x, z, y});
      }
  return s;
}

// A point on the surface (a vertex, the middle of an edge, or a point of a
// face) takes the answer of the point moved by (e, e^2, e^3), e
// infinitesimal, whichever way the surface is wound, and a point a hair off
// it gets one answer both ways: the true one where the solid says it simply.
// A surface wound inconsistently (no plan grid) holds its boundary instead.
TEST(SolidTester, PointsOnTheSurfaceTakeTheSideOfAMovedPoint) {
  struct Case {
    const char* name;
    Soup soup;
    // Coordinates on a grid of 1/4 or coarser, well inside double precision,
    // so the middles of edges and the points (a + b + 2c) / 4 of faces are
    // exact.
    bool dyadic;
    bool grid;  // consistently wound, so the tester keeps a plan grid
    // The answer for p moved as above; empty where not simple.
    std::function<bool(const Point3&)> truth;
  };
  const Point3 c{1000.5, -2000.25, 300.75};
  Soup turned = cube(0, 3);
  std::swap(turned.t[5][1], turned.t[5][2]);  // closed, without a plan grid
  const Case cases[] = {
      // The moved point of [0, 3]^3 is inside when p is in [0, 3)^3.
      {"cube", cube(0, 3), true, true,
       [](const Point3& p) {
         return std::all_of(p.begin(), p.end(), [](double v) { return 0.0 <= v && v < 3.0; });
       }},
      // |x| + |y| + |z| <= 1 about c: on the surface, the first motion, along
      // x, moves inward only where x < 0 (at x = 0 every motion is outward).
      {"octahedron", octahedron(c), true, true,
       [c](const Point3& p) {
         const double d[3] = {p[0] - c[0], p[1] - c[1], p[2] - c[2]};
         const double f = std::fabs(d[0]) + std::fabs(d[1]) + std::fabs(d[2]) - 1.0;
         return f < 0.0 || (f == 0.0 && d[0] < 0.0);
       }},
      {"binary blob", binary_blob(9, 11), true, true, {}},
      {"sphere", sphere({0.1, 0.2, 0.3}, 1.7, 9, 13), false, true, {}},
      {"wavy layer", lattice_layer(), false, true, {}},
      {"turned cube", turned, true, false, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Soup& s = k.soup;
    std::vector<Point3> on(s.v);
    if (k.dyadic) {
      for (const Triangle& t : s.t) {
        const Point3 a = s.v[t[0]], b = s.v[t[1]], d = s.v[t[2]];
        Point3 middle, face;
        for (int i = 0; i < 3; ++i) {
          middle[i] = (a[i] + b[i]) / 2;
          face[i] = (a[i] + b[i] + 2 * d[i]) / 4;
        }
        on.push_back(middle);
        on.push_back(face);
      }
    }
    std::vector<Point3> near;
    for (const Point3& p : on)
      for (int i = 0; i < 3; ++i)
        for (const double towards : {-1.0, 1.0}) {
          Point3 q = p;
          q[i] = std::nextafter(p[i], towards * std::numeric_limits<double>::infinity());
          near.push_back(q);
          q[i] = p[i] + towards * 1e-9;
          near.push_back(q);
        }
    const auto out = *SolidTester::create(make(s));
    const auto in = *SolidTester::create(make(flipped(s)));
    ASSERT_EQ(out.bins().has_value(), k.grid);
    int inside = 0;
    for (const auto* points : {&on, &near}) {
      for (const Point3& q : *points) {
        const bool want = out.contains(q);
        ASSERT_EQ(in.contains(q), want) << q[0] << " " << q[1] << " " << q[2];
        if (out.bins()) {
          ASSERT_EQ(out.ray_contains(q), std::optional<bool>(want));
        } else if (points == &on) {
          ASSERT_TRUE(want) << q[0] << " " << q[1] << " " << q[2];
        }
        if (k.truth) {
          ASSERT_EQ(want, k.truth(q)) << q[0] << " " << q[1] << " " << q[2];
        }
        inside += want;
      }
    }
    EXPECT_GT(inside, 0);
    EXPECT_LT(inside, static_cast<int>(on.size() + near.size()));
  }
}

// Of two solids that share faces, a point on a shared face lies in exactly
// one: blocks of a block model, or domains cut from one surface, count it
// once. Both windings of either solid agree.
TEST(SolidTester, SolidsSharingAFaceHoldEachPointOfItOnce) {
  const Soup left = cube(0, 3), right = moved(cube(0, 3), {3, 0, 0}), top = moved(cube(0, 3), {0, 0, 3});
  for (const Soup& other : {right, top}) {
    const auto a = *SolidTester::create(make(left));
    const auto b = *SolidTester::create(make(other));
    const auto b_in = *SolidTester::create(make(flipped(other)));
    // Points of the shared face: its corners, the middles of its edges and
    // points inside it, on a quarter grid.
    const bool beside = other.v[0][0] != left.v[0][0];
    int shared = 0;
    for (int i = 0; i <= 12; ++i)
      for (int j = 0; j <= 12; ++j) {
        const Point3 p = beside ? Point3{3.0, i / 4.0, j / 4.0} : Point3{i / 4.0, j / 4.0, 3.0};
        ASSERT_EQ(b.contains(p), b_in.contains(p));
        const bool interior = i > 0 && i < 12 && j > 0 && j < 12;
        if (interior) {
          ASSERT_NE(a.contains(p), b.contains(p)) << p[0] << " " << p[1] << " " << p[2];
          ++shared;
        } else {
          ASSERT_FALSE(a.contains(p) && b.contains(p)) << p[0] << " " << p[1] << " " << p[2];
        }
      }
    EXPECT_EQ(shared, 11 * 11);
  }
}

// Distance to a triangle by another route: the plane when the projection
// falls inside, else the nearest of the three edges.
double brute_dist2(const Point3& p, const std::array<Point3, 3>& t) {
  auto sub = [](const Point3& a, const Point3& b) { return Point3{a[0] - b[0], a[1] - b[1], a[2] - b[2]}; };
  auto dot = [](const Point3& a, const Point3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
  auto cross = [](const Point3& a, const Point3& b) {
    return Point3{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  };
  const Point3 n = cross(sub(t[1], t[0]), sub(t[2], t[0]));
  const double h = dot(n, sub(p, t[0])) / dot(n, n);
  const Point3 q{p[0] - h * n[0], p[1] - h * n[1], p[2] - h * n[2]};
  bool in = true;
  for (int k = 0; k < 3; ++k) in &= dot(cross(sub(t[(k + 1) % 3], t[k]), sub(q, t[k])), n) >= 0;
  if (in) {
    const Point3 d = sub(p, q);
    return dot(d, d);
  }
  double best = std::numeric_limits<double>::infinity();
  for (int k = 0; k < 3; ++k) {
    const Point3 a = t[k], e = sub(t[(k + 1) % 3], t[k]);
    const double s = std::clamp(dot(sub(p, a), e) / dot(e, e), 0.0, 1.0);
    const Point3 d = sub(p, Point3{a[0] + s * e[0], a[1] + s * e[1], a[2] + s * e[2]});
    best = std::min(best, dot(d, d));
  }
  return best;
}

TEST(TriangleTree, MatchesBruteForceOnRandomPoints) {
  const Soup s = joined(sphere({0, 0, 0}, 1, 12, 18), moved(cube(0, 1), {1.5, -0.5, 0}));
  const core::Mesh m = make(s);
  const auto tree = *TriangleTree::create(m);
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> u(-3, 4);
  for (int i = 0; i < 2000; ++i) {
    const Point3 p{u(rng), u(rng), u(rng)};
    double best = std::numeric_limits<double>::infinity();
    for (std::size_t t = 0; t < m.triangles().size(); ++t) best = std::min(best, brute_dist2(p, m.corners(t)));
    ASSERT_NEAR(tree.distance(p), std::sqrt(best), 1e-12);
  }
  EXPECT_EQ(tree.distance(s.v[7]), 0.0);  // at a vertex
  EXPECT_NEAR(tree.distance({1.5, 0.25, 0.5}), 0.0, 1e-15);  // on a face
}

TEST(TriangleTree, Shape) {
  const core::Mesh empty = make({{{0, 0, 0}}, {}});
  auto none = TriangleTree::create(empty);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "Invalid mesh: mesh has no triangles");

  const auto four = *TriangleTree::create(make(tetrahedron()));
  ASSERT_EQ(four.nodes().size(), 1u);
  EXPECT_EQ(four.nodes()[0].count, 4u);

  Soup five = tetrahedron();
  five.t.push_back({0, 1, 2});
  const auto split = *TriangleTree::create(make(five));
  ASSERT_EQ(split.nodes().size(), 3u);
  EXPECT_EQ(split.nodes()[1].count, 2u);
  EXPECT_EQ(split.nodes()[2].count, 3u);

  // The cube's extents tie: the root splits along z.
  const auto c = *TriangleTree::create(make(cube()));
  // The lower half holds the bottom and, of the sides (equal keys), the
  // lowest-numbered ones.
  EXPECT_EQ(c.nodes()[0].count, 0u);
  std::vector<std::uint32_t> lower(c.order().begin(), c.order().begin() + 6);
  std::sort(lower.begin(), lower.end());
  EXPECT_EQ(lower, (std::vector<std::uint32_t>{0, 1, 4, 5, 6, 7}));
}

TEST(Surface, Elevations) {
  // A tilted square z = x + 2y over [0, 2]^2, and a fold above its corner.
  Soup s{{{0, 0, 0}, {2, 0, 2}, {0, 2, 4}, {2, 2, 6}}, {{0, 1, 3}, {0, 3, 2}}};
  const core::Mesh m = make(s);
  const auto surface = *Surface::create(m);
  EXPECT_NEAR(*surface.elevation(1, 0.5), 2.0, 1e-12);
  EXPECT_NEAR(*surface.elevation(2, 2), 6.0, 1e-12);  // the last cell
  EXPECT_FALSE(surface.elevation(2 + 1e-12, 1).has_value());
  EXPECT_FALSE(surface.elevation(kNaN, 1).has_value());
  const auto d = *vertical_distance(m, std::vector<Point3>{{1, 1, 5}, {1, 1, 0}, {5, 5, 0}});
  EXPECT_NEAR(d[0], 2.0, 1e-12);
  EXPECT_NEAR(d[1], -3.0, 1e-12);
  EXPECT_TRUE(std::isnan(d[2]));

  Soup folded = s;
  folded.v.push_back({0, 0, 10});
  folded.v.push_back({2, 0, 10});
  folded.v.push_back({0, 2, 10});
  folded.t.push_back({4, 5, 6});
  EXPECT_NEAR(*Surface::create(make(folded))->elevation(0.5, 0.5), 10.0, 1e-12);

  const core::Mesh walls = make({{{0, 0, 0}, {1, 0, 0}, {0, 0, 1}}, {{0, 1, 2}}});
  const auto vertical = Surface::create(walls);
  ASSERT_TRUE(vertical.has_value());
  EXPECT_FALSE(vertical->elevation(0.5, 0).has_value());
  EXPECT_EQ(Surface::create(make({{}, {}})).error().display(), "Invalid mesh: mesh has no triangles");
}

TEST(PolygonDistance, Rings) {
  using R = std::vector<std::array<double, 2>>;
  const R square{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  EXPECT_EQ(*polygon_signed_distance(square, 0.5, 0.5), -0.5);
  EXPECT_EQ(*polygon_signed_distance(square, 2, 0.5), 1.0);
  EXPECT_EQ(*polygon_distance(square, 0.5, 0.5), 0.5);
  const R segment{{0, 0}, {2, 0}};
  EXPECT_EQ(*polygon_distance(segment, 1, 3), 3.0);
  EXPECT_EQ(*polygon_signed_distance(segment, 1, 3), 3.0);
  const R one{{0, 0}};
  EXPECT_EQ(polygon_distance(one, 0, 0).error().display(), "Invalid mesh: polygon needs ≥ 2 vertices");
}

}  // namespace
}  // namespace gralven::blocks
