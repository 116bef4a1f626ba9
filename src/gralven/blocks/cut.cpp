/*
 * Keeps the part of a mesh on the negative side of a plane. Signed vertex distances decide the
 * side, the triangles are clipped against them, and new corners are shared through an edge table
 * so that neighbouring triangles still meet. For a closed mesh, the directed edges left without a
 * partner outline the hole, which is triangulated in the plane and wound to match the walls. The
 * clipping has to be complete before the hole is searched for, and vertex ids must not shift on
 * the way, since triangles, rim and origin rows all refer to them.
 */
#include "gralven/blocks/cut.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "gralven/blocks/corefine.h"
#include "gralven/blocks/retriangulate.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/result.h"

namespace gralven::blocks {

namespace {

Point3 cross(const Point3& a, const Point3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
Point3 normalize(const Point3& a) {
  const double n = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
  return {a[0] / n, a[1] / n, a[2] / n};
}

}  // namespace

BlockResult<core::Mesh> cut(const core::Mesh& mesh, const Point3& origin, const Point3& normal) {
  const double n2 = normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2];
  // The negated comparison also turns away a NaN, which n2 <= 0 would let through.
  if (!(n2 > 0) || !std::isfinite(std::sqrt(n2)) || !std::isfinite(origin[0]) ||
      !std::isfinite(origin[1]) || !std::isfinite(origin[2]))
    return std::unexpected(
        BlockModelError::invalid_mesh("origin must be finite and normal finite and non-zero"));
  const double len = std::sqrt(n2);
  const Point3 w{normal[0] / len, normal[1] / len, normal[2] / len};
  const auto& in = mesh.vertices();
  // The weld tolerance of the cap, and the distance within which a vertex
  // counts as lying on the plane: a crossing point that close to a vertex
  // would leave a sliver too thin to count as a face, and the cut open.
  double tau = 1e-9;
  if (auto b = mesh.bounds()) {
    double s = 0;
    for (int k = 0; k < 3; ++k) s += (b->second[k] - b->first[k]) * (b->second[k] - b->first[k]);
    tau = 1e-9 * std::sqrt(s);
  }
  std::vector<double> d(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    d[i] = (in[i][0] - origin[0]) * w[0] + (in[i][1] - origin[1]) * w[1] + (in[i][2] - origin[2]) * w[2];
    // An exact zero is not below zero, so a snapped vertex counts as in front, and a triangle
    // lying in the plane is dropped.
    if (std::abs(d[i]) <= tau) d[i] = 0.0;
  }
  std::vector<Point3> out = in;
  std::unordered_map<std::uint64_t, std::uint32_t> crossing;
  auto cross_point = [&](std::uint32_t a, std::uint32_t b) -> std::uint32_t {
    if (d[b] == 0) return b;
    // Ordering the pair gives both triangles at an edge the same key, although they walk it in
    // opposite directions. Two separate points would leave the surface open along the cut.
    const std::uint64_t key = (static_cast<std::uint64_t>(std::min(a, b)) << 32) | std::max(a, b);
    auto it = crossing.find(key);
    if (it != crossing.end()) return it->second;
    // Callers pass the vertex behind the plane as a, so d[a] < 0 < d[b] here and the divisor is
    // not zero. Distances of -1 and 3 give t = 0.25.
    const double t = d[a] / (d[a] - d[b]);
    const auto id = static_cast<std::uint32_t>(out.size());
    out.push_back({in[a][0] + t * (in[b][0] - in[a][0]), in[a][1] + t * (in[b][1] - in[a][1]),
                   in[a][2] + t * (in[b][2] - in[a][2])});
    crossing.emplace(key, id);
    return id;
  };
  std::vector<std::array<std::uint32_t, 3>> tris;
  std::vector<Origin> face_origin;
  util::InterruptPoll poll;
  for (std::size_t i = 0; i < mesh.triangles().size(); ++i) {
    if (poll()) return std::unexpected(BlockModelError::interrupted());
    const auto& c = mesh.triangles()[i];
    std::uint32_t L[6];
    int n = 0;
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t a = c[k], b = c[(k + 1) % 3];
      const bool ba = d[a] < 0, bb = d[b] < 0;
      if (ba) L[n++] = a;
      if (ba != bb) L[n++] = ba ? cross_point(a, b) : cross_point(b, a);
    }
    // An on-plane vertex b between two vertices behind is emitted by both of its edges: a, b, b, c
    // shrinks to a, b, c.
    int m = 0;
    for (int k = 0; k < n; ++k)
      if (m == 0 || L[m - 1] != L[k]) L[m++] = L[k];
    if (m > 1 && L[0] == L[m - 1]) --m;
    // One vertex behind leaves a triangle, two leave a quad that this fan splits in two, keeping
    // the winding.
    for (int j = 2; j < m; ++j) {
      const std::array<std::uint32_t, 3> t{L[0], L[j - 1], L[j]};
      if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) continue;
      tris.push_back(t);
      face_origin.push_back(std::pair{std::uint64_t{0}, static_cast<std::uint32_t>(i)});
    }
  }
  if (mesh.is_closed()) {
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> count;
    for (const auto& t : tris) {
      if (poll()) return std::unexpected(BlockModelError::interrupted());
      for (int k = 0; k < 3; ++k) ++count[{t[k], t[(k + 1) % 3]}];
    }
    std::vector<Edge2> boundary;
    // The map yields its edges sorted, so boundary is sorted too, as the binary search below
    // requires.
    for (const auto& [e, c] : count) {
      if (poll()) return std::unexpected(BlockModelError::interrupted());
      if (!count.contains({e.second, e.first})) boundary.push_back(e);
    }
    if (!boundary.empty()) {
      const Point3 wh = normalize(w);
      // Picks an axis other than the dominant one of the normal, so the cross product below cannot
      // vanish. For w = (0, 0, 1), e is x, u = (0, -1, 0) and v = (1, 0, 0).
      Point3 e{0, 0, 1};
      if (std::abs(wh[2]) >= std::max(std::abs(wh[0]), std::abs(wh[1]))) e = {1, 0, 0};
      else if (std::abs(wh[1]) < std::abs(wh[0])) e = {0, 1, 0};
      const Point3 u = normalize(cross(e, wh));
      const Point3 v = cross(wh, u);
      Pool pool(tau, std::move(out));
      GRALVEN_ASSIGN_OR_RETURN(auto cap, triangulate(origin, u, v, boundary, {}, pool, true));
      out = std::move(pool.vertices);
      std::size_t same = 0;
      for (const auto& t : cap)
        for (int k = 0; k < 3; ++k)
          same += std::binary_search(boundary.begin(), boundary.end(), Edge2{t[k], t[(k + 1) % 3]});
      // Neighbouring faces must run along a shared edge in opposite directions. If all 4 rim edges
      // reappear in the cap in their own direction, 8 > 4 turns it over.
      const bool flip = 2 * same > boundary.size();
      for (auto t : cap) {
        if (flip) std::swap(t[1], t[2]);
        tris.push_back(t);
        face_origin.push_back(std::nullopt);
      }
    }
  }
  std::vector<Origin> vertex_origin(in.size());
  // out began as a copy of in, so vertex i is still input row i.
  for (std::size_t i = 0; i < in.size(); ++i) vertex_origin[i] = std::pair{std::uint64_t{0}, static_cast<std::uint32_t>(i)};
  GRALVEN_ASSIGN_OR_RETURN(core::Mesh result, assemble(out, tris, {&mesh}, vertex_origin, face_origin));
  result.set_crs(mesh.crs());
  result.set_length_unit(mesh.length_unit());
  if (mesh.is_closed()) GRALVEN_TRY(check_closed(result, "cut"));
  return result;
}

}  // namespace gralven::blocks
