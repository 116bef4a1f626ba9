// Units written as text: the fixed catalogue of names, the expression grammar
// that combines them ("t/m^3", "(g/t)^2", "kg metal"), conversion factors, and
// the units that travel with table columns under the field-metadata key
// "unit". Unit texts are parsed anew on every use; only the catalogue is kept.
#pragma once

#include <arrow/type_fwd.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gralven/util/error.h"

namespace gralven::core::units {

// One base axis of a dimension. Order: length < mass < grade < angle <
// currency; currencies order by code, byte-wise.
struct Axis {
  enum class Kind : std::uint8_t { Length, Mass, Grade, Angle, Currency };
  Kind kind = Kind::Length;
  std::string code;  // the currency code; empty for the other kinds

  static Axis length() { return {Kind::Length, {}}; }
  static Axis mass() { return {Kind::Mass, {}}; }
  static Axis grade() { return {Kind::Grade, {}}; }
  static Axis angle() { return {Kind::Angle, {}}; }
  static Axis currency(std::string code) { return {Kind::Currency, std::move(code)}; }

  friend bool operator==(const Axis&, const Axis&) = default;
  friend std::strong_ordering operator<=>(const Axis&, const Axis&) = default;
};

// "length", "mass", "grade", "angle" or the currency code.
std::string to_string(const Axis& axis);

// Powers of the base axes: each axis at most once, no zero power, sorted by
// axis. Empty is dimensionless ("ratio").
class Dimension {
 public:
  using Pair = std::pair<Axis, std::int32_t>;

  Dimension() = default;
  // Normalises: merges repeated axes, drops zero powers, sorts.
  explicit Dimension(std::vector<Pair> pairs);
  static Dimension of(Axis axis, std::int32_t power = 1) {
    return Dimension(std::vector<Pair>{{std::move(axis), power}});
  }

  const std::vector<Pair>& pairs() const { return pairs_; }
  bool empty() const { return pairs_.empty(); }

  // a·b (sign +1) or a/b (sign -1), powers added without any special rule.
  // Empty when a power would leave the signed 32-bit range.
  static std::optional<Dimension> combine(const Dimension& a, const Dimension& b,
                                          std::int32_t sign);

  // The display used in messages: "ratio", "length", "area", "volume",
  // "metal", "density", or pairs such as "mass^-1·USD".
  std::string display() const;

  friend bool operator==(const Dimension&, const Dimension&) = default;

 private:
  std::vector<Pair> pairs_;
};

// Like Dimension::combine, except that a mass divided by a mass is a grade.
std::optional<Dimension> product(const Dimension& a, const Dimension& b, std::int32_t sign);

// One unit: `factor` base units of `dimension` (base units: metre, tonne,
// fraction, radian, one unit of the currency).
struct Unit {
  double factor = 1.0;
  Dimension dimension;

  // Every power times n and the factor to the power n; empty when a power
  // leaves the signed 32-bit range.
  std::optional<Unit> powi(std::int32_t n) const;

  friend bool operator==(const Unit&, const Unit&) = default;
};

// The catalogue in matching order (longest name first, then definition
// order), built once on first use.
const std::vector<std::pair<std::string, Unit>>& catalog();

// The unit of a unit text.
[[nodiscard]] Result<Unit> parse(std::string_view text);

// The factor from `from_unit` to `to_unit`, rounded to 15 significant digits;
// the texts only serve the message when the dimensions differ.
[[nodiscard]] Result<double> scale(std::string_view from_text, const Unit& from_unit,
                                   std::string_view to_text, const Unit& to_unit);

// The factor by which a value in `from` is multiplied to give it in `to`.
[[nodiscard]] Result<double> conversion(std::string_view from, std::string_view to);

// Levenshtein distance over Unicode scalar values.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The error for a text that is not a unit, with the closest catalogue name
// when one is close enough.
Error unknown(std::string_view text);

// Units in which amounts of metal are shown for data of a grade unit,
// smallest first.
std::array<std::string, 3> metal_units(std::string_view grade_unit);

// ---------------------------------------------------------------------------
// Quantities: a number followed by its unit, such as "50 m".

struct Quantity {
  double value = 0.0;
  std::string unit;  // trimmed, as written
  friend bool operator==(const Quantity&, const Quantity&) = default;
};

[[nodiscard]] Result<Quantity> quantity(std::string_view text);

// True when `quantity` reads the text.
bool is_quantity(std::string_view text);

// A quantity argument: a number, or a text read with `quantity`. Errors are
// prefixed "{name}: ".
[[nodiscard]] Result<std::pair<double, std::optional<std::string>>> given(std::string_view name,
                                                                           std::string_view text);

// A number with its optional unit, expressed in the data's unit. A bare number
// is taken to be in the data's unit already; a number with a unit is converted
// (or refused when the dimensions differ, or when the data have no unit).
[[nodiscard]] Result<double> in_data_unit(std::string_view name, double value,
                                          std::optional<std::string_view> unit,
                                          std::optional<std::string_view> data_unit);

// `given` then `in_data_unit`: the value of a quantity text in the data's unit.
[[nodiscard]] Result<double> value_in(std::string_view name, std::string_view text,
                                      std::optional<std::string_view> data_unit);

// The unit of a variance: "({unit})^2".
std::optional<std::string> squared(std::optional<std::string_view> unit);

// The one length unit shared by several optional length units, compared as
// texts; none when none is given.
[[nodiscard]] Result<std::optional<std::string>> common_length(
    std::span<const std::optional<std::string>> units);

// ---------------------------------------------------------------------------
// Coordinate length units of containers.

// Success (the parsed unit) when the text is a length unit.
[[nodiscard]] Result<Unit> check_length(std::string_view text);

// Fails when both units are given and differ as texts.
[[nodiscard]] Result<void> same_length_unit(
    std::pair<std::string_view, std::optional<std::string_view>> a,
    std::pair<std::string_view, std::optional<std::string_view>> b);

struct Rescaled {
  double factor = 1.0;
  std::optional<std::string> crs;  // the CRS of the converted coordinates
};

// The factor that turns coordinates in `length_unit` into `to`, and the CRS
// the converted coordinates have (the caller's `new_crs`).
[[nodiscard]] Result<Rescaled> rescale(std::optional<std::string_view> length_unit,
                                       std::optional<std::string_view> crs, std::string_view to,
                                       std::optional<std::string_view> new_crs);

struct Autoscaled {
  std::string unit;
  double factor = 1.0;  // from the values' unit to `unit`
  friend bool operator==(const Autoscaled&, const Autoscaled&) = default;
};

// The last candidate in which the median magnitude of the finite non-zero
// values is at least 1; the first candidate when no later one qualifies.
// `candidates` must not be empty.
[[nodiscard]] Result<Autoscaled> autoscale(std::span<const double> values, std::string_view from,
                                           std::span<const std::string> candidates);

// ---------------------------------------------------------------------------
// Units of table columns: the field-metadata key "unit".

inline constexpr std::string_view kUnitKey = "unit";

using BatchPtr = std::shared_ptr<arrow::RecordBatch>;

// The column's unit, or none; ColumnNotFound when there is no such column.
[[nodiscard]] Result<std::optional<std::string>> unit(const arrow::RecordBatch& batch,
                                                      std::string_view name);

// (column name, unit) of every column that has a unit, in schema order.
std::vector<std::pair<std::string, std::string>> units(const arrow::RecordBatch& batch);

// The column's unit set to `unit` (which must parse) or removed.
[[nodiscard]] Result<BatchPtr> with_unit(const BatchPtr& batch, std::string_view name,
                                         std::optional<std::string_view> unit);

// The same without parsing the unit.
[[nodiscard]] Result<BatchPtr> with_unit_unchecked(const BatchPtr& batch, std::string_view name,
                                                   std::optional<std::string_view> unit);

// The factors that put the numbers of several columns, given as (name,
// optional unit), in one unit, that of the first column with a unit: column i
// times factor i. Columns all without a unit, or all in one unit text, give
// factors of 1. Refused, naming the columns: a column without a unit beside
// one with a unit, units of different kinds, a unit that does not parse.
[[nodiscard]] Result<std::vector<double>> one_unit_factors(
    std::span<const std::pair<std::string, std::optional<std::string>>> columns);

// The column's values in unit `to` (nullable Float64, nulls kept), carrying
// `to` as its only metadata.
[[nodiscard]] Result<BatchPtr> convert_units(const BatchPtr& batch, std::string_view column,
                                             std::string_view to);

// Gives each listed column that has no unit yet its unit: first the explicit
// entries, then the defaults. Units already present are never replaced; names
// that are not columns are skipped; every unit set must parse.
[[nodiscard]] Result<BatchPtr> fill_units(const BatchPtr& batch,
                                          const std::map<std::string, std::string>& explicit_units,
                                          const std::map<std::string, std::string>& defaults);

// ---------------------------------------------------------------------------
// Project-wide unit defaults: column name -> unit, and one coordinate length
// unit. Each is guarded by its own mutex; readers get copies.

std::map<std::string, std::string> default_units();
std::optional<std::string> default_length();

// Checks every given unit first, then merges (none removes a name's default);
// a failure changes nothing.
[[nodiscard]] Result<void> set_default_units(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& columns);
// The length must be a length unit; a failure changes nothing.
[[nodiscard]] Result<void> set_default_length(std::string_view length);
// Replaces both defaults unchecked (to put saved defaults back).
void restore_defaults(std::map<std::string, std::string> columns,
                      std::optional<std::string> length);

// The coordinate length unit of a new container: `explicit_unit` when given,
// else the default; checked to be a length.
[[nodiscard]] Result<std::optional<std::string>> length_unit(
    std::optional<std::string_view> explicit_unit);

}  // namespace gralven::core::units
