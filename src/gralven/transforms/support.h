// Direct corrections of point values to block support by a variance
// reduction factor f = Var(Z_v)/Var(Z), both keeping the weighted mean, and
// the weighted mean and variance they rest on.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "gralven/transforms/error.h"

namespace gralven::transforms::support {

struct MeanVariance {
  double mean = 0.0;
  double variance = 0.0;  // divided by the weight sum (by n without weights)

  friend bool operator==(const MeanVariance&, const MeanVariance&) = default;
};

// Weights must be as many as the values, non-negative, with a positive sum.
[[nodiscard]] TransformResult<MeanVariance> weighted_mean_variance(
    std::span<const double> values, std::optional<std::span<const double>> weights);

// Every value shrunk towards the weighted mean m: (v − m)·√f + m.
[[nodiscard]] TransformResult<std::vector<double>> affine_correction(
    std::span<const double> values, std::optional<std::span<const double>> weights, double f);

// Every value raised to the power that reduces a lognormal's squared
// coefficient of variation q to the block's ((1 + f·q) in place of 1 + q),
// then rescaled to the weighted mean. Values must be ≥ 0 with a positive
// mean.
[[nodiscard]] TransformResult<std::vector<double>> indirect_lognormal_correction(
    std::span<const double> values, std::optional<std::span<const double>> weights, double f);

}  // namespace gralven::transforms::support
