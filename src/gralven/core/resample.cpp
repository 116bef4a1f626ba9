// Moving attribute columns between block models by shared volume.
#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <string>

#include "gralven/core/block_model.h"
#include "gralven/core/crs.h"
#include "gralven/core/units.h"
#include "gralven/util/arrow.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/memory.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"

namespace gralven::core {

namespace {

// A fraction computed from box differences may sit a rounding step below the
// one it stands for; shares this close to the minimum pass.
constexpr double kFractionSlack = 1e-9;

// A non-negative index from a float: NaN and negatives give 0, values beyond
// the 64-bit range saturate.
std::uint64_t saturate(double x) {
  // Written as a negated test so that NaN, which fails each comparison, ends here too.
  if (!(x > 0.0)) return 0;
  // Compared with 2^64 before the cast, because converting a double outside the integer's range is
  // undefined.
  if (x >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(x);
}

// IEEE total order key of a double.
std::int64_t total_order_key(double x) {
  // Doubles are sign and magnitude, so negative ones order backwards as integers; flipping their
  // 63 low bits turns them round. -0.0 becomes -1, just below the 0 of +0.0.
  const auto bits = std::bit_cast<std::int64_t>(x);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

// UInt64 take indices, null where `valid` is 0.
Result<std::shared_ptr<arrow::Array>> take_indices(const std::vector<std::uint64_t>& take,
                                                   const std::vector<std::uint8_t>& valid) {
  arrow::UInt64Builder builder;
  // The validity bytes decide the nulls; the number stored in `take` at a null entry is never used
  // as a row.
  arrow::Status st = builder.AppendValues(take.data(), static_cast<std::int64_t>(take.size()),
                                          valid.data());
  std::shared_ptr<arrow::Array> indices;
  if (st.ok()) st = builder.Finish(&indices);
  if (!st.ok()) return std::unexpected(Error(st));
  return indices;
}

// Chooses the rule in transfer: these types are averaged, while everything else, integers
// included, goes by majority and so keeps values that occur in the source.
bool is_float(const arrow::DataType& t) {
  return t.id() == arrow::Type::HALF_FLOAT || t.id() == arrow::Type::FLOAT ||
         t.id() == arrow::Type::DOUBLE;
}

// The first test matters when min_fraction is 0: an uncovered row has fraction 0, which would pass
// 0 >= -1e-9. With a minimum of 0.5, a fraction of 0.4999999995 still passes.
bool passes(double fraction, double min_fraction) {
  return fraction > 0.0 && fraction >= min_fraction - kFractionSlack;
}

// Volume-weighted mean per target row over the non-null source values.
Result<std::shared_ptr<arrow::Array>> weighted_mean(const std::shared_ptr<arrow::Array>& column,
                                                    const std::vector<std::vector<Overlap>>& overlaps,
                                                    const std::vector<double>& fractions,
                                                    double min_fraction) {
  GRALVEN_ASSIGN_OR_RETURN(auto cast, util::cast_lenient(column, arrow::float64()));
  const auto& values = static_cast<const arrow::DoubleArray&>(*cast);
  std::vector<std::optional<double>> out(overlaps.size());
  // Each call writes only out[t], so the threads share nothing but read-only input.
  parallel::for_each(
      overlaps.size(),
      [&](std::size_t t) {
        double weighted = 0.0, volume = 0.0;
        for (const Overlap& o : overlaps[t]) {
          const auto r = static_cast<std::int64_t>(o.row);
          // A null block adds to neither sum, so the mean is over the known volume: value 2 with
          // volume 3, a null with volume 1 and value 6 with volume 1 give 12 / 4 = 3.
          if (values.IsNull(r)) continue;
          weighted += values.Value(r) * o.volume;
          volume += o.volume;
        }
        // fractions[t] counts null blocks as well, so a row covered by nulls alone can pass the
        // minimum; the volume test then leaves it null instead of dividing 0 by 0.
        if (passes(fractions[t], min_fraction) && volume > 0.0) out[t] = weighted / volume;
      },
      1024);
  return util::make_float64_nullable(out);
}

// The value covering the most volume per target row; exact ties go to the
// smaller value.
Result<std::shared_ptr<arrow::Array>> majority(const std::shared_ptr<arrow::Array>& column,
                                               const std::vector<std::vector<Overlap>>& overlaps,
                                               const std::vector<double>& fractions,
                                               double min_fraction) {
  // Equal cells share a rank and ranks ascend with the value, so the loop below compares integers
  // whatever the column's type.
  GRALVEN_ASSIGN_OR_RETURN(Ranks rk, ranks(*column));
  std::vector<std::uint64_t> take(overlaps.size());
  std::vector<std::uint8_t> valid(overlaps.size(), 0);
  parallel::for_each(
      overlaps.size(),
      [&](std::size_t t) {
        // Volume summed per distinct value, in order of first appearance, and searched linearly.
        std::vector<std::pair<std::uint64_t, double>> totals;
        for (const Overlap& o : overlaps[t]) {
          const auto& rank = rk.rank[o.row];
          if (!rank) continue;
          auto it = std::find_if(totals.begin(), totals.end(),
                                 [&](const auto& p) { return p.first == *rank; });
          if (it == totals.end())
            totals.emplace_back(*rank, o.volume);
          else
            it->second += o.volume;
        }
        // Leaves valid[t] at 0, which becomes a null; it also keeps totals.begin() + 1 below from
        // being formed on an empty list.
        if (totals.empty() || !passes(fractions[t], min_fraction)) return;
        auto best = totals.begin();
        for (auto it = totals.begin() + 1; it != totals.end(); ++it) {
          const auto a = total_order_key(it->second), b = total_order_key(best->second);
          // On equal volumes the lower rank wins, so the result does not depend on the order of
          // the overlap list: ranks 3 and 1 with volume 2 each give rank 1.
          if (a > b || (a == b && it->first < best->first)) best = it;
        }
        // A source row rather than a value: taking from the original column keeps its type.
        take[t] = rk.representative[best->first];
        valid[t] = 1;
      },
      1024);
  GRALVEN_ASSIGN_OR_RETURN(auto indices, take_indices(take, valid));
  auto taken = util::take(column, *indices);
  if (!taken.ok()) return std::unexpected(Error(taken.status()));
  return *std::move(taken);
}

}  // namespace

// Dense ranks from 0 in ascending order of value, with one source row standing for each rank;
// nulls have no rank. The column b, a, null, b gives ranks 1, 0, none, 1 and representatives 1, 0.
Result<Ranks> ranks(const arrow::Array& column) {
  // A slice from 0 gives the comparator a shared pointer to the same data with the same row
  // numbers, without copying the buffers.
  const std::shared_ptr<arrow::Array> shared = column.Slice(0);
  GRALVEN_ASSIGN_OR_RETURN(auto compare, util::cell_comparator(shared));
  std::vector<std::int64_t> order;
  order.reserve(static_cast<std::size_t>(column.length() - column.null_count()));
  for (std::int64_t i = 0; i < column.length(); ++i)
    if (column.IsValid(i)) order.push_back(i);
  // Stable, so equal cells stay in row order and the representative is the first row that holds
  // the value.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::int64_t a, std::int64_t b) { return compare(a, b) < 0; });
  Ranks out;
  out.rank.assign(static_cast<std::size_t>(column.length()), std::nullopt);
  for (std::size_t k = 0; k < order.size(); ++k) {
    // Sorted order puts equal cells side by side, so a difference from the previous one starts a
    // new rank.
    if (k == 0 || compare(order[k - 1], order[k]) != 0)
      out.representative.push_back(static_cast<std::uint64_t>(order[k]));
    out.rank[order[k]] = out.representative.size() - 1;
  }
  return out;
}

// For each target box, moved by `offset` into this model's frame, the source rows it shares volume
// with. After an interruption the result may be empty or lack lists, so the caller must check the
// flag before indexing it.
std::vector<std::vector<Overlap>> BlockModel::overlaps(std::span<const Box> target_boxes,
                                                       const Point3& offset) const {
  const std::vector<Box> source = boxes();
  // Each box list of a large model is a step of its own.
  if (util::interrupt_requested()) return {};
  const Geometry& g = geometry_;
  std::vector<std::vector<Overlap>> out(target_boxes.size());
  parallel::for_each(
      target_boxes.size(),
      [&](std::size_t t) {
        // An interrupted transfer discards the lists.
        if (util::interrupt_requested()) return;
        Box b = target_boxes[t];
        for (int a = 0; a < 3; ++a) {
          b[a] += offset[a];
          b[a + 3] += offset[a];
        }
        // Relative to the target box's own volume, so slivers that rounding leaves between
        // touching faces are dropped at any block size: a 10 x 10 x 5 box ignores overlaps up to
        // 5e-7.
        const double threshold = 1e-9 * ((b[5] - b[2]) * ((b[4] - b[1]) * (b[3] - b[0])));
        std::uint64_t lo[3], hi[3];
        for (int a = 0; a < 3; ++a) {
          // Half-open cell range: with cells of size 10, a box from 15 to 30 gives lo 1 and hi 3,
          // thus cells 1 and 2. A box outside the grid gives hi <= lo and no cells, as negatives
          // saturate to 0 and hi stops at the count.
          lo[a] = saturate(std::floor(b[a] / g.size[a]));
          hi[a] = std::min(g.count[a], saturate(std::ceil(b[a + 3] / g.size[a])));
        }
        auto& list = out[t];
        for (std::uint64_t k = lo[2]; k < hi[2]; ++k)
          for (std::uint64_t j = lo[1]; j < hi[1]; ++j)
            for (std::uint64_t i = lo[0]; i < hi[0]; ++i) {
              const auto [first, last] = rows_in_cell(g.index({i, j, k}));
              for (std::uint64_t r = first; r < last; ++r) {
                const Box& s = source[r];
                double ext[3];
                // Clamped per axis, since two negative extents would otherwise multiply into a
                // positive volume for boxes that do not meet.
                for (int a = 0; a < 3; ++a)
                  ext[a] = std::fmax(std::fmin(b[a + 3], s[a + 3]) - std::fmax(b[a], s[a]), 0.0);
                const double v = ext[2] * (ext[0] * ext[1]);
                if (v > threshold) list.push_back({r, v});
              }
            }
      },
      64);
  return out;
}

Result<Transfer> BlockModel::transfer(const BlockModel& target, double min_fraction) const {
  const Rotation& rs = geometry_.rotation;
  const Rotation& rt = target.geometry_.rotation;
  // Overlaps are computed between axis-aligned boxes in one frame, which holds only when both
  // models are turned alike. The angles must be exactly equal; origins and block sizes may differ.
  if (!(rs.azimuth == rt.azimuth && rs.dip == rt.dip && rs.rake == rt.rake))
    return std::unexpected(Error::geometry("models must share the rotation"));
  GRALVEN_TRY(crs::same_crs({"source blocks", crs_}, {"target blocks", target.crs_}));
  GRALVEN_TRY(units::same_length_unit({"source blocks", length_unit_},
                                      {"target blocks", target.length_unit_}));

  const Eigen::Matrix3d f = geometry_.frame();
  const Point3& so = geometry_.origin;
  const Point3& to = target.geometry_.origin;
  // The step between the origins, turned into the shared frame, so that target boxes can be
  // compared with source boxes by addition alone.
  const Point3 offset = world_to_frame(f, {to[0] - so[0], to[1] - so[1], to[2] - so[2]});
  const auto interrupted = [] { return std::unexpected(Error::geometry("interrupted")); };
  const std::vector<Box> target_boxes = target.boxes();
  if (util::interrupt_requested()) return interrupted();
  const auto lists = overlaps(target_boxes, offset);
  // Must come before the lists are used: an interrupted run may have returned fewer lists than
  // there are target rows.
  if (util::interrupt_requested()) return interrupted();

  const std::vector<double> volumes = target.volumes();
  Transfer out;
  out.fractions.resize(lists.size());
  for (std::size_t t = 0; t < lists.size(); ++t) {
    // Adding to -0.0 leaves the first volume unchanged. An empty list keeps -0.0, which is not
    // above 0, so a row of positive volume without overlaps fails the test in `passes`.
    double sum = -0.0;
    for (const Overlap& o : lists[t]) sum += o.volume;
    const double q = sum / volumes[t];
    // 0 / 0 counts as fully covered, and needs its own test because std::min would return the NaN.
    // Such a row still gets null values, as no volume was summed. The cap removes rounding excess
    // above 1.
    out.fractions[t] = std::isnan(q) ? 1.0 : std::min(q, 1.0);
  }

  const auto& schema = *attributes_->schema();
  for (int c = 0; c < attributes_->num_columns(); ++c) {
    const auto& column = attributes_->column(c);
    std::shared_ptr<arrow::Array> moved;
    if (is_float(*column->type())) {
      GRALVEN_ASSIGN_OR_RETURN(moved, weighted_mean(column, lists, out.fractions, min_fraction));
    } else {
      GRALVEN_ASSIGN_OR_RETURN(moved, majority(column, lists, out.fractions, min_fraction));
    }
    out.columns.emplace_back(schema.field(c)->name(), std::move(moved));
    if (util::interrupt_requested()) return interrupted();
  }
  return out;
}

namespace {

// The units of `source`'s columns written on the columns of the same name.
Result<std::shared_ptr<arrow::RecordBatch>> carry_units(const arrow::RecordBatch& source,
                                                        std::shared_ptr<arrow::RecordBatch> batch) {
  for (const auto& [name, unit] : units::units(source)) {
    // Each step builds on the batch of the one before, so the units add up.
    GRALVEN_ASSIGN_OR_RETURN(batch, units::with_unit_unchecked(batch, name, unit));
  }
  return batch;
}

// Refuses a whole-grid result that would not fit in the memory the process
// can take, before anything per cell is allocated: about `per_cell` bytes of
// working lists and 16 bytes per column for each cell.
Result<void> fits_in_memory(std::uint64_t cells, int columns, std::uint64_t per_cell) {
  // Computed in doubles so that a huge cell count cannot wrap around in 64 bits and seem to fit.
  // With per_cell 17 and 5 columns, 10^9 cells need 97 * 10^9 bytes.
  const double memory = static_cast<double>(util::available_memory());
  const double need = static_cast<double>(cells) *
                      (static_cast<double>(per_cell) + 16.0 * static_cast<double>(columns));
  if (need > memory)
    return std::unexpected(Error::geometry(
        "a regular model of " + std::to_string(cells) +
        " cells does not fit in memory; filter the grid or coarsen the blocks first"));
  return {};
}

}  // namespace

Result<BlockModel> BlockModel::regularize(const BlockModel& target, double min_fraction) const {
  // Negated so that NaN is refused as well.
  if (!(min_fraction >= 0.0 && min_fraction <= 1.0))
    return std::unexpected(Error::geometry("min_fraction must be in [0, 1]"));
  GRALVEN_ASSIGN_OR_RETURN(Transfer moved, transfer(target, min_fraction));
  // The fractions can be moved out here because transfer has finished reading them.
  moved.columns.emplace_back("fraction", util::make_float64(std::move(moved.fractions), false));
  GRALVEN_ASSIGN_OR_RETURN(BlockModel out, target.with_columns(moved.columns));
  GRALVEN_ASSIGN_OR_RETURN(auto batch, carry_units(*attributes_, out.attributes_));
  // Set after carry_units, so that "ratio" is the last unit written under this name.
  GRALVEN_ASSIGN_OR_RETURN(batch, units::with_unit_unchecked(batch, "fraction", "ratio"));
  out.attributes_ = std::move(batch);
  return out;
}

// A masked model's rows are whole cells and are placed by index; a sub-blocked one goes through
// transfer, which merges the blocks of each cell by volume. Cells without a block become null.
Result<BlockModel> BlockModel::to_regular() const {
  if (std::holds_alternative<Regular>(layout_)) return *this;
  const std::uint64_t cells = geometry_.cells();
  const bool masked = std::holds_alternative<Masked>(layout_);
  // Masked: take indices and validity; sub-blocked: target boxes, overlap
  // lists, fractions and volumes.
  GRALVEN_TRY(fits_in_memory(cells, attributes_->num_columns(), masked ? 17 : 112));
  if (const auto* m = std::get_if<Masked>(&layout_)) {
    std::vector<std::uint64_t> take(cells, 0);
    std::vector<std::uint8_t> valid(cells, 0);
    // Inverts the row-to-cell index: rows 0 and 1 at cells 2 and 5 of 6 give take 0, 0, 0, 0, 0, 1
    // and valid 0, 0, 1, 0, 0, 1.
    for (std::size_t r = 0; r < m->index.size(); ++r) {
      take[m->index[r]] = r;
      valid[m->index[r]] = 1;
    }
    GRALVEN_ASSIGN_OR_RETURN(auto indices, take_indices(take, valid));
    util::ensure_compute_initialized();
    const auto& schema = *attributes_->schema();
    std::vector<std::shared_ptr<arrow::Field>> fields;
    std::vector<std::shared_ptr<arrow::Array>> columns;
    for (int c = 0; c < attributes_->num_columns(); ++c) {
      auto taken = util::take(attributes_->column(c), *indices);
      if (!taken.ok()) return std::unexpected(Error(taken.status()));
      columns.push_back(*std::move(taken));
      // Empty cells are null even where the source column allowed none; the field's name and
      // metadata are kept.
      fields.push_back(schema.field(c)->WithNullable(true));
    }
    auto batch = arrow::RecordBatch::Make(arrow::schema(std::move(fields), schema.metadata()),
                                          static_cast<std::int64_t>(cells), std::move(columns));
    BlockModel out = *this;
    // Layout and attributes change together, since a regular model has one row per cell.
    out.layout_ = Regular{};
    out.attributes_ = std::move(batch);
    return out;
  }
  GRALVEN_ASSIGN_OR_RETURN(BlockModel target,
                           regular(geometry_, util::empty(static_cast<std::int64_t>(cells))));
  // Copied before the transfer, which refuses models whose crs or length unit disagree.
  target.crs_ = crs_;
  target.length_unit_ = length_unit_;
  // With a minimum of 0, a cell takes values from whatever part of it is covered.
  GRALVEN_ASSIGN_OR_RETURN(Transfer moved, transfer(target, 0.0));
  GRALVEN_ASSIGN_OR_RETURN(BlockModel out, target.with_columns(moved.columns));
  GRALVEN_ASSIGN_OR_RETURN(out.attributes_, carry_units(*attributes_, out.attributes_));
  return out;
}

}  // namespace gralven::core
