#include "gralven/core/predicates.h"

#include <climits>
#include <cmath>
#include <limits>
#include <span>

#include "gralven/util/result.h"

namespace gralven::core {
namespace {

// Machine epsilon of the error analysis: half an ulp of 1.
constexpr double kEps = 0x1p-53;
constexpr double kOrient2dBound = (3.0 + 16.0 * kEps) * kEps;
constexpr double kOrient3dBound = (7.0 + 56.0 * kEps) * kEps;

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

// det += (a - c) x (b - c), exactly.
template <int N>
void add_orient2d(Expansion<N>& det, const double* a, const double* b, const double* c) {
  const auto acx = difference<2>(a[0], c[0]);
  const auto bcy = difference<2>(b[1], c[1]);
  const auto acy = difference<2>(a[1], c[1]);
  const auto bcx = difference<2>(b[0], c[0]);
  accumulate(det, product<8>(acx, bcy), 1.0);
  accumulate(det, product<8>(acy, bcx), -1.0);
}

// The sum of orient2d(a, b, c) over the given c, exactly. Products of
// differences beyond about 2^±500 overflow or lose their low parts to
// underflow; then every point is scaled per axis by a power of two, which
// scales the determinant by a positive power of two and keeps its sign.
double orient2d_sum_exact(const double* a, const double* b, std::span<const double* const> cs) {
  const double* points[4] = {a, b, cs[0], cs.size() > 1 ? cs[1] : cs[0]};
  const std::size_t n = 2 + cs.size();
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(points[i][0]) || !std::isfinite(points[i][1]))
      return std::numeric_limits<double>::quiet_NaN();
  int k[2];
  for (int axis = 0; axis < 2; ++axis) {
    k[axis] = spread_exponent(n, [&](std::size_t i) { return points[i][axis]; });
    if (k[axis] == INT_MIN) return 0.0;  // every difference along this axis is 0
  }
  const bool scale = k[0] > 450 || k[0] < -450 || k[1] > 450 || k[1] < -450;
  double scaled[4][2];
  if (scale)
    for (std::size_t i = 0; i < n; ++i)
      for (int axis = 0; axis < 2; ++axis)
        scaled[i][axis] = std::ldexp(points[i][axis], -(k[axis] + 1));
  const double* sa = scale ? scaled[0] : a;
  const double* sb = scale ? scaled[1] : b;
  Expansion<32> det;
  for (std::size_t i = 0; i < cs.size(); ++i) add_orient2d(det, sa, sb, scale ? scaled[2 + i] : cs[i]);
  const double value = estimate(det);
  return scale ? ldexp_signed(value, k[0] + k[1] + 2) : value;
}

double orient2d_exact(const double* a, const double* b, const double* c) {
  return orient2d_sum_exact(a, b, std::span<const double* const>(&c, 1));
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

double orient2d_midpoint(const double* a, const double* b, const double* c, const double* d) {
  const double l1 = (a[0] - c[0]) * (b[1] - c[1]), r1 = (a[1] - c[1]) * (b[0] - c[0]);
  const double l2 = (a[0] - d[0]) * (b[1] - d[1]), r2 = (a[1] - d[1]) * (b[0] - d[0]);
  const double det = (l1 - r1) + (l2 - r2);
  // Each half errs by at most kOrient2dBound times its terms, and their sum
  // by one more rounding.
  const double terms = std::fabs(l1) + std::fabs(r1) + std::fabs(l2) + std::fabs(r2);
  const double bound = (4.0 + 32.0 * kEps) * kEps * terms + 0x1p-1070;  // underflow too
  if (terms < std::numeric_limits<double>::max() && std::fabs(det) > bound) return det;
  const double* cs[2] = {c, d};
  return orient2d_sum_exact(a, b, cs);
}

int compare_midpoint(double a, double b, double v) {
  // hi + lo is a + b exactly, and hi its rounding, which is monotone: where
  // hi differs from 2v so does a + b, on the same side.
  double hi, lo;
  two_sum(a, b, hi, lo);
  if (std::isfinite(hi) && std::fabs(v) < 0x1p1022) {
    const double t = 2.0 * v;
    if (hi != t) return hi > t ? 1 : -1;
    return sign_of(lo);
  }
  // Near the largest doubles: halves, exact there.
  two_sum(0.5 * a, 0.5 * b, hi, lo);
  if (hi != v) return hi > v ? 1 : -1;
  return sign_of(lo);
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
