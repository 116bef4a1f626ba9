// The one mapping between a block-model grid and a raster's affine pixel
// transform, shared by the GeoTIFF and JPEG readers and writers.
//
// A raster is a 2-D block model: one cell per pixel, one column per band. The
// raster's first row is the grid's last row when the rows run "down" (the
// usual north-up image), its columns follow the grid's x axis.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "gralven/core/block_model.h"
#include "gralven/io/error.h"

namespace gralven::io::raster {

// Column step (x, y), row step (x, y), corner (x, y) of the outer corner of
// pixel (0, 0): the order of the six lines of a world file.
using PixelTransform = std::array<double, 6>;
using Pair = std::array<double, 2>;

struct RasterGeometry {
  Pair origin{};
  Pair size{};
  double azimuth = 0.0;  // degrees in [0, 360)
  bool rows_down = false;
};

// The pixel transform of a grid (origin, sizes and count y, azimuth).
PixelTransform raster_transform(const core::Geometry& geometry);

// The grid placement of a pixel transform; none for skewed rasters and for
// steps of zero length.
std::optional<RasterGeometry> raster_geometry(const Pair& column_step, const Pair& row_step,
                                              const Pair& corner, std::uint64_t rows);

// An angle in degrees reduced into [0, 360).
double reduce_degrees(double degrees);

// The checks every raster writer makes first: one layer, not sub-blocked,
// azimuth rotation only. `make` builds the format's error.
[[nodiscard]] IoResult<void> check_writable(const core::BlockModel& model,
                                            Error (*make)(std::string));

// Whether `bytes` of working memory fit in what the process can still take
// (util::available_memory).
bool fits_in_memory(std::uint64_t bytes);

// a * b, or none on overflow.
std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b);

}  // namespace gralven::io::raster
