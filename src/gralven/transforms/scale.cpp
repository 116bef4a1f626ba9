/*
 * Averages scattered samples into grid cells and splits a block into evenly spaced sub-cells. For
 * averaging, each sample is turned into an integer cell index, sums and counts gather in a map
 * keyed by that index, and the occupied cells are then written out with their centres and sorted.
 * Splitting is independent of this: it bounds the number of sub-cells first, then computes each
 * centre directly from the block's centre and size.
 */
#include "gralven/transforms/scale.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <map>
#include <string>

namespace gralven::transforms::scale {

namespace {

using Index = std::array<std::int64_t, 3>;

// floor(x) as a signed 64-bit integer, saturating at the range; NaN gives 0.
std::int64_t saturating_floor(double x) {
  // As a double 2^63 is exact, while the largest 64-bit integer is not. The upper test therefore
  // includes equality; the lower one does not, because -2^63 itself fits.
  constexpr double kTop = 9223372036854775808.0;  // 2^63
  const double f = std::floor(x);
  if (std::isnan(f)) return 0;
  if (f >= kTop) return std::numeric_limits<std::int64_t>::max();
  if (f < -kTop) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

}  // namespace

TransformResult<std::vector<CoarseBlock>> upscale(std::span<const Point> coordinates,
                                                  std::span<const double> values, const Point& size,
                                                  const Point& origin) {
  if (values.size() != coordinates.size())
    return std::unexpected(TransformError::invalid_parameters("length mismatch"));
  for (const double s : size)
    if (s <= 0.0)
      return std::unexpected(TransformError::invalid_parameters("block_size must be > 0"));

  struct Cell {
    double sum = 0.0;
    std::uint64_t count = 0;
  };
  std::map<Index, Cell> cells;
  for (std::size_t i = 0; i < coordinates.size(); ++i) {
    Index index;
    // With origin 0 and size 10, a coordinate of 10 gives index 1 and -0.5 gives -1.
    for (int a = 0; a < 3; ++a)
      index[a] = saturating_floor((coordinates[i][a] - origin[a]) / size[a]);
    Cell& cell = cells[index];
    cell.sum += values[i];
    cell.count += 1;
  }

  std::vector<CoarseBlock> out;
  out.reserve(cells.size());
  // A cell exists only once a sample has fallen into it, so the count is at least 1 and the mean
  // never divides by 0. Index 1 with origin 0 and size 10 has its centre at 15.
  for (const auto& [index, cell] : cells) {
    CoarseBlock b;
    for (int a = 0; a < 3; ++a)
      b.center[a] = origin[a] + (static_cast<double>(index[a]) + 0.5) * size[a];
    b.mean = cell.sum / static_cast<double>(cell.count);
    b.count = cell.count;
    out.push_back(b);
  }
  // A total order, so odd centres (from non-finite origins) cannot upset the sort.
  std::stable_sort(out.begin(), out.end(), [](const CoarseBlock& l, const CoarseBlock& r) {
    for (int a = 0; a < 3; ++a) {
      // Plain < on doubles is no valid sort order once a NaN appears; weak_order ranks NaN
      // consistently and treats -0 and +0 as equal.
      const auto c = std::weak_order(l.center[a], r.center[a]);
      if (c != 0) return c < 0;
    }
    return false;
  });
  return out;
}

TransformResult<std::vector<std::pair<Point, double>>> downscale(
    const Point& centre, const Point& size, const std::array<std::uint64_t, 3>& refine,
    double value) {
  if (refine[0] == 0 || refine[1] == 0 || refine[2] == 0)
    return std::unexpected(TransformError::invalid_parameters("refine must be \u2265 1 per axis"));
  // Each factor is bounded before any product is formed, so no product can wrap: the largest one
  // computed is 10^7 times 10^7.
  if (refine[0] > kMaxSubcells || refine[1] > kMaxSubcells || refine[2] > kMaxSubcells ||
      refine[0] * refine[1] > kMaxSubcells || refine[0] * refine[1] * refine[2] > kMaxSubcells)
    return std::unexpected(TransformError::invalid_parameters(
        "refine must give at most " + std::to_string(kMaxSubcells) + " sub-cells"));

  const auto coordinate = [&](int axis, std::uint64_t i) {
    // A block centred at 10 with size 4 and refine 2 has step 2 and sub-cell centres 1 + 8 + 0 = 9
    // and 1 + 8 + 2 = 11.
    const double step = size[axis] / static_cast<double>(refine[axis]);
    return step * 0.5 + (centre[axis] - size[axis] * 0.5) + static_cast<double>(i) * step;
  };
  std::vector<std::pair<Point, double>> out;
  out.reserve(refine[0] * refine[1] * refine[2]);
  for (std::uint64_t i = 0; i < refine[0]; ++i)
    for (std::uint64_t j = 0; j < refine[1]; ++j)
      for (std::uint64_t k = 0; k < refine[2]; ++k)
        out.push_back({{coordinate(0, i), coordinate(1, j), coordinate(2, k)}, value});
  return out;
}

}  // namespace gralven::transforms::scale
