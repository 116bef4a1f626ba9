// MultipleIndicatorKriging: argument checks into the engine's multiple
// indicator model and search passes, the fitted samples, prediction and
// cross-validation with the interpreter lock released, and persistence.
// IndicatorSummary: the engine summary handed to Python as arrays tagged
// with the data's unit, and saved as one column per threshold, cutoff and
// quantile.
#include "py/estimation/indicator.h"

#include <arrow/api.h>
#include "py/bind/nb.h"

#include <array>
#include <cmath>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>

#include "py/bind/args.h"
#include "py/bind/estimator.h"
#include "py/core/block_model.h"
#include "py/simulation/colocated.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "py/estimation/search.h"
#include "py/estimation/samples_state.h"
#include "gralven/core/envelope.h"
#include "gralven/estimation/block.h"
#include "gralven/estimation/saved.h"
#include "gralven/util/arrow.h"
#include "gralven/util/text.h"
#include "py/io/files.h"
#include "py/bind/interrupt.h"
#include "py/core/labels.h"
#include "py/transforms/localize.h"
#include "py/estimation/lva.h"
#include "py/bind/method_binding.h"
#include "py/bind/module.h"
#include "py/bind/signature_cache.h"
#include "py/core/table.h"
#include "py/core/units.h"
#include "py/variogram/model.h"

namespace gralven::py {

namespace json = util::json;
namespace persist = core::persist;
namespace est = estimation;
using est::Point;
using est::Sample;

namespace indicator {

// Turns the engine's layout, one row per level, into one row per target. With k = 2 levels and n =
// 3 targets, {1,2,3} and {4,5,6} become 1,4,2,5,3,6, reshaped to (3, 2). No levels at all gives an
// (n, 0) array, so callers can still rely on the first dimension.
nb::object by_target(const std::vector<std::vector<double>>& rows, std::size_t n) {
  const std::size_t k = rows.size();
  // Has to come before the copy, which indexes each row up to n. It raises a logic_error because
  // the rows come from the engine and a mismatch is not a user's mistake.
  for (const auto& row : rows)
    if (row.size() != n) throw std::logic_error("rectangular rows");
  std::vector<double> flat(n * k);
  for (std::size_t j = 0; j < k; ++j)
    for (std::size_t t = 0; t < n; ++t) flat[t * k + j] = rows[j][t];
  return array1(std::move(flat)).attr("reshape")(n, k);
}

namespace {

// Same order as diagnostic_columns, since the two are paired by index. diagnostics_table also
// counts on n_order_violations being at index 5, and restore_diagnostics spells the names out
// again, so a change here touches all three.
constexpr const char* kDiagnosticNames[] = {"n_samples",     "pass",
                                            "n_holes",       "mean_distance",
                                            "max_samples_reached", "n_order_violations"};

// The pointers refer into d and avoid copying the columns; they are valid only while d is alive.
std::vector<const std::vector<double>*> diagnostic_columns(const est::IndicatorDiagnostics& d) {
  return {&d.n_samples,     &d.pass, &d.n_holes, &d.mean_distance, &d.max_samples_reached,
          &d.n_order_violations};
}

}  // namespace

// The correction belongs to the summary and not to the diagnostics, so it is passed separately.
// Its length sets the row count, and a diagnostics column of another length is refused.
nb::object diagnostics_table(const est::IndicatorDiagnostics& diagnostics,
                             std::span<const double> correction) {
  const auto cols = diagnostic_columns(diagnostics);
  // The table order puts the summary's correction before the violations.
  std::vector<std::pair<std::string, const std::vector<double>*>> order;
  // order holds pointers to vectors, so the span needs a vector of its own that outlives the loop
  // over order.
  const std::vector<double> corr(correction.begin(), correction.end());
  for (std::size_t i = 0; i < 5; ++i) order.emplace_back(kDiagnosticNames[i], cols[i]);
  order.emplace_back("correction", &corr);
  order.emplace_back(kDiagnosticNames[5], cols[5]);
  const std::size_t n = correction.size();
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (const auto& [name, values] : order) {
    if (values->size() != n) invalid("diagnostics columns differ in length");
    // A field is declared nullable only if its column holds a NaN, which stands for a target that
    // was not estimated. Fully estimated columns therefore get a non-null field.
    bool has_null = false;
    for (double x : *values)
      if (std::isnan(x)) has_null = true;
    fields.push_back(arrow::field(name, arrow::float64(), has_null));
    arrays.push_back(util::make_float64(*values, true));
  }
  auto batch = arrow::RecordBatch::Make(arrow::schema(std::move(fields)),
                                        static_cast<std::int64_t>(n), std::move(arrays));
  // RecordBatch::Make does not check its input, so lengths and types are verified here before the
  // batch reaches Python.
  if (arrow::Status st = batch->Validate(); !st.ok()) invalid(st.message());
  return wrap_table(std::move(batch));
}

// Adds nothing when there are no diagnostics; restore_diagnostics takes the absence of n_samples
// to mean just that. The correction is not written here, because summary_state already saves it as
// a column of its own.
void push_diagnostics(Columns& columns, const std::optional<est::IndicatorDiagnostics>& diagnostics) {
  if (!diagnostics) return;
  const auto cols = diagnostic_columns(*diagnostics);
  for (std::size_t i = 0; i < cols.size(); ++i)
    columns.emplace_back(kDiagnosticNames[i],
                         std::vector<std::optional<double>>(cols[i]->begin(), cols[i]->end()));
}

// The counterpart of push_diagnostics. The column names come in separately so that presence can be
// tested before anything is looked up in found.
std::optional<est::IndicatorDiagnostics> restore_diagnostics(const Found& found,
                                                             std::span<const std::string> names) {
  bool present = false;
  for (const std::string& n : names)
    if (n == "n_samples") present = true;
  if (!present) return std::nullopt;
  // One null in n_samples discards the diagnostics as a whole, not just the row it is in.
  for (const auto& v : found.optional("n_samples"))
    if (!v) return std::nullopt;
  est::IndicatorDiagnostics d;
  d.n_samples = found.values("n_samples");
  d.pass = found.values("pass");
  d.n_holes = found.values("n_holes");
  d.mean_distance = found.values("mean_distance");
  d.max_samples_reached = found.values("max_samples_reached");
  d.n_order_violations = found.values("n_order_violations");
  return d;
}

}  // namespace indicator

namespace {

// Written into saved state and expected again on loading, besides naming the class in refusals.
// Saving and loading must use the same text.
constexpr std::string_view kClass = "MultipleIndicatorKriging";
constexpr std::string_view kSummaryClass = "IndicatorSummary";

// ---- records --------------------------------------------------------------------------

using Fitted = WeightedSamples;
using Mik = WeightedModel<est::MultipleIndicator>;
using PyMik = Held<Mik>;

// What Python holds as a summary: the engine's numbers and the unit of the data they came from.
// Without a unit the arrays are handed out untagged.
struct PySummary {
  est::IndicatorSummary summary;
  std::optional<std::string> unit;
};

// ---- signatures -------------------------------------------------------------------------

struct Sigs {
  // The order of declaration is the index into Bound: here variogram 0, search 1, thresholds 2,
  // simple 3, tails 4, interpolation 5, upper_tail 6. Inserting a parameter shifts those after it,
  // and the lambda in bind_mik must follow.
  Signature init = Signature("MultipleIndicatorKriging.__init__")
                       .positional("variogram")
                       .positional("search")
                       .positional("thresholds")
                       .keyword_only("simple", "False")
                       .keyword_only("tails", "None")
                       .keyword_only("interpolation", "\"global\"")
                       .keyword_only("upper_tail", "None");
  Signature fit = Signature("MultipleIndicatorKriging.fit")
                      .positional("coords")
                      .positional("values")
                      .keyword_only("weights", "None")
                      .keyword_only("holes", "None")
                      .returns("MultipleIndicatorKriging");
  // Read by predict as targets 0, cutoffs 1, quantiles 2, anisotropy 3, diagnostics 4,
  // discretization 5. The "..." shown for quantiles is signature text; leaving the argument out
  // yields an empty list there.
  Signature predict = Signature("MultipleIndicatorKriging.predict")
                          .positional("targets")
                          .keyword_only("cutoffs", "None")
                          .keyword_only("quantiles", "...")
                          .keyword_only("anisotropy", "None")
                          .keyword_only("diagnostics", "False")
                          .keyword_only("discretization", "None")
                          .returns("IndicatorSummary");
  Signature localize = Signature("MultipleIndicatorKriging.localize")
                           .positional("smus")
                           .positional("ranking")
                           .positional("panels")
                           .keyword_only("variance_factor", "None")
                           .keyword_only("name", "\"localized\"")
                           .keyword_only("discretization", "None")
                           .returns("BlockModel");
  Signature cross_validate =
      Signature("MultipleIndicatorKriging.cross_validate")
          .keyword_only("folds", "None")
          .returns("IndicatorCrossValidation");
  PersistenceSigs saved{"MultipleIndicatorKriging"};
  PersistenceSigs summary_saved{"IndicatorSummary"};
};

const Sigs& sigs() {
  static const Sigs s;
  return s;
}

// ---- argument conversion ------------------------------------------------------------------

bool is_text(nb::handle v) { return PyUnicode_Check(v.ptr()); }

// The items of a two-item sequence (not a str), else the binding TypeError.
std::pair<nb::object, nb::object> pair_items(nb::handle value, std::string_view param,
                                             std::string_view expected) {
  // A str is a Python sequence as well, so without the first test a text such as "ab" would be
  // taken for a pair of one-letter items.
  if (is_text(value) || !PySequence_Check(value.ptr())) not_instance(value, expected, param);
  std::vector<nb::object> items = sequence_list(value);
  if (items.size() != 2) not_instance(value, expected, param);
  return {items[0], items[1]};
}

// Converts types and nothing more: ("power", 2.5) becomes that name and number. Whether the law is
// a known one is decided in the constructor.
std::optional<std::pair<std::string, double>> upper_tail_arg(nb::handle value) {
  if (absent(value)) return std::nullopt;
  auto [name, w] = pair_items(value, "upper_tail", "tuple[str, float]");
  return std::pair{to_str(name, "upper_tail"), to_float(w, "upper_tail")};
}


}  // namespace

// Fills two parallel lists, so entry i of models and of lengths come from the same Variogram. A
// single Variogram gives one entry, which serves all thresholds; a sequence gives one entry per
// item in its order.
indicator::Variograms indicator::variograms_arg(nb::handle value, std::string_view param) {
  const std::string message = std::string(param) + " must be a Variogram or a sequence of Variogram";
  Variograms out;
  auto add = [&out](nb::handle item) {
    const PyVariogram& v = nb::cast<const PyVariogram&>(item);
    out.models.push_back(v.model);
    out.lengths.push_back(v.units.length_unit);
  };
  if (nb::isinstance<PyVariogram>(value)) {
    add(value);
    return out;
  }
  if (is_text(value) || !PySequence_Check(value.ptr())) invalid(message);
  for (const nb::object& item : sequence_list(value)) {
    // Each item is tested before add() casts it, so a wrong one gets the message naming the
    // parameter and not a cast error.
    if (!nb::isinstance<PyVariogram>(item)) invalid(message);
    add(item);
  }
  return out;
}

std::vector<double> indicator::float_list(nb::handle value, std::string_view param) {
  std::vector<double> out;
  for (const nb::object& item : vario::sequence_arg(value, param, "Sequence[float]"))
    out.push_back(to_float(item, param));
  return out;
}

// None stays empty, which leaves the bounds to the data. The order of the two numbers is not
// compared at this point.
std::optional<std::pair<double, double>> indicator::tails_arg(nb::handle value) {
  if (absent(value)) return std::nullopt;
  auto [lo, hi] = pair_items(value, "tails", "tuple[float, float]");
  return std::pair{to_float(lo, "tails"), to_float(hi, "tails")};
}

// Keeps the order of the passes, which matters because they are tried one after the other for each
// target.
std::vector<est::Search> indicator::plain_passes(std::span<const PySearch> passes,
                                                 std::string_view owner) {
  std::vector<est::Search> out;
  for (const PySearch& p : passes) out.push_back(search::plain(p, owner));
  return out;
}

// None gives an empty list, and the summary then has no cutoff columns. The unit is that of the
// fitted data, needed to read a text such as '0.5 g/t', so this can be called only once the
// samples' unit is known.
std::vector<double> indicator::cutoffs_arg(nb::handle cutoffs,
                                           const std::optional<std::string>& unit) {
  if (absent(cutoffs)) return {};
  return cutoff_values(cutoffs, unit);
}

// Offsets and points are both derived from the same targets object. The counts say how finely each
// block is discretized; the points are copied over into the engine's own point type.
indicator::Targets indicator::targets_of(nb::handle targets,
                                         const std::optional<std::array<std::uint64_t, 3>>& counts) {
  Targets out;
  out.offsets = block_offsets(targets, counts);
  const std::vector<core::Point3> points = search::targets(targets);
  out.points.assign(points.begin(), points.end());
  return out;
}

nb::object indicator::summary_result(est::IndicatorSummary run, bool diagnostics,
                                     const std::optional<std::string>& unit) {
  // The engine's summary may carry diagnostics whether or not they were asked for. Dropping them
  // here makes the Python property return None and keeps them out of saved files.
  if (!diagnostics) run.diagnostics.reset();
  return wrap_summary(std::move(run), unit);
}

// Results are per stored sample, in stored order. Since fit keeps the first of the samples sharing
// a location, the arrays can be shorter than the values passed to fit.
nb::object indicator::cross_validation(std::span<const Sample> samples,
                                       std::pair<est::IndicatorSummary, std::vector<double>> run,
                                       std::span<const double> thresholds) {
  est::IndicatorSummary& s = run.first;
  const std::size_t n = samples.size();
  nb::list levels;
  for (double t : thresholds) levels.append(nb::float_(t));
  // Without thresholds the engine's cdf is ignored and empty rows are passed, giving an (n, 0)
  // array whatever the engine returned.
  nb::object cdf = by_target(thresholds.empty() ? std::vector<std::vector<double>>{} : s.cdf, n);
  return estimation_result("IndicatorCrossValidation", sample_values(samples),
                           array1(std::move(s.mean)), array1(std::move(s.variance)), levels, cdf,
                           array1(std::move(run.second)));
}

namespace {

using indicator::float_list;
using indicator::tails_arg;

// ---- fitting ------------------------------------------------------------------------------

Fitted read_samples(nb::handle coords, nb::handle values_arg, nb::handle weights_arg,
                    nb::handle holes_arg) {
  // Values may be an array or the name of a column of coords. They must be finite and as many as
  // the points before distinct_samples pairs them by index and merges shared locations.
  const std::vector<core::Point3> points = coords_arg(coords);
  const std::size_t n = points.size();
  const std::vector<double> values = finite(column(coords, values_arg, "values"), "values");
  same_length(n, values.size(), "values");
  return distinct_samples(coords, points, values, weights_arg, holes_arg);
}

// ---- prediction ----------------------------------------------------------------------------

nb::object predict(PyMik& self, const Bound& b) {
  // Conversions of the binding layer first.
  nb::handle cutoffs_obj = b.get(1, nb::none());
  // Stays empty unless the argument was given, in which case the summary has no quantile columns.
  std::vector<double> quantiles;
  if (b.given(2)) quantiles = float_list(b[2], "quantiles");
  const est::LocalAnisotropy* field = anisotropy_arg(b.get(3, nb::none()));
  const bool diagnostics = b.given(4) ? to_bool(b[4], "diagnostics") : false;
  const auto counts = discretization_counts(b.get(5, nb::none()));

  // Held until the function returns, so it also covers the engine run made with the interpreter
  // lock released. m and fitted are references into self.rec and must not be replaced while
  // another thread could be calling fit.
  SharedGuard guard(self.busy);
  const Mik& m = self.rec;
  // Converted here and not with the other arguments, because it needs the unit stored by fit and
  // so must be read under the guard.
  const std::vector<double> cutoffs = indicator::cutoffs_arg(cutoffs_obj, m.unit);
  const Fitted& fitted = fitted_or_refuse(m.fitted, kClass);
  m.check(b[0]);
  const indicator::Targets t = indicator::targets_of(b[0], counts);
  // What the lambda uses has already been turned into engine types, so it needs no Python calls
  // while the lock is released. field points into the caller's LocalAnisotropy, which the bound
  // arguments keep alive.
  est::IndicatorSummary run = run_engine([&] {
    return m.model.predict(fitted.samples, weights_view(fitted), t.points, t.offset_view(),
                           m.search, field, cutoffs, quantiles);
  });
  return indicator::summary_result(std::move(run), diagnostics, m.unit);
}

// Returns a reference into the Python object and no copy, so it is usable only as long as the
// bound arguments hold that object.
const core::BlockModel& block_model_arg(nb::handle value, std::string_view param) {
  const core::BlockModel* model = block_model_of(value);
  if (!model) not_instance(value, "BlockModel", param);
  return *model;
}

// Panels are kriged and their distributions cut into bands, which the ranking column then shares
// out among the nested blocks. Both models are checked against the fitted samples before any of
// this starts.
nb::object localize_smus(PyMik& self, const Bound& b) {
  // Conversions of the binding layer first.
  const core::BlockModel& smus = block_model_arg(b[0], "smus");
  const std::string ranking_name = to_str(b[1], "ranking");
  const core::BlockModel& panels = block_model_arg(b[2], "panels");
  nb::handle factor = b.get(3, nb::none());
  const std::string name = b.given(4) ? to_str(b[4], "name") : std::string("localized");
  const auto counts = discretization_counts(b.get(5, nb::none()));

  SharedGuard guard(self.busy);
  const Mik& m = self.rec;
  const Fitted& fitted = fitted_or_refuse(m.fitted, kClass);
  m.check(b[0], "smus");
  m.check(b[2], "panels");
  std::optional<est::Discretization> disc;
  // Left out, disc stays empty and the panels are kriged at their centroids. The counts are
  // unsigned, so zero is the one value to refuse: (4, 4, 0) would leave a block without points.
  if (counts) {
    if ((*counts)[0] == 0 || (*counts)[1] == 0 || (*counts)[2] == 0)
      invalid("discretization must be positive");
    if (std::holds_alternative<core::Subblocked>(panels.layout()))
      invalid("discretization needs a regular or masked BlockModel");
    disc = est::Discretization{(*counts)[0], (*counts)[1], (*counts)[2]};
  }
  const localize::Nullable ranking = localize::nullable(*smus.attributes(), ranking_name);
  // Three cases: a Variogram gives the factor computed for these panel and block geometries, a
  // number is passed on as it is, and an absent argument stays empty so that the engine derives it
  // from the median threshold's variogram.
  std::optional<double> f;
  if (nb::isinstance<PyVariogram>(factor)) {
    f = unwrap(est::indicator::variance_factor(nb::cast<const PyVariogram&>(factor).model,
                                               panels.geometry(), smus.geometry()));
  } else if (!absent(factor)) {
    // Tested ahead of to_float so that the message can name both accepted forms.
    if (!is_real(factor)) invalid("variance_factor must be a float or a Variogram");
    f = to_float(factor, "variance_factor");
  }
  // Unlike run_engine in predict, this hands back a result that may hold an error, so the error
  // has to be raised before *run is read.
  auto run = run_interruptible([&] {
    return m.model.localize(fitted.samples, weights_view(fitted), f, m.search, panels, smus,
                            ranking, disc);
  });
  if (!run) raise_error(run.error());
  // The grades go into a copy, so the caller's smus are left unchanged, and the new column carries
  // the unit of the fitted values.
  return localize::with_grades(smus, name, *run, m.unit);
}

nb::object cross_validate(PyMik& self, const Bound& b) {
  // None leaves folds empty, which means leave-one-out.
  const std::optional<std::uint64_t> folds = folds_arg(b[0]);
  SharedGuard guard(self.busy);
  const Mik& m = self.rec;
  const Fitted& fitted = fitted_or_refuse(m.fitted, kClass);
  auto run = run_engine([&] {
    return m.model.cross_validate(fitted.samples, weights_view(fitted), m.search, folds);
  });
  return indicator::cross_validation(fitted.samples, std::move(run), m.model.thresholds);
}

// ---- the summary ----------------------------------------------------------------------------------

// Shortest round-trip text without exponent, as in generated column names.
std::string name_number(double x) { return util::message_number(x); }

std::string repr_list(std::span<const double> xs) {
  std::string out = "[";
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (i) out += ", ";
    util::append_repr_number(out, xs[i]);
  }
  return out + "]";
}

nb::list float_list_object(std::span<const double> xs) {
  nb::list out;
  for (double x : xs) out.append(nb::float_(x));
  return out;
}

// Borrows the text of u, so the view must not outlive it.
std::optional<std::string_view> unit_view(const std::optional<std::string>& u) {
  if (!u) return std::nullopt;
  return std::string_view(*u);
}

// The three lists are saved as metadata because the column names are built from them: without them
// the loader could not tell which columns to ask for.
std::string summary_fields(const PySummary& s) {
  return record_fields(s.unit, std::nullopt, Member{"thresholds", s.summary.thresholds},
                       Member{"cutoffs", s.summary.cutoffs},
                       Member{"quantiles", s.summary.quantiles});
}

State summary_state(const PySummary& p) {
  const est::IndicatorSummary& s = p.summary;
  Columns cols;
  cols.emplace_back("mean", float_column(s.mean));
  cols.emplace_back("variance", float_column(s.variance));
  cols.emplace_back("correction", float_column(s.correction));
  for (std::size_t k = 0; k < s.thresholds.size(); ++k)
    cols.emplace_back("cdf_" + name_number(s.thresholds[k]), float_column(s.cdf[k]));
  for (std::size_t c = 0; c < s.cutoffs.size(); ++c) {
    cols.emplace_back("p_above_" + name_number(s.cutoffs[c]), float_column(s.probability_above[c]));
    cols.emplace_back("mean_above_" + name_number(s.cutoffs[c]), float_column(s.mean_above[c]));
  }
  for (std::size_t q = 0; q < s.quantiles.size(); ++q)
    cols.emplace_back("q" + name_number(s.quantiles[q]), float_column(s.quantile_values[q]));
  indicator::push_diagnostics(cols, s.diagnostics);
  return fitted_state(kSummaryClass, summary_fields(p), std::move(cols));
}

PySummary summary_from_state(std::string_view meta, std::optional<Columns> columns) {
  // Always fitted: the columns are read whatever the flag says.
  Opened o = open_state(kSummaryClass, meta, std::move(columns));
  std::optional<Columns>& cols = o.columns;
  PySummary p;
  est::IndicatorSummary& s = p.summary;
  // The lists are read first, since each column name below is derived from their numbers.
  unwrap(json::record(o.members, std::string(kSummaryClass))
             .required("thresholds", s.thresholds)
             .required("cutoffs", s.cutoffs)
             .required("quantiles", s.quantiles)
             .optional("unit", p.unit)
             .read());
  // Must be gathered before the columns are moved into Found on the next step; restore_diagnostics
  // needs them to see whether diagnostics were saved.
  std::vector<std::string> names;
  if (cols)
    for (const Column& c : *cols) names.push_back(c.first);
  // Absent columns are replaced by an empty set, so the lookups below deal with missing names and
  // not with an empty optional.
  const Found found(cols ? std::move(*cols) : Columns{});
  s.mean = found.values("mean");
  s.variance = found.values("variance");
  s.correction = found.values("correction");
  // Pushing in list order keeps cdf[k] matched to thresholds[k]; the loops over cutoffs and
  // quantiles keep the same pairing.
  for (double t : s.thresholds) s.cdf.push_back(found.values("cdf_" + name_number(t)));
  for (double c : s.cutoffs) {
    s.probability_above.push_back(found.values("p_above_" + name_number(c)));
    s.mean_above.push_back(found.values("mean_above_" + name_number(c)));
  }
  for (double q : s.quantiles) s.quantile_values.push_back(found.values("q" + name_number(q)));
  s.diagnostics = indicator::restore_diagnostics(found, names);
  return p;
}

// Takes the values by copy and moves them into the new array, so changing a returned array in
// Python does not alter the summary.
nb::object tagged(std::vector<double> values, const std::optional<std::string>& unit) {
  return units::tag(array1(std::move(values)), unit_view(unit));
}

// ---- docstrings -----------------------------------------------------------------------------------

constexpr const char* kClassDoc =
    "Multiple indicator kriging: the conditional distribution of the value at\n"
    "each target, from the kriged indicators 1[z <= t] at every threshold,\n"
    "corrected for order relations and completed between and beyond them.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "variogram : Variogram or sequence of Variogram\n"
    "    One indicator variogram per threshold, or a single one shared by all\n"
    "    (one kriging system per target).\n"
    "search : Search or sequence of Search\n"
    "    Neighborhood shared by all thresholds; a sequence is searched in\n"
    "    passes. With no ellipsoid, the median threshold's variogram orients it.\n"
    "thresholds : sequence of float\n"
    "    Strictly increasing, in data units.\n"
    "simple : bool\n"
    "    Simple kriging with the declustered global proportions as means;\n"
    "    ordinary kriging otherwise.\n"
    "tails : (float, float), optional\n"
    "    Lower and upper bounds of the distribution, widened to cover the data\n"
    "    and the thresholds; the data minimum and maximum when None.\n"
    "interpolation : {\"global\", \"linear\"}\n"
    "    Within each class, follow the declustered data in it, or be uniform.\n"
    "upper_tail : (str, float), optional\n"
    "    (\"power\", w) or (\"hyperbolic\", w): the law above the last threshold.";

constexpr const char* kFitDoc =
    "Stores the samples; returns the estimator itself. Samples sharing a\n"
    "location keep the first one, with a warning.\n"
    "\n"
    "coords: (n, 2) or (n, 3) array, PointSet or BlockModel.\n"
    "values: one finite value per sample, or a column of coords.\n"
    "weights: declustering weights of the global distribution (or a column).\n"
    "holes: drill-hole id per sample (or a column), for per-hole limits.\n"
    "Samples in another length unit than the variograms' and the search's\n"
    "lengths are refused.";

constexpr const char* kPredictDoc =
    "The conditional distribution at every target, as an IndicatorSummary.\n"
    "\n"
    "cutoffs: grades (numbers, or texts with a unit such as '0.5 g/t') for the\n"
    "    probability and mean above each.\n"
    "quantiles: probability levels in [0, 1]; default none.\n"
    "anisotropy: a LocalAnisotropy orienting the variograms and the search.\n"
    "diagnostics: keep the per-target neighbourhood diagnostics.\n"
    "discretization: (nx, ny, nz) points per block, for BlockModel targets:\n"
    "    the indicators are kriged over each block.\n"
    "Targets no pass could estimate hold NaN.";

constexpr const char* kLocalizeDoc =
    "Grades of the selective blocks `smus` nested in `panels`: each panel's\n"
    "kriged distribution, shrunk to block support by the variance factor, is\n"
    "cut into as many equal-probability bands as the panel holds blocks, and\n"
    "the blocks ranked by the column `ranking` take the band means in order.\n"
    "\n"
    "variance_factor: the variance of the blocks within a panel over that of\n"
    "    the points, or a Variogram to compute it from; by default from the\n"
    "    median threshold's variogram.\n"
    "discretization: (nx, ny, nz) points per panel to krige over; by default\n"
    "    the panel centroids.\n"
    "Returns a copy of `smus` with the column `name`, null outside every panel\n"
    "and in panels no search pass estimated.";

constexpr const char* kCrossValidateDoc =
    "Re-estimates every sample's distribution from the others (leave-one-out,\n"
    "or k folds keeping drill holes together); returns an\n"
    "IndicatorCrossValidation.";

constexpr const char* kSummaryDoc =
    "Per-target conditional distributions from multiple indicator or\n"
    "multigaussian kriging; NaN where a target was not estimated.";

}  // namespace

// Both parts are moved into the Python object, avoiding a copy of the per-target columns. The cast
// depends on PySummary having been registered by bind_summary.
nb::object indicator::wrap_summary(est::IndicatorSummary summary, std::optional<std::string> unit) {
  return nb::cast(PySummary{std::move(summary), std::move(unit)}, nb::rv_policy::move);
}

namespace {

void bind_mik(nb::module_& m) {
  auto cls = add_class<PyMik>(m, "MultipleIndicatorKriging", kClassDoc);
  def_init(cls, sigs().init, [](const Bound& b) {
    // Argument types are converted before any value is judged, so a wrong type is reported ahead
    // of, say, an unknown interpolation.
    std::vector<double> thresholds = float_list(b[2], "thresholds");
    const bool simple = b.given(3) ? to_bool(b[3], "simple") : false;
    const auto tails = tails_arg(b.get(4, nb::none()));
    const std::string interpolation =
        b.given(5) ? to_str(b[5], "interpolation") : std::string("global");
    const auto upper = upper_tail_arg(b.get(6, nb::none()));

    est::MultipleIndicator model;
    indicator::Variograms variograms = indicator::variograms_arg(b[0], "variogram");
    // Moves out the models alone; variograms.lengths stays intact and is used further down to
    // settle the length unit.
    model.variograms = std::move(variograms.models);
    if (interpolation == "global") {
      model.interpolation = est::Interpolation::Global;
    } else if (interpolation == "linear") {
      model.interpolation = est::Interpolation::Linear;
    } else {
      invalid("unknown interpolation " + util::quoted(interpolation));
    }
    // When absent, the model keeps its own default law above the last threshold.
    if (upper) {
      if (upper->first == "power") {
        model.upper_tail = est::UpperTail::power(upper->second);
      } else if (upper->first == "hyperbolic") {
        model.upper_tail = est::UpperTail::hyperbolic(upper->second);
      } else {
        invalid("unknown upper tail " + util::quoted(upper->first));
      }
    }
    model.thresholds = std::move(thresholds);
    model.simple = simple;
    model.tails = tails;
    // Comes after the last field is set, so the model is judged complete. The sill check that
    // follows looks at each variogram in turn and raises at the first failure.
    unwrap(model.validate());
    for (const variogram::Variogram& v : model.variograms)
      if (auto sill = est::check_kriging_sill(v); !sill) invalid(sill.error().detail());
    const std::vector<PySearch> searches = search::plain_searches(b[1], kClass);
    // One length unit is settled from the variograms and the searches together; fit later checks
    // the coordinates against it.
    std::optional<std::string> length = search_length_unit(variograms.lengths, searches);
    // The estimator starts without samples or data unit, and predict, localize and cross_validate
    // refuse to run until fit has stored them.
    return Mik{std::move(model), indicator::plain_passes(searches, kClass), std::nullopt,
               std::nullopt, std::move(length), {}};
  });

  // Fitting has two phases. This lambda sees the estimator as const and does all the reading and
  // checking; the closure it returns just moves the results in. Input that fails therefore leaves
  // an earlier fit as it was.
  def_fit(cls, sigs().fit, kFitDoc, [](const Mik& rec, const Bound& b) {
    check_coords_length(rec.length_unit, b[0]);
    // coords is passed along because values may be the name of one of its columns, whose unit is
    // then found there.
    std::optional<std::string> unit = units::of(b[1], b[0]);
    Fitted f = read_samples(b[0], b[1], b.get(2, nb::none()), b.get(3, nb::none()));
    // The frame is taken while the closure is being built, so an error in it still comes before
    // any change. mutable is needed for moving out of the captures.
    return [f = std::move(f), unit = std::move(unit), frame = frame_of(b[0])](Mik& rec) mutable {
      rec.fitted = std::move(f);
      rec.unit = std::move(unit);
      rec.frame = std::move(frame);
    };
  });

  def_method(cls, "predict", sigs().predict, kPredictDoc, predict);

  def_method(cls, "localize", sigs().localize, kLocalizeDoc, localize_smus);

  def_method(cls, "cross_validate", sigs().cross_validate, kCrossValidateDoc, cross_validate);

  cls.def_prop_ro(
      "thresholds",
      [](const PyMik& self) { return float_list_object(self.rec.model.thresholds); },
      "The thresholds, in data units.");

  def_persistence<true>(
      cls, sigs().saved, kSamplesToParquetDoc,
      [](const PyMik& p) { return weighted_model_state(kClass, p.rec); },
      [](std::string_view meta, std::optional<Columns> cols) {
        // The second member is the busy state, which is not saved: a loaded estimator starts with
        // a fresh one.
        return PyMik{weighted_model_from<est::MultipleIndicator>(kClass, meta, std::move(cols)), {}};
      });
}

void bind_summary(nb::module_& m) {
  auto cls = add_class<PySummary>(m, "IndicatorSummary", kSummaryDoc);
  cls.def_prop_ro("mean", [](const PySummary& s) { return tagged(s.summary.mean, s.unit); },
      "Mean of each target's distribution, (targets,), in the data's unit.");
  cls.def_prop_ro("variance", [](const PySummary& s) {
    // A variance carries the square of the data's unit. The squared unit is a temporary that lives
    // until the end of the full expression, long enough for the view passed to tag.
    return units::tag(array1(std::vector<double>(s.summary.variance)),
                      unit_view(units::squared(unit_view(s.unit))));
  },
      "Variance of each target's distribution, (targets,), in the square of the\n"
      "data's unit.");
  cls.def_prop_ro("std", [](const PySummary& s) {
    // Worked out from a copy at each access, so the stored variance is untouched: 4 gives 2, and
    // NaN for an unestimated target stays NaN.
    std::vector<double> v(s.summary.variance);
    for (double& x : v) x = std::sqrt(x);
    return tagged(std::move(v), s.unit);
  },
      "Standard deviation of each target's distribution, (targets,), in the\n"
      "data's unit.");
  cls.def_prop_ro(
      "cdf",
      [](const PySummary& s) { return indicator::by_target(s.summary.cdf, s.summary.mean.size()); },
      nb::sig("def cdf(self, /) -> numpy.typing.NDArray[numpy.float64]"),
      "`(targets, thresholds)` probability of a value at most each threshold,\n"
      "after the order-relation correction.");
  cls.def_prop_ro(
      "probability_above",
      [](const PySummary& s) {
        // Left untagged, as a probability has no unit, whereas mean_above and quantile_values are
        // in the unit of the data.
        return indicator::by_target(s.summary.probability_above, s.summary.mean.size());
      },
      nb::sig("def probability_above(self, /) -> numpy.typing.NDArray[numpy.float64]"),
      "`(targets, cutoffs)` probability of a value above each cutoff.");
  // Column c belongs to cutoffs[c], the same pairing as in probability_above.
  cls.def_prop_ro("mean_above", [](const PySummary& s) {
    return units::tag(indicator::by_target(s.summary.mean_above, s.summary.mean.size()),
                      unit_view(s.unit));
  },
      "`(targets, cutoffs)` mean of the values above each cutoff, in the data's\n"
      "unit.");
  cls.def_prop_ro("quantile_values", [](const PySummary& s) {
    return units::tag(indicator::by_target(s.summary.quantile_values, s.summary.mean.size()),
                      unit_view(s.unit));
  },
      "`(targets, quantiles)` value of each quantile, in the data's unit.");
  cls.def_prop_ro(
      "correction",
      [](const PySummary& s) { return array1(std::vector<double>(s.summary.correction)); },
      nb::sig("def correction(self, /) -> numpy.typing.NDArray[numpy.float64]"),
      "Order-relation correction of each target, (targets,); 0 for multigaussian\n"
      "kriging.");
  cls.def_prop_ro("thresholds",
                  [](const PySummary& s) { return float_list_object(s.summary.thresholds); },
      "The thresholds of the distributions, in data units.");
  cls.def_prop_ro("cutoffs", [](const PySummary& s) { return float_list_object(s.summary.cutoffs); },
      "The cutoffs of `probability_above` and `mean_above`.");
  cls.def_prop_ro("quantiles",
                  [](const PySummary& s) { return float_list_object(s.summary.quantiles); },
      "The probabilities of `quantile_values`.");
  cls.def_prop_ro(
      "diagnostics",
      [](const PySummary& s) -> nb::object {
        if (!s.summary.diagnostics) return nb::none();
        // The table is built anew at each access, with the summary's correction inserted among the
        // diagnostics.
        return indicator::diagnostics_table(*s.summary.diagnostics, s.summary.correction);
      },
      nb::sig("def diagnostics(self, /) -> Table | None"),
      "Per-target Table of how the search went when predicted with\n"
      "``diagnostics=True``, else None: ``n_samples``, ``pass``, ``n_holes``,\n"
      "``mean_distance``, ``max_samples_reached``, ``correction`` and\n"
      "``n_order_violations``. Null where unestimated.");
  // Shows the number of targets and the levels, not the results, so the text stays short however
  // many targets there are.
  cls.def("__repr__", [](const PySummary& s) {
    return "IndicatorSummary(targets=" + std::to_string(s.summary.mean.size()) +
           ", thresholds=" + repr_list(s.summary.thresholds) +
           ", cutoffs=" + repr_list(s.summary.cutoffs) +
           ", quantiles=" + repr_list(s.summary.quantiles) + ")";
  });
  // The loader is passed directly, since summary_from_state already has the signature wanted; it
  // rebuilds the levels from the metadata and then the columns named after them.
  def_persistence<false>(
      cls, sigs().summary_saved, kArraysToParquetDoc,
      [](const PySummary& p) { return summary_state(p); }, summary_from_state);
}

}  // namespace

void bind_indicator(nb::module_& m) {
  bind_mik(m);
  bind_summary(m);
}

}  // namespace gralven::py
