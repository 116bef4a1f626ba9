// The normalised frame shared by the dense and partitioned RBF fields, and
// the drift span and its note, which every engine with a linear drift checks.
#pragma once

#include <Eigen/Core>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// The derivative directions of `constraints` in the normalised space of
// `frame`, where the drift lives.
std::vector<Vec3> mapped_directions(const Frame& frame, const ConstraintSet& constraints);

// Whether value points and derivative directions determine a linear drift.
// A linear function that vanishes at every point and has zero slope along
// every direction exists unless the points' spread and the directions
// together span all three axes: the points of one straight hole lie on a
// line, and a drift across that line is then free.
class DriftSpan {
 public:
  // Points are accumulated relative to `origin`, which should lie near them.
  explicit DriftSpan(const Vec3& origin) : origin_(origin) {}
  void add_point(const Vec3& p);
  // A derivative direction, weighed as a spread of `length` along it.
  void add_direction(const Vec3& u, double length);
  // How many axes the spread resolves, 0 to 3: those whose spread exceeds
  // `tolerance` of the largest.
  int rank(double tolerance) const;

  // The span of a whole constraint set: its value points, and its
  // derivative directions at unit length (the frame the drift lives in).
  static DriftSpan of(std::span<const Vec3> points, std::span<const Vec3> directions);

 private:
  Vec3 origin_;
  double count_ = 0.0;
  Eigen::Vector3d sum_ = Eigen::Vector3d::Zero();
  Eigen::Matrix3d squares_ = Eigen::Matrix3d::Zero();
  Eigen::Matrix3d directions_ = Eigen::Matrix3d::Zero();
};

// Spreads, relative to the largest, below which an axis counts as
// unresolved. Rounding leaves collinear or coplanar points a spread of
// about 1e-8 of the largest off their line or plane (the square root of the
// unit roundoff, as the spread is found from sums of squares), and no survey
// bends a hole by as little as kDriftDegenerate: below it the drift is
// undetermined and the system singular. A patch whose rows bend by less
// than kDriftSlight of their spread has a drift block too near singular to
// fit beside close samples, and takes in points that resolve it.
inline constexpr double kDriftDegenerate = 1e-6;
inline constexpr double kDriftSlight = 1e-3;

// The note of rows that leave a linear drift undetermined (`drift_rank`, their
// DriftSpan rank, below 3): what the drift lacks, and `constant_drift`, the
// options that fit a constant drift instead, when there are such.
std::string drift_note(int drift_rank, bool orientations, std::string_view constant_drift);

// The note of a singular RBF system: the option that regularises it, or
// what the drift needs. `drift_rank` is the DriftSpan rank of the rows
// (3 when the drift is constant); `smoothed` and `nugget` say whether those
// ridges were already given.
std::string singular_note(std::size_t values, std::size_t derivatives, bool linear, bool biharmonic,
                          int drift_rank, bool smoothed, bool nugget);

}  // namespace gralven::modeling::detail
