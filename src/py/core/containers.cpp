#include "py/core/containers.h"

#include <arrow/api.h>
#include "py/bind/nb.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/buffer.h"
#include "py/simulation/colocated.h"
#include "py/bind/error.h"
#include "py/bind/interrupt.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/arrow.h"
#include "gralven/util/memory.h"
#include "gralven/util/release.h"
#include "gralven/util/result.h"
#include "gralven/util/text.h"
#include "py/core/labels.h"
#include "py/core/table.h"

namespace gralven::py {

namespace {

// Arrays at least this long are read with the interpreter lock released.
constexpr std::size_t kReleaseRows = std::size_t{1} << 16;

bool holds_doubles(const Buffer& view) {
  return view.holds('d') && view.itemsize() == static_cast<Py_ssize_t>(sizeof(double));
}

double load(const char* p) {
  double x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

bool has_nan(const core::Point3& p) {
  return std::isnan(p[0]) || std::isnan(p[1]) || std::isnan(p[2]);
}

bool has_infinity(const core::Point3& p) {
  return std::isinf(p[0]) || std::isinf(p[1]) || std::isinf(p[2]);
}

static_assert(sizeof(core::Point3) == 3 * sizeof(double));

enum class Scan { ok, infinite, nan, interrupted };

// Rows read between two looks at the interrupt flag.
constexpr std::size_t kPollRows = std::size_t{1} << 16;

// Looks for an infinity (and NaN unless allowed) among `count` values.
Scan scan_block(const double* values, std::size_t count, bool allow_nan) {
  double probe = 0.0;
  for (std::size_t k = 0; k < count; ++k) probe += values[k] - values[k];
  if (!std::isnan(probe)) return Scan::ok;
  for (std::size_t k = 0; k < count; ++k) {
    if (std::isinf(values[k])) return Scan::infinite;
  }
  return allow_nan ? Scan::ok : Scan::nan;
}

// Copies the rows of an (n, 2|3) float64 view into `out`, in row order
// through the strides; stops at the first infinity (and NaN unless allowed),
// and on an interrupt.
Scan read_rows(const Buffer& view, bool allow_nan, std::vector<core::Point3>& out) {
  const std::size_t n = view.shape(0);
  const bool three = view.shape(1) == 3;
  const Py_ssize_t s0 = view.stride(0), s1 = view.stride(1);
  const char* base = view.data();
  out.reserve(n);
  util::prefer_huge_pages(out.data(), n * sizeof(core::Point3));
  const bool packed = three && s1 == static_cast<Py_ssize_t>(sizeof(double)) &&
                      s0 == static_cast<Py_ssize_t>(3 * sizeof(double));
  if (packed) {
    // Blocks small enough to stay in cache: scanned, then appended in one go.
    constexpr std::size_t kBlock = 2048;
    const auto* src = reinterpret_cast<const double*>(base);
    for (std::size_t start = 0; start < n; start += kBlock) {
      if (start % kPollRows == 0 && util::interrupt_requested()) return Scan::interrupted;
      const std::size_t rows = std::min(kBlock, n - start);
      const double* block = src + 3 * start;
      if (const Scan scan = scan_block(block, 3 * rows, allow_nan); scan != Scan::ok) return scan;
      const auto* points = reinterpret_cast<const core::Point3*>(block);
      out.insert(out.end(), points, points + rows);
    }
    return Scan::ok;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kPollRows == 0 && util::interrupt_requested()) return Scan::interrupted;
    const char* row = base + s0 * static_cast<Py_ssize_t>(i);
    const double x = load(row), y = load(row + s1), z = three ? load(row + 2 * s1) : 0.0;
    if (std::isnan((x - x) + (y - y) + (z - z))) {
      if (std::isinf(x) || std::isinf(y) || std::isinf(z)) return Scan::infinite;
      if (!allow_nan) return Scan::nan;
    }
    out.push_back({x, y, z});
  }
  return Scan::ok;
}

// The same for the numeric columns of record batches, each column one
// coordinate (z = 0 for two), nulls NaN: read a piece of kPollRows rows at a
// time, straight from the chunks, which are never joined into one.
Result<Scan> read_columns(const std::vector<BatchPtr>& batches, int columns, bool allow_nan,
                          std::vector<core::Point3>& out) {
  std::size_t n = 0;
  for (const BatchPtr& b : batches) n += static_cast<std::size_t>(b->num_rows());
  out.reserve(n);
  util::prefer_huge_pages(out.data(), n * sizeof(core::Point3));
  constexpr auto kPiece = static_cast<std::int64_t>(kPollRows);
  for (const BatchPtr& b : batches) {
    for (std::int64_t start = 0; start < b->num_rows(); start += kPiece) {
      if (util::interrupt_requested()) return Scan::interrupted;
      const std::int64_t rows = std::min(kPiece, b->num_rows() - start);
      const std::size_t first = out.size();
      out.resize(first + static_cast<std::size_t>(rows));
      core::Point3* points = out.data() + first;
      for (int c = 0; c < columns; ++c) {
        const std::shared_ptr<arrow::Array> piece = b->column(c)->Slice(start, rows);
        std::vector<double> converted;
        const double* values;
        if (piece->type_id() == arrow::Type::DOUBLE && piece->null_count() == 0) {
          values = static_cast<const arrow::DoubleArray&>(*piece).raw_values();
        } else {
          GRALVEN_ASSIGN_OR_RETURN(converted, util::to_doubles(*piece));
          values = converted.data();
        }
        for (std::int64_t i = 0; i < rows; ++i) points[i][c] = values[i];
      }
      const Scan scan = scan_block(points->data(), 3 * static_cast<std::size_t>(rows), allow_nan);
      if (scan != Scan::ok) return scan;
    }
  }
  return Scan::ok;
}

// Fills `out` by `read`, which reports how its scan went. A read that did
// not come through is raised, and what it gathered goes back to the system
// on a helper (util::release_later), as it does when Ctrl-C stopped the
// call just as the read ended: the answer does not wait for it.
template <class F>
void gather(std::vector<core::Point3>& out, F&& read) {
  Scan scan;
  try {
    scan = read();
  } catch (...) {
    util::release_later(std::move(out), util::Haste::answering);
    throw;
  }
  if (scan == Scan::ok) return;
  util::release_later(std::move(out), util::Haste::answering);
  if (scan == Scan::interrupted) raise_interrupt();
  invalid("coordinates must be finite");
}

// Points of a container or a table are taken as they are, then scanned as
// arrays are while they are read: a PointSet may hold infinite coordinates,
// which no coordinates argument takes, and NaN only where it is allowed.
std::vector<core::Point3> checked(std::vector<core::Point3> points, bool allow_nan) {
  for (const core::Point3& p : points)
    if (has_infinity(p) || (!allow_nan && has_nan(p))) invalid("coordinates must be finite");
  return points;
}

[[noreturn]] void refuse_columns(std::size_t columns, bool table) {
  std::string m = "coordinates need 2 or 3 columns, got " + std::to_string(columns);
  if (table) m += "; " + std::string(kCoordinatesTableHint);
  invalid(m);
}

// A table that NumPy cannot read (a dict, a Table, an Arrow stream) as the
// points of its columns, read as NumPy reads a frame: each column one
// coordinate, nulls NaN; checked as an array's rows are.
std::vector<core::Point3> table_points(nb::handle obj, bool allow_nan) {
  // An empty dict is no table to Arrow, and no coordinates.
  if (PyDict_Check(obj.ptr()) && PyDict_Size(obj.ptr()) == 0) refuse_columns(0, true);
  const auto [schema, batches] = to_batches(obj);
  const int columns = schema->num_fields();
  if (columns != 2 && columns != 3) refuse_columns(static_cast<std::size_t>(columns), true);
  for (const auto& field : schema->fields()) require_numeric(*field);
  std::size_t n = 0;
  for (const BatchPtr& b : batches) n += static_cast<std::size_t>(b->num_rows());
  std::vector<core::Point3> out;
  // About a nanosecond a value; Ctrl-C stops a long read, which touches no
  // Python object and so lets the lock go, for a thread that would send
  // the Ctrl-C.
  gather(out, [&] {
    return unwrap(run_interruptible([&] { return read_columns(batches, columns, allow_nan, out); },
                                    static_cast<double>(n) * columns));
  });
  return out;
}

std::vector<core::Point3> coordinates(nb::handle obj, bool allow_nan, std::string_view param) {
  if (const core::PointSet* points = point_set_of(obj)) return checked(points->coords(), allow_nan);
  if (block_centroids) {
    if (std::optional<std::vector<core::Point3>> c = block_centroids(obj))
      return checked(*std::move(c), allow_nan);
  }
  // NumPy would stop at the first shape in the geometry column, with its own
  // words.
  if (std::optional<std::string> geometry = geometry_column(obj))
    invalid("coordinates: column " + util::quoted(*geometry) +
            " holds geometries, not numbers; give PointSet.from_table(" +
            geometry_as_columns(*geometry) + ", x=\"x\", y=\"y\") as the coordinates");
  // A table reads as an array of all its columns, each then a coordinate.
  const bool table = note_coordinates(obj);
  // The library's other objects export a table too (a Polylines its
  // vertices), but are no coordinates: numpy_array refuses them by name.
  if (table && !array_interface(obj) && (!nb::inst_check(obj) || is_table(obj)))
    return table_points(obj, allow_nan);
  // NumPy reads a pyarrow table through pyarrow's conversion: every column
  // joined, then all stacked, each step a call Ctrl-C cannot stop, at twice
  // the table's memory. Where its columns give the same points read here,
  // they are read here.
  if (table && is_pyarrow_table_of_numbers(obj)) return table_points(obj, allow_nan);
  nb::object array =
      numpy_array(obj, "float64", param.empty() ? "coordinates" : param,
                  "a PointSet, a BlockModel or an array of shape (n, 2) or (n, 3)", param);
  std::vector<core::Point3> out;
  Buffer view(array);
  if (view.ndim() != 2 || !holds_doubles(view))
    invalid("coordinates must be a 2-D array of shape (n, 2) or (n, 3)");
  const std::size_t columns = view.shape(1);
  if (columns != 2 && columns != 3) refuse_columns(columns, table);
  // The view keeps the array's memory alive while the lock is released;
  // Ctrl-C stops a long copy.
  gather(out, [&] {
    if (view.shape(0) < kReleaseRows) return read_rows(view, allow_nan, out);
    return run_interruptible([&] { return read_rows(view, allow_nan, out); });
  });
  return out;
}

std::string expected_values(std::size_t n, std::size_t m) {
  return "values: expected " + std::to_string(n) + " values, got " + std::to_string(m);
}

// The text attempt of `attribute`: the elements when iterating `values` gives
// only str and None; nothing (with no pending error) otherwise.
std::optional<std::vector<std::optional<std::string>>> texts_of(nb::handle values) {
  if (!PySequence_Check(values.ptr())) return std::nullopt;
  std::vector<std::optional<std::string>> out;
  const Py_ssize_t hint = PyObject_LengthHint(values.ptr(), 0);
  if (hint < 0) {
    PyErr_Clear();
  } else {
    out.reserve(static_cast<std::size_t>(hint));
  }
  PyObject* it = PyObject_GetIter(values.ptr());
  if (!it) {
    PyErr_Clear();
    return std::nullopt;
  }
  nb::object iterator = nb::steal(it);
  while (PyObject* item = PyIter_Next(it)) {
    nb::object owned = nb::steal(item);
    if (item == Py_None) {
      out.emplace_back(std::nullopt);
      continue;
    }
    if (!PyUnicode_Check(item)) return std::nullopt;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(item, &size);
    if (!utf8) {
      PyErr_Clear();
      return std::nullopt;
    }
    out.emplace_back(std::string(utf8, static_cast<std::size_t>(size)));
  }
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::vector<core::Point3> coords_or_nan(nb::handle obj, std::string_view param) {
  return coordinates(obj, true, param);
}

std::vector<core::Point3> coords_arg(nb::handle obj, std::string_view param) {
  return coordinates(obj, false, param);
}

std::vector<core::Point3> coords_or_nan(const Bound& b, std::size_t i) {
  return coordinates(b[i], true, b.signature().param(i).name);
}

std::vector<core::Point3> coords_arg(const Bound& b, std::size_t i) {
  return coordinates(b[i], false, b.signature().param(i).name);
}

std::shared_ptr<arrow::Array> float_column(nb::handle values, std::size_t n) {
  nb::object array = numpy_array(values, "float64", "values", "a 1-D numeric array");
  std::vector<double> v;
  {
    Buffer view(array);
    if (view.ndim() != 1 || !holds_doubles(view)) invalid("values must be a 1-D numeric array");
    const std::size_t m = view.shape(0);
    if (m != n) invalid(expected_values(n, m));
    v.resize(m);
    const Py_ssize_t s = view.stride(0);
    if (s == static_cast<Py_ssize_t>(sizeof(double))) {
      if (m) std::memcpy(v.data(), view.data(), m * sizeof(double));
    } else {
      for (std::size_t i = 0; i < m; ++i) v[i] = load(view.data() + s * static_cast<Py_ssize_t>(i));
    }
  }
  return util::make_float64(std::move(v), true);
}

namespace {

// An Arrow array (a pyarrow array or chunked array, a polars or pandas
// series) as a column by its type: text of any string type as UTF-8,
// numbers and booleans as Float64 (NaN null), an all-null array as text.
std::shared_ptr<arrow::Array> arrow_attribute(const std::shared_ptr<arrow::Array>& array, std::size_t n) {
  const auto m = static_cast<std::size_t>(array->length());
  if (m != n) invalid(expected_values(n, m));
  const arrow::DataType* type = array->type().get();
  if (type->id() == arrow::Type::DICTIONARY)
    type = static_cast<const arrow::DictionaryType&>(*type).value_type().get();
  switch (type->id()) {
    case arrow::Type::NA:
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
    case arrow::Type::STRING_VIEW:
      return unwrap(util::cast_lenient(array, arrow::utf8()));
    default:
      break;
  }
  if (!util::is_numeric(*type) && type->id() != arrow::Type::BOOL)
    invalid("values must be text or numbers, not " + util::type_name(*array->type()));
  auto doubles = unwrap(util::to_doubles(*unwrap(util::cast_lenient(array, arrow::float64()))));
  return util::make_float64(std::move(doubles), true);
}

}  // namespace

std::shared_ptr<arrow::Array> attribute(nb::handle values, std::size_t n) {
  if (auto array = exported_array(values)) return arrow_attribute(array, n);
  if (!PyUnicode_Check(values.ptr())) {
    if (auto texts = texts_of(values)) {
      if (texts->size() != n) invalid(expected_values(n, texts->size()));
      return util::make_utf8_nullable(*texts);
    }
  }
  return float_column(values, n);
}

const core::PointSet* point_set_of(nb::handle obj) {
  if (!obj.is_valid() || !nb::isinstance<PyPointSet>(obj)) return nullptr;
  return &nb::cast<PyPointSet&>(obj).value;
}

nb::object wrap_points(core::PointSet value) { return nb::cast(PyPointSet{std::move(value)}); }

nb::object coords_array(std::span<const core::Point3> points) {
  const std::size_t n = points.size();
  auto* data = new double[3 * n];
  util::prefer_huge_pages(data, 3 * n * sizeof(double));
  nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<double*>(p); });
  if (n) {
    auto copy = [&] { std::memcpy(data, points.data(), 3 * n * sizeof(double)); };
    if (n >= kReleaseRows) {
      nb::gil_scoped_release release;
      copy();
    } else {
      copy();
    }
  }
  const std::size_t shape[2] = {n, 3};
  return nb::ndarray<nb::numpy, double, nb::ndim<2>, nb::c_contig>(data, 2, shape, owner).cast();
}

// Hooks for the test suite in _gralven._testing.
namespace {

nb::handle or_null(nb::handle h) { return h.is_none() ? nb::handle() : h; }

// (Arrow type name, values as a list) of a column.
nb::tuple column_values(const std::shared_ptr<arrow::Array>& a) {
  nb::list values;
  for (std::int64_t i = 0; i < a->length(); ++i) {
    if (a->IsNull(i)) {
      values.append(nb::none());
    } else if (a->type_id() == arrow::Type::STRING) {
      values.append(nb::str(std::string(static_cast<const arrow::StringArray&>(*a).GetView(i)).c_str()));
    } else {
      values.append(nb::float_(static_cast<const arrow::DoubleArray&>(*a).Value(i)));
    }
  }
  return nb::make_tuple(util::type_name(*a->type()), values);
}

}  // namespace

void bind_testing_containers(nb::module_& t) {
  t.def("coords_arg", [](nb::handle obj) { return coords_array(coords_arg(obj)); },
        nb::arg("obj").none());
  t.def("coords_or_nan", [](nb::handle obj) { return coords_array(coords_or_nan(obj)); },
        nb::arg("obj").none());
  t.def("attribute", [](nb::handle values, std::size_t n) {
    return column_values(attribute(values, n));
  }, nb::arg("values").none(), nb::arg("n"));
  t.def("float_column", [](nb::handle values, std::size_t n) {
    return column_values(float_column(values, n));
  }, nb::arg("values").none(), nb::arg("n"));
  t.def("label", [](nb::handle obj) -> nb::object {
    std::optional<Label> l = label(obj);
    return l ? label_object(*l) : nb::none();
  }, nb::arg("obj").none());
  t.def("text", [](nb::handle obj) { return text(obj); }, nb::arg("obj").none());
  t.def("texts", [](nb::handle obj, const std::string& name) { return texts(obj, name); },
        nb::arg("obj").none(), nb::arg("name"));
  t.def("holes", [](nb::handle obj, std::size_t n) -> nb::object {
    std::optional<Holes> h = holes(obj, n);
    if (!h) return nb::none();
    return nb::make_tuple(h->texts, h->codes);
  }, nb::arg("obj").none(), nb::arg("n"));
  t.def("domain_codes", [](nb::handle container, nb::handle domains, nb::handle column,
                           std::size_t n) {
    DomainCodes c = domain_codes(or_null(container), or_null(domains), or_null(column), n);
    nb::list labels;
    for (const Label& l : c.labels) labels.append(label_object(l));
    return nb::make_tuple(labels, c.codes);
  }, nb::arg("container").none(), nb::arg("domains").none(), nb::arg("domain_column").none(),
        nb::arg("n"));
  t.def("distinct_in", [](nb::handle coords, nb::handle hole_ids, nb::handle domains) {
    std::vector<core::Point3> points = coords_arg(coords);
    std::optional<std::vector<std::string>> h;
    if (!hole_ids.is_none()) h = nb::cast<std::vector<std::string>>(hole_ids);
    std::optional<std::vector<std::uint32_t>> d;
    if (!domains.is_none()) d = nb::cast<std::vector<std::uint32_t>>(domains);
    if ((h && h->size() != points.size()) || (d && d->size() != points.size()))
      invalid("holes and domains need one entry per sample");
    std::optional<std::span<const std::string>> hs;
    if (h) hs = std::span<const std::string>(*h);
    std::optional<std::span<const std::uint32_t>> ds;
    if (d) ds = std::span<const std::uint32_t>(*d);
    return distinct_in(points, hs, ds);
  }, nb::arg("coords"), nb::arg("holes").none(), nb::arg("domains").none());
}

}  // namespace gralven::py
