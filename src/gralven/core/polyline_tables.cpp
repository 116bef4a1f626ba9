// The table forms of polylines: the long form (one row per vertex), the
// nested form (one row per feature, the stored form) and the vertices as a
// point set.
#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gralven/core/polylines.h"
#include "gralven/util/arrow.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/memory.h"
#include "gralven/util/result.h"

namespace gralven::core {

namespace {

constexpr std::int64_t kMaxRows = std::numeric_limits<std::int32_t>::max();

// Rows handled between two looks at the interrupt flag.
constexpr std::int64_t kPieceRows = std::int64_t{1} << 16;

Error interrupted() { return Error::geometry("interrupted"); }

// The column `name` as Utf8 labels by Arrow's default cast, converted a
// piece of kPieceRows rows at a time: casting ten million integers takes
// most of a second, and Ctrl-C stops it between pieces.
using Labels = std::vector<std::shared_ptr<arrow::StringArray>>;

Result<Labels> labels(const arrow::RecordBatch& batch, const std::string& name) {
  auto column = util::find_column(batch, name);
  if (!column) return std::unexpected(Error::column_not_found(name));
  GRALVEN_ASSIGN_OR_RETURN(auto dense, util::decode_dictionary(column));
  Labels pieces;
  std::int64_t start = 0;
  // Once also for no rows: a type that does not convert is refused then too.
  do {
    if (util::interrupt_requested()) return std::unexpected(interrupted());
    auto cast = arrow::compute::Cast(*dense->Slice(start, kPieceRows), arrow::utf8());
    if (!cast.ok()) return std::unexpected(Error(cast.status()));
    pieces.push_back(std::static_pointer_cast<arrow::StringArray>(*cast));
    start += kPieceRows;
  } while (start < dense->length());
  return pieces;
}

// A label: null is a label of its own, distinct from every text.
struct Label {
  bool null = true;
  std::string_view text;
  friend bool operator==(const Label&, const Label&) = default;
};

// The label of `row`, or null for a table without the column.
Label label_at(const Labels& pieces, std::int64_t row) {
  if (pieces.empty()) return {};
  const arrow::StringArray& piece = *pieces[static_cast<std::size_t>(row / kPieceRows)];
  const std::int64_t at = row % kPieceRows;
  if (piece.IsNull(at)) return {};
  return {false, piece.GetView(at)};
}

struct PartKey {
  std::uint32_t feature = 0;
  Label label;
  friend bool operator==(const PartKey&, const PartKey&) = default;
};

struct LabelHash {
  std::size_t operator()(const Label& l) const {
    return l.null ? 0x9e3779b97f4a7c15ULL : std::hash<std::string_view>{}(l.text);
  }
  std::size_t operator()(const PartKey& k) const {
    return (*this)(k.label) ^ (std::hash<std::uint32_t>{}(k.feature) * 0xbf58476d1ce4e5b9ULL);
  }
};

// Numbers keys by first appearance. Open addressing over a power-of-two
// table of slots, each 0 or one more than its key's number: two flat arrays,
// so that millions of keys cost no allocation each, and go at once.
template <class Key>
class FirstAppearance {
 public:
  // The number of `key`, and whether it is new; nothing once Ctrl-C came
  // while the table grew.
  std::optional<std::pair<std::uint32_t, bool>> insert(const Key& key) {
    if (2 * (keys_.size() + 1) > slots_.size() && !grow()) return std::nullopt;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = LabelHash{}(key) & mask;; i = (i + 1) & mask) {
      const std::uint32_t slot = slots_[i];
      if (slot == 0) {
        keys_.push_back(key);
        slots_[i] = static_cast<std::uint32_t>(keys_.size());
        return std::pair{slots_[i] - 1, true};
      }
      if (keys_[slot - 1] == key) return std::pair{slot - 1, false};
    }
  }

 private:
  bool grow() {
    std::vector<std::uint32_t> slots(std::max<std::size_t>(64, 2 * slots_.size()), 0);
    const std::size_t mask = slots.size() - 1;
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      if (k % kPieceRows == kPieceRows - 1 && util::interrupt_requested()) return false;
      std::size_t i = LabelHash{}(keys_[k]) & mask;
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = static_cast<std::uint32_t>(k + 1);
    }
    slots_.swap(slots);
    return true;
  }

  std::vector<Key> keys_;
  std::vector<std::uint32_t> slots_;
};

std::shared_ptr<arrow::Array> int32_array(std::vector<std::int32_t> values) {
  const auto n = static_cast<std::int64_t>(values.size());
  return std::make_shared<arrow::Int32Array>(n, arrow::Buffer::FromVector(std::move(values)));
}

Error layout(const char* column) {
  return Error::geometry(std::string("`") + column + "` has the wrong layout");
}

// A List column (32-bit offsets) without null entries, fully valid.
const arrow::ListArray* list_column(const arrow::RecordBatch& batch, const char* name) {
  auto column = util::find_column(batch, name);
  if (!column || column->type_id() != arrow::Type::LIST || column->null_count() != 0) return nullptr;
  // The offsets come from outside: check them before trusting them.
  if (!column->ValidateFull().ok()) return nullptr;
  return static_cast<const arrow::ListArray*>(column.get());
}

// Offset i of a list array; an empty array may have no offsets at all.
std::int32_t offset_at(const arrow::ListArray& list, std::int64_t i) {
  return list.length() == 0 ? 0 : list.value_offset(i);
}

}  // namespace

Result<Polylines> Polylines::from_table(const arrow::RecordBatch& batch, const std::string& feature,
                                        const std::string& x, const std::string& y,
                                        const std::optional<std::string>& z,
                                        const std::optional<std::string>& part, bool closed) {
  if (batch.num_rows() > kMaxRows) return std::unexpected(Error::geometry("too many vertices"));
  GRALVEN_ASSIGN_OR_RETURN(PointSet points, PointSet::from_table(batch, x, y, z));
  const arrow::RecordBatch& rest = *points.attributes();
  GRALVEN_ASSIGN_OR_RETURN(auto feature_labels, labels(rest, feature));
  Labels part_labels;
  if (part) {
    GRALVEN_ASSIGN_OR_RETURN(part_labels, labels(rest, *part));
  }

  // Features and parts numbered by first appearance; hashing never decides
  // an order. Each row keeps its part's number, and the vertices are
  // gathered by counting: no list of rows per part, whose many small
  // allocations would take a long time to free.
  const std::int64_t rows = batch.num_rows();
  FirstAppearance<Label> feature_of;
  FirstAppearance<PartKey> part_of;
  std::vector<std::uint32_t> first_rows;
  std::vector<std::uint32_t> part_feature;
  std::vector<std::uint32_t> part_sizes;
  std::vector<std::uint32_t> part_of_row;
  part_of_row.reserve(static_cast<std::size_t>(rows));
  for (std::int64_t r = 0; r < rows; ++r) {
    if (r % kPieceRows == 0 && util::interrupt_requested()) return std::unexpected(interrupted());
    const auto f = feature_of.insert(label_at(feature_labels, r));
    if (!f) return std::unexpected(interrupted());
    const auto [feature_number, new_feature] = *f;
    if (new_feature) first_rows.push_back(static_cast<std::uint32_t>(r));
    const auto p = part_of.insert(PartKey{feature_number, label_at(part_labels, r)});
    if (!p) return std::unexpected(interrupted());
    const auto [part_number, new_part] = *p;
    if (new_part) {
      part_sizes.push_back(0);
      part_feature.push_back(feature_number);
    }
    ++part_sizes[part_number];
    part_of_row.push_back(part_number);
  }
  const std::size_t parts = part_sizes.size();
  const std::size_t features = first_rows.size();
  // Large buffers go as soon as they are done with, each followed by a look
  // at the flag: freeing them all on the way out would keep Ctrl-C waiting.
  feature_of = {};
  part_of = {};
  feature_labels = {};
  part_labels = {};
  const std::optional<std::string> drop[] = {part};
  GRALVEN_ASSIGN_OR_RETURN(auto kept, without(rest, drop));
  GRALVEN_ASSIGN_OR_RETURN(auto attributes, util::take_rows(*kept, std::move(first_rows)));
  kept = nullptr;
  if (util::interrupt_requested()) return std::unexpected(interrupted());

  std::vector<std::uint32_t> order(parts);
  for (std::size_t i = 0; i < parts; ++i) order[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return part_feature[a] < part_feature[b];
  });

  // Parts in feature order, each part's rows in table order.
  std::vector<std::uint32_t> part_offsets{0};
  part_offsets.reserve(parts + 1);
  std::vector<std::uint32_t> next_vertex(parts);
  std::vector<std::uint32_t> feature_counts(features, 0);
  for (std::uint32_t p : order) {
    next_vertex[p] = part_offsets.back();
    part_offsets.push_back(part_offsets.back() + part_sizes[p]);
    ++feature_counts[part_feature[p]];
  }
  const auto& coords = points.coords();
  // Zeroed a piece at a time, Ctrl-C looked at between pieces: filling
  // hundreds of megabytes in one go would not answer it.
  std::vector<Point3> vertices;
  vertices.reserve(static_cast<std::size_t>(rows));
  util::prefer_huge_pages(vertices.data(), static_cast<std::size_t>(rows) * sizeof(Point3));
  while (vertices.size() < static_cast<std::size_t>(rows)) {
    if (util::interrupt_requested()) return std::unexpected(interrupted());
    vertices.resize(std::min(vertices.size() + static_cast<std::size_t>(kPieceRows),
                             static_cast<std::size_t>(rows)),
                    Point3{0.0, 0.0, 0.0});
  }
  for (std::int64_t r = 0; r < rows; ++r) {
    if (r % kPieceRows == 0 && util::interrupt_requested()) return std::unexpected(interrupted());
    const auto at = static_cast<std::size_t>(r);
    vertices[next_vertex[part_of_row[at]]++] = coords[at];
  }
  part_of_row = {};
  { const PointSet gone = std::move(points); }
  if (util::interrupt_requested()) return std::unexpected(interrupted());
  std::vector<std::uint32_t> feature_offsets{0};
  for (std::uint32_t c : feature_counts) feature_offsets.push_back(feature_offsets.back() + c);

  std::vector<std::uint8_t> flags(parts, closed ? 1 : 0);
  return create(std::move(vertices), std::move(part_offsets), std::move(feature_offsets),
                std::move(flags), std::move(attributes));
}

Result<std::shared_ptr<arrow::RecordBatch>> Polylines::to_table() const {
  const std::size_t n = vertices_.size();
  std::vector<double> xs(n), ys(n), zs(n);
  for (std::size_t i = 0; i < n; ++i) {
    xs[i] = vertices_[i][0];
    ys[i] = vertices_[i][1];
    zs[i] = vertices_[i][2];
  }
  const arrow::FieldVector xyz = {arrow::field("x", arrow::float64(), false),
                                  arrow::field("y", arrow::float64(), false),
                                  arrow::field("z", arrow::float64(), false)};
  auto structs = arrow::StructArray::Make(
      {util::make_float64(std::move(xs), false), util::make_float64(std::move(ys), false),
       util::make_float64(std::move(zs), false)},
      xyz);
  if (!structs.ok()) return std::unexpected(Error(structs.status()));

  // The invariants keep every offset within i32.
  std::vector<std::int32_t> part_offsets(part_offsets_.begin(), part_offsets_.end());
  std::vector<std::int32_t> feature_offsets(feature_offsets_.begin(), feature_offsets_.end());
  auto part_type = arrow::list(arrow::field("item", (*structs)->type(), true));
  auto feature_type = arrow::list(arrow::field("item", part_type, true));
  auto parts = arrow::ListArray::FromArrays(part_type, *int32_array(std::move(part_offsets)),
                                            **structs);
  if (!parts.ok()) return std::unexpected(Error(parts.status()));
  auto geometry = arrow::ListArray::FromArrays(feature_type, *int32_array(feature_offsets), **parts);
  if (!geometry.ok()) return std::unexpected(Error(geometry.status()));

  std::vector<bool> flags(closed_.begin(), closed_.end());
  auto closed_type = arrow::list(arrow::field("item", arrow::boolean(), true));
  auto closed = arrow::ListArray::FromArrays(closed_type, *int32_array(std::move(feature_offsets)),
                                             *util::make_bool(flags));
  if (!closed.ok()) return std::unexpected(Error(closed.status()));

  return with_reserved(attributes_, {"geometry", *geometry}, {"closed", *closed});
}

Result<Polylines> Polylines::from_nested(const arrow::RecordBatch& batch) {
  const arrow::ListArray* geometry = list_column(batch, "geometry");
  if (!geometry) return std::unexpected(layout("geometry"));
  const arrow::ListArray* closed = list_column(batch, "closed");
  if (!closed) return std::unexpected(layout("closed"));
  const auto& inner_values = geometry->values();
  if (inner_values->type_id() != arrow::Type::LIST) return std::unexpected(layout("geometry"));
  const auto& inner = static_cast<const arrow::ListArray&>(*inner_values);
  if (inner.value_type()->id() != arrow::Type::STRUCT) return std::unexpected(layout("geometry"));
  const auto& structs = static_cast<const arrow::StructArray&>(*inner.values());
  const auto& struct_type = static_cast<const arrow::StructType&>(*structs.type());
  std::array<std::shared_ptr<arrow::DoubleArray>, 3> axes;
  const char* const axis_names[] = {"x", "y", "z"};
  for (int a = 0; a < 3; ++a) {
    for (int c = 0; c < struct_type.num_fields(); ++c) {
      if (struct_type.field(c)->name() != axis_names[a]) continue;
      auto child = structs.field(c);
      if (child->type_id() == arrow::Type::DOUBLE)
        axes[a] = std::static_pointer_cast<arrow::DoubleArray>(child);
      break;
    }
    if (!axes[a]) return std::unexpected(layout("geometry"));
  }
  if (closed->value_type()->id() != arrow::Type::BOOL) return std::unexpected(layout("closed"));

  const std::int64_t features = geometry->length();
  const std::int32_t g0 = offset_at(*geometry, 0);
  const std::int32_t c0 = offset_at(*closed, 0);
  for (std::int64_t f = 0; f <= features; ++f)
    if (offset_at(*geometry, f) - g0 != offset_at(*closed, f) - c0)
      return std::unexpected(layout("closed"));

  const std::int32_t g1 = offset_at(*geometry, features);
  const std::int32_t v0 = offset_at(inner, g0);
  const std::int32_t v1 = offset_at(inner, g1);
  std::vector<std::uint32_t> part_offsets;
  part_offsets.reserve(static_cast<std::size_t>(g1 - g0) + 1);
  for (std::int32_t p = g0; p <= g1; ++p)
    part_offsets.push_back(static_cast<std::uint32_t>(offset_at(inner, p) - v0));
  for (const auto& axis : axes)
    if (axis->null_count() != 0)
      for (std::int32_t v = v0; v < v1; ++v)
        if (axis->IsNull(v)) return std::unexpected(layout("geometry"));
  std::vector<Point3> vertices(static_cast<std::size_t>(v1 - v0));
  for (std::int32_t v = v0; v < v1; ++v)
    vertices[v - v0] = {axes[0]->Value(v), axes[1]->Value(v), axes[2]->Value(v)};

  std::vector<std::uint32_t> feature_offsets(static_cast<std::size_t>(features) + 1);
  for (std::int64_t f = 0; f <= features; ++f)
    feature_offsets[f] = static_cast<std::uint32_t>(offset_at(*geometry, f) - g0);
  const auto& flags = static_cast<const arrow::BooleanArray&>(*closed->values());
  const std::int32_t c1 = offset_at(*closed, features);
  std::vector<std::uint8_t> closed_flags;
  closed_flags.reserve(static_cast<std::size_t>(c1 - c0));
  for (std::int32_t i = c0; i < c1; ++i) {
    // A null flag says neither open nor closed.
    if (flags.IsNull(i)) return std::unexpected(layout("closed"));
    closed_flags.push_back(flags.Value(i) ? 1 : 0);
  }

  const std::optional<std::string> reserved[] = {"geometry", "closed"};
  GRALVEN_ASSIGN_OR_RETURN(auto attributes, without(batch, reserved));
  return create(std::move(vertices), std::move(part_offsets), std::move(feature_offsets),
                std::move(closed_flags), std::move(attributes));
}

Result<PointSet> Polylines::to_points() const {
  const std::size_t n = vertices_.size();
  std::vector<std::uint32_t> feature_index(n), part_index(n);
  for (std::size_t f = 0; f < features(); ++f)
    for (std::uint32_t p = feature_offsets_[f]; p < feature_offsets_[f + 1]; ++p)
      for (std::uint32_t v = part_offsets_[p]; v < part_offsets_[p + 1]; ++v) {
        feature_index[v] = static_cast<std::uint32_t>(f);
        part_index[v] = p;
      }
  auto features_column = util::make_uint32(feature_index);
  GRALVEN_ASSIGN_OR_RETURN(auto rows, util::take_rows(*attributes_, std::move(feature_index)));
  GRALVEN_ASSIGN_OR_RETURN(auto batch, with_reserved(std::move(rows), {"feature", features_column},
                                                     {"part", util::make_uint32(std::move(part_index))}));
  GRALVEN_ASSIGN_OR_RETURN(PointSet points, PointSet::create(vertices_, std::move(batch)));
  points.set_crs(crs_);
  points.set_length_unit(length_unit_);
  return points;
}

}  // namespace gralven::core
