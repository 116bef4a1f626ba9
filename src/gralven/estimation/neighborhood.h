// Measurements of the samples around targets: per-target neighbourhood
// statistics and the mean distance to the nearest drill holes. Both scan the
// samples directly, without the sample index.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "gralven/estimation/error.h"
#include "gralven/estimation/search.h"

namespace gralven::estimation {

struct NeighborhoodStats {
  std::uint64_t n_within = 0;  // samples at distance <= radius
  std::uint64_t n_holes = 0;   // distinct holes among them; no hole counts as one
  double nearest_dist = 0.0;
  double mean_dist_knn = 0.0;  // over the k nearest
  double max_dist_knn = 0.0;   // distance of the k-th nearest
  double value_mean = 0.0;     // of the k nearest
  double value_var = 0.0;      // population variance
  double value_min = 0.0;      // NaN values ignored
  double value_max = 0.0;
  double value_idw = 0.0;  // inverse-squared-distance weighted mean
};

// Statistics of the k nearest samples (all of them when fewer). Distances are
// the anisotropic lag when `anisotropy` is given, else Euclidean. Never fails.
NeighborhoodStats neighborhood_stats(const Point& target, std::span<const Sample> samples,
                                     std::uint64_t k, const Anisotropy* anisotropy,
                                     double radius);
// The same at every target, in target order; fails only when interrupted.
EstimResult<std::vector<NeighborhoodStats>> neighborhood_stats(
    std::span<const Point> targets, std::span<const Sample> samples, std::uint64_t k,
    const Anisotropy* anisotropy, double radius);

// For each entry c of `n`, per target, the mean distance to the c nearest
// holes within `radius` (each hole at its nearest sample), +inf when fewer
// holes are in reach. One list per entry of `n`, in target order.
EstimResult<std::vector<std::vector<double>>> hole_distance(
    std::span<const Point> targets, std::span<const Point> coords,
    std::span<const std::uint32_t> holes, std::span<const std::uint64_t> n, double radius,
    const Anisotropy* anisotropy);

}  // namespace gralven::estimation
