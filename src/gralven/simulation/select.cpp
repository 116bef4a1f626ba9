/*
 * Picks n representative realizations by k-medoids on a matrix of pairwise Euclidean distances.
 * The matrix is built once, over the targets that are finite everywhere; start then seeds the
 * medoids, and a loop applies the best single exchange until none lowers the total distance
 * noticeably. Ties are broken by index throughout, and parallel work writes to separate slots that
 * are compared serially, so the order in which threads finish does not affect the choice.
 */
#include "gralven/simulation/select.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <tuple>

#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/random.h"

namespace gralven::simulation::select {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Draw k of the run: a uniform in [0, 1) from the k-th child seed.
double draw(std::uint64_t seed, std::uint64_t k) {
  // Keeps the top 53 bits, as many as a double holds exactly, so the largest result is 1 - 2^-53
  // and never rounds up to 1.
  return static_cast<double>(random::child(seed, k) >> 11) * 0x1.0p-53;
}

// IEEE 754 total order, as a strict weak order on doubles.
bool total_less(double a, double b) {
  auto key = [](double x) {
    std::int64_t i;
    std::memcpy(&i, &x, sizeof i);
    // For negative numbers all bits but the sign are flipped, so a larger magnitude gets a smaller
    // key; -0.0 sorts just before +0.0.
    return i < 0 ? i ^ std::numeric_limits<std::int64_t>::max() : i;
  };
  return key(a) < key(b);
}

// Square distance matrix, row-major with m entries per row.
struct Matrix {
  std::size_t m;
  std::vector<double> d;
  double operator()(std::size_t i, std::size_t j) const { return d[i * m + j]; }
};

// The position is an index into the medoid list, not the index of a realization.
struct Nearest {
  std::size_t position;
  double distance;
};

// A tie in distance goes to the medoid with the smaller realization index, so the medoid found
// does not depend on the order of the list.
Nearest nearest(std::span<const std::size_t> medoids, const Matrix& D, std::size_t t) {
  Nearest best{0, kInf};
  bool have = false;
  for (std::size_t p = 0; p < medoids.size(); ++p) {
    const double d = D(medoids[p], t);
    if (!have || d < best.distance ||
        (d == best.distance && medoids[p] < medoids[best.position])) {
      best = {p, d};
      have = true;
    }
  }
  return best;
}

// Draws the first medoid uniformly and each further one with a probability proportional to the
// squared distance to its nearest medoid so far. Medoid k uses draw k, whatever happened before
// it. Needs 1 ≤ n ≤ m.
std::vector<std::size_t> start(const Matrix& D, std::size_t n, std::uint64_t seed) {
  const std::size_t m = D.m;
  std::vector<std::size_t> medoids;
  std::vector<char> chosen(m, 0);
  const std::size_t first = std::min(
      static_cast<std::size_t>(static_cast<double>(m) * draw(seed, 0)), m - 1);
  medoids.push_back(first);
  chosen[first] = 1;
  std::vector<double> w(m);
  for (std::size_t t = 0; t < m; ++t) w[t] = D(first, t) * D(first, t);
  while (medoids.size() < n) {
    const std::size_t k = medoids.size();
    double s = 0.0;
    for (double x : w) s += x;
    std::size_t next = m;
    // With no weight left, the remaining realizations coincide with medoids as far as the squares
    // can tell, so the lowest unchosen index is taken.
    if (!(s > 0.0)) {
      for (std::size_t t = 0; t < m; ++t)
        if (!chosen[t]) {
          next = t;
          break;
        }
    } else {
      // Walks the cumulative weights: for w = {0, 4, 1} and a draw of 0.5 the target 2.5 falls to
      // -1.5 at index 1, which is picked; a draw of 0.9 starts at 4.5 and ends at index 2. Chosen
      // medoids weigh 0 and are skipped.
      double target = draw(seed, k) * s;
      std::size_t last = m;
      for (std::size_t j = 0; j < m; ++j) {
        if (!(w[j] > 0.0)) continue;
        last = j;
        target -= w[j];
        if (target < 0.0) {
          next = j;
          break;
        }
      }
      // Rounding can leave the target at or above 0 after the last weight; the last index with a
      // positive weight is then used.
      if (next == m) next = last;
    }
    medoids.push_back(next);
    chosen[next] = 1;
    for (std::size_t t = 0; t < m; ++t) {
      const double d2 = D(next, t) * D(next, t);
      if (d2 < w[t]) w[t] = d2;
    }
  }
  return medoids;
}

// Replacing the medoid at `position` by `candidate` changes the total distance by `change`;
// negative is better.
struct Swap {
  double change;
  std::size_t candidate;
  std::size_t position;
};

bool swap_less(const Swap& a, const Swap& b) {
  if (total_less(a.change, b.change)) return true;
  if (total_less(b.change, a.change)) return false;
  return std::tie(a.candidate, a.position) < std::tie(b.candidate, b.position);
}

}  // namespace

SimResult<std::vector<std::size_t>> select_realizations(
    std::span<const std::vector<double>> realizations, std::size_t n, std::uint64_t seed) {
  const std::size_t m = realizations.size();
  // This also refuses an empty input, where no n fits, so realizations[0] exists below.
  if (n < 1 || n > m)
    return std::unexpected(SimError::invalid_parameters(
        "n must be in 1..=" + std::to_string(m) + ", got " + std::to_string(n)));
  const std::size_t length = realizations[0].size();
  for (const auto& r : realizations)
    if (r.size() != length)
      return std::unexpected(SimError::invalid_parameters("realizations differ in length"));
  std::vector<std::size_t> kept;
  for (std::size_t t = 0; t < length; ++t) {
    bool finite = true;
    for (const auto& r : realizations) finite = finite && std::isfinite(r[t]);
    if (finite) kept.push_back(t);
  }
  if (kept.empty())
    return std::unexpected(
        SimError::insufficient_data("no target is finite in every realization"));

  Matrix D{m, std::vector<double>(m * m)};
  // Each task fills only its own row, so no locking is needed. Rows skipped after an interrupt
  // stay 0, which is why the interrupt is checked before D is used.
  parallel::for_each(m, [&](std::size_t i) {
    if (util::interrupt_requested()) return;
    const auto& a = realizations[i];
    for (std::size_t j = 0; j < m; ++j) {
      const auto& b = realizations[j];
      double s = 0.0;
      for (std::size_t t : kept) {
        const double diff = a[t] - b[t];
        s += diff * diff;
      }
      D.d[i * m + j] = i == j ? 0.0 : std::sqrt(s);
    }
  });
  if (util::interrupt_requested())
    return std::unexpected(SimError::invalid_parameters("interrupted"));
  // Finite values can still overflow when squared: a difference of 1e200 gives infinity, and the
  // differences taken in the swap step could then become NaN.
  for (double x : D.d)
    if (!std::isfinite(x))
      return std::unexpected(SimError::invalid_parameters(
          "distances between realizations overflow; rescale the values"));

  std::vector<std::size_t> medoids = start(D, n, seed);
  std::vector<char> is_medoid(m, 0);
  for (std::size_t p : medoids) is_medoid[p] = 1;
  std::vector<std::size_t> near(m);
  std::vector<double> d1(m), d2(m);
  for (;;) {
    if (util::interrupt_requested())
      return std::unexpected(SimError::invalid_parameters("interrupted"));
    double total = 0.0;
    for (std::size_t t = 0; t < m; ++t) {
      const Nearest best = nearest(medoids, D, t);
      near[t] = best.position;
      d1[t] = best.distance;
      double second = kInf;
      for (std::size_t p = 0; p < medoids.size(); ++p)
        if (p != best.position) second = std::min(second, D(medoids[p], t));
      // With a single medoid the second distance stays infinite, so min(l, d2) below always picks
      // the candidate.
      d2[t] = second;
    }
    for (std::size_t t = 0; t < m; ++t) total += d1[t];
    // An exchange must gain more than a 1e-12 share of the total, or rounding noise could keep the
    // loop swapping; for a total of 1000 that is 1e-9.
    const double threshold = -1e-12 * total;

    std::vector<std::size_t> candidates;
    for (std::size_t h = 0; h < m; ++h)
      if (!is_medoid[h]) candidates.push_back(h);
    std::vector<std::optional<Swap>> best_of(candidates.size());
    parallel::for_each(candidates.size(), [&](std::size_t c) {
      const std::size_t h = candidates[c];
      std::vector<double> acc(medoids.size(), 0.0);
      double shared = 0.0;
      for (std::size_t i = 0; i < m; ++i) {
        // One pass prices the exchange of h with every medoid. `shared` collects what i gains by
        // moving to h whichever medoid leaves; acc corrects this for the case that i's own nearest
        // medoid leaves and i falls back to h or its second nearest. With d1 = 2, d2 = 5 and l =
        // 3, g is 0 and acc grows by 1; with l = 1, g is -1 and acc grows by 0.
        const double l = D(h, i);
        const double g = std::min(l - d1[i], 0.0);
        acc[near[i]] += std::min(l, d2[i]) - d1[i] - g;
        shared += g;
      }
      Swap best{acc[0] + shared, h, 0};
      for (std::size_t p = 1; p < medoids.size(); ++p) {
        const double change = acc[p] + shared;
        if (total_less(change, best.change)) best = {change, h, p};
      }
      best_of[c] = best;
    });
    std::optional<Swap> chosen;
    for (const auto& s : best_of)
      if (s && (!chosen || swap_less(*s, *chosen))) chosen = s;
    // Also ends the loop when n equals m, as there are no candidates then.
    if (!chosen || !(chosen->change < threshold)) break;
    // The leaving medoid's flag must be cleared before its slot is overwritten, because the slot
    // is the only record of which one it was.
    is_medoid[medoids[chosen->position]] = 0;
    medoids[chosen->position] = chosen->candidate;
    is_medoid[chosen->candidate] = 1;
  }

  std::vector<std::size_t> size(medoids.size(), 0);
  // Cluster sizes are counted afresh against the final medoids.
  for (std::size_t t = 0; t < m; ++t) ++size[nearest(medoids, D, t).position];
  std::vector<std::size_t> order(medoids.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (size[a] != size[b]) return size[a] > size[b];
    return medoids[a] < medoids[b];
  });
  std::vector<std::size_t> out;
  out.reserve(order.size());
  for (std::size_t p : order) out.push_back(medoids[p]);
  return out;
}

}  // namespace gralven::simulation::select
