// Multivariate simulation through a decorrelating transform: every factor is
// simulated on its own, the factors of one realization are back-transformed
// together at the nodes, and only then averaged to blocks. The drivers fold
// each variable's realizations into its own running summary.
//
// Factor j of realization k is simulated with child(child(seed, k), j), so no
// two factors of a realization, and no two realizations, share a seed; a
// realization depends on (seed, k) and the fitted state alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "gralven/simulation/error.h"
#include "gralven/simulation/post.h"
#include "gralven/transforms/multivariate/decorrelation.h"
#include "gralven/util/function_ref.h"
#include "gralven/util/json.h"
#include "gralven/util/random.h"

namespace gralven::simulation::multivariate {

// The fitted transform held by a multivariate simulator; immutable once
// built and read concurrently by the workers.
using Decorrelation = transforms::mv::Decorrelation;

// One array per variable (or factor), each of one value per target or block.
using Values = std::vector<std::vector<double>>;

// The seed of factor j of realization k in a run seeded with `seed`.
inline std::uint64_t factor_seed(std::uint64_t seed, std::uint64_t k, std::uint64_t j) {
  return random::child(random::child(seed, k), j);
}

// {"pca"|"maf"|"stepwise"|"ppmt": payload}, compact.
void write_json(util::json::Writer& w, const Decorrelation& d);
// The object form above (or a bare tag, which is refused as lacking its payload).
util::json::Expected<void> read_json(const util::json::Value& v, Decorrelation& d);

// What a fitted transform read back must satisfy before it maps `factors`
// factors: it maps that many variables ("the fitted transform maps {}
// variables, not one per factor ({})"), and its matrices are square in that
// size with finite entries and an inverse that undoes the forward map ("the
// inverse of the fitted transform does not undo it"). The texts are the
// errors' detail.
SimResult<void> check_fitted(const Decorrelation& d, std::size_t factors);

// Values of factor j at every target for realization k, drawn from `seed`.
using FactorFn =
    std::function<SimResult<std::vector<double>>(std::size_t k, std::size_t j, std::uint64_t seed)>;
// Values of factor j for realizations a .. b - 1 (b - a arrays), realization k
// drawn from factor_seed(run seed, k, j).
using BatchFactorFn =
    std::function<SimResult<std::vector<std::vector<double>>>(std::size_t j, std::size_t a,
                                                              std::size_t b)>;
// All variables of realization k; callable concurrently for different k.
using Realization = std::function<SimResult<Values>(std::size_t k)>;
// All variables of realizations a .. b - 1, in index order.
using Batch = std::function<SimResult<std::vector<Values>>(std::size_t a, std::size_t b)>;

// The producer of single realizations. `decorrelation` and `support` are
// borrowed and must outlive the returned function.
Realization multivariate(std::size_t factors, FactorFn factor, std::uint64_t seed,
                         const Decorrelation& decorrelation, const BlockSupport* support);

// The producer of batches of consecutive realizations.
Batch multivariate_batched(std::size_t factors, BatchFactorFn factor,
                           const Decorrelation& decorrelation, const BlockSupport* support);

// ---- drivers -----------------------------------------------------------------------------

using RealizationRef = util::FunctionRef<SimResult<Values>(std::size_t k)>;
using BatchRef = util::FunctionRef<SimResult<std::vector<Values>>(std::size_t a, std::size_t b)>;

// Runs realizations 0 .. n - 1 in rounds as large as the worker pool and
// folds each variable's arrays, in index order, into its own summary.
SimResult<std::vector<ContinuousSummary>> continuous_many(std::size_t n, std::size_t variables,
                                                          const ContinuousOptions& options,
                                                          RealizationRef realization);

// The same over batches of at most `batch` realizations (0 counts as 1), one
// producer call per batch on the calling thread.
SimResult<std::vector<ContinuousSummary>> continuous_many_batched(std::size_t n,
                                                                  std::size_t variables,
                                                                  const ContinuousOptions& options,
                                                                  std::size_t batch,
                                                                  BatchRef producer);

}  // namespace gralven::simulation::multivariate
