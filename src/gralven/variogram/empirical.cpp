#include "gralven/variogram/empirical.h"

#include <Eigen/Dense>
#include <algorithm>
#include <type_traits>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "gralven/core/rotation.h"
#include "gralven/util/interrupt.h"
#include "gralven/variogram/model_internal.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"
#include "gralven/util/text.h"
#include "gralven/variogram/kdtree_internal.h"
#include "gralven/variogram/surface_internal.h"

namespace gralven::variogram {

namespace {

constexpr std::size_t kTasks = 64;
// The work of classifying one pair, in nanoseconds of one core: a pair
// loop's cost, so that a few thousand pairs are counted on the calling
// thread rather than shared out.
constexpr double kPairNs = 4.0;

// The pairs of n tails among m heads, or among themselves without heads.
double pair_count(std::size_t n, std::optional<std::size_t> m) {
  const double a = static_cast<double>(n);
  return m ? a * static_cast<double>(*m) : a * (a - 1.0) / 2.0;
}
constexpr std::uint32_t kNoRow = 0xFFFFFFFFu;
constexpr std::uint64_t kMaxGridCells = 4294967294ull;
using detail::indices_within;
using detail::kTreeMinPoints;
using detail::PointCloud;
using detail::PointTree;
using detail::to_index;

std::int64_t to_signed(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

double dot(const core::Point3& a, const core::Point3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

core::Point3 rotate(const Eigen::Matrix3d& m, const core::Point3& s) {
  return {m(0, 0) * s[0] + m(0, 1) * s[1] + m(0, 2) * s[2], m(1, 0) * s[0] + m(1, 1) * s[1] + m(1, 2) * s[2],
          m(2, 0) * s[0] + m(2, 1) * s[1] + m(2, 2) * s[2]};
}

// A cone that cannot select pairs as asked is refused: a negative or NaN
// tolerance would take every pair (cos is even and NaN compares false), and
// a negative bandwidth none.
VarioResult<std::optional<DirectionCone>> make_cone(const std::optional<Direction>& d) {
  if (!d) return std::nullopt;
  GRALVEN_TRY(check_tolerance(d->tolerance));
  if (d->bandwidth && !(*d->bandwidth >= 0.0))
    return std::unexpected(VarioError::invalid_parameters("bandwidth must be >= 0, got " +
                                                          util::message_number(*d->bandwidth)));
  if (!std::isfinite(d->azimuth) || !std::isfinite(d->dip))
    return std::unexpected(VarioError::invalid_parameters("azimuth and dip must be finite"));
  return DirectionCone::make(*d);
}

// Bounding-box diagonal of one or two point lists, computed so that no pair
// distance between them exceeds it; infinite or NaN with non-finite input.
double diagonal(std::span<const core::Point3> a, std::span<const core::Point3> b) {
  core::Point3 lo{HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  bool finite = true;
  for (auto list : {a, b}) {
    for (const auto& p : list) {
      for (int c = 0; c < 3; ++c) {
        if (!std::isfinite(p[c])) finite = false;
        lo[c] = std::min(lo[c], p[c]);
        hi[c] = std::max(hi[c], p[c]);
      }
    }
  }
  if (!finite) return std::numeric_limits<double>::quiet_NaN();
  const double ex = hi[0] - lo[0], ey = hi[1] - lo[1], ez = hi[2] - lo[2];
  return std::sqrt(ex * ex + ey * ey + ez * ez);
}

// The bins a sweep needs: no counted pair is longer than `reach` (NaN when
// unknown), so bins beyond floor(reach / lag_width) stay empty and are not
// allocated. Refuses more than kMaxLagBins.
VarioResult<std::uint64_t> needed_bins(const Lags& lags, std::uint64_t nlags, double reach) {
  std::uint64_t bins = nlags;
  if (reach >= 0.0) {
    const double bound = std::min(lags.max_lag, reach * (1.0 + 1e-9));
    const std::uint64_t fit = to_index(std::floor(bound / lags.lag_width));
    if (fit < nlags - 1) bins = fit + 1;
  }
  if (bins > kMaxLagBins) {
    return std::unexpected(VarioError::invalid_parameters("max_lag / lag_width must not exceed " +
                                                          std::to_string(kMaxLagBins)));
  }
  return bins;
}

Slots zero_slots(std::size_t n) { return Slots{std::vector<LagSums>(n, LagSums{}), std::vector<std::uint64_t>(n, 0)}; }

// Adds the 64 task results in task order.
Slots reduce(std::vector<Slots>& tasks, std::size_t n) {
  Slots out = zero_slots(n);
  for (const Slots& t : tasks) {
    for (std::size_t k = 0; k < n; ++k) {
      add(out.sums[k], t.sums[k]);
      out.counts[k] += t.counts[k];
    }
  }
  return out;
}

// Pair terms: term(first, second, sign, target) adds the pair's terms.
//
// The direct term adds only the sums its estimator reads, each computed as
// direct_term computes it: the square root and the quotient that other
// estimators need cost more than the rest of a pair.
struct DirectTerm {
  std::span<const double> v;
  Estimator estimator = Estimator::Matheron;
  void operator()(std::size_t t, std::size_t h, double, LagSums& dst) const {
    const double a = v[t], b = v[h];
    switch (estimator) {
      case Estimator::Matheron: {
        const double diff = a - b;
        dst[0] += diff * diff;
        return;
      }
      case Estimator::CressieHawkins:
        dst[1] += std::sqrt(std::abs(a - b));
        return;
      case Estimator::Madogram:
        dst[8] += std::abs(a - b);
        return;
      case Estimator::Covariance:
        dst[2] += a;
        dst[3] += b;
        dst[4] += a * b;
        return;
      default:
        add(dst, direct_term(a, b));
    }
  }
};

struct CoLocatedTerm {
  std::span<const double> z, w;
  LagSums oriented(std::size_t t, std::size_t h) const {
    const double zt = z[t], zh = z[h], wt = w[t], wh = w[h];
    return {(zt - zh) * (wt - wh), 0.0, zt, wh, zt * wh, zt * zt, wh * wh, 0.0, 0.0};
  }
  void operator()(std::size_t first, std::size_t second, double sign, LagSums& dst) const {
    if (sign > 0.0) {
      add(dst, oriented(first, second));
    } else if (sign < 0.0) {
      add(dst, oriented(second, first));
    } else {
      const LagSums a = oriented(first, second), b = oriented(second, first);
      for (std::size_t k = 0; k < 9; ++k) dst[k] += (a[k] + b[k]) * 0.5;
    }
  }
};

struct SeparateTerm {
  std::span<const double> z, w;  // tails, heads
  void operator()(std::size_t t, std::size_t h, double, LagSums& dst) const {
    const double a = z[t], b = w[h];
    const LagSums term{0.0, 0.0, a, b, a * b, a * a, b * b, 0.0, 0.0};
    add(dst, term);
  }
};

struct PointSweep {
  std::span<const core::Point3> tails;
  std::span<const core::Point3> heads;  // empty with `two_lists` off: the tails again
  bool two_lists = false;
  Lags lags;
  std::uint64_t nlags = 1;
  std::uint64_t bins = 1;  // allocated bins, at most nlags
  const DirectionCone* cone = nullptr;
  bool lag_zero = false;
  std::span<const Eigen::Matrix3d> rotations;  // per tail, empty for none
  std::vector<double> shrink;  // per tail, a lower bound of |M s| / |s|; empty: 1
};

template <class Term>
VarioResult<Slots> point_sweep(const PointSweep& p, const Term& term) {
  const std::span<const core::Point3> heads = p.two_lists ? p.heads : p.tails;
  const std::size_t ntails = p.tails.size();
  const std::size_t nslots = p.bins + (p.lag_zero ? 1 : 0);
  const double base = std::max(p.lags.max_lag, p.lag_zero ? p.lags.lag_width * 0.5 : 0.0);
  const double diag = p.two_lists ? diagonal(p.tails, heads) : diagonal(p.tails, {});

  // Candidate radius per tail: every pair that can count lies inside it.
  auto radius_of = [&](std::size_t i) {
    if (p.shrink.empty()) return base * (1.0 + 1e-9);
    const double s = p.shrink[i];
    return s > 0.0 ? base / s * (1.0 + 1e-9) : HUGE_VAL;
  };
  bool use_tree = heads.size() >= kTreeMinPoints && std::isfinite(diag);
  for (std::size_t i = 0; i < ntails && use_tree; ++i) {
    if (!(radius_of(i) < diag * 0.5)) use_tree = false;
  }
  std::optional<PointTree> tree;
  const PointCloud cloud{heads};
  if (use_tree) tree.emplace(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(16));

  std::vector<Slots> results(kTasks);
  const double pairs =
      pair_count(ntails, p.two_lists ? std::optional<std::size_t>(heads.size()) : std::nullopt);
  parallel::for_each(kTasks, [&](std::size_t t) {
    Slots slots = zero_slots(nslots);
    std::vector<std::size_t> candidates;
    auto visit = [&](std::size_t i, std::size_t j) {
      const core::Point3& a = p.tails[i];
      const core::Point3& b = heads[j];
      core::Point3 s{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
      if (!p.rotations.empty()) s = rotate(p.rotations[i], s);
      const double d = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
      if (p.lag_zero && d <= p.lags.lag_width * 0.5) {
        term(i, j, 0.0, slots.sums[p.bins]);
        ++slots.counts[p.bins];
      }
      if (auto c = classify(s, d, p.lags, p.nlags, p.cone, p.two_lists)) {
        term(i, j, c->sign, slots.sums[c->bin]);
        ++slots.counts[c->bin];
      }
    };
    for (std::size_t i = t; i < ntails; i += kTasks) {
      if (util::interrupt_requested()) break;
      const std::size_t first = p.two_lists ? 0 : i + 1;
      if (!tree) {
        for (std::size_t j = first; j < heads.size(); ++j) visit(i, j);
        continue;
      }
      const double r = radius_of(i);
      indices_within(*tree, p.tails[i], r, first, candidates);
      for (std::size_t j : candidates) visit(i, j);
    }
    results[t] = std::move(slots);
  }, 1, parallel::Cost{kPairNs * pairs / static_cast<double>(kTasks)});
  // Tails skipped after the request would leave the counts short.
  if (util::interrupt_requested()) return std::unexpected(VarioError::invalid_parameters("interrupted"));
  return reduce(results, nslots);
}

// ---- cell sweep ----
//
// The sweep of one point list against itself, without per-tail frames: the
// points are sorted into cubic cells at least half as wide as the candidate
// radius, so the two points of a counted pair are at most two cells apart on
// every axis, and the heads of a tail are read from a few contiguous runs of
// sorted coordinates (a row of up to five cells each) instead of a tree. Each pair is classified exactly as
// point_sweep classifies it (same tail, same separation, same arithmetic),
// so the same pairs land in the same bins; only the order in which each
// bin's sums are added differs.

// As many tasks as the tree sweep: each holds one set of bins.
constexpr std::size_t kCellTasks = kTasks;
constexpr std::int64_t kCellReach = 2;
constexpr std::size_t kCellRun = 512;  // heads screened per batch

struct CellIndex {
  std::vector<double> x, y, z;         // coordinates in cell order
  std::vector<std::uint32_t> original;  // input index of each sorted point
  std::vector<std::uint32_t> cell;      // cell of each sorted point
  std::vector<std::uint32_t> starts;    // first sorted point of each cell, then the count
  std::int64_t nx = 1, ny = 1, nz = 1;
};

// Cells of width at least radius / kCellReach, so that a pair within `radius`
// is at most kCellReach cells apart on every axis; coarser when the box would
// need more than about two cells per point. Nothing when the points are not
// all finite, span more than a double holds, or are too many for 32-bit
// indices.
std::optional<CellIndex> cell_index(std::span<const core::Point3> points, double radius) {
  const std::size_t n = points.size();
  if (n >= 0xFFFFFFFFu || !(radius > 0.0)) return std::nullopt;
  core::Point3 lo{HUGE_VAL, HUGE_VAL, HUGE_VAL}, hi{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  for (const auto& p : points) {
    for (int c = 0; c < 3; ++c) {
      if (!std::isfinite(p[c])) return std::nullopt;
      lo[c] = std::min(lo[c], p[c]);
      hi[c] = std::max(hi[c], p[c]);
    }
  }
  for (int c = 0; c < 3; ++c)
    if (!std::isfinite(hi[c] - lo[c])) return std::nullopt;
  double width = radius / static_cast<double>(kCellReach);
  const double limit = 2.0 * static_cast<double>(n) + 64.0;
  auto cells_at = [&](double w) {
    double total = 1.0;
    for (int c = 0; c < 3; ++c) total *= std::floor((hi[c] - lo[c]) / w) + 1.0;
    return total;
  };
  while (!(cells_at(width) <= limit)) width *= 1.25;
  CellIndex g;
  std::array<std::int64_t, 3> count{};
  for (int c = 0; c < 3; ++c) count[c] = static_cast<std::int64_t>(std::floor((hi[c] - lo[c]) / width)) + 1;
  g.nx = count[0];
  g.ny = count[1];
  g.nz = count[2];
  const std::size_t ncells = static_cast<std::size_t>(g.nx * g.ny * g.nz);
  std::vector<std::uint32_t> of(n);
  g.starts.assign(ncells + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    std::int64_t k[3];
    for (int c = 0; c < 3; ++c) {
      k[c] = std::clamp<std::int64_t>(static_cast<std::int64_t>((points[i][c] - lo[c]) / width), 0, count[c] - 1);
    }
    of[i] = static_cast<std::uint32_t>(k[0] + g.nx * (k[1] + g.ny * k[2]));
    ++g.starts[of[i] + 1];
  }
  for (std::size_t c = 0; c < ncells; ++c) g.starts[c + 1] += g.starts[c];
  std::vector<std::uint32_t> next(g.starts.begin(), g.starts.end() - 1);
  g.x.resize(n);
  g.y.resize(n);
  g.z.resize(n);
  g.original.resize(n);
  g.cell.resize(n);
  // Input order within a cell: a stable counting sort.
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t at = next[of[i]]++;
    g.x[at] = points[i][0];
    g.y[at] = points[i][1];
    g.z[at] = points[i][2];
    g.original[at] = static_cast<std::uint32_t>(i);
    g.cell[at] = of[i];
  }
  return g;
}

// Squared distances from (ax, ay, az) to the sorted points [lo, lo + m):
// a plain loop the compiler turns into vector code for each instruction set.
__attribute__((target_clones("avx512f", "avx2", "default"))) void squared_distances(
    const double* __restrict x, const double* __restrict y, const double* __restrict z, std::size_t m, double ax,
    double ay, double az, double* __restrict out) {
  for (std::size_t k = 0; k < m; ++k) {
    const double dx = x[k] - ax, dy = y[k] - ay, dz = z[k] - az;
    out[k] = dx * dx + dy * dy + dz * dz;
  }
}

// The bin of each lag as the sweep below classifies a pair without
// a cone, min(⌊d / w⌋, nlags − 1), or −1 for a pair it skips (d = 0 or
// d > max_lag).
__attribute__((target_clones("avx512f", "avx2", "default"))) void lag_bins(
    const double* __restrict lengths, std::size_t m, double max_lag, double width, double last,
    std::int64_t* __restrict bin) {
  for (std::size_t k = 0; k < m; ++k) {
    const double d = lengths[k];
    const double f = std::floor(d / width);
    const double b = f < last ? f : last;
    bin[k] = d == 0.0 || d > max_lag ? -1 : static_cast<std::int64_t>(b);
  }
}

// Term(tail, head, sign, sums) as for point_sweep, with tail and head
// positions in the cell order of `g` (the term reads values in that order).
template <class Term>
VarioResult<Slots> cell_sweep(const CellIndex& g, const PointSweep& p, const Term& term) {
  const std::size_t n = g.x.size();
  const std::size_t nslots = p.bins;
  const double radius = p.lags.max_lag * (1.0 + 1e-9);
  const double r2 = radius * radius;
  const std::size_t per_task = (n + kCellTasks - 1) / kCellTasks;
  // A counted pair is never farther than the allocated bins reach (at most
  // kMaxLagBins), so comparing ⌊d / w⌋ with nlags − 1 as a double is exact
  // where it matters.
  const double last = static_cast<double>(p.nlags - 1);
  std::vector<Slots> results(kCellTasks);
  // At most every pair: the cells leave far fewer.
  const double pairs = pair_count(n, std::nullopt);
  parallel::for_each(kCellTasks, [&](std::size_t t) {
    Slots slots = zero_slots(nslots);
    std::vector<double> d2(kCellRun);
    const std::size_t begin = std::min(n, t * per_task), end = std::min(n, begin + per_task);
    std::vector<std::uint32_t> near(kCellRun);
    // Heads in [lo, hi) of tail a, screened by squared distance without a
    // branch, then classified as point_sweep does.
    // Locals the compiler can keep in registers across the stores to the sums.
    const double* const xs = g.x.data();
    const double* const ys = g.y.data();
    const double* const zs = g.z.data();
    const std::uint32_t* const original = g.original.data();
    LagSums* const sums = slots.sums.data();
    std::uint64_t* const counts = slots.counts.data();
    const double max_lag = p.lags.max_lag, width = p.lags.lag_width;
    const std::uint64_t last_bin = p.nlags - 1;
    const DirectionCone* const cone = p.cone;
    // The classical estimator without a cone is symmetric in tail and head:
    // (a − b)² and the length of the separation do not depend on which point
    // comes first, so the pairs need no orientation and their lags and bins
    // go through in vector code. The same pairs reach the same sums in the
    // same order as below.
    bool symmetric = false;
    const double* values = nullptr;
    if constexpr (std::is_same_v<Term, DirectTerm>) {
      symmetric = cone == nullptr && term.estimator == Estimator::Matheron;
      values = term.v.data();
    }
    std::vector<double> kept_d2(symmetric ? kCellRun : 0);
    std::vector<std::int64_t> bins(symmetric ? kCellRun : 0);
    auto run_symmetric = [&](std::size_t a, std::size_t lo, std::size_t hi) {
      const double ax = xs[a], ay = ys[a], az = zs[a], va = values[a];
      for (std::size_t from = lo; from < hi; from += kCellRun) {
        const std::size_t m = std::min(kCellRun, hi - from);
        squared_distances(xs + from, ys + from, zs + from, m, ax, ay, az, d2.data());
        std::size_t kept = 0;
        for (std::size_t k = 0; k < m; ++k) {
          near[kept] = static_cast<std::uint32_t>(from + k);
          kept_d2[kept] = d2[k];
          kept += d2[k] <= r2 ? 1 : 0;
        }
        detail::square_roots(kept_d2.data(), kept, kept_d2.data());
        lag_bins(kept_d2.data(), kept, max_lag, width, last, bins.data());
        for (std::size_t q = 0; q < kept; ++q) {
          const std::int64_t bin = bins[q];
          if (bin < 0) continue;
          const double diff = va - values[near[q]];
          sums[bin][0] += diff * diff;
          ++counts[bin];
        }
      }
    };
    auto run = [&](std::size_t a, std::size_t lo, std::size_t hi) {
      if (symmetric) return run_symmetric(a, lo, hi);
      const double ax = xs[a], ay = ys[a], az = zs[a];
      const std::uint32_t oa = original[a];
      for (std::size_t from = lo; from < hi; from += kCellRun) {
        const std::size_t m = std::min(kCellRun, hi - from);
        squared_distances(xs + from, ys + from, zs + from, m, ax, ay, az, d2.data());
        std::size_t kept = 0;
        for (std::size_t k = 0; k < m; ++k) {
          near[kept] = static_cast<std::uint32_t>(from + k);
          kept += d2[k] <= r2 ? 1 : 0;
        }
        for (std::size_t q = 0; q < kept; ++q) {
          const std::size_t b = near[q];
          // The tail is the point that comes first in the input.
          const bool forward = oa < original[b];
          const std::size_t tail = forward ? a : b, head = forward ? b : a;
          const core::Point3 s{xs[head] - xs[tail], ys[head] - ys[tail], zs[head] - zs[tail]};
          const double d = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
          if (cone == nullptr) {
            // classify without a cone, inline: the bin min(⌊d / w⌋, nlags − 1).
            if (d == 0.0 || d > max_lag) continue;
            const double f = std::floor(d / width);
            const std::uint64_t bin = f < last ? static_cast<std::uint64_t>(f) : last_bin;
            term(tail, head, 0.0, sums[bin]);
            ++counts[bin];
          } else if (auto c = classify(s, d, p.lags, p.nlags, cone, false)) {
            term(tail, head, c->sign, sums[c->bin]);
            ++counts[c->bin];
          }
        }
      }
    };
    constexpr std::int64_t R = kCellReach;
    for (std::size_t a = begin; a < end; ++a) {
      if (util::interrupt_requested()) break;
      const std::int64_t cell = g.cell[a];
      const std::int64_t ix = cell % g.nx, iy = (cell / g.nx) % g.ny, iz = cell / (g.nx * g.ny);
      const std::int64_t x0 = std::max<std::int64_t>(ix - R, 0), x1 = std::min<std::int64_t>(ix + R, g.nx - 1);
      // The rest of its own cell and the cells ahead of it along x.
      run(a, a + 1, g.starts[static_cast<std::size_t>(cell + (x1 - ix) + 1)]);
      // The rows ahead: (y + 1 … y + R, z), then (y − R … y + R, z + 1 … z + R).
      for (std::int64_t dz = 0; dz <= R; ++dz) {
        const std::int64_t z = iz + dz;
        if (z >= g.nz) break;
        for (std::int64_t dy = dz == 0 ? 1 : -R; dy <= R; ++dy) {
          const std::int64_t y = iy + dy;
          if (y < 0 || y >= g.ny) continue;
          const std::int64_t base = g.nx * (y + g.ny * z);
          run(a, g.starts[static_cast<std::size_t>(base + x0)], g.starts[static_cast<std::size_t>(base + x1 + 1)]);
        }
      }
    }
    results[t] = std::move(slots);
  }, 1, parallel::Cost{kPairNs * pairs / static_cast<double>(kCellTasks)});
  if (util::interrupt_requested()) return std::unexpected(VarioError::invalid_parameters("interrupted"));
  return reduce(results, nslots);
}

// The values of a list in the cell order of `g`.
std::vector<double> in_cell_order(const CellIndex& g, std::span<const double> values) {
  std::vector<double> out(g.original.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = values[g.original[i]];
  return out;
}

// ---- grid sweep ----

struct Offset {
  std::int64_t di, dj, dk;
  std::uint64_t bin;
  double sign;
};

core::Point3 offset_separation(const Eigen::Matrix3d& f, const core::Point3& size, std::int64_t di,
                               std::int64_t dj, std::int64_t dk) {
  const double a = static_cast<double>(di) * size[0];
  const double b = static_cast<double>(dj) * size[1];
  const double c = static_cast<double>(dk) * size[2];
  return {f(0, 0) * a + f(0, 1) * b + f(0, 2) * c, f(1, 0) * a + f(1, 1) * b + f(1, 2) * c,
          f(2, 0) * a + f(2, 1) * b + f(2, 2) * c};
}

double norm(const core::Point3& s) { return std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]); }

template <class Term>
VarioResult<Slots> grid_sweep(const core::Geometry& g, std::span<const std::uint64_t> cells, const Lags& lags,
                              std::uint64_t nlags, const DirectionCone* cone, const Term& term) {
  const std::int64_t nx = static_cast<std::int64_t>(g.count[0]);
  const std::int64_t ny = static_cast<std::int64_t>(g.count[1]);
  const std::int64_t nz = static_cast<std::int64_t>(g.count[2]);
  const std::int64_t reach_i = std::min(nx - 1, to_signed(std::floor(lags.max_lag / g.size[0])));
  const std::int64_t reach_j = std::min(ny - 1, to_signed(std::floor(lags.max_lag / g.size[1])));
  const std::int64_t reach_k = std::min(nz - 1, to_signed(std::floor(lags.max_lag / g.size[2])));
  const Eigen::Matrix3d frame = core::block_frame(g.rotation);
  const std::size_t rows = cells.size();
  const bool regular = rows == g.cells();

  // A sparse mask in a large grid can have far more offsets within reach than
  // pairs of blocks: then the pairs of blocks are visited instead, each
  // offset still classified by the same arithmetic.
  const double box = (static_cast<double>(reach_k) + 1.0) * (2.0 * static_cast<double>(reach_j) + 1.0) *
                     (2.0 * static_cast<double>(reach_i) + 1.0);
  if (!regular && box > 4.0 * static_cast<double>(rows) + 4096.0) {
    const core::Point3 span{static_cast<double>(g.count[0]) * g.size[0],
                            static_cast<double>(g.count[1]) * g.size[1],
                            static_cast<double>(g.count[2]) * g.size[2]};
    GRALVEN_ASSIGN_OR_RETURN(const std::uint64_t bins, needed_bins(lags, nlags, norm(span)));
    std::vector<Slots> results(kTasks);
    parallel::for_each(kTasks, [&](std::size_t t) {
      Slots slots = zero_slots(bins);
      for (std::size_t a = t; a < rows; a += kTasks) {
        const core::Ijk ta = g.ijk(cells[a]);
        for (std::size_t b = a + 1; b < rows; ++b) {
          const core::Ijk tb = g.ijk(cells[b]);
          const std::int64_t di = static_cast<std::int64_t>(tb[0]) - static_cast<std::int64_t>(ta[0]);
          const std::int64_t dj = static_cast<std::int64_t>(tb[1]) - static_cast<std::int64_t>(ta[1]);
          const std::int64_t dk = static_cast<std::int64_t>(tb[2]) - static_cast<std::int64_t>(ta[2]);
          if (di > reach_i || -di > reach_i || dj > reach_j || -dj > reach_j || dk > reach_k) continue;
          const core::Point3 s = offset_separation(frame, g.size, di, dj, dk);
          if (auto c = classify(s, norm(s), lags, nlags, cone, false)) {
            term(a, b, c->sign, slots.sums[c->bin]);
            ++slots.counts[c->bin];
          }
        }
      }
      results[t] = std::move(slots);
    }, 1, parallel::Cost{kPairNs * pair_count(rows, std::nullopt) / static_cast<double>(kTasks)});
    return reduce(results, bins);
  }

  std::vector<Offset> offsets;
  std::uint64_t bins = 0;
  for (std::int64_t dk = 0; dk <= reach_k; ++dk) {
    for (std::int64_t dj = -reach_j; dj <= reach_j; ++dj) {
      for (std::int64_t di = -reach_i; di <= reach_i; ++di) {
        if (!(dk > 0 || (dk == 0 && dj > 0) || (dk == 0 && dj == 0 && di > 0))) continue;
        const core::Point3 s = offset_separation(frame, g.size, di, dj, dk);
        if (auto c = classify(s, norm(s), lags, nlags, cone, false)) {
          offsets.push_back({di, dj, dk, c->bin, c->sign});
          bins = std::max(bins, c->bin + 1);
        }
      }
    }
  }
  bins = std::max<std::uint64_t>(bins, 1);
  if (bins > kMaxLagBins) {
    return std::unexpected(VarioError::invalid_parameters("max_lag / lag_width must not exceed " +
                                                          std::to_string(kMaxLagBins)));
  }

  // Row lookup of a masked grid: a table over the grid when it is not much
  // larger than the sample list, else a binary search of the sorted cells.
  std::vector<std::uint32_t> table;
  const bool use_table = !regular && g.cells() <= 16 * static_cast<std::uint64_t>(rows) + 65536;
  if (use_table) {
    table.assign(g.cells(), kNoRow);
    for (std::size_t r = 0; r < rows; ++r) table[cells[r]] = static_cast<std::uint32_t>(r);
  }
  auto row_of = [&](std::uint64_t cell, std::size_t after) -> std::optional<std::size_t> {
    if (use_table) {
      const std::uint32_t r = table[cell];
      if (r == kNoRow) return std::nullopt;
      return r;
    }
    const auto it = std::lower_bound(cells.begin() + static_cast<std::ptrdiff_t>(after), cells.end(), cell);
    if (it == cells.end() || *it != cell) return std::nullopt;
    return static_cast<std::size_t>(it - cells.begin());
  };

  const std::uint64_t lines = static_cast<std::uint64_t>(ny) * static_cast<std::uint64_t>(nz);
  const std::uint64_t nchunks = (lines + 1023) / 1024;
  const std::uint64_t items = offsets.size() * nchunks;
  std::vector<Slots> results(kTasks);
  parallel::for_each(kTasks, [&](std::size_t t) {
    Slots slots = zero_slots(bins);
    for (std::uint64_t w = t; w < items; w += kTasks) {
      const Offset& o = offsets[w / nchunks];
      const std::uint64_t chunk = w % nchunks;
      const std::uint64_t line_lo = chunk * 1024, line_hi = std::min(lines, chunk * 1024 + 1024);
      const std::int64_t linear = o.di + nx * (o.dj + ny * o.dk);
      auto in_lines = [&](std::int64_t j, std::int64_t k) {
        return j + o.dj >= 0 && j + o.dj < ny && k + o.dk < nz;
      };
      if (regular) {
        const std::int64_t x_lo = std::max<std::int64_t>(0, -o.di), x_hi = nx - std::max<std::int64_t>(0, o.di);
        for (std::uint64_t r = line_lo; r < line_hi; ++r) {
          const std::int64_t j = static_cast<std::int64_t>(r % static_cast<std::uint64_t>(ny));
          const std::int64_t k = static_cast<std::int64_t>(r / static_cast<std::uint64_t>(ny));
          if (!in_lines(j, k)) continue;
          for (std::int64_t x = x_lo; x < x_hi; ++x) {
            const std::int64_t tail = x + nx * static_cast<std::int64_t>(r);
            term(static_cast<std::size_t>(tail), static_cast<std::size_t>(tail + linear), o.sign,
                 slots.sums[o.bin]);
            ++slots.counts[o.bin];
          }
        }
        continue;
      }
      // Masked: the blocks of the chunk's lines in cell order, which is the
      // order of the line-by-line scan.
      const std::uint64_t cell_lo = line_lo * static_cast<std::uint64_t>(nx);
      const std::uint64_t cell_hi = line_hi * static_cast<std::uint64_t>(nx);
      auto it = std::lower_bound(cells.begin(), cells.end(), cell_lo);
      for (; it != cells.end() && *it < cell_hi; ++it) {
        const std::uint64_t cell = *it;
        const std::int64_t x = static_cast<std::int64_t>(cell % static_cast<std::uint64_t>(nx));
        const std::uint64_t r = cell / static_cast<std::uint64_t>(nx);
        const std::int64_t j = static_cast<std::int64_t>(r % static_cast<std::uint64_t>(ny));
        const std::int64_t k = static_cast<std::int64_t>(r / static_cast<std::uint64_t>(ny));
        if (!in_lines(j, k) || x + o.di < 0 || x + o.di >= nx) continue;
        const std::size_t tail_row = static_cast<std::size_t>(it - cells.begin());
        const auto head_row =
            row_of(static_cast<std::uint64_t>(static_cast<std::int64_t>(cell) + linear), tail_row + 1);
        if (!head_row) continue;
        term(tail_row, *head_row, o.sign, slots.sums[o.bin]);
        ++slots.counts[o.bin];
      }
    }
    results[t] = std::move(slots);
  }, 1, parallel::Cost{kPairNs * static_cast<double>(offsets.size()) * static_cast<double>(rows) / static_cast<double>(kTasks)});
  return reduce(results, bins);
}

// The sweep of one support against itself: grid or points. make(z, w)
// builds the pair term over the two value lists (w may be empty) in the
// order of the locations the sweep walks.
template <class MakeTerm>
VarioResult<Slots> self_sweep(const Support& support, const Lags& lags, std::uint64_t nlags,
                              const DirectionCone* cone, std::span<const double> z, std::span<const double> w,
                              const MakeTerm& make) {
  if (const auto* grid = std::get_if<Support::Grid>(&support.value)) {
    return grid_sweep(*grid->geometry, grid->cells, lags, nlags, cone, make(z, w));
  }
  const auto& pts = std::get<Support::Points>(support.value).points;
  GRALVEN_ASSIGN_OR_RETURN(const std::uint64_t bins, needed_bins(lags, nlags, diagonal(pts, {})));
  PointSweep p;
  p.tails = pts;
  p.lags = lags;
  p.nlags = nlags;
  p.bins = bins;
  p.cone = cone;
  if (const auto cells = cell_index(pts, lags.max_lag * (1.0 + 1e-9))) {
    const std::vector<double> zs = in_cell_order(*cells, z);
    const std::vector<double> ws = w.empty() ? std::vector<double>{} : in_cell_order(*cells, w);
    return cell_sweep(*cells, p, make(std::span<const double>(zs), std::span<const double>(ws)));
  }
  return point_sweep(p, make(z, w));
}

VarioResult<void> check_points(std::span<const core::Point3> points, std::span<const double> values,
                               const Lags& lags) {
  return check(Support::points(points), values, lags);
}

}  // namespace

VarioResult<void> check_tolerance(double tolerance) {
  if (!(tolerance >= 0.0 && tolerance <= 90.0))
    return std::unexpected(VarioError::invalid_parameters("tolerance must be between 0 and 90 degrees, got " +
                                                          util::message_number(tolerance)));
  return {};
}

// ---- records and arithmetic ----

DirectionCone DirectionCone::make(const Direction& d) {
  const double a = d.azimuth * core::kDegToRad;
  const double p = d.dip * core::kDegToRad;
  DirectionCone c;
  c.direction = d;
  c.unit = {std::sin(a) * std::cos(p), std::cos(a) * std::cos(p), -std::sin(p)};
  c.cos_tolerance = std::cos(core::kDegToRad * d.tolerance);
  return c;
}

std::uint64_t lag_count(const Lags& lags) {
  return std::max<std::uint64_t>(1, to_index(std::ceil(lags.max_lag / lags.lag_width)));
}

std::size_t Support::size() const {
  if (const auto* g = std::get_if<Grid>(&value)) return g->cells.size();
  return std::get<Points>(value).points.size();
}

LagSums direct_term(double a, double b) {
  const double diff = a - b;
  const double ad = std::abs(diff);
  const double s = a + b;
  return {diff * diff, std::sqrt(ad), a, b, a * b, a * a, b * b, s > 0.0 ? 4.0 * ad * ad / (s * s) : 0.0, ad};
}

VarioResult<void> check(const Support& support, std::span<const double> values, const Lags& lags) {
  if (const auto* grid = std::get_if<Support::Grid>(&support.value)) {
    if (grid->geometry == nullptr) return std::unexpected(VarioError::invalid_parameters("grid support needs a geometry"));
    if (auto v = grid->geometry->validate(); !v) {
      return std::unexpected(VarioError::invalid_parameters(v.error().message()));
    }
    const auto& cells = grid->cells;
    bool ok = cells.size() <= kMaxGridCells;
    for (std::size_t i = 1; ok && i < cells.size(); ++i) ok = cells[i] > cells[i - 1];
    if (ok && !cells.empty()) ok = cells.back() < grid->geometry->cells();
    if (!ok) {
      return std::unexpected(
          VarioError::invalid_parameters("grid cells must be strictly increasing indices inside the grid"));
    }
  }
  if (support.size() != values.size()) {
    return std::unexpected(VarioError::insufficient_data("locations and values length mismatch"));
  }
  if (values.size() < 2) return std::unexpected(VarioError::insufficient_data("at least 2 samples required"));
  if (!(lags.lag_width > 0.0) || !(lags.max_lag > 0.0)) {
    return std::unexpected(VarioError::invalid_parameters("lag_width and max_lag must be positive"));
  }
  return {};
}

std::optional<Classified> classify(const core::Point3& s, double d, const Lags& lags, std::uint64_t nlags,
                                   const DirectionCone* cone, bool one_sided) {
  if (d == 0.0 || d > lags.max_lag) return std::nullopt;
  double sign = 0.0;
  if (cone != nullptr) {
    const double along = dot(cone->unit, s);
    const double q = along * (1.0 / d);
    if (std::abs(q) < cone->cos_tolerance) return std::nullopt;
    if (one_sided && q < 0.0) return std::nullopt;
    if (cone->direction.bandwidth) {
      const double offset = std::sqrt(std::max(dot(s, s) - along * along, 0.0));
      if (offset > *cone->direction.bandwidth) return std::nullopt;
    }
    sign = std::isnan(q) ? q : (std::signbit(q) ? -1.0 : 1.0);
  }
  const std::uint64_t bin = std::min(to_index(std::floor(d / lags.lag_width)), nlags - 1);
  return Classified{bin, sign};
}

double mean(std::span<const double> values) {
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  double sum = 0.0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

double variance(std::span<const double> values) {
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  const double m = mean(values);
  double sum = 0.0;
  for (double v : values) sum += (v - m) * (v - m);
  return sum / static_cast<double>(values.size());
}

VarioResult<Scale> scale(std::span<const double> values, Estimator estimator, bool standardize) {
  if (estimator == Estimator::PairwiseRelative) {
    for (double v : values) {
      if (v < 0.0) {
        return std::unexpected(VarioError::invalid_parameters("pairwise-relative needs non-negative values"));
      }
    }
  }
  const double var = variance(values);
  if (standardize && !scale_free(estimator)) {
    if (var == 0.0) return std::unexpected(VarioError::insufficient_data("values are constant"));
    return Scale{var, estimator == Estimator::Madogram ? std::sqrt(var) : var};
  }
  if (estimator == Estimator::Covariance && var == 0.0) {
    return std::unexpected(VarioError::insufficient_data("values are constant"));
  }
  return Scale{var, 1.0};
}

std::optional<std::pair<double, double>> finalize(const LagSums& s, std::uint64_t count, Estimator estimator,
                                                  double var, double divisor) {
  if (count == 0) return std::nullopt;
  const double n = static_cast<double>(count);
  const double mt = s[2] / n, mh = s[3] / n;
  const double cov = s[4] / n - mh * mt;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  double gamma = 0.0, covariance = nan;
  switch (estimator) {
    case Estimator::Matheron:
      gamma = (s[0] / n) * 0.5;
      break;
    case Estimator::CressieHawkins: {
      const double m = s[1] / n;
      const double m2 = m * m;
      gamma = m2 * m2 * 0.5 / (0.457 + 0.494 / n + 0.045 / (n * n));
      break;
    }
    case Estimator::Covariance:
      gamma = var - cov;
      covariance = cov;
      break;
    case Estimator::Correlogram: {
      const double vt = s[5] / n - mt * mt, vh = s[6] / n - mh * mh;
      if (!(vt * vh > 0.0)) return std::nullopt;
      const double rho = cov / std::sqrt(vt * vh);
      gamma = 1.0 - rho;
      covariance = rho;
      break;
    }
    case Estimator::PairwiseRelative:
      gamma = (s[7] / n) * 0.5;
      break;
    case Estimator::Madogram:
      gamma = (s[8] / n) * 0.5;
      break;
  }
  return std::pair{gamma / divisor, covariance / divisor};
}

Experimental collect(const Lags& lags, std::span<const LagSums> sums, std::span<const std::uint64_t> counts,
                     double var, double divisor, Estimator estimator) {
  const std::size_t n = std::min(sums.size(), counts.size());
  const bool with_cov = estimator == Estimator::Covariance || estimator == Estimator::Correlogram;
  Experimental out;
  std::size_t kept = 0;
  for (std::size_t k = 0; k < n; ++k) kept += counts[k] > 0 ? 1 : 0;
  out.lags.reserve(kept);
  out.gammas.reserve(kept);
  out.counts.reserve(kept);
  std::vector<double> covs;
  if (with_cov) covs.reserve(kept);
  for (std::size_t k = 0; k < n; ++k) {
    const auto r = finalize(sums[k], counts[k], estimator, var, divisor);
    if (!r) continue;
    out.lags.push_back((static_cast<double>(k) + 0.5) * lags.lag_width);
    out.gammas.push_back(r->first);
    out.counts.push_back(counts[k]);
    if (with_cov) covs.push_back(r->second);
  }
  if (with_cov) out.covariances = std::move(covs);
  return out;
}

// ---- direct and cross variograms ----

double experimental_work_ns(const Support& support) {
  if (const auto* p = std::get_if<Support::Points>(&support.value))
    return kPairNs * pair_count(p->points.size(), std::nullopt);
  return std::numeric_limits<double>::infinity();
}

VarioResult<Experimental> experimental(const Support& support, std::span<const double> values, const Lags& lags,
                                       Estimator estimator, const std::optional<Direction>& direction,
                                       bool standardize) {
  GRALVEN_TRY(check(support, values, lags));
  GRALVEN_ASSIGN_OR_RETURN(const Scale sc, scale(values, estimator, standardize));
  const std::uint64_t nlags = lag_count(lags);
  GRALVEN_ASSIGN_OR_RETURN(const auto cone, make_cone(direction));
  GRALVEN_ASSIGN_OR_RETURN(Slots slots,
                           self_sweep(support, lags, nlags, cone ? &*cone : nullptr, values, {},
                                      [estimator](std::span<const double> z, std::span<const double>) { return DirectTerm{z, estimator}; }));
  return collect(lags, slots.sums, slots.counts, sc.variance, sc.divisor, estimator);
}

VarioResult<Slots> sweep(std::span<const core::Point3> points, std::span<const double> values,
                         std::span<const core::Point3> other, std::span<const double> other_values,
                         const Lags& lags, const std::optional<Direction>& direction) {
  const std::uint64_t nlags = lag_count(lags);
  GRALVEN_ASSIGN_OR_RETURN(const auto cone, make_cone(direction));
  PointSweep p;
  p.tails = points;
  p.heads = other;
  p.two_lists = true;
  p.lags = lags;
  p.nlags = nlags;
  GRALVEN_ASSIGN_OR_RETURN(p.bins, needed_bins(lags, nlags, diagonal(points, other)));
  p.cone = cone ? &*cone : nullptr;
  p.lag_zero = true;
  return point_sweep(p, SeparateTerm{values, other_values});
}

VarioResult<Experimental> cross_experimental(const Support& support, std::span<const double> values,
                                             std::optional<std::span<const core::Point3>> other_locations,
                                             std::span<const double> other_values, const Lags& lags,
                                             Estimator estimator, const std::optional<Direction>& direction,
                                             bool standardize) {
  GRALVEN_TRY(check(support, values, lags));
  if (estimator != Estimator::Matheron && estimator != Estimator::Covariance) {
    return std::unexpected(
        VarioError::invalid_parameters("cross-variograms take the matheron or covariance estimator"));
  }
  const std::uint64_t nlags = lag_count(lags);
  GRALVEN_ASSIGN_OR_RETURN(const auto cone, make_cone(direction));
  if (!other_locations) {
    if (other_values.size() != values.size()) {
      return std::unexpected(VarioError::insufficient_data("other must have one value per location"));
    }
    const double m1 = mean(values), m2 = mean(other_values);
    double c0 = 0.0;
    for (std::size_t i = 0; i < values.size(); ++i) c0 += (other_values[i] - m2) * (values[i] - m1);
    c0 /= static_cast<double>(values.size());
    double divisor = 1.0;
    if (standardize) {
      const double v1 = variance(values), v2 = variance(other_values);
      if (v1 == 0.0 || v2 == 0.0) return std::unexpected(VarioError::insufficient_data("values are constant"));
      divisor = std::sqrt(v1 * v2);
    }
    GRALVEN_ASSIGN_OR_RETURN(
        Slots slots, self_sweep(support, lags, nlags, cone ? &*cone : nullptr, values, other_values,
                   [](std::span<const double> z, std::span<const double> w) { return CoLocatedTerm{z, w}; }));
    return collect(lags, slots.sums, slots.counts, c0, divisor, estimator);
  }

  const auto* pts = std::get_if<Support::Points>(&support.value);
  if (pts == nullptr) {
    return std::unexpected(VarioError::invalid_parameters("a grid cross-variogram needs co-located values"));
  }
  GRALVEN_TRY(check_points(*other_locations, other_values, lags));
  if (estimator != Estimator::Covariance) {
    return std::unexpected(VarioError::invalid_parameters(
        "the cross-variogram needs co-located values; use the covariance estimator"));
  }
  GRALVEN_ASSIGN_OR_RETURN(const Slots slots,
                           sweep(pts->points, values, *other_locations, other_values, lags, direction));
  const auto zero = finalize(slots.sums.back(), slots.counts.back(), Estimator::Covariance, 0.0, 1.0);
  if (!zero) {
    return std::unexpected(
        VarioError::insufficient_data("no pairs closer than half a lag to estimate the zero-lag cross-covariance"));
  }
  const double c0 = zero->second;
  double divisor = 1.0;
  if (standardize) {
    const double v1 = variance(values), v2 = variance(other_values);
    if (v1 == 0.0 || v2 == 0.0) return std::unexpected(VarioError::insufficient_data("values are constant"));
    divisor = std::sqrt(v1 * v2);
  }
  const std::size_t n = slots.sums.size() - 1;  // the lag-zero slot is last
  return collect(lags, std::span(slots.sums).first(n), std::span(slots.counts).first(n), c0, divisor,
                 Estimator::Covariance);
}

namespace {
std::vector<std::optional<Direction>> direction_list(std::span<const Direction> directions) {
  std::vector<std::optional<Direction>> out;
  if (directions.empty()) out.emplace_back();
  for (const auto& d : directions) out.emplace_back(d);
  return out;
}
}  // namespace

VarioResult<ExperimentalMatrix> experimental_set(const Support& support,
                                                 std::span<const std::vector<double>> variables, const Lags& lags,
                                                 Estimator estimator, std::span<const Direction> directions,
                                                 bool standardize) {
  if (variables.empty()) return std::unexpected(VarioError::insufficient_data("no variables"));
  const auto dirs = direction_list(directions);
  const std::size_t nvar = variables.size();
  ExperimentalMatrix out(nvar, std::vector<std::optional<std::vector<Experimental>>>(nvar));
  for (std::size_t i = 0; i < nvar; ++i) {
    for (std::size_t j = i; j < nvar; ++j) {
      std::vector<Experimental> list;
      list.reserve(dirs.size());
      for (const auto& d : dirs) {
        if (i == j) {
          GRALVEN_ASSIGN_OR_RETURN(auto e, experimental(support, variables[i], lags, estimator, d, standardize));
          list.push_back(std::move(e));
        } else {
          GRALVEN_ASSIGN_OR_RETURN(auto e, cross_experimental(support, variables[i], std::nullopt, variables[j],
                                                              lags, estimator, d, standardize));
          list.push_back(std::move(e));
        }
      }
      out[i][j] = std::move(list);
    }
  }
  return out;
}

VarioResult<std::vector<std::vector<Experimental>>> experimental_realizations(
    const Support& support, std::span<const std::vector<double>> rows, const Lags& lags, Estimator estimator,
    std::span<const Direction> directions, bool standardize) {
  const auto dirs = direction_list(directions);
  std::vector<std::vector<Experimental>> out(rows.size());
  GRALVEN_TRY(parallel::try_for_each<VarioError>(rows.size(), [&](std::size_t r) -> VarioResult<void> {
    std::vector<Experimental> list;
    list.reserve(dirs.size());
    for (const auto& d : dirs) {
      GRALVEN_ASSIGN_OR_RETURN(auto e, experimental(support, rows[r], lags, estimator, d, standardize));
      list.push_back(std::move(e));
    }
    out[r] = std::move(list);
    return {};
  }));
  return out;
}

// ---- downhole, local frame, dissemination ----

VarioResult<Experimental> downhole(std::span<const core::Point3> points, std::span<const double> values,
                                   std::span<const std::uint32_t> holes, const Lags& lags, Estimator estimator,
                                   const std::optional<Direction>& direction, bool standardize) {
  GRALVEN_TRY(check_points(points, values, lags));
  if (holes.size() != values.size()) {
    return std::unexpected(VarioError::insufficient_data("holes must have one id per location"));
  }
  GRALVEN_ASSIGN_OR_RETURN(const Scale sc, scale(values, estimator, standardize));
  const std::uint64_t nlags = lag_count(lags);
  GRALVEN_ASSIGN_OR_RETURN(const auto cone, make_cone(direction));

  // Bin b holds distances rounding to b + 1 lag widths: no pair beyond the
  // data's diagonal reaches a bin past round(diagonal / lag_width).
  std::uint64_t bins = nlags;
  const double diag = diagonal(points, {});
  if (diag >= 0.0) {
    const double bound = std::min(lags.max_lag, diag * (1.0 + 1e-9));
    const std::uint64_t k = to_index(std::round(bound / lags.lag_width));
    bins = std::clamp<std::uint64_t>(k, 1, nlags);
  }
  if (bins > kMaxLagBins) {
    return std::unexpected(VarioError::invalid_parameters("max_lag / lag_width must not exceed " +
                                                          std::to_string(kMaxLagBins)));
  }

  std::vector<std::size_t> order(values.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return holes[a] < holes[b]; });

  Slots slots = zero_slots(bins);
  std::vector<double> distance_sums(bins, 0.0);
  for (std::size_t lo = 0; lo < order.size();) {
    std::size_t hi = lo + 1;
    while (hi < order.size() && holes[order[hi]] == holes[order[lo]]) ++hi;
    for (std::size_t p = lo; p < hi; ++p) {
      const std::size_t t = order[p];
      for (std::size_t q = p + 1; q < hi; ++q) {
        const std::size_t h = order[q];
        const core::Point3 s{points[h][0] - points[t][0], points[h][1] - points[t][1], points[h][2] - points[t][2]};
        const double d = norm(s);
        const std::uint64_t k = to_index(std::round(d / lags.lag_width));
        if (d > lags.max_lag || k == 0) continue;
        if (cone) {
          if (d == 0.0) continue;
          const double along = dot(cone->unit, s);
          if (std::abs(along / d) < cone->cos_tolerance) continue;
          if (cone->direction.bandwidth &&
              std::sqrt(std::max(d * d - along * along, 0.0)) > *cone->direction.bandwidth) {
            continue;
          }
        }
        const std::uint64_t bin = std::min(nlags - 1, k - 1);
        add(slots.sums[bin], direct_term(values[t], values[h]));
        ++slots.counts[bin];
        distance_sums[bin] += d;
      }
    }
    lo = hi;
  }

  Experimental out = collect(lags, slots.sums, slots.counts, sc.variance, sc.divisor, estimator);
  for (double& lag : out.lags) {
    const std::uint64_t bin = std::min(to_index(lag / lags.lag_width), bins - 1);
    lag = distance_sums[bin] / static_cast<double>(slots.counts[bin]);
  }
  return out;
}

VarioResult<Experimental> experimental_local(std::span<const core::Point3> points,
                                             std::span<const Eigen::Matrix3d> rotations,
                                             std::span<const double> values, const Lags& lags, Estimator estimator,
                                             const std::optional<Direction>& direction, bool standardize) {
  GRALVEN_TRY(check_points(points, values, lags));
  if (rotations.size() != points.size()) {
    return std::unexpected(VarioError::invalid_parameters("one rotation per location"));
  }
  GRALVEN_ASSIGN_OR_RETURN(const Scale sc, scale(values, estimator, standardize));
  // Qᵀ·R reads a separation s as (−s·semi, s·major, s·minor): an unturned
  // frame (R = Q) gives back s itself, so local azimuths and dips follow the
  // world convention that the same field's angles carry in estimation.
  const Eigen::Matrix3d qt = core::rotation_matrix(0.0, 0.0, 0.0).transpose();
  std::vector<Eigen::Matrix3d> frames(rotations.size());
  // |M s| >= (smallest singular value of M) |s| up to rounding: the candidate
  // radius of a tail; the largest stretch bounds the bins needed.
  std::vector<double> shrink(rotations.size());
  double stretch = 0.0;
  for (std::size_t i = 0; i < rotations.size(); ++i) {
    frames[i] = qt * rotations[i];
    const Eigen::Vector3d sv = Eigen::JacobiSVD<Eigen::Matrix3d>(frames[i]).singularValues();
    const double lo = sv(2) - 1e-12 * sv(0);
    shrink[i] = std::isfinite(lo) ? lo : 0.0;
    stretch = std::isfinite(sv(0)) ? std::max(stretch, sv(0)) : HUGE_VAL;
  }
  const std::uint64_t nlags = lag_count(lags);
  GRALVEN_ASSIGN_OR_RETURN(const auto cone, make_cone(direction));
  GRALVEN_ASSIGN_OR_RETURN(const std::uint64_t bins,
                           needed_bins(lags, nlags, diagonal(points, {}) * stretch * (1.0 + 1e-9)));
  PointSweep p;
  p.tails = points;
  p.lags = lags;
  p.nlags = nlags;
  p.bins = bins;
  p.cone = cone ? &*cone : nullptr;
  p.rotations = frames;
  p.shrink = std::move(shrink);
  GRALVEN_ASSIGN_OR_RETURN(const Slots slots, point_sweep(p, DirectTerm{values, estimator}));
  return collect(lags, slots.sums, slots.counts, sc.variance, sc.divisor, estimator);
}

VarioResult<std::vector<double>> dissemination(const Experimental& madogram, const Experimental& variogram) {
  if (madogram.lags != variogram.lags || madogram.counts != variogram.counts) {
    return std::unexpected(
        VarioError::invalid_parameters("the madogram and the variogram need the same lags and pairs"));
  }
  const std::size_t n = std::min(madogram.gammas.size(), variogram.gammas.size());
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double g = variogram.gammas[i];
    out[i] = g > 0.0 ? madogram.gammas[i] * 1.7724538509055159 / std::sqrt(g)
                     : std::numeric_limits<double>::quiet_NaN();
  }
  return out;
}

}  // namespace gralven::variogram
