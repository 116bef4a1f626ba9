// The estimation method of an _Estimator: its options, its JSON form, and the
// per-target steps (calibrated count, estimate) that the batch loops call
// from worker threads.
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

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

// Carries an estimation method from Python options or JSON to the engine call that yields
// estimates, and back again. method_from and read_json both produce a Method whose variant `v`
// steers the later steps: run picks the engine function from it, calibrated the drift, write_json
// and method_options the way back. kTags, kReaders and kBuilders share one index, the
// alternative's place in the variant, which also indexes method::kTraits. run and run_many return
// errors as values because worker threads call them, whereas the option readers and calibrates
// raise.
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
  // The limits are opened wide so that the interpolators do not drop neighbours the caller has
  // already chosen: one sample is enough, and neither count nor distance cuts any off. The
  // anisotropy is carried over because it changes how distances are measured.
  s.min_samples = 1;
  s.max_samples = std::numeric_limits<std::uint64_t>::max();
  s.radius = std::numeric_limits<double>::infinity();
  if (v) s.anisotropy = v->anisotropy();
  return s;
}

unsigned degree_of(std::uint64_t d) {
  // A plain cast would wrap: with a 32-bit unsigned, 4294967297 would become degree 1 and give a
  // plausible but wrong model. Clamped, it becomes 4294967295 and stays huge.
  return d > std::numeric_limits<unsigned>::max() ? std::numeric_limits<unsigned>::max()
                                                  : static_cast<unsigned>(d);
}

// The structures a factorial estimate keeps, as indices; a count past the
// address range still names no structure.
std::vector<std::size_t> structure_indices(const std::vector<std::uint64_t>& structures) {
  // With a 32-bit size_t, casting 4294967296 directly would give index 0 and select a real
  // structure; the minimum yields SIZE_MAX instead. With 64 bits the values pass unchanged.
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
  // The kriging branches below dereference `variogram` without a further test, so kriging() has to
  // be true for each alternative that does so. The simple interpolators may run with a null
  // variogram.
  if (kriging() && !variogram)
    return std::unexpected(est::EstimError::invalid_parameters("kriging needs a variogram"));
  // The interpolators return a type of their own. This adapter passes their error through and
  // converts a success, so that all branches of the visit share one return type.
  const auto interpolated = [](EstimResult<est::InterpEstimate> r) -> EstimResult<Estimate> {
    if (!r) return std::unexpected(std::move(r).error());
    return est::as_estimate(*r);
  };
  // The simple interpolators use every neighbour given.
  const auto hood = [&] { return interp_neighbourhood(variogram); };
  // The branch is chosen at compile time for each alternative, so a branch can use members that
  // exist only in its own type, such as m.size or m.power.
  return std::visit(
      [&](const auto& m) -> EstimResult<Estimate> {
        using A = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<A, Kriging>) {
          return est::krige(m.kind, target, neighbours, *variogram);
        } else if constexpr (std::is_same_v<A, Universal>) {
          // The drift is built anew for each call because it depends on both the neighbours'
          // points and the target, so it cannot be kept from one target to the next.
          const auto drift =
              est::DriftSpec::polynomial(points_of(neighbours), target, degree_of(m.degree));
          return est::krige_universal(target, neighbours, drift, *variogram, std::nullopt);
        } else if constexpr (std::is_same_v<A, ExternalDrift>) {
          // This signature has no room for covariate values, so external drift ends in an error
          // here for each target.
          return std::unexpected(est::EstimError::invalid_parameters(
              "external-drift kriging needs covariates; only predict() supports it"));
        } else if constexpr (std::is_same_v<A, Factorial>) {
          return est::krige_factorial(target, neighbours, *variogram, m.nugget,
                                      structure_indices(m.structures));
        } else if constexpr (std::is_same_v<A, Block>) {
          return est::block_krige(target, m.size, neighbours, m.disc, *variogram);
        } else if constexpr (std::is_same_v<A, Bayesian>) {
          const auto drift =
              est::DriftSpec::polynomial(points_of(neighbours), target, degree_of(m.degree));
          return est::krige_bayesian(target, neighbours, drift, *variogram, m.mean, m.var);
        } else if constexpr (std::is_same_v<A, InverseDistance>) {
          return interpolated(est::inverse_distance(target, neighbours, hood(), m.power));
        } else if constexpr (std::is_same_v<A, Nearest>) {
          return interpolated(est::nearest(target, neighbours, hood()));
        } else if constexpr (std::is_same_v<A, MovingAverage>) {
          return interpolated(est::moving_average(target, neighbours, hood()));
        } else if constexpr (std::is_same_v<A, MovingMedian>) {
          return interpolated(est::moving_median(target, neighbours, hood()));
        } else if constexpr (std::is_same_v<A, LocalLeastSquares>) {
          return interpolated(
              est::local_least_squares(target, neighbours, hood(), degree_of(m.degree)));
        } else {
          // The condition depends on A, so it fails only when this branch is instantiated. Adding
          // an alternative to the variant without a branch above therefore stops the build instead
          // of failing at run time.
          static_assert(sizeof(A) == 0, "every method needs its estimate");
        }
      },
      v);
}

std::vector<EstimResult<Estimate>> Method::run_many(std::span<const Point> targets,
                                                    std::span<const Sample> neighbours,
                                                    const variogram::Variogram* variogram) const {
  using namespace method;
  // The shared path needs at least two targets and a variogram. Without a variogram a kriging
  // method falls to the loop below, where run reports the missing variogram for each target: three
  // targets give three errors.
  if (solves_together() && variogram && targets.size() > 1) {
    // `as` gives null unless the variant holds that type, so at most one of these branches is
    // taken. An alternative without a branch here falls through to the loop and is still estimated
    // target by target.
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
  // One result per target, in the order of the targets. A failed target leaves its error in its
  // own slot and the rest still run; no targets give an empty vector.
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
  // Without a variogram, a calibration setting or a method that can be calibrated, all n
  // neighbours are kept. The empty second member says that no calibration took place, as opposed
  // to one that was not met.
  if (!variogram || !search.calibration || !traits().calibrated) return {n, std::nullopt};
  std::vector<std::optional<est::Quality>> scores;
  // Block kriging is scored on the covariances of the discretised block, not of the target point,
  // so the block's points are generated first. Its drift is that of ordinary kriging.
  if (const auto* m = as<Block>()) {
    const std::vector<Point> pts = m->disc.points(target, m->size);
    auto [covs, cvv] = est::block_covariances(pts, neighbours, *variogram);
    scores = est::prefix_quality(neighbours, *variogram, covs, cvv, est::DriftSpec::ordinary(n));
  } else {
    est::DriftSpec drift;
    if (const auto* k = as<Kriging>()) {
      // Simple kriging has a known mean and so gets its own drift; ordinary and indicator kriging
      // share the ordinary one.
      drift = k->kind.is_simple() ? est::DriftSpec::simple(n) : est::DriftSpec::ordinary(n);
    } else {
      // What is not Universal is taken to be ExternalDrift, and its pointer is used without a
      // test. This holds only while the calibrated trait is limited to kriging, universal,
      // external drift and block; marking another method as calibrated needs a branch here first.
      const std::uint64_t degree =
          is<Universal>() ? as<Universal>()->degree : as<ExternalDrift>()->degree;
      drift = est::DriftSpec::polynomial(points_of(neighbours), target, degree_of(degree));
      // Covariates extend the polynomial drift already built instead of replacing it. For the
      // other methods they are ignored even when passed.
      if (is<ExternalDrift>() && covariates)
        drift = est::DriftSpec::with_external(std::move(drift), covariates->first,
                                              covariates->second);
    }
    scores = est::point_prefix_quality(target, neighbours, *variogram, drift);
  }
  const est::CalibratedCount c = est::calibrated_count(*search.calibration, search.min_samples, scores);
  // The count is capped at the neighbours at hand, so the caller can use it as a length: a count
  // of 8 with 5 neighbours comes back as 5. `met` is passed on unchanged.
  return {static_cast<std::size_t>(std::min<std::uint64_t>(c.count, n)), c.met};
}

void Method::calibrates(std::span<const PySearch> passes) const {
  using namespace method;
  // Simple kriging is handled first because only its slope calibration is refused; any other kind
  // is accepted. The early return keeps it away from the general test below.
  if (const auto* k = as<Kriging>(); k && k->kind.is_simple()) {
    for (const PySearch& p : passes)
      if (p.engine.calibration && p.engine.calibration->kind == est::Calibration::Kind::Slope)
        invalid("simple kriging has a slope of regression of 1; calibrate it with target_efficiency");
    return;
  }
  if (traits().calibrated) return;
  // Every pass is looked at, so a calibration set on a later search pass is refused just as on the
  // first. Passes without calibration are fine for any method.
  for (const PySearch& p : passes)
    if (p.engine.calibration)
      invalid(
          "this estimator does not take target_slope or target_efficiency; they calibrate the "
          "ordinary, simple, indicator, universal, external-drift and block kriging estimators");
}

// ---- each method: its options, its JSON content, its name and options back ----------------
//
// Every alternative of the variant has, in this order: `options_in`, which
// reads the constructor's options; `content_out` and `content_in`, its JSON
// content (bare methods have none); and `options_out`, the constructor's
// method name and options that build it again, in the order of the
// estimator classes' signatures.

namespace {

using namespace method;

// An empty tag that selects an overload. options_in creates its method and has no object to
// overload on, so the type is passed this way; the other three functions overload on the method
// itself.
template <class A>
using Is = std::type_identity<A>;
using Options = std::pair<std::string_view, nb::dict>;

// The option `name`, or nothing when not given (None counts as given).
nb::handle option(nb::handle options, const char* name) {
  // An empty handle or None in place of the dictionary means that no options were given, so each
  // lookup reports "not given" and the readers use their defaults or raise.
  if (!options.is_valid() || options.is_none()) return nb::handle();
  // The lookup returns a borrowed reference, or null when the key is missing. The handle owns
  // nothing and is valid only while the options dictionary keeps the value.
  PyObject* v = PyDict_GetItemString(options.ptr(), name);
  return nb::handle(v);
}

std::vector<double> float_items(nb::handle value, const char* name) {
  std::vector<double> out;
  // Items are converted one at a time under the option's own name, so an error on any item names
  // the option it came from.
  for (const nb::object& item :
       vario::sequence_arg(value, name, "collections.abc.Sequence[float]"))
    out.push_back(to_float(item, name));
  return out;
}

template <class T>
nb::list py_list(const std::vector<T>& items) {
  nb::list out;
  for (const T& x : items) {
    // Strings are passed with their length, so a name is copied whole even if it holds a NUL
    // character. Other item types go through the general cast.
    if constexpr (std::is_same_v<T, std::string>)
      out.append(nb::str(x.data(), x.size()));
    else
      out.append(nb::cast(x));
  }
  return out;
}

// The fallback differs by method: Universal and LocalLeastSquares pass 1, ExternalDrift and
// Bayesian pass 0. An explicit None is not replaced by it and goes to to_unsigned.
std::uint64_t degree_option(nb::handle options, std::uint64_t fallback) {
  nb::handle v = option(options, "degree");
  return v.is_valid() ? to_unsigned(v, "degree") : fallback;
}

// -- Kriging: "ordinary", "simple" (mean), "indicator" (threshold)

Kriging options_in(Is<Kriging>, std::string_view name, nb::handle options) {
  // The three kriging names share one type, so the name decides which kind is made. A missing mean
  // or threshold counts as 0.0, and a name other than "simple" or "indicator" gives ordinary
  // kriging.
  if (name == "simple") {
    nb::handle v = option(options, "mean");
    return {est::Kind::simple(v.is_valid() ? to_float(v, "mean") : 0.0)};
  }
  if (name == "indicator") {
    nb::handle v = option(options, "threshold");
    return {est::Kind::indicator(v.is_valid() ? to_float(v, "threshold") : 0.0)};
  }
  return {est::Kind::ordinary()};
}
// The kind is the whole content, since it carries the mean or the threshold with it.
void content_out(json::Writer& w, const Kriging& m) { json::write(w, m.kind); }
json::Expected<void> content_in(const json::Value& p, Kriging& m) { return json::read(p, m.kind); }
Options options_out(const Kriging& m) {
  nb::dict o;
  // Reverses options_in: the tag gives back the method name, and the one parameter that kind has
  // is returned under its option name. Ordinary kriging has no parameter, so its dictionary is
  // empty.
  switch (m.kind.tag()) {
    case est::Kind::Simple:
      o["mean"] = m.kind.mean();
      return {"simple", o};
    case est::Kind::Indicator:
      o["threshold"] = m.kind.threshold();
      return {"indicator", o};
    default:
      return {"ordinary", o};
  }
}

// -- Universal: degree

Universal options_in(Is<Universal>, std::string_view, nb::handle options) {
  // Degree 1 is the default, a linear trend. Degree 0 would leave only the constant term.
  return {degree_option(options, 1)};
}
void content_out(json::Writer& w, const Universal& m) { json::write(w, m.degree); }
json::Expected<void> content_in(const json::Value& p, Universal& m) {
  return json::read(p, m.degree);
}
Options options_out(const Universal& m) {
  nb::dict o;
  o["degree"] = m.degree;
  return {"universal", o};
}

// -- ExternalDrift: drift (required), degree

ExternalDrift options_in(Is<ExternalDrift>, std::string_view, nb::handle options) {
  ExternalDrift e;
  e.degree = degree_option(options, 0);
  nb::handle d = option(options, "drift");
  if (!d.is_valid()) invalid("external-drift kriging needs drift");
  constexpr std::string_view kDrift = "drift must be a column name or a sequence of names";
  // A string has to be recognised before the sequence test, because Python strings are sequences
  // too: "grade" would otherwise be read as the five names g, r, a, d and e.
  if (PyUnicode_Check(d.ptr())) {
    e.drift.push_back(to_str(d, "drift"));
    return e;
  }
  // bytes is also a sequence. Without its own test an empty bytes object would pass as a list
  // without names, since the loop would have no item to refuse.
  if (!PySequence_Check(d.ptr()) || PyBytes_Check(d.ptr())) invalid(kDrift);
  const Py_ssize_t n = PySequence_Size(d.ptr());
  // A negative size means that the object's own length method failed and left a Python exception
  // set; python_error carries that exception on instead of replacing it.
  if (n < 0) throw nb::python_error();
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PySequence_GetItem returns a new reference, which steal takes over so that it is released on
    // each path, the throwing ones included. A null item, for instance when the sequence shrank
    // meanwhile, passes on the pending exception.
    nb::object item = nb::steal(PySequence_GetItem(d.ptr(), i));
    if (!item.is_valid()) throw nb::python_error();
    if (!PyUnicode_Check(item.ptr())) invalid(kDrift);
    e.drift.push_back(to_str(item, "drift"));
  }
  return e;
}
void content_out(json::Writer& w, const ExternalDrift& m) {
  w.begin_object().field("degree", m.degree).field("drift", m.drift).end_object();
}
json::Expected<void> content_in(const json::Value& p, ExternalDrift& m) {
  return json::record(p, "ExternalDrift")
      .required("degree", m.degree)
      .required("drift", m.drift)
      .object_only()
      .read();
}
Options options_out(const ExternalDrift& m) {
  nb::dict o;
  // A single column name comes back as a list of one. options_in reads both forms to the same
  // value, so the rebuilt method is equal even though the option looks different.
  o["drift"] = py_list(m.drift);
  o["degree"] = m.degree;
  return {"external_drift", o};
}

// -- Factorial: structures, nugget

Factorial options_in(Is<Factorial>, std::string_view, nb::handle options) {
  Factorial f;
  // An option that is not given leaves the member as default construction set it; for `structures`
  // that is an empty list.
  if (nb::handle v = option(options, "nugget"); v.is_valid()) f.nugget = to_bool(v, "nugget");
  if (nb::handle v = option(options, "structures"); v.is_valid())
    for (const nb::object& item :
         vario::sequence_arg(v, "structures", "collections.abc.Sequence[int]"))
      f.structures.push_back(to_unsigned(item, "structures"));
  return f;
}
void content_out(json::Writer& w, const Factorial& m) {
  w.begin_object().field("nugget", m.nugget).field("structures", m.structures).end_object();
}
json::Expected<void> content_in(const json::Value& p, Factorial& m) {
  return json::record(p, "Factorial")
      .required("nugget", m.nugget)
      .required("structures", m.structures)
      .object_only()
      .read();
}
Options options_out(const Factorial& m) {
  nb::dict o;
  o["structures"] = py_list(m.structures);
  o["nugget"] = m.nugget;
  return {"factorial", o};
}

// -- Block: size (required), discretization

Block options_in(Is<Block>, std::string_view, nb::handle options) {
  Block b;
  nb::handle s = option(options, "size");
  if (!s.is_valid()) invalid("block kriging needs a size");
  const std::vector<double> size = float_items(s, "size");
  // The default is set first and replaced only when a discretization is given. It splits a block 4
  // by 4 horizontally with a single layer.
  b.disc = {4, 4, 1};
  if (nb::handle d = option(options, "discretization"); d.is_valid()) {
    // The type and length test has to come before the PyTuple_GET_ITEM calls, which check neither.
    // It also means that a list of three integers is refused; only a tuple is taken.
    if (!PyTuple_Check(d.ptr()) || PyTuple_GET_SIZE(d.ptr()) != 3)
      not_instance(d, "tuple[int, int, int]", "discretization");
    b.disc.nx = to_unsigned(PyTuple_GET_ITEM(d.ptr(), 0), "discretization");
    b.disc.ny = to_unsigned(PyTuple_GET_ITEM(d.ptr(), 1), "discretization");
    b.disc.nz = to_unsigned(PyTuple_GET_ITEM(d.ptr(), 2), "discretization");
  }
  if (size.size() != 2 && size.size() != 3) invalid("size needs 2 or 3 values");
  // A block given by two values gets a thickness of 1.0: (10, 5) is stored as (10, 5, 1.0). The
  // count was tested just above, so size[0] and size[1] exist.
  b.size = {size[0], size[1], size.size() == 3 ? size[2] : 1.0};
  // Every target allocates its discretisation: refuse sizes beyond the
  // engine's bound here rather than per target.
  unwrap(b.disc.check());
  unwrap(est::Discretization::check_size(b.size));
  return b;
}
void content_out(json::Writer& w, const Block& m) {
  w.begin_object().field("size", m.size).field("disc", m.disc).end_object();
}
json::Expected<void> content_in(const json::Value& p, Block& m) {
  return json::record(p, "Block").required("size", m.size).required("disc", m.disc)
      .object_only().read();
}
Options options_out(const Block& m) {
  nb::dict o;
  // Three values are always returned, even if two were given. Reading (10, 5, 1.0) back gives the
  // same block as (10, 5), so the round trip is stable.
  o["size"] = nb::make_tuple(m.size[0], m.size[1], m.size[2]);
  o["discretization"] = nb::make_tuple(m.disc.nx, m.disc.ny, m.disc.nz);
  return {"block", o};
}

// -- Bayesian: prior_mean and prior_variance (required), degree

Bayesian options_in(Is<Bayesian>, std::string_view, nb::handle options) {
  Bayesian b;
  b.degree = degree_option(options, 0);
  // Both priors are required and have no default, so each is tested for presence before
  // conversion. If both are missing, the error names prior_mean.
  nb::handle pm = option(options, "prior_mean");
  if (!pm.is_valid()) invalid("bayesian kriging needs prior_mean");
  b.mean = float_items(pm, "prior_mean");
  nb::handle pv = option(options, "prior_variance");
  if (!pv.is_valid()) invalid("bayesian kriging needs prior_variance");
  b.var = float_items(pv, "prior_variance");
  return b;
}
void content_out(json::Writer& w, const Bayesian& m) {
  // The JSON keys are `mean` and `var`, while the constructor's options are `prior_mean` and
  // `prior_variance`. content_in has to use the same keys as this function, and options_out the
  // option names.
  w.begin_object().field("degree", m.degree).field("mean", m.mean).field("var", m.var);
  w.end_object();
}
json::Expected<void> content_in(const json::Value& p, Bayesian& m) {
  return json::record(p, "Bayesian")
      .required("degree", m.degree)
      .required("mean", m.mean)
      .required("var", m.var)
      .object_only()
      .read();
}
Options options_out(const Bayesian& m) {
  nb::dict o;
  o["prior_mean"] = py_list(m.mean);
  o["prior_variance"] = py_list(m.var);
  o["degree"] = m.degree;
  return {"bayesian", o};
}

// -- InverseDistance: power

InverseDistance options_in(Is<InverseDistance>, std::string_view, nb::handle options) {
  nb::handle v = option(options, "power");
  // The default power of 2.0 weights neighbours by the inverse square of distance: one twice as
  // far away counts a quarter as much.
  return {v.is_valid() ? to_float(v, "power") : 2.0};
}
void content_out(json::Writer& w, const InverseDistance& m) { json::write(w, m.power); }
json::Expected<void> content_in(const json::Value& p, InverseDistance& m) {
  return json::read(p, m.power);
}
Options options_out(const InverseDistance& m) {
  nb::dict o;
  o["power"] = m.power;
  return {"inverse_distance", o};
}

// -- Nearest, MovingAverage, MovingMedian: no options, bare in JSON

Nearest options_in(Is<Nearest>, std::string_view, nb::handle) { return {}; }
Options options_out(const Nearest&) { return {"nearest", nb::dict()}; }
MovingAverage options_in(Is<MovingAverage>, std::string_view, nb::handle) { return {}; }
Options options_out(const MovingAverage&) { return {"moving_average", nb::dict()}; }
MovingMedian options_in(Is<MovingMedian>, std::string_view, nb::handle) { return {}; }
Options options_out(const MovingMedian&) { return {"moving_median", nb::dict()}; }

// -- LocalLeastSquares: degree

LocalLeastSquares options_in(Is<LocalLeastSquares>, std::string_view, nb::handle options) {
  return {degree_option(options, 1)};
}
void content_out(json::Writer& w, const LocalLeastSquares& m) { json::write(w, m.degree); }
json::Expected<void> content_in(const json::Value& p, LocalLeastSquares& m) {
  return json::read(p, m.degree);
}
Options options_out(const LocalLeastSquares& m) {
  nb::dict o;
  o["degree"] = m.degree;
  return {"local_least_squares", o};
}

// ---- over every alternative -----------------------------------------------------------------

constexpr std::size_t kMethods = std::variant_size_v<method::Variant>;

template <std::size_t I>
using Alternative = std::variant_alternative_t<I, method::Variant>;

// Collects the tags in variant order, so that the index read_json gets from matching a tag is also
// the alternative's index. This relies on kTraits being listed in the same order as the variant.
constexpr auto kTags = [] {
  std::array<std::string_view, kMethods> out{};
  for (std::size_t i = 0; i < kMethods; ++i) out[i] = method::kTraits[i].tag;
  return out;
}();

// No two alternatives share a tag or a method name.
constexpr bool distinct_names() {
  constexpr auto t = method::kTraits;
  constexpr std::size_t kPlaces = std::tuple_size_v<decltype(method::Traits::names)>;
  // Evaluated at compile time by the static_assert below. Tags are compared between different
  // alternatives; names are also compared within one, where only a name's own slot is skipped.
  // Unused slots are empty and do not count as duplicates.
  for (std::size_t i = 0; i < kMethods; ++i)
    for (std::size_t j = 0; j < kMethods; ++j) {
      if (i != j && t[i].tag == t[j].tag) return false;
      for (std::size_t a = 0; a < kPlaces; ++a)
        for (std::size_t b = 0; b < kPlaces; ++b)
          if ((i != j || a != b) && !t[i].names[a].empty() && t[i].names[a] == t[j].names[b])
            return false;
    }
  return true;
}
static_assert(distinct_names(), "every method needs its own JSON tag and method names");

// A null `payload` means that the JSON held the bare tag without content. Bare methods accept that
// form, the others require content, and each mismatch gets its own error.
template <class A>
json::Expected<void> read_alternative(const json::Value& whole, const json::Value* payload,
                                      Method& out) {
  if constexpr (A::traits.bare) {
    // A bare method may also arrive as an object whose value is null. Any other content is refused
    // instead of being dropped.
    if (payload && !payload->is_null())
      return std::unexpected(json::invalid_type(*payload, "unit variant"));
    out.v = A{};
  } else {
    if (!payload) return std::unexpected(json::invalid_type("unit variant", whole, "newtype variant"));
    // The content is read into a fresh object and moved into `out` only on success, so a failed
    // read leaves `out` as it was.
    A a;
    if (json::Expected<void> r = content_in(*payload, a); !r) return r;
    out.v = std::move(a);
  }
  return {};
}

using Reader = json::Expected<void> (*)(const json::Value&, const json::Value*, Method&);
// One function pointer per alternative, expanded in variant order, turns the index found at run
// time into the matching template instance. A new alternative gets its entry automatically.
constexpr auto kReaders = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<Reader, kMethods>{&read_alternative<Alternative<I>>...};
}(std::make_index_sequence<kMethods>{});

using Builder = Method (*)(std::string_view, nb::handle);
// Gives all options_in overloads one signature, so that they fit in a table. The name is passed
// along because one type can serve several method names.
template <class A>
Method build(std::string_view name, nb::handle options) {
  return Method{options_in(Is<A>{}, name, options)};
}
constexpr auto kBuilders = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<Builder, kMethods>{&build<Alternative<I>>...};
}(std::make_index_sequence<kMethods>{});

}  // namespace

// ---- JSON ---------------------------------------------------------------------------------

void write_json(json::Writer& w, const Method& m) {
  std::visit(
      [&](const auto& x) {
        using A = std::decay_t<decltype(x)>;
        // A bare method is written as a plain string. The others become an object with the tag as
        // its single key: inverse distance is its tag mapped to the power alone, Block its tag
        // mapped to an object with size and disc.
        if constexpr (A::traits.bare) {
          w.string(A::traits.tag);
        } else {
          w.begin_object().key(A::traits.tag);
          content_out(w, x);
          w.end_object();
        }
      },
      m.v);
}

json::Expected<void> read_json(const json::Value& v, Method& out) {
  // Finds the tag among kTags and gives its index with the content, if there is any. A failure
  // here is returned before any reader runs.
  auto tagged = json::read_tagged(v, kTags);
  if (!tagged) return std::unexpected(std::move(tagged).error());
  // Reads into a local Method, so `out` changes only after the whole value has been accepted;
  // after an error the caller still has the method it had before.
  Method m;
  if (json::Expected<void> r = kReaders[tagged->index](v, tagged->payload, m); !r) return r;
  out = std::move(m);
  return {};
}

// ---- construction from options, and back ----------------------------------------------------

Method method_from(std::string_view name, nb::handle options) {
  // Searches the names, not the JSON tags, and the place found selects the builder. As names are
  // proved distinct, the first match is the only one; "simple", for instance, leads to the Kriging
  // builder, which looks at the name again.
  for (std::size_t i = 0; i < kMethods; ++i)
    for (std::string_view n : method::kTraits[i].names)
      if (!n.empty() && n == name) return kBuilders[i](name, options);
  invalid("unknown method " + util::quoted(name));
}

// The returned name and dictionary fit method_from and rebuild an equal method. The names are
// string literals, so the view stays valid after `m` is gone.
std::pair<std::string_view, nb::dict> method_options(const Method& m) {
  return std::visit([](const auto& x) { return options_out(x); }, m.v);
}

}  // namespace gralven::py
