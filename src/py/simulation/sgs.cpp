// The simulation interface: SGS, the seed of one realization and the summary
// of a continuous run.
#include "py/simulation/simulators.h"
#include "py/simulation/simulate_args.h"
#include "py/simulation/rows.h"
#include "py/simulation/common.h"

#include <arrow/api.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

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


OptText view(const std::optional<std::string>& s) {
  return s ? OptText(*s) : std::nullopt;
}

// ---- the summary -------------------------------------------------------------------

// k lists of m values as an (m, k) array: element [i, j] is value i of list j.
nb::object by_target(const std::vector<std::vector<double>>& lists, std::size_t m) {
  const std::size_t k = lists.size();
  std::vector<double> flat(m * k);
  for (std::size_t j = 0; j < k; ++j) {
    const std::vector<double>& list = lists[j];
    for (std::size_t i = 0; i < m && i < list.size(); ++i) flat[i * k + j] = list[i];
  }
  return array1(std::move(flat)).attr("reshape")(m, k);
}

nb::object list_of(const std::vector<double>& values) {
  nb::list out;
  for (double x : values) out.append(nb::float_(x));
  return out;
}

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

BatchPtr batch_of(ArrowColumns columns, std::size_t rows) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (auto& [name, array] : columns) {
    fields.push_back(arrow::field(name, array->type(), false));
    arrays.push_back(std::move(array));
  }
  auto batch = arrow::RecordBatch::Make(arrow::schema(std::move(fields)),
                                        static_cast<std::int64_t>(rows), std::move(arrays));
  if (arrow::Status st = batch->Validate(); !st.ok()) invalid(st.message());
  return batch;
}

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

const SummarySigs& summary_sigs() {
  static const SummarySigs s;
  return s;
}

nb::object grade_tonnage_table(const PySimulationSummary& s, const Bound& b) {
  std::vector<double> probabilities{0.1, 0.5, 0.9};
  if (!absent(b.get(0, nb::none()))) probabilities = float_list(b[0], "probabilities");
  const auto& records = s.summary.grade_tonnage;
  if (!records) invalid("no grade-tonnage curves; simulate with grade_tonnage_cutoffs=");
  const std::vector<sim::TonnageQuantile> rows = unwrap(records->quantiles(probabilities));
  std::vector<std::string> category;
  std::vector<double> cutoff, probability, tonnage, metal, grade;
  for (const sim::TonnageQuantile& q : rows) {
    if (!q.category)
      category.emplace_back("all");
    else if (*q.category < records->names.size())
      category.push_back(records->names[*q.category]);
    else
      category.push_back(std::to_string(*q.category));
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
  return wrap_table(units::grade_tonnage(batch, view(s.tonnes_unit), view(s.unit), ratio));
}

nb::object relative_error_array(const PySimulationSummary& s, const Bound& b) {
  const double confidence = b.given(0) ? to_float(b[0], "confidence") : 0.9;
  const std::string center = b.given(1) ? to_str(b[1], "center") : std::string("mean");
  if (center != "mean" && center != "median") invalid("center must be 'mean' or 'median'");
  return array1(unwrap(s.summary.relative_error(center == "median", confidence)));
}

nb::object validation_table(const PySimulationSummary& s, const Bound& b) {
  nb::handle truth = b[0];
  nb::handle data = b.get(1, nb::none());
  const double confidence = b.given(2) ? to_float(b[2], "confidence") : 0.9;
  const double probability = b.given(4) ? to_float(b[4], "probability") : 0.5;
  std::optional<double> cutoff;
  if (!absent(b.get(3, nb::none()))) cutoff = units::value(b[3], view(s.unit), "cutoff");
  const units::OptUnit truth_unit = units::of(truth, data);
  double factor = 1.0;
  if (s.unit && truth_unit) factor = unwrap(core::units::conversion(*truth_unit, *s.unit));
  std::vector<double> values = floats(column(data, truth, "truth"), "truth");
  for (double& x : values) x *= factor;
  std::optional<std::pair<double, double>> ore;
  if (cutoff) ore = std::pair(*cutoff, probability);
  sim::SummaryValidation v = unwrap(s.summary.validate(values, ore, confidence));
  const std::size_t rows = v.truth.size();
  ArrowColumns cols;
  cols.emplace_back("truth", util::make_float64(std::move(v.truth), false));
  cols.emplace_back("mean", util::make_float64(std::move(v.mean), false));
  cols.emplace_back("error", util::make_float64(std::move(v.error), false));
  cols.emplace_back("covered", util::make_bool(v.covered));
  if (v.type_1) cols.emplace_back("type_1", util::make_bool(*v.type_1));
  if (v.type_2) cols.emplace_back("type_2", util::make_bool(*v.type_2));
  BatchPtr batch = batch_of(std::move(cols), rows);
  std::vector<std::pair<std::string, units::OptUnit>> labels;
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

void write_plain(json::Writer& w, std::span<const double> xs) {
  w.begin_array();
  for (double x : xs) w.number(x);
  w.end_array();
}

std::string summary_meta(const PySimulationSummary& s) {
  const sim::ContinuousSummary& c = s.summary;
  json::Writer w;
  w.begin_object();
  w.key("n").unsigned_integer(c.n);
  w.key("cutoffs");
  core::nonfinite::serialize(std::span<const double>(c.cutoffs), w);
  w.key("quantiles");
  core::nonfinite::serialize(std::span<const double>(c.quantiles), w);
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
    for (const auto& code : g->groups) code ? w.unsigned_integer(*code) : w.null();
    w.end_array();
    w.key("names").begin_array();
    for (const std::string& name : g->names) w.string(name);
    w.end_array();
    for (const char* key : {"tonnage", "metal"}) {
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
  return unwrap(core::persist::envelope(kSummaryType, R"(,"fitted":true)", w.text()));
}

Columns summary_columns(const sim::ContinuousSummary& c) {
  Columns out;
  auto add = [&](std::string name, const std::vector<double>& values) {
    out.emplace_back(std::move(name), std::vector<std::optional<double>>(values.begin(), values.end()));
  };
  add("mean", c.mean);
  add("variance", c.variance);
  for (std::size_t j = 0; j < c.cutoffs.size(); ++j) {
    const std::string at = name_number(c.cutoffs[j]);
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
  auto list = [](const json::Value& a) -> json::Expected<void> {
    if (!a.is_array()) return std::unexpected(json::invalid_type(a, "a sequence"));
    return {};
  };
  GRALVEN_TRY(list(v));
  out.clear();
  for (const json::Value& curve : v.items()) {
    GRALVEN_TRY(list(curve));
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
                      if (x.is_null()) {
                        tonnage.reset();
                        return {};
                      }
                      sim::RealizedTonnage g;
                      GRALVEN_TRY(read_tonnage(x, g));
                      tonnage = std::move(g);
                      return {};
                    })
             .optional("groups", s.groups)
             .optional("unit", s.unit)
             .optional("tonnes", s.tonnes_unit)
             .read());
  bool sized = c.realization_mean.size() == c.n && c.realization_above.size() == c.cutoffs.size();
  for (const auto& above : c.realization_above) sized = sized && above.size() == c.realization_mean.size();
  if (!sized) invalid("per-realization arrays need n values");
  // The kept indices name realizations of this run, each once, as at simulate.
  unwrap(sim::Keep::of(c.kept).validate(c.n));
  if (tonnage) {
    // The quantiles index every curve by cutoff: refuse records of another shape.
    const std::size_t curves = tonnage->groups.size();
    bool shaped = tonnage->tonnage.size() == curves && tonnage->metal.size() == curves;
    for (std::size_t g = 0; shaped && g < curves; ++g)
      shaped = tonnage->tonnage[g].size() == tonnage->cutoffs.size() &&
               tonnage->metal[g].size() == tonnage->cutoffs.size();
    if (!shaped)
      invalid("grade_tonnage: tonnage and metal need one list per cutoff for every curve");
  }
  c.grade_tonnage = std::move(tonnage);
  return s;
}

void restore_summary_columns(PySimulationSummary& s, Columns columns) {
  const Found found(std::move(columns));
  sim::ContinuousSummary& c = s.summary;
  c.mean = found.values("mean");
  c.variance = found.values("variance");
  for (double cut : c.cutoffs) c.probability_above.push_back(found.values("p_above_" + name_number(cut)));
  for (double cut : c.cutoffs) c.mean_above.push_back(found.values("mean_above_" + name_number(cut)));
  for (double q : c.quantiles) c.quantile_values.push_back(found.values("q" + name_number(q)));
  for (double r : c.tolerances) c.precision.push_back(found.values("precision_" + name_number(r)));
  for (std::size_t k : c.kept) c.realizations.push_back(found.values("realization_" + std::to_string(k)));
  if (s.groups) same_length(c.mean.size(), s.groups->size(), "groups");
}

PySimulationSummary summary_from_state(std::string_view meta, std::optional<Columns> columns) {
  check_lengths(columns);
  const json::Value members = unwrap(core::persist::open(kSummaryType, meta));
  const bool fitted = fitted_member(members);
  PySimulationSummary s = read_summary_meta(members);
  if (columns && fitted) restore_summary_columns(s, std::move(*columns));
  return s;
}

void bind_summary(nb::module_& m) {
  using S = PySimulationSummary;
  auto cls = add_class<S>(m, "SimulationSummary",
                          "Uncertainty at every target from `n` realizations of a continuous\n"
                          "variable. Per-cutoff and per-quantile arrays have one row per target and\n"
                          "one column per cutoff or quantile.");
  auto rows = [](const S& s) { return s.summary.mean.size(); };
  cls.def_prop_ro(
      "n", [](const S& s) { return s.summary.n; }, "Number of realizations.");
  cls.def_prop_ro(
      "mean",
      [](const S& s) { return units::tag(array1(std::vector<double>(s.summary.mean)), view(s.unit)); },
      "Mean of the realizations at each target (E-type estimate).");
  cls.def_prop_ro(
      "variance",
      [](const S& s) {
        const units::OptUnit sq = units::squared(view(s.unit));
        return units::tag(array1(std::vector<double>(s.summary.variance)), view(sq));
      },
      "Variance across realizations at each target.");
  cls.def_prop_ro(
      "std",
      [](const S& s) {
        std::vector<double> v(s.summary.variance);
        for (double& x : v) x = std::sqrt(x);
        return units::tag(array1(std::move(v)), view(s.unit));
      },
      "Standard deviation across realizations at each target.");
  cls.def_prop_ro(
      "cv", [](const S& s) { return array1(s.summary.cv()); },
      "Coefficient of variation at each target; NaN where the mean is 0.");
  cls.def_prop_ro(
      "cutoffs", [](const S& s) { return list_of(s.summary.cutoffs); },
      "Grade cutoffs, in the unit of the values.");
  cls.def_prop_ro(
      "probability_above",
      [rows](const S& s) { return by_target(s.summary.probability_above, rows(s)); },
      "`(targets, cutoffs)` fraction of realizations at or above each cutoff.");
  cls.def_prop_ro(
      "mean_above",
      [rows](const S& s) {
        return units::tag(by_target(s.summary.mean_above, rows(s)), view(s.unit));
      },
      "`(targets, cutoffs)` mean of the values at or above each cutoff; NaN where\n"
      "no realization is.");
  cls.def_prop_ro(
      "quantiles", [](const S& s) { return list_of(s.summary.quantiles); },
      "Probabilities of the quantiles.");
  cls.def_prop_ro(
      "quantile_values",
      [rows](const S& s) {
        return units::tag(by_target(s.summary.quantile_values, rows(s)), view(s.unit));
      },
      "`(targets, quantiles)` value at each quantile across realizations.");
  cls.def_prop_ro(
      "tolerances", [](const S& s) { return list_of(s.summary.tolerances); },
      "Relative tolerances of the precision.");
  cls.def_prop_ro(
      "precision",
      [rows](const S& s) { return by_target(s.summary.precision, rows(s)); },
      "`(targets, tolerances)` fraction of realizations within r * |mean| of the\n"
      "mean; NaN where the mean is 0.");
  cls.def_prop_ro(
      "kept",
      [](const S& s) {
        nb::list out;
        for (std::size_t k : s.summary.kept) out.append(nb::int_(k));
        return out;
      },
      "Indices of the realizations kept with `keep=`.");
  cls.def_prop_ro(
      "realizations",
      [](const S& s) -> nb::object {
        if (s.summary.kept.empty()) return nb::none();
        return units::tag(array2(s.summary.realizations), view(s.unit));
      },
      "`(len(kept), targets)` kept realizations; None when none were kept.");
  cls.def_prop_ro(
      "realization_mean",
      [](const S& s) {
        return units::tag(array1(std::vector<double>(s.summary.realization_mean)), view(s.unit));
      },
      "Mean of each realization over all targets.");
  cls.def_prop_ro(
      "realization_above",
      [](const S& s) { return by_target(s.summary.realization_above, s.summary.n); },
      "`(n, cutoffs)` fraction of targets at or above each cutoff in each realization.");
  cls.def_prop_ro(
      "groups",
      [](const S& s) -> nb::object {
        if (!s.groups) return nb::none();
        nb::list out;
        for (const json::Value& l : *s.groups) out.append(search::py_label(l));
        return out;
      },
      "The group label of each row; None without `groups=`.");
  cls.def("__repr__", [rows](const S& s) {
    return "SimulationSummary(n=" + std::to_string(s.summary.n) +
           ", targets=" + std::to_string(rows(s)) + ", cutoffs=" + repr_list(s.summary.cutoffs) +
           ", quantiles=" + repr_list(s.summary.quantiles) + ")";
  });

  const SummarySigs& sg = summary_sigs();
  static const std::string gt_text = sg.grade_tonnage.text(), re_text = sg.relative_error.text(),
                           va_text = sg.validate.text();
  cls.def(
      "grade_tonnage",
      [](const S& s, nb::args args, nb::kwargs kwargs) {
        return grade_tonnage_table(s, summary_sigs().grade_tonnage.bind(args, kwargs));
      },
      nb::sig(gt_text.c_str()),
      "Grade\u2013tonnage curves across realizations, from a `simulate` run with\n"
      "`grade_tonnage_cutoffs`.");
  cls.def(
      "relative_error",
      [](const S& s, nb::args args, nb::kwargs kwargs) {
        return relative_error_array(s, summary_sigs().relative_error.bind(args, kwargs));
      },
      nb::sig(re_text.c_str()),
      "Half the central `confidence` interval over the mean (or the median) at\n"
      "each target.");
  cls.def(
      "validate",
      [](const S& s, nb::args args, nb::kwargs kwargs) {
        return validation_table(s, summary_sigs().validate.bind(args, kwargs));
      },
      nb::sig(va_text.c_str()),
      "The mean checked against a known truth: relative error, coverage by the\n"
      "maximum expected error and, with `cutoff`, ore/waste misclassification.");
  def_persistence<false>(cls, sg.saved, kArraysToParquetDoc, summary_state, summary_from_state);
}

}  // namespace

// ---- shared arguments -------------------------------------------------------------------

// 7/10 of the memory the package reports free, in bytes.
std::uint64_t memory_budget() {
  return memory_budget_bytes();
}

void check_run_memory(std::string_view who, nb::handle targets, std::size_t n,
                      const RunFootprint& footprint) {
  const core::BlockModel* model = block_model_of(targets);
  std::uint64_t count = 0;
  if (model) {
    count = model->rows();
  } else if (const core::PointSet* points = point_set_of(targets)) {
    count = points->size();
  } else {
    const Py_ssize_t length = PyObject_Length(targets.ptr());
    // What has no length is refused as targets further on.
    if (length < 0) {
      PyErr_Clear();
      return;
    }
    count = static_cast<std::uint64_t>(length);
  }
  // Per node: its coordinates, then 8-byte values.
  const double values = static_cast<double>(footprint.variables) *
                        (static_cast<double>(footprint.values) + static_cast<double>(footprint.kept) +
                         (footprint.every_value ? static_cast<double>(n) : 0.0));
  const double per_node = 24.0 + 8.0 * values;
  const std::string what =
      std::string(who) + " of " + std::to_string(count) + (model ? " blocks" : " targets");
  std::vector<std::string> advice = {model ? "simulate the model in parts (BlockModelFile chunks or a filtered model)"
                                           : "simulate fewer targets at a time"};
  if (footprint.kept > 0) advice.emplace_back("keep fewer realizations");
  if (footprint.every_value) advice.emplace_back("drop quantiles and tolerances");
  std::string text = advice[0];
  for (std::size_t i = 1; i < advice.size(); ++i)
    text += (i + 1 == advice.size() ? " or " : ", ") + advice[i];
  check_memory(per_node * static_cast<double>(count), what, text);
}

RunFootprint continuous_footprint(std::size_t n, std::size_t cutoffs, std::size_t quantiles,
                                  std::size_t tolerances, const sim::Keep& keep) {
  return {parallel::thread_count() + 8 + cutoffs + quantiles + tolerances, keep.kept(n).size(),
          quantiles > 0 || tolerances > 0};
}

RunFootprint categorical_footprint(std::size_t n, std::size_t categories, const sim::Keep& keep) {
  return {parallel::thread_count() + categories, keep.kept(n).size(), false};
}

// The realizations to keep: None or False none, True all, else indices.
sim::Keep keep_arg(nb::handle keep) {
  if (absent(keep)) return sim::Keep::none();
  if (PyBool_Check(keep.ptr())) return keep.ptr() == Py_True ? sim::Keep::all() : sim::Keep::none();
  if (PyUnicode_Check(keep.ptr())) invalid("keep must be a bool or realization indices");
  constexpr std::string_view bad = "keep must be a bool or non-negative realization indices";
  if (!PySequence_Check(keep.ptr()) && !nb::hasattr(keep, "__iter__")) invalid(bad);
  std::vector<std::size_t> indices;
  try {
    for (nb::handle item : keep) {
      if (PyFloat_Check(item.ptr()) || !PyIndex_Check(item.ptr())) invalid(bad);
      nb::object i = nb::steal(PyNumber_Index(item.ptr()));
      if (!i.is_valid()) throw nb::python_error();
      const unsigned long long v = PyLong_AsUnsignedLongLong(i.ptr());
      if (PyErr_Occurred()) throw nb::python_error();
      indices.push_back(static_cast<std::size_t>(v));
    }
  } catch (const nb::python_error& e) {
    if (e.matches(PyExc_OverflowError) || e.matches(PyExc_TypeError)) invalid(bad);
    throw;
  }
  return sim::Keep::of(std::move(indices));
}

// A sequence of floats; a text is refused as the argument's type error.
std::vector<double> float_list(nb::handle value, std::string_view param) {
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
    std::string_view context) {
  const bool given = !absent(domains);
  if (fitted && !given) invalid("fitted with domains; " + std::string(context) + " needs domains too");
  if (!fitted && given) invalid("fitted without domains; " + std::string(context) + " takes none");
  if (!fitted) return std::nullopt;
  std::unordered_map<std::string, std::uint32_t> at;
  for (std::size_t i = 0; i < fitted->size(); ++i)
    at.try_emplace(search::label_key((*fitted)[i]), static_cast<std::uint32_t>(i));
  const DomainCodes read = fit_codes(domains, n);
  std::vector<std::optional<std::uint32_t>> distinct(read.labels.size());
  for (std::size_t i = 0; i < read.labels.size(); ++i)
    if (auto it = at.find(search::label_key(read.labels[i])); it != at.end())
      distinct[i] = it->second;
  std::vector<std::uint32_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::optional<std::uint32_t> code = distinct[read.codes[i]];
    if (!code) invalid("domain " + search::label_key(read.labels[read.codes[i]]) + " has no samples");
    out[i] = *code;
  }
  return out;
}

// One code row shared by every realization, or one per realization for an
// (n, targets) array of simulated domains.
std::optional<std::vector<std::vector<std::uint32_t>>> realization_domains(
    const std::optional<std::vector<json::Value>>& fitted, nb::handle domains,
    std::size_t n_targets, std::size_t n) {
  if (!absent(domains)) {
    nb::module_ np = nb::module_::import_("numpy");
    const long ndim = nb::cast<long>(np.attr("ndim")(domains));
    if (ndim == 2) {
      nb::object array = np.attr("asarray")(domains);
      const std::size_t count = nb::len(array);
      if (count != n)
        invalid("domains: expected " + std::to_string(n) + " realizations of domains, got " +
                std::to_string(count));
      std::vector<std::vector<std::uint32_t>> out;
      out.reserve(count);
      for (nb::handle row : array) out.push_back(*node_domains(fitted, row, n_targets, "simulate"));
      return out;
    }
  }
  auto row = node_domains(fitted, domains, n_targets, "simulate");
  if (!row) return std::nullopt;
  return std::vector<std::vector<std::uint32_t>>{std::move(*row)};
}

// `domains` unchanged, or the `domain_column` of the targets.
nb::object domain_arg(nb::handle targets, nb::handle domains, nb::handle domain_column) {
  const bool by_values = !absent(domains), by_column = !absent(domain_column);
  if (by_values && by_column) invalid("give one of domains or domain_column");
  if (by_values) return nb::borrow(domains);
  if (by_column) return named(targets, to_str(domain_column, "domain_column"), "domain_column");
  return nb::none();
}

std::optional<std::vector<double>> trend_at(bool fitted_with_trend, nb::handle targets,
                                            std::size_t n_targets, nb::handle trend) {
  if (!fitted_with_trend) {
    if (!absent(trend)) invalid("trend at the targets needs trend at fit");
    return std::nullopt;
  }
  if (absent(trend)) invalid("fitted with a trend; give trend at the targets");
  std::vector<double> out = finite(column(targets, trend, "trend"), "trend");
  same_length(n_targets, out.size(), "trend");
  return out;
}

// A str names a column of the container; anything else is taken as given.
nb::object resolve(nb::handle container, nb::handle value, std::string_view name) {
  if (absent(value)) return nb::none();
  return column(container, value, name);
}

// ---- conditioning data -----------------------------------------------------------------

// Fits and drops the transforms the simulation will fit again, so data that
// no simulation could use are refused now.
void check_data(const Data& d, std::size_t classes) {
  unwrap(sim::Transforms::fit(d.values, span_of(d.weights), span_of(d.domains), span_of(d.trend),
                              classes));
}

// The correlation of the primary and secondary normal scores: `given`, or
// that of the data's weighted scores.
double secondary_correlation(const Data& d, std::size_t classes, std::optional<double> given) {
  std::vector<double> scores;
  if (!given)
    scores = unwrap(sim::Transforms::fit(d.values, span_of(d.weights), span_of(d.domains),
                                         span_of(d.trend), classes))
                 .scores;
  return unwrap(sim::Secondary::fit(*d.secondary, span_of(d.weights), scores, given)).correlation;
}

Fitted read_data(nb::handle coords, nb::handle values_obj, nb::handle weights_obj,
                 nb::handle holes_obj, nb::handle trend_obj, nb::handle domains,
                 nb::handle domain_column, nb::handle secondary_obj, std::size_t classes,
                 std::span<const PySearch> passes) {
  std::vector<double> values = finite(column(coords, values_obj, "values"), "values");
  const std::size_t n = values.size();

  std::optional<DomainCodes> codes;
  if (!absent(domains) && !absent(domain_column)) invalid("give one of domains or domain_column");
  if (!absent(domains) || !absent(domain_column))
    codes = domain_codes(coords, domains, domain_column, n);
  std::optional<std::vector<Label>> labels;
  if (codes) labels = codes->labels;
  search::resolve_all(passes, labels);

  auto per_sample = [&](nb::handle obj, std::string_view name) -> std::optional<std::vector<double>> {
    if (absent(obj)) return std::nullopt;
    std::vector<double> v = finite(column(coords, obj, name), name);
    same_length(n, v.size(), name);
    return v;
  };
  std::optional<std::vector<double>> weights = per_sample(weights_obj, "weights");
  nb::object hole_column = resolve(coords, holes_obj, "holes");
  std::optional<std::vector<double>> trend = per_sample(trend_obj, "trend");
  std::optional<std::vector<double>> secondary = per_sample(secondary_obj, "secondary");

  // Located: the coordinates, the hole ids, then co-located samples dropped.
  std::vector<core::Point3> points = coords_arg(coords);
  same_length(points.size(), n, "values");
  std::optional<Holes> hole_ids;
  if (!absent(hole_column)) hole_ids = py::holes(hole_column, n);
  std::optional<std::span<const std::string>> hole_texts;
  if (hole_ids) hole_texts = std::span<const std::string>(hole_ids->texts);
  std::optional<std::span<const std::uint32_t>> code_view;
  if (codes) code_view = std::span<const std::uint32_t>(codes->codes);
  const std::vector<std::size_t> kept = distinct_in(points, hole_texts, code_view);

  Fitted out;
  Data& d = out.data;
  d.points = pick(points, kept);
  d.values = pick(values, kept);
  if (weights) d.weights = pick(*weights, kept);
  if (hole_ids) d.holes = pick(hole_ids->codes, kept);
  if (trend) d.trend = pick(*trend, kept);
  if (codes) d.domains = pick(codes->codes, kept);
  if (secondary) d.secondary = pick(*secondary, kept);
  check_data(d, classes);
  if (codes) {
    out.labels.emplace();
    for (const Label& l : codes->labels) out.labels->push_back(search::label_json(l));
  }
  return out;
}

namespace {

// ---- SGS ----------------------------------------------------------------------------------

struct PySgs {
  variogram::Variogram variogram;
  std::vector<PySearch> search;
  std::uint64_t classes = 10;
  std::optional<std::string> length_unit;
  std::optional<Data> data;
  std::optional<std::vector<json::Value>> labels;
  std::optional<double> correlation;
  std::optional<std::string> unit;
  std::optional<std::string> samples_length_unit;
  std::optional<std::string> crs;
  BusyFlag busy;
};

struct SgsSigs {
  Signature init = Signature("SGS.__init__")
                       .positional("variogram")
                       .positional("search")
                       .keyword_only("classes", "10")
                       .returns("None");
  Signature fit = Signature("SGS.fit")
                      .positional("coords")
                      .positional("values")
                      .keyword_only("weights", "None")
                      .keyword_only("holes", "None")
                      .keyword_only("trend", "None")
                      .keyword_only("domains", "None")
                      .keyword_only("domain_column", "None")
                      .keyword_only("secondary", "None")
                      .keyword_only("correlation", "None")
                      .returns("SGS");
  Signature simulate = Signature("SGS.simulate")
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
                           .keyword_only("trend", "None")
                           .keyword_only("domains", "None")
                           .keyword_only("domain_column", "None")
                           .keyword_only("secondary", "None")
                           .keyword_only("path", "None")
                           .keyword_only("batch", "None")
                           .keyword_only("grade_tonnage_cutoffs", "None")
                           .keyword_only("density", "None")
                           .keyword_only("tonnage", "None")
                           .keyword_only("categories", "None")
                           .returns("SimulationSummary");
  Signature passes = Signature("SGS.passes")
                         .positional("targets")
                         .keyword_only("anisotropy", "None")
                         .keyword_only("domains", "None")
                         .keyword_only("domain_column", "None")
                         .returns("numpy.ndarray");
  PersistenceSigs saved{"SGS"};
};

const SgsSigs& sgs_sigs() {
  static const SgsSigs s;
  return s;
}

void sgs_init(PySgs* self, nb::args args, nb::kwargs kwargs) {
  Bound b = sgs_sigs().init.bind(args, kwargs);
  PyVariogram v = variogram_arg(b[0], "variogram");
  std::vector<PySearch> passes = search::searches(b[1]);
  const std::uint64_t classes = b.given(2) ? to_unsigned(b[2], "classes") : 10;
  units::OptUnit length = search_length_unit(v.units.length_unit, passes);
  passes = search::plain_searches(b[1], "SGS");
  PySgs* made = new (self) PySgs();
  made->variogram = std::move(v.model);
  made->search = std::move(passes);
  made->classes = classes;
  made->length_unit = std::move(length);
}

void sgs_fit(PySgs& self, const Bound& b) {
  nb::handle coords = b[0];
  nb::handle secondary = b.get(7, nb::none());
  const std::optional<double> rho = correlation_arg(secondary, b.get(8, nb::none()));
  SampleUnits units = sample_units(coords, b[1], self.length_unit);
  Fitted fitted = read_data(coords, b[1], b.get(2, nb::none()), b.get(3, nb::none()),
                            b.get(4, nb::none()), b.get(5, nb::none()), b.get(6, nb::none()),
                            secondary, self.classes, self.search);
  std::optional<double> fitted_correlation;
  if (fitted.data.secondary) fitted_correlation = secondary_correlation(fitted.data, self.classes, rho);
  self.unit = std::move(units.unit);
  self.samples_length_unit = std::move(units.length);
  self.crs = std::move(units.crs);
  self.data = std::move(fitted.data);
  self.labels = std::move(fitted.labels);
  self.correlation = fitted_correlation;
}

}  // namespace

bool shared_grid(nb::handle targets) {
  const core::BlockModel* model = block_model_of(targets);
  return model && !std::holds_alternative<core::Subblocked>(model->layout());
}

// The secondary at the nodes: one row for every realization, or one per
// realization; every row one finite value per node.
Rows secondary_at(nb::handle targets, nb::handle secondary, std::size_t n, std::size_t nodes) {
  nb::object value = column(targets, secondary, "secondary");
  nb::object array = nb::module_::import_("numpy").attr("asarray")(value, "float64");
  Rows out;
  if (nb::cast<long>(array.attr("ndim")) == 2)
    out = rows(array, "secondary");
  else
    out.push_back(floats(array, "secondary"));
  if (out.size() != 1 && out.size() != n)
    invalid("secondary: expected " + std::to_string(n) + " realizations, got " +
            std::to_string(out.size()));
  for (const auto& row : out) {
    same_length(nodes, row.size(), "secondary");
    for (double v : row)
      if (!std::isfinite(v)) invalid("secondary must be finite at every target");
  }
  return out;
}

namespace {

nb::object sgs_simulate(const PySgs& self, const Bound& b) {
  SimulateArgs args = simulate_args(b);
  nb::handle targets = args.targets;
  const std::size_t n = args.n;
  const std::uint64_t seed = args.seed;
  const estimation::LocalAnisotropy* anisotropy = args.anisotropy;
  std::optional<std::string> path;
  if (!absent(b.get(15, nb::none()))) path = to_str(b[15], "path");
  if (!absent(b.get(16, nb::none()))) to_unsigned(b[16], "batch");

  // 1. cutoffs in the unit of the values
  SummaryCutoffs cutoffs = summary_cutoffs(b, self.unit);
  // 2-3.
  const Data& data = fitted_data(self.data, targets, self.samples_length_unit, self.crs);
  // 4.
  if (path && *path != "shared" && *path != "random")
    invalid("path must be 'shared' or 'random', got \"" + *path + "\"");
  // 5. The nodes are the targets: a block model's rows at their centroids.
  sim::Keep keep = checked_keep("SGS", b, args, cutoffs);
  const std::vector<core::Point3> nodes = search::targets(targets);
  const std::size_t m = nodes.size();
  // 6.
  const auto domain_rows = simulate_domains(b, targets, self.labels, m, n);
  // 7. The secondary at the nodes, and the fitted secondary.
  std::optional<Rows> secondary_rows;
  std::optional<sim::Secondary> fitted_secondary;
  if (!data.secondary) {
    if (!absent(b.get(14, nb::none()))) invalid("secondary at the targets needs secondary at fit");
  } else {
    if (absent(b.get(14, nb::none())))
      invalid("fitted with a secondary; give secondary at the targets");
    secondary_rows = secondary_at(targets, b[14], n, m);
    fitted_secondary =
        unwrap(sim::Secondary::fit(*data.secondary, span_of(data.weights), {}, self.correlation));
  }
  // 8.
  const std::vector<estimation::Search> passes = search::resolve_all(self.search, self.labels);
  // 9.
  const std::optional<std::vector<double>> node_trend =
      trend_at(data.trend.has_value(), targets, m, b.get(11, nb::none()));
  // 10. The path: the shared multigrid path unless something rules it out
  // or the random path is asked for.
  std::optional<std::string_view> blocker;
  if (!shared_grid(targets))
    blocker = "targets that are not a regular or masked BlockModel";
  else
    blocker = sim::shared_unsupported(passes, anisotropy != nullptr,
                                      domain_rows && domain_rows->size() > 1);
  if (path && *path == "shared" && blocker)
    invalid("path='shared' does not support " + std::string(*blocker) + "; use path='random'");
  const bool shared = path ? *path == "shared" : !blocker;
  // 12-13. The unit of the tonnes of the grade-tonnage tables and the
  // reporting rows.
  Reporting reporting = simulate_reporting(b, args, nodes, std::move(cutoffs.grade_tonnage));
  // 14.
  std::optional<estimation::LocalAnisotropy> local;
  std::vector<variogram::Anisotropy> local_items;
  if (anisotropy) {
    local = unwrap(anisotropy->at(nodes));
    local_items = local->anisotropies();
  }
  // 15-16.
  sim::ContinuousOptions options = continuous_options(std::move(keep), args, cutoffs, reporting);

  // 17. Realization k depends on k alone; the driver folds in index order.
  const sim::AnisotropyList field(local_items);
  const sim::AnisotropyField* field_ptr = anisotropy ? &field : nullptr;
  const variogram::Variogram& vario = self.variogram;
  auto one = [&](std::size_t k) -> sim::SimResult<std::vector<double>> {
    sim::SgsParams params{passes, sim::child(seed, k)};
    std::optional<sim::DomainCodes> codes;
    if (domain_rows) {
      const auto& row = (*domain_rows)[k % domain_rows->size()];
      codes = sim::DomainCodes{*data.domains, row};
    }
    std::optional<sim::TrendInput> trend;
    if (node_trend) trend = sim::TrendInput{*data.trend, *node_trend, self.classes};
    auto values =
        fitted_secondary
            ? sim::cosgs(data.points, data.values, span_of(data.weights), span_of(data.holes),
                         codes, trend, nodes, vario, params, field_ptr, *fitted_secondary,
                         (*secondary_rows)[k % secondary_rows->size()])
            : sim::sgs_in(data.points, data.values, span_of(data.weights), span_of(data.holes),
                          codes, trend, nodes, vario, params, field_ptr);
    if (!values) return values;
    return reporting.rows.of(std::move(*values));
  };
  sim::SimResult<sim::ContinuousSummary> result;
  if (!shared) {
    result = run_interruptible([&] { return sim::continuous(n, options, one); });
  } else {
    // Shared path: batches as large as the memory budget allows.
    const std::size_t kept = options.keep.kept(n).size();
    const bool all_values = !options.quantiles.empty() || !options.tolerances.empty();
    std::size_t batch = unwrap(sim::shared_batch(m, n, options.cutoffs.size(), all_values, kept,
                                                 memory_budget()));
    if (!absent(b.get(16, nb::none()))) batch = std::max<std::size_t>(to_unsigned(b[16], "batch"), 1);
    const sim::Lattice lattice = *sim::Lattice::from_model(*block_model_of(targets));
    std::optional<sim::DomainCodes> codes;
    if (domain_rows) codes = sim::DomainCodes{*data.domains, domain_rows->front()};
    std::optional<sim::TrendInput> trend;
    if (node_trend) trend = sim::TrendInput{*data.trend, *node_trend, self.classes};
    sim::SharedParams params;
    params.lattice = &lattice;
    params.searches = passes;
    params.seed = seed;
    // The secondary rows as normal scores, value by value.
    Rows scored;
    std::optional<sim::SharedSecondary> shared_secondary;
    if (fitted_secondary) {
      scored = *secondary_rows;
      for (auto& row : scored)
        for (double& v : row) v = fitted_secondary->forward(v);
      shared_secondary = sim::SharedSecondary{scored, fitted_secondary->correlation};
    }
    auto build = [&](std::size_t start, std::size_t end) {
      return sim::sgs_shared(data.points, data.values, span_of(data.weights), span_of(data.holes),
                             codes, trend, vario, params, start, end, shared_secondary);
    };
    auto map_rows = [&](std::vector<double> values) { return reporting.rows.of(std::move(values)); };
    result = run_interruptible(
        [&] { return sim::continuous_in_batches(n, options, batch, build, map_rows); });
  }
  if (!result) raise_error(result.error());
  // 18.
  return wrap_summary(std::move(*result), std::move(reporting.groups), self.unit,
                      std::move(reporting.tonnes));
}

// ---- SGS: pass report ------------------------------------------------------------------

nb::object sgs_passes_array(const PySgs& self, const Bound& b) {
  if (!self.data) invalid(kSimulatorNotFitted);
  return passes_array(*self.data, self.labels, self.search, self.variogram, b);
}

}  // namespace

nb::object passes_array(const Data& data,
                        const std::optional<std::vector<json::Value>>& labels,
                        std::span<const PySearch> searches, const variogram::Variogram& vario,
                        const Bound& b) {
  nb::handle targets = b[0];
  const std::vector<core::Point3> nodes = search::targets(targets);
  nb::handle anisotropy_obj = b.get(1, nb::none());
  const estimation::LocalAnisotropy* anisotropy = anisotropy_arg(anisotropy_obj);
  nb::object domains = domain_arg(targets, b.get(2, nb::none()), b.get(3, nb::none()));
  const auto node_codes = node_domains(labels, domains, nodes.size(), "passes");
  const std::vector<estimation::Search> passes = search::resolve_all(searches, labels);
  std::vector<variogram::Anisotropy> local_items;
  if (anisotropy) local_items = unwrap(anisotropy->at(nodes)).anisotropies();
  const sim::AnisotropyList field(local_items);
  std::optional<sim::DomainCodes> codes;
  if (node_codes) codes = sim::DomainCodes{*data.domains, *node_codes};
  auto found = unwrap(run_interruptible([&] {
    return sim::sgs_passes(data.points, data.values, span_of(data.holes), codes, nodes,
                           vario, passes, anisotropy ? &field : nullptr);
  }));
  std::vector<double> out(found.size());
  for (std::size_t i = 0; i < found.size(); ++i)
    out[i] = found[i] ? static_cast<double>(*found[i] + 1)
                      : std::numeric_limits<double>::quiet_NaN();
  return array1(std::move(out));
}

namespace {

// ---- SGS: saved state ---------------------------------------------------------------

constexpr std::string_view kSgsType = "SGS";

}  // namespace

Columns data_columns(const Data& d) {
  const std::size_t n = d.points.size();
  Columns out;
  auto add = [&](std::string name, auto&& value_of) {
    std::vector<std::optional<double>> column(n);
    for (std::size_t i = 0; i < n; ++i) column[i] = value_of(i);
    out.emplace_back(std::move(name), std::move(column));
  };
  for (std::size_t a = 0; a < 3; ++a)
    add(std::string(1, "xyz"[a]), [&](std::size_t i) { return d.points[i][a]; });
  add("value", [&](std::size_t i) { return d.values[i]; });
  add("weight", [&](std::size_t i) -> std::optional<double> {
    if (!d.weights) return std::nullopt;
    return (*d.weights)[i];
  });
  add("hole", [&](std::size_t i) -> std::optional<double> {
    if (!d.holes) return std::nullopt;
    return static_cast<double>((*d.holes)[i]);
  });
  if (d.trend) add("trend", [&](std::size_t i) { return (*d.trend)[i]; });
  if (d.domains)
    add("domain", [&](std::size_t i) { return static_cast<double>((*d.domains)[i]); });
  if (d.secondary) add("secondary", [&](std::size_t i) { return (*d.secondary)[i]; });
  return out;
}

const std::vector<std::optional<double>>* find_column(const Columns& columns,
                                                      std::string_view name) {
  const std::vector<std::optional<double>>* found = nullptr;
  for (const auto& [key, values] : columns)
    if (key == name) found = &values;  // the later of two columns of one name
  return found;
}

std::vector<double> complete_column(const Columns& columns, std::string_view name) {
  const auto* c = find_column(columns, name);
  if (!c) invalid("missing column " + std::string(name));
  std::vector<double> out;
  out.reserve(c->size());
  for (const auto& v : *c) {
    if (!v) invalid("null in column " + std::string(name));
    out.push_back(*v);
  }
  return out;
}

std::uint32_t stored_index(double v) {
  if (!(v >= 0.0 && v < 4294967295.0) || v != std::floor(v))
    invalid(util::message_number(v) + " is not an index");
  return static_cast<std::uint32_t>(v);
}

std::optional<std::vector<std::uint32_t>> holes_from(const Columns& columns, std::size_t n) {
  const auto* c = find_column(columns, "hole");
  if (!c) return std::nullopt;
  same_length(n, c->size(), "hole");
  for (const auto& v : *c)
    if (!v) return std::nullopt;
  std::vector<std::uint32_t> out;
  out.reserve(n);
  for (const auto& v : *c) out.push_back(stored_index(*v));
  return out;
}

Data data_from(const Columns& columns, std::size_t classes,
               const std::optional<std::vector<json::Value>>& labels) {
  Data d;
  std::vector<double> xs = complete_column(columns, "x");
  std::vector<double> ys = complete_column(columns, "y");
  std::vector<double> zs = complete_column(columns, "z");
  if (xs.size() != ys.size() || xs.size() != zs.size()) invalid("x, y and z differ in length");
  const std::size_t n = xs.size();
  d.points.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    d.points[i] = {xs[i], ys[i], zs[i]};
    if (!std::isfinite(xs[i]) || !std::isfinite(ys[i]) || !std::isfinite(zs[i]))
      invalid("coordinates must be finite");
  }
  d.values = complete_column(columns, "value");
  const auto* weight = find_column(columns, "weight");
  if (!weight) invalid("missing column weight");
  same_length(n, d.values.size(), "value");
  for (double v : d.values)
    if (!std::isfinite(v)) invalid("values must be finite; drop missing values first");
  bool complete = true;
  for (const auto& w : *weight) complete = complete && w.has_value();
  if (complete) {
    d.weights = complete_column(columns, "weight");
    same_length(n, d.weights->size(), "weight");
  }
  if (find_column(columns, "trend")) {
    d.trend = complete_column(columns, "trend");
    same_length(n, d.trend->size(), "trend");
  }
  if (find_column(columns, "secondary")) {
    d.secondary = complete_column(columns, "secondary");
    same_length(n, d.secondary->size(), "secondary");
  }
  if (find_column(columns, "domain")) {
    std::vector<std::uint32_t> codes;
    for (double v : complete_column(columns, "domain")) codes.push_back(stored_index(v));
    same_length(n, codes.size(), "domain");
    const std::size_t count = labels ? labels->size() : 0;
    if ((!labels && n > 0) || std::any_of(codes.begin(), codes.end(),
                                          [&](std::uint32_t c) { return c >= count; }))
      invalid("domain codes need their labels");
    d.domains = std::move(codes);
  } else if (labels && !labels->empty()) {
    invalid("domain labels need a domain column");
  }
  d.holes = holes_from(columns, n);
  check_data(d, classes);
  return d;
}

namespace {

std::string sgs_fields(const PySgs& self) {
  json::Writer w;
  w.begin_object().key("variogram");
  variogram::write_json(w, self.variogram);
  w.key("search").begin_array();
  for (const PySearch& p : self.search) search::write_fields(w, p);
  w.end_array();
  w.key("classes").unsigned_integer(self.classes);
  write_saved_tail(w, self.labels, self.correlation, self.unit, self.length_unit, self.crs);
  w.end_object();
  return w.take();
}

State sgs_state(const PySgs& self) {
  std::optional<Columns> columns;
  if (self.data) columns = data_columns(*self.data);
  return fitted_state(kSgsType, sgs_fields(self), std::move(columns));
}

}  // namespace

// The members that follow a simulator's own: domain labels, correlation,
// units and the CRS of the samples.
void write_saved_tail(json::Writer& w, const std::optional<std::vector<json::Value>>& labels,
                      const std::optional<double>& correlation,
                      const std::optional<std::string>& unit,
                      const std::optional<std::string>& length_unit,
                      const std::optional<std::string>& crs) {
  if (labels) w.field("domains", *labels);
  if (correlation) w.key("correlation").number(*correlation);
  if (unit) w.key("unit").string(*unit);
  if (length_unit) w.key("length_unit").string(*length_unit);
  w.key("coords_crs");
  if (crs)
    w.string(*crs);
  else
    w.null();
}

void check_saved(std::vector<PySearch>& passes, const std::optional<double>& correlation,
                 const std::optional<std::vector<json::Value>>& labels, std::string_view owner) {
  if (passes.empty()) invalid("search needs at least one Search");
  for (PySearch& p : passes) {
    search::checked(p);
    if (p.engine.calibration)
      invalid(std::string(owner) +
              " does not take target_slope or target_efficiency; they calibrate the ordinary, "
              "simple, indicator, universal, external-drift and block kriging estimators");
  }
  if (correlation && !(std::abs(*correlation) <= 1.0))
    invalid("invalid parameters: correlation " + util::message_number(*correlation) +
            " outside [-1, 1]");
  if (labels) {
    std::unordered_set<std::string> seen;
    for (const json::Value& l : *labels) {
      search::py_label(l);
      if (!seen.insert(search::label_key(l)).second) invalid("domains must be distinct labels");
    }
  }
}

// One Search object or a list of them.
json::Expected<void> one_or_more(const json::Value& v, std::vector<PySearch>& out) {
  if (v.is_object()) {
    if (auto one = search::read_fields(v)) {
      out = {*std::move(one)};
      return {};
    }
  }
  if (v.is_array()) {
    std::vector<PySearch> passes;
    if (read_passes(v, passes)) {
      out = std::move(passes);
      return {};
    }
  }
  return std::unexpected(json::custom("data did not match any variant of untagged enum Form", v));
}

namespace {

PySgs sgs_from_state(std::string_view meta, std::optional<Columns> columns) {
  check_lengths(columns);
  const json::Value members = unwrap(core::persist::open(kSgsType, meta));
  const bool fitted = fitted_member(members);
  variogram::Variogram vario;
  std::vector<PySearch> passes;
  std::uint64_t classes = 10;
  std::optional<std::vector<json::Value>> labels;
  std::optional<double> correlation;
  std::optional<std::string> unit, length_unit, crs;
  using Absent = json::RecordReader::Absent;
  unwrap(json::record(members.without({"fitted"}), "struct Sgs")
             .field("variogram", Absent::Required,
                    [&](const json::Value& v) { return variogram::read_json(v, vario); })
             .field("search", Absent::Required,
                    [&](const json::Value& v) { return one_or_more(v, passes); })
             .optional("classes", classes)
             .optional("domains", labels)
             .optional("correlation", correlation)
             .optional("unit", unit)
             .optional("length_unit", length_unit)
             .optional("coords_crs", crs)
             .read());
  // What the constructor and fit refuse is refused here too.
  check_saved(passes, correlation, labels, "SGS");
  std::optional<Data> data;
  if (columns && fitted) {
    data = data_from(*columns, classes, labels);
    // An empty label list with no domain column means no domains at all.
    if (labels && labels->empty() && !data->domains) labels.reset();
    search::resolve_all(passes, labels);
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
  made.crs = std::move(crs);
  return made;
}

}  // namespace

nb::object wrap_summary(sim::ContinuousSummary summary,
                        std::optional<std::vector<json::Value>> groups,
                        std::optional<std::string> unit, std::optional<std::string> tonnes_unit) {
  return nb::cast(PySimulationSummary{std::move(summary), std::move(groups), std::move(unit),
                                      std::move(tonnes_unit)});
}

}  // namespace gralven::py

namespace gralven::py {

void bind_simulation(nb::module_& m) {
  if (bind_multivariate_simulation) bind_multivariate_simulation(m);
  auto sgs = add_class<PySgs>(
      m, "SGS",
      "Sequential Gaussian simulation from a normal-score variogram and one or\n"
      "more search passes.");
  const SgsSigs& s = sgs_sigs();
  sgs.def("__init__", &sgs_init, nb::sig(sig_text(s.init)));
  def_fitting(sgs, "fit", s.fit, kSimulatorFitDoc, sgs_fit);
  def_reader(sgs, "simulate", s.simulate, kSimulateDoc, sgs_simulate);
  def_reader(sgs, "passes", s.passes,
             "The 1-based search pass that serves each target; NaN where none does.",
             sgs_passes_array);
  def_persistence<true>(sgs, s.saved,
                        "Writes the simulator, with its conditioning data when fitted.", sgs_state,
                        sgs_from_state);
  sgs.def_prop_ro(
      "correlation",
      [](const PySgs& self) -> nb::object {
        if (!self.correlation) return nb::none();
        return nb::float_(*self.correlation);
      },
      "Correlation of the primary and secondary scores; None without a secondary.");

  for (auto* routine : {bind_dss, bind_turning_bands, bind_sis, bind_plurigaussian, bind_gibbs,
                        bind_localize, bind_object_training_image, bind_realization_utilities})
    if (routine) routine(m);

  static const Signature seed_sig =
      Signature("_realization_seed").positional("seed").positional("k").returns("int");
  add_function(
      m, "_realization_seed",
      [](nb::args args, nb::kwargs kwargs) {
        Bound b = seed_sig.bind(args, kwargs);
        const std::uint64_t seed = to_unsigned(b[0], "seed");
        const std::uint64_t k = to_unsigned(b[1], "k");
        return nb::int_(random::child(seed, k));
      },
      nb::sig(seed_sig.text().c_str()),
      "The seed of realization `k` of a run seeded with `seed`.");
  if (bind_summary_rows) bind_summary_rows(m);

  bind_summary(m);
  for (auto* routine : {bind_categorical_summary, bind_image_quilting})
    if (routine) routine(m);
}

}  // namespace gralven::py

namespace gralven::py {

std::optional<std::vector<std::vector<double>>> summary_realizations(nb::handle obj) {
  if (!nb::isinstance<PySimulationSummary>(obj)) return std::nullopt;
  const auto& s = nb::cast<const PySimulationSummary&>(obj);
  if (s.summary.realizations.empty())
    invalid("the summary holds no realizations; simulate with keep=");
  return s.summary.realizations;
}

}  // namespace gralven::py
