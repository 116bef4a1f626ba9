#include "gralven/core/geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace gralven::core {

namespace {

// Minimum and maximum that keep the number when one side is NaN.
double min_skip_nan(double a, double b) { return std::isnan(a) ? b : (std::isnan(b) ? a : std::min(a, b)); }
double max_skip_nan(double a, double b) { return std::isnan(a) ? b : (std::isnan(b) ? a : std::max(a, b)); }

// A cell count from a fractional candidate: ceiling, at least 1, at most 1e12.
std::uint64_t count_from(double candidate) {
  double c = std::ceil(candidate);
  if (!(c >= 1.0)) c = 1.0;
  if (c > 1e12) c = 1e12;
  return static_cast<std::uint64_t>(c);
}

}  // namespace

Point3 Geometry::point(std::uint64_t n, const Point3& fractions) const {
  return point(frame(), n, fractions);
}

Point3 Geometry::point(const Eigen::Matrix3d& f, std::uint64_t n, const Point3& fr) const {
  const Ijk c = ijk(n);
  const Point3 local{(static_cast<double>(c[0]) + fr[0]) * size[0],
                     (static_cast<double>(c[1]) + fr[1]) * size[1],
                     (static_cast<double>(c[2]) + fr[2]) * size[2]};
  const Point3 w = frame_to_world(f, local);
  return {origin[0] + w[0], origin[1] + w[1], origin[2] + w[2]};
}

std::optional<Location> Geometry::locate(const Point3& p) const { return locate(frame(), p); }

std::optional<Location> Geometry::locate(const Eigen::Matrix3d& f, const Point3& p) const {
  const Point3 d{p[0] - origin[0], p[1] - origin[1], p[2] - origin[2]};
  const Point3 local = world_to_frame(f, d);
  Location loc;
  std::uint64_t idx[3];
  for (int a = 0; a < 3; ++a) {
    const double u = local[a] / size[a];
    const double i = std::floor(u);
    // The negated test also rejects NaN.
    if (!(i >= 0.0) || !(i < static_cast<double>(count[a]))) return std::nullopt;
    idx[a] = static_cast<std::uint64_t>(i);
    loc.fractions[a] = u - i;
  }
  loc.cell = index({idx[0], idx[1], idx[2]});
  return loc;
}

std::array<Point3, 8> Geometry::extent_points() const {
  const Eigen::Matrix3d f = frame();
  std::array<Point3, 8> out;
  for (int v = 0; v < 8; ++v) {
    Ijk c;
    Point3 fr;
    for (int a = 0; a < 3; ++a) {
      const bool far = (v >> a) & 1;
      c[a] = far ? count[a] - 1 : 0;
      fr[a] = far ? 0.999999999 : 0.0;
    }
    out[v] = point(f, index(c), fr);
  }
  return out;
}

Result<void> Geometry::validate() const {
  for (double s : size)
    if (!std::isfinite(s) || !(s > 0.0)) return std::unexpected(Error::geometry("cell sizes must be positive"));
  for (std::uint64_t c : count)
    if (c == 0) return std::unexpected(Error::geometry("cell counts must be positive"));
  // The extent comes before the origin: an origin placed from the far
  // corner of a grid too large is not finite either, and the extent is the
  // cause.
  static constexpr const char* kAxis[3] = {"x", "y", "z"};
  Point3 extent;
  for (int a = 0; a < 3; ++a) {
    extent[a] = size[a] * static_cast<double>(count[a]);
    if (!std::isfinite(extent[a]))
      return std::unexpected(Error::geometry(std::string("the extent along ") + kAxis[a] +
                                             " (cell size times count) is beyond the largest number; "
                                             "use fewer or smaller cells"));
  }
  if (!all_finite(origin) || !std::isfinite(rotation.azimuth) || !std::isfinite(rotation.dip) ||
      !std::isfinite(rotation.rake))
    return std::unexpected(Error::geometry("origin and rotation must be finite"));
  // Cell numbers are 64-bit; a grid with more cells cannot be numbered.
  if (count[1] > UINT64_MAX / count[0] || count[2] > UINT64_MAX / (count[0] * count[1]))
    return std::unexpected(Error::geometry("too many cells"));
  // Every point of the grid lies within |origin| + |frame|·extent of zero
  // along each world axis. Readers, writers and the cell arithmetic reach
  // the same points by other sums, rounded otherwise, so the bound keeps a
  // little in hand: what is accepted here stays finite however it is summed.
  const Eigen::Matrix3d f = frame();
  Point3 reach;
  for (int w = 0; w < 3; ++w) {
    reach[w] = std::fabs(origin[w]);
    for (int a = 0; a < 3; ++a) reach[w] += std::fabs(f(w, a)) * extent[a];
    if (!std::isfinite(reach[w] * (1.0 + 1e-6)))
      return std::unexpected(Error::geometry(std::string("the grid's coordinates along ") + kAxis[w] +
                                             " reach beyond the largest number; move the origin or make "
                                             "the grid smaller"));
  }
  // Neighbouring cells must lie at different coordinates: a step along a
  // grid axis has to move some world coordinate by some 256 of its
  // roundings (2^-44 of the coordinate's reach, and 256 of the smallest
  // numbers near zero, where roundings stop shrinking), so that every sum
  // that places a cell (centres, corners, nodes read back from files) still
  // tells it from the next one. A single cell along an axis has no
  // neighbour there.
  constexpr double kLeast = 0x1p8 * std::numeric_limits<double>::denorm_min();
  for (int a = 0; a < 3; ++a) {
    if (count[a] < 2) continue;
    bool apart = false;
    for (int w = 0; w < 3 && !apart; ++w) {
      const double step = std::fabs(f(w, a)) * size[a];
      apart = step >= kLeast && step >= reach[w] * 0x1p-44;
    }
    if (!apart)
      return std::unexpected(Error::geometry(std::string("the cells along ") + kAxis[a] +
                                             " are too small to be told apart at the grid's coordinates; "
                                             "make them larger or move the origin nearer to zero"));
  }
  return {};
}

Result<Geometry> Geometry::from_extents(std::span<const Point3> points, double dx, double dy,
                                        std::optional<double> dz, const Point3& buffer,
                                        const Rotation& rotation, const Point3& snap) {
  if (points.empty()) return std::unexpected(Error::geometry("no points to size the grid from"));
  for (const Point3& p : points)
    if (!all_finite(p)) return std::unexpected(Error::geometry("points must be finite"));
  for (int a = 0; a < 3; ++a)
    if (!std::isfinite(buffer[a]) || buffer[a] < 0.0 || !std::isfinite(snap[a]) || snap[a] < 0.0)
      return std::unexpected(Error::geometry("buffer and snap must be non-negative"));

  // A rotation that is not finite makes the frame NaN; validation below
  // reports it, so nothing here depends on the frame being sound.
  const Eigen::Matrix3d f = block_frame(rotation);
  const bool unrotated = rotation.azimuth == 0.0 && rotation.dip == 0.0 && rotation.rake == 0.0;

  Point3 mn, mx;
  mn.fill(std::numeric_limits<double>::quiet_NaN());
  mx = mn;
  for (const Point3& p : points) {
    const Point3 q = world_to_frame(f, p);
    for (int a = 0; a < 3; ++a) {
      mn[a] = min_skip_nan(mn[a], q[a]);
      mx[a] = max_skip_nan(mx[a], q[a]);
    }
  }
  Point3 high;
  for (int a = 0; a < 3; ++a) high[a] = mx[a] + buffer[a];

  // Rotated projections round, so the low edges get a small margin that
  // keeps the lowest point from landing just below the origin. Along x and y
  // (and z when dz is given) it stays a tenth of the 1e-9-of-a-cell inset of
  // the far extent points of another grid: a grid rebuilt around a grid of
  // the same cells then gets no extra cell. Where rounding still puts a point
  // below the origin, that axis takes the full margin.
  const Point3 cell{dx, dy, dz ? *dz : std::numeric_limits<double>::quiet_NaN()};
  std::array<bool, 3> full{false, false, false};
  auto low_edges = [&] {
    Point3 low;
    for (int a = 0; a < 3; ++a) {
      low[a] = mn[a] - buffer[a];
      if (!unrotated) {
        double guard = (std::max(std::fabs(low[a]), std::fabs(high[a])) + 1.0) * 1e-9;
        if (guard > buffer[a]) {
          if (!full[a] && std::isfinite(cell[a]) && cell[a] > 0.0)
            guard = std::min(guard, 1e-10 * cell[a]);
          low[a] -= guard;
        }
      }
      if (snap[a] > 0.0) low[a] = std::floor(low[a] / snap[a]) * snap[a];
    }
    return low;
  };
  auto place = [&](const Point3& low) -> Result<Geometry> {
    double size_z;
    if (dz) {
      size_z = *dz;
    } else {
      const double span = high[2] - low[2];
      size_z = span > 0.0 ? span * 1.000000001 : 1.0;
    }
    Geometry g;
    g.origin = frame_to_world(f, low);
    g.size = {dx, dy, size_z};
    g.count = {1, 1, 1};
    g.rotation = rotation;
    GRALVEN_TRY(g.validate());
    return g;
  };

  Point3 low = low_edges();
  GRALVEN_ASSIGN_OR_RETURN(Geometry g, place(low));
  if (!unrotated) {
    bool again = false;
    for (const Point3& p : points) {
      const Point3& o = g.origin;
      const Point3 r = world_to_frame(f, {p[0] - o[0], p[1] - o[1], p[2] - o[2]});
      for (int a = 0; a < 3; ++a)
        if (r[a] < 0.0 && !full[a]) full[a] = again = true;
    }
    if (again) {
      low = low_edges();
      GRALVEN_ASSIGN_OR_RETURN(g, place(low));
    }
  }
  const Point3 o = g.origin;

  Point3 candidate;
  for (int a = 0; a < 3; ++a) candidate[a] = (high[a] - low[a]) / g.size[a] * 0.999999999;
  for (const Point3& p : points) {
    const Point3 r = world_to_frame(f, {p[0] - o[0], p[1] - o[1], p[2] - o[2]});
    for (int a = 0; a < 3; ++a)
      candidate[a] = max_skip_nan(candidate[a], std::floor(r[a] / g.size[a]) + 1.0);
  }
  g.count = {count_from(candidate[0]), count_from(candidate[1]), dz ? count_from(candidate[2]) : 1};
  const double total = static_cast<double>(g.count[0]) * static_cast<double>(g.count[1]) *
                       static_cast<double>(g.count[2]);
  if (total > 1e12) return std::unexpected(Error::geometry("too many cells for the extents"));
  for (const Point3& p : points)
    if (!g.locate(f, p)) return std::unexpected(Error::geometry("points fall outside the grid"));
  return g;
}

}  // namespace gralven::core
