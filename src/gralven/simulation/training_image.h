// Training images: one column of a regular or masked block model read as a
// dense lattice of cells, each holding a categorical code, a continuous value
// or nothing. The multiple-point simulators copy patterns from it and the
// consistency check compares the hard data with it. Only the grid's cell
// counts matter; origin, cell sizes and rotation play no part.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "gralven/core/block_model.h"
#include "gralven/simulation/error.h"

namespace gralven::simulation {

// The code of a cell without a value in a categorical image.
inline constexpr std::uint8_t kNoCode = 255;

// One u8 per cell (0 to 254, kNoCode for none) or one f32 per cell (NaN for
// none), in cell-index order.
using TrainingCodes = std::vector<std::uint8_t>;
using TrainingFloats = std::vector<float>;
using TrainingValues = std::variant<TrainingCodes, TrainingFloats>;

struct TrainingImage {
  TrainingValues cells;
  // Categorical: share of the informed cells holding code i, for i up to the
  // largest code present. Continuous: empty.
  std::vector<double> proportions;
  std::vector<std::uint32_t> positions;  // informed cells, ascending; never empty
  std::array<std::uint64_t, 3> dims{};   // nx, ny, nz
  double min = 0.0;                      // continuous: smallest value; else 0
  double max = 0.0;                      // continuous: largest value; else 0

  bool is_categorical() const { return std::holds_alternative<TrainingCodes>(cells); }
  const TrainingCodes* codes() const { return std::get_if<TrainingCodes>(&cells); }
  const TrainingFloats* values() const { return std::get_if<TrainingFloats>(&cells); }

  static SimResult<TrainingImage> categorical(const core::BlockModel& model,
                                              const std::string& column);
  static SimResult<TrainingImage> continuous(const core::BlockModel& model,
                                             const std::string& column);
  // A continuous image cut into q + 1 classes by q ascending cutoffs: a new
  // categorical image whose codes are the classes and whose proportions have
  // q + 1 entries, also for classes no cell reaches.
  static SimResult<TrainingImage> classes(const TrainingImage& image,
                                          std::span<const double> cutoffs);
};

namespace training_image {

// The grid's cell counts and one optional value per cell.
struct Dense {
  std::array<std::uint64_t, 3> dims{};
  std::vector<std::optional<double>> cells;
};
SimResult<Dense> dense(const core::BlockModel& model, const std::string& column);

// The indices of the cells holding a value, ascending.
SimResult<std::vector<std::uint32_t>> valid_positions(const std::vector<std::optional<double>>& cells,
                                                      const std::string& column);

// Harmonises the images of one simulator: all of one kind; continuous ones
// share the smallest min and largest max, categorical ones have their
// proportions padded with zeros to the longest. Changes nothing on failure.
SimResult<void> unify(std::span<TrainingImage> images);

// The class of x under ascending cutoffs: the number of cutoffs ≤ x (a value
// equal to a cutoff goes to the class above it).
std::size_t class_of(std::span<const double> cutoffs, double x);

}  // namespace training_image

}  // namespace gralven::simulation
