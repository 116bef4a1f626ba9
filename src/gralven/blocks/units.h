// Removal of small connected units from a categorical block model, and the
// cell and neighbour lookups the class operations share.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "gralven/blocks/error.h"
#include "gralven/core/block_model.h"

namespace gralven::blocks::classes {

// The half-open range of rows lying in grid cell `cell`; empty when the
// cell holds no block.
std::pair<std::uint64_t, std::uint64_t> rows(const core::BlockModel& model, std::uint64_t cell);

// The rows adjacent to `row` under connectivity 6 (the own cell and its face
// neighbours) or 26 (all 27 cells), in visiting order (z outermost, x
// innermost, rows in row order), `row` itself left out. Replaces `out`.
void neighbors(const core::BlockModel& model, std::uint64_t row, unsigned connectivity,
               std::vector<std::uint64_t>& out);

struct MinVolume {
  double value;
};
struct MinBlocks {
  std::uint64_t count;
};
using MinimumSize = std::variant<MinVolume, MinBlocks>;

// Connected units of one class (and domain) smaller than `minimum` are
// reclassified into the class with most touching volume, smallest first,
// merging with the units of that class they touch.
[[nodiscard]] BlockResult<std::vector<std::uint32_t>> remove_small_units(
    const core::BlockModel& model, std::span<const std::uint32_t> classes,
    const MinimumSize& minimum, unsigned connectivity,
    std::optional<std::span<const std::uint32_t>> domains);

}  // namespace gralven::blocks::classes
