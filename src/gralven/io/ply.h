// PLY (ASCII and binary) and OFF triangle-mesh files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gralven/core/mesh.h"
#include "gralven/io/error.h"

namespace gralven::io::ply {

// The fan (k0, kj, kj+1) for j = 1 .. n-2 of one polygon, appended to `out`;
// fewer than three indices add nothing.
void fan(std::span<const std::uint32_t> polygon, std::vector<core::Triangle>& out);

// The whole file. Polygons are fanned; every other scalar vertex or face
// property becomes a float64 column, NaN as null. Element counts are never
// trusted for allocation: a body shorter than its counts ends with the
// "ends early" error.
[[nodiscard]] IoResult<core::Mesh> parse_ply(std::string_view bytes);
// x, y, z as doubles and numeric vertex and face columns as properties
// ("int", "float" or "double"), nulls written as NaN.
[[nodiscard]] IoResult<std::string> ply_bytes(const core::Mesh& mesh, bool ascii);

// The whole file's text; polygons fanned, colours and normals skipped.
[[nodiscard]] IoResult<core::Mesh> parse_off(std::string_view text);
// "OFF", counts, one line per vertex and "3 a b c" per triangle.
std::string off_string(const core::Mesh& mesh);

}  // namespace gralven::io::ply
