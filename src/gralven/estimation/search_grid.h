// The bucket index behind the sample index: cubic cells over points already
// in the isotropic search frame, walked in shells of growing lower-bound
// distance so that points come out in exact (squared distance, index) order,
// lazily.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "gralven/util/function_ref.h"

namespace gralven::estimation {

using Point = std::array<double, 3>;

// Cell offsets within ±12 on each axis, grouped by a lower bound of the
// squared distance between two cells at that offset, in units of edge².
struct ShellTable {
  struct Offset {
    std::int64_t dx, dy, dz;
  };
  struct Shell {
    std::uint64_t key;  // sum over the axes of max(|d| - 1, 0)^2
    std::size_t end;    // one past the shell's last offset
  };
  std::vector<Offset> offsets;  // sorted by (key, dx, dy, dz)
  std::vector<Shell> shells;    // ascending key
};

// Built once per process on first use.
const ShellTable& shell_table();
// The same without the offsets that step along the axes of `flat` (bit a for
// axis a), for grids one cell thick there.
const ShellTable& shell_table(unsigned flat);

class Grid {
 public:
  struct Entry {
    double x, y, z;
    std::uint32_t index;
  };
  // A waiting candidate: the bits of its squared distance (never negative, so
  // they order as the number does) and its index.
  struct Candidate {
    std::uint64_t d2_bits;
    std::uint32_t index;
  };
  using Heap = std::vector<Candidate>;
  // Called with (squared distance, index); returns true to stop the walk.
  using Consumer = util::FunctionRef<bool(double, std::uint32_t)>;
  using Cell = std::array<std::size_t, 3>;

  // Over no points: one cell of edge 1.
  Grid() = default;

  // Indexes all points over the box [lo, hi] (lo <= hi on every axis),
  // with cells sized to hold about `per_cell` points each (a walk for many
  // neighbours reads fewer, fuller cells). At most 2^32 - 1 points.
  static Grid build(std::span<const Point> points, const Point& lo, const Point& hi,
                    double per_cell = 1.0);

  // The cell of any point, one outside the box clamped to the nearest
  // boundary cell (a NaN coordinate to cell 0 of its axis).
  Cell cell(const Point& p) const;

  // Enters the last of `points`, which the caller has just appended; may
  // rebuild over all of them. Needs exclusive access.
  void add(std::span<const Point> points);

  // Hands every point with squared distance <= limit to the consumer in
  // ascending (squared distance, index) order until it asks to stop.
  // Points with a non-finite coordinate are never reported.
  void nearest(const Point& query, Consumer consumer, double limit, Heap& heap) const;

  // The first k points of `nearest`'s order (squared distance <= limit),
  // kept in `heap` ascending: the walk holds at most k candidates and ends
  // once no cell left can hold a nearer point.
  void nearest_k(const Point& query, std::size_t k, double limit, Heap& heap) const;

  // The most points `nearest_k_metric` selects.
  static constexpr std::size_t kMetricMost = 64;
  // As `nearest_k` under the metric |A·d| (A row-major), for k up to
  // kMetricMost: the first k points in (squared metric distance, index)
  // order whose squared metric distance is <= limit, into `heap` ascending.
  // `widest` bounds how far A shrinks a difference: |A·d| >= |d| / widest.
  // False, with nothing done, for a larger k or a widest that is not
  // positive and finite.
  bool nearest_k_metric(const Point& query, std::size_t k, const std::array<double, 9>& a, double widest,
                        double limit, Heap& heap) const;

  // The points with squared distance <= limit, shell by shell of cells in
  // growing lower-bound distance, each shell's in no particular order:
  // before each shell, stop(bound) learns that no point still to come is
  // nearer than squared distance `bound`, and may end the walk; then
  // visit(squared distance, index) gets every point of the shell. For a
  // consumer that orders the points by a measure of its own.
  using ShellStop = util::FunctionRef<bool(double)>;
  using ShellVisit = util::FunctionRef<void(double, std::uint32_t)>;
  void shells(const Point& query, double limit, ShellStop stop, ShellVisit visit) const;
  // Pushes the points of the cells at Chebyshev distance exactly r from
  // `centre` whose squared distance is <= limit.
  void ring(const Cell& centre, std::size_t r, const Point& query, Heap& heap, double limit) const;

  double edge() const { return edge_; }
  std::array<std::size_t, 3> counts() const { return {nx_, ny_, nz_}; }
  const Point& lo() const { return lo_; }
  const Point& hi() const { return hi_; }
  std::size_t built() const { return built_; }
  std::size_t cell_count() const { return nx_ * ny_ * nz_; }
  // Points entered by `add` since the last build.
  std::size_t appended() const { return added_.size(); }

 private:
  void scan_cell(std::size_t c, const Point& query, Heap& heap, double limit) const;
  // `nearest_k` for the small counts of a moving neighbourhood.
  void nearest_few(const Point& query, std::size_t k, double limit, Heap& heap) const;
  // The bounded walk of both: squared distances from `lags`, squared
  // Euclidean cell bounds scaled by `to_metric` into the same measure.
  template <class Lags>
  void walk_few(const Point& query, std::size_t k, double limit, const Lags& lags, double to_metric,
                Heap& heap) const;
  // Where a walk of the shell table from the cell of a query starts: that
  // cell, the Chebyshev distance of the farthest cell, the last shell key
  // that still reaches into the grid, the squared cell edge, and the centre
  // and counts as signed integers for the offsets.
  struct Walk {
    Cell centre;
    std::size_t far;
    std::uint64_t last_key;
    double e2;
    std::int64_t ci, cj, ck, sx, sy, sz;
  };
  Walk walk_from(const Point& query) const;
  // The walk both searches share: the shells of the table, then rings past
  // its reach, while their lower bound stays within `limit`. Before each
  // shell or ring, stop(bound) may end the walk, and then the result is
  // true; visit(cell number, offset) scans a cell (no offset in a ring).
  template <class Stop, class Visit>
  bool walk(const Walk& w, double limit, Stop&& stop, Visit&& visit) const;
  // Bit a set when the grid is one cell thick along axis a.
  unsigned flat_axes() const;
  // Calls f(entry) for every point of cell c, the appended ones included.
  template <class F>
  void for_entries(std::size_t c, F&& f) const;
  // Calls f(cell number) for the cells at Chebyshev distance exactly r.
  template <class F>
  void for_ring(const Cell& centre, std::size_t r, F&& f) const;

  std::vector<std::uint32_t> starts_{0, 0};
  std::vector<Entry> entries_;
  // Appended points: per-cell chains through `added_`, allocated on the
  // first append only, so that an index that never grows pays nothing.
  struct Added {
    Entry entry;
    std::uint32_t next;
  };
  std::vector<std::uint32_t> added_head_;
  std::vector<Added> added_;
  Point lo_{0.0, 0.0, 0.0};
  Point hi_{0.0, 0.0, 0.0};
  double edge_ = 1.0;
  std::size_t nx_ = 1, ny_ = 1, nz_ = 1;
  std::size_t built_ = 0;
  double per_cell_ = 1.0;  // kept for the rebuilds of `add`
};

// Drains the heap from its smallest entry while that entry's squared distance
// is strictly below `bound`; true as soon as the consumer asks to stop.
bool release(Grid::Heap& heap, Grid::Consumer consumer, double bound);

}  // namespace gralven::estimation
