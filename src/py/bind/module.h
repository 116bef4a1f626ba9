// Registration of the module's classes and functions: every addition also
// appends its name to __all__, so __all__ records the registration order.
#pragma once

#include "py/bind/nb.h"

#include <string>
#include <utility>

namespace gralven::py {

namespace nb = nanobind;

// Appends `name` to the module's __all__, creating the list when the module
// has none.
void add_name(nb::module_& m, const char* name);

// Appends `name` to __all__, then sets the module attribute to `value`.
void add_value(nb::module_& m, const char* name, nb::handle value);

// Gives a new class the package's module name: __module__ "gralven" and the
// full type name "gralven.<name>" in the interpreter's messages.
void set_package_module(nb::handle cls, const char* name);

// Makes copy.copy, copy.deepcopy and pickle of the objects of `cls` raise
// TypeError with the texts of `copy_refusal`: the engine's objects hold state
// that neither copies nor travels between processes.
void refuse_copies(nb::handle cls);

// "cannot pickle 'Name' object: ..." (or "cannot copy ...") for objects of the
// class `cls`, saying what works instead: the class's to_parquet and
// from_parquet, else its to_json and from_json, else the way set by
// `set_transfer` for it or a base; then building the object anew.
std::string copy_refusal(nb::handle cls, bool pickling);

// How objects of `cls` and its subclasses without a saving method of their
// own go to another process, e.g. "write it with write_parquet and read it
// with read_parquet".
void set_transfer(nb::handle cls, std::string how);

// nanobind's report at exit of the instances, types and functions still
// alive: an object a daemon thread holds is alive then without having leaked,
// so release builds print none; debug and sanitizer builds keep the report,
// where it points at reference-counting faults.
#if defined(NDEBUG) && !defined(__SANITIZE_ADDRESS__)
inline constexpr bool kLeakReports = false;
#else
inline constexpr bool kLeakReports = true;
#endif

// Applies kLeakReports. Needs nanobind's internals, so it runs when the
// first class is created.
void set_leak_reports();

// Creates the class `name` on its first use in the process and adds it. (A
// later execution of the module does not run the routines again: it adds the
// objects of the first, see src/py/lib.cpp.)
template <class T, class... Extra, class... Args>
nb::class_<T, Extra...> add_class(nb::module_& m, const char* name, Args&&... args) {
  nb::class_<T, Extra...> cls;
  if (nb::handle existing = nb::type<T>()) {
    cls = nb::borrow<nb::class_<T, Extra...>>(existing);
  } else {
    set_leak_reports();
    cls = nb::class_<T, Extra...>(m, name, std::forward<Args>(args)...);
    set_package_module(cls, name);
    refuse_copies(cls);
  }
  add_value(m, name, cls);
  return cls;
}

// Adds a module function; its __module__ is "_gralven" (nanobind takes it from
// the module's __name__ at definition time and keeps it read-only). Once every
// routine has run, the module entry turns it, like the methods of the classes,
// into a built-in function whose text signature is its nb::sig text
// (src/py/bind/builtin.h).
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
  add_value(m, name, m.attr(name));
}

}  // namespace gralven::py
