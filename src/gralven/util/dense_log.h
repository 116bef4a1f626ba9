#pragma once

// The natural logarithm of the radial sums (thin-plate splines, r²·log r):
// the same bits for a double and for every lane of a vector of doubles, on
// every processor, since it takes only additions, products, one quotient
// and bit moves (the build does not contract products into sums). The
// system's log may take other paths on other processors and round its last
// bit otherwise.
//
// x = 2^k·m with m in [√2/2, √2), f = m − 1, s = f/(2 + f), and
//   log x = k·ln2 + log((1 + s)/(1 − s)) = k·ln2 + 2s + s·R(s²),
// R the minimax polynomial of fdlibm's log (Sun Microsystems, "permission
// to use, copy, modify, and distribute this software is freely granted"),
// whose error stays within one unit in the last place.

#include <bit>
#include <cstdint>

namespace gralven::util::dense {

// Lanes of 64-bit integers as wide as V (a double or a vector of doubles),
// signed and unsigned.
template <class V>
struct IntegerLanes {
  typedef std::int64_t type __attribute__((vector_size(sizeof(V))));
  typedef std::uint64_t unsigned_type __attribute__((vector_size(sizeof(V))));
};
template <>
struct IntegerLanes<double> {
  using type = std::int64_t;
  using unsigned_type = std::uint64_t;
};

// log x for every lane of x that is positive and finite; other lanes hold a
// finite value of no meaning, for the caller to replace.
template <class V>
[[gnu::always_inline]] inline V log_lanes(V x) {
  using I = typename IntegerLanes<V>::type;
  using U = typename IntegerLanes<V>::unsigned_type;
  constexpr double kLg1 = 6.666666666666735130e-01, kLg2 = 3.999999999940941908e-01,
                   kLg3 = 2.857142874366239149e-01, kLg4 = 2.222219843214978396e-01,
                   kLg5 = 1.818357216161805012e-01, kLg6 = 1.531383769920937332e-01,
                   kLg7 = 1.479819860511658591e-01;
  constexpr double kLn2High = 6.93147180369123816490e-01;  // its last 32 bits zero
  constexpr double kLn2Low = 1.90821492927058770002e-10;
  // Subnormal lanes are scaled into the normal range first.
  const auto subnormal = x < 0x1p-1022;
  x = subnormal ? x * 0x1p54 : x;
  const U bits = std::bit_cast<U>(x);
  // The exponent that puts the significand in [√2/2, √2): the bits of √2/2
  // taken away, the rest shifted down (arithmetically).
  const I e = std::bit_cast<I>(bits - std::uint64_t{0x3fe6a09e667f3bcd}) >> 52;
  const V m = std::bit_cast<V>(bits - (std::bit_cast<U>(e) << 52));
  // e as a double, exactly: its bits added to those of 1.5·2^52.
  V k = std::bit_cast<V>(std::bit_cast<U>(e) + std::uint64_t{0x4338000000000000}) - 0x1.8p52;
  k = subnormal ? k - 54.0 : k;
  const V f = m - 1.0;
  const V s = f / (2.0 + f);
  const V z = s * s;
  const V w = z * z;
  const V t1 = w * (kLg2 + w * (kLg4 + w * kLg6));
  const V t2 = z * (kLg1 + w * (kLg3 + w * (kLg5 + w * kLg7)));
  const V r = t2 + t1;
  const V half_square = 0.5 * f * f;
  return k * kLn2High - ((half_square - (s * (half_square + r) + k * kLn2Low)) - f);
}

// r²·log r, 0 at r = 0 (and where r is NaN), for lanes r ≥ 0.
template <class V>
[[gnu::always_inline]] inline V thin_plate_lanes(V r) {
  const V value = r * r * log_lanes(r);
  return r > 0.0 ? value : V{};
}

}  // namespace gralven::util::dense
