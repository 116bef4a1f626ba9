// The Python Polylines: construction from parts or a long table, the
// container pattern shared with PointSet, and the plan queries, whose point
// loops run in parallel without the interpreter lock.
#include "polylines.h"

#include <arrow/api.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "bind.h"
#include "containers.h"
#include "error.h"
#include "gralven/core/units.h"
#include "gralven/util/arrow.h"
#include "gralven/util/parallel.h"
#include "module.h"
#include "table.h"
#include "units.h"

namespace gralven::py {

namespace {

// Every fallible call into the core goes through here, so its error surfaces as a Python
// exception. The value is moved out, which is why the Result is taken as an rvalue.
template <class T>
T check(Result<T>&& r) {
  if (!r) raise_error(r.error());
  return *std::move(r);
}

// None and an invalid handle mean the same to the callers: z, part, crs, unit and length_unit all
// become nullopt.
std::optional<std::string> optional_text(nb::handle value, std::string_view name) {
  if (!value.is_valid() || value.is_none()) return std::nullopt;
  return processing(name, [&] { return to_str(value, name); });
}

// Has no case for None, so a slot with a default is read only after a given test.
std::string text_arg(nb::handle value, std::string_view name) {
  return processing(name, [&] { return to_str(value, name); });
}

// Raises a Python TypeError from within processing for the parameter. The compiler cannot see that
// processing does not come back, and returning from a noreturn function is undefined behaviour, so
// the throw closes that path.
[[noreturn]] void type_error(std::string_view param, const std::string& message) {
  processing(param, [&] { raise_type_error(message); });
  throw std::logic_error("unreachable");
}

// For a built-in type this is the bare name, such as int or list. Types of extension modules
// usually carry the module name, as in numpy.ndarray, and is_bool depends on that.
std::string py_type(nb::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// A sequence other than a text, as a list of its items.
std::vector<nb::object> sequence_items(nb::handle value, std::string_view param) {
  // A text is a sequence in Python too and would fall apart into its characters, so it is refused
  // explicitly. Lists, tuples and NumPy arrays pass; sets and generators do not.
  if (!value.is_valid() || PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr()))
    not_instance(value, "Sequence", param);
  const Py_ssize_t n = PySequence_Size(value.ptr());
  // A failing __len__ gives -1 and leaves a Python error set, which nb::python_error picks up and
  // carries on.
  if (n < 0) throw nb::python_error();
  std::vector<nb::object> items;
  items.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(value.ptr(), i);
    if (!item) throw nb::python_error();
    // PySequence_GetItem returns a new reference and steal takes it over as it is. borrow would
    // add a second one and leak every item.
    items.push_back(nb::steal(item));
  }
  return items;
}

// Argument type Closed: All (one bool for every part) or Each (a sequence of
// bools, one per part).
bool is_bool(nb::handle value) {
  // NumPy's scalar bool is recognized by its type name; the prefix covers both numpy.bool and
  // numpy.bool_. Integers do not count, so 1 is refused where True is accepted.
  return PyBool_Check(value.ptr()) || py_type(value).rfind("numpy.bool", 0) == 0;
}

// Holds one of two forms: with all set, that flag stands for every part and each is ignored; with
// all empty, each holds the flags in part order.
struct Closed {
  std::optional<bool> all;
  std::vector<std::uint8_t> each;

  // For three parts, all = true gives 1, 1, 1. In the other form each is returned as it is,
  // whatever the value of parts.
  std::vector<std::uint8_t> flags(std::size_t parts) const {
    return all ? std::vector<std::uint8_t>(parts, *all ? 1 : 0) : each;
  }
};

// Tries a single bool first and then a sequence. One item that is not a bool ends the loop and
// leads to the same error as a wrong type, which names the type of the whole argument: [True, 1]
// is reported as a list and 5 as an int. An empty sequence passes and gives no flags.
Closed closed_arg(nb::handle value) {
  if (is_bool(value)) return {to_bool(value, "closed"), {}};
  if (value.is_valid() && !PyUnicode_Check(value.ptr()) && PySequence_Check(value.ptr())) {
    std::vector<std::uint8_t> flags;
    bool ok = true;
    for (const nb::object& item : sequence_items(value, "closed")) {
      if (!is_bool(item)) {
        ok = false;
        break;
      }
      flags.push_back(to_bool(item, "closed") ? 1 : 0);
    }
    if (ok) return {std::nullopt, std::move(flags)};
  }
  type_error("closed", "'" + py_type(value) +
                           "' object cannot be converted to 'Closed': expected All (a bool for "
                           "every part) or Each (a sequence of bools, one per part)");
}

// Hands a vector to NumPy without copying its elements. The vector moves to the heap, and a
// capsule that the array refers to deletes it once the last reference is gone.
template <class T>
nb::object numpy_vector(std::vector<T>&& values) {
  auto owned = std::make_unique<std::vector<T>>(std::move(values));
  T* data = owned->data();
  const std::size_t shape[1] = {owned->size()};
  nb::capsule owner(owned.get(), [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
  // Ownership changes hands only after the capsule exists. Until then owned frees the vector if
  // creating the capsule throws; keeping it afterwards would delete the vector twice.
  owned.release();
  return nb::ndarray<nb::numpy, T, nb::ndim<1>>(data, 1, shape, owner).cast();
}

// Sets both labels on a copy or on a set that was moved in. Passing nullopt is meaningful here, as
// it reaches the setter like any other value.
core::Polylines labelled(core::Polylines p, std::optional<std::string> crs,
                         std::optional<std::string> length) {
  p.set_crs(std::move(crs));
  p.set_length_unit(std::move(length));
  return p;
}

// The common last step of the methods that change attributes: p gives everything but the attribute
// table, and the result is a new Python object.
nb::object with_batch(const core::Polylines& p, BatchPtr batch) {
  return wrap_polylines(check(p.with_attributes(std::move(batch))));
}

// The unit of a column just put in place from `values`: the explicit unit
// (checked), else the one `values` carries (as given), else none.
BatchPtr set_unit(const BatchPtr& batch, const std::string& name, nb::handle values,
                  const std::optional<std::string>& unit) {
  // Only a unit that was really passed fills this in; units::set sees the difference between no
  // unit and an empty one.
  units::OptText view;
  if (unit) view = *unit;
  return units::set(batch, name, values, view);
}

BatchPtr carried_units(const BatchPtr& batch, const arrow::RecordBatch& incoming) {
  // Covers the fields of incoming and no other columns of batch, so columns that were there before
  // are not named to units::label.
  std::vector<std::pair<std::string, units::OptUnit>> pairs;
  for (const auto& field : incoming.schema()->fields())
    pairs.emplace_back(field->name(), util::field_unit(*field));
  return units::label(batch, pairs);
}

// A one-dimensional NumPy bool array, contiguous when it has elements.
std::vector<std::uint8_t> mask_arg(nb::handle mask) {
  // The ndarray type comes from the imported module, so this file needs no NumPy headers. Other
  // objects with a buffer, such as bytes, are refused before the buffer is requested.
  nb::object numpy = nb::module_::import_("numpy");
  if (!PyObject_TypeCheck(mask.ptr(), reinterpret_cast<PyTypeObject*>(numpy.attr("ndarray").ptr())))
    not_instance(mask, "ndarray", "mask");
  Py_buffer view{};
  // The view must be given back with PyBuffer_Release, or the array keeps a buffer export open;
  // the error branches do so before they throw.
  if (PyObject_GetBuffer(mask.ptr(), &view, PyBUF_RECORDS_RO) != 0) throw nb::python_error();
  const char* f = view.format ? view.format : "B";
  // Exactly the format ? is accepted. A null format means unsigned bytes and has become B by now,
  // so it fails the test.
  const bool is_bool = f[0] == '?' && f[1] == '\0';
  if (!is_bool || view.ndim != 1) {
    PyBuffer_Release(&view);
    type_error("mask", "mask must be a 1-D NumPy array of dtype bool");
  }
  // shape[0] exists only for arrays with at least one dimension, which the test above has made
  // sure of.
  const auto n = static_cast<std::size_t>(view.shape[0]);
  // The stride is in bytes and a bool takes one byte, so adjacent elements have stride 1. A mask
  // sliced with [::2] from a contiguous one has stride 2 and is refused here, while
  // PointSet.filter accepts it. With no or one element no step is taken, so the stride is not
  // looked at.
  if (n > 1 && view.strides[0] != 1) {
    PyBuffer_Release(&view);
    invalid("The given array is not contiguous or is misaligned.");
  }
  std::vector<std::uint8_t> keep(n);
  const auto* data = static_cast<const std::uint8_t*>(view.buf);
  // Plain indexing is enough because the stride is known to be 1 wherever there is more than one
  // element. Nonzero bytes become 1.
  for (std::size_t i = 0; i < n; ++i) keep[i] = data[i] != 0;
  PyBuffer_Release(&view);
  return keep;
}

// Without bounds the answer is None and not a pair of empty lists, so Python callers can test it
// directly.
nb::object bounds_of(const core::Polylines& p) {
  std::optional<core::Bounds> b = p.bounds();
  if (!b) return nb::none();
  auto corner = [](const core::Point3& c) {
    nb::list l;
    for (double v : c) l.append(nb::float_(v));
    return l;
  };
  return nb::make_tuple(corner(b->first), corner(b->second));
}

// Two features made of three parts and no CRS give "Polylines(2 features, 3 parts, crs: none)"
// before the description of the attributes.
std::string repr(const core::Polylines& p) {
  return "Polylines(" + std::to_string(p.features()) + " features, " + std::to_string(p.parts()) +
         " parts, crs: " + p.crs().value_or("none") + ")" + describe(*p.attributes());
}

const char* const kClassDoc =
    "Polylines(parts, *, closed=..., features=None, attributes=None, crs=None, "
    "length_unit=None)\n--\n\n"
    "Lines and polygons with one attribute row per feature.\n\n"
    "Parameters\n----------\n"
    "parts : sequence of array_like\n    ``(m, 2)`` or ``(m, 3)`` vertices per part; 2D gets z = 0.\n"
    "closed : bool or sequence of bool, default False\n"
    "    Whether each part is a ring, one flag for all parts or one per part.\n"
    "    Rings do not repeat their first vertex and need 3 vertices; open\n"
    "    parts need 2.\n"
    "features : sequence of int, optional\n"
    "    The feature of each part, non-decreasing from 0. A feature with\n"
    "    several parts is multipart; its rings bound an area by even-odd\n"
    "    counting in plan. One feature per part by default.\n"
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

const char* const kToCrsDoc =
    "A copy in the CRS `target`, an EPSG code such as ``EPSG:4326``.\n\nGeographic and UTM CRSs "
    "on WGS 84, SIRGAS 2000, SAD69, NAD83, ETRS89 and\nGDA2020 are supported, with datum changes "
    "by the published EPSG\n7-parameter Helmert transformations. Geographic coordinates "
    "are\nlongitude and latitude in degrees, projected ones are in metres; heights\nare "
    "kept.\n\nParameters\n----------\ntarget : str\n    The CRS to convert to, "
    "``EPSG:n``.\n\nReturns\n-------\nPolylines\n    The lines in `target`.\n\nRaises\n------\n"
    "InvalidInput\n    Without a CRS, or with a CRS outside the supported set.";

const char* const kToLengthUnitDoc =
    "A copy with the coordinates converted to `unit`, the new length unit.\n\nParameters\n"
    "----------\nunit : str\n    A length unit, such as ``m`` or ``ft``.\ncrs : str, "
    "optional\n    The CRS of the converted coordinates; required when the\n    coordinates have "
    "a CRS, which a change of unit changes.\n\nRaises\n------\nInvalidInput\n    Without a "
    "length unit to convert from, or with a CRS and no `crs`.";

const char* const kContainsDoc =
    "Whether each point is inside a feature in plan.\n\n"
    "Inside means that an odd number of the feature's closed parts hold the\n"
    "point, so a ring inside another is a hole; open parts are ignored.\n\n"
    "Parameters\n----------\n"
    "points : array_like or PointSet\n    ``(n, 2)`` or ``(n, 3)`` coordinates; z is ignored.\n"
    "feature : int, optional\n    Feature to test; any feature by default.\n\n"
    "Returns\n-------\nndarray of bool";

const char* const kLocateDoc =
    "Feature holding each point in plan, as `contains`; the first one\n"
    "where features overlap and -1 outside all of them.";

const char* const kDistanceDoc =
    "Plan distance from each point to the nearest closed part.\n\n"
    "Parameters\n----------\n"
    "points : array_like or PointSet\n    ``(n, 2)`` or ``(n, 3)`` coordinates; z is ignored.\n"
    "feature : int, optional\n    Feature whose closed parts count; all by default.\n"
    "signed : bool, default False\n    Negative inside, as `contains`.\n\n"
    "Returns\n-------\nndarray of float";

const char* const kAreaDoc =
    "Plan area of each feature: closed parts inside an odd number of the\n"
    "feature's other closed parts are holes and subtract. Parts of a\n"
    "feature must not cross.";

// Declaration order decides the slot that each lambda, construct and query read from a Bound. In
// from_table the slots run from table at 0 over feature, x, y, z, part, closed and crs to
// length_unit at 8. Adding a parameter at the end of a list leaves the existing indices valid.
struct Signatures {
  // construct reads these slots by number: parts 0, closed 1, features 2, attributes 3, crs 4,
  // length_unit 5. The text shown for __init__ is a separate literal in bind_polylines and has to
  // be kept in line.
  Signature init = Signature("Polylines.__new__")
                       .positional("parts")
                       .keyword_only("closed", "...")
                       .keyword_only("features", "None")
                       .keyword_only("attributes", "None")
                       .keyword_only("crs", "None")
                       .keyword_only("length_unit", "None");
  // The defaults ID, X and Y are repeated as strings in the lambda, which is where a missing
  // argument gets its value.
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
  Signature to_crs = Signature("Polylines.to_crs").positional("target").returns("Polylines");
  Signature to_length_unit = Signature("Polylines.to_length_unit")
                                 .positional("unit")
                                 .keyword_only("crs", "None")
                                 .returns("Polylines");
  Signature to_table = Signature("Polylines.to_table").returns("Table");
  Signature to_points = Signature("Polylines.to_points").returns("PointSet");
  Signature with_units = Signature("Polylines.with_units").positional("units").returns("Polylines");
  Signature with_column = Signature("Polylines.with_column")
                              .positional("name")
                              .positional("values")
                              .keyword_only("unit", "None")
                              .returns("Polylines");
  Signature with_columns =
      Signature("Polylines.with_columns").positional("data").returns("Polylines");
  Signature convert_units = Signature("Polylines.convert_units")
                                .positional("column")
                                .keyword_only("to")
                                .returns("Polylines");
  Signature with_attributes =
      Signature("Polylines.with_attributes").positional("table").returns("Polylines");
  Signature stream =
      Signature("Polylines.__arrow_c_stream__").positional("requested_schema", "None");
  // feature must stay in slot 1 both here and in distance, because query reads b[1] for either of
  // them.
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

// One shared instance, created at the first call, which is the one in bind_polylines. Bound
// methods use it for as long as the program runs.
const Signatures& sigs() {
  static const Signatures s;
  return s;
}

// Turns the Python arguments into the flat arrays of the core: vertices, offsets of the parts into
// the vertices, and offsets of the features into the parts. Two parts with 4 and 3 vertices and
// features 0, 0 give part offsets 0, 4, 7 and feature offsets 0, 2. The arguments before step 1
// are converted first, so a wrong type in features or closed is reported before a bad vertex
// array.
core::Polylines construct(const Bound& b) {
  const std::vector<nb::object> parts = sequence_items(b[0], "parts");
  // The optional keeps a missing argument, which makes each part its own feature, apart from an
  // empty sequence, which matches only an empty list of parts.
  std::optional<std::vector<std::int64_t>> features;
  if (b.given(2) && !b[2].is_none()) {
    std::vector<std::int64_t> values;
    for (const nb::object& item : sequence_items(b[2], "features"))
      values.push_back(to_int(item, "features"));
    features = std::move(values);
  }
  // Leaving closed out makes every part open. An explicit None is not the same: it goes to
  // closed_arg, which refuses it.
  const Closed closed_flags = b.given(1) ? closed_arg(b[1]) : Closed{false, {}};
  std::optional<std::string> crs = optional_text(b[4], "crs");
  std::optional<std::string> length = optional_text(b[5], "length_unit");

  // 1. Vertices, one part after another.
  std::vector<core::Point3> vertices;
  // The leading 0 lets part i cover the vertices from part_offsets[i] up to, but not including,
  // part_offsets[i + 1]. There is always one offset more than there are parts.
  std::vector<std::uint32_t> part_offsets{0};
  for (const nb::object& part : parts) {
    std::vector<core::Point3> v = coords_arg(part);
    // Offsets are stored in 32 bits, so the total must fit. Comparing with the space that is left
    // avoids a sum that could overflow, and the difference cannot drop below zero because earlier
    // rounds passed the same test.
    if (v.size() > std::numeric_limits<std::uint32_t>::max() - vertices.size())
      invalid("too many vertices");
    vertices.insert(vertices.end(), v.begin(), v.end());
    part_offsets.push_back(static_cast<std::uint32_t>(vertices.size()));
  }
  const std::size_t n_parts = parts.size();
  // 2. Closed flags.
  std::vector<std::uint8_t> closed = closed_flags.flags(n_parts);
  // 3. Features.
  std::vector<std::int64_t> feature_of;
  if (features) {
    if (features->size() != n_parts)
      invalid("features: expected " + std::to_string(n_parts) + " values, got " +
              std::to_string(features->size()));
    // Repeated values and gaps pass this test, a falling value does not: 0, 0, 2 is accepted,
    // while 1, 2 and 0, 2, 1 are refused. The binary search in step 6 depends on this order.
    for (std::size_t i = 0; i < features->size(); ++i)
      if ((i == 0 && (*features)[0] != 0) || (i > 0 && (*features)[i] < (*features)[i - 1]))
        invalid("features must be non-decreasing from 0");
    feature_of = std::move(*features);
  } else {
    // Without features, part i is feature i: three parts give 0, 1, 2.
    feature_of.resize(n_parts);
    for (std::size_t i = 0; i < n_parts; ++i) feature_of[i] = static_cast<std::int64_t>(i);
  }
  // 4. Attributes.
  BatchPtr attributes;
  // Given attributes set the number of features by their row count, even when it exceeds what the
  // parts use.
  if (b.given(3) && !b[3].is_none()) {
    attributes = fill_units(to_batch(b[3]), nullptr);
  } else {
    // The values are sorted, so the last one is the largest and the count is one more: 0, 0, 2
    // needs three rows. With no parts there is no last value, and the batch has zero rows.
    attributes = util::empty(feature_of.empty() ? 0 : feature_of.back() + 1);
  }
  // From here on the row count is the number of features. With five rows and parts for features 0
  // to 2, features 3 and 4 get empty ranges in step 6.
  const std::int64_t rows = attributes->num_rows();
  // 5. Every part's feature must have a row.
  if (!feature_of.empty() && feature_of.back() >= rows)
    invalid("features must be below " + std::to_string(rows) + ", the attribute rows");
  // 6. Feature f owns the parts whose feature is f.
  std::vector<std::uint32_t> feature_offsets(static_cast<std::size_t>(rows) + 1);
  // Finds the first part whose feature is at least f. For features 0, 0, 2 and three rows the
  // offsets are 0, 2, 2, 3, so feature 1 owns nothing. The loop includes f = rows, which is above
  // every value and so gives the number of parts as the closing offset.
  for (std::int64_t f = 0; f <= rows; ++f)
    feature_offsets[f] = static_cast<std::uint32_t>(
        std::lower_bound(feature_of.begin(), feature_of.end(), f) - feature_of.begin());
  // 7. The engine's checks.
  core::Polylines p = check(core::Polylines::create(std::move(vertices), std::move(part_offsets),
                                                    std::move(feature_offsets), std::move(closed),
                                                    std::move(attributes)));
  // 8. Labels.
  std::optional<std::string> unit = length_unit(std::move(length));
  // create takes no labels, so CRS and length unit are set on the finished object.
  return labelled(std::move(p), std::move(crs), std::move(unit));
}

// The checks shared by the point queries, in order: `feature` and its range,
// units and CRS of the points, then the points themselves.
struct Query {
  // Empty means that the query is not limited to one feature.
  std::optional<std::size_t> feature;
  // One entry per result, in the order of the input; the loops read only x and y of each.
  std::vector<core::Point3> points;
};

// with_feature is false for locate, whose signature has no slot 1. The type of feature is checked
// at the start, but its range only after the units and CRS have been compared.
Query query(const core::Polylines& p, const Bound& b, bool with_feature) {
  std::optional<std::int64_t> feature;
  if (with_feature && b.given(1) && !b[1].is_none()) feature = to_int(b[1], "feature");
  // Both stay empty when the polylines do not declare a length unit or a CRS, and check_against is
  // called all the same.
  units::OptText own_unit, own_crs;
  if (p.length_unit()) own_unit = *p.length_unit();
  if (p.crs()) own_crs = *p.crs();
  // The Python object itself is passed, because a PointSet carries a unit and a CRS that are gone
  // once coords_arg has turned it into bare coordinates.
  units::check_against(own_unit, own_crs, b[0], {"polyline vertices", "points"});
  Query q;
  if (feature) {
    // A negative index is an error and does not count from the end as in a Python list. With three
    // features, 0 to 2 are valid. The sign is tested first, so the cast sees no negative value.
    if (*feature < 0 || static_cast<std::uint64_t>(*feature) >= p.features())
      invalid("feature " + std::to_string(*feature) + " out of range");
    q.feature = static_cast<std::size_t>(*feature);
  }
  q.points = coords_arg(b[0]);
  return q;
}

// Calls f(i) for every point with the interpreter lock released.
template <class F>
void for_points(std::size_t n, F&& f) {
  // The lock is taken back when release goes out of scope at the end of this function, so callers
  // can create Python objects right after the call. f itself must stay with C++ data.
  nb::gil_scoped_release release;
  parallel::for_each(n, std::forward<F>(f), 256);
}

// Answers for one feature or for any of them, then passes the flags to NumPy without copying the
// elements again.
nb::object contains(const core::Polylines& p, const Bound& b) {
  const Query q = query(p, b, true);
  // Bytes and not std::vector<bool>: that type packs several flags into one byte, and threads
  // writing neighbouring flags would race. Here each call writes an element of its own.
  std::vector<std::uint8_t> out(q.points.size());
  for_points(q.points.size(), [&](std::size_t i) {
    const auto& pt = q.points[i];
    // Without a feature the answer follows p.locate, so it is true exactly where the locate query
    // gives 0 or more.
    out[i] = q.feature ? p.feature_contains(*q.feature, pt[0], pt[1]) : p.locate(pt[0], pt[1]).has_value();
  });
  // NumPy bool arrays hold one byte per flag.
  auto owned = std::make_unique<std::vector<std::uint8_t>>(std::move(out));
  std::uint8_t* data = owned->data();
  const std::size_t shape[1] = {owned->size()};
  nb::capsule owner(owned.get(),
                    [](void* ptr) noexcept { delete static_cast<std::vector<std::uint8_t>*>(ptr); });
  // From here the capsule alone owns the vector and deletes it together with the last array that
  // refers to it.
  owned.release();
  // The uint8_t storage is shown to NumPy as bool, which works because each element holds only 0
  // or 1.
  return nb::ndarray<nb::numpy, bool, nb::ndim<1>>(reinterpret_cast<bool*>(data), 1, shape, owner)
      .cast();
}

// Gives one feature index per point. It shares the checks of the other queries but passes false,
// since there is no feature argument to read.
nb::object locate(const core::Polylines& p, const Bound& b) {
  const Query q = query(p, b, false);
  std::vector<std::int64_t> out(q.points.size());
  for_points(q.points.size(), [&](std::size_t i) {
    const auto f = p.locate(q.points[i][0], q.points[i][1]);
    // The test is on the optional and not on the index, because feature 0 is a valid hit. The
    // signed element type leaves room for -1.
    out[i] = f ? static_cast<std::int64_t>(*f) : -1;
  });
  return numpy_vector(std::move(out));
}

nb::object distance(const core::Polylines& p, const Bound& b) {
  // Converted before query runs, so a bad value for signed is reported ahead of any problem with
  // the points.
  const bool signed_distance = b.given(2) && to_bool(b[2], "signed");
  const Query q = query(p, b, true);
  std::vector<double> out(q.points.size());
  // The loop dereferences the optional from p.distance without a test, so a selection without
  // closed parts has to be refused first. With no points nothing is dereferenced, and the caller
  // gets an empty array even when there are no rings.
  if (!out.empty() && !p.has_rings(q.feature)) invalid("no closed parts to measure to");
  for_points(q.points.size(), [&](std::size_t i) {
    // Uses the same q.feature that has_rings was asked about; the two must not drift apart.
    out[i] = *p.distance(q.points[i][0], q.points[i][1], q.feature, signed_distance);
  });
  return numpy_vector(std::move(out));
}

// The list is put together again at each access of the property, so Python code that loops over
// the parts does better to fetch it once.
nb::object parts_list(const core::Polylines& p) {
  nb::list out;
  for (std::size_t i = 0; i < p.parts(); ++i) out.append(coords_array(p.part(i)));
  return out;
}

// Reverses step 6 of construct: feature offsets 0, 2, 2, 3 become 0, 0, 2, one entry per part. A
// feature with an empty range writes nothing.
nb::object feature_array(const core::Polylines& p) {
  std::vector<std::int64_t> out(p.parts());
  const auto& offsets = p.feature_offsets();
  // The bound is written as f + 1 < size because size - 1 would wrap round to a huge number for an
  // empty list.
  for (std::size_t f = 0; f + 1 < offsets.size(); ++f)
    for (std::uint32_t i = offsets[f]; i < offsets[f + 1]; ++i) out[i] = static_cast<std::int64_t>(f);
  return numpy_vector(std::move(out));
}

// The array gets a vector of its own, so it can outlive the Polylines, and writing to it from
// Python does not change the object.
nb::object closed_array(const core::Polylines& p) {
  auto owned = std::make_unique<std::vector<std::uint8_t>>(p.closed());
  std::uint8_t* data = owned->data();
  const std::size_t shape[1] = {owned->size()};
  nb::capsule owner(owned.get(),
                    [](void* ptr) noexcept { delete static_cast<std::vector<std::uint8_t>*>(ptr); });
  // The capsule deletes the vector, so owned has to let go of it; the order is the same as in
  // numpy_vector.
  owned.release();
  return nb::ndarray<nb::numpy, bool, nb::ndim<1>>(reinterpret_cast<bool*>(data), 1, shape, owner)
      .cast();
}

}  // namespace

// Doubles as a type test: anything that is not a Polylines gives nullptr. Otherwise the pointer
// refers to the value inside the Python object, so it is valid only while that object is alive.
// The cast goes to a reference because a cast to a value would leave a pointer to a temporary.
const core::Polylines* polylines_of(nb::handle obj) {
  if (!obj.is_valid() || !nb::isinstance<PyPolylines>(obj)) return nullptr;
  return &nb::cast<PyPolylines&>(obj).value;
}

// Moves the value into a new Python object, which owns it from then on.
nb::object wrap_polylines(core::Polylines value) { return nb::cast(PyPolylines{std::move(value)}); }

// Registers Polylines with its properties, its container methods and the plan queries. Each lambda
// only unpacks arguments and wraps results; the geometry work is done by the core value or by the
// functions above.
void bind_polylines(nb::module_& m) {
  auto cls = add_class<PyPolylines>(m, "Polylines", nb::is_final(), kClassDoc);
  // Serves the signature texts during registration. The lambdas call sigs() themselves, since they
  // have no captures.
  const Signatures& s = sigs();

  cls.def(
      "__init__",
      [](PyPolylines* self, nb::args a, nb::kwargs k) {
        Bound b = sigs().init.bind(a, k);
        // self is uninitialized memory, so assignment is not possible and the object is created in
        // place. construct finishes first, so if it throws nothing has been created there.
        new (self) PyPolylines{construct(b)};
      },
      nb::sig("def __init__(self, parts, *, closed=..., features=None, attributes=None, crs=None, "
              "length_unit=None)"));

  cls.def_static(
      "from_table",
      [](nb::args a, nb::kwargs k) {
        Bound b = sigs().from_table.bind(a, k);
        // The three column names with a default are read only when given; otherwise the strings
        // here apply.
        const std::string feature = b.given(1) ? text_arg(b[1], "feature") : std::string("ID");
        const std::string x = b.given(2) ? text_arg(b[2], "x") : std::string("X");
        const std::string y = b.given(3) ? text_arg(b[3], "y") : std::string("Y");
        std::optional<std::string> z = optional_text(b[4], "z");
        std::optional<std::string> part = optional_text(b[5], "part");
        // One flag for the whole table, read with to_bool and not with closed_arg, so the form
        // with one flag per part belongs to the constructor alone.
        const bool closed = b.given(6) && to_bool(b[6], "closed");
        std::optional<std::string> crs = optional_text(b[7], "crs");
        std::optional<std::string> length = optional_text(b[8], "length_unit");
        // Fills in units while the coordinate and part columns are still in the table.
        BatchPtr batch = fill_units(to_batch(b[0]), nullptr);
        core::Polylines p =
            check(core::Polylines::from_table(*batch, feature, x, y, z, part, closed));
        // Called only after the table has been turned into polylines, so an error in the table is
        // raised before one in the length unit.
        std::optional<std::string> unit = length_unit(std::move(length));
        return wrap_polylines(labelled(std::move(p), std::move(crs), std::move(unit)));
      },
      nb::sig(("@staticmethod\n" + s.from_table.text()).c_str()), kFromTableDoc);

  cls.def_prop_ro(
      "parts", [](const PyPolylines& p) { return parts_list(p.value); }, "``(m, 3)`` vertices per part.");
  cls.def_prop_ro(
      "feature", [](const PyPolylines& p) { return feature_array(p.value); }, "Feature of each part.");
  cls.def_prop_ro(
      "closed", [](const PyPolylines& p) { return closed_array(p.value); },
      "Whether each part is a ring.");
  cls.def_prop_ro(
      "bounds", [](const PyPolylines& p) { return bounds_of(p.value); },
      "``(min, max)`` corners, None when empty.");
  cls.def_prop_ro(
      "units", [](const PyPolylines& p) { return units_dict(*p.value.attributes()); },
      "Units of the attributes that have one; see `Table.units`.");
  cls.def_prop_ro("attributes", [](const PyPolylines& p) { return wrap_table(p.value.attributes()); });
  // None when no CRS is set, through the optional type caster.
  cls.def_prop_ro("crs", [](const PyPolylines& p) { return p.value.crs(); });
  cls.def_prop_ro(
      "length_unit", [](const PyPolylines& p) { return p.value.length_unit(); },
      "Unit of the coordinates, such as ``m`` or ``ft``; None when not declared.");

  // Counts features and not parts: a single multipart feature with three rings has length 1.
  cls.def("__len__", [](const PyPolylines& p) { return p.value.features(); });
  cls.def("__repr__", [](const PyPolylines& p) { return repr(p.value); });
  // Selects an attribute column by name, with one value per feature. none() leaves the handling of
  // None to text_arg.
  cls.def(
      "__getitem__",
      [](const PyPolylines& p, nb::handle key) {
        return column_array(*p.value.attributes(), text_arg(key, "name"));
      },
      nb::arg("name").none());

  cls.def(
      "filter",
      [](const PyPolylines& p, nb::args a, nb::kwargs k) {
        Bound b = sigs().filter.bind(a, k);
        // Has one flag per feature, not per part. mask_arg is not told the number of features, so
        // unlike its namesake for PointSet it makes no comparison of lengths.
        const std::vector<std::uint8_t> keep = mask_arg(b[0]);
        return wrap_polylines(check(p.value.filter(keep)));
      },
      nb::sig(s.filter.text().c_str()), "Features where `mask` is true.");
  cls.def(
      "to_crs",
      [](const PyPolylines& p, nb::args a, nb::kwargs k) {
        Bound b = sigs().to_crs.bind(a, k);
        const std::string target = text_arg(b[0], "target");
        return wrap_polylines(check(p.value.to_crs(target)));
      },
      nb::sig(s.to_crs.text().c_str()), kToCrsDoc);
  cls.def(
      "to_length_unit",
      [](const PyPolylines& p, nb::args a, nb::kwargs k) {
        Bound b = sigs().to_length_unit.bind(a, k);
        const std::string unit = text_arg(b[0], "unit");
        std::optional<std::string> crs = optional_text(b[1], "crs");
        return wrap_polylines(check(p.value.to_length_unit(unit, crs)));
      },
      nb::sig(s.to_length_unit.text().c_str()), kToLengthUnitDoc);
  cls.def(
      "to_table",
      [](const PyPolylines& p, nb::args a, nb::kwargs k) {
        // Only the argument checks matter here; the bound result is dropped.
        sigs().to_table.bind(a, k);
        return wrap_table(check(p.value.to_table()));
      },
      nb::sig(s.to_table.text().c_str()),
      "One row per feature: the attributes, ``geometry`` as a list of parts,\n"
      "each a list of ``{x, y, z}`` structs, and ``closed`` as a list of flags.");
  cls.def(
      "to_points",
      [](const PyPolylines& p, nb::args a, nb::kwargs k) {
        sigs().to_points.bind(a, k);
        // The one method here that leads to the other container: the result is wrapped as a
        // PointSet and no longer knows the polylines.
        return wrap_points(check(p.value.to_points()));
      },
      nb::sig(s.to_points.text().c_str()),
      "One point per vertex with ``feature`` and ``part`` indices and the\n"
      "feature's attributes.");
  cls.def(
      "with_units",
      [](const PyPolylines& p, nb::args a, nb::kwargs k) {
        Bound b = sigs().with_units.bind(a, k);
        nb::handle map = b[0];
        // Other mappings are refused, even if they behave like a dict; subclasses of dict pass.
        if (!PyDict_Check(map.ptr())) not_instance(map, "dict", "units");
        return with_batch(p.value, with_units(p.value.attributes(), map));
      },
      nb::sig(s.with_units.text().c_str()),
      "New polylines with the units of `units`, column name to unit; None removes one.");
  // The new column is first placed in a temporary object so that its table exists, then the unit
  // is set on that table and the original geometry takes it over.
  cls.def(
      "with_column",
      [](const PyPolylines& p, nb::args a, nb::kwargs k) {
        Bound b = sigs().with_column.bind(a, k);
        const std::string name = text_arg(b[0], "name");
        std::optional<std::string> unit = optional_text(b[2], "unit");
        // The expected length is the number of features, since a feature has one attribute row
        // however many parts it has.
        std::shared_ptr<arrow::Array> column = attribute(b[1], p.value.features());
        core::Polylines out = check(p.value.with_column(name, std::move(column)));
        // b[1] is passed a second time as the Python object, because the Arrow array made from it
        // is not what set_unit looks at for a unit.
        return with_batch(p.value, set_unit(out.attributes(), name, b[1], unit));
      },
      nb::sig(s.with_column.text().c_str()),
      "New polylines with the per-feature attribute `name` added or replaced,\n"
      "in `unit` or else the unit `values` carries.");
  cls.def(
      "with_columns",
      [](const PyPolylines& p, nb::args a, nb::kwargs k) {
        Bound b = sigs().with_columns.bind(a, k);
        BatchPtr incoming = to_batch(b[0]);
        // A working copy that grows by one column per round. An error on the way leaves p.value
        // untouched, so the caller never sees some of the columns added and others not.
        core::Polylines out = p.value;
        for (int i = 0; i < incoming->num_columns(); ++i)
          out = check(out.with_column(incoming->schema()->field(i)->name(), incoming->column(i)));
        // The units come from the schema of incoming, after all columns are in. No default units
        // are filled in on this path.
        return with_batch(p.value, carried_units(out.attributes(), *incoming));
      },
      nb::sig(s.with_columns.text().c_str()),
      "New polylines with the per-feature columns of `data`, a dict or table,\n"
      "added or replaced.");
  cls.def(
      "convert_units",
      [](const PyPolylines& p, nb::args a, nb::kwargs k) {
        Bound b = sigs().convert_units.bind(a, k);
        const std::string column = text_arg(b[0], "column");
        const std::string to = text_arg(b[1], "to");
        // Changes attribute values only; the vertices and their length unit stay as they are.
        return with_batch(p.value,
                          check(core::units::convert_units(p.value.attributes(), column, to)));
      },
      nb::sig(s.convert_units.text().c_str()),
      "New polylines with `column` converted to unit `to`; see `Table.convert_units`.");
  cls.def(
      "with_attributes",
      [](const PyPolylines& p, nb::args a, nb::kwargs k) {
        Bound b = sigs().with_attributes.bind(a, k);
        // The table replaces the old attributes as a whole, and default units are not filled in as
        // they are in the constructor.
        return with_batch(p.value, to_batch(b[0]));
      },
      nb::sig(s.with_attributes.text().c_str()),
      "New polylines with `table` as the attributes, one row per feature.");
  cls.def(
      "__arrow_c_stream__",
      [](const PyPolylines& p, nb::args a, nb::kwargs k) {
        Bound b = sigs().stream.bind(a, k);
        nb::handle requested = b.get(0, nb::none());
        // Accepts None or a genuine PyCapsule. The check is exact, so no other object gets through
        // to export_stream.
        if (!requested.is_none() && !PyCapsule_CheckExact(requested.ptr()))
          not_instance(requested, "PyCapsule", "requested_schema");
        // Exports the to_table form, so the geometry and closed columns travel with the
        // attributes.
        return export_stream(check(p.value.to_table()), requested);
      },
      nb::sig(s.stream.text().c_str()));

  cls.def(
      "contains",
      [](const PyPolylines& p, nb::args a, nb::kwargs k) {
        // Calls the free function of the same name. The temporary Bound lives until that call
        // returns, and a and k outlive it.
        return contains(p.value, sigs().contains.bind(a, k));
      },
      nb::sig(s.contains.text().c_str()), kContainsDoc);
  cls.def(
      "locate",
      [](const PyPolylines& p, nb::args a, nb::kwargs k) {
        return locate(p.value, sigs().locate.bind(a, k));
      },
      nb::sig(s.locate.text().c_str()), kLocateDoc);
  cls.def(
      "distance",
      [](const PyPolylines& p, nb::args a, nb::kwargs k) {
        return distance(p.value, sigs().distance.bind(a, k));
      },
      nb::sig(s.distance.text().c_str()), kDistanceDoc);
  cls.def(
      "area",
      [](const PyPolylines& p, nb::args a, nb::kwargs k) {
        sigs().area.bind(a, k);
        // The interpreter lock is not released here, unlike in the point queries, so other Python
        // threads wait while the areas are computed.
        return array1(p.value.area());
      },
      nb::sig(s.area.text().c_str()), kAreaDoc);
  cls.def(
      "length",
      [](const PyPolylines& p, nb::args a, nb::kwargs k) {
        sigs().length.bind(a, k);
        // Also computed under the lock, with one value per feature and not per part.
        return array1(p.value.length());
      },
      nb::sig(s.length.text().c_str()),
      "3D length of each feature, closed parts with their closing segment.");
}

}  // namespace gralven::py
