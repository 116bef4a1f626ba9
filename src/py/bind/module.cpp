/*
 * Maintains a module's list of public names, presents classes under the package's name, and makes
 * classes refuse copying and pickling with advice on what to do instead. The refusing methods
 * build their message when called, from the class's saving methods or from what set_transfer
 * recorded, so a transfer may be registered after refuse_copies has run. The recorded transfers,
 * type names and signatures are kept in statics for the life of the process.
 */
#include "py/bind/module.h"

#include <deque>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/error.h"

namespace gralven::py {

void add_name(nb::module_& m, const char* name) {
  PyObject* all = PyObject_GetAttrString(m.ptr(), "__all__");
  if (!all) {
    // Only a missing attribute means the list has yet to be made; other errors are passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    all = PyList_New(0);
    if (!all) throw nb::python_error();
    if (PyObject_SetAttrString(m.ptr(), "__all__", all) != 0) {
      Py_DECREF(all);
      throw nb::python_error();
    }
  }
  // Both ways of getting here own one reference, which the object takes over and drops on every
  // exit below.
  nb::object list = nb::steal(all);
  if (!PyList_Check(all)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyList'",
                 Py_TYPE(all)->tp_name);
    throw nb::python_error();
  }
  PyObject* text = PyUnicode_FromString(name);
  if (!text) throw nb::python_error();
  int failed = PyList_Append(all, text);
  // The list holds its own reference after a successful append, so this one is released either
  // way.
  Py_DECREF(text);
  if (failed != 0) {
    // The pending Python error is cleared because a C++ exception takes its place.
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
  // A deque leaves existing strings where they are when it grows; in a vector they could move and
  // leave earlier tp_name pointers dangling.
  full_names.push_back(std::string("gralven.") + name);
  reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_name = full_names.back().c_str();
}

void set_leak_reports() { nb::set_leak_warnings(kLeakReports); }

namespace {

// (class, how its objects travel), for classes without a saving method.
std::vector<std::pair<nb::object, std::string>>& transfers() {
  // Allocated and never freed, so the class references are not dropped by static destruction, when
  // the interpreter may be gone.
  static auto* list = new std::vector<std::pair<nb::object, std::string>>();
  return *list;
}

bool has_pair(nb::handle cls, const char* save, const char* load) {
  return nb::hasattr(cls, save) && nb::hasattr(cls, load);
}

}  // namespace

void set_transfer(nb::handle cls, std::string how) {
  transfers().emplace_back(nb::borrow(cls), std::move(how));
}

std::string copy_refusal(nb::handle cls, bool pickling) {
  const std::string name = nb::cast<std::string>(cls.attr("__name__"));
  std::string how;
  // Advice is given only when both halves exist, with Parquet ahead of JSON.
  if (has_pair(cls, "to_parquet", "from_parquet")) {
    how = "save it with to_parquet and load it with " + name + ".from_parquet";
  } else if (has_pair(cls, "to_json", "from_json")) {
    how = "save it with to_json and load it with " + name + ".from_json";
  } else {
    // The method resolution order starts with the class itself, so its own entry beats a base's,
    // and the first entry found is kept.
    for (nb::handle base : cls.attr("__mro__")) {
      for (const auto& [known, text] : transfers())
        if (how.empty() && known.is(base)) how = text;
    }
  }
  std::string out =
      std::string(pickling ? "cannot pickle '" : "cannot copy '") + name + "' object: ";
  // For a class Grid with the JSON pair, pickling gives "cannot pickle 'Grid' object: save it with
  // to_json and load it with Grid.from_json, or build it in the worker".
  if (!how.empty()) out += how + ", or ";
  return out + (pickling ? "build it in the worker" : "build a new one");
}

void refuse_copies(nb::handle cls) {
  const std::string name = nb::cast<std::string>(cls.attr("__name__"));
  // Signatures live as long as the methods that bind with them: for the
  // process, also past the destruction of static objects.
  static auto* sigs = new std::deque<Signature>();
  const Signature& reduce = sigs->emplace_back(Signature(name + ".__reduce_ex__")
                                                   .positional_only("protocol")
                                                   .returns("NoReturn"));
  const Signature& copy = sigs->emplace_back(Signature(name + ".__copy__").returns("NoReturn"));
  const Signature& deep = sigs->emplace_back(
      Signature(name + ".__deepcopy__").positional_only("memo").returns("NoReturn"));
  auto refuse = [&cls](const char* method, const Signature& sig, bool pickling) {
    nb::cpp_function_def(
        [&sig, pickling](nb::handle self, nb::args a, nb::kwargs k) -> nb::object {
          // Binding first means a call with wrong arguments gets the argument error instead of the
          // refusal.
          sig.bind(a, k);
          raise_type_error(copy_refusal(self.type(), pickling));
        },
        nb::scope(cls), nb::name(method), nb::is_method(), nb::sig(sig.text().c_str()));
  };
  refuse("__reduce_ex__", reduce, true);
  // Python's copy module tries these two hooks before __reduce_ex__, so the message speaks of
  // copying, not pickling.
  refuse("__copy__", copy, false);
  refuse("__deepcopy__", deep, false);
}

}  // namespace gralven::py
