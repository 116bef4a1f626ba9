// Kriging of one target from its neighbour samples: point kriging (simple,
// ordinary, indicator), kriging with a drift (universal, external drift),
// factorial kriging of chosen structures and Bayesian kriging with a prior on
// the drift. Pure functions of their arguments, called concurrently.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "gralven/estimation/kriging_algebra.h"
#include "gralven/estimation/search.h"
#include "gralven/variogram/composite.h"

namespace gralven::estimation {

// Point kriging of `target` from `samples`, in the order and number given
// (the weights follow that order). The fast Cholesky path answers when it
// takes the system; otherwise the bordered system is solved by LU.
EstimResult<Estimate> krige(const Kind& kind, const Point& target, std::span<const Sample> samples,
                            const variogram::Variogram& variogram);

// Point kriging of several targets, each from its own samples (samples[j]
// for targets[j]): for each target exactly what `krige` gives. Targets whose
// sample lists have the same length, as many as the fast path takes, are
// solved side by side in vector lanes. Without `weights`, the estimates of
// those targets leave their weights empty.
// With `local` (one per target), target j is kriged under
// variogram.with_anisotropy(local[j]).
std::vector<EstimResult<Estimate>> krige_each(const Kind& kind, std::span<const Point> targets,
                                              std::span<const std::span<const Sample>> samples,
                                              const variogram::Variogram& variogram, bool weights = true,
                                              std::span<const variogram::Anisotropy> local = {});

// Point kriging of several targets from one sample set: for each target what
// `krige` gives, up to round-off. Systems larger than the fast path takes are
// factorised once and solved for every target together; the result of a
// target depends on the targets and samples given, never on other calls.
std::vector<EstimResult<Estimate>> krige_targets(const Kind& kind, std::span<const Point> targets,
                                                 std::span<const Sample> samples,
                                                 const variogram::Variogram& variogram);

// Simple kriging about `mean` when the drift has no function, otherwise
// kriging with the drift functions of `drift` as unbiasedness constraints.
EstimResult<Estimate> krige_universal(const Point& target, std::span<const Sample> samples,
                                      const DriftSpec& drift, const variogram::Variogram& variogram,
                                      std::optional<double> mean);

// Universal kriging of several targets from one sample set with the
// polynomial drift of `degree` fitted to the samples: for each target what
// `krige_universal` with DriftSpec::polynomial gives, up to round-off, the
// systems larger than the fast path takes solved for every target together.
std::vector<EstimResult<Estimate>> krige_universal_targets(std::span<const Point> targets,
                                                           std::span<const Sample> samples,
                                                           unsigned degree,
                                                           const variogram::Variogram& variogram);

// External-drift kriging of several targets from one sample set: for each
// target what `krige_universal` with the polynomial drift of `degree` fitted
// to the samples followed by the sample's and the target's external values
// (DriftSpec::with_external) gives, up to round-off. One row of external
// values per sample and per target; the system is factorised once and solved
// for the targets together.
std::vector<EstimResult<Estimate>> krige_external_targets(std::span<const Point> targets,
                                                          std::span<const Sample> samples,
                                                          unsigned degree,
                                                          std::span<const std::vector<double>> sample_rows,
                                                          std::span<const std::vector<double>> target_rows,
                                                          const variogram::Variogram& variogram);

// Kriging of the component carried by the listed structures (positions into
// the variogram's structures; beyond the last ignored, repeats counted) and,
// with `nugget`, the nugget. `lagrange` and `sill` of the result are NaN.
EstimResult<Estimate> krige_factorial(const Point& target, std::span<const Sample> samples,
                                      const variogram::Variogram& variogram, bool nugget,
                                      std::span<const std::size_t> structures);

// Factorial kriging of several targets from one sample set: for each target
// what `krige_factorial` gives, up to round-off, the targets solved together.
std::vector<EstimResult<Estimate>> krige_factorial_targets(std::span<const Point> targets,
                                                           std::span<const Sample> samples,
                                                           const variogram::Variogram& variogram,
                                                           bool nugget,
                                                           std::span<const std::size_t> structures);

// Kriging with random drift coefficients of independent priors: the posterior
// drift at the target plus simple kriging of the residuals from it. The
// weights are those of the residuals; `lagrange` and `sill` are NaN.
EstimResult<Estimate> krige_bayesian(const Point& target, std::span<const Sample> samples,
                                     const DriftSpec& drift, const variogram::Variogram& variogram,
                                     std::span<const double> prior_mean,
                                     std::span<const double> prior_variance);

// Bayesian kriging of several targets from one sample set with the
// polynomial drift of `degree` fitted to the samples: for each target what
// `krige_bayesian` with DriftSpec::polynomial gives, up to round-off. The
// posterior of the drift is computed once and the residual systems of the
// targets are solved together.
std::vector<EstimResult<Estimate>> krige_bayesian_targets(std::span<const Point> targets,
                                                          std::span<const Sample> samples,
                                                          unsigned degree,
                                                          const variogram::Variogram& variogram,
                                                          std::span<const double> prior_mean,
                                                          std::span<const double> prior_variance);

}  // namespace gralven::estimation
