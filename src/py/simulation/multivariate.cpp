// MultivariateSimulation: several correlated variables simulated together
// through the factors of a decorrelating transform, each factor by its own
// sequential Gaussian engine, back-transformed together at the nodes.
#include "py/bind/nb.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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
#include "gralven/core/envelope.h"
#include "gralven/estimation/lva.h"
#include "gralven/simulation/multivariate.h"
#include "gralven/simulation/sgs.h"
#include "gralven/transforms/multivariate/impute.h"
#include "py/bind/interrupt.h"
#include "py/simulation/turning_bands.h"
#include "py/io/files.h"
#include "py/core/labels.h"
#include "py/estimation/lva.h"
#include "py/bind/module.h"
#include "py/bind/signature_cache.h"
#include "py/simulation/simulators.h"
#include "py/bind/simulator.h"
#include "py/simulation/common.h"
#include "py/simulation/rows.h"
#include "py/transforms/multivariate.h"
#include "py/core/units.h"
#include "py/variogram/model.h"

namespace gralven::py {

namespace {

namespace sim = simulation;
namespace mvs = simulation::multivariate;
namespace tb = simulation::turning_bands;
namespace json = util::json;

// Goes to fitted_state on saving and to persist::open on loading, so both sides name the stored
// type alike. It also names this class in the calls that take over a simulator's search or bands.
constexpr std::string_view kType = "MultivariateSimulation";
constexpr std::string_view kNotFitted = "simulator is not fitted; call fit first";
// Raised for an empty list of simulators, both by the constructor and when a saved state is
// loaded, so an object never has zero factors.
constexpr std::string_view kOneEach = "need one simulator per factor";
constexpr std::string_view kNotDecorrelation =
    "transform must be a PCA, MAF, StepwiseConditional or PPMT";

// The simulator of one factor: a normal-score variogram with the search
// passes of an SGS, or with the run parameters of a TurningBands (`bands`).
struct Factor {
  // Both kinds of factor have a variogram. Whether bands holds a value decides the kind
  // everywhere: in the memory estimate, the anisotropy check, the engine call and the stored form.
  variogram::Variogram variogram;
  // Filled for an SGS factor, one entry per search pass in the order given; left empty by the
  // constructor for a TurningBands factor.
  std::vector<estimation::Search> searches;
  std::optional<tb::TurningBandsParams> bands;
};

// The fitted state: the stored samples (co-located ones dropped) and the
// fitted transform. With an imputer, the raw rows replace the factor values:
// every realization imputes and transforms them afresh.
struct Factors {
  // Row i of the raw rows belongs to coords[i] and has one entry per variable. The rows may hold
  // infinite entries as well as NaN, so simulate passes them through gaps_as_nan before imputing.
  std::optional<std::pair<transforms::mv::GaussianImputer, Rows>> imputer;
  std::vector<core::Point3> coords;
  // One inner list per factor, each as long as coords. With an imputer the inner lists stay empty,
  // and simulate must take its columns from the imputed rows instead.
  std::vector<std::vector<double>> values;  // [factor][sample]
  // Weights and holes are in the order of coords too. Any step that drops or reorders samples has
  // to treat coords, values or raw rows, weights and holes alike.
  std::optional<std::vector<double>> weights;
  std::optional<std::vector<std::uint32_t>> holes;
  mvs::Decorrelation decorrelation;
};

// The constructor sets transform, factors and length_unit; fit sets units, fitted and frame. The
// fitted state is const and is replaced as a whole, never edited in place, so a run that copied
// the pointer keeps a consistent set of samples and transform.
struct PyMultivariateSimulation {
  nb::object transform;
  std::vector<Factor> factors;
  // One entry per variable when fit was given column names, and empty when it was given plain
  // values. Readers must therefore check the size before indexing.
  std::vector<std::optional<std::string>> units;
  std::shared_ptr<const Factors> fitted;
  // The length unit of the simulators' variogram and search lengths, which
  // the samples' must match.
  std::optional<std::string> length_unit;
  // The length unit and CRS of the fitted samples, which targets must share.
  SampleFrame frame;
  // fit takes this flag through BusyGuard and simulate through SharedGuard, as the first only
  // writes its results here and the second only reads the object.
  BusyFlag busy;
};

// ---- signatures ------------------------------------------------------------------------

struct Sigs {
  // The order of the parameters fixes the positions by which init, fit and simulate read their
  // arguments. In simulate, for example, targets is 0, n is 1, keep is 5 and blocks is 7.
  // Inserting a parameter shifts each later index in the code that reads it.
  Signature init = Signature("MultivariateSimulation.__init__")
                       .positional("transform")
                       .positional("simulators")
                       .returns("None");
  Signature fit = Signature("MultivariateSimulation.fit")
                      .positional("coords")
                      .positional("data")
                      .keyword_only("weights", "None")
                      .keyword_only("holes", "None")
                      .keyword_only("impute", "None")
                      .returns("MultivariateSimulation");
  // The defaults here are text for the signature. The values themselves are set again in simulate,
  // so a change to 100 or 0 has to be made in both places.
  Signature simulate = Signature("MultivariateSimulation.simulate")
                           .positional("targets")
                           .keyword_only("n", "100")
                           .keyword_only("seed", "0")
                           .keyword_only("cutoffs", "...")
                           .keyword_only("quantiles", "...")
                           .keyword_only("keep", "None")
                           .keyword_only("anisotropy", "None")
                           .keyword_only("blocks", "None")
                           .returns("list[SimulationSummary]");
  PersistenceSigs saved{"MultivariateSimulation"};
};

const Sigs& sigs() { return signatures<Sigs>(); }

// ---- construction -------------------------------------------------------------------------

nb::object module_attr(const char* name) {
  // The class is looked up by name in the extension module at run time. A name the module lacks
  // gives an invalid object and no exception, which is_instance_of reads as "not an instance".
  nb::object module = nb::module_::import_("gralven._gralven");
  if (!nb::hasattr(module, name)) return nb::object();
  return module.attr(name);
}

bool is_instance_of(nb::handle obj, const char* cls) {
  nb::object type = module_attr(cls);
  return type.is_valid() && PyObject_IsInstance(obj.ptr(), type.ptr()) == 1;
}

// The factor an SGS object describes, read from its saved state: its
// variogram and its search passes, refusing calibration and soft boundaries,
// and the length unit of their lengths.
Factor factor_of_sgs(nb::handle sgs, std::optional<std::string>& length_unit) {
  // The first item of the state is its JSON text. Going through the saved form means that only
  // members listed in the record below are taken over, and a fitted simulator's samples, which are
  // not in that text's listed members, are left behind.
  nb::object state = sgs.attr("_state")();
  const std::string meta = nb::cast<std::string>(state[0]);
  const json::Value members = unwrap(core::persist::open("SGS", meta));
  Factor f;
  std::vector<PySearch> passes;
  using Absent = json::RecordReader::Absent;
  // The "fitted" member is removed first because it tells of the simulator's own samples, which
  // play no part here. Variogram and search are required; one_or_more collects the search passes
  // whether one or several were saved.
  unwrap(json::record(members.without({"fitted"}), "Sgs")
             .field("variogram", Absent::Required,
                    [&](const json::Value& v) { return variogram::read_json(v, f.variogram); })
             .field("search", Absent::Required,
                    [&](const json::Value& v) { return one_or_more(v, passes); })
             .optional("length_unit", length_unit)
             .read());
  // Each pass is converted to the engine's own search type, in order, with kType given as the
  // class on whose behalf this is done.
  for (const PySearch& p : passes) f.searches.push_back(search::plain(p, kType));
  return f;
}

// Checks everything and collects the factors in local variables before the object is created. The
// order of the simulators becomes the factor order: simulator j is later run on factor j of the
// transform.
void init(PyMultivariateSimulation* self, nb::args args, nb::kwargs kwargs) {
  Bound b = sigs().init.bind(args, kwargs);
  nb::handle simulators = b[1];
  // A str passes PySequence_Check, so it needs its own test to be refused as a single value and
  // not taken apart into characters.
  if (nb::isinstance<nb::str>(simulators) || !PySequence_Check(simulators.ptr()))
    not_instance(simulators, "sequence", "simulators");
  std::vector<nb::object> items = sequence_list(simulators);
  if (!is_decorrelation(b[0])) invalid(kNotDecorrelation);
  if (items.empty()) invalid(kOneEach);
  std::vector<Factor> factors;
  // One slot per simulator, left empty where the simulator names no length unit.
  // search_length_unit then reduces the slots to the one unit kept for the whole object.
  std::vector<std::optional<std::string>> lengths(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (is_instance_of(items[i], "SGS")) {
      factors.push_back(factor_of_sgs(items[i], lengths[i]));
    } else if (auto bands = turning_bands_factor(items[i], kType)) {
      // The empty braces are the search passes: a bands factor carries its search inside its run
      // parameters.
      factors.push_back(Factor{std::move(bands->variogram), {}, std::move(bands->params)});
      lengths[i] = std::move(bands->length_unit);
    } else {
      invalid("simulators must be SGS or TurningBands");
    }
  }
  std::optional<std::string> length = search_length_unit(lengths, {});
  // nanobind hands over raw storage, so the object is built in place with placement new. This
  // comes after the checks, since a throw before this point leaves nothing to destroy.
  PyMultivariateSimulation* made = new (self) PyMultivariateSimulation();
  made->transform = nb::borrow(b[0]);
  made->factors = std::move(factors);
  made->length_unit = std::move(length);
}

// ---- fit ----------------------------------------------------------------------------------------

bool missing(double v) { return !std::isfinite(v); }

// The rows with every missing entry (infinite ones too) as NaN, which is
// what the imputer fills.
Rows gaps_as_nan(Rows rows) {
  // Takes the rows by value, so the caller's rows, such as the stored ones that every realization
  // starts from, keep their entries.
  for (auto& row : rows)
    for (double& v : row)
      if (missing(v)) v = std::nan("");
  return rows;
}

// The rows of `data`: named columns of `coords` (with their units) or values.
Rows data_rows(nb::handle coords, nb::handle data, std::vector<std::optional<std::string>>& units) {
  // Cleared first and filled only on the route for column names, so values given as an array leave
  // the list empty and the summaries without units.
  units.clear();
  // Only a list or tuple can be a list of names, and only if every item is a str. A list of number
  // lists fails the second test and goes to the 2-D reader. An empty list still counts as names
  // and gives zero rows.
  bool names = !nb::isinstance<nb::str>(data) && (nb::isinstance<nb::list>(data) ||
                                                   nb::isinstance<nb::tuple>(data));
  std::vector<nb::object> items;
  if (names) {
    items = sequence_list(data);
    for (const nb::object& item : items) names = names && nb::isinstance<nb::str>(item);
  }
  if (!names) return rows(data, "data");
  std::vector<std::vector<double>> columns;
  for (const nb::object& name : items) {
    units.push_back(units::of(name, coords));
    columns.push_back(floats(named(coords, nb::cast<std::string>(name), "data"), "data"));
  }
  const std::size_t n = columns.empty() ? 0 : columns[0].size();
  for (const auto& c : columns) same_length(n, c.size(), "data");
  // The columns are laid out again as one row per sample, the form the transform and the imputer
  // take. Two columns of five values become five rows of two.
  Rows out(n, std::vector<double>(columns.size()));
  for (std::size_t j = 0; j < columns.size(); ++j)
    for (std::size_t i = 0; i < n; ++i) out[i][j] = columns[j][i];
  return out;
}

// Works on local copies throughout: choose the samples, fit the transform, drop co-located
// samples, then store factor values or an imputer. The object's own members are assigned only in
// the last three statements.
void fit(PyMultivariateSimulation& self, const Bound& b) {
  nb::handle coords = b[0];
  check_coords_length(self.length_unit, coords);
  const std::size_t f = self.factors.size();
  // 1. impute
  nb::handle impute = b.get(4, nb::none());
  bool imputing = false;
  // The object form is tested first because it both turns imputing on and later supplies the
  // settings. True alone leads to the imputer's default fit, and False has the same effect as
  // leaving the argument out.
  const bool imputer_object = nb::isinstance<PyGaussianImputer>(impute);
  if (imputer_object)
    imputing = true;
  else if (absent(impute))
    imputing = false;
  else if (nb::isinstance<nb::bool_>(impute))
    imputing = nb::cast<bool>(impute);
  else
    invalid("impute must be a bool or a GaussianImputer");
  // 2-3. data
  std::vector<std::optional<std::string>> units;
  // Each row must have one entry per factor, because the loops below index rows up to f without
  // further checks.
  Rows data = data_rows(coords, b[1], units);
  for (const auto& row : data)
    if (row.size() != f)
      invalid("data must have " + std::to_string(f) + " columns, one per simulator");
  // 4. coordinates
  const std::vector<core::Point3> points = coords_arg(coords);
  same_length(points.size(), data.size(), "data");
  const std::size_t n = data.size();
  // 5. weights
  std::optional<std::vector<double>> weights;
  if (!absent(b.get(2, nb::none()))) {
    // The weights are read and checked for all n samples, before any sample is dropped. A bad
    // weight is therefore refused even on a sample that the missing-value rule would remove.
    weights = finite(column(coords, b[2], "weights"), "weights");
    same_length(n, weights->size(), "weights");
  }
  // 6. holes
  std::optional<Holes> hole_ids;
  nb::object hole_column = resolve(coords, b.get(3, nb::none()), "holes");
  // The result holds both texts and codes for each sample. The texts serve to tell co-located
  // samples apart by hole, and the codes are what the engines receive.
  if (!absent(hole_column)) hole_ids = py::holes(hole_column, n);
  // 7. kept samples
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t gaps = 0;
    for (double v : data[i]) gaps += missing(v) ? 1 : 0;
    // With f = 3, a row (1.2, NaN, 0.4) has one gap: it is kept when imputing, since 1 < 3, and
    // dropped otherwise. A row with three gaps is dropped either way, as nothing in it could guide
    // the imputer.
    if (imputing ? gaps < f : gaps == 0) kept.push_back(i);
  }
  if (const std::size_t dropped = n - kept.size(); dropped > 0)
    warn(std::to_string(dropped) +
         (imputing ? " samples miss every variable; dropped them"
                   : " samples miss a variable; dropped them"));
  // Rows, points, weights and holes are all picked with the same indexes, so position i means the
  // same sample in each of them from here on.
  const Rows kept_rows = pick(data, kept);
  const std::vector<core::Point3> kept_points = pick(points, kept);
  std::optional<std::vector<double>> kept_weights;
  if (weights) kept_weights = pick(*weights, kept);
  std::optional<std::vector<std::string>> kept_texts;
  std::optional<std::vector<std::uint32_t>> kept_codes;
  if (hole_ids) {
    kept_texts = pick(hole_ids->texts, kept);
    kept_codes = pick(hole_ids->codes, kept);
  }
  // 8. the transform, on the complete kept samples
  std::vector<std::size_t> complete;
  // Without imputing, every kept row is already whole and this selects them all. With imputing it
  // leaves out the rows with gaps, since the transform is fitted on measured values only.
  for (std::size_t i = 0; i < kept_rows.size(); ++i) {
    bool whole = true;
    for (double v : kept_rows[i]) whole = whole && !missing(v);
    if (whole) complete.push_back(i);
  }
  std::optional<std::vector<double>> complete_weights;
  if (kept_weights) complete_weights = pick(*kept_weights, complete);
  const std::vector<core::Point3> complete_points = pick(kept_points, complete);
  // Fitted before co-located samples are removed, so they still count towards the transform.
  // Weights and points are picked with the same indexes as the rows.
  mvs::Decorrelation fitted_transform =
      decorrelation(self.transform, pick(kept_rows, complete), complete_weights, complete_points);
  // 9. co-located samples
  std::optional<std::span<const std::string>> texts;
  // A view into kept_texts, which must stay unchanged until distinct_in has run.
  if (kept_texts) texts = std::span<const std::string>(*kept_texts);
  // These are positions among the kept samples, not in the input. With kept = {0, 2, 3, 4} and
  // stored = {0, 1, 3}, input samples 0, 2 and 4 remain, so only the kept_ arrays may be picked
  // with them.
  const std::vector<std::size_t> stored = distinct_in(kept_points, texts, std::nullopt);
  auto made = std::make_shared<Factors>();
  made->coords = pick(kept_points, stored);
  if (kept_weights) made->weights = pick(*kept_weights, stored);
  if (kept_codes) made->holes = pick(*kept_codes, stored);
  Rows stored_rows = pick(kept_rows, stored);
  // Gives f empty lists now, so that values has one entry per factor on both branches. The
  // imputing branch leaves them empty.
  made->values.assign(f, {});
  if (imputing) {
    // 10. the imputer, on every kept row
    const Rows gappy = gaps_as_nan(kept_rows);
    // Learns from all kept rows, co-located ones included, while only the stored rows are saved
    // beside it as conditioning data. A given GaussianImputer is used as a pattern through
    // imputer_fit_like, and the newly fitted one is what gets stored.
    transforms::mv::GaussianImputer imputer =
        imputer_object
            ? imputer_fit_like(impute, gappy, kept_weights)
            : unwrap(run_interruptible([&] {
                return transforms::mv::GaussianImputer::fit(gappy, span_of(kept_weights));
              }));
    made->imputer.emplace(std::move(imputer), std::move(stored_rows));
  } else {
    // 11-12. factor values of the stored samples
    const Rows forward =
        unwrap(run_interruptible([&] { return fitted_transform.forward(stored_rows); }));
    // Turns the transform's rows around into one list per factor, because each engine call takes a
    // single factor's values at all samples.
    for (std::size_t j = 0; j < f; ++j) {
      made->values[j].reserve(forward.size());
      for (const auto& row : forward) made->values[j].push_back(row[j]);
    }
    // Factors that overflowed are stored by no fit (the loader refuses them).
    unwrap(transforms::mv::check_variances(made->values));
  }
  // Moved only here because the forward transform above still needed it. Both branches store it:
  // simulate uses it for the back-transform, and with an imputer also for the forward step.
  made->decorrelation = std::move(fitted_transform);
  // 13.
  self.units = std::move(units);
  // Replaces the whole state with a new object. Factor values, coordinates and transform always
  // come from the same fit.
  self.fitted = std::move(made);
  self.frame = frame_of(coords);
}

// ---- simulate ------------------------------------------------------------------------------------

nb::object simulate(const PyMultivariateSimulation& self, const Bound& b) {
  nb::handle targets = b[0];
  // given() tells an argument that was left out from one that was passed, so the default applies
  // only when n is missing from the call.
  const std::size_t n = b.given(1) ? to_unsigned(b[1], "n") : 100;
  const std::uint64_t seed = b.given(2) ? to_unsigned(b[2], "seed") : 0;
  std::vector<double> cutoffs, quantiles;
  // None is no list of cutoffs: leave the argument out for none.
  if (b.given(3) && b[3].is_none()) not_instance(b[3], "Sequence[float]", "cutoffs");
  if (b.given(3)) cutoffs = float_list(b[3], "cutoffs");
  if (b.given(4)) quantiles = float_list(b[4], "quantiles");
  nb::handle anisotropy_obj = b.get(6, nb::none());
  // Null when no anisotropy was given, and this pointer is what the later steps test.
  const estimation::LocalAnisotropy* anisotropy = anisotropy_arg(anisotropy_obj);
  nb::handle blocks = b.get(7, nb::none());
  if (!absent(blocks) && !block_model_of(blocks)) not_instance(blocks, "BlockModel", "blocks");
  // 1.
  const std::shared_ptr<const Factors> fitted = self.fitted;
  if (!fitted) invalid(kNotFitted);
  check_targets(targets, self.frame, {self.length_unit, std::nullopt});
  // 2. nodes
  const sim::Keep keep = keep_arg(b.get(5, nb::none()));
  RunFootprint footprint = continuous_footprint(n, cutoffs.size(), quantiles.size(), 0, keep);
  // The index count set below is the largest number of passes among the SGS factors, not their
  // sum: factors with 1, 3 and 2 passes raise it to at least 3. Bands factors do not add to it.
  footprint.variables = self.factors.size();
  // An SGS factor keeps one search index per pass over every node.
  for (const Factor& f : self.factors)
    if (!f.bands) footprint.indexes = std::max(footprint.indexes, f.searches.size());
  // Comes before the target rows are read and any realization is run, so that a run too large for
  // memory is refused early.
  check_run_memory("MultivariateSimulation", targets, n, footprint);
  // Splits the targets into the nodes to simulate and the way back to the rows. Everything up to
  // the summaries works on the m nodes; the results are spread over the rows at the end.
  const search::Targets rows = search::target_rows(targets);
  const std::vector<core::Point3>& nodes = rows.points;
  const std::size_t m = nodes.size();
  // 3. block support (a block holds no row that has no node)
  std::optional<sim::BlockSupport> support;
  if (!absent(blocks)) {
    // Called only for the block support that it works out. The other reporting options are passed
    // as none, and the rest of its result is dropped.
    ReportingRows reporting =
        summary_rows(targets, std::span<const core::Point3>(nodes), m, blocks, nb::none(),
                     nb::none(), std::nullopt, nb::none(), nb::none(), nb::none());
    support = std::move(reporting.rows.blocks);
  }
  // 4. local anisotropy
  std::optional<estimation::LocalAnisotropy> local;
  std::vector<variogram::Anisotropy> local_items;
  // Refused for any bands factor because the turning-bands call below has no argument for a field.
  // For SGS factors the anisotropy is evaluated once at the nodes and shared by all factors and
  // realizations.
  if (anisotropy) {
    for (const Factor& f : self.factors)
      if (f.bands) invalid("anisotropy needs SGS for every factor");
    local = unwrap(anisotropy->at(nodes));
    local_items = local->anisotropies();
  }
  // 5-6.
  sim::ContinuousOptions options;
  // Moved only now because the memory estimate above needed the sizes of both lists.
  options.cutoffs = std::move(cutoffs);
  options.quantiles = std::move(quantiles);
  options.keep = keep;

  const sim::AnisotropyList field(local_items);
  // The field object exists even when no anisotropy was given, over an empty list. The null
  // pointer is what tells the SGS engine to use the variogram and searches as they are.
  const sim::AnisotropyField* field_ptr = anisotropy ? &field : nullptr;
  const Factors& st = *fitted;
  const std::size_t f = self.factors.size();
  const std::vector<Factor>& factors = self.factors;
  const sim::BlockSupport* support_ptr = support ? &*support : nullptr;

  // One realization: the conditioning columns (stored, or imputed for this
  // realization from the stream no factor uses), then every factor and the
  // back-transform at the nodes.
  auto one = [&](std::size_t k) -> sim::SimResult<mvs::Values> {
    // Local to each call, so every realization has its own imputed values and none overwrites
    // those of another.
    std::vector<std::vector<double>> imputed;
    // Points to the stored factor values unless an imputer is present; the factor function below
    // reads through it and need not know which case applies.
    const std::vector<std::vector<double>>* columns = &st.values;
    if (st.imputer) {
      // Factors are numbered 0 to f - 1, so index f is free for the imputer. With f = 3, the
      // factors take 0, 1 and 2 and the imputer takes 3. It also depends on k, which makes the
      // filled values differ between realizations and yet repeat for the same seed.
      auto filled = st.imputer->first.impute(gaps_as_nan(st.imputer->second),
                                             std::span<const core::Point3>(st.coords),
                                             mvs::factor_seed(seed, k, f));
      // Failures inside a realization are returned, not thrown. They are converted to the
      // simulation error type here and raised once, after the whole run has ended.
      if (!filled) return std::unexpected(sim::SimError::from(filled.error()));
      auto mapped = st.decorrelation.forward(*filled);
      if (!mapped) return std::unexpected(sim::SimError::from(mapped.error()));
      const Rows forward = std::move(*mapped);
      // Back to one list per factor, as in fit: forward[i][j] is sample i and factor j, while the
      // engines want imputed[j][i].
      imputed.assign(f, std::vector<double>(forward.size()));
      for (std::size_t i = 0; i < forward.size(); ++i)
        for (std::size_t j = 0; j < f; ++j) imputed[j][i] = forward[i][j];
      columns = &imputed;
    }
    // The realization index is ignored because columns already belongs to this realization; only
    // the factor number j and the seed s differ between calls.
    mvs::FactorFn factor = [&](std::size_t, std::size_t j,
                               std::uint64_t s) -> sim::SimResult<std::vector<double>> {
      if (factors[j].bands) {
        // The parameters are copied because the factors are shared by all realizations. Only the
        // seed is replaced, so a seed saved with the TurningBands has no effect here.
        tb::TurningBandsParams params = *factors[j].bands;
        params.seed = s;
        return tb::turning_bands(st.coords, (*columns)[j], span_of(st.weights), span_of(st.holes),
                                 nodes, factors[j].variogram, params);
      }
      const sim::SgsParams params{factors[j].searches, s};
      // Takes the same samples, weights, holes and nodes as the turning-bands call, so factors of
      // both kinds give values at the same nodes in the same order and can be back-transformed
      // together.
      return sim::sgs(st.coords, (*columns)[j], span_of(st.weights), span_of(st.holes), nodes,
                      factors[j].variogram, params, field_ptr);
    };
    // The realization function is built and called at once for this k. It must not be kept for
    // later, since factor refers to columns and imputed, which end with this call.
    return mvs::multivariate(f, std::move(factor), seed, st.decorrelation, support_ptr)(k);
  };
  // Calls one for the realizations and builds one summary per variable, so the result follows the
  // column order of the data and not the realizations.
  sim::SimResult<std::vector<sim::ContinuousSummary>> result =
      run_interruptible([&] { return mvs::continuous_many(n, f, options, one); });
  if (!result) raise_error(result.error());
  // Blocks hold no row without a node; a row per target has one for each.
  if (!support)
    for (sim::ContinuousSummary& s : *result) spread_summary(s, rows);
  nb::list out;
  for (std::size_t v = 0; v < result->size(); ++v) {
    std::optional<std::string> unit;
    // units is empty when the data came as plain values; the size test then leaves the summary
    // without a unit.
    if (v < self.units.size()) unit = self.units[v];
    out.append(wrap_summary(std::move((*result)[v]), std::nullopt, std::move(unit), std::nullopt));
  }
  return out;
}

// ---- stored form --------------------------------------------------------------------------------

void write_factor(json::Writer& w, const Factor& f) {
  // The stored form is an object with a single key: {"bands": [variogram, parameters]} or {"sgs":
  // [variogram, [search, ...]]}. read_factor expects the same keys and exactly two elements, so
  // the two functions have to change together.
  if (f.bands) {
    w.begin_object().key("bands").begin_array();
    variogram::write_json(w, f.variogram);
    tb::write_json(w, *f.bands);
    w.end_array().end_object();
    return;
  }
  w.begin_object().key("sgs").begin_array();
  variogram::write_json(w, f.variogram);
  w.begin_array();
  // Written as a list even for a single pass, and in order, as the loader takes nothing but a list
  // here.
  for (const estimation::Search& s : f.searches) estimation::write_json(w, s);
  w.end_array();
  w.end_array().end_object();
}

json::Expected<void> read_factor(const json::Value& v, Factor& out) {
  // The position in this list is the tagged index used below: 0 is sgs and 1 is bands. Reordering
  // the names would send each payload to the wrong reader.
  static constexpr std::string_view kNames[] = {"sgs", "bands"};
  GRALVEN_ASSIGN_OR_RETURN(json::Tagged tagged, json::read_tagged(v, kNames));
  const std::string_view expected =
      tagged.index == 0 ? "tuple variant Factor::Sgs" : "tuple variant Factor::Bands";
  // A bare name without a payload, such as "sgs" alone, is recognized by read_tagged but holds no
  // factor.
  if (!tagged.payload) return std::unexpected(json::invalid_type("unit variant", v, expected));
  const json::Value& p = *tagged.payload;
  if (!p.is_array()) return std::unexpected(json::invalid_type(p, expected));
  if (p.size() != 2)
    return std::unexpected(
        json::invalid_length(p.size(), p, std::string(expected) + " with 2 elements"));
  // Filled locally and moved to out only on success, so a failed read leaves the caller's factor
  // as it was.
  Factor f;
  GRALVEN_TRY(variogram::read_json(p[0], f.variogram));
  if (tagged.index == 1) {
    tb::TurningBandsParams params;
    GRALVEN_TRY(tb::read_json(p[1], params));
    // Saved parameters are checked as the TurningBands constructor checks its search.
    if (auto checked = params.search.check(); !checked)
      return std::unexpected(json::custom(checked.error().message(), v));
    f.bands = std::move(params);
    out = std::move(f);
    return {};
  }
  // For sgs the second element is the list of search passes; each is read in turn, and the first
  // bad one ends the read with its error.
  if (!p[1].is_array()) return std::unexpected(json::invalid_type(p[1], "a sequence"));
  for (const json::Value& s : p[1].items()) {
    estimation::Search search;
    GRALVEN_TRY(estimation::read_json(s, search));
    f.searches.push_back(std::move(search));
  }
  out = std::move(f);
  return {};
}

// Produces the JSON part of the saved state. It holds settings and fitted models only; the
// samples, whether factor values or raw rows, go into the table made by columns.
std::string fields(const PyMultivariateSimulation& self) {
  const std::string transform = decorrelation_json(self.transform);
  unwrap(json::parse(transform));  // embedded as an object, so it must be one
  json::Writer w;
  w.begin_object();
  w.key("transform").raw(transform);
  w.key("factors").begin_array();
  for (const Factor& f : self.factors) write_factor(w, f);
  w.end_array();
  // The decorrelation is written only for a fitted object, and the imputer only if fit used one.
  // On loading, the presence of the imputer decides whether the sample columns are read as
  // variables or as factors.
  if (self.fitted) {
    w.key("decorrelation");
    mvs::write_json(w, self.fitted->decorrelation);
    if (self.fitted->imputer) {
      w.key("imputer");
      transforms::mv::write_json(w, self.fitted->imputer->first);
    }
  }
  // Left out when there are no units. Otherwise every variable has an entry, null where it has no
  // unit, so that positions still match the variables.
  if (!self.units.empty()) {
    w.key("units").begin_array();
    for (const auto& u : self.units) {
      if (u)
        w.string(*u);
      else
        w.null();
    }
    w.end_array();
  }
  if (self.length_unit) w.field("length_unit", *self.length_unit);
  write_frame(w, self.frame);
  w.end_object();
  return w.take();
}

// Produces the table part of the saved state, one row per stored sample. from_state looks the
// columns up by the names built here, so a renamed column has to be changed on both sides.
Columns columns(const Factors& st, std::size_t f) {
  Columns out;
  const std::size_t n = st.coords.size();
  // Every column has n entries of optional numbers. value_at gives the entry of sample i, or none,
  // which is stored as missing.
  auto add = [&](std::string name, auto&& value_at) {
    std::vector<std::optional<double>> c(n);
    for (std::size_t i = 0; i < n; ++i) c[i] = value_at(i);
    out.emplace_back(std::move(name), std::move(c));
  };
  // Picks one letter of "xyz" for each axis: a = 0 gives the column x, a = 1 gives y and a = 2
  // gives z.
  for (std::size_t a = 0; a < 3; ++a)
    add(std::string(1, "xyz"[a]), [&](std::size_t i) -> std::optional<double> { return st.coords[i][a]; });
  for (std::size_t j = 0; j < f; ++j) {
    // With an imputer the raw variables are saved, since values is empty then. The two prefixes
    // keep a table of raw variables from being read as factors.
    if (st.imputer) {
      add("variable_" + std::to_string(j), [&](std::size_t i) -> std::optional<double> {
        const double v = st.imputer->second[i][j];
        // Only NaN is stored as missing. An infinite entry is written as it stands and is treated
        // as a gap again when a realization is imputed.
        if (std::isnan(v)) return std::nullopt;
        return v;
      });
    } else {
      add("factor_" + std::to_string(j),
          [&](std::size_t i) -> std::optional<double> { return st.values[j][i]; });
    }
  }
  // The column is present even without weights, with every entry missing. from_state takes that as
  // "no weights".
  add("weight", [&](std::size_t i) -> std::optional<double> {
    if (!st.weights) return std::nullopt;
    return (*st.weights)[i];
  });
  add("hole", [&](std::size_t i) -> std::optional<double> {
    if (!st.holes) return std::nullopt;
    // Hole codes are 32-bit integers, which a double holds exactly, so they survive the trip
    // through a numeric column.
    return static_cast<double>((*st.holes)[i]);
  });
  return out;
}

State state_of(const PyMultivariateSimulation& self) {
  std::optional<Columns> cols;
  // An object that is not fitted has no table at all, which is different from a fitted one whose
  // table has missing entries.
  if (self.fitted) cols = columns(*self.fitted, self.factors.size());
  return fitted_state(kType, fields(self), std::move(cols));
}

// Rebuilds an object from the JSON text and the table that fields and columns produce. Settings
// are read and checked first; the samples are looked at only if the state says it is fitted.
// Whatever fails a check is refused, so that simulate can rely on the same conditions as after a
// fit.
PyMultivariateSimulation from_state(std::string_view meta, std::optional<Columns> cols) {
  check_lengths(cols);
  const json::Value members = unwrap(core::persist::open(kType, meta));
  const bool is_fitted = fitted_member(members);
  const json::Value* transform_json = nullptr;
  std::vector<Factor> factors;
  std::optional<mvs::Decorrelation> decorrelation;
  std::optional<transforms::mv::GaussianImputer> imputer;
  std::vector<std::optional<std::string>> units;
  std::optional<std::string> length_unit;
  SampleFrame frame;
  using Absent = json::RecordReader::Absent;
  // Must stay alive until the transform has been rebuilt, because transform_json points into it.
  const json::Value body = members.without({"fitted"});
  json::RecordReader reader = json::record(body, "struct MultivariateState")
             .field("transform", Absent::Required,
                    [&](const json::Value& v) -> json::Expected<void> {
                      // Only the place is noted here; the transform is rebuilt after the whole
                      // record has been read. The field is required, so the pointer is set once
                      // the read has succeeded.
                      transform_json = &v;
                      return {};
                    })
             .field("factors", Absent::Required,
                    [&](const json::Value& v) -> json::Expected<void> {
                      if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
                      for (const json::Value& item : v.items()) {
                        Factor f;
                        GRALVEN_TRY(read_factor(item, f));
                        factors.push_back(std::move(f));
                      }
                      return {};
                    })
             .field("decorrelation", Absent::Optional,
                    [&](const json::Value& v) -> json::Expected<void> {
                      // A null is taken like an absent member. Whether the transform was needed is
                      // decided later, when the fitted flag is known.
                      if (v.is_null()) return {};
                      mvs::Decorrelation d;
                      GRALVEN_TRY(mvs::read_json(v, d));
                      decorrelation = std::move(d);
                      return {};
                    })
             .field("imputer", Absent::Optional,
                    [&](const json::Value& v) -> json::Expected<void> {
                      if (v.is_null()) return {};
                      transforms::mv::GaussianImputer g;
                      GRALVEN_TRY(transforms::mv::read_json(v, g));
                      imputer = std::move(g);
                      return {};
                    })
             .optional("units", units)
             .defaulted("length_unit", length_unit);
  // The frame's members are added to the same record before it is read, so settings and frame are
  // checked in one pass.
  unwrap(read_frame(reader, frame).read());
  if (factors.empty()) invalid(kOneEach);
  check_saved_length(length_unit);
  check_saved_frame(frame, length_unit);
  const std::size_t f = factors.size();
  PyMultivariateSimulation out;
  out.transform = decorrelation_from_json(transform_json->compact());
  out.factors = std::move(factors);
  // Either no units at all or exactly one per factor; simulate pairs units with variables by
  // position.
  if (!units.empty() && units.size() != f)
    invalid("units: expected " + std::to_string(f) + " values, got " + std::to_string(units.size()));
  out.units = std::move(units);
  out.length_unit = std::move(length_unit);
  out.frame = std::move(frame);
  // An unfitted state is complete at this point. A decorrelation, an imputer or a table that came
  // with it is not used.
  if (!is_fitted) return out;
  if (!decorrelation) invalid("fitted without a fitted transform");
  // What fit guarantees is checked here too.
  if (auto ok = mvs::check_fitted(*decorrelation, f); !ok) invalid(ok.error().detail());
  // A PPMT is fitted with the settings of the template.
  if (const auto* ppmt = std::get_if<transforms::mv::Ppmt>(&decorrelation->model);
      ppmt && nb::isinstance<PyPPMT>(out.transform))
    if (auto ok = ppmt->check_params(nb::cast<const PyPPMT&>(out.transform).params); !ok)
      invalid(ok.error().detail());
  if (imputer) {
    unwrap(imputer->validate());
    // One table per variable, and there are as many variables as factors. Another count would not
    // fit the f columns read below.
    if (imputer->tables.size() != f)
      invalid("the imputer fills " + std::to_string(imputer->tables.size()) +
              " variables, not one per factor (" + std::to_string(f) + ")");
  }
  if (!cols) invalid("fitted without stored columns");
  // Looks up the stored columns by name. Every column read below is compared with n, the number of
  // points, before its entries are used.
  const Found found(*cols);
  auto st = std::make_shared<Factors>();
  st->coords = found.points();
  const std::size_t n = st->coords.size();
  for (const core::Point3& p : st->coords)
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
      invalid("coordinates must be finite");
  st->values.assign(f, {});
  if (imputer) {
    // A missing entry becomes NaN, the form the imputer fills. The rows are built from columns
    // variable_0 to variable_{f-1}, the reverse of what columns does.
    Rows raw(n, std::vector<double>(f));
    for (std::size_t j = 0; j < f; ++j) {
      const auto& c = found.optional("variable_" + std::to_string(j));
      same_length(n, c.size(), "variable_" + std::to_string(j));
      for (std::size_t i = 0; i < n; ++i) raw[i][j] = c[i] ? *c[i] : std::nan("");
    }
    // fit drops samples without a single finite variable, so a stored row must have at least one.
    // Infinite entries do not count, as they are gaps too.
    for (const auto& row : raw) {
      bool any = false;
      for (double v : row) any = any || std::isfinite(v);
      if (!any) invalid("a stored sample misses every variable");
    }
    st->imputer.emplace(std::move(*imputer), std::move(raw));
  } else {
    for (std::size_t j = 0; j < f; ++j) {
      const std::string name = "factor_" + std::to_string(j);
      // Unlike the raw variables, factor values may have no gaps: they go to the engines as they
      // are, without an imputer in between.
      st->values[j] = found.values(name);
      same_length(n, st->values[j].size(), name);
      for (double v : st->values[j])
        if (!std::isfinite(v)) invalid("factor values must be finite");
    }
    // Factors whose variance overflows are refused as fit refuses such values.
    unwrap(transforms::mv::check_variances(st->values));
  }
  const auto& weight = found.optional("weight");
  same_length(n, weight.size(), "weight");
  // Weights are used only if every sample has one. fit stores them for all samples or for none, so
  // a column of missing entries loads as no weights.
  bool complete = true;
  for (const auto& w : weight) complete = complete && w.has_value();
  if (complete) {
    std::vector<double> w(n);
    for (std::size_t i = 0; i < n; ++i) {
      w[i] = *weight[i];
      if (!std::isfinite(w[i])) invalid("weights must be finite; drop missing values first");
    }
    st->weights = std::move(w);
  }
  // Read from the same table and checked against the same n, so that each code stays with its
  // sample.
  st->holes = holes_from(*cols, n);
  st->decorrelation = std::move(*decorrelation);
  // Set last, when all samples have been checked. From here on the object counts as fitted.
  out.fitted = std::move(st);
  return out;
}

}  // namespace

void bind_multivariate_simulation(nb::module_& m) {
  auto cls = add_class<PyMultivariateSimulation>(
      m, "MultivariateSimulation",
      "Several correlated variables simulated together: a decorrelating transform\n"
      "turns them into factors, each factor is simulated by its own simulator, and\n"
      "every realization back-transforms the factors together at the nodes.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "transform : PCA, MAF, StepwiseConditional or PPMT\n"
      "    A template, fitted afresh by `fit`, that turns the variables into\n"
      "    factors; PPMT, which also makes them Gaussian and takes declustering\n"
      "    weights, is the usual choice.\n"
      "simulators : sequence of SGS or TurningBands\n"
      "    One per factor, in factor order, each with the normal-score variogram\n"
      "    of its factor; only their parameters are used, in one length unit.");
  const Sigs& s = sigs();
  cls.def("__init__", &init, nb::sig(sig_text(s.init)));
  cls.def(
      "fit",
      [](nb::handle self_obj, nb::args args, nb::kwargs kwargs) {
        // The Python object itself is taken, not just the C++ one, so that fit can return the very
        // same object and calls can be chained.
        auto& self = nb::cast<PyMultivariateSimulation&>(self_obj);
        // The arguments are bound before the guard is taken, so a call with wrong arguments fails
        // without touching the busy flag. The guard then covers the whole fit.
        Bound b = sigs().fit.bind(args, kwargs);
        BusyGuard guard(self.busy);
        fit(self, b);
        return nb::borrow(self_obj);
      },
      nb::sig(sig_text(s.fit)),
      "Fits the transform on the complete samples and stores the factor values of\n"
      "the samples; returns the simulator itself.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "coords : (n, 2) or (n, 3) array, PointSet or BlockModel\n"
      "    Sample locations, a BlockModel's blocks at their centroids, in the\n"
      "    simulators' length unit; another length unit is refused.\n"
      "data : sequence of str, or (n, k) array or Table\n"
      "    The variables: k column names of `coords`, one per simulator, or one\n"
      "    row per sample and one column per simulator. NaN or null marks a\n"
      "    missing variable; a column's unit is kept for its summaries.\n"
      "weights : array or str, default None\n"
      "    Declustering weights of the samples, or their column: for the\n"
      "    transform when it takes them (PCA, StepwiseConditional, PPMT), the\n"
      "    imputer and each factor's normal scores.\n"
      "holes : array or str, default None\n"
      "    Drill-hole id or name of each sample, or their column, for the\n"
      "    searches' `max_per_hole`.\n"
      "impute : bool or GaussianImputer, default None\n"
      "    True, or a GaussianImputer lending its settings, keeps the samples\n"
      "    missing some variables and fills their gaps afresh in every\n"
      "    realization (samples missing every variable are dropped, with a\n"
      "    warning); otherwise samples missing a variable are dropped, with a\n"
      "    warning.\n"
      "\n"
      "Returns\n"
      "-------\n"
      "MultivariateSimulation\n"
      "    The simulator itself, now fitted. A failed fit leaves it as it was.");
  cls.def(
      "simulate",
      [](PyMultivariateSimulation& self, nb::args args, nb::kwargs kwargs) {
        Bound b = sigs().simulate.bind(args, kwargs);
        // Shared, where fit uses an exclusive guard: simulate changes nothing in the object, but
        // the factors and units it reads must not be replaced while it runs.
        SharedGuard guard(self.busy);
        return simulate(self, b);
      },
      nb::sig(sig_text(s.simulate)),
      kept_doc({
      "Simulates `n` realizations of every variable and summarizes each. Factor\n"
      "`j` of realization `k` is simulated with a seed mixed from `seed`, `k` and\n"
      "`j`, so no two factors share random numbers; every realization then\n"
      "back-transforms its factors together at the nodes.\n",
      simdoc::kParameters, simdoc::kTargets, simdoc::kN,
      "seed : int, default 0\n"
      "    Seed of the run, an unsigned 64-bit integer.\n"
      "cutoffs : sequence of float, default none\n"
      "    Cutoffs of `probability_above` and `mean_above`, applied to every\n"
      "    variable in its own unit; leave the argument out for none (None is\n"
      "    refused).\n"
      "quantiles : sequence of float, default none\n"
      "    Probabilities in [0, 1] of the `quantile_values` to report.\n"
      "keep : bool or sequence of int, default None\n"
      "    Realizations the summaries keep whole: None or False none, True all,\n"
      "    else these 0-based indices.\n"
      "anisotropy : LocalAnisotropy, default None\n"
      "    Orients every factor's variogram and searches at each node; needs SGS\n"
      "    for every factor.\n"
      "blocks : BlockModel, default None\n"
      "    Reports on its blocks: every realization averaged over the nodes\n"
      "    inside each block, weighted by node volume.\n"
      "\n"
      "Returns\n"
      "-------\n"
      "list of SimulationSummary\n"
      "    One per variable, in column order, in that variable's unit.\n"
      "\n"
      "Raises\n"
      "------\n"
      "InvalidInput\n"
      "    Before `fit`, and for the argument errors named above."}));
  // With three simulators and before any fit this gives MultivariateSimulation(factors=3,
  // fitted=false).
  cls.def("__repr__", [](const PyMultivariateSimulation& self) {
    return "MultivariateSimulation(factors=" + std::to_string(self.factors.size()) +
           ", fitted=" + (self.fitted ? "true" : "false") + ")";
  });
  // Ties the class to its stored form. state_of and from_state are each other's reverse, so a
  // member added to one has to be handled in the other.
  def_persistence<true>(cls, s.saved, kArraysToParquetDoc, state_of, from_state);
}

}  // namespace gralven::py
