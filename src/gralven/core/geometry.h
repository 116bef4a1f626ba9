// The rotated regular grid under every block model: cell numbering, world
// placement of cells, point location and the grid that holds a point cloud.
#pragma once

#include <Eigen/Core>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

#include "gralven/core/rotation.h"
#include "gralven/util/error.h"
#include "gralven/util/result.h"

namespace gralven::core {

// A world point (x east, y north, z up) or any other triple of coordinates.
using Point3 = std::array<double, 3>;

// Whether every coordinate of p is a number other than ±inf.
inline bool all_finite(const Point3& p) {
  return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

// Cell indices along x, y and z.
using Ijk = std::array<std::uint64_t, 3>;

// Where a world point falls in a grid: its cell and the fractions of the cell
// along the grid axes, each in [0, 1).
struct Location {
  std::uint64_t cell = 0;
  Point3 fractions{};
};

struct Geometry {
  // World position of the minimum corner of cell 0 along the grid axes.
  Point3 origin{0.0, 0.0, 0.0};
  Point3 size{1.0, 1.0, 1.0};
  Ijk count{1, 1, 1};
  Rotation rotation{};

  friend bool operator==(const Geometry&, const Geometry&) = default;

  std::uint64_t cells() const { return count[0] * count[1] * count[2]; }
  double cell_volume() const { return size[0] * size[1] * size[2]; }

  // Cell number n = i + nx·(j + ny·k); no bounds check.
  std::uint64_t index(const Ijk& ijk) const {
    return ijk[0] + count[0] * (ijk[1] + count[1] * ijk[2]);
  }
  Ijk ijk(std::uint64_t n) const {
    return {n % count[0], (n / count[0]) % count[1], n / (count[0] * count[1])};
  }

  // Columns are the world directions of the grid's x, y and z axes.
  Eigen::Matrix3d frame() const { return block_frame(rotation); }

  // origin + F·((i + fx)·dx, (j + fy)·dy, (k + fz)·dz).
  Point3 point(std::uint64_t n, const Point3& fractions) const;
  // The same with the frame computed once by the caller.
  Point3 point(const Eigen::Matrix3d& frame, std::uint64_t n, const Point3& fractions) const;
  Point3 centroid(std::uint64_t n) const { return point(n, {0.5, 0.5, 0.5}); }

  // The cell holding p, or nothing when p lies outside (the far faces are
  // outside, cells being half-open) or has a NaN coordinate.
  std::optional<Location> locate(const Point3& p) const;
  std::optional<Location> locate(const Eigen::Matrix3d& frame, const Point3& p) const;

  [[nodiscard]] Result<void> validate() const;

  // Eight points spanning the grid for sizing another grid around it: the
  // corners of the corner cells, the far ones 1e-9 of a cell inside, so that
  // a grid of the same cells built around them gets no extra cell.
  std::array<Point3, 8> extent_points() const;

  // The smallest grid of cell sizes (dx, dy, dz) around `points` with a margin
  // of `buffer` on both sides along each grid axis. Without dz the grid has
  // one layer as thick as the buffered z range. `snap` puts the origin's grid
  // coordinates on multiples of a step per axis (0: no snapping).
  [[nodiscard]] static Result<Geometry> from_extents(std::span<const Point3> points, double dx,
                                                     double dy, std::optional<double> dz,
                                                     const Point3& buffer,
                                                     const Rotation& rotation,
                                                     const Point3& snap);
};

// The world point of grid-local coordinates `local` (measured from the world
// origin along the axes of `frame`), and the reverse.
inline Point3 frame_to_world(const Eigen::Matrix3d& f, const Point3& l) {
  return {f(0, 0) * l[0] + f(0, 1) * l[1] + f(0, 2) * l[2],
          f(1, 0) * l[0] + f(1, 1) * l[1] + f(1, 2) * l[2],
          f(2, 0) * l[0] + f(2, 1) * l[1] + f(2, 2) * l[2]};
}
inline Point3 world_to_frame(const Eigen::Matrix3d& f, const Point3& d) {
  return {d[0] * f(0, 0) + d[1] * f(1, 0) + d[2] * f(2, 0),
          d[0] * f(0, 1) + d[1] * f(1, 1) + d[2] * f(2, 1),
          d[0] * f(0, 2) + d[1] * f(1, 2) + d[2] * f(2, 2)};
}

}  // namespace gralven::core
