// The anisotropic frame of the RBF and Gaussian-process engines: world points
// rotated onto the major, semi-major and minor axes and divided by the
// ranges along them.
#pragma once

#include <Eigen/Core>
#include <array>

#include "gralven/modeling/error.h"
#include "gralven/variogram/aniso.h"

namespace gralven::modeling {

class AnisoTransform {
 public:
  // Checks the ranges as a variogram anisotropy does.
  [[nodiscard]] static ModelResult<AnisoTransform> make(const variogram::Angles& angles);

  // u_k = (row k of R · p) / range_k.
  std::array<double, 3> apply(const std::array<double, 3>& p) const {
    std::array<double, 3> u;
    for (int k = 0; k < 3; ++k)
      u[k] = (m_(k, 0) * p[0] + m_(k, 1) * p[1] + m_(k, 2) * p[2]);
    return u;
  }
  // diag(1/ranges)·R.
  const Eigen::Matrix3d& matrix() const { return m_; }
  const Eigen::Matrix3d& rotation() const { return rotation_; }
  const std::array<double, 3>& ranges() const { return ranges_; }

 private:
  Eigen::Matrix3d rotation_;
  Eigen::Matrix3d m_;
  std::array<double, 3> ranges_{};
};

}  // namespace gralven::modeling
