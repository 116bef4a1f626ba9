// Structural readings as vectors: the upward normal of a plane given by dip
// and dip direction, and the downward direction of a lineation given by
// plunge and trend. Angles in degrees, azimuths clockwise from north.
#pragma once

#include <array>

#include "gralven/modeling/error.h"

namespace gralven::modeling {

using Vec3 = std::array<double, 3>;

inline constexpr double kDegree = 0.017453292519943295;

struct Plane {
  double dip = 0.0;
  double dip_direction = 0.0;
  // (sin dip·sin dd, sin dip·cos dd, cos dip).
  [[nodiscard]] ModelResult<Vec3> normal() const;
};

struct Lineation {
  double plunge = 0.0;
  double trend = 0.0;
  // (sin t·cos p, cos t·cos p, −sin p).
  [[nodiscard]] ModelResult<Vec3> direction() const;
};

}  // namespace gralven::modeling
