/*
 * Measures distances from points to a triangle mesh, to its surface seen from above, and to a plan
 * polygon. The nearest-triangle search descends a tree of boxes built once by median splits, and
 * its sign comes from a separate solid test. The vertical measure looks up the cell of a plan grid
 * and interpolates the height in the triangles listed there. Both structures are filled by their
 * create functions and only read by the queries, so batches of points can share them. Batch
 * queries return either a value for every point or the interrupted error, with no partial result.
 */
#include "gralven/blocks/distance.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>

#include "gralven/blocks/plan_grid_internal.h"
#include "gralven/core/bvh.h"
#include "gralven/core/polled_loop.h"
#include "gralven/core/sort.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"

namespace gralven::blocks {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// IEEE-754 total order as a signed integer key.
std::int64_t total_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  // Flipping the lower 63 bits of a negative value reverses the order among negatives, so integer
  // comparison matches. Zero maps to 0 and negative zero to -1. NaNs get a fixed place as well,
  // which keeps sorting by these keys well defined.
  return bits < 0 ? bits ^ std::numeric_limits<std::int64_t>::max() : bits;
}

// Only a NaN in b is ignored; one in a would stay. Callers therefore pass the running value first
// and start it from a number.
double nan_max(double a, double b) { return std::isnan(b) ? a : std::max(a, b); }
double nan_min(double a, double b) { return std::isnan(b) ? a : std::min(a, b); }

Aabb box_of(const std::array<Point3, 3>& c) { return *Aabb::of_points(c); }

double box_distance(const Aabb& b, const Point3& p) {
  double s = 0.0;
  for (int k = 0; k < 3; ++k) {
    // At most one of the first two terms is positive, and both are at or below zero between the
    // faces, so a point inside the box gets distance 0.
    const double d = std::max({b.min[k] - p[k], p[k] - b.max[k], 0.0});
    s += d * d;
  }
  return std::sqrt(s);
}

Point3 sub(const Point3& a, const Point3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const Point3& a, const Point3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Point3 along(const Point3& a, const Point3& d, double t) {
  return {a[0] + d[0] * t, a[1] + d[1] * t, a[2] + d[2] * t};
}

// Saturating conversion of a non-negative cell coordinate; negative or NaN
// gives 0.
std::uint64_t cell_index(double q, std::uint64_t g) {
  if (!(q >= 0.0)) return 0;
  // This is 2^64; converting a double that large to a 64-bit integer is undefined, so it is caught
  // before the cast.
  if (q >= 18446744073709551616.0) return g - 1;
  // The upper border belongs to the last cell: with 5 cells of width 2, the coordinate 10 gives 5
  // and is clamped to 4.
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(q), g - 1);
}

}  // namespace

// Finds the closest point by testing which feature of the triangle p projects to: corners and
// edges first, the interior last. The order matters, as later branches rely on the earlier ones
// having failed.
double point_triangle_dist2(const Point3& p, const Point3& a, const Point3& b, const Point3& c) {
  const Point3 ab = sub(b, a), ac = sub(c, a);
  auto dist2 = [&](const Point3& q) {
    const Point3 d = sub(p, q);
    return dot(d, d);
  };
  const Point3 ap = sub(p, a);
  const double d1 = dot(ab, ap), d2 = dot(ac, ap);
  if (d1 <= 0 && d2 <= 0) return dist2(a);
  const Point3 bp = sub(p, b);
  const double d3 = dot(ab, bp), d4 = dot(ac, bp);
  if (d3 >= 0 && d4 <= d3) return dist2(b);
  const double vc = d1 * d4 - d3 * d2;
  // vc is the unnormalised barycentric weight of c. When it is not positive, p lies beyond edge
  // ab, and d1 and d3 show that the projection falls between its ends.
  if (vc <= 0 && d1 >= 0 && d3 <= 0) return dist2(along(a, ab, d1 / (d1 - d3)));
  const Point3 cp = sub(p, c);
  const double d5 = dot(ab, cp), d6 = dot(ac, cp);
  if (d6 >= 0 && d5 <= d6) return dist2(c);
  const double vb = d5 * d2 - d1 * d6;
  if (vb <= 0 && d2 >= 0 && d6 <= 0) return dist2(along(a, ac, d2 / (d2 - d6)));
  const double va = d3 * d6 - d5 * d4;
  if (va <= 0 && d4 - d3 >= 0 && d5 - d6 >= 0) {
    // The two differences are the projections of p along bc measured from b and from c, so w runs
    // from 0 at b to 1 at c.
    const double w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
    return dist2(along(b, sub(c, b), w));
  }
  // For a = (0,0,0), b = (4,0,0), c = (0,4,0) and p = (1,1,2), the weights va, vb, vc are 128, 64
  // and 64. Then s = 1/256, q = (1,1,0) and the squared distance is 4.
  const double s = 1.0 / (va + vb + vc);
  const Point3 q = along(along(a, ab, vb * s), ac, vc * s);
  return dist2(q);
}

BlockResult<TriangleTree> TriangleTree::create(const core::Mesh& mesh) {
  const std::size_t n = mesh.triangles().size();
  if (n == 0) return std::unexpected(BlockModelError::invalid_mesh("mesh has no triangles"));
  TriangleTree tree;
  tree.triangles_.resize(n);
  std::vector<Aabb> boxes(n);
  parallel::for_each(n, [&](std::size_t i) {
    tree.triangles_[i] = mesh.corners(i);
    boxes[i] = box_of(tree.triangles_[i]);
  }, 4096);
  // The largest absolute coordinate, but at least 1; distance() derives its rounding allowance
  // from it.
  tree.scale_ = parallel::fold(
      n, 1.0,
      [&](std::size_t b, std::size_t e) {
        double scale = 1.0;
        for (std::size_t i = b; i < e; ++i)
          for (int k = 0; k < 3; ++k)
            scale = nan_max(nan_max(scale, std::fabs(boxes[i].min[k])), std::fabs(boxes[i].max[k]));
        return scale;
      },
      [](double a, double b) { return std::max(a, b); }, 16384);
  tree.order_.resize(n);
  // The split keys (box min + box max along each axis) in total order.
  std::array<std::vector<std::int64_t>, 3> keys;
  for (auto& k : keys) k.resize(n);
  parallel::for_each(n, [&](std::size_t i) {
    tree.order_[i] = static_cast<std::uint32_t>(i);
    // The sum is twice the box centre, which orders the boxes just as the centre would without a
    // halving.
    for (int a = 0; a < 3; ++a) keys[a][i] = total_key(boxes[i].min[a] + boxes[i].max[a]);
  }, 4096);

  // The box of a range of `order`: the box of its triangles' box corners.
  auto range_box = [&](std::uint32_t first, std::uint32_t count) {
    auto grow = [&](std::size_t b, std::size_t e) {
      constexpr double inf = kInf;
      Aabb box{{inf, inf, inf}, {-inf, -inf, -inf}};
      for (std::size_t i = b; i < e; ++i) {
        const Aabb& t = boxes[tree.order_[i]];
        for (int k = 0; k < 3; ++k) {
          box.min[k] = nan_min(nan_min(box.min[k], t.min[k]), t.max[k]);
          box.max[k] = nan_max(nan_max(box.max[k], t.min[k]), t.max[k]);
        }
      }
      return box;
    };
    if (count < 65536) return grow(first, first + count);
    // The starting value is the box of the first triangle, which belongs to the range anyway, so
    // merging it in more than once changes nothing.
    return parallel::fold(
        count, grow(first, first + 1),
        [&](std::size_t b, std::size_t e) { return grow(first + b, first + e); },
        [](Aabb a, const Aabb& b) {
          for (int k = 0; k < 3; ++k) {
            a.min[k] = nan_min(a.min[k], b.min[k]);
            a.max[k] = nan_max(a.max[k], b.max[k]);
          }
          return a;
        },
        16384);
  };

  if (util::interrupt_requested()) return std::unexpected(BlockModelError::interrupted());

  // The shape depends only on n; each split needs its node's box and
  // rearranges only its own range, so sibling subtrees run in parallel. Once
  // an interrupt is seen the remaining splits are skipped and the tree is
  // dropped.
  const std::vector<core::SplitNode> layout = core::split_layout(n);
  tree.nodes_.resize(layout.size());
  std::atomic<bool> stopped{false};
  core::split_top_down(layout, 0, [&](std::uint32_t id) {
    if (stopped.load(std::memory_order_relaxed) || util::interrupt_requested()) {
      stopped.store(true, std::memory_order_relaxed);
      return;
    }
    const core::SplitNode& node = layout[id];
    const Aabb box = range_box(node.begin, node.count);
    // A count of 0 marks an inner node, whose first field is then its left child; the right child
    // follows directly after it. In a leaf, first is a position in order_ instead.
    tree.nodes_[id] = {box, node.left, 0};
    const double dx = box.max[0] - box.min[0];
    const double dy = box.max[1] - box.min[1];
    const double dz = box.max[2] - box.min[2];
    int axis = 0;
    // Splits along the widest axis. Ties go to z, then y, so a cube is split along z. Comparing
    // keys gives a NaN extent a definite rank too.
    if (total_key(dz) >= std::max(total_key(dx), total_key(dy))) axis = 2;
    else if (total_key(dy) >= total_key(dx)) axis = 1;
    const std::vector<std::int64_t>& key = keys[axis];
    auto begin = tree.order_.begin() + node.begin;
    std::nth_element(begin, begin + node.count / 2, begin + node.count,
                     [&](std::uint32_t a, std::uint32_t b) {
                       // Falling back to the index leaves no two triangles equal, so which ones
                       // land in each half is settled even when many centres coincide.
                       return key[a] != key[b] ? key[a] < key[b] : a < b;
                     });
  });
  if (stopped.load()) return std::unexpected(BlockModelError::interrupted());
  const bool whole = core::for_each_polled(layout.size(), [&](std::size_t id) {
    const core::SplitNode& node = layout[id];
    // Leaf boxes wait for this second pass because order_ is final only once the splits are done.
    // Node 0 is the root and nobody's child, so left == 0 can stand for a leaf.
    if (node.left == 0) tree.nodes_[id] = {range_box(node.begin, node.count), node.begin, node.count};
  }, 1024);
  if (!whole) return std::unexpected(BlockModelError::interrupted());
  return tree;
}

double TriangleTree::distance(const Point3& p) const {
  double reach = scale_;
  for (double v : p) reach = nan_max(reach, std::fabs(v));
  // Box and triangle distances are rounded separately, so a box is skipped only when it is farther
  // than the best by more than this margin. Coordinates around 500000 give 0.005.
  const double tolerance = 1e-8 * reach;
  double best = kInf;
  // Median splits keep the depth near log2(n / 4), and a depth-first walk
  // holds at most one pending sibling per level.
  std::array<std::uint32_t, 128> stack;
  std::size_t top = 0;
  stack[top++] = 0;
  while (top > 0) {
    const TreeNode& node = nodes_[stack[--top]];
    // best holds a squared distance, hence the root. While it is infinite nothing is skipped.
    if (box_distance(node.bounds, p) > std::sqrt(best) + tolerance) continue;
    if (node.count > 0) {
      for (std::uint32_t i = node.first; i < node.first + node.count; ++i) {
        const auto& t = triangles_[order_[i]];
        const double d2 = point_triangle_dist2(p, t[0], t[1], t[2]);
        if (d2 < best) best = d2;  // a NaN never wins
      }
      continue;
    }
    const double dl = box_distance(nodes_[node.first].bounds, p);
    const double dr = box_distance(nodes_[node.first + 1].bounds, p);
    // The nearer child is pushed last and so popped first; a small best found early lets more of
    // the farther boxes be skipped.
    if (dr < dl) {
      stack[top++] = node.first;
      stack[top++] = node.first + 1;
    } else {
      stack[top++] = node.first + 1;
      stack[top++] = node.first;
    }
  }
  return std::sqrt(best);
}

BlockResult<std::vector<double>> TriangleTree::distance(std::span<const Point3> points) const {
  std::vector<double> out(points.size());
  const bool whole =
      core::for_each_polled(points.size(), [&](std::size_t i) { out[i] = distance(points[i]); }, 256);
  if (!whole) return std::unexpected(BlockModelError::interrupted());
  return out;
}

BlockResult<std::vector<double>> TriangleTree::signed_distance(std::span<const Point3> points,
                                                               const SolidTester& solid) const {
  std::vector<double> out(points.size());
  const bool whole = core::for_each_polled(points.size(), [&](std::size_t i) {
    const double d = distance(points[i]);
    // An empty answer means the solid test was interrupted; returning false ends the loop, and the
    // whole batch is reported as interrupted.
    const std::optional<bool> inside = solid.contains_polled(points[i]);
    if (!inside) return false;
    // Negative inside the solid, positive outside.
    out[i] = *inside ? -d : d;
    return true;
  }, 256);
  if (!whole) return std::unexpected(BlockModelError::interrupted());
  return out;
}

BlockResult<Surface> Surface::create(const core::Mesh& mesh) {
  const auto bounds = mesh.bounds();
  if (!bounds || mesh.triangles().empty())
    return std::unexpected(BlockModelError::invalid_mesh("mesh has no triangles"));
  Surface s;
  s.bounds_ = {bounds->first, bounds->second};
  for (std::size_t i = 0; i < mesh.triangles().size(); ++i) {
    const auto c = mesh.corners(i);
    const auto& a = c[0];
    const auto& b = c[1];
    const auto& cc = c[2];
    // Triangles with no area in plan, such as vertical walls, are left out: elevation() divides by
    // this same determinant. If none remain, the grid is a single empty cell.
    if ((b[0] - a[0]) * (cc[1] - a[1]) == (b[1] - a[1]) * (cc[0] - a[0])) continue;
    s.triangles_.push_back(c);
  }
  const double root = std::ceil(std::sqrt(static_cast<double>(s.triangles_.size())));
  // Aims at about one cell per triangle, within 1 to 2048 cells a side: 1000 triangles give a root
  // of 31.6 and so 32.
  std::uint64_t g = root >= 2048.0 ? 2048 : std::max<std::uint64_t>(static_cast<std::uint64_t>(root), 1);
  auto index = [&](int axis, double v) -> std::uint64_t {
    if (!(s.cell_[axis] > 0.0)) return 0;
    return cell_index(std::trunc((v - s.bounds_.min[axis]) / s.cell_[axis]), s.count_);
  };
  struct Range {
    std::uint64_t c0, c1, r0, r1;
  };
  std::vector<Range> ranges(s.triangles_.size());
  std::uint64_t laid = 0;  // the side `ranges` hold
  // Sets the cell size and count before computing the ranges, because index() reads both. Returns
  // how many list entries this side would need, summed as a double so that huge totals cannot
  // wrap.
  const auto lay_out = [&](std::uint64_t side) {
    laid = side;
    s.count_ = side;
    s.cell_ = {(s.bounds_.max[0] - s.bounds_.min[0]) / static_cast<double>(side),
               (s.bounds_.max[1] - s.bounds_.min[1]) / static_cast<double>(side)};
    parallel::for_each(ranges.size(), [&](std::size_t i) {
      const auto box = box_of(s.triangles_[i]);
      ranges[i] = {index(0, box.min[0]), index(0, box.max[0]), index(1, box.min[1]), index(1, box.max[1])};
    }, 4096);
    double listed = 0.0;
    for (const Range& r : ranges)
      listed += static_cast<double>(r.r1 - r.r0 + 1) * static_cast<double>(r.c1 - r.c0 + 1);
    return listed;
  };
  g = fitting_side(g, ranges.size(), lay_out);
  // The side tried last need not be the one chosen; ranges, cell size and count must all belong to
  // g before the lists are built.
  if (laid != g) lay_out(g);
  auto listed = core::bucket<std::uint32_t>(
      ranges.size(), g * g,
      [&](std::size_t i, auto&& put) {
        const Range& r = ranges[i];
        // A triangle is listed in every cell its plan box touches, so a query has to read only one
        // cell.
        for (std::uint64_t row = r.r0; row <= r.r1; ++row)
          for (std::uint64_t col = r.c0; col <= r.c1; ++col)
            put(row * g + col, static_cast<std::uint32_t>(i));
      },
      [](std::uint32_t a, std::uint32_t b) { return a < b; });
  s.cell_start_ = std::move(listed.start);
  s.cell_triangles_ = std::move(listed.entries);
  return s;
}

std::optional<double> Surface::elevation(double x, double y) const {
  if (std::isnan(x) || std::isnan(y) || x < bounds_.min[0] || x > bounds_.max[0] ||
      y < bounds_.min[1] || y > bounds_.max[1])
    return std::nullopt;
  // Must map coordinates to cells exactly as create() does, or a point would be looked up in a
  // cell that does not list its triangle.
  auto index = [&](int axis, double v) -> std::uint64_t {
    if (!(cell_[axis] > 0.0)) return 0;
    return cell_index(std::trunc((v - bounds_.min[axis]) / cell_[axis]), count_);
  };
  const std::uint64_t cell = index(1, y) * count_ + index(0, x);
  std::optional<double> best;
  for (std::uint64_t i = cell_start_[cell]; i < cell_start_[cell + 1]; ++i) {
    const auto& [a, b, c] = triangles_[cell_triangles_[i]];
    // Barycentric weights in plan. For (0,0,0), (4,0,4), (0,4,8) and the point (1,1), det is 16,
    // the weights are 0.5, 0.25 and 0.25, and z is 3.
    const double det = (b[1] - c[1]) * (a[0] - c[0]) + (c[0] - b[0]) * (a[1] - c[1]);
    const double la = ((b[1] - c[1]) * (x - c[0]) + (c[0] - b[0]) * (y - c[1])) / det;
    const double lb = ((c[1] - a[1]) * (x - c[0]) + (a[0] - c[0]) * (y - c[1])) / det;
    const double lc = 1.0 - la - lb;
    // The small negative allowance keeps points on a shared edge from falling between both
    // triangles through rounding. std::min can pass over a NaN that is not its first element, so
    // the weights are also tested by name.
    if (!(std::min({la, lb, lc}) >= -1e-12) || std::isnan(la) || std::isnan(lb)) continue;
    const double z = la * a[2] + lb * b[2] + lc * c[2];
    if (std::isnan(z)) continue;
    // Where the surface overlaps itself in plan, the highest sheet counts.
    if (!best || z > *best) best = z;
  }
  return best;
}

BlockResult<std::vector<double>> Surface::vertical_distance(std::span<const Point3> points) const {
  std::vector<double> out(points.size());
  const bool whole = core::for_each_polled(points.size(), [&](std::size_t i) {
    const auto e = elevation(points[i][0], points[i][1]);
    // Positive above the surface, negative below, and NaN where no triangle covers the point.
    out[i] = e ? points[i][2] - *e : std::numeric_limits<double>::quiet_NaN();
  }, 1024);
  if (!whole) return std::unexpected(BlockModelError::interrupted());
  return out;
}

BlockResult<std::vector<double>> vertical_distance(const core::Mesh& mesh,
                                                   std::span<const Point3> points) {
  auto surface = Surface::create(mesh);
  if (!surface) return std::unexpected(std::move(surface).error());
  return surface->vertical_distance(points);
}

BlockResult<double> polygon_distance(std::span<const std::array<double, 2>> ring, double x, double y) {
  const std::size_t n = ring.size();
  if (n < 2) return std::unexpected(BlockModelError::invalid_mesh("polygon needs ≥ 2 vertices"));
  double best = kInf;
  for (std::size_t i = 0; i < n; ++i) {
    // The ring closes itself: the first vertex is paired with the last, so the closing vertex need
    // not be repeated.
    const auto& a = ring[i == 0 ? n - 1 : i - 1];
    const auto& b = ring[i];
    const double dx = b[0] - a[0], dy = b[1] - a[1];
    const double len2 = dx * dx + dy * dy;
    // Position of the foot point along the edge; an edge of zero length is treated as its start
    // point. For the edge (0,0) to (4,0) and the point (7,4), t = 1.75 is clamped to 1 and the
    // distance is 5.
    double t = len2 > 0.0 ? ((x - a[0]) * dx + (y - a[1]) * dy) / len2 : 0.0;
    t = std::clamp(t, 0.0, 1.0);
    const double d = std::hypot(x - (a[0] + t * dx), y - (a[1] + t * dy));
    if (d < best) best = d;
  }
  return best;
}

BlockResult<double> polygon_signed_distance(std::span<const std::array<double, 2>> ring, double x,
                                            double y) {
  auto d = polygon_distance(ring, x, y);
  // Two vertices enclose nothing, so their distance stays unsigned.
  if (!d || ring.size() < 3) return d;
  bool inside = false;
  const std::size_t n = ring.size();
  for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
    const auto& pi = ring[i];
    const auto& pj = ring[j];
    // Counts edges crossed by a ray towards +x; an odd number means inside. The strict test on
    // both ends counts a vertex at height y once and excludes horizontal edges, so the divisor is
    // not zero. In the square from (0,0) to (4,4), the point (1,2) crosses only the side x = 4 and
    // gets -1.
    if ((y < pi[1]) != (y < pj[1]) && x < (y - pi[1]) * (pj[0] - pi[0]) / (pj[1] - pi[1]) + pi[0])
      inside = !inside;
  }
  return inside ? -*d : *d;
}

}  // namespace gralven::blocks
