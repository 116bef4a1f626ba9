// Moving-window fits of local variogram parameters.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gralven/core/rotation.h"
#include "gralven/estimation/lva.h"
#include "gralven/util/parallel.h"
#include "test_krige_fixtures.h"

namespace gralven::estimation {
namespace {

using testing::uniform;
using variogram::ModelKind;
using variogram::Variogram;

// As an expected value it marks a result that is not compared; as a lag it is an input to refuse.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A Gaussian random field of covariance exp(-3 (h / a)^2) with ranges
// `major` and `semi` in the horizontal plane, the major axis at `azimuth`,
// sampled at n scattered points of a square: a sum of random cosines whose
// frequencies follow the covariance's spectral density.
struct Synthetic {
  // Parallel to values: entry i of both belongs to sample i.
  std::vector<Point> coords;
  std::vector<double> values;
};

Synthetic gaussian_field(double azimuth, double major, double semi, std::size_t n, double size,
                         std::uint64_t seed) {
  std::mt19937_64 g(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  const double a = azimuth * core::kDegToRad;
  // Azimuth runs clockwise from +y: 0 gives e1 = (0, 1) and 90 gives (1, 0). e2 is perpendicular
  // to e1.
  const Eigen::Vector2d e1(std::sin(a), std::cos(a)), e2(-std::cos(a), std::sin(a));
  const int waves = 600;
  std::vector<Eigen::Vector2d> freq(waves);
  std::vector<double> phase(waves);
  for (int k = 0; k < waves; ++k) {
    // A normal frequency of deviation s gives the covariance exp(-(s h)^2 / 2). With s = sqrt(6) /
    // a this is exp(-3 (h / a)^2), so the shorter range gets the wider spread of frequencies.
    freq[k] = normal(g) * std::sqrt(6.0) / major * e1 + normal(g) * std::sqrt(6.0) / semi * e2;
    phase[k] = uniform(g, 0, 2 * 3.141592653589793);
  }
  Synthetic s;
  for (std::size_t i = 0; i < n; ++i) {
    const Eigen::Vector2d x(uniform(g, 0, size), uniform(g, 0, size));
    double v = 0.0;
    for (int k = 0; k < waves; ++k) v += std::cos(freq[k].dot(x) + phase[k]);
    s.coords.push_back({x.x(), x.y(), 0.0});
    // A cosine of uniform random phase has variance 1/2, so 600 of them sum to 300; the factor 2 /
    // 600 brings the field to variance 1, the sill used in the fits.
    s.values.push_back(v * std::sqrt(2.0 / waves));
  }
  return s;
}

Variogram gaussian(double range, std::optional<variogram::Anisotropy> a = std::nullopt) {
  return *Variogram::make(0.0, {{ModelKind::Gaussian, 1.0, range}}, a);
}

// Takes min_pairs before sectors, the reverse of the order in the struct it fills: settings(1, 1,
// 1, 100, 0) means 100 pairs and 0 sectors.
lva::LocalFitSettings settings(double window, double lag, double max_lag, std::uint64_t min_pairs = 100,
                               std::uint64_t sectors = 8) {
  return {window, lag, max_lag, sectors, min_pairs};
}

// The azimuth of a horizontal axis folded into [0, 180).
double axis_azimuth(const Angles3& angles) {
  const Eigen::Matrix3d r = core::rotation_matrix(angles[0], angles[1], angles[2]);
  // Row 0 of the matrix is read as the major axis, and x comes first in atan2 so that the angle is
  // measured from +y.
  double az = std::atan2(r(0, 0), r(0, 1)) * core::kRadToDeg;
  // An axis has no direction, so opposite headings count as one. fmod keeps the sign, hence the
  // shift below: -55 becomes 125.
  az = std::fmod(az, 180.0);
  return az < 0 ? az + 180.0 : az;
}

// Expects both azimuths in [0, 180). The distance wraps at 180: 178 and 2 differ by 176 directly,
// but by 4 as axes.
double azimuth_gap(double a, double b) {
  const double d = std::abs(a - b);
  return std::min(d, 180.0 - d);
}

TEST(LocalParameters, RecoversAKnownAnisotropy) {
  // The nodes stay at least 80 from the edges of the 200 square, so a reach of 45 never runs out
  // of data on one side.
  const std::vector<Point> nodes = {{100, 100, 0}, {80, 120, 0}, {120, 90, 0}};
  for (const double azimuth : {30.0, 125.0}) {
    const Synthetic data = gaussian_field(azimuth, 40.0, 12.0, 2000, 200.0, 99);
    // The variogram is isotropic with the field's major range, so the direction and the ratio must
    // come from the data. The true ratio is 12 / 40 = 0.3, inside the bounds 0.15 and 0.5 below,
    // and the scale should stay near 1.
    auto f = lva::local_parameters(nodes, data.coords, data.values, gaussian(40.0), nullptr,
                                   settings(45.0, 4.0, 40.0));
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_EQ(f->size(), nodes.size());
    EXPECT_EQ(f->coords(), nodes);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      EXPECT_LT(azimuth_gap(axis_azimuth(f->angles()[i]), azimuth), 12.0) << azimuth << " " << i;
      // The samples all have z = 0, so the fitted axis must stay horizontal.
      EXPECT_NEAR(f->angles()[i][1], 0.0, 1e-9);
      EXPECT_GT(f->ratios()[i][0], 0.15) << i;
      EXPECT_LT(f->ratios()[i][0], 0.5) << i;
      EXPECT_EQ(f->ratios()[i][1], 1.0);  // the variogram's own, isotropic
      EXPECT_GT(f->scales()[i], 0.6) << i;
      EXPECT_LT(f->scales()[i], 1.6) << i;
    }
  }
}

// With a reference field only the ratio and the scale are fitted: the angles
// and the minor ratio are the reference's.
TEST(LocalParameters, ReferenceFieldKeepsItsAngles) {
  const Synthetic data = gaussian_field(30.0, 40.0, 12.0, 2000, 200.0, 5);
  // The first reference point carries the field's own azimuth of 30, the second one turns it by 90
  // degrees. Node (90, 90) lies nearer the first, node (160, 160) nearer the second.
  auto ref = LocalAnisotropy::make({{0, 0, 0}, {300, 300, 0}}, {{30, 0, 0}, {120, 0, 10}},
                                   {{1, 0.4}, {1, 0.7}});
  ASSERT_TRUE(ref);
  const std::vector<Point> nodes = {{90, 90, 0}, {160, 160, 0}};
  auto f = lva::local_parameters(nodes, data.coords, data.values, gaussian(40.0), &*ref,
                                 settings(45.0, 4.0, 40.0));
  ASSERT_TRUE(f) << f.error().message();
  const LocalAnisotropy want = *ref->at(nodes);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    // Rotations are compared as matrices because different angle triples can describe the same
    // one, for example azimuths 30 and 390.
    const Eigen::Matrix3d a = core::rotation_matrix(f->angles()[i][0], f->angles()[i][1], f->angles()[i][2]);
    const Eigen::Matrix3d b = core::rotation_matrix(want.angles()[i][0], want.angles()[i][1], want.angles()[i][2]);
    EXPECT_TRUE(a.isApprox(b, 1e-12)) << i;
    EXPECT_EQ(f->ratios()[i][1], want.ratios()[i][1]);
  }
  // The first node's reference matches the data: a narrow semi-major range.
  EXPECT_LT(f->ratios()[0][0], 0.5);
}

TEST(LocalParameters, NodesWithoutAFit) {
  // The expected fallback values come from here: azimuth 20, ratios 15 / 30 = 0.5 and 6 / 30 =
  // 0.2.
  const auto an = variogram::Anisotropy::make({20, 0, 0, 30, 15, 6});
  const Variogram vg = gaussian(30.0, *an);
  // Five samples, all within 2.2 of the first node, make 10 pairs: too few for min_pairs 100,
  // enough for 1. The second node has none in reach.
  const std::vector<Point> coords = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 2, 0}};
  const std::vector<double> values = {1, 2, 3, 4, 5};
  const std::vector<Point> nodes = {{0.5, 0.5, 0}, {500, 500, 0}};
  struct Case {
    const char* name;
    std::vector<double> values;
    std::uint64_t min_pairs;
    std::array<Ratios, 2> ratios;
    std::array<double, 2> scales;
    std::array<double, 2> azimuths;
  };
  // In the last case the two nodes part ways. The first has pairs and enters the fit, which cannot
  // improve on its starting ratio of 1; the second has 0 pairs, below min_pairs 1, and takes the
  // variogram's 0.5.
  const Case cases[] = {
      // Too few pairs: the variogram's own frame, scale 1.
      {"few pairs", values, 100, {{{0.5, 0.2}, {0.5, 0.2}}}, {1, 1}, {20, 20}},
      // Every node fitted; the far node's empty window scores 0 everywhere and
      // keeps the first grid candidate.
      {"empty window", values, 0, {{{kNaN, 0.2}, {0.05, 0.2}}}, {kNaN, 0.1}, {kNaN, 20}},
      // Equal values: every objective undefined, the starting point stays.
      {"equal values", std::vector<double>(5, 2.0), 1, {{{1, 0.2}, {0.5, 0.2}}}, {1, 1}, {20, 20}},
  };
  for (const Case& c : cases) {
    auto f = lva::local_parameters(nodes, coords, c.values, vg, nullptr, settings(5, 1, 5, c.min_pairs));
    ASSERT_TRUE(f) << c.name;
    for (std::size_t i = 0; i < 2; ++i) {
      // A NaN scale means the fit succeeds with a value that is not predicted here, so just the
      // limits 0.1 and 10 are checked.
      if (std::isnan(c.scales[i])) {
        EXPECT_GE(f->scales()[i], 0.1) << c.name;
        EXPECT_LE(f->scales()[i], 10.0) << c.name;
        continue;
      }
      EXPECT_NEAR(f->ratios()[i][0], c.ratios[i][0], 1e-12) << c.name << i;
      EXPECT_NEAR(f->ratios()[i][1], c.ratios[i][1], 1e-12) << c.name << i;
      EXPECT_NEAR(f->scales()[i], c.scales[i], 1e-12) << c.name << i;
      EXPECT_NEAR(axis_azimuth(f->angles()[i]), c.azimuths[i], 1e-9) << c.name << i;
    }
  }
}

TEST(LocalParameters, Checks) {
  const std::vector<Point> coords = {{0, 0, 0}, {1, 0, 0}};
  const std::vector<double> values = {1, 2};
  const std::vector<Point> nodes = {{0, 0, 0}};
  const Variogram good = gaussian(10);
  // A sill of zero leaves nothing to scale the fit by, and the power model below grows without
  // bound and has no sill at all.
  const Variogram flat = *Variogram::make(0.0, {{ModelKind::Gaussian, 0.0, 10.0}});
  const Variogram power = *Variogram::make(0.0, {{ModelKind::Power, 1.0, 10.0}});
  // A semi range above the major range.
  const Variogram wide = gaussian(10, *variogram::Anisotropy::make({0, 0, 0, 1, 2, 1}));
  const LocalAnisotropy empty;
  struct Case {
    std::vector<double> values;
    lva::LocalFitSettings s;
    const Variogram* vg;
    const LocalAnisotropy* ref;
    const char* error;
  };
  // Several rows hold two bad inputs and so pin the order of the checks: value count before
  // window, max_lag before sectors, sectors before sill. In the last row, 1e300 / 1e-300 overflows
  // to infinity, which must be refused before it becomes a bin count.
  const Case cases[] = {
      {{1}, settings(0, 1, 1), &good, nullptr, "one value per sample"},
      {values, settings(0, 1, 1), &good, nullptr, "window, lag and max_lag must be positive"},
      {values, settings(1, kNaN, 1), &good, nullptr, "window, lag and max_lag must be positive"},
      {values, settings(1, 1, -1, 100, 0), &good, nullptr, "window, lag and max_lag must be positive"},
      {values, settings(1, 1, 1, 100, 0), &flat, nullptr, "sectors must be at least 1"},
      {values, settings(1, 1, 1), &flat, nullptr, "the variogram needs a positive, finite sill"},
      {values, settings(1, 1, 1), &power, nullptr, "the variogram needs a positive, finite sill"},
      {values, settings(1, 1, 1), &good, &empty, "the anisotropy field is empty"},
      {values, settings(1, 1, 1), &wide, nullptr, "ratios must be in (0, 1]"},
      {values, settings(1, 1e-300, 1e300), &good, nullptr, "max_lag / lag and sectors give too many bins"},
  };
  for (const Case& c : cases) {
    auto f = lva::local_parameters(nodes, coords, c.values, *c.vg, c.ref, c.s);
    ASSERT_FALSE(f) << c.error;
    EXPECT_EQ(f.error().message(), std::string("invalid parameters: ") + c.error);
  }
  // Nothing to fit is not an error.
  auto none = lva::local_parameters({}, coords, values, good, nullptr, settings(1, 1, 1));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(LocalParameters, ResultsDoNotDependOnThreads) {
  const Synthetic data = gaussian_field(60.0, 30.0, 10.0, 800, 120.0, 17);
  std::vector<Point> nodes;
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) nodes.push_back({10.0 + 25.0 * i, 10.0 + 25.0 * j, 0.0});
  auto run = [&] {
    auto f = lva::local_parameters(nodes, data.coords, data.values, gaussian(30.0), nullptr,
                                   settings(25.0, 3.0, 25.0, 50, 6));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda must
    // return a field.
    EXPECT_TRUE(f);
    return *f;
  };
  LocalAnisotropy one, eight;
  {
    // The limit lives as long as its block, so it is gone before the run with 8 threads sets its
    // own.
    parallel::ThreadLimit limit(1);
    one = run();
  }
  {
    parallel::ThreadLimit limit(8);
    eight = run();
  }
  // Exact equality on purpose: a tolerance would hide results that depend on how the nodes were
  // shared between threads.
  EXPECT_EQ(one, eight);
  for (const double s : one.scales()) {
    // The limits here and below, 0.1 for the scale and 0.05 for the ratio, are the values the
    // empty-window case above ends on.
    EXPECT_GE(s, 0.1);
    EXPECT_LE(s, 10.0);
  }
  for (const Ratios& r : one.ratios()) {
    EXPECT_GE(r[0], 0.05);
    EXPECT_LE(r[0], 1.0);
  }
}

}  // namespace
}  // namespace gralven::estimation
