// planned_drillholes and snap_to_surface: a drilling programme over a
// body of targets, and holes moved onto a surface.
#include "py/drillholes/database_internal.h"

#include <arrow/api.h>
#include "py/bind/nb.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "py/bind/args.h"
#include "py/bind/routines.h"
#include "py/core/block_model.h"
#include "py/core/containers.h"
#include "py/bind/error.h"
#include "gralven/blocks/distance.h"
#include "gralven/core/block_model.h"
#include "gralven/core/mesh.h"
#include "gralven/core/points.h"
#include "gralven/drillholes/runs.h"
#include "gralven/util/arrow.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/text.h"
#include "py/bind/interrupt.h"
#include "py/core/mesh.h"
#include "py/bind/module.h"
#include "py/core/table.h"
#include "py/core/units.h"

namespace gralven::py {

namespace dh = gralven::drillholes;
using namespace drillhole_tables;

namespace {

// ------------------------------------------------------------------ planned holes

struct PlanParams {
  // Spacings share the unit of the target coordinates. The 0.0 default is no usable spacing:
  // planned_holes refuses it, so a caller has to set both.
  double spacing_along = 0.0;
  double spacing_across = 0.0;
  // Moves the grid along its own rotated axes, not along x and y; the values go to dh::grid_start
  // together with the projected targets.
  double offset_along = 0.0;
  double offset_across = 0.0;
  double rotation = 0.0;  // azimuth of the along axis
  // Direction the holes run towards, in degrees clockwise from north: its sine goes to x and its
  // cosine to y. It is independent of `rotation`, which turns just the collar grid.
  double azimuth = 0.0;
  // Degrees below the horizontal, so the default of 90 drills straight down.
  double dip = 90.0;
};

// The nearest integer, halves away from zero; NaN gives 0 and values beyond
// the range saturate.
std::int64_t node_index(double v) {
  // NaN has to leave first: it fails both range comparisons below, and casting it to an integer is
  // undefined behaviour.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // 2^63 is exact as a double, while the largest int64, 2^63 - 1, is not and would round up to it.
  // Hence the test is >= here; a cast of 2^63 itself would be undefined.
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // -2^63 does fit an int64, so this side uses a strict comparison and lets that value through to
  // the cast.
  if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// Straight holes on a collar grid over the targets, each from its collar
// (at `top`, or slid up its own line onto the surface) down to `bottom`.
dh::DrillholeResult<std::vector<std::pair<std::string, dh::Path>>> planned_holes(
    std::span<const core::Point3> targets, const PlanParams& p, const blocks::Surface* surface,
    double top, double bottom) {
  using E = dh::DrillholeError;
  // Each test is written as "not (finite and positive)", so that NaN and infinity are refused
  // along with zero and negatives. The spacings are divisors when targets are turned into grid
  // nodes.
  if (!(std::isfinite(p.spacing_along) && p.spacing_along > 0.0) ||
      !(std::isfinite(p.spacing_across) && p.spacing_across > 0.0))
    return std::unexpected(E::invalid_collar("spacing must be positive"));
  // A dip of 0 would make sin_dip zero, and both `h` and the hole length divide by it. The negated
  // form refuses NaN as well.
  if (!(p.dip > 0.0 && p.dip <= 90.0))
    return std::unexpected(E::invalid_collar("dip must be in (0, 90]"));
  // The spacings and the dip are settled above; this covers the remaining inputs. A NaN that got
  // through would not fail later but turn into node 0 in node_index and plan a hole there.
  bool finite = std::isfinite(p.offset_along) && std::isfinite(p.offset_across) &&
                std::isfinite(top) && std::isfinite(bottom) && std::isfinite(p.rotation) &&
                std::isfinite(p.azimuth);
  // Target heights count too, because z decides how far a target is shifted back to the collar
  // level. A target without a finite height therefore fails the whole call.
  for (const auto& t : targets)
    finite = finite && std::isfinite(t[0]) && std::isfinite(t[1]) && std::isfinite(t[2]);
  if (!finite) return std::unexpected(E::invalid_collar("targets, angles and offset must be finite"));

  // Pi / 180, the factor from degrees to radians.
  constexpr double rad = 0.017453292519943295;
  const double rot = p.rotation * rad, az = p.azimuth * rad, dip = p.dip * rad;
  const double sin_rot = std::sin(rot), cos_rot = std::cos(rot);
  const double sin_az = std::sin(az), cos_az = std::cos(az);
  const double sin_dip = std::sin(dip), cos_dip = std::cos(dip);
  // Horizontal run per unit of vertical drop, the cotangent of the dip. At dip 45 it is 1, at dip
  // 60 about 0.577, and at dip 90 it is zero but for rounding.
  const double h = cos_dip / sin_dip;

  // Grid coordinates of the collar each target asks for. They are kept for all targets first,
  // because the grid origin is derived from the whole set before a single node can be numbered.
  std::vector<double> along(targets.size()), across(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto& [x, y, z] = targets[i];
    // Follows the hole direction back up from the target to the level `top`. With top 100, a
    // target at z 0, dip 45 and azimuth 90, the collar lies 100 west of the target, so that the
    // hole meets it.
    const double fx = x - (top - z) * h * sin_az;
    const double fy = y - (top - z) * h * cos_az;
    // The along axis is the unit vector (sin, cos) of the rotation and the across axis lies 90
    // degrees clockwise from it. At rotation 0 along is north and across is east.
    along[i] = fx * sin_rot + fy * cos_rot;
    across[i] = fx * cos_rot - fy * sin_rot;
  }
  // Position of node 0 on each axis. The same two origins turn coordinates into node numbers and
  // node numbers back into coordinates, so both steps have to use these values.
  const double along0 = dh::grid_start(along, p.offset_along);
  const double across0 = dh::grid_start(across, p.offset_across);

  // The set merges targets that fall on one node into one hole. Its order, across first and then
  // along, is also the order in which the holes are numbered.
  std::set<std::pair<std::int64_t, std::int64_t>> nodes;  // (across, along)
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // A target takes its nearest node, not the one below it: with spacing 50, a target 70 from the
    // origin gives 1.4 and node 1, while one at 75 gives 1.5 and node 2.
    nodes.emplace(node_index((across[i] - across0) / p.spacing_across),
                  node_index((along[i] - along0) / p.spacing_along));
  }

  std::vector<std::pair<std::string, dh::Path>> holes;
  for (const auto& [ic, ia] : nodes) {
    // Back from node numbers to grid coordinates, so collars stand on the exact grid and not at
    // the shifted targets that selected them.
    const double a = along0 + static_cast<double>(ia) * p.spacing_along;
    const double c = across0 + static_cast<double>(ic) * p.spacing_across;
    // Undoes the rotation above. The matrix with rows (sin, cos) and (cos, -sin) is its own
    // inverse, which is why the same pattern of terms appears in both directions.
    const double X = a * sin_rot + c * cos_rot;
    const double Y = a * cos_rot - c * sin_rot;
    // Collar without topography, and also the one that remains where the surface has no elevation
    // at this node.
    core::Point3 collar{X, Y, top};
    if (surface) {
      if (const std::optional<double> e0 = surface->elevation(X, Y)) {
        // First guess, straight above or below the node. It stays the collar when the search below
        // runs off the surface or does not settle within its 500 rounds.
        collar = {X, Y, *e0};
        double z = *e0;
        // Searches for the point where the hole's own line meets the surface: take the line's plan
        // position at height z, read the surface there and use that elevation as the next z. For a
        // vertical hole the position hardly moves, so it settles at once.
        for (int k = 0; k < 500; ++k) {
          // Above `top` the line lies behind the node, against the azimuth. With dip 45, azimuth
          // 90, top 100 and a flat surface at 120, the collar moves 20 west and the first round
          // already agrees.
          const double mx = X - (z - top) * h * sin_az;
          const double my = Y - (z - top) * h * cos_az;
          const std::optional<double> e = surface->elevation(mx, my);
          if (!e) break;
          // Settled once the surface under the line is within 1e-9 of the height the position was
          // computed for. Position and height are then taken from the same round and stay on the
          // hole's line.
          if (std::abs(*e - z) < 1e-9) {
            collar = {mx, my, z};
            break;
          }
          z = *e;
        }
      }
    }
    // Length down the hole, not vertical depth: a drop of 100 at dip 30 takes a hole of 200.
    const double length = (collar[2] - bottom) / sin_dip;
    // Drops a hole whose collar lies at or below the bottom of the targets. Numbers are drawn from
    // the holes kept so far, so a dropped node leaves no gap in the names.
    if (!(length > 0.0)) continue;
    std::string number = std::to_string(holes.size() + 1);
    // Pads to four digits: hole 7 becomes P0007. From 10000 on the number keeps its full width.
    if (number.size() < 4) number.insert(0, 4 - number.size(), '0');
    // Two stations of depth, x, y and z describe the hole, because it is straight. The length
    // splits into a horizontal part by cos_dip and a vertical part by sin_dip, which brings the
    // end to `bottom`.
    dh::Path path{{0.0, collar[0], collar[1], collar[2]},
                  {length, collar[0] + length * cos_dip * sin_az,
                   collar[1] + length * cos_dip * cos_az, collar[2] - length * sin_dip}};
    holes.emplace_back("P" + number, std::move(path));
  }
  return holes;
}

// A number, or a pair of numbers when `pair_too`; nothing for anything else.
std::optional<std::array<double, 2>> number_pair(nb::handle value) {
  // A single number serves for both axes, in the order along, across.
  if (is_real(value)) {
    const double v = to_float(value, "spacing");
    return std::array<double, 2>{v, v};
  }
  if (!is_sequence(value)) {
    // Objects that are not plain reals but support number conversion get a try as well, and count
    // as one spacing for both axes.
    if (PyNumber_Check(value.ptr())) {
      try {
        const double v = to_float(value, "spacing");
        return std::array<double, 2>{v, v};
      } catch (const nb::python_error& e) {
        // Type and value errors just mean that this is not a number, and the caller then reports
        // the argument. Other Python exceptions, such as a keyboard interrupt, have to pass
        // through.
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
      }
    }
    return std::nullopt;
  }
  const std::vector<nb::object> items = sequence_list(value);
  if (items.size() != 2) return std::nullopt;
  std::array<double, 2> out{};
  for (std::size_t i = 0; i < 2; ++i) {
    // A text item such as "50" is refused here before to_float gets to see it.
    if (PyUnicode_Check(items[i].ptr())) return std::nullopt;
    try {
      out[i] = to_float(items[i], "spacing");
    } catch (const nb::python_error& e) {
      // The same sorting of exceptions as for a single number: a failed conversion gives nothing,
      // other exceptions travel on.
      if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
      return std::nullopt;
    }
  }
  return out;
}

// Takes exactly two numbers, along and then across. Unlike the spacing, a single number is not
// spread over both axes.
std::array<double, 2> offset_arg(nb::handle value) {
  const std::vector<nb::object> items = sequence_arg(value, "offset", "tuple[float, float]");
  if (items.size() != 2) not_instance(value, "tuple[float, float]", "offset");
  return {to_float(items[0], "offset"), to_float(items[1], "offset")};
}

// Reads the arguments by their position in the signature built in bind_planned (0 targets, 1
// spacing, up to 6 offset), finds the vertical range of the targets, lets planned_holes lay out
// the holes and packs them as Drillholes with one interval each.
nb::object planned(const Bound& b) {
  const nb::handle spacing_arg = b[1];
  // The fallbacks here and below are the values that take effect; the signature in bind_planned
  // repeats them as text, so a change has to be made in both places.
  const double rotation =
      b.given(2) ? processing("rotation", [&] { return to_float(b[2], "rotation"); }) : 0.0;
  const double azimuth =
      b.given(3) ? processing("azimuth", [&] { return to_float(b[3], "azimuth"); }) : 0.0;
  const double dip = b.given(4) ? processing("dip", [&] { return to_float(b[4], "dip"); }) : 90.0;
  const nb::handle topography = b.get(5, nb::none());
  const PyMesh* topo = nullptr;
  if (!topography.is_none()) {
    topo = py_mesh_of(topography);
    if (!topo) not_instance(topography, "Mesh | None", "topography");
  }
  const std::array<double, 2> offset =
      b.given(6) ? processing("offset", [&] { return offset_arg(b[6]); })
                 : std::array<double, 2>{0.0, 0.0};

  // The type of the spacing is settled here, while its sign and finiteness are left to
  // planned_holes.
  const std::optional<std::array<double, 2>> spacing = number_pair(spacing_arg);
  if (!spacing) invalid("spacing must be a number or (along, across)");

  // These points choose the grid nodes. The vertical range of the holes is worked out separately
  // below, since a block model reaches beyond the points that stand for its blocks.
  const std::vector<core::Point3> targets = coords_arg(b, 0);
  // Starting from opposite infinities lets the first height replace both. `any` tells whether that
  // happened, so the infinities do not reach planned_holes as a range.
  double top = -std::numeric_limits<double>::infinity();
  double bottom = std::numeric_limits<double>::infinity();
  bool any = false;
  const auto take = [&](double z) {
    // NaN heights are passed over here, but planned_holes still refuses a target that has one.
    if (std::isnan(z)) return;
    any = true;
    top = std::max(top, z);
    bottom = std::min(bottom, z);
  };
  // A block model is drilled from its highest block corner to its lowest one. Other targets use
  // the heights of the points themselves.
  if (const core::BlockModel* model = block_model_of(b[0])) {
    for (const auto& corners : model->corners())
      for (const auto& c : corners) take(c[2]);
  } else {
    for (const auto& t : targets) take(t[2]);
  }
  if (!any) invalid("targets are empty");

  std::optional<blocks::Surface> surface;
  // The surface is held in this function because planned_holes receives just a pointer to it, and
  // the collars are looked up in it again afterwards.
  if (topo) surface = unwrap(blocks::Surface::create(topo->mesh));

  PlanParams params;
  params.spacing_along = (*spacing)[0];
  params.spacing_across = (*spacing)[1];
  params.offset_along = offset[0];
  params.offset_across = offset[1];
  params.rotation = rotation;
  params.azimuth = azimuth;
  params.dip = dip;
  auto holes = unwrap(planned_holes(targets, params, surface ? &*surface : nullptr, top, bottom));

  // A collar moved onto the topography has an elevation at its final position, so those without
  // one are the collars left at the targets' top. Nodes dropped for lack of length are not
  // counted.
  if (surface) {
    std::size_t off = 0;
    for (const auto& [name, path] : holes)
      if (!surface->elevation(path.front().x, path.front().y)) ++off;
    if (off > 0) {
      const std::string message = std::to_string(off) +
                                  " collars lie off the topography and stay at the targets' top";
      warn(message);
    }
  }
  // Happens for instance with targets of a single height and no topography: top equals bottom,
  // each length is 0 and planned_holes drops every node.
  if (holes.empty())
    invalid("no hole reaches below its collar; targets need height or topography above them");

  std::vector<std::string> names;
  std::vector<double> from_col, to_col;
  PyDrillholes out;
  out.hole = "HOLE_ID";
  // The name and the final depth are copied out before the path is moved away, so this order
  // matters.
  for (auto& [name, path] : holes) {
    names.push_back(name);
    from_col.push_back(0.0);
    to_col.push_back(path.back().depth);
    out.paths.emplace(name, std::move(path));
  }
  const auto rows = static_cast<std::int64_t>(names.size());
  auto schema = arrow::schema({arrow::field("HOLE_ID", arrow::utf8(), false),
                               arrow::field("FROM", arrow::float64(), false),
                               arrow::field("TO", arrow::float64(), false)});
  // One row per hole. The three columns are filled together in the loop above and hold no nulls,
  // which is why their fields are declared not nullable.
  BatchPtr table = arrow::RecordBatch::Make(
      schema, rows,
      {util::make_utf8(names), util::make_float64(std::move(from_col), false),
       util::make_float64(std::move(to_col), false)});
  out.intervals = IntervalTable{std::move(table), "HOLE_ID", "FROM", "TO", nullptr};
  out.length_unit = length_unit(std::nullopt);
  return wrap_drillholes(std::move(out));
}

const char* const kPlannedDoc =
    "A drilling programme over a body of targets as a new Drillholes.\n\n"
    "Straight holes on a regular collar grid, rotated by `rotation` (azimuth\n"
    "of the along axis) and shifted by `offset` (along, across), each running\n"
    "at `azimuth` and `dip` from its collar down to the bottom of the targets.\n"
    "Collars sit at the targets' top, or on `topography` (a Mesh) where it\n"
    "covers them; collars off the topography stay at the top with a warning.\n\n"
    "Parameters\n----------\n"
    "targets : BlockModel, PointSet or array (n, 2) or (n, 3)\n"
    "spacing : float or (float, float)\n    Collar spacing, or (along, across).\n"
    "rotation, azimuth : float\n    Degrees clockwise from north.\n"
    "dip : float, default 90\n    Degrees below horizontal, in (0, 90].\n"
    "topography : Mesh, optional\n"
    "offset : (float, float)\n    Shift of the grid origin (along, across).\n\n"
    "Returns\n-------\nDrillholes\n"
    "    Holes P0001, P0002, ... with one interval (\"FROM\" 0, \"TO\" the hole\n"
    "    length) each.";

// ------------------------------------------------------------------ snapping

// The surface mesh of a one-layer regular or masked model: a vertex at each
// block centre with an elevation, two triangles per square of four.
blocks::BlockResult<core::Mesh> block_surface(const core::BlockModel& model,
                                             std::span<const std::optional<double>> elevations) {
  const core::Geometry& g = model.geometry();
  const auto* masked = std::get_if<core::Masked>(&model.layout());
  // The surface has one elevation for each plan position, so more than one layer in z or blocks
  // split into sub-blocks cannot be used.
  if (std::holds_alternative<core::Subblocked>(model.layout()) || g.count[2] != 1)
    return std::unexpected(blocks::BlockModelError::invalid_mesh(
        "needs a regular or masked 2D block model"));
  // Marks a grid cell that has no vertex. The size test that follows keeps real vertex numbers
  // below it, so a number cannot be mistaken for the mark.
  constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
  if (elevations.size() != model.rows() || elevations.size() > std::uint64_t{none} - 1)
    return std::unexpected(blocks::BlockModelError::invalid_mesh("one elevation per block"));
  const std::uint64_t nx = g.count[0], ny = g.count[1];
  // Sized for the full grid, even for a masked model, so that the neighbours of a cell can be
  // found by arithmetic.
  std::vector<std::uint32_t> vertex(nx * ny, none);
  std::vector<core::Point3> vertices;
  for (std::size_t r = 0; r < elevations.size(); ++r) {
    // A block without elevation adds no vertex; its cell keeps the mark and leaves an opening in
    // the surface.
    if (!elevations[r]) continue;
    // The rows of a masked model are packed and need its index to find their grid cell; in a
    // regular model the row number is the cell number.
    const std::uint64_t cell = masked ? masked->index[r] : r;
    core::Point3 c = g.centroid(cell);
    c[2] = *elevations[r];
    vertex[cell] = static_cast<std::uint32_t>(vertices.size());
    vertices.push_back(c);
  }
  std::vector<core::Triangle> triangles;
  // A model one block wide forms no squares. The test also keeps the loops from running when
  // either count is 0 or 1.
  if (nx > 1 && ny > 1) {
    for (std::uint64_t j = 0; j + 1 < ny; ++j) {
      for (std::uint64_t i = 0; i + 1 < nx; ++i) {
        std::uint32_t c[4];
        std::size_t n = 0;
        // Walks the square around its edge and not row by row: with nx 3 the first square gives
        // cells 0, 1, 4, 3. Missing corners are skipped without disturbing that order.
        for (std::uint64_t cell : {i + nx * j, i + 1 + nx * j, i + 1 + nx * (j + 1), i + nx * (j + 1)})
          if (vertex[cell] != none) c[n++] = vertex[cell];
        // Both triangles share the diagonal from c[0] to c[2] and so cover the square without
        // overlap. This relies on the corners coming in ring order.
        if (n == 4) {
          triangles.push_back({c[0], c[1], c[2]});
          triangles.push_back({c[0], c[2], c[3]});
        } else if (n == 3) {
          // With one corner missing the other three still give a triangle. With two or more
          // missing the square stays open.
          triangles.push_back({c[0], c[1], c[2]});
        }
      }
    }
  }
  auto mesh = core::Mesh::create(std::move(vertices), std::move(triangles));
  if (!mesh) return std::unexpected(blocks::BlockModelError(std::move(mesh).error()));
  return *std::move(mesh);
}

// Makes a surface from either kind of input, moves the path of each hole it covers and returns the
// new database together with a report of one row per hole.
nb::object snap(const Bound& b) {
  const PyDrillholes* d = drillholes_of(b[0]);
  if (!d) not_instance(b[0], "Drillholes", "drillholes");
  const nb::handle surface_arg = b[1];
  const std::optional<std::string> column = optional_name(b[2], "column");
  // Compares the coordinate systems before any surface is built, as elevations looked up in
  // another system would belong to other places.
  units::check_crs(view(d->crs), surface_arg, {"drill holes", "the surface"});

  std::optional<blocks::Surface> surface;
  if (const PyMesh* mesh = py_mesh_of(surface_arg)) {
    surface = unwrap(blocks::Surface::create(mesh->mesh));
  } else if (const core::BlockModel* model = block_model_of(surface_arg)) {
    if (!column) invalid("a block model surface needs column=");
    const std::vector<double> values =
        floats(py::column(surface_arg, nb::str(column->data(), column->size()), "column"),
               "column");
    std::vector<std::optional<double>> elevations(values.size());
    // A NaN in the column becomes an empty elevation, which block_surface treats as a block
    // without a vertex.
    for (std::size_t i = 0; i < values.size(); ++i)
      if (!std::isnan(values[i])) elevations[i] = values[i];
    const core::Mesh mesh = unwrap(block_surface(*model, elevations));
    surface = unwrap(blocks::Surface::create(mesh));
  } else {
    invalid("surface must be a Mesh or a 2D BlockModel");
  }

  // All but the paths is carried over unchanged. The intervals refer to depths down the hole, and
  // a vertical move leaves those as they are.
  PyDrillholes out;
  out.hole = d->hole;
  out.intervals = d->intervals;
  out.length_unit = d->length_unit;
  out.crs = d->crs;
  out.keys = d->keys;
  // `ids`, `before`, `after` and `shifts` become the columns of the report. Both branches below
  // add one entry to each, or the columns would no longer match.
  std::vector<std::string> ids, off;
  std::vector<std::optional<double>> before, after, shifts;
  for (const auto& [id, path] : d->paths) {
    ids.push_back(id);
    std::optional<double> elevation;
    // A hole with an empty path has no collar to look up, so it takes the branch for holes off the
    // surface and its heights are reported as null.
    if (!path.empty()) elevation = surface->elevation(path.front().x, path.front().y);
    if (elevation) {
      auto [moved, shift] = dh::snap_collar(path, *elevation);
      before.push_back(path.front().z);
      after.push_back(moved.front().z);
      shifts.push_back(shift);
      // Holes are inserted in the order in which the source holds them, so the end is the natural
      // hint for each insertion.
      out.paths.emplace_hint(out.paths.end(), id, std::move(moved));
    } else {
      off.push_back(id);
      const std::optional<double> z =
          path.empty() ? std::nullopt : std::optional<double>(path.front().z);
      // Before and after are equal because the hole stays put. The shift is null and not 0, which
      // tells it apart from a hole that was already on the surface.
      before.push_back(z);
      after.push_back(z);
      shifts.push_back(std::nullopt);
      out.paths.emplace_hint(out.paths.end(), id, path);
    }
  }
  if (!off.empty()) {
    std::string message = std::to_string(off.size()) +
                          " holes lie off the surface and keep their elevation: ";
    for (std::size_t i = 0; i < off.size(); ++i) {
      if (i) message += ", ";
      message += off[i];
    }
    warn(message);
  }
  const auto rows = static_cast<std::int64_t>(ids.size());
  BatchPtr report = make_batch({{"hole", util::make_utf8(ids)},
                                {"z_before", util::make_float64_nullable(before)},
                                {"z_after", util::make_float64_nullable(after)},
                                {"shift", util::make_float64_nullable(shifts)}},
                               rows);
  return nb::make_tuple(wrap_drillholes(std::move(out)), wrap_table(std::move(report)));
}

const char* const kSnapDoc =
    "Moves every hole vertically so that its collar lies on a surface.\n\n"
    "The whole path of a hole moves with its collar; depths, x and y stay.\n"
    "Holes the surface does not cover keep their elevation and are named in a\n"
    "warning.\n\n"
    "Parameters\n----------\n"
    "drillholes : Drillholes\n"
    "surface : Mesh or BlockModel\n"
    "    A triangle mesh (the highest elevation counts where it overlaps itself\n"
    "    in plan), or a one-layer regular or masked block model whose block\n"
    "    centres, lifted to `column`, make the surface.\n"
    "column : str, optional\n    Elevation column of a block-model surface.\n\n"
    "Returns\n-------\n(Drillholes, Table)\n"
    "    The snapped database and a report: hole, z_before, z_after, shift.";


}  // namespace

void bind_planned(nb::module_& m) {
  // The order of the parameters fixes the positions by which planned() reads them, so a new one
  // belongs at the end unless those positions are changed too. Being static, the signature can be
  // used by the lambda without a capture.
  static const Signature planned_sig = Signature("planned_drillholes")
                                           .positional("targets")
                                           .positional("spacing")
                                           .keyword_only("rotation", "0.0")
                                           .keyword_only("azimuth", "0.0")
                                           .keyword_only("dip", "90.0")
                                           .keyword_only("topography", "None")
                                           .keyword_only("offset", "(0.0, 0.0)")
                                           .returns("Drillholes");
  add_function(
      m, "planned_drillholes",
      [](nb::args a, nb::kwargs k) { return planned(planned_sig.bind(a, k)); },
      nb::sig(planned_sig.text().c_str()), kPlannedDoc);
  // snap() reads these by position: 0 drillholes, 1 surface, 2 column.
  static const Signature snap_sig = Signature("snap_to_surface")
                                        .positional("drillholes")
                                        .positional("surface")
                                        .keyword_only("column", "None")
                                        .returns("tuple[Drillholes, Table]");
  add_function(
      m, "snap_to_surface", [](nb::args a, nb::kwargs k) { return snap(snap_sig.bind(a, k)); },
      nb::sig(snap_sig.text().c_str()), kSnapDoc);
}

}  // namespace gralven::py
