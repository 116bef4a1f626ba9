// The class operations on block models (smoothing, small units, contact
// distances and buffers) and the block shell, as module functions.
#pragma once

#include "py/bind/nb.h"

namespace gralven::py {

namespace nb = nanobind;

// Adds smooth_classes, remove_small_units, contact_distance and
// buffer_domains, in that order.
void bind_block_ops(nb::module_& m);
// Adds block_shell.
void bind_block_shell(nb::module_& m);

}  // namespace gralven::py
