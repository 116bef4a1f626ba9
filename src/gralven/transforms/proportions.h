// Vertical proportion curves: weighted category proportions in horizontal
// slices of height, and their combination with areal proportions into 3-D
// proportions at target heights.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gralven/transforms/error.h"

namespace gralven::transforms {

template <class T>
using CurveResult = TransformResult<T>;

using ProportionRow = std::vector<double>;

struct VerticalCurve {
  std::vector<double> elevations;  // slice centres, strictly increasing
  std::vector<double> weights;     // summed sample weight per slice
  std::vector<ProportionRow> rows;  // k proportions per slice, summing to 1

  // Checks the slices and rescales every row to sum 1.
  [[nodiscard]] static CurveResult<VerticalCurve> create(std::vector<double> elevations,
                                                         std::vector<double> weights,
                                                         std::vector<ProportionRow> rows);

  // Slice s holds the heights h with floor(h / size) = s; only slices with a
  // positive total weight are kept, bottom up, centred at (s + 0.5) * size.
  [[nodiscard]] static CurveResult<VerticalCurve> fit(
      std::span<const double> heights, std::span<const std::uint32_t> codes, std::size_t k,
      double size, std::optional<std::span<const double>> weights);

  // The curve at each target height (linear between slice centres, constant
  // beyond the ends), scaled by an areal row a when given:
  // p_j = c_j * a_j / g_j with g the curve's global proportions.
  [[nodiscard]] CurveResult<std::vector<ProportionRow>> combine(
      std::span<const double> heights, std::span<const std::optional<ProportionRow>> areal) const;

  // The weighted mean of the rows.
  ProportionRow global() const;
  // The curve's row at height h (finite).
  ProportionRow at(double h) const;
};

}  // namespace gralven::transforms
