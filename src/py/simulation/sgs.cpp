// SGS, and the simulation row of the module.
#include "py/simulation/simulators.h"
#include "py/bind/simulator.h"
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

namespace gralven::py {

namespace sim = simulation;
namespace json = util::json;
using OptText = std::optional<std::string_view>;

namespace {

// ---- SGS ----------------------------------------------------------------------------------

struct PySgs : ContinuousState {
  // One model serves every domain: `sgs_simulate` hands this same variogram to whichever simulator
  // it picks, whatever the domain codes say.
  variogram::Variogram variogram;
  // Kept as given and unresolved: the domain labels are known only after `fit`, so each use calls
  // `search::resolve_all` with the current labels.
  std::vector<PySearch> search;
  // The default of 10 is repeated in the signature text, in the fallback of `sgs_init` and in
  // `sgs_from_state`; a new default has to change in all four places, or new and restored
  // simulators differ.
  std::uint64_t classes = 10;
};

// The functions below read bound arguments by position, so the order in which parameters are added
// here is a contract. In `simulate`, for instance, `path` is `b[15]` and `batch` is `b[16]`; a
// parameter inserted before them shifts both indices, and the compiler does not notice.
struct SgsSigs {
  Signature init = Signature("SGS.__init__")
                       .positional("variogram")
                       .positional("search")
                       .keyword_only("classes", "10")
                       .returns("None");
  // `sgs_fit` reads the secondary at index 7 and the correlation at index 8, after the trend and
  // domain parameters, so the nesting order of these builder calls matters.
  Signature fit =
      fit_domain_parameters(continuous_fit("SGS.fit").keyword_only("trend", "None"), true).returns("SGS");
  Signature simulate = reporting_parameters(
      placing_parameters(continuous_simulate("SGS.simulate").keyword_only("anisotropy", "None"), true)
          .keyword_only("secondary", "None")
          .keyword_only("path", "None")
          .keyword_only("batch", "None"));
  Signature passes = continuous_passes("SGS");
  PersistenceSigs saved{"SGS"};
};

const SgsSigs& sgs_sigs() { return signatures<SgsSigs>(); }

// nanobind passes storage that holds no object yet. The arguments are therefore read and checked
// first, and the object is constructed in place only once they have all passed; a refused argument
// raises before anything exists in that storage.
void sgs_init(PySgs* self, nb::args args, nb::kwargs kwargs) {
  Bound b = sgs_sigs().init.bind(args, kwargs);
  PyVariogram v = variogram_arg(b[0], "variogram");
  std::vector<PySearch> passes = search::searches(b[1]);
  const std::uint64_t classes = b.given(2) ? to_unsigned(b[2], "classes") : 10;
  units::OptUnit length = search_length_unit(v.units.length_unit, passes);
  // Reads the same argument a second time. The first reading feeds the check of the length units
  // against the variogram; this one yields the passes that are stored.
  passes = search::plain_searches(b[1], "SGS");
  PySgs* made = new (self) PySgs();
  made->variogram = std::move(v.model);
  made->search = std::move(passes);
  made->classes = classes;
  made->length_unit = std::move(length);
}

// Works on locals and changes the simulator only through `commit` on the last line. An argument
// refused on the way thus leaves an earlier fit, with its units and correlation, in place.
void sgs_fit(PySgs& self, const Bound& b) {
  nb::handle coords = b[0];
  nb::handle secondary = b.get(7, nb::none());
  // Read ahead of the sample data, so a bad correlation is refused before the columns are loaded.
  const std::optional<double> rho = correlation_arg(secondary, b.get(8, nb::none()));
  SampleUnits units = sample_units(coords, b[1], self.length_unit);
  Fitted fitted = read_data(coords, b[1], b.get(2, nb::none()), b.get(3, nb::none()),
                            b.get(4, nb::none()), b.get(5, nb::none()), b.get(6, nb::none()),
                            secondary, self.classes, self.search);
  // Stays empty without a secondary, which is what the `correlation` property then shows as None.
  // With one, `rho` goes along as the caller's choice, possibly empty, and the samples give the
  // default.
  std::optional<double> fitted_correlation;
  if (fitted.data.secondary) fitted_correlation = secondary_correlation(fitted.data, self.classes, rho);
  self.commit(std::move(units), std::move(fitted), fitted_correlation);
}

}  // namespace

namespace {

// Whether a run takes the shared path, as far as can be told before the
// nodes are read: the targets form a lattice and no blocker is in sight.
bool likely_shared(const PySgs& self, const Bound& b, const std::optional<std::string>& path,
                   const SimulateArgs& args) {
  // The result only picks which memory need is charged; the binding decision is made later in
  // `sgs_simulate`. The two have to follow the same rules, otherwise a run is charged for a path
  // it does not take.
  if (!shared_grid(args.targets)) return false;
  // An explicit path settles the estimate at once. "shared" counts as shared even if a blocker
  // turns up later, since such a run is then refused rather than moved to the random path.
  if (path) return *path == "shared";
  if (args.anisotropy) return false;
  // Simulated domains rule the shared path out only with more than one row:
  // a single row serves every realization, as fixed domains do.
  nb::handle domains = b.get(12, nb::none());
  // Only the shape is looked at here, not the codes. An array of shape (5, 1000) rules the shared
  // path out, while (1, 1000) and (1000,) go on to the check of the searches.
  if (!absent(domains)) {
    const nb::object shape = nb::module_::import_("numpy").attr("shape")(domains);
    if (nb::len(shape) == 2 && nb::cast<long>(shape[0]) > 1) return false;
  }
  // The two false arguments stand for local anisotropy and for more than one row of domains; both
  // cases have already returned above, so only the search passes are left to judge.
  return !sim::shared_unsupported(search::resolve_all(self.search, self.labels), false, false);
}

// Prepares every input once at the nodes, settles the path, then either draws realizations one by
// one through `one` or in batches through `build`. Both branches end in the same kind of summary,
// so the reporting code after them does not know which path ran.
nb::object sgs_simulate(const PySgs& self, const Bound& b) {
  std::optional<std::string> path;
  // The batch is converted here only so that a bad value is refused; the result is dropped and the
  // argument is read again on the shared path. On the random path a valid batch therefore has no
  // effect.
  auto own_args = [&] {
    if (!absent(b.get(15, nb::none()))) path = to_str(b[15], "path");
    if (!absent(b.get(16, nb::none()))) to_unsigned(b[16], "batch");
  };
  // 1-6.
  auto check_path = [&] {
    // An empty `path` passes and means an automatic choice. The comparison is exact, so "Shared"
    // is refused.
    if (path && *path != "shared" && *path != "random")
      invalid("path must be 'shared' or 'random', got \"" + *path + "\"");
  };
  // Each path is charged its own need: the random path a realization per
  // thread in flight, the shared path its summary storage and one member.
  auto charge = [&](const ContinuousRun& run) {
    // The random path keeps one search index per pass over every node.
    if (!likely_shared(self, b, path, run.args)) return run.charge("SGS", self.search.size());
    const bool all_values = !run.args.quantiles.empty() || !run.args.tolerances.empty();
    // Resolves the `keep` selection against `n`, giving the number of realizations to be kept; the
    // charge grows with it.
    const std::size_t kept = run.keep.kept(run.args.n).size();
    check_node_memory("SGS", run.args.targets,
                      sim::shared_node_bytes(run.args.n, run.cutoffs.cutoffs.size(), all_values, kept),
                      kept > 0, all_values);
  };
  // The references taken below point into `run`, so it has to stay alive, unmoved, until the
  // function returns.
  ContinuousRun run = open_continuous(self, b, own_args, check_path, charge);
  nb::handle targets = run.args.targets;
  const std::size_t n = run.args.n;
  const std::uint64_t seed = run.args.seed;
  const estimation::LocalAnisotropy* anisotropy = run.args.anisotropy;
  const Data& data = *run.data;
  const std::vector<core::Point3>& nodes = run.rows.points;
  const std::size_t m = nodes.size();
  const auto& domain_rows = run.domain_rows;
  // 7. The secondary at the nodes, and the fitted secondary.
  std::optional<Rows> secondary_rows =
      simulate_secondary(b, data.secondary.has_value(), n, run.rows.rows, run.rows.left_out());
  // The rows are read against the rows of the targets and then brought to the nodes, so that
  // position i in a secondary row belongs to `nodes[i]`. The node trend gets the same treatment
  // below.
  if (secondary_rows)
    for (auto& row : *secondary_rows) row = run.at_nodes(std::move(row));
  std::optional<sim::Secondary> fitted_secondary;
  // `fitted_secondary` is set exactly when `secondary_rows` is; later steps test the first and
  // dereference the second on that ground.
  if (secondary_rows)
    fitted_secondary =
        unwrap(sim::Secondary::fit(*data.secondary, span_of(data.weights), {}, self.correlation));
  // 8.
  const std::vector<estimation::Search> passes = search::resolve_all(self.search, self.labels);
  // 9.
  std::optional<std::vector<double>> node_trend =
      trend_at(data.trend.has_value(), targets, run.rows.rows, b.get(11, nb::none()),
               run.rows.left_out());
  if (node_trend) node_trend = run.at_nodes(std::move(*node_trend));
  // 10. The path: the shared multigrid path unless something rules it out
  // or the random path is asked for.
  std::optional<std::string_view> blocker;
  // The binding form of the test in `likely_shared`, now with the domain rows actually read. An
  // empty `blocker` means that the shared path can be taken.
  if (!shared_grid(targets))
    blocker = "targets that are not a regular or masked BlockModel";
  else
    blocker = sim::shared_unsupported(passes, anisotropy != nullptr,
                                      domain_rows && domain_rows->size() > 1);
  if (path && *path == "shared" && blocker)
    invalid("path='shared' does not support " + std::string(*blocker) + "; use path='random'");
  // With no path given, the blocker alone decides. A given "random" wins even on a grid that could
  // be shared, and a given "shared" gets here only without a blocker.
  const bool shared = path ? *path == "shared" : !blocker;
  // 12-13. The unit of the tonnes of the grade-tonnage tables and the
  // reporting rows.
  Reporting reporting = run.reporting(b);
  // 14.
  std::optional<estimation::LocalAnisotropy> local;
  std::vector<variogram::Anisotropy> local_items;
  // Local anisotropy is itself a blocker, so these items are used on the random path only.
  if (anisotropy) {
    local = unwrap(anisotropy->at(nodes));
    local_items = local->anisotropies();
  }
  // 15-16.
  sim::ContinuousOptions options = run.options(reporting);

  // 17. Realization k depends on k alone; the driver folds in index order.
  const sim::AnisotropyList field(local_items);
  // Without anisotropy the simulators get a null pointer, not the empty list.
  const sim::AnisotropyField* field_ptr = anisotropy ? &field : nullptr;
  const variogram::Variogram& vario = self.variogram;
  // Draws realization `k` from inputs it only reads, with its seed derived from the run's seed and
  // `k`. The outcome is thus the same in whatever order the realizations are drawn.
  auto one = [&](std::size_t k) -> sim::SimResult<std::vector<double>> {
    sim::SgsParams params{passes, sim::child(seed, k)};
    std::optional<sim::DomainCodes> codes;
    if (domain_rows) {
      // Rows are reused in turn when there are fewer than realizations: with 3 rows, realization 7
      // takes row 1. A single row serves them all. The secondary rows below cycle by their own
      // count, independently of the domains.
      const auto& row = (*domain_rows)[k % domain_rows->size()];
      codes = sim::DomainCodes{*data.domains, row};
    }
    std::optional<sim::TrendInput> trend;
    // Pairs the trend at the samples with the trend at the nodes, and uses the stored `classes`,
    // the same count that `fit` was run with.
    if (node_trend) trend = sim::TrendInput{*data.trend, *node_trend, self.classes};
    auto values =
        fitted_secondary
            ? sim::cosgs(data.points, data.values, span_of(data.weights), span_of(data.holes),
                         codes, trend, nodes, vario, params, field_ptr, *fitted_secondary,
                         (*secondary_rows)[k % secondary_rows->size()])
            : sim::sgs_in(data.points, data.values, span_of(data.weights), span_of(data.holes),
                          codes, trend, nodes, vario, params, field_ptr);
    // A failure is handed on as it is, before the row mapping could dereference a result that has
    // no values.
    if (!values) return values;
    // The mapping to blocks, window or groups is done per realization, before any summary.
    // Statistics then describe the variation of the reported rows, which could not be recovered
    // from summaries at the nodes.
    return reporting.rows.of(std::move(*values));
  };
  sim::SimResult<sim::ContinuousSummary> result;
  if (!shared) {
    result = run_interruptible([&] { return sim::continuous(n, options, one); });
  } else {
    // Shared path: batches as large as the memory budget allows.
    const std::size_t kept = options.keep.kept(n).size();
    const bool all_values = !options.quantiles.empty() || !options.tolerances.empty();
    // The default size follows the memory budget at the time of the call, so it can differ between
    // runs of the same model.
    std::size_t batch = unwrap(sim::shared_batch(m, n, options.cutoffs.size(), all_values, kept,
                                                 memory_budget()));
    if (!absent(b.get(16, nb::none()))) {
      // A batch given replaces the budget's size, as long as its members
      // fit in the free memory at all.
      batch = std::max<std::size_t>(to_unsigned(b[16], "batch"), 1);
      // No more members are in flight than there are realizations: a batch of 50 with `n` at 20 is
      // charged for 20. The inner maximum keeps the count at 1 for `n` of 0, so `members - 1`
      // cannot wrap around.
      const std::size_t members = std::min(batch, std::max<std::size_t>(n, 1));
      // The bytes per node already include one member; each further one adds 4 bytes per node. For
      // 1,000,000 nodes and 11 members that is 40,000,000 bytes on top of the base need.
      check_memory(static_cast<double>(m) *
                       (sim::shared_node_bytes(n, options.cutoffs.size(), all_values, kept) +
                        4.0 * static_cast<double>(members - 1)),
                   "batch " + std::to_string(batch) + " on " + std::to_string(m) + " nodes",
                   "give a smaller batch, or leave it out for the largest that fits");
    }
    // The result is dereferenced without a test because this branch is reached only when
    // `shared_grid(targets)` held; other targets set a blocker above.
    const sim::Lattice lattice = *sim::Lattice::from_model(*block_model_of(targets));
    std::optional<sim::DomainCodes> codes;
    // Taking the front row loses nothing: more than one row of domains is a blocker, so at most
    // one exists here, and it applies to every realization.
    if (domain_rows) codes = sim::DomainCodes{*data.domains, domain_rows->front()};
    std::optional<sim::TrendInput> trend;
    if (node_trend) trend = sim::TrendInput{*data.trend, *node_trend, self.classes};
    sim::SharedParams params;
    // `params` holds the address of the local `lattice`, which must outlive the batched run below.
    params.lattice = &lattice;
    params.searches = passes;
    // The seed of the run itself, unlike in `one`, where each realization gets a child seed. The
    // realizations are told apart by the index range given to `build`.
    params.seed = seed;
    // The secondary rows as normal scores, value by value.
    Rows scored;
    std::optional<sim::SharedSecondary> shared_secondary;
    if (fitted_secondary) {
      // `cosgs` takes the raw rows together with the fitted secondary, whereas the shared
      // simulator takes rows already transformed. The transform works on a copy and is done once,
      // not per batch.
      scored = *secondary_rows;
      for (auto& row : scored)
        for (double& v : row) v = fitted_secondary->forward(v);
      shared_secondary = sim::SharedSecondary{scored, fitted_secondary->correlation};
    }
    // Builds the realizations from `start` to `end` by their index in the whole run, not within
    // the batch, so that the batch size need not affect the draws.
    auto build = [&](std::size_t start, std::size_t end) {
      return sim::sgs_shared(data.points, data.values, span_of(data.weights), span_of(data.holes),
                             codes, trend, vario, params, start, end, shared_secondary);
    };
    // Applies the same mapping as the end of `one`; here the batch driver calls it, since `build`
    // returns values at the nodes.
    auto map_rows = [&](std::vector<double> values) { return reporting.rows.of(std::move(values)); };
    result = run_interruptible(
        [&] { return sim::continuous_in_batches(n, options, batch, build, map_rows); });
  }
  // 18.
  return finish_continuous(std::move(result), reporting, self.unit);
}

// ---- SGS: pass report ------------------------------------------------------------------

nb::object sgs_passes_array(const PySgs& self, const Bound& b) {
  // Reports on the stored samples with the same variogram, passes and labels that `simulate` works
  // from, without drawing anything.
  const Data& data = fitted_data(self.data, b[0], self.frame, self.length_unit);
  return passes_array(data, self.labels, self.search, self.variogram, b);
}

}  // namespace

namespace {

// ---- SGS: saved state ---------------------------------------------------------------

constexpr std::string_view kSgsType = "SGS";

}  // namespace

namespace {

// The keys written here and by the two helpers are those that `sgs_from_state` looks up by name,
// so a renamed key has to change on both sides.
std::string sgs_fields(const PySgs& self) {
  json::Writer w;
  open_fields(w, self.variogram, self.search);
  w.key("classes").unsigned_integer(self.classes);
  return self.close_fields(w, true);
}

// Uses the same type tag that `open_saved` is given on reading.
State sgs_state(const PySgs& self) { return self.state(kSgsType, sgs_fields(self)); }

}  // namespace

namespace {

// Rebuilds a simulator from its saved fields and columns. Everything is read into locals and
// checked first, and the object is filled at the end, so a refused state yields no partly restored
// simulator.
PySgs sgs_from_state(std::string_view meta, std::optional<Columns> columns) {
  const SavedMembers saved = open_saved(kSgsType, meta, columns);
  const bool fitted = saved.fitted;
  variogram::Variogram vario;
  std::vector<PySearch> passes;
  std::uint64_t classes = 10;
  std::optional<std::vector<json::Value>> labels;
  std::optional<double> correlation;
  std::optional<std::string> unit, length_unit;
  SampleFrame frame;
  using Absent = json::RecordReader::Absent;
  // The variogram and the search must be present. An absent optional field leaves its local at the
  // starting value: 10 for `classes`, empty for the others.
  unwrap(json::record(saved.members, "struct Sgs")
             .field("variogram", Absent::Required,
                    [&](const json::Value& v) { return variogram::read_json(v, vario); })
             .field("search", Absent::Required,
                    [&](const json::Value& v) { return one_or_more(v, passes); })
             .optional("classes", json::usize(classes))
             .optional("domains", labels)
             .optional("correlation", correlation)
             .optional("unit", unit)
             .optional("length_unit", length_unit)
             .optional("coords_crs", frame.crs)
             .optional("coords_length_unit", frame.length_unit)
             .read());
  // What the constructor and fit refuse is refused here too.
  check_saved(passes, correlation, labels, "SGS");
  check_saved_length(length_unit, passes);
  check_saved_frame(frame, length_unit);
  std::optional<Data> data;
  // A simulator saved before `fit` comes back without data; the saved settings are restored all
  // the same.
  if (columns && fitted) {
    data = data_from(*columns, classes, labels);
    // An empty label list with no domain column means no domains at all.
    if (labels && labels->empty() && !data->domains) labels.reset();
    // The resolved passes are dropped; the call is made so that passes that do not fit the labels
    // raise now instead of at the first simulation. It has to follow the reset above, which
    // changes the labels it sees.
    search::resolve_all(passes, labels);
    // A stored correlation is passed in as the given one; if none was stored, it is worked out
    // from the restored samples, as in `fit`.
    if (data->secondary) correlation = secondary_correlation(*data, classes, correlation);
  }
  PySgs made;
  made.variogram = std::move(vario);
  made.search = std::move(passes);
  made.classes = classes;
  made.length_unit = std::move(length_unit);
  made.data = std::move(data);
  made.labels = std::move(labels);
  made.correlation = correlation;
  made.unit = std::move(unit);
  made.frame = std::move(frame);
  return made;
}

}  // namespace

void bind_simulation(nb::module_& m) {
  // The function's address is tested before the call, so this binder may be null, in which case
  // its classes are simply not registered. The same holds for the two lists and for
  // `bind_summary_rows` below, but not for `bind_simulation_summary`, which is called
  // unconditionally.
  if (bind_multivariate_simulation) bind_multivariate_simulation(m);
  auto sgs = add_class<PySgs>(
      m, "SGS",
      "Sequential Gaussian simulation from a normal-score variogram and one or\n"
      "more search passes.\n"
      "\n"
      "The variogram is that of the normal scores and should have a total sill\n"
      "of 1: a node with no data nearby is drawn with variance 1 while kriged\n"
      "nodes take the variogram's sill, so another sill changes the spread of the\n"
      "realizations. `Variogram.standardized()` rescales a fitted model to sill 1.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "variogram : Variogram\n"
      "    The normal-score variogram of every domain; its anisotropy orients it.\n"
      "search : Search or sequence of Search\n"
      "    The neighbourhood; a node is kriged by the first pass that finds its\n"
      "    `min_samples`, else by the last. The variogram and the searches must\n"
      "    share one length unit. Searches with `target_slope` or\n"
      "    `target_efficiency` are refused.\n"
      "classes : int, default 10\n"
      "    Number of equal-probability classes of the trend within which the\n"
      "    values are normal-scored, when `fit` has a trend.");
  const SgsSigs& s = sgs_sigs();
  const char* const fit_doc = kept_doc(
      {"Stores the conditioning data; returns the simulator itself.\n", simdoc::kParameters,
       simdoc::kFitCoords, simdoc::kFitValues,
       simdoc::kFitScoreWeights, simdoc::kFitHoles, simdoc::kFitTrend, simdoc::kFitDomains, simdoc::kFitDomainColumn,
       simdoc::kFitSecondary,
       "correlation : float, default None\n"
       "    Correlation of the primary and secondary normal scores, in [-1, 1];\n"
       "    default their weighted correlation at the samples. Needs `secondary`.\n",
       simdoc::kFitReturnsHead, "SGS", simdoc::kFitReturnsTail});
  // The text names the cases that rule out the shared path, while the code takes them from
  // `shared_grid` and `sim::shared_unsupported`; a change there needs a matching change in this
  // text.
  const char* const simulate_doc = kept_doc(
      {"Simulates `n` realizations at the targets and summarizes them.\n"
       "\n"
       "On a regular or masked BlockModel the realizations share one multigrid\n"
       "path and its kriging weights, batch by batch (the shared path); points,\n"
       "sub-blocked models, local anisotropy, simulated domains, octant or sector\n"
       "searches, high-grade restrictions, soft boundaries and `min_holes` take a\n"
       "random path per realization.\n",
       simdoc::kParameters, simdoc::kTargets, simdoc::kN, simdoc::kSeed, simdoc::kCutoffs,
       simdoc::kQuantiles, simdoc::kTolerances, simdoc::kKeep, simdoc::kAnisotropy, simdoc::kBlocks,
       simdoc::kWindow, simdoc::kGroups, simdoc::kTrendAt, simdoc::kDomainsAt,
       simdoc::kDomainColumnAt, simdoc::kSecondaryAt,
       "path : str, default None\n"
       "    \"shared\" or \"random\"; default the shared path when nothing above\n"
       "    rules it out. \"shared\" where it is ruled out is refused.\n"
       "batch : int, default None\n"
       "    Realizations simulated together on the shared path; default as many\n"
       "    as fit in 70% of the free memory, 0 counts as 1; one whose members\n"
       "    do not fit in the free memory is refused. The realizations do not\n"
       "    depend on it; the random path ignores it.\n",
       simdoc::kReporting, simdoc::kSummaryReturns});
  sgs.def("__init__", &sgs_init, nb::sig(sig_text(s.init)));
  // `fit` is the one method registered here as changing the simulator; `simulate` and `passes`
  // take it as const and go through `def_reader`.
  def_fitting(sgs, "fit", s.fit, fit_doc, sgs_fit);
  def_reader(sgs, "simulate", s.simulate, simulate_doc, sgs_simulate);
  def_reader(sgs, "passes", s.passes, simdoc::kPasses, sgs_passes_array);
  def_persistence<true>(sgs, s.saved, simdoc::kToParquet, sgs_state, sgs_from_state);
  sgs.def_prop_ro(
      "correlation", [](const PySgs& self) { return self.correlation_or_none(); },
      "Correlation of the primary and secondary scores; None without a secondary.",
      nb::sig("def correlation(self, /) -> float | None"));

  for (auto* routine : {bind_dss, bind_turning_bands, bind_sis, bind_plurigaussian, bind_gibbs,
                        bind_localize, bind_object_training_image, bind_realization_utilities})
    if (routine) routine(m);

  // Static, so that the lambda below can use it without a capture and it still exists whenever
  // Python calls the function.
  static const Signature seed_sig =
      Signature("_realization_seed").positional("seed").positional("k").returns("int");
  add_function(
      m, "_realization_seed",
      [](nb::args args, nb::kwargs kwargs) {
        Bound b = seed_sig.bind(args, kwargs);
        const std::uint64_t seed = to_unsigned(b[0], "seed");
        const std::uint64_t k = to_unsigned(b[1], "k");
        // `k` is not compared with any number of realizations, as the function knows of no run;
        // any unsigned value gives a seed.
        return nb::int_(random::child(seed, k));
      },
      nb::sig(seed_sig.text().c_str()),
      "The seed of realization `k` of a run seeded with `seed`.");
  if (bind_summary_rows) bind_summary_rows(m);

  bind_simulation_summary(m);
  for (auto* routine : {bind_categorical_summary, bind_image_quilting})
    if (routine) routine(m);
}

}  // namespace gralven::py
