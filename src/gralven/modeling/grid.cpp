/*
 * Validates and builds the sample lattice that isosurfaces are extracted from. Block values become
 * one node per block centroid, optionally wrapped in a border layer, and then pass through make(),
 * which checks counts, spacing and length before it fills a grid. Node counts come from product(),
 * so one that overflows is refused rather than wrapped.
 */
#include "gralven/modeling/grid.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace gralven::modeling {

namespace {

// nx·ny·nz, or nothing when it overflows.
std::optional<std::uint64_t> product(const std::array<std::uint64_t, 3>& c) {
  std::uint64_t n = 1;
  for (std::uint64_t k : c)
    if (__builtin_mul_overflow(n, k, &n)) return std::nullopt;
  return n;
}

std::string count_text(const std::optional<std::uint64_t>& n) {
  return n ? std::to_string(*n) : std::string("more than 2^64");
}

}  // namespace

ModelResult<ScalarGrid> ScalarGrid::make(std::array<double, 3> origin,
                                         std::array<double, 3> spacing,
                                         std::array<std::uint64_t, 3> counts,
                                         std::vector<double> values) {
  for (std::uint64_t c : counts)
    if (c < 2) return std::unexpected(ModelError::parameter("grid needs at least 2 nodes on every axis"));
  // Negated so that NaN is refused along with zero, negative and infinite spacings.
  for (double s : spacing)
    if (!(std::isfinite(s) && s > 0.0))
      return std::unexpected(ModelError::parameter("grid spacing must be positive"));
  const std::optional<std::uint64_t> n = product(counts);
  if (!n || values.size() != *n)
    return std::unexpected(ModelError::parameter("grid holds " + std::to_string(values.size()) +
                                                 " values, expected " + count_text(n)));
  ScalarGrid g;
  g.origin_ = origin;
  g.spacing_ = spacing;
  g.counts_ = counts;
  g.values_ = std::move(values);
  return g;
}

ModelResult<ScalarGrid> ScalarGrid::blocks(std::array<double, 3> size,
                                           std::array<std::uint64_t, 3> counts,
                                           std::span<const double> values,
                                           std::optional<std::span<const bool>> mask,
                                           double isovalue, bool closed) {
  const std::optional<std::uint64_t> cells = product(counts);
  if (!cells || values.size() != *cells || (mask && mask->size() != values.size()))
    return std::unexpected(
        ModelError::parameter("block grid needs " + count_text(cells) + " cell values"));
  // Border width in nodes. With blocks 10 wide the first node lies at 5 when open and at -5 when
  // closed, so the centre of block 0 stays at 5.
  const std::uint64_t p = closed ? 1 : 0;
  std::array<std::uint64_t, 3> lattice{};
  std::array<double, 3> origin{};
  for (int a = 0; a < 3; ++a) {
    lattice[a] = counts[a] + 2 * p;
    origin[a] = (0.5 - static_cast<double>(p)) * size[a];
  }
  std::vector<double> out;
  const std::optional<std::uint64_t> nodes = product(lattice);
  // A lattice too small for the checks below costs nothing to fill.
  if (nodes && std::all_of(lattice.begin(), lattice.end(), [](std::uint64_t c) { return c >= 2; })) {
    out.resize(*nodes);
    std::uint64_t at = 0;
    for (std::uint64_t k = 0; k < lattice[2]; ++k)
      for (std::uint64_t j = 0; j < lattice[1]; ++j)
        for (std::uint64_t i = 0; i < lattice[0]; ++i, ++at) {
          const std::array<std::uint64_t, 3> node{i, j, k};
          std::array<std::uint64_t, 3> b{};
          bool border = false;
          for (int a = 0; a < 3; ++a) {
            if (node[a] < p || node[a] >= counts[a] + p) border = true;
            // Indices are unsigned, so the lower border is caught before p is subtracted. Clamping
            // gives a border node its nearest block: with 4 blocks and p = 1, nodes 0 to 5 read
            // blocks 0, 0, 1, 2, 3, 3.
            const std::uint64_t shifted = node[a] < p ? 0 : node[a] - p;
            b[a] = std::min(shifted, counts[a] - 1);
          }
          const std::uint64_t cell = b[0] + counts[0] * (b[1] + counts[1] * b[2]);
          const double v = values[cell];
          // Reflection keeps the block's distance from the isovalue but never lands above it: at
          // isovalue 2, values 3 and 1 both become 1. A NaN value stays NaN.
          if (!border && (!mask || (*mask)[cell]))
            out[at] = v;
          else
            out[at] = closed ? isovalue - std::abs(v - isovalue)
                             : std::numeric_limits<double>::quiet_NaN();
        }
  }
  // The block size is first checked here. A lattice with a single node on some axis arrives
  // without values and fails the count test.
  return make(origin, size, lattice, std::move(out));
}

}  // namespace gralven::modeling
