/*
 * Grows a closed shell of triangles one input point at a time. Four extreme points give the
 * starting tetrahedron; a point outside the shell then removes the faces it can see and is joined
 * to the rim of the hole. Faces, their normal lengths and their winding must stay in step from
 * round to round, since the visibility test and the rim search read them. Finally the remaining
 * corners are renumbered for the mesh.
 */
#include "gralven/blocks/hull.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <compare>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "gralven/core/predicates.h"
#include "gralven/util/interrupt.h"

namespace gralven::blocks {

namespace {

using core::Point3;
using Face = std::array<std::uint32_t, 3>;

Point3 sub(const Point3& a, const Point3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Point3 cross(const Point3& a, const Point3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Point3& a, const Point3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const Point3& a) { return std::sqrt(dot(a, a)); }

// Index of the point maximizing value(p), the last of equal values winning
// (compared in the total order of doubles).
template <class F>
std::uint32_t last_max(std::span<const Point3> points, F&& value) {
  // Starts from point 0, so the span must not be empty. Values 3, 7, 7 give index 2.
  std::uint32_t best = 0;
  double best_value = value(points[0]);
  for (std::uint32_t i = 1; i < points.size(); ++i) {
    const double v = value(points[i]);
    if (std::strong_order(v, best_value) >= 0) {
      best = i;
      best_value = v;
    }
  }
  return best;
}

// The length of the face normal (b - a) x (c - a); zero for a degenerate face,
// which then is never visible.
double normal_length(std::span<const Point3> p, const Face& f) {
  return norm(cross(sub(p[f[1]], p[f[0]]), sub(p[f[2]], p[f[0]])));
}

// The key keeps the direction: 1 to 2 and 2 to 1 differ, which the rim search relies on.
std::uint64_t edge_key(std::uint32_t a, std::uint32_t b) {
  return (std::uint64_t{a} << 32) | b;
}

}  // namespace

BlockResult<core::Mesh> convex_hull(std::span<const Point3> points) {
  for (const Point3& p : points) {
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
      return std::unexpected(BlockModelError::invalid_mesh("points must be finite"));
  }
  if (points.empty()) return std::unexpected(BlockModelError::invalid_mesh("no points"));
  // The loop counters are 32-bit too: with more points they would wrap to zero before reaching
  // size() and never stop.
  if (points.size() > std::uint64_t{UINT32_MAX})
    return std::unexpected(BlockModelError::invalid_mesh("too many points for a mesh"));

  const std::uint32_t i0 = last_max(points, [](const Point3& p) { return -p[0]; });
  const Point3 p0 = points[i0];
  const std::uint32_t i1 = last_max(points, [&](const Point3& p) { return norm(sub(p, p0)); });
  const Point3 e01 = sub(points[i1], p0);
  // e01 is fixed, so the largest cross product belongs to the point farthest from the line; m
  // below ranks points by distance from the plane likewise.
  const std::uint32_t i2 =
      last_max(points, [&](const Point3& p) { return norm(cross(sub(p, p0), e01)); });
  const Point3 m = cross(e01, sub(points[i2], p0));
  const std::uint32_t i3 =
      last_max(points, [&](const Point3& p) { return std::abs(dot(m, sub(p, p0))); });

  const double length = norm(e01);
  const double eps = 1e-9 * length;
  // Equals length times the distance of i2 from the line: for length 10, eps is 1e-8 and this must
  // exceed 1e-7. It is tested before it divides, so coinciding points are refused without dividing
  // by zero.
  const double m_length = norm(m);
  // The exact test also refuses a tetrahedron that rounding made look solid.
  if (m_length <= eps * length || std::abs(dot(m, sub(points[i3], p0))) / m_length <= eps ||
      core::orient3d(p0, points[i1], points[i2], points[i3]) == 0.0)
    return std::unexpected(BlockModelError::invalid_mesh("points are collinear or coplanar"));

  std::vector<Face> faces{{i0, i1, i2}, {i0, i2, i3}, {i0, i3, i1}, {i1, i3, i2}};
  Point3 g{0.0, 0.0, 0.0};
  for (std::uint32_t i : {i0, i1, i2, i3})
    for (int k = 0; k < 3; ++k) g[k] += points[i][k];
  for (double& v : g) v /= 4.0;
  // The centroid marks the inner side: a face with it on the positive side is turned over, so a
  // positive orient3d later means outside.
  for (Face& f : faces) {
    if (core::orient3d(points[f[0]], points[f[1]], points[f[2]], g) > 0.0) std::swap(f[1], f[2]);
  }
  std::vector<double> lengths;
  for (const Face& f : faces) lengths.push_back(normal_length(points, f));

  std::vector<std::uint8_t> visible;
  std::vector<std::array<std::uint32_t, 2>> edges;
  std::unordered_set<std::uint64_t> listed;
  std::vector<Face> next;
  // Each point scans every face so far: poll often.
  util::InterruptPoll poll(16);
  for (std::uint32_t pi = 0; pi < points.size(); ++pi) {
    if (poll()) return std::unexpected(BlockModelError::message("interrupted"));
    const Point3& p = points[pi];
    // Visible: p lies more than eps outside the face's plane. The exact sign
    // keeps rounding from ever calling a point inside a face's plane outside.
    visible.assign(faces.size(), 0);
    bool any = false;
    for (std::size_t f = 0; f < faces.size(); ++f) {
      const Face& t = faces[f];
      const double o = core::orient3d(points[t[0]], points[t[1]], points[t[2]], p);
      // o is the normal's length times the distance from the plane: 12 on a normal of length 6 is
      // a distance of 2.
      if (o > 0.0 && o / lengths[f] > eps) {
        visible[f] = 1;
        any = true;
      }
    }
    if (!any) continue;
    edges.clear();
    listed.clear();
    for (std::size_t f = 0; f < faces.size(); ++f) {
      if (!visible[f]) continue;
      const Face& t = faces[f];
      for (int k = 0; k < 3; ++k) {
        edges.push_back({t[k], t[(k + 1) % 3]});
        listed.insert(edge_key(t[k], t[(k + 1) % 3]));
      }
    }
    next.clear();
    for (std::size_t f = 0; f < faces.size(); ++f) {
      if (!visible[f]) next.push_back(faces[f]);
    }
    for (const auto& [a, b] : edges) {
      // An edge between two visible faces is listed both ways and drops out; one without its
      // reverse borders a kept face. Visible faces (0, 1, 2) and (0, 2, 3) share 0-2, so four rim
      // edges give four new faces. Keeping a before b preserves the winding.
      if (!listed.contains(edge_key(b, a))) next.push_back({a, b, pi});
    }
    faces.swap(next);
    lengths.clear();
    for (const Face& f : faces) lengths.push_back(normal_length(points, f));
  }

  std::vector<std::uint32_t> used;
  used.reserve(3 * faces.size());
  for (const Face& f : faces) used.insert(used.end(), f.begin(), f.end());
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  std::vector<Point3> vertices;
  vertices.reserve(used.size());
  for (std::uint32_t i : used) vertices.push_back(points[i]);
  std::vector<core::Triangle> triangles;
  triangles.reserve(faces.size());
  for (const Face& f : faces) {
    core::Triangle t{};
    for (int k = 0; k < 3; ++k) {
      // The search always hits, since used holds every face corner: with used 2, 5, 9, corner 5
      // becomes vertex 1.
      t[k] = static_cast<std::uint32_t>(std::lower_bound(used.begin(), used.end(), f[k]) -
                                        used.begin());
    }
    triangles.push_back(t);
  }
  auto mesh = core::Mesh::create(std::move(vertices), std::move(triangles));
  if (!mesh) return std::unexpected(BlockModelError::invalid_mesh(mesh.error().message()));
  return *std::move(mesh);
}

}  // namespace gralven::blocks
