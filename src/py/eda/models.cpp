// compare_models, domain_change and validate_model: grade models set beside a
// reference, tonnage moving between the classes of two categorical models,
// and model statistics beside those of the data. Arguments and results are
// handled under the interpreter lock; the engine passes run without it.
#include "py/bind/nb.h"

#include <arrow/api.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "py/bind/args.h"
#include "py/eda/common.h"
#include "py/bind/error.h"
#include "gralven/core/units.h"
#include "gralven/eda/models.h"
#include "gralven/util/arrow.h"
#include "gralven/util/text.h"
#include "py/bind/interrupt.h"
#include "py/core/labels.h"
#include "py/bind/module.h"
#include "py/core/table.h"
#include "py/core/units.h"

namespace gralven::py {

namespace {

using namespace eda_frame;

// The result points into the string held by `s`, so the caller's optional must outlive every use
// of the view; an empty optional stays empty.
std::optional<std::string_view> text_view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// --- compare_models -----------------------------------------------------------------

struct Model {
  // Names are not checked for duplicates; a lookup by name takes the first match.
  std::string name;
  // Empty when no unit is found for the grades, which also rules out a common unit for the whole
  // comparison.
  std::optional<std::string> unit;
  std::vector<double> grades;
};

// Builds one Model per entry, in the order of iteration. That order matters: the engine refers to
// models by index, and both the reference and the names in the result are resolved through the
// same positions.
std::vector<Model> read_models(nb::handle model, nb::handle columns, std::size_t n) {
  nb::object items;
  // Anything with an `items` attribute is treated as a mapping, so its (name, grades) pairs are
  // walked in place of its keys. Other objects are iterated as they are.
  if (PyObject_HasAttrString(columns.ptr(), "items")) {
    items = columns.attr("items")();
  } else {
    items = nb::borrow(columns);
  }
  PyObject* it = PyObject_GetIter(items.ptr());
  if (!it) {
    // Only a TypeError, meaning the object cannot be iterated, is replaced by the clearer message
    // below. An exception of another kind raised while making the iterator reaches the caller as
    // it is.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    invalid("columns must be a sequence of names or a dict");
  }
  nb::object iter = nb::steal(it);
  std::vector<Model> out;
  // PyIter_Next returns null both at the end and on failure, so the loop alone cannot tell them
  // apart; the error check after it does. Each item is a new reference, which the steal takes over
  // so that it is released even when a conversion throws.
  while (PyObject* raw = PyIter_Next(iter.ptr())) {
    nb::object item = nb::steal(raw);
    Model m;
    nb::object grades_arg;
    // A bare text plays both parts: it names the model in the result and says which column holds
    // its grades.
    if (PyUnicode_Check(item.ptr())) {
      m.name = to_str(item, "columns");
      grades_arg = item;
    } else {
      if (!PyTuple_Check(item.ptr()) && !PyList_Check(item.ptr())) not_instance(item, "str | tuple[str, object]", "columns");
      // The size is checked before the two fetches below, so indices 0 and 1 exist. A dict entry
      // arrives here as such a two-element tuple.
      if (PySequence_Size(item.ptr()) != 2) raise_type_error("columns: expected a name or a (name, grades) pair");
      m.name = to_str(nb::steal(PySequence_GetItem(item.ptr(), 0)), "columns");
      grades_arg = nb::steal(PySequence_GetItem(item.ptr(), 1));
    }
    // The unit is looked up before the grades become plain doubles, as the vector in `grades` has
    // no place for it.
    m.unit = units::of(grades_arg, model);
    m.grades = per_row(model, grades_arg, n, m.name);
    out.push_back(std::move(m));
  }
  // Without this check, an iterator that raised halfway would pass for a shorter list of models.
  if (PyErr_Occurred()) throw nb::python_error();
  return out;
}

// Grades, block tonnes and category codes are all brought to one entry per block before the engine
// call, and the rows it returns are then spread into parallel columns. Each vector filled from
// `rows` must gain exactly one entry per row, or the columns would no longer line up.
nb::object compare_models(const Bound& b) {
  nb::handle model = b[0], columns_arg = b[1], cutoffs_arg = b[2];
  nb::handle categories_arg = b.get(3, nb::none()), reference_arg = b.get(4, nb::none());
  nb::handle density = b.get(5, nb::none());
  const std::optional<std::string> tonnes = tonnes_unit(model, nb::none(), density);
  auto [n, block] = block_tonnes(model, density);
  const std::vector<Model> models = read_models(model, columns_arg, n);
  // Index 0 makes the first model the default reference. With models a, b and c, the reference "b"
  // gives index 1, and an unknown name is refused.
  std::size_t reference = 0;
  if (!absent(reference_arg)) {
    const std::string name = to_str(reference_arg, "reference");
    auto found = std::find_if(models.begin(), models.end(), [&](const Model& m) { return m.name == name; });
    if (found == models.end()) invalid("reference " + util::quoted(name) + " is not one of the models");
    reference = static_cast<std::size_t>(found - models.begin());
  }
  std::optional<Coding> coding;
  if (!absent(categories_arg)) coding = categories(column(model, categories_arg, "categories"), n);
  std::optional<std::string> common;
  // A common unit exists only if every model has one and all are equal: g/t, g/t and % give none.
  // The emptiness test must come first, since all_of is true for an empty range and front() on an
  // empty vector is undefined.
  if (!models.empty() && std::all_of(models.begin(), models.end(), [&](const Model& m) {
        return m.unit && m.unit == models.front().unit;
      }))
    common = models.front().unit;
  // The common unit is passed along so that cutoffs can be read against the grades; when the
  // models disagree there is none to pass.
  const std::vector<double> cutoffs = units::values(cutoffs_arg, text_view(common), "cutoffs");

  std::vector<eda::Values> grades;
  // Each entry is a view of a Model's own vector, so `models` has to outlive the engine call. The
  // order is kept, which makes an index into `grades` an index into `models` too.
  for (const Model& m : models) grades.emplace_back(m.grades);
  std::optional<std::span<const std::uint32_t>> codes;
  if (coding) codes = std::span<const std::uint32_t>(coding->codes);
  const std::vector<eda::Comparison> rows = unwrap(run_interruptible_locked(
      [&] { return eda::compare_models(grades, codes, eda::Values(block), cutoffs, reference); }));

  std::vector<eda::Tonnage> points;
  std::vector<std::optional<std::uint32_t>> keys;
  std::vector<std::string> names;
  std::vector<double> tonnage_diff, grade_diff, metal_diff;
  for (const eda::Comparison& c : rows) {
    points.push_back(c.point);
    keys.push_back(c.category);
    // `c.model` is a position in the list given to the engine, so it selects the matching name
    // directly.
    names.push_back(models[c.model].name);
    tonnage_diff.push_back(c.tonnage_diff);
    grade_diff.push_back(c.grade_diff);
    metal_diff.push_back(c.metal_diff);
  }
  Columns columns = tonnage_columns(points);
  // The model name goes in as the second of these columns, right after the first one from
  // tonnage_columns. The insertion point is valid only while that function returns at least one
  // column.
  columns.insert(columns.begin() + 1, {"model", util::make_utf8(names)});
  columns.emplace_back("tonnage_diff", nullable(tonnage_diff));
  columns.emplace_back("grade_diff", nullable(grade_diff));
  columns.emplace_back("metal_diff", nullable(metal_diff));
  // The static gives the conditional below an existing vector to refer to when there are no
  // categories.
  static const std::vector<std::string> empty;
  auto out = table("category", coding ? coding->names : empty, keys, columns);
  // These names must match the three columns appended above. They are listed apart because a
  // relative difference carries neither the tonnage unit nor the grade unit.
  static const std::string ratios[] = {"tonnage_diff", "grade_diff", "metal_diff"};
  return wrap_table(units::grade_tonnage(out, text_view(tonnes), text_view(common), ratios));
}

// --- domain_change -------------------------------------------------------------------

nb::object domain_change(const Bound& b) {
  // Both models are first coded against a single list of classes, from the scheme if given and
  // otherwise from the labels themselves. Only then do equal codes mean equal classes, which the
  // engine relies on to tell a change from no change.
  nb::handle data = b.get(6, nb::none());
  nb::handle scheme_arg = b.get(5, nb::none());
  // This points into the Python object rather than copying it; the bound arguments keep that
  // object alive for the whole call. Null means no scheme was given.
  const core::Categories* scheme =
      absent(scheme_arg) ? nullptr : &instance<core::Categories>(scheme_arg, "Categories", "scheme");
  nb::object before = column(data, b[0], "before");
  nb::object after = column(data, b[1], "after");
  std::vector<std::string> names;
  std::vector<std::optional<std::uint32_t>> codes_before, codes_after;
  if (scheme) {
    // The length of `before` sets the number of blocks, and `after` is then coded against that
    // same count. PyObject_Length returns -1 with a Python exception already set, hence the
    // rethrow before the cast to an unsigned size.
    const Py_ssize_t len = PyObject_Length(before.ptr());
    if (len < 0) throw nb::python_error();
    codes_before = scheme_codes(before, *scheme, static_cast<std::size_t>(len));
    codes_after = scheme_codes(after, *scheme, codes_before.size());
    names = scheme->names();
  } else {
    std::vector<std::optional<std::string>> labels = texts(before, "values");
    const std::vector<std::optional<std::string>> later = texts(after, "values");
    const std::size_t count = labels.size();
    // The lengths must agree before the lists are joined, because the codes are later cut apart at
    // `count` and nothing else marks where the second model begins.
    if (later.size() != count)
      invalid("after: expected " + std::to_string(count) + " values, got " + std::to_string(later.size()));
    // Joining the labels makes one set of classes cover both models, including classes found in
    // only one of them. For before = [A, B] and after = [B, C], `count` is 2 and the joined list
    // is [A, B, B, C]: its first two codes go to `before`, the last two to `after`, and B has the
    // same code in both.
    labels.insert(labels.end(), later.begin(), later.end());
    const core::Categories derived =
        unwrap(core::Categories::from_labels(labels, std::nullopt, core::LabelMap{}, 0.0, "other"));
    std::vector<core::Code> all = unwrap(derived.encode(labels));
    codes_before.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count));
    codes_after.assign(all.begin() + static_cast<std::ptrdiff_t>(count), all.end());
    names = derived.names();
  }
  const std::size_t n = codes_before.size();
  // From here on every optional per-block input is read against `n`, the number of coded blocks.
  const OptVector weights = weights_or_volumes(data, b.get(2, nb::none()), n);
  const OptVector density = optional_per_row(data, b.get(3, nb::none()), n, "density");
  OptVector tonnes;
  if (weights && density && weights->size() != density->size()) {
    // Volumes of a model with another block count pair with no density: the
    // engine's check refuses them as it refuses them without a density.
    tonnes = weights;
  } else if (weights && density) {
    // Volume times density gives tonnes per block: 1000 m³ at 2.7 t/m³ is 2700 t. The branch above
    // has already taken the case of unequal sizes, so one index is valid for both vectors.
    tonnes.emplace(weights->size());
    for (std::size_t i = 0; i < weights->size(); ++i) (*tonnes)[i] = (*weights)[i] * (*density)[i];
  } else if (weights) {
    // With only one of the two inputs, that one serves as the weight by itself. With neither,
    // `tonnes` stays empty and the engine is told that there are no weights.
    tonnes = weights;
  } else if (density) {
    tonnes = density;
  }
  const OptVector grades = optional_per_row(data, b.get(4, nb::none()), n, "grades");
  // The class count goes to the engine next to the codes, and the `from` and `to` codes of each
  // row are then used as indices into `names`. The count, the codes and the names must therefore
  // come from the same branch above.
  const std::size_t k = names.size();
  const std::vector<eda::Change> rows = unwrap(run_interruptible_locked([&] {
    return eda::domain_change(codes_before, codes_after, k, view(tonnes), view(grades));
  }));
  std::vector<std::string> from, to;
  std::vector<double> tonnage, mean_grade, metal;
  for (const eda::Change& c : rows) {
    from.push_back(names[c.from]);
    to.push_back(names[c.to]);
    tonnage.push_back(c.tonnage);
    mean_grade.push_back(c.mean_grade);
    metal.push_back(c.metal);
  }
  Columns columns;
  columns.emplace_back("from", util::make_utf8(from));
  columns.emplace_back("to", util::make_utf8(to));
  columns.emplace_back("tonnage", util::make_float64(std::move(tonnage), false));
  // Mean grade and metal are gathered for every row, but mean something only when grades were
  // passed; otherwise the table has just the classes and the tonnage.
  if (grades) {
    columns.emplace_back("mean_grade", nullable(mean_grade));
    columns.emplace_back("metal", util::make_float64(std::move(metal), false));
  }
  return wrap_table(batch(columns, rows.size()));
}

// --- validate_model ---------------------------------------------------------------------

nb::object validate_model(const Bound& b) {
  // Two tables of different length meet here: blocks from `model` and samples from `data`. Each
  // optional input has to be read against its own side, with weights per sample, and density and
  // reference per block.
  nb::handle model = b[0], grade_arg = b[1], data = b[2], values_arg = b[3];
  nb::handle weights_arg = b.get(4, nb::none()), domain_column = b.get(5, nb::none());
  nb::handle density = b.get(6, nb::none()), reference_arg = b.get(7, nb::none());
  const std::optional<std::string> tonnes = tonnes_unit(model, nb::none(), density);
  const std::optional<std::string> grade_unit = units::of(grade_arg, model);
  const std::optional<std::string> value_unit = units::of(values_arg, data);
  // The factor turns sample values into the unit of the block grades. Samples in % beside blocks
  // in g/t give 10000, so 1.2 % becomes 12000 g/t. It stays 1 when either unit is unknown, and the
  // numbers are then compared as they stand.
  double factor = 1.0;
  if (grade_unit && value_unit) {
    auto c = core::units::conversion(*value_unit, *grade_unit);
    // Two known units without a conversion between them, such as a mass and a length, stop the
    // call; comparing the raw numbers would give meaningless ratios.
    if (!c) invalid(c.error().message());
    factor = *c;
  }
  // The block unit wins because the samples have been converted to it. The unit of the samples is
  // used only when the blocks have none.
  const std::optional<std::string> unit = grade_unit ? grade_unit : value_unit;
  auto [blocks, tonnage] = block_tonnes(model, density);
  const std::vector<double> grades = per_row(model, grade_arg, blocks, "grade");
  std::vector<double> values = floats(column(data, values_arg, "values"), "values");
  // The scaling must come before the engine call: a factor f left out would shift the sample mean
  // by f and the sample variance by f squared, and every ratio against them would be off.
  for (double& v : values) v *= factor;
  const OptVector weights = optional_per_row(data, weights_arg, values.size(), "weights");
  const OptVector reference = optional_per_row(model, reference_arg, blocks, "reference");

  std::vector<std::string> labels;
  std::optional<std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>> codes;
  if (!absent(domain_column)) {
    // One argument is resolved into two label sources, the first read against the blocks and the
    // second against the samples.
    auto [first, second] = pair(model, data, domain_column, "domain_column");
    const std::optional<Holes> on_model = holes(first, blocks);
    const std::optional<Holes> on_data = holes(second, values.size());
    if (!on_model || !on_data) invalid("domain_column must be a column name or a pair");
    // The domain list is the sorted union of both sides, so a domain present only in the model or
    // only in the data still gets a code. Sorting first is required twice over: unique removes
    // only neighbouring duplicates, and the lookup below is a binary search.
    labels = on_model->texts;
    labels.insert(labels.end(), on_data->texts.begin(), on_data->texts.end());
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    auto code = [&](const Holes& h) {
      std::vector<std::uint32_t> out;
      out.reserve(h.texts.size());
      // Every text was put into `labels` above, so lower_bound lands on an exact match and its
      // offset is the code. With [ox, su] on the model and [su, tr] on the data, the labels are
      // [ox, su, tr], and su is 1 on both sides.
      for (const std::string& t : h.texts)
        out.push_back(static_cast<std::uint32_t>(std::lower_bound(labels.begin(), labels.end(), t) -
                                                 labels.begin()));
      return out;
    };
    std::vector<std::uint32_t> model_codes = code(*on_model);
    codes.emplace(std::move(model_codes), code(*on_data));
  }
  // The order is tied to the result: quantiles[0], [1] and [2] are read below as P10, P50 and P90.
  // Changing a probability means changing those reads and the column names with it.
  static const std::vector<double> kProbabilities = {0.1, 0.5, 0.9};
  std::optional<eda::DomainPair> domains;
  // The pair holds views of the two vectors in `codes`, which must stay untouched until validation
  // is done.
  if (codes) domains.emplace(codes->first, codes->second);
  const std::vector<eda::Validation> rows = unwrap(run_interruptible_locked([&] {
    return eda::validate_model(grades, values, view(weights), domains, tonnage, view(reference),
                               kProbabilities);
  }));

  // Indexed by the numeric value of `v.source`, so the texts have to stand in the order of that
  // enum. A new enumerator needs a new entry here, or the lookup reads past the end.
  static const char* kSources[] = {"naive", "declustered", "model", "reference"};
  std::vector<std::optional<std::uint32_t>> keys;
  std::vector<std::string> source;
  std::vector<std::uint64_t> n;
  std::vector<double> tonnage_col, mean, variance, cv, p10, p50, p90, mean_diff, variance_ratio;
  for (const eda::Validation& v : rows) {
    // The key is optional: a row without a domain covers all of them together, and the rest index
    // `labels`.
    keys.push_back(v.domain);
    source.emplace_back(kSources[static_cast<int>(v.source)]);
    n.push_back(v.summary.n);
    tonnage_col.push_back(v.tonnage);
    mean.push_back(v.summary.mean);
    variance.push_back(v.summary.variance);
    cv.push_back(v.summary.cv);
    p10.push_back(v.summary.quantiles[0]);
    p50.push_back(v.summary.quantiles[1]);
    p90.push_back(v.summary.quantiles[2]);
    mean_diff.push_back(v.mean_diff);
    variance_ratio.push_back(v.variance_ratio);
  }
  // These names are more than headings: the unit labels below find their columns by the same
  // texts, so a renamed column must be renamed in both places.
  Columns columns;
  columns.emplace_back("source", util::make_utf8(source));
  columns.emplace_back("n", util::make_uint64(std::move(n)));
  columns.emplace_back("tonnage", nullable(tonnage_col));
  columns.emplace_back("mean", nullable(mean));
  columns.emplace_back("variance", nullable(variance));
  columns.emplace_back("cv", nullable(cv));
  columns.emplace_back("P10", nullable(p10));
  columns.emplace_back("P50", nullable(p50));
  columns.emplace_back("P90", nullable(p90));
  columns.emplace_back("mean_diff", nullable(mean_diff));
  columns.emplace_back("variance_ratio", nullable(variance_ratio));
  auto out = table("domain", labels, keys, columns);
  const std::optional<std::string> ratio = std::string("ratio");
  // A variance is in squared units, while the coefficient of variation, the mean difference and
  // the variance ratio are quotients in which the unit cancels.
  const std::pair<std::string, std::optional<std::string>> unit_labels[] = {
      {"mean", unit},  {"variance", units::squared(text_view(unit))},
      {"cv", ratio},   {"P10", unit},
      {"P50", unit},   {"P90", unit},
      {"mean_diff", ratio}, {"variance_ratio", ratio}};
  out = units::label(out, unit_labels);
  // No grade unit is passed here, as the grade statistics were labelled by name just above; what
  // remains is the unit of the tonnage.
  return wrap_table(units::grade_tonnage(out, text_view(tonnes), std::nullopt, {}));
}

}  // namespace

void bind_compare_models(nb::module_& m) {
  // compare_models reads its arguments by position in this list: categories is 3, reference 4 and
  // density 5.
  static const Signature sig = Signature("compare_models")
                                   .positional("model")
                                   .positional("columns")
                                   .positional("cutoffs")
                                   .keyword_only("categories", "None")
                                   .keyword_only("reference", "None")
                                   .keyword_only("density", "None")
                                   .returns("Table");
  static const std::string text = sig.text();
  // The lambda binds the Python arguments to the signature on each call. `sig` and `text` are
  // static since both are still needed after registration: `sig` by the lambda, and the characters
  // of `text` through a bare pointer.
  add_function(
      m, "compare_models", [](nb::args a, nb::kwargs k) { return compare_models(sig.bind(a, k)); },
      nb::sig(text.c_str()),
      "Grade-tonnage points of several grade models of the same blocks, each with\n"
      "its relative difference from a reference model.\n\n"
      "model: a BlockModel; each block weighs volume × density tonnes.\n"
      "columns: column names of `model`, or a dict (or pairs) of model name to a\n"
      "column name or the grades themselves.\n"
      "cutoffs: cutoff grades, numbers or texts such as '0.5 g/t'.\n"
      "categories: category of each block, or its column in `model`.\n"
      "reference: the name of the model compared with; default the first.\n"
      "density: block densities: a number, quantity text, array or column name.");
}

void bind_domain_change(nb::module_& m) {
  // The positions run from before at 0 to scheme at 5 and data at 6. domain_change reads the last
  // two first, because the others are interpreted through them.
  static const Signature sig = Signature("domain_change")
                                   .positional("before")
                                   .positional("after")
                                   .keyword_only("weights", "None")
                                   .keyword_only("density", "None")
                                   .keyword_only("grades", "None")
                                   .keyword_only("scheme", "None")
                                   .keyword_only("data", "None")
                                   .returns("Table");
  static const std::string text = sig.text();
  add_function(
      m, "domain_change", [](nb::args a, nb::kwargs k) { return domain_change(sig.bind(a, k)); },
      nb::sig(text.c_str()),
      "Tonnage (and with grades, metal and mean grade) moving between the classes\n"
      "of two categorical models of the same blocks: one row per ordered pair of\n"
      "classes, unchanged tonnage on the rows whose two classes are equal.\n\n"
      "before, after: class of each block, or column names of `data`; a null or\n"
      "NaN class leaves the block out.\n"
      "weights: block volumes (default those of a BlockModel `data`).\n"
      "density, grades: per block, or column names of `data`.\n"
      "scheme: a Categories object giving the names and order of the classes.");
}

void bind_validate_model(nb::module_& m) {
  // weights is position 4, domain_column 5, density 6 and reference 7 in validate_model, which
  // depends on this order.
  static const Signature sig = Signature("validate_model")
                                   .positional("model")
                                   .positional("grade")
                                   .positional("data")
                                   .positional("values")
                                   .keyword_only("weights", "None")
                                   .keyword_only("domain_column", "None")
                                   .keyword_only("density", "None")
                                   .keyword_only("reference", "None")
                                   .returns("Table");
  static const std::string text = sig.text();
  add_function(
      m, "validate_model", [](nb::args a, nb::kwargs k) { return validate_model(sig.bind(a, k)); },
      nb::sig(text.c_str()),
      "Statistics of a block model beside those of its samples, per domain and\n"
      "over all: naive and declustered data, tonnage-weighted model (and\n"
      "reference) grades, with each mean relative to the data mean and each\n"
      "variance relative to the data variance.\n\n"
      "model: a BlockModel; grade: a column name or one value per block.\n"
      "data: the samples; values: a column name of `data` or the sample grades.\n"
      "weights: declustering weights of the samples.\n"
      "domain_column: a column name for both, or a (model, data) pair.\n"
      "density: block density; reference: other grades on the same blocks.");
}

}  // namespace gralven::py
