// Cokriging: argument checks into the engine's coregionalisation, search and
// cokriging kind, the fitted samples of several variables, prediction (with
// collocated values and local anisotropy) with the interpreter lock released,
// and persistence. DisjunctiveKriging: the fitted anamorphosis and the
// variogram of the Gaussian values, the kriged Hermite factors turned into
// grades and proportions above a cutoff, and persistence.
#include "py/estimation/cokriging.h"

#include "py/bind/nb.h"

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
#include "py/bind/estimator.h"
#include "py/simulation/colocated.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "py/bind/interrupt.h"
#include "py/estimation/search.h"
#include "py/estimation/estimator.h"
#include "py/estimation/samples_state.h"
#include "gralven/core/envelope.h"
#include "gralven/estimation/batch.h"
#include "gralven/estimation/cokrige.h"
#include "gralven/estimation/disjunctive.h"
#include "gralven/estimation/lva.h"
#include "gralven/estimation/saved.h"
#include "gralven/estimation/search.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/text.h"
#include "py/io/files.h"
#include "py/core/labels.h"
#include "py/estimation/lva.h"
#include "py/bind/method_binding.h"
#include "py/bind/module.h"
#include "py/bind/signature_cache.h"
#include "py/transforms/hermite.h"
#include "py/core/units.h"
#include "py/variogram/model.h"

namespace gralven::py {

namespace json = util::json;
namespace persist = core::persist;
namespace est = estimation;
using est::CoSample;
using est::GaussianSample;
using est::Point;
using est::Sample;

namespace {

// The same constant is handed to `fitted_state` when saving and to `open_state` when loading, so
// the two sides must keep using one spelling.
constexpr std::string_view kCokriging = "Cokriging";
constexpr std::string_view kDisjunctive = "DisjunctiveKriging";

// The view borrows the characters of `u`, so the optional must outlive every use of the result. In
// `co_predict` the squared unit is a temporary, which is fine only because the whole `units::tag`
// call ends within the same expression.
std::optional<std::string_view> unit_view(const std::optional<std::string>& u) {
  if (!u) return std::nullopt;
  return std::string_view(*u);
}

// ---- the shared neighbour pick ------------------------------------------------------------

// Copies of the records at the neighbours of `target`, nearest first; none
// when the search cannot serve the target. `records` is parallel to the
// samples the index was built over.
template <class R>
std::optional<std::vector<R>> nearby(const est::SearchTree& tree, const Point& target,
                                     std::span<const R> records) {
  auto found = tree.neighbors(target);
  // Callers take an empty result as "no estimate": they leave the target's slot unset, and it ends
  // up as NaN.
  if (!found) return std::nullopt;
  std::vector<R> out;
  out.reserve(found->size());
  // The indices count the samples the tree was built over, so `records` must have one entry for
  // each of them in the same order. A shorter or reordered span would pair a location with another
  // sample's value.
  for (std::size_t i : *found) out.push_back(records[i]);
  return out;
}

// ---- arguments shared by both classes --------------------------------------------------------


// A copy of the engine model of a Coregionalization argument.
variogram::Coregionalization coregionalization_arg(nb::handle value) {
  constexpr std::string_view kParam = "coregionalization";
  const variogram::Coregionalization* model = coregionalization_of(value);
  // `not_instance` has to leave by an exception, since the pointer is dereferenced on the next
  // line.
  if (!model) not_instance(value, "Coregionalization", kParam);
  return *model;
}

// None or a sequence of floats.
std::optional<std::vector<double>> means_arg(nb::handle value) {
  // No means at all is different from an empty sequence. The first selects ordinary cokriging in
  // the constructor; the second comes back as an engaged, empty vector, which `check_means` then
  // compares with the number of variables.
  if (absent(value)) return std::nullopt;
  std::vector<double> out;
  for (const nb::object& item : vario::sequence_arg(value, "means", "Sequence[float]"))
    out.push_back(to_float(item, "means"));
  return out;
}

// The means of simple cokriging. A non-finite mean makes every estimate NaN
// and could not be saved (JSON writes it as null), so it is refused.
void check_means(const std::vector<double>& means, std::size_t nvar) {
  // With three variables, two means are refused here. The constructor and `co_from_state` both
  // come through this check, so a loaded simple cokriging meets the same rule as a new one.
  if (means.size() != nvar) invalid("need one mean per variable");
  for (double m : means)
    if (!std::isfinite(m)) invalid("means must be finite");
}

// The samples of a saved fitted state: outside input, refused where `fit`
// would refuse them.
std::vector<Sample> saved_samples(const Found& found, std::string_view owner) {
  // The check runs before the samples are handed out, because the callers build their parallel
  // records and the search index on them.
  std::vector<Sample> samples = samples_from(found);
  unwrap_saved(
      est::check_saved_samples(samples, {.owner = owner, .holes = false, .indexed = true}));
  return samples;
}

// ---- Cokriging records --------------------------------------------------------------------

struct CoFitted {
  // Entry j of both vectors is the same record: same place and value, with the variable index
  // added in `co`. Both are filled together, in `read_co_samples` and in `co_from_state`, and must
  // keep the same length and order.
  std::vector<Sample> samples;  // the neighbour index is built over these
  std::vector<CoSample> co;     // parallel to `samples`
};

// The constructor fills this aggregate by position, so a field that is moved or inserted here
// needs the same change in `bind_cokriging_class`. Fitting replaces `fitted`, `unit` and `frame`
// together and leaves the other fields alone.
struct Cok {
  variogram::Coregionalization model;
  est::Search search;
  est::CoKind kind;
  // Unit of the fitted values. Estimates are tagged with it and variances with its square.
  std::optional<std::string> unit;
  // Empty until a fit or until a fitted state is loaded; prediction is refused while it is.
  std::optional<CoFitted> fitted;
  // The search's length unit, which the samples' must match.
  std::optional<std::string> length_unit;
  // The length unit and CRS of the fitted samples, which targets must share.
  SampleFrame frame;
};

using PyCokriging = Held<Cok>;

// ---- DisjunctiveKriging records -------------------------------------------------------------

struct DkFitted {
  std::vector<Sample> samples;        // raw values; the index is built over these
  // Not written to the saved state: `dk_from_state` computes it again from the raw values and the
  // anamorphosis.
  std::vector<GaussianSample> gauss;  // parallel to `samples`
};

// Filled by position in the constructor, like `Cok`, so the order of the fields matters there too.
struct Dk {
  est::DisjunctiveKriging engine;
  // Used on the Gaussian values: its anisotropy shapes the neighbour search and its model gives
  // the covariances for kriging the factors.
  variogram::Variogram variogram;
  est::Search search;
  // Highest degree of the Hermite factors. With 20 a target has the factors F0 to F20, which is 21
  // numbers.
  std::uint64_t order = 20;
  std::optional<std::string> unit;
  // Its `gauss` must be filled before the record is stored here, since `factors` indexes it by
  // sample.
  std::optional<DkFitted> fitted;
  // The length unit of the variogram and search lengths, which the samples'
  // must match.
  std::optional<std::string> length_unit;
  // The length unit and CRS of the fitted samples, which targets must share.
  SampleFrame frame;
};

using PyDisjunctive = Held<Dk>;

// ---- signatures ---------------------------------------------------------------------------

struct Sigs {
  // The order of the parameters fixes the indices the handlers use on `Bound`: here
  // `coregionalization` is `b[0]`, `search` is `b[1]` and `means` is `b[2]`. Reordering a
  // signature means renumbering its handler.
  Signature co_init = Signature("Cokriging.__init__")
                          .positional("coregionalization")
                          .positional("search")
                          .keyword_only("means", "None");
  Signature co_fit = Signature("Cokriging.fit")
                         .positional("coords")
                         .positional("values")
                         .positional("variables")
                         .keyword_only("holes", "None")
                         .returns("Cokriging");
  // `co_predict` reads these by position: `targets` 0, `variable` 1, `return_variance` 2,
  // `anisotropy` 3, `collocated` 4. The defaults given here are text, and the handler applies its
  // own, so the two have to agree.
  Signature co_predict = Signature("Cokriging.predict")
                             .positional("targets")
                             .keyword_only("variable", "0")
                             .keyword_only("return_variance", "False")
                             .keyword_only("anisotropy", "None")
                             .keyword_only("collocated", "None")
                             .returns(std::string(units::kTaggedFloats) + " | tuple[" +
                                      units::kTaggedFloats + ", " + units::kTaggedFloats + "]");
  PersistenceSigs co_saved{"Cokriging"};

  Signature dk_init = Signature("DisjunctiveKriging.__init__")
                          .positional("anamorphosis")
                          .positional("variogram")
                          .positional("search")
                          .keyword_only("order", "20");
  Signature dk_fit = Signature("DisjunctiveKriging.fit")
                         .positional("coords")
                         .positional("values")
                         .returns("DisjunctiveKriging");
  Signature dk_predict =
      Signature("DisjunctiveKriging.predict").positional("targets").returns(units::kTaggedFloats);
  // Proportions, always in "ratio".
  Signature dk_tonnage = Signature("DisjunctiveKriging.predict_tonnage")
                             .positional("targets")
                             .positional("cutoff")
                             .returns("UnitArray");
  PersistenceSigs dk_saved{"DisjunctiveKriging"};
};

const Sigs& sigs() {
  // Built on the first call, and the language makes that initialisation happen once even with
  // several threads. The references taken by the registration functions stay valid until the
  // process shuts down.
  static const Sigs s;
  return s;
}

// ---- Cokriging: fitting ---------------------------------------------------------------------

// Variable indices of n samples: whole, not negative, below nvar.
std::vector<std::uint64_t> variables_of(nb::handle coords, nb::handle value, std::size_t n,
                                        std::size_t nvar) {
  const std::vector<double> raw = finite(column(coords, value, "variables"), "variables");
  // Whole numbers are found by comparing with the floor: 2.0 passes, 1.5 fails because its floor
  // is 1. The negated comparison also turns down a NaN.
  for (double x : raw)
    if (!(x >= 0.0) || std::floor(x) != x) invalid("variables must be variable indices");
  same_length(n, raw.size(), "variables");
  std::vector<std::uint64_t> out;
  out.reserve(raw.size());
  for (double x : raw) {
    // Compared as a double before the cast, because converting a double beyond the integer's range
    // is undefined. With `nvar` 3 the index 2 passes and 3 is refused.
    if (x >= static_cast<double>(nvar)) invalid("variable index out of range");
    out.push_back(static_cast<std::uint64_t>(x));
  }
  return out;
}

// Builds the two parallel vectors of a fit: the columns are read and checked against the number of
// coordinates, duplicates are dropped within each variable, and the surviving rows are copied in
// input order. Two variables measured at one place both survive.
CoFitted read_co_samples(nb::handle coords, nb::handle values_arg, nb::handle variables_arg,
                         nb::handle holes_arg, std::size_t nvar) {
  const std::vector<core::Point3> points = coords_arg(coords);
  const std::size_t n = points.size();
  const std::vector<double> values = finite(column(coords, values_arg, "values"), "values");
  same_length(n, values.size(), "values");
  const std::vector<std::uint64_t> variables = variables_of(coords, variables_arg, n, nvar);
  std::optional<Holes> hole_ids;
  // The holes serve the duplicate search and its warning; they are not stored with the fitted
  // samples.
  if (!absent(holes_arg)) hole_ids = holes(column(coords, holes_arg, "holes"), n);
  std::optional<std::span<const std::string>> hole_texts;
  // A view into `hole_ids`, which therefore has to stay alive until the last `distinct_in` call
  // below.
  if (hole_ids) hole_texts = std::span<const std::string>(hole_ids->texts);

  // Duplicates one variable at a time: rows of the other variables are each
  // put in a group of their own, so the warning names input rows.
  std::vector<bool> keep(n, false);
  std::vector<std::uint32_t> groups(n);
  for (std::size_t v = 0; v < nvar; ++v) {
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
      const bool mine = variables[i] == v;
      any = any || mine;
      // Group 0 is shared by the rows of `v`; the others get i + 1, which cannot be 0. For
      // variables 0, 1, 0 the pass for variable 0 uses the groups 0, 2, 0, so rows 0 and 2 are
      // compared and row 1 stands alone.
      groups[i] = mine ? 0u : static_cast<std::uint32_t>(i + 1);
    }
    // Without a row of this variable each row would be alone in its group, so there is nothing to
    // compare.
    if (!any) continue;
    // The result also holds rows of other variables, since each is alone in its group. They are
    // skipped here, so a row is marked in the pass of its own variable and in no other.
    for (std::size_t i : distinct_in(points, hole_texts, std::span<const std::uint32_t>(groups)))
      if (variables[i] == v) keep[i] = true;
  }

  // Collected in input order rather than variable by variable, so entry j of the result is input
  // row `kept[j]`.
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < n; ++i)
    if (keep[i]) kept.push_back(i);
  CoFitted f;
  f.samples = kept_samples(points, kept, values, std::nullopt, std::nullopt);
  for (std::size_t j = 0; j < kept.size(); ++j) {
    const Sample& s = f.samples[j];
    // The variable is looked up by input row, the place and value by kept position. If rows 0 and
    // 2 are kept, j = 1 reads `f.samples[1]` but `variables[2]`.
    f.co.push_back(CoSample{s.x, s.y, s.z, variables[kept[j]], s.value});
  }
  return f;
}

// ---- Cokriging: prediction --------------------------------------------------------------------

using CollocatedValues = std::vector<std::pair<std::uint64_t, std::vector<double>>>;

// The rows off the map are never estimated: their values are not checked.
CollocatedValues collocated_of(nb::handle dict, nb::handle targets, std::size_t m) {
  // One flag per target row, passed to `finite` so that a missing value at an unused row does not
  // refuse the whole call.
  const std::vector<std::uint8_t> unused = search::left_out(targets);
  CollocatedValues out;
  // A snapshot of the items: converting a value may run Python code that
  // changes the dict.
  const nb::object items = nb::steal(PyDict_Items(dict.ptr()));
  // `PyDict_Items` returns a new reference, which `steal` takes over, or null with the Python
  // error already set, which is passed on here.
  if (!items.is_valid()) throw nb::python_error();
  for (const nb::object& item : sequence_list(items)) {
    // Only the conversion of the key happens here; whether the index exists in the model is
    // checked by `co_predict`.
    const std::uint64_t variable = to_unsigned(item[0], "collocated");
    std::vector<double> values =
        finite(column(targets, item[1], "collocated"), "collocated", unused);
    // One value per target is required, because prediction reads entry i of this vector for target
    // i.
    same_length(m, values.size(), "collocated");
    out.emplace_back(variable, std::move(values));
  }
  return out;
}

struct Estimates {
  std::vector<double> value;
  std::vector<double> variance;
};

// Works in three ways, each filling one optional estimate per target: batches of targets with the
// same neighbours, one system per target when there are collocated values, and the engine's local
// routine when an anisotropy field is given. Unset entries become NaN at the end.
nb::object co_predict(PyCokriging& self, const Bound& b) {
  // Conversions of the binding layer first.
  nb::handle targets = b[0];
  const std::uint64_t variable = b.given(1) ? to_unsigned(b[1], "variable") : 0;
  const bool return_variance = b.given(2) ? to_bool(b[2], "return_variance") : false;
  const est::LocalAnisotropy* field = anisotropy_arg(b.get(3, nb::none()));
  nb::handle collocated_obj = b.get(4, nb::none());
  if (!absent(collocated_obj) && !PyDict_Check(collocated_obj.ptr()))
    not_instance(collocated_obj, "dict", "collocated");

  // Taken before `c` and `f`, which refer into `self.rec`, the record a fit replaces. It lives
  // until the return, so it covers the parallel loops that read the samples through those
  // references.
  SharedGuard guard(self.busy);
  const Cok& c = self.rec;
  const CoFitted& f = fitted_or_refuse(c.fitted, kCokriging);
  check_targets(targets, c.frame, {c.length_unit, std::nullopt});
  // Variables count from 0: a model of two variables accepts 0 and 1. Checked once here, since the
  // index goes unchanged into all three ways of solving below.
  if (variable >= c.model.nvar()) invalid("variable index out of range");
  const std::vector<core::Point3> points = search::targets(targets);
  const std::size_t m = points.size();
  CollocatedValues collocated;
  if (!absent(collocated_obj)) collocated = collocated_of(collocated_obj, targets, m);
  // Every target would fail on it and come back NaN.
  for (const auto& [index, values] : collocated)
    if (index >= c.model.nvar()) invalid("collocated variable index out of range");
  // Placed ahead of the branches so that all three refuse alike. A search without high-grade
  // settings, or with another mode, goes on.
  if (c.search.high_grade && c.search.high_grade->mode == est::HighGradeMode::Clamp)
    invalid("cokriging does not clamp high grades; use mode drop");

  // An empty slot means "not estimated". A failing target just stays empty, so one bad
  // neighbourhood does not fail the call.
  std::vector<std::optional<est::Estimate>> results(m);
  if (!field && collocated.empty()) {
    // Targets that share their neighbours are solved together.
    const est::SearchTree tree(f.samples, c.search, c.model.anisotropy());
    // Parallel to `f.samples`, over which the tree is built, so a neighbour index from the tree
    // can be used on it directly.
    const std::span<const CoSample> co(f.co);
    auto together = [&](const est::NeighbourRun& r, std::span<std::optional<est::Estimate>> slots) {
      // One buffer per worker thread, so the batches can run in parallel without sharing it and
      // reuse its memory from run to run. It still holds the previous run's samples on entry,
      // hence the `clear` that follows.
      thread_local std::vector<CoSample> near;
      near.clear();
      for (const std::size_t i : r.indices) near.push_back(co[i]);
      // One call solves all targets of the run from the same samples. Entry j of the result
      // belongs to `r.targets[j]` and to `slots[j]`, and a target without an estimate leaves its
      // slot empty.
      auto estimates = est::cokrige_targets(r.targets, variable, near, c.model, c.kind);
      for (std::size_t j = 0; j < estimates.size(); ++j)
        if (estimates[j]) slots[j] = std::move(*estimates[j]);
    };
    auto run = run_interruptible([&] {
      return est::estimate_runs<est::Estimate>(tree, points, std::nullopt, f.samples, together);
    });
    // The engine's error leaves the lambda as a value and becomes an exception only here, after
    // `run_interruptible` has returned.
    if (!run) raise_error(run.error());
    results = *std::move(run);
  } else if (!field) {
    // The collocated values put a datum at each target: no two targets share
    // their system.
    const est::SearchTree tree(f.samples, c.search, c.model.anisotropy());
    const std::span<const CoSample> co(f.co);
    const bool whole = run_interruptible([&] {
      parallel::for_each(m, [&](std::size_t i) {
        // The return ends this target only. The loop still visits the remaining ones, but each
        // stops at this test, so a request takes effect quickly.
        if (util::interrupt_requested()) return;
        auto neighbours = nearby(tree, points[i], co);
        if (!neighbours) return;
        std::vector<est::Collocated> pairs;
        pairs.reserve(collocated.size());
        // Takes from each collocated variable its value at this target. For a dict that maps 1 to
        // the values 0.2, 0.5 and 0.9, target 2 gets the pair (1, 0.9).
        for (const auto& [v, values] : collocated) pairs.emplace_back(v, values[i]);
        // Each task writes only `results[i]`, so the workers need no lock.
        auto r = est::collocated_cokrige(points[i], variable, *neighbours, pairs, c.model, c.kind);
        if (r) results[i] = std::move(*r);
      });
      // Asked again after the loop, because targets skipped on a request look the same as targets
      // without an estimate. A false answer makes the call fail instead of returning them as NaN.
      return !util::interrupt_requested();
    });
    // Stopped by a request this call did not see: the targets skipped are no estimates.
    if (!whole) raise_error(est::EstimError::invalid_parameters("interrupted"));
  } else {
    // Looks up one local anisotropy per target before the long run starts; a failure there raises
    // at once.
    const est::LocalAnisotropy local = unwrap(field->at(points));
    est::EstimResult<std::vector<std::optional<est::Estimate>>> run;
    run = run_interruptible([&] {
      // Gets the samples and the search settings rather than a tree, since the search ellipsoid
      // changes from target to target. `collocated` may be empty here, so this branch serves both
      // cases.
      return est::lva::cokrige_many_local(points, variable, local, f.co, collocated, c.search,
                                          c.model, c.kind);
    });
    if (!run) raise_error(run.error());
    results = *std::move(run);
  }

  // Starting from NaN lets the loop below simply skip the empty slots, and value and variance are
  // then missing at the same targets.
  std::vector<double> value(m, NAN);
  std::vector<double> variance(m, NAN);
  for (std::size_t i = 0; i < m; ++i) {
    if (!results[i]) continue;
    value[i] = results[i]->value;
    variance[i] = results[i]->variance;
  }
  nb::object estimates = units::tag(array1(std::move(value)), unit_view(c.unit));
  if (!return_variance) return estimates;
  // A variance is in the square of the value's unit, so the tag is derived from `c.unit` rather
  // than reused.
  nb::object variances =
      units::tag(array1(std::move(variance)), unit_view(units::squared(unit_view(c.unit))));
  return nb::make_tuple(estimates, variances);
}

// ---- Cokriging: persistence ------------------------------------------------------------------

std::string co_fields(const Cok& c) {
  // The names "model", "search" and "kind" are the ones `co_from_state` asks for; a name changed
  // on one side must be changed on the other.
  return record_fields(c.frame, c.unit, c.length_unit, Member{"model", c.model}, Member{"search", c.search},
                       Member{"kind", c.kind});
}

// An unfitted object is saved with its settings and no columns. A fitted one gets the columns of
// `samples` plus the variable index, which is all that is needed to rebuild `co`.
State co_state(const Cok& c) {
  std::optional<Columns> cols;
  if (c.fitted) {
    cols = sample_columns(c.fitted->samples);
    std::vector<std::optional<double>> variable;
    variable.reserve(c.fitted->co.size());
    // Columns hold doubles. The cast loses nothing, as the indices are small whole numbers below
    // the model's variable count.
    for (const CoSample& s : c.fitted->co) variable.push_back(static_cast<double>(s.variable));
    cols->emplace_back("variable", std::move(variable));
  }
  return fitted_state(kCokriging, co_fields(c), std::move(cols));
}

// Settings come first and samples second: the saved variable indices can be checked only once the
// model, and with it the number of variables, is known.
PyCokriging co_from_state(std::string_view meta, std::optional<Columns> columns) {
  Opened o = open_state(kCokriging, meta, std::move(columns));
  Cok c;
  json::RecordReader reader = json::record(o.members, std::string(kCokriging))
                                  .required("model", c.model)
                                  .required("search", c.search)
                                  .required("kind", c.kind)
                                  .optional("unit", c.unit)
                                  .defaulted("length_unit", c.length_unit);
  unwrap(read_frame(reader, c.frame).read());
  // Checked as the constructor checks its arguments.
  check_saved_length(c.length_unit);
  check_saved_frame(c.frame, c.length_unit);
  // Both sides of this comparison come from the saved state, so a mean may be missing even though
  // each member was read correctly.
  if (c.kind.is_simple()) check_means(c.kind.means(), c.model.nvar());
  c.search = saved_search(std::move(c.search), kCokriging);
  // Moving `o` gives up the opened state, so everything wanted from `o.members` has to be read
  // before this point. Without columns the object comes back unfitted.
  if (std::optional<Columns> cols = std::move(o).restored()) {
    const Found found(std::move(*cols));
    CoFitted f;
    f.samples = saved_samples(found, kCokriging);
    // The sample count is passed along because the loop below pairs variable i with sample i.
    const std::vector<std::uint64_t> variables = unwrap_saved(est::check_saved_variables(
        found.values("variable"), f.samples.size(), c.model.nvar()));
    f.co.reserve(variables.size());
    for (std::size_t i = 0; i < variables.size(); ++i) {
      const Sample& s = f.samples[i];
      f.co.push_back(CoSample{s.x, s.y, s.z, variables[i], s.value});
    }
    c.fitted = std::move(f);
  }
  return PyCokriging{std::move(c), {}};
}

// ---- DisjunctiveKriging -------------------------------------------------------------------------

DkFitted read_dk_samples(nb::handle coords, nb::handle values_arg) {
  // The result has `samples` only; `gauss` is still empty, and the fit has to fill it before the
  // record is stored.
  const std::vector<core::Point3> points = coords_arg(coords);
  const std::size_t n = points.size();
  const std::vector<double> values = finite(column(coords, values_arg, "values"), "values");
  same_length(n, values.size(), "values");
  // There is just one variable, so all rows are compared with each other, without groups or hole
  // names.
  const std::vector<std::size_t> kept = distinct_in(points, std::nullopt, std::nullopt);
  DkFitted f;
  f.samples = kept_samples(points, kept, values, std::nullopt, std::nullopt);
  return f;
}

// The Gaussian samples of raw samples; long for high degrees, so run through
// run_interruptible, which discards what an interrupted call leaves unset.
std::vector<GaussianSample> gaussian_of(std::span<const Sample> samples,
                                        const transforms::HermiteAnamorphosis& anam) {
  // Sized in advance so that each worker writes its own element and the output stays parallel to
  // `samples`.
  std::vector<GaussianSample> out(samples.size());
  parallel::for_each(samples.size(), [&](std::size_t i) {
    if (util::interrupt_requested()) return;
    const Sample& s = samples[i];
    // Only the value is transformed; the coordinates are carried over unchanged.
    out[i] = GaussianSample{s.x, s.y, s.z, anam.forward(s.value)};
  });
  return out;
}

// The kriged factors F0..F_order of every target; none where unestimated.
std::vector<std::optional<std::vector<double>>> factors(const Dk& d, nb::handle targets) {
  const DkFitted& f = fitted_or_refuse(d.fitted, kDisjunctive);
  check_targets(targets, d.frame, {d.length_unit, std::nullopt});
  const std::vector<core::Point3> points = search::targets(targets);
  // The same rule as in `co_predict`, tested before the tree is built.
  if (d.search.high_grade && d.search.high_grade->mode == est::HighGradeMode::Clamp)
    invalid("disjunctive kriging does not clamp high grades; use mode drop");
  std::vector<std::optional<std::vector<double>>> out(points.size());
  // Built over the raw samples, so a search rule that looks at values sees grades and not Gaussian
  // values. The kriging below then uses the Gaussian records at the same indices.
  const est::SearchTree tree(f.samples, d.search, d.variogram.anisotropy());
  const std::span<const GaussianSample> gauss(f.gauss);
  const bool whole = run_interruptible([&] {
    parallel::for_each(points.size(), [&](std::size_t i) {
      if (util::interrupt_requested()) return;
      auto neighbours = nearby(tree, points[i], gauss);
      if (!neighbours) return;
      // One call returns all factors of the target. On failure the slot stays empty, and both
      // readers turn that into NaN.
      auto r = est::DisjunctiveKriging::factors(points[i], *neighbours, d.variogram, d.order);
      if (r) out[i] = std::move(*r);
    });
    return !util::interrupt_requested();
  });
  // Raised before anything is returned, so `predict` and `predict_tonnage` do not mistake skipped
  // targets for ones without an estimate.
  if (!whole) raise_error(est::EstimError::invalid_parameters("interrupted"));
  return out;
}

// The member names must match those read in `dk_from_state`.
std::string dk_fields(const Dk& d) {
  return record_fields(d.frame, d.unit, d.length_unit, Member{"engine", d.engine},
                       Member{"variogram", d.variogram}, Member{"search", d.search},
                       Member{"order", d.order});
}

State dk_state(const Dk& d) {
  std::optional<Columns> cols;
  // Only the raw samples are saved. The Gaussian values follow from them and from the engine's
  // anamorphosis, so the two cannot disagree after loading.
  if (d.fitted) cols = sample_columns(d.fitted->samples);
  return fitted_state(kDisjunctive, dk_fields(d), std::move(cols));
}

PyDisjunctive dk_from_state(std::string_view meta, std::optional<Columns> columns) {
  Opened o = open_state(kDisjunctive, meta, std::move(columns));
  Dk d;
  json::RecordReader reader = json::record(o.members, std::string(kDisjunctive))
                                  .required("engine", d.engine)
                                  .required("variogram", d.variogram)
                                  .required("search", d.search)
                                  .required("order", d.order)
                                  .optional("unit", d.unit)
                                  .defaulted("length_unit", d.length_unit);
  unwrap(read_frame(reader, d.frame).read());
  check_saved_length(d.length_unit);
  check_saved_frame(d.frame, d.length_unit);
  // The order and the sill go through the same two checks as in the constructor, since the saved
  // numbers did not pass through it.
  unwrap(est::DisjunctiveKriging::check_order(d.order));
  if (auto sill = est::check_kriging_sill(d.variogram); !sill) invalid(sill.error().detail());
  // The anamorphosis reader checks it as a fit would leave it; the search is
  // refused where the constructor would refuse it.
  d.search = saved_search(std::move(d.search), kDisjunctive);
  if (std::optional<Columns> cols = std::move(o).restored()) {
    DkFitted f;
    f.samples = saved_samples(Found(std::move(*cols)), kDisjunctive);
    // Needs the anamorphosis read above and the samples already checked, so it comes last. Loading
    // a fitted object thus costs one transform per sample.
    f.gauss = run_interruptible([&] { return gaussian_of(f.samples, d.engine.anam); });
    d.fitted = std::move(f);
  }
  return PyDisjunctive{std::move(d), {}};
}

// ---- docstrings ----------------------------------------------------------------------------------

constexpr const char* kCoClassDoc =
    "Cokriging(coregionalization, search, *, means=None)\n"
    "\n"
    "Cokriging of `variable` from samples of several variables under a linear\n"
    "model of coregionalization; `means` switches to simple cokriging.\n"
    "\n"
    "The samples of all variables compete for the same neighbour places: the\n"
    "search (its radius, `max_samples` and sectors) picks a target's\n"
    "neighbours among all fitted samples, whatever their variable. Ordinary\n"
    "cokriging makes the weights of `variable` sum to 1, so it leaves a\n"
    "target NaN when no sample of `variable` is among its neighbours. A\n"
    "variable assayed in a few holes next to one assayed in every hole can\n"
    "thus leave most targets NaN. Simple cokriging (`means`, one mean per\n"
    "variable) estimates such targets from the other variables; a larger\n"
    "`max_samples` in the search brings samples of `variable` back among\n"
    "the neighbours.\n"
    "\n"
    "Samples of two variables at one place are related by the model's\n"
    "cross-covariance at zero distance, its cross nugget plus its cross\n"
    "sills. Where both variables are measured on the same samples, it is\n"
    "the covariance of their paired values. Where they are sampled at\n"
    "separate places, experimental_variogram(coords, values, lag,\n"
    "max_lag, other=..., other_coords=..., estimator=\"covariance\")\n"
    "estimates it from the pairs of one sample of each variable at most\n"
    "half a lag apart, and fails when there is none; Coregionalization.fit\n"
    "takes that result as the cross entry of its matrix.";
constexpr const char* kCoFitDoc =
    "`variables` gives each sample's variable index. Samples of one variable\n"
    "sharing a location keep the first, with a warning naming their `holes`.\n"
    "`values`, `variables` and `holes` may name columns of `coords`.\n"
    "Samples in another length unit than the search's lengths are refused.";
constexpr const char* kCoPredictDoc =
    "Estimates of `variable`; `collocated` maps a variable index to its\n"
    "values at every target, or to the column of `targets` holding them,\n"
    "for collocated cokriging. `anisotropy` (a LocalAnisotropy) gives each\n"
    "target its own search ellipsoid and the anisotropy of every structure\n"
    "and cross term, taken from the nearest location. A target is NaN when\n"
    "the search finds too few samples or its system cannot be solved, and\n"
    "in ordinary cokriging when no sample of `variable` is among its\n"
    "neighbours (see Cokriging).";
constexpr const char* kDkClassDoc =
    "DisjunctiveKriging(anamorphosis, variogram, search, *, order=20)\n"
    "\n"
    "Disjunctive kriging: simple kriging of the Hermite factors of the Gaussian\n"
    "transform, giving local grades and proportions above cutoffs.";
constexpr const char* kDkFitDoc =
    "Raw values, or the column of `coords` holding them; they are\n"
    "Gaussian-transformed with the anamorphosis. Samples in another length\n"
    "unit than the variogram's and the search's lengths are refused.";

// ---- registration ---------------------------------------------------------------------------------

void bind_cokriging_class(nb::module_& m) {
  const Sigs& s = sigs();
  auto cls = add_class<PyCokriging>(m, "Cokriging", kCoClassDoc);
  def_init(cls, s.co_init, [](const Bound& b) {
    // The model is converted before the means, because checking them needs its number of
    // variables.
    variogram::Coregionalization model = coregionalization_arg(b[0]);
    const PySearch& pass = instance<PySearch>(b[1], "Search", "search");
    std::optional<std::vector<double>> means = means_arg(b.get(2, nb::none()));
    if (means) check_means(*means, model.nvar());
    est::Search search = search::plain(pass, kCokriging);
    est::CoKind kind = means ? est::CoKind::simple(*std::move(means)) : est::CoKind::ordinary();
    // In field order: unit and fitted samples are empty and the frame is at its default until the
    // first fit.
    return Cok{std::move(model), std::move(search), std::move(kind), std::nullopt, std::nullopt,
               pass.length_unit, {}};
  });

  // Fitting has two steps. This function reads the arguments against the current record without
  // changing it, and the closure it returns stores the result, so a refused argument leaves an
  // earlier fit as it was.
  def_fit(cls, s.co_fit, kCoFitDoc, [](const Cok& c, const Bound& b) {
    check_coords_length(c.length_unit, b[0]);
    std::optional<std::string> unit = units::of(b[1], b[0]);
    CoFitted f = read_co_samples(b[0], b[1], b[2], b.get(3, nb::none()), c.model.nvar());
    // The captures are moved out when the closure runs, which is why it is `mutable` and can be
    // used only once.
    return [f = std::move(f), unit = std::move(unit), frame = frame_of(b[0])](Cok& rec) mutable {
      // Samples, unit and frame change together; an old unit or frame beside new samples would
      // mislabel the estimates or test targets against the wrong frame.
      rec.fitted = std::move(f);
      rec.unit = std::move(unit);
      rec.frame = std::move(frame);
    };
  });

  def_method(cls, "predict", s.co_predict,
             kept_doc({kCoPredictDoc, "\n\n", search::kCentroidTargetsDoc}), co_predict);

  def_persistence<true>(
      cls, s.co_saved, kArraysToParquetDoc,
      [](const PyCokriging& p) { return co_state(p.rec); }, co_from_state);
}

void bind_disjunctive_class(nb::module_& m) {
  const Sigs& s = sigs();
  auto cls = add_class<PyDisjunctive>(m, "DisjunctiveKriging", kDkClassDoc);
  def_init(cls, s.dk_init, [](const Bound& b) {
    // The result is not used. The call comes first so that a wrong first argument is reported
    // ahead of the others; the engine takes its copy further down.
    anamorphosis_arg(b[0], "anamorphosis");
    PyVariogram variogram = variogram_arg(b[1], "variogram");
    const PySearch& pass = instance<PySearch>(b[2], "Search", "search");
    const std::uint64_t order = b.given(3) ? to_unsigned(b[3], "order") : 20;
    unwrap(est::DisjunctiveKriging::check_order(order));
    // Without a sill no factor can be kriged: refused here, not left as NaN.
    if (auto sill = est::check_kriging_sill(variogram.model); !sill)
      invalid(sill.error().detail());
    est::DisjunctiveKriging engine{anamorphosis_inner(b[0], "anamorphosis")};
    est::Search search = search::plain(pass, kDisjunctive);
    // The variogram and the search each may carry a length unit. They are combined into the one
    // unit that coordinates are compared with in `fit`.
    std::optional<std::string> length =
        search_length_unit(variogram.units.length_unit, std::span(&pass, 1));
    return Dk{std::move(engine), std::move(variogram.model), std::move(search), order, std::nullopt,
              std::nullopt, std::move(length), {}};
  });

  def_fit(cls, s.dk_fit, kDkFitDoc, [](const Dk& d, const Bound& b) {
    check_coords_length(d.length_unit, b[0]);
    std::optional<std::string> unit = units::of(b[1], b[0]);
    DkFitted f = read_dk_samples(b[0], b[1]);
    // Runs after duplicates are dropped, so each kept sample is transformed once. An interrupted
    // run leaves before the closure exists, and the earlier fit stays.
    f.gauss = run_interruptible([&] { return gaussian_of(f.samples, d.engine.anam); });
    return [f = std::move(f), unit = std::move(unit), frame = frame_of(b[0])](Dk& rec) mutable {
      rec.fitted = std::move(f);
      rec.unit = std::move(unit);
      rec.frame = std::move(frame);
    };
  });

  def_reader(cls, "predict", s.dk_predict,
             kept_doc({"Local grade estimates.\n\n", search::kCentroidTargetsDoc}),
             [](const PyDisjunctive& self, const Bound& b) {
               const Dk& d = self.rec;
               // Nothing is cached: each call kriges the factors again, so asking for several
               // cutoffs repeats the search and the kriging for each.
               const auto fs = factors(d, b[0]);
               std::vector<double> grade(fs.size(), NAN);
               for (std::size_t i = 0; i < fs.size(); ++i)
                 if (fs[i]) grade[i] = d.engine.grade(*fs[i]);
               return units::tag(array1(std::move(grade)), unit_view(d.unit));
             });

  def_reader(cls, "predict_tonnage", s.dk_tonnage,
             kept_doc({"Local proportion above `cutoff`.\n\n", search::kCentroidTargetsDoc}),
             [](const PyDisjunctive& self, const Bound& b) {
               // Converted before the kriging, so a wrong cutoff fails without the long run. It is
               // used as a plain number, with no unit conversion here, and has to be in the unit
               // of the fitted values.
               const double cutoff = to_float(b[1], "cutoff");
               const Dk& d = self.rec;
               const auto fs = factors(d, b[0]);
               std::vector<double> share(fs.size(), NAN);
               for (std::size_t i = 0; i < fs.size(); ++i)
                 if (fs[i]) share[i] = d.engine.tonnage(*fs[i], cutoff);
               return units::tag(array1(std::move(share)), std::string_view("ratio"));
             });

  def_persistence<true>(
      cls, s.dk_saved, kArraysToParquetDoc,
      [](const PyDisjunctive& p) { return dk_state(p.rec); }, dk_from_state);
}

}  // namespace

void bind_cokriging(nb::module_& m) {
  bind_cokriging_class(m);
  bind_disjunctive_class(m);
}

}  // namespace gralven::py
