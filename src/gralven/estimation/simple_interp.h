// Interpolators that need no covariance model: nearest neighbour, moving
// average, moving median, inverse distance and local least squares. Each
// keeps the samples within the search radius (anisotropic distance when the
// search has an anisotropy), orders them nearest first (ties in list order)
// and needs at least max(min_samples, 1) of them. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gralven/estimation/error.h"
#include "gralven/estimation/kriging_algebra.h"
#include "gralven/estimation/search.h"

namespace gralven::estimation {

struct InterpEstimate {
  double value = 0.0;
  std::optional<double> spread;  // scatter of the data about the estimate; none for nearest
  std::uint64_t count = 0;       // samples used
  friend bool operator==(const InterpEstimate&, const InterpEstimate&) = default;
};

// A sample of the neighbourhood: its index in the given list and its distance.
struct InterpNeighbor {
  std::size_t index = 0;
  double distance = 0.0;
  friend bool operator==(const InterpNeighbor&, const InterpNeighbor&) = default;
};

// The samples within the radius, nearest first. Only the search's
// `anisotropy`, `radius` and `min_samples` are read by these functions.
std::vector<InterpNeighbor> within(const Point& target, std::span<const Sample> samples,
                                   const Search& search);

EstimResult<std::size_t> nearest_index(const Point& target, std::span<const Sample> samples,
                                       const Search& search);
EstimResult<InterpEstimate> nearest(const Point& target, std::span<const Sample> samples,
                                    const Search& search);
EstimResult<InterpEstimate> moving_average(const Point& target, std::span<const Sample> samples,
                                           const Search& search);
// The spread is taken about the mean. NaN values sort after every number.
EstimResult<InterpEstimate> moving_median(const Point& target, std::span<const Sample> samples,
                                          const Search& search);
// One weight per sample of the whole list (0 outside the radius), summing to
// 1; a sample closer than 1e-12 takes all of it. Fails as well when the
// weights do not sum to a positive finite number (an extreme power).
EstimResult<std::vector<double>> inverse_distance_weights(const Point& target,
                                                          std::span<const Sample> samples,
                                                          const Search& search, double power);
EstimResult<InterpEstimate> inverse_distance(const Point& target, std::span<const Sample> samples,
                                             const Search& search, double power);
// A polynomial of `degree` (0, 1, or 2 and above: quadratic) in the offsets
// from the target, fitted by least squares; the moving average when there are
// fewer samples than terms.
EstimResult<InterpEstimate> local_least_squares(const Point& target,
                                                std::span<const Sample> samples,
                                                const Search& search, unsigned degree);

// The estimate record of an interpolation: no weights, the spread squared as
// variance (NaN without a spread), NaN Lagrange term and sill.
Estimate as_estimate(const InterpEstimate& e);

}  // namespace gralven::estimation
