// Steps too short for a local system's kernel: samples whose value changes
// by the values' half-range over a small share of the rows' usual spacing
// (a contact half a millimetre from a sample, where holes lie metres apart).
// Honoured exactly, a smooth kernel swings far beyond the values beside
// them. The partition of unity asks here which of a local system's samples
// sit beside a step, whether its exact field swings there or across its
// ball, and for the fit smoothed beside them that tames it; once every local
// system is fitted, which smoothing the blended field keeps, what swing is
// left, and the note that says so.
#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gralven/modeling/constraint.h"
#include "gralven/modeling/error.h"
#include "gralven/modeling/orientation.h"
#include "gralven/modeling/partition.h"
#include "gralven/modeling/rbf.h"
#include "gralven/modeling/rbf_internal.h"

namespace gralven::modeling::detail {

class PointTree;

// A local system as the judgement sees it: its ball in the global
// normalised frame and its value rows, by position in the whole set
// (ascending).
struct LocalBall {
  Vec3 centre;
  double radius = 0.0;
  std::span<const std::uint32_t> values;
};

class StepSmoothing {
 public:
  // `values`, a tree over the frame's value points (none without them);
  // `weight_sum`, the sum of the blend's weights at a point of the global
  // normalised frame over the balls of the partition's leaves, before their
  // systems are fitted, so that a local field is judged by its share of the
  // blend where it swings. All must outlive this.
  StepSmoothing(const ConstraintSet& constraints, Kernel kernel, const Frame& frame,
                const PointTree* values, std::function<double(const Vec3&)> weight_sum);

  // The local system fitted again with these ridges added to its value
  // rows, by position.
  using Refit = std::function<ModelResult<Rbf>(std::vector<double> row_ridge)>;

  // A local system smoothed beside its steps: its fit, the value rows of
  // the whole set it smoothed (ascending) and, where it was kept smoothed
  // for taming its own field across its ball alone, the exact fit it
  // replaced (see Patch::exact).
  struct Smoothed {
    Rbf rbf;
    std::vector<std::uint32_t> rows;
    std::shared_ptr<const Rbf> exact;
  };
  // The local system on `ball`, whose exact fit is `exact` (null when that
  // lies beyond double precision), smoothed beside its steps where the
  // exact field is wild there or across its ball; none where it stands.
  std::optional<Smoothed> smooth(const LocalBall& ball, const Rbf* exact,
                                 const Refit& refit) const;

  // The local systems of `field` kept smoothed for taming their own fields
  // across their balls (those with an exact fit pending) where smoothing
  // leaves the blend as wild, ascending. Each is judged at the lattice
  // points of its ball where its exact field's share of the blend passes
  // kWild half-ranges and the blend with every system pending there exact
  // does too: several can tame a blend that no one of them tames. Smoothing
  // stays where more than half of those points are tamed (see kTamed); with
  // none, the blend had nothing to tame.
  std::vector<std::size_t> untamed_in_blend(const PartitionRbf& field) const;

  // The largest swing of the blended field beyond kWildAnywhere half-ranges
  // of the values around the samples beside a step, probed at kBlendReaches
  // times the usual spacing there: the sample, the swing in half-ranges and
  // its distance in world units. None when the field stays within it.
  struct Residual {
    std::uint32_t row = 0;
    double swing = 0.0, distance = 0.0;
  };
  std::optional<Residual> residual(const PartitionRbf& field) const;

  // What the smoothing did to the samples of the blended `field`: those it
  // moved by more than a sound solve may miss them, how far, and the swing
  // it left; empty when it moved none and left none. An interrupt ends it
  // with its error.
  // `length_unit` names the unit of the points' coordinates, for the
  // distance it gives; empty when unknown.
  [[nodiscard]] ModelResult<std::string> note(const PartitionRbf& field,
                                              const std::optional<Residual>& residual,
                                              std::string_view length_unit) const;

 private:
  // The samples of a local system beside a step (see kSteep): positions
  // in its value rows, and the rows' usual spacing (normalised).
  struct Steps {
    std::vector<std::size_t> samples;
    double spacing = 0.0;
  };
  Steps steps_of(std::span<const std::uint32_t> values) const;
  void find_steps();
  double usual_spacing(std::uint32_t i) const;

  // The largest swing of a local field beyond the middle of the values
  // around its samples beside steps (probed kNearReach and kFarReach
  // spacings out; samples within a spacing of one probed share its probes),
  // in units of the bound each judgement sets: `wild` against kWild times
  // the weight and kWildAnywhere at any weight, `untamed` against
  // kWildAnywhere where the field weighs at least kMaterial; and `ball`,
  // its share of the blend times its swing across the ball against kWild
  // (0 where it stays within that). NaN counts as beyond any bound.
  struct Swing {
    double wild = 0.0, untamed = 0.0, ball = 0.0;
    // Whether a smoothed field with this swing tames one with `exact`'s.
    bool tames(const Swing& exact) const;
  };
  Swing swing(const Rbf& rbf, const LocalBall& ball, const Steps& steps) const;
  std::optional<Smoothed> relax(const LocalBall& ball, const Steps& steps,
                                const std::optional<Swing>& exact, const Rbf* exact_field,
                                const Refit& refit) const;

  const ConstraintSet& constraints_;
  Kernel kernel_;
  const Frame& frame_;
  Eigen::Matrix3d unmap_;
  const PointTree* vtree_;
  std::function<double(const Vec3&)> weight_sum_;
  double mid_ = 0.0, half_range_ = 1.0;  // of every value row
  double moved_ = 0.0;  // a miss at a sample beyond this: smoothing moved it
  std::vector<double> nearest_, step_;   // see find_steps
};

}  // namespace gralven::modeling::detail
