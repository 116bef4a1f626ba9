/*
 * Turns a list of blocks into a mesh of their exposed sides. extract_shell sweeps the blocks three
 * times: to find the lattice in the local frame, to mark covered cells in a bitmap, and to emit a
 * face where the neighbouring layer has a gap. span_of places a block in both later sweeps, so
 * they agree on its cells. Marking has to finish before faces are tested, because a neighbour can
 * come later in the list. The last sweep runs in parallel and is merged in block order.
 */
#include "gralven/blocks/shell.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "gralven/util/parallel.h"

namespace gralven::blocks::shell {

namespace {

constexpr std::size_t kChunk = 65536;
constexpr std::size_t kRun = 1024;
constexpr double kSlack = 0.02;  // of a cell: how far a corner or size may miss the lattice

double dot(const Point3& a, const Point3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// A rounded double as a count: negative or NaN gives 0, too large the maximum.
std::uint64_t saturate(double x) {
  if (!(x > 0.0)) return 0;
  // This is 2^64; casting a double that large to a 64-bit integer is undefined, so it is caught
  // first.
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

BlockModelError not_rotation(const char* why) {
  return BlockModelError::invalid_grid(
      std::string("block model's grid orientation is not a rotation (") + why + ")");
}

// One bit per cell, 64 to a word: cell 70 is bit 6 of word 1. Setting a bit is not atomic, so the
// bitmap is filled on one thread and is read-only once the parallel sweep starts.
class Occupancy {
 public:
  explicit Occupancy(std::uint64_t n) : words_((n + 63) / 64, 0) {}
  void set(std::uint64_t b) { words_[b / 64] |= std::uint64_t{1} << (b % 64); }
  bool get(std::uint64_t b) const { return (words_[b / 64] >> (b % 64)) & 1U; }

 private:
  std::vector<std::uint64_t> words_;
};

// x runs fastest, then y, then z: with 10 by 20 cells per layer, cell (3, 2, 1) is 3 + 10 * (2 +
// 20 * 1) = 223.
std::uint64_t cell_index(const ShellLattice& l, const std::array<std::uint64_t, 3>& c) {
  return c[0] + l.count[0] * (c[1] + l.count[1] * c[2]);
}

// Whether any cell of the layer at index `at` on `axis`, across the span on
// the other two axes, is empty.
bool layer_has_gap(const ShellLattice& l, const Occupancy& occ, const CellSpan& s, int axis,
                   std::uint64_t at) {
  const int p = (axis + 1) % 3, q = (axis + 2) % 3;
  std::array<std::uint64_t, 3> c{};
  c[axis] = at;
  for (c[q] = s.lower[q]; c[q] < s.upper[q]; ++c[q])
    for (c[p] = s.lower[p]; c[p] < s.upper[p]; ++c[p])
      if (!occ.get(cell_index(l, c))) return true;
  return false;
}

}  // namespace

BlockResult<Orientation> Orientation::from_axes(const Point3& u, const Point3& v, const Point3& w) {
  for (const Point3* a : {&u, &v, &w}) {
    for (double x : *a)
      if (!std::isfinite(x)) return std::unexpected(not_rotation("non-finite axis"));
    if (!(std::abs(dot(*a, *a) - 1.0) <= 1e-6))
      return std::unexpected(not_rotation("axis is not unit length"));
  }
  if (!(std::abs(dot(u, v)) <= 1e-6 && std::abs(dot(u, w)) <= 1e-6 && std::abs(dot(v, w)) <= 1e-6))
    return std::unexpected(not_rotation("axes are not perpendicular"));
  const Point3 c{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
  // The earlier checks leave u x v equal to w or -w, up to rounding, so the sign of this product
  // settles handedness.
  if (!(dot(c, w) >= 0.0)) return std::unexpected(not_rotation("axes are left-handed"));
  return Orientation(u, v, w);
}

ShellBlock Orientation::localize(const ShellBlock& block) const {
  // Dot products with orthonormal axes apply the inverse rotation, which to_world undoes. Sizes
  // are already measured along these axes and pass through.
  return {{dot(block.centre, u_), dot(block.centre, v_), dot(block.centre, w_)}, block.size};
}

Point3 Orientation::to_world(const Point3& l) const {
  return {l[0] * u_[0] + l[1] * v_[0] + l[2] * w_[0], l[0] * u_[1] + l[1] * v_[1] + l[2] * w_[1],
          l[0] * u_[2] + l[1] * v_[2] + l[2] * w_[2]};
}

std::optional<CellSpan> span_of(const ShellLattice& lattice, const ShellBlock& local) {
  CellSpan span{};
  for (int a = 0; a < 3; ++a) {
    const double c = local.centre[a], s = local.size[a];
    // With origin 0 and cell 10, a block centred at 20 with size 20 starts at t = 1 and spans k =
    // 2 cells, giving [1, 3). A low corner at 10.1 still rounds to cell 1; one at 10.3 misses by
    // 0.03 of a cell and is refused.
    const double t = (c - s / 2.0 - lattice.origin[a]) / lattice.cell[a];
    const double start = std::round(t);
    if (!(std::abs(t - start) <= kSlack)) return std::nullopt;
    const double r = s / lattice.cell[a];
    const double k = std::round(r);
    if (!(std::abs(r - k) <= kSlack) || k < 1.0 || start < 0.0) return std::nullopt;
    span.lower[a] = saturate(start);
    // The upper end is clipped to the lattice; a block starting past it comes out empty and is
    // refused.
    span.upper[a] = std::min(saturate(start + k), lattice.count[a]);
    if (span.lower[a] >= span.upper[a]) return std::nullopt;
  }
  return span;
}

void push_face(ShellMesh& mesh, const std::array<Point3, 4>& corners, bool has_value, double value) {
  // Read before the vertices go in. Each face gets its own four vertices, so neighbouring blocks
  // can carry different values. With 8 vertices present the triangles are 8, 9, 10 and 8, 10, 11.
  const auto b = static_cast<std::uint32_t>(mesh.vertices.size() / 3);
  for (const Point3& p : corners) mesh.vertices.insert(mesh.vertices.end(), p.begin(), p.end());
  if (has_value) mesh.values.insert(mesh.values.end(), 4, value);
  mesh.triangles.insert(mesh.triangles.end(), {b, b + 1, b + 2, b, b + 2, b + 3});
}

void emit_face(ShellMesh& mesh, const ShellLattice& lattice, const Orientation& orientation,
               const CellSpan& span, int axis, bool high_side, double value, bool has_value) {
  // Taking the other axes cyclically makes p x q point along +axis, so c0 to c3 run
  // counter-clockwise seen from the high side. The low face reverses the order to face outward.
  const int p = (axis + 1) % 3, q = (axis + 2) % 3;
  const std::uint64_t f = high_side ? span.upper[axis] : span.lower[axis];
  const auto corner = [&](std::uint64_t ip, std::uint64_t iq) {
    std::array<std::uint64_t, 3> idx{};
    idx[axis] = f;
    idx[p] = ip;
    idx[q] = iq;
    // Corners come from lattice indices, not from the block's own centre, so faces sharing a
    // corner index get identical coordinates despite small misfits in the blocks.
    Point3 local{};
    for (int a = 0; a < 3; ++a)
      local[a] = lattice.origin[a] + static_cast<double>(idx[a]) * lattice.cell[a];
    return orientation.to_world(local);
  };
  const Point3 c0 = corner(span.lower[p], span.lower[q]);
  const Point3 c1 = corner(span.upper[p], span.lower[q]);
  const Point3 c2 = corner(span.upper[p], span.upper[q]);
  const Point3 c3 = corner(span.lower[p], span.upper[q]);
  if (high_side)
    push_face(mesh, {c0, c1, c2, c3}, has_value, value);
  else
    push_face(mesh, {c0, c3, c2, c1}, has_value, value);
}

void append_mesh(ShellMesh& accumulated, ShellMesh&& piece) {
  const auto shift = static_cast<std::uint32_t>(accumulated.vertices.size() / 3);
  accumulated.vertices.insert(accumulated.vertices.end(), piece.vertices.begin(),
                              piece.vertices.end());
  accumulated.values.insert(accumulated.values.end(), piece.values.begin(), piece.values.end());
  accumulated.triangles.reserve(accumulated.triangles.size() + piece.triangles.size());
  for (std::uint32_t t : piece.triangles) accumulated.triangles.push_back(t + shift);
  piece = ShellMesh{};
}

BlockResult<ShellMesh> extract_shell(std::span<const ShellBlock> blocks,
                                     std::optional<std::span<const double>> values,
                                     const Orientation& orientation, const ShellLimits& limits) {
  if (blocks.empty()) return std::unexpected(BlockModelError::invalid_grid("block model is empty"));

  constexpr double inf = std::numeric_limits<double>::infinity();
  Point3 lo{inf, inf, inf}, hi{-inf, -inf, -inf}, cell{inf, inf, inf};
  for (const ShellBlock& block : blocks) {
    const ShellBlock local = orientation.localize(block);
    for (int a = 0; a < 3; ++a) {
      const double s = local.size[a];
      if (!(std::isfinite(s) && s > 0.0))
        return std::unexpected(
            BlockModelError::invalid_grid("block model has a block with a non-positive size"));
      // fmin and fmax ignore NaN, so a block with a NaN centre leaves the lattice alone and later
      // counts as off it.
      lo[a] = std::fmin(lo[a], local.centre[a] - s / 2.0);
      hi[a] = std::fmax(hi[a], local.centre[a] + s / 2.0);
      // The smallest size on each axis becomes the cell: sizes 10 and 5 give 5, and the larger
      // block covers two cells. Sizes 10 and 4 put the larger at 2.5 cells, off the lattice.
      cell[a] = std::fmin(cell[a], s);
    }
  }
  ShellLattice lattice{lo, cell, {}};
  std::uint64_t cells = 1;
  bool overflow = false;
  for (int a = 0; a < 3; ++a) {
    lattice.count[a] = std::max<std::uint64_t>(saturate(std::round((hi[a] - lo[a]) / cell[a])), 1);
    overflow = overflow || __builtin_mul_overflow(cells, lattice.count[a], &cells);
  }
  // A wrapped product could slip under the cell limit, so overflow is refused before that
  // comparison, and both come before the bitmap is allocated.
  if (overflow)
    return std::unexpected(
        BlockModelError::invalid_grid("block model's lattice is too large to index"));
  if (cells > limits.cells)
    return std::unexpected(BlockModelError::invalid_grid(
        "block model spans " + std::to_string(cells) + " lattice cells, over the " +
        std::to_string(limits.cells) +
        " cell limit \u2014 its blocks are far smaller than its extent"));

  Occupancy occupancy(cells);
  std::uint64_t placed = 0, off = 0;
  for (const ShellBlock& block : blocks) {
    const std::optional<CellSpan> span = span_of(lattice, orientation.localize(block));
    if (!span) {
      ++off;
      continue;
    }
    ++placed;
    std::array<std::uint64_t, 3> c{};
    for (c[2] = span->lower[2]; c[2] < span->upper[2]; ++c[2])
      for (c[1] = span->lower[1]; c[1] < span->upper[1]; ++c[1])
        for (c[0] = span->lower[0]; c[0] < span->upper[0]; ++c[0])
          occupancy.set(cell_index(lattice, c));
  }
  // Refuses when more than 5 percent are off: 5 of 100 pass, 6 do not. Tolerated ones are neither
  // marked nor drawn, so a block beside one can show a face there.
  if (off > 0 && 20 * off > off + placed)
    return std::unexpected(BlockModelError::invalid_grid(
        std::to_string(off) + " of " + std::to_string(off + placed) +
        " blocks don't sit on a regular lattice; this model can't be drawn as a shell"));

  ShellMesh out;
  for (std::size_t chunk = 0; chunk < blocks.size(); chunk += kChunk) {
    const std::size_t chunk_end = std::min(blocks.size(), chunk + kChunk);
    const std::size_t runs = (chunk_end - chunk + kRun - 1) / kRun;
    std::vector<ShellMesh> pieces(runs);
    parallel::for_each(runs, [&](std::size_t run) {
      ShellMesh& piece = pieces[run];
      const std::size_t begin = chunk + run * kRun;
      const std::size_t end = std::min(chunk_end, begin + kRun);
      for (std::size_t position = begin; position < end; ++position) {
        const std::optional<CellSpan> span = span_of(lattice, orientation.localize(blocks[position]));
        if (!span) continue;
        const bool has_value = values && position < values->size();
        const double value = has_value ? (*values)[position] : 0.0;
        for (int a = 0; a < 3; ++a) {
          // The edge test comes first, as lower - 1 would wrap at 0. Upper is exclusive, so it is
          // itself the index of the next layer. A side with any gap is emitted whole.
          if (span->lower[a] == 0 || layer_has_gap(lattice, occupancy, *span, a, span->lower[a] - 1))
            emit_face(piece, lattice, orientation, *span, a, false, value, has_value);
          if (span->upper[a] >= lattice.count[a] ||
              layer_has_gap(lattice, occupancy, *span, a, span->upper[a]))
            emit_face(piece, lattice, orientation, *span, a, true, value, has_value);
        }
      }
    });
    // Merging in run order keeps the mesh the same however the runs were scheduled.
    for (ShellMesh& piece : pieces) append_mesh(out, std::move(piece));
    // A chunk adds at most 65536 * 6 = 393216 faces, which bounds how far the mesh can pass the
    // limit before it is refused.
    if (out.faces() > limits.faces)
      return std::unexpected(BlockModelError::invalid_grid(
          "block model's shell exceeds " + std::to_string(limits.faces) +
          " faces \u2014 narrow it with a slab or an attribute cutoff"));
  }
  return out;
}

}  // namespace gralven::blocks::shell
