// Corefinement of two closed meshes: a welded vertex pool shared by both,
// the intersection segments of every crossing triangle pair recorded on both
// triangles, then the split into pieces, their classification and assembly.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "gralven/blocks/error.h"
#include "gralven/core/mesh.h"

namespace gralven::blocks {

using core::Point3;

// One cell key per point: floor(coordinate / cell) per axis, saturated to
// the 64-bit range, NaN giving 0.
using CellKey = std::array<std::int64_t, 3>;
CellKey cell_key(const Point3& p, double cell);

// Lists of u32 values by cell key, appended to and read, never removed:
// an open-addressed table of list heads and one link per value. A list is
// read newest first.
class CellLists {
 public:
  static constexpr std::uint32_t kEnd = 0xFFFFFFFFu;
  bool empty() const { return count_ == 0; }
  // Room for `values` values in about as many cells, so that adding them
  // does not rehash on the way.
  void reserve(std::size_t values);
  void add(const CellKey& key, std::uint32_t value);
  // A hint that `key` is added or looked up soon: starts loading its slot.
  void prefetch(const CellKey& key) const;
  // The head of the list of `key` (kEnd when absent); follow with next().
  std::uint32_t head(const CellKey& key) const;
  std::uint32_t next(std::uint32_t entry) const { return links_[entry].next; }
  std::uint32_t value(std::uint32_t entry) const { return links_[entry].value; }
  // Every value added, in the order of adding.
  template <class F>
  void for_each_value(F&& f) const {
    for (const Link& l : links_) f(l.value);
  }

 private:
  struct Slot {
    CellKey key;
    std::uint32_t head = kEnd;
  };
  struct Link {
    std::uint32_t value, next;
  };
  std::size_t find(const CellKey& key, std::size_t hash) const;
  void grow();
  void rehash(std::size_t slots);
  // One bit per hash value modulo a few times the table size, set for every
  // key present: most cells looked up around a point are empty, and the bit
  // answers for them without a miss on the far larger table.
  bool maybe(std::size_t hash) const {
    return (seen_[(hash >> 6) & (seen_.size() - 1)] >> (hash & 63)) & 1;
  }
  void mark(std::size_t hash) { seen_[(hash >> 6) & (seen_.size() - 1)] |= std::uint64_t{1} << (hash & 63); }
  std::vector<Slot> slots_;
  std::vector<std::uint64_t> seen_;
  std::vector<Link> links_;
  std::size_t count_ = 0;
};

// Vertices welded within `cell`: a point added within `cell` of an indexed
// vertex gets the smallest such id. Vertices given at construction are not
// indexed, so only later points weld (to each other).
struct Pool {
  std::vector<Point3> vertices;
  CellLists cells;  // the ids of the indexed vertices, by cell
  double cell = 0.0;

  explicit Pool(double cell_size, std::vector<Point3> initial = {})
      : vertices(std::move(initial)), cell(cell_size) {}
  std::uint32_t add(const Point3& p);
  // The ids that add() gives the points one after another, with one sorted
  // pass that clears the points nothing lies near; "interrupted" when the
  // user asks to stop (the pool then holds part of the points).
  [[nodiscard]] BlockResult<std::vector<std::uint32_t>> add_all(std::span<const Point3> points);
};

// One input mesh inside a boolean: its vertices and triangles as pool ids,
// and what the pair tests found on every triangle.
struct Side {
  std::vector<std::uint32_t> map;
  std::vector<std::array<std::uint32_t, 3>> triangles;
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> segments;
  std::vector<std::vector<std::uint32_t>> coplanar;

  // Welds the mesh's vertices into the pool; "interrupted" when the user
  // asks to stop.
  [[nodiscard]] static BlockResult<Side> build(const core::Mesh& mesh, Pool& pool);
  std::array<Point3, 3> corners(const Pool& pool, std::size_t t) const {
    const auto& tri = triangles[t];
    return {pool.vertices[tri[0]], pool.vertices[tri[1]], pool.vertices[tri[2]]};
  }
};

// Union, intersection and difference of two solids.
enum class BooleanOp : std::uint8_t { Merge = 0, Overlap = 1, Subtract = 2 };

// Where a piece of one mesh lies against the other solid.
enum class Place : std::uint8_t { Inside = 0, Outside = 1, Same = 2, Opposite = 3 };

// (source mesh, row) of an output vertex or triangle.
using Origin = std::optional<std::pair<std::uint64_t, std::uint32_t>>;

// A triangle of the split surface: its input triangle and three pool ids.
struct Piece {
  std::uint32_t t;
  std::array<std::uint32_t, 3> corners;
  friend bool operator==(const Piece&, const Piece&) = default;
};

// The pair tests of the first mesh's triangles against the second's: fills
// the segments and coplanar lists of both sides.
void find_contacts(Side& first, Side& second, Pool& pool, double eps);

class SolidTester;

// One corefinement run at tolerance `eps`. The testers, when given, are
// those SolidTester::create makes of `first` and `second`; otherwise they
// are made here.
[[nodiscard]] BlockResult<core::Mesh> corefine(const core::Mesh& first, const core::Mesh& second,
                                               BooleanOp op, double eps,
                                               const SolidTester* first_tester = nullptr,
                                               const SolidTester* second_tester = nullptr);

// The boolean of two closed solids: checks, tolerance and one retry. The
// testers, when given, are those of `a` and `b`, kept from earlier calls.
[[nodiscard]] BlockResult<core::Mesh> boolean(const core::Mesh& a, const core::Mesh& b,
                                              BooleanOp op, const SolidTester* a_tester = nullptr,
                                              const SolidTester* b_tester = nullptr);

// One place per piece of `side` against the other mesh, in parallel;
// "interrupted" when the user asks to stop.
[[nodiscard]] BlockResult<std::vector<Place>> places(const std::vector<Piece>& pieces,
                                                     const Pool& pool, const Side& side,
                                                     const Side& other, const SolidTester& tester);

// The mesh of the used vertices (renumbered in id order) and the triangles,
// with the attribute rows of the sources by origin.
[[nodiscard]] BlockResult<core::Mesh> assemble(const std::vector<Point3>& vertices,
                                               const std::vector<std::array<std::uint32_t, 3>>& triangles,
                                               const std::vector<const core::Mesh*>& sources,
                                               const std::vector<Origin>& vertex_origin,
                                               const std::vector<Origin>& face_origin);

}  // namespace gralven::blocks
