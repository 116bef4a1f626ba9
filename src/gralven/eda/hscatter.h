// h-scatter: the values at both ends of every pair of samples about one lag
// apart, optionally along one direction, and their correlation.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "gralven/eda/error.h"
#include "gralven/eda/lib.h"

namespace gralven::eda {

// Degrees: azimuth clockwise from north, dip positive downward, and the
// largest angle between a separation and the direction.
struct HScatterDirection {
  double azimuth = 0;
  double dip = 0;
  double tolerance = 22.5;
};

struct HScatter {
  std::vector<double> heads;
  std::vector<double> tails;
  double r = 0;  // Pearson correlation of heads and tails, NaN under 2 pairs
};

// Ordered pairs (tail t, head h) of different, non-coincident samples whose
// separation lies within lag ± tolerance (and, with a direction, points along
// it within its angle), neither end NaN. Heads come from `values`, tails from
// `other` when given. Pairs are ordered by the tails' x, then the heads' x
// (ties by row).
[[nodiscard]] EdaResult<HScatter> h_scatter(std::span<const std::array<double, 3>> coords,
                                            Values values, OptValues other, double lag,
                                            double tolerance,
                                            std::optional<HScatterDirection> direction);

}  // namespace gralven::eda
