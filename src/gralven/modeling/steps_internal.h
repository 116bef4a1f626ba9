// Steps too short for a smooth kernel: samples much closer to a contact
// than the rows' usual spacing (a contact half a millimetre from a sample,
// where holes lie metres apart). Honoured exactly, the r³ and r² ln r
// kernels swing far beyond the values beside them; the r kernel follows
// such a step without swinging. A system (the one system of a small set,
// or a local system of the partition of unity) asks here which of its
// samples sit beside such a step, fits itself again with them smoothed
// over the spacing (or less, where that keeps every one of them on its
// side), and, once the field is fitted, what swing is left and the note
// that says so.
//
// Every choice here changes the field continuously: a sample's smoothing
// grows from nothing as its contact comes closer, and less smoothing is
// mixed in by as much as keeps the samples on their sides. A measure that
// rounding moves (the last digit of an input, another processor's BLAS)
// then moves the field by rounding alone, never from one fit to another.
#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gralven/modeling/constraint.h"
#include "gralven/modeling/error.h"
#include "gralven/modeling/rbf.h"
#include "gralven/modeling/rbf_internal.h"

namespace gralven::modeling::detail {

class PointTree;

// Whether a sample of `constraints` lies beside a contact much closer than
// the rows' usual spacing (see StepSmoothing), in the normalised `frame`:
// one system of a smooth kernel that honours it exactly swings beyond the
// values, and its solve lies beyond double precision.
bool beside_contacts(const ConstraintSet& constraints, const Frame& frame);

class StepSmoothing {
 public:
  // `values`, a tree over the frame's value points (none without them),
  // which must outlive this.
  StepSmoothing(const ConstraintSet& constraints, Kernel kernel, const Frame& frame,
                const PointTree* values);

  // The system fitted again with these ridges added to its value
  // rows, by position.
  using Refit = std::function<ModelResult<Rbf>(std::vector<double> row_ridge)>;

  // A system smoothed beside its steps: its fit and the value rows of
  // the whole set it smoothed (ascending).
  struct Smoothed {
    Rbf rbf;
    std::vector<std::uint32_t> rows;
  };
  // The system whose value rows are `values` (by position in the
  // whole set, ascending), smoothed beside its steps; none where it has
  // none, or where its smoothed fits fail.
  std::optional<Smoothed> smooth(std::span<const std::uint32_t> values, const Refit& refit) const;

  // A fitted field, one system or the blend of local ones, at a world point.
  using Field = std::function<double(const Vec3&)>;

  // The largest swing of the fitted field beyond kWildAnywhere half-ranges
  // of the values around the samples beside a step, probed at kBlendReaches
  // times the usual spacing there: the sample, the swing in half-ranges and
  // its distance in world units. None when the field stays within it.
  struct Residual {
    std::uint32_t row = 0;
    double swing = 0.0, distance = 0.0;
  };
  std::optional<Residual> residual(const Field& field) const;

  // What the smoothing did to the samples of the fitted `field`: those of
  // the value rows it smoothed (`ridged`, ascending) that it moved by more
  // than a sound solve may miss them, how far, and the swing it left; empty
  // when it moved none and left none. An interrupt ends it with its error.
  // `length_unit` names the unit of the points' coordinates, for the
  // distance it gives; empty when unknown.
  [[nodiscard]] ModelResult<std::string> note(const Field& field,
                                              std::span<const std::uint32_t> ridged,
                                              const std::optional<Residual>& residual,
                                              std::string_view length_unit) const;

 private:
  // A sample of a system beside a step: its position in the
  // system's value rows, the share of the full smoothing it takes (growing
  // from 0 to 1 as its contact comes closer) and the distance, normalised,
  // it is smoothed over.
  struct Step {
    std::size_t at = 0;
    double share = 0.0, reach = 0.0;
  };
  struct Steps {
    std::vector<Step> samples;
    double spacing = 0.0;  // the rows' usual spacing, normalised
  };
  Steps steps_of(std::span<const std::uint32_t> values) const;
  void find_steps();
  double usual_spacing(std::uint32_t i) const;

  const ConstraintSet& constraints_;
  Kernel kernel_;
  const Frame& frame_;
  Eigen::Matrix3d unmap_;
  const PointTree* vtree_;
  double mid_ = 0.0, half_range_ = 1.0;  // of every value row
  double moved_ = 0.0;  // a miss at a sample beyond this: smoothing moved it
  // Per value row (see find_steps): the distance to its nearest row, the
  // steepest change of value to a contact among its nearest rows, per unit
  // of distance, and the width of the stretch its side holds around it.
  std::vector<double> nearest_, step_, stretch_;
};

}  // namespace gralven::modeling::detail
