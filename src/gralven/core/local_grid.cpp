/*
 * Fits and applies a plan similarity (scale, rotation, shift) with a separate z shift, between
 * local and projected coordinates. Points, lines, meshes and block models take the same path: the
 * coordinate system is checked against the direction, the coordinates go through map, the results
 * are checked for overflow, and the new coordinate system is set last. Fitting and mapping share
 * one sign convention for the rotation, so the two must change together.
 */
#include "gralven/core/local_grid.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "gralven/core/crs.h"
#include "gralven/core/finite.h"
#include "gralven/util/result.h"

namespace gralven::core {

namespace {

// Reduces degrees to [0, 360) by the floating-point remainder.
double wrap_degrees(double x) {
  double r = std::fmod(x, 360.0);
  // fmod keeps the sign of x: -90 stays -90 and becomes 270 here.
  if (r < 0.0) r += 360.0;
  return r;
}

constexpr Overflow kMapped{"mapped coordinates", "the grid carries these points beyond the largest number"};
constexpr Overflow kMappedSizes{"mapped cell sizes",
                                 "the grid's scale makes them larger than the largest number"};
constexpr Overflow kResiduals{"residuals",
                              "the projected points lie beyond the largest number from the mapped local ones"};

}  // namespace

Result<LocalGrid> LocalGrid::create(double scale, double rotation, std::array<double, 2> shift,
                                    double z_shift, std::optional<std::string> crs) {
  // The members are filled in declaration order and checked before the caller sees the grid.
  LocalGrid g{scale, rotation, shift, z_shift, std::move(crs)};
  GRALVEN_TRY(g.validate());
  return g;
}

Result<void> LocalGrid::validate() const {
  // A scale of zero or below has no inverse and would fold or mirror the plan.
  if (!std::isfinite(scale) || !(scale > 0.0))
    return std::unexpected(Error::geometry("scale must be positive"));
  if (!std::isfinite(rotation) || !std::isfinite(shift[0]) || !std::isfinite(shift[1]) ||
      !std::isfinite(z_shift))
    return std::unexpected(Error::geometry("rotation, shift and z_shift must be finite"));
  return {};
}

// Least-squares fit of X = a·x - b·y + shift[0], Y = b·x + a·y + shift[1] over the control points.
// Heights take no part in a and b, yet must be finite even when z is false.
Result<LocalGrid> LocalGrid::fit(std::span<const Point3> local, std::span<const Point3> projected,
                                 bool z, std::optional<std::string> crs) {
  if (local.size() != projected.size())
    return std::unexpected(Error::row_count(local.size(), projected.size()));
  for (auto list : {local, projected})
    for (const Point3& p : list)
      if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
        return std::unexpected(Error::geometry("control points must be finite"));
  const std::size_t n = local.size();
  Point3 ml{0, 0, 0}, mp{0, 0, 0};
  for (std::size_t i = 0; i < n; ++i)
    for (int a = 0; a < 3; ++a) {
      ml[a] += local[i][a];
      mp[a] += projected[i][a];
    }
  for (int a = 0; a < 3; ++a) {
    // Empty lists give NaN means here; the n < 2 test below refuses them.
    ml[a] /= static_cast<double>(n);
    mp[a] /= static_cast<double>(n);
  }
  // With offsets from the means the shift drops out, leaving a = A / D and b = B / D. Local (0,0),
  // (1,0) against projected (0,0), (0,2) give A = 0, B = 1, D = 0.5, hence a = 0, b = 2 and a
  // scale of 2.
  double A = 0, B = 0, D = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = local[i][0] - ml[0], dy = local[i][1] - ml[1];
    const double dX = projected[i][0] - mp[0], dY = projected[i][1] - mp[1];
    A += dx * dX + dy * dY;
    B += dx * dY - dy * dX;
    D += dx * dx + dy * dy;
  }
  if (n < 2 || D == 0.0)
    return std::unexpected(
        Error::geometry("need at least two control points at distinct local positions"));
  const double a = A / D, b = B / D;
  LocalGrid g;
  g.scale = std::hypot(a, b);
  // Projected points that do not spread with the local ones give no usable
  // (invertible) transform.
  if (!(g.scale > 0.0) || !std::isfinite(g.scale))
    return std::unexpected(
        Error::geometry("control points give a scale of 0; the projected points must spread like the local ones"));
  // The minus sign matches map, which negates the rotation again. In the example atan2(2, 0) is 90
  // degrees, stored as 270.
  g.rotation = wrap_degrees(std::atan2(b, a) * (-57.29577951308232));
  // Sends the local mean exactly onto the projected mean, up to rounding.
  g.shift = {mp[0] - (a * ml[0] - b * ml[1]), mp[1] - (a * ml[1] + b * ml[0])};
  g.z_shift = z ? mp[2] - ml[2] : 0.0;
  // Control points far out on opposite sides give a shift no grid can hold.
  if (!std::isfinite(g.shift[0]) || !std::isfinite(g.shift[1]) || !std::isfinite(g.z_shift))
    return std::unexpected(
        Error::geometry("control points give a shift beyond the largest number; move them nearer to zero"));
  g.crs = std::move(crs);
  return g;
}

// Heights are only shifted, never scaled. Overflow is not tested here; callers follow with
// check_mapped.
Point3 LocalGrid::map(const Point3& v, bool forward) const {
  const double phi = -rotation * 0.017453292519943295;
  const double p = scale * std::cos(phi), q = scale * std::sin(phi);
  if (forward)
    return {(v[0] * p + shift[0]) - v[1] * q, v[1] * p + (v[0] * q + shift[1]), v[2] + z_shift};
  const double dX = v[0] - shift[0], dY = v[1] - shift[1];
  // d is the squared scale, as cos² + sin² = 1. Dividing the turned-back offsets by it undoes both
  // the scaling in p and q and that of the forward map; a positive scale keeps it from being zero
  // by definition.
  const double d = q * q + p * p;
  return {(p * dX + q * dY) / d, (p * dY - q * dX) / d, v[2] - z_shift};
}

Result<void> LocalGrid::check_mapped(const Point3& from, const Point3& to) {
  return check_finite_result(from, to, kPlanAxes, kMapped);
}

Result<void> LocalGrid::check_mapped(std::span<const Point3> from, std::span<const Point3> to) {
  return check_finite_result(from, to, kPlanAxes, kMapped);
}

Result<void> LocalGrid::check(const std::optional<std::string>& data_crs, bool forward) const {
  // With either system unknown there is nothing to compare, and the data passes.
  if (!data_crs || !crs) return {};
  // Keys are compared instead of the raw text. Forward input must not already be in the grid's
  // projected system; inverse input must be in it.
  const bool same = crs::crs_key(*data_crs) == crs::crs_key(*crs);
  if (forward && same)
    return std::unexpected(Error::geometry("the coordinates are already in " + *crs));
  if (!forward && !same)
    return std::unexpected(Error::geometry("the coordinates are in " + *data_crs + ", not " + *crs));
  return {};
}

Result<PointSet> LocalGrid::points(const PointSet& points, bool forward) const {
  GRALVEN_TRY(check(points.crs(), forward));
  PointSet out = points.map_coords([&](const Point3& p) { return map(p, forward); });
  GRALVEN_TRY(check_mapped(points.coords(), out.coords()));
  out.set_crs(result_crs(forward));
  return out;
}

Result<Polylines> LocalGrid::polylines(const Polylines& lines, bool forward) const {
  GRALVEN_TRY(check(lines.crs(), forward));
  Polylines out = lines.map_coords([&](const Point3& p) { return map(p, forward); });
  GRALVEN_TRY(check_mapped(lines.vertices(), out.vertices()));
  out.set_crs(result_crs(forward));
  return out;
}

Result<Mesh> LocalGrid::mesh(const Mesh& mesh, bool forward) const {
  GRALVEN_TRY(check(mesh.crs(), forward));
  Mesh out = mesh.map_vertices([&](const Point3& p) { return map(p, forward); });
  GRALVEN_TRY(check_mapped(mesh.vertices(), out.vertices()));
  out.set_crs(result_crs(forward));
  return out;
}

Result<BlockModel> LocalGrid::block_model(const BlockModel& model, bool forward) const {
  GRALVEN_TRY(check(model.crs(), forward));
  Geometry g = model.geometry();
  // Below, scaling touches only the x and y cell sizes, which is right only while those axes lie
  // in plan. A tilted grid would need its z size and angles changed too.
  if ((g.rotation.dip != 0.0 || g.rotation.rake != 0.0) && std::fabs(scale - 1.0) > 1e-12)
    return std::unexpected(
        Error::geometry("a dipping or raked block model needs a local grid of scale 1"));
  const Point3 origin = map(g.origin, forward);
  GRALVEN_TRY(check_mapped(g.origin, origin));
  g.origin = origin;
  const double factor = forward ? scale : 1.0 / scale;
  // With scale 2, cells of 10 become 20 forward and 5 in reverse; the z size stays.
  for (int a = 0; a < 2; ++a) g.size[a] *= factor;
  // Tested before validate, which would report an infinite size as "cell sizes must be positive".
  GRALVEN_TRY(check_finite_result(model.geometry().size, g.size, kOwnAxis, kMappedSizes));
  // The grid's turn adds to the azimuth forward and is taken off in reverse: 350 plus 20 wraps to
  // 10.
  g.rotation.azimuth = wrap_degrees((forward ? rotation : -rotation) + g.rotation.azimuth);
  // A model valid before the move can fail here, for instance when the new origin is so far out
  // that neighbouring cells round together.
  GRALVEN_TRY(g.validate());
  BlockModel out = model;
  // The layout and attributes stay; only the placement of the grid changes.
  if (const auto* m = std::get_if<Masked>(&model.layout())) {
    // Cell counts are unchanged, so the stored cell numbers still name the same cells.
    GRALVEN_ASSIGN_OR_RETURN(out, BlockModel::masked(g, m->index, model.attributes()));
  } else if (const auto* s = std::get_if<Subblocked>(&model.layout())) {
    GRALVEN_ASSIGN_OR_RETURN(out, BlockModel::subblocked(g, s->parent, s->extents, s->subgrid,
                                                         model.attributes()));
  } else {
    GRALVEN_ASSIGN_OR_RETURN(out, BlockModel::regular(g, model.attributes()));
  }
  // The factories above take neither unit nor coordinate system, so both are set afterwards.
  out.set_length_unit(model.length_unit());
  out.set_crs(result_crs(forward));
  return out;
}

// Projected minus mapped, point by point; extra points in the longer list are ignored.
Result<std::vector<Point3>> LocalGrid::residuals(std::span<const Point3> local,
                                                 std::span<const Point3> projected) const {
  const std::size_t n = std::min(local.size(), projected.size());
  std::vector<Point3> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Point3 f = map(local[i], true);
    GRALVEN_TRY(check_mapped(local[i], f));
    const Point3& p = projected[i];
    out[i] = {p[0] - f[0], p[1] - f[1], p[2] - f[2]};
    std::array<bool, 3> sources{};
    // Two finite numbers can still differ by more than a double holds, as 1e308 and -1e308 do.
    // Only that case is refused; a NaN in projected passes through to the residual.
    for (int a = 0; a < 3; ++a) sources[a] = std::isfinite(p[a]) && std::isfinite(f[a]);
    GRALVEN_TRY(check_finite_result(sources, out[i], kResiduals));
  }
  return out;
}

void write_json(util::json::Writer& w, const LocalGrid& g) {
  w.begin_object()
      .field("scale", g.scale)
      .field("rotation", g.rotation)
      .field("shift", g.shift)
      .field("z_shift", g.z_shift)
      .field("crs", g.crs)
      .end_object();
}

// Reads the members without testing their ranges; from_json adds that. A missing crs is accepted.
util::json::Expected<void> read_json(const util::json::Value& v, LocalGrid& g) {
  return util::json::record(v, "LocalGrid")
      .required("scale", g.scale)
      .required("rotation", g.rotation)
      .required("shift", g.shift)
      .required("z_shift", g.z_shift)
      .optional("crs", g.crs)
      .read();
}

std::string LocalGrid::to_json() const { return util::json::to_text(*this); }

// A failed check is turned into a JsonError, so callers handle one error type. The std::get relies
// on validate failing only with geometry errors; another kind would make it throw.
util::json::Expected<LocalGrid> LocalGrid::from_json(std::string_view text) {
  auto g = util::json::read_text<LocalGrid>(text);
  if (!g) return g;
  // Saved text is outside input: it gets the constructor's checks.
  if (auto ok = g->validate(); !ok)
    return std::unexpected(util::json::JsonError(
        std::get<Error::InvalidGeometry>(ok.error().value()).message));
  return g;
}

}  // namespace gralven::core
