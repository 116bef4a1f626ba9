// Splitting triangles along recorded segments by a constrained triangulation
// in their plane, and the helpers the booleans and the plane cut share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "gralven/blocks/corefine.h"

namespace gralven::blocks {

using Edge2 = std::pair<std::uint32_t, std::uint32_t>;

// Constrained triangulation in the plane (origin o, axes u, v) of the pool
// points named by `constraints` and `points`. Without even-odd filling every
// region closed off by constraints is returned; with it, regions behind an
// odd number of constraints from the outside. Triangles are counter-clockwise
// in (u, v). "triangulation failed: {}" (NAN, TooLarge, TooSmall).
[[nodiscard]] BlockResult<std::vector<std::array<std::uint32_t, 3>>> triangulate(
    const Point3& o, const Point3& u, const Point3& v, const std::vector<Edge2>& constraints,
    const std::vector<std::uint32_t>& points, Pool& pool, bool even_odd);

// The pieces of every triangle of `side`, split along its segments and the
// points its neighbours put on its edges.
[[nodiscard]] BlockResult<std::vector<Piece>> refine(const Side& side, Pool& pool);

// The part of segment p-q inside the triangle t0 t1 t2 of the same plane.
std::optional<std::pair<Point3, Point3>> clip(const Point3& p, const Point3& q, const Point3& t0,
                                              const Point3& t1, const Point3& t2);

// Success for a mesh without triangles or a closed one; otherwise why the
// mesh `name` is not a solid.
[[nodiscard]] BlockResult<void> check_closed(const core::Mesh& mesh, std::string_view name);

}  // namespace gralven::blocks
