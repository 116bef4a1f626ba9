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

// Adds a module function; its __module__ is "_gralven" (nanobind takes it from
// the module's __name__ at definition time and keeps it read-only).
template <class F, class... Extra>
void add_function(nb::module_& m, const char* name, F&& f, const Extra&... extra) {
  nb::object saved = m.attr("__name__");
  m.attr("__name__") = "_gralven";
  try {
    m.def(name, std::forward<F>(f), extra...);
  } catch (...) {
    m.attr("__name__") = saved;
    throw;
  }
  m.attr("__name__") = saved;
  add_name(m, name);
}

}  // namespace gralven::py
