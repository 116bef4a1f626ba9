/*
 * Checks the building of triangle meshes from points and from block models: closed convex hulls,
 * plan Delaunay triangulations with the TINs and residuals based on them, and surfaces through the
 * centroids of a 2D grid. Small inputs have their expected corners, triangles and messages written
 * out, while random clouds are tested for the properties that define the result, such as enclosure
 * or empty circumcircles. The orientation predicates from core supply the signs for these property
 * checks. Surface and SolidTester then query some of the finished meshes.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gralven/blocks/distance.h"
#include "gralven/blocks/grid_surface.h"
#include "gralven/blocks/hull.h"
#include "gralven/blocks/inside.h"
#include "gralven/blocks/tin.h"
#include "gralven/core/block_model.h"
#include "gralven/core/predicates.h"
#include "gralven/util/arrow.h"

namespace gralven::blocks {
namespace {

using core::Point3;

// Turns success into "ok", so that a single string comparison covers both an unexpected success
// and a wrong error.
template <class T>
std::string message(const BlockResult<T>& r) {
  return r ? "ok" : r.error().display();
}

// A fixed seed makes a cloud repeat from run to run. The offset moves x and y only; z stays
// between -1 and 1.
std::vector<Point3> random_points(std::size_t n, unsigned seed, double offset = 0.0) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<Point3> p(n);
  for (Point3& q : p) q = {offset + u(rng), offset + u(rng), u(rng)};
  return p;
}

// Every point lies on the inner side of (or within eps of) every face, by the
// exact predicate; every edge is shared by exactly two faces.
void expect_hull_of(const core::Mesh& m, const std::vector<Point3>& points, double eps) {
  // ASSERT in a helper leaves only the helper, so the calling test goes on after a failure here.
  ASSERT_TRUE(m.is_closed());
  ASSERT_GT(*m.volume(), 0.0);
  for (std::size_t t = 0; t < m.triangles().size(); ++t) {
    const auto c = m.corners(t);
    const Point3 u{c[1][0] - c[0][0], c[1][1] - c[0][1], c[1][2] - c[0][2]};
    const Point3 v{c[2][0] - c[0][0], c[2][1] - c[0][1], c[2][2] - c[0][2]};
    // The length of the cross product of two edges, twice the area of the face. orient3d gives the
    // same product dotted with the offset to p, so dividing by len turns it into the distance from
    // the plane, in the units of eps.
    const double len = std::hypot(u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                                  u[0] * v[1] - u[1] * v[0]);
    for (const Point3& p : points) {
      const double o = core::orient3d(c[0], c[1], c[2], p);
      // A value of zero or less means the inner side or the plane itself and passes on its sign
      // alone. With eps 0 a point outside by any amount fails.
      ASSERT_TRUE(o <= 0.0 || o / len <= eps) << "face " << t;
    }
  }
}

TEST(ConvexHull, RandomCloudsAreEnclosedExactly) {
  for (unsigned seed : {1u, 2u, 3u}) {
    const auto points = random_points(500, seed);
    auto m = convex_hull(points);
    ASSERT_TRUE(m.has_value()) << message(m);
    expect_hull_of(*m, points, 0.0);
  }
  // Far from the origin, where the plane tests of the faces round heavily.
  const auto far = random_points(300, 7, 5e6);
  // Neighbouring doubles near 5e6 are about 9.3e-10 apart, close to the hull tolerance itself, so
  // a point may end up slightly outside a face and an eps of 0 would be too strict.
  auto m = convex_hull(far);
  ASSERT_TRUE(m.has_value()) << message(m);
  expect_hull_of(*m, far, 1e-8);  // within the hull tolerance (1e-9 x ~3)
}

TEST(ConvexHull, CubeAndTetrahedron) {
  std::vector<Point3> cube;
  // The bits of k are the coordinates: k = 5 gives (1, 0, 1). The vertex comparison below relies
  // on this order.
  for (int k = 0; k < 8; ++k) cube.push_back({double(k & 1), double((k >> 1) & 1), double(k >> 2)});
  std::vector<Point3> with_inside = {{0.5, 0.5, 0.5}, {0.2, 0.7, 0.3}};
  // Inner points stand both before and after the corners, so dropping them forces the corners to
  // be renumbered.
  with_inside.insert(with_inside.end(), cube.begin(), cube.end());
  with_inside.push_back({0.9, 0.1, 0.6});
  for (const auto& points : {cube, with_inside}) {
    auto m = convex_hull(points);
    ASSERT_TRUE(m.has_value()) << message(m);
    EXPECT_EQ(m->vertices(), cube);  // corners only, in input order
    // Six square sides of two triangles each; the four coplanar corners of a side must neither
    // leave a hole nor add a face.
    EXPECT_EQ(m->triangles().size(), 12u);
    EXPECT_TRUE(m->is_closed());
    EXPECT_DOUBLE_EQ(*m->volume(), 1.0);
    EXPECT_FALSE(m->crs() || m->length_unit());
  }
  auto tet = convex_hull(std::vector<Point3>{{0, 0, 0}, {2, 0, 0}, {0, 3, 0}, {0, 0, 4}});
  ASSERT_TRUE(tet.has_value());
  EXPECT_EQ(tet->vertices().size(), 4u);
  EXPECT_EQ(tet->triangles().size(), 4u);
  // Three perpendicular edges of 2, 3 and 4 enclose 2 · 3 · 4 / 6 = 4.
  EXPECT_DOUBLE_EQ(*tet->volume(), 4.0);
  auto tester = SolidTester::create(*tet);
  ASSERT_TRUE(tester.has_value());
  EXPECT_TRUE(tester->contains({0.1, 0.1, 0.1}));
  // The slanted face is x/2 + y/3 + z/4 = 1. This point gives about 1.33 and lies outside,
  // although it is within the bounding box; (0.1, 0.1, 0.1) gives about 0.11.
  EXPECT_FALSE(tester->contains({1.0, 1.0, 2.0}));
}

TEST(ConvexHull, CoincidentPointsKeepOneCorner) {
  // The last of the equal smallest-x points starts the tetrahedron.
  const std::vector<Point3> points{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}};
  auto m = convex_hull(points);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->vertices().size(), 4u);
  std::set<std::uint32_t> used;
  for (const auto& t : m->triangles()) used.insert(t.begin(), t.end());
  EXPECT_EQ(used.size(), 4u);
  // The origin comes last because input order is kept and its surviving copy is the one at index
  // 4, after the three other corners.
  EXPECT_EQ(m->vertices()[3], (Point3{0, 0, 0}));
}

TEST(ConvexHull, Refusals) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Point3> line, flat, almost_flat;
  for (int i = 0; i < 10; ++i) {
    line.push_back({double(i), 2.0 * i, -1.0 * i});
    // These points lie on the tilted plane z = 0.5x + 0.25y. All the values are exact in binary,
    // so rounding does not lift any of them off it.
    flat.push_back({double(i % 3), double(i / 3), 0.5 * (i % 3) + 0.25 * (i / 3)});
    almost_flat.push_back({double(i % 3), double(i / 3), 0.0});
  }
  // One point stands off the plane by 1e-12, so an exact test would find a volume. It is below the
  // tolerance and must count as flat.
  almost_flat.push_back({1.0, 1.0, 1e-12});
  // The single NaN point shows the order of the checks: it is reported as not finite rather than
  // as too few points.
  const struct {
    std::vector<Point3> points;
    std::string expect;
  } cases[] = {
      {{}, "Invalid mesh: no points"},
      {{{0, 0, nan}}, "Invalid mesh: points must be finite"},
      {{{0, 0, 0}, {1, 1, INFINITY}}, "Invalid mesh: points must be finite"},
      {{{1, 2, 3}}, "Invalid mesh: points are collinear or coplanar"},
      {{{1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}}, "Invalid mesh: points are collinear or coplanar"},
      {{{0, 0, 0}, {1, 0, 0}}, "Invalid mesh: points are collinear or coplanar"},
      {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, "Invalid mesh: points are collinear or coplanar"},
      {line, "Invalid mesh: points are collinear or coplanar"},
      {flat, "Invalid mesh: points are collinear or coplanar"},
      {almost_flat, "Invalid mesh: points are collinear or coplanar"},
  };
  for (const auto& c : cases) EXPECT_EQ(message(convex_hull(c.points)), c.expect);
}

// --- Delaunay and TIN ------------------------------------------------------

std::vector<std::array<double, 2>> plan_of(const std::vector<Point3>& p) {
  // Drops z and keeps the order, so an index from the triangulation addresses the 3D points as
  // well.
  std::vector<std::array<double, 2>> out;
  for (const Point3& q : p) out.push_back({q[0], q[1]});
  return out;
}

// Half-edges 3t, 3t+1 and 3t+2 belong to triangle t, and the step stays within it: 3 goes to 4, 4
// to 5, and 5 back to 3.
std::uint32_t next_edge(std::uint32_t e) { return e % 3 == 2 ? e - 2 : e + 1; }

TEST(Delaunay, HalfEdgesTwinsAndHull) {
  const auto points = random_points(400, 11);
  const auto plan = plan_of(points);
  const PlanTriangulation dt = *delaunay(plan);
  const std::size_t nt = dt.triangles.size() / 3;
  ASSERT_EQ(dt.twins.size(), dt.triangles.size());
  // Euler: 2n - 2 - h triangles for points in general position.
  EXPECT_EQ(nt, 2 * points.size() - 2 - dt.hull.size());
  // Counts the half-edges without a twin. Each one lies on the outer border, so there must be as
  // many as hull points.
  std::size_t open = 0;
  for (std::uint32_t e = 0; e < dt.triangles.size(); ++e) {
    const std::uint32_t t = dt.twins[e];
    if (t == PlanTriangulation::kNone) {
      ++open;
      continue;
    }
    // Twins point at each other and run in opposite directions: each starts at the point where the
    // other ends.
    EXPECT_EQ(dt.twins[t], e);
    EXPECT_EQ(dt.triangles[t], dt.triangles[next_edge(e)]);
    EXPECT_EQ(dt.triangles[next_edge(t)], dt.triangles[e]);
  }
  EXPECT_EQ(open, dt.hull.size());
  for (std::size_t t = 0; t < nt; ++t) {
    const auto& a = plan[dt.triangles[3 * t]];
    const auto& b = plan[dt.triangles[3 * t + 1]];
    const auto& c = plan[dt.triangles[3 * t + 2]];
    EXPECT_LT(core::orient2d(a, b, c), 0.0);  // clockwise from above
    // Empty circumcircle (counter-clockwise order a, c, b for the test).
    const double ax = a[0], ay = a[1], bx = c[0], by = c[1], cx = b[0], cy = b[1];
    for (const auto& p : plan) {
      const double adx = ax - p[0], ady = ay - p[1], bdx = bx - p[0], bdy = by - p[1];
      const double cdx = cx - p[0], cdy = cy - p[1];
      // The in-circle determinant. For corners in counter-clockwise order it is positive when p
      // lies strictly inside their circle, zero on it and negative outside.
      const double det = (adx * adx + ady * ady) * (bdx * cdy - cdx * bdy) -
                         (bdx * bdx + bdy * bdy) * (adx * cdy - cdx * ady) +
                         (cdx * cdx + cdy * cdy) * (adx * bdy - bdx * ady);
      // The loop includes the triangle's own corners, which lie on the circle; the small allowance
      // covers rounding in this plain floating-point determinant.
      EXPECT_LE(det, 1e-12);
    }
  }
  // The hull runs clockwise through distinct points.
  EXPECT_EQ(std::set<std::uint32_t>(dt.hull.begin(), dt.hull.end()).size(), dt.hull.size());
  for (std::size_t k = 0; k + 2 < dt.hull.size(); ++k)
    EXPECT_LE(core::orient2d(plan[dt.hull[k]], plan[dt.hull[k + 1]], plan[dt.hull[k + 2]]), 0.0);
}

TEST(Delaunay, DegenerateInputs) {
  // Empty or collinear input is a success without triangles at this level. It is tin that turns it
  // into an error.
  EXPECT_TRUE(delaunay({})->triangles.empty());
  const std::vector<std::array<double, 2>> line{{0, 0}, {1, 1}, {2, 2}, {3, 3}};
  EXPECT_TRUE(delaunay(line)->triangles.empty());
  // Only the first of coincident points is triangulated.
  const std::vector<std::array<double, 2>> twice{{0, 0}, {1, 0}, {1, 0}, {0, 1}, {-0.0, 0}};
  // Index 2 repeats index 1. Index 4 repeats index 0, because -0.0 equals 0.0 although the bits
  // differ.
  const PlanTriangulation dt = *delaunay(twice);
  ASSERT_EQ(dt.triangles.size(), 3u);
  EXPECT_EQ(std::set<std::uint32_t>(dt.triangles.begin(), dt.triangles.end()),
            (std::set<std::uint32_t>{0, 1, 3}));
}

TEST(Tin, ThreePoints) {
  const std::vector<Point3> p{{0, 0, 1}, {3, 0, 2}, {0, 1, 4}};
  auto m = tin(p);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->vertices(), p);
  ASSERT_EQ(m->triangles().size(), 1u);
  const auto& t = m->triangles()[0];
  // A TIN triangle runs clockwise seen from above, which gives a negative sign here. The grid
  // surfaces further down run the other way.
  EXPECT_LT(core::orient2d(std::array{p[t[0]][0], p[t[0]][1]}, std::array{p[t[1]][0], p[t[1]][1]},
                           std::array{p[t[2]][0], p[t[2]][1]}),
            0.0);
  // A residual is the point's own elevation minus the one predicted from the other points.
  auto r = tin_residuals(p);
  ASSERT_TRUE(r.has_value());
  // Two neighbours: the inverse-square-distance weighted mean of the others.
  auto expect = [&](int j, int a, int b) {
    auto w = [&](int i) {
      const double dx = p[i][0] - p[j][0], dy = p[i][1] - p[j][1];
      return 1.0 / (dx * dx + dy * dy);
    };
    return p[j][2] - (w(a) * p[a][2] + w(b) * p[b][2]) / (w(a) + w(b));
  };
  // For point 0 the squared distances are 9 and 1, so the prediction is (2/9 + 4) / (1/9 + 1) =
  // 3.8 and the residual 1 - 3.8 = -2.8.
  EXPECT_DOUBLE_EQ((*r)[0], expect(0, 1, 2));
  EXPECT_DOUBLE_EQ((*r)[1], expect(1, 0, 2));
  EXPECT_DOUBLE_EQ((*r)[2], expect(2, 0, 1));
}

TEST(Tin, PlaneIsReproduced) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0.0, 100.0);
  std::vector<Point3> p;
  for (int i = 0; i < 300; ++i) {
    const double x = u(rng), y = u(rng);
    p.push_back({x, y, 2.0 * x - 3.0 * y + 5.0});
  }
  auto m = tin(p);
  ASSERT_TRUE(m.has_value());
  auto surface = Surface::create(*m);
  ASSERT_TRUE(surface.has_value());
  for (int i = 0; i < 50; ++i) {
    // Queries stay between 10 and 90, away from the uneven border of the cloud, because each of
    // them must find an elevation.
    const double x = 10 + 0.8 * u(rng), y = 10 + 0.8 * u(rng);
    const auto z = surface->elevation(x, y);
    ASSERT_TRUE(z.has_value());
    EXPECT_NEAR(*z, 2.0 * x - 3.0 * y + 5.0, 1e-9);
  }
  auto r = tin_residuals(p);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), p.size());
  // Interior points through the neighbours' TIN, hull corners through the
  // weighted plane: both reproduce a plane.
  for (double v : *r) EXPECT_NEAR(v, 0.0, 1e-9);
}

TEST(Tin, RepeatedPointAndErrors) {
  const std::vector<Point3> p{{0, 0, 0}, {2, 0, 2}, {0, 2, 4}, {2, 2, 6}, {1, 1, 10}, {1, 1, 3}};
  auto m = tin(p);
  ASSERT_TRUE(m.has_value());
  // The vertex list keeps the repeated point, so mesh indices still match the input, but no
  // triangle may use index 5.
  EXPECT_EQ(m->vertices().size(), 6u);
  for (const auto& t : m->triangles()) EXPECT_NE(t[0] == 5 || t[1] == 5 || t[2] == 5, true);
  auto r = tin_residuals(p);
  ASSERT_TRUE(r.has_value());
  // The repeated point is compared with the full surface, which passes
  // through the first point at its plan position.
  EXPECT_DOUBLE_EQ((*r)[5], 3.0 - 10.0);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  // These points do not lie on one line in space, only in plan, and that is enough for a refusal.
  EXPECT_EQ(message(tin(std::vector<Point3>{{0, 0, 0}, {1, 1, 1}, {2, 2, 5}})),
            "Invalid mesh: a surface needs three points not on one line in plan");
  EXPECT_EQ(message(tin_residuals(std::vector<Point3>{{0, 0, 0}, {1, 0, 1}})),
            "Invalid mesh: a surface needs three points not on one line in plan");
  EXPECT_EQ(message(tin(std::vector<Point3>{{0, 0, 0}, {1, 0, nan}, {0, 1, 0}})),
            "Invalid mesh: points must be finite");
  EXPECT_EQ(message(tin_residuals(std::vector<Point3>{{0, 0, 0}, {1, 0, 0}, {0, INFINITY, 0}})),
            "Invalid mesh: points must be finite");
}

TEST(Tin, PredictionFallbacks) {
  const std::vector<Point3> q{{2, 0, 1}, {0, 1, 2}, {-2, 0, 3}, {0, -1, 4}, {2, 2, 9}};
  // Inside the neighbours' TIN (split along the short diagonal): the plane of
  // the triangle (2,0,1), (0,1,2), (0,-1,4), z = 3 - x - y.
  const std::vector<std::uint32_t> ring{0, 1, 2, 3};
  // The expected value also tells the diagonals apart: a split from (2,0) to (-2,0) would give 2 -
  // 0.25 = 1.75 here.
  EXPECT_NEAR(predict_without(q, ring, {0.5, 0, 0}), 2.5, 1e-12);
  // Outside, three neighbours: their plane z = -2 + 1.5x + 4y, extrapolated.
  const std::vector<std::uint32_t> corner{0, 1, 4};
  EXPECT_NEAR(predict_without(q, corner, {5, 5, 0}), 25.5, 1e-9);
  // Two neighbours: the inverse-square-distance weighted mean.
  const std::vector<std::uint32_t> two{0, 2};
  // The squared distances are 1 and 9, so the elevations 1 and 3 get the weights 1 and 1/9, and
  // the result is 1.2.
  EXPECT_DOUBLE_EQ(predict_without(q, two, {1, 0, 0}), (1.0 * 1 + 3.0 / 9) / (1 + 1.0 / 9));
  // One neighbour: its elevation; none: NaN.
  const std::vector<std::uint32_t> one{4};
  EXPECT_DOUBLE_EQ(predict_without(q, one, {0, 0, 0}), 9.0);
  EXPECT_TRUE(std::isnan(predict_without(q, {}, {0, 0, 0})));
}

// --- Grid surface ----------------------------------------------------------

core::Geometry grid(core::Ijk count, core::Rotation r = {}) {
  // Cells measure 10 by 20 by 5 from the origin (100, 200, 0), so without rotation cell (i, j) has
  // its centre at x = 105 + 10i and y = 210 + 20j.
  core::Geometry g;
  g.origin = {100, 200, 0};
  g.size = {10, 20, 5};
  g.count = count;
  g.rotation = r;
  return g;
}

std::vector<std::optional<double>> all(std::size_t n, double z = 1.0) {
  return std::vector<std::optional<double>>(n, z);
}

TEST(GridSurface, RegularGrid) {
  auto model = core::BlockModel::regular(grid({3, 3, 1}), util::empty(9));
  ASSERT_TRUE(model.has_value());
  model->set_crs("EPSG:32633");
  model->set_length_unit("m");
  auto elevations = all(9);
  for (std::size_t i = 0; i < 9; ++i) elevations[i] = double(i);
  auto m = grid_surface(*model, elevations);
  ASSERT_TRUE(m.has_value()) << message(m);
  ASSERT_EQ(m->vertices().size(), 9u);
  // Cells are numbered with x fastest, so 4 is cell (1, 1). Its z is the given elevation, not the
  // height of the centroid, which would be 2.5.
  EXPECT_EQ(m->vertices()[4], (Point3{115, 230, 4}));
  EXPECT_EQ(m->triangles().size(), 8u);
  // The square of cells 0, 1, 3 and 4 is split along the diagonal from 0 to 4. Four such squares
  // give the eight triangles.
  EXPECT_EQ(m->triangles()[0], (core::Triangle{0, 1, 4}));
  EXPECT_EQ(m->triangles()[1], (core::Triangle{0, 4, 3}));
  for (std::size_t t = 0; t < m->triangles().size(); ++t) {
    const auto c = m->corners(t);
    EXPECT_GT(core::orient2d(std::array{c[0][0], c[0][1]}, std::array{c[1][0], c[1][1]},
                             std::array{c[2][0], c[2][1]}),
              0.0);
  }
  EXPECT_EQ(m->crs(), std::optional<std::string>("EPSG:32633"));
  EXPECT_EQ(m->length_unit(), std::optional<std::string>("m"));
  EXPECT_EQ(m->vertex_attributes()->num_columns(), 0);
  EXPECT_FALSE(m->is_closed());

  // Without cell 0 the later cells move down by one vertex number. The first square keeps three
  // corners and so still gives one triangle.
  elevations[0].reset();  // the corner cell
  m = grid_surface(*model, elevations);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->vertices().size(), 8u);
  EXPECT_EQ(m->triangles().size(), 7u);
  EXPECT_EQ(m->triangles()[0], (core::Triangle{0, 3, 2}));  // cells 1, 4, 3
}

TEST(GridSurface, RotatedCentroids) {
  const core::Geometry g = grid({2, 3, 1}, {30.0, 0.0, 0.0});
  auto model = core::BlockModel::regular(g, util::empty(6));
  ASSERT_TRUE(model.has_value());
  auto m = grid_surface(*model, all(6, 7.0));
  ASSERT_TRUE(m.has_value());
  for (std::uint64_t n = 0; n < 6; ++n) {
    // The expected plan position comes from the geometry itself, so that the rotation formula is
    // not repeated here.
    const Point3 c = g.centroid(n);
    EXPECT_NEAR(m->vertices()[n][0], c[0], 1e-9);
    EXPECT_NEAR(m->vertices()[n][1], c[1], 1e-9);
    EXPECT_EQ(m->vertices()[n][2], 7.0);
  }
  EXPECT_EQ(m->triangles().size(), 4u);
}

TEST(GridSurface, MaskedGridsDenseAndSparse) {
  // The same cells on a small grid and on a huge sparse one give the same
  // mesh; cells outside the mask act as cells without an elevation.
  for (std::uint64_t nx : {6ull, 1000000ull}) {
    auto cell = [&](std::uint64_t i, std::uint64_t j) { return i + nx * j; };
    const std::vector<std::uint64_t> index{cell(1, 1), cell(2, 1), cell(1, 2), cell(2, 2),
                                           cell(3, 2), cell(4, 2), cell(3, 3)};
    auto model = core::BlockModel::masked(grid({nx, nx, 1}), index, util::empty(7));
    ASSERT_TRUE(model.has_value()) << model.error().message();
    auto m = grid_surface(*model, all(7));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->vertices().size(), 7u);
    EXPECT_EQ(m->vertices()[4], (Point3{135, 250, 1}));
    // Cells (1,1), (2,1), (1,2) and (2,2) form the one full square, vertices 0 to 3, and give two
    // triangles. Three other squares have three cells each and give one triangle each. Squares
    // with fewer cells give none.
    const std::vector<core::Triangle> expect{{0, 1, 3}, {0, 3, 2}, {1, 4, 3}, {3, 4, 6}, {4, 5, 6}};
    EXPECT_EQ(m->triangles(), expect) << nx;
  }
}

TEST(GridSurface, Refusals) {
  // A grid one cell wide has no squares. That is no error: the result has its four vertices and an
  // empty triangle list.
  auto one_wide = core::BlockModel::regular(grid({1, 4, 1}), util::empty(4));
  auto m = grid_surface(*one_wide, all(4));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->vertices().size(), 4u);
  EXPECT_TRUE(m->triangles().empty());

  auto thick = core::BlockModel::regular(grid({2, 2, 2}), util::empty(8));
  EXPECT_EQ(message(grid_surface(*thick, all(8))),
            "Invalid mesh: needs a regular or masked 2D block model");
  // Both sub-blocks fill their whole cells, yet the model is refused for its kind, not for its
  // shape.
  auto sub = core::BlockModel::subblocked(grid({2, 2, 1}), {0, 1}, {core::kWholeCell, core::kWholeCell},
                                          std::nullopt, util::empty(2));
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(message(grid_surface(*sub, all(2))),
            "Invalid mesh: needs a regular or masked 2D block model");
  auto flat = core::BlockModel::regular(grid({2, 2, 1}), util::empty(4));
  EXPECT_EQ(message(grid_surface(*flat, all(3))), "Invalid mesh: one elevation per block");
  auto elevations = all(4);
  // The number of elevations is right here, so the infinite one is caught as a mesh vertex and
  // reported under a different prefix from the refusals above.
  elevations[2] = INFINITY;
  EXPECT_EQ(message(grid_surface(*flat, elevations)),
            "invalid geometry: mesh vertices must be finite");
}

}  // namespace
}  // namespace gralven::blocks
