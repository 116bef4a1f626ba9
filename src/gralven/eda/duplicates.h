// Samples that share a location, or lie within a distance of one another,
// grouped transitively; and one column of values merged over such groups.
// The grouping at tolerance 0 is the system's rule for co-located samples.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

#include "gralven/eda/error.h"
#include "gralven/eda/lib.h"

namespace gralven::eda {

// Groups of rows in one block: group g holds rows[starts[g] .. starts[g + 1]).
// One allocation for all members, however many groups there are.
struct Groups {
  std::vector<std::size_t> rows;
  std::vector<std::size_t> starts{0};

  Groups() = default;
  // Groups listed one by one (for callers that name groups themselves).
  Groups(std::initializer_list<std::initializer_list<std::size_t>> lists);

  std::size_t size() const { return starts.size() - 1; }
  bool empty() const { return size() == 0; }
  std::span<const std::size_t> operator[](std::size_t g) const {
    return std::span(rows).subspan(starts[g], starts[g + 1] - starts[g]);
  }
};

// Groups of rows linked by chains of pairs at most `tolerance` apart (0:
// identical coordinates, -0.0 equal to 0.0), each group's rows ascending,
// groups ordered by their first row. A row with a NaN coordinate is in no
// group, nor at tolerance 0 one with an infinite coordinate. Fails on a NaN
// or negative tolerance, and when interrupted.
[[nodiscard]] EdaResult<Groups> duplicates(std::span<const std::array<double, 3>> points,
                                           double tolerance);

// The groups of duplicates() at tolerance 0 among rows of one domain code:
// rows of different codes never share a group. `domains` holds one code per
// row, or is empty for a single domain.
[[nodiscard]] EdaResult<Groups> colocated(std::span<const std::array<double, 3>> points,
                                          std::span<const std::uint32_t> domains);

enum class Merge : std::uint8_t { mean, first, max };

// One value per surviving row (rows in no group, and each group's first row),
// in row order; a group's merged value stands at its first row. Weights serve
// only the mean. Groups must be disjoint, non-empty and within the rows.
[[nodiscard]] EdaResult<std::vector<double>> merge_duplicates(Values values, const Groups& groups,
                                                              Merge method, OptValues weights);

}  // namespace gralven::eda
