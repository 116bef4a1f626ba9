/*
 * Turns Python labels, hole ids and domain columns into C++ values and into integer codes numbered
 * by first appearance. label is the core: it maps one Python object to a Label, or to nothing for
 * a missing value, and text, texts and fit_codes build on it. holes goes through NumPy's string
 * conversion instead, so its ids follow NumPy's rules. domain_codes picks the source of the
 * domains and hands it to fit_codes. Python calls that fail either have their error cleared, where
 * a fallback or a message of our own follows, or raise it as nb::python_error.
 */
#include "py/core/labels.h"

#include "py/bind/nb.h"

#include <cmath>
#include <functional>
#include <string>
#include <unordered_map>

#include "py/bind/args.h"
#include "py/bind/error.h"
#include "gralven/util/text.h"

namespace gralven::py {

namespace {

// UTF-8 of a str; lone surrogates become U+FFFD.
std::string lossy_utf8(PyObject* s) {
  Py_ssize_t size = 0;
  if (const char* p = PyUnicode_AsUTF8AndSize(s, &size)) return std::string(p, size);
  PyErr_Clear();
  std::string out;
  const Py_ssize_t n = PyUnicode_GetLength(s);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_ReadChar(s, i);
    // A surrogate has no UTF-8 form, so it is swapped before the length is chosen: U+FFFD then
    // takes the three-byte branch and gives EF BF BD.
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The object's str() for a message; a failing str() is reported through the
// unraisable hook and replaced by a placeholder.
std::string display(nb::handle obj) {
  if (PyObject* s = PyObject_Str(obj.ptr())) {
    nb::object owned = nb::steal(s);
    return lossy_utf8(s);
  }
  // This also clears the pending error, so the type name below is looked up with none set.
  PyErr_WriteUnraisable(obj.ptr());
  PyObject* name = PyType_GetName(Py_TYPE(obj.ptr()));
  if (!name) {
    PyErr_Clear();
    return "<unprintable object>";
  }
  nb::object owned = nb::steal(name);
  return "<unprintable " + lossy_utf8(name) + " object>";
}

// Calls str() on the object, so callers clear any pending Python error first.
[[noreturn]] void not_label(nb::handle obj, std::string_view what) {
  invalid(std::string(what) + " must be strings, finite numbers or booleans, not " + display(obj));
}

// Matched by type name, which needs no NumPy import; NumPy 2 uses the first spelling, earlier
// releases the second.
bool numpy_bool(nb::handle obj) {
  std::string_view type = Py_TYPE(obj.ptr())->tp_name;
  return type == "numpy.bool" || type == "numpy.bool_";
}

// Step 4 of label: an integer within 64 bits, when the object converts.
std::optional<std::int64_t> as_int64(nb::handle obj) {
  // Floats have no __index__, so they leave here and label reads them as doubles.
  if (!PyIndex_Check(obj.ptr())) return std::nullopt;
  PyObject* index = PyNumber_Index(obj.ptr());
  if (!index) {
    PyErr_Clear();
    return std::nullopt;
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  // -1 is also a valid value, so only a pending error marks a failure. Overflow sets no error and
  // is told by its flag.
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  // 2**63 ends here; label then reads it as a double, and it stays a double label.
  if (overflow) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

struct LabelHash {
  std::size_t operator()(const Label& l) const { return std::hash<Label>()(l); }
};

}  // namespace

// The order of the tests matters. Python's bool is a subclass of int, so booleans must be caught
// before as_int64, or True would become the label 1. Integers come before doubles so that large
// 64-bit values keep all their digits.
std::optional<Label> label(nb::handle obj) {
  if (absent(obj)) return std::nullopt;
  PyObject* o = obj.ptr();
  if (PyUnicode_Check(o)) {
    Py_ssize_t size = 0;
    const char* p = PyUnicode_AsUTF8AndSize(o, &size);
    // A str with lone surrogates raises here; replacing them, as messages do, could merge two
    // different labels.
    if (!p) throw nb::python_error();
    return Label(std::string(p, static_cast<std::size_t>(size)));
  }
  if (PyBool_Check(o)) return Label(o == Py_True);
  if (numpy_bool(obj)) {
    int t = PyObject_IsTrue(o);
    if (t < 0) throw nb::python_error();
    return Label(t != 0);
  }
  if (std::optional<std::int64_t> i = as_int64(obj)) return Label(*i);
  const double f = PyFloat_AsDouble(o);
  if (f == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    not_label(obj, "labels");
  }
  // NaN counts as missing, like an absent object, while an infinity is refused.
  if (std::isnan(f)) return std::nullopt;
  if (std::isinf(f)) not_label(obj, "labels");
  const double t = std::trunc(f);
  // Whole doubles become integers so that 3.0 and 3 are one label; 2.5 stays a double. The bound
  // lies just under 2**53 (about 9.007e15), below which a double holds each integer exactly, so
  // the cast loses nothing.
  if (std::fabs(f) < 9e15 && f - t == 0.0) return Label(static_cast<std::int64_t>(t));
  return Label(f);
}

// Different labels can share a text: the integer 1 and the string "1" both give "1".
std::string label_text(const Label& l) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(v);
        } else {
          return util::json_number(v);
        }
      },
      l);
}

std::optional<std::string> text(nb::handle obj) {
  std::optional<Label> l = label(obj);
  if (!l) return std::nullopt;
  return label_text(*l);
}

std::vector<std::optional<std::string>> texts(nb::handle obj, std::string_view name) {
  nb::object source = nb::borrow(obj.is_valid() ? obj : nb::none());
  // to_pylist, which Arrow arrays have, gives plain Python objects that label can read. Only a
  // missing attribute falls back to iterating the object itself.
  PyObject* method = PyObject_GetAttrString(source.ptr(), "to_pylist");
  if (method) {
    nb::object m = nb::steal(method);
    PyObject* list = PyObject_CallNoArgs(method);
    if (!list) throw nb::python_error();
    source = nb::steal(list);
  } else {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
  }
  const std::string message = std::string(name) + " must be a sequence of labels";
  // A str can be iterated, and would otherwise be split into one label per character.
  if (PyUnicode_Check(source.ptr())) invalid(message);
  PyObject* it = PyObject_GetIter(source.ptr());
  if (!it) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    invalid(message);
  }
  nb::object iterator = nb::steal(it);
  std::vector<std::optional<std::string>> out;
  while (PyObject* item = PyIter_Next(it)) {
    nb::object owned = nb::steal(item);
    out.push_back(text(owned));
  }
  // PyIter_Next returns null both at the end and on an error; without this check a failed iterator
  // would pass for a short list.
  if (PyErr_Occurred()) throw nb::python_error();
  return out;
}

std::optional<Holes> holes(nb::handle obj, std::size_t n) {
  if (absent(obj)) return std::nullopt;
  nb::object numpy = nb::module_::import_("numpy");
  // NumPy settles on one type before making text, so [1, 2.5] gives "1.0" and "2.5".
  nb::object list = numpy.attr("asarray")(obj).attr("astype")("str").attr("tolist")();
  const char* shape = "holes must be a 1-D sequence of ids";
  // A scalar's tolist() is a bare str and fails here; a 2-D input gives nested lists, which fail
  // the check on each item.
  if (!PyList_Check(list.ptr())) invalid(shape);
  const auto count = static_cast<std::size_t>(PyList_GET_SIZE(list.ptr()));
  Holes h;
  h.texts.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    PyObject* item = PyList_GET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i));
    if (!PyUnicode_Check(item)) invalid(shape);
    Py_ssize_t size = 0;
    const char* p = PyUnicode_AsUTF8AndSize(item, &size);
    if (!p) throw nb::python_error();
    h.texts.emplace_back(p, static_cast<std::size_t>(size));
  }
  if (count != n)
    invalid("holes: expected " + std::to_string(n) + " values, got " + std::to_string(count));
  // The keys are views into h.texts, which must not change while the map is in use. Ids a, b, a
  // get the codes 0, 1, 0.
  std::unordered_map<std::string_view, std::uint32_t> seen;
  h.codes.reserve(count);
  for (const std::string& t : h.texts) {
    auto [pos, inserted] = seen.try_emplace(t, static_cast<std::uint32_t>(seen.size()));
    h.codes.push_back(pos->second);
  }
  return h;
}

// Takes one label for all n rows or an iterable with one per row. The mask applies only when it
// has n entries; a row it marks gets kUnusedCode.
DomainCodes fit_codes(nb::handle domains, std::size_t n, Unused unused) {
  std::vector<std::optional<Label>> items;
  auto read = [&](nb::handle item) {
    std::optional<Label> l = label(item);
    if (!l) not_label(item, "domain labels");
    items.push_back(std::move(l));
  };
  // A str is one label, not a sequence of characters. An object that gives no iterator is also
  // read as a single label.
  PyObject* it = PyUnicode_Check(domains.ptr()) ? nullptr : PyObject_GetIter(domains.ptr());
  if (!it) {
    PyErr_Clear();
    read(domains);
    DomainCodes one;
    one.labels.push_back(*std::move(items.front()));
    one.codes.assign(n, 0);
    if (unused.size() == n)
      for (std::size_t r = 0; r < n; ++r)
        if (unused[r]) one.codes[r] = kUnusedCode;
    return one;
  }
  nb::object iterator = nb::steal(it);
  const bool masked = unused.size() == n;
  while (PyObject* item = PyIter_Next(it)) {
    nb::object owned = nb::steal(item);
    const std::size_t r = items.size();
    // The label of an unused row is not looked at, so a missing one is accepted there. The test r
    // < n keeps the mask in range when the iterable is too long.
    if (masked && r < n && unused[r])
      items.emplace_back();
    else
      read(owned);
  }
  if (PyErr_Occurred()) throw nb::python_error();
  if (items.size() != n)
    invalid("domains: expected " + std::to_string(n) + " values, got " +
            std::to_string(items.size()));
  DomainCodes out;
  out.codes.reserve(n);
  std::unordered_map<Label, std::uint32_t, LabelHash> seen;
  for (std::optional<Label>& l : items) {
    if (!l) {
      out.codes.push_back(kUnusedCode);
      continue;
    }
    auto [pos, inserted] = seen.try_emplace(*l, static_cast<std::uint32_t>(out.labels.size()));
    // The map holds its own copy of the key, so the label can be moved out. Labels a, 3, 3.0 give
    // the codes 0, 1, 1 and two entries in labels.
    if (inserted) out.labels.push_back(*std::move(l));
    out.codes.push_back(pos->second);
  }
  return out;
}

DomainCodes domain_codes(nb::handle container, nb::handle domains, nb::handle domain_column,
                         std::size_t n) {
  const bool by_values = !absent(domains), by_column = !absent(domain_column);
  // Equal flags mean both were given or neither, and either case is refused.
  if (by_values == by_column) invalid("give one of domains or domain_column");
  if (by_values) return fit_codes(domains, n);
  const std::string name = to_str(domain_column, "domain_column");
  nb::object column = named(absent(container) ? nb::handle() : container, name, "domain_column");
  return fit_codes(column, n);
}

nb::object label_object(const Label& l) {
  return std::visit([](const auto& v) -> nb::object { return nb::cast(v); }, l);
}

}  // namespace gralven::py
