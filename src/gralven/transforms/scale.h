// Moving values between supports on axis-aligned grids: averaging samples
// into the cells of a coarse grid, and splitting a block into sub-cells.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "gralven/transforms/error.h"

namespace gralven::transforms::scale {

using Point = std::array<double, 3>;

// One occupied cell of an upscaling.
struct CoarseBlock {
  Point center{};     // origin + (index + 0.5)·size per axis
  double mean = 0.0;  // arithmetic mean of the cell's sample values
  std::uint64_t count = 0;

  friend bool operator==(const CoarseBlock&, const CoarseBlock&) = default;
};

// Sub-cells per block above this are refused before anything is allocated.
inline constexpr std::uint64_t kMaxSubcells = 10'000'000;

// The occupied cells of the grid of cell `size` anchored at `origin` (a
// sample on a boundary belongs to the upper cell), sorted by centre x, then
// y, then z.
[[nodiscard]] TransformResult<std::vector<CoarseBlock>> upscale(std::span<const Point> coordinates,
                                                                std::span<const double> values,
                                                                const Point& size,
                                                                const Point& origin);

// The rx·ry·rz sub-cell centres of the block (x outermost, z innermost), each
// with the block's value.
[[nodiscard]] TransformResult<std::vector<std::pair<Point, double>>> downscale(
    const Point& centre, const Point& size, const std::array<std::uint64_t, 3>& refine,
    double value);

}  // namespace gralven::transforms::scale
