// The visible skin of a block model: one square face for every block side
// that looks onto an empty cell or past the edge of the lattice the blocks
// sit on, in the model's own (possibly rotated) frame.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gralven/blocks/error.h"
#include "gralven/core/geometry.h"

namespace gralven::blocks::shell {

using core::Point3;

struct ShellBlock {
  Point3 centre;  // world coordinates
  Point3 size;    // edge lengths along the model's own x, y and z axes
};

// The model frame: orthonormal right-handed axes u, v, w in world
// coordinates. The local frame turns about the world origin.
class Orientation {
 public:
  // "block model's grid orientation is not a rotation ({})" unless the axes
  // are finite, of unit length, perpendicular and right-handed.
  [[nodiscard]] static BlockResult<Orientation> from_axes(const Point3& u, const Point3& v,
                                                          const Point3& w);
  // The block with its centre in local coordinates.
  ShellBlock localize(const ShellBlock& block) const;
  // x·u + y·v + z·w.
  Point3 to_world(const Point3& local) const;

 private:
  Orientation(const Point3& u, const Point3& v, const Point3& w) : u_(u), v_(v), w_(w) {}
  Point3 u_, v_, w_;
};

struct ShellLattice {
  Point3 origin;
  Point3 cell;
  std::array<std::uint64_t, 3> count;
};

// Cells [lower, upper) per axis covered by one block.
struct CellSpan {
  std::array<std::uint64_t, 3> lower;
  std::array<std::uint64_t, 3> upper;
};

struct ShellMesh {
  std::vector<double> vertices;         // x, y, z per vertex, four per face
  std::vector<std::uint32_t> triangles;  // two per face
  std::vector<double> values;           // one per vertex; empty without values
  std::uint64_t faces() const { return triangles.size() / 6; }
};

struct ShellLimits {
  std::uint64_t cells;
  std::uint64_t faces;
};

// The cells of a localized block, or nothing when it is off the lattice.
std::optional<CellSpan> span_of(const ShellLattice& lattice, const ShellBlock& local);

// Appends four world corners as one face (two triangles).
void push_face(ShellMesh& mesh, const std::array<Point3, 4>& corners, bool has_value, double value);
// Appends the low or high face of `span` across `axis` (0, 1, 2), wound
// counter-clockwise seen from outside the block.
void emit_face(ShellMesh& mesh, const ShellLattice& lattice, const Orientation& orientation,
               const CellSpan& span, int axis, bool high_side, double value, bool has_value);
// Appends `piece` to `accumulated`, shifting its vertex indices.
void append_mesh(ShellMesh& accumulated, ShellMesh&& piece);

// Infers the lattice of `blocks`, marks the occupied cells and emits the
// exposed faces in block order. `values`, when given, holds one value per
// block by position.
[[nodiscard]] BlockResult<ShellMesh> extract_shell(std::span<const ShellBlock> blocks,
                                                   std::optional<std::span<const double>> values,
                                                   const Orientation& orientation,
                                                   const ShellLimits& limits);

}  // namespace gralven::blocks::shell
