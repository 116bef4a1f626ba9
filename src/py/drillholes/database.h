// The Python drillhole database and the column readers of the drillhole
// functions (checks, merging, compositing).
#pragma once

#include "py/bind/nb.h"

#include <arrow/type_fwd.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gralven/core/geometry.h"
#include "gralven/drillholes/lib.h"
#include "gralven/util/function_ref.h"

namespace gralven::py {

namespace nb = nanobind;

class Bound;

// The rows of an interval table grouped by hole: ids in byte order, each
// with its rows that hold an id and both depths, as runs of consecutive rows
// in table order.
struct RowGroups {
  std::vector<std::string> holes;
  std::vector<std::size_t> start;  // holes[k] has runs[start[k]] to runs[start[k + 1] - 1]
  std::vector<drillholes::RowRange> runs;
};

// The interval table of a database with the names of its key columns, and
// its rows grouped by hole once (none: grouped when needed).
struct IntervalTable {
  std::shared_ptr<arrow::RecordBatch> batch;
  std::string hole;
  std::string from;
  std::string to;
  std::shared_ptr<const RowGroups> groups;
};

// The object behind a Python Drillholes: never changed after construction.
struct PyDrillholes {
  std::string hole;
  std::optional<IntervalTable> intervals;
  std::optional<std::string> length_unit;
  std::optional<std::string> crs;
  // Ordered by the ids' bytes (std::string compares as unsigned bytes).
  std::map<std::string, drillholes::Path, std::less<>> paths;
  // The id other tables match each hole by, when some differs from the
  // hole's name (a collar id of 1000.0 is the hole 1000 of an assay table);
  // empty when every name is its own key.
  std::map<std::string, std::string, std::less<>> keys;
};

// The engine value of a Drillholes argument, or null for anything else.
const PyDrillholes* drillholes_of(nb::handle obj);
nb::object wrap_drillholes(PyDrillholes value);

// A copy with every path point's (x, y, z) replaced by mapping(x, y, z),
// depths kept, and the CRS set to `crs`.
PyDrillholes map_coords(const PyDrillholes& d,
                        util::FunctionRef<core::Point3(const core::Point3&)> mapping,
                        std::optional<std::string> crs);
// Every path point, holes in id order and each path in depth order.
std::vector<core::Point3> stations(const PyDrillholes& d);

// Column readers: one optional value per row. A missing column raises
// InvalidInput "column {} not found"; a type the lenient cast cannot convert
// raises its error. Values that do not convert read as absent.
using Texts = std::vector<std::optional<std::string>>;
using Numbers = std::vector<std::optional<double>>;
Texts text_of(const std::shared_ptr<arrow::Array>& array);
Texts text(const arrow::RecordBatch& batch, std::string_view name);
Numbers number(const arrow::RecordBatch& batch, std::string_view name);
// The column itself, or InvalidInput "column {} not found".
std::shared_ptr<arrow::Array> required_column(const arrow::RecordBatch& batch,
                                              std::string_view name);

// Arguments: a column name (TypeError naming the parameter for a non-str;
// `fallback` when left out), an optional one (None and absent give none), and
// a sequence of str (a str itself is refused).
std::string name_arg(nb::handle value, std::string_view param, const char* fallback);
std::optional<std::string> optional_name(nb::handle value, std::string_view param);
std::vector<std::string> text_list(nb::handle value, std::string_view param);

// The key column names that Drillholes and check_drillholes both take as
// arguments 3 to 12, read in that order.
struct KeyColumns {
  std::string hole, x, y, z, at, azimuth;
  std::optional<std::string> dip, inclination;
  std::string from, to;
};
KeyColumns key_columns(const Bound& b);

// Module functions of drillholes_tables.cpp, registered by bind_drillholes.
void bind_merge_intervals(nb::module_& m);
void bind_check_drillholes(nb::module_& m);
// fix_drillholes, from drillholes_fix.cpp.
void bind_fix_drillholes(nb::module_& m);

}  // namespace gralven::py
