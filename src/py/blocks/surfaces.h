// The module functions that build meshes from points and grids: TINs and
// their leave-one-out residuals, convex hulls and grid surfaces.
#pragma once

#include "py/bind/nb.h"

namespace gralven::py {

namespace nb = nanobind;

// Adds _tin and _tin_residuals, in that order.
void bind_tin_functions(nb::module_& m);
// Adds convex_hull and grid_surface, in that order.
void bind_hull_functions(nb::module_& m);

}  // namespace gralven::py
