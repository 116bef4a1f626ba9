// The Python PointSet: scattered points with one attribute row per point.
#include <arrow/api.h>
#include "py/bind/nb.h"

#include <optional>
#include <string>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/routines.h"
#include "py/core/container_common.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "py/bind/interrupt.h"
#include "gralven/util/arrow.h"
#include "py/bind/module.h"
#include "py/bind/signature_cache.h"
#include "py/core/table.h"

namespace gralven::py {

namespace {

using container::labelled;
using container::optional_text;
using container::text_arg;

// Both constructors run their attribute batch through this before the set is built. `filtered`
// does not, because its rows come from the batch of an existing set.
BatchPtr with_default_units(const BatchPtr& batch) { return fill_units(batch, nullptr); }

const char* const kWithColumnDoc =
    "New point set with the attribute `name` added or replaced: numbers (NaN\nis null) or text "
    "(None is null). The column takes `unit`, or else the\nunit `values` carries.";

// The order of the parameters fixes the indices used on the bound arguments below: in `init`, crs
// is b[2] and length_unit is b[3]. A parameter inserted in the middle shifts the later indices in
// the lambda.
struct Signatures {
  Signature init = Signature("PointSet.__new__")
                       .positional("coords")
                       .positional("attributes", "None")
                       .keyword_only("crs", "None")
                       .keyword_only("length_unit", "None");
  // The lambda in bind_points supplies "X" and "Y" itself when x or y is not given, so a changed
  // default has to be changed in both places.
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
};

// The static is built on the first call and shared afterwards; C++ makes that first initialisation
// thread-safe. bind_points already asks for signature texts, so the table exists before Python can
// call a method.
const Signatures& sigs() {
  static const Signatures s;
  return s;
}

// A one-dimensional NumPy bool array, any strides, as keep flags.
std::vector<std::uint8_t> mask_arg(nb::handle mask, std::size_t rows) {
  return container::read_mask(mask, [&](const Buffer& view) {
    const std::size_t n = view.shape(0);
    // `filtered` uses positions in the mask as row numbers, so the lengths must agree exactly: 3
    // flags for 5 points are refused with "expected 5 values, got 3".
    if (n != rows)
      invalid("mask: expected " + std::to_string(rows) + " values, got " + std::to_string(n));
    std::vector<std::uint8_t> keep(n);
    // The index is cast to a signed type because strides can be negative. For a mask passed as
    // m[::-1] the stride is -1 and the data pointer is at the last element, so i = 2 reads two
    // bytes before it.
    for (std::size_t i = 0; i < n; ++i)
      keep[i] = view.data()[view.stride(0) * static_cast<Py_ssize_t>(i)] != 0;
    return keep;
  });
}

// The same keep flags select the coordinates and the attribute rows, which keeps row i of the
// table with point i of the result. With flags 1, 0, 1 the result holds points 0 and 2, in that
// order.
nb::object filtered(const core::PointSet& p, nb::handle mask) {
  std::vector<std::uint8_t> keep = mask_arg(mask, p.size());
  std::vector<core::Point3> coords;
  for (std::size_t i = 0; i < keep.size(); ++i)
    if (keep[i]) coords.push_back(p.coords()[i]);
  BatchPtr batch = unwrap(util::filter_rows(*p.attributes(), keep));
  core::PointSet out = unwrap(core::PointSet::create(std::move(coords), std::move(batch)));
  // `create` receives only coordinates and attributes, so the CRS and length unit are carried over
  // from the source here; without this step the filtered set would lose them.
  return wrap_points(labelled(std::move(out), p.crs(), p.length_unit()));
}

std::string repr(const core::PointSet& p) {
  return "PointSet(" + std::to_string(p.size()) + " points, crs: " + p.crs().value_or("none") +
         ")" + describe(*p.attributes());
}

}  // namespace

void bind_points(nb::module_& m) {
  // is_final keeps Python code from subclassing. The text up to "--" has the form CPython splits
  // off as the signature, so it must stay at the start of the docstring.
  auto cls = add_class<PyPointSet>(
      m, "PointSet", nb::is_final(),
      "PointSet(coords, attributes=None, *, crs=None, length_unit=None)\n--\n\nScattered "
      "samples: coordinates plus an attribute table.");
  keyed_by_name(cls);

  cls.def(
      "__init__",
      [](PyPointSet* self, nb::args a, nb::kwargs k) {
        Bound b = sigs().init.bind(a, k);
        std::optional<std::string> crs = optional_text(b[2], "crs");
        std::optional<std::string> length = optional_text(b[3], "length_unit");
        std::vector<core::Point3> coords = coords_arg(b, 0);
        // Taken now because `coords` is moved from further down. The count tells
        // optional_attributes how many rows the points call for.
        const std::size_t n = coords.size();
        BatchPtr attributes =
            with_default_units(optional_attributes(b[1], static_cast<std::int64_t>(n)));
        core::PointSet p = unwrap(core::PointSet::create(std::move(coords), std::move(attributes)));
        std::optional<std::string> unit = length_unit(std::move(length));
        // Nothing is constructed in the storage nanobind hands over until this line, so an
        // exception from a conversion or check above leaves no half-built object behind.
        new (self) PyPointSet{labelled(std::move(p), std::move(crs), std::move(unit))};
      },
      nb::sig("def __init__(self, coords, attributes=None, *, crs=None, length_unit=None)"));

  cls.def_static(
      "from_table",
      [](nb::args a, nb::kwargs k) {
        Bound b = sigs().from_table.bind(a, k);
        const std::string x = b.given(1) ? text_arg(b[1], "x") : std::string("X");
        const std::string y = b.given(2) ? text_arg(b[2], "y") : std::string("Y");
        // Stays empty when no column is named, which also lowers the cost estimate below from
        // three values a row to two: 1000 rows count as 2000 instead of 3000.
        std::optional<std::string> z = optional_text(b[3], "z");
        std::optional<std::string> crs = optional_text(b[4], "crs");
        std::optional<std::string> length = optional_text(b[5], "length_unit");
        // The Python table is converted before run_stoppable, because the work inside it runs
        // without the interpreter lock and may use only the finished batch and the C++ strings.
        BatchPtr batch = with_default_units(to_batch(b[0]));
        // About a nanosecond a value; Ctrl-C stops a long conversion, which
        // touches no Python object and so lets the lock go, for a thread
        // that would send the Ctrl-C.
        core::PointSet p = unwrap(run_stoppable(
            [&] { return core::PointSet::from_table(*batch, x, y, z); },
            static_cast<double>(batch->num_rows()) * (z ? 3 : 2)));
        std::optional<std::string> unit = length_unit(std::move(length));
        return wrap_points(labelled(std::move(p), std::move(crs), std::move(unit)));
      },
      nb::sig(sig_text(sigs().from_table, true)),
      "Splits coordinate columns out of an Arrow-compatible table.\n"
      "\n"
      "`x` and `y` name the coordinate columns. `z` is read only when it names a\n"
      "column: without it every point has z = 0, and a column such as \"Z\" stays\n"
      "an attribute. The other columns become the attributes. `to_table` writes\n"
      "lower-case x, y and z, so reading its output back takes x=\"x\", y=\"y\",\n"
      "z=\"z\".");

  cls.def_prop_ro(
      "coords", [](const PyPointSet& s) { return coords_array(s.value.coords()); },
      "`(n, 3)` coordinates.",
      nb::sig("def coords(self, /) -> numpy.typing.NDArray[numpy.float64]"));
  cls.def_prop_ro(
      "bounds", [](const PyPointSet& s) { return container::bounds_tuple(s.value.bounds()); },
      "``(min, max)`` corners, None when empty.",
      nb::sig("def bounds(self, /) -> tuple[list[float], list[float]] | None"));
  container::def_attribute_props<PyPointSet>(cls);
  cls.def_prop_ro(
      "units", [](const PyPointSet& s) { return units_dict(*s.value.attributes()); },
      "Units of the attributes that have one; see `Table.units`.");

  cls.def("__len__", [](const PyPointSet& s) { return s.value.size(); });
  container::def_getitem<PyPointSet>(cls);
  cls.def("__repr__", [](const PyPointSet& s) { return repr(s.value); });

  cls.def(
      "filter",
      [](const PyPointSet& s, nb::args a, nb::kwargs k) {
        Bound b = sigs().filter.bind(a, k);
        return filtered(s.value, b[0]);
      },
      nb::sig(sigs().filter.text().c_str()), "Points where `mask` is true.");
  container::def_to_crs<PyPointSet>(
      cls, "PointSet", "points",
      "    x = PointSet(x.coords, x.attributes, length_unit=x.length_unit,\n"
      "                 crs=\"EPSG:32617\")");
  container::def_to_length_unit<PyPointSet>(cls, "PointSet");
  container::def_to_table<PyPointSet>(cls, "PointSet", "Attributes preceded by `x`, `y`, `z`.");
  container::def_with_column<PyPointSet>(cls, "PointSet", kWithColumnDoc);
  container::def_with_columns<PyPointSet>(
      cls, "PointSet", "New point set with the columns of `data`, a dict or table, added or replaced.");
  container::def_with_units<PyPointSet>(
      cls, "PointSet",
      "New point set with the units of `units`, column name to unit; None removes one.");
  container::def_convert_units<PyPointSet>(
      cls, "PointSet",
      "New point set with `column` converted to unit `to`; see `Table.convert_units`.");
  container::def_with_attributes<PyPointSet>(
      cls, "PointSet", "New point set with `table` as the attributes, one row per point.");
  container::def_arrow_stream<PyPointSet>(cls, "PointSet");
}

}  // namespace gralven::py
