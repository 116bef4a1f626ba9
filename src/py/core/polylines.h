// The Python Polylines: lines and polygons with one attribute row per
// feature, and the helpers other interface files use to read and hand out
// polylines.
#pragma once

#include "py/bind/nb.h"

#include "gralven/core/polylines.h"

namespace gralven::py {

namespace nb = nanobind;

// What a Python Polylines object holds; never changed after construction.
struct PyPolylines {
  core::Polylines value;
};

// The engine value of a Polylines instance, or null for any other object.
const core::Polylines* polylines_of(nb::handle obj);

// A new Python object of class Polylines over `value`.
nb::object wrap_polylines(core::Polylines value);

void bind_polylines(nb::module_& m);

}  // namespace gralven::py
