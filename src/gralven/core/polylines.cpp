/*
 * Builds polylines from flat arrays and derives changed copies of them. Part offsets cut one
 * vertex array into parts, feature offsets cut the parts into features, and each feature has one
 * attribute row. create checks that layout; from_section and filter build through it and set the
 * CRS and length unit afterwards. The remaining methods copy the object and replace what changes,
 * so they have to keep the layout valid themselves.
 */
#include "gralven/core/polylines.h"

#include <arrow/api.h>

#include <cmath>
#include <limits>

#include "gralven/core/crs.h"
#include "gralven/core/finite.h"
#include "gralven/core/section.h"
#include "gralven/core/units.h"
#include "gralven/util/arrow.h"
#include "gralven/util/result.h"

namespace gralven::core {

namespace {

// Offsets are held unsigned but capped at the signed maximum, because to_table writes them as
// Arrow list offsets, which are int32.
constexpr std::uint64_t kMaxOffset = std::numeric_limits<std::int32_t>::max();

Error offsets_error(std::string_view kind, std::string_view reason) {
  return Error::geometry(std::string(kind) + " offsets " + std::string(reason));
}

Error reserved(const std::string& name) {
  return Error::geometry("attribute `" + name + "` is reserved");
}

Result<void> check_finite(std::span<const Point3> vertices) {
  for (const Point3& p : vertices)
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
      return std::unexpected(Error::geometry("polyline vertices must be finite"));
  return {};
}

}  // namespace

// Offsets {0, 2, 5} with end 5 describe two runs, of 2 and 3 entries. Equal neighbours pass as an
// empty run, and {0} with end 0 means no runs. Success also means the span is not empty, so
// callers may take size() - 1 as the number of runs.
Result<void> check_offsets(std::span<const std::uint32_t> offsets, std::uint64_t end,
                           std::string_view kind) {
  if (offsets.empty() || offsets.front() != 0)
    return std::unexpected(offsets_error(kind, "must start at 0"));
  for (std::size_t i = 1; i < offsets.size(); ++i)
    if (offsets[i] < offsets[i - 1]) return std::unexpected(offsets_error(kind, "must not decrease"));
  if (offsets.back() != end)
    return std::unexpected(offsets_error(kind, "must end at " + std::to_string(end)));
  // The offsets do not decrease and the last one equals end, so this one test bounds them all.
  if (end > kMaxOffset) return std::unexpected(offsets_error(kind, "must fit in i32"));
  return {};
}

Result<std::shared_ptr<arrow::RecordBatch>> with_reserved(
    std::shared_ptr<arrow::RecordBatch> batch,
    std::pair<std::string, std::shared_ptr<arrow::Array>> first,
    std::pair<std::string, std::shared_ptr<arrow::Array>> second) {
  // batch is replaced on each pass, so the second name is looked up in the result of the first. A
  // name already taken is an error, which keeps a user's column from being overwritten.
  for (auto* pair : {&first, &second}) {
    if (util::field_index(*batch->schema(), pair->first)) return std::unexpected(reserved(pair->first));
    GRALVEN_ASSIGN_OR_RETURN(batch, util::set_column(*batch, pair->first, std::move(pair->second)));
  }
  return batch;
}

Result<std::shared_ptr<arrow::RecordBatch>> without(
    const arrow::RecordBatch& batch, std::span<const std::optional<std::string>> names) {
  std::vector<std::shared_ptr<arrow::Field>> fields;
  std::vector<std::shared_ptr<arrow::Array>> columns;
  const auto& schema = *batch.schema();
  for (int c = 0; c < batch.num_columns(); ++c) {
    const std::string& name = schema.field(c)->name();
    bool drop = false;
    // An unset name matches nothing, and a name the batch lacks is no error.
    for (const auto& n : names) drop = drop || (n && *n == name);
    if (drop) continue;
    fields.push_back(schema.field(c));
    columns.push_back(batch.column(c));
  }
  // The row count is passed explicitly, so it survives even when every column is dropped.
  auto out = arrow::RecordBatch::Make(arrow::schema(std::move(fields), schema.metadata()),
                                      batch.num_rows(), std::move(columns));
  const arrow::Status st = out->Validate();
  if (!st.ok()) return std::unexpected(Error(st));
  return out;
}

Result<Polylines> Polylines::create(std::vector<Point3> vertices,
                                    std::vector<std::uint32_t> part_offsets,
                                    std::vector<std::uint32_t> feature_offsets,
                                    std::vector<std::uint8_t> closed,
                                    std::shared_ptr<arrow::RecordBatch> attributes) {
  // This check comes first: the subtraction below would wrap on an empty vector, and the part loop
  // relies on offsets that do not decrease.
  GRALVEN_TRY(check_offsets(part_offsets, vertices.size(), "part"));
  const std::size_t parts = part_offsets.size() - 1;
  GRALVEN_TRY(check_offsets(feature_offsets, parts, "feature"));
  const std::size_t features = feature_offsets.size() - 1;
  // Without attributes the row count is 0, so null is accepted only when there are no features.
  if (!attributes) attributes = util::empty(0);
  if (static_cast<std::int64_t>(features) != attributes->num_rows())
    return std::unexpected(Error::row_count(features, attributes->num_rows()));
  GRALVEN_TRY(check_finite(vertices));
  if (closed.size() != parts) return std::unexpected(Error::row_count(parts, closed.size()));
  for (std::size_t i = 0; i < parts; ++i) {
    // Offsets {0, 2, 5} with flags {0, 1} pass, as the open part has 2 vertices and the closed one
    // 3; flags {1, 1} fail at part 0. Empty parts are refused here too, while a feature without
    // parts is allowed.
    const std::uint32_t need = closed[i] ? 3 : 2;
    if (part_offsets[i + 1] - part_offsets[i] < need)
      return std::unexpected(Error::geometry("part " + std::to_string(i) + " needs at least " +
                                             std::to_string(need) + " vertices"));
  }
  Polylines out;
  out.vertices_ = std::move(vertices);
  out.part_offsets_ = std::move(part_offsets);
  out.feature_offsets_ = std::move(feature_offsets);
  out.closed_ = std::move(closed);
  // Any nonzero flag counted as closed above; it is stored as exactly 1.
  for (std::uint8_t& c : out.closed_) c = c ? 1 : 0;
  out.attributes_ = std::move(attributes);
  return out;
}

Result<Polylines> Polylines::from_section(SectionLines lines) {
  const std::size_t n = lines.lines();
  // Wider offsets than the container's would wrap when narrowed.
  if (!lines.part_offsets.empty() && lines.part_offsets.back() > kMaxOffset)
    return std::unexpected(offsets_error("part", "must fit in i32"));
  std::vector<std::uint32_t> part_offsets(lines.part_offsets.begin(), lines.part_offsets.end());
  // Each line becomes a feature with a single part, so three lines give {0, 1, 2, 3}. create then
  // refuses part offsets that do not describe exactly n parts.
  std::vector<std::uint32_t> feature_offsets(n + 1);
  for (std::size_t i = 0; i <= n; ++i) feature_offsets[i] = static_cast<std::uint32_t>(i);
  auto attributes = lines.attributes ? lines.attributes : util::empty(static_cast<std::int64_t>(n));
  GRALVEN_ASSIGN_OR_RETURN(
      Polylines out, create(std::move(lines.vertices), std::move(part_offsets),
                            std::move(feature_offsets), std::move(lines.closed), std::move(attributes)));
  out.crs_ = std::move(lines.crs);
  out.length_unit_ = std::move(lines.length_unit);
  return out;
}

Result<Polylines> Polylines::with_column(const std::string& name,
                                         std::shared_ptr<arrow::Array> column) const {
  GRALVEN_ASSIGN_OR_RETURN(auto batch, util::set_column(*attributes_, name, std::move(column)));
  Polylines out = *this;
  out.attributes_ = std::move(batch);
  return out;
}

// The batch must not be null, and its rows must be in feature order, since only their number is
// checked.
Result<Polylines> Polylines::with_attributes(std::shared_ptr<arrow::RecordBatch> batch) const {
  if (static_cast<std::int64_t>(features()) != batch->num_rows())
    return std::unexpected(Error::row_count(features(), batch->num_rows()));
  Polylines out = *this;
  out.attributes_ = std::move(batch);
  return out;
}

// A nonzero mask byte keeps its feature. With feature offsets {0, 1, 3}, part offsets {0, 2, 5, 9}
// and mask {0, 1}, parts 1 and 2 remain: the new part offsets are {0, 3, 7} and the feature
// offsets {0, 2}.
Result<Polylines> Polylines::filter(std::span<const std::uint8_t> mask) const {
  if (mask.size() != features()) return std::unexpected(Error::row_count(features(), mask.size()));
  std::vector<Point3> vertices;
  std::vector<std::uint32_t> part_offsets{0};
  std::vector<std::uint32_t> feature_offsets{0};
  std::vector<std::uint8_t> closed;
  std::vector<std::uint32_t> kept;
  for (std::size_t f = 0; f < features(); ++f) {
    if (!mask[f]) continue;
    for (std::uint32_t p = feature_offsets_[f]; p < feature_offsets_[f + 1]; ++p) {
      const auto v = part(p);
      vertices.insert(vertices.end(), v.begin(), v.end());
      // Reading the offset from the output's size rebases it, so gaps left by dropped features
      // vanish.
      part_offsets.push_back(static_cast<std::uint32_t>(vertices.size()));
      closed.push_back(closed_[p]);
    }
    // closed holds one flag per kept part, so its size is the part count so far.
    feature_offsets.push_back(static_cast<std::uint32_t>(closed.size()));
    kept.push_back(static_cast<std::uint32_t>(f));
  }
  // kept lists the features in output order, which keeps attribute rows aligned with them.
  GRALVEN_ASSIGN_OR_RETURN(auto attributes, util::take_rows(*attributes_, std::move(kept)));
  GRALVEN_ASSIGN_OR_RETURN(Polylines out,
                           create(std::move(vertices), std::move(part_offsets),
                                  std::move(feature_offsets), std::move(closed), std::move(attributes)));
  out.crs_ = crs_;
  out.length_unit_ = length_unit_;
  return out;
}

Result<Polylines> Polylines::to_length_unit(const std::string& unit,
                                            const std::optional<std::string>& crs) const {
  GRALVEN_ASSIGN_OR_RETURN(auto r, units::rescale(length_unit_, crs_, unit, crs));
  Polylines out = *this;
  for (Point3& p : out.vertices_)
    for (double& v : p) v *= r.factor;
  // Scaling can overflow a finite coordinate to infinity, and this path does not pass through
  // create, so the result is checked here against the unscaled vertices.
  GRALVEN_TRY(check_finite_result(vertices_, out.vertices_, kOwnAxis, kUnitChange));
  out.crs_ = std::move(r.crs);
  out.length_unit_ = unit;
  return out;
}

Result<Polylines> Polylines::to_crs(const std::string& target) const {
  Polylines out = *this;
  // The copy's vertices are passed, so a failure leaves this object untouched. The length unit is
  // taken from the result along with the CRS, so both describe the new coordinates.
  GRALVEN_ASSIGN_OR_RETURN(auto r, crs::reproject(crs_, length_unit_, target, out.vertices_));
  out.crs_ = std::move(r.crs);
  out.length_unit_ = std::move(r.length_unit);
  return out;
}

}  // namespace gralven::core
