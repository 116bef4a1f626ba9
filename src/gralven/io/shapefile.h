// ESRI shapefiles: the main file, its index, the dBASE table and the
// projection text, read into and written from the vector containers.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "gralven/core/points.h"
#include "gralven/core/polylines.h"
#include "gralven/io/error.h"
#include "gralven/io/nodata.h"
#include "gralven/io/point_rule.h"

namespace gralven::io::shapefile {

// What the vector readers return: points, or lines and polygons.
using Shapes = std::variant<core::PointSet, core::Polylines>;

// `path` names any file of the set (or none, without extension): the .shp,
// .dbf and .prj beside it are read. Point-like files give a PointSet, line
// and polygon files Polylines; 2-D shapes get z = 0.
[[nodiscard]] IoResult<Shapes> read_shapefile(std::filesystem::path path,
                                              std::span<const Nodata> nodata);

// The same from the bytes of the main file; the table and the projection
// text (none when there is none) are asked for after the main file is read.
[[nodiscard]] IoResult<Shapes> read_shapes(
    std::string_view shp, const std::function<IoResult<std::string>()>& read_table,
    const std::function<IoResult<std::optional<std::string>>()>& read_prj,
    std::span<const Nodata> nodata);

// Points as PointZ records.
[[nodiscard]] IoResult<void> write_shapefile(std::filesystem::path path,
                                             const core::PointSet& points);
// Features as PolyLineZ (all parts open) or PolygonZ (all parts closed)
// records, rings wound outer clockwise and holes counter-clockwise.
[[nodiscard]] IoResult<void> write_polylines_shapefile(std::filesystem::path path,
                                                       const core::Polylines& lines);

// What the vector readers share: the rows of `table` repeated, row i
// counts[i] times in row order, as the points of a multipoint repeat their
// feature's row; refused with fail(text) before anything is built when the
// result would not fit in the available memory, and the Io error ENOMEM when
// building it runs out of memory.
[[nodiscard]] IoResult<std::shared_ptr<arrow::RecordBatch>> repeat_rows(
    const std::shared_ptr<arrow::RecordBatch>& table, const std::vector<std::uint32_t>& counts,
    Error (*fail)(std::string));
// Points as their format's writer writes them: fail("point coordinates
// must be finite") for a point that `rule` does not take.
[[nodiscard]] IoResult<core::PointSet> checked_points(std::vector<core::Point3> points,
                                                      std::shared_ptr<arrow::RecordBatch> attributes,
                                                      PointRule rule, Error (*fail)(std::string));

// Makes the next shapefile write stop before step `step` of replacing its
// files (1: before the first, 7: before the last), as a killed writer would;
// 0 disarms. For the tests only.
void stop_commit_at_for_testing(int step);

// Per coordinate the smallest and largest value, NaN skipped; zeros when
// there are no points.
std::pair<core::Point3, core::Point3> bounds(std::span<const core::Point3> points);

}  // namespace gralven::io::shapefile
