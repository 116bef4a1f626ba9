/*
 * Extracts a level set by cutting each grid cube into six tetrahedra and putting one or two
 * triangles in each one the surface crosses. The Builder constructor first makes sure that no
 * value equals the isovalue, so every finite corner is strictly above or below it. run then walks
 * the cubes, tetra sorts the corners by side, edge_vertex places the crossings and triangle
 * orients the result. Vertices are shared through edges_, keyed by lattice edge. run moves the
 * mesh out, so a Builder serves for one extraction.
 */
#include "gralven/modeling/isosurface.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "gralven/util/interrupt.h"

namespace gralven::modeling {

namespace {

using P3 = std::array<double, 3>;

// The six tetrahedra of a cube around its diagonal from corner 0 to corner 7;
// corner c is offset by (c & 1, c >> 1 & 1, c >> 2 & 1).
constexpr int kTets[6][4] = {{0, 1, 3, 7}, {0, 1, 5, 7}, {0, 2, 3, 7},
                             {0, 2, 6, 7}, {0, 4, 5, 7}, {0, 4, 6, 7}};

class Builder {
 public:
  Builder(const ScalarGrid& grid, double isovalue)
      : grid_(grid), iso_(isovalue), values_(grid.values().data()) {
    bool touches = false;
    double lo = INFINITY, hi = -INFINITY;
    for (double v : grid.values()) {
      if (v == iso_) touches = true;
      // Infinite and NaN values stay out of the range, which would otherwise give an unusable
      // spread.
      if (std::isfinite(v)) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    }
    // No corner may lie on the level set itself: such values move up a hair.
    // The grid's own values serve unless some must move.
    if (touches) {
      const double spread = hi - lo;
      // The shift scales with the data: values from 0 to 10 with an isovalue of 5 give 1e-8, so a
      // corner at 5 counts as above. Where the finite values are all equal, the size of the
      // isovalue, at least 1, stands in for the spread.
      const double eps = 1e-9 * (spread > 0.0 ? spread : std::max(std::abs(iso_), 1.0));
      shifted_ = grid.values();
      for (double& v : shifted_)
        if (v == iso_) v += eps;
      values_ = shifted_.data();
    }
  }

  TriMesh run() {
    const auto& c = grid_.counts();
    const std::uint64_t nx = c[0], ny = c[1], nz = c[2];
    // An interrupted extraction stops early; its caller discards the result.
    util::InterruptPoll poll(64);
    // Written as k + 1 < nz because the counts are unsigned: nz - 1 would wrap round for an empty
    // axis.
    for (std::uint64_t k = 0; k + 1 < nz; ++k)
      for (std::uint64_t j = 0; j + 1 < ny; ++j) {
        if (poll()) return std::move(mesh_);
        for (std::uint64_t i = 0; i + 1 < nx; ++i) cube(i, j, k);
      }
    return std::move(mesh_);
  }

 private:
  std::uint64_t node(std::uint64_t i, std::uint64_t j, std::uint64_t k) const {
    const auto& c = grid_.counts();
    return i + c[0] * (j + c[1] * k);
  }
  // The inverse of node. With counts (4, 3, 2), node (1, 2, 1) is 1 + 4 * (2 + 3 * 1) = 21, and 21
  // % 4 = 1, 21 / 4 % 3 = 2 and 21 / 12 = 1 give it back.
  P3 position(std::uint64_t n) const {
    const auto& c = grid_.counts();
    const std::uint64_t i = n % c[0], j = (n / c[0]) % c[1], k = n / (c[0] * c[1]);
    const auto& o = grid_.origin();
    const auto& s = grid_.spacing();
    return {o[0] + static_cast<double>(i) * s[0], o[1] + static_cast<double>(j) * s[1],
            o[2] + static_cast<double>(k) * s[2]};
  }

  void cube(std::uint64_t i, std::uint64_t j, std::uint64_t k) {
    std::array<std::uint64_t, 8> nodes;
    for (int c = 0; c < 8; ++c)
      nodes[c] = node(i + (c & 1), j + ((c >> 1) & 1), k + ((c >> 2) & 1));
    for (const auto& tet : kTets) tetra(tet, nodes);
  }

  // The vertex on the lattice edge between corners u and w (u's offset bits
  // are a subset of w's in every tetrahedron, so w is the higher node).
  std::uint32_t edge_vertex(int u, int w, const std::array<std::uint64_t, 8>& nodes) {
    if (u > w) std::swap(u, w);
    const std::uint64_t lo = nodes[u], hi = nodes[w];
    // The lower node and the edge's direction bits (1 to 7) name a lattice edge whichever cube
    // asks. Corners 1 and 3 of one cube, with lower node 10, give 10 * 8 + 2 = 82; the next cube
    // along x sees the same edge as corners 0 and 2 and gets 82 too.
    const std::uint64_t key = lo * 8 + static_cast<std::uint64_t>(u ^ w);
    auto [it, fresh] = edges_.try_emplace(key, 0);
    if (!fresh) return it->second;
    const double vl = values_[lo], vh = values_[hi];
    double t = 0.5;
    // Linear interpolation from the lower node: values 2 and 6 with an isovalue of 3 give t =
    // 0.25. The order of the ends is fixed, so t always runs the same way along an edge.
    if (vh != vl) t = std::clamp((iso_ - vl) / (vh - vl), 0.0, 1.0);
    const P3 a = position(lo), b = position(hi);
    const auto index = static_cast<std::uint32_t>(mesh_.vertices.size() / 3);
    for (int d = 0; d < 3; ++d) mesh_.vertices.push_back(a[d] + t * (b[d] - a[d]));
    it->second = index;
    return index;
  }

  P3 vertex(std::uint32_t v) const {
    return {mesh_.vertices[3 * v], mesh_.vertices[3 * v + 1], mesh_.vertices[3 * v + 2]};
  }

  // Adds a triangle wound so that its normal points along d, swapping two corners where it does
  // not. One without area has no normal to compare and is dropped, though its vertices stay in the
  // mesh, as other triangles may use them.
  void triangle(std::uint32_t p, std::uint32_t q, std::uint32_t r, const P3& d) {
    const P3 a = vertex(p), b = vertex(q), c = vertex(r);
    const P3 u{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const P3 w{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const P3 n{u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]};
    if (n[0] * n[0] + n[1] * n[1] + n[2] * n[2] == 0.0) return;
    if (n[0] * d[0] + n[1] * d[1] + n[2] * d[2] < 0.0) std::swap(q, r);
    mesh_.triangles.insert(mesh_.triangles.end(), {p, q, r});
  }

  void tetra(const int (&tet)[4], const std::array<std::uint64_t, 8>& nodes) {
    std::array<int, 4> above{}, below{};
    int na = 0, nb = 0;
    for (int c : tet) {
      const double v = values_[nodes[c]];
      // One corner without a finite value leaves out the whole tetrahedron, so the surface ends at
      // gaps in the data.
      if (!std::isfinite(v)) return;
      if (v > iso_)
        above[na++] = c;
      else
        below[nb++] = c;
    }
    if (na == 0 || nb == 0) return;
    P3 ca{0, 0, 0}, cb{0, 0, 0};
    for (int s = 0; s < na; ++s) {
      const P3 p = position(nodes[above[s]]);
      for (int d = 0; d < 3; ++d) ca[d] += p[d] / na;
    }
    for (int s = 0; s < nb; ++s) {
      const P3 p = position(nodes[below[s]]);
      for (int d = 0; d < 3; ++d) cb[d] += p[d] / nb;
    }
    // From the mean of the corners above to the mean of those below, hence out of the part that
    // exceeds the isovalue.
    const P3 dir{cb[0] - ca[0], cb[1] - ca[1], cb[2] - ca[2]};
    if (na == 1) {
      const std::uint32_t a = edge_vertex(above[0], below[0], nodes);
      const std::uint32_t b = edge_vertex(above[0], below[1], nodes);
      const std::uint32_t c = edge_vertex(above[0], below[2], nodes);
      triangle(a, b, c, dir);
    } else if (na == 3) {
      const std::uint32_t a = edge_vertex(below[0], above[0], nodes);
      const std::uint32_t b = edge_vertex(below[0], above[1], nodes);
      const std::uint32_t c = edge_vertex(below[0], above[2], nodes);
      triangle(a, b, c, dir);
    } else {
      // Two corners on each side cut four edges. Taken in this order, neighbouring crossings share
      // a corner, so they run round the quadrilateral, and both triangles meet along its diagonal
      // from e00 to e11.
      const std::uint32_t e00 = edge_vertex(above[0], below[0], nodes);
      const std::uint32_t e01 = edge_vertex(above[0], below[1], nodes);
      const std::uint32_t e11 = edge_vertex(above[1], below[1], nodes);
      const std::uint32_t e10 = edge_vertex(above[1], below[0], nodes);
      triangle(e00, e01, e11, dir);
      triangle(e00, e11, e10, dir);
    }
  }

  const ScalarGrid& grid_;
  double iso_;
  // Points into the grid's own values or into shifted_, so the grid must outlive the builder.
  const double* values_;
  std::vector<double> shifted_;
  TriMesh mesh_;
  std::unordered_map<std::uint64_t, std::uint32_t> edges_;
};

}  // namespace

TriMesh marching_tetrahedra(const ScalarGrid& grid, double isovalue) {
  return Builder(grid, isovalue).run();
}

}  // namespace gralven::modeling
