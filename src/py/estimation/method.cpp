// The estimation method of an _Estimator: its options, its JSON form, and the
// per-target steps (calibrated count, estimate) that the batch loops call
// from worker threads.
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "py/bind/error.h"
#include "py/estimation/estimator.h"
#include "gralven/estimation/batch.h"
#include "gralven/estimation/krige.h"
#include "gralven/estimation/simple_interp.h"
#include "gralven/util/text.h"
#include "py/variogram/model.h"

namespace gralven::py {

namespace json = util::json;
namespace est = estimation;
using est::EstimResult;
using est::Estimate;
using est::Point;
using est::Sample;

namespace {

constexpr std::string_view kNames[] = {
    "Kriging",         "Universal", "ExternalDrift", "Factorial",    "Block",
    "Bayesian",        "InverseDistance", "Nearest", "MovingAverage", "MovingMedian",
    "LocalLeastSquares"};

std::vector<Point> points_of(std::span<const Sample> samples) {
  std::vector<Point> out;
  out.reserve(samples.size());
  for (const Sample& s : samples) out.push_back(s.point());
  return out;
}

// The neighbourhood of the simple interpolators: every given neighbour, in
// the variogram's anisotropy when there is one.
est::Search interp_neighbourhood(const variogram::Variogram* v) {
  est::Search s;
  s.min_samples = 1;
  s.max_samples = std::numeric_limits<std::uint64_t>::max();
  s.radius = std::numeric_limits<double>::infinity();
  if (v) s.anisotropy = v->anisotropy();
  return s;
}

unsigned degree_of(std::uint64_t d) {
  return d > std::numeric_limits<unsigned>::max() ? std::numeric_limits<unsigned>::max()
                                                  : static_cast<unsigned>(d);
}

// The structures a factorial estimate keeps, as indices; a count past the
// address range still names no structure.
std::vector<std::size_t> structure_indices(const std::vector<std::uint64_t>& structures) {
  std::vector<std::size_t> idx;
  idx.reserve(structures.size());
  for (std::uint64_t s : structures)
    idx.push_back(static_cast<std::size_t>(std::min<std::uint64_t>(s, SIZE_MAX)));
  return idx;
}

}  // namespace

// ---- run and calibration ----------------------------------------------------------------

EstimResult<Estimate> Method::run(const Point& target, std::span<const Sample> neighbours,
                                  const variogram::Variogram* variogram) const {
  using namespace method;
  if (kriging() && !variogram)
    return std::unexpected(est::EstimError::invalid_parameters("kriging needs a variogram"));
  if (const auto* m = as<Kriging>()) return est::krige(m->kind, target, neighbours, *variogram);
  if (const auto* m = as<Universal>()) {
    const auto pts = points_of(neighbours);
    const auto drift = est::DriftSpec::polynomial(pts, target, degree_of(m->degree));
    return est::krige_universal(target, neighbours, drift, *variogram, std::nullopt);
  }
  if (is<ExternalDrift>())
    return std::unexpected(est::EstimError::invalid_parameters(
        "external-drift kriging needs covariates; only predict() supports it"));
  if (const auto* m = as<Factorial>())
    return est::krige_factorial(target, neighbours, *variogram, m->nugget,
                                structure_indices(m->structures));
  if (const auto* m = as<Block>())
    return est::block_krige(target, m->size, neighbours, m->disc, *variogram);
  if (const auto* m = as<Bayesian>()) {
    const auto pts = points_of(neighbours);
    const auto drift = est::DriftSpec::polynomial(pts, target, degree_of(m->degree));
    return est::krige_bayesian(target, neighbours, drift, *variogram, m->mean, m->var);
  }
  const est::Search hood = interp_neighbourhood(variogram);
  EstimResult<est::InterpEstimate> r = [&]() -> EstimResult<est::InterpEstimate> {
    if (const auto* m = as<InverseDistance>())
      return est::inverse_distance(target, neighbours, hood, m->power);
    if (is<Nearest>()) return est::nearest(target, neighbours, hood);
    if (is<MovingAverage>()) return est::moving_average(target, neighbours, hood);
    if (is<MovingMedian>()) return est::moving_median(target, neighbours, hood);
    return est::local_least_squares(target, neighbours, hood,
                                    degree_of(as<LocalLeastSquares>()->degree));
  }();
  if (!r) return std::unexpected(std::move(r).error());
  return est::as_estimate(*r);
}

std::vector<EstimResult<Estimate>> Method::run_many(std::span<const Point> targets,
                                                    std::span<const Sample> neighbours,
                                                    const variogram::Variogram* variogram) const {
  using namespace method;
  if (solves_together() && variogram && targets.size() > 1) {
    if (const auto* m = as<Kriging>()) return est::krige_targets(m->kind, targets, neighbours, *variogram);
    if (const auto* m = as<Universal>())
      return est::krige_universal_targets(targets, neighbours, degree_of(m->degree), *variogram);
    if (const auto* m = as<Factorial>())
      return est::krige_factorial_targets(targets, neighbours, *variogram, m->nugget,
                                          structure_indices(m->structures));
    if (const auto* m = as<Block>())
      return est::block_krige_targets(targets, m->size, neighbours, m->disc, *variogram);
    if (const auto* m = as<Bayesian>())
      return est::krige_bayesian_targets(targets, neighbours, degree_of(m->degree), *variogram, m->mean,
                                         m->var);
  }
  std::vector<EstimResult<Estimate>> out;
  out.reserve(targets.size());
  for (const Point& t : targets) out.push_back(run(t, neighbours, variogram));
  return out;
}

Method::Count Method::calibrated(
    const est::Search& search, const Point& target, std::span<const Sample> neighbours,
    const variogram::Variogram* variogram,
    std::optional<std::pair<est::Rows, std::span<const double>>> covariates) const {
  using namespace method;
  const std::size_t n = neighbours.size();
  const bool takes = is<Kriging>() || is<Universal>() || is<ExternalDrift>() || is<Block>();
  if (!variogram || !search.calibration || !takes) return {n, std::nullopt};
  std::vector<std::optional<est::Quality>> scores;
  if (const auto* m = as<Block>()) {
    const std::vector<Point> pts = m->disc.points(target, m->size);
    auto [covs, cvv] = est::block_covariances(pts, neighbours, *variogram);
    scores = est::prefix_quality(neighbours, *variogram, covs, cvv, est::DriftSpec::ordinary(n));
  } else {
    est::DriftSpec drift;
    if (const auto* k = as<Kriging>()) {
      drift = k->kind.is_simple() ? est::DriftSpec::simple(n) : est::DriftSpec::ordinary(n);
    } else {
      const std::uint64_t degree =
          is<Universal>() ? as<Universal>()->degree : as<ExternalDrift>()->degree;
      drift = est::DriftSpec::polynomial(points_of(neighbours), target, degree_of(degree));
      if (is<ExternalDrift>() && covariates)
        drift = est::DriftSpec::with_external(std::move(drift), covariates->first,
                                              covariates->second);
    }
    scores = est::point_prefix_quality(target, neighbours, *variogram, drift);
  }
  const est::CalibratedCount c = est::calibrated_count(*search.calibration, search.min_samples, scores);
  return {static_cast<std::size_t>(std::min<std::uint64_t>(c.count, n)), c.met};
}

void Method::calibrates(std::span<const PySearch> passes) const {
  using namespace method;
  if (const auto* k = as<Kriging>(); k && k->kind.is_simple()) {
    for (const PySearch& p : passes)
      if (p.engine.calibration && p.engine.calibration->kind == est::Calibration::Kind::Slope)
        invalid("simple kriging has a slope of regression of 1; calibrate it with target_efficiency");
    return;
  }
  if (is<Kriging>() || is<Universal>() || is<ExternalDrift>() || is<Block>()) return;
  for (const PySearch& p : passes)
    if (p.engine.calibration)
      invalid(
          "this estimator does not take target_slope or target_efficiency; they calibrate the "
          "ordinary, simple, indicator, universal, external-drift and block kriging estimators");
}

// ---- JSON ---------------------------------------------------------------------------------

void write_json(json::Writer& w, const Method& m) {
  using namespace method;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Kriging>) {
          w.begin_object().field("Kriging", x.kind).end_object();
        } else if constexpr (std::is_same_v<T, Universal>) {
          w.begin_object().field("Universal", x.degree).end_object();
        } else if constexpr (std::is_same_v<T, ExternalDrift>) {
          w.begin_object().key("ExternalDrift").begin_object();
          w.field("degree", x.degree).field("drift", x.drift).end_object().end_object();
        } else if constexpr (std::is_same_v<T, Factorial>) {
          w.begin_object().key("Factorial").begin_object();
          w.field("nugget", x.nugget).field("structures", x.structures).end_object().end_object();
        } else if constexpr (std::is_same_v<T, Block>) {
          w.begin_object().key("Block").begin_object().field("size", x.size);
          w.field("disc", x.disc).end_object().end_object();
        } else if constexpr (std::is_same_v<T, Bayesian>) {
          w.begin_object().key("Bayesian").begin_object().field("degree", x.degree);
          w.field("mean", x.mean).field("var", x.var).end_object().end_object();
        } else if constexpr (std::is_same_v<T, InverseDistance>) {
          w.begin_object().field("InverseDistance", x.power).end_object();
        } else if constexpr (std::is_same_v<T, Nearest>) {
          w.string("Nearest");
        } else if constexpr (std::is_same_v<T, MovingAverage>) {
          w.string("MovingAverage");
        } else if constexpr (std::is_same_v<T, MovingMedian>) {
          w.string("MovingMedian");
        } else {
          w.begin_object().field("LocalLeastSquares", x.degree).end_object();
        }
      },
      m.v);
}

json::Expected<void> read_json(const json::Value& v, Method& out) {
  using namespace method;
  auto tagged = json::read_tagged(v, kNames);
  if (!tagged) return std::unexpected(std::move(tagged).error());
  const std::size_t index = tagged->index;
  const json::Value* p = tagged->payload;
  const bool unit = index >= 7 && index <= 9;
  if (unit) {
    if (p && !p->is_null()) return std::unexpected(json::invalid_type(*p, "unit variant"));
    if (index == 7) out.v = Nearest{};
    if (index == 8) out.v = MovingAverage{};
    if (index == 9) out.v = MovingMedian{};
    return {};
  }
  if (!p) return std::unexpected(json::invalid_type("unit variant", v, "newtype variant"));
  Method m;
  json::Expected<void> r;
  switch (index) {
    case 0: {
      Kriging k;
      r = json::read(*p, k.kind);
      m.v = k;
      break;
    }
    case 1: {
      Universal u;
      r = json::read(*p, u.degree);
      m.v = u;
      break;
    }
    case 2: {
      ExternalDrift e;
      r = json::record(*p, "ExternalDrift").required("degree", e.degree).required("drift", e.drift)
              .object_only().read();
      m.v = std::move(e);
      break;
    }
    case 3: {
      Factorial f;
      r = json::record(*p, "Factorial").required("nugget", f.nugget)
              .required("structures", f.structures).object_only().read();
      m.v = std::move(f);
      break;
    }
    case 4: {
      Block b;
      r = json::record(*p, "Block").required("size", b.size).required("disc", b.disc)
              .object_only().read();
      m.v = b;
      break;
    }
    case 5: {
      Bayesian b;
      r = json::record(*p, "Bayesian").required("degree", b.degree).required("mean", b.mean)
              .required("var", b.var).object_only().read();
      m.v = std::move(b);
      break;
    }
    case 6: {
      InverseDistance d;
      r = json::read(*p, d.power);
      m.v = d;
      break;
    }
    default: {
      LocalLeastSquares l;
      r = json::read(*p, l.degree);
      m.v = l;
      break;
    }
  }
  if (!r) return r;
  out = std::move(m);
  return {};
}

// ---- construction from options ---------------------------------------------------------------

namespace {

// The option `name`, or nothing when not given (None counts as given).
nb::handle option(nb::handle options, const char* name) {
  if (!options.is_valid() || options.is_none()) return nb::handle();
  PyObject* v = PyDict_GetItemString(options.ptr(), name);
  return nb::handle(v);
}

std::vector<double> float_items(nb::handle value, const char* name) {
  std::vector<double> out;
  for (const nb::object& item :
       vario::sequence_arg(value, name, "collections.abc.Sequence[float]"))
    out.push_back(to_float(item, name));
  return out;
}

}  // namespace

Method method_from(std::string_view name, nb::handle options) {
  using namespace method;
  Method m;
  if (name == "ordinary") {
    m.v = Kriging{est::Kind::ordinary()};
  } else if (name == "simple") {
    nb::handle v = option(options, "mean");
    m.v = Kriging{est::Kind::simple(v.is_valid() ? to_float(v, "mean") : 0.0)};
  } else if (name == "indicator") {
    nb::handle v = option(options, "threshold");
    m.v = Kriging{est::Kind::indicator(v.is_valid() ? to_float(v, "threshold") : 0.0)};
  } else if (name == "universal") {
    nb::handle v = option(options, "degree");
    m.v = Universal{v.is_valid() ? to_unsigned(v, "degree") : 1};
  } else if (name == "external_drift") {
    ExternalDrift e;
    if (nb::handle v = option(options, "degree"); v.is_valid()) e.degree = to_unsigned(v, "degree");
    nb::handle d = option(options, "drift");
    if (!d.is_valid()) invalid("external-drift kriging needs drift");
    constexpr std::string_view kDrift = "drift must be a column name or a sequence of names";
    if (PyUnicode_Check(d.ptr())) {
      e.drift.push_back(to_str(d, "drift"));
    } else {
      if (!PySequence_Check(d.ptr()) || PyBytes_Check(d.ptr())) invalid(kDrift);
      const Py_ssize_t n = PySequence_Size(d.ptr());
      if (n < 0) throw nb::python_error();
      for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object item = nb::steal(PySequence_GetItem(d.ptr(), i));
        if (!item.is_valid()) throw nb::python_error();
        if (!PyUnicode_Check(item.ptr())) invalid(kDrift);
        e.drift.push_back(to_str(item, "drift"));
      }
    }
    m.v = std::move(e);
  } else if (name == "factorial") {
    Factorial f;
    if (nb::handle v = option(options, "nugget"); v.is_valid()) f.nugget = to_bool(v, "nugget");
    if (nb::handle v = option(options, "structures"); v.is_valid())
      for (const nb::object& item :
           vario::sequence_arg(v, "structures", "collections.abc.Sequence[int]"))
        f.structures.push_back(to_unsigned(item, "structures"));
    m.v = std::move(f);
  } else if (name == "block") {
    Block b;
    nb::handle s = option(options, "size");
    if (!s.is_valid()) invalid("block kriging needs a size");
    const std::vector<double> size = float_items(s, "size");
    b.disc = {4, 4, 1};
    if (nb::handle d = option(options, "discretization"); d.is_valid()) {
      if (!PyTuple_Check(d.ptr()) || PyTuple_GET_SIZE(d.ptr()) != 3)
        not_instance(d, "tuple[int, int, int]", "discretization");
      b.disc.nx = to_unsigned(PyTuple_GET_ITEM(d.ptr(), 0), "discretization");
      b.disc.ny = to_unsigned(PyTuple_GET_ITEM(d.ptr(), 1), "discretization");
      b.disc.nz = to_unsigned(PyTuple_GET_ITEM(d.ptr(), 2), "discretization");
    }
    if (size.size() != 2 && size.size() != 3) invalid("size needs 2 or 3 values");
    b.size = {size[0], size[1], size.size() == 3 ? size[2] : 1.0};
    // Every target allocates its discretisation: refuse sizes beyond the
    // engine's bound here rather than per target.
    unwrap(b.disc.check());
    unwrap(est::Discretization::check_size(b.size));
    m.v = b;
  } else if (name == "bayesian") {
    Bayesian b;
    if (nb::handle v = option(options, "degree"); v.is_valid()) b.degree = to_unsigned(v, "degree");
    nb::handle pm = option(options, "prior_mean");
    if (!pm.is_valid()) invalid("bayesian kriging needs prior_mean");
    b.mean = float_items(pm, "prior_mean");
    nb::handle pv = option(options, "prior_variance");
    if (!pv.is_valid()) invalid("bayesian kriging needs prior_variance");
    b.var = float_items(pv, "prior_variance");
    m.v = std::move(b);
  } else if (name == "inverse_distance") {
    nb::handle v = option(options, "power");
    m.v = InverseDistance{v.is_valid() ? to_float(v, "power") : 2.0};
  } else if (name == "nearest") {
    m.v = Nearest{};
  } else if (name == "moving_average") {
    m.v = MovingAverage{};
  } else if (name == "moving_median") {
    m.v = MovingMedian{};
  } else if (name == "local_least_squares") {
    nb::handle v = option(options, "degree");
    m.v = LocalLeastSquares{v.is_valid() ? to_unsigned(v, "degree") : 1};
  } else {
    invalid("unknown method " + util::quoted(name));
  }
  return m;
}

}  // namespace gralven::py
