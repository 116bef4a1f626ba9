// The part of a mesh behind a plane, capped where a closed mesh is cut.
#pragma once

#include "gralven/blocks/error.h"
#include "gralven/core/mesh.h"

namespace gralven::blocks {

// The part where (p - origin) . normal < 0. A closed mesh gets a cap wound
// like its faces, so the result is closed again (cavities stay cavities); an
// open surface is only trimmed. Cap faces and new vertices get null rows.
[[nodiscard]] BlockResult<core::Mesh> cut(const core::Mesh& mesh, const core::Point3& origin,
                                          const core::Point3& normal);

}  // namespace gralven::blocks
