// Hooks into the engine's shared layers for the test suite, the demo and the
// benchmarks. They live in the submodule _gralven._testing, outside __all__.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "bind.h"
#include "error.h"
#include "gralven/util/error.h"

namespace gralven::py {

void bind_testing(nb::module_& m) {
  nb::module_ t = m.def_submodule("_testing", "internal hooks for tests and benchmarks");
  t.def("raise_error", [](const std::string& class_name, const std::string& message) {
    raise(class_name.c_str(), message);
  });
  t.def("raise_core_error", [](const std::string& kind, const std::string& payload) {
    if (kind == "RowCount") raise_error(Error::row_count(2, 3));
    if (kind == "ColumnNotFound") raise_error(Error::column_not_found(payload));
    if (kind == "InvalidGeometry") raise_error(Error::geometry(payload));
    raise_error(Error::units(payload));
  });
  t.def("raise_os_error", [](int errnum) { raise_os_error(errnum); });
}

}  // namespace gralven::py
