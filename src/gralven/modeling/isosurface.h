// Level sets of a sampled field as triangle meshes, by marching tetrahedra.
#pragma once

#include "gralven/modeling/grid.h"

namespace gralven::modeling {

// The surface where the field crosses `isovalue`, each triangle facing out
// of the part where the field exceeds it. Neighbouring cubes split shared
// faces alike and share their edge vertices, so the surface has no cracks.
// Stops early, with part of the surface, when the user interrupts; the
// interface then discards it.
TriMesh marching_tetrahedra(const ScalarGrid& grid, double isovalue);

}  // namespace gralven::modeling
