// Samples that share a location, or lie within a distance of one another,
// grouped transitively; and one column of values merged over such groups.
// The grouping at tolerance 0 is the system's rule for co-located samples.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "gralven/eda/error.h"
#include "gralven/eda/lib.h"

namespace gralven::eda {

// Rows in ascending order, two or more.
using Group = std::vector<std::size_t>;

// Groups of rows linked by chains of pairs at most `tolerance` apart (0:
// identical coordinates, -0.0 equal to 0.0), ordered by their first row. A
// row with a NaN coordinate is in no group. Fails on a NaN or negative
// tolerance.
[[nodiscard]] EdaResult<std::vector<Group>> duplicates(std::span<const std::array<double, 3>> points,
                                                       double tolerance);

enum class Merge : std::uint8_t { mean, first, max };

// One value per surviving row (rows in no group, and each group's first row),
// in row order; a group's merged value stands at its first row. Weights serve
// only the mean. Groups must be disjoint, non-empty and within the rows.
[[nodiscard]] EdaResult<std::vector<double>> merge_duplicates(Values values,
                                                              std::span<const Group> groups,
                                                              Merge method, OptValues weights);

}  // namespace gralven::eda
