/*
 * Chooses which cells of a new patch replace what the targets already hold, along the seam where
 * the two disagree least. boundary_errors scores the disagreement cell by cell. path_cut then cuts
 * a plane with one cheapest path per overlap strip, found by path_seam, while surface_cut cuts a
 * volume by a minimum cut on a CutGraph that it fills and solves. Both masks run x fastest and are
 * true where the patch is taken.
 */
#include "gralven/simulation/quilting_cuts.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <limits>

namespace gralven::simulation::quilting {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A key whose signed order is the total order of doubles: -0.0 below +0.0,
// NaNs with a clear sign bit above +infinity.
std::int64_t total_key(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  // For a negative number the shifts make a mask of all bits but the sign, which reverses the
  // order of magnitudes, so -2.0 sorts below -1.0. The unsigned cast keeps the sign bit out of the
  // mask.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// The column in [lo, hi] of row `row` with the smallest entry, lowest on ties.
std::size_t smallest_in(const std::vector<double>& c, std::size_t width, std::size_t row,
                        std::size_t lo, std::size_t hi) {
  std::size_t best = lo;
  std::int64_t key = total_key(c[row * width + lo]);
  for (std::size_t k = lo + 1; k <= hi; ++k) {
    const std::int64_t kk = total_key(c[row * width + k]);
    if (kk < key) {
      key = kk;
      best = k;
    }
  }
  return best;
}

}  // namespace

std::vector<double> boundary_errors(std::span<const float> held, std::span<const float> patch,
                                    bool categorical, double scale) {
  const std::size_t n = std::min(held.size(), patch.size());
  std::vector<double> e(n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    const float g = held[j];
    const float t = patch[j];
    if (std::isnan(g)) continue;
    if (categorical) {
      e[j] = g != t ? 1.0 : 0.0;
    } else {
      const double d = static_cast<double>(std::fabs(g - t)) * scale;
      e[j] = d * d;
    }
  }
  return e;
}

// Dynamic program: c holds the cheapest total from row 0 down to each cell, moving at most one
// column per row, and the seam is read back from the last row up. Rows {1, 5, 9} and {9, 1, 1}
// accumulate to {10, 2, 6} in the second row, so the seam ends at column 1 and goes back to column
// 0.
std::vector<std::size_t> path_seam(std::span<const double> matrix, std::size_t width,
                                   std::size_t rows) {
  std::vector<std::size_t> seam(rows, 0);
  if (width == 0 || rows == 0) return seam;
  std::vector<double> c(matrix.begin(), matrix.begin() + static_cast<std::ptrdiff_t>(width * rows));
  for (std::size_t i = 1; i < rows; ++i) {
    for (std::size_t k = 0; k < width; ++k) {
      double best = kInf;
      const std::size_t lo = k > 0 ? k - 1 : 0;
      const std::size_t hi = std::min(k + 1, width - 1);
      for (std::size_t kk = lo; kk <= hi; ++kk) {
        const double above = c[(i - 1) * width + kk];
        if (!std::isnan(above) && above < best) best = above;
      }
      c[i * width + k] += best;
    }
  }
  seam[rows - 1] = smallest_in(c, width, rows - 1, 0, width - 1);
  for (std::size_t i = rows - 1; i-- > 0;) {
    const std::size_t s = seam[i + 1];
    seam[i] = smallest_in(c, width, i, s > 0 ? s - 1 : 0, std::min(s + 1, width - 1));
  }
  return seam;
}

std::vector<bool> path_cut(std::span<const double> errors, std::array<std::size_t, 2> dims,
                           std::array<std::size_t, 2> overlaps) {
  const auto [w, h] = dims;
  // A strip never reaches past the plane.
  const std::size_t o1 = std::min(overlaps[0], w);
  const std::size_t o2 = std::min(overlaps[1], h);
  std::vector<std::size_t> left(h, 0);
  std::vector<std::size_t> top(w, 0);
  if (o1 > 0 && h > 0) {
    std::vector<double> m(h * o1);
    for (std::size_t v = 0; v < h; ++v)
      for (std::size_t u = 0; u < o1; ++u) m[v * o1 + u] = errors[u + w * v];
    left = path_seam(m, o1, h);
  }
  if (o2 > 0 && w > 0) {
    std::vector<double> m(w * o2);
    // Transposed, because the top seam runs along u: each u is a matrix row.
    for (std::size_t u = 0; u < w; ++u)
      for (std::size_t v = 0; v < o2; ++v) m[u * o2 + v] = errors[u + w * v];
    top = path_seam(m, o2, w);
  }
  std::vector<bool> mask(w * h);
  // The seam cell itself comes from the patch: with left[v] = 2, cells 0 and 1 of the row are
  // kept, and cells from 2 on are taken where the top seam allows. A side without a strip has seam
  // 0 and holds nothing back.
  for (std::size_t v = 0; v < h; ++v)
    for (std::size_t u = 0; u < w; ++u) mask[u + w * v] = u >= left[v] && v >= top[u];
  return mask;
}

// Appends an arc and its reverse together, so they sit at an even index and the odd one after it,
// and cut() gets one from the other as a ^ 1. Appending a single arc would break that.
void CutGraph::arcs(std::size_t u, std::size_t v, double c1, double c2) {
  const std::size_t a = to.size();
  to.push_back(v);
  capacity.push_back(c1);
  next.push_back(head[u]);
  head[u] = a;
  to.push_back(u);
  capacity.push_back(c2);
  next.push_back(head[v]);
  head[v] = a + 1;
}

// Maximum flow by Dinic's method: level the nodes by breadth-first search, block the shortest
// paths, repeat until the sink is out of reach. The last two nodes must be the source and the
// sink. The capacities are overwritten with what the flow leaves.
std::vector<bool> CutGraph::cut() {
  const std::size_t nodes = head.size();
  if (nodes < 2) return {};
  const std::size_t source = nodes - 2;
  const std::size_t sink = nodes - 1;
  constexpr std::size_t kUnlevelled = kNone;
  std::vector<std::size_t> level(nodes);
  std::vector<std::size_t> current(nodes);
  std::vector<std::size_t> path;
  std::deque<std::size_t> queue;
  for (;;) {
    std::fill(level.begin(), level.end(), kUnlevelled);
    level[source] = 0;
    queue.assign(1, source);
    while (!queue.empty()) {
      const std::size_t u = queue.front();
      queue.pop_front();
      for (std::size_t a = head[u]; a != kNone; a = next[a]) {
        const std::size_t v = to[a];
        if (capacity[a] > 0.0 && level[v] == kUnlevelled) {
          level[v] = level[u] + 1;
          queue.push_back(v);
        }
      }
    }
    if (level[sink] == kUnlevelled) break;

    // A blocking flow along level-increasing arcs, by depth-first search
    // with per-node current arcs.
    current = head;
    path.clear();
    std::size_t u = source;
    for (;;) {
      if (u == sink) {
        double b = kInf;
        for (std::size_t a : path)
          if (!std::isnan(capacity[a]) && capacity[a] < b) b = capacity[a];
        for (std::size_t a : path) {
          capacity[a] -= b;
          capacity[a ^ 1] += b;
        }
        path.clear();
        u = source;
        continue;
      }
      const std::size_t a = current[u];
      if (a == kNone) {
        if (path.empty()) break;
        // Dead end: step back and move the parent past the arc that led here, so this round does
        // not try it again.
        const std::size_t back = path.back();
        path.pop_back();
        u = to[back ^ 1];
        current[u] = next[back];
        continue;
      }
      if (capacity[a] > 0.0 && level[to[a]] == level[u] + 1) {
        path.push_back(a);
        u = to[a];
      } else {
        current[u] = next[a];
      }
    }
  }
  std::vector<bool> flags(source);
  // The last search reached just the source side of the cut, so the other nodes go to the patch.
  // Among equally cheap cuts this one keeps the fewest old cells.
  for (std::size_t v = 0; v < source; ++v) flags[v] = level[v] == kUnlevelled;
  return flags;
}

std::vector<bool> surface_cut(std::span<const Side> sides, std::span<const double> errors,
                              std::array<std::size_t, 3> dims) {
  const auto [sx, sy, sz] = dims;
  const std::size_t cells = sx * sy * sz;
  constexpr std::size_t kNoNode = CutGraph::kNone;
  std::vector<std::size_t> node(cells, kNoNode);
  std::size_t n = 0;
  for (std::size_t j = 0; j < cells; ++j)
    if (sides[j] == Side::Overlap) node[j] = n++;
  const std::size_t source = n;
  const std::size_t sink = n + 1;
  CutGraph graph(n + 2);
  // A seam between two overlap cells costs both errors; against a fixed neighbour the cell's own
  // error counts twice. Errors 0.2 and 0.5 give 0.7 either way, and an Old neighbour of the first
  // gives 0.4. Old beside New needs no arc, since neither can change side.
  const auto link = [&](std::size_t j, std::size_t k) {
    const Side a = sides[j];
    const Side b = sides[k];
    if (a == Side::Old && b == Side::Overlap) {
      graph.arcs(source, node[k], 2.0 * errors[k], 0.0);
    } else if (a == Side::Overlap && b == Side::Old) {
      graph.arcs(source, node[j], 2.0 * errors[j], 0.0);
    } else if (a == Side::Overlap && b == Side::Overlap) {
      const double c = errors[j] + errors[k];
      graph.arcs(node[j], node[k], c, c);
    } else if (a == Side::Overlap && b == Side::New) {
      graph.arcs(node[j], sink, 2.0 * errors[j], 0.0);
    } else if (a == Side::New && b == Side::Overlap) {
      graph.arcs(node[k], sink, 2.0 * errors[k], 0.0);
    }
  };
  for (std::size_t j = 0; j < cells; ++j) {
    const std::size_t x = j % sx;
    const std::size_t y = (j / sx) % sy;
    const std::size_t z = j / (sx * sy);
    // Linking forward neighbours alone visits each pair once, and the tests stop a row's last cell
    // from linking to the next row.
    if (x + 1 < sx) link(j, j + 1);
    if (y + 1 < sy) link(j, j + sx);
    if (z + 1 < sz) link(j, j + sx * sy);
  }
  const std::vector<bool> flags = graph.cut();
  std::vector<bool> mask(cells, false);
  for (std::size_t j = 0; j < cells; ++j) {
    switch (sides[j]) {
      case Side::New: mask[j] = true; break;
      case Side::Overlap: mask[j] = flags[node[j]]; break;
      default: break;
    }
  }
  return mask;
}

}  // namespace gralven::simulation::quilting
