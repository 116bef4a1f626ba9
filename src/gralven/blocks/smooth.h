// Majority smoothing of a categorical block model over a window of grid cells.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gralven/blocks/error.h"
#include "gralven/core/block_model.h"

namespace gralven::blocks::classes {

// Every block takes the class holding most volume in a window of (wx, wy, wz)
// cells around its parent cell, `iterations` times; ties keep the block's
// class, otherwise go to the smallest code. With domain codes only blocks of
// the block's own domain vote. Window sizes must be odd.
[[nodiscard]] BlockResult<std::vector<std::uint32_t>> smooth_classes(
    const core::BlockModel& model, std::span<const std::uint32_t> classes,
    const std::array<std::uint64_t, 3>& window, std::uint64_t iterations,
    std::optional<std::span<const std::uint32_t>> domains);

}  // namespace gralven::blocks::classes
