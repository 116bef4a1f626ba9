// Helpers shared by the files that bind the Drillholes methods: result
// tables built column by column, the number and text columns read from the
// interval table, and its rows grouped by hole. Serves this folder only.
#pragma once

#include <arrow/api.h>
#include "py/bind/nb.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gralven/util/parallel.h"

#include "py/bind/error.h"
#include "py/core/table.h"
#include "py/drillholes/database.h"

namespace gralven::py {

class Bound;

namespace drillhole_tables {

namespace dh = gralven::drillholes;

template <class T>
T check(Result<T>&& r) {
  if (!r) raise_error(r.error());
  return *std::move(r);
}

template <class T>
T arrow_check(arrow::Result<T>&& r) {
  if (!r.ok()) invalid(r.status().message());
  return *std::move(r);
}

inline std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

using Column = std::pair<std::string, std::shared_ptr<arrow::Array>>;

BatchPtr make_batch(const std::vector<Column>& columns, std::int64_t rows);
// The hole (name and path) of an id as a table gives it (a key of
// id_column), or null; path_of also takes the hole's name.
const std::pair<const std::string, dh::Path>* hole_of(const PyDrillholes& d, std::string_view id);
const dh::Path* path_of(const PyDrillholes& d, const std::string& id);
// The interval table, or InvalidInput when the database has none.
const IntervalTable& interval_table(const PyDrillholes& d);
// A PointSet over the coordinates and batch, in the database's CRS and unit.
nb::object wrap_point_set(std::vector<core::Point3> coords, BatchPtr batch,
                          const PyDrillholes& d);

// A text column coded by first appearance down the table; -1 for null. The
// labels view the cast column, which the value keeps.
struct TextCodes {
  std::shared_ptr<arrow::Array> array;
  std::vector<std::string_view> labels;
  std::vector<std::int32_t> codes;
};

TextCodes text_codes(const std::shared_ptr<arrow::Array>& column);

// A number column as doubles with NaN for null: a view of the column when it
// holds no null, else a copy kept in `storage`.
struct Doubles {
  std::shared_ptr<arrow::DoubleArray> array;
  std::vector<double> storage;
  std::span<const double> values;
  const std::uint8_t* validity = nullptr;  // none when nothing is null

  bool valid(std::size_t i) const {
    return !validity ||
           arrow::bit_util::GetBit(validity, array->offset() + static_cast<std::int64_t>(i));
  }
};

Doubles doubles(const arrow::RecordBatch& batch, std::string_view name);

// doubles() for a column that may be missing or not convert: none then.
std::optional<Doubles> try_doubles(const arrow::RecordBatch& batch, std::string_view name);

// A Utf8 column of n rows; text(i) gives a row's text or none for null.
template <class F>
std::shared_ptr<arrow::Array> utf8_rows(std::size_t n, F&& text) {
  arrow::StringBuilder builder;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (const std::optional<std::string_view> t = text(i)) bytes += t->size();
  }
  if (!builder.Reserve(static_cast<std::int64_t>(n)).ok() ||
      !builder.ReserveData(static_cast<std::int64_t>(bytes)).ok())
    throw std::bad_alloc();
  for (std::size_t i = 0; i < n; ++i) {
    if (const std::optional<std::string_view> t = text(i))
      builder.UnsafeAppend(*t);
    else
      builder.UnsafeAppendNull();
  }
  return arrow_check(builder.Finish());
}

std::shared_ptr<arrow::Buffer> uninitialized(std::size_t bytes);

// Fixed-size records of doubles kept by one task: a slice of a shared
// buffer sized beforehand, then a vector of its own should the slice fill.
class RecordStore {
 public:
  RecordStore() = default;
  RecordStore(double* slice, std::size_t capacity, std::size_t stride)
      : slice_(slice), capacity_(capacity), stride_(stride) {}

  double* add() {
    const std::size_t k = size_++;
    if (k < capacity_) return slice_ + k * stride_;
    spill_.resize(spill_.size() + stride_);
    return spill_.data() + spill_.size() - stride_;
  }
  std::size_t size() const { return size_; }
  const double* at(std::size_t k) const {
    return k < capacity_ ? slice_ + k * stride_ : spill_.data() + (k - capacity_) * stride_;
  }

 private:
  double* slice_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t stride_ = 1;
  std::size_t size_ = 0;
  std::vector<double> spill_;
};

// Float64 values, null where `present` is 0 (the value there is 0).
std::shared_ptr<arrow::Array> float64_column(std::shared_ptr<arrow::Buffer> values,
                                             const std::uint8_t* present, std::size_t n);

// A text column cast to Utf8 (integer ids read as their decimal text).
std::shared_ptr<arrow::StringArray> utf8_column(const arrow::RecordBatch& batch,
                                                std::string_view name);
// A hole-id column as the ids the tables of one database match by: Utf8 as
// utf8_column gives it, except that a whole float below 9e15 reads as the
// integer it holds (1000.0 as 1000), the same label as that integer, and
// NaN is no id (null).
std::shared_ptr<arrow::StringArray> id_column(const arrow::RecordBatch& batch,
                                              std::string_view name);

// A stretch of consecutive rows holding one id.
struct IdRun {
  dh::RowRange rows;
  std::string_view id;
};

// Whether two texts hold the same bytes; ids are short, so a plain loop
// beats a call.
inline bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (a[k] != b[k]) return false;
  return true;
}

// The runs of an id column: the longest stretches of consecutive rows that
// hold the same id and pass `usable`; rows without an id or not usable
// belong to none. Ids view the column. Tables list a hole's rows together
// as a rule, so there are about as many runs as holes.
template <class Usable>
std::vector<IdRun> id_runs(const arrow::StringArray& ids, const Usable& usable) {
  constexpr std::size_t kChunk = std::size_t{1} << 16;
  const auto n = static_cast<std::size_t>(ids.length());
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  std::vector<std::vector<IdRun>> found(chunks);
  parallel::for_each(chunks, [&](std::size_t c) {
    std::vector<IdRun>& out = found[c];
    const std::size_t end = std::min(n, (c + 1) * kChunk);
    for (std::size_t i = c * kChunk; i < end; ++i) {
      if (ids.IsNull(static_cast<std::int64_t>(i)) || !usable(i)) continue;
      const std::string_view id = ids.GetView(static_cast<std::int64_t>(i));
      if (!out.empty() && out.back().rows.end == i && same_text(out.back().id, id))
        out.back().rows.end = i + 1;
      else
        out.push_back({{i, i + 1}, id});
    }
  });
  std::vector<IdRun> runs;
  for (const auto& part : found) {
    for (const IdRun& r : part) {
      if (!runs.empty() && runs.back().rows.end == r.rows.begin && runs.back().id == r.id)
        runs.back().rows.end = r.rows.end;
      else
        runs.push_back(r);
    }
  }
  return runs;
}

// The runs grouped by id, ids in byte order, each id's runs in table order.
std::shared_ptr<const RowGroups> group_runs(const std::vector<IdRun>& runs);

// The rows of an interval table that hold an id and both depths, by hole.
std::shared_ptr<const RowGroups> group_rows(const arrow::StringArray& ids, const Doubles& from,
                                            const Doubles& to);
std::shared_ptr<const RowGroups> group_rows(const IntervalTable& t);

}  // namespace drillhole_tables

// The methods and functions that database.cpp binds, one file each.
nb::object composite(const PyDrillholes& d, const Bound& b);
nb::object runs(const PyDrillholes& d, const Bound& b);
nb::object mesh_runs(const PyDrillholes& d, const Bound& b);
extern const char* const kCompositeDoc;
extern const char* const kRunsDoc;
extern const char* const kMeshIntervalsDoc;
// Adds planned_drillholes and snap_to_surface, in that order.
void bind_planned(nb::module_& m);

}  // namespace gralven::py
