/*
 * Checks the inputs, nests the selective blocks in their panels, and passes the transforms-level
 * localize a callback that turns one panel's realizations into ascending grade bands. The callback
 * borrows the membership map and the realizations, so both must outlive that call.
 */
#include "gralven/simulation/localize.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "gralven/transforms/localize.h"

namespace gralven::simulation {

SimResult<std::vector<std::optional<double>>> localize(
    const core::BlockModel& panels, const core::BlockModel& smus,
    std::span<const std::optional<double>> ranking,
    std::span<const std::vector<double>> realizations) {
  const std::size_t n = realizations.size();
  if (n == 0) return std::unexpected(SimError::invalid_parameters("need at least one realization"));
  const std::size_t rows = smus.rows();
  for (const auto& r : realizations)
    if (r.size() != rows)
      return std::unexpected(SimError::invalid_parameters(
          "every realization needs one value per selective block"));
  // Finite values are needed before the sort below: a NaN has no place in the ordering std::sort
  // relies on.
  for (const auto& r : realizations)
    for (double v : r)
      if (!std::isfinite(v))
        return std::unexpected(SimError::invalid_parameters("realizations must be finite"));
  auto nesting = transforms::localize::nest(panels, smus);
  if (!nesting) return std::unexpected(SimError::from(nesting.error()));
  // The selective blocks of every panel, in ascending row order.
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> members;
  for (std::size_t r = 0; r < rows; ++r)
    if ((*nesting)[r]) members[*(*nesting)[r]].push_back(r);
  // Returns m chunk means, lowest first. With n = 2 and two blocks, the sorted pool 1, 2, 3, 6
  // gives 1.5 and 4.5. m must not exceed the panel's block count, since chunk i reads pool entries
  // i * n to (i + 1) * n - 1.
  auto bands = [&](std::uint64_t panel,
                   std::size_t m) -> transforms::TransformResult<transforms::localize::Bands> {
    const std::vector<std::size_t>& blocks = members.at(panel);
    std::vector<double> pool;
    pool.reserve(n * blocks.size());
    for (const auto& realization : realizations)
      for (std::size_t r : blocks) pool.push_back(realization[r]);
    std::sort(pool.begin(), pool.end());
    std::vector<double> out(m);
    for (std::size_t i = 0; i < m; ++i) {
      // Negative zero is the exact identity of addition, so a chunk of negative zeros keeps its
      // sign.
      double sum = -0.0;
      for (std::size_t j = i * n; j < (i + 1) * n; ++j) sum += pool[j];
      out[i] = sum / static_cast<double>(n);
    }
    return out;
  };
  auto result = transforms::localize::localize(panels, smus, ranking, bands);
  if (!result) return std::unexpected(SimError::from(result.error()));
  return *std::move(result);
}

}  // namespace gralven::simulation
