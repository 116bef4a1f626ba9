// The Python MultipleIndicatorKriging and IndicatorSummary classes, and the
// helpers that the other indicator-type result classes share with them: the
// targets x columns arrays, the per-target diagnostics table and its saved
// columns.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "estimators.h"
#include "gralven/estimation/indicator.h"

namespace gralven::py {

namespace nb = nanobind;

namespace indicator {

// A float64 array of shape (n, rows.size()) whose column j is rows[j]; every
// row must hold n values.
nb::object by_target(const std::vector<std::vector<double>>& rows, std::size_t n);

// The seven diagnostics columns as a new Table: n_samples, pass, n_holes,
// mean_distance, max_samples_reached, correction, n_order_violations. NaN
// shows as null; a field is nullable exactly when its column holds one.
nb::object diagnostics_table(const estimation::IndicatorDiagnostics& diagnostics,
                             std::span<const double> correction);

// Appends the saved diagnostics columns (all but "correction", which the
// summary saves itself); nothing without diagnostics.
void push_diagnostics(Columns& columns,
                      const std::optional<estimation::IndicatorDiagnostics>& diagnostics);

// The diagnostics of a loaded summary: none when "n_samples" is absent or
// holds a null; otherwise every other column is required ("missing column
// {}", "null in column {}"). `names` are the loaded column names.
std::optional<estimation::IndicatorDiagnostics> restore_diagnostics(
    const Found& found, std::span<const std::string> names);

// A new Python IndicatorSummary over an engine summary and the data's unit.
nb::object wrap_summary(estimation::IndicatorSummary summary, std::optional<std::string> unit);

}  // namespace indicator

// Adds MultipleIndicatorKriging, then IndicatorSummary.
void bind_indicator(nb::module_& m);

}  // namespace gralven::py
