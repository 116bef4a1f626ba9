// Distances to meshes and surfaces: the nearest-triangle tree, the plan
// lookup of a surface's elevation, and plan distances to polygon rings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gralven/blocks/error.h"
#include "gralven/blocks/inside.h"
#include "gralven/core/mesh.h"

namespace gralven::blocks {

struct TreeNode {
  Aabb bounds;
  std::uint32_t first = 0;  // leaf: start in `order`; inner: left child (right is first + 1)
  std::uint32_t count = 0;  // leaf: triangles (1 to 4, or all when fewer than 5); inner: 0
};

// A bounding-volume tree over a mesh's triangles, balanced by median splits.
// Immutable once built; queried from many threads at once.
class TriangleTree {
 public:
  // "mesh has no triangles" (InvalidMesh) for a mesh without triangles;
  // "interrupted" when the user asks to stop.
  [[nodiscard]] static BlockResult<TriangleTree> create(const core::Mesh& mesh);

  // Unsigned distance from p to the nearest triangle.
  double distance(const Point3& p) const;
  // distance() of every point, in parallel; "interrupted" when the user asks
  // to stop.
  [[nodiscard]] BlockResult<std::vector<double>> distance(std::span<const Point3> points) const;
  // The same, negated for the points that `solid` contains.
  [[nodiscard]] BlockResult<std::vector<double>> signed_distance(std::span<const Point3> points,
                                                                 const SolidTester& solid) const;

  const std::vector<std::array<Point3, 3>>& triangles() const { return triangles_; }
  const std::vector<TreeNode>& nodes() const { return nodes_; }
  const std::vector<std::uint32_t>& order() const { return order_; }
  double scale() const { return scale_; }

 private:
  std::vector<std::array<Point3, 3>> triangles_;
  std::vector<TreeNode> nodes_;
  std::vector<std::uint32_t> order_;
  double scale_ = 1.0;
};

// Squared distance from p to the triangle a, b, c.
double point_triangle_dist2(const Point3& p, const Point3& a, const Point3& b, const Point3& c);

// The elevation of a surface mesh above plan points, through a plan grid of
// the triangles with non-zero plan area.
class Surface {
 public:
  // "mesh has no triangles" (InvalidMesh) without vertices or triangles.
  [[nodiscard]] static BlockResult<Surface> create(const core::Mesh& mesh);

  // The highest elevation of the surface above (x, y); none outside.
  std::optional<double> elevation(double x, double y) const;
  // z minus the elevation at every point (NaN where there is none), in
  // parallel; "interrupted" when the user asks to stop.
  [[nodiscard]] BlockResult<std::vector<double>> vertical_distance(
      std::span<const Point3> points) const;

  const Aabb& bounds() const { return bounds_; }
  std::uint64_t count() const { return count_; }
  const std::array<double, 2>& cell() const { return cell_; }
  const std::vector<std::array<Point3, 3>>& triangles() const { return triangles_; }
  // Entries of the cell lists: the memory the plan grid takes.
  std::size_t listed() const { return cell_triangles_.size(); }

 private:
  std::vector<std::array<Point3, 3>> triangles_;
  std::vector<std::uint64_t> cell_start_;  // count * count + 1 offsets
  std::vector<std::uint32_t> cell_triangles_;
  std::uint64_t count_ = 1;
  Aabb bounds_{};
  std::array<double, 2> cell_{};
};

// z minus the surface's elevation at every point (NaN where there is none),
// positive above; "interrupted" when the user asks to stop.
[[nodiscard]] BlockResult<std::vector<double>> vertical_distance(const core::Mesh& mesh,
                                                                 std::span<const Point3> points);

// Plan distance from (x, y) to the boundary of the ring (closed implicitly);
// "polygon needs ≥ 2 vertices" (InvalidMesh) for shorter rings.
[[nodiscard]] BlockResult<double> polygon_distance(std::span<const std::array<double, 2>> ring,
                                                   double x, double y);
// The same, negative inside a ring of 3 or more vertices (even-odd rule).
[[nodiscard]] BlockResult<double> polygon_signed_distance(
    std::span<const std::array<double, 2>> ring, double x, double y);

}  // namespace gralven::blocks
