#include "gralven/blocks/inside.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "gralven/blocks/plan_grid_internal.h"
#include "gralven/core/predicates.h"
#include "gralven/core/polled_loop.h"
#include "gralven/core/sort.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"

namespace gralven::blocks {

namespace {

std::uint64_t saturate_floor(double q) {
  if (!(q >= 0.0)) return 0;  // negative or NaN
  if (q >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::floor(q));
}

// min/max that never let a NaN replace a number.
double fmin_keep(double a, double b) { return std::isnan(b) ? a : (b < a ? b : a); }
double fmax_keep(double a, double b) { return std::isnan(b) ? a : (b > a ? b : a); }

// a - b into d; true when d is exact.
bool exact_difference(double a, double b, double& d) {
  double lo;
  core::two_diff(a, b, d, lo);
  return lo == 0.0;
}

// The rounding error of x * y is itself a double (fma finds it) unless the
// product overflows or comes near underflow.
bool error_representable(double x, double y, double product) {
  return x == 0.0 || y == 0.0 || (std::fabs(product) >= 0x1p-900 && std::fabs(product) < 0x1p1000);
}

// The sign of orient2d(P, Q, p) in the plane of axes i and j. A ray from a
// lattice point meets edge lines exactly, where the floating-point filter of
// orient2d cannot tell and its exact expansion is slow. With exact
// differences the determinant is a difference of two products: rounding is
// monotone, so products that round apart differ the same way, and products
// that round to the same double differ by their rounding errors.
int side(const Point3& P, const Point3& Q, const Point3& p, int i = 0, int j = 1) {
  double ux, uy, wx, wy;
  if (exact_difference(Q[i], P[i], ux) && exact_difference(Q[j], P[j], uy) &&
      exact_difference(p[i], P[i], wx) && exact_difference(p[j], P[j], wy)) {
    double l, le, r, re;
    core::two_product(ux, wy, l, le);
    core::two_product(uy, wx, r, re);
    if (l != r) return l > r ? 1 : -1;
    if (error_representable(ux, wy, l) && error_representable(uy, wx, r))
      return core::sign_of(le - re);
  }
  const double a[2] = {P[i], P[j]}, b[2] = {Q[i], Q[j]}, c[2] = {p[i], p[j]};
  return core::sign_of(core::orient2d(a, b, c));
}

// Sign of orient2d(P, Q, p) in plan for p moved by (e, e^2), e
// infinitesimal, given o, its sign for p itself: o where it is non-zero,
// else the sign of the first non-zero term of the motion. Every ray then
// misses every vertex and edge in plan, and the triangles around a vertex or
// an edge that it meets in plan agree on which of them it passes through. 0
// only when P and Q coincide in plan.
int moved_side(const Point3& P, const Point3& Q, int o) {
  if (o != 0) return o;
  if (Q[1] != P[1]) return Q[1] < P[1] ? 1 : -1;
  return (Q[0] > P[0]) - (Q[0] < P[0]);
}

// Whether p lies on the closed segment from a to b, exactly.
bool on_segment(const Point3& a, const Point3& b, const Point3& p) {
  for (int k = 0; k < 3; ++k) {
    if (!(std::min(a[k], b[k]) <= p[k] && p[k] <= std::max(a[k], b[k]))) return false;
  }
  return side(a, b, p, 0, 1) == 0 && side(a, b, p, 1, 2) == 0 && side(a, b, p, 2, 0) == 0;
}

// Whether p lies on the closed triangle c, exactly: in its plane and inside
// or on the border of its shadow on the first axis plane where it has an
// area (the components of its normal are those areas), from `first` on: 0
// the plan, 1 the y-z plane, 2 the z-x plane. Corners in any order give the
// same answer, so a surface turned over keeps it.
bool on_triangle(const std::array<Point3, 3>& c, const Point3& p, int first = 0) {
  static constexpr int kAxes[3][2] = {{0, 1}, {1, 2}, {2, 0}};
  for (int a = first; a < 3; ++a) {
    const auto [i, j] = kAxes[a];
    const int s = side(c[0], c[1], c[2], i, j);
    if (s == 0) continue;
    for (int k = 0; k < 3; ++k) {
      if (side(c[(k + 1) % 3], c[(k + 2) % 3], p, i, j) == -s) return false;
    }
    return core::orient3d(c[0], c[1], c[2], p) == 0.0;
  }
  // Corners on one line: the triangle is its longest edge.
  return on_segment(c[0], c[1], p) || on_segment(c[1], c[2], p) || on_segment(c[2], c[0], p);
}

}  // namespace

std::optional<Aabb> Aabb::of_points(std::span<const Point3> points) {
  if (points.empty()) return std::nullopt;
  constexpr double inf = std::numeric_limits<double>::infinity();
  Aabb b{{inf, inf, inf}, {-inf, -inf, -inf}};
  for (const Point3& p : points) {
    for (int k = 0; k < 3; ++k) {
      b.min[k] = fmin_keep(b.min[k], p[k]);
      b.max[k] = fmax_keep(b.max[k], p[k]);
    }
  }
  return b;
}

std::uint64_t Bins::index(int axis, double v) const {
  const double size = cell[static_cast<std::size_t>(axis)];
  if (!(size > 0.0)) return 0;
  const std::uint64_t i = saturate_floor((v - origin[static_cast<std::size_t>(axis)]) / size);
  return std::min(i, count - 1);
}

BlockResult<SolidTester> SolidTester::create(const core::Mesh& mesh) {
  if (!mesh.is_closed())
    return std::unexpected(BlockModelError::invalid_mesh("mesh is not closed; this needs a solid"));
  SolidTester t;
  const std::size_t n = mesh.triangles().size();
  t.corners_.resize(n);
  t.plan_lengths_.resize(n);
  t.plan_turns_.resize(n);
  t.boxes_.resize(n);
  parallel::for_each(n, [&](std::size_t i) {
    t.corners_[i] = mesh.corners(i);
    const auto& c = t.corners_[i];
    for (int j = 0; j < 3; ++j) {
      const Point3& P = c[(j + 1) % 3];
      const Point3& Q = c[(j + 2) % 3];
      t.plan_lengths_[i][j] = std::hypot(Q[0] - P[0], Q[1] - P[1]);
    }
    t.plan_turns_[i] = static_cast<std::int8_t>(side(c[0], c[1], c[2]));
    t.boxes_[i] = *Aabb::of_points(t.corners_[i]);
  }, 4096);
  t.bounds_ = *Aabb::of_points(mesh.vertices());

  // Every edge must be run once each way (counted by vertex index): the
  // runs of each edge, +1 from the smaller index, -1 from the larger, must
  // cancel. Within an edge the order of the runs does not change the sum.
  {
    const auto& tris = mesh.triangles();
    constexpr std::uint64_t kLoop = ~std::uint64_t{0};  // a == b: no edge
    std::vector<std::pair<std::uint64_t, int>> runs(3 * n);
    parallel::for_each(n, [&](std::size_t i) {
      for (int k = 0; k < 3; ++k) {
        const std::uint32_t a = tris[i][k], b = tris[i][(k + 1) % 3];
        const std::uint64_t key = (std::uint64_t{std::min(a, b)} << 32) | std::max(a, b);
        runs[3 * i + k] = a == b ? std::pair{kLoop, 0} : std::pair{key, a < b ? 1 : -1};
      }
    }, 4096);
    core::parallel_sort(runs, [](const auto& x, const auto& y) { return x.first < y.first; });
    for (std::size_t i = 0; i < runs.size() && runs[i].first != kLoop;) {
      std::int64_t sum = 0;
      std::size_t j = i;
      for (; j < runs.size() && runs[j].first == runs[i].first; ++j) sum += runs[j].second;
      if (sum != 0) return t;  // inconsistent winding: no plan grid
      i = j;
    }
  }

  Bins bins;
  auto g = static_cast<std::uint64_t>(std::ceil(std::sqrt(static_cast<double>(n))));
  bins.origin = {t.bounds_.min[0], t.bounds_.min[1]};
  double scale = 1.0;
  for (int k = 0; k < 3; ++k) scale = std::max({scale, std::fabs(t.bounds_.min[k]), std::fabs(t.bounds_.max[k])});
  bins.scale = scale;
  bins.tolerance = 1e-10 * scale;

  // Cell ranges of every triangle for a grid of `side` cells a side.
  struct Range {
    std::uint64_t c0, c1, r0, r1;
  };
  std::vector<Range> ranges(n);
  std::uint64_t laid = 0;  // the side `ranges` hold
  const auto lay_out = [&](std::uint64_t side) {
    laid = side;
    bins.count = side;
    bins.cell = {(t.bounds_.max[0] - t.bounds_.min[0]) / static_cast<double>(side),
                 (t.bounds_.max[1] - t.bounds_.min[1]) / static_cast<double>(side)};
    parallel::for_each(n, [&](std::size_t i) {
      const Aabb& b = t.boxes_[i];
      ranges[i] = {bins.index(0, b.min[0] - bins.tolerance), bins.index(0, b.max[0] + bins.tolerance),
                   bins.index(1, b.min[1] - bins.tolerance), bins.index(1, b.max[1] + bins.tolerance)};
    }, 4096);
    double listed = 0.0;
    for (const Range& r : ranges)
      if (r.r1 >= r.r0 && r.c1 >= r.c0)
        listed += static_cast<double>(r.r1 - r.r0 + 1) * static_cast<double>(r.c1 - r.c0 + 1);
    return listed;
  };
  const std::uint64_t side = fitting_side(std::clamp<std::uint64_t>(g, 1, 1024), n, lay_out);
  if (laid != side) lay_out(side);

  // A counting pass and a filling pass, so each cell lists its triangles in
  // increasing order.
  const std::uint64_t cells = bins.count * bins.count;
  auto listed = core::bucket<std::uint32_t>(
      n, cells,
      [&](std::size_t i, auto&& put) {
        const Range& r = ranges[i];
        if (r.r1 < r.r0 || r.c1 < r.c0) return;
        for (std::uint64_t row = r.r0; row <= r.r1; ++row)
          for (std::uint64_t col = r.c0; col <= r.c1; ++col)
            put(row * bins.count + col, static_cast<std::uint32_t>(i));
      },
      [](std::uint32_t a, std::uint32_t b) { return a < b; });
  bins.cell_start = std::move(listed.start);
  bins.cell_triangles = std::move(listed.entries);
  t.bins_ = std::move(bins);
  return t;
}

int SolidTester::exact_crossing(std::uint32_t t, const Point3& p, const std::array<bool, 3>& clear) const {
  const auto& c = corners_[t];
  const int s = plan_turns_[t];
  // Upright (or a sliver in plan): a moved ray never passes inside.
  if (s == 0) return 0;
  int o[3];
  for (int j = 0; j < 3; ++j) {
    o[j] = clear[j] ? s : side(c[(j + 1) % 3], c[(j + 2) % 3], p);
    if (o[j] == -s) return 0;  // outside the shadow, border included
  }
  for (int j = 0; j < 3; ++j) {
    if (moved_side(c[(j + 1) % 3], c[(j + 2) % 3], o[j]) != s) return 0;
  }
  // The moved ray passes through the triangle: it is above p when p lies on
  // the downward side of its plane. orient3d is affine in p with gradient
  // the normal (b - a) x (c - a), so for p in the plane, p moved by
  // (e, e^2, e^3) lies on the side of the first non-zero component of the
  // normal; its z component (s) is never zero here.
  int above = core::sign_of(core::orient3d(c[0], c[1], c[2], p));
  if (above == 0) {
    const int nx = side(c[0], c[1], c[2], 1, 2), ny = side(c[0], c[1], c[2], 2, 0);
    above = nx != 0 ? nx : ny != 0 ? ny : s;
  }
  return (above > 0) == (s < 0) ? s : 0;
}

std::int64_t SolidTester::crossings(const Point3& p) const {
  const Bins& b = *bins_;
  const std::uint64_t cell = b.index(1, p[1]) * b.count + b.index(0, p[0]);
  const double px = p[0], py = p[1], pz = p[2], tol = b.tolerance;
  std::int64_t k = 0;
  for (std::uint64_t i = b.cell_start[cell]; i < b.cell_start[cell + 1]; ++i) {
    const std::uint32_t t = b.cell_triangles[i];
    const Aabb& box = boxes_[t];
    // A triangle wholly below p is neither met by the upward ray nor at p.
    if (!(box.min[0] - tol <= px && px <= box.max[0] + tol && box.min[1] - tol <= py &&
          py <= box.max[1] + tol && pz <= box.max[2]))
      continue;
    const auto& c = corners_[t];
    const int turn = plan_turns_[t];
    const std::array<double, 3>& len = plan_lengths_[t];
    // m: twice the plan area of each edge with p, which is p's plan
    // distance from the edge's line (positive towards the triangle, once
    // turned by the triangle's sign) times the edge's plan length. Rounding
    // moves that distance by far less than the tolerance, so a distance
    // beyond it settles that edge's side.
    double m[3], reach[3];
    for (int j = 0; j < 3; ++j) {
      const Point3& P = c[(j + 1) % 3];
      const Point3& Q = c[(j + 2) % 3];
      m[j] = (py - P[1]) * (Q[0] - P[0]) - (px - P[0]) * (Q[1] - P[1]);
      reach[j] = tol * len[j];
    }
    bool decided;
    std::array<bool, 3> clear{};
    if (turn == 0) {
      // Upright: never crossed; p can be on it only on its line in plan.
      if (std::fabs(m[0]) > reach[0] || std::fabs(m[1]) > reach[1] || std::fabs(m[2]) > reach[2])
        continue;
      decided = false;
    } else {
      const double d[3] = {turn * m[0], turn * m[1], turn * m[2]};
      if (d[0] < -reach[0] || d[1] < -reach[1] || d[2] < -reach[2]) continue;
      clear = {d[0] > reach[0], d[1] > reach[1], d[2] > reach[2]};
      decided = clear[0] && clear[1] && clear[2];
    }
    if (decided) {
      const double dz[3] = {c[0][2] - pz, c[1][2] - pz, c[2][2] - pz};
      const double M = m[0] + m[1] + m[2];
      const double h = (m[0] * dz[0] + m[1] * dz[1] + m[2] * dz[2]) / M;
      const double bound = (std::fabs(dz[0]) + std::fabs(dz[1]) + std::fabs(dz[2])) *
                               (len[0] + len[1] + len[2]) * b.scale * 1.4210854715202004e-14 /
                               std::fabs(M) +
                           tol;
      decided = bound < std::fabs(h);
      if (decided && h > 0.0) k += turn;
    }
    // Within the tolerance of an edge or a vertex in plan, or of the plane
    // in height: on a mesh built on a lattice this is the rule at the
    // lattice's own points, whose rays run straight through vertices and
    // along edges, and at points on its faces. Exact predicates settle it.
    if (!decided) k += exact_crossing(t, p, clear);
  }
  return k;
}

std::optional<bool> SolidTester::winding_contains(const Point3& p, bool poll) const {
  // Only for a surface not wound consistently, which bounds no solid side
  // the moved point could take: on it the sum is half a turn either way and
  // rounding would decide, so the solid holds its boundary instead.
  double sum = -0.0;
  util::InterruptPoll tick;
  for (std::size_t t = 0; t < corners_.size(); ++t) {
    if (poll && tick()) return std::nullopt;
    const auto& c = corners_[t];
    if (boxes_[t].intersects({p, p}) && on_triangle(c, p)) return true;
    auto rel = [&](const Point3& q) { return Point3{q[0] - p[0], q[1] - p[1], q[2] - p[2]}; };
    sum += core::signed_solid_angle(rel(c[0]), rel(c[1]), rel(c[2]));
  }
  return std::fabs(sum / 12.566370614359172) > 0.5;
}

std::optional<bool> SolidTester::ray_contains(const Point3& p) const {
  for (int k = 0; k < 3; ++k) {
    if (!(bounds_.min[k] <= p[k] && p[k] <= bounds_.max[k])) return false;
  }
  if (!bins_) return corners_.empty() ? std::optional<bool>(false) : std::nullopt;
  return crossings(p) != 0;
}

std::optional<bool> SolidTester::test(const Point3& p, bool poll) const {
  if (const std::optional<bool> inside = ray_contains(p)) return inside;
  return winding_contains(p, poll);
}

bool SolidTester::contains(const Point3& p) const { return *test(p, false); }

BlockResult<std::vector<std::uint8_t>> SolidTester::contains(std::span<const Point3> points) const {
  std::vector<std::uint8_t> out(points.size());
  // Without a plan grid every point is a sum over all triangles, and with
  // one a point's ray meets the triangles of one cell: small chunks balance
  // cells of different fill, and the sum looks for an interrupt as it goes.
  const bool whole = core::for_each_polled(points.size(), [&](std::size_t i) {
    const std::optional<bool> inside = test(points[i], true);
    if (!inside) return false;
    out[i] = *inside;
    return true;
  }, 256);
  if (!whole) return std::unexpected(BlockModelError::interrupted());
  return out;
}

bool SolidTester::surface_may_cut(const Aabb& box) const {
  if (!bins_) {
    return std::any_of(boxes_.begin(), boxes_.end(), [&](const Aabb& b) { return b.intersects(box); });
  }
  if (!box.intersects(bounds_)) return false;
  const Bins& b = *bins_;
  const std::uint64_t c0 = b.index(0, box.min[0]), c1 = b.index(0, box.max[0]);
  const std::uint64_t r0 = b.index(1, box.min[1]), r1 = b.index(1, box.max[1]);
  for (std::uint64_t row = r0; row <= r1; ++row) {
    for (std::uint64_t col = c0; col <= c1; ++col) {
      const std::uint64_t cell = row * b.count + col;
      for (std::uint64_t i = b.cell_start[cell]; i < b.cell_start[cell + 1]; ++i) {
        if (boxes_[b.cell_triangles[i]].intersects(box)) return true;
      }
    }
  }
  return false;
}

std::pair<bool, double> SolidTester::evaluate_block(const Point3& centre, const Point3& size,
                                                    const std::array<std::uint64_t, 3>& n) const {
  return {contains(centre), *share(centre, size, n, false)};
}

std::optional<double> SolidTester::share(const Point3& centre, const Point3& size,
                                         const std::array<std::uint64_t, 3>& n, bool poll) const {
  Aabb box;
  for (int k = 0; k < 3; ++k) {
    const double half = std::fabs(size[k]) / 2.0;
    box.min[k] = centre[k] - half;
    box.max[k] = centre[k] + half;
  }
  if (!box.intersects(bounds_)) return 0.0;
  if (!surface_may_cut(box)) {
    const std::optional<bool> inside = test(centre, poll);
    if (!inside) return std::nullopt;
    return *inside ? 1.0 : 0.0;
  }
  const std::uint64_t nx = std::max<std::uint64_t>(n[0], 1), ny = std::max<std::uint64_t>(n[1], 1),
                      nz = std::max<std::uint64_t>(n[2], 1);
  std::uint64_t inside = 0;
  util::InterruptPoll tick(1024);
  for (std::uint64_t i = 0; i < nx; ++i) {
    for (std::uint64_t j = 0; j < ny; ++j) {
      for (std::uint64_t k = 0; k < nz; ++k) {
        if (poll && tick()) return std::nullopt;
        const Point3 p{box.min[0] + (box.max[0] - box.min[0]) * ((static_cast<double>(i) + 0.5) / static_cast<double>(nx)),
                       box.min[1] + (box.max[1] - box.min[1]) * ((static_cast<double>(j) + 0.5) / static_cast<double>(ny)),
                       box.min[2] + (box.max[2] - box.min[2]) * ((static_cast<double>(k) + 0.5) / static_cast<double>(nz))};
        const std::optional<bool> in = test(p, poll);
        if (!in) return std::nullopt;
        inside += *in;
      }
    }
  }
  return static_cast<double>(inside) / static_cast<double>(nx * ny * nz);
}

BlockResult<std::vector<double>> SolidTester::proportions(std::span<const Point3> centres,
                                                          const Point3& size,
                                                          const std::array<std::uint64_t, 3>& n) const {
  std::vector<double> out(centres.size());
  const bool whole = core::for_each_polled(centres.size(), [&](std::size_t i) {
    const std::optional<double> p = share(centres[i], size, n, true);
    if (!p) return false;
    out[i] = *p;
    return true;
  }, 64);
  if (!whole) return std::unexpected(BlockModelError::interrupted());
  return out;
}

BlockResult<std::vector<double>> winding_numbers(const core::Mesh& mesh,
                                                 std::span<const Point3> points) {
  std::vector<double> out(points.size());
  const auto& tris = mesh.triangles();
  if (tris.empty()) {
    std::fill(out.begin(), out.end(), 0.0);
    return out;
  }
  // Every point sums over all triangles: a few points make a chunk.
  const bool whole = core::for_each_polled(points.size(), [&](std::size_t i) {
    const std::optional<double> w = core::polled_winding_number(mesh.vertices(), tris, points[i]);
    if (!w) return false;
    out[i] = *w;
    return true;
  }, 16);
  if (!whole) return std::unexpected(BlockModelError::interrupted());
  return out;
}

}  // namespace gralven::blocks
