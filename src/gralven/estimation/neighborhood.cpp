/*
 * Measures how samples surround targets by comparing each target with the full sample list. One
 * part ranks the samples by distance and summarises the nearest ones; the other reduces each drill
 * hole to its closest sample and averages over the nearest holes. Both take distances from the
 * same helper and run over targets in parallel, with workers writing to separate slots of presized
 * results. An interrupt makes workers return early, so the request is tested again after the loop
 * and partial results become an error.
 */
#include "gralven/estimation/neighborhood.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"

namespace gralven::estimation {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A null `anisotropy` means plain Euclidean distance.
double distance_between(const Point& a, const Point& b, const Anisotropy* anisotropy) {
  if (anisotropy != nullptr) return anisotropy->lag(a, b);
  const double dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
  return std::sqrt((dx * dx + dy * dy) + dz * dz);
}

struct Ranked {
  double distance;
  std::size_t index;
};

// Distance, then input order; a NaN distance sorts last rather than breaking
// the ordering.
bool nearer(const Ranked& a, const Ranked& b) {
  // Ending on the index leaves no ties between different samples, so the ranking is reproducible
  // although std::partial_sort is not stable. Distances 5, NaN, 5 rank as samples 0, 2, 1.
  const bool an = std::isnan(a.distance), bn = std::isnan(b.distance);
  if (an != bn) return bn;
  if (!an && a.distance != b.distance) return a.distance < b.distance;
  return a.index < b.index;
}

EstimError interrupted() { return EstimError::invalid_parameters("interrupted"); }

// Buffers kept per thread so that their capacity is reused from target to target.
struct StatsScratch {
  std::vector<Ranked> ranked;
  std::vector<std::uint32_t> holes;
};

}  // namespace

// The radius limits the two counts alone. The distance and value statistics use the k nearest
// samples, however far away they are.
NeighborhoodStats neighborhood_stats(const Point& target, std::span<const Sample> samples,
                                     std::uint64_t k, const Anisotropy* anisotropy,
                                     double radius) {
  NeighborhoodStats out;
  // Leaving here also protects the code below, which divides by m and reads ranked[0]. The counts
  // stay 0, even when k is 0 and samples lie within the radius.
  if (samples.empty() || k == 0) {
    out.nearest_dist = out.mean_dist_knn = out.max_dist_knn = kInf;
    out.value_mean = out.value_var = out.value_min = out.value_max = out.value_idw = kNaN;
    return out;
  }
  thread_local StatsScratch scratch;
  auto& ranked = scratch.ranked;
  auto& holes = scratch.holes;
  // The buffers still hold the previous target's data on this thread and must be emptied first.
  ranked.clear();
  holes.clear();
  std::uint64_t holeless = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const Sample& s = samples[i];
    const double d = distance_between(target, s.point(), anisotropy);
    ranked.push_back({d, i});
    // A NaN distance fails this test and is not counted, though the sample stays in the ranking.
    if (d <= radius) {
      ++out.n_within;
      if (s.hole) {
        holes.push_back(*s.hole);
      } else {
        ++holeless;
      }
    }
  }
  // std::unique drops adjacent repeats only, hence the sort. Holes 3, 1, 3 plus two samples
  // without a hole count as 2 + 2 = 4.
  std::sort(holes.begin(), holes.end());
  out.n_holes = static_cast<std::uint64_t>(std::unique(holes.begin(), holes.end()) - holes.begin()) +
                holeless;

  // Only the m nearest need ordering.
  const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(k, samples.size()));
  // Entries from m onwards are left in unspecified order, so the loops below stop at m.
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(m), ranked.end(),
                    nearer);
  double sum_d = 0.0, sum_v = 0.0;
  for (std::size_t j = 0; j < m; ++j) {
    sum_d += ranked[j].distance;
    sum_v += samples[ranked[j].index].value;
  }
  out.nearest_dist = ranked[0].distance;
  out.mean_dist_knn = sum_d / static_cast<double>(m);
  out.max_dist_knn = ranked[m - 1].distance;
  out.value_mean = sum_v / static_cast<double>(m);
  double ss = 0.0, lo = kInf, hi = -kInf;
  for (std::size_t j = 0; j < m; ++j) {
    const double v = samples[ranked[j].index].value;
    ss += (v - out.value_mean) * (v - out.value_mean);
    // A NaN value makes the mean and variance NaN but is skipped here. If all m values are NaN,
    // the minimum stays +inf and the maximum -inf.
    if (!std::isnan(v)) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  out.value_var = ss / static_cast<double>(m);
  out.value_min = lo;
  out.value_max = hi;
  double wsum = 0.0, wv = 0.0;
  bool coincident = false;
  for (std::size_t j = 0; j < m; ++j) {
    const double d = ranked[j].distance;
    const double v = samples[ranked[j].index].value;
    // A sample at the target would get an infinite weight, so its value is taken as it is. As the
    // ranking is ascending, this can happen only at j = 0, and equal distances go to the earliest
    // sample.
    if (d < 1e-12) {
      out.value_idw = v;
      coincident = true;
      break;
    }
    // Distances 1 and 2 with values 10 and 20 get weights 1 and 0.25, giving 15 / 1.25 = 12.
    const double w = 1.0 / (d * d);
    wsum += w;
    wv += w * v;
  }
  // The weights sum to 0 when the distances are infinite, and to NaN when one is NaN; the plain
  // mean stands in for both.
  if (!coincident) out.value_idw = wsum > 0.0 ? wv / wsum : out.value_mean;
  return out;
}

EstimResult<std::vector<NeighborhoodStats>> neighborhood_stats(
    std::span<const Point> targets, std::span<const Sample> samples, std::uint64_t k,
    const Anisotropy* anisotropy, double radius) {
  std::vector<NeighborhoodStats> out(targets.size());
  // Each target scans every sample: poll per target.
  parallel::for_each(
      targets.size(),
      [&](std::size_t t) {
        if (util::interrupt_requested()) return;
        out[t] = neighborhood_stats(targets[t], samples, k, anisotropy, radius);
      },
      16);
  if (util::interrupt_requested()) return std::unexpected(interrupted());
  return out;
}

EstimResult<std::vector<std::vector<double>>> hole_distance(
    std::span<const Point> targets, std::span<const Point> coords,
    std::span<const std::uint32_t> holes, std::span<const std::uint64_t> n, double radius,
    const Anisotropy* anisotropy) {
  if (holes.size() != coords.size())
    return std::unexpected(EstimError::invalid_parameters("one hole per sample"));
  // A count of 0 would divide by zero when the mean is formed.
  if (std::find(n.begin(), n.end(), 0) != n.end())
    return std::unexpected(EstimError::invalid_parameters("n must be at least 1"));
  // The negated test refuses NaN as well; an infinite radius is accepted.
  if (!(radius > 0.0))
    return std::unexpected(EstimError::invalid_parameters("radius must be positive"));

  std::vector<std::uint32_t> distinct(holes.begin(), holes.end());
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // Hole numbers become dense positions so that `best` can be a plain array. Holes 7, 3, 7 give
  // distinct 3, 7 and slots 1, 0, 1.
  std::vector<std::size_t> slot(holes.size());
  for (std::size_t i = 0; i < holes.size(); ++i)
    slot[i] = static_cast<std::size_t>(std::lower_bound(distinct.begin(), distinct.end(), holes[i]) -
                                       distinct.begin());
  const std::uint64_t most = n.empty() ? 0 : *std::max_element(n.begin(), n.end());

  std::vector<std::vector<double>> out(n.size(), std::vector<double>(targets.size()));
  parallel::for_range(targets.size(), 16, [&](std::size_t begin, std::size_t end) {
    std::vector<double> best(distinct.size());
    std::vector<double> reach;
    for (std::size_t t = begin; t < end; ++t) {
      if (util::interrupt_requested()) return;
      // +inf marks a hole with no sample within the radius, and the finite test below drops it.
      std::fill(best.begin(), best.end(), kInf);
      for (std::size_t i = 0; i < coords.size(); ++i) {
        const double d = distance_between(targets[t], coords[i], anisotropy);
        if (d <= radius && d < best[slot[i]]) best[slot[i]] = d;
      }
      reach.clear();
      for (const double d : best)
        if (std::isfinite(d)) reach.push_back(d);
      // No entry of `n` needs more than `most` holes, so the smallest ones are split off before
      // sorting.
      if (reach.size() > most) {
        std::nth_element(reach.begin(), reach.begin() + static_cast<std::ptrdiff_t>(most),
                         reach.end());
        reach.resize(static_cast<std::size_t>(most));
      }
      // Ascending order lets each count sum a prefix. Distances 10, 20, 60 give 10 for c = 1, 30
      // for c = 3 and +inf for c = 4.
      std::sort(reach.begin(), reach.end());
      for (std::size_t e = 0; e < n.size(); ++e) {
        const std::uint64_t c = n[e];
        if (c > reach.size()) {
          out[e][t] = kInf;
          continue;
        }
        double sum = 0.0;
        for (std::size_t j = 0; j < c; ++j) sum += reach[j];
        out[e][t] = sum / static_cast<double>(c);
      }
    }
  });
  if (util::interrupt_requested()) return std::unexpected(interrupted());
  return out;
}

}  // namespace gralven::estimation
