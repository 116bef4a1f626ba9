/*
 * Offers four engine routines to Python that turn scattered points or a gridded block model into
 * meshes or residuals. Each call enters through the closure made by add, which binds the Python
 * arguments against a Signature and hands the resulting Bound to one wrapper. The wrapper converts
 * it to plain C++ values, calls the engine and turns the unwrapped result into a Python mesh or
 * array. The signatures are function-local statics because the registered closures go on referring
 * to them after binding ends.
 */
#include "py/blocks/surfaces.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/routines.h"
#include "py/core/block_model.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "py/bind/interrupt.h"
#include "gralven/blocks/grid_surface.h"
#include "gralven/blocks/hull.h"
#include "gralven/blocks/tin.h"
#include "py/core/mesh.h"
#include "py/bind/module.h"

namespace gralven::py {

namespace {

nb::object tin_mesh(const Bound& b) {
  // The coordinates are read into a local vector first, so the engine lambda touches no Python
  // object.
  const std::vector<core::Point3> points = coords_arg(b, 0);
  return wrap_mesh(unwrap(run_interruptible_locked([&] { return blocks::tin(points); })));
}

nb::object tin_residuals(const Bound& b) {
  const std::vector<core::Point3> points = coords_arg(b, 0);
  return array1(unwrap(run_interruptible([&] { return blocks::tin_residuals(points); })));
}

nb::object hull(const Bound& b) {
  const std::vector<core::Point3> points = coords_arg(b, 0);
  return wrap_mesh(unwrap(run_interruptible([&] { return blocks::convex_hull(points); })));
}

nb::object grid_surface(const Bound& b) {
  const PyBlockModel& model = instance<PyBlockModel>(b[0], "BlockModel", "model");
  const std::string name = to_str(b[1], "column");
  // The column is looked up on the same argument that was just checked to be a BlockModel, so the
  // type check has to come first.
  const std::vector<double> values = floats(named(b[0], name, "column"), name);
  // Nulls arrive as NaN and mean no elevation; infinities stay to be refused.
  std::vector<std::optional<double>> elevations(values.size());
  // Entries start out empty and keep the index of their value, so a gap never shifts its
  // neighbours: 12.5, NaN, 14.0 becomes 12.5, empty, 14.0.
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!std::isnan(values[i])) elevations[i] = values[i];
  return wrap_mesh(unwrap(blocks::grid_surface(model.model, elevations)));
}

const char* const kTinDoc = "Delaunay surface through points in plan; `gv.topography` wraps it.";
const char* const kTinResidualsDoc =
    "Leave-one-out residuals of the Delaunay surface; `gv.topography` wraps it.";
const char* const kHullDoc =
    "Convex hull of `(n, 3)` points as a closed mesh.\n\n"
    "Parameters\n----------\n"
    "points : array_like, PointSet or BlockModel\n"
    "    ``(n, 3)`` coordinates (or ``(n, 2)``, which is always flat and\n"
    "    refused). Points within 1e-9 of the first edge's length of the hull\n"
    "    are not added as corners.\n\n"
    "Returns\n-------\nMesh\n    Closed and wound outward; vertices keep the input order.";
const char* const kGridSurfaceDoc =
    "Triangulated surface from a gridded elevation, such as topography.\n\n"
    "Parameters\n----------\n"
    "model : BlockModel\n"
    "    Regular or masked, one block thick.\n"
    "column : str\n"
    "    Elevation per block; NaN or null leaves the block out.\n\n"
    "Returns\n-------\nMesh\n"
    "    One vertex per block with an elevation at its centre in plan;\n"
    "    triangles face up in an unrotated grid.";

// `sig` and `text` live as long as the module (statics of the caller).
template <class F>
void add(nb::module_& m, const char* name, const Signature& sig, const std::string& text, F f,
         const char* doc) {
  // The closure copies f but holds sig by reference, and binds afresh on every call.
  add_function(
      m, name, [&sig, f](nb::args a, nb::kwargs k) { return f(sig.bind(a, k)); },
      nb::sig(text.c_str()), doc);
}

}  // namespace

void bind_tin_functions(nb::module_& m) {
  static const Signature tin = Signature("_tin").returns("Mesh").positional("coords");
  static const Signature residuals = Signature("_tin_residuals")
                                         .returns("numpy.typing.NDArray[numpy.float64]")
                                         .positional("coords");
  // Declared after the signatures because the texts are made from them; statics in a function are
  // initialised in the order control reaches them.
  static const std::string tin_text = tin.text(), residuals_text = residuals.text();
  add(m, "_tin", tin, tin_text, tin_mesh, kTinDoc);
  add(m, "_tin_residuals", residuals, residuals_text, tin_residuals, kTinResidualsDoc);
}

void bind_hull_functions(nb::module_& m) {
  static const Signature convex = Signature("convex_hull").returns("Mesh").positional("points");
  static const Signature grid =
      Signature("grid_surface").returns("Mesh").positional("model").positional("column");
  static const std::string convex_text = convex.text(), grid_text = grid.text();
  add(m, "convex_hull", convex, convex_text, hull, kHullDoc);
  // Positions in the Signature are the indices grid_surface reads: model is b[0] and column is
  // b[1].
  add(m, "grid_surface", grid, grid_text, grid_surface, kGridSurfaceDoc);
}

}  // namespace gralven::py
