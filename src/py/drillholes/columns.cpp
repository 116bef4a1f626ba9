// The column tables shared by the Drillholes method files.
#include "py/drillholes/database_internal.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "gralven/core/points.h"
#include "gralven/util/arrow.h"
#include "gralven/util/parallel.h"
#include "py/core/containers.h"

namespace gralven::py::drillhole_tables {

// The runs grouped by id, ids in byte order, each id's runs in table order.
std::shared_ptr<const RowGroups> group_runs(const std::vector<IdRun>& runs) {
  // Tables list their holes once each in id order as a rule: one run a hole.
  bool ordered = true;
  // Strictly rising ids prove both order and uniqueness, so an equal neighbour such as A, A
  // already sends the list to the general path below. An empty list counts as ordered and gives no
  // holes and a `start` of just {0}.
  for (std::size_t r = 1; r < runs.size() && ordered; ++r) ordered = runs[r - 1].id < runs[r].id;
  if (ordered) {
    auto out = std::make_shared<RowGroups>();
    out->holes.reserve(runs.size());
    // Hole k owns the runs from start[k] up to but not including start[k + 1], so `start` has one
    // entry more than `holes`. Readers such as composite() index it at k + 1 without a check.
    out->start.resize(runs.size() + 1);
    out->runs.reserve(runs.size());
    for (std::size_t r = 0; r < runs.size(); ++r) {
      out->holes.emplace_back(runs[r].id);
      out->start[r + 1] = r + 1;
      out->runs.push_back(runs[r].rows);
    }
    return out;
  }
  // General path: ids get slots in order of first appearance, and the map and `ids` hold views of
  // the ids in `runs`, which must stay put until the names are copied into `holes`. Runs B, A, B
  // give ids {B, A} and slot {0, 1, 0}.
  std::unordered_map<std::string_view, std::size_t> slot_of;
  std::vector<std::string_view> ids;
  std::vector<std::size_t> slot(runs.size());
  for (std::size_t r = 0; r < runs.size(); ++r) {
    auto [it, fresh] = slot_of.try_emplace(runs[r].id, ids.size());
    if (fresh) ids.push_back(runs[r].id);
    slot[r] = it->second;
  }
  std::vector<std::size_t> by_id(ids.size());
  std::iota(by_id.begin(), by_id.end(), std::size_t{0});
  std::sort(by_id.begin(), by_id.end(), [&](std::size_t x, std::size_t y) { return ids[x] < ids[y]; });
  std::vector<std::size_t> rank(ids.size());
  // Turns the sorted order round: by_id gives the slot at each sorted place, rank the sorted place
  // of each slot. For ids {B, A} both come out as {1, 0}.
  for (std::size_t k = 0; k < ids.size(); ++k) rank[by_id[k]] = k;
  auto out = std::make_shared<RowGroups>();
  out->holes.reserve(ids.size());
  for (const std::size_t k : by_id) out->holes.emplace_back(ids[k]);
  out->start.assign(ids.size() + 1, 0);
  // A counting sort in place of a second comparison sort. Counts are written one entry late so
  // that the running sum turns them into starts: for B, A, B they are {0, 1, 2}, and the sum makes
  // {0, 1, 3}.
  for (std::size_t r = 0; r < runs.size(); ++r) ++out->start[rank[slot[r]] + 1];
  for (std::size_t k = 0; k < ids.size(); ++k) out->start[k + 1] += out->start[k];
  out->runs.resize(runs.size());
  // A write position for each hole, starting at its first place. Walking the runs in table order
  // while advancing these keeps each hole's runs in that order.
  std::vector<std::size_t> next(out->start.begin(), out->start.end() - 1);
  for (std::size_t r = 0; r < runs.size(); ++r) out->runs[next[rank[slot[r]]]++] = runs[r].rows;
  return out;
}

// `rows` must equal the length of each array, as RecordBatch::Make does not check it. Columns keep
// the order they are given in.
BatchPtr make_batch(const std::vector<Column>& columns, std::int64_t rows) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (const auto& [name, array] : columns) {
    fields.push_back(arrow::field(name, array->type()));
    arrays.push_back(array);
  }
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields)), rows, std::move(arrays));
}

// With no keys the id is looked up among the paths directly; otherwise it must be a key, which
// leads to the name the path is stored under. The pointer refers to the entry inside d.paths, so
// it holds only as long as that entry does; null means no path.
const std::pair<const std::string, dh::Path>* hole_of(const PyDrillholes& d, std::string_view id) {
  auto it = d.paths.end();
  if (d.keys.empty()) {
    it = d.paths.find(id);
  } else if (const auto key = d.keys.find(id); key != d.keys.end()) {
    it = d.paths.find(key->second);
  }
  return it == d.paths.end() ? nullptr : &*it;
}

const dh::Path* path_of(const PyDrillholes& d, const std::string& id) {
  // A caller may name a hole by its name or by its key.
  if (const auto it = d.paths.find(id); it != d.paths.end()) return &it->second;
  // The name was tried first, so where one hole's name equals another's key, the name wins.
  const auto* hole = hole_of(d, id);
  return hole ? &hole->second : nullptr;
}

const IntervalTable& interval_table(const PyDrillholes& d) {
  // The dereference below relies on invalid() not returning.
  if (!d.intervals) invalid("no interval table was given");
  return *d.intervals;
}

// Row i of `batch` describes coords[i], so callers must build both in the same order. The
// coordinate system and length unit are taken over from the holes.
nb::object wrap_point_set(std::vector<core::Point3> coords, BatchPtr batch,
                          const PyDrillholes& d) {
  core::PointSet points = check(core::PointSet::create(std::move(coords), std::move(batch)));
  points.set_crs(d.crs);
  points.set_length_unit(d.length_unit);
  return wrap_points(std::move(points));
}

// Labels are numbered in order of first appearance and nulls get -1: A, A, null, B gives codes {0,
// 0, -1, 1} and labels {A, B}. The labels are views into the text buffer of `array`, so they must
// not be used after that array is gone.
TextCodes text_codes(const std::shared_ptr<arrow::Array>& column) {
  auto cast = util::cast_lenient(column, arrow::utf8());
  if (!cast) raise_error(cast.error());
  TextCodes out;
  out.array = *cast;
  const auto& strings = static_cast<const arrow::StringArray&>(*out.array);
  const auto n = static_cast<std::size_t>(strings.length());
  out.codes.resize(n);
  const std::int32_t* offsets = strings.raw_value_offsets();
  const char* data = reinterpret_cast<const char*>(strings.raw_data());
  // Arrow's raw offsets already start at the first row of a slice, but the validity bitmap does
  // not, hence `base` is added for the bitmap alone.
  const std::uint8_t* valid = strings.null_count() > 0 ? strings.null_bitmap_data() : nullptr;
  const std::int64_t base = strings.offset();
  std::unordered_map<std::string_view, std::int32_t> index;
  std::string_view last;
  std::int32_t last_code = -1;
  for (std::size_t i = 0; i < n; ++i) {
    if (valid && !arrow::bit_util::GetBit(valid, base + static_cast<std::int64_t>(i))) {
      out.codes[i] = -1;
      continue;
    }
    const std::string_view v(data + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i]));
    // Tables list a hole's rows together: most rows repeat the last label.
    if (last_code < 0 || v != last) {
      auto [it, fresh] = index.try_emplace(v, static_cast<std::int32_t>(out.labels.size()));
      if (fresh) out.labels.push_back(v);
      last = v;
      last_code = it->second;
    }
    out.codes[i] = last_code;
  }
  return out;
}

// Without nulls the values are a view of the Arrow buffer, which `array` keeps alive, and nothing
// is copied. With nulls they are copied so that the null rows read as NaN.
Doubles doubles(const arrow::RecordBatch& batch, std::string_view name) {
  auto cast = util::cast_lenient(required_column(batch, name), arrow::float64());
  if (!cast) raise_error(cast.error());
  Doubles out;
  out.array = std::static_pointer_cast<arrow::DoubleArray>(*cast);
  const auto n = static_cast<std::size_t>(out.array->length());
  if (out.array->null_count() == 0) {
    out.values = std::span<const double>(out.array->raw_values(), n);
    return out;
  }
  out.validity = out.array->null_bitmap_data();
  out.storage.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.storage[i] = out.array->IsValid(static_cast<std::int64_t>(i))
                         ? out.array->Value(static_cast<std::int64_t>(i))
                         : std::numeric_limits<double>::quiet_NaN();
  }
  // The view points into `storage`, which must not be resized from here on.
  out.values = out.storage;
  return out;
}

// doubles() for a column that may be missing or not convert: none then.
std::optional<Doubles> try_doubles(const arrow::RecordBatch& batch, std::string_view name) {
  std::shared_ptr<arrow::Array> column = util::find_column(batch, name);
  // The cast is tried here first because doubles() raises an error where this function has to
  // return none.
  if (!column || !util::cast_lenient(column, arrow::float64())) return std::nullopt;
  return doubles(batch, name);
}

// The bytes are undefined until written, so a caller has to fill the whole buffer before it is
// read.
std::shared_ptr<arrow::Buffer> uninitialized(std::size_t bytes) {
  return arrow_check(arrow::AllocateBuffer(static_cast<std::int64_t>(bytes)));
}

// Float64 values, null where `present` is 0 (the value there is 0).
std::shared_ptr<arrow::Array> float64_column(std::shared_ptr<arrow::Buffer> values,
                                             const std::uint8_t* present,
                                             std::size_t n) {
  std::shared_ptr<arrow::Buffer> bitmap;
  std::int64_t nulls = 0;
  if (present) {
    // Work is split by whole bitmap bytes, 8192 a block or 65536 rows, so no two threads write the
    // same byte. For 100000 rows there are 12500 bytes in 2 blocks.
    const std::size_t bytes = (n + 7) / 8;
    std::vector<std::int64_t> block_nulls((bytes + 8191) / 8192, 0);
    auto bits = uninitialized(bytes);
    auto* out = bits->mutable_data();
    auto* v = values->mutable_data_as<double>();
    parallel::for_each(block_nulls.size(), [&](std::size_t blk) {
      std::int64_t missing = 0;
      for (std::size_t k = blk * 8192; k < std::min(bytes, (blk + 1) * 8192); ++k) {
        std::uint8_t byte = 0;
        for (std::size_t i = k * 8; i < std::min(n, k * 8 + 8); ++i) {
          if (present[i]) {
            byte |= static_cast<std::uint8_t>(1u << (i % 8));
          } else {
            // Overwrites the caller's buffer in place, which also removes a NaN standing there;
            // the buffer must not be in use elsewhere meanwhile.
            v[i] = 0.0;
            ++missing;
          }
        }
        out[k] = byte;
      }
      block_nulls[blk] = missing;
    });
    for (const auto m : block_nulls) nulls += m;
    // Arrow reads a missing bitmap as all rows valid, so it is attached only when some row is
    // null.
    if (nulls > 0) bitmap = std::move(bits);
  }
  return arrow::MakeArray(arrow::ArrayData::Make(arrow::float64(), static_cast<std::int64_t>(n),
                                                 {std::move(bitmap), std::move(values)}, nulls));
}

// A text column cast to Utf8 (integer ids read as their decimal text).
std::shared_ptr<arrow::StringArray> utf8_column(const arrow::RecordBatch& batch,
                                                std::string_view name) {
  auto cast = util::cast_lenient(required_column(batch, name), arrow::utf8());
  if (!cast) raise_error(cast.error());
  return std::static_pointer_cast<arrow::StringArray>(*cast);
}

std::shared_ptr<arrow::StringArray> id_column(const arrow::RecordBatch& batch,
                                              std::string_view name) {
  const std::shared_ptr<arrow::Array> column = required_column(batch, name);
  auto cast = util::cast_lenient(column, arrow::utf8());
  if (!cast) raise_error(cast.error());
  auto texts = std::static_pointer_cast<arrow::StringArray>(*cast);
  // Text and integer ids are done at this point. Floating ids are written again, so that 101.0
  // becomes "101" and matches the same id held as an integer or as text.
  if (!arrow::is_floating(column->type_id())) return texts;
  auto numbers = util::cast_lenient(column, arrow::float64());
  if (!numbers) raise_error(numbers.error());
  const auto& values = static_cast<const arrow::DoubleArray&>(**numbers);
  arrow::StringBuilder builder;
  if (!builder.Reserve(texts->length()).ok() ||
      !builder.ReserveData(texts->total_values_length()).ok())
    throw std::bad_alloc();
  for (std::int64_t i = 0; i < texts->length(); ++i) {
    arrow::Status status;
    const double f = values.Value(i);
    const double t = std::trunc(f);
    if (texts->IsNull(i) || std::isnan(f))
      status = builder.AppendNull();
    else if (std::fabs(f) < 9e15 && f - t == 0.0)
      status = builder.Append(std::to_string(static_cast<std::int64_t>(t)));
    else
      status = builder.Append(texts->GetView(i));
    if (!status.ok()) invalid(status.message());
  }
  return std::static_pointer_cast<arrow::StringArray>(arrow_check(builder.Finish()));
}

// The rows of an interval table that hold an id and both depths, by hole.
std::shared_ptr<const RowGroups> group_rows(const arrow::StringArray& ids, const Doubles& from,
                                            const Doubles& to) {
  return group_runs(id_runs(ids, [&](std::size_t i) { return from.valid(i) && to.valid(i); }));
}

// The ids go through id_column(), so floating ids group under the same text as whole numbers
// elsewhere. The arrays read here are needed only during the call.
std::shared_ptr<const RowGroups> group_rows(const IntervalTable& t) {
  const auto ids = id_column(*t.batch, t.hole);
  const Doubles from = doubles(*t.batch, t.from);
  const Doubles to = doubles(*t.batch, t.to);
  return group_rows(*ids, from, to);
}

}  // namespace gralven::py::drillhole_tables
