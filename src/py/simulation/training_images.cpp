// The module function object_training_image: a categorical training image of
// channels and ellipsoids on the geometry of a block model.
#include "py/bind/nb.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/routines.h"
#include "py/core/block_model.h"
#include "py/bind/error.h"
#include "py/bind/interrupt.h"
#include "py/bind/module.h"
#include "gralven/simulation/objects.h"
#include "gralven/util/text.h"

namespace gralven::py {

namespace {

namespace obj = simulation::objects;

// The defaults here are the text of the signature. object_training_image applies its own values
// when an argument is not given, so a changed default has to be changed in both places. The
// declaration order fixes the positions read there: grid 0, objects 1, background 2, column 3,
// seed 4.
const Signature& object_ti_sig() {
  static const Signature s = Signature("object_training_image")
                                 .positional("grid")
                                 .positional("objects")
                                 .keyword_only("background", "0")
                                 .keyword_only("column", "'facies'")
                                 .keyword_only("seed", "0")
                                 .returns("BlockModel");
  return s;
}

// Does not return, so callers may dereference the missing value's optional right after the check.
// The text puts "an" before `what`, which therefore has to start with a vowel sound, as "object"
// and "ellipsoid" do.
[[noreturn]] void needs(std::string_view what, std::string_view key) {
  invalid("an " + std::string(what) + " set needs " + util::quoted(key));
}

// A Python number (int, float, or anything with __float__ or __index__) that
// is not a text; nothing otherwise.
std::optional<double> number_of(nb::handle value) {
  PyObject* p = value.ptr();
  if (PyUnicode_Check(p) || PyBytes_Check(p)) return std::nullopt;
  // The slot test admits number types that are neither int nor float, such as Decimal. A bool is a
  // Python int, so True reads as 1.0.
  if (!PyFloat_Check(p) && !PyLong_Check(p) && !PyIndex_Check(p) &&
      !(Py_TYPE(p)->tp_as_number && Py_TYPE(p)->tp_as_number->nb_float))
    return std::nullopt;
  // -1.0 is both a legal result and the failure mark of PyFloat_AsDouble, so the pending exception
  // decides: an input of -1.0 comes back as -1.0, a failed conversion as nothing. The exception is
  // cleared so that the caller can raise its own message.
  const double v = PyFloat_AsDouble(p);
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return v;
}

// A number is fixed; a pair of numbers is a (min, max) range.
std::optional<obj::Param> param_of(nb::handle value) {
  // 30 becomes Fixed{30}; (10, 30) falls through to the pair code and becomes Uniform{10, 30},
  // with its ends in the order given.
  if (auto v = number_of(value)) return obj::Fixed{*v};
  PyObject* p = value.ptr();
  // Without the bytes test, b"ab" would pass as the range 97 to 98, since its items are integers.
  if (PyUnicode_Check(p) || PyBytes_Check(p) || PyDict_Check(p) || !PySequence_Check(p))
    return std::nullopt;
  // A failing __len__ gives -1 with an exception pending, which must be cleared before returning
  // without an error.
  const Py_ssize_t n = PySequence_Size(p);
  if (n != 2) {
    if (n < 0) PyErr_Clear();
    return std::nullopt;
  }
  // PySequence_GetItem returns a new reference, so steal takes it over without a further
  // increment.
  nb::object lo = nb::steal(PySequence_GetItem(p, 0));
  nb::object hi = nb::steal(PySequence_GetItem(p, 1));
  if (!lo.is_valid() || !hi.is_valid()) {
    PyErr_Clear();
    return std::nullopt;
  }
  const auto a = number_of(lo), b = number_of(hi);
  if (!a || !b) return std::nullopt;
  return obj::Uniform{*a, *b};
}

// Typed access to one objects dict, on which it holds a reference. A key that is present with the
// value None counts as given, so param refuses it instead of using the fallback.
struct Reader {
  nb::dict dict;

  std::optional<nb::object> get(const char* key) const {
    // The reference is borrowed from the dict; nb::borrow below adds one of its own, so the value
    // outlives a change of the dict.
    PyObject* v = PyDict_GetItemString(dict.ptr(), key);
    if (!v) return std::nullopt;
    return nb::borrow(v);
  }
  bool has(const char* key) const { return get(key).has_value(); }

  // An empty fallback marks the key as required: a missing key then raises through needs. A
  // present key has to parse, whatever the fallback.
  obj::Param param(const char* key, std::optional<double> fallback) const {
    auto value = get(key);
    if (!value) {
      if (!fallback) needs("object", key);
      return obj::Fixed{*fallback};
    }
    auto p = param_of(*value);
    if (!p) invalid(std::string(key) + " must be a number or a (min, max) pair");
    return *p;
  }
};

// Turns one dict into an engine set. The shape is read first because it decides which other keys
// are allowed. `flat` means a grid with one layer, where thickness and the third radius may be
// left out.
obj::ObjectSet object_set(nb::handle item, bool flat) {
  if (!PyDict_Check(item.ptr())) not_instance(item, "dict", "objects");
  const Reader r{nb::borrow<nb::dict>(item)};
  const auto shape_value = r.get("shape");
  if (!shape_value) needs("object", "shape");
  if (!PyUnicode_Check(shape_value->ptr())) invalid("shape must be a string");
  const std::string shape = to_str(*shape_value, "objects");
  if (shape != "channel" && shape != "ellipsoid")
    invalid("shape must be 'channel' or 'ellipsoid', got " + util::quoted(shape));
  const bool channel = shape == "channel";
  static const std::vector<std::string> channel_keys = {"width", "thickness", "azimuth",
                                                        "wavelength", "amplitude"};
  static const std::vector<std::string> ellipsoid_keys = {"radii", "azimuth", "dip", "rake"};
  const auto& keys = channel ? channel_keys : ellipsoid_keys;
  // Unknown keys are refused, so a misspelt optional key raises instead of silently taking its
  // default. Keys of the other shape are refused too: "dip" on a channel is an error.
  for (auto [key, value] : r.dict) {
    const std::string name = to_str(key, "objects");
    if (name == "code" || name == "proportion" || name == "shape") continue;
    if (std::find(keys.begin(), keys.end(), name) != keys.end()) continue;
    std::string list;
    for (const auto& k : keys) list += (list.empty() ? "" : ", ") + k;
    invalid("a " + shape + " set takes code, proportion, " + list + "; not " + util::quoted(name));
  }

  obj::ObjectSet set;
  const auto code = r.get("code");
  if (!code) needs("object", "code");
  {
    PyObject* p = code->ptr();
    std::optional<std::uint64_t> c;
    // Integers of other libraries pass through __index__; 3.0 does not, although it is a whole
    // number.
    if (PyIndex_Check(p) && !PyFloat_Check(p)) {
      PyObject* index = PyNumber_Index(p);
      if (index) {
        int overflow = 0;
        // A value too large for long long, such as 10**30, sets `overflow` and leaves `c` empty,
        // so it gets the same message as other bad codes.
        const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
        Py_DECREF(index);
        if (!overflow && !(v == -1 && PyErr_Occurred()) && v >= 0 && v <= 255)
          c = static_cast<std::uint64_t>(v);
      }
      PyErr_Clear();
    }
    if (!c) invalid("code must be an integer 0 to 254");
    set.code = static_cast<std::uint8_t>(*c);
  }
  const auto proportion = r.get("proportion");
  if (!proportion) needs("object", "proportion");
  const auto share = number_of(*proportion);
  if (!share) invalid("proportion must be a number");
  set.proportion = *share;

  if (channel) {
    obj::Channel ch;
    ch.amplitude = r.param("amplitude", 0.0);
    // It is the presence of the key that counts, not its value: a set with "amplitude" 0 still has
    // to give "wavelength".
    const bool swings = r.has("amplitude");
    ch.width = r.param("width", std::nullopt);
    // On a flat grid a missing thickness is 1.0; on a grid with more layers it is required.
    ch.thickness = r.param("thickness", flat ? std::optional<double>(1.0) : std::nullopt);
    ch.azimuth = r.param("azimuth", 0.0);
    ch.wavelength = r.param("wavelength", swings ? std::nullopt : std::optional<double>(1.0));
    set.shape = ch;
  } else {
    obj::Ellipsoid el;
    const auto radii = r.get("radii");
    if (!radii) needs("ellipsoid", "radii");
    // Iteration accepts other iterables besides tuples and lists, a generator included, so the
    // items are gathered before they are counted.
    PyObject* it = PyObject_GetIter(radii->ptr());
    if (!it) {
      PyErr_Clear();
      invalid("radii must be (major, semi-major, minor)");
    }
    std::vector<nb::object> items;
    while (PyObject* x = PyIter_Next(it)) items.push_back(nb::steal(x));
    Py_DECREF(it);
    // PyIter_Next returns null both at the end and on failure. The pending exception tells them
    // apart, and the iterator's own error is passed on.
    if (PyErr_Occurred()) throw nb::python_error();
    const char* three_d = "radii must be (major, semi-major, minor) on a 3D grid";
    if (items.size() == 2 && !flat) invalid(three_d);
    if (items.size() != 2 && items.size() != 3)
      invalid(flat ? "radii must be (major, semi-major) or (major, semi-major, minor)" : three_d);
    // Set before the loop so that two radii suffice on a flat grid: (50, 20) gives 50, 20 and 1.0,
    // while a third item overwrites the 1.0. The size checks above keep the index within the three
    // radii.
    el.radii[2] = obj::Fixed{1.0};
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto p = param_of(items[i]);
      if (!p) invalid("each radius must be a number or a (min, max) pair");
      el.radii[i] = *p;
    }
    el.azimuth = r.param("azimuth", 0.0);
    el.dip = r.param("dip", 0.0);
    el.rake = r.param("rake", 0.0);
    set.shape = el;
  }
  return set;
}

nb::object object_training_image(nb::args args, nb::kwargs kwargs) {
  Bound b = object_ti_sig().bind(args, kwargs);
  const core::BlockModel* grid = block_model_of(b[0]);
  if (!grid) not_instance(b[0], "BlockModel", "grid");
  PyObject* objects = b[1].ptr();
  // A string is a sequence as well, and a lone dict is the likely slip of forgetting the list
  // around it; both get the type error for `objects`.
  if (PyUnicode_Check(objects) || PyDict_Check(objects) || !PySequence_Check(objects))
    not_instance(b[1], "list", "objects");
  const std::vector<nb::object> items = sequence_list(b[1]);
  std::uint8_t background = 0;
  if (b.given(2)) {
    background = static_cast<std::uint8_t>(
        to_unsigned(b[2], "background", std::numeric_limits<std::uint8_t>::max()));
  }
  const std::string column = b.given(3) ? to_str(b[3], "column") : std::string("facies");
  const std::uint64_t seed = b.given(4) ? to_unsigned(b[4], "seed") : 0;

  const core::Geometry geometry = grid->geometry();
  const bool flat = geometry.count[2] == 1;
  std::vector<obj::ObjectSet> sets;
  sets.reserve(items.size());
  // The order of the list is kept, since later sets overwrite earlier ones. A bad dict raises
  // here, before the simulation starts.
  for (const auto& item : items) sets.push_back(object_set(item, flat));

  // The lambda works on C++ values already read from the Python arguments, so it touches no Python
  // object while it runs.
  core::BlockModel model = unwrap(run_interruptible(
      [&] { return obj::object_training_image(geometry, sets, background, column, seed); }));
  // The engine is given the geometry alone, so CRS and length unit are copied from the grid
  // afterwards.
  model.set_crs(grid->crs());
  model.set_length_unit(grid->length_unit());
  return wrap_block_model(std::move(model));
}

}  // namespace

void bind_object_training_image(nb::module_& m) {
  // nb::sig keeps a bare pointer to the characters, so the string is static to outlive the call.
  static const std::string text = object_ti_sig().text();
  add_function(m, "object_training_image", &object_training_image, nb::sig(text.c_str()),
               "A categorical training image of channels and ellipsoids on the geometry of\n"
               "`grid`: each dict of `objects` lays objects of one shape and code at random\n"
               "places until the code covers its proportion of the cells; later sets\n"
               "overwrite earlier ones and uncovered cells hold `background`.\n"
               "\n"
               "Parameters\n"
               "----------\n"
               "grid : BlockModel\n"
               "    Its geometry (2-D or 3-D, rotated or not), CRS and length unit are\n"
               "    the image's.\n"
               "objects : sequence of dict\n"
               "    The object sets, laid down in order. Every set has \"shape\"\n"
               "    (\"channel\" or \"ellipsoid\"), \"code\" (0 to 254) and \"proportion\"\n"
               "    (the share of the cells, in (0, 1)). A channel has \"width\",\n"
               "    \"thickness\" (required in 3-D, default 1.0 in 2-D), \"azimuth\"\n"
               "    (default 0), \"amplitude\" (default 0, straight) and \"wavelength\"\n"
               "    (required with an amplitude); an ellipsoid has \"radii\" (major,\n"
               "    semi-major[, minor]; minor 1.0 in 2-D), \"azimuth\", \"dip\" and\n"
               "    \"rake\" (default 0). Sizes are in the grid's length unit, angles in\n"
               "    degrees; each is a number or a (min, max) pair drawn per object.\n"
               "background : int, default 0\n"
               "    Code of the cells no object covers, 0 to 254.\n"
               "column : str, default 'facies'\n"
               "    Name of the code column.\n"
               "seed : int, default 0\n"
               "    Seed of the placement, an unsigned 64-bit integer.\n"
               "\n"
               "Returns\n"
               "-------\n"
               "BlockModel\n"
               "    A new regular model on the geometry of `grid` with the one column of\n"
               "    codes.");
}

}  // namespace gralven::py
