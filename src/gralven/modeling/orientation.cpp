/*
 * Converts plane and lineation angles to unit vectors with x east, y north and z up, returning a
 * parameter error for angles it cannot use.
 */
#include "gralven/modeling/orientation.h"

#include <cmath>
#include <string>

#include "gralven/util/result.h"

#include "gralven/util/text.h"

namespace gralven::modeling {

namespace {

// NaN and values outside [0, 90] fail; -0 is 0.
bool in_quadrant(double a) { return a >= 0.0 && a <= 90.0; }

}  // namespace

// A dip of 30 towards 90 gives about (0.5, 0, 0.87). A flat plane gives (0, 0, 1) whatever its
// direction, which must still be finite.
ModelResult<Vec3> Plane::normal() const {
  if (!in_quadrant(dip))
    return std::unexpected(ModelError::parameter("dip must be between 0 and 90 degrees, got " +
                                                 util::message_number(dip)));
  if (!std::isfinite(dip_direction))
    return std::unexpected(ModelError::parameter("dip direction must be a finite angle"));
  const double d = dip * kDegree, a = dip_direction * kDegree;
  return Vec3{std::sin(d) * std::sin(a), std::sin(d) * std::cos(a), std::cos(d)};
}

ModelResult<Vec3> Lineation::direction() const {
  if (!in_quadrant(plunge))
    return std::unexpected(ModelError::parameter("plunge must be between 0 and 90 degrees, got " +
                                                 util::message_number(plunge)));
  // Any finite azimuth will do, as sine and cosine repeat: 450 acts as 90. A plunge of 30 towards
  // 0 gives about (0, 0.87, -0.5).
  if (!std::isfinite(trend))
    return std::unexpected(ModelError::parameter("trend must be a finite angle"));
  const double p = plunge * kDegree, t = trend * kDegree;
  return Vec3{std::sin(t) * std::cos(p), std::cos(t) * std::cos(p), -std::sin(p)};
}

}  // namespace gralven::modeling
