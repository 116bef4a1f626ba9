// The transforms module: NormalScore, BoxCox, KernelDensity and
// Declustering, the declustering and despiking functions and the standard
// normal functions, around the univariate transforms engine.
//
// Fitted engine values are held through shared pointers to immutable values:
// a fit computes into locals (with the interpreter lock released for long
// work) and swaps the pointer in under the lock, and a query takes its own
// reference before releasing the lock, so overlapping calls on one object
// always see a whole fitted state.
#include "py/transforms/univariate.h"
#include "py/transforms/hermite.h"
#include "py/transforms/multivariate.h"

#include <nanobind/stl/string.h>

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

#include "py/bind/routines.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "gralven/core/envelope.h"
#include "gralven/core/nonfinite.h"
#include "gralven/eda/lib.h"
#include "gralven/transforms/bootstrap.h"
#include "gralven/transforms/boxcox.h"
#include "gralven/transforms/decluster.h"
#include "gralven/transforms/despike.h"
#include "gralven/transforms/kernel_density.h"
#include "gralven/transforms/normal.h"
#include "gralven/transforms/normal_score.h"
#include "gralven/util/arrow.h"
#include "gralven/util/json.h"
#include "gralven/util/text.h"
#include "py/bind/interrupt.h"
#include "py/bind/memory_budget.h"
#include "py/bind/module.h"
#include "py/bind/signature_cache.h"
#include "py/core/table.h"
#include "py/core/units.h"
#include "py/variogram/model.h"

namespace gralven::py {

namespace json = util::json;
namespace persist = core::persist;
namespace nonfinite = core::nonfinite;
namespace tf = gralven::transforms;

// ---- shared readers -----------------------------------------------------------------

namespace transform_args {

Samples samples(nb::handle coords, nb::handle values) {
  Samples s;
  s.points = coords_arg(coords);
  s.values = finite(column(coords, values, "values"), "values");
  same_length(s.points.size(), s.values.size(), "values");
  return s;
}

std::optional<std::vector<double>> weights_arg(nb::handle data, nb::handle weights,
                                               std::size_t n) {
  if (!weights.is_valid() || weights.is_none()) return std::nullopt;
  std::vector<double> w = finite(column(data, weights, "weights"), "weights");
  same_length(n, w.size(), "weights");
  return w;
}

}  // namespace transform_args

namespace {

using transform_args::Samples;
using transform_args::samples;
using transform_args::weights_arg;
using OptUnit = std::optional<std::string>;

// Below this much work the interpreter lock is kept: handing the work to
// the pool would cost more than it saves.
constexpr std::size_t kReleaseFrom = std::size_t{1} << 15;
constexpr std::size_t kGrain = std::size_t{1} << 12;

units::OptText view(const OptUnit& u) {
  return u ? units::OptText(*u) : std::nullopt;
}

[[noreturn]] void not_fitted(std::string_view cls) {
  invalid(std::string(cls) + " is not fitted; call fit first");
}

template <class T>
T engine(tf::TransformResult<T>&& r) {
  if (!r) raise_error(r.error());
  return *std::move(r);
}

// Runs f() without the interpreter lock, stopped by Ctrl-C, when `work` is
// large. f must not touch Python objects.
template <class F>
auto off_lock(std::size_t work, F&& f) {
  if (work < kReleaseFrom) return f();
  return run_interruptible(std::forward<F>(f));
}

// x = f(x) for every value, on the pool when the work (values × cost per
// value) is large; each value is written at its index. An interrupted map
// leaves values unmapped and raises KeyboardInterrupt, so `v` must be the
// caller's own copy.
template <class F>
void map_values(std::vector<double>& v, std::size_t cost, F&& f) {
  const std::size_t work = v.size() * (cost ? cost : 1);
  if (work < kReleaseFrom || v.size() < 2) {
    for (double& x : v) x = f(x);
    return;
  }
  map_interruptible<true>(v, kGrain, f);
}

// The items of a list or tuple of numbers; anything else is the binding
// error naming `param`.
std::vector<double> float_list(nb::handle value, std::string_view param) {
  if (!value.is_valid() || !(PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())))
    not_instance(value, "list[float]", param);
  nb::object items = nb::steal(PySequence_Fast(value.ptr(), ""));
  if (!items.is_valid()) throw nb::python_error();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
  PyObject** data = PySequence_Fast_ITEMS(items.ptr());
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PyUnicode_Check(data[i])) not_instance(value, "list[float]", param);
    const double x = PyFloat_AsDouble(data[i]);
    if (x == -1.0 && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
      PyErr_Clear();
      not_instance(value, "list[float]", param);
    }
    out.push_back(x);
  }
  return out;
}

std::string json_text(std::string_view type, const json::Writer& w) {
  return unwrap(persist::envelope(type, "", w.text()));
}

// The weights as a span, when given.
std::optional<std::span<const double>> weights_span(const std::optional<std::vector<double>>& w) {
  if (!w) return std::nullopt;
  return std::span<const double>(*w);
}

// "Class.method(values, *, data=None)": the per-value methods.
Signature with_data(std::string name, std::string first = "values") {
  Signature s(std::move(name));
  s.positional(std::move(first)).keyword_only("data", "None");
  return s;
}

// A module function binding its arguments to `sig` for f.
template <auto F>
auto bound_call(const Signature& sig) {
  return [&sig](nb::args a, nb::kwargs k) { return F(sig.bind(a, k)); };
}

constexpr const char* kFromJsonDoc =
    "Reads `to_json` output.\n\nRaises InvalidInput on another class's JSON or a newer format.";

// ---- KernelDensity ----------------------------------------------------------------------

struct PyKernelDensity {
  tf::Bandwidth bandwidth;
  std::optional<double> lower;
  std::optional<double> upper;
  bool log = false;
  std::shared_ptr<const tf::KernelDensity> fitted;

  const std::shared_ptr<const tf::KernelDensity>& need_fitted() const {
    if (!fitted) not_fitted("KernelDensity");
    return fitted;
  }
};

constexpr const char* kBandwidthMessage =
    "bandwidth must be 'silverman', 'scott' or a positive width";

tf::Bandwidth bandwidth_arg(nb::handle v) {
  if (absent(v)) return tf::Bandwidth::silverman();
  if (!PyUnicode_Check(v.ptr())) {
    const double x = PyFloat_AsDouble(v.ptr());
    if (x == -1.0 && PyErr_Occurred()) {
      // Not a number (or too large for a float): read as text below.
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
      PyErr_Clear();
    } else if (std::isfinite(x) && x > 0.0) {
      return tf::Bandwidth::given(x);
    }
    invalid(kBandwidthMessage);
  }
  const std::string text = to_str(v, "bandwidth");
  if (text == "silverman") return tf::Bandwidth::silverman();
  if (text == "scott") return tf::Bandwidth::scott();
  invalid(kBandwidthMessage);
}

void write_optional_number(json::Writer& w, std::string_view key, const std::optional<double>& x) {
  w.key(key);
  if (x) {
    w.number(*x);
  } else {
    w.null();
  }
}

std::string to_json(const PyKernelDensity& kd) {
  json::Writer w;
  w.begin_object().field("bandwidth", kd.bandwidth);
  write_optional_number(w, "lower", kd.lower);
  write_optional_number(w, "upper", kd.upper);
  w.field("log", kd.log).key("fitted");
  if (kd.fitted) {
    json::write(w, *kd.fitted);
  } else {
    w.null();
  }
  w.end_object();
  return json_text("KernelDensity", w);
}

PyKernelDensity kernel_density_from_json(std::string_view text) {
  const json::Value members = unwrap(persist::open("KernelDensity", text));
  PyKernelDensity kd;
  std::optional<tf::KernelDensity> fitted;
  unwrap(json::record(members, "KernelDensity")
             .required("bandwidth", kd.bandwidth)
             .optional("lower", kd.lower)
             .optional("upper", kd.upper)
             .required("log", kd.log)
             .optional("fitted", fitted)
             .read());
  // The constructor's rule on the width.
  if (kd.bandwidth.rule == tf::Bandwidth::Rule::Given &&
      !(std::isfinite(kd.bandwidth.width) && kd.bandwidth.width > 0.0))
    invalid(kBandwidthMessage);
  if (fitted) kd.fitted = std::make_shared<const tf::KernelDensity>(std::move(*fitted));
  return kd;
}

// ---- normal-score reference -----------------------------------------------------------

// A copy of a fitted reference distribution (immutable, so shared): a kernel
// density or a one-variable Gaussian mixture.
struct Reference {
  std::shared_ptr<const tf::KernelDensity> density;
  std::shared_ptr<const tf::mv::GaussianMixture> mixture;

  const tf::Reference& engine() const {
    if (density) return *density;
    return *mixture;
  }
};

Reference extract_reference(nb::handle obj) {
  if (nb::isinstance<PyKernelDensity>(obj)) {
    const auto& kd = nb::cast<const PyKernelDensity&>(obj);
    return Reference{kd.need_fitted(), nullptr};
  }
  if (auto mixture = mixture_reference(obj)) return Reference{nullptr, std::move(*mixture)};
  invalid("reference must be a KernelDensity or a GaussianMixture");
}

}  // namespace

std::shared_ptr<const tf::Reference> fitted_reference(nb::handle obj) {
  try {
    auto held = std::make_shared<const Reference>(extract_reference(obj));
    return std::shared_ptr<const tf::Reference>(held, &held->engine());
  } catch (nb::python_error&) {
    return nullptr;  // not a fitted distribution; the caller reads it otherwise
  }
}

namespace {

void write_json(json::Writer& w, const Reference& r) {
  w.begin_object();
  if (r.density)
    w.field("KernelDensity", *r.density);
  else
    w.field("GaussianMixture", *r.mixture);
  w.end_object();
}

json::Expected<void> read_reference(const json::Value& v, std::optional<Reference>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  static constexpr std::string_view kNames[] = {"KernelDensity", "GaussianMixture"};
  auto tagged = json::read_tagged(v, kNames);
  if (!tagged) return std::unexpected(std::move(tagged).error());
  if (!tagged->payload)
    return std::unexpected(json::invalid_type("unit variant", v, "newtype variant"));
  if (tagged->index == 1) {
    tf::mv::GaussianMixture g;
    if (auto r = json::read(*tagged->payload, g); !r) return r;
    out = Reference{nullptr, std::make_shared<const tf::mv::GaussianMixture>(std::move(g))};
    return {};
  }
  tf::KernelDensity d;
  if (auto r = json::read(*tagged->payload, d); !r) return r;
  out = Reference{std::make_shared<const tf::KernelDensity>(std::move(d)), nullptr};
  return {};
}

// ---- NormalScore ---------------------------------------------------------------------------

struct PyNormalScore {
  std::optional<std::pair<double, double>> tails;
  std::optional<Reference> reference;
  std::shared_ptr<const tf::NormalScore> fitted;
  OptUnit unit;

  const std::shared_ptr<const tf::NormalScore>& need_fitted() const {
    if (!fitted) not_fitted("NormalScore");
    return fitted;
  }
};

std::optional<std::pair<double, double>> tails_arg(nb::handle v) {
  if (absent(v)) return std::nullopt;
  constexpr const char* expected = "tuple[float, float]";
  if (!(PyTuple_Check(v.ptr()) || PyList_Check(v.ptr())) || PySequence_Size(v.ptr()) != 2)
    not_instance(v, expected, "tails");
  double xs[2];
  for (Py_ssize_t i = 0; i < 2; ++i) {
    nb::object item = nb::steal(PySequence_GetItem(v.ptr(), i));
    if (!item.is_valid()) throw nb::python_error();
    if (PyUnicode_Check(item.ptr())) not_instance(v, expected, "tails");
    xs[i] = PyFloat_AsDouble(item.ptr());
    if (xs[i] == -1.0 && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
      PyErr_Clear();
      not_instance(v, expected, "tails");
    }
  }
  return std::pair{xs[0], xs[1]};
}

// The arguments of NormalScore.fit, read in their documented order.
struct NormalScoreFit {
  std::vector<double> values;
  std::optional<std::vector<double>> weights;
  std::optional<std::vector<bool>> censored;
  std::uint64_t seed = 0;
  OptUnit unit;
};

NormalScoreFit read_fit_args(const PyNormalScore& self, const Bound& b) {
  // values, weights, censored, seed, data
  NormalScoreFit f;
  const nb::handle data = b.get(4, nb::none());
  f.seed = b.given(3) ? to_unsigned(b[3], "seed") : 0;
  f.unit = units::of(b[0], data);
  f.values = finite(column(data, b[0], "values"), "values");
  f.weights = weights_arg(data, b.get(1, nb::none()), f.values.size());
  if (!absent(b[2])) {
    std::vector<bool> flags = bools(column(data, b[2], "censored"), "censored");
    same_length(f.values.size(), flags.size(), "censored");
    if (self.reference) invalid("reference does not take censored values");
    f.censored = std::move(flags);
  } else if (self.reference && f.weights) {
    invalid("with a reference, give the weights to the reference's fit");
  }
  return f;
}

// Fits and commits; returns the fitted state.
std::shared_ptr<const tf::NormalScore> fit_normal_score(PyNormalScore& self, NormalScoreFit f) {
  const std::optional<Reference> reference = self.reference;
  const auto tails = self.tails;
  // Sorting keeps copies of the values, ranks and scores: about five times the input.
  check_memory(40.0 * static_cast<double>(f.values.size()),
               "NormalScore.fit of " + std::to_string(f.values.size()) + " values",
               "fit on a representative subset of the values");
  // With a reference the 401 table quantiles run on the pool whatever the data.
  const std::size_t work = reference ? kReleaseFrom : f.values.size();
  auto fitted = off_lock(work, [&]() -> tf::TransformResult<tf::NormalScore> {
    tf::TransformResult<tf::NormalScore> r;
    if (f.censored) {
      // std::vector<bool> has no contiguous storage to lend.
      const std::unique_ptr<bool[]> flags(new bool[f.censored->size()]);
      for (std::size_t i = 0; i < f.censored->size(); ++i) flags[i] = (*f.censored)[i];
      r = tf::transform_censored(f.values, std::span<const bool>(flags.get(), f.censored->size()),
                                 weights_span(f.weights), f.seed);
    } else if (reference) {
      r = tf::from_reference(reference->engine(), f.values);
    } else {
      r = tf::transform(f.values, weights_span(f.weights));
    }
    if (r && tails) r->table = r->table.with_tails(tails->first, tails->second);
    return r;
  });
  auto shared = std::make_shared<const tf::NormalScore>(engine(std::move(fitted)));
  self.fitted = shared;
  self.unit = std::move(f.unit);
  return shared;
}

std::string to_json(const PyNormalScore& ns) {
  json::Writer w;
  w.begin_object().key("tails");
  nonfinite::serialize(nonfinite::OptionalPair(ns.tails), w);
  w.key("reference");
  if (ns.reference) {
    write_json(w, *ns.reference);
  } else {
    w.null();
  }
  w.key("fitted");
  if (ns.fitted) {
    json::write(w, *ns.fitted);
  } else {
    w.null();
  }
  if (ns.unit) w.field("unit", *ns.unit);
  w.end_object();
  return json_text("NormalScore", w);
}

bool ascending(std::span<const double> xs) {
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (!std::isfinite(xs[i])) return false;
    if (i > 0 && xs[i] < xs[i - 1]) return false;
  }
  return true;
}

PyNormalScore normal_score_from_json(std::string_view text) {
  const json::Value members = unwrap(persist::open("NormalScore", text));
  PyNormalScore ns;
  nonfinite::OptionalPair tails;
  std::optional<tf::NormalScore> fitted;
  using Absent = json::RecordReader::Absent;
  unwrap(json::record(members, "NormalScore")
             .required("tails", nonfinite::field(tails))
             .field("reference", Absent::Optional,
                    [&](const json::Value& v) { return read_reference(v, ns.reference); })
             .optional("fitted", fitted)
             .optional("unit", ns.unit)
             .read());
  ns.tails = tails;
  if (fitted) {
    // What a fit guarantees and the table lookups rely on.
    const tf::NormalScoreTable& t = fitted->table;
    if (t.values.empty() || !ascending(t.values) || !ascending(t.scores))
      invalid("the fitted table must hold ascending finite values and scores");
    ns.fitted = std::make_shared<const tf::NormalScore>(std::move(*fitted));
  }
  return ns;
}

// ---- BoxCox --------------------------------------------------------------------------------

struct PyBoxCox {
  std::optional<double> requested;
  std::optional<double> lambda;
  OptUnit unit;

  double need_lambda() const {
    if (!lambda) not_fitted("BoxCox");
    return *lambda;
  }
};

double box_cox_back(double y, double lambda) {
  if (std::fabs(lambda) < 1e-9) return std::exp(y);
  return std::pow(std::max(lambda * y + 1.0, 0.0), 1.0 / lambda);
}

// values, data
void fit_box_cox(PyBoxCox& self, nb::handle values, nb::handle data) {
  OptUnit unit = units::of(values, data);
  const std::vector<double> v = finite(column(data, values, "values"), "values");
  double lambda = 0.0;
  if (self.requested) {
    lambda = *self.requested;
  } else {
    std::vector<double> candidates;
    for (int i = -20; i <= 20; ++i) candidates.push_back(static_cast<double>(i) / 10.0);
    lambda = engine(off_lock(v.size() * candidates.size(),
                             [&] { return tf::optimal_lambda(v, candidates); }));
  }
  // Committed together: a failed fit changes nothing.
  self.lambda = lambda;
  self.unit = std::move(unit);
}

nb::object box_cox_transform(const PyBoxCox& self, nb::handle values, nb::handle data) {
  const std::vector<double> v = finite(column(data, values, "values"), "values");
  const double lambda = self.need_lambda();
  return array1(engine(off_lock(v.size(), [&] { return tf::box_cox(v, lambda); })));
}

std::string to_json(const PyBoxCox& bc) {
  json::Writer w;
  w.begin_object();
  write_optional_number(w, "requested", bc.requested);
  write_optional_number(w, "lambda", bc.lambda);
  if (bc.unit) w.field("unit", *bc.unit);
  w.end_object();
  return json_text("BoxCox", w);
}

PyBoxCox box_cox_from_json(std::string_view text) {
  const json::Value members = unwrap(persist::open("BoxCox", text));
  PyBoxCox bc;
  unwrap(json::record(members, "BoxCox")
             .optional("requested", bc.requested)
             .optional("lambda", bc.lambda)
             .optional("unit", bc.unit)
             .read());
  return bc;
}

// ---- Declustering ------------------------------------------------------------------------

struct PyDeclustering {
  std::vector<double> weights;
  std::vector<double> sizes;
  std::vector<double> means;
  double mean = 0.0;
  double cell_size = 0.0;
};

std::string repr(const PyDeclustering& d) {
  return "Declustering(mean=" + util::fixed_number(d.mean, 6) +
         ", cell_size=" + util::message_number(d.cell_size) +
         ", n=" + std::to_string(d.weights.size()) + ")";
}

std::string to_json(const PyDeclustering& d) {
  json::Writer w;
  w.begin_object()
      .field("mean", d.mean)
      .field("cell_size", d.cell_size)
      .field("weights", d.weights)
      .field("sizes", d.sizes)
      .field("means", d.means)
      .end_object();
  return json_text("Declustering", w);
}

PyDeclustering declustering_from_json(std::string_view text) {
  const json::Value members = unwrap(persist::open("Declustering", text));
  PyDeclustering d;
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
  core::Point3 low;
  low.fill(std::numeric_limits<double>::max());
  for (const core::Point3& p : points)
    for (std::size_t a = 0; a < 3; ++a)
      if (p[a] < low[a]) low[a] = p[a];
  double extent = 0.0;
  for (const core::Point3& p : points)
    for (std::size_t a = 0; a < 3; ++a)
      if (p[a] - low[a] > extent) extent = p[a] - low[a];
  std::vector<double> sizes;
  sizes.reserve(30);
  for (int i = 1; i <= 30; ++i) sizes.push_back((static_cast<double>(i) * (extent * 0.5)) / 30.0);
  return sizes;
}

// coords, values, cell_size, sizes, offsets, minimize
PyDeclustering cell_declustering(const Bound& b) {
  const std::size_t offsets = b.given(4) ? to_unsigned(b[4], "offsets") : 25;
  const bool minimize = b.given(5) ? to_bool(b[5], "minimize") : true;
  const OptUnit length_unit = units::length_of(b[0]);
  std::optional<double> cell_size;
  if (!absent(b[2]))
    cell_size = units::Quantity::from(b[2], "cell_size").to("cell_size", view(length_unit));
  Samples s = samples(b[0], b[1]);
  PyDeclustering out;
  std::vector<double> candidates;
  if (!cell_size) {
    candidates = absent(b[3]) ? default_sizes(s.points)
                              : units::values(b[3], view(length_unit), "sizes");
  }
  // Interruptible: offsets and sizes multiply into arbitrarily long work.
  auto result = run_interruptible([&]() -> tf::TransformResult<PyDeclustering> {
    PyDeclustering d;
    double size = 0.0;
    if (cell_size) {
      size = *cell_size;
    } else {
      auto means = tf::decluster_means(s.points, s.values, candidates, offsets);
      if (!means) return std::unexpected(std::move(means).error());
      d.means = std::move(*means);
      if (candidates.empty())
        return std::unexpected(tf::TransformError::invalid_parameters("no candidate sizes"));
      size = tf::choose_cell_size(candidates, d.means, !minimize).size;
      d.sizes = candidates;
    }
    auto w = tf::cell_weights_over_offsets(s.points, s.values, size, offsets);
    if (!w) return std::unexpected(std::move(w).error());
    d.weights = std::move(w->weights);
    d.mean = w->mean;
    d.cell_size = size;
    return d;
  });
  return engine(std::move(result));
}

// coords, values, nodes
PyDeclustering polygon_declustering(const Bound& b) {
  const std::uint64_t nodes = b.given(2) ? to_unsigned(b[2], "nodes") : 10000;
  Samples s = samples(b[0], b[1]);
  auto w = engine(off_lock(s.points.size() + nodes,
                           [&] { return tf::polygon_weights(s.points, s.values, nodes); }));
  PyDeclustering d;
  d.weights = std::move(w.weights);
  d.mean = w.mean;
  d.cell_size = 0.0;
  return d;
}

// ---- despike ---------------------------------------------------------------------------------

// The names of a list or tuple whose items are all texts; none otherwise.
std::optional<std::vector<std::string>> name_list(nb::handle v) {
  if (!(PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()))) return std::nullopt;
  const Py_ssize_t n = PySequence_Size(v.ptr());
  if (n <= 0) return std::nullopt;
  std::vector<std::string> names;
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object item = nb::steal(PySequence_GetItem(v.ptr(), i));
    if (!item.is_valid()) throw nb::python_error();
    if (!PyUnicode_Check(item.ptr())) return std::nullopt;
    names.push_back(to_str(item, "values"));
  }
  return names;
}

std::size_t numpy_ndim(nb::handle v) {
  nb::object ndim = nb::module_::import_("numpy").attr("ndim")(v);
  return static_cast<std::size_t>(to_unsigned(ndim, "values"));
}

nb::object despiked_table(const std::vector<std::string>& names,
                          std::vector<std::vector<double>>&& columns,
                          std::span<const std::pair<std::string, OptUnit>> unit_pairs) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  const std::int64_t rows = columns.empty() ? 0 : static_cast<std::int64_t>(columns[0].size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    fields.push_back(arrow::field(names[i], arrow::float64(), false));
    arrays.push_back(util::make_float64(std::move(columns[i]), false));
  }
  auto batch = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), rows, std::move(arrays));
  if (arrow::Status st = batch->Validate(); !st.ok()) invalid(st.message());
  return wrap_table(units::label(batch, unit_pairs));
}

// coords, values, radii, seed
nb::object despike(const Bound& b) {
  std::optional<std::vector<double>> radii;
  if (!absent(b[2])) radii = float_list(b[2], "radii");
  const std::uint64_t seed = b.given(3) ? to_unsigned(b[3], "seed") : 0;
  const nb::handle coords = b[0];
  const OptUnit unit = units::of(b[1], coords);
  const std::vector<core::Point3> points = coords_arg(coords);
  const std::size_t n = points.size();

  enum class Form { names, one, rows } form = Form::one;
  std::vector<std::vector<double>> columns;
  std::vector<std::string> names;
  if (!PyUnicode_Check(b[1].ptr())) {
    if (auto listed = name_list(b[1])) {
      form = Form::names;
      names = std::move(*listed);
      for (const std::string& name : names)
        columns.push_back(finite(named(coords, name, "values"), "values"));
    }
  }
  if (form != Form::names) {
    nb::object v = column(coords, b[1], "values");
    if (numpy_ndim(v) == 2) {
      form = Form::rows;
      const Rows r = rows(v, "values");
      same_length(n, r.size(), "values");
      const std::size_t k = r.empty() ? 0 : r[0].size();
      columns.assign(k, std::vector<double>(r.size()));
      for (std::size_t i = 0; i < r.size(); ++i)
        for (std::size_t j = 0; j < k; ++j) {
          const double x = r[i][j];
          if (!std::isfinite(x)) invalid("values must be finite; drop missing values first");
          columns[j][i] = x;
        }
    } else {
      columns.push_back(finite(v, "values"));
    }
  }
  for (const std::vector<double>& c : columns) same_length(n, c.size(), "values");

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
      std::vector<std::pair<std::string, OptUnit>> pairs;
      for (const std::string& name : names)
        pairs.emplace_back(name, units::of(nb::str(name.data(), name.size()), coords));
      return despiked_table(names, std::move(despiked), pairs);
    }
    case Form::one:
      return units::tag(array1(std::move(despiked[0])), view(unit));
    case Form::rows: {
      Rows out(n, std::vector<double>(despiked.size()));
      for (std::size_t j = 0; j < despiked.size(); ++j)
        for (std::size_t i = 0; i < n; ++i) out[i][j] = despiked[j][i];
      return array2(out);
    }
  }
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
  if (b.given(6))
    for (const nb::object& item : vario::sequence_arg(b[6], "quantiles", "Sequence[float]"))
      probabilities.push_back(to_float(item, "quantiles"));

  const OptUnit unit = units::of(b[1], coords);
  std::vector<double> cutoffs;
  if (!absent(b[7])) cutoffs = units::values(b[7], view(unit), "cutoffs");
  const std::vector<core::Point3> points = coords_arg(coords);
  const std::vector<double> values = finite(column(coords, b[1], "values"), "values");
  same_length(points.size(), values.size(), "values");
  std::optional<std::vector<double>> weights;
  if (!absent(b[3])) weights = per_row(coords, b[3], points.size(), "weights");

  std::optional<std::span<const double>> weight_view;
  if (weights) weight_view = std::span<const double>(*weights);
  tf::Bootstrap result = engine(run_interruptible_locked([&] {
    return tf::spatial_bootstrap(points, values, weight_view, vario.model, realizations, seed,
                                 probabilities, cutoffs);
  }));

  const std::size_t rows = result.means.size();
  std::vector<std::string> names = {"mean"};
  std::vector<std::vector<double>> columns;
  columns.push_back(std::move(result.means));
  for (std::size_t i = 0; i < probabilities.size(); ++i) {
    names.push_back(eda::quantile_name(probabilities[i]));
    std::vector<double> c(rows);
    for (std::size_t r = 0; r < rows; ++r) c[r] = result.quantiles[r][i];
    columns.push_back(std::move(c));
  }
  for (std::size_t i = 0; i < cutoffs.size(); ++i) {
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
    pairs.emplace_back(names[i], names[i].starts_with("above ") ? OptUnit("ratio") : unit);
  }
  auto batch = arrow::RecordBatch::Make(arrow::schema(std::move(fields)),
                                        static_cast<std::int64_t>(rows), std::move(arrays));
  if (arrow::Status st = batch->Validate(); !st.ok()) invalid(st.message());
  return wrap_table(units::label(batch, pairs));
}

// ---- docs -----------------------------------------------------------------------------------

constexpr const char* kKernelDensityDoc =
    "KernelDensity(*, bandwidth=None, lower=None, upper=None, log=False)\n"
    "\n"
    "Weighted Gaussian kernel density of one variable.\n"
    "\n"
    "bandwidth: 'silverman' (default), 'scott' or a positive width (in log\n"
    "    units when `log`). lower, upper: bounds kept by reflecting the kernels.\n"
    "log: kernels on ln x; values must be positive.";

constexpr const char* kNormalScoreDoc =
    "NormalScore(*, tails=None, reference=None)\n"
    "\n"
    "Normal-score transform of one variable through its weighted empirical\n"
    "distribution, or through a fitted KernelDensity or one-variable\n"
    "GaussianMixture `reference`.\n"
    "\n"
    "tails: (low, high) values at cumulative probability 0 and 1.";

constexpr const char* kBoxCoxDoc =
    "BoxCox(*, lambda_=None)\n"
    "\n"
    "Box-Cox power transform of positive values; without `lambda_`, `fit`\n"
    "chooses the least skewed of -2.0, -1.9, ..., 2.0.";

constexpr const char* kDeclusteringDoc =
    "Declustering weights (normalized to sum to n) and the declustered mean.";

constexpr const char* kCellDeclusteringDoc =
    "Cell declustering.\n"
    "\n"
    "Without `cell_size`, scans `sizes` (default 30 sizes up to half the largest\n"
    "extent), each averaged over `offsets` grid origins, and keeps the size with\n"
    "the lowest declustered mean (`minimize=False`: the highest). The weights are\n"
    "averaged over the same origins, sum to the number of samples, and `mean`\n"
    "equals `means` at the kept size.";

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

// Adds to_json and the static from_json, which reads its text with `read`.
template <class Py, class Cls, class Read>
void def_json(Cls& cls, const std::string& name, const char* to_json_doc, Read read) {
  static const Signature to_json_sig = Signature(name + ".to_json").returns("str");
  static const Signature from_json =
      Signature(name + ".from_json").without_self().positional("text").returns(name);
  cls.def(
      "to_json",
      [](const Py& self, nb::args a, nb::kwargs k) {
        to_json_sig.bind(a, k);
        return to_json(self);
      },
      nb::sig(sig_text(to_json_sig)), to_json_doc);
  cls.def_static(
      "from_json",
      [read](nb::args a, nb::kwargs k) {
        Bound b = from_json.bind(a, k);
        return read(to_str(b[0], "text"));
      },
      nb::sig(sig_text(from_json, true)), kFromJsonDoc);
}

// f(density, x) at each value of `x`, with the fitted density.
template <class F>
nb::object density_values(const PyKernelDensity& self, nb::handle x, F&& f) {
  const auto density = self.need_fitted();
  std::vector<double> v = finite(x, "x");
  map_values(v, density->centers.size(), [&](double value) { return f(*density, value); });
  return array1(std::move(v));
}

void bind_kernel_density(nb::module_& m) {
  static const Signature init = Signature("KernelDensity.__init__")
                                    .keyword_only("bandwidth", "None")
                                    .keyword_only("lower", "None")
                                    .keyword_only("upper", "None")
                                    .keyword_only("log", "False");
  static const Signature fit = Signature("KernelDensity.fit")
                                   .positional("values")
                                   .keyword_only("weights", "None")
                                   .keyword_only("data", "None")
                                   .returns("KernelDensity");
  static const Signature pdf = Signature("KernelDensity.pdf").positional("x").returns("numpy.ndarray");
  static const Signature cdf = Signature("KernelDensity.cdf").positional("x").returns("numpy.ndarray");
  static const Signature quantile =
      Signature("KernelDensity.quantile").positional("p").returns("numpy.ndarray");
  static const Signature sample = Signature("KernelDensity.sample")
                                      .positional("n")
                                      .keyword_only("seed", "0")
                                      .returns("numpy.ndarray");

  auto cls = add_class<PyKernelDensity>(m, "KernelDensity", kKernelDensityDoc);
  cls.def(
      "__init__",
      [](PyKernelDensity* self, nb::args a, nb::kwargs k) {
        Bound b = init.bind(a, k);
        PyKernelDensity kd;
        kd.bandwidth = bandwidth_arg(b[0]);
        if (!absent(b[1])) kd.lower = to_float(b[1], "lower");
        if (!absent(b[2])) kd.upper = to_float(b[2], "upper");
        kd.log = b.given(3) ? to_bool(b[3], "log") : false;
        new (self) PyKernelDensity(std::move(kd));
      },
      nb::sig(sig_text(init)));
  cls.def(
      "fit",
      [](PyKernelDensity& self, nb::args a, nb::kwargs k) {
        Bound b = fit.bind(a, k);
        const nb::handle data = b.get(2, nb::none());
        const std::vector<double> values = finite(column(data, b[0], "values"), "values");
        std::optional<std::vector<double>> weights;
        if (!absent(b[1])) weights = per_row(data, b[1], values.size(), "weights");
        const tf::Bandwidth bw = self.bandwidth;
        const auto lower = self.lower, upper = self.upper;
        const bool log = self.log;
        auto fitted = engine(off_lock(values.size(), [&] {
          return tf::KernelDensity::fit(values, weights_span(weights), bw, lower, upper, log);
        }));
        self.fitted = std::make_shared<const tf::KernelDensity>(std::move(fitted));
        return nb::find(&self);
      },
      nb::sig(sig_text(fit)), "Fits the density; returns the object itself.");
  cls.def(
      "pdf",
      [](const PyKernelDensity& self, nb::args a, nb::kwargs k) {
        Bound b = pdf.bind(a, k);
        return density_values(self, b[0],
                              [](const tf::KernelDensity& d, double v) { return d.pdf(v); });
      },
      nb::sig(sig_text(pdf)), "Density at each value.");
  cls.def(
      "cdf",
      [](const PyKernelDensity& self, nb::args a, nb::kwargs k) {
        Bound b = cdf.bind(a, k);
        return density_values(self, b[0],
                              [](const tf::KernelDensity& d, double v) { return d.cdf(v); });
      },
      nb::sig(sig_text(cdf)), "Probability of a value at most each x.");
  cls.def(
      "quantile",
      [](const PyKernelDensity& self, nb::args a, nb::kwargs k) {
        Bound b = quantile.bind(a, k);
        const auto density = self.need_fitted();
        std::vector<double> p = finite(b[0], "p");
        for (double x : p)
          if (!(x > 0.0 && x < 1.0)) invalid("p must be in (0, 1)");
        // Each quantile bisects over the distribution function.
        map_values(p, density->centers.size() * 64,
                   [&](double v) { return static_cast<const tf::Reference&>(*density).quantile(v); });
        return array1(std::move(p));
      },
      nb::sig(sig_text(quantile)), "Values at the probabilities `p`, each in (0, 1).");
  cls.def(
      "sample",
      [](const PyKernelDensity& self, nb::args a, nb::kwargs k) {
        Bound b = sample.bind(a, k);
        const std::uint64_t n = to_unsigned(b[0], "n");
        const std::uint64_t seed = b.given(1) ? to_unsigned(b[1], "seed") : 0;
        const auto density = self.need_fitted();
        if (n > std::numeric_limits<std::ptrdiff_t>::max() / sizeof(double))
          invalid("n is too large");
        return array1(engine(off_lock(static_cast<std::size_t>(n), [&] {
          return density->sample(static_cast<std::size_t>(n), seed);
        })));
      },
      nb::sig(sig_text(sample)), "`n` values drawn from the density; the same seed gives the same values.");
  def_json<PyKernelDensity>(cls, "KernelDensity",
                            "The JSON text of the settings and the fitted density.",
                            kernel_density_from_json);
  cls.def_prop_ro(
      "bandwidth_", [](const PyKernelDensity& self) { return self.need_fitted()->bandwidth; },
      "The fitted kernel width, in log units when `log`.");
}

void bind_normal_score(nb::module_& m) {
  static const Signature init = Signature("NormalScore.__init__")
                                    .keyword_only("tails", "None")
                                    .keyword_only("reference", "None");
  // fit and fit_transform read the same arguments.
  auto fit_params = [](std::string name) {
    Signature s(std::move(name));
    s.positional("values")
        .keyword_only("weights", "None")
        .keyword_only("censored", "None")
        .keyword_only("seed", "0")
        .keyword_only("data", "None");
    return s;
  };
  static const Signature fit = fit_params("NormalScore.fit").returns("NormalScore");
  static const Signature fit_transform =
      fit_params("NormalScore.fit_transform").returns("numpy.ndarray");
  static const Signature transform = with_data("NormalScore.transform").returns("numpy.ndarray");
  static const Signature inverse =
      with_data("NormalScore.inverse_transform", "scores").returns("numpy.ndarray");

  auto cls = add_class<PyNormalScore>(m, "NormalScore", kNormalScoreDoc);
  cls.def(
      "__init__",
      [](PyNormalScore* self, nb::args a, nb::kwargs k) {
        Bound b = init.bind(a, k);
        PyNormalScore ns;
        ns.tails = tails_arg(b[0]);
        if (!absent(b[1])) ns.reference = extract_reference(b[1]);
        new (self) PyNormalScore(std::move(ns));
      },
      nb::sig(sig_text(init)));
  cls.def(
      "fit",
      [](PyNormalScore& self, nb::args a, nb::kwargs k) {
        Bound b = fit.bind(a, k);
        fit_normal_score(self, read_fit_args(self, b));
        return nb::find(&self);
      },
      nb::sig(sig_text(fit)),
      "Fits the transform; returns the object itself.\n\n"
      "weights: declustering weights. censored: flags of values reported at their\n"
      "detection limit; ties among them are broken with `seed`.");
  cls.def(
      "fit_transform",
      [](PyNormalScore& self, nb::args a, nb::kwargs k) {
        Bound b = fit_transform.bind(a, k);
        auto fitted = fit_normal_score(self, read_fit_args(self, b));
        return array1(std::vector<double>(fitted->scores));
      },
      nb::sig(sig_text(fit_transform)), "`fit`, then the scores of the fitted values.");
  cls.def(
      "transform",
      [](const PyNormalScore& self, nb::args a, nb::kwargs k) {
        Bound b = transform.bind(a, k);
        const auto fitted = self.need_fitted();
        std::vector<double> v = finite(column(b.get(1, nb::none()), b[0], "values"), "values");
        const transforms::NormalScoreLookup lookup(fitted->table);
        map_values(v, 16, [&](double x) { return lookup.forward(x); });
        return array1(std::move(v));
      },
      nb::sig(sig_text(transform)), "Gaussian scores of the values.");
  cls.def(
      "inverse_transform",
      [](const PyNormalScore& self, nb::args a, nb::kwargs k) {
        Bound b = inverse.bind(a, k);
        const auto fitted = self.need_fitted();
        const OptUnit unit = self.unit;
        std::vector<double> v = finite(column(b.get(1, nb::none()), b[0], "scores"), "scores");
        map_values(v, 16, [&](double y) { return fitted->table.back(y); });
        return units::tag(array1(std::move(v)), view(unit));
      },
      nb::sig(sig_text(inverse)), "Values of the scores, in the unit of the fitted values.");
  def_json<PyNormalScore>(cls, "NormalScore", "The JSON text of the settings and the fit.",
                          normal_score_from_json);
  cls.def_prop_ro(
      "table_",
      [](const PyNormalScore& self) {
        const auto fitted = self.need_fitted();
        return nb::make_tuple(array1(std::vector<double>(fitted->table.values)),
                              array1(std::vector<double>(fitted->table.scores)));
      },
      "(values, scores) of the fitted table.");
}

void bind_box_cox(nb::module_& m) {
  static const Signature init = Signature("BoxCox.__init__").keyword_only("lambda_", "None");
  static const Signature fit = with_data("BoxCox.fit").returns("BoxCox");
  static const Signature fit_transform =
      with_data("BoxCox.fit_transform").returns("numpy.ndarray");
  static const Signature transform = with_data("BoxCox.transform").returns("numpy.ndarray");
  static const Signature inverse = with_data("BoxCox.inverse_transform").returns("numpy.ndarray");

  auto cls = add_class<PyBoxCox>(m, "BoxCox", kBoxCoxDoc);
  cls.def(
      "__init__",
      [](PyBoxCox* self, nb::args a, nb::kwargs k) {
        Bound b = init.bind(a, k);
        PyBoxCox bc;
        if (!absent(b[0])) bc.requested = bc.lambda = to_float(b[0], "lambda_");
        new (self) PyBoxCox(std::move(bc));
      },
      nb::sig(sig_text(init)));
  cls.def(
      "fit",
      [](PyBoxCox& self, nb::args a, nb::kwargs k) {
        Bound b = fit.bind(a, k);
        fit_box_cox(self, b[0], b.get(1, nb::none()));
        return nb::find(&self);
      },
      nb::sig(sig_text(fit)), "Chooses lambda unless one was given; returns the object itself.");
  cls.def(
      "fit_transform",
      [](PyBoxCox& self, nb::args a, nb::kwargs k) {
        Bound b = fit_transform.bind(a, k);
        fit_box_cox(self, b[0], b.get(1, nb::none()));
        return box_cox_transform(self, b[0], b.get(1, nb::none()));
      },
      nb::sig(sig_text(fit_transform)), "`fit`, then `transform` of the same values.");
  cls.def(
      "transform",
      [](const PyBoxCox& self, nb::args a, nb::kwargs k) {
        Bound b = transform.bind(a, k);
        return box_cox_transform(self, b[0], b.get(1, nb::none()));
      },
      nb::sig(sig_text(transform)), "Transformed values.");
  cls.def(
      "inverse_transform",
      [](const PyBoxCox& self, nb::args a, nb::kwargs k) {
        Bound b = inverse.bind(a, k);
        const double lambda = self.need_lambda();
        std::vector<double> v = finite(column(b.get(1, nb::none()), b[0], "values"), "values");
        map_values(v, 1, [lambda](double y) { return box_cox_back(y, lambda); });
        return units::tag(array1(std::move(v)), view(self.unit));
      },
      nb::sig(sig_text(inverse)), "Values of transformed values, in the unit of the fitted values.");
  def_json<PyBoxCox>(cls, "BoxCox", "The JSON text of the settings and the fit.",
                     box_cox_from_json);
  cls.def_prop_ro(
      "lambda_", [](const PyBoxCox& self) { return self.need_lambda(); }, "The lambda in use.");
}

void bind_declustering_class(nb::module_& m) {
  auto cls = add_class<PyDeclustering>(m, "Declustering", kDeclusteringDoc);
  cls.def_prop_ro("mean", [](const PyDeclustering& d) { return d.mean; },
                  "The declustered mean with the kept weights.");
  cls.def_prop_ro("cell_size", [](const PyDeclustering& d) { return d.cell_size; },
                  "The kept cell size; 0.0 for polygonal declustering.");
  cls.def_prop_ro("weights", [](const PyDeclustering& d) { return array1(std::vector<double>(d.weights)); },
                  "One weight per sample, summing to the number of samples.");
  cls.def_prop_ro("sizes", [](const PyDeclustering& d) { return array1(std::vector<double>(d.sizes)); },
                  "Cell sizes scanned and the declustered mean at each; empty when fixed.");
  cls.def_prop_ro("means", [](const PyDeclustering& d) { return array1(std::vector<double>(d.means)); },
                  "The declustered mean at each scanned size.");
  cls.def("__repr__", [](const PyDeclustering& d) { return repr(d); });
  def_json<PyDeclustering>(cls, "Declustering", "The JSON text of the weights and means.",
                           declustering_from_json);
}

void bind_functions(nb::module_& m) {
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
                                           .positional("coords")
                                           .positional("values")
                                           .keyword_only("radii", "None")
                                           .keyword_only("seed", "0");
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
  static const Signature cdf = Signature("normal_cdf").positional("x").returns("numpy.ndarray");
  static const Signature ppf = Signature("normal_ppf").positional("p").returns("numpy.ndarray");

  bind_detrend(m);
  add_function(
      m, "cell_declustering",
      bound_call<cell_declustering>(cell),
      nb::sig(sig_text(cell)), kCellDeclusteringDoc);
  add_function(
      m, "polygon_declustering",
      bound_call<polygon_declustering>(polygon),
      nb::sig(sig_text(polygon)), kPolygonDeclusteringDoc);
  add_function(
      m, "despike",
      bound_call<despike>(despike_sig),
      nb::sig(sig_text(despike_sig)), kDespikeDoc);
  add_function(
      m, "spatial_bootstrap",
      bound_call<spatial_bootstrap>(bootstrap_sig),
      nb::sig(sig_text(bootstrap_sig)), kSpatialBootstrapDoc);
  bind_support_functions(m);
  add_function(
      m, "normal_cdf",
      [](nb::args a, nb::kwargs k) {
        Bound b = cdf.bind(a, k);
        std::vector<double> x = floats(b[0], "x");
        map_values(x, 1, [](double v) { return tf::phi(v); });
        return array1(std::move(x));
      },
      nb::sig(sig_text(cdf)), "Standard normal CDF.");
  add_function(
      m, "normal_ppf",
      [](nb::args a, nb::kwargs k) {
        Bound b = ppf.bind(a, k);
        std::vector<double> p = floats(b[0], "p");
        map_values(p, 1, [](double v) { return tf::probit(v); });
        return array1(std::move(p));
      },
      nb::sig(sig_text(ppf)), "Standard normal quantile function.");
}

}  // namespace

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

void bind_transforms(nb::module_& m) {
  // Classes, then functions, in the module's order.
  bind_normal_score(m);
  bind_hermite_class(m);
  bind_box_cox(m);
  if (bind_transforms_ppmt) bind_transforms_ppmt(m);
  bind_kernel_density(m);
  if (bind_transforms_multivariate) bind_transforms_multivariate(m);
  if (bind_uniform_conditioning) bind_uniform_conditioning(m);
  bind_trend_class(m);
  bind_declustering_class(m);
  bind_functions(m);
}

}  // namespace gralven::py
