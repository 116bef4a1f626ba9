/*
 * Exercises the variogram code from the bottom up: shapes and their derivatives, parameter checks,
 * anisotropic lags, nested sums, coregionalisation and finally JSON. Scalar results are pinned to
 * worked values first, and the vector routines are then held to the scalar calls bit for bit, so
 * the same values vouch for both. Factories return either a value or an error, and a result is
 * dereferenced directly where the input is meant to be valid. Many refusals are compared with the
 * full message text, so rewording an error means changing the tables here. The tests share
 * constants and small helpers but no mutable state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gralven/core/rotation.h"
#include "gralven/util/json.h"
#include "gralven/variogram/aniso.h"
#include "gralven/variogram/composite.h"
#include "gralven/variogram/coreg.h"
#include "gralven/variogram/model.h"

namespace gralven::variogram {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.141592653589793;

std::vector<Model> all_models() {
  // Plain kinds convert to Model implicitly, while the parametrised ones go through a factory
  // whose result is dereferenced, so only parameters the factory accepts may be listed. A shape
  // added here is picked up by the derivative and lag block tests too.
  return {ModelKind::Spherical,      ModelKind::Exponential, ModelKind::Gaussian,
          ModelKind::Cubic,          ModelKind::PentaSpherical, ModelKind::Circular,
          ModelKind::SineHole,       *Model::matern(0.5),    *Model::matern(1.5),
          *Model::matern(2.5),       *Model::power(0.5),     *Model::power(1.0),
          *Model::power(1.5),        *Model::power(2.0)};
}

// An infinite lag gives 0 and not the sill, the same as a negative or NaN lag. EXPECT_EQ treats
// 0.0 and -0.0 as equal, so the sign of the zero is not tested here.
TEST(VariogramShape, ZeroOutsidePositiveFiniteLags) {
  for (const Model& m : all_models())
    for (const double h : {0.0, -0.0, -1.0, kNaN, kInf, -kInf})
      EXPECT_EQ(shape(m, h, 10.0), 0.0) << m.display() << " h=" << h;
}

TEST(VariogramShape, KnownValues) {
  // Exponential and Gaussian only approach their sill: at a lag equal to the range they reach 1 -
  // exp(-3), about 0.95.
  const double e3 = 1.0 - std::exp(-3.0);
  struct Case {
    Model model;
    double h, range, expected, tol;
  };
  // Spherical at half the range: 1.5 * 0.5 - 0.5 * 0.125 = 0.6875. The sine hole overshoots: at
  // 1.5 ranges sin(1.5 pi) is -1, giving 1 + 1 / (1.5 pi), about 1.212, and at 2 ranges the sine
  // vanishes. Matern 1.5 uses s = 3 * sqrt(3) = 5.196 in 1 - (1 + s) exp(-s); Matern 2.5 uses s =
  // 3 * sqrt(5) and adds s * s / 3 = 15. Power 1.5 is (40 / 10)^1.5 = 8, with no cap at the range.
  const Case cases[] = {
      {ModelKind::Spherical, 50, 100, 0.6875, 1e-15},
      {ModelKind::Spherical, 100, 100, 1.0, 0.0},
      {ModelKind::Spherical, 250, 100, 1.0, 0.0},
      {ModelKind::Cubic, 100, 100, 1.0, 0.0},
      {ModelKind::PentaSpherical, 100, 100, 1.0, 0.0},
      {ModelKind::Circular, 100, 100, 1.0, 0.0},
      {ModelKind::Circular, 150, 100, 1.0, 0.0},
      {ModelKind::Exponential, 100, 100, e3, 1e-15},
      {ModelKind::Gaussian, 100, 100, e3, 1e-15},
      {ModelKind::SineHole, 150, 100, 1.0 + 1.0 / (1.5 * kPi), 1e-12},
      {ModelKind::SineHole, 200, 100, 1.0, 1e-15},
      {*Model::matern(1.5), 100, 100, 1.0 - 6.196152422706632 * std::exp(-5.196152422706632), 1e-15},
      {*Model::matern(1.5), 100, 100, 0.965687, 5e-7},
      {*Model::matern(2.5), 100, 100,
       1.0 - (1.0 + 6.708203932499369 + 45.0 / 3.0) * std::exp(-6.708203932499369), 1e-15},
      {*Model::power(1.5), 40, 10, 8.0, 1e-14},
      // A zero, negative or NaN range puts every positive lag beyond it.
      {ModelKind::Spherical, 1e-300, 0.0, 1.0, 0.0},
      {ModelKind::Cubic, 1.0, -5.0, 1.0, 0.0},
      {ModelKind::Circular, 1.0, kNaN, 1.0, 0.0},
  };
  // A tolerance of 0.0 makes EXPECT_NEAR demand the exact value, which the bounded shapes must
  // give at and beyond the cut.
  for (const Case& c : cases)
    EXPECT_NEAR(shape(c.model, c.h, c.range), c.expected, c.tol) << c.model.display() << " h=" << c.h;
}

TEST(VariogramShape, MaternHalfIsExponential) {
  for (const double h : {0.5, 7.0, 33.0, 100.0, 400.0}) {
    // Exact equality, so order 0.5 has to yield the same bits as the exponential and not merely a
    // close value. Note the differing arguments: shape takes a lag and a range, d_shape takes
    // their ratio.
    EXPECT_EQ(shape(*Model::matern(0.5), h, 100), shape(ModelKind::Exponential, h, 100));
    EXPECT_EQ(d_shape(*Model::matern(0.5), h / 100), d_shape(ModelKind::Exponential, h / 100));
  }
}

TEST(VariogramShape, DerivativesMatchFiniteDifferences) {
  for (const Model& m : all_models()) {
    // The points lie on both sides of the cut at x = 1 but none within the step of it, since a
    // centred difference across the cut would mix two branches of a bounded shape.
    for (const double x : {0.13, 0.37, 0.62, 0.91, 1.4, 2.3}) {
      const double e = 1e-6;
      // The step balances truncation against rounding. The tolerances below are absolute for
      // slopes up to 1 and relative above that, which keeps the steep power shapes comparable.
      const double g1 = (detail::normalized_shape(m, x + e) - detail::normalized_shape(m, x - e)) / (2 * e);
      const auto [d1, d2] = d_shape(m, x);
      EXPECT_NEAR(d1, g1, 1e-6 * std::max(1.0, std::abs(g1))) << m.display() << " x=" << x;
      // The second derivative is checked against differences of the first. A second difference of
      // the values would divide rounding errors near 1e-16 by 1e-12, leaving noise near 1e-4, well
      // above the 1e-5 tolerance.
      const double f1 = (d_shape(m, x + e).first - d_shape(m, x - e).first) / (2 * e);
      EXPECT_NEAR(d2, f1, 1e-5 * std::max(1.0, std::abs(f1))) << m.display() << " x=" << x;
    }
  }
}

TEST(VariogramShape, DerivativesAtOriginAndCut) {
  // The origin gets the right-hand slope although the shape itself is 0 there: 1.5 / 50 = 0.03 per
  // unit of lag. Negative zero must count as the origin and not as a negative lag.
  EXPECT_DOUBLE_EQ(shape_d1(ModelKind::Spherical, 0.0, 50.0), 1.5 / 50.0);
  EXPECT_DOUBLE_EQ(shape_d1(ModelKind::Spherical, -0.0, 50.0), 1.5 / 50.0);
  EXPECT_EQ(shape_d1(*Model::power(1.0), 0.0, 10.0), kInf);
  EXPECT_EQ(shape_d1(*Model::power(1.5), 0.0, 10.0), 0.0);
  // Exponent 2 has the constant second derivative 2, while for 1.5 it is 0.75 / sqrt(x), which
  // grows without limit towards the origin.
  EXPECT_EQ(d_shape(*Model::power(2.0), 0.0).second, 2.0);
  EXPECT_EQ(d_shape(*Model::power(1.5), 0.0).second, kInf);
  // From the series at the origin: 1 - exp(-3 x^2) starts as 3 x^2, hence 6, and the sine hole
  // starts as (pi x)^2 / 6, hence pi^2 / 3.
  EXPECT_EQ(d_shape(ModelKind::Gaussian, 0.0), std::make_pair(0.0, 6.0));
  EXPECT_DOUBLE_EQ(d_shape(ModelKind::SineHole, 0.0).second, kPi * kPi / 3.0);
  EXPECT_EQ(d_shape(ModelKind::Exponential, 0.0).first, 3.0);
  // The cut itself belongs to the flat side. For Spherical the second derivative -3x tends to -3
  // from below, yet at exactly x = 1 both derivatives must be 0.
  for (const Model m : {Model(ModelKind::Spherical), Model(ModelKind::Cubic), Model(ModelKind::PentaSpherical),
                        Model(ModelKind::Circular)})
    for (const double x : {1.0, 1.5}) EXPECT_EQ(d_shape(m, x), std::make_pair(0.0, 0.0)) << m.display();
  // The lags that make the shape 0 also make its derivatives 0, so a NaN lag does not spread into
  // the result.
  for (const double h : {-1.0, kNaN, kInf}) {
    EXPECT_EQ(shape_d1(ModelKind::Spherical, h, 10), 0.0);
    EXPECT_EQ(shape_d2(ModelKind::Gaussian, h, 10), 0.0);
  }
  // The circular second derivative is -(4 / pi) x / sqrt(1 - x^2), which diverges just below the
  // cut. At 1 - 1e-12 the root is about 1.4e-6, so the value is near -9e5 and must not be clamped
  // or zeroed early.
  EXPECT_LT(d_shape(ModelKind::Circular, 1.0 - 1e-12).second, -1e5);
  // Scaling from the normalised lag divides the second derivative by the range squared: 6 / 100 =
  // 0.06. The first derivative is divided by the range once.
  EXPECT_DOUBLE_EQ(shape_d2(ModelKind::Gaussian, 0.0, 10.0), 6.0 / 100.0);
}

TEST(VariogramShape, ExpIsWithinOneUlpOfTheLibrary) {
  // The shapes' exponential against the math library over the whole range
  // the shapes reach, the cut-offs and the special values included.
  std::mt19937_64 rng(5);
  // The wide interval runs past both ends of what a double can hold, underflow to zero near -745
  // and overflow near 709.8. The near one puts half of the samples on moderate negative arguments,
  // which the wide one would visit rarely.
  std::uniform_real_distribution<double> wide(-760.0, 712.0), near(-40.0, 0.0);
  // Neighbouring doubles of the same sign have bit patterns one apart, so the integer difference
  // counts representable steps. This works because exponentials are never negative; infinity sits
  // one step above the largest finite value.
  auto ulps = [](double a, double b) {
    return std::abs(std::bit_cast<std::int64_t>(a) - std::bit_cast<std::int64_t>(b));
  };
  std::int64_t worst = 0;
  for (int i = 0; i < 200000; ++i) {
    const double x = i % 2 ? wide(rng) : near(rng);
    worst = std::max(worst, ulps(detail::shape_exp(x), std::exp(x)));
  }
  EXPECT_LE(worst, 1);
  // Arguments on either side of the underflow and overflow regions, where random samples could
  // miss a wrong branch.
  for (double x : {0.0, -0.0, -708.0, 709.0, -708.5, 709.5, -745.5, -746.5, -kInf, kInf, 1e-300, -1e-300})
    EXPECT_LE(ulps(detail::shape_exp(x), std::exp(x)), 1) << x;
  // NaN is tested apart because its bit pattern is not unique, which makes a step count
  // meaningless.
  EXPECT_TRUE(std::isnan(detail::shape_exp(kNaN)));
  // Stricter than the one-step bound above: exp(0) has to be exactly 1 for 1 - exp(0) to vanish.
  EXPECT_EQ(detail::shape_exp(0.0), 1.0);
}

TEST(VariogramNested, LagBlocksGiveTheScalarBits) {
  // gamma_lags runs the shapes over blocks of lags in vector code: every
  // value must be the scalar call's, bit for bit, for every shape, for lags
  // outside the positive finite range, across block ends and with a stride.
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> u(0.0, 400.0);
  std::vector<double> h(1000);
  for (double& x : h) x = u(rng);
  // Besides the lags outside the valid range, this holds 100.0 and the double just below it, a
  // tiny positive lag, and lags far beyond both ranges used below.
  const double specials[] = {0.0, -0.0, -5.0, kNaN, kInf, -kInf, 1e-300, 100.0, 99.99999999999999, 5e4, 1e6};
  // The specials sit among ordinary lags, so valid and invalid values share vector blocks. With
  // stride 3 only indices divisible by 3 are read, which still picks up -5.0 at 252, -inf at 255
  // and 99.99999999999999 at 258.
  std::copy(std::begin(specials), std::end(specials), h.begin() + 250);
  for (const Model& m : all_models()) {
    SCOPED_TRACE(m.display());
    // The second structure has its own range, so the sum over structures is tested along with the
    // shape. Floating-point addition depends on order, so the block code must add the terms as the
    // scalar code does.
    const auto v = Variogram::make(0.2, {{m, 0.7, 60.0}, {ModelKind::Spherical, 0.3, 150.0}});
    ASSERT_TRUE(v);
    for (const std::ptrdiff_t stride : {1, 3}) {
      // The count is in lags read, not in array elements: stride 3 gives n = 333, and the last
      // index, 332 * 3 = 996, stays inside the 1000 values.
      const std::size_t n = h.size() / static_cast<std::size_t>(stride);
      for (const bool covariance : {false, true}) {
        std::vector<double> out(n);
        v->gamma_lags(h.data(), stride, n, out.data(), covariance);
        for (std::size_t i = 0; i < n; ++i) {
          const double x = h[i * static_cast<std::size_t>(stride)];
          const double want = covariance ? v->cov(x) : v->gamma(x);
          // Comparing bits also tells 0.0 from -0.0, and would let identical NaNs match, neither
          // of which a comparison of doubles does.
          EXPECT_EQ(std::bit_cast<std::uint64_t>(out[i]), std::bit_cast<std::uint64_t>(want)) << x;
        }
      }
    }
  }
}

TEST(VariogramNested, SquaredLagsGiveTheScalarBits) {
  // covariance_of_squared takes the roots in vector code: cov(std::sqrt(h2))
  // bit for bit, for lengths that end inside and on a vector, at lags of
  // zero, the cut, subnormal, huge and non-finite squares.
  std::mt19937_64 rng(4);
  std::uniform_real_distribution<double> u(0.0, 200.0 * 200.0);
  // 3600 is the square of the range 60 and so lands on the cut. 4.9e-324 is the smallest
  // subnormal, and -4 has a NaN root, which the scalar cov treats like zero lag.
  const double specials[] = {0.0, -0.0, -4.0, kNaN, kInf, 4.9e-324, 1e-300, 3600.0, 1e300};
  for (const Model& m : {Model(ModelKind::Spherical), Model(ModelKind::Exponential), *Model::matern(1.5)}) {
    SCOPED_TRACE(m.display());
    const auto v = Variogram::make(0.1, {{m, 0.9, 60.0}});
    ASSERT_TRUE(v);
    // Length 0 has no values to compare; it only requires that an empty call is accepted.
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8},
                                std::size_t{13}, std::size_t{300}, std::size_t{531}}) {
      std::vector<double> h2(n);
      for (double& x : h2) x = u(rng);
      // The step 37 shares no factor with the non-zero lengths, so the specials are scattered
      // without overwriting each other. In 13 elements they go to 0, 11, 9 and so on. Short arrays
      // take only the first n specials, and n = 0 never reaches the modulo.
      for (std::size_t i = 0; i < n && i < std::size(specials); ++i) h2[(i * 37) % n] = specials[i];
      std::vector<double> out(n);
      v->covariance_of_squared(h2.data(), n, out.data());
      for (std::size_t i = 0; i < n; ++i) {
        const double want = v->cov(std::sqrt(h2[i]));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(out[i]), std::bit_cast<std::uint64_t>(want)) << h2[i];
      }
    }
  }
}

TEST(VariogramModel, OnlyExactParametersAreHeld) {
  // Built from the bare kind, a parametrised model takes a default instead of failing. The JSON
  // reader is stricter and refuses a bare "Matern".
  EXPECT_EQ(Model(ModelKind::Matern).param(), 1.5);
  EXPECT_EQ(Model(ModelKind::Power).param(), 1.0);
  for (const double order : {0.5, 1.5, 2.5}) EXPECT_TRUE(Model::matern(order).has_value());
  // Orders are a closed set and are not rounded: 0.8 is refused rather than moved to the nearest
  // supported order.
  for (const double order : {0.8, 1.0, 2.0, 3.5, kNaN, kInf}) {
    auto m = Model::matern(order);
    ASSERT_FALSE(m.has_value()) << order;
    EXPECT_EQ(m.error().kind(), ErrorKind::InvalidParameters);
  }
  EXPECT_EQ(Model::matern(0.8).error().message(),
            "invalid parameters: matern order 0.8 is not supported; use 0.5, 1.5 or 2.5");
  // The exponent interval is open at 0 and closed at 2, so 2 itself, used elsewhere, is accepted
  // while 0 is not.
  for (const double a : {0.0, -1.0, 2.5, kNaN, kInf}) EXPECT_FALSE(Model::power(a).has_value()) << a;
  EXPECT_EQ(Model::power(3).error().message(), "invalid parameters: power exponent 3 must be in (0, 2]");
  // A kind without a parameter ignores the one passed to make, even a NaN.
  EXPECT_TRUE(Model::make(ModelKind::Gaussian, kNaN).has_value());
}

TEST(VariogramModel, DisplayAndSmoothness) {
  EXPECT_EQ(Model(ModelKind::PentaSpherical).display(), "PentaSpherical");
  EXPECT_EQ(Model::matern(1.5)->display(), "Matern { order: 1.5 }");
  // Display keeps a decimal point on whole numbers, "1.0", unlike the error messages, which print
  // 3 as "3".
  EXPECT_EQ(Model::power(1.0)->display(), "Power { exponent: 1.0 }");
  EXPECT_EQ(Model::power(2.0)->display(), "Power { exponent: 2.0 }");
  struct Case {
    Model m;
    bool smooth, bounded;
  };
  // Power 1.5 has zero slope at the origin but an infinite second derivative there, and it counts
  // as not smooth; exponent 2 does count. Boundedness is separate: the power shapes have no upper
  // limit, while a sine hole is bounded despite rising above 1.
  const Case cases[] = {
      {ModelKind::Spherical, false, true}, {ModelKind::Exponential, false, true},
      {ModelKind::Gaussian, true, true},   {ModelKind::Cubic, true, true},
      {ModelKind::PentaSpherical, false, true}, {ModelKind::Circular, false, true},
      {ModelKind::SineHole, true, true},   {*Model::matern(0.5), false, true},
      {*Model::matern(1.5), true, true},   {*Model::power(1.5), false, false},
      {*Model::power(2.0), true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.m.smooth_at_origin(), c.smooth) << c.m.display();
    EXPECT_EQ(c.m.bounded(), c.bounded) << c.m.display();
  }
}

TEST(VariogramError, DisplayAndDebug) {
  struct Case {
    VarioError e;
    const char* display;
  };
  const Case cases[] = {
      {VarioError::insufficient_data("no variables"), "insufficient data: no variables"},
      {VarioError::invalid_parameters("x"), "invalid parameters: x"},
      {VarioError::fitting_failed("empty experimental variogram"), "model fitting failed: empty experimental variogram"},
      {VarioError::invalid_anisotropy("all ranges must be positive"), "invalid anisotropy: all ranges must be positive"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.e.message(), c.display);
  // The debug form shows the variant name and the quoted text without the message prefix, and must
  // escape quotes inside it.
  EXPECT_EQ(VarioError::invalid_parameters("say \"hi\"").debug(), "InvalidParameters(\"say \\\"hi\\\"\")");
}

// ---- anisotropy ----

Anisotropy aniso(double az, double dip, double rake, double major, double semi, double minor) {
  // The angles are in degrees and the last three arguments are scales along the rotated axes. The
  // result is dereferenced unchecked, so pass only values that make accepts.
  return *Anisotropy::make({az, dip, rake, major, semi, minor});
}

TEST(VariogramAnisotropy, LagAndMatrix) {
  const Anisotropy iso = aniso(0, 0, 0, 1, 1, 1);
  const Point a{1, 2, 3}, b{4, -2, 15};
  // The separation is (3, -4, 12), and 9 + 16 + 144 = 169 gives a lag of 13.
  EXPECT_NEAR(iso.lag(a, b), 13.0, 1e-12);
  // A precision of 0.0 turns isApprox into an exact test: unit scales must leave the rotation
  // untouched.
  EXPECT_TRUE(iso.matrix().isApprox(core::rotation_matrix(0, 0, 0), 0.0));

  // Rows of R(0, 0, 0): major north, semi-major west, minor up.
  const Anisotropy flat = aniso(0, 0, 0, 1, 0.5, 0.1);
  // A separation is divided by the scale of its axis, so a smaller scale means a longer lag: 10 /
  // 0.5 = 20 to the west and 10 / 0.1 = 100 upwards.
  EXPECT_NEAR(flat.lag({0, 0, 0}, {-10, 0, 0}), 20.0, 1e-12);
  EXPECT_NEAR(flat.lag({0, 0, 0}, {0, 0, 10}), 100.0, 1e-12);

  // Azimuth 90 turns the major axis from north to east, so 10 to the east stays 10 and 10 to the
  // north becomes 20.
  const Anisotropy east = aniso(90, 0, 0, 1, 0.5, 0.5);
  EXPECT_NEAR(east.lag({0, 0, 0}, {10, 0, 0}), 10.0, 1e-12);
  EXPECT_NEAR(east.lag({0, 0, 0}, {0, 10, 0}), 20.0, 1e-12);
  EXPECT_NEAR(east.lag({0, 0, 0}, {0, 0, 10}), 20.0, 1e-12);

  const Anisotropy tilted = aniso(30, 20, 10, 2, 0.7, 0.3);
  const Eigen::Vector3d d(3, -4, 1.5);
  // Ties the two interfaces together: the lag is the length of the separation after the matrix,
  // which holds both rotation and scaling.
  EXPECT_NEAR((tilted.matrix() * d).norm(), tilted.lag({0, 0, 0}, {3, -4, 1.5}), 1e-12);
}

TEST(VariogramAnisotropy, ScalesAndAnglesAreChecked) {
  struct Case {
    Angles a;
    const char* message;
  };
  // Positivity is tested so that NaN fails it and gets that message, while infinity passes it and
  // is caught by the finiteness check.
  const Case cases[] = {
      {{0, 0, 0, 1, 0, 1}, "invalid anisotropy: all ranges must be positive"},
      {{0, 0, 0, -1, 1, 1}, "invalid anisotropy: all ranges must be positive"},
      {{0, 0, 0, 1, 1, kNaN}, "invalid anisotropy: all ranges must be positive"},
      {{0, 0, 0, 1, kInf, 1}, "invalid anisotropy: all ranges must be finite"},
      {{kNaN, 0, 0, 1, 1, 1}, "invalid anisotropy: angles must be finite"},
  };
  for (const Case& c : cases) {
    auto r = Anisotropy::make(c.a);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    // The plain struct can be validated without building an Anisotropy, and must refuse the same
    // input.
    EXPECT_FALSE(c.a.validate().has_value());
  }
}

TEST(VariogramAnisotropy, Units) {
  // Pairs are azimuth and dip in degrees, with x east, y north and z up. Azimuth 90 points east,
  // and a dip of 90 points straight down, so positive dips go below the horizontal.
  const std::pair<double, double> dirs[] = {{90, 0}, {0, 90}, {0, 0}};
  const auto u = units(dirs);
  ASSERT_EQ(u.size(), 3u);
  const Point expected[] = {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}};
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(u[k][i], expected[k][i], 1e-15);
}

// ---- nested variogram ----

TEST(VariogramNested, PureNugget) {
  const Variogram v = *Variogram::make(2.0, {});
  const Point p{1, 2, 3}, q{1, 2, 4};
  // The nugget is a jump: nothing at zero lag, all of it at the smallest positive lag. The
  // covariance is the total sill minus that, so it falls from 2 to 0.
  EXPECT_EQ(v.gamma(0), 0.0);
  EXPECT_EQ(v.gamma(1e-12), 2.0);
  EXPECT_EQ(v.cov(0), 2.0);
  EXPECT_EQ(v.cov(5), 0.0);
  EXPECT_EQ(v.cov_points(p, p), 2.0);
  EXPECT_EQ(v.cov_points(p, q), 0.0);
  // The block form leaves the nugget out at coincident points, where cov_points includes it.
  EXPECT_EQ(v.block_cov_points(p, p), 0.0);
  EXPECT_TRUE(v.is_stationary());
  // With no structures the variogram is not differentiable, yet the list of offending models is
  // empty. An empty list therefore cannot replace the direct query.
  EXPECT_FALSE(v.is_differentiable());
  EXPECT_TRUE(v.non_differentiable_models().empty());
}

TEST(VariogramNested, NuggetPlusSpherical) {
  const Variogram v = *Variogram::make(0.2, {{ModelKind::Spherical, 0.8, 100}});
  const Point p{10, 20, 30};
  // 0.2 + 0.8 * 0.6875 = 0.75, and the covariance is the remaining 0.25 of the total sill 1.
  EXPECT_DOUBLE_EQ(v.gamma(50), 0.75);
  EXPECT_EQ(v.gamma(150), 1.0);
  EXPECT_DOUBLE_EQ(v.cov(50), 0.25);
  EXPECT_EQ(v.cov(0), 1.0);
  EXPECT_EQ(v.total_sill(), 1.0);
  // At coincident points the block form gives 1.0 - 0.2 = 0.8; at the separated pair below the two
  // forms agree exactly.
  EXPECT_DOUBLE_EQ(v.block_cov_points(p, p), 0.8);
  EXPECT_EQ(v.cov_points(p, p), 1.0);
  const Point q{10, 70, 30};
  EXPECT_DOUBLE_EQ(v.gamma_points(p, q), 0.75);
  EXPECT_DOUBLE_EQ(v.cov_points(p, q), 0.25);
  EXPECT_EQ(v.block_cov_points(p, q), v.cov_points(p, q));
  // A NaN lag behaves like zero lag. An infinite one counts as positive for the nugget while its
  // shape is 0, so gamma is 0.2 and not the sill.
  EXPECT_EQ(v.gamma(kNaN), 0.0);
  EXPECT_EQ(v.cov(kNaN), 1.0);
  EXPECT_EQ(v.gamma(kInf), 0.2);
}

TEST(VariogramNested, AnisotropicDistance) {
  const Variogram v = *Variogram::make(0.0, {{ModelKind::Exponential, 1.0, 300}}, aniso(0, 0, 0, 1, 0.5, 1));
  // 50 along the semi-major axis (west for these angles) is 100 model units.
  const Point a{0, 0, 0}, b{-50, 0, 0};
  EXPECT_NEAR(v.lag(a, b), 100.0, 1e-12);
  EXPECT_NEAR(v.gamma_points(a, b), v.gamma(100.0), 1e-15);
  EXPECT_NEAR(v.cov_points(a, b), v.cov(100.0), 1e-15);
}

TEST(VariogramNested, DerivedProperties) {
  // An unbounded structure makes the model non-stationary, but total_sill still just adds nugget
  // and sills: 0.5 + 2.0.
  const Variogram power = *Variogram::make(0.5, {{*Model::power(1.5), 2.0, 10}});
  EXPECT_FALSE(power.is_stationary());
  EXPECT_EQ(power.total_sill(), 2.5);

  const Variogram sph = *Variogram::single(ModelKind::Spherical, 2.0, 40.0);
  // The covariance falls as the variogram rises, hence the minus sign: -1.5 * 2 / 40 = -0.075.
  EXPECT_DOUBLE_EQ(sph.cov_d1(0), -1.5 * 2.0 / 40.0);
  EXPECT_EQ(sph.cov_d1(-1), 0.0);
  EXPECT_EQ(sph.cov_d1(kNaN), 0.0);
  EXPECT_EQ(sph.cov_d2(kInf), 0.0);
  EXPECT_EQ(Variogram::single(ModelKind::Gaussian, 2.0, 40.0)->cov_d1(0), 0.0);

  const Variogram mixed = *Variogram::make(
      0.1, {{ModelKind::Gaussian, 1, 10}, {ModelKind::Spherical, 1, 20}, {*Model::matern(0.5), 1, 30},
            {ModelKind::Spherical, 1, 40}});
  EXPECT_FALSE(mixed.is_differentiable());
  // Offending models are listed in structure order with repeats kept, so Spherical appears twice.
  // Models compare by shape and parameter; sill and range belong to the structure.
  const std::vector<Model> expected = {ModelKind::Spherical, *Model::matern(0.5), ModelKind::Spherical};
  EXPECT_EQ(mixed.non_differentiable_models(), expected);
  // The nugget of 0.3 does not prevent a true answer; only the structures are judged.
  EXPECT_TRUE(Variogram::make(0.3, {{ModelKind::Cubic, 1, 10}, {*Model::matern(2.5), 1, 20}})->is_differentiable());

  // The total sill 2.0 is scaled to 1.0, a factor of 0.5 on nugget and sill alike, while the range
  // stays as it is. A zero total has no such factor and is an error.
  const Variogram s = *Variogram::make(0.5, {{ModelKind::Spherical, 1.5, 10}})->standardized(1.0);
  EXPECT_EQ(s.nugget(), 0.25);
  EXPECT_EQ(s.structures()[0].sill, 0.75);
  EXPECT_EQ(s.structures()[0].range, 10.0);
  EXPECT_EQ(Variogram::make(0.0, {})->standardized(1.0).error().message(),
            "invalid parameters: standardizing needs a finite positive total sill, got 0");
}

TEST(VariogramNested, NonFiniteValuesAreRefused) {
  EXPECT_EQ(Variogram::make(kNaN, {}).error().message(), "invalid parameters: nugget must be finite, got NaN");
  // Structures are numbered from 0 in messages, so the second one is reported as structure 1.
  EXPECT_EQ(Variogram::make(0, {{ModelKind::Spherical, 1, 10}, {ModelKind::Spherical, kInf, 20}}).error().message(),
            "invalid parameters: structure 1 sill must be finite, got inf");
  EXPECT_EQ(Variogram::make(0, {{ModelKind::Spherical, 1, kNaN}}).error().message(),
            "invalid parameters: structure 0 range must be finite, got NaN");
  // Negative sills and zero ranges are stored as given.
  EXPECT_TRUE(Variogram::make(-1, {{ModelKind::Spherical, -1, 0}}).has_value());
}

// ---- coregionalisation ----

const char* const kFit = "; use Coregionalization.fit for a valid model";

TEST(VariogramCoreg, MatrixChecks) {
  struct Case {
    Matrix nugget;
    std::vector<CoregStructure> structures;
    std::string message;  // empty: accepted
  };
  // The matrix {{1, 2}, {2, 1}} has eigenvalues 3 and -1, so symmetry alone is not enough. Tiny
  // asymmetry is tolerated: a difference of 5e-11 passes and 2e-10 does not. The nugget's row
  // count sets the size expected of the other matrices. Zero matrices and an empty model are
  // accepted, and the range error carries no hint about fitting.
  const Case cases[] = {
      {{{1, 2}, {2, 1}}, {}, std::string("nugget is not positive semi-definite: smallest eigenvalue -1.000e0") + kFit},
      {{{1, 0.5}, {0.50000000005, 1}}, {}, ""},
      {{{1, 0.5}, {0.5000000002, 1}}, {}, std::string("nugget is not symmetric") + kFit},
      {{{1, 0, 0}, {0, 1, 0}}, {}, std::string("nugget is not 2 x 2") + kFit},
      {{{1, 0}, {0, 1}},
       {{ModelKind::Spherical, 10, {{1, 0}, {0, 1}}}, {ModelKind::Spherical, 20, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}},
       std::string("structure 1 sills is not 2 x 2") + kFit},
      {{{1, 0}, {0, 1}}, {{ModelKind::Spherical, 10, {{1, kNaN}, {kNaN, 1}}}},
       std::string("structure 0 sills has a non-finite entry") + kFit},
      {{{0, 0}, {0, 0}}, {{ModelKind::Spherical, 10, {{0, 0}, {0, 0}}}}, ""},
      {{}, {}, ""},
      {{{1}}, {{ModelKind::Spherical, kNaN, {{1}}}}, "structure 0 range must be finite, got NaN"},
  };
  for (const Case& c : cases) {
    auto r = Coregionalization::make(c.nugget, c.structures);
    if (c.message.empty()) {
      // The streamed error is evaluated only when the expectation fails, so it is not read from a
      // successful result.
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.message;
      EXPECT_EQ(r.error().message(), "invalid parameters: " + c.message);
    }
  }
  // The detail text comes without the "invalid parameters: " prefix that message() adds.
  EXPECT_EQ(check_psd("x", {{1, 0}, {0, -0.0025}}, 2).error().detail(),
            std::string("x is not positive semi-definite: smallest eigenvalue -2.500e-3") + kFit);
}

TEST(VariogramCoreg, NvarMustMatchTheNugget) {
  UncheckedCoreg raw{3, {{1, 0}, {0, 1}}, {}, std::nullopt};
  // The stated variable count is redundant with the nugget and must agree with its rows; it is not
  // corrected silently.
  EXPECT_EQ(from_unchecked(raw).error().message(), "invalid parameters: nvar 3 but a 2-row nugget");
  raw.nvar = 2;
  raw.anisotropy = aniso(30, 0, 0, 1, 0.5, 1);
  auto c = from_unchecked(raw);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->anisotropy(), raw.anisotropy);
}

TEST(VariogramCoreg, Intrinsic) {
  const Variogram v = *Variogram::make(0.2, {{ModelKind::Spherical, 0.8, 100}}, aniso(30, 0, 0, 1, 0.5, 1));
  auto c = Coregionalization::intrinsic(v, {{4, 2}, {2, 9}}, 2);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  // Each part is the given matrix times its variogram coefficient: 0.2 * 4 = 0.8 for the nugget
  // and 0.8 * 9 = 7.2 for the structure. The total sill is 1 here.
  const Matrix nug = {{0.8, 0.4}, {0.4, 1.8}}, sills = {{3.2, 1.6}, {1.6, 7.2}};
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) {
      EXPECT_NEAR(c->nugget()[i][j], nug[i][j], 1e-15);
      EXPECT_NEAR(c->structures()[0].sills[i][j], sills[i][j], 1e-15);
    }
  EXPECT_EQ(c->anisotropy(), v.anisotropy());

  const char* msg = "invalid parameters: an intrinsic model needs a variogram with a finite positive sill";
  // A power model is refused although its sill is 1, because it is unbounded. A zero total sill
  // gets the same message.
  EXPECT_EQ(Coregionalization::intrinsic(*Variogram::make(0, {{*Model::power(1.0), 1, 10}}), {{1}}, 1)
                .error().message(), msg);
  EXPECT_EQ(Coregionalization::intrinsic(*Variogram::make(0, {{ModelKind::Spherical, 0, 10}}), {{1}}, 1)
                .error().message(), msg);
  // A negative structure sill fails the scaled matrices' own test.
  auto neg = Coregionalization::intrinsic(*Variogram::make(1.5, {{ModelKind::Spherical, -0.5, 10}}), {{1}}, 1);
  EXPECT_EQ(neg.error().message(), std::string("invalid parameters: structure 0 sills is not positive "
                                               "semi-definite: smallest eigenvalue -5.000e-1") + kFit);
}

TEST(VariogramCoreg, CrossCovariance) {
  auto c = Coregionalization::make({{0.1, 0.05}, {0.05, 0.2}},
                                   {{ModelKind::Exponential, 100, {{1, 0.5}, {0.5, 2}}},
                                    {ModelKind::Spherical, 300, {{0.5, 0.2}, {0.2, 0.4}}}});
  ASSERT_TRUE(c.has_value());
  const Point p{1, 1, 1}, q{41, 1, 1};
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < 2; ++j) {
      // At coincident points the cross-covariance includes the nugget and must equal the sill
      // exactly.
      EXPECT_EQ(c->cross_cov(i, j, p, p), c->sill(i, j));
      // At 40 units apart the nugget has dropped out, so just the two structures contribute, each
      // with its own shape and range.
      const double expected = c->structures()[0].sills[i][j] * (1 - shape(ModelKind::Exponential, 40, 100)) +
                              c->structures()[1].sills[i][j] * (1 - shape(ModelKind::Spherical, 40, 300));
      EXPECT_NEAR(c->cross_cov(i, j, p, q), expected, 1e-15);
    }
  // 0.05 + 0.5 + 0.2: nugget plus both structures for the off-diagonal pair.
  EXPECT_NEAR(c->sill(0, 1), 0.75, 1e-15);
}

// ---- JSON ----

namespace json = util::json;

// Turns the outcome into one string for the tables: "ok" on success, the bare message when reading
// fails, and a "parse: " prefix when the text is not JSON at all, so malformed test input cannot
// pass for a reading error.
template <class T>
std::string read_error(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return "parse: " + doc.error().message();
  auto r = json::read<T>(*doc);
  return r ? std::string("ok") : r.error().message();
}

// Uses EXPECT because the ASSERT macros return from a void function and cannot be used here. The
// value is dereferenced afterwards, so call it only with text that should read.
template <class T>
T read_ok(std::string_view text) {
  auto doc = json::parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  auto r = json::read<T>(*doc);
  EXPECT_TRUE(r.has_value()) << text << ": " << r.error().message();
  return *r;
}

TEST(VariogramJson, ExampleRoundTripsByteForByte) {
  // The text is already in the writer's own form, with its key order, no spaces and a decimal
  // point on whole numbers. Otherwise the byte comparison could not hold.
  const std::string text =
      R"({"nugget":0.1,"structures":[{"model":"Spherical","sill":0.6,"range":80.0},)"
      R"({"model":{"Matern":{"order":1.5}},"sill":0.3,"range":250.0}],)"
      R"("anisotropy":{"azimuth":30.0,"dip":0.0,"rake":0.0,"major":1.0,"semi":0.5,"minor":0.25}})";
  const Variogram v = read_ok<Variogram>(text);
  EXPECT_EQ(v.structures().size(), 2u);
  EXPECT_EQ(v.structures()[1].model, *Model::matern(1.5));
  EXPECT_EQ(v.anisotropy()->angles().minor, 0.25);
  EXPECT_EQ(json::to_text(v), text);

  const std::string coreg =
      R"({"nvar":2,"nugget":[[0.1,0.05],[0.05,0.2]],"structures":[{"model":"Exponential","range":100.0,)"
      R"("sills":[[1.0,0.5],[0.5,2.0]]}],"anisotropy":null})";
  const Coregionalization c = read_ok<Coregionalization>(coreg);
  EXPECT_EQ(json::to_text(c), coreg);
  // The original is const, so the anisotropy is set on a returned copy.
  const Coregionalization with = c.with_anisotropy(aniso(10, 20, 30, 1, 0.5, 0.2));
  EXPECT_EQ(read_ok<Coregionalization>(json::to_text(with)), with);
}

TEST(VariogramJson, ReadingRules) {
  // Isotropic, integer nugget, no structures, unknown keys skipped, array forms.
  const Variogram empty = read_ok<Variogram>(R"({"nugget":0,"structures":[],"extra":1})");
  EXPECT_EQ(empty, *Variogram::make(0, {}));
  // Written output is normalised: the integer becomes 0.0, the unknown key is gone and the absent
  // anisotropy appears as null.
  EXPECT_EQ(json::to_text(empty), R"({"nugget":0.0,"structures":[],"anisotropy":null})");
  // In array form, fields are taken by position: nugget, structures, then an anisotropy that may
  // be left out. A structure has no optional field, so its array needs all three elements.
  const Variogram arr = read_ok<Variogram>(R"([0.5,[["Gaussian",1,10]]])");
  EXPECT_EQ(arr, *Variogram::make(0.5, {{ModelKind::Gaussian, 1, 10}}));
  EXPECT_EQ(read_ok<Structure>(R"({"model":{"Spherical":null},"sill":1,"range":10,"x":[]})"),
            (Structure{ModelKind::Spherical, 1, 10}));
  EXPECT_EQ(read_ok<Structure>(R"({"model":{"Power":{"exponent":0.5,"note":1}},"sill":1,"range":10})").model,
            *Model::power(0.5));

  struct Case {
    const char* text;
    const char* message;
  };
  // Names are case-sensitive, a parametrised shape needs its object form, and a shape without one
  // takes null but not {}. A well-formed order of 0.8 still fails, with the factory's own message.
  const Case cases[] = {
      {R"({"model":"Matern","sill":1,"range":10})", "invalid type: unit variant, expected struct variant Matern"},
      {R"({"model":"spherical","sill":1,"range":10})",
       "unknown variant `spherical`, expected one of `Spherical`, `Exponential`, `Gaussian`, `Cubic`, "
       "`PentaSpherical`, `Circular`, `SineHole`, `Matern`, `Power`"},
      {R"({"model":{"Spherical":null,"Cubic":null},"sill":1,"range":10})",
       "invalid value: map, expected map with a single key"},
      {R"({"model":{"Matern":{"order":0.8}},"sill":1,"range":10})",
       "invalid parameters: matern order 0.8 is not supported; use 0.5, 1.5 or 2.5"},
      {R"({"model":{"Matern":[1.5]},"sill":1,"range":10})", "invalid type: sequence, expected struct Matern"},
      {R"({"model":{"Spherical":{}},"sill":1,"range":10})", "invalid type: map, expected unit variant"},
      {R"({"model":"Cubic","sill":1})", "missing field `range`"},
      {R"({"model":"Cubic","sill":null,"range":1})", "invalid type: null, expected f64"},
      {R"(["Cubic",1])", "invalid length 2, expected struct Structure with 3 elements"},
      {R"(3)", "invalid type: integer `3`, expected struct Structure"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error<Structure>(c.text), c.message) << c.text;

  // The scale of 0 parses as a number and is refused by the anisotropy check, while a missing rake
  // is reported before any such check and gets no default.
  const Case vcases[] = {
      {R"({"structures":[]})", "missing field `nugget`"},
      {R"({"nugget":null,"structures":[]})", "invalid type: null, expected f64"},
      {R"({"nugget":0,"structures":[],"anisotropy":{"azimuth":0,"dip":0,"rake":0,"major":1,"semi":0,"minor":1}})",
       "invalid anisotropy: all ranges must be positive"},
      {R"({"nugget":0,"structures":[],"anisotropy":{"azimuth":0,"dip":0,"major":1,"semi":1,"minor":1}})",
       "missing field `rake`"},
  };
  for (const Case& c : vcases) EXPECT_EQ(read_error<Variogram>(c.text), c.message) << c.text;
  // A NaN nugget would be written as null, which does not read back; it cannot be built.
  EXPECT_FALSE(Variogram::make(kNaN, {}).has_value());
}

TEST(VariogramJson, EmbeddedForm) {
  const Variogram v = *Variogram::make(0.2, {{*Model::power(1.5), 0.8, 100}}, aniso(30, 0, 0, 1, 0.5, 1));
  json::Writer w;
  w.begin_object();
  // Writes the fields into an object that is already open, so the caller opens and closes it and
  // can add keys of its own, such as length_unit, which the reader skips.
  write_fields(w, v);
  w.field("length_unit", "m").end_object();
  const std::string text = w.take();
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind(R"({"nugget":0.2,"structures":[)", 0), 0u);
  auto doc = json::parse(text);
  ASSERT_TRUE(doc.has_value());
  auto back = read_embedded(*doc);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, v);
  // Only the embedded form takes {} for a plain shape and [n] for a parameter.
  auto loose = json::parse(
      R"({"nugget":0,"structures":[{"model":{"Cubic":{}},"sill":1,"range":5},)"
      R"({"model":{"Matern":[2.5]},"sill":1,"range":9}],"unit":"g/t"})");
  auto r = read_embedded(*loose);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->structures()[1].model, *Model::matern(2.5));
  // The same document must fail in the strict reader, which keeps the looser spellings confined to
  // the embedded form.
  EXPECT_FALSE(json::read<Variogram>(*loose).has_value());
}

TEST(VariogramJson, CoregionalizationChecks) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The count must be written as an integer, so 2.0 is refused although its value is whole. The
  // matrix rules of the C++ factory apply after reading, with the same messages, and the last row
  // shows that a valid single-variable model without structures is accepted.
  const Case cases[] = {
      {R"({"nvar":3,"nugget":[[1,0],[0,1]],"structures":[]})", "invalid parameters: nvar 3 but a 2-row nugget"},
      {R"({"nvar":2.0,"nugget":[[1,0],[0,1]],"structures":[]})",
       "invalid type: floating point `2.0`, expected u64"},
      {R"({"nvar":2,"nugget":[[1,0.5],[0.5000000002,1]],"structures":[]})",
       "invalid parameters: nugget is not symmetric; use Coregionalization.fit for a valid model"},
      {R"({"nvar":1,"nugget":[[1]],"structures":[{"model":"Cubic","range":5}]})", "missing field `sills`"},
      {R"({"nvar":1,"nugget":[[1]],"structures":[]})", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error<Coregionalization>(c.text), c.message) << c.text;
}

}  // namespace
}  // namespace gralven::variogram
