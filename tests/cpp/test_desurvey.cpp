/*
 * Checks how survey stations measured down a hole become a 3D path under three methods, and how
 * positions are then read from that path. Small cases are compared with closed-form geometry. The
 * table and many-hole calls are compared with desurvey_hole, which serves as their reference, and
 * must give the same paths or error on one thread or several. Angles are in degrees, with
 * inclination 0 pointing straight down and 90 horizontal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "gralven/drillholes/lib.h"
#include "gralven/util/parallel.h"

namespace dh = gralven::drillholes;
using dh::DesurveyMethod;
using dh::SurveyStation;
using dh::WellborePoint;

namespace {

constexpr double kDeg = std::numbers::pi / 180.0;
// The id must equal the default hole of st(), since stations of another hole are refused. The
// numbers are x, y and z, with z upward, so going down the hole lowers z from 300.
const dh::Collar kCollar{"DH1", 1000.0, 2000.0, 300.0};

SurveyStation st(double depth, double azimuth, double inclination, std::string hole = "DH1") {
  return {std::move(hole), depth, azimuth, inclination};
}

// Unit direction down a hole (x east, y north, z up).
std::array<double, 3> direction(double azimuth, double inclination) {
  // Azimuth turns clockwise from north: azimuth 90 with inclination 90 gives (1, 0, 0), due east,
  // and inclination 0 gives (0, 0, -1) for any azimuth.
  const double a = azimuth * kDeg, i = inclination * kDeg;
  return {std::sin(i) * std::sin(a), std::sin(i) * std::cos(a), -std::cos(i)};
}

void expect_point(const WellborePoint& p, double depth, double x, double y, double z,
                  double tol = 1e-9) {
  // Depth is held to a few units in the last place, while the coordinates get a tolerance because
  // they pass through sines and cosines.
  EXPECT_DOUBLE_EQ(p.depth, depth);
  EXPECT_NEAR(p.x, x, tol);
  EXPECT_NEAR(p.y, y, tol);
  EXPECT_NEAR(p.z, z, tol);
}

const DesurveyMethod kMethods[] = {DesurveyMethod::MinimumCurvature, DesurveyMethod::Tangential,
                                   DesurveyMethod::BalancedTangential};

}  // namespace

TEST(DrillholeError, Texts) {
  EXPECT_EQ(dh::DrillholeError::invalid_collar("x").message(), "Invalid collar data: x");
  EXPECT_EQ(dh::DrillholeError::invalid_survey("x").message(), "Invalid survey station: x");
  EXPECT_EQ(dh::DrillholeError::desurvey_failed("x").message(), "Desurvey failed: x");
  EXPECT_EQ(dh::DrillholeError::compositing("x").message(), "Compositing error: x");
  EXPECT_EQ(dh::DrillholeError::missing_data("x").message(), "Missing data: x");
  EXPECT_EQ(dh::DrillholeError::overlap(3, 7, 'b').message(), "Intervals 3 and 7 of table b overlap");
}

TEST(Desurvey, MethodNames) {
  for (auto m : kMethods) EXPECT_EQ(dh::method_from_name(dh::method_name(m)), m);
  // The lookup does not accept the enumerator's own capitalised spelling; it returns an empty
  // result instead of falling back to a default method.
  EXPECT_FALSE(dh::method_from_name("Tangential"));
  EXPECT_EQ(static_cast<int>(DesurveyMethod::BalancedTangential), 2);
}

TEST(Desurvey, HoleWithoutSurveyIsVertical) {
  for (auto m : kMethods) {
    // No intervals: the collar alone, and every position is the collar.
    auto alone = dh::desurvey_hole(kCollar, {}, std::nullopt, m);
    ASSERT_TRUE(alone);
    ASSERT_EQ(alone->size(), 1u);
    expect_point((*alone)[0], 0, 1000, 2000, 300);
    EXPECT_EQ(dh::position_at(*alone, 37.5), (std::array<double, 3>{1000, 2000, 300}));

    // Intervals down to 50: straight down to 50.
    auto down = dh::desurvey_hole(kCollar, {}, 50.0, m);
    ASSERT_TRUE(down);
    ASSERT_EQ(down->size(), 2u);
    expect_point((*down)[0], 0, 1000, 2000, 300);
    // Without stations there is no direction to follow, so the path drops along z only: 300 - 50 =
    // 250.
    expect_point((*down)[1], 50, 1000, 2000, 250);
  }
}

TEST(Desurvey, ConstantDirectionIsAStraightLine) {
  const std::vector<SurveyStation> stations{st(0, 30, 60), st(50, 30, 60), st(120, 30, 60)};
  const auto u = direction(30, 60);
  // With one direction throughout, the three methods must agree, since each segment adds its
  // length times u. Here u is about (0.433, 0.75, -0.5), so the point at depth 120 lies 60 below
  // the collar.
  for (auto m : kMethods) {
    auto path = dh::desurvey_wellbore(kCollar, stations, m);
    ASSERT_TRUE(path);
    ASSERT_EQ(path->size(), 3u);
    for (const auto& p : *path) {
      expect_point(p, p.depth, kCollar.x + p.depth * u[0], kCollar.y + p.depth * u[1],
                   kCollar.z + p.depth * u[2]);
    }
  }
}

TEST(Desurvey, MinimumCurvatureQuarterCircle) {
  // Vertical at 0 turning to horizontal east at 100: a quarter circle of
  // radius R with R * pi / 2 = 100, ending R east and R below the collar.
  const std::vector<SurveyStation> stations{st(0, 0, 0), st(100, 90, 90)};
  auto path = dh::desurvey_wellbore(kCollar, stations, DesurveyMethod::MinimumCurvature);
  ASSERT_TRUE(path);
  ASSERT_EQ(path->size(), 2u);
  // From R * pi / 2 = 100 the radius is about 63.66, so the hole ends 63.66 east of the collar at
  // z = 236.34.
  const double r = 200.0 / std::numbers::pi;
  expect_point((*path)[1], 100, kCollar.x + r, kCollar.y, kCollar.z - r);
}

TEST(Desurvey, MinimumCurvatureChordOfTheArc) {
  // Between any two stations the step is the chord of a circular arc of the
  // measured length: 2 R sin(beta / 2) with R = md / beta, along t1 + t2.
  const SurveyStation upper = st(40, 20, 15), lower = st(110, 65, 40);
  // The start is an arbitrary point at the upper station's depth, so the step must be added to it
  // and not to a collar. The measured length is 110 - 40 = 70.
  const WellborePoint from{40, 5, -3, 100};
  auto p = dh::desurvey_segment(from, upper, lower, DesurveyMethod::MinimumCurvature);
  ASSERT_TRUE(p);
  const auto t1 = direction(20, 15), t2 = direction(65, 40);
  // The dogleg angle between the two unit directions, from their dot product. It is about 0.54
  // radians, which makes the chord about 69.15, slightly shorter than the 70 measured along the
  // arc.
  const double beta = std::acos(t1[0] * t2[0] + t1[1] * t2[1] + t1[2] * t2[2]);
  const double chord = 2.0 * (70.0 / beta) * std::sin(beta / 2.0);
  const std::array<double, 3> step{p->x - from.x, p->y - from.y, p->z - from.z};
  EXPECT_NEAR(std::hypot(step[0], step[1], step[2]), chord, 1e-9);
  const double s = std::hypot(t1[0] + t2[0], t1[1] + t2[1], t1[2] + t2[2]);
  // The sum of two unit vectors bisects the angle between them. Dividing by its length s gives the
  // unit direction the chord must have, compared one axis at a time.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(step[k] / chord, (t1[k] + t2[k]) / s, 1e-12);
  EXPECT_EQ(p->depth, 110);
}

TEST(Desurvey, TangentialAndBalancedBetweenTwoStations) {
  const std::vector<SurveyStation> stations{st(0, 45, 0), st(100, 45, 30)};
  auto tangential = dh::desurvey_wellbore(kCollar, stations, DesurveyMethod::Tangential);
  ASSERT_TRUE(tangential);
  // The tangential method carries the upper station's direction over the whole segment. That
  // station is vertical, so the 30 degrees at the lower one have no effect yet.
  expect_point(tangential->back(), 100, kCollar.x, kCollar.y, kCollar.z - 100);

  auto balanced = dh::desurvey_wellbore(kCollar, stations, DesurveyMethod::BalancedTangential);
  ASSERT_TRUE(balanced);
  // Half of the length follows each station: 50 straight down, then 50 along u. With u's z at
  // about -0.866 the end is near z = 300 - 50 - 43.3 = 206.7.
  const auto u = direction(45, 30);
  expect_point(balanced->back(), 100, kCollar.x + 50 * u[0], kCollar.y + 50 * u[1],
               kCollar.z - 50 + 50 * u[2]);
}

TEST(Desurvey, MinimumCurvatureWithoutDoglegEqualsBalanced) {
  const std::vector<SurveyStation> stations{st(0, 123, 17), st(80, 123, 17), st(95, 123, 17)};
  auto mc = dh::desurvey_wellbore(kCollar, stations, DesurveyMethod::MinimumCurvature);
  auto bt = dh::desurvey_wellbore(kCollar, stations, DesurveyMethod::BalancedTangential);
  ASSERT_TRUE(mc && bt);
  // With no bend the arc factor 2 / beta * tan(beta / 2) becomes 0 / 0, although its limit is 1,
  // the balanced formula. The paths are compared with no tolerance, so a result that is merely
  // close would fail.
  EXPECT_EQ(*mc, *bt);
}

TEST(Desurvey, FirstStationBelowCollarAddsStraightSegment) {
  // No station sits at depth 0, so the path gains a collar point, and the first 12 units use the
  // first station's direction under every method.
  const std::vector<SurveyStation> stations{st(12, 200, 25), st(40, 210, 30)};
  const auto u = direction(200, 25);
  for (auto m : kMethods) {
    auto path = dh::desurvey_wellbore(kCollar, stations, m);
    ASSERT_TRUE(path);
    ASSERT_EQ(path->size(), 3u);
    expect_point((*path)[1], 12, kCollar.x + 12 * u[0], kCollar.y + 12 * u[1],
                 kCollar.z + 12 * u[2]);
  }
}

TEST(Desurvey, SameDepthStationsAddNoPointAndOrderDoesNotMatter) {
  const std::vector<SurveyStation> sorted{st(0, 10, 5), st(30, 12, 8), st(30, 14, 9),
                                          st(60, 20, 12)};
  // The two stations at depth 30 keep their relative order here, sorted[1] before sorted[2].
  // Swapping them could change which direction the segment below depth 30 starts with, and then
  // the two paths need not match.
  const std::vector<SurveyStation> shuffled{sorted[3], sorted[1], sorted[0], sorted[2]};
  for (auto m : kMethods) {
    auto a = dh::desurvey_wellbore(kCollar, sorted, m);
    auto b = dh::desurvey_wellbore(kCollar, shuffled, m);
    ASSERT_TRUE(a && b);
    // Four stations give three points, because the second one at depth 30 adds none and depths
    // along the path must strictly increase.
    ASSERT_EQ(a->size(), 3u);
    for (std::size_t k = 1; k < a->size(); ++k) EXPECT_LT((*a)[k - 1].depth, (*a)[k].depth);
    // Equal depths keep their input order, so swap only distinct-depth rows.
    EXPECT_EQ(*a, *b);
  }
}

TEST(Desurvey, PerHoleStepExtendsAlongLastStation) {
  const std::vector<SurveyStation> stations{st(0, 90, 0), st(50, 90, 30)};
  auto base = dh::desurvey_hole(kCollar, stations, std::nullopt, DesurveyMethod::Tangential);
  auto longer = dh::desurvey_hole(kCollar, stations, 80.0, DesurveyMethod::Tangential);
  // An end depth equal to the last station adds no point, and a NaN end depth behaves as if none
  // were given.
  auto same = dh::desurvey_hole(kCollar, stations, 50.0, DesurveyMethod::Tangential);
  auto nan = dh::desurvey_hole(kCollar, stations, std::nan(""), DesurveyMethod::Tangential);
  ASSERT_TRUE(base && longer && same && nan);
  EXPECT_EQ(*same, *base);
  EXPECT_EQ(*nan, *base);
  ASSERT_EQ(longer->size(), 3u);
  const auto u = direction(90, 30);
  const auto& b = base->back();
  // The extension is 80 - 50 = 30 units along (0.5, 0, -0.866), the last station's direction, so
  // it moves 15 east and about 26 down.
  expect_point(longer->back(), 80, b.x + 30 * u[0], b.y + 30 * u[1], b.z + 30 * u[2]);

  auto inf = dh::desurvey_hole(kCollar, stations, INFINITY, DesurveyMethod::Tangential);
  ASSERT_FALSE(inf);
  // Unlike NaN, an infinite end depth is refused, since extending to it would give coordinates
  // that are not finite.
  EXPECT_EQ(inf.error().kind(), dh::DrillholeError::DesurveyFailed);
}

TEST(Desurvey, Failures) {
  auto none = dh::desurvey_wellbore(kCollar, {}, DesurveyMethod::MinimumCurvature);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Invalid survey station: At least one survey station required");

  // The path function insists that each station carries the collar's hole id. The message names
  // the offending depth and both ids.
  const std::vector<SurveyStation> other{st(0, 0, 0), st(10.5, 0, 0, "DH2")};
  auto wrong = dh::desurvey_wellbore(kCollar, other, DesurveyMethod::MinimumCurvature);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "Invalid survey station: Station 10.5 belongs to hole DH2, expected DH1");

  // Depths that cannot be ordered along the hole are refused, not placed.
  const std::vector<SurveyStation> nan{st(0, 0, 0), st(std::nan(""), 0, 0)};
  // Both entry points must refuse the NaN depth with the same text, even when an end depth is
  // supplied.
  for (auto r : {dh::desurvey_wellbore(kCollar, nan, DesurveyMethod::Tangential),
                 dh::desurvey_hole(kCollar, nan, 20.0, DesurveyMethod::Tangential)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Invalid survey station: station depth NaN of hole DH1 is not a finite number");
  }
}

TEST(Desurvey, PositionAt) {
  // The fields are depth, x, y and z. From depth 10 to 30 y rises from 0 to 20 and z falls from 90
  // to 70, so depth 20 gives (10, 10, 80).
  const dh::Path path{{0, 0, 0, 100}, {10, 10, 0, 90}, {30, 10, 20, 70}};
  EXPECT_EQ(dh::position_at(path, 5), (std::array<double, 3>{5, 0, 95}));
  EXPECT_EQ(dh::position_at(path, 10), (std::array<double, 3>{10, 0, 90}));
  EXPECT_EQ(dh::position_at(path, 20), (std::array<double, 3>{10, 10, 80}));
  // Beyond either end the nearest segment is extended. The last one changes y by +1 and z by -1
  // per unit of depth, so 10 units past depth 30 give (10, 30, 60).
  EXPECT_EQ(dh::position_at(path, 40), (std::array<double, 3>{10, 30, 60}));  // past the end
  EXPECT_EQ(dh::position_at(path, -5), (std::array<double, 3>{-5, 0, 105}));  // above the collar
  for (double v : dh::position_at(path, std::nan(""))) EXPECT_TRUE(std::isnan(v));
  for (double v : dh::position_at({}, 3)) EXPECT_TRUE(std::isnan(v));
}

// A cursor walking a path answers as position_at does, whichever way the
// depths go; on a path whose depths do not increase it bisects as well.
TEST(Desurvey, PathCursorMatchesPositionAt) {
  // Repeats, backward jumps, depths outside the path and a NaN before the last query all go
  // through one cursor, so whatever position it remembers must not affect a later answer.
  const std::vector<double> depths = {-5, 0, 0, 3, 10, 10, 29.5, 30, 41, 7, -2, 30, std::nan(""), 12};
  const dh::Path increasing{{0, 0, 0, 100}, {10, 10, 0, 90}, {30, 10, 20, 70}, {40, 11, 21, 60}};
  const dh::Path folded{{0, 0, 0, 100}, {-2, 1, 0, 98}, {6, 3, 2, 90}, {5, 4, 4, 88}};
  const dh::Path one{{0, 1, 2, 3}};
  for (const dh::Path* path : {&increasing, &folded, &one}) {
    dh::PathCursor cursor(*path);
    for (const double d : depths) {
      SCOPED_TRACE(d);
      const auto want = dh::position_at(*path, d);
      const auto got = cursor.at(d);
      for (int k = 0; k < 3; ++k) {
        // NaN is not equal to itself, so EXPECT_EQ would fail even when both answers are NaN.
        if (std::isnan(want[k])) {
          EXPECT_TRUE(std::isnan(got[k]));
        } else {
          EXPECT_EQ(got[k], want[k]);
        }
      }
    }
  }
}

TEST(Desurvey, SnapCollar) {
  const dh::Path path{{0, 1, 2, 100}, {10, 3, 4, 91}};
  auto [moved, shift] = dh::snap_collar(path, 103.5);
  // The shift is the new height minus the first point's z, 103.5 - 100. It is added to every z,
  // while depth, x and y stay the same.
  EXPECT_EQ(shift, 3.5);
  EXPECT_EQ(moved, (dh::Path{{0, 1, 2, 103.5}, {10, 3, 4, 94.5}}));
  auto [empty, none] = dh::snap_collar({}, 10);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(none, 0.0);
}

TEST(Desurvey, GridStart) {
  const std::vector<double> xs{5, std::nan(""), -2, 7};
  // NaN entries are skipped: the smallest number is -2, and -2 + 1.5 = -0.5. With no values at all
  // the result is infinity.
  EXPECT_EQ(dh::grid_start(xs, 1.5), -0.5);
  EXPECT_EQ(dh::grid_start({}, 1.5), INFINITY);
}

// The station-table path gives desurvey_hole's paths: rows of holes
// interleaved and out of depth order, holes without stations, end depths
// deeper, shallower and NaN, and the same error for a NaN station depth.
TEST(Desurvey, TableMatchesRecords) {
  constexpr std::size_t n = 9, per_hole = 6;
  std::vector<dh::Collar> collars;
  for (std::size_t h = 0; h < n; ++h)
    collars.push_back({"H" + std::to_string(h), 10.0 * double(h), -3.0 * double(h), 50.0});
  std::vector<double> depth, azimuth, inclination;
  std::vector<std::vector<dh::RowRange>> rows(n);
  std::vector<std::vector<SurveyStation>> records(n);
  for (std::size_t r = 0; r < n * per_hole; ++r) {
    const std::size_t h = r % n;
    if (h == 4) continue;  // no stations: vertical
    // As r / n runs from 0 to 5 the depths come out as 0, 60, 48, 36, 24, 12. Since 5 and 6 share
    // no factor, each hole gets six different depths.
    const double d = 12.0 * double((r / n * 5) % per_hole);
    depth.push_back(d);
    azimuth.push_back(std::fmod(37.0 * double(r), 360.0));
    inclination.push_back(10.0 + double(r % 50));
    // Ranges are half-open and count rows of the table, not values of r, because the skipped hole
    // leaves no rows behind.
    rows[h].push_back({depth.size() - 1, depth.size()});
    records[h].push_back({collars[h].hole, d, azimuth.back(), inclination.back()});
  }
  const std::vector<std::optional<double>> ends = {std::nullopt, 200.0, 30.0, std::nan(""), 90.0,
                                                   60.0, std::nullopt, 61.0, 0.0};
  for (const DesurveyMethod method : {DesurveyMethod::MinimumCurvature, DesurveyMethod::Tangential,
                                      DesurveyMethod::BalancedTangential}) {
    std::vector<dh::TableSurvey> holes;
    // Each entry points into collars, which must therefore be filled before this and not grow
    // afterwards.
    for (std::size_t h = 0; h < n; ++h) holes.push_back({&collars[h], rows[h], ends[h]});
    auto got = dh::desurvey_table({depth, azimuth, inclination}, holes, method);
    ASSERT_TRUE(got) << got.error().message();
    for (std::size_t h = 0; h < n; ++h) {
      auto want = dh::desurvey_hole(collars[h], records[h], ends[h], method);
      ASSERT_TRUE(want);
      EXPECT_EQ((*got)[h], *want) << h;
    }
  }
  // Hole 6 is spoiled in both the table and its records, hole 7 in the table only. The error must
  // match hole 6's, so the lower-numbered hole wins.
  depth[rows[6][2].begin] = std::nan("");
  records[6][2].depth = std::nan("");
  depth[rows[7][1].begin] = std::nan("");
  std::vector<dh::TableSurvey> holes;
  for (std::size_t h = 0; h < n; ++h) holes.push_back({&collars[h], rows[h], ends[h]});
  auto bad = dh::desurvey_table({depth, azimuth, inclination}, holes,
                                DesurveyMethod::MinimumCurvature);
  ASSERT_FALSE(bad);
  auto want = dh::desurvey_hole(collars[6], records[6], ends[6], DesurveyMethod::MinimumCurvature);
  ASSERT_FALSE(want);
  EXPECT_EQ(bad.error().message(), want.error().message());
}

// The same paths, bit for bit, on one thread and on many.
TEST(Desurvey, TableIsIndependentOfThreadCount) {
  constexpr std::size_t holes = 500, per_hole = 30;
  std::vector<dh::Collar> collars;
  std::vector<double> depth, azimuth, dip;
  std::vector<std::vector<dh::RowRange>> runs(holes);
  for (std::size_t h = 0; h < holes; ++h)
    collars.push_back({"H" + std::to_string(h), double(h), 2.0 * double(h), 10.0});
  // Rows of the holes interleaved in stretches of three, deepest first.
  for (std::size_t block = 0; block < per_hole / 3; ++block) {
    for (std::size_t h = 0; h < holes; ++h) {
      // Recorded before the rows are added, so the range starts at the next free row and ends
      // after the three pushed below.
      runs[h].push_back({depth.size(), depth.size() + 3});
      for (std::size_t k = 0; k < 3; ++k) {
        // The first block holds 210, 203 and 196, the last 21, 14 and 7. No station lies at depth
        // 0, which is why a collar point is added to each path.
        depth.push_back(7.0 * double(per_hole - 3 * block - k));
        azimuth.push_back(std::fmod(13.0 * double(h) + 3.0 * double(block + k), 360.0));
        dip.push_back(60.0 + double((h + block * 3 + k) % 25));
      }
    }
  }
  std::vector<dh::TableSurvey> table;
  for (std::size_t h = 0; h < holes; ++h) table.push_back({&collars[h], runs[h], 250.0});
  std::vector<std::vector<dh::Path>> results;
  for (const std::size_t threads : {1, 8}) {
    gralven::parallel::ThreadLimit limit(threads);
    auto got = dh::desurvey_table({depth, azimuth, dip, true}, table, DesurveyMethod::MinimumCurvature);
    ASSERT_TRUE(got) << got.error().message();
    results.push_back(*got);
  }
  EXPECT_EQ(results[0], results[1]);
  ASSERT_EQ(results[0][7].size(), per_hole + 2);  // collar, stations, extension to 250
  EXPECT_EQ(results[0][7].back().depth, 250.0);
}

TEST(Desurvey, ManyHolesInParallelMatchOneByOne) {
  constexpr std::size_t n = 3000;
  std::vector<dh::Collar> collars;
  std::vector<std::vector<SurveyStation>> stations(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string id = "H" + std::to_string(i);
    collars.push_back({id, double(i), 2.0 * double(i), 100.0});
    for (int k = 0; k < 4; ++k) {
      stations[i].push_back({id, 25.0 * k, std::fmod(17.0 * double(i) + 9.0 * k, 360.0),
                             5.0 + 3.0 * k + double(i % 7)});
    }
  }
  std::vector<dh::HoleSurvey> holes(n);
  for (std::size_t i = 0; i < n; ++i) holes[i] = {&collars[i], stations[i], 150.0};
  auto all = dh::desurvey_holes(holes, DesurveyMethod::MinimumCurvature);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), n);
  // Every 97th hole is recomputed alone, which covers 31 holes spread over the whole range.
  for (std::size_t i = 0; i < n; i += 97) {
    auto one = dh::desurvey_hole(collars[i], stations[i], 150.0, DesurveyMethod::MinimumCurvature);
    ASSERT_TRUE(one);
    EXPECT_EQ((*all)[i], *one);
  }

  // Two failing holes: the lower one is reported whatever the thread count.
  stations[500][1].depth = std::nan("");
  stations[2500][1].depth = std::nan("");
  // Assigned again after the edits, so that the next calls see the NaN depths.
  for (std::size_t i = 0; i < n; ++i) holes[i].stations = stations[i];
  for (std::size_t threads : {1, 4}) {
    gralven::parallel::ThreadLimit limit(threads);
    auto failed = dh::desurvey_holes(holes, DesurveyMethod::MinimumCurvature);
    ASSERT_FALSE(failed);
    // The space after the id keeps a longer id that begins with H500 from matching.
    EXPECT_NE(failed.error().message().find("hole H500 "), std::string::npos);
  }
}
