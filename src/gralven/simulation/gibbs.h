// The Gibbs sampler: one draw of a standard Gaussian field at a set of
// points, correlated as a variogram says, with every value inside its own
// interval. Plurigaussian simulation uses it to give the data latent values
// that agree with their facies.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "gralven/estimation/search.h"
#include "gralven/simulation/error.h"
#include "gralven/util/random.h"
#include "gralven/variogram/composite.h"

namespace gralven::simulation::gibbs {

struct GibbsParams {
  std::uint64_t iterations = 200;  // sweeps; 0 counts as 1
  std::uint64_t burn_in = 50;      // further sweeps
  std::uint64_t seed = 0;
};

// One value per point within its (low, high) bounds, the state after
// max(iterations, 1) + burn_in sweeps of the full conditionals.
SimResult<std::vector<double>> gibbs(std::span<const estimation::Point> points,
                                     std::span<const std::pair<double, double>> bounds,
                                     const variogram::Variogram& variogram,
                                     const GibbsParams& params);

// A draw of N(mean, sd^2) truncated to [low, high] by inversion; the mean
// clamped to the interval, without drawing, when the interval carries less
// than 1e-12 of probability. Needs low <= high.
double draw_truncated(random::ChaCha12& rng, double mean, double sd, double low, double high);

}  // namespace gralven::simulation::gibbs
