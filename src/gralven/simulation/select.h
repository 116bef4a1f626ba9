// Selection of representative realizations: a seeded k-medoids++ start over
// the Euclidean distances between realizations, refined by PAM swaps until no
// exchange of a medoid lowers the total distance to the nearest medoid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "gralven/simulation/error.h"

namespace gralven::simulation::select {

// The indices of `n` medoid realizations, ordered by cluster size (largest
// first, ties by smaller index). Targets that are not finite in every
// realization are ignored.
[[nodiscard]] SimResult<std::vector<std::size_t>> select_realizations(
    std::span<const std::vector<double>> realizations, std::size_t n, std::uint64_t seed);

}  // namespace gralven::simulation::select
