#include "gralven/estimation/kernel.h"

#include <Eigen/Core>
#include <cmath>
#include <string>

#include "gralven/estimation/krige_internal.h"

namespace gralven::estimation::kernel {

namespace {

constexpr std::size_t kPacked = kMaxSamples * (kMaxSamples - 1) / 2;
// Columns are padded to whole vectors of this many lanes, so that the column
// updates run over whole, aligned vectors; the padding holds zeros.
constexpr std::size_t kLanes = 8;

// Working storage of one call, on the stack: nothing is allocated but the
// returned weights.
struct Frame {
  double d[3][kMaxSamples];  // by axis
  // The squared lags between samples (the strict lower triangle by
  // columns), then those to the target; their covariances in the same
  // places.
  double h[kPacked + kMaxSamples];
  double c[kPacked + kMaxSamples];
  // K by columns (leading dimension n), then its Cholesky factor L in the
  // lower triangle: a column of L is contiguous, so the updates below run
  // down a column in vector code.
  alignas(64) double l[kMaxSamples * kMaxSamples];
  double a[kMaxSamples];
  double u[kMaxSamples];
  alignas(64) double t[kMaxSamples];
  alignas(64) double s[kMaxSamples];
};

// The first row of the aligned vector that holds row i.
inline std::size_t lane_start(std::size_t i) { return i / kLanes * kLanes; }

// The squared lengths of the differences of the offsets (x, y, z) (strict
// lower triangle, column by column), then of the offsets themselves, in
// vector code.
__attribute__((target_clones("avx512f", "avx2", "default"), optimize("O3"))) void squared_lags(
    const double* __restrict x, const double* __restrict y, const double* __restrict z, std::size_t n,
    double* __restrict h) {
  for (std::size_t j = 0; j < n; ++j) {
    const double xj = x[j], yj = y[j], zj = z[j];
    double* __restrict out = h;
    for (std::size_t i = j + 1; i < n; ++i) {
      const double ex = x[i] - xj, ey = y[i] - yj, ez = z[i] - zj;
      out[i - j - 1] = ex * ex + ey * ey + ez * ez;
    }
    h += n - j - 1;
  }
  for (std::size_t i = 0; i < n; ++i) h[i] = x[i] * x[i] + y[i] * y[i] + z[i] * z[i];
}

// The factor, column by column; each entry's sum runs over l in ascending
// order, as the textbook row-by-row loop adds it, so vector lanes (one row
// each) round exactly as the scalar loop does. The index of the first pivot
// at or below `floor` (or NaN), n when there is none.
__attribute__((target_clones("avx512f", "avx2", "default"), optimize("O3"))) std::size_t cholesky(
    double* __restrict l, std::size_t n, std::size_t ld, double floor, double* __restrict t,
    double* __restrict d) {
  l = static_cast<double*>(__builtin_assume_aligned(l, 64));
  t = static_cast<double*>(__builtin_assume_aligned(t, 64));
  // d[i]: the sum of squares of row i of L so far, gathered column by column
  // in the same ascending order.
  for (std::size_t i = 0; i < n; ++i) d[i] = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    const double w = l[j * ld + j] - d[j];
    if (std::isnan(w) || w <= floor) return j;
    const double ljj = std::sqrt(w);
    l[j * ld + j] = ljj;
    // Whole vectors from the one holding row j + 1: the rows above it get
    // sums that are never read.
    const std::size_t from = lane_start(j + 1);
    for (std::size_t i = from; i < ld; ++i) t[i] = 0.0;
    for (std::size_t k = 0; k < j; ++k) {
      const double ljk = l[k * ld + j];
      const double* __restrict column = l + k * ld;
      for (std::size_t i = from; i < ld; ++i) t[i] += column[i] * ljk;
    }
    double* __restrict column = l + j * ld;
    for (std::size_t i = j + 1; i < n; ++i) column[i] = (column[i] - t[i]) / ljj;
    for (std::size_t i = j + 1; i < n; ++i) d[i] += column[i] * column[i];
  }
  return n;
}

// Solves L·Lᵀ·x = x in place, for one or two right-hand sides (y may be
// null). The forward sums gather down the columns in ascending order, as a
// row-by-row substitution adds them.
__attribute__((target_clones("avx512f", "avx2", "default"), optimize("O3"))) void solve(
    const double* __restrict l, std::size_t n, std::size_t ld, double* __restrict x, double* __restrict y,
    double* __restrict sx, double* __restrict sy) {
  l = static_cast<const double*>(__builtin_assume_aligned(l, 64));
  sx = static_cast<double*>(__builtin_assume_aligned(sx, 64));
  sy = static_cast<double*>(__builtin_assume_aligned(sy, 64));
  for (std::size_t i = 0; i < ld; ++i) sx[i] = 0.0;
  if (y) {
    for (std::size_t i = 0; i < ld; ++i) sy[i] = 0.0;
  }
  // Sums of rows at or above j are already spent when column j adds to
  // them; whole vectors from the one holding row j + 1 are updated.
  for (std::size_t j = 0; j < n; ++j) {
    const double* __restrict column = l + j * ld;
    const std::size_t from = lane_start(j + 1);
    const double xj = (x[j] - sx[j]) / column[j];
    x[j] = xj;
    for (std::size_t i = from; i < ld; ++i) sx[i] += column[i] * xj;
    if (y) {
      const double yj = (y[j] - sy[j]) / column[j];
      y[j] = yj;
      for (std::size_t i = from; i < ld; ++i) sy[i] += column[i] * yj;
    }
  }
  // Back substitution: each sum is one dependent chain; with two right-hand
  // sides the two chains share a loop and overlap.
  for (std::size_t i = n; i-- > 0;) {
    const double* __restrict column = l + i * ld;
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
      for (int r = 0; r < 3; ++r) f.d[r][i] = m(r, 0) * dx + m(r, 1) * dy + m(r, 2) * dz;
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      f.d[0][i] = samples[i].x - target[0];
      f.d[1][i] = samples[i].y - target[1];
      f.d[2][i] = samples[i].z - target[2];
    }
  }
  const double c0 = variogram.total_sill();

  // Every lag first, then every covariance in one vectorised pass.
  const std::size_t pairs = n * (n - 1) / 2;
  squared_lags(f.d[0], f.d[1], f.d[2], n, f.h);
  variogram.covariance_of_squared(f.h, pairs + n, f.c);
  const std::size_t ld = lane_start(n + kLanes - 1);
  const double* from = f.c;
  for (std::size_t j = 0; j < n; ++j) {
    double* column = f.l + j * ld;
    for (std::size_t i = 0; i < j; ++i) column[i] = 0.0;
    column[j] = c0 + samples[j].error_variance;
    for (std::size_t i = j + 1; i < n; ++i) column[i] = *from++;
    for (std::size_t i = n; i < ld; ++i) column[i] = 0.0;
  }
  const double* k = f.c + pairs;

  // The pivot w against the diagonal, with the tolerance lu_factor applies.
  if (const std::size_t j = cholesky(f.l, n, ld, kPivotTolerance * c0, f.t, f.s); j < n) {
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
  solve(f.l, n, ld, f.a, simple ? nullptr : f.u, f.t, f.s);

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
