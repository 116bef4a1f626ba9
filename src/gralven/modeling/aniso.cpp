/*
 * Builds the axis frame once the angles pass their own validation; a failure there comes back as a
 * parameter error.
 */
#include "gralven/modeling/aniso.h"

#include "gralven/core/rotation.h"

namespace gralven::modeling {

ModelResult<AnisoTransform> AnisoTransform::make(const variogram::Angles& angles) {
  if (auto ok = angles.validate(); !ok)
    return std::unexpected(ModelError::parameter(ok.error().message()));
  AnisoTransform t;
  t.rotation_ = core::rotation_matrix(angles.azimuth, angles.dip, angles.rake);
  t.ranges_ = {angles.major, angles.semi, angles.minor};
  t.m_ = t.rotation_;
  // Rows are the axes, so one range along an axis maps to 1.
  for (int k = 0; k < 3; ++k) t.m_.row(k) /= t.ranges_[k];
  return t;
}

}  // namespace gralven::modeling
