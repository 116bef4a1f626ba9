// Localization of simulated grades at selective-block support: each panel
// pools the realizations of the selective blocks it holds, and its blocks,
// in the order of a ranking, take the means of consecutive chunks of the
// sorted pool.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "gralven/core/block_model.h"
#include "gralven/simulation/error.h"

namespace gralven::simulation {

// One optional grade per row of `smus` (none outside every panel).
// `realizations` holds n rows of one value per selective block.
[[nodiscard]] SimResult<std::vector<std::optional<double>>> localize(
    const core::BlockModel& panels, const core::BlockModel& smus,
    std::span<const std::optional<double>> ranking,
    std::span<const std::vector<double>> realizations);

}  // namespace gralven::simulation
