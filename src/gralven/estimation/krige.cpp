#include "gralven/estimation/krige.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "gralven/estimation/kernel.h"
#include "gralven/estimation/kriging_algebra_reuse.h"
#include "gralven/util/result.h"

namespace gralven::estimation {

namespace {

using variogram::Variogram;

EstimError no_samples() { return EstimError::insufficient_data("no samples"); }

// The sample covariances into the top-left n × n block of the row-major m × m
// matrix `a`, measurement-error variances on the diagonal.
void fill_covariances(double* a, std::size_t m, std::span<const Sample> samples, const Variogram& v) {
  const std::size_t n = samples.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Point pi = samples[i].point();
    for (std::size_t j = 0; j < i; ++j) {
      const double c = v.cov_points(pi, samples[j].point());
      a[i * m + j] = c;
      a[j * m + i] = c;
    }
    a[i * m + i] = v.cov_points(pi, pi) + samples[i].error_variance;
  }
}

// The matrix of point kriging: the covariances, then the unbiasedness border
// when the system is m = n + 1 large.
void fill_system(double* a, std::size_t m, std::span<const Sample> samples, const Variogram& v) {
  const std::size_t n = samples.size();
  fill_covariances(a, m, samples, v);
  if (m > n) {
    for (std::size_t j = 0; j < n; ++j) {
      a[n * m + j] = 1.0;
      a[j * m + n] = 1.0;
    }
    a[n * m + n] = 0.0;
  }
}

// The border of the drift functions and a zero corner.
void fill_border(double* a, std::size_t n, std::size_t p, const DriftSpec& drift) {
  const std::size_t m = n + p;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t l = 0; l < p; ++l) {
      a[i * m + n + l] = drift.rows[i][l];
      a[(n + l) * m + i] = drift.rows[i][l];
    }
  for (std::size_t r = n; r < m; ++r)
    for (std::size_t c = n; c < m; ++c) a[r * m + c] = 0.0;
}

double weighted(std::span<const double> w, std::span<const Sample> samples) {
  double s = 0.0;
  for (std::size_t i = 0; i < samples.size(); ++i) s += w[i] * samples[i].value;
  return s;
}

double simple_value(double mean, std::span<const double> w, std::span<const Sample> samples) {
  double s = 0.0;
  for (std::size_t i = 0; i < samples.size(); ++i) s += w[i] * (samples[i].value - mean);
  return mean + s;
}

double dot(const double* a, const double* b, std::size_t n) {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// The estimate of point kriging from the solution `x` (weights, then the
// Lagrange multiplier of a constrained kind) and the sample-to-target
// covariances `b`.
Estimate point_estimate(const Kind& kind, std::span<const Sample> samples, std::span<const double> x,
                        std::span<const double> b, double c0) {
  const std::size_t n = samples.size();
  Estimate e;
  e.weights.assign(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n));
  const double mu = x.size() > n ? x[n] : 0.0;
  switch (kind.tag()) {
    case Kind::Simple:
      e.value = simple_value(kind.mean(), e.weights, samples);
      break;
    case Kind::Ordinary:
      e.value = weighted(e.weights, samples);
      break;
    case Kind::Indicator: {
      double s = 0.0;
      for (std::size_t i = 0; i < n; ++i) s += e.weights[i] * indicator_of(kind.threshold(), samples[i].value);
      e.value = clamp_unit(s);
      break;
    }
  }
  e.variance = clamp_variance(c0 - dot(e.weights.data(), b.data(), n) - mu);
  e.n = n;
  e.lagrange = mu;
  e.sill = c0;
  return e;
}

// The factor of the system bordered by the drift functions of `drift`
// (rows checked): the drift rows are part of each sample's key, so targets
// that share the samples and their drift values share the factor.
SharedFactor drift_factor(std::span<const Sample> samples, const DriftSpec& drift,
                          const Variogram& variogram) {
  const std::size_t n = samples.size();
  const std::size_t p = drift.functions();
  const std::size_t m = n + p;
  thread_local std::vector<double> drift_rows, keys;
  drift_rows.resize(n * p);
  for (std::size_t i = 0; i < n; ++i) std::copy_n(drift.rows[i].begin(), p, drift_rows.data() + i * p);
  SystemKey key;
  key.shape = SystemShape::Drift;
  key.variogram = &variogram;
  key.width = sample_keys(samples, drift_rows, p, keys);
  key.rows = keys;
  key.m = m;
  return factor_system(key, [&](std::size_t, double* a) {
    fill_covariances(a, m, samples, variogram);
    fill_border(a, n, p, drift);
  });
}

// The estimate of kriging with a drift from the solution `x` (weights, then
// one multiplier per drift function) and the sample-to-target covariances
// `b`; without drift functions, simple kriging about `mean`.
Estimate drift_estimate(std::span<const Sample> samples, std::span<const double> target_row,
                        std::span<const double> x, std::span<const double> b, double c0,
                        std::optional<double> mean) {
  const std::size_t n = samples.size();
  const std::size_t p = target_row.size();
  Estimate e;
  e.weights.assign(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n));
  const double wk = dot(e.weights.data(), b.data(), n);
  if (p > 0) {
    double lagrange = 0.0;
    for (std::size_t l = 0; l < p; ++l) lagrange += x[n + l] * target_row[l];
    e.value = weighted(e.weights, samples);
    e.variance = clamp_variance(c0 - wk - lagrange);
    e.lagrange = lagrange;
  } else {
    e.value = simple_value(*mean, e.weights, samples);
    e.variance = clamp_variance(c0 - wk);
    e.lagrange = 0.0;
  }
  e.n = n;
  e.sill = c0;
  return e;
}

EstimResult<void> check_drift(const DriftSpec& drift, std::size_t n) {
  if (drift.rows.size() != n) return std::unexpected(EstimError::invalid_parameters("drift/sample length mismatch"));
  const std::size_t p = drift.functions();
  for (const auto& row : drift.rows)
    if (row.size() < p)
      return std::unexpected(EstimError::invalid_parameters("drift row shorter than the target row"));
  return {};
}

}  // namespace

EstimResult<Estimate> krige(const Kind& kind, const Point& target, std::span<const Sample> samples,
                            const Variogram& variogram) {
  if (auto fast = kernel::krige(kind, target, samples, variogram)) return std::move(*fast);
  const std::size_t n = samples.size();
  if (n == 0) return std::unexpected(no_samples());

  const std::size_t m = kind.constrained() ? n + 1 : n;
  const SharedFactor factor = factor_system(
      kind.constrained() ? SystemShape::Constrained : SystemShape::Simple, variogram, samples, m,
      [&](double* a) { fill_system(a, m, samples, variogram); });
  if (!factor.ok()) return std::unexpected(EstimError::singular("kriging matrix not invertible"));
  Workspace& ws = thread_workspace();
  ws.ensure_vectors(m, 2 * m);
  double* x = ws.rhs.data();
  double* b = ws.aux.data();
  for (std::size_t i = 0; i < n; ++i) b[i] = variogram.cov_points(samples[i].point(), target);
  if (m > n) b[n] = 1.0;
  std::copy(b, b + m, x);
  factor.solve({x, m}, {b + m, m});

  return point_estimate(kind, samples, {x, m}, {b, n}, variogram.total_sill());
}

std::vector<EstimResult<Estimate>> krige_targets(const Kind& kind, std::span<const Point> targets,
                                                 std::span<const Sample> samples,
                                                 const Variogram& variogram) {
  std::vector<EstimResult<Estimate>> out;
  out.reserve(targets.size());
  const std::size_t n = samples.size();
  // Systems the fast path takes, and a lone target, are solved one by one.
  if (targets.size() < 2 || n <= kernel::kMaxSamples) {
    for (const Point& t : targets) out.push_back(krige(kind, t, samples, variogram));
    return out;
  }
  const std::size_t m = kind.constrained() ? n + 1 : n;
  const SharedFactor factor = factor_system(
      kind.constrained() ? SystemShape::Constrained : SystemShape::Simple, variogram, samples, m,
      [&](double* a) { fill_system(a, m, samples, variogram); });
  if (!factor.ok()) {
    for (std::size_t j = 0; j < targets.size(); ++j)
      out.push_back(std::unexpected(EstimError::singular("kriging matrix not invertible")));
    return out;
  }
  // The right-hand sides as the columns of the row-major m × k matrix `x`,
  // solved together: the factor is read once for every target instead of
  // once per target.
  const std::size_t k = targets.size();
  thread_local std::vector<double> x, rhs, scratch, column;
  x.resize(m * k);
  rhs.resize(n * k);
  scratch.resize(m * k);
  column.resize(m);
  for (std::size_t i = 0; i < n; ++i) {
    const Point pi = samples[i].point();
    for (std::size_t j = 0; j < k; ++j) rhs[i * k + j] = variogram.cov_points(pi, targets[j]);
  }
  std::copy(rhs.begin(), rhs.end(), x.begin());
  if (m > n) std::fill_n(&x[n * k], k, 1.0);
  factor.solve_columns(x, k, scratch);
  const double c0 = variogram.total_sill();
  std::vector<double>& b = scratch;  // one target's right-hand side
  for (std::size_t j = 0; j < k; ++j) {
    for (std::size_t i = 0; i < m; ++i) column[i] = x[i * k + j];
    for (std::size_t i = 0; i < n; ++i) b[i] = rhs[i * k + j];
    out.push_back(point_estimate(kind, samples, column, {b.data(), n}, c0));
  }
  return out;
}

EstimResult<Estimate> krige_universal(const Point& target, std::span<const Sample> samples,
                                      const DriftSpec& drift, const Variogram& variogram,
                                      std::optional<double> mean) {
  const std::size_t n = samples.size();
  if (n == 0) return std::unexpected(no_samples());
  GRALVEN_TRY(check_drift(drift, n));
  const std::size_t p = drift.functions();
  if (p == 0 && !mean)
    return std::unexpected(EstimError::invalid_parameters("simple kriging needs a known mean"));

  const std::size_t m = n + p;
  const SharedFactor factor = drift_factor(samples, drift, variogram);
  if (!factor.ok())
    return std::unexpected(EstimError::singular(p > 0 ? "UK/KED matrix not invertible" : "SK matrix not invertible"));
  Workspace& ws = thread_workspace();
  ws.ensure_vectors(m, 2 * m);
  double* x = ws.rhs.data();
  double* b = ws.aux.data();
  for (std::size_t i = 0; i < n; ++i) b[i] = variogram.cov_points(samples[i].point(), target);
  for (std::size_t l = 0; l < p; ++l) b[n + l] = drift.target[l];
  std::copy(b, b + m, x);
  factor.solve({x, m}, {b + m, m});

  return drift_estimate(samples, drift.target, {x, m}, {b, n}, variogram.total_sill(), mean);
}

std::vector<EstimResult<Estimate>> krige_universal_targets(std::span<const Point> targets,
                                                           std::span<const Sample> samples,
                                                           unsigned degree, const Variogram& variogram) {
  std::vector<EstimResult<Estimate>> out;
  out.reserve(targets.size());
  const std::size_t n = samples.size();
  std::vector<Point> points(n);
  for (std::size_t i = 0; i < n; ++i) points[i] = samples[i].point();
  const PolyBasis basis = PolyBasis::make(points, degree);
  const std::size_t p = basis.size();
  const auto one_by_one = [&] {
    for (const Point& t : targets) {
      DriftSpec drift;
      drift.rows.reserve(n);
      for (const Point& q : points) drift.rows.push_back(basis.eval(q));
      drift.target = basis.eval(t);
      out.push_back(krige_universal(t, samples, drift, variogram, std::nullopt));
    }
    return out;
  };
  // A lone target, or a system the blocked solves would not speed up.
  if (targets.size() < 2 || n <= kernel::kMaxSamples) return one_by_one();
  DriftSpec drift;  // the rows; the target row only sets the number of functions
  drift.rows.reserve(n);
  for (const Point& q : points) drift.rows.push_back(basis.eval(q));
  drift.target.assign(p, 0.0);
  const std::size_t m = n + p;
  const SharedFactor factor = drift_factor(samples, drift, variogram);
  if (!factor.ok()) {
    for (std::size_t j = 0; j < targets.size(); ++j)
      out.push_back(std::unexpected(EstimError::singular("UK/KED matrix not invertible")));
    return out;
  }
  // The right-hand sides as the columns of the row-major m × k matrix `x`,
  // solved together.
  const std::size_t k = targets.size();
  thread_local std::vector<double> x, scratch, column, b, target_row;
  x.resize(m * k);
  scratch.resize(m * k);
  column.resize(m);
  b.resize(n);
  target_row.resize(p);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < k; ++j) x[i * k + j] = variogram.cov_points(points[i], targets[j]);
  for (std::size_t j = 0; j < k; ++j) {
    basis.eval_into(targets[j], target_row);
    for (std::size_t l = 0; l < p; ++l) x[(n + l) * k + j] = target_row[l];
  }
  factor.solve_columns(x, k, scratch);
  const double c0 = variogram.total_sill();
  for (std::size_t j = 0; j < k; ++j) {
    for (std::size_t i = 0; i < m; ++i) column[i] = x[i * k + j];
    for (std::size_t i = 0; i < n; ++i) b[i] = variogram.cov_points(points[i], targets[j]);
    basis.eval_into(targets[j], target_row);
    out.push_back(drift_estimate(samples, target_row, column, b, c0, std::nullopt));
  }
  return out;
}

EstimResult<Estimate> krige_factorial(const Point& target, std::span<const Sample> samples,
                                      const Variogram& variogram, bool nugget,
                                      std::span<const std::size_t> structures) {
  const std::size_t n = samples.size();
  if (n == 0) return std::unexpected(no_samples());
  const auto model = variogram.structures();

  // The matrix of ordinary kriging: its factor is shared with that path.
  const std::size_t m = n + 1;
  const SharedFactor factor = factor_system(SystemShape::Constrained, variogram, samples, m,
                                            [&](double* a) { fill_system(a, m, samples, variogram); });
  Workspace& ws = thread_workspace();
  ws.ensure_vectors(m, 2 * m);
  double* x = ws.rhs.data();
  double* b = ws.aux.data();
  // Covariance of the chosen component between each sample and the target;
  // the nugget component is correlated only at the target itself.
  for (std::size_t i = 0; i < n; ++i) {
    const double h = variogram.lag(samples[i].point(), target);
    double c = nugget && h <= 0.0 ? variogram.nugget() : 0.0;
    for (std::size_t q : structures)
      if (q < model.size()) c += model[q].sill * (1.0 - variogram::shape(model[q].model, h, model[q].range));
    b[i] = c;
  }
  b[n] = 0.0;  // the component has zero mean: the weights sum to 0
  std::copy(b, b + m, x);
  if (!factor.ok()) return std::unexpected(EstimError::singular("factorial matrix not invertible"));
  factor.solve({x, m}, {b + m, m});

  double component = nugget ? variogram.nugget() : 0.0;
  for (std::size_t q : structures)
    if (q < model.size()) component += model[q].sill;

  Estimate e;
  e.weights.assign(x, x + n);
  e.value = weighted(e.weights, samples);
  e.variance = clamp_variance(component - dot(e.weights.data(), b, n) - x[n]);
  e.n = n;
  e.lagrange = std::numeric_limits<double>::quiet_NaN();
  e.sill = std::numeric_limits<double>::quiet_NaN();
  return e;
}

EstimResult<Estimate> krige_bayesian(const Point& target, std::span<const Sample> samples,
                                     const DriftSpec& drift, const Variogram& variogram,
                                     std::span<const double> prior_mean,
                                     std::span<const double> prior_variance) {
  const std::size_t n = samples.size();
  if (n == 0) return std::unexpected(no_samples());
  const std::size_t p = drift.functions();
  if (p == 0 || prior_mean.size() != p || prior_variance.size() != p)
    return std::unexpected(
        EstimError::invalid_parameters("Bayesian kriging needs a prior of the drift dimension"));
  GRALVEN_TRY(check_drift(drift, n));

  // The covariance matrix alone: its factor is that of simple kriging of
  // the same samples, shared with that path and with the targets that follow.
  const SharedFactor factor = factor_system(SystemShape::Simple, variogram, samples, n,
                                            [&](double* a) { fill_covariances(a, n, samples, variogram); });
  std::vector<double> k(n), scratch(n);
  std::vector<std::size_t> apiv(p);
  for (std::size_t i = 0; i < n; ++i) k[i] = variogram.cov_points(samples[i].point(), target);

  std::vector<double> precision(p);
  for (std::size_t l = 0; l < p; ++l) {
    const double v = prior_variance[l];
    precision[l] = 1.0 / (v > 1e-300 ? v : 1e-300);
  }

  if (!factor.ok()) return std::unexpected(EstimError::singular("Bayesian C not invertible"));

  // H = Fᵀ·K⁻¹ (p × n): K is symmetric, so row l of H solves K·h = F_l.
  std::vector<double> h(p * n);
  for (std::size_t l = 0; l < p; ++l) {
    for (std::size_t j = 0; j < n; ++j) h[l * n + j] = drift.rows[j][l];
    factor.solve({&h[l * n], n}, scratch);
  }
  // Posterior precision A = H·F + P and right-hand side r = P·β₀ + H·z.
  std::vector<double> post(p * p), beta(p);
  for (std::size_t l = 0; l < p; ++l) {
    for (std::size_t c = 0; c < p; ++c) {
      double s = 0.0;
      for (std::size_t j = 0; j < n; ++j) s += h[l * n + j] * drift.rows[j][c];
      post[l * p + c] = s;
    }
    post[l * p + l] += precision[l];
    double s = 0.0;
    for (std::size_t j = 0; j < n; ++j) s += h[l * n + j] * samples[j].value;
    beta[l] = precision[l] * prior_mean[l] + s;
  }
  if (!lu_factor(post, p, apiv, p)) return std::unexpected(EstimError::singular("Bayesian posterior singular"));
  lu_solve(post, p, apiv, beta);

  std::vector<double> w = k;
  factor.solve(w, scratch);

  double value = 0.0;
  for (std::size_t l = 0; l < p; ++l) value += drift.target[l] * beta[l];
  double residual = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double trend = 0.0;
    for (std::size_t l = 0; l < p; ++l) trend += drift.rows[i][l] * beta[l];
    residual += w[i] * (samples[i].value - trend);
  }
  value += residual;

  std::vector<double> cov(p * p), g(p);
  lu_inverse(post, p, apiv, cov);
  for (std::size_t l = 0; l < p; ++l) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += drift.rows[i][l] * w[i];
    g[l] = drift.target[l] - s;
  }
  double gag = 0.0;
  for (std::size_t l = 0; l < p; ++l) gag += g[l] * dot(&cov[l * p], g.data(), p);

  Estimate e;
  e.value = value;
  e.variance = clamp_variance(variogram.total_sill() - dot(k.data(), w.data(), n) + gag);
  e.weights = std::move(w);
  e.n = n;
  e.lagrange = std::numeric_limits<double>::quiet_NaN();
  e.sill = std::numeric_limits<double>::quiet_NaN();
  return e;
}

}  // namespace gralven::estimation
