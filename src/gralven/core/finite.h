// The one refusal of coordinates that a computation (a unit change, a
// reprojection, a local grid) carries beyond the largest number: no
// container may hold them, and no reader takes them back from a file.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "gralven/core/geometry.h"
#include "gralven/util/error.h"

namespace gralven::core {

// The input axes each result coordinate comes from, as bit masks of x (1),
// y (2) and z (4).
using AxisSources = std::array<unsigned, 3>;
// Scaling: each coordinate from its own.
inline constexpr AxisSources kOwnAxis{1, 2, 4};
// A turn in plan: x and y from both, z from z.
inline constexpr AxisSources kPlanAxes{3, 3, 4};
// A datum change through geocentric coordinates: x and y from all three.
inline constexpr AxisSources kAllAxes{7, 7, 4};

// How a refusal names the result and its cause:
// "{what} along {axis} must be finite; {cause}".
struct Overflow {
  std::string_view what;
  std::string_view cause;
};

// The result of a unit change of coordinates.
inline constexpr Overflow kUnitChange{"converted coordinates",
                                      "the unit change carries these points beyond the largest number"};

// Refuses `to`, computed from `from`, where a coordinate is not finite
// although every coordinate it comes from is. NaN in stays NaN out and
// passes.
[[nodiscard]] Result<void> check_finite_result(const Point3& from, const Point3& to,
                                               const AxisSources& sources, const Overflow& names);
// The same point by point over the shorter of the lists; the first refused
// point is reported.
[[nodiscard]] Result<void> check_finite_result(std::span<const Point3> from,
                                               std::span<const Point3> to,
                                               const AxisSources& sources, const Overflow& names);
// The same where the caller says, axis by axis, whether the inputs of that
// coordinate were finite.
[[nodiscard]] Result<void> check_finite_result(const std::array<bool, 3>& sources_finite,
                                               const Point3& to, const Overflow& names);

}  // namespace gralven::core
