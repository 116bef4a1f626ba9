// The convex hull of a 3-D point cloud as a closed, outward-wound mesh.
#pragma once

#include <span>

#include "gralven/blocks/error.h"
#include "gralven/core/mesh.h"

namespace gralven::blocks {

// Incremental hull from an initial tetrahedron of extreme points. A point
// within 1e-9 of the first edge's length of the current hull is not added,
// so points on faces or edges are corners only when they were picked for the
// tetrahedron. Vertices are the corner points in input order; no attributes.
// "points must be finite", "no points" and "points are collinear or
// coplanar" (InvalidMesh).
[[nodiscard]] BlockResult<core::Mesh> convex_hull(std::span<const core::Point3> points);

}  // namespace gralven::blocks
