// Which point coordinates a format carries, so that a writer refuses, before
// anything is written, every point its own reader would refuse.
#pragma once

#include <span>
#include <string>

#include "gralven/core/geometry.h"
#include "gralven/io/error.h"

namespace gralven::io {

enum class PointRule {
  // Every coordinate finite: JSON has no NaN, and VTK point sets are read
  // back only with finite coordinates.
  Finite,
  // x and y finite, z finite or NaN: a shapefile PointZ stores a point
  // without elevation as z NaN.
  NanZ,
  // Every coordinate finite, or x and y both NaN: a GeoPackage empty point.
  EmptyPoint,
};

// Whether a point of the format is read back.
bool point_taken(const core::Point3& p, PointRule rule);

// Refuses the first point that `rule` does not take with fail(message), the
// message naming its row and the mask that keeps the others; fail("interrupted")
// when the user interrupts.
[[nodiscard]] IoResult<void> check_points(std::span<const core::Point3> points, PointRule rule,
                                          Error (*fail)(std::string));

}  // namespace gralven::io
