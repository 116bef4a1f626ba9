// Orientation predicates whose sign is exact for any finite input.
//
// A fast floating-point evaluation is tried first; when its error bound does
// not settle the sign, the determinant is evaluated exactly with expansion
// arithmetic (sums of non-overlapping doubles). The returned value always has
// the exact sign; its magnitude approximates the determinant (exact when the
// fast stage was certain up to its rounding, otherwise the rounded exact sum).
// Where products of differences would overflow or underflow, the points are
// first scaled per axis by powers of two; only bits of coordinates below
// about 2^-1000 of the largest one can then be lost.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace gralven::core {

// Twice the signed area of the triangle a, b, c in the plane:
// (b - a) x (c - a). Positive when a, b, c turn counter-clockwise.
double orient2d(const double* a, const double* b, const double* c);

// Six times the signed volume of the tetrahedron a, b, c, d:
// ((b - a) x (c - a)) . (d - a). Positive when d lies on the side that the
// normal of the triangle a, b, c points to (the side from which a, b, c turn
// counter-clockwise), negative on the other side, zero when coplanar.
double orient3d(const double* a, const double* b, const double* c, const double* d);

inline double orient2d(const std::array<double, 2>& a, const std::array<double, 2>& b,
                       const std::array<double, 2>& c) {
  return orient2d(a.data(), b.data(), c.data());
}
inline double orient3d(const std::array<double, 3>& a, const std::array<double, 3>& b,
                       const std::array<double, 3>& c, const std::array<double, 3>& d) {
  return orient3d(a.data(), b.data(), c.data(), d.data());
}

// Twice orient2d(a, b, m) for the midpoint m = (c + d) / 2, which need not
// be a double: orient2d(a, b, c) + orient2d(a, b, d), with the exact sign.
double orient2d_midpoint(const double* a, const double* b, const double* c, const double* d);

// The sign of (a + b) / 2 - v, exact (but for subnormal values beside
// values near the largest doubles).
int compare_midpoint(double a, double b, double v);

// The binary exponent e with |v(i) - v(0)| < 2^(e + 1) for every i < n, for
// scaling coordinates by a power of two (exactly) so that their differences
// lie near 1 before they are multiplied; INT_MIN when all n are equal.
// Differences that overflow are taken from halves.
template <class Coordinate>
int spread_exponent(std::size_t n, Coordinate v) {
  int e = INT_MIN;
  const double v0 = v(0);
  for (std::size_t i = 1; i < n; ++i) {
    const double d = v(i) - v0;
    if (d == 0.0) continue;
    e = std::max(e, std::isinf(d) ? std::ilogb(0.5 * v(i) - 0.5 * v0) + 1 : std::ilogb(d));
  }
  return e;
}

// ldexp that keeps the sign of a nonzero value whose scaled value underflows.
// Where 2^e is a normal double, a product with it: rounded once, as ldexp
// rounds, without ldexp's call.
inline double ldexp_signed(double v, int e) {
  const double r = e >= -1022 && e <= 1023
                       ? v * std::bit_cast<double>(static_cast<std::uint64_t>(e + 1023) << 52)
                       : std::ldexp(v, e);
  return r == 0.0 && v != 0.0 ? std::copysign(0x1p-1074, v) : r;
}

// -1, 0 or +1.
inline int sign_of(double v) { return (v > 0.0) - (v < 0.0); }

// Error-free transformations: hi + lo equals the exact result. They rely on
// round-to-nearest and on the compiler not contracting a*b+c (the build uses
// -ffp-contract=off). two_product's lo is exact unless the product overflows
// or comes near underflow.
inline void two_sum(double a, double b, double& hi, double& lo) {
  hi = a + b;
  const double bv = hi - a;
  const double av = hi - bv;
  lo = (a - av) + (b - bv);
}
inline void two_diff(double a, double b, double& hi, double& lo) {
  hi = a - b;
  const double bv = a - hi;
  const double av = hi + bv;
  lo = (a - av) + (bv - b);
}
inline void two_product(double a, double b, double& hi, double& lo) {
  hi = a * b;
  lo = std::fma(a, b, -hi);
}

}  // namespace gralven::core
