/*
 * Tests a selector that decides whether a point lies inside polygons in plan view and, if limits
 * are given, inside an elevation window. It is built in three ways: from raw 3D rings, from
 * ready-made features, or from JSON text. The tests then query points, read the features and
 * bounds, or compare the error text. Small helpers build square rings and turn a result into text,
 * so tables of cases can hold successes beside failures.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gralven/blocks/select.h"
#include "gralven/util/parallel.h"

namespace gralven::blocks::select {
namespace {

using core::Point3;
using Raw = std::vector<std::vector<Point3>>;

// The four corners run counter-clockwise from the lower left and the first is not repeated, so
// create refuses this ring unless its second argument is true.
std::vector<Point3> square(double x0, double y0, double side) {
  return {{x0, y0, 0}, {x0 + side, y0, 0}, {x0 + side, y0 + side, 0}, {x0, y0 + side, 0}};
}

std::vector<Point3> closed_square(double x0, double y0, double side) {
  auto ring = square(x0, y0, side);
  ring.push_back(ring.front());
  return ring;
}

// A success gives the fixed text "no error", which lets the case tables compare both outcomes with
// one string.
std::string error_of(const BlockResult<PolygonSelector>& r) {
  return r ? std::string("no error") : r.error().display();
}

// Rings given to create together form one feature, where a point held by two rings is outside: (5,
// 5) lies in the outer square and also in the one from 3 to 7.
TEST(PolygonSelector, InnerRingOfOneFeatureIsAHole) {
  const Raw rings = {closed_square(0, 0, 10), closed_square(3, 3, 4)};
  auto s = PolygonSelector::create(rings, false, std::nullopt, std::nullopt);
  ASSERT_TRUE(s) << error_of(s);
  EXPECT_TRUE(s->contains({1, 1, 0}));
  EXPECT_FALSE(s->contains({5, 5, 0}));
  EXPECT_FALSE(s->contains({11, 5, 0}));
  // The repeated closing vertex is dropped.
  ASSERT_EQ(s->features().size(), 1u);
  EXPECT_EQ(s->features()[0][0].size(), 4u);
}

// The same two squares as in the hole test, now as two features. Point (5, 5) is again held by
// both, but one feature holding it is enough, so nothing is cut out.
TEST(PolygonSelector, SeparateFeaturesAreTestedEachByItself) {
  std::vector<Feature> features;
  for (double side : {10.0, 4.0}) {
    Ring ring;
    // The side also selects the corner: side 10 starts at (0, 0) and side 4 at (3, 3).
    for (const Point3& p : square(side == 10 ? 0 : 3, side == 10 ? 0 : 3, side))
      ring.push_back({p[0], p[1]});
    features.push_back({ring});
  }
  auto s = PolygonSelector::with_features(features, std::nullopt, std::nullopt);
  ASSERT_TRUE(s) << error_of(s);
  EXPECT_TRUE(s->contains({5, 5, 0}));
  EXPECT_TRUE(s->contains({1, 1, 0}));
}

// Under this rule two squares that share an edge never both claim a point on it: x = 10 is outside
// this square but would be inside one starting there.
TEST(PolygonSelector, EdgesLeftAndBottomInsideRightAndTopOutside) {
  auto s = PolygonSelector::create(Raw{square(0, 0, 10)}, true, std::nullopt, std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->contains({0, 5, 0}));
  EXPECT_TRUE(s->contains({5, 0, 0}));
  EXPECT_FALSE(s->contains({10, 5, 0}));
  EXPECT_FALSE(s->contains({5, 10, 0}));
}

TEST(PolygonSelector, ElevationWindowIsInclusive) {
  auto s = PolygonSelector::create(Raw{square(0, 0, 10)}, true, 0.0, 10.0);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->contains({5, 5, 0}));
  EXPECT_TRUE(s->contains({5, 5, 10}));
  EXPECT_FALSE(s->contains({5, 5, 10.000001}));
  EXPECT_FALSE(s->contains({5, 5, -1e-9}));
  // A NaN elevation passes the window. Only a test that rejects on z < min or z > max behaves so;
  // requiring z >= min and z <= max would drop the point.
  EXPECT_TRUE(s->contains({5, 5, std::nan("")}));
}

TEST(PolygonSelector, ValidationErrors) {
  const std::string inverted = "Invalid grid parameters: RL window is inverted (5 > 2.5)";
  const std::string no_ring =
      "Invalid grid parameters: no ring with three or more vertices to select with";
  const std::string not_closed =
      "Invalid grid parameters: the string is not closed — its ends do not meet in plan view";
  std::vector<Point3> gap = closed_square(0, 0, 10);
  // The diagonal is about 14.14, so this end stops about 0.01414 from the start and counts as
  // open. The end of the slight ring is about 0.0007 away and counts as closed, so the tolerance
  // grows with the ring and lies between the two fractions.
  gap.back() = {0, 10 * std::sqrt(2.0) * 1e-3, 0};  // 1e-3 of the diagonal apart
  std::vector<Point3> slight = closed_square(0, 0, 10);
  slight.back() = {0, 10 * std::sqrt(2.0) * 0.5e-4, 0};
  // The vertices differ only in elevation. Their ends coincide in plan view, yet a ring with no
  // plan extent is expected to be reported as not closed.
  const std::vector<Point3> flat = {{1, 1, 0}, {1, 1, 5}, {1, 1, 9}};
  struct Case {
    Raw rings;
    bool closed;
    std::optional<double> lo, hi;
    std::string expected;
  };
  // With the second argument true, the closure test does not apply, so the same gap ring passes.
  // Equal limits, as in the last case, are a valid window and not an inverted one.
  const std::vector<Case> cases = {
      {{square(0, 0, 1)}, true, 5.0, 2.5, inverted},
      {{{{0, 0, 0}, {1, 0, 0}}}, true, std::nullopt, std::nullopt, no_ring},
      {{}, false, std::nullopt, std::nullopt, no_ring},
      {{gap}, false, std::nullopt, std::nullopt, not_closed},
      {{gap}, true, std::nullopt, std::nullopt, "no error"},
      {{slight}, false, std::nullopt, std::nullopt, "no error"},
      {{square(0, 0, 10)}, false, std::nullopt, std::nullopt, not_closed},
      {{flat}, false, std::nullopt, std::nullopt, not_closed},
      // A short ring beside a closed one is skipped before any closure test.
      {{{{0, 0, 0}, {7, 7, 0}}, closed_square(0, 0, 1)}, false, 1.0, 1.0, "no error"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(error_of(PolygonSelector::create(c.rings, c.closed, c.lo, c.hi)), c.expected)
        << "case " << i;
  }
}

TEST(PolygonSelector, ShortRingsCountInBoundsButHoldNothing) {
  // The two-vertex ring gives the bounds -5 and 20, and the single vertex gives x = 100 although
  // its y is NaN. Point (-2, 10) is inside those bounds, so the ring test itself has to reject it.
  const std::vector<Feature> features = {{{{-5, 0}, {0, 20}}, {{0, 0}, {4, 0}, {0, 4}}},
                                         {{{100, std::nan("")}}}};
  auto s = PolygonSelector::with_features(features, std::nullopt, std::nullopt);
  ASSERT_TRUE(s) << error_of(s);
  EXPECT_EQ(s->bounds().min, (Vertex{-5, 0}));
  EXPECT_EQ(s->bounds().max, (Vertex{100, 20}));
  EXPECT_TRUE(s->contains({1, 1, 0}));
  EXPECT_FALSE(s->contains({-2, 10, 0}));
  const std::vector<Feature> only_short = {{{{0, 0}, {4, 0}}}, {}};
  EXPECT_EQ(error_of(PolygonSelector::with_features(only_short, std::nullopt, std::nullopt)),
            "Invalid grid parameters: no ring with three or more vertices to select with");
}

// The closing vertex was dropped on creation, so four are written, and a missing limit becomes
// null. Saving what was read back must give the identical text.
TEST(PolygonSelector, SavedFormMatchesAndReadsBack) {
  auto s = PolygonSelector::create(Raw{closed_square(0, 0, 10)}, false, std::nullopt, 250.0);
  ASSERT_TRUE(s);
  const std::string text = to_json(*s);
  EXPECT_EQ(text,
            R"({"type":"PolygonSelector","format":1,"features":[[[[0.0,0.0],[10.0,0.0],)"
            R"([10.0,10.0],[0.0,10.0]]]],"rl_min":null,"rl_max":250.0})");
  auto back = from_json(text);
  ASSERT_TRUE(back) << error_of(back);
  EXPECT_EQ(back->features(), s->features());
  EXPECT_EQ(back->rl_max(), 250.0);
  EXPECT_FALSE(back->rl_min());
  EXPECT_EQ(back->bounds().max, (Vertex{10, 10}));
  EXPECT_EQ(to_json(*back), text);
}

// JSON has no infinity. A lower limit of minus infinity excludes nothing finite, so it can be
// written as null and read back as absent.
TEST(PolygonSelector, InfiniteLimitSavesAsNoLimit) {
  const double inf = std::numeric_limits<double>::infinity();
  auto s = PolygonSelector::create(Raw{square(0, 0, 1)}, true, -inf, 0.5);
  ASSERT_TRUE(s);
  const std::string text = to_json(*s);
  EXPECT_NE(text.find(R"("rl_min":null,"rl_max":0.5})"), std::string::npos) << text;
  auto back = from_json(text);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->rl_min());
}

TEST(PolygonSelector, ReadingErrors) {
  const std::string head = R"({"type":"PolygonSelector","format":1,)";
  const std::string ring = R"([[[[0,0],[1,0],[1,1]]]])";
  struct Case {
    std::string text;
    std::string expected;
  };
  // Unknown fields are ignored, a limit may be null or left out, and rings and limits that parse
  // still go through the selector's own checks.
  const std::vector<Case> cases = {
      {head + R"("rl_min":1})", "missing field `features`"},
      {head + R"("features":)" + ring + R"(,"rl_min":"a"})",
       "invalid type: string \"a\", expected f64"},
      {head + R"("features":[[[[0,0],[1,0],null]]]})",
       "invalid type: null, expected an array of length 2"},
      {head + R"("features":[[[[0,0],[1,0],[1,1,1]]]]})",
       "invalid length 3, expected fewer elements in array"},
      {head + R"("features":[[[[0,0],[1,0]]]]})",
       "Invalid grid parameters: no ring with three or more vertices to select with"},
      {head + R"("features":)" + ring + R"(,"rl_min":3,"rl_max":1.5})",
       "Invalid grid parameters: RL window is inverted (3 > 1.5)"},
      {head + R"("features":)" + ring + R"(,"other":[1],"rl_max":null})", "no error"},
      {R"({"type":"Mesh","format":1})", R"(expected a PolygonSelector, found "Mesh")"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string got = error_of(from_json(cases[i].text));
    // These texts are compared whole. The other messages are matched only by their beginning, so
    // more text may follow.
    if (cases[i].expected == "no error" || cases[i].expected.starts_with("Invalid") ||
        cases[i].expected.starts_with("expected")) {
      EXPECT_EQ(got, cases[i].expected) << "case " << i;
    } else {
      EXPECT_TRUE(got.starts_with(cases[i].expected)) << "case " << i << ": " << got;
    }
  }
}

// Unlike create, from_json keeps the repeated closing vertex, so five remain. The zero-length edge
// this adds must not disturb the containment test.
TEST(PolygonSelector, JsonRingsAreTakenAsWritten) {
  const std::string text =
      R"({"type":"PolygonSelector","format":1,"features":[[[[0,0],[4,0],[4,4],[0,4],[0,0]]]]})";
  auto s = from_json(text);
  ASSERT_TRUE(s) << error_of(s);
  EXPECT_EQ(s->features()[0][0].size(), 5u);
  EXPECT_TRUE(s->contains({1, 1, 0}));
}

TEST(PolygonSelector, ParallelQueriesMatchSequential) {
  const Raw rings = {closed_square(0, 0, 10), closed_square(2, 2, 3), closed_square(2.5, 2.5, 1)};
  auto s = PolygonSelector::create(rings, false, -1.0, 1.0);
  ASSERT_TRUE(s);
  std::vector<Point3> points;
  // The 10000 points reach past the square on all sides, while their elevations run from -1 to 1
  // and so stay within the inclusive window.
  for (int i = 0; i < 200; ++i)
    for (int j = 0; j < 50; ++j) points.push_back({i * 0.06 - 0.5, j * 0.25 - 0.5, (i % 5) * 0.5 - 1});
  // Elements are char and not bool because vector<bool> packs bits, and threads writing
  // neighbouring results would then race on a shared word.
  std::vector<char> seq(points.size()), par(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) seq[i] = s->contains(points[i]);
  parallel::for_each(points.size(), [&](std::size_t i) { par[i] = s->contains(points[i]); });
  EXPECT_EQ(seq, par);
  EXPECT_TRUE(s->contains({2.7, 2.7, 0}));   // inside the innermost ring: three rings hold it
  EXPECT_FALSE(s->contains({2.2, 2.2, 0}));  // between the middle and innermost rings
}

}  // namespace
}  // namespace gralven::blocks::select
