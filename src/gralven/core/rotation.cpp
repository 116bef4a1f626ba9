/*
 * Turns azimuth, dip and rake into an orthonormal matrix and recovers the angles from two of its
 * rows. block_frame reorders those rows into grid axes, so that zero angles give the identity.
 */
#include "gralven/core/rotation.h"

#include <algorithm>
#include <cmath>

namespace gralven::core {

Eigen::Matrix3d rotation_matrix(double azimuth, double dip, double rake) {
  const double a = azimuth * kDegToRad, d = dip * kDegToRad, r = rake * kDegToRad;
  const double sa = std::sin(a), ca = std::cos(a);
  const double sd = std::sin(d), cd = std::cos(d);
  const double sr = std::sin(r), cr = std::cos(r);
  Eigen::Matrix3d m;
  m << sa * cd, ca * cd, -sd,                                  //
      sa * sd * sr - ca * cr, ca * sd * sr + sa * cr, cd * sr,  //
      ca * sr + sa * sd * cr, ca * sd * cr - sa * sr, cd * cr;
  return m;
}

Eigen::Matrix3d block_frame(const Rotation& r) {
  const Eigen::Matrix3d m = rotation_matrix(r);
  Eigen::Matrix3d f;
  f.col(0) = -m.row(1).transpose();
  f.col(1) = m.row(0).transpose();
  f.col(2) = m.row(2).transpose();
  return f;
}

namespace {
double reduce_degrees(double x) {
  double r = std::fmod(x, 360.0);
  if (r < 0.0) r += 360.0;
  return r;
}
}  // namespace

Rotation angles_from_axes(const Eigen::Vector3d& major, const Eigen::Vector3d& semi) {
  // Rounding can leave major.z() just outside [-1, 1], where asin would give NaN.
  const double dip = std::asin(std::clamp(-major.z(), -1.0, 1.0));
  const double az = std::atan2(major.x(), major.y());
  const double sa = std::sin(az), ca = std::cos(az);
  const double sd = std::sin(dip), cd = std::cos(dip);
  // n and t are semi's components along the minor and semi-major axes at zero rake; for row 1 of
  // rotation_matrix they reduce to sin(rake) and cos(rake).
  const double n = sa * sd * semi.x() + ca * sd * semi.y() + cd * semi.z();
  const double t = sa * semi.y() - ca * semi.x();
  const double rake = std::atan2(n, t);
  return {reduce_degrees(az * kRadToDeg), dip * kRadToDeg, reduce_degrees(rake * kRadToDeg)};
}

}  // namespace gralven::core
