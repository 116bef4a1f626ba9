// Multiplicative replacement of values below detection limits: each part
// below its limit becomes fraction × limit, and the detected parts of the row
// shrink by one factor, so the row keeps its total and the ratios between
// its detected parts.
#pragma once

#include <span>
#include <vector>

#include "gralven/coda/error.h"

namespace gralven::coda {

// `parts` are raw non-negative values (zeros allowed), `limits` one per part
// in that part's unit, `fraction` strictly between 0 and 1. A part is below
// when it is strictly less than its limit.
[[nodiscard]] CodaResult<std::vector<double>> replace_below_detection(
    std::span<const double> parts, std::span<const double> limits, double fraction);
// The same into `out` (D values); `out` is unspecified on failure. Parts in
// several units of one kind give `scales`, one factor per part that puts it in
// a common unit: the row's sums are taken in that unit, while limits and
// results stay in each part's own unit. No scales means one unit.
[[nodiscard]] CodaResult<void> replace_below_detection_to(std::span<const double> parts,
                                                          std::span<const double> limits,
                                                          double fraction, std::span<double> out,
                                                          std::span<const double> scales = {});

}  // namespace gralven::coda
