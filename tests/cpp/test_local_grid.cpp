/*
 * Checks a similarity in plan (scale, rotation, shift) with a separate height shift, which carries
 * coordinates between a local grid and a projected system. Control points pushed through the
 * independent `forward` must let fit recover the parameters. The same transform is then run both
 * ways on single points, point sets and block models, where the coordinate system's name decides
 * whether a mapping is allowed and is set or cleared along with the coordinates. The last test
 * fixes the JSON text and the reader's refusals.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gralven/core/local_grid.h"
#include "gralven/util/arrow.h"

namespace gralven::core {
namespace {

constexpr double kDeg = 0.017453292519943295;

// Plan similarity written out independently: local north turns clockwise by
// the rotation.
Point3 forward(double s, double rot, double sx, double sy, double dz, const Point3& p) {
  // Here n is the sine. A rotation of 90 sends local north (0, 1) to (sx + s, sy), due east, so
  // positive angles turn clockwise. The scale acts in plan alone; heights are just shifted.
  const double c = std::cos(rot * kDeg), n = std::sin(rot * kDeg);
  return {sx + s * (p[0] * c + p[1] * n), sy + s * (-p[0] * n + p[1] * c), p[2] + dz};
}

TEST(LocalGrid, FitRecoversSquare) {
  const std::vector<Point3> local{{0, 0, 10}, {100, 0, 12}, {100, 100, 14}, {0, 100, 16}};
  std::vector<Point3> projected;
  // For example, local (100, 0, 12) becomes about (1173.205, 1900, 17): 200·cos 30° east, 200·sin
  // 30° south, and 5 up.
  for (const auto& p : local) projected.push_back(forward(2, 30, 1000, 2000, 5, p));
  const auto g = LocalGrid::fit(local, projected, true, "EPSG:32633");
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_NEAR(g->scale, 2.0, 1e-9);
  EXPECT_NEAR(g->rotation, 30.0, 1e-9);
  EXPECT_NEAR(g->shift[0], 1000.0, 1e-9);
  EXPECT_NEAR(g->shift[1], 2000.0, 1e-9);
  EXPECT_NEAR(g->z_shift, 5.0, 1e-9);
  EXPECT_EQ(g->crs, "EPSG:32633");
  const auto residuals = g->residuals(local, projected);
  ASSERT_TRUE(residuals);
  for (const auto& r : *residuals)
    for (double v : r) EXPECT_NEAR(v, 0.0, 1e-9);
  // Residuals stop at the shorter list.
  const auto shorter = g->residuals(local, std::span(projected).first(2));
  ASSERT_TRUE(shorter);
  EXPECT_EQ(shorter->size(), 2u);

  // With the third argument false the height shift stays at 0, although the control points differ
  // by 5 in height.
  const auto flat = LocalGrid::fit(local, projected, false, std::nullopt);
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->z_shift, 0.0);
  // Two pairs give an exact transform.
  const auto two = LocalGrid::fit(std::span(local).first(2), std::span(projected).first(2), true, std::nullopt);
  // The plan transform has four unknowns (scale, rotation and two shifts), and two pairs supply
  // exactly four equations, so there is no misfit to spread.
  ASSERT_TRUE(two);
  EXPECT_NEAR(two->scale, 2.0, 1e-12);
}

TEST(LocalGrid, RotationIsAnAzimuth) {
  // Local grid turned 10 degrees anticlockwise.
  const std::vector<Point3> local{{0, 0, 0}, {10, 0, 0}, {0, 10, 0}};
  std::vector<Point3> projected;
  for (const auto& p : local) projected.push_back(forward(1, -10, 0, 0, 0, p));
  const auto g = LocalGrid::fit(local, projected, true, std::nullopt);
  ASSERT_TRUE(g);
  // The fitted angle is reported as an azimuth from 0 to 360, so -10 comes back as 350.
  EXPECT_NEAR(g->rotation, 350.0, 1e-9);

  const LocalGrid r90{3, 90, {100, 200}, 0, std::nullopt};
  // The flag picks the direction: true goes from local to projected, false back. Local east (1, 0)
  // turns to south and is scaled by 3, hence 200 - 3 = 197.
  const Point3 x = r90.map({1, 0, 0}, true), y = r90.map({0, 1, 0}, true);
  EXPECT_NEAR(x[0], 100, 1e-12);
  EXPECT_NEAR(x[1], 197, 1e-12);
  EXPECT_NEAR(y[0], 103, 1e-12);
  EXPECT_NEAR(y[1], 200, 1e-12);
}

TEST(LocalGrid, ForwardThenInverse) {
  for (double s : {0.5, 1.0, 2.0, 1e-3})
    for (double rot : {0.0, 17.0, 245.0}) {
      const LocalGrid g{s, rot, {512345.6, 7012345.7}, -12.5, std::nullopt};
      const Point3 p{123.4, -56.7, 89.0};
      const Point3 back = g.map(g.map(p, true), false);
      // The tolerance follows from the worst case. Near a northing of 7 million a double is
      // rounded by up to about 4.7e-10, and undoing a scale of 1e-3 multiplies that by 1000, to
      // about 4.7e-7.
      for (int a = 0; a < 3; ++a) EXPECT_NEAR(back[a], p[a], 1e-6) << s << " " << rot;
    }
}

TEST(LocalGrid, FitErrors) {
  const std::vector<Point3> three{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  const std::vector<Point3> four{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
  // These two points differ in height but share one plan position, so they determine neither scale
  // nor rotation. Being distinct in 3D is not enough.
  const std::vector<Point3> stacked{{5, 5, 0}, {5, 5, 10}};
  const std::vector<Point3> spread{{0, 0, 0}, {1, 1, 0}};
  const std::vector<Point3> same{{7, 7, 0}, {7, 7, 0}};
  const std::vector<Point3> with_nan{{0, 0, 0}, {1, std::nan(""), 0}};
  struct Case {
    Result<LocalGrid> got;
    const char* message;
  };
  // The count of local points is the expected one in the first message. Coinciding local points
  // and coinciding projected points are told apart: the latter pass the position check and fail on
  // the resulting scale of 0.
  const Case cases[] = {
      {LocalGrid::fit(three, four, true, std::nullopt), "expected 3 rows, found 4"},
      {LocalGrid::fit(spread, with_nan, true, std::nullopt), "invalid geometry: control points must be finite"},
      {LocalGrid::fit(std::span(three).first(1), std::span(three).first(1), true, std::nullopt),
       "invalid geometry: need at least two control points at distinct local positions"},
      {LocalGrid::fit(stacked, spread, true, std::nullopt),
       "invalid geometry: need at least two control points at distinct local positions"},
      // All projected points on one spot: no invertible transform.
      {LocalGrid::fit(spread, same, true, std::nullopt),
       "invalid geometry: control points give a scale of 0; the projected points must spread like the local ones"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.message;
    EXPECT_EQ(c.got.error().message(), c.message);
  }
}

TEST(LocalGrid, CreateRefusesBadValues) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(LocalGrid::create(1, 0, {0, 0}, 0, std::nullopt));
  // NaN and infinity have to be refused along with zero and negatives, under the same message; a
  // plain scale <= 0 would let both through.
  for (double s : {0.0, -1.0, inf, std::nan("")}) {
    const auto g = LocalGrid::create(s, 0, {0, 0}, 0, std::nullopt);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), "invalid geometry: scale must be positive");
  }
  const auto g = LocalGrid::create(1, 0, {0, inf}, 0, std::nullopt);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "invalid geometry: rotation, shift and z_shift must be finite");
}

TEST(LocalGrid, CrsChecksOnPointSets) {
  auto pts = PointSet::create({{1, 2, 3}}, util::empty(1));
  ASSERT_TRUE(pts);
  // Unit scale and zero rotation keep the arithmetic exact, so the coordinates below can be
  // compared with ==.
  const LocalGrid g{1, 0, {10, 20}, 1, "EPSG:32633"};
  const LocalGrid bare{1, 0, {10, 20}, 1, std::nullopt};

  const auto moved = g.points(*pts, true);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->crs(), "EPSG:32633");
  EXPECT_EQ(moved->coords()[0], (Point3{11, 22, 4}));
  // The name set by the first mapping is what stops a second one from shifting the points twice.
  const auto again = g.points(*moved, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "invalid geometry: the coordinates are already in EPSG:32633");
  const auto back = g.points(*moved, false);
  ASSERT_TRUE(back);
  // Local coordinates carry no system name, so the inverse clears it; the set can then be mapped
  // forward again.
  EXPECT_FALSE(back->crs());
  EXPECT_EQ(back->coords()[0], (Point3{1, 2, 3}));

  auto elsewhere = *pts;
  elsewhere.set_crs("epsg:32634");
  const auto wrong = g.points(elsewhere, false);
  // The inverse accepts coordinates of the grid's own system. The message quotes the name as it
  // was set, lower case included.
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "invalid geometry: the coordinates are in epsg:32634, not EPSG:32633");
  // Another spelling of the grid's system counts as the same.
  elsewhere.set_crs(" EPSG: 32633");
  EXPECT_TRUE(g.points(elsewhere, false));
  // No system on either side passes both ways.
  EXPECT_TRUE(bare.points(*moved, true));
  EXPECT_TRUE(bare.points(*moved, false));
  EXPECT_FALSE(bare.points(*pts, true)->crs());
}

TEST(LocalGrid, BlockModels) {
  Geometry geo;
  geo.origin = {0, 0, 100};
  geo.size = {10, 10, 5};
  geo.count = {2, 2, 2};
  geo.rotation = {350, 0, 0};
  // Two blocks are kept out of 2 × 2 × 2 = 8, the first and the last, so the attribute table has
  // two rows.
  auto m = BlockModel::masked(geo, {0, 7}, util::empty(2));
  ASSERT_TRUE(m);
  m->set_length_unit("m");
  const LocalGrid g{2, 20, {1000, 2000}, 10, "EPSG:32633"};
  const auto moved = g.block_model(*m, true);
  ASSERT_TRUE(moved) << moved.error().message();
  // Azimuths add and wrap: 350 + 20 = 370, which is 10.
  EXPECT_NEAR(moved->geometry().rotation.azimuth, 10.0, 1e-12);
  // Plan sizes double with the scale while the height of 5 is kept, just as for points.
  EXPECT_EQ(moved->geometry().size, (Point3{20, 20, 5}));
  EXPECT_EQ(moved->geometry().origin, (Point3{1000, 2000, 110}));
  EXPECT_EQ(moved->crs(), "EPSG:32633");
  EXPECT_EQ(moved->length_unit(), "m");
  EXPECT_EQ(moved->layout(), m->layout());
  // Block centroids follow the point map.
  const auto c0 = m->centroids(), c1 = moved->centroids();
  for (std::size_t r = 0; r < c0.size(); ++r) {
    // Mapping the geometry and mapping each centroid must agree; a wrong sense of rotation would
    // leave the origin right and show up here.
    const Point3 expect = g.map(c0[r], true);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(c1[r][a], expect[a], 1e-9);
  }
  const auto back = g.block_model(*moved, false);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->crs());
  for (int a = 0; a < 3; ++a) EXPECT_NEAR(back->geometry().origin[a], geo.origin[a], 1e-9);
  EXPECT_NEAR(back->geometry().rotation.azimuth, 350.0, 1e-9);

  geo.rotation = {0, 10, 0};
  auto dipping = BlockModel::regular(geo, util::empty(8));
  ASSERT_TRUE(dipping);
  // Plan is scaled but height is not, which would shear a tilted block out of its right angles, so
  // a dipping model needs a scale of 1. A deviation of 1e-13 still counts as 1; 0.001 does not.
  EXPECT_TRUE(LocalGrid({1.0000000000001, 0, {0, 0}, 0, std::nullopt}).block_model(*dipping, true));
  const auto refused = LocalGrid({1.001, 0, {0, 0}, 0, std::nullopt}).block_model(*dipping, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid geometry: a dipping or raked block model needs a local grid of scale 1");
}

TEST(LocalGrid, Json) {
  const LocalGrid g{2, 30, {1000.5, -2000}, 0.25, std::nullopt};
  // The text is compared whole, which fixes the field order, the trailing .0 of whole numbers and
  // the explicit null for a missing system.
  EXPECT_EQ(g.to_json(), R"({"scale":2.0,"rotation":30.0,"shift":[1000.5,-2000.0],"z_shift":0.25,"crs":null})");
  const auto back = LocalGrid::from_json(g.to_json());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, g);
  const LocalGrid named{1, 0, {0, 0}, 0, "EPSG:32633"};
  EXPECT_EQ(*LocalGrid::from_json(named.to_json()), named);

  // Fields may come in any order, unknown ones such as "type" and "format" are skipped, and an
  // absent crs reads as none, unlike an absent z_shift below.
  const auto extra = LocalGrid::from_json(
      R"({"type":"LocalGrid","z_shift":1,"shift":[1,2],"rotation":3,"scale":4,"format":1})");
  ASSERT_TRUE(extra) << extra.error().message();
  EXPECT_EQ(*extra, (LocalGrid{4, 3, {1, 2}, 1, std::nullopt}));
  // The array form goes by position: scale, rotation, shift, z_shift, crs. Its match with
  // LocalGrid{} also pins the defaults to the identity transform.
  const auto array = LocalGrid::from_json("[1,0,[0,0],0,null]");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, LocalGrid{});

  struct Case {
    const char* text;
    const char* starts;
  };
  const Case cases[] = {
      {R"({"scale":1,"rotation":0,"shift":[0,0]})", "missing field `z_shift`"},
      {R"({"scale":1,"scale":1,"rotation":0,"shift":[0,0],"z_shift":0})", "duplicate field `scale`"},
      {"[1,0,[0,0],0]", "invalid length 4, expected struct LocalGrid with 5 elements"},
      {"[1,0,[0,0],0,null,1]", "invalid length 6, expected fewer elements in array"},
      {"3", "invalid type: integer `3`, expected struct LocalGrid"},
      // Non-finite values are written as null and do not read back.
      {R"({"scale":null,"rotation":0,"shift":[0,0],"z_shift":0})", "invalid type: null"},
      // Saved values get the constructor's checks.
      {R"({"scale":0,"rotation":0,"shift":[0,0],"z_shift":0})", "scale must be positive"},
  };
  for (const auto& c : cases) {
    const auto r = LocalGrid::from_json(c.text);
    ASSERT_FALSE(r) << c.text;
    // Searching backwards from position 0 can match just at the start, so this is a prefix test
    // and the rest of the message is left open.
    EXPECT_EQ(r.error().message().rfind(c.starts, 0), 0u) << r.error().message();
  }
  // Filling the struct directly bypasses the checks in create, which is how an infinite scale
  // reaches the writer.
  const LocalGrid odd{std::numeric_limits<double>::infinity(), 0, {0, 0}, 0, std::nullopt};
  EXPECT_EQ(odd.to_json().rfind(R"({"scale":null,)", 0), 0u);
}

}  // namespace
}  // namespace gralven::core
