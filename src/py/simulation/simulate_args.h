// The arguments the simulators read alike in `fit` and `simulate`, by
// parameter name (a parameter a signature lacks reads as None), and the
// registration of their `fit` and `simulate` methods. Each reader raises the
// Python exception of the first failing argument, checking them in the order
// it lists them.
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
#include "gralven/core/geometry.h"
#include "gralven/estimation/lva.h"
#include "gralven/simulation/post.h"
#include "gralven/util/json.h"
#include "py/bind/method_binding.h"
#include "py/bind/signature_cache.h"
#include "py/simulation/common.h"
#include "py/simulation/rows.h"

namespace gralven::py {

namespace nb = nanobind;

inline constexpr std::string_view kSimulatorNotFitted = "simulator is not fitted; call fit first";
inline constexpr const char* kSimulatorFitDoc =
    "Stores the conditioning data; returns the simulator itself.\n"
    "\n"
    "coords: (n, 2) or (n, 3) array, PointSet or BlockModel.\n"
    "values, weights, holes, trend: arrays or columns of coords.\n"
    "domains / domain_column: domain labels of the samples.";
inline constexpr const char* kSimulateDoc =
    "Simulates `n` realizations at the targets and summarizes them.";

// The common length unit of a variogram and its search passes.
std::optional<std::string> search_length_unit(const std::optional<std::string>& variogram_length,
                                              std::span<const PySearch> passes);

// What `fit` reads of the samples' units: the values' unit, the length unit
// and the CRS of `coords`; a length unit other than the simulator's
// `length_unit` is refused.
struct SampleUnits {
  std::optional<std::string> unit;
  std::optional<std::string> length;
  std::optional<std::string> crs;
};
SampleUnits sample_units(nb::handle coords, nb::handle values,
                         const std::optional<std::string>& length_unit);

// The `correlation` of `fit`, which needs `secondary`.
std::optional<double> correlation_arg(nb::handle secondary, nb::handle correlation);

// `n`, `seed`, `quantiles`, `tolerances`, `anisotropy` and `blocks`, which
// must be a BlockModel where given.
struct SimulateArgs {
  nb::handle targets;
  std::size_t n = 100;
  std::uint64_t seed = 0;
  std::vector<double> quantiles;
  std::vector<double> tolerances;
  const estimation::LocalAnisotropy* anisotropy = nullptr;
  nb::handle blocks;
};
SimulateArgs simulate_args(const Bound& b);

// `cutoffs` and `grade_tonnage_cutoffs` in the unit of the fitted values.
struct SummaryCutoffs {
  std::vector<double> cutoffs;
  std::optional<std::vector<double>> grade_tonnage;
};
SummaryCutoffs summary_cutoffs(const Bound& b, const std::optional<std::string>& unit);

// The fitted data (refused when not fitted), with the targets checked against
// the samples' length unit and CRS.
const Data& fitted_data(const std::optional<Data>& data, nb::handle targets,
                        const std::optional<std::string>& samples_length_unit,
                        const std::optional<std::string>& crs);

// The domain codes of the `m` nodes of every realization, from `domains` or
// `domain_column`.
std::optional<std::vector<std::vector<std::uint32_t>>> simulate_domains(
    const Bound& b, nb::handle targets,
    const std::optional<std::vector<util::json::Value>>& labels, std::size_t m, std::size_t n);

// The unit of the grade-tonnage tonnes and the reporting rows (`window`,
// `groups`, `density`, `tonnage`, `categories`) of the nodes.
struct Reporting : ReportingRows {
  std::optional<std::string> tonnes;
};
Reporting simulate_reporting(const Bound& b, const SimulateArgs& args,
                             std::span<const core::Point3> nodes,
                             std::optional<std::vector<double>> grade_tonnage_cutoffs);

// `keep`, read once, after the run is checked to fit in memory: its nodes,
// summary columns and kept realizations (`who` names the simulator).
simulation::Keep checked_keep(std::string_view who, const Bound& b, const SimulateArgs& args,
                              const SummaryCutoffs& cutoffs);

// The summary options: `keep`, then the cutoffs, quantiles and tolerances
// (moved out of `args` and `cutoffs`) and the reporting tonnage.
simulation::ContinuousOptions continuous_options(simulation::Keep keep, SimulateArgs& args,
                                                 SummaryCutoffs& cutoffs, Reporting& reporting);

}  // namespace gralven::py
