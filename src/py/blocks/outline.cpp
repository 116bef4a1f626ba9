/*
 * Computes the outline rings of one group of points for Python. The arguments are first turned
 * into plain C++ values, blocks::outline then runs on those under run_interruptible, and the rings
 * become a list of arrays once it has returned.
 */
#include "py/blocks/outline.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/routines.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "py/bind/interrupt.h"
#include "gralven/blocks/outline.h"
#include "py/bind/module.h"

namespace gralven::py {

namespace {

// Reads an optional pair of numbers. The caller passes b[3] without asking given, so an empty
// handle is accepted here and means the same as None: no plane.
std::optional<blocks::OutlinePlane> plane_arg(nb::handle value) {
  if (!value || value.is_none()) return std::nullopt;
  // Only a tuple or list of exactly two items passes, so a NumPy array of two numbers is refused.
  // The type is tested before nb::len, which is thus never asked of an object without a length.
  if (!(nb::isinstance<nb::tuple>(value) || nb::isinstance<nb::list>(value)) || nb::len(value) != 2)
    not_instance(value, "tuple[float, float]", "plane");
  return blocks::OutlinePlane{to_float(value[nb::int_(0)], "plane"),
                              to_float(value[nb::int_(1)], "plane")};
}

nb::object outline(const Bound& b) {
  std::optional<double> max_edge;
  // Leaving max_edge out and passing None both keep the optional empty, whereas 0.0 reaches
  // blocks::outline as a real value.
  if (b.given(1) && !b[1].is_none()) max_edge = to_float(b[1], "max_edge");
  const double buffer = b.given(2) ? to_float(b[2], "buffer") : 0.0;
  const std::optional<blocks::OutlinePlane> plane = plane_arg(b[3]);
  const std::vector<core::Point3> points = coords_arg(b, 0);
  blocks::BlockResult<std::vector<blocks::Ring>> r =
      run_interruptible([&] { return blocks::outline(points, max_edge, plane, buffer); });
  // A failure is dealt with here, before any Python list exists.
  const std::vector<blocks::Ring> rings = unwrap(std::move(r));
  nb::list out;
  for (const blocks::Ring& ring : rings) out.append(points_array(ring));
  return out;
}

const char* const kOutlineDoc =
    "Rings outlining one group of points; `gv.outline` groups and wraps them.";

}  // namespace

void bind_outline(nb::module_& m) {
  // outline reads these by position: coords 0, max_edge 1, buffer 2, plane 3. The two must change
  // together.
  static const Signature sig = Signature("_outline")
                                   .returns("list[numpy.typing.NDArray[numpy.float64]]")
                                   .positional("coords")
                                   .keyword_only("max_edge", "None")
                                   .keyword_only("buffer", "0.0")
                                   .keyword_only("plane", "None");
  static const std::string text = sig.text();
  add_function(
      m, "_outline", [](nb::args a, nb::kwargs k) { return outline(sig.bind(a, k)); },
      nb::sig(text.c_str()), kOutlineDoc);
}

}  // namespace gralven::py
