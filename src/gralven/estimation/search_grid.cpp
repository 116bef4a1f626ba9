#include "gralven/estimation/search_grid.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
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
static_assert(Grid::kMetricMost <= kSortedBest);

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


void Grid::shells(const Point& query, double limit, ShellStop stop, ShellVisit visit) const {
  walk(walk_from(query), limit, [&](double bound) { return stop(bound); },
       [&](std::size_t c, const ShellTable::Offset*) {
         for_entries(c, [&](const Entry& e) {
           const double d2 = squared(e.x, e.y, e.z, query);
           if (d2 <= limit) visit(d2, e.index);
         });
       });
}

void Grid::ring(const Cell& centre, std::size_t r, const Point& query, Heap& heap,
                double limit) const {
  for_ring(centre, r, [&](std::size_t c) { scan_cell(c, query, heap, limit); });
}

namespace {

// The shell table regrouped for the bounded walk: within a shell, the cells
// of one row (same dy and dz, consecutive dx) form one run, whose points lie
// next to each other in the grid's entries and are read in one loop.
struct RunTable {
  struct Run {
    std::int64_t dx0, dx1, dy, dz;
  };
  struct Shell {
    std::uint64_t key;
    std::size_t end;  // one past the shell's last run
  };
  std::vector<Run> runs;
  std::vector<Shell> shells;  // ascending key, as in the shell table
};

RunTable make_run_table(const ShellTable& table) {
  RunTable t;
  std::size_t begin = 0;
  std::vector<ShellTable::Offset> shell;
  for (const ShellTable::Shell& s : table.shells) {
    shell.assign(table.offsets.begin() + static_cast<std::ptrdiff_t>(begin),
                 table.offsets.begin() + static_cast<std::ptrdiff_t>(s.end));
    std::sort(shell.begin(), shell.end(), [](const ShellTable::Offset& a, const ShellTable::Offset& b) {
      return std::tie(a.dz, a.dy, a.dx) < std::tie(b.dz, b.dy, b.dx);
    });
    for (std::size_t i = 0; i < shell.size();) {
      std::size_t j = i + 1;
      while (j < shell.size() && shell[j].dz == shell[i].dz && shell[j].dy == shell[i].dy &&
             shell[j].dx == shell[j - 1].dx + 1)
        ++j;
      t.runs.push_back({shell[i].dx, shell[j - 1].dx, shell[i].dy, shell[i].dz});
      i = j;
    }
    t.shells.push_back({s.key, t.runs.size()});
    begin = s.end;
  }
  return t;
}

const RunTable& run_table(unsigned flat) {
  static const std::array<RunTable, 8> tables = [] {
    std::array<RunTable, 8> out;
    for (unsigned f = 0; f < 8; ++f) out[f] = make_run_table(shell_table(f));
    return out;
  }();
  return tables[flat & 7u];
}

// The squared gap, in units of edge², along one axis between a query and the
// cells at offsets d0..d1 from the query's own cell, shrunk by a margin for
// the rounding of the cell assignment. `below` and `above` are the query's
// distances to its cell's lower and upper faces; the query's own cell (which
// reaches beyond the box at its ends) has no gap, and a NaN coordinate gives
// none either.
struct AxisGap {
  double below, above, margin;
  double operator()(std::int64_t d0, std::int64_t d1) const {
    if (d0 <= 0 && d1 >= 0) return 0.0;
    const std::int64_t d = d0 > 0 ? d0 : d1;
    const double gap = std::max(static_cast<double>(d - 1) + above, static_cast<double>(-d - 1) + below);
    const double shrunk = gap > margin ? gap - margin : 0.0;
    return shrunk * shrunk;
  }
};

// The gaps along one axis for a query at coordinate v, in cell `centre`.
AxisGap axis_gap(double v, double lo, double edge, std::size_t centre) {
  const double u = (v - lo) / edge;
  const double c = static_cast<double>(centre);
  return AxisGap{u - c, (c + 1.0) - u, 1e-6 + 1e-12 * std::abs(u)};
}

// For each of d[0, n), the number of values of d[0, n) below it, counted
// a vector at a time without a branch; d[n, padded) hold +inf, and padded
// is a multiple of the widest vector used. The compiler's portable
// vectors: two lanes (SSE2 on x86-64), or four where the processor has AVX2.
typedef double Lanes2 __attribute__((vector_size(16)));
typedef long long Mask2 __attribute__((vector_size(16)));
typedef double Lanes4 __attribute__((vector_size(32)));
typedef long long Mask4 __attribute__((vector_size(32)));

// W values at a time, each lane against every value broadcast in turn, two
// running counts to keep the additions apart.
template <class Lanes, class Mask, int W>
__attribute__((always_inline)) inline void count_below(const double* d, std::size_t n, std::size_t padded,
                                                       std::uint8_t* place) {
  for (std::size_t i = 0; i < padded; i += W) {
    Lanes mine;
    std::memcpy(&mine, d + i, sizeof mine);
    Mask even = {}, odd = {};
    std::size_t j = 0;
    for (; j + 1 < n; j += 2) {
      Lanes a, b;
      for (int l = 0; l < W; ++l) {
        a[l] = d[j];
        b[l] = d[j + 1];
      }
      even -= a < mine;
      odd -= b < mine;
    }
    if (j < n) {
      Lanes a;
      for (int l = 0; l < W; ++l) a[l] = d[j];
      even -= a < mine;
    }
    const Mask below = even + odd;
    for (int l = 0; l < W && i + static_cast<std::size_t>(l) < n; ++l)
      place[i + static_cast<std::size_t>(l)] = static_cast<std::uint8_t>(below[l]);
  }
}

void count_ranks_plain(const double* d, std::size_t n, std::size_t padded, std::uint8_t* place) {
  count_below<Lanes2, Mask2, 2>(d, n, padded, place);
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void count_ranks_avx2(const double* d, std::size_t n, std::size_t padded,
                                                      std::uint8_t* place) {
  count_below<Lanes4, Mask4, 4>(d, n, padded, place);
}
const bool kHasAvx2 = __builtin_cpu_supports("avx2");
#endif

void count_ranks(const double* d, std::size_t n, std::size_t padded, std::uint8_t* place) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (kHasAvx2) return count_ranks_avx2(d, n, padded, place);
#endif
  count_ranks_plain(d, n, padded, place);
}

// The k best candidates so far, for counts up to kSortedBest, kept in the
// walk's locals as squared distances and indices side by side. Until the
// list is first settled, every candidate within the limit is appended
// unsorted (no test but the limit); it is settled, down to the k best in
// order, between shells once it holds k, or as soon as it holds 2k. After
// that a better candidate is inserted in order, pushing the worst out.
// Writes the squared distance and index of every entry of [e, stop) to
// d[n], id[n] and keeps those within `cut` by counting them, without
// branches: returns n plus their number. d and id hold room for n plus the
// entries.
inline std::size_t append_within(const Grid::Entry* e, const Grid::Entry* stop, double qx, double qy,
                                 double qz, double cut, double* d, std::uint32_t* id, std::size_t n) {
  for (; e != stop; ++e) {
    const double dx = e->x - qx, dy = e->y - qy, dz = e->z - qz;
    const double d2 = (dx * dx + dy * dy) + dz * dz;
    d[n] = d2;
    id[n] = e->index;
    n += d2 <= cut ? 1 : 0;
  }
  return n;
}

// The squared distances of the bounded walk: Euclidean, or under a metric
// |A·d|² (A row-major), each point's with the same expression whichever
// walk reads it.
struct EuclideanLags {
  double qx, qy, qz;
  std::size_t append(const Grid::Entry* e, const Grid::Entry* stop, double cut, double* d, std::uint32_t* id,
                     std::size_t n) const {
    return append_within(e, stop, qx, qy, qz, cut, d, id, n);
  }
};

struct MetricLags {
  double qx, qy, qz;
  std::array<double, 9> a;

  std::size_t append(const Grid::Entry* e, const Grid::Entry* stop, double cut, double* d, std::uint32_t* id,
                     std::size_t n) const {
    for (; e != stop; ++e) {
      const double dx = e->x - qx, dy = e->y - qy, dz = e->z - qz;
      const double u = (a[0] * dx + a[1] * dy) + a[2] * dz;
      const double v = (a[3] * dx + a[4] * dy) + a[5] * dz;
      const double w = (a[6] * dx + a[7] * dy) + a[8] * dz;
      const double d2 = (u * u + v * v) + w * w;
      d[n] = d2;
      id[n] = e->index;
      n += d2 <= cut ? 1 : 0;
    }
    return n;
  }
};

struct Bounded {
  alignas(32) double d[kSortedBest];
  std::uint32_t id[kSortedBest];
  std::size_t size = 0;
  std::size_t k;
  std::size_t gather;  // settled at the latest when it holds this many
  bool full = false;   // settled: the first k in order
  double limit;        // the caller's limit, kept below infinity
  double worst = std::numeric_limits<double>::infinity();
  double cut;  // the smaller of limit and worst: the one test most points fail

  Bounded(std::size_t k_, double limit_)
      : k(k_),
        gather(std::min(2 * k_, kSortedBest)),
        limit(std::min(limit_, std::numeric_limits<double>::max())),
        cut(limit) {}

  // (squared distance, index) order, as one comparison of the distance's
  // bits (never negative, so they order as the number does) above the index.
  static bool before(double da, std::uint32_t ia, double db, std::uint32_t ib) {
    using Key = unsigned __int128;
    return ((static_cast<Key>(std::bit_cast<std::uint64_t>(da)) << 32) | ia) <
           ((static_cast<Key>(std::bit_cast<std::uint64_t>(db)) << 32) | ib);
  }

  // Sorts the list and keeps its first min(size, k). Each candidate's place
  // is the number of squared distances below its own, counted without
  // branches: for the short lists here that beats any sort by comparisons,
  // whose branches a random order defeats. Equal distances share a place,
  // and then a plain sort orders them by index.
  void select() {
    const std::size_t n = size;
    if (n >= 2) {
      const std::size_t padded = (n + 3) & ~std::size_t{3};
      for (std::size_t i = n; i < padded; ++i) d[i] = std::numeric_limits<double>::infinity();
      std::uint8_t place[kSortedBest];
      count_ranks(d, n, padded, place);
      double sd[kSortedBest];
      std::uint32_t sid[kSortedBest];
      std::uint64_t taken = 0;
      for (std::size_t i = 0; i < n; ++i) {
        sd[place[i]] = d[i];
        sid[place[i]] = id[i];
        taken |= std::uint64_t{1} << place[i];
      }
      if (taken == (n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1)) {
        // In whole blocks of 32 bytes (the arrays have room): a loop of
        // single copies becomes a string move, slow to start for so few.
        const std::size_t kept = std::min(n, k);
        for (std::size_t i = 0; i < kept; i += 4) std::memcpy(d + i, sd + i, 4 * sizeof(double));
        for (std::size_t i = 0; i < kept; i += 8) std::memcpy(id + i, sid + i, 8 * sizeof(std::uint32_t));
      } else {
        std::pair<double, std::uint32_t> pairs[kSortedBest];
        for (std::size_t i = 0; i < n; ++i) pairs[i] = {d[i], id[i]};
        std::sort(pairs, pairs + n);
        for (std::size_t i = 0; i < n; ++i) std::tie(d[i], id[i]) = pairs[i];
      }
    }
    size = std::min(n, k);
  }

  // Between shells: the k best of what was gathered, once there are k.
  void settle() {
    if (full || size < k) return;
    select();
    full = true;
    worst = d[k - 1];
    cut = std::min(limit, worst);
  }

  void insert(double d2, std::uint32_t index) {
    // d2 may tie the worst: the index decides.
    if (!before(d2, index, d[k - 1], id[k - 1])) return;
    std::size_t at = k - 1;
    for (; at > 0 && before(d2, index, d[at - 1], id[at - 1]); --at) {
      d[at] = d[at - 1];
      id[at] = id[at - 1];
    }
    d[at] = d2;
    id[at] = index;
    worst = d[k - 1];
    cut = std::min(limit, worst);
  }

  // Every entry of [e, last) with d2 <= cut; an infinite or NaN distance
  // never passes (cut stays finite). The distances are taken without
  // branches, a few at a time, and the few that pass then inserted.
  template <class Lags>
  void scan(const Grid::Entry* e, const Grid::Entry* last, const Lags& lags) {
    while (e != last) {
      if (!full) {
        // Appended in place, up to twice the count: beyond, selecting
        // costs more than it saves.
        const std::size_t room = gather - size;
        const Grid::Entry* const stop = static_cast<std::size_t>(last - e) > room ? e + room : last;
        size = lags.append(e, stop, cut, d, id, size);
        e = stop;
        if (size == gather) settle();
        continue;
      }
      constexpr std::ptrdiff_t kBatch = 16;
      double pd[kBatch];
      std::uint32_t pid[kBatch];
      const Grid::Entry* const stop = last - e > kBatch ? e + kBatch : last;
      const std::size_t n = lags.append(e, stop, cut, pd, pid, 0);
      e = stop;
      for (std::size_t j = 0; j < n; ++j) insert(pd[j], pid[j]);
    }
  }

  void finish() {
    if (!full) select();
  }
};

}  // namespace

void Grid::nearest_k(const Point& query, std::size_t k, double limit, Heap& heap) const {
  heap.clear();
  if (k == 0 || !(limit >= 0.0)) return;
  if (k <= kSortedBest) {
    nearest_few(query, k, limit, heap);
    return;
  }
  // Beyond the sorted list: a max-heap of the k best so far.
  const auto before = [](const Candidate& a, const Candidate& b) { return heap_after(b, a); };
  double worst = std::numeric_limits<double>::infinity();
  double cut = limit;
  const auto insert = [&](double d2, std::uint32_t index) {
    const Candidate cand{std::bit_cast<std::uint64_t>(d2), index};
    if (heap.size() < k) {
      heap.push_back(cand);
      std::push_heap(heap.begin(), heap.end(), before);
    } else if (before(cand, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), before);
      heap.back() = cand;
      std::push_heap(heap.begin(), heap.end(), before);
    }
    if (heap.size() == k) worst = std::bit_cast<double>(heap.front().d2_bits);
    cut = std::min(limit, worst);
  };
  const Point q = query;
  // As `nearest`: an infinite distance (a non-finite point) is never reported.
  const auto consider = [&](const Entry& e) {
    const double d2 = squared(e.x, e.y, e.z, q);
    if (d2 <= cut && d2 < std::numeric_limits<double>::infinity()) insert(d2, e.index);
  };
  const auto settled = [&](double bound) { return heap.size() == k && worst < bound; };
  const Walk w = walk_from(query);
  const AxisGap gx = axis_gap(query[0], lo_[0], edge_, w.centre[0]);
  const AxisGap gy = axis_gap(query[1], lo_[1], edge_, w.centre[1]);
  const AxisGap gz = axis_gap(query[2], lo_[2], edge_, w.centre[2]);
  walk(w, limit, settled, [&](std::size_t c, const ShellTable::Offset* d) {
    // A cell of the shell table whose box lies beyond the k-th best is not
    // read at all.
    if (d && (gx(d->dx, d->dx) + gy(d->dy, d->dy) + gz(d->dz, d->dz)) * w.e2 * kShrink > worst) return;
    for_entries(c, consider);
  });
  std::sort_heap(heap.begin(), heap.end(), before);
}

void Grid::nearest_few(const Point& query, std::size_t k, double limit, Heap& heap) const {
  walk_few(query, k, limit, EuclideanLags{query[0], query[1], query[2]}, 1.0, heap);
}

bool Grid::nearest_k_metric(const Point& query, std::size_t k, const std::array<double, 9>& a, double widest,
                            double limit, Heap& heap) const {
  heap.clear();
  if (k > kSortedBest || !(widest > 0.0 && widest < std::numeric_limits<double>::infinity())) return false;
  if (k == 0 || !(limit >= 0.0)) return true;
  // |A·d| >= |d| / widest: a squared Euclidean bound becomes a squared
  // metric bound, with a margin for the rounding of both.
  const double to_metric = (1.0 - 1e-9) / (widest * widest);
  walk_few(query, k, limit, MetricLags{query[0], query[1], query[2], a}, to_metric, heap);
  return true;
}

template <class Lags>
void Grid::walk_few(const Point& query, std::size_t k, double limit, const Lags& lags, double to_metric,
                    Heap& heap) const {
  Bounded best(k, limit);
  const Walk w = walk_from(query);
  // Once the list is full, a run of cells whose boxes lie beyond its k-th
  // best is not read at all.
  const AxisGap gx = axis_gap(query[0], lo_[0], edge_, w.centre[0]);
  const AxisGap gy = axis_gap(query[1], lo_[1], edge_, w.centre[1]);
  const AxisGap gz = axis_gap(query[2], lo_[2], edge_, w.centre[2]);
  const Entry* const entries = entries_.data();
  const std::uint32_t* const starts = starts_.data();
  const bool appended = !added_head_.empty();
  const auto chain = [&](std::size_t c) {
    for (std::uint32_t a = added_head_[c]; a != kNone; a = added_[a].next) {
      const Entry& e = added_[a].entry;
      best.scan(&e, &e + 1, lags);
    }
  };
  // No point of the cells still to walk lies nearer than `bound`: once the
  // k-th best is nearer than that, no later point can take its place, nor
  // tie with it.
  const RunTable& table = run_table(flat_axes());
  const double e2 = w.e2 * to_metric;
  const std::int64_t last_i = w.sx - 1;
  std::size_t begin = 0;
  bool done = false;
  for (const RunTable::Shell& shell : table.shells) {
    const double bound = std::min(static_cast<double>(shell.key) * e2, 121.0 * e2) * kShrink;
    best.settle();
    if (shell.key > w.last_key || bound > limit || (best.full && best.worst < bound)) {
      done = true;
      break;
    }
    for (std::size_t r = begin; r < shell.end; ++r) {
      const RunTable::Run& run = table.runs[r];
      const std::int64_t j = w.cj + run.dy, l = w.ck + run.dz;
      if (j < 0 || l < 0 || j >= w.sy || l >= w.sz) continue;
      const std::int64_t i0 = std::max<std::int64_t>(w.ci + run.dx0, 0);
      const std::int64_t i1 = std::min<std::int64_t>(w.ci + run.dx1, last_i);
      if (i0 > i1) continue;
      if (best.full &&
          (gx(run.dx0, run.dx1) + gy(run.dy, run.dy) + gz(run.dz, run.dz)) * e2 * kShrink > best.worst)
        continue;
      const std::size_t row = nx_ * (static_cast<std::size_t>(j) + ny_ * static_cast<std::size_t>(l));
      const std::size_t c0 = row + static_cast<std::size_t>(i0), c1 = row + static_cast<std::size_t>(i1);
      best.scan(entries + starts[c0], entries + starts[c1 + 1], lags);
      if (appended)
        for (std::size_t c = c0; c <= c1; ++c) chain(c);
    }
    begin = shell.end;
  }
  for (std::size_t r = kReach + 1; !done && r <= w.far; ++r) {
    const double span = static_cast<double>(r - 1) * edge_;
    const double bound = span * span * to_metric * kShrink;
    best.settle();
    if (bound > limit || (best.full && best.worst < bound)) break;
    for_ring(w.centre, r, [&](std::size_t c) {
      best.scan(entries + starts[c], entries + starts[c + 1], lags);
      if (appended) chain(c);
    });
  }
  best.finish();
  // Filled in place: growing the list would first clear what is written.
  if (heap.capacity() < best.size) heap.reserve(std::max(k, best.size));
  heap.clear();
  for (std::size_t n = 0; n < best.size; ++n)
    heap.push_back(Candidate{std::bit_cast<std::uint64_t>(best.d[n]), best.id[n]});
}

}  // namespace gralven::estimation
