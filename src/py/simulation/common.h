// What the continuous and categorical simulator classes share: the
// conditioning data and its stored columns, and the readers of the common
// simulate arguments (kept realizations, domains, trend, secondary, memory
// budget). Defined in simulation.cpp.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "py/bind/args.h"
#include "py/estimation/search.h"
#include "py/estimation/estimator.h"
#include "gralven/core/geometry.h"
#include "gralven/simulation/post.h"
#include "gralven/util/json.h"
#include "gralven/variogram/composite.h"

namespace gralven::py {

namespace nb = nanobind;

// The conditioning data of a continuous simulator, co-located samples removed.
struct Data {
  std::vector<core::Point3> points;
  std::vector<double> values;
  std::optional<std::vector<double>> weights;
  std::optional<std::vector<std::uint32_t>> holes;
  std::optional<std::vector<double>> trend;
  std::optional<std::vector<std::uint32_t>> domains;
  std::optional<std::vector<double>> secondary;
};

// The data and the fitted domain labels (in domain-code order).
struct Fitted {
  Data data;
  std::optional<std::vector<util::json::Value>> labels;
};

template <class T>
std::optional<std::span<const T>> span_of(const std::optional<std::vector<T>>& v) {
  if (!v) return std::nullopt;
  return std::span<const T>(*v);
}

// ---- conditioning data ----------------------------------------------------------------

// Reads the data of `fit` (arrays or column names of `coords`), drops
// co-located samples and checks what a simulation needs of it. A simulator
// passes null handles for what it does not take.
Fitted read_data(nb::handle coords, nb::handle values_obj, nb::handle weights_obj,
                 nb::handle holes_obj, nb::handle trend_obj, nb::handle domains,
                 nb::handle domain_column, nb::handle secondary_obj, std::size_t classes,
                 std::span<const PySearch> passes);
// Fits and drops the transforms the simulation will fit again.
void check_data(const Data& d, std::size_t classes);
// The correlation of the primary and secondary normal scores: `given`, or
// that of the data's weighted scores.
double secondary_correlation(const Data& d, std::size_t classes, std::optional<double> given);

// Stored columns: x, y, z, value, weight, hole (nulls when absent), then
// trend, domain and secondary when present.
Columns data_columns(const Data& d);
// The data back from stored columns, checked as fit checks it.
Data data_from(const Columns& columns, std::size_t classes,
               const std::optional<std::vector<util::json::Value>>& labels);
std::optional<std::vector<std::uint32_t>> holes_from(const Columns& columns, std::size_t n);
// A stored "search" member: one Search object or a list of them.
util::json::Expected<void> one_or_more(const util::json::Value& v, std::vector<PySearch>& out);

// The saved members after a simulator's own ("domains", "correlation",
// "unit", "length_unit", "coords_crs"), and the checks a loader runs on the
// passes, the correlation and the labels, as the constructor and fit do.
void write_saved_tail(util::json::Writer& w,
                      const std::optional<std::vector<util::json::Value>>& labels,
                      const std::optional<double>& correlation,
                      const std::optional<std::string>& unit,
                      const std::optional<std::string>& length_unit,
                      const std::optional<std::string>& crs);
void check_saved(std::vector<PySearch>& passes, const std::optional<double>& correlation,
                 const std::optional<std::vector<util::json::Value>>& labels,
                 std::string_view owner);

// ---- simulate arguments -------------------------------------------------------------

// 7/10 of the memory the package reports free, in bytes.
std::uint64_t memory_budget();
// What a run holds per target node, beyond its coordinates.
struct RunFootprint {
  std::size_t values = 0;      // 8-byte values: one per realization in flight, summary columns
  std::size_t kept = 0;        // realizations kept whole
  bool every_value = false;    // quantiles or tolerances: every realization's value
  std::size_t variables = 1;   // all of the above once per simulated variable
};
// Refuses, before the targets' coordinates are copied, a run of n
// realizations whose nodes do not fit in the available memory: InvalidInput
// "{who} of {count} blocks needs 12.8 GB of memory, more than the 3.1 GB
// available; ..." (targets other than a block model are counted as
// "targets"), with advice.
void check_run_memory(std::string_view who, nb::handle targets, std::size_t n,
                      const RunFootprint& footprint);
// The footprint of a continuous run: one realization per thread in flight,
// the summary's columns (mean, variance and the like, one per cutoff,
// quantile and tolerance) and what is kept.
RunFootprint continuous_footprint(std::size_t n, std::size_t cutoffs, std::size_t quantiles,
                                  std::size_t tolerances, const simulation::Keep& keep);
// The footprint of a categorical run: one realization per thread in flight,
// a proportion per category and what is kept.
RunFootprint categorical_footprint(std::size_t n, std::size_t categories,
                                   const simulation::Keep& keep);
// None or False keep none, True all, else realization indices.
simulation::Keep keep_arg(nb::handle keep);
// A sequence of floats; a text is refused as the argument's type error.
std::vector<double> float_list(nb::handle value, std::string_view param);
// The domain code of every target against the fitted labels.
std::optional<std::vector<std::uint32_t>> node_domains(
    const std::optional<std::vector<util::json::Value>>& fitted, nb::handle domains, std::size_t n,
    std::string_view context);
// One code row shared by every realization, or one per realization.
std::optional<std::vector<std::vector<std::uint32_t>>> realization_domains(
    const std::optional<std::vector<util::json::Value>>& fitted, nb::handle domains,
    std::size_t n_targets, std::size_t n);
// `domains` unchanged, or the `domain_column` of the targets.
nb::object domain_arg(nb::handle targets, nb::handle domains, nb::handle domain_column);
std::optional<std::vector<double>> trend_at(bool fitted_with_trend, nb::handle targets,
                                            std::size_t n_targets, nb::handle trend);
// A str names a column of the container; anything else is taken as given.
nb::object resolve(nb::handle container, nb::handle value, std::string_view name);
// Whether the targets are a regular or masked BlockModel (a lattice).
bool shared_grid(nb::handle targets);
// The 1-based search pass serving each target (NaN where none does), for the
// arguments (targets, *, anisotropy, domains, domain_column) bound in `b`.
nb::object passes_array(const Data& data,
                        const std::optional<std::vector<util::json::Value>>& labels,
                        std::span<const PySearch> searches, const variogram::Variogram& vario,
                        const Bound& b);
// The secondary at the nodes: one row, or one per realization.
Rows secondary_at(nb::handle targets, nb::handle secondary, std::size_t n, std::size_t nodes);

}  // namespace gralven::py
