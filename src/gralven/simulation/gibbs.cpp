#include "gralven/simulation/gibbs.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "gralven/transforms/normal.h"
#include "gralven/util/blas.h"
#include "gralven/util/interrupt.h"

namespace gralven::simulation::gibbs {

double draw_truncated(random::ChaCha12& rng, double mean, double sd, double low, double high) {
  const double pl = transforms::phi((low - mean) / sd);
  const double ph = transforms::phi((high - mean) / sd);
  if (!(ph - pl >= 1e-12)) return std::min(high, std::max(low, mean));
  const double u = rng.uniform(pl, ph);
  return std::min(high, std::max(low, mean + sd * transforms::probit(u)));
}

SimResult<void> check_bounds(std::size_t sites, std::span<const std::pair<double, double>> bounds) {
  if (bounds.size() != sites) return std::unexpected(SimError::invalid_parameters("bounds length mismatch"));
  for (const auto& [low, high] : bounds)
    if (low > high) return std::unexpected(SimError::invalid_parameters("bound hi < lo"));
  // A NaN bound would make every comparison of the draw false.
  for (const auto& [low, high] : bounds)
    if (std::isnan(low) || std::isnan(high))
      return std::unexpected(SimError::invalid_parameters("bounds must not be NaN"));
  return {};
}

SimResult<std::shared_ptr<const Precision>> precision(std::span<const estimation::Point> points,
                                                      const variogram::Variogram& variogram) {
  const double sill = variogram.total_sill();
  if (!(sill > 0.0) || !std::isfinite(sill))
    return std::unexpected(SimError::invalid_parameters("the variogram needs a positive total sill"));
  const std::size_t n = points.size();
  if (n > util::blas::kMaxDimension)
    return std::unexpected(SimError::invalid_parameters("too many sites for one correlation matrix"));
  // The correlation matrix's lower triangle, column-major, as the factor
  // reads it.
  const auto entry = [&](std::size_t i, std::size_t k) {
    return variogram.cov_points(points[i], points[k]) / sill + (i == k ? 1e-9 : 0.0);
  };
  std::vector<double> a(n * n);
  for (std::size_t k = 0; k < n; ++k) {
    if (util::interrupt_requested()) return std::unexpected(SimError::invalid_parameters("interrupted"));
    for (std::size_t i = k; i < n; ++i) a[i + k * n] = entry(i, k);
  }
  auto out = std::make_shared<Precision>();
  out->n = n;
  out->q.resize(n * n);
  // A correlation matrix: a Cholesky factor is the cheap way to its inverse.
  // The inverse's column j is kept as row j of Q (Q is symmetric).
  const int info = util::blas::spd_inverse(n, a.data(), n, out->q.data(), n);
  if (info < 0) return std::unexpected(SimError::invalid_parameters("interrupted"));
  if (info > 0) {
    // Not numerically positive definite (a variogram that is not a valid
    // model): a pivoted LU still inverts what can be inverted.
    a.clear();
    a.shrink_to_fit();
    Eigen::MatrixXd r(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
    for (std::size_t k = 0; k < n; ++k) {
      if (util::interrupt_requested()) return std::unexpected(SimError::invalid_parameters("interrupted"));
      for (std::size_t i = k; i < n; ++i) {
        const double c = entry(i, k);
        r(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(k)) = c;
        r(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(i)) = c;
      }
    }
    Eigen::FullPivLU<Eigen::MatrixXd> lu(r);
    if (!lu.isInvertible()) return std::unexpected(SimError::estimation("covariance not invertible"));
    const Eigen::MatrixXd inv = lu.inverse();
    // Row-major, so that row j of Q is contiguous in the sweeps.
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t k = 0; k < n; ++k)
        out->q[j * n + k] = inv(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(k));
  }
  if (!std::all_of(out->q.begin(), out->q.end(), [](double v) { return std::isfinite(v); }))
    return std::unexpected(SimError::estimation("covariance not invertible"));
  return std::shared_ptr<const Precision>(std::move(out));
}

namespace {

// Σ row[k]·x[k] over all k, in eight running sums combined in a fixed order:
// the compiler keeps them in vector lanes, and the result does not depend on
// the instruction set.
double dot(const double* row, const double* x, std::size_t n) {
  double acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8)
    for (std::size_t l = 0; l < 8; ++l) acc[l] += row[k + l] * x[k + l];
  for (std::size_t l = 0; k < n; ++k, ++l) acc[l] += row[k] * x[k];
  return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

}  // namespace

SimResult<std::uint64_t> sweeps(const GibbsParams& params) {
  const std::uint64_t kept = std::max<std::uint64_t>(params.iterations, 1);
  // The sum must not wrap round to a handful of sweeps.
  if (params.burn_in > std::numeric_limits<std::uint64_t>::max() - kept)
    return std::unexpected(SimError::invalid_parameters(
        "iterations (at least 1) + burn_in must be below 2^64; give fewer sweeps"));
  return kept + params.burn_in;
}

SimResult<std::vector<double>> sample(const Precision& q,
                                      std::span<const std::pair<double, double>> bounds,
                                      const GibbsParams& params) {
  GRALVEN_ASSIGN_OR_RETURN(const std::uint64_t total, sweeps(params));
  const std::size_t n = q.n;
  random::ChaCha12 rng(params.seed);
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = draw_truncated(rng, 0.0, 1.0, bounds[i].first, bounds[i].second);

  for (std::uint64_t sweep = 0; sweep < total; ++sweep) {
    if (util::interrupt_requested()) return std::unexpected(SimError::invalid_parameters("interrupted"));
    for (std::size_t j = 0; j < n; ++j) {
      const double* row = q.row(j);
      const double qjj = row[j];
      if (std::abs(qjj) < 1e-300) continue;
      // The site's own value is redrawn: zeroed, it drops out of the sum.
      x[j] = 0.0;
      const double s = dot(row, x.data(), n);
      x[j] = draw_truncated(rng, -s / qjj, std::sqrt(1.0 / qjj), bounds[j].first, bounds[j].second);
    }
  }
  return x;
}

SimResult<std::vector<double>> gibbs(std::span<const estimation::Point> points,
                                     std::span<const std::pair<double, double>> bounds,
                                     const variogram::Variogram& variogram,
                                     const GibbsParams& params) {
  if (points.empty()) return std::unexpected(SimError::insufficient_data("no sites"));
  GRALVEN_TRY(check_bounds(points.size(), bounds));
  GRALVEN_TRY(sweeps(params));
  GRALVEN_ASSIGN_OR_RETURN(std::shared_ptr<const Precision> q, precision(points, variogram));
  return sample(*q, bounds, params);
}

SimResult<std::shared_ptr<const Precision>> PrecisionCache::get(
    std::size_t slot, std::span<const estimation::Point> points, const variogram::Variogram& variogram) {
  // Held while building: the other realizations need the same matrix.
  std::lock_guard lock(mutex_);
  if (slot >= slots_.size()) slots_.resize(slot + 1);
  if (slots_[slot]) return slots_[slot];
  GRALVEN_ASSIGN_OR_RETURN(std::shared_ptr<const Precision> q, precision(points, variogram));
  slots_[slot] = q;
  return q;
}

}  // namespace gralven::simulation::gibbs
