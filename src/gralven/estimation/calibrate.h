// Per-target choice of the number of neighbours by kriging quality: every
// prefix of the ordered neighbour list is scored from one Cholesky
// factorisation of the full neighbour covariance matrix, and the fewest
// neighbours (from min_samples on) whose kriging meets the target are used.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gralven/estimation/kriging_algebra.h"
#include "gralven/estimation/search.h"
#include "gralven/variogram/composite.h"

namespace gralven::estimation {

struct Quality {
  double slope = 0.0;       // slope of regression of the true value on the estimate
  double efficiency = 0.0;  // kriging efficiency
  friend bool operator==(const Quality&, const Quality&) = default;
};

// Entry m - 1 scores kriging with the first m `neighbours`; empty where that
// system has no defined quality (all empty when the neighbour covariance
// matrix is not positive definite). `covariances` holds each neighbour's
// covariance with the target, `support` the variance of the target's support
// (C0), and `drift` one row per neighbour. Never fails.
std::vector<std::optional<Quality>> prefix_quality(std::span<const Sample> neighbours,
                                                   const variogram::Variogram& variogram,
                                                   std::span<const double> covariances,
                                                   double support, const DriftSpec& drift);

// Point kriging's inputs to `prefix_quality`: point covariances to `target`
// and the total sill as support variance.
std::vector<std::optional<Quality>> point_prefix_quality(const Point& target,
                                                         std::span<const Sample> neighbours,
                                                         const variogram::Variogram& variogram,
                                                         const DriftSpec& drift);

struct CalibratedCount {
  std::uint64_t count = 0;
  bool met = false;  // whether the quality target was reached
  friend bool operator==(const CalibratedCount&, const CalibratedCount&) = default;
};

// The smallest count m >= max(min_samples, 1) whose score meets the target
// (t <= the measure; NaN never meets it), else every neighbour, not met.
CalibratedCount calibrated_count(const Calibration& target, std::uint64_t min_samples,
                                 std::span<const std::optional<Quality>> scores);

}  // namespace gralven::estimation
