// Triangulated surfaces through scattered points (the Delaunay triangulation
// of their plan positions) and the leave-one-out residuals of such a surface.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "gralven/blocks/error.h"
#include "gralven/core/mesh.h"

namespace gralven::blocks {

// The Delaunay triangulation of plan points as half-edges. Half-edge e runs
// from triangles[e] to triangles[next(e)], next(e) = e - 2 when e % 3 == 2,
// else e + 1; triangle t owns half-edges 3t, 3t + 1 and 3t + 2.
struct PlanTriangulation {
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // Three point indices per triangle, clockwise seen from above.
  std::vector<std::uint32_t> triangles;
  // Per half-edge, the opposite half-edge in the neighbouring triangle, or
  // kNone on the convex hull.
  std::vector<std::uint32_t> twins;
  // The point indices of the convex hull, in order (clockwise, like the
  // triangles); empty without triangles.
  std::vector<std::uint32_t> hull;
};

// No triangles when fewer than three points lie off one line. Of points that
// coincide, only the first in input order is triangulated. Finite input.
// Fails only when interrupted.
[[nodiscard]] BlockResult<PlanTriangulation> delaunay(std::span<const std::array<double, 2>> plan);

// (x, y) of every point; "points must be finite" (InvalidMesh) when any
// coordinate, z included, is NaN or infinite.
[[nodiscard]] BlockResult<std::vector<std::array<double, 2>>> plan_positions(
    std::span<const core::Point3> points);

// All points as vertices, in input order, with the Delaunay triangles of
// their plan positions (clockwise from above); points left out of the
// triangulation stay as vertices without triangles. "a surface needs three
// points not on one line in plan" (InvalidMesh).
[[nodiscard]] BlockResult<core::Mesh> tin(std::span<const core::Point3> points);

// Per point, z minus the elevation predicted at its plan position without it:
// from the TIN of its Delaunay neighbours, else an inverse-square-distance
// weighted plane, else the weighted mean; a point left out of the
// triangulation is compared with the full surface. NaN where nothing
// predicts.
[[nodiscard]] BlockResult<std::vector<double>> tin_residuals(std::span<const core::Point3> points);

// The elevation at `point` predicted from points[neighbours] alone.
double predict_without(std::span<const core::Point3> points,
                       std::span<const std::uint32_t> neighbours, const core::Point3& point);

}  // namespace gralven::blocks
