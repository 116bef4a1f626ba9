// The Python MultipleIndicatorKriging and IndicatorSummary classes, and the
// helpers that the other indicator-type result classes share with them: the
// targets x columns arrays, the per-target diagnostics table and its saved
// columns.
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

#include "py/estimation/estimator.h"
#include "py/estimation/samples_state.h"
#include "gralven/estimation/indicator.h"
#include "gralven/variogram/composite.h"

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

// The engine models of the Variograms of an argument and their length units.
struct Variograms {
  std::vector<variogram::Variogram> models;
  std::vector<std::optional<std::string>> lengths;
};
// One engine model per Variogram of the argument `param`: a Variogram or a
// sequence of them ("{param} must be a Variogram or a sequence of Variogram").
Variograms variograms_arg(nb::handle value, std::string_view param);

// A sequence of floats; a str or any non-sequence is the binding TypeError.
std::vector<double> float_list(nb::handle value, std::string_view param);

// The `tails` argument: None, or the (lower, upper) pair of floats.
std::optional<std::pair<double, double>> tails_arg(nb::handle value);

// The engine passes of the `search` argument of `owner`; neither calibration
// nor soft boundaries apply to the indicator-type runs.
std::vector<estimation::Search> plain_passes(std::span<const PySearch> passes,
                                             std::string_view owner);

// The `cutoffs` argument of `predict` in the data's unit; none when absent.
std::vector<double> cutoffs_arg(nb::handle cutoffs, const std::optional<std::string>& unit);

// The target points of `predict`, with the discretisation offsets of
// BlockModel targets when counts are given.
struct Targets {
  std::vector<estimation::Point> points;
  std::optional<std::vector<estimation::Point>> offsets;

  std::optional<std::span<const estimation::Point>> offset_view() const {
    if (!offsets) return std::nullopt;
    return std::span<const estimation::Point>(*offsets);
  }
};
Targets targets_of(nb::handle targets, const std::optional<std::array<std::uint64_t, 3>>& counts);

// The IndicatorSummary of a run, its diagnostics kept only when asked for.
nb::object summary_result(estimation::IndicatorSummary run, bool diagnostics,
                          const std::optional<std::string>& unit);

// The IndicatorCrossValidation of a cross-validation run over `samples`:
// with thresholds, the re-estimated cdf at each of them.
nb::object cross_validation(std::span<const estimation::Sample> samples,
                            std::pair<estimation::IndicatorSummary, std::vector<double>> run,
                            std::span<const double> thresholds);

// A new Python IndicatorSummary over an engine summary and the data's unit.
nb::object wrap_summary(estimation::IndicatorSummary summary, std::optional<std::string> unit);

}  // namespace indicator

// Adds MultipleIndicatorKriging, then IndicatorSummary.
void bind_indicator(nb::module_& m);

}  // namespace gralven::py
