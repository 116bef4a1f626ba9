/*
 * Derives the point-to-block correlation r and the matching block anamorphosis from a variogram
 * and a block's geometry. The block is replaced by a regular grid of points, whose mean pairwise
 * covariance relative to the sill gives ρ. The Hermite coefficients turn ρ into a target variance,
 * and r is searched for until the block variance meets it. An error from the first stage is passed
 * on unchanged.
 */
#include "gralven/transforms/dgm.h"

#include <algorithm>
#include <string>
#include <vector>

#include "gralven/transforms/hermite.h"

namespace gralven::transforms::dgm {

TransformResult<double> block_average_correlation(const variogram::Variogram& variogram,
                                                  const Point& centre, const Point& size,
                                                  const Counts& counts) {
  Counts n = counts;
  for (auto& c : n) c = std::max<std::uint64_t>(c, 1);
  // Each factor is checked first, so the product cannot overflow.
  if (n[0] > kMaxPoints || n[1] > kMaxPoints || n[2] > kMaxPoints ||
      n[0] * n[1] * n[2] > kMaxPoints)
    return std::unexpected(TransformError::invalid_parameters(
        "block discretisation must have at most " + std::to_string(kMaxPoints) + " points"));

  std::vector<Point> points;
  points.reserve(n[0] * n[1] * n[2]);
  // Points sit at the midpoints of equal cells: with centre 0, size 10 and 4 points, step is 2.5
  // and the coordinates are -3.75, -1.25, 1.25 and 3.75.
  const auto coordinate = [&](int axis, std::uint64_t i) {
    const double step = size[axis] / static_cast<double>(n[axis]);
    return step * 0.5 + (centre[axis] - size[axis] * 0.5) + step * static_cast<double>(i);
  };
  for (std::uint64_t i = 0; i < n[0]; ++i)
    for (std::uint64_t j = 0; j < n[1]; ++j)
      for (std::uint64_t k = 0; k < n[2]; ++k)
        points.push_back({coordinate(0, i), coordinate(1, j), coordinate(2, k)});

  double sum = 0.0;
  for (const Point& a : points)
    for (const Point& b : points) sum += variogram.block_cov_points(a, b);
  const double count = static_cast<double>(points.size());
  const double rho = sum / (count * count) / variogram.total_sill();
  // A NaN (zero sill) stays NaN through the clamp's comparisons; report 0.
  if (!(rho > 0.0)) return 0.0;
  return std::min(rho, 1.0);
}

TransformResult<ChangeOfSupport> change_of_support(const HermiteAnamorphosis& point,
                                                   const variogram::Variogram& variogram,
                                                   const Point& centre, const Point& size,
                                                   const Counts& counts) {
  if (size[0] <= 0.0 || size[1] <= 0.0 || size[2] <= 0.0)
    return std::unexpected(
        TransformError::invalid_parameters("block size must be positive on every axis"));
  auto rho = block_average_correlation(variogram, centre, size, counts);
  if (!rho) return std::unexpected(std::move(rho).error());

  const std::vector<double>& c = point.coefficients;
  double r = 1.0;
  if (c.size() >= 2) {
    const double p = std::clamp(*rho, 0.0, 1.0);
    double target = -0.0, total = -0.0;
    // Starts at 1 because coefficient 0 is the mean and adds no variance.
    for (std::size_t k = 1; k < c.size(); ++k) {
      const double sq = c[k] * c[k];
      target += sq * hermite::integer_power(p, k);
      total += sq;
    }
    // With no variance, or with ρ = 1, r keeps its starting value of 1.
    if (!(total <= 0.0 || target >= total)) {
      double lo = 0.0, hi = 1.0;
      // The variance b does not fall as m grows on [0, 1], so halving works; with only the k = 1
      // term and ρ = 0.25, m² = 0.25 gives r = 0.5. The width drops below 1e-12 after 40 halvings,
      // well within the cap.
      for (int i = 0; i < 200 && !(hi - lo < 1e-12); ++i) {
        const double m = (hi + lo) * 0.5;
        double b = -0.0;
        for (std::size_t k = 1; k < c.size(); ++k)
          b += c[k] * c[k] * hermite::integer_power(m, 2 * k);
        if (target > b)
          lo = m;
        else
          hi = m;
      }
      r = (lo + hi) * 0.5;
    }
  }
  return ChangeOfSupport{r, point.block(r)};
}

}  // namespace gralven::transforms::dgm
