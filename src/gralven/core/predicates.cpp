#include "gralven/core/predicates.h"

#include <cmath>

#include "gralven/util/result.h"

namespace gralven::core {
namespace {

// Machine epsilon of the error analysis: half an ulp of 1.
constexpr double kEps = 0x1p-53;
constexpr double kOrient2dBound = (3.0 + 16.0 * kEps) * kEps;
constexpr double kOrient3dBound = (7.0 + 56.0 * kEps) * kEps;

// Error-free transformations: hi + lo equals the exact result. They rely on
// round-to-nearest and on the compiler not contracting a*b+c (the build uses
// -ffp-contract=off).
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

// An expansion: components sorted by increasing magnitude, non-overlapping,
// zeros removed; its value is the exact sum of the components.
template <int N>
struct Expansion {
  double v[N];
  int n = 0;
};

// h += b, exactly. Keeps the expansion sorted and non-overlapping.
template <int N>
void grow(Expansion<N>& h, double b) {
  double q = b;
  int out = 0;
  for (int i = 0; i < h.n; ++i) {
    double hi, lo;
    two_sum(q, h.v[i], hi, lo);
    q = hi;
    if (lo != 0.0) h.v[out++] = lo;
  }
  if (q != 0.0 || out == 0) h.v[out++] = q;
  GRALVEN_DCHECK(out <= N);
  h.n = out;
}

template <int N>
Expansion<N> difference(double a, double b) {
  Expansion<N> e;
  double hi, lo;
  two_diff(a, b, hi, lo);
  e.n = 0;
  if (lo != 0.0) e.v[e.n++] = lo;
  e.v[e.n++] = hi;
  return e;
}

template <int N, int A, int B>
Expansion<N> product(const Expansion<A>& e, const Expansion<B>& f) {
  Expansion<N> h;
  for (int i = 0; i < e.n; ++i) {
    for (int j = 0; j < f.n; ++j) {
      double hi, lo;
      two_product(e.v[i], f.v[j], hi, lo);
      if (lo != 0.0) grow(h, lo);
      if (hi != 0.0) grow(h, hi);
    }
  }
  return h;
}

// h += sign * f.
template <int N, int M>
void accumulate(Expansion<N>& h, const Expansion<M>& f, double sign) {
  for (int i = 0; i < f.n; ++i) {
    if (f.v[i] != 0.0) grow(h, sign * f.v[i]);
  }
}

// A double with the exact sign of the expansion, close to its value.
template <int N>
double estimate(const Expansion<N>& e) {
  if (e.n == 0) return 0.0;
  double sum = 0.0;
  for (int i = 0; i < e.n; ++i) sum += e.v[i];
  const double top = e.v[e.n - 1];  // the largest component carries the sign
  if ((sum > 0.0) != (top > 0.0) || (sum < 0.0) != (top < 0.0)) return top;
  return sum;
}

double orient2d_exact(const double* a, const double* b, const double* c) {
  const auto acx = difference<2>(a[0], c[0]);
  const auto bcy = difference<2>(b[1], c[1]);
  const auto acy = difference<2>(a[1], c[1]);
  const auto bcx = difference<2>(b[0], c[0]);
  Expansion<16> det;
  accumulate(det, product<8>(acx, bcy), 1.0);
  accumulate(det, product<8>(acy, bcx), -1.0);
  return estimate(det);
}

// det[a - d; b - d; c - d], expanded along the first column.
double orient3d_exact(const double* a, const double* b, const double* c, const double* d) {
  const auto adx = difference<2>(a[0], d[0]), ady = difference<2>(a[1], d[1]),
             adz = difference<2>(a[2], d[2]);
  const auto bdx = difference<2>(b[0], d[0]), bdy = difference<2>(b[1], d[1]),
             bdz = difference<2>(b[2], d[2]);
  const auto cdx = difference<2>(c[0], d[0]), cdy = difference<2>(c[1], d[1]),
             cdz = difference<2>(c[2], d[2]);
  auto minor = [](const Expansion<2>& p, const Expansion<2>& q, const Expansion<2>& r,
                  const Expansion<2>& s) {
    Expansion<16> m;  // p*q - r*s
    accumulate(m, product<8>(p, q), 1.0);
    accumulate(m, product<8>(r, s), -1.0);
    return m;
  };
  Expansion<192> det;
  accumulate(det, product<64>(adx, minor(bdy, cdz, bdz, cdy)), 1.0);
  accumulate(det, product<64>(bdx, minor(cdy, adz, cdz, ady)), 1.0);
  accumulate(det, product<64>(cdx, minor(ady, bdz, adz, bdy)), 1.0);
  return estimate(det);
}

}  // namespace

double orient2d(const double* a, const double* b, const double* c) {
  const double left = (a[0] - c[0]) * (b[1] - c[1]);
  const double right = (a[1] - c[1]) * (b[0] - c[0]);
  const double det = left - right;
  // Terms of opposite sign (or a zero term) cannot cancel.
  if ((left > 0.0 && right <= 0.0) || (left < 0.0 && right >= 0.0)) return det;
  if ((right > 0.0 && left <= 0.0) || (right < 0.0 && left >= 0.0)) return det;
  const double bound = kOrient2dBound * (std::fabs(left) + std::fabs(right));
  if (std::fabs(det) > bound) return det;
  return orient2d_exact(a, b, c);
}

double orient3d(const double* a, const double* b, const double* c, const double* d) {
  const double adx = a[0] - d[0], ady = a[1] - d[1], adz = a[2] - d[2];
  const double bdx = b[0] - d[0], bdy = b[1] - d[1], bdz = b[2] - d[2];
  const double cdx = c[0] - d[0], cdy = c[1] - d[1], cdz = c[2] - d[2];
  const double bc = bdy * cdz - bdz * cdy;
  const double ca = cdy * adz - cdz * ady;
  const double ab = ady * bdz - adz * bdy;
  // Negated: the determinant with d as origin has the opposite orientation.
  const double det = -(adx * bc + bdx * ca + cdx * ab);
  const double permanent = (std::fabs(bdy * cdz) + std::fabs(bdz * cdy)) * std::fabs(adx) +
                           (std::fabs(cdy * adz) + std::fabs(cdz * ady)) * std::fabs(bdx) +
                           (std::fabs(ady * bdz) + std::fabs(adz * bdy)) * std::fabs(cdx);
  const double bound = kOrient3dBound * permanent;
  if (std::fabs(det) > bound) return det;
  return -orient3d_exact(a, b, c, d);
}

}  // namespace gralven::core
