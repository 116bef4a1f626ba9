// The Python transiograms: the Markov model class Transiogram and the
// function experimental_transiogram.
#pragma once

#include "py/bind/nb.h"

namespace gralven::py {

namespace nb = nanobind;

// Adds the class Transiogram.
void bind_transiogram_class(nb::module_& m);
// Adds the function experimental_transiogram.
void bind_transiogram_function(nb::module_& m);

}  // namespace gralven::py
