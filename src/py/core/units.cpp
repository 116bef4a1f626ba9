/*
 * Reads Python arguments that may carry a unit, such as 5 or '150 ft', as doubles in the unit of
 * the data, and puts units on the arrays and record batches that go back to Python. An argument is
 * split into a number and an optional unit, and in_data_unit of the core library then brings the
 * number to the unit asked for. Results go the other way: a unit is attached to a column first,
 * and the values are rescaled from it afterwards. Project-wide defaults for columns and
 * coordinates are kept in the core library; set_units and _restore_unit_defaults change them, and
 * fill_units passes the column defaults on. Containers are compared through their crs and
 * length_unit attributes, where a missing attribute counts as no unit.
 */
#include "py/core/units.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include "py/bind/nb.h"

#include <cmath>
#include <map>

#include "py/bind/error.h"
#include "py/bind/interrupt.h"
#include "gralven/core/crs.h"
#include "gralven/core/units.h"
#include "gralven/util/arrow.h"
#include "py/bind/module.h"
#include "py/core/table.h"

namespace gralven::py {

namespace core_units = core::units;

namespace units {

namespace {

std::string_view text_of(nb::handle str) { return utf8_view(str); }

// A str attribute, or none when it is missing or not a str; other errors of
// the read pass on.
OptUnit str_attr(nb::handle object, const char* name) {
  // None and a null handle count as having no attribute, so callers can pass an absent object
  // without testing it first.
  if (!object.is_valid() || object.is_none()) return std::nullopt;
  PyObject* v = PyObject_GetAttrString(object.ptr(), name);
  if (!v) {
    // Only a missing attribute means "no unit". An exception raised inside a property has to reach
    // the caller, or a broken object would pass for one without a unit.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return std::nullopt;
  }
  nb::object owned = nb::steal(v);
  if (!PyUnicode_Check(v)) return std::nullopt;
  return std::string(text_of(v));
}

// Callers keep u in a named variable for as long as the result is in use, as tag_estimates does
// with sq.
OptText view(const OptUnit& u) { return u ? OptText(*u) : std::nullopt; }

// Puts the argument's name before the core message, since the parser of quantities is given only
// the text.
std::string prefixed(std::string_view name, const Error& e) {
  return std::string(name) + ": " + e.message();
}

}  // namespace

// --- Quantity -----------------------------------------------------------------------

Quantity Quantity::from(nb::handle value, std::string_view param) {
  // Numbers are tried first. A text is stored as it is and parsed only in split, so a malformed
  // one such as 'abc' passes here and fails when the value is first used.
  if (auto x = float_or_none(value)) return Quantity{*x};
  if (value.is_valid() && PyUnicode_Check(value.ptr()))
    return Quantity{std::string(text_of(value))};
  not_instance(value, "float | str", param);
}

std::pair<double, OptUnit> Quantity::split(std::string_view name) const {
  // A plain number comes back with no unit at all, which in_data_unit receives as none; a text
  // yields both its number and its unit. The text is parsed anew on each call.
  if (const double* x = std::get_if<double>(&value)) return {*x, std::nullopt};
  auto q = core_units::quantity(std::get<std::string>(value));
  if (!q) invalid(prefixed(name, q.error()));
  return {q->value, std::move(q->unit)};
}

// For the text '150 ft' and the data unit m, split gives 150 and ft, and in_data_unit receives
// both units. A plain 150 arrives there with none as its own unit.
double Quantity::to(std::string_view name, OptText data_unit) const {
  auto [x, unit] = split(name);
  return unwrap(core_units::in_data_unit(name, x, view(unit), data_unit));
}

namespace {
// Applies convert to each item of a Python iterable and collects the results in order. An
// exception from convert ends the walk, and the owning objects release the item and the iterator.
template <class Item, class F>
std::vector<Item> each_item(nb::handle values, std::string_view param, F&& convert) {
  // A str is iterable too, so without this test '10 m' would be read as the items '1', '0', ' '
  // and 'm'.
  if (!values.is_valid() || PyUnicode_Check(values.ptr())) not_instance(values, "list", param);
  PyObject* it = PyObject_GetIter(values.ptr());
  if (!it) {
    // The interpreter's own error is dropped before another is thrown in its place, so that no
    // stale exception stays pending.
    PyErr_Clear();
    not_instance(values, "list", param);
  }
  nb::object iterator = nb::steal(it);
  std::vector<Item> out;
  while (PyObject* item = PyIter_Next(it)) {
    nb::object owned = nb::steal(item);
    out.push_back(convert(nb::handle(item)));
  }
  // PyIter_Next returns null both at the end and on failure. Without this check an iterator that
  // raises halfway would pass for a shorter list.
  if (PyErr_Occurred()) throw nb::python_error();
  return out;
}
}  // namespace

std::vector<Quantity> quantities(nb::handle values, std::string_view param) {
  return each_item<Quantity>(values, param,
                             [&](nb::handle item) { return Quantity::from(item, param); });
}

std::vector<std::optional<Quantity>> optional_quantities(nb::handle values,
                                                         std::string_view param) {
  // None becomes an empty element instead of being dropped, so positions in the result still match
  // those of the input.
  return each_item<std::optional<Quantity>>(values, param, [&](nb::handle item) {
    return item.is_none() ? std::optional<Quantity>() : Quantity::from(item, param);
  });
}

// --- numbers and units of arguments --------------------------------------------------

bool is_quantity(nb::handle value) {
  // Tells whether a text parses as a number with a unit. Numbers give false, although given
  // accepts them.
  return value.is_valid() && PyUnicode_Check(value.ptr()) &&
         core_units::is_quantity(text_of(value));
}

// Does the work of Quantity::from and split in one step, without keeping the text. A value of
// another type fails through invalid here, where Quantity::from uses not_instance.
Given given(nb::handle value, std::string_view name) {
  if (auto x = float_or_none(value)) return {*x, std::nullopt};
  if (value.is_valid() && PyUnicode_Check(value.ptr())) {
    auto q = core_units::quantity(text_of(value));
    if (!q) invalid(prefixed(name, q.error()));
    return {q->value, std::move(q->unit)};
  }
  invalid(std::string(name) + " must be a number or text such as '150 ft'");
}

double value(nb::handle v, OptText unit, std::string_view name) {
  Given g = given(v, name);
  return unwrap(core_units::in_data_unit(name, g.value, view(g.unit), unit));
}

namespace {
// The whole value as plain numbers, or none.
std::optional<std::vector<double>> plain_numbers(nb::handle v) {
  // A quick path for values: it succeeds only when all items are numbers. One text among them, as
  // in [1, '2 ft'], gives none, and the caller then starts over from the first item.
  if (!is_sequence(v)) return std::nullopt;
  PyObject* fast = PySequence_Fast(v.ptr(), "");
  if (!fast) {
    // Ordinary exceptions mean that this path does not apply. KeyboardInterrupt and SystemExit do
    // not derive from Exception, so they pass on instead of being swallowed.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    PyErr_Clear();
    return std::nullopt;
  }
  // The items array belongs to the list or tuple behind fast, so this reference has to last until
  // the loop is done.
  nb::object owned = nb::steal(fast);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
  PyObject** items = PySequence_Fast_ITEMS(fast);
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto x = float_or_none(items[i]);
    if (!x) return std::nullopt;
    out.push_back(*x);
  }
  return out;
}
}  // namespace

// Plain numbers are returned as they are, without a call to in_data_unit. As soon as one item is a
// text, every item goes through value, so ['0.5 g/t', 2] has each entry brought to unit on its
// own.
std::vector<double> values(nb::handle v, OptText unit, std::string_view name) {
  const bool is_str = v.is_valid() && PyUnicode_Check(v.ptr());
  if (!is_str && v.is_valid()) {
    if (auto numbers = plain_numbers(v)) return std::move(*numbers);
  }
  // A single text is one value and gives a vector of one element. It has to be caught before the
  // iteration below, which would walk its characters.
  if (is_str) return {value(v, unit, name)};
  PyObject* it = v.is_valid() ? PyObject_GetIter(v.ptr()) : nullptr;
  if (!it) {
    // A null handle leads here with no Python error set, and an object that cannot be iterated
    // leads here with a TypeError. Both end in the same message, while other errors pass on
    // unchanged.
    if (PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
      PyErr_Clear();
    }
    invalid(std::string(name) + " must be numbers or texts such as '0.5 g/t'");
  }
  nb::object iterator = nb::steal(it);
  std::vector<double> out;
  while (PyObject* item = PyIter_Next(it)) {
    nb::object owned = nb::steal(item);
    out.push_back(value(item, unit, name));
  }
  // The loop also ends when the iterator raises, and only the pending error tells that from a
  // normal end.
  if (PyErr_Occurred()) throw nb::python_error();
  return out;
}

// Finds the unit that v brings along. A text is first tried as a quantity, so '150 ft' gives ft; a
// text that does not parse is looked up as a column name in data.units. Anything else is asked for
// its unit attribute, and a plain number, having none, gives no unit.
OptUnit of(nb::handle v, nb::handle data) {
  if (v.is_valid() && PyUnicode_Check(v.ptr())) {
    const std::string_view text = text_of(v);
    if (auto q = core_units::quantity(text)) return std::move(q->unit);
    if (!data.is_valid() || data.is_none()) return std::nullopt;
    PyObject* mapping = PyObject_GetAttrString(data.ptr(), "units");
    // Data without a units attribute has no unit to offer, which is not an error; any other
    // failure of the read is.
    if (!mapping) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
      PyErr_Clear();
      return std::nullopt;
    }
    nb::object units = nb::steal(mapping);
    nb::object found = units.attr("get")(v);
    // get returns None for an unknown column, so that case ends here together with entries that
    // are not texts.
    if (!PyUnicode_Check(found.ptr())) return std::nullopt;
    return std::string(text_of(found));
  }
  return str_attr(v, "unit");
}

nb::object tag(nb::object array, OptText unit) {
  // Without a unit the same object goes back, so callers see a UnitArray only when there is a unit
  // to carry.
  if (!unit) return array;
  nb::object cls = nb::module_::import_("gralven._units").attr("UnitArray");
  return cls(array, nb::str(unit->data(), unit->size()));
}

OptUnit squared(OptText unit) { return core_units::squared(unit); }

// A tuple of two is taken as an estimate and its variance. The variance is in the square of the
// unit: for estimates in m it is tagged with m squared. Any other result is tagged as a whole.
nb::object tag_estimates(nb::object result, OptText unit) {
  if (!unit) return result;
  if (PyTuple_Check(result.ptr()) && PyTuple_GET_SIZE(result.ptr()) == 2) {
    // Tuple items are borrowed references, so each is given a reference of its own before it is
    // moved into tag.
    nb::object estimate = nb::borrow(PyTuple_GET_ITEM(result.ptr(), 0));
    nb::object variance = nb::borrow(PyTuple_GET_ITEM(result.ptr(), 1));
    const OptUnit sq = squared(unit);
    nb::object a = tag(std::move(estimate), unit);
    return nb::make_tuple(a, tag(std::move(variance), view(sq)));
  }
  return tag(std::move(result), unit);
}

// --- units of result batches -------------------------------------------------------

BatchPtr set(const BatchPtr& batch, std::string_view column, nb::handle v, OptText unit) {
  // A unit passed by the caller wins and goes through with_unit. One found on the value itself
  // goes through with_unit_unchecked, and with neither the same batch is returned.
  if (unit) return unwrap(core_units::with_unit(batch, column, unit));
  const OptUnit own = of(v);
  if (own) return unwrap(core_units::with_unit_unchecked(batch, column, view(own)));
  return batch;
}

// Applies the pairs one after another, each to the batch the previous one produced. A pair without
// a unit is skipped, so it does not clear a unit the column already has.
BatchPtr label(const BatchPtr& batch, std::span<const std::pair<std::string, OptUnit>> pairs) {
  BatchPtr out = batch;
  for (const auto& [name, unit] : pairs) {
    if (!unit) continue;
    out = unwrap(core_units::with_unit_unchecked(out, name, view(unit)));
  }
  return out;
}

// Picks one of the candidate units from the values of the column and converts the column to it.
// The values are taken to be in from, whatever unit the column carries; a batch without the column
// is returned unchanged.
BatchPtr rescale(const BatchPtr& batch, std::string_view column, std::string_view from,
                 std::span<const std::string> candidates) {
  const auto col = util::find_column(*batch, column);
  if (!col) return batch;
  util::ensure_compute_initialized();
  // The cast lets columns of other numeric types be read as doubles. It serves only the choice of
  // the unit; the conversion below works on the batch itself.
  auto cast = arrow::compute::Cast(*col, arrow::float64());
  if (!cast.ok()) invalid(cast.status().ToString());
  const auto& doubles = static_cast<const arrow::DoubleArray&>(**cast);
  std::vector<double> present;
  present.reserve(static_cast<std::size_t>(doubles.length() - doubles.null_count()));
  // Slots under a null hold no meaningful number, so they must not influence the scale.
  for (std::int64_t i = 0; i < doubles.length(); ++i)
    if (doubles.IsValid(i)) present.push_back(doubles.Value(i));
  const auto chosen = unwrap(core_units::autoscale(present, from, candidates));
  // convert_units is told only the target, so the column has to carry its present unit before the
  // call.
  BatchPtr labelled = unwrap(core_units::with_unit_unchecked(batch, column, from));
  return unwrap(core_units::convert_units(labelled, column, chosen.unit));
}

namespace {
// The unit when it parses to the dimension of `reference`.
OptText counted(OptText unit, std::string_view reference) {
  // Compares dimensions, not spellings: kt passes for the reference t, while m3, a volume, gives
  // none. A unit that does not parse gives none as well, without raising an error.
  if (!unit) return std::nullopt;
  auto u = core_units::parse(*unit);
  auto r = core_units::parse(reference);
  if (!u || !r || u->dimension != r->dimension) return std::nullopt;
  return unit;
}
}  // namespace

// Labels the columns of a grade-tonnage result, then rescales the masses. The order matters:
// tonnage is scaled first, metal next, and benefit last because it takes over the unit chosen for
// metal.
BatchPtr grade_tonnage(const BatchPtr& batch, OptText tonnage_unit, OptText grade_unit,
                       std::span<const std::string> ratio_columns) {
  const OptText tonnage = counted(tonnage_unit, "t");
  const OptText grade = counted(grade_unit, "%");
  const OptUnit grade_text = grade ? OptUnit(std::string(*grade)) : std::nullopt;
  std::vector<std::pair<std::string, OptUnit>> pairs;
  for (const auto& name : ratio_columns) pairs.emplace_back(name, "ratio");
  pairs.emplace_back("cutoff", grade_text);
  pairs.emplace_back("mean_grade", grade_text);
  // Optional columns may be absent from the batch, so their pairs are removed before label is
  // asked to set them.
  std::erase_if(pairs, [&](const auto& p) { return !util::find_column(*batch, p.first); });
  BatchPtr out = label(batch, pairs);
  // Without a usable mass unit no base unit can be formed for tonnage or metal, so only the labels
  // set above remain.
  if (!tonnage) return out;
  const std::string mass_candidates[] = {"t", "kt", "Mt"};
  out = rescale(out, "tonnage", *tonnage, mass_candidates);
  if (!grade) return out;
  // Metal is tonnage times grade, both in the units given by the caller, so the base uses that
  // tonnage unit and not the one just chosen for the tonnage column. For t and g/t it reads
  // "(t)*(g/t)"; the parentheses keep the division inside the grade.
  const std::string metal_base = "(" + std::string(*tonnage) + ")*(" + std::string(*grade) + ")";
  const auto metal_candidates = core_units::metal_units(*grade);
  out = rescale(out, "metal", metal_base, metal_candidates);
  OptUnit metal_unit;
  // The unit is read back from the batch because rescale chose it from the values. It stays none
  // when there is no metal column, and benefit is then left alone.
  if (util::find_column(*out, "metal")) metal_unit = unwrap(core_units::unit(*out, "metal"));
  if (metal_unit && util::find_column(*out, "benefit")) {
    // Benefit starts in the same base unit as metal and is converted to metal's unit, not scaled
    // by its own values, so the two columns can be compared directly.
    out = unwrap(core_units::with_unit_unchecked(out, "benefit", metal_base));
    out = unwrap(core_units::convert_units(out, "benefit", *metal_unit));
  }
  return out;
}

// --- coordinates of containers ----------------------------------------------------

OptUnit crs_of(nb::handle object) { return str_attr(object, "crs"); }
OptUnit length_of(nb::handle object) { return str_attr(object, "length_unit"); }

void check_crs(OptText own_crs, nb::handle other, Names names) {
  // An object without a crs attribute takes part with none, and same_crs decides what that means.
  // The names go along so that each side can be told apart.
  const OptUnit theirs = crs_of(other);
  unwrap(core::crs::same_crs({names.first, own_crs}, {names.second, view(theirs)}));
}

void check_against(OptText own_length_unit, OptText own_crs, nb::handle other, Names names) {
  // Length units are compared before the CRS, so when both differ the error is about the length
  // unit.
  const OptUnit theirs = length_of(other);
  unwrap(core_units::same_length_unit({names.first, own_length_unit},
                                      {names.second, view(theirs)}));
  check_crs(own_crs, other, names);
}

OptUnit common_length(const OptUnit& a, const OptUnit& b) {
  const OptUnit both[] = {a, b};
  return unwrap(core_units::common_length(both));
}

OptUnit common_length(const OptUnit& first, std::span<const OptUnit> rest) {
  std::vector<OptUnit> all;
  all.reserve(rest.size() + 1);
  // The first unit goes to the front, ahead of rest, so the core function sees the units in the
  // order of the arguments.
  all.push_back(first);
  all.insert(all.end(), rest.begin(), rest.end());
  return unwrap(core_units::common_length(all));
}

// Collects the length_unit of each object in an iterable. Objects without one count as none and
// still take a place in the list.
OptUnit common_length(const OptUnit& first, nb::handle objects) {
  std::vector<OptUnit> rest;
  PyObject* it = PyObject_GetIter(objects.ptr());
  if (!it) throw nb::python_error();
  nb::object iterator = nb::steal(it);
  while (PyObject* item = PyIter_Next(it)) {
    nb::object owned = nb::steal(item);
    rest.push_back(length_of(item));
  }
  if (PyErr_Occurred()) throw nb::python_error();
  return common_length(first, std::span<const OptUnit>(rest));
}

// --- module functions -------------------------------------------------------------

namespace {

// A dict of str to str (or None when `none_allowed`), in iteration order.
std::vector<std::pair<std::string, OptUnit>> unit_map(nb::handle value, std::string_view param,
                                                      bool none_allowed) {
  if (!value.is_valid() || !PyDict_Check(value.ptr())) not_instance(value, "dict", param);
  std::vector<std::pair<std::string, OptUnit>> out;
  PyObject *key = nullptr, *item = nullptr;
  Py_ssize_t pos = 0;
  // Keys and items are borrowed from the dict, so the texts are copied into the result at once.
  while (PyDict_Next(value.ptr(), &pos, &key, &item)) {
    std::string name = to_str(key, param);
    // This is the only branch that adds an entry without a unit. With none_allowed false every
    // entry therefore has one, and _restore_unit_defaults relies on that when it dereferences
    // them.
    if (item == Py_None && none_allowed) {
      out.emplace_back(std::move(name), std::nullopt);
    } else {
      out.emplace_back(std::move(name), to_str(item, param));
    }
  }
  return out;
}

// An argument left out and an explicit None both give none; a value of another kind is passed to
// to_str.
OptUnit optional_str(nb::handle value, std::string_view param) {
  if (!value.is_valid() || value.is_none()) return std::nullopt;
  return to_str(value, param);
}

std::pair<std::string, OptUnit> named_crs(nb::handle value, std::string_view param) {
  // Only a tuple of exactly two items is accepted, a name followed by a CRS text or None.
  if (!value.is_valid() || !PyTuple_Check(value.ptr()) || PyTuple_GET_SIZE(value.ptr()) != 2)
    not_instance(value, "tuple[str, str | None]", param);
  return {to_str(PyTuple_GET_ITEM(value.ptr(), 0), param),
          optional_str(PyTuple_GET_ITEM(value.ptr(), 1), param)};
}

nb::str py_str(std::string_view s) { return nb::str(s.data(), s.size()); }

nb::dict ordered_dict(const std::map<std::string, std::string>& map) {
  nb::dict out;
  // The map is walked in key order and a dict keeps insertion order, so the dict lists its names
  // sorted.
  for (const auto& [k, v] : map) out[py_str(k)] = py_str(v);
  return out;
}

// Like the other signatures below, it is built on the first call and then shared. The same object
// binds the arguments and supplies the text shown for the function, so the two cannot drift apart.
const Signature& conversion_sig() {
  static const Signature sig =
      // "from" is a keyword of the language: inspect could not name the parameter.
      Signature("_conversion").positional("from_").positional("to").returns("float");
  return sig;
}
const Signature& same_crs_sig() {
  static const Signature sig = Signature("_same_crs").positional("a").positional("b").returns(
      "None");
  return sig;
}
const Signature& quantity_sig() {
  static const Signature sig =
      Signature("_quantity").positional("text").returns("tuple[float, str]");
  return sig;
}
const Signature& set_units_sig() {
  static const Signature sig = Signature("set_units")
                                   .keyword_only("columns", "None")
                                   .keyword_only("length", "None")
                                   .returns("None");
  return sig;
}
const Signature& unit_defaults_sig() {
  static const Signature sig =
      Signature("_unit_defaults").returns("tuple[dict[str, str], str | None]");
  return sig;
}
const Signature& restore_sig() {
  static const Signature sig = Signature("_restore_unit_defaults")
                                   .positional("columns")
                                   .positional("length")
                                   .returns("None");
  return sig;
}

constexpr const char* kSetUnitsDoc =
    "Sets project-wide units: readers and constructors give column `name` the\n"
    "unit `columns[name]` when it has none, and coordinates the unit `length`\n"
    "when they have none.\n\n"
    "Parameters\n----------\n"
    "columns : dict of str to str or None, optional\n"
    "    Column name to unit, merged into the current defaults; None removes a\n"
    "    default.\n"
    "length : str, optional\n"
    "    Length unit of coordinates, such as ``m`` or ``ft``; None leaves the\n"
    "    current one.\n\n"
    "See Also\n--------\n"
    "units : The same, for a ``with`` block.";

}  // namespace

// Each function takes raw args and kwargs and lets its Signature sort them out. The indexes into
// the bound arguments follow the order in which the signature declares its parameters.
void bind_unit_functions(nb::module_& m) {
  add_function(
      m, "_conversion",
      [](nb::args a, nb::kwargs k) {
        Bound b = conversion_sig().bind(a, k);
        const std::string from = to_str(b[0], "from_");
        const std::string to = to_str(b[1], "to");
        return unwrap(core_units::conversion(from, to));
      },
      nb::sig(conversion_sig().text().c_str()));
  add_function(
      m, "_same_crs",
      [](nb::args a, nb::kwargs k) {
        Bound b = same_crs_sig().bind(a, k);
        auto first = named_crs(b[0], "a");
        auto second = named_crs(b[1], "b");
        unwrap(core::crs::same_crs({first.first, view(first.second)},
                                   {second.first, view(second.second)}));
      },
      nb::sig(same_crs_sig().text().c_str()));
  add_function(
      m, "_quantity",
      [](nb::args a, nb::kwargs k) {
        Bound b = quantity_sig().bind(a, k);
        auto q = unwrap(core_units::quantity(to_str(b[0], "text")));
        return nb::make_tuple(q.value, py_str(q.unit));
      },
      nb::sig(quantity_sig().text().c_str()));
  add_function(
      m, "set_units",
      [](nb::args a, nb::kwargs k) {
        Bound b = set_units_sig().bind(a, k);
        // Leaving columns out and passing None come to the same thing: the column defaults are not
        // touched.
        nb::handle columns = b.get(0, nb::none());
        const OptUnit length = optional_str(b.get(1, nb::none()), "length");
        std::vector<std::pair<std::string, OptUnit>> entries;
        if (!columns.is_none()) entries = unit_map(columns, "columns", true);
        // Everything is checked before anything changes, so a failed call
        // leaves both defaults as they were.
        if (length) unwrap(core_units::check_length(*length));
        // The parsed units are discarded, as the call serves only to reject bad text. Entries of
        // None have nothing to parse; they ask for a default to be removed.
        for (const auto& [name, unit] : entries)
          if (unit) unwrap(core_units::parse(*unit));
        if (length) unwrap(core_units::set_default_length(*length));
        if (!columns.is_none()) unwrap(core_units::set_default_units(entries));
      },
      nb::sig(set_units_sig().text().c_str()), kSetUnitsDoc);
  add_function(
      m, "_unit_defaults",
      [](nb::args a, nb::kwargs k) {
        unit_defaults_sig().bind(a, k);
        const OptUnit length = core_units::default_length();
        const auto columns = core_units::default_units();
        // The pair has the order of the parameters of _restore_unit_defaults, so a saved result
        // can be handed back item by item.
        return nb::make_tuple(ordered_dict(columns),
                              length ? nb::object(py_str(*length)) : nb::none());
      },
      nb::sig(unit_defaults_sig().text().c_str()));
  add_function(
      m, "_restore_unit_defaults",
      [](nb::args a, nb::kwargs k) {
        Bound b = restore_sig().bind(a, k);
        std::map<std::string, std::string> columns;
        // Both arguments are read in full before restore_defaults is called, so a bad entry raises
        // while the defaults are still as they were.
        for (auto& [name, unit] : unit_map(b[0], "columns", false))
          columns.insert_or_assign(std::move(name), std::move(*unit));
        // None is passed on as no length unit here, whereas set_units takes it as a request to
        // leave the current one.
        OptUnit length = optional_str(b[1], "length");
        core_units::restore_defaults(std::move(columns), std::move(length));
      },
      nb::sig(restore_sig().text().c_str()));
}

}  // namespace units

// --- column units of batches (Table and containers) ---------------------------------

BatchPtr fill_units(const BatchPtr& batch,
                    const std::map<std::string, std::string>* explicit_units) {
  // Stands in for a null explicit_units, so the core function receives a map in either case.
  static const std::map<std::string, std::string> none;
  return unwrap(core::units::fill_units(batch, explicit_units ? *explicit_units : none,
                                        core::units::default_units()));
}

std::optional<std::string> length_unit(std::optional<std::string> explicit_unit) {
  return unwrap(core::units::length_unit(units::view(explicit_unit)));
}

BatchPtr with_units(const BatchPtr& batch, nb::handle map) {
  BatchPtr out = batch;
  // Entries of None are handed to with_unit, unlike in label, which skips them. Each step builds
  // on the batch of the step before.
  for (const auto& [name, unit] : units::unit_map(map, "units", true))
    out = unwrap(core::units::with_unit(out, name, units::view(unit)));
  return out;
}

// --- test hooks ----------------------------------------------------------------------

namespace {

BatchPtr batch_of(nb::handle table) {
  // table_batch reports an object that is not a Table with a null pointer, which becomes a type
  // error here.
  BatchPtr b = table_batch(table);
  if (!b) not_instance(table, "Table", "table");
  return b;
}

std::vector<std::string> strings(nb::handle list, std::string_view param) {
  std::vector<std::string> out;
  for (nb::handle item : list) out.push_back(to_str(item, param));
  return out;
}

}  // namespace

// Exposes the C++ helpers to Python so that tests can call them directly. Units arrive as optional
// strings and are passed on through view, and tables are unwrapped by batch_of and wrapped again
// on return.
void bind_testing_units(nb::module_& t) {
  using namespace units;
  t.def("quantity_from", [](nb::handle v, std::optional<std::string> data_unit) {
    Quantity q = Quantity::from(v, "value");
    auto [x, unit] = q.split("value");
    return nb::make_tuple(q.is_number(), x, unit, q.to("value", view(data_unit)));
  }, nb::arg("value").none(), nb::arg("data_unit").none() = nb::none());
  t.def("quantities", [](nb::handle v) {
    std::vector<std::optional<double>> out;
    // None entries come back as None, which shows that optional_quantities keeps their places.
    for (const auto& q : optional_quantities(v, "values"))
      out.push_back(q ? std::optional<double>(q->to("values", std::nullopt)) : std::nullopt);
    return out;
  }, nb::arg("values").none());
  t.def("given", [](nb::handle v, const std::string& name) {
    Given g = given(v, name);
    return std::make_pair(g.value, g.unit);
  }, nb::arg("value").none(), nb::arg("name"));
  t.def("value", [](nb::handle v, std::optional<std::string> unit, const std::string& name) {
    return value(v, view(unit), name);
  }, nb::arg("value").none(), nb::arg("unit").none(), nb::arg("name"));
  t.def("values", [](nb::handle v, std::optional<std::string> unit, const std::string& name) {
    return values(v, view(unit), name);
  }, nb::arg("value").none(), nb::arg("unit").none(), nb::arg("name"));
  t.def("is_quantity", [](nb::handle v) { return is_quantity(v); }, nb::arg("value").none());
  t.def("unit_of", [](nb::handle v, nb::handle data) { return of(v, data); },
        nb::arg("value").none(), nb::arg("data").none() = nb::none());
  t.def("tag", [](nb::object array, std::optional<std::string> unit) {
    return tag(std::move(array), view(unit));
  }, nb::arg("array").none(), nb::arg("unit").none());
  t.def("tag_estimates", [](nb::object result, std::optional<std::string> unit) {
    return tag_estimates(std::move(result), view(unit));
  }, nb::arg("result").none(), nb::arg("unit").none());
  t.def("set_unit", [](nb::handle table, const std::string& column, nb::handle v,
                       std::optional<std::string> unit) {
    return wrap_table(set(batch_of(table), column, v, view(unit)));
  }, nb::arg("table"), nb::arg("column"), nb::arg("value").none(), nb::arg("unit").none());
  t.def("label", [](nb::handle table,
                    std::vector<std::pair<std::string, std::optional<std::string>>> pairs) {
    return wrap_table(label(batch_of(table), pairs));
  });
  t.def("grade_tonnage", [](nb::handle table, std::optional<std::string> tonnage,
                            std::optional<std::string> grade, nb::handle ratio_columns) {
    const auto ratios = strings(ratio_columns, "ratio_columns");
    return wrap_table(grade_tonnage(batch_of(table), view(tonnage), view(grade), ratios));
  }, nb::arg("table"), nb::arg("tonnage").none(), nb::arg("grade").none(),
        nb::arg("ratio_columns"));
  t.def("check_against", [](std::optional<std::string> length, std::optional<std::string> crs,
                            nb::handle other, const std::string& own, const std::string& theirs) {
    check_against(view(length), view(crs), other, {own, theirs});
  }, nb::arg("length").none(), nb::arg("crs").none(), nb::arg("other"), nb::arg("own"),
        nb::arg("theirs"));
  t.def("common_length", [](std::optional<std::string> first, nb::handle rest) {
    // Only lists and tuples are scanned in advance, since they can be walked twice; scanning a
    // one-shot iterator would leave nothing for the call at the end.
    if (PyList_Check(rest.ptr()) || PyTuple_Check(rest.ptr())) {
      // Texts (or None) are units; anything else is an object with a length_unit.
      bool texts = true;
      for (nb::handle item : rest) texts = texts && (item.is_none() || PyUnicode_Check(item.ptr()));
      if (texts) {
        std::vector<OptUnit> units;
        for (nb::handle item : rest)
          units.push_back(item.is_none() ? OptUnit() : OptUnit(to_str(item, "rest")));
        // A single text selects the overload for two units, so that it can be tested too. An empty
        // list also counts as texts and goes to the span overload with first alone.
        if (units.size() == 1) return common_length(first, units[0]);
        return common_length(first, std::span<const OptUnit>(units));
      }
    }
    return common_length(first, rest);
  }, nb::arg("first").none(), nb::arg("rest"));
  t.def("fill_units", [](nb::handle table, std::optional<std::map<std::string, std::string>> e) {
    // None becomes a null pointer, which fill_units reads as no explicit units.
    return wrap_table(fill_units(batch_of(table), e ? &*e : nullptr));
  }, nb::arg("table"), nb::arg("explicit").none() = nb::none());
  t.def("length_unit", [](std::optional<std::string> explicit_unit) {
    return length_unit(std::move(explicit_unit));
  }, nb::arg("explicit").none() = nb::none());

  // CRS: the code of a CRS text, and conversion of (n, 3) points.
  t.def("crs_code", [](const std::string& text) { return unwrap(core::crs::parse(text)).code; });
  t.def("reproject", [](nb::ndarray<const double, nb::shape<-1, 3>, nb::c_contig> points,
                        std::optional<std::string> source, const std::string& target,
                        std::optional<std::string> length_unit) {
    const std::size_t n = points.shape(0);
    std::vector<core::crs::Point> coords(n);
    const double* in = points.data();
    // The array is contiguous in row order, so point i lies at offsets 3i to 3i + 2: point 2 is
    // read from 6, 7 and 8. Copying into coords also keeps the caller's array unchanged.
    for (std::size_t i = 0; i < n; ++i) coords[i] = {in[3 * i], in[3 * i + 1], in[3 * i + 2]};
    // The new coordinates are written into coords in place; the returned value carries only the
    // resulting CRS and length unit, so both are needed below.
    Result<core::crs::Reprojected> r = run_interruptible([&] {
      return core::crs::reproject(units::view(source), units::view(length_unit), target, coords);
    });
    auto out = unwrap(std::move(r));
    auto* flat = new double[3 * n];
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < 3; ++j) flat[3 * i + j] = coords[i][j];
    // The capsule owns the buffer and the array holds the capsule, so the memory lasts as long as
    // the array does. delete[] has to match the new[] above.
    nb::capsule owner(flat, [](void* p) noexcept { delete[] static_cast<double*>(p); });
    nb::object array =
        nb::cast(nb::ndarray<nb::numpy, double, nb::shape<-1, 3>>(flat, {n, 3}, owner));
    return nb::make_tuple(array, out.crs, out.length_unit);
  }, nb::arg("points"), nb::arg("source").none(), nb::arg("target"),
        nb::arg("length_unit").none() = nb::none());
}

}  // namespace gralven::py
