#include "gralven/estimation/disjunctive.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>

#include "gralven/estimation/kriging_algebra_reuse.h"
#include "gralven/transforms/hermite.h"

namespace gralven::estimation {

namespace json = util::json;
namespace hermite = transforms::hermite;

namespace {

// The largest number of matrix values (every degree together) kept for the
// targets that share a neighbour set: 64 MB per thread.
constexpr std::size_t kKeptHermiteValues = std::size_t{1} << 23;

}  // namespace

EstimResult<void> DisjunctiveKriging::check_order(std::uint64_t order) {
  if (order > kMaxOrder)
    return std::unexpected(
        EstimError::invalid_parameters("order must be \u2264 " + std::to_string(kMaxOrder)));
  return {};
}

EstimResult<std::vector<double>> DisjunctiveKriging::factors(
    const Point& target, std::span<const GaussianSample> samples,
    const variogram::Variogram& variogram, std::uint64_t order) {
  const std::size_t n = samples.size();
  if (n == 0) return std::unexpected(EstimError::insufficient_data("no samples"));
  const double sill = variogram.total_sill();
  if (!(sill > 0.0))
    return std::unexpected(EstimError::invalid_parameters("Gaussian variogram sill \u2264 0"));
  if (auto ok = check_order(order); !ok) return std::unexpected(std::move(ok).error());

  std::vector<double> f(static_cast<std::size_t>(order) + 1, 0.0);
  f[0] = 1.0;
  if (order == 0) return f;

  // aux: the correlations R (n × n, filled only when the matrices are
  // built), r (n) and the polynomials of the two latest degrees at every
  // sample (2n), computed once and reused per degree.
  Workspace& ws = thread_workspace();
  const std::size_t degrees = static_cast<std::size_t>(order);
  // The matrices of every degree are kept for the targets that follow when
  // they fit the budget; otherwise each degree is factorised in turn.
  const bool keep = degrees * n * n <= kKeptHermiteValues;
  if (keep)
    ws.ensure_vectors(n, n * n + 4 * n);
  else
    ws.ensure(n, n * n + 4 * n);
  double* corr = ws.aux.data();
  double* corr_target = corr + n * n;
  double* h_prev = corr_target + n;
  double* h_cur = h_prev + n;
  double* scratch = h_cur + n;
  double* w = ws.rhs.data();
  const auto fill_correlations = [&] {
    for (std::size_t i = 0; i < n; ++i) {
      const Point pi = samples[i].point();
      for (std::size_t j = 0; j < n; ++j)
        corr[i * n + j] = variogram.cov_points(pi, samples[j].point()) / sill;
    }
  };
  for (std::size_t i = 0; i < n; ++i) {
    corr_target[i] = variogram.cov_points(samples[i].point(), target) / sill;
    h_prev[i] = 1.0;
    h_cur[i] = -samples[i].value;
  }

  std::optional<SharedFactor> kept;
  if (keep) {
    thread_local std::vector<double> keys;
    keys.resize(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
      keys[3 * i] = samples[i].x;
      keys[3 * i + 1] = samples[i].y;
      keys[3 * i + 2] = samples[i].z;
    }
    SystemKey key;
    key.shape = SystemShape::Hermite;
    key.variogram = &variogram;
    key.width = 3;
    key.rows = keys;
    key.m = n;
    key.count = degrees;
    kept = factor_system(key, [&](std::size_t index, double* a) {
      if (index == 0) fill_correlations();
      const std::size_t k = index + 1;
      for (std::size_t e = 0; e < n * n; ++e) a[e] = hermite::integer_power(corr[e], k);
    });
  } else {
    fill_correlations();
  }

  for (std::size_t k = 1; k <= degrees; ++k) {
    if (k > 1) {
      // The recurrence of hermite::polynomials advanced one degree for all
      // samples at once (same operations, so the same values), which keeps
      // the loop free of allocations.
      const double kf = static_cast<double>(k - 1);
      for (std::size_t i = 0; i < n; ++i) {
        const double next = (-samples[i].value) * h_cur[i] / std::sqrt(kf + 1.0) -
                            std::sqrt(kf / (kf + 1.0)) * h_prev[i];
        h_prev[i] = h_cur[i];
        h_cur[i] = next;
      }
    }
    for (std::size_t i = 0; i < n; ++i) w[i] = hermite::integer_power(corr_target[i], k);
    const auto singular = [&] {
      return std::unexpected(EstimError::singular("DK factor " + std::to_string(k) + " singular"));
    };
    if (kept) {
      if (kept->usable() < k) return singular();
      kept->solve(k - 1, {w, n}, {scratch, n});
    } else {
      double* a = ws.matrix.data();
      for (std::size_t e = 0; e < n * n; ++e) a[e] = hermite::integer_power(corr[e], k);
      if (!lu_factor({a, n * n}, n, ws.pivots, n)) return singular();
      lu_solve({a, n * n}, n, ws.pivots, {w, n});
    }
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += w[i] * h_cur[i];
    f[k] = s;
  }
  return f;
}

double DisjunctiveKriging::grade(std::span<const double> factors) const {
  const std::size_t m = std::min(anam.coefficients.size(), factors.size());
  double s = 0.0;
  for (std::size_t k = 0; k < m; ++k) s += anam.coefficients[k] * factors[k];
  return s;
}

double DisjunctiveKriging::tonnage(std::span<const double> factors, double cutoff) const {
  // The bisection of `forward` would turn NaN into a bound.
  if (std::isnan(cutoff)) return std::numeric_limits<double>::quiet_NaN();
  double yc;
  if (cutoff <= anam.z_min)
    yc = -std::numeric_limits<double>::infinity();
  else if (cutoff >= anam.z_max)
    yc = std::numeric_limits<double>::infinity();
  else
    yc = anam.forward(cutoff);
  double t = 0.0;
  for (std::size_t k = 0; k < factors.size(); ++k)
    t += hermite::upper_tail_integral(k, yc) * factors[k];
  // Lower bound first; a NaN sum stays NaN.
  return clamp_unit(t);
}

void write_json(json::Writer& w, const DisjunctiveKriging& dk) {
  w.begin_object().field("anam", dk.anam).end_object();
}

json::Expected<void> read_json(const json::Value& v, DisjunctiveKriging& dk) {
  DisjunctiveKriging read;
  auto r = json::record(v, "DisjunctiveKriging").required("anam", read.anam).read();
  if (!r) return r;
  dk = std::move(read);
  return {};
}

}  // namespace gralven::estimation
