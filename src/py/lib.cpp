// The module entry: sets the version, then runs every registration routine in
// the fixed order. Nothing else runs at import.
#include <nanobind/nanobind.h>

#include "bind.h"
#include "module.h"

namespace nb = nanobind;

NB_MODULE(_gralven, m) {
  using namespace gralven::py;
  m.attr("__doc__") = "";
  m.attr("__all__") = nb::list();
  m.attr("__version__") = "0.6.0";
  add_name(m, "__version__");
  bind_table(m);
  bind_testing(m);
}
