// Domaining by ensemble spatial clustering: k domains of samples from their
// values and those of their spatial neighbours, so that the domains follow the
// values and stay contiguous in space.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gralven/eda/error.h"

namespace gralven::eda {

enum class DomainMethod : std::uint8_t { Autocorrelation, Dual, Consensus };

struct Domains {
  std::vector<std::optional<std::uint32_t>> labels;  // none: a NaN in some column
  std::optional<std::vector<std::optional<double>>> agreement;  // ensemble methods only
  double wcss = 0;
  double spatial_entropy = 0;
};

using Points = std::span<const std::array<double, 3>>;
using Column = std::span<const double>;

[[nodiscard]] EdaResult<Domains> domains(Points coords, std::span<const Column> columns,
                                         std::size_t k, DomainMethod method,
                                         std::size_t neighbors, std::size_t realizations,
                                         std::uint64_t seed);

// The columns over the given rows, each centred and divided by its population
// standard deviation (1 where that is 0), row-major.
std::vector<double> standardize(std::span<const Column> columns,
                                std::span<const std::size_t> rows);

// For each point, its min(q, others) nearest other points, nearest first
// (equal distances by index).
[[nodiscard]] EdaResult<std::vector<std::vector<std::uint32_t>>> neighbor_lists(Points points,
                                                                                std::size_t q);

// Mean squared distance of the labelled rows' standardized values to their
// domain's centre.
[[nodiscard]] EdaResult<double> wcss(std::span<const Column> columns,
                                     std::span<const std::optional<std::uint32_t>> labels);

// Mean normalized entropy of the labels among each labelled point and its
// neighbours: 0 when no neighbourhood crosses a contact.
[[nodiscard]] EdaResult<double> spatial_entropy(
    Points points, std::span<const std::optional<std::uint32_t>> labels, std::size_t neighbors);

}  // namespace gralven::eda
