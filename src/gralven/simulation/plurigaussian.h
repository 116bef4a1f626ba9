// Plurigaussian simulation: independent latent Gaussian fields, conditioned
// at the data to values that agree with the data's facies (Gibbs sampler),
// simulated at the targets and turned into facies by a truncation rule, or
// by a hierarchy whose thresholds follow local proportions.
//
// How a latent field is simulated at the targets, conditioned to its values
// at the data, is handed in by the caller (`GaussianField`), so that the
// fields of every realization draw from the one generator of that
// realization.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "gralven/estimation/search.h"
#include "gralven/simulation/error.h"
#include "gralven/simulation/gibbs.h"
#include "gralven/simulation/truncation.h"
#include "gralven/util/function_ref.h"
#include "gralven/util/random.h"
#include "gralven/variogram/composite.h"

namespace gralven::simulation::pgs {

using estimation::Point;
using variogram::Variogram;

// One standard Gaussian field with `variogram` at `targets`, conditioned to
// `values` at `coords`, drawing from `generator`.
using GaussianField = util::FunctionRef<SimResult<std::vector<double>>(
    std::span<const Point> coords, std::span<const double> values, std::span<const Point> targets,
    const Variogram& variogram, random::ChaCha12& generator)>;

struct PlurigaussianParams {
  gibbs::GibbsParams gibbs;  // iterations and burn-in; the seed is set per field
  std::uint64_t seed = 0;    // the realization's seed
};

// The checks of a run, in order: data length, no data, too few variograms.
SimResult<void> check(std::size_t points, std::size_t codes, std::size_t variograms,
                      std::size_t fields);

// Latent values at the targets, one vector per target with one value per
// variogram: field g is Gibbs-sampled at the data within `intervals` (per
// datum, one (low, high) per field) with seed child(seed, 2g), then
// simulated at the targets by `field` with the one shared generator. With a
// cache, the precision matrix of field g is taken from its slot g: the
// realizations sharing a cache must share the points and the variograms.
SimResult<std::vector<std::vector<double>>> latent(
    std::span<const Point> points, std::span<const std::vector<std::pair<double, double>>> intervals,
    std::span<const Point> targets, std::span<const Variogram> variograms,
    const PlurigaussianParams& params, GaussianField field, gibbs::PrecisionCache* cache = nullptr);

// One realization with a fixed rule: a facies per target.
SimResult<std::vector<std::size_t>> plurigaussian(std::span<const Point> points,
                                                  std::span<const std::size_t> codes,
                                                  std::span<const Point> targets,
                                                  std::span<const Variogram> variograms,
                                                  const TruncationRule& rule,
                                                  const PlurigaussianParams& params,
                                                  GaussianField field,
                                                  gibbs::PrecisionCache* cache = nullptr);

// One realization whose thresholds follow local proportions: one row per
// datum and one per target.
SimResult<std::vector<std::size_t>> plurigaussian_local(
    std::span<const Point> points, std::span<const std::size_t> codes,
    std::span<const Point> targets, std::span<const Variogram> variograms,
    const Hierarchy& hierarchy, std::span<const std::vector<double>> data_rows,
    std::span<const std::vector<double>> target_rows, const PlurigaussianParams& params,
    GaussianField field, gibbs::PrecisionCache* cache = nullptr);

}  // namespace gralven::simulation::pgs
