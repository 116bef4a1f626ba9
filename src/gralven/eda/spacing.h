// Data spacing at target locations, and the drill-spacing curve built from
// pairs of spacing and estimation uncertainty.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "gralven/eda/error.h"
#include "gralven/eda/lib.h"
#include "gralven/variogram/aniso.h"

namespace gralven::eda {

// Plan form: the neighbour ranks averaged over.
struct PlanSpacing {
  std::vector<std::uint64_t> ranks;
};
// Volume form: composites counted inside the search ellipsoid.
struct VolumeSpacing {
  std::optional<variogram::Anisotropy> anisotropy;
  double radius = 0;
  double composite_length = 0;
};
using SpacingForm = std::variant<PlanSpacing, VolumeSpacing>;

// radius³ · 4π/3 · (major · semi · minor).
double ellipsoid_volume(const std::optional<variogram::Anisotropy>& anisotropy, double radius);

// The equivalent data spacing at every target, NaN where none can be given.
// Hole codes (plan form only) count each hole once, by its nearest sample.
[[nodiscard]] EdaResult<std::vector<double>> spacing(
    std::span<const std::array<double, 3>> samples, std::span<const std::array<double, 3>> targets,
    const SpacingForm& form, std::optional<std::span<const std::uint32_t>> holes);

// The binning rule of an uncertainty curve.
struct AutoBins {};
using CurveBins = std::variant<AutoBins, std::uint64_t, std::vector<double>>;

struct CurveBin {
  std::vector<double> quantiles;  // one per probability, non-decreasing from bin to bin
  double spacing = 0;             // mean spacing of the bin's rows
  std::uint64_t n = 0;
  double share = 0;  // fraction of the bin's uncertainties at or below the threshold
};

[[nodiscard]] EdaResult<std::vector<CurveBin>> uncertainty_curve(Values spacing,
                                                                 Values uncertainty,
                                                                 const CurveBins& bins,
                                                                 double threshold,
                                                                 Values probabilities,
                                                                 std::uint64_t min_count);

// The largest spacing whose value stays at or below the threshold,
// interpolated at the first crossing; `beyond` when no row crosses (the
// spacing is then the last row's). A non-finite threshold is refused: NaN
// would never be crossed and report the largest spacing as the answer.
struct Required {
  bool beyond = false;
  double spacing = 0;
};
[[nodiscard]] EdaResult<Required> required_spacing(Values spacing, Values values, double threshold);

}  // namespace gralven::eda
