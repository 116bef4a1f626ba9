// Triangle-mesh files chosen by extension (OBJ, STL, DXF, PLY, OFF, MSH), and the
// helpers the formats share: welding a triangle soup into an indexed mesh and
// reading a face column as text.
//
// Every reader takes the whole file's content and keeps nothing between
// calls; every builder returns the whole file's content, which write_mesh
// writes beside the target and renames over it only when complete.
#pragma once

#include <arrow/type_fwd.h>

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "gralven/core/mesh.h"
#include "gralven/io/error.h"

namespace gralven::io::mesh {

// --- Shared helpers ------------------------------------------------------------

// Every three corners in order are a triangle (a trailing one or two are
// ignored); corners with bit-identical coordinates become one vertex, in
// order of first appearance. Core error for a non-finite corner.
[[nodiscard]] IoResult<core::Mesh> weld(std::span<const core::Point3> corners);

// The face column `name` cast to UTF-8 text (nulls kept), or null when the
// mesh has no such column. A failed cast is the Arrow error.
[[nodiscard]] IoResult<std::shared_ptr<arrow::StringArray>> text_column(const core::Mesh& mesh,
                                                                        std::string_view name);

// --- OBJ ---------------------------------------------------------------------------

// Vertices (v), faces (f, fanned from their first reference) and groups (g,
// as the face column `group` when the file has any `g` line).
[[nodiscard]] IoResult<core::Mesh> parse_obj(std::string_view text);
// "v x y z" lines, then "f a b c" lines (1-based), with "g name" lines where
// the `group` face column changes. A group name holding a line break is
// refused, since it would end the line early.
[[nodiscard]] IoResult<std::string> obj_string(const core::Mesh& mesh);

// --- STL ---------------------------------------------------------------------------

// Binary when the length is exactly 84 + 50 n for the count n at offset 80,
// else ASCII ("solid" ... "vertex x y z" ...); corners read in single
// precision and welded.
[[nodiscard]] IoResult<core::Mesh> parse_stl(std::string_view bytes);
// Binary or ASCII STL with computed facet normals, coordinates rounded to
// single precision. Binary refuses more than 4294967295 triangles, which
// its count field cannot hold.
[[nodiscard]] IoResult<std::string> stl_bytes(const core::Mesh& mesh, bool ascii);

// --- Dispatch by extension ---------------------------------------------------------

// "obj", "stl", "dxf", "ply", "off" or "msh" from the final name's
// extension, ignoring ASCII case; else the Mesh error
// "{path}: mesh files must be .obj, .stl, .dxf, .ply, .off or .msh".
[[nodiscard]] IoResult<std::string> extension(const std::filesystem::path& path);

// Reads the whole file (UTF-8 text for OBJ and OFF) and parses it.
[[nodiscard]] IoResult<core::Mesh> read_mesh(const std::filesystem::path& path);

// Builds the whole content, then writes it through a temporary file renamed
// over `path`, so a failure leaves an existing file unchanged. `ascii`
// selects text STL, PLY and MSH; `polyface` selects polyface POLYLINE
// entities instead of 3DFACE in DXF.
[[nodiscard]] IoResult<void> write_mesh(const std::filesystem::path& path,
                                        const core::Mesh& mesh, bool ascii, bool polyface);

}  // namespace gralven::io::mesh
