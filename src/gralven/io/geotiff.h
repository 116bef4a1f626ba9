// GeoTIFF rasters as 2-D block models: one cell per pixel, one column per
// band, georeferencing from the GeoTIFF tags and keys, band names and nodata
// from the GDAL_METADATA and GDAL_NODATA tags.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gralven/core/block_model.h"
#include "gralven/io/error.h"

namespace gralven::io::geotiff {

// The first image of a GeoTIFF as a regular one-layer model. `nodata`, when
// given, replaces the file's GDAL_NODATA; NaN pixels are always null.
[[nodiscard]] IoResult<core::BlockModel> read_geotiff(const std::filesystem::path& path,
                                                      std::optional<double> nodata);

// A regular or masked one-layer model as a deflate-compressed float GeoTIFF;
// nulls and absent cells are written as `nodata`.
[[nodiscard]] IoResult<void> write_geotiff(const std::filesystem::path& path,
                                           const core::BlockModel& model, double nodata);

// Exactly `bands` column names: band_1, band_2, ... replaced by the
// DESCRIPTION items of a GDAL_METADATA document.
std::vector<std::string> band_names(std::string_view metadata, unsigned bands);

// One GeoKey: TIFFTagLocation, Count, Value_Offset.
struct GeoKey {
  std::uint16_t location = 0;
  std::uint16_t count = 0;
  std::uint16_t value = 0;
};

// The GeoKey directory: every complete group of four values after the header.
class GeoKeys {
 public:
  explicit GeoKeys(std::vector<std::uint16_t> directory) : dir_(std::move(directory)) {}
  // The first entry with this key id.
  std::optional<GeoKey> find(std::uint16_t id) const;

 private:
  std::vector<std::uint16_t> dir_;
};

// The coordinate reference system named by the keys: an EPSG code, else a
// citation from GeoAsciiParams.
std::optional<std::string> crs(const GeoKeys& keys, std::string_view ascii_params);

// The GeoTIFF-specific tag values of a written file.
struct Tags {
  std::vector<std::uint16_t> geo_keys;
  std::optional<std::string> ascii_params;
  std::vector<double> pixel_scale;     // 3 values or none
  std::vector<double> tiepoint;        // 6 values or none
  std::vector<double> transformation;  // 16 values or none
  std::string nodata;
  std::string metadata;

  static Tags make(const core::BlockModel& model, bool float32, double nodata);
};

}  // namespace gralven::io::geotiff
