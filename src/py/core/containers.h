// Coordinates and attribute columns from Python arguments, and the Python
// PointSet type that other interface files accept and return.
#pragma once

#include "py/bind/nb.h"

#include <arrow/type_fwd.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "gralven/core/geometry.h"
#include "gralven/core/points.h"

namespace gralven::py {

namespace nb = nanobind;

class Bound;

// The object behind a Python PointSet: one engine value, never changed.
struct PyPointSet {
  core::PointSet value;
};

// Points of a PointSet, of a BlockModel (its centroids in row order) or of an
// (n, 2) / (n, 3) array-like (z = 0 for two columns), NaN allowed. A table
// that NumPy cannot read (a dict, a Table, an Arrow stream or struct array)
// gives its 2 or 3 numeric columns, nulls as NaN; a GeoDataFrame is refused,
// told how to give x and y. An infinite coordinate is refused, whatever holds
// it; NumPy's own exceptions pass unchanged. Another object of the library (a
// Mesh, say) is refused with a TypeError naming `param` and what it accepts
// ("coordinates" when no parameter is given).
std::vector<core::Point3> coords_or_nan(nb::handle obj, std::string_view param = {});
// The same, refusing NaN anywhere ("coordinates must be finite").
std::vector<core::Point3> coords_arg(nb::handle obj, std::string_view param = {});
// The same for the argument bound at `i`, named by its parameter.
std::vector<core::Point3> coords_or_nan(const Bound& b, std::size_t i);
std::vector<core::Point3> coords_arg(const Bound& b, std::size_t i);

// A Float64 column of exactly n values, NaN as null.
std::shared_ptr<arrow::Array> float_column(nb::handle values, std::size_t n);
// A column of n values for with_column: a sequence of str / None gives UTF-8
// (None as null), anything else goes through float_column.
std::shared_ptr<arrow::Array> attribute(nb::handle values, std::size_t n);

// The engine value of a PointSet argument, or null for anything else.
const core::PointSet* point_set_of(nb::handle obj);
// A new Python PointSet over `value`.
nb::object wrap_points(core::PointSet value);
// A new (n, 3) float64 array, C order (shape (0, 3) when empty).
nb::object coords_array(std::span<const core::Point3> points);

// Provided by the BlockModel interface; null (weak) while it is not linked.
// The centroids of a BlockModel argument in row order, or nothing for any
// other object.
std::optional<std::vector<core::Point3>> block_centroids(nb::handle obj) __attribute__((weak));

}  // namespace gralven::py
