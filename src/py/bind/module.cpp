#include "py/bind/module.h"

#include <deque>
#include <stdexcept>
#include <string>

namespace gralven::py {

void add_name(nb::module_& m, const char* name) {
  PyObject* all = PyObject_GetAttrString(m.ptr(), "__all__");
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    all = PyList_New(0);
    if (!all) throw nb::python_error();
    if (PyObject_SetAttrString(m.ptr(), "__all__", all) != 0) {
      Py_DECREF(all);
      throw nb::python_error();
    }
  }
  nb::object list = nb::steal(all);
  if (!PyList_Check(all)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyList'",
                 Py_TYPE(all)->tp_name);
    throw nb::python_error();
  }
  PyObject* text = PyUnicode_FromString(name);
  if (!text) throw nb::python_error();
  int failed = PyList_Append(all, text);
  Py_DECREF(text);
  if (failed != 0) {
    PyErr_Clear();
    throw std::runtime_error("could not append __name__ to __all__");
  }
}

void add_value(nb::module_& m, const char* name, nb::handle value) {
  add_name(m, name);
  if (PyObject_SetAttrString(m.ptr(), name, value.ptr()) != 0) throw nb::python_error();
}

void set_package_module(nb::handle cls, const char* name) {
  cls.attr("__module__") = "gralven";
  // The interpreter's messages show tp_name; type objects live for the
  // process, so the names they point to do too.
  static std::deque<std::string> full_names;
  full_names.push_back(std::string("gralven.") + name);
  reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_name = full_names.back().c_str();
}

}  // namespace gralven::py
