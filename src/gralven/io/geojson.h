// GeoJSON files (RFC 7946, with the older named "crs" member honoured):
// points and multipoints as a PointSet, lines and polygons as Polylines.
#pragma once

#include <filesystem>
#include <string_view>
#include <span>

#include "gralven/core/points.h"
#include "gralven/core/polylines.h"
#include "gralven/io/error.h"
#include "gralven/io/nodata.h"
#include "gralven/io/shapefile.h"

namespace gralven::io::geojson {

// A FeatureCollection, a Feature or a bare geometry. Properties become
// columns in the order their names first appear; the crs is the one a
// "crs" member names, else EPSG:4326.
[[nodiscard]] IoResult<shapefile::Shapes> read_geojson(std::filesystem::path path,
                                                       std::span<const Nodata> nodata);
// The same from the text of a file.
[[nodiscard]] IoResult<shapefile::Shapes> parse_geojson(std::string_view text,
                                                        std::span<const Nodata> nodata);
// The same through a value tree of the whole document, the way parse_geojson
// takes for what its direct reading leaves (every refused document, a few
// rare forms): slower, with the same results and messages; for checking
// that the two agree.
[[nodiscard]] IoResult<shapefile::Shapes> parse_geojson_tree(std::string_view text,
                                                             std::span<const Nodata> nodata);

// One compact FeatureCollection; coordinates with a crs are converted to
// EPSG:4326 first.
[[nodiscard]] IoResult<void> write_geojson(std::filesystem::path path, const core::PointSet& points);
[[nodiscard]] IoResult<void> write_polylines_geojson(std::filesystem::path path,
                                                     const core::Polylines& lines);

}  // namespace gralven::io::geojson
