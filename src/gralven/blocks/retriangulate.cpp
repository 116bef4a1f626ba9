/*
 * Cuts triangles into smaller ones that follow recorded segments, and supplies the segment
 * clipping and the closedness check. refine first gathers, for the whole side, the segment ends
 * that lie on triangle edges, so that neighbours split a shared edge at the same points; it then
 * hands each affected triangle to triangulate as a ring plus segments. triangulate_plane projects
 * the points, inserts all of them into a Cdt, adds the constraints after that, and floods from
 * outside to choose the triangles to keep. commit then puts the crossing points into the pool and
 * translates the result to pool ids.
 */
#include "gralven/blocks/retriangulate.h"

#include <algorithm>
#include <cmath>
#include <deque>

#include <limits>
#include <optional>
#include <string>
#include <unordered_map>

#include "gralven/core/predicates.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/result.h"

namespace gralven::blocks {

namespace {

using P2 = std::array<double, 2>;
using core::orient2d;

Point3 sub(const Point3& a, const Point3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const Point3& a, const Point3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Point3 cross(const Point3& a, const Point3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
// Needs a non-zero vector: a zero length divides 0 by 0 and gives NaN. In refine a triangle
// without area reaches triangulate_plane that way and comes back as its NAN error.
Point3 normalize(const Point3& a) {
  const double n = std::sqrt(dot(a, a));
  return {a[0] / n, a[1] / n, a[2] / n};
}

// Ids sorted ascending without repeats.
void sort_unique(std::vector<std::uint32_t>& ids) {
  // Short lists, the usual case for one edge or triangle, are insertion sorted in place; both
  // branches leave the ascending order that unique needs to find repeats.
  if (ids.size() <= 20) {
    for (std::size_t i = 1; i < ids.size(); ++i)
      for (std::size_t j = i; j > 0 && ids[j - 1] > ids[j]; --j) std::swap(ids[j - 1], ids[j]);
  } else {
    std::sort(ids.begin(), ids.end());
  }
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// A constrained triangulation inside a large enclosing triangle (vertices 0,
// 1 and 2); the input vertices follow from index 3. Triangles are
// counter-clockwise; n[i] is the neighbour across the edge opposite v[i].
class Cdt {
 public:
  // Slot i of n and c describes the edge opposite v[i], so the edge from v[1] to v[2] is edge 0. A
  // neighbour of -1 means the outer boundary. c marks a constraint and is stored in both triangles
  // of the edge, which must agree.
  struct Tri {
    std::array<std::uint32_t, 3> v;
    std::array<std::int64_t, 3> n;
    std::array<bool, 3> c;
  };

  explicit Cdt(const P2& lo, const P2& hi) {
    const double cx = 0.5 * (lo[0] + hi[0]), cy = 0.5 * (lo[1] + hi[1]);
    // The margin keeps every input point well inside, and the floors keep the triangle from
    // collapsing when all points coincide. For a box from 0 to 10 on both axes the centre is 5, r
    // is 160 + 80 = 240, and the corners are (-475, -235), (485, -235) and (5, 485).
    const double r = 16.0 * std::max({hi[0] - lo[0], hi[1] - lo[1], 1e-300}) +
                     16.0 * std::max({std::abs(cx), std::abs(cy), 1.0});
    pts_ = {P2{cx - 2 * r, cy - r}, P2{cx + 2 * r, cy - r}, P2{cx, cy + 2 * r}};
    vtri_ = {0, 0, 0};
    tris_.push_back({{0, 1, 2}, {-1, -1, -1}, {false, false, false}});
  }

  std::size_t size() const { return pts_.size(); }
  const P2& point(std::uint32_t i) const { return pts_[i]; }
  const std::vector<Tri>& tris() const { return tris_; }

  // The vertex at p (existing when exactly equal).
  std::uint32_t insert(const P2& p) {
    // Walks from the triangle of the previous insertion towards p, crossing an edge whenever p
    // lies strictly to its right. It ends in a triangle that holds p inside or on its border.
    std::int64_t t = last_;
    for (std::size_t steps = 0;; ++steps) {
      const Tri& T = tris_[t];
      bool moved = false;
      for (int k = 0; k < 3; ++k) {
        // The edge tested first changes with each step, so that when p lies beyond two edges the
        // walk does not keep preferring the same exit, which helps it not to circle.
        const int i = (k + static_cast<int>(steps)) % 3;
        const P2& a = pts_[T.v[(i + 1) % 3]];
        const P2& b = pts_[T.v[(i + 2) % 3]];
        if (orient2d(a, b, p) < 0 && T.n[i] >= 0) {
          t = T.n[i];
          moved = true;
          break;
        }
      }
      if (!moved) break;
    }
    last_ = t;
    // A copy, because the splits below resize tris_ and overwrite this slot.
    const Tri T = tris_[t];
    int zero = -1, zeros = 0;
    for (int i = 0; i < 3; ++i) {
      if (pts_[T.v[i]] == p) return T.v[i];
      if (orient2d(pts_[T.v[(i + 1) % 3]], pts_[T.v[(i + 2) % 3]], p) == 0) zero = i, ++zeros;
    }
    const auto id = static_cast<std::uint32_t>(pts_.size());
    pts_.push_back(p);
    // The entry must exist before the split, since touch() writes vtri_ for the new vertex.
    vtri_.push_back(t);
    // Exactly one zero orientation puts p on the inside of an edge, so both triangles beside it
    // have to be split; splitting only t would leave a triangle without area.
    if (zeros == 1 && T.n[zero] >= 0) {
      split_edge(t, zero, id);
    } else {
      split_triangle(t, id);
    }
    return id;
  }

  // Makes a-b a chain of constraint edges, splitting crossed constraints.
  void constrain(std::uint32_t a0, std::uint32_t b0) {
    // Used as a stack of segments still to be made. A segment that meets a vertex or a constraint
    // is replaced by its parts, and each part starts again from the top.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> work{{a0, b0}};
    std::size_t guard = 0;
    while (!work.empty() && ++guard < 100000) {
      auto [a, b] = work.back();
      work.pop_back();
      // Parts can shrink to nothing when a rounded crossing point equals an existing vertex,
      // because insert then returns that vertex.
      if (a == b) continue;
      std::int64_t t;
      int i;
      if (find_edge(a, b, t, i)) {
        set_constraint(t, i, true);
        continue;
      }
      // The triangle at a that the segment leaves through, or a vertex on it.
      std::vector<std::pair<std::uint32_t, std::uint32_t>> crossed;
      // Stays b unless the segment runs exactly through another vertex, which then becomes the end
      // of the first part.
      std::uint32_t stop = b;
      bool split = false;
      const P2 pa = pts_[a], pb = pts_[b];
      {
        std::int64_t s = vtri_[a];
        std::int64_t start = -1;
        std::uint32_t x = 0, y = 0;
        // Turns counter-clockwise through the triangles at a until one has x to the right of a-b
        // and y to the left, so that the segment leaves through x-y. A collinear vertex counts
        // only when it lies ahead of a, not behind it.
        for (std::size_t turn = 0; turn < tris_.size() + 3; ++turn) {
          const Tri& S = tris_[s];
          const int ia = index_of(S, a);
          x = S.v[(ia + 1) % 3];
          y = S.v[(ia + 2) % 3];
          const double ox = orient2d(pa, pb, pts_[x]);
          const double oy = orient2d(pa, pb, pts_[y]);
          if (ox == 0 && forward(pa, pb, pts_[x])) { stop = x; break; }
          if (oy == 0 && forward(pa, pb, pts_[y])) { stop = y; break; }
          if (ox < 0 && oy > 0) { start = s; break; }
          s = S.n[(ia + 1) % 3];
        }
        if (stop != b) {
          work.push_back({stop, b});
          work.push_back({a, stop});
          continue;
        }
        if (start < 0) continue;  // cannot happen with exact predicates
        // Walk to b, collecting the crossed edges.
        std::int64_t cur = start;
        // Keeps x on the right and y on the left of the segment. The far vertex z of the next
        // triangle replaces whichever is on its side, so x-y is again the edge being crossed.
        // Edges are recorded by their vertices because triangle indices go stale once flips begin.
        for (std::size_t steps = 0; steps < tris_.size() + 3; ++steps) {
          const Tri& C = tris_[cur];
          const int e = edge_between(C, x, y);
          crossed.push_back({x, y});
          if (C.c[e]) split = true;
          const std::int64_t nxt = C.n[e];
          const Tri& N = tris_[nxt];
          const int jx = index_of(N, x), jy = index_of(N, y);
          // The three corner indices add up to 3, so 3 - jx - jy is the remaining corner: for 0
          // and 2 it is 1. The same arithmetic is used throughout the class.
          const std::uint32_t z = N.v[3 - jx - jy];
          if (z == b) break;
          const double oz = orient2d(pa, pb, pts_[z]);
          if (oz == 0) { stop = z; break; }
          if (oz < 0) x = z; else y = z;
          cur = nxt;
        }
      }
      // Handled before a collinear stop and before flipping: the flips below clear the flag of the
      // edge they turn, so no constraint may be among the crossed edges by then.
      if (split) {
        // Split the first crossed constraint at the crossing point.
        for (auto [x, y] : crossed) {
          std::int64_t ct = 0;
          int ci = 0;
          find_edge(x, y, ct, ci);
          if (!tris_[ct].c[ci]) continue;
          // The mark comes off first so that insert may flip this edge if the rounded crossing
          // lies slightly beside it. The two halves, x-k and k-y, are queued below and become
          // constraints again.
          set_constraint(ct, ci, false);
          const P2 px = pts_[x], py = pts_[y];
          const double d1 = orient2d(pa, pb, px), d2 = orient2d(pa, pb, py);
          // The orientations grow linearly along x-y, so their ratio locates the crossing. With d1
          // = -2 and d2 = 6, s = -2 / -8 = 0.25, a quarter of the way from x to y.
          const double s = d1 / (d1 - d2);
          const P2 q{px[0] + s * (py[0] - px[0]), px[1] + s * (py[1] - px[1])};
          const std::uint32_t k = insert(q);
          work.push_back({b, k});
          work.push_back({k, a});
          work.push_back({k, y});
          work.push_back({x, k});
          // Only the first crossed constraint is split here; any further one is met again when the
          // part from k to b is processed.
          break;
        }
        continue;
      }
      if (stop != b) {
        work.push_back({stop, b});
        work.push_back({a, stop});
        continue;
      }
      // Flip the crossed edges away.
      std::deque<std::pair<std::uint32_t, std::uint32_t>> queue(crossed.begin(), crossed.end());
      std::size_t flips = 0;
      // Bounds the loop, since edges that cannot be flipped yet are put back. Three crossed edges
      // allow 64 * 4 * 4 = 1024 attempts.
      const std::size_t limit = 64 * (queue.size() + 1) * (queue.size() + 1);
      while (!queue.empty() && flips++ < limit) {
        auto [x, y] = queue.front();
        queue.pop_front();
        std::int64_t et;
        int ei;
        if (!find_edge(x, y, et, ei)) continue;
        const Tri& E = tris_[et];
        const std::uint32_t p = E.v[ei];
        const Tri& F = tris_[E.n[ei]];
        const int jx = index_of(F, x), jy = index_of(F, y);
        const std::uint32_t q = F.v[3 - jx - jy];
        // A diagonal can only be turned in a strictly convex quadrilateral. Otherwise the edge
        // goes to the back of the queue, as flips of its neighbours may make the shape convex.
        if (!(convex(p, q, x, y))) {
          queue.push_back({x, y});
          continue;
        }
        flip(et, ei);
        const double op = orient2d(pa, pb, pts_[p]), oq = orient2d(pa, pb, pts_[q]);
        // The new diagonal still crosses the segment only if its ends lie strictly on opposite
        // sides and neither is a or b; then it has to be flipped in its turn.
        if (p != a && p != b && q != a && q != b && ((op > 0 && oq < 0) || (op < 0 && oq > 0)))
          queue.push_back({p, q});
      }
      if (find_edge(a, b, t, i)) set_constraint(t, i, true);
    }
  }

  // Turns around a starting from vtri_[a] and, when found, sets t and i so that edge i of triangle
  // t joins a and b. It gives up at the outer boundary or after a full turn, leaving t and i
  // untouched.
  bool find_edge(std::uint32_t a, std::uint32_t b, std::int64_t& t, int& i) const {
    std::int64_t s = vtri_[a];
    for (std::size_t turn = 0; turn < tris_.size() + 3; ++turn) {
      const Tri& S = tris_[s];
      const int ia = index_of(S, a);
      if (S.v[(ia + 1) % 3] == b) { t = s; i = (ia + 2) % 3; return true; }
      if (S.v[(ia + 2) % 3] == b) { t = s; i = (ia + 1) % 3; return true; }
      s = S.n[(ia + 1) % 3];
      if (s < 0 || s == vtri_[a]) break;
    }
    return false;
  }

 private:
  // Answers 2 for a vertex that is not in T as well, so callers must know it belongs there or
  // check the corner afterwards, as legalize does.
  static int index_of(const Tri& T, std::uint32_t v) { return T.v[0] == v ? 0 : T.v[1] == v ? 1 : 2; }
  static int edge_between(const Tri& T, std::uint32_t x, std::uint32_t y) {
    return 3 - index_of(T, x) - index_of(T, y);
  }
  // Tells, for a point collinear with a-b, whether it lies on b's side of a.
  static bool forward(const P2& a, const P2& b, const P2& p) {
    return (p[0] - a[0]) * (b[0] - a[0]) + (p[1] - a[1]) * (b[1] - a[1]) > 0;
  }
  // The quadrilateral p x q y (diagonal x-y) is strictly convex.
  bool convex(std::uint32_t p, std::uint32_t q, std::uint32_t x, std::uint32_t y) const {
    const double ox = orient2d(pts_[p], pts_[q], pts_[x]);
    const double oy = orient2d(pts_[p], pts_[q], pts_[y]);
    return (ox > 0 && oy < 0) || (ox < 0 && oy > 0);
  }

  // Writes the flag on both sides of the edge, since later walks may read it from either triangle.
  void set_constraint(std::int64_t t, int i, bool on) {
    tris_[t].c[i] = on;
    const std::int64_t u = tris_[t].n[i];
    if (u < 0) return;
    for (int j = 0; j < 3; ++j)
      if (tris_[u].n[j] == t) tris_[u].c[j] = on;
  }
  // Makes u point back at new_t after an edge has changed owner. Every split and flip must do this
  // for each outer edge that moves to another slot, or the walks would enter the wrong triangle.
  void relink(std::int64_t u, std::int64_t old_t, std::int64_t new_t) {
    if (u < 0) return;
    for (int j = 0; j < 3; ++j)
      if (tris_[u].n[j] == old_t) { tris_[u].n[j] = new_t; return; }
  }
  // Keeps the rule that vtri_[v] names a triangle containing v; find_edge and constrain start
  // their turns from it.
  void touch(std::int64_t t) {
    for (std::uint32_t v : tris_[t].v) vtri_[v] = t;
  }

  void split_triangle(std::int64_t t, std::uint32_t p) {
    const Tri T = tris_[t];
    const std::int64_t ids[3] = {t, static_cast<std::int64_t>(tris_.size()),
                                 static_cast<std::int64_t>(tris_.size() + 1)};
    tris_.resize(tris_.size() + 2);
    // Piece k takes outer edge k and has p as its last corner, so its edge 2 is the old outer edge
    // with its old neighbour and flag. The two new inner edges are free.
    for (int k = 0; k < 3; ++k) {
      Tri& N = tris_[ids[k]];
      N.v = {T.v[(k + 1) % 3], T.v[(k + 2) % 3], p};
      N.n = {ids[(k + 1) % 3], ids[(k + 2) % 3], T.n[k]};
      N.c = {false, false, T.c[k]};
    }
    // Piece 0 stays in slot t, so the neighbour across edge 0 already points to the right place.
    for (int k = 1; k < 3; ++k) relink(T.n[k], t, ids[k]);
    for (int k = 0; k < 3; ++k) touch(ids[k]);
    std::vector<std::pair<std::int64_t, int>> stack;
    for (int k = 0; k < 3; ++k) stack.push_back({ids[k], 2});
    legalize(stack, p);
  }

  void split_edge(std::int64_t t, int i, std::uint32_t p) {
    // t = (r, a, b) with r opposite the edge a-b; u = (s, b, a).
    const Tri T = tris_[t];
    const std::int64_t u = T.n[i];
    const Tri U = tris_[u];
    const std::uint32_t r = T.v[i], a = T.v[(i + 1) % 3], b = T.v[(i + 2) % 3];
    const int j = 3 - index_of(U, a) - index_of(U, b);
    const std::uint32_t s = U.v[j];
    const bool c = T.c[i];
    const std::int64_t t2 = static_cast<std::int64_t>(tris_.size());
    const std::int64_t u2 = t2 + 1;
    tris_.resize(tris_.size() + 2);
    // Neighbours: across r-a and b-r of t, across a-s and s-b of u.
    const std::int64_t n_ra = T.n[(i + 2) % 3], n_br = T.n[(i + 1) % 3];
    const bool c_ra = T.c[(i + 2) % 3], c_br = T.c[(i + 1) % 3];
    const int ua = index_of(U, a), ub = index_of(U, b);
    const std::int64_t n_as = U.n[ub], n_sb = U.n[ua];
    const bool c_as = U.c[ub], c_sb = U.c[ua];
    // t = (r, a, p), t2 = (r, p, b), u = (s, p, a), u2 = (s, b, p).
    tris_[t] = {{r, a, p}, {u, t2, n_ra}, {c, false, c_ra}};
    tris_[t2] = {{r, p, b}, {u2, n_br, t}, {c, c_br, false}};
    tris_[u] = {{s, p, a}, {t, n_as, u2}, {c, c_as, false}};
    tris_[u2] = {{s, b, p}, {t2, u, n_sb}, {c, false, c_sb}};
    relink(n_br, t, t2);
    relink(n_sb, u, u2);
    for (std::int64_t k : {t, t2, u, u2}) touch(k);
    std::vector<std::pair<std::int64_t, int>> stack{{t, 0}, {t2, 0}, {u, 0}, {u2, 0}};
    legalize(stack, p);
  }

  // Flips edge i of t with its neighbour; the new diagonal joins t's
  // opposite vertex and the neighbour's.
  void flip(std::int64_t t, int i) {
    const Tri T = tris_[t];
    const std::int64_t u = T.n[i];
    const Tri U = tris_[u];
    const std::uint32_t p = T.v[i], a = T.v[(i + 1) % 3], b = T.v[(i + 2) % 3];
    const int ja = index_of(U, a), jb = index_of(U, b);
    const int j = 3 - ja - jb;
    const std::uint32_t q = U.v[j];
    const std::int64_t n_bp = T.n[(i + 1) % 3], n_pa = T.n[(i + 2) % 3];
    const bool c_bp = T.c[(i + 1) % 3], c_pa = T.c[(i + 2) % 3];
    const std::int64_t n_aq = U.n[jb], n_qb = U.n[ja];
    const bool c_aq = U.c[jb], c_qb = U.c[ja];
    // The two triangles keep their slots, so indices held elsewhere remain valid. The new diagonal
    // p-q is unconstrained, hence callers flip only edges without a constraint. Edges a-q and b-p
    // change slot and are relinked below.
    tris_[t] = {{p, a, q}, {n_aq, u, n_pa}, {c_aq, false, c_pa}};
    tris_[u] = {{p, q, b}, {n_qb, n_bp, t}, {c_qb, c_bp, false}};
    relink(n_aq, u, t);
    relink(n_bp, t, u);
    touch(t);
    touch(u);
  }

  // Whether d lies inside the circle through a, b, c, which must be counter-clockwise. This is a
  // plain double determinant, unlike orient2d, so it has to exceed a small fraction of the size of
  // its terms. Four corners of a square give 0 and count as outside, which avoids flipping ties
  // back and forth.
  bool in_circle(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) const {
    const P2 &pa = pts_[a], &pb = pts_[b], &pc = pts_[c], &pd = pts_[d];
    const double adx = pa[0] - pd[0], ady = pa[1] - pd[1];
    const double bdx = pb[0] - pd[0], bdy = pb[1] - pd[1];
    const double cdx = pc[0] - pd[0], cdy = pc[1] - pd[1];
    const double det = (adx * adx + ady * ady) * (bdx * cdy - cdx * bdy) +
                       (bdx * bdx + bdy * bdy) * (cdx * ady - adx * cdy) +
                       (cdx * cdx + cdy * cdy) * (adx * bdy - bdx * ady);
    const double mag = (adx * adx + ady * ady) * (std::abs(bdx * cdy) + std::abs(cdx * bdy)) +
                       (bdx * bdx + bdy * bdy) * (std::abs(cdx * ady) + std::abs(adx * cdy)) +
                       (cdx * cdx + cdy * cdy) * (std::abs(adx * bdy) + std::abs(bdx * ady));
    return det > 1e-12 * mag;
  }

  // Restores the empty-circle property around p, never flipping a
  // constraint. The stack holds triangles around p (with a hint of p's corner);
  // the edge opposite p is the one tested.
  void legalize(std::vector<std::pair<std::int64_t, int>>& stack, std::uint32_t p) {
    std::size_t guard = 0;
    while (!stack.empty() && ++guard < 1000000) {
      auto [t, k] = stack.back();
      stack.pop_back();
      const Tri& T = tris_[t];
      // The corner given on the stack can be wrong: split_edge pushes 0 for all four triangles
      // though p is not their first corner, and later flips can rearrange a slot. Entries whose
      // triangle no longer holds p are dropped.
      if (T.v[k] != p) {
        const int kk = index_of(T, p);
        if (T.v[kk] != p) continue;
        k = kk;
      }
      const std::int64_t u = T.n[k];
      if (u < 0 || T.c[k]) continue;
      const Tri& U = tris_[u];
      const std::uint32_t a = T.v[(k + 1) % 3], b = T.v[(k + 2) % 3];
      const std::uint32_t q = U.v[3 - index_of(U, a) - index_of(U, b)];
      if (!in_circle(p, a, b, q) || !convex(p, q, a, b)) continue;
      flip(t, k);
      // t = (p, a, q), u = (p, q, b): their edges away from p.
      stack.push_back({t, 0});
      stack.push_back({u, 0});
    }
  }

  // The enclosing corners come first, and vertices are only appended, so a vertex id stays valid.
  std::vector<P2> pts_;
  // Parallel to pts_: one triangle, whichever was touched last, that contains the vertex.
  std::vector<std::int64_t> vtri_;
  // Slots are reused by splits and flips and never removed, so an index always names a live
  // triangle.
  std::vector<Tri> tris_;
  // Start of the next walk. Any valid triangle would do; the last one makes runs of nearby points
  // quick to locate.
  std::int64_t last_ = 0;
};

}  // namespace

namespace {

// A triangulation whose new points have not joined the pool yet: the kept
// triangles by triangulation vertex, the pool ids of the vertices given
// (after the three enclosing ones), and where the points that crossing
// constraints added lie.
struct Planar {
  // Indexed by triangulation vertex. The points of `added` take the ids that follow its last
  // entry, so its length marks where they begin.
  std::vector<std::uint32_t> to_pool;
  std::vector<Point3> added;
  std::vector<std::array<std::uint32_t, 3>> kept;
};

// The triangulation of triangulate(), reading the pool only; commit() then
// adds the new points.
BlockResult<Planar> triangulate_plane(const Point3& o, const Point3& u, const Point3& v,
                                      const std::vector<Edge2>& constraints,
                                      const std::vector<std::uint32_t>& points, const Pool& pool,
                                      bool even_odd) {
  // The input ids in insertion order, and their plane coordinates.
  std::vector<std::uint32_t> order;
  order.reserve(2 * constraints.size() + points.size());
  for (auto [a, b] : constraints) {
    order.push_back(a);
    order.push_back(b);
  }
  order.insert(order.end(), points.begin(), points.end());
  std::vector<P2> xy(order.size());
  P2 lo{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  P2 hi{-lo[0], -lo[1]};
  for (std::size_t k = 0; k < order.size(); ++k) {
    const Point3 d = sub(pool.vertices[order[k]], o);
    xy[k] = {dot(d, u), dot(d, v)};
    for (int a = 0; a < 2; ++a) {
      const double c = xy[k][a];
      // NaN needs its own test, as it would pass every comparison below. Infinities are caught by
      // the upper limit, and an exact zero is allowed.
      if (std::isnan(c)) return std::unexpected(BlockModelError::invalid_mesh("triangulation failed: NAN"));
      if (std::abs(c) > 3.2138760885179806e60)
        return std::unexpected(BlockModelError::invalid_mesh("triangulation failed: TooLarge"));
      if (c != 0 && std::abs(c) < 1.793662034335766e-43)
        return std::unexpected(BlockModelError::invalid_mesh("triangulation failed: TooSmall"));
      lo[a] = std::min(lo[a], c);
      hi[a] = std::max(hi[a], c);
    }
  }
  // Must come before the Cdt, because without points lo and hi are still infinite.
  if (order.empty()) return Planar{};
  Cdt cdt(lo, hi);
  std::vector<std::uint32_t> to_pool{0, 0, 0};  // the enclosing vertices first
  std::unordered_map<std::uint32_t, std::uint32_t> to_cdt;
  // A cap over a long cut inserts many points and constraints, each of
  // which may walk far.
  util::InterruptPoll poll(256);
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (poll()) return std::unexpected(BlockModelError::interrupted());
    // Ring corners appear in two constraints each, so most ids come up more than once.
    if (to_cdt.contains(order[k])) continue;
    const std::uint32_t idx = cdt.insert(xy[k]);
    // Vertices and to_pool grow in step, so an index equal to its size is new. A smaller one means
    // another pool id has exactly the same plane coordinates; both ids then map to one vertex and
    // the first id is used in the output. All inputs go in before any constraint, as crossing
    // points would break this step.
    if (idx == to_pool.size()) to_pool.push_back(order[k]);
    to_cdt[order[k]] = idx;
  }
  for (auto [a, b] : constraints) {
    if (poll()) return std::unexpected(BlockModelError::interrupted());
    const std::uint32_t ia = to_cdt[a], ib = to_cdt[b];
    if (ia != ib) cdt.constrain(ia, ib);
  }
  Planar out;
  // Whatever lies past the input vertices was made by crossing constraints. It is lifted back to
  // space as o + p[0] * u + p[1] * v, which undoes the projection when u and v are orthogonal unit
  // vectors.
  for (std::size_t k = to_pool.size(); k < cdt.size(); ++k) {
    const P2& p = cdt.point(static_cast<std::uint32_t>(k));
    out.added.push_back({o[0] + p[0] * u[0] + p[1] * v[0], o[1] + p[0] * u[1] + p[1] * v[1],
                         o[2] + p[0] * u[2] + p[1] * v[2]});
  }
  // Flood from the enclosing triangles: a constraint stops the flood, or
  // with even-odd filling flips the parity.
  const auto& tris = cdt.tris();
  auto outer = [&](std::size_t t) { return tris[t].v[0] < 3 || tris[t].v[1] < 3 || tris[t].v[2] < 3; };
  // 2 means not reached. Otherwise the label is 0 or 1, the parity of the constraints crossed on
  // the way in.
  std::vector<std::uint8_t> label(tris.size(), 2);
  std::vector<std::pair<std::size_t, std::uint8_t>> stack;
  for (std::size_t f = 0; f < tris.size(); ++f) {
    if (outer(f)) continue;
    for (int e = 0; e < 3; ++e) {
      const std::int64_t g = tris[f].n[e];
      if (g >= 0 && outer(static_cast<std::size_t>(g))) {
        const std::uint8_t c = tris[f].c[e] ? 1 : 0;
        if (even_odd || c == 0) stack.push_back({f, c});
      }
    }
  }
  // Depth first, the last seed first.
  while (!stack.empty()) {
    auto [f, l] = stack.back();
    stack.pop_back();
    if (label[f] != 2) continue;
    label[f] = l;
    for (int e = 0; e < 3; ++e) {
      const std::int64_t g = tris[f].n[e];
      if (g < 0 || outer(static_cast<std::size_t>(g)) || label[g] != 2) continue;
      const std::uint8_t c = tris[f].c[e] ? 1 : 0;
      if (even_odd || c == 0) stack.push_back({static_cast<std::size_t>(g), static_cast<std::uint8_t>(l ^ c)});
    }
  }
  for (std::size_t f = 0; f < tris.size(); ++f) {
    if (outer(f)) continue;
    // For a square ring inside a larger one, even-odd labels the band 1 and the inner square 1 ^ 1
    // = 0, so the inner square is left out. Without even-odd the flood enters neither, both stay 2
    // and both are kept.
    if (even_odd ? label[f] != 1 : label[f] != 2) continue;
    out.kept.push_back(tris[f].v);
  }
  out.to_pool = std::move(to_pool);
  return out;
}

// The triangles of `plane` in pool ids: its new points join the pool in
// order, and triangles they weld shut are dropped.
std::vector<std::array<std::uint32_t, 3>> commit(Planar plane, Pool& pool) {
  std::vector<std::uint32_t>& to_pool = plane.to_pool;
  // The order matters because `kept` names these points by position: with 3 enclosing and 4 input
  // vertices, the first crossing point is vertex 7 and its pool id must land in to_pool[7].
  for (const Point3& p : plane.added) to_pool.push_back(pool.add(p));
  std::vector<std::array<std::uint32_t, 3>> out;
  out.reserve(plane.kept.size());
  for (const auto& k : plane.kept) {
    const std::array<std::uint32_t, 3> t{to_pool[k[0]], to_pool[k[1]], to_pool[k[2]]};
    if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) continue;
    out.push_back(t);
  }
  return out;
}

}  // namespace

BlockResult<std::vector<std::array<std::uint32_t, 3>>> triangulate(
    const Point3& o, const Point3& u, const Point3& v, const std::vector<Edge2>& constraints,
    const std::vector<std::uint32_t>& points, Pool& pool, bool even_odd) {
  // An error or an interrupt returns here, before commit, and leaves the pool as it was.
  GRALVEN_ASSIGN_OR_RETURN(Planar plane, triangulate_plane(o, u, v, constraints, points, pool, even_odd));
  return commit(std::move(plane), pool);
}

BlockResult<std::vector<Piece>> refine(const Side& side, Pool& pool) {
  const double eps = pool.cell;
  struct EdgeHash {
    std::size_t operator()(const Edge2& e) const noexcept {
      // Packs both ids into 64 bits, so different edges give different keys: (1, 2) becomes
      // 4294967298.
      return std::hash<std::uint64_t>()((static_cast<std::uint64_t>(e.first) << 32) | e.second);
    }
  };
  // Keyed by the smaller id first, so the two triangles of an edge share one list whichever way
  // each runs along it. This is what keeps the split surface free of gaps along the edge.
  std::unordered_map<Edge2, std::vector<std::uint32_t>, EdgeHash> edge_points;
  std::vector<std::vector<std::uint32_t>> inner(side.triangles.size());
  for (std::size_t i = 0; i < side.triangles.size(); ++i) {
    if (side.segments[i].empty()) continue;
    const auto& c = side.triangles[i];
    const auto P = side.corners(pool, i);
    for (auto [sa, sb] : side.segments[i]) {
      for (std::uint32_t w : {sa, sb}) {
        if (w == c[0] || w == c[1] || w == c[2]) continue;
        const Point3& W = pool.vertices[w];
        int best = -1;
        double best_d = 0.0;
        for (int k = 0; k < 3; ++k) {
          const Point3& A = P[k];
          const Point3 e = sub(P[(k + 1) % 3], A);
          // Position of the foot of W along the edge, 0 at A and 1 at the next corner. For an edge
          // from (0,0,0) to (4,0,0) and W at x = 1 it is 4 / 16 = 0.25. The negated test below
          // also skips a zero-length edge, whose t is NaN.
          const double t = dot(sub(W, A), e) / dot(e, e);
          if (!(t > 0 && t < 1)) continue;
          const Point3 f{A[0] + t * e[0], A[1] + t * e[1], A[2] + t * e[2]};
          const Point3 d = sub(W, f);
          const double dist = std::sqrt(dot(d, d));
          // Among the edges within eps the nearest wins, so a point close to a corner is put on
          // one edge only.
          if (dist <= eps && (best < 0 || dist < best_d)) best = k, best_d = dist;
        }
        if (best >= 0) {
          const std::uint32_t x = c[best], y = c[(best + 1) % 3];
          edge_points[{std::min(x, y), std::max(x, y)}].push_back(w);
        } else {
          inner[i].push_back(w);
        }
      }
    }
  }
  // The same point can arrive from several segments and from both triangles of an edge.
  for (auto& [e, ids] : edge_points) sort_unique(ids);
  for (auto& ids : inner) sort_unique(ids);
  // The ends of the edges that got points: an edge whose ends are not both
  // marked has none, which spares most triangles their three map probes.
  std::vector<std::uint8_t> edge_end(pool.vertices.size(), 0);
  for (const auto& [e, ids] : edge_points) edge_end[e.first] = edge_end[e.second] = 1;

  std::vector<Piece> pieces;
  pieces.reserve(side.triangles.size());
  util::InterruptPoll poll(256);
  for (std::size_t i = 0; i < side.triangles.size(); ++i) {
    if (poll()) return std::unexpected(BlockModelError::interrupted());
    const auto& c = side.triangles[i];
    const auto t = static_cast<std::uint32_t>(i);
    if (c[0] == c[1] || c[1] == c[2] || c[0] == c[2]) continue;
    // Points into edge_points, which is not changed any more during this loop.
    const std::vector<std::uint32_t>* on_edge[3];
    bool any = !side.segments[i].empty();
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t x = c[k], y = c[(k + 1) % 3];
      on_edge[k] = nullptr;
      if (!edge_end[x] || !edge_end[y]) continue;
      auto it = edge_points.find({std::min(x, y), std::max(x, y)});
      if (it != edge_points.end()) on_edge[k] = &it->second;
      any = any || on_edge[k];
    }
    // Neither segments nor edge points: the triangle passes through whole, still paired with its
    // index t.
    if (!any) {
      pieces.push_back({t, c});
      continue;
    }
    const auto P = side.corners(pool, i);
    std::vector<std::uint32_t> ring;
    for (int k = 0; k < 3; ++k) {
      ring.push_back(c[k]);
      if (!on_edge[k]) continue;
      const Point3 e = sub(P[(k + 1) % 3], P[k]);
      std::vector<std::pair<double, std::uint32_t>> along;
      // Sorted for each triangle anew, because the neighbour runs along the edge the other way.
      // The unscaled dot product is enough for ordering.
      for (std::uint32_t w : *on_edge[k]) along.push_back({dot(sub(pool.vertices[w], P[k]), e), w});
      std::stable_sort(along.begin(), along.end(),
                       [](const auto& x, const auto& y) { return x.first < y.first; });
      for (auto& [s, w] : along) ring.push_back(w);
    }
    std::vector<Edge2> constraints;
    // The ring closes on itself: corners 7, 8, 9 with point 20 on the first edge give 7-20, 20-8,
    // 8-9 and 9-7. Points within eps of the edge bend the ring slightly, in the same way for both
    // neighbours.
    for (std::size_t q = 0; q < ring.size(); ++q) constraints.push_back({ring[q], ring[(q + 1) % ring.size()]});
    constraints.insert(constraints.end(), side.segments[i].begin(), side.segments[i].end());
    const Point3 n = normalize(cross(sub(P[1], P[0]), sub(P[2], P[0])));
    // Picks an axis that is not the dominant one of n, so the cross product stays well away from
    // zero. Since v = n x u, the frame u, v, n is right-handed and the pieces keep the orientation
    // of the triangle. For n = (0,0,1): e = (1,0,0), u = (0,-1,0), v = (1,0,0).
    Point3 e{0, 0, 1};
    if (std::abs(n[2]) >= std::max(std::abs(n[0]), std::abs(n[1]))) e = {1, 0, 0};
    else if (std::abs(n[1]) < std::abs(n[0])) e = {0, 1, 0};
    const Point3 u = normalize(cross(e, n));
    const Point3 v = cross(n, u);
    GRALVEN_ASSIGN_OR_RETURN(auto tris, triangulate(P[0], u, v, constraints, inner[i], pool, false));
    for (const auto& tri : tris) pieces.push_back({t, tri});
  }
  return pieces;
}

std::optional<std::pair<Point3, Point3>> clip(const Point3& p, const Point3& q, const Point3& t0,
                                              const Point3& t1, const Point3& t2) {
  const Point3 n = cross(sub(t1, t0), sub(t2, t0));
  // Drops the coordinate in which the normal is largest, so the projected triangle keeps as much
  // area as possible.
  int k = 0;
  if (std::abs(n[2]) >= std::max(std::abs(n[0]), std::abs(n[1]))) k = 2;
  else if (std::abs(n[1]) >= std::abs(n[0])) k = 1;
  const int i0 = (k + 1) % 3, i1 = (k + 2) % 3;
  auto pr = [&](const Point3& x) { return P2{x[i0], x[i1]}; };
  const P2 a = pr(t0), b = pr(t1), c = pr(t2), pp = pr(p), qq = pr(q);
  // The projection may turn the triangle clockwise; sigma makes the inside positive for all three
  // edges.
  const double sigma = orient2d(a, b, c) < 0 ? -1.0 : 1.0;
  // The part still inside, as fractions of p-q; each edge can only narrow it.
  double s = 0.0, e = 1.0;
  const P2* edges[3][2] = {{&a, &b}, {&b, &c}, {&c, &a}};
  for (auto& ed : edges) {
    const double dp = sigma * orient2d(*ed[0], *ed[1], pp);
    const double dq = sigma * orient2d(*ed[0], *ed[1], qq);
    if (dp >= 0 && dq >= 0) continue;
    // With dp = 3 and dq = -1 the segment leaves at 3 / 4 = 0.75 and e drops to that; with the
    // signs swapped it enters and s rises instead. Both ends outside the same edge means nothing
    // remains.
    if (dp >= 0) e = std::min(e, dp / (dp - dq));
    else if (dq >= 0) s = std::max(s, dp / (dp - dq));
    else return std::nullopt;
  }
  // Also turns away a segment that only touches the triangle at a single point.
  if (!(s < e)) return std::nullopt;
  const Point3 d = sub(q, p);
  return std::pair{Point3{p[0] + s * d[0], p[1] + s * d[1], p[2] + s * d[2]},
                   Point3{p[0] + e * d[0], p[1] + e * d[1], p[2] + e * d[2]}};
}

BlockResult<void> check_closed(const core::Mesh& mesh, std::string_view name) {
  if (mesh.triangles().empty() || mesh.is_closed()) return {};
  // Runs only for a mesh already known not to be closed, to tell the two causes apart: boundary
  // edges mean it is open, and without them the remaining cause is an edge where it meets itself.
  auto report = mesh.validate(0.0);
  if (!report) return std::unexpected(BlockModelError(std::move(report).error()));
  if (report->boundary_edges > 0)
    return std::unexpected(BlockModelError::invalid_mesh("the " + std::string(name) +
        " came out open, which happens when an input crosses itself or the meshes meet "
        "within rounding of each other; check them with validate"));
  return std::unexpected(BlockModelError::invalid_mesh(
      "the " + std::string(name) + " meets itself along an edge, so it is not a solid"));
}

}  // namespace gralven::blocks
