// Object-based training images: categorical images drawn as channels and
// ellipsoids laid down set by set until each set's code covers its share of
// the grid. The multiple-point simulators take them as training images.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "gralven/core/block_model.h"
#include "gralven/core/geometry.h"
#include "gralven/simulation/error.h"

namespace gralven::simulation::objects {

// One size or angle of a set: a fixed value, or a range each object draws
// its own value from.
struct Fixed {
  double value = 0.0;
};
struct Uniform {
  double lo = 0.0;
  double hi = 0.0;
};
using Param = std::variant<Fixed, Uniform>;

// Channel sizes and direction, in cell-size units and degrees.
struct Channel {
  Param width;      // full width across the channel
  Param thickness;  // depth at the centreline; ignored on a one-layer grid
  Param azimuth;    // direction of the channel
  Param wavelength;  // distance between two bends on the same side
  Param amplitude;  // lateral swing of the centreline; 0 gives a straight channel
};

struct Ellipsoid {
  Param radii[3];  // major, semi-major, minor (minor ignored on a one-layer grid)
  Param azimuth;
  Param dip;   // ignored on a one-layer grid
  Param rake;  // ignored on a one-layer grid
};

struct ObjectSet {
  std::variant<Channel, Ellipsoid> shape;
  double proportion = 0.0;  // target share of the cells, in (0, 1)
  std::uint8_t code = 0;    // 0 to 254
};

// Objects a set may draw before it gives up short of its proportion.
inline constexpr std::uint64_t kMaxObjects = 100000;

// The text of a parameter in messages: "Fixed(-1.0)", "Uniform(5.0, 2.0)".
std::string param_text(const Param& param);

// Checks the geometry, the background and every set, in that order; the
// first failure is returned.
SimResult<void> check(const core::Geometry& geometry, std::span<const ObjectSet> sets,
                      std::uint8_t background);

// The image codes, one per cell in cell-index order, after laying the sets in
// order. Depends only on the arguments, never on the number of threads.
SimResult<std::vector<std::uint8_t>> object_codes(const core::Geometry& geometry,
                                                  std::span<const ObjectSet> sets,
                                                  std::uint8_t background, std::uint64_t seed);

// object_codes as a regular block model on `geometry` with one float64
// column `column` holding each cell's code.
SimResult<core::BlockModel> object_training_image(const core::Geometry& geometry,
                                                  std::span<const ObjectSet> sets,
                                                  std::uint8_t background,
                                                  const std::string& column, std::uint64_t seed);

}  // namespace gralven::simulation::objects
