#include "gralven/transforms/bootstrap.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "gralven/transforms/despike.h"
#include "gralven/transforms/normal.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/random.h"

namespace gralven::transforms {

namespace {

using Coords = std::span<const std::array<double, 3>>;

TransformError invalid(std::string m) { return TransformError::invalid_parameters(std::move(m)); }

// In-place Cholesky of the row-major lower triangle of `a` (n × n); false as
// soon as a pivot is not strictly positive (NaN included) or an interrupt is
// requested.
bool factor_in_place(std::vector<double>& a, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (util::interrupt_requested()) return false;
    double* ri = a.data() + i * n;
    for (std::size_t j = 0; j <= i; ++j) {
      const double* rj = a.data() + j * n;
      double s = ri[j];
      for (std::size_t k = 0; k < j; ++k) s -= ri[k] * rj[k];
      if (j == i) {
        if (!(s > 0.0)) return false;
        ri[i] = std::sqrt(s);
      } else {
        ri[j] = s / rj[j];
      }
    }
  }
  return true;
}

// The first index of `sorted` whose value is not below `x`: the number of
// values strictly below it.
std::size_t count_below(std::span<const double> sorted, double x) {
  return static_cast<std::size_t>(std::lower_bound(sorted.begin(), sorted.end(), x) -
                                  sorted.begin());
}

struct Realization {
  double mean = 0.0;
  std::vector<double> quantiles;
  std::vector<double> above;
};

}  // namespace

TransformResult<std::vector<double>> cholesky(Coords coords, const variogram::Variogram& variogram,
                                              double total_sill) {
  const std::size_t n = coords.size();
  std::vector<double> k(n * n);
  parallel::for_each(
      n,
      [&](std::size_t i) {
        if (util::interrupt_requested()) return;
        for (std::size_t j = 0; j < n; ++j)
          k[i * n + j] = variogram.cov_points(coords[i], coords[j]) / total_sill;
      },
      16);
  std::vector<double> l;
  for (const double eps : {0.0, 1e-10, 1e-8, 1e-6, 1e-4}) {
    if (util::interrupt_requested()) return std::unexpected(invalid("interrupted"));
    // Row by row: a copy of the whole matrix is a long step of its own.
    l.clear();
    l.reserve(n * n);
    for (std::size_t i = 0; i < n; ++i) {
      if (util::interrupt_requested()) return std::unexpected(invalid("interrupted"));
      const auto row = k.begin() + static_cast<std::ptrdiff_t>(i * n);
      l.insert(l.end(), row, row + static_cast<std::ptrdiff_t>(n));
      l[i * n + i] += eps;
    }
    if (factor_in_place(l, n)) {
      for (std::size_t i = 0; i < n; ++i)
        std::fill(l.begin() + static_cast<std::ptrdiff_t>(i * n + i + 1),
                  l.begin() + static_cast<std::ptrdiff_t>((i + 1) * n), 0.0);
      return l;
    }
  }
  return std::unexpected(TransformError::fitting_failed(
      "the data correlation matrix is not positive definite (duplicate locations?)"));
}

TransformResult<Bootstrap> spatial_bootstrap(Coords coords, std::span<const double> values,
                                             std::optional<std::span<const double>> weights,
                                             const variogram::Variogram& variogram,
                                             std::uint64_t realizations, std::uint64_t seed,
                                             std::span<const double> quantiles,
                                             std::span<const double> cutoffs) {
  const std::size_t n = values.size();
  if (n == 0) return std::unexpected(TransformError::insufficient_data("no samples"));
  if (coords.size() != n) return std::unexpected(invalid("coords and values differ in length"));
  if (!std::ranges::all_of(values, [](double v) { return std::isfinite(v); }))
    return std::unexpected(invalid("values must be finite"));
  double total_weight = static_cast<double>(n);
  if (weights) {
    const char* bad = "weights must match values, be >= 0 and sum above 0";
    if (weights->size() != n) return std::unexpected(invalid(bad));
    total_weight = 0.0;
    for (const double w : *weights) {
      if (!std::isfinite(w) || w < 0.0) return std::unexpected(invalid(bad));
      total_weight += w;
    }
    if (!(total_weight > 0.0) || !std::isfinite(total_weight))
      return std::unexpected(invalid(bad));
  }
  if (!std::ranges::all_of(quantiles, [](double p) { return p >= 0.0 && p <= 1.0; }))
    return std::unexpected(invalid("quantiles must be within [0, 1]"));
  if (std::ranges::any_of(cutoffs, [](double c) { return std::isnan(c); }))
    return std::unexpected(invalid("cutoffs must not be NaN"));
  const double sill = variogram.total_sill();
  if (!variogram.is_stationary() || !std::isfinite(sill) || !(sill > 0.0))
    return std::unexpected(invalid("the variogram needs a finite, positive sill"));
  // The result alone holds this many doubles; refuse what no memory could.
  const std::size_t per = 1 + quantiles.size() + cutoffs.size();
  if (realizations > std::numeric_limits<std::size_t>::max() / 8 / per)
    return std::unexpected(invalid("too many realizations"));

  // Declustered distribution: values in total order (stable), running sum of
  // the normalised weights.
  const std::vector<std::size_t> order = sorted(values);
  std::vector<double> sorted_values(n), cumulative(n);
  double running = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    sorted_values[k] = values[order[k]];
    running += (weights ? (*weights)[order[k]] : 1.0) / total_weight;
    cumulative[k] = running;
  }

  auto factor = cholesky(coords, variogram, sill);
  if (!factor) return std::unexpected(std::move(factor).error());
  const std::vector<double>& l = *factor;

  auto runs = collect<Realization>(
      static_cast<std::size_t>(realizations),
      [&](std::size_t r) -> TransformResult<Realization> {
        if (util::interrupt_requested()) return std::unexpected(invalid("interrupted"));
        random::ChaCha12 rng(random::child(seed, r));
        std::vector<double> z(n);
        for (double& v : z) v = rng.normal();
        std::vector<double> drawn(n);
        for (std::size_t i = 0; i < n; ++i) {
          // A replicate of many samples costs n^2 / 2 products.
          if (i % 256 == 255 && util::interrupt_requested())
            return std::unexpected(invalid("interrupted"));
          const double* row = l.data() + i * n;
          double y = 0.0;
          for (std::size_t j = 0; j <= i; ++j) y += row[j] * z[j];
          const double u = phi(y);
          const std::size_t j = std::min(count_below(cumulative, u), n - 1);
          drawn[i] = sorted_values[j];
        }
        // Total order on finite values: -0 before +0.
        std::ranges::stable_sort(drawn, [](double a, double b) {
          return a < b || (a == b && std::signbit(a) && !std::signbit(b));
        });
        Realization out;
        double sum = 0.0;
        for (const double v : drawn) sum += v;
        out.mean = sum / static_cast<double>(n);
        out.quantiles.reserve(quantiles.size());
        for (const double p : quantiles) {
          const double a = static_cast<double>(n - 1) * p;
          const double fi = std::floor(a);
          const auto i = static_cast<std::size_t>(fi);
          const double t = a - fi;
          out.quantiles.push_back(i + 1 < n ? drawn[i] + (drawn[i + 1] - drawn[i]) * t : drawn[i]);
        }
        out.above.reserve(cutoffs.size());
        for (const double c : cutoffs)
          out.above.push_back(static_cast<double>(n - count_below(drawn, c)) /
                              static_cast<double>(n));
        return out;
      },
      4);
  if (!runs) return std::unexpected(std::move(runs).error());

  Bootstrap result;
  result.means.reserve(runs->size());
  result.quantiles.reserve(runs->size());
  result.above.reserve(runs->size());
  for (Realization& r : *runs) {
    result.means.push_back(r.mean);
    result.quantiles.push_back(std::move(r.quantiles));
    result.above.push_back(std::move(r.above));
  }
  return result;
}

}  // namespace gralven::transforms
