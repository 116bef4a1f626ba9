// The Python PolygonSelector: plan polygons with an elevation window.
#pragma once

#include "py/bind/nb.h"

#include "gralven/blocks/select.h"

namespace gralven::py {

namespace nb = nanobind;

// What a Python PolygonSelector holds; never changed after construction.
struct PyPolygonSelector {
  blocks::select::PolygonSelector value;
};

void bind_polygon_selector(nb::module_& m);

}  // namespace gralven::py
