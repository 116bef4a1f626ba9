/*
 * Replaces each block's class by the heaviest one around it, pass after pass. smooth_classes
 * checks the inputs, turns volumes into weights and runs the passes; vote settles one block by
 * tallying weights per class over a clipped window. A pass reads one array and writes another, so
 * votes see the classes of the previous pass and the result does not depend on how the work is
 * split.
 */
#include "gralven/blocks/smooth.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "gralven/blocks/units.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"

namespace gralven::blocks::classes {

namespace {

using Tally = std::vector<std::pair<std::uint32_t, double>>;

// The lowest and highest index of a window axis, clipped to the grid, so that
// no out-of-grid cell is ever visited however wide the window.
std::pair<std::uint64_t, std::uint64_t> clipped(std::uint64_t at, std::uint64_t half,
                                                std::uint64_t count) {
  const std::uint64_t lo = at >= half ? at - half : 0;
  // Both tests avoid unsigned wrap-around. With 10 cells, at 8 and half 2, one cell remains above,
  // so the range is 6 to 9.
  const std::uint64_t hi = count - 1 - at >= half ? at + half : count - 1;
  return {lo, hi};
}

std::uint32_t vote(const core::BlockModel& model, std::uint64_t b,
                   const std::vector<std::uint32_t>& current, const std::vector<double>& weight,
                   const std::array<std::uint64_t, 3>& half,
                   const std::optional<std::span<const std::uint32_t>>& domains, Tally& tally) {
  const core::Geometry& g = model.geometry();
  const core::Ijk ijk = g.ijk(model.cell_of(b));
  const auto [i0, i1] = clipped(ijk[0], half[0], g.count[0]);
  const auto [j0, j1] = clipped(ijk[1], half[1], g.count[1]);
  const auto [k0, k1] = clipped(ijk[2], half[2], g.count[2]);
  tally.clear();
  for (std::uint64_t k = k0; k <= k1; ++k) {
    for (std::uint64_t j = j0; j <= j1; ++j) {
      for (std::uint64_t i = i0; i <= i1; ++i) {
        const auto [lo, hi] = rows(model, g.index({i, j, k}));
        for (std::uint64_t r = lo; r < hi; ++r) {
          if (domains && (*domains)[r] != (*domains)[b]) continue;
          const std::uint32_t c = current[r];
          auto it = std::find_if(tally.begin(), tally.end(),
                                 [c](const auto& e) { return e.first == c; });
          if (it == tally.end())
            tally.emplace_back(c, weight[r]);
          else
            it->second += weight[r];
        }
      }
    }
  }
  // NaN sums are passed over below. If every sum is NaN, m stays at minus infinity, nothing
  // matches and the block keeps its class.
  double m = tally.empty() ? 0.0 : -std::numeric_limits<double>::infinity();
  for (const auto& [c, sum] : tally)
    if (!std::isnan(sum)) m = std::max(m, sum);
  const std::uint32_t own = current[b];
  auto mine = std::find_if(tally.begin(), tally.end(), [own](const auto& e) { return e.first == own; });
  // With sums of 2 for classes 3 and 1 and 1.5 for class 7, a block of class 3 stays 3 and a block
  // of class 7 becomes 1.
  if (mine != tally.end() ? mine->second == m : m == 0.0) return own;
  std::optional<std::uint32_t> best;
  for (const auto& [c, sum] : tally)
    if (sum == m && (!best || c < *best)) best = c;
  return best.value_or(own);
}

}  // namespace

BlockResult<std::vector<std::uint32_t>> smooth_classes(
    const core::BlockModel& model, std::span<const std::uint32_t> classes,
    const std::array<std::uint64_t, 3>& window, std::uint64_t iterations,
    std::optional<std::span<const std::uint32_t>> domains) {
  const std::uint64_t n = model.rows();
  if (classes.size() != n) return std::unexpected(BlockModelError::invalid_grid("one class per block"));
  if (domains && domains->size() != classes.size())
    return std::unexpected(BlockModelError::invalid_grid("one domain per block"));
  for (std::uint64_t w : window)
    if (w % 2 == 0) return std::unexpected(BlockModelError::invalid_grid("window sizes must be odd"));

  // An odd size w reaches w / 2 cells each way: 5 gives 2, 1 gives 0. A size of 0 is even and so
  // was refused above.
  const std::array<std::uint64_t, 3> half{window[0] / 2, window[1] / 2, window[2] / 2};
  std::vector<double> weight = model.volumes();
  const double cell = model.geometry().cell_volume();
  // Scaled to shares of a cell, so a block filling its cell weighs 1 and one filling an eighth
  // weighs 0.125.
  for (double& w : weight) w /= cell;

  std::vector<std::uint32_t> current(classes.begin(), classes.end());
  std::vector<std::uint32_t> next(n);
  for (std::uint64_t pass = 0; pass < iterations; ++pass) {
    parallel::for_range(n, 256, [&](std::size_t begin, std::size_t end) {
      // Scratch space owned by one task and cleared at the start of each vote.
      Tally tally;
      for (std::size_t b = begin; b < end; ++b) {
        // A wide window makes each vote long: poll per block.
        if (util::interrupt_requested()) return;
        next[b] = vote(model, b, current, weight, half, domains, tally);
      }
    });
    // Must come before the comparison and the swap, because an interrupted pass can leave next
    // partly filled.
    if (util::interrupt_requested())
      return std::unexpected(BlockModelError::message("interrupted"));
    // A pass that changes nothing is a fixed point: the remaining passes would
    // repeat it.
    if (next == current) break;
    std::swap(current, next);
  }
  return current;
}

}  // namespace gralven::blocks::classes
