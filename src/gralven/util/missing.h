// Counting the missing values of a float or double array: NaN, or equal to
// one of a few marker values. The readers test every value they decode, so
// the count runs a vector at a time without branches.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>

namespace gralven::util {

// True when `v` is NaN or equals one of `markers`.
template <class T>
bool is_missing(T v, std::span<const T> markers) {
  bool gone = std::isnan(v);
  for (const T m : markers) gone |= v == m;
  return gone;
}

// How many of v[0, n) are NaN or equal one of `markers`, 16 bytes of values
// at a time.
template <class T>
std::uint64_t count_missing(const T* v, std::size_t n, std::span<const T> markers) {
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>);
  using Lane = std::conditional_t<sizeof(T) == 4, std::int32_t, std::int64_t>;
  typedef T Values __attribute__((vector_size(16)));
  typedef Lane Hits __attribute__((vector_size(16)));
  constexpr std::size_t kLanes = 16 / sizeof(T);
  // One marker (or none: NaN never compares equal) keeps the loop to one
  // comparison a vector; more markers add one each.
  const bool one = markers.size() <= 1;
  const Values first = Values{} + (markers.empty() ? std::numeric_limits<T>::quiet_NaN() : markers[0]);
  std::uint64_t total = 0;
  std::size_t i = 0;
  while (n - i >= kLanes) {
    // Lane counts stay far below overflow: a block of at most 2^20 values.
    const std::size_t end = i + std::min<std::size_t>((n - i) / kLanes * kLanes, std::size_t{1} << 20);
    Hits hits = {};
    if (one) {
      for (; i < end; i += kLanes) {
        Values x;
        std::memcpy(&x, v + i, sizeof x);
        hits -= (x != x) | (x == first);
      }
    } else {
      for (; i < end; i += kLanes) {
        Values x;
        std::memcpy(&x, v + i, sizeof x);
        Hits gone = x != x;
        for (const T m : markers) gone |= x == (Values{} + m);
        hits -= gone;
      }
    }
    for (std::size_t k = 0; k < kLanes; ++k) total += static_cast<std::uint64_t>(hits[k]);
  }
  for (; i < n; ++i) total += is_missing(v[i], markers) ? 1 : 0;
  return total;
}

}  // namespace gralven::util
