// The dense radial-basis-function interpolant: one global Hermite-Birkhoff
// system over every value and derivative row of a constraint set, with a
// constant or linear drift, solved once; then the field and its gradient at
// any world point.
#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gralven/modeling/aniso.h"
#include "gralven/modeling/constraint.h"
#include "gralven/modeling/error.h"
#include "gralven/variogram/aniso.h"

namespace gralven::modeling {

enum class Kernel : std::uint8_t {
  Biharmonic,   // φ(r) = r
  Triharmonic,  // φ(r) = r³
  ThinPlate,    // φ(r) = r² ln r
};

// "biharmonic", "triharmonic", "thin-plate"; exact match only.
std::optional<Kernel> kernel_from(std::string_view text);
std::string_view kernel_text(Kernel kernel);

struct RbfOptions {
  std::optional<variogram::Angles> anisotropy;
  // Rows per local system of the partitioned field; 0 one dense system;
  // absent lets the row count decide.
  std::optional<std::uint64_t> patch;
  std::uint64_t degree = 1;  // 0 constant drift, otherwise linear
  double smoothing = 0.0;           // ridge of sample rows, relative to the value scale
  double boundary_tolerance = 0.0;  // ridge of boundary rows
  double gradient_nugget = 0.0;     // ridge of derivative rows
  Kernel kernel = Kernel::Biharmonic;
  // A linear drift only along the axes the rows resolve: a local system
  // around one hole then needs no far rows to determine its drift across
  // the hole. The partition of unity's last resort.
  bool resolved_drift = false;
  // Further smoothing of single value rows, by position, on top of their
  // kind's: the partition of unity relaxes samples beside a step too steep
  // for the kernel to honour exactly. Empty for none.
  std::vector<double> row_smoothing;
  // Bytes one dense system may take; absent means no limit.
  std::optional<std::uint64_t> memory_budget;
  // The unit of the points' coordinates, for the distances messages give;
  // empty when unknown.
  std::string length_unit;
};

// Population standard deviation, or 1 when it is not positive or there are
// no values.
double value_scale(std::span<const double> values);

// Mean of the points of a then b and the largest absolute coordinate
// deviation from it (1 when not positive).
std::pair<Vec3, double> normalization(std::span<const Vec3> a, std::span<const Vec3> b);

// Refuses a dense system of `rows` rows whose matrix would not fit in
// `budget` bytes, with `advice` on what to do instead.
[[nodiscard]] ModelResult<void> check_dense_memory(std::size_t rows,
                                                   std::optional<std::uint64_t> budget,
                                                   std::string_view advice);

class Rbf {
 public:
  [[nodiscard]] static ModelResult<Rbf> fit_constraints(const ConstraintSet& constraints,
                                                        const RbfOptions& options);

  double value(const Vec3& p) const;
  // World units: field units per unit of world length.
  Vec3 gradient(const Vec3& p) const;

  std::size_t rows() const { return value_weights_.size() + derivative_centres_.size(); }

  // The field (1 - t)·this + t·other, for another fit of the same rows with
  // the same options but for their ridges: same centres, frame and drift,
  // so the coefficients mix as the fields do.
  Rbf mixed_with(const Rbf& other, double t) const;

  // How surely the solve holds its rows whatever the rounding: 1 where
  // rounding its coefficients to double leaves them far within the miss a
  // solve is refused for, falling smoothly to 0 before the rounding of
  // another processor, or of the last digit of an input, may decide whether
  // it passes (see kHeldSure).
  double held() const { return held_; }

 private:
  Vec3 normalized(const Vec3& p) const;

  std::optional<AnisoTransform> transform_;
  Vec3 centre_{};
  double scale_ = 1.0;
  // The value rows' centres by coordinate: every x, then every y, then
  // every z, as the sums over them read them.
  std::vector<double> value_centres_;
  std::vector<double> value_weights_;
  std::vector<Vec3> derivative_centres_;
  std::vector<Vec3> derivative_directions_;
  std::vector<double> derivative_weights_;
  std::vector<double> drift_;
  Eigen::Matrix3d direction_matrix_ = Eigen::Matrix3d::Identity();
  bool linear_ = false;
  Kernel kernel_ = Kernel::Biharmonic;
  double held_ = 1.0;
};

}  // namespace gralven::modeling
