// Localisation of panel results: the selective blocks (SMUs) nested in a
// panel receive, in the order of a ranking, the means of as many
// equal-probability bands of the panel's SMU-support distribution. Uniform
// conditioning, multiple indicator kriging and the summaries of simulations
// supply the band means of a panel; this file nests the grids, groups the
// blocks by panel, ranks them and assembles the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gralven/core/block_model.h"
#include "gralven/transforms/error.h"
#include "gralven/util/function_ref.h"

namespace gralven::transforms::localize {

// One optional panel row per SMU row.
using Nesting = std::vector<std::optional<std::uint64_t>>;

// The panel row holding the centroid of every SMU row (none outside every
// panel), after checking that the SMU grid nests in the panel grid: SMUs not
// sub-blocked, the same rotation, SMU sizes dividing the panel sizes, the
// two grids aligned. InvalidParameters on the first failed check.
[[nodiscard]] TransformResult<Nesting> nest(const core::BlockModel& panels,
                                            const core::BlockModel& smus);

// What a panel of m SMUs gives: nothing (not estimated, its SMUs stay
// without a value) or m band means in ascending order.
using Bands = std::optional<std::vector<double>>;
// (panel row, m) -> the panel's bands. Called concurrently from worker
// threads; it must only read shared data.
using BandMeans = util::FunctionRef<TransformResult<Bands>(std::uint64_t, std::size_t)>;

// One optional grade per SMU row: the SMUs of every panel sorted by rank
// (ascending, total order, ties in row order) take the panel's band means in
// order. `ranking` holds one optional value per SMU row; a null rank is
// refused only inside a panel that gives band means. Panels run in parallel;
// the first error met is returned.
[[nodiscard]] TransformResult<std::vector<std::optional<double>>> localize(
    const core::BlockModel& panels, const core::BlockModel& smus,
    std::span<const std::optional<double>> ranking, BandMeans band_means);

}  // namespace gralven::transforms::localize
