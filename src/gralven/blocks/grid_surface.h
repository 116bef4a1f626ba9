// A triangulated surface from a gridded elevation (topography models).
#pragma once

#include <optional>
#include <span>

#include "gralven/blocks/error.h"
#include "gralven/core/block_model.h"
#include "gralven/core/mesh.h"

namespace gralven::blocks {

// One vertex per row with an elevation (in row order), at the plan position
// of its cell centre; each square of four neighbouring cells gives two
// triangles, or one when a corner lacks a vertex, wound counter-clockwise in
// the grid's own axes. The mesh takes the model's CRS and length unit.
// "needs a regular or masked 2D block model" and "one elevation per block"
// (InvalidMesh); a non-finite elevation fails as the mesh constructor does.
[[nodiscard]] BlockResult<core::Mesh> grid_surface(
    const core::BlockModel& model, std::span<const std::optional<double>> elevations);

}  // namespace gralven::blocks
