// The discrete Gaussian model of change of support: a block grade is
// φ_v(Y_v) with Y_v standard normal, correlated by r with the point Gaussian
// value, and φ_v the block anamorphosis of coefficient r.
#pragma once

#include <array>
#include <cstdint>

#include "gralven/transforms/anamorphosis.h"
#include "gralven/transforms/error.h"
#include "gralven/variogram/composite.h"

namespace gralven::transforms::dgm {

using Point = variogram::Point;
// Discretisation points per block axis; a count of 0 counts as 1.
using Counts = std::array<std::uint64_t, 3>;

// More discretisation points than this are refused: the correlation sums
// over every ordered pair of them.
inline constexpr std::uint64_t kMaxPoints = 10'000;

struct ChangeOfSupport {
  double r = 1.0;  // point-to-block Gaussian correlation
  HermiteAnamorphosis block;
};

// The mean covariance between the discretisation points of the block (pairs
// at zero distance included, the nugget never), over the total sill, clamped
// to [0, 1]. Fails only on too many points.
[[nodiscard]] TransformResult<double> block_average_correlation(
    const variogram::Variogram& variogram, const Point& centre, const Point& size,
    const Counts& counts);

// The r in [0, 1] whose block anamorphosis has the variance Σ φ_k²·ρ^k that
// the block average correlation ρ implies (by bisection to 1e-12), and that
// block anamorphosis. r = 1 when no reduction is due.
[[nodiscard]] TransformResult<ChangeOfSupport> change_of_support(
    const HermiteAnamorphosis& point, const variogram::Variogram& variogram, const Point& centre,
    const Point& size, const Counts& counts);

}  // namespace gralven::transforms::dgm
