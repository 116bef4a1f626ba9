/*
 * Checks the implicit modelling chain from input rows to surface. Value and derivative rows
 * collected in a ConstraintSet are fitted by a dense RBF, a patchwise RBF or Hermite kriging, and
 * the fitted field is asked for values and gradients at the same rows. Separate tests build
 * ScalarGrids by hand, without a fit, and run marching tetrahedra over them. Failures come back as
 * result objects, so a test checks a result before dereferencing it or compares its error text
 * exactly. Points and expected numbers come from closed formulas, which keeps runs repeatable
 * without a random generator.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gralven/modeling/aniso.h"
#include "gralven/modeling/constraint.h"
#include "gralven/modeling/grid.h"
#include "gralven/modeling/hermite.h"
#include "gralven/modeling/implicit.h"
#include "gralven/modeling/isosurface.h"
#include "gralven/modeling/partition.h"
#include "gralven/modeling/rbf.h"
#include "gralven/modeling/rbf_internal.h"

namespace gralven::modeling {
namespace {

// Serves as bad input. It compares unequal even to itself, so the tests look for the error it
// causes and never compare against it.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(ImplicitConstraints, PlanesLineationsAndDerivatives) {
  ConstraintSet set;
  // The direction is scaled to unit length but the value is not: (0, 0, 2) is stored as (0, 0, 1)
  // and 3.0 stays 3.0 rather than becoming 1.5.
  ASSERT_TRUE(set.push_derivative({0, 0, 0}, {0, 0, 2}, 3.0));
  EXPECT_EQ(set.derivatives()[0].direction, (Vec3{0, 0, 1}));
  EXPECT_EQ(set.derivatives()[0].value, 3.0);
  EXPECT_EQ(set.push_derivative({0, 0, 0}, {0, 0, 0}, 1.0).error().message(),
            "invalid parameter: direction vector has zero length");
  // Both arguments are bad here and the value's message comes back, which pins the order of the
  // checks: value first, then direction.
  EXPECT_EQ(set.push_derivative({0, 0, 0}, {0, 0, 0}, kNan).error().message(),
            "invalid parameter: derivative value must be finite");

  // Dip 0: horizontal dip and strike rows; the normal is up.
  ConstraintSet flat;
  // Tangent mode adds two rows, dip first and strike second. Azimuths run clockwise from +y, so a
  // dip direction of 30 gives (sin 30, cos 30). The strike row lies 90 degrees further, at azimuth
  // 120, which is (cos 30, -sin 30).
  ASSERT_TRUE(flat.push_plane({0, 0, 0}, PlaneMode::Tangent, 0.0, 30.0, 0.0));
  ASSERT_EQ(flat.derivatives().size(), 2u);
  const double t = 30.0 * kDegree;
  EXPECT_NEAR(flat.derivatives()[0].direction[0], std::sin(t), 1e-15);
  EXPECT_NEAR(flat.derivatives()[0].direction[1], std::cos(t), 1e-15);
  // -0.0 == 0.0 holds for doubles, so this accepts either sign of zero.
  EXPECT_EQ(flat.derivatives()[0].direction[2], -0.0);
  EXPECT_NEAR(flat.derivatives()[1].direction[0], std::cos(t), 1e-15);
  EXPECT_NEAR(flat.derivatives()[1].direction[1], -std::sin(t), 1e-15);
  // A dip of -0.0 passes the lower limit of 0, and a dip direction beyond 360 is accepted because
  // it only has to be finite. The exact comparison works since the horizontal parts vanish at dip
  // 0.
  EXPECT_EQ(*(Plane{-0.0, 400.0}.normal()), (Vec3{0, 0, 1}));

  // Dip 90: the dip row points straight down; the normal is horizontal.
  ConstraintSet steep;
  // Both mode puts the normal row first, carrying the gradient magnitude 2, and the two tangent
  // rows after it. The indices below depend on that order.
  ASSERT_TRUE(steep.push_plane({0, 0, 0}, PlaneMode::Both, 90.0, 0.0, 2.0));
  ASSERT_EQ(steep.derivatives().size(), 3u);
  EXPECT_EQ(steep.derivatives()[0].value, 2.0);
  EXPECT_NEAR(steep.derivatives()[0].direction[1], 1.0, 1e-15);
  EXPECT_NEAR(steep.derivatives()[1].direction[2], -1.0, 1e-15);
  // The magnitude is checked only where a normal row is asked for: the same 0.0 was accepted in
  // Tangent mode above, whose rows ask for a zero slope anyway.
  EXPECT_EQ(steep.push_plane({0, 0, 0}, PlaneMode::Normal, 10.0, 0.0, 0.0).error().message(),
            "invalid parameter: a normal constraint needs a non-zero, finite gradient magnitude");

  // 90.0000001 shows that the upper limit has no tolerance. NaN must fail too, although each
  // ordered comparison with it is false.
  for (double dip : {90.0000001, -1.0, kNan, double(INFINITY)}) {
    ConstraintSet s;
    auto r = s.push_plane({0, 0, 0}, PlaneMode::Tangent, dip, 0.0, 0.0);
    ASSERT_FALSE(r);
    // rfind with start position 0 can match only at the beginning, so a result of 0 means "starts
    // with". The number that ends the message is left out as it differs from case to case.
    EXPECT_EQ(r.error().detail().rfind("dip must be between 0 and 90 degrees, got ", 0), 0u);
    // A refused push must leave the set as it was, without the first of the two rows added before
    // the failure.
    EXPECT_TRUE(s.derivatives().empty());
  }
  EXPECT_EQ((Plane{95.0, 0.0}.normal().error().detail()), "dip must be between 0 and 90 degrees, got 95");
  EXPECT_EQ((Plane{10.0, kNan}.normal().error().detail()), "dip direction must be a finite angle");
  EXPECT_EQ((Lineation{-1.0, 0.0}.direction().error().detail()),
            "plunge must be between 0 and 90 degrees, got -1");
  // A lineation points along its plunge, so 90 degrees gives straight down, -z, the opposite sense
  // to the upward normal of a flat plane.
  const Vec3 down = *(Lineation{90.0, 0.0}.direction());
  EXPECT_NEAR(down[2], -1.0, 1e-15);
}

// The push functions take some input that cannot be fitted; validate reports it later, for the set
// as a whole.
TEST(ImplicitConstraints, Validate) {
  ConstraintSet empty;
  EXPECT_EQ(empty.validate().error().message(), "insufficient data: no constraints");
  ConstraintSet planes;
  // Three tangent planes give two rows each, hence the 6 in the message. Derivatives fix a field
  // only up to an added constant, so without a value row its level stays open.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(planes.push_plane({0, 0, 0}, PlaneMode::Tangent, 10, 20, 0));
  EXPECT_EQ(planes.validate().error().detail().rfind("6 structural constraints but no sample", 0), 0u);
  ConstraintSet nan;
  // No result is looked at here: the NaN gets into the set and validate is the place that reports
  // it.
  nan.push_sample({0, 0, 0}, kNan);
  EXPECT_EQ(nan.validate().error().detail(), "a value constraint has a non-finite coordinate or value");
  ConstraintSet bad_derivative;
  bad_derivative.push_boundary({0, 0, 0}, 0.0);
  // The push succeeds although the point holds a NaN, since it checks the angles and not the
  // coordinates. The boundary point added before it gets validate past the demand for a value row.
  ASSERT_TRUE(bad_derivative.push_lineation({kNan, 0, 0}, 10, 10));
  EXPECT_EQ(bad_derivative.validate().error().detail(),
            "a derivative constraint has a non-finite coordinate");
}

TEST(ImplicitConstraints, RowsThatAllAskForZero) {
  // Boundary points on a sphere: every row asks for a field of 0.
  ConstraintSet zero;
  for (int i = 0; i < 40; ++i) {
    // z steps evenly from 0.975 at i = 0 to -0.975 at i = 39. It never reaches a pole, so the
    // root's argument stays positive and r does not drop to 0.
    const double a = i * 2.399963229728653, z = 1.0 - (i + 0.5) / 20.0, r = std::sqrt(1.0 - z * z);
    zero.push_boundary({100.0 * r * std::cos(a), 100.0 * r * std::sin(a), 100.0 * z}, 0.0);
  }
  // Adds two tangent rows that ask for a zero slope, so the whole right-hand side is still 0 and
  // the count in the message becomes 40 and 2.
  ASSERT_TRUE(zero.push_plane({0, 0, 100}, PlaneMode::Tangent, 0.0, 0.0, 0.0));
  EXPECT_EQ(zero.check_nonzero().error().detail().rfind(
                "40 boundary points and 2 structural constraints all ask for a field of 0", 0),
            0u);
  RbfOptions options;
  options.kernel = Kernel::Triharmonic;
  // Patch 0 selects the dense fit and 10 the patchwise one. Both routes must refuse with the same
  // error kind instead of returning a field that is 0 everywhere.
  for (std::optional<std::uint64_t> patch : {std::optional<std::uint64_t>(0), std::optional<std::uint64_t>(10)}) {
    options.patch = patch;
    const auto field = RbfField::fit(zero, options);
    ASSERT_FALSE(field);
    EXPECT_EQ(field.error().kind(), ModelError::InsufficientData);
  }
  // Calling the patchwise engine directly must not get round the refusal.
  ASSERT_FALSE(PartitionRbf::fit(zero, options, 10));
  // The same cubic model is accepted for the `normal` set at the end of this test, so the refusal
  // below is due to the zero rows and not to the model.
  auto cubic = variogram::Variogram::single(variogram::ModelKind::Cubic, 1.0, 300.0);
  ASSERT_TRUE(cubic);
  EXPECT_FALSE(HermiteKriging::make(zero, *cubic, KrigingOptions{}));
  // A local system of a larger set may ask for zero alone: the dense engine
  // that fits one takes it, and gives the zero field.
  options.patch.reset();
  const auto local = Rbf::fit_constraints(zero, options);
  ASSERT_TRUE(local) << local.error().text();
  // Exact equality is intended, at a point off the data: a zero right-hand side solves to zero
  // weights, and these sum to exactly 0.
  EXPECT_EQ(local->value({10.0, 20.0, 30.0}), 0.0);
  // A derivative row valued by a gradient magnitude asks for a non-zero
  // slope: the field rises through the sphere's top.
  ConstraintSet normal = zero;
  // The copy keeps the 42 zero rows and adds one with value 1. A single non-zero row is enough for
  // check_nonzero to pass.
  ASSERT_TRUE(normal.push_plane({0, 0, 100}, PlaneMode::Normal, 0.0, 0.0, 1.0));
  EXPECT_TRUE(normal.check_nonzero());
  const auto rising = RbfField::fit(normal, options);
  ASSERT_TRUE(rising) << rising.error().text();
  // Dip 0 makes the normal row point up, so the z component of the gradient must return the
  // magnitude 1.
  EXPECT_NEAR(rising->gradient({0, 0, 100})[2], 1.0, 1e-6);
  EXPECT_TRUE(HermiteKriging::make(normal, *cubic, KrigingOptions{}));
}

TEST(ImplicitAniso, MapsOntoTheRangedAxes) {
  // Three angles come first, then three ranges, one for each rotated axis.
  const auto t = AnisoTransform::make({0, 0, 0, 1.0, 0.5, 0.25});
  ASSERT_TRUE(t);
  // With zero angles each coordinate is divided by its range: 1/1, 1/0.5 and 1/0.25. The second
  // axis points towards -y, hence -2. Powers of two divide exactly, so no tolerance is needed.
  EXPECT_EQ(t->apply({1, 1, 1}), (std::array<double, 3>{1, -2, 4}));
  EXPECT_EQ(AnisoTransform::make({0, 0, 0, 1, 0, 1}).error().message(),
            "invalid parameter: invalid anisotropy: all ranges must be positive");
}

TEST(ImplicitDecimate, EvenlySpaced) {
  std::vector<int> items{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // The step is 10/4 = 2.5 and positions are rounded down: 0, 2.5, 5 and 7.5 pick items 0, 2, 5
  // and 7. The last item is not guaranteed to be kept.
  EXPECT_EQ(decimate<int>(items, 4), (std::vector<int>{0, 2, 5, 7}));
  // A limit of 0 means no limit, not an empty result. Limits at or above the size also return the
  // items unchanged.
  EXPECT_EQ(decimate<int>(items, 0), items);
  EXPECT_EQ(decimate<int>(items, 10), items);
  EXPECT_EQ(decimate<int>(items, 11), items);
}

TEST(ImplicitPartition, PatchSizeAndWeights) {
  ConstraintSet set;
  // x and y stay within 10 of the axis while z climbs from 0 to 29.5, so the 60 samples form a
  // column that needs several patches of 10.
  for (int i = 0; i < 60; ++i)
    set.push_sample({std::cos(i * 1.3) * 10, std::sin(i * 0.7) * 10, i * 0.5}, std::sin(i * 0.3));
  RbfOptions options;
  EXPECT_EQ(PartitionRbf::fit(set, options, 5).error().message(),
            "invalid parameter: patch must be 0 (dense) or at least 10, got 5");
  auto part = PartitionRbf::fit(set, options, 10);
  ASSERT_TRUE(part);
  EXPECT_GT(part->patches(), 1u);
  // The last point lies far outside the column, where a plain lookup of patches by position would
  // find none; weights must still return at least one.
  for (const Vec3& p : {Vec3{0, 0, 0}, Vec3{5, -3, 20}, Vec3{1e6, -1e6, 1e6}}) {
    const std::vector<PatchWeight> w = part->weights(p);
    ASSERT_FALSE(w.empty());
    // Strictly ascending patch numbers also rule out a patch being listed twice.
    for (std::size_t k = 1; k < w.size(); ++k) EXPECT_LT(w[k - 1].patch, w[k].patch);
    // Patches without influence at the point must be left out, not returned with weight 0.
    for (const PatchWeight& x : w) EXPECT_GT(x.weight, 0.0);
  }
  // Far outside the data, every coordinate is clamped: no weight gradient.
  for (const PatchWeight& x : part->weights({1e6, -1e6, 1e6}))
    EXPECT_EQ(x.gradient, (Vec3{0, 0, 0}));
  // The blend itself has to honour the samples, not just the local fit of each patch.
  for (std::size_t i = 0; i < set.values().size(); ++i)
    EXPECT_NEAR(part->value(set.values()[i].point), set.values()[i].value, 1e-9);
}

// DriftSpan tells how many independent axes the points and directions cover: 0 for a point, 1 for
// a line, 2 for a plane, 3 for space. A linear drift can be solved for only along those axes.
TEST(ImplicitRbf, DriftSpanCountsResolvedAxes) {
  struct Case {
    const char* name;
    std::vector<Vec3> points;
    std::vector<Vec3> directions;
    int rank;
  };
  std::vector<Vec3> hole, bent, two_holes;
  for (int i = 0; i < 200; ++i) {
    // s runs from 0 to 298.5 along the hole. The straight one has constant steps and so covers one
    // axis; the quadratic y term of the bent one opens a second.
    const double s = i * 1.5;
    hole.push_back({1000.0 + 0.3 * s, 2000.0 - 0.2 * s, 300.0 - 0.93 * s});
    // 10 m of sag over 300 m: far above the tolerance.
    bent.push_back({1000.0 + 0.3 * s, 2000.0 + 1e-4 * s * s, 300.0 - 0.93 * s});
    two_holes.push_back({1000.0, 2000.0, 300.0 - s});
    two_holes.push_back({1400.0, 2000.0, 300.0 - s});
  }
  // An orientation raises the rank only if it leaves the span so far: (1, 0, 0) crosses the
  // inclined hole and gives 2, while (0.3, -0.2, -0.93) repeats the hole's own direction and
  // leaves 1.
  const std::vector<Case> cases{
      {"one point", {{1, 2, 3}}, {}, 0},
      {"straight inclined hole", hole, {}, 1},
      {"bent hole", bent, {}, 2},
      {"two vertical holes", two_holes, {}, 2},
      {"straight hole and one orientation across it", hole, {{1, 0, 0}}, 2},
      {"straight hole and two orientations", hole, {{1, 0, 0}, {0, 0, 1}}, 3},
      {"orientation along the hole", hole, {{0.3, -0.2, -0.93}}, 1},
  };
  for (const Case& c : cases) {
    detail::DriftSpan span(c.points.front());
    // The first point is added again after being passed to the constructor. A repeat must not
    // count as an axis, as the single-point case with rank 0 shows.
    for (const Vec3& p : c.points) span.add_point(p);
    for (const Vec3& u : c.directions) span.add_direction(u, 100.0);
    EXPECT_EQ(span.rank(detail::kDriftSlight), c.rank) << c.name;
  }
  // A third hole off the plane of two resolves the last axis.
  detail::DriftSpan span(two_holes.front());
  for (const Vec3& p : two_holes) span.add_point(p);
  // The two holes lie in the plane y = 2000. This point is 300 away from it, and one such point is
  // enough for rank 3.
  span.add_point({1200.0, 2300.0, 250.0});
  EXPECT_EQ(span.rank(detail::kDriftSlight), 3);
}

TEST(ImplicitRbf, DriftAlongTheAxesTheRowsResolve) {
  // One straight hole leaves a linear drift across it free: refused, unless
  // the drift runs along the hole only.
  const Vec3 along{0.3, -0.2, -0.93};
  ConstraintSet hole;
  // 40 points on one line, with s from 0 to 58.5, so the rank is 1 and two of the three drift
  // slopes have no data.
  for (int i = 0; i < 40; ++i) {
    const double s = i * 1.5;
    hole.push_sample({1000.0 + along[0] * s, 2000.0 + along[1] * s, 300.0 + along[2] * s},
                     std::sin(s / 10.0));
  }
  RbfOptions options;
  options.kernel = Kernel::Triharmonic;
  EXPECT_FALSE(Rbf::fit_constraints(hole, options));
  // Limits the drift to the axes the rows cover, so the system that was just refused can be solved
  // without new data.
  options.resolved_drift = true;
  const auto fitted = Rbf::fit_constraints(hole, options);
  ASSERT_TRUE(fitted) << fitted.error().text();
  for (const ValueConstraint& v : hole.values()) EXPECT_NEAR(fitted->value(v.point), v.value, 1e-9);
  // Without a drift across the hole, the field is the same on both sides.
  const Vec3 mid{1000.0 + along[0] * 30.0, 2000.0 + along[1] * 30.0, 300.0 + along[2] * 30.0};
  // The dot product with `along` is 0.3·1.0 - 0.2·1.5 = 0, so the two test points are mirror
  // images about the hole.
  const Vec3 across{0.2 * 5.0, 0.3 * 5.0, 0.0};  // perpendicular to `along`
  // Mirrored points are equally far from each sample, so the radial part gives them equal values.
  // A leftover drift slope across the hole would show up as a difference.
  EXPECT_NEAR(fitted->value({mid[0] + across[0], mid[1] + across[1], mid[2]}),
              fitted->value({mid[0] - across[0], mid[1] - across[1], mid[2]}), 1e-9);

  // Rows that resolve every axis: the same field either way.
  ConstraintSet spread;
  for (int i = 0; i < 60; ++i)
    spread.push_sample({std::cos(i * 1.3) * 10, std::sin(i * 0.7) * 10, i * 0.5},
                       std::sin(i * 0.3));
  options.resolved_drift = false;
  // Serves as the reference for the spread samples. With rank 3, resolved_drift has nothing to
  // remove and may not change the field.
  const auto full = Rbf::fit_constraints(spread, options);
  options.resolved_drift = true;
  const auto resolved = Rbf::fit_constraints(spread, options);
  ASSERT_TRUE(full && resolved);
  // (40, 40, 60) lies well outside the samples, where the field can grow large, so the tolerance
  // scales with its size and 1 covers values near 0.
  for (const Vec3& p : {Vec3{0, 0, 0}, Vec3{5, -3, 20}, Vec3{40, 40, 60}})
    EXPECT_NEAR(resolved->value(p), full->value(p), 1e-9 * (1.0 + std::abs(full->value(p))));
}

// Samples around a station where a plane and a lineation along its strike
// were measured: the lineation repeats one of the plane's rows.
ConstraintSet repeated_orientation() {
  ConstraintSet set;
  for (int i = 0; i < 30; ++i) {
    // fmod keeps the fractional part, in [0, 1), so each coordinate falls in [350, 650); i = 0
    // gives 350 three times. The different multipliers keep the points off a common line or plane.
    const Vec3 p{500.0 + 300.0 * (std::fmod(i * 0.6180339887498949, 1.0) - 0.5),
                 500.0 + 300.0 * (std::fmod(i * 0.7548776662466927, 1.0) - 0.5),
                 500.0 + 300.0 * (std::fmod(i * 0.5698402909980532, 1.0) - 0.5)};
    set.push_sample(p, std::sin(p[0] / 200.0) + p[2] / 500.0);
  }
  const Vec3 station{510.0, 495.0, 503.0};
  // A dip direction of 130 gives a strike row at azimuth 220, and the lineation below has azimuth
  // 40. The two rows are exact opposites at one point, hence linearly dependent. EXPECT is used
  // because gtest's ASSERT macros cannot return from a function with a return value.
  EXPECT_TRUE(set.push_plane(station, PlaneMode::Tangent, 60.0, 130.0, 0.0));
  EXPECT_TRUE(set.push_lineation(station, 0.0, 40.0));
  return set;
}

TEST(ImplicitRbf, RepeatedOrientationIsRefusedUntilRegularised) {
  const ConstraintSet set = repeated_orientation();
  RbfOptions options;
  options.kernel = Kernel::Triharmonic;
  // With two dependent rows and no ridge the matrix is singular, and the fit must say so instead
  // of returning weights ruled by rounding.
  const auto refused = Rbf::fit_constraints(set, options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "singular system: RBF system not invertible");
  // Comparing with npos is a "contains" test: the advice must be in the note, whatever the wording
  // around it.
  EXPECT_NE(refused.error().note().find("drop the repeat"), std::string::npos) << refused.error().note();
  // A gradient ridge makes the system sound: samples are honoured, the
  // orientation rows approximately.
  options.gradient_nugget = 1e-6;
  const auto fitted = Rbf::fit_constraints(set, options);
  ASSERT_TRUE(fitted) << fitted.error().message() << " " << fitted.error().note();
  // The ridge acts on derivative rows alone, so samples keep the tight 1e-9 while the orientation
  // rows below are allowed 1e-4.
  for (const ValueConstraint& v : set.values()) EXPECT_NEAR(fitted->value(v.point), v.value, 1e-9);
  const Vec3 g = fitted->gradient({510.0, 495.0, 503.0});
  // Each of the three rows asks for slope 0, so the gradient at the station must be perpendicular
  // to each direction.
  for (const DerivativeConstraint& d : set.derivatives())
    EXPECT_NEAR(g[0] * d.direction[0] + g[1] * d.direction[1] + g[2] * d.direction[2], 0.0, 1e-4);
  // A ridge already given that does not suffice is to be raised.
  options.gradient_nugget = 1e-30;
  // 1e-30 is too small to part the repeated rows, so the system is still refused. The advice
  // changes because a ridge is already set.
  const auto still = Rbf::fit_constraints(set, options);
  ASSERT_FALSE(still);
  EXPECT_NE(still.error().note().find("a larger gradient_nugget"), std::string::npos) << still.error().note();
}

TEST(ImplicitKriging, TolerancesAndCoincidentDerivatives) {
  auto v = variogram::Variogram::single(variogram::ModelKind::Cubic, 2.0, 50.0);
  ASSERT_TRUE(v);
  ConstraintSet set;
  // Eight samples whose values rise by 0.3 each. They are pushed before the boundary point, so
  // values()[0] to values()[7] are the samples in the exactness check below.
  for (int i = 0; i < 8; ++i) set.push_sample({i * 7.0, (i % 3) * 11.0, (i % 2) * 13.0}, i * 0.3);
  set.push_boundary({20.0, 5.0, 5.0}, 0.0);
  ASSERT_TRUE(set.push_derivative({10, 10, 10}, {1, 0, 0}, 0.2));
  // Shares its point with the row above, so the system holds a covariance of two derivatives at
  // distance 0. The direction is scaled to (0, 1, 1)/√2, which is why the check divides g[1] +
  // g[2] by √2.
  ASSERT_TRUE(set.push_derivative({10, 10, 10}, {0, 1, 1}, -0.1));
  KrigingOptions options;
  options.boundary_tolerance = 0.5;
  auto k = HermiteKriging::make(set, *v, options);
  ASSERT_TRUE(k);
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(k->value(set.values()[i].point), i * 0.3, 1e-9);
  // The tolerance of 0.5 loosens the boundary row alone: the samples and both derivatives are
  // still met to 1e-9.
  EXPECT_GT(std::abs(k->value({20.0, 5.0, 5.0})), 1e-6);  // boundary no longer exact
  const Vec3 g = k->gradient({10, 10, 10});
  EXPECT_NEAR(g[0], 0.2, 1e-9);
  EXPECT_NEAR((g[1] + g[2]) / std::sqrt(2.0), -0.1, 1e-9);
  // The covariance of two derivatives at one point: -C''(0) times their dot product.
  const Eigen::Matrix3d h = cov_hessian(*v, Eigen::Vector3d::Zero(), 0.0);
  // A Hessian of a radial function contains C'(r)/r, which is 0/0 at r = 0, so the limit C''(0)
  // must be used on the diagonal. The off-diagonal 0 leaves perpendicular derivatives at one point
  // uncorrelated.
  EXPECT_EQ(h(0, 0), v->cov_d2(0.0));
  EXPECT_EQ(h(0, 1), 0.0);
  // The boundary tolerance is still a valid 0.5, so the negative nugget alone triggers the shared
  // message.
  options.gradient_nugget = -1.0;
  EXPECT_EQ(HermiteKriging::make(set, *v, options).error().message(),
            "invalid parameter: boundary tolerance and gradient nugget must not be negative");
}

TEST(ImplicitGrid, Checks) {
  // Each call breaks a single rule: 4 values do fit 1·2·2 nodes and 8 fit 2·2·2, so the message
  // cannot stem from the value count until the third call.
  EXPECT_EQ(ScalarGrid::make({0, 0, 0}, {1, 1, 1}, {1, 2, 2}, std::vector<double>(4)).error().detail(),
            "grid needs at least 2 nodes on every axis");
  EXPECT_EQ(ScalarGrid::make({0, 0, 0}, {1, 0, 1}, {2, 2, 2}, std::vector<double>(8)).error().detail(),
            "grid spacing must be positive");
  EXPECT_EQ(ScalarGrid::make({0, 0, 0}, {1, 1, 1}, {2, 2, 2}, std::vector<double>(7)).error().detail(),
            "grid holds 7 values, expected 8");
  const std::vector<double> v(4, 1.0);
  // Here the counts are cells, not nodes: 2·2·2 blocks need 8 values and get 4.
  EXPECT_EQ(ScalarGrid::blocks({1, 1, 1}, {2, 2, 2}, v, std::nullopt, 0.0, false).error().detail(),
            "block grid needs 8 cell values");
}

// Undirected edges of a mesh with their use counts.
std::map<std::pair<std::uint32_t, std::uint32_t>, int> edge_uses(const TriMesh& m) {
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> uses;
  // Triangles are a flat list with three vertex indices each, so t moves in steps of 3.
  for (std::size_t t = 0; t < m.triangles.size(); t += 3)
    for (int e = 0; e < 3; ++e) {
      std::uint32_t a = m.triangles[t + e], b = m.triangles[t + (e + 1) % 3];
      // Ordering the pair makes a-b and b-a one key. In a closed surface two triangles meet at
      // each edge, so each count must be 2; a count of 1 marks an open rim.
      ++uses[{std::min(a, b), std::max(a, b)}];
    }
  return uses;
}

TEST(ImplicitIsosurface, SingleBlockClosesAroundItsCentroid) {
  const std::vector<double> one{1.0};
  // The border adds a layer of nodes on both sides, turning one block into 3 nodes on each axis.
  // Without it there would be a single node and nothing to cut.
  auto grid = ScalarGrid::blocks({2, 2, 2}, {1, 1, 1}, one, std::nullopt, 0.0, true);
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->counts(), (std::array<std::uint64_t, 3>{3, 3, 3}));
  // Border nodes hold the block value reflected about the cutoff: 2·0 - 1 = -1.
  EXPECT_EQ(grid->values()[0], -1.0);
  // Index 13 = 1 + 3·(1 + 3·1) is the centre node (1, 1, 1), with x running fastest.
  EXPECT_EQ(grid->values()[13], 1.0);
  const TriMesh m = marching_tetrahedra(*grid, 0.0);
  ASSERT_FALSE(m.triangles.empty());
  // Closed surface: no edge is left with a single triangle, and none has three or more.
  for (const auto& [edge, n] : edge_uses(m)) EXPECT_EQ(n, 2);
  // Outward: the signed volume is positive, and every vertex is halfway
  // between the centre node (1) and a border node (-1).
  double volume = 0.0;
  auto at = [&](std::uint32_t v) {
    return std::array<double, 3>{m.vertices[3 * v], m.vertices[3 * v + 1], m.vertices[3 * v + 2]};
  };
  for (std::size_t t = 0; t < m.triangles.size(); t += 3) {
    const auto a = at(m.triangles[t]), b = at(m.triangles[t + 1]), c = at(m.triangles[t + 2]);
    // One sixth of a·(b × c) is the signed volume of the tetrahedron from the origin to the
    // triangle. Over a closed mesh the sum is the enclosed volume, positive only if the triangles
    // face outwards.
    volume += (a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
               a[2] * (b[0] * c[1] - b[1] * c[0])) / 6.0;
  }
  EXPECT_GT(volume, 0.0);
}

TEST(ImplicitIsosurface, EdgeCases) {
  // Field x on a 2×2×2 lattice.
  std::vector<double> x{0, 1, 0, 1, 0, 1, 0, 1};
  auto grid = ScalarGrid::make({0, 0, 0}, {1, 1, 1}, {2, 2, 2}, x);
  ASSERT_TRUE(grid);
  // -1 lies below and 1.5 above the whole field, so no edge crosses the level and the mesh is
  // empty.
  for (double iso : {-1.0, 1.5}) EXPECT_TRUE(marching_tetrahedra(*grid, iso).vertices.empty());
  // The level set sits at x = 0.25; triangles face toward lower values (-x).
  const TriMesh m = marching_tetrahedra(*grid, 0.25);
  ASSERT_FALSE(m.triangles.empty());
  // The field equals x, so linear interpolation along a cut edge lands on x = 0.25 whichever edge
  // it is.
  for (std::size_t v = 0; v < m.vertices.size(); v += 3) EXPECT_DOUBLE_EQ(m.vertices[v], 0.25);
  for (std::size_t t = 0; t < m.triangles.size(); t += 3) {
    const double* a = &m.vertices[3 * m.triangles[t]];
    const double* b = &m.vertices[3 * m.triangles[t + 1]];
    const double* c = &m.vertices[3 * m.triangles[t + 2]];
    // The x component of (b - a) × (c - a); its sign tells which way the triangle faces.
    const double nx = (b[1] - a[1]) * (c[2] - a[2]) - (b[2] - a[2]) * (c[1] - a[1]);
    EXPECT_LT(nx, 0.0);
  }
  // A constant field at the isovalue lies wholly above it.
  auto flat = ScalarGrid::make({0, 0, 0}, {1, 1, 1}, {2, 2, 2}, std::vector<double>(8, 3.0));
  // A cell is cut only if it has nodes on both sides. Values equal to the level count as above, so
  // here there is no lower side.
  EXPECT_TRUE(marching_tetrahedra(*flat, 3.0).triangles.empty());
  // A node on the level set counts as above: vertices move by ε toward it.
  const TriMesh touch = marching_tetrahedra(*grid, 1.0);
  // Unlike 1.5, the level 1.0 gives a surface: the nodes at x = 1 count as above and those at x =
  // 0 as below.
  ASSERT_FALSE(touch.vertices.empty());
  for (std::size_t v = 0; v < touch.vertices.size(); v += 3) EXPECT_NEAR(touch.vertices[v], 1.0, 1e-8);
  // Two cubes share the vertices of their common face.
  std::vector<double> two(12);
  // Values do not depend on i, so both cubes along x hold the same field and each is cut just like
  // the single cube below.
  for (int k = 0; k < 2; ++k)
    for (int j = 0; j < 2; ++j)
      for (int i = 0; i < 3; ++i) two[i + 3 * (j + 2 * k)] = j + 0.5 * k;
  auto pair = ScalarGrid::make({0, 0, 0}, {1, 1, 1}, {3, 2, 2}, two);
  const TriMesh both = marching_tetrahedra(*pair, 0.7);
  auto single = ScalarGrid::make({0, 0, 0}, {1, 1, 1}, {2, 2, 2},
                                 std::vector<double>{0, 0, 1, 1, 0.5, 0.5, 1.5, 1.5});
  const TriMesh one = marching_tetrahedra(*single, 0.7);
  // If each cube made its own vertices, the pair would have exactly twice as many. Fewer proves
  // that cuts on the common face are stored once.
  EXPECT_LT(both.vertices.size(), 2 * one.vertices.size());
  // A NaN corner skips every tetrahedron touching it.
  x[7] = kNan;
  // Index 7 is the corner (1, 1, 1). A tetrahedron of this cell has nodes at both x = 0 and x = 1
  // and would be cut at 0.25, so an empty mesh means that each of them contains this corner.
  auto holed = ScalarGrid::make({0, 0, 0}, {1, 1, 1}, {2, 2, 2}, x);
  EXPECT_TRUE(marching_tetrahedra(*holed, 0.25).triangles.empty());
}

TEST(ImplicitIsosurface, MaskedBlocksOpenOrReflect) {
  // A 3×1×1 row of blocks valued 1 with the middle one masked out.
  const std::vector<double> v{1, 1, 1};
  // A plain array, because std::vector<bool> packs its bits and cannot be viewed as a span of
  // bool.
  const bool flags[] = {true, false, true};
  auto open = ScalarGrid::blocks({1, 1, 1}, {3, 1, 1}, v, std::span<const bool>(flags), 0.0, false);
  ASSERT_FALSE(open);  // one block across y and z needs the border
  auto capped = ScalarGrid::blocks({1, 1, 1}, {3, 1, 1}, v, std::span<const bool>(flags), 0.0, true);
  ASSERT_TRUE(capped);
  // Lattice node (2, 1, 1) sits on the masked block: reflected to -1.
  EXPECT_EQ(capped->values()[2 + 5 * (1 + 3 * 1)], -1.0);
  // The border makes the lattice 5×3×3 nodes, so (1, 1, 1) has index 1 + 5·(1 + 3·1) = 21. The
  // unmasked block there keeps its value, while the masked one at index 22 takes that of a border
  // node.
  EXPECT_EQ(capped->values()[1 + 5 * (1 + 3 * 1)], 1.0);
  const TriMesh m = marching_tetrahedra(*capped, 0.0);
  // The masked middle splits the row into separate bodies, and each must be closed, including on
  // the side facing the gap.
  for (const auto& [edge, n] : edge_uses(m)) EXPECT_EQ(n, 2);
}

}  // namespace
}  // namespace gralven::modeling
