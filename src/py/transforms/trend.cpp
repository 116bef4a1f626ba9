// The Trend class and `detrend`: polynomial and kernel trends of sample
// values over space, with their residuals.
#include "py/bind/nb.h"

#include <arrow/api.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "py/core/containers.h"
#include "py/bind/error.h"
#include "py/bind/estimator.h"
#include "py/bind/persist.h"
#include "gralven/core/categories.h"
#include "gralven/core/envelope.h"
#include "gralven/transforms/detrend.h"
#include "gralven/util/arrow.h"
#include "gralven/util/json.h"
#include "py/bind/interrupt.h"
#include "py/core/labels.h"
#include "py/bind/module.h"
#include "py/bind/signature_cache.h"
#include "py/core/table.h"
#include "py/transforms/binding.h"
#include "py/transforms/common.h"
#include "py/transforms/univariate.h"

namespace gralven::py {

namespace {

namespace json = util::json;
namespace persist = core::persist;
namespace tf = gralven::transforms;
using core::Categories;
using namespace transform_common;
using namespace transform_binding;

using Row = std::vector<double>;
using OptRows = std::vector<std::optional<Row>>;
using Names = std::optional<std::vector<std::string>>;

struct Polynomial {
  tf::Trend trend;
};

struct Kernel {
  tf::KernelTrend kernel;
  Names categories;  // present exactly for a categorical trend, in code order
};

// Immutable once made: only detrend and from_json create one.
struct PyTrend {
  // Holds exactly one of the two forms, so kernel() and polynomial() never both return null. Code
  // that finds polynomial() null may therefore dereference kernel() without a further test, as
  // to_json and `predict` do.
  std::variant<Polynomial, Kernel> model;
  SampleFrame frame;  // the length unit and CRS of the samples' coordinates

  const Kernel* kernel() const { return std::get_if<Kernel>(&model); }
  const Polynomial* polynomial() const { return std::get_if<Polynomial>(&model); }
};

constexpr const char* kTrendDoc =
    "A trend in the coordinates, from `detrend`: a polynomial, or a smooth\n"
    "kernel average of the samples.\n"
    "\n"
    "A polynomial fitted to samples that lie in one plane (or on one line)\n"
    "has no gradient across that plane: the data say nothing there, so the\n"
    "trend is constant along the plane's normal instead of extrapolating\n"
    "round-off, wherever the samples sit.";
// Shared by every refusal in `candidates`, so a bad element reads the same as a bad argument.
constexpr const char* kBandwidthMessage = "bandwidth must be a number or a sequence of numbers";

// A Python tuple of N floats; a list or any other object is the binding error.
template <std::size_t N>
std::array<double, N> float_tuple(nb::handle value, std::string_view param) {
  // Covers the two sizes in use, 3 for `rotation` and 2 for `ratios`. Another N would compile but
  // report the two-number text, so it needs a case of its own here.
  const char* expected = N == 3 ? "tuple[float, float, float]" : "tuple[float, float]";
  // Subclasses of tuple pass, and the length must match exactly. The items fetched below are
  // borrowed references, valid as long as the tuple is.
  if (!PyTuple_Check(value.ptr()) || PyTuple_GET_SIZE(value.ptr()) != static_cast<Py_ssize_t>(N))
    not_instance(value, expected, param);
  std::array<double, N> out{};
  for (std::size_t i = 0; i < N; ++i)
    out[i] = to_float(nb::handle(PyTuple_GET_ITEM(value.ptr(), static_cast<Py_ssize_t>(i))), param);
  return out;
}

// One number, or a sequence of numbers; a text is neither.
std::vector<double> candidates(nb::handle value) {
  // Must come first, since texts and bytes are sequences too: further down, b"12" would be read as
  // the two widths 49 and 50.
  if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) invalid(kBandwidthMessage);
  // PyFloat_AsDouble returns -1.0 both for an error and for the number -1, so the pending
  // exception decides. A real -1 is returned as a width; this function tests the type and not the
  // range.
  const double x = PyFloat_AsDouble(value.ptr());
  if (!(x == -1.0 && PyErr_Occurred())) return {x};
  // KeyboardInterrupt and SystemExit do not derive from Exception and must reach the caller. Other
  // errors merely mean that the value is not a single number, and are cleared before the next
  // Python call.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
  PyErr_Clear();
  // Gives back a list or tuple as it is and collects any other iterable into a new list. Its
  // message is left empty because the TypeError it would appear in is cleared below. An empty
  // sequence yields an empty vector.
  nb::object items = nb::steal(PySequence_Fast(value.ptr(), ""));
  if (!items.is_valid()) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    PyErr_Clear();
    invalid(kBandwidthMessage);
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
  // Borrowed pointers into `items`, which therefore has to stay alive until the loop is done.
  PyObject** data = PySequence_Fast_ITEMS(items.ptr());
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PyUnicode_Check(data[i]) || PyBytes_Check(data[i])) invalid(kBandwidthMessage);
    const double v = PyFloat_AsDouble(data[i]);
    // The same test as for a single number: -1.0 counts as a failure only with an exception
    // pending, and exceptions outside Exception pass through unchanged.
    if (v == -1.0 && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
      PyErr_Clear();
      invalid(kBandwidthMessage);
    }
    out.push_back(v);
  }
  return out;
}

// The rows as NumPy (first entry, NaN where absent) or, with names, as a
// Table of one nullable float64 column per name. A row narrower than the
// names gives nulls beyond its end.
nb::object trend_output(const OptRows& rows, const Names& names) {
  // Names decide the form of the output. Starting from NaN means that a target without a row, or
  // with an empty one, needs no branch of its own.
  if (!names) {
    std::vector<double> out(rows.size(), std::numeric_limits<double>::quiet_NaN());
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i] && !rows[i]->empty()) out[i] = (*rows[i])[0];
    return array1(std::move(out));
  }
  std::vector<std::shared_ptr<arrow::Field>> fields;
  std::vector<std::shared_ptr<arrow::Array>> columns;
  // Turns rows into columns, one pass over all rows per name. With three names, a row {0.2, 0.8}
  // puts 0.2 and 0.8 in the first two columns and a null in the third.
  for (std::size_t c = 0; c < names->size(); ++c) {
    std::vector<std::optional<double>> column(rows.size());
    bool any_null = false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i] && c < rows[i]->size())
        column[i] = (*rows[i])[c];
      else
        any_null = true;
    }
    // Nullable exactly when a target has no proportion.
    fields.push_back(arrow::field((*names)[c], arrow::float64(), any_null));
    columns.push_back(util::make_float64_nullable(column));
  }
  // The row count is passed explicitly, so it does not depend on there being a column to measure.
  auto batch = arrow::RecordBatch::Make(arrow::schema(std::move(fields)),
                                        static_cast<std::int64_t>(rows.size()), std::move(columns));
  // Make does not check its input, so names, lengths and contents are validated before the table
  // reaches Python.
  const arrow::Status status = batch->ValidateFull();
  if (!status.ok()) invalid(status.message());
  return wrap_table(std::move(batch));
}

// The kernel trend at `targets`, without the interpreter lock.
OptRows kernel_eval(const tf::KernelTrend& kernel, std::span<const tf::Point3> targets) {
  // `kernel` and `targets` are used by reference while the lock is released, so the caller must
  // keep both alive until this returns. An engine error is raised after the evaluation has ended.
  return engine(run_interruptible([&] { return kernel.eval(targets); }));
}

// ---- JSON -------------------------------------------------------------------

// The JSON object `object` with the frame's members added at its end.
std::string with_frame(std::string object, const SampleFrame& frame) {
  // The frame is written as an object of its own and spliced in as text: {"a":1} and {"b":2}
  // become {"a":1,"b":2}. `object` must end in its closing brace, with nothing after it.
  json::Writer w;
  w.begin_object();
  write_frame(w, frame);
  w.end_object();
  const std::string members = w.take();
  // A frame without unit or CRS adds nothing, and the text is returned untouched.
  if (members == "{}") return object;
  object.pop_back();  // its closing brace
  // An object that was empty is now just its opening brace and must not get a comma. The substr(1)
  // below drops the frame's opening brace, and its closing brace ends the joined text.
  if (object != "{") object += ',';
  object += members.substr(1);
  return object;
}

// The two forms carry no tag. A polynomial's members stand at the top level, while a kernel trend
// has `kernel` and `categories` there; trend_from_json tells them apart by trying one and then the
// other.
std::string to_json(const PyTrend& t) {
  json::Writer w;
  if (const Polynomial* p = t.polynomial()) {
    tf::write_json(w, p->trend);
  } else {
    const Kernel& k = *t.kernel();
    w.begin_object().key("kernel");
    tf::write_json(w, k.kernel);
    w.key("categories");
    // Null marks a trend of plain numbers, and an array a categorical one, in the code order that
    // the kernel's rows follow.
    if (k.categories) {
      w.begin_array();
      for (const std::string& name : *k.categories) w.string(name);
      w.end_array();
    } else {
      w.null();
    }
    w.end_object();
  }
  return envelope("Trend", with_frame(w.text(), t.frame));
}

// Evaluating at no targets makes the kernel check itself at no cost. What remains is the link
// between kernel and names, which the kernel cannot know: three categories need rows of 3 values,
// and a trend without categories rows of 1.
void check_kernel(const Kernel& k) {
  // eval checks the kernel's own fields before evaluating anything.
  engine(k.kernel.eval({}));
  const std::size_t width = k.categories ? k.categories->size() : 1;
  if (k.categories && k.categories->empty()) invalid("categories must not be empty");
  for (const Row& row : k.kernel.values)
    if (row.size() != width)
      invalid(k.categories ? "kernel values must hold one entry per category"
                           : "kernel values must hold one entry per sample");
}

PyTrend trend_from_json(std::string_view text) {
  const json::Value saved = unwrap(persist::open("Trend", text));
  // The samples' frame, absent from files written before it was kept, is
  // checked as detrend takes a PointSet's.
  SampleFrame frame;
  // The frame is read and checked first, whichever form the model has, since with_frame places it
  // beside the members of both.
  json::RecordReader reader = json::record(saved, "Trend");
  unwrap(read_frame(reader, frame).read());
  check_saved_frame(frame, std::nullopt);
  // Takes out the members that with_frame added, leaving the model's readers what the model itself
  // wrote.
  const json::Value members = saved.without({"coords_length_unit", "coords_crs"});
  tf::Trend poly;
  // Failing to read as a polynomial is no error yet; it means the kernel form is tried next. Once
  // the members do read as a polynomial, a failed check is final and does not fall through.
  if (tf::read_json(members, poly)) {
    // Saved state is outside input: refuse what detrend could not have made.
    if (auto ok = poly.check(); !ok) invalid(ok.error().detail());
    return PyTrend{Polynomial{std::move(poly)}, std::move(frame)};
  }
  Kernel k;
  // The reader's own error is dropped on purpose: with neither form matching, it would speak of
  // the kernel alone, although the text may have been meant as a polynomial.
  const bool read = json::record(members, "TrendModel")
                        .required("kernel", k.kernel)
                        .optional("categories", k.categories)
                        .read()
                        .has_value();
  if (!read) invalid("data did not match any variant of untagged enum TrendModel");
  check_kernel(k);
  return PyTrend{std::move(k), std::move(frame)};
}

// ---- detrend ----------------------------------------------------------------

const Signature& detrend_sig() {
  // Built once and used twice, to bind the arguments in `detrend` and to give the signature text
  // in bind_detrend, so the two cannot drift apart. The order sets the positions read there, from
  // 0 for `coords` to 8 for `scheme`.
  static const Signature sig = Signature("detrend")
                                   .positional("coords")
                                   .positional("values")
                                   .keyword_only("degree", "1")
                                   .keyword_only("bandwidth", "None")
                                   .keyword_only("rotation", "(0, 0, 0)")
                                   .keyword_only("ratios", "(1, 1)")
                                   .keyword_only("weights", "None")
                                   .keyword_only("categorical", "False")
                                   .keyword_only("scheme", "None")
                                   .returns("tuple[Trend, numpy.ndarray | Table]");
  return sig;
}

// The names in code order and one optional code per label.
std::pair<std::vector<std::string>, std::vector<core::Code>> coded(
    std::span<const core::Label> labels, const Categories* scheme) {
  // Names and codes come from the same Categories in either branch, so a code can index the names
  // directly. A given scheme also fixes the order and may hold names that no label uses; without
  // one the names are derived from the labels.
  if (scheme) return {scheme->names(), unwrap(scheme->encode(labels))};
  const Categories derived =
      unwrap(Categories::from_labels(labels, std::nullopt, core::LabelMap{}, 0.0, "other"));
  return {derived.names(), unwrap(derived.encode(labels))};
}

// Binds and converts the arguments, then follows one of two paths: without a bandwidth a
// polynomial is fitted and returned early, with one a kernel trend is. Both return the trend, with
// the frame of `coords`, and the residuals at the samples.
nb::object detrend(nb::args a, nb::kwargs kw) {
  const Bound b = detrend_sig().bind(a, kw);
  const nb::handle coords = b[0];
  const nb::handle values = b[1];
  // The typed arguments convert first, as a binding's parameters would.
  const std::uint64_t degree = b.given(2) ? to_unsigned(b[2], "degree") : 1;
  const nb::handle bandwidth = b.get(3, nb::none());
  const std::array<double, 3> rotation =
      b.given(4) ? float_tuple<3>(b[4], "rotation") : std::array<double, 3>{0.0, 0.0, 0.0};
  const std::array<double, 2> ratios =
      b.given(5) ? float_tuple<2>(b[5], "ratios") : std::array<double, 2>{1.0, 1.0};
  const nb::handle weights = b.get(6, nb::none());
  const bool categorical = b.given(7) ? to_bool(b[7], "categorical") : false;
  // A pointer into the caller's Python object, which the call's arguments keep alive; null means
  // no scheme.
  const Categories* scheme = nullptr;
  if (!absent(b.get(8, nb::none()))) scheme = &instance<Categories>(b[8], "Categories", "scheme");

  // Tested ahead of the choice of path, so a scheme without `categorical` gives this message
  // whether or not there is a bandwidth.
  if (scheme && !categorical) invalid("scheme needs categorical=True");

  if (absent(bandwidth)) {
    if (categorical || !absent(weights)) invalid("weights and categorical need a bandwidth");
    transform_args::Samples s = transform_args::samples(coords, values);
    // Clamped, because a plain cast would wrap: 4294967297 would become 1 and be fitted as a
    // plane. The clamped 4294967295 still reaches the engine as an absurd degree.
    const auto d32 = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(degree, std::numeric_limits<std::uint32_t>::max()));
    tf::Detrended fitted = engine(tf::detrend(s.points, s.values, d32));
    nb::object trend = nb::cast(PyTrend{Polynomial{std::move(fitted.trend)}, frame_of(coords)});
    return nb::make_tuple(trend, array1(std::move(fitted.residuals)));
  }

  const std::vector<double> bandwidths = candidates(bandwidth);
  const std::vector<core::Point3> points = coords_arg(coords);
  // Looked up through `coords`, so the values may be an array of their own or name a column of the
  // container holding the points.
  const nb::object column_values = column(coords, values, "values");
  std::vector<Row> rows;
  Names names;
  // Each label becomes a row of zeros with a single 1 at its code: code 1 of three categories
  // gives {0, 1, 0}. Averaging such rows yields local proportions, so the kernel treats categories
  // and numbers alike.
  if (categorical) {
    const std::vector<core::Label> labels = texts(column_values, "values");
    auto [category_names, codes] = coded(labels, scheme);
    rows.reserve(codes.size());
    for (const core::Code& code : codes) {
      // A null has no category and hence no row; the code must be present before it is used as an
      // index.
      if (!code) invalid("values must not be null; drop missing values first");
      Row row(category_names.size(), 0.0);
      row[*code] = 1.0;
      rows.push_back(std::move(row));
    }
    // Moved after the loop, which still needs the number of names for its row width. `names` being
    // set is what later selects a Table over an array.
    names = std::move(category_names);
  } else {
    for (double v : finite(column_values, "values")) rows.push_back(Row{v});
  }
  // Has to precede the fit, which pairs points and rows by index, as does the residual loop.
  same_length(points.size(), rows.size(), "values");
  std::optional<std::vector<double>> w;
  if (!absent(weights)) w = per_row(coords, weights, points.size(), "weights");

  // Declared outside so that the lambda can fill them while the lock is released. Errors stay
  // inside these results and are raised by engine() afterwards, with the lock held again.
  tf::TransformResult<tf::KernelTrend> fitted;
  tf::TransformResult<OptRows> at_samples;
  run_interruptible([&] {
    std::optional<std::span<const double>> wspan;
    if (w) wspan = std::span<const double>(*w);
    fitted = tf::KernelTrend::fit(points, rows, wspan, bandwidths, rotation, ratios);
    // Evaluates only a kernel that was fitted. After a failed fit `at_samples` has no meaningful
    // content, but engine() raises the fit's error first and it is never read.
    if (fitted) at_samples = fitted->eval(points);
  });
  tf::KernelTrend kernel = engine(std::move(fitted));
  OptRows residuals = engine(std::move(at_samples));
  // Turns the trend at each sample into value minus trend, in place: {0, 1, 0} against proportions
  // {0.2, 0.5, 0.3} leaves {-0.2, 0.5, -0.3}. The trend comes from the same eval that `predict`
  // uses, so prediction plus residual restores the value up to rounding.
  for (std::size_t i = 0; i < residuals.size(); ++i) {
    // A sample for which the kernel gave no estimate has no residual either, and trend_output
    // shows it as NaN or null.
    if (!residuals[i]) continue;
    Row& r = *residuals[i];
    const std::size_t n = std::min(r.size(), rows[i].size());
    for (std::size_t j = 0; j < n; ++j) r[j] = rows[i][j] - r[j];
  }
  // Must come before the next statement, which moves `names` into the trend.
  nb::object out = trend_output(residuals, names);
  nb::object trend =
      nb::cast(PyTrend{Kernel{std::move(kernel), std::move(names)}, frame_of(coords)});
  return nb::make_tuple(trend, out);
}

constexpr const char* kDetrendDoc =
    "Fits a trend to `values` at `coords`; returns (trend, residuals).\n"
    "\n"
    "Without `bandwidth`: a least-squares polynomial of `degree` 0, 1 or 2,\n"
    "fitted in coordinates centred and scaled to the samples; samples in one\n"
    "plane (or on one line) give a trend with no gradient across it.\n"
    "With `bandwidth` (one width or candidates, the best kept by leave-one-out\n"
    "error): a Gaussian kernel average along `rotation` with axis `ratios`,\n"
    "optionally weighted; with `categorical`, the local proportion of each\n"
    "category (in the order of `scheme` when given), residuals then a Table.";

}  // namespace

void bind_trend_class(nb::module_& m) {
  // Static, so the lambda below can use it without a capture and it lives as long as the bound
  // method.
  static const Signature predict =
      Signature("Trend.predict").positional("coords").returns("numpy.ndarray | Table");

  auto cls = add_class<PyTrend>(m, "Trend", kTrendDoc);
  cls.def(
      "predict",
      [](const PyTrend& self, nb::args a, nb::kwargs k) -> nb::object {
        const Bound b = predict.bind(a, k);
        // Runs before the coordinates are converted, because the plain points that coords_arg
        // returns carry no unit or CRS to compare with the samples' frame.
        check_targets(b[0], self.frame, {}, kModelLengths, "coords");
        const std::vector<core::Point3> points = coords_arg(b[0]);
        // A polynomial has a value at every point, so it fills a plain array directly. The kernel
        // can lack one, and goes through trend_output for its NaN or null.
        if (const Polynomial* p = self.polynomial()) {
          std::vector<double> out(points.size());
          for (std::size_t i = 0; i < points.size(); ++i) out[i] = p->trend.eval(points[i]);
          return array1(std::move(out));
        }
        const Kernel& kern = *self.kernel();
        // The stored names choose the output type, the same way as for the residuals of `detrend`.
        return trend_output(kernel_eval(kern.kernel, points), kern.categories);
      },
      nb::sig(sig_text(predict)),
      "The trend at `coords`: float64 values, or for a categorical trend a\n"
      "Table of proportions, one column per category (NaN or null where no\n"
      "sample lies within four bandwidths).\n"
      "\n"
      "Parameters\n"
      "----------\n"
      "coords : (n, 2) or (n, 3) array, PointSet or BlockModel\n"
      "    The points, or the block centroids, where the trend is evaluated\n"
      "    (z = 0 for two columns). Targets in another length unit or CRS than\n"
      "    the samples the trend was fitted to are refused: convert them with\n"
      "    `to_length_unit` or `to_crs` first.\n"
      "\n"
      "Raises\n"
      "------\n"
      "InvalidInput\n"
      "    For targets in another length unit or CRS than the samples.");
  // Loading through from_json gives a new Trend that has passed the checks of trend_from_json, so
  // the methods here need not test the model again.
  def_json(cls, "Trend", kModelToJsonDoc, kModelFromJsonDoc,
           [](const PyTrend& self) { return to_json(self); }, trend_from_json);
  // This property and those below exist for both forms and return None where the model is of the
  // other one, so Python code can tell the two apart without a separate type.
  cls.def_prop_ro(
      "degree",
      [](const PyTrend& t) -> nb::object {
        if (const Polynomial* p = t.polynomial()) return nb::int_(p->trend.degree);
        return nb::none();
      },
      "Polynomial degree; None for a kernel trend.", nb::sig("def degree(self, /) -> int | None"));
  cls.def_prop_ro(
      "coefficients",
      [](const PyTrend& t) -> nb::object {
        // The array is made from a copy of the vector, so writing to it in Python does not alter
        // the trend. The same holds for `bandwidths` and `scores`.
        if (const Polynomial* p = t.polynomial())
          return array1(std::vector<double>(p->trend.coeffs));
        return nb::none();
      },
      "Polynomial coefficients in the order 1, x, y, z, x², y², z², xy, xz, yz,\n"
      "cut at the degree; None for a kernel trend.",
      nb::sig("def coefficients(self, /) -> numpy.typing.NDArray[numpy.float64] | None"));
  cls.def_prop_ro(
      "bandwidth",
      [](const PyTrend& t) -> nb::object {
        if (const Kernel* k = t.kernel()) return nb::float_(k->kernel.bandwidth);
        return nb::none();
      },
      "Kernel bandwidth in use; None for a polynomial.",
      nb::sig("def bandwidth(self, /) -> float | None"));
  cls.def_prop_ro(
      "bandwidths",
      [](const PyTrend& t) -> nb::object {
        if (const Kernel* k = t.kernel()) return array1(std::vector<double>(k->kernel.bandwidths));
        return nb::none();
      },
      "Candidate bandwidths; None for a polynomial.",
      nb::sig("def bandwidths(self, /) -> numpy.typing.NDArray[numpy.float64] | None"));
  cls.def_prop_ro(
      "scores",
      [](const PyTrend& t) -> nb::object {
        // One score per candidate, in step with `bandwidths`, so the two arrays can be read side
        // by side.
        if (const Kernel* k = t.kernel()) return array1(std::vector<double>(k->kernel.scores));
        return nb::none();
      },
      "Leave-one-out error of each candidate bandwidth; None for a polynomial.",
      nb::sig("def scores(self, /) -> numpy.typing.NDArray[numpy.float64] | None"));
  cls.def_prop_ro(
      "categories",
      [](const PyTrend& t) -> nb::object {
        const Kernel* k = t.kernel();
        // None has two causes here: a polynomial, or a kernel trend of plain numbers.
        if (!k || !k->categories) return nb::none();
        // A new list on each access, so changing it leaves the trend's own names alone. Each
        // string is built with its length, which keeps a name containing a zero character whole.
        nb::list out;
        for (const std::string& name : *k->categories)
          out.append(nb::str(name.data(), name.size()));
        return out;
      },
      "Category names of a categorical trend, else None.",
      nb::sig("def categories(self, /) -> list[str] | None"));
}

void bind_detrend(nb::module_& m) {
  // The signature text comes from the object that `detrend` binds with, so help() shows the
  // arguments and defaults as declared there.
  add_function(m, "detrend", detrend, nb::sig(sig_text(detrend_sig())), kDetrendDoc);
}

}  // namespace gralven::py
