// Inputs the readers' fuzzing found at fault, kept as regression tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "gralven/core/mesh.h"
#include "gralven/io/dxf.h"

namespace gralven::io {
namespace {

using core::Mesh;
using core::Point3;
using core::Triangle;

std::vector<std::array<Point3, 3>> sorted_soup(const Mesh& m) {
  std::vector<std::array<Point3, 3>> out;
  for (std::size_t t = 0; t < m.triangles().size(); ++t) out.push_back(m.corners(t));
  std::sort(out.begin(), out.end());
  return out;
}

// A triangle repeating a vertex went into a polyface face record with a
// repeated number, which reading drops: the triangle, its layer and any
// vertex only it used were lost. Both forms now bring every triangle back.
TEST(FuzzFindings, DxfTrianglesRepeatingAVertexSurviveWritingAndReading) {
  // The reproducer: a 3DFACE with its third corner repeated, then a damaged
  // MESH entity.
  const std::string found =
      "0\nSECTION\n2\nENTITIES\n0\n3DFACE\n8\ntop\n10\n0\n20\n0\n30\n0\n11\n1\n21\n0\n31\n0\n12\n1\n5\n"
      "AB\n8\nm\n100\n\xFF\xFF"
      "DbSubDMesh\n71\n2\n72\n0\n91\n0\n92\n3\n10\n0\n20\n0\n30\n1\n00\n1\n20\n0\n30\n1\n10\n0\n20\n1\n"
      "30\n1\n93\n4\n90\n3\n90\n0\n90\n1\n90\n2\n94\n0\n95\n0\n0\nENDSEC\n0\nEOF\n";
  const Point3 a{0, 0, 0}, b{1, 0, 0}, c{0, 1, 0};
  const std::vector<Mesh> meshes = {
      *mesh::parse_dxf(found),
      *Mesh::create({a, b, c}, {{0, 1, 2}, {0, 0, 1}, {1, 0, 1}, {2, 1, 1}, {2, 2, 2}}),
  };
  ASSERT_EQ(meshes[0].triangles().size(), 1u);
  for (const Mesh& m : meshes) {
    for (const bool polyface : {false, true}) {
      SCOPED_TRACE(polyface ? "polyface" : "3DFACE");
      const auto bytes = mesh::dxf_bytes(m, polyface);
      ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
      const auto back = mesh::parse_dxf(*bytes);
      ASSERT_TRUE(back.has_value()) << back.error().message();
      EXPECT_EQ(back->vertices().size(), m.vertices().size());
      EXPECT_EQ(sorted_soup(*back), sorted_soup(m));
    }
  }
}

}  // namespace
}  // namespace gralven::io
