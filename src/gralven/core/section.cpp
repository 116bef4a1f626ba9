/*
 * Cuts a triangle mesh with parallel planes and returns the cut lines with the attributes of the
 * faces they cross. For each offset, section fills the signed vertex distances; pieces turns them
 * into one crossing per cut triangle, chains links the crossings through shared edges, and runs
 * splits the chains where face columns change. Points are computed last, from edge keys, so the
 * linking compares vertex indices and needs no tolerance.
 */
#include "gralven/core/section.h"

#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <algorithm>
#include <cmath>

#include "gralven/core/mesh_internal.h"
#include "gralven/util/arrow.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"

namespace gralven::core {

namespace section_steps {

namespace {

EdgeKey key(std::uint32_t a, std::uint32_t b) { return a < b ? EdgeKey{a, b} : EdgeKey{b, a}; }

// Edge key -> piece positions, in increasing position.
class EdgeIndex {
 public:
  EdgeIndex(const std::vector<Piece>& pieces, bool by_entry) {
    entries_.reserve(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i)
      entries_.push_back({by_entry ? pieces[i].entry : pieces[i].exit, static_cast<std::uint32_t>(i)});
    std::sort(entries_.begin(), entries_.end());
  }
  // The first position in the list of `k` that is not yet visited.
  std::optional<std::uint32_t> first_unvisited(const EdgeKey& k,
                                               const std::vector<std::uint8_t>& visited) const {
    // Entries are sorted by key and then position, so position 0 gives the lower bound of k's
    // group and the scan meets lower positions first.
    auto it = std::lower_bound(entries_.begin(), entries_.end(), std::pair{k, std::uint32_t{0}});
    for (; it != entries_.end() && it->first == k; ++it) {
      if (!visited[it->second]) return it->second;
    }
    return std::nullopt;
  }

 private:
  std::vector<std::pair<EdgeKey, std::uint32_t>> entries_;
};

}  // namespace

std::vector<Piece> pieces(std::span<const Triangle> triangles, std::span<const double> distances) {
  std::vector<Piece> out;
  for (std::size_t i = 0; i < triangles.size(); ++i) {
    const Triangle& t = triangles[i];
    std::optional<EdgeKey> entry, exit;
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t a = t[k], b = t[(k + 1) % 3];
      // Zero counts as upper, so a triangle with corners on both sides has exactly one
      // upper-to-lower edge and one lower-to-upper edge. Distances 1, -1, 0 give entry across
      // corners 0 and 1, and exit across 1 and 2; the edge from 2 to 0 stays upper.
      const bool up_a = distances[a] >= 0.0, up_b = distances[b] >= 0.0;
      if (up_a && !up_b) entry = key(a, b);
      if (!up_a && up_b) exit = key(a, b);
    }
    if (entry && exit) out.push_back({*entry, *exit, static_cast<std::uint32_t>(i)});
  }
  return out;
}

std::vector<Chain> chains(const std::vector<Piece>& pieces) {
  const EdgeIndex by_entry(pieces, true), by_exit(pieces, false);
  std::vector<std::uint8_t> visited(pieces.size(), 0);
  std::vector<Chain> out;
  for (std::size_t s = 0; s < pieces.size(); ++s) {
    if (visited[s]) continue;
    visited[s] = 1;
    std::vector<std::uint32_t> forward{static_cast<std::uint32_t>(s)};
    // Neighbours with the same winding run along their shared edge in opposite directions, so
    // one's exit is the other's entry. Marking pieces as visited ends the walk on a ring.
    while (auto next = by_entry.first_unvisited(pieces[forward.back()].exit, visited)) {
      visited[*next] = 1;
      forward.push_back(*next);
    }
    Chain chain;
    chain.closed = pieces[s].entry == pieces[forward.back()].exit;
    std::vector<std::uint32_t> backward;
    // An open chain may have started in its middle, so the part before s is collected in reverse
    // and put in front.
    if (!chain.closed) {
      EdgeKey e = pieces[s].entry;
      while (auto prev = by_exit.first_unvisited(e, visited)) {
        visited[*prev] = 1;
        backward.push_back(*prev);
        e = pieces[*prev].entry;
      }
    }
    for (auto it = backward.rbegin(); it != backward.rend(); ++it) chain.pieces.push_back(pieces[*it]);
    for (std::uint32_t i : forward) chain.pieces.push_back(pieces[i]);
    out.push_back(std::move(chain));
  }
  return out;
}

std::vector<Chain> runs(const Chain& chain,
                        const std::function<bool(std::uint32_t, std::uint32_t)>& same_values) {
  const auto& p = chain.pieces;
  const std::size_t m = p.size();
  std::vector<std::size_t> breaks;
  if (same_values) {
    for (std::size_t k = 1; k < m; ++k) {
      if (!same_values(p[k - 1].face, p[k].face)) breaks.push_back(k);
    }
  }
  if (breaks.empty()) return {chain};
  std::vector<Piece> order = p;
  if (chain.closed && same_values(p[m - 1].face, p[0].face)) {
    // Join the stretch across the chain's start.
    const std::size_t b = breaks.front();
    // With face values A A B B A the breaks are 2 and 4. Rotating by 2 gives B B A A A, the
    // remaining break becomes 2, and the runs are B B and A A A.
    breaks.erase(breaks.begin());
    std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(b), order.end());
    for (auto& k : breaks) k -= b;
  }
  std::vector<Chain> out;
  std::size_t begin = 0;
  breaks.push_back(m);
  for (std::size_t end : breaks) {
    // closed stays false: a part of a split ring is an open line.
    Chain run;
    run.pieces.assign(order.begin() + static_cast<std::ptrdiff_t>(begin),
                      order.begin() + static_cast<std::ptrdiff_t>(end));
    out.push_back(std::move(run));
    begin = end;
  }
  return out;
}

}  // namespace section_steps

Result<SectionLines> section(const Mesh& mesh, const Point3& origin, const Point3& normal,
                             std::span<const double> offsets) {
  using namespace section_steps;
  const double length2 = (normal[0] * normal[0] + normal[1] * normal[1]) + normal[2] * normal[2];
  const double length = std::sqrt(length2);
  // The negated comparison also rejects a NaN normal.
  if (!(length2 > 0.0) || !std::isfinite(length) || !std::isfinite(origin[0]) ||
      !std::isfinite(origin[1]) || !std::isfinite(origin[2]))
    return std::unexpected(Error::geometry("origin must be finite and normal finite and non-zero"));
  for (double o : offsets) {
    if (!std::isfinite(o)) return std::unexpected(Error::geometry("offsets must be finite"));
  }
  const auto& faces = *mesh.face_attributes();
  if (util::field_index(*faces.schema(), "offset"))
    return std::unexpected(
        Error::geometry("face attribute `offset` is reserved for the section offset"));
  std::vector<std::function<int(std::int64_t, std::int64_t)>> comparators;
  for (int c = 0; c < faces.num_columns(); ++c) {
    GRALVEN_ASSIGN_OR_RETURN(auto cmp, util::cell_comparator(faces.column(c)));
    comparators.push_back(std::move(cmp));
  }
  std::function<bool(std::uint32_t, std::uint32_t)> same_values;
  if (!comparators.empty()) {
    // Holds comparators by reference, so that vector must outlive the calls to runs below.
    same_values = [&comparators](std::uint32_t a, std::uint32_t b) {
      for (const auto& cmp : comparators) {
        if (cmp(a, b) != 0) return false;
      }
      return true;
    };
  }

  const Point3 n{normal[0] / length, normal[1] / length, normal[2] / length};
  const auto& verts = mesh.vertices();
  SectionLines out;
  std::vector<std::uint32_t> face_rows;
  std::vector<double> line_offsets;
  std::vector<double> d(verts.size());
  util::InterruptPoll poll(64);
  for (double offset : offsets) {
    if (util::interrupt_requested()) return std::unexpected(mesh_detail::interrupted());
    parallel::for_each(verts.size(), [&](std::size_t i) {
      const Point3& p = verts[i];
      d[i] = (((p[0] - origin[0]) * n[0] + (p[1] - origin[1]) * n[1]) + (p[2] - origin[2]) * n[2]) -
             offset;
    }, 8192);
    auto crossing = [&](const EdgeKey& e) {
      // The ends are ordered by side, and d[u] >= 0 > d[l] keeps the divisor positive. Distances 1
      // and -3 give t = 0.25, a quarter of the way from u to l. Both triangles at an edge pass the
      // same key and so get the identical point.
      const std::uint32_t u = d[e[0]] >= 0.0 ? e[0] : e[1];
      const std::uint32_t l = u == e[0] ? e[1] : e[0];
      const double t = d[u] / (d[u] - d[l]);
      Point3 x;
      for (int k = 0; k < 3; ++k) x[k] = t * (verts[l][k] - verts[u][k]) + verts[u][k];
      return x;
    };
    for (const Chain& chain : chains(pieces(mesh.triangles(), d))) {
      if (poll()) return std::unexpected(mesh_detail::interrupted());
      for (const Chain& run : runs(chain, same_values)) {
        std::vector<Point3> pts;
        pts.reserve(run.pieces.size() + 1);
        pts.push_back(crossing(run.pieces.front().entry));
        for (const Piece& piece : run.pieces) pts.push_back(crossing(piece.exit));
        // The last exit of a ring is its first entry, so that point is already there.
        if (run.closed) pts.pop_back();
        // A vertex at distance 0 is the crossing of each cut edge that meets it, which gives
        // repeated points.
        pts.erase(std::unique(pts.begin(), pts.end()), pts.end());
        if (run.closed) {
          if (pts.size() <= 1) continue;
          if (pts.front() == pts.back()) pts.pop_back();
        }
        if (pts.size() < (run.closed ? 3u : 2u)) continue;
        // These five lists grow together, so that line k, its part and its attribute row stay
        // matched.
        out.vertices.insert(out.vertices.end(), pts.begin(), pts.end());
        out.part_offsets.push_back(out.vertices.size());
        out.closed.push_back(run.closed);
        // Neighbouring pieces in a run have equal face columns, so the first face stands for the
        // run.
        face_rows.push_back(run.pieces.front().face);
        line_offsets.push_back(offset);
      }
    }
  }
  GRALVEN_ASSIGN_OR_RETURN(auto rows, util::take_rows(faces, std::move(face_rows)));
  GRALVEN_ASSIGN_OR_RETURN(out.attributes,
                           util::set_column(*rows, "offset", util::make_float64(line_offsets, false)));
  out.crs = mesh.crs();
  out.length_unit = mesh.length_unit();
  return out;
}

}  // namespace gralven::core
