// Helpers shared by the mesh source files of core.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "gralven/core/mesh.h"

namespace gralven::core::mesh_detail {

inline Point3 sub(const Point3& a, const Point3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline Point3 cross(const Point3& a, const Point3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
inline double dot(const Point3& a, const Point3& b) { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }
inline double norm(const Point3& a) { return std::sqrt(dot(a, a)); }

// Undirected edge key: smaller index in the high half.
inline std::uint64_t edge_key(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t lo = a < b ? a : b, hi = a < b ? b : a;
  return (std::uint64_t{lo} << 32) | hi;
}
inline std::uint32_t key_first(std::uint64_t k) { return static_cast<std::uint32_t>(k >> 32); }
inline std::uint32_t key_second(std::uint64_t k) { return static_cast<std::uint32_t>(k); }

// One flag per triangle: not degenerate. Computed in parallel.
std::vector<std::uint8_t> ok_flags(std::span<const Point3> vertices,
                                   std::span<const Triangle> triangles);

// Sorts 64-bit keys (with payloads) in parallel; equal keys keep no
// particular order, so payloads must make entries distinct when it matters.
void sort_u64(std::vector<std::uint64_t>& keys);

// "tolerance must be finite and >= 0" unless 0 <= tolerance < inf.
bool tolerance_ok(double tolerance);

// The error of a mesh operation that gave up because the user asked to stop.
inline Error interrupted() { return Error::geometry("interrupted"); }

}  // namespace gralven::core::mesh_detail
