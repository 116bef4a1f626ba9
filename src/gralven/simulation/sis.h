// Sequential indicator simulation of categories at arbitrary targets, and the
// probability-row helpers it shares with the other categorical simulators.
//
// The targets are visited along a random path. Each one is given the
// probabilities of the categories by kriging every indicator from its
// neighbours among the data and the nodes drawn before it, draws a category
// and joins the conditioning set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "gralven/estimation/search.h"
#include "gralven/simulation/error.h"
#include "gralven/variogram/composite.h"

namespace gralven::simulation::sis {

using estimation::Point;

// `row` divided by its sum; refused unless it holds exactly k finite,
// non-negative values whose sum is positive. `name` names the row in the
// message.
SimResult<std::vector<double>> closed(std::span<const double> row, std::size_t k,
                                      std::string_view name);

// Corrects a kriged probability row in place: divided by its sum when the
// sum is positive (or NaN), replaced by `prior` otherwise.
void normalize(std::vector<double>& p, std::span<const double> prior);

// Local category proportions: one row of k per datum and one per target.
struct LocalProportions {
  std::span<const std::vector<double>> data;
  std::span<const std::vector<double>> targets;
};

// The inputs of one realization (borrowed).
struct SisInput {
  std::span<const Point> coords;
  std::span<const std::size_t> codes;
  std::optional<std::span<const std::uint32_t>> holes;
  std::span<const Point> targets;
  std::size_t categories = 0;
  std::span<const variogram::Variogram> variograms;  // one per category, in code order
  const estimation::Search* search = nullptr;
  std::optional<LocalProportions> proportions;
};

// One realization: a code per target, in target order. `seed` is the
// realization's own seed.
SimResult<std::vector<std::size_t>> sis(const SisInput& input, std::uint64_t seed);

}  // namespace gralven::simulation::sis
