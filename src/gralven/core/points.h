// Point sets: scattered points with one attribute row per point.
#pragma once

#include <arrow/type_fwd.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gralven/core/geometry.h"
#include "gralven/util/error.h"

namespace gralven::core {

// Minimum and maximum corner of a box.
using Bounds = std::pair<Point3, Point3>;

// The axis-aligned box of `points`, skipping NaN per axis (an axis that is NaN
// everywhere gives NaN); nothing when there are no points.
std::optional<Bounds> bounds_of(std::span<const Point3> points);

class PointSet {
 public:
  // Large coordinates are freed on a helper thread (util::release_later):
  // dropping a point set, or the one a call stopped by Ctrl-C had built,
  // does not wait for its pages to go back to the system.
  ~PointSet();
  PointSet(const PointSet&) = default;
  PointSet(PointSet&&) noexcept = default;
  PointSet& operator=(const PointSet&) = default;
  PointSet& operator=(PointSet&&) noexcept = default;

  // Fails with RowCount (points, then rows) when the counts differ.
  [[nodiscard]] static Result<PointSet> create(std::vector<Point3> coords,
                                               std::shared_ptr<arrow::RecordBatch> attributes);
  // Coordinates from the named columns (z = 0 without a z name), each the
  // first column of its name, converted to Float64 without nulls (a value
  // that does not convert counts as a null); the other columns become the
  // attributes. Looks at util::interrupt_requested() every few ten thousand
  // rows and gives up with "invalid geometry: interrupted".
  [[nodiscard]] static Result<PointSet> from_table(const arrow::RecordBatch& batch,
                                                   const std::string& x, const std::string& y,
                                                   const std::optional<std::string>& z);

  const std::vector<Point3>& coords() const { return coords_; }
  const std::shared_ptr<arrow::RecordBatch>& attributes() const { return attributes_; }
  const std::optional<std::string>& crs() const { return crs_; }
  const std::optional<std::string>& length_unit() const { return length_unit_; }
  std::size_t size() const { return coords_.size(); }

  // Labels only; the coordinates stay as they are.
  void set_crs(std::optional<std::string> crs) { crs_ = std::move(crs); }
  void set_length_unit(std::optional<std::string> unit) { length_unit_ = std::move(unit); }

  [[nodiscard]] Result<PointSet> with_column(const std::string& name,
                                             std::shared_ptr<arrow::Array> column) const;
  [[nodiscard]] Result<PointSet> with_attributes(std::shared_ptr<arrow::RecordBatch> batch) const;
  [[nodiscard]] Result<PointSet> to_length_unit(const std::string& unit,
                                                const std::optional<std::string>& crs) const;
  [[nodiscard]] Result<PointSet> to_crs(const std::string& target) const;
  std::optional<Bounds> bounds() const { return bounds_of(coords_); }
  // x, y and z (Float64, not nullable) followed by the attributes.
  [[nodiscard]] Result<std::shared_ptr<arrow::RecordBatch>> to_table() const;

  // A copy with every point replaced by f(point).
  template <class F>
  PointSet map_coords(F&& f) const {
    PointSet out = *this;
    for (Point3& p : out.coords_) p = f(p);
    return out;
  }

 private:
  PointSet() = default;
  std::vector<Point3> coords_;
  std::shared_ptr<arrow::RecordBatch> attributes_;
  std::optional<std::string> crs_;
  std::optional<std::string> length_unit_;
};

}  // namespace gralven::core
