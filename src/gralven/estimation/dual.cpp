/*
 * Builds one covariance system over the whole sample set, bordered by the drift functions, and
 * solves it once for α and β. The make step fills the matrix, scales it, factors it in place and
 * solves, turning an interrupt or a small pivot into an error. After that, estimate needs no
 * solving: it combines the stored α with covariances to the point and the stored β with the drift
 * functions there.
 */
#include "gralven/estimation/dual.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <vector>

#include "gralven/util/blas.h"
#include "gralven/util/interrupt.h"

namespace gralven::estimation {

EstimResult<void> DualKriging::check_degree(std::uint64_t degree) {
  if (degree > 2)
    return std::unexpected(EstimError::invalid_parameters("degree must be 0, 1, or 2"));
  return {};
}

EstimResult<DualKriging> DualKriging::make(std::span<const Sample> samples,
                                           const variogram::Variogram& variogram,
                                           std::uint64_t degree) {
  if (auto ok = check_degree(degree); !ok) return std::unexpected(ok.error());
  const std::size_t n = samples.size();
  if (n == 0) return std::unexpected(EstimError::insufficient_data("no samples"));
  if (auto ok = check_samples(samples); !ok) return std::unexpected(ok.error());

  std::vector<Point> points(n);
  for (std::size_t i = 0; i < n; ++i) points[i] = samples[i].point();
  const PolyBasis basis = PolyBasis::make(points, static_cast<unsigned>(degree));
  const std::size_t p = basis.size();
  const auto m = static_cast<Eigen::Index>(n + p);

  // The symmetric system, so its column-major storage reads as row-major too.
  const auto mm = static_cast<std::size_t>(m);
  // The zeros left in the last p rows and columns, and in the last p entries of x, state the
  // constraints that the α sum to zero against each drift function.
  Eigen::MatrixXd a = Eigen::MatrixXd::Zero(m, m);
  std::vector<double> x(mm, 0.0);
  std::vector<double> row(p);
  const auto interrupted = [] { return std::unexpected(EstimError::invalid_parameters("interrupted")); };
  // Tens of millions of covariances for a large system: an interrupt is
  // answered every few dozen rows.
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 64 == 0 && util::interrupt_requested()) return interrupted();
    const auto ii = static_cast<Eigen::Index>(i);
    for (std::size_t j = 0; j < i; ++j) {
      const double c = variogram.cov_points(points[i], points[j]);
      a(ii, static_cast<Eigen::Index>(j)) = c;
      a(static_cast<Eigen::Index>(j), ii) = c;
    }
    // The error variance enters the diagonal alone. The covariances in estimate leave it out, so
    // the surface need not pass through a datum that has one.
    a(ii, ii) = variogram.cov_points(points[i], points[i]) + samples[i].error_variance;
    basis.eval_into(points[i], row);
    for (std::size_t l = 0; l < p; ++l) {
      const auto c = static_cast<Eigen::Index>(n + l);
      a(ii, c) = row[l];
      a(c, ii) = row[l];
    }
    x[i] = samples[i].value;
  }

  // Equilibrated as the kriging LU judges pivots, then factored blockwise:
  // D·A·D·y = D·b with x = D·y, D = 1 / units.
  const auto singular = [] { return std::unexpected(EstimError::singular("dual system not invertible")); };
  std::vector<double> unit(mm);
  if (!system_units({a.data(), mm * mm}, mm, n, unit)) return singular();
  Eigen::VectorXd rhs(m);
  for (Eigen::Index c = 0; c < m; ++c) {
    if (c % 256 == 0 && util::interrupt_requested()) return interrupted();
    for (Eigen::Index r = 0; r < m; ++r)
      a(r, c) /= unit[static_cast<std::size_t>(r)] * unit[static_cast<std::size_t>(c)];
    rhs(c) = x[static_cast<std::size_t>(c)] / unit[static_cast<std::size_t>(c)];
  }
  // In place: the system is the largest allocation of a dual fit.
  if (mm > util::blas::kMaxDimension) return singular();
  // Row exchanges made by the factorisation are recorded here, and the solve needs the same list.
  std::vector<int> pivots(mm);
  if (util::blas::lu_factor(mm, a.data(), mm, pivots.data()) < 0) return interrupted();
  // An absolute tolerance makes sense because the matrix was scaled first. The negated comparison
  // also refuses a NaN pivot.
  for (Eigen::Index k = 0; k < m; ++k)
    if (!(std::abs(a(k, k)) > kPivotTolerance)) return singular();
  util::blas::lu_solve(mm, 1, a.data(), mm, pivots.data(), rhs.data(), mm);
  // Dividing by the unit once more turns the scaled solution y back into x.
  for (std::size_t r = 0; r < mm; ++r) x[r] = rhs(static_cast<Eigen::Index>(r)) / unit[r];

  std::vector<double> alpha(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n));
  std::vector<double> beta(x.begin() + static_cast<std::ptrdiff_t>(n), x.end());
  return DualKriging(std::move(alpha), std::move(beta), basis, samples, variogram);
}

double DualKriging::estimate(const Point& point) const {
  double s = 0.0;
  const std::size_t n = std::min(weights_.size(), samples_.size());
  for (std::size_t i = 0; i < n; ++i) s += weights_[i] * variogram_->cov_points(samples_[i].point(), point);
  double t = 0.0;
  const std::size_t p = basis_.size();
  const std::size_t q = std::min(coefficients_.size(), p);
  // Ten slots hold the largest basis: 1 constant, 3 linear and 6 quadratic terms in three
  // coordinates.
  double values[10];
  basis_.eval_into(point, values);
  for (std::size_t l = 0; l < q; ++l) t += coefficients_[l] * values[l];
  return s + t;
}

}  // namespace gralven::estimation
