// Plane sections of meshes: the lines where parallel planes cut the surface.
//
// The result is a plain record until the polyline container takes it over:
// line k has the points vertices[part_offsets[k] .. part_offsets[k + 1]),
// is a ring when closed[k] (its first point is not repeated at the end) and
// has attribute row k. As polylines, every line is one feature with one
// part, so the feature offsets are 0, 1, ..., lines.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gralven/core/mesh.h"
#include "gralven/util/error.h"

namespace gralven::core {

struct SectionLines {
  std::vector<Point3> vertices;
  std::vector<std::uint64_t> part_offsets{0};  // one more than the lines
  std::vector<std::uint8_t> closed;            // per line
  // Per line: the face columns of its first crossed face, then the Float64
  // column "offset" with the plane offset as given.
  std::shared_ptr<arrow::RecordBatch> attributes;
  std::optional<std::string> crs;
  std::optional<std::string> length_unit;

  std::size_t lines() const { return closed.size(); }
};

// Cuts `mesh` with the planes (p - origin) . n / |n| = offset, for each
// offset in order. Loops around the inside of an outward solid run
// counter-clockwise seen from the side n points to. A line is split where
// the face columns change. "interrupted" when the user asks to stop.
[[nodiscard]] Result<SectionLines> section(const Mesh& mesh, const Point3& origin,
                                           const Point3& normal, std::span<const double> offsets);

namespace section_steps {

using EdgeKey = std::array<std::uint32_t, 2>;  // smaller vertex index first

// One crossed triangle: the line enters across `entry` (the edge its winding
// runs along from an upper to a lower corner) and leaves across `exit`.
struct Piece {
  EdgeKey entry;
  EdgeKey exit;
  std::uint32_t face;
  friend bool operator==(const Piece&, const Piece&) = default;
};

struct Chain {
  std::vector<Piece> pieces;
  bool closed = false;
};

// The crossed triangles in triangle order; a vertex with distance >= 0 is
// upper.
std::vector<Piece> pieces(std::span<const Triangle> triangles, std::span<const double> distances);

// Pieces joined exit to entry, in the order of their starting pieces.
std::vector<Chain> chains(const std::vector<Piece>& pieces);

// The chain split where `same_values(face a, face b)` is false; a closed
// chain without such a change stays one closed run. An empty function means
// no face columns.
std::vector<Chain> runs(const Chain& chain,
                        const std::function<bool(std::uint32_t, std::uint32_t)>& same_values);

}  // namespace section_steps

}  // namespace gralven::core
