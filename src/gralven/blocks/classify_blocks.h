// The fraction of every block of a block model that lies inside a solid.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "gralven/blocks/inside.h"
#include "gralven/core/block_model.h"

namespace gralven::blocks {

// One proportion per row, in row order: from a grid of counts[0] x counts[1]
// x counts[2] points (a count of 0 counts as 1) placed in the block's own
// extent in the rotated grid wherever the surface may cut the block, from its
// centre elsewhere; 0 for a block away from the solid's box. Rows run in
// parallel; the values do not depend on the thread count.
std::vector<double> block_proportions(const SolidTester& tester, const core::BlockModel& model,
                                      const std::array<std::uint64_t, 3>& counts);

}  // namespace gralven::blocks
