// Block models: a rotated grid, the layout of the blocks that exist on it and
// one attribute row per block.
#pragma once

#include <arrow/type_fwd.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "gralven/core/geometry.h"
#include "gralven/core/points.h"
#include "gralven/util/error.h"

namespace gralven::core {

// [x_min, y_min, z_min, x_max, y_max, z_max] as fractions of a parent cell.
using Extent = std::array<double, 6>;
// [x0, y0, z0, x1, y1, z1] in a grid's own frame, measured from its origin.
using Box = std::array<double, 6>;
using Subgrid = std::array<std::uint32_t, 3>;
using Corners = std::array<Point3, 8>;

inline constexpr Extent kWholeCell{0.0, 0.0, 0.0, 1.0, 1.0, 1.0};

struct Regular {
  friend bool operator==(const Regular&, const Regular&) = default;
};
struct Masked {
  std::vector<std::uint64_t> index;  // strictly increasing cell numbers
  friend bool operator==(const Masked&, const Masked&) = default;
};
struct Subblocked {
  std::vector<std::uint64_t> parent;  // non-decreasing cell numbers
  std::vector<Extent> extents;
  std::optional<Subgrid> subgrid;
  friend bool operator==(const Subblocked&, const Subblocked&) = default;
};
using Layout = std::variant<Regular, Masked, Subblocked>;

// One overlap list entry: a source row and the volume it shares.
struct Overlap {
  std::uint64_t row;
  double volume;
};

// Columns moved onto a target model, in source column order, and the covered
// fraction of every target row.
struct Transfer {
  std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>> columns;
  std::vector<double> fractions;
};

// Distinct non-null values of a column ranked in ascending order.
struct Ranks {
  std::vector<std::optional<std::uint64_t>> rank;  // per row; none where null
  std::vector<std::uint64_t> representative;       // per rank: a row holding it
};
[[nodiscard]] Result<Ranks> ranks(const arrow::Array& column);

// The eight world corners of box `extent` of cell `cell`, x varying fastest,
// then y, then z.
Corners corners_of(const Geometry& geometry, std::uint64_t cell, const Extent& extent);

class BlockModel {
 public:
  [[nodiscard]] static Result<BlockModel> regular(Geometry geometry,
                                                  std::shared_ptr<arrow::RecordBatch> attributes);
  [[nodiscard]] static Result<BlockModel> masked(Geometry geometry, std::vector<std::uint64_t> index,
                                                 std::shared_ptr<arrow::RecordBatch> attributes);
  [[nodiscard]] static Result<BlockModel> subblocked(Geometry geometry,
                                                     std::vector<std::uint64_t> parent,
                                                     std::vector<Extent> extents,
                                                     std::optional<Subgrid> subgrid,
                                                     std::shared_ptr<arrow::RecordBatch> attributes);

  const Geometry& geometry() const { return geometry_; }
  const Layout& layout() const { return layout_; }
  const std::shared_ptr<arrow::RecordBatch>& attributes() const { return attributes_; }
  const std::optional<std::string>& crs() const { return crs_; }
  const std::optional<std::string>& length_unit() const { return length_unit_; }
  void set_crs(std::optional<std::string> crs) { crs_ = std::move(crs); }
  void set_length_unit(std::optional<std::string> unit) { length_unit_ = std::move(unit); }

  std::uint64_t rows() const;
  // The cell and the extent of row r (r below rows()).
  std::uint64_t cell_of(std::uint64_t row) const;
  const Extent& extent_of(std::uint64_t row) const;

  // The row whose block holds p, or nothing.
  std::optional<std::uint64_t> row_at(const Point3& p) const;
  // row_at of every point, -1 for none; runs in parallel.
  std::vector<std::int64_t> rows_at(std::span<const Point3> points) const;

  std::vector<Point3> centroids() const;
  std::vector<Corners> corners() const;
  std::vector<Box> boxes() const;
  std::vector<double> volumes() const;
  std::optional<Bounds> bounds() const;

  // The rows where `mask` (Boolean, one entry per row) is true; null is false.
  [[nodiscard]] Result<BlockModel> mask(const arrow::Array& mask) const;
  [[nodiscard]] Result<BlockModel> with_column(const std::string& name,
                                               std::shared_ptr<arrow::Array> column) const;
  [[nodiscard]] Result<BlockModel> with_columns(
      const std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>>& columns) const;
  [[nodiscard]] Result<BlockModel> with_attributes(std::shared_ptr<arrow::RecordBatch> batch) const;
  [[nodiscard]] Result<BlockModel> to_length_unit(const std::string& unit,
                                                  const std::optional<std::string>& crs) const;
  // A relabelled copy when the target system leaves the blocks in place, else
  // the point set of the reprojected centroids.
  [[nodiscard]] Result<std::variant<BlockModel, PointSet>> to_crs(const std::string& target) const;
  // The centroids with this model's attributes, CRS and length unit.
  PointSet centroid_points() const;

  // Resampling by shared volume onto `target` (same rotation).
  [[nodiscard]] Result<BlockModel> regularize(const BlockModel& target, double min_fraction) const;
  [[nodiscard]] Result<BlockModel> to_regular() const;
  [[nodiscard]] Result<Transfer> transfer(const BlockModel& target, double min_fraction) const;
  // For each box of another grid of the same rotation whose origin lies at
  // `offset` in this grid's frame, the rows sharing volume with it.
  std::vector<std::vector<Overlap>> overlaps(std::span<const Box> target_boxes,
                                             const Point3& offset) const;

  // Every block split into n_x·n_y·n_z nodes; the one column `block` holds
  // the row of each node's block.
  [[nodiscard]] Result<BlockModel> discretize(const std::array<std::uint64_t, 3>& n) const;

 private:
  BlockModel() = default;
  // Rows of the cell n: [first, last) in row order.
  std::pair<std::uint64_t, std::uint64_t> rows_in_cell(std::uint64_t n) const;

  std::shared_ptr<arrow::RecordBatch> attributes_;
  std::optional<std::string> crs_;
  std::optional<std::string> length_unit_;
  Layout layout_;
  Geometry geometry_;
};

}  // namespace gralven::core
