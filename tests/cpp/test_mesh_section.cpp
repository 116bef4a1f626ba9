/*
 * Cuts small meshes with planes and checks the polylines that come out: their number, whether they
 * close, which way they run and which face values they carry. Most tests go through a helper that
 * reports an error, then slice the flat vertex array by part_offsets; closed flags and attribute
 * rows share the same line number. Refused input is passed to section directly to compare the
 * message.
 */
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <limits>

#include "gralven/core/section.h"
#include "test_mesh_fixtures.h"

namespace gralven::core {
namespace {

using namespace testing;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

SectionLines cut(const Mesh& m, Point3 origin, Point3 normal, std::vector<double> offsets = {0.0}) {
  auto r = section(m, origin, normal, offsets);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return *r;
}

// part_offsets has one entry more than there are lines, so k + 1 is valid for the last line; k
// must be below s.lines().
std::vector<Point3> line(const SectionLines& s, std::size_t k) {
  return {s.vertices.begin() + static_cast<std::ptrdiff_t>(s.part_offsets[k]),
          s.vertices.begin() + static_cast<std::ptrdiff_t>(s.part_offsets[k + 1])};
}

// Shoelace sum over x and y, with the last point joined back to the first. The sign gives the
// direction: the unit square (0,0), (1,0), (1,1), (0,1) has terms 0, 1, 1, 0, so the area is 2 / 2
// = 1; walked backwards it is -1.
double plan_area(const std::vector<Point3>& ring) {
  double a = 0;
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const Point3& p = ring[i];
    const Point3& q = ring[(i + 1) % ring.size()];
    a += p[0] * q[1] - q[0] * p[1];
  }
  return a / 2;
}

// Reads the raw buffer, which ignores validity, so the column must hold doubles without nulls.
std::vector<double> offsets_of(const SectionLines& s) {
  const auto col = s.attributes->GetColumnByName("offset");
  const auto& a = static_cast<const arrow::DoubleArray&>(*col);
  return {a.raw_values(), a.raw_values() + a.length()};
}

TEST(MeshSection, BadPlanes) {
  Mesh m = make(cube());
  struct Case {
    Point3 origin, normal;
    std::vector<double> offsets;
    const char* message;
  };
  const char* plane = "invalid geometry: origin must be finite and normal finite and non-zero";
  const Case cases[] = {
      {{0, 0, 0}, {0, 0, 0}, {0}, plane},
      {{0, 0, 0}, {0, kNaN, 1}, {0}, plane},
      {{0, 0, 0}, {1e-200, 0, 0}, {0}, plane},  // squared length underflows
      {{0, 0, 0}, {1e200, 0, 0}, {0}, plane},   // ... or overflows
      {{kInf, 0, 0}, {0, 0, 1}, {0}, plane},
      {{0, 0, 0}, {0, 0, 1}, {0, kNaN}, "invalid geometry: offsets must be finite"},
      {{0, 0, 0}, {0, 0, 1}, {-kInf}, "invalid geometry: offsets must be finite"},
  };
  for (const auto& c : cases) {
    auto r = section(m, c.origin, c.normal, c.offsets);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
  arrow::DoubleBuilder b;
  // One value for each of the 12 triangles; section refuses the name, not the mesh.
  ASSERT_TRUE(b.AppendValues(std::vector<double>(12, 1.0)).ok());
  auto with_offset = m.with_face_column("offset", *b.Finish());
  auto r = section(*with_offset, {0, 0, 0}, {0, 0, 1}, std::vector<double>{0.0});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "invalid geometry: face attribute `offset` is reserved for the section offset");
}

TEST(MeshSection, CubeAtHalfHeight) {
  Mesh m = make(cube());
  m.set_crs("EPSG:32633");
  m.set_length_unit("m");
  const SectionLines s = cut(m, {0, 0, 0.5}, {0, 0, 1});
  ASSERT_EQ(s.lines(), 1u);
  EXPECT_TRUE(s.closed[0]);
  const auto ring = line(s, 0);
  EXPECT_EQ(ring.size(), 8u);  // four vertical edges, four face diagonals
  for (const Point3& p : ring) EXPECT_EQ(p[2], 0.5);
  EXPECT_GT(plan_area(ring), 0.0);  // counter-clockwise from above
  EXPECT_DOUBLE_EQ(plan_area(ring), 1.0);
  EXPECT_EQ(offsets_of(s), std::vector<double>{0.0});
  EXPECT_EQ(s.crs, "EPSG:32633");
  EXPECT_EQ(s.length_unit, "m");

  // Turning the normal round keeps the ring but reverses its direction, so the signed area comes
  // out negative.
  const SectionLines down = cut(m, {0, 0, 0.5}, {0, 0, -1});
  ASSERT_EQ(down.lines(), 1u);
  EXPECT_LT(plan_area(line(down, 0)), 0.0);
}

TEST(MeshSection, PlanesThroughVertices) {
  const Mesh m = make(cube());
  // The top lies in the plane; the sides cross it at their upper corners.
  const SectionLines top = cut(m, {0, 0, 1}, {0, 0, 1});
  ASSERT_EQ(top.lines(), 1u);
  EXPECT_TRUE(top.closed[0]);
  // Points on the plane count as upper, so a vertical edge and a face diagonal can cross at the
  // same corner. Such repeats collapse, leaving 4 points where the half-height cut has 8.
  EXPECT_EQ(line(top, 0).size(), 4u);
  // Everything counts as upper at the bottom.
  EXPECT_EQ(cut(m, {0, 0, 0}, {0, 0, 1}).lines(), 0u);
  // A diagonal plane through vertex 0 and 7's neighbours: no repeated points.
  const SectionLines diag = cut(make(tetrahedron()), {0, 0, 0}, {1, -1, 0});
  for (std::size_t k = 0; k < diag.lines(); ++k) {
    const auto pts = line(diag, k);
    for (std::size_t i = 1; i < pts.size(); ++i) EXPECT_NE(pts[i - 1], pts[i]);
    // A closed line is marked by its flag and does not repeat the first point at the end.
    if (diag.closed[k]) {
      EXPECT_NE(pts.front(), pts.back());
    }
  }
}

TEST(MeshSection, OpenSurfacesAndOffsets) {
  Soup open = cube();
  // Indices 2 and 3 are erased before 0 and 1, which would shift them; of the 8 triangles left,
  // the last erase keeps 6.
  open.t.erase(open.t.begin() + 2, open.t.begin() + 4);  // no top
  open.t.erase(open.t.begin(), open.t.begin() + 2);      // no bottom
  open.t.erase(open.t.begin() + 6, open.t.end());        // two side walls left
  const SectionLines s = cut(make(open), {0, 0, 0}, {0, 0, 1}, {0.25, 0.75});
  ASSERT_EQ(s.lines(), 2u);
  EXPECT_FALSE(s.closed[0]);
  EXPECT_EQ(offsets_of(s), (std::vector<double>{0.25, 0.75}));
  EXPECT_EQ(line(s, 0).front()[2], 0.25);
  EXPECT_EQ(line(s, 1).front()[2], 0.75);

  // Without offsets the result is empty but well formed: part_offsets keeps its leading 0 and the
  // attributes keep their schema.
  const SectionLines none = cut(make(cube()), {0, 0, 0}, {0, 0, 1}, {});
  EXPECT_EQ(none.lines(), 0u);
  EXPECT_EQ(none.part_offsets, std::vector<std::uint64_t>{0});
  EXPECT_EQ(none.attributes->num_rows(), 0);
  EXPECT_EQ(none.attributes->schema()->field(0)->name(), "offset");
}

TEST(MeshSection, LinesSplitWhereFaceValuesChange) {
  // Cube centred on x = 0: faces with all corners at x < 0 get 1, others 2.
  const Soup c = moved(cube(), {-0.5, 0, 0});
  std::vector<std::optional<double>> v;
  for (const Triangle& t : c.t) {
    // The corners lie at x = -0.5 and 0.5, so only the two triangles of the wall at x = -0.5 get
    // 1.
    const bool left = c.v[t[0]][0] < 0 && c.v[t[1]][0] < 0 && c.v[t[2]][0] < 0;
    v.push_back(left ? 1.0 : 2.0);
  }
  arrow::DoubleBuilder b;
  for (auto x : v) ASSERT_TRUE(b.Append(*x).ok());
  const Mesh m = *make(c).with_face_column("zone", *b.Finish());
  for (const Point3 normal : {Point3{0, 0, 1}, Point3{0, 0, -1}}) {
    const SectionLines s = cut(m, {0, 0, 0.5}, normal);
    ASSERT_EQ(s.lines(), 2u);
    const auto& zone = static_cast<const arrow::DoubleArray&>(*s.attributes->GetColumnByName("zone"));
    EXPECT_NE(zone.Value(0), zone.Value(1));
    EXPECT_FALSE(s.closed[0]);
    EXPECT_FALSE(s.closed[1]);
    // The two lines meet at their ends.
    EXPECT_EQ(line(s, 0).back(), line(s, 1).front());
    EXPECT_EQ(line(s, 1).back(), line(s, 0).front());
  }
}

TEST(MeshSection, NullFaceValues) {
  // Nulls equal nulls; a null beside a value is a change.
  arrow::DoubleBuilder all_null, one_null;
  ASSERT_TRUE(all_null.AppendNulls(12).ok());
  // Only the last triangle, in a side wall, has a value. It gives one segment of the ring; the
  // null segments form the other line.
  ASSERT_TRUE(one_null.AppendNulls(11).ok());
  ASSERT_TRUE(one_null.Append(3.0).ok());
  const Mesh a = *make(cube()).with_face_column("z", *all_null.Finish());
  EXPECT_EQ(cut(a, {0, 0, 0.5}, {0, 0, 1}).lines(), 1u);
  const Mesh b = *make(cube()).with_face_column("z", *one_null.Finish());
  const SectionLines s = cut(b, {0, 0, 0.5}, {0, 0, 1});
  EXPECT_EQ(s.lines(), 2u);
}

}  // namespace
}  // namespace gralven::core
