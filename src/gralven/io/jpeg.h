// Georeferenced JPEG: an 8-bit image with a world file (.jgw, else .wld)
// and an optional <path>.aux.xml sidecar holding the CRS, as a 2-D block
// model of one (grayscale) or three (red, green, blue) float64 columns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "gralven/core/block_model.h"
#include "gralven/io/error.h"

namespace gralven::io::jpeg {

[[nodiscard]] IoResult<core::BlockModel> read_jpeg(const std::filesystem::path& path);

// One or three columns of whole numbers from 0 to 255 without nulls;
// `quality` from 1 to 100, chroma never subsampled.
[[nodiscard]] IoResult<void> write_jpeg(const std::filesystem::path& path,
                                        const core::BlockModel& model, std::uint8_t quality);

// The path with ".aux.xml" appended to its whole name.
std::filesystem::path aux_path(const std::filesystem::path& path);

// XML entities back to characters, "&amp;" last.
std::string unescape(std::string_view text);

}  // namespace gralven::io::jpeg
