/*
 * Checks a mesh without changing it and reports what it finds as a sorted problem list with
 * totals. Degenerate triangles are reported first and then left out of the later triangle and edge
 * checks. One sorted list of edge uses drives much of the rest: it yields border, non-manifold and
 * winding problems, joins triangles into shells, and serves the fan test around large vertices.
 * The per-triangle flags set in the edge pass decide which shells can be tested for orientation,
 * so that pass must come first. Long stages poll for an interrupt and give up with an error
 * instead of a partial report.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>
#include <tuple>

#include "gralven/core/bvh.h"
#include "gralven/core/mesh.h"
#include "gralven/core/mesh_internal.h"
#include "gralven/core/polled_loop.h"
#include "gralven/core/predicates.h"
#include "gralven/core/sort.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"

namespace gralven::core {

using namespace mesh_detail;

namespace {

// Union-find whose roots are the lowest members.
struct UnionFind {
  // A parent is never larger than its child, which makes each root the lowest member of its set.
  // The shell numbering in validate depends on this.
  std::vector<std::uint32_t> parent;
  explicit UnionFind(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0u); }
  std::uint32_t find(std::uint32_t x) {
    while (parent[x] != x) {
      // Path halving: each visited node is hung on its grandparent, which shortens later searches
      // and leaves the root unchanged.
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  }
  void unite(std::uint32_t a, std::uint32_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    // The higher root goes under the lower one. After unite(5, 2) and unite(5, 7), all three have
    // root 2.
    if (a < b) parent[b] = a;
    else parent[a] = b;
  }
};

// One use of an edge: (key, triangle, local edge), sorted by key and then in
// insertion order (triangle, local edge).
struct EdgeUse {
  std::uint64_t key;
  std::uint32_t tri;
  std::uint8_t local;
};

// Segment q0 -> q1 crosses the triangle p0 p1 p2 strictly inside, away from
// its corners and edges by a small margin. The plane sides are exact.
bool segment_crosses(const Point3& q0, const Point3& q1, const Point3& p0, const Point3& p1,
                     const Point3& p2) {
  // An end at a corner lies on the plane: no strict crossing. Said here, it
  // spares the exact stage of the predicate, which a zero would reach.
  auto at_corner = [&](const Point3& q) { return q == p0 || q == p1 || q == p2; };
  if (at_corner(q0) || at_corner(q1)) return false;
  const double d0 = orient3d(p0, p1, p2, q0);
  const double d1 = orient3d(p0, p1, p2, q1);
  // A product of zero or more means both ends are on the same side, or one lies on the plane, so
  // touching does not count as crossing.
  if (sign_of(d0) * sign_of(d1) >= 0) return false;
  // Linear interpolation to the plane: with d0 = 3 and d1 = -1, the hit is at t = 0.75. The signs
  // differ here, so the divisor is not zero.
  const double t = d0 / (d0 - d1);
  // Written as a negated test so that a NaN also ends in "no crossing".
  if (!(t > 1e-9 && t < 0.999999999)) return false;
  Point3 x;
  for (int k = 0; k < 3; ++k) x[k] = q0[k] + t * (q1[k] - q0[k]);
  const Point3 n = cross(sub(p1, p0), sub(p2, p0));
  // For a point x in the plane, each edge product below is its barycentric weight times dot(n, n).
  // Scaling the margin the same way means every weight must exceed 1e-9, whatever the triangle's
  // size.
  const double margin = 1e-9 * dot(n, n);
  const Point3* ring[3] = {&p0, &p1, &p2};
  for (int k = 0; k < 3; ++k) {
    const Point3& s = *ring[k];
    const Point3& e = *ring[(k + 1) % 3];
    if (!(dot(cross(sub(e, s), sub(x, s)), n) > margin)) return false;
  }
  return true;
}

// Both directions are needed, because one triangle's edge can pierce the other while no edge of
// the other pierces it. Overlapping triangles in one plane are not reported, as the edge ends then
// lie on the plane.
bool triangles_cross(const std::array<Point3, 3>& a, const std::array<Point3, 3>& b) {
  for (int k = 0; k < 3; ++k) {
    if (segment_crosses(a[k], a[(k + 1) % 3], b[0], b[1], b[2])) return true;
  }
  for (int k = 0; k < 3; ++k) {
    if (segment_crosses(b[k], b[(k + 1) % 3], a[0], a[1], a[2])) return true;
  }
  return false;
}

// Counts equal index pairs, which is the number of common corners when neither triangle repeats
// one. It compares indices, not positions, so unwelded copies of a vertex do not count as shared.
int shared_indices(const Triangle& a, const Triangle& b) {
  int n = 0;
  for (std::uint32_t u : a)
    for (std::uint32_t v : b) n += u == v;
  return n;
}

Box3 box_of(const std::array<Point3, 3>& c) {
  Box3 b{c[0], c[0]};
  for (int i = 1; i < 3; ++i) {
    for (int k = 0; k < 3; ++k) {
      b.lo[k] = std::min(b.lo[k], c[i][k]);
      b.hi[k] = std::max(b.hi[k], c[i][k]);
    }
  }
  return b;
}

// Pairs (lower, higher) of ok triangles that cross without sharing an edge;
// "interrupted" when the user asks to stop.
Result<std::vector<std::pair<std::uint32_t, std::uint32_t>>> crossing_pairs(
    const Mesh& mesh, const std::vector<std::uint8_t>& ok) {
  const auto& tris = mesh.triangles();
  // Maps positions in boxes to triangle indices. The tree gets the same list, so its queries hand
  // back triangle indices.
  std::vector<std::uint32_t> ids;
  for (std::size_t t = 0; t < tris.size(); ++t) {
    if (ok[t]) ids.push_back(static_cast<std::uint32_t>(t));
  }
  std::vector<Box3> boxes(ids.size());
  parallel::for_each(ids.size(), [&](std::size_t i) { boxes[i] = box_of(mesh.corners(ids[i])); }, 4096);
  const BoxTree tree(boxes, ids);
  if (util::interrupt_requested()) return std::unexpected(interrupted());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  std::mutex mutex;
  // Lets the first range that sees an interrupt stop the others at their next poll. Relaxed order
  // is enough, as no other data is published through it.
  std::atomic<bool> stopped{false};
  parallel::for_range(ids.size(), 256, [&](std::size_t begin, std::size_t end) {
    // Collected per range so that the mutex is taken at most once per range, not once per hit.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> local;
    for (std::size_t i = begin; i < end; ++i) {
      if ((i - begin) % kPollItems == 0 &&
          (stopped.load(std::memory_order_relaxed) || util::interrupt_requested())) {
        stopped.store(true, std::memory_order_relaxed);
        return;
      }
      const std::uint32_t a = ids[i];
      const auto ca = mesh.corners(a);
      tree.query(boxes[i], [&](std::uint32_t b) {
        // Taking only b > a tests a pair once and leaves out the triangle itself. Two or more
        // shared corners mean a common edge, which is skipped; with one shared corner the pair is
        // still tested.
        if (b <= a || shared_indices(tris[a], tris[b]) > 1) return;
        if (triangles_cross(ca, mesh.corners(b))) local.emplace_back(a, b);
      });
    }
    if (local.empty()) return;
    std::lock_guard lock(mutex);
    pairs.insert(pairs.end(), local.begin(), local.end());
  });
  if (stopped.load()) return std::unexpected(interrupted());
  // Ranges finish in no fixed order, so sorting is what makes the result repeatable.
  std::sort(pairs.begin(), pairs.end());
  return pairs;
}

std::uint64_t count_kind(const std::vector<MeshProblem>& problems, MeshProblemKind kind) {
  return static_cast<std::uint64_t>(std::count_if(
      problems.begin(), problems.end(), [kind](const MeshProblem& p) { return p.kind == kind; }));
}

}  // namespace

// Problems found in the mesh are part of the report, not errors. An error means a bad tolerance,
// an interrupt or a failing helper.
Result<MeshReport> Mesh::validate(double tolerance) const {
  if (!tolerance_ok(tolerance))
    return std::unexpected(Error::geometry("tolerance must be finite and >= 0"));
  const auto& tris = triangles_;
  const std::size_t nt = tris.size();
  std::vector<MeshProblem> problems;

  // Degenerate triangles.
  const auto ok = ok_flags(vertices_, tris);
  for (std::size_t t = 0; t < nt; ++t) {
    if (!ok[t]) problems.push_back({MeshProblemKind::DegenerateFace, std::uint32_t(t), {}, {}, {}});
  }

  // Duplicate triangles: sort (sorted corners, index); the first of each
  // group is the earliest.
  {
    struct FaceKey {
      Triangle corners;
      std::uint32_t tri;
    };
    // Degenerate triangles get a key above every real one and are left out.
    constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    std::vector<FaceKey> keys(nt);
    parallel::for_each(nt, [&](std::size_t t) {
      Triangle s = ok[t] ? tris[t] : Triangle{kNone, kNone, kNone};
      std::sort(s.begin(), s.end());
      keys[t] = {s, static_cast<std::uint32_t>(t)};
    }, 4096);
    parallel_sort(keys, [](const FaceKey& a, const FaceKey& b) {
      return a.corners != b.corners ? a.corners < b.corners : a.tri < b.tri;
    });
    while (!keys.empty() && keys.back().corners[0] == kNone) keys.pop_back();
    // Each repeat points at the earliest triangle of its group, not at the one before it: if 2, 5
    // and 9 are equal, 5 and 9 are both reported against 2.
    for (std::size_t i = 1, first = 0; i < keys.size(); ++i) {
      if (keys[i].corners != keys[first].corners) {
        first = i;
        continue;
      }
      problems.push_back({MeshProblemKind::DuplicateFace, keys[i].tri, {}, {}, keys[first].tri});
    }
  }

  if (util::interrupt_requested()) return std::unexpected(interrupted());

  // Duplicate vertices.
  GRALVEN_ASSIGN_OR_RETURN(const auto rep, weld(vertices_, tolerance));
  for (std::size_t v = 0; v < rep.size(); ++v) {
    // A vertex that represents itself is not a duplicate; the others name their representative.
    if (rep[v] != v) problems.push_back({MeshProblemKind::DuplicateVertex, {}, std::uint32_t(v), {}, rep[v]});
  }

  // Edge map: every use of every edge of the ok triangles, grouped by key.
  // Degenerate triangles get the largest key, which no edge has, and are
  // cut off after sorting.
  constexpr std::uint64_t kNoEdge = std::numeric_limits<std::uint64_t>::max();
  // Sized up front so that each triangle writes its own three slots, without locks.
  std::vector<EdgeUse> uses(3 * nt);
  parallel::for_each(nt, [&](std::size_t t) {
    for (std::uint8_t e = 0; e < 3; ++e) {
      const std::uint64_t key = ok[t] ? edge_key(tris[t][e], tris[t][(e + 1) % 3]) : kNoEdge;
      uses[3 * t + e] = {key, std::uint32_t(t), e};
    }
  }, 4096);
  parallel_sort(uses, [](const EdgeUse& a, const EdgeUse& b) {
    return a.key != b.key ? a.key < b.key : a.tri != b.tri ? a.tri < b.tri : a.local < b.local;
  });
  while (!uses.empty() && uses.back().key == kNoEdge) uses.pop_back();
  if (util::interrupt_requested()) return std::unexpected(interrupted());
  std::vector<std::size_t> group_start;  // edge groups in key order
  for (std::size_t i = 0; i < uses.size(); ++i) {
    if (i == 0 || uses[i].key != uses[i - 1].key) group_start.push_back(i);
  }
  // The closing entry gives the last group an end. Keys A, A, B give 0, 2, 3 and so two edges;
  // with no uses the list is just 0 and there are no edges.
  group_start.push_back(uses.size());
  const std::size_t edges = group_start.size() - 1;

  // Edge pass.
  UnionFind faces(nt);
  std::vector<std::uint8_t> flagged(nt, 0);   // in an inconsistent edge
  std::vector<std::uint8_t> not_two(nt, 0);   // has an edge without exactly two uses
  util::InterruptPoll poll;
  for (std::size_t g = 0; g < edges; ++g) {
    if (poll()) return std::unexpected(interrupted());
    const std::size_t b = group_start[g], e = group_start[g + 1];
    const EdgeUse& first = uses[b];
    // Joins across edges with any number of uses, so triangles meeting at a non-manifold edge
    // still belong to one shell. Meeting only at a vertex does not join them.
    for (std::size_t i = b + 1; i < e; ++i) faces.unite(first.tri, uses[i].tri);
    const std::uint32_t first_vertex = tris[first.tri][first.local];
    // Border and non-manifold edges disqualify all their triangles from the orientation check
    // further down.
    if (e - b != 2) {
      for (std::size_t i = b; i < e; ++i) not_two[uses[i].tri] = 1;
    }
    if (e - b == 1) {
      problems.push_back({MeshProblemKind::BoundaryEdge, first.tri, first_vertex, first.local, {}});
    } else if (e - b == 2) {
      const EdgeUse& second = uses[b + 1];
      // Two uses that start at the same vertex run the same way, which means opposed winding. {0,
      // 1, 2} and {0, 1, 3} both run 0 -> 1 and are reported; {0, 1, 2} and {1, 0, 3} agree.
      if (tris[second.tri][second.local] == first_vertex) {
        flagged[first.tri] = flagged[second.tri] = 1;
        problems.push_back({MeshProblemKind::InconsistentWinding, second.tri, first_vertex,
                            second.local, first.tri});
      }
    } else {
      problems.push_back({MeshProblemKind::NonManifoldEdge, first.tri, first_vertex, first.local, {}});
    }
  }

  // Non-manifold vertices: the triangles around a vertex, joined through
  // the edges at it, must form one fan.
  {
    const std::size_t nv = vertices_.size();
    // Triangles around v occupy around[start[v]] up to around[start[v + 1]]. Counts are stored one
    // slot ahead so that the running sum turns them into starts: {0, 1, 2} and {0, 2, 3} give 0,
    // 2, 3, 5, 6.
    std::vector<std::uint32_t> start(nv + 1, 0);
    for (std::size_t t = 0; t < nt; ++t) {
      if (ok[t]) for (std::uint32_t v : tris[t]) ++start[v + 1];
    }
    for (std::size_t v = 0; v < nv; ++v) start[v + 1] += start[v];
    std::vector<std::uint32_t> around(start[nv]);
    {
      std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
      // Filling in triangle order leaves each vertex's stretch sorted, which the binary search in
      // position requires.
      for (std::size_t t = 0; t < nt; ++t) {
        if (ok[t]) for (std::uint32_t v : tris[t]) around[fill[v]++] = static_cast<std::uint32_t>(t);
      }
    }
    // Lower bound over the edge groups. Callers ask for edges of ok triangles, which all have a
    // group, so the result is an exact match and not just the nearest one.
    auto group_of = [&](std::uint64_t key) -> std::size_t {
      std::size_t lo = 0, hi = edges;
      while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (uses[group_start[mid]].key < key) lo = mid + 1;
        else hi = mid;
      }
      return lo;
    };
    // Fans up to this size are joined by comparing their triangles pairwise
    // (the triangles on edge (v, w) are those of the fan holding w), larger
    // ones through the edge groups.
    constexpr std::uint32_t kSmallFan = 48;
    std::vector<std::uint8_t> pinched(nv, 0);
    std::atomic<bool> stopped{false};
    parallel::for_range(nv, 1024, [&](std::size_t first, std::size_t last) {
      std::vector<std::uint32_t> parent;  // one buffer per range
      for (std::size_t v = first; v < last; ++v) {
        if ((v - first) % kPollItems == 0 &&
            (stopped.load(std::memory_order_relaxed) || util::interrupt_requested())) {
          stopped.store(true, std::memory_order_relaxed);
          return;
        }
        const std::uint32_t b = start[v], e = start[v + 1];
        // A vertex with no triangle or a single one cannot join separate fans.
        if (e - b < 2) continue;
        // A small union-find over positions in this vertex's stretch, not over triangle indices;
        // hence the "- b" in the calls to join.
        parent.resize(e - b);
        std::iota(parent.begin(), parent.end(), 0u);
        auto find = [&](std::uint32_t x) {
          while (parent[x] != x) x = parent[x] = parent[parent[x]];
          return x;
        };
        auto join = [&](std::uint32_t i, std::uint32_t j) {
          const std::uint32_t x = find(i), y = find(j);
          if (x != y) parent[std::max(x, y)] = std::min(x, y);
        };
        auto position = [&](std::uint32_t t) {
          return static_cast<std::uint32_t>(std::lower_bound(around.begin() + b, around.begin() + e, t) -
                                            (around.begin() + b));
        };
        for (std::uint32_t i = b; i < e; ++i) {
          for (std::uint32_t w : tris[around[i]]) {
            if (w == v) continue;
            if (e - b <= kSmallFan) {
              for (std::uint32_t j = b; j < e; ++j) {
                const Triangle& o = tris[around[j]];
                // Both triangles hold v, so a common w means they share the edge (v, w).
                if (o[0] == w || o[1] == w || o[2] == w) join(i - b, j - b);
              }
              continue;
            }
            const std::size_t g = group_of(edge_key(static_cast<std::uint32_t>(v), w));
            for (std::size_t u = group_start[g]; u < group_start[g + 1]; ++u)
              join(i - b, position(uses[u].tri));
          }
        }
        std::uint32_t roots = 0;
        for (std::uint32_t i = 0; i < e - b; ++i) roots += find(i) == i;
        // One root means one fan. With {v, 1, 2}, {v, 2, 3} and {v, 4, 5}, the first two join
        // through 2, the third stays alone, and v is reported.
        pinched[v] = roots > 1;
      }
    });
    if (stopped.load()) return std::unexpected(interrupted());
    for (std::size_t v = 0; v < nv; ++v) {
      if (pinched[v]) problems.push_back({MeshProblemKind::NonManifoldVertex, {}, std::uint32_t(v), {}, {}});
    }
  }

  // Shells, in the order of their lowest triangle.
  std::vector<std::vector<std::uint32_t>> shells;
  {
    // Only the entries of roots are filled in and read.
    std::vector<std::uint32_t> shell_of(nt, 0);
    for (std::size_t t = 0; t < nt; ++t) {
      if (!ok[t]) continue;
      const std::uint32_t root = faces.find(static_cast<std::uint32_t>(t));
      // The root is the lowest triangle of its shell, so going upwards meets it before the other
      // members and its shell exists by the time they look it up.
      if (root == t) {
        shell_of[t] = static_cast<std::uint32_t>(shells.size());
        shells.emplace_back();
      }
      shells[shell_of[root]].push_back(static_cast<std::uint32_t>(t));
    }
  }

  // Orientation of the closed, consistently wound shells.
  {
    // Maps positions in closed, and so in flags, back to shell numbers, since unsuitable shells
    // are skipped.
    std::vector<std::uint32_t> kept;
    std::vector<std::vector<Triangle>> closed;
    for (std::size_t s = 0; s < shells.size(); ++s) {
      const bool good = std::none_of(shells[s].begin(), shells[s].end(), [&](std::uint32_t t) {
        return flagged[t] || not_two[t];
      });
      if (!good) continue;
      kept.push_back(static_cast<std::uint32_t>(s));
      std::vector<Triangle> list;
      list.reserve(shells[s].size());
      for (std::uint32_t t : shells[s]) list.push_back(tris[t]);
      closed.push_back(std::move(list));
    }
    GRALVEN_ASSIGN_OR_RETURN(const auto flags, misoriented(vertices_, closed));
    for (std::size_t k = 0; k < kept.size(); ++k) {
      // The shell is identified by its lowest triangle, which is its first entry.
      if (flags[k]) problems.push_back({MeshProblemKind::InwardShell, shells[kept[k]][0], {}, {}, {}});
    }
  }

  GRALVEN_ASSIGN_OR_RETURN(const auto crossings, crossing_pairs(*this, ok));
  for (const auto& [a, b] : crossings) {
    // Filed under the higher triangle with the lower one as the other, like the duplicate faces
    // above.
    problems.push_back({MeshProblemKind::SelfIntersection, b, {}, {}, a});
  }

  // Absent sorts before present; optionals compare that way already.
  std::stable_sort(problems.begin(), problems.end(), [](const MeshProblem& a, const MeshProblem& b) {
    return std::tie(a.kind, a.face, a.vertex, a.edge, a.other) <
           std::tie(b.kind, b.face, b.vertex, b.edge, b.other);
  });

  MeshReport r;
  r.degenerate_faces = count_kind(problems, MeshProblemKind::DegenerateFace);
  r.duplicate_faces = count_kind(problems, MeshProblemKind::DuplicateFace);
  r.duplicate_vertices = count_kind(problems, MeshProblemKind::DuplicateVertex);
  r.boundary_edges = count_kind(problems, MeshProblemKind::BoundaryEdge);
  r.non_manifold_edges = count_kind(problems, MeshProblemKind::NonManifoldEdge);
  r.non_manifold_vertices = count_kind(problems, MeshProblemKind::NonManifoldVertex);
  r.inconsistent_edges = count_kind(problems, MeshProblemKind::InconsistentWinding);
  r.shells = shells.size();
  r.inward_shells = count_kind(problems, MeshProblemKind::InwardShell);
  r.self_intersections = count_kind(problems, MeshProblemKind::SelfIntersection);
  // The last condition keeps a mesh that is empty or wholly degenerate from counting as closed
  // just because it has no edges to object to. Winding and self-intersections play no part here.
  r.is_closed = r.boundary_edges == 0 && r.non_manifold_edges == 0 &&
                std::any_of(ok.begin(), ok.end(), [](std::uint8_t f) { return f != 0; });
  r.problems = std::move(problems);
  return r;
}

}  // namespace gralven::core
