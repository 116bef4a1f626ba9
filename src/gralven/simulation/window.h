// Moving windows over the rows of a summary: each row is reported as the
// volume-weighted mean of the rows whose centre lies in a box of size
// (dx, dy, dz) centred on it; NaN values are left out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gralven/core/geometry.h"
#include "gralven/simulation/error.h"

namespace gralven::core {
class BlockModel;
}

namespace gralven::simulation {

class Window {
 public:
  using Size = std::array<double, 3>;

  // Over the blocks of a model: whole cells along the model axes through a
  // summed-area table for regular and masked models; member lists over the
  // sub-block centroids in the model frame, weighted by volume, otherwise.
  [[nodiscard]] static SimResult<Window> model(const core::BlockModel& blocks, const Size& size);
  // Over points on the world axes, every point weighing 1.
  [[nodiscard]] static SimResult<Window> points(std::span<const core::Point3> points,
                                                const Size& size);

  // The window mean of every row; NaN where a box holds no value.
  [[nodiscard]] SimResult<std::vector<double>> mean(std::span<const double> values) const;

 private:
  struct Grid {
    std::optional<std::vector<std::uint64_t>> cells;  // masked models
    core::Geometry geometry;
    std::array<std::uint64_t, 3> half{};
  };
  struct Lists {
    std::vector<std::size_t> offsets;
    std::vector<std::size_t> members;
    std::vector<double> weights;
  };
  static Window lists(std::vector<core::Point3> coordinates, std::vector<double> weights,
                      const Size& size);

  std::optional<Grid> grid_;
  std::optional<Lists> lists_;
};

}  // namespace gralven::simulation
