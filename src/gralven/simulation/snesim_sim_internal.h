// Helpers shared by the conditioning, categorical and continuous stages of
// the single-normal-equation simulator; used only inside simulation/.
#pragma once

#include <Eigen/Core>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "gralven/core/geometry.h"
#include "gralven/simulation/lattice.h"

namespace gralven::simulation::snesim::detail {

// Where a datum lands: its node and its squared distance from the centre of
// the node's cell, in cell fractions.
struct Placed {
  std::size_t node = 0;
  double d2 = 0.0;
};

// The node of the cell holding `p` (`frame` is the lattice grid's frame);
// none outside the grid or in an inactive cell of a masked lattice.
inline std::optional<Placed> place(const Lattice& lattice, const Eigen::Matrix3d& frame,
                                   const core::Point3& p) {
  const auto at = lattice.geometry().locate(frame, p);
  if (!at) return std::nullopt;
  std::size_t node = static_cast<std::size_t>(at->cell);
  if (const auto& cells = lattice.cells()) {
    const auto it = std::lower_bound(cells->begin(), cells->end(), at->cell);
    if (it == cells->end() || *it != at->cell) return std::nullopt;
    node = static_cast<std::size_t>(it - cells->begin());
  }
  const auto& f = at->fractions;
  const double d2 = ((f[0] - 0.5) * (f[0] - 0.5) + (f[1] - 0.5) * (f[1] - 0.5)) +
                    (f[2] - 0.5) * (f[2] - 0.5);
  return Placed{node, d2};
}

// The node `offset` cells from the cell `ijk` of a lattice node, as
// Lattice::shifted gives it, without finding the node's cell indices again
// for every offset.
inline std::optional<std::size_t> shifted_from(const Lattice& lattice, const core::Ijk& ijk,
                                               const GridOffset& offset) {
  const core::Geometry& g = lattice.geometry();
  core::Ijk moved{};
  for (int a = 0; a < 3; ++a) {
    const std::int64_t v = static_cast<std::int64_t>(ijk[a]) + offset[a];
    if (v < 0 || static_cast<std::uint64_t>(v) >= g.count[a]) return std::nullopt;
    moved[a] = static_cast<std::uint64_t>(v);
  }
  const std::uint64_t cell = g.index(moved);
  const auto& cells = lattice.cells();
  if (!cells) return static_cast<std::size_t>(cell);
  const auto it = std::lower_bound(cells->begin(), cells->end(), cell);
  if (it == cells->end() || *it != cell) return std::nullopt;
  return static_cast<std::size_t>(it - cells->begin());
}

// The multigrid level of a node at `ijk`: the largest t <= levels for which
// every index is a multiple of 2^t.
inline std::size_t level_of(const core::Ijk& ijk, std::size_t levels) {
  std::size_t t = levels;
  while (t > 0) {
    const std::uint64_t below = (std::uint64_t{1} << t) - 1;
    if (((ijk[0] | ijk[1] | ijk[2]) & below) == 0) break;
    --t;
  }
  return t;
}

// The code drawn from unnormalised probabilities `p` with the uniform `u`:
// the first positive entry whose share covers u·sum. When rounding leaves the
// walk without a code, the last positive entry; 0 when none is positive.
inline std::size_t draw(std::span<const double> p, double u) {
  double sum = 0.0;
  for (double v : p) sum += v;
  double target = u * sum;
  std::optional<std::size_t> last;
  for (std::size_t j = 0; j < p.size(); ++j) {
    if (!(p[j] > 0.0)) continue;
    if (target < p[j]) return j;
    target -= p[j];
    last = j;
  }
  return last.value_or(0);
}

}  // namespace gralven::simulation::snesim::detail
