// The module entry: sets the version, then runs every registration routine in
// the fixed order and turns the functions and methods into built-in callables
// with text signatures. Besides opening the linear-algebra library, nothing
// else runs at import. A later execution in the same process adds the first
// execution's objects again.
//
// The entry is written out instead of using NB_MODULE, whose execution step
// wraps a failing addition's exception into an ImportError; here the import
// raises that exception itself. The module definition and nanobind's set-up
// are nanobind's own, so its per-module bookkeeping is unchanged.
#include "py/bind/nb.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "gralven/util/blas.h"
#include "py/bind/routines.h"
#include "py/bind/builtin.h"
#include "py/bind/module.h"

namespace nb = nanobind;

namespace {

// What the first successful execution added, in order: the names of
// __all__ with their values, then the other attributes (the _testing
// submodule). A later execution in the same process adds the same objects
// again instead of running the routines a second time: the classes are the
// ones already created, and each built-in function is made afresh from its
// definition with the new module as its owner.
struct Registration {
  nb::object module;
  std::vector<std::pair<std::string, nb::object>> names;
  std::vector<std::pair<nb::object, nb::object>> others;
};
Registration* first_registration = nullptr;

void replay(nb::module_& m, const Registration& r) {
  using namespace gralven::py;
  nb::object module_name = nb::str("_gralven");
  for (const auto& [name, value] : r.names) {
    nb::object v = value;
    if (PyCFunction_Check(v.ptr()) && PyCFunction_GET_SELF(v.ptr()) == r.module.ptr()) {
      auto* def = reinterpret_cast<PyCFunctionObject*>(v.ptr())->m_ml;
      v = nb::steal(PyCFunction_NewEx(def, m.ptr(), module_name.ptr()));
      if (!v.is_valid()) throw nb::python_error();
    }
    add_value(m, name.c_str(), v);
  }
  for (const auto& [key, value] : r.others)
    if (PyObject_SetAttr(m.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
}

void remember(nb::module_& m, const nb::dict& before) {
  auto* r = new Registration{nb::borrow(m), {}, {}};
  nb::list all = nb::borrow<nb::list>(m.attr("__all__"));
  for (std::size_t i = 1; i < all.size(); ++i) {
    nb::handle name = all[i];
    r->names.emplace_back(nb::cast<std::string>(name), nb::getattr(m, name));
  }
  nb::dict now = nb::borrow<nb::dict>(PyModule_GetDict(m.ptr()));
  for (auto [key, value] : now) {
    if (before.contains(key) || PySequence_Contains(all.ptr(), key.ptr()) == 1) continue;
    r->others.emplace_back(nb::borrow(key), nb::borrow(value));
  }
  first_registration = r;
}

void register_all(nb::module_ m) {
  using namespace gralven::py;
  m.attr("__all__") = nb::list();
  m.attr("__version__") = "0.6.0";
  add_name(m, "__version__");
  if (first_registration) {
    replay(m, *first_registration);
    return;
  }
  nb::dict before = nb::steal<nb::dict>(PyDict_Copy(PyModule_GetDict(m.ptr())));
  for (auto* routine :
       {bind_table, bind_points, bind_polylines, bind_block_model, bind_io, bind_io_tables,
        bind_io_formats, bind_transforms, bind_variogram, bind_estimation, bind_cokriging,
        bind_indicator, bind_drillholes, bind_coda, bind_blocks, bind_local_grid, bind_lva,
        bind_implicit, bind_simulation, bind_snesim, bind_eda, bind_categories, bind_categorical,
        bind_multigaussian, bind_consistency}) {
    if (routine) routine(m);
  }
  bind_testing(m);
  make_builtins(m);
  remember(m, before);
}

PyObject* builtin_type(nb::exception_type type) {
  switch (type) {
    case nb::exception_type::stop_iteration: return PyExc_StopIteration;
    case nb::exception_type::index_error: return PyExc_IndexError;
    case nb::exception_type::key_error: return PyExc_KeyError;
    case nb::exception_type::value_error: return PyExc_ValueError;
    case nb::exception_type::type_error: return PyExc_TypeError;
    case nb::exception_type::buffer_error: return PyExc_BufferError;
    case nb::exception_type::import_error: return PyExc_ImportError;
    case nb::exception_type::attribute_error: return PyExc_AttributeError;
    default: return PyExc_RuntimeError;
  }
}

int exec_gralven(PyObject* m) {
  if (!PyModule_Check(m)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyModule'",
                 Py_TYPE(m)->tp_name);
    return -1;
  }
  nb::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);
  if (!nb::detail::internals) return -1;
  if (auto error = gralven::util::blas::open_error()) {
    PyErr_SetString(PyExc_ImportError, error->c_str());
    return -1;
  }
  // The first failing addition ends the sequence; its exception is the import's.
  try {
    register_all(nb::borrow<nb::module_>(m));
    return 0;
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const nb::builtin_exception& e) {
    PyErr_SetString(builtin_type(e.type()), e.what());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown failure while adding the module's names");
  }
  return -1;
}

PyObject* gralven_definition = nullptr;

}  // namespace

extern "C" [[maybe_unused]] NB_EXPORT PyObject* PyInit__gralven(void);
extern "C" PyObject* PyInit__gralven(void) {
  nb::detail::init_singletons();
  if (!nb::detail::nb_backend_init("_gralven")) return nullptr;
  // The docstring is the empty string; exec_gralven is the only step.
  if (!gralven_definition)
    gralven_definition = NB_CALL(module_new)("_gralven", "", reinterpret_cast<void*>(exec_gralven),
                                             NB_ABI_MINOR_TAG);
  return gralven_definition;
}
