/*
 * Builds a triangulated surface through scattered points and measures how far each point lies from
 * what the others predict. Points are projected to plan, coincident ones are dropped, GEOS
 * triangulates the rest, and the corner coordinates it returns are mapped back to input indices,
 * wound clockwise and sorted. The half-edge twins and the hull are derived from that list. The
 * surface mesh and the residuals both start from this triangulation; the residuals also take each
 * point's neighbours from its edges and triangulate them again on their own.
 */
#include "gralven/blocks/tin.h"

#include <geos_c.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <cmath>
#include <numeric>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "gralven/blocks/distance.h"
#include "gralven/core/predicates.h"
#include "gralven/util/helper_threads.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/result.h"

namespace gralven::blocks {

namespace {

// A GEOS context and the geometries made in it, released on every path.
class GeosContext {
 public:
  GeosContext() : handle_(GEOS_init_r()) {}
  ~GeosContext() { GEOS_finish_r(handle_); }
  GeosContext(const GeosContext&) = delete;
  GeosContext& operator=(const GeosContext&) = delete;
  GEOSContextHandle_t get() const { return handle_; }

 private:
  GEOSContextHandle_t handle_;
};

// The deleter uses the handle the geometry was made with, so the context must outlive the pointer.
// In geos_delaunay the context is declared first and is therefore destroyed last.
struct GeomDeleter {
  GEOSContextHandle_t ctx;
  void operator()(GEOSGeometry* g) const {
    if (g) GEOSGeom_destroy_r(ctx, g);
  }
};
using GeomPtr = std::unique_ptr<GEOSGeometry, GeomDeleter>;

struct PlanKey {
  std::size_t operator()(const std::array<double, 2>& p) const noexcept {
    const std::size_t a = std::hash<double>{}(p[0]);
    return a ^ (std::hash<double>{}(p[1]) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

BlockModelError interrupted() { return BlockModelError::message("interrupted"); }

// The corners of GEOS's Delaunay triangles of `xy` (x, y pairs), six
// coordinates a triangle; empty when the points span no area. Runs in its
// own GEOS context, on whatever thread calls it.
std::vector<std::array<double, 6>> geos_delaunay(const std::vector<double>& xy) {
  std::vector<std::array<double, 6>> corners;
  GeosContext context;
  GEOSContextHandle_t ctx = context.get();
  const auto n = static_cast<unsigned>(xy.size() / 2);
  GEOSCoordSequence* seq = GEOSCoordSeq_copyFromBuffer_r(ctx, xy.data(), n, 0, 0);
  if (!seq) return corners;
  // The line string only carries the points, since the triangulator uses just the vertices of its
  // input. It takes ownership of seq, which is why seq is not destroyed here.
  GeomPtr points(GEOSGeom_createLineString_r(ctx, seq), GeomDeleter{ctx});
  if (!points) return corners;
  // Zero tolerance keeps vertices from being snapped, which the exact coordinate lookup in
  // delaunay_triangles relies on; the last argument asks for polygons instead of edges.
  GeomPtr result(GEOSDelaunayTriangulation_r(ctx, points.get(), 0.0, 0), GeomDeleter{ctx});
  if (!result) return corners;
  const int count = GEOSGetNumGeometries_r(ctx, result.get());
  corners.reserve(static_cast<std::size_t>(std::max(count, 0)));
  for (int g = 0; g < count; ++g) {
    const GEOSGeometry* polygon = GEOSGetGeometryN_r(ctx, result.get(), g);
    const GEOSGeometry* ring = polygon ? GEOSGetExteriorRing_r(ctx, polygon) : nullptr;
    const GEOSCoordSequence* cs = ring ? GEOSGeom_getCoordSeq_r(ctx, ring) : nullptr;
    if (!cs) continue;
    std::array<double, 6> c{};
    for (unsigned j = 0; j < 3; ++j) GEOSCoordSeq_getXY_r(ctx, cs, j, &c[2 * j], &c[2 * j + 1]);
    corners.push_back(c);
  }
  return corners;
}

// geos_delaunay on a thread of its own, which the caller waits for while
// polling for interrupts. The triangulator itself cannot stop early, so an
// interrupted caller returns at once and leaves the thread to finish into
// state it alone still holds; nothing of the caller's is touched.
std::optional<std::vector<std::array<double, 6>>> geos_delaunay_interruptible(
    std::vector<double> xy) {
  // Shared by the caller and the worker. The mutex guards corners and done; xy is filled before
  // the thread starts and only read afterwards.
  struct Job {
    std::vector<double> xy;
    std::vector<std::array<double, 6>> corners;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
  };
  auto job = std::make_shared<Job>();
  job->xy = std::move(xy);
  try {
    util::start_thread([job] {
      std::vector<std::array<double, 6>> corners = geos_delaunay(job->xy);
      // Locking only after the triangulation lets the waiting caller reacquire the mutex at each
      // timeout and poll.
      const std::lock_guard lock(job->mutex);
      job->corners = std::move(corners);
      job->done = true;
      job->finished.notify_one();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: triangulate here, without the interrupt poll.
    return geos_delaunay(job->xy);
  }
  std::unique_lock lock(job->mutex);
  // Ends when done is set, and otherwise wakes about every 20 ms to look for an interrupt.
  while (!job->finished.wait_for(lock, std::chrono::milliseconds(20), [&] { return job->done; }))
    if (util::interrupt_requested()) return std::nullopt;
  return std::move(job->corners);
}

// The Delaunay triangles of distinct plan points (indices into `plan`), each
// wound clockwise from above; empty when the points span no area.
BlockResult<std::vector<std::array<std::uint32_t, 3>>> delaunay_triangles(
    std::span<const std::array<double, 2>> plan, std::span<const std::uint32_t> distinct) {
  std::vector<std::array<std::uint32_t, 3>> tris;
  util::InterruptPoll poll;
  std::vector<double> xy(2 * distinct.size());
  // GEOS returns coordinates, not point numbers, so this maps a position back to its input index:
  // with distinct = {4, 9}, a corner equal to plan[9] yields 9, not 1.
  std::unordered_map<std::array<double, 2>, std::uint32_t, PlanKey> index;
  index.reserve(distinct.size());
  for (std::size_t k = 0; k < distinct.size(); ++k) {
    if (poll()) return std::unexpected(interrupted());
    const auto& p = plan[distinct[k]];
    xy[2 * k] = p[0];
    xy[2 * k + 1] = p[1];
    index.emplace(p, distinct[k]);
  }
  // Small triangulations (the local ones of the residuals come by the
  // thousand) take less time than starting a thread.
  constexpr std::size_t kWaitedFrom = 20'000;
  // An empty optional means the wait was interrupted, an empty vector that there are no triangles.
  // xy is moved only on the threaded path, where the job must own it.
  std::optional<std::vector<std::array<double, 6>>> corners =
      distinct.size() < kWaitedFrom ? geos_delaunay(xy) : geos_delaunay_interruptible(std::move(xy));
  if (!corners) return std::unexpected(interrupted());
  tris.reserve(corners->size());
  for (const std::array<double, 6>& c : *corners) {
    if (poll()) return std::unexpected(interrupted());
    std::array<std::uint32_t, 3> t{};
    bool known = true;
    for (unsigned j = 0; j < 3 && known; ++j) {
      auto it = index.find({c[2 * j], c[2 * j + 1]});
      known = it != index.end();
      if (known) t[j] = it->second;
    }
    if (!known) continue;
    // Clockwise from above.
    const double turn = core::orient2d(plan[t[0]], plan[t[1]], plan[t[2]]);
    if (turn == 0.0) continue;
    if (turn > 0.0) std::swap(t[1], t[2]);
    tris.push_back(t);
  }
  return tris;
}

// Packs a directed edge into one sortable number with the start in the high half: (2, 5) gives 2 *
// 2^32 + 5, and (5, 2) a different key.
std::uint64_t edge_key(std::uint32_t a, std::uint32_t b) { return (std::uint64_t{a} << 32) | b; }

std::uint32_t next_half_edge(std::uint32_t e) { return e % 3 == 2 ? e - 2 : e + 1; }

// The TIN mesh of `points` over an already computed triangulation.
BlockResult<core::Mesh> tin_over(std::span<const core::Point3> points,
                                 const PlanTriangulation& dt) {
  if (dt.triangles.empty())
    return std::unexpected(
        BlockModelError::invalid_mesh("a surface needs three points not on one line in plan"));
  std::vector<core::Triangle> triangles(dt.triangles.size() / 3);
  for (std::size_t t = 0; t < triangles.size(); ++t)
    triangles[t] = {dt.triangles[3 * t], dt.triangles[3 * t + 1], dt.triangles[3 * t + 2]};
  auto mesh = core::Mesh::create(std::vector<core::Point3>(points.begin(), points.end()),
                                 std::move(triangles));
  if (!mesh) return std::unexpected(BlockModelError(mesh.error()));
  return *std::move(mesh);
}

// Solves the 3x3 system by elimination with partial pivoting; none when a
// pivot is exactly zero.
std::optional<std::array<double, 3>> solve3(std::array<std::array<double, 3>, 3> a,
                                            std::array<double, 3> b) {
  // Each pass brings the largest remaining entry of column c to the diagonal and clears the column
  // below it. Taking the largest keeps the factors f at most 1 in size, which limits rounding
  // error.
  for (int c = 0; c < 3; ++c) {
    int p = c;
    for (int r = c + 1; r < 3; ++r)
      if (std::abs(a[r][c]) > std::abs(a[p][c])) p = r;
    if (a[p][c] == 0.0 || std::isnan(a[p][c])) return std::nullopt;
    std::swap(a[p], a[c]);
    std::swap(b[p], b[c]);
    for (int r = c + 1; r < 3; ++r) {
      const double f = a[r][c] / a[c][c];
      for (int k = c; k < 3; ++k) a[r][k] -= f * a[c][k];
      b[r] -= f * b[c];
    }
  }
  std::array<double, 3> x{};
  for (int r = 2; r >= 0; --r) {
    double s = b[r];
    for (int k = r + 1; k < 3; ++k) s -= a[r][k] * x[k];
    x[r] = s / a[r][r];
  }
  return x;
}

}  // namespace

BlockResult<PlanTriangulation> delaunay(std::span<const std::array<double, 2>> plan) {
  PlanTriangulation out;
  const std::size_t n = plan.size();
  // Too few points give an empty result, not an error. The upper limit keeps every point index
  // below kNone.
  if (n < 3 || n > std::size_t{UINT32_MAX - 1}) return out;

  // Of coincident points only the first is inserted, so the choice does not
  // depend on the insertion order below.
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  // Sorting by x, then y puts coincident points side by side, and stability leaves them in input
  // order, so the first of a run has the lowest index.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return plan[a][0] < plan[b][0] || (plan[a][0] == plan[b][0] && plan[a][1] < plan[b][1]);
  });
  std::vector<std::uint32_t> distinct;
  distinct.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t i = order[k];
    if (k > 0 && plan[order[k - 1]] == plan[i]) continue;
    distinct.push_back(i);
  }
  if (distinct.size() < 3) return out;
  // Each triangle starts at its smallest index and the list is sorted, so the
  // result does not depend on the triangulator's storage order.
  if (util::interrupt_requested()) return std::unexpected(interrupted());
  auto found = delaunay_triangles(plan, distinct);
  if (!found) return std::unexpected(std::move(found).error());
  std::vector<std::array<std::uint32_t, 3>> tris = *std::move(found);
  if (tris.empty()) return out;
  // Rotating, unlike sorting the corners, preserves the winding: {5, 2, 7} becomes {2, 7, 5}.
  for (auto& t : tris) std::rotate(t.begin(), std::min_element(t.begin(), t.end()), t.end());
  std::sort(tris.begin(), tris.end());
  out.triangles.reserve(3 * tris.size());
  for (const auto& t : tris) out.triangles.insert(out.triangles.end(), t.begin(), t.end());

  const auto m = static_cast<std::uint32_t>(out.triangles.size());
  // Pairs every directed edge with its half-edge number, sorted for binary search. As all
  // triangles wind the same way, two that share an edge run along it in opposite directions, so
  // the twin of (a, b) is found under (b, a).
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(m);
  for (std::uint32_t e = 0; e < m; ++e)
    keyed[e] = {edge_key(out.triangles[e], out.triangles[next_half_edge(e)]), e};
  std::sort(keyed.begin(), keyed.end());
  if (util::interrupt_requested()) return std::unexpected(interrupted());
  out.twins.assign(m, PlanTriangulation::kNone);
  std::vector<std::uint32_t> hull_next(n, PlanTriangulation::kNone);
  std::uint32_t hull_start = PlanTriangulation::kNone;
  util::InterruptPoll poll;
  for (std::uint32_t e = 0; e < m; ++e) {
    if (poll()) return std::unexpected(interrupted());
    const std::uint32_t a = out.triangles[e], b = out.triangles[next_half_edge(e)];
    auto it = std::lower_bound(keyed.begin(), keyed.end(),
                               std::pair{edge_key(b, a), std::uint32_t{0}});
    if (it != keyed.end() && it->first == edge_key(b, a)) {
      out.twins[e] = it->second;
    } else {
      // Without a reverse edge this one lies on the hull. The smallest hull index becomes the
      // start, which fixes where the hull list begins.
      hull_next[a] = b;
      hull_start = std::min(hull_start, a);
    }
  }
  // The hull of a 2-D triangulation is one simple cycle.
  for (std::uint32_t v = hull_start; v != PlanTriangulation::kNone;) {
    out.hull.push_back(v);
    v = hull_next[v];
    if (v == hull_start || out.hull.size() > n) break;
  }
  return out;
}

BlockResult<std::vector<std::array<double, 2>>> plan_positions(
    std::span<const core::Point3> points) {
  std::vector<std::array<double, 2>> plan;
  plan.reserve(points.size());
  for (const core::Point3& p : points) {
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
      return std::unexpected(BlockModelError::invalid_mesh("points must be finite"));
    plan.push_back({p[0], p[1]});
  }
  return plan;
}

BlockResult<core::Mesh> tin(std::span<const core::Point3> points) {
  GRALVEN_ASSIGN_OR_RETURN(const auto plan, plan_positions(points));
  GRALVEN_ASSIGN_OR_RETURN(const PlanTriangulation dt, delaunay(plan));
  return tin_over(points, dt);
}

// Falls from the local surface to the plane and then to the mean whenever one yields no value, for
// instance when the neighbours lie on one line or the point is outside their footprint, as can
// happen on the hull.
double predict_without(std::span<const core::Point3> points,
                       std::span<const std::uint32_t> neighbours, const core::Point3& point) {
  std::vector<core::Point3> q;
  q.reserve(neighbours.size());
  for (std::uint32_t i : neighbours) q.push_back(points[i]);
  const double x = point[0], y = point[1];

  if (auto local = tin(q)) {
    if (auto surface = Surface::create(*local)) {
      if (auto z = surface->elevation(x, y)) return *z;
    }
  }

  // Normal equations of a weighted least-squares plane. Offsets are measured from the predicted
  // point, so the plane's constant term, the first unknown, is already the elevation wanted.
  std::array<std::array<double, 3>, 3> a{};
  std::array<double, 3> rhs{};
  double sw = 0.0, swz = 0.0;
  for (const core::Point3& p : q) {
    const double dx = p[0] - x, dy = p[1] - y;
    // A neighbour must not share the point's plan position, or the weight becomes infinite. In
    // tin_residuals this holds because edges join distinct positions.
    const double w = 1.0 / (dx * dx + dy * dy);
    sw += w;
    swz += w * p[2];
    const std::array<double, 3> g{1.0, dx, dy};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) a[r][c] += w * g[r] * g[c];
      rhs[r] += w * g[r] * p[2];
    }
  }
  if (q.size() >= 3) {
    if (auto plane = solve3(a, rhs); plane && std::isfinite((*plane)[0])) return (*plane)[0];
  }
  // Reached with fewer than three neighbours or a singular system. Heights 10 at distance 1 and 20
  // at distance 2 weigh 1 and 0.25 and give 15 / 1.25 = 12.
  return q.empty() ? std::nan("") : swz / sw;
}

BlockResult<std::vector<double>> tin_residuals(std::span<const core::Point3> points) {
  GRALVEN_ASSIGN_OR_RETURN(const auto plan, plan_positions(points));
  GRALVEN_ASSIGN_OR_RETURN(const PlanTriangulation dt, delaunay(plan));
  // Reuses dt, where calling tin would triangulate a second time. Fails when there are no
  // triangles, so the code below can count on having some.
  GRALVEN_ASSIGN_OR_RETURN(const core::Mesh mesh, tin_over(points, dt));
  GRALVEN_ASSIGN_OR_RETURN(const Surface surface, Surface::create(mesh));

  std::vector<std::vector<std::uint32_t>> neighbours(points.size());
  for (std::uint32_t e = 0; e < dt.triangles.size(); ++e) {
    const std::uint32_t a = dt.triangles[e], b = dt.triangles[next_half_edge(e)];
    neighbours[a].push_back(b);
    // An inner edge occurs as two opposite half-edges, so each end receives the other once. A hull
    // edge has a single half-edge, and its far end must be entered here.
    if (dt.twins[e] == PlanTriangulation::kNone) neighbours[b].push_back(a);
  }

  std::vector<double> out(points.size());
  util::InterruptPoll poll(64);
  for (std::size_t j = 0; j < points.size(); ++j) {
    if (poll()) return std::unexpected(interrupted());
    const core::Point3& p = points[j];
    if (!neighbours[j].empty()) {
      out[j] = p[2] - predict_without(points, neighbours[j], p);
    } else if (auto z = surface.elevation(p[0], p[1])) {
      out[j] = p[2] - *z;
    } else {
      out[j] = std::nan("");
    }
  }
  return out;
}

}  // namespace gralven::blocks
