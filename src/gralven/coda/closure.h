// Closure of compositions: a row of positive parts rescaled to a chosen total.
#pragma once

#include <span>
#include <vector>

#include "gralven/coda/error.h"

namespace gralven::coda {

// Sets of rows and bases: one sequence of f64 per row.
using Rows = std::vector<std::vector<double>>;

// The parts rescaled to sum to `total` (each divided by the sum, then
// multiplied by the total). Every part must be positive and finite; any total
// is accepted.
[[nodiscard]] CodaResult<std::vector<double>> closure(std::span<const double> parts,
                                                      double total);
// The same into `out` (parts.size() values; it may be `parts` itself). `out`
// is left untouched on failure.
[[nodiscard]] CodaResult<void> closure_to(std::span<const double> parts, double total,
                                          std::span<double> out);

}  // namespace gralven::coda
