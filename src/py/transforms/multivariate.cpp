// The multivariate transforms of the transforms module: GaussianMixture, PCA,
// MAF and StepwiseConditional (PPMT and GaussianImputer live in
// ppmt.cpp), and the decorrelation glue of the
// simulator classes.
#include "py/transforms/multivariate.h"

#include "py/bind/nb.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "py/bind/buffer.h"
#include "py/bind/routines.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "gralven/core/envelope.h"
#include "gralven/transforms/multivariate/pca.h"
#include "gralven/transforms/multivariate/ppmt.h"
#include "gralven/transforms/multivariate/stepwise.h"
#include "gralven/util/json.h"
#include "py/bind/interrupt.h"
#include "py/bind/memory_budget.h"
#include "py/bind/module.h"
#include "py/transforms/args.h"
#include "py/transforms/binding.h"
#include "py/transforms/common.h"
#include "py/core/units.h"

namespace gralven::py {

namespace json = util::json;
namespace persist = core::persist;
using namespace nb::literals;

namespace mv_detail {

// The returned closure holds `out` by reference, so the target must outlive the record read that
// calls it. `out` is written only after the number has parsed, which leaves it untouched on an
// error.
json::RecordReader::FieldFn count_field(std::uint64_t& out) {
  return [&out](const json::Value& v) -> json::Expected<void> {
    auto r = json::read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "usize");
    if (!r) return std::unexpected(std::move(r).error());
    out = *r;
    return {};
  };
}

// Works like count_field with one more case: JSON null clears `out`, so a saved "no count" stays
// distinct from a saved 0.
json::RecordReader::FieldFn optional_count_field(std::optional<std::uint64_t>& out) {
  return [&out](const json::Value& v) -> json::Expected<void> {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    auto r = json::read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "usize");
    if (!r) return std::unexpected(std::move(r).error());
    out = *r;
    return {};
  };
}

}  // namespace mv_detail

namespace {

using namespace mv_detail;
using namespace transform_common;
using namespace transform_binding;
using transform_args::matrix_unit;
using transform_args::table_of;
using transform_args::variables;

// Runs an engine call returning TransformResult<T>: off the interpreter lock
// and interruptible when the work is large. Engine errors raise InvalidInput.
template <class F>
auto run(std::size_t work, F&& f) {
  // Small work runs right here and is spared the hand-over. Both paths end in unwrap, so a caller
  // gets the plain value, or the raised error, whichever one was taken.
  if (large(work)) return unwrap(run_interruptible(std::forward<F>(f)));
  return unwrap(f());
}

// A plain computation, off the lock when large.
template <class F>
auto compute(std::size_t work, F&& f) {
  // For large work `f` runs without the interpreter lock, so it must not touch Python objects. The
  // result is built while the lock is still released; `release` takes the lock back on leaving the
  // scope.
  if (!large(work)) return f();
  nb::gil_scoped_release release;
  return f();
}

// A work estimate that takes the width from the first row and so assumes rows of equal width. With
// no rows the first factor is 0, and the inner test keeps front() from being called on an empty
// vector.
std::size_t cells(const Rows& rows) { return rows.size() * (rows.empty() ? 1 : rows.front().size()); }

// A missing handle and Python None both mean "no weights"; other values are read by `finite` under
// the argument name "weights".
std::optional<std::vector<double>> weights_of(nb::handle w) {
  if (!w.is_valid() || w.is_none()) return std::nullopt;
  return finite(w, "weights");
}

// The span borrows from `w`, so the optional vector must stay alive until the engine call is over.
// The fits below hold it in a local, or in a caller's argument, that outlives the call.
mv::Weights span_of(const std::optional<std::vector<double>>& w) {
  if (!w) return std::nullopt;
  return std::span<const double>(*w);
}

std::vector<mv::Point> points_of(std::span<const core::Point3> pts) {
  std::vector<mv::Point> out(pts.size());
  // Order is kept, so point i still belongs to data row i.
  for (std::size_t i = 0; i < pts.size(); ++i) out[i] = {pts[i][0], pts[i][1], pts[i][2]};
  return out;
}

// JSON of an optional unit: the key only when there is one.
void write_unit(json::Writer& w, const std::optional<std::string>& unit) {
  // Leaving the key out fits the readers below, which take "unit" as optional and then keep the
  // unit empty.
  if (unit) w.field("unit", *unit);
}

// Reads null or [model, count] into an optional fitted state.
template <class Model>
json::RecordReader::FieldFn fitted_pair(std::optional<FittedWidth<Model>>& out) {
  // The pair is built in the local `f` and moved into `out` only when both items have parsed, so
  // an error leaves `out` alone. Length is tested twice: [m] fails before an item is read, while
  // [m, 3, 9] reads m and 3 first and then fails as too long.
  return [&out](const json::Value& v) -> json::Expected<void> {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    constexpr std::string_view expected = "a tuple of size 2";
    if (!v.is_array()) return std::unexpected(json::invalid_type(v, expected));
    if (v.size() < 2) return std::unexpected(json::invalid_length(v.size(), v, expected));
    FittedWidth<Model> f;
    if (auto r = json::read(v[0], f.model); !r) return r;
    // The limit is the largest size_t, so the cast to size_t further down cannot lose bits.
    auto d = json::read_unsigned(v[1], std::numeric_limits<std::size_t>::max(), "usize");
    if (!d) return std::unexpected(std::move(d).error());
    if (v.size() > 2) return std::unexpected(json::too_long(v));
    f.d = static_cast<std::size_t>(*d);
    out = std::move(f);
    return {};
  };
}

// Writes "fitted" as null or as the two-item array [model, d], the shape that fitted_pair reads
// back. The order of the two items is part of the saved format.
template <class Model>
void write_fitted_pair(json::Writer& w, const std::shared_ptr<const FittedWidth<Model>>& f) {
  w.key("fitted");
  if (!f) {
    w.null();
    return;
  }
  w.begin_array();
  json::write(w, f->model);
  w.unsigned_integer(f->d);
  w.end_array();
}

// A saved linear model must have the sizes a fit of its stored count gives.
template <class Model>
void check_width(const FittedWidth<Model>& f) {
  // map_linear sizes its output by `d` and lets the model's map write into it, so a stored model
  // whose sizes disagree with `d` has to be stopped at loading.
  if (!f.model.fits(f.d)) invalid("the saved model does not match its number of variables");
}

// ---- PCA --------------------------------------------------------------------------------------

std::string to_json(const PyPCA& p) {
  json::Writer w;
  w.begin_object().field("standardize", p.standardize);
  write_fitted_pair(w, p.fitted);
  write_unit(w, p.unit);
  w.end_object();
  // The class name given to envelope must be the one pca_from_json opens with; the other pairs of
  // writer and reader below follow the same rule.
  return envelope("PCA", w.text());
}

PyPCA pca_from_json(std::string_view text) {
  const json::Value members = unwrap(persist::open("PCA", text));
  PyPCA p;
  // The fitted state is read into a separate local because it must pass check_width before it
  // becomes a shared const object in `p`.
  std::optional<FittedWidth<mv::Pca>> fitted;
  // An absent "fitted" key and an explicit null both give an unfitted object; a missing
  // "standardize" is an error.
  unwrap(json::record(members, "PCA")
             .required("standardize", p.standardize)
             .field("fitted", json::RecordReader::Absent::Optional, fitted_pair(fitted))
             .optional("unit", p.unit)
             .read());
  if (fitted) {
    check_width(*fitted);
    p.fitted = std::make_shared<const FittedWidth<mv::Pca>>(std::move(*fitted));
  }
  return p;
}

// The settings are saved as the user gave them. A tolerance that was never set is not replaced by
// lag / 2 here, so a reloaded object works out the default again at its next fit.
std::string to_json(const PyMAF& p) {
  json::Writer w;
  w.begin_object().field("lag", p.lag).field("tolerance", p.tolerance);
  write_fitted_pair(w, p.fitted);
  write_unit(w, p.unit);
  w.end_object();
  return envelope("MAF", w.text());
}

PyMAF maf_from_json(std::string_view text) {
  const json::Value members = unwrap(persist::open("MAF", text));
  PyMAF p;
  std::optional<FittedWidth<mv::Maf>> fitted;
  // Of the four members only `lag` has to be present.
  unwrap(json::record(members, "MAF")
             .required("lag", p.lag)
             .optional("tolerance", p.tolerance)
             .field("fitted", json::RecordReader::Absent::Optional, fitted_pair(fitted))
             .optional("unit", p.unit)
             .read());
  if (fitted) {
    check_width(*fitted);
    p.fitted = std::make_shared<const FittedWidth<mv::Maf>>(std::move(*fitted));
  }
  return p;
}

std::string to_json(const PyStepwise& s) {
  json::Writer w;
  // Unlike PCA and MAF, the model is written alone, without a width beside it, since the number of
  // variables can be taken from the model's own `variables`.
  w.begin_object().field("classes", s.classes).key("fitted");
  if (s.fitted)
    json::write(w, *s.fitted);
  else
    w.null();
  write_unit(w, s.unit);
  w.end_object();
  return envelope("StepwiseConditional", w.text());
}

PyStepwise stepwise_from_json(std::string_view text) {
  const json::Value members = unwrap(persist::open("StepwiseConditional", text));
  PyStepwise s;
  std::optional<mv::StepwiseConditional> fitted;
  unwrap(json::record(members, "StepwiseConditional")
             .field("classes", json::RecordReader::Absent::Required, count_field(s.classes))
             .optional("fitted", fitted)
             .optional("unit", s.unit)
             .read());
  if (fitted) {
    s.fitted = std::make_shared<const mv::StepwiseConditional>(std::move(*fitted));
  }
  return s;
}

// ---- GaussianMixture ------------------------------------------------------------------------

// A component count inside a saved BIC list ("usize" in messages).
struct CountValue {
  std::size_t value = 0;
};
// The value goes through a json::usize slot over out.value, so reading the slot fills the struct.
json::Expected<void> read_json(const json::Value& v, CountValue& out) {
  auto slot = json::usize(out.value);
  return json::read(v, slot);
}

std::string to_json(const PyGaussianMixture& g) {
  json::Writer w;
  w.begin_object()
      .field("components", g.components)
      .field("max_components", g.max_components)
      .field("seed", g.seed)
      .key("fitted");
  // The fitted state is saved as the mixture followed by its BIC list, the same order as the
  // members of the std::pair in mixture_from_json.
  if (g.fitted) {
    w.begin_array();
    json::write(w, g.fitted->mixture);
    json::write(w, g.fitted->bics);
    w.end_array();
  } else {
    w.null();
  }
  w.end_object();
  return envelope("GaussianMixture", w.text());
}

PyGaussianMixture mixture_from_json(std::string_view text) {
  const json::Value members = unwrap(persist::open("GaussianMixture", text));
  PyGaussianMixture g;
  // The list is read as (CountValue, double) pairs because CountValue brings its own reader; the
  // loop below unpacks them into the plain counts that MixtureFitted stores.
  std::optional<std::pair<mv::GaussianMixture, std::vector<std::pair<CountValue, double>>>> fitted;
  unwrap(json::record(members, "GaussianMixture")
             .field("components", json::RecordReader::Absent::Optional, optional_count_field(g.components))
             .field("max_components", json::RecordReader::Absent::Required, count_field(g.max_components))
             .required("seed", g.seed)
             .optional("fitted", fitted)
             .read());
  if (fitted) {
    MixtureFitted f{std::move(fitted->first), {}};
    for (const auto& [count, bic] : fitted->second) f.bics.emplace_back(count.value, bic);
    g.fitted = std::make_shared<const MixtureFitted>(std::move(f));
  }
  return g;
}

// The reference points into `g`. Callers that go on to release the lock copy the pointer first,
// which keeps that fitted state alive even if g.fitted is replaced in the meantime.
const std::shared_ptr<const MixtureFitted>& need(const PyGaussianMixture& g) {
  if (!g.fitted) not_fitted("GaussianMixture");
  return g.fitted;
}

// ---- docs ---------------------------------------------------------------------------------------

constexpr const char* kPcaDoc =
    "PCA(*, standardize=False)\n"
    "\n"
    "Principal components of the covariance (`standardize=True`: correlation)\n"
    "matrix, by decreasing variance.";
constexpr const char* kMafDoc =
    "MAF(lag, *, tolerance=None)\n"
    "\n"
    "Min/max autocorrelation factors: uncorrelated at lag 0 and at `lag`, from\n"
    "most to least continuous. Pairs within `lag ± tolerance` (default `lag / 2`).";
constexpr const char* kStepwiseDoc =
    "StepwiseConditional(*, classes=10)\n"
    "\n"
    "Stepwise conditional transform: each variable is normal-scored within the\n"
    "`classes` equal-probability classes of the scores of the variables before it.";
constexpr const char* kMixtureDoc =
    "GaussianMixture(*, components=None, max_components=6, seed=0)\n"
    "\n"
    "Gaussian mixture of full-covariance components, fitted by EM; NaN marks a\n"
    "missing entry. Without `components`, 1 to `max_components` are tried and\n"
    "the lowest BIC kept.";

// ---- shared method bodies ------------------------------------------------------------------

// forward or back of rows of width d, as an array.
template <class Map>
nb::object mapped(const Rows& rows, std::size_t d, Map&& map) {
  table_of(rows, d);
  // The estimate is n * d * d, the cost of multiplying each row by a d by d matrix: 1000 rows of 3
  // variables count as 9000.
  const Rows out = compute(cells(rows) * d, [&] { return map(rows); });
  // The width is passed along with the rows because an empty result has no first row to take it
  // from.
  return rows_array(out, d);
}

// The (n, d) data of a linear transform read where it lies: a float64 array
// in C or Fortran order, or a strided slice of one, is viewed without a copy
// (NumPy converts anything else once); a Table is copied into one block.
class DataMatrix {
 public:
  // Three kinds of input end in the same `view_`: table rows and unaligned values are copied into
  // `flat_`, while other arrays are read through `buffer_`. The code that uses a DataMatrix sees
  // only the view and need not know which case applied.
  explicit DataMatrix(nb::handle data) {
    if (data.is_valid() && is_table(data)) {
      own(table_rows(data));
      return;
    }
    array_ = numpy_array(data, "float64", "data", "a 2-D numeric array", "data");
    buffer_.emplace(array_);
    const Buffer& b = *buffer_;
    if (b.ndim() != 2 || !b.holds('d')) invalid("data must be a 2-D numeric array");
    // Buffer strides are in bytes, RowsView strides in doubles. A (4, 3) array in C order has
    // strides 24 and 8, which become 3 and 1; in Fortran order 8 and 32 become 1 and 4. The size
    // is signed so that the negative strides of a reversed slice divide correctly.
    constexpr auto kSize = static_cast<Py_ssize_t>(sizeof(double));
    // Both strides must be whole numbers of doubles and the start address must be aligned. A
    // stride of 12 bytes, for example, leaves 12 % 8 = 4 and takes the copying path.
    if (b.stride(0) % kSize != 0 || b.stride(1) % kSize != 0 ||
        reinterpret_cast<std::uintptr_t>(b.data()) % alignof(double) != 0) {
      // Unaligned values cannot be read as doubles in place.
      buffer_.reset();
      own(py::rows(array_, "data"));
      return;
    }
    view_ = mv::RowsView(reinterpret_cast<const double*>(b.data()), b.shape(0), b.shape(1),
                         b.stride(0) / kSize, b.stride(1) / kSize);
  }

  // The view points into `flat_` or into the array behind `buffer_`, so it is valid only while
  // this object lives.
  const mv::RowsView& view() const { return view_; }
  std::size_t cells() const { return view_.n * (view_.n ? view_.d : 1); }

 private:
  // Rows are laid end to end, which gives a row step of d and a column step of 1. `view_` is set
  // after the last insert, when flat_.data() can no longer move.
  void own(const Rows& rows) {
    const std::size_t d = rows.empty() ? 0 : rows.front().size();
    flat_.reserve(rows.size() * d);
    for (const auto& row : rows) flat_.insert(flat_.end(), row.begin(), row.end());
    view_ = mv::RowsView(flat_.data(), rows.size(), d, static_cast<std::ptrdiff_t>(d), 1);
  }

  // Members are destroyed in reverse order, so `buffer_` lets go of the memory before the
  // reference in `array_` is dropped. Keep this order of declaration.
  nb::object array_;
  std::optional<Buffer> buffer_;
  std::vector<double> flat_;
  mv::RowsView view_;
};

// An (n, d) float64 array taking over `values`.
nb::object owned_array(std::unique_ptr<double[]> values, std::size_t n, std::size_t d) {
  // The capsule is made while `values` still owns the block: if that throws, the unique_ptr frees
  // the memory, and the release() after it prevents a second delete. The array refers to `owner`,
  // so the block lives as long as the array does.
  double* data = values.get();
  nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<double*>(p); });
  values.release();
  const std::size_t shape[2] = {n, d};
  return nb::ndarray<nb::numpy, double>(data, 2, shape, owner).cast();
}

// Maps the data through the affine map of a fitted PCA or MAF model of width
// d, forward or back, written straight into the result array.
nb::object map_linear(const mv::Linear& map, std::size_t d, nb::handle data, bool back) {
  const DataMatrix m(data);
  const mv::RowsView& v = m.view();
  // Width matters only when there are rows. An empty input of whatever width gives an empty result
  // of width d.
  if (v.n > 0 && v.d != d) invalid("data must have " + std::to_string(d) + " columns");
  if (v.n == 0) return rows_array({}, d);
  // new double[] leaves the values unset, sparing a fill that the map would overwrite. If the
  // finite check fails, the map is skipped and the block is freed unread.
  std::unique_ptr<double[]> out(new double[v.n * d]);
  // The finite scan shares the off-lock call with the map. The lambda returns a bool instead of
  // calling `invalid` itself, so the error is raised once the interpreter lock is held again.
  const bool finite = compute(v.n * d * d, [&] {
    if (!mv::all_finite(v)) return false;
    if (back)
      map.apply_back(v, out.get());
    else
      map.apply_forward(v, out.get());
    return true;
  });
  if (!finite) invalid("data must be finite");
  return owned_array(std::move(out), v.n, d);
}

// The IEEE total order of doubles as a signed key.
std::int64_t total_key(double x) {
  // Doubles with a clear sign bit already sort by their bits. For negative ones a larger magnitude
  // has larger bits, so every bit but the sign is flipped: the signed shift by 63 gives all ones,
  // and the unsigned shift by 1 clears the top bit of that mask. So -0.0, whose bits are the
  // smallest int64, becomes -1, just below +0.0 at 0, and a NaN with a clear sign bit sorts above
  // infinity.
  const auto bits = std::bit_cast<std::int64_t>(x);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// ---- registration ----------------------------------------------------------------------------

constexpr const char* kFitTransformDoc =
    "`fit` with the same arguments, then `transform` of the same `data`.";
constexpr const char* kFitTransformCoordsDoc =
    "`fit` with the same arguments, then `transform` of the same `data`; `coords`\n"
    "serve only the fit.";
// What transform and inverse_transform take, read and refuse, after a
// summary of their own. The texts live as long as the module.
const char* rows_doc(const char* summary) {
  // A deque does not move its elements when it grows at the end, so pointers handed out earlier
  // stay valid. In a vector, a reallocation could move a short string's characters and leave its
  // pointer dangling.
  static std::deque<std::string> kept;
  return kept
      .emplace_back(std::string(summary) +
                    "\n\n"
                    "`data` is an `(n, d)` array or a `Table` of d numeric columns, d being the\n"
                    "number of variables fitted. Returns an `(n, d)` float64 array.\n"
                    "\n"
                    "Raises InvalidInput before `fit`, when `data` has another number of\n"
                    "columns or holds a value that is not finite.")
      .c_str();
}

// The methods of a decorrelating class: fit(self, data, *, weights=None), or
// fit(self, data, coords) with `coords`, and the mappings of rows.
Methods decorrelating(std::string name, bool coords, const char* fit_doc, const char* transform_doc,
                      const char* inverse_doc) {
  Methods m;
  m.cls = std::move(name);
  m.first = "data";
  m.fit_doc = fit_doc;
  m.fit_transform_doc = coords ? kFitTransformCoordsDoc : kFitTransformDoc;
  m.transform_doc = transform_doc;
  m.inverse_doc = inverse_doc;
  // Only the extra argument of `fit` depends on `coords`: MAF needs positions and takes no
  // weights. "data" comes first in `fit` and in both mappings, which is why the do_fit and do_map
  // lambdas read it as b[0].
  if (coords)
    m.fit = {{"coords"}};
  else
    m.fit = {{"weights", "None"}};
  return m;
}

// Maps rows through a fitted model of width d, forward or back.
template <class Model>
nb::object map_rows(const Model& model, std::size_t d, nb::handle data, bool back) {
  // The route for models that work on Rows and not on a strided view, so the data is copied into
  // row vectors first. `model` is borrowed; the caller keeps it alive through its own shared_ptr.
  const Rows rows = py::rows(data, "data");
  if (back) return mapped(rows, d, [&](const Rows& r) { return model.back(r); });
  return mapped(rows, d, [&](const Rows& r) { return model.forward(r); });
}

void bind_pca(nb::module_& m) {
  // Static storage keeps the signature alive after this function returns, when the constructor is
  // called from Python.
  static const Signature init = Signature("PCA.__init__").keyword_only("standardize", "False");
  auto cls = add_class<PyPCA>(m, "PCA", kPcaDoc);
  def_init(cls, init, [](const Bound& b) {
    PyPCA p;
    p.standardize = b.given(0) ? to_bool(b[0], "standardize") : false;
    return p;
  });
  const auto do_fit = [](PyPCA& self, const Bound& b) {
    const nb::handle data = b[0];
    // The unit is taken from the original object, before DataMatrix reduces it to bare numbers.
    auto unit = matrix_unit(data, std::nullopt);
    const DataMatrix rows(data);
    const auto weights = weights_of(arg(b, "weights"));
    // A copy, so that the fit does not read `self` while the lock may be released.
    const bool standardize = self.standardize;
    auto model =
        run(rows.cells(), [&] { return mv::Pca::fit(rows.view(), span_of(weights), standardize); });
    // Model and unit are committed together: a failed fit changes nothing.
    self.fitted = std::make_shared<const FittedWidth<mv::Pca>>(
        FittedWidth<mv::Pca>{std::move(model), rows.view().d});
    // Assigned even when empty: a fit to data without a unit clears the unit of an earlier fit.
    self.unit = std::move(unit);
  };
  const auto do_map = [](const PyPCA& self, const Bound& b, bool back) {
    // The copied pointer keeps this model alive for the whole mapping, even if `self` is fitted
    // again while the lock is released.
    const auto f = self.fitted;
    if (!f) not_fitted("PCA");
    return map_linear(f->model.map, f->d, b[0], back);
  };
  def_mapping(cls,
              decorrelating("PCA", false, "`data` is `(n, d)`; optional `weights`, e.g. declustering.",
                            rows_doc("Principal-component scores of `data`, the components by decreasing\n"
                                     "variance."),
                            rows_doc("Variables of the component scores `data`, in the unit of the\n"
                                     "fitted data (a `UnitArray` when it had one).")),
              do_fit, do_map);
  // to_json is overloaded for several classes, so a lambda picks the right overload; pca_from_json
  // has a single signature and is passed directly.
  def_json(cls, "PCA", kModelToJsonDoc, kModelFromJsonDoc, [](const PyPCA& p) { return to_json(p); },
           pca_from_json);
  // Being static, it can be used in the getters below without a capture. It returns the shared_ptr
  // by value.
  static const auto need_pca = [](const PyPCA& self) {
    if (!self.fitted) not_fitted("PCA");
    return self.fitted;
  };
  def_fitted(
      cls, "components_",
      [](const PyPCA& self) { return array2(need_pca(self)->model.component_rows()); },
      "Unit eigenvectors as rows.", kFloatArray);
  def_fitted(
      cls, "explained_variance_",
      [](const PyPCA& self) {
        // The pointer returned by need_pca is gone after this statement; `e` stays valid because
        // self.fitted still holds the model. The next line copies the values out, so the array
        // does not alias the model.
        const auto& e = need_pca(self)->model.eigenvalues;
        return array1(std::vector<double>(e.data(), e.data() + e.size()));
      },
      "Variance of each component (eigenvalues).", kFloatArray);
  def_fitted(
      cls, "explained_variance_ratio_",
      [](const PyPCA& self) {
        const auto& e = need_pca(self)->model.eigenvalues;
        // -0.0 is the neutral start of a floating-point sum: -0.0 + x is x for signed zeros too,
        // whereas 0.0 + -0.0 would give +0.0. Eigenvalues 3 and 1 then sum to 4 and give shares
        // 0.75 and 0.25.
        double total = -0.0;
        for (Eigen::Index i = 0; i < e.size(); ++i) total += e[i];
        std::vector<double> out(static_cast<std::size_t>(e.size()));
        for (Eigen::Index i = 0; i < e.size(); ++i) out[static_cast<std::size_t>(i)] = e[i] / total;
        return array1(std::move(out));
      },
      "Share of the total variance of each component: `explained_variance_` over\n"
      "its sum.",
      kFloatArray);
}

void bind_maf(nb::module_& m) {
  static const Signature init =
      Signature("MAF.__init__").positional("lag").keyword_only("tolerance", "None");
  auto cls = add_class<PyMAF>(m, "MAF", kMafDoc);
  def_init(cls, init, [](const Bound& b) {
    PyMAF p;
    p.lag = to_float(b[0], "lag");
    // An omitted tolerance and an explicit None are treated alike: the member stays empty until
    // `fit` needs a number.
    if (b.given(1) && !b[1].is_none()) p.tolerance = to_float(b[1], "tolerance");
    return p;
  });
  const auto do_fit = [](PyMAF& self, const Bound& b) {
    const nb::handle data = b[0];
    auto unit = matrix_unit(data, std::nullopt);
    const DataMatrix rows(data);
    const std::vector<mv::Point> points = points_of(coords_arg(b[1]));
    // Rows and coordinates are matched by position, so their counts must agree before the engine
    // forms pairs.
    same_length(rows.view().n, points.size(), "coords");
    const double lag = self.lag;
    // With lag 50 and no tolerance this is 25, so pairs about 25 to 75 apart are used. The default
    // is recomputed at each fit and not stored.
    const double tolerance = self.tolerance ? *self.tolerance : 0.5 * lag;
    // The factor 8 makes a MAF fit count as large sooner than a PCA fit: 100 rows of 3 variables
    // count as 2400, not 300.
    auto model =
        run(rows.cells() * 8, [&] { return mv::Maf::fit(rows.view(), points, lag, tolerance); });
    self.fitted = std::make_shared<const FittedWidth<mv::Maf>>(
        FittedWidth<mv::Maf>{std::move(model), rows.view().d});
    self.unit = std::move(unit);
  };
  // A fitted MAF is an affine map just as a PCA is, so both go through map_linear and differ only
  // in the map and width they pass.
  const auto do_map = [](const PyMAF& self, const Bound& b, bool back) {
    const auto f = self.fitted;
    if (!f) not_fitted("MAF");
    return map_linear(f->model.map, f->d, b[0], back);
  };
  def_mapping(cls,
              decorrelating("MAF", true, "`data` is `(n, d)` at `coords` `(n, 2 | 3)`.",
                            rows_doc("Min/max autocorrelation factors of `data`, from most to least\n"
                                     "continuous."),
                            rows_doc("Variables of the factors `data`, in the unit of the fitted\n"
                                     "data (a `UnitArray` when it had one).")),
              do_fit, do_map);
  def_json(cls, "MAF", kModelToJsonDoc, kModelFromJsonDoc, [](const PyMAF& p) { return to_json(p); },
           maf_from_json);
  def_fitted(
      cls, "gammas_",
      [](const PyMAF& self) {
        if (!self.fitted) not_fitted("MAF");
        const auto& g = self.fitted->model.gammas;
        return array1(std::vector<double>(g.data(), g.data() + g.size()));
      },
      "Semivariogram of each factor at `lag`, increasing.", kFloatArray);
}

void bind_stepwise(nb::module_& m) {
  static const Signature init = Signature("StepwiseConditional.__init__").keyword_only("classes", "10");
  auto cls = add_class<PyStepwise>(m, "StepwiseConditional", kStepwiseDoc);
  def_init(cls, init, [](const Bound& b) {
    PyStepwise s;
    // The 10 repeats the default written in the signature and in the class doc; change all three
    // together.
    s.classes = b.given(0) ? to_unsigned(b[0], "classes") : 10;
    return s;
  });
  const auto do_fit = [](PyStepwise& self, const Bound& b) {
    const nb::handle data = b[0];
    auto unit = matrix_unit(data, std::nullopt);
    const Rows rows = py::rows(data, "data");
    const auto weights = weights_of(arg(b, "weights"));
    const std::uint64_t classes = self.classes;
    // Each cell counts 16 times, so 500 rows of 4 variables count as 32000 when choosing between
    // the direct and the interruptible path.
    auto model = run(cells(rows) * 16, [&] {
      return mv::StepwiseConditional::fit(rows, span_of(weights), classes);
    });
    // The model is finished before `self` is touched, so an error in the fit leaves the previous
    // model and unit in place.
    self.fitted = std::make_shared<const mv::StepwiseConditional>(std::move(model));
    self.unit = std::move(unit);
  };
  const auto do_map = [](const PyStepwise& self, const Bound& b, bool back) {
    const auto f = self.fitted;
    if (!f) not_fitted("StepwiseConditional");
    return map_rows(*f, f->variables.size(), b[0], back);
  };
  def_mapping(cls,
              decorrelating("StepwiseConditional", false,
                            "`data` is `(n, d)`, in conditioning order; optional `weights`.",
                            rows_doc("Standard Gaussian scores of `data`: each variable normal-scored\n"
                                     "within the class of the scores of the variables before it."),
                            rows_doc("Variables of the Gaussian scores `data`, in the unit of the\n"
                                     "fitted data (a `UnitArray` when it had one).")),
              do_fit, do_map);
  def_json(cls, "StepwiseConditional", kModelToJsonDoc, kModelFromJsonDoc,
           [](const PyStepwise& s) { return to_json(s); }, stepwise_from_json);
}

void bind_mixture(nb::module_& m) {
  static const Signature init = Signature("GaussianMixture.__init__")
                                    .keyword_only("components", "None")
                                    .keyword_only("max_components", "6")
                                    .keyword_only("seed", "0");
  // The order of the arguments here fixes the indexes used with Bound below: in `fit`, data is 0
  // and weights is 1.
  static const Signature fit = Signature("GaussianMixture.fit")
                                   .positional("data")
                                   .keyword_only("weights", "None")
                                   .returns("GaussianMixture");
  static const Signature pdf = Signature("GaussianMixture.pdf").positional("data").returns("numpy.ndarray");
  static const Signature predict =
      Signature("GaussianMixture.predict").positional("data").returns("numpy.ndarray");
  static const Signature sample = Signature("GaussianMixture.sample")
                                      .positional("n")
                                      .keyword_only("seed", "0")
                                      .returns("numpy.ndarray");

  auto cls = add_class<PyGaussianMixture>(m, "GaussianMixture", kMixtureDoc);
  def_init(cls, init, [](const Bound& b) {
    PyGaussianMixture g;
    if (b.given(0) && !b[0].is_none()) g.components = to_unsigned(b[0], "components");
    // The fallbacks 6 and 0 repeat the defaults in the signature and the class doc.
    g.max_components = b.given(1) ? to_unsigned(b[1], "max_components") : 6;
    g.seed = b.given(2) ? to_unsigned(b[2], "seed") : 0;
    return g;
  });
  def_fitting(
      cls, "fit", fit, "`data` is `(n,)` or `(n, d)`, NaN marking a missing entry.",
      [](PyGaussianMixture& self, const Bound& b) {
        // A one-dimensional array is taken as rows of a single variable; NaN entries are left in
        // place for the fit to treat as missing.
        const Rows rows = variables(b[0]);
        const auto weights = weights_of(b.get(1, nb::none()));
        // The settings are copied to locals because the fit runs without the lock and should read
        // nothing from `self`.
        const auto components = self.components;
        const std::uint64_t max_components = self.max_components, seed = self.seed;
        // EM iterations: always off the lock and interruptible.
        MixtureFitted out = unwrap(run_interruptible([&]() -> transforms::TransformResult<MixtureFitted> {
          if (components) {
            auto g = mv::GaussianMixture::fit(rows, span_of(weights),
                                              static_cast<std::size_t>(*components), seed);
            if (!g) return std::unexpected(std::move(g).error());
            // Read before the next line moves the mixture out of `g`.
            const double bic = g->bic;
            return MixtureFitted{std::move(*g), {{static_cast<std::size_t>(*components), bic}}};
          }
          auto s = mv::GaussianMixture::select(rows, span_of(weights),
                                               static_cast<std::size_t>(max_components), seed);
          if (!s) return std::unexpected(std::move(s).error());
          MixtureFitted f{std::move(s->first), {}};
          // The list from `select` is positional, with the score for one component at index 0.
          // Three scores therefore become pairs with the counts 1, 2 and 3.
          for (std::size_t i = 0; i < s->second.size(); ++i) f.bics.emplace_back(i + 1, s->second[i]);
          return f;
        }));
        // The state is replaced by a new object and not changed in place, so a reader that still
        // holds the old pointer finishes with the old mixture.
        self.fitted = std::make_shared<const MixtureFitted>(std::move(out));
      });
  def_reader(
      cls, "pdf", pdf, "Mixture density of each row (rows of finite values).",
      [](const PyGaussianMixture& self, const Bound& b) {
        // Comes before the data is read, so an unfitted object is reported first, whatever the
        // argument is.
        const auto f = need(self);
        const Rows rows = variables(b[0]);
        // Rows are independent: many rows are evaluated on the pool; the
        // first failing row (by index) is the one reported.
        std::vector<double> out = run(rows.size() * f->mixture.size() * 16, [&] {
          return transforms::collect<double>(rows.size(), [&](std::size_t i) { return f->mixture.pdf(rows[i]); },
                                             256);
        });
        return array1(std::move(out));
      });
  def_reader(
      cls, "predict", predict, "The most probable component of each row.",
      [](const PyGaussianMixture& self, const Bound& b) {
        const auto f = need(self);
        const Rows rows = variables(b[0]);
        // Work grows with rows times components: 1000 rows and 4 components count as 64000.
        std::vector<std::int64_t> out = run(rows.size() * f->mixture.size() * 16, [&] {
          return transforms::collect<std::int64_t>(
              rows.size(),
              [&](std::size_t i) -> transforms::TransformResult<std::int64_t> {
                auto p = f->mixture.posterior(rows[i]);
                if (!p) return std::unexpected(std::move(p).error());
                // With >= a tie goes to the later component: {0.4, 0.4, 0.2} starts at 0, moves to
                // 1 on the tie and stays there. Comparing keys instead of doubles gives a definite
                // order for signed zeros and NaN too.
                std::size_t best = 0;
                for (std::size_t c = 1; c < p->size(); ++c)
                  if (total_key((*p)[c]) >= total_key((*p)[best])) best = c;
                return static_cast<std::int64_t>(best);
              },
              256);
        });
        return int64_array(std::move(out));
      });
  def_reader(
      cls, "sample", sample, "`n` rows drawn from the mixture; the same seed gives the same rows.",
      [](const PyGaussianMixture& self, const Bound& b) {
        const std::uint64_t n = to_unsigned(b[0], "n");
        // The default is 0, not the seed the object was built with; that one serves the fit.
        const std::uint64_t seed = b.given(1) ? to_unsigned(b[1], "seed") : 0;
        const auto f = need(self);
        const std::size_t d = f->mixture.dim();
        // Bounds n * d * 16 by the largest size_t, so the later cast of n and the product n * d
        // cannot overflow. The inner test avoids a division by zero when d is 0.
        if (n > std::numeric_limits<std::size_t>::max() / 16 / (d ? d : 1)) invalid("n is too large");
        // Each drawn row is held as its own vector, then copied into the array.
        const double row_bytes = 16.0 * static_cast<double>(d) + 48.0;
        // Runs before sampling, so a request that is too big is refused before its memory is
        // allocated. Each value counts 16 bytes, 8 in the row vector and 8 in the array: with d =
        // 3 a row counts 96 bytes and a million rows 96 MB.
        check_memory(row_bytes * static_cast<double>(n),
                     "GaussianMixture.sample of " + std::to_string(n) + " rows",
                     "draw fewer rows at a time, with a different seed for each call");
        // compute and not run, because `sample` returns plain rows and there is no engine error to
        // unwrap.
        const Rows rows = compute(static_cast<std::size_t>(n) * d,
                                  [&] { return f->mixture.sample(static_cast<std::size_t>(n), seed); });
        return rows_array(rows, d);
      });
  def_json(cls, "GaussianMixture", kModelToJsonDoc, kModelFromJsonDoc,
           [](const PyGaussianMixture& g) { return to_json(g); }, mixture_from_json);
  def_fitted(
      cls, "proportions_",
      [](const PyGaussianMixture& self) {
        return array1(std::vector<double>(need(self)->mixture.proportions));
      },
      "Weight of each component, (k,), summing to 1.", kFloatArray);
  def_fitted(
      cls, "means_",
      [](const PyGaussianMixture& self) {
        const auto f = need(self);
        Rows rows;
        for (const auto& mu : f->mixture.means) rows.emplace_back(mu.data(), mu.data() + mu.size());
        return array2(rows);
      },
      "Mean of each component, (k, d).", kFloatArray);
  def_fitted(
      cls, "covariances_",
      [](const PyGaussianMixture& self) {
        const auto f = need(self);
        // Values are laid out by component, then row, then column, the C order that reshape
        // assumes by default: entry (i, r, q) lands at i*d*d + r*d + q. For d = 2, entry (1, 0, 1)
        // is at 5. Reading through c(r, q) makes Eigen's own storage order irrelevant.
        const std::size_t k = f->mixture.size(), d = f->mixture.dim();
        std::vector<double> flat;
        flat.reserve(k * d * d);
        for (const auto& c : f->mixture.covariances)
          for (Eigen::Index r = 0; r < c.rows(); ++r)
            for (Eigen::Index q = 0; q < c.cols(); ++q) flat.push_back(c(r, q));
        nb::object arr = array1(std::move(flat));
        return arr.attr("reshape")(nb::make_tuple(k, d, d));
      },
      "Covariance matrix of each component, (k, d, d).", kFloatArray);
  // The dict is built anew at each access, so changing it does not affect the model.
  def_fitted(cls, "bic_", [](const PyGaussianMixture& self) {
    nb::dict out;
    for (const auto& [count, bic] : need(self)->bics) out[nb::int_(count)] = nb::float_(bic);
    return out;
  }, "BIC of each number of components tried: {components: bic}; one entry when\n"
     "`components` was given.");
}

// ---- glue ----------------------------------------------------------------------------------------

constexpr const char* kNotDecorrelation = "transform must be a PCA, MAF, StepwiseConditional or PPMT";

}  // namespace

// These types must agree with the branches of `decorrelation` and the names known to
// decorrelation_from_json; a new class has to be added in all three places. Instances of Python
// subclasses pass as well.
bool is_decorrelation(nb::handle obj) {
  return nb::isinstance<PyPCA>(obj) || nb::isinstance<PyMAF>(obj) || nb::isinstance<PyStepwise>(obj) ||
         nb::isinstance<PyPPMT>(obj);
}

// `tmpl` supplies only settings: a new model is fitted to `rows`, and a fit the template may
// already hold is neither used nor changed. `weights` reach each fit except that of MAF, while
// `coords` serve MAF alone.
mv::Decorrelation decorrelation(nb::handle tmpl, const Rows& rows,
                                const std::optional<std::vector<double>>& weights,
                                std::span<const core::Point3> coords) {
  if (nb::isinstance<PyPCA>(tmpl)) {
    // Here and in the branches below, settings are copied out of the Python-owned object before
    // the engine call, which may run without the lock.
    const bool standardize = nb::cast<const PyPCA&>(tmpl).standardize;
    return {run(cells(rows), [&] { return mv::Pca::fit(rows, span_of(weights), standardize); })};
  }
  if (nb::isinstance<PyMAF>(tmpl)) {
    const auto& t = nb::cast<const PyMAF&>(tmpl);
    // The same default as in the `fit` method of MAF. If the two differed, the simulator classes
    // and a direct fit would give different factors for the same settings.
    const double lag = t.lag, tolerance = t.tolerance ? *t.tolerance : 0.5 * t.lag;
    const std::vector<mv::Point> points = points_of(coords);
    return {run(cells(rows) * 8, [&] { return mv::Maf::fit(rows, points, lag, tolerance); })};
  }
  if (nb::isinstance<PyStepwise>(tmpl)) {
    const std::uint64_t classes = nb::cast<const PyStepwise&>(tmpl).classes;
    return {run(cells(rows) * 16,
                [&] { return mv::StepwiseConditional::fit(rows, span_of(weights), classes); })};
  }
  if (nb::isinstance<PyPPMT>(tmpl)) {
    // PPMT takes the interruptible path whatever the size of the data, so no work estimate is
    // needed.
    const mv::PpmtParams params = nb::cast<const PyPPMT&>(tmpl).params;
    return {unwrap(run_interruptible([&] { return mv::Ppmt::fit(rows, span_of(weights), params); }))};
  }
  invalid(kNotDecorrelation);
}

// Calls the Python-level method, which honours an override in a subclass and spares a case for
// each type. The type test comes first, so an unrelated object that happens to have a to_json
// method is refused.
std::string decorrelation_json(nb::handle tmpl) {
  if (!is_decorrelation(tmpl)) invalid(kNotDecorrelation);
  return nb::cast<std::string>(tmpl.attr("to_json")());
}

// The "type" member only selects the class; the chosen reader then parses the whole text again
// with its own checks. A text that is not an object, or has no string "type", matches no branch
// and ends in the error at the bottom.
nb::object decorrelation_from_json(std::string_view text) {
  const json::Value doc = unwrap(json::parse(text));
  const json::Value* type = doc.is_object() ? doc.find("type") : nullptr;
  const std::string name = type && type->is_string() ? type->as_string() : std::string();
  if (name == "StepwiseConditional") return nb::cast(stepwise_from_json(text));
  if (name == "PPMT") {
    // PPMT is loaded through its Python from_json, while the other three call their readers
    // directly. The length is passed because a string_view need not end in a null character.
    nb::object cls = nb::borrow(nb::type<PyPPMT>());
    return cls.attr("from_json")(nb::str(text.data(), text.size()));
  }
  if (name == "PCA") return nb::cast(pca_from_json(text));
  if (name == "MAF") return nb::cast(maf_from_json(text));
  invalid(kNotDecorrelation);
}

// An empty result means that `obj` is of another type, which the caller may handle in its own way.
// A mixture that is not fitted, or has more than one variable, is an error instead.
std::optional<std::shared_ptr<const mv::GaussianMixture>> mixture_reference(nb::handle obj) {
  if (!nb::isinstance<PyGaussianMixture>(obj)) return std::nullopt;
  const auto& g = nb::cast<const PyGaussianMixture&>(obj);
  const auto f = need(g);
  if (f->mixture.dim() != 1) invalid("reference needs a one-variable GaussianMixture");
  // Only the mixture is copied, without the BIC list, so a later fit of `obj` does not reach the
  // reference.
  return std::make_shared<const mv::GaussianMixture>(f->mixture);
}

// Registers classes apart from bind_transforms_multivariate; both calls are needed before each
// class that `decorrelation` accepts exists in Python.
void bind_transforms_ppmt(nb::module_& m) {
  bind_ppmt_class(m);
  bind_gaussian_imputer_class(m);
}

void bind_transforms_multivariate(nb::module_& m) {
  bind_mixture(m);
  bind_pca(m);
  bind_maf(m);
  bind_stepwise(m);
}

}  // namespace gralven::py
