// The indicator semivariograms that a truncation rule and the correlations
// of its latent fields imply, and the fit of the latent variograms' ranges
// to experimental indicator semivariograms.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "gralven/simulation/error.h"
#include "gralven/simulation/truncation.h"
#include "gralven/variogram/composite.h"
#include "gralven/variogram/fit.h"

namespace gralven::simulation::pgs {

// The standard bivariate normal distribution function at (x, y) with
// correlation rho.
double bivariate_normal(double x, double y, double rho);

// gamma_f = P(f) - P(f at x and at x + h) for every facies code below
// n_facies, with the latent correlations at that lag (one per field).
std::vector<double> indicator_gammas(const TruncationRule& rule, std::span<const double> correlations,
                                     std::size_t n_facies);

// The latent variograms with their ranges rescaled, one factor per variogram
// in [1/50, 50], to fit the experimental indicator semivariograms (one
// optional entry per facies code, weighted by pair counts).
SimResult<std::vector<variogram::Variogram>> fit_latent(
    const TruncationRule& rule, std::span<const variogram::Variogram> variograms,
    std::span<const std::optional<variogram::Experimental>> experimental);

}  // namespace gralven::simulation::pgs
