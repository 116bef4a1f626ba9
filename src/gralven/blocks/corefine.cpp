#include "gralven/blocks/corefine.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "gralven/blocks/inside.h"
#include "gralven/blocks/retriangulate.h"
#include "gralven/core/bvh.h"
#include "gralven/core/crs.h"
#include "gralven/core/predicates.h"
#include "gralven/core/units.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"

namespace gralven::blocks {

namespace {

std::int64_t saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (v < -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

Point3 sub(const Point3& a, const Point3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const Point3& a, const Point3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Point3 cross(const Point3& a, const Point3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
// NaN-ignoring extremes.
// Written out, as std::fmin and std::fmax are library calls here and a box
// takes twelve of them.
double fmax(double a, double b) { return (b > a || a != a) ? b : a; }
double fmin(double a, double b) { return (b < a || a != a) ? b : a; }

core::Box3 box_of(const std::array<Point3, 3>& c, double eps) {
  core::Box3 b;
  for (int k = 0; k < 3; ++k) {
    b.lo[k] = fmin(fmin(c[0][k], c[1][k]), c[2][k]) - eps;
    b.hi[k] = fmax(fmax(c[0][k], c[1][k]), c[2][k]) + eps;
  }
  return b;
}

// The segment that a triangle with corners p and exact plane values s cuts
// from the other plane, ordered along d.
std::pair<Point3, Point3> plane_segment(const std::array<Point3, 3>& p, const double s[3],
                                        const Point3& d) {
  Point3 got[3];
  int n = 0;
  for (int k = 0; k < 3; ++k) {
    const int m = (k + 1) % 3;
    if (s[k] == 0) {
      got[n++] = p[k];
    } else if (s[m] != 0 && ((s[k] > 0) != (s[m] > 0))) {
      const double t = std::clamp(s[k] / (s[k] - s[m]), 0.0, 1.0);
      got[n++] = {p[k][0] + t * (p[m][0] - p[k][0]), p[k][1] + t * (p[m][1] - p[k][1]),
                  p[k][2] + t * (p[m][2] - p[k][2])};
    }
  }
  if (n == 0) return {p[0], p[0]};
  Point3 a = got[0], b = got[n - 1];
  if (dot(b, d) < dot(a, d)) std::swap(a, b);
  return {a, b};
}

// What the test of one triangle pair found: whether the two lie in one
// plane, and the segments to record on both (at most two per edge pair).
struct Contact {
  std::uint32_t a = 0, b = 0;
  bool coplanar = false;
  std::uint8_t count = 0;
  std::array<std::pair<Point3, Point3>, 6> segments;
};

// The pair test of triangle ia of A against ib of B; false when they do not
// meet. Reads the pool only; record() adds what it found.
bool contact(const Side& A, const Side& B, const Pool& pool, std::uint32_t ia, std::uint32_t ib,
             Contact& out) {
  const auto a = A.corners(pool, ia);
  const auto b = B.corners(pool, ib);
  const Point3 nA = cross(sub(a[1], a[0]), sub(a[2], a[0]));
  const Point3 nB = cross(sub(b[1], b[0]), sub(b[2], b[0]));
  const Point3 zero{0, 0, 0};
  if (nA == zero || nB == zero) return false;
  double sB[3];
  for (int k = 0; k < 3; ++k) sB[k] = core::orient3d(a[0], a[1], a[2], b[k]);
  if ((sB[0] > 0 && sB[1] > 0 && sB[2] > 0) || (sB[0] < 0 && sB[1] < 0 && sB[2] < 0)) return false;
  out.a = ia;
  out.b = ib;
  out.coplanar = false;
  out.count = 0;
  if (sB[0] == 0 && sB[1] == 0 && sB[2] == 0) {
    out.coplanar = true;
    for (int k = 0; k < 3; ++k) {
      const int m = (k + 1) % 3;
      if (auto s = clip(b[k], b[m], a[0], a[1], a[2])) out.segments[out.count++] = *s;
      if (auto s = clip(a[k], a[m], b[0], b[1], b[2])) out.segments[out.count++] = *s;
    }
    return true;
  }
  double sA[3];
  for (int k = 0; k < 3; ++k) sA[k] = core::orient3d(b[0], b[1], b[2], a[k]);
  if ((sA[0] > 0 && sA[1] > 0 && sA[2] > 0) || (sA[0] < 0 && sA[1] < 0 && sA[2] < 0)) return false;
  const Point3 d = cross(nA, nB);
  const auto [as, ae] = plane_segment(a, sA, d);
  const auto [bs, be] = plane_segment(b, sB, d);
  const Point3 start = dot(as, d) < dot(bs, d) ? bs : as;
  const Point3 end = dot(be, d) < dot(ae, d) ? be : ae;
  if (!(dot(end, d) >= dot(start, d))) return false;
  out.segments[out.count++] = {start, end};
  return true;
}

// Records what one pair test found on both sides; run in pair order, since
// the ids the pool gives depend on the order of its additions.
void record(Side& A, Side& B, Pool& pool, const Contact& c) {
  if (c.coplanar) {
    A.coplanar[c.a].push_back(c.b);
    B.coplanar[c.b].push_back(c.a);
  }
  for (std::uint8_t k = 0; k < c.count; ++k) {
    const auto& [s, e] = c.segments[k];
    const std::uint32_t i = pool.add(s);
    const std::uint32_t j = pool.add(e);
    if (i == j) continue;
    A.segments[c.a].push_back({i, j});
    B.segments[c.b].push_back({i, j});
  }
}

}  // namespace

namespace {

std::size_t hash_key(const CellKey& k) {
  std::uint64_t h = static_cast<std::uint64_t>(k[0]) * 0x9E3779B97F4A7C15ull;
  h = (h ^ (h >> 31)) + static_cast<std::uint64_t>(k[1]) * 0xC2B2AE3D27D4EB4Full;
  h = (h ^ (h >> 29)) + static_cast<std::uint64_t>(k[2]) * 0x165667B19E3779F9ull;
  return static_cast<std::size_t>(h ^ (h >> 32));
}

// Key arithmetic that wraps instead of overflowing at the saturated ends.
CellKey shifted(const CellKey& k, std::int64_t dx, std::int64_t dy, std::int64_t dz) {
  auto w = [](std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
  };
  return {w(k[0], dx), w(k[1], dy), w(k[2], dz)};
}

}  // namespace

std::size_t CellLists::find(const CellKey& key, std::size_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  // Compared member by member: the array comparison becomes a memcmp call,
  // and this probe runs 27 times for every point welded.
  auto same = [&](const CellKey& k) { return k[0] == key[0] && k[1] == key[1] && k[2] == key[2]; };
  while (slots_[i].head != kEnd && !same(slots_[i].key)) i = (i + 1) & mask;
  return i;
}

void CellLists::rehash(std::size_t slots) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(slots, Slot{});
  seen_.assign(slots / 16, 0);  // four bits a slot
  for (const Slot& s : old) {
    if (s.head == kEnd) continue;
    const std::size_t h = hash_key(s.key);
    slots_[find(s.key, h)] = s;
    mark(h);
  }
}

void CellLists::grow() { rehash(std::max<std::size_t>(64, slots_.size() * 2)); }

void CellLists::reserve(std::size_t values) {
  links_.reserve(links_.size() + values);
  std::size_t want = std::max<std::size_t>(64, slots_.size());
  while (want < 2 * (count_ + values)) want *= 2;
  if (want != slots_.size()) rehash(want);
}

void CellLists::add(const CellKey& key, std::uint32_t value) {
  if (2 * (count_ + 1) > slots_.size()) grow();
  const std::size_t h = hash_key(key);
  const std::size_t i = find(key, h);
  Slot& s = slots_[i];
  if (s.head == kEnd) {
    s.key = key;
    mark(h);
    ++count_;
  }
  links_.push_back({value, s.head});
  s.head = static_cast<std::uint32_t>(links_.size() - 1);
}

void CellLists::prefetch(const CellKey& key) const {
  if (!slots_.empty()) __builtin_prefetch(&slots_[hash_key(key) & (slots_.size() - 1)]);
}

std::uint32_t CellLists::head(const CellKey& key) const {
  if (slots_.empty()) return kEnd;
  const std::size_t h = hash_key(key);
  if (!maybe(h)) return kEnd;
  return slots_[find(key, h)].head;
}

CellKey cell_key(const Point3& p, double cell) {
  return {saturate(std::floor(p[0] / cell)), saturate(std::floor(p[1] / cell)),
          saturate(std::floor(p[2] / cell))};
}

std::uint32_t Pool::add(const Point3& p) {
  const CellKey k = cell_key(p, cell);
  if (!cells.empty()) {
    std::uint32_t best = std::numeric_limits<std::uint32_t>::max();
    const double r2 = cell * cell;
    for (std::int64_t dx = -1; dx <= 1; ++dx)
      for (std::int64_t dy = -1; dy <= 1; ++dy)
        for (std::int64_t dz = -1; dz <= 1; ++dz) {
          for (std::uint32_t e = cells.head(shifted(k, dx, dy, dz)); e != CellLists::kEnd;
               e = cells.next(e)) {
            const std::uint32_t id = cells.value(e);
            const Point3 d = sub(vertices[id], p);
            if (id < best && dot(d, d) <= r2) best = id;
          }
        }
    if (best != std::numeric_limits<std::uint32_t>::max()) return best;
  }
  const auto id = static_cast<std::uint32_t>(vertices.size());
  vertices.push_back(p);
  cells.add(k, id);
  return id;
}

namespace {

// Flags every point that may have an indexed vertex or another point of the
// batch within `r`, on a coarse grid sorted by cell: a point is cleared only
// when nothing of its own coarse cell lies within `r` and it stands well
// over `r` from the cell's walls. A flagged point may still have none.
bool flag_near(std::span<const Point3> points, const std::vector<Point3>& vertices,
               const CellLists& cells, double r, std::vector<std::uint8_t>& near) {
  const std::size_t m = points.size();
  std::vector<std::uint32_t> indexed;
  cells.for_each_value([&](std::uint32_t id) { indexed.push_back(id); });
  Point3 lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
  bool finite = true;
  auto extend = [&](const Point3& p) {
    for (int k = 0; k < 3; ++k) {
      finite = finite && std::isfinite(p[k]);
      lo[k] = std::min(lo[k], p[k]);
      hi[k] = std::max(hi[k], p[k]);
    }
  };
  for (const Point3& p : points) extend(p);
  for (std::uint32_t id : indexed) extend(vertices[id]);
  const std::size_t total = m + indexed.size();
  if (m == 0) return true;
  double extent = 0.0, big = 0.0;
  for (int k = 0; k < 3; ++k) {
    extent = std::max(extent, hi[k] - lo[k]);
    big = std::max({big, std::abs(lo[k]), std::abs(hi[k])});
  }
  // About one point a cell for points on a surface; never finer than 4 r.
  const double g = std::max(4.0 * r, extent / std::sqrt(static_cast<double>(std::max<std::size_t>(total, 1))));
  if (!finite || !(r > 0.0) || !(g > 0.0) || !std::isfinite(g) || extent / g > 1e6) return false;
  // Rounding in the cell arithmetic, with ample room.
  const double slack = r + 64.0 * 0x1p-52 * (big + g);
  auto coarse = [&](double v, int k, double& frac) {
    const double t = (v - lo[k]) / g;
    const double f = std::floor(t);
    frac = (t - f) * g;
    return static_cast<std::uint64_t>(f);
  };
  struct Entry {
    std::uint64_t key;
    std::uint64_t who;  // batch point i, or 2^32 + vertex id
  };
  // Cell numbers packed with just the bits each axis needs (the numbers
  // grow with the coordinate, so the highest is that of the box's top).
  int width[3];
  for (int k = 0; k < 3; ++k) {
    double frac;
    width[k] = static_cast<int>(std::bit_width(coarse(hi[k], k, frac)));
  }
  const int bits = width[0] + width[1] + width[2];
  std::vector<Entry> entries(total);
  std::vector<std::uint8_t> walled(m, 0);  // too close to a wall of its cell
  for (std::size_t i = 0; i < total; ++i) {
    const bool mine = i < m;
    const Point3& p = mine ? points[i] : vertices[indexed[i - m]];
    std::uint64_t key = 0;
    for (int k = 0; k < 3; ++k) {
      double frac;
      key = (key << width[k]) | coarse(p[k], k, frac);
      if (mine && (frac <= slack || g - frac <= slack)) walled[i] = 1;
    }
    entries[i] = {key, mine ? i : (std::uint64_t{1} << 32) + indexed[i - m]};
  }
  // Grouped by cell with a radix sort of 11-bit digits; the order within a
  // cell does not matter, as every entry there is compared with every other.
  {
    constexpr int kDigit = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kDigit;
    std::vector<Entry> spare(total);
    std::vector<std::size_t> count(kBuckets);
    for (int shift = 0; shift < bits; shift += kDigit) {
      std::ranges::fill(count, 0);
      for (const Entry& e : entries) ++count[(e.key >> shift) & (kBuckets - 1)];
      if (std::ranges::find(count, total) != count.end()) continue;  // one digit throughout
      std::size_t at = 0;
      for (std::size_t& c : count) at += std::exchange(c, at);
      for (const Entry& e : entries) spare[count[(e.key >> shift) & (kBuckets - 1)]++] = e;
      entries.swap(spare);
    }
  }
  const double r2 = r * r;
  constexpr std::size_t kCrowd = 64;  // a fuller cell is left to the exact search
  util::InterruptPoll poll(256);
  for (std::size_t b = 0; b < entries.size();) {
    if (poll()) return true;  // the caller looks at the flag
    std::size_t e = b + 1;
    while (e < entries.size() && entries[e].key == entries[b].key) ++e;
    const bool crowded = e - b > kCrowd;
    for (std::size_t x = b; x < e; ++x) {
      if (entries[x].who >= (std::uint64_t{1} << 32)) continue;
      const std::size_t i = entries[x].who;
      if (crowded || walled[i]) {
        near[i] = 1;
        continue;
      }
      const Point3& p = points[i];
      for (std::size_t y = b; y < e && !near[i]; ++y) {
        if (y == x) continue;
        const std::uint64_t w = entries[y].who;
        const Point3& q = w < (std::uint64_t{1} << 32) ? points[w] : vertices[w - (std::uint64_t{1} << 32)];
        const Point3 d = sub(q, p);
        if (dot(d, d) <= r2) near[i] = 1;
      }
    }
    b = e;
  }
  return true;
}

}  // namespace

BlockResult<std::vector<std::uint32_t>> Pool::add_all(std::span<const Point3> points) {
  const std::size_t m = points.size();
  // Whether a point may weld to an indexed vertex or an earlier point. One
  // that cannot gets a new id in add(), so only the others need add()'s
  // search, in order.
  std::vector<std::uint8_t> near(m, 0);
  if (!flag_near(points, vertices, cells, cell, near)) near.assign(m, 1);
  if (util::interrupt_requested()) return std::unexpected(BlockModelError::interrupted());
  std::vector<CellKey> keys(m);
  for (std::size_t i = 0; i < m; ++i) keys[i] = cell_key(points[i], cell);
  std::vector<std::uint32_t> ids(m);
  vertices.reserve(vertices.size() + m);
  cells.reserve(m);
  util::InterruptPoll poll(1024);
  // The slots of the cells some way ahead are loaded while this one is added.
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = 0; i < std::min(m, kAhead); ++i) cells.prefetch(keys[i]);
  for (std::size_t i = 0; i < m; ++i) {
    if (poll()) return std::unexpected(BlockModelError::interrupted());
    if (i + kAhead < m) cells.prefetch(keys[i + kAhead]);
    if (near[i]) {
      ids[i] = add(points[i]);
      continue;
    }
    const auto id = static_cast<std::uint32_t>(vertices.size());
    vertices.push_back(points[i]);
    cells.add(keys[i], id);
    ids[i] = id;
  }
  return ids;
}

namespace {

// The side of `mesh` whose vertices have the pool ids `map`.
Side side_of(const core::Mesh& mesh, std::vector<std::uint32_t> map) {
  Side s;
  s.map = std::move(map);
  const auto& tris = mesh.triangles();
  s.triangles.reserve(tris.size());
  for (const auto& t : tris) s.triangles.push_back({s.map[t[0]], s.map[t[1]], s.map[t[2]]});
  s.segments.resize(s.triangles.size());
  s.coplanar.resize(s.triangles.size());
  return s;
}

}  // namespace

BlockResult<Side> Side::build(const core::Mesh& mesh, Pool& pool) {
  GRALVEN_ASSIGN_OR_RETURN(std::vector<std::uint32_t> map, pool.add_all(mesh.vertices()));
  return side_of(mesh, std::move(map));
}

void find_contacts(Side& first, Side& second, Pool& pool, double eps) {
  const std::size_t na = first.triangles.size(), nb = second.triangles.size();
  if (nb == 0) return;
  std::vector<core::Box3> boxes_b(nb);
  core::Box3 bb = box_of(second.corners(pool, 0), eps);
  double extent = 0.0;
  for (std::size_t t = 0; t < nb; ++t) {
    const core::Box3 box = box_of(second.corners(pool, t), eps);
    boxes_b[t] = box;
    bb.grow(box);
    double ext = 0.0;
    for (int k = 0; k < 3; ++k) ext = std::max(ext, box.hi[k] - box.lo[k]);
    extent += ext;
  }
  // The second mesh's boxes on a grid over their bounds, cells about as
  // large as a box, at most 256 a side and about two per box.
  double widest = 0.0;
  for (int k = 0; k < 3; ++k) widest = std::max(widest, bb.hi[k] - bb.lo[k]);
  double g = std::max({extent / static_cast<double>(nb), widest / 256.0, eps});
  std::size_t dims[3];
  const double most = std::max(64.0, 2.0 * static_cast<double>(nb));
  for (int round = 0; round < 64; ++round) {
    double count = 1.0;
    for (int k = 0; k < 3; ++k) {
      const double cells = std::floor((bb.hi[k] - bb.lo[k]) / g) + 1.0;
      dims[k] = cells >= 1.0 && cells <= 257.0 ? static_cast<std::size_t>(cells) : 1;
      count *= static_cast<double>(dims[k]);
    }
    if (count <= most) break;
    g *= 1.25;
  }
  // Cell of a coordinate, clamped to the grid: a box reaching outside still
  // meets every cell its overlap with the bounds lies in. Any index that
  // never decreases along the axis finds every overlapping pair, so a
  // product and a truncation stand in for the division and the floor.
  const double per = 1.0 / g;
  auto index = [&](int k, double v) -> std::uint32_t {
    const double c = (v - bb.lo[k]) * per;
    if (!(c >= 1.0)) return 0;
    return static_cast<std::uint32_t>(std::min(static_cast<double>(dims[k] - 1), c));
  };
  using Range = std::array<std::uint32_t, 6>;
  auto range_of = [&](const core::Box3& box) -> Range {
    return {index(0, box.lo[0]), index(0, box.hi[0]), index(1, box.lo[1]),
            index(1, box.hi[1]), index(2, box.lo[2]), index(2, box.hi[2])};
  };
  auto cells_of = [&](const Range& r, auto&& visit) {
    for (std::size_t x = r[0]; x <= r[1]; ++x)
      for (std::size_t y = r[2]; y <= r[3]; ++y)
        for (std::size_t z = r[4]; z <= r[5]; ++z) visit((x * dims[1] + y) * dims[2] + z);
  };
  // Compressed cell lists: counted, then filled in triangle order, so that
  // every list is already ascending.
  const std::size_t ncells = dims[0] * dims[1] * dims[2];
  std::vector<std::uint32_t> start(ncells + 1, 0);
  std::vector<Range> ranges(nb);
  for (std::size_t t = 0; t < nb; ++t) {
    ranges[t] = range_of(boxes_b[t]);
    cells_of(ranges[t], [&](std::size_t c) { ++start[c + 1]; });
  }
  for (std::size_t c = 0; c < ncells; ++c) start[c + 1] += start[c];
  std::vector<std::uint32_t> entries(start[ncells]);
  {
    std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
    for (std::size_t t = 0; t < nb; ++t)
      cells_of(ranges[t], [&](std::size_t c) { entries[fill[c]++] = static_cast<std::uint32_t>(t); });
  }
  ranges = {};
  // The pairs in order of the first mesh's triangle and then the second's;
  // what each finds joins the pool at once, since the ids it gives depend
  // on the order of its additions. A box seen in an earlier cell for the
  // same triangle is stamped and skipped, so the lists need no merging.
  std::vector<std::uint32_t> candidates;
  std::vector<std::uint32_t> stamp(nb, std::numeric_limits<std::uint32_t>::max());
  Contact c;
  util::InterruptPoll poll(256);
  for (std::size_t a = 0; a < na; ++a) {
    if (poll()) return;  // the caller sees the flag and gives up
    const core::Box3 ba = box_of(first.corners(pool, a), eps);
    if (!ba.overlaps(bb)) continue;
    const auto ia = static_cast<std::uint32_t>(a);
    candidates.clear();
    cells_of(range_of(ba), [&](std::size_t cell) {
      for (std::uint32_t i = start[cell]; i < start[cell + 1]; ++i) {
        const std::uint32_t b = entries[i];
        if (stamp[b] == ia) continue;
        stamp[b] = ia;
        if (boxes_b[b].overlaps(ba)) candidates.push_back(b);
      }
    });
    if (candidates.size() <= 20) {
      for (std::size_t i = 1; i < candidates.size(); ++i)
        for (std::size_t j = i; j > 0 && candidates[j] < candidates[j - 1]; --j)
          std::swap(candidates[j], candidates[j - 1]);
    } else {
      std::sort(candidates.begin(), candidates.end());
    }
    for (std::uint32_t b : candidates)
      if (contact(first, second, pool, ia, b, c)) record(first, second, pool, c);
  }
}

BlockResult<core::Mesh> corefine(const core::Mesh& first, const core::Mesh& second, BooleanOp op,
                                 double eps, const SolidTester* first_tester,
                                 const SolidTester* second_tester) {
  Pool pool(eps);
  // Both meshes' vertices in one batch: the ids are those of welding the
  // first's and then the second's, with one search for near points.
  std::vector<Point3> both;
  both.reserve(first.vertices().size() + second.vertices().size());
  both.insert(both.end(), first.vertices().begin(), first.vertices().end());
  both.insert(both.end(), second.vertices().begin(), second.vertices().end());
  GRALVEN_ASSIGN_OR_RETURN(std::vector<std::uint32_t> ids, pool.add_all(both));
  const auto split = ids.begin() + static_cast<std::ptrdiff_t>(first.vertices().size());
  Side A = side_of(first, std::vector<std::uint32_t>(ids.begin(), split));
  Side B = side_of(second, std::vector<std::uint32_t>(split, ids.end()));
  std::vector<Origin> vertex_origin(pool.vertices.size());
  for (std::size_t i = 0; i < A.map.size(); ++i)
    if (!vertex_origin[A.map[i]]) vertex_origin[A.map[i]] = std::pair{std::uint64_t{0}, static_cast<std::uint32_t>(i)};
  for (std::size_t i = 0; i < B.map.size(); ++i)
    if (!vertex_origin[B.map[i]]) vertex_origin[B.map[i]] = std::pair{std::uint64_t{1}, static_cast<std::uint32_t>(i)};
  find_contacts(A, B, pool, eps);
  if (util::interrupt_requested()) return std::unexpected(BlockModelError::interrupted());
  GRALVEN_ASSIGN_OR_RETURN(const std::vector<Piece> pa, refine(A, pool));
  GRALVEN_ASSIGN_OR_RETURN(const std::vector<Piece> pb, refine(B, pool));
  // Testers the caller kept are used as they are; the others are built here.
  std::optional<SolidTester> made[2];
  const SolidTester* given[2] = {first_tester, second_tester};
  const core::Mesh* meshes[2] = {&first, &second};
  for (int k = 0; k < 2; ++k) {
    if (given[k]) continue;
    GRALVEN_ASSIGN_OR_RETURN(SolidTester t, SolidTester::create(*meshes[k]));
    made[k].emplace(std::move(t));
    given[k] = &*made[k];
  }
  // Both sides at once, so that neither's tail leaves the pool idle.
  std::optional<BlockResult<std::vector<Place>>> placed[2];
  parallel::for_each(2, [&](std::size_t k) {
    placed[k].emplace(k == 0 ? places(pa, pool, A, B, *given[1]) : places(pb, pool, B, A, *given[0]));
  });
  GRALVEN_ASSIGN_OR_RETURN(const std::vector<Place> la, std::move(*placed[0]));
  GRALVEN_ASSIGN_OR_RETURN(const std::vector<Place> lb, std::move(*placed[1]));
  // Which places each operation keeps: Inside, Outside, Same, Opposite.
  static constexpr bool keep_a[3][4] = {{false, true, true, false}, {true, false, true, false}, {false, true, false, true}};
  static constexpr bool keep_b[3][4] = {{false, true, false, false}, {true, false, false, false}, {true, false, false, false}};
  const auto o = static_cast<int>(op);
  std::vector<std::array<std::uint32_t, 3>> triangles;
  std::vector<Origin> face_origin;
  triangles.reserve(pa.size() + pb.size());
  face_origin.reserve(pa.size() + pb.size());
  for (std::size_t k = 0; k < pa.size(); ++k) {
    if (!keep_a[o][static_cast<int>(la[k])]) continue;
    triangles.push_back(pa[k].corners);
    face_origin.push_back(std::pair{std::uint64_t{0}, pa[k].t});
  }
  for (std::size_t k = 0; k < pb.size(); ++k) {
    if (!keep_b[o][static_cast<int>(lb[k])]) continue;
    auto c = pb[k].corners;
    if (op == BooleanOp::Subtract) std::swap(c[1], c[2]);
    triangles.push_back(c);
    face_origin.push_back(std::pair{std::uint64_t{1}, pb[k].t});
  }
  GRALVEN_ASSIGN_OR_RETURN(core::Mesh out, assemble(pool.vertices, triangles, {&first, &second},
                                                     vertex_origin, face_origin));
  out.set_crs(first.crs() ? first.crs() : second.crs());
  out.set_length_unit(first.length_unit() ? first.length_unit() : second.length_unit());
  GRALVEN_TRY(check_closed(out, "result"));
  return out;
}

BlockResult<core::Mesh> boolean(const core::Mesh& a, const core::Mesh& b, BooleanOp op,
                                const SolidTester* a_tester, const SolidTester* b_tester) {
  if (!a.is_closed() || !b.is_closed())
    return std::unexpected(BlockModelError::invalid_mesh("mesh is not closed; this needs a solid"));
  auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    if (s) return std::string_view(*s);
    return std::nullopt;
  };
  if (auto r = core::crs::same_crs({"the first mesh", view(a.crs())}, {"the second", view(b.crs())}); !r)
    return std::unexpected(BlockModelError(std::move(r).error()));
  if (auto r = core::units::same_length_unit({"the first mesh", view(a.length_unit())},
                                      {"the second", view(b.length_unit())});
      !r)
    return std::unexpected(BlockModelError(std::move(r).error()));
  auto ba = a.bounds();
  auto bbx = b.bounds();
  Point3 lo = ba->first, hi = ba->second;
  for (int k = 0; k < 3; ++k) {
    lo[k] = std::min(lo[k], bbx->first[k]);
    hi[k] = std::max(hi[k], bbx->second[k]);
  }
  double diag2 = 0.0, big = 0.0;
  for (int k = 0; k < 3; ++k) {
    diag2 += (hi[k] - lo[k]) * (hi[k] - lo[k]);
    big = std::max({big, std::abs(lo[k]), std::abs(hi[k])});
  }
  const double eps = fmax(1e-9 * std::sqrt(diag2), 1.4210854715202004e-14 * big);
  auto first = corefine(a, b, op, eps, a_tester, b_tester);
  if (first) return first;
  if (util::interrupt_requested()) return first;
  auto second = corefine(a, b, op, eps * 1000.0, a_tester, b_tester);
  if (second) return second;
  return first;
}

}  // namespace gralven::blocks
