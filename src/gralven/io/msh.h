// Gmsh MSH triangle-mesh files: 4.1 ASCII and little-endian binary read and
// written, 2.x ASCII read.
#pragma once

#include <string>
#include <string_view>

#include "gralven/core/mesh.h"
#include "gralven/io/error.h"

namespace gralven::io::msh {

// Triangles and quadrangles (split in two) become faces; other element types
// are read and dropped. Physical groups become the text face column
// `physical` (the group's name, else its tag); $NodeData and $ElementData
// become float64 vertex and face columns, one per component, null where the
// file gives no value. Messages read "MSH: ...". Counts in the file never
// size an allocation beyond what the remaining bytes can hold.
[[nodiscard]] IoResult<core::Mesh> parse_msh(std::string_view bytes);

// A 4.1 file, ASCII or binary: all vertices in one node block, the faces in
// element blocks per run of equal `physical` value, numeric vertex and face
// columns as data sections with nulls left out. Physical and column names
// holding a line break are refused, since the reader takes them as lines.
[[nodiscard]] IoResult<std::string> msh_bytes(const core::Mesh& mesh, bool ascii);

}  // namespace gralven::io::msh
