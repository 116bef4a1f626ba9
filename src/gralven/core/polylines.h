// Polylines: lines and polygons. Features are made of parts, each part a run
// of vertices that is open (a line) or closed (a ring whose closing segment
// back to the first vertex is implied); one attribute row per feature.
//
// Vertices are one contiguous list addressed through offsets: part i owns
// vertices [part_offsets[i], part_offsets[i + 1]) and feature f owns parts
// [feature_offsets[f], feature_offsets[f + 1]). Offsets fit in a signed
// 32-bit integer so that the nested table form can use 32-bit list offsets.
#pragma once

#include <arrow/type_fwd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gralven/core/geometry.h"
#include "gralven/core/points.h"
#include "gralven/util/error.h"

namespace gralven::core {

struct SectionLines;

// Offsets start at 0, never decrease and end at `end`, which must fit in i32.
// Failures are InvalidGeometry "{kind} offsets {reason}".
[[nodiscard]] Result<void> check_offsets(std::span<const std::uint32_t> offsets, std::uint64_t end,
                                         std::string_view kind);

// `batch` with the two columns appended in order; a name already present is
// InvalidGeometry "attribute `{}` is reserved" and nothing is appended.
[[nodiscard]] Result<std::shared_ptr<arrow::RecordBatch>> with_reserved(
    std::shared_ptr<arrow::RecordBatch> batch,
    std::pair<std::string, std::shared_ptr<arrow::Array>> first,
    std::pair<std::string, std::shared_ptr<arrow::Array>> second);

// `batch` without every column named by one of `names`; the metadata and the
// row count are kept, also when no column remains.
[[nodiscard]] Result<std::shared_ptr<arrow::RecordBatch>> without(
    const arrow::RecordBatch& batch, std::span<const std::optional<std::string>> names);

// The vertices a ring of GEOS geometries keeps as a closed part: all but a
// last one that repeats the first in plan, as GEOS closes rings, whatever its
// z (the first vertex keeps its own); NaN never closes a ring.
std::size_t ring_vertices_kept(std::span<const Point3> ring);

// Plan queries on one ring (its vertices in order, closing edge implied).
// Whether the ring holds (x, y) by crossing count: an edge counts when
// exactly one of its ends lies strictly above y and it crosses the line
// through the point strictly to the right of it, decided exactly.
bool ring_holds(std::span<const Point3> ring, double x, double y);
// ring_holds through an index of the ring's edges by bands of y, built once:
// a point tests only the edges of its band, O(log n + k) instead of O(n),
// with the same answer for every point (edges are tested by the same rule;
// a ring with a non-finite y keeps the plain scan). Read-only after
// construction, so many threads may query one index.
class RingIndex {
 public:
  RingIndex() = default;
  explicit RingIndex(std::span<const Point3> ring);
  bool holds(double x, double y) const;

 private:
  struct Edge {
    double a[2];  // the edge's end j and its predecessor k, as ring_holds takes them
    double b[2];
  };
  std::size_t band(double y) const;
  std::vector<Edge> edges_;            // banded: the edges of band i at [offsets_[i], offsets_[i + 1])
  std::vector<std::uint32_t> offsets_;  // empty: edges_ is every edge, scanned
  double low_ = 0.0, high_ = 0.0, scale_ = 0.0;
};

// Whether ring r lies inside ring o, for rings that do not cross: the rule
// that nests the rings of one feature for its area and in written files. A
// point of r on an edge of o (exactly, vertices included) tells nothing of
// which side r takes, so the side is taken at the first vertex of r on no
// edge of o; where every vertex lies on o, at the first exact midpoint of
// r's edges on none (it needs not be a double); where those all lie on o
// too, by the floating-point crossing count at r's first vertex, as files
// were always nested. Every side is decided exactly, as ring_holds decides
// it. Rings that touch are thus not nested by the touching, and a hole that
// meets its outer ring stays inside. An empty ring neither lies in nor
// holds another. One pass over o's edges per point tested.
bool ring_inside(std::span<const Point3> r, std::span<const Point3> o);
// Plan distance from (x, y) to the ring's edges; +infinity when every edge
// distance is NaN.
double ring_distance(std::span<const Point3> ring, double x, double y);
// Signed plan area, positive counter-clockwise (x east, y north): the one
// rule for a ring's area and orientation wherever rings are measured or
// wound. Summed relative to the first vertex, so that rings at map
// coordinates keep their digits; coordinates whose differences or products
// leave the range of doubles are scaled by powers of two, so the sign stays
// right and the area is ±inf only where it exceeds the largest double.
// Fewer than three vertices give 0. One pass over the ring.
double ring_signed_area(std::span<const Point3> ring);
double ring_signed_area(std::span<const std::array<double, 2>> ring);

class Polylines;

// The ring indices of every closed part of a polylines set, for answering
// many plan containment queries; `lines` must outlive it and stay unchanged.
class PlanIndex {
 public:
  explicit PlanIndex(const Polylines& lines);
  // As Polylines::feature_contains and Polylines::locate.
  bool feature_contains(std::size_t f, double x, double y) const;
  std::optional<std::size_t> locate(double x, double y) const;

 private:
  const Polylines* lines_;
  std::vector<RingIndex> rings_;  // by part; open parts keep an empty index
};

class Polylines {
 public:
  // Checks every invariant; crs and length unit are left absent.
  [[nodiscard]] static Result<Polylines> create(std::vector<Point3> vertices,
                                                std::vector<std::uint32_t> part_offsets,
                                                std::vector<std::uint32_t> feature_offsets,
                                                std::vector<std::uint8_t> closed,
                                                std::shared_ptr<arrow::RecordBatch> attributes);

  // Every line of a plane section becomes one feature of one part, with the
  // section's attribute row, crs and length unit.
  [[nodiscard]] static Result<Polylines> from_section(SectionLines lines);

  // One row per vertex: features by the text of the `feature` column, parts
  // by the text of the `part` column within a feature (one part per feature
  // without it), both numbered by first appearance; attributes from each
  // feature's first row, without the coordinate and part columns.
  [[nodiscard]] static Result<Polylines> from_table(const arrow::RecordBatch& batch,
                                                    const std::string& feature,
                                                    const std::string& x, const std::string& y,
                                                    const std::optional<std::string>& z,
                                                    const std::optional<std::string>& part,
                                                    bool closed);
  // One row per feature with the `geometry` and `closed` list columns.
  [[nodiscard]] static Result<Polylines> from_nested(const arrow::RecordBatch& batch);

  const std::vector<Point3>& vertices() const { return vertices_; }
  const std::vector<std::uint32_t>& part_offsets() const { return part_offsets_; }
  const std::vector<std::uint32_t>& feature_offsets() const { return feature_offsets_; }
  const std::vector<std::uint8_t>& closed() const { return closed_; }
  const std::shared_ptr<arrow::RecordBatch>& attributes() const { return attributes_; }
  const std::optional<std::string>& crs() const { return crs_; }
  const std::optional<std::string>& length_unit() const { return length_unit_; }

  std::size_t features() const { return feature_offsets_.size() - 1; }
  std::size_t parts() const { return part_offsets_.size() - 1; }
  // The vertices of part i (i < parts()).
  std::span<const Point3> part(std::size_t i) const {
    return std::span<const Point3>(vertices_).subspan(
        part_offsets_[i], part_offsets_[i + 1] - part_offsets_[i]);
  }

  // Labels only; the vertices stay as they are.
  void set_crs(std::optional<std::string> crs) { crs_ = std::move(crs); }
  void set_length_unit(std::optional<std::string> unit) { length_unit_ = std::move(unit); }

  [[nodiscard]] Result<Polylines> with_column(const std::string& name,
                                              std::shared_ptr<arrow::Array> column) const;
  [[nodiscard]] Result<Polylines> with_attributes(std::shared_ptr<arrow::RecordBatch> batch) const;
  // The features whose mask entry is non-zero, in order.
  [[nodiscard]] Result<Polylines> filter(std::span<const std::uint8_t> mask) const;
  std::optional<Bounds> bounds() const { return bounds_of(vertices_); }
  [[nodiscard]] Result<Polylines> to_length_unit(const std::string& unit,
                                                 const std::optional<std::string>& crs) const;
  [[nodiscard]] Result<Polylines> to_crs(const std::string& target) const;

  // The attributes, then `geometry` (per feature a list of parts, each a list
  // of {x, y, z}) and `closed` (per feature its parts' flags).
  [[nodiscard]] Result<std::shared_ptr<arrow::RecordBatch>> to_table() const;
  // One point per vertex with its feature's attributes and the UInt32
  // columns `feature` and `part`; crs and length unit kept.
  [[nodiscard]] Result<PointSet> to_points() const;

  // A copy with every vertex replaced by f(vertex).
  template <class F>
  Polylines map_coords(F&& f) const {
    Polylines out = *this;
    for (Point3& p : out.vertices_) p = f(p);
    return out;
  }

  // Plan geometry (z ignored except by length). Rings are the closed parts;
  // the rings of one feature bound an area by even-odd counting. Feature
  // indices must be below features().
  std::vector<double> area() const;
  // 3-D length of every part, rings with their closing segment.
  std::vector<double> length() const;
  bool feature_contains(std::size_t f, double x, double y) const;
  // The lowest feature holding the point.
  std::optional<std::size_t> locate(double x, double y) const;
  // Distance to the nearest ring of `feature` (all features when none),
  // negated with `signed_distance` when a considered feature holds the
  // point; none when no ring is considered.
  std::optional<double> distance(double x, double y, std::optional<std::size_t> feature,
                                 bool signed_distance) const;
  // Whether `feature` (any feature when none) has a closed part.
  bool has_rings(std::optional<std::size_t> feature) const;
  // The closed parts of feature f, in part order.
  std::vector<std::uint32_t> rings(std::size_t f) const;

 private:
  Polylines() = default;
  std::vector<Point3> vertices_;
  std::vector<std::uint32_t> part_offsets_{0};
  std::vector<std::uint32_t> feature_offsets_{0};
  std::vector<std::uint8_t> closed_;
  std::shared_ptr<arrow::RecordBatch> attributes_;
  std::optional<std::string> crs_;
  std::optional<std::string> length_unit_;
};

}  // namespace gralven::core
