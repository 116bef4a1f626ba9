// Units of Python arguments and results, shared by the interface files: numbers
// and quantity texts ("50 m") read in the data's unit, units read from values
// and data objects, arrays tagged with their unit (gralven._units.UnitArray),
// units put on result batches, and the length-unit and CRS checks between
// containers. Every failure raises InvalidInput; errors raised by Python while
// reading an attribute or calling UnitArray pass unchanged.
#pragma once

#include "py/bind/nb.h"

#include <arrow/type_fwd.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "py/bind/args.h"

namespace gralven::py::units {

namespace nb = nanobind;

using BatchPtr = std::shared_ptr<arrow::RecordBatch>;
using OptUnit = std::optional<std::string>;
using OptText = std::optional<std::string_view>;

// Argument type: a number, or a text such as "50 m" or "0.5 g/t".
struct Quantity {
  std::variant<double, std::string> value;

  // A float (or anything that converts to one), else a str; anything else is
  // the binding TypeError for `param`.
  static Quantity from(nb::handle value, std::string_view param);

  bool is_number() const { return std::holds_alternative<double>(value); }
  // (number, unit): a number has no unit; a text is read with `quantity`
  // (errors "{name}: {message}").
  std::pair<double, OptUnit> split(std::string_view name) const;
  // The number in `data_unit`: a bare number is taken to be in it already; a
  // quantity converts to it (refused across dimensions, or without a data
  // unit).
  double to(std::string_view name, OptText data_unit) const;
};

// Items converted one by one; `optional_quantities` also takes None items.
std::vector<Quantity> quantities(nb::handle values, std::string_view param);
std::vector<std::optional<Quantity>> optional_quantities(nb::handle values,
                                                         std::string_view param);

// --- numbers and units of arguments --------------------------------------------
// is_quantity(value) and given(value, name) are declared in args.h (the
// per-row argument rule uses them).

// `given`, then expressed in the data's `unit` (as Quantity::to).
double value(nb::handle value, OptText unit, std::string_view name);
// Numbers in `unit`: a sequence of plain numbers is returned as it is; a str
// is one quantity; other iterables convert item by item.
std::vector<double> values(nb::handle value, OptText unit, std::string_view name);

// The unit a value carries: a quantity text's unit; another str names a column
// of `data` (a Table or container: its `units` mapping); otherwise the value's
// `unit` attribute when that is a str.
OptUnit of(nb::handle value, nb::handle data = nb::handle());

// UnitArray(array, unit), or the array itself without a unit.
nb::object tag(nb::object array, OptText unit);
// The return annotation of a float array that `tag` returns.
inline constexpr const char* kTaggedFloats = "UnitArray | numpy.typing.NDArray[numpy.float64]";
// "({unit})^2", the unit of a variance.
OptUnit squared(OptText unit);
// An (estimate, variance) pair tagged with unit and unit squared; any other
// result tagged as a whole.
nb::object tag_estimates(nb::object result, OptText unit);

// --- units of result batches ------------------------------------------------------

// The unit of `column` just set from `value`: the explicit `unit` (which must
// parse), else the unit the value carries (stored unparsed), else unchanged.
BatchPtr set(const BatchPtr& batch, std::string_view column, nb::handle value, OptText unit);
// Stores each given unit unparsed; pairs without a unit are skipped.
BatchPtr label(const BatchPtr& batch, std::span<const std::pair<std::string, OptUnit>> pairs);
// Shows a float column in its most readable unit among `candidates`; a batch
// without the column is returned unchanged.
BatchPtr rescale(const BatchPtr& batch, std::string_view column, std::string_view from,
                 std::span<const std::string> candidates);
// Units of a grade-tonnage table: ratio columns, cutoff and mean grade
// labelled; tonnage, metal and benefit shown in readable units. A tonnage unit
// that is not a mass, or a grade unit that is not a grade, is ignored.
BatchPtr grade_tonnage(const BatchPtr& batch, OptText tonnage_unit, OptText grade_unit,
                       std::span<const std::string> ratio_columns);

// --- coordinates of containers ----------------------------------------------------

// The object's `crs` / `length_unit` attribute when it is a str.
OptUnit crs_of(nb::handle object);
OptUnit length_of(nb::handle object);

// names: (own name, other name), plural phrases such as "points".
using Names = std::pair<std::string_view, std::string_view>;
// Refuses `other` when both CRSs are known and differ.
void check_crs(OptText own_crs, nb::handle other, Names names);
// The length units first (must be equal when both are known), then the CRS.
void check_against(OptText own_length_unit, OptText own_crs, nb::handle other, Names names);

// The one length unit of several optional ones (compared as texts; missing
// ones ignored); none when none is given.
OptUnit common_length(const OptUnit& a, const OptUnit& b);
OptUnit common_length(const OptUnit& first, std::span<const OptUnit> rest);
// The first unit and the `length_unit` of each object of a sequence.
OptUnit common_length(const OptUnit& first, nb::handle objects);

// --- module functions ---------------------------------------------------------------

// _conversion, _same_crs, _quantity, set_units, _unit_defaults,
// _restore_unit_defaults, in that order (called by bind_table).
void bind_unit_functions(nb::module_& m);

}  // namespace gralven::py::units

namespace gralven::py {
// Hooks of this file in _gralven._testing.
void bind_testing_units(nb::module_& t);
}  // namespace gralven::py
