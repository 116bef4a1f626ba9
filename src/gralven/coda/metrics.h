// Aitchison geometry of compositions (inner product, norm, distance, all on
// clr coordinates) and summaries of sets of them: the weighted centre, the
// variation matrix and the total variance.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "gralven/coda/closure.h"
#include "gralven/coda/error.h"

namespace gralven::coda {

[[nodiscard]] CodaResult<double> aitchison_inner_product(std::span<const double> a,
                                                         std::span<const double> b);
[[nodiscard]] CodaResult<double> aitchison_norm(std::span<const double> parts);
[[nodiscard]] CodaResult<double> aitchison_distance(std::span<const double> a,
                                                    std::span<const double> b);

// Weights, when given, hold one non-negative value per row with a positive
// sum; only their ratios matter.
using Weights = std::optional<std::span<const double>>;

// The closed, weighted geometric mean of each part.
[[nodiscard]] CodaResult<std::vector<double>> center(std::span<const std::vector<double>> rows,
                                                     Weights weights);
// D rows of D values: the weighted variance of ln(x_i / x_j).
[[nodiscard]] CodaResult<Rows> variation_matrix(std::span<const std::vector<double>> rows,
                                                Weights weights);
// The variation matrix summed over 2 D.
[[nodiscard]] CodaResult<double> total_variance(std::span<const std::vector<double>> rows,
                                                Weights weights);

}  // namespace gralven::coda
