// The input of every implicit-modelling engine: value rows (the field takes
// a value at a point) and derivative rows (the field's derivative along a
// unit direction takes a value at a point).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gralven/modeling/error.h"
#include "gralven/modeling/orientation.h"

namespace gralven::modeling {

struct ValueConstraint {
  Vec3 point{};
  double value = 0.0;
  bool boundary = false;  // a pick on the modelled surface, not a sample
};

struct DerivativeConstraint {
  Vec3 point{};
  Vec3 direction{};  // unit length
  double value = 0.0;
};

// How a plane becomes derivative rows.
enum class PlaneMode : std::uint8_t {
  Normal,   // one row along the upward normal, valued by a gradient magnitude
  Tangent,  // two zero rows, along the dip vector and along the strike
  Both,     // the normal row, then the two tangent rows
};

class ConstraintSet {
 public:
  void push_sample(const Vec3& point, double value) { values_.push_back({point, value, false}); }
  void push_boundary(const Vec3& point, double value) { values_.push_back({point, value, true}); }
  [[nodiscard]] ModelResult<void> push_derivative(const Vec3& point, const Vec3& direction,
                                                  double value);
  [[nodiscard]] ModelResult<void> push_plane(const Vec3& point, PlaneMode mode, double dip,
                                             double dip_direction, double magnitude);
  // Copies of rows already checked, for local sets of an existing set.
  void append(const ValueConstraint& row) { values_.push_back(row); }
  void append(const DerivativeConstraint& row) { derivatives_.push_back(row); }
  [[nodiscard]] ModelResult<void> push_lineation(const Vec3& point, double plunge, double trend);

  // Every engine calls this first.
  [[nodiscard]] ModelResult<void> validate() const;
  // Refuses rows that a constant field meets: value rows that all ask for one
  // value (boundary points ask for 0, samples all on one side of a cutoff for
  // its code) with derivative rows that all ask for flatness (planes,
  // lineations). A constant field crosses no level, so there is no surface to
  // find. Every engine checks a whole set with it; a local system of a larger
  // set may well ask for one value alone.
  [[nodiscard]] ModelResult<void> check_nonzero() const;

  const std::vector<ValueConstraint>& values() const { return values_; }
  const std::vector<DerivativeConstraint>& derivatives() const { return derivatives_; }
  // Value rows plus derivative rows.
  std::size_t rows() const { return values_.size() + derivatives_.size(); }

 private:
  std::vector<ValueConstraint> values_;
  std::vector<DerivativeConstraint> derivatives_;
};

}  // namespace gralven::modeling
