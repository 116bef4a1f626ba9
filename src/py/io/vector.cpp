// read_shapefile, write_shapefile, read_geojson and write_geojson, and the
// GeoPackage blob functions: argument conversion, the engine call without the
// interpreter lock (interruptible), and the PointSet or Polylines result.
#include "py/bind/nb.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <span>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/routines.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "gralven/io/geojson.h"
#include "gralven/io/gpkg.h"
#include "gralven/io/shapefile.h"
#include "py/bind/interrupt.h"
#include "py/io/files.h"
#include "py/bind/module.h"
#include "py/core/polylines.h"
#include "py/core/table.h"

namespace gralven::py {

namespace {

using io::shapefile::Shapes;

// Treats an omitted argument and None alike. Any other value must pass to_str, and the text is
// copied, so it outlives the Bound it came from.
std::optional<std::string> optional_str(nb::handle value, std::string_view param) {
  if (!value.is_valid() || value.is_none()) return std::nullopt;
  return to_str(value, param);
}

// The reader's value with the resolved length unit, as a new Python object;
// a file error wins over a refused unit.
nb::object shapes_to_py(io::IoResult<Shapes>&& result, std::optional<std::string> unit) {
  // raise_io_error has to leave by an exception: the visit below dereferences result without
  // checking it again.
  if (!result) raise_io_error(result.error());
  std::optional<std::string> resolved = length_unit(std::move(unit));
  // The visit works on an lvalue, so each alternative can be changed in place and then moved into
  // its wrapper. The unit is set even when it is nullopt, and it is set before wrapping, while the
  // container is still a plain C++ value.
  return std::visit(
      [&](auto& value) -> nb::object {
        value.set_length_unit(resolved);
        // The choice is made at compile time for each alternative of Shapes. With a plain if, both
        // wrappers would have to compile for both container types.
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, core::PointSet>)
          return wrap_points(std::move(value));
        else
          return wrap_polylines(std::move(value));
      },
      *result);
}

// Arguments shared by the two vector readers, held purely as C++ values so that the engine lambda
// can read path and nodata without the interpreter lock. The unit is still the caller's text here;
// shapes_to_py resolves it once the file has been read.
struct ReadArgs {
  std::filesystem::path path;
  std::vector<io::Nodata> nodata;
  std::optional<std::string> unit;
};

// Works only with signatures that declare path, nodata and length_unit in this order, as
// read_shapefile_sig and read_geojson_sig do. The Bound ends with this function, so each field
// must own its data instead of viewing a Python argument.
ReadArgs read_args(const Signature& sig, nb::args a, nb::kwargs k) {
  Bound b = sig.bind(a, k);
  ReadArgs out;
  out.path = path_arg(b[0], "path");
  const auto nodata = nodata_arg(b[1]);
  out.unit = optional_str(b[2], "length_unit");
  out.nodata = nodata_list(nodata);
  return out;
}

// A writer of either container; the objects are immutable and stay
// referenced by the call's arguments until the engine returns.
template <class Points, class Lines>
void write_either(nb::handle data, const std::filesystem::path& path, Points points, Lines lines) {
  io::IoResult<void> done;
  // The lookups yield null for another type, so they serve as the type test. They happen before
  // the lambda starts, which leaves only a C++ pointer for the part that runs without the lock.
  if (const core::Polylines* l = polylines_of(data)) {
    done = run_interruptible([&] { return lines(path, *l); });
  } else if (const core::PointSet* p = point_set_of(data)) {
    done = run_interruptible([&] { return points(path, *p); });
  } else {
    // Must throw: falling through would test a result that no writer has produced.
    invalid("data must be a PointSet or Polylines");
  }
  if (!done) raise_io_error(done.error());
}

// --- shapefiles ------------------------------------------------------------------------

const Signature& read_shapefile_sig() {
  static const Signature s = Signature("read_shapefile")
                                 .returns("PointSet | Polylines")
                                 .positional("path")
                                 .keyword_only("nodata", "None")
                                 .keyword_only("length_unit", "None");
  return s;
}

const Signature& write_shapefile_sig() {
  static const Signature s =
      Signature("write_shapefile").returns("None").positional("path").positional("data");
  return s;
}

nb::object read_shapefile(nb::args a, nb::kwargs k) {
  ReadArgs r = read_args(read_shapefile_sig(), a, k);
  // Only path and nodata are used inside the lambda, so the unit can be moved out of r on the next
  // line.
  auto result = run_interruptible([&] { return io::shapefile::read_shapefile(r.path, r.nodata); });
  return shapes_to_py(std::move(result), std::move(r.unit));
}

void write_shapefile(nb::args a, nb::kwargs k) {
  Bound b = write_shapefile_sig().bind(a, k);
  const std::filesystem::path path = path_arg(b[0], "path");
  // The two lambdas give differently named engine functions one calling shape. Their parameter
  // types tie each one to its container, and write_either runs them without the interpreter lock,
  // so they must stay free of Python calls.
  write_either(
      b[1], path,
      [](const std::filesystem::path& p, const core::PointSet& v) {
        return io::shapefile::write_shapefile(p, v);
      },
      [](const std::filesystem::path& p, const core::Polylines& v) {
        return io::shapefile::write_polylines_shapefile(p, v);
      });
}

constexpr const char* kReadShapefileDoc =
    "Reads a shapefile as a PointSet or Polylines.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str or Path\n"
    "    The `.shp` file; the `.dbf` beside it holds the attributes and an\n"
    "    optional `.prj` the CRS.\n"
    "nodata : sequence of float or str, optional\n"
    "    Values read as null, as in `read_csv`; blank fields are always null.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "PointSet or Polylines\n"
    "    Point files give one point per shape, and one per member of a\n"
    "    multipoint, which repeats its row. Line files give open parts, polygon\n"
    "    files closed parts without the repeated closing vertex; a null shape is\n"
    "    a feature without parts. 2D shapes get z = 0, M values are dropped.\n"
    "    Numeric fields are float64, logical fields bool, the rest text. The\n"
    "    `.prj` text is the CRS.";

constexpr const char* kWriteShapefileDoc =
    "Writes a PointSet or Polylines as a 3D shapefile.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str or Path\n"
    "    The `.shp` file; `.shx`, `.dbf`, `.cpg` and, with a CRS, `.prj` are\n"
    "    written beside it.\n"
    "data : PointSet or Polylines\n"
    "    Points are written as PointZ. Polylines with all parts open are written\n"
    "    as PolyLineZ, with all parts closed as PolygonZ, rings wound outer\n"
    "    clockwise and holes counter-clockwise; split mixed ones by ``closed``.\n"
    "    Attribute names must be ASCII of at most 10 characters; numeric, bool\n"
    "    and text columns are written, nulls as blanks. The CRS is written\n"
    "    verbatim to the `.prj`, which GIS software expects as WKT.";


// --- GeoJSON ----------------------------------------------------------------------------

const Signature& read_geojson_sig() {
  static const Signature s = Signature("read_geojson")
                                 .returns("PointSet | Polylines")
                                 .positional("path")
                                 .keyword_only("nodata", "None")
                                 .keyword_only("length_unit", "None");
  return s;
}

const Signature& write_geojson_sig() {
  static const Signature s =
      Signature("write_geojson").returns("None").positional("path").positional("data");
  return s;
}

nb::object read_geojson(nb::args a, nb::kwargs k) {
  ReadArgs r = read_args(read_geojson_sig(), a, k);
  // The same sequence as read_shapefile with another engine reader. Both return the Shapes
  // variant, which is why shapes_to_py can finish either one.
  auto result = run_interruptible([&] { return io::geojson::read_geojson(r.path, r.nodata); });
  return shapes_to_py(std::move(result), std::move(r.unit));
}

void write_geojson(nb::args a, nb::kwargs k) {
  Bound b = write_geojson_sig().bind(a, k);
  const std::filesystem::path path = path_arg(b[0], "path");
  // The point writer goes first and the polyline writer second, matching the parameter order of
  // write_either rather than the order in which it tests the types.
  write_either(
      b[1], path,
      [](const std::filesystem::path& p, const core::PointSet& v) {
        return io::geojson::write_geojson(p, v);
      },
      [](const std::filesystem::path& p, const core::Polylines& v) {
        return io::geojson::write_polylines_geojson(p, v);
      });
}

constexpr const char* kReadGeojsonDoc =
    "Reads a GeoJSON file as a PointSet or Polylines.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str or Path\n"
    "    A feature collection, a feature or a geometry.\n"
    "nodata : sequence of float or str, optional\n"
    "    Property values read as null, as in `read_csv`; JSON null is always\n"
    "    null.\n"
    "length_unit : str, optional\n"
    "    The unit of the coordinates, for files in a projected CRS.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "PointSet or Polylines\n"
    "    Points and multipoints give a PointSet, a multipoint repeating its\n"
    "    properties per point. Lines and polygons give Polylines, polygon rings\n"
    "    as closed parts without the repeated closing vertex and a null geometry\n"
    "    as a feature without parts. Positions without z get z = 0. Properties\n"
    "    become columns in file order: numbers float64, booleans bool, the rest\n"
    "    text. The CRS is the one a ``crs`` member names, else ``EPSG:4326``\n"
    "    as RFC 7946 says.";

constexpr const char* kWriteGeojsonDoc =
    "Writes a PointSet or Polylines as a GeoJSON feature collection.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str or Path\n"
    "    The file to write.\n"
    "data : PointSet or Polylines\n"
    "    Points are written as 3D Point features. Polylines features of open\n"
    "    parts are written as LineString or MultiLineString, of closed parts as\n"
    "    Polygon or MultiPolygon, exteriors counter-clockwise and holes\n"
    "    clockwise; a feature without parts has a null geometry and one mixing\n"
    "    open and closed parts is rejected. Attributes are properties: numbers\n"
    "    (NaN as null), booleans, and other columns as text. Coordinates with a\n"
    "    CRS are converted to longitude and latitude on WGS 84 with `to_crs`, as\n"
    "    RFC 7946 requires; without a CRS they are written as they are, and\n"
    "    read back as EPSG:4326, the only CRS the format knows.\n"
    "\n"
    "Raises\n"
    "------\n"
    "InvalidInput\n"
    "    When `to_crs` refuses the CRS of the data; nothing is written then.\n"
    "    A CRS read from a file is kept as the file wrote it, and the WKT text\n"
    "    of a ``.prj`` often names no EPSG code: declare the system with\n"
    "    ``crs=\"EPSG:n\"``, its EPSG code, as help() of `to_crs` shows, such as\n"
    "    ``crs=\"EPSG:32617\"`` for UTM zone 17N on WGS 84.";

// --- GeoPackage blobs -----------------------------------------------------------------

const Signature& decode_sig() {
  static const Signature s = Signature("_decode_geometries").positional("blobs");
  return s;
}

const Signature& encode_sig() {
  static const Signature s = Signature("_encode_geometries").positional("data").positional("srs_id");
  return s;
}

// PyBytes_FromStringAndSize returns a new reference, so steal takes it over without adding
// another; borrow would leak the object. The explicit size keeps zero bytes inside a binary blob,
// which a C string conversion would cut at the first one.
nb::object bytes_of(const std::string& s) { return nb::steal(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))); }

// Returns the geometry type name with a list that lines up with the input: one entry per point, or
// one per feature for polylines. It works under the interpreter lock throughout, since it creates
// a Python bytes object for each entry as it goes.
nb::object encode_geometries(nb::args a, nb::kwargs k) {
  Bound b = encode_sig().bind(a, k);
  nb::handle data = b[0];
  // The bounds handed to to_int are those of std::int32_t, so a value within them survives the
  // cast unchanged.
  const auto srs_id = static_cast<std::int32_t>(to_int(
      b[1], "srs_id", std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  nb::list blobs;
  if (const core::PointSet* points = point_set_of(data)) {
    // All coordinates are checked before the first blob is made, so a refused set fails as a
    // whole. An empty PointSet gives "POINT" and an empty list.
    if (auto ok = io::geopackage::check_encodable(points->coords()); !ok) raise_io_error(ok.error());
    for (const core::Point3& p : points->coords()) blobs.append(bytes_of(io::geopackage::encode_point(p, srs_id)));
    return nb::make_tuple(nb::str("POINT"), blobs);
  }
  const core::Polylines* lines = polylines_of(data);
  if (!lines) invalid("data must be a PointSet or Polylines");
  const auto& closed = lines->closed();
  // closed holds one flag per part. Flags {1, 0} give any true and all false and are refused; {1,
  // 1} give polygons and {0, 0} lines. With no parts at all, any is false and all is true, so the
  // check passes and the type name becomes MULTILINESTRING.
  const bool any = std::any_of(closed.begin(), closed.end(), [](auto c) { return c != 0; });
  const bool all = std::all_of(closed.begin(), closed.end(), [](auto c) { return c != 0; });
  if (any && !all) invalid("parts mix open and closed; split by `closed`");
  const auto& fo = lines->feature_offsets();
  // Feature f owns parts fo[f] up to but not including fo[f + 1]. With offsets {0, 2, 2, 5},
  // feature 0 has parts 0 and 1, feature 1 has none, and feature 2 has parts 2 to 4. Writing the
  // test as f + 1 < size also copes with an empty offset list, where size - 1 would wrap around.
  for (std::size_t f = 0; f + 1 < fo.size(); ++f) {
    if (fo[f] == fo[f + 1]) {
      // None holds the place of a feature without parts; skipping it would shift the later blobs
      // against the attribute rows.
      blobs.append(nb::none());
      continue;
    }
    // The spans view vertices owned by lines, which the call's arguments keep alive, so no
    // coordinates are copied here.
    std::vector<std::span<const core::Point3>> parts;
    for (std::size_t p = fo[f]; p < fo[f + 1]; ++p) parts.push_back(lines->part(p));
    // Since mixed flags were refused above, any describes each part of each feature and can stand
    // for the closed flag of the whole set.
    blobs.append(bytes_of(io::geopackage::encode_parts(parts, any, srs_id)));
  }
  return nb::make_tuple(nb::str(any ? "MULTIPOLYGON" : "MULTILINESTRING"), blobs);
}

// Flattens the blobs into parallel lists. kinds has one entry per row, rows and flags one per
// part, and offsets one more than the number of parts. For [None, a polygon with rings of 4 and 3
// vertices], offsets are [0, 4, 7], rows [1, 1], kinds 0 and then the polygon's kind, and the
// array has shape (7, 3).
nb::object decode_geometries(nb::args a, nb::kwargs k) {
  Bound b = decode_sig().bind(a, k);
  nb::handle blobs = b[0];
  // str and bytes are sequences too and would pass PySequence_Check, so they are turned away
  // first. Otherwise a single blob passed without a list would be taken apart item by item.
  if (PyUnicode_Check(blobs.ptr()) || PyBytes_Check(blobs.ptr()) || !PySequence_Check(blobs.ptr()))
    not_instance(blobs, "Sequence[bytes | None]", "blobs");
  // The vector owns a reference to each item. The string_view taken below points straight into a
  // bytes object, so that object has to stay alive while it is decoded.
  std::vector<nb::object> items = sequence_list(blobs);
  SignalPoll poll;
  // A separate pass over the types means a wrong item anywhere is reported before any blob is
  // decoded. The second loop depends on it, because the PyBytes macros there do no type check of
  // their own. Both loops keep the interpreter lock, hence the poll on each turn in place of
  // run_interruptible.
  for (const nb::object& item : items) {
    poll();
    if (!item.is_none() && !PyBytes_Check(item.ptr())) not_instance(item, "bytes", "blobs");
  }
  nb::list kinds, offsets, rows, flags;
  // The leading 0 lets part i span offsets[i] to offsets[i + 1] with no special case for the first
  // part.
  offsets.append(0);
  std::vector<core::Point3> vertices;
  for (std::size_t r = 0; r < items.size(); ++r) {
    poll();
    if (items[r].is_none()) {
      // A null row adds a kind but no part, so its index never appears in rows. That is how the
      // caller can tell it from the rows that own vertices.
      kinds.append(0);
      continue;
    }
    const std::string_view blob(PyBytes_AS_STRING(items[r].ptr()),
                                static_cast<std::size_t>(PyBytes_GET_SIZE(items[r].ptr())));
    auto decoded = io::geopackage::decode_geometry(blob);
    // The first blob that fails ends the call, and the lists gathered so far are dropped. As in
    // shapes_to_py, the lines after this one rely on the exception.
    if (!decoded) raise_io_error(decoded.error());
    kinds.append(decoded->second);
    for (auto& part : decoded->first) {
      vertices.insert(vertices.end(), part.vertices.begin(), part.vertices.end());
      // Appended after the insert, so the running vertex count is the end of this part and the
      // start of the next. A part without vertices repeats the previous offset.
      offsets.append(vertices.size());
      rows.append(r);
      flags.append(part.closed);
    }
  }
  // With no vertices, as when all rows are null, numpy.zeros((0, 3)) supplies an array that still
  // has two dimensions and three columns, so callers can index columns without a special case.
  nb::object array = vertices.empty()
                         ? nb::module_::import_("numpy").attr("zeros")(nb::make_tuple(0, 3))
                         : points_array(vertices);
  return nb::make_tuple(kinds, array, offsets, rows, flags);
}

}  // namespace

// Each signature text comes from the same static object that the function binds with, so what
// help() shows follows the accepted parameters. The docstrings are kept by hand and need a
// matching edit when a parameter changes.
void bind_io_vector(nb::module_& m) {
  add_function(m, "read_shapefile", read_shapefile, nb::sig(read_shapefile_sig().text().c_str()),
               kReadShapefileDoc);
  add_function(m, "write_shapefile", write_shapefile,
               nb::sig(write_shapefile_sig().text().c_str()), kWriteShapefileDoc);
  add_function(m, "read_geojson", read_geojson, nb::sig(read_geojson_sig().text().c_str()),
               kReadGeojsonDoc);
  add_function(m, "write_geojson", write_geojson, nb::sig(write_geojson_sig().text().c_str()),
               kWriteGeojsonDoc);
}

// A separate entry point from bind_io_vector, so a module gets the blob functions only if this is
// called too. They exchange bytes objects and take no path.
void bind_io_geometry_blobs(nb::module_& m) {
  add_function(m, "_decode_geometries", decode_geometries, nb::sig(decode_sig().text().c_str()),
               "Decodes GeoPackage geometry blobs (None for null) into the WKB kind of each\n"
               "row (0 for null), the vertices, part offsets, and the row and closed flag\n"
               "of each part.");
  add_function(m, "_encode_geometries", encode_geometries, nb::sig(encode_sig().text().c_str()),
               "GeoPackage geometry type name and one blob per point or feature (None for\n"
               "a feature without parts) of a PointSet or Polylines.");
}

}  // namespace gralven::py
