/*
 * Binds core::BlockModel to Python as an immutable-style class: construction, methods that return
 * new models, and NumPy or table exports. Arguments arrive as raw args and kwargs, are matched
 * against a Signature, converted to C++ values and handed to the core, whose results go through
 * unwrap and then back to Python by wrap_block_model or owned_array. Large exports are checked
 * against memory before they are computed, and long loops give the interpreter lock away, so they
 * must work on C++ data alone. from_extents also settles one length unit and one CRS before it
 * merges any coordinates.
 */
#include "py/core/block_model.h"
#include "py/bind/memory_budget.h"
#include "py/blocks/subblock.h"

#include <arrow/api.h>
#include "py/bind/nb.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <variant>

#include "py/bind/args.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "py/bind/interrupt.h"
#include "gralven/core/crs.h"
#include "gralven/core/units.h"
#include "gralven/util/arrow.h"
#include "gralven/util/text.h"
#include "py/bind/module.h"
#include "py/core/mesh.h"
#include "py/core/polylines.h"
#include "py/drillholes/database.h"
#include "py/core/table.h"
#include "py/core/units.h"

namespace gralven::py {

namespace {

using core::Point3;

// Below this many rows or points the work is too short to be worth giving the
// interpreter lock away.
constexpr std::size_t kReleaseAt = std::size_t{1} << 15;

// Runs f and passes its result through unchanged, without the interpreter lock once n reaches
// 32768; with n = 32767 the lock is kept. Since f may run unlocked, it must not create, read or
// release Python objects: callers extract their inputs first and wrap the result afterwards.
template <class F>
decltype(auto) maybe_released(std::size_t n, F&& f) {
  if (n < kReleaseAt) return std::forward<F>(f)();
  // The guard's destructor takes the lock back after f's result has been formed, and also when f
  // throws, so the caller holds it again either way.
  nb::gil_scoped_release release;
  return std::forward<F>(f)();
}

// The result points into the string held by s, so that optional must outlive the view and stay
// unchanged while the view is in use.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// Keeps an argument that was not given apart from an empty text: the first becomes nullopt, the
// second an engaged optional.
std::optional<std::string> optional_text(nb::handle h, std::string_view name) {
  if (absent(h)) return std::nullopt;
  return to_str(h, name);
}

// A NumPy array that takes over `values`; T is the element type NumPy sees.
template <class T, class V>
nb::object owned_array(std::vector<V>&& values, std::initializer_list<std::size_t> shape) {
  // The vector moves to the heap so that its buffer can outlive this call; the capsule becomes its
  // owner and deletes it when NumPy drops the last reference to the array.
  auto owned = std::make_unique<std::vector<V>>(std::move(values));
  // NumPy sees the buffer as plain T values, so V must be T itself or a packed group of them, and
  // the product of shape must equal the number of T stored. For {n, 8, 3} with doubles, each V has
  // to hold exactly 24 of them.
  T* data = reinterpret_cast<T*>(owned->data());
  nb::capsule owner(owned.get(), [](void* p) noexcept { delete static_cast<std::vector<V>*>(p); });
  // Ownership is given up only once the capsule exists: if building the capsule throws, the
  // unique_ptr still frees the vector, and without this line both would delete it.
  owned.release();
  return nb::ndarray<nb::numpy, T>(data, shape.size(), shape.begin(), owner).cast();
}

// A Point3 is taken as three adjacent doubles, so n points become an (n, 3) array without copying
// a coordinate.
nb::object point_array(std::vector<Point3>&& points) {
  const std::size_t n = points.size();
  return owned_array<double>(std::move(points), {n, 3});
}

// str(obj) as UTF-8.
std::string text_of(nb::handle obj) {
  nb::object s = nb::steal(PyObject_Str(obj.ptr()));
  if (!s.is_valid()) throw nb::python_error();
  // The characters belong to the Python string s, so the return statement copies them into a
  // std::string before s is released.
  const char* data = PyUnicode_AsUTF8(s.ptr());
  if (!data) throw nb::python_error();
  return data;
}

// A one-dimensional NumPy array of exactly T, any strides, never converted.
template <class T>
nb::ndarray<const T, nb::ndim<1>, nb::ro> exact_array(nb::handle value, const char* dtype,
                                                      std::string_view param) {
  // Tries the exact cast first and spends effort on a message only when it fails. T and dtype must
  // name the same type, as dtype is used just for the error text.
  nb::ndarray<const T, nb::ndim<1>, nb::ro> out;
  // The false turns implicit conversion off: an int64 or float64 array given for uint64 is refused
  // rather than silently cast. The const, read-only view type lets arrays that are not writeable
  // through as well.
  if (value.is_valid() && nb::try_cast(nb::borrow(value), out, false)) return out;
  // Something that looks like an array gets told its actual dtype and dimensions, for example
  // "index must be a 1-D NumPy array of dtype uint64, got 2-D int64". A list or None has neither
  // attribute and takes the general error below.
  if (value.is_valid() && !value.is_none() && nb::hasattr(value, "dtype") &&
      nb::hasattr(value, "ndim")) {
    const std::string got = text_of(value.attr("dtype"));
    const std::string ndim = text_of(value.attr("ndim"));
    PyErr_SetString(PyExc_TypeError, (std::string(param) + " must be a 1-D NumPy array of dtype " +
                                      dtype + ", got " + ndim + "-D " + got)
                                         .c_str());
    // Constructing python_error takes over the error that is currently set, so PyErr_SetString has
    // to come first; the note is then attached to that same exception.
    nb::python_error e;
    add_note(e, param);
    throw e;
  }
  // Nothing is returned after this call, so it has to throw.
  not_instance(value, "ndarray", param);
}

// Copies the array so that the core can own the indices by move, independent of what Python later
// does to its array.
std::vector<std::uint64_t> uint64s(nb::handle value, std::string_view param) {
  auto a = exact_array<std::uint64_t>(value, "uint64", param);
  std::vector<std::uint64_t> out(a.shape(0));
  // Reads through a(i) and not through the data pointer, because a sliced array such as x[::2] has
  // gaps between its items.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = a(i);
  return out;
}

// Raises TypeError "Can't extract `str` to `Vec`" for a text where a
// sequence of numbers belongs.
void refuse_text(nb::handle value, std::string_view param) {
  // A str is iterable, so without this test "123" would be walked character by character as if it
  // were three items.
  if (value.is_valid() && PyUnicode_Check(value.ptr())) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    nb::python_error e;
    // Callers that attach their own note pass an empty param, so that the exception does not get
    // the argument named twice.
    if (!param.empty()) add_note(e, param);
    throw e;
  }
}

// The items of a Python sequence (anything iterable except a text).
std::vector<nb::object> items(nb::handle value, std::string_view param) {
  refuse_text(value, param);
  // An invalid handle is replaced by None, which makes Python raise its usual "not iterable"
  // TypeError where a null pointer would not be a valid argument.
  PyObject* it = PyObject_GetIter(value.is_valid() ? value.ptr() : Py_None);
  if (!it) {
    nb::python_error e;
    if (!param.empty()) add_note(e, param);
    throw e;
  }
  // The iterator is owned from here on, so it is released if a later step throws; the loop keeps
  // using the raw pointer, which stays valid as long as this object lives.
  nb::object iterator = nb::steal(it);
  std::vector<nb::object> out;
  while (PyObject* item = PyIter_Next(it)) out.push_back(nb::steal(item));
  // PyIter_Next returns null both at the end and on an error raised by the iterator, so only this
  // test tells a complete list from one cut short.
  if (PyErr_Occurred()) throw nb::python_error();
  return out;
}

Point3 float_triple(nb::handle values, std::string_view name, double third) {
  refuse_text(values, name);
  return triple(values, name, third);
}

// Turns the Python grid arguments into a validated Geometry. The last arguments of the three
// conversions are the values for a missing third axis: a count of (10, 20) becomes (10, 20, 1),
// with 0.0 as the origin's default and 1.0 as the size's.
core::Geometry geometry_arg(nb::handle origin, nb::handle size, nb::handle count,
                            const core::Rotation& rotation) {
  core::Geometry g;
  g.origin = float_triple(origin, "origin", 0.0);
  g.size = float_triple(size, "size", 1.0);
  g.count = count_triple(count, "count", 1);
  g.rotation = rotation;
  // Validation comes before any caller asks for g.cells() or builds a model on the geometry.
  unwrap(g.validate());
  return g;
}

// Arrow counts rows as signed 64-bit integers, hence the cast. rows is the number of blocks the
// model will have, so it must be known before the attributes are converted.
BatchPtr attributes_or_empty(nb::handle attributes, std::uint64_t rows) {
  return fill_units(optional_attributes(attributes, static_cast<std::int64_t>(rows)), nullptr);
}

std::optional<std::string> container_length_unit(nb::handle unit) {
  return length_unit(optional_text(unit, "length_unit"));
}

// Takes the model by value and returns it, so that a freshly built model can be moved through.
// Both fields are overwritten, with nullopt when the argument is empty.
core::BlockModel finish(core::BlockModel model, std::optional<std::string> crs,
                        std::optional<std::string> length_unit) {
  model.set_crs(std::move(crs));
  model.set_length_unit(std::move(length_unit));
  return model;
}

// The reference points into the Python object, so it is good only while self is alive; the caller
// of a bound method holds self for the length of the call.
const core::BlockModel& self_model(nb::handle self) {
  return nb::cast<const PyBlockModel&>(self).model;
}

nb::list list3(const Point3& v) {
  nb::list out;
  for (double x : v) out.append(x);
  return out;
}

// Numbers go through append_repr_number so that the text is formed by one shared helper; the
// commas are written before axes 1 and 2, giving "[a, b, c]".
std::string repr_list(const Point3& v) {
  std::string out = "[";
  for (int a = 0; a < 3; ++a) {
    if (a) out += ", ";
    util::append_repr_number(out, v[a]);
  }
  return out + "]";
}

// Names the layout by testing the variant: what is neither Regular nor Masked is described as
// sub-blocked. There the row count may exceed the cell count, so the wording is "in" cells and not
// "of" cells.
std::string repr(const core::BlockModel& m) {
  const core::Geometry& g = m.geometry();
  const auto rows = std::to_string(m.rows());
  const auto cells = std::to_string(g.cells());
  std::string layout;
  if (std::holds_alternative<core::Regular>(m.layout()))
    layout = "regular, " + rows + " of " + cells + " cells";
  else if (std::holds_alternative<core::Masked>(m.layout()))
    layout = "masked, " + rows + " of " + cells + " cells";
  else
    layout = "sub-blocked, " + rows + " sub-blocks in " + cells + " cells";
  const core::Rotation& r = g.rotation;
  return "BlockModel(" + layout + ", count [" + std::to_string(g.count[0]) + ", " +
         std::to_string(g.count[1]) + ", " + std::to_string(g.count[2]) + "], size " +
         repr_list(g.size) + ", rotation " + repr_list({r.azimuth, r.dip, r.rake}) + ")" +
         describe(*m.attributes());
}

// An empty optional becomes None; otherwise the two corners become separate lists in a (min, max)
// tuple.
nb::object bounds_value(const std::optional<core::Bounds>& b) {
  if (!b) return nb::none();
  return nb::make_tuple(list3(b->first), list3(b->second));
}

// --- signatures -------------------------------------------------------------

const Signature& init_sig() {
  // Built once, on the first call. The order of declaration fixes the numbers used in construct:
  // origin, size and count are b[0] to b[2], rotation b[3], attributes b[4], index b[5], crs b[6]
  // and length_unit b[7]. A parameter inserted in the middle shifts those after it.
  static const Signature s = Signature("BlockModel")
                                 .positional("origin")
                                 .positional("size")
                                 .positional("count")
                                 .keyword_only("rotation", "...")
                                 .keyword_only("attributes", "None")
                                 .keyword_only("index", "None")
                                 .keyword_only("crs", "None")
                                 .keyword_only("length_unit", "None");
  return s;
}

const Signature& subblocked_sig() {
  // The slots read by subblocked follow this order: parent is b[3], extents b[4], rotation b[5],
  // subgrid b[6], attributes b[7], crs b[8] and length_unit b[9]. The defaults here are text for
  // display; the code that reads each slot applies the real default.
  static const Signature s = Signature("BlockModel.subblocked")
                                 .returns("BlockModel")
                                 .without_self()
                                 .positional("origin")
                                 .positional("size")
                                 .positional("count")
                                 .positional("parent")
                                 .positional("extents")
                                 .keyword_only("rotation", "...")
                                 .keyword_only("subgrid", "None")
                                 .keyword_only("attributes", "None")
                                 .keyword_only("crs", "None")
                                 .keyword_only("length_unit", "None");
  return s;
}

const Signature& from_meshes_sig() {
  // The slots read by from_meshes follow this order: meshes is b[3], subgrid b[4], rotation b[5],
  // column b[6], fill b[7], crs b[8] and length_unit b[9].
  static const Signature s = Signature("BlockModel.from_meshes")
                                 .returns("BlockModel")
                                 .without_self()
                                 .positional("origin")
                                 .positional("size")
                                 .positional("count")
                                 .positional("meshes")
                                 .positional("subgrid")
                                 .keyword_only("rotation", "...")
                                 .keyword_only("column", "'domain'")
                                 .keyword_only("fill", "None")
                                 .keyword_only("crs", "None")
                                 .keyword_only("length_unit", "None");
  return s;
}

const Signature& subblock_sig() {
  // Has the same four trailing arguments as from_meshes but at slots 0 to 3, since the grid comes
  // from self; both end up in subblock_with.
  static const Signature s = Signature("BlockModel.subblock")
                                 .returns("BlockModel")
                                 .positional("meshes")
                                 .positional("subgrid")
                                 .keyword_only("column", "'domain'")
                                 .keyword_only("fill", "None");
  return s;
}

const Signature& from_extents_sig() {
  // Covers the keyword arguments only. The objects are a variable number of positional arguments,
  // which from_extents walks by itself.
  static const Signature s = Signature("BlockModel.from_extents")
                                 .without_self()
                                 .keyword_only("size")
                                 .keyword_only("buffer", "...")
                                 .keyword_only("rotation", "None")
                                 .keyword_only("snap", "...")
                                 .keyword_only("crs", "None")
                                 .keyword_only("length_unit", "None");
  return s;
}

// --- construction -------------------------------------------------------------

core::BlockModel construct(nb::args a, nb::kwargs k) {
  // Parses in the order rotation, geometry, index, attributes, CRS, unit, so with several bad
  // arguments the earliest of these is the one reported.
  Bound b = init_sig().bind(a, k);
  const core::Rotation rotation = rotation_arg(b[3], false);
  core::Geometry g = geometry_arg(b[0], b[1], b[2], rotation);
  std::optional<std::vector<std::uint64_t>> index;
  if (!absent(b[5])) index = uint64s(b[5], "index");
  // A masked model has one row per listed cell, a regular one a row for every cell. The count is
  // read here because the index is moved away below.
  const std::uint64_t rows = index ? index->size() : g.cells();
  BatchPtr batch = attributes_or_empty(b[4], rows);
  // The choice depends on whether an index was given and not on its length, so an index with no
  // entries still goes to the masked layout.
  core::BlockModel model =
      index ? unwrap(core::BlockModel::masked(g, std::move(*index), std::move(batch)))
            : unwrap(core::BlockModel::regular(g, std::move(batch)));
  // Converted in its own statement so that a bad crs is reported before a bad length_unit; C++
  // leaves the order in which call arguments are evaluated open.
  std::optional<std::string> crs = optional_text(b[6], "crs");
  return finish(std::move(model), std::move(crs), container_length_unit(b[7]));
}

// Unlike per_axis, this takes neither a single number nor two values: a one-layer model has to
// spell its third axis out, as in (4, 4, 1).
std::optional<core::Subgrid> subgrid_arg(nb::handle value) {
  if (absent(value)) return std::nullopt;
  std::vector<nb::object> v = items(value, "subgrid");
  if (v.size() != 3)
    raise_builtin(PyExc_ValueError,
                  "expected a sequence of length 3 (got " + std::to_string(v.size()) + ")");
  core::Subgrid out{};
  for (int a = 0; a < 3; ++a) {
    // The upper limit handed to to_unsigned is the largest uint32 value, which is what keeps the
    // narrowing cast from losing bits.
    out[a] = static_cast<std::uint32_t>(
        to_unsigned(v[a], "subgrid", std::numeric_limits<std::uint32_t>::max()));
  }
  return out;
}

// The sub-blocking of `model` by the (meshes, subgrid, column, fill) arguments.
nb::object subblock_with(const core::BlockModel& model, nb::handle meshes, nb::handle subgrid,
                         nb::handle column, nb::handle fill) {
  // The default column name is applied here, while the signatures show 'domain' merely as text; a
  // change of one needs a change of the other.
  const std::string name = absent(column) ? std::string("domain") : to_str(column, "column");
  std::optional<std::string> fill_label = optional_text(fill, "fill");
  // The number of layers is passed along so that a single count leaves a one-layer model unsplit
  // in z: subgrid=4 gives (4, 4, 1) there and (4, 4, 4) on a model with more layers.
  const std::array<std::uint64_t, 3> n = per_axis(model.geometry().count[2], subgrid, "subgrid");
  return wrap_block_model(subblock_model(model, meshes, n, name, std::move(fill_label)));
}

nb::object from_meshes(nb::args a, nb::kwargs k) {
  // Works in two steps: a full regular model without attributes is built first and then cut by the
  // same path as the subblock method, so both give the same result for the same grid.
  Bound b = from_meshes_sig().bind(a, k);
  const core::Rotation rotation = rotation_arg(b[5], false);
  core::Geometry g = geometry_arg(b[0], b[1], b[2], rotation);
  // The None handle stands for attributes that were not given; the row count still has to match
  // the cells of the grid.
  core::BlockModel model = unwrap(core::BlockModel::regular(g, attributes_or_empty(nb::none(), g.cells())));
  std::optional<std::string> crs = optional_text(b[8], "crs");
  // The CRS and unit are put on the model before the cut, because subblock_with receives nothing
  // but the model and the mesh arguments.
  model = finish(std::move(model), std::move(crs), container_length_unit(b[9]));
  return subblock_with(model, b[3], b[4], b[6], b[7]);
}

nb::object subblocked(nb::args a, nb::kwargs k) {
  Bound b = subblocked_sig().bind(a, k);
  const core::Rotation rotation = rotation_arg(b[5], false);
  core::Geometry g = geometry_arg(b[0], b[1], b[2], rotation);
  // Must be a real uint64 array, as for index in the constructor; extents is read more loosely, as
  // rows of numbers.
  std::vector<std::uint64_t> parent = uint64s(b[3], "parent");
  Rows extent_rows = rows(b[4], "extents");
  std::vector<core::Extent> extents;
  extents.reserve(extent_rows.size());
  for (const auto& row : extent_rows) {
    // The width is tested on each row before it is indexed, so a ragged input is refused and not
    // read past its end. The order is x, y, z minima, then maxima.
    if (row.size() != 6) invalid("extents must have shape (n, 6)");
    extents.push_back({row[0], row[1], row[2], row[3], row[4], row[5]});
  }
  std::optional<core::Subgrid> subgrid = subgrid_arg(b[6]);
  // The attributes are sized by the number of sub-blocks, not by the cells of the grid. This has
  // to happen before parent is moved into the model below.
  BatchPtr batch = attributes_or_empty(b[7], parent.size());
  core::BlockModel model = unwrap(core::BlockModel::subblocked(
      g, std::move(parent), std::move(extents), subgrid, std::move(batch)));
  std::optional<std::string> crs = optional_text(b[8], "crs");
  return wrap_block_model(finish(std::move(model), std::move(crs), container_length_unit(b[9])));
}

// --- from_extents ---------------------------------------------------------------

bool is_number(nb::handle v) { return float_or_none(v).has_value(); }

// Builds a TypeError that lists why each accepted form failed, such as "failed to extract enum
// Buffer ('One | Each')" followed by one line per variant, with a note for the argument. The
// detail text must therefore have a line for each variant named.
[[noreturn]] void enum_failure(std::string_view form, std::string_view variants,
                               std::string_view param, std::string_view detail) {
  std::string m = "failed to extract enum " + std::string(form) + " ('" + std::string(variants) +
                  "')\n" + std::string(detail);
  PyErr_SetString(PyExc_TypeError, m.c_str());
  nb::python_error e;
  add_note(e, param);
  throw e;
}

// Buffer: One (a number or quantity text), else Each (a sequence of them).
std::vector<nb::object> buffer_entries(nb::handle value) {
  // No buffer means a zero margin on each of the three axes.
  if (absent(value)) return {nb::float_(0.0), nb::float_(0.0), nb::float_(0.0)};
  if (is_number(value) || PyUnicode_Check(value.ptr())) {
    nb::object one = nb::borrow(value);
    // A single value applies to each axis, so "50 m" becomes three references to the same text.
    // Texts are accepted here because units::Quantity parses them later.
    return {one, one, one};
  }
  PyObject* it = PyObject_GetIter(value.ptr());
  if (!it) {
    // Drops the TypeError left by PyObject_GetIter, so that the message listing both variants is
    // the one the user sees.
    PyErr_Clear();
    enum_failure("Buffer", "One | Each", "buffer",
                 "- variant One: not a number or text\n- variant Each: not a sequence");
  }
  nb::object iterator = nb::steal(it);
  std::vector<nb::object> out;
  while (PyObject* item = PyIter_Next(it)) {
    nb::object owned = nb::steal(item);
    // Checks the kind of each entry but not how many there are; the count is dealt with once the
    // margins have been converted to numbers.
    if (!is_number(owned) && !PyUnicode_Check(item))
      enum_failure("Buffer", "One | Each", "buffer",
                   "- variant One: not a number or text\n- variant Each: an entry is neither a "
                   "number nor a text");
    out.push_back(std::move(owned));
  }
  if (PyErr_Occurred()) throw nb::python_error();
  return out;
}

// Snap: a bool is a flag; anything else the steps per axis (zero when
// absent), checked for their count once the size is known.
std::variant<bool, std::vector<double>> snap_arg(nb::handle value) {
  if (absent(value)) return false;
  // Must come before the number test: Python's bool is a subclass of int, so True could otherwise
  // be read as a step of 1.0 and not as "snap to the block size".
  if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
  std::string_view type = Py_TYPE(value.ptr())->tp_name;
  // NumPy's own boolean is not a Python bool, so the test above misses it. It is recognised by
  // type name, in the two spellings that NumPy uses.
  if (type == "numpy.bool" || type == "numpy.bool_") return to_bool(value, "snap");
  // One number is a step for each of the three axes: snap=5 gives (5, 5, 5).
  if (const std::optional<double> s = float_or_none(value)) return std::vector<double>{*s, *s, *s};
  // Texts are turned away before the iterator is requested, since a str would iterate over its
  // characters.
  if (PyUnicode_Check(value.ptr()))
    enum_failure("Snap", "Flag | Step", "snap",
                 "- variant Flag: not a bool\n- variant Step: Can't extract `str` to `Vec`");
  PyObject* it = PyObject_GetIter(value.ptr());
  if (!it) {
    PyErr_Clear();
    enum_failure("Snap", "Flag | Step", "snap",
                 "- variant Flag: not a bool\n- variant Step: not a number or sequence");
  }
  nb::object iterator = nb::steal(it);
  std::vector<double> steps;
  while (PyObject* item = PyIter_Next(it)) {
    nb::object owned = nb::steal(item);
    const std::optional<double> step = float_or_none(owned);
    if (!step)
      enum_failure("Snap", "Flag | Step", "snap",
                   "- variant Flag: not a bool\n- variant Step: an entry is not a number");
    steps.push_back(*step);
  }
  // Separates the normal end of the iterator from an exception raised inside it; without this, a
  // partial list of steps would be used.
  if (PyErr_Occurred()) throw nb::python_error();
  return steps;
}

// One object's points with its declared length unit and CRS.
struct Source {
  std::vector<Point3> points;
  // Empty when the object declares no unit; its coordinates are then taken as they are, in the
  // unit of the grid.
  std::optional<std::string> length_unit;
};

// Tries the known classes one after another and treats whatever is left as coordinates. The points
// are held by value in the Source, so that rescaling them later leaves the Python objects alone.
Source source_points(nb::handle obj) {
  if (const core::BlockModel* m = block_model_of(obj)) {
    // The points come from the grid geometry alone, so a masked or sub-blocked model counts with
    // its whole grid and not just with the blocks it has.
    auto e = m->geometry().extent_points();
    return {{e.begin(), e.end()}, m->length_unit()};
  }
  if (const core::Mesh* mesh = mesh_of(obj)) return {mesh->vertices(), mesh->length_unit()};
  if (const core::Polylines* p = polylines_of(obj)) return {p->vertices(), p->length_unit()};
  if (const PyDrillholes* d = drillholes_of(obj)) return {stations(*d), d->length_unit};
  std::vector<Point3> points = coords_arg(obj, "objects");
  // For plain coordinates the unit is looked up on the object itself, separately from the numbers.
  return {std::move(points), units::length_of(obj)};
}

nb::object from_extents(nb::args a, nb::kwargs k) {
  // The positional arguments are the objects, so the binder gets an empty tuple in their place and
  // checks the keywords alone.
  Bound b = from_extents_sig().bind(nb::tuple(), k);

  // Arguments, then the model's length unit: the argument, else the first
  // unit written in a size or buffer, else the project default.
  std::vector<std::optional<units::Quantity>> size = units::optional_quantities(b[0], "size");
  std::vector<units::Quantity> buffer;
  // The quantities stay unconverted for now: the unit to convert to may depend on what the sizes
  // and buffers say.
  for (const nb::object& v : buffer_entries(b[1])) buffer.push_back(units::Quantity::from(v, "buffer"));
  const core::Rotation rotation = rotation_arg(b[2], true);
  const std::variant<bool, std::vector<double>> snap = snap_arg(b[3]);
  std::optional<std::string> crs = optional_text(b[4], "crs");
  std::optional<std::string> length_arg = optional_text(b[5], "length_unit");

  // The first unit found wins, sizes before buffers. With size=(10, "5 m") and buffer="20 ft" the
  // candidate is m: the plain 10 counts as metres and the buffer is converted from feet. An
  // explicit length_unit argument overrides the candidate.
  std::optional<std::string> candidate;
  for (const auto& q : size)
    if (q && !candidate) candidate = q->split("size").second;
  for (const auto& q : buffer)
    if (!candidate) candidate = q.split("buffer").second;
  std::optional<std::string> unit = length_unit(length_arg ? length_arg : candidate);

  std::vector<std::optional<double>> sizes;
  for (const auto& q : size) {
    // A plain number keeps its value here, and a text with a unit is converted to the one chosen
    // above. A None entry stays empty and is judged by the shape test below.
    if (q) sizes.emplace_back(q->to("size", view(unit)));
    else sizes.emplace_back(std::nullopt);
  }
  // The length is tested first, so the lookups of entries 0 and 1 are in range. dx and dy are
  // required; only dz may be None.
  const bool form_ok = (sizes.size() == 3 || sizes.size() == 2) && sizes[0] && sizes[1];
  if (!form_ok) invalid("size needs dx, dy and an optional dz");
  const double dx = *sizes[0], dy = *sizes[1];
  // Both (dx, dy) and (dx, dy, None) leave dz empty, which is how the core is told to make a 2-D
  // grid.
  const std::optional<double> dz = sizes.size() == 3 ? sizes[2] : std::nullopt;
  Point3 steps{0.0, 0.0, 0.0};
  // False keeps the zero steps, meaning no snapping. True takes the block size: size=(10, 10, 5)
  // gives steps (10, 10, 5), and a 2-D size gives (10, 10, 0).
  if (const bool* flag = std::get_if<bool>(&snap)) {
    if (*flag) steps = {dx, dy, dz ? *dz : 0.0};
  } else {
    steps = triple(std::span<const double>(std::get<std::vector<double>>(snap)), "snap", 0.0);
  }
  std::vector<double> margins;
  for (const auto& q : buffer) margins.push_back(q.to("buffer", view(unit)));
  // This is where the number of buffer entries is settled, with 0.0 for a third margin that is
  // left out.
  const Point3 margin = triple(std::span<const double>(margins), "buffer", 0.0);

  // CRS and points, object by object.
  std::vector<Source> sources;
  for (nb::handle obj : a) {
    // Compared before it is adopted: with a crs argument each object is held against that, and
    // without one the first CRS an object declares becomes the one that later objects are held
    // against.
    units::check_crs(view(crs), obj, {"the grid and objects", "another object"});
    if (!crs) crs = units::crs_of(obj);
    sources.push_back(source_points(obj));
  }

  // Coordinates in different length units are never merged as raw numbers:
  // without a unit of its own the grid takes the objects' one unit, and an
  // object in another unit than the grid's is converted to it. Sizes given as
  // plain numbers are in the grid's unit either way.
  if (!unit) {
    for (const Source& s : sources) {
      // Objects without a declared unit have no say. Given units m, none, m the grid takes m;
      // given m and then ft the comparison fails, as nothing says which of them the grid should
      // use.
      if (!s.length_unit) continue;
      if (unit)
        unwrap(core::units::same_length_unit({"objects", view(unit)},
                                             {"other objects", view(s.length_unit)}));
      else
        unit = s.length_unit;
    }
  }
  std::vector<Point3> points;
  // Taken by non-const reference because the points are rescaled in place within this call's own
  // copies.
  for (Source& s : sources) {
    if (s.length_unit && unit && *s.length_unit != *unit) {
      // A CRS fixes the unit of its coordinates: rescaling them would leave
      // the grid's CRS wrong.
      if (crs)
        unwrap(core::units::same_length_unit({"objects", view(s.length_unit)},
                                             {"the grid", view(unit)}));
      // One factor from the object's unit to the grid's is applied to x, y and z alike. From ft to
      // m it is 0.3048, so a point at (100, 200, 10) becomes (30.48, 60.96, 3.048).
      const double f = unwrap(core::units::conversion(*s.length_unit, *unit));
      for (Point3& p : s.points)
        for (double& x : p) x *= f;
    }
    points.insert(points.end(), s.points.begin(), s.points.end());
  }

  // By now points, sizes, margins and steps are numbers in the same unit, which the core relies on
  // because it gets no unit to check.
  core::Geometry g =
      unwrap(core::Geometry::from_extents(points, dx, dy, dz, margin, rotation, steps));
  // The batch has no columns but still carries the row count, which must equal the number of cells
  // in the new grid.
  core::BlockModel model =
      unwrap(core::BlockModel::regular(g, util::empty(static_cast<std::int64_t>(g.cells()))));
  return wrap_block_model(finish(std::move(model), std::move(crs), std::move(unit)));
}

// --- methods ------------------------------------------------------------------

nb::object filter(const core::BlockModel& m, nb::handle mask) {
  // The mask must be a true bool array: integers 0 and 1 are refused, so an array of row numbers
  // cannot pass for a mask by accident.
  auto a = exact_array<bool>(mask, "bool", "mask");
  std::vector<bool> keep(a.shape(0));
  // Copied item by item because the array may be strided and because the Arrow helper below takes
  // a std::vector<bool>.
  for (std::size_t i = 0; i < keep.size(); ++i) keep[i] = a(i);
  return wrap_block_model(unwrap(m.mask(*util::make_bool(keep))));
}

nb::object row_at(const core::BlockModel& m, nb::handle points) {
  std::vector<Point3> p = coords_arg(points, "points");
  // The points were copied out of Python above, so the search can run unlocked. The number of
  // points decides about the lock and not the size of the model, since the work grows with the
  // points looked up.
  std::vector<std::int64_t> rows =
      maybe_released(p.size(), [&] { return m.rows_at(std::span<const Point3>(p)); });
  const std::size_t n = rows.size();
  return owned_array<std::int64_t>(std::move(rows), {n});
}

nb::object to_crs(const core::BlockModel& m, const std::string& target) {
  // The core answers with a variant: a BlockModel if the grid survives the change of CRS,
  // otherwise a PointSet. The test below picks the Python class to return accordingly.
  auto moved = unwrap(run_interruptible_locked([&] { return m.to_crs(target); }));
  if (auto* model = std::get_if<core::BlockModel>(&moved)) return wrap_block_model(std::move(*model));
  return wrap_points(std::get<core::PointSet>(std::move(moved)));
}

// Refuses up front what needs `bytes_per_row` for every row of the model.
void check_rows_memory(const core::BlockModel& m, double bytes_per_row, std::string_view what) {
  // The product is formed in double, so a huge row count cannot wrap around as an integer product
  // could. At 48 bytes a row, 1,000,000 rows ask for 48 MB.
  check_memory(bytes_per_row * static_cast<double>(m.rows()),
               std::string(what) + " of " + std::to_string(m.rows()) + " blocks",
               "read the model in chunks (BlockModelFile) or filter it first");
}

}  // namespace

// Lets other modules refuse a large estimate before they start. Targets that are no block model
// pass straight through, since their size is not known here.
void check_block_targets(nb::handle targets, double bytes_per_block, std::string_view what) {
  const core::BlockModel* model = block_model_of(targets);
  if (!model) return;
  check_memory(bytes_per_block * static_cast<double>(model->rows()),
               std::string(what) + " at " + std::to_string(model->rows()) + " blocks",
               "estimate the model in parts (BlockModelFile chunks or a filtered model)");
}

namespace {

// The centroids, then three columns made of them.
BatchPtr table_of(const core::BlockModel& m) {
  // 48 bytes a row are 24 for the centroid's three doubles plus 24 for the x, y and z columns,
  // which exist side by side while the table is made.
  check_rows_memory(m, 48.0, "a table");
  core::PointSet points = maybe_released(m.rows(), [&] { return m.centroid_points(); });
  return unwrap(points.to_table());
}

nb::object index_array(const core::BlockModel& m) {
  // The cell list is copied into an array of its own, so writing to the returned array leaves the
  // model as it is.
  if (const auto* masked = std::get_if<core::Masked>(&m.layout())) {
    std::vector<std::uint64_t> v = masked->index;
    const std::size_t n = v.size();
    return owned_array<std::uint64_t>(std::move(v), {n});
  }
  // For sub-blocks the list may repeat a cell, once for each sub-block lying in it.
  if (const auto* s = std::get_if<core::Subblocked>(&m.layout())) {
    std::vector<std::uint64_t> v = s->parent;
    const std::size_t n = v.size();
    return owned_array<std::uint64_t>(std::move(v), {n});
  }
  return nb::none();
}

nb::object extents_array(const core::BlockModel& m) {
  const auto* s = std::get_if<core::Subblocked>(&m.layout());
  if (!s) return nb::none();
  std::vector<core::Extent> v = s->extents;
  const std::size_t n = v.size();
  // Without sub-blocks the shape is (0, 0); otherwise it is (n, 6), each Extent being read as six
  // adjacent doubles.
  return owned_array<double>(std::move(v), {n, n ? std::size_t{6} : std::size_t{0}});
}

nb::object corners_array(const core::BlockModel& m) {
  // Eight corners of three doubles make 192 bytes a row, so a model of 1,000,000 rows needs 192 MB
  // for the result alone.
  check_rows_memory(m, sizeof(core::Corners), "corners");
  std::vector<core::Corners> c = maybe_released(m.rows(), [&] { return m.corners(); });
  const std::size_t n = c.size();
  return owned_array<double>(std::move(c), {n, 8, 3});
}

BatchPtr with_columns_batch(const core::BlockModel& m, nb::handle data,
                            core::BlockModel* out) {
  // Adds the incoming columns in two results that belong together: *out gets the model with the
  // new columns, while the returned batch holds the same columns with their units. The caller has
  // to put the batch on that model with with_attributes, or the units are lost.
  BatchPtr incoming = attributes_arg(data, m.attributes()->num_rows());
  std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>> columns;
  for (int i = 0; i < incoming->num_columns(); ++i)
    columns.emplace_back(incoming->schema()->field(i)->name(), incoming->column(i));
  // Only names and arrays are passed on, so what the incoming fields say about units does not
  // travel with them; the loop below puts it back.
  core::BlockModel next = unwrap(m.with_columns(columns));
  BatchPtr batch = next.attributes();
  // Covers just the incoming columns. A field without a unit is skipped, which leaves that column
  // as with_columns made it.
  for (const auto& f : incoming->schema()->fields())
    if (auto u = util::field_unit(*f))
      batch = unwrap(core::units::with_unit_unchecked(batch, f->name(), *u));
  *out = std::move(next);
  return batch;
}

}  // namespace

// --- shared helpers ---------------------------------------------------------------

const core::BlockModel* block_model_of(nb::handle obj) {
  // Returns nullptr for anything else, which lets callers use it as a type test. The pointer leads
  // into the Python object and must not be kept beyond the life of obj.
  if (!obj.is_valid() || !nb::isinstance<PyBlockModel>(obj)) return nullptr;
  return &nb::cast<const PyBlockModel&>(obj).model;
}

std::optional<std::vector<std::array<double, 3>>> block_centroids(nb::handle obj) {
  const core::BlockModel* m = block_model_of(obj);
  // An empty optional means "not a block model", so the caller can go on to try other kinds of
  // input; a model without rows gives an engaged but empty vector.
  if (!m) return std::nullopt;
  // Every use of a model as points goes through here; callers that know what
  // else they need per row refuse before.
  check_memory(sizeof(core::Point3) * static_cast<double>(m->rows()),
               "the centroids of " + std::to_string(m->rows()) + " blocks",
               "work on the model in parts (BlockModelFile chunks or a filtered model)");
  return maybe_released(m->rows(), [&] { return m->centroids(); });
}

nb::object wrap_block_model(core::BlockModel model) {
  // The temporary is moved into a new Python object, so the caller's model ends up there without
  // its data being copied.
  return nb::cast(PyBlockModel{std::move(model)});
}

nb::object call_with_block_model(core::BlockModel model, nb::handle callable) {
  nb::object wrapped = wrap_block_model(std::move(model));
  // Calls back into Python, so the interpreter lock must be held. A null result means the callable
  // raised, and that exception is passed on; otherwise the new reference is handed to the caller.
  PyObject* r = PyObject_CallOneArg(callable.ptr(), wrapped.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

std::array<std::uint64_t, 3> count_triple(nb::handle values, std::string_view name,
                                          std::uint64_t third) {
  // Takes two or three integers; third fills the last axis when there are two. With third = 1,
  // (10, 20) becomes (10, 20, 1), while one value or four are refused.
  std::vector<nb::object> v = items(values, name);
  std::vector<std::uint64_t> n;
  n.reserve(v.size());
  for (const nb::object& x : v) n.push_back(to_unsigned(x, name));
  if (n.size() == 3) return {n[0], n[1], n[2]};
  if (n.size() == 2) return {n[0], n[1], third};
  invalid(std::string(name) + " needs 2 or 3 values");
}

std::array<std::uint64_t, 3> per_axis(std::uint64_t nz, nb::handle value, std::string_view param) {
  // A bool counts as the integer it is, as every other count takes it.
  if (is_integer(value) || (value.is_valid() && PyBool_Check(value.ptr()))) {
    const std::uint64_t n = to_unsigned(value, param);
    // One count is spread over the axes, except that a single layer is left alone: n = 4 gives (4,
    // 4, 1) when nz is 1 and (4, 4, 4) when nz is 10.
    return {n, n, nz == 1 ? 1 : n};
  }
  // A text or a value that is no sequence fails with the conversion's own
  // TypeError, which names neither the argument nor what it takes: a note
  // does.
  try {
    // The empty name leaves the note to the handler below, which adds it for both ways of failing.
    refuse_text(value, {});
    // Only a probe: the iterator is dropped without taking an item, so a one-shot iterator still
    // yields everything to count_triple afterwards.
    nb::object it = nb::steal(PyObject_GetIter(value.is_valid() ? value.ptr() : Py_None));
    if (!it.is_valid()) throw nb::python_error();
  } catch (const nb::python_error& e) {
    add_note(e, param);
    const std::string note = std::string(param) +
                             " must be a non-negative integer, or a sequence of 2 or 3 of them, "
                             "not " +
                             (value.is_valid() ? Py_TYPE(value.ptr())->tp_name : "None");
    add_note_text(e, note);
    // Rethrows the same exception, so its type and message stay as they were and only the notes
    // are new.
    throw;
  }
  // A two-item sequence always gets 1 for z here, whatever nz is: (4, 4) means no split in z,
  // unlike the single count 4.
  return count_triple(value, "n", 1);
}

core::Rotation rotation_arg(nb::handle value, bool allow_none) {
  // An argument that was not given yields the default rotation. None does the same only with
  // allow_none; otherwise it falls through to the tuple test and raises a TypeError.
  if (!value.is_valid() || (allow_none && value.is_none())) return {};
  // The conversion's own message names only the types; a note says what the
  // argument takes, as a bare number is the usual slip.
  try {
    // Only a tuple passes, so a list of three numbers is refused. The check also has to precede
    // the PyTuple macros, which do not test the type themselves.
    if (!PyTuple_Check(value.ptr())) not_instance(value, "tuple", "rotation");
    const Py_ssize_t n = PyTuple_GET_SIZE(value.ptr());
    if (n != 3)
      raise_builtin(PyExc_ValueError, "expected tuple of length 3, but got tuple of length " +
                                          std::to_string(n));
    // Braces evaluate left to right, so the first bad entry is the one reported. The items are
    // borrowed references, kept alive by the tuple.
    return {to_float(PyTuple_GET_ITEM(value.ptr(), 0), "rotation"),
            to_float(PyTuple_GET_ITEM(value.ptr(), 1), "rotation"),
            to_float(PyTuple_GET_ITEM(value.ptr(), 2), "rotation")};
  } catch (const nb::python_error& e) {
    // A tuple of the wrong length raises ValueError and already says what is expected, so the note
    // goes to type errors only.
    if (e.matches(PyExc_TypeError))
      add_note_text(e, allow_none ? "rotation takes None or a tuple of three numbers: azimuth, "
                                  "dip and rake in degrees, e.g. (30.0, 0.0, 0.0)"
                                : "rotation takes a tuple of three numbers: azimuth, dip and "
                                  "rake in degrees, e.g. (30.0, 0.0, 0.0)");
    throw;
  }
}

// --- registration -------------------------------------------------------------------

void bind_block_model(nb::module_& m) {
  // Opens with a signature line closed by "--", the form from which CPython fills
  // __text_signature__. It is written by hand, so it has to be kept in step with init_sig.
  static const std::string class_doc =
      "BlockModel(origin, size, count, *, rotation=..., attributes=None, index=None, crs=None, "
      "length_unit=None)\n--\n\nRegular or masked grid of blocks, 2D or 3D, optionally rotated.\n\n"
      "`origin` is the grid's outer corner, the low corner of cell (0, 0, 0), not\n"
      "a block centre: the first centroid lies half a block from it. `size` is\n"
      "the block size and `count` the blocks along x, y and z. `rotation`, by\n"
      "default (0, 0, 0), is (azimuth, dip, rake) in degrees, turning the grid\n"
      "about its origin. `index` lists the cells a masked model keeps.";
  auto cls = add_class<PyBlockModel>(m, "BlockModel", class_doc.c_str());
  keyed_by_name(cls);

  // These signatures are static so that the lambdas below can use them without captures and long
  // after this function has returned.
  static const Signature filter_sig =
      Signature("BlockModel.filter").returns("BlockModel").positional("mask");
  static const Signature row_at_sig = Signature("BlockModel.row_at")
                                          .returns("numpy.typing.NDArray[numpy.int64]")
                                          .positional("points");
  static const Signature to_crs_sig =
      Signature("BlockModel.to_crs").returns("BlockModel").positional("target");
  static const Signature to_table_sig = Signature("BlockModel.to_table").returns("Table");
  static const Signature stream_sig =
      Signature("BlockModel.__arrow_c_stream__").positional("requested_schema", "None");
  static const Signature discretize_sig =
      Signature("BlockModel.discretize").returns("BlockModel").positional("n");
  static const Signature regularize_sig = Signature("BlockModel.regularize")
                                              .returns("BlockModel")
                                              .positional("target")
                                              .keyword_only("min_fraction", "0.0");
  static const Signature to_regular_sig = Signature("BlockModel.to_regular").returns("BlockModel");
  static const Signature with_units_sig =
      Signature("BlockModel.with_units").returns("BlockModel").positional("units");
  static const Signature with_column_sig = Signature("BlockModel.with_column")
                                               .returns("BlockModel")
                                               .positional("name")
                                               .positional("values")
                                               .keyword_only("unit", "None");
  static const Signature with_columns_sig =
      Signature("BlockModel.with_columns").returns("BlockModel").positional("data");
  static const Signature convert_units_sig = Signature("BlockModel.convert_units")
                                                 .returns("BlockModel")
                                                 .positional("column")
                                                 .keyword_only("to");
  static const Signature to_length_unit_sig = Signature("BlockModel.to_length_unit")
                                                  .returns("BlockModel")
                                                  .positional("unit")
                                                  .keyword_only("crs", "None");
  static const Signature with_attributes_sig =
      Signature("BlockModel.with_attributes").returns("BlockModel").positional("table");

  cls.def("__init__", [](PyBlockModel* self, nb::args a, nb::kwargs k) {
    // The model is completed before the placement new, so an exception from bad arguments leaves
    // the storage of self untouched and no half-built object behind.
    core::BlockModel model = construct(a, k);
    new (self) PyBlockModel{std::move(model)};
  });

  static const std::string subblocked_doc =
      "Sub-blocked model: `parent` holds the cell of each sub-block, sorted, and\n"
      "`extents` its (n, 6) box as fractions of that cell (x, y, z minima, then\n"
      "maxima), on the optional `subgrid`. `rotation` defaults to (0, 0, 0).";
  // The function takes bare args and kwargs, from which no parameter names can be derived, so the
  // visible signature is supplied as text from the same Signature that does the binding.
  cls.def_static("subblocked", &subblocked, nb::sig(subblocked_sig().text().c_str()),
                 subblocked_doc.c_str());

  cls.def_static("from_meshes", &from_meshes, nb::sig(from_meshes_sig().text().c_str()),
                 "The regular grid of `origin`, `size`, `count` and `rotation`, cut by\n"
                 "prioritized meshes as `subblock` does. `rotation` defaults to (0, 0, 0).");
  cls.def(
      "subblock",
      [](nb::handle self, nb::args a, nb::kwargs k) {
        Bound b = subblock_sig().bind(a, k);
        return subblock_with(self_model(self), b[0], b[1], b[2], b[3]);
      },
      nb::sig(subblock_sig().text().c_str()),
      "Every block split on the regular sub-grid `subgrid` (one count, or 2 or 3).\n\n"
      "`meshes` holds (object, rule, label) tuples in priority order: a closed\n"
      "Mesh with rule \"inside\", a Mesh with \"below\" or \"above\" (a surface along\n"
      "world z; neither holds off its footprint), or Polylines with \"inside\" (the\n"
      "vertical prism over their closed parts). Each sub-cell takes the label of\n"
      "the first entry holding its centre, or `fill`; without `fill` unclaimed\n"
      "sub-cells are dropped. A block of one label stays whole; other blocks keep\n"
      "runs of sub-cells merged along x, then y. The labels go in the text column\n"
      "`column`; every sub-block carries the attributes of its parent block.");

  // Written out by hand because the Signature leaves out *objects; its keywords and defaults must
  // follow from_extents_sig.
  static const std::string from_extents_text =
      "def from_extents(*objects, size, buffer=..., rotation=None, snap=..., crs=None, "
      "length_unit=None) -> BlockModel";
  cls.def_static("from_extents", &from_extents, nb::sig(from_extents_text.c_str()),
                 "Smallest regular grid holding every object plus a buffer.\n\n"
                 "`objects` are block models, meshes (their vertices), polylines, drillhole\n"
                 "databases (their path points), point sets or (n, 2) / (n, 3) coordinate\n"
                 "arrays.\n"
                 "`size` is the (dx, dy, dz) block size, 2-D with (dx, dy) or dz None;\n"
                 "`buffer` a margin on each side, one value or one per grid axis, text such as\n"
                 "\"50 m\" converted to the model's length unit, by default 0.0; `rotation`\n"
                 "azimuth, dip and rake in degrees, extents being measured along the rotated\n"
                 "axes; `snap`, by default False (the origin is then the buffered minimum of\n"
                 "the points), a step along the grid axes for the origin, True meaning the\n"
                 "block size; `crs` defaults to the CRS the objects declare, which must agree.\n"
                 "Objects in another length unit are converted to the model's. The result is\n"
                 "a regular model without attributes with the fewest blocks along each axis\n"
                 "that hold every point.\n\n"
                 "A 2-D grid has one layer spanning the z range of the points; when they all\n"
                 "share one z (as (n, 2) coordinates do, at z = 0) the layer is 1 thick and\n"
                 "starts at that z, so its centroids lie at z + 0.5 (0.5 for plane\n"
                 "coordinates).");

  cls.def("__len__", [](const PyBlockModel& b) { return b.model.rows(); });
  // The none() marker lets None reach to_str, so a wrong key of that kind gets the same sort of
  // error as other wrong keys.
  cls.def("__getitem__", [](const PyBlockModel& b, nb::handle name) {
    return column_array(*b.model.attributes(), to_str(name, "name"));
  }, nb::arg("name").none());
  cls.def("__repr__", [](const PyBlockModel& b) { return repr(b.model); });

  // A new list is made on each access, so changing it in Python does not move the grid; the same
  // goes for size, count and rotation.
  cls.def_prop_ro("origin", [](const PyBlockModel& b) { return list3(b.model.geometry().origin); },
      "[x, y, z] of the grid's outer corner, the low corner of cell (0, 0, 0).");
  cls.def_prop_ro("size", [](const PyBlockModel& b) { return list3(b.model.geometry().size); },
      "[dx, dy, dz] block size along the grid's axes.");
  cls.def_prop_ro("count", [](const PyBlockModel& b) {
    nb::list out;
    for (std::uint64_t n : b.model.geometry().count) out.append(n);
    return out;
  },
      "[nx, ny, nz] number of blocks along the grid's axes.");
  cls.def_prop_ro("rotation", [](const PyBlockModel& b) {
    const core::Rotation& r = b.model.geometry().rotation;
    return list3({r.azimuth, r.dip, r.rake});
  },
      "[azimuth, dip, rake] in degrees, turning the grid about its origin.");
  cls.def_prop_ro(
      "crs",
      [](const PyBlockModel& b) -> nb::object {
        if (!b.model.crs()) return nb::none();
        return nb::str(b.model.crs()->c_str());
      },
      nb::sig("def crs(self, /) -> str | None"),
      "The coordinate reference system, or None.");
  cls.def_prop_ro(
      "length_unit",
      [](const PyBlockModel& b) -> nb::object {
        if (!b.model.length_unit()) return nb::none();
        return nb::str(b.model.length_unit()->c_str());
      },
      "Unit of the coordinates, such as ``m`` or ``ft``; None when not declared.",
      nb::sig("def length_unit(self, /) -> str | None"));
  cls.def_prop_ro(
      "index", [](const PyBlockModel& b) { return index_array(b.model); },
      "Parent cell index of each row (masked or sub-blocked), or `None` when regular.",
      nb::sig("def index(self, /) -> numpy.typing.NDArray[numpy.uint64] | None"));
  cls.def_prop_ro(
      "extents", [](const PyBlockModel& b) { return extents_array(b.model); },
      "`(n, 6)` box of each sub-block as fractions of its parent cell: x, y, z\n"
      "minima, then maxima; None unless sub-blocked.",
      nb::sig("def extents(self, /) -> numpy.typing.NDArray[numpy.float64] | None"));
  cls.def_prop_ro(
      "volumes",
      [](const PyBlockModel& b) {
        // One double a row. The check runs before the computation, so a model that is too large
        // fails at once and not halfway through.
        check_rows_memory(b.model, 8.0, "volumes");
        std::vector<double> v = maybe_released(b.model.rows(), [&] { return b.model.volumes(); });
        return array1(std::move(v));
      },
      "Volume of each row (area with unit height in 2D).",
      nb::sig("def volumes(self, /) -> numpy.typing.NDArray[numpy.float64]"));
  cls.def_prop_ro(
      "bounds",
      [](const PyBlockModel& b) {
        // Found from every row's corners.
        check_rows_memory(b.model, sizeof(core::Corners), "bounds");
        // Only the core computation may run unlocked; its result is complete, and the lock held
        // again, before bounds_value creates Python lists.
        return bounds_value(maybe_released(b.model.rows(), [&] { return b.model.bounds(); }));
      },
      "``(min, max)`` corners, None without rows.",
      nb::sig("def bounds(self, /) -> tuple[list[float], list[float]] | None"));
  cls.def_prop_ro(
      "coords",
      [](const PyBlockModel& b) {
        // The centroids and the array made of them, three doubles a row each.
        check_rows_memory(b.model, 48.0, "coords");
        // The centroid vector itself becomes the array's storage; point_array makes Python objects
        // and so runs after the lock is back.
        return point_array(maybe_released(b.model.rows(), [&] { return b.model.centroids(); }));
      },
      "`(n, 3)` cell centers in world coordinates.",
      nb::sig("def coords(self, /) -> numpy.typing.NDArray[numpy.float64]"));
  cls.def_prop_ro(
      "corners", [](const PyBlockModel& b) { return corners_array(b.model); },
      "`(n, 8, 3)` world corners of each row's box: corner v takes the minimum\n"
      "along axis a when bit a of v is 0 and the maximum when it is 1 (x is\n"
      "bit 0, y bit 1, z bit 2).",
      nb::sig("def corners(self, /) -> numpy.typing.NDArray[numpy.float64]"));
  cls.def_prop_ro(
      "attributes", [](const PyBlockModel& b) { return wrap_table(b.model.attributes()); },
      nb::sig("def attributes(self, /) -> Table"),
      "The attributes as a `Table`, one row per block.");
  cls.def_prop_ro("units", [](const PyBlockModel& b) { return units_dict(*b.model.attributes()); },
                  "Units of the attributes that have one; see `Table.units`.");

  cls.def("filter", [](nb::handle self, nb::args a, nb::kwargs k) {
    // The methods below share this pattern: the Signature matches the arguments and reports wrong
    // ones, the slots are converted in order, and the core call works on the model inside self
    // without changing it.
    Bound b = filter_sig.bind(a, k);
    return filter(self_model(self), b[0]);
  }, nb::sig(filter_sig.text().c_str()),
     "Rows where `mask` (a 1-D bool array, one value per row) is true, as a masked\n"
     "model (regular or masked) or a sub-blocked one.");

  cls.def("row_at", [](nb::handle self, nb::args a, nb::kwargs k) {
    Bound b = row_at_sig.bind(a, k);
    return row_at(self_model(self), b[0]);
  }, nb::sig(row_at_sig.text().c_str()),
     "Row of the block holding each point, -1 where none does (cells are\n"
     "half-open, so far faces are outside).");

  cls.def("to_crs", [](nb::handle self, nb::args a, nb::kwargs k) {
    Bound b = to_crs_sig.bind(a, k);
    return to_crs(self_model(self), to_str(b[0], "target"));
  }, nb::sig(to_crs_sig.text().c_str()),
     "A copy in the CRS `target` when the blocks stay in place there, else a\n"
     "PointSet of the block centroids in `target` with the attributes.");

  cls.def("to_table", [](nb::handle self, nb::args a, nb::kwargs k) {
    // Takes no arguments; the bind is there for its effect of refusing any that are passed.
    to_table_sig.bind(a, k);
    return wrap_table(table_of(self_model(self)));
  }, nb::sig(to_table_sig.text().c_str()), "Block centroids `x`, `y`, `z`, then the attributes.");

  cls.def("__arrow_c_stream__", [](nb::handle self, nb::args a, nb::kwargs k) {
    Bound b = stream_sig.bind(a, k);
    // The requested schema is optional in the Arrow PyCapsule interface, so a missing one becomes
    // None; anything else must be a genuine capsule before it is passed on.
    nb::handle requested = b.get(0, nb::none());
    if (!requested.is_none() && !PyCapsule_CheckExact(requested.ptr()))
      not_instance(requested, "PyCapsule", "requested_schema");
    // The table is built anew for each export, under the same memory check as to_table.
    return export_stream(table_of(self_model(self)), requested);
  }, nb::sig(stream_sig.text().c_str()), "");

  cls.def("discretize", [](nb::handle self, nb::args a, nb::kwargs k) {
    Bound b = discretize_sig.bind(a, k);
    const core::BlockModel& model = self_model(self);
    // As for subblock, a single count does not split a one-layer model in z.
    auto n = per_axis(model.geometry().count[2], b[0], "n");
    return wrap_block_model(unwrap(model.discretize(n)));
  }, nb::sig(discretize_sig.text().c_str()),
     "Every block split into `n` nodes per axis (one count, or 2 or 3); the one\n"
     "column `block` holds the row of each node's block.");

  cls.def("regularize", [](nb::handle self, nb::args a, nb::kwargs k) {
    Bound b = regularize_sig.bind(a, k);
    // Holds a reference of its own, because goal points into this object and has to stay valid
    // until the computation ends.
    nb::object target = nb::borrow(b[0]);
    const core::BlockModel& goal = instance<PyBlockModel>(target, "BlockModel", "target").model;
    // The test is for an argument that was not given, for which the 0.0 shown in the signature is
    // applied here. An explicit None goes to to_float like any other value.
    const double min_fraction = b[1] ? to_float(b[1], "min_fraction") : 0.0;
    const core::BlockModel& model = self_model(self);
    Result<core::BlockModel> r =
        run_interruptible([&] { return model.regularize(goal, min_fraction); });
    return wrap_block_model(unwrap(std::move(r)));
  }, nb::sig(regularize_sig.text().c_str()),
     "`target` with every column of this model averaged onto its blocks by shared\n"
     "volume (floats as volume-weighted means, other columns by the value filling\n"
     "the most volume), plus `fraction`, the share of each target block covered.\n"
     "Blocks covered less than `min_fraction` get nulls. Both models must have\n"
     "the same rotation.");

  cls.def("to_regular", [](nb::handle self, nb::args a, nb::kwargs k) {
    to_regular_sig.bind(a, k);
    const core::BlockModel& model = self_model(self);
    return wrap_block_model(unwrap(run_interruptible([&] { return model.to_regular(); })));
  }, nb::sig(to_regular_sig.text().c_str()),
     "A regular model over every cell: absent cells hold nulls and sub-blocks merge\n"
     "into their parent cell by volume.");

  cls.def("with_units", [](nb::handle self, nb::args a, nb::kwargs k) {
    Bound b = with_units_sig.bind(a, k);
    const core::BlockModel& model = self_model(self);
    // The units are changed on a new batch that then replaces the attributes in a new model, so
    // self keeps its own.
    return wrap_block_model(unwrap(model.with_attributes(with_units(model.attributes(), b[0]))));
  }, nb::sig(with_units_sig.text().c_str()),
     "New block model with the units of `units`, column name to unit; None removes one.");

  cls.def("with_column", [](nb::handle self, nb::args a, nb::kwargs k) {
    Bound b = with_column_sig.bind(a, k);
    const core::BlockModel& model = self_model(self);
    const std::string name = to_str(b[0], "name");
    std::optional<std::string> unit = optional_text(b[2], "unit");
    // The row count is passed in so that the values are converted with the model's length in view.
    auto column = attribute(b[1], model.rows());
    core::BlockModel next = unwrap(model.with_column(name, std::move(column)));
    // The original values are passed once more, since a unit they carry is not part of the
    // converted column. The unit goes on after the column has been added, and the resulting batch
    // is then put on the model.
    BatchPtr batch = units::set(next.attributes(), name, b[1], view(unit));
    return wrap_block_model(unwrap(next.with_attributes(std::move(batch))));
  }, nb::sig(with_column_sig.text().c_str()),
     "New block model with the attribute `name` added or replaced: numbers (NaN\n"
     "is null) or text (None is null). The column takes `unit`, or else the\n"
     "unit `values` carries.");

  cls.def("with_columns", [](nb::handle self, nb::args a, nb::kwargs k) {
    Bound b = with_columns_sig.bind(a, k);
    const core::BlockModel& model = self_model(self);
    // The copy merely gives the helper a model to write to; it is replaced by the one with the new
    // columns, which then receives the batch with the units.
    core::BlockModel next = model;
    BatchPtr batch = with_columns_batch(model, b[0], &next);
    return wrap_block_model(unwrap(next.with_attributes(std::move(batch))));
  }, nb::sig(with_columns_sig.text().c_str()),
     "New block model with the columns of `data`, a dict or table, added or replaced.");

  cls.def("convert_units", [](nb::handle self, nb::args a, nb::kwargs k) {
    Bound b = convert_units_sig.bind(a, k);
    const core::BlockModel& model = self_model(self);
    const std::string column = to_str(b[0], "column");
    const std::string to = to_str(b[1], "to");
    // Works on the attribute batch alone, so the geometry and its length unit stay as they are
    // even when the column holds lengths.
    BatchPtr batch = unwrap(core::units::convert_units(model.attributes(), column, to));
    return wrap_block_model(unwrap(model.with_attributes(std::move(batch))));
  }, nb::sig(convert_units_sig.text().c_str()),
     "New block model with `column` converted to unit `to`; see `Table.convert_units`.");

  cls.def("to_length_unit", [](nb::handle self, nb::args a, nb::kwargs k) {
    Bound b = to_length_unit_sig.bind(a, k);
    const std::string unit = to_str(b[0], "unit");
    std::optional<std::string> crs = optional_text(b[1], "crs");
    // The crs is passed on as given, empty included, so the decision whether one is needed rests
    // with the core.
    return wrap_block_model(unwrap(self_model(self).to_length_unit(unit, crs)));
  }, nb::sig(to_length_unit_sig.text().c_str()),
     "A copy with origin and block sizes converted to `unit`, the new length unit.\n\n"
     "Parameters\n----------\nunit : str\n    A length unit, such as ``m`` or ``ft``.\n"
     "crs : str, optional\n    The CRS of the converted coordinates; required when the\n"
     "    model has a CRS, which a change of unit changes.\n\n"
     "Raises\n------\nInvalidInput\n    Without a length unit to convert from, or with a CRS "
     "and no `crs`.");

  cls.def("with_attributes", [](nb::handle self, nb::args a, nb::kwargs k) {
    Bound b = with_attributes_sig.bind(a, k);
    const core::BlockModel& model = self_model(self);
    // The new table is measured against the present row count, as the geometry and layout are kept
    // and rows are matched to blocks by position.
    return wrap_block_model(
        unwrap(model.with_attributes(attributes_arg(b[0], model.attributes()->num_rows()))));
  }, nb::sig(with_attributes_sig.text().c_str()),
     "New block model with `table` as the attributes, one row per block.");
}

}  // namespace gralven::py
