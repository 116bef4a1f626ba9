#include "gralven/estimation/kernel.h"

#include <Eigen/Core>
#include <cmath>
#include <string>

#include "gralven/estimation/krige_internal.h"

namespace gralven::estimation::kernel {

namespace {

constexpr std::size_t kPacked = kMaxSamples * (kMaxSamples - 1) / 2;

// Working storage of one call, on the stack: nothing is allocated but the
// returned weights.
struct Frame {
  double d[kMaxSamples][3];
  // The lags between samples (the strict lower triangle by rows), then those
  // to the target; their covariances in the same places.
  double h[kPacked + kMaxSamples];
  double c[kPacked + kMaxSamples];
  // K by columns (leading dimension n), then its Cholesky factor L in the
  // lower triangle: a column of L is contiguous, so the updates below run
  // down a column in vector code.
  double l[kMaxSamples * kMaxSamples];
  double a[kMaxSamples];
  double u[kMaxSamples];
  double t[kMaxSamples];
  double s[kMaxSamples];
};

// The factor, column by column; each entry's sum runs over l in ascending
// order, as the textbook row-by-row loop adds it, so vector lanes (one row
// each) round exactly as the scalar loop does. The index of the first pivot
// at or below `floor` (or NaN), n when there is none.
__attribute__((target_clones("avx512f", "avx2", "default"), optimize("O3"))) std::size_t cholesky(
    double* __restrict l, std::size_t n, double floor, double* __restrict t, double* __restrict d) {
  // d[i]: the sum of squares of row i of L so far, gathered column by column
  // in the same ascending order.
  for (std::size_t i = 0; i < n; ++i) d[i] = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    const double w = l[j * n + j] - d[j];
    if (std::isnan(w) || w <= floor) return j;
    const double ljj = std::sqrt(w);
    l[j * n + j] = ljj;
    for (std::size_t i = j + 1; i < n; ++i) t[i] = 0.0;
    for (std::size_t k = 0; k < j; ++k) {
      const double ljk = l[k * n + j];
      const double* __restrict column = l + k * n;
      for (std::size_t i = j + 1; i < n; ++i) t[i] += column[i] * ljk;
    }
    double* __restrict column = l + j * n;
    for (std::size_t i = j + 1; i < n; ++i) column[i] = (column[i] - t[i]) / ljj;
    for (std::size_t i = j + 1; i < n; ++i) d[i] += column[i] * column[i];
  }
  return n;
}

// Solves L·Lᵀ·x = x in place, for one or two right-hand sides (y may be
// null). The forward sums gather down the columns in ascending order, as a
// row-by-row substitution adds them.
__attribute__((target_clones("avx512f", "avx2", "default"), optimize("O3"))) void solve(
    const double* __restrict l, std::size_t n, double* __restrict x, double* __restrict y,
    double* __restrict sx, double* __restrict sy) {
  for (std::size_t i = 0; i < n; ++i) sx[i] = 0.0;
  if (y) {
    for (std::size_t i = 0; i < n; ++i) sy[i] = 0.0;
  }
  for (std::size_t j = 0; j < n; ++j) {
    const double* __restrict column = l + j * n;
    const double xj = (x[j] - sx[j]) / column[j];
    x[j] = xj;
    for (std::size_t i = j + 1; i < n; ++i) sx[i] += column[i] * xj;
    if (y) {
      const double yj = (y[j] - sy[j]) / column[j];
      y[j] = yj;
      for (std::size_t i = j + 1; i < n; ++i) sy[i] += column[i] * yj;
    }
  }
  // Back substitution: each sum is one dependent chain; with two right-hand
  // sides the two chains share a loop and overlap.
  for (std::size_t i = n; i-- > 0;) {
    const double* __restrict column = l + i * n;
    double s = 0.0;
    if (y) {
      double r = 0.0;
      for (std::size_t j = i + 1; j < n; ++j) {
        s += column[j] * x[j];
        r += column[j] * y[j];
      }
      y[i] = (y[i] - r) / column[i];
    } else {
      for (std::size_t j = i + 1; j < n; ++j) s += column[j] * x[j];
    }
    x[i] = (x[i] - s) / column[i];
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

  // Every lag first, then every covariance in one vectorised pass.
  const std::size_t pairs = n * (n - 1) / 2;
  std::size_t p = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double* di = f.d[i];
    for (std::size_t j = 0; j < i; ++j) {
      const double ex = di[0] - f.d[j][0], ey = di[1] - f.d[j][1], ez = di[2] - f.d[j][2];
      f.h[p++] = std::sqrt(ex * ex + ey * ey + ez * ez);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const double* di = f.d[i];
    f.h[pairs + i] = std::sqrt(di[0] * di[0] + di[1] * di[1] + di[2] * di[2]);
  }
  variogram.gamma_lags(f.h, 1, pairs + n, f.c, true);
  p = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) f.l[j * n + i] = f.c[p++];
    f.l[i * n + i] = c0 + samples[i].error_variance;
  }
  const double* k = f.c + pairs;

  // The pivot w against the diagonal, with the tolerance lu_factor applies.
  if (const std::size_t j = cholesky(f.l, n, kPivotTolerance * c0, f.t, f.s); j < n) {
    std::string m = "kriging matrix is not positive definite at sample ";
    m += std::to_string(j);
    m += " of ";
    m += std::to_string(n);
    m += " (duplicate locations without a nugget, or a model not valid in 3D)";
    return EstimResult<Estimate>(std::unexpected(EstimError::singular(std::move(m))));
  }

  for (std::size_t i = 0; i < n; ++i) f.a[i] = k[i];
  const bool simple = kind.is_simple();
  if (!simple)
    for (std::size_t i = 0; i < n; ++i) f.u[i] = 1.0;
  solve(f.l, n, f.a, simple ? nullptr : f.u, f.t, f.s);

  Estimate e;
  e.weights.resize(n);
  double mu = 0.0;
  if (simple) {
    for (std::size_t i = 0; i < n; ++i) e.weights[i] = f.a[i];
  } else {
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
  for (std::size_t i = 0; i < n; ++i) wk += e.weights[i] * k[i];

  e.value = value;
  e.variance = clamp_variance(c0 - wk - mu);
  e.n = n;
  e.lagrange = mu;
  e.sill = c0;
  return EstimResult<Estimate>(std::move(e));
}

}  // namespace gralven::estimation::kernel
