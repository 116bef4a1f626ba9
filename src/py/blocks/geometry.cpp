// Registration of the geometry classes and functions, and the plan-view ring
// functions point_in_polygon and polygon_distance.
#include "py/blocks/geometry.h"
#include "py/blocks/class_ops.h"
#include "py/blocks/surfaces.h"
#include "py/blocks/outline.h"
#include "py/blocks/polygon_selector.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/routines.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "gralven/blocks/distance.h"
#include "gralven/core/polylines.h"
#include "py/core/mesh.h"
#include "py/bind/module.h"
#include "py/core/point_loops.h"
#include "py/core/polylines.h"

namespace gralven::py {

namespace {

using Ring = std::vector<std::array<double, 2>>;

// Rows of at least two numbers, (x, y) first; further values are ignored.
Ring ring_arg(nb::handle value) {
  // Reads the whole polygon before any row is looked at; the size test below comes before row[0]
  // and row[1] because a row may hold fewer than two values.
  const Rows rows_read = rows(value, "polygon");
  Ring ring;
  ring.reserve(rows_read.size());
  for (const std::vector<double>& row : rows_read) {
    if (row.size() < 2) invalid("polygon must be (n, 2)");
    ring.push_back({row[0], row[1]});
  }
  return ring;
}

// Index 0 is the points and 1 the polygon, in the order the signature in bind_blocks declares
// them. A Polylines polygon hands the points, still unconverted, to its own Python method
// contains. Otherwise the ring is parsed before the points, so a bad polygon is reported first
// when both are bad.
nb::object point_in_polygon(const Bound& b) {
  if (polylines_of(b[1])) return b[1].attr("contains")(b[0]);
  const Ring ring = ring_arg(b[1]);
  const std::vector<core::Point3> points = coords_arg(b, 0);
  // Starts as all zeros, which is already the answer for a ring of fewer than 3 vertices: the
  // block below is skipped and the result still has one entry per point.
  std::vector<std::uint8_t> inside(points.size(), 0);
  if (ring.size() >= 3) {
    // The exact crossing test of Polylines.contains.
    std::vector<core::Point3> vertices;
    vertices.reserve(ring.size());
    for (const auto& v : ring) vertices.push_back({v[0], v[1], 0.0});
    // Built once and then only read by the calls below. Each call writes its own byte of the
    // result, so no call depends on another; std::vector<bool> would pack neighbouring answers
    // into shared bytes.
    const core::RingIndex index(vertices);
    for_points(points.size(), [&](std::size_t i) { inside[i] = index.holds(points[i][0], points[i][1]); });
  }
  return bool_array(std::move(inside));
}

// Follows the same path as point_in_polygon: Polylines answer through their own Python method,
// with the flag passed on by keyword, and other input is read as one ring.
nb::object polygon_distance(const Bound& b) {
  // An omitted flag counts as False; given is asked first so that to_bool only sees a value the
  // caller passed.
  const bool signed_distance = b.given(2) && to_bool(b[2], "signed");
  if (polylines_of(b[1]))
    return b[1].attr("distance")(b[0], nb::arg("signed") = nb::bool_(signed_distance));
  const Ring ring = ring_arg(b[1]);
  const std::vector<core::Point3> points = coords_arg(b, 0);
  std::vector<double> out(points.size());
  // The probe needs points[0], so an empty input skips it and returns an empty array.
  if (!points.empty()) {
    // The ring is the only thing that can fail: check it once, up front.
    blocks::BlockResult<double> first = blocks::polygon_distance(ring, points[0][0], points[0][1]);
    if (!first) raise_error(first.error());
  }
  // The results are dereferenced without a test, which relies on the probe above having raised for
  // an unusable ring. A failure that depended on the point would go unnoticed here.
  for_points(points.size(), [&](std::size_t i) {
    const double x = points[i][0], y = points[i][1];
    out[i] = signed_distance ? *blocks::polygon_signed_distance(ring, x, y)
                             : *blocks::polygon_distance(ring, x, y);
  });
  return array1(std::move(out));
}

const char* const kPointInPolygonDoc =
    "Whether each point lies inside `polygon` in plan.\n\n"
    "Parameters\n----------\n"
    "points : array_like, PointSet or BlockModel\n"
    "    ``(n, 2)`` or ``(n, 3)`` coordinates; z is ignored.\n"
    "polygon : array_like or Polylines\n"
    "    One ring, ``(m, 2)`` or wider with x and y first, closed implicitly;\n"
    "    or polylines, tested as `Polylines.contains`.\n\n"
    "Returns\n-------\nndarray of bool\n"
    "    By crossing count: points on the left and bottom edges of an\n"
    "    axis-aligned square are inside, those on its right and top edges\n"
    "    outside. A ring of fewer than 3 vertices holds no point.";

const char* const kPolygonDistanceDoc =
    "Plan distance from each point to the boundary of `polygon`.\n\n"
    "Parameters\n----------\n"
    "points : array_like, PointSet or BlockModel\n"
    "    ``(n, 2)`` or ``(n, 3)`` coordinates; z is ignored.\n"
    "polygon : array_like or Polylines\n"
    "    One ring of at least 2 vertices, closed implicitly; or polylines,\n"
    "    measured as `Polylines.distance`.\n"
    "signed : bool, default False\n    Negative inside, as `point_in_polygon`.\n\n"
    "Returns\n-------\nndarray of float";

}  // namespace

// Adds the domain's classes and functions in the module's order, so a new binder belongs at its
// place in that sequence and not simply at the end.
void bind_blocks(nb::module_& m) {
  bind_outline(m);
  bind_tin_functions(m);
  bind_block_ops(m);
  bind_mesh(m);
  bind_polygon_selector(m);
  bind_unfold(m);

  // Static because the lambda below captures nothing and can reach the signature only if it
  // outlives this call.
  static const Signature in_polygon = Signature("point_in_polygon")
                                          .returns("numpy.typing.NDArray[numpy.bool_]")
                                          .positional("points")
                                          .positional("polygon");
  // The order of declaration sets the indices polygon_distance reads: points 0, polygon 1, signed
  // 2. Moving a parameter here means changing those numbers too.
  static const Signature distance = Signature("polygon_distance")
                                        .returns("numpy.typing.NDArray[numpy.float64]")
                                        .positional("points")
                                        .positional("polygon")
                                        .keyword_only("signed", "False");
  // Kept in static strings so that the c_str pointers given to nb::sig below stay valid after this
  // function returns.
  static const std::string in_polygon_text = in_polygon.text();
  static const std::string distance_text = distance.text();
  add_function(
      m, "point_in_polygon",
      [](nb::args a, nb::kwargs k) { return point_in_polygon(in_polygon.bind(a, k)); },
      nb::sig(in_polygon_text.c_str()), kPointInPolygonDoc);
  add_function(
      m, "polygon_distance",
      [](nb::args a, nb::kwargs k) { return polygon_distance(distance.bind(a, k)); },
      nb::sig(distance_text.c_str()), kPolygonDistanceDoc);
  bind_assign_domain(m);
  bind_block_shell(m);
  bind_hull_functions(m);
}

}  // namespace gralven::py
