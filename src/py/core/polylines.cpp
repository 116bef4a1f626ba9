// The Python Polylines: construction from parts or a long table, the
// container pattern shared with PointSet, and the plan queries, whose point
// loops run in parallel without the interpreter lock.
#include "py/core/polylines.h"

#include <arrow/api.h>
#include "py/bind/nb.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "gralven/core/crs.h"
#include "py/bind/args.h"
#include "py/bind/buffer.h"
#include "py/bind/routines.h"
#include "py/core/container_common.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "py/bind/interrupt.h"
#include "gralven/util/arrow.h"
#include "py/bind/module.h"
#include "py/bind/signature_cache.h"
#include "py/core/point_loops.h"
#include "py/core/table.h"
#include "py/core/units.h"

namespace gralven::py {

namespace {

using container::labelled;
using container::optional_text;
using container::text_arg;

// `processing` runs the raise with the parameter's name as context. The throw after it is there
// for [[noreturn]]: control must not come back to the caller even if the lambda returned.
[[noreturn]] void type_error(std::string_view param, const std::string& message) {
  processing(param, [&] { raise_type_error(message); });
  throw std::logic_error("unreachable");
}

// For built-in types tp_name is the bare name, such as "list"; types from extension modules
// usually carry the module in front, which is what `is_bool` relies on for NumPy.
std::string py_type(nb::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// A sequence other than a text, as a list of its items.
std::vector<nb::object> sequence_items(nb::handle value, std::string_view param) {
  return sequence_arg(value, param);
}

// Argument type Closed: All (one bool for every part) or Each (a sequence of
// bools, one per part).
bool is_bool(nb::handle value) {
  // A NumPy bool scalar is not a Python bool, so PyBool_Check misses it. Its type is called
  // numpy.bool or numpy.bool_ depending on the NumPy release, and the prefix test accepts both;
  // rfind with position 0 looks only at the start of the name.
  return PyBool_Check(value.ptr()) || py_type(value).rfind("numpy.bool", 0) == 0;
}

// When `all` is set, `each` is not read; when it is empty, `each` is the answer, even if it has no
// elements.
struct Closed {
  std::optional<bool> all;
  std::vector<std::uint8_t> each;

  // A single true for 3 parts expands to 1, 1, 1. A sequence is returned at its own length without
  // being compared with `parts`, so callers cannot take the result to have one entry per part.
  std::vector<std::uint8_t> flags(std::size_t parts) const {
    return all ? std::vector<std::uint8_t>(parts, *all ? 1 : 0) : each;
  }
};

Closed closed_arg(nb::handle value) {
  // The single flag is tested first, so a bool is settled before the value is tried as a sequence.
  if (is_bool(value)) return {to_bool(value, "closed"), {}};
  if (is_sequence(value)) {
    std::vector<std::uint8_t> flags;
    bool ok = true;
    // One item that is not a bool rejects the whole sequence: [True, 1] ends in the type error
    // below, because 1 is an int. An empty sequence passes and gives no flags.
    for (const nb::object& item : sequence_items(value, "closed")) {
      if (!is_bool(item)) {
        ok = false;
        break;
      }
      flags.push_back(to_bool(item, "closed") ? 1 : 0);
    }
    if (ok) return {std::nullopt, std::move(flags)};
  }
  // The message names the type of the whole argument, such as 'list', and not that of the item
  // that failed.
  type_error("closed", "'" + py_type(value) +
                           "' object cannot be converted to 'Closed': expected All (a bool for "
                           "every part) or Each (a sequence of bools, one per part)");
}

// A one-dimensional NumPy bool array, contiguous when it has elements.
std::vector<std::uint8_t> mask_arg(nb::handle mask) {
  // Unlike the PointSet version this takes no row count, so the length of the mask is not compared
  // here; `Polylines::filter` receives the flags as they are.
  return container::read_mask(mask, [](const Buffer& view) {
    const std::size_t n = view.shape(0);
    // Strides count bytes and a NumPy bool is one byte, so 1 means contiguous; m[::2] has stride 2
    // and is refused. With no element or a single one the stride never matters, hence n > 1. The
    // plain indexing below depends on this check.
    if (n > 1 && view.stride(0) != 1) invalid("The given array is not contiguous or is misaligned.");
    std::vector<std::uint8_t> keep(n);
    const auto* data = reinterpret_cast<const std::uint8_t*>(view.data());
    for (std::size_t i = 0; i < n; ++i) keep[i] = data[i] != 0;
    return keep;
  });
}

// Features and parts are printed separately because a feature may own several parts or none, so
// neither count follows from the other.
std::string repr(const core::Polylines& p) {
  return "Polylines(" + std::to_string(p.features()) + " features, " + std::to_string(p.parts()) +
         " parts, crs: " + p.crs().value_or("none") + ")" + describe(*p.attributes());
}

// CPython takes the text before "--" as the call signature, so it has to stay first and agree with
// the `init` signature and the nb::sig of the constructor.
const char* const kClassDoc =
    "Polylines(parts, *, closed=..., features=None, attributes=None, crs=None, "
    "length_unit=None)\n--\n\n"
    "Lines and polygons with one attribute row per feature.\n\n"
    "Parameters\n----------\n"
    "parts : sequence of array_like, or of shapely geometries\n"
    "    ``(m, 2)`` or ``(m, 3)`` vertices per part; 2D gets z = 0.\n"
    "    Shapely lines and polygons, a GeoSeries or a GeoDataFrame give one\n"
    "    feature per geometry (None or empty: a feature without parts): a\n"
    "    LineString is an open part, a LinearRing a ring, a Polygon its\n"
    "    exterior and interiors as rings, a multipart geometry the parts of\n"
    "    its members. A GeoDataFrame's other columns are the attributes;\n"
    "    the CRS of a GeoSeries or GeoDataFrame is kept, as ``EPSG:n`` when\n"
    "    it has an EPSG code.\n"
    "closed : bool or sequence of bool, default False\n"
    "    Whether each part is a ring, one flag for all parts or one per part.\n"
    "    Rings do not repeat their first vertex and need 3 vertices; open\n"
    "    parts need 2. Geometries say it themselves unless it is given.\n"
    "features : sequence of int, optional\n"
    "    The feature of each part, non-decreasing from 0. A feature with\n"
    "    several parts is multipart; its rings bound an area by even-odd\n"
    "    counting in plan. One feature per part by default; for geometries,\n"
    "    the feature of each geometry.\n"
    "attributes : dict or table, optional\n    One row per feature.\n"
    "crs : str, optional\n    The coordinate reference system, such as ``EPSG:32633``.\n"
    "length_unit : str, optional\n"
    "    Unit of the coordinates; the project default when omitted.";

const char* const kFromTableDoc =
    "Builds polylines from a long table with one row per vertex.\n\n"
    "Parameters\n----------\n"
    "table : dict or table\n    One row per vertex, in vertex order within each part.\n"
    "feature : str, default 'ID'\n"
    "    Column whose values, compared as text, name the features, numbered\n"
    "    by first appearance; it stays among the attributes.\n"
    "x, y : str, default 'X', 'Y'\n    Coordinate columns.\n"
    "z : str, optional\n    Elevation column; z = 0 without it.\n"
    "part : str, optional\n"
    "    Column naming the parts within a feature, by first appearance; one\n"
    "    part per feature without it.\n"
    "closed : bool, default False\n    Whether every part is a ring.\n"
    "crs : str, optional\n    The coordinate reference system.\n"
    "length_unit : str, optional\n    Unit of the coordinates.\n\n"
    "Returns\n-------\nPolylines\n"
    "    One attribute row per feature, taken from its first row, without\n"
    "    the coordinate and part columns.";

// What the point queries' docstrings share.
const std::string kPointsParam =
    "points : array_like, PointSet or BlockModel\n"
    "    ``(n, 2)`` or ``(n, 3)`` coordinates; z is ignored. A BlockModel is\n"
    "    taken as its block centres.\n";
// The shared fragments are dynamically initialised strings, and within one source file that
// happens in order of definition. They must stay above the docstrings that concatenate them, which
// would otherwise read strings not yet constructed.
const std::string kEdgeRule =
    "A point on an edge is inside or outside by the crossing count, as in\n"
    "`point_in_polygon`: points on the left and bottom edges of an\n"
    "axis-aligned square are inside, those on its right and top edges\n"
    "outside.\n";
// The text ends inside the indented InvalidInput entry, so `contains` and `distance` can append
// further conditions as more lines of the same entry. Keep the final newline and the indentation.
const std::string kUnitsRefused =
    "InvalidInput\n"
    "    When `points` declare another ``length_unit`` or ``crs`` than the\n"
    "    lines, as a PointSet or BlockModel does; a plain array is taken\n"
    "    as it is.\n";

const std::string kContainsDoc =
    "Whether each point is inside a feature in plan.\n\n"
    "Inside means that an odd number of the feature's closed parts hold the\n"
    "point, so a ring inside another is a hole; open parts are ignored.\n" +
    kEdgeRule + "\nParameters\n----------\n" + kPointsParam +
    "feature : int, optional\n    Feature to test; any feature by default.\n\n"
    "Returns\n-------\nndarray of bool\n    One per point.\n\n"
    "Raises\n------\n" + kUnitsRefused + "    Also when `feature` is out of range.";

const std::string kLocateDoc =
    "Feature holding each point in plan, as `contains`; the first one\n"
    "where features overlap and -1 outside all of them.\n\n" +
    kEdgeRule + "\nParameters\n----------\n" + kPointsParam +
    "\nReturns\n-------\nndarray of int64\n"
    "    One feature index per point, -1 for a point outside every feature.\n\n"
    "Raises\n------\n" + kUnitsRefused;

// The "Also when" lines continue the InvalidInput entry that kUnitsRefused opens; they match the
// range check in `query` and the ring check in `distance`.
const std::string kDistanceDoc =
    "Plan distance from each point to the nearest closed part.\n\n"
    "Parameters\n----------\n" + kPointsParam +
    "feature : int, optional\n    Feature whose closed parts count; all by default.\n"
    "signed : bool, default False\n    Negative inside, as `contains`.\n\n"
    "Returns\n-------\nndarray of float\n"
    "    One per point, in the unit of the coordinates, the lines'\n"
    "    ``length_unit``; in degrees for longitude and latitude.\n\n"
    "Raises\n------\n" + kUnitsRefused +
    "    Also when `feature` is out of range, or there are points and no\n"
    "    closed part to measure to.";

const char* const kAreaDoc =
    "Plan area of each feature: closed parts inside an odd number of the\n"
    "feature's other closed parts are holes and subtract. Parts of a\n"
    "feature must not cross.\n\n"
    "Returns\n-------\nndarray of float\n"
    "    One per feature, in the square of the unit of the coordinates, such\n"
    "    as m² for a ``length_unit`` of m; in square degrees for longitude\n"
    "    and latitude. A feature without closed parts has area 0.";

// Bound arguments are read by position, so the order of the parameters matters. In `init`, closed
// is b[1], features b[2], attributes b[3], crs b[4] and length_unit b[5]; `construct` and
// `features_arg` depend on it.
struct Signatures {
  // The default of `closed` is shown as "..." because leaving it out differs from passing False:
  // for geometries, an omitted flag lets each geometry say whether it is a ring.
  Signature init = Signature("Polylines.__new__")
                       .positional("parts")
                       .keyword_only("closed", "...")
                       .keyword_only("features", "None")
                       .keyword_only("attributes", "None")
                       .keyword_only("crs", "None")
                       .keyword_only("length_unit", "None");
  Signature from_table = Signature("Polylines.from_table")
                             .without_self()
                             .positional("table")
                             .keyword_only("feature", "'ID'")
                             .keyword_only("x", "'X'")
                             .keyword_only("y", "'Y'")
                             .keyword_only("z", "None")
                             .keyword_only("part", "None")
                             .keyword_only("closed", "False")
                             .keyword_only("crs", "None")
                             .keyword_only("length_unit", "None")
                             .returns("Polylines");
  Signature filter = Signature("Polylines.filter").positional("mask").returns("Polylines");
  Signature to_points = Signature("Polylines.to_points").returns("PointSet");
  // `feature` has to stay at index 1 here and in `distance`, since `query` reads it from that
  // position for both.
  Signature contains = Signature("Polylines.contains")
                           .positional("points")
                           .keyword_only("feature", "None")
                           .returns("numpy.ndarray");
  Signature locate = Signature("Polylines.locate").positional("points").returns("numpy.ndarray");
  Signature distance = Signature("Polylines.distance")
                           .positional("points")
                           .keyword_only("feature", "None")
                           .keyword_only("signed", "False")
                           .returns("numpy.ndarray");
  Signature area = Signature("Polylines.area").returns("numpy.ndarray");
  Signature length = Signature("Polylines.length").returns("numpy.ndarray");
};

// Built once, on the first call. The texts registered in bind_polylines and the argument binding
// at call time both come from this object, so the two cannot drift apart.
const Signatures& sigs() {
  static const Signatures s;
  return s;
}

// Appends one part's vertices and its end offset.
void append_part(std::vector<core::Point3>& vertices, std::vector<std::uint32_t>& part_offsets,
                 std::span<const core::Point3> part) {
  // Offsets are 32-bit, so the total must fit. Subtracting from the maximum avoids an overflowing
  // sum: with 4294967290 vertices stored, a part of 5 still fits and one of 6 is refused. The
  // subtraction cannot wrap because earlier appends passed the same test.
  if (part.size() > std::numeric_limits<std::uint32_t>::max() - vertices.size())
    invalid("too many vertices");
  vertices.insert(vertices.end(), part.begin(), part.end());
  // Only the end is stored; the start is the previous entry, which is why the offsets begin with a
  // 0. Parts of 4 and 3 vertices give 0, 4, 7.
  part_offsets.push_back(static_cast<std::uint32_t>(vertices.size()));
}

// The `features` argument as given; none when left out.
std::optional<std::vector<std::int64_t>> features_arg(const Bound& b) {
  // An explicit None means the same as leaving the argument out. An empty sequence is different:
  // it comes back as an empty vector and has to match the number of parts.
  if (!b.given(2) || b[2].is_none()) return std::nullopt;
  std::vector<std::int64_t> values;
  for (const nb::object& item : sequence_items(b[2], "features"))
    values.push_back(to_int(item, "features"));
  return values;
}

// Construction step 3: `n` features, one per part or per geometry,
// non-decreasing from 0.
void check_features(const std::vector<std::int64_t>& values, std::size_t n) {
  // The length is checked before the values, so a caller may index the list by part or geometry
  // once this returns.
  if (values.size() != n)
    invalid("features: expected " + std::to_string(n) + " values, got " +
            std::to_string(values.size()));
  // Gaps are allowed: 0, 2 passes and leaves feature 1 without parts. 1, 2 fails at the first
  // value and 0, 1, 0 at the third. Callers use the order to take the last value as the largest.
  for (std::size_t i = 0; i < values.size(); ++i)
    if ((i == 0 && values[0] != 0) || (i > 0 && values[i] < values[i - 1]))
      invalid("features must be non-decreasing from 0");
}

// An int64 array this module's Python helper made, as a vector.
std::vector<std::int64_t> int64_values(nb::handle array) {
  Buffer view(array);
  // The dimension is tested here too, so that shape(0) is not asked of an array without dimensions
  // before the check below can reject it.
  std::vector<std::int64_t> out(view.ndim() == 1 ? view.shape(0) : 0);
  if (view.ndim() != 1 || view.itemsize() != sizeof(std::int64_t))
    throw std::logic_error("expected a 1-D int64 array");
  // Copying bytes from a stride-based address works for spaced, reversed and unaligned arrays,
  // where reading through an int64 pointer would not be valid for all of them.
  for (std::size_t i = 0; i < out.size(); ++i)
    std::memcpy(&out[i], view.data() + static_cast<Py_ssize_t>(i) * view.stride(0), sizeof(out[i]));
  return out;
}

// What construction steps 1 to 3 give, with the attribute rows a missing
// `attributes` stands for and what a GeoDataFrame brings along.
struct Layout {
  std::vector<core::Point3> vertices;
  // Starts with 0 because `append_part` adds only end offsets; the finished list is one longer
  // than the number of parts.
  std::vector<std::uint32_t> part_offsets{0};
  std::vector<std::uint8_t> closed;
  // One entry per part. `construct` needs them non-decreasing: it takes the last as the largest
  // and turns the list into offsets in a single pass.
  std::vector<std::int64_t> feature_of;
  // How many attribute rows the features call for when no attributes are given. The final number
  // of features is the row count of the attribute batch, not this value.
  std::int64_t default_rows = 0;
  // A default-constructed nb::object holds nothing, and `construct` tests is_valid() to see
  // whether a frame supplied columns.
  nb::object frame_attributes;
  std::optional<std::string> frame_crs;
};

// The arguments that say how parts group, as converted.
struct Grouping {
  // Empty when the argument was left out. `vertex_layout` then makes every part open, while
  // `shape_layout` uses the ring flags of the geometries.
  std::optional<Closed> closed;
  std::optional<std::vector<std::int64_t>> features;
};

// Parts given as vertex arrays, PointSets or BlockModels.
Layout vertex_layout(const std::vector<nb::object>& parts, Grouping g) {
  Layout l;
  // 1. Vertices, one part after another. Each part is a Python object read
  // under the lock; a list of a million of them takes seconds, which Ctrl-C
  // stops and the program's other threads share.
  LockedLoopPoll poll(64);
  // Vertices are copied into one flat vector, so the part objects are not needed by the layout
  // afterwards.
  for (const nb::object& part : parts) {
    poll();
    append_part(l.vertices, l.part_offsets, coords_arg(part, "parts"));
  }
  poll.last();
  const std::size_t n_parts = parts.size();
  // 2. Closed flags.
  l.closed = g.closed.value_or(Closed{false, {}}).flags(n_parts);
  // 3. Features.
  if (g.features) {
    // Checked before the move, while the list is still intact; here one value is expected per
    // part.
    check_features(*g.features, n_parts);
    l.feature_of = std::move(*g.features);
  } else {
    l.feature_of.resize(n_parts);
    // Without `features` each part is its own feature: three parts become features 0, 1, 2 and ask
    // for three attribute rows.
    for (std::size_t i = 0; i < n_parts; ++i) l.feature_of[i] = static_cast<std::int64_t>(i);
  }
  // The last value is the largest because the list is non-decreasing: 0, 0, 2 needs 3 rows,
  // although feature 1 has no part. No parts means no rows, and back() must not be called on an
  // empty vector.
  l.default_rows = l.feature_of.empty() ? 0 : l.feature_of.back() + 1;
  return l;
}

// Parts given as shapely lines and polygons, or a GeoSeries or GeoDataFrame
// of them: each geometry is one feature, or goes to the feature `features`
// gives it. The geometry fixes which parts are rings unless `closed` is
// given; shapely repeats a ring's first vertex at its end, which a ring here
// leaves implied.
Layout shape_layout(const nb::tuple& shapes, Grouping g, nb::handle attributes) {
  Layout l;
  // The tuple holds the vertices of the parts joined together, the vertex count, ring flag and
  // owning geometry of each part, the number of geometries, and then a frame's other columns and
  // CRS, each None when there is none. The indices must match what the Python helper returns.
  const std::vector<core::Point3> raw = coords_arg(shapes[0], "parts");
  const std::vector<std::int64_t> counts = int64_values(shapes[1]);
  const std::vector<bool> rings = bools(shapes[2], "parts");
  const std::vector<std::int64_t> owner = int64_values(shapes[3]);
  const std::size_t geometries = nb::cast<std::size_t>(shapes[4]);
  const std::size_t n_parts = counts.size();
  if (g.closed) {
    l.closed = g.closed->flags(n_parts);
  } else {
    l.closed.assign(rings.begin(), rings.end());
  }
  // Running start of the current part in `raw`: counts 4 and 5 give spans starting at 0 and 4. The
  // spans are views, so `raw` has to outlive the loop.
  std::size_t at = 0;
  for (std::size_t i = 0; i < n_parts; ++i) {
    std::span<const core::Point3> part(raw.data() + at, static_cast<std::size_t>(counts[i]));
    at += part.size();
    // A `closed` sequence given by the caller may be shorter than the number of parts. The bound
    // check keeps the read inside the vector and falls back to the geometry's own flag for the
    // remaining parts.
    const bool ring = i < l.closed.size() ? l.closed[i] != 0 : rings[i];
    // Decided by the flag in force and not by the geometry type: a LineString declared closed is
    // trimmed as well, while a ring declared open keeps its vertices. A square stored as 5
    // vertices with the first repeated is appended as 4.
    if (ring) part = part.first(core::ring_vertices_kept(part));
    append_part(l.vertices, l.part_offsets, part);
  }
  l.feature_of.resize(n_parts);
  // `features` has one value per geometry here, so it is looked up through the owner of each part.
  // Features 0, 0, 1 with owners 0, 1, 1, 2 give the parts 0, 0, 0, 1 and two attribute rows.
  if (g.features) {
    check_features(*g.features, geometries);
    for (std::size_t i = 0; i < n_parts; ++i)
      l.feature_of[i] = (*g.features)[static_cast<std::size_t>(owner[i])];
    l.default_rows = g.features->empty() ? 0 : g.features->back() + 1;
  } else {
    l.feature_of = owner;
    // The geometry count is used and not the last owner plus one, so that empty geometries at the
    // end keep their row: three geometries with owners 0, 1 still need 3 rows.
    l.default_rows = static_cast<std::int64_t>(geometries);
  }
  if (!shapes[5].is_none()) {
    // Two sources of attributes would compete here, so giving both is an error instead of one
    // silently winning.
    if (!absent(attributes))
      invalid("attributes: the other columns of the GeoDataFrame are the attributes; give "
              "df.geometry as the parts to use other attributes");
    l.frame_attributes = nb::borrow(shapes[5]);
  }
  if (!shapes[6].is_none()) l.frame_crs = to_str(shapes[6], "crs");
  return l;
}

// The CRS of new polylines: the one given, else the one the geometries
// carry. A given CRS must agree with an EPSG code the geometries carry, and
// declares the system of a CRS text that names none.
std::optional<std::string> layout_crs(std::optional<std::string> given,
                                      const std::optional<std::string>& carried) {
  if (!given) return carried;
  // The comparison runs only for a carried EPSG code, and unwrap raises when it fails. Its result
  // is otherwise unused: the given text is returned, not the carried one.
  if (carried && carried->starts_with("EPSG:"))
    unwrap(core::crs::same_crs({"geometries", *carried}, {"crs", *given}));
  return given;
}

core::Polylines construct(const Bound& b) {
  // The helper returns None when `parts` is not made of geometries, and that answer picks the
  // layout function further down.
  const nb::object shapes = nb::module_::import_("gralven._shapes").attr("parts")(b[0]);
  std::vector<nb::object> parts;
  if (shapes.is_none()) parts = sequence_items(b[0], "parts");
  // Braced initialisers are evaluated from left to right, so a bad `closed` is reported before a
  // bad `features`.
  Grouping grouping{b.given(1) ? std::optional<Closed>(closed_arg(b[1])) : std::nullopt,
                    features_arg(b)};
  // The text arguments are converted before the layout is built, so a wrong type fails before a
  // long list of parts is read.
  std::optional<std::string> given_crs = optional_text(b[4], "crs");
  std::optional<std::string> length = optional_text(b[5], "length_unit");
  Layout l = shapes.is_none()
                 ? vertex_layout(parts, std::move(grouping))
                 : shape_layout(nb::borrow<nb::tuple>(shapes), std::move(grouping), b[3]);
  std::optional<std::string> crs = layout_crs(std::move(given_crs), l.frame_crs);
  // 4. Attributes.
  BatchPtr attributes = fill_units(l.frame_attributes.is_valid()
                                       ? attributes_arg(l.frame_attributes, l.default_rows)
                                       : optional_attributes(b[3], l.default_rows),
                                   nullptr);
  // Taken from the batch because given attributes may have another row count than the layout asked
  // for. Too few rows are refused next; rows beyond the last used feature become features with an
  // empty range of parts.
  const std::int64_t rows = attributes->num_rows();
  // A reference into `l`, which stays valid because only other members of `l` are moved from
  // below.
  const std::vector<std::int64_t>& feature_of = l.feature_of;
  // 5. Every part's feature must have a row.
  if (!feature_of.empty() && feature_of.back() >= rows)
    invalid("features must be below " + std::to_string(rows) + ", the attribute rows");
  // 6. Feature f owns the parts whose feature is f.
  // One pass over the non-decreasing features: a search per row took 60 ms
  // of 1.5 million parts, all of it after the last look at Ctrl-C.
  std::vector<std::uint32_t> feature_offsets(static_cast<std::size_t>(rows) + 1);
  // Number of parts already passed. Features 0, 0, 2 with 4 rows give the offsets 0, 2, 2, 3, 3:
  // feature 0 owns parts 0 and 1, feature 2 owns part 2, and features 1 and 3 are empty.
  std::size_t at = 0;
  // Runs up to and including `rows` to write the closing offset. It equals the number of parts
  // because step 5 made sure that no feature lies at or beyond `rows`.
  for (std::int64_t f = 0; f <= rows; ++f) {
    while (at < feature_of.size() && feature_of[at] < f) ++at;
    feature_offsets[static_cast<std::size_t>(f)] = static_cast<std::uint32_t>(at);
  }
  // 7. The engine's checks.
  core::Polylines p =
      unwrap(core::Polylines::create(std::move(l.vertices), std::move(l.part_offsets),
                                     std::move(feature_offsets), std::move(l.closed),
                                     std::move(attributes)));
  // 8. Labels.
  std::optional<std::string> unit = length_unit(std::move(length));
  return labelled(std::move(p), std::move(crs), std::move(unit));
}

// The checks shared by the point queries, in order: `feature` and its range,
// units and CRS of the points, then the points themselves.
struct Query {
  // Empty means no restriction to one feature; a set value has passed the range check and can be
  // used as an index.
  std::optional<std::size_t> feature;
  std::vector<core::Point3> points;
};

// `locate` passes false because its signature has no second parameter, so b[1] must not be looked
// at there.
Query query(const core::Polylines& p, const Bound& b, bool with_feature) {
  std::optional<std::int64_t> feature;
  if (with_feature && b.given(1) && !b[1].is_none()) feature = to_int(b[1], "feature");
  units::OptText own_unit, own_crs;
  if (p.length_unit()) own_unit = *p.length_unit();
  if (p.crs()) own_crs = *p.crs();
  // Runs before the coordinates are converted, so points that declare another unit or CRS are
  // refused without reading them all.
  units::check_against(own_unit, own_crs, b[0], {"polyline vertices", "points"});
  Query q;
  if (feature) {
    // The sign is tested before the cast, which would turn -1 into a huge number. Negative values
    // do not count from the end as in Python: with 3 features only 0, 1 and 2 are accepted.
    if (*feature < 0 || static_cast<std::uint64_t>(*feature) >= p.features())
      invalid("feature " + std::to_string(*feature) + " out of range");
    q.feature = static_cast<std::size_t>(*feature);
  }
  q.points = coords_arg(b, 0);
  return q;
}

nb::object contains(const core::Polylines& p, const Bound& b) {
  const Query q = query(p, b, true);
  // Bytes and not vector<bool>, which usually packs flags into shared words: threads of the loop
  // write neighbouring results at the same time, and each needs a memory location of its own.
  std::vector<std::uint8_t> out(q.points.size());
  // Built once before the loop and then only read by it, so the threads share one index.
  const core::PlanIndex index(p);
  for_points(q.points.size(), [&](std::size_t i) {
    const auto& pt = q.points[i];
    // With a feature given only that one is tested. Otherwise a point counts as inside when
    // `locate` finds some feature, so the two methods agree.
    out[i] = q.feature ? index.feature_contains(*q.feature, pt[0], pt[1])
                       : index.locate(pt[0], pt[1]).has_value();
  });
  return bool_array(std::move(out));
}

nb::object locate(const core::Polylines& p, const Bound& b) {
  const Query q = query(p, b, false);
  std::vector<std::int64_t> out(q.points.size());
  const core::PlanIndex index(p);
  for_points(q.points.size(), [&](std::size_t i) {
    // `locate` returns an empty optional outside every feature. Feature 0 is a valid answer, so
    // the optional itself is tested and -1 stands for none.
    const auto f = index.locate(q.points[i][0], q.points[i][1]);
    out[i] = f ? static_cast<std::int64_t>(*f) : -1;
  });
  return int64_array(std::move(out));
}

nb::object distance(const core::Polylines& p, const Bound& b) {
  // Converted before `query` runs, so a wrong `signed` is reported ahead of errors in the points.
  const bool signed_distance = b.given(2) && to_bool(b[2], "signed");
  const Query q = query(p, b, true);
  std::vector<double> out(q.points.size());
  // No points give an empty result even when there is nothing to measure to. For the rest this
  // check has to come before the loop, which dereferences the distance without testing it.
  if (!out.empty() && !p.has_rings(q.feature)) invalid("no closed parts to measure to");
  for_points(q.points.size(), [&](std::size_t i) {
    out[i] = *p.distance(q.points[i][0], q.points[i][1], q.feature, signed_distance);
  });
  return array1(std::move(out));
}

// Reading `parts` in Python builds a new list with one array per part each time, so code that
// loops over parts should keep the list in a variable.
nb::object parts_list(const core::Polylines& p) {
  nb::list out;
  for (std::size_t i = 0; i < p.parts(); ++i) out.append(coords_array(p.part(i)));
  return out;
}

nb::object feature_array(const core::Polylines& p) {
  std::vector<std::int64_t> out(p.parts());
  const auto& offsets = p.feature_offsets();
  // Reverses the offsets into one feature number per part: 0, 2, 2, 3 gives 0, 0, 2. The bound is
  // written as f + 1 < size so that an empty offsets vector ends the loop at once instead of
  // wrapping below zero.
  for (std::size_t f = 0; f + 1 < offsets.size(); ++f)
    for (std::uint32_t i = offsets[f]; i < offsets[f + 1]; ++i) out[i] = static_cast<std::int64_t>(f);
  return int64_array(std::move(out));
}

nb::object closed_array(const core::Polylines& p) {
  // The flags are copied first, because bool_array is given a vector of its own while the
  // polylines keep theirs.
  return bool_array(std::vector<std::uint8_t>(p.closed()));
}

}  // namespace

// The result points into the Python object and does not keep it alive, so the caller must hold
// `obj` for as long as it uses the pointer. An empty handle or another type gives null.
const core::Polylines* polylines_of(nb::handle obj) {
  if (!obj.is_valid() || !nb::isinstance<PyPolylines>(obj)) return nullptr;
  return &nb::cast<PyPolylines&>(obj).value;
}

nb::object wrap_polylines(core::Polylines value) { return nb::cast(PyPolylines{std::move(value)}); }

void bind_polylines(nb::module_& m) {
  auto cls = add_class<PyPolylines>(m, "Polylines", nb::is_final(), kClassDoc);
  keyed_by_name(cls);
  const Signatures& s = sigs();

  cls.def(
      "__init__",
      [](PyPolylines* self, nb::args a, nb::kwargs k) {
        Bound b = sigs().init.bind(a, k);
        // If `construct` throws, no PyPolylines has been created in the storage nanobind provides.
        new (self) PyPolylines{construct(b)};
      },
      nb::sig("def __init__(self, parts, *, closed=..., features=None, attributes=None, crs=None, "
              "length_unit=None)"));

  cls.def_static(
      "from_table",
      [](nb::args a, nb::kwargs k) {
        Bound b = sigs().from_table.bind(a, k);
        // The defaults "ID", "X" and "Y" are repeated from the signature table; change both
        // together.
        const std::string feature = b.given(1) ? text_arg(b[1], "feature") : std::string("ID");
        const std::string x = b.given(2) ? text_arg(b[2], "x") : std::string("X");
        const std::string y = b.given(3) ? text_arg(b[3], "y") : std::string("Y");
        std::optional<std::string> z = optional_text(b[4], "z");
        std::optional<std::string> part = optional_text(b[5], "part");
        // One bool for the whole table, unlike the constructor, which also takes a sequence of
        // flags.
        const bool closed = b.given(6) && to_bool(b[6], "closed");
        std::optional<std::string> crs = optional_text(b[7], "crs");
        std::optional<std::string> length = optional_text(b[8], "length_unit");
        BatchPtr batch = fill_units(to_batch(b[0]), nullptr);
        // A few hundred nanoseconds a row, mostly hashing labels; the work
        // touches no Python object, so the lock goes and Ctrl-C stops it.
        core::Polylines p = unwrap(run_stoppable(
            [&] { return core::Polylines::from_table(*batch, feature, x, y, z, part, closed); },
            static_cast<double>(batch->num_rows()) * 400.0));
        std::optional<std::string> unit = length_unit(std::move(length));
        return wrap_polylines(labelled(std::move(p), std::move(crs), std::move(unit)));
      },
      nb::sig(sig_text(s.from_table, true)), kFromTableDoc);

  cls.def_prop_ro(
      "parts", [](const PyPolylines& p) { return parts_list(p.value); },
      "``(m, 3)`` vertices per part.",
      nb::sig("def parts(self, /) -> list[numpy.typing.NDArray[numpy.float64]]"));
  cls.def_prop_ro(
      "feature", [](const PyPolylines& p) { return feature_array(p.value); },
      "Feature of each part.",
      nb::sig("def feature(self, /) -> numpy.typing.NDArray[numpy.int64]"));
  cls.def_prop_ro(
      "closed", [](const PyPolylines& p) { return closed_array(p.value); },
      "Whether each part is a ring.",
      nb::sig("def closed(self, /) -> numpy.typing.NDArray[numpy.bool_]"));
  cls.def_prop_ro(
      "bounds", [](const PyPolylines& p) { return container::bounds_tuple(p.value.bounds()); },
      "``(min, max)`` corners, None when empty.",
      nb::sig("def bounds(self, /) -> tuple[list[float], list[float]] | None"));
  cls.def_prop_ro(
      "units", [](const PyPolylines& p) { return units_dict(*p.value.attributes()); },
      "Units of the attributes that have one; see `Table.units`.");
  container::def_attribute_props<PyPolylines>(cls);

  // Counts features and not parts, in step with the attribute rows.
  cls.def("__len__", [](const PyPolylines& p) { return p.value.features(); });
  cls.def("__repr__", [](const PyPolylines& p) { return repr(p.value); });
  container::def_getitem<PyPolylines>(cls);

  cls.def(
      "filter",
      [](const PyPolylines& p, nb::args a, nb::kwargs k) {
        Bound b = sigs().filter.bind(a, k);
        // One flag per feature: a multipart feature is kept or dropped as a whole.
        const std::vector<std::uint8_t> keep = mask_arg(b[0]);
        return wrap_polylines(unwrap(p.value.filter(keep)));
      },
      nb::sig(s.filter.text().c_str()), "Features where `mask` is true.");
  // The snippet is code for the user built on the constructor's keywords, so it has to follow
  // changes to `init`.
  container::def_to_crs<PyPolylines>(
      cls, "Polylines", "lines",
      "    x = Polylines(x.parts, closed=x.closed, features=x.feature,\n"
      "                  attributes=x.attributes, length_unit=x.length_unit,\n"
      "                  crs=\"EPSG:32617\")");
  container::def_to_length_unit<PyPolylines>(cls, "Polylines");
  container::def_to_table<PyPolylines>(
      cls, "Polylines",
      "One row per feature: the attributes, ``geometry`` as a list of parts,\n"
      "each a list of ``{x, y, z}`` structs, and ``closed`` as a list of flags.");
  cls.def(
      "to_points",
      [](const PyPolylines& p, nb::args a, nb::kwargs k) {
        // The bound result is dropped; the call is there to refuse arguments, since the method
        // takes none. `area` and `length` do the same.
        sigs().to_points.bind(a, k);
        return wrap_points(unwrap(p.value.to_points()));
      },
      nb::sig(s.to_points.text().c_str()),
      "One point per vertex with ``feature`` and ``part`` indices and the\n"
      "feature's attributes.");
  // These helpers are the templates PointSet registers too, so a change inside them reaches both
  // classes; only the class name and docstring differ here.
  container::def_with_units<PyPolylines>(
      cls, "Polylines",
      "New polylines with the units of `units`, column name to unit; None removes one.");
  container::def_with_column<PyPolylines>(
      cls, "Polylines",
      "New polylines with the per-feature attribute `name` added or replaced,\n"
      "in `unit` or else the unit `values` carries.");
  container::def_with_columns<PyPolylines>(
      cls, "Polylines",
      "New polylines with the per-feature columns of `data`, a dict or table,\n"
      "added or replaced.");
  container::def_convert_units<PyPolylines>(
      cls, "Polylines",
      "New polylines with `column` converted to unit `to`; see `Table.convert_units`.");
  container::def_with_attributes<PyPolylines>(
      cls, "Polylines", "New polylines with `table` as the attributes, one row per feature.");
  container::def_arrow_stream<PyPolylines>(cls, "Polylines");

  cls.def(
      "contains",
      [](const PyPolylines& p, nb::args a, nb::kwargs k) {
        // The bound arguments are a temporary that lives until the call returns, so `contains` may
        // use them by reference but must not keep them.
        return contains(p.value, sigs().contains.bind(a, k));
      },
      nb::sig(s.contains.text().c_str()), kContainsDoc.c_str());
  cls.def(
      "locate",
      [](const PyPolylines& p, nb::args a, nb::kwargs k) {
        return locate(p.value, sigs().locate.bind(a, k));
      },
      nb::sig(s.locate.text().c_str()), kLocateDoc.c_str());
  cls.def(
      "distance",
      [](const PyPolylines& p, nb::args a, nb::kwargs k) {
        return distance(p.value, sigs().distance.bind(a, k));
      },
      nb::sig(s.distance.text().c_str()), kDistanceDoc.c_str());
  cls.def(
      "area",
      [](const PyPolylines& p, nb::args a, nb::kwargs k) {
        sigs().area.bind(a, k);
        return array1(p.value.area());
      },
      nb::sig(s.area.text().c_str()), kAreaDoc);
  cls.def(
      "length",
      [](const PyPolylines& p, nb::args a, nb::kwargs k) {
        sigs().length.bind(a, k);
        return array1(p.value.length());
      },
      nb::sig(s.length.text().c_str()),
      "3D length of each feature, closed parts with their closing segment.");
}

}  // namespace gralven::py
