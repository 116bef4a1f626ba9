#include "gralven/transforms/hermite.h"

#include <cmath>
#include <limits>

namespace gralven::transforms::hermite {

namespace {

constexpr double kSqrt2Pi = 2.5066282746310002;
constexpr double kSqrt2 = 1.4142135623730951;

// Φ(y), written out so the integrals use exactly this form.
double cdf(double y) { return 0.5 * std::erfc(-y / kSqrt2); }

// g(y)·H_{k−1}(y), the antiderivative of H_k·g up to the factor 1/√k; zero at
// the infinite bounds. Where g underflows the product is 0 even if the
// polynomial overflowed.
double antiderivative(std::size_t k, double y) {
  if (std::isinf(y)) return 0.0;
  const double g = density(y);
  if (g == 0.0 && !std::isnan(y)) return 0.0;
  return g * polynomials(k - 1, y).back();
}

}  // namespace

double density(double y) { return std::exp(-y * y / 2.0) / kSqrt2Pi; }

std::vector<double> polynomials(std::size_t n, double y) {
  std::vector<double> h;
  h.reserve(n + 1);
  h.push_back(1.0);
  if (n == 0) return h;
  h.push_back(-y);
  for (std::size_t k = 1; k < n; ++k) {
    const double kf = static_cast<double>(k);
    h.push_back((-y) * h[k] / std::sqrt(kf + 1.0) - std::sqrt(kf / (kf + 1.0)) * h[k - 1]);
  }
  return h;
}

double interval_integral(std::size_t k, double a, double b) {
  if (k == 0) return cdf(b) - cdf(a);
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  return (antiderivative(k, b) - antiderivative(k, a)) / std::sqrt(static_cast<double>(k));
}

double upper_tail_integral(std::size_t k, double y) {
  if (k == 0) return 1.0 - cdf(y);
  if (std::isinf(y)) return 0.0;
  return -antiderivative(k, y) / std::sqrt(static_cast<double>(k));
}

double integer_power(double x, std::size_t k) {
  double r = 1.0;
  while (true) {
    if (k & 1U) r *= x;
    k >>= 1U;
    if (k == 0) break;
    x *= x;
  }
  return r;
}

}  // namespace gralven::transforms::hermite
