// HermiteAnamorphosis, the point-to-block support corrections and the up-
// and downscaling functions of the transforms module.
//
// Every member runs with the interpreter lock held. `fit` holds the object's
// borrow flag exclusively and the readers hold it shared, so a data container
// that calls back into the object during `fit` gets the borrow error instead
// of seeing half a fit.
#include "py/transforms/hermite.h"

#include "py/bind/nb.h"

#include <arrow/api.h>

#include <array>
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
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "gralven/core/envelope.h"
#include "gralven/transforms/anamorphosis.h"
#include "gralven/transforms/scale.h"
#include "gralven/transforms/selectivity.h"
#include "gralven/transforms/support.h"
#include "gralven/util/arrow.h"
#include "gralven/util/json.h"
#include "py/bind/interrupt.h"
#include "py/bind/module.h"
#include "py/bind/signature_cache.h"
#include "py/core/table.h"
#include "py/transforms/binding.h"
#include "py/transforms/common.h"
#include "py/transforms/univariate.h"
#include "py/core/units.h"

namespace gralven::py {

namespace json = util::json;
namespace persist = core::persist;
namespace tf = gralven::transforms;

namespace {

using support_args::counts_arg;
using support_args::float_sequence;
using namespace transform_common;
using namespace transform_binding;

// Below this many polynomial evaluations the values are mapped in a plain loop.
constexpr std::size_t kParallelFrom = std::size_t{1} << 16;
// Finer than the 1 << 12 of the general map, since a single value here costs at least one pass
// over the whole expansion.
constexpr std::size_t kGrain = 256;

// The lock stays held: the object's readers hold its borrow flag shared.
template <class F>
void map_locked(std::vector<double>& v, std::size_t cost, F&& f) {
  // Work is the number of values times `cost`. With 31 coefficients the inverse (cost 31) goes to
  // the pool from 2115 values, and the forward map (cost 40 * 31 = 1240) from as few as 53.
  transform_common::map_values<false>(v, cost, kParallelFrom, kGrain, std::forward<F>(f));
}

// ---- HermiteAnamorphosis ---------------------------------------------------------------

// values, weights, data. The unit is committed together with the model, so a
// failed fit leaves the object as it was.
void fit_hermite(PyHermite& self, nb::handle values, nb::handle weights, nb::handle data) {
  // The unit goes into a local first. Reading the arguments and fitting can both raise, and the
  // object must still hold its earlier model and unit when they do.
  OptUnit unit = units::of(values, data);
  const std::vector<double> v = finite(column(data, values, "values"), "values");
  // Takes the number of values along, as there has to be one weight for each of them.
  const std::optional<std::vector<double>> w =
      transform_args::weights_arg(data, weights, v.size());
  // A view into `w`, which must stay alive during the fit. Without weights the engine receives no
  // view instead of an empty one.
  std::optional<std::span<const double>> ws;
  if (w) ws = std::span<const double>(*w);
  tf::HermiteAnamorphosis fitted = engine(tf::HermiteAnamorphosis::fit(v, ws, self.degree));
  // Every step that reads input or can be refused by the engine lies above; from here on the new
  // model and its unit replace the old pair together.
  self.fitted = std::move(fitted);
  self.unit = std::move(unit);
}

std::string to_json(const PyHermite& a) {
  json::Writer w;
  // An object that has not been fitted can be saved too: `fitted` is then written as null, and the
  // degree is kept for a later fit.
  w.begin_object().key("degree").unsigned_integer(a.degree).key("fitted");
  if (a.fitted) {
    json::write(w, *a.fitted);
  } else {
    w.null();
  }
  // Left out when there is no unit, which the reader accepts because it takes `unit` as optional.
  if (a.unit) w.field("unit", *a.unit);
  w.end_object();
  return envelope(kHermiteClassName, w.text());
}

PyHermite hermite_from_json(std::string_view text) {
  // Reverses to_json: the envelope is opened under the same class name, then the members are read
  // into a fresh object, so a refused text leaves nothing half filled.
  const json::Value members = unwrap(persist::open(kHermiteClassName, text));
  PyHermite a;
  std::size_t degree = 0;
  // The engine reader refuses what no fit produces (no coefficients,
  // non-finite numbers, an inverted interval).
  unwrap(json::record(members, "Anamorphosis")
             .required("degree", json::usize(degree))
             .optional("fitted", a.fitted)
             .optional("unit", a.unit)
             .read());
  // Stored even without a fitted model, because the next fit_hermite takes its degree from the
  // object.
  a.degree = degree;
  return a;
}

constexpr const char* kHermiteDoc =
    "HermiteAnamorphosis(*, degree=30)\n"
    "\n"
    "Gaussian anamorphosis expanded in Hermite polynomials.\n"
    "\n"
    "degree: number of Hermite terms beyond the mean.";

constexpr const char* kGradeTonnageDoc =
    "Recoveries above each cutoff, as proportions of the whole.\n"
    "\n"
    "Columns: cutoff, tonnage (ratio of the whole), mean_grade (null where no\n"
    "tonnage remains), metal, benefit (metal - cutoff * tonnage).";

// ---- support corrections and scaling ---------------------------------------------------

constexpr const char* kAffineDoc =
    "Point-to-block support correction keeping the mean.\n"
    "\n"
    "f: the variance reduction factor Var(Z_v) / Var(Z), in [0, 1]; each value z\n"
    "becomes m + sqrt(f) * (z - m), m being the (weighted) mean.";

constexpr const char* kLognormalDoc =
    "Point-to-block support correction by the indirect lognormal method,\n"
    "keeping the mean.\n"
    "\n"
    "values: 1-D finite values, none negative, with a positive mean. f: the\n"
    "variance reduction factor Var(Z_v) / Var(Z), in [0, 1]. weights: optional\n"
    "1-D finite weights, one per value (e.g. declustering), for the mean m and\n"
    "the coefficient of variation CV. Each value z becomes a * z^b with\n"
    "b = sqrt(ln(f * CV^2 + 1) / ln(CV^2 + 1)), a scaling the (weighted) mean\n"
    "back to m; values without spread come back unchanged.\n"
    "\n"
    "Returns a float64 array of the corrected values, in input order. Raises\n"
    "InvalidInput when f is outside [0, 1], a value is negative or the mean is\n"
    "not positive, or the weights are of another length, negative or sum to 0.";

using Correction = tf::TransformResult<std::vector<double>> (*)(
    std::span<const double>, std::optional<std::span<const double>>, double);

// values, f, weights: f first, then the weights, then the values.
nb::object correction(const Bound& b, Correction run) {
  // Shared by both corrections, which differ only in the engine function passed as `run`.
  // Positions follow the common signature: values 0, f 1, weights 2.
  const double f = to_float(b[1], "f");
  std::optional<std::vector<double>> weights;
  // The index is read with a fallback of None, so left-out weights and an explicit None take the
  // same path.
  if (!absent(b.get(2, nb::none()))) weights = finite(b[2], "weights");
  const std::vector<double> values = finite(b[0], "values");
  // Points into `weights`, which outlives the call to `run` below.
  std::optional<std::span<const double>> ws;
  if (weights) ws = std::span<const double>(*weights);
  return array1(engine(run(values, ws, f)));
}

// coords, values, size, origin
nb::object upscale(const Bound& b) {
  const std::vector<double> size_values = float_sequence(b[2], "size");
  // Python sees the default as "..." in the signature, so the actual numbers stand here and in the
  // docstring.
  std::vector<double> origin_values{0.0, 0.0, 0.0};
  if (b.given(3)) origin_values = float_sequence(b[3], "origin");
  transform_args::Samples s = transform_args::samples(b[0], b[1]);
  const Point size = triple(size_values, "size", 1.0);
  const Point origin = triple(origin_values, "origin", 0.0);
  // The engine lets a NaN size through; cells of NaN centres cannot be ordered.
  for (double x : size)
    if (!(x > 0.0)) raise_error(tf::TransformError::invalid_parameters("block_size must be > 0"));
  // Zero and negative coordinates are fine for an origin; only NaN and the infinities are refused.
  // Like the size test, this comes before the engine call.
  for (double x : origin)
    if (!std::isfinite(x)) invalid("origin must be finite");
  const std::vector<tf::scale::CoarseBlock> blocks =
      engine(tf::scale::upscale(s.points, s.values, size, origin));
  // Three lists filled in step: entry i of each describes the same block, and Python gets them as
  // separate arrays that must keep this order.
  std::vector<Point> centers;
  std::vector<double> means, counts;
  centers.reserve(blocks.size());
  means.reserve(blocks.size());
  counts.reserve(blocks.size());
  for (const tf::scale::CoarseBlock& c : blocks) {
    centers.push_back(c.center);
    means.push_back(c.mean);
    // Counts go out as float64 like the means. A double holds whole numbers exactly up to 2^53,
    // far above a plausible sample count.
    counts.push_back(static_cast<double>(c.count));
  }
  // (n, 3) even without samples: no occupied cell is still three columns.
  return nb::make_tuple(coords_array(centers), array1(std::move(means)),
                        array1(std::move(counts)));
}

// center, size, value, refine
nb::object downscale(const Bound& b) {
  // All four arguments are converted before the engine runs, in the order of the signature, so the
  // first bad one is the one reported.
  const std::vector<double> center_values = float_sequence(b[0], "center");
  const std::vector<double> size_values = float_sequence(b[1], "size");
  const double value = to_float(b[2], "value");
  const std::array<std::uint64_t, 3> refine = counts_arg(b[3], "refine");
  const Point center = triple(center_values, "center", 0.0);
  const Point size = triple(size_values, "size", 1.0);
  const auto cells = engine(tf::scale::downscale(center, size, refine, value));
  std::vector<Point> centers;
  centers.reserve(cells.size());
  // Just the centre of each cell is taken from the engine's pairs.
  for (const auto& cell : cells) centers.push_back(cell.first);
  // The sub-cells all carry the value of the block, so the second array is filled with it: a block
  // of value 1.5 split into 4 cells gives four times 1.5.
  return nb::make_tuple(points_array(centers), array1(std::vector<double>(cells.size(), value)));
}

constexpr const char* kUpscaleDoc =
    "Averages samples into blocks of `size`; returns centers, means and counts.\n"
    "\n"
    "The blocks are laid from `origin`, by default (0, 0, 0).";
constexpr const char* kDownscaleDoc = "Splits one block into `refine` sub-cells carrying its value.";

}  // namespace

namespace support_args {

// The numbers of a sequence that is not a str; anything else, or an item that
// is not a number, is the binding TypeError naming `param`.
std::vector<double> float_sequence(nb::handle value, std::string_view param) {
  constexpr std::string_view expected = "Sequence[float]";
  std::vector<double> out;
  // Each item is a new owned reference, so it stays alive while its conversion may run Python
  // code.
  for (const nb::object& item : sequence_arg(value, param, expected)) {
    // Texts and bytes are refused even if they spell a number, such as "1.5". The error describes
    // the whole argument, not the item.
    if (PyUnicode_Check(item.ptr()) || PyBytes_Check(item.ptr())) not_instance(value, expected, param);
    const double x = PyFloat_AsDouble(item.ptr());
    // -1.0 is both the failure mark of PyFloat_AsDouble and a legal number; only a pending Python
    // error tells them apart.
    if (x == -1.0 && PyErr_Occurred()) {
      // Just a wrong type is reworded. An OverflowError from a huge integer, or an error raised by
      // the item's own conversion, passes through as it is.
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
      PyErr_Clear();
      not_instance(value, expected, param);
    }
    out.push_back(x);
  }
  return out;
}

// A tuple (or list) of three non-negative integers.
std::array<std::uint64_t, 3> counts_arg(nb::handle value, std::string_view param) {
  constexpr std::string_view expected = "tuple[int, int, int]";
  // The order matters: the null test guards the type test, and the size is asked only of a tuple
  // or list. Two or four items are refused like a wrong type.
  if (!value.is_valid() || !(PyTuple_Check(value.ptr()) || PyList_Check(value.ptr())) ||
      PySequence_Size(value.ptr()) != 3)
    not_instance(value, expected, param);
  std::array<std::uint64_t, 3> out{};
  for (Py_ssize_t i = 0; i < 3; ++i) {
    nb::object item = nb::steal(PySequence_GetItem(value.ptr(), i));
    if (!item.is_valid()) throw nb::python_error();
    // A bad item is reported under the name of the whole argument, without its index.
    out[static_cast<std::size_t>(i)] = to_unsigned(item, param);
  }
  return out;
}

}  // namespace support_args

// ---- shared with other interface files -----------------------------------------------

const tf::HermiteAnamorphosis& PyHermite::need_fitted() const {
  // The reference points into this object and is replaced by the next fit, so callers use it while
  // they hold the borrow flag shared.
  if (!fitted) invalid(std::string(kHermiteClassName) + " is not fitted; call fit first");
  return *fitted;
}

// Returns the object inside the Python instance, not a copy, and takes no borrow flag; that is
// left to the caller, as in anamorphosis_inner.
PyHermite& anamorphosis_arg(nb::handle value, std::string_view param) {
  return instance<PyHermite>(value, kHermiteClassName, param);
}

tf::HermiteAnamorphosis anamorphosis_inner(nb::handle value, std::string_view param) {
  PyHermite& a = anamorphosis_arg(value, param);
  // The returned copy is made before the guard is released, so it comes from one complete fit and
  // a later fit does not affect it.
  SharedGuard guard(a.busy);
  return a.need_fitted();
}

nb::object make_anamorphosis(tf::HermiteAnamorphosis fitted, std::optional<std::string> unit) {
  PyHermite a;
  // The first coefficient is the mean, so 31 coefficients mean degree 30. The empty case is
  // handled apart because 0 - 1 would wrap round to a huge unsigned number. This must run before
  // `fitted` is moved.
  a.degree = fitted.coefficients.empty() ? 0 : fitted.coefficients.size() - 1;
  a.fitted = std::move(fitted);
  a.unit = std::move(unit);
  return nb::cast(std::move(a));
}

// Turns a list of records into a table with one row per cutoff. An empty list still gives all five
// columns, with no rows.
nb::object recoveries(std::span<const tf::Recovery> list, std::optional<std::string_view> unit) {
  static constexpr std::array<std::string_view, 5> kNames = {"cutoff", "tonnage", "mean_grade",
                                                             "metal", "benefit"};
  // Pointers to members in the order of kNames, so one loop can build every column. Name and field
  // are matched by index alone; a new column needs an entry in both arrays and in `labels` below.
  static constexpr std::array<double tf::Recovery::*, 5> kFields = {
      &tf::Recovery::cutoff, &tf::Recovery::tonnage, &tf::Recovery::mean_grade,
      &tf::Recovery::metal, &tf::Recovery::benefit};
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (std::size_t c = 0; c < kNames.size(); ++c) {
    std::vector<double> values;
    values.reserve(list.size());
    // Tracked per column: a field is declared nullable only if this table really has a missing
    // value in it. With tonnage left at each cutoff, `mean_grade` is declared without nulls too.
    bool any_null = false;
    for (const tf::Recovery& r : list) {
      const double x = r.*kFields[c];
      // Infinities are stored as null like NaN.
      const bool ok = std::isfinite(x);
      any_null = any_null || !ok;
      // NaN stands in for the missing value until make_float64, called with true, stores it as
      // null.
      values.push_back(ok ? x : std::nan(""));
    }
    fields.push_back(arrow::field(std::string(kNames[c]), arrow::float64(), any_null));
    arrays.push_back(util::make_float64(std::move(values), true));
  }
  auto batch = arrow::RecordBatch::Make(arrow::schema(std::move(fields)),
                                        static_cast<std::int64_t>(list.size()), std::move(arrays));
  if (arrow::Status st = batch->Validate(); !st.ok()) invalid(st.message());
  // Copied into an owned string, since the labels hold strings while the argument is just a view.
  const OptUnit u = unit ? OptUnit(std::string(*unit)) : std::nullopt;
  // Tonnage is a share and so a ratio; the other four carry the unit of the values. Benefit can
  // share it because it is metal - cutoff * tonnage: metal 1.2, cutoff 2 and tonnage 0.4 give 1.2
  // - 0.8 = 0.4.
  const std::vector<std::pair<std::string, OptUnit>> labels = {
      {"cutoff", u}, {"tonnage", OptUnit("ratio")}, {"mean_grade", u}, {"metal", u}, {"benefit", u}};
  return wrap_table(units::label(batch, labels));
}

// ---- registration ------------------------------------------------------------------------

void bind_hermite_class(nb::module_& m) {
  // The signatures are static, so they are built once and the lambdas below can use them without
  // capturing them.
  static const Signature init = Signature("HermiteAnamorphosis.__init__").keyword_only("degree", "30");
  static const Signature block =
      Signature("HermiteAnamorphosis.block").positional("r").returns("HermiteAnamorphosis");
  static const Signature grade_tonnage =
      Signature("HermiteAnamorphosis.grade_tonnage").positional("cutoffs").returns("Table");
  auto cls = add_class<PyHermite>(m, kHermiteClassName, kHermiteDoc);
  def_init(cls, init, [](const Bound& b) {
    PyHermite h;
    // Without the argument the initial degree of PyHermite stays in force; it has to agree with
    // the "30" in the signature and the docstring.
    if (b.given(0)) h.degree = to_unsigned(b[0], "degree");
    return h;
  });
  // Describes the fit and transform family to def_mapping. The optional arguments are listed by
  // name here and fetched by the same names in the two lambdas, so a rename has to reach both.
  Methods methods;
  methods.cls = kHermiteClassName;
  methods.inverse_first = "scores";
  methods.fit = {{"weights", "None"}, {"data", "None"}};
  methods.map = {{"data", "None"}};
  methods.fit_doc = "Fits the expansion; returns the object itself.";
  methods.fit_transform_doc = "`fit`, then `transform` of the same values.";
  methods.transform_doc = "Gaussian scores of the values.";
  methods.inverse_doc = "Values of the scores, in the unit of the fitted values.";
  const auto fit = [](PyHermite& self, const Bound& b) {
    fit_hermite(self, b[0], arg(b, "weights"), arg(b, "data"));
  };
  const auto map = [](const PyHermite& self, const Bound& b, bool back) {
    // Asked before the values are read, so calling transform on an unfitted object reports that
    // first, whatever the argument is.
    const tf::HermiteAnamorphosis& model = self.need_fitted();
    const char* name = back ? "scores" : "values";
    // An own copy, because the map overwrites it in place and an interrupt can leave it partly
    // mapped.
    std::vector<double> v = finite(column(arg(b, "data"), b[0], name), name);
    if (back) {
      // The inverse evaluates the expansion once per value, so its cost is the number of
      // coefficients.
      map_locked(v, model.coefficients.size(), [&](double y) { return model.back(y); });
    } else {
      // Each forward bisects over the expansion (about 40 evaluations).
      map_locked(v, 40 * model.coefficients.size(), [&](double z) { return model.forward(z); });
    }
    return array1(std::move(v));
  };
  def_mapping(cls, methods, fit, map);
  cls.def(
      "block",
      [](PyHermite& self, nb::args a, nb::kwargs k) {
        Bound b = block.bind(a, k);
        const double r = to_float(b[0], "r");
        // Written as a negated range so that NaN, for which both comparisons are false, is refused
        // along with 0, negatives and values above 1.
        if (!(r > 0.0 && r <= 1.0)) invalid("r must be in (0, 1]");
        // Taken after the arguments are converted, since conversion can run Python code that may
        // use this same object. From here to the return no fit can replace the model.
        SharedGuard guard(self.busy);
        // Gives a new object with its own model and a copy of the unit; the object it is called on
        // is not changed.
        return make_anamorphosis(self.need_fitted().block(r), self.unit);
      },
      nb::sig(sig_text(block)), "Block anamorphosis for change-of-support coefficient `r` in (0, 1].");
  cls.def(
      "grade_tonnage",
      [](PyHermite& self, nb::args a, nb::kwargs k) {
        Bound b = grade_tonnage.bind(a, k);
        const std::vector<double> cutoffs = finite(b[0], "cutoffs");
        // As in `block`, the flag is held only once the cutoffs are plain numbers, and it covers
        // both the model and the unit, so the two belong to the same fit.
        SharedGuard guard(self.busy);
        const std::vector<tf::Recovery> list =
            tf::selectivity::grade_tonnage(self.need_fitted(), cutoffs);
        return recoveries(list, view(self.unit));
      },
      nb::sig(sig_text(grade_tonnage)), kGradeTonnageDoc);
  // Saving works without a fit, so the writer does not ask for a fitted model.
  def_json(cls, kHermiteClassName, kStateToJsonDoc, kStateFromJsonDoc,
           [](const PyHermite& self) { return to_json(self); }, hermite_from_json);
  // front() needs at least one coefficient. Loaded states meet this because the engine's reader
  // refuses a model without any.
  def_fitted(
      cls, "mean_", [](const PyHermite& self) { return self.need_fitted().coefficients.front(); },
      "The mean: the first Hermite coefficient.");
  def_fitted(
      cls, "variance_", [](const PyHermite& self) { return self.need_fitted().variance(); },
      "The variance: the sum of the squared coefficients beyond the first.");
  // Builds the array from a fresh vector, so changes made to it in Python do not reach the model.
  def_fitted(
      cls, "coefficients_",
      [](const PyHermite& self) {
        return array1(std::vector<double>(self.need_fitted().coefficients));
      },
      "The Hermite coefficients, the mean first (a copy).", kFloatArray);
}

void bind_support_functions(nb::module_& m) {
  // Both corrections get the same parameters in the same order, which correction() relies on when
  // it reads them by index.
  auto correction_sig = [](std::string name) {
    Signature s(std::move(name));
    s.positional("values").positional("f").keyword_only("weights", "None").returns("numpy.ndarray");
    return s;
  };
  static const Signature affine = correction_sig("affine_correction");
  static const Signature lognormal = correction_sig("indirect_lognormal_correction");
  // `size` is b[2] and `origin` b[3] in upscale(); moving a parameter here means changing the
  // indexes there.
  static const Signature up = Signature("upscale")
                                  .positional("coords")
                                  .positional("values")
                                  .positional("size")
                                  .keyword_only("origin", "...")
                                  .returns("tuple[numpy.ndarray, numpy.ndarray, numpy.ndarray]");
  static const Signature down = Signature("downscale")
                                    .positional("center")
                                    .positional("size")
                                    .positional("value")
                                    .positional("refine")
                                    .returns("tuple[numpy.ndarray, numpy.ndarray]");

  // The function pointer picks the engine routine. Reading the arguments, raising errors and
  // building the array are the same for both corrections.
  add_function(
      m, "affine_correction",
      [](nb::args a, nb::kwargs k) {
        return correction(affine.bind(a, k), &tf::support::affine_correction);
      },
      nb::sig(sig_text(affine)), kAffineDoc);
  add_function(
      m, "indirect_lognormal_correction",
      [](nb::args a, nb::kwargs k) {
        return correction(lognormal.bind(a, k), &tf::support::indirect_lognormal_correction);
      },
      nb::sig(sig_text(lognormal)), kLognormalDoc);
  // Arguments are bound here and checked in the handler, which therefore sees them by position
  // whether they came by name or not.
  add_function(
      m, "upscale", [](nb::args a, nb::kwargs k) { return upscale(up.bind(a, k)); },
      nb::sig(sig_text(up)), kUpscaleDoc);
  add_function(
      m, "downscale", [](nb::args a, nb::kwargs k) { return downscale(down.bind(a, k)); },
      nb::sig(sig_text(down)), kDownscaleDoc);
}

}  // namespace gralven::py
