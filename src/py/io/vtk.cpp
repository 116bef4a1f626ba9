// read_vtk and write_vtk: argument conversion, the engine call without the
// interpreter lock (interruptible), and the container of the result.
#include <arrow/record_batch.h>
#include "py/bind/nb.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/routines.h"
#include "py/core/block_model.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "gralven/io/nodata.h"
#include "gralven/io/vtk.h"
#include "py/bind/interrupt.h"
#include "py/bind/memory_budget.h"
#include "py/io/files.h"
#include "py/core/mesh.h"
#include "py/bind/module.h"
#include "py/core/polylines.h"
#include "py/core/table.h"

namespace gralven::py {

namespace {

namespace vtk = io::vtk;

// Built on the first call and kept for the process. The order of the calls fixes the indices that
// read_vtk uses: path is b[0], point_data b[1], nodata b[2] and length_unit b[3], so a parameter
// inserted here moves them. read_vtk supplies its own false when point_data is not given, so a new
// default text alone would not change the behaviour.
const Signature& read_vtk_sig() {
  static const Signature s = Signature("read_vtk")
                                 .returns("PointSet | Polylines | Mesh | BlockModel")
                                 .positional("path")
                                 .keyword_only("point_data", "False")
                                 .keyword_only("nodata", "None")
                                 .keyword_only("length_unit", "None");
  return s;
}

// The positions are the ones write_vtk reads: path b[0], data b[1], ascii b[2]. The "False" shown
// for ascii is repeated as the fallback in write_vtk, and the two have to change together.
const Signature& write_vtk_sig() {
  static const Signature s = Signature("write_vtk")
                                 .returns("None")
                                 .positional("path")
                                 .positional("data")
                                 .keyword_only("ascii", "False");
  return s;
}

// None, or a sequence (not a str) of floats, each a number marker.
std::optional<std::vector<io::Nodata>> nodata_floats(nb::handle value) {
  // A missing or None argument gives nullopt, while an empty sequence gives an empty vector.
  // read_vtk keeps the two apart: nullopt takes io::default_nodata(), and an empty vector is
  // passed on as no markers at all.
  if (!value.is_valid() || value.is_none()) return std::nullopt;
  // A str also passes PySequence_Check, so it is tested first and refused as a wrong type instead
  // of being walked character by character.
  if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr()))
    not_instance(value, "Sequence[float]", "nodata");
  return processing("nodata", [&] {
    // PySequence_List makes a new list that this function owns. The loop below borrows its items,
    // and they stay alive even if converting one of them runs Python code that changes the
    // caller's sequence.
    nb::object items = nb::steal(PySequence_List(value.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    std::vector<io::Nodata> out;
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
      const double v = PyFloat_AsDouble(PyList_GET_ITEM(items.ptr(), i));
      // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a legal marker. Only the
      // pending Python error tells the two apart, so nodata=[-1.0] passes.
      if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
      out.push_back(io::Nodata::number(v));
    }
    return out;
  });
}

// The arguments become C++ values first, because the engine call runs without the interpreter lock
// and must not touch Python objects. The result is a variant of containers, and the one it holds
// decides which Python class is returned.
nb::object read_vtk(nb::args a, nb::kwargs k) {
  Bound b = read_vtk_sig().bind(a, k);
  const std::filesystem::path path = path_arg(b[0], "path");
  const bool point_data = b.given(1) ? to_bool(b[1], "point_data") : false;
  const auto given_nodata = nodata_floats(b.given(2) ? b[2] : nb::handle());
  std::optional<std::string> unit;
  if (b.given(3) && !b[3].is_none()) unit = to_str(b[3], "length_unit");
  // Before the file is opened, so that a refused unit touches nothing.
  const std::optional<std::string> resolved = length_unit(std::move(unit));
  const std::vector<io::Nodata> nodata = given_nodata ? *given_nodata : io::default_nodata();
  // The lambda borrows path, point_data and nodata by reference. They are locals of this call,
  // which waits here for the result, so they outlive the read.
  io::IoResult<vtk::Vtk> result =
      run_interruptible([&] { return vtk::read_vtk(path, point_data, nodata); });
  if (!result) raise_io_error(result.error());
  vtk::Vtk value = *std::move(result);
  // The visitor takes the alternative by non-const reference so that it can be moved into its
  // wrapper without a copy. The explicit nb::object return type is needed because a visitor must
  // return one type for every alternative.
  return std::visit(
      [&](auto& v) -> nb::object {
        // The unit has to be set before the container is moved into its Python object. A unit that
        // was not given arrives here as whatever length_unit resolved it to, possibly nullopt.
        v.set_length_unit(resolved);
        using T = std::decay_t<decltype(v)>;
        // The last else has no type test of its own and stands for BlockModel. An alternative
        // added to vtk::Vtk would land there too, so it needs its own branch above.
        if constexpr (std::is_same_v<T, core::PointSet>) return wrap_points(std::move(v));
        else if constexpr (std::is_same_v<T, core::Polylines>) return wrap_polylines(std::move(v));
        else if constexpr (std::is_same_v<T, core::Mesh>) return wrap_mesh(std::move(v));
        else return wrap_block_model(std::move(v));
      },
      value);
}

// Finds which container data holds, copies it into the variant that the engine takes, estimates
// the memory for block models and then writes without the interpreter lock. The estimate comes
// before the engine call, so a refusal for lack of memory leaves the file alone.
void write_vtk(nb::args a, nb::kwargs k) {
  Bound b = write_vtk_sig().bind(a, k);
  const std::filesystem::path path = path_arg(b[0], "path");
  const bool ascii = b.given(2) ? to_bool(b[2], "ascii") : false;
  nb::handle data = b[1];
  std::optional<vtk::Vtk> value;
  // Each lookup yields null for an object of another class, so the first match wins. emplace
  // copies the container, since the pointers are to const. An object that matches none ends in
  // invalid, so value is set on every path that goes on.
  if (const core::PointSet* p = point_set_of(data)) value.emplace(*p);
  else if (const core::Polylines* l = polylines_of(data)) value.emplace(*l);
  else if (const core::Mesh* m = mesh_of(data)) value.emplace(*m);
  else if (const core::BlockModel* bm = block_model_of(data)) value.emplace(*bm);
  else invalid("data must be a PointSet, Polylines, Mesh or BlockModel");
  if (const auto* model = std::get_if<core::BlockModel>(&*value)) {
    // A block becomes eight corners, their indices and its cell values (text
    // of each in ASCII), all held before the file is written.
    std::string ext = path.extension().string();
    // Lowers ASCII letters only, without consulting the locale, so that "MODEL.VTU" gets the same
    // estimate as "model.vtu". Only this local copy changes; the engine receives the path as
    // given.
    for (char& c : ext)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const double columns = static_cast<double>(model->attributes()->num_columns());
    if (ext == ".vtu") {
      // Estimated bytes per block. With 4 columns this is 750 + 64 = 814 in binary and 1500 + 120
      // = 1620 in ASCII, so a million blocks ask for about 0.8 or 1.6 GB. The product is taken in
      // double, where a large row count cannot wrap around.
      const double per_block = ascii ? 1500.0 + 30.0 * columns : 750.0 + 16.0 * columns;
      check_memory(per_block * static_cast<double>(model->rows()),
                   "writing " + std::to_string(model->rows()) + " blocks as hexahedra",
                   "write the model to a .vti file, or a part of it at a time");
    } else if (ext == ".vti" && model->geometry().cells() < (std::uint64_t{1} << 31)) {
      // (Larger lattices are refused by the writer as too many grid nodes.)
      const double per_cell = ascii ? 8.0 + 30.0 * columns : 8.0 + 18.0 * columns;
      check_memory(per_cell * static_cast<double>(model->geometry().cells()),
                   "writing " + std::to_string(model->geometry().cells()) + " grid cells",
                   "write a part of the model at a time");
    }
  }
  io::IoResult<void> result = run_interruptible([&] { return vtk::write_vtk(path, *value, ascii); });
  if (!result) raise_io_error(result.error());
}

// The nodata defaults named in this text come from io::default_nodata() and not from this file, so
// a change there has to be repeated here.
constexpr const char* kReadVtkDoc =
    "Reads a VTK XML `.vtp`, `.vtu`, `.vti`, `.vtr` or `.vts` file.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str or Path\n"
    "    The file, in ASCII, binary or appended encoding, zlib-compressed or not.\n"
    "point_data : bool, default False\n"
    "    Return the points (grid nodes) with the point data as a PointSet,\n"
    "    whatever the cells.\n"
    "nodata : sequence of float, optional\n"
    "    Values read as null, default -99, -999 and 1e21. NaN is always null.\n"
    "length_unit : str, optional\n"
    "    Unit of the coordinates.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "PointSet, Polylines, Mesh or BlockModel\n"
    "    In `.vtp` and `.vtu` files, surface cells (triangles, strips, quads,\n"
    "    polygons) give a Mesh with point data as vertex columns and cell data\n"
    "    as face columns. Otherwise line cells give Polylines, one part per\n"
    "    cell, closed when it ends where it starts; cells sharing a ``feature``\n"
    "    value form one feature and cell data become feature columns. Otherwise\n"
    "    cells that are all hexahedra or voxels are read as blocks, and anything\n"
    "    else gives the points with their point data.\n"
    "\n"
    "    Grid files and hexahedra give a BlockModel of the cell data when the\n"
    "    cells are equal boxes on a lattice, rotated by the grid axes (the\n"
    "    ``Direction`` of a `.vti`). The model is masked when cells are missing\n"
    "    or hidden by ``vtkGhostType``. Other grids give a PointSet of the cell\n"
    "    centers. A grid file with point data and no cell data gives the\n"
    "    PointSet of its nodes: point values are never taken as cell values. A\n"
    "    flat axis (one node layer) makes cells one spacing thick (1 in `.vtr`\n"
    "    and `.vts`) centered on the nodes.\n"
    "\n"
    "    Arrays with several components become ``name_0``, ``name_1``, ...;\n"
    "    float32 arrays stay float32, the rest become float64. Values whose\n"
    "    ``<name>_valid`` array is 0 are null.\n"
    "\n"
    "Raises\n"
    "------\n"
    "InvalidInput\n"
    "    For a damaged file. A start tag broken by another tag, an element\n"
    "    inside another of its own name, whose end tags the reader could pair\n"
    "    wrongly, and a comment without its end are refused naming the file.\n"
    "    Comments are skipped, and names may hold \"<\" and \">\" as they stand.";

constexpr const char* kWriteVtkDoc =
    "Writes a PointSet, Polylines, Mesh or BlockModel as a VTK XML file.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str or Path\n"
    "    The `.vtp`, `.vtu` or `.vti` file; its extension picks the format.\n"
    "data : PointSet, Polylines, Mesh or BlockModel\n"
    "    Points become vertex cells with their columns as point data. Each\n"
    "    polyline part becomes a polyline cell, closed parts repeating their\n"
    "    first point, with the feature columns and a ``feature`` index as cell\n"
    "    data. A mesh writes its triangles with vertex columns as point data and\n"
    "    face columns as cell data. A BlockModel goes to `.vti` as image data\n"
    "    (regular or masked, its rotation as ``Direction``, absent cells hidden\n"
    "    by ``vtkGhostType``) or to `.vtu` as one hexahedron per row (any\n"
    "    layout), its columns as cell data. Numeric and bool columns are\n"
    "    written, float32 as Float32 and the rest as Float64; a column with\n"
    "    nulls writes them as NaN plus a UInt8 ``<name>_valid`` array.\n"
    "ascii : bool, default False\n"
    "    Write ASCII arrays instead of appended raw binary.\n"
    "\n"
    "Raises\n"
    "------\n"
    "InvalidInput\n"
    "    For text columns, a BlockModel in a `.vtp`, any other container or a\n"
    "    sub-blocked model in a `.vti`, `.vtr` or `.vts` files, and a model\n"
    "    in a `.vtu` whose cells are too small beside their coordinates for\n"
    "    its block corners to read back as the same grid (`.vti` and Parquet\n"
    "    store the origin and sizes as they are).";

}  // namespace

// The text signature comes from the same Signature object that binds the arguments, so what help()
// shows and what the call accepts have one source.
void bind_io_vtk(nb::module_& m) {
  add_function(m, "read_vtk", read_vtk, nb::sig(read_vtk_sig().text().c_str()), kReadVtkDoc);
  add_function(m, "write_vtk", write_vtk, nb::sig(write_vtk_sig().text().c_str()), kWriteVtkDoc);
}

}  // namespace gralven::py
