#include "gralven/simulation/gibbs.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "gralven/transforms/normal.h"
#include "gralven/util/interrupt.h"

namespace gralven::simulation::gibbs {

double draw_truncated(random::ChaCha12& rng, double mean, double sd, double low, double high) {
  const double pl = transforms::phi((low - mean) / sd);
  const double ph = transforms::phi((high - mean) / sd);
  if (!(ph - pl >= 1e-12)) return std::min(high, std::max(low, mean));
  const double u = rng.uniform(pl, ph);
  return std::min(high, std::max(low, mean + sd * transforms::probit(u)));
}

SimResult<std::vector<double>> gibbs(std::span<const estimation::Point> points,
                                     std::span<const std::pair<double, double>> bounds,
                                     const variogram::Variogram& variogram,
                                     const GibbsParams& params) {
  const std::size_t n = points.size();
  if (n == 0) return std::unexpected(SimError::insufficient_data("no sites"));
  if (bounds.size() != n) return std::unexpected(SimError::invalid_parameters("bounds length mismatch"));
  for (const auto& [low, high] : bounds)
    if (low > high) return std::unexpected(SimError::invalid_parameters("bound hi < lo"));
  // A NaN bound would make every comparison of the draw false.
  for (const auto& [low, high] : bounds)
    if (std::isnan(low) || std::isnan(high))
      return std::unexpected(SimError::invalid_parameters("bounds must not be NaN"));
  const double sill = variogram.total_sill();
  if (!(sill > 0.0) || !std::isfinite(sill))
    return std::unexpected(SimError::invalid_parameters("the variogram needs a positive total sill"));

  const auto count = static_cast<Eigen::Index>(n);
  Eigen::MatrixXd r(count, count);
  for (std::size_t i = 0; i < n; ++i) {
    if (util::interrupt_requested()) return std::unexpected(SimError::invalid_parameters("interrupted"));
    for (std::size_t k = 0; k <= i; ++k) {
      const double c = variogram.cov_points(points[i], points[k]) / sill;
      r(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(k)) = c;
      r(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(i)) = c;
    }
  }
  r.diagonal().array() += 1e-9;
  Eigen::FullPivLU<Eigen::MatrixXd> lu(r);
  if (!lu.isInvertible())
    return std::unexpected(SimError::estimation("covariance not invertible"));
  // Row-major, so that row j of Q is contiguous in the sweeps.
  const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> q = lu.inverse();
  if (!q.allFinite()) return std::unexpected(SimError::estimation("covariance not invertible"));

  random::ChaCha12 rng(params.seed);
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = draw_truncated(rng, 0.0, 1.0, bounds[i].first, bounds[i].second);

  const std::uint64_t sweeps = std::max<std::uint64_t>(params.iterations, 1) + params.burn_in;
  for (std::uint64_t sweep = 0; sweep < sweeps; ++sweep) {
    if (util::interrupt_requested()) return std::unexpected(SimError::invalid_parameters("interrupted"));
    for (std::size_t j = 0; j < n; ++j) {
      const auto jj = static_cast<Eigen::Index>(j);
      const double qjj = q(jj, jj);
      if (std::abs(qjj) < 1e-300) continue;
      double s = 0.0;
      const double* row = q.row(jj).data();
      for (std::size_t k = 0; k < n; ++k)
        if (k != j) s += row[k] * x[k];
      x[j] = draw_truncated(rng, -s / qjj, std::sqrt(1.0 / qjj), bounds[j].first, bounds[j].second);
    }
  }
  return x;
}

}  // namespace gralven::simulation::gibbs
