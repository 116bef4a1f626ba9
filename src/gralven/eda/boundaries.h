// Statistics across domain boundaries and down the holes: contact profiles,
// soft-boundary statistics and along-hole transition counts.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "gralven/eda/error.h"
#include "gralven/eda/lib.h"

namespace gralven::eda {

using Coords = std::span<const std::array<double, 3>>;
using Codes = std::span<const std::uint32_t>;

// Mean value per bin of distance to the nearest sample of the other domain in
// the same hole; inside bins have negative centres. The outermost bin of each
// side is centred in its actual range, which ends at `max_distance`.
[[nodiscard]] EdaResult<Profile> contact(Coords coords, Values values, Codes domains,
                                         double max_distance, double bin, Codes holes,
                                         std::uint32_t inside, std::uint32_t outside);

enum class Boundary : std::uint8_t { Hard = 0, Soft = 1 };

struct SoftBoundary {
  // Per row of another domain than the target, in row order: whether it lies
  // within the buffer of a target row.
  std::vector<bool> added;
  // (Hard, summary of the target rows), then (Soft, with the added rows).
  std::vector<std::pair<Boundary, Summary>> rows;
};

[[nodiscard]] EdaResult<SoftBoundary> soft_boundary(Coords coords, Values values, Codes domains,
                                                    double buffer, OptValues weights,
                                                    std::uint32_t target, Values probabilities);

struct Transition {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  std::uint64_t count = 0;
};

// All k² (from, to) counts of samples with a sample of class `to` `lag`
// (± `tolerance`) deeper in the same hole, from-major.
[[nodiscard]] EdaResult<std::vector<Transition>> transition_matrix(Values depths, Codes classes,
                                                                   Codes holes, double lag,
                                                                   double tolerance,
                                                                   std::size_t k);

}  // namespace gralven::eda
