// Image quilting in cell-index space: the parameters, the patch grid that
// covers the targets with overlapping patches, the lattice of patch positions
// inside the training image and which of them may be pasted. Every lattice is
// stored flat with x fastest: cell (x, y, z) of dims (a, b, c) is at
// x + a·(y + b·z).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "gralven/simulation/error.h"

namespace gralven::simulation::quilting {

// Cell counts along x, y and z.
using Dims3 = std::array<std::uint64_t, 3>;

// "[40, 40, 1]", the form of sizes in messages.
std::string dims_text(const Dims3& dims);

// The product of the three counts.
inline std::uint64_t cell_count(const Dims3& dims) { return dims[0] * dims[1] * dims[2]; }

struct QuiltingParams {
  Dims3 patch_size{40, 40, 40};
  // Absent: a sixth of the patch, at least 1 and at most half of it.
  std::optional<Dims3> overlap;
  std::size_t n_best = 10;
  double data_weight = 5.0;
  double soft_weight = 1.0;
  double secondary_weight = 1.0;

  // The first failing check as SimError::InvalidParameters.
  [[nodiscard]] SimResult<void> validate() const;
};

// Patch size, overlap and number of patches per axis, clamped to the image
// and the targets.
struct PatchGrid {
  Dims3 patch{};    // 1 ≤ p ≤ min(image, targets)
  Dims3 overlap{};  // 0 ≤ o ≤ p / 2
  Dims3 count{};    // patches along the axis

  // Never fails on validated parameters and lattices of at least one cell
  // along every axis.
  static PatchGrid make(const Dims3& patch_size, const std::optional<Dims3>& overlap,
                        const Dims3& image, const Dims3& targets);

  // n_x·n_y·n_z.
  std::uint64_t patches() const { return cell_count(count); }
  // The target cell under the first cell of the patch with this grid index:
  // index × (patch − overlap) per axis. It may reach past the targets.
  Dims3 origin(const Dims3& grid_index) const;
};

// (i mod a, ⌊i / a⌋ mod b, ⌊i / (a·b)⌋) for a, b ≥ 1.
inline Dims3 ijk_of(std::uint64_t i, std::uint64_t a, std::uint64_t b) {
  return {i % a, (i / a) % b, i / (a * b)};
}

// Positions of a patch inside the image per axis: image − patch + 1.
inline Dims3 position_dims(const Dims3& image, const Dims3& patch) {
  return {image[0] - patch[0] + 1, image[1] - patch[1] + 1, image[2] - patch[2] + 1};
}

// The cells of a box of `box` dims whose first cell lies on grid cell
// `origin` (which may be negative), in box order; cells beyond the grid take
// `fill`. `data` holds one entry per grid cell; the fill's type decides T
// (f32 with NaN, u8 with 0).
template <class T>
std::vector<T> cells_in_box(const Dims3& box, const std::array<std::int64_t, 3>& origin,
                            const Dims3& grid, std::type_identity_t<std::span<const T>> data,
                            T fill) {
  std::vector<T> out(cell_count(box), fill);
  std::size_t j = 0;
  for (std::uint64_t z = 0; z < box[2]; ++z) {
    const std::int64_t gz = origin[2] + static_cast<std::int64_t>(z);
    const bool z_in = gz >= 0 && static_cast<std::uint64_t>(gz) < grid[2];
    for (std::uint64_t y = 0; y < box[1]; ++y) {
      const std::int64_t gy = origin[1] + static_cast<std::int64_t>(y);
      const bool yz_in = z_in && gy >= 0 && static_cast<std::uint64_t>(gy) < grid[1];
      if (!yz_in) {
        j += box[0];
        continue;
      }
      const std::uint64_t row =
          grid[0] * (static_cast<std::uint64_t>(gy) + grid[1] * static_cast<std::uint64_t>(gz));
      for (std::uint64_t x = 0; x < box[0]; ++x, ++j) {
        const std::int64_t gx = origin[0] + static_cast<std::int64_t>(x);
        if (gx >= 0 && static_cast<std::uint64_t>(gx) < grid[0]) {
          out[j] = data[row + static_cast<std::uint64_t>(gx)];
        }
      }
    }
  }
  return out;
}

// One flag per patch position (x fastest): true when no image cell under the
// patch there is NaN. `image` holds one value per cell of `dims`; `patch` is
// no larger than `dims` along any axis.
std::vector<bool> valid_positions(std::span<const float> image, const Dims3& dims,
                                  const Dims3& patch);

// SimError::InsufficientData for an image without any valid position of a
// patch of these (clamped) dims.
SimError no_valid_position(const Dims3& patch);

}  // namespace gralven::simulation::quilting
