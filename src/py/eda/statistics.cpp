// The EDA functions of the module: weighted statistics, grade-tonnage
// curves, swath profiles and correlation matrices. Each reads its arguments,
// calls the eda engine and builds its result on the calling thread with the
// interpreter lock held; the engine calls are single passes over the rows.
#include "py/eda/common.h"

#include "py/bind/nb.h"

#include <arrow/api.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "py/bind/args.h"
#include "py/core/labels.h"
#include "gralven/util/text.h"
#include "py/bind/routines.h"
#include "py/core/block_model.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "gralven/util/arrow.h"
#include "py/bind/module.h"
#include "py/core/table.h"
#include "py/core/units.h"

namespace gralven::py {

namespace eda_frame {

namespace {

}  // namespace

// An empty result means there are no volumes to weight by, either because data is absent or
// because it is not a BlockModel; callers then pass no weights to the engine.
OptVector volumes(nb::handle data) {
  if (absent(data)) return std::nullopt;
  if (const core::BlockModel* model = block_model_of(data)) return model->volumes();
  return std::nullopt;
}

// Explicit weights win even when data is a BlockModel; the volumes are the fallback. tonnes_unit
// makes the same choice for the unit, so the two must change together or numbers and unit would
// disagree.
OptVector weights_or_volumes(nb::handle data, nb::handle weights, std::size_t n) {
  if (!absent(weights)) return per_row(data, weights, n, "weights");
  return volumes(data);
}

// Absence is passed on as an empty optional instead of a vector of ones, leaving the default to
// the engine.
OptVector optional_per_row(nb::handle data, nb::handle value, std::size_t n, std::string_view name) {
  if (absent(value)) return std::nullopt;
  return per_row(data, value, n, name);
}

// Codes labels as indices into a sorted list of distinct names: "b", "a", "b" gives the names a, b
// and the codes 1, 0, 1. The result has one code per row, and n must match the number of labels.
Coding categories(nb::handle labels, std::size_t n) {
  static constexpr const char* kUnreadable = "categories must be a 1-D sequence of labels";
  nb::object list;
  try {
    nb::object numpy = nb::module_::import_("numpy");
    // A null handle cannot be handed to Python, so it is replaced by None, which then fails the
    // list check below like other input that is not 1-D.
    nb::handle source = labels.is_valid() ? labels : nb::none();
    // NumPy turns numbers and other labels into text, so the integer 10 becomes "10" and sorts as
    // text. A scalar comes back from tolist as a bare string, not a list, and a 2-D input as
    // nested lists; the checks below refuse both.
    list = numpy.attr("asarray")(source).attr("astype")("str").attr("tolist")();
  } catch (const nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    invalid(kUnreadable);
  }
  if (!PyList_Check(list.ptr()) || static_cast<std::size_t>(PyList_GET_SIZE(list.ptr())) != n)
    invalid(kUnreadable);
  std::vector<std::string> texts;
  texts.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A borrowed reference, good for as long as list holds the item, which it does throughout the
    // loop.
    PyObject* item = PyList_GET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i));
    if (!PyUnicode_Check(item)) invalid(kUnreadable);
    Py_ssize_t size = 0;
    // The buffer belongs to the string object and is copied into texts at once. Passing the size
    // keeps labels with embedded null characters whole. A string that has no UTF-8 form, such as
    // one with a lone surrogate, returns null and its Python error is raised.
    const char* p = PyUnicode_AsUTF8AndSize(item, &size);
    if (!p) throw nb::python_error();
    texts.emplace_back(p, static_cast<std::size_t>(size));
  }
  Coding c;
  // A copy, because texts must keep the row order for the coding step while names is sorted and
  // shortened.
  c.names = texts;
  // std::string compares as unsigned bytes, so this is byte order ("10" < "9").
  std::sort(c.names.begin(), c.names.end());
  // unique removes only adjacent duplicates, so it depends on the sort just before it.
  c.names.erase(std::unique(c.names.begin(), c.names.end()), c.names.end());
  c.codes.reserve(n);
  // Each text is present in names, which was built from the same texts, so the lower bound is an
  // exact match and needs no check for a missing label.
  for (const std::string& t : texts)
    c.codes.push_back(static_cast<std::uint32_t>(
        std::lower_bound(c.names.begin(), c.names.end(), t) - c.names.begin()));
  return c;
}

// Infinities become NaN as well, so a column built here has a single mark for a value that does
// not exist. The work is done on a copy and the caller's vector stays as it was.
ArrayPtr nullable(const std::vector<double>& values) {
  std::vector<double> copy(values);
  for (double& v : copy)
    if (!std::isfinite(v)) v = std::numeric_limits<double>::quiet_NaN();
  return util::make_float64(std::move(copy), true);
}

// Builds the record batch behind the tables here and in the spacing curve. The row count is passed
// in rather than taken from the first column, so a batch without columns still has a defined
// length and any column of another length is refused by name.
std::shared_ptr<arrow::RecordBatch> batch(const Columns& columns, std::size_t rows) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (const auto& [name, array] : columns) {
    if (static_cast<std::size_t>(array->length()) != rows)
      invalid(arrow::Status::Invalid("column ", name, " has ", array->length(),
                                     " rows, expected ", rows)
                  .message());
    // Nullability follows the data: a field is marked nullable only when its array holds a null
    // now, so the schema of one function can differ between calls.
    fields.push_back(arrow::field(name, array->type(), array->null_count() > 0));
    arrays.push_back(array);
  }
  auto out = arrow::RecordBatch::Make(arrow::schema(std::move(fields)),
                                      static_cast<std::int64_t>(rows), std::move(arrays));
  if (arrow::Status st = out->Validate(); !st.ok()) invalid(st.message());
  return out;
}

// Puts a label column named key in front of the value columns. A row without a code is the total
// and is labelled "all". Codes index names without a range check, so they must come from the same
// coding as names.
std::shared_ptr<arrow::RecordBatch> table(const std::string& key,
                                          const std::vector<std::string>& names,
                                          const std::vector<std::optional<std::uint32_t>>& codes,
                                          const Columns& columns) {
  std::vector<std::string> labels;
  labels.reserve(codes.size());
  for (const auto& code : codes) labels.push_back(code ? names[*code] : "all");
  Columns all;
  all.reserve(columns.size() + 1);
  all.emplace_back(key, util::make_utf8(labels));
  // The arrays are held by shared pointers, so this copies the list of columns and not their
  // values.
  all.insert(all.end(), columns.begin(), columns.end());
  return batch(all, codes.size());
}

// Composes the unit of weights x density as text, to be parsed by the units code. With lengths in
// m and a density in t/m^3 the result is ((m)^3)*(t/m^3). The brackets keep a compound unit
// together when it is raised to a power or multiplied.
std::optional<std::string> tonnes_unit(nb::handle data, nb::handle weights, nb::handle density) {
  std::optional<std::string> volume;
  // Weights without a unit leave the volume unit empty even for a BlockModel, since the volumes
  // are then not the weights in use.
  if (!absent(weights)) {
    volume = units::of(weights, data);
  } else if (!absent(data) && block_model_of(data)) {
    if (auto length = units::length_of(data)) volume = "(" + *length + ")^3";
  }
  // Both factors need a unit. If either is missing there is no tonnes unit, and the callers pass
  // that on as an empty optional.
  if (absent(density) || !volume) return std::nullopt;
  const std::optional<std::string> per_volume = units::of(density, data);
  if (!per_volume) return std::nullopt;
  return "(" + *volume + ")*(" + *per_volume + ")";
}

// Returns the number of blocks and one value per block: volume x density, or the bare volume when
// density is absent. A block of 1000 with density 2.5 gives 2500. The product is written into the
// local vector, so the model's own volumes are untouched.
std::pair<std::size_t, std::vector<double>> block_tonnes(nb::handle model, nb::handle density) {
  OptVector v = volumes(model);
  if (!v) invalid("model must be a BlockModel");
  const std::size_t n = v->size();
  if (!absent(density)) {
    const std::vector<double> d = per_row(model, density, n, "density");
    for (std::size_t i = 0; i < n; ++i) (*v)[i] *= d[i];
  }
  return {n, std::move(*v)};
}

Columns tonnage_columns(const std::vector<eda::Tonnage>& rows) {
  std::vector<double> cutoff, tonnage, mean_grade, metal;
  for (const eda::Tonnage& t : rows) {
    cutoff.push_back(t.cutoff);
    tonnage.push_back(t.tonnage);
    mean_grade.push_back(t.mean_grade);
    metal.push_back(t.metal);
  }
  Columns out;
  // The cutoff skips nullable on purpose of its meaning: a cutoff of -inf is a valid request for
  // everything, and nullable would turn it into NaN.
  out.emplace_back("cutoff", util::make_float64(std::move(cutoff), false));
  out.emplace_back("tonnage", nullable(tonnage));
  out.emplace_back("mean_grade", nullable(mean_grade));
  out.emplace_back("metal", nullable(metal));
  return out;
}

}  // namespace eda_frame

namespace {

using namespace eda_frame;

// The text kQuantiles in bind_eda shows these same numbers to the user and has to be changed with
// them.
const std::vector<double> kDefaultQuantiles = {0.1, 0.25, 0.5, 0.75, 0.9};

}  // namespace

namespace eda_frame {

// Takes pointers so that callers need not copy summaries; the summaries must outlive the call.
// Each one must hold at least as many quantiles as probs has entries, in the same order, because
// they are read by index without a check.
Columns summary_columns(std::span<const eda::Summary* const> rows, std::span<const double> probs) {
  std::vector<std::uint64_t> n;
  std::vector<double> mean, variance, sd, cv, min, max;
  std::vector<std::vector<double>> quantiles(probs.size());
  for (const eda::Summary* s : rows) {
    n.push_back(s->n);
    mean.push_back(s->mean);
    variance.push_back(s->variance);
    sd.push_back(s->std);
    cv.push_back(s->cv);
    min.push_back(s->min);
    max.push_back(s->max);
    for (std::size_t k = 0; k < probs.size(); ++k) quantiles[k].push_back(s->quantiles[k]);
  }
  Columns columns;
  columns.emplace_back("n", util::make_uint64(std::move(n)));
  columns.emplace_back("mean", nullable(mean));
  columns.emplace_back("variance", nullable(variance));
  columns.emplace_back("std", nullable(sd));
  columns.emplace_back("cv", nullable(cv));
  columns.emplace_back("min", nullable(min));
  columns.emplace_back("max", nullable(max));
  for (std::size_t k = 0; k < probs.size(); ++k)
    columns.emplace_back(eda::quantile_name(probs[k]), nullable(quantiles[k]));
  return columns;
}

// Reads classes either as numeric codes of the scheme or as its labels, and gives one optional
// code per row, empty where the class is missing. Numbers are tried first; labels are the fallback
// when the conversion to floats raises.
std::vector<std::optional<std::uint32_t>> scheme_codes(nb::handle classes,
                                                       const core::Categories& scheme,
                                                       std::size_t n) {
  std::vector<std::optional<std::uint32_t>> codes;
  std::optional<std::vector<double>> numbers;
  try {
    numbers = floats(classes, "classes");
  } catch (const nb::python_error& e) {
    // An ordinary exception here only says that the classes are not numbers, so it is dropped and
    // the label branch takes over. An interrupt is not an ordinary exception and is raised again.
    if (!e.matches(PyExc_Exception)) throw;
  }
  if (numbers) {
    const auto size = static_cast<double>(scheme.size());
    codes.reserve(numbers->size());
    for (double v : *numbers) {
      if (std::isnan(v)) {
        codes.emplace_back();
      } else if (v >= 0 && v < size && std::floor(v) == v) {
        // The range test has to come before this cast, because converting a double outside the
        // range of the integer type is undefined behaviour.
        codes.emplace_back(static_cast<std::uint32_t>(v));
      } else {
        invalid(util::message_number(v) + " is not a code of the scheme");
      }
    }
  } else {
    const std::vector<std::optional<std::string>> labels = texts(classes, "values");
    for (const auto& c : unwrap(scheme.encode(labels))) codes.push_back(c);
  }
  // Checked after both branches, so numbers and labels obey the same length rule and callers can
  // index the codes by row.
  if (codes.size() != n)
    invalid("classes: expected " + std::to_string(n) + " values, got " + std::to_string(codes.size()));
  return codes;
}

std::vector<double> probabilities(nb::handle v, const std::vector<double>& fallback) {
  // A null handle stands for an argument that was not given. An explicit None is a valid handle,
  // so it does not select the fallback and goes on to the sequence reader.
  if (!v.is_valid()) return fallback;
  return sequence_of(v, "quantiles", "Sequence[float]", to_float);
}

}  // namespace eda_frame

namespace {

// The qualified name is required: inside this unnamed namespace the one-argument function hides
// the two-argument one brought in by the using directive.
std::vector<double> probabilities(nb::handle v) { return eda_frame::probabilities(v, kDefaultQuantiles); }

nb::object wrap(std::shared_ptr<arrow::RecordBatch> b) { return wrap_table(std::move(b)); }

// --- describe, describe_by -------------------------------------------------------------

nb::object describe(const Bound& b) {
  const std::vector<double> probs = probabilities(b[2]);
  // Fetched before the values, because values and weights may be names of columns that are looked
  // up in data.
  nb::handle data = b.get(3, nb::none());
  const std::vector<double> values = floats(column(data, b[0], "values"), "values");
  const OptVector weights = weights_or_volumes(data, b.get(1, nb::none()), values.size());
  const eda::Summary s = unwrap(eda::describe(values, view(weights), probs));
  nb::dict out;
  // The unsigned constructor keeps the full range of the count. It returns a new reference, which
  // steal takes over without adding another.
  out["n"] = nb::steal(PyLong_FromUnsignedLongLong(s.n));
  out["mean"] = nb::float_(s.mean);
  out["variance"] = nb::float_(s.variance);
  out["std"] = nb::float_(s.std);
  out["cv"] = nb::float_(s.cv);
  out["min"] = nb::float_(s.min);
  out["max"] = nb::float_(s.max);
  // Quantile keys come after the fixed ones, in the order asked for. The dict takes the engine's
  // numbers as they are, without the step in nullable that turns infinities into NaN.
  for (std::size_t k = 0; k < probs.size(); ++k)
    out[nb::str(eda::quantile_name(probs[k]).c_str())] = nb::float_(s.quantiles[k]);
  return out;
}

nb::object describe_by(const Bound& b) {
  const std::vector<double> probs = probabilities(b[3]);
  nb::handle data = b.get(4, nb::none());
  const std::vector<double> values = floats(column(data, b[0], "values"), "values");
  const Coding coding = categories(column(data, b[1], "categories"), values.size());
  const OptVector weights = weights_or_volumes(data, b.get(2, nb::none()), values.size());
  // Owns the summaries that the pointers below refer to, so it has to live until summary_columns
  // has returned.
  const auto rows = unwrap(eda::describe_by(values, coding.codes, view(weights), probs));

  std::vector<std::optional<std::uint32_t>> codes;
  std::vector<const eda::Summary*> summaries;
  // Binding by reference matters here: with a copy per iteration, the address of s would dangle as
  // soon as the loop moved on.
  for (const auto& [code, s] : rows) {
    codes.push_back(code);
    summaries.push_back(&s);
  }
  return wrap(table("category", coding.names, codes, summary_columns(summaries, probs)));
}

// --- grade_tonnage -----------------------------------------------------------------------

nb::object grade_tonnage(const Bound& b) {
  nb::handle values_arg = b[0], cutoffs_arg = b[1];
  nb::handle weights_arg = b.get(2, nb::none()), density_arg = b.get(3, nb::none());
  nb::handle categories_arg = b.get(4, nb::none()), data = b.get(5, nb::none());
  // Units are taken from the original arguments, since the vectors read below are plain doubles
  // and carry none.
  const std::optional<std::string> value_unit = units::of(values_arg, data);
  const std::optional<std::string> tonnes = tonnes_unit(data, weights_arg, density_arg);
  const std::vector<double> values = floats(column(data, values_arg, "values"), "values");
  const std::size_t n = values.size();
  const OptVector weights = weights_or_volumes(data, weights_arg, n);
  const OptVector density = optional_per_row(data, density_arg, n, "density");
  // A view into value_unit, which must stay alive and unchanged until the final call that labels
  // the table.
  const std::optional<std::string_view> unit_view =
      value_unit ? std::optional<std::string_view>(*value_unit) : std::nullopt;
  // The cutoffs are read against the unit of the values, so both reach the engine as plain numbers
  // on the same scale.
  const std::vector<double> cutoffs = units::values(cutoffs_arg, unit_view, "cutoffs");

  std::vector<std::optional<std::uint32_t>> codes;
  std::vector<eda::Tonnage> rows;
  // Lays the curves of all groups end to end in two parallel vectors. The code is repeated for
  // each row of its curve, so a group with three cutoffs adds its code three times; table relies
  // on codes and rows having equal length.
  auto flatten = [&](const eda::GroupRows<eda::Curve>& groups) {
    for (const auto& [code, curve] : groups)
      for (const eda::Tonnage& t : curve) {
        codes.push_back(code);
        rows.push_back(t);
      }
  };
  std::shared_ptr<arrow::RecordBatch> out;
  if (!absent(categories_arg)) {
    const Coding coding = categories(column(data, categories_arg, "categories"), n);
    flatten(unwrap(eda::grade_tonnage_by(values, coding.codes, view(weights), view(density), cutoffs)));
    out = table("category", coding.names, codes, tonnage_columns(rows));
  } else {
    // Without categories the single curve is wrapped as one group with no code, so the same
    // flattening serves both cases. The codes are then ignored and the table gets no category
    // column.
    eda::GroupRows<eda::Curve> one;
    one.emplace_back(std::nullopt,
                     unwrap(eda::grade_tonnage(values, view(weights), view(density), cutoffs)));
    flatten(one);
    out = batch(tonnage_columns(rows), rows.size());
  }
  const std::optional<std::string_view> tonnes_view =
      tonnes ? std::optional<std::string_view>(*tonnes) : std::nullopt;
  // Units go on last, after the table is complete, because the tonnage unit is chosen from the
  // size of the finished numbers.
  return wrap(units::grade_tonnage(out, tonnes_view, unit_view, {}));
}

// --- swath -----------------------------------------------------------------------------------

nb::object swath(const Bound& b) {
  // coords plays two parts: it gives the positions, and it is also the source for column names,
  // block volumes and units that the other functions take from data.
  nb::handle coords = b[0], values_arg = b[1], width_arg = b[2];
  nb::handle azimuth = b.get(3, nb::none()), axis = b.get(4, nb::none());
  nb::handle weights_arg = b.get(5, nb::none()), density_arg = b.get(6, nb::none());
  // The two flags are equal when both options are given and when neither is, so one comparison
  // refuses both mistakes.
  if (absent(azimuth) == absent(axis)) invalid("give one of azimuth or axis");
  eda::SwathDirection direction;
  if (!absent(azimuth)) {
    direction = eda::SwathDirection::of_azimuth(to_float(azimuth, "azimuth"));
  } else {
    const std::string a = to_str(axis, "axis");
    // Names are matched exactly, so an upper-case "X" is refused. The number passed on is the
    // index of the coordinate in a point.
    if (a == "x") direction = eda::SwathDirection::of_axis(0);
    else if (a == "y") direction = eda::SwathDirection::of_axis(1);
    else if (a == "z") direction = eda::SwathDirection::of_axis(2);
    else invalid("axis must be 'x', 'y' or 'z'");
  }
  const std::optional<std::string> value_unit = units::of(values_arg, coords);
  const std::optional<std::string> tonnes = tonnes_unit(coords, weights_arg, density_arg);
  const std::optional<std::string> length = units::length_of(coords);
  const std::optional<std::string_view> length_view =
      length ? std::optional<std::string_view>(*length) : std::nullopt;
  // Must end up in the same unit as the coordinates, because positions are divided into slices by
  // this number. With a width of 50, position 120 falls in slice 2, from 100 to 150, whose centre
  // is 125.
  const double width = units::Quantity::from(width_arg, "width").to("width", length_view);
  const std::vector<double> values = floats(column(coords, values_arg, "values"), "values");
  const std::size_t n = values.size();
  const OptVector weights = weights_or_volumes(coords, weights_arg, n);
  const OptVector density = optional_per_row(coords, density_arg, n, "density");
  const std::vector<core::Point3> points = coords_arg(coords);
  std::vector<std::array<double, 3>> xyz;
  xyz.reserve(points.size());
  // The engine takes plain arrays of three doubles, so the points are copied over one by one in
  // the same order, which keeps row i of xyz matched to values[i].
  for (const auto& p : points) xyz.push_back({p[0], p[1], p[2]});
  // Not const, so that its vectors can be moved into the Arrow arrays below without copying.
  eda::Profile p =
      unwrap(eda::swath(xyz, values, view(weights), width, view(density), direction));

  // Read before p.center is moved from. Taken afterwards, the size could be 0 and batch would
  // refuse the filled columns.
  const std::size_t rows = p.center.size();
  Columns columns;
  columns.emplace_back("center", util::make_float64(std::move(p.center), false));
  columns.emplace_back("n", util::make_uint64(std::move(p.n)));
  columns.emplace_back("mean", util::make_float64(std::move(p.mean), false));
  columns.emplace_back("tonnage", util::make_float64(std::move(p.tonnage), false));
  columns.emplace_back("metal", util::make_float64(std::move(p.metal), false));
  auto out = batch(columns, rows);
  // Only the centre and the mean get their unit directly; tonnage and metal are left to the last
  // call, which also picks their scale.
  const std::pair<std::string, std::optional<std::string>> labels[] = {{"center", length},
                                                                       {"mean", value_unit}};
  out = units::label(out, labels);
  const std::optional<std::string_view> unit_view =
      value_unit ? std::optional<std::string_view>(*value_unit) : std::nullopt;
  const std::optional<std::string_view> tonnes_view =
      tonnes ? std::optional<std::string_view>(*tonnes) : std::nullopt;
  return wrap(units::grade_tonnage(out, tonnes_view, unit_view, {}));
}

// --- correlation ---------------------------------------------------------------------------

nb::object square_matrix(std::vector<double> flat, std::size_t d) {
  // The flat matrix is row by row: with d = 3, row 1 takes elements 3 up to but not including 6.
  // The caller must supply d * d values, as the iterators are not checked.
  Rows rows(d);
  for (std::size_t i = 0; i < d; ++i)
    rows[i].assign(flat.begin() + static_cast<std::ptrdiff_t>(i * d),
                   flat.begin() + static_cast<std::ptrdiff_t>((i + 1) * d));
  // Zero rows carry no column count, so the empty case is built explicitly as a 0 x 0 array and
  // the result keeps its two dimensions.
  if (d == 0) return nb::module_::import_("numpy").attr("zeros")(nb::make_tuple(0, 0));
  return array2(rows);
}

// The column names of `data`, or none when it has no names to give.
std::optional<std::vector<std::string>> names_of(nb::handle data) {
  try {
    // A failure here is an answer, not an error: correlation then reads data as a plain matrix.
    // Interrupts are still passed on.
    return column_names(data);
  } catch (const nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return std::nullopt;
  }
}

nb::object correlation(const Bound& b) {
  nb::handle data = b[0];
  // An explicit list decides which variables enter and in what order. That order is also the order
  // of rows and columns in the result, which itself carries no names.
  const std::optional<std::vector<std::string>> columns =
      absent(b[1]) ? std::nullopt
                   : std::optional(sequence_of(b[1], "columns", "Sequence[str]", to_str));
  eda::Method method = eda::Method::pearson;
  if (b.given(3)) {
    const std::string m = to_str(b[3], "method");
    if (m == "pearson") method = eda::Method::pearson;
    else if (m == "spearman") method = eda::Method::spearman;
    else if (m == "covariance") method = eda::Method::covariance;
    else invalid("method must be 'pearson', 'spearman' or 'covariance'");
  }
  std::vector<std::vector<double>> variables;
  // Each column is read under its own name, so an error about its content can point to the column
  // concerned.
  auto read_named = [&](const std::vector<std::string>& names) {
    for (const std::string& name : names) variables.push_back(floats(named(data, name, "columns"), name));
  };
  if (columns) {
    read_named(*columns);
  } else if (auto names = names_of(data)) {
    read_named(*names);
  } else {
    const Rows r = rows(data, "data");
    const std::size_t d = r.empty() ? 0 : r[0].size();
    // The engine wants one vector per variable while a matrix arrives as rows, so it is
    // transposed: 4 rows of 2 columns become 2 vectors of 4. Data without rows has no variables
    // and ends in the 0 x 0 result.
    variables.assign(d, std::vector<double>(r.size()));
    for (std::size_t i = 0; i < r.size(); ++i)
      for (std::size_t j = 0; j < d; ++j) variables[j][i] = r[i][j];
  }
  // Unlike describe and grade_tonnage, the volumes of a BlockModel are not used by default here;
  // without weights the engine gets none.
  OptVector weights;
  if (!absent(b[2])) weights = floats(column(data, b[2], "weights"), "weights");
  std::vector<double> matrix = unwrap(eda::correlation(variables, view(weights), method));
  // The dimension is the number of variables actually read, so it holds for all three ways of
  // choosing them.
  return square_matrix(std::move(matrix), variables.size());
}

}  // namespace

// Registers the functions above and calls the binders of the other EDA functions, among them the
// three spacing ones. A new function of the group needs its binder called from here to appear in
// the module.
void bind_eda(nb::module_& m) {
  // Display text for the signatures only; the numbers in use are those of kDefaultQuantiles.
  static const std::string kQuantiles = "[0.1, 0.25, 0.5, 0.75, 0.9]";
  // The signatures are static because the registered lambdas capture nothing and reach them on
  // each call, long after this function has returned.
  static const Signature describe_sig = Signature("describe")
                                            .positional("values")
                                            .keyword_only("weights", "None")
                                            .keyword_only("quantiles", kQuantiles)
                                            .keyword_only("data", "None")
                                            .returns("dict");
  // Declaration order is the index order in describe_by: categories is b[1], which moves quantiles
  // to 3 and data to 4, one further than in describe.
  static const Signature describe_by_sig = Signature("describe_by")
                                               .positional("values")
                                               .positional("categories")
                                               .keyword_only("weights", "None")
                                               .keyword_only("quantiles", kQuantiles)
                                               .keyword_only("data", "None")
                                               .returns("Table");
  // grade_tonnage reads these by position, from values at 0 to data at 5, so a new parameter is
  // least disruptive at the end.
  static const Signature grade_tonnage_sig = Signature("grade_tonnage")
                                                 .positional("values")
                                                 .positional("cutoffs")
                                                 .keyword_only("weights", "None")
                                                 .keyword_only("density", "None")
                                                 .keyword_only("categories", "None")
                                                 .keyword_only("data", "None")
                                                 .returns("Table");
  // There is no data parameter, since coords takes that role. azimuth and axis both default to
  // None, yet exactly one must be given; swath checks that itself.
  static const Signature swath_sig = Signature("swath")
                                         .positional("coords")
                                         .positional("values")
                                         .positional("width")
                                         .keyword_only("azimuth", "None")
                                         .keyword_only("axis", "None")
                                         .keyword_only("weights", "None")
                                         .keyword_only("density", "None")
                                         .returns("Table");
  // The three options sit at indices 1 to 3. The method text shown here has to agree with the
  // initial value set in correlation.
  static const Signature correlation_sig = Signature("correlation")
                                               .positional("data")
                                               .keyword_only("columns", "None")
                                               .keyword_only("weights", "None")
                                               .keyword_only("method", "'pearson'")
                                               .returns("numpy.ndarray");
  static const std::string describe_text = describe_sig.text();
  static const std::string describe_by_text = describe_by_sig.text();
  static const std::string grade_tonnage_text = grade_tonnage_sig.text();
  static const std::string swath_text = swath_sig.text();
  static const std::string correlation_text = correlation_sig.text();

  bind_domains(m);
  bind_uncertainty_curve(m);
  bind_required_spacing(m);
  bind_pairs(m);
  bind_data_spacing(m);
  bind_paired_bias(m);
  bind_validate_model(m);
  bind_duplicates(m);
  add_function(
      m, "describe", [](nb::args a, nb::kwargs k) { return describe(describe_sig.bind(a, k)); },
      nb::sig(describe_text.c_str()),
      "Weighted statistics of one variable: n, mean, variance, std, cv, min, max and quantiles.\n"
      "\n"
      "variance is the population variance, sum(w * (x - mean)^2) / sum(w), not the\n"
      "sample variance (no n - 1). Quantiles read the sorted values at mid-point\n"
      "cumulative weights, (cumulative weight - w / 2) / total, interpolating\n"
      "linearly and giving min and max beyond the first and last (with equal\n"
      "weights, NumPy's \"hazen\" method); keys are P10, P25, ... NaN values are\n"
      "skipped; n counts the others, zero weights included. `weights` default to\n"
      "the block volumes when `data` is a BlockModel, equal weights otherwise.");
  bind_domain_change(m);
  bind_transition_matrix(m);
  add_function(
      m, "describe_by",
      [](nb::args a, nb::kwargs k) { return describe_by(describe_by_sig.bind(a, k)); },
      nb::sig(describe_by_text.c_str()),
      "Weighted statistics per category, then over all values, as a Table.");
  add_function(
      m, "grade_tonnage",
      [](nb::args a, nb::kwargs k) { return grade_tonnage(grade_tonnage_sig.bind(a, k)); },
      nb::sig(grade_tonnage_text.c_str()),
      "Tonnage, mean grade and metal at or above each cutoff, optionally per category.\n"
      "\n"
      "Each value's tonnes are `weights` x `density`. `weights` default to the\n"
      "block volumes when `data` is a BlockModel, else each value counts once;\n"
      "`density` is a number, one value per row or a column name of `data`, by\n"
      "default 1 (tonnage is then the weights' sum). When the tonnes have a unit\n"
      "(the model's length unit cubed, or weights with a unit, times a density with\n"
      "a unit such as \"t/m^3\"), tonnage is given in t, kt or Mt and, when the\n"
      "values have a grade unit too, metal in the matching metal unit, each\n"
      "chosen per call from the size of the numbers, so two calls may answer\n"
      "in different units: read them in the result's `.units`. Without units\n"
      "the numbers are plain products.\n"
      "\n"
      "When the tonnes have a unit but the values have none, tonnage is still\n"
      "given in t, kt or Mt while metal stays the plain sum of tonnes x grade,\n"
      "unscaled and without a unit: with volumes in m^3 and a density in\n"
      "t/m^3, metal / tonnage is then 1000 x mean_grade when tonnage is in\n"
      "kt (1e6 x in Mt). Giving the values a grade unit, such as \"%\" or\n"
      "\"g/t\" (a UnitArray, or `with_column(name, values, unit=\"%\")` on\n"
      "`data`), makes them agree: metal then comes in a metal unit that\n"
      "matches tonnage, and cutoff and mean_grade carry the grade unit.");
  bind_compare_models(m);
  bind_capping_report(m);
  add_function(
      m, "swath", [](nb::args a, nb::kwargs k) { return swath(swath_sig.bind(a, k)); },
      nb::sig(swath_text.c_str()),
      "Weighted mean, tonnage and metal per slice of equal width across a direction.\n"
      "\n"
      "Slices are anchored at coordinate 0, not at the data: slice k holds the\n"
      "values whose position, projected on the direction, lies in\n"
      "[k * width, (k + 1) * width). Swaths of the same `width` and direction\n"
      "therefore share their slice boundaries whatever they hold, so a swath of\n"
      "the samples and one of the block model line up on `center`.\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "coords : PointSet, BlockModel or (n, 2) or (n, 3) array\n"
      "    Where the values are; a BlockModel gives its block centroids, two\n"
      "    columns put z at 0.\n"
      "values : array of n floats, or the name of a column of `coords`\n"
      "    NaN values are left out of every column.\n"
      "width : float or str\n"
      "    Slice width in the length unit of `coords`, or a quantity such as\n"
      "    \"50 m\" converted to it.\n"
      "azimuth : float, optional\n"
      "    Direction the slices are cut across, in degrees clockwise from\n"
      "    north: 0 gives east-west slices stepping north, 90 north-south ones\n"
      "    stepping east.\n"
      "axis : {\"x\", \"y\", \"z\"}, optional\n"
      "    A coordinate axis as the direction; \"z\" gives horizontal slices.\n"
      "    Give exactly one of `azimuth` and `axis`.\n"
      "weights : float, array, column name or quantity, optional\n"
      "    Weight of each value, such as declustering weights or volumes; by\n"
      "    default the block volumes of a BlockModel, else 1.\n"
      "density : float, array, column name or quantity, optional\n"
      "    Density of each value, by default 1; each value stands for\n"
      "    `weights` x `density` tonnes.\n"
      "\n"
      "Returns\n"
      "-------\n"
      "Table\n"
      "    One row per slice that holds a value, in increasing order along\n"
      "    the direction, with columns\n"
      "    center : (k + 0.5) * width, the slice centre as a distance from\n"
      "        (0, 0, 0) along the direction, in the length unit of `coords`;\n"
      "    n : the number of values in the slice;\n"
      "    mean : their weighted mean, sum(w * v) / sum(w), NaN when the\n"
      "        weights sum to 0;\n"
      "    tonnage : sum(w * density);\n"
      "    metal : sum(v * w * density).\n"
      "    The tonnage and metal of all slices add up to those of\n"
      "    `grade_tonnage` at a cutoff of -inf; with units they are given in t, kt\n"
      "    or Mt and the matching metal unit, as `grade_tonnage` gives them.\n"
      "    When the tonnes have a unit but the values have none, tonnage is\n"
      "    still in t, kt or Mt while metal stays the plain sum, unscaled: with\n"
      "    volumes in m^3 and a density in t/m^3, metal / tonnage is 1000 x the\n"
      "    tonnage-weighted mean grade when tonnage is in kt (1e6 x in Mt).\n"
      "    Giving the values a grade unit such as \"%\" or \"g/t\" puts metal\n"
      "    in a metal unit that matches tonnage.");
  bind_contact(m);
  bind_soft_boundary(m);
  bind_capping(m);
  bind_h_scatter(m);
  add_function(
      m, "correlation",
      [](nb::args a, nb::kwargs k) { return correlation(correlation_sig.bind(a, k)); },
      nb::sig(correlation_text.c_str()),
      "Weighted correlation (or covariance) matrix of several variables, pair by pair.");
}

}  // namespace gralven::py
