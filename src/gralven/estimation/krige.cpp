/*
 * Estimates values at points by kriging: simple, ordinary and indicator kriging, kriging with
 * drift functions, factorial kriging and Bayesian kriging. Each method fills a row-major matrix,
 * gets its factor from `factor_system`, writes a right-hand side from the covariances between
 * samples and target, solves in place and turns the solution into a value and a variance. The
 * single-target functions keep these vectors in the thread's workspace or in local vectors. Their
 * counterparts for several targets over one sample list factorise once and hand `solve_window` two
 * callbacks, one that fills a right-hand side and one that appends the finished estimate. `krige`
 * asks the small-system kernel first and builds a general system only if the kernel declines.
 * Failures come back as error values, so a list of targets still yields one result per target.
 */
#include "gralven/estimation/krige.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "gralven/estimation/kernel.h"
#include "gralven/estimation/krige_internal.h"
#include "gralven/estimation/krige_windows.h"
#include "gralven/estimation/kriging_algebra_reuse.h"
#include "gralven/util/result.h"

namespace gralven::estimation {

namespace {

using variogram::Variogram;

EstimError no_samples() { return EstimError::insufficient_data("no samples"); }

}  // namespace

// The sample covariances into the top-left n × n block of the row-major m × m
// matrix `a`, measurement-error variances on the diagonal.
void fill_covariances(double* a, std::size_t m, std::span<const Sample> samples,
                      const variogram::Variogram& v) {
  // The row stride is m, not n, so a caller's border columns stay untouched. With n = 2 and m = 3
  // the entries written are 0, 1, 3 and 4; entries 2, 5, 6, 7 and 8 are left for the border.
  const std::size_t n = samples.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Point pi = samples[i].point();
    for (std::size_t j = 0; j < i; ++j) {
      const double c = v.cov_points(pi, samples[j].point());
      a[i * m + j] = c;
      a[j * m + i] = c;
    }
    // The error variance enters the matrix here but is not added to any right-hand side. A sample
    // with a positive error variance is therefore smoothed: an estimate at its own location need
    // not return its value.
    a[i * m + i] = v.cov_points(pi, pi) + samples[i].error_variance;
  }
}

// The matrix of point kriging: the covariances, then the unbiasedness border
// when the system is m = n + 1 large.
void fill_system(double* a, std::size_t m, std::span<const Sample> samples, const variogram::Variogram& v) {
  const std::size_t n = samples.size();
  fill_covariances(a, m, samples, v);
  // For n = 2 and m = 3 the ones go to entries 6, 7, 2 and 5 and the zero to entry 8. Together
  // with the covariances this writes every entry of the matrix, so the buffer needs no clearing
  // beforehand. That holds for m = n and m = n + 1; wider borders are the work of fill_border.
  if (m > n) {
    for (std::size_t j = 0; j < n; ++j) {
      a[n * m + j] = 1.0;
      a[j * m + n] = 1.0;
    }
    a[n * m + n] = 0.0;
  }
}

// Weights and samples must be in the same order, with at least one weight per sample.
// `kernel::krige_lanes` forms the same three sums in its own code and promises answers equal bit
// for bit, so a change to the arithmetic or the order of addition here has to be made there as
// well.
double kriged_value(const Kind& kind, std::span<const double> w, std::span<const Sample> samples) {
  const std::size_t n = samples.size();
  double s = 0.0;
  switch (kind.tag()) {
    case Kind::Simple: {
      // Deviations from the mean are weighted, so whatever the weights lack to 1 falls to the
      // mean. With mean 10, weights 0.5 and 0.2 and values 12 and 9, s is 0.5·2 − 0.2·1 = 0.8 and
      // the result is 10.8.
      const double mean = kind.mean();
      for (std::size_t i = 0; i < n; ++i) s += w[i] * (samples[i].value - mean);
      return mean + s;
    }
    case Kind::Ordinary:
      for (std::size_t i = 0; i < n; ++i) s += w[i] * samples[i].value;
      return s;
    case Kind::Indicator:
      // Kriging weights can be negative, so this sum can leave the range of a probability: weights
      // 1.2 and −0.2 on indicators 1 and 0 give 1.2. That is why it passes through `clamp_unit`.
      for (std::size_t i = 0; i < n; ++i) s += w[i] * indicator_of(kind.threshold(), samples[i].value);
      return clamp_unit(s);
  }
  // Reached only with a tag outside the three cases, when s is still 0.
  return s;
}

// Here `x` is the solved system: n weights, followed by the multiplier if the system was
// constrained. Its length alone tells the two apart, so a simple system must be passed with
// exactly n entries. `b` is the right-hand side as it was before the in-place solve.
Estimate point_estimate(const Kind& kind, std::span<const Sample> samples, std::span<const double> x,
                        std::span<const double> b, double c0) {
  const std::size_t n = samples.size();
  Estimate e;
  e.weights.assign(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n));
  const double mu = x.size() > n ? x[n] : 0.0;
  e.value = kriged_value(kind, e.weights, samples);
  double wb = 0.0;
  for (std::size_t i = 0; i < n; ++i) wb += e.weights[i] * b[i];
  // The multiplier is subtracted because the system solved is K·w + mu = b. One sample with
  // covariance 0.6 to the target and c0 = 1 has w = 1 in ordinary kriging, hence mu = 0.6 − 1 =
  // −0.4 and a variance of 1 − 0.6 + 0.4 = 0.8.
  e.variance = clamp_variance(c0 - wb - mu);
  e.n = n;
  e.lagrange = mu;
  e.sill = c0;
  return e;
}

namespace {

// The border of the drift functions and a zero corner.
void fill_border(double* a, std::size_t n, std::size_t p, const DriftSpec& drift) {
  // Each drift value is written twice to keep the matrix symmetric. With n = 3 and p = 2 (m = 5),
  // function 0 at sample 1 goes to entries 1·5 + 3 = 8 and 3·5 + 1 = 16. Values of a row past the
  // first p are not read.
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

// The factor of the system bordered by the drift functions of `drift`
// (rows checked): the drift rows are part of each sample's key, so targets
// that share the samples and their drift values share the factor.
SharedFactor drift_factor(std::span<const Sample> samples, const DriftSpec& drift,
                          const Variogram& variogram) {
  // The p drift values of each sample are flattened into one n × p array for the key. Copying p
  // values from each row is valid only because check_drift has refused shorter rows, so that check
  // has to come before this call.
  const std::size_t n = samples.size();
  const std::size_t p = drift.functions();
  const std::size_t m = n + p;
  thread_local std::vector<double> drift_rows, keys;
  drift_rows.resize(n * p);
  for (std::size_t i = 0; i < n; ++i) std::copy_n(drift.rows[i].begin(), p, drift_rows.data() + i * p);
  SystemKey key;
  key.shape = SystemShape::Drift;
  key.variogram = &variogram;
  // `sample_keys` fills `keys`, so `key.rows` is set after it. The drift values have to be part of
  // the key: the same samples with another external drift give a different matrix.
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
  // `x` must hold n + p entries, in the order of the matrix: weights first, then the multipliers
  // in the order of the drift functions.
  const std::size_t n = samples.size();
  const std::size_t p = target_row.size();
  Estimate e;
  e.weights.assign(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n));
  const double wk = dot(e.weights.data(), b.data(), n);
  if (p > 0) {
    double lagrange = 0.0;
    // With several constraints the single multiplier of ordinary kriging becomes the sum of the
    // multipliers times the target's drift values. With one function that is 1 everywhere it
    // reduces to x[n].
    for (std::size_t l = 0; l < p; ++l) lagrange += x[n + l] * target_row[l];
    e.value = weighted(e.weights, samples);
    e.variance = clamp_variance(c0 - wk - lagrange);
    e.lagrange = lagrange;
  } else {
    // The mean is dereferenced unchecked. `krige_universal` refuses p = 0 without a mean before it
    // gets here, while drift_targets passes no mean and so relies on having at least one drift
    // function.
    e.value = simple_value(*mean, e.weights, samples);
    e.variance = clamp_variance(c0 - wk);
    e.lagrange = 0.0;
  }
  e.n = n;
  e.sill = c0;
  return e;
}

// Code further on indexes the rows up to p without looking at their length. A longer row passes,
// and its surplus values are ignored; a shorter one, or a number of rows other than n, is an
// error.
EstimResult<void> check_drift(const DriftSpec& drift, std::size_t n) {
  if (drift.rows.size() != n) return std::unexpected(EstimError::invalid_parameters("drift/sample length mismatch"));
  const std::size_t p = drift.functions();
  for (const auto& row : drift.rows)
    if (row.size() < p)
      return std::unexpected(EstimError::invalid_parameters("drift row shorter than the target row"));
  return {};
}


// More drift terms than samples: the bordered system has no solution, though
// round-off may leave every pivot of its elimination non-zero, so it is
// refused before it is factorised, as a singular system.
EstimError more_terms_than_samples() { return EstimError::singular("UK/KED matrix not invertible"); }

// The same error for every target.
std::vector<EstimResult<Estimate>> failed(std::size_t k, const EstimError& error) {
  // The list keeps one entry per target even when the failure is common to all, so callers can go
  // on matching results to targets by position.
  std::vector<EstimResult<Estimate>> out;
  out.reserve(k);
  for (std::size_t j = 0; j < k; ++j) out.push_back(std::unexpected(error));
  return out;
}

std::vector<Point> points_of(std::span<const Sample> samples) {
  std::vector<Point> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) out[i] = samples[i].point();
  return out;
}

// Kriging with the drift rows of `drift` (checked, `drift.target` sized p)
// of several targets, `target_row(j, row)` writing target j's p values: the
// bordered system factorised once and solved for the targets together.
std::vector<EstimResult<Estimate>> drift_targets(std::span<const Point> targets,
                                                 std::span<const Sample> samples, const DriftSpec& drift,
                                                 util::FunctionRef<void(std::size_t, std::span<double>)> target_row,
                                                 const Variogram& variogram) {
  const std::size_t n = samples.size();
  const std::size_t p = drift.functions();
  const std::size_t m = n + p;
  if (p > n) return failed(targets.size(), more_terms_than_samples());
  const SharedFactor factor = drift_factor(samples, drift, variogram);
  if (!factor.ok()) return failed(targets.size(), EstimError::singular("UK/KED matrix not invertible"));
  std::vector<EstimResult<Estimate>> out;
  out.reserve(targets.size());
  // One row per target, sized up front: the row written while the right-hand side is formed is
  // read again when that target's estimate is made, and targets solved together must not overwrite
  // each other's.
  std::vector<double> rows(targets.size() * p);
  const double c0 = variogram.total_sill();
  // The second callback appends its result, so the output matches the targets only if
  // `solve_window` delivers the solutions once each and in target order. The same holds for every
  // other use of it below.
  solve_window(
      factor, m, targets.size(),
      [&](std::size_t j, std::span<double> b) {
        for (std::size_t i = 0; i < n; ++i) b[i] = variogram.cov_points(samples[i].point(), targets[j]);
        const std::span<double> row(rows.data() + j * p, p);
        target_row(j, row);
        // The right-hand side ends with the target's drift values, which makes the weighted drift
        // values of the samples reproduce those of the target.
        std::copy(row.begin(), row.end(), b.begin() + static_cast<std::ptrdiff_t>(n));
      },
      [&](std::size_t j, std::span<const double> x, std::span<const double> b) {
        out.push_back(drift_estimate(samples, {rows.data() + j * p, p}, x, b.first(n), c0, std::nullopt));
      });
  return out;
}

// ---- factorial kriging -------------------------------------------------------------------

// The covariance of the chosen component between each sample and the target
// into b[0..n), and b[n] = 0: the component has zero mean, so the weights
// sum to 0. The nugget component is correlated only at the target itself.
void factorial_rhs(const Point& target, std::span<const Sample> samples, const Variogram& variogram,
                   bool nugget, std::span<const std::size_t> structures, double* b) {
  // `b` needs room for n + 1 entries. An index past the model's last structure is skipped, and an
  // index listed twice is counted twice. A structure of sill 2 whose shape is 0.25 at lag h
  // contributes 2·(1 − 0.25) = 1.5.
  const auto model = variogram.structures();
  const std::size_t n = samples.size();
  for (std::size_t i = 0; i < n; ++i) {
    const double h = variogram.lag(samples[i].point(), target);
    double c = nugget && h <= 0.0 ? variogram.nugget() : 0.0;
    for (std::size_t q : structures)
      if (q < model.size()) c += model[q].sill * (1.0 - variogram::shape(model[q].model, h, model[q].range));
    b[i] = c;
  }
  b[n] = 0.0;
}

// The sill of the chosen component.
double factorial_sill(const Variogram& variogram, bool nugget, std::span<const std::size_t> structures) {
  // The choice of terms has to mirror factorial_rhs, skipped and repeated indices included.
  // Otherwise the variance would subtract the covariances of one component from the sill of
  // another.
  const auto model = variogram.structures();
  double component = nugget ? variogram.nugget() : 0.0;
  for (std::size_t q : structures)
    if (q < model.size()) component += model[q].sill;
  return component;
}

// As the weights sum to 0, the value is a deviation and not a level: adding 5 to every sample
// leaves it unchanged. The multiplier x[n] goes into the variance but is not reported. `lagrange`
// and `sill` are NaN, which compares unequal even to itself, so readers must test for it with
// isnan.
Estimate factorial_estimate(std::span<const Sample> samples, std::span<const double> x,
                            std::span<const double> b, double component) {
  const std::size_t n = samples.size();
  Estimate e;
  e.weights.assign(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n));
  e.value = weighted(e.weights, samples);
  e.variance = clamp_variance(component - dot(e.weights.data(), b.data(), n) - x[n]);
  e.n = n;
  e.lagrange = std::numeric_limits<double>::quiet_NaN();
  e.sill = std::numeric_limits<double>::quiet_NaN();
  return e;
}

// The matrix of ordinary kriging: the factor of factorial kriging is shared
// with that path.
SharedFactor constrained_factor(std::span<const Sample> samples, const Variogram& variogram) {
  // The matrix holds the covariances of the full model, not those of the chosen component. The
  // component appears only in the right-hand side, which is why the factor can be shared whichever
  // structures are asked for.
  const std::size_t m = samples.size() + 1;
  return factor_system(SystemShape::Constrained, variogram, samples, m,
                       [&](double* a) { fill_system(a, m, samples, variogram); });
}

// ---- Bayesian kriging --------------------------------------------------------------------

// What Bayesian kriging of a sample set shares between its targets: the
// posterior drift coefficients and their covariance.
struct Posterior {
  std::vector<double> beta;  // p
  std::vector<double> cov;   // p × p, row-major
};

// Both prior lists are indexed up to p in posterior() without a further check, so their lengths
// must equal p exactly. An empty drift is refused too.
EstimResult<void> check_prior(std::size_t p, std::span<const double> prior_mean,
                              std::span<const double> prior_variance) {
  if (p == 0 || prior_mean.size() != p || prior_variance.size() != p)
    return std::unexpected(
        EstimError::invalid_parameters("Bayesian kriging needs a prior of the drift dimension"));
  return {};
}

// The covariance matrix alone: its factor is that of simple kriging of the
// same samples, shared with that path and with the targets that follow.
SharedFactor covariance_factor(std::span<const Sample> samples, const Variogram& variogram) {
  // There is no border, so m = n. `krige` with an unconstrained kind fills the same matrix under
  // the same shape, and the two fills must stay equal for the sharing to hold.
  const std::size_t n = samples.size();
  return factor_system(SystemShape::Simple, variogram, samples, n,
                       [&](double* a) { fill_covariances(a, n, samples, variogram); });
}

// The posterior of the drift coefficients given the samples, their drift
// rows and the factor of their covariances (ok()).
EstimResult<Posterior> posterior(const SharedFactor& factor, std::span<const Sample> samples,
                                 const DriftSpec& drift, std::span<const double> prior_mean,
                                 std::span<const double> prior_variance) {
  // The prior treats the coefficients as independent: one mean and one variance each, with no
  // covariances between them.
  const std::size_t n = samples.size();
  const std::size_t p = drift.functions();
  std::vector<double> precision(p), scratch(n);
  for (std::size_t l = 0; l < p; ++l) {
    const double v = prior_variance[l];
    // A variance of 4 becomes a precision of 0.25. A variance that is zero, negative or NaN fails
    // the comparison and becomes the floor, giving a precision near 1e300 instead of a division by
    // zero. A very large variance gives a precision near 0 and leaves the coefficient to the data.
    precision[l] = 1.0 / (v > 1e-300 ? v : 1e-300);
  }
  // H = Fᵀ·K⁻¹ (p × n): K is symmetric, so row l of H solves K·h = F_l.
  std::vector<double> h(p * n);
  for (std::size_t l = 0; l < p; ++l) {
    for (std::size_t j = 0; j < n; ++j) h[l * n + j] = drift.rows[j][l];
    // The solve works in place: row l goes in holding drift function l at the samples and comes
    // out as row l of H. This takes p solves with the existing factor and needs no inverse of K.
    factor.solve({&h[l * n], n}, scratch);
  }
  // Posterior precision A = H·F + P and right-hand side r = P·β₀ + H·z.
  Posterior out;
  std::vector<double> post(p * p);
  std::vector<std::size_t> apiv(p);
  out.beta.resize(p);
  for (std::size_t l = 0; l < p; ++l) {
    for (std::size_t c = 0; c < p; ++c) {
      double s = 0.0;
      for (std::size_t j = 0; j < n; ++j) s += h[l * n + j] * drift.rows[j][c];
      post[l * p + c] = s;
    }
    post[l * p + l] += precision[l];
    double s = 0.0;
    for (std::size_t j = 0; j < n; ++j) s += h[l * n + j] * samples[j].value;
    // For now `beta` holds the right-hand side r; it becomes the posterior mean only after the
    // solve below.
    out.beta[l] = precision[l] * prior_mean[l] + s;
  }
  // From here on `post` holds the LU factor, not the precision matrix. The solve and the inverse
  // both read that factor and its pivots, so the factorisation has to come first. The inverse of
  // the posterior precision is the posterior covariance.
  if (!lu_factor(post, p, apiv, p)) return std::unexpected(EstimError::singular("Bayesian posterior singular"));
  lu_solve(post, p, apiv, out.beta);
  out.cov.resize(p * p);
  lu_inverse(post, p, apiv, out.cov);
  return out;
}

// The estimate at a target of drift row `target_row` from the simple
// kriging weights `w` of its covariances `k`.
Estimate bayesian_estimate(std::span<const Sample> samples, const DriftSpec& drift,
                           std::span<const double> target_row, const Posterior& post,
                           std::span<const double> k, std::span<const double> w, double c0) {
  // The value is the posterior drift at the target plus simple kriging of the residuals, that is,
  // of each sample's value less the posterior drift at that sample.
  const std::size_t n = samples.size();
  const std::size_t p = target_row.size();
  double value = 0.0;
  for (std::size_t l = 0; l < p; ++l) value += target_row[l] * post.beta[l];
  double residual = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double trend = 0.0;
    for (std::size_t l = 0; l < p; ++l) trend += drift.rows[i][l] * post.beta[l];
    residual += w[i] * (samples[i].value - trend);
  }
  value += residual;

  // Scratch kept between calls on the same thread. Every entry is overwritten before it is read,
  // so nothing carries over from the previous target.
  thread_local std::vector<double> g;
  g.resize(p);
  for (std::size_t l = 0; l < p; ++l) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += drift.rows[i][l] * w[i];
    // g is the part of the target's drift that the weights fail to reproduce, and the uncertainty
    // of the coefficients adds gᵀ·cov·g to the variance. With a constant drift of 1, weights that
    // sum to 0.7 and a posterior variance of 4, g is 0.3 and the addition is 0.3·4·0.3 = 0.36.
    g[l] = target_row[l] - s;
  }
  double gag = 0.0;
  for (std::size_t l = 0; l < p; ++l) gag += g[l] * dot(&post.cov[l * p], g.data(), p);

  Estimate e;
  e.value = value;
  e.variance = clamp_variance(c0 - dot(k.data(), w.data(), n) + gag);
  e.weights.assign(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(n));
  e.n = n;
  e.lagrange = std::numeric_limits<double>::quiet_NaN();
  e.sill = std::numeric_limits<double>::quiet_NaN();
  return e;
}

}  // namespace

EstimResult<Estimate> krige(const Kind& kind, const Point& target, std::span<const Sample> samples,
                            const Variogram& variogram) {
  // Any answer from the kernel is final, also when it holds an error; only an empty optional leads
  // on to the general system. What gets past this line is an empty sample list, more than 64
  // samples or a model that is not stationary.
  if (auto fast = kernel::krige(kind, target, samples, variogram)) return std::move(*fast);
  const std::size_t n = samples.size();
  if (n == 0) return std::unexpected(no_samples());

  const std::size_t m = kind.constrained() ? n + 1 : n;
  const SharedFactor factor = factor_system(
      kind.constrained() ? SystemShape::Constrained : SystemShape::Simple, variogram, samples, m,
      [&](double* a) { fill_system(a, m, samples, variogram); });
  if (!factor.ok()) return std::unexpected(EstimError::singular("kriging matrix not invertible"));
  Workspace& ws = thread_workspace();
  // `aux` is twice the system's size: its first half keeps the right-hand side, its second half is
  // scratch for the solve. The copy in `x` is overwritten by the solution, while the variance
  // still needs the original covariances. The pointers are taken after the sizing, since growing
  // the vectors could move them.
  ws.ensure_vectors(m, 2 * m);
  double* x = ws.rhs.data();
  double* b = ws.aux.data();
  for (std::size_t i = 0; i < n; ++i) b[i] = variogram.cov_points(samples[i].point(), target);
  if (m > n) b[n] = 1.0;
  std::copy(b, b + m, x);
  factor.solve({x, m}, {b + m, m});

  return point_estimate(kind, samples, {x, m}, {b, n}, variogram.total_sill());
}

// Each target has its own samples. Targets with equally many samples go through the vector lanes
// together, the others through `krige`. If `local` is given it needs an entry for each target.
// Without `weights` the estimates solved in lanes have no weights, but those from the one-target
// path still carry theirs.
std::vector<EstimResult<Estimate>> krige_each(const Kind& kind, std::span<const Point> targets,
                                              std::span<const std::span<const Sample>> samples,
                                              const Variogram& variogram, bool weights,
                                              std::span<const variogram::Anisotropy> local) {
  const std::size_t count = std::min(targets.size(), samples.size());
  const bool each = !local.empty();
  std::vector<variogram::Anisotropy> group_local;
  std::vector<EstimResult<Estimate>> out(count);
  // Below this many targets of one size the lanes left idle cost more than
  // the one-target path.
  constexpr std::size_t kFewest = 3;
  std::vector<std::size_t> order;
  if (variogram.is_stationary()) {
    // Targets grouped by their sample count, each group in target order.
    order.reserve(count);
    // Targets with no samples or too many are left out here and reach `krige` in the last loop.
    // For sample counts 5, 3, 5, 5, 0, 3 the sorted order is 1, 5, 0, 2, 3. The two targets with 3
    // samples are too few for a group, targets 0, 2 and 3 share the lanes, and target 4 gets the
    // error for missing samples.
    for (std::size_t j = 0; j < count; ++j) {
      const std::size_t n = samples[j].size();
      if (n >= 1 && n <= kernel::kMaxSamples) order.push_back(j);
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t p, std::size_t q) {
      return samples[p].size() < samples[q].size();
    });
  }
  std::vector<bool> done(count, false);
  std::vector<Point> group_targets;
  std::vector<std::span<const Sample>> group_samples;
  std::vector<EstimResult<Estimate>> group_out;
  for (std::size_t from = 0; from < order.size();) {
    std::size_t to = from + 1;
    while (to < order.size() && samples[order[to]].size() == samples[order[from]].size()) ++to;
    if (to - from >= kFewest) {
      group_targets.clear();
      group_samples.clear();
      group_local.clear();
      for (std::size_t q = from; q < to; ++q) {
        group_targets.push_back(targets[order[q]]);
        group_samples.push_back(samples[order[q]]);
        // Without local anisotropies this list stays empty, which `krige_lanes` takes to mean that
        // the variogram's own applies.
        if (each) group_local.push_back(local[order[q]]);
      }
      // The lanes write by index, so the output must already have its full length.
      group_out.assign(to - from, EstimResult<Estimate>{});
      kernel::krige_lanes(kind, group_targets, group_samples, variogram, group_out, weights, group_local);
      for (std::size_t q = from; q < to; ++q) {
        // Position q − from in the group goes back to the target's original index, which undoes
        // the sort.
        out[order[q]] = std::move(group_out[q - from]);
        done[order[q]] = true;
      }
    }
    from = to;
  }
  for (std::size_t j = 0; j < count; ++j)
    if (!done[j])
      out[j] = each ? krige(kind, targets[j], samples[j], variogram.with_anisotropy(local[j]))
                    : krige(kind, targets[j], samples[j], variogram);
  return out;
}

std::vector<EstimResult<Estimate>> krige_targets(const Kind& kind, std::span<const Point> targets,
                                                 std::span<const Sample> samples,
                                                 const Variogram& variogram) {
  std::vector<EstimResult<Estimate>> out;
  out.reserve(targets.size());
  const std::size_t n = samples.size();
  // Systems the fast path takes, and a lone target, are solved one by one.
  if (targets.size() < 2 || n <= kernel::kMaxSamples) {
    // A call with no samples takes this branch as well, so every target gets the error that
    // `krige` returns. Below it n is greater than 64.
    for (const Point& t : targets) out.push_back(krige(kind, t, samples, variogram));
    return out;
  }
  const std::size_t m = kind.constrained() ? n + 1 : n;
  const SharedFactor factor = factor_system(
      kind.constrained() ? SystemShape::Constrained : SystemShape::Simple, variogram, samples, m,
      [&](double* a) { fill_system(a, m, samples, variogram); });
  if (!factor.ok()) return failed(targets.size(), EstimError::singular("kriging matrix not invertible"));
  const double c0 = variogram.total_sill();
  solve_window(
      factor, m, targets.size(),
      [&](std::size_t j, std::span<double> b) {
        for (std::size_t i = 0; i < n; ++i) b[i] = variogram.cov_points(samples[i].point(), targets[j]);
        if (m > n) b[n] = 1.0;
      },
      [&](std::size_t, std::span<const double> x, std::span<const double> b) {
        out.push_back(point_estimate(kind, samples, x, b.first(n), c0));
      });
  return out;
}

// Without drift functions this is simple kriging about `mean`; with them `mean` is ignored. The
// drift rows are checked before the factor is built, because building its key already reads them.
EstimResult<Estimate> krige_universal(const Point& target, std::span<const Sample> samples,
                                      const DriftSpec& drift, const Variogram& variogram,
                                      std::optional<double> mean) {
  const std::size_t n = samples.size();
  if (n == 0) return std::unexpected(no_samples());
  GRALVEN_TRY(check_drift(drift, n));
  const std::size_t p = drift.functions();
  if (p == 0 && !mean)
    return std::unexpected(EstimError::invalid_parameters("simple kriging needs a known mean"));
  if (p > n) return std::unexpected(more_terms_than_samples());

  const std::size_t m = n + p;
  const SharedFactor factor = drift_factor(samples, drift, variogram);
  if (!factor.ok())
    return std::unexpected(EstimError::singular(p > 0 ? "UK/KED matrix not invertible" : "SK matrix not invertible"));
  Workspace& ws = thread_workspace();
  ws.ensure_vectors(m, 2 * m);
  double* x = ws.rhs.data();
  double* b = ws.aux.data();
  for (std::size_t i = 0; i < n; ++i) b[i] = variogram.cov_points(samples[i].point(), target);
  // The target's drift values follow the n covariances, in the order of the border columns set by
  // fill_border.
  for (std::size_t l = 0; l < p; ++l) b[n + l] = drift.target[l];
  std::copy(b, b + m, x);
  factor.solve({x, m}, {b + m, m});

  return drift_estimate(samples, drift.target, {x, m}, {b, n}, variogram.total_sill(), mean);
}

std::vector<EstimResult<Estimate>> krige_universal_targets(std::span<const Point> targets,
                                                           std::span<const Sample> samples,
                                                           unsigned degree, const Variogram& variogram) {
  const std::size_t n = samples.size();
  const std::vector<Point> points = points_of(samples);
  const PolyBasis basis = PolyBasis::make(points, degree);
  // A lone target, or a system the blocked solves would not speed up.
  if (targets.size() < 2 || n <= kernel::kMaxSamples) {
    std::vector<EstimResult<Estimate>> out;
    out.reserve(targets.size());
    for (const Point& t : targets)
      out.push_back(krige_universal(t, samples, DriftSpec::polynomial(points, t, degree), variogram,
                                    std::nullopt));
    return out;
  }
  DriftSpec drift;  // the rows; the target row only sets the number of functions
  drift.rows.reserve(n);
  // The same basis evaluates the samples here and the targets below. A basis built from other
  // points could express the functions differently, and the constraints would then no longer
  // match.
  for (const Point& q : points) drift.rows.push_back(basis.eval(q));
  drift.target.assign(basis.size(), 0.0);
  return drift_targets(
      targets, samples, drift, [&](std::size_t j, std::span<double> row) { basis.eval_into(targets[j], row); },
      variogram);
}

std::vector<EstimResult<Estimate>> krige_external_targets(std::span<const Point> targets,
                                                          std::span<const Sample> samples,
                                                          unsigned degree,
                                                          std::span<const std::vector<double>> sample_rows,
                                                          std::span<const std::vector<double>> target_rows,
                                                          const Variogram& variogram) {
  const std::size_t n = samples.size();
  const std::size_t k = targets.size();
  const std::vector<Point> points = points_of(samples);
  const auto one_by_one = [&] {
    std::vector<EstimResult<Estimate>> out;
    out.reserve(k);
    for (std::size_t j = 0; j < k; ++j) {
      // A target without a row of its own gets an empty one, so a list that is too short is not
      // read past its end.
      const std::span<const double> row =
          j < target_rows.size() ? std::span<const double>(target_rows[j]) : std::span<const double>();
      out.push_back(krige_universal(
          targets[j], samples,
          DriftSpec::with_external(DriftSpec::polynomial(points, targets[j], degree), sample_rows, row),
          variogram, std::nullopt));
    }
    return out;
  };
  // A lone target, or rows whose lengths differ between the targets: one by
  // one, where each is checked on its own.
  bool same = target_rows.size() == k && sample_rows.size() == n;
  for (std::size_t j = 1; same && j < k; ++j) same = target_rows[j].size() == target_rows[0].size();
  // An empty target list also leaves here, so target_rows[0] exists further down.
  if (k < 2 || n == 0 || !same) return one_by_one();
  const PolyBasis basis = PolyBasis::make(points, degree);
  const std::size_t q = basis.size();
  DriftSpec drift;
  drift.rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<double> row = basis.eval(points[i]);
    // The polynomial terms come first, then the external values. The callback below splits the
    // target's row at q in the same order; the two must agree or each constraint would pair
    // unrelated functions.
    row.insert(row.end(), sample_rows[i].begin(), sample_rows[i].end());
    drift.rows.push_back(std::move(row));
  }
  drift.target.assign(q + target_rows[0].size(), 0.0);
  // Since all target rows have equal length, one check serves for all. A sample row with fewer
  // external values than the targets have fails every target, whereas surplus values are ignored.
  if (auto checked = check_drift(drift, n); !checked) return failed(k, checked.error());
  return drift_targets(
      targets, samples, drift,
      [&](std::size_t j, std::span<double> row) {
        basis.eval_into(targets[j], row.first(q));
        std::copy(target_rows[j].begin(), target_rows[j].end(), row.begin() + static_cast<std::ptrdiff_t>(q));
      },
      variogram);
}

EstimResult<Estimate> krige_factorial(const Point& target, std::span<const Sample> samples,
                                      const Variogram& variogram, bool nugget,
                                      std::span<const std::size_t> structures) {
  const std::size_t n = samples.size();
  if (n == 0) return std::unexpected(no_samples());
  const std::size_t m = n + 1;
  // The factor does not depend on the target or on the chosen component, so repeated calls over
  // the same samples differ only in their right-hand side and sill.
  const SharedFactor factor = constrained_factor(samples, variogram);
  Workspace& ws = thread_workspace();
  ws.ensure_vectors(m, 2 * m);
  double* x = ws.rhs.data();
  double* b = ws.aux.data();
  factorial_rhs(target, samples, variogram, nugget, structures, b);
  std::copy(b, b + m, x);
  if (!factor.ok()) return std::unexpected(EstimError::singular("factorial matrix not invertible"));
  factor.solve({x, m}, {b + m, m});
  return factorial_estimate(samples, {x, m}, {b, n}, factorial_sill(variogram, nugget, structures));
}

std::vector<EstimResult<Estimate>> krige_factorial_targets(std::span<const Point> targets,
                                                           std::span<const Sample> samples,
                                                           const Variogram& variogram, bool nugget,
                                                           std::span<const std::size_t> structures) {
  const std::size_t n = samples.size();
  if (targets.size() < 2 || n == 0) {
    std::vector<EstimResult<Estimate>> out;
    out.reserve(targets.size());
    for (const Point& t : targets) out.push_back(krige_factorial(t, samples, variogram, nugget, structures));
    return out;
  }
  const SharedFactor factor = constrained_factor(samples, variogram);
  if (!factor.ok()) return failed(targets.size(), EstimError::singular("factorial matrix not invertible"));
  // The sill is the same for all targets and is therefore computed once, outside the callbacks.
  const double component = factorial_sill(variogram, nugget, structures);
  std::vector<EstimResult<Estimate>> out;
  out.reserve(targets.size());
  solve_window(
      factor, n + 1, targets.size(),
      [&](std::size_t j, std::span<double> b) {
        factorial_rhs(targets[j], samples, variogram, nugget, structures, b.data());
      },
      [&](std::size_t, std::span<const double> x, std::span<const double> b) {
        out.push_back(factorial_estimate(samples, x, b, component));
      });
  return out;
}

EstimResult<Estimate> krige_bayesian(const Point& target, std::span<const Sample> samples,
                                     const DriftSpec& drift, const Variogram& variogram,
                                     std::span<const double> prior_mean,
                                     std::span<const double> prior_variance) {
  const std::size_t n = samples.size();
  if (n == 0) return std::unexpected(no_samples());
  // Unlike `krige_universal`, this does not refuse more drift functions than samples: the prior
  // precisions on the diagonal can settle coefficients that the samples alone leave open.
  GRALVEN_TRY(check_prior(drift.functions(), prior_mean, prior_variance));
  GRALVEN_TRY(check_drift(drift, n));
  const SharedFactor factor = covariance_factor(samples, variogram);
  if (!factor.ok()) return std::unexpected(EstimError::singular("Bayesian C not invertible"));
  GRALVEN_ASSIGN_OR_RETURN(const Posterior post, posterior(factor, samples, drift, prior_mean, prior_variance));
  std::vector<double> k(n), w(n), scratch(n);
  for (std::size_t i = 0; i < n; ++i) k[i] = variogram.cov_points(samples[i].point(), target);
  // The solve replaces `w` by the simple kriging weights, while `k` keeps the covariances that the
  // variance needs.
  w = k;
  factor.solve(w, scratch);
  return bayesian_estimate(samples, drift, drift.target, post, k, w, variogram.total_sill());
}

std::vector<EstimResult<Estimate>> krige_bayesian_targets(std::span<const Point> targets,
                                                          std::span<const Sample> samples,
                                                          unsigned degree, const Variogram& variogram,
                                                          std::span<const double> prior_mean,
                                                          std::span<const double> prior_variance) {
  const std::size_t n = samples.size();
  const std::vector<Point> points = points_of(samples);
  if (targets.size() < 2 || n == 0) {
    std::vector<EstimResult<Estimate>> out;
    out.reserve(targets.size());
    for (const Point& t : targets)
      out.push_back(krige_bayesian(t, samples, DriftSpec::polynomial(points, t, degree), variogram,
                                   prior_mean, prior_variance));
    return out;
  }
  const PolyBasis basis = PolyBasis::make(points, degree);
  const std::size_t p = basis.size();
  if (auto checked = check_prior(p, prior_mean, prior_variance); !checked)
    return failed(targets.size(), checked.error());
  DriftSpec drift;  // the rows; the target row only sets the number of functions
  drift.rows.reserve(n);
  for (const Point& q : points) drift.rows.push_back(basis.eval(q));
  drift.target.assign(p, 0.0);
  const SharedFactor factor = covariance_factor(samples, variogram);
  if (!factor.ok()) return failed(targets.size(), EstimError::singular("Bayesian C not invertible"));
  // The posterior depends on the samples and the prior but not on the target, so a single one
  // serves the whole list.
  auto post = posterior(factor, samples, drift, prior_mean, prior_variance);
  if (!post) return failed(targets.size(), post.error());
  std::vector<EstimResult<Estimate>> out;
  out.reserve(targets.size());
  std::vector<double> row(p);
  const double c0 = variogram.total_sill();
  solve_window(
      factor, n, targets.size(),
      [&](std::size_t j, std::span<double> b) {
        for (std::size_t i = 0; i < n; ++i) b[i] = variogram.cov_points(points[i], targets[j]);
      },
      [&](std::size_t j, std::span<const double> w, std::span<const double> k) {
        // The target's drift row is not part of this right-hand side, so it is evaluated only now.
        // One buffer is enough, because it is rewritten and used up within the same call.
        basis.eval_into(targets[j], row);
        out.push_back(bayesian_estimate(samples, drift, row, *post, k, w, c0));
      });
  return out;
}

}  // namespace gralven::estimation
