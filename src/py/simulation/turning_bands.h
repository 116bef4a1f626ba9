// What other interface files take from a TurningBands object.
#pragma once

#include "py/bind/nb.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gralven/simulation/turning_bands.h"
#include "gralven/variogram/composite.h"

namespace gralven::py {

namespace nb = nanobind;

// The variogram and the run parameters (seed 0) of a TurningBands object,
// its search converted for `owner` (calibration and soft boundaries refused
// in the owner's words), and the length unit of its variogram and search;
// none when `obj` is not a TurningBands.
struct BandsFactor {
  variogram::Variogram variogram;
  simulation::turning_bands::TurningBandsParams params;
  std::optional<std::string> length_unit;
};
std::optional<BandsFactor> turning_bands_factor(nb::handle obj, std::string_view owner);

}  // namespace gralven::py
