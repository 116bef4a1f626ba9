// Registration of the module's classes and functions: every addition also
// appends its name to __all__, so __all__ records the registration order.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

namespace gralven::py {

namespace nb = nanobind;

// Appends `name` to the module's __all__, creating the list when missing.
void add_name(nb::module_& m, const char* name);

// Creates the class `name` (its __module__ is the package "gralven") and adds it.
template <class T, class... Extra, class... Args>
nb::class_<T, Extra...> add_class(nb::module_& m, const char* name, Args&&... args) {
  nb::class_<T, Extra...> cls(m, name, std::forward<Args>(args)...);
  cls.attr("__module__") = "gralven";
  add_name(m, name);
  return cls;
}

// Adds a module function; its __module__ is "_gralven".
template <class F, class... Extra>
void add_function(nb::module_& m, const char* name, F&& f, const Extra&... extra) {
  m.def(name, std::forward<F>(f), extra...);
  nb::getattr(m, name).attr("__module__") = "_gralven";
  add_name(m, name);
}

}  // namespace gralven::py
