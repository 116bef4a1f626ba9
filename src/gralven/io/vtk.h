// VTK XML files: .vtp (polygonal data), .vtu (unstructured grids) and .vti
// (image data) read and written, .vtr and .vts (rectilinear and structured
// grids) read. A file becomes one of the library's containers, chosen by its
// cells; a container is written as the cells that read back as itself.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <variant>

#include "gralven/core/block_model.h"
#include "gralven/core/mesh.h"
#include "gralven/core/points.h"
#include "gralven/core/polylines.h"
#include "gralven/io/error.h"
#include "gralven/io/nodata.h"

namespace gralven::io::vtk {

// What a VTK file holds, in this order of variants.
using Vtk = std::variant<core::PointSet, core::Polylines, core::Mesh, core::BlockModel>;

// "vtp", "vtu", "vti", "vtr" or "vts" from the extension, ignoring ASCII
// case; else "{path}: files must be .vtp, .vtu, .vti, .vtr or .vts".
[[nodiscard]] IoResult<std::string> extension(const std::filesystem::path& path);

// Reads the whole file. With `point_data` the points (grid nodes) with their
// point data give a PointSet whatever the cells. Values equal to a number
// marker of `nodata`, and NaN, become null; text markers have no effect.
[[nodiscard]] IoResult<Vtk> read_vtk(const std::filesystem::path& path, bool point_data,
                                     std::span<const Nodata> nodata);

// Builds the whole document (appended raw binary arrays, or ASCII arrays
// when `ascii`), then writes it beside `path` and renames it over the
// target, so that a failure leaves an existing file as it was.
[[nodiscard]] IoResult<void> write_vtk(const std::filesystem::path& path, const Vtk& value,
                                       bool ascii);

}  // namespace gralven::io::vtk
