// Provisional definitions of the argument layer's links to the unit parser;
// the unit interface replaces them. Until then no text is a quantity.
#include "args.h"
#include "error.h"

namespace gralven::py {

namespace units {

bool is_quantity(nb::handle) { return false; }

Given given(nb::handle value, std::string_view name) {
  double x = PyFloat_AsDouble(value.ptr());
  if (x == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    invalid(std::string(name) + " must be a number or text such as '150 ft'");
  }
  return {x, std::nullopt};
}

}  // namespace units

}  // namespace gralven::py
