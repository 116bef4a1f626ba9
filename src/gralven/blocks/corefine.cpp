#include "gralven/blocks/corefine.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "gralven/blocks/inside.h"
#include "gralven/blocks/retriangulate.h"
#include "gralven/core/crs.h"
#include "gralven/core/predicates.h"
#include "gralven/core/units.h"
#include "gralven/util/interrupt.h"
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
double fmax(double a, double b) { return std::fmax(a, b); }
double fmin(double a, double b) { return std::fmin(a, b); }

struct Box {
  Point3 lo, hi;
  bool overlaps(const Box& o) const {
    for (int k = 0; k < 3; ++k)
      if (!(o.hi[k] >= lo[k] && hi[k] >= o.lo[k])) return false;
    return true;
  }
};

Box box_of(const std::array<Point3, 3>& c, double eps) {
  Box b;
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
  std::vector<Point3> got;
  for (int k = 0; k < 3; ++k) {
    const int m = (k + 1) % 3;
    if (s[k] == 0) {
      got.push_back(p[k]);
    } else if (s[m] != 0 && ((s[k] > 0) != (s[m] > 0))) {
      const double t = std::clamp(s[k] / (s[k] - s[m]), 0.0, 1.0);
      got.push_back({p[k][0] + t * (p[m][0] - p[k][0]), p[k][1] + t * (p[m][1] - p[k][1]),
                     p[k][2] + t * (p[m][2] - p[k][2])});
    }
  }
  if (got.empty()) return {p[0], p[0]};
  Point3 a = got.front(), b = got.back();
  if (dot(b, d) < dot(a, d)) std::swap(a, b);
  return {a, b};
}

void contact(Side& A, Side& B, Pool& pool, std::uint32_t ia, std::uint32_t ib) {
  const auto a = A.corners(pool, ia);
  const auto b = B.corners(pool, ib);
  const Point3 nA = cross(sub(a[1], a[0]), sub(a[2], a[0]));
  const Point3 nB = cross(sub(b[1], b[0]), sub(b[2], b[0]));
  const Point3 zero{0, 0, 0};
  if (nA == zero || nB == zero) return;
  double sB[3];
  for (int k = 0; k < 3; ++k) sB[k] = core::orient3d(a[0], a[1], a[2], b[k]);
  if ((sB[0] > 0 && sB[1] > 0 && sB[2] > 0) || (sB[0] < 0 && sB[1] < 0 && sB[2] < 0)) return;
  std::vector<std::pair<Point3, Point3>> found;
  if (sB[0] == 0 && sB[1] == 0 && sB[2] == 0) {
    A.coplanar[ia].push_back(ib);
    B.coplanar[ib].push_back(ia);
    for (int k = 0; k < 3; ++k) {
      const int m = (k + 1) % 3;
      if (auto s = clip(b[k], b[m], a[0], a[1], a[2])) found.push_back(*s);
      if (auto s = clip(a[k], a[m], b[0], b[1], b[2])) found.push_back(*s);
    }
  } else {
    double sA[3];
    for (int k = 0; k < 3; ++k) sA[k] = core::orient3d(b[0], b[1], b[2], a[k]);
    if ((sA[0] > 0 && sA[1] > 0 && sA[2] > 0) || (sA[0] < 0 && sA[1] < 0 && sA[2] < 0)) return;
    const Point3 d = cross(nA, nB);
    const auto [as, ae] = plane_segment(a, sA, d);
    const auto [bs, be] = plane_segment(b, sB, d);
    const Point3 start = dot(as, d) < dot(bs, d) ? bs : as;
    const Point3 end = dot(be, d) < dot(ae, d) ? be : ae;
    if (!(dot(end, d) >= dot(start, d))) return;
    found.push_back({start, end});
  }
  for (const auto& [s, e] : found) {
    const std::uint32_t i = pool.add(s);
    const std::uint32_t j = pool.add(e);
    if (i == j) continue;
    A.segments[ia].push_back({i, j});
    B.segments[ib].push_back({i, j});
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

std::size_t CellLists::find(const CellKey& key) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash_key(key) & mask;
  while (slots_[i].head != kEnd && slots_[i].key != key) i = (i + 1) & mask;
  return i;
}

void CellLists::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(std::max<std::size_t>(64, old.size() * 2), Slot{});
  for (const Slot& s : old)
    if (s.head != kEnd) slots_[find(s.key)] = s;
}

void CellLists::add(const CellKey& key, std::uint32_t value) {
  if (2 * (count_ + 1) > slots_.size()) grow();
  const std::size_t i = find(key);
  Slot& s = slots_[i];
  if (s.head == kEnd) {
    s.key = key;
    ++count_;
  }
  links_.push_back({value, s.head});
  s.head = static_cast<std::uint32_t>(links_.size() - 1);
}

std::uint32_t CellLists::head(const CellKey& key) const {
  if (slots_.empty()) return kEnd;
  return slots_[find(key)].head;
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

BlockResult<Side> Side::build(const core::Mesh& mesh, Pool& pool) {
  Side s;
  s.map.reserve(mesh.vertices().size());
  util::InterruptPoll poll(1024);
  for (const Point3& p : mesh.vertices()) {
    if (poll()) return std::unexpected(BlockModelError::interrupted());
    s.map.push_back(pool.add(p));
  }
  s.triangles.reserve(mesh.triangles().size());
  for (const auto& t : mesh.triangles()) s.triangles.push_back({s.map[t[0]], s.map[t[1]], s.map[t[2]]});
  s.segments.resize(s.triangles.size());
  s.coplanar.resize(s.triangles.size());
  return s;
}

void find_contacts(Side& first, Side& second, Pool& pool, double eps) {
  std::vector<Box> boxes_a(first.triangles.size()), boxes_b(second.triangles.size());
  for (std::size_t t = 0; t < boxes_a.size(); ++t) boxes_a[t] = box_of(first.corners(pool, t), eps);
  Box bb{{INFINITY, INFINITY, INFINITY}, {-INFINITY, -INFINITY, -INFINITY}};
  double mean = 0.0;
  for (std::size_t t = 0; t < boxes_b.size(); ++t) {
    const Box b = box_of(second.corners(pool, t), eps);
    boxes_b[t] = b;
    double ext = 0.0;
    for (int k = 0; k < 3; ++k) {
      bb.lo[k] = fmin(bb.lo[k], b.lo[k]);
      bb.hi[k] = fmax(bb.hi[k], b.hi[k]);
      ext = fmax(ext, b.hi[k] - b.lo[k]);
    }
    mean += ext;
  }
  mean /= static_cast<double>(std::max<std::size_t>(boxes_b.size(), 1));
  double diag2 = 0.0;
  for (int k = 0; k < 3; ++k) diag2 += (bb.hi[k] - bb.lo[k]) * (bb.hi[k] - bb.lo[k]);
  const double g = fmax(fmax(mean, std::sqrt(diag2) / 100.0), eps);
  CellLists grid;
  util::InterruptPoll poll(1024);
  for (std::size_t t = 0; t < boxes_b.size(); ++t) {
    if (poll()) return;  // the caller sees the flag and gives up
    const CellKey lo = cell_key(boxes_b[t].lo, g), hi = cell_key(boxes_b[t].hi, g);
    for (std::int64_t x = lo[0]; x <= hi[0]; ++x)
      for (std::int64_t y = lo[1]; y <= hi[1]; ++y)
        for (std::int64_t z = lo[2]; z <= hi[2]; ++z) grid.add({x, y, z}, static_cast<std::uint32_t>(t));
  }
  std::vector<std::uint32_t> gathered;
  for (std::size_t a = 0; a < boxes_a.size(); ++a) {
    if (poll()) return;  // the caller sees the flag and gives up
    const Box& ba = boxes_a[a];
    if (!ba.overlaps(bb)) continue;
    Box c;
    for (int k = 0; k < 3; ++k) {
      c.lo[k] = std::max(ba.lo[k], bb.lo[k]);
      c.hi[k] = std::min(ba.hi[k], bb.hi[k]);
    }
    const CellKey lo = cell_key(c.lo, g), hi = cell_key(c.hi, g);
    gathered.clear();
    for (std::int64_t x = lo[0]; x <= hi[0]; ++x)
      for (std::int64_t y = lo[1]; y <= hi[1]; ++y)
        for (std::int64_t z = lo[2]; z <= hi[2]; ++z)
          for (std::uint32_t e = grid.head({x, y, z}); e != CellLists::kEnd; e = grid.next(e))
            gathered.push_back(grid.value(e));
    if (gathered.size() <= 20) {
      for (std::size_t i = 1; i < gathered.size(); ++i)
        for (std::size_t j = i; j > 0 && gathered[j - 1] > gathered[j]; --j) std::swap(gathered[j - 1], gathered[j]);
    } else {
      std::sort(gathered.begin(), gathered.end());
    }
    gathered.erase(std::unique(gathered.begin(), gathered.end()), gathered.end());
    for (std::uint32_t b : gathered)
      if (boxes_b[b].overlaps(ba)) contact(first, second, pool, static_cast<std::uint32_t>(a), b);
  }
}

BlockResult<core::Mesh> corefine(const core::Mesh& first, const core::Mesh& second, BooleanOp op,
                                 double eps) {
  Pool pool(eps);
  GRALVEN_ASSIGN_OR_RETURN(Side A, Side::build(first, pool));
  GRALVEN_ASSIGN_OR_RETURN(Side B, Side::build(second, pool));
  std::vector<Origin> vertex_origin(pool.vertices.size());
  for (std::size_t i = 0; i < A.map.size(); ++i)
    if (!vertex_origin[A.map[i]]) vertex_origin[A.map[i]] = std::pair{std::uint64_t{0}, static_cast<std::uint32_t>(i)};
  for (std::size_t i = 0; i < B.map.size(); ++i)
    if (!vertex_origin[B.map[i]]) vertex_origin[B.map[i]] = std::pair{std::uint64_t{1}, static_cast<std::uint32_t>(i)};
  find_contacts(A, B, pool, eps);
  if (util::interrupt_requested()) return std::unexpected(BlockModelError::interrupted());
  GRALVEN_ASSIGN_OR_RETURN(const std::vector<Piece> pa, refine(A, pool));
  GRALVEN_ASSIGN_OR_RETURN(const std::vector<Piece> pb, refine(B, pool));
  GRALVEN_ASSIGN_OR_RETURN(const SolidTester ta, SolidTester::create(first));
  GRALVEN_ASSIGN_OR_RETURN(const SolidTester tb, SolidTester::create(second));
  GRALVEN_ASSIGN_OR_RETURN(const std::vector<Place> la, places(pa, pool, A, B, tb));
  GRALVEN_ASSIGN_OR_RETURN(const std::vector<Place> lb, places(pb, pool, B, A, ta));
  // Which places each operation keeps: Inside, Outside, Same, Opposite.
  static constexpr bool keep_a[3][4] = {{false, true, true, false}, {true, false, true, false}, {false, true, false, true}};
  static constexpr bool keep_b[3][4] = {{false, true, false, false}, {true, false, false, false}, {true, false, false, false}};
  const auto o = static_cast<int>(op);
  std::vector<std::array<std::uint32_t, 3>> triangles;
  std::vector<Origin> face_origin;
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

BlockResult<core::Mesh> boolean(const core::Mesh& a, const core::Mesh& b, BooleanOp op) {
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
  auto first = corefine(a, b, op, eps);
  if (first) return first;
  if (util::interrupt_requested()) return first;
  auto second = corefine(a, b, op, eps * 1000.0);
  if (second) return second;
  return first;
}

}  // namespace gralven::blocks
