// The shared simulate arguments and the memory check of a run.
#include "py/bind/simulator.h"
#include "py/simulation/simulators.h"
#include "py/bind/memory_budget.h"

#include "py/simulation/rows.h"
#include "py/simulation/common.h"
#include <arrow/api.h>
#include "py/bind/nb.h"
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>
#include "py/bind/args.h"
#include "py/bind/routines.h"
#include "py/core/block_model.h"
#include "py/simulation/colocated.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "py/estimation/search.h"
#include "py/estimation/estimator.h"
#include "py/estimation/samples_state.h"
#include "py/bind/interrupt.h"
#include "py/bind/memory_budget.h"
#include "py/io/files.h"
#include "gralven/core/block_model.h"
#include "gralven/util/parallel.h"
#include "gralven/core/envelope.h"
#include "gralven/core/nonfinite.h"
#include "gralven/core/units.h"
#include "gralven/simulation/lattice.h"
#include "gralven/simulation/sgs.h"
#include "gralven/simulation/shared.h"
#include "gralven/simulation/trend.h"
#include "gralven/util/arrow.h"
#include "gralven/util/random.h"
#include "gralven/util/text.h"
#include "gralven/variogram/composite.h"
#include "py/core/labels.h"
#include "py/estimation/lva.h"
#include "py/bind/module.h"
#include "py/bind/signature_cache.h"
#include "py/core/table.h"
#include "py/core/units.h"
#include "py/variogram/model.h"
#include <cmath>
#include <algorithm>

namespace gralven::py {

namespace sim = simulation;
namespace json = util::json;


namespace {

using OptText = std::optional<std::string_view>;

// The view borrows the string's characters, so the optional has to outlive it.
OptText view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// The argument `name`, None where the call left it out or the signature has
// no such parameter.
nb::handle arg(const Bound& b, std::string_view name) {
  // Bound's lookup by name throws for a parameter the signature lacks, so the index is tested
  // first. This lets the shared readers below serve signatures that declare just some of the
  // shared parameters.
  if (b.signature().index(name) == b.size()) return nb::none();
  nb::handle v = b[name];
  return v.is_valid() ? v : nb::none();
}

// A count argument, `fallback` where the call left it out or the signature
// has no such parameter; a None given converts (and fails) like any value.
std::uint64_t count_arg(const Bound& b, std::string_view name, std::uint64_t fallback) {
  // The order of the two tests matters: b[name] would throw for an undeclared parameter.
  if (b.signature().index(name) == b.size() || !b[name].is_valid()) return fallback;
  return to_unsigned(b[name], name);
}

}  // namespace

SampleUnits sample_units(nb::handle coords, nb::handle values,
                         const std::optional<std::string>& length_unit) {
  SampleUnits out;
  // The unit is looked up from the values with the coordinates as their container, the frame from
  // the coordinates alone. The frame has to be read before the length check, which takes its unit.
  out.unit = units::of(values, coords);
  out.frame = frame_of(coords);
  check_samples_length(length_unit, out.frame.length_unit);
  return out;
}

std::optional<double> correlation_arg(nb::handle secondary, nb::handle correlation) {
  // A correlation without a secondary is refused, while a secondary without a correlation yields
  // nullopt, which leaves the choice of a value to the caller.
  if (!absent(correlation) && absent(secondary)) invalid("correlation needs secondary");
  if (absent(correlation)) return std::nullopt;
  return to_float(correlation, "correlation");
}

// Reads the arguments that the simulate methods share. Parameters that a signature does not
// declare come back as None or as the fallback, so the categorical simulators, which have no
// quantiles or tolerances, get empty lists.
SimulateArgs simulate_args(const Bound& b) {
  SimulateArgs out;
  // Read by position: a simulate signature must declare its targets first.
  out.targets = b[0];
  // The fallbacks are the initial values of SimulateArgs; the "100" and "0" in the signatures are
  // display text and have to be kept in step with them.
  out.n = count_arg(b, "n", out.n);
  out.seed = count_arg(b, "seed", out.seed);
  out.quantiles = float_list(arg(b, "quantiles"), "quantiles");
  out.tolerances = float_list(arg(b, "tolerances"), "tolerances");
  out.anisotropy = anisotropy_arg(arg(b, "anisotropy"));
  out.blocks = arg(b, "blocks");
  // Checked here so that a wrong type is reported before the costly steps of a run start.
  if (!absent(out.blocks) && !block_model_of(out.blocks))
    not_instance(out.blocks, "BlockModel", "blocks");
  return out;
}

// Both lists are read against the unit of the fitted samples, so the comparison with simulated
// values is made in one unit. An absent list leaves its member as initialized.
SummaryCutoffs summary_cutoffs(const Bound& b, const std::optional<std::string>& unit) {
  SummaryCutoffs out;
  if (nb::handle c = arg(b, "cutoffs"); !absent(c))
    out.cutoffs = units::values(c, view(unit), "cutoffs");
  if (nb::handle c = arg(b, "grade_tonnage_cutoffs"); !absent(c))
    out.grade_tonnage = units::values(c, view(unit), "grade_tonnage_cutoffs");
  return out;
}

const Data& fitted_data(const std::optional<Data>& data, nb::handle targets,
                        const SampleFrame& samples, const std::optional<std::string>& lengths) {
  // Being fitted is tested first, since the targets are checked against the frame of the samples.
  // The result refers into `data`, so the state must outlive its use and not be refitted
  // meanwhile.
  if (!data) invalid(kSimulatorNotFitted);
  check_targets(targets, samples, {lengths, std::nullopt});
  return *data;
}

std::optional<std::vector<std::vector<std::uint32_t>>> simulate_domains(
    const Bound& b, nb::handle targets,
    const std::optional<std::vector<util::json::Value>>& labels, std::size_t m, std::size_t n,
    Unused unused) {
  // `m` counts the targets and `n` the realizations. The object is held in a local because the
  // column it may name is read while the codes are built.
  nb::object domains = domain_arg(targets, arg(b, "domains"), arg(b, "domain_column"));
  return realization_domains(labels, domains, m, n, unused);
}

Reporting simulate_reporting(const Bound& b, const SimulateArgs& args,
                             const search::Targets& nodes,
                             std::optional<std::vector<double>> grade_tonnage_cutoffs) {
  Reporting out;
  out.tonnes = tonnes_unit(args.targets, args.blocks, arg(b, "density"), arg(b, "tonnage"));
  // A reference to the base part: the assignment below fills the row members and leaves the tonnes
  // set above in place.
  ReportingRows& rows = out;
  rows = summary_rows(args.targets, std::span<const core::Point3>(nodes.points),
                      nodes.points.size(), args.blocks, arg(b, "window"), arg(b, "groups"),
                      std::move(grade_tonnage_cutoffs), arg(b, "density"), arg(b, "tonnage"),
                      arg(b, "categories"), &nodes);
  // Blocks and groups hold no row without a node; a row per target (a
  // window too) has one for each.
  if (!nodes.complete() && !rows.rows.blocks && !rows.rows.groups) {
    // Keeps what finish_continuous needs to widen the results from the simulated nodes back to one
    // entry per target. The lists are copied, since the nodes are still in use for the run.
    out.spread.emplace();
    out.spread->kept = nodes.kept;
    out.spread->rows = nodes.rows;
  }
  return out;
}

void spread_summary(sim::ContinuousSummary& s, const search::Targets& rows) {
  // With no target left out, the rows already have one entry per target.
  if (rows.complete()) return;
  s.mean = rows.spread(std::move(s.mean));
  s.variance = rows.spread(std::move(s.variance));
  // These members hold several rows, for instance one per cutoff or per kept realization, and each
  // row is widened on its own like the mean.
  for (auto* lists : {&s.probability_above, &s.mean_above, &s.quantile_values, &s.precision,
                      &s.realizations})
    for (auto& row : *lists) row = rows.spread(std::move(row));
}

simulation::ContinuousOptions continuous_options(simulation::Keep keep, SimulateArgs& args,
                                                 SummaryCutoffs& cutoffs, Reporting& reporting) {
  // The lists are moved, not copied: args, cutoffs and reporting no longer hold them afterwards.
  // Whatever needs their sizes, such as the memory charge, has to come earlier.
  simulation::ContinuousOptions options;
  options.keep = std::move(keep);
  options.cutoffs = std::move(cutoffs.cutoffs);
  options.quantiles = std::move(args.quantiles);
  options.tolerances = std::move(args.tolerances);
  options.tonnage = std::move(reporting.tonnage);
  return options;
}

// ---- shared arguments -------------------------------------------------------------------

// 7/10 of the memory the package reports free, in bytes.
std::uint64_t memory_budget() { return memory_budget_bytes(); }

// Estimates the bytes per node in floating point, which keeps large products from wrapping around.
// One variable with 20 values, 10 kept realizations, n of 100 and every_value set gives 20 + 10 +
// 100 = 130 values, so 24 + 8 * 130 = 1064 bytes before the indexes are added.
void check_run_memory(std::string_view who, nb::handle targets, std::size_t n,
                      const RunFootprint& footprint) {
  // Per node: its coordinates, then 8-byte values.
  const double values = static_cast<double>(footprint.variables) *
                        (static_cast<double>(footprint.values) + static_cast<double>(footprint.kept) +
                         (footprint.every_value ? static_cast<double>(n) : 0.0));
  check_node_memory(who, targets,
                    24.0 + 8.0 * values + static_cast<double>(footprint.indexes) * kIndexedPointBytes,
                    footprint.kept > 0, footprint.every_value);
}

// Multiplies the per-node estimate by the number of nodes and hands it to check_memory with a
// description and advice. `kept` and `every_value` shape the advice alone; their bytes must
// already be part of per_node.
void check_node_memory(std::string_view who, nb::handle targets, double per_node, bool kept,
                       bool every_value) {
  const core::BlockModel* model = block_model_of(targets);
  std::uint64_t count = 0;
  if (model) {
    count = model->rows();
  } else if (const core::PointSet* points = point_set_of(targets)) {
    count = points->size();
  } else {
    // Other targets are counted by their Python length, so an array of shape (m, 3) counts as m.
    const Py_ssize_t length = PyObject_Length(targets.ptr());
    // What has no length is refused as targets further on.
    if (length < 0) {
      // The failed length call left a Python error set; without clearing it, it would surface in a
      // later, unrelated call.
      PyErr_Clear();
      return;
    }
    count = static_cast<std::uint64_t>(length);
  }
  const std::string what =
      std::string(who) + " of " + std::to_string(count) + (model ? " blocks" : " targets");
  std::vector<std::string> advice = {model ? "simulate the model in parts (BlockModelFile chunks or a filtered model)"
                                           : "simulate fewer targets at a time"};
  if (kept) advice.emplace_back("keep fewer realizations");
  if (every_value) advice.emplace_back("drop quantiles and tolerances");
  std::string text = advice[0];
  // Joins with commas and a final "or": two pieces give "a or b", three give "a, b or c".
  for (std::size_t i = 1; i < advice.size(); ++i)
    text += (i + 1 == advice.size() ? " or " : ", ") + advice[i];
  check_memory(per_node * static_cast<double>(count), what, text);
}

// The estimate grows with the thread count, so the same run is charged more on a machine with more
// threads. With 8 threads, 2 cutoffs, 3 quantiles and 1 tolerance it is 8 + 8 + 2 + 3 + 1 = 22
// values per node, plus the kept realizations. Asking for a quantile or a tolerance also adds one
// value per realization, which usually outweighs the rest.
RunFootprint continuous_footprint(std::size_t n, std::size_t cutoffs, std::size_t quantiles,
                                  std::size_t tolerances, const sim::Keep& keep) {
  return {parallel::thread_count() + 8 + cutoffs + quantiles + tolerances, keep.kept(n).size(),
          quantiles > 0 || tolerances > 0};
}

// Here n counts through the kept realizations alone: 8 threads and 5 categories with nothing kept
// make 13 values per node, whether n is 10 or 1000.
RunFootprint categorical_footprint(std::size_t n, std::size_t categories, const sim::Keep& keep) {
  return {parallel::thread_count() + categories, keep.kept(n).size(), false};
}

// Guesses the number of kept realizations without raising: a text or an object without a length
// counts as 0, and refusing a bad value is left to keep_arg.
std::size_t kept_estimate(nb::handle keep, std::size_t n) {
  if (absent(keep) || keep.ptr() == Py_False) return 0;
  if (keep.ptr() == Py_True) return n;
  if (PyUnicode_Check(keep.ptr())) return 0;
  const Py_ssize_t length = PyObject_Length(keep.ptr());
  if (length < 0) {
    PyErr_Clear();
    return 0;
  }
  // Capped at n, because a list with repeated indices can be longer than the number of
  // realizations.
  return std::min(static_cast<std::size_t>(length), n);
}

// The realizations to keep: None or False none, True all, else indices.
sim::Keep keep_arg(nb::handle keep) {
  if (absent(keep)) return sim::Keep::none();
  // Comes before the sequence tests, since a bool is neither a sequence nor iterable and would be
  // refused there.
  if (PyBool_Check(keep.ptr())) return keep.ptr() == Py_True ? sim::Keep::all() : sim::Keep::none();
  // A text is itself a sequence, so it needs its own refusal before the loop would take it apart
  // into characters.
  if (PyUnicode_Check(keep.ptr())) invalid("keep must be a bool or realization indices");
  constexpr std::string_view bad = "keep must be a bool or non-negative realization indices";
  if (!PySequence_Check(keep.ptr()) && !nb::hasattr(keep, "__iter__")) invalid(bad);
  std::vector<std::size_t> indices;
  try {
    for (nb::handle item : keep) {
      // Goes by the index protocol instead of the int type, so NumPy integers are accepted too.
      if (PyFloat_Check(item.ptr()) || !PyIndex_Check(item.ptr())) invalid(bad);
      nb::object i = nb::steal(PyNumber_Index(item.ptr()));
      if (!i.is_valid()) throw nb::python_error();
      const unsigned long long v = PyLong_AsUnsignedLongLong(i.ptr());
      // The error flag has to be asked, because the value returned on failure is also a valid
      // number. Negative and too large indices both raise OverflowError here.
      if (PyErr_Occurred()) throw nb::python_error();
      indices.push_back(static_cast<std::size_t>(v));
    }
  } catch (const nb::python_error& e) {
    // Turns conversion failures into the one message about indices. Other errors, such as one
    // raised by the iterable itself, go on unchanged.
    if (e.matches(PyExc_OverflowError) || e.matches(PyExc_TypeError)) invalid(bad);
    throw;
  }
  // The indices are not compared with the number of realizations here, as this function does not
  // know it.
  return sim::Keep::of(std::move(indices));
}

// A sequence of floats; a text is refused as the argument's type error.
std::vector<double> float_list(nb::handle value, std::string_view param) {
  // An Ellipsis is what the text signatures show as the default of quantiles and tolerances, so
  // passing it means the same as leaving the argument out.
  if (absent(value) || value.is(nb::ellipsis())) return {};
  if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr()))
    not_instance(value, "Sequence[float]", param);
  std::vector<double> out;
  for (const nb::object& item : sequence_list(value)) out.push_back(to_float(item, param));
  return out;
}

// The domain code of every target against the fitted labels; the first
// target whose label has no samples stops the call.
std::optional<std::vector<std::uint32_t>> node_domains(
    const std::optional<std::vector<json::Value>>& fitted, nb::handle domains, std::size_t n,
    std::string_view context, Unused unused) {
  // Fit and call must agree: domains are needed if the model was fitted with them and refused if
  // not. The result is therefore nullopt exactly when there are no fitted labels.
  const bool given = !absent(domains);
  if (fitted && !given) invalid("fitted with domains; " + std::string(context) + " needs domains too");
  if (!fitted && given) invalid("fitted without domains; " + std::string(context) + " takes none");
  if (!fitted) return std::nullopt;
  std::unordered_map<std::string, std::uint32_t> at;
  for (std::size_t i = 0; i < fitted->size(); ++i)
    at.try_emplace(search::label_key((*fitted)[i]), static_cast<std::uint32_t>(i));
  const DomainCodes read = fit_codes(domains, n, unused);
  // Labels are matched once per distinct label, not once per target. With fitted labels A, B and
  // targets read as labels B, A, C, distinct becomes 1, 0, none; the target codes 0, 0, 1 then
  // turn into 1, 1, 0.
  std::vector<std::optional<std::uint32_t>> distinct(read.labels.size());
  for (std::size_t i = 0; i < read.labels.size(); ++i)
    if (auto it = at.find(search::label_key(read.labels[i])); it != at.end())
      distinct[i] = it->second;
  std::vector<std::uint32_t> out(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    // An unused target keeps code 0, which is a filler and says nothing about its domain;
    // open_continuous drops these entries before the run.
    if (read.codes[i] == kUnusedCode) continue;
    const std::optional<std::uint32_t> code = distinct[read.codes[i]];
    // Raised when a target in use carries the label, so the message names the first such target's
    // label.
    if (!code) invalid("domain " + search::label_key(read.labels[read.codes[i]]) + " has no samples");
    out[i] = *code;
  }
  return out;
}

// One code row shared by every realization, or one per realization for an
// (n, targets) array of simulated domains.
std::optional<std::vector<std::vector<std::uint32_t>>> realization_domains(
    const std::optional<std::vector<json::Value>>& fitted, nb::handle domains,
    std::size_t n_targets, std::size_t n, Unused unused) {
  // Domains left out skip the array test and go to the shared row below, where a model fitted with
  // domains still refuses the call.
  if (!absent(domains)) {
    nb::module_ np = nb::module_::import_("numpy");
    // The number of dimensions decides the reading: for n of 100 and 500 targets, an array of
    // shape (100, 500) gives 100 rows, and a list of 500 labels gives a single row for all
    // realizations.
    const long ndim = nb::cast<long>(np.attr("ndim")(domains));
    if (ndim == 2) {
      nb::object array = np.attr("asarray")(domains);
      const std::size_t count = nb::len(array);
      if (count != n)
        invalid("domains: expected " + std::to_string(n) + " realizations of domains, got " +
                std::to_string(count));
      std::vector<std::vector<std::uint32_t>> out;
      out.reserve(count);
      // Dereferencing the result is sound: domains are given here, so a model fitted without them
      // has raised inside node_domains, and one fitted with them gets a row.
      for (nb::handle row : array)
        out.push_back(*node_domains(fitted, row, n_targets, "simulate", unused));
      return out;
    }
  }
  // The single row stands for all realizations, so users of the result must tell one row from n
  // rows.
  auto row = node_domains(fitted, domains, n_targets, "simulate", unused);
  if (!row) return std::nullopt;
  return std::vector<std::vector<std::uint32_t>>{std::move(*row)};
}

// `domains` unchanged, or the `domain_column` of the targets.
nb::object domain_arg(nb::handle targets, nb::handle domains, nb::handle domain_column) {
  const bool by_values = !absent(domains), by_column = !absent(domain_column);
  // Two sources could disagree, so giving both is refused instead of ranking one over the other.
  if (by_values && by_column) invalid("give one of domains or domain_column");
  if (by_values) return nb::borrow(domains);
  if (by_column) return named(targets, to_str(domain_column, "domain_column"), "domain_column");
  return nb::none();
}

std::optional<std::vector<double>> trend_at(bool fitted_with_trend, nb::handle targets,
                                            std::size_t n_targets, nb::handle trend,
                                            Unused unused) {
  // The trend follows the same rule as the domains: given at fit and at the targets, or at
  // neither. nullopt means that the model has no trend.
  if (!fitted_with_trend) {
    if (!absent(trend)) invalid("trend at the targets needs trend at fit");
    return std::nullopt;
  }
  if (absent(trend)) invalid("fitted with a trend; give trend at the targets");
  std::vector<double> out = finite(column(targets, trend, "trend"), "trend", unused);
  // One value per target, so that entry i belongs to target i. The count is that of the values as
  // read, unused targets included if the caller passes a mask for them.
  same_length(n_targets, out.size(), "trend");
  return out;
}

// A str names a column of the container; anything else is taken as given.
nb::object resolve(nb::handle container, nb::handle value, std::string_view name) {
  // None has to be caught first, as it means that the argument was not given and not a column to
  // read.
  if (absent(value)) return nb::none();
  return column(container, value, name);
}

bool shared_grid(nb::handle targets) {
  const core::BlockModel* model = block_model_of(targets);
  // False for targets that are no block model, and for a block model with sub-blocks, whose blocks
  // do not share one regular grid.
  return model && !std::holds_alternative<core::Subblocked>(model->layout());
}

// The secondary at the nodes: one row for every realization, or one per
// realization; every row one finite value per node.
Rows secondary_at(nb::handle targets, nb::handle secondary, std::size_t n, std::size_t nodes,
                  Unused unused) {
  // A text names a column of the targets, anything else is taken as the values. The conversion to
  // float64 comes before the shape is asked, so nested lists work like arrays.
  nb::object value = column(targets, secondary, "secondary");
  nb::object array = nb::module_::import_("numpy").attr("asarray")(value, "float64");
  Rows out;
  if (nb::cast<long>(array.attr("ndim")) == 2)
    out = rows(array, "secondary");
  else
    out.push_back(floats(array, "secondary"));
  // An array of shape (1, nodes) passes as a shared row like a flat one. With n of 100, two to 99
  // rows are refused.
  if (out.size() != 1 && out.size() != n)
    invalid("secondary: expected " + std::to_string(n) + " realizations, got " +
            std::to_string(out.size()));
  for (const auto& row : out) {
    same_length(nodes, row.size(), "secondary");
    // The mask is consulted when it has one entry per value, which also keeps the index below in
    // range. With an empty mask, a non-finite value anywhere stops the call.
    const bool masked = unused.size() == row.size();
    for (std::size_t i = 0; i < row.size(); ++i)
      if (!std::isfinite(row[i]) && !(masked && unused[i]))
        invalid("secondary must be finite at every target");
  }
  return out;
}


// ---- the pattern every simulator class follows ----------------------------------------

Signature continuous_fit(std::string name) {
  // The chained calls return a reference to the temporary Signature; std::move lets the returned
  // value take over its contents instead of copying them. No return annotation is set, so the
  // caller can add parameters and its own annotation.
  return std::move(Signature(std::move(name))
                       .positional("coords")
                       .positional("values")
                       .keyword_only("weights", "None")
                       .keyword_only("holes", "None"));
}

// The parameters after the targets are keyword-only, so a class can append its own with the
// functions below without breaking the order that Signature enforces.
Signature continuous_simulate(std::string name) {
  return std::move(Signature(std::move(name))
                       .positional("targets")
                       .keyword_only("n", "100")
                       .keyword_only("seed", "0")
                       .keyword_only("cutoffs", "None")
                       .keyword_only("quantiles", "...")
                       .keyword_only("tolerances", "...")
                       .keyword_only("keep", "None"));
}

// Appends to a signature that must not declare these names yet, since Signature throws on a
// repeated one. simulate_reporting and summary_cutoffs read them by these same names.
Signature& reporting_parameters(Signature& s) {
  return s.keyword_only("grade_tonnage_cutoffs", "None")
      .keyword_only("density", "None")
      .keyword_only("tonnage", "None")
      .keyword_only("categories", "None")
      .returns("SimulationSummary");
}

Signature& placing_parameters(Signature& s, bool trend) {
  s.keyword_only("blocks", "None").keyword_only("window", "None").keyword_only("groups", "None");
  // Where the trend is not declared, a call that passes one is refused as an unexpected keyword.
  if (trend) s.keyword_only("trend", "None");
  return s.keyword_only("domains", "None").keyword_only("domain_column", "None");
}

Signature& fit_domain_parameters(Signature& s, bool secondary) {
  s.keyword_only("domains", "None").keyword_only("domain_column", "None");
  // The two are declared together because correlation_arg refuses a correlation that comes without
  // a secondary.
  if (secondary) s.keyword_only("secondary", "None").keyword_only("correlation", "None");
  return s;
}

Signature continuous_passes(const std::string& cls) {
  return std::move(Signature(cls + ".passes")
                       .positional("targets")
                       .keyword_only("anisotropy", "None")
                       .keyword_only("domains", "None")
                       .keyword_only("domain_column", "None")
                       .returns("numpy.ndarray"));
}

Signature categorical_fit(const std::string& cls) {
  return std::move(Signature(cls + ".fit")
                       .positional("coords")
                       .positional("categories")
                       .keyword_only("holes", "None")
                       .keyword_only("proportions", "None")
                       .returns(cls));
}

// Cutoffs, quantiles and tolerances are left undeclared, and simulate_args then reads the latter
// two as empty.
Signature categorical_simulate(const std::string& cls) {
  return std::move(Signature(cls + ".simulate")
                       .positional("targets")
                       .keyword_only("n", "100")
                       .keyword_only("seed", "0")
                       .keyword_only("keep", "None")
                       .keyword_only("blocks", "None")
                       .keyword_only("proportions", "None")
                       .returns("CategoricalSummary"));
}

// Takes over results that are already computed, so a fit that raises before this call leaves the
// previous state whole. Labels and correlation are overwritten even when empty, which clears those
// of an earlier fit. length_unit is not touched here.
void ContinuousState::commit(SampleUnits units, Fitted fitted,
                             std::optional<double> fitted_correlation) {
  unit = std::move(units.unit);
  frame = std::move(units.frame);
  data = std::move(fitted.data);
  labels = std::move(fitted.labels);
  correlation = fitted_correlation;
}

State ContinuousState::state(std::string_view type, const std::string& fields) const {
  // An unfitted simulator has no data and hands on no columns.
  std::optional<Columns> columns;
  if (data) columns = data_columns(*data);
  return fitted_state(type, fields, std::move(columns));
}

// Ends the object that the caller opened in the writer and filled with its own fields: the shared
// members come last, then the text is taken out, so nothing can be written after this.
std::string ContinuousState::close_fields(json::Writer& w, bool with_correlation) const {
  write_saved_tail(w, labels, with_correlation ? correlation : std::nullopt, unit, length_unit,
                   frame);
  w.end_object();
  return w.take();
}

nb::object ContinuousState::correlation_or_none() const {
  if (!correlation) return nb::none();
  return nb::float_(*correlation);
}

// Runs the shared opening of a continuous simulate call. The order of the steps fixes which error
// a call with several mistakes reports, and the three callbacks let a class place its own reading
// and checks inside it: own_args before the cutoffs and the fitted test, before_keep after them,
// charge once the sizes are known.
ContinuousRun open_continuous(const ContinuousState& self, const Bound& b,
                              util::FunctionRef<void()> own_args,
                              util::FunctionRef<void()> before_keep,
                              util::FunctionRef<void(const ContinuousRun&)> charge) {
  ContinuousRun run;
  run.args = simulate_args(b);
  own_args();
  run.cutoffs = summary_cutoffs(b, self.unit);
  // Points into the simulator's state, so the run must not outlive it.
  run.data = &fitted_data(self.data, run.args.targets, self.frame, self.length_unit);
  before_keep();
  run.keep = keep_arg(arg(b, "keep"));
  // The memory check comes before the node coordinates and domain rows are built, so an oversized
  // run is refused before they are allocated.
  charge(run);
  // The nodes are the targets: a block model's rows at their centroids.
  run.rows = search::target_rows(run.args.targets);
  // Domains are read for the full number of targets, with the left-out ones masked, because that
  // is the length the caller gives. The rows are then cut down to the nodes: with 5 targets of
  // which 2 are left out, a row of 5 codes becomes one of 3.
  run.domain_rows = simulate_domains(b, run.args.targets, self.labels, run.rows.rows, run.args.n,
                                     run.rows.left_out());
  if (run.domain_rows)
    for (auto& row : *run.domain_rows) row = run.rows.pick(std::move(row));
  return run;
}

// For simulators without extra arguments: both reading hooks are empty, and the charge is the
// standard one with the given number of indexes.
ContinuousRun open_continuous(std::string_view who, const ContinuousState& self, const Bound& b,
                              std::size_t indexes) {
  return open_continuous(self, b, [] {}, [] {},
                         [who, indexes](const ContinuousRun& run) { run.charge(who, indexes); });
}

// Takes its sizes from the lists held by the run, so it must be called before options moves them
// away.
void ContinuousRun::charge(std::string_view who, std::size_t indexes) const {
  RunFootprint footprint = continuous_footprint(args.n, cutoffs.cutoffs.size(),
                                                args.quantiles.size(), args.tolerances.size(), keep);
  footprint.indexes = indexes;
  check_run_memory(who, args.targets, args.n, footprint);
}

// Moves the grade-tonnage cutoffs out of the run, so it can be called once. It comes before
// options, which takes its result.
Reporting ContinuousRun::reporting(const Bound& b) {
  return simulate_reporting(b, args, rows, std::move(cutoffs.grade_tonnage));
}

// Empties the run of its keep, cutoffs, quantiles and tolerances; it is the last use of them.
sim::ContinuousOptions ContinuousRun::options(Reporting& reporting) {
  return continuous_options(std::move(keep), args, cutoffs, reporting);
}

// Raises the simulation's error if it failed, otherwise widens the summary where targets were left
// out and wraps it for Python. The widening has to come first, as the summary is moved into the
// wrapper. The groups and tonnes are moved as well, so `reporting` is spent afterwards.
nb::object finish_continuous(sim::SimResult<sim::ContinuousSummary> result, Reporting& reporting,
                             const std::optional<std::string>& unit) {
  if (!result) raise_error(result.error());
  if (reporting.spread) spread_summary(*result, *reporting.spread);
  return wrap_summary(std::move(*result), std::move(reporting.groups), unit,
                      std::move(reporting.tonnes));
}

std::optional<Rows> simulate_secondary(const Bound& b, bool fitted_with_secondary, std::size_t n,
                                       std::size_t nodes, Unused unused) {
  nb::handle secondary = arg(b, "secondary");
  // A secondary at the targets without one at fit is refused rather than ignored, and the reverse
  // is an error too. nullopt therefore means a model without a secondary.
  if (!fitted_with_secondary) {
    if (!absent(secondary)) invalid("secondary at the targets needs secondary at fit");
    return std::nullopt;
  }
  if (absent(secondary)) invalid("fitted with a secondary; give secondary at the targets");
  // The targets are argument 0 here as well, and a secondary given as text is looked up among
  // their columns.
  return secondary_at(b[0], secondary, n, nodes, unused);
}

// The categorical counterpart of open_continuous, without cutoffs or domains. It copies the shared
// arguments it needs, whose handles borrow from the call, so the run is valid while the call's
// arguments are.
CategoricalRun open_categorical(std::string_view who, const Bound& b, bool fitted,
                                std::size_t categories) {
  const SimulateArgs args = simulate_args(b);
  CategoricalRun run;
  run.targets = args.targets;
  run.n = args.n;
  run.seed = args.seed;
  run.blocks = args.blocks;
  // Tested after the shared arguments are read, so a malformed n or seed is reported even on an
  // unfitted simulator.
  if (!fitted) invalid(kSimulatorNotFitted);
  run.keep = keep_arg(arg(b, "keep"));
  // As in the continuous case, the charge comes before the node list is built.
  check_run_memory(who, run.targets, run.n, categorical_footprint(run.n, categories, run.keep));
  run.rows = search::target_rows(run.targets);
  return run;
}

SavedMembers open_saved(std::string_view type, std::string_view meta,
                        const std::optional<Columns>& columns) {
  // The column lengths are checked before the members are read, so a saved state with bad columns
  // stops here.
  check_lengths(columns);
  const json::Value members = unwrap(core::persist::open(type, meta));
  // The flag is read before it is taken out of the members. What remains is the class's own
  // fields, so a reader that accepts known names alone does not meet it.
  const bool fitted = fitted_member(members);
  return {members.without({"fitted"}), fitted};
}

// Gives the kept realization indices as Python ints, in the order of the span.
nb::list kept_list(std::span<const std::size_t> kept) {
  nb::list out;
  for (std::size_t k : kept) out.append(nb::int_(k));
  return out;
}

}  // namespace gralven::py
