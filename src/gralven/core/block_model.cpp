/*
 * Builds block models and answers spatial queries on them. The three factories check a layout
 * against its grid and its attribute batch, and the later methods rely on those checks without
 * repeating them: sorted cell numbers, for instance, are what lets rows_in_cell search by
 * bisection. Centroids, corners and boxes read each row through cell_of and extent_of, so they
 * need no case per layout, and they fill a presized vector in parallel, one slot per row. Methods
 * that derive a model with the same rows or fewer copy this one and replace parts of the copy, so
 * the source stays unchanged.
 */
#include "gralven/core/block_model.h"

#include <arrow/api.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "gralven/core/crs.h"
#include "gralven/core/finite.h"
#include "gralven/core/units.h"
#include "gralven/util/arrow.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"

namespace gralven::core {

namespace {

constexpr std::size_t kGrain = 4096;

std::uint64_t batch_rows(const arrow::RecordBatch& b) { return static_cast<std::uint64_t>(b.num_rows()); }

// Midpoint per axis, still in fractions of the cell: a box from 0.5 to 1 along x has its centre at
// 0.75, a whole cell at 0.5.
Point3 mid_fractions(const Extent& e) {
  return {(e[0] + e[3]) / 2, (e[1] + e[4]) / 2, (e[2] + e[5]) / 2};
}

}  // namespace

Corners corners_of(const Geometry& g, std::uint64_t cell, const Extent& e) {
  const Eigen::Matrix3d f = g.frame();
  Corners c;
  // The bits of v pick min or max per axis, bit 0 for x, bit 1 for y and bit 2 for z. For example
  // v = 5 (binary 101) is x max, y min, z max.
  for (int v = 0; v < 8; ++v)
    c[v] = g.point(f, cell, {(v & 1) ? e[3] : e[0], (v & 2) ? e[4] : e[1], (v & 4) ? e[5] : e[2]});
  return c;
}

namespace {

// Sub-blocks of one parent must not share volume: overlapping ones would
// count the same rock twice in volumes and tonnages. Per parent, a sweep
// along u compares only boxes whose u ranges meet.
Result<void> check_no_overlap(std::span<const std::uint64_t> parent, std::span<const Extent> extents) {
  // Touching faces computed from fractions may differ in the last bit.
  constexpr double kTouch = 1e-12;
  std::vector<std::size_t> order;
  // Equal parents must be adjacent, because each run of equal values is taken as one cell. The
  // caller checks the order first.
  for (std::size_t begin = 0; begin < parent.size();) {
    std::size_t end = begin + 1;
    while (end < parent.size() && parent[end] == parent[begin]) ++end;
    if (end - begin > 1) {
      order.resize(end - begin);
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = begin + i;
      // Sorting row numbers by lower u leaves the extents in place and lets the inner loop stop
      // early.
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return extents[a][0] < extents[b][0]; });
      for (std::size_t i = 0; i < order.size(); ++i) {
        const Extent& a = extents[order[i]];
        for (std::size_t j = i + 1; j < order.size(); ++j) {
          const Extent& b = extents[order[j]];
          // Every later box starts at least as far along u, so none of them can meet `a` either.
          // With `a` ending at 0.5, a box starting at 0.5 only touches it and ends the scan.
          if (b[0] >= a[3] - kTouch) break;
          // The u ranges are known to meet here, so v and w decide. Both must share more than
          // kTouch, and one separated axis is enough to clear the pair.
          bool overlap = true;
          for (int k = 1; k < 3 && overlap; ++k)
            overlap = std::min(a[k + 3], b[k + 3]) - std::max(a[k], b[k]) > kTouch;
          // `order` holds row numbers, and min and max put the lower row first in the message
          // whatever the sort by u did.
          if (overlap)
            return std::unexpected(Error::geometry("sub-blocks " + std::to_string(std::min(order[i], order[j])) +
                                                   " and " + std::to_string(std::max(order[i], order[j])) +
                                                   " overlap in parent cell " + std::to_string(parent[begin])));
        }
      }
    }
    begin = end;
  }
  return {};
}

}  // namespace

Result<BlockModel> BlockModel::regular(Geometry geometry,
                                       std::shared_ptr<arrow::RecordBatch> attributes) {
  GRALVEN_TRY(geometry.validate());
  // Row i describes cell i in this layout, so the batch needs exactly one row per cell.
  if (batch_rows(*attributes) != geometry.cells())
    return std::unexpected(Error::row_count(geometry.cells(), batch_rows(*attributes)));
  BlockModel m;
  m.geometry_ = geometry;
  m.layout_ = Regular{};
  m.attributes_ = std::move(attributes);
  return m;
}

Result<BlockModel> BlockModel::masked(Geometry geometry, std::vector<std::uint64_t> index,
                                      std::shared_ptr<arrow::RecordBatch> attributes) {
  GRALVEN_TRY(geometry.validate());
  // Strict order also rules out duplicates, so a cell has at most one row, and it makes the last
  // entry the largest, the only one to compare with the cell count.
  for (std::size_t r = 1; r < index.size(); ++r)
    if (!(index[r] > index[r - 1]))
      return std::unexpected(Error::geometry("mask index must be strictly increasing"));
  if (!index.empty() && index.back() >= geometry.cells())
    return std::unexpected(Error::geometry("mask index outside the grid"));
  if (batch_rows(*attributes) != index.size())
    return std::unexpected(Error::row_count(index.size(), batch_rows(*attributes)));
  BlockModel m;
  m.geometry_ = geometry;
  m.layout_ = Masked{std::move(index)};
  m.attributes_ = std::move(attributes);
  return m;
}

Result<BlockModel> BlockModel::subblocked(Geometry geometry, std::vector<std::uint64_t> parent,
                                          std::vector<Extent> extents,
                                          std::optional<Subgrid> subgrid,
                                          std::shared_ptr<arrow::RecordBatch> attributes) {
  GRALVEN_TRY(geometry.validate());
  if (parent.size() != extents.size())
    return std::unexpected(Error::geometry("one extent per sub-block"));
  // Equal neighbours are allowed here, unlike in a mask, because several sub-blocks may share a
  // parent.
  for (std::size_t r = 1; r < parent.size(); ++r)
    if (parent[r] < parent[r - 1])
      return std::unexpected(Error::geometry("parent indices must be sorted"));
  if (!parent.empty() && parent.back() >= geometry.cells())
    return std::unexpected(Error::geometry("parent index outside the grid"));
  // The condition is negated so that a NaN, for which each comparison is false, is rejected too. A
  // flat box with min equal to max also fails.
  for (const Extent& e : extents)
    for (int a = 0; a < 3; ++a)
      if (!(e[a] >= 0.0 && e[a + 3] > e[a] && e[a + 3] <= 1.0))
        return std::unexpected(Error::geometry("extents must satisfy 0 <= min < max <= 1"));
  // Must follow the order check above, since the sweep finds the blocks of a parent as one run.
  GRALVEN_TRY(check_no_overlap(parent, extents));
  if (subgrid) {
    const Subgrid& s = *subgrid;
    if (s[0] == 0 || s[1] == 0 || s[2] == 0)
      return std::unexpected(Error::geometry("sub-grid counts must be positive"));
    for (const Extent& e : extents)
      for (int v = 0; v < 6; ++v) {
        // v % 3 gives the min and the max of an axis the same count: v = 1 and v = 4 both use
        // s[1]. With 4 divisions, 0.25 becomes 1 and passes, while 0.3 becomes 1.2 and fails.
        const double x = e[v] * static_cast<double>(s[v % 3]);
        // A tolerance is needed because fractions such as 1/3 have no exact binary form. Negated,
        // the test also rejects NaN.
        if (!(std::fabs(x - std::round(x)) < 1e-9))
          return std::unexpected(Error::geometry("corners must lie on the sub-grid"));
      }
  }
  if (batch_rows(*attributes) != parent.size())
    return std::unexpected(Error::row_count(parent.size(), batch_rows(*attributes)));
  BlockModel m;
  m.geometry_ = geometry;
  // The vectors are moved only now, after the last check that reads their size.
  m.layout_ = Subblocked{std::move(parent), std::move(extents), subgrid};
  m.attributes_ = std::move(attributes);
  return m;
}

std::uint64_t BlockModel::rows() const { return batch_rows(*attributes_); }

// A regular model stores no cell numbers because row and cell coincide. The stored vectors are
// indexed without a bounds check, so the caller must keep `row` in range.
std::uint64_t BlockModel::cell_of(std::uint64_t row) const {
  if (const auto* m = std::get_if<Masked>(&layout_)) return m->index[row];
  if (const auto* s = std::get_if<Subblocked>(&layout_)) return s->parent[row];
  return row;
}

// The reference points into this model's layout or to the shared constant, so it must not outlive
// the layout it came from.
const Extent& BlockModel::extent_of(std::uint64_t row) const {
  if (const auto* s = std::get_if<Subblocked>(&layout_)) return s->extents[row];
  return kWholeCell;
}

std::pair<std::uint64_t, std::uint64_t> BlockModel::rows_in_cell(std::uint64_t n) const {
  if (const auto* m = std::get_if<Masked>(&layout_)) {
    // With index {2, 5, 9}, cell 5 gives [1, 2), while cell 6 stops at the 9 and gives the empty
    // range [2, 2).
    auto it = std::lower_bound(m->index.begin(), m->index.end(), n);
    const auto r = static_cast<std::uint64_t>(it - m->index.begin());
    return (it != m->index.end() && *it == n) ? std::pair{r, r + 1} : std::pair{r, r};
  }
  if (const auto* s = std::get_if<Subblocked>(&layout_)) {
    // With parents {0, 0, 3}, cell 0 gives [0, 2) and cell 1 gives the empty range [2, 2).
    auto [lo, hi] = std::equal_range(s->parent.begin(), s->parent.end(), n);
    return {static_cast<std::uint64_t>(lo - s->parent.begin()),
            static_cast<std::uint64_t>(hi - s->parent.begin())};
  }
  return {n, n + 1};
}

std::optional<std::uint64_t> BlockModel::row_at(const Point3& p) const {
  const auto loc = geometry_.locate(p);
  if (!loc) return std::nullopt;
  const auto [first, last] = rows_in_cell(loc->cell);
  // Without sub-blocks a cell has at most one row and that row fills it, so the fractions need no
  // test.
  if (!std::holds_alternative<Subblocked>(layout_))
    return first < last ? std::optional<std::uint64_t>(first) : std::nullopt;
  const auto& f = loc->fractions;
  for (std::uint64_t r = first; r < last; ++r) {
    const Extent& e = extent_of(r);
    // Intervals are half-open, so a point on a face shared by two blocks belongs to the upper one
    // only: at 0.5, [0, 0.5) misses and [0.5, 1) matches. A point in a part of the cell that no
    // sub-block fills matches nothing.
    if (e[0] <= f[0] && f[0] < e[3] && e[1] <= f[1] && f[1] < e[4] && e[2] <= f[2] && f[2] < e[5])
      return r;
  }
  return std::nullopt;
}

std::vector<std::int64_t> BlockModel::rows_at(std::span<const Point3> points) const {
  std::vector<std::int64_t> out(points.size());
  parallel::for_each(
      points.size(),
      [&](std::size_t i) {
        const auto r = row_at(points[i]);
        out[i] = r ? static_cast<std::int64_t>(*r) : -1;
      },
      kGrain);
  return out;
}

std::vector<Point3> BlockModel::centroids() const {
  // The frame is the same for the whole grid, so it is computed once and only read by the parallel
  // loop.
  const Eigen::Matrix3d f = geometry_.frame();
  std::vector<Point3> out(rows());
  parallel::for_each(
      out.size(), [&](std::size_t r) { out[r] = geometry_.point(f, cell_of(r), mid_fractions(extent_of(r))); },
      kGrain);
  return out;
}

std::vector<Corners> BlockModel::corners() const {
  const Eigen::Matrix3d f = geometry_.frame();
  std::vector<Corners> out(rows());
  parallel::for_each(
      out.size(),
      [&](std::size_t r) {
        const std::uint64_t cell = cell_of(r);
        const Extent& e = extent_of(r);
        for (int v = 0; v < 8; ++v)
          out[r][v] = geometry_.point(
              f, cell, {(v & 1) ? e[3] : e[0], (v & 2) ? e[4] : e[1], (v & 4) ? e[5] : e[2]});
      },
      kGrain);
  return out;
}

std::vector<Box> BlockModel::boxes() const {
  std::vector<Box> out(rows());
  const Point3& d = geometry_.size;
  parallel::for_each(
      out.size(),
      [&](std::size_t r) {
        const Ijk c = geometry_.ijk(cell_of(r));
        const Extent& e = extent_of(r);
        Box& b = out[r];
        for (int a = 0; a < 3; ++a) {
          // Cell index plus fraction, times cell size: index 3 with extent 0.5 to 1 and size 10
          // gives 35 to 40. Rotation and origin are left out on purpose, as the result is in the
          // grid's own frame.
          b[a] = (static_cast<double>(c[a]) + e[a]) * d[a];
          b[a + 3] = (static_cast<double>(c[a]) + e[a + 3]) * d[a];
        }
      },
      kGrain);
  return out;
}

std::vector<double> BlockModel::volumes() const {
  const double v = geometry_.cell_volume();
  // Each row starts with the full cell volume, which is already the answer for regular and masked
  // models. Sub-blocks scale it by their fractions: 0.5 by 0.5 by 1 of a cell of 100 gives 25.
  std::vector<double> out(rows(), v);
  if (const auto* s = std::get_if<Subblocked>(&layout_))
    parallel::for_each(
        out.size(),
        [&](std::size_t r) {
          const Extent& e = s->extents[r];
          out[r] = (e[3] - e[0]) * (e[4] - e[1]) * (e[5] - e[2]) * v;
        },
        kGrain);
  return out;
}

std::optional<Bounds> BlockModel::bounds() const {
  const std::vector<Corners> c = corners();
  // Must come before front(), which is undefined on an empty vector.
  if (c.empty()) return std::nullopt;
  // The corner arrays lie back to back, so they are viewed as one flat run of points, eight per
  // row, without a copy.
  return bounds_of(std::span<const Point3>(c.front().data(), c.size() * 8));
}

Result<BlockModel> BlockModel::mask(const arrow::Array& mask) const {
  if (batch_rows(*attributes_) != static_cast<std::uint64_t>(mask.length()))
    return std::unexpected(Error::row_count(mask.length(), rows()));
  if (mask.type_id() != arrow::Type::BOOL)
    return std::unexpected(Error::geometry("mask must be boolean"));
  // The cast is valid only because the type was checked just above.
  const auto& b = static_cast<const arrow::BooleanArray&>(mask);
  std::vector<std::uint8_t> keep(static_cast<std::size_t>(mask.length()));
  for (std::int64_t i = 0; i < mask.length(); ++i) keep[i] = b.IsValid(i) && b.Value(i);
  GRALVEN_ASSIGN_OR_RETURN(auto batch, util::filter_rows(*attributes_, keep));
  // The copy still has the old layout, which no longer fits the filtered batch until one of the
  // branches below replaces it.
  BlockModel out = *this;
  out.attributes_ = std::move(batch);
  // Rows are dropped without reordering, so the parents stay sorted and the remaining boxes still
  // do not overlap. That is why the factory checks are not run again.
  if (const auto* s = std::get_if<Subblocked>(&layout_)) {
    Subblocked kept{{}, {}, s->subgrid};
    for (std::size_t r = 0; r < keep.size(); ++r)
      if (keep[r]) {
        kept.parent.push_back(s->parent[r]);
        kept.extents.push_back(s->extents[r]);
      }
    out.layout_ = std::move(kept);
  } else {
    // Regular models become masked ones, even when every row is kept. Keeping the last two rows of
    // index {4, 7, 9} gives {7, 9}.
    Masked kept;
    for (std::size_t r = 0; r < keep.size(); ++r)
      if (keep[r]) kept.index.push_back(cell_of(r));
    out.layout_ = std::move(kept);
  }
  return out;
}

Result<BlockModel> BlockModel::with_column(const std::string& name,
                                           std::shared_ptr<arrow::Array> column) const {
  GRALVEN_ASSIGN_OR_RETURN(auto batch, util::set_column(*attributes_, name, std::move(column)));
  BlockModel out = *this;
  out.attributes_ = std::move(batch);
  return out;
}

Result<BlockModel> BlockModel::with_columns(
    const std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>>& columns) const {
  // Starts from the shared batch and moves only this local pointer on, so each column builds on
  // the result of the one before. A failure returns before any model is made.
  std::shared_ptr<arrow::RecordBatch> batch = attributes_;
  for (const auto& [name, column] : columns) {
    GRALVEN_ASSIGN_OR_RETURN(batch, util::set_column(*batch, name, column));
  }
  if (batch_rows(*batch) != rows()) return std::unexpected(Error::row_count(rows(), batch_rows(*batch)));
  BlockModel out = *this;
  out.attributes_ = std::move(batch);
  return out;
}

Result<BlockModel> BlockModel::with_attributes(std::shared_ptr<arrow::RecordBatch> batch) const {
  if (batch_rows(*batch) != rows()) return std::unexpected(Error::row_count(rows(), batch_rows(*batch)));
  BlockModel out = *this;
  out.attributes_ = std::move(batch);
  return out;
}

Result<BlockModel> BlockModel::to_length_unit(const std::string& unit,
                                              const std::optional<std::string>& crs) const {
  GRALVEN_ASSIGN_OR_RETURN(auto r, units::rescale(length_unit_, crs_, unit, crs));
  BlockModel out = *this;
  // Only origin and size carry a length. Cell numbers and extents are counts and fractions, so the
  // layout stays valid as it is: with a factor of 1000, a cell of 5 becomes 5000 and its half is
  // still 0.5.
  for (int a = 0; a < 3; ++a) {
    out.geometry_.origin[a] *= r.factor;
    out.geometry_.size[a] *= r.factor;
  }
  GRALVEN_TRY(check_finite_result(geometry_.origin, out.geometry_.origin, kOwnAxis, kUnitChange));
  GRALVEN_TRY(check_finite_result(
      geometry_.size, out.geometry_.size, kOwnAxis,
      {"converted cell sizes", "the unit change makes them larger than the largest number"}));
  // Scaled, the grid must still be one every constructor accepts.
  GRALVEN_TRY(out.geometry_.validate());
  // Set only after the checks above have passed, from the system that rescale returned for the new
  // unit.
  out.crs_ = std::move(r.crs);
  out.length_unit_ = unit;
  return out;
}

PointSet BlockModel::centroid_points() const {
  // There is one centroid per attribute row, in the same order, so each point keeps its own
  // attributes.
  auto points = PointSet::create(centroids(), attributes_);
  GRALVEN_DCHECK(points.has_value());
  points->set_crs(crs_);
  points->set_length_unit(length_unit_);
  return std::move(*points);
}

Result<std::variant<BlockModel, PointSet>> BlockModel::to_crs(const std::string& target) const {
  // Without a declared system there is nothing to compare the target with, so such a model goes on
  // to the point path below.
  if (crs_) {
    GRALVEN_ASSIGN_OR_RETURN(auto source, crs::parse_declared(*crs_));
    GRALVEN_ASSIGN_OR_RETURN(auto goal, crs::parse(target));
    if (crs::Transform{source, goal}.is_identity()) {
      BlockModel out = *this;
      // Stores the normal form of the parsed target rather than the string the caller passed.
      out.crs_ = goal.normal_form();
      return std::variant<BlockModel, PointSet>(std::move(out));
    }
  }
  // A general reprojection does not turn a rotated grid into another one, so only the centroids
  // are carried over.
  GRALVEN_ASSIGN_OR_RETURN(auto moved, centroid_points().to_crs(target));
  return std::variant<BlockModel, PointSet>(std::move(moved));
}

}  // namespace gralven::core
