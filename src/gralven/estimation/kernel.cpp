#include "gralven/estimation/kernel.h"

#include <Eigen/Core>
#include <cmath>
#include <string>

#include "gralven/estimation/krige_internal.h"

namespace gralven::estimation::kernel {

namespace {

constexpr std::size_t kPacked = kMaxSamples * (kMaxSamples + 1) / 2;

// Working storage of one call, on the stack: nothing is allocated but the
// returned weights.
struct Frame {
  double d[kMaxSamples][3];
  double l[kPacked];  // K packed by rows, then its Cholesky factor
  double k[kMaxSamples];
  double a[kMaxSamples];
  double u[kMaxSamples];
};

// Solves L·Lᵀ·x = x in place.
void solve(const double* l, std::size_t n, double* x) {
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = l + i * (i + 1) / 2;
    double s = 0.0;
    for (std::size_t j = 0; j < i; ++j) s += row[j] * x[j];
    x[i] = (x[i] - s) / row[i];
  }
  for (std::size_t i = n; i-- > 0;) {
    double s = 0.0;
    for (std::size_t j = i + 1; j < n; ++j) s += l[j * (j + 1) / 2 + i] * x[j];
    x[i] = (x[i] - s) / l[i * (i + 1) / 2 + i];
  }
}

}  // namespace

std::optional<EstimResult<Estimate>> krige(const Kind& kind, const Point& target,
                                           std::span<const Sample> samples,
                                           const variogram::Variogram& variogram) {
  const std::size_t n = samples.size();
  if (n == 0 || n > kMaxSamples || !variogram.is_stationary()) return std::nullopt;

  Frame f;
  // Offsets in the model frame: the covariance of two points is then that of
  // the Euclidean length of the difference of their offsets.
  if (const auto& an = variogram.anisotropy()) {
    const Eigen::Matrix3d m = an->matrix();
    for (std::size_t i = 0; i < n; ++i) {
      const double dx = samples[i].x - target[0], dy = samples[i].y - target[1],
                   dz = samples[i].z - target[2];
      for (int r = 0; r < 3; ++r) f.d[i][r] = m(r, 0) * dx + m(r, 1) * dy + m(r, 2) * dz;
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      f.d[i][0] = samples[i].x - target[0];
      f.d[i][1] = samples[i].y - target[1];
      f.d[i][2] = samples[i].z - target[2];
    }
  }
  const double c0 = variogram.total_sill();

  for (std::size_t i = 0; i < n; ++i) {
    double* row = f.l + i * (i + 1) / 2;
    const double* di = f.d[i];
    for (std::size_t j = 0; j < i; ++j) {
      const double ex = di[0] - f.d[j][0], ey = di[1] - f.d[j][1], ez = di[2] - f.d[j][2];
      row[j] = variogram.cov(std::sqrt(ex * ex + ey * ey + ez * ez));
    }
    row[i] = c0 + samples[i].error_variance;
    f.k[i] = variogram.cov(std::sqrt(di[0] * di[0] + di[1] * di[1] + di[2] * di[2]));
  }

  // Cholesky, column by column.
  // The pivot w against the diagonal, with the tolerance lu_factor applies.
  const double floor = kPivotTolerance * c0;
  for (std::size_t j = 0; j < n; ++j) {
    double* row_j = f.l + j * (j + 1) / 2;
    double s = 0.0;
    for (std::size_t l = 0; l < j; ++l) s += row_j[l] * row_j[l];
    const double w = row_j[j] - s;
    if (std::isnan(w) || w <= floor) {
      std::string m = "kriging matrix is not positive definite at sample ";
      m += std::to_string(j);
      m += " of ";
      m += std::to_string(n);
      m += " (duplicate locations without a nugget, or a model not valid in 3D)";
      return EstimResult<Estimate>(std::unexpected(EstimError::singular(std::move(m))));
    }
    const double ljj = std::sqrt(w);
    row_j[j] = ljj;
    for (std::size_t i = j + 1; i < n; ++i) {
      double* row_i = f.l + i * (i + 1) / 2;
      double t = 0.0;
      for (std::size_t l = 0; l < j; ++l) t += row_i[l] * row_j[l];
      row_i[j] = (row_i[j] - t) / ljj;
    }
  }

  for (std::size_t i = 0; i < n; ++i) f.a[i] = f.k[i];
  solve(f.l, n, f.a);

  Estimate e;
  e.weights.resize(n);
  double mu = 0.0;
  if (kind.is_simple()) {
    for (std::size_t i = 0; i < n; ++i) e.weights[i] = f.a[i];
  } else {
    for (std::size_t i = 0; i < n; ++i) f.u[i] = 1.0;
    solve(f.l, n, f.u);
    double sa = 0.0, su = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      sa += f.a[i];
      su += f.u[i];
    }
    mu = (sa - 1.0) / su;
    for (std::size_t i = 0; i < n; ++i) e.weights[i] = f.a[i] - mu * f.u[i];
  }

  const double value = kriged_value(kind, e.weights, samples);
  double wk = 0.0;
  for (std::size_t i = 0; i < n; ++i) wk += e.weights[i] * f.k[i];

  e.value = value;
  e.variance = clamp_variance(c0 - wk - mu);
  e.n = n;
  e.lagrange = mu;
  e.sill = c0;
  return EstimResult<Estimate>(std::move(e));
}

}  // namespace gralven::estimation::kernel
