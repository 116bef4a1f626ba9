// Despiking: breaks ties between equal values before a normal-score
// transform. Tied samples are ranked by the mean rank of the samples around
// them within growing radii, then by a seeded random key, and the tie is
// spread over tiny increasing offsets in that order. Variables despiked
// together share one ordering.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "gralven/transforms/error.h"

namespace gralven::transforms {

using Point3 = std::array<double, 3>;

// Four radii m, 2m, 4m, 8m from the upper median m of the nearest-neighbour
// distances (among each location's 8 nearest, the first at a positive
// distance); empty when no such distance exists, the locations cannot be
// indexed (non-finite coordinates, more than 2^32 − 1 locations) or the
// search was interrupted.
std::vector<double> default_radii(std::span<const Point3> locations);

// The despiked variables, each in input order. Untied values are unchanged;
// a tie at v₀ becomes v₀ + t · (gap · 1e-4) / m for its members t = 0 … m−1
// in ranking order, gap being the distance to the next distinct value (else
// to the previous one, else max(|v₀|, 1)).
[[nodiscard]] TransformResult<std::vector<std::vector<double>>> despike(
    std::span<const Point3> locations, std::span<const std::vector<double>> variables,
    std::span<const double> radii, std::uint64_t seed);

// The indices 0 … n−1 sorted by value in the total order of doubles (stable).
std::vector<std::size_t> sorted(std::span<const double> values);

// The runs of equal values (==) along `order`, as ranges [start, end) of it.
std::vector<std::pair<std::size_t, std::size_t>> groups(std::span<const std::size_t> order,
                                                        std::span<const double> values);

}  // namespace gralven::transforms
