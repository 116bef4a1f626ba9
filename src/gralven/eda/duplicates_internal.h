// The place and hash by which co-located rows are found (duplicates.cpp),
// shared with the tests that build colliding places.
#pragma once

#include <array>
#include <compare>
#include <cstdint>

#include "gralven/eda/order_internal.h"
#include "gralven/util/random.h"

namespace gralven::eda::detail {

// Where a row lies: its domain code and its coordinates by their total-order
// keys, -0.0 taken as 0.0. Equal places are equal points of one domain.
struct Place {
  std::uint64_t x, y, z;
  std::uint32_t domain;
  friend bool operator==(const Place&, const Place&) = default;
  friend auto operator<=>(const Place&, const Place&) = default;
};

inline Place place_of(const std::array<double, 3>& p, std::uint32_t domain) {
  return {detail::total_order_key(p[0] + 0.0), detail::total_order_key(p[1] + 0.0),
          detail::total_order_key(p[2] + 0.0), domain};
}

// Equal places hash alike; the hash is uniform over its 64 bits.
inline std::uint64_t hash_of(const Place& p) {
  return random::mix(random::mix(random::mix(random::mix(p.domain) ^ p.x) ^ p.y) ^ p.z);
}

}  // namespace gralven::eda::detail
