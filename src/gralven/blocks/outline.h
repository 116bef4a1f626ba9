// The outline of a group of points in a plan or inclined plane: the convex
// hull, or with a longest-edge limit the concave shape left after peeling long
// boundary triangles off the Delaunay triangulation, optionally offset.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "gralven/blocks/error.h"
#include "gralven/core/geometry.h"

namespace gralven::blocks {

// Points in order, not closed (the first point is not repeated at the end).
using Ring = std::vector<core::Point3>;

// The plane of an outline: strike azimuth a (degrees clockwise from +y) and
// dip b (degrees, down towards a + 90). Without a plane, the plan view.
using OutlinePlane = std::array<double, 2>;

// Rings outlining the points, as 3-D points in the plane through their
// centroid. Without `max_edge` one ring, the convex hull; with it, boundary
// triangles whose outer edge is longer are peeled off, never pinching the
// region at a point. The ring runs counter-clockwise in the plane's frame.
// A non-zero `buffer` offsets it (round joins; negative shrinks) and every
// contour of the result becomes one ring. Errors are Message errors.
[[nodiscard]] BlockResult<std::vector<Ring>> outline(std::span<const core::Point3> points,
                                                     std::optional<double> max_edge,
                                                     std::optional<OutlinePlane> plane,
                                                     double buffer);

}  // namespace gralven::blocks
