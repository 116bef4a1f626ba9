// The normalised frame shared by the dense and partitioned RBF fields, the
// drift span and its note, which every engine with a linear drift checks,
// and the trial of a way on from a refused fit, which the RBF and kriging
// engines share.
#pragma once

#include <Eigen/Core>
#include <cmath>
#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gralven/modeling/aniso.h"
#include "gralven/modeling/constraint.h"
#include "gralven/modeling/error.h"
#include "gralven/modeling/rbf.h"
#include "gralven/util/interrupt.h"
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

// The matrix that takes mapped points of `frame` back to world coordinates.
Eigen::Matrix3d unmapping(const Frame& frame);

// A point of the global normalised frame back in world coordinates, with
// `unmap` the frame's unmapping.
inline Vec3 world_point(const Frame& frame, const Eigen::Matrix3d& unmap, const Vec3& y) {
  const Eigen::Vector3d q =
      unmap * Eigen::Vector3d(y[0] * frame.scale + frame.centre[0],
                              y[1] * frame.scale + frame.centre[1],
                              y[2] * frame.scale + frame.centre[2]);
  return {q[0], q[1], q[2]};
}

inline Vec3 world_point(const Frame& frame, const Vec3& y) {
  return world_point(frame, unmapping(frame), y);
}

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
  // `tolerance` of the largest (or of the cap, when lower).
  int rank(double tolerance) const;
  // The largest spread.
  double largest() const;
  // Judges the spreads against at most `largest` (none when not positive):
  // a point far off the rows then resolves the axis it lies along without
  // leaving the axes the rows resolve unresolved beside its lever.
  void cap(double largest);

  // The axes the spread resolves at `tolerance`, about the points' mean.
  struct Axes {
    Vec3 mean{};
    std::vector<Eigen::Vector3d> resolved;  // unit vectors
    // The sine of the angle between p − mean and the span of the resolved
    // axes: 1 with none resolved, 0 at the mean.
    double off(const Vec3& p) const;
  };
  Axes axes(double tolerance) const;

  // The principal axes of the spread about the points' mean, least spread
  // first, and along each the summed squares of the directions' components.
  struct Principal {
    Vec3 mean{};
    Eigen::Matrix3d axes = Eigen::Matrix3d::Identity();  // unit columns
    Eigen::Vector3d directions = Eigen::Vector3d::Zero();
  };
  Principal principal() const;
  // The directions' summed outer products, each at its length.
  const Eigen::Matrix3d& direction_squares() const { return directions_; }

  // The span of a whole constraint set: its value points, and its
  // derivative directions at unit length (the frame the drift lives in).
  static DriftSpan of(std::span<const Vec3> points, std::span<const Vec3> directions);

 private:
  // The spread about the points' mean, directions included.
  Eigen::Matrix3d spread() const;

  Vec3 origin_;
  double count_ = 0.0;
  Eigen::Vector3d sum_ = Eigen::Vector3d::Zero();
  Eigen::Matrix3d squares_ = Eigen::Matrix3d::Zero();
  Eigen::Matrix3d directions_ = Eigen::Matrix3d::Zero();
  double ceiling_ = INFINITY;
};

// Whether a fit carries a linear drift: every kernel but the biharmonic
// does, as do orientations (`derivatives` rows) and degree 1.
inline bool linear_drift(const RbfOptions& options, std::size_t derivatives) {
  return derivatives > 0 || options.kernel != Kernel::Biharmonic || options.degree != 0;
}

// Spreads, relative to the largest, below which an axis counts as
// unresolved. Across a line or plane a linear drift is fixed by the points'
// spread off it alone, and beside the data the field grows as that spread
// shrinks: 50 m off a line of 200 m, fields of data valued in [-1, 1] reach
// about 1e5 at a spread of 1e-6 and 1e4 at 1e-5, solved alike in double and
// extended precision (rounding leaves its mark only below 1e-7). Survey
// noise leaves the points of a straight hole up to about 3e-6 of its length
// off its line, while the least bent of real curved holes leave it by 2e-4
// and more: below kDriftDegenerate the points lie on their line or plane,
// and a drift across it is undetermined. A patch whose rows bend by less
// than kDriftSlight of their spread has a drift block too near singular to
// fit beside close samples, and takes in points that resolve it.
inline constexpr double kDriftDegenerate = 1e-5;
inline constexpr double kDriftSlight = 1e-3;

// The note of rows that leave a linear drift undetermined (`drift_rank`, their
// DriftSpan rank, below 3): what the drift lacks, and `constant_drift`, the
// options that fit a constant drift instead, when there are such.
std::string drift_note(int drift_rank, bool orientations, std::string_view constant_drift);

// Refuses derivative rows under a kernel that is not differentiable. Checked
// before anything else such a fit could refuse (a repeated orientation, an
// undetermined drift), since no other change lets that kernel take them.
[[nodiscard]] ModelResult<void> check_kernel(Kernel kernel, std::size_t derivatives);

// The message of every singular RBF system; the note says why.
inline constexpr const char* kRbfNotInvertible = "RBF system not invertible";
// The message of an RBF solve that passed the pivots yet misses its rows by
// more than a sound one may; the note gives the miss.
inline constexpr const char* kRbfMissed = "RBF solve missed its constraints";

// The note of a singular system: what the drift lacks, or the repeated
// orientations to drop. `drift_rank` is the DriftSpan rank of the rows (3
// when the drift is constant); `nugget` says whether a gradient ridge was
// given, which then needs raising. Empty when neither applies: the caller
// adds what it found (the miss, the rows, a way on it has tried).
std::string singular_note(std::size_t derivatives, bool linear, int drift_rank, bool nugget);

// The refusal of rows whose linear drift is undetermined, judged at
// kDriftDegenerate: SingularSystem `detail` (the engine's "... system not
// invertible") with the note of singular_note; none when the span resolves
// all three axes.
std::optional<ModelError> undetermined_drift(const DriftSpan& span, std::size_t derivatives,
                                             bool nugget, std::string detail);

// Value row `i` as a user finds it among the readings: "sample 3 at (x, y,
// z) valued 1" or "boundary point 0 at ...", counted within its kind.
std::string value_row_text(const ConstraintSet& constraints, std::size_t i);

// Rows at one point that leave the system singular unless a ridge relaxes
// them, refused naming them: two value rows, or orientations whose
// directions repeat one another (a lineation along a plane measured at the
// same station). `sample_ridge`, `boundary_ridge` and `gradient_ridge` say
// which kinds of row carry a ridge.
[[nodiscard]] ModelResult<void> check_coincident(const ConstraintSet& constraints,
                                                 bool sample_ridge, bool boundary_ridge,
                                                 bool gradient_ridge);

// Whether `error` refused a linear drift for too few rows where a constant
// one, which needs two samples, may fit them: two to four rows.
inline bool too_few_for_linear(const ModelError& error, const ConstraintSet& constraints) {
  return error.kind() == ModelError::InsufficientData && constraints.values().size() > 1 &&
         constraints.rows() <= 4;
}

// The ridge (relative to the value scale, in coordinates normalised to the
// half-extent) at which a kernel pulls two opposite samples `distance`
// apart (also normalised) half-way to their mean, as measured on fits of
// such pairs among real holes: r, the distance itself; r² ln r, its square
// times |ln distance| (at least 1); r³, a twenty-fifth of its square, since
// the rows around a pair bear on it more than the kernel's own scaling
// suggests.
double smoothing_over(Kernel kernel, double distance);

// `x` to `digits` significant digits, as its text in a message reads.
double rounded(double x, int digits);

// The distance from each point to its nearest other point, in point order;
// none with fewer than two points.
std::vector<double> nearest_distances(std::span<const Vec3> points);

// 0 at or below 0, 1 at or above 1, and a smooth step between (3u² - 2u³):
// the fade of a judgement that must not switch a fit at its threshold.
inline double smooth_step(double u) {
  u = std::clamp(u, 0.0, 1.0);
  return u * u * (3.0 - 2.0 * u);
}

// Whether a value row keeps its side with `field` the field's value there:
// a sample with a value off the zero level has its sign, the side of the
// surface it was logged on. Boundary rows and samples at zero always do.
inline bool on_its_side(const ValueConstraint& row, double field) {
  return row.boundary || row.value == 0.0 || (row.value > 0.0 ? field > 0.0 : field < 0.0);
}

// Whether every value row keeps its side in the field `value` gives. False
// once an interrupt is requested.
bool keeps_sides(const ConstraintSet& constraints, const std::function<double(const Vec3&)>& value);

// Whether the field `value` gives stays, over a lattice through the box of
// the rows' points, within kTame half-ranges of the middle of their values
// (a half-range of 1 when they are all equal): between and beside the data,
// where a fit that honours every datum can still swing wildly. False once
// an interrupt is requested.
bool tame(const ConstraintSet& constraints, const std::function<double(const Vec3&)>& value);

// Sound fits of indicator-coded drillholes stay within about 3 to 13
// half-ranges over their box (a linear drift reaches that far at its
// corners); fits near singularity reach 25 to thousands.
inline constexpr double kTame = 20.0;

// A way on from a refused fit, tried before it is named: the field `fit()`
// gives when it fits and keeps every sample on its side, else none. An
// interrupt ends the trial with its error.
template <class Field, class Fit>
ModelResult<std::optional<Field>> tried(const ConstraintSet& constraints, Fit&& fit) {
  ModelResult<Field> field = fit();
  if (util::interrupt_requested()) return std::unexpected(ModelError::interrupted());
  if (!field || !keeps_sides(constraints, [&](const Vec3& p) { return field->value(p); }))
    return std::optional<Field>();
  return std::optional<Field>(std::move(*field));
}

}  // namespace gralven::modeling::detail
