// Provisional definitions of the argument layer's links to the Table class
// and to the unit parser. The Table and unit files replace them; until then
// no object is a Table and no text is a quantity.
#include "args.h"
#include "error.h"

namespace gralven::py {

bool is_table(nb::handle) { return false; }

Rows table_rows(nb::handle) {
  raise_builtin(PyExc_RuntimeError, "tables are not available in this build");
}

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
