/*
 * Builds triangle meshes whose coordinates and indices have been checked, and supplies the
 * measures, welding and orientation tests that work on them. The factory checks the input, counts
 * how often each edge is used and stores the results as the boundary count and closed flag; the
 * volume relies on that flag. Operations that change attributes or coordinates work on a copy and
 * carry those stored facts along without recounting. Solid angles add up to winding numbers, which
 * decide whether one shell lies inside another and so which way it should be wound. The geometry
 * functions index vertices without a range check, so indices must be valid before they are called.
 */
#include "gralven/core/mesh.h"

#include <arrow/record_batch.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <unordered_map>

#include "gralven/core/crs.h"
#include "gralven/core/finite.h"
#include "gralven/core/mesh_internal.h"
#include "gralven/core/polled_loop.h"
#include "gralven/core/sort.h"
#include "gralven/core/units.h"
#include "gralven/util/arrow.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"

namespace gralven::core {

using namespace mesh_detail;

namespace mesh_detail {

// Holds one byte per triangle, 1 when it is not degenerate. Bytes rather than packed bits let
// parallel iterations write neighbouring entries without sharing a memory location. Indices must
// already be in range, because the test reads the vertices.
std::vector<std::uint8_t> ok_flags(std::span<const Point3> vertices,
                                   std::span<const Triangle> triangles) {
  std::vector<std::uint8_t> ok(triangles.size());
  parallel::for_each(
      triangles.size(), [&](std::size_t t) { ok[t] = !degenerate(vertices, triangles[t]); }, 4096);
  return ok;
}

void sort_u64(std::vector<std::uint64_t>& keys) {
  parallel_sort(keys, [](std::uint64_t a, std::uint64_t b) { return a < b; });
}

// NaN fails the first comparison and infinity fails the second.
bool tolerance_ok(double tolerance) { return tolerance >= 0.0 && std::isfinite(tolerance); }

}  // namespace mesh_detail

Result<Mesh> Mesh::create(std::vector<Point3> vertices, std::vector<Triangle> triangles) {
  const std::size_t nv = vertices.size(), nt = triangles.size();
  const bool finite = parallel::fold(
      nv, true,
      [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
          const Point3& p = vertices[i];
          if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) return false;
        }
        return true;
      },
      [](bool a, bool b) { return a && b; }, 1 << 14);
  if (!finite) return std::unexpected(Error::geometry("mesh vertices must be finite"));
  // Must come before the degeneracy test and the edge count, which both use these indices to
  // address arrays.
  const bool inside = parallel::fold(
      nt, true,
      [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) {
          const Triangle& t = triangles[i];
          if (t[0] >= nv || t[1] >= nv || t[2] >= nv) return false;
        }
        return true;
      },
      [](bool a, bool b) { return a && b; }, 1 << 14);
  if (!inside) return std::unexpected(Error::geometry("triangle index outside the vertices"));

  // Edge multiplicities without sorting every edge key: the edges of the
  // sound triangles are bucketed by their lower vertex (a counting sort), and
  // only each vertex's few upper ends are sorted.
  const auto ok = ok_flags(vertices, triangles);
  constexpr std::size_t kGrain = 1 << 14;
  // Entry v first counts the edges whose lower vertex is v. The extra last entry stays 0 here and
  // becomes the end of the last bucket after the summation below.
  std::vector<std::uint64_t> start(nv + 1, 0);
  parallel::for_range(nt, kGrain, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      if (!ok[i]) continue;
      const Triangle& t = triangles[i];
      // Triangles in different chunks can share a lower vertex, so the increments are atomic.
      // Relaxed order is enough because only the totals matter.
      for (int k = 0; k < 3; ++k)
        std::atomic_ref<std::uint64_t>(start[std::min(t[k], t[(k + 1) % 3])]).fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::uint64_t edges = 0;
  // Turns counts into bucket offsets: the exchange stores the running total and returns the old
  // count, which is then added. The single triangle (0, 1, 2) has counts {2, 1, 0, 0}, which
  // become {0, 2, 3, 3} with edges = 3.
  for (std::size_t v = 0; v <= nv; ++v) edges += std::exchange(start[v], edges);
  // Each counted triangle contributed exactly three edges.
  const std::size_t counted = edges / 3;
  std::vector<std::uint32_t> upper(edges);
  {
    // The fill advances a copy, because start must keep the bucket bounds for the tally.
    std::vector<std::uint64_t> cursor(start.begin(), start.end() - 1);
    parallel::for_range(nt, kGrain, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        if (!ok[i]) continue;
        const Triangle& t = triangles[i];
        for (int k = 0; k < 3; ++k) {
          const std::uint32_t a = t[k], b = t[(k + 1) % 3];
          // The atomic increment reserves a slot of its own for each edge. The order within a
          // bucket depends on thread timing, which does no harm since each bucket is sorted before
          // it is read.
          const std::uint64_t at =
              std::atomic_ref<std::uint64_t>(cursor[std::min(a, b)]).fetch_add(1, std::memory_order_relaxed);
          upper[at] = std::max(a, b);
        }
      }
    });
  }
  struct Tally {
    std::uint64_t boundary = 0;
    bool all_two = true;
  };
  // Buckets do not overlap, so chunks of vertices can sort their parts of the array in place at
  // the same time.
  const Tally tally = parallel::fold(
      nv, Tally{},
      [&](std::size_t lo, std::size_t hi) {
        Tally out;
        for (std::size_t v = lo; v < hi; ++v) {
          const auto first = upper.begin() + static_cast<std::ptrdiff_t>(start[v]);
          const auto last = upper.begin() + static_cast<std::ptrdiff_t>(start[v + 1]);
          std::sort(first, last);
          // The length of a run of equal upper ends is the number of triangles on that edge. A
          // bucket {4, 4, 7} has one edge used twice and one used once, so it adds 1 to boundary
          // and clears all_two.
          for (auto i = first; i != last;) {
            auto j = i;
            while (j != last && *j == *i) ++j;
            if (j - i == 1) ++out.boundary;
            if (j - i != 2) out.all_two = false;
            i = j;
          }
        }
        return out;
      },
      [](Tally a, Tally b) { return Tally{a.boundary + b.boundary, a.all_two && b.all_two}; }, 1 << 12);
  const std::uint64_t boundary = tally.boundary;
  const bool all_two = tally.all_two;

  Mesh m;
  // Empty tables still carry row counts that match the mesh. The triangle count is read before the
  // vector is moved away below.
  m.vertex_attributes_ = util::empty(static_cast<std::int64_t>(nv));
  m.face_attributes_ = util::empty(static_cast<std::int64_t>(triangles.size()));
  m.vertices_ = std::move(vertices);
  m.triangles_ = std::move(triangles);
  m.boundary_edges_ = boundary;
  // With no counted triangle all_two is still true, so the count check keeps an empty mesh from
  // passing as closed.
  m.is_closed_ = counted > 0 && all_two;
  return m;
}

// Both pointers must be non-null, since their row counts are read at once.
Result<Mesh> Mesh::with_attributes(std::shared_ptr<arrow::RecordBatch> vertex,
                                   std::shared_ptr<arrow::RecordBatch> face) const {
  if (static_cast<std::uint64_t>(vertex->num_rows()) != vertices_.size())
    return std::unexpected(Error::row_count(vertices_.size(), vertex->num_rows()));
  if (static_cast<std::uint64_t>(face->num_rows()) != triangles_.size())
    return std::unexpected(Error::row_count(triangles_.size(), face->num_rows()));
  Mesh m = *this;
  m.vertex_attributes_ = std::move(vertex);
  m.face_attributes_ = std::move(face);
  return m;
}

Result<Mesh> Mesh::with_face_column(const std::string& name,
                                    std::shared_ptr<arrow::Array> column) const {
  GRALVEN_ASSIGN_OR_RETURN(auto batch, util::set_column(*face_attributes_, name, std::move(column)));
  Mesh m = *this;
  m.face_attributes_ = std::move(batch);
  return m;
}

Result<Mesh> Mesh::with_vertex_column(const std::string& name,
                                      std::shared_ptr<arrow::Array> column) const {
  GRALVEN_ASSIGN_OR_RETURN(auto batch,
                           util::set_column(*vertex_attributes_, name, std::move(column)));
  Mesh m = *this;
  m.vertex_attributes_ = std::move(batch);
  return m;
}

double Mesh::area() const {
  // Negative zero is the exact identity of floating-point addition, so a mesh without triangles
  // returns -0.0.
  double sum = -0.0;
  for (std::size_t t = 0; t < triangles_.size(); ++t) {
    const auto c = corners(t);
    sum += 0.5 * norm(cross(sub(c[1], c[0]), sub(c[2], c[0])));
  }
  return sum;
}

// A closed mesh has at least one triangle, so vertex 0 exists. Measuring from a mesh vertex
// instead of the origin keeps the products small when coordinates are large. The closed flag
// counts edge uses and ignores winding, so a mesh wound inward gives a negative volume.
Result<double> Mesh::volume() const {
  if (!is_closed_) return std::unexpected(Error::geometry("volume needs a closed mesh"));
  return volume6(vertices_, triangles_, vertices_[0]) / 6.0;
}

std::optional<std::pair<Point3, Point3>> Mesh::bounds() const {
  if (vertices_.empty()) return std::nullopt;
  Point3 lo = vertices_[0], hi = vertices_[0];
  for (const Point3& p : vertices_) {
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], p[k]);
      hi[k] = std::max(hi[k], p[k]);
    }
  }
  return std::pair{lo, hi};
}

Result<Mesh> Mesh::to_length_unit(std::string_view unit,
                                  std::optional<std::string_view> crs) const {
  GRALVEN_ASSIGN_OR_RETURN(auto r, units::rescale(length_unit_, crs_, unit, crs));
  Mesh out = *this;
  for (Point3& p : out.vertices_)
    for (double& v : p) v *= r.factor;
  // A finite coordinate can overflow when multiplied, so the scaled vertices are compared with the
  // untouched originals before the copy gets its new unit.
  GRALVEN_TRY(check_finite_result(vertices_, out.vertices_, kOwnAxis, kUnitChange));
  out.crs_ = std::move(r.crs);
  out.length_unit_ = std::string(unit);
  return out;
}

Result<Mesh> Mesh::to_crs(std::string_view target) const {
  Mesh out = *this;
  // Converts the vertices of the copy in place; on an error the copy is dropped and this mesh
  // stays as it was.
  GRALVEN_ASSIGN_OR_RETURN(auto r, crs::reproject(crs_, length_unit_, target, out.vertices_));
  out.crs_ = std::move(r.crs);
  out.length_unit_ = std::move(r.length_unit);
  return out;
}

bool degenerate(std::span<const Point3> vertices, const Triangle& t) {
  if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) return true;
  const Point3 e1 = sub(vertices[t[1]], vertices[t[0]]);
  const Point3 e2 = sub(vertices[t[2]], vertices[t[0]]);
  // Compares the sine at the first corner with 1e-10 without dividing, so a zero-length edge gives
  // 0 >= 0 and counts as degenerate. Edges (1, 0, 0) and (1, 1e-11, 0) have a cross product of
  // length 1e-11, below 1e-10, and are degenerate too. Both sides scale with the edge lengths, so
  // the size of the triangle hardly matters.
  return norm(e2) * (norm(e1) * 1e-10) >= norm(cross(e1, e2));
}

double volume6(std::span<const Point3> vertices, std::span<const Triangle> triangles,
               const Point3& o) {
  double sum = -0.0;
  for (const Triangle& t : triangles) {
    const Point3 a = sub(vertices[t[0]], o), b = sub(vertices[t[1]], o), c = sub(vertices[t[2]], o);
    // Each term is six times the signed volume of the tetrahedron from o to the triangle. Corners
    // (1, 0, 0), (0, 1, 0), (0, 0, 1) seen from the origin give 1, a volume of 1/6.
    sum += dot(a, cross(b, c));
  }
  return sum;
}

double signed_solid_angle(const Point3& a, const Point3& b, const Point3& c) {
  const double la = norm(a), lb = norm(b), lc = norm(c);
  const double num = dot(a, cross(b, c));
  const double den = la * lb * lc + dot(a, b) * lc + dot(a, c) * lb + dot(b, c) * la;
  // The quotient num / den is the tangent of half the angle; atan2 also handles a negative den,
  // where the angle exceeds half the sphere. Three unit axis vectors give num = den = 1 and so
  // pi/2, an eighth of the sphere. With the viewpoint on a corner both terms are zero and the
  // triangle adds nothing.
  return 2.0 * std::atan2(num, den);
}

namespace {

// Gives about 1 or -1 inside a closed, consistently wound shell and about 0 outside. The result is
// empty only when poll is set and an interrupt is seen.
std::optional<double> winding_sum(std::span<const Point3> vertices,
                                  std::span<const Triangle> triangles, const Point3& point,
                                  bool poll) {
  double sum = -0.0;
  util::InterruptPoll tick;
  for (const Triangle& t : triangles) {
    if (poll && tick()) return std::nullopt;
    sum += signed_solid_angle(sub(vertices[t[0]], point), sub(vertices[t[1]], point),
                              sub(vertices[t[2]], point));
  }
  return sum / 12.566370614359172;
}

}  // namespace

double winding_number(std::span<const Point3> vertices, std::span<const Triangle> triangles,
                      const Point3& point) {
  // Without polling the sum always has a value, so the dereference is valid.
  return *winding_sum(vertices, triangles, point, false);
}

std::optional<double> polled_winding_number(std::span<const Point3> vertices,
                                            std::span<const Triangle> triangles,
                                            const Point3& point) {
  return winding_sum(vertices, triangles, point, true);
}

bool encloses(std::span<const Point3> vertices, std::span<const Triangle> triangles,
              const Point3& point) {
  // The absolute value accepts shells wound either way, and 0.5 leaves equal room for rounding
  // around 0 and 1.
  return std::fabs(winding_number(vertices, triangles, point)) > 0.5;
}

namespace {

using CellKey = std::array<std::int64_t, 3>;

struct CellHash {
  std::size_t operator()(const CellKey& k) const {
    std::uint64_t h = 0x9e3779b97f4a7c15ull;
    for (std::int64_t v : k) {
      // Mixing in the previous hash makes the order of the coordinates count, so (1, 2, 3) and (3,
      // 2, 1) normally differ. Unsigned arithmetic may wrap freely.
      h ^= static_cast<std::uint64_t>(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    }
    return static_cast<std::size_t>(h);
  }
};

// Converting a double outside the int64 range is undefined, so it is clamped first. The upper test
// uses >= because 2^63 is a double but not an int64, while -2^63 is both and passes through. A
// quotient can reach infinity when the tolerance is tiny.
std::int64_t saturate(double q) {
  if (std::isnan(q)) return 0;
  if (q >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (q < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(q);
}

}  // namespace

namespace {

// Tolerance 0: a vertex merges into the first vertex with the same
// coordinates (+0.0 and -0.0 alike), which is what the grid search below
// finds; sorting the coordinates finds it in parallel. A NaN coordinate
// matches nothing.
std::vector<std::uint32_t> weld_exact(std::span<const Point3> vertices) {
  struct Key {
    std::array<std::uint64_t, 3> bits;
    std::uint32_t index;
  };
  const std::size_t n = vertices.size();
  std::vector<Key> keys(n);
  std::vector<std::uint32_t> rep(n);
  parallel::for_each(n, [&](std::size_t i) {
    Key& k = keys[i];
    // Adding +0.0 turns -0.0 into +0.0, so both zeros get the same bits.
    for (int c = 0; c < 3; ++c) k.bits[c] = std::bit_cast<std::uint64_t>(vertices[i][c] + 0.0);
    k.index = static_cast<std::uint32_t>(i);
    rep[i] = static_cast<std::uint32_t>(i);
  }, 4096);
  // Bit order is not numeric order for negative numbers, but only grouping equal keys matters. The
  // index as second key puts the earliest vertex first in its run, and that one becomes the
  // representative.
  parallel_sort(keys, [](const Key& a, const Key& b) {
    return a.bits != b.bits ? a.bits < b.bits : a.index < b.index;
  });
  std::size_t first = 0;  // start of the run of equal keys
  for (std::size_t i = 1; i < n; ++i) {
    if (keys[i].bits != keys[first].bits) {
      first = i;
      continue;
    }
    const Point3& p = vertices[keys[i].index];
    // NaNs with identical bits also land in one run, so they are excluded here and keep their own
    // index.
    if (!std::isnan(p[0]) && !std::isnan(p[1]) && !std::isnan(p[2])) rep[keys[i].index] = keys[first].index;
  }
  return rep;
}

}  // namespace

Result<std::vector<std::uint32_t>> weld(std::span<const Point3> vertices, double tolerance) {
  // Also keeps a zero tolerance away from the division below.
  if (!(tolerance > 0.0)) return weld_exact(vertices);
  std::vector<std::uint32_t> rep(vertices.size());
  std::unordered_map<CellKey, std::vector<std::uint32_t>, CellHash> grid;
  util::InterruptPoll poll;
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    if (poll()) return std::unexpected(interrupted());
    const Point3& p = vertices[i];
    CellKey key;
    // Cells are as wide as the tolerance, so points within it lie at most one cell apart on each
    // axis. With tolerance 0.5, x = 1.2 falls in cell 2 and x = 0.9 in cell 1.
    for (int k = 0; k < 3; ++k) key[k] = saturate(std::floor(p[k] / tolerance));
    std::uint32_t best = std::numeric_limits<std::uint32_t>::max();
    // Lowers best to the smallest matching representative over all probed cells; the first match
    // in a list ends that list's search on the next step.
    auto probe = [&](const CellKey& cell) {
      auto it = grid.find(cell);
      if (it == grid.end()) return;
      for (std::uint32_t r : it->second) {
        if (r >= best) break;  // lists are increasing
        const Point3 d = sub(vertices[r], p);
        if (tolerance >= std::sqrt(dot(d, d))) best = r;
      }
    };
    if (!grid.empty()) {
      for (std::int64_t dx = -1; dx <= 1; ++dx)
        for (std::int64_t dy = -1; dy <= 1; ++dy)
          for (std::int64_t dz = -1; dz <= 1; ++dz) {
            // Clamped keys can sit at the int64 limits, where a signed addition would overflow. A
            // wrapped key may name a far-off cell, but the distance test still decides on its
            // entries.
            auto wrap = [](std::int64_t a, std::int64_t b) {
              return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) +
                                               static_cast<std::uint64_t>(b));
            };
            probe({wrap(key[0], dx), wrap(key[1], dy), wrap(key[2], dz)});
          }
    }
    if (best != std::numeric_limits<std::uint32_t>::max()) {
      rep[i] = best;
    } else {
      // Only vertices that represent themselves enter the grid, so merges cannot chain. With
      // tolerance 1, x = 0, 0.9, 1.8 gives {0, 0, 2}: the third is near the second but 1.8 from
      // the first. Appending in index order keeps each cell's list increasing.
      rep[i] = static_cast<std::uint32_t>(i);
      grid[key].push_back(static_cast<std::uint32_t>(i));
    }
  }
  return rep;
}

Result<std::vector<bool>> misoriented(std::span<const Point3> vertices,
                                      const std::vector<std::vector<Triangle>>& shells) {
  // How many shells use each vertex (each shell once).
  std::vector<std::uint32_t> uses(vertices.size(), 0);
  // Remembers the last shell that touched each vertex, so several triangles of one shell count as
  // a single use.
  std::vector<std::uint32_t> seen(vertices.size(), std::numeric_limits<std::uint32_t>::max());
  for (std::size_t s = 0; s < shells.size(); ++s) {
    for (const Triangle& t : shells[s]) {
      for (std::uint32_t v : t) {
        if (seen[v] != s) {
          seen[v] = static_cast<std::uint32_t>(s);
          ++uses[v];
        }
      }
    }
  }
  // Bytes give each shell its own memory location to write, unlike the packed bits of the returned
  // vector.
  std::vector<std::uint8_t> flags(shells.size(), 0);
  const bool whole = for_each_polled(shells.size(), [&](std::size_t i) {
    const auto& shell = shells[i];
    // An empty shell has no vertex to test and keeps its flag at 0.
    if (shell.empty()) return true;
    // Prefers a vertex that no other shell uses, because a shared vertex lies on the other shell's
    // surface, where the winding number need not be near 0 or 1. The first corner serves when
    // there is none.
    std::uint32_t test = shell[0][0];
    bool found = false;
    for (const Triangle& t : shell) {
      for (std::uint32_t v : t) {
        if (uses[v] == 1) {
          test = v;
          found = true;
          break;
        }
      }
      if (found) break;
    }
    const Point3& p = vertices[test];
    std::size_t depth = 0;
    for (std::size_t j = 0; j < shells.size(); ++j) {
      if (j == i) continue;
      const std::optional<double> w = polled_winding_number(vertices, shells[j], p);
      if (!w) return false;
      // The absolute value makes the depth independent of how the enclosing shells are wound.
      if (std::fabs(*w) > 0.5) ++depth;
    }
    const bool positive = volume6(vertices, shell, p) > 0.0;
    // Even depth calls for positive volume and odd depth for the opposite. A cavity in a solid has
    // depth 1, so negative volume leaves its flag at 0, while a body inside that cavity has depth
    // 2 and must be positive again. Zero volume is flagged only at even depth.
    flags[i] = (depth % 2 == 0) ? !positive : positive;
    return true;
  }, 1);
  // An interrupted loop leaves some flags unset, so none are returned.
  if (!whole) return std::unexpected(interrupted());
  return std::vector<bool>(flags.begin(), flags.end());
}

std::string_view name(MeshProblemKind kind) {
  switch (kind) {
    case MeshProblemKind::DegenerateFace: return "degenerate_face";
    case MeshProblemKind::DuplicateFace: return "duplicate_face";
    case MeshProblemKind::DuplicateVertex: return "duplicate_vertex";
    case MeshProblemKind::BoundaryEdge: return "boundary_edge";
    case MeshProblemKind::NonManifoldEdge: return "non_manifold_edge";
    case MeshProblemKind::NonManifoldVertex: return "non_manifold_vertex";
    case MeshProblemKind::InconsistentWinding: return "inconsistent_winding";
    case MeshProblemKind::InwardShell: return "inward_shell";
    case MeshProblemKind::SelfIntersection: return "self_intersection";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

}  // namespace gralven::core
