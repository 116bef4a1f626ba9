// read_geotiff, write_geotiff, read_jpeg, write_jpeg, read_segy and
// write_segy: argument conversion, the engine call without the interpreter
// lock (interruptible), and the BlockModel result.
#include <nanobind/nanobind.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "args.h"
#include "bind.h"
#include "block_model.h"
#include "error.h"
#include "gralven/io/geotiff.h"
#include "interrupt.h"
#include "io.h"
#include "module.h"
#include "table.h"

namespace gralven::py {

namespace {

// An invalid handle and None both give nullopt, which lets read_geotiff pass b[2] straight in
// without asking given() first. Anything else goes to to_str under the parameter's name.
std::optional<std::string> optional_str(nb::handle value, std::string_view param) {
  if (!value.is_valid() || value.is_none()) return std::nullopt;
  return to_str(value, param);
}

// nullopt has to stay distinct from any number: it leaves the file's own `GDAL_NODATA` in force,
// while a value replaces it.
std::optional<double> optional_float(nb::handle value, std::string_view param) {
  if (!value.is_valid() || value.is_none()) return std::nullopt;
  return to_float(value, param);
}

// Returns a reference into the Python object, not a copy. It is valid only while something keeps
// that object referenced, which the caller has to see to.
const core::BlockModel& model_arg(nb::handle value) {
  const core::BlockModel* model = block_model_of(value);
  if (!model) not_instance(value, "BlockModel", "model");
  return *model;
}

// The model of a reader with the resolved length unit; a file error wins
// over a refused unit.
nb::object finish_read(io::IoResult<core::BlockModel>&& result,
                       std::optional<std::string> unit) {
  if (!result) raise_io_error(result.error());
  core::BlockModel model = *std::move(result);
  // length_unit may refuse the unit, and then the model just read is dropped. The unit has to be
  // set here, before the model is moved into its Python object, which is immutable.
  model.set_length_unit(length_unit(std::move(unit)));
  return wrap_block_model(std::move(model));
}

// Turns a failed write into a Python exception. It runs after run_interruptible has returned, so
// the interpreter lock is held again when the exception is raised.
void finish_write(io::IoResult<void>&& result) {
  if (!result) raise_io_error(result.error());
}

// --- GeoTIFF ------------------------------------------------------------------------

const Signature& read_geotiff_sig() {
  // read_geotiff reads these by position: path b[0], nodata b[1], length_unit b[2].
  static const Signature s = Signature("read_geotiff")
                                 .positional("path")
                                 .keyword_only("nodata", "None")
                                 .keyword_only("length_unit", "None");
  return s;
}

const Signature& write_geotiff_sig() {
  // The default of nodata is shown only as "..."; the number itself, -9999.0, stands in
  // write_geotiff and in its help text, and both have to change together.
  static const Signature s = Signature("write_geotiff")
                                 .positional("path")
                                 .positional("model")
                                 .keyword_only("nodata", "...");
  return s;
}

// Every argument is converted before the engine runs without the interpreter lock. The unit is
// only read as a string here; finish_read resolves it once the file has been read.
nb::object read_geotiff(nb::args a, nb::kwargs k) {
  Bound b = read_geotiff_sig().bind(a, k);
  const std::filesystem::path path = path_arg(b[0], "path");
  const std::optional<double> nodata = optional_float(b[1], "nodata");
  std::optional<std::string> unit = optional_str(b[2], "length_unit");
  auto result = run_interruptible([&] { return io::geotiff::read_geotiff(path, nodata); });
  return finish_read(std::move(result), std::move(unit));
}

void write_geotiff(nb::args a, nb::kwargs k) {
  Bound b = write_geotiff_sig().bind(a, k);
  const std::filesystem::path path = path_arg(b[0], "path");
  // The BlockModel object is immutable and stays referenced by the call's
  // arguments until the engine returns.
  const core::BlockModel& model = model_arg(b[1]);
  // Only a missing argument takes the default. An explicit None counts as given and goes to
  // to_float, unlike in read_geotiff, where None means that no value was chosen.
  const double nodata = b.given(2) ? to_float(b[2], "nodata") : -9999.0;
  finish_write(run_interruptible([&] { return io::geotiff::write_geotiff(path, model, nodata); }));
}

// Shown by help() for read_geotiff. It describes the engine's behaviour, so a change in how bands
// are named or typed there has to be repeated here.
constexpr const char* kReadGeotiffDoc =
    "Reads a GeoTIFF raster as a 2D BlockModel.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str or Path\n"
    "    A stripped or tiled GeoTIFF, uncompressed or compressed with deflate,\n"
    "    LZW or PackBits, with integer or float samples.\n"
    "nodata : float, optional\n"
    "    Pixel value read as null, replacing the file's `GDAL_NODATA`. NaN\n"
    "    pixels are always null.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "BlockModel\n"
    "    A regular grid with nz = 1 and one column per band, named from the band\n"
    "    descriptions or `band_1`, `band_2`, ... float32 bands stay float32, the\n"
    "    rest become float64. The geometry comes from the pixel scale and tie\n"
    "    point or from the model transformation, rotation included; cell\n"
    "    centers fall on the tie points of pixel-is-point rasters. An EPSG code\n"
    "    in the GeoKeys becomes the CRS `\"EPSG:<code>\"`, otherwise the citation.";

// The default in this text repeats the fallback in write_geotiff. Since the signature hides the
// number, this is the only place where a user of help() can see it.
constexpr const char* kWriteGeotiffDoc =
    "Writes a 2D BlockModel as a deflate-compressed GeoTIFF.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str or Path\n"
    "    The `.tif` file.\n"
    "model : BlockModel\n"
    "    A regular or masked grid with nz = 1, rotated by azimuth only. Each\n"
    "    numeric column becomes a band named after it: float32 when every column\n"
    "    is float32, float64 otherwise. Absent cells of a masked model are\n"
    "    nodata. An `\"EPSG:<code>\"` CRS is written as GeoKeys, any other as the\n"
    "    citation.\n"
    "nodata : float, default -9999.0\n"
    "    Value written for nulls and stored in `GDAL_NODATA`; a column holding\n"
    "    it raises `InvalidInput`.\n"
    "\n"
    "Raises\n"
    "------\n"
    "InvalidInput\n"
    "    For sub-blocked or 3D (nz > 1) models, dip or rake rotations and text\n"
    "    columns.";

}  // namespace

// Passes each function with the text of the Signature that also binds its arguments, so a
// parameter added to the signature shows up in help() without further work here.
void bind_io_raster(nb::module_& m) {
  add_function(m, "read_geotiff", read_geotiff, nb::sig(read_geotiff_sig().text().c_str()),
               kReadGeotiffDoc);
  add_function(m, "write_geotiff", write_geotiff, nb::sig(write_geotiff_sig().text().c_str()),
               kWriteGeotiffDoc);
}

}  // namespace gralven::py
