/*
 * Checks the 3-D variogram code from single steps up to the whole run: direction sampling,
 * ellipsoid fitting, model fitting, then variogram_volume on synthetic fields. Inputs come from
 * seeded generators, so expected values are either worked out in closed form, as for exact
 * ellipsoids, or recomputed by brute force, as for the lag cube. The anisotropic field is built
 * with known axes and correlation lengths, and the end-to-end tests compare the reported axes with
 * those. Results are checked for success before they are dereferenced, and failing calls are
 * matched on error kind, detail text or both.
 */
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gralven/core/rotation.h"
#include "gralven/util/parallel.h"
#include "gralven/variogram/surface.h"
#include "gralven/variogram/volume.h"

namespace gralven::variogram {
namespace {

using core::Point3;
constexpr double kPi = 3.141592653589793;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The box is extent wide in x and y and extent * zscale high in z. The braced list draws x, y and
// z in that order, so a seed fixes the whole point set.
std::vector<Point3> random_points(std::size_t n, double extent, unsigned seed, double zscale = 1.0) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, extent);
  std::vector<Point3> p(n);
  for (auto& q : p) q = {u(rng), u(rng), u(rng) * zscale};
  return p;
}

// Gaussian-covariance field by summed random cosines, correlation lengths
// along the rows of `axes` (world unit vectors).
std::vector<double> spectral_field(const std::vector<Point3>& p, const Eigen::Matrix3d& axes,
                                   const Eigen::Vector3d& lengths, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::uniform_real_distribution<double> phase(0.0, 2.0 * kPi);
  constexpr int kWaves = 400;
  std::vector<std::pair<Eigen::Vector3d, double>> waves;
  for (int w = 0; w < kWaves; ++w) {
    // Dividing a standard normal by a length gives the wave number a spread of 1/length on that
    // axis. Many such waves add up to a covariance near exp(-h² / (2 L²)) along it, so a longer
    // length means a smoother field.
    const Eigen::Vector3d local(g(rng) / lengths(0), g(rng) / lengths(1), g(rng) / lengths(2));
    // The rows of axes are world vectors, so the transpose takes the wave from the axis frame to
    // world coordinates, where the points are.
    waves.emplace_back(axes.transpose() * local, phase(rng));
  }
  std::vector<double> v(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    const Eigen::Vector3d x(p[i][0], p[i][1], p[i][2]);
    double s = 0.0;
    for (const auto& [k, ph] : waves) s += std::cos(k.dot(x) + ph);
    // A cosine with random phase has variance 1/2, so 400 of them scaled by sqrt(2/400) sum to
    // variance 1. The field therefore has mean 10 and unit sill.
    v[i] = 10.0 + s * std::sqrt(2.0 / kWaves);
  }
  return v;
}

// Sets only the lags, maximum first and width second. The other parameters keep their defaults,
// and tests that need different ones change the returned copy.
VolumeParams volume_params(double max_lag, double width) {
  VolumeParams p;
  p.lags = {max_lag, width};
  return p;
}

TEST(FibonacciDirections, UnitLowerHalfSphere) {
  const auto d = fibonacci_directions(200);
  ASSERT_EQ(d.size(), 200u);
  double mean_z = 0.0;
  for (const auto& u : d) {
    EXPECT_NEAR(u[0] * u[0] + u[1] * u[1] + u[2] * u[2], 1.0, 1e-12);
    EXPECT_LT(u[2], 0.0);
    mean_z += u[2];
  }
  EXPECT_NEAR(mean_z / 200.0, -0.5, 1e-9);  // uniform in z over (-1, 0)
  // Heights sit at the middle of equal steps, z = -(i + 0.5) / n, so no direction is exactly
  // horizontal or vertical.
  EXPECT_EQ(d[0][2], -0.5 / 200.0);
  EXPECT_TRUE(fibonacci_directions(0).empty());
}

// Ranges of the ellipsoid with these axes and semi-axis lengths, read along
// the Fibonacci directions.
std::vector<std::optional<double>> ellipsoid_ranges(const std::vector<Point3>& dirs, const Eigen::Matrix3d& r,
                                                    const Eigen::Vector3d& lengths) {
  std::vector<std::optional<double>> out;
  for (const auto& d : dirs) {
    // The rows of r are the ellipsoid's axes, so the product gives the direction's components
    // along them.
    const Eigen::Vector3d p = r * Eigen::Vector3d(d[0], d[1], d[2]);
    const double q = p.cwiseQuotient(lengths).squaredNorm();
    // The point t * d lies on the surface when t² * q = 1, which gives the range t. Along an axis
    // of length 100, q is 1/10000 and the range comes back as 100.
    out.push_back(1.0 / std::sqrt(q));
  }
  return out;
}

TEST(PrincipalAxes, RecoversEllipsoid) {
  const auto dirs = fibonacci_directions(60);
  struct Case {
    double az, dip, rake;  // the axes' rotation
    double want_rake;      // the same axes, rake reduced below 180
  };
  // A rake of 200 turns two axes half a turn beyond a rake of 20. That only flips their signs, so
  // both describe the same ellipsoid and 20 is the expected answer.
  const Case cases[] = {{30, 20, 40, 40}, {300, 10, 200, 20}, {120, 35, 0, 0}};
  for (const Case& c : cases) {
    const Eigen::Matrix3d r = core::rotation_matrix(c.az, c.dip, c.rake);
    // The ranges are exact, so the 56 left after four are spoiled below must still give the axes
    // to within 1e-6.
    auto ranges = ellipsoid_ranges(dirs, r, {100.0, 50.0, 20.0});
    // Zero, infinite and NaN ranges are left out.
    ranges[1] = 0.0;
    ranges[2] = HUGE_VAL;
    ranges[3] = kNaN;
    ranges[4] = std::nullopt;
    auto axes = principal_axes(dirs, ranges);
    ASSERT_TRUE(axes) << axes.error().message();
    EXPECT_NEAR(axes->major, 100.0, 1e-6);
    EXPECT_NEAR(axes->semi, 50.0, 1e-6);
    EXPECT_NEAR(axes->minor, 20.0, 1e-6);
    EXPECT_NEAR(axes->azimuth, c.az, 1e-6);
    EXPECT_NEAR(axes->dip, c.dip, 1e-6);
    // Rake is an axis angle: near 0 it may come back just below 180.
    EXPECT_NEAR(std::remainder(axes->rake - c.want_rake, 180.0), 0.0, 1e-6);
    EXPECT_GE(axes->rake, 0.0);
    EXPECT_LT(axes->rake, 180.0);
  }
}

TEST(PrincipalAxes, MajorAxisPointsDown) {
  const auto dirs = fibonacci_directions(40);
  // Major axis pointing up (dip -25): reported as its downward opposite.
  const Eigen::Matrix3d r = core::rotation_matrix(10, -25, 0);
  auto axes = principal_axes(dirs, ellipsoid_ranges(dirs, r, {80.0, 40.0, 10.0}));
  ASSERT_TRUE(axes);
  EXPECT_NEAR(axes->dip, 25.0, 1e-6);
  // Reversing an axis adds 180 to its azimuth and changes the sign of its dip: (10, -25) becomes
  // (190, 25).
  EXPECT_NEAR(axes->azimuth, 190.0, 1e-6);
  EXPECT_GE(axes->rake, 0.0);
  EXPECT_LT(axes->rake, 180.0);
  const Eigen::Matrix3d back = core::rotation_matrix(axes->azimuth, axes->dip, axes->rake);
  // An axis has no preferred sense, so the absolute dot product accepts either sign. With two axes
  // matched, the third follows from orthogonality.
  EXPECT_NEAR(std::abs(back.row(0).dot(r.row(0))), 1.0, 1e-9);
  EXPECT_NEAR(std::abs(back.row(1).dot(r.row(1))), 1.0, 1e-9);
}

TEST(PrincipalAxes, Errors) {
  const auto dirs = fibonacci_directions(30);
  std::vector<std::optional<double>> ranges(30);
  // Eight is one short of the smallest direction count variogram_volume accepts. The other 22
  // entries stay nullopt.
  for (std::size_t i = 0; i < 8; ++i) ranges[i] = 10.0;
  auto few = principal_axes(dirs, ranges);
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().kind(), ErrorKind::InsufficientData);
  EXPECT_EQ(few.error().detail(), "only 8 directions had enough pairs for a range; widen tolerance or max_lag");

  // A hyperboloid: x² + y² − 2z² = 1 / r², ranges only where it is positive.
  std::vector<std::optional<double>> hyper(30);
  for (std::size_t i = 0; i < 30; ++i) {
    const auto& d = dirs[i];
    const double q = d[0] * d[0] + d[1] * d[1] - 2.0 * d[2] * d[2];
    // For unit directions q = 1 - 3z², positive while |z| is below about 0.577. That leaves 17 of
    // the 30 directions, enough to pass the count check, so the failure comes from the shape of
    // the fit.
    if (q > 0.0) hyper[i] = 1.0 / std::sqrt(q);
  }
  auto bad = principal_axes(dirs, hyper);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::FittingFailed);
  EXPECT_EQ(bad.error().detail(), "the fitted ranges do not bound an ellipsoid; widen tolerance or max_lag");
}

TEST(FitModel, NothingToFit) {
  const VolumeParams params = volume_params(10.0, 1.0);
  auto none = fit_model(std::nullopt, params);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::FittingFailed);
  EXPECT_EQ(none.error().detail(), "too few pairs to fit a structure");
  // Four rising values with 50 pairs apiece are enough for a fit, and the default parameters ask
  // for one structure.
  Experimental e{{1.0, 2.0, 3.0, 4.0}, {0.4, 0.7, 0.9, 1.0}, {50, 50, 50, 50}, std::nullopt};
  auto ok = fit_model(e, params);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->structures().size(), 1u);
}

// Cube counts and Matheron γ from a brute-force pass over the pairs.
TEST(VariogramVolume, LagGridMatchesBruteForce) {
  auto p = random_points(700, 40.0, 5, 0.5);
  // A pair closer than half a cell on every axis (two contributions to the
  // centre cell) and an exact duplicate (none).
  p.push_back({p[0][0] + 0.1, p[0][1] - 0.2, p[0][2] + 0.3});
  p.push_back(p[1]);
  const auto v = spectral_field(p, Eigen::Matrix3d::Identity(), {8.0, 8.0, 4.0}, 6);
  const VolumeParams params = volume_params(6.0, 1.5);  // n = 4, E = 9
  auto vol = variogram_volume(p, v, params);
  ASSERT_TRUE(vol) << vol.error().message();
  const std::size_t e = 9;
  ASSERT_EQ(vol->axis, (std::vector<double>{-6.0, -4.5, -3.0, -1.5, 0.0, 1.5, 3.0, 4.5, 6.0}));
  ASSERT_EQ(vol->counts.size(), e * e * e);
  std::vector<std::uint64_t> counts(e * e * e, 0);
  std::vector<double> sq(e * e * e, 0.0);
  // Visits each unordered pair once; the loop over s below then adds it under both signs.
  for (std::size_t a = 0; a < p.size(); ++a) {
    for (std::size_t i = a + 1; i < p.size(); ++i) {
      long r[3];
      bool in = true;
      for (int c = 0; c < 3; ++c) {
        // lround rounds halves away from zero, so negating an offset negates its cell index
        // exactly and the cube stays symmetric. The outermost cells reach to 6.75, half a width
        // past max_lag.
        r[c] = std::lround((p[i][c] - p[a][c]) / 1.5);
        in = in && std::abs(r[c]) <= 4;
      }
      // Coincident points are skipped before counting, so the duplicate adds nothing to the centre
      // cell.
      if (!in || p[i] == p[a]) continue;
      for (int s : {1, -1}) {
        // x varies slowest and z fastest, with 4 added to make indices run from 0 to 8. Offset (1,
        // 0, -2) lands in (5 * 9 + 4) * 9 + 2 = 443 and its opposite in 285.
        const std::size_t cell = ((s * r[0] + 4) * e + (s * r[1] + 4)) * e + (s * r[2] + 4);
        ++counts[cell];
        sq[cell] += (v[i] - v[a]) * (v[i] - v[a]);
      }
    }
  }
  EXPECT_EQ(vol->counts, counts);
  // Guards the test itself: the close pair rounds to offset zero under both signs, so the centre
  // must hold at least two.
  EXPECT_GE(counts[(4 * e + 4) * e + 4], 2u);
  for (std::size_t c = 0; c < counts.size(); ++c) {
    // Opposite offsets have indices summing to 728, as 443 and 285 do. The centre, 364, is its own
    // mirror.
    const std::size_t m = e * e * e - 1 - c;  // mirror cell
    EXPECT_EQ(vol->counts[c], vol->counts[m]);
    if (counts[c] == 0) {
      // An empty cell has no mean, so it is reported as NaN and cannot be mistaken for a γ of
      // zero.
      EXPECT_TRUE(std::isnan(vol->gammas[c]));
    } else {
      EXPECT_NEAR(vol->gammas[c], 0.5 * sq[c] / static_cast<double>(counts[c]), 1e-9);
    }
  }
  // 200 is the default direction count, since volume_params leaves it alone.
  EXPECT_EQ(vol->direction_angles.size(), 200u);
  EXPECT_EQ(vol->ranges.size(), 200u);
}

TEST(VariogramVolume, Errors) {
  const auto p = random_points(50, 10.0, 1);
  std::vector<double> v(50);
  for (std::size_t i = 0; i < 50; ++i) v[i] = static_cast<double>(i % 7);
  struct Case {
    VolumeParams params;
    std::size_t n_values;
    ErrorKind kind;
    std::string message;
  };
  // Builds the parameters and lets f change one of them in place, so a table row shows just what
  // makes it fail.
  auto with = [](double max_lag, double width, auto f) {
    VolumeParams m = volume_params(max_lag, width);
    f(m);
    return m;
  };
  auto same = [](VolumeParams&) {};
  const Case cases[] = {
      {with(5, 1, [](VolumeParams& m) { m.directions = 8; }), 50, ErrorKind::InvalidParameters,
       "directions must be at least 9"},
      // Directions are checked before anything else, even the values.
      {with(5, 1, [](VolumeParams& m) { m.directions = 8; }), 3, ErrorKind::InvalidParameters,
       "directions must be at least 9"},
      {with(5, 1, [](VolumeParams& m) { m.directions = 20001; }), 50, ErrorKind::InvalidParameters,
       "directions must not exceed 20000"},
      {with(5, 1, [](VolumeParams& m) { m.tolerance = 0.0; }), 50, ErrorKind::InvalidParameters,
       "tolerance must be in (0, 90] degrees"},
      {with(5, 1, [](VolumeParams& m) { m.tolerance = kNaN; }), 50, ErrorKind::InvalidParameters,
       "tolerance must be in (0, 90] degrees"},
      {with(25.5, 1, same), 50, ErrorKind::InvalidParameters, "max_lag / lag_width must not exceed 25"},
      {with(5000, 1, same), 50, ErrorKind::InvalidParameters, "max_lag / lag_width must not exceed 25"},
      // The histogram's checks come before the cube limit.
      {with(5000, 1, same), 49, ErrorKind::InsufficientData, "locations and values length mismatch"},
      {with(5, 0, same), 50, ErrorKind::InvalidParameters, "lag_width and max_lag must be positive"},
      // Tolerance so narrow that no cone holds a direction cell.
      {with(5, 1, [](VolumeParams& m) { m.tolerance = 0.01; }), 50, ErrorKind::InsufficientData,
       "only 0 directions had enough pairs for a range; widen tolerance or max_lag"},
  };
  for (const Case& c : cases) {
    // Taking a prefix of the values produces the length mismatch without a second array; n_values
    // must not exceed 50.
    auto vol = variogram_volume(p, std::span<const double>(v).first(c.n_values), c.params);
    ASSERT_FALSE(vol) << c.message;
    EXPECT_EQ(vol.error().kind(), c.kind) << c.message;
    EXPECT_EQ(vol.error().detail(), c.message);
  }
}

struct Field {
  std::vector<Point3> p;
  std::vector<double> v;
  Eigen::Matrix3d axes;
};

// The seeds are fixed, so the tests that call this work on identical data. Lengths of 24, 8 and 4
// are far enough apart for the three axes to be told apart.
Field anisotropic_field() {
  Field f;
  f.p = random_points(2500, 100.0, 41, 0.6);
  f.axes = core::rotation_matrix(60.0, 0.0, 0.0);  // major toward azimuth 60, minor vertical
  f.v = spectral_field(f.p, f.axes, {24.0, 8.0, 4.0}, 42);
  return f;
}

TEST(VariogramVolume, FindsPrincipalAxes) {
  const Field f = anisotropic_field();
  VolumeParams params = volume_params(40.0, 4.0);
  auto vol = variogram_volume(f.p, f.v, params);
  ASSERT_TRUE(vol) << vol.error().message();
  const Eigen::Matrix3d r = core::rotation_matrix(vol->azimuth, vol->dip, vol->rake);
  // Major axis within about 15 degrees of the field's.
  EXPECT_GT(std::abs(r.row(0).dot(f.axes.row(0))), std::cos(15.0 * kPi / 180.0));
  // The minor axis gets a wider tolerance than the major one, 20 degrees against 15.
  EXPECT_GT(std::abs(r.row(2).dot(f.axes.row(2))), std::cos(20.0 * kPi / 180.0));
  EXPECT_GE(vol->dip, 0.0);
  EXPECT_GE(vol->rake, 0.0);
  EXPECT_LT(vol->rake, 180.0);
  EXPECT_GT(vol->major, vol->semi);
  EXPECT_GT(vol->semi, vol->minor);
  // The rescaled ranges describe the reported ellipsoid.
  auto again = principal_axes(fibonacci_directions(params.directions), vol->ranges);
  ASSERT_TRUE(again);
  // All three tolerances scale with the major length, so the shorter axes are allowed the same
  // absolute error.
  EXPECT_NEAR(again->major, vol->major, 1e-6 * vol->major);
  EXPECT_NEAR(again->semi, vol->semi, 1e-6 * vol->major);
  EXPECT_NEAR(again->minor, vol->minor, 1e-6 * vol->major);
  for (std::size_t i = 0; i < vol->direction_angles.size(); ++i) {
    EXPECT_GT(vol->direction_angles[i].second, 0.0);  // all read downward
  }
}

TEST(VariogramVolume, CubeSizeLimits) {
  const Field f = anisotropic_field();
  auto at_limit = variogram_volume(f.p, f.v, volume_params(25.0, 1.0));
  ASSERT_TRUE(at_limit) << at_limit.error().message();
  // 25 lags on either side of zero make 2 * 25 + 1 = 51 cells per axis; a ratio of exactly 25 is
  // still accepted.
  EXPECT_EQ(at_limit->axis.size(), 51u);
  EXPECT_EQ(at_limit->counts.size(), 51u * 51u * 51u);
  // max_lag below the lag width: one lag class, nothing to fit.
  auto one_class = variogram_volume(f.p, f.v, volume_params(3.0, 4.0));
  ASSERT_FALSE(one_class);
  EXPECT_EQ(one_class.error().detail(), "too few pairs to fit a structure");
}

TEST(VariogramVolume, IndependentOfThreadCount) {
  const Field f = anisotropic_field();
  const VolumeParams params = volume_params(30.0, 5.0);
  // Declared outside the block so that the result outlives the one-thread limit, which must end
  // before the limit of eight is set.
  std::optional<Volume> one;
  {
    parallel::ThreadLimit limit(1);
    auto v = variogram_volume(f.p, f.v, params);
    ASSERT_TRUE(v) << v.error().message();
    one = std::move(*v);
  }
  parallel::ThreadLimit limit(8);
  auto eight = variogram_volume(f.p, f.v, params);
  ASSERT_TRUE(eight);
  // Compares bit patterns because NaN never equals itself, and empty cells hold NaN. It also
  // demands identical rounding, so summation must not depend on how the work is split.
  auto bits = [](const std::vector<double>& x) {
    std::vector<std::uint64_t> b;
    for (double d : x) b.push_back(std::bit_cast<std::uint64_t>(d));
    return b;
  };
  EXPECT_EQ(bits(one->gammas), bits(eight->gammas));
  EXPECT_EQ(one->counts, eight->counts);
  EXPECT_EQ(one->ranges, eight->ranges);
  EXPECT_EQ(one->direction_angles, eight->direction_angles);
  EXPECT_EQ(bits({one->azimuth, one->dip, one->rake, one->major, one->semi, one->minor}),
            bits({eight->azimuth, eight->dip, eight->rake, eight->major, eight->semi, eight->minor}));
}

}  // namespace
}  // namespace gralven::variogram
