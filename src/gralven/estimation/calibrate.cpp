#include "gralven/estimation/calibrate.h"

#include <algorithm>
#include <cmath>

namespace gralven::estimation {

namespace {

// Below this ratio of the smallest to the largest diagonal entry of its
// factor, the drift matrix of a prefix counts as singular.
constexpr double kDriftConditioning = 1e-7;

// Buffers of one thread, grown on demand: scoring runs once per target.
struct Buffers {
  std::vector<double> l;  // n × n lower factor, row-major
  std::vector<double> y;  // L⁻¹ k
  std::vector<double> g;  // L⁻¹ F, n × p row-major
  std::vector<double> a, r, b, mu;
};
Buffers& buffers() {
  thread_local Buffers b;
  return b;
}

// In-place lower Cholesky factor of the row-major m × m matrix `a` (its
// lower triangle is read); false on a pivot that is not strictly positive.
bool cholesky(std::vector<double>& a, std::size_t m) {
  for (std::size_t j = 0; j < m; ++j) {
    double d = a[j * m + j];
    for (std::size_t k = 0; k < j; ++k) d -= a[j * m + k] * a[j * m + k];
    if (!(d > 0.0)) return false;
    const double ljj = std::sqrt(d);
    a[j * m + j] = ljj;
    for (std::size_t i = j + 1; i < m; ++i) {
      double s = a[i * m + j];
      for (std::size_t k = 0; k < j; ++k) s -= a[i * m + k] * a[j * m + k];
      a[i * m + j] = s / ljj;
    }
    for (std::size_t i = 0; i < j; ++i) a[i * m + j] = 0.0;
  }
  return true;
}

// x = L⁻¹ x for the column x read and written with `stride` (row-major
// columns of a matrix); false when a value stops being finite.
bool forward(const std::vector<double>& l, std::size_t n, double* x, std::size_t stride) {
  for (std::size_t i = 0; i < n; ++i) {
    double s = x[i * stride];
    for (std::size_t j = 0; j < i; ++j) s -= l[i * n + j] * x[j * stride];
    s /= l[i * n + i];
    if (!std::isfinite(s)) return false;
    x[i * stride] = s;
  }
  return true;
}

}  // namespace

std::vector<std::optional<Quality>> prefix_quality(std::span<const Sample> neighbours,
                                                   const variogram::Variogram& variogram,
                                                   std::span<const double> covariances,
                                                   double support, const DriftSpec& drift) {
  const std::size_t n = neighbours.size();
  const std::size_t p = drift.functions();
  std::vector<std::optional<Quality>> out(n);
  if (n == 0 || covariances.size() != n || drift.rows.size() != n) return out;
  for (const auto& row : drift.rows)
    if (row.size() != p) return out;

  Buffers& buf = buffers();
  buf.l.assign(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const Point pi = neighbours[i].point();
    for (std::size_t j = 0; j < i; ++j) buf.l[i * n + j] = variogram.cov_points(pi, neighbours[j].point());
    buf.l[i * n + i] = variogram.cov_points(pi, pi) + neighbours[i].error_variance;
  }
  if (!cholesky(buf.l, n)) return out;
  buf.y.assign(covariances.begin(), covariances.end());
  if (!forward(buf.l, n, buf.y.data(), 1)) return out;
  buf.g.resize(n * p);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < p; ++c) buf.g[i * p + c] = drift.rows[i][c];
  for (std::size_t c = 0; c < p; ++c)
    if (!forward(buf.l, n, buf.g.data() + c, p)) return out;

  double s = 0.0;
  buf.a.assign(p * p, 0.0);
  buf.b.assign(p, 0.0);
  buf.r.resize(p * p);
  buf.mu.resize(p);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t m = i + 1;
    const double yi = buf.y[i];
    const double* gi = buf.g.data() + i * p;
    s += yi * yi;
    for (std::size_t u = 0; u < p; ++u) {
      for (std::size_t v = 0; v < p; ++v) buf.a[u * p + v] += gi[u] * gi[v];
      buf.b[u] += gi[u] * yi;
    }
    if (p == 0) {
      out[i] = Quality{s / s, s / support};
      continue;
    }
    if (m < p) continue;
    buf.r = buf.a;
    if (!cholesky(buf.r, p)) continue;
    double lo = buf.r[0], hi = buf.r[0];
    for (std::size_t u = 1; u < p; ++u) {
      lo = std::min(lo, buf.r[u * p + u]);
      hi = std::max(hi, buf.r[u * p + u]);
    }
    if (lo <= kDriftConditioning * hi) continue;
    // A·μ = b − f0 through R·Rᵀ: forward, then backward.
    for (std::size_t u = 0; u < p; ++u) {
      double t = buf.b[u] - drift.target[u];
      for (std::size_t v = 0; v < u; ++v) t -= buf.r[u * p + v] * buf.mu[v];
      buf.mu[u] = t / buf.r[u * p + u];
    }
    for (std::size_t u = p; u-- > 0;) {
      double t = buf.mu[u];
      for (std::size_t v = u + 1; v < p; ++v) t -= buf.r[v * p + u] * buf.mu[v];
      buf.mu[u] = t / buf.r[u * p + u];
    }
    double mub = 0.0, d = 0.0;
    for (std::size_t u = 0; u < p; ++u) {
      mub += buf.mu[u] * buf.b[u];
      d += buf.mu[u] * drift.target[u];
    }
    const double a = s - mub;
    out[i] = Quality{a / (a - d), (a + d) / support};
  }
  return out;
}

std::vector<std::optional<Quality>> point_prefix_quality(const Point& target,
                                                         std::span<const Sample> neighbours,
                                                         const variogram::Variogram& variogram,
                                                         const DriftSpec& drift) {
  thread_local std::vector<double> k;
  k.resize(neighbours.size());
  for (std::size_t i = 0; i < neighbours.size(); ++i) k[i] = variogram.cov_points(neighbours[i].point(), target);
  return prefix_quality(neighbours, variogram, k, variogram.total_sill(), drift);
}

CalibratedCount calibrated_count(const Calibration& target, std::uint64_t min_samples,
                                 std::span<const std::optional<Quality>> scores) {
  const std::uint64_t len = scores.size();
  for (std::uint64_t m = std::max<std::uint64_t>(min_samples, 1); m <= len; ++m) {
    const auto& q = scores[m - 1];
    if (!q) continue;
    const double measure = target.kind == Calibration::Kind::Slope ? q->slope : q->efficiency;
    if (target.value <= measure) return {m, true};
  }
  return {len, false};
}

}  // namespace gralven::estimation
