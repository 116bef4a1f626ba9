// Point-in-solid tests against a closed mesh: a vertical ray through a plan
// grid of triangles, with exact predicates where the ray passes close to an
// edge, a vertex or a plane. A point on the surface is inside, whichever way
// the surface is wound. A mesh whose faces are not wound consistently is
// answered by the winding number.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "gralven/blocks/error.h"
#include "gralven/core/mesh.h"

namespace gralven::blocks {

using core::Point3;

struct Aabb {
  std::array<double, 3> min;
  std::array<double, 3> max;

  // The box spanning `points`, NaN coordinates ignored; none when empty.
  static std::optional<Aabb> of_points(std::span<const Point3> points);
  // Closed intervals on every axis: touching boxes intersect.
  bool intersects(const Aabb& o) const {
    for (int k = 0; k < 3; ++k) {
      if (!(max[k] >= o.min[k] && o.max[k] >= min[k])) return false;
    }
    return true;
  }
  friend bool operator==(const Aabb&, const Aabb&) = default;
};

// The plan grid of a consistently oriented mesh: the triangles whose plan
// box (widened by the tolerance) reaches each cell, increasing, cell by cell
// row-major (row along y).
struct Bins {
  std::vector<std::uint64_t> cell_start;  // count * count + 1 offsets into cell_triangles
  std::vector<std::uint32_t> cell_triangles;
  std::array<double, 2> origin{};
  std::array<double, 2> cell{};
  std::uint64_t count = 1;
  double tolerance = 0.0;
  double scale = 1.0;

  // Plan column (axis 0) or row (axis 1) of a coordinate, clamped.
  std::uint64_t index(int axis, double v) const;
};

class SolidTester {
 public:
  // "mesh is not closed; this needs a solid" (InvalidMesh) for an open mesh.
  [[nodiscard]] static BlockResult<SolidTester> create(const core::Mesh& mesh);

  bool contains(const Point3& p) const;
  // contains(), or none when an interrupt is requested while the point is
  // tested by the sum over all triangles (for loops that poll).
  std::optional<bool> contains_polled(const Point3& p) const { return test(p, true); }
  // The answer of the vertical ray alone; none where the point is left to
  // the winding number (a mesh without a plan grid).
  std::optional<bool> ray_contains(const Point3& p) const;
  // contains() of every point, in parallel: 1 inside, 0 outside;
  // "interrupted" when the user asks to stop.
  [[nodiscard]] BlockResult<std::vector<std::uint8_t>> contains(std::span<const Point3> points) const;
  // False only when no triangle can meet the box.
  bool surface_may_cut(const Aabb& box) const;
  // (centre inside, proportion of the n[0] x n[1] x n[2] sub-box centres
  // inside); counts of 0 count as 1.
  std::pair<bool, double> evaluate_block(const Point3& centre, const Point3& size,
                                         const std::array<std::uint64_t, 3>& n) const;
  // The proportion of evaluate_block for every centre, in parallel, all
  // blocks of one size; "interrupted" when the user asks to stop.
  [[nodiscard]] BlockResult<std::vector<double>> proportions(
      std::span<const Point3> centres, const Point3& size, const std::array<std::uint64_t, 3>& n) const;

  const Aabb& bounds() const { return bounds_; }
  const std::optional<Bins>& bins() const { return bins_; }

 private:
  // Signed crossing count of the upward ray in p's cell. A point on the
  // surface is counted as p moved by (e, e^2, e^3), e infinitesimal: the
  // answer is the same whichever way the surface is wound, and of two
  // solids sharing a face only one holds a point of it.
  std::int64_t crossings(const Point3& p) const;
  // The signed crossing of triangle t by the upward ray from p, decided by
  // exact predicates with p moved as above. `clear` marks the edges p is
  // known to lie inside of in plan.
  int exact_crossing(std::uint32_t t, const Point3& p, const std::array<bool, 3>& clear) const;
  // contains() and the share of evaluate_block; with `poll`, none once an
  // interrupt is requested part way through the sum over all triangles or
  // the block's points.
  std::optional<bool> test(const Point3& p, bool poll) const;
  std::optional<double> share(const Point3& centre, const Point3& size,
                              const std::array<std::uint64_t, 3>& n, bool poll) const;
  std::optional<bool> winding_contains(const Point3& p, bool poll) const;

  std::vector<std::array<Point3, 3>> corners_;
  // Per triangle, the plan length of the edge opposite each corner, which
  // every ray through the triangle's cells would otherwise work out again.
  std::vector<std::array<double, 3>> plan_lengths_;
  // Per triangle, the exact sign of its area in plan: +1 counter-clockwise
  // seen from above, -1 clockwise, 0 upright (or a sliver).
  std::vector<std::int8_t> plan_turns_;
  std::vector<Aabb> boxes_;
  std::optional<Bins> bins_;
  Aabb bounds_{};
};

// The generalized winding number of the mesh at every point, in parallel:
// the signed solid angles of all triangles in order, over 4 pi; 0 for a mesh
// without triangles. Any mesh, open or closed. "interrupted" when the user
// asks to stop.
[[nodiscard]] BlockResult<std::vector<double>> winding_numbers(const core::Mesh& mesh,
                                                               std::span<const Point3> points);

}  // namespace gralven::blocks
