/*
 * Converts the Python arguments of a call into C++ numbers, texts, vectors and rows, and hands C++
 * results back as NumPy arrays. An array argument goes through numpy.asarray into a Buffer, whose
 * dimensions and element type are checked before the values are copied; a text may instead name a
 * column of a container. Failures leave as Python exceptions, in many cases with a note naming the
 * parameter. Column lookups and tables read as coordinates are recorded per call in CallNotes, and
 * whichever of the two comes second for the same container is refused, so the check holds in
 * either order.
 */
#include "py/bind/args.h"

#include "py/bind/nb.h"
#include <utf8proc.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "py/bind/buffer.h"
#include "py/bind/error.h"
#include "gralven/util/text.h"

namespace gralven::py {

namespace {

// --- texts ------------------------------------------------------------------

std::string_view utf8(nb::handle str) {
  Py_ssize_t size = 0;
  // The bytes belong to the str object, which caches its UTF-8 form, so the view is valid while
  // that object lives. A text with lone surrogates has no UTF-8 form and raises here.
  const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
  if (!data) throw nb::python_error();
  return {data, static_cast<std::size_t>(size)};
}

// Decodes to one code point per element, so that lengths and distances count characters and not
// bytes: "né" has 3 bytes but gives 2 elements. Each pass takes at least one byte, so malformed
// input ends the loop too.
std::vector<utf8proc_int32_t> scalars(std::string_view text) {
  std::vector<utf8proc_int32_t> out;
  out.reserve(text.size());
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &c);
    if (n <= 0) {  // not UTF-8: take the byte as it is
      c = *p;
      n = 1;
    }
    out.push_back(c);
    p += n;
    left -= n;
  }
  return out;
}

// The category settles the ordinary letters; the fallback adds characters of other categories that
// still have a case mapping, such as Roman numeral signs.
bool cased(utf8proc_int32_t c) {
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
      return true;
    default:
      return utf8proc_islower(c) || utf8proc_isupper(c);
  }
}

// Characters that the final-sigma test in lower() looks past: marks, format characters, modifiers,
// and punctuation found inside words such as the apostrophe and the full stop.
bool case_ignorable(utf8proc_int32_t c) {
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      break;
  }
  switch (c) {
    case '\'': case '.': case ':': case 0xB7: case 0x387: case 0x5F4: case 0x2018:
    case 0x2019: case 0x2024: case 0xFE13: case 0xFE52: case 0xFE55: case 0xFF07:
    case 0xFF0E: case 0xFF1A:
      return true;
    default:
      return false;
  }
}

// Full Unicode lower-casing: the simple mappings, the one unconditional
// multi-character mapping (capital I with dot above) and the final sigma.
std::vector<utf8proc_int32_t> lower(std::string_view text) {
  std::vector<utf8proc_int32_t> in = scalars(text);
  std::vector<utf8proc_int32_t> out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    utf8proc_int32_t c = in[i];
    // One code point becomes two here, so the result can be longer than the input and indices into
    // `in` and `out` need not agree.
    if (c == 0x130) {
      out.push_back('i');
      out.push_back(0x307);
      continue;
    }
    // A capital sigma takes the final form when a cased character stands before it and none after,
    // ignorable characters skipped. In "ΟΔΟΣ" the last letter has Ο before and nothing after, so
    // it becomes ς; in "ΣΑ" nothing stands before, so it becomes σ.
    if (c == 0x3A3) {
      bool before = false;
      // The test comes before the decrement, so the scan starts at i - 1 and for i = 0 ends at
      // once without using a wrapped index.
      for (std::size_t j = i; j-- > 0;) {
        if (case_ignorable(in[j])) continue;
        before = cased(in[j]);
        break;
      }
      bool after = false;
      for (std::size_t j = i + 1; j < in.size(); ++j) {
        if (case_ignorable(in[j])) continue;
        after = cased(in[j]);
        break;
      }
      out.push_back(before && !after ? 0x3C2 : 0x3C3);
      continue;
    }
    out.push_back(utf8proc_tolower(c));
  }
  return out;
}

std::size_t edit_distance(std::span<const utf8proc_int32_t> a,
                          std::span<const utf8proc_int32_t> b) {
  // Levenshtein distance with a single row: after i characters of `a`, row[j] is the distance from
  // them to the first j characters of `b`. For "ab" against "ac" the row goes 0 1 2, then 1 0 1,
  // then 2 1 1, and the last entry, 1, is the result.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Keeps the previous row's entry at j - 1, which the loop has overwritten by the time the
    // substitution cost needs it.
    std::size_t diagonal = row[0];
    row[0] = i + 1;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      row[j] = std::min({diagonal + (a[i] == b[j - 1] ? 0 : 1), row[j - 1] + 1, above + 1});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string needs_container(std::string_view what, std::string_view column_name) {
  std::string m(what);
  m += " names column ";
  m += util::quoted(column_name);
  m += "; that needs a container";
  return m;
}

std::string expected_values(std::string_view name, std::size_t expected, std::size_t actual) {
  std::string m(name);
  m += ": expected " + std::to_string(expected) + " values, got " + std::to_string(actual);
  return m;
}

std::string with_name(std::string_view name, std::string_view rest) {
  std::string m(name);
  m += rest;
  return m;
}

// --- NumPy ------------------------------------------------------------------


void copy_strided(const char* src, std::size_t n, Py_ssize_t stride, double* dst) {
  // Contiguous doubles are copied in one block. With n = 0 the copy is skipped, since memcpy must
  // not be given a null pointer even for zero bytes.
  if (stride == static_cast<Py_ssize_t>(sizeof(double))) {
    if (n) std::memcpy(dst, src, n * sizeof(double));
    return;
  }
  // The stride is signed and may be negative: a reversed view has stride -8, so element 1 lies 8
  // bytes before src. Copying by memcpy also allows elements that are not aligned for double.
  for (std::size_t i = 0; i < n; ++i) std::memcpy(dst + i, src + stride * static_cast<Py_ssize_t>(i), sizeof(double));
}

// A NumPy array taking over `values`; NumPy sees elements of type E (bool
// over one byte per flag).
template <int Ndim, class T, class E = T>
nb::object numpy_array(std::vector<T>&& values, const std::size_t (&shape)[Ndim]) {
  static_assert(sizeof(E) == sizeof(T));
  // The vector moves to the heap because its buffer must outlive this call; the array refers to
  // that buffer without copying it.
  auto owned = std::make_unique<std::vector<T>>(std::move(values));
  T* data = owned->data();
  // The capsule deletes the vector when the last array using it goes away. The unique_ptr lets go
  // after the capsule exists, so a failure to create the capsule still frees the vector.
  nb::capsule owner(owned.get(), [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
  owned.release();
  return nb::ndarray<nb::numpy, E>(reinterpret_cast<E*>(data), Ndim, shape, owner).cast();
}

}  // namespace

// --- single parameters ---------------------------------------------------------

void add_note_text(const nb::python_error& e, std::string_view note) {
  // Adding a note is best effort: a failure on the way is cleared and the note dropped, so the
  // error in `e` reaches the caller and is not replaced by a second one.
  PyObject* exc = e.value().ptr();
  if (!exc) return;
  // With "replace", bytes that are not UTF-8 become replacement characters instead of costing the
  // whole note.
  PyObject* text = PyUnicode_DecodeUTF8(note.data(), static_cast<Py_ssize_t>(note.size()), "replace");
  if (!text) {
    PyErr_Clear();
    return;
  }
  // A note carried already (a conversion nested in another for the same
  // parameter) is not added again.
  if (PyObject* notes = PyObject_GetAttrString(exc, "__notes__")) {
    const int present = PyList_Check(notes) ? PySequence_Contains(notes, text) : 0;
    Py_DECREF(notes);
    // A negative result means that a comparison failed; it is handled like a note already present,
    // and nothing is added.
    if (present != 0) {
      if (present < 0) PyErr_Clear();
      Py_DECREF(text);
      return;
    }
  } else {
    // An exception has no __notes__ until its first note, so the failed lookup is the ordinary
    // case and must be cleared before the next call into the interpreter.
    PyErr_Clear();
  }
  // Interpreters whose exceptions lack add_note end here, and the exception goes on without the
  // note.
  PyObject* method = PyObject_GetAttrString(exc, "add_note");
  if (!method) {
    Py_DECREF(text);
    PyErr_Clear();
    return;
  }
  PyObject* r = PyObject_CallOneArg(method, text);
  Py_XDECREF(r);
  Py_DECREF(text);
  Py_DECREF(method);
  if (!r) PyErr_Clear();
}

void add_note(const nb::python_error& e, std::string_view param) {
  add_note_text(e, "while processing '" + std::string(param) + "'");
}

namespace {
// Throws the pending Python exception with the parameter's note.
[[noreturn]] void fail_with_note(std::string_view param) {
  // The constructor takes the pending exception out of the interpreter, so an error must be set
  // when this is called. The calls made by add_note then start with a clear error indicator.
  nb::python_error e;
  add_note(e, param);
  throw e;
}
}  // namespace

void not_instance(nb::handle value, std::string_view expected, std::string_view param) {
  std::string m;
  // A null handle, an argument that was not given, reads the same as None in the message.
  if (!value.is_valid() || value.is_none()) {
    m = "'None' is not an instance of '";
  } else {
    PyObject* type_name = PyType_GetName(Py_TYPE(value.ptr()));
    if (!type_name) throw nb::python_error();
    // Holds the type's name while utf8() gives a view into it.
    nb::object owner = nb::steal(type_name);
    m = "'";
    m += utf8(type_name);
    m += "' object is not an instance of '";
  }
  m += expected;
  m += '\'';
  PyErr_SetString(PyExc_TypeError, m.c_str());
  fail_with_note(param);
}

double to_float(nb::handle value, std::string_view param) {
  double v = PyFloat_AsDouble(value.ptr());
  // -1.0 is a legal value as well as the error mark, so the error indicator decides between them.
  if (v == -1.0 && PyErr_Occurred()) fail_with_note(param);
  return v;
}

namespace {

// Bounds of integer ranges as the messages write them: powers of two from
// 2^16 up as such ("2^32", "-2^63", "2^63 - 1"), smaller ones in digits.
bool written_as_power(std::uint64_t x) {
  return x >= (std::uint64_t{1} << 16) && std::has_single_bit(x);
}

std::string power_text(std::uint64_t x) {
  return written_as_power(x) ? "2^" + std::to_string(std::countr_zero(x)) : std::to_string(x);
}

std::string range_text(std::int64_t low, std::int64_t high) {
  // The magnitude is formed in unsigned arithmetic, because negating the lowest int64 would
  // overflow: it gives 2^63 and the text "-2^63".
  const std::string low_text =
      low < 0 ? "-" + power_text(std::uint64_t{0} - static_cast<std::uint64_t>(low))
              : std::to_string(low);
  // Adding 1 as unsigned keeps the highest int64 from overflowing: it gives 2^63 and the text
  // "2^63 - 1". A high of 100 gives 101, which is no power of two, so "100" is written.
  const std::uint64_t above = static_cast<std::uint64_t>(high) + 1;
  const std::string high_text =
      high >= 0 && written_as_power(above) ? power_text(above) + " - 1" : std::to_string(high);
  return "an integer from " + low_text + " to " + high_text;
}

// OverflowError "{param} must be {range}, got {value}", with the
// parameter's note, for an integer that the interpreter converted but the
// range does not hold.
[[noreturn]] void out_of_range(nb::handle integer, std::string_view param, std::string_view range) {
  std::string m(param);
  m += " must be ";
  m += range;
  // Digits past the interpreter's limit for str() leave the value out.
  if (PyObject* text = PyObject_Str(integer.ptr())) {
    nb::object owner = nb::steal(text);
    m += ", got ";
    m += utf8(text);
  } else {
    PyErr_Clear();
  }
  PyErr_SetString(PyExc_OverflowError, m.c_str());
  fail_with_note(param);
}

// The integer of __index__. A value that is no integer (a float, a text,
// None, an array of several values) raises TypeError "{param} must be
// {range}, not {type}", with the note: the interpreter's own text names no
// argument. Other failures of __index__ pass with the note. `range()`
// gives the range's text, built only for a message.
template <class Range>
nb::object index_of(nb::handle value, std::string_view param, Range&& range) {
  PyObject* index = PyNumber_Index(value.ptr());
  if (index) return nb::steal(index);
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) fail_with_note(param);
  PyErr_Clear();
  std::string m(param);
  m += " must be ";
  m += range();
  m += ", not ";
  if (value.is_none()) {
    m += "None";
  } else {
    m += Py_TYPE(value.ptr())->tp_name;
  }
  PyErr_SetString(PyExc_TypeError, m.c_str());
  fail_with_note(param);
}

std::string unsigned_range(std::uint64_t high) {
  // For the highest uint64, high + 1 would wrap to 0, so its text is written out. Otherwise the
  // bound is shown exclusive: 99 reads "below 100" and 2^32 - 1 reads "below 2^32".
  const std::string below = high == std::numeric_limits<std::uint64_t>::max()
                                ? std::string("2^64")
                                : power_text(high + 1);
  return "a non-negative integer below " + below;
}

}  // namespace

std::int64_t to_int(nb::handle value, std::string_view param, std::int64_t low,
                    std::int64_t high) {
  const auto range = [&] { return range_text(low, high); };
  const nb::object index = index_of(value, param, range);
  int overflow = 0;
  // An integer too large for long long gives -1 with `overflow` set and no Python error, so the
  // error test and the range test below are both needed.
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) fail_with_note(param);
  if (overflow != 0 || v < low || v > high) out_of_range(index, param, range());
  return v;
}

std::uint64_t to_unsigned(nb::handle value, std::string_view param, std::uint64_t high) {
  const auto range = [&] { return unsigned_range(high); };
  const nb::object index = index_of(value, param, range);
  int overflow = 0;
  // The signed reading settles the sign first. Values from 0 to 2^63 - 1 are taken from it, those
  // above overflow upwards and are read again as unsigned, and negative ones leave `u` empty.
  const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) fail_with_note(param);
  std::optional<unsigned long long> u;
  if (overflow == 0 && v >= 0) {
    u = static_cast<unsigned long long>(v);
  } else if (overflow > 0) {
    const unsigned long long big = PyLong_AsUnsignedLongLong(index.ptr());
    if (big == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      // From 2^64 up the unsigned reading fails as well. Its error is dropped, so that
      // out_of_range can report the parameter, the range and the value.
      PyErr_Clear();
    } else {
      u = big;
    }
  }
  if (!u || *u > high) out_of_range(index, param, range());
  return *u;
}

std::optional<std::uint64_t> unsigned_or_none(nb::handle value) {
  nb::object index = nb::steal(PyNumber_Index(value.ptr()));
  // Nothing is raised from here: a value that is no integer, a negative one and one from 2^64 up
  // all give nullopt. True and False pass as 1 and 0, because bool has __index__.
  if (!index.is_valid()) {
    PyErr_Clear();
    return std::nullopt;
  }
  const unsigned long long u = PyLong_AsUnsignedLongLong(index.ptr());
  if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(u);
}

namespace {
// An array of one or more dimensions is values, never one number, even when
// it holds a single element that the interpreter would convert.
bool array_like(nb::handle value) {
  // Plain floats and integers are answered without an attribute lookup.
  if (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr())) return false;
  PyObject* ndim = PyObject_GetAttrString(value.ptr(), "ndim");
  if (!ndim) {
    PyErr_Clear();
    return false;
  }
  // An `ndim` that is no integer counts as 0, and so does a zero-dimensional array, which stands
  // for a single number.
  long n = PyLong_Check(ndim) ? PyLong_AsLong(ndim) : 0;
  Py_DECREF(ndim);
  if (n == -1 && PyErr_Occurred()) PyErr_Clear();
  return n > 0;
}
}  // namespace

namespace {
bool numpy_bool(nb::handle value) {
  // The type is recognised by either of the two names NumPy has used for it, which needs no import
  // of NumPy.
  const std::string_view type = Py_TYPE(value.ptr())->tp_name;
  return type == "numpy.bool" || type == "numpy.bool_";
}
}  // namespace

bool is_integer(nb::handle value) {
  // bool is a subclass of int, so it has to be refused before the integer check below would accept
  // it.
  if (!value.is_valid() || PyBool_Check(value.ptr())) return false;
  if (PyLong_Check(value.ptr())) return true;
  return PyIndex_Check(value.ptr()) && !numpy_bool(value) && !array_like(value);
}

bool is_real(nb::handle value) {
  if (!value.is_valid() || PyBool_Check(value.ptr())) return false;
  if (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr())) return true;
  if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) ||
      PyComplex_Check(value.ptr()) || numpy_bool(value) || array_like(value))
    return false;
  if (PyIndex_Check(value.ptr())) return true;
  // Looks at the type's float slot without calling it, so no conversion runs here. This is how a
  // decimal.Decimal, which has no __index__, is accepted.
  const PyNumberMethods* number = Py_TYPE(value.ptr())->tp_as_number;
  if (!number || !number->nb_float) return false;
  // NumPy's complex scalars convert only with a warning and lose their
  // imaginary part.
  const std::string_view type = Py_TYPE(value.ptr())->tp_name;
  // rfind with position 0 tests the start of the name, so numpy.complex64 and numpy.complex128 are
  // both refused.
  return type.rfind("numpy.complex", 0) != 0;
}

bool to_bool(nb::handle value, std::string_view param) {
  // Truthiness is not enough for a flag: apart from Python's bool and NumPy's bool scalar, values
  // such as 0, 1 or "yes" end in the TypeError below.
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
  if (value.is_valid() && numpy_bool(value)) {
    int t = PyObject_IsTrue(value.ptr());
    if (t < 0) fail_with_note(param);
    return t != 0;
  }
  not_instance(value, "bool", param);
}

std::string_view utf8_view(nb::handle str) { return utf8(str); }

std::optional<double> float_or_none(nb::handle value) {
  if (!value.is_valid() || value.is_none() || PyUnicode_Check(value.ptr())) return std::nullopt;
  const double x = PyFloat_AsDouble(value.ptr());
  if (x == -1.0 && PyErr_Occurred()) {
    // KeyboardInterrupt and SystemExit do not derive from Exception; they pass on instead of
    // reading as "no number".
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    PyErr_Clear();
    return std::nullopt;
  }
  return x;
}

std::string to_str(nb::handle value, std::string_view param) {
  if (!value.is_valid() || !PyUnicode_Check(value.ptr())) not_instance(value, "str", param);
  // Encoding can still fail for a real str that holds lone surrogates. The result is a copy, so it
  // does not depend on the Python object.
  return std::string(processing(param, [&] { return utf8(value); }));
}

std::vector<nb::object> sequence_list(nb::handle sequence) {
  const Py_ssize_t n = PySequence_Size(sequence.ptr());
  if (n < 0) throw nb::python_error();
  std::vector<nb::object> items;
  items.reserve(static_cast<std::size_t>(n));
  // The size was read once before the loop. If the sequence gets shorter while its items are
  // fetched, PySequence_GetItem fails and that error is passed on.
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(sequence.ptr(), i);
    if (!item) throw nb::python_error();
    items.push_back(nb::steal(item));
  }
  return items;
}

namespace {
std::vector<PyTypeObject*>& keyed_types() {
  // One list for the whole process, created at first use.
  static std::vector<PyTypeObject*> types;
  return types;
}

bool keyed(nb::handle value) {
  // Instances of subclasses match as well as those of the registered types.
  for (PyTypeObject* t : keyed_types())
    if (PyObject_TypeCheck(value.ptr(), t)) return true;
  return false;
}

bool has_attr(nb::handle value, const char* name) {
  const int r = PyObject_HasAttrString(value.ptr(), name);
  return r > 0;
}

}  // namespace

bool array_interface(nb::handle value) {
  return PyObject_CheckBuffer(value.ptr()) || has_attr(value, "__array__") ||
         has_attr(value, "__array_interface__") || has_attr(value, "__array_struct__");
}

void keyed_by_name(nb::handle cls) {
  // Only the pointer is kept, without a reference, so the class has to live as long as values are
  // tested against the list.
  keyed_types().push_back(reinterpret_cast<PyTypeObject*>(cls.ptr()));
}

bool is_sequence(nb::handle value) {
  // str and bytes follow the sequence protocol but are single values here. Classes with
  // __getitem__ can pass PySequence_Check too, which is why the types registered as keyed by name
  // are excluded separately.
  return value.is_valid() && !PyUnicode_Check(value.ptr()) && !PyBytes_Check(value.ptr()) &&
         PySequence_Check(value.ptr()) && !keyed(value);
}

std::vector<nb::object> sequence_arg(nb::handle value, std::string_view param,
                                     std::string_view expected) {
  if (!is_sequence(value)) not_instance(value, expected, param);
  return sequence_list(value);
}

nb::object numpy_array(nb::handle obj, const char* dtype, std::string_view name,
                       std::string_view accepts, std::string_view param) {
  // An instance of a bound class without an array protocol is refused before NumPy sees it, so
  // that the message can name the argument and what it accepts.
  if (obj.is_valid() && nb::inst_check(obj) && !array_interface(obj)) {
    PyObject* type_name = PyType_GetName(Py_TYPE(obj.ptr()));
    if (!type_name) throw nb::python_error();
    nb::object owner = nb::steal(type_name);
    std::string m(name);
    m += " must be ";
    m += accepts;
    m += ", not ";
    m += utf8(type_name);
    PyErr_SetString(PyExc_TypeError, m.c_str());
    // An empty `param` means that the error goes out without a note.
    if (param.empty()) throw nb::python_error();
    fail_with_note(param);
  }
  nb::object numpy = nb::module_::import_("numpy");
  // A null handle is read as None. With dtype float64 NumPy turns None into a zero-dimensional
  // NaN, which the dimension checks of floats() and rows() then refuse.
  nb::handle value = obj.is_valid() ? obj : nb::none();
  if (!dtype) return numpy.attr("asarray")(value);
  return numpy.attr("asarray")(value, dtype);
}

// --- borrowing -------------------------------------------------------------------

BusyGuard::BusyGuard(BusyFlag& flag) : flag_(flag) {
  // The state is 0 when free, -1 when held exclusively, and otherwise the number of shared
  // holders. A flag that is not free raises at once instead of waiting, and since the constructor
  // throws, the guard's destructor does not run for a hold it never got.
  int expected = 0;
  if (!flag.state_.compare_exchange_strong(expected, -1, std::memory_order_acq_rel))
    raise_builtin(PyExc_RuntimeError, "Already borrowed");
}

SharedGuard::SharedGuard(BusyFlag& flag) : flag_(flag) {
  int s = flag.state_.load(std::memory_order_acquire);
  // A failed exchange loads the current state into `s`, so each retry tests again for an exclusive
  // holder. Two shared guards take the state from 0 to 1 to 2.
  do {
    if (s < 0) raise_builtin(PyExc_RuntimeError, "Already mutably borrowed");
  } while (!flag.state_.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel));
}

// --- numbers and arrays -----------------------------------------------------------

std::vector<double> floats(nb::handle obj, std::string_view name) {
  nb::object array = numpy_array(obj, "float64", name, "a 1-D numeric array", name);
  Buffer view(array);
  // asarray also accepts single numbers and nested lists, so the shape is checked after the
  // conversion: 5.0 has no dimension and [[1, 2]] has two, and both are refused.
  if (view.ndim() != 1 || !view.holds('d')) invalid(with_name(name, " must be a 1-D numeric array"));
  std::vector<double> out(view.shape(0));
  copy_strided(view.data(), out.size(), view.stride(0), out.data());
  return out;
}

std::vector<double> finite(nb::handle obj, std::string_view name) { return finite(obj, name, {}); }

std::vector<double> finite(nb::handle obj, std::string_view name,
                           std::span<const std::uint8_t> unused) {
  std::vector<double> v = floats(obj, name);
  // A mask counts when it has one flag per value. The empty mask passed by the shorter overload
  // therefore leaves all values to be checked.
  const bool masked = unused.size() == v.size();
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (masked && unused[i]) {
      // Whatever an unused entry held is replaced by NaN, so a leftover number there cannot pass
      // for data. For the other entries the negated comparison refuses NaN too, as comparing with
      // NaN is false.
      v[i] = std::numeric_limits<double>::quiet_NaN();
    } else if (!(std::fabs(v[i]) < INFINITY)) {
      invalid(with_name(name, " must be finite; drop missing values first"));
    }
  }
  return v;
}

std::optional<std::vector<double>> optional_finite(nb::handle obj, std::string_view name) {
  if (absent(obj)) return std::nullopt;
  return finite(obj, name);
}

std::vector<bool> bools(nb::handle obj, std::string_view name) {
  // The conversion to bool accepts numbers as well, non-zero being true: [0, 2] reads as false,
  // true.
  nb::object array = numpy_array(obj, "bool", name, "a 1-D boolean array", name);
  Buffer view(array);
  if (view.ndim() != 1 || !view.holds('?')) invalid(with_name(name, " must be a 1-D boolean array"));
  std::vector<bool> out(view.shape(0));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = view.data()[view.stride(0) * static_cast<Py_ssize_t>(i)] != 0;
  return out;
}

Rows rows(nb::handle obj, std::string_view name) {
  if (obj.is_valid() && is_table(obj)) return table_rows(obj);
  nb::object array = numpy_array(obj, "float64", name, "a 2-D numeric array", name);
  Buffer view(array);
  if (view.ndim() != 2 || !view.holds('d')) invalid(with_name(name, " must be a 2-D numeric array"));
  Rows out(view.shape(0));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].resize(view.shape(1));
    // Both strides are used, so the memory order of the array does not matter. A 2 × 3 array in
    // column order has strides 8 and 16: row 1 starts at byte 8 and its values lie at bytes 8, 24
    // and 40.
    copy_strided(view.data() + view.stride(0) * static_cast<Py_ssize_t>(i), out[i].size(),
                 view.stride(1), out[i].data());
  }
  return out;
}

Point triple(std::span<const double> values, std::string_view name, double third) {
  if (values.size() == 3) return {values[0], values[1], values[2]};
  // Two values are a point in the plane, and the caller's `third` fills the last coordinate.
  if (values.size() == 2) return {values[0], values[1], third};
  invalid(with_name(name, " needs 2 or 3 values"));
}

Point triple(nb::handle values, std::string_view name, double third) {
  std::vector<double> v = floats(values, name);
  return triple(std::span<const double>(v), name, third);
}

// --- columns ---------------------------------------------------------------------

namespace {
// Notes the column lookup in the current call; refused when the container
// was read as the call's coordinates (note_coordinates).
void note_column(nb::handle container, std::string_view column_name, std::string_view what);
// The column names of `obj`, or none where it lists none.
std::optional<std::vector<std::string>> listed_columns(nb::handle obj);
}  // namespace

// A text is looked up in the container; another value is taken as the column itself, and then the
// container is not touched.
nb::object column(nb::handle container, nb::handle value, std::string_view name) {
  if (value.is_valid() && PyUnicode_Check(value.ptr()))
    return named(container, utf8(value), name);
  return nb::borrow(value.is_valid() ? value : nb::none());
}

nb::object named(nb::handle container, std::string_view column_name, std::string_view what) {
  if (absent(container)) invalid(needs_container(what, column_name));
  nb::str key(column_name.data(), column_name.size());
  PyObject* found = PyObject_GetItem(container.ptr(), key.ptr());
  if (found) {
    nb::object column = nb::steal(found);
    // Recorded after the lookup has succeeded, so a missing column leaves no entry. If the
    // container was already read as coordinates this throws, and the column just fetched is
    // released.
    note_column(container, column_name, what);
    return column;
  }
  // Interrupts and exits are not lookup failures.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
  if (PyErr_ExceptionMatches(PyExc_KeyError)) {
    PyErr_Clear();
    std::vector<std::string> names;
    // The names serve the message alone. If they cannot be listed the column is still reported as
    // missing, with an empty list; interrupts pass through.
    try {
      names = column_names(container);
    } catch (const nb::python_error& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
    throw missing(column_name, names);
  }
  // A frame may answer a missing column with an error of its own (polars):
  // it is a container all the same when it lists its columns.
  PyErr_Clear();
  if (std::optional<std::vector<std::string>> names = listed_columns(container))
    if (std::find(names->begin(), names->end(), column_name) == names->end())
      throw missing(column_name, *names);
  // Reached by objects that are no containers of columns, such as a list, which answers a text key
  // with TypeError and lists no names, and by those that list the column but fail to give it.
  invalid(needs_container(what, column_name));
}

// --- tables given as coordinates ---------------------------------------------------

const std::string_view kCoordinatesTableHint =
    "give PointSet.from_table(table, x=..., y=...) as the coordinates";

namespace {

[[noreturn]] void column_of_coordinates(std::string_view what, std::string_view column_name) {
  std::string m(what);
  m += " names column ";
  m += util::quoted(column_name);
  m += " of the coordinates table, whose every column is a coordinate; ";
  m += kCoordinatesTableHint;
  invalid(m);
}

std::optional<std::vector<std::string>> listed_columns(nb::handle obj) {
  try {
    return column_names(obj);
  } catch (const nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return std::nullopt;
  }
}

// A text argument of the call `b` that names one of the columns `names`:
// (argument name, column name). Only a text given as the argument itself
// counts: the texts of a list are labels as often as column names.
std::optional<std::pair<std::string, std::string>> text_naming_column(
    const Bound& b, const std::vector<std::string>& names) {
  auto check = [&](std::string_view param,
                   nb::handle v) -> std::optional<std::pair<std::string, std::string>> {
    if (!v.is_valid() || !PyUnicode_Check(v.ptr())) return std::nullopt;
    const std::string_view text = utf8(v);
    if (std::find(names.begin(), names.end(), text) == names.end()) return std::nullopt;
    return std::pair{std::string(param), std::string(text)};
  };
  // The declared parameters are searched first, then the extra keyword arguments; the first match
  // is the one reported.
  for (std::size_t i = 0; i < b.size(); ++i)
    if (auto hit = check(b.signature().param(i).name, b[i])) return hit;
  for (const auto& [key, value] : b.extra())
    if (auto hit = check(utf8(key), value)) return hit;
  return std::nullopt;
}

// A table: a dict of arrays, a Table, or an object exporting one (an Arrow
// table, record batch or stream, a data frame: pandas, polars, pyarrow).
bool table_like(nb::handle obj) {
  if (!obj.is_valid() || obj.is_none()) return false;
  // Frames are recognised by the exchange methods they offer, so none of their libraries has to be
  // imported.
  return PyDict_Check(obj.ptr()) || is_table(obj) || has_attr(obj, "__arrow_c_stream__") ||
         has_attr(obj, "__arrow_c_array__") || has_attr(obj, "__dataframe__");
}

}  // namespace

bool note_coordinates(nb::handle obj) {
  // The result tells the caller whether `obj` is a table; with no call being tracked, the checks
  // below are skipped.
  if (!table_like(obj)) return false;
  Bound* call = CallNotes::innermost();
  if (!call) return true;
  // Covers a column looked up before the coordinates were read. Containers are compared by
  // identity, so an equal copy of the table is not refused.
  for (const auto& l : CallNotes::lookups(*call))
    if (l.container == obj.ptr()) column_of_coordinates(l.what, l.column);
  // A dict or a Table lists its columns at no cost: a text argument naming
  // one of them is refused too, whether or not the call looks it up here.
  if (PyDict_Check(obj.ptr()) || is_table(obj)) {
    if (std::optional<std::vector<std::string>> names = listed_columns(obj))
      if (auto hit = text_naming_column(*call, *names))
        column_of_coordinates(hit->first, hit->second);
  }
  // Lets note_column refuse a lookup in the same table later in this call. The pointer is kept
  // without a reference and serves for comparison.
  CallNotes::tables(*call).push_back(obj.ptr());
  return true;
}

namespace {
void note_column(nb::handle container, std::string_view column_name, std::string_view what) {
  Bound* call = CallNotes::innermost();
  if (!call || !table_like(container)) return;
  for (PyObject* table : CallNotes::tables(*call))
    if (table == container.ptr()) column_of_coordinates(what, column_name);
  // Kept for note_coordinates, which may read this same container as coordinates later in the
  // call.
  CallNotes::lookups(*call).push_back(
      {container.ptr(), std::string(what), std::string(column_name)});
}
}  // namespace

std::vector<std::string> column_names(nb::handle obj) {
  nb::object source;
  // The names come from the object's `attributes` if it has them, otherwise from the object
  // itself. There `column_names` is tried first, as on an Arrow table, then `keys()`, as on a dict
  // or a pandas frame, then `columns`.
  if (PyObject* attributes = PyObject_GetAttrString(obj.ptr(), "attributes")) {
    source = nb::steal(attributes);
  } else {
    PyErr_Clear();
    source = nb::borrow(obj);
  }
  nb::object names;
  if (PyObject* listed = PyObject_GetAttrString(source.ptr(), "column_names")) {
    names = nb::steal(listed);
  } else {
    PyErr_Clear();
    PyObject* keys = PyObject_CallMethod(source.ptr(), "keys", nullptr);
    // A polars frame has neither, only its list of columns.
    if (!keys && PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      keys = PyObject_GetAttrString(source.ptr(), "columns");
    }
    if (!keys) throw nb::python_error();
    names = nb::steal(keys);
  }
  PyObject* it = PyObject_GetIter(names.ptr());
  if (!it) throw nb::python_error();
  nb::object iterator = nb::steal(it);
  std::vector<std::string> out;
  while (PyObject* item = PyIter_Next(it)) {
    nb::object owned = nb::steal(item);
    // Names must be texts: a frame with integer labels raises TypeError here instead of having
    // them converted.
    if (!PyUnicode_Check(item)) {
      PyObject* type_name = PyType_GetName(Py_TYPE(item));
      if (!type_name) throw nb::python_error();
      nb::object tn = nb::steal(type_name);
      raise_type_error("'" + std::string(utf8(type_name)) + "' object is not an instance of 'str'");
    }
    out.emplace_back(utf8(item));
  }
  // PyIter_Next returns null both at the end and on failure, so the error indicator has to be
  // checked after the loop.
  if (PyErr_Occurred()) throw nb::python_error();
  return out;
}

std::pair<nb::object, nb::object> pair(nb::handle first, nb::handle second, nb::handle value,
                                       std::string_view name) {
  // One text names the same column in both containers.
  if (value.is_valid() && PyUnicode_Check(value.ptr())) {
    // Read in a statement of its own so that the first column is looked up, and its failure
    // reported, before the second.
    nb::object a = column(first, value, name);
    return {std::move(a), column(second, value, name)};
  }
  // The entries of a 2-tuple belong to `first` and `second` in that order, and each may be a
  // column name or the values themselves. A list of two is refused.
  if (value.is_valid() && PyTuple_Check(value.ptr()) && PyTuple_GET_SIZE(value.ptr()) == 2) {
    nb::object a = column(first, PyTuple_GET_ITEM(value.ptr(), 0), name);
    return {std::move(a), column(second, PyTuple_GET_ITEM(value.ptr(), 1), name)};
  }
  invalid(with_name(name, " must be a column name or a pair"));
}


std::vector<double> per_row(nb::handle container, nb::handle value, std::size_t n,
                            std::string_view name) {
  nb::handle v = value.is_valid() ? value : nb::none();
  // Arrays are kept out of the number branch, because NumPy may convert an array with one element
  // to a float and it would then be repeated for all rows instead of having its length checked.
  if (!array_like(v)) {
    double x = PyFloat_AsDouble(v.ptr());
    // A single number holds for each row: 2.5 with n = 3 gives 2.5, 2.5, 2.5.
    if (!(x == -1.0 && PyErr_Occurred())) return std::vector<double>(n, x);
    PyErr_Clear();
  }
  // Tested before the column lookup, so a text that reads as a quantity is not tried as a column
  // name.
  if (PyUnicode_Check(v.ptr()) && units::is_quantity(v))
    return std::vector<double>(n, units::given(v, name).value);
  std::vector<double> values = floats(column(container, v, name), name);
  if (values.size() != n) invalid(expected_values(name, n, values.size()));
  return values;
}

void same_length(std::size_t expected, std::size_t actual, std::string_view name) {
  if (expected != actual) invalid(expected_values(name, expected, actual));
}

// --- missing columns ---------------------------------------------------------------

std::size_t edits(std::string_view a, std::string_view b) {
  // Counts code points and respects case: "Au" and "au" are 1 apart here, while missing_message
  // lower-cases both sides first.
  std::vector<utf8proc_int32_t> x = scalars(a), y = scalars(b);
  return edit_distance(x, y);
}

std::string missing_message(std::string_view name, std::span<const std::string> names) {
  std::vector<utf8proc_int32_t> wanted = lower(name);
  const std::string* suggestion = nullptr;
  std::size_t best = 0;
  for (const std::string& candidate : names) {
    std::size_t len = scalars(candidate).size();
    std::size_t d = edit_distance(wanted, lower(candidate));
    // The distance may reach a third of the candidate's length, at least 1, but must stay below
    // that length. For "grade" the limit is 5 / 3 = 1, so "grde" (distance 1) gets the suggestion
    // and "grdae" (distance 2) does not; "x" is suggested only for "x" or "X". On a tie the
    // earlier column stays.
    if (d <= std::max<std::size_t>(len / 3, 1) && d < len && (!suggestion || d < best)) {
      suggestion = &candidate;
      best = d;
    }
  }
  std::string m = "no column " + util::quoted(name);
  if (suggestion) m += " (did you mean " + util::quoted(*suggestion) + "?)";
  m += "; columns: ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) m += ", ";
    m += names[i];
  }
  return m;
}

nb::python_error missing(std::string_view name, std::span<const std::string> names) {
  // The error is returned, not raised, so callers write `throw missing(...)`.
  return error("MissingColumn", missing_message(name, names));
}

// --- results -----------------------------------------------------------------------

nb::object array1(std::vector<double>&& values) {
  // The size is read before the move, which leaves the vector without its values; the other array
  // builders follow the same order.
  const std::size_t shape[1] = {values.size()};
  return numpy_array<1>(std::move(values), shape);
}

nb::object array2(const Rows& rows) {
  const std::size_t n = rows.size();
  // Without rows the width is unknown, and the result has shape (0, 0).
  const std::size_t width = n ? rows[0].size() : 0;
  // Rows of unequal length would leave `flat` out of step with the shape below, so they are
  // stopped here as an error of the calling C++ code, not of the user's input.
  for (std::size_t i = 1; i < n; ++i)
    if (rows[i].size() != width)
      throw std::logic_error("rectangular rows expected: row " + std::to_string(i) + " has " +
                             std::to_string(rows[i].size()) + " values, row 0 has " +
                             std::to_string(width));
  std::vector<double> flat;
  flat.reserve(n * width);
  for (const std::vector<double>& row : rows) flat.insert(flat.end(), row.begin(), row.end());
  const std::size_t shape[2] = {n, width};
  return numpy_array<2>(std::move(flat), shape);
}

nb::object points_array(std::span<const Point> points) {
  std::vector<double> flat;
  flat.reserve(points.size() * 3);
  for (const Point& p : points) flat.insert(flat.end(), p.begin(), p.end());
  // No points give shape (0, 0), the same as array2 gives for no rows, and not (0, 3).
  const std::size_t shape[2] = {points.size(), points.empty() ? std::size_t{0} : std::size_t{3}};
  return numpy_array<2>(std::move(flat), shape);
}

nb::object bool_array(std::vector<std::uint8_t>&& flags) {
  const std::size_t shape[1] = {flags.size()};
  // NumPy reads the flag bytes in place as its bool type, so each flag has to be 0 or 1.
  return numpy_array<1, std::uint8_t, bool>(std::move(flags), shape);
}

nb::object int64_array(std::vector<std::int64_t>&& values) {
  const std::size_t shape[1] = {values.size()};
  return numpy_array<1>(std::move(values), shape);
}

}  // namespace gralven::py
