// The Box-Cox power transform of strictly positive values and the choice of
// its exponent as the least skewed candidate.
#pragma once

#include <span>
#include <vector>

#include "gralven/transforms/error.h"

namespace gralven::transforms {

// ln v when |λ| < 1e-9, else (v^λ − 1) / λ, for every value (input order).
[[nodiscard]] TransformResult<std::vector<double>> box_cox(std::span<const double> values,
                                                           double lambda);

// The value whose transform is y: e^y when |λ| < 1e-9, else
// max(λy + 1, 0)^(1/λ), so a score beyond the transform's range maps to the
// nearest value it can reach.
double box_cox_inverse(double y, double lambda);

// The candidate whose transformed values have the smallest absolute
// skewness; the earliest wins ties and a NaN skewness never wins.
[[nodiscard]] TransformResult<double> optimal_lambda(std::span<const double> values,
                                                     std::span<const double> candidates);

}  // namespace gralven::transforms
