// The Python variography classes (Structure, Variogram, ExperimentalVariogram,
// VariogramSet, VariogramMap, VariogramVolume, Coregionalization) and the
// readers that turn Python values into variogram engine records: model names,
// fit constraints, nested structures, the rotation/ratios form of an
// anisotropy, estimator and weighting names, sample locations and matrices of
// experimental variograms. Other interface files use these to take
// `variogram=` arguments and to read fit requests.
#pragma once

#include "py/bind/nb.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gralven/core/geometry.h"
#include "gralven/variogram/composite.h"
#include "gralven/variogram/empirical.h"
#include "gralven/variogram/fit.h"
#include "gralven/variogram/model.h"

namespace gralven::py {

namespace nb = nanobind;

// Units carried by the Python variography results, never used to convert.
struct VarioUnits {
  std::optional<std::string> length_unit;  // of lags and ranges
  std::optional<std::string> unit;         // of the data values (sills in its square)
};

// The object behind a Python Variogram: immutable once built.
struct PyVariogram {
  variogram::Variogram model;
  VarioUnits units;
};

// The object behind a Python Structure.
struct PyStructure {
  variogram::Structure value;
};

// The object behind a Python ExperimentalVariogram: immutable once built.
struct PyExperimental {
  variogram::Experimental value;
  VarioUnits units;
};

class Bound;

// A new Python Variogram.
nb::object wrap_variogram(variogram::Variogram model, VarioUnits units);
// A copy of a Variogram argument (subclasses included); anything else is the
// binding TypeError for `param`.
PyVariogram variogram_arg(nb::handle value, std::string_view param);
// A sequence of Variogram objects, each copied.
std::vector<PyVariogram> variograms_arg(nb::handle value, std::string_view param);

// A new Python ExperimentalVariogram.
nb::object wrap_experimental(variogram::Experimental value, VarioUnits units);
// The ExperimentalVariogram of an argument (subclasses included); anything
// else is the binding TypeError for `param`.
const PyExperimental& experimental_arg(nb::handle value, std::string_view param);

// The body of Variogram.fit for an experimental variogram already read: the
// arguments model, weighting, nugget, sills and ranges are b[first] to
// b[first + 4] (absent: defaults), converted in that order.
nb::object fit_variogram(const PyExperimental& experimental, const Bound& b, std::size_t first);

namespace vario {

// The items of a sequence that is not a str; anything else is the binding
// TypeError for `param`, expecting `expected`.
std::vector<nb::object> sequence_arg(nb::handle value, std::string_view param,
                                     std::string_view expected);

// A model name, lower-cased (ASCII) with spaces, hyphens and underscores
// removed; "unknown model {:?}" otherwise. Matern takes `order` (1.5 when
// absent), Power `exponent` (1.0); the engine refuses orders and exponents
// it cannot evaluate.
variogram::Model model(std::string_view name, std::optional<double> order = std::nullopt,
                       std::optional<double> exponent = std::nullopt);
// "spherical", ..., "matern", "power".
std::string_view canonical_name(variogram::ModelKind kind);

// Conversions of fit arguments; a value of another form is the binding
// TypeError for `param`.
// One model name (a str) or a sequence of names.
std::vector<std::string> models_arg(nb::handle value, std::string_view param);
// None (free), a number (fixed: (v, v)) or a tuple (low, high).
variogram::OptBound limit_arg(nb::handle value, std::string_view param);
// None, or a sequence (not a str) of limits.
std::optional<std::vector<variogram::OptBound>> limits_arg(nb::handle value,
                                                           std::string_view param);

// n free entries when absent; "{name}: expected {n} values, got {len}" when
// the list has another length.
std::vector<variogram::OptBound> per_structure(
    const std::optional<std::vector<variogram::OptBound>>& limits, std::size_t n,
    std::string_view name);
// The fit request: counts of sills, then of ranges, then the names in order
// (Matern and Power with their default parameters).
variogram::NestedSpec nested(const std::vector<std::string>& models,
                             const variogram::OptBound& nugget,
                             const std::optional<std::vector<variogram::OptBound>>& sills,
                             const std::optional<std::vector<variogram::OptBound>>& ranges);

// A tuple of exactly three (rotation) or two (ratios) numbers; lists are
// refused with the binding TypeError.
std::array<double, 3> rotation_arg(nb::handle value, std::string_view param);
std::array<double, 2> ratios_arg(nb::handle value, std::string_view param);
// Absent for rotation (0, 0, 0) with ratios (1, 1); otherwise the engine
// anisotropy with major 1 and the ratios as semi and minor ranges.
std::optional<variogram::Anisotropy> anisotropy(const std::array<double, 3>& rotation,
                                                const std::array<double, 2>& ratios);

// One item of `structures`: a Structure, or a (model, sill, range) tuple
// whose range may be a text with a length unit.
struct StructureArg {
  variogram::Structure structure;
  std::optional<std::string> unit;
};
StructureArg structure(nb::handle item);

// "uniform", "count", "count/gamma", "count/distance"; "unknown weighting
// {:?}; use ..." otherwise.
variogram::Weighting weighting(std::string_view name);
// An estimator name, matched exactly ("cressie_hawkins" and
// "pairwise_relative" also accepted); "unknown estimator {:?}" otherwise.
variogram::Estimator estimator(std::string_view name);

// Where the samples of one call are: points, or a grid (the geometry of a
// regular or masked block model with its cells, increasing).
struct Locations {
  std::vector<core::Point3> points;
  std::optional<core::Geometry> geometry;
  std::vector<std::uint64_t> cells;

  std::uint64_t grid_rows = 0;  // cells of the grid form

  std::size_t rows() const { return geometry ? grid_rows : points.size(); }
  // Borrows from this object; lists the cells of a regular model on first use.
  variogram::Support support();
};
// The grid form for a regular or masked BlockModel unless `method` is
// "pairs"; the point form otherwise ("grid" refused there).
Locations locations(nb::handle coords, const std::optional<std::string>& method);

// Coordinates plus one finite value per point; `values` (a column name or an
// array) is read before the coordinates.
struct Samples {
  std::vector<core::Point3> points;
  std::vector<double> values;
};
Samples samples(nb::handle coords, nb::handle values, std::string_view name);

// A flat list cut into pieces of max(total / max(rows, 1), 1) numbers.
std::vector<std::vector<double>> grid(std::span<const double> numbers, std::size_t rows);

// (azimuth, dip) in degrees; each item a tuple of two numbers (a list is the
// binding TypeError for `param`).
using DirectionPairs = std::vector<std::pair<double, double>>;
DirectionPairs directions_arg(nb::handle value, std::string_view param);
std::optional<DirectionPairs> optional_directions_arg(nb::handle value, std::string_view param);

// The experimentals argument of a coregionalisation fit: a VariogramSet (its
// own directions) or a square nested sequence of ExperimentalVariogram, one per
// pair, or one list per pair when `directions` is given.
struct ExperimentalsMatrix {
  variogram::ExperimentalMatrix matrix;
  std::optional<DirectionPairs> directions;
};
ExperimentalsMatrix matrix(nb::handle experimentals, const std::optional<DirectionPairs>& directions);
// Whether the value is a VariogramSet (subclasses included).
bool is_variogram_set(nb::handle value);

}  // namespace vario

// ExperimentalVariogram and VariogramSet (classes), then the experimental
// variogram functions; bind_variogram calls them in registration order.
void bind_experimental_classes(nb::module_& m);
void bind_experimental_functions(nb::module_& m);
// VariogramMap and VariogramVolume (classes), then variogram_map and
// variogram_volume (functions).
void bind_map_classes(nb::module_& m);
void bind_map_functions(nb::module_& m);
// The Coregionalization class; registered after the result classes.
void bind_coregionalization(nb::module_& m);

// Hooks of this file in _gralven._testing.
void bind_testing_variogram(nb::module_& t);

// The engine model of a Python Coregionalization (subclasses included), or null.
const variogram::Coregionalization* coregionalization_of(nb::handle obj);

}  // namespace gralven::py
