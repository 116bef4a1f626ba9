// Helpers shared by the drillhole sources of this folder.
#pragma once

#include <bit>
#include <cstdint>
#include <string>

#include "gralven/util/text.h"

namespace gralven::drillholes::internal {

// Depth comparisons of compositing and ore and waste runs.
inline constexpr double kEpsilon = 1e-9;

// An unsigned key whose order is the IEEE total order of doubles
// (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN).
inline std::uint64_t total_key(double x) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

inline bool total_less(double a, double b) { return total_key(a) < total_key(b); }

inline std::string num(double x) { return util::message_number(x); }

}  // namespace gralven::drillholes::internal
