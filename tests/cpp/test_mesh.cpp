/*
 * Checks the triangle mesh type and the free functions beside it: construction, edge topology,
 * degenerate triangles, area and volume, winding numbers, attribute tables, unit conversion and
 * vertex welding. Small solids such as a unit cube and a tetrahedron are built, flipped or joined,
 * so the expected figures can be worked out by hand. Volume depends on the mesh being closed, and
 * its sign follows the orientation of the triangles. The operations that change attributes or
 * units return a new mesh or an error.
 */
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "gralven/core/mesh.h"
#include "test_mesh_fixtures.h"

namespace gralven::core {
namespace {

using namespace testing;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Mesh, ConstructionErrors) {
  struct Case {
    Soup soup;
    const char* message;
  };
  // The second row has no triangles at all: a vertex is checked even when nothing uses it. The
  // third uses index 3 with three vertices, the first index out of range.
  const Case cases[] = {
      // Non-finite coordinates are found before a bad index.
      {{{{0, 0, 0}, {1, kNaN, 0}, {0, 1, 0}}, {{0, 1, 7}}}, "invalid geometry: mesh vertices must be finite"},
      {{{{0, 0, kInf}}, {}}, "invalid geometry: mesh vertices must be finite"},
      {{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 3}}}, "invalid geometry: triangle index outside the vertices"},
  };
  for (const auto& c : cases) {
    auto m = Mesh::create(c.soup.v, c.soup.t);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), c.message);
  }
}

TEST(Mesh, TopologyFacts) {
  struct Case {
    const char* what;
    Soup soup;
    std::uint64_t boundary;
    bool closed;
  };
  // The fin's edges (1, 4) and (4, 0) belong to one triangle each, which gives the 2 boundary
  // edges. Edge (0, 1) now has three triangles and is not counted as boundary.
  Soup plus_fin = tetrahedron();
  plus_fin.v.push_back({1, 1, -1});
  plus_fin.t.push_back({0, 1, 4});  // a third triangle on edge (0, 1)
  // Degenerate triangles must not take part in the edge counts; otherwise these two would leave
  // open edges and the solid would no longer be closed.
  Soup plus_degenerate = tetrahedron();
  plus_degenerate.t.push_back({0, 0, 1});
  plus_degenerate.v.push_back({2, 0, 0});
  plus_degenerate.t.push_back({0, 1, 4});  // collinear corners
  // A mesh without triangles has no boundary edge and still does not count as closed, so closed is
  // more than a boundary count of zero.
  const Case cases[] = {
      {"empty", {{{0, 0, 0}}, {}}, 0, false},
      {"single triangle", {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}}}, 3, false},
      {"tetrahedron", tetrahedron(), 0, true},
      {"tetrahedron with a fin", plus_fin, 2, false},
      {"tetrahedron with degenerate triangles", plus_degenerate, 0, true},
      {"cube", cube(), 0, true},
  };
  for (const auto& c : cases) {
    const Mesh m = make(c.soup);
    EXPECT_EQ(m.boundary_edges(), c.boundary) << c.what;
    EXPECT_EQ(m.is_closed(), c.closed) << c.what;
    // Attribute tables without columns still carry the row count, which later columns are checked
    // against.
    EXPECT_EQ(m.face_attributes()->num_rows(), static_cast<std::int64_t>(m.triangles().size()));
    EXPECT_EQ(m.vertex_attributes()->num_rows(), static_cast<std::int64_t>(m.vertices().size()));
  }
}

TEST(Mesh, Degenerate) {
  const std::vector<Point3> v{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {0, 1, 0}, {0, 0, 0}};
  EXPECT_TRUE(degenerate(v, {0, 0, 1}));   // repeated index
  EXPECT_TRUE(degenerate(v, {0, 1, 2}));   // collinear
  EXPECT_TRUE(degenerate(v, {0, 4, 3}));   // two corners at one place
  EXPECT_FALSE(degenerate(v, {0, 1, 3}));
  // The test has a tolerance instead of asking for zero area: on a base of length 1, a height of
  // 1e-11 is degenerate and 1e-9 is not.
  const std::vector<Point3> sliver{{0, 0, 0}, {1, 0, 0}, {1, 1e-11, 0}, {1, 1e-9, 0}};
  EXPECT_TRUE(degenerate(sliver, {0, 1, 2}));
  EXPECT_FALSE(degenerate(sliver, {0, 1, 3}));
}

TEST(Mesh, Measures) {
  const Mesh out = make(tetrahedron());
  const Mesh in = make(flipped(tetrahedron()));
  ASSERT_TRUE(out.volume().has_value());
  EXPECT_NEAR(*out.volume(), 1.0 / 6.0, 1e-15);
  // Reversing the triangles flips the sign and nothing else, so the comparison is exact.
  EXPECT_EQ(*in.volume(), -*out.volume());

  const Mesh c = make(cube());
  EXPECT_DOUBLE_EQ(c.area(), 6.0);
  EXPECT_DOUBLE_EQ(*c.volume(), 1.0);
  const auto b = c.bounds();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->first, (Point3{0, 0, 0}));
  EXPECT_EQ(b->second, (Point3{1, 1, 1}));
  // Corners come in winding order. Here (1, 1, 0) x (1, 0, 0) points to -z, outward for the bottom
  // of the cube.
  EXPECT_EQ(c.corners(1), (std::array<Point3, 3>{Point3{0, 0, 0}, Point3{1, 1, 0}, Point3{1, 0, 0}}));

  const Mesh empty = make({{}, {}});
  // The area of an empty mesh is negative zero. It compares equal to 0.0, so the sign needs a
  // check of its own.
  EXPECT_TRUE(std::signbit(empty.area()));
  EXPECT_EQ(empty.area(), 0.0);
  EXPECT_FALSE(empty.bounds().has_value());
  ASSERT_FALSE(empty.volume().has_value());
  EXPECT_EQ(empty.volume().error().message(), "invalid geometry: volume needs a closed mesh");

  // Outer minus cavity.
  const Mesh hollow = make(joined(cube(0, 3), flipped(cube(1, 1))));
  // The outer cube has volume 27 and the inward unit cube adds -1.
  EXPECT_DOUBLE_EQ(*hollow.volume(), 26.0);
}

TEST(Mesh, WindingNumbers) {
  const Soup s = cube();
  EXPECT_NEAR(winding_number(s.v, s.t, {0.5, 0.5, 0.5}), 1.0, 1e-12);
  EXPECT_NEAR(winding_number(s.v, s.t, {0.2, 0.7, 0.1}), 1.0, 1e-12);
  EXPECT_NEAR(winding_number(s.v, s.t, {1.5, 0.5, 0.5}), 0.0, 1e-12);
  EXPECT_TRUE(encloses(s.v, s.t, {0.5, 0.5, 0.5}));
  EXPECT_FALSE(encloses(s.v, s.t, {2, 2, 2}));
  // Orientation flips the sign of the winding number, yet encloses accepts an inward solid too. In
  // the cavity below, +1 from the outer cube and -1 from the inner one cancel to 0.
  const Soup f = flipped(s);
  EXPECT_NEAR(winding_number(f.v, f.t, {0.5, 0.5, 0.5}), -1.0, 1e-12);
  EXPECT_TRUE(encloses(f.v, f.t, {0.5, 0.5, 0.5}));
  // A point in an inward cavity of an outward solid is not enclosed.
  const Soup hollow = joined(cube(0, 3), flipped(cube(1, 1)));
  EXPECT_FALSE(encloses(hollow.v, hollow.t, {1.5, 1.5, 1.5}));
  EXPECT_TRUE(encloses(hollow.v, hollow.t, {0.5, 1.5, 1.5}));
  // Positive when the viewpoint is on the side opposite to the normal.
  EXPECT_LT(signed_solid_angle({0, 0, -1}, {1, 0, -1}, {0, 1, -1}), 0.0);
  EXPECT_GT(signed_solid_angle({0, 0, 1}, {1, 0, 1}, {0, 1, 1}), 0.0);
}

TEST(Mesh, Attributes) {
  const Mesh m = make(tetrahedron());
  auto col = [](std::vector<double> v) {
    arrow::DoubleBuilder b;
    EXPECT_TRUE(b.AppendValues(v).ok());
    return *b.Finish();
  };
  auto batch = [&](std::size_t rows) {
    std::vector<double> v(rows, 1.0);
    return arrow::RecordBatch::Make(arrow::schema({arrow::field("a", arrow::float64())}),
                                    static_cast<std::int64_t>(rows), {col(v)});
  };
  // Vertices and faces both number 4 here, so the count found in the message, 3 or 5, tells which
  // table was refused.
  auto wrong = m.with_attributes(batch(3), batch(3));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "expected 4 rows, found 3");  // vertices first
  auto wrong_faces = m.with_attributes(batch(4), batch(5));
  ASSERT_FALSE(wrong_faces.has_value());
  EXPECT_EQ(wrong_faces.error().message(), "expected 4 rows, found 5");
  auto good = m.with_attributes(batch(4), batch(4));
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->face_attributes()->num_columns(), 1);
  // New attributes leave the topology facts in place.
  EXPECT_TRUE(good->is_closed());

  auto with_face = m.with_face_column("grade", col({1, 2, 3, 4}));
  ASSERT_TRUE(with_face.has_value());
  EXPECT_EQ(with_face->face_attributes()->schema()->field(0)->name(), "grade");
  EXPECT_EQ(m.face_attributes()->num_columns(), 0);  // the source is untouched
  auto short_column = m.with_vertex_column("rank", col({1, 2}));
  ASSERT_FALSE(short_column.has_value());
  EXPECT_TRUE(short_column.error().is<Error::RowCount>());
}

TEST(Mesh, LengthUnit) {
  Mesh m = make(tetrahedron());
  EXPECT_FALSE(m.to_length_unit("ft", std::nullopt).has_value());  // no unit to convert from
  m.set_length_unit("m");
  auto ft = m.to_length_unit("ft", std::nullopt);
  ASSERT_TRUE(ft.has_value()) << ft.error().message();
  EXPECT_EQ(ft->length_unit(), "ft");
  // One metre is 1 / 0.3048, about 3.28 feet.
  EXPECT_NEAR(ft->vertices()[3][2], 1 / 0.3048, 1e-12);
  EXPECT_NEAR(ft->vertices()[1][0], 1 / 0.3048, 1e-12);
  EXPECT_TRUE(ft->is_closed());
  EXPECT_EQ(ft->boundary_edges(), 0u);
  // Coordinates that would overflow are refused, not kept as infinities.
  Mesh huge = make({{{1e308, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, 1, 2}}});
  huge.set_length_unit("km");
  auto mm = huge.to_length_unit("mm", std::nullopt);
  ASSERT_FALSE(mm.has_value());
  EXPECT_EQ(mm.error().message(),
            "invalid geometry: converted coordinates along x must be finite; the unit change carries "
            "these points beyond the largest number");
}

TEST(Weld, Rules) {
  struct Case {
    const char* what;
    std::vector<Point3> v;
    double tolerance;
    // For each vertex, the index of the vertex it is merged into; its own index if it is kept.
    std::vector<std::uint32_t> want;
  };
  // In the non-transitive row, vertex 2 is 0.6 from vertex 1, but that one has already merged into
  // vertex 0, which is 1.2 away; so vertex 2 stays. In the smallest-index row, vertex 2 is 0.4
  // from vertex 1 and 0.5 from vertex 0, and still goes to 0. The two rows after it put close
  // points on either side of 1 and of 0, where a grid search could separate them.
  const Case cases[] = {
      {"exact match, signed zeros equal", {{0, 0, 0}, {1, 1, 1}, {-0.0, 0, 0}}, 0.0, {0, 1, 0}},
      {"no merge across 1e-300", {{0, 0, 0}, {1e-300, 0, 0}}, 0.0, {0, 1}},
      {"not transitive", {{0, 0, 0}, {0.6, 0, 0}, {1.2, 0, 0}}, 1.0, {0, 0, 2}},
      {"distance equal to the tolerance merges", {{0, 0, 0}, {1, 0, 0}}, 1.0, {0, 0}},
      {"smallest index wins over nearest", {{0, 0, 0}, {0.9, 0, 0}, {0.5, 0, 0}}, 0.5, {0, 1, 0}},
      {"neighbour cells are searched", {{0.99, 0.99, 0.99}, {1.01, 1.01, 1.01}}, 0.5, {0, 0}},
      {"negative coordinates", {{-0.1, -5, 3}, {0.1, -5, 3}}, 0.25, {0, 0}},
      {"empty", {}, 1.0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(*weld(c.v, c.tolerance), c.want) << c.what;
}

}  // namespace
}  // namespace gralven::core
