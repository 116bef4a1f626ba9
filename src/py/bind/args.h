// The argument layer of the interface: binding of positional and keyword
// arguments with the interpreter's TypeError texts (signature.h, included
// here for every user of the layer), conversion of numbers,
// arrays, column names and containers into engine values, the results back
// to NumPy, and the per-object borrow flag of objects with mutating methods.
//
// A function binds like this (sig lives as long as the module: a static in
// the registration routine); the caller applies the defaults:
//
//   static const Signature sig = Signature("declustered")
//       .positional_only("values").keyword_only("weights", "None")
//       .keyword_only("seed", "0").returns("numpy.ndarray");
//   m.def("declustered", [](nb::args a, nb::kwargs k) {
//     Bound b = sig.bind(a, k);
//     std::vector<double> values = finite(b[0], "values");
//     std::optional<std::vector<double>> w = optional_finite(b.get(1, nb::none()), "weights");
//     std::int64_t seed = b[2] ? to_int(b[2], "seed") : 0;
//     ...
//   }, nb::sig(sig.text().c_str()));
//
// add_function(m, "declustered", f, nb::sig(...)) takes the same arguments.
// A method is named "Class.method"; its text signature then starts with self
// and nanobind passes self before the packed arguments:
//   cls.def("fit", [](Model& self, nb::args a, nb::kwargs k) { ... }, nb::sig(...)).
// (A function taking nb::handle parameters directly must mark each one that
// may be None with nb::arg("x").none(); packed arguments have no such rule.)
#pragma once

#include "py/bind/nb.h"
#include "py/bind/signature.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gralven::py {

namespace nb = nanobind;

// An argument left out or given as None.
inline bool absent(nb::handle v) { return !v.is_valid() || v.is_none(); }

// ---------------------------------------------------------------------------
// Conversion of single parameters

// Adds `note` (UTF-8; a byte that is not becomes U+FFFD) to the exception's
// notes unless it already carries it; nothing where the interpreter has no
// notes.
void add_note_text(const nb::python_error& e, std::string_view note);

// Adds the note "while processing '<param>'" to the exception unless it already
// carries it (nothing where the interpreter has no notes).
void add_note(const nb::python_error& e, std::string_view param);

// Runs f(); a Python exception leaving it carries the parameter's note.
template <class F>
decltype(auto) processing(std::string_view param, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const nb::python_error& e) {
    add_note(e, param);
    throw;
  }
}

// TypeError "'{}' object is not an instance of '{}'" (the value's type name,
// the expected class's qualified name; several joined by " | "), or
// "'None' is not an instance of '{}'", with the parameter's note.
[[noreturn]] void not_instance(nb::handle value, std::string_view expected,
                               std::string_view param);

// Number conversions with the interpreter's own messages, plus the note.
double to_float(nb::handle value, std::string_view param);  // float, int, __float__, __index__
// An int (or __index__) from `low` to `high`; one outside raises
// OverflowError naming the parameter, the range and the value ("seed must be
// a non-negative integer below 2^64, got -1"), and a value that is no
// integer (a float, a text, None) TypeError naming the parameter, the range
// and the value's type ("n must be a non-negative integer below 2^64, not
// float"); both with the note.
std::int64_t to_int(nb::handle value, std::string_view param,
                    std::int64_t low = std::numeric_limits<std::int64_t>::min(),
                    std::int64_t high = std::numeric_limits<std::int64_t>::max());
std::uint64_t to_unsigned(nb::handle value, std::string_view param,
                          std::uint64_t high = std::numeric_limits<std::uint64_t>::max());
// The same value, or nothing (no Python error left set) where to_unsigned
// would raise.
std::optional<std::uint64_t> unsigned_or_none(nb::handle value);
// One integer: a Python int or a NumPy integer scalar (anything with
// __index__ that is neither a bool nor an array of one or more dimensions).
bool is_integer(nb::handle value);
// One real number: an integer as above, a Python float or a NumPy floating
// scalar (anything convertible with __float__ that is not a bool, a complex,
// a text or an array of one or more dimensions).
bool is_real(nb::handle value);
// A Python bool (NumPy's bool scalar included); anything else is refused as
// not an instance of 'bool'.
bool to_bool(nb::handle value, std::string_view param);
// A Python str (subclasses included) as UTF-8.
std::string to_str(nb::handle value, std::string_view param);
// The UTF-8 of a str the caller has checked to be one, valid while it lives.
std::string_view utf8_view(nb::handle str);
// The value as a float when the interpreter converts it (float, int,
// __float__, __index__; never a str), or nothing with no Python error left
// set; interrupts and exits pass.
std::optional<double> float_or_none(nb::handle value);
// The items of a sequence, which the caller has checked to be one.
std::vector<nb::object> sequence_list(nb::handle sequence);

// The library's containers look their columns up by name with [], which makes
// the interpreter take them for sequences; the classes register here so that
// the sequence and array conversions below refuse them with a clear message.
void keyed_by_name(nb::handle cls);
// A sequence of items: not a str or bytes, and not a container keyed by name.
bool is_sequence(nb::handle value);
// The items of a sequence; anything else is refused as not an instance of
// `expected` with the parameter's note.
std::vector<nb::object> sequence_arg(nb::handle value, std::string_view param,
                                     std::string_view expected = "Sequence");
// The items of a sequence, each converted by `convert(item, param)`.
template <class F>
auto sequence_of(nb::handle value, std::string_view param, std::string_view expected,
                 F&& convert) {
  using T = decltype(convert(nb::handle(), param));
  std::vector<T> out;
  for (const nb::object& item : sequence_arg(value, param, expected))
    out.push_back(convert(item, param));
  return out;
}
// NumPy's asarray(obj, dtype), or asarray(obj) for a null dtype. An object of the library that offers no array
// interface is refused first, with TypeError "{name} must be {accepts}, not
// {type}" (plus the note of `param` when given): NumPy would fail on it with
// a message about column names.
nb::object numpy_array(nb::handle obj, const char* dtype, std::string_view name,
                       std::string_view accepts, std::string_view param = {});
// Whether NumPy reads `value` through one of its array protocols (a buffer,
// __array__, __array_interface__ or __array_struct__).
bool array_interface(nb::handle value);
// An instance of the bound class T (subclasses included).
template <class T>
T& instance(nb::handle value, std::string_view expected, std::string_view param) {
  if (!nb::isinstance<T>(value)) not_instance(value, expected, param);
  return nb::cast<T&>(value);
}

// ---------------------------------------------------------------------------
// Borrowing of objects with mutating methods

// One per object. Copies of an object start unborrowed.
class BusyFlag {
 public:
  BusyFlag() = default;
  BusyFlag(const BusyFlag&) noexcept {}
  BusyFlag& operator=(const BusyFlag&) noexcept { return *this; }

 private:
  friend class BusyGuard;
  friend class SharedGuard;
  // 0 free, n > 0 shared by n calls, -1 held exclusively.
  std::atomic<int> state_{0};
};

// Exclusive hold for a mutating call: RuntimeError "Already borrowed" while
// any other call holds the object.
class BusyGuard {
 public:
  explicit BusyGuard(BusyFlag& flag);
  ~BusyGuard() { flag_.state_.store(0, std::memory_order_release); }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;

 private:
  BusyFlag& flag_;
};

// Shared hold for a reading call that releases the interpreter lock: several
// may overlap; RuntimeError "Already mutably borrowed" while a mutating call
// holds the object.
class SharedGuard {
 public:
  explicit SharedGuard(BusyFlag& flag);
  ~SharedGuard() { flag_.state_.fetch_sub(1, std::memory_order_acq_rel); }
  SharedGuard(const SharedGuard&) = delete;
  SharedGuard& operator=(const SharedGuard&) = delete;

 private:
  BusyFlag& flag_;
};

// ---------------------------------------------------------------------------
// Numbers, arrays and columns. Failures raise InvalidInput (MissingColumn for
// an unknown column); NumPy's and the interpreter's exceptions pass unchanged.
// A container is optional: a null handle (or None) means the caller has none.

using Rows = std::vector<std::vector<double>>;
using Point = std::array<double, 3>;

std::vector<double> floats(nb::handle obj, std::string_view name);
std::vector<double> finite(nb::handle obj, std::string_view name);
// `finite` but for the rows `unused` marks (1 at a row no run uses, such as a
// target off the map), which read NaN whatever they hold. A mask of another
// length checks every row, leaving the count to the caller's check.
std::vector<double> finite(nb::handle obj, std::string_view name,
                           std::span<const std::uint8_t> unused);
std::optional<std::vector<double>> optional_finite(nb::handle obj, std::string_view name);
std::vector<bool> bools(nb::handle obj, std::string_view name);
Rows rows(nb::handle obj, std::string_view name);
Point triple(std::span<const double> values, std::string_view name, double third);
Point triple(nb::handle values, std::string_view name, double third);

nb::object column(nb::handle container, nb::handle value, std::string_view name);
nb::object named(nb::handle container, std::string_view column_name, std::string_view what);
std::vector<std::string> column_names(nb::handle obj);
std::pair<nb::object, nb::object> pair(nb::handle first, nb::handle second, nb::handle value,
                                       std::string_view name);
std::vector<double> per_row(nb::handle container, nb::handle value, std::size_t n,
                            std::string_view name);
void same_length(std::size_t expected, std::size_t actual, std::string_view name);

// The coordinate reader's note that it reads `obj` as coordinates, and
// whether `obj` is a table: a dict of arrays, a Table, or an object
// exporting one (an Arrow table or stream, a data frame). A table reads as
// an array of all its columns (through NumPy, or as its Arrow table where
// NumPy cannot read it), so a table given as coordinates makes each of its
// columns a coordinate: a column argument of the same call that names one of
// them (named, below) would read that coordinate again as its values.
// Whichever of the two comes first, the second is refused: "{what} names
// column {name} of the coordinates table, ..." pointing to
// PointSet.from_table. A dict or a Table is refused the same way when a text
// argument of the call names one of its columns. Outside a bound call
// nothing is noted.
bool note_coordinates(nb::handle obj);
// The hint that ends the refusals of tables as coordinates.
extern const std::string_view kCoordinatesTableHint;

// The MissingColumn error "no column {}{}; columns: {}" with its "did you
// mean" suggestion, ready to throw.
nb::python_error missing(std::string_view name, std::span<const std::string> names);
std::string missing_message(std::string_view name, std::span<const std::string> names);
// Levenshtein distance over Unicode scalar values of two UTF-8 texts.
std::size_t edits(std::string_view a, std::string_view b);

// Results to NumPy.
nb::object array1(std::vector<double>&& values);  // takes over the storage
nb::object array2(const Rows& rows);
nb::object points_array(std::span<const Point> points);
// One-dimensional bool and int64 arrays (bool as one byte per flag); both
// take over the storage.
nb::object bool_array(std::vector<std::uint8_t>&& flags);
nb::object int64_array(std::vector<std::int64_t>&& values);

template <class T, class I>
std::vector<T> pick(std::span<const T> values, std::span<const I> indices) {
  std::vector<T> out;
  out.reserve(indices.size());
  for (I i : indices) out.push_back(values[static_cast<std::size_t>(i)]);
  return out;
}
template <class T, class I>
std::vector<T> pick(const std::vector<T>& values, const std::vector<I>& indices) {
  return pick(std::span<const T>(values), std::span<const I>(indices));
}

// ---------------------------------------------------------------------------
// Provided by the Table and unit files (provisionally by args_table.cpp).

// Whether obj is a Table (or an instance of a subclass).
bool is_table(nb::handle obj);
// Every column of the table's batch as floats, transposed into one row per
// table row ("column {} is not numeric" for other columns).
Rows table_rows(nb::handle table);

namespace units {
// A str that the unit parser reads as a number followed by a unit.
bool is_quantity(nb::handle value);
struct Given {
  double value;
  std::optional<std::string> unit;
};
// A number (no unit) or a quantity text.
Given given(nb::handle value, std::string_view name);
}  // namespace units

}  // namespace gralven::py
