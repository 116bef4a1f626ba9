// read_geotiff, write_geotiff, read_jpeg, write_jpeg, read_segy and
// write_segy: argument conversion, the engine call without the interpreter
// lock (interruptible), and the BlockModel result.
#include "py/bind/nb.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "py/bind/args.h"
#include "py/bind/routines.h"
#include "py/core/block_model.h"
#include "py/bind/error.h"
#include "gralven/io/geotiff.h"
#include "gralven/io/jpeg.h"
#include "gralven/io/segy.h"
#include "py/bind/interrupt.h"
#include "py/io/files.h"
#include "py/bind/module.h"
#include "py/core/table.h"

namespace gralven::py {

namespace {

// Reads GeoTIFF, JPEG and SEG-Y files into BlockModels and writes BlockModels to them. Each
// function binds its arguments, copies them into C++ values or takes a reference to the model, and
// only then runs the engine through run_interruptible, where no Python object may be touched.
// Readers end in finish_read, which raises a file error or sets the length unit and wraps the
// model; writers end in finish_write. The signatures hold defaults as text, while the values used
// for omitted arguments are mostly written in the functions, so the two have to be changed
// together.
std::optional<std::string> optional_str(nb::handle value, std::string_view param) {
  if (!value.is_valid() || value.is_none()) return std::nullopt;
  return to_str(value, param);
}

// Zero is a value like others here: nodata=0 gives 0.0, and only None or an omitted argument gives
// nullopt.
std::optional<double> optional_float(nb::handle value, std::string_view param) {
  if (!value.is_valid() || value.is_none()) return std::nullopt;
  return to_float(value, param);
}

// Returns a reference into the caller's Python object without taking ownership; it holds only
// while the call's arguments keep that object alive. The dereference relies on not_instance not
// returning.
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
  // The unit is set unconditionally, unlike in finish_container for Parquet, which keeps one the
  // file brought along. An absent unit is passed on too, so that length_unit can settle the
  // default.
  model.set_length_unit(length_unit(std::move(unit)));
  return wrap_block_model(std::move(model));
}

void finish_write(io::IoResult<void>&& result) {
  if (!result) raise_io_error(result.error());
}

// --- GeoTIFF ------------------------------------------------------------------------

const Signature& read_geotiff_sig() {
  static const Signature s = Signature("read_geotiff")
                                 .returns("BlockModel")
                                 .positional("path")
                                 .keyword_only("nodata", "None")
                                 .keyword_only("length_unit", "None");
  return s;
}

const Signature& write_geotiff_sig() {
  // The signature shows nodata as "..." while the number itself, -9999.0, is written in
  // write_geotiff and in the help text.
  static const Signature s = Signature("write_geotiff")
                                 .returns("None")
                                 .positional("path")
                                 .positional("model")
                                 .keyword_only("nodata", "...");
  return s;
}

// A nodata value is handed to the engine as an optional, so leaving it out differs from each
// number a caller can give. The unit is kept as plain text until finish_read, which is why a bad
// one is reported only after a successful read.
nb::object read_geotiff(nb::args a, nb::kwargs k) {
  Bound b = read_geotiff_sig().bind(a, k);
  const std::filesystem::path path = path_arg(b[0], "path");
  const std::optional<double> nodata = optional_float(b[1], "nodata");
  std::optional<std::string> unit = optional_str(b[2], "length_unit");
  // The lambda may refer to locals because run_interruptible joins its worker before it returns or
  // throws, also after Ctrl-C.
  auto result = run_interruptible([&] { return io::geotiff::read_geotiff(path, nodata); });
  return finish_read(std::move(result), std::move(unit));
}

void write_geotiff(nb::args a, nb::kwargs k) {
  Bound b = write_geotiff_sig().bind(a, k);
  const std::filesystem::path path = path_arg(b[0], "path");
  // The BlockModel object is immutable and stays referenced by the call's
  // arguments until the engine returns.
  const core::BlockModel& model = model_arg(b[1]);
  // Only omission selects the default; an explicit None is passed to to_float, unlike in
  // read_geotiff, where None means no value.
  const double nodata = b.given(2) ? to_float(b[2], "nodata") : -9999.0;
  finish_write(run_interruptible([&] { return io::geotiff::write_geotiff(path, model, nodata); }));
}

constexpr const char* kReadGeotiffDoc =
    "Reads a GeoTIFF raster as a 2D BlockModel.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str or Path\n"
    "    A GeoTIFF or BigTIFF, either byte order, in strips or tiles, bands\n"
    "    interleaved or planar; uncompressed or compressed with deflate, LZW,\n"
    "    PackBits, JPEG, ZSTD, LZMA, LERC or WebP; samples of 8, 16, 32 or\n"
    "    64-bit signed or unsigned integers, or 16, 32 or 64-bit floats. YCbCr\n"
    "    pixels are read only when JPEG-compressed, as red, green and blue.\n"
    "    Only the first image is read: overviews and an internal mask are not.\n"
    "nodata : float, default None\n"
    "    Pixel value read as null, replacing the file's `GDAL_NODATA`. NaN\n"
    "    pixels are always null.\n"
    "length_unit : str, default None\n"
    "    Length unit of the coordinates and cell sizes, such as \"m\" or \"ft\";\n"
    "    default the project's default (`set_units(length=...)`), else none.\n"
    "    The file's own linear-unit GeoKey is not read. A text that is not a\n"
    "    length unit raises InvalidInput once the file is read.\n"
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

// By this text float64 wins when columns are mixed: one float32 and one float64 column give two
// float64 bands.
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


// --- JPEG ------------------------------------------------------------------------------------

const Signature& read_jpeg_sig() {
  static const Signature s = Signature("read_jpeg")
                                 .returns("BlockModel")
                                 .positional("path")
                                 .keyword_only("length_unit", "None");
  return s;
}

const Signature& write_jpeg_sig() {
  static const Signature s = Signature("write_jpeg")
                                 .returns("None")
                                 .positional("path")
                                 .positional("model")
                                 .keyword_only("quality", "95");
  return s;
}

nb::object read_jpeg(nb::args a, nb::kwargs k) {
  Bound b = read_jpeg_sig().bind(a, k);
  const std::filesystem::path path = path_arg(b[0], "path");
  std::optional<std::string> unit = optional_str(b[1], "length_unit");
  auto result = run_interruptible([&] { return io::jpeg::read_jpeg(path); });
  return finish_read(std::move(result), std::move(unit));
}

void write_jpeg(nb::args a, nb::kwargs k) {
  Bound b = write_jpeg_sig().bind(a, k);
  const std::filesystem::path path = path_arg(b[0], "path");
  const core::BlockModel& model = model_arg(b[1]);
  std::uint8_t quality = 95;
  if (b.given(2)) {
    // The upper limit passed to to_unsigned keeps the cast from dropping bits: without it 351
    // would become 351 - 256 = 95 and look like the default.
    quality = static_cast<std::uint8_t>(
        to_unsigned(b[2], "quality", std::numeric_limits<std::uint8_t>::max()));
  }
  finish_write(run_interruptible([&] { return io::jpeg::write_jpeg(path, model, quality); }));
}

// A world file names the center of the top-left pixel, while a BlockModel's origin is the outer
// low corner. Without rotation, for 2 m pixels, 100 rows and a center at (1001, 5199), the left
// edge is 1000, the top edge 5200 and the low corner's y 5200 - 200 = 5000.
constexpr const char* kReadJpegDoc =
    "Reads a georeferenced JPEG as a 2D BlockModel.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str or Path\n"
    "    A `.jpg` or `.jpeg` with a world file of the same stem (`.jgw`, else\n"
    "    `.wld`) and optionally a `<path>.aux.xml` sidecar holding the CRS.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "BlockModel\n"
    "    A regular grid with nz = 1: one float64 column `band_1` for grayscale,\n"
    "    `band_1` to `band_3` (red, green, blue) otherwise, values 0 to 255 and\n"
    "    never null. The world file gives the pixel size, the rotation (as\n"
    "    azimuth) and the center of the top-left pixel; the sidecar's `SRS` is\n"
    "    the CRS.\n"
    "\n"
    "Raises\n"
    "------\n"
    "InvalidInput\n"
    "    Without a world file, or for skewed or mirrored world files.";

constexpr const char* kWriteJpegDoc =
    "Writes a 2D BlockModel as a JPEG with a `.jgw` world file.\n"
    "\n"
    "JPEG is lossy and 8-bit: values come back close to, not equal to, what was\n"
    "written, even at `quality=100`. Scale or classify data to 0-255 first.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str or Path\n"
    "    The `.jpg` file; the world file and sidecar go next to it.\n"
    "model : BlockModel\n"
    "    A regular grid with nz = 1, rotated by azimuth only, with one column\n"
    "    (grayscale) or three (red, green, blue) of whole numbers from 0 to 255\n"
    "    and no nulls. A CRS goes to the `SRS` of a `<path>.aux.xml` sidecar,\n"
    "    which is removed when the model has none.\n"
    "quality : int, default 95\n"
    "    JPEG quality from 1 to 100. Chroma is never subsampled.\n"
    "\n"
    "Raises\n"
    "------\n"
    "InvalidInput\n"
    "    For nulls, masked, sub-blocked or 3D models, dip or rake rotations,\n"
    "    values outside 0-255 or with a fraction, and other column counts.";

// --- SEG-Y --------------------------------------------------------------------------------

const Signature& read_segy_sig() {
  // Eight arguments, bound in this order: read_segy uses b[2] to b[5] for the header bytes, b[6]
  // for nodata and b[7] for length_unit. A parameter put in between moves those indices, and since
  // the four byte positions are all integers, a mix-up there would go unnoticed by type checks.
  static const Signature s = Signature("read_segy")
                                 .returns("BlockModel")
                                 .positional("path")
                                 .keyword_only("column", "\"amplitude\"")
                                 .keyword_only("inline_byte", "189")
                                 .keyword_only("crossline_byte", "193")
                                 .keyword_only("x_byte", "181")
                                 .keyword_only("y_byte", "185")
                                 .keyword_only("nodata", "None")
                                 .keyword_only("length_unit", "None");
  return s;
}

const Signature& write_segy_sig() {
  // column is positional and has no default here, unlike in read_segy: a file takes one column of
  // the model, so the caller has to name it.
  static const Signature s = Signature("write_segy")
                                 .returns("None")
                                 .positional("path")
                                 .positional("model")
                                 .positional("column")
                                 .keyword_only("nodata", "0.0");
  return s;
}

// Gives one optional byte position, or fallback when it was omitted. No header range is tested
// here, so 0 or 5000 goes to the engine as given.
std::size_t byte_arg(Bound& b, std::size_t i, std::string_view name, std::size_t fallback) {
  if (!b.given(i)) return fallback;
  const std::uint64_t v = to_unsigned(b[i], name);
  // Limits the value before the cast. Where std::size_t has 32 bits, 4294967485 would otherwise
  // wrap to 189 and pick a real header field; limited, it becomes 4294967295. With 64 bits the
  // limit changes nothing.
  return static_cast<std::size_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::size_t>::max()));
}

nb::object read_segy(nb::args a, nb::kwargs k) {
  Bound b = read_segy_sig().bind(a, k);
  const std::filesystem::path path = path_arg(b[0], "path");
  io::segy::SegyOptions options;
  // When omitted, the name stays at the default inside SegyOptions, which therefore has to match
  // the "amplitude" shown in the signature.
  if (b.given(1)) options.column = to_str(b[1], "column");
  // The four byte positions are assigned on each call, so defaults for them inside SegyOptions
  // have no effect here.
  options.inline_byte = byte_arg(b, 2, "inline_byte", 189);
  options.crossline_byte = byte_arg(b, 3, "crossline_byte", 193);
  options.x_byte = byte_arg(b, 4, "x_byte", 181);
  options.y_byte = byte_arg(b, 5, "y_byte", 185);
  options.nodata = optional_float(b[6], "nodata");
  std::optional<std::string> unit = optional_str(b[7], "length_unit");
  auto result = run_interruptible([&] { return io::segy::read_segy(path, options); });
  return finish_read(std::move(result), std::move(unit));
}

void write_segy(nb::args a, nb::kwargs k) {
  Bound b = write_segy_sig().bind(a, k);
  const std::filesystem::path path = path_arg(b[0], "path");
  const core::BlockModel& model = model_arg(b[1]);
  const std::string column = to_str(b[2], "column");
  // Nulls written as the default 0.0 cannot be told from real zeros when the file is read again.
  // For nulls to survive a round trip, a value absent from the data has to be given here and again
  // to read_segy.
  const double nodata = b.given(3) ? to_float(b[3], "nodata") : 0.0;
  finish_write(run_interruptible([&] { return io::segy::write_segy(path, model, column, nodata); }));
}

// Some of these rules in numbers: inlines 100, 104 and 110 have gaps of 4 and 6 with gcd 2, so the
// grid runs 100, 102, ... 110, six positions, three of them without traces and null. A sample
// interval of 4000 gives cells 4000 / 1000 = 4 high, and a coordinate 12345678 with scalar -100
// reads as 123456.78.
constexpr const char* kReadSegyDoc =
    "Reads a post-stack SEG-Y cube as a 3D BlockModel.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str or Path\n"
    "    A SEG-Y file with one trace per inline and crossline, in sample format\n"
    "    1 (IBM float), 2, 3, 5, 6, 8, 10, 11 or 16 and either byte order.\n"
    "column : str, default \"amplitude\"\n"
    "    Name of the float32 column holding the samples.\n"
    "inline_byte, crossline_byte : int, default 189 and 193\n"
    "    1-based trace-header bytes of the 4-byte inline and crossline numbers.\n"
    "x_byte, y_byte : int, default 181 and 185\n"
    "    1-based trace-header bytes of the 4-byte CDP x and y, scaled by the\n"
    "    coordinate scalar at byte 71 (negative divides).\n"
    "nodata : float, optional\n"
    "    Sample value read as null. NaN samples are always null.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "BlockModel\n"
    "    A regular grid with x along the inlines and y along the crosslines,\n"
    "    each from the smallest to the largest line number in steps of the gcd\n"
    "    of their gaps; positions without a trace are null. Cell sizes, origin\n"
    "    and azimuth (that of the crossline axis) are a least-squares fit of the\n"
    "    CDP coordinates; a left-handed survey has its inlines reversed. z is\n"
    "    minus the sample time (ms) or depth, the sample interval divided by\n"
    "    1000, so the first sample is the top cell.\n"
    "\n"
    "Raises\n"
    "------\n"
    "InvalidInput\n"
    "    For truncated or non-SEG-Y files, unsupported sample formats, two\n"
    "    traces at one position (prestack gathers) and skewed surveys.";

// In numbers: a cell height of 4 gives the interval 4 * 1000 = 4000, a top cell center at z =
// -1500 the delay 1500, and the cell column (0, 0) is inline 1, crossline 1. Reading negates the
// time again, so the first sample is the top cell once more.
constexpr const char* kWriteSegyDoc =
    "Writes one column of a BlockModel as SEG-Y revision 1.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str or Path\n"
    "    The `.sgy` file: big-endian IEEE floats (format 5), an EBCDIC textual\n"
    "    header and one trace per (x, y) column.\n"
    "model : BlockModel\n"
    "    A regular or masked grid rotated by azimuth only. Inline `i + 1` and\n"
    "    crossline `j + 1` go to trace bytes 189 and 193 and the cell-center\n"
    "    CDP x and y to bytes 181 and 185. The cell height times 1000 is the\n"
    "    sample interval and minus the top cell-center z the delay; both must\n"
    "    be stored exactly.\n"
    "column : str\n"
    "    Numeric column to write, as float32, top cell first.\n"
    "nodata : float, default 0.0\n"
    "    Value written for nulls and absent cells of a masked model.\n"
    "\n"
    "Raises\n"
    "------\n"
    "InvalidInput\n"
    "    For sub-blocked models, dip or rake rotations, missing or text\n"
    "    columns, cell heights or tops that SEG-Y cannot hold exactly, and\n"
    "    coordinates or cells too large or too small for the 32-bit CDP\n"
    "    fields, so that every file written reads back as the same grid.";

}  // namespace

// The signature text shown to Python comes from the same Signature objects that bind the
// arguments, so a renamed parameter changes in both. Called through the list in bind_io_formats.
void bind_io_raster(nb::module_& m) {
  add_function(m, "read_geotiff", read_geotiff, nb::sig(read_geotiff_sig().text().c_str()),
               kReadGeotiffDoc);
  add_function(m, "write_geotiff", write_geotiff, nb::sig(write_geotiff_sig().text().c_str()),
               kWriteGeotiffDoc);
  add_function(m, "read_jpeg", read_jpeg, nb::sig(read_jpeg_sig().text().c_str()), kReadJpegDoc);
  add_function(m, "write_jpeg", write_jpeg, nb::sig(write_jpeg_sig().text().c_str()), kWriteJpegDoc);
  add_function(m, "read_segy", read_segy, nb::sig(read_segy_sig().text().c_str()), kReadSegyDoc);
  add_function(m, "write_segy", write_segy, nb::sig(write_segy_sig().text().c_str()), kWriteSegyDoc);
}

}  // namespace gralven::py
