/*
 * Builds cleaned copies of a mesh and leaves the source object unchanged. Repair works in a fixed
 * order: weld vertices, drop bad triangles, group the rest by edge, make winding agree, orient
 * closed pieces, then compact vertices and carry attribute rows over. Each step relies on the one
 * before, since edges match by vertex index and only consistently wound pieces can be oriented.
 * Hole filling matches edges by index too and does no welding, so coincident but separate vertices
 * look like open borders to it until a repair has merged them.
 */
#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "gralven/core/mesh.h"
#include "gralven/core/mesh_internal.h"
#include "gralven/core/sort.h"
#include "gralven/util/arrow.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"

namespace gralven::core {

using namespace mesh_detail;

namespace {

// Doubles as the visited flag of the winding search: anything but Unvisited has already been
// queued.
enum class Mark : std::uint8_t { Unvisited, Keep, Flip };

// True when the triangle runs p -> q (one of its corner pairs in order).
bool runs(const Triangle& t, std::uint32_t p, std::uint32_t q) {
  return (t[0] == p && t[1] == q) || (t[1] == p && t[2] == q) || (t[2] == p && t[0] == q);
}

}  // namespace

// Stops with an error on a bad tolerance, an interrupt or a failing helper. Surviving triangles
// keep their relative order, and welded corners take the position of their representative vertex,
// not an average.
Result<Mesh> Mesh::repair(double tolerance) const {
  if (!tolerance_ok(tolerance))
    return std::unexpected(Error::geometry("tolerance must be finite and >= 0"));
  GRALVEN_ASSIGN_OR_RETURN(const auto rep, weld(vertices_, tolerance));

  // Remap corners, then drop degenerate triangles and later repeats of a
  // corner set (the first one of each set is kept).
  const std::size_t nt = triangles_.size();
  std::vector<Triangle> remapped(nt);
  // Bytes rather than vector<bool>, whose packed bits could not be written from several threads
  // without a race.
  std::vector<std::uint8_t> alive(nt, 0);
  parallel::for_each(nt, [&](std::size_t i) {
    const Triangle& t = triangles_[i];
    remapped[i] = {rep[t[0]], rep[t[1]], rep[t[2]]};
    // Tested after the remap, so triangles that collapse through welding are caught too: if 9
    // welds to 4, {4, 9, 2} becomes {4, 4, 2} and is dropped.
    alive[i] = !degenerate(vertices_, remapped[i]);
  }, 4096);
  {
    struct FaceKey {
      Triangle corners;
      std::uint32_t tri;
    };
    std::vector<FaceKey> keys;
    for (std::size_t i = 0; i < nt; ++i) {
      if (!alive[i]) continue;
      // Sorting the copy makes the comparison ignore winding and starting corner: {3, 1, 2} and
      // {2, 1, 3} both become {1, 2, 3}. The remapped triangle itself keeps its order.
      Triangle s = remapped[i];
      std::sort(s.begin(), s.end());
      keys.push_back({s, static_cast<std::uint32_t>(i)});
    }
    parallel_sort(keys, [](const FaceKey& a, const FaceKey& b) {
      // The index as tie-break puts the earliest triangle first in each run of equal corners, and
      // that is the one that survives.
      return a.corners != b.corners ? a.corners < b.corners : a.tri < b.tri;
    });
    for (std::size_t i = 1; i < keys.size(); ++i) {
      if (keys[i].corners == keys[i - 1].corners) alive[keys[i].tri] = 0;
    }
  }
  if (util::interrupt_requested()) return std::unexpected(interrupted());
  // Runs in step with kept: entry k is the input index of kept[k]. It later selects the face
  // attribute rows, so the two lists must grow together.
  std::vector<std::uint32_t> kept_faces;
  std::vector<Triangle> kept;
  for (std::size_t i = 0; i < nt; ++i) {
    if (!alive[i]) continue;
    kept_faces.push_back(static_cast<std::uint32_t>(i));
    kept.push_back(remapped[i]);
  }
  const std::size_t nk = kept.size();

  // Edge map: for every (kept triangle, local edge) the triangles of its
  // edge, in increasing order.
  struct Use {
    std::uint64_t key;
    std::uint32_t tri;
    std::uint8_t local;
  };
  std::vector<Use> uses;
  uses.reserve(nk * 3);
  for (std::size_t k = 0; k < nk; ++k) {
    for (std::uint8_t e = 0; e < 3; ++e)
      uses.push_back({edge_key(kept[k][e], kept[k][(e + 1) % 3]), std::uint32_t(k), e});
  }
  // Distinct entries: a triangle uses a key once unless it has two equal
  // corners, which no kept triangle has.
  parallel_sort(uses, [](const Use& a, const Use& b) {
    return a.key != b.key ? a.key < b.key : a.tri != b.tri ? a.tri < b.tri : a.local < b.local;
  });
  if (util::interrupt_requested()) return std::unexpected(interrupted());
  std::vector<std::uint32_t> group_begin, group_end;  // ranges of `uses`
  // Lets the search below go from a triangle's edge to its group without a lookup. Slot 3 * k + e
  // belongs to local edge e of kept triangle k.
  std::vector<std::uint32_t> group_of(nk * 3);        // per (triangle, local edge)
  for (std::size_t i = 0; i < uses.size(); ++i) {
    if (i == 0 || uses[i].key != uses[i - 1].key) {
      group_begin.push_back(static_cast<std::uint32_t>(i));
      group_end.push_back(static_cast<std::uint32_t>(i));
    }
    // The end is exclusive and moves with each use, so a group's size is end minus begin.
    group_end.back() = static_cast<std::uint32_t>(i + 1);
    group_of[std::size_t{uses[i].tri} * 3 + uses[i].local] =
        static_cast<std::uint32_t>(group_begin.size() - 1);
  }

  // Wind every piece like its first triangle, breadth first across edges
  // that exactly two triangles share.
  std::vector<Mark> mark(nk, Mark::Unvisited);
  // Pieces whose edges all have exactly two triangles. Only these are passed on to be turned
  // outward or inward.
  std::vector<std::vector<std::uint32_t>> closed_pieces;
  std::vector<std::uint32_t> queue;
  util::InterruptPoll poll;
  for (std::size_t start = 0; start < nk; ++start) {
    if (poll()) return std::unexpected(interrupted());
    if (mark[start] != Mark::Unvisited) continue;
    mark[start] = Mark::Keep;
    queue.assign(1, static_cast<std::uint32_t>(start));
    bool closed = true;
    // Entries are read by index and not removed, so when the loop ends the queue lists the whole
    // piece and can be stored as it is.
    for (std::size_t head = 0; head < queue.size(); ++head) {
      if (poll()) return std::unexpected(interrupted());
      const std::uint32_t g = queue[head];
      const Triangle& t = kept[g];
      const bool flip = mark[g] == Mark::Flip;
      // The neighbours must agree with the winding this triangle will have, not its stored one,
      // because flips are only recorded in mark at this stage.
      const Triangle w = flip ? Triangle{t[0], t[2], t[1]} : t;
      // Directed edges x->y, y->z, z->x are the local edges 0, 1, 2 when
      // kept and 2, 1, 0 when flipped.
      for (int k = 0; k < 3; ++k) {
        const std::uint32_t p = w[k], q = w[(k + 1) % 3];
        const int local = flip ? 2 - k : k;
        const std::uint32_t grp = group_of[std::size_t{g} * 3 + local];
        // A border edge or one with three or more triangles does not pass winding on. It splits
        // the mesh into separate pieces here and keeps this piece from counting as closed.
        if (group_end[grp] - group_begin[grp] != 2) {
          closed = false;
          continue;
        }
        const Use& first = uses[group_begin[grp]];
        // The group holds two different triangles, so whichever is not g is the neighbour.
        const std::uint32_t h = first.tri != g ? first.tri : uses[group_begin[grp] + 1].tri;
        if (mark[h] != Mark::Unvisited) continue;
        // Neighbours with matching winding run their common edge in opposite directions. If g runs
        // 4 -> 7 and h also runs 4 -> 7, h must be flipped; if h runs 7 -> 4, it stays.
        mark[h] = runs(kept[h], p, q) ? Mark::Flip : Mark::Keep;
        queue.push_back(h);
      }
    }
    if (closed) closed_pieces.push_back(queue);
  }
  // Flips wait until the search is over, because group_of refers to the corner order the triangles
  // had when the edges were collected. They must be done before the shells are copied below.
  for (std::size_t k = 0; k < nk; ++k) {
    if (mark[k] == Mark::Flip) std::swap(kept[k][1], kept[k][2]);
  }

  // Closed pieces outward, cavities inward.
  {
    std::vector<std::vector<Triangle>> shells;
    shells.reserve(closed_pieces.size());
    for (const auto& piece : closed_pieces) {
      std::vector<Triangle> list;
      list.reserve(piece.size());
      for (std::uint32_t k : piece) list.push_back(kept[k]);
      shells.push_back(std::move(list));
    }
    // All closed pieces go into one call, since whether a piece is a cavity depends on the pieces
    // around it. The flags come back in the order of closed_pieces.
    GRALVEN_ASSIGN_OR_RETURN(const auto flags, misoriented(vertices_, shells));
    for (std::size_t s = 0; s < closed_pieces.size(); ++s) {
      if (!flags[s]) continue;
      for (std::uint32_t k : closed_pieces[s]) std::swap(kept[k][1], kept[k][2]);
    }
  }

  // Keep only the vertices in use, in their order.
  std::vector<std::uint32_t> renumber(vertices_.size(), 0);
  std::vector<std::uint8_t> used(vertices_.size(), 0);
  for (const Triangle& t : kept)
    for (std::uint32_t v : t) used[v] = 1;
  std::vector<std::uint32_t> used_vertices;
  std::vector<Point3> new_vertices;
  for (std::size_t v = 0; v < vertices_.size(); ++v) {
    if (!used[v]) continue;
    renumber[v] = static_cast<std::uint32_t>(used_vertices.size());
    used_vertices.push_back(static_cast<std::uint32_t>(v));
    new_vertices.push_back(vertices_[v]);
  }
  for (Triangle& t : kept)
    for (std::uint32_t& v : t) v = renumber[v];

  // Vertices and triangles are moved away here, while used_vertices and kept_faces stay behind to
  // pick the matching attribute rows.
  GRALVEN_ASSIGN_OR_RETURN(Mesh out, Mesh::create(std::move(new_vertices), std::move(kept)));
  GRALVEN_ASSIGN_OR_RETURN(out.vertex_attributes_,
                           util::take_rows(*vertex_attributes_, std::move(used_vertices)));
  GRALVEN_ASSIGN_OR_RETURN(out.face_attributes_,
                           util::take_rows(*face_attributes_, std::move(kept_faces)));
  out.crs_ = crs_;
  out.length_unit_ = length_unit_;
  return out;
}

// Closes each simple border loop with a fan of triangles from its first vertex and adds no
// vertices. Loops that touch at a vertex stay open.
Result<Mesh> Mesh::fill_holes() const {
  const auto ok = ok_flags(vertices_, triangles_);
  // Uses per undirected edge, ignoring degenerate triangles. The count must be complete before the
  // second pass can tell which edges have a single use.
  std::unordered_map<std::uint64_t, std::uint32_t> counts;
  util::InterruptPoll poll;
  for (std::size_t i = 0; i < triangles_.size(); ++i) {
    if (poll()) return std::unexpected(interrupted());
    if (!ok[i]) continue;
    for (int k = 0; k < 3; ++k) ++counts[edge_key(triangles_[i][k], triangles_[i][(k + 1) % 3])];
  }
  // Boundary edges in triangle and edge order, and their successors.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> boundary;
  // Keeps the direction of the owning triangle. More than one successor means several borders
  // leave the same vertex, so the way on is ambiguous.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> next;
  for (std::size_t i = 0; i < triangles_.size(); ++i) {
    if (poll()) return std::unexpected(interrupted());
    if (!ok[i]) continue;
    const Triangle& t = triangles_[i];
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t a = t[k], b = t[(k + 1) % 3];
      if (counts[edge_key(a, b)] != 1) continue;
      boundary.emplace_back(a, b);
      next[a].push_back(b);
    }
  }

  std::vector<Triangle> out_triangles = triangles_;
  std::unordered_set<std::uint32_t> visited;
  std::vector<std::uint32_t> ring;
  for (const auto& [s, unused] : boundary) {
    if (poll()) return std::unexpected(interrupted());
    // Shared by all walks, so a loop is filled once although each of its edges is tried as a
    // start.
    if (!visited.insert(s).second) continue;
    ring.assign(1, s);
    while (true) {
      if (poll()) return std::unexpected(interrupted());
      const auto it = next.find(ring.back());
      if (it == next.end() || it->second.size() != 1) break;  // pinch vertex: stays open
      const std::uint32_t n = it->second[0];
      // Must come before the visited test, which would reject the start vertex and end the walk
      // without filling.
      if (n == s) {
        // A ring of n vertices gives n - 2 triangles, wound against the border so they agree with
        // their neighbours. Ring 5, 6, 7, 8 gives {5, 7, 6} and {5, 8, 7}, whose edge 6 -> 5 meets
        // the border edge 5 -> 6.
        for (std::size_t i = 1; i + 1 < ring.size(); ++i) out_triangles.push_back({ring[0], ring[i + 1], ring[i]});
        break;
      }
      if (!visited.insert(n).second) break;
      if (next.find(n) == next.end()) break;
      ring.push_back(n);
    }
  }

  const std::size_t n_in = triangles_.size();
  const std::size_t n_out = out_triangles.size();
  GRALVEN_ASSIGN_OR_RETURN(Mesh out, Mesh::create(vertices_, std::move(out_triangles)));
  // Vertices are unchanged in number and order, so their attribute rows still fit.
  out.vertex_attributes_ = vertex_attributes_;
  if (face_attributes_->num_columns() == 0) {
    out.face_attributes_ = util::empty(static_cast<std::int64_t>(n_out));
  } else {
    // Input rows in order, then a null row per fan triangle.
    arrow::UInt32Builder builder;
    // UnsafeAppend does no capacity check, so this reservation must succeed before the loop runs;
    // st.ok() in the loop condition guards that.
    auto st = builder.Reserve(static_cast<std::int64_t>(n_out));
    for (std::size_t i = 0; st.ok() && i < n_in; ++i) builder.UnsafeAppend(static_cast<std::uint32_t>(i));
    if (st.ok()) st = builder.AppendNulls(static_cast<std::int64_t>(n_out - n_in));
    std::shared_ptr<arrow::Array> indices;
    if (st.ok()) st = builder.Finish(&indices);
    if (!st.ok()) return std::unexpected(Error::geometry(st.ToString()));
    GRALVEN_ASSIGN_OR_RETURN(out.face_attributes_, util::take_rows_at(*face_attributes_, *indices));
  }
  out.crs_ = crs_;
  out.length_unit_ = length_unit_;
  return out;
}

}  // namespace gralven::core
