/*
 * Finds pairs of samples from two sets that lie within a given distance, and averages paired
 * values per distance band. The pairing indexes the usable samples of b in a k-d tree, collects
 * candidates for each sample of a in parallel, and then reduces them serially to the nearest or to
 * a one-to-one matching. Candidates are sorted by distance and then by rows, so the outcome does
 * not depend on thread timing or on the order in which the tree reports points. The averaging is
 * separate and takes plain vectors of distances and values.
 */
#include "gralven/eda/pairs.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/kdtree.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <nanoflann.hpp>
#include <string>
#include <tuple>

#include "gralven/util/parallel.h"
#include "gralven/util/result.h"

namespace gralven::eda {

namespace {

// IEEE total order as an integer key.
std::int64_t total_key(double d) {
  // A negative double has its bits below the sign flipped, so that a larger magnitude gives a
  // smaller key. -0.0 becomes -1, just below the 0 of +0.0.
  const auto bits = std::bit_cast<std::int64_t>(d);
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

using Tree = util::kdtree::Tree<>;

// Every index within the squared radius, no limit on their number.
struct Collector {
  double radius_sq;
  // Borrowed from the caller, who must clear it between queries because points are only appended.
  std::vector<std::uint32_t>& out;
  std::size_t size() const { return out.size(); }
  bool full() const { return true; }
  // The tree keeps only points strictly closer than this; one step above the
  // radius lets points at the radius itself (distance 0 included) through.
  double worstDist() const { return std::nextafter(radius_sq, std::numeric_limits<double>::infinity()); }
  bool addPoint(double dist, std::uint32_t index) {
    if (dist <= radius_sq) out.push_back(index);
    return true;
  }
};

bool finite_point(const std::array<double, 3>& p) {
  return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

EdaResult<void> check_values(std::size_t n, Values v) {
  if (v.size() != n)
    return std::unexpected(
        EdaError::invalid("expected " + std::to_string(n) + " values, got " + std::to_string(v.size())));
  // NaN passes, since it marks a missing value that the callers skip later.
  for (double x : v)
    if (std::isinf(x)) return std::unexpected(EdaError::invalid("values must be finite or NaN"));
  return {};
}

// Candidates in the order of the selection: distance (total order), then
// row of a, then row of b.
bool before(const Pair& p, const Pair& q) {
  // Integer keys give a strict order for every distance, and a candidate's two rows are unique to
  // it, so no two candidates compare equal and an unstable sort is enough.
  const auto kp = total_key(p.distance), kq = total_key(q.distance);
  return std::tie(kp, p.a, p.b) < std::tie(kq, q.a, q.b);
}

}  // namespace

EdaResult<std::vector<Pair>> pairs(Samples a, Samples b, double max_distance,
                                   std::optional<std::pair<Values, Values>> values,
                                   std::optional<std::pair<HoleCodes, HoleCodes>> holes,
                                   bool unique) {
  if (!std::isfinite(max_distance) || max_distance < 0)
    return std::unexpected(EdaError::invalid("max_distance must be finite and >= 0"));
  if (max_distance == 0) max_distance = 0;  // -0.0
  if (values) {
    if (auto r = check_values(a.size(), values->first); !r) return std::unexpected(r.error());
    if (auto r = check_values(b.size(), values->second); !r) return std::unexpected(r.error());
  }
  if (holes && (holes->first.size() != a.size() || holes->second.size() != b.size()))
    return std::unexpected(EdaError::invalid("holes need one code per sample of a and of b"));

  // Samples with a non-finite coordinate can pair with nothing; keeping them
  // out of the tree keeps its bounding boxes sound.
  // The indexed samples of b: their coordinates and rows.
  std::vector<std::array<double, 3>> pts;
  // Maps a position in the tree back to the row of b, as skipped samples make the two differ.
  std::vector<std::size_t> rows;
  for (std::size_t j = 0; j < b.size(); ++j) {
    if (values && std::isnan(values->second[j])) continue;
    if (!finite_point(b[j])) continue;
    pts.push_back(b[j]);
    rows.push_back(j);
  }
  if (pts.empty()) return std::vector<Pair>{};
  // Tree positions are held in 32 bits, so the last position, size - 1, must fit.
  if (pts.size() - 1 > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(
        EdaError::invalid("b has more than 4294967296 samples to index; split it"));
  const util::kdtree::Cloud<> cloud{pts};
  const Tree tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(16));

  // The search reaches slightly too far, 10.00000001 for a limit of 10, so that rounding in
  // squared distances loses no pair at the limit. The exact test on d below removes the excess.
  const double r = max_distance * 1.000000001;
  const double r2 = r * r;
  std::vector<std::vector<Pair>> found(a.size());
  parallel::for_range(a.size(), 64, [&](std::size_t begin, std::size_t end) {
    std::vector<std::uint32_t> near;
    for (std::size_t i = begin; i < end; ++i) {
      // Rows left out here look like samples without a partner, which is why the interrupt is
      // tested again after the loop, before `found` is used.
      if (util::interrupt_requested()) return;
      if (values && std::isnan(values->first[i])) continue;
      const std::array<double, 3>& p = a[i];
      if (!finite_point(p)) continue;
      near.clear();
      Collector collector{r2, near};
      // The zero asks for an exact search, and false leaves the hits unsorted, as each row is
      // sorted below.
      tree.findNeighbors(collector, p.data(), nanoflann::SearchParams(32, 0.0f, false));
      // Each index writes to its own row only, so the threads need no lock.
      std::vector<Pair>& row = found[i];
      for (std::uint32_t k : near) {
        const std::size_t j = rows[k];
        if (holes && holes->first[i] == holes->second[j]) continue;
        const std::array<double, 3>& q = b[j];
        const double dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
        const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
        if (d <= max_distance) row.push_back({i, j, d});
      }
      std::sort(row.begin(), row.end(), before);
    }
  });
  if (util::interrupt_requested()) return std::unexpected(EdaError::invalid("interrupted"));

  std::vector<Pair> out;
  if (!unique) {
    // The front of a sorted row is the nearest candidate, with ties going to the smaller row of b.
    for (const auto& row : found)
      if (!row.empty()) out.push_back(row.front());
    return out;
  }
  std::vector<Pair> pool;
  std::size_t total = 0;
  for (const auto& row : found) total += row.size();
  pool.reserve(total);
  for (auto& row : found) {
    pool.insert(pool.end(), row.begin(), row.end());
    // Swapping with an empty vector frees the row at once, so that the candidates are not all held
    // twice.
    std::vector<Pair>().swap(row);
  }
  std::sort(pool.begin(), pool.end(), before);
  std::vector<bool> taken_a(a.size()), taken_b(b.size());
  // Greedy, not the smallest total: with distances a0-b0 1, a1-b0 1.5, a0-b1 2 and a1-b1 5, it
  // takes a0-b0 and is then left with a1-b1, although the other two add up to less.
  for (const Pair& p : pool) {
    if (taken_a[p.a] || taken_b[p.b]) continue;
    taken_a[p.a] = true;
    taken_b[p.b] = true;
    out.push_back(p);
  }
  std::stable_sort(out.begin(), out.end(), [](const Pair& p, const Pair& q) { return p.a < q.a; });
  return out;
}

EdaResult<std::vector<Bias>> paired_bias(Values distance, Values value_a, Values value_b,
                                         Values edges) {
  GRALVEN_TRY(check_values(distance.size(), value_a));
  GRALVEN_TRY(check_values(value_a.size(), value_b));
  bool sound = edges.size() >= 2;
  for (std::size_t i = 0; sound && i < edges.size(); ++i)
    sound = std::isfinite(edges[i]) && (i == 0 || edges[i] > edges[i - 1]);
  if (!sound)
    return std::unexpected(EdaError::invalid("edges must be at least 2 finite increasing values"));

  const std::size_t bins = edges.size() - 1;
  std::vector<std::uint64_t> count(bins, 0);
  std::vector<double> sum_a(bins, 0.0), sum_b(bins, 0.0);
  for (std::size_t k = 0; k < distance.size(); ++k) {
    const double d = distance[k];
    if (std::isnan(value_a[k]) || std::isnan(value_b[k])) continue;
    if (!(d >= edges.front() && d <= edges.back())) continue;  // NaN too
    // The largest i with edges[i] <= d, the last edge folded into the last bin.
    const auto above = std::upper_bound(edges.begin(), edges.end(), d);
    // With edges 0, 5, 10, a distance of 5 gives 2 - 1 = bin 1, and 10 gives 3 - 1 = 2, cut back
    // to bin 1. The range test above ensures that the subtraction cannot go below 0.
    const std::size_t i =
        std::min(static_cast<std::size_t>(above - edges.begin()) - 1, bins - 1);
    count[i] += 1;
    sum_a[i] += value_a[k];
    sum_b[i] += value_b[k];
  }
  std::vector<Bias> out;
  out.reserve(bins);
  for (std::size_t i = 0; i < bins; ++i) {
    // An empty band is still returned, with count 0 and NaN means from 0 / 0.
    const auto n = static_cast<double>(count[i]);
    const double mean_a = sum_a[i] / n, mean_b = sum_b[i] / n;
    out.push_back({edges[i], edges[i + 1], count[i], mean_a, mean_b, mean_b / mean_a - 1});
  }
  return out;
}

}  // namespace gralven::eda
