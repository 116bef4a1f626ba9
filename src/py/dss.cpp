// DSS: direct sequential simulation in the units of the data, with the
// unreached-pair warning and its stored form.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "args.h"
#include "bind.h"
#include "block_model.h"
#include "error.h"
#include "estimation.h"
#include "estimators.h"
#include "estimators_common.h"
#include "interrupt.h"
#include "lva.h"
#include "module.h"
#include "simulation.h"
#include "simulation_common.h"
#include "simulation_rows.h"
#include "units.h"
#include "variogram.h"
#include "gralven/core/envelope.h"
#include "gralven/simulation/dss.h"
#include "gralven/simulation/post.h"
#include "gralven/util/text.h"

namespace gralven::py {
namespace {

namespace sim = gralven::simulation;
namespace json = util::json;
using OptText = std::optional<std::string_view>;

// Exposes a Python simulator class that is built from a variogram and search passes, conditioned
// by fit, and then queried by passes and simulate. Construction and fit settle the units, labels
// and correlation in a PyDss, and simulate rebuilds the engine from that stored state, runs the
// realizations through one callback and wraps the summary. Simulate and passes refuse to run until
// fit, or a restored fitted state, has filled the data. Saving writes the parameters as JSON
// beside the data columns, and loading repeats the checks on them before handing back an object.
constexpr std::string_view kType = "DSS";
constexpr std::string_view kNotFitted = "simulator is not fitted; call fit first";

// A null handle and Python None count alike, so an argument left out and one passed explicitly as
// None take the same path.
bool absent(nb::handle v) { return !v.is_valid() || v.is_none(); }
// The result points into the string held by the argument, so it must not outlive that optional or
// a change to it. An engaged but empty string stays engaged; only nullopt maps to nullopt.
OptText view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// Variogram, search and length_unit are set at construction and left alone by fit; the other
// optionals describe the fitted samples and are replaced together by each fit.
struct PyDss {
  variogram::Variogram variogram;
  std::vector<PySearch> search;
  std::optional<std::string> length_unit;
  // Empty means not fitted. This is the one test that simulate and passes make before they use
  // anything else that depends on the samples.
  std::optional<Data> data;
  std::optional<std::vector<json::Value>> labels;
  // Holds the value returned by the engine's secondary step, not the raw argument of fit, so that
  // simulate and a saved copy work from the same number.
  std::optional<double> correlation;
  std::optional<std::string> unit;
  std::optional<std::string> samples_length_unit;
  std::optional<std::string> crs;
  // Shared by the bound methods: fit takes BusyGuard on it, while simulate and passes take
  // SharedGuard, because simulate holds a reference into data that fit would replace.
  BusyFlag busy;
};

// The order of the arguments here fixes the indices used with Bound elsewhere: in fit, secondary
// is 6 and correlation 7; in simulate, secondary is 13. Inserting an argument in the middle shifts
// each later index in the function that reads it.
struct Sigs {
  Signature init = Signature("DSS.__init__").positional("variogram").positional("search").returns("None");
  Signature fit = Signature("DSS.fit")
                      .positional("coords")
                      .positional("values")
                      .keyword_only("weights", "None")
                      .keyword_only("holes", "None")
                      .keyword_only("domains", "None")
                      .keyword_only("domain_column", "None")
                      .keyword_only("secondary", "None")
                      .keyword_only("correlation", "None")
                      .returns("DSS");
  Signature passes = Signature("DSS.passes")
                         .positional("targets")
                         .keyword_only("anisotropy", "None")
                         .keyword_only("domains", "None")
                         .keyword_only("domain_column", "None")
                         .returns("numpy.ndarray");
  // The defaults are signature text; the working values for n and seed are set again in simulate,
  // so a change to one needs the same change there.
  Signature simulate = Signature("DSS.simulate")
                           .positional("targets")
                           .keyword_only("n", "100")
                           .keyword_only("seed", "0")
                           .keyword_only("cutoffs", "None")
                           .keyword_only("quantiles", "...")
                           .keyword_only("tolerances", "...")
                           .keyword_only("keep", "None")
                           .keyword_only("anisotropy", "None")
                           .keyword_only("blocks", "None")
                           .keyword_only("window", "None")
                           .keyword_only("groups", "None")
                           .keyword_only("domains", "None")
                           .keyword_only("domain_column", "None")
                           .keyword_only("secondary", "None")
                           .keyword_only("grade_tonnage_cutoffs", "None")
                           .keyword_only("density", "None")
                           .keyword_only("tonnage", "None")
                           .keyword_only("categories", "None")
                           .returns("SimulationSummary");
  Signature to_parquet = Signature("DSS.to_parquet").positional("path").returns("None");
  Signature from_parquet =
      Signature("DSS.from_parquet").without_self().positional("path").returns("DSS");
  Signature state = Signature("DSS._state").returns("tuple");
  Signature from_state = Signature("DSS._from_state")
                             .without_self()
                             .positional("meta")
                             .positional("columns")
                             .returns("DSS");
  // Must stay the last member, since members are initialized in declaration order and these
  // strings are built from the signatures above. The binding code picks them by position, such as
  // 3 for simulate and 7 for _from_state.
  std::string texts[8] = {init.text(),     fit.text(),          passes.text(), simulate.text(),
                          to_parquet.text(), from_parquet.text(), state.text(),  from_state.text()};
};

const Sigs& sigs() {
  // Built once on first use and kept until the process ends, so the c_str pointers handed to
  // nb::sig stay valid.
  static const Sigs s;
  return s;
}

// The constructor's rule on the variogram.
void check_variogram(const variogram::Variogram& v) {
  const double c0 = v.total_sill();
  // The negated form refuses NaN, infinity, zero and negative sills in one test. A model that is
  // not stationary is refused even if its total sill is a finite number.
  if (!(std::isfinite(c0) && c0 > 0.0) || !v.is_stationary())
    invalid("DSS needs a variogram with a finite positive sill");
}

void init(PyDss* self, nb::args args, nb::kwargs kwargs) {
  Bound b = sigs().init.bind(args, kwargs);
  PyVariogram v = variogram_arg(b[0], "variogram");
  check_variogram(v.model);
  std::vector<PySearch> passes = search::searches(b[1]);
  std::vector<units::OptUnit> lengths;
  for (const PySearch& p : passes) lengths.push_back(p.length_unit);
  // Reconciles the variogram's length unit with those of the passes, giving the single unit that
  // fit later compares with the samples.
  units::OptUnit length = units::common_length(v.units.length_unit, lengths);
  passes = search::plain_searches(b[1], "DSS");
  // Self is raw storage supplied by nanobind, so the object is created in place. This comes after
  // the parsing and checks, so a refused argument throws before there is any object to destroy.
  PyDss* made = new (self) PyDss();
  made->variogram = std::move(v.model);
  made->search = std::move(passes);
  made->length_unit = std::move(length);
}

// The engine simulator over the fitted data.
sim::Dss engine(const PyDss& self, const Data& d) {
  // Called anew by fit, simulate and from_state rather than cached, so the engine always reflects
  // the data and variogram it is given. A refusal by make surfaces through unwrap.
  return unwrap(sim::Dss::make(d.points, d.values, span_of(d.weights), span_of(d.holes),
                               span_of(d.domains), self.variogram));
}

// Works in locals and assigns to self only at the end, so a fit that throws on bad input leaves an
// earlier fit intact.
void fit(PyDss& self, const Bound& b) {
  nb::handle coords = b[0];
  nb::handle secondary = b.get(6, nb::none());
  nb::handle correlation = b.get(7, nb::none());
  if (!absent(correlation) && absent(secondary)) invalid("correlation needs secondary");
  std::optional<double> rho;
  if (!absent(correlation)) rho = to_float(correlation, "correlation");
  units::OptUnit unit = units::of(b[1], coords);
  units::OptUnit samples_length = units::length_of(coords);
  units::OptUnit crs = units::crs_of(coords);
  // Compared only when both sides state a unit; if either is silent the lengths are accepted as
  // they stand.
  if (self.length_unit && samples_length && *self.length_unit != *samples_length)
    invalid("the variogram and search lengths are in " + *self.length_unit + " and samples in " +
            *samples_length + "; convert one with to_length_unit('" + *self.length_unit + "')");
  Fitted fitted = read_data(coords, b[1], b.get(2, nb::none()), b.get(3, nb::none()), nb::handle(),
                            b.get(4, nb::none()), b.get(5, nb::none()), secondary, 10, self.search);
  std::optional<double> fitted_correlation;
  if (fitted.data.secondary) {
    // The engine is built here only to settle the correlation, then dropped. With rho empty the
    // engine receives no value and the one it returns is kept; without a secondary the stored
    // correlation becomes empty, clearing that of an earlier fit.
    const sim::Dss dss = engine(self, fitted.data);
    fitted_correlation = unwrap(dss.secondary(*fitted.data.secondary, rho)).correlation;
  }
  self.unit = std::move(unit);
  self.samples_length_unit = std::move(samples_length);
  self.crs = std::move(crs);
  self.data = std::move(fitted.data);
  self.labels = std::move(fitted.labels);
  self.correlation = fitted_correlation;
}

nb::object simulate(const PyDss& self, const Bound& b) {
  nb::handle targets = b[0];
  // An explicit None behaves like leaving the argument out: n falls back to 100 and seed to 0.
  const std::size_t n = b.given(1) && !b[1].is_none() ? to_unsigned(b[1], "n") : 100;
  const std::uint64_t seed = b.given(2) && !b[2].is_none() ? to_unsigned(b[2], "seed") : 0;
  std::vector<double> quantiles = float_list(b.get(4, nb::none()), "quantiles");
  std::vector<double> tolerances = float_list(b.get(5, nb::none()), "tolerances");
  nb::handle anisotropy_obj = b.get(7, nb::none());
  const estimation::LocalAnisotropy* anisotropy = anisotropy_arg(anisotropy_obj);
  nb::handle blocks = b.get(8, nb::none());
  if (!absent(blocks) && !block_model_of(blocks)) not_instance(blocks, "BlockModel", "blocks");
  // 1.
  std::vector<double> cutoffs;
  // Read before the fitted test, so a malformed cutoff is reported even on an unfitted simulator.
  // They are read against the unit of the fitted values.
  if (!absent(b.get(3, nb::none()))) cutoffs = units::values(b[3], view(self.unit), "cutoffs");
  std::optional<std::vector<double>> gt_cutoffs;
  if (!absent(b.get(14, nb::none())))
    gt_cutoffs = units::values(b[14], view(self.unit), "grade_tonnage_cutoffs");
  // 2-3.
  if (!self.data) invalid(kNotFitted);
  const Data& data = *self.data;
  units::check_against(view(self.samples_length_unit), view(self.crs), targets,
                       {"samples", "targets"});
  // 4-6.
  const sim::Keep keep = keep_arg(b.get(6, nb::none()));
  // Runs before the target coordinates are read and before any realization, so a request too large
  // is refused early. It needs the list sizes, which is why cutoffs, quantiles and tolerances are
  // parsed first and moved into the options only later.
  check_run_memory("DSS", targets, n,
                   continuous_footprint(n, cutoffs.size(), quantiles.size(), tolerances.size(), keep));
  const std::vector<core::Point3> nodes = search::targets(targets);
  const std::size_t m = nodes.size();
  nb::object domains = domain_arg(targets, b.get(11, nb::none()), b.get(12, nb::none()));
  const auto domain_rows = realization_domains(self.labels, domains, m, n);
  const std::vector<estimation::Search> passes = search::resolve_all(self.search, self.labels);
  // 7-8.
  std::optional<std::string> tonnes =
      tonnes_unit(targets, blocks, b.get(15, nb::none()), b.get(16, nb::none()));
  ReportingRows reporting =
      summary_rows(targets, std::span<const core::Point3>(nodes), m, blocks, b.get(9, nb::none()),
                   b.get(10, nb::none()), std::move(gt_cutoffs), b.get(15, nb::none()),
                   b.get(16, nb::none()), b.get(17, nb::none()));
  // 9-11.
  std::vector<variogram::Anisotropy> local_items;
  if (anisotropy) local_items = unwrap(anisotropy->at(nodes)).anisotropies();
  sim::ContinuousOptions options;
  options.cutoffs = std::move(cutoffs);
  options.quantiles = std::move(quantiles);
  options.tolerances = std::move(tolerances);
  options.keep = keep;
  options.tonnage = std::move(reporting.tonnage);
  // 12-13.
  const sim::Dss dss = engine(self, data);
  std::optional<Rows> secondary_rows;
  std::optional<sim::DssSecondary> secondary;
  // The secondary must be present at both fit and simulation or at neither; each mismatch has its
  // own message.
  if (!data.secondary) {
    if (!absent(b.get(13, nb::none()))) invalid("secondary at the targets needs secondary at fit");
  } else {
    if (absent(b.get(13, nb::none())))
      invalid("fitted with a secondary; give secondary at the targets");
    secondary_rows = secondary_at(targets, b[13], n, m);
    // Passes the correlation settled at fit, so each simulate call after one fit uses the same
    // value.
    secondary = unwrap(dss.secondary(*data.secondary, self.correlation));
  }
  // 14.
  const sim::AnisotropyList field(local_items);
  // A null pointer tells the engine that no local anisotropy was given, which differs from passing
  // an empty field.
  const sim::AnisotropyField* field_ptr = anisotropy ? &field : nullptr;
  // Totals over all realizations, added to from inside the callback. Relaxed order is enough
  // because they are plain sums that are read only after the run has returned.
  std::atomic<std::uint64_t> unreached{0}, simulated{0};
  // Produces realization k from the seed and k alone, sharing only the two counters, so its values
  // do not depend on the order in which realizations run.
  auto one = [&](std::size_t k) -> sim::SimResult<std::vector<double>> {
    sim::SgsParams params{passes, sim::child(seed, k)};
    std::optional<std::span<const std::uint32_t>> codes;
    // Rows are reused in turn when there are fewer than realizations: with 2 rows, realizations 0,
    // 1, 2 and 3 take rows 0, 1, 0 and 1. The secondary rows below follow the same rule.
    if (domain_rows) codes = std::span<const std::uint32_t>((*domain_rows)[k % domain_rows->size()]);
    auto run = secondary ? dss.cosimulate(codes, nodes, params, field_ptr, *secondary,
                                          (*secondary_rows)[k % secondary_rows->size()])
                         : dss.simulate(codes, nodes, params, field_ptr);
    if (!run) return std::unexpected(std::move(run).error());
    std::uint64_t finite = 0;
    // Nodes left as NaN do not enter the denominator of the warning. The count has to come before
    // the values are moved into the reporting rows.
    for (double v : run->values) finite += std::isnan(v) ? 0 : 1;
    unreached.fetch_add(run->clamped, std::memory_order_relaxed);
    simulated.fetch_add(finite, std::memory_order_relaxed);
    return reporting.rows.of(std::move(run->values));
  };
  sim::SimResult<sim::ContinuousSummary> result =
      run_interruptible([&] { return sim::continuous(n, options, one); });
  if (!result) raise_error(result.error());
  // 15.
  if (const std::uint64_t u = unreached.load(); u > 0) {
    // For example, 5 clamped draws among 2000 simulated nodes over all realizations give 0.25
    // percent.
    const double share = 100.0 * static_cast<double>(u) / static_cast<double>(simulated.load());
    const std::string message = util::fixed_number(share, 2) +
                                "% of simulated nodes had a kriged mean and variance no draw "
                                "reaches; drew them from the nearest reachable pair";
    // A nonzero return means that Python's warning filters turned the warning into an exception,
    // which is passed on in place of the summary.
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) throw nb::python_error();
  }
  // 16.
  return wrap_summary(std::move(*result), std::move(reporting.groups), self.unit,
                      std::move(tonnes));
}

// ---- stored form ----------------------------------------------------------------------

std::string fields_of(const PyDss& self) {
  json::Writer w;
  w.begin_object().key("variogram");
  variogram::write_json(w, self.variogram);
  w.key("search").begin_array();
  for (const PySearch& p : self.search) search::write_fields(w, p);
  w.end_array();
  write_saved_tail(w, self.labels, self.correlation, self.unit, self.length_unit, self.crs);
  w.end_object();
  return w.take();
}

// An unfitted simulator gives no columns, and from_state then restores its parameters alone.
State state_of(const PyDss& self) {
  std::optional<Columns> columns;
  if (self.data) columns = data_columns(*self.data);
  return fitted_state(kType, fields_of(self), std::move(columns));
}

PyDss from_state(std::string_view meta, std::optional<Columns> columns) {
  check_lengths(columns);
  const json::Value members = unwrap(core::persist::open(kType, meta));
  // Read on its own and then removed from the members, so the record below deals only with the
  // simulator's own fields.
  const bool fitted = fitted_member(members);
  PyDss out;
  using Absent = json::RecordReader::Absent;
  unwrap(json::record(members.without({"fitted"}), "struct Dss")
             .field("variogram", Absent::Required,
                    [&](const json::Value& v) { return variogram::read_json(v, out.variogram); })
             .field("search", Absent::Required,
                    [&](const json::Value& v) { return read_passes(v, out.search); })
             .optional("domains", out.labels)
             .optional("correlation", out.correlation)
             .optional("unit", out.unit)
             .optional("length_unit", out.length_unit)
             .optional("coords_crs", out.crs)
             .read());
  // What the constructor and fit refuse is refused here too.
  check_variogram(out.variogram);
  check_saved(out.search, out.correlation, out.labels, "DSS");
  // Both the data columns and the fitted mark are needed; otherwise the result stays unfitted and
  // keeps just its parameters.
  if (columns && fitted) {
    Data d = data_from(*columns, 10, out.labels);
    if (d.trend) invalid("DSS takes no trend");
    // An empty label list with no domain codes in the data means that no domains were used, so it
    // is turned back into an absent list before the passes are resolved against it.
    if (out.labels && out.labels->empty() && !d.domains) out.labels.reset();
    // The resolved passes are discarded, since simulate resolves them again on each call; here the
    // call only tests the stored passes against the labels.
    search::resolve_all(out.search, out.labels);
    if (d.secondary) {
      const sim::Dss dss = engine(out, d);
      // Feeds the stored correlation back through the same engine step as fit, so a saved value is
      // checked against the data before it is used.
      out.correlation = unwrap(dss.secondary(*d.secondary, out.correlation)).correlation;
    }
    out.data = std::move(d);
  }
  return out;
}

}  // namespace

void bind_dss(nb::module_& m) {
  auto cls = add_class<PyDss>(m, "DSS",
                              "Direct sequential simulation in the units of the data, from the\n"
                              "variogram of the values and one or more search passes.");
  const Sigs& s = sigs();
  cls.def("__init__", &init, nb::sig(s.texts[0].c_str()));
  cls.def(
      "fit",
      [](nb::handle self_obj, nb::args args, nb::kwargs kwargs) {
        // Takes the Python handle instead of a PyDss reference so that the very same object can be
        // returned, which allows fit to be chained.
        PyDss& self = nb::cast<PyDss&>(self_obj);
        Bound b = sigs().fit.bind(args, kwargs);
        BusyGuard guard(self.busy);
        fit(self, b);
        return nb::borrow(self_obj);
      },
      nb::sig(s.texts[1].c_str()), "Stores the conditioning data; returns the simulator itself.");
  cls.def(
      "passes",
      [](PyDss& self, nb::args args, nb::kwargs kwargs) {
        // Arguments are bound before the guard is taken, so a bad call fails without touching the
        // busy flag.
        Bound b = sigs().passes.bind(args, kwargs);
        SharedGuard guard(self.busy);
        if (!self.data) invalid(kNotFitted);
        return passes_array(*self.data, self.labels, self.search, self.variogram, b);
      },
      nb::sig(s.texts[2].c_str()),
      "The 1-based search pass that serves each target; NaN where none does.");
  cls.def(
      "simulate",
      [](PyDss& self, nb::args args, nb::kwargs kwargs) {
        Bound b = sigs().simulate.bind(args, kwargs);
        SharedGuard guard(self.busy);
        return simulate(self, b);
      },
      nb::sig(s.texts[3].c_str()),
      "Simulates `n` realizations at the targets and summarizes them.");
  // The text indices follow the order of Sigs::texts, not the order of the parameters here: 6 and
  // 7 for the state pair, 4 and 5 for the parquet pair.
  def_persistence<true>(cls, SavedMethod{s.state, s.texts[6]}, SavedMethod{s.from_state, s.texts[7]},
                        SavedMethod{s.to_parquet, s.texts[4]}, SavedMethod{s.from_parquet, s.texts[5]},
                        "Writes the simulator, with its conditioning data when fitted.", state_of,
                        from_state);
  cls.def_prop_ro(
      "correlation",
      [](const PyDss& self) -> nb::object {
        if (!self.correlation) return nb::none();
        return nb::float_(*self.correlation);
      },
      "Correlation of the standardized primary and the secondary; None without a secondary.");
}

}  // namespace gralven::py
