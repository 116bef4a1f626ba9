// Small meshes shared by the mesh tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "gralven/core/mesh.h"

namespace gralven::core::testing {

// Builds small indexed triangle meshes for the tests. A Soup is a plain vertex and index list that
// helpers take by value, alter and return, so calls can be nested without changing the caller's
// copy. Shapes such as the cube or sphere start a chain, and make ends it by handing the arrays to
// Mesh::create and recording a test failure with the error text if that refuses them.
struct Soup {
  std::vector<Point3> v;
  std::vector<Triangle> t;
};

inline Mesh make(Soup s) {
  auto m = Mesh::create(std::move(s.v), std::move(s.t));
  EXPECT_TRUE(m.has_value()) << m.error().message();
  return std::move(*m);
}

inline Soup flipped(Soup s) {
  // Swapping two corners reverses each triangle's winding, which turns an outward-facing solid
  // inside out while the vertices stay put.
  for (auto& t : s.t) std::swap(t[1], t[2]);
  return s;
}

// Appends b's vertices and triangles after a's.
inline Soup joined(Soup a, const Soup& b) {
  // Must be read before the insert below, while it still equals the index b's first vertex will
  // get. Joining two tetrahedra gives 4, so b's {0, 2, 1} becomes {4, 6, 5}.
  const auto offset = static_cast<std::uint32_t>(a.v.size());
  a.v.insert(a.v.end(), b.v.begin(), b.v.end());
  for (Triangle t : b.t) a.t.push_back({t[0] + offset, t[1] + offset, t[2] + offset});
  return a;
}

inline Soup moved(Soup s, Point3 by) {
  for (auto& p : s.v)
    for (int k = 0; k < 3; ++k) p[k] += by[k];
  return s;
}

inline Soup tetrahedron() {
  return {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}}};
}

// Axis-aligned cube [lo, lo + size]^3 as 12 triangles wound outward; vertex
// i sits at (i & 1, i >> 1 & 1, i >> 2 & 1).
inline Soup cube(double lo = 0.0, double size = 1.0) {
  Soup s;
  for (int i = 0; i < 8; ++i)
    s.v.push_back({lo + size * (i & 1), lo + size * ((i >> 1) & 1), lo + size * ((i >> 2) & 1)});
  s.t = {{0, 2, 3}, {0, 3, 1}, {4, 5, 7}, {4, 7, 6}, {0, 1, 5}, {0, 5, 4},
         {2, 6, 7}, {2, 7, 3}, {0, 4, 6}, {0, 6, 2}, {1, 3, 7}, {1, 7, 5}};
  return s;
}

// Closed UV sphere wound outward.
inline Soup sphere(Point3 c, double r, int rings = 8, int sectors = 12) {
  Soup s;
  s.v.push_back({c[0], c[1], c[2] + r});
  // Starts at 1 and stops before rings, so each pole stays a single vertex. The defaults give 7
  // rings of 12 plus 2 poles, 86 vertices.
  for (int i = 1; i < rings; ++i) {
    const double th = std::numbers::pi * i / rings;
    for (int j = 0; j < sectors; ++j) {
      const double ph = 2 * std::numbers::pi * j / sectors;
      s.v.push_back({c[0] + r * std::sin(th) * std::cos(ph), c[1] + r * std::sin(th) * std::sin(ph),
                     c[2] + r * std::cos(th)});
    }
  }
  s.v.push_back({c[0], c[1], c[2] - r});
  const auto south = static_cast<std::uint32_t>(s.v.size() - 1);
  // The modulo closes the seam: with 12 sectors, at(1, 12) is vertex 1 again, not the first vertex
  // of ring 2.
  auto at = [&](int i, int j) { return static_cast<std::uint32_t>(1 + (i - 1) * sectors + (j % sectors)); };
  for (int j = 0; j < sectors; ++j) s.t.push_back({0, at(1, j), at(1, j + 1)});
  for (int i = 1; i + 1 < rings; ++i) {
    for (int j = 0; j < sectors; ++j) {
      s.t.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
      s.t.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
    }
  }
  // Takes j + 1 before j, the reverse of the north cap, to keep the winding outward.
  for (int j = 0; j < sectors; ++j) s.t.push_back({south, at(rings - 1, j + 1), at(rings - 1, j)});
  return s;
}

}  // namespace gralven::core::testing
