// read_shapefile, write_shapefile, read_geojson and write_geojson, and the
// GeoPackage blob functions: argument conversion, the engine call without the
// interpreter lock (interruptible), and the PointSet or Polylines result.
#include <nanobind/nanobind.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "args.h"
#include "bind.h"
#include "containers.h"
#include "error.h"
#include "gralven/io/shapefile.h"
#include "interrupt.h"
#include "io.h"
#include "module.h"
#include "polylines.h"
#include "table.h"

namespace gralven::py {

namespace {

using io::shapefile::Shapes;

// None and an invalid handle both mean that no unit was chosen, so read_args can pass b[2] without
// asking given() first.
std::optional<std::string> optional_str(nb::handle value, std::string_view param) {
  if (!value.is_valid() || value.is_none()) return std::nullopt;
  return to_str(value, param);
}

// The reader's value with the resolved length unit, as a new Python object;
// a file error wins over a refused unit.
nb::object shapes_to_py(io::IoResult<Shapes>&& result, std::optional<std::string> unit) {
  if (!result) raise_io_error(result.error());
  // The unit is resolved only after the read has succeeded, and before anything is wrapped: a
  // refused unit raises here and the shapes are dropped.
  std::optional<std::string> resolved = length_unit(std::move(unit));
  return std::visit(
      [&](auto& value) -> nb::object {
        value.set_length_unit(resolved);
        // Shapes holds one of two containers, and the else branch takes whatever is not a PointSet
        // as Polylines. The value is moved into its wrapper, so result must not be read after the
        // visit.
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, core::PointSet>)
          return wrap_points(std::move(value));
        else
          return wrap_polylines(std::move(value));
      },
      *result);
}

// The arguments of a reader as plain C++ values. The engine call borrows them while the
// interpreter lock is released, so nothing here may refer to a Python object.
struct ReadArgs {
  std::filesystem::path path;
  std::vector<io::Nodata> nodata;
  std::optional<std::string> unit;
};

// Works for a signature whose first three parameters are path, nodata and length_unit, in that
// order, since it reads them by position. The conversions run in sequence, so of several bad
// arguments the path is reported first.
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
  // Assigned in both branches that call the engine. The third branch raises, so the test at the
  // end sees the outcome of a real write.
  io::IoResult<void> done;
  // The lookup gives null for another class, so the chain falls through to the next one. The
  // container is passed on by reference and not copied; only the chosen lambda runs, without the
  // interpreter lock.
  if (const core::Polylines* l = polylines_of(data)) {
    done = run_interruptible([&] { return lines(path, *l); });
  } else if (const core::PointSet* p = point_set_of(data)) {
    done = run_interruptible([&] { return points(path, *p); });
  } else {
    invalid("data must be a PointSet or Polylines");
  }
  if (!done) raise_io_error(done.error());
}

// --- shapefiles ------------------------------------------------------------------------

const Signature& read_shapefile_sig() {
  // The order path, nodata, length_unit is what read_args relies on. A parameter placed between
  // them would be read as the wrong one.
  static const Signature s = Signature("read_shapefile")
                                 .positional("path")
                                 .keyword_only("nodata", "None")
                                 .keyword_only("length_unit", "None");
  return s;
}

const Signature& write_shapefile_sig() {
  // Both parameters are positional and have no default, so write_shapefile reads b[0] and b[1]
  // without asking given().
  static const Signature s = Signature("write_shapefile").positional("path").positional("data");
  return s;
}

// read_args ends its work with Python objects before the engine starts. The lambda borrows r,
// which stays in place until the read returns; only then is its unit moved out.
nb::object read_shapefile(nb::args a, nb::kwargs k) {
  ReadArgs r = read_args(read_shapefile_sig(), a, k);
  auto result = run_interruptible([&] { return io::shapefile::read_shapefile(r.path, r.nodata); });
  return shapes_to_py(std::move(result), std::move(r.unit));
}

void write_shapefile(nb::args a, nb::kwargs k) {
  Bound b = write_shapefile_sig().bind(a, k);
  const std::filesystem::path path = path_arg(b[0], "path");
  // The two lambdas give the engine's differently named functions one shape, a path and a
  // container, so that write_either can choose by the type of data. Their order matters: points
  // first, then lines.
  write_either(
      b[1], path,
      [](const std::filesystem::path& p, const core::PointSet& v) {
        return io::shapefile::write_shapefile(p, v);
      },
      [](const std::filesystem::path& p, const core::Polylines& v) {
        return io::shapefile::write_polylines_shapefile(p, v);
      });
}

// Shown by help(). The sentence on nodata refers to `read_csv`, so the two readers are expected to
// treat that argument alike.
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

// Shown by help(). The limits on attribute names and on mixed open and closed parts are not
// checked in this binding; it passes the container on and raises the error that the engine
// returns.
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

}  // namespace

// The signature texts come from the Signature objects that bind the calls, so the parameters shown
// and those accepted have one source.
void bind_io_vector(nb::module_& m) {
  add_function(m, "read_shapefile", read_shapefile, nb::sig(read_shapefile_sig().text().c_str()),
               kReadShapefileDoc);
  add_function(m, "write_shapefile", write_shapefile,
               nb::sig(write_shapefile_sig().text().c_str()), kWriteShapefileDoc);
}

}  // namespace gralven::py
