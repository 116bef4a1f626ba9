#include "gralven/core/points.h"

#include <arrow/api.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>

#include "gralven/core/crs.h"
#include "gralven/core/finite.h"
#include "gralven/core/units.h"
#include "gralven/util/arrow.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/memory.h"
#include "gralven/util/release.h"
#include "gralven/util/result.h"

namespace gralven::core {

namespace {

double min_skip_nan(double a, double b) { return std::isnan(a) ? b : (std::isnan(b) ? a : std::min(a, b)); }
double max_skip_nan(double a, double b) { return std::isnan(a) ? b : (std::isnan(b) ? a : std::max(a, b)); }

// The table form (and so the stored file) puts the coordinates in the columns
// x, y and z; an attribute of one of those names would be lost there.
Result<void> check_attribute_names(const arrow::RecordBatch& batch) {
  for (const auto& field : batch.schema()->fields()) {
    const std::string& name = field->name();
    if (name == "x" || name == "y" || name == "z")
      return std::unexpected(Error::geometry("attribute `" + name + "` is reserved for the coordinates"));
  }
  return {};
}

// Rows converted between two looks at the interrupt flag.
constexpr std::int64_t kPieceRows = std::int64_t{1} << 16;

// Rows [start, start + rows) of a coordinate column as Float64, or null when
// a value does not convert or is null.
std::shared_ptr<arrow::Array> piece_of(const std::shared_ptr<arrow::Array>& column,
                                       std::int64_t start, std::int64_t rows) {
  auto cast = util::cast_lenient(column->Slice(start, rows), arrow::float64());
  if (!cast || (*cast)->null_count() != 0) return nullptr;
  return *std::move(cast);
}

Error interrupted() { return Error::geometry("interrupted"); }

// The points of the columns `names` (x, y and perhaps z; z = 0 without),
// converted a piece of rows at a time, every axis of a piece together: one
// pass writes the points, and Ctrl-C stops a conversion of millions of
// rows. A failure is the one that reading x whole, then y, then z would
// meet first: a missing column, or one with a value that does not convert,
// for the first axis that has either.
Result<std::vector<Point3>> read_points(const arrow::RecordBatch& batch,
                                        const std::vector<const std::string*>& names) {
  std::vector<std::shared_ptr<arrow::Array>> columns;
  for (const std::string* name : names) {
    std::shared_ptr<arrow::Array> column = util::find_column(batch, *name);
    if (!column) break;
    columns.push_back(std::move(column));
  }
  // The axes before a missing column still have their values checked: a
  // failure there comes first.
  const bool whole = columns.size() == names.size();
  const std::int64_t n = batch.num_rows();
  std::vector<Point3> coords;
  if (whole) {
    coords.reserve(static_cast<std::size_t>(n));
    util::prefer_huge_pages(coords.data(), static_cast<std::size_t>(n) * sizeof(Point3));
  }
  // Stopped by Ctrl-C: what was gathered goes back to the system on a
  // helper, so that the answer does not wait for it.
  const auto stop = [&coords] {
    util::release_later(std::move(coords), util::Haste::answering);
    return std::unexpected(interrupted());
  };
  std::int64_t start = 0;
  // Once also for no rows: a type that does not convert is refused then too.
  do {
    if (util::interrupt_requested()) return stop();
    const std::int64_t rows = std::min(kPieceRows, n - start);
    const std::size_t first = coords.size();
    if (whole) coords.resize(first + static_cast<std::size_t>(rows), Point3{0.0, 0.0, 0.0});
    for (std::size_t axis = 0; axis < columns.size(); ++axis) {
      const std::shared_ptr<arrow::Array> piece = piece_of(columns[axis], start, rows);
      if (!piece) {
        // An earlier axis may still fail further on, which reading it
        // whole would have met first.
        for (std::size_t earlier = 0; earlier < axis; ++earlier) {
          for (std::int64_t at = start + rows; at < n; at += kPieceRows) {
            if (util::interrupt_requested()) return stop();
            if (!piece_of(columns[earlier], at, std::min(kPieceRows, n - at)))
              return std::unexpected(Error(Error::CoordinateColumn{*names[earlier]}));
          }
        }
        return std::unexpected(Error(Error::CoordinateColumn{*names[axis]}));
      }
      if (!whole) continue;
      const double* values = static_cast<const arrow::DoubleArray&>(*piece).raw_values();
      Point3* points = coords.data() + first;
      for (std::int64_t i = 0; i < rows; ++i) points[i][axis] = values[i];
    }
    start += rows;
  } while (start < n);
  if (!whole) return std::unexpected(Error::column_not_found(*names[columns.size()]));
  return coords;
}

}  // namespace

std::optional<Bounds> bounds_of(std::span<const Point3> points) {
  if (points.empty()) return std::nullopt;
  Bounds b{points[0], points[0]};
  for (std::size_t i = 1; i < points.size(); ++i)
    for (int a = 0; a < 3; ++a) {
      b.first[a] = min_skip_nan(b.first[a], points[i][a]);
      b.second[a] = max_skip_nan(b.second[a], points[i][a]);
    }
  return b;
}

// Dropped as a call unwinds (Ctrl-C came as it ended): the answer does not
// wait for the coordinates, however many are on their way back.
PointSet::~PointSet() {
  util::release_later(std::move(coords_),
                      std::uncaught_exceptions() > 0 ? util::Haste::answering : util::Haste::usual);
}

Result<PointSet> PointSet::create(std::vector<Point3> coords,
                                  std::shared_ptr<arrow::RecordBatch> attributes) {
  if (static_cast<std::int64_t>(coords.size()) != attributes->num_rows())
    return std::unexpected(Error::row_count(coords.size(), attributes->num_rows()));
  PointSet p;
  p.coords_ = std::move(coords);
  p.attributes_ = std::move(attributes);
  return p;
}

Result<PointSet> PointSet::from_table(const arrow::RecordBatch& batch, const std::string& x,
                                      const std::string& y, const std::optional<std::string>& z) {
  std::vector<const std::string*> names{&x, &y};
  if (z) names.push_back(&*z);
  GRALVEN_ASSIGN_OR_RETURN(std::vector<Point3> coords, read_points(batch, names));

  std::vector<std::shared_ptr<arrow::Field>> fields;
  std::vector<std::shared_ptr<arrow::Array>> columns;
  const auto& schema = *batch.schema();
  for (int c = 0; c < batch.num_columns(); ++c) {
    const std::string& name = schema.field(c)->name();
    if (name == x || name == y || (z && name == *z)) continue;
    fields.push_back(schema.field(c));
    columns.push_back(batch.column(c));
  }
  auto attributes = arrow::RecordBatch::Make(arrow::schema(std::move(fields), schema.metadata()),
                                             batch.num_rows(), std::move(columns));
  return create(std::move(coords), std::move(attributes));
}

Result<PointSet> PointSet::with_column(const std::string& name,
                                       std::shared_ptr<arrow::Array> column) const {
  GRALVEN_ASSIGN_OR_RETURN(auto batch, util::set_column(*attributes_, name, std::move(column)));
  PointSet out = *this;
  out.attributes_ = std::move(batch);
  return out;
}

Result<PointSet> PointSet::with_attributes(std::shared_ptr<arrow::RecordBatch> batch) const {
  if (static_cast<std::int64_t>(coords_.size()) != batch->num_rows())
    return std::unexpected(Error::row_count(coords_.size(), batch->num_rows()));
  PointSet out = *this;
  out.attributes_ = std::move(batch);
  return out;
}

Result<PointSet> PointSet::to_length_unit(const std::string& unit,
                                          const std::optional<std::string>& crs) const {
  GRALVEN_ASSIGN_OR_RETURN(auto r, units::rescale(length_unit_, crs_, unit, crs));
  PointSet out = *this;
  for (Point3& p : out.coords_)
    for (double& v : p) v *= r.factor;
  GRALVEN_TRY(check_finite_result(coords_, out.coords_, kOwnAxis, kUnitChange));
  out.crs_ = std::move(r.crs);
  out.length_unit_ = unit;
  return out;
}

Result<PointSet> PointSet::to_crs(const std::string& target) const {
  PointSet out = *this;
  GRALVEN_ASSIGN_OR_RETURN(auto r, crs::reproject(crs_, length_unit_, target, out.coords_));
  out.crs_ = std::move(r.crs);
  out.length_unit_ = std::move(r.length_unit);
  return out;
}

Result<std::shared_ptr<arrow::RecordBatch>> PointSet::to_table() const {
  GRALVEN_TRY(check_attribute_names(*attributes_));
  const std::size_t n = coords_.size();
  std::vector<std::shared_ptr<arrow::Field>> fields;
  std::vector<std::shared_ptr<arrow::Array>> columns;
  for (int a = 0; a < 3; ++a) {
    std::vector<double> values(n);
    for (std::size_t i = 0; i < n; ++i) values[i] = coords_[i][a];
    fields.push_back(arrow::field(a == 0 ? "x" : a == 1 ? "y" : "z", arrow::float64(), false));
    columns.push_back(util::make_float64(std::move(values), false));
  }
  const auto& schema = *attributes_->schema();
  for (int c = 0; c < attributes_->num_columns(); ++c) {
    fields.push_back(schema.field(c));
    columns.push_back(attributes_->column(c));
  }
  auto batch = arrow::RecordBatch::Make(arrow::schema(std::move(fields)),
                                        static_cast<std::int64_t>(n), std::move(columns));
  const arrow::Status st = batch->Validate();
  if (!st.ok()) return std::unexpected(Error(st));
  return batch;
}

}  // namespace gralven::core
