// The one rotation convention: azimuth clockwise from north, dip positive
// down, rake lifting the semi-major axis; angles in degrees.
#pragma once

#include <Eigen/Core>

namespace gralven::core {

// (azimuth, dip, rake) in degrees.
struct Rotation {
  double azimuth = 0.0;
  double dip = 0.0;
  double rake = 0.0;
  friend bool operator==(const Rotation&, const Rotation&) = default;
};

inline constexpr double kDegToRad = 0.017453292519943295;
inline constexpr double kRadToDeg = 57.29577951308232;

// Rows are the major, semi-major and minor unit vectors: R·d gives a world
// offset d's components along the three axes.
Eigen::Matrix3d rotation_matrix(double azimuth, double dip, double rake);
inline Eigen::Matrix3d rotation_matrix(const Rotation& r) {
  return rotation_matrix(r.azimuth, r.dip, r.rake);
}

// Columns are the world directions of a grid's x, y and z axes: x is the
// negated semi-major axis, y the major axis, z the minor axis.
Eigen::Matrix3d block_frame(const Rotation& r);

// Inverse of rotation_matrix for dips strictly between -90 and 90; azimuth
// and rake come back in [0, 360).
Rotation angles_from_axes(const Eigen::Vector3d& major, const Eigen::Vector3d& semi);

}  // namespace gralven::core
