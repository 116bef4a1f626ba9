/*
 * Turns a scatter of 3D points into closed boundary rings. outline() flattens the points into 2D
 * coordinates on a plane through their centroid, triangulates them, and takes either the hull or,
 * when an edge limit is given, the boundary left after long outer edges are peeled away. A
 * non-zero buffer then grows or shrinks that ring through GEOS, which can split it or open holes.
 * The surviving contours are mapped back to 3D with the same frame, so the result lies on the
 * plane and not on the input points. Failures return as errors, and the first one ends the work.
 */
#include "gralven/blocks/outline.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <queue>
#include <string>
#include <utility>

#include "gralven/blocks/tin.h"
#include "gralven/core/polylines.h"
#include "gralven/util/result.h"
#include "gralven/util/text.h"

#include <geos_c.h>

namespace gralven::blocks {

namespace {

using Uv = std::array<double, 2>;
using Contour = std::vector<Uv>;
constexpr std::uint32_t kNone = PlanTriangulation::kNone;

// Half-edges 3t, 3t + 1 and 3t + 2 belong to triangle t, so stepping wraps inside the triangle: 3
// goes to 4, 4 to 5, and 5 back to 3. Dividing a half-edge by 3 therefore gives its triangle.
std::uint32_t next_edge(std::uint32_t e) { return e % 3 == 2 ? e - 2 : e + 1; }

// e1 and e2 must stay perpendicular unit vectors: the projection uses plain dot products, and the
// way back to 3D multiplies by the same vectors.
struct Frame {
  core::Point3 origin;
  core::Point3 e1;
  core::Point3 e2;
};

// Angles are in degrees. Without a plane the frame is horizontal; angles of 90 and 0 give the same
// axes up to rounding, e1 = (1, 0, 0) and e2 = (0, 1, 0).
Frame plane_frame(const core::Point3& centroid, const std::optional<OutlinePlane>& plane) {
  if (!plane) return {centroid, {1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}};
  const double a = (*plane)[0] * (std::numbers::pi / 180.0);
  const double b = (*plane)[1] * (std::numbers::pi / 180.0);
  const double sa = std::sin(a), ca = std::cos(a), sb = std::sin(b), cb = std::cos(b);
  // e1 runs along the strike; e2 rises up the dip, towards azimuth a - 90.
  return {centroid, {sa, ca, 0.0}, {-ca * cb, sa * cb, sb}};
}

// Boundary edge in the peeling heap: the longest pops first, then the smallest
// half-edge index.
struct Edge {
  double length;
  std::uint32_t half_edge;
};
// std::priority_queue keeps the element that orders last on top, so "less" here means "pops
// later". The tie-break on the index makes the peeling order, and so the ring, repeatable when
// lengths are equal.
struct PopsLater {
  bool operator()(const Edge& a, const Edge& b) const {
    if (a.length != b.length) return a.length < b.length;
    return a.half_edge > b.half_edge;
  }
};

double edge_length(const PlanTriangulation& dt, std::span<const Uv> uv, std::uint32_t e) {
  const Uv& p = uv[dt.triangles[e]];
  const Uv& q = uv[dt.triangles[next_edge(e)]];
  return std::hypot(q[0] - p[0], q[1] - p[1]);
}

// Peels boundary triangles whose outer edge is longer than max_edge, keeping
// the region one simple polygon: a triangle whose opposite corner already
// lies on the boundary stays. Returns the boundary as point indices.
std::vector<std::uint32_t> peeled_ring(const PlanTriangulation& dt, std::span<const Uv> uv,
                                       double max_edge) {
  const auto n_edges = static_cast<std::uint32_t>(dt.triangles.size());
  std::vector<std::uint8_t> alive(n_edges / 3, 1);
  std::vector<std::uint8_t> on_boundary(uv.size(), 0);
  std::priority_queue<Edge, std::vector<Edge>, PopsLater> heap;
  // A half-edge without a twin lies on the outside of the triangulation; these seed the heap, and
  // their start points form the first boundary.
  for (std::uint32_t e = 0; e < n_edges; ++e) {
    if (dt.twins[e] != kNone) continue;
    on_boundary[dt.triangles[e]] = 1;
    heap.push({edge_length(dt, uv, e), e});
  }
  while (!heap.empty()) {
    const Edge top = heap.top();
    heap.pop();
    // The heap top is the longest boundary edge left, so once it is within the limit all the
    // others are too. With a limit of 10, an edge of 12 is tried and one of exactly 10 ends the
    // loop.
    if (!(top.length > max_edge)) break;
    const std::uint32_t t = top.half_edge / 3;
    const std::uint32_t side1 = next_edge(top.half_edge), side2 = next_edge(side1);
    const std::uint32_t opposite = dt.triangles[side2];
    // An edge skipped here can be dropped for good, because points never leave the boundary.
    // Peeling such a triangle would make the ring touch itself at the opposite corner or cut the
    // region apart.
    if (!alive[t] || on_boundary[opposite]) continue;
    alive[t] = 0;
    on_boundary[opposite] = 1;
    // Peeling swaps one outer edge for two: the neighbours' half-edges across the other sides are
    // now on the boundary and compete in turn.
    for (std::uint32_t side : {side1, side2}) {
      const std::uint32_t twin = dt.twins[side];
      if (twin != kNone && alive[twin / 3]) heap.push({edge_length(dt, uv, twin), twin});
    }
  }

  // On a simple boundary each point starts exactly one boundary half-edge, so one successor per
  // point is enough. Points off the boundary keep kNone.
  std::vector<std::uint32_t> next_point(uv.size(), kNone);
  for (std::uint32_t e = 0; e < n_edges; ++e) {
    const std::uint32_t twin = dt.twins[e];
    if (alive[e / 3] && (twin == kNone || !alive[twin / 3]))
      next_point[dt.triangles[e]] = dt.triangles[next_edge(e)];
  }
  std::vector<std::uint32_t> ring;
  const auto first = std::find_if(next_point.begin(), next_point.end(),
                                  [](std::uint32_t v) { return v != kNone; });
  if (first == next_point.end()) return ring;
  const auto start = static_cast<std::uint32_t>(first - next_point.begin());
  // The boundary is one simple cycle; the bound only guards the loop.
  for (std::uint32_t v = start; v != kNone && ring.size() < uv.size();) {
    ring.push_back(v);
    v = next_point[v];
    if (v == start) break;
  }
  return ring;
}


// Round joins drawn in 5-degree steps: 18 segments per quarter turn.
constexpr int kQuadrantSegments = 18;

// Must outlive each GeosGeometry made with its handle, since their destructors still use it.
// Copying is disabled so that the handle is finished once.
class GeosContext {
 public:
  GeosContext() : handle_(GEOS_init_r()) {}
  ~GeosContext() {
    if (handle_) GEOS_finish_r(handle_);
  }
  GeosContext(const GeosContext&) = delete;
  GeosContext& operator=(const GeosContext&) = delete;
  GEOSContextHandle_t get() const { return handle_; }

 private:
  GEOSContextHandle_t handle_;
};

// Owns one GEOS geometry of a context.
class GeosGeometry {
 public:
  GeosGeometry(GEOSContextHandle_t ctx, GEOSGeometry* g) : ctx_(ctx), g_(g) {}
  ~GeosGeometry() {
    if (g_) GEOSGeom_destroy_r(ctx_, g_);
  }
  GeosGeometry(const GeosGeometry&) = delete;
  GeosGeometry& operator=(const GeosGeometry&) = delete;
  GEOSGeometry* get() const { return g_; }

 private:
  GEOSContextHandle_t ctx_;
  GEOSGeometry* g_;
};

// The coordinate sequence is borrowed from the ring and must not be destroyed here. Five stored
// points give four, an empty ring gives an empty contour, and a failed GEOS call gives none.
std::optional<Contour> read_ring(GEOSContextHandle_t ctx, const GEOSGeometry* ring) {
  const GEOSCoordSequence* seq = GEOSGeom_getCoordSeq_r(ctx, ring);
  unsigned int size = 0;
  if (!seq || !GEOSCoordSeq_getSize_r(ctx, seq, &size)) return std::nullopt;
  Contour out;
  // GEOS closes its rings; ours repeat no point.
  for (unsigned int i = 0; i + 1 < size; ++i) {
    Uv p{};
    if (!GEOSCoordSeq_getXY_r(ctx, seq, i, &p[0], &p[1])) return std::nullopt;
    out.push_back(p);
  }
  return out;
}

// Every contour of every shape of the offset ring: outer boundaries run
// counter-clockwise, holes clockwise.
BlockResult<std::vector<Contour>> offset(const Contour& ring, double distance) {
  const auto failed = [] { return std::unexpected(BlockModelError::message("cannot buffer the outline")); };
  GeosContext context;
  GEOSContextHandle_t ctx = context.get();
  if (!ctx) return failed();
  // GEOS accepts a linear ring only when its last point equals its first, so the first is
  // appended: a triangle is passed as 4 points, 8 doubles. The ring must not be empty, as front()
  // is read.
  std::vector<double> xy;
  xy.reserve(2 * (ring.size() + 1));
  for (const Uv& p : ring) xy.insert(xy.end(), p.begin(), p.end());
  xy.insert(xy.end(), ring.front().begin(), ring.front().end());
  GEOSCoordSequence* seq =
      GEOSCoordSeq_copyFromBuffer_r(ctx, xy.data(), static_cast<unsigned>(ring.size() + 1), 0, 0);
  if (!seq) return failed();
  GEOSGeometry* shell = GEOSGeom_createLinearRing_r(ctx, seq);  // takes the sequence
  if (!shell) return failed();
  GeosGeometry polygon(ctx, GEOSGeom_createPolygon_r(ctx, shell, nullptr, 0));  // takes the shell
  if (!polygon.get()) return failed();

  GEOSBufferParams* params = GEOSBufferParams_create_r(ctx);
  if (!params) return failed();
  GEOSBufferParams_setEndCapStyle_r(ctx, params, GEOSBUF_CAP_ROUND);
  GEOSBufferParams_setJoinStyle_r(ctx, params, GEOSBUF_JOIN_ROUND);
  GEOSBufferParams_setQuadrantSegments_r(ctx, params, kQuadrantSegments);
  GeosGeometry result(ctx, GEOSBufferWithParams_r(ctx, polygon.get(), params, distance));
  // Released before the result is checked, so a failed buffer does not leak the parameters.
  GEOSBufferParams_destroy_r(ctx, params);
  if (!result.get()) return failed();

  std::vector<Contour> contours;
  const int shapes = GEOSGetNumGeometries_r(ctx, result.get());
  for (int s = 0; s < shapes; ++s) {
    const GEOSGeometry* shape = GEOSGetGeometryN_r(ctx, result.get(), s);
    // A fully eroded outline comes back as an empty geometry. Skipping it leaves the list empty,
    // which outline() reports with its own message.
    if (!shape || GEOSGeomTypeId_r(ctx, shape) != GEOS_POLYGON || GEOSisEmpty_r(ctx, shape) != 0)
      continue;
    const int holes = GEOSGetNumInteriorRings_r(ctx, shape);
    // Index -1 stands for the outer boundary, and 0 upwards for the holes.
    for (int h = -1; h < holes; ++h) {
      const GEOSGeometry* r =
          h < 0 ? GEOSGetExteriorRing_r(ctx, shape) : GEOSGetInteriorRingN_r(ctx, shape, h);
      if (!r) return failed();
      std::optional<Contour> contour = read_ring(ctx, r);
      if (!contour) return failed();
      if (contour->empty()) continue;
      // Reverses whatever has the wrong sign. An outer ring of area -4 compares true == true and
      // is flipped; a hole of area +4 compares false == false and is flipped as well.
      if ((core::ring_signed_area(*contour) < 0.0) == (h < 0)) std::reverse(contour->begin(), contour->end());
      contours.push_back(std::move(*contour));
    }
  }
  return contours;
}


}  // namespace

BlockResult<std::vector<Ring>> outline(std::span<const core::Point3> points,
                                       std::optional<double> max_edge,
                                       std::optional<OutlinePlane> plane, double buffer) {
  const auto error = [](const char* text) { return std::unexpected(BlockModelError::message(text)); };
  const bool finite = std::isfinite(buffer) &&
                      std::all_of(points.begin(), points.end(), [](const core::Point3& p) {
                        return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
                      });
  if (!finite) return error("points and buffer must be finite");
  // A plane given with non-finite angles has no frame.
  if (plane && !(std::isfinite((*plane)[0]) && std::isfinite((*plane)[1])))
    return error("plane angles must be finite");

  // Measuring from the centroid keeps the projected numbers small when coordinates are large,
  // which loses less to rounding. With no points it stays at zero and the division is skipped.
  core::Point3 centroid{0.0, 0.0, 0.0};
  for (const core::Point3& p : points)
    for (int a = 0; a < 3; ++a) centroid[a] += p[a];
  if (!points.empty())
    for (int a = 0; a < 3; ++a) centroid[a] /= static_cast<double>(points.size());
  const Frame f = plane_frame(centroid, plane);
  std::vector<Uv> uv(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const core::Point3& p = points[i];
    const double d[3] = {p[0] - centroid[0], p[1] - centroid[1], p[2] - centroid[2]};
    uv[i] = {d[0] * f.e1[0] + d[1] * f.e1[1] + d[2] * f.e1[2],
             d[0] * f.e2[0] + d[1] * f.e2[1] + d[2] * f.e2[2]};
    // Coordinates near the largest doubles overflow the centroid or the
    // projection; the triangulation needs finite positions.
    if (!std::isfinite(uv[i][0]) || !std::isfinite(uv[i][1]))
      return error("points are too far apart to outline");
  }

  // Written as a negated comparison so that NaN is refused too. An infinite limit passes and peels
  // nothing.
  if (max_edge && !(*max_edge > 0.0)) return error("max_edge must be positive");
  GRALVEN_ASSIGN_OR_RETURN(const PlanTriangulation dt, delaunay(uv));
  if (dt.triangles.empty()) return error("an outline needs three points not on one line");

  const std::vector<std::uint32_t> indices = max_edge ? peeled_ring(dt, uv, *max_edge) : dt.hull;
  Contour ring;
  ring.reserve(indices.size());
  for (std::uint32_t i : indices) ring.push_back(uv[i]);
  // Gives the unbuffered ring the same counter-clockwise order that offset() gives outer
  // boundaries.
  if (core::ring_signed_area(ring) < 0.0) std::reverse(ring.begin(), ring.end());

  std::vector<Contour> contours;
  // A zero buffer bypasses GEOS, so the ring keeps exactly the projected input points as its
  // corners.
  if (buffer == 0.0) {
    contours.push_back(std::move(ring));
  } else {
    GRALVEN_ASSIGN_OR_RETURN(contours, offset(ring, buffer));
    if (contours.empty())
      return std::unexpected(BlockModelError::message("a buffer of " + util::message_number(buffer) +
                                                      " erases the outline"));
  }

  // Each corner becomes origin + u * e1 + v * e2. With no plane and a centroid of (10, 20, 5), the
  // corner (1, -2) becomes (11, 18, 5). Rings do not repeat their first point.
  std::vector<Ring> rings;
  rings.reserve(contours.size());
  for (const Contour& contour : contours) {
    Ring& out = rings.emplace_back();
    out.reserve(contour.size());
    for (const Uv& q : contour)
      out.push_back({f.origin[0] + q[0] * f.e1[0] + q[1] * f.e2[0],
                     f.origin[1] + q[0] * f.e1[1] + q[1] * f.e2[1],
                     f.origin[2] + q[0] * f.e1[2] + q[1] * f.e2[2]});
  }
  return rings;
}

}  // namespace gralven::blocks
