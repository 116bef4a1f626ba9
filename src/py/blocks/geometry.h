// The Python face of mesh geometry and block operations: the classes and
// module functions of that domain, added in the module's order.
#pragma once

#include "py/bind/nb.h"

namespace gralven::py {

namespace nb = nanobind;

void bind_blocks(nb::module_& m);

// The class Unfold (unfold.cpp).
void bind_unfold(nb::module_& m);

// The function assign_domain (assign_domain.cpp).
void bind_assign_domain(nb::module_& m);

}  // namespace gralven::py
