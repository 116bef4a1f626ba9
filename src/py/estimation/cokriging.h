// The Python Cokriging and DisjunctiveKriging classes: samples of several
// variables under a linear model of coregionalisation, and the Hermite
// factors of a Gaussian transform, each kriged at the targets from one
// neighbour index.
#pragma once

#include "py/bind/nb.h"

#include "gralven/variogram/coreg.h"

namespace gralven::py {

namespace nb = nanobind;


// Adds Cokriging, then DisjunctiveKriging.
void bind_cokriging(nb::module_& m);

}  // namespace gralven::py
