// DSS: direct sequential simulation in the units of the data, with the
// unreached-pair warning and its stored form.
#include "py/bind/nb.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/routines.h"
#include "py/core/block_model.h"
#include "py/bind/error.h"
#include "py/estimation/search.h"
#include "py/estimation/estimator.h"
#include "py/estimation/samples_state.h"
#include "py/bind/interrupt.h"
#include "py/estimation/lva.h"
#include "py/bind/module.h"
#include "py/simulation/simulators.h"
#include "py/simulation/common.h"
#include "py/bind/simulator.h"
#include "py/simulation/rows.h"
#include "py/core/units.h"
#include "py/variogram/model.h"
#include "gralven/core/envelope.h"
#include "gralven/simulation/dss.h"
#include "gralven/simulation/post.h"
#include "gralven/util/text.h"

namespace gralven::py {
namespace {

namespace sim = gralven::simulation;
namespace json = util::json;

// The tag under which state_of stores a simulator and from_state opens it again; both sides read
// this one constant, so a saved state and its reader agree on it.
constexpr std::string_view kType = "DSS";

// Holds the model and the passes from the constructor, beside the base's fitted data, labels,
// correlation and units. No engine is kept: fit, simulate and from_state each build one from the
// data and the variogram through engine(), so there is nothing to refresh after a new fit.
struct PyDss : ContinuousState {
  variogram::Variogram variogram;
  std::vector<PySearch> search;
};

// The order of the parameters here fixes the indices that the functions below use: fit, for one,
// reads its secondary at 6 and its correlation at 7. A parameter put in the middle shifts every
// index after it.
struct Sigs {
  Signature init = Signature("DSS.__init__").positional("variogram").positional("search").returns("None");
  Signature fit = fit_domain_parameters(continuous_fit("DSS.fit"), true).returns("DSS");
  Signature passes = continuous_passes("DSS");
  // The nesting works from the inside out: anisotropy is added first, then the placing parameters,
  // then secondary, then the reporting ones. Changing the nesting changes the signature's order.
  Signature simulate = reporting_parameters(
      placing_parameters(continuous_simulate("DSS.simulate").keyword_only("anisotropy", "None"), false)
          .keyword_only("secondary", "None"));
  PersistenceSigs saved{"DSS"};
};

const Sigs& sigs() { return signatures<Sigs>(); }

// The constructor's rule on the variogram.
void check_variogram(const variogram::Variogram& v) {
  const double c0 = v.total_sill();
  // NaN, infinity, zero and a negative sill all fail the first test. A model that is not
  // stationary is refused with the same message, even if its total sill passes.
  if (!(std::isfinite(c0) && c0 > 0.0) || !v.is_stationary())
    invalid("DSS needs a variogram with a finite positive sill");
}

// Reads and checks everything before the object is constructed, so a refused argument leaves no
// half-made simulator behind. After the placement new there are just moves.
void init(PyDss* self, nb::args args, nb::kwargs kwargs) {
  Bound b = sigs().init.bind(args, kwargs);
  PyVariogram v = variogram_arg(b[0], "variogram");
  check_variogram(v.model);
  // One length unit is settled between the variogram and the searches. It is stored with the
  // object, and fit hands it to sample_units together with the coordinates.
  units::OptUnit length = search_length_unit(v.units.length_unit, search::searches(b[1]));
  std::vector<PySearch> passes = search::plain_searches(b[1], "DSS");
  // nanobind passes __init__ raw storage, so the object has to be constructed in place; assigning
  // through self before this would write to an object that does not exist yet.
  PyDss* made = new (self) PyDss();
  made->variogram = std::move(v.model);
  made->search = std::move(passes);
  made->length_unit = std::move(length);
}

// The engine simulator over the fitted data.
sim::Dss engine(const PyDss& self, const Data& d) {
  // The optional columns of d go in as spans. Each caller keeps d alive and unmoved for as long as
  // it uses the engine it gets back.
  return unwrap(sim::Dss::make(d.points, d.values, span_of(d.weights), span_of(d.holes),
                               span_of(d.domains), self.variogram));
}

// Works on locals and touches self in the last statement alone, so a fit that raises on bad data
// or a bad correlation leaves the earlier fit in place.
void fit(PyDss& self, const Bound& b) {
  nb::handle coords = b[0];
  nb::handle secondary = b.get(6, nb::none());
  const std::optional<double> rho = correlation_arg(secondary, b.get(7, nb::none()));
  SampleUnits units = sample_units(coords, b[1], self.length_unit);
  // The 10 passed here is passed to data_from in from_state as well; the two calls read the same
  // kind of data and should change together.
  Fitted fitted = read_data(coords, b[1], b.get(2, nb::none()), b.get(3, nb::none()), nb::handle(),
                            b.get(4, nb::none()), b.get(5, nb::none()), secondary, 10, self.search);
  std::optional<double> fitted_correlation;
  // With a secondary, an engine is built just to settle the correlation: the caller's rho if
  // given, else the one found from the samples. A failure therefore shows up in fit and not first
  // in simulate. Without a secondary the correlation stays empty, which Python sees as None.
  if (fitted.data.secondary) {
    const sim::Dss dss = engine(self, fitted.data);
    fitted_correlation = unwrap(dss.secondary(*fitted.data.secondary, rho)).correlation;
  }
  self.commit(std::move(units), std::move(fitted), fitted_correlation);
}

// Reads all arguments and prepares what the realizations share, runs them in parallel through
// sim::continuous, then warns about clamped nodes and wraps the summary. The simulator itself is
// const and stays as fit left it.
nb::object simulate(const PyDss& self, const Bound& b) {
  // 1-6.
  // The sequential engine keeps one search index per pass over every node.
  ContinuousRun run = open_continuous("DSS", self, b, self.search.size());
  const std::size_t n = run.args.n;
  const Data& data = *run.data;
  const std::vector<core::Point3>& nodes = run.rows.points;
  const auto& domain_rows = run.domain_rows;
  // Resolved once against the fitted labels and then copied into the parameters of each
  // realization.
  const std::vector<estimation::Search> passes = search::resolve_all(self.search, self.labels);
  // 7-8.
  Reporting reporting = run.reporting(b);
  // 9-11.
  std::vector<variogram::Anisotropy> local_items;
  // The local anisotropies are evaluated once at the nodes, so all realizations share one list in
  // node order.
  if (run.args.anisotropy) local_items = unwrap(run.args.anisotropy->at(nodes)).anisotropies();
  const sim::ContinuousOptions options = run.options(reporting);
  // 12-13.
  const sim::Dss dss = engine(self, data);
  std::optional<Rows> secondary_rows =
      simulate_secondary(b, data.secondary.has_value(), n, run.rows.rows, run.rows.left_out());
  // Each secondary row is passed through at_nodes, so that its values line up with the nodes given
  // to cosimulate.
  if (secondary_rows)
    for (auto& row : *secondary_rows) row = run.at_nodes(std::move(row));
  std::optional<sim::DssSecondary> secondary;
  // The dereference of data.secondary relies on simulate_secondary, which was told whether the fit
  // had a secondary. The correlation is the one settled by fit or from_state.
  if (secondary_rows) secondary = unwrap(dss.secondary(*data.secondary, self.correlation));
  // 14.
  const sim::AnisotropyList field(local_items);
  // The list object exists either way, but without an anisotropy argument the pointer is null, so
  // the engine is not given an empty list to look nodes up in.
  const sim::AnisotropyField* field_ptr = run.args.anisotropy ? &field : nullptr;
  // Realizations on several threads add to these totals. Relaxed order is enough, because the sums
  // are read after the whole run has returned.
  std::atomic<std::uint64_t> unreached{0}, simulated{0};
  // Realization k depends on the seed and on k alone, not on the thread or the order it runs in.
  // Domain and secondary rows are reused in turn by k modulo their number: with 3 rows,
  // realization 7 takes row 1.
  auto one = [&](std::size_t k) -> sim::SimResult<std::vector<double>> {
    sim::SgsParams params{passes, sim::child(run.args.seed, k)};
    std::optional<std::span<const std::uint32_t>> codes;
    if (domain_rows) codes = std::span<const std::uint32_t>((*domain_rows)[k % domain_rows->size()]);
    // This result hides the outer run from its own initializer on, so whatever comes from the
    // outer one, such as the seed and the domain rows, has to be taken before this point.
    auto run = secondary ? dss.cosimulate(codes, nodes, params, field_ptr, *secondary,
                                          (*secondary_rows)[k % secondary_rows->size()])
                         : dss.simulate(codes, nodes, params, field_ptr);
    if (!run) return std::unexpected(std::move(run).error());
    // Nodes left as NaN are not counted, so the share in the warning is taken over nodes that
    // received a value. The count is made locally and added once, sparing an atomic update per
    // node.
    std::uint64_t finite = 0;
    for (double v : run->values) finite += std::isnan(v) ? 0 : 1;
    unreached.fetch_add(run->clamped, std::memory_order_relaxed);
    simulated.fetch_add(finite, std::memory_order_relaxed);
    // The values are moved out here, which is why the counting has to come first.
    return reporting.rows.of(std::move(run->values));
  };
  sim::SimResult<sim::ContinuousSummary> result =
      run_interruptible([&] { return sim::continuous(n, options, one); });
  // An error from a realization is raised before the share is worked out, so a failed run gives no
  // warning about clamped nodes.
  if (!result) raise_error(result.error());
  // 15.
  if (const std::uint64_t u = unreached.load(); u > 0) {
    // The share covers all realizations together: 150 clamped nodes in 3 realizations of 4000
    // simulated nodes give 100 * 150 / 12000 = 1.25, printed with two decimals.
    const double share = 100.0 * static_cast<double>(u) / static_cast<double>(simulated.load());
    const std::string message = util::fixed_number(share, 2) +
                                "% of simulated nodes had a kriged mean and variance no draw "
                                "reaches; drew them from the nearest reachable pair; a skewed grade "
                                "simulates better as its logarithm, or with SGS";
    warn(message);
  }
  // 16.
  return finish_continuous(std::move(result), reporting, self.unit);
}

// ---- stored form ----------------------------------------------------------------------

std::string fields_of(const PyDss& self) {
  json::Writer w;
  // The variogram and the passes are written first and the base state closes the record;
  // from_state has to read back the same member names.
  open_fields(w, self.variogram, self.search);
  return self.close_fields(w, true);
}

State state_of(const PyDss& self) { return self.state(kType, fields_of(self)); }

// Rebuilds a simulator in three steps: read the members, repeat the checks of the constructor and
// fit, then take the data from the columns. Without columns, or when the state was not saved as
// fitted, it comes back without data.
PyDss from_state(std::string_view meta, std::optional<Columns> columns) {
  const SavedMembers saved = open_saved(kType, meta, columns);
  PyDss out;
  using Absent = json::RecordReader::Absent;
  // A state without a variogram or a search is refused, while the other members may be missing and
  // then keep their empty defaults.
  unwrap(json::record(saved.members, "Dss")
             .field("variogram", Absent::Required,
                    [&](const json::Value& v) { return variogram::read_json(v, out.variogram); })
             .field("search", Absent::Required,
                    [&](const json::Value& v) { return read_passes(v, out.search); })
             .optional("domains", out.labels)
             .optional("correlation", out.correlation)
             .optional("unit", out.unit)
             .optional("length_unit", out.length_unit)
             .optional("coords_crs", out.frame.crs)
             .optional("coords_length_unit", out.frame.length_unit)
             .read());
  // What the constructor and fit refuse is refused here too.
  check_variogram(out.variogram);
  check_saved(out.search, out.correlation, out.labels, "DSS");
  check_saved_length(out.length_unit, out.search);
  check_saved_frame(out.frame, out.length_unit);
  if (columns && saved.fitted) {
    Data d = data_from(*columns, 10, out.labels);
    if (d.trend) invalid("DSS takes no trend");
    // An empty list of labels with no domain column means no domains. It is dropped before
    // resolve_all, which would otherwise be handed labels that stand for nothing.
    if (out.labels && out.labels->empty() && !d.domains) out.labels.reset();
    // Called for its checks alone: the result is discarded, and simulate resolves the passes
    // again.
    search::resolve_all(out.search, out.labels);
    if (d.secondary) {
      const sim::Dss dss = engine(out, d);
      // Settles the correlation as fit does, from the saved value or, if none was saved, from the
      // samples.
      out.correlation = unwrap(dss.secondary(*d.secondary, out.correlation)).correlation;
    }
    // Moved in last, since the engine above still reads d.
    out.data = std::move(d);
  }
  return out;
}

}  // namespace

void bind_dss(nb::module_& m) {
  auto cls = add_class<PyDss>(
      m, "DSS",
      "Direct sequential simulation in the units of the data, from the\n"
      "variogram of the values and one or more search passes.\n"
      "\n"
      "Each node is simple-kriged from the raw values of its neighbours\n"
      "about its domain's declustered mean, and drawn from the domain's\n"
      "declustered histogram with the kriged mean and variance. Within each\n"
      "domain the variogram's nugget and sills are rescaled so that its\n"
      "total sill is the domain's declustered variance. Nodes whose kriged\n"
      "mean and variance no draw reaches take the nearest reachable pair,\n"
      "and `simulate` warns with their share.\n"
      "\n"
      "On a skewed histogram many kriged pairs are out of reach: those nodes\n"
      "are drawn at the ends of the histogram (with a long upper tail, most at\n"
      "the data minimum), and the realizations lose the histogram of the\n"
      "data. Simulate the logarithms of such values instead, with their own\n"
      "variogram (or another transform that makes the histogram nearly\n"
      "symmetric), and take `numpy.exp` of the kept realizations; cutoffs and\n"
      "the summary's statistics are then those of the logarithms. SGS, which\n"
      "simulates normal scores, is the other way.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "variogram : Variogram\n"
      "    The variogram of the values, with a finite positive sill; only its\n"
      "    shape and relative nugget matter.\n"
      "search : Search or sequence of Search\n"
      "    The neighbourhood; a node is kriged by the first pass that finds\n"
      "    its `min_samples`, else by the last. The variogram and the searches\n"
      "    must share one length unit. Searches with `target_slope` or\n"
      "    `target_efficiency` are refused.");
  const Sigs& s = sigs();
  const char* const fit_doc = kept_doc(
      {"Stores the conditioning data; returns the simulator itself.\n", simdoc::kParameters,
       simdoc::kFitCoords, simdoc::kFitValues,
       "weights : array or str, default None\n"
       "    Declustering weights of the samples, or their column, for the mean,\n"
       "    variance and histogram of each domain.\n",
       simdoc::kFitHoles, simdoc::kFitDomains, simdoc::kFitDomainColumn, simdoc::kFitSecondary,
       "correlation : float, default None\n"
       "    Correlation of the standardized primary and secondary, in [-1, 1];\n"
       "    default their weighted correlation at the samples. Needs `secondary`.\n",
       simdoc::kFitReturnsHead, "DSS", simdoc::kFitReturnsTail});
  const char* const simulate_doc = kept_doc(
      {"Simulates `n` realizations at the targets, each on a random path of its\n"
       "own, and summarizes them. Warns (UserWarning) with the share of nodes\n"
       "whose kriged mean and variance no draw reaches; when the share is\n"
       "large the realizations lose the data's histogram, and skewed values\n"
       "are better simulated as their logarithms (see the class help).\n",
       simdoc::kParameters, simdoc::kTargets, simdoc::kN, simdoc::kSeed, simdoc::kCutoffs,
       simdoc::kQuantiles, simdoc::kTolerances, simdoc::kKeep, simdoc::kAnisotropy, simdoc::kBlocks,
       simdoc::kWindow, simdoc::kGroups, simdoc::kDomainsAt, simdoc::kDomainColumnAt,
       simdoc::kSecondaryAt, simdoc::kReporting, simdoc::kSummaryReturns});
  cls.def("__init__", &init, nb::sig(sig_text(s.init)));
  def_fitting(cls, "fit", s.fit, fit_doc, fit);
  def_reader(cls, "passes", s.passes, simdoc::kPasses,
             [](const PyDss& self, const Bound& b) {
               // The fitted data are fetched through fitted_data, which also receives the targets,
               // the frame and the length unit, before any pass is worked out.
               const Data& data = fitted_data(self.data, b[0], self.frame, self.length_unit);
               return passes_array(data, self.labels, self.search, self.variogram, b);
             });
  def_reader(cls, "simulate", s.simulate, simulate_doc, simulate);
  def_persistence<true>(cls, s.saved, simdoc::kToParquet, state_of, from_state);
  cls.def_prop_ro(
      "correlation", [](const PyDss& self) { return self.correlation_or_none(); },
      "Correlation of the standardized primary and the secondary; None without a secondary.",
      nb::sig("def correlation(self, /) -> float | None"));
}

}  // namespace gralven::py
