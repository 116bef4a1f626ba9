#include "py/bind/error.h"

#include <cstring>
#include <string>

#include "gralven/util/text.h"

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

// The exception class gralven.errors.<class_name>, the module imported afresh
// and the class looked up at this moment; null with the Python error set
// when the import or the lookup fails or the attribute is no exception
// class. `module` receives the module.
PyObject* error_class(const char* class_name, PyObject** module) {
  PyObject* name = PyUnicode_FromString("gralven.errors");
  if (!name) return nullptr;
  *module = PyImport_Import(name);
  Py_DECREF(name);
  if (!*module) return nullptr;
  PyObject* cls = PyObject_GetAttrString(*module, class_name);
  if (!cls) return nullptr;
  if (!PyType_Check(cls)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyType'",
                 Py_TYPE(cls)->tp_name);
    Py_DECREF(cls);
    return nullptr;
  }
  if (!PyExceptionClass_Check(cls)) {
    Py_DECREF(cls);
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    return nullptr;
  }
  return cls;
}

PyObject* utf8_text(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

void set_error(const char* class_name, std::string_view message) {
  PyObject* module = nullptr;
  PyObject* cls = error_class(class_name, &module);
  Py_XDECREF(module);
  if (!cls) return;
  PyObject* text = utf8_text(message);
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

// A path as os.fsdecode gives it back; None when empty.
PyObject* path_object(std::string_view path) {
  if (path.empty()) Py_RETURN_NONE;
  return PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
}

// The message of an operating-system failure as the user sees it. The
// system's text alone would not say which file failed, and a reader opens
// files besides the one it was given (a shapefile's table, a world file),
// so the file (and the second file, of a rename) comes first:
// "\"a.dbf\": No such file or directory (os error 2)". A message of its own,
// without an error number, already says which file it concerns.
std::string os_error_text(std::string_view message, int errnum, std::string_view path,
                          std::string_view path2) {
  if (errnum == 0 || path.empty()) return std::string(message);
  std::string text = util::quoted(path);
  if (!path2.empty()) text += " -> " + util::quoted(path2);
  text += ": ";
  text += message;
  return text;
}

// FileError(message) as gralven.errors._os_error makes it: of the subclass
// that also derives from the OSError subclass of the error number (none for
// 0), with the OSError attributes set. Without that function,
// FileError(message).
void set_os_error(std::string_view system_text, int errnum, std::string_view path,
                  std::string_view path2) {
  const std::string message = os_error_text(system_text, errnum, path, path2);
  PyObject* module = nullptr;
  PyObject* cls = error_class("FileError", &module);
  if (!cls) {
    Py_XDECREF(module);
    return;
  }
  PyObject* factory = PyObject_GetAttrString(module, "_os_error");
  Py_DECREF(module);
  if (!factory) {
    PyErr_Clear();
    Py_DECREF(cls);
    set_error("FileError", message);
    return;
  }
  PyObject* args[5] = {cls, utf8_text(message), PyLong_FromLong(errnum), path_object(path),
                       path_object(path2)};
  PyObject* instance = nullptr;
  if (args[1] && args[2] && args[3] && args[4])
    instance = PyObject_Vectorcall(factory, args, 5, nullptr);
  for (PyObject* arg : args) Py_XDECREF(arg);
  Py_DECREF(factory);
  if (!instance) return;
  if (!PyExceptionInstance_Check(instance)) {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  } else {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance)), instance);
  }
  Py_DECREF(instance);
}

}  // namespace

nb::python_error error(const char* class_name, std::string_view message) {
  EnsureGil gil;
  set_error(class_name, message);
  return nb::python_error();
}

void raise_os_error(std::string_view message, int errnum, std::string_view path,
                    std::string_view path2) {
  EnsureGil gil;
  set_os_error(message, errnum, path, path2);
  throw nb::python_error();
}

void raise_os_error(int errnum, std::string_view path, std::string_view path2) {
  std::string text = std::strerror(errnum);
  text += " (os error " + std::to_string(errnum) + ")";
  raise_os_error(text, errnum, path, path2);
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

void warn(const std::string& message) {
  if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) throw nb::python_error();
}

}  // namespace gralven::py
