// Shared-path batch simulation: on a regular or masked block model, every
// realization of a batch visits the nodes in one multigrid order, so each
// node's neighbours and simple-kriging weights are found once for the whole
// batch and only the drawn values differ between members. Draws come from
// counter-based random numbers per (realization, node), so a realization is
// the same in any batch, on any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "gralven/simulation/lattice.h"
#include "gralven/simulation/sgs.h"
#include "gralven/simulation/trend.h"

namespace gralven::simulation {

struct SharedParams {
  std::optional<std::size_t> levels;  // multigrid levels; absent: from the first template
  const Lattice* lattice = nullptr;   // borrowed
  std::span<const Search> searches;   // one per pass, borrowed
  std::uint64_t seed = 0;             // the run seed
};

// A collocated secondary variable: rows of one value per node (realization k
// uses row k mod rows) and its correlation with the primary scores.
struct SharedSecondary {
  std::span<const std::vector<double>> rows;
  double rho = 0.0;
};

// The realizations start .. end - 1 of a run as normal scores (f32, node
// major: node p of member m at p·batch + m).
class SharedBatch {
 public:
  // Member m in data units, one value per node; datum nodes take their datum.
  std::vector<double> realization(std::size_t member) const;

  std::vector<float> values;
  Transforms data_transforms;
  std::vector<std::pair<std::size_t, double>> datum_values;
  std::size_t batch = 0;
  std::size_t nodes = 0;
  std::optional<std::span<const std::uint32_t>> node_domains;  // borrowed
  std::optional<TrendInput> trend;                             // borrowed
};

// The words naming the first setting the shared path cannot honour, or none.
std::optional<std::string_view> shared_unsupported(std::span<const Search> searches,
                                                   bool local_anisotropy, bool simulated_domains);

// The bytes per node a shared-path run needs with one realization in flight:
// the summary's storage for every node and one member's 4-byte value.
double shared_node_bytes(std::size_t n, std::size_t cutoffs, bool all_values, std::size_t kept);

// The number of realizations simulated together within `budget` bytes, next
// to the storage the run's summary needs for all nodes; refused when not even
// one realization fits.
[[nodiscard]] SimResult<std::size_t> shared_batch(std::size_t nodes, std::size_t n,
                                                  std::size_t cutoffs, bool all_values,
                                                  std::size_t kept, std::uint64_t budget);

[[nodiscard]] SimResult<SharedBatch> sgs_shared(
    std::span<const Point> coords, std::span<const double> values,
    std::optional<std::span<const double>> weights,
    std::optional<std::span<const std::uint32_t>> hole_ids,
    const std::optional<DomainCodes>& domains, const std::optional<TrendInput>& trend,
    const Variogram& variogram, const SharedParams& params, std::size_t start, std::size_t end,
    const std::optional<SharedSecondary>& secondary);

}  // namespace gralven::simulation
