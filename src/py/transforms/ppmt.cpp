// PPMT and GaussianImputer of the transforms module.
#include "py/bind/nb.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "py/core/containers.h"
#include "py/bind/error.h"
#include "gralven/core/envelope.h"
#include "gralven/transforms/multivariate/ppmt.h"
#include "gralven/util/json.h"
#include "py/bind/interrupt.h"
#include "py/bind/module.h"
#include "py/transforms/args.h"
#include "py/transforms/binding.h"
#include "py/transforms/common.h"
#include "py/transforms/multivariate.h"
#include "py/variogram/model.h"

namespace gralven::py {

namespace json = util::json;
namespace persist = core::persist;

namespace {

using namespace mv_detail;
using namespace transform_common;
using namespace transform_binding;
using transform_args::column_list;
using transform_args::matrix;
using transform_args::matrix_unit;
using transform_args::table_of;

// Multiplies the row count by the length of the first row, so the rows are taken to be of equal
// length: 1000 rows of 3 values give 3000. The conditional keeps front() from being called on an
// empty vector, and no rows give 0.
std::size_t cells(const Rows& rows) { return rows.size() * (rows.empty() ? 1 : rows.front().size()); }

// The result is a view into the caller's vector, not a copy, so `w` must outlive the fit that
// reads it. Absent weights stay absent and do not turn into an empty span.
mv::Weights span_of(const std::optional<std::vector<double>>& w) {
  if (!w) return std::nullopt;
  return std::span<const double>(*w);
}

// ---- PPMT ---------------------------------------------------------------------------------------

std::string to_json(const PyPPMT& p) {
  // `fitted` is written in both states, as null before a fit, while `unit` is left out when there
  // is none. ppmt_from_json reads both as optional, so a transform that was never fitted survives
  // the round trip with its settings alone.
  json::Writer w;
  w.begin_object().field("params", p.params).key("fitted");
  if (p.fitted)
    json::write(w, *p.fitted);
  else
    w.null();
  if (p.unit) w.field("unit", *p.unit);
  w.end_object();
  return envelope("PPMT", w.text());
}

// Everything is read into locals, and a failure at any stage leaves through unwrap or invalid
// before an object is returned. The model is first read into a plain optional because it can be
// checked against `params` only once both have been read.
PyPPMT ppmt_from_json(std::string_view text) {
  const json::Value members = unwrap(persist::open("PPMT", text));
  PyPPMT p;
  std::optional<mv::Ppmt> fitted;
  unwrap(json::record(members, "PPMT")
             .required("params", p.params)
             .optional("fitted", fitted)
             .optional("unit", p.unit)
             .read());
  if (fitted) {
    // Saved state is refused where it is not what a fit with these settings leaves.
    if (auto ok = fitted->check_params(p.params); !ok) invalid(ok.error().detail());
    // Models are shared as pointers to const, so a caller holding a copy of the pointer sees a
    // model that no longer changes.
    p.fitted = std::make_shared<const mv::Ppmt>(std::move(*fitted));
  }
  return p;
}

constexpr const char* kPpmtDoc =
    "PPMT(*, iterations=30, candidates=60, seed=0, marginal=True)\n"
    "\n"
    "Projection-pursuit multivariate transform to independent Gaussians.\n"
    "\n"
    "Each step moves the rows along one projection by a piecewise-linear map\n"
    "learnt from the training rows. A row projected beyond the training\n"
    "range continues from the end point with unit slope (it keeps its\n"
    "distance past the last training value), so new data outside the\n"
    "training range stay finite and `inverse_transform` gives them back.";

// Arguments are turned into C++ values first, since that needs the interpreter lock, and the
// search then works on those values alone. Any argument error therefore comes before the costly
// part, and before `self` has been touched.
void fit_ppmt(PyPPMT& self, const Bound& b) {
  const nb::handle data = b[0];
  const auto columns = column_list(arg(b, "columns"), "columns");
  auto unit = matrix_unit(data, columns);
  const nb::handle weights_arg = arg(b, "weights");
  std::optional<std::vector<double>> weights;
  // The weights are looked up through `data`, so they may be an array of their own or name a
  // column of the container. The length check has to wait until the rows have been extracted.
  if (!weights_arg.is_none()) weights = finite(column(data, weights_arg, "weights"), "weights");
  const Rows rows = matrix(data, columns);
  if (weights) same_length(rows.size(), weights->size(), "weights");
  // A copy, so that the search does not read `self` while other Python threads may run.
  const mv::PpmtParams params = self.params;
  // The projection search dominates: always off the lock and interruptible.
  auto model = unwrap(run_interruptible([&] { return mv::Ppmt::fit(rows, span_of(weights), params); }));
  // Model and unit are committed together: a failed fit changes nothing.
  self.fitted = std::make_shared<const mv::Ppmt>(std::move(model));
  // The unit belongs to the model just stored. Setting one without the other would attach the unit
  // of earlier data to the new fit.
  self.unit = std::move(unit);
}

// The rows of `data`, forward to scores or back to values.
nb::object map_ppmt(const PyPPMT& self, const Bound& b, bool back) {
  // Copying the shared pointer keeps this model alive and unchanged for the whole call, even if
  // another thread refits `self` while the lock is released. For the same reason the code below
  // uses `f` and not self.fitted.
  const auto f = self.fitted;
  if (!f) not_fitted("PPMT");
  const auto columns = column_list(arg(b, "columns"), "columns");
  // Named columns give no rows at all when there are none.
  if (columns && columns->size() != f->dim)
    invalid("data must have " + std::to_string(f->dim) + " columns");
  // The fitted width is handed over along with the matrix because a table without rows cannot show
  // how many columns it has.
  const Rows rows = table_of(matrix(b[0], columns), f->dim);
  // Captures by reference, which is sound because the lambda is run to its end below, before
  // `rows` and `f` go out of scope.
  auto map = [&] { return back ? f->back(rows) : f->forward(rows); };
  // The work is estimated as cells times the fitted dimension plus the number of steps: 1000 rows
  // of 3 columns through 30 steps count as 3000 * 33 = 99000. What `large` accepts goes through
  // run_interruptible; the rest is mapped directly, which spares small calls the overhead.
  const Rows out =
      unwrap(large(cells(rows) * (f->dim + f->steps.size())) ? run_interruptible(map) : map());
  // The width comes from the model since `out` may have no rows to take it from.
  return rows_array(out, f->dim);
}

// ---- GaussianImputer --------------------------------------------------------------------------------

std::string to_json(const PyGaussianImputer& g) {
  // The members `spatial` and `coords` are left out when unset, whereas `fitted` is written as
  // null. imputer_from_json accepts these three as optional, so the two functions must be changed
  // together.
  json::Writer w;
  w.begin_object().field("components", g.components).field("seed", g.seed);
  if (g.spatial) w.field("spatial", *g.spatial);
  w.field("neighbors", g.neighbors);
  if (g.coords) w.field("coords", *g.coords);
  w.key("fitted");
  if (g.fitted)
    json::write(w, *g.fitted);
  else
    w.null();
  w.end_object();
  return envelope("GaussianImputer", w.text());
}

// null, or an array of [x, y, z] triples.
json::RecordReader::FieldFn coords_field(std::optional<std::vector<core::Point3>>& out) {
  // The returned reader keeps a reference to `out`, so the target must still exist when the
  // record's read() runs. Triples are collected in a local vector and moved over at the end; an
  // error halfway through leaves `out` as it was.
  return [&out](const json::Value& v) -> json::Expected<void> {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
    std::vector<core::Point3> points;
    points.reserve(v.size());
    constexpr std::string_view expected = "a tuple of size 3";
    for (const json::Value& item : v.items()) {
      if (!item.is_array()) return std::unexpected(json::invalid_type(item, expected));
      // A short item is refused before its numbers are read, because item[k] needs three entries.
      // A long one is refused after them, so in an array of four a bad value among the first three
      // is reported ahead of the excess length.
      if (item.size() < 3) return std::unexpected(json::invalid_length(item.size(), item, expected));
      core::Point3 p{};
      for (std::size_t k = 0; k < 3; ++k)
        if (auto r = json::read(item[k], p[k]); !r) return r;
      if (item.size() > 3) return std::unexpected(json::too_long(item));
      points.push_back(p);
    }
    out = std::move(points);
    return {};
  };
}

// Settings, coordinates and model are read in one pass into a fresh object. The coordinates are
// tested afterwards because coords_field checks their shape and type but not that they are finite.
PyGaussianImputer imputer_from_json(std::string_view text) {
  const json::Value members = unwrap(persist::open("GaussianImputer", text));
  PyGaussianImputer g;
  g.components.reset();  // absent: selection by BIC
  std::optional<mv::GaussianImputer> fitted;
  unwrap(json::record(members, "GaussianImputer")
             .field("components", json::RecordReader::Absent::Optional, optional_count_field(g.components))
             .required("seed", g.seed)
             .optional("spatial", g.spatial)
             .field("neighbors", json::RecordReader::Absent::Defaulted, count_field(g.neighbors))
             .field("coords", json::RecordReader::Absent::Optional, coords_field(g.coords))
             .optional("fitted", fitted)
             .read());
  if (g.coords)
    for (const auto& p : *g.coords)
      if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
        invalid("coordinates must be finite");
  if (fitted) g.fitted = std::make_shared<const mv::GaussianImputer>(std::move(*fitted));
  return g;
}

constexpr const char* kImputerDoc =
    "GaussianImputer(*, components=..., seed=0, spatial=None, neighbors=16)\n"
    "\n"
    "Imputes missing variables from the variables present in the same sample\n"
    "and, with `spatial`, from nearby samples.\n"
    "\n"
    "components: components of the Gaussian mixture of the scores; by default\n"
    "    (or None) 1 to 6 are fitted and the lowest BIC kept.";

// An argument that was not passed and an explicit None both mean no coordinates; anything else
// must convert through coords_arg.
std::optional<std::vector<core::Point3>> coords_of(nb::handle coords) {
  if (!coords.is_valid() || coords.is_none()) return std::nullopt;
  return coords_arg(coords);
}

// Coordinates are required when the imputer is spatial. Without `spatial` they are still checked
// against the number of rows if given, but play no part in the fit and are not kept.
void fit_imputer(PyGaussianImputer& self, const Bound& b) {
  const Rows rows = py::rows(b[0], "data");
  auto coords = coords_of(arg(b, "coords"));
  if (coords)
    same_length(rows.size(), coords->size(), "coords");
  else if (self.spatial)
    invalid("a spatial GaussianImputer needs coords");
  const nb::handle weights_h = arg(b, "weights");
  std::optional<std::vector<double>> weights;
  if (!weights_h.is_none()) weights = finite(weights_h, "weights");
  // imputer_fit_like takes a Python object, so nb::find looks up the one that already wraps
  // `self`. The fit finishes before any member is assigned; if it throws, the former model and
  // coordinates both remain.
  mv::GaussianImputer fitted = imputer_fit_like(nb::find(&self), rows, weights);
  self.fitted = std::make_shared<const mv::GaussianImputer>(std::move(fitted));
  // The stored coordinates are what `impute` falls back on, so they must be those of the model
  // just stored. A fit that is not spatial clears any left from before.
  if (self.spatial)
    self.coords = std::move(coords);
  else
    self.coords.reset();
}

nb::object impute(const PyGaussianImputer& self, const Bound& b) {
  const Rows rows = py::rows(b[0], "data");
  std::optional<std::vector<core::Point3>> coords = coords_of(arg(b, "coords"));
  // Without `coords` the samples are taken to sit where the fitted ones did, so `transform` of the
  // training data needs no second copy. The length check that follows then demands as many rows as
  // the fit had.
  if (!coords) coords = self.coords;
  if (self.spatial && coords) same_length(rows.size(), coords->size(), "coords");
  // A shared copy keeps the model alive while the lock is released, as in map_ppmt.
  const auto f = self.fitted;
  if (!f) not_fitted("GaussianImputer");
  // Stays empty unless the imputer is spatial and has coordinates. The span points into the local
  // `coords`, which outlives the call to impute().
  std::optional<std::span<const mv::Point>> where;
  if (self.spatial && coords) where = std::span<const mv::Point>(*coords);
  // The seed is passed afresh on each call and nothing is written back to `self`, so no random
  // state carries over from one transform to the next.
  const std::uint64_t seed = self.seed;
  const Rows out = unwrap(run_interruptible([&] { return f->impute(rows, where, seed); }));
  return rows_array(out, f->tables.size());
}

}  // namespace

// Takes the settings from a Python GaussianImputer and returns a new model without storing it;
// fit_imputer does the storing. The object must hold a PyGaussianImputer, or the cast throws. All
// settings are copied into locals before the fit starts, so the lambda never reads the Python
// object.
mv::GaussianImputer imputer_fit_like(nb::handle obj, const Rows& rows,
                                     const std::optional<std::vector<double>>& weights) {
  const auto& self = nb::cast<const PyGaussianImputer&>(obj);
  // Left empty when the object has no count set, which hands the choice of the number of
  // components to fit_mixture.
  std::optional<std::size_t> components;
  if (self.components) components = static_cast<std::size_t>(*self.components);
  const std::uint64_t seed = self.seed;
  const auto spatial = self.spatial;
  const auto neighbors = static_cast<std::size_t>(self.neighbors);
  return unwrap(run_interruptible([&]() -> transforms::TransformResult<mv::GaussianImputer> {
    auto imputer = mv::GaussianImputer::fit_mixture(rows, span_of(weights), components, seed);
    // Returns early in two cases: a failed mixture fit, whose error goes on to unwrap, and an
    // imputer without a variogram, which is complete at this point. Otherwise the mixture is moved
    // into with_spatial as the second stage.
    if (!imputer || !spatial) return imputer;
    return mv::GaussianImputer::with_spatial(std::move(*imputer), *spatial, neighbors);
  }));
}

void bind_ppmt_class(nb::module_& m) {
  // The positions used with `b` below follow the order of these declarations: 0 is iterations, 3
  // is marginal. A keyword that is not given keeps the value PyPPMT starts with, so the default
  // texts here have to agree with that type's members.
  static const Signature init = Signature("PPMT.__init__")
                                    .keyword_only("iterations", "30")
                                    .keyword_only("candidates", "60")
                                    .keyword_only("seed", "0")
                                    .keyword_only("marginal", "True");
  auto cls = add_class<PyPPMT>(m, "PPMT", kPpmtDoc);
  def_init(cls, init, [](const Bound& b) {
    PyPPMT p;
    if (b.given(0)) p.params.iterations = static_cast<std::size_t>(to_unsigned(b[0], "iterations"));
    if (b.given(1)) p.params.candidates = static_cast<std::size_t>(to_unsigned(b[1], "candidates"));
    if (b.given(2)) p.params.seed = to_unsigned(b[2], "seed");
    if (b.given(3)) p.params.marginal = to_bool(b[3], "marginal");
    return p;
  });
  // The argument names listed here are the ones fit_ppmt and map_ppmt look up by text, so renaming
  // one means changing both places.
  Methods methods;
  methods.cls = "PPMT";
  methods.first = "data";
  methods.fit = {{"columns", "None"}, {"weights", "None"}};
  methods.map = {{"columns", "None"}};
  methods.fit_doc = "`data` is an `(n, d)` array or a container whose `columns` (default all)\n"
      "are the variables; `weights` (e.g. declustering weights, or their column)\n"
      "shape the marginal scores.";
  methods.fit_transform_doc = "`fit` with the same arguments, then `transform` of the same `data` and\n"
      "`columns`.";
  methods.transform_doc = "Independent standard Gaussian factors of `data`, an `(n, d)` array or a\n"
      "container whose `columns` (default all) are the d variables fitted, in the\n"
      "order of the fit. Returns an `(n, d)` float64 array.\n"
      "\n"
      "Raises InvalidInput before `fit`, when `data` has another number of\n"
      "columns or holds a value that is not finite.";
  methods.inverse_doc = "`columns` name the score columns when `data` is a container.";
  def_mapping(cls, methods, fit_ppmt, map_ppmt);
  def_json(cls, "PPMT", kModelToJsonDoc, kModelFromJsonDoc, [](const PyPPMT& p) { return to_json(p); },
           ppmt_from_json);
}

void bind_gaussian_imputer_class(nb::module_& m) {
  // Here too the order fixes the positions read below. The default of `components` is shown as
  // `...` because leaving it out and passing None take different branches.
  static const Signature init = Signature("GaussianImputer.__init__")
                                    .keyword_only("components", "...")
                                    .keyword_only("seed", "0")
                                    .keyword_only("spatial", "None")
                                    .keyword_only("neighbors", "16");
  auto cls = add_class<PyGaussianImputer>(m, "GaussianImputer", kImputerDoc);
  def_init(cls, init, [](const Bound& b) {
    PyGaussianImputer g;
    // An omitted argument leaves the member as constructed, None clears it, and a number sets it.
    if (b.given(0)) {
      if (b[0].is_none())
        g.components.reset();
      else
        g.components = to_unsigned(b[0], "components");
    }
    if (b.given(1)) g.seed = to_unsigned(b[1], "seed");
    // None is treated like an omitted argument, so `spatial` stays unset.
    if (b.given(2) && !b[2].is_none()) g.spatial = variogram_arg(b[2], "spatial").model;
    if (b.given(3)) g.neighbors = to_unsigned(b[3], "neighbors");
    // Applies to imputers without `spatial` as well, and to a default as much as to a given value.
    if (g.neighbors == 0) invalid("neighbors must be at least 1");
    if (g.spatial) {
      // A variogram whose variance grows without bound has no finite sill and is refused here, at
      // construction, so the user learns of it before fitting. The finiteness test also catches
      // NaN.
      const double s = g.spatial->total_sill();
      if (!g.spatial->is_stationary() || !(std::isfinite(s) && s > 0.0))
        invalid("spatial needs a variogram with a finite, positive sill");
    }
    return g;
  });
  Methods methods;
  methods.cls = "GaussianImputer";
  methods.first = "data";
  methods.fit = {{"coords", "None"}, {"weights", "None"}};
  methods.map = {{"coords", "None"}};
  // No inverse is offered for imputation, which is why the mapping function below ignores its
  // direction flag.
  methods.inverse = false;
  methods.fit_doc = "Fits the normal scores and their covariance.";
  methods.transform_doc = "`data` with every NaN replaced by an imputed value; the other values\nare returned unchanged.";
  methods.fit_transform_doc = "`fit` with the same arguments, then `transform` of the same `data` and\n"
      "`coords`: an `(n, d)` float64 array, the NaN of `data` imputed.";
  def_mapping(cls, methods, fit_imputer,
              [](const PyGaussianImputer& self, const Bound& b, bool) { return impute(self, b); });
  def_fitted(
      cls, "correlation_",
      [](const PyGaussianImputer& self) {
        // Tested on each access, because the property exists on the object before any fit and the
        // pointer would be null.
        if (!self.fitted) not_fitted("GaussianImputer");
        const Eigen::MatrixXd r = self.fitted->correlation();
        return array2(mv::matrix_rows(r));
      },
      "Correlation matrix of the normal scores.", kFloatArray);
  def_json(cls, "GaussianImputer", kModelToJsonDoc, kModelFromJsonDoc,
           [](const PyGaussianImputer& g) { return to_json(g); }, imputer_from_json);
}

}  // namespace gralven::py
