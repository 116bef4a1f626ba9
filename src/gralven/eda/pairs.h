// Twin pairs: samples of one set paired with nearby samples of another, and
// the relative bias of their values per band of pairing distance.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "gralven/eda/error.h"
#include "gralven/eda/lib.h"

namespace gralven::eda {

struct Pair {
  std::uint64_t a = 0;  // row of the sample of a
  std::uint64_t b = 0;  // row of the sample of b
  double distance = 0;
};

using Samples = std::span<const std::array<double, 3>>;
using HoleCodes = std::span<const std::uint32_t>;

// Pairs each sample of `a` with a sample of `b` at most `max_distance` away,
// leaving out samples whose value is NaN and pairs within one hole (equal
// codes). `unique`: each sample of either set at most once, closest pairs
// first; otherwise the nearest sample of `b` for every sample of `a`. Ties go
// to the smaller rows. Pairs come ordered by row of `a`.
[[nodiscard]] EdaResult<std::vector<Pair>> pairs(Samples a, Samples b, double max_distance,
                                                 std::optional<std::pair<Values, Values>> values,
                                                 std::optional<std::pair<HoleCodes, HoleCodes>> holes,
                                                 bool unique);

// One band of pairing distance.
struct Bias {
  double from = 0;
  double to = 0;
  std::uint64_t n = 0;
  double mean_a = 0;
  double mean_b = 0;
  double bias = 0;  // mean_b / mean_a - 1, unguarded
};

// Means of both sides and their relative bias per bin of distance: bin i
// covers edges[i] <= d < edges[i + 1], the last bin its upper edge too. Pairs
// with a NaN value, or a distance outside the edges, are left out.
[[nodiscard]] EdaResult<std::vector<Bias>> paired_bias(Values distance, Values value_a,
                                                       Values value_b, Values edges);

}  // namespace gralven::eda
