/*
 * Turns measured directions, planes and lineations into derivative rows, then judges whether the
 * collected rows can define a surface. Angles become vectors first, and rows pushed here carry
 * unit directions, so a row's value is a change per unit of distance. A push that fails leaves the
 * set as it was. Coordinates are not examined on the way in, so validate has to run before the
 * rows are used, and check_nonzero relies on its having passed.
 */
#include "gralven/modeling/constraint.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "gralven/util/result.h"
#include "gralven/util/text.h"

namespace gralven::modeling {

namespace {

ModelError zero_direction() { return ModelError::parameter("direction vector has zero length"); }

// The unit vector of v, or nothing when its length is 0 or not finite.
std::optional<Vec3> unit(const Vec3& v) {
  const double q = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
  const double len = std::sqrt(q);
  // The squared length decides: a component of 1e-200 squares to 0 and one of 1e200 to infinity,
  // so both count as no direction. A NaN component fails the finite test.
  if (q == 0.0 || !std::isfinite(len)) return std::nullopt;
  return Vec3{v[0] / len, v[1] / len, v[2] / len};
}

bool finite(const Vec3& p) {
  return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

}  // namespace

ModelResult<void> ConstraintSet::push_derivative(const Vec3& point, const Vec3& direction,
                                                 double value) {
  if (!std::isfinite(value))
    return std::unexpected(ModelError::parameter("derivative value must be finite"));
  // Only the direction is normalised; the value is stored as given and is not rescaled by the
  // length of the vector passed in.
  const std::optional<Vec3> u = unit(direction);
  if (!u) return std::unexpected(zero_direction());
  derivatives_.push_back({point, *u, value});
  return {};
}

ModelResult<void> ConstraintSet::push_plane(const Vec3& point, PlaneMode mode, double dip,
                                            double dip_direction, double magnitude) {
  const Plane plane{dip, dip_direction};
  // Tangent rows never use the magnitude, so any value passes in that mode. A zero would turn the
  // normal row into a demand for flatness.
  if (mode != PlaneMode::Tangent && (magnitude == 0.0 || !std::isfinite(magnitude)))
    return std::unexpected(
        ModelError::parameter("a normal constraint needs a non-zero, finite gradient magnitude"));
  // Evaluated in Tangent mode too, where the normal goes unused but an error from it still ends
  // the call.
  GRALVEN_ASSIGN_OR_RETURN(const Vec3 normal, plane.normal());
  const double d = dip * kDegree, a = dip_direction * kDegree;
  const std::optional<Vec3> dipv =
      unit({std::sin(a) * std::cos(d), std::cos(a) * std::cos(d), -std::sin(d)});
  // Horizontal and perpendicular to the dip vector. Dip 30 with dip direction 90 gives a dip
  // vector of about (0.87, 0, -0.5) and a strike of about (0, -1, 0).
  const std::optional<Vec3> strike = unit({std::cos(a), -std::sin(a), 0.0});
  if (mode != PlaneMode::Normal && (!dipv || !strike)) return std::unexpected(zero_direction());
  // Nothing is appended unless every row can be.
  if (mode != PlaneMode::Tangent) GRALVEN_TRY(push_derivative(point, normal, magnitude));
  if (mode != PlaneMode::Normal) {
    // Both vectors were tested above and the value is 0, so these rows need no further check that
    // could fail after the normal row is in.
    derivatives_.push_back({point, *dipv, 0.0});
    derivatives_.push_back({point, *strike, 0.0});
  }
  return {};
}

ModelResult<void> ConstraintSet::push_lineation(const Vec3& point, double plunge, double trend) {
  // The inner parentheses keep the comma between the braces from splitting the macro's argument.
  GRALVEN_ASSIGN_OR_RETURN(const Vec3 dir, (Lineation{plunge, trend}.direction()));
  // Zero because the field should not change along the line.
  return push_derivative(point, dir, 0.0);
}

ModelResult<void> ConstraintSet::validate() const {
  if (values_.empty()) {
    if (!derivatives_.empty())
      return std::unexpected(ModelError::insufficient(
          std::to_string(derivatives_.size()) +
          " structural constraints but no sample or boundary point: orientations fix the shape "
          "of the field, not its level, so no particular isovalue means anything. Add at least "
          "one logged sample or one boundary pick."));
    return std::unexpected(ModelError::insufficient("no constraints"));
  }
  for (const ValueConstraint& v : values_)
    if (!finite(v.point) || !std::isfinite(v.value))
      return std::unexpected(
          ModelError::parameter("a value constraint has a non-finite coordinate or value"));
  // push_derivative has already tested the direction and the value, but not the point.
  for (const DerivativeConstraint& d : derivatives_)
    if (!finite(d.point))
      return std::unexpected(
          ModelError::parameter("a derivative constraint has a non-finite coordinate"));
  return {};
}

ModelResult<void> ConstraintSet::check_nonzero() const {
  if (values_.empty()) return {};  // validate refuses it
  // Value rows that share one value and derivative rows that all ask for
  // flatness are met by the constant field of that value, which crosses no
  // level at all.
  const double level = values_.front().value;
  // One sample of another value: every engine refuses it by its own count
  // (the rows a drift needs, the two points a process needs).
  if (rows() == 1 && level != 0.0) return {};
  std::size_t samples = 0, boundaries = 0;
  for (const ValueConstraint& v : values_) {
    // Exact comparison: the smallest difference between two values is enough to pass. A NaN
    // differs even from itself and would pass too, hence validate first.
    if (v.value != level) return {};
    ++(v.boundary ? boundaries : samples);
  }
  // One non-zero slope, such as a plane's normal row, rules out a constant field.
  for (const DerivativeConstraint& d : derivatives_)
    if (d.value != 0.0) return {};
  // Turns -0.0 into 0.0 so that the message shows no minus sign.
  const std::string shown = util::message_number(level == 0.0 ? 0.0 : level);
  std::vector<std::string> kinds;
  const auto counted = [&](std::size_t count, const char* one, const char* many,
                           bool valued) {
    if (count == 0) return;
    kinds.push_back(std::to_string(count) + " " + (count == 1 ? one : many) +
                    (valued ? " valued " + shown : std::string()));
  };
  counted(samples, "sample", "samples", true);
  // Boundary points mention their value only when it is not 0, whereas samples always do.
  counted(boundaries, "boundary point", "boundary points", level != 0.0);
  counted(derivatives_.size(), "structural constraint", "structural constraints", false);
  std::string listed;
  // Three kinds read "A, B and C", two read "A and B".
  for (std::size_t i = 0; i < kinds.size(); ++i)
    listed += (i == 0 ? "" : i + 1 == kinds.size() ? " and " : ", ") + kinds[i];
  // A single row gets this far only when its value is 0, since other lone rows returned early.
  const bool one = rows() == 1;
  const std::string asks = listed + (one ? " asks" : " all ask") + " for a field of " + shown;
  if (level == 0.0)
    return std::unexpected(ModelError::insufficient(
        asks + ", and the zero field meets " + (one ? "it" : "them") +
        " everywhere, which is no surface; add samples valued on either side of the surface: +1 "
        "and -1 codes (values with a cutoff give them) or a signed distance to the contact"));
  return std::unexpected(ModelError::insufficient(
      asks + ", and the constant field " + shown + " meets " + (one ? "it" : "them") +
      " everywhere, which has no surface at any level; add samples valued on either side of the "
      "surface: +1 and -1 codes (a cutoff within the values' range gives them) or a signed "
      "distance to the contact"));
}

}  // namespace gralven::modeling
