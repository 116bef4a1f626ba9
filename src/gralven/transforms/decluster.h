// Declustering weights: cell declustering (equal weight per occupied cubic
// cell, averaged over grid origins along the cell diagonal, with a scan of
// cell sizes) and polygonal declustering (weight proportional to the nodes
// of a regular grid nearest to each sample). Weights sum to the sample count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "gralven/transforms/error.h"

namespace gralven::transforms {

using Point3 = std::array<double, 3>;

struct Declustered {
  std::vector<double> weights;  // one per sample, in sample order
  double mean = 0.0;            // the weighted mean of the values
};

struct CellSizeChoice {
  double size = 0.0;
  double mean = 0.0;
};

// Cells of `cell_size` whose corner grid passes through `origin`; a sample on
// a cell face belongs to the cell above it. Every occupied cell weighs n / K
// in total (K occupied cells), shared equally by its samples.
[[nodiscard]] TransformResult<Declustered> cell_weights(std::span<const Point3> coords,
                                                        std::span<const double> values,
                                                        const Point3& origin, double cell_size);

// cell_weights averaged over the origins (f, f, f), f = (i / n_offsets) ·
// cell_size for i = 0 … n_offsets − 1.
[[nodiscard]] TransformResult<Declustered> cell_weights_over_offsets(
    std::span<const Point3> coords, std::span<const double> values, double cell_size,
    std::size_t n_offsets);

// The mean of cell_weights_over_offsets.
[[nodiscard]] TransformResult<double> decluster_mean_over_offsets(std::span<const Point3> coords,
                                                                  std::span<const double> values,
                                                                  double cell_size,
                                                                  std::size_t n_offsets);

// decluster_mean_over_offsets for each size, in size order (the sizes run
// in parallel), or the error of the first failing size.
[[nodiscard]] TransformResult<std::vector<double>> decluster_means(
    std::span<const Point3> coords, std::span<const double> values, std::span<const double> sizes,
    std::size_t n_offsets);

// The size of the lowest (or, with `maximize`, highest) of the sizes' means;
// the earliest wins ties, a NaN mean never wins (the first size when none
// does).
CellSizeChoice choose_cell_size(std::span<const double> sizes, std::span<const double> means,
                                bool maximize);

// The candidate size with the lowest (or, with `maximize`, highest) offset-
// averaged mean; the earliest candidate wins ties, a NaN mean never wins.
[[nodiscard]] TransformResult<CellSizeChoice> optimal_cell_size(std::span<const Point3> coords,
                                                               std::span<const double> values,
                                                               std::span<const double> sizes,
                                                               std::size_t n_offsets,
                                                               bool maximize);

// Weights proportional to the number of nodes, of a grid of about `nodes`
// nodes over the samples' bounding box, nearest to each sample (the lowest
// sample index wins ties). Axes thinner than 1e-9 get one node layer.
[[nodiscard]] TransformResult<Declustered> polygon_weights(std::span<const Point3> coords,
                                                           std::span<const double> values,
                                                           std::uint64_t nodes);

}  // namespace gralven::transforms
