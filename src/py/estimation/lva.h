// The Python LocalAnisotropy (a field of local continuity ellipsoids) and the
// moving-window fit that produces one, local_variogram_parameters. Other
// interface files take `anisotropy=` arguments through local_anisotropy_of.
#pragma once

#include "py/bind/nb.h"

#include "gralven/estimation/lva.h"

namespace gralven::py {

namespace nb = nanobind;

// The object behind a Python LocalAnisotropy: one engine field, never changed.
struct PyLocalAnisotropy {
  estimation::LocalAnisotropy value;
};

// The engine field of a LocalAnisotropy instance (subclasses included), or
// null for any other object (None included).
const estimation::LocalAnisotropy* local_anisotropy_of(nb::handle obj);
// The `anisotropy=` argument: null when absent or None, the field of a
// LocalAnisotropy, else the TypeError naming `anisotropy`.
const estimation::LocalAnisotropy* anisotropy_arg(nb::handle value);

// A new Python LocalAnisotropy over `field`.
nb::object wrap_local_anisotropy(estimation::LocalAnisotropy field);

// Adds the class LocalAnisotropy, then the function local_variogram_parameters.
void bind_lva(nb::module_& m);

}  // namespace gralven::py
