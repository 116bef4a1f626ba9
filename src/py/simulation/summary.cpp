// SimulationSummary: the uncertainty of a continuous run at every target,
// its reports and its stored form.
#include "py/simulation/simulators.h"
#include "py/bind/simulator.h"
#include "py/simulation/rows.h"
#include "py/simulation/common.h"

#include <arrow/api.h>
#include "py/bind/nb.h"

#include <cmath>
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


// The result points into the string held by `s`, so it is valid only while that optional lives and
// keeps its value. An empty optional gives an empty view, which the unit helpers receive as no
// unit.
OptText view(const std::optional<std::string>& s) {
  return s ? OptText(*s) : std::nullopt;
}

// ---- the summary -------------------------------------------------------------------

// k lists of m values as an (m, k) array: element [i, j] is value i of list j.
nb::object by_target(const std::vector<std::vector<double>>& lists, std::size_t m) {
  // The row count comes from the caller because the lists alone cannot give it: with no lists, k
  // is 0 and the result is still an (m, 0) array.
  const std::size_t k = lists.size();
  std::vector<double> flat(m * k);
  for (std::size_t j = 0; j < k; ++j) {
    const std::vector<double>& list = lists[j];
    // The flat buffer is row-major, so value i of list j lands at i * k + j: with k = 3 lists,
    // value 2 of list 1 goes to flat[7]. A list shorter than m leaves zeros in its remaining rows,
    // and one longer than m is cut off at m.
    for (std::size_t i = 0; i < m && i < list.size(); ++i) flat[i * k + j] = list[i];
  }
  return array1(std::move(flat)).attr("reshape")(m, k);
}

nb::object list_of(const std::vector<double>& values) {
  nb::list out;
  for (double x : values) out.append(nb::float_(x));
  return out;
}

// Gives "[]" for no values. The separator is written before each value but the first, so there is
// no trailing comma to remove.
std::string repr_list(const std::vector<double>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    util::append_repr_number(out, values[i]);
  }
  return out + "]";
}

// ---- the summary's reports ------------------------------------------------------------


using BatchPtr = std::shared_ptr<arrow::RecordBatch>;
using ArrowColumns = std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>>;

// Turns named arrays into a record batch, taking over the arrays. Every field is declared
// non-nullable, so the reports have to mark a missing value as NaN and not as an Arrow null.
BatchPtr batch_of(ArrowColumns columns, std::size_t rows) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (auto& [name, array] : columns) {
    // The type has to be read here, before the next statement moves the array away and leaves a
    // null pointer behind.
    fields.push_back(arrow::field(name, array->type(), false));
    arrays.push_back(std::move(array));
  }
  auto batch = arrow::RecordBatch::Make(arrow::schema(std::move(fields)),
                                        static_cast<std::int64_t>(rows), std::move(arrays));
  // RecordBatch::Make does not check what it is given. Validate finds a column whose length
  // differs from `rows`, and the failure goes to the caller as an error instead of as a malformed
  // table.
  if (arrow::Status st = batch->Validate(); !st.ok()) invalid(st.message());
  return batch;
}

// The order in which arguments are declared here is the index the report functions use on Bound:
// for validate, truth is 0, data 1, confidence 2, cutoff 3 and probability 4. Moving one means
// changing those indices too. The defaults are texts in the signature; the values used when an
// argument is left out are written again in the report functions, so keep both in step.
struct SummarySigs {
  Signature grade_tonnage = Signature("SimulationSummary.grade_tonnage")
                                .keyword_only("probabilities", "(0.1, 0.5, 0.9)")
                                .returns("Table");
  Signature relative_error = Signature("SimulationSummary.relative_error")
                                 .keyword_only("confidence", "0.9")
                                 .keyword_only("center", "'mean'")
                                 .returns("numpy.ndarray");
  Signature validate = Signature("SimulationSummary.validate")
                           .positional("truth")
                           .keyword_only("data", "None")
                           .keyword_only("confidence", "0.9")
                           .keyword_only("cutoff", "None")
                           .keyword_only("probability", "0.5")
                           .returns("Table");
  PersistenceSigs saved{"SimulationSummary"};
};

// Built on the first call and kept for the rest of the program, so the method bodies can ask for
// it on each call at little cost. C++ makes the first initialization of a local static
// thread-safe.
const SummarySigs& summary_sigs() {
  static const SummarySigs s;
  return s;
}

nb::object grade_tonnage_table(const PySimulationSummary& s, const Bound& b) {
  std::vector<double> probabilities{0.1, 0.5, 0.9};
  // An argument left out is read as None, which counts as absent, so the three defaults above stay
  // in place.
  if (!absent(b.get(0, nb::none()))) probabilities = float_list(b[0], "probabilities");
  const auto& records = s.summary.grade_tonnage;
  // The curves are optional in a summary, so this test must come before `records` is dereferenced
  // below.
  if (!records) invalid("no grade-tonnage curves; simulate with grade_tonnage_cutoffs=");
  const std::vector<sim::TonnageQuantile> rows = unwrap(records->quantiles(probabilities));
  std::vector<std::string> category;
  std::vector<double> cutoff, probability, tonnage, metal, grade;
  for (const sim::TonnageQuantile& q : rows) {
    // A row without a category belongs to the curve over everything and is named "all". Otherwise
    // the category is an index into `names`; an index past the end is written as its number, so
    // code 7 with three names gives "7" instead of reading out of bounds.
    if (!q.category)
      category.emplace_back("all");
    else if (*q.category < records->names.size())
      category.push_back(records->names[*q.category]);
    else
      category.push_back(std::to_string(*q.category));
    // The vectors grow together, one entry per quantile row, so every column ends with rows.size()
    // values, the length batch_of checks them against.
    cutoff.push_back(q.cutoff);
    probability.push_back(q.probability);
    tonnage.push_back(q.tonnage);
    metal.push_back(q.metal);
    grade.push_back(q.mean_grade);
  }
  ArrowColumns cols;
  cols.emplace_back("category", util::make_utf8(category));
  cols.emplace_back("cutoff", util::make_float64(std::move(cutoff), false));
  cols.emplace_back("probability", util::make_float64(std::move(probability), false));
  cols.emplace_back("tonnage", util::make_float64(std::move(tonnage), false));
  cols.emplace_back("metal", util::make_float64(std::move(metal), false));
  cols.emplace_back("mean_grade", util::make_float64(std::move(grade), false));
  BatchPtr batch = batch_of(std::move(cols), rows.size());
  const std::vector<std::string> ratio{"probability"};
  // Tonnes and grade carry separate units and either may be missing. The views passed here point
  // into `s`, which outlives the call.
  return wrap_table(units::grade_tonnage(batch, view(s.tonnes_unit), view(s.unit), ratio));
}

nb::object relative_error_array(const PySimulationSummary& s, const Bound& b) {
  const double confidence = b.given(0) ? to_float(b[0], "confidence") : 0.9;
  const std::string center = b.given(1) ? to_str(b[1], "center") : std::string("mean");
  // The center is reduced to a yes or no on "median" below, so any other spelling must be refused
  // here or it would silently count as the mean.
  if (center != "mean" && center != "median") invalid("center must be 'mean' or 'median'");
  return array1(unwrap(s.summary.relative_error(center == "median", confidence)));
}

// Brings the truth and the cutoff into the unit of the simulated values, lets the summary compare
// them, and lays the result out as one row per target.
nb::object validation_table(const PySimulationSummary& s, const Bound& b) {
  nb::handle truth = b[0];
  nb::handle data = b.get(1, nb::none());
  const double confidence = b.given(2) ? to_float(b[2], "confidence") : 0.9;
  const double probability = b.given(4) ? to_float(b[4], "probability") : 0.5;
  std::optional<double> cutoff;
  // The cutoff is resolved against the unit of the values, because it has to match the cutoffs the
  // summary was computed at and not the unit of the truth.
  if (!absent(b.get(3, nb::none()))) cutoff = units::value(b[3], view(s.unit), "cutoff");
  const units::OptUnit truth_unit = units::of(truth, data);
  double factor = 1.0;
  // The factor takes the truth's unit to the values' unit. With truth in % and values in g/t it
  // would be 10000, so 0.0002 % becomes 2 g/t. If either unit is unknown the factor stays 1 and
  // the numbers are taken as they are.
  if (s.unit && truth_unit) factor = unwrap(core::units::conversion(*truth_unit, *s.unit));
  std::vector<double> values = floats(column(data, truth, "truth"), "truth");
  for (double& x : values) x *= factor;
  std::optional<std::pair<double, double>> ore;
  // The probability matters only together with a cutoff. Without one, `ore` stays empty and no ore
  // or waste classification is asked for.
  if (cutoff) ore = std::pair(*cutoff, probability);
  sim::SummaryValidation v = unwrap(s.summary.validate(values, ore, confidence));
  // The row count must be taken before v.truth is moved into its column, since the vector can no
  // longer be relied on for its size afterwards.
  const std::size_t rows = v.truth.size();
  ArrowColumns cols;
  cols.emplace_back("truth", util::make_float64(std::move(v.truth), false));
  cols.emplace_back("mean", util::make_float64(std::move(v.mean), false));
  cols.emplace_back("error", util::make_float64(std::move(v.error), false));
  cols.emplace_back("covered", util::make_bool(v.covered));
  // The misclassification columns exist only when the validation returned them, so the table has
  // four columns without them and six with both.
  if (v.type_1) cols.emplace_back("type_1", util::make_bool(*v.type_1));
  if (v.type_2) cols.emplace_back("type_2", util::make_bool(*v.type_2));
  BatchPtr batch = batch_of(std::move(cols), rows);
  std::vector<std::pair<std::string, units::OptUnit>> labels;
  // Truth and mean share one label because the truth was scaled to the values' unit above. The
  // error is relative to the truth, so it is labelled a ratio whether or not a unit is known.
  if (s.unit) {
    labels.emplace_back("truth", s.unit);
    labels.emplace_back("mean", s.unit);
  }
  labels.emplace_back("error", units::OptUnit("ratio"));
  return wrap_table(units::label(batch, labels));
}

// ---- the summary's stored form ------------------------------------------------------------

constexpr std::string_view kSummaryType = "SimulationSummary";

// A number in a column name: shortest round-trip, positional, no ".0".
std::string name_number(double x) { return util::message_number(x); }

// Unlike the nonfinite serializer used for the other lists, this writes through the plain number
// writer. In the totals a non-finite number becomes null, so an infinity and a NaN can no longer
// be told apart after reading.
void write_plain(json::Writer& w, std::span<const double> xs) {
  w.begin_array();
  for (double x : xs) w.number(x);
  w.end_array();
}

// Holds what does not fit in numeric columns: the settings, the per-realization results, the
// tonnage curves, the group labels and the units. The keys must stay the same as those in
// read_summary_meta and read_tonnage, which refuse metadata that lacks a required one.
std::string summary_meta(const PySimulationSummary& s) {
  const sim::ContinuousSummary& c = s.summary;
  json::Writer w;
  w.begin_object();
  w.key("n").unsigned_integer(c.n);
  w.key("cutoffs");
  core::nonfinite::serialize(std::span<const double>(c.cutoffs), w);
  w.key("quantiles");
  core::nonfinite::serialize(std::span<const double>(c.quantiles), w);
  // The key is left out when there are no tolerances, and the reader treats it as a defaulted
  // member, so both forms load.
  if (!c.tolerances.empty()) {
    w.key("tolerances");
    write_plain(w, c.tolerances);
  }
  w.key("realization_mean");
  core::nonfinite::serialize(std::span<const double>(c.realization_mean), w);
  w.key("realization_above");
  core::nonfinite::serialize(c.realization_above, w);
  w.key("kept").begin_array();
  for (std::size_t k : c.kept) w.unsigned_integer(k);
  w.end_array();
  if (const auto& g = c.grade_tonnage) {
    w.key("grade_tonnage").begin_object();
    w.key("cutoffs");
    write_plain(w, g->cutoffs);
    w.key("groups").begin_array();
    // A curve without a category code is stored as null. Curves for codes 0 and 1 followed by one
    // over everything give [0, 1, null].
    for (const auto& code : g->groups) code ? w.unsigned_integer(*code) : w.null();
    w.end_array();
    w.key("names").begin_array();
    for (const std::string& name : g->names) w.string(name);
    w.end_array();
    for (const char* key : {"tonnage", "metal"}) {
      // The key is compared as a string_view so that the text is compared and not the pointer.
      // Both totals are nested the same way, by curve, then cutoff, then realization, which is the
      // nesting read_totals expects.
      const auto& per_curve = std::string_view(key) == "tonnage" ? g->tonnage : g->metal;
      w.key(key).begin_array();
      for (const auto& per_cutoff : per_curve) {
        w.begin_array();
        for (const auto& per_realization : per_cutoff) write_plain(w, per_realization);
        w.end_array();
      }
      w.end_array();
    }
    w.end_object();
  }
  if (s.groups) {
    w.key("groups").begin_array();
    for (const json::Value& label : *s.groups) w.value(label);
    w.end_array();
  }
  if (s.unit) w.key("unit").string(*s.unit);
  if (s.tonnes_unit) w.key("tonnes").string(*s.tonnes_unit);
  w.end_object();
  // The fitted flag is always written as true here. On loading, summary_from_state looks at it
  // before it restores any columns.
  return unwrap(core::persist::envelope(kSummaryType, R"(,"fitted":true)", w.text()));
}

// Lays the per-target arrays out as named columns, with the cutoff, quantile, tolerance or
// realization index as part of the name: cutoff 0.5 gives "p_above_0.5" and "mean_above_0.5",
// quantile 0.9 gives "q0.9", kept realization 7 gives "realization_7". restore_summary_columns
// builds the same names to find them again, so a change to a prefix or to the number format must
// be made in both.
Columns summary_columns(const sim::ContinuousSummary& c) {
  Columns out;
  auto add = [&](std::string name, const std::vector<double>& values) {
    // The column type allows missing entries, but each value is wrapped as present here, so a NaN
    // is stored as a NaN and not as a gap.
    out.emplace_back(std::move(name), std::vector<std::optional<double>>(values.begin(), values.end()));
  };
  add("mean", c.mean);
  add("variance", c.variance);
  for (std::size_t j = 0; j < c.cutoffs.size(); ++j) {
    const std::string at = name_number(c.cutoffs[j]);
    // A cutoff gets a column only where its list exists, which keeps the index j inside both
    // arrays even when they are shorter than the cutoffs.
    if (j < c.probability_above.size()) add("p_above_" + at, c.probability_above[j]);
    if (j < c.mean_above.size()) add("mean_above_" + at, c.mean_above[j]);
  }
  for (std::size_t j = 0; j < c.quantiles.size() && j < c.quantile_values.size(); ++j)
    add("q" + name_number(c.quantiles[j]), c.quantile_values[j]);
  for (std::size_t j = 0; j < c.tolerances.size() && j < c.precision.size(); ++j)
    add("precision_" + name_number(c.tolerances[j]), c.precision[j]);
  for (std::size_t j = 0; j < c.kept.size() && j < c.realizations.size(); ++j)
    add("realization_" + std::to_string(c.kept[j]), c.realizations[j]);
  return out;
}

State summary_state(const PySimulationSummary& s) {
  return {summary_meta(s), summary_columns(s.summary)};
}

// Tonnes or metal per curve, cutoff and realization. Plain numbers; a null
// (how the writer shows a non-finite total) reads back as NaN.
json::Expected<void> read_totals(const json::Value& v,
                                 std::vector<std::vector<std::vector<double>>>& out) {
  // Each of the three levels is tested before its items are walked, so a number or object in place
  // of a list is reported as a type error.
  auto list = [](const json::Value& a) -> json::Expected<void> {
    if (!a.is_array()) return std::unexpected(json::invalid_type(a, "a sequence"));
    return {};
  };
  GRALVEN_TRY(list(v));
  // Clearing first means the result holds only what this JSON contains. After an error `out` may
  // be partly filled, so callers must discard it.
  out.clear();
  for (const json::Value& curve : v.items()) {
    GRALVEN_TRY(list(curve));
    // This reference stays valid through the inner loops because `out` grows again only at the
    // next curve.
    auto& per_cutoff = out.emplace_back();
    for (const json::Value& cut : curve.items()) {
      GRALVEN_TRY(list(cut));
      auto& values = per_cutoff.emplace_back();
      for (const json::Value& x : cut.items()) {
        if (x.is_null()) {
          values.push_back(std::numeric_limits<double>::quiet_NaN());
          continue;
        }
        GRALVEN_ASSIGN_OR_RETURN(double d, json::read_f64(x));
        values.push_back(d);
      }
    }
  }
  return {};
}

json::Expected<void> read_tonnage(const json::Value& v, sim::RealizedTonnage& g) {
  // All five members are required. Only their types are checked here; whether the totals match the
  // number of groups and cutoffs is checked in read_summary_meta.
  return json::record(v, "TonnageMeta")
      .required("cutoffs", g.cutoffs)
      .required("groups", g.groups)
      .required("names", g.names)
      .field("tonnage", json::RecordReader::Absent::Required,
             [&g](const json::Value& x) { return read_totals(x, g.tonnage); })
      .field("metal", json::RecordReader::Absent::Required,
             [&g](const json::Value& x) { return read_totals(x, g.metal); })
      .read();
}

// The metadata of a saved summary, checked as a simulation would build it;
// the summary has no rows yet.
PySimulationSummary read_summary_meta(const json::Value& members) {
  PySimulationSummary s;
  sim::ContinuousSummary& c = s.summary;
  // The curves are kept apart from the summary until their shape has been checked, and are moved
  // in at the end.
  std::optional<sim::RealizedTonnage> tonnage;
  unwrap(json::record(members, "ContinuousMeta")
             .required("n", json::usize(c.n))
             .required("cutoffs", core::nonfinite::field(c.cutoffs))
             .required("quantiles", core::nonfinite::field(c.quantiles))
             .defaulted("tolerances", c.tolerances)
             .required("realization_mean", core::nonfinite::field(c.realization_mean))
             .required("realization_above", core::nonfinite::field(c.realization_above))
             .required("kept", c.kept)
             .field("grade_tonnage", json::RecordReader::Absent::Optional,
                    [&tonnage](const json::Value& x) -> json::Expected<void> {
                      // An explicit null means the same as a missing member: the run has no
                      // curves.
                      if (x.is_null()) {
                        tonnage.reset();
                        return {};
                      }
                      // Reading into a local record means an error on the way leaves `tonnage`
                      // without half-read totals.
                      sim::RealizedTonnage g;
                      GRALVEN_TRY(read_tonnage(x, g));
                      tonnage = std::move(g);
                      return {};
                    })
             .optional("groups", s.groups)
             .optional("unit", s.unit)
             .optional("tonnes", s.tonnes_unit)
             .read());
  // realization_mean needs one value per realization, and realization_above one list per cutoff
  // with a value per realization: n = 100 with two cutoffs needs 100 means and two lists of 100.
  // The realization_above property shapes its array with n rows, and by_target would fill a short
  // list with zeros instead of reporting it.
  bool sized = c.realization_mean.size() == c.n && c.realization_above.size() == c.cutoffs.size();
  for (const auto& above : c.realization_above) sized = sized && above.size() == c.realization_mean.size();
  if (!sized) invalid("per-realization arrays need n values");
  // As the simulation's options refuse them.
  for (double q : c.quantiles)
    if (!(q >= 0.0 && q <= 1.0)) invalid("quantiles must be in [0, 1]");
  // The kept indices name realizations of this run, each once, as at simulate.
  unwrap(sim::Keep::of(c.kept).validate(c.n));
  if (tonnage) {
    // The quantiles index every curve by cutoff: refuse records of another shape.
    const std::size_t curves = tonnage->groups.size();
    // The outer counts are compared first, and `shaped` in the loop condition stops the loop from
    // indexing when they differ or after the first bad curve. Three groups and four cutoffs need
    // three lists of four, for tonnage and for metal.
    bool shaped = tonnage->tonnage.size() == curves && tonnage->metal.size() == curves;
    for (std::size_t g = 0; shaped && g < curves; ++g)
      shaped = tonnage->tonnage[g].size() == tonnage->cutoffs.size() &&
               tonnage->metal[g].size() == tonnage->cutoffs.size();
    if (!shaped)
      invalid("grade_tonnage: tonnage and metal need one list per cutoff for every curve");
  }
  // This also runs when no curves were stored, and then leaves the summary without any, so
  // grade_tonnage reports that they are missing.
  c.grade_tonnage = std::move(tonnage);
  return s;
}

// Needs the metadata to be read first, because the cutoffs, quantiles, tolerances and kept indices
// decide which columns are looked up. The lists are appended to, so the summary must come straight
// from read_summary_meta; running this twice on one summary would double them.
void restore_summary_columns(PySimulationSummary& s, Columns columns) {
  const Found found(std::move(columns));
  sim::ContinuousSummary& c = s.summary;
  c.mean = found.values("mean");
  c.variance = found.values("variance");
  // The moments are checked before the loop below uses a NaN mean as the reason to accept a NaN
  // probability.
  if (auto ok = sim::check_moments(c.mean, c.variance); !ok) invalid(ok.error().detail());
  for (double cut : c.cutoffs) {
    const std::string name = "p_above_" + name_number(cut);
    // Lists are added in the order of the cutoffs, so list j belongs to cutoff j, as by_target and
    // the properties assume.
    c.probability_above.push_back(found.values(name));
    // Counts over realizations: never outside [0, 1]; NaN only at a target
    // that no node stood for, where the mean is NaN too.
    const std::vector<double>& ps = c.probability_above.back();
    for (std::size_t i = 0; i < ps.size(); ++i) {
      const double p = ps[i];
      const bool off_map = std::isnan(p) && i < c.mean.size() && std::isnan(c.mean[i]);
      // The range test is negated because every comparison with NaN is false, so a NaN fails it as
      // well. A value of 1.2 is refused, a NaN beside a NaN mean passes, and a NaN beside a mean
      // of 3.1 is refused.
      if (!(p >= 0.0 && p <= 1.0) && !off_map)
        invalid("column " + name + " must hold probabilities in [0, 1]");
    }
  }
  for (double cut : c.cutoffs) c.mean_above.push_back(found.values("mean_above_" + name_number(cut)));
  for (double q : c.quantiles) c.quantile_values.push_back(found.values("q" + name_number(q)));
  for (double r : c.tolerances) c.precision.push_back(found.values("precision_" + name_number(r)));
  for (std::size_t k : c.kept) c.realizations.push_back(found.values("realization_" + std::to_string(k)));
  // The labels come from the metadata and the rows from the columns, so their lengths can be
  // compared only now that both are present.
  if (s.groups) same_length(c.mean.size(), s.groups->size(), "groups");
}

// Rebuilds a summary from its two stored parts, the reverse of summary_state. The metadata is read
// and checked in full before any column is looked at.
PySimulationSummary summary_from_state(std::string_view meta, std::optional<Columns> columns) {
  check_lengths(columns);
  const json::Value members = unwrap(core::persist::open(kSummaryType, meta));
  const bool fitted = fitted_member(members);
  PySimulationSummary s = read_summary_meta(members);
  // Without columns, or when the state is not marked as fitted, the summary keeps its metadata but
  // has no rows, so its target count is 0.
  if (columns && fitted) restore_summary_columns(s, std::move(*columns));
  return s;
}

}  // namespace

void bind_simulation_summary(nb::module_& m) {
  using S = PySimulationSummary;
  auto cls = add_class<S>(m, "SimulationSummary",
                          "Uncertainty at every target from `n` realizations of a continuous\n"
                          "variable. Per-cutoff and per-quantile arrays have one row per target and\n"
                          "one column per cutoff or quantile.");
  // The mean has one value per target, so its length serves as the row count for each per-target
  // array. Passing it on gives those arrays a row per target even when there are no cutoffs,
  // quantiles or tolerances.
  auto rows = [](const S& s) { return s.summary.mean.size(); };
  cls.def_prop_ro(
      "n", [](const S& s) { return s.summary.n; }, "Number of realizations.");
  cls.def_prop_ro(
      "mean",
      [](const S& s) { return units::tag(array1(std::vector<double>(s.summary.mean)), view(s.unit)); },
      "Mean of the realizations at each target (E-type estimate).",
      nb::sig(property_sig("mean", units::kTaggedFloats)));
  cls.def_prop_ro(
      "variance",
      [](const S& s) {
        // A variance is in the square of the values' unit. The squared unit is kept in a local
        // because view() only points into it, and it must last until the tag has been made.
        const units::OptUnit sq = units::squared(view(s.unit));
        return units::tag(array1(std::vector<double>(s.summary.variance)), view(sq));
      },
      "Variance across realizations at each target.",
      nb::sig(property_sig("variance", units::kTaggedFloats)));
  cls.def_prop_ro(
      "std",
      [](const S& s) {
        // The summary is const here, so the roots are taken in a copy: a variance of 4 gives 2,
        // and a NaN stays NaN. The copy is then moved into the array.
        std::vector<double> v(s.summary.variance);
        for (double& x : v) x = std::sqrt(x);
        return units::tag(array1(std::move(v)), view(s.unit));
      },
      "Standard deviation across realizations at each target.",
      nb::sig(property_sig("std", units::kTaggedFloats)));
  cls.def_prop_ro(
      "cv", [](const S& s) { return array1(s.summary.cv()); },
      "Coefficient of variation at each target; NaN where the mean is 0.",
      nb::sig("def cv(self, /) -> numpy.typing.NDArray[numpy.float64]"));
  cls.def_prop_ro(
      "cutoffs", [](const S& s) { return list_of(s.summary.cutoffs); },
      "Grade cutoffs, in the unit of the values.", nb::sig("def cutoffs(self, /) -> list[float]"));
  cls.def_prop_ro(
      "probability_above",
      [rows](const S& s) { return by_target(s.summary.probability_above, rows(s)); },
      "`(targets, cutoffs)` fraction of realizations at or above each cutoff.",
      nb::sig("def probability_above(self, /) -> numpy.typing.NDArray[numpy.float64]"));
  cls.def_prop_ro(
      "mean_above",
      [rows](const S& s) {
        return units::tag(by_target(s.summary.mean_above, rows(s)), view(s.unit));
      },
      "`(targets, cutoffs)` mean of the values at or above each cutoff; NaN where\n"
      "no realization is.",
      nb::sig(property_sig("mean_above", units::kTaggedFloats)));
  cls.def_prop_ro(
      "quantiles", [](const S& s) { return list_of(s.summary.quantiles); },
      "Probabilities of the quantiles.", nb::sig("def quantiles(self, /) -> list[float]"));
  cls.def_prop_ro(
      "quantile_values",
      [rows](const S& s) {
        return units::tag(by_target(s.summary.quantile_values, rows(s)), view(s.unit));
      },
      "`(targets, quantiles)` value at each quantile across realizations.",
      nb::sig(property_sig("quantile_values", units::kTaggedFloats)));
  cls.def_prop_ro(
      "tolerances", [](const S& s) { return list_of(s.summary.tolerances); },
      "Relative tolerances of the precision.", nb::sig("def tolerances(self, /) -> list[float]"));
  cls.def_prop_ro(
      "precision", [rows](const S& s) { return by_target(s.summary.precision, rows(s)); },
      "`(targets, tolerances)` fraction of realizations within r * |mean| of the\n"
      "mean; NaN where the mean is 0.",
      nb::sig("def precision(self, /) -> numpy.typing.NDArray[numpy.float64]"));
  cls.def_prop_ro(
      "kept",
      [](const S& s) { return kept_list(s.summary.kept); },
      "Indices of the realizations kept with `keep=`.");
  cls.def_prop_ro(
      "realizations",
      [](const S& s) -> nb::object {
        if (s.summary.kept.empty()) return nb::none();
        // Here each list becomes a row, unlike in by_target where it becomes a column, so one kept
        // realization can be read as a single row across the targets.
        return units::tag(array2(s.summary.realizations), view(s.unit));
      },
      "`(len(kept), targets)` kept realizations; None when none were kept.",
      nb::sig(property_sig("realizations", std::string(units::kTaggedFloats) + " | None")));
  cls.def_prop_ro(
      "realization_mean",
      [](const S& s) {
        return units::tag(array1(std::vector<double>(s.summary.realization_mean)), view(s.unit));
      },
      "Mean of each realization over all targets.",
      nb::sig(property_sig("realization_mean", units::kTaggedFloats)));
  cls.def_prop_ro(
      "realization_above",
      [](const S& s) { return by_target(s.summary.realization_above, s.summary.n); },
      "`(n, cutoffs)` fraction of targets at or above each cutoff in each realization.",
      nb::sig("def realization_above(self, /) -> numpy.typing.NDArray[numpy.float64]"));
  cls.def_prop_ro(
      "groups",
      [](const S& s) -> nb::object {
        if (!s.groups) return nb::none();
        nb::list out;
        // The labels are held as JSON values and turned into Python objects on each access. The
        // list is new every time, so changing it in Python does not change the summary.
        for (const json::Value& l : *s.groups) out.append(search::py_label(l));
        return out;
      },
      "The group label of each row; None without `groups=`.",
      nb::sig("def groups(self, /) -> list | None"));
  cls.def("__repr__", [rows](const S& s) {
    return "SimulationSummary(n=" + std::to_string(s.summary.n) +
           ", targets=" + std::to_string(rows(s)) + ", cutoffs=" + repr_list(s.summary.cutoffs) +
           ", quantiles=" + repr_list(s.summary.quantiles) + ")";
  });

  const SummarySigs& sg = summary_sigs();
  // nb::sig takes a plain character pointer, so the texts are static to keep that pointer valid
  // after this function returns.
  static const std::string gt_text = sg.grade_tonnage.text(), re_text = sg.relative_error.text(),
                           va_text = sg.validate.text();
  cls.def(
      "grade_tonnage",
      [](const S& s, nb::args args, nb::kwargs kwargs) {
        // nanobind sees only args and kwargs here. The Signature matches them to the declared
        // names and positions, and the report function then reads them by index.
        return grade_tonnage_table(s, summary_sigs().grade_tonnage.bind(args, kwargs));
      },
      nb::sig(gt_text.c_str()),
      "Grade\u2013tonnage curves across realizations, from a `simulate` run with\n"
      "`grade_tonnage_cutoffs`.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "probabilities : sequence of float, default (0.1, 0.5, 0.9)\n"
      "    Probabilities in [0, 1] of the quantiles taken over the realizations.\n"
      "\n"
      "Returns\n"
      "-------\n"
      "Table\n"
      "    One row per curve (each category, then \"all\"), cutoff and probability:\n"
      "    `category`, `cutoff`, `probability`, and the quantiles of `tonnage`,\n"
      "    `metal` and `mean_grade` (metal over tonnes) across the realizations,\n"
      "    in the units of the values and the tonnes where known.");
  cls.def(
      "relative_error",
      [](const S& s, nb::args args, nb::kwargs kwargs) {
        return relative_error_array(s, summary_sigs().relative_error.bind(args, kwargs));
      },
      nb::sig(re_text.c_str()),
      "Half the central `confidence` interval over the mean (or the median) at\n"
      "each target.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "confidence : float, default 0.9\n"
      "    Probability of the central interval, in (0, 1); its end quantiles\n"
      "    ((1 - confidence) / 2 and (1 + confidence) / 2) must have been asked\n"
      "    of `simulate(quantiles=)`.\n"
      "center : str, default 'mean'\n"
      "    'mean' divides by the mean, 'median' by the 0.5 quantile (which must\n"
      "    then have been asked too).\n"
      "\n"
      "Returns\n"
      "-------\n"
      "numpy.ndarray\n"
      "    float64 ratios, one per target; NaN where the center is 0.");
  cls.def(
      "validate",
      [](const S& s, nb::args args, nb::kwargs kwargs) {
        return validation_table(s, summary_sigs().validate.bind(args, kwargs));
      },
      nb::sig(va_text.c_str()),
      "The mean checked against a known truth: relative error, coverage by the\n"
      "maximum expected error and, with `cutoff`, ore/waste misclassification.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "truth : array or str\n"
      "    The true value of each target (a UnitArray's unit is converted to the\n"
      "    values' unit), or the name of a column of `data`.\n"
      "data : PointSet or BlockModel, default None\n"
      "    The container whose column `truth` names; its column unit is the\n"
      "    truth's.\n"
      "confidence : float, default 0.9\n"
      "    Confidence of the maximum expected error, `relative_error` at it.\n"
      "cutoff : float or str, default None\n"
      "    A cutoff that `simulate(cutoffs=)` asked for, in the values' unit or\n"
      "    as a text such as \"0.5 g/t\": a target is ore where its probability\n"
      "    above it is at least `probability`.\n"
      "probability : float, default 0.5\n"
      "    The probability in [0, 1] that makes a target ore.\n"
      "\n"
      "Returns\n"
      "-------\n"
      "Table\n"
      "    Per target: `truth`, `mean`, `error` ((mean - truth) / truth),\n"
      "    `covered` (whether the maximum expected error covers the truth) and,\n"
      "    with `cutoff`, `type_1` (ore that is waste) and `type_2` (waste that\n"
      "    is ore).");
  def_persistence<false>(cls, sg.saved, kArraysToParquetDoc, summary_state, summary_from_state);
}


nb::object wrap_summary(sim::ContinuousSummary summary,
                        std::optional<std::vector<json::Value>> groups,
                        std::optional<std::string> unit, std::optional<std::string> tonnes_unit) {
  // The members are initialized by position. The two units have the same type, so swapping them
  // would compile and put the tonnes unit on the grades.
  return nb::cast(PySimulationSummary{std::move(summary), std::move(groups), std::move(unit),
                                      std::move(tonnes_unit)});
}

// An empty result means the object is not a SimulationSummary, which lets the caller tell that
// case apart from a summary without realizations, which is an error. The lists are returned as a
// copy, independent of the Python object.
std::optional<std::vector<std::vector<double>>> summary_realizations(nb::handle obj) {
  if (!nb::isinstance<PySimulationSummary>(obj)) return std::nullopt;
  const auto& s = nb::cast<const PySimulationSummary&>(obj);
  if (s.summary.realizations.empty())
    invalid("the summary holds no realizations; simulate with keep=");
  return s.summary.realizations;
}

}  // namespace gralven::py
