/*
 * Turns the bound Python arguments of a simulator's `fit` and `simulate` into plain C++ values for
 * the engine. Parameters looked up by name go through `arg`, so one reader serves signatures with
 * different parameter lists. `simulate_args` comes first, because the reporting and memory steps
 * read its targets, blocks and `n`. `continuous_options` comes last, because it moves out the
 * lists that `checked_keep` counts. The handles in `SimulateArgs` own nothing, so the call's
 * arguments must outlive it.
 */
#include "py/simulation/simulate_args.h"

#include <string>
#include <utility>
#include <vector>

#include "py/core/block_model.h"
#include "py/bind/error.h"
#include "py/estimation/lva.h"
#include "py/core/units.h"

namespace gralven::py {

namespace {

using OptText = std::optional<std::string_view>;

// The returned view points into `s`, so the string must outlive every use of the view.
OptText view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// The argument `name`, None where the call left it out or the signature has
// no such parameter.
nb::handle arg(const Bound& b, std::string_view name) {
  // `index` equals `size()` for a name the signature lacks; testing that first keeps `b[name]` to
  // known names.
  if (b.signature().index(name) == b.size()) return nb::none();
  nb::handle v = b[name];
  return v.is_valid() ? v : nb::none();
}

}  // namespace

std::optional<std::string> search_length_unit(const std::optional<std::string>& variogram_length,
                                              std::span<const PySearch> passes) {
  std::vector<units::OptUnit> lengths;
  for (const PySearch& p : passes) lengths.push_back(p.length_unit);
  return units::common_length(variogram_length, lengths);
}

SampleUnits sample_units(nb::handle coords, nb::handle values,
                         const std::optional<std::string>& length_unit) {
  SampleUnits out;
  out.unit = units::of(values, coords);
  out.length = units::length_of(coords);
  out.crs = units::crs_of(coords);
  // Units are compared only when both are known: 'm' against 'ft' is refused, 'm' against no unit
  // passes.
  if (length_unit && out.length && *length_unit != *out.length)
    invalid("the variogram and search lengths are in " + *length_unit + " and samples in " +
            *out.length + "; convert one with to_length_unit('" + *length_unit + "')");
  return out;
}

std::optional<double> correlation_arg(nb::handle secondary, nb::handle correlation) {
  // The pairing is tested before the number is read, so a lone correlation is reported as such
  // even if it is not a number. A secondary without a correlation passes and gives no value.
  if (!absent(correlation) && absent(secondary)) invalid("correlation needs secondary");
  if (absent(correlation)) return std::nullopt;
  return to_float(correlation, "correlation");
}

SimulateArgs simulate_args(const Bound& b) {
  SimulateArgs out;
  out.targets = b[0];
  if (nb::handle n = arg(b, "n"); !n.is_none()) out.n = to_unsigned(n, "n");
  if (nb::handle seed = arg(b, "seed"); !seed.is_none()) out.seed = to_unsigned(seed, "seed");
  out.quantiles = float_list(arg(b, "quantiles"), "quantiles");
  out.tolerances = float_list(arg(b, "tolerances"), "tolerances");
  out.anisotropy = anisotropy_arg(arg(b, "anisotropy"));
  out.blocks = arg(b, "blocks");
  if (!absent(out.blocks) && !block_model_of(out.blocks))
    not_instance(out.blocks, "BlockModel", "blocks");
  return out;
}

SummaryCutoffs summary_cutoffs(const Bound& b, const std::optional<std::string>& unit) {
  SummaryCutoffs out;
  // The two lists differ when left out: `cutoffs` stays an empty list, `grade_tonnage` stays
  // without a value.
  if (nb::handle c = arg(b, "cutoffs"); !absent(c))
    out.cutoffs = units::values(c, view(unit), "cutoffs");
  if (nb::handle c = arg(b, "grade_tonnage_cutoffs"); !absent(c))
    out.grade_tonnage = units::values(c, view(unit), "grade_tonnage_cutoffs");
  return out;
}

const Data& fitted_data(const std::optional<Data>& data, nb::handle targets,
                        const std::optional<std::string>& samples_length_unit,
                        const std::optional<std::string>& crs) {
  // Tested before the units, so an unfitted simulator is named as the cause. The returned
  // reference points into the caller's optional and ends when that is replaced.
  if (!data) invalid(kSimulatorNotFitted);
  units::check_against(view(samples_length_unit), view(crs), targets, {"samples", "targets"});
  return *data;
}

std::optional<std::vector<std::vector<std::uint32_t>>> simulate_domains(
    const Bound& b, nb::handle targets,
    const std::optional<std::vector<util::json::Value>>& labels, std::size_t m, std::size_t n) {
  nb::object domains = domain_arg(targets, arg(b, "domains"), arg(b, "domain_column"));
  return realization_domains(labels, domains, m, n);
}

Reporting simulate_reporting(const Bound& b, const SimulateArgs& args,
                             std::span<const core::Point3> nodes,
                             std::optional<std::vector<double>> grade_tonnage_cutoffs) {
  Reporting out;
  out.tonnes = tonnes_unit(args.targets, args.blocks, arg(b, "density"), arg(b, "tonnage"));
  // Assigning through a reference to the base part fills the inherited row members and leaves
  // `out.tonnes`, set just above, as it is.
  ReportingRows& rows = out;
  rows = summary_rows(args.targets, nodes, nodes.size(), args.blocks, arg(b, "window"),
                      arg(b, "groups"), std::move(grade_tonnage_cutoffs), arg(b, "density"),
                      arg(b, "tonnage"), arg(b, "categories"));
  return out;
}

simulation::Keep checked_keep(std::string_view who, const Bound& b, const SimulateArgs& args,
                              const SummaryCutoffs& cutoffs) {
  // `keep` is read before the memory check because the kept realizations are part of the
  // footprint.
  simulation::Keep keep = keep_arg(arg(b, "keep"));
  check_run_memory(who, args.targets, args.n,
                   continuous_footprint(args.n, cutoffs.cutoffs.size(), args.quantiles.size(),
                                        args.tolerances.size(), keep));
  return keep;
}

simulation::ContinuousOptions continuous_options(simulation::Keep keep, SimulateArgs& args,
                                                 SummaryCutoffs& cutoffs, Reporting& reporting) {
  simulation::ContinuousOptions options;
  // From here on the lists in `args` and `cutoffs` are moved from, so their sizes must have been
  // used already.
  options.keep = std::move(keep);
  options.cutoffs = std::move(cutoffs.cutoffs);
  options.quantiles = std::move(args.quantiles);
  options.tolerances = std::move(args.tolerances);
  options.tonnage = std::move(reporting.tonnage);
  return options;
}

}  // namespace gralven::py
