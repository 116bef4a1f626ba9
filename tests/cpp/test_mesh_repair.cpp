#include <gtest/gtest.h>

#include <arrow/api.h>

#include <limits>

#include "gralven/core/mesh.h"
#include "test_mesh_fixtures.h"

namespace gralven::core {
namespace {

using namespace testing;

std::shared_ptr<arrow::Array> doubles(const std::vector<double>& v) {
  arrow::DoubleBuilder b;
  EXPECT_TRUE(b.AppendValues(v).ok());
  return *b.Finish();
}

std::vector<double> column(const arrow::RecordBatch& batch, int c) {
  const auto& a = static_cast<const arrow::DoubleArray&>(*batch.column(c));
  std::vector<double> out;
  for (std::int64_t i = 0; i < a.length(); ++i) out.push_back(a.IsNull(i) ? -999 : a.Value(i));
  return out;
}

// Mesh with face column "f" = triangle index and vertex column "v" = vertex
// index, so kept rows can be traced.
Mesh traced(const Soup& s) {
  Mesh m = make(s);
  std::vector<double> f(s.t.size()), v(s.v.size());
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<double>(i);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(i);
  return *(*m.with_face_column("f", doubles(f))).with_vertex_column("v", doubles(v));
}

Mesh repaired(const Mesh& m, double tolerance = 0.0) {
  auto r = m.repair(tolerance);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return *r;
}

TEST(MeshRepair, BadTolerance) {
  const Mesh m = make(tetrahedron());
  for (double t : {-1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    auto r = m.repair(t);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid geometry: tolerance must be finite and >= 0");
  }
  EXPECT_TRUE(m.repair(-0.0).has_value());
}

TEST(MeshRepair, WeldsAndDropsWithTheirRows) {
  // A triangle soup of the tetrahedron: every face has its own corners.
  Soup soup;
  for (const Triangle& t : tetrahedron().t) {
    const auto base = static_cast<std::uint32_t>(soup.v.size());
    for (std::uint32_t c : t) soup.v.push_back(tetrahedron().v[c]);
    soup.t.push_back({base, base + 1, base + 2});
  }
  soup.t.push_back({0, 4, 8});   // welds to (0, 0, 0): degenerate, dropped
  soup.t.push_back({2, 1, 0});   // repeats face 0 the other way, dropped
  soup.v.push_back({9, 9, 9});   // unused, dropped
  const Mesh in = traced(soup);
  EXPECT_EQ(in.boundary_edges(), 12u);
  const Mesh out = repaired(in);
  EXPECT_TRUE(out.is_closed());
  EXPECT_EQ(out.vertices().size(), 4u);
  EXPECT_EQ(out.triangles().size(), 4u);
  EXPECT_NEAR(*out.volume(), 1.0 / 6.0, 1e-15);
  EXPECT_EQ(column(*out.face_attributes(), 0), (std::vector<double>{0, 1, 2, 3}));
  // Representatives are the first copies, in vertex order.
  EXPECT_EQ(column(*out.vertex_attributes(), 0), (std::vector<double>{0, 1, 2, 5}));
  EXPECT_TRUE(out.validate(0.0)->problems.empty());
}

TEST(MeshRepair, ToleranceWeldsNearbyCorners) {
  Soup s = tetrahedron();
  s.v.push_back({1e-7, 0, 1});  // near vertex 3
  s.t[3] = {1, 2, 4};
  EXPECT_FALSE(repaired(make(s), 0.0).is_closed());
  const Mesh out = repaired(make(s), 1e-6);
  EXPECT_TRUE(out.is_closed());
  EXPECT_EQ(out.vertices().size(), 4u);
}

TEST(MeshRepair, OrientsSolidsAndCavities) {
  const Point3 c{0, 0, 0};
  struct Case {
    const char* what;
    Soup soup;
    double volume;
  };
  const double big = *make(sphere(c, 3)).volume(), mid = *make(sphere(c, 2)).volume(),
               small = *make(sphere(c, 1)).volume();
  const Case cases[] = {
      {"inward sphere", flipped(sphere(c, 1)), small},
      {"sphere in sphere", joined(sphere(c, 3), sphere(c, 2)), big - mid},
      {"three nested", joined(joined(flipped(sphere(c, 3)), sphere(c, 2)), flipped(sphere(c, 1))),
       big - mid + small},
      {"side by side", joined(flipped(sphere({-3, 0, 0}, 1)), sphere({3, 0, 0}, 1)), 2 * small},
  };
  ASSERT_GT(small, 0.0);
  for (const auto& k : cases) {
    const Mesh out = repaired(make(k.soup));
    ASSERT_TRUE(out.is_closed()) << k.what;
    EXPECT_NEAR(*out.volume(), k.volume, 1e-9) << k.what;
    EXPECT_EQ(out.validate(0.0)->inward_shells, 0u) << k.what;
  }
}

TEST(MeshRepair, OpenPiecesFollowTheirFirstTriangle) {
  // A strip of four triangles with alternating windings.
  const std::vector<Point3> v{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0, 2, 0}, {1, 2, 0}};
  const Soup strip{v, {{0, 1, 2}, {1, 2, 3}, {2, 3, 4}, {3, 4, 5}}};
  const Mesh out = repaired(make(strip));
  const auto& t = out.triangles();
  EXPECT_EQ(t[0], (Triangle{0, 1, 2}));
  EXPECT_EQ(t[1], (Triangle{1, 3, 2}));
  EXPECT_EQ(t[2], (Triangle{2, 3, 4}));
  EXPECT_EQ(t[3], (Triangle{3, 5, 4}));
  EXPECT_EQ(out.validate(0.0)->inconsistent_edges, 0u);
}

TEST(MeshRepair, EmptyMeshKeepsColumns) {
  const Mesh in = traced({{{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {{0, 1, 2}}});
  const Mesh out = repaired(in);
  EXPECT_TRUE(out.vertices().empty());
  EXPECT_TRUE(out.triangles().empty());
  EXPECT_EQ(out.face_attributes()->num_columns(), 1);
  EXPECT_EQ(out.face_attributes()->num_rows(), 0);
  EXPECT_EQ(out.vertex_attributes()->num_rows(), 0);
}

TEST(MeshRepair, IsIdempotent) {
  const Mesh once = repaired(make(joined(flipped(sphere({0, 0, 0}, 3)), sphere({0, 0, 0}, 1))));
  const Mesh twice = repaired(once);
  EXPECT_EQ(once.triangles(), twice.triangles());
  EXPECT_EQ(once.vertices(), twice.vertices());
}

TEST(MeshHoles, FillsSimpleLoops) {
  // A lone triangle closes with one reversed triangle.
  const Mesh one = *make({{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}}).fill_holes();
  EXPECT_EQ(one.triangles(), (std::vector<Triangle>{{0, 1, 2}, {0, 2, 1}}));
  EXPECT_TRUE(one.is_closed());

  // A cube without its top: the square hole gets two triangles from the
  // first vertex of the first boundary edge, wound outward.
  Soup open = cube();
  open.t.erase(open.t.begin() + 2, open.t.begin() + 4);
  const Mesh filled = *traced(open).fill_holes();
  EXPECT_TRUE(filled.is_closed());
  EXPECT_EQ(filled.triangles().size(), 12u);
  EXPECT_NEAR(*filled.volume(), 1.0, 1e-15);
  EXPECT_EQ(filled.triangles()[10][0], filled.triangles()[11][0]);
  const auto rows = column(*filled.face_attributes(), 0);
  EXPECT_EQ(rows, (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, -999, -999}));
  EXPECT_EQ(filled.vertex_attributes()->num_columns(), 1);

  // Closed input comes back unchanged.
  const Mesh closed = *make(cube()).fill_holes();
  EXPECT_EQ(closed.triangles(), cube().t);
}

TEST(MeshHoles, PinchedLoopsStayOpen) {
  // Two triangles touching at vertex 0: its two boundary edges make it a
  // pinch, so neither loop is filled.
  const Soup bowtie{{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {-1, 0, 0}, {-1, -1, 0}}, {{0, 1, 2}, {0, 3, 4}}};
  const Mesh out = *make(bowtie).fill_holes();
  EXPECT_EQ(out.triangles().size(), 2u);
  // A degenerate triangle stays, and its edges count as boundary.
  const Soup with_degenerate{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}, {0, 0, 1}}};
  const Mesh d = *make(with_degenerate).fill_holes();
  EXPECT_EQ(d.triangles(), (std::vector<Triangle>{{0, 1, 2}, {0, 0, 1}, {0, 2, 1}}));
}

}  // namespace
}  // namespace gralven::core
