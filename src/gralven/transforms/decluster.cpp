/*
 * Computes weights that count crowded samples less, by two independent routes, and the weighted
 * mean of the values. The cell route goes bottom up: cell_weights bins the samples into a hash
 * table for one grid origin, cell_weights_over_offsets averages that over shifted origins,
 * decluster_means repeats it per size in parallel, and optimal_cell_size picks a size from the
 * resulting means. The polygon route lays a regular grid over the samples' box and counts, in
 * parallel chunks, the nodes nearest to each sample. Failures and interrupts travel up as
 * TransformError values. No state outlives a call.
 */
#include "gralven/transforms/decluster.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"

namespace gralven::transforms {

namespace {

struct CellKey {
  std::int64_t ix, iy, iz;
  friend bool operator==(const CellKey&, const CellKey&) = default;
};

// Each step mixes the previous hash back in through the shifts, so the three indices are not
// interchangeable: (1, 2, 3) and (3, 2, 1) follow different paths. Unsigned arithmetic lets the
// products and sums wrap without undefined behaviour.
struct CellKeyHash {
  std::size_t operator()(const CellKey& k) const noexcept {
    std::uint64_t h = static_cast<std::uint64_t>(k.ix) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<std::uint64_t>(k.iy) + 0xBF58476D1CE4E5B9ull + (h << 6) + (h >> 2);
    h ^= static_cast<std::uint64_t>(k.iz) + 0x94D049BB133111EBull + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h);
  }
};

// Samples per occupied cell: an open-addressing table kept at most half
// full, so that it grows with the occupied cells rather than the samples.
class CellCounts {
 public:
  void add(const CellKey& key) {
    // Growing comes before the lookup because it moves the slots and would invalidate the
    // reference below. With 64 slots the 32nd cell still fits (32 * 2 = 64), and the next call to
    // add doubles the table, even if its key is already present.
    if ((cells_ + 1) * 2 > slots_.size()) grow();
    Slot& s = slots_[find(key)];
    // A zero count marks a free slot, so the key is stored only on a cell's first sample and no
    // separate flag is needed.
    if (s.count == 0) {
      s.key = key;
      ++cells_;
    }
    ++s.count;
  }
  // The count of a cell added before.
  std::uint64_t count(const CellKey& key) const { return slots_[find(key)].count; }
  std::size_t cells() const { return cells_; }

 private:
  struct Slot {
    CellKey key{};
    std::uint64_t count = 0;
  };

  // Linear probing: returns the slot holding the key, or the free slot where it belongs. The mask
  // replaces a modulo only while the size is a power of two, which 64 and doubling preserve. The
  // loop ends because at least half the slots stay free.
  std::size_t find(const CellKey& key) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = CellKeyHash{}(key) & mask;
    while (slots_[at].count != 0 && !(slots_[at].key == key)) at = (at + 1) & mask;
    return at;
  }

  void grow() {
    // After the swap `old` holds the previous slots and slots_ the empty, doubled table. Entries
    // must be placed anew since the wider mask changes their home slot; cells_ stays as it is.
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (s.count != 0) slots_[find(s.key)] = s;
    }
  }

  std::vector<Slot> slots_ = std::vector<Slot>(64);
  std::size_t cells_ = 0;
};

// floor, then a saturating conversion; NaN gives 0.
std::int64_t cell_index(double x) {
  const double f = std::floor(x);
  if (std::isnan(f)) return 0;
  // The limit is 2^63, which a double holds exactly, whereas the largest int64 has no exact
  // double. Converting anything at or beyond it would be undefined behaviour.
  if (f >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (f < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

// Truncates to an unsigned count. The negated test sends NaN to 0 along with zero and negative
// numbers, and values from 2^64 up saturate.
std::uint64_t to_count(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

// Divides by the actual weight sum, so the weights need no particular scale. `values` must be at
// least as long as `weights`, and a NaN among the values makes the mean NaN.
double weighted_mean(std::span<const double> weights, std::span<const double> values) {
  double wv = 0.0, w = 0.0;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    wv += weights[i] * values[i];
    w += weights[i];
  }
  return wv / w;
}

TransformResult<void> check_samples(std::span<const Point3> coords, std::span<const double> values) {
  if (coords.empty()) return std::unexpected(TransformError::insufficient_data("no samples"));
  if (values.size() != coords.size())
    return std::unexpected(TransformError::invalid_parameters("length mismatch"));
  return {};
}

}  // namespace

TransformResult<Declustered> cell_weights(std::span<const Point3> coords,
                                          std::span<const double> values, const Point3& origin,
                                          double cell_size) {
  if (auto r = check_samples(coords, values); !r) return std::unexpected(std::move(r).error());
  // Written as a negation so that a NaN size is refused too.
  if (!(cell_size > 0.0))
    return std::unexpected(TransformError::invalid_parameters("cell_size must be > 0"));
  // The grid origins, fractions of the size, would be NaN or infinite.
  if (std::isinf(cell_size))
    return std::unexpected(TransformError::invalid_parameters("cell_size must be finite"));
  const std::size_t n = coords.size();
  // Used once to count and once to look up, so both passes must derive the same key from a sample;
  // otherwise the lookup would miss its cell.
  const auto key_of = [&](const Point3& p) {
    return CellKey{cell_index((p[0] - origin[0]) / cell_size),
                   cell_index((p[1] - origin[1]) / cell_size),
                   cell_index((p[2] - origin[2]) / cell_size)};
  };
  CellCounts counts;
  for (const Point3& p : coords) counts.add(key_of(p));
  // This is n / K, the total weight each occupied cell receives. Four samples with three in one
  // cell and one in another give 4 / 2 = 2: the three weigh 2/3 each, the lone one 2, and the sum
  // is 4 again.
  const double per_cell = static_cast<double>(n) / static_cast<double>(counts.cells());
  Declustered out;
  out.weights.resize(n);
  for (std::size_t i = 0; i < n; ++i)
    out.weights[i] = (1.0 / static_cast<double>(counts.count(key_of(coords[i])))) * per_cell;
  out.mean = weighted_mean(out.weights, values);
  return out;
}

TransformResult<Declustered> cell_weights_over_offsets(std::span<const Point3> coords,
                                                       std::span<const double> values,
                                                       double cell_size, std::size_t n_offsets) {
  if (n_offsets == 0)
    return std::unexpected(TransformError::invalid_parameters("n_offsets must be > 0"));
  const double count = static_cast<double>(n_offsets);
  std::vector<double> sum;
  for (std::size_t i = 0; i < n_offsets; ++i) {
    if (util::interrupt_requested()) return std::unexpected(TransformError::invalid_parameters("interrupted"));
    // Shifts the grid along its diagonal by less than one cell. Size 10 with 4 offsets gives
    // origins at 0, 2.5, 5 and 7.5; a shift of 10 would repeat the first grid.
    const double f = (static_cast<double>(i) / count) * cell_size;
    auto one = cell_weights(coords, values, Point3{f, f, f}, cell_size);
    if (!one) return std::unexpected(std::move(one).error());
    // Sized from the first result. cell_weights refuses empty input, so `sum` is empty only on the
    // first pass.
    if (sum.empty()) sum.assign(one->weights.size(), 0.0);
    for (std::size_t k = 0; k < sum.size(); ++k) sum[k] += one->weights[k] / count;
  }
  Declustered out;
  // One mean from the averaged weights. Since each origin's weights sum to n, this equals the
  // average of the per-origin means up to rounding.
  out.mean = weighted_mean(sum, values);
  out.weights = std::move(sum);
  return out;
}

TransformResult<double> decluster_mean_over_offsets(std::span<const Point3> coords,
                                                    std::span<const double> values,
                                                    double cell_size, std::size_t n_offsets) {
  auto r = cell_weights_over_offsets(coords, values, cell_size, n_offsets);
  if (!r) return std::unexpected(std::move(r).error());
  return r->mean;
}

TransformResult<std::vector<double>> decluster_means(std::span<const Point3> coords,
                                                    std::span<const double> values,
                                                    std::span<const double> sizes,
                                                    std::size_t n_offsets) {
  // Sizes run in parallel; each runs its offsets in order, as alone.
  return parallel::try_collect<double, TransformError>(sizes.size(), [&](std::size_t k) {
    return decluster_mean_over_offsets(coords, values, sizes[k], n_offsets);
  });
}

CellSizeChoice choose_cell_size(std::span<const double> sizes, std::span<const double> means,
                                bool maximize) {
  constexpr double kMax = std::numeric_limits<double>::max();
  // Starts from the worst finite mean, so the first ordinary mean replaces it. If no mean wins,
  // the first size is returned with this extreme still in `mean`.
  CellSizeChoice best{sizes.empty() ? 0.0 : sizes[0], maximize ? -kMax : kMax};
  for (std::size_t k = 0; k < std::min(sizes.size(), means.size()); ++k) {
    const double mean = means[k];
    // The strict comparison keeps the earlier size on a tie, and any comparison with NaN is false.
    if (maximize ? mean > best.mean : mean < best.mean) best = {sizes[k], mean};
  }
  return best;
}

TransformResult<CellSizeChoice> optimal_cell_size(std::span<const Point3> coords,
                                                  std::span<const double> values,
                                                  std::span<const double> sizes,
                                                  std::size_t n_offsets, bool maximize) {
  // Checked here because choose_cell_size would answer an empty list with size 0 rather than an
  // error.
  if (sizes.empty()) return std::unexpected(TransformError::invalid_parameters("no candidate sizes"));
  auto means = decluster_means(coords, values, sizes, n_offsets);
  if (!means) return std::unexpected(std::move(means).error());
  return choose_cell_size(sizes, *means, maximize);
}

TransformResult<Declustered> polygon_weights(std::span<const Point3> coords,
                                             std::span<const double> values, std::uint64_t nodes) {
  if (auto r = check_samples(coords, values); !r) return std::unexpected(std::move(r).error());
  const std::size_t n = coords.size();
  Point3 lo{}, extent{};
  double widest = 0.0;
  for (int a = 0; a < 3; ++a) {
    double mn = std::numeric_limits<double>::infinity(), mx = -mn;
    for (const Point3& p : coords) {
      // NaN coordinates do not shape the box. An axis with nothing but NaN ends with extent minus
      // infinity and is therefore not spanned.
      if (std::isnan(p[a])) continue;
      mn = std::min(mn, p[a]);
      mx = std::max(mx, p[a]);
    }
    lo[a] = mn;
    extent[a] = mx - mn;
    if (extent[a] > widest) widest = extent[a];
  }
  const double requested = static_cast<double>(std::max<std::uint64_t>(nodes, 1));
  // Flatness is relative to the widest axis, so units do not matter.
  std::array<bool, 3> spans{};
  for (int a = 0; a < 3; ++a) spans[a] = widest > 0.0 && extent[a] > 1e-9 * widest;
  int active = 0;
  std::array<std::uint64_t, 3> count{1, 1, 1};
  double total = 1.0;
  // The spacing gives the requested nodes over the spanned axes; each count
  // rounds up. An axis narrower than the spacing still gets one node, so a
  // nearly flat axis shrinks the spacing of the others and multiplies their
  // nodes (some 10^8 for a sheet 10^-6 thick over 1000 m). When the grid
  // would exceed 8 times the request (the most rounding up can give), the
  // narrowest such axis stops counting as a dimension and the grid is redone.
  for (;;) {
    active = 0;
    double volume = 1.0;
    for (int a = 0; a < 3; ++a)
      if (spans[a]) {
        ++active;
        volume *= extent[a];
      }
    if (active == 0) break;
    // The edge of a cube, square or segment holding one node's share of the volume. Extents 100,
    // 50 and 0 with 5000 nodes give sqrt(5000 / 5000) = 1, hence counts 100, 50 and 1.
    const double spacing = std::pow(volume / requested, 1.0 / static_cast<double>(active));
    total = 1.0;
    for (int a = 0; a < 3; ++a) {
      count[a] = spans[a] ? std::max<std::uint64_t>(to_count(std::ceil(extent[a] / spacing)), 1) : 1;
      total *= static_cast<double>(count[a]);
    }
    if (total <= 8.0 * requested + 8.0) break;
    // Extents 1000, 1000 and 0.001 with 1000 nodes give spacing 1 and 10^6 nodes, above the limit
    // of 8008. The third axis is dropped, the spacing becomes about 31.6 and the grid 32 by 32 by
    // 1. Each repeat removes one axis, so the loop ends.
    int narrowest = -1;
    for (int a = 0; a < 3; ++a)
      if (spans[a] && extent[a] < spacing && (narrowest < 0 || extent[a] < extent[narrowest])) narrowest = a;
    // No axis is left to drop, for example when tiny extents multiply to a volume of zero and the
    // spacing is zero with it.
    if (narrowest < 0) return std::unexpected(TransformError::invalid_parameters("too many grid nodes"));
    spans[narrowest] = false;
  }
  Declustered out;
  // Without a spanned axis, as when all samples coincide, distance cannot rank the samples: each
  // weighs 1 and the mean is the plain one.
  if (active == 0) {
    out.weights.assign(n, 1.0);
    double sum = 0.0;
    for (double v : values) sum += v;
    out.mean = sum / static_cast<double>(n);
    return out;
  }
  // The node loop below counts in 64 bits.
  if (!(total < 9223372036854775808.0))
    return std::unexpected(TransformError::invalid_parameters("too many grid nodes"));
  Point3 step{};
  // Recomputed from the rounded counts so that the grid fills the box exactly. An extent of 10
  // with 4 nodes gives step 2.5 and nodes at 1.25, 3.75, 6.25 and 8.75 from the low side. An axis
  // with one node has it in the middle.
  for (int a = 0; a < 3; ++a) step[a] = extent[a] / static_cast<double>(count[a]);

  // Node counts are integers, so summing per-chunk counts in any grouping
  // gives the same result; chunks are sized to bound the partial tables.
  // Nodes are numbered with x innermost, then y, then z.
  const std::uint64_t nxy = count[0] * count[1];
  const std::uint64_t nodes_total = nxy * count[2];
  const std::size_t chunks = std::max<std::size_t>(4 * parallel::thread_count(), 1);
  // Rounded up, so there may be fewer chunks than planned: 100 nodes over 16 chunks give 7 per
  // chunk and 15 chunks, the last holding 2 nodes.
  const std::uint64_t per_chunk = std::max<std::uint64_t>((nodes_total + chunks - 1) / chunks, 1);
  const std::uint64_t nchunks = (nodes_total + per_chunk - 1) / per_chunk;
  std::vector<std::vector<std::uint64_t>> partial(static_cast<std::size_t>(nchunks));
  parallel::for_each(static_cast<std::size_t>(nchunks), [&](std::size_t c) {
    std::vector<std::uint64_t> owned(n, 0);
    const std::uint64_t begin = c * per_chunk;
    const std::uint64_t end = std::min(nodes_total, begin + per_chunk);
    for (std::uint64_t node = begin; node < end; ++node) {
      // Each node scans every sample: poll per node.
      if (util::interrupt_requested()) return;
      // Undoes the numbering. With counts 4, 3 and 2, node 17 gives iz = 1 and rest 5, then iy = 1
      // and ix = 1, and 1 + 1 * 4 + 1 * 12 = 17.
      const std::uint64_t iz = node / nxy, rest = node % nxy;
      const std::uint64_t iy = rest / count[0], ix = rest % count[0];
      const Point3 q{lo[0] + (static_cast<double>(ix) + 0.5) * step[0],
                     lo[1] + (static_cast<double>(iy) + 0.5) * step[1],
                     lo[2] + (static_cast<double>(iz) + 0.5) * step[2]};
      std::size_t best = 0;
      double best_d = std::numeric_limits<double>::infinity();
      for (std::size_t i = 0; i < n; ++i) {
        const double dx = coords[i][0] - q[0], dy = coords[i][1] - q[1], dz = coords[i][2] - q[2];
        const double d = dx * dx + dy * dy + dz * dz;
        // Strict, so the lowest index keeps a tie. A sample with a NaN coordinate has a NaN
        // distance and never passes this test.
        if (d < best_d) {
          best_d = d;
          best = i;
        }
      }
      ++owned[best];
    }
    // Each task writes only its own entry, so no lock is needed.
    partial[c] = std::move(owned);
  });
  // Must precede the merge: an interrupted chunk returns without storing its table, and the merge
  // reads n entries from each one.
  if (util::interrupt_requested())
    return std::unexpected(TransformError::invalid_parameters("interrupted"));
  std::vector<std::uint64_t> owned(n, 0);
  for (const auto& p : partial)
    for (std::size_t i = 0; i < n; ++i) owned[i] += p[i];
  // The owned counts add up to the node total, so the weights add up to n. Two samples owning 75
  // and 25 of 100 nodes weigh 1.5 and 0.5; a sample owning none weighs 0.
  const double scale = static_cast<double>(n) / total;
  out.weights.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.weights[i] = static_cast<double>(owned[i]) * scale;
  out.mean = weighted_mean(out.weights, values);
  return out;
}

}  // namespace gralven::transforms
