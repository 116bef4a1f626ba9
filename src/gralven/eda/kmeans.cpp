/*
 * Partitions points into k clusters by spreading out the starting centres, then alternating
 * assignment and averaging until no label moves. The loop is a template, and the space it is given
 * supplies distances and centres, either from rows of reals or from category codes. Random draws
 * happen only while seeding and come from one stream, so successive runs on that stream must stay
 * in sequence. Parallel work fills per-point slots or adds integers, while sums across points of
 * real values run serially in point order, which keeps results independent of the thread count.
 */
#include "gralven/eda/kmeans.h"

#include <atomic>
#include <cmath>
#include <limits>

#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/random.h"

namespace gralven::eda {

// The counter moves before the draw, so a fresh stream starts at child 1. Dropping 11 bits leaves
// an integer below 2^53, which a double holds exactly, so the result never rounds up to 1. For
// example, v = 2^63 gives 0.5.
double SeedStream::next_uniform() {
  counter += 1;
  const std::uint64_t v = random::child(seed, counter);
  return static_cast<double>(v >> 11) * 0x1.0p-53;
}

// Scales one uniform draw: with n = 10, a draw of 0.37 gives 3.7 and so index 3. The range tests
// come before the cast because converting a double of 2^64 or more to an integer is undefined. The
// final cap keeps the index below n even where a large n rounds up as a double.
std::uint64_t SeedStream::next_index(std::uint64_t n) {
  const double p = next_uniform() * static_cast<double>(n);
  std::uint64_t i;
  if (!(p > 0)) i = 0;
  else if (p >= 18446744073709551616.0) i = std::numeric_limits<std::uint64_t>::max();
  else i = static_cast<std::uint64_t>(p);
  return std::min(i, n - 1);
}

// --- spaces ------------------------------------------------------------------------

Dense::Centre Dense::point_centre(std::size_t i) const {
  return Centre(values.begin() + static_cast<std::ptrdiff_t>(i * dim),
                values.begin() + static_cast<std::ptrdiff_t>((i + 1) * dim));
}

// Squared Euclidean distance, with no root taken: row (1, 2) against centre (4, 6) gives 9 + 16 =
// 25. Seeding weights and inertia both rely on the squared form. The centre must hold dim entries,
// so the empty centres that means() leaves for empty clusters must be replaced before they get
// here.
double Dense::distance(std::size_t i, const Centre& c) const {
  const double* row = values.data() + i * dim;
  double s = 0;
  for (std::size_t q = 0; q < dim; ++q) {
    const double d = row[q] - c[q];
    s += d * d;
  }
  return s;
}

Dense::Centre Dense::mean(std::span<const std::uint32_t> members) const {
  Centre c(dim, 0.0);
  for (std::uint32_t i : members)
    for (std::size_t q = 0; q < dim; ++q) c[q] += values[i * dim + q];
  const auto count = static_cast<double>(members.size());
  for (double& x : c) x /= count;
  return c;
}

std::vector<Dense::Centre> Dense::means(std::span<const std::uint32_t> labels, std::size_t k,
                                        std::vector<std::uint64_t>& counts) const {
  // One pass in point order adds each cluster's members in list order.
  std::vector<double> sums(k * dim, 0.0);
  // Every label must be below k, since it indexes both the counts and the sums without a check.
  counts.assign(k, 0);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::uint32_t c = labels[i];
    counts[c] += 1;
    const double* row = values.data() + i * dim;
    double* sum = sums.data() + std::size_t{c} * dim;
    for (std::size_t q = 0; q < dim; ++q) sum[q] += row[q];
  }
  std::vector<Centre> out(k);
  for (std::size_t c = 0; c < k; ++c) {
    if (counts[c] == 0) continue;
    out[c].assign(sums.begin() + static_cast<std::ptrdiff_t>(c * dim),
                  sums.begin() + static_cast<std::ptrdiff_t>((c + 1) * dim));
    for (double& x : out[c]) x /= static_cast<double>(counts[c]);
  }
  return out;
}

// A centre made from one point has frequencies of 0 and 1 only, and its norm2 equals the number of
// features.
OneHot::Centre OneHot::point_centre(std::size_t i) const {
  const std::uint32_t member = static_cast<std::uint32_t>(i);
  return mean(std::span<const std::uint32_t>(&member, 1));
}

// Expands |x - c|^2 as |x|^2 - 2 x·c + |c|^2. An encoded point has a single 1 per feature, so
// |x|^2 is the feature count and x·c is the sum of the entries its codes select. With two
// features, two levels, codes (0, 1) and entries {1, 0, 0.5, 0.5}, s is 1.5 and norm2 is 1.5,
// giving 2 - 3 + 1.5 = 0.5.
double OneHot::distance(std::size_t i, const Centre& c) const {
  const std::uint32_t* row = codes.data() + i * features;
  double s = 0;
  for (std::size_t r = 0; r < features; ++r) s += c.entries[r * levels + row[r]];
  const double d = static_cast<double>(features) - 2 * s + c.norm2;
  // Rounding can push a distance that should be zero slightly below it, and a negative value would
  // upset the seeding weights.
  return d > 0 ? d : 0.0;
}

OneHot::Centre OneHot::mean(std::span<const std::uint32_t> members) const {
  Centre c;
  const std::size_t cells = features * levels;
  // Counts are integers, so partial counts add up exactly in any grouping.
  using Counts = std::vector<std::uint64_t>;
  const Counts counts = parallel::fold(
      members.size(), Counts(cells, 0),
      [&](std::size_t begin, std::size_t end) {
        Counts part(cells, 0);
        for (std::size_t m = begin; m < end; ++m) {
          const std::uint32_t* row = codes.data() + std::size_t{members[m]} * features;
          for (std::size_t r = 0; r < features; ++r) part[r * levels + row[r]] += 1;
        }
        return part;
      },
      [](Counts acc, const Counts& part) {
        for (std::size_t e = 0; e < acc.size(); ++e) acc[e] += part[e];
        return acc;
      },
      8192);
  c.entries.assign(cells, 0.0);
  const auto count = static_cast<double>(members.size());
  for (std::size_t e = 0; e < cells; ++e) {
    c.entries[e] = static_cast<double>(counts[e]) / count;
    c.norm2 += c.entries[e] * c.entries[e];
  }
  return c;
}

std::vector<OneHot::Centre> OneHot::means(std::span<const std::uint32_t> labels, std::size_t k,
                                          std::vector<std::uint64_t>& counts) const {
  const std::size_t cells = features * levels;
  // Integer counts add up exactly in any grouping, so the points are counted
  // in parallel chunks.
  using Counts = std::vector<std::uint64_t>;
  // Each cluster owns cells + 1 slots, the last one holding its size. With two features and three
  // levels the stride is 7, so cluster 1 starts at slot 7 and keeps its size in slot 13.
  const Counts all = parallel::fold(
      labels.size(), Counts(k * (cells + 1), 0),
      [&](std::size_t begin, std::size_t end) {
        Counts part(k * (cells + 1), 0);
        for (std::size_t i = begin; i < end; ++i) {
          std::uint64_t* cluster = part.data() + std::size_t{labels[i]} * (cells + 1);
          cluster[cells] += 1;
          const std::uint32_t* row = codes.data() + i * features;
          for (std::size_t r = 0; r < features; ++r) cluster[r * levels + row[r]] += 1;
        }
        return part;
      },
      [](Counts acc, const Counts& part) {
        for (std::size_t e = 0; e < acc.size(); ++e) acc[e] += part[e];
        return acc;
      },
      8192);
  counts.assign(k, 0);
  std::vector<Centre> out(k);
  for (std::size_t c = 0; c < k; ++c) {
    const std::uint64_t* cluster = all.data() + c * (cells + 1);
    counts[c] = cluster[cells];
    if (counts[c] == 0) continue;
    const auto count = static_cast<double>(counts[c]);
    out[c].entries.resize(cells);
    for (std::size_t e = 0; e < cells; ++e) {
      out[c].entries[e] = static_cast<double>(cluster[e]) / count;
      out[c].norm2 += out[c].entries[e] * out[c].entries[e];
    }
  }
  return out;
}

// --- k-means ------------------------------------------------------------------------

namespace {

// Chunk size of the per-point loops. It affects speed only, because each point writes its own
// slot.
constexpr std::size_t kGrain = 2048;

}  // namespace

template <class Space>
Clustering kmeans(const Space& space, std::size_t k, SeedStream& stream) {
  using Centre = typename Space::Centre;
  const std::size_t n = space.len();
  std::vector<Centre> centres;
  centres.reserve(k);
  // Seeding takes exactly k draws: one here and one per further centre, whichever branch below
  // picks it. The passes afterwards draw nothing, so each run moves the counter on by k.
  centres.push_back(space.point_centre(stream.next_index(n)));
  std::vector<double> dist(n);
  parallel::for_each(n, [&](std::size_t i) { dist[i] = space.distance(i, centres[0]); }, kGrain);
  while (centres.size() < k) {
    double total = -0.0;
    for (double d : dist) total += d;
    std::size_t chosen;
    if (total > 0) {
      // Picks a point with probability proportional to its squared distance from the nearest
      // centre. For distances {0, 1, 3} and a draw of 0.5 the target is 2, and the running sums 0,
      // 1, 4 pass it at index 2. The strict comparison means a point at distance zero is never
      // picked by the scan.
      const double target = stream.next_uniform() * total;
      // Stands when no running sum exceeds the target, as with an infinite total.
      chosen = n - 1;
      double running = 0;
      for (std::size_t i = 0; i < n; ++i) {
        running += dist[i];
        if (running > target) {
          chosen = i;
          break;
        }
      }
    } else {
      // A zero total means that every point already coincides with a centre, so no distance can
      // guide the choice.
      chosen = stream.next_index(n);
    }
    centres.push_back(space.point_centre(chosen));
    const Centre& added = centres.back();
    // dist already holds the minimum over the earlier centres, so comparing with the new one is
    // enough. fmin keeps the other operand when one is NaN.
    parallel::for_each(n, [&](std::size_t i) { dist[i] = std::fmin(dist[i], space.distance(i, added)); },
                       kGrain);
  }

  Clustering out;
  // No cluster has this label, so the first pass always counts as a change and the centres are
  // updated at least once before the loop can settle.
  out.labels.assign(n, std::numeric_limits<std::uint32_t>::max());
  std::vector<std::uint32_t> next(n);
  std::vector<std::uint64_t> counts;
  for (int pass = 0; pass < 100; ++pass) {
    if (util::interrupt_requested()) break;
    std::atomic<bool> changed{false};
    parallel::for_range(n, kGrain, [&](std::size_t begin, std::size_t end) {
      bool moved = false;
      for (std::size_t i = begin; i < end; ++i) {
        double best = std::numeric_limits<double>::infinity();
        std::uint32_t label = 0;
        for (std::size_t c = 0; c < centres.size(); ++c) {
          const double d = space.distance(i, centres[c]);
          // The strict test gives ties to the lowest centre index. A point with no finite distance
          // keeps label 0 and an infinite distance, which makes the inertia infinite.
          if (d < best) {
            best = d;
            label = static_cast<std::uint32_t>(c);
          }
        }
        moved = moved || label != out.labels[i];
        next[i] = label;
        dist[i] = best;
      }
      if (moved) changed.store(true, std::memory_order_relaxed);
    });
    out.labels.swap(next);
    // After the last pass the update could only move centres and zero the
    // distance of points taken by empty clusters; the result keeps the
    // distances of the assignment.
    if (!changed.load() || pass == 99) break;
    std::vector<Centre> means = space.means(out.labels, k, counts);
    for (std::size_t c = 0; c < k; ++c) {
      if (counts[c] > 0) {
        centres[c] = std::move(means[c]);
        continue;
      }
      // An empty cluster restarts at the point farthest from its assigned centre, the lowest index
      // winning ties. Zeroing that distance makes the next empty cluster choose elsewhere: with
      // distances {4, 9, 1}, two empty clusters take points 1 and 0.
      std::size_t far = 0;
      for (std::size_t i = 1; i < n; ++i)
        if (dist[i] > dist[far]) far = i;
      dist[far] = 0;
      centres[c] = space.point_centre(far);
    }
  }
  double inertia = -0.0;
  for (double d : dist) inertia += d;
  out.inertia = inertia;
  return out;
}

// Runs differ because each continues the stream where the previous one stopped. The first run's
// labels are copied, not moved, since the same run may still be moved in as the best.
template <class Space>
std::vector<std::uint32_t> best_kmeans(const Space& space, std::size_t k, SeedStream& stream) {
  std::vector<std::uint32_t> kept;
  double best = std::numeric_limits<double>::infinity();
  for (int run = 0; run < 10; ++run) {
    Clustering c = kmeans(space, k, stream);
    if (kept.empty()) kept = c.labels;  // kept when no run has a finite inertia
    if (std::isfinite(c.inertia) && c.inertia < best) {
      best = c.inertia;
      kept = std::move(c.labels);
    }
  }
  return kept;
}

// The template bodies are visible only here, so a new space needs its instantiations added to this
// list and to the extern declarations in the header.
template Clustering kmeans<Dense>(const Dense&, std::size_t, SeedStream&);
template Clustering kmeans<OneHot>(const OneHot&, std::size_t, SeedStream&);
template std::vector<std::uint32_t> best_kmeans<Dense>(const Dense&, std::size_t, SeedStream&);
template std::vector<std::uint32_t> best_kmeans<OneHot>(const OneHot&, std::size_t, SeedStream&);

}  // namespace gralven::eda
