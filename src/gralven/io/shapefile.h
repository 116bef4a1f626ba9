// ESRI shapefiles: the main file, its index, the dBASE table and the
// projection text, read into and written from the vector containers.
#pragma once

#include <filesystem>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "gralven/core/points.h"
#include "gralven/core/polylines.h"
#include "gralven/io/error.h"
#include "gralven/io/nodata.h"

namespace gralven::io::shapefile {

// What the vector readers return: points, or lines and polygons.
using Shapes = std::variant<core::PointSet, core::Polylines>;

// `path` names any file of the set (or none, without extension): the .shp,
// .dbf and .prj beside it are read. Point-like files give a PointSet, line
// and polygon files Polylines; 2-D shapes get z = 0.
[[nodiscard]] IoResult<Shapes> read_shapefile(std::filesystem::path path,
                                              std::span<const Nodata> nodata);

// Points as PointZ records.
[[nodiscard]] IoResult<void> write_shapefile(std::filesystem::path path,
                                             const core::PointSet& points);
// Features as PolyLineZ (all parts open) or PolygonZ (all parts closed)
// records, rings wound outer clockwise and holes counter-clockwise.
[[nodiscard]] IoResult<void> write_polylines_shapefile(std::filesystem::path path,
                                                       const core::Polylines& lines);

// Plan ring helpers shared by the vector writers (z is ignored).
// Twice the signed area: positive counter-clockwise.
double area2(std::span<const core::Point3> ring);
// Even-odd crossing test.
bool inside(std::span<const core::Point3> ring, const core::Point3& point);
// Per coordinate the smallest and largest value, NaN skipped; zeros when
// there are no points.
std::pair<core::Point3, core::Point3> bounds(std::span<const core::Point3> points);

}  // namespace gralven::io::shapefile
