// Local anisotropy fields: the record, lookups, smoothing, fields derived from
// points, grids and meshes, and estimation with a field.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gralven/core/rotation.h"
#include "gralven/estimation/batch.h"
#include "gralven/estimation/krige.h"
#include "gralven/estimation/lva.h"
#include "gralven/util/parallel.h"
#include "test_krige_fixtures.h"

namespace gralven::estimation {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using testing::scattered;
using testing::uniform;

// Sets just the counts and the radius; tests that want octant quotas switch them on afterwards.
Search search(std::uint64_t min, std::uint64_t max, double radius) {
  Search s;
  s.min_samples = min;
  s.max_samples = max;
  s.radius = radius;
  return s;
}

// Builds a field whose entries differ in location alone. The count is read first because coords is
// moved away in the next statement. The checks are EXPECT and not ASSERT because ASSERT needs a
// function that returns void.
LocalAnisotropy constant(std::vector<Point> coords, Angles3 angles, Ratios ratios, double scale = 1.0) {
  const std::size_t n = coords.size();
  auto f = LocalAnisotropy::make(std::move(coords), std::vector<Angles3>(n, angles),
                                 std::vector<Ratios>(n, ratios));
  EXPECT_TRUE(f);
  auto g = std::move(*f).with_scales(std::vector<double>(n, scale));
  EXPECT_TRUE(g);
  return *g;
}

// The largest deviation between the axes of two orientations, up to the sign
// of each axis (an ellipsoid does not change when an axis flips).
double axis_gap(const Angles3& a, const Angles3& b) {
  // The rows of a rotation matrix are the major, semi and minor axes. The gap is 1 - |cos| of the
  // angle between matching axes: 0 when they coincide and 1 when they are perpendicular. Near zero
  // it grows with the square of the angle, so a limit of 1e-12 allows about 1.4e-6 radians.
  const Eigen::Matrix3d r = core::rotation_matrix(a[0], a[1], a[2]);
  const Eigen::Matrix3d s = core::rotation_matrix(b[0], b[1], b[2]);
  double gap = 0.0;
  for (int k = 0; k < 3; ++k) gap = std::max(gap, 1.0 - std::abs(r.row(k).dot(s.row(k))));
  return gap;
}

std::string message(const EstimError& e) { return e.message(); }

// ---- the record --------------------------------------------------------------------------

TEST(LocalAnisotropy, MakeChecksLengthsThenRatios) {
  const std::vector<Point> two = {{0, 0, 0}, {1, 0, 0}};
  const std::vector<Angles3> angles = {{0, 0, 0}, {10, 20, 30}};
  struct Case {
    std::vector<Point> coords;
    std::vector<Angles3> angles;
    std::vector<Ratios> ratios;
    const char* error;  // null: accepted
  };
  // The accepted range is open at 0 and closed at 1, hence cases at 0, at 1 and just above 1. NaN
  // must be refused too, although it compares false with both bounds. An empty field is valid.
  const Case cases[] = {
      {{}, {}, {}, nullptr},
      {two, angles, {{1, 1}, {0.5, 0.25}}, nullptr},
      {two, angles, {{1, 1}}, "coords, angles and ratios need equal lengths"},
      {two, {{0, 0, 0}}, {{1, 1}, {1, 1}}, "coords, angles and ratios need equal lengths"},
      // Lengths are reported before a bad ratio.
      {two, {{0, 0, 0}}, {{0, 1}, {1, 1}}, "coords, angles and ratios need equal lengths"},
      {two, angles, {{1, 1}, {0, 0.5}}, "ratios must be in (0, 1]"},
      {two, angles, {{1, -0.1}, {1, 1}}, "ratios must be in (0, 1]"},
      {two, angles, {{1, 1}, {1.0000001, 1}}, "ratios must be in (0, 1]"},
      {two, angles, {{kNaN, 1}, {1, 1}}, "ratios must be in (0, 1]"},
  };
  for (const Case& c : cases) {
    auto f = LocalAnisotropy::make(c.coords, c.angles, c.ratios);
    if (!c.error) {
      ASSERT_TRUE(f) << f.error().message();
      EXPECT_EQ(f->size(), c.coords.size());
      // A field made without scales carries 1.0 for each location.
      EXPECT_EQ(f->scales(), std::vector<double>(c.coords.size(), 1.0));
      continue;
    }
    ASSERT_FALSE(f) << c.error;
    EXPECT_EQ(message(f.error()), std::string("invalid parameters: ") + c.error);
  }
}

TEST(LocalAnisotropy, WithScales) {
  const std::vector<Point> two = {{0, 0, 0}, {1, 0, 0}};
  // Each case starts from a new field, as with_scales is called on a temporary here and on a moved
  // field elsewhere.
  const auto field = [&] { return constant(two, {0, 0, 0}, {1, 1}); };
  struct Case {
    std::vector<double> scales;
    const char* error;
  };
  // Infinity is refused with the same message as zero, negative numbers and NaN, so a scale has to
  // be finite as well as positive.
  const Case cases[] = {
      {{2.0, 0.5}, nullptr},
      {{-1.0}, "one scale per location"},  // length first, even with a bad value
      {{1, 1, 1}, "one scale per location"},
      {{0.0, 1.0}, "scales must be positive"},
      {{1.0, -2.0}, "scales must be positive"},
      {{kNaN, 1.0}, "scales must be positive"},
      {{1.0, kInf}, "scales must be positive"},
  };
  for (const Case& c : cases) {
    auto f = field().with_scales(c.scales);
    if (!c.error) {
      ASSERT_TRUE(f);
      EXPECT_EQ(f->scales(), c.scales);
      continue;
    }
    ASSERT_FALSE(f);
    EXPECT_EQ(message(f.error()), std::string("invalid parameters: ") + c.error);
  }
  // This error is compared as a whole in the lookup test, so its text is pinned once, here.
  EXPECT_EQ(message(lva::invalid()), "invalid parameters: the anisotropy field is empty");
}

TEST(LocalAnisotropy, AnisotropyScalesEveryRange) {
  auto f = LocalAnisotropy::make({{1, 2, 3}}, {{40, 15, 5}}, {{0.5, 0.25}});
  ASSERT_TRUE(f);
  auto g = std::move(*f).with_scales({2.0});
  ASSERT_TRUE(g);
  const variogram::Angles a = g->anisotropy(0).angles();
  // The three ranges are the scale times 1 and times the two ratios: 2, 2 * 0.5 = 1 and 2 * 0.25 =
  // 0.5. The angles pass through unchanged.
  EXPECT_EQ(a, (variogram::Angles{40, 15, 5, 2.0, 1.0, 0.5}));
  const auto rot = g->rotations();
  ASSERT_EQ(rot.size(), 1u);
  // A tolerance of 0 asks for equality to the last bit, so rotations() has to give the very values
  // that rotation_matrix gives.
  EXPECT_TRUE(rot[0].isApprox(core::rotation_matrix(40, 15, 5), 0.0));
  EXPECT_EQ(g->anisotropies(), std::vector<variogram::Anisotropy>{g->anisotropy(0)});
}

TEST(LocalAnisotropy, FromAxesNormalisesTheFrame) {
  // A major axis pointing up is turned down: dip 90.
  const AxisTriple up{{0, 0, 1}, {1, 0, 0}, {0.5, 0.2}};
  const LocalAnisotropy f = LocalAnisotropy::from_axes({{5, 5, 5}}, std::span(&up, 1));
  ASSERT_EQ(f.size(), 1u);
  // Dip counts positive downwards. Azimuth is left unchecked, because with a vertical major axis
  // it can no longer be told apart from rake.
  EXPECT_NEAR(f.angles()[0][1], 90.0, 1e-12);
  EXPECT_EQ(f.ratios()[0], (Ratios{0.5, 0.2}));
  EXPECT_EQ(f.scales()[0], 1.0);
  EXPECT_EQ(f.coords()[0], (Point{5, 5, 5}));

  // Unnormalised, non-orthogonal axes of a known rotation give its angles back.
  std::mt19937_64 g(7);
  // Dips stay within 80 degrees of horizontal, clear of the vertical case above. The braces draw
  // the three angles from left to right, so the fixed seed gives the same sequence on each run.
  for (int t = 0; t < 50; ++t) {
    const Angles3 want{uniform(g, 0, 360), uniform(g, -80, 80), uniform(g, 0, 360)};
    const Eigen::Matrix3d r = core::rotation_matrix(want[0], want[1], want[2]);
    Eigen::Vector3d major = r.row(0).transpose() * 3.0;
    if (major.z() > 0) major = -major;  // the frame keeps majors pointing down
    // Mixing 0.7 of the major axis into the semi axis makes the pair oblique. The frame has to
    // remove that part and rescale both, or the angles would not come back.
    const Eigen::Vector3d semi = r.row(1).transpose() * 0.5 + major * 0.7;
    const AxisTriple triple{major, semi, {1, 1}};
    const LocalAnisotropy h = LocalAnisotropy::from_axes({{0, 0, 0}}, std::span(&triple, 1));
    // Half of the dip range is negative, where the major axis points up and was flipped above. The
    // angles may then differ from the wanted ones although the axes agree, which is why axes are
    // compared and not numbers.
    EXPECT_LT(axis_gap(h.angles()[0], want), 1e-12) << t;
    const auto [u, v] = lva::frame(major, semi);
    EXPECT_NEAR(u.norm(), 1.0, 1e-15);
    EXPECT_NEAR(v.norm(), 1.0, 1e-15);
    EXPECT_NEAR(u.dot(v), 0.0, 1e-14);
    // Zero is allowed because a horizontal major axis has no downward side.
    EXPECT_LE(u.z(), 0.0);
  }

  // Degenerate axes still give a finite orthonormal frame, so no field holds
  // NaN angles.
  const Eigen::Vector3d zero = Eigen::Vector3d::Zero(), up3(0, 0, 2), nan3(kNaN, 0, 0);
  // In none of these pairs do the inputs fix a plane: both are zero, they are parallel or
  // opposite, or one holds NaN. The frame must then choose directions of its own.
  const std::pair<Eigen::Vector3d, Eigen::Vector3d> degenerate[] = {
      {zero, zero}, {up3, up3}, {up3, -up3}, {nan3, up3}, {Eigen::Vector3d(1, 1, 0), Eigen::Vector3d(2, 2, 0)}};
  for (const auto& [m, s] : degenerate) {
    const auto [u, v] = lva::frame(m, s);
    EXPECT_NEAR(u.norm(), 1.0, 1e-15);
    EXPECT_NEAR(v.norm(), 1.0, 1e-15);
    EXPECT_NEAR(u.dot(v), 0.0, 1e-15);
    const AxisTriple t{m, s, {1, 1}};
    const LocalAnisotropy h = LocalAnisotropy::from_axes({{0, 0, 0}}, std::span(&t, 1));
    for (const double a : h.angles()[0]) EXPECT_TRUE(std::isfinite(a));
  }
}

// ---- lookups -------------------------------------------------------------------------------

std::vector<Point> random_points(std::size_t n, std::uint64_t seed, double size = 100.0) {
  // The box is five times flatter than it is wide: 100 by 100 by 20 at the default size.
  std::mt19937_64 g(seed);
  std::vector<Point> p(n);
  for (auto& q : p) q = {uniform(g, 0, size), uniform(g, 0, size), uniform(g, 0, size / 5)};
  return p;
}

// Locations come from seed + 1 and the entries from seed, so the two do not share one random
// sequence. The drawn ranges keep inside what make and with_scales accept, because the result is
// dereferenced unchecked.
LocalAnisotropy random_field(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  std::vector<Angles3> angles(n);
  std::vector<Ratios> ratios(n);
  std::vector<double> scales(n);
  for (std::size_t i = 0; i < n; ++i) {
    angles[i] = {uniform(g, 0, 360), uniform(g, -60, 60), uniform(g, 0, 180)};
    ratios[i] = {uniform(g, 0.1, 1), uniform(g, 0.1, 1)};
    scales[i] = uniform(g, 0.5, 2);
  }
  auto f = LocalAnisotropy::make(random_points(n, seed + 1), angles, ratios);
  return *std::move(*f).with_scales(scales);
}

TEST(LocalAnisotropy, AtTakesTheNearestEntry) {
  const LocalAnisotropy field = random_field(300, 11);
  std::vector<Point> targets = random_points(500, 12);
  targets.push_back(field.coords()[17]);  // on a location: that location's entry
  auto r = field.at(targets);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), targets.size());
  // The result carries the coordinates of the targets, not those of the entries that were found,
  // so it can serve directly as a field with one entry per target.
  EXPECT_EQ(r->coords(), targets);
  for (std::size_t t = 0; t < targets.size(); ++t) {
    // A plain scan over the whole field serves as the reference for the lookup. The strict
    // comparison keeps the lowest index on a tie, and the comma makes both assignments depend on
    // the if.
    std::size_t best = 0;
    double bd = kInf;
    for (std::size_t j = 0; j < field.size(); ++j) {
      const auto& c = field.coords()[j];
      const double d = std::hypot(c[0] - targets[t][0], c[1] - targets[t][1], c[2] - targets[t][2]);
      if (d < bd) bd = d, best = j;
    }
    EXPECT_EQ(r->angles()[t], field.angles()[best]) << t;
    EXPECT_EQ(r->ratios()[t], field.ratios()[best]) << t;
    EXPECT_EQ(r->scales()[t], field.scales()[best]) << t;
  }
  EXPECT_EQ(r->angles().back(), field.angles()[17]);

  auto none = field.at({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  const LocalAnisotropy empty;
  // An empty field is an error just when there is something to look up; with no targets it
  // succeeds.
  EXPECT_TRUE(empty.at({}));
  auto bad = empty.at(targets);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), lva::invalid());
}

TEST(LocalAnisotropy, SmoothWithinAndBelowTheSpacing) {
  // Below the spacing every location keeps its own entry, renormalised.
  const LocalAnisotropy field = random_field(60, 21);
  const LocalAnisotropy own = *field.smooth(1e-6);
  ASSERT_EQ(own.size(), field.size());
  EXPECT_EQ(own.coords(), field.coords());
  // Ratios and scales must come back exactly, while the angles may pick up rounding from being
  // turned into axes and back.
  EXPECT_EQ(own.ratios(), field.ratios());
  EXPECT_EQ(own.scales(), field.scales());
  for (std::size_t i = 0; i < field.size(); ++i)
    EXPECT_LT(axis_gap(own.angles()[i], field.angles()[i]), 1e-12) << i;

  // Two horizontal majors at azimuths 20 and 340 (axes, not vectors: 160 is
  // the same axis as 340) average to north; ratios and scales average too,
  // a ratio sum above 1 being capped.
  auto two = LocalAnisotropy::make({{0, 0, 0}, {1, 0, 0}, {100, 0, 0}},
                                   {{20, 0, 0}, {160, 0, 0}, {90, 0, 0}},
                                   {{0.4, 0.2}, {0.8, 0.4}, {1, 1}});
  ASSERT_TRUE(two);
  auto scaled = std::move(*two).with_scales({1.0, 3.0, 5.0});
  ASSERT_TRUE(scaled);
  const LocalAnisotropy s = *scaled->smooth(2.0);
  // Entries 0 and 1 lie 1 apart, within the smoothing distance of 2, and share their means: (0.4 +
  // 0.8) / 2 = 0.6, (0.2 + 0.4) / 2 = 0.3 and scale (1 + 3) / 2 = 2. Averaging the majors as plain
  // vectors would give azimuth 90 instead of 0.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_LT(axis_gap(s.angles()[i], {0, 0, 0}), 1e-12) << i;
    EXPECT_NEAR(s.ratios()[i][0], 0.6, 1e-15);
    EXPECT_NEAR(s.ratios()[i][1], 0.3, 1e-15);
    EXPECT_EQ(s.scales()[i], 2.0);
  }
  // The third location is 99 away from its nearest neighbour, so it keeps its own entry.
  EXPECT_LT(axis_gap(s.angles()[2], {90, 0, 0}), 1e-12);
  EXPECT_EQ(s.scales()[2], 5.0);
}

// ---- fields from data --------------------------------------------------------------------

TEST(LocalAnisotropy, FromPointsFindsThePrincipalAxes) {
  // A thin slab dipping 30 degrees towards the east, longest north-south.
  std::mt19937_64 g(3);
  // The rows of r are the slab's axes, so its transpose, used below, takes local coordinates to
  // world ones.
  const Eigen::Matrix3d r = core::rotation_matrix(0, 0, 30);  // rake lifts the semi axis
  std::vector<Point> pts;
  for (int i = 0; i < 400; ++i) {
    const Eigen::Vector3d local(uniform(g, -40, 40), uniform(g, -10, 10), uniform(g, -0.5, 0.5));
    const Eigen::Vector3d w = r.transpose() * local;
    pts.push_back({w.x(), w.y(), w.z()});
  }
  auto f = LocalAnisotropy::from_points(pts, 400, std::nullopt);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->size(), pts.size());
  // With k equal to the number of points each location sees the whole slab, so a sample of every
  // 37th is enough. The spread of a uniform draw is proportional to its width: the semi ratio is
  // near 10 / 40 = 0.25, and the minor one would be 0.5 / 40 = 0.0125, below the floor of 0.05.
  for (std::size_t i = 0; i < pts.size(); i += 37) {
    EXPECT_LT(axis_gap(f->angles()[i], {0, 0, 30}), 1e-3) << i;
    EXPECT_NEAR(f->ratios()[i][0], 0.25, 0.03);
    EXPECT_EQ(f->ratios()[i][1], 0.05);  // clamped
  }
  // Fixed ratios replace the measured ones; k beyond n uses every point.
  auto fixed = LocalAnisotropy::from_points(pts, 10000, Ratios{0.7, 0.3});
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->ratios()[5], (Ratios{0.7, 0.3}));
  // Both runs use the same 400 neighbours, so the angles match exactly; fixing the ratios must not
  // affect the axes.
  EXPECT_EQ(fixed->angles(), f->angles());

  // Identical points: no spread, ratios (1, 1). Collinear ones: (0.05, 0.05).
  auto same = LocalAnisotropy::from_points(std::vector<Point>(5, Point{1, 2, 3}), 3, std::nullopt);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->ratios()[0], (Ratios{1, 1}));
  const std::vector<Point> collinear = {{0, 0, 0}, {1, 1, 0}, {2, 2, 0}, {3, 3, 0}};
  auto line = LocalAnisotropy::from_points(collinear, 3, std::nullopt);
  ASSERT_TRUE(line);
  for (const Ratios& q : line->ratios()) EXPECT_EQ(q, (Ratios{0.05, 0.05}));
  const Eigen::Matrix3d lr = core::rotation_matrix(line->angles()[0][0], line->angles()[0][1], line->angles()[0][2]);
  // The absolute value is needed because the line's direction may come out either way round.
  EXPECT_NEAR(std::abs(lr.row(0).dot(Eigen::Vector3d(1, 1, 0).normalized())), 1.0, 1e-12);

  struct Case {
    std::size_t n;
    std::uint64_t k;
    std::optional<Ratios> ratios;
    const char* error;
  };
  // The first row has too few points and a good k, the second enough points and too small a k. The
  // ratio cases have both right, so the message can come from the ratios alone.
  const Case errors[] = {
      {2, 5, std::nullopt, "need at least 3 points and k >= 3"},
      {10, 2, std::nullopt, "need at least 3 points and k >= 3"},
      {10, 5, Ratios{0, 1}, "ratios must be in (0, 1]"},
      {10, 5, Ratios{1, 1.5}, "ratios must be in (0, 1]"},
  };
  for (const Case& c : errors) {
    auto e = LocalAnisotropy::from_points(std::span(pts).first(c.n), c.k, c.ratios);
    ASSERT_FALSE(e);
    EXPECT_EQ(message(e.error()), std::string("invalid parameters: ") + c.error);
  }
}

// Cells measure 2 by 3 by 1, unequal on purpose to the checks below: a gradient taken per cell and
// not per unit of length would point in another direction and fail.
core::Geometry grid(std::uint64_t nx, std::uint64_t ny, std::uint64_t nz, core::Rotation rot = {}) {
  core::Geometry g;
  g.origin = {10, 20, 0};
  g.size = {2, 3, 1};
  g.count = {nx, ny, nz};
  g.rotation = rot;
  return g;
}

TEST(LocalAnisotropy, FromGridFollowsTheLeastChange) {
  // One layer, values growing east: the major axis runs north, the minor axis
  // is vertical, and the minor ratio equals the semi ratio.
  const core::Geometry flat = grid(6, 5, 1);
  std::vector<double> v(flat.cells());
  // The values are linear in x and y, so the gradient is (1, 0.1, 0) throughout and one expected
  // direction holds for each cell.
  for (std::uint64_t c = 0; c < v.size(); ++c) v[c] = flat.centroid(c)[0] + 0.1 * flat.centroid(c)[1];
  v[0] = kNaN;  // a missing corner cell still gives a location
  auto f = LocalAnisotropy::from_grid(flat, v, 1, std::nullopt);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->size(), flat.cells());
  for (std::uint64_t c = 0; c < flat.cells(); ++c) {
    EXPECT_EQ(f->coords()[c], flat.centroid(c));
    const Eigen::Matrix3d r = core::rotation_matrix(f->angles()[c][0], f->angles()[c][1], f->angles()[c][2]);
    EXPECT_NEAR(std::abs(r(2, 2)), 1.0, 1e-9) << c;  // minor vertical
    // Least change: perpendicular to the gradient (1, 0.1, 0).
    EXPECT_NEAR(r.row(0).dot(Eigen::Vector3d(1, 0.1, 0).normalized()), 0.0, 1e-9) << c;
    // A single layer says nothing about change in the vertical, so the minor ratio repeats the
    // semi ratio.
    EXPECT_EQ(f->ratios()[c][1], f->ratios()[c][0]);
  }

  // Constant values: no gradient anywhere, ratios (1, 1); fixed ratios stay.
  const std::vector<double> same(flat.cells(), 4.0);
  auto g = LocalAnisotropy::from_grid(flat, same, 0, std::nullopt);
  ASSERT_TRUE(g);
  for (const Ratios& q : g->ratios()) EXPECT_EQ(q, (Ratios{1, 1}));
  auto h = LocalAnisotropy::from_grid(flat, v, 0, Ratios{0.5, 0.2});
  ASSERT_TRUE(h);
  for (const Ratios& q : h->ratios()) EXPECT_EQ(q, (Ratios{0.5, 0.2}));

  // A rotated 3-D grid with values changing only along its own z axis: the
  // minor axis is the grid's z axis.
  const core::Geometry solid = grid(4, 4, 4, {30, 20, 10});
  // The axes are the columns of frame(), whereas rotation_matrix holds them in its rows; the
  // comparison below therefore sets a row against a column.
  const Eigen::Matrix3d axes = solid.frame();
  std::vector<double> w(solid.cells());
  for (std::uint64_t c = 0; c < w.size(); ++c) w[c] = static_cast<double>(solid.ijk(c)[2]) * 2.0;
  auto s = LocalAnisotropy::from_grid(solid, w, 1, std::nullopt);
  ASSERT_TRUE(s);
  for (std::uint64_t c = 0; c < solid.cells(); ++c) {
    const Eigen::Matrix3d r = core::rotation_matrix(s->angles()[c][0], s->angles()[c][1], s->angles()[c][2]);
    EXPECT_NEAR(std::abs(r.row(2).dot(axes.col(2))), 1.0, 1e-9) << c;
    // Nothing changes along the major axis while the values do change along the minor one, which
    // puts the ratio at its floor of 0.05.
    EXPECT_EQ(s->ratios()[c][1], 0.05);
  }

  auto wrong = LocalAnisotropy::from_grid(flat, std::span(v).first(5), 1, std::nullopt);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(message(wrong.error()), "invalid parameters: one value per grid cell");
  auto badr = LocalAnisotropy::from_grid(flat, v, 1, Ratios{0.5, 0});
  ASSERT_FALSE(badr);
  EXPECT_EQ(message(badr.error()), "invalid parameters: ratios must be in (0, 1]");
}

TEST(LocalAnisotropy, FromTensorsRanksEigenvalues) {
  // Least change along x, most along z.
  const Eigen::Matrix3d t = Eigen::Vector3d(1, 4, 16).asDiagonal();
  const Eigen::Matrix3d zero = Eigen::Matrix3d::Zero();
  auto r = LocalAnisotropy::from_tensors(std::vector<Eigen::Matrix3d>{t, zero}, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_NEAR(std::abs((*r)[0].major.x()), 1.0, 1e-15);
  EXPECT_NEAR(std::abs((*r)[0].semi.y()), 1.0, 1e-15);
  EXPECT_NEAR((*r)[0].ratios[0], 0.5, 1e-15);
  EXPECT_NEAR((*r)[0].ratios[1], 0.25, 1e-15);
  EXPECT_EQ((*r)[1].ratios, (Ratios{1, 1}));
}

TEST(LocalAnisotropy, FromMeshNormals) {
  // Two triangles: a horizontal one near the origin and one dipping 30
  // degrees east near x = 100.
  const double c = std::cos(30 * core::kDegToRad), s = std::sin(30 * core::kDegToRad);
  const std::vector<Point> vertices = {
      {0, 0, 0}, {1, 0, 0}, {0, 1, 0},                           // wound clockwise seen from above
      {100, 0, 0}, {100, 10, 0}, {100 + 10 * c, 0, -10 * s}};    // normal points down: negated
  const std::vector<std::array<std::uint64_t, 3>> tris = {{0, 2, 1}, {3, 4, 5}};
  // The first target is 5 above the flat triangle and the second slightly below the dipping one,
  // about 100 apart, so there is no doubt which triangle is nearest.
  const std::vector<Point> targets = {{0.2, 0.2, 5}, {104, 3, -3}};
  struct Case {
    bool strike;
    Angles3 near_flat;  // want at the horizontal triangle
    Angles3 near_dip;   // want at the dipping one
  };
  // Horizontal: strike (0, 1, 0), dip vector (-1, 0, 0). Dipping: strike
  // north, dip vector turned down-dip: east at dip 30.
  const Case cases[] = {
      {false, {270, 0, 0}, {90, 30, 0}},
      {true, {0, 0, 0}, {0, 0, 30}},
  };
  for (const Case& k : cases) {
    auto f = LocalAnisotropy::from_mesh(vertices, tris, targets, k.strike, {1.0, 0.2});
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_EQ(f->size(), 2u);
    EXPECT_EQ(f->coords(), targets);
    // The strike flag selects which in-plane direction becomes the major axis. With strike as
    // major, north, the 30 degrees of dip show up as rake; with the dip vector as major they show
    // up as dip.
    EXPECT_LT(axis_gap(f->angles()[0], k.near_flat), 1e-12) << k.strike;
    EXPECT_LT(axis_gap(f->angles()[1], k.near_dip), 1e-12) << k.strike;
    EXPECT_EQ(f->ratios()[1], (Ratios{1.0, 0.2}));
    // The normal is the minor axis.
    const Eigen::Matrix3d r = core::rotation_matrix(f->angles()[1][0], f->angles()[1][1], f->angles()[1][2]);
    // The second triangle's edges give a cross product along (-s, 0, -c), which points down;
    // negated it is (s, 0, c), the upward normal used here.
    EXPECT_NEAR(std::abs(r.row(2).dot(Eigen::Vector3d(s, 0, c))), 1.0, 1e-12);
  }
  // With strike false the major axis of a horizontal triangle points west.
  auto west = LocalAnisotropy::from_mesh(vertices, tris, targets, false, {1.0, 0.2});
  // axis_gap ignores signs and cannot tell west from east, so the azimuth itself is checked here.
  EXPECT_NEAR(west->angles()[0][0], 270.0, 1e-9);
  EXPECT_NEAR(west->angles()[0][1], 0.0, 1e-12);

  auto none = LocalAnisotropy::from_mesh(vertices, tris, {}, false, {1.0, 0.2});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  struct Bad {
    std::vector<std::array<std::uint64_t, 3>> tris;
    Ratios ratios;
    const char* error;
  };
  // There are six vertices, so 6 is the first index out of range. It sits in the second triangle,
  // which shows that checking does not stop after the first.
  const Bad bads[] = {
      {{}, {1, 0.2}, "mesh has no triangles"},
      {{{0, 1, 2}, {3, 4, 6}}, {1, 0.2}, "triangle index outside the vertices"},
      {{{0, 1, 2}}, {1, 0}, "ratios must be in (0, 1]"},
  };
  for (const Bad& b : bads) {
    auto e = LocalAnisotropy::from_mesh(vertices, b.tris, targets, false, b.ratios);
    ASSERT_FALSE(e);
    EXPECT_EQ(message(e.error()), std::string("invalid parameters: ") + b.error);
  }
}

// ---- estimation with a field -------------------------------------------------------------

std::optional<Estimate> ordinary(const Point& t, std::span<const Sample> s, const variogram::Variogram& v) {
  // Adapts krige to the callback of the local estimators: a system that cannot be solved leaves
  // the target without an estimate instead of ending the whole run.
  auto r = krige(Kind::ordinary(), t, s, v);
  if (!r) return std::nullopt;
  return *r;
}

// A constant field reproduces kriging with the same global anisotropy, also
// with the ellipsoid stretched by a scale and with octant quotas.
TEST(LocalEstimation, ConstantFieldMatchesGlobalAnisotropy) {
  const std::vector<Sample> samples = scattered(400, 5);
  const std::vector<Point> targets = random_points(150, 6);
  struct Case {
    double scale;
    bool octant;
  };
  for (const Case c : {Case{1.0, false}, Case{2.0, false}, Case{1.0, true}, Case{0.5, true}}) {
    Search s = search(3, 12, 40);
    if (c.octant) {
      s.octant = true;
      s.max_per_octant = 3;
    }
    const variogram::Variogram base = testing::nested_aniso();
    const LocalAnisotropy field = constant(targets, {30, 10, 5}, {0.6, 0.3}, c.scale);
    auto local = lva::estimate_many_local(targets, std::nullopt, field, samples, s, base, ordinary);
    ASSERT_TRUE(local);

    // The global ellipsoid repeats the field's entry, with ranges scale, 0.6 * scale and 0.3 *
    // scale. It goes into both the variogram and the search tree, since a local entry turns the
    // search as well as the model.
    const variogram::Variogram global = base.with_anisotropy(
        *variogram::Anisotropy::make({30, 10, 5, c.scale, c.scale * 0.6, c.scale * 0.3}));
    const SearchTree tree(samples, s, global.anisotropy());
    auto want = estimate_many(tree, targets, std::nullopt, samples,
                              [&](const Point& t, std::span<const Sample> n) {
                                return krige(Kind::ordinary(), t, n, global);
                              });
    ASSERT_TRUE(want);
    std::size_t estimated = 0;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      ASSERT_EQ((*local)[i].has_value(), (*want)[i].has_value()) << i;
      if (!(*want)[i]) continue;
      ++estimated;
      // Equality is exact: both ways must select the same samples in the same order and do the
      // same arithmetic, as another order could change the last bits of the sums.
      EXPECT_EQ((*local)[i]->value, (*want)[i]->value) << i;
      EXPECT_EQ((*local)[i]->variance, (*want)[i]->variance) << i;
      EXPECT_EQ((*local)[i]->weights, (*want)[i]->weights) << i;
    }
    // Guards against an empty success, in which both ways agree because they estimate almost
    // nothing.
    EXPECT_GT(estimated, targets.size() / 2) << c.scale;
  }
}

// The field turns the ellipsoid per target: targets of a field whose
// orientation differs from place to place get the estimate of their own
// global anisotropy.
TEST(LocalEstimation, EachTargetUsesItsOwnEntry) {
  const std::vector<Sample> samples = scattered(300, 15);
  const std::vector<Point> targets = random_points(60, 16);
  // The lookup turns 60 scattered entries into one entry per target, which is the form
  // estimate_many_local asks for.
  const LocalAnisotropy field = *random_field(60, 17).at(targets);
  const variogram::Variogram base = testing::spherical(1.0, 50.0, 0.1);
  const Search s = search(2, 10, 30);
  auto local = lva::estimate_many_local(targets, std::nullopt, field, samples, s, base, ordinary);
  ASSERT_TRUE(local);
  std::size_t seen = 0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const variogram::Variogram own = base.with_anisotropy(field.anisotropy(i));
    // A new tree for each target is slow, but it makes a reference that shares no state between
    // targets.
    const SearchTree tree(samples, s, own.anisotropy());
    auto want = tree.neighbors(targets[i]);
    ASSERT_EQ(want.has_value(), (*local)[i].has_value()) << i;
    if (!want) continue;
    ++seen;
    auto r = krige(Kind::ordinary(), targets[i], tree.take(targets[i], nullptr, *want, samples), own);
    ASSERT_TRUE(r);
    EXPECT_NEAR((*local)[i]->value, r->value, 1e-12) << i;
    EXPECT_NEAR((*local)[i]->variance, r->variance, 1e-12) << i;
  }
  EXPECT_GT(seen, 10u);
}

TEST(LocalEstimation, ChecksAndPasses) {
  const std::vector<Sample> samples = scattered(200, 25);
  std::vector<Point> targets = random_points(40, 26);
  targets.push_back({500, 500, 500});  // far from every sample
  const variogram::Variogram base = testing::spherical(1.0, 40.0);
  const LocalAnisotropy field = constant({{50, 50, 10}}, {45, 0, 0}, {0.5, 0.5});

  // Three entries are passed for 41 targets. The count has to match exactly, as nothing is looked
  // up by location at this point.
  auto short_field = lva::estimate_many_local(targets, std::nullopt, *field.at(std::span(targets).first(3)),
                                              samples, search(1, 8, 30), base, ordinary);
  ASSERT_FALSE(short_field);
  EXPECT_EQ(message(short_field.error()), "invalid parameters: one local anisotropy per target");
  const std::vector<std::uint32_t> codes(3, 0);
  auto short_codes = lva::estimate_many_local(targets, std::span<const std::uint32_t>(codes),
                                              *field.at(targets), samples, search(1, 8, 30), base, ordinary);
  ASSERT_FALSE(short_codes);

  // The far target fails the first pass and is estimated by the second,
  // whose radius reaches it.
  const std::vector<Search> passes = {search(1, 8, 30), search(1, 8, 2000)};
  // by_pass hands over the indices still without an estimate, and the estimator works on those
  // alone. The field passed here is the one with a single location, not one looked up at the
  // targets as in the calls above.
  auto run = by_pass(targets.size(), passes, [&](const Search& s, std::span<const std::size_t> remaining) {
    return lva::estimate_local_at(samples, s, field, base, targets, std::nullopt, remaining, ordinary);
  });
  ASSERT_TRUE(run);
  // Writing i + 1 < size leaves out the far target, which is last and is checked on its own below.
  for (std::size_t i = 0; i + 1 < targets.size(); ++i) {
    ASSERT_TRUE((*run)[i]) << i;
    EXPECT_EQ((*run)[i]->pass, 0u) << i;
  }
  ASSERT_TRUE(run->back());
  EXPECT_EQ(run->back()->pass, 1u);

  // local_neighbors agrees with the loop's selection.
  const LocalAnisotropy at_targets = *field.at(targets);
  auto tree = lva::local_tree(targets, at_targets, samples, search(1, 8, 30));
  ASSERT_TRUE(tree);
  auto sel = lva::local_neighbors(*tree, at_targets, 0, targets[0], std::nullopt);
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->anisotropy, at_targets.anisotropy(0));
  // Within a radius of 30 the far target has no samples, and an empty result says so. This matches
  // its failure in the first pass.
  EXPECT_FALSE(lva::local_neighbors(*tree, at_targets, targets.size() - 1, targets.back(), std::nullopt));
}

TEST(LocalEstimation, ResultsDoNotDependOnThreads) {
  const std::vector<Sample> samples = scattered(500, 35);
  const std::vector<Point> targets = random_points(400, 36);
  const LocalAnisotropy source = random_field(80, 37);
  const variogram::Variogram base = testing::nested_aniso();
  Search s = search(4, 16, 35);
  s.octant = true;
  s.max_per_octant = 4;
  // The lookup, the estimation and the smoothing all run inside the lambda, so that each of them
  // comes under the thread limit set by the caller.
  auto run = [&] {
    const LocalAnisotropy field = *source.at(targets);
    auto r = lva::estimate_many_local(targets, std::nullopt, field, samples, s, base, ordinary);
    EXPECT_TRUE(r);
    std::vector<double> out;
    // NaN marks a target without an estimate. It is not equal to itself, so the comparison below
    // needs a branch of its own for it.
    for (const auto& e : *r) out.push_back(e ? e->value : kNaN);
    return std::make_pair(out, *source.smooth(20.0));
  };
  std::pair<std::vector<double>, LocalAnisotropy> one, eight;
  {
    // The braces end this limit before the next one is set, so the two do not overlap.
    parallel::ThreadLimit limit(1);
    one = run();
  }
  {
    parallel::ThreadLimit limit(8);
    eight = run();
  }
  ASSERT_EQ(one.first.size(), eight.first.size());
  for (std::size_t i = 0; i < one.first.size(); ++i) {
    if (std::isnan(one.first[i])) {
      EXPECT_TRUE(std::isnan(eight.first[i]));
    } else {
      // No tolerance is given: neither the choice among neighbours nor the order of summation may
      // depend on how the work is split.
      EXPECT_EQ(one.first[i], eight.first[i]) << i;
    }
  }
  EXPECT_EQ(one.second, eight.second);
}

}  // namespace
}  // namespace gralven::estimation
