/*
 * Shrinks the spread of point values to that of blocks while holding the weighted mean. Both
 * corrections first check the variance factor, then take mean and variance from the same weighted
 * routine, which also checks the weights. The affine form moves values linearly towards the mean;
 * the lognormal form applies a power law and calls the routine a second time to restore the mean.
 */
#include "gralven/transforms/support.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "gralven/util/text.h"

namespace gralven::transforms::support {

namespace {

TransformResult<void> check_factor(double f) {
  // Written as a negated range test so that NaN is refused as well.
  if (!(0.0 <= f && f <= 1.0))
    return std::unexpected(TransformError::invalid_parameters(
        "variance reduction factor must be in [0, 1], got " + util::message_number(f)));
  return {};
}

}  // namespace

TransformResult<MeanVariance> weighted_mean_variance(
    std::span<const double> values, std::optional<std::span<const double>> weights) {
  const std::size_t n = values.size();
  if (n == 0) return std::unexpected(TransformError::insufficient_data("no values"));
  if (weights) {
    const std::span<const double> w = *weights;
    if (w.size() != n)
      return std::unexpected(TransformError::invalid_parameters("weights length mismatch"));
    if (std::any_of(w.begin(), w.end(), [](double x) { return x < 0.0; }))
      return std::unexpected(TransformError::invalid_parameters("weights must be \u2265 0"));
    double total = -0.0;
    for (const double x : w) total += x;
    if (total <= 0.0)
      return std::unexpected(TransformError::invalid_parameters("weights sum \u2264 0"));
    // The mean has to be complete before the deviations are summed, hence two passes. Values {1,
    // 3} with weights {1, 3} give mean 10 / 4 = 2.5, squares 2.25 + 0.75 = 3 and variance 0.75.
    double sum = -0.0;
    for (std::size_t i = 0; i < n; ++i) sum += w[i] * values[i];
    const double mean = sum / total;
    double squares = -0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double d = values[i] - mean;
      squares += w[i] * (d * d);
    }
    return MeanVariance{mean, squares / total};
  }
  const double count = static_cast<double>(n);
  double sum = -0.0;
  for (const double v : values) sum += v;
  const double mean = sum / count;
  double squares = -0.0;
  for (const double v : values) squares += (v - mean) * (v - mean);
  return MeanVariance{mean, squares / count};
}

TransformResult<std::vector<double>> affine_correction(
    std::span<const double> values, std::optional<std::span<const double>> weights, double f) {
  if (auto ok = check_factor(f); !ok) return std::unexpected(std::move(ok).error());
  auto mv = weighted_mean_variance(values, weights);
  if (!mv) return std::unexpected(std::move(mv).error());
  // Deviations scale by √f because variance goes with their square. With f = 0.25 and m = 10, the
  // value 14 becomes 12; f = 0 puts every finite value on the mean.
  const double m = mv->mean, root = std::sqrt(f);
  std::vector<double> out;
  out.reserve(values.size());
  for (const double v : values) out.push_back((v - m) * root + m);
  return out;
}

TransformResult<std::vector<double>> indirect_lognormal_correction(
    std::span<const double> values, std::optional<std::span<const double>> weights, double f) {
  if (auto ok = check_factor(f); !ok) return std::unexpected(std::move(ok).error());
  auto mv = weighted_mean_variance(values, weights);
  if (!mv) return std::unexpected(std::move(mv).error());
  const double m = mv->mean;
  // A negative value has no real fractional power, and the steps below divide by the mean.
  if (m <= 0.0 || std::any_of(values.begin(), values.end(), [](double v) { return v < 0.0; }))
    return std::unexpected(TransformError::invalid_parameters(
        "indirect lognormal correction requires non-negative values with a positive mean"));
  const double q = mv->variance / (m * m);
  // Without spread there is nothing to reduce, and log(q + 1) = 0 would be the divisor below.
  if (q <= 0.0) return std::vector<double>(values.begin(), values.end());
  // The exponent runs from 0 at f = 0 to 1 at f = 1. With q = 3 and f = 1/3 it is √(log 2 / log
  // 4), about 0.71.
  const double b = std::sqrt(std::max(std::log(f * q + 1.0) / std::log(q + 1.0), 0.0));
  // This choice of a maps m / √(q + 1), the median of a lognormal with this mean and q, onto
  // itself.
  const double a = m / std::sqrt(q + 1.0) * std::pow(std::sqrt(q + 1.0) / m, b);
  std::vector<double> out;
  out.reserve(values.size());
  for (const double v : values) out.push_back(a * std::pow(v, b));
  // Fixing the median does not fix the mean, so the mean actually reached is measured with the
  // same weights and divided out.
  auto rescaled = weighted_mean_variance(out, weights);
  if (!rescaled) return std::unexpected(std::move(rescaled).error());
  // Powers that underflow to 0 can leave nothing to rescale.
  if (rescaled->mean <= 0.0)
    return std::unexpected(
        TransformError::invalid_parameters("indirect lognormal correction collapsed the mean"));
  const double factor = m / rescaled->mean;
  for (double& v : out) v *= factor;
  return out;
}

}  // namespace gralven::transforms::support
