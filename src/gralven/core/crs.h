// Coordinate reference systems: the closed set of supported EPSG geographic
// and UTM systems, CRS text keys, and conversion of coordinates between them
// (inverse projection, Helmert datum change through WGS 84, forward
// projection). Heights pass through unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "gralven/util/error.h"

namespace gralven::core::crs {

// Position-vector transformation from a datum to WGS 84: translations in
// metres, rotations in arc-seconds, scale in parts per million.
struct Helmert {
  double tx = 0, ty = 0, tz = 0;
  double rx = 0, ry = 0, rz = 0;
  double ds = 0;
  friend bool operator==(const Helmert&, const Helmert&) = default;
};

// One transverse Mercator zone with a sixth-order Krüger series.
struct TransverseMercator {
  std::array<double, 6> alpha{};  // forward series
  std::array<double, 6> beta{};   // inverse series
  double lat0 = 0;                // degrees
  double lon0 = 0;                // central meridian, degrees
  double k0 = 0.9996;
  double false_easting = 0;
  double false_northing = 0;
  double e = 0;                 // first eccentricity
  double rectifying_radius = 0;  // A
  double y0 = 0;                // northing of the origin relative to the false northing

  // Radians in, (easting, northing) in metres out.
  std::pair<double, double> forward(double lon, double lat) const;
  // (longitude, latitude) in radians; the longitude is lon0 plus the offset,
  // not wrapped.
  std::pair<double, double> inverse(double easting, double northing) const;
};

// The projection of zone `zone` on an ellipsoid of semi-major axis `a`.
TransverseMercator utm(std::uint32_t zone, bool south, double a, double inverse_flattening);

struct Geographic {
  friend bool operator==(const Geographic&, const Geographic&) = default;
};

struct CrsDefinition {
  std::variant<Geographic, TransverseMercator> projection;
  double semi_major = 0;
  double inverse_flattening = 0;
  Helmert helmert;
  std::uint32_t code = 0;

  bool is_geographic() const { return std::holds_alternative<Geographic>(projection); }
  // "EPSG:" and the code.
  std::string normal_form() const { return "EPSG:" + std::to_string(code); }
};

// The definition of a supported CRS text: "EPSG:4326" in any letter case and
// spacing, or a WKT text whose own identifier, the last child of its
// outermost keyword, is an EPSG one.
[[nodiscard]] Result<CrsDefinition> parse(std::string_view text);

// The same for the CRS that data declare, as the source of a conversion: a
// text that names no EPSG code is told how to declare one.
[[nodiscard]] Result<CrsDefinition> parse_declared(std::string_view text);

// The key under which two spellings of one CRS compare equal. Never fails.
std::string crs_key(std::string_view text);

// Fails when both CRSs are given and their keys differ; each side is (the
// caller's plural name of the input, its optional CRS text).
[[nodiscard]] Result<void> same_crs(std::pair<std::string_view, std::optional<std::string_view>> a,
                                    std::pair<std::string_view, std::optional<std::string_view>> b);

using Point = std::array<double, 3>;

struct Transform {
  CrsDefinition source;
  CrsDefinition target;

  // Coordinates never move between equivalent systems (same shifts and the
  // same projection parameters; the ellipsoid is not compared).
  bool is_identity() const;
  // One point: metres for projected systems, degrees for geographic ones.
  [[nodiscard]] Result<Point> apply(const Point& p) const;
};

struct Reprojected {
  std::string crs;                         // "EPSG:" and the target code
  std::optional<std::string> length_unit;  // "m" for a projected target
};

// Converts `coords` in place from `source` (with its optional length unit) to
// `target`. On failure the coordinates may be partly converted: callers pass
// a copy and drop it.
[[nodiscard]] Result<Reprojected> reproject(std::optional<std::string_view> source,
                                            std::optional<std::string_view> length_unit,
                                            std::string_view target, std::span<Point> coords);

}  // namespace gralven::core::crs
