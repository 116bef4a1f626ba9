// Pieces of point kriging that block and kernel kriging share: the matrix of
// the samples and the estimate from a solved system.
#pragma once

#include <cstddef>
#include <span>

#include "gralven/estimation/kriging_algebra.h"
#include "gralven/estimation/search.h"
#include "gralven/variogram/composite.h"

namespace gralven::estimation {

// The sample covariances into the top-left n × n block of the row-major m × m
// matrix `a`, measurement-error variances on the diagonal.
void fill_covariances(double* a, std::size_t m, std::span<const Sample> samples,
                      const variogram::Variogram& v);

// The matrix of point kriging: the covariances, then the unbiasedness border
// when the system is m = n + 1 large.
void fill_system(double* a, std::size_t m, std::span<const Sample> samples, const variogram::Variogram& v);

// The value of `kind` from the weights of the samples, summed in sample order:
// the weighted values, the mean plus the weighted residuals, or the weighted
// indicators clamped into [0, 1].
double kriged_value(const Kind& kind, std::span<const double> w, std::span<const Sample> samples);

// The estimate from the solution `x` (weights, then the Lagrange multiplier
// of a constrained kind), the covariances (or averages) `b` of the samples
// with the target and the target's own `c0`.
Estimate point_estimate(const Kind& kind, std::span<const Sample> samples, std::span<const double> x,
                        std::span<const double> b, double c0);

}  // namespace gralven::estimation
