// The concave outline of one group of points.
#pragma once

#include "py/bind/nb.h"

namespace gralven::py {

namespace nb = nanobind;

// Adds _outline.
void bind_outline(nb::module_& m);

}  // namespace gralven::py
