// Dual universal kriging of a potential field from values and directional
// derivatives (Hermite data), with the covariance of a nested variogram and a
// constant or linear drift. Solved once; the estimate and its gradient are
// weighted sums of covariances and their derivatives.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <optional>
#include <vector>

#include "gralven/modeling/constraint.h"
#include "gralven/modeling/error.h"
#include "gralven/variogram/composite.h"

namespace gralven::modeling {

struct KrigingOptions {
  std::uint64_t degree = 1;         // 0 constant drift, otherwise linear
  double boundary_tolerance = 0.0;  // error variance of boundary rows / total sill
  double gradient_nugget = 0.0;     // error variance of derivative rows / total sill
  // Bytes the dense system may take; absent means no limit.
  std::optional<std::uint64_t> memory_budget;
};

// Covariance between the value at p and the derivative along u at q.
double cov_d(const variogram::Variogram& v, const Eigen::Matrix3d& a, const Vec3& p, const Vec3& q,
             const Vec3& u);
// Hessian of C(|h|) with respect to h, r = |h|.
Eigen::Matrix3d cov_hessian(const variogram::Variogram& v, const Eigen::Vector3d& h, double r);

class HermiteKriging {
 public:
  [[nodiscard]] static ModelResult<HermiteKriging> make(const ConstraintSet& constraints,
                                                        const variogram::Variogram& variogram,
                                                        const KrigingOptions& options);
  double value(const Vec3& p) const;
  Vec3 gradient(const Vec3& p) const;

 private:
  // The fit with these options alone: a singular system is refused without
  // saying why (bar the miss of its solve) or what to do.
  static ModelResult<HermiteKriging> fit_as_asked(const ConstraintSet& constraints,
                                                  const variogram::Variogram& variogram,
                                                  const KrigingOptions& options);

  variogram::Variogram variogram_;
  Eigen::Matrix3d a_ = Eigen::Matrix3d::Identity();
  std::vector<Vec3> value_points_;
  std::vector<double> value_weights_;
  std::vector<Vec3> derivative_points_;
  std::vector<Vec3> derivative_directions_;
  std::vector<double> derivative_weights_;
  std::vector<double> drift_;
  bool linear_ = false;
  Vec3 centre_{};
  double scale_ = 1.0;
};

}  // namespace gralven::modeling
