#include "gralven/eda/duplicates.h"

#include <algorithm>
#include <bit>
#include <compare>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>
#include <string>
#include <utility>

#include "gralven/core/sort.h"
#include "gralven/eda/duplicates_internal.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"

namespace gralven::eda {

// Both groupings sort the rows (by a hash of their place, or by cell) rather
// than keep a list per location: a few large blocks however many rows, and
// the order, ties broken by row, is total, so the parallel sorts give the
// same result on any thread count.

namespace {

using detail::hash_of;
using detail::Place;
using detail::place_of;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

std::unexpected<EdaError> interrupted() { return std::unexpected(EdaError::invalid("interrupted")); }

// floor(v) as an int64, clamped to its range; NaN gives 0.
std::int64_t saturate(double v) {
  if (std::isnan(v)) return 0;
  const double f = std::floor(v);
  // 2^63 is exact as a double; anything at or beyond it clamps.
  if (f >= 9223372036854775808.0) return kMax;
  if (f < -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(f);
}

std::int64_t add_saturated(std::int64_t a, std::int64_t d) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, d, &out)) return d > 0 ? kMax : kMin;
  return out;
}

// Filling a sort entry or scanning one, in nanoseconds: loops over fewer
// than some 10^4 rows stay on the calling thread.
constexpr parallel::Cost kPerRow{20.0};

// --- tolerance 0: runs of equal points ---------------------------------------

// A row and the hash of its place. Sorted by (hash, row), equal places form
// runs with their rows ascending; a run of unequal places (a collision) is
// sorted again by place.
template <class Index>
struct Tag {
  std::uint64_t hash;
  Index row;
};

template <class Index>
bool tag_before(const Tag<Index>& a, const Tag<Index>& b) {
  return a.hash != b.hash ? a.hash < b.hash : a.row < b.row;
}

// A group found: its first row and where its rows lie in the sorted tags.
template <class Index>
struct Run {
  Index first, begin, size;
};

// The groups among sorted[lo, hi), a span in which equal hashes are
// adjacent and ordered by row. Each run of two or more equal places is a
// group whose first entry is its first row. Equal keys mean equal
// coordinates, so a run is finite or not as a whole; a non-finite one never
// groups (its differences are NaN).
template <class Index>
void find_runs(std::span<const std::array<double, 3>> points, std::span<const std::uint32_t> domains,
               std::vector<Tag<Index>>& sorted, std::size_t lo, std::size_t hi,
               std::vector<Run<Index>>& runs) {
  const auto place = [&](Index row) { return place_of(points[row], domains.empty() ? 0u : domains[row]); };
  const auto add = [&](std::size_t b, std::size_t e) {
    const auto& p = points[sorted[b].row];
    if (e - b >= 2 && std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]))
      runs.push_back({sorted[b].row, static_cast<Index>(b), static_cast<Index>(e - b)});
  };
  for (std::size_t b = lo; b < hi;) {
    std::size_t e = b + 1;
    while (e < hi && sorted[e].hash == sorted[b].hash) ++e;
    if (e - b >= 2) {
      const Place first = place(sorted[b].row);
      bool one = true;
      for (std::size_t k = b + 1; k < e && one; ++k) one = place(sorted[k].row) == first;
      if (one) {
        add(b, e);
      } else {
        std::sort(sorted.begin() + b, sorted.begin() + e, [&](const Tag<Index>& x, const Tag<Index>& y) {
          const auto order = place(x.row) <=> place(y.row);
          return order != 0 ? order < 0 : x.row < y.row;
        });
        for (std::size_t s = b; s < e;) {
          std::size_t t = s + 1;
          while (t < e && place(sorted[t].row) == place(sorted[s].row)) ++t;
          add(s, t);
          s = t;
        }
      }
    }
    b = e;
  }
}

// Rows sorted by (hash, row) and the groups among them, in no particular
// order: the rows are spread over buckets by the hash's top bits (a stable
// spread over fixed chunks of rows), then each bucket is sorted and scanned,
// in parallel. The hash is uniform, so buckets hold about a thousand rows
// each however the points lie. False when interrupted.
template <class Index>
bool hashed_runs(std::span<const std::array<double, 3>> points, std::span<const std::uint32_t> domains,
                 std::vector<Tag<Index>>& sorted, std::vector<Run<Index>>& runs) {
  const std::size_t n = points.size();
  const int bits = std::min(16, static_cast<int>(std::bit_width(n / 1024)));
  const std::size_t buckets = std::size_t{1} << bits;
  const auto bucket_of = [bits](std::uint64_t hash) {
    return bits == 0 ? std::size_t{0} : static_cast<std::size_t>(hash >> (64 - bits));
  };
  const std::size_t chunk = std::max<std::size_t>(std::size_t{1} << 16, n / 128 + 1);
  const std::size_t chunks = (n + chunk - 1) / chunk;
  const parallel::Cost per_chunk{kPerRow.per_item * static_cast<double>(std::min(chunk, n))};
  // The hashes are computed twice, to count and to place, which costs less
  // than storing them.
  const auto hash_at = [&](std::size_t i) {
    return hash_of(place_of(points[i], domains.empty() ? 0u : domains[i]));
  };
  std::vector<std::size_t> at(chunks * buckets, 0);  // per chunk and bucket: count, then position
  parallel::for_range(
      chunks, 1,
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c) {
          if (util::interrupt_requested()) return;
          std::size_t* count = at.data() + c * buckets;
          for (std::size_t i = c * chunk; i < std::min(n, (c + 1) * chunk); ++i)
            ++count[bucket_of(hash_at(i))];
        }
      },
      per_chunk);
  if (util::interrupt_requested()) return false;
  std::vector<std::size_t> start(buckets + 1, 0);
  for (std::size_t b = 0, next = 0; b < buckets; ++b) {
    start[b] = next;
    for (std::size_t c = 0; c < chunks; ++c) {
      const std::size_t count = at[c * buckets + b];
      at[c * buckets + b] = next;
      next += count;
    }
  }
  start[buckets] = n;
  sorted.resize(n);
  parallel::for_range(
      chunks, 1,
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c) {
          if (util::interrupt_requested()) return;
          std::size_t* next = at.data() + c * buckets;
          for (std::size_t i = c * chunk; i < std::min(n, (c + 1) * chunk); ++i) {
            const std::uint64_t hash = hash_at(i);
            sorted[next[bucket_of(hash)]++] = {hash, static_cast<Index>(i)};
          }
        }
      },
      per_chunk);
  if (util::interrupt_requested()) return false;
  std::mutex mutex;
  parallel::for_range(
      buckets, 1,
      [&](std::size_t begin, std::size_t end) {
        std::vector<Run<Index>> found;
        for (std::size_t b = begin; b < end; ++b) {
          if (util::interrupt_requested()) return;
          std::sort(sorted.begin() + start[b], sorted.begin() + start[b + 1], tag_before<Index>);
          find_runs(points, domains, sorted, start[b], start[b + 1], found);
        }
        std::lock_guard lock(mutex);
        runs.insert(runs.end(), found.begin(), found.end());
      },
      parallel::Cost{kPerRow.per_item * 10.0 * static_cast<double>(n) / static_cast<double>(buckets)});
  return !util::interrupt_requested();
}

template <class Index>
EdaResult<Groups> equal_groups(std::span<const std::array<double, 3>> points,
                               std::span<const std::uint32_t> domains) {
  std::vector<Tag<Index>> sorted;
  std::vector<Run<Index>> runs;
  if (!hashed_runs(points, domains, sorted, runs)) return interrupted();
  // Firsts are distinct rows: the order is total.
  core::parallel_sort(runs, [](const Run<Index>& x, const Run<Index>& y) { return x.first < y.first; });

  Groups out;
  out.starts.resize(runs.size() + 1);
  for (std::size_t g = 0; g < runs.size(); ++g) out.starts[g + 1] = out.starts[g] + runs[g].size;
  out.rows.resize(out.starts.back());
  parallel::for_each(
      runs.size(),
      [&](std::size_t g) {
        for (std::size_t k = 0; k < runs[g].size; ++k)
          out.rows[out.starts[g] + k] = sorted[runs[g].begin + k].row;
      },
      1024, kPerRow);
  return out;
}

// --- tolerance above 0: cells of the tolerance's size --------------------------

template <class Index>
struct Cell {
  std::int64_t x, y, z;
  Index row;
};

template <class Index>
bool cell_before(const Cell<Index>& c, std::int64_t x, std::int64_t y, std::int64_t z) {
  if (c.x != x) return c.x < x;
  if (c.y != y) return c.y < y;
  return c.z < z;
}

template <class Index>
Index root(std::vector<Index>& parent, Index i) {
  while (parent[i] != i) {
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

// Rows linked by pairs within `tolerance` whose cells (coordinates divided by
// the tolerance, floored) differ by at most one along each axis: every pair
// of neighbouring cells is compared once, the cells found by walking the
// sorted cells with one cursor per row of neighbours.
template <class Index>
EdaResult<Groups> near_groups(std::span<const std::array<double, 3>> points, double tolerance) {
  const std::size_t n = points.size();
  std::vector<Cell<Index>> cells;
  cells.reserve(n);
  util::InterruptPoll poll;
  for (std::size_t i = 0; i < n; ++i) {
    if (poll()) return interrupted();
    const auto& p = points[i];
    // A NaN coordinate makes every distance NaN: such a row links nothing.
    if (std::isnan(p[0]) || std::isnan(p[1]) || std::isnan(p[2])) continue;
    cells.push_back({saturate(p[0] / tolerance), saturate(p[1] / tolerance), saturate(p[2] / tolerance),
                     static_cast<Index>(i)});
  }
  core::parallel_sort(cells, [](const Cell<Index>& a, const Cell<Index>& b) {
    if (a.x != b.x) return a.x < b.x;
    if (a.y != b.y) return a.y < b.y;
    if (a.z != b.z) return a.z < b.z;
    return a.row < b.row;
  });
  if (util::interrupt_requested()) return interrupted();
  // Where each distinct cell begins in `cells`, and one past the last.
  std::vector<Index> begin;
  for (std::size_t k = 0; k < cells.size(); ++k) {
    if (poll()) return interrupted();
    if (k == 0 || cell_before(cells[k - 1], cells[k].x, cells[k].y, cells[k].z))
      begin.push_back(static_cast<Index>(k));
  }
  const std::size_t count = begin.size();
  begin.push_back(static_cast<Index>(cells.size()));

  std::vector<Index> parent(n);
  std::iota(parent.begin(), parent.end(), Index{0});
  const double limit = tolerance * tolerance;
  auto link = [&](Index a, Index b) {
    const auto &p = points[a], &q = points[b];
    const double dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
    if (!(dx * dx + dy * dy + dz * dz <= limit)) return;
    const Index ra = root(parent, a), rb = root(parent, b);
    // The smaller row becomes the root, so every set's root is its first row.
    if (ra < rb) parent[rb] = ra;
    else if (rb < ra) parent[ra] = rb;
  };
  // Compares every row of cell `c` with every row of cell `d` (a later one),
  // or every pair within `c` when d == c. False when interrupted.
  auto compare = [&](std::size_t c, std::size_t d) {
    for (std::size_t i = begin[c]; i < begin[c + 1]; ++i)
      for (std::size_t j = d == c ? i + 1 : begin[d]; j < begin[d + 1]; ++j) {
        if (poll()) return false;
        link(cells[i].row, cells[j].row);
      }
    return true;
  };
  // The later neighbours of a cell: (x, y, z + 1), and the rows (x, y + 1),
  // (x + 1, y - 1), (x + 1, y), (x + 1, y + 1), each over z - 1 .. z + 1.
  constexpr std::array<std::array<std::int64_t, 2>, 4> kRows = {{{0, 1}, {1, -1}, {1, 0}, {1, 1}}};
  std::array<std::size_t, 4> cursor{};
  for (std::size_t c = 0; c < count; ++c) {
    const Cell<Index>& key = cells[begin[c]];
    if (!compare(c, c)) return interrupted();
    if (key.z != kMax && c + 1 < count) {
      const Cell<Index>& next = cells[begin[c + 1]];
      if (next.x == key.x && next.y == key.y && next.z == key.z + 1 && !compare(c, c + 1))
        return interrupted();
    }
    for (std::size_t r = 0; r < kRows.size(); ++r) {
      std::int64_t x = 0, y = 0;
      // Beyond the integer range there is no cell.
      if (__builtin_add_overflow(key.x, kRows[r][0], &x) ||
          __builtin_add_overflow(key.y, kRows[r][1], &y))
        continue;
      const std::int64_t z0 = add_saturated(key.z, -1), z1 = add_saturated(key.z, 1);
      // The targets ascend with the cells, so each cursor only moves on.
      std::size_t& d = cursor[r];
      while (d < count && cell_before(cells[begin[d]], x, y, z0)) ++d;
      for (std::size_t e = d; e < count; ++e) {
        const Cell<Index>& other = cells[begin[e]];
        if (other.x != x || other.y != y || other.z > z1) break;
        if (!compare(c, e)) return interrupted();
      }
    }
  }

  // Roots are first rows and parents point to smaller rows, so one pass in
  // row order settles every row's root, and the roots in row order give the
  // groups in order.
  std::vector<Index> at(n, 0);  // members per root, then the next free slot
  for (std::size_t j = 0; j < n; ++j) {
    if (poll()) return interrupted();
    parent[j] = parent[parent[j]];
    ++at[parent[j]];
  }
  constexpr Index kAlone = std::numeric_limits<Index>::max();
  Groups out;
  for (std::size_t j = 0; j < n; ++j) {
    if (at[j] < 2) {
      at[j] = kAlone;
      continue;
    }
    const std::size_t size = at[j];
    at[j] = static_cast<Index>(out.starts.back());
    out.starts.push_back(out.starts.back() + size);
  }
  out.rows.resize(out.starts.back());
  for (std::size_t j = 0; j < n; ++j) {
    Index& slot = at[parent[j]];
    if (slot != kAlone) out.rows[slot++] = j;
  }
  return out;
}

}  // namespace

Groups::Groups(std::initializer_list<std::initializer_list<std::size_t>> lists) {
  for (const auto& list : lists) {
    rows.insert(rows.end(), list.begin(), list.end());
    starts.push_back(rows.size());
  }
}

EdaResult<Groups> duplicates(std::span<const std::array<double, 3>> points, double tolerance) {
  if (!(tolerance >= 0)) return std::unexpected(EdaError::invalid("tolerance must be >= 0"));
  constexpr std::size_t kNarrow = std::numeric_limits<std::uint32_t>::max();
  if (tolerance == 0)
    return points.size() < kNarrow ? equal_groups<std::uint32_t>(points, {})
                                   : equal_groups<std::uint64_t>(points, {});
  return points.size() < kNarrow ? near_groups<std::uint32_t>(points, tolerance)
                                 : near_groups<std::uint64_t>(points, tolerance);
}

EdaResult<Groups> colocated(std::span<const std::array<double, 3>> points,
                            std::span<const std::uint32_t> domains) {
  if (!domains.empty() && domains.size() != points.size())
    return std::unexpected(EdaError::invalid("expected " + std::to_string(points.size()) +
                                             " domain codes, got " + std::to_string(domains.size())));
  constexpr std::size_t kNarrow = std::numeric_limits<std::uint32_t>::max();
  return points.size() < kNarrow ? equal_groups<std::uint32_t>(points, domains)
                                 : equal_groups<std::uint64_t>(points, domains);
}

EdaResult<std::vector<double>> merge_duplicates(Values values, const Groups& groups, Merge method,
                                                OptValues weights) {
  GRALVEN_TRY(check(values.size(), values, weights));
  const std::size_t n = values.size();
  std::vector<double> merged(values.begin(), values.end());
  std::vector<bool> dropped(n, false), named(n, false);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    const std::span<const std::size_t> g = groups[gi];
    if (g.empty())
      return std::unexpected(EdaError::invalid("groups must be disjoint, non-empty and within the rows"));
    for (std::size_t r : g) {
      if (r >= n || named[r])
        return std::unexpected(EdaError::invalid("groups must be disjoint, non-empty and within the rows"));
      named[r] = true;
    }
    double value = nan;
    switch (method) {
      case Merge::first:
        value = values[g.front()];
        break;
      case Merge::max:
        for (std::size_t r : g)
          if (!std::isnan(values[r]) && (std::isnan(value) || values[r] > value)) value = values[r];
        break;
      case Merge::mean: {
        double sum = 0, total = 0;
        bool any = false;
        for (std::size_t r : g) {
          if (std::isnan(values[r])) continue;
          const double w = weights ? (*weights)[r] : 1.0;
          sum += w * values[r];
          total += w;
          any = true;
        }
        value = any && total != 0 ? sum / total : nan;
        break;
      }
    }
    merged[g.front()] = value;
    for (std::size_t k = 1; k < g.size(); ++k) dropped[g[k]] = true;
  }
  std::vector<double> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    if (!dropped[i]) out.push_back(merged[i]);
  return out;
}

}  // namespace gralven::eda
