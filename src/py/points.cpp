// The Python PointSet: scattered points with one attribute row per point.
#include <arrow/api.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "args.h"
#include "bind.h"
#include "containers.h"
#include "error.h"
#include "gralven/core/units.h"
#include "gralven/util/arrow.h"
#include "module.h"
#include "table.h"
#include "units.h"

namespace gralven::py {


namespace {

// Moves the value out of a successful Result and raises the error of a failed one. The dereference
// relies on raise_error not returning.
template <class T>
T check(Result<T>&& r) {
  if (!r) raise_error(r.error());
  return *std::move(r);
}

// An invalid handle and an explicit None both give nullopt, so callers need no separate test for
// an argument that was left out. Any other value must convert to text.
std::optional<std::string> optional_text(nb::handle value, std::string_view name) {
  if (!value.is_valid() || value.is_none()) return std::nullopt;
  return processing(name, [&] { return to_str(value, name); });
}

// For arguments that need a text: unlike optional_text it hands None to to_str as it is. A caller
// with a default has to ask given first, as from_table does for x and y.
std::string text_arg(nb::handle value, std::string_view name) {
  return processing(name, [&] { return to_str(value, name); });
}

// --- units of new containers and columns ---------------------------------------

BatchPtr with_default_units(const BatchPtr& batch) { return fill_units(batch, nullptr); }

// The unit of a column just put in place from `values`: the explicit unit
// (checked), else the one `values` carries (as given), else none.
BatchPtr set_unit(const BatchPtr& batch, const std::string& name, nb::handle values,
                  const std::optional<std::string>& unit) {
  // Stays unset when no unit was passed, which keeps a missing unit apart from an empty text.
  units::OptText view;
  if (unit) view = *unit;
  return units::set(batch, name, values, view);
}

// The units that the fields of `incoming` carry, stored as given.
BatchPtr carried_units(const BatchPtr& batch, const arrow::RecordBatch& incoming) {
  // One pair per incoming field. When batch has columns a, b and c and incoming has a and b, the
  // list names a and b only, so c is not mentioned to units::label.
  std::vector<std::pair<std::string, units::OptUnit>> pairs;
  for (const auto& field : incoming.schema()->fields())
    pairs.emplace_back(field->name(), util::field_unit(*field));
  return units::label(batch, pairs);
}

// --- the class ----------------------------------------------------------------

core::PointSet labelled(core::PointSet p, std::optional<std::string> crs,
                        std::optional<std::string> length) {
  // Works on its own copy of the set, so the caller's set changes only if it was moved in. A
  // nullopt is passed to the setters too, not skipped.
  p.set_crs(std::move(crs));
  p.set_length_unit(std::move(length));
  return p;
}

// A new point set with `batch` as the attributes, crs and length unit kept.
nb::object with_batch(const core::PointSet& p, BatchPtr batch) {
  // p is const and stays as it was: the methods built on this return a new object and leave the
  // one they are called on alone. A failed with_attributes is raised by check.
  return wrap_points(check(p.with_attributes(std::move(batch))));
}

const char* const kToCrsDoc =
    "A copy in the CRS `target`, an EPSG code such as ``EPSG:4326``.\n\nGeographic and UTM CRSs "
    "on WGS 84, SIRGAS 2000, SAD69, NAD83, ETRS89 and\nGDA2020 are supported, with datum changes "
    "by the published EPSG\n7-parameter Helmert transformations. Geographic coordinates "
    "are\nlongitude and latitude in degrees, projected ones are in metres; heights\nare "
    "kept.\n\nParameters\n----------\ntarget : str\n    The CRS to convert to, "
    "``EPSG:n``.\n\nReturns\n-------\nPointSet\n    The points in `target`.\n\nRaises\n------\n"
    "InvalidInput\n    Without a CRS, or with a CRS outside the supported set.";

const char* const kToLengthUnitDoc =
    "A copy with the coordinates converted to `unit`, the new length unit.\n\nParameters\n"
    "----------\nunit : str\n    A length unit, such as ``m`` or ``ft``.\ncrs : str, "
    "optional\n    The CRS of the converted coordinates; required when the\n    coordinates have "
    "a CRS, which a change of unit changes.\n\nRaises\n------\nInvalidInput\n    Without a "
    "length unit to convert from, or with a CRS and no `crs`.";

const char* const kWithColumnDoc =
    "New point set with the attribute `name` added or replaced: numbers (NaN\nis null) or text "
    "(None is null). The column takes `unit`, or else the\nunit `values` carries.";

// Signatures of the methods that take nb::args and nb::kwargs. bind sorts the arguments of a call
// into numbered slots, and text gives the signature for nb::sig. The order of the declarations
// fixes the slot numbers: in from_table, table is b[0], x is b[1] and length_unit is b[5]. A
// parameter inserted in the middle shifts the slots after it, and the lambdas in bind_points must
// follow.
struct Signatures {
  // Used for binding only. The signature text of __init__ is a literal in bind_points, so a change
  // here has to be repeated there.
  Signature init = Signature("PointSet.__new__")
                       .positional("coords")
                       .positional("attributes", "None")
                       .keyword_only("crs", "None")
                       .keyword_only("length_unit", "None");
  // The defaults written here describe the signature. The lambda supplies its own X and Y when the
  // arguments are not given, so the two places have to agree.
  Signature from_table = Signature("PointSet.from_table")
                             .without_self()
                             .positional("table")
                             .keyword_only("x", "'X'")
                             .keyword_only("y", "'Y'")
                             .keyword_only("z", "None")
                             .keyword_only("crs", "None")
                             .keyword_only("length_unit", "None")
                             .returns("PointSet");
  Signature filter = Signature("PointSet.filter").positional("mask").returns("PointSet");
  Signature to_crs = Signature("PointSet.to_crs").positional("target").returns("PointSet");
  Signature to_length_unit = Signature("PointSet.to_length_unit")
                                 .positional("unit")
                                 .keyword_only("crs", "None")
                                 .returns("PointSet");
  Signature to_table = Signature("PointSet.to_table").returns("Table");
  Signature with_column = Signature("PointSet.with_column")
                              .positional("name")
                              .positional("values")
                              .keyword_only("unit", "None")
                              .returns("PointSet");
  Signature with_columns = Signature("PointSet.with_columns").positional("data").returns("PointSet");
  Signature with_units = Signature("PointSet.with_units").positional("units").returns("PointSet");
  // The parameter to has no default, and the lambda reads its slot without asking whether it was
  // given.
  Signature convert_units = Signature("PointSet.convert_units")
                                .positional("column")
                                .keyword_only("to")
                                .returns("PointSet");
  Signature with_attributes =
      Signature("PointSet.with_attributes").positional("table").returns("PointSet");
  Signature stream =
      Signature("PointSet.__arrow_c_stream__").positional("requested_schema", "None");
};

// Built on the first call and kept until the program ends; C++ makes the initialization of a local
// static thread-safe. The bound lambdas call this function and so need no captures.
const Signatures& sigs() {
  static const Signatures s;
  return s;
}

// A one-dimensional NumPy bool array, any strides, as keep flags.
std::vector<std::uint8_t> mask_arg(nb::handle mask, std::size_t rows) {
  // NumPy is imported here only to reach its ndarray type. The type test comes before the buffer
  // request, so bytes and other buffer objects are refused by type, while subclasses of ndarray
  // pass.
  nb::object numpy = nb::module_::import_("numpy");
  if (!PyObject_TypeCheck(mask.ptr(),
                          reinterpret_cast<PyTypeObject*>(numpy.attr("ndarray").ptr())))
    not_instance(mask, "ndarray", "mask");
  Py_buffer view{};
  // PyBUF_RECORDS_RO asks for format and strides and accepts read-only arrays. Once it succeeds
  // the array's buffer is held until PyBuffer_Release, which is why the error branches below
  // release it before they throw.
  if (PyObject_GetBuffer(mask.ptr(), &view, PyBUF_RECORDS_RO) != 0) throw nb::python_error();
  // In the buffer protocol a null format stands for unsigned bytes, so it is read as B and then
  // refused as not bool.
  const char* f = view.format ? view.format : "B";
  // The second character has to be the terminator, so a longer format that merely begins with ?
  // does not count as bool.
  const bool is_bool = f[0] == '?' && f[1] == '\0';
  const int ndim = view.ndim;
  if (!is_bool || ndim != 1) {
    PyBuffer_Release(&view);
    processing("mask", [] {
      raise_type_error("mask must be a 1-D NumPy array of dtype bool");
    });
  }
  // Reading shape[0] is valid only because the branch above has turned away zero-dimensional
  // arrays.
  const auto n = static_cast<std::size_t>(view.shape[0]);
  // This test keeps the index in filtered within the coordinates, because the loop there runs over
  // the flags and not over the points.
  if (n != rows) {
    PyBuffer_Release(&view);
    invalid("mask: expected " + std::to_string(rows) + " values, got " + std::to_string(n));
  }
  std::vector<std::uint8_t> keep(n);
  const char* data = static_cast<const char*>(view.buf);
  // Strides are in bytes and may be negative. A mask sliced with [::2] from a contiguous one has
  // stride 2 and is read at offsets 0, 2, 4. One sliced with [::-1] starts at its last byte and is
  // read at 0, -1, -2, so the index is cast to a signed type before the multiplication.
  for (std::size_t i = 0; i < n; ++i)
    keep[i] = data[view.strides[0] * static_cast<Py_ssize_t>(i)] != 0;
  PyBuffer_Release(&view);
  return keep;
}

// Applies the same flags to coordinates and attribute rows, which keeps row i the attributes of
// point i. Flags 1, 0, 1 keep points 0 and 2 with rows 0 and 2. create receives no labels, so the
// CRS and length unit of p are put back at the end.
nb::object filtered(const core::PointSet& p, nb::handle mask) {
  std::vector<std::uint8_t> keep = mask_arg(mask, p.size());
  std::vector<core::Point3> coords;
  for (std::size_t i = 0; i < keep.size(); ++i)
    if (keep[i]) coords.push_back(p.coords()[i]);
  BatchPtr batch = check(util::filter_rows(*p.attributes(), keep));
  core::PointSet out = check(core::PointSet::create(std::move(coords), std::move(batch)));
  return wrap_points(labelled(std::move(out), p.crs(), p.length_unit()));
}

// A set without bounds gives None. Otherwise each corner is a fresh list of Python floats, and the
// pair is a tuple with the minimum first.
nb::object bounds_of(const core::PointSet& p) {
  std::optional<core::Bounds> b = p.bounds();
  if (!b) return nb::none();
  auto corner = [](const core::Point3& c) {
    nb::list l;
    for (double v : c) l.append(nb::float_(v));
    return l;
  };
  return nb::make_tuple(corner(b->first), corner(b->second));
}

// Three points without a CRS give "PointSet(3 points, crs: none)", followed by the text that
// describe returns for the attributes.
std::string repr(const core::PointSet& p) {
  return "PointSet(" + std::to_string(p.size()) + " points, crs: " + p.crs().value_or("none") +
         ")" + describe(*p.attributes());
}

}  // namespace

// Registers the class with its properties and methods. Methods with a Signature take the raw args
// and kwargs and bind them themselves. The properties, __len__, __getitem__ and __repr__ leave
// their arguments to nanobind.
void bind_points(nb::module_& m) {
  // is_final stops Python code from deriving a class from PointSet.
  auto cls = add_class<PyPointSet>(
      m, "PointSet", nb::is_final(),
      "PointSet(coords, attributes=None, *, crs=None, length_unit=None)\n--\n\nScattered "
      "samples: coordinates plus an attribute table.");

  cls.def(
      "__init__",
      [](PyPointSet* self, nb::args a, nb::kwargs k) {
        Bound b = sigs().init.bind(a, k);
        // The texts are converted first, then the coordinates, then the attributes. With several
        // bad arguments, the error of the earliest step is the one the caller sees.
        std::optional<std::string> crs = optional_text(b[2], "crs");
        std::optional<std::string> length = optional_text(b[3], "length_unit");
        std::vector<core::Point3> coords = coords_arg(b[0]);
        const std::size_t n = coords.size();
        // A missing argument and an explicit None are treated alike: util::empty is asked for a
        // batch of n rows, so five points come with five attribute rows.
        BatchPtr attributes = b.given(1) && !b[1].is_none()
                                  ? with_default_units(to_batch(b[1]))
                                  : util::empty(static_cast<std::int64_t>(n));
        core::PointSet p = check(core::PointSet::create(std::move(coords), std::move(attributes)));
        // length_unit is called with a nullopt as well, so the outcome for a missing argument is
        // decided there and not here.
        std::optional<std::string> unit = length_unit(std::move(length));
        // nanobind passes __init__ raw memory for self, so the object has to be created with
        // placement new. Doing it last means that an error in the steps before leaves no
        // half-built object.
        new (self) PyPointSet{labelled(std::move(p), std::move(crs), std::move(unit))};
      },
      nb::sig("def __init__(self, coords, attributes=None, *, crs=None, length_unit=None)"));

  // The temporary string behind nb::sig lives until this whole statement ends; the same holds for
  // the text() calls of the methods below.
  cls.def_static(
      "from_table",
      [](nb::args a, nb::kwargs k) {
        Bound b = sigs().from_table.bind(a, k);
        // x and y fall back to a column name, so they need the given test. z has no fallback name:
        // without it, PointSet::from_table receives nullopt.
        const std::string x = b.given(1) ? text_arg(b[1], "x") : std::string("X");
        const std::string y = b.given(2) ? text_arg(b[2], "y") : std::string("Y");
        std::optional<std::string> z = optional_text(b[3], "z");
        std::optional<std::string> crs = optional_text(b[4], "crs");
        std::optional<std::string> length = optional_text(b[5], "length_unit");
        // Units are filled in on the whole table, before the coordinate columns are split off.
        BatchPtr batch = with_default_units(to_batch(b[0]));
        core::PointSet p = check(core::PointSet::from_table(*batch, x, y, z));
        std::optional<std::string> unit = length_unit(std::move(length));
        return wrap_points(labelled(std::move(p), std::move(crs), std::move(unit)));
      },
      nb::sig(("@staticmethod\n" + sigs().from_table.text()).c_str()),
      "Splits coordinate columns out of an Arrow-compatible table.");

  cls.def_prop_ro(
      "coords", [](const PyPointSet& s) { return coords_array(s.value.coords()); },
      "`(n, 3)` coordinates.");
  cls.def_prop_ro(
      "bounds", [](const PyPointSet& s) { return bounds_of(s.value); },
      "``(min, max)`` corners, None when empty.");
  cls.def_prop_ro("attributes", [](const PyPointSet& s) { return wrap_table(s.value.attributes()); });
  // The optional type caster included at the top turns nullopt into None; length_unit depends on
  // it too.
  cls.def_prop_ro("crs", [](const PyPointSet& s) { return s.value.crs(); });
  cls.def_prop_ro(
      "length_unit", [](const PyPointSet& s) { return s.value.length_unit(); },
      "Unit of the coordinates, such as ``m`` or ``ft``; None when not declared.");
  cls.def_prop_ro(
      "units", [](const PyPointSet& s) { return units_dict(*s.value.attributes()); },
      "Units of the attributes that have one; see `Table.units`.");

  // Since the class defines no __bool__, this also makes an empty point set false in a Python
  // condition.
  cls.def("__len__", [](const PyPointSet& s) { return s.value.size(); });
  // The key is read as the name of an attribute column, not as a row index. none() lets None past
  // nanobind's own argument check, so text_arg decides what happens to it.
  cls.def(
      "__getitem__",
      [](const PyPointSet& s, nb::handle key) {
        return column_array(*s.value.attributes(), text_arg(key, "name"));
      },
      nb::arg("name").none());
  cls.def("__repr__", [](const PyPointSet& s) { return repr(s.value); });

  cls.def(
      "filter",
      [](const PyPointSet& s, nb::args a, nb::kwargs k) {
        Bound b = sigs().filter.bind(a, k);
        return filtered(s.value, b[0]);
      },
      nb::sig(sigs().filter.text().c_str()), "Points where `mask` is true.");
  cls.def(
      "to_crs",
      [](const PyPointSet& s, nb::args a, nb::kwargs k) {
        Bound b = sigs().to_crs.bind(a, k);
        const std::string target = text_arg(b[0], "target");
        return wrap_points(check(s.value.to_crs(target)));
      },
      nb::sig(sigs().to_crs.text().c_str()), kToCrsDoc);
  cls.def(
      "to_length_unit",
      [](const PyPointSet& s, nb::args a, nb::kwargs k) {
        Bound b = sigs().to_length_unit.bind(a, k);
        const std::string unit = text_arg(b[0], "unit");
        std::optional<std::string> crs = optional_text(b[1], "crs");
        return wrap_points(check(s.value.to_length_unit(unit, crs)));
      },
      nb::sig(sigs().to_length_unit.text().c_str()), kToLengthUnitDoc);
  cls.def(
      "to_table",
      [](const PyPointSet& s, nb::args a, nb::kwargs k) {
        // bind is called for its argument checks alone; there are no slots to read.
        sigs().to_table.bind(a, k);
        return wrap_table(check(s.value.to_table()));
      },
      nb::sig(sigs().to_table.text().c_str()), "Attributes preceded by `x`, `y`, `z`.");
  // Works in two steps: the column goes into a new set p, then the unit is set on the table of p
  // and that table is attached to the original set. The Python object b[1] is needed in both,
  // first for its values and then for the unit it may carry.
  cls.def(
      "with_column",
      [](const PyPointSet& s, nb::args a, nb::kwargs k) {
        Bound b = sigs().with_column.bind(a, k);
        const std::string name = text_arg(b[0], "name");
        std::optional<std::string> unit = optional_text(b[2], "unit");
        // The point count is passed along because the column needs one value per point.
        std::shared_ptr<arrow::Array> column = attribute(b[1], s.value.size());
        core::PointSet p = check(s.value.with_column(name, std::move(column)));
        return with_batch(s.value, set_unit(p.attributes(), name, b[1], unit));
      },
      nb::sig(sigs().with_column.text().c_str()), kWithColumnDoc);
  cls.def(
      "with_columns",
      [](const PyPointSet& s, nb::args a, nb::kwargs k) {
        Bound b = sigs().with_columns.bind(a, k);
        BatchPtr incoming = to_batch(b[0]);
        // Starts as a copy, and each round replaces it with the result of adding one more column.
        // If the third column fails, s is unchanged because only the copy was worked on.
        core::PointSet p = s.value;
        for (int i = 0; i < incoming->num_columns(); ++i)
          p = check(p.with_column(incoming->schema()->field(i)->name(), incoming->column(i)));
        // Units are attached once, after the last column is in place. Unlike the constructor, this
        // path does not run with_default_units.
        return with_batch(s.value, carried_units(p.attributes(), *incoming));
      },
      nb::sig(sigs().with_columns.text().c_str()),
      "New point set with the columns of `data`, a dict or table, added or replaced.");
  cls.def(
      "with_units",
      [](const PyPointSet& s, nb::args a, nb::kwargs k) {
        Bound b = sigs().with_units.bind(a, k);
        nb::handle map = b[0];
        // PyDict_Check accepts dict and its subclasses, but no other kind of mapping.
        if (!PyDict_Check(map.ptr())) not_instance(map, "dict", "units");
        return with_batch(s.value, with_units(s.value.attributes(), map));
      },
      nb::sig(sigs().with_units.text().c_str()),
      "New point set with the units of `units`, column name to unit; None removes one.");
  cls.def(
      "convert_units",
      [](const PyPointSet& s, nb::args a, nb::kwargs k) {
        Bound b = sigs().convert_units.bind(a, k);
        const std::string column = text_arg(b[0], "column");
        const std::string to = text_arg(b[1], "to");
        // Works on the attribute table alone; the coordinates have to_length_unit for this.
        return with_batch(s.value,
                          check(core::units::convert_units(s.value.attributes(), column, to)));
      },
      nb::sig(sigs().convert_units.text().c_str()),
      "New point set with `column` converted to unit `to`; see `Table.convert_units`.");
  cls.def(
      "with_attributes",
      [](const PyPointSet& s, nb::args a, nb::kwargs k) {
        Bound b = sigs().with_attributes.bind(a, k);
        // The table is used without filling in default units, unlike attributes passed to the
        // constructor.
        return with_batch(s.value, to_batch(b[0]));
      },
      nb::sig(sigs().with_attributes.text().c_str()),
      "New point set with `table` as the attributes, one row per point.");
  cls.def(
      "__arrow_c_stream__",
      [](const PyPointSet& s, nb::args a, nb::kwargs k) {
        Bound b = sigs().stream.bind(a, k);
        // A requested_schema that was left out is read as None. Anything else must be exactly a
        // PyCapsule, the form in which the Arrow PyCapsule interface passes a schema.
        nb::handle requested = b.get(0, nb::none());
        if (!requested.is_none() && !PyCapsule_CheckExact(requested.ptr()))
          not_instance(requested, "PyCapsule", "requested_schema");
        // The stream carries what to_table gives, so the coordinates are exported along with the
        // attributes.
        return export_stream(check(s.value.to_table()), requested);
      },
      nb::sig(sigs().stream.text().c_str()));
}

}  // namespace gralven::py
