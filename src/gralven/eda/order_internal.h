// The IEEE-754 total order of doubles as an unsigned key, for the stable
// sorts of this folder (-0.0 before +0.0; NaN of either sign at the ends).
#pragma once

#include <bit>
#include <cstdint>

namespace gralven::eda::detail {

inline std::uint64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

}  // namespace gralven::eda::detail
