#include "py/bind/error.h"

#include <cstring>
#include <string>

namespace gralven::py {

namespace {

// Holds the interpreter lock for the scope when the thread lacks it.
class EnsureGil {
 public:
  EnsureGil() : held_(PyGILState_Check() != 0) {
    if (!held_) state_ = PyGILState_Ensure();
  }
  ~EnsureGil() {
    if (!held_) PyGILState_Release(state_);
  }

 private:
  bool held_;
  PyGILState_STATE state_{};
};

void set_error(const char* class_name, std::string_view message) {
  PyObject* name = PyUnicode_FromString("gralven.errors");
  if (!name) return;
  PyObject* module = PyImport_Import(name);
  Py_DECREF(name);
  if (!module) return;
  PyObject* cls = PyObject_GetAttrString(module, class_name);
  Py_DECREF(module);
  if (!cls) return;
  if (!PyType_Check(cls)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyType'",
                 Py_TYPE(cls)->tp_name);
    Py_DECREF(cls);
    return;
  }
  if (!PyExceptionClass_Check(cls)) {
    Py_DECREF(cls);
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    return;
  }
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                        "replace");
  if (!text) {
    Py_DECREF(cls);
    return;
  }
  PyObject* instance = PyObject_CallOneArg(cls, text);
  Py_DECREF(text);
  if (instance) {
    PyErr_SetObject(cls, instance);
    Py_DECREF(instance);
  }
  Py_DECREF(cls);
}

}  // namespace

nb::python_error error(const char* class_name, std::string_view message) {
  EnsureGil gil;
  set_error(class_name, message);
  return nb::python_error();
}

void raise_os_error(int errnum) {
  std::string text = std::strerror(errnum);
  text += " (os error " + std::to_string(errnum) + ")";
  raise("FileError", text);
}

void raise_builtin(PyObject* type, std::string_view message) {
  EnsureGil gil;
  PyObject* text =
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text) {
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
  throw nb::python_error();
}

void raise_type_error(std::string_view message) { raise_builtin(PyExc_TypeError, message); }

}  // namespace gralven::py
