// The binding pattern every simulator class follows: the arguments its `fit`
// and `simulate` read alike (by parameter name; a parameter a signature lacks
// reads as None), kept realizations, cutoffs, reporting rows and the memory
// check made before a run allocates. Each reader raises the Python exception
// of the first failing argument, checking them in the order it lists them.
#pragma once

#include "py/bind/nb.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gralven/core/geometry.h"
#include "gralven/estimation/lva.h"
#include "gralven/simulation/post.h"
#include "gralven/util/function_ref.h"
#include "gralven/util/json.h"
#include "gralven/variogram/composite.h"
#include "py/bind/args.h"
#include "py/bind/method_binding.h"
#include "py/bind/signature_cache.h"
#include "py/estimation/estimator.h"
#include "py/estimation/search.h"
#include "py/simulation/common.h"
#include "py/simulation/rows.h"

namespace gralven::py {

namespace nb = nanobind;

inline constexpr std::string_view kSimulatorNotFitted = "simulator is not fitted; call fit first";
// ---- docstrings: the parameters the simulators share, in the same words ----------
//
// Each piece is one "name : type, default\n    text" entry of a numpy-style
// parameter list; a class joins them with its own entries (kept_doc).
namespace simdoc {

inline constexpr std::string_view kParameters = "\nParameters\n----------\n";

inline constexpr std::string_view kFitCoords =
    "coords : (n, 2) or (n, 3) array, PointSet or BlockModel\n"
    "    Sample locations (x east, y north, z up; z = 0 with two columns), a\n"
    "    BlockModel's blocks at their centroids, in the length unit of the\n"
    "    variogram and the search; another length unit is refused.\n";
inline constexpr std::string_view kFitValues =
    "values : array of n finite floats, or str\n"
    "    The values of the samples, or the name of the column of `coords`\n"
    "    holding them. Their unit (the column's unit in `coords`, or a\n"
    "    UnitArray's) is kept: cutoffs are read in it and the summaries carry it.\n";
inline constexpr std::string_view kFitScoreWeights =
    "weights : array or str, default None\n"
    "    Declustering weights of the samples, or their column, for the\n"
    "    normal-score transform of each domain.\n";
inline constexpr std::string_view kFitHoles =
    "holes : array or str, default None\n"
    "    Drill-hole id or name of each sample, or their column, for the\n"
    "    searches' `max_per_hole`.\n";
inline constexpr std::string_view kFitTrend =
    "trend : array or str, default None\n"
    "    The trend at each sample, or its column: the values are normal-scored\n"
    "    within `classes` equal-probability classes of the trend (stepwise\n"
    "    conditional transform). `simulate` then needs the trend at the targets.\n";
inline constexpr std::string_view kFitDomains =
    "domains : labels, default None\n"
    "    Domain label of each sample (strings, finite numbers or booleans), or\n"
    "    one label for all: each domain keeps the distribution of its own values\n"
    "    and its nodes are simulated from its own samples, plus those of other\n"
    "    domains within `Search.soft`. `simulate` then needs the targets'\n"
    "    domains.\n"
    "    Samples sharing a location in different domains are all kept.\n";
inline constexpr std::string_view kFitDomainColumn =
    "domain_column : str, default None\n"
    "    The column of `coords` holding the domains; instead of `domains`.\n";
inline constexpr std::string_view kFitSecondary =
    "secondary : array or str, default None\n"
    "    A secondary variable at each sample, or its column, for collocated\n"
    "    cosimulation under the Markov model; `simulate` then needs it at the\n"
    "    targets.\n";
// The closing "Returns" of a continuous `fit`, after the class's name.
inline constexpr std::string_view kFitReturnsHead = "\nReturns\n-------\n";
inline constexpr std::string_view kFitReturnsTail =
    "\n    The simulator itself, now fitted.\n"
    "\n"
    "Samples sharing a location (within one domain) keep the first, with a\n"
    "warning naming their holes. A failed fit leaves the simulator as it was.";

inline constexpr std::string_view kTargets =
    "targets : (m, 2) or (m, 3) array, PointSet or BlockModel\n"
    "    The nodes to simulate: points, or a BlockModel's blocks at their\n"
    "    centroids, in the samples' length unit and CRS. A PointSet row with\n"
    "    a coordinate at NaN or infinity is no node: its summary row reads NaN\n"
    "    (category code -1), and its values of the per-row arguments are not\n"
    "    read.\n";
inline constexpr std::string_view kN =
    "n : int, default 100\n"
    "    Number of realizations, at least 1.\n";
inline constexpr std::string_view kSeed =
    "seed : int, default 0\n"
    "    Seed of the run, an unsigned 64-bit integer. Realization k is seeded\n"
    "    from `seed` and k alone, so it is the same whatever `n` and the\n"
    "    number of threads.\n";
inline constexpr std::string_view kCutoffs =
    "cutoffs : sequence of float or str, default None\n"
    "    Grade cutoffs of `probability_above`, `mean_above` and\n"
    "    `realization_above`: numbers in the unit of the values, or texts such\n"
    "    as \"0.5 g/t\" converted to it.\n";
inline constexpr std::string_view kQuantiles =
    "quantiles : sequence of float, default none\n"
    "    Probabilities in [0, 1] of the `quantile_values` to report.\n";
inline constexpr std::string_view kTolerances =
    "tolerances : sequence of float, default none\n"
    "    Relative tolerances r >= 0 of `precision`: the fraction of the\n"
    "    realizations within r times |mean| of the mean.\n";
inline constexpr std::string_view kKeep =
    "keep : bool or sequence of int, default None\n"
    "    Realizations the summary keeps whole in `realizations`: None or\n"
    "    False none, True all, else these 0-based indices (below `n`, no\n"
    "    repeats), in the order given.\n";
inline constexpr std::string_view kAnisotropy =
    "anisotropy : LocalAnisotropy, default None\n"
    "    Orients the variogram and the search at each node by the entry\n"
    "    nearest to it.\n";
inline constexpr std::string_view kBlocks =
    "blocks : BlockModel, default None\n"
    "    Reports on its blocks instead of the targets: every realization is\n"
    "    averaged over the nodes inside each block, weighted by node volume.\n"
    "    The per-row arguments below then refer to the blocks.\n";
inline constexpr std::string_view kWindow =
    "window : sequence of 2 or 3 float, default None\n"
    "    Sizes (dx, dy[, dz]; dz 0 when left out), in length units, of a box\n"
    "    centred on every row: each row reports the volume-weighted mean of\n"
    "    the rows whose centre lies in it (model axes for blocks, world axes\n"
    "    for points). Not with `groups`.\n";
inline constexpr std::string_view kGroups =
    "groups : sequence of labels or str, default None\n"
    "    A label per row, or its column: the summary has one row per distinct\n"
    "    label, in sorted order (numbers before texts), the weighted mean of\n"
    "    its rows (weights: the tonnes with `grade_tonnage_cutoffs`, else the\n"
    "    block volumes). Rows labelled None or NaN belong to no group; the\n"
    "    labels are the summary's `groups`. Not with `window`.\n";
inline constexpr std::string_view kTrendAt =
    "trend : array or str, default None\n"
    "    The trend at each target, or its column; needed exactly when `fit`\n"
    "    had a trend.\n";
inline constexpr std::string_view kDomainsAt =
    "domains : labels or (n, m) array, default None\n"
    "    Domain label of each target, or one label for all; needed exactly\n"
    "    when `fit` had domains, and a domain without samples is refused. An\n"
    "    (n, m) array gives realization k the domains of row k, such as the\n"
    "    realizations of SIS or Plurigaussian.\n";
inline constexpr std::string_view kDomainColumnAt =
    "domain_column : str, default None\n"
    "    The column of `targets` holding the domains; instead of `domains`.\n";
inline constexpr std::string_view kSecondaryAt =
    "secondary : array or str, default None\n"
    "    The secondary variable at each target (finite), or its column: one\n"
    "    row for every realization, or an (n, m) array of one row per\n"
    "    realization. Needed exactly when `fit` had a secondary.\n";
inline constexpr std::string_view kReporting =
    "grade_tonnage_cutoffs : sequence of float or str, default None\n"
    "    Cutoffs of the per-realization grade-tonnage curves that `grade_tonnage`\n"
    "    reports, read as `cutoffs` are; needs `density` or `tonnage`.\n"
    "density : float, str or array, default None\n"
    "    Density of each row (a number, a quantity text, a column or one value\n"
    "    per row): tonnes are block volume times density, volume 1 for a point.\n"
    "tonnage : float, str or array, default None\n"
    "    Tonnes of each row, read as `density` is; instead of it.\n"
    "categories : sequence of labels or str, default None\n"
    "    A category per row, or its column: one grade-tonnage curve per\n"
    "    category besides the curve over all rows. Not with `groups`.\n";
inline constexpr std::string_view kSummaryReturns =
    "\n"
    "Returns\n"
    "-------\n"
    "SimulationSummary\n"
    "    Per row (each target, or each block, window or group): the mean and\n"
    "    variance of the realizations and the statistics asked for, in the\n"
    "    unit of the values; per realization, its mean and share of rows above\n"
    "    each cutoff; the kept realizations.\n"
    "\n"
    "Raises\n"
    "------\n"
    "InvalidInput\n"
    "    Before `fit`, for targets in another length unit or CRS than the\n"
    "    samples, and for the argument errors named above.";

// `passes`, shared by the sequential simulators.
inline constexpr const char* kPasses =
    "The search pass that serves each target.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "targets : (m, 2) or (m, 3) array, PointSet or BlockModel\n"
    "    The nodes, as `simulate` takes them.\n"
    "anisotropy : LocalAnisotropy, default None\n"
    "    Orients the searches at each target, as in `simulate`.\n"
    "domains : labels, default None\n"
    "    Domain label of each target, or one label for all; needed exactly\n"
    "    when `fit` had domains.\n"
    "domain_column : str, default None\n"
    "    The column of `targets` holding the domains; instead of `domains`.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray\n"
    "    float64, one value per target: the 1-based number of the first pass\n"
    "    that finds its `min_samples`, NaN where none does (`simulate` then\n"
    "    uses the last pass).";

// The categorical simulators conditioned by samples (SIS, Plurigaussian).
inline constexpr std::string_view kCategoricalFitHead =
    "coords : (n, 2) or (n, 3) array, PointSet or BlockModel\n"
    "    Sample locations (x east, y north, z up; z = 0 with two columns), a\n"
    "    BlockModel's blocks at their centroids.\n"
    "categories : array of n int, or str\n"
    "    The category code 0 .. k - 1 of each sample, or the column of `coords`\n"
    "    holding them.\n";
inline constexpr std::string_view kCategoricalProportions =
    "proportions : (n, k) array or Table, default None\n"
    "    Local category proportions at each sample, finite, non-negative and\n"
    "    not all zero in any row (such as `combine_proportions` gives). With\n"
    "    them `simulate` needs them at the targets too, and draws every node\n"
    "    towards its own proportions.\n";
inline constexpr std::string_view kCategoricalFitTail =
    "\n"
    "Samples sharing a location keep the first, with a warning naming their\n"
    "holes. A failed fit leaves the simulator as it was.";
// After kTargets, kN and kSeed.
inline constexpr std::string_view kCategoricalSimulate =
    "keep : bool or sequence of int, default None\n"
    "    Realizations the summary keeps whole in `realizations`: None or\n"
    "    False none, True all, else these 0-based indices (below `n`, no\n"
    "    repeats).\n"
    "blocks : BlockModel, default None\n"
    "    Reports on its blocks instead of the nodes: each block takes the\n"
    "    category filling most of its node volume, ties to the smaller code.\n"
    "proportions : (m, k) array or Table, default None\n"
    "    Local category proportions at each target; needed exactly when `fit`\n"
    "    had proportions.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "CategoricalSummary\n"
    "    Per row (each target, or each block): the share of the realizations\n"
    "    in each category, the most and least likely category and the\n"
    "    entropy; per realization, the share of rows in each category; the\n"
    "    kept realizations as codes.\n"
    "\n"
    "Raises\n"
    "------\n"
    "InvalidInput\n"
    "    Before `fit`, and when `proportions` is given at only one of `fit`\n"
    "    and `simulate`.";

inline constexpr const char* kToParquet =
    "Writes the simulator to a Parquet file: its parameters as JSON metadata\n"
    "and, when fitted, its conditioning data as columns; `from_parquet` reads\n"
    "it back.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str or path-like\n"
    "    The file to write.";

}  // namespace simdoc

// What `fit` reads of the samples' units: the values' unit, the length unit
// and the CRS of `coords`; a length unit other than the simulator's
// `length_unit` is refused.
struct SampleUnits {
  std::optional<std::string> unit;
  SampleFrame frame;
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
// the samples' length unit and CRS, or the unit of the variogram and search
// `lengths` where the samples have none.
const Data& fitted_data(const std::optional<Data>& data, nb::handle targets,
                        const SampleFrame& samples, const std::optional<std::string>& lengths);

// The domain codes of the `m` nodes of every realization, from `domains` or
// `domain_column`; the labels of the rows `unused` marks are not read.
std::optional<std::vector<std::vector<std::uint32_t>>> simulate_domains(
    const Bound& b, nb::handle targets,
    const std::optional<std::vector<util::json::Value>>& labels, std::size_t m, std::size_t n,
    Unused unused = {});

// The unit of the grade-tonnage tonnes and the reporting rows (`window`,
// `groups`, `density`, `tonnage`, `categories`) of the nodes.
// With target rows that no node stands for, and a summary row per target
// row, `spread` keeps where the nodes sit among the target rows.
struct Reporting : ReportingRows {
  std::optional<std::string> tonnes;
  std::optional<search::Targets> spread;
};
Reporting simulate_reporting(const Bound& b, const SimulateArgs& args,
                             const search::Targets& nodes,
                             std::optional<std::vector<double>> grade_tonnage_cutoffs);

// A summary of one row per node spread over every target row: the rows
// without a node read NaN in every per-row statistic and kept realization.
// The per-realization statistics stay those of the nodes.
void spread_summary(simulation::ContinuousSummary& summary, const search::Targets& rows);

// The summary options: `keep`, then the cutoffs, quantiles and tolerances
// (moved out of `args` and `cutoffs`) and the reporting tonnage.
simulation::ContinuousOptions continuous_options(simulation::Keep keep, SimulateArgs& args,
                                                 SummaryCutoffs& cutoffs, Reporting& reporting);

// ---- simulate arguments -------------------------------------------------------------

// 7/10 of the memory the package reports free, in bytes.
std::uint64_t memory_budget();
// What a run holds per target node, beyond its coordinates.
struct RunFootprint {
  std::size_t values = 0;      // 8-byte values: one per realization in flight, summary columns
  std::size_t kept = 0;        // realizations kept whole
  bool every_value = false;    // quantiles or tolerances: every realization's value
  std::size_t variables = 1;   // all of the above once per simulated variable
  std::size_t indexes = 0;     // search indexes that take in every node: one per pass
};
// What one search index holds of each point it takes in: its coordinates in
// two frames, value, hole, domain and grid cell.
inline constexpr double kIndexedPointBytes = 128.0;
// Refuses, before the targets' coordinates are copied, a run of n
// realizations whose nodes do not fit in the available memory: InvalidInput
// "{who} of {count} blocks needs 12.8 GB of memory, more than the 3.1 GB
// available; ..." (targets other than a block model are counted as
// "targets"), with advice.
void check_run_memory(std::string_view who, nb::handle targets, std::size_t n,
                      const RunFootprint& footprint);
// The same refusal for a run needing `per_node` bytes at every target node;
// the advice names keeping fewer realizations with `kept` and dropping
// quantiles and tolerances with `every_value`.
void check_node_memory(std::string_view who, nb::handle targets, double per_node, bool kept,
                       bool every_value);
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
// How many realizations `keep` would keep out of n, told without reading it
// (so without its errors, which come when it is read): n for True, the
// length of a sequence, else 0.
std::size_t kept_estimate(nb::handle keep, std::size_t n);
// A sequence of floats; a text is refused as the argument's type error.
std::vector<double> float_list(nb::handle value, std::string_view param);
// The domain code of every target against the fitted labels.
// The rows `unused` marks are not read and take code 0: the caller leaves
// them out.
std::optional<std::vector<std::uint32_t>> node_domains(
    const std::optional<std::vector<util::json::Value>>& fitted, nb::handle domains, std::size_t n,
    std::string_view context, Unused unused = {});
// One code row shared by every realization, or one per realization.
std::optional<std::vector<std::vector<std::uint32_t>>> realization_domains(
    const std::optional<std::vector<util::json::Value>>& fitted, nb::handle domains,
    std::size_t n_targets, std::size_t n, Unused unused = {});
// `domains` unchanged, or the `domain_column` of the targets.
nb::object domain_arg(nb::handle targets, nb::handle domains, nb::handle domain_column);
// The trend at every target row; NaN at the rows `unused` marks, which are
// not checked.
std::optional<std::vector<double>> trend_at(bool fitted_with_trend, nb::handle targets,
                                            std::size_t n_targets, nb::handle trend,
                                            Unused unused = {});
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
// The secondary at the nodes: one row, or one per realization; the rows
// `unused` marks are not checked.
Rows secondary_at(nb::handle targets, nb::handle secondary, std::size_t n, std::size_t nodes,
                  Unused unused = {});

// ---- the pattern every simulator class follows ----------------------------------------

// A class's signatures, built once on first use.
template <class Sigs>
const Sigs& signatures() {
  static const Sigs s;
  return s;
}

// The parameters the continuous simulators' methods share, in their order:
// `fit(coords, values, *, weights=None, holes=None`, `simulate(targets, *,
// n=100, seed=0, cutoffs=None, quantiles=..., tolerances=..., keep=None`, and
// the reporting parameters that close `simulate`: `grade_tonnage_cutoffs`,
// `density`, `tonnage`, `categories`, returning a SimulationSummary.
Signature continuous_fit(std::string name);
Signature continuous_simulate(std::string name);
Signature& reporting_parameters(Signature& s);
// The parameters that place a continuous run, in their order: `blocks`,
// `window`, `groups`, `trend` (with `trend`), `domains`, `domain_column`.
Signature& placing_parameters(Signature& s, bool trend);
// The parameters that close a continuous `fit` before its return:
// `domains`, `domain_column`, then, with `secondary`, `secondary` and
// `correlation`.
Signature& fit_domain_parameters(Signature& s, bool secondary);
// `passes(targets, *, anisotropy=None, domains=None, domain_column=None)`
// returning an array.
Signature continuous_passes(const std::string& cls);
// The same on a signature being built in one expression.
inline Signature& placing_parameters(Signature&& s, bool trend) { return placing_parameters(s, trend); }
inline Signature& fit_domain_parameters(Signature&& s, bool secondary) {
  return fit_domain_parameters(s, secondary);
}
// The methods of the categorical simulators conditioned by samples:
// `fit(coords, categories, *, holes=None, proportions=None)` returning the
// class, `simulate(targets, *, n=100, seed=0, keep=None, blocks=None,
// proportions=None)` returning a CategoricalSummary.
Signature categorical_fit(const std::string& cls);
Signature categorical_simulate(const std::string& cls);

// What a continuous simulator holds besides its own parameters: the length
// unit of its variogram and searches, and what its last fit read.
struct ContinuousState {
  std::optional<std::string> length_unit;
  std::optional<Data> data;
  std::optional<std::vector<util::json::Value>> labels;
  std::optional<double> correlation;
  std::optional<std::string> unit;
  SampleFrame frame;
  BusyFlag busy;

  // Takes over what a fit read, all at once once nothing can fail.
  void commit(SampleUnits units, Fitted fitted, std::optional<double> fitted_correlation);
  // The saved form: the class's own `fields` (a JSON object that ends with
  // write_saved_tail) and the data's columns when fitted.
  State state(std::string_view type, const std::string& fields) const;
  // Closes the object of the class's fields that `w` is writing, with the
  // members every continuous simulator saves, and returns its text.
  std::string close_fields(util::json::Writer& w, bool with_correlation) const;
  // The `correlation` property: None without a secondary.
  nb::object correlation_or_none() const;
};

// The opening every continuous `simulate` shares: its arguments, the cutoffs
// in the values' unit, the fitted data checked against the targets, `keep`
// checked with the run's memory need, the nodes and their domain codes.
// `own_args` reads the class's own arguments right after the common ones;
// `before_keep` runs the class's own checks that precede the memory check;
// `charge` refuses a run that does not fit in memory (by default `charge`
// below), before the nodes are copied.
struct ContinuousRun {
  SimulateArgs args;
  SummaryCutoffs cutoffs;
  const Data* data = nullptr;
  simulation::Keep keep;
  // The nodes the engines simulate (`rows.points`) and where they sit among
  // the target rows; the per-row arguments read below are taken at them.
  search::Targets rows;
  std::optional<std::vector<std::vector<std::uint32_t>>> domain_rows;

  // Refuses a run whose realizations in flight (one per thread), summary
  // columns and kept realizations do not fit in memory.
  // A sequential run keeps one search index per pass over every node:
  // `indexes` is their number.
  void charge(std::string_view who, std::size_t indexes = 0) const;
  // The reporting rows of the target rows (taking the grade-tonnage cutoffs),
  // then the summary options (taking keep, cutoffs, quantiles and tolerances).
  Reporting reporting(const Bound& b);
  // A per-row argument (`trend`, each row of `secondary`) at the nodes.
  template <class T>
  std::vector<T> at_nodes(std::vector<T> per_row) const {
    return rows.pick(std::move(per_row));
  }
  simulation::ContinuousOptions options(Reporting& reporting);
};
ContinuousRun open_continuous(const ContinuousState& self, const Bound& b,
                              util::FunctionRef<void()> own_args,
                              util::FunctionRef<void()> before_keep,
                              util::FunctionRef<void(const ContinuousRun&)> charge);
ContinuousRun open_continuous(std::string_view who, const ContinuousState& self, const Bound& b,
                              std::size_t indexes = 0);

// The SimulationSummary of a finished run: the engine error raised, or the
// summary with the run's groups, the values' unit and the tonnes' unit.
nb::object finish_continuous(simulation::SimResult<simulation::ContinuousSummary> result,
                             Reporting& reporting, const std::optional<std::string>& unit);

// `secondary` at the nodes, one row or one per realization, for a simulator
// fitted with a secondary; refused when given to one fitted without. The
// rows `unused` marks are not checked.
std::optional<Rows> simulate_secondary(const Bound& b, bool fitted_with_secondary,
                                       std::size_t n, std::size_t nodes, Unused unused = {});

// The opening every categorical `simulate` shares: its arguments, the fitted
// check, `keep` checked with the run's memory need over `categories`
// proportions, and the nodes (`rows.points`) with where they sit among the
// target rows.
struct CategoricalRun {
  nb::handle targets;
  std::size_t n = 0;
  std::uint64_t seed = 0;
  nb::handle blocks;
  simulation::Keep keep;
  search::Targets rows;
};
CategoricalRun open_categorical(std::string_view who, const Bound& b, bool fitted,
                                std::size_t categories);

// A saved simulator opened: its members without "fitted", and whether it
// was saved fitted (the columns' lengths checked first).
struct SavedMembers {
  util::json::Value members;
  bool fitted = false;
};
SavedMembers open_saved(std::string_view type, std::string_view meta,
                        const std::optional<Columns>& columns);

// The `kept` property of a summary: the kept realization indices.
nb::list kept_list(std::span<const std::size_t> kept);

}  // namespace gralven::py
