// Registration routines of the interface files, called by the module entry
// in the order that fixes the module's __all__.
#pragma once

#include <nanobind/nanobind.h>

namespace gralven::py {

namespace nb = nanobind;

void bind_table(nb::module_& m);

// Internal hooks for the tests, the demo and the benchmarks, in the submodule
// _gralven._testing (not part of __all__).
void bind_testing(nb::module_& m);
void bind_testing_random(nb::module_& t);
void bind_testing_args(nb::module_& t);
void bind_testing_json(nb::module_& t);

}  // namespace gralven::py
