// The side of the square plan grids that list, cell by cell, the triangles
// whose plan box reaches the cell (point-in-solid tests, surface elevations).
#pragma once

#include <cstddef>
#include <cstdint>

namespace gralven::blocks {

// Cell-list entries allowed per triangle, beyond one per cell.
inline constexpr double kPlanEntriesPerTriangle = 16.0;

// The largest side, from `side` down by halving, whose lists hold at most
// kPlanEntriesPerTriangle entries per triangle plus one per cell.
// listed(side) is the number of entries a grid of that side would hold, as a
// double so that it cannot overflow. Triangles whose boxes span much of the
// plan (a long fan from one vertex, say) would otherwise fill every cell and
// make the lists grow with the square of the triangle count; with one cell
// every triangle is listed once, so the search always ends.
template <class Listed>
std::uint64_t fitting_side(std::uint64_t side, std::size_t triangles, Listed listed) {
  const double n = static_cast<double>(triangles);
  while (side > 1) {
    const double cells = static_cast<double>(side) * static_cast<double>(side);
    if (listed(side) <= kPlanEntriesPerTriangle * n + cells) break;
    side /= 2;
  }
  return side < 1 ? 1 : side;
}

}  // namespace gralven::blocks
