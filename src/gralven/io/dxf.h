// DXF triangle surfaces: 3DFACE, polyface POLYLINE and MESH entities read
// into one mesh with the face column `layer`; written as an R2000 ASCII
// drawing of 3DFACE or polyface POLYLINE entities. The group-code reader and
// writer are our own.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gralven/core/mesh.h"
#include "gralven/io/error.h"

namespace gralven::io::mesh {

// ASCII or binary DXF. Triangles of 3DFACE and polyface POLYLINE entities of
// the ENTITIES section in file order, then those of MESH entities (ASCII
// files only), fanned and welded exactly. Text is Windows-1252 (UTF-8 from
// AC1021 on), with \U+XXXX escapes decoded.
[[nodiscard]] IoResult<core::Mesh> parse_dxf(std::string_view bytes);

// The level-0 cage of one MESH entity.
struct MeshEntity {
  std::string layer;
  std::vector<core::Point3> vertices;
  std::vector<std::vector<std::uint32_t>> faces;  // 0-based, each below vertices.size()
};

// The group-code pairs of one MESH entity (after its code-0 pair); the Mesh
// error "malformed MESH entity" when they break its layout. Counts are
// checked against the pairs present before anything is allocated.
[[nodiscard]] IoResult<MeshEntity> mesh_entity(
    std::span<const std::pair<std::int32_t, std::string>> pairs);

// An R2000 ASCII drawing with CRLF line ends: one 3DFACE per triangle, or
// per layer polyface POLYLINE entities of at most 32767 vertices and 32767
// faces. Layers come from the face column `layer` (null or absent: "0");
// names holding a line break are refused.
[[nodiscard]] IoResult<std::string> dxf_bytes(const core::Mesh& mesh, bool polyface);

// Appends one polyface piece (POLYLINE, its vertices, its face records,
// SEQEND) as DXF text, one handle per entity from `handle`. `piece_vertices`
// are mesh vertex indices; `faces` hold 1-based piece numbers.
void polyface(std::string& text, std::uint64_t& handle, std::string_view layer,
              std::span<const core::Point3> mesh_vertices,
              std::span<const std::uint32_t> piece_vertices,
              std::span<const std::array<std::uint32_t, 3>> faces);

}  // namespace gralven::io::mesh

namespace gralven::io::dxf {

// UTF-8 text as DXF Windows-1252 text: characters outside the code page as
// \U+XXXX (surrogate pairs beyond the basic plane); invalid bytes as U+FFFD.
std::string encode_text(std::string_view utf8);
// DXF text as UTF-8: Windows-1252 bytes, or UTF-8 when `utf8` (invalid
// sequences replaced), with \U+XXXX escapes decoded.
std::string decode_text(std::string_view raw, bool utf8);

}  // namespace gralven::io::dxf
