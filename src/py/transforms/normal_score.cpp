// NormalScore and KernelDensity of the transforms module, and the reference
// distributions (a fitted KernelDensity or one-variable GaussianMixture) a
// NormalScore may be fitted through.
//
// Fitted engine values are held through shared pointers to immutable values:
// a fit computes into locals (with the interpreter lock released for long
// work) and swaps the pointer in under the lock, and a query takes its own
// reference before releasing the lock, so overlapping calls on one object
// always see a whole fitted state.
#include "py/bind/nb.h"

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
#include "gralven/core/nonfinite.h"
#include "gralven/transforms/kernel_density.h"
#include "gralven/transforms/normal_score.h"
#include "gralven/util/json.h"
#include "py/bind/error.h"
#include "py/bind/memory_budget.h"
#include "py/bind/module.h"
#include "py/core/containers.h"
#include "py/core/units.h"
#include "py/transforms/binding.h"
#include "py/transforms/common.h"
#include "py/transforms/multivariate.h"
#include "py/transforms/univariate.h"

namespace gralven::py {

namespace json = util::json;
namespace persist = core::persist;
namespace nonfinite = core::nonfinite;
namespace tf = gralven::transforms;

namespace {

using namespace transform_common;
using namespace transform_binding;
using transform_args::weights_arg;

// The weights as a span, when given.
std::optional<std::span<const double>> weights_span(const std::optional<std::vector<double>>& w) {
  // The span borrows the vector's storage, so the vector must outlive each use of it. The fits
  // below keep the weights in a local or a by-value parameter until the engine call has returned.
  if (!w) return std::nullopt;
  return std::span<const double>(*w);
}

// ---- KernelDensity ----------------------------------------------------------------------

struct PyKernelDensity {
  // The setting, a rule or a given width. The width that a fit settled on lives in the fitted
  // density, so changing this alone does not alter pdf, cdf or quantile.
  tf::Bandwidth bandwidth;
  std::optional<double> lower;
  std::optional<double> upper;
  bool log = false;
  // Null until a fit succeeds or a saved state with a fitted density is loaded. The value behind
  // it is const, so a new fit replaces the pointer and holders of the old one are undisturbed.
  std::shared_ptr<const tf::KernelDensity> fitted;
  BusyFlag busy;

  // Returns a reference to the member itself. Queries store it in an `auto` variable, which copies
  // the pointer and keeps the density alive if a fit replaces the member meanwhile. They
  // dereference it unchecked, so not_fitted must not return.
  const std::shared_ptr<const tf::KernelDensity>& need_fitted() const {
    if (!fitted) not_fitted("KernelDensity");
    return fitted;
  }
};

// One text answers a value that is no number, a width that is not valid and an unknown rule name,
// so a caller sees the same message whichever way the argument fails.
constexpr const char* kBandwidthMessage = tf::Bandwidth::kRule;

// Splits on the Python type: an absent argument gives the Silverman rule, a string must be exactly
// "silverman" or "scott", and anything else must convert to a float that passes Bandwidth::valid.
// So 0.5 becomes given(0.5), while the string "0.5" is refused.
tf::Bandwidth bandwidth_arg(nb::handle v) {
  if (absent(v)) return tf::Bandwidth::silverman();
  if (!PyUnicode_Check(v.ptr())) {
    const double x = PyFloat_AsDouble(v.ptr());
    // PyFloat_AsDouble returns -1.0 both for an error and for a real -1.0, so only a pending
    // Python error tells them apart. A real -1.0 goes on to the valid() test like other numbers.
    if (x == -1.0 && PyErr_Occurred()) {
      // Not a number (or too large for a float): read as text below.
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
      // Exceptions outside Exception, such as KeyboardInterrupt, were passed on just above.
      // Ordinary conversion errors are cleared here so that the bandwidth message raised below
      // takes their place.
      PyErr_Clear();
    } else if (tf::Bandwidth::given(x).valid()) {
      return tf::Bandwidth::given(x);
    }
    invalid(kBandwidthMessage);
  }
  const std::string text = to_str(v, "bandwidth");
  if (text == "silverman") return tf::Bandwidth::silverman();
  if (text == "scott") return tf::Bandwidth::scott();
  invalid(kBandwidthMessage);
}

// Settings and fitted density are written side by side, so an unfitted object can be saved too.
// The key names must match those that kernel_density_from_json reads.
std::string to_json(const PyKernelDensity& kd) {
  json::Writer w;
  w.begin_object()
      .field("bandwidth", kd.bandwidth)
      .field("lower", kd.lower)
      .field("upper", kd.upper)
      .field("log", kd.log)
      .key("fitted");
  if (kd.fitted) {
    json::write(w, *kd.fitted);
  } else {
    // The key is already written, so a value has to follow it; null is what the reader takes as
    // not fitted.
    w.null();
  }
  w.end_object();
  return envelope("KernelDensity", w.text());
}

// Rebuilds the object without fitting again: the density is restored from the text as it was
// saved. An error in the envelope or in a member ends the call at unwrap, before any object is
// returned.
PyKernelDensity kernel_density_from_json(std::string_view text) {
  const json::Value members = unwrap(persist::open("KernelDensity", text));
  PyKernelDensity kd;
  std::optional<tf::KernelDensity> fitted;
  // The chain only names the targets; they are filled when read() runs at its end. A text must
  // hold bandwidth and log, while lower, upper and fitted may be left out.
  unwrap(json::record(members, "KernelDensity")
             .required("bandwidth", kd.bandwidth)
             .optional("lower", kd.lower)
             .optional("upper", kd.upper)
             .required("log", kd.log)
             .optional("fitted", fitted)
             .read());
  if (fitted) kd.fitted = std::make_shared<const tf::KernelDensity>(std::move(*fitted));
  return kd;
}

// ---- normal-score reference -----------------------------------------------------------

// A copy of a fitted reference distribution (immutable, so shared): a kernel
// density or a one-variable Gaussian mixture.
struct Reference {
  // Exactly one of the two pointers is set. The places that build a Reference keep to this, and
  // engine() and write_json rely on it: when density is null they dereference mixture without a
  // test.
  std::shared_ptr<const tf::KernelDensity> density;
  std::shared_ptr<const tf::mv::GaussianMixture> mixture;

  // The result points into the shared distribution, so it is valid only while this Reference or
  // another owner of that distribution is held.
  const tf::Reference& engine() const {
    if (density) return *density;
    return *mixture;
  }
};

// Takes the distribution as it is at this moment. The pointer is shared, not the Python object, so
// fitting the same KernelDensity again later leaves a NormalScore built on it unchanged. An
// unfitted KernelDensity raises here.
Reference extract_reference(nb::handle obj) {
  if (nb::isinstance<PyKernelDensity>(obj)) {
    const auto& kd = nb::cast<const PyKernelDensity&>(obj);
    return Reference{kd.need_fitted(), nullptr};
  }
  if (auto mixture = mixture_reference(obj)) return Reference{nullptr, std::move(*mixture)};
  invalid("reference must be a KernelDensity or a GaussianMixture");
}

}  // namespace

// Gives other files a reference without showing them the local Reference type. Null stands for
// whatever made extract_reference raise a Python error, be it the wrong class or a KernelDensity
// that is not fitted; other C++ exceptions pass through.
std::shared_ptr<const tf::Reference> fitted_reference(nb::handle obj) {
  try {
    auto held = std::make_shared<const Reference>(extract_reference(obj));
    // The aliasing constructor: the pointer leads to the engine distribution but shares ownership
    // of the held Reference, which in turn owns the density or mixture. Without that shared
    // ownership the distribution could be freed while the caller still used it.
    return std::shared_ptr<const tf::Reference>(held, &held->engine());
  } catch (nb::python_error&) {
    return nullptr;  // not a fitted distribution; the caller reads it otherwise
  }
}

namespace {

// Writes an object with a single key that names the kind, as in {"KernelDensity": ...}, so that
// read_reference knows which type to read the contents as.
void write_json(json::Writer& w, const Reference& r) {
  w.begin_object();
  if (r.density)
    w.field("KernelDensity", *r.density);
  else
    w.field("GaussianMixture", *r.mixture);
  w.end_object();
}

// Null clears `out`, and a successful read replaces it. On an error `out` keeps what it held,
// since it is assigned only after the contents have been read in full.
json::Expected<void> read_reference(const json::Value& v, std::optional<Reference>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // The position of a name is the index tested below, where 1 means the mixture and 0 the density.
  // Reordering the names would make each kind's contents be read as the other's.
  static constexpr std::string_view kNames[] = {"KernelDensity", "GaussianMixture"};
  auto tagged = json::read_tagged(v, kNames);
  if (!tagged) return std::unexpected(std::move(tagged).error());
  // A kind named without contents is refused, because neither distribution can be built from its
  // name alone.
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
  // Settings, applied to the table at the end of a fit. Changing them on a fitted object would
  // have no effect until the next fit.
  std::optional<std::pair<double, double>> tails;
  std::optional<Reference> reference;
  // Replaced together with `unit` by a fit, so the two describe the same data. Null means not
  // fitted.
  std::shared_ptr<const tf::NormalScore> fitted;
  OptUnit unit;
  BusyFlag busy;

  const std::shared_ptr<const tf::NormalScore>& need_fitted() const {
    if (!fitted) not_fitted("NormalScore");
    return fitted;
  }
};

// Takes a tuple or a list of exactly two items, so (0, 5) gives the pair 0.0 and 5.0. Another
// container, another length or a string item is reported against the whole argument, not the
// single item.
std::optional<std::pair<double, double>> tails_arg(nb::handle v) {
  if (absent(v)) return std::nullopt;
  constexpr const char* expected = "tuple[float, float]";
  if (!(PyTuple_Check(v.ptr()) || PyList_Check(v.ptr())) || PySequence_Size(v.ptr()) != 2)
    not_instance(v, expected, "tails");
  double xs[2];
  for (Py_ssize_t i = 0; i < 2; ++i) {
    // PySequence_GetItem hands over a new reference, so it is stolen into the object, which
    // releases it on every way out of the loop, including the throws.
    nb::object item = nb::steal(PySequence_GetItem(v.ptr(), i));
    if (!item.is_valid()) throw nb::python_error();
    if (PyUnicode_Check(item.ptr())) not_instance(v, expected, "tails");
    xs[i] = PyFloat_AsDouble(item.ptr());
    if (xs[i] == -1.0 && PyErr_Occurred()) {
      // Only a TypeError is turned into the message about the expected type. Other errors, such as
      // the OverflowError for an integer too large for a float, reach the caller as they are.
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
      PyErr_Clear();
      not_instance(v, expected, "tails");
    }
  }
  return std::pair{xs[0], xs[1]};
}

// The arguments of NormalScore.fit, read in their documented order.
struct NormalScoreFit {
  // Plain C++ copies of the arguments, so that the fit can work on them with the interpreter lock
  // released, when Python objects must not be touched.
  std::vector<double> values;
  std::optional<std::vector<double>> weights;
  std::optional<std::vector<bool>> censored;
  std::uint64_t seed = 0;
  OptUnit unit;
};

// Converts and checks the arguments while the interpreter lock is held and leaves `self`
// unchanged. The values are read before the weights and flags because their count is what those
// two are checked against.
NormalScoreFit read_fit_args(const PyNormalScore& self, const Bound& b) {
  // values, weights, censored, seed, data
  NormalScoreFit f;
  const nb::handle data = b.get(4, nb::none());
  f.seed = b.given(3) ? to_unsigned(b[3], "seed") : 0;
  f.unit = units::of(b[0], data);
  f.values = finite(column(data, b[0], "values"), "values");
  f.weights = weights_arg(data, b.get(1, nb::none()), f.values.size());
  // The length is checked before the conflict with a reference, so wrongly sized flags are
  // reported first. The weights conflict needs testing only without flags, since flags together
  // with a reference have already been refused.
  if (!absent(b[2])) {
    std::vector<bool> flags = bools(column(data, b[2], "censored"), "censored");
    same_length(f.values.size(), flags.size(), "censored");
    if (self.reference) invalid("reference does not take censored values");
    f.censored = std::move(flags);
  } else if (self.reference && f.weights) {
    // The reference route of the fit passes on only the reference and the values, so weights
    // accepted here would be dropped without notice.
    invalid("with a reference, give the weights to the reference's fit");
  }
  return f;
}

// Fits and commits; returns the fitted state.
std::shared_ptr<const tf::NormalScore> fit_normal_score(PyNormalScore& self, NormalScoreFit f) {
  // The settings are copied while the lock is held, because the work below may run without it and
  // must not read `self`. Copying the reference copies two shared pointers, not the distribution,
  // and keeps it alive for the whole fit.
  const std::optional<Reference> reference = self.reference;
  const auto tails = self.tails;
  // Sorting keeps copies of the values, ranks and scores: about five times the input.
  check_memory(40.0 * static_cast<double>(f.values.size()),
               "NormalScore.fit of " + std::to_string(f.values.size()) + " values",
               "fit on a representative subset of the values");
  // With a reference the 401 table quantiles run on the pool whatever the data.
  const std::size_t work = reference ? kReleaseFrom : f.values.size();
  // The first argument is the amount of work by which off_lock judges the call: a fit of 3 values
  // through a reference passes kReleaseFrom instead of 3. Engine errors come back inside the
  // result, so no Python exception has to be raised in the lambda.
  auto fitted = off_lock(work, [&]() -> tf::TransformResult<tf::NormalScore> {
    tf::TransformResult<tf::NormalScore> r;
    // Three routes: censored flags, a reference, or the empirical distribution. The first two
    // cannot meet, as read_fit_args refuses the pair. The seed matters only on the censored route.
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
    // The tails are set on the finished table, so they apply alike to all three routes; without
    // the setting the table keeps the ones its route gave it.
    if (r && tails) r->table = r->table.with_tails(tails->first, tails->second);
    return r;
  });
  // engine() turns a failed result into an exception here, with the lock held again and before
  // `self` is touched, so a failed fit leaves the earlier fitted state and unit in place.
  auto shared = std::make_shared<const tf::NormalScore>(engine(std::move(fitted)));
  self.fitted = shared;
  self.unit = std::move(f.unit);
  // Handing back this pointer lets fit_transform read the scores of its own fit instead of
  // whatever `self` holds by then.
  return shared;
}

std::string to_json(const PyNormalScore& ns) {
  json::Writer w;
  w.begin_object().key("tails");
  // JSON has no literal for infinities or NaN, and tails_arg does not demand finite values, so the
  // pair goes through the nonfinite helpers here and on reading.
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
  // Left out when there is no unit, unlike tails, reference and fitted, which are always written.
  // The reader therefore treats the key as optional.
  if (ns.unit) w.field("unit", *ns.unit);
  w.end_object();
  return envelope("NormalScore", w.text());
}

PyNormalScore normal_score_from_json(std::string_view text) {
  const json::Value members = unwrap(persist::open("NormalScore", text));
  PyNormalScore ns;
  // A stand-alone holder for the tails in their saved form. It has its value only after read() has
  // run, which is why it is copied into the object below the chain and not before.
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
    ns.fitted = std::make_shared<const tf::NormalScore>(std::move(*fitted));
  }
  return ns;
}

// ---- docs -----------------------------------------------------------------------------------

constexpr const char* kKernelDensityDoc =
    "KernelDensity(*, bandwidth=None, lower=None, upper=None, log=False)\n"
    "\n"
    "Weighted Gaussian kernel density of one variable.\n"
    "\n"
    "bandwidth: 'silverman' (default), 'scott' or a positive width (in log\n"
    "    units when `log`). 'silverman' is the robust rule of thumb\n"
    "    0.9 * min(sd, IQR / 1.34) * n**-0.2, 'scott' is 1.06 * sd * n**-0.2\n"
    "    (weighted sd and quartiles, n the effective count 1 / sum(w**2) of the\n"
    "    normalized weights); for skewed grades 'silverman' is much the narrower.\n"
    "lower, upper: bounds kept by reflecting the kernels. Without them the\n"
    "    density spills past the data: for a positive grade part of it lies\n"
    "    below zero (cdf(0) > 0); give lower=0 (or log=True).\n"
    "log: kernels on ln x; values must be positive.";

constexpr const char* kNormalScoreDoc =
    "NormalScore(*, tails=None, reference=None)\n"
    "\n"
    "Normal-score transform of one variable through its weighted empirical\n"
    "distribution, or through a fitted KernelDensity or one-variable\n"
    "GaussianMixture `reference`.\n"
    "\n"
    "tails: (low, high) values at cumulative probability 0 and 1.";


// ---- registration ----------------------------------------------------------------------------

// f(density, x) at each value of `x`, with the fitted density.
template <class F>
nb::object density_values(const PyKernelDensity& self, nb::handle x, F&& f) {
  // Holds its own reference for the whole call. An unfitted object raises here, before `x` is
  // looked at.
  const auto density = self.need_fitted();
  std::vector<double> v = finite(x, "x");
  // Results overwrite the inputs in `v`, which is then moved into the array. The middle argument
  // is the cost of one value, taken as the number of kernel centers: 1,000 centers count as 1,000
  // for each value of `x`.
  map_values(v, density->centers.size(), [&](double value) { return f(*density, value); });
  return array1(std::move(v));
}

void bind_kernel_density(nb::module_& m) {
  // The order of the names in a signature sets the indexes used in its handler: here b[0] is
  // bandwidth, b[1] lower, b[2] upper and b[3] log. Moving a name means changing the handler as
  // well.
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
  def_init(cls, init, [](const Bound& b) {
    PyKernelDensity kd;
    kd.bandwidth = bandwidth_arg(b[0]);
    if (!absent(b[1])) kd.lower = to_float(b[1], "lower");
    if (!absent(b[2])) kd.upper = to_float(b[2], "upper");
    kd.log = b.given(3) ? to_bool(b[3], "log") : false;
    return kd;
  });
  def_fitting(
      cls, "fit", fit, "Fits the density; returns the object itself.",
      [](PyKernelDensity& self, const Bound& b) {
        // Read first because values and weights are both looked up with it. The weights are then
        // checked against the number of values.
        const nb::handle data = b.get(2, nb::none());
        const std::vector<double> values = finite(column(data, b[0], "values"), "values");
        std::optional<std::vector<double>> weights;
        if (!absent(b[1])) weights = per_row(data, b[1], values.size(), "weights");
        // Copies of the settings, so that the fit does not read `self` while the lock may be
        // released.
        const tf::Bandwidth bw = self.bandwidth;
        const auto lower = self.lower, upper = self.upper;
        const bool log = self.log;
        auto fitted = engine(off_lock(values.size(), [&] {
          return tf::KernelDensity::fit(values, weights_span(weights), bw, lower, upper, log);
        }));
        // Reached only when the fit succeeded, so after an error the object still answers with its
        // earlier density.
        self.fitted = std::make_shared<const tf::KernelDensity>(std::move(fitted));
      });
  def_reader(
      cls, "pdf", pdf, "Density at each value.", [](const PyKernelDensity& self, const Bound& b) {
        return density_values(self, b[0],
                              [](const tf::KernelDensity& d, double v) { return d.pdf(v); });
      });
  def_reader(
      cls, "cdf", cdf, "Probability of a value at most each x.",
      [](const PyKernelDensity& self, const Bound& b) {
        return density_values(self, b[0],
                              [](const tf::KernelDensity& d, double v) { return d.cdf(v); });
      });
  def_reader(
      cls, "quantile", quantile, "Values at the probabilities `p`, each in (0, 1).",
      [](const PyKernelDensity& self, const Bound& b) {
        const auto density = self.need_fitted();
        std::vector<double> p = finite(b[0], "p");
        // The ends are excluded because an unbounded Gaussian kernel has no finite value at
        // probability 0 or 1. Written as a negated range, the test would refuse NaN too. All of
        // `p` is checked before any quantile is computed.
        for (double x : p)
          if (!(x > 0.0 && x < 1.0)) invalid("p must be in (0, 1)");
        // Each quantile bisects over the distribution function.
        map_values(p, density->centers.size() * 64,
                   [&](double v) { return static_cast<const tf::Reference&>(*density).quantile(v); });
        return array1(std::move(p));
      });
  def_reader(
      cls, "sample", sample,
      "`n` values drawn from the density; the same seed gives the same values.",
      [](const PyKernelDensity& self, const Bound& b) {
        const std::uint64_t n = to_unsigned(b[0], "n");
        const std::uint64_t seed = b.given(1) ? to_unsigned(b[1], "seed") : 0;
        const auto density = self.need_fitted();
        // Keeps the byte size n * 8 within the signed size type: with 64-bit sizes the largest
        // count let through is 2^60 - 1. The memory check that follows then applies the practical
        // limit, at 16 bytes a value, or 16 MB for a million.
        if (n > std::numeric_limits<std::ptrdiff_t>::max() / sizeof(double))
          invalid("n is too large");
        // The drawn values, then the array they are copied into.
        check_memory(16.0 * static_cast<double>(n),
                     "KernelDensity.sample of " + std::to_string(n) + " values",
                     "draw fewer values at a time, with a different seed for each call");
        return array1(engine(off_lock(static_cast<std::size_t>(n), [&] {
          return density->sample(static_cast<std::size_t>(n), seed);
        })));
      });
  // to_json is overloaded for the two classes of this namespace, so a lambda picks the overload;
  // the reading function has a name of its own and is passed directly.
  def_json(cls, "KernelDensity", "The JSON text of the settings and the fitted density.",
           kStateFromJsonDoc, [](const PyKernelDensity& self) { return to_json(self); },
           kernel_density_from_json);
  def_fitted(
      cls, "bandwidth_", [](const PyKernelDensity& self) { return self.need_fitted()->bandwidth; },
      "The fitted kernel width, in log units when `log`.");
}

void bind_normal_score(nb::module_& m) {
  static const Signature init = Signature("NormalScore.__init__")
                                    .keyword_only("tails", "None")
                                    .keyword_only("reference", "None");
  auto cls = add_class<PyNormalScore>(m, "NormalScore", kNormalScoreDoc);
  def_init(cls, init, [](const Bound& b) {
    PyNormalScore ns;
    ns.tails = tails_arg(b[0]);
    // The reference is taken at construction, so a KernelDensity has to be fitted before it is
    // given here.
    if (!absent(b[1])) ns.reference = extract_reference(b[1]);
    return ns;
  });
  Methods methods;
  methods.cls = "NormalScore";
  methods.first = "values";
  methods.inverse_first = "scores";
  // These follow `values` in the order given, which makes them b[1] to b[4], the indexes
  // read_fit_args uses.
  methods.fit = {{"weights", "None"}, {"censored", "None"}, {"seed", "0"}, {"data", "None"}};
  methods.map = {{"data", "None"}};
  methods.fit_doc = "Fits the transform; returns the object itself.\n\n"
      "weights: declustering weights. censored: flags of values reported at their\n"
      "detection limit; ties among them are broken with `seed`.";
  methods.fit_transform_doc =
      "`fit`, then the scores of the fitted values as the fit ranked them.\n\n"
      "Without a `reference`, tied values get distinct scores, increasing in\n"
      "data order (tied `censored` values in an order drawn with `seed`),\n"
      "where `transform` gives every value of a tie one score, the mean of\n"
      "theirs: a run of values at a detection limit spreads over a range of\n"
      "scores here. For one score per value, call `fit`, then `transform` of\n"
      "the same values.";
  methods.transform_doc =
      "Gaussian scores of the values.\n\n"
      "Equal values get one score: a value equal to several entries of\n"
      "`table_` (tied fitted values) gets the mean of their scores.";
  methods.inverse_doc =
      "Values of the scores, in the unit of the fitted values.\n\n"
      "Scores between two entries of `table_` interpolate its values linearly;\n"
      "beyond the first and last score the value moves linearly in probability\n"
      "towards the tails, which default to the first and last value of the table,\n"
      "so without `tails` no value falls outside the table's range.";
  const auto fit = [](PyNormalScore& self, const Bound& b) {
    fit_normal_score(self, read_fit_args(self, b));
  };
  // One body serves both directions: `back` picks the argument name used in messages and the side
  // of the table that is searched. The pointer copy keeps the table alive for the lookup, which is
  // built on it.
  const auto map = [](const PyNormalScore& self, const Bound& b, bool back) {
    const auto fitted = self.need_fitted();
    const char* name = back ? "scores" : "values";
    std::vector<double> v = finite(column(arg(b, "data"), b[0], name), name);
    if (back) {
      map_values(v, 16, [&](double y) { return fitted->table.back(y); });
    } else {
      // Built once and used for all the values of the call.
      const transforms::NormalScoreLookup lookup(fitted->table);
      map_values(v, 16, [&](double x) { return lookup.forward(x); });
    }
    return array1(std::move(v));
  };
  // The scores of the fitted values themselves: ties and censored values
  // were broken by the fit, which a new lookup would not repeat.
  const auto fit_transform = [](PyNormalScore& self, const Bound& b) {
    auto fitted = fit_normal_score(self, read_fit_args(self, b));
    // The scores are copied because the fitted state is const and shared, while the array needs a
    // buffer of its own to take over.
    return array1(std::vector<double>(fitted->scores));
  };
  def_mapping(cls, methods, fit, map, fit_transform);
  def_json(cls, "NormalScore", kStateToJsonDoc, kStateFromJsonDoc,
           [](const PyNormalScore& self) { return to_json(self); }, normal_score_from_json);
  def_fitted(
      cls, "table_",
      [](const PyNormalScore& self) {
        const auto fitted = self.need_fitted();
        // Copies again, so a caller who writes into the returned arrays cannot alter the fitted
        // table.
        return nb::make_tuple(array1(std::vector<double>(fitted->table.values)),
                              array1(std::vector<double>(fitted->table.scores)));
      },
      "(values, scores) of the fitted table: the fitted values sorted, each with\n"
      "the normal quantile of its mid-point cumulative weight, (cumulative weight\n"
      "- w / 2) / total, which is (k + 0.5) / n with equal weights. Tied values\n"
      "keep an entry each; `transform` gives a tied value the mean of their\n"
      "scores. With a `reference`, the scores -5 to 5 in steps of 0.025 and the\n"
      "reference's values at them.");
}

}  // namespace

// The binding functions above are local to this file; these two wrappers have external linkage, so
// that the module's setup can call them from elsewhere.
void bind_kernel_density_class(nb::module_& m) { bind_kernel_density(m); }
void bind_normal_score_class(nb::module_& m) { bind_normal_score(m); }

}  // namespace gralven::py
