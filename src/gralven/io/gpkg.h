// GeoPackage geometry blobs: the standard header with an optional envelope,
// then one ISO well-known-binary geometry. Points are written as Point Z,
// features as MultiLineString Z or MultiPolygon Z; 2-D, Z, M and ZM
// geometries of either byte order are read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gralven/core/geometry.h"
#include "gralven/io/error.h"

namespace gralven::io::geopackage {

using core::Point3;

// One decoded part: its vertices and whether it is a polygon ring.
struct Part {
  std::vector<Point3> vertices;
  bool closed = false;
};

// Refuses the first point whose blob the decoder would refuse: a NaN or
// infinite coordinate, unless x and y are both NaN (the empty point).
[[nodiscard]] IoResult<void> check_encodable(std::span<const Point3> points);
std::string encode_point(const Point3& point, std::int32_t srs_id);
// The parts of one feature: open lines, or rings grouped into polygons.
std::string encode_parts(std::span<const std::span<const Point3>> parts, bool closed,
                         std::int32_t srs_id);

// The parts of a blob's geometry and the base WKB type of its top-level
// geometry (1 Point ... 6 MultiPolygon); rings lose a repeated closing vertex.
[[nodiscard]] IoResult<std::pair<std::vector<Part>, std::uint32_t>> decode_geometry(
    std::string_view blob);

// Rings of one feature (without closing vertices) grouped by nesting depth,
// as core::ring_inside nests them, into polygons: each the outer ring,
// counter-clockwise, then its holes, clockwise, every ring closed by
// repeating its first vertex.
std::vector<std::vector<std::vector<Point3>>> polygons(std::span<const std::span<const Point3>> rings);

}  // namespace gralven::io::geopackage
