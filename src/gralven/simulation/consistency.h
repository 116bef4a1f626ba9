// Whether hard data could come from a training image: the frequencies of the
// patterns of runs of informed grid cells along one axis, compared with those
// of the image along the same axis by the Jensen-Shannon divergence, and
// calibrated by holes of the data's lengths drilled through the image.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "gralven/core/geometry.h"
#include "gralven/simulation/error.h"
#include "gralven/simulation/training_image.h"

namespace gralven::simulation::consistency {

struct ConsistencyOptions {
  std::uint64_t axis = 2;          // 0 = x, 1 = y, 2 = z
  std::uint64_t pattern_length = 4;  // cells in a data event, at least 2
  std::uint64_t n_classes = 4;      // continuous images: classes, 2 to 254
  std::uint64_t n_samples = 200;     // reference draws, at least 1
  std::uint64_t seed = 0;
};

struct Consistency {
  double distance = 0.0;           // Jensen-Shannon divergence, base 2, in [0, 1]
  double p_value = 1.0;            // (g + 1) / (r + 1)
  std::vector<double> reference;   // reference divergences, not NaN, ascending
  double unseen = 0.0;             // share of data events whose pattern the image lacks
  std::uint64_t n_events = 0;
  std::uint64_t n_cells = 0;
  std::vector<double> proportions;       // the image's; empty when continuous
  std::vector<double> data_proportions;  // per code over the data cells; empty when continuous
};

// Pattern counts: distinct event codes ascending, with their counts.
struct Histogram {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;
  std::uint64_t total = 0;

  static Histogram from(std::vector<std::uint64_t> codes);
  // (count in a, count in b) per code present in either, ascending by code.
  static std::vector<std::pair<std::uint64_t, std::uint64_t>> merged(const Histogram& a,
                                                                     const Histogram& b);
};

// Jensen-Shannon divergence with base-2 logarithms, in [0, 1]; NaN when
// either histogram is empty.
double js_divergence(const Histogram& a, const Histogram& b);

// The datum nearest each cell centre: (cell, value) ascending by cell. Data
// with a NaN value or outside the grid are left out.
std::vector<std::pair<std::uint64_t, double>> nearest_per_cell(
    const core::Geometry& grid, std::span<const core::Point3> coords, std::span<const double> values);

// Appends the code of every window of `length` cells of `string` that holds
// no uninformed cell (kNoCode), with `k` codes per cell.
void events(std::span<const std::uint8_t> string, std::uint64_t length, std::uint64_t k,
            std::vector<std::uint64_t>& out);

SimResult<Consistency> consistency(const TrainingImage& image, const core::Geometry& grid,
                                   std::span<const core::Point3> coords,
                                   std::span<const double> values,
                                   const ConsistencyOptions& options);

}  // namespace gralven::simulation::consistency
