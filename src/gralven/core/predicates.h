// Orientation predicates whose sign is exact for any finite input.
//
// A fast floating-point evaluation is tried first; when its error bound does
// not settle the sign, the determinant is evaluated exactly with expansion
// arithmetic (sums of non-overlapping doubles). The returned value always has
// the exact sign; its magnitude approximates the determinant (exact when the
// fast stage was certain up to its rounding, otherwise the rounded exact sum).
#pragma once

#include <array>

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

// -1, 0 or +1.
inline int sign_of(double v) { return (v > 0.0) - (v < 0.0); }

}  // namespace gralven::core
