// The shared argument readers of the transform classes (see args.h).
#include "py/transforms/args.h"

#include <arrow/api.h>

#include <cmath>
#include <string>

#include "py/bind/error.h"
#include "gralven/util/arrow.h"
#include "py/core/units.h"

namespace gralven::py::transform_args {

using namespace nb::literals;

namespace {

// The column names of `data`, or none when it has no names.
std::optional<std::vector<std::string>> names_of(nb::handle data) {
  try {
    // A Python error raised here counts as "has no names", so callers fall back instead of
    // failing.
    return column_names(data);
  } catch (const nb::python_error&) {
    return std::nullopt;
  }
}

}  // namespace

// An explicit `columns` wins over the container's own names. An empty list is still a choice: it
// gives no columns and so no rows, not the whole-array reading.
Rows matrix(nb::handle data, const std::optional<std::vector<std::string>>& columns) {
  std::vector<std::string> names;
  if (columns) {
    names = *columns;
  } else if (auto found = names_of(data)) {
    names = std::move(*found);
  } else {
    return rows(data, "data");
  }
  std::vector<std::vector<double>> cols;
  cols.reserve(names.size());
  for (const std::string& name : names) cols.push_back(finite(named(data, name, "columns"), name));
  const std::size_t n = cols.empty() ? 0 : cols.front().size();
  // Lengths must agree before the transposition below, which indexes every column up to n without
  // a bounds check.
  for (std::size_t c = 1; c < cols.size(); ++c)
    if (cols[c].size() != n)
      invalid("columns must all have " + std::to_string(n) + " values; " + names[c] + " has " +
              std::to_string(cols[c].size()));
  Rows out(n);
  // Turns columns into rows: {1, 2} and {3, 4} become {1, 3} and {2, 4}.
  for (std::size_t i = 0; i < n; ++i) {
    out[i].reserve(cols.size());
    for (const auto& col : cols) out[i].push_back(col[i]);
  }
  return out;
}

std::optional<std::string> matrix_unit(nb::handle data,
                                       const std::optional<std::vector<std::string>>& columns) {
  std::vector<std::string> names;
  if (columns) {
    names = *columns;
  } else if (auto found = names_of(data)) {
    names = std::move(*found);
  }
  // Covers nameless data and an empty list alike, and keeps `front()` below valid.
  if (names.empty()) return std::nullopt;
  const auto unit_of = [&](const std::string& name) {
    return units::of(nb::str(name.data(), name.size()), data);
  };
  std::optional<std::string> first = unit_of(names.front());
  if (!first) return std::nullopt;
  for (std::size_t i = 1; i < names.size(); ++i) {
    const std::optional<std::string> u = unit_of(names[i]);
    // One missing or different unit drops the result: "m", "m", "ft" gives none.
    if (!u || *u != *first) return std::nullopt;
  }
  return first;
}

const Rows& table_of(const Rows& rows, std::size_t n) {
  // Widths are checked over the whole table first, so a wrong width is reported even when an
  // earlier row holds NaN.
  for (const auto& row : rows)
    if (row.size() != n) invalid("data must have " + std::to_string(n) + " columns");
  for (const auto& row : rows)
    for (double x : row)
      if (!std::isfinite(x)) invalid("data must be finite");
  // This is the caller's own object, not a copy, so the reference is valid only while the argument
  // lives.
  return rows;
}

Rows variables(nb::handle data) {
  nb::object np = nb::module_::import_("numpy");
  nb::object array = np.attr("asarray")(data, "dtype"_a = "float64");
  const auto ndim = nb::cast<std::size_t>(array.attr("ndim"));
  if (ndim == 1) {
    std::vector<double> values = floats(array, "data");
    Rows out;
    out.reserve(values.size());
    // Each value becomes its own row: {5, 7} gives {5} and {7}.
    for (double x : values) out.push_back({x});
    return out;
  }
  return rows(array, "data");
}

std::optional<std::vector<std::string>> column_list(nb::handle columns, std::string_view param) {
  if (!columns.is_valid() || columns.is_none()) return std::nullopt;
  // A str is itself a Python sequence, so without this test "abc" would be read as the columns a,
  // b and c.
  if (PyUnicode_Check(columns.ptr()) || !PySequence_Check(columns.ptr()))
    not_instance(columns, "list[str]", param);
  std::vector<std::string> out;
  for (const nb::object& item : sequence_list(columns)) out.push_back(to_str(item, param));
  return out;
}

}  // namespace gralven::py::transform_args
