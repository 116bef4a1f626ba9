// The Python Variogram and Structure classes and the readers that turn Python
// values into variogram engine records: model names, fit constraints, nested
// structures and the rotation/ratios form of an anisotropy. Other interface
// files use these to take `variogram=` arguments and to read fit requests.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gralven/variogram/composite.h"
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

// A new Python Variogram.
nb::object wrap_variogram(variogram::Variogram model, VarioUnits units);
// A copy of a Variogram argument (subclasses included); anything else is the
// binding TypeError for `param`.
PyVariogram variogram_arg(nb::handle value, std::string_view param);
// A sequence of Variogram objects, each copied.
std::vector<PyVariogram> variograms_arg(nb::handle value, std::string_view param);

namespace vario {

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

}  // namespace vario

// Hooks of this file in _gralven._testing.
void bind_testing_variogram(nb::module_& t);

}  // namespace gralven::py
