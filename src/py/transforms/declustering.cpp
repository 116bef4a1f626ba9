// The sample-set functions of the transforms module: the Declustering class
// with cell and polygonal declustering, despiking and the spatial bootstrap.
#include "py/bind/nb.h"

#include <arrow/api.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gralven/core/envelope.h"
#include "gralven/eda/lib.h"
#include "gralven/transforms/bootstrap.h"
#include "gralven/transforms/decluster.h"
#include "gralven/transforms/despike.h"
#include "gralven/util/arrow.h"
#include "gralven/util/json.h"
#include "gralven/util/text.h"
#include "py/bind/error.h"
#include "py/bind/interrupt.h"
#include "py/bind/memory_budget.h"
#include "py/bind/module.h"
#include "py/bind/signature_cache.h"
#include "py/core/containers.h"
#include "py/core/table.h"
#include "py/core/units.h"
#include "py/transforms/binding.h"
#include "py/transforms/common.h"
#include "py/transforms/univariate.h"
#include "py/variogram/model.h"

namespace gralven::py {

namespace json = util::json;
namespace persist = core::persist;
namespace tf = gralven::transforms;

namespace {

using namespace transform_common;
using namespace transform_binding;
using transform_args::Samples;
using transform_args::samples;

// The items of a list or tuple of numbers; anything else is the binding
// error naming `param`.
std::vector<double> float_list(nb::handle value, std::string_view param) {
  // The null handle is tested first because the type checks read through the pointer. An array or
  // a generator is refused even when its items are numbers; just a list or a tuple passes.
  if (!value.is_valid() || !(PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())))
    not_instance(value, "list[float]", param);
  // For a list or tuple this returns the same object with a new reference, which nb::steal takes
  // over, so nothing is copied. `data` below borrows its items.
  nb::object items = nb::steal(PySequence_Fast(value.ptr(), ""));
  if (!items.is_valid()) throw nb::python_error();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
  PyObject** data = PySequence_Fast_ITEMS(items.ptr());
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // The error names the whole argument and not the item at fault, so `value` is passed here and
    // not data[i].
    if (PyUnicode_Check(data[i])) not_instance(value, "list[float]", param);
    const double x = PyFloat_AsDouble(data[i]);
    // PyFloat_AsDouble returns -1.0 on failure, which is also a valid input, so the pending Python
    // error decides. A list holding -1.0 passes; a list holding None ends in the binding error.
    if (x == -1.0 && PyErr_Occurred()) {
      // Errors other than a wrong type, such as the OverflowError of an integer too large for a
      // double, reach the caller unchanged.
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
      // The pending TypeError must be cleared before another error is raised in its place.
      PyErr_Clear();
      not_instance(value, "list[float]", param);
    }
    out.push_back(x);
  }
  return out;
}

// A module function binding its arguments to `sig` for f.
template <auto F>
auto bound_call(const Signature& sig) {
  // The lambda keeps a reference to `sig`, which must therefore outlive the registered Python
  // function. The callers below pass function-local statics for this reason.
  return [&sig](nb::args a, nb::kwargs k) { return F(sig.bind(a, k)); };
}

// ---- Declustering ------------------------------------------------------------------------

struct PyDeclustering {
  // One weight per sample, in the order of the samples.
  std::vector<double> weights;
  // `sizes` and `means` run in parallel: means[i] belongs to sizes[i]. Both stay empty for a fixed
  // cell size and for polygonal declustering, where nothing is scanned.
  std::vector<double> sizes;
  std::vector<double> means;
  double mean = 0.0;
  // Stays 0.0 for polygonal declustering, which has no cells. Otherwise it is in the length unit
  // of the coordinates.
  double cell_size = 0.0;
};

std::string repr(const PyDeclustering& d) {
  return "Declustering(mean=" + util::fixed_number(d.mean, 6) +
         ", cell_size=" + util::message_number(d.cell_size) +
         ", n=" + std::to_string(d.weights.size()) + ")";
}

// The member names are the saved format: declustering_from_json asks for the same five, so a
// rename must be made in both functions and makes earlier texts unreadable.
std::string to_json(const PyDeclustering& d) {
  json::Writer w;
  w.begin_object()
      .field("mean", d.mean)
      .field("cell_size", d.cell_size)
      .field("weights", d.weights)
      .field("sizes", d.sizes)
      .field("means", d.means)
      .end_object();
  return envelope("Declustering", w.text());
}

PyDeclustering declustering_from_json(std::string_view text) {
  const json::Value members = unwrap(persist::open("Declustering", text));
  PyDeclustering d;
  // All five members are required, even where the two lists are empty. A polygonal result is
  // therefore saved with empty `sizes` and `means`, not without them.
  unwrap(json::record(members, "Declustering")
             .required("mean", d.mean)
             .required("cell_size", d.cell_size)
             .required("weights", d.weights)
             .required("sizes", d.sizes)
             .required("means", d.means)
             .read());
  // What cell_declustering produces: one mean per scanned size.
  if (d.sizes.size() != d.means.size())
    invalid("sizes and means must have the same length");
  return d;
}

// The 30 default sizes: up to half the largest extent of the samples.
std::vector<double> default_sizes(std::span<const core::Point3> points) {
  // Finds the lower corner of the bounding box first and the longest side second. Two passes are
  // needed because `low` is final only after the last point has been seen.
  core::Point3 low;
  // Starting at the largest double lets the first point replace each coordinate. Without points
  // `low` keeps these values, but the second loop does not run either, and the extent stays 0.
  low.fill(std::numeric_limits<double>::max());
  for (const core::Point3& p : points)
    for (std::size_t a = 0; a < 3; ++a)
      if (p[a] < low[a]) low[a] = p[a];
  double extent = 0.0;
  // The largest distance from the lower corner over the three axes. Points (0, 0, 0) and (600,
  // 200, 10) give 600, so the thin axes have no say in the sizes.
  for (const core::Point3& p : points)
    for (std::size_t a = 0; a < 3; ++a)
      if (p[a] - low[a] > extent) extent = p[a] - low[a];
  std::vector<double> sizes;
  sizes.reserve(30);
  // Evenly spaced sizes ending at half the extent: an extent of 600 gives 10, 20, ... up to 300.
  // When all samples share one location, or there are none, the 30 sizes are all 0.
  for (int i = 1; i <= 30; ++i) sizes.push_back((static_cast<double>(i) * (extent * 0.5)) / 30.0);
  return sizes;
}

// coords, values, cell_size, sizes, offsets, minimize
PyDeclustering cell_declustering(const Bound& b) {
  // The fallbacks 25 and true repeat the defaults that the signature in bind_sample_functions
  // shows to Python, so they must be changed together.
  const std::size_t offsets = b.given(4) ? to_unsigned(b[4], "offsets") : 25;
  const bool minimize = b.given(5) ? to_bool(b[5], "minimize") : true;
  // Sizes are converted to the length unit of the coordinates, so that grid and samples share one
  // scale before the engine sees plain numbers.
  const OptUnit length_unit = units::length_of(b[0]);
  std::optional<double> cell_size;
  if (!absent(b[2]))
    cell_size = units::Quantity::from(b[2], "cell_size").to("cell_size", view(length_unit));
  // The samples are read after the two switches and the cell size, so a bad `cell_size` is
  // reported ahead of a bad `values`.
  Samples s = samples(b[0], b[1]);
  PyDeclustering out;
  std::vector<double> candidates;
  // A given cell size switches the scan off: `sizes` is then not even read. The default sizes
  // depend on the sample extent, which is why this step follows the reading of the samples.
  if (!cell_size) {
    candidates = absent(b[3]) ? default_sizes(s.points)
                              : units::values(b[3], view(length_unit), "sizes");
  }
  // Interruptible: offsets and sizes multiply into arbitrarily long work.
  auto result = run_interruptible([&]() -> tf::TransformResult<PyDeclustering> {
    // This body runs without the interpreter lock, so every Python argument has been turned into
    // C++ data above and none may be touched here.
    PyDeclustering d;
    double size = 0.0;
    if (cell_size) {
      size = *cell_size;
    } else {
      // Gives one declustered mean per candidate, in candidate order. An engine failure leaves the
      // lambda as a value, since a Python error cannot be raised without the lock.
      auto means = tf::decluster_means(s.points, s.values, candidates, offsets);
      if (!means) return std::unexpected(std::move(means).error());
      d.means = std::move(*means);
      // choose_cell_size would have nothing to choose from, so an empty `sizes` argument has to
      // stop here.
      if (candidates.empty())
        return std::unexpected(tf::TransformError::invalid_parameters("no candidate sizes"));
      // The last argument asks for the highest mean, the opposite of `minimize`, hence the
      // negation.
      size = tf::choose_cell_size(candidates, d.means, !minimize).size;
      // Stored next to the means of the same scan, which keeps the two lists at equal length, as
      // declustering_from_json demands of a saved state.
      d.sizes = candidates;
    }
    // The scan yields means but no weights, so the grid is laid once more at the kept size. It
    // must use the same `offsets`, or `mean` would differ from the scanned mean at that size.
    auto w = tf::cell_weights_over_offsets(s.points, s.values, size, offsets);
    if (!w) return std::unexpected(std::move(w).error());
    d.weights = std::move(w->weights);
    d.mean = w->mean;
    d.cell_size = size;
    return d;
  });
  // Back under the interpreter lock, a failure carried out of the lambda can now become a Python
  // error.
  return engine(std::move(result));
}

// coords, values, nodes
PyDeclustering polygon_declustering(const Bound& b) {
  const std::uint64_t nodes = b.given(2) ? to_unsigned(b[2], "nodes") : 10000;
  Samples s = samples(b[0], b[1]);
  // Samples plus nodes serve as the work estimate. With the default 10000 nodes the lock is
  // released from 22768 samples on, where the sum reaches kReleaseFrom (32768).
  auto w = engine(off_lock(s.points.size() + nodes,
                           [&] { return tf::polygon_weights(s.points, s.values, nodes); }));
  PyDeclustering d;
  d.weights = std::move(w.weights);
  d.mean = w.mean;
  // Marks the result as polygonal; `sizes` and `means` are left empty as well.
  d.cell_size = 0.0;
  return d;
}

// ---- despike ---------------------------------------------------------------------------------

// The names of a list or tuple whose items are all texts; none otherwise.
std::optional<std::vector<std::string>> name_list(nb::handle v) {
  // An empty optional means "not a list of names", not an error: despike then goes on to read the
  // argument as numbers.
  if (!(PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()))) return std::nullopt;
  const Py_ssize_t n = PySequence_Size(v.ptr());
  // An empty list names no column, so it too is handed back to be read as values.
  if (n <= 0) return std::nullopt;
  std::vector<std::string> names;
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object item = nb::steal(PySequence_GetItem(v.ptr(), i));
    if (!item.is_valid()) throw nb::python_error();
    // One item that is not a text settles it for the whole list: ["au", 1.0] is not treated as
    // names, and the name gathered so far is dropped.
    if (!PyUnicode_Check(item.ptr())) return std::nullopt;
    names.push_back(to_str(item, "values"));
  }
  return names;
}

std::size_t numpy_ndim(nb::handle v) {
  // Asking numpy works for arrays and for plain nested lists alike, so the caller need not know
  // which it holds.
  nb::object ndim = nb::module_::import_("numpy").attr("ndim")(v);
  return static_cast<std::size_t>(to_unsigned(ndim, "values"));
}

// Takes over `columns`, which must hold one column per name. Each becomes a float64 field without
// nulls, in the order of `names`.
nb::object despiked_table(const std::vector<std::string>& names,
                          std::vector<std::vector<double>>&& columns,
                          std::span<const std::pair<std::string, OptUnit>> unit_pairs) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  // The row count comes from the first column alone; a column of another length is caught by
  // Validate below.
  const std::int64_t rows = columns.empty() ? 0 : static_cast<std::int64_t>(columns[0].size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    fields.push_back(arrow::field(names[i], arrow::float64(), false));
    arrays.push_back(util::make_float64(std::move(columns[i]), false));
  }
  auto batch = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), rows, std::move(arrays));
  // RecordBatch::Make does not compare the column lengths with the row count, so the batch is
  // checked before it goes to Python.
  if (arrow::Status st = batch->Validate(); !st.ok()) invalid(st.message());
  return wrap_table(units::label(batch, unit_pairs));
}

// coords, values, radii, seed
nb::object despike(const Bound& b) {
  // Left empty when no radii are given, which keeps "use the defaults" apart from an explicitly
  // empty list.
  std::optional<std::vector<double>> radii;
  if (!absent(b[2])) radii = float_list(b[2], "radii");
  const std::uint64_t seed = b.given(3) ? to_unsigned(b[3], "seed") : 0;
  const nb::handle coords = b[0];
  const OptUnit unit = units::of(b[1], coords);
  const std::vector<core::Point3> points = coords_arg(coords);
  const std::size_t n = points.size();

  // The form of `values` decides the form of the result: names give a table, one column gives a
  // 1-D array, and rows give an (n, k) array. The engine sees a list of columns in all three
  // cases.
  enum class Form { names, one, rows } form = Form::one;
  std::vector<std::vector<double>> columns;
  std::vector<std::string> names;
  // A single text is the name of one column and takes the `one` path below.
  if (!PyUnicode_Check(b[1].ptr())) {
    if (auto listed = name_list(b[1])) {
      form = Form::names;
      names = std::move(*listed);
      for (const std::string& name : names)
        columns.push_back(finite(named(coords, name, "values"), "values"));
    }
  }
  if (form != Form::names) {
    // Reached for a single name, an array or a nested list. The number of dimensions then tells
    // one column from several.
    nb::object v = column(coords, b[1], "values");
    if (numpy_ndim(v) == 2) {
      form = Form::rows;
      const Rows r = rows(v, "values");
      // Compared before the transposition, so a wrong number of rows is reported without copying
      // the values first.
      same_length(n, r.size(), "values");
      // r[0] exists only when there are rows. Without rows k is 0 and no column is built.
      const std::size_t k = r.empty() ? 0 : r[0].size();
      // Turns rows into columns, the layout the engine takes: 5 rows of 2 values become 2 vectors
      // of 5.
      columns.assign(k, std::vector<double>(r.size()));
      for (std::size_t i = 0; i < r.size(); ++i)
        for (std::size_t j = 0; j < k; ++j) {
          const double x = r[i][j];
          // This path does not go through finite(), so each value is tested here. A single NaN or
          // infinity refuses the whole input.
          if (!std::isfinite(x)) invalid("values must be finite; drop missing values first");
          columns[j][i] = x;
        }
    } else {
      columns.push_back(finite(v, "values"));
    }
  }
  // The named columns and the single column have not been compared with the number of samples
  // until now; the engine call relies on it.
  for (const std::vector<double>& c : columns) same_length(n, c.size(), "values");

  // Each value counts as 8 units of work, so one column releases the interpreter lock from 4096
  // samples (4096 * 8 = 32768) and two columns from 2048. The max keeps the estimate above zero
  // when there are samples but no columns.
  const std::size_t work = n * std::max<std::size_t>(columns.size(), 1) * 8;
  auto despiked = engine(off_lock(work, [&] {
    // With no samples the default radii are undefined; the engine then
    // reports the missing samples itself.
    const std::vector<double> used =
        radii ? *radii : (points.empty() ? std::vector<double>{} : tf::default_radii(points));
    return tf::despike(points, columns, used, seed);
  }));

  switch (form) {
    case Form::names: {
      // Looking up the units touches Python objects, so it waits until the engine call has
      // returned and the lock is held again.
      std::vector<std::pair<std::string, OptUnit>> pairs;
      for (const std::string& name : names)
        pairs.emplace_back(name, units::of(nb::str(name.data(), name.size()), coords));
      return despiked_table(names, std::move(despiked), pairs);
    }
    case Form::one:
      // This form filled `columns` with exactly one entry, so index 0 is the whole result. It is
      // tagged with the unit read from the input at the start.
      return units::tag(array1(std::move(despiked[0])), view(unit));
    case Form::rows: {
      // Transposes back to the shape that came in. Unlike the other two forms, this result carries
      // no unit.
      Rows out(n, std::vector<double>(despiked.size()));
      for (std::size_t j = 0; j < despiked.size(); ++j)
        for (std::size_t i = 0; i < n; ++i) out[i][j] = despiked[j][i];
      return array2(out);
    }
  }
  // Each form has returned above; this gives the function a value after the switch.
  return nb::none();
}

// ---- spatial bootstrap ------------------------------------------------------------------------

// coords, values, variogram, weights, n, seed, quantiles, cutoffs
nb::object spatial_bootstrap(const Bound& b) {
  const nb::handle coords = b[0];
  const PyVariogram vario = variogram_arg(b[2], "variogram");
  const std::uint64_t realizations = b.given(4) ? to_unsigned(b[4], "n") : 100;
  const std::uint64_t seed = b.given(5) ? to_unsigned(b[5], "seed") : 0;
  std::vector<double> probabilities;
  // Without the argument the list stays empty and the table gets no quantile columns.
  if (b.given(6))
    for (const nb::object& item : vario::sequence_arg(b[6], "quantiles", "Sequence[float]"))
      probabilities.push_back(to_float(item, "quantiles"));

  // Cutoffs are converted to the unit of `values`, so the engine can compare the two as plain
  // numbers. The same unit later labels the columns.
  const OptUnit unit = units::of(b[1], coords);
  std::vector<double> cutoffs;
  if (!absent(b[7])) cutoffs = units::values(b[7], view(unit), "cutoffs");
  const std::vector<core::Point3> points = coords_arg(coords);
  const std::vector<double> values = finite(column(coords, b[1], "values"), "values");
  same_length(points.size(), values.size(), "values");
  std::optional<std::vector<double>> weights;
  if (!absent(b[3])) weights = per_row(coords, b[3], points.size(), "weights");

  // The view points into `weights`, which has to live until the engine returns. No view at all
  // means equal weights.
  std::optional<std::span<const double>> weight_view;
  if (weights) weight_view = std::span<const double>(*weights);
  const std::uint64_t budget = memory_budget_bytes();
  tf::Bootstrap result = engine(run_interruptible_locked([&] {
    return tf::spatial_bootstrap(points, values, weight_view, vario.model, realizations, seed,
                                 probabilities, cutoffs, budget);
  }));

  // Read before `means` is moved into the first column, which would leave it without its size.
  const std::size_t rows = result.means.size();
  // `names` and `columns` grow in step, since the loop at the end pairs them by index. The order
  // is the mean, the quantiles, then the cutoffs: 2 quantiles and 1 cutoff over 100 realizations
  // give 100 rows and 4 columns.
  std::vector<std::string> names = {"mean"};
  std::vector<std::vector<double>> columns;
  columns.push_back(std::move(result.means));
  for (std::size_t i = 0; i < probabilities.size(); ++i) {
    names.push_back(eda::quantile_name(probabilities[i]));
    std::vector<double> c(rows);
    // The engine stores one list per realization while the table needs one column per probability,
    // so the indexes are swapped here; the cutoffs below are treated alike.
    for (std::size_t r = 0; r < rows; ++r) c[r] = result.quantiles[r][i];
    columns.push_back(std::move(c));
  }
  for (std::size_t i = 0; i < cutoffs.size(); ++i) {
    // The prefix does more than name the column: the unit loop below recognizes the fractions by
    // it.
    names.push_back("above " + util::message_number(cutoffs[i]));
    std::vector<double> c(rows);
    for (std::size_t r = 0; r < rows; ++r) c[r] = result.above[r][i];
    columns.push_back(std::move(c));
  }

  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  std::vector<std::pair<std::string, OptUnit>> pairs;
  for (std::size_t i = 0; i < names.size(); ++i) {
    fields.push_back(arrow::field(names[i], arrow::float64(), false));
    arrays.push_back(util::make_float64(std::move(columns[i]), false));
    // The fractions are labelled as ratios, while the mean and the quantiles keep the unit of the
    // values. Changing the "above " prefix in one place only would give the fractions the wrong
    // unit.
    pairs.emplace_back(names[i], names[i].starts_with("above ") ? OptUnit("ratio") : unit);
  }
  auto batch = arrow::RecordBatch::Make(arrow::schema(std::move(fields)),
                                        static_cast<std::int64_t>(rows), std::move(arrays));
  // Confirms that the columns agree with the row count before the table leaves this function.
  if (arrow::Status st = batch->Validate(); !st.ok()) invalid(st.message());
  return wrap_table(units::label(batch, pairs));
}

constexpr const char* kDeclusteringDoc =
    "Declustering weights (normalized to sum to n) and the declustered mean.";

constexpr const char* kCellDeclusteringDoc =
    "Cell declustering.\n"
    "\n"
    "Without `cell_size`, scans `sizes` (default 30 sizes up to half the largest\n"
    "extent), each averaged over `offsets` grid origins, and keeps the size with\n"
    "the lowest declustered mean (`minimize=False`: the highest). The weights are\n"
    "averaged over the same origins, sum to the number of samples, and `mean`\n"
    "equals `means` at the kept size.\n"
    "\n"
    "The grid origins are absolute: origin k of `offsets` lies at k / offsets of\n"
    "a cell along each axis from the coordinate origin (0, 0, 0), not from the\n"
    "data's minimum, so shifting the coordinates by part of a cell can change the\n"
    "weights.";

constexpr const char* kPolygonDeclusteringDoc =
    "Polygonal (nearest-neighbor area) declustering on a `nodes`-cell grid.";

constexpr const char* kDespikeDoc =
    "Breaks ties between equal values by neighbourhood ranks, then a seeded\n"
    "random draw, spreading each tie over tiny increasing offsets.\n"
    "\n"
    "values: a list of column names of `coords` (gives a Table), one column name\n"
    "    or array (gives an array), or an (n, k) array (gives an (n, k) array).\n"
    "radii: neighbourhood radii; default 1, 2, 4 and 8 times the median\n"
    "    nearest-neighbour distance.";

constexpr const char* kSpatialBootstrapDoc =
    "Spatial bootstrap of global statistics: one row per realization with the\n"
    "mean of the resampled values, one column per quantile probability and the\n"
    "fraction at or above each cutoff. Each realization draws Gaussian values at\n"
    "the sample locations with the correlation of `variogram` (a normal-score\n"
    "variogram) and reads them through the declustered distribution of `values`.\n"
    "\n"
    "weights: declustering weights (default equal). n: realizations.\n"
    "cutoffs: numbers or quantity texts in the unit of `values`.";

// ---- registration ----------------------------------------------------------------------------

void bind_declustering_class(nb::module_& m) {
  auto cls = add_class<PyDeclustering>(m, "Declustering", kDeclusteringDoc);
  cls.def_prop_ro("mean", [](const PyDeclustering& d) { return d.mean; },
                  "The declustered mean with the kept weights.");
  cls.def_prop_ro("cell_size", [](const PyDeclustering& d) { return d.cell_size; },
                  "The kept cell size; 0.0 for polygonal declustering.");
  // The three array getters each copy their vector first, so writing into a returned array does
  // not change the object.
  cls.def_prop_ro(
      "weights", [](const PyDeclustering& d) { return array1(std::vector<double>(d.weights)); },
      "One weight per sample, summing to the number of samples.",
      nb::sig("def weights(self, /) -> numpy.typing.NDArray[numpy.float64]"));
  cls.def_prop_ro(
      "sizes", [](const PyDeclustering& d) { return array1(std::vector<double>(d.sizes)); },
      "Cell sizes scanned and the declustered mean at each; empty when fixed.",
      nb::sig("def sizes(self, /) -> numpy.typing.NDArray[numpy.float64]"));
  cls.def_prop_ro(
      "means", [](const PyDeclustering& d) { return array1(std::vector<double>(d.means)); },
      "The declustered mean at each scanned size.",
      nb::sig("def means(self, /) -> numpy.typing.NDArray[numpy.float64]"));
  cls.def("__repr__", [](const PyDeclustering& d) { return repr(d); });
  // Writer and reader are registered as a pair under the type name that both put into or expect
  // from the saved envelope.
  def_json(cls, "Declustering", "The JSON text of the weights and means.", kStateFromJsonDoc,
           [](const PyDeclustering& d) { return to_json(d); }, declustering_from_json);
}

}  // namespace

// Lets other code build the Python object from finished numbers. The lengths are not compared
// here: `sizes` and `means` must match, or the saved text of the object is refused on reading.
nb::object make_declustering(std::vector<double> weights, double mean, double cell_size,
                             std::vector<double> sizes, std::vector<double> means) {
  PyDeclustering d;
  d.weights = std::move(weights);
  d.mean = mean;
  d.cell_size = cell_size;
  d.sizes = std::move(sizes);
  d.means = std::move(means);
  return nb::cast(std::move(d));
}

void bind_declustering(nb::module_& m) { bind_declustering_class(m); }

void bind_sample_functions(nb::module_& m) {
  // Static because bound_call stores a reference. The order of the parameters fixes the indexes
  // the handler uses (`cell_size` is b[2], `minimize` is b[5]), so a parameter inserted in the
  // middle shifts those after it.
  static const Signature cell = Signature("cell_declustering")
                                    .positional("coords")
                                    .positional("values")
                                    .keyword_only("cell_size", "None")
                                    .keyword_only("sizes", "None")
                                    .keyword_only("offsets", "25")
                                    .keyword_only("minimize", "True")
                                    .returns("Declustering");
  static const Signature polygon = Signature("polygon_declustering")
                                       .positional("coords")
                                       .positional("values")
                                       .keyword_only("nodes", "10000")
                                       .returns("Declustering");
  static const Signature despike_sig = Signature("despike")
                                           .returns("numpy.typing.NDArray[numpy.float64] | Table")
                                           .positional("coords")
                                           .positional("values")
                                           .keyword_only("radii", "None")
                                           .keyword_only("seed", "0");
  // spatial_bootstrap reads these by position: `weights` is b[3] and `cutoffs` is b[7].
  static const Signature bootstrap_sig = Signature("spatial_bootstrap")
                                             .positional("coords")
                                             .positional("values")
                                             .positional("variogram")
                                             .keyword_only("weights", "None")
                                             .keyword_only("n", "100")
                                             .keyword_only("seed", "0")
                                             .keyword_only("quantiles", "()")
                                             .keyword_only("cutoffs", "None")
                                             .returns("Table");
  // The signature text shown to Python comes from the same object that binds the arguments, so the
  // two cannot drift apart.
  add_function(m, "cell_declustering", bound_call<cell_declustering>(cell), nb::sig(sig_text(cell)),
               kCellDeclusteringDoc);
  add_function(m, "polygon_declustering", bound_call<polygon_declustering>(polygon),
               nb::sig(sig_text(polygon)), kPolygonDeclusteringDoc);
  add_function(m, "despike", bound_call<despike>(despike_sig), nb::sig(sig_text(despike_sig)),
               kDespikeDoc);
  add_function(m, "spatial_bootstrap", bound_call<spatial_bootstrap>(bootstrap_sig),
               nb::sig(sig_text(bootstrap_sig)), kSpatialBootstrapDoc);
}

}  // namespace gralven::py
