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
#include <string_view>
#include <utility>
#include <vector>

#include "py/estimation/estimator.h"
#include "py/estimation/samples_state.h"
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

// A sequence of floats; a str or any non-sequence is the binding TypeError.
std::vector<double> float_list(nb::handle value, std::string_view param);

// The `tails` argument: None, or the (lower, upper) pair of floats.
std::optional<std::pair<double, double>> tails_arg(nb::handle value);

// The engine passes of the `search` argument of `owner`; neither calibration
// nor soft boundaries apply to the indicator-type runs.
std::vector<estimation::Search> plain_passes(nb::handle value, std::string_view owner);

// Saved samples are outside input: refused where `fit` of `owner` would
// refuse them.
void check_saved_samples(const WeightedSamples& f, std::string_view owner);

// A new Python IndicatorSummary over an engine summary and the data's unit.
nb::object wrap_summary(estimation::IndicatorSummary summary, std::optional<std::string> unit);

}  // namespace indicator

// Adds MultipleIndicatorKriging, then IndicatorSummary.
void bind_indicator(nb::module_& m);

}  // namespace gralven::py
