#include "gralven/transforms/bootstrap.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <string>
#include <utility>

#include "gralven/transforms/despike.h"
#include "gralven/transforms/normal.h"
#include "gralven/util/blas.h"
#include "gralven/util/dense_kernels.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/memory.h"
#include "gralven/util/parallel.h"
#include "gralven/util/random.h"
#include "gralven/util/result.h"

namespace gralven::transforms {

namespace {

using Coords = std::span<const std::array<double, 3>>;
using Matrix = std::unique_ptr<double[]>;

TransformError invalid(std::string m) { return TransformError::invalid_parameters(std::move(m)); }
TransformError interrupted() { return invalid("interrupted"); }

// Realizations that share one pass over the factor, and the rows and inner
// terms of one piece of the product.
constexpr std::size_t kBatch = 16;
constexpr std::size_t kRows = 256;
constexpr std::size_t kDepth = 256;

// The share of the memory budget an advised sample count may need: the rest
// is left for what the process takes between the refusal and the call that
// follows the advice (its workers' stacks, the caller's thinned copies), so
// that the advice still fits when followed.
constexpr double kAdvisedShare = 0.95;

// The bytes one call holds at its peak for n samples, a·n² + b·n + c: the
// dense n × n matrix of the correlated draws; per sample, its sorted value
// and running weight, the draws (and, with the matrix, their product with
// it) of the batches of realizations the workers run at once, and the values
// each worker resamples; the statistics of every realization, as the engine
// holds them and twice more on their way to the caller's table.
struct Footprint {
  double a = 0.0, b = 0.0, c = 0.0;

  Footprint(bool dense, std::uint64_t realizations, std::size_t statistics, std::size_t threads) {
    constexpr double word = sizeof(double);
    const auto batch = static_cast<double>(std::min<std::uint64_t>(kBatch, realizations));
    const auto batches_at_once = static_cast<double>(
        std::min<std::uint64_t>((realizations + kBatch - 1) / kBatch, threads));
    const auto in_flight = static_cast<double>(std::min<std::uint64_t>(realizations, threads));
    a = dense ? word : 0.0;
    b = word * (3.0 + batches_at_once * batch * (dense ? 3.0 : 1.0) + in_flight);
    c = static_cast<double>(realizations) * (128.0 + 3.0 * word * static_cast<double>(statistics));
  }

  double bytes(std::size_t n) const {
    const auto x = static_cast<double>(n);
    return (a * x + b) * x + c;
  }

  // The most samples whose call needs at most `room` bytes; 0 when not even
  // one sample's does.
  std::size_t most_samples(double room) const {
    if (!(bytes(1) <= room)) return 0;
    // The positive root of a·x² + b·x = room - c, in the form that loses
    // nothing to cancellation (and is (room - c) / b without the matrix).
    const double r = room - c;
    const double root = 2.0 * r / (std::sqrt(b * b + 4.0 * a * r) + b);
    auto count = static_cast<std::size_t>(std::min(std::floor(root), 1e15));
    // The root rounded either way: settle on the last count that fits.
    while (count > 1 && bytes(count) > room) --count;
    while (bytes(count + 1) <= room) ++count;
    return count;
  }
};

std::string needs(std::size_t n, double bytes) {
  return "the spatial bootstrap of " + std::to_string(n) + " samples needs " +
         util::memory_text(bytes) + " of memory";
}

// A dense matrix that could not be allocated at all.
TransformError unallocatable(std::size_t n) {
  return invalid(needs(n, static_cast<double>(n) * static_cast<double>(n) * sizeof(double)) +
                 ", more than could be allocated; decluster or thin them first");
}

// The most realizations whose call for n samples needs at most `room`
// bytes, below `asked`; 0 when not even one's does. The footprint grows
// with the realizations, so the count is found by bisection.
std::uint64_t most_realizations(std::size_t n, bool dense, std::uint64_t asked,
                                std::size_t statistics, std::size_t threads, double room) {
  std::uint64_t lo = 0, hi = asked;  // lo fits (or is 0), hi does not
  while (hi - lo > 1) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (Footprint(dense, mid, statistics, threads).bytes(n) <= room) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// A call that needs more than `budget` bytes, with the way on: the samples
// whose call fits in the advised share of the budget; when not even one
// sample's does, the realizations that fit with every sample, or, when
// not even one does, the samples that fit with one realization.
TransformError beyond_budget(std::size_t n, bool dense, std::uint64_t realizations,
                             std::size_t statistics, std::size_t threads, std::uint64_t budget) {
  const double room = kAdvisedShare * static_cast<double>(budget);
  const Footprint footprint(dense, realizations, statistics, threads);
  const std::string head = needs(n, footprint.bytes(n)) + " but " +
                           util::memory_text(static_cast<double>(budget)) + " are available; ";
  if (const std::size_t most = footprint.most_samples(room); most > 0)
    return invalid(head + "decluster or thin them to at most " + std::to_string(most) +
                   " samples first");
  if (const std::uint64_t fewer = most_realizations(n, dense, realizations, statistics, threads, room);
      fewer > 0)
    return invalid(head + "give a smaller n: at most " + std::to_string(fewer) +
                   (fewer == 1 ? " realization" : " realizations"));
  const std::size_t one = Footprint(dense, 1, statistics, threads).most_samples(room);
  if (one > 0)
    return invalid(head + "give n=1 and decluster or thin them to at most " + std::to_string(one) +
                   " samples");
  return invalid(head + "not even one realization of one sample fits; free memory first");
}

// Whether the correlation matrix is the identity, shown without building it:
// no structure carries any sill (a pure nugget), so cov_points is zero at
// every positive model distance, and no two samples are at distance zero.
// False whenever that cannot be shown cheaply: coincident samples, or
// coordinates so close or so far apart that a squared model distance could
// round to zero or overflow (the matrix is then built and looked at).
bool uncorrelated(Coords coords, const variogram::Variogram& variogram) {
  for (const variogram::Structure& s : variogram.structures())
    if (s.sill != 0.0) return false;
  const std::size_t n = coords.size();
  if (n < 2) return true;
  double shortest = 1.0, longest = 1.0;
  if (const auto& aniso = variogram.anisotropy()) {
    const variogram::Angles& a = aniso->angles();
    shortest = std::min({a.major, a.semi, a.minor});
    longest = std::max({a.major, a.semi, a.minor});
  }
  // Two different coordinates differ by at least 2^-53 of the smaller
  // nonzero magnitude among all coordinates; two different points by at
  // least that along one axis, and by at most the largest extent along each.
  double smallest = std::numeric_limits<double>::infinity(), extent = 0.0;
  for (int k = 0; k < 3; ++k) {
    double lo = coords[0][k], hi = lo;
    for (const auto& p : coords) {
      if (!std::isfinite(p[k])) return false;
      if (p[k] != 0.0) smallest = std::min(smallest, std::abs(p[k]));
      lo = std::min(lo, p[k]);
      hi = std::max(hi, p[k]);
    }
    extent = std::max(extent, hi - lo);
  }
  const double gap = smallest * 0x1p-54;
  if (!(gap / longest > 1e-140) || !(extent / shortest < 1e140)) return false;
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return coords[a] < coords[b]; });
  for (std::size_t i = 1; i < n; ++i)
    if (coords[order[i]] == coords[order[i - 1]]) return false;
  return true;
}

// The lower triangle (column-major: entry (i, j) at a[i + j·n], i >= j) of
// the correlation matrix, column by column on the pool. False when an
// interrupt stopped it.
bool correlations(Coords coords, const variogram::Variogram& variogram, double total_sill,
                  double* a) {
  const std::size_t n = coords.size();
  std::atomic<bool> stopped{false};
  parallel::for_each(
      n,
      [&](std::size_t j) {
        if (stopped.load(std::memory_order_relaxed) || util::interrupt_requested()) {
          stopped.store(true, std::memory_order_relaxed);
          return;
        }
        double* column = a + j * n;
        for (std::size_t i = j; i < n; ++i) column[i] = variogram.lag2(coords[i], coords[j]);
        // cov_points of each pair, the roots and structures in vector code.
        variogram.covariance_of_squared(column + j, n - j, column + j);
        for (std::size_t i = j; i < n; ++i) column[i] /= total_sill;
      },
      16, parallel::Cost{20.0 * static_cast<double>(n)});
  return !stopped.load();
}

// Whether the strict lower triangle of `a` holds anything but zeros.
bool off_diagonal(const double* a, std::size_t n) {
  std::atomic<bool> found{false};
  parallel::for_each(
      n,
      [&](std::size_t j) {
        if (found.load(std::memory_order_relaxed)) return;
        const double* column = a + j * n;
        if (std::any_of(column + j + 1, column + n, [](double v) { return v != 0.0; }))
          found.store(true, std::memory_order_relaxed);
      },
      64, parallel::Cost{static_cast<double>(n)});
  return found.load();
}

// Moves the strict lower triangle of the column-major `a` onto the strict
// upper one, transposed, and clears it: the column-major lower factor
// becomes the row-major one. In square tiles, so that the strided side of
// each copy stays in cache.
void to_row_major(double* a, std::size_t n) {
  constexpr std::size_t kTile = 64;
  parallel::for_each(
      (n + kTile - 1) / kTile,
      [&](std::size_t t) {
        const std::size_t j0 = t * kTile, j1 = std::min(n, j0 + kTile);
        for (std::size_t i0 = j0; i0 < n; i0 += kTile) {
          const std::size_t i1 = std::min(n, i0 + kTile);
          for (std::size_t i = i0; i < i1; ++i)
            for (std::size_t j = j0; j < std::min(j1, i); ++j) {
              a[j + i * n] = a[i + j * n];
              a[i + j * n] = 0.0;
            }
        }
      },
      1, parallel::Cost{2.0 * kTile * static_cast<double>(n)});
}

// The row-major lower factor, or nothing when the correlation matrix is the
// identity. Each attempt starts again from the matrix itself.
TransformResult<std::optional<Matrix>> factor(Coords coords, const variogram::Variogram& variogram,
                                              double total_sill) {
  const std::size_t n = coords.size();
  if (n > util::blas::kMaxDimension) return std::unexpected(unallocatable(n));
  Matrix a(new (std::nothrow) double[n * n]);
  if (!a) return std::unexpected(unallocatable(n));
  for (const double eps : {0.0, 1e-10, 1e-8, 1e-6, 1e-4}) {
    if (!correlations(coords, variogram, total_sill, a.get())) return std::unexpected(interrupted());
    if (eps == 0.0 && !off_diagonal(a.get(), n)) return std::optional<Matrix>();
    for (std::size_t i = 0; i < n; ++i) a[i + i * n] += eps;
    const int info = util::blas::cholesky_factor(n, a.get(), n);
    if (info < 0) return std::unexpected(interrupted());
    if (info == 0) {
      to_row_major(a.get(), n);
      return std::optional<Matrix>(std::move(a));
    }
  }
  return std::unexpected(TransformError::fitting_failed(
      "the data correlation matrix is not positive definite (duplicate locations?)"));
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

TransformResult<Matrix> cholesky(Coords coords, const variogram::Variogram& variogram,
                                 double total_sill) {
  GRALVEN_ASSIGN_OR_RETURN(std::optional<Matrix> l, factor(coords, variogram, total_sill));
  if (l) return std::move(*l);
  const std::size_t n = coords.size();
  Matrix identity(new (std::nothrow) double[n * n]());
  if (!identity) return std::unexpected(unallocatable(n));
  for (std::size_t i = 0; i < n; ++i) identity[i + i * n] = 1.0;
  return identity;
}

TransformResult<Bootstrap> spatial_bootstrap(Coords coords, std::span<const double> values,
                                             std::optional<std::span<const double>> weights,
                                             const variogram::Variogram& variogram,
                                             std::uint64_t realizations, std::uint64_t seed,
                                             std::span<const double> quantiles,
                                             std::span<const double> cutoffs,
                                             std::optional<std::uint64_t> memory_budget) {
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

  // The correlated draws need the dense factor unless the samples are
  // uncorrelated, when each draw is its own normal value. A call beyond the
  // budget is refused before anything of size is allocated.
  const bool dense = !uncorrelated(coords, variogram);
  if (memory_budget) {
    const std::size_t threads = parallel::thread_count();
    if (Footprint(dense, realizations, per, threads).bytes(n) > static_cast<double>(*memory_budget))
      return std::unexpected(beyond_budget(n, dense, realizations, per, threads, *memory_budget));
  }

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

  std::optional<Matrix> l;
  if (dense) {
    GRALVEN_ASSIGN_OR_RETURN(l, factor(coords, variogram, sill));
  }

  // Reads one realization's Gaussian values (y(k) for sample k) through the
  // declustered distribution and takes its statistics.
  const auto realization = [&](auto&& y) {
    // The value drawn for probability u is the first sorted value whose
    // cumulative probability reaches u: taken in the order of u, one walk
    // along the cumulative probabilities finds them all, already in order
    // (the total order of the sorted values).
    std::vector<double> drawn(n);
    for (std::size_t k = 0; k < n; ++k) drawn[k] = phi(y(k));
    std::ranges::sort(drawn);
    for (std::size_t k = 0, j = 0; k < n; ++k) {
      while (j < n && cumulative[j] < drawn[k]) ++j;
      drawn[k] = sorted_values[std::min(j, n - 1)];
    }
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
      out.above.push_back(static_cast<double>(n - count_below(drawn, c)) / static_cast<double>(n));
    return out;
  };

  // Realizations in batches that read the factor once: row r of y = L·z
  // takes its terms in column order whatever the batch and the pieces, so
  // realization r depends only on the seed and r.
  const auto batches = static_cast<std::size_t>((realizations + kBatch - 1) / kBatch);
  auto runs = collect<std::vector<Realization>>(
      batches, [&](std::size_t b) -> TransformResult<std::vector<Realization>> {
        if (util::interrupt_requested()) return std::unexpected(interrupted());
        const std::size_t first = b * kBatch;
        const std::size_t m = std::min<std::size_t>(kBatch, realizations - first);
        std::vector<std::vector<double>> draws(m);
        parallel::for_each(m, [&](std::size_t t) {
          random::ChaCha12 rng(random::child(seed, first + t));
          draws[t].resize(n);
          for (double& v : draws[t]) v = rng.normal();
        });
        // −L·z, in pieces of rows on the pool, z(k, t) holding sample k of
        // realization first + t.
        std::vector<double> minus_y;
        if (l) {
          std::vector<double> z(n * m);
          for (std::size_t k = 0; k < n; ++k)
            for (std::size_t t = 0; t < m; ++t) z[k * m + t] = draws[t][k];
          minus_y.assign(n * m, 0.0);
          std::atomic<bool> stopped{false};
          parallel::for_each((n + kRows - 1) / kRows, [&](std::size_t piece) {
            if (stopped.load(std::memory_order_relaxed) || util::interrupt_requested()) {
              stopped.store(true, std::memory_order_relaxed);
              return;
            }
            const std::size_t r0 = piece * kRows, rows = std::min(kRows, n - r0);
            // Terms past the diagonal are the factor's zeros.
            for (std::size_t p0 = 0; p0 < r0 + rows; p0 += kDepth)
              util::dense::subtract_product(rows, m, std::min(kDepth, r0 + rows - p0),
                                            {l->get() + r0 * n + p0, n}, {z.data() + p0 * m, m},
                                            {minus_y.data() + r0 * m, m});
          });
          if (stopped.load()) return std::unexpected(interrupted());
        }
        std::vector<Realization> out(m);
        parallel::for_each(m, [&](std::size_t t) {
          out[t] = l ? realization([&](std::size_t k) { return -minus_y[k * m + t]; })
                     : realization([&](std::size_t k) { return draws[t][k]; });
        });
        return out;
      });
  if (!runs) return std::unexpected(std::move(runs).error());

  Bootstrap result;
  result.means.reserve(runs->size());
  result.quantiles.reserve(runs->size());
  result.above.reserve(runs->size());
  for (std::vector<Realization>& batch : *runs)
    for (Realization& r : batch) {
      result.means.push_back(r.mean);
      result.quantiles.push_back(std::move(r.quantiles));
      result.above.push_back(std::move(r.above));
    }
  return result;
}

}  // namespace gralven::transforms
