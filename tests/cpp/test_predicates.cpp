/*
 * Tests the sign predicates orient2d, orient3d, compare_midpoint and orient2d_midpoint, mostly
 * against an exact integer reference. Big turns a double into an integer count of 2^-80, exact2
 * and exact3 expand the same determinants in it without rounding, and check2 and check3 compare
 * the predicate's sign with the exact one. The random tests build points on or very near a line or
 * plane, where rounding decides a naive sign, and need no stored answers because the reference is
 * computed per input. The remaining tests use hand-picked values for sign conventions, midpoints
 * and extreme magnitudes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "gralven/core/predicates.h"

namespace gralven::core {
namespace {

// Exact signed integers, just enough to evaluate determinants of doubles that
// are integer multiples of 2^-kShift.
constexpr int kShift = 80;

// Sign and magnitude integer. Zero must have an empty mag and negative == false: sign() and the
// zero checks read only whether mag is empty, and compare_mag takes the longer vector as the
// larger, so each operation trims its result. The scale is not stored: a product of two values
// from of() counts units of 2^-160, so only terms with equally many factors may be added.
struct Big {
  bool negative = false;
  std::vector<std::uint32_t> mag;  // little-endian limbs, no leading zeros

  static int compare_mag(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (std::size_t i = a.size(); i-- > 0;) {
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    return 0;
  }
  static void trim(std::vector<std::uint32_t>& m) {
    while (!m.empty() && m.back() == 0) m.pop_back();
  }
  static std::vector<std::uint32_t> add_mag(const std::vector<std::uint32_t>& a,
                                           const std::vector<std::uint32_t>& b) {
    // One limb more than the longer operand holds the last carry; trim drops it when it stays 0.
    std::vector<std::uint32_t> r(std::max(a.size(), b.size()) + 1, 0);
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < r.size(); ++i) {
      std::uint64_t s = carry;
      if (i < a.size()) s += a[i];
      if (i < b.size()) s += b[i];
      r[i] = static_cast<std::uint32_t>(s);
      carry = s >> 32;
    }
    trim(r);
    return r;
  }
  // a - b with |a| >= |b|.
  static std::vector<std::uint32_t> sub_mag(const std::vector<std::uint32_t>& a,
                                           const std::vector<std::uint32_t>& b) {
    std::vector<std::uint32_t> r(a.size(), 0);
    std::int64_t borrow = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      // Signed 64-bit arithmetic lets a limb go below zero: 0 - 1 gives -1, stored as 0xffffffff
      // after adding 2^32, with a borrow of 1 from the next limb. The precondition |a| >= |b|
      // means no borrow is left at the end.
      std::int64_t s = static_cast<std::int64_t>(a[i]) - borrow - (i < b.size() ? b[i] : 0);
      borrow = s < 0;
      if (s < 0) s += (std::int64_t{1} << 32);
      r[i] = static_cast<std::uint32_t>(s);
    }
    trim(r);
    return r;
  }

  // Splits x into a 53-bit integer times a power of two and shifts that integer onto the 2^-80
  // grid. For 1.0, frexp gives 0.5 and e = 1, so mant = 2^52, shift = 28 and the result is 2^80.
  // Both 0.0 and -0.0 become the empty zero.
  static Big of(double x) {
    Big r;
    if (x == 0.0) return r;
    r.negative = x < 0;
    int e = 0;
    const double m = std::frexp(std::fabs(x), &e);
    auto mant = static_cast<std::uint64_t>(std::ldexp(m, 53));
    int shift = e - 53 + kShift;
    // Small values need a right shift, which is exact only while the low bits are zero. 2^-60
    // starts with mant = 2^52 and shift = -32, and ends with 2^20 and 0.
    while (shift < 0 && (mant & 1) == 0) {
      mant >>= 1;
      ++shift;
    }
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
    // returns a Big.
    EXPECT_GE(shift, 0) << "test value below the exact grid";
    if (shift < 0) shift = 0;
    r.mag = {static_cast<std::uint32_t>(mant), static_cast<std::uint32_t>(mant >> 32)};
    trim(r.mag);
    std::vector<std::uint32_t> shifted(static_cast<std::size_t>(shift / 32), 0);
    const int bits = shift % 32;
    std::uint32_t carry = 0;
    for (auto limb : r.mag) {
      // The test on bits avoids a shift of a 32-bit limb by 32, which is undefined, when shift is
      // a multiple of 32.
      shifted.push_back(bits ? (limb << bits) | carry : limb);
      carry = bits ? limb >> (32 - bits) : 0;
    }
    shifted.push_back(carry);
    trim(shifted);
    r.mag = shifted;
    return r;
  }

  // Equal signs add magnitudes; otherwise the smaller magnitude is taken from the larger, whose
  // sign wins. This order is what meets sub_mag's precondition.
  friend Big operator+(const Big& a, const Big& b) {
    Big r;
    if (a.negative == b.negative) {
      r.mag = add_mag(a.mag, b.mag);
      r.negative = a.negative;
    } else if (compare_mag(a.mag, b.mag) >= 0) {
      r.mag = sub_mag(a.mag, b.mag);
      r.negative = a.negative;
    } else {
      r.mag = sub_mag(b.mag, a.mag);
      r.negative = b.negative;
    }
    // Equal magnitudes of opposite sign cancel to an empty mag, which must not keep a minus sign.
    if (r.mag.empty()) r.negative = false;
    return r;
  }
  friend Big operator-(const Big& a, const Big& b) {
    Big nb = b;
    if (!nb.mag.empty()) nb.negative = !nb.negative;
    return a + nb;
  }
  // Schoolbook multiplication, one limb of a at a time. acc holds limbs below 2^32 in 64-bit
  // slots, so slot + product + carry is at most 2^64 - 1 and cannot overflow.
  friend Big operator*(const Big& a, const Big& b) {
    Big r;
    if (a.mag.empty() || b.mag.empty()) return r;
    std::vector<std::uint64_t> acc(a.mag.size() + b.mag.size() + 1, 0);
    for (std::size_t i = 0; i < a.mag.size(); ++i) {
      std::uint64_t carry = 0;
      for (std::size_t j = 0; j < b.mag.size(); ++j) {
        const std::uint64_t cur = acc[i + j] + static_cast<std::uint64_t>(a.mag[i]) * b.mag[j] + carry;
        acc[i + j] = cur & 0xffffffffu;
        carry = cur >> 32;
      }
      std::size_t k = i + b.mag.size();
      while (carry) {
        const std::uint64_t cur = acc[k] + carry;
        acc[k++] = cur & 0xffffffffu;
        carry = cur >> 32;
      }
    }
    r.mag.assign(acc.begin(), acc.end());
    trim(r.mag);
    r.negative = a.negative != b.negative;
    return r;
  }
  int sign() const { return mag.empty() ? 0 : (negative ? -1 : 1); }
  // Value scaled back by 2^(-scale_bits).
  double to_double(int scale_bits) const {
    // Rounds in long double, so the result is close but not exact; exact decisions go through
    // sign().
    long double v = 0;
    for (std::size_t i = mag.size(); i-- > 0;) v = v * 4294967296.0L + mag[i];
    return static_cast<double>((negative ? -v : v) * std::ldexp(1.0L, -scale_bits));
  }
};

using P3 = std::array<double, 3>;
using P2 = std::array<double, 2>;

// Determinant of the rows b - a, c - a and d - a, expanded along the first row. Each term has
// three factors, so the result counts units of 2^-240.
Big exact3(const P3& a, const P3& b, const P3& c, const P3& d) {
  Big e[3][3];
  const P3* rows[3] = {&b, &c, &d};
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) e[r][k] = Big::of((*rows[r])[k]) - Big::of(a[k]);
  return e[0][0] * (e[1][1] * e[2][2] - e[1][2] * e[2][1]) -
         e[0][1] * (e[1][0] * e[2][2] - e[1][2] * e[2][0]) +
         e[0][2] * (e[1][0] * e[2][1] - e[1][1] * e[2][0]);
}

// Cross product of b - a and c - a, in units of 2^-160.
Big exact2(const P2& a, const P2& b, const P2& c) {
  const Big bx = Big::of(b[0]) - Big::of(a[0]), by = Big::of(b[1]) - Big::of(a[1]);
  const Big cx = Big::of(c[0]) - Big::of(a[0]), cy = Big::of(c[1]) - Big::of(a[1]);
  return bx * cy - by * cx;
}

// Checks sign and value of orient3d against the exact determinant.
void check3(const P3& a, const P3& b, const P3& c, const P3& d) {
  // The sign must match exactly, the value only within a tolerance. The bound scales with the cube
  // of the summed coordinate differences, since the determinant is of third degree in them. A
  // failed ASSERT leaves only this helper, so the caller's loop goes on.
  const double got = orient3d(a, b, c, d);
  const Big want = exact3(a, b, c, d);
  ASSERT_EQ(sign_of(got), want.sign()) << a[0] << " " << b[0] << " " << c[0] << " " << d[0];
  const double want_value = want.to_double(3 * kShift);
  double permanent = 0;
  for (int k = 0; k < 3; ++k) permanent += std::fabs(b[k] - a[k]) + std::fabs(c[k] - a[k]) + std::fabs(d[k] - a[k]);
  permanent = permanent * permanent * permanent;
  EXPECT_LE(std::fabs(got - want_value), 1e-15 * permanent + 1e-300);
}

void check2(const P2& a, const P2& b, const P2& c) {
  const double got = orient2d(a, b, c);
  ASSERT_EQ(sign_of(got), exact2(a, b, c).sign());
}

TEST(Predicates, SignConventions) {
  const P3 a{0, 0, 0}, b{1, 0, 0}, c{0, 1, 0};
  EXPECT_EQ(orient3d(a, b, c, P3{0, 0, 1}), 1.0);  // the normal (0, 0, 1) side
  EXPECT_EQ(orient3d(a, b, c, P3{0, 0, -2}), -2.0);
  EXPECT_EQ(orient3d(a, b, c, P3{5, 7, 0}), 0.0);
  EXPECT_EQ(orient2d(P2{0, 0}, P2{1, 0}, P2{0, 1}), 1.0);
  EXPECT_EQ(orient2d(P2{0, 0}, P2{0, 1}, P2{1, 0}), -1.0);
  EXPECT_EQ(orient2d(P2{0, 0}, P2{1, 1}, P2{3, 3}), 0.0);
}

TEST(Predicates, NearlyCollinearPointsOnAFineGrid) {
  // Points a few ulps off the line y = x near 0.5, where the naive formula's
  // sign is noise.
  const double step = std::ldexp(1.0, -53);
  for (int i = 0; i < 32; ++i) {
    for (int j = 0; j < 32; ++j) {
      // Doubles in [0.5, 1) are 2^-53 apart, so the grid visits neighbouring doubles. The exact
      // determinant is 12 * (j - i) * 2^-53, which is zero just on the diagonal i == j.
      const P2 p{0.5 + i * step, 0.5 + j * step};
      check2(p, P2{12, 12}, P2{24, 24});
      // A cyclic rotation of the points keeps the orientation but takes the differences from
      // another base point.
      check2(P2{24, 24}, p, P2{12, 12});
    }
  }
}

TEST(Predicates, Orient2dAgreesWithExactEvaluationOnRandomNearDegenerateInput) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> small(-1000, 1000), tiny(-2, 2);
  for (int n = 0; n < 20000; ++n) {
    const double offset = std::ldexp(1.0, 30) * (n % 3);
    const P2 a{offset + small(rng), offset + small(rng)};
    const P2 b{offset + small(rng), offset + small(rng)};
    const int s = small(rng);
    // c on the line through a and b, nudged by a few units of 2^-20.
    P2 c{a[0] + s * (b[0] - a[0]), a[1] + s * (b[1] - a[1])};
    // The coordinates stay below 2^32, where doubles can still hold steps of 2^-20, so the nudge
    // is not rounded away. A nudge of 0 leaves c exactly on the line.
    c[0] += tiny(rng) * std::ldexp(1.0, -20);
    check2(a, b, c);
  }
}

TEST(Predicates, Orient3dAgreesWithExactEvaluationOnRandomNearDegenerateInput) {
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<int> small(-1000, 1000), tiny(-2, 2), coef(-4, 4);
  int zeros = 0;
  for (int n = 0; n < 20000; ++n) {
    // Large common offsets make the differences themselves inexact.
    const double offset = n % 4 == 0 ? 0.0 : std::ldexp(1.0, 10 * (n % 4));
    auto point = [&] { return P3{offset + small(rng), offset - small(rng), offset + small(rng)}; };
    const P3 a = point(), b = point(), c = point();
    const int s = coef(rng), t = coef(rng);
    P3 d;
    for (int k = 0; k < 3; ++k) d[k] = a[k] + s * (b[k] - a[k]) + t * (c[k] - a[k]);
    // At offsets 2^20 and 2^30 a nudge of at most 2^-39 is under half the spacing of doubles and
    // rounds away, leaving d exactly coplanar; at offset 0 or 2^10 it can survive.
    d[n % 3] += tiny(rng) * std::ldexp(1.0, -40);
    check3(a, b, c, d);
    if (orient3d(a, b, c, d) == 0.0) ++zeros;
  }
  EXPECT_GT(zeros, 0);  // exactly coplanar cases were hit and answered 0
}

TEST(Predicates, Orient3dWithMixedMagnitudes) {
  // Differences of a huge and a tiny coordinate are not representable, so
  // only the exact stage can decide these.
  const double big = std::ldexp(1.0, 40);
  const double fine = std::ldexp(1.0, -10);
  std::mt19937_64 rng(3);
  std::uniform_int_distribution<int> k(-8, 8);
  for (int n = 0; n < 5000; ++n) {
    const P3 a{big + k(rng) * fine, k(rng) * fine, 0.25};
    const P3 b{k(rng) * fine, big + k(rng) * fine, 0.5};
    const P3 c{k(rng) * fine, k(rng) * fine, big};
    const double u = k(rng) * 0.125, v = k(rng) * 0.125;
    P3 d;
    // u and v are multiples of 1/8 from -1 to 1, so d lies in the plane of a, b and c up to the
    // rounding of this line.
    for (int j = 0; j < 3; ++j) d[j] = a[j] + u * (b[j] - a[j]) + v * (c[j] - a[j]);
    check3(a, b, c, d);
    // Making d the base point changes which differences are formed; exact3 gets the same order, so
    // the flipped sign is expected on both sides.
    check3(d, a, b, c);
  }
}

TEST(Predicates, ValueIsTheDeterminantWhenWellConditioned) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int n = 0; n < 1000; ++n) {
    const P3 a{u(rng), u(rng), u(rng)}, b{u(rng), u(rng), u(rng)}, c{u(rng), u(rng), u(rng)},
        d{u(rng), u(rng), u(rng)};
    // The differences are at most 2 in size and the six products at most 8 each, so rounding in
    // the plain formula stays far below the 1e-12 allowed.
    const double naive = ((b[0] - a[0]) * ((c[1] - a[1]) * (d[2] - a[2]) - (c[2] - a[2]) * (d[1] - a[1]))) -
                         ((b[1] - a[1]) * ((c[0] - a[0]) * (d[2] - a[2]) - (c[2] - a[2]) * (d[0] - a[0]))) +
                         ((b[2] - a[2]) * ((c[0] - a[0]) * (d[1] - a[1]) - (c[1] - a[1]) * (d[0] - a[0])));
    EXPECT_NEAR(orient3d(a, b, c, d), naive, 1e-12);
  }
}

// The midpoint predicates against points where the midpoint is a double.
TEST(Predicates, MidpointsAreExact) {
  // The plain sum 1.0 + 2^-60 rounds to 1.0 and would compare equal to 0.5 after halving.
  EXPECT_EQ(compare_midpoint(1.0, 0x1p-60, 0.5), 1);
  EXPECT_EQ(compare_midpoint(1.0, -0x1p-60, 0.5), -1);
  EXPECT_EQ(compare_midpoint(1.0, 0.0, 0.5), 0);
  constexpr double big = std::numeric_limits<double>::max();
  // Adding the two ends first would overflow to infinity here.
  EXPECT_EQ(compare_midpoint(big, big, big), 0);
  EXPECT_EQ(compare_midpoint(big, std::nextafter(big, 0.0), big), -1);
  EXPECT_EQ(compare_midpoint(-big, big, 0.0), 0);
  // (1 + 2^-52, 1) and (1, 1 + 2^-52) meet at a midpoint off the grid of
  // doubles, exactly on the line y = x.
  const double e = 1.0 + 0x1p-52;
  const double c[2] = {e, 1.0}, d[2] = {1.0, e}, o[2] = {0.0, 0.0}, u[2] = {3.0, 3.0};
  EXPECT_EQ(orient2d_midpoint(o, u, c, d), 0.0);
  const double dn[2] = {1.0, std::nextafter(e, 2.0)};
  // The midpoint is now (1 + 2^-53, 1 + 2^-52), above the line y = x and so on its left as seen
  // from o to u.
  EXPECT_GT(orient2d_midpoint(o, u, c, dn), 0.0);
}

// Orientation where products of differences overflow or underflow.
TEST(Predicates, Orient2dAtExtremeCoordinates) {
  for (double s : {1e-300, 1e-200, 1e200, 1e300}) {
    const double a[2] = {0.0, 0.0}, b[2] = {s, 0.0}, c[2] = {0.3 * s, 1e-3 * s};
    // The determinant is 1e-3 * s * s: about 1e-603 for s = 1e-300, which underflows to 0, and
    // 1e597 for s = 1e300, which overflows.
    EXPECT_GT(orient2d(a, b, c), 0.0) << s;
    EXPECT_LT(orient2d(b, a, c), 0.0) << s;
    const double on[2] = {0.5 * s, 0.0};
    EXPECT_EQ(orient2d(a, b, on), 0.0) << s;
  }
  constexpr double big = std::numeric_limits<double>::max();
  // Here b[0] - a[0] is twice the largest double, so even the difference overflows, before any
  // product.
  const double a[2] = {-big, -big}, b[2] = {big, -big}, c[2] = {0.0, big};
  EXPECT_GT(orient2d(a, b, c), 0.0);
  EXPECT_LT(orient2d(a, c, b), 0.0);
}

// Midpoints of segments whose ends lie near the line through a and b, at
// offsets where the naive sum's sign is noise.
TEST(Predicates, Orient2dMidpointAgreesWithExactEvaluation) {
  std::mt19937_64 rng(17);
  std::uniform_int_distribution<int> small(-1000, 1000), tiny(-2, 2);
  int zero = 0;
  for (int n = 0; n < 20000; ++n) {
    const double offset = std::ldexp(1.0, 30) * (n % 3);
    const P2 a{offset + small(rng), offset + small(rng)};
    const P2 b{offset + small(rng), offset + small(rng)};
    P2 ends[2];
    for (P2& e : ends) {
      const int s = small(rng);
      e = {a[0] + s * (b[0] - a[0]), a[1] + s * (b[1] - a[1])};
      // Both ends move along the same axis, so opposite nudges cancel and put the midpoint back on
      // the line. That holds for 5 of the 25 pairs, or about 4000 of the 20000 rounds, well above
      // the 1000 asked for below.
      e[n % 2] += tiny(rng) * std::ldexp(1.0, -20);
    }
    // Orientation is affine in its third point, so the sum over both ends is twice the value at
    // the midpoint and has its sign, with no halving needed.
    const int want = (exact2(a, b, ends[0]) + exact2(a, b, ends[1])).sign();
    ASSERT_EQ(sign_of(orient2d_midpoint(a.data(), b.data(), ends[0].data(), ends[1].data())), want) << n;
    zero += want == 0;
    // Subtracting a[0] twice compares the sum of the ends with 2 * a[0], which again avoids a
    // division.
    const int side = (Big::of(ends[0][0]) + Big::of(ends[1][0]) - Big::of(a[0]) - Big::of(a[0])).sign();
    ASSERT_EQ(compare_midpoint(ends[0][0], ends[1][0], a[0]), side) << n;
  }
  EXPECT_GT(zero, 1000);  // midpoints exactly on the line come up
}

}  // namespace
}  // namespace gralven::core
