// Triangle meshes: vertices, triangles in corner order (the winding), one
// attribute row per vertex and per triangle, and the checks, measures and
// clean-up operations on them.
//
// Conventions: the normal of a triangle is (p1 - p0) x (p2 - p0); a solid
// wound outward has positive volume and its cavities are wound inward. The
// local edge k runs from corner k to corner (k + 1) % 3. Edges are identified
// by their two vertex indices, never by position. Degenerate triangles stay
// in a mesh but take part in no edge, vertex or shell test.
#pragma once

#include <arrow/type_fwd.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gralven/util/error.h"

namespace gralven::core {

using Point3 = std::array<double, 3>;
using Triangle = std::array<std::uint32_t, 3>;

struct MeshReport;

class Mesh {
 public:
  // Checks that every coordinate is finite ("mesh vertices must be finite")
  // and every index refers to a vertex ("triangle index outside the
  // vertices"), and counts the edges of the non-degenerate triangles. The
  // attribute tables start without columns; crs and length unit are absent.
  [[nodiscard]] static Result<Mesh> create(std::vector<Point3> vertices,
                                           std::vector<Triangle> triangles);

  const std::vector<Point3>& vertices() const { return vertices_; }
  const std::vector<Triangle>& triangles() const { return triangles_; }
  const std::shared_ptr<arrow::RecordBatch>& vertex_attributes() const { return vertex_attributes_; }
  const std::shared_ptr<arrow::RecordBatch>& face_attributes() const { return face_attributes_; }
  const std::optional<std::string>& crs() const { return crs_; }
  const std::optional<std::string>& length_unit() const { return length_unit_; }
  // Edges that exactly one non-degenerate triangle uses.
  std::uint64_t boundary_edges() const { return boundary_edges_; }
  // At least one non-degenerate triangle, and every edge of those used by
  // exactly two of them.
  bool is_closed() const { return is_closed_; }

  // For the caller that knows them (readers, the Python layer).
  void set_crs(std::optional<std::string> crs) { crs_ = std::move(crs); }
  void set_length_unit(std::optional<std::string> unit) { length_unit_ = std::move(unit); }

  // Both tables replaced; RowCount when a table's rows differ from the
  // vertex count (checked first) or the triangle count.
  [[nodiscard]] Result<Mesh> with_attributes(std::shared_ptr<arrow::RecordBatch> vertex,
                                             std::shared_ptr<arrow::RecordBatch> face) const;
  [[nodiscard]] Result<Mesh> with_face_column(const std::string& name,
                                              std::shared_ptr<arrow::Array> column) const;
  [[nodiscard]] Result<Mesh> with_vertex_column(const std::string& name,
                                                std::shared_ptr<arrow::Array> column) const;

  // Sum of the triangle areas in triangle order, from -0.0.
  double area() const;
  // Signed enclosed volume; "volume needs a closed mesh" when open.
  [[nodiscard]] Result<double> volume() const;
  // (minimum corner, maximum corner) of all vertices; none without vertices.
  std::optional<std::pair<Point3, Point3>> bounds() const;
  // The corner positions of triangle t, in corner order (t must be valid).
  std::array<Point3, 3> corners(std::size_t t) const {
    const Triangle& tri = triangles_[t];
    return {vertices_[tri[0]], vertices_[tri[1]], vertices_[tri[2]]};
  }

  // Coordinates times the factor of the unit change; the result has the
  // target unit and the CRS given for it.
  [[nodiscard]] Result<Mesh> to_length_unit(std::string_view unit,
                                            std::optional<std::string_view> crs) const;
  // Vertices converted to `target`; triangles, attributes and the topology
  // facts are kept.
  [[nodiscard]] Result<Mesh> to_crs(std::string_view target) const;

  // Every vertex replaced by f(vertex); triangles, attributes and the
  // topology facts are kept (for coordinate mappings). The caller keeps the
  // coordinates finite.
  template <class F>
  Mesh map_vertices(F&& f) const {
    Mesh out = *this;
    for (Point3& p : out.vertices_) p = f(p);
    return out;
  }

  // Every defect that keeps the mesh from being a clean closed solid, sorted.
  // "tolerance must be finite and >= 0" for a bad tolerance.
  [[nodiscard]] Result<MeshReport> validate(double tolerance) const;

  // Welds vertices within `tolerance`, drops degenerate and repeated
  // triangles, winds every connected piece consistently, turns closed pieces
  // outward (cavities inward) and drops unused vertices. Attribute rows stay
  // with their vertices and triangles.
  [[nodiscard]] Result<Mesh> repair(double tolerance) const;

  // Closes every simple loop of boundary edges with a fan from its first
  // vertex, wound like the faces around it; fan triangles get null rows.
  [[nodiscard]] Result<Mesh> fill_holes() const;

 private:
  Mesh() = default;

  std::vector<Point3> vertices_;
  std::vector<Triangle> triangles_;
  std::shared_ptr<arrow::RecordBatch> vertex_attributes_;
  std::shared_ptr<arrow::RecordBatch> face_attributes_;
  std::optional<std::string> crs_;
  std::optional<std::string> length_unit_;
  std::uint64_t boundary_edges_ = 0;
  bool is_closed_ = false;
};

// Two equal indices, or a sine of at most 1e-10 at the first corner (which
// includes a zero-length edge from it). Indices must be valid.
bool degenerate(std::span<const Point3> vertices, const Triangle& t);

// Sum over `triangles` in order of (p0 - o) . ((p1 - o) x (p2 - o)), from
// -0.0: six times the signed volume of a closed consistently wound shell.
double volume6(std::span<const Point3> vertices, std::span<const Triangle> triangles,
               const Point3& o);

// Signed solid angle (steradians) that the triangle a, b, c (relative to the
// viewpoint) subtends; positive when the viewpoint is on the side opposite
// to the normal, so faces of an outward solid sum to 4 pi from inside.
double signed_solid_angle(const Point3& a, const Point3& b, const Point3& c);

// Sum of the signed solid angles of `triangles` seen from `point`, over 4 pi.
double winding_number(std::span<const Point3> vertices, std::span<const Triangle> triangles,
                      const Point3& point);
// The same, or none once an interrupt is requested part way through.
std::optional<double> polled_winding_number(std::span<const Point3> vertices,
                                            std::span<const Triangle> triangles,
                                            const Point3& point);

// |winding_number| > 0.5.
bool encloses(std::span<const Point3> vertices, std::span<const Triangle> triangles,
              const Point3& point);

// For every vertex the earlier vertex it merges into (itself when none):
// the smallest earlier representative within `tolerance` (distance <=
// tolerance; with tolerance 0, equal coordinates). Never chains. The caller
// checks that the tolerance is finite and >= 0. "interrupted" when the user
// asks to stop.
[[nodiscard]] Result<std::vector<std::uint32_t>> weld(std::span<const Point3> vertices,
                                                      double tolerance);

// One flag per closed shell: true when the shell is wound against its
// nesting (outward at odd depth, inward or flat at even depth). Every shell
// is tested against every other: "interrupted" when the user asks to stop.
[[nodiscard]] Result<std::vector<bool>> misoriented(
    std::span<const Point3> vertices, const std::vector<std::vector<Triangle>>& shells);

// --- Validation report -----------------------------------------------------

// In report order.
enum class MeshProblemKind : std::uint8_t {
  DegenerateFace,
  DuplicateFace,
  DuplicateVertex,
  BoundaryEdge,
  NonManifoldEdge,
  NonManifoldVertex,
  InconsistentWinding,
  InwardShell,
  SelfIntersection,
};

// "degenerate_face", "duplicate_face", ...
std::string_view name(MeshProblemKind kind);

struct MeshProblem {
  MeshProblemKind kind{};
  std::optional<std::uint32_t> face;
  std::optional<std::uint32_t> vertex;
  std::optional<std::uint8_t> edge;  // local edge 0, 1 or 2
  std::optional<std::uint32_t> other;  // a triangle or a vertex, by kind
  friend bool operator==(const MeshProblem&, const MeshProblem&) = default;
};

struct MeshReport {
  std::vector<MeshProblem> problems;  // sorted by (kind, face, vertex, edge, other)
  std::uint64_t degenerate_faces = 0;
  std::uint64_t duplicate_faces = 0;
  std::uint64_t duplicate_vertices = 0;
  std::uint64_t boundary_edges = 0;
  std::uint64_t non_manifold_edges = 0;
  std::uint64_t non_manifold_vertices = 0;
  std::uint64_t inconsistent_edges = 0;
  std::uint64_t shells = 0;  // connected pieces, open or closed
  std::uint64_t inward_shells = 0;
  std::uint64_t self_intersections = 0;
  bool is_closed = false;
};

}  // namespace gralven::core
