/*
 * Maps points between world coordinates and coordinates relative to two walls. The third
 * coordinate becomes the position between the walls, as a fraction of the thickness or a vertical
 * offset from one of them; the first two optionally become lengths along a reference wall, read
 * from a grid built when the object is created. The forward and backward maps undo each other and
 * give a row of NaN for a point they cannot place. Batch calls run them in parallel, and the saved
 * form holds the walls and settings, from which loading rebuilds the rest.
 */
#include "gralven/blocks/unfold.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "gralven/core/envelope.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"

namespace gralven::blocks {

namespace json = util::json;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr core::Point3 kNaNRow{kNaN, kNaN, kNaN};
constexpr std::string_view kTypeName = "Unfold";
// Indexed by the enum's value when writing and cast back from the index when reading, so the order
// must follow the enum, and a changed spelling would no longer match saved text.
constexpr std::array<std::string_view, 3> kModes{"proportional", "footwall", "hangingwall"};
constexpr std::array<std::string_view, 2> kReferences{"footwall", "hangingwall"};

}  // namespace

std::string_view mode_text(UnfoldMode m) { return kModes[static_cast<std::size_t>(m)]; }
std::string_view reference_text(Reference r) { return kReferences[static_cast<std::size_t>(r)]; }

ArcLength ArcLength::of(const Surface& surface) {
  const std::uint64_t g = surface.count();
  // Nodes per axis: twice the surface's count plus one, capped at 4097, and at least 2 so that n -
  // 1 is never zero. A count of 10 gives 21 nodes, 3000 gives 4097.
  const std::uint64_t n = g == 0 ? 2 : std::min<std::uint64_t>(2 * g, 4096) + 1;
  ArcLength a;
  const Aabb& b = surface.bounds();
  a.origin = {b.min[0], b.min[1]};
  a.step = {(b.max[0] - b.min[0]) / static_cast<double>(n - 1),
            (b.max[1] - b.min[1]) / static_cast<double>(n - 1)};
  a.count = {n, n};
  // Node elevations, NaN where the wall has none.
  std::vector<double> z(n * n);
  parallel::for_each(n, [&](std::size_t j) {
    if (util::interrupt_requested()) return;  // the caller discards the grid
    for (std::uint64_t i = 0; i < n; ++i)
      z[i + n * j] = surface
                         .elevation(a.origin[0] + static_cast<double>(i) * a.step[0],
                                    a.origin[1] + static_cast<double>(j) * a.step[1])
                         .value_or(kNaN);
  });
  // Length along the wall between two nodes: a step of 3 with a rise of 4 gives 5. Where either
  // elevation is missing the plain step counts, so lengths keep growing across gaps.
  auto length = [](double step, double z0, double z1) {
    return std::isnan(z0) || std::isnan(z1) ? step : std::hypot(step, z1 - z0);
  };
  a.u.assign(n * n, 0.0);
  a.v.assign(n * n, 0.0);
  const double dx = a.step[0], dy = a.step[1];
  // Running sums along x, one row per task because each node needs the one before it. Starting
  // from the origin's x makes u equal x on a level wall.
  parallel::for_each(n, [&](std::size_t j) {
    a.u[n * j] = a.origin[0];
    for (std::uint64_t i = 1; i < n; ++i) {
      a.u[i + n * j] = a.u[i - 1 + n * j] + length(dx, z[i - 1 + n * j], z[i + n * j]);
    }
  });
  // The sums along y chain through a column, so here the tasks are split by column.
  parallel::for_each(n, [&](std::size_t i) {
    a.v[i] = a.origin[1];
    for (std::uint64_t j = 1; j < n; ++j) {
      a.v[i + n * j] = a.v[i + n * (j - 1)] + length(dy, z[i + n * (j - 1)], z[i + n * j]);
    }
  });
  return a;
}

std::array<double, 2> ArcLength::at(double x, double y) const {
  // NaN would pass through the clamp and reach the integer cast, so it is turned away first.
  if (std::isnan(x) || std::isnan(y)) return {kNaN, kNaN};
  const std::uint64_t n = count[0];
  const double last = static_cast<double>(n - 1);
  const double gx = step[0] > 0.0 ? (x - origin[0]) / step[0] : 0.0;
  const double gy = step[1] > 0.0 ? (y - origin[1]) / step[1] : 0.0;
  const double cx = std::clamp(gx, 0.0, last), cy = std::clamp(gy, 0.0, last);
  // At the far edge the cell index is held one back so that i + 1 is still a node: with n = 21, cx
  // = 20 gives i = 19 and fx = 1.
  const std::uint64_t i = std::min(static_cast<std::uint64_t>(std::floor(cx)), n - 2);
  const std::uint64_t j = std::min(static_cast<std::uint64_t>(std::floor(cy)), n - 2);
  const double fx = cx - static_cast<double>(i), fy = cy - static_cast<double>(j);
  auto lerp = [&](const std::vector<double>& g) {
    return (1 - fy) * ((1 - fx) * g[i + n * j] + fx * g[i + 1 + n * j]) +
           fy * ((1 - fx) * g[i + n * (j + 1)] + fx * g[i + 1 + n * (j + 1)]);
  };
  // Beyond the grid the edge value grows by the plain plan distance, which keeps the map
  // continuous and lets the iteration in backward step outside and return.
  return {lerp(u) + (gx - cx) * step[0], lerp(v) + (gy - cy) * step[1]};
}

BlockResult<Unfold> Unfold::create(const core::Mesh& footwall, const core::Mesh& hangingwall,
                                   UnfoldMode mode, std::optional<Reference> reference,
                                   bool extrapolate) {
  auto fw = Surface::create(footwall);
  if (!fw) return std::unexpected(std::move(fw).error());
  auto hw = Surface::create(hangingwall);
  if (!hw) return std::unexpected(std::move(hw).error());
  Unfold out(*std::move(fw), *std::move(hw));
  out.footwall_wall_ = Wall::of(footwall);
  out.hangingwall_wall_ = Wall::of(hangingwall);
  if (reference) out.arc_ = ArcLength::of(*reference == Reference::Footwall ? out.fw_ : out.hw_);
  out.mode_ = mode;
  out.reference_ = reference;
  out.extrapolate_ = extrapolate;
  return out;
}

// Rebuilding the meshes puts loaded vertices and triangles through core::Mesh::create; create then
// recomputes the arc grid, which is not saved.
BlockResult<Unfold> Unfold::from_walls(Wall footwall, Wall hangingwall, UnfoldMode mode,
                                       std::optional<Reference> reference, bool extrapolate) {
  auto fw = core::Mesh::create(std::move(footwall.vertices), std::move(footwall.triangles));
  if (!fw) return std::unexpected(BlockModelError(std::move(fw).error()));
  auto hw = core::Mesh::create(std::move(hangingwall.vertices), std::move(hangingwall.triangles));
  if (!hw) return std::unexpected(BlockModelError(std::move(hw).error()));
  return create(*fw, *hw, mode, reference, extrapolate);
}

std::optional<std::pair<double, double>> Unfold::walls_at(double x, double y) const {
  const std::optional<double> fw = fw_.elevation(x, y), hw = hw_.elevation(x, y);
  if (!fw || !hw) return std::nullopt;
  // Refuses places where the hangingwall lies below the footwall. Equal elevations are refused
  // only in proportional mode, where forward would divide by a thickness of zero.
  if (*hw > *fw || (*hw == *fw && mode_ != UnfoldMode::Proportional))
    return std::pair{*fw, *hw};
  return std::nullopt;
}

core::Point3 Unfold::forward(const core::Point3& p) const {
  const auto walls = walls_at(p[0], p[1]);
  if (!walls) return kNaNRow;
  const auto [fw, hw] = *walls;
  // Relative tolerance for points moved just off a wall by rounding: at elevation 2500 it is
  // 2.5e-6. Points within it are clamped onto the wall, so a fraction stays within 0 to 1.
  const double tol = 1e-9 * std::max({1.0, std::fabs(fw), std::fabs(hw)});
  double z = p[2];
  if (!extrapolate_) {
    if (std::isnan(z) || z < fw - tol || z > hw + tol) return kNaNRow;
    z = std::min(hw, std::max(fw, z));
  }
  // With walls at 100 and 110, z = 104 gives 0.4 as a fraction, 4 from the footwall or -6 from the
  // hangingwall. Extrapolation skips the range check, so z = 112 gives a fraction of 1.2.
  const double w = mode_ == UnfoldMode::Proportional ? (z - fw) / (hw - fw)
                   : mode_ == UnfoldMode::Footwall   ? z - fw
                                                     : z - hw;
  if (arc_) {
    const auto [u, v] = arc_->at(p[0], p[1]);
    return {u, v, w};
  }
  return {p[0], p[1], w};
}

core::Point3 Unfold::backward(const core::Point3& p) const {
  double x = p[0], y = p[1];
  // Finds x and y by iteration, starting from u and v themselves: the remaining miss on each axis
  // is divided by the local slope and added.
  if (arc_) {
    const double u = p[0], v = p[1];
    const double tol_uv = 1e-10 * std::max({1.0, std::fabs(u), std::fabs(v)});
    const double hx = std::max(arc_->step[0], 1e-9), hy = std::max(arc_->step[1], 1e-9);
    bool converged = false;
    for (int step = 0; step < 100; ++step) {
      const auto [u0, v0] = arc_->at(x, y);
      const double u1 = arc_->at(x + hx, y)[0];
      const double v2 = arc_->at(x, y + hy)[1];
      double sx = (u1 - u0) / hx, sy = (v2 - v0) / hy;
      // An arc is never shorter than its plan distance, so the slope is at least 1; enforcing that
      // keeps a correction from exceeding the miss. A miss of 5 at slope 1.25 moves x by 4.
      sx = std::isnan(sx) ? 1.0 : std::max(sx, 1.0);
      sy = std::isnan(sy) ? 1.0 : std::max(sy, 1.0);
      const double dx = (u - u0) / sx, dy = (v - v0) / sy;
      if (!std::isfinite(dx) || !std::isfinite(dy)) break;
      x += dx;
      y += dy;
      // Convergence is judged by the size of the last move. Without it after 100 passes, or once a
      // move is not finite, the point gets a NaN row.
      if (std::max(std::fabs(dx), std::fabs(dy)) <= tol_uv) {
        converged = true;
        break;
      }
    }
    if (!converged) return kNaNRow;
  }
  const auto walls = walls_at(x, y);
  if (!walls) return kNaNRow;
  const auto [fw, hw] = *walls;
  const double w = p[2];
  double z = mode_ == UnfoldMode::Proportional ? fw + w * (hw - fw)
             : mode_ == UnfoldMode::Footwall   ? fw + w
                                               : hw + w;
  // Uses the same tolerance and clamp as forward, so a point that forward placed on a wall is not
  // lost to rounding on the way back.
  if (!extrapolate_) {
    const double tol = 1e-9 * std::max({1.0, std::fabs(fw), std::fabs(hw)});
    if (std::isnan(z) || z < fw - tol || z > hw + tol) return kNaNRow;
    z = std::min(hw, std::max(fw, z));
  }
  return {x, y, z};
}

namespace {

// out rows of three from map(points[i]), in parallel; an interrupted call
// leaves rows unset.
template <class Map>
void map_rows(std::span<const core::Point3> points, std::span<double> out, Map map) {
  // Only whole rows that fit are written: 10 points into 20 values fill 6 rows and leave the last
  // 2 values untouched.
  const std::size_t n = std::min(points.size(), out.size() / 3);
  parallel::for_range(n, 256, [&](std::size_t begin, std::size_t end) {
    if (util::interrupt_requested()) return;
    for (std::size_t i = begin; i < end; ++i) {
      const core::Point3 p = map(points[i]);
      out[3 * i] = p[0];
      out[3 * i + 1] = p[1];
      out[3 * i + 2] = p[2];
    }
  });
}

}  // namespace

void Unfold::transform_into(std::span<const core::Point3> points, std::span<double> xyz) const {
  map_rows(points, xyz, [this](const core::Point3& p) { return forward(p); });
}

void Unfold::inverse_into(std::span<const core::Point3> points, std::span<double> xyz) const {
  map_rows(points, xyz, [this](const core::Point3& p) { return backward(p); });
}

std::vector<core::Point3> Unfold::transform(std::span<const core::Point3> points) const {
  std::vector<core::Point3> out(points.size());
  transform_into(points, std::span<double>(out.data()->data(), 3 * out.size()));
  return out;
}

std::vector<core::Point3> Unfold::inverse(std::span<const core::Point3> points) const {
  std::vector<core::Point3> out(points.size());
  inverse_into(points, std::span<double>(out.data()->data(), 3 * out.size()));
  return out;
}

// --- saved form --------------------------------------------------------------------

namespace {

void write_wall(json::Writer& w, const Wall& wall) {
  w.begin_object().field("vertices", wall.vertices).field("triangles", wall.triangles).end_object();
}

json::Expected<void> read_wall(const json::Value& v, Wall& wall) {
  return json::record(v, "Wall")
      .required("vertices", wall.vertices)
      .required("triangles", wall.triangles)
      .read();
}

// Holds the members as decoded, before from_walls has checked the walls as meshes.
struct Unchecked {
  UnfoldMode mode = UnfoldMode::Proportional;
  bool extrapolate = false;
  std::optional<Reference> reference;
  Wall footwall, hangingwall;
};

json::Expected<void> read_unchecked(const json::Value& v, Unchecked& out) {
  using Absent = json::RecordReader::Absent;
  return json::record(v, "Unfold")
      .field("mode", Absent::Required,
             [&](const json::Value& x) -> json::Expected<void> {
               auto i = json::read_unit_variant(x, kModes);
               if (!i) return std::unexpected(std::move(i).error());
               out.mode = static_cast<UnfoldMode>(*i);
               return {};
             })
      .required("extrapolate", out.extrapolate)
      .field("reference", Absent::Optional,
             [&](const json::Value& x) -> json::Expected<void> {
               // A null and an absent member both mean no reference, so u and v stay x and y;
               // write_json writes the null.
               if (x.is_null()) {
                 out.reference.reset();
                 return {};
               }
               auto i = json::read_unit_variant(x, kReferences);
               if (!i) return std::unexpected(std::move(i).error());
               out.reference = static_cast<Reference>(*i);
               return {};
             })
      .field("footwall", Absent::Required,
             [&](const json::Value& x) { return read_wall(x, out.footwall); })
      .field("hangingwall", Absent::Required,
             [&](const json::Value& x) { return read_wall(x, out.hangingwall); })
      .object_only()
      .read();
}

}  // namespace

void write_json(json::Writer& w, const Unfold& u) {
  w.begin_object().key("mode").string(mode_text(u.mode()));
  w.key("extrapolate").boolean(u.extrapolate());
  w.key("reference");
  if (u.reference()) {
    w.string(reference_text(*u.reference()));
  } else {
    w.null();
  }
  w.key("footwall");
  write_wall(w, u.footwall());
  w.key("hangingwall");
  write_wall(w, u.hangingwall());
  w.end_object();
}

std::string to_json(const Unfold& u) {
  // The fields always form an object, so the envelope cannot fail.
  return *core::persist::save(kTypeName, u);
}

// Loads in three stages and stops at the first failure: the envelope, the members, then the walls.
// Each error is reduced to its text, so the result does not keep the kind of the original error.
BlockResult<Unfold> unfold_from_json(std::string_view text) {
  auto members = core::persist::open(kTypeName, text);
  if (!members) return std::unexpected(BlockModelError::message(members.error().message()));
  Unchecked u;
  if (auto r = read_unchecked(*members, u); !r)
    return std::unexpected(BlockModelError::message(r.error().message()));
  auto built = Unfold::from_walls(std::move(u.footwall), std::move(u.hangingwall), u.mode,
                                  u.reference, u.extrapolate);
  if (!built) return std::unexpected(BlockModelError::message(built.error().display()));
  return built;
}

}  // namespace gralven::blocks
