// The normalised frame shared by the dense and partitioned RBF fields.
#pragma once

#include <Eigen/Core>
#include <optional>
#include <vector>

#include "gralven/modeling/aniso.h"
#include "gralven/modeling/constraint.h"
#include "gralven/variogram/aniso.h"

namespace gralven::modeling::detail {

struct Frame {
  std::optional<AnisoTransform> transform;
  std::vector<Vec3> mapped_values, mapped_derivatives;  // through the transform
  std::vector<Vec3> values, derivatives;                // then normalised
  Vec3 centre{};
  double scale = 1.0;
  Eigen::Matrix3d direction_matrix;  // world vectors to normalised space
};

// Maps every constraint point through the anisotropy (when given) and
// normalises the result into [-1, 1]³.
[[nodiscard]] ModelResult<Frame> frame_of(const ConstraintSet& constraints,
                                          const std::optional<variogram::Angles>& anisotropy);

}  // namespace gralven::modeling::detail
