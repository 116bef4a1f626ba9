// The transforms module: its registration in the module's order, the data
// readers every transform shares, BoxCox and the standard normal functions.
// NormalScore and KernelDensity live in normal_score.cpp, the declustering,
// despiking and bootstrap functions in declustering.cpp.
#include "py/transforms/univariate.h"
#include "py/transforms/hermite.h"
#include "py/transforms/multivariate.h"

#include "py/bind/nb.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gralven/core/envelope.h"
#include "gralven/transforms/boxcox.h"
#include "gralven/transforms/normal.h"
#include "gralven/util/json.h"
#include "py/bind/error.h"
#include "py/bind/module.h"
#include "py/bind/routines.h"
#include "py/bind/signature_cache.h"
#include "py/core/containers.h"
#include "py/core/units.h"
#include "py/transforms/binding.h"
#include "py/transforms/common.h"

namespace gralven::py {

namespace json = util::json;
namespace persist = core::persist;
namespace tf = gralven::transforms;

// ---- shared readers -----------------------------------------------------------------

namespace transform_args {

// `values` is resolved against `coords`, so the two can belong to one table. The length check
// comes last and guarantees one value per point to the caller: three points with two values are
// refused.
Samples samples(nb::handle coords, nb::handle values) {
  Samples s;
  s.points = coords_arg(coords);
  s.values = finite(column(coords, values, "values"), "values");
  same_length(s.points.size(), s.values.size(), "values");
  return s;
}

// An empty result means that no weights were given, which callers can tell apart from a vector of
// equal weights. Given weights are checked to be finite and to number exactly `n`, the caller's
// count of samples.
std::optional<std::vector<double>> weights_arg(nb::handle data, nb::handle weights,
                                               std::size_t n) {
  if (!weights.is_valid() || weights.is_none()) return std::nullopt;
  std::vector<double> w = finite(column(data, weights, "weights"), "weights");
  same_length(n, w.size(), "weights");
  return w;
}

}  // namespace transform_args

namespace {

using namespace transform_common;
using namespace transform_binding;

// ---- BoxCox --------------------------------------------------------------------------------

struct PyBoxCox {
  // The lambda given to the constructor. A fit never overwrites it, so each later fit uses it
  // again instead of searching.
  std::optional<double> requested;
  // The lambda in use: empty until the first fit, unless the constructor was given one.
  std::optional<double> lambda;
  // Replaced by each successful fit, also by nothing when the new values carry no unit.
  OptUnit unit;
  BusyFlag busy;

  double need_lambda() const {
    if (!lambda) not_fitted("BoxCox");
    return *lambda;
  }
};

// values, data
void fit_box_cox(PyBoxCox& self, nb::handle values, nb::handle data) {
  // The unit is taken from the original argument, because the next line reduces the values to
  // plain doubles.
  OptUnit unit = units::of(values, data);
  const std::vector<double> v = finite(column(data, values, "values"), "values");
  double lambda = 0.0;
  // With a requested lambda the values do not influence it, but they have still been read and
  // checked above, and their unit is still stored.
  if (self.requested) {
    lambda = *self.requested;
  } else {
    std::vector<double> candidates;
    // Counting in integers gives 41 candidates without accumulated rounding: i = 5 gives 0.5 and i
    // = 0 gives exactly 0, the logarithmic case.
    for (int i = -20; i <= 20; ++i) candidates.push_back(static_cast<double>(i) / 10.0);
    // The amount of work is values times candidates, so 1000 values count as 41000.
    lambda = engine(off_lock(v.size() * candidates.size(),
                             [&] { return tf::optimal_lambda(v, candidates); }));
  }
  // Committed together: a failed fit changes nothing.
  self.lambda = lambda;
  self.unit = std::move(unit);
}

// `requested` and `lambda` are saved separately, so a reloaded object still knows whether its next
// fit should search or keep the given value.
std::string to_json(const PyBoxCox& bc) {
  json::Writer w;
  w.begin_object().field("requested", bc.requested).field("lambda", bc.lambda);
  if (bc.unit) w.field("unit", *bc.unit);
  w.end_object();
  return envelope("BoxCox", w.text());
}

// Every member is optional, matching the writer, which leaves out a missing unit. A record without
// a lambda loads as an unfitted object, and `need_lambda` then raises on use.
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

// The range quoted here is the candidate loop in `fit_box_cox`; change both together.
constexpr const char* kBoxCoxDoc =
    "BoxCox(*, lambda_=None)\n"
    "\n"
    "Box-Cox power transform of positive values; without `lambda_`, `fit`\n"
    "chooses the least skewed of -2.0, -1.9, ..., 2.0.";

// ---- registration ----------------------------------------------------------------------------

void bind_box_cox(nb::module_& m) {
  static const Signature init = Signature("BoxCox.__init__").keyword_only("lambda_", "None");
  auto cls = add_class<PyBoxCox>(m, "BoxCox", kBoxCoxDoc);
  def_init(cls, init, [](const Bound& b) {
    PyBoxCox bc;
    // Setting both fields makes an object with a given lambda usable before any fit. Without one
    // both stay empty.
    if (!absent(b[0])) bc.requested = bc.lambda = to_float(b[0], "lambda_");
    return bc;
  });
  Methods methods;
  methods.cls = "BoxCox";
  // Only the parameters after the values are listed; the lambdas below read the values themselves
  // as `b[0]`.
  methods.fit = {{"data", "None"}};
  methods.map = {{"data", "None"}};
  methods.fit_doc = "Chooses lambda unless one was given; returns the object itself.";
  methods.fit_transform_doc = "`fit`, then `transform` of the same values.";
  methods.transform_doc = "Transformed values.";
  methods.inverse_doc =
      "Values of transformed values, in the unit of the fitted values. Values\n"
      "beyond the transform's range do not raise: with lambda > 0 those below\n"
      "-1 / lambda come back as 0, with lambda < 0 those at or above -1 / lambda\n"
      "come back as inf.";
  const auto fit = [](PyBoxCox& self, const Bound& b) { fit_box_cox(self, b[0], arg(b, "data")); };
  const auto map = [](const PyBoxCox& self, const Bound& b, bool back) {
    if (back) {
      // Lambda is copied into a local, so the mapping function captures a number and not the
      // object.
      const double lambda = self.need_lambda();
      std::vector<double> v = finite(column(arg(b, "data"), b[0], "values"), "values");
      // For lambda 0.5 the inverse is (0.5 * y + 1)^2, whose base reaches zero at y = -2, the -1 /
      // lambda of the help text. The vector is overwritten in place and then handed to the array.
      map_values(v, 1, [lambda](double y) { return tf::box_cox_inverse(y, lambda); });
      return array1(std::move(v));
    }
    const std::vector<double> v = finite(column(arg(b, "data"), b[0], "values"), "values");
    const double lambda = self.need_lambda();
    // The forward transform takes the whole vector because the engine call can fail, and `engine`
    // turns that failure into a Python exception.
    return array1(engine(off_lock(v.size(), [&] { return tf::box_cox(v, lambda); })));
  };
  def_mapping(cls, methods, fit, map);
  def_json(cls, "BoxCox", kStateToJsonDoc, kStateFromJsonDoc,
           [](const PyBoxCox& self) { return to_json(self); }, box_cox_from_json);
  // Reading the property before a fit raises the not-fitted error instead of returning None.
  def_fitted(
      cls, "lambda_", [](const PyBoxCox& self) { return self.need_lambda(); }, "The lambda in use.");
}

void bind_normal_functions(nb::module_& m) {
  static const Signature cdf = Signature("normal_cdf").positional("x").returns("numpy.ndarray");
  static const Signature ppf = Signature("normal_ppf").positional("p").returns("numpy.ndarray");
  add_function(
      m, "normal_cdf",
      [](nb::args a, nb::kwargs k) {
        Bound b = cdf.bind(a, k);
        std::vector<double> x = floats(b[0], "x");
        // `phi` is the cumulative function here, not the density: 0 maps to 0.5 and 1.96 to about
        // 0.975.
        map_values(x, 1, [](double v) { return tf::phi(v); });
        return array1(std::move(x));
      },
      nb::sig(sig_text(cdf)), "Standard normal CDF.");
  add_function(
      m, "normal_ppf",
      [](nb::args a, nb::kwargs k) {
        Bound b = ppf.bind(a, k);
        std::vector<double> p = floats(b[0], "p");
        // The inverse of `normal_cdf`: 0.5 maps to 0 and 0.975 to about 1.96.
        map_values(p, 1, [](double v) { return tf::probit(v); });
        return array1(std::move(p));
      },
      nb::sig(sig_text(ppf)), "Standard normal quantile function.");
}

}  // namespace

void bind_transforms(nb::module_& m) {
  // Classes, then functions, in the module's order.
  bind_normal_score_class(m);
  bind_hermite_class(m);
  bind_box_cox(m);
  // The function name is tested as a pointer, so a registration whose address is null is skipped
  // and the rest still run. The multivariate and uniform conditioning registrations are guarded in
  // the same way.
  if (bind_transforms_ppmt) bind_transforms_ppmt(m);
  bind_kernel_density_class(m);
  if (bind_transforms_multivariate) bind_transforms_multivariate(m);
  if (bind_uniform_conditioning) bind_uniform_conditioning(m);
  bind_trend_class(m);
  bind_declustering(m);
  bind_detrend(m);
  bind_sample_functions(m);
  bind_support_functions(m);
  bind_normal_functions(m);
}

}  // namespace gralven::py
