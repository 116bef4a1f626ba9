// What the attribute containers' Python classes (PointSet, Polylines) share:
// their argument texts, the units of new columns, the bool mask of `filter`,
// and the methods that copy a container with new attributes, units, CRS or
// length unit. `Py` is the Python object type, holding the engine value in
// `value`; `Class` is its name as the signatures write it.
#pragma once

#include "py/bind/nb.h"

#include <arrow/api.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/buffer.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "gralven/core/points.h"
#include "gralven/core/polylines.h"
#include "gralven/core/units.h"
#include "py/bind/interrupt.h"
#include "py/core/table.h"

namespace gralven::py::container {

// A text argument, and one that may be None (or left out).
std::string text_arg(nb::handle value, std::string_view name);
std::optional<std::string> optional_text(nb::handle value, std::string_view name);

// The unit of a column just put in place from `values`: the explicit unit
// (checked), else the one `values` carries (as given), else none.
BatchPtr set_unit(const BatchPtr& batch, const std::string& name, nb::handle values,
                  const std::optional<std::string>& unit);
// The units that the fields of `incoming` carry, stored as given.
BatchPtr carried_units(const BatchPtr& batch, const arrow::RecordBatch& incoming);

// ``(min, max)`` corners as lists, None when empty.
nb::object bounds_tuple(const std::optional<core::Bounds>& bounds);

// Opens `mask`, which must be a one-dimensional NumPy bool array, and returns
// read(view) while the buffer is held.
template <class F>
auto read_mask(nb::handle mask, F&& read) {
  nb::object numpy = nb::module_::import_("numpy");
  if (!PyObject_TypeCheck(mask.ptr(), reinterpret_cast<PyTypeObject*>(numpy.attr("ndarray").ptr())))
    not_instance(mask, "ndarray", "mask");
  Buffer view(mask);
  const char* f = view.format();
  if (!(f[0] == '?' && f[1] == '\0') || view.ndim() != 1)
    processing("mask", [] { raise_type_error("mask must be a 1-D NumPy array of dtype bool"); });
  return std::forward<F>(read)(view);
}

// The rows of a container's attribute table.
inline std::size_t attribute_rows(const core::PointSet& p) { return p.size(); }
inline std::size_t attribute_rows(const core::Polylines& p) { return p.features(); }

template <class T>
T labelled(T c, std::optional<std::string> crs, std::optional<std::string> length) {
  c.set_crs(std::move(crs));
  c.set_length_unit(std::move(length));
  return c;
}

template <class Py>
nb::object wrap(decltype(Py::value) value) {
  return nb::cast(Py{std::move(value)});
}

// A new container with `batch` as the attributes, crs and length unit kept.
template <class Py>
nb::object with_batch(const decltype(Py::value)& c, BatchPtr batch) {
  return wrap<Py>(unwrap(c.with_attributes(std::move(batch))));
}

// --- methods ------------------------------------------------------------------
// Each adds one method; the signature is built once and lives with the module.

template <class Py, class Cls>
void def_getitem(Cls& cls) {
  cls.def(
      "__getitem__",
      [](const Py& s, nb::handle key) {
        return column_array(*s.value.attributes(), text_arg(key, "name"));
      },
      nb::arg("name").none());
}

// The properties attributes, crs and length_unit, in that order.
template <class Py, class Cls>
void def_attribute_props(Cls& cls) {
  cls.def_prop_ro(
      "attributes", [](const Py& s) { return wrap_table(s.value.attributes()); },
      nb::sig("def attributes(self, /) -> Table"),
      "The attributes as a `Table`, one row per item.");
  cls.def_prop_ro("crs", [](const Py& s) { return s.value.crs(); },
      "The coordinate reference system, or None.");
  cls.def_prop_ro(
      "length_unit", [](const Py& s) { return s.value.length_unit(); },
      "Unit of the coordinates, such as ``m`` or ``ft``; None when not declared.");
}

// `what` names the contents in the doc: "points", "lines"; `declared` is the
// code that makes such data `x` again with a CRS of the form "EPSG:n".
template <class Py, class Cls>
void def_to_crs(Cls& cls, const std::string& name, const std::string& what,
                const std::string& declared) {
  static const Signature sig = Signature(name + ".to_crs").positional("target").returns(name);
  static const std::string doc =
      "A copy in the CRS `target`, an EPSG code such as ``EPSG:4326``.\n\nGeographic and UTM "
      "CRSs on WGS 84, SIRGAS 2000, SAD69, NAD83, ETRS89 and\nGDA2020 are supported, with datum "
      "changes by the published EPSG\n7-parameter Helmert transformations. Geographic "
      "coordinates are\nlongitude and latitude in degrees, projected ones are in metres; "
      "heights\nare kept.\n\nA CRS read from a file is kept as the file wrote it, such as the "
      "WKT\ntext of a shapefile's ``.prj``. A text that names no EPSG code cannot\nbe converted: "
      "declare the system with ``crs=\"EPSG:n\"``, its EPSG code,\nwhere the data are made, or "
      "for data already read, as here for UTM\nzone 17N on WGS 84::\n\n" +
      declared + "\n\nParameters\n----------\ntarget : str\n    The CRS to convert to, "
      "``EPSG:n``.\n\nReturns\n-------\n" +
      name + "\n    The " + what + " in `target`.\n\nRaises\n------\nInvalidInput\n    Without a "
      "CRS, or with a CRS outside the supported set or naming\n    no EPSG code.";
  cls.def(
      "to_crs",
      [](const Py& s, nb::args a, nb::kwargs k) {
        Bound b = sig.bind(a, k);
        const std::string target = text_arg(b[0], "target");
        return wrap<Py>(unwrap(run_interruptible_locked([&] { return s.value.to_crs(target); })));
      },
      nb::sig(sig.text().c_str()), doc.c_str());
}

inline constexpr const char* kToLengthUnitDoc =
    "A copy with the coordinates converted to `unit`, the new length unit.\n\nParameters\n"
    "----------\nunit : str\n    A length unit, such as ``m`` or ``ft``.\ncrs : str, "
    "optional\n    The CRS of the converted coordinates; required when the\n    coordinates have "
    "a CRS, which a change of unit changes.\n\nRaises\n------\nInvalidInput\n    Without a "
    "length unit to convert from, or with a CRS and no `crs`.";

template <class Py, class Cls>
void def_to_length_unit(Cls& cls, const std::string& name) {
  static const Signature sig =
      Signature(name + ".to_length_unit").positional("unit").keyword_only("crs", "None").returns(name);
  cls.def(
      "to_length_unit",
      [](const Py& s, nb::args a, nb::kwargs k) {
        Bound b = sig.bind(a, k);
        const std::string unit = text_arg(b[0], "unit");
        std::optional<std::string> crs = optional_text(b[1], "crs");
        return wrap<Py>(unwrap(s.value.to_length_unit(unit, crs)));
      },
      nb::sig(sig.text().c_str()), kToLengthUnitDoc);
}

template <class Py, class Cls>
void def_to_table(Cls& cls, const std::string& name, const char* doc) {
  static const Signature sig = Signature(name + ".to_table").returns("Table");
  cls.def(
      "to_table",
      [](const Py& s, nb::args a, nb::kwargs k) {
        sig.bind(a, k);
        return wrap_table(unwrap(s.value.to_table()));
      },
      nb::sig(sig.text().c_str()), doc);
}

template <class Py, class Cls>
void def_with_column(Cls& cls, const std::string& name, const char* doc) {
  static const Signature sig = Signature(name + ".with_column")
                                   .positional("name")
                                   .positional("values")
                                   .keyword_only("unit", "None")
                                   .returns(name);
  cls.def(
      "with_column",
      [](const Py& s, nb::args a, nb::kwargs k) {
        Bound b = sig.bind(a, k);
        const std::string column_name = text_arg(b[0], "name");
        std::optional<std::string> unit = optional_text(b[2], "unit");
        std::shared_ptr<arrow::Array> column = attribute(b[1], attribute_rows(s.value));
        auto out = unwrap(s.value.with_column(column_name, std::move(column)));
        return with_batch<Py>(s.value, set_unit(out.attributes(), column_name, b[1], unit));
      },
      nb::sig(sig.text().c_str()), doc);
}

template <class Py, class Cls>
void def_with_columns(Cls& cls, const std::string& name, const char* doc) {
  static const Signature sig = Signature(name + ".with_columns").positional("data").returns(name);
  cls.def(
      "with_columns",
      [](const Py& s, nb::args a, nb::kwargs k) {
        Bound b = sig.bind(a, k);
        BatchPtr incoming = attributes_arg(b[0], s.value.attributes()->num_rows());
        auto out = s.value;
        for (int i = 0; i < incoming->num_columns(); ++i)
          out = unwrap(out.with_column(incoming->schema()->field(i)->name(), incoming->column(i)));
        return with_batch<Py>(s.value, carried_units(out.attributes(), *incoming));
      },
      nb::sig(sig.text().c_str()), doc);
}

template <class Py, class Cls>
void def_with_units(Cls& cls, const std::string& name, const char* doc) {
  static const Signature sig = Signature(name + ".with_units").positional("units").returns(name);
  cls.def(
      "with_units",
      [](const Py& s, nb::args a, nb::kwargs k) {
        Bound b = sig.bind(a, k);
        nb::handle map = b[0];
        if (!PyDict_Check(map.ptr())) not_instance(map, "dict", "units");
        return with_batch<Py>(s.value, with_units(s.value.attributes(), map));
      },
      nb::sig(sig.text().c_str()), doc);
}

template <class Py, class Cls>
void def_convert_units(Cls& cls, const std::string& name, const char* doc) {
  static const Signature sig =
      Signature(name + ".convert_units").positional("column").keyword_only("to").returns(name);
  cls.def(
      "convert_units",
      [](const Py& s, nb::args a, nb::kwargs k) {
        Bound b = sig.bind(a, k);
        const std::string column = text_arg(b[0], "column");
        const std::string to = text_arg(b[1], "to");
        return with_batch<Py>(s.value,
                              unwrap(core::units::convert_units(s.value.attributes(), column, to)));
      },
      nb::sig(sig.text().c_str()), doc);
}

template <class Py, class Cls>
void def_with_attributes(Cls& cls, const std::string& name, const char* doc) {
  static const Signature sig =
      Signature(name + ".with_attributes").positional("table").returns(name);
  cls.def(
      "with_attributes",
      [](const Py& s, nb::args a, nb::kwargs k) {
        Bound b = sig.bind(a, k);
        return with_batch<Py>(s.value, attributes_arg(b[0], s.value.attributes()->num_rows()));
      },
      nb::sig(sig.text().c_str()), doc);
}

template <class Py, class Cls>
void def_arrow_stream(Cls& cls, const std::string& name) {
  static const Signature sig =
      Signature(name + ".__arrow_c_stream__").positional("requested_schema", "None");
  cls.def(
      "__arrow_c_stream__",
      [](const Py& s, nb::args a, nb::kwargs k) {
        Bound b = sig.bind(a, k);
        nb::handle requested = b.get(0, nb::none());
        if (!requested.is_none() && !PyCapsule_CheckExact(requested.ptr()))
          not_instance(requested, "PyCapsule", "requested_schema");
        return export_stream(unwrap(s.value.to_table()), requested);
      },
      nb::sig(sig.text().c_str()));
}

}  // namespace gralven::py::container
