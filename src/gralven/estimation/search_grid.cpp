#include "gralven/estimation/search_grid.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <tuple>

#include "gralven/util/parallel.h"
#include "gralven/util/result.h"

namespace gralven::estimation {

namespace {

constexpr std::int64_t kReach = 12;  // shell table offsets per axis: -12..12
constexpr double kShrink = 0.999999999;
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
// The largest count `nearest_k` keeps as a sorted list rather than a heap.
constexpr std::size_t kSortedBest = 64;

// The offsets whose step is zero on every axis of `flat` (bit a for axis a):
// a grid one cell thick there has no other cells to visit.
ShellTable make_shell_table(unsigned flat) {
  ShellTable t;
  struct Keyed {
    std::uint64_t key;
    ShellTable::Offset o;
  };
  std::vector<Keyed> all;
  all.reserve(25 * 25 * 25);
  const auto part = [](std::int64_t d) -> std::uint64_t {
    const std::int64_t a = d < 0 ? -d : d;
    return a > 1 ? static_cast<std::uint64_t>((a - 1) * (a - 1)) : 0;
  };
  for (std::int64_t dx = -kReach; dx <= kReach; ++dx)
    for (std::int64_t dy = -kReach; dy <= kReach; ++dy)
      for (std::int64_t dz = -kReach; dz <= kReach; ++dz) {
        if (((flat & 1u) && dx != 0) || ((flat & 2u) && dy != 0) || ((flat & 4u) && dz != 0)) continue;
        all.push_back({part(dx) + part(dy) + part(dz), {dx, dy, dz}});
      }
  std::sort(all.begin(), all.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.key, a.o.dx, a.o.dy, a.o.dz) < std::tie(b.key, b.o.dx, b.o.dy, b.o.dz);
  });
  t.offsets.reserve(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    t.offsets.push_back(all[i].o);
    if (i + 1 == all.size() || all[i + 1].key != all[i].key) t.shells.push_back({all[i].key, i + 1});
  }
  return t;
}

// floor(t) as a signed 64-bit integer with saturation; NaN gives 0.
std::int64_t saturate(double t) {
  if (std::isnan(t)) return 0;
  if (t >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (t <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}

std::size_t axis_cell(double v, double lo, double edge, std::size_t n) {
  const std::int64_t i = saturate(std::floor((v - lo) / edge));
  if (i <= 0) return 0;
  const auto u = static_cast<std::uint64_t>(i);
  return u >= n ? n - 1 : static_cast<std::size_t>(u);
}

bool heap_after(const Grid::Candidate& a, const Grid::Candidate& b) {
  return a.d2_bits != b.d2_bits ? a.d2_bits > b.d2_bits : a.index > b.index;
}

inline double squared(double x, double y, double z, const Point& q) {
  const double dx = x - q[0], dy = y - q[1], dz = z - q[2];
  return (dx * dx + dy * dy) + dz * dz;
}

// For the cells at offsets -kReach..kReach from cell `c` along one axis of n
// cells, the squared gap between coordinate v and the cell, in units of
// edge², shrunk by a margin for the rounding of the cell assignment. The
// outermost cells are taken as open towards the outside (a point beyond the
// box is kept in them), and a NaN coordinate gives no gap.
void cell_gaps(double v, double lo, double edge, std::size_t c, std::size_t n,
               double (&out)[2 * kReach + 1]) {
  const double u = (v - lo) / edge;
  const double margin = 1e-6 + 1e-12 * std::abs(u);
  for (std::int64_t d = -kReach; d <= kReach; ++d) {
    const std::int64_t cell = static_cast<std::int64_t>(c) + d;
    double gap = 0.0;
    if (cell > 0) gap = std::max(gap, static_cast<double>(cell) - u);
    if (cell + 1 < static_cast<std::int64_t>(n)) gap = std::max(gap, u - static_cast<double>(cell + 1));
    gap = gap > margin ? gap - margin : 0.0;
    out[d + kReach] = gap * gap;
  }
}

bool all_finite(const Point& p) {
  return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

}  // namespace

const ShellTable& shell_table() { return shell_table(0); }

const ShellTable& shell_table(unsigned flat) {
  static const std::array<ShellTable, 8> tables = [] {
    std::array<ShellTable, 8> out;
    for (unsigned f = 0; f < 8; ++f) out[f] = make_shell_table(f);
    return out;
  }();
  return tables[flat & 7u];
}

Grid Grid::build(std::span<const Point> points, const Point& lo, const Point& hi, double per_cell) {
  Grid g;
  g.per_cell_ = per_cell;
  const std::size_t n = points.size();
  GRALVEN_DCHECK(n < kNone);
  g.lo_ = lo;
  g.hi_ = hi;
  const double s[3] = {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
  double m = 0.0;
  for (const double v : s)
    if (v > m) m = v;
  double edge = 1.0;
  if (m > 0.0) {
    int d = 0;
    double product = 1.0;
    for (const double v : s) {
      if (v > m * 1e-9) {
        ++d;
        product *= v;
      }
    }
    const double per_point = product * per_cell / static_cast<double>(std::max<std::size_t>(n, 1));
    edge = d > 0 ? std::pow(per_point, 1.0 / d) : m;
    // An underflowing or overflowing product would stall the doubling below.
    if (!(edge > 0.0) || !std::isfinite(edge)) edge = m;
    const double cap = 4.0 * static_cast<double>(n) + 64.0;
    while ((std::floor(s[0] / edge) + 1.0) * (std::floor(s[1] / edge) + 1.0) *
               (std::floor(s[2] / edge) + 1.0) >
           cap)
      edge *= 2.0;
  }
  g.edge_ = edge;
  std::size_t count[3];
  for (int a = 0; a < 3; ++a) {
    const std::int64_t c = saturate(std::floor(s[a] / edge));
    count[a] = static_cast<std::size_t>(std::max<std::int64_t>(c, 0)) + 1;
  }
  g.nx_ = count[0];
  g.ny_ = count[1];
  g.nz_ = count[2];

  const std::size_t cells = g.nx_ * g.ny_ * g.nz_;
  std::vector<std::size_t> cell_of(n);
  parallel::for_range(n, 8192, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const Cell c = g.cell(points[i]);
      cell_of[i] = c[0] + g.nx_ * (c[1] + g.ny_ * c[2]);
    }
  });
  g.starts_.assign(cells + 1, 0);
  for (const std::size_t c : cell_of) ++g.starts_[c + 1];
  for (std::size_t c = 0; c < cells; ++c) g.starts_[c + 1] += g.starts_[c];
  g.entries_.resize(n);
  std::vector<std::uint32_t> fill(g.starts_.begin(), g.starts_.end() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const Point& p = points[i];
    g.entries_[fill[cell_of[i]]++] = Entry{p[0], p[1], p[2], static_cast<std::uint32_t>(i)};
  }
  g.built_ = n;
  return g;
}

Grid::Cell Grid::cell(const Point& p) const {
  return {axis_cell(p[0], lo_[0], edge_, nx_), axis_cell(p[1], lo_[1], edge_, ny_),
          axis_cell(p[2], lo_[2], edge_, nz_)};
}

void Grid::add(std::span<const Point> points) {
  const std::size_t count = points.size();
  GRALVEN_DCHECK(count >= 1 && count < kNone);
  const Point& p = points[count - 1];
  const bool finite = all_finite(p);
  const bool inside = p[0] >= lo_[0] && p[0] <= hi_[0] && p[1] >= lo_[1] && p[1] <= hi_[1] &&
                      p[2] >= lo_[2] && p[2] <= hi_[2];
  if ((!finite || inside) && count < 2 * std::max<std::size_t>(built_, 32)) {
    if (added_head_.empty()) added_head_.assign(cell_count(), kNone);
    const Cell c = cell(p);
    const std::size_t number = c[0] + nx_ * (c[1] + ny_ * c[2]);
    added_.push_back({Entry{p[0], p[1], p[2], static_cast<std::uint32_t>(count - 1)},
                      added_head_[number]});
    added_head_[number] = static_cast<std::uint32_t>(added_.size() - 1);
    return;
  }
  Point lo{0.0, 0.0, 0.0}, hi{0.0, 0.0, 0.0};
  bool any = false;
  for (const Point& q : points) {
    if (!all_finite(q)) continue;
    for (int a = 0; a < 3; ++a) {
      lo[a] = any ? std::min(lo[a], q[a]) : q[a];
      hi[a] = any ? std::max(hi[a], q[a]) : q[a];
    }
    any = true;
  }
  if (finite && !inside) {
    for (int a = 0; a < 3; ++a) {
      const double margin = 0.25 * (hi[a] - lo[a]);
      lo[a] -= margin;
      hi[a] += margin;
    }
  }
  *this = build(points, lo, hi, per_cell_);
}

unsigned Grid::flat_axes() const {
  return (nx_ == 1 ? 1u : 0u) | (ny_ == 1 ? 2u : 0u) | (nz_ == 1 ? 4u : 0u);
}

template <class F>
void Grid::for_entries(std::size_t c, F&& f) const {
  for (std::uint32_t k = starts_[c], end = starts_[c + 1]; k < end; ++k) f(entries_[k]);
  if (added_head_.empty()) return;
  for (std::uint32_t k = added_head_[c]; k != kNone; k = added_[k].next) f(added_[k].entry);
}

void Grid::scan_cell(std::size_t c, const Point& query, Heap& heap, double limit) const {
  for_entries(c, [&](const Entry& e) {
    const double d2 = squared(e.x, e.y, e.z, query);
    if (d2 <= limit) {
      heap.push_back({std::bit_cast<std::uint64_t>(d2), e.index});
      std::push_heap(heap.begin(), heap.end(), heap_after);
    }
  });
}

bool release(Grid::Heap& heap, Grid::Consumer consumer, double bound) {
  while (!heap.empty()) {
    const double d2 = std::bit_cast<double>(heap.front().d2_bits);
    if (!(d2 < bound)) return false;
    const std::uint32_t index = heap.front().index;
    std::pop_heap(heap.begin(), heap.end(), heap_after);
    heap.pop_back();
    if (consumer(d2, index)) return true;
  }
  return false;
}

Grid::Walk Grid::walk_from(const Point& query) const {
  Walk w;
  w.centre = cell(query);
  const std::size_t n[3] = {nx_, ny_, nz_};
  w.far = 0;
  for (int a = 0; a < 3; ++a) w.far = std::max({w.far, w.centre[a], n[a] - 1 - w.centre[a]});
  // Beyond this key every offset of the table leaves the grid on some axis.
  w.last_key = w.far == 0 ? 0 : 3 * static_cast<std::uint64_t>((w.far - 1) * (w.far - 1));
  w.e2 = edge_ * edge_;
  w.ci = static_cast<std::int64_t>(w.centre[0]);
  w.cj = static_cast<std::int64_t>(w.centre[1]);
  w.ck = static_cast<std::int64_t>(w.centre[2]);
  w.sx = static_cast<std::int64_t>(nx_);
  w.sy = static_cast<std::int64_t>(ny_);
  w.sz = static_cast<std::int64_t>(nz_);
  return w;
}

template <class F>
void Grid::for_ring(const Cell& centre, std::size_t r, F&& f) const {
  const auto rr = static_cast<std::int64_t>(r);
  const auto c0 = static_cast<std::int64_t>(centre[0]);
  const auto c1 = static_cast<std::int64_t>(centre[1]);
  const auto c2 = static_cast<std::int64_t>(centre[2]);
  const std::int64_t x0 = std::max(-rr, -c0), x1 = std::min(static_cast<std::int64_t>(nx_) - 1 - c0, rr);
  const std::int64_t y0 = std::max(-rr, -c1), y1 = std::min(static_cast<std::int64_t>(ny_) - 1 - c1, rr);
  const std::int64_t z0 = std::max(-rr, -c2), z1 = std::min(static_cast<std::int64_t>(nz_) - 1 - c2, rr);
  const auto visit = [&](std::int64_t dx, std::int64_t dy, std::int64_t dz) {
    f(static_cast<std::size_t>(c0 + dx) +
      nx_ * (static_cast<std::size_t>(c1 + dy) + ny_ * static_cast<std::size_t>(c2 + dz)));
  };
  for (std::int64_t dx = x0; dx <= x1; ++dx) {
    for (std::int64_t dy = y0; dy <= y1; ++dy) {
      if (dx == rr || dx == -rr || dy == rr || dy == -rr) {
        for (std::int64_t dz = z0; dz <= z1; ++dz) visit(dx, dy, dz);
      } else {
        if (-rr >= z0) visit(dx, dy, -rr);
        if (rr <= z1) visit(dx, dy, rr);
      }
    }
  }
}

template <class Stop, class Visit>
bool Grid::walk(const Walk& w, double limit, Stop&& stop, Visit&& visit) const {
  const ShellTable& table = shell_table(flat_axes());
  std::size_t begin = 0;
  for (const ShellTable::Shell& shell : table.shells) {
    if (shell.key > w.last_key) return false;
    const double bound = std::min(static_cast<double>(shell.key) * w.e2, 121.0 * w.e2) * kShrink;
    if (bound > limit) return false;
    if (stop(bound)) return true;
    for (std::size_t o = begin; o < shell.end; ++o) {
      const ShellTable::Offset& d = table.offsets[o];
      const std::int64_t i = w.ci + d.dx, j = w.cj + d.dy, k = w.ck + d.dz;
      if (i < 0 || j < 0 || k < 0 || i >= w.sx || j >= w.sy || k >= w.sz) continue;
      visit(static_cast<std::size_t>(i) + nx_ * (static_cast<std::size_t>(j) + ny_ * static_cast<std::size_t>(k)),
            &d);
    }
    begin = shell.end;
  }
  for (std::size_t r = kReach + 1; r <= w.far; ++r) {
    const double span = static_cast<double>(r - 1) * edge_;
    const double bound = span * span * kShrink;
    if (bound > limit) return false;
    if (stop(bound)) return true;
    for_ring(w.centre, r, [&](std::size_t c) { visit(c, static_cast<const ShellTable::Offset*>(nullptr)); });
  }
  return false;
}

void Grid::nearest(const Point& query, Consumer consumer, double limit, Heap& heap) const {
  heap.clear();
  const bool stopped = walk(
      walk_from(query), limit, [&](double bound) { return release(heap, consumer, bound); },
      [&](std::size_t c, const ShellTable::Offset*) { scan_cell(c, query, heap, limit); });
  if (!stopped) release(heap, consumer, std::numeric_limits<double>::infinity());
}


void Grid::ring(const Cell& centre, std::size_t r, const Point& query, Heap& heap,
                double limit) const {
  for_ring(centre, r, [&](std::size_t c) { scan_cell(c, query, heap, limit); });
}

void Grid::nearest_k(const Point& query, std::size_t k, double limit, Heap& heap) const {
  heap.clear();
  if (k == 0) return;
  // The k best so far in (squared distance, index) order: a sorted list for
  // the small counts of a moving neighbourhood (an insertion moves a few
  // entries, without the heap's unpredictable branches), a max-heap beyond.
  const bool sorted = k <= kSortedBest;
  const auto before = [](const Candidate& a, const Candidate& b) { return heap_after(b, a); };
  // The squared distance of the k-th best once there are k, else infinity:
  // most points are turned away by one comparison with `cut`, the smaller
  // of it and the limit.
  double worst = std::numeric_limits<double>::infinity();
  double cut = limit;
  const auto insert = [&](double d2, std::uint32_t index) {
    const Candidate cand{std::bit_cast<std::uint64_t>(d2), index};
    if (sorted) {
      if (heap.size() == k) {
        if (!before(cand, heap.back())) return;
        heap.pop_back();
      }
      heap.push_back(cand);
      std::size_t at = heap.size() - 1;
      for (; at > 0 && before(cand, heap[at - 1]); --at) heap[at] = heap[at - 1];
      heap[at] = cand;
      if (heap.size() == k) worst = std::bit_cast<double>(heap.back().d2_bits);
    } else {
      if (heap.size() < k) {
        heap.push_back(cand);
        std::push_heap(heap.begin(), heap.end(), before);
      } else if (before(cand, heap.front())) {
        std::pop_heap(heap.begin(), heap.end(), before);
        heap.back() = cand;
        std::push_heap(heap.begin(), heap.end(), before);
      }
      if (heap.size() == k) worst = std::bit_cast<double>(heap.front().d2_bits);
    }
    cut = std::min(limit, worst);
  };
  // Locals, which the stores to the list cannot alias.
  const Point q = query;
  const Entry* const entries = entries_.data();
  const std::uint32_t* const starts = starts_.data();
  const bool appended = !added_head_.empty();
  // As `nearest`: an infinite distance (a non-finite point) is never reported.
  const auto consider = [&](const Entry& e) __attribute__((always_inline)) {
    const double d2 = squared(e.x, e.y, e.z, q);
    if (d2 <= cut && d2 < std::numeric_limits<double>::infinity()) insert(d2, e.index);
  };
  const auto keep = [&](std::size_t c) __attribute__((always_inline)) {
    const Entry* const last = entries + starts[c + 1];
    for (const Entry* e = entries + starts[c]; e != last; ++e) consider(*e);
    if (!appended) return;
    for (std::uint32_t a = added_head_[c]; a != kNone; a = added_[a].next) consider(added_[a].entry);
  };
  // No point of the cells still to walk lies nearer than `bound`: once the
  // k-th best is nearer than that, no later point can take its place, nor
  // tie with it.
  const auto settled = [&](double bound) { return heap.size() == k && worst < bound; };
  const Walk w = walk_from(query);
  // The squared gap, in units of edge², between the query and the cells at
  // each offset on each axis: once the list is full, a cell of the shell
  // table whose box lies beyond its k-th best is not read at all.
  double gap2[3][2 * kReach + 1];
  {
    const std::size_t n[3] = {nx_, ny_, nz_};
    for (int a = 0; a < 3; ++a) cell_gaps(query[a], lo_[a], edge_, w.centre[a], n[a], gap2[a]);
  }
  walk(w, limit, settled, [&](std::size_t c, const ShellTable::Offset* d) __attribute__((always_inline)) {
    if (d) {
      const double near =
          (gap2[0][d->dx + kReach] + gap2[1][d->dy + kReach] + gap2[2][d->dz + kReach]) * w.e2 * kShrink;
      if (near > worst) return;
    }
    keep(c);
  });
  if (!sorted) std::sort_heap(heap.begin(), heap.end(), before);
}

}  // namespace gralven::estimation
