// The Python Drillholes: collar, survey and interval tables desurveyed into
// one path per hole, with its path queries, compositing and ore/waste runs.
#include "py/drillholes/database.h"

#include <arrow/api.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/routines.h"
#include "py/core/block_model.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "gralven/blocks/distance.h"
#include "gralven/core/block_model.h"
#include "gralven/core/mesh.h"
#include "gralven/core/points.h"
#include "gralven/drillholes/runs.h"
#include "gralven/util/arrow.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/text.h"
#include "py/bind/interrupt.h"
#include "py/core/mesh.h"
#include "py/bind/module.h"
#include "py/core/table.h"
#include "py/core/units.h"

namespace gralven::py {

namespace dh = gralven::drillholes;

// ------------------------------------------------------------------ readers

std::shared_ptr<arrow::Array> required_column(const arrow::RecordBatch& batch,
                                              std::string_view name) {
  std::shared_ptr<arrow::Array> column = util::find_column(batch, name);
  if (!column) invalid("column " + std::string(name) + " not found");
  return column;
}

Texts text_of(const std::shared_ptr<arrow::Array>& array) {
  auto cast = util::cast_lenient(array, arrow::utf8());
  if (!cast) raise_error(cast.error());
  const auto& strings = static_cast<const arrow::StringArray&>(**cast);
  Texts out(static_cast<std::size_t>(strings.length()));
  for (std::int64_t i = 0; i < strings.length(); ++i)
    if (strings.IsValid(i)) out[static_cast<std::size_t>(i)] = std::string(strings.GetView(i));
  return out;
}

Texts text(const arrow::RecordBatch& batch, std::string_view name) {
  return text_of(required_column(batch, name));
}

Numbers number(const arrow::RecordBatch& batch, std::string_view name) {
  auto cast = util::cast_lenient(required_column(batch, name), arrow::float64());
  if (!cast) raise_error(cast.error());
  const auto& doubles = static_cast<const arrow::DoubleArray&>(**cast);
  Numbers out(static_cast<std::size_t>(doubles.length()));
  for (std::int64_t i = 0; i < doubles.length(); ++i)
    if (doubles.IsValid(i)) out[static_cast<std::size_t>(i)] = doubles.Value(i);
  return out;
}

// ------------------------------------------------------------------ arguments

std::string name_arg(nb::handle value, std::string_view param, const char* fallback) {
  if (!value.is_valid()) return fallback;
  return processing(param, [&] { return to_str(value, param); });
}

std::optional<std::string> optional_name(nb::handle value, std::string_view param) {
  if (!value.is_valid() || value.is_none()) return std::nullopt;
  return processing(param, [&] { return to_str(value, param); });
}

KeyColumns key_columns(const Bound& b) {
  KeyColumns k;
  k.hole = name_arg(b[3], "hole", "HOLE_ID");
  k.x = name_arg(b[4], "x", "X");
  k.y = name_arg(b[5], "y", "Y");
  k.z = name_arg(b[6], "z", "Z");
  k.at = name_arg(b[7], "at", "DEPTH");
  k.azimuth = name_arg(b[8], "azimuth", "AZIMUTH");
  k.dip = b.given(9) ? optional_name(b[9], "dip") : std::optional<std::string>("DIP");
  k.inclination = optional_name(b[10], "inclination");
  k.from = name_arg(b[11], "from_", "FROM");
  k.to = name_arg(b[12], "to", "TO");
  return k;
}

std::vector<std::string> text_list(nb::handle value, std::string_view param) {
  if (!value.is_valid() || PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr()))
    not_instance(value, "Sequence[str]", param);
  nb::object fast = nb::steal(PySequence_Fast(value.ptr(), ""));
  if (!fast.is_valid()) throw nb::python_error();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i)
    out.push_back(to_str(PySequence_Fast_GET_ITEM(fast.ptr(), i), param));
  return out;
}

namespace {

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

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

using Column = std::pair<std::string, std::shared_ptr<arrow::Array>>;

BatchPtr make_batch(const std::vector<Column>& columns, std::int64_t rows) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (const auto& [name, array] : columns) {
    fields.push_back(arrow::field(name, array->type()));
    arrays.push_back(array);
  }
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields)), rows, std::move(arrays));
}

const dh::Path* path_of(const PyDrillholes& d, const std::string& id) {
  auto it = d.paths.find(id);
  return it == d.paths.end() ? nullptr : &it->second;
}

const IntervalTable& interval_table(const PyDrillholes& d) {
  if (!d.intervals) invalid("no interval table was given");
  return *d.intervals;
}

// ------------------------------------------------------------------ column tables

// A text column coded by first appearance down the table; -1 for null. The
// labels view the cast column, which the value keeps.
struct TextCodes {
  std::shared_ptr<arrow::Array> array;
  std::vector<std::string_view> labels;
  std::vector<std::int32_t> codes;
};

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
  out.values = out.storage;
  return out;
}

// doubles() for a column that may be missing or not convert: none then.
std::optional<Doubles> try_doubles(const arrow::RecordBatch& batch, std::string_view name) {
  std::shared_ptr<arrow::Array> column = util::find_column(batch, name);
  if (!column || !util::cast_lenient(column, arrow::float64())) return std::nullopt;
  return doubles(batch, name);
}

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

std::shared_ptr<arrow::Buffer> uninitialized(std::size_t bytes) {
  return arrow_check(arrow::AllocateBuffer(static_cast<std::int64_t>(bytes)));
}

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
                                             const std::uint8_t* present,
                                             std::size_t n) {
  std::shared_ptr<arrow::Buffer> bitmap;
  std::int64_t nulls = 0;
  if (present) {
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
            v[i] = 0.0;
            ++missing;
          }
        }
        out[k] = byte;
      }
      block_nulls[blk] = missing;
    });
    for (const auto m : block_nulls) nulls += m;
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

// A stretch of consecutive rows holding one id.
struct IdRun {
  dh::RowRange rows;
  std::string_view id;
};

// Whether two texts hold the same bytes; ids are short, so a plain loop
// beats a call.
bool same_text(std::string_view a, std::string_view b) {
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
std::shared_ptr<const RowGroups> group_runs(const std::vector<IdRun>& runs) {
  // Tables list their holes once each in id order as a rule: one run a hole.
  bool ordered = true;
  for (std::size_t r = 1; r < runs.size() && ordered; ++r) ordered = runs[r - 1].id < runs[r].id;
  if (ordered) {
    auto out = std::make_shared<RowGroups>();
    out->holes.reserve(runs.size());
    out->start.resize(runs.size() + 1);
    out->runs.reserve(runs.size());
    for (std::size_t r = 0; r < runs.size(); ++r) {
      out->holes.emplace_back(runs[r].id);
      out->start[r + 1] = r + 1;
      out->runs.push_back(runs[r].rows);
    }
    return out;
  }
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
  for (std::size_t k = 0; k < ids.size(); ++k) rank[by_id[k]] = k;
  auto out = std::make_shared<RowGroups>();
  out->holes.reserve(ids.size());
  for (const std::size_t k : by_id) out->holes.emplace_back(ids[k]);
  out->start.assign(ids.size() + 1, 0);
  for (std::size_t r = 0; r < runs.size(); ++r) ++out->start[rank[slot[r]] + 1];
  for (std::size_t k = 0; k < ids.size(); ++k) out->start[k + 1] += out->start[k];
  out->runs.resize(runs.size());
  std::vector<std::size_t> next(out->start.begin(), out->start.end() - 1);
  for (std::size_t r = 0; r < runs.size(); ++r) out->runs[next[rank[slot[r]]]++] = runs[r].rows;
  return out;
}

// The rows of an interval table that hold an id and both depths, by hole.
std::shared_ptr<const RowGroups> group_rows(const arrow::StringArray& ids, const Doubles& from,
                                            const Doubles& to) {
  return group_runs(id_runs(ids, [&](std::size_t i) { return from.valid(i) && to.valid(i); }));
}

std::shared_ptr<const RowGroups> group_rows(const IntervalTable& t) {
  const auto ids = utf8_column(*t.batch, t.hole);
  const Doubles from = doubles(*t.batch, t.from);
  const Doubles to = doubles(*t.batch, t.to);
  return group_rows(*ids, from, to);
}

// ------------------------------------------------------------------ construction

const char* const kClassDoc =
    "A drillhole database: collar, survey and interval tables desurveyed\n"
    "into one 3-D path per hole.\n\n"
    "Parameters\n----------\n"
    "collar, survey, intervals : table\n"
    "    Arrow-compatible tables or dicts of arrays. The survey may have no\n"
    "    rows (every hole is then vertical); the interval table is optional.\n"
    "hole, x, y, z, at, azimuth, dip, inclination, from_, to : str\n"
    "    Column names. `inclination` (from the vertical) wins over `dip`.\n"
    "method : str, default \"minimum_curvature\"\n"
    "    \"minimum_curvature\", \"tangential\" or \"balanced_tangential\".\n"
    "length_unit : str, optional\n"
    "    Unit of coordinates and depths.\n\n"
    "Incomplete rows are skipped silently; `check_drillholes` reports them.";

struct Signatures {
  Signature init = Signature("Drillholes.__new__")
                       .positional("collar")
                       .positional("survey")
                       .positional("intervals", "None")
                       .keyword_only("hole", "'HOLE_ID'")
                       .keyword_only("x", "'X'")
                       .keyword_only("y", "'Y'")
                       .keyword_only("z", "'Z'")
                       .keyword_only("at", "'DEPTH'")
                       .keyword_only("azimuth", "'AZIMUTH'")
                       .keyword_only("dip", "'DIP'")
                       .keyword_only("inclination", "None")
                       .keyword_only("from_", "'FROM'")
                       .keyword_only("to", "'TO'")
                       .keyword_only("method", "'minimum_curvature'")
                       .keyword_only("length_unit", "None");
  Signature at = Signature("Drillholes.at")
                     .positional("holes")
                     .positional("depths")
                     .returns("numpy.ndarray");
  Signature paths = Signature("Drillholes.paths").returns("Table");
  Signature mesh_intervals = Signature("Drillholes.mesh_intervals")
                                 .positional("mesh")
                                 .keyword_only("step", "1.0")
                                 .keyword_only("tolerance", "0.01")
                                 .returns("Table");
  Signature samples = Signature("Drillholes.samples").returns("PointSet");
  Signature composite = Signature("Drillholes.composite")
                            .positional("length")
                            .positional("grades")
                            .keyword_only("domain", "None")
                            .keyword_only("intervals", "None")
                            .keyword_only("residual", "'keep'")
                            .keyword_only("min_fraction", "0.5")
                            .keyword_only("categories", "...")
                            .returns("PointSet");
  Signature runs = Signature("Drillholes.runs")
                       .positional("grade")
                       .keyword_only("cutoff", "None")
                       .keyword_only("category", "None")
                       .keyword_only("ore", "...")
                       .keyword_only("min_length", "...")
                       .keyword_only("max_dilution", "...")
                       .keyword_only("edge", "...")
                       .returns("Table");
};

const Signatures& sigs() {
  static const Signatures s;
  return s;
}

PyDrillholes construct(const Bound& b) {

  const auto [hole, x, y, z, at, azimuth, dip, inclination, from, to] = key_columns(b);
  const std::string method_text = name_arg(b[13], "method", "minimum_curvature");
  std::optional<std::string> unit_arg = optional_name(b[14], "length_unit");

  const std::optional<dh::DesurveyMethod> method = dh::method_from_name(method_text);
  if (!method) {
    invalid("method must be minimum_curvature, tangential or balanced_tangential, got " +
            util::quoted(method_text));
  }

  const BatchPtr collar = to_batch(b[0]);
  const BatchPtr survey = to_batch(b[1]);


  // The last complete row of an id wins; holes go in id order.
  // The last complete row of an id wins; holes go in id order.
  const auto collar_ids = utf8_column(*collar, hole);
  std::vector<dh::Collar> collars;
  {
    const Doubles xs = doubles(*collar, x);
    const Doubles ys = doubles(*collar, y);
    const Doubles zs = doubles(*collar, z);
    std::vector<std::pair<std::string_view, std::size_t>> complete;  // id and row, in row order
    complete.reserve(static_cast<std::size_t>(collar_ids->length()));
    for (std::size_t i = 0; i < static_cast<std::size_t>(collar_ids->length()); ++i) {
      if (!collar_ids->IsNull(static_cast<std::int64_t>(i)) && xs.valid(i) && ys.valid(i) && zs.valid(i))
        complete.emplace_back(collar_ids->GetView(static_cast<std::int64_t>(i)), i);
    }
    const auto by_id = [](const auto& p, const auto& q) { return p.first < q.first; };
    // Collar tables list each hole once in id order as a rule: then nothing moves.
    if (!std::is_sorted(complete.begin(), complete.end(), by_id))
      std::stable_sort(complete.begin(), complete.end(), by_id);
    for (std::size_t k = 0; k < complete.size(); ++k) {
      if (k + 1 < complete.size() && complete[k + 1].first == complete[k].first) continue;
      const std::size_t i = complete[k].second;
      collars.push_back({std::string(complete[k].first), xs.values[i], ys.values[i], zs.values[i]});
    }
  }

  constexpr std::size_t none = static_cast<std::size_t>(-1);
  // The collar of an id, or none, by bisection of the collars in id order;
  // runs of one id, and the ids of tables in id order, cost no search.
  const auto collar_finder = [&] {
    return [&, last = std::string_view(), found = none, next = std::size_t{0},
            any = false](std::string_view id) mutable {
      if (any && id == last) return found;
      if (next < collars.size() && collars[next].hole == id) {
        found = next;
      } else {
        const auto it = std::lower_bound(collars.begin(), collars.end(), id,
                                         [](const dh::Collar& c, std::string_view v) {
                                           return std::string_view(c.hole) < v;
                                         });
        found = it != collars.end() && it->hole == id ? static_cast<std::size_t>(it - collars.begin())
                                                       : none;
      }
      if (found != none) next = found + 1;
      last = id;
      any = true;
      return found;
    };
  };

  std::optional<Doubles> angle_column;
  if (inclination) {
    angle_column = doubles(*survey, *inclination);
  } else if (dip) {
    angle_column = doubles(*survey, *dip);
  } else {
    invalid("give the dip or inclination column");
  }
  const auto survey_ids = utf8_column(*survey, hole);
  const Doubles depths = doubles(*survey, at);
  const Doubles azimuths = doubles(*survey, azimuth);
  // Station rows grouped by collar, as runs in table order.
  std::vector<std::size_t> station_start(collars.size() + 1, 0);
  std::vector<dh::RowRange> station_runs;
  {
    nb::gil_scoped_release release;
    const std::vector<IdRun> runs = id_runs(*survey_ids, [&](std::size_t i) {
      return depths.valid(i) && azimuths.valid(i) && angle_column->valid(i);
    });
    std::vector<std::size_t> run_collar(runs.size());
    auto find = collar_finder();
    for (std::size_t r = 0; r < runs.size(); ++r) {
      run_collar[r] = find(runs[r].id);
      if (run_collar[r] != none) ++station_start[run_collar[r] + 1];
    }
    for (std::size_t c = 0; c < collars.size(); ++c) station_start[c + 1] += station_start[c];
    station_runs.resize(station_start.back());
    std::vector<std::size_t> next(station_start.begin(), station_start.end() - 1);
    for (std::size_t r = 0; r < runs.size(); ++r)
      if (run_collar[r] != none) station_runs[next[run_collar[r]]++] = runs[r].rows;
  }

  // The deepest interval end of each collar, rows in table order; a NaN end
  // never replaces a number.
  std::optional<IntervalTable> table;
  std::vector<std::optional<double>> deepest(collars.size());
  if (b.given(2) && !b[2].is_none()) {
    table = IntervalTable{to_batch(b[2]), hole, from, to, nullptr};
    const auto ids = utf8_column(*table->batch, hole);
    const Doubles ends = doubles(*table->batch, to);
    const auto deeper = [](std::optional<double>& d, double e) {
      if (!d || e > *d || std::isnan(*d)) d = e;
    };
    std::vector<IdRun> runs;
    {
      nb::gil_scoped_release release;
      runs = id_runs(*ids, [&](std::size_t i) { return ends.valid(i); });
      // Each run's deepest end, folded then over the runs in table order.
      std::vector<std::optional<double>> run_deepest(runs.size());
      parallel::for_each(runs.size(), [&](std::size_t r) {
        for (std::size_t i = runs[r].rows.begin; i < runs[r].rows.end; ++i)
          deeper(run_deepest[r], ends.values[i]);
      }, 64);
      auto find = collar_finder();
      for (std::size_t r = 0; r < runs.size(); ++r) {
        if (const std::size_t c = find(runs[r].id); c != none) deeper(deepest[c], *run_deepest[r]);
      }
    }
    // Grouped by hole once for compositing, when the start depths read.
    if (const auto starts = try_doubles(*table->batch, from)) {
      nb::gil_scoped_release release;
      table->groups = starts->validity ? group_rows(*ids, *starts, ends) : group_runs(runs);
    }
  }

  std::vector<dh::TableSurvey> holes(collars.size());
  for (std::size_t c = 0; c < collars.size(); ++c) {
    holes[c].collar = &collars[c];
    holes[c].runs = std::span<const dh::RowRange>(station_runs)
                        .subspan(station_start[c], station_start[c + 1] - station_start[c]);
    holes[c].end_depth = deepest[c];
  }
  const dh::StationColumns stations{depths.values, azimuths.values, angle_column->values,
                                    !inclination};
  std::vector<dh::Path> paths =
      unwrap(run_interruptible([&] { return dh::desurvey_table(stations, holes, *method); }));

  PyDrillholes out;
  out.hole = hole;
  out.intervals = std::move(table);
  out.length_unit = length_unit(std::move(unit_arg));
  for (std::size_t c = 0; c < collars.size(); ++c)
    out.paths.emplace_hint(out.paths.end(), std::move(collars[c].hole), std::move(paths[c]));

  return out;
}

// ------------------------------------------------------------------ queries

nb::object at(const PyDrillholes& d, const Bound& b) {
  const std::vector<std::string> ids = text_list(b[0], "holes");
  const std::vector<double> depths = finite(b[1], "depths");
  if (ids.size() != depths.size()) {
    invalid("depths: expected " + std::to_string(ids.size()) + " values, got " +
            std::to_string(depths.size()));
  }
  std::vector<core::Point3> out;
  out.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const dh::Path* path = path_of(d, ids[i]);
    if (!path) invalid("unknown hole " + util::quoted(ids[i]));
    out.push_back(dh::position_at(*path, depths[i]));
  }
  return coords_array(out);
}

nb::object paths_table(const PyDrillholes& d) {
  std::size_t points = 0, bytes = 0;
  for (const auto& [id, path] : d.paths) {
    points += path.size();
    bytes += path.size() * id.size();
  }
  if (bytes > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    invalid("the hole ids of the paths exceed 2147483647 bytes");
  auto offsets = uninitialized((points + 1) * sizeof(std::int32_t));
  auto text = uninitialized(bytes);
  std::vector<double> depth(points), xs(points), ys(points), zs(points);
  auto* off = offsets->mutable_data_as<std::int32_t>();
  auto* chars = text->mutable_data();
  off[0] = 0;
  std::size_t k = 0, at = 0;
  for (const auto& [id, path] : d.paths) {
    for (const auto& p : path) {
      if (!id.empty()) std::memcpy(chars + at, id.data(), id.size());
      at += id.size();
      off[k + 1] = static_cast<std::int32_t>(at);
      depth[k] = p.depth;
      xs[k] = p.x;
      ys[k] = p.y;
      zs[k] = p.z;
      ++k;
    }
  }
  const auto rows = static_cast<std::int64_t>(points);
  auto ids = arrow::MakeArray(
      arrow::ArrayData::Make(arrow::utf8(), rows, {nullptr, std::move(offsets), std::move(text)}, 0));
  return wrap_table(make_batch({{d.hole, std::move(ids)},
                                {"depth", util::make_float64(std::move(depth), false)},
                                {"x", util::make_float64(std::move(xs), false)},
                                {"y", util::make_float64(std::move(ys), false)},
                                {"z", util::make_float64(std::move(zs), false)}},
                               rows));
}

nb::object wrap_point_set(std::vector<core::Point3> coords, BatchPtr batch,
                          const PyDrillholes& d) {
  core::PointSet points = check(core::PointSet::create(std::move(coords), std::move(batch)));
  points.set_crs(d.crs);
  points.set_length_unit(d.length_unit);
  return wrap_points(std::move(points));
}

nb::object samples(const PyDrillholes& d) {
  const IntervalTable& t = interval_table(d);
  const auto ids = utf8_column(*t.batch, t.hole);
  const Doubles from = doubles(*t.batch, t.from);
  const Doubles to = doubles(*t.batch, t.to);
  const std::shared_ptr<const RowGroups> groups = t.groups ? t.groups : group_rows(*ids, from, to);
  // The holes with a path, with their rows, paired in id order.
  std::vector<std::pair<const dh::Path*, std::size_t>> matched;
  {
    auto path = d.paths.begin();
    for (std::size_t k = 0; k < groups->holes.size(); ++k) {
      while (path != d.paths.end() && path->first < groups->holes[k]) ++path;
      if (path != d.paths.end() && path->first == groups->holes[k]) matched.emplace_back(&path->second, k);
    }
  }
  // Each kept row's place in the result, which keeps the table's row order.
  constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
  const auto n = static_cast<std::size_t>(t.batch->num_rows());
  std::vector<std::uint32_t> slot(n, none);
  std::vector<std::uint32_t> rows;
  std::vector<core::Point3> coords;
  {
    nb::gil_scoped_release release;
    for (const auto& [path, k] : matched)
      for (std::size_t r = groups->start[k]; r < groups->start[k + 1]; ++r)
        for (std::size_t i = groups->runs[r].begin; i < groups->runs[r].end; ++i) slot[i] = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (slot[i] == none) continue;
      slot[i] = static_cast<std::uint32_t>(rows.size());
      rows.push_back(static_cast<std::uint32_t>(i));
    }
    coords.resize(rows.size());
    parallel::for_each(matched.size(), [&](std::size_t h) {
      dh::PathCursor path(*matched[h].first);
      const std::size_t k = matched[h].second;
      for (std::size_t r = groups->start[k]; r < groups->start[k + 1]; ++r)
        for (std::size_t i = groups->runs[r].begin; i < groups->runs[r].end; ++i)
          coords[slot[i]] = path.at((from.values[i] + to.values[i]) * 0.5);
    });
  }
  BatchPtr taken = check(util::take_rows(*t.batch, std::move(rows)));
  return wrap_point_set(std::move(coords), std::move(taken), d);
}

// ------------------------------------------------------------------ compositing

dh::Residual residual_mode(const std::string& text) {
  if (text == "keep") return dh::Residual::Keep;
  if (text == "drop") return dh::Residual::Drop;
  if (text == "merge") return dh::Residual::Merge;
  invalid("residual must be keep, drop or merge, got " + util::quoted(text));
}

nb::object composite(const PyDrillholes& d, const Bound& b) {

  const std::vector<std::string> grades = text_list(b[1], "grades");
  const std::optional<std::string> domain = optional_name(b[2], "domain");
  const std::string residual_text = name_arg(b[4], "residual", "keep");
  const double min_fraction =
      b.given(5) ? processing("min_fraction", [&] { return to_float(b[5], "min_fraction"); })
                 : 0.5;
  const std::vector<std::string> categories =
      b.given(6) ? text_list(b[6], "categories") : std::vector<std::string>{};

  const double length = b[0].is_none() ? std::numeric_limits<double>::infinity()
                                       : units::value(b[0], view(d.length_unit), "length");
  const dh::Residual residual = residual_mode(residual_text);
  const IntervalTable& t = interval_table(d);
  const arrow::RecordBatch& batch = *t.batch;

  // The table as columns: rows grouped by hole, labels coded, numbers as doubles.
  const std::shared_ptr<const RowGroups> groups = t.groups ? t.groups : group_rows(t);
  const Doubles from = doubles(batch, t.from);
  const Doubles to = doubles(batch, t.to);
  std::optional<TextCodes> domains;
  if (domain) domains = text_codes(required_column(batch, *domain));
  std::vector<Doubles> grade_values;
  for (const auto& g : grades) grade_values.push_back(doubles(batch, g));
  std::vector<TextCodes> codings;
  for (const auto& c : categories) codings.push_back(text_codes(required_column(batch, c)));


  // Target intervals by hole, ids in byte order, each hole's in row order.
  std::vector<std::string> target_holes;
  std::vector<std::vector<dh::Extent>> targets;
  const bool with_targets = b.given(3) && !b[3].is_none();
  if (with_targets) {
    const BatchPtr tb = to_batch(b[3]);
    const auto tids = utf8_column(*tb, d.hole);
    const Doubles tfrom = doubles(*tb, t.from);
    const Doubles tto = doubles(*tb, t.to);
    const std::shared_ptr<const RowGroups> by_hole = group_rows(*tids, tfrom, tto);
    target_holes = by_hole->holes;
    targets.resize(target_holes.size());
    for (std::size_t k = 0; k < target_holes.size(); ++k) {
      for (std::size_t r = by_hole->start[k]; r < by_hole->start[k + 1]; ++r) {
        for (std::size_t i = by_hole->runs[r].begin; i < by_hole->runs[r].end; ++i)
          targets[k].push_back({tfrom.values[i], tto.values[i]});
      }
    }
  }

  dh::CompositeParams params;
  params.grades = grades;
  params.categories = categories;
  if (with_targets) params.targets.emplace();
  params.length = length;
  params.min_fraction = min_fraction;
  params.residual = residual;

  // Holes in id order, each with its rows in depth order; holes without a
  // path are left out.
  std::vector<const dh::Path*> hole_paths;
  std::vector<std::size_t> hole_groups;
  {
    // Both lists go in byte order of the ids: one walk pairs them.
    auto path = d.paths.begin();
    for (std::size_t k = 0; k < groups->holes.size(); ++k) {
      const std::string& id = groups->holes[k];
      while (path != d.paths.end() && path->first < id) ++path;
      if (path != d.paths.end() && path->first == id) {
        hole_paths.push_back(&path->second);
        hole_groups.push_back(k);
      }
    }
  }

  // A missing label reads as the empty one.
  std::vector<std::int32_t> domain_codes;
  std::vector<std::string_view> domain_labels;
  if (domains) {
    domain_labels = domains->labels;
    const auto empty = std::find(domain_labels.begin(), domain_labels.end(), std::string_view());
    const auto empty_code = static_cast<std::int32_t>(empty - domain_labels.begin());
    if (empty == domain_labels.end()) domain_labels.emplace_back();
    domain_codes = domains->codes;
    for (auto& c : domain_codes)
      if (c < 0) c = empty_code;
  }
  std::vector<std::vector<double>> category_values;
  for (const auto& c : codings) {
    std::vector<double> codes(c.codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i)
      codes[i] = c.codes[i] < 0 ? std::numeric_limits<double>::quiet_NaN()
                                : static_cast<double>(c.codes[i]);
    category_values.push_back(std::move(codes));
  }
  dh::IntervalColumns table{from.values, to.values, domain_codes, {}, {}};
  for (const auto& g : grade_values) table.grades.push_back(g.values);
  for (const auto& c : category_values) table.categories.emplace_back(c);

  std::vector<dh::TableHole> holes;
  std::size_t next_target = 0;
  for (std::size_t h = 0; h < hole_groups.size(); ++h) {
    const std::size_t k = hole_groups[h];
    dh::TableHole hole;
    hole.hole = groups->holes[k];
    hole.runs = std::span<const dh::RowRange>(groups->runs)
                    .subspan(groups->start[k], groups->start[k + 1] - groups->start[k]);
    // Both in byte order of the ids: one walk pairs them.
    while (next_target < target_holes.size() && target_holes[next_target] < groups->holes[k])
      ++next_target;
    if (next_target < target_holes.size() && target_holes[next_target] == groups->holes[k])
      hole.targets = targets[next_target];
    holes.push_back(hole);
  }

  // Composites where no grade was sampled are left out when grades are given.
  const std::size_t ng = grades.size(), nc = categories.size();
  const std::size_t nh = holes.size();
  const auto sampled = [&](const dh::CompositeRow& c) {
    bool any = ng == 0;
    for (std::size_t g = 0; g < ng && !any; ++g) any = !std::isnan(c.lengths[g]);
    return any;
  };
  // The holes are composited in blocks, each block keeping its composites
  // in a buffer of its own (from, to, length, the domain code when there is
  // a domain, then the grades, their lengths and the categories); once every
  // block has counted its composites, each copies them straight into the
  // result columns.
  constexpr std::size_t kBlock = 16;
  const std::size_t lead = domain ? 4 : 3;  // from, to, length and the domain code if any
  const std::size_t stride = lead + 2 * ng + nc;
  const std::size_t blocks = (nh + kBlock - 1) / kBlock;
  // Room for about as many composites as rows, as a rule, block by block,
  // in buffers of a few megabytes: the allocator keeps such buffers for the
  // next call, where fresh pages for one large buffer would be faulted in
  // every time.
  constexpr std::size_t kPiece = std::size_t{1} << 20;  // doubles
  std::vector<std::unique_ptr<double[]>> pieces;
  std::vector<RecordStore> kept(blocks);
  {
    std::vector<std::size_t> room(blocks);
    for (std::size_t b = 0; b < blocks; ++b) {
      for (std::size_t h = b * kBlock; h < std::min(nh, (b + 1) * kBlock); ++h)
        for (const dh::RowRange& run : holes[h].runs) room[b] += run.size() + 1;
    }
    for (std::size_t first = 0; first < blocks;) {
      std::size_t last = first, size = 0;
      while (last < blocks && (last == first || size + room[last] * stride <= kPiece))
        size += room[last++] * stride;
      pieces.emplace_back(new double[size]);
      double* at = pieces.back().get();
      for (std::size_t b = first; b < last; ++b) {
        kept[b] = RecordStore(at, room[b], stride);
        at += room[b] * stride;
      }
      first = last;
    }
  }
  std::vector<std::size_t> offset(nh + 1, 0), text_offset(nh + 1, 0);
  unwrap(run_interruptible([&]() -> dh::DrillholeResult<void> {
    return parallel::try_for_each<dh::DrillholeError>(blocks, [&](std::size_t b) -> dh::DrillholeResult<void> {
      RecordStore& out = kept[b];
      for (std::size_t h = b * kBlock; h < std::min(nh, (b + 1) * kBlock); ++h) {
        if (util::interrupt_requested())
          return std::unexpected(dh::DrillholeError::compositing("interrupted"));
        const std::size_t before = out.size();
        GRALVEN_TRY(dh::composite_rows(table, holes[h], params, [&](const dh::CompositeRow& c) {
          if (!sampled(c)) return;
          double* o = out.add();
          o[0] = c.from;
          o[1] = c.to;
          o[2] = c.length;
          if (domain) o[3] = static_cast<double>(c.domain);
          for (std::size_t g = 0; g < ng; ++g) {
            o[lead + g] = c.grades[g];
            o[lead + ng + g] = c.lengths[g];
          }
          for (std::size_t k = 0; k < nc; ++k) o[lead + 2 * ng + k] = c.categories[k];
        }));
        offset[h + 1] = out.size() - before;
      }
      return {};
    });
  }));
  for (std::size_t h = 0; h < nh; ++h) {
    text_offset[h + 1] = text_offset[h] + offset[h + 1] * holes[h].hole.size();
    offset[h + 1] += offset[h];
  }
  const std::size_t m = offset.back();
  if (text_offset.back() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    invalid("the hole ids of the composites exceed 2147483647 bytes");
  std::vector<core::Point3> coords;
  auto hole_offsets = uninitialized((m + 1) * sizeof(std::int32_t));
  auto hole_bytes = uninitialized(text_offset.back());
  auto from_col = uninitialized(m * sizeof(double));
  auto to_col = uninitialized(m * sizeof(double));
  auto length_col = uninitialized(m * sizeof(double));
  std::vector<std::int32_t> domain_col(domain ? m : 0);
  std::vector<std::shared_ptr<arrow::Buffer>> grade_cols(ng), length_cols(ng);
  std::vector<double*> grade_out(ng), length_out(ng);
  for (std::size_t g = 0; g < ng; ++g) {
    grade_cols[g] = uninitialized(m * sizeof(double));
    length_cols[g] = uninitialized(m * sizeof(double));
    grade_out[g] = grade_cols[g]->mutable_data_as<double>();
    length_out[g] = length_cols[g]->mutable_data_as<double>();
  }
  // Left unfilled here: the threads that fill them touch them first.
  std::vector<std::unique_ptr<std::uint8_t[]>> present(ng);
  for (auto& p : present) p.reset(new std::uint8_t[m]);
  // Built one by one: a prototype row of m zeros would be filled even with no
  // category.
  std::vector<std::vector<double>> category_cols(nc);
  for (auto& col : category_cols) col.resize(m);
  run_interruptible([&] {
    auto* hoff = hole_offsets->mutable_data_as<std::int32_t>();
    hoff[0] = 0;
    auto* bytes = hole_bytes->mutable_data();
    auto* from_out = from_col->mutable_data_as<double>();
    auto* to_out = to_col->mutable_data_as<double>();
    auto* total_out = length_col->mutable_data_as<double>();
    // One task makes room for the coordinates (zeroing them, which takes a
    // while for a large result) as the others fill the columns; the
    // coordinates follow once it is there.
    parallel::for_each(blocks + 1, [&](std::size_t task) {
      if (task == 0) {
        coords.resize(m);
        return;
      }
      const std::size_t b = task - 1;
      std::size_t record = 0;
      for (std::size_t h = b * kBlock; h < std::min(nh, (b + 1) * kBlock); ++h) {
        const std::string_view id = holes[h].hole;
        std::size_t text_at = text_offset[h];
        for (std::size_t at = offset[h]; at < offset[h + 1]; ++at) {
          const double* c = kept[b].at(record++);
          for (std::size_t k = 0; k < id.size(); ++k) bytes[text_at + k] = static_cast<std::uint8_t>(id[k]);
          text_at += id.size();
          hoff[at + 1] = static_cast<std::int32_t>(text_at);
          from_out[at] = c[0];
          to_out[at] = c[1];
          total_out[at] = c[2];
          if (domain) domain_col[at] = static_cast<std::int32_t>(c[3]);
          for (std::size_t g = 0; g < ng; ++g) {
            grade_out[g][at] = c[lead + g];
            length_out[g][at] = c[lead + ng + g];
            present[g][at] = !std::isnan(c[lead + ng + g]);
          }
          for (std::size_t k = 0; k < nc; ++k) category_cols[k][at] = c[lead + 2 * ng + k];
        }
      }
    });
    parallel::for_each(blocks, [&](std::size_t b) {
      std::size_t record = 0;
      for (std::size_t h = b * kBlock; h < std::min(nh, (b + 1) * kBlock); ++h) {
        dh::PathCursor path(*hole_paths[h]);
        for (std::size_t at = offset[h]; at < offset[h + 1]; ++at) {
          const double* c = kept[b].at(record++);
          coords[at] = path.at((c[0] + c[1]) * 0.5);
        }
      }
    });
  });

  const auto rows_out = static_cast<std::int64_t>(m);
  std::vector<Column> columns;
  columns.emplace_back(d.hole, arrow::MakeArray(arrow::ArrayData::Make(
                                   arrow::utf8(), rows_out,
                                   {nullptr, std::move(hole_offsets), std::move(hole_bytes)}, 0)));
  columns.emplace_back("from", float64_column(std::move(from_col), nullptr, m));
  columns.emplace_back("to", float64_column(std::move(to_col), nullptr, m));
  columns.emplace_back("length", float64_column(std::move(length_col), nullptr, m));
  if (domain) {
    columns.emplace_back(*domain, utf8_rows(m, [&](std::size_t i) {
      return std::optional<std::string_view>(domain_labels[static_cast<std::size_t>(domain_col[i])]);
    }));
  }
  std::vector<std::pair<std::string, units::OptUnit>> unit_pairs = {
      {"from", d.length_unit}, {"to", d.length_unit}, {"length", d.length_unit}};
  for (std::size_t g = 0; g < ng; ++g) {
    columns.emplace_back(grades[g], float64_column(std::move(grade_cols[g]), present[g].get(), m));
    columns.emplace_back(grades[g] + "_length",
                         float64_column(std::move(length_cols[g]), present[g].get(), m));
    std::optional<std::string> grade_unit;
    if (auto idx = util::field_index(*batch.schema(), grades[g]))
      grade_unit = util::field_unit(*batch.schema()->field(*idx));
    unit_pairs.emplace_back(grades[g], std::move(grade_unit));
    unit_pairs.emplace_back(grades[g] + "_length", d.length_unit);
  }
  for (std::size_t k = 0; k < nc; ++k) {
    const auto& names = codings[k].labels;
    columns.emplace_back(categories[k], utf8_rows(m, [&](std::size_t i) -> std::optional<std::string_view> {
      const double code = category_cols[k][i];
      if (code >= 0 && code < static_cast<double>(names.size()))
        return names[static_cast<std::size_t>(code)];
      return std::nullopt;
    }));
  }
  BatchPtr out = units::label(make_batch(columns, rows_out), unit_pairs);
  auto wrapped = wrap_point_set(std::move(coords), std::move(out), d);
  return wrapped;
}

// ------------------------------------------------------------------ ore and waste runs

nb::object runs(const PyDrillholes& d, const Bound& b) {
  const std::optional<std::string> grade = optional_name(b[0], "grade");
  const nb::handle cutoff_arg = b.get(1, nb::none());
  const std::optional<std::string> category = optional_name(b[2], "category");
  const std::vector<std::string> ore =
      b.given(3) ? text_list(b[3], "ore") : std::vector<std::string>{};
  const char* const rule_names[3] = {"min_length", "max_dilution", "edge"};
  std::vector<units::Quantity> rule_args;
  for (std::size_t i = 0; i < 3; ++i) {
    rule_args.push_back(b.given(4 + i) ? units::Quantity::from(b[4 + i], rule_names[i])
                                       : units::Quantity{0.0});
  }

  double rule_lengths[3];
  for (std::size_t i = 0; i < 3; ++i)
    rule_lengths[i] = rule_args[i].to(rule_names[i], view(d.length_unit));

  std::optional<std::string> grade_unit;
  if (grade && d.intervals) {
    const auto& schema = *d.intervals->batch->schema();
    if (auto idx = util::field_index(schema, *grade))
      grade_unit = util::field_unit(*schema.field(*idx));
  }
  std::optional<double> cutoff;
  if (!cutoff_arg.is_none()) {
    cutoff = units::value(cutoff_arg, view(grade_unit), "cutoff");
    if (!std::isfinite(*cutoff)) invalid("cutoff must be a finite number");
  }
  const IntervalTable& t = interval_table(d);
  const arrow::RecordBatch& batch = *t.batch;
  const auto n = static_cast<std::size_t>(batch.num_rows());

  Numbers grades = grade ? number(batch, *grade) : Numbers(n, 0.0);
  std::vector<std::optional<bool>> flags(n);
  if (!category) {
    if (!grade || !cutoff) invalid("give a grade and cutoff, or a category and its ore values");
    for (std::size_t i = 0; i < n; ++i)
      if (grades[i]) flags[i] = *grades[i] >= *cutoff;
  } else {
    if (ore.empty()) invalid("give the ore values of the category");
    const Texts labels = text(batch, *category);
    for (std::size_t i = 0; i < n; ++i) {
      bool is_ore = false;
      if (labels[i])
        for (const auto& o : ore) is_ore = is_ore || *labels[i] == o;
      flags[i] = is_ore;
    }
  }
  const Texts ids = text(batch, t.hole);
  const Numbers from = number(batch, t.from);
  const Numbers to = number(batch, t.to);

  std::map<std::string, std::vector<dh::runs::Sample>> samples;
  for (std::size_t i = 0; i < n; ++i) {
    if (!flags[i] || !ids[i] || !from[i] || !to[i] || !grades[i]) continue;
    if (!path_of(d, *ids[i])) continue;
    samples[*ids[i]].push_back({*from[i], *to[i], *grades[i], *flags[i]});
  }
  dh::runs::RunRules rules;
  rules.cutoff = cutoff;
  rules.min_length = rule_lengths[0];
  rules.max_dilution = rule_lengths[1];
  rules.edge = rule_lengths[2];

  std::vector<const std::string*> hole_ids;
  std::vector<std::span<const dh::runs::Sample>> lists;
  for (const auto& [id, list] : samples) {
    hole_ids.push_back(&id);
    lists.push_back(list);
  }
  dh::DrillholeResult<std::vector<std::vector<dh::runs::Run>>> result;
  {
    nb::gil_scoped_release release;
    result = dh::collect<std::vector<dh::runs::Run>>(
        lists.size(), [&](std::size_t i) { return dh::runs::ore_runs(lists[i], rules); }, 16);
  }
  const auto per_hole = unwrap(std::move(result));

  std::vector<std::string> hole_col;
  std::vector<double> from_col, to_col, length_col, grade_col;
  std::vector<bool> ore_col;
  for (std::size_t h = 0; h < per_hole.size(); ++h) {
    for (const auto& r : per_hole[h]) {
      hole_col.push_back(*hole_ids[h]);
      from_col.push_back(r.from);
      to_col.push_back(r.to);
      length_col.push_back(r.length);
      grade_col.push_back(r.grade);
      ore_col.push_back(r.ore);
    }
  }
  const auto rows = static_cast<std::int64_t>(hole_col.size());
  std::vector<Column> columns;
  columns.emplace_back(d.hole, util::make_utf8(hole_col));
  columns.emplace_back("from", util::make_float64(std::move(from_col), false));
  columns.emplace_back("to", util::make_float64(std::move(to_col), false));
  columns.emplace_back("length", util::make_float64(std::move(length_col), false));
  if (grade) columns.emplace_back(*grade, util::make_float64(std::move(grade_col), false));
  columns.emplace_back("ore", util::make_bool(ore_col));
  return wrap_table(make_batch(columns, rows));
}

// ------------------------------------------------------------------ mesh crossings

// More samples than this down one hole is a step given in the wrong unit or
// by mistake; the loop would run for hours.
constexpr double kMaxSamples = 1e8;

nb::object mesh_runs(const PyDrillholes& d, const Bound& b) {
  const PyMesh* mesh = py_mesh_of(b[0]);
  if (!mesh) not_instance(b[0], "Mesh", "mesh");
  const double step =
      b.given(1) ? processing("step", [&] { return to_float(b[1], "step"); }) : 1.0;
  const double tolerance =
      b.given(2) ? processing("tolerance", [&] { return to_float(b[2], "tolerance"); }) : 0.01;
  units::check_crs(view(d.crs), b[0], {"drill holes", "the mesh"});
  if (!mesh->tester) invalid("mesh is not closed; this needs a solid");

  std::vector<const std::string*> ids;
  std::vector<const dh::Path*> paths;
  for (const auto& [id, path] : d.paths) {
    if (!path.empty() && step > 0.0) {
      const double end = path.back().depth;
      if (end > 0.0 && !(end / step <= kMaxSamples)) {
        invalid("step " + util::message_number(step) + " would take more than " +
                util::message_number(kMaxSamples) + " samples down hole " + id +
                "; give a larger step");
      }
    }
    ids.push_back(&id);
    paths.push_back(&path);
  }

  const blocks::SolidTester& tester = *mesh->tester;
  // Every sample down every hole is a solid test. Once Ctrl-C is pressed the
  // remaining tests answer at once and the runs are discarded.
  dh::DrillholeResult<std::vector<std::vector<dh::MeshRun>>> result = run_interruptible([&] {
    return dh::collect<std::vector<dh::MeshRun>>(
        paths.size(),
        [&](std::size_t i) -> dh::DrillholeResult<std::vector<dh::MeshRun>> {
          if (util::interrupt_requested())
            return std::unexpected(dh::DrillholeError::desurvey_failed("interrupted"));
          auto inside = [&](const std::array<double, 3>& p) {
            return !util::interrupt_requested() && tester.contains(p);
          };
          return dh::mesh_intervals(*paths[i], inside, step, tolerance);
        });
  });
  const auto per_hole = unwrap(std::move(result));

  std::vector<std::string> hole_col;
  std::vector<double> from_col, to_col;
  std::vector<bool> inside_col;
  for (std::size_t h = 0; h < per_hole.size(); ++h) {
    for (const auto& r : per_hole[h]) {
      hole_col.push_back(*ids[h]);
      from_col.push_back(r.from);
      to_col.push_back(r.to);
      inside_col.push_back(r.inside);
    }
  }
  const auto rows = static_cast<std::int64_t>(hole_col.size());
  std::vector<Column> columns;
  columns.emplace_back(d.hole, util::make_utf8(hole_col));
  columns.emplace_back("FROM", util::make_float64(std::move(from_col), false));
  columns.emplace_back("TO", util::make_float64(std::move(to_col), false));
  columns.emplace_back("INSIDE", util::make_bool(inside_col));
  return wrap_table(make_batch(columns, rows));
}

const char* const kMeshIntervalsDoc =
    "Runs of every hole inside and outside a closed mesh as a Table.\n\n"
    "Each path is sampled every `step` down the hole and every change between\n"
    "two samples is refined by bisection to `tolerance`; a solid thinner than\n"
    "the step that falls between two samples is missed. Columns: hole,\n"
    "\"FROM\", \"TO\", \"INSIDE\"; the runs of a hole are contiguous from the\n"
    "collar to the end of its path, ready for `merge_intervals`.";

std::string repr(const PyDrillholes& d) {
  std::string s = "Drillholes(" + std::to_string(d.paths.size()) + " holes, " +
                  std::to_string(d.intervals ? d.intervals->batch->num_rows() : 0) +
                  " intervals)";
  if (d.intervals) s += describe(*d.intervals->batch);
  return s;
}

const char* const kCompositeDoc =
    "Composites of the interval table as a PointSet at their mid-depths.\n\n"
    "Parameters\n----------\n"
    "length : float, str or None\n"
    "    Composite length in the holes' unit, or a quantity such as \"2 m\";\n"
    "    None gives one composite per run of `domain`.\n"
    "grades : sequence of str\n"
    "    Numeric columns averaged over the length that carries a value.\n"
    "domain : str, optional\n    Column whose changes no composite crosses.\n"
    "intervals : table, optional\n"
    "    Target intervals (hole, from, to) to composite to instead of `length`.\n"
    "residual : {\"keep\", \"drop\", \"merge\"}\n"
    "    What happens to the tail of a run shorter than `min_fraction` x `length`.\n"
    "min_fraction : float, default 0.5\n"
    "categories : sequence of str\n"
    "    Columns composited to the label covering the most length.\n\n"
    "Returns\n-------\nPointSet\n"
    "    Columns: hole, from, to, length, [domain], then each grade followed by\n"
    "    its sampled length `<grade>_length`, then the categories.";

const char* const kRunsDoc =
    "Ore and waste runs of every hole as a Table.\n\n"
    "Samples at or above `cutoff` of `grade` are ore, or, with `category`,\n"
    "those whose label is one of `ore`. Waste between ore spanning at most\n"
    "`max_dilution` joins the ore while the grade stays at or above `cutoff`;\n"
    "`edge` of waste joins each ore run where it meets waste; runs shorter than\n"
    "`min_length` merge with their neighbours. Lengths are numbers in the\n"
    "holes' unit or quantities such as \"3 m\".";

// ------------------------------------------------------------------ planned holes

struct PlanParams {
  double spacing_along = 0.0;
  double spacing_across = 0.0;
  double offset_along = 0.0;
  double offset_across = 0.0;
  double rotation = 0.0;  // azimuth of the along axis
  double azimuth = 0.0;
  double dip = 90.0;
};

// The nearest integer, halves away from zero; NaN gives 0 and values beyond
// the range saturate.
std::int64_t node_index(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// Straight holes on a collar grid over the targets, each from its collar
// (at `top`, or slid up its own line onto the surface) down to `bottom`.
dh::DrillholeResult<std::vector<std::pair<std::string, dh::Path>>> planned_holes(
    std::span<const core::Point3> targets, const PlanParams& p, const blocks::Surface* surface,
    double top, double bottom) {
  using E = dh::DrillholeError;
  if (!(std::isfinite(p.spacing_along) && p.spacing_along > 0.0) ||
      !(std::isfinite(p.spacing_across) && p.spacing_across > 0.0))
    return std::unexpected(E::invalid_collar("spacing must be positive"));
  if (!(p.dip > 0.0 && p.dip <= 90.0))
    return std::unexpected(E::invalid_collar("dip must be in (0, 90]"));
  bool finite = std::isfinite(p.offset_along) && std::isfinite(p.offset_across) &&
                std::isfinite(top) && std::isfinite(bottom) && std::isfinite(p.rotation) &&
                std::isfinite(p.azimuth);
  for (const auto& t : targets)
    finite = finite && std::isfinite(t[0]) && std::isfinite(t[1]) && std::isfinite(t[2]);
  if (!finite) return std::unexpected(E::invalid_collar("targets, angles and offset must be finite"));

  constexpr double rad = 0.017453292519943295;
  const double rot = p.rotation * rad, az = p.azimuth * rad, dip = p.dip * rad;
  const double sin_rot = std::sin(rot), cos_rot = std::cos(rot);
  const double sin_az = std::sin(az), cos_az = std::cos(az);
  const double sin_dip = std::sin(dip), cos_dip = std::cos(dip);
  const double h = cos_dip / sin_dip;

  std::vector<double> along(targets.size()), across(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto& [x, y, z] = targets[i];
    const double fx = x - (top - z) * h * sin_az;
    const double fy = y - (top - z) * h * cos_az;
    along[i] = fx * sin_rot + fy * cos_rot;
    across[i] = fx * cos_rot - fy * sin_rot;
  }
  const double along0 = dh::grid_start(along, p.offset_along);
  const double across0 = dh::grid_start(across, p.offset_across);

  std::set<std::pair<std::int64_t, std::int64_t>> nodes;  // (across, along)
  for (std::size_t i = 0; i < targets.size(); ++i) {
    nodes.emplace(node_index((across[i] - across0) / p.spacing_across),
                  node_index((along[i] - along0) / p.spacing_along));
  }

  std::vector<std::pair<std::string, dh::Path>> holes;
  for (const auto& [ic, ia] : nodes) {
    const double a = along0 + static_cast<double>(ia) * p.spacing_along;
    const double c = across0 + static_cast<double>(ic) * p.spacing_across;
    const double X = a * sin_rot + c * cos_rot;
    const double Y = a * cos_rot - c * sin_rot;
    core::Point3 collar{X, Y, top};
    if (surface) {
      if (const std::optional<double> e0 = surface->elevation(X, Y)) {
        collar = {X, Y, *e0};
        double z = *e0;
        for (int k = 0; k < 500; ++k) {
          const double mx = X - (z - top) * h * sin_az;
          const double my = Y - (z - top) * h * cos_az;
          const std::optional<double> e = surface->elevation(mx, my);
          if (!e) break;
          if (std::abs(*e - z) < 1e-9) {
            collar = {mx, my, z};
            break;
          }
          z = *e;
        }
      }
    }
    const double length = (collar[2] - bottom) / sin_dip;
    if (!(length > 0.0)) continue;
    std::string number = std::to_string(holes.size() + 1);
    if (number.size() < 4) number.insert(0, 4 - number.size(), '0');
    dh::Path path{{0.0, collar[0], collar[1], collar[2]},
                  {length, collar[0] + length * cos_dip * sin_az,
                   collar[1] + length * cos_dip * cos_az, collar[2] - length * sin_dip}};
    holes.emplace_back("P" + number, std::move(path));
  }
  return holes;
}

// A number, or a pair of numbers when `pair_too`; nothing for anything else.
std::optional<std::array<double, 2>> number_pair(nb::handle value) {
  if (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr())) {
    const double v = to_float(value, "spacing");
    return std::array<double, 2>{v, v};
  }
  if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) ||
      !PySequence_Check(value.ptr())) {
    if (PyNumber_Check(value.ptr())) {
      try {
        const double v = to_float(value, "spacing");
        return std::array<double, 2>{v, v};
      } catch (const nb::python_error& e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
      }
    }
    return std::nullopt;
  }
  const std::vector<nb::object> items = sequence_list(value);
  if (items.size() != 2) return std::nullopt;
  std::array<double, 2> out{};
  for (std::size_t i = 0; i < 2; ++i) {
    if (PyUnicode_Check(items[i].ptr())) return std::nullopt;
    try {
      out[i] = to_float(items[i], "spacing");
    } catch (const nb::python_error& e) {
      if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
      return std::nullopt;
    }
  }
  return out;
}

std::array<double, 2> offset_arg(nb::handle value) {
  if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr()))
    not_instance(value, "tuple[float, float]", "offset");
  const std::vector<nb::object> items = sequence_list(value);
  if (items.size() != 2) not_instance(value, "tuple[float, float]", "offset");
  return {to_float(items[0], "offset"), to_float(items[1], "offset")};
}

nb::object planned(const Bound& b) {
  const nb::handle spacing_arg = b[1];
  const double rotation =
      b.given(2) ? processing("rotation", [&] { return to_float(b[2], "rotation"); }) : 0.0;
  const double azimuth =
      b.given(3) ? processing("azimuth", [&] { return to_float(b[3], "azimuth"); }) : 0.0;
  const double dip = b.given(4) ? processing("dip", [&] { return to_float(b[4], "dip"); }) : 90.0;
  const nb::handle topography = b.get(5, nb::none());
  const PyMesh* topo = nullptr;
  if (!topography.is_none()) {
    topo = py_mesh_of(topography);
    if (!topo) not_instance(topography, "Mesh | None", "topography");
  }
  const std::array<double, 2> offset =
      b.given(6) ? processing("offset", [&] { return offset_arg(b[6]); })
                 : std::array<double, 2>{0.0, 0.0};

  const std::optional<std::array<double, 2>> spacing = number_pair(spacing_arg);
  if (!spacing) invalid("spacing must be a number or (along, across)");

  const std::vector<core::Point3> targets = coords_arg(b[0]);
  double top = -std::numeric_limits<double>::infinity();
  double bottom = std::numeric_limits<double>::infinity();
  bool any = false;
  const auto take = [&](double z) {
    if (std::isnan(z)) return;
    any = true;
    top = std::max(top, z);
    bottom = std::min(bottom, z);
  };
  if (const core::BlockModel* model = block_model_of(b[0])) {
    for (const auto& corners : model->corners())
      for (const auto& c : corners) take(c[2]);
  } else {
    for (const auto& t : targets) take(t[2]);
  }
  if (!any) invalid("targets are empty");

  std::optional<blocks::Surface> surface;
  if (topo) surface = unwrap(blocks::Surface::create(topo->mesh));

  PlanParams params;
  params.spacing_along = (*spacing)[0];
  params.spacing_across = (*spacing)[1];
  params.offset_along = offset[0];
  params.offset_across = offset[1];
  params.rotation = rotation;
  params.azimuth = azimuth;
  params.dip = dip;
  auto holes = unwrap(planned_holes(targets, params, surface ? &*surface : nullptr, top, bottom));

  if (surface) {
    std::size_t off = 0;
    for (const auto& [name, path] : holes)
      if (!surface->elevation(path.front().x, path.front().y)) ++off;
    if (off > 0) {
      const std::string message = std::to_string(off) +
                                  " collars lie off the topography and stay at the targets' top";
      if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) throw nb::python_error();
    }
  }
  if (holes.empty())
    invalid("no hole reaches below its collar; targets need height or topography above them");

  std::vector<std::string> names;
  std::vector<double> from_col, to_col;
  PyDrillholes out;
  out.hole = "HOLE_ID";
  for (auto& [name, path] : holes) {
    names.push_back(name);
    from_col.push_back(0.0);
    to_col.push_back(path.back().depth);
    out.paths.emplace(name, std::move(path));
  }
  const auto rows = static_cast<std::int64_t>(names.size());
  auto schema = arrow::schema({arrow::field("HOLE_ID", arrow::utf8(), false),
                               arrow::field("FROM", arrow::float64(), false),
                               arrow::field("TO", arrow::float64(), false)});
  BatchPtr table = arrow::RecordBatch::Make(
      schema, rows,
      {util::make_utf8(names), util::make_float64(std::move(from_col), false),
       util::make_float64(std::move(to_col), false)});
  out.intervals = IntervalTable{std::move(table), "HOLE_ID", "FROM", "TO", nullptr};
  out.length_unit = length_unit(std::nullopt);
  return wrap_drillholes(std::move(out));
}

const char* const kPlannedDoc =
    "A drilling programme over a body of targets as a new Drillholes.\n\n"
    "Straight holes on a regular collar grid, rotated by `rotation` (azimuth\n"
    "of the along axis) and shifted by `offset` (along, across), each running\n"
    "at `azimuth` and `dip` from its collar down to the bottom of the targets.\n"
    "Collars sit at the targets' top, or on `topography` (a Mesh) where it\n"
    "covers them; collars off the topography stay at the top with a warning.\n\n"
    "Parameters\n----------\n"
    "targets : BlockModel, PointSet or array (n, 2) or (n, 3)\n"
    "spacing : float or (float, float)\n    Collar spacing, or (along, across).\n"
    "rotation, azimuth : float\n    Degrees clockwise from north.\n"
    "dip : float, default 90\n    Degrees below horizontal, in (0, 90].\n"
    "topography : Mesh, optional\n"
    "offset : (float, float)\n    Shift of the grid origin (along, across).\n\n"
    "Returns\n-------\nDrillholes\n"
    "    Holes P0001, P0002, ... with one interval (\"FROM\" 0, \"TO\" the hole\n"
    "    length) each.";

// ------------------------------------------------------------------ snapping

// The surface mesh of a one-layer regular or masked model: a vertex at each
// block centre with an elevation, two triangles per square of four.
blocks::BlockResult<core::Mesh> block_surface(const core::BlockModel& model,
                                             std::span<const std::optional<double>> elevations) {
  const core::Geometry& g = model.geometry();
  const auto* masked = std::get_if<core::Masked>(&model.layout());
  if (std::holds_alternative<core::Subblocked>(model.layout()) || g.count[2] != 1)
    return std::unexpected(blocks::BlockModelError::invalid_mesh(
        "needs a regular or masked 2D block model"));
  constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
  if (elevations.size() != model.rows() || elevations.size() > std::uint64_t{none} - 1)
    return std::unexpected(blocks::BlockModelError::invalid_mesh("one elevation per block"));
  const std::uint64_t nx = g.count[0], ny = g.count[1];
  std::vector<std::uint32_t> vertex(nx * ny, none);
  std::vector<core::Point3> vertices;
  for (std::size_t r = 0; r < elevations.size(); ++r) {
    if (!elevations[r]) continue;
    const std::uint64_t cell = masked ? masked->index[r] : r;
    core::Point3 c = g.centroid(cell);
    c[2] = *elevations[r];
    vertex[cell] = static_cast<std::uint32_t>(vertices.size());
    vertices.push_back(c);
  }
  std::vector<core::Triangle> triangles;
  if (nx > 1 && ny > 1) {
    for (std::uint64_t j = 0; j + 1 < ny; ++j) {
      for (std::uint64_t i = 0; i + 1 < nx; ++i) {
        std::uint32_t c[4];
        std::size_t n = 0;
        for (std::uint64_t cell : {i + nx * j, i + 1 + nx * j, i + 1 + nx * (j + 1), i + nx * (j + 1)})
          if (vertex[cell] != none) c[n++] = vertex[cell];
        if (n == 4) {
          triangles.push_back({c[0], c[1], c[2]});
          triangles.push_back({c[0], c[2], c[3]});
        } else if (n == 3) {
          triangles.push_back({c[0], c[1], c[2]});
        }
      }
    }
  }
  auto mesh = core::Mesh::create(std::move(vertices), std::move(triangles));
  if (!mesh) return std::unexpected(blocks::BlockModelError(std::move(mesh).error()));
  return *std::move(mesh);
}

nb::object snap(const Bound& b) {
  const PyDrillholes* d = drillholes_of(b[0]);
  if (!d) not_instance(b[0], "Drillholes", "drillholes");
  const nb::handle surface_arg = b[1];
  const std::optional<std::string> column = optional_name(b[2], "column");
  units::check_crs(view(d->crs), surface_arg, {"drill holes", "the surface"});

  std::optional<blocks::Surface> surface;
  if (const PyMesh* mesh = py_mesh_of(surface_arg)) {
    surface = unwrap(blocks::Surface::create(mesh->mesh));
  } else if (const core::BlockModel* model = block_model_of(surface_arg)) {
    if (!column) invalid("a block model surface needs column=");
    const std::vector<double> values =
        floats(py::column(surface_arg, nb::str(column->data(), column->size()), "column"),
               "column");
    std::vector<std::optional<double>> elevations(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
      if (!std::isnan(values[i])) elevations[i] = values[i];
    const core::Mesh mesh = unwrap(block_surface(*model, elevations));
    surface = unwrap(blocks::Surface::create(mesh));
  } else {
    invalid("surface must be a Mesh or a 2D BlockModel");
  }

  PyDrillholes out;
  out.hole = d->hole;
  out.intervals = d->intervals;
  out.length_unit = d->length_unit;
  out.crs = d->crs;
  std::vector<std::string> ids, off;
  std::vector<std::optional<double>> before, after, shifts;
  for (const auto& [id, path] : d->paths) {
    ids.push_back(id);
    std::optional<double> elevation;
    if (!path.empty()) elevation = surface->elevation(path.front().x, path.front().y);
    if (elevation) {
      auto [moved, shift] = dh::snap_collar(path, *elevation);
      before.push_back(path.front().z);
      after.push_back(moved.front().z);
      shifts.push_back(shift);
      out.paths.emplace_hint(out.paths.end(), id, std::move(moved));
    } else {
      off.push_back(id);
      const std::optional<double> z =
          path.empty() ? std::nullopt : std::optional<double>(path.front().z);
      before.push_back(z);
      after.push_back(z);
      shifts.push_back(std::nullopt);
      out.paths.emplace_hint(out.paths.end(), id, path);
    }
  }
  if (!off.empty()) {
    std::string message = std::to_string(off.size()) +
                          " holes lie off the surface and keep their elevation: ";
    for (std::size_t i = 0; i < off.size(); ++i) {
      if (i) message += ", ";
      message += off[i];
    }
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) throw nb::python_error();
  }
  const auto rows = static_cast<std::int64_t>(ids.size());
  BatchPtr report = make_batch({{"hole", util::make_utf8(ids)},
                                {"z_before", util::make_float64_nullable(before)},
                                {"z_after", util::make_float64_nullable(after)},
                                {"shift", util::make_float64_nullable(shifts)}},
                               rows);
  return nb::make_tuple(wrap_drillholes(std::move(out)), wrap_table(std::move(report)));
}

const char* const kSnapDoc =
    "Moves every hole vertically so that its collar lies on a surface.\n\n"
    "The whole path of a hole moves with its collar; depths, x and y stay.\n"
    "Holes the surface does not cover keep their elevation and are named in a\n"
    "warning.\n\n"
    "Parameters\n----------\n"
    "drillholes : Drillholes\n"
    "surface : Mesh or BlockModel\n"
    "    A triangle mesh (the highest elevation counts where it overlaps itself\n"
    "    in plan), or a one-layer regular or masked block model whose block\n"
    "    centres, lifted to `column`, make the surface.\n"
    "column : str, optional\n    Elevation column of a block-model surface.\n\n"
    "Returns\n-------\n(Drillholes, Table)\n"
    "    The snapped database and a report: hole, z_before, z_after, shift.";

}  // namespace

// ------------------------------------------------------------------ services

const PyDrillholes* drillholes_of(nb::handle obj) {
  if (!nb::isinstance<PyDrillholes>(obj)) return nullptr;
  return &nb::cast<const PyDrillholes&>(obj);
}

nb::object wrap_drillholes(PyDrillholes value) { return nb::cast(std::move(value)); }

PyDrillholes map_coords(const PyDrillholes& d,
                        util::FunctionRef<core::Point3(const core::Point3&)> mapping,
                        std::optional<std::string> crs) {
  PyDrillholes out;
  out.hole = d.hole;
  out.intervals = d.intervals;
  out.length_unit = d.length_unit;
  out.crs = std::move(crs);
  for (const auto& [id, path] : d.paths) {
    dh::Path moved = path;
    for (auto& p : moved) {
      const core::Point3 q = mapping({p.x, p.y, p.z});
      p.x = q[0];
      p.y = q[1];
      p.z = q[2];
    }
    out.paths.emplace_hint(out.paths.end(), id, std::move(moved));
  }
  return out;
}

std::vector<core::Point3> stations(const PyDrillholes& d) {
  std::vector<core::Point3> out;
  for (const auto& [id, path] : d.paths)
    for (const auto& p : path) out.push_back({p.x, p.y, p.z});
  return out;
}

void bind_drillholes(nb::module_& m) {
  static const Signature planned_sig = Signature("planned_drillholes")
                                           .positional("targets")
                                           .positional("spacing")
                                           .keyword_only("rotation", "0.0")
                                           .keyword_only("azimuth", "0.0")
                                           .keyword_only("dip", "90.0")
                                           .keyword_only("topography", "None")
                                           .keyword_only("offset", "(0.0, 0.0)")
                                           .returns("Drillholes");
  add_function(
      m, "planned_drillholes",
      [](nb::args a, nb::kwargs k) { return planned(planned_sig.bind(a, k)); },
      nb::sig(planned_sig.text().c_str()), kPlannedDoc);
  static const Signature snap_sig = Signature("snap_to_surface")
                                        .positional("drillholes")
                                        .positional("surface")
                                        .keyword_only("column", "None")
                                        .returns("tuple[Drillholes, Table]");
  add_function(
      m, "snap_to_surface", [](nb::args a, nb::kwargs k) { return snap(snap_sig.bind(a, k)); },
      nb::sig(snap_sig.text().c_str()), kSnapDoc);

  static const std::string doc = std::string(
                                     "Drillholes(collar, survey, intervals=None, *, hole='HOLE_ID', "
                                     "x='X', y='Y', z='Z', at='DEPTH', azimuth='AZIMUTH', dip='DIP', "
                                     "inclination=None, from_='FROM', to='TO', "
                                     "method='minimum_curvature', length_unit=None)\n--\n\n") +
                                 kClassDoc;
  auto cls = add_class<PyDrillholes>(m, "Drillholes", nb::is_final(), doc.c_str());
  const Signatures& s = sigs();

  cls.def(
      "__init__",
      [](PyDrillholes* self, nb::args a, nb::kwargs k) {
        Bound b = sigs().init.bind(a, k);
        new (self) PyDrillholes{construct(b)};
      },
      nb::sig("def __init__(self, collar, survey, intervals=None, *, hole='HOLE_ID', x='X', "
              "y='Y', z='Z', at='DEPTH', azimuth='AZIMUTH', dip='DIP', inclination=None, "
              "from_='FROM', to='TO', method='minimum_curvature', length_unit=None)"));

  cls.def_prop_ro(
      "holes",
      [](const PyDrillholes& d) {
        nb::list out;
        for (const auto& [id, path] : d.paths) out.append(nb::str(id.data(), id.size()));
        return out;
      },
      "Hole ids in byte order of their text.");
  cls.def_prop_ro("crs", [](const PyDrillholes& d) { return d.crs; });
  cls.def_prop_ro(
      "length_unit", [](const PyDrillholes& d) { return d.length_unit; },
      "Unit of coordinates and depths; None when not declared.");
  cls.def_prop_ro(
      "interval_columns",
      [](const PyDrillholes& d) -> nb::object {
        if (!d.intervals) return nb::none();
        return nb::make_tuple(d.intervals->hole, d.intervals->from, d.intervals->to);
      },
      "(hole, from, to) column names of the interval table, or None.");
  cls.def("__len__", [](const PyDrillholes& d) { return d.paths.size(); });
  cls.def("__repr__", [](const PyDrillholes& d) { return repr(d); });

  cls.def(
      "at",
      [](const PyDrillholes& d, nb::args a, nb::kwargs k) { return at(d, sigs().at.bind(a, k)); },
      nb::sig(s.at.text().c_str()),
      "Positions (n, 3) of measured depths down the named holes, extrapolated\n"
      "along the end segments beyond a path.");
  cls.def(
      "paths",
      [](const PyDrillholes& d, nb::args a, nb::kwargs k) {
        sigs().paths.bind(a, k);
        return paths_table(d);
      },
      nb::sig(s.paths.text().c_str()), "The desurveyed stations: hole, depth, x, y, z.");
  cls.def(
      "samples",
      [](const PyDrillholes& d, nb::args a, nb::kwargs k) {
        sigs().samples.bind(a, k);
        return samples(d);
      },
      nb::sig(s.samples.text().c_str()),
      "The interval table as points at the interval midpoints, with every\n"
      "column; rows of holes without a collar or without depths are left out.");
  cls.def(
      "composite",
      [](const PyDrillholes& d, nb::args a, nb::kwargs k) {
        return composite(d, sigs().composite.bind(a, k));
      },
      nb::sig(s.composite.text().c_str()), kCompositeDoc);
  cls.def(
      "runs",
      [](const PyDrillholes& d, nb::args a, nb::kwargs k) {
        return runs(d, sigs().runs.bind(a, k));
      },
      nb::sig(s.runs.text().c_str()), kRunsDoc);

  cls.def(
      "mesh_intervals",
      [](const PyDrillholes& d, nb::args a, nb::kwargs k) {
        return mesh_runs(d, sigs().mesh_intervals.bind(a, k));
      },
      nb::sig(s.mesh_intervals.text().c_str()), kMeshIntervalsDoc);

  bind_merge_intervals(m);
  bind_check_drillholes(m);
  bind_fix_drillholes(m);
}

}  // namespace gralven::py
