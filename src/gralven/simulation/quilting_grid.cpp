/*
 * Checks quilting parameters and works out where patches go: how many overlapping patches cover
 * the targets along each axis, and which patch positions in the training image cover no NaN.
 * PatchGrid::make clamps the sizes first, and origin then turns a grid index into a target cell
 * using those clamped sizes. valid_positions needs the same clamped patch, since its window
 * lengths wrap around when a patch is larger than the image. The parameters are expected to have
 * passed validate before a grid is made.
 */
#include "gralven/simulation/quilting_grid.h"

#include <algorithm>
#include <cmath>

#include "gralven/util/text.h"

namespace gralven::simulation::quilting {

std::string dims_text(const Dims3& dims) {
  return "[" + std::to_string(dims[0]) + ", " + std::to_string(dims[1]) + ", " +
         std::to_string(dims[2]) + "]";
}

SimResult<void> QuiltingParams::validate() const {
  if (std::ranges::any_of(patch_size, [](std::uint64_t p) { return p == 0; })) {
    return std::unexpected(SimError::invalid_parameters(
        "patch_size is " + dims_text(patch_size) +
        "; it must be at least 1 cell along every axis"));
  }
  if (overlap) {
    for (std::size_t a = 0; a < 3; ++a) {
      // An axis of patch size 1 is exempt, because half of 1 rounds down to 0 and an overlap of 1
      // would be refused; make clamps the overlap there to 0.
      if (patch_size[a] != 1 && (*overlap)[a] > patch_size[a] / 2) {
        return std::unexpected(SimError::invalid_parameters(
            "overlap is " + dims_text(*overlap) + ", more than half of patch_size " +
            dims_text(patch_size) + " along an axis"));
      }
    }
  }
  if (n_best == 0) return std::unexpected(SimError::invalid_parameters("n_best must be at least 1"));
  const std::pair<const char*, double> weights[] = {
      {"data_weight", data_weight}, {"soft_weight", soft_weight}, {"secondary_weight", secondary_weight}};
  for (const auto& [name, w] : weights) {
    // NaN and infinity need the isfinite test, since NaN < 0.0 is false and would pass the second
    // one.
    if (!std::isfinite(w) || w < 0.0) {
      return std::unexpected(SimError::invalid_parameters(
          std::string(name) + " is " + util::message_number(w) + "; it must be finite and at least 0"));
    }
  }
  return {};
}

PatchGrid PatchGrid::make(const Dims3& patch_size, const std::optional<Dims3>& overlap,
                          const Dims3& image, const Dims3& targets) {
  PatchGrid grid;
  for (std::size_t a = 0; a < 3; ++a) {
    const std::uint64_t spans = std::min(patch_size[a], image[a]);
    // The lower bound of 1 keeps the stride p - o positive below, as o never exceeds p / 2.
    const std::uint64_t p = std::max<std::uint64_t>(std::min(spans, targets[a]), 1);
    const std::uint64_t half = p / 2;
    // The default is a sixth of the clamped patch: 40 gives 6, 5 gives 1, and 1 gives 0 because
    // half of it is 0.
    const std::uint64_t o =
        overlap ? std::min(half, (*overlap)[a]) : std::min(half, std::max<std::uint64_t>(p / 6, 1));
    grid.patch[a] = p;
    grid.overlap[a] = o;
    if (spans >= targets[a]) {
      grid.count[a] = 1;
    } else {
      const std::uint64_t stride = p - o;
      // Rounds (targets - o) / stride up, because the first patch covers p cells and each further
      // one adds only a stride. With 100 targets, p = 40 and o = 6 the stride is 34 and the count
      // (94 + 33) / 34 = 3; the patches start at 0, 34 and 68, and the last reaches past the
      // targets.
      grid.count[a] = (targets[a] - o + stride - 1) / stride;
    }
  }
  return grid;
}

Dims3 PatchGrid::origin(const Dims3& grid_index) const {
  Dims3 out{};
  for (std::size_t a = 0; a < 3; ++a) out[a] = grid_index[a] * (patch[a] - overlap[a]);
  return out;
}

namespace {

// Per cell of the lattice shortened to dims[axis] − width + 1 along `axis`:
// whether any of the `width` cells from there on along the axis is set.
std::vector<std::uint8_t> any_in_window(const std::vector<std::uint8_t>& flags, Dims3& dims,
                                        std::size_t axis, std::uint64_t width) {
  Dims3 out_dims = dims;
  // Needs 1 ≤ width ≤ dims[axis]; a wider window would wrap around in unsigned arithmetic.
  out_dims[axis] = dims[axis] - width + 1;
  std::vector<std::uint8_t> out(cell_count(out_dims), 0);
  // Strides of the axis in the input and output, and the lines along it.
  const std::uint64_t in_stride = axis == 0 ? 1 : axis == 1 ? dims[0] : dims[0] * dims[1];
  const std::uint64_t out_stride =
      axis == 0 ? 1 : axis == 1 ? out_dims[0] : out_dims[0] * out_dims[1];
  const std::uint64_t lines = cell_count(dims) / dims[axis];
  for (std::uint64_t line = 0; line < lines; ++line) {
    // The line's first cell: the line index spread over the other two axes.
    std::uint64_t in_base = 0;
    std::uint64_t out_base = 0;
    // Shortening an axis moves the start of the lines behind it, so input and output need separate
    // bases even though the step along the axis is the same in both.
    if (axis == 0) {
      in_base = line * dims[0];
      out_base = line * out_dims[0];
    } else if (axis == 1) {
      const std::uint64_t x = line % dims[0];
      const std::uint64_t z = line / dims[0];
      in_base = x + dims[0] * dims[1] * z;
      out_base = x + out_dims[0] * out_dims[1] * z;
    } else {
      in_base = line;
      out_base = line;
    }
    std::uint64_t count = 0;  // set cells in the window ending before c
    for (std::uint64_t c = 0; c < dims[axis]; ++c) {
      // The entering cell is added before the leaving one is subtracted, so the unsigned count
      // cannot drop below 0. For flags 0 1 0 0 0 and width 3 the counts from c = 2 on are 1, 1, 0,
      // which gives the output 1 1 0.
      count += flags[in_base + c * in_stride];
      if (c >= width) count -= flags[in_base + (c - width) * in_stride];
      if (c + 1 >= width) out[out_base + (c + 1 - width) * out_stride] = count > 0;
    }
  }
  // Hands the shortened dims back to the caller, so that the next axis is processed on the lattice
  // this pass produced.
  dims = out_dims;
  return out;
}

}  // namespace

// A position is invalid when its patch covers a NaN cell. Three sliding
// windows, one per axis, find them in time proportional to the image size
// whatever the patch size.
std::vector<bool> valid_positions(std::span<const float> image, const Dims3& dims,
                                  const Dims3& patch) {
  std::vector<std::uint8_t> flags(cell_count(dims), 0);
  const std::uint64_t n = std::min<std::uint64_t>(image.size(), flags.size());
  for (std::uint64_t i = 0; i < n; ++i) flags[i] = std::isnan(image[i]) ? 1 : 0;
  Dims3 at = dims;
  // After the x pass a flag stands for a run of patch[0] cells, after y for a rectangle and after
  // z for the whole patch box. The lattice left at the end has the dims of position_dims.
  for (std::size_t a = 0; a < 3; ++a) flags = any_in_window(flags, at, a, patch[a]);
  std::vector<bool> valid(flags.size());
  for (std::size_t q = 0; q < flags.size(); ++q) valid[q] = flags[q] == 0;
  return valid;
}

SimError no_valid_position(const Dims3& patch) {
  return SimError::insufficient_data("no place in the training image holds a patch of " +
                                     dims_text(patch) +
                                     " cells without a null; use a smaller patch_size");
}

}  // namespace gralven::simulation::quilting
