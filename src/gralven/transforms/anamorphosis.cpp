#include "gralven/transforms/anamorphosis.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <utility>

#include "gralven/transforms/hermite.h"
#include "gralven/transforms/normal.h"

namespace gralven::transforms {

namespace json = util::json;

namespace anamorphosis {

namespace {

// Calls f(k, H_k(y)) for k = 0 … n in order, with the recurrence of
// hermite::polynomials (the same values, without a list): the inversions
// evaluate the expansion many times per value.
template <class F>
void each_polynomial(std::size_t n, double y, F&& f) {
  double before = 1.0;
  f(std::size_t{0}, before);
  if (n == 0) return;
  double h = -y;
  f(std::size_t{1}, h);
  for (std::size_t k = 1; k < n; ++k) {
    const double kf = static_cast<double>(k);
    const double next = (-y) * h / std::sqrt(kf + 1.0) - std::sqrt(kf / (kf + 1.0)) * before;
    before = h;
    h = next;
    f(k + 1, h);
  }
}

}  // namespace

double eval(std::span<const double> c, double y) {
  if (c.empty()) return -0.0;
  double s = -0.0;
  each_polynomial(c.size() - 1, y, [&](std::size_t k, double h) { s += c[k] * h; });
  return s;
}

double eval_deriv(std::span<const double> c, double y) {
  if (c.size() < 2) return 0.0;
  double s = 0.0;
  each_polynomial(c.size() - 2, y, [&](std::size_t k, double h) {
    s -= std::sqrt(static_cast<double>(k + 1)) * c[k + 1] * h;
  });
  return s;
}

}  // namespace anamorphosis

namespace {

constexpr double kScanStep = 0.01;
constexpr double kScanBound = 4.0;

// Points of the scan evaluated side by side: the recurrence of one point is
// a chain of dependent operations, so several chains keep the unit busy.
constexpr int kLanes = 8;

// eval_deriv at y[0 … kLanes), each with exactly its arithmetic.
void derivatives(std::span<const double> c, const double* y, double* out) {
  if (c.size() < 2) {
    for (int i = 0; i < kLanes; ++i) out[i] = 0.0;
    return;
  }
  const std::size_t n = c.size() - 2;
  double before[kLanes], h[kLanes];
  const double w1 = std::sqrt(1.0) * c[1];
  for (int i = 0; i < kLanes; ++i) {
    before[i] = 1.0;
    out[i] = 0.0;
    out[i] -= w1 * before[i];
  }
  if (n == 0) return;
  const double w2 = std::sqrt(2.0) * c[2];
  for (int i = 0; i < kLanes; ++i) {
    h[i] = -y[i];
    out[i] -= w2 * h[i];
  }
  for (std::size_t k = 1; k < n; ++k) {
    const double kf = static_cast<double>(k);
    const double a = std::sqrt(kf + 1.0), b = std::sqrt(kf / (kf + 1.0));
    const double w = std::sqrt(static_cast<double>(k + 2)) * c[k + 2];
    for (int i = 0; i < kLanes; ++i) {
      const double next = (-y[i]) * h[i] / a - b * before[i];
      before[i] = h[i];
      h[i] = next;
      out[i] -= w * h[i];
    }
  }
}

// The first point from 0 outwards (steps of 0.01) where the expansion stops
// increasing, or the bound. A NaN derivative counts as increasing.
double scan(std::span<const double> c, double direction) {
  double p = 0.0;
  while (true) {
    // The next points of the walk, up to the one whose step would cross the bound.
    double points[kLanes] = {};
    int m = 0;
    bool last = false;
    while (m < kLanes) {
      points[m++] = p;
      const double next = direction < 0.0 ? p - kScanStep : p + kScanStep;
      if (direction < 0.0 ? !(next > -kScanBound) : !(next < kScanBound)) {
        last = true;
        break;
      }
      p = next;
    }
    double d[kLanes];
    derivatives(c, points, d);
    for (int i = 0; i < m; ++i)
      if (d[i] <= 0.0) return points[i];
    if (last) return direction * kScanBound;
  }
}

// Φ at a breakpoint and g·H_{k−1} there for k = 1 … K: what the interval
// integrals of every degree take from one end of an interval.
struct Breakpoint {
  double cdf = 0.0;
  std::vector<double> antiderivative;  // index k − 1

  void set(double y, std::size_t degree) {
    cdf = 0.5 * std::erfc(-y / 1.4142135623730951);
    antiderivative.assign(degree, 0.0);
    if (std::isinf(y)) return;
    const double g = hermite::density(y);
    if (g == 0.0 && !std::isnan(y)) return;
    const std::vector<double> h = hermite::polynomials(degree - 1, y);
    for (std::size_t k = 1; k <= degree; ++k) antiderivative[k - 1] = g * h[k - 1];
  }
};

}  // namespace

TransformResult<HermiteAnamorphosis> HermiteAnamorphosis::fit(
    std::span<const double> values, std::optional<std::span<const double>> weights,
    std::size_t degree) {
  const std::size_t n = values.size();
  if (n == 0) return std::unexpected(TransformError::insufficient_data("no values"));
  if (degree == 0)
    return std::unexpected(TransformError::invalid_parameters("degree must be \u2265 1"));
  if (degree > kMaxDegree)
    return std::unexpected(
        TransformError::invalid_parameters("degree must be \u2264 " + std::to_string(kMaxDegree)));
  if (weights && weights->size() != n)
    return std::unexpected(TransformError::invalid_parameters("weights length mismatch"));

  // NaN values (outside the contract) sort last instead of breaking the order.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const double x = values[a], y = values[b];
    return x < y || (!std::isnan(x) && std::isnan(y));
  });

  std::vector<double> w(n);
  if (weights) {
    double sum = 0.0;
    for (const double x : *weights) sum += x;
    if (sum <= 0.0)
      return std::unexpected(TransformError::invalid_parameters("weights sum \u2264 0"));
    for (std::size_t i = 0; i < n; ++i) w[i] = (*weights)[i] / sum;
  } else {
    std::fill(w.begin(), w.end(), 1.0 / static_cast<double>(n));
  }

  // The empirical anamorphosis is the j-th sorted value between breakpoints
  // y_j and y_{j+1}; expand each step over every degree.
  std::vector<double> c(degree + 1, 0.0);
  Breakpoint lower, upper;
  lower.set(-std::numeric_limits<double>::infinity(), degree);
  double p = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    p += w[order[j]];
    double y;
    if (j + 1 == n || p >= 0.999999999999999)
      y = std::numeric_limits<double>::infinity();
    else
      y = probit(std::min(p, 0.999999999999));
    upper.set(y, degree);
    const double z = values[order[j]];
    c[0] += z * (upper.cdf - lower.cdf);
    for (std::size_t k = 1; k <= degree; ++k)
      c[k] += z * ((upper.antiderivative[k - 1] - lower.antiderivative[k - 1]) /
                   std::sqrt(static_cast<double>(k)));
    std::swap(lower, upper);
  }
  // Values so large that the variance overflows give an expansion no
  // operation can use; refused as a saved one would be.
  HermiteAnamorphosis a = from_coefficients(std::move(c));
  if (auto ok = a.check(); !ok) return std::unexpected(std::move(ok).error());
  return a;
}

HermiteAnamorphosis HermiteAnamorphosis::from_coefficients(std::vector<double> coefficients) {
  HermiteAnamorphosis a;
  a.y_min = scan(coefficients, -1.0);
  a.y_max = scan(coefficients, 1.0);
  a.z_min = anamorphosis::eval(coefficients, a.y_min);
  a.z_max = anamorphosis::eval(coefficients, a.y_max);
  a.coefficients = std::move(coefficients);
  return a;
}

double HermiteAnamorphosis::back(double y) const {
  const double yc = y < y_min ? y_min : (y > y_max ? y_max : y);
  return anamorphosis::eval(coefficients, yc);
}

double HermiteAnamorphosis::forward(double z) const {
  const double low = std::min(z_min, z_max), high = std::max(z_min, z_max);
  const double zc = z < low ? low : (z > high ? high : z);
  double lo = y_min, hi = y_max;
  for (int i = 0; i < 100 && !(hi - lo < 1e-10); ++i) {
    const double m = (hi + lo) * 0.5;
    if (zc > anamorphosis::eval(coefficients, m))
      lo = m;
    else
      hi = m;
  }
  return (lo + hi) * 0.5;
}

HermiteAnamorphosis HermiteAnamorphosis::block(double r) const {
  std::vector<double> c(coefficients.size());
  for (std::size_t k = 0; k < c.size(); ++k) c[k] = coefficients[k] * hermite::integer_power(r, k);
  return from_coefficients(std::move(c));
}

double HermiteAnamorphosis::variance() const {
  double s = -0.0;
  for (std::size_t k = 1; k < coefficients.size(); ++k) s += coefficients[k] * coefficients[k];
  return s;
}

TransformResult<void> HermiteAnamorphosis::check() const {
  if (coefficients.empty())
    return std::unexpected(TransformError::invalid_parameters("anamorphosis has no coefficients"));
  // The degree fit allows: every use of the expansion costs its square.
  if (coefficients.size() - 1 > kMaxDegree)
    return std::unexpected(
        TransformError::invalid_parameters("degree must be \u2264 " + std::to_string(kMaxDegree)));
  const bool finite = std::all_of(coefficients.begin(), coefficients.end(),
                                  [](double x) { return std::isfinite(x); }) &&
                      std::isfinite(y_min) && std::isfinite(y_max) && std::isfinite(z_min) &&
                      std::isfinite(z_max);
  if (!finite)
    return std::unexpected(
        TransformError::invalid_parameters("anamorphosis values must be finite"));
  if (y_min > y_max)
    return std::unexpected(TransformError::invalid_parameters("y_min must be \u2264 y_max"));
  // The validity interval is scanned within ±4 and the expansion rises over it.
  if (y_min < -kScanBound || y_max > kScanBound)
    return std::unexpected(
        TransformError::invalid_parameters("y_min and y_max must lie within [-4, 4]"));
  if (z_min > z_max)
    return std::unexpected(TransformError::invalid_parameters("z_min must be \u2264 z_max"));
  // Every grade and recovery sums squares or products of the coefficients.
  if (!std::isfinite(variance()))
    return std::unexpected(
        TransformError::invalid_parameters("the anamorphosis variance must be finite"));
  return {};
}

void write_json(json::Writer& w, const HermiteAnamorphosis& a) {
  w.begin_object()
      .field("coefficients", a.coefficients)
      .field("y_min", a.y_min)
      .field("y_max", a.y_max)
      .field("z_min", a.z_min)
      .field("z_max", a.z_max)
      .end_object();
}

json::Expected<void> read_json(const json::Value& v, HermiteAnamorphosis& a) {
  HermiteAnamorphosis read;
  auto r = json::record(v, "HermiteAnamorphosis")
               .required("coefficients", read.coefficients)
               .required("y_min", read.y_min)
               .required("y_max", read.y_max)
               .required("z_min", read.z_min)
               .required("z_max", read.z_max)
               .read();
  if (!r) return r;
  if (auto ok = read.check(); !ok) return std::unexpected(json::custom(ok.error().detail(), v));
  a = std::move(read);
  return {};
}

}  // namespace gralven::transforms
