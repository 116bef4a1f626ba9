#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <random>
#include <tuple>

#include "gralven/core/mesh.h"
#include "test_mesh_fixtures.h"

namespace gralven::core {
namespace {

using namespace testing;
using K = MeshProblemKind;

MeshReport report(const Soup& s, double tolerance = 0.0) {
  auto r = make(s).validate(tolerance);
  EXPECT_TRUE(r.has_value());
  return *r;
}

MeshProblem problem(K kind, std::optional<std::uint32_t> face, std::optional<std::uint32_t> vertex,
                    std::optional<std::uint8_t> edge, std::optional<std::uint32_t> other) {
  return {kind, face, vertex, edge, other};
}

TEST(MeshValidate, BadTolerance) {
  const Mesh m = make(tetrahedron());
  for (double t : {-1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    auto r = m.validate(t);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid geometry: tolerance must be finite and >= 0");
  }
  EXPECT_TRUE(m.validate(-0.0).has_value());
  EXPECT_TRUE(m.validate(5e-324).has_value());
}

TEST(MeshValidate, CleanSolidsAndOrientation) {
  MeshReport out = report(tetrahedron());
  EXPECT_TRUE(out.problems.empty());
  EXPECT_EQ(out.shells, 1u);
  EXPECT_TRUE(out.is_closed);

  MeshReport in = report(flipped(tetrahedron()));
  ASSERT_EQ(in.problems.size(), 1u);
  EXPECT_EQ(in.problems[0], problem(K::InwardShell, 0, {}, {}, {}));
  EXPECT_EQ(in.inward_shells, 1u);

  // A cube inside a cube: both outward makes the inner one wrong...
  const Soup nested = joined(cube(0, 3), cube(1, 1));
  MeshReport both_out = report(nested);
  ASSERT_EQ(both_out.problems.size(), 1u);
  EXPECT_EQ(both_out.problems[0], problem(K::InwardShell, 12, {}, {}, {}));
  EXPECT_EQ(both_out.shells, 2u);
  // ...while an inward inner cube is a proper cavity.
  EXPECT_TRUE(report(joined(cube(0, 3), flipped(cube(1, 1)))).problems.empty());
}

TEST(MeshValidate, OpenAndDegenerateInput) {
  MeshReport tri = report({{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}});
  const std::vector<MeshProblem> edges{problem(K::BoundaryEdge, 0, 0, 0, {}),
                                       problem(K::BoundaryEdge, 0, 1, 1, {}),
                                       problem(K::BoundaryEdge, 0, 2, 2, {})};
  EXPECT_EQ(tri.problems, edges);
  EXPECT_EQ(tri.boundary_edges, 3u);
  EXPECT_FALSE(tri.is_closed);
  EXPECT_EQ(tri.shells, 1u);

  MeshReport none = report({{{0, 0, 0}, {0, 0, 0}}, {}});
  EXPECT_EQ(none.problems, std::vector<MeshProblem>{problem(K::DuplicateVertex, {}, 1, {}, 0)});
  EXPECT_EQ(none.shells, 0u);
  EXPECT_FALSE(none.is_closed);

  Soup closed_plus = tetrahedron();
  closed_plus.t.push_back({0, 0, 1});
  MeshReport deg = report(closed_plus);
  EXPECT_EQ(deg.problems, std::vector<MeshProblem>{problem(K::DegenerateFace, 4, {}, {}, {})});
  EXPECT_TRUE(deg.is_closed);
}

TEST(MeshValidate, DuplicatesAndWinding) {
  const std::vector<Point3> v{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0.5, 0.5, 1}};
  // Same winding repeated: duplicate and three inconsistent edges, closed.
  MeshReport same = report({v, {{0, 1, 2}, {1, 2, 0}}});
  const std::vector<MeshProblem> want{
      problem(K::DuplicateFace, 1, {}, {}, 0), problem(K::InconsistentWinding, 1, 0, 2, 0),
      problem(K::InconsistentWinding, 1, 1, 0, 0), problem(K::InconsistentWinding, 1, 2, 1, 0)};
  EXPECT_EQ(same.problems, want);
  EXPECT_TRUE(same.is_closed);
  EXPECT_EQ(same.inward_shells, 0u);  // left out of the orientation check

  // Opposite winding: a flat closed shell of volume 0, flagged inward.
  MeshReport opposite = report({v, {{0, 1, 2}, {2, 1, 0}}});
  const std::vector<MeshProblem> want2{problem(K::DuplicateFace, 1, {}, {}, 0),
                                       problem(K::InwardShell, 0, {}, {}, {})};
  EXPECT_EQ(opposite.problems, want2);
  EXPECT_TRUE(opposite.is_closed);

  // Two triangles running their shared edge (1, 2) the same way.
  MeshReport clash = report({v, {{0, 1, 2}, {3, 1, 2}}});
  EXPECT_EQ(clash.inconsistent_edges, 1u);
  EXPECT_EQ(clash.boundary_edges, 4u);
  for (const auto& p : clash.problems) {
    if (p.kind == K::InconsistentWinding) {
      EXPECT_EQ(p, problem(K::InconsistentWinding, 1, 1, 1, 0));
    }
  }

  // Three triangles on one edge.
  MeshReport fin = report({v, {{0, 1, 2}, {1, 0, 3}, {0, 1, 4}}});
  EXPECT_EQ(fin.non_manifold_edges, 1u);
  for (const auto& p : fin.problems) {
    if (p.kind == K::NonManifoldEdge) {
      EXPECT_EQ(p, problem(K::NonManifoldEdge, 0, 0, 0, {}));
    }
  }
  EXPECT_FALSE(fin.is_closed);
}

TEST(MeshValidate, PinchedVertexAndSeams) {
  // Two tetrahedra sharing vertex 0 only.
  Soup a = tetrahedron();
  Soup b = tetrahedron();
  for (auto& p : b.v) p = {-p[0], -p[1], -p[2]};
  b = flipped(b);  // mirrored, so flip to stay outward
  Soup both = joined(a, b);
  for (auto& t : both.t)
    for (auto& i : t)
      if (i == 4) i = 0;
  both.v[4] = {5, 5, 5};  // now unused; keep it from duplicating vertex 0
  MeshReport r = report(both);
  EXPECT_EQ(r.problems, std::vector<MeshProblem>{problem(K::NonManifoldVertex, {}, 0, {}, {})});
  EXPECT_EQ(r.shells, 2u);
  EXPECT_TRUE(r.is_closed);

  // A duplicate vertex is reported but not merged: the seam stays open.
  Soup seam = tetrahedron();
  seam.v.push_back(seam.v[3]);
  seam.t[3] = {1, 2, 4};
  MeshReport s = report(seam);
  EXPECT_EQ(s.duplicate_vertices, 1u);
  EXPECT_GT(s.boundary_edges, 0u);
  EXPECT_EQ(s.problems[0], problem(K::DuplicateVertex, {}, 4, {}, 3));
}

// Cones of n triangles around vertex 0: one cone is a single fan, two cones
// touching at their apex pinch it. Small and large fans are joined by
// different means; both must agree.
TEST(MeshValidate, PinchedApexOfSmallAndLargeFans) {
  for (const std::uint32_t n : {3u, 30u, 200u}) {
    for (const int cones : {1, 2}) {
      SCOPED_TRACE(std::to_string(n) + " triangles a cone, " + std::to_string(cones) + " cones");
      Soup s;
      s.v.push_back({0, 0, 0});
      for (int c = 0; c < cones; ++c) {
        const auto first = static_cast<std::uint32_t>(s.v.size());
        for (std::uint32_t i = 0; i < n; ++i) {
          const double a = 2 * 3.141592653589793 * i / n;
          s.v.push_back({std::cos(a), std::sin(a), c == 0 ? 1.0 : -1.0});
        }
        for (std::uint32_t i = 0; i < n; ++i) s.t.push_back({0, first + i, first + (i + 1) % n});
      }
      std::vector<MeshProblem> pinched;
      for (const MeshProblem& p : report(s).problems)
        if (p.kind == K::NonManifoldVertex) pinched.push_back(p);
      EXPECT_EQ(pinched, cones == 2 ? std::vector<MeshProblem>{problem(K::NonManifoldVertex, {}, 0, {}, {})}
                                    : std::vector<MeshProblem>{});
    }
  }
}

TEST(MeshValidate, SelfIntersections) {
  MeshReport r = report(joined(cube(0, 1), moved(cube(0, 1), {0.5, 0.3, 0.2})));
  EXPECT_GT(r.self_intersections, 0u);
  EXPECT_EQ(r.shells, 2u);
  // The second cube's test corner lies inside the first, so it counts as a
  // cavity as well.
  EXPECT_EQ(r.inward_shells, 1u);
  for (const auto& p : r.problems) {
    if (p.kind != K::SelfIntersection) continue;
    EXPECT_GE(*p.face, 12u);
    EXPECT_LT(*p.other, 12u);
  }
  // Touching along a face plane (coplanar contact) is no crossing.
  EXPECT_EQ(report(joined(cube(0, 1), cube(1, 1))).self_intersections, 0u);
  // Disjoint spheres: nothing.
  EXPECT_TRUE(report(joined(sphere({0, 0, 0}, 1), sphere({3, 0, 0}, 1))).problems.empty());
}

// The candidate search must find every crossing pair that comparing all
// pairs finds.
TEST(MeshValidate, SelfIntersectionsMatchAllPairs) {
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> u(0, 4), d(-0.7, 0.7);
  Soup s;
  for (int i = 0; i < 160; ++i) {
    const Point3 c{u(rng), u(rng), u(rng)};
    const auto base = static_cast<std::uint32_t>(s.v.size());
    for (int k = 0; k < 3; ++k) s.v.push_back({c[0] + d(rng), c[1] + d(rng), c[2] + d(rng)});
    s.t.push_back({base, base + 1, base + 2});
  }
  MeshReport r = report(s);
  // All pairs, by the same rule through two-triangle meshes.
  std::vector<MeshProblem> want;
  for (std::uint32_t a = 0; a < s.t.size(); ++a) {
    for (std::uint32_t b = a + 1; b < s.t.size(); ++b) {
      Soup pair{{s.v[3 * a], s.v[3 * a + 1], s.v[3 * a + 2], s.v[3 * b], s.v[3 * b + 1], s.v[3 * b + 2]},
                {{0, 1, 2}, {3, 4, 5}}};
      if (report(pair).self_intersections == 1) want.push_back(problem(K::SelfIntersection, b, {}, {}, a));
    }
  }
  std::sort(want.begin(), want.end(), [](const MeshProblem& x, const MeshProblem& y) {
    return std::tie(x.face, x.other) < std::tie(y.face, y.other);
  });
  std::vector<MeshProblem> got;
  for (const auto& p : r.problems)
    if (p.kind == K::SelfIntersection) got.push_back(p);
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace gralven::core
