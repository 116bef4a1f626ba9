// read_mesh and write_mesh: argument conversion, the engine call without the
// interpreter lock, and the Mesh result.
#include "py/bind/nb.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "py/bind/args.h"
#include "py/bind/routines.h"
#include "py/bind/error.h"
#include "gralven/io/mesh.h"
#include "py/bind/interrupt.h"
#include "py/io/files.h"
#include "py/core/mesh.h"
#include "py/bind/module.h"
#include "py/core/table.h"

namespace gralven::py {

namespace {

// Puts the engine's mesh reader and writer in front of Python. Each call is bound against a
// Signature whose declaration order gives the indices used on the bound arguments, so a parameter
// added in the middle shifts those behind it. Python objects are turned into C++ values or
// pointers first, because the engine then runs through run_interruptible without the interpreter
// lock; file errors and the Mesh result go back to Python once the lock is held again.
// bind_io_formats registers both functions and then runs the binders of the other formats.
const Signature& read_mesh_sig() {
  static const Signature s =
      Signature("read_mesh").returns("Mesh").positional("path").keyword_only("length_unit", "None");
  return s;
}

const Signature& write_mesh_sig() {
  // The defaults are given here as text; the values used for omitted arguments are written again
  // in write_mesh, so change both together.
  static const Signature s = Signature("write_mesh")
                                 .returns("None")
                                 .positional("path")
                                 .positional("mesh")
                                 .keyword_only("ascii", "False")
                                 .keyword_only("dxf_entity", "\"3dface\"");
  return s;
}

nb::object read_mesh(nb::args a, nb::kwargs k) {
  Bound b = read_mesh_sig().bind(a, k);
  const std::filesystem::path path = path_arg(b[0], "path");
  std::optional<std::string> unit;
  // An explicit None counts as given, so it is tested apart and means the same as leaving the
  // argument out.
  if (b.given(1) && !b[1].is_none()) unit = to_str(b[1], "length_unit");
  // path may be captured by reference because run_interruptible joins its worker before it returns
  // or throws.
  io::IoResult<core::Mesh> result = run_interruptible([&] { return io::mesh::read_mesh(path); });
  if (!result) raise_io_error(result.error());
  // After the read, so that a file error wins over a refused unit.
  core::Mesh mesh = *std::move(result);
  mesh.set_length_unit(length_unit(std::move(unit)));
  return wrap_mesh(std::move(mesh));
}

void write_mesh(nb::args a, nb::kwargs k) {
  Bound b = write_mesh_sig().bind(a, k);
  const std::filesystem::path path = path_arg(b[0], "path");
  const core::Mesh* mesh = mesh_of(b[1]);
  // mesh is dereferenced below without another test, so not_instance must not return.
  if (!mesh) not_instance(b[1], "Mesh", "mesh");
  const bool ascii = b.given(2) ? to_bool(b[2], "ascii") : false;
  const std::string entity = b.given(3) ? to_str(b[3], "dxf_entity") : "3dface";
  // Tested whatever the file's extension, so a wrong entity is refused for an OBJ file too, and
  // before the engine is called. The comparison is case-sensitive.
  if (entity != "3dface" && entity != "polyface")
    invalid("dxf_entity must be '3dface' or 'polyface', got '" + entity + "'");
  const bool polyface = entity == "polyface";
  // The Mesh object is immutable and stays referenced by the call's
  // arguments until the engine returns.
  io::IoResult<void> result =
      run_interruptible([&] { return io::mesh::write_mesh(path, *mesh, ascii, polyface); });
  if (!result) raise_io_error(result.error());
}

constexpr const char* kReadMeshDoc =
    "Reads a `.obj`, `.stl`, `.dxf`, `.ply`, `.off` or `.msh` mesh.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str or Path\n"
    "    The file. OBJ `g` groups become a face column `group` when the file\n"
    "    has any. PLY (ASCII or binary) vertex and face properties other than\n"
    "    positions and vertex indices become float columns, NaN as null. Gmsh\n"
    "    MSH (4.1 ASCII or binary, 2.2 ASCII) reads triangles and quadrangles,\n"
    "    physical groups as a face column `physical` and node and element data\n"
    "    as float columns, one per component, null where the data has no\n"
    "    value. DXF reads `3DFACE`, polyface `POLYLINE` and `MESH` (level-0\n"
    "    cage, ASCII files only) entities as triangles with a face column\n"
    "    `layer`; `MESH` faces come last.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "Mesh";

// The STL figures follow from the 24 significant bits of a float: between 4194304 and 8388608
// neighbouring values lie 0.5 apart, so rounding moves a coordinate by at most 0.25; from 8388608
// on the step is 1 and the error at most 0.5.
constexpr const char* kWriteMeshDoc =
    "Writes a `.obj`, `.stl`, `.ply`, `.off`, Gmsh 4.1 `.msh` or ASCII R2000\n"
    "`.dxf` mesh.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "path : str or Path\n"
    "    The file; its extension picks the format.\n"
    "mesh : Mesh\n"
    "    The mesh. OBJ writes the face column `group` as `g` lines; PLY writes\n"
    "    numeric vertex and face columns as properties, nulls as NaN; MSH\n"
    "    writes them as node and element data, nulls left out, and the face\n"
    "    column `physical` as physical groups; DXF puts faces on the layer\n"
    "    named by the face column `layer`, else `0`.\n"
    "ascii : bool, default False\n"
    "    Write ASCII instead of binary STL, PLY or MSH.\n"
    "dxf_entity : {\"3dface\", \"polyface\"}, default \"3dface\"\n"
    "    One `3DFACE` per triangle, or one polyface `POLYLINE` with shared\n"
    "    vertices per layer, split past 32767 vertices or faces.\n"
    "\n"
    "Notes\n"
    "-----\n"
    "STL keeps coordinates in single precision, as the format does, about\n"
    "seven significant digits: at UTM northings vertices move by up to\n"
    "0.25 m (0.5 m past 8388608 m), and vertices that become equal are\n"
    "merged when the file is read. Write map coordinates to OBJ or PLY,\n"
    "which keep them exactly.";

}  // namespace

void bind_io_formats(nb::module_& m) {
  add_function(m, "read_mesh", read_mesh, nb::sig(read_mesh_sig().text().c_str()), kReadMeshDoc);
  add_function(m, "write_mesh", write_mesh, nb::sig(write_mesh_sig().text().c_str()),
               kWriteMeshDoc);
  // A null entry is skipped, so its functions are simply absent from the module.
  for (auto* routine : {bind_io_vector, bind_io_vtk, bind_io_geometry_blobs, bind_io_raster})
    if (routine) routine(m);
}

}  // namespace gralven::py
