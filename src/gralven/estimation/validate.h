// How well estimates match true values.
#pragma once

#include <cstdint>
#include <span>

#include "gralven/estimation/error.h"

namespace gralven::estimation {

struct Comparison {
  std::uint64_t n = 0;      // pairs where both values are finite
  double mean_error = 0.0;  // mean estimate minus mean truth
  double rmse = 0.0;
  double correlation = 0.0;  // Pearson
  double slope = 0.0;        // regression of truth on estimate
};

// Pairs with a non-finite value on either side are left out; no pairs gives
// NaN measures. Lists of different lengths are refused.
EstimResult<Comparison> compare(std::span<const double> estimate, std::span<const double> truth);

}  // namespace gralven::estimation
