/*
 * Records a name in a module's __all__, which has to be a list if it already exists.
 */
#include "module.h"

namespace gralven::py {

void add_name(nb::module_& m, const char* name) {
  nb::object all;
  if (nb::hasattr(m, "__all__")) {
    all = m.attr("__all__");
    if (!nb::isinstance<nb::list>(all)) throw nb::type_error("__all__ must be a list");
  } else {
    all = nb::list();
    m.attr("__all__") = all;
  }
  if (PyList_Append(all.ptr(), nb::str(name).ptr()) != 0) {
    // Clears the pending Python error, since the C++ exception below replaces it.
    PyErr_Clear();
    throw std::runtime_error("could not append __name__ to __all__");
  }
}

}  // namespace gralven::py
