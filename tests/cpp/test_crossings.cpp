#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "gralven/blocks/inside.h"
#include "gralven/drillholes/lib.h"
#include "test_mesh_fixtures.h"

namespace dh = gralven::drillholes;
using dh::MeshRun;
using Point = std::array<double, 3>;

namespace {

// A vertical hole of length 10 below (0.5, 0.5, 10).
const dh::Path kHole{{0, 0.5, 0.5, 10}, {10, 0.5, 0.5, 0}};

// Inside a box of the unit square in plan between two depths of kHole.
auto between(double top, double bottom) {
  return [=](const Point& p) {
    const double depth = 10 - p[2];
    return p[0] > 0 && p[0] < 1 && p[1] > 0 && p[1] < 1 && depth > top && depth < bottom;
  };
}

}  // namespace

TEST(MeshCrossings, HoleThroughAClosedBox) {
  // The unit cube stretched to z 3.5..6.8: depths 3.2 to 6.5 along kHole.
  auto soup = gralven::core::testing::cube();
  for (auto& v : soup.v) v[2] = v[2] == 0 ? 3.5 : 6.8;
  auto tester = gralven::blocks::SolidTester::create(gralven::core::testing::make(soup));
  ASSERT_TRUE(tester);
  auto inside = [&](const Point& p) { return tester->contains(p); };
  const auto runs = dh::mesh_intervals(kHole, inside, 1.0, 0.01);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].from, 0);
  EXPECT_FALSE(runs[0].inside);
  EXPECT_TRUE(runs[1].inside);
  EXPECT_FALSE(runs[2].inside);
  EXPECT_EQ(runs[0].to, runs[1].from);
  EXPECT_EQ(runs[1].to, runs[2].from);
  EXPECT_EQ(runs[2].to, 10);
  EXPECT_GE(runs[0].to, 3.2);
  EXPECT_LT(runs[0].to, 3.2 + 0.01);
  EXPECT_GE(runs[1].to, 6.5);
  EXPECT_LT(runs[1].to, 6.5 + 0.01);
}

TEST(MeshCrossings, SamplingRules) {
  // A box thinner than the step between two samples is missed.
  EXPECT_EQ(dh::mesh_intervals(kHole, between(3.2, 3.6), 1.0, 0.01),
            (std::vector<MeshRun>{{0, 10, false}}));
  // A collar-only path gives one run from 0 to 0.
  const dh::Path collar{{0, 0.5, 0.5, 10}};
  EXPECT_EQ(dh::mesh_intervals(collar, between(-1, 1), 1.0, 0.01),
            (std::vector<MeshRun>{{0, 0, true}}));
  EXPECT_TRUE(dh::mesh_intervals({}, between(-1, 1), 1.0, 0.01).empty());

  // Step <= 0 or NaN: only the collar and the end are sampled.
  for (double step : {0.0, -1.0, std::nan("")}) {
    EXPECT_EQ(dh::mesh_intervals(kHole, between(3.2, 6.5), step, 0.01),
              (std::vector<MeshRun>{{0, 10, false}}));
    const auto deep = dh::mesh_intervals(kHole, between(7.25, 11), step, 0.01);
    ASSERT_EQ(deep.size(), 2u);
    EXPECT_GE(deep[0].to, 7.25);
    EXPECT_LT(deep[0].to, 7.26);
    EXPECT_EQ(deep[1], (MeshRun{deep[0].to, 10, true}));
  }

  // A tolerance above the step reports the sample depth that saw the change.
  EXPECT_EQ(dh::mesh_intervals(kHole, between(3.2, 6.5), 1.0, 5.0),
            (std::vector<MeshRun>{{0, 4, false}, {4, 7, true}, {7, 10, false}}));
  // A tolerance of 0 refines down to adjacent depths and stops there.
  const auto exact = dh::mesh_intervals(kHole, between(3.25, 6.5), 1.0, 0.0);
  ASSERT_EQ(exact.size(), 3u);
  EXPECT_EQ(exact[0].to, std::nextafter(3.25, 4.0));
}
