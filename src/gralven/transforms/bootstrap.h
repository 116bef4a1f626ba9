// Spatial bootstrap: the uncertainty of global statistics of spatially
// correlated samples. Each realization draws correlated Gaussian values at
// the sample locations and reads their probabilities through the declustered
// distribution of the values; a pure nugget gives the classical weighted
// bootstrap, very long ranges move all samples together.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "gralven/transforms/error.h"
#include "gralven/variogram/composite.h"

namespace gralven::transforms {

// One entry per realization, in realization order.
struct Bootstrap {
  std::vector<double> means;
  std::vector<std::vector<double>> quantiles;  // one per probability
  std::vector<std::vector<double>> above;      // fraction >= each cutoff
};

// The lower-triangular Cholesky factor (row-major n × n, zero above the
// diagonal) of the correlation matrix cov_points / total_sill, with the
// smallest diagonal jitter of 0, 1e-10, 1e-8, 1e-6, 1e-4 that factors: the
// identity when the matrix is diagonal. Factored in panels on the pool
// through the optimised LAPACK, the same bits whatever the thread count;
// "interrupted" when an interrupt stops it.
[[nodiscard]] TransformResult<std::unique_ptr<double[]>> cholesky(
    std::span<const std::array<double, 3>> coords, const variogram::Variogram& variogram,
    double total_sill);

// Realization r draws from ChaCha12 seeded with random::child(seed, r).
// Weights default to 1 each. The correlated draws need one dense n × n matrix
// unless the samples are uncorrelated (a pure nugget without coincident
// samples). A call whose memory (the matrix, the workers' batches of draws,
// the results) would pass `memory_budget` bytes is refused before anything of
// size is allocated, with a number of samples whose call fits in the budget
// with room to spare, so that the advice still holds when followed.
[[nodiscard]] TransformResult<Bootstrap> spatial_bootstrap(
    std::span<const std::array<double, 3>> coords, std::span<const double> values,
    std::optional<std::span<const double>> weights, const variogram::Variogram& variogram,
    std::uint64_t realizations, std::uint64_t seed, std::span<const double> quantiles,
    std::span<const double> cutoffs, std::optional<std::uint64_t> memory_budget = std::nullopt);

}  // namespace gralven::transforms
