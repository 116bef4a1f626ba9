// Distances from the blocks of a categorical model to the contacts between
// classes, between block centroids.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gralven/blocks/error.h"
#include "gralven/core/block_model.h"

namespace gralven::blocks::classes {

// Without a target, the distance from each block to the nearest block of
// another class (NaN with a single class). With a target, blocks of the
// target class get the distance to the nearest block outside it (negated
// when `signed_distance`), the others the distance to the nearest target
// block; NaN where no such block exists.
[[nodiscard]] BlockResult<std::vector<double>> contact_distance(
    const core::BlockModel& model, std::span<const std::uint32_t> classes,
    std::optional<std::uint32_t> target, bool signed_distance);

}  // namespace gralven::blocks::classes
