/*
 * Applies a power transform to positive data, undoes it for one value, and picks the candidate
 * lambda whose transformed values are least skewed. The search transforms and scores the data once
 * per candidate, stopping at the first error. Both directions must switch to the logarithm at the
 * same threshold for values to come back.
 */
#include "gralven/transforms/boxcox.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace gralven::transforms {

namespace {

// Divides by n throughout: 0, 0, 3 gives m2 = 2, m3 / n = 2 and so 0.707.
double abs_skewness(const std::vector<double>& t) {
  const std::size_t n = t.size();
  if (n < 2) return 0.0;
  const double nd = static_cast<double>(n);
  double sum = 0.0;
  for (double x : t) sum += x;
  const double mean = sum / nd;
  double m2 = 0.0, m3 = 0.0;
  for (double x : t) {
    const double d = x - mean;
    m2 += d * d;
    m3 += d * d * d;
  }
  m2 /= nd;
  if (m2 == 0.0) return 0.0;
  const double s = std::sqrt(m2);
  return std::abs((m3 / nd) / (s * s * s));
}

}  // namespace

TransformResult<std::vector<double>> box_cox(std::span<const double> values, double lambda) {
  if (values.empty()) return std::unexpected(TransformError::insufficient_data("no values"));
  for (double v : values)
    // NaN is refused as well: it is not a positive value.
    if (!(v > 0.0))
      return std::unexpected(
          TransformError::invalid_parameters("Box\u2013Cox requires strictly positive values"));
  std::vector<double> out;
  out.reserve(values.size());
  // The limit as lambda nears 0, where the power form would cancel digits and end in 0/0.
  if (std::abs(lambda) < 1e-9) {
    for (double v : values) out.push_back(std::log(v));
  } else {
    for (double v : values) out.push_back((std::pow(v, lambda) - 1.0) / lambda);
  }
  return out;
}

double box_cox_inverse(double y, double lambda) {
  if (std::fabs(lambda) < 1e-9) return std::exp(y);
  // Clamped because a negative base with a fractional exponent gives NaN: lambda 0.5 and y = −3
  // give base −0.5, hence 0.
  return std::pow(std::max(lambda * y + 1.0, 0.0), 1.0 / lambda);
}

TransformResult<double> optimal_lambda(std::span<const double> values,
                                       std::span<const double> candidates) {
  if (candidates.empty())
    return std::unexpected(TransformError::invalid_parameters("no candidate lambdas"));
  double best = candidates[0];
  double best_skew = std::numeric_limits<double>::infinity();
  for (double lambda : candidates) {
    auto t = box_cox(values, lambda);
    if (!t) return std::unexpected(std::move(t).error());
    const double g = abs_skewness(*t);
    // Ties keep the earlier candidate; a NaN skewness never wins.
    if (g < best_skew) {
      best = lambda;
      best_skew = g;
    }
  }
  return best;
}

}  // namespace gralven::transforms
