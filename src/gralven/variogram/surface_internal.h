// The pair enumeration shared by the direction histogram and the lag-vector
// cube: interleaved chunks of first points, each paired with later points
// near it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "gralven/core/geometry.h"
#include "gralven/util/function_ref.h"

namespace gralven::variogram::detail {

// For every chunk q of `chunks`, in parallel, calls visit(q, a, heads) for
// the first points a = q, q + chunks, ... in increasing order. `heads` lists
// increasing indices i > a: every later point within `radius` of a, and
// possibly others (callers apply their own exact test). Points must be finite.
// Stops early on an interrupt request; callers then check the request.
void for_pair_chunks(std::span<const core::Point3> points, double radius, std::size_t chunks,
                     util::FunctionRef<void(std::size_t q, std::size_t a, std::span<const std::size_t> heads)> visit);

// Truncation toward zero with saturation: NaN and negatives give 0.
std::uint64_t to_index(double x);

}  // namespace gralven::variogram::detail
