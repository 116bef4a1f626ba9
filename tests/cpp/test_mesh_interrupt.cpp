// Every long mesh operation gives up with "interrupted" once the user asks to
// stop, and the polled loops report a body that gave up part way.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "gralven/blocks/corefine.h"
#include "gralven/blocks/cut.h"
#include "gralven/blocks/distance.h"
#include "gralven/blocks/inside.h"
#include "gralven/blocks/subblock.h"
#include "gralven/core/block_model.h"
#include "gralven/core/polled_loop.h"
#include "gralven/core/section.h"
#include "gralven/util/arrow.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "test_mesh_fixtures.h"

namespace gralven::core {
namespace {

using testing::make;
using testing::moved;
using testing::sphere;

// The text of a failure, empty on success.
template <class R>
std::string failure(const R& r) {
  return r ? std::string() : r.error().message();
}

TEST(MeshInterrupt, EveryLongOperationStops) {
  // More vertices and triangles than a serial loop runs between two polls.
  const testing::Soup soup = sphere({0, 0, 0}, 1, 80, 80);
  ASSERT_GT(soup.v.size(), 4096u);
  const Mesh solid = make(soup);
  const Mesh other = make(moved(soup, {0.5, 0, 0}));
  testing::Soup open_soup = soup;
  open_soup.t.erase(open_soup.t.begin(), open_soup.t.begin() + 80);  // the north cap: one hole
  const Mesh open = make(open_soup);
  const std::vector<Point3> points{{0, 0, 0}, {0.5, 0.5, 0.5}, {3, 0, 0}};
  const auto tester = blocks::SolidTester::create(solid);
  const auto tree = blocks::TriangleTree::create(solid);
  const auto surface = blocks::Surface::create(solid);
  ASSERT_TRUE(tester && tree && surface);
  Geometry g;
  g.count = {4, 4, 4};
  g.size = {0.5, 0.5, 0.5};
  g.origin = {-1, -1, -1};
  const auto model = BlockModel::regular(g, util::empty(64));
  ASSERT_TRUE(model);
  const std::vector<double> offsets{0.0, 0.25};

  struct Case {
    const char* what;
    std::function<std::string()> run;
    const char* want;
  };
  const char* const blocks_text = "interrupted";
  const char* const core_text = "invalid geometry: interrupted";
  const Case cases[] = {
      {"contains", [&] { return failure(tester->contains(points)); }, blocks_text},
      {"proportions of centres",
       [&] { return failure(tester->proportions(points, {0.1, 0.1, 0.1}, {4, 4, 4})); }, blocks_text},
      {"proportions of blocks",
       [&] { return failure(blocks::proportions(*tester, *model, {4, 4, 4})); }, blocks_text},
      {"winding numbers", [&] { return failure(blocks::winding_numbers(solid, points)); }, blocks_text},
      {"tree build", [&] { return failure(blocks::TriangleTree::create(solid)); }, blocks_text},
      {"distance", [&] { return failure(tree->distance(points)); }, blocks_text},
      {"signed distance", [&] { return failure(tree->signed_distance(points, *tester)); }, blocks_text},
      {"surface lookup", [&] { return failure(surface->vertical_distance(points)); }, blocks_text},
      {"vertical distance", [&] { return failure(blocks::vertical_distance(solid, points)); },
       blocks_text},
      {"cut", [&] { return failure(blocks::cut(solid, {0, 0, 0}, {0, 0, 1})); }, blocks_text},
      {"boolean", [&] { return failure(blocks::boolean(solid, other, blocks::BooleanOp::Merge)); },
       blocks_text},
      {"weld", [&] { return failure(weld(solid.vertices(), 1e-3)); }, core_text},
      {"misoriented", [&] { return failure(misoriented(solid.vertices(), {solid.triangles()})); },
       core_text},
      {"validate", [&] { return failure(solid.validate(0.0)); }, core_text},
      {"repair", [&] { return failure(solid.repair(0.0)); }, core_text},
      {"fill holes", [&] { return failure(open.fill_holes()); }, core_text},
      {"section", [&] { return failure(section(solid, {0, 0, 0}, {0, 0, 1}, offsets)); }, core_text},
  };
  for (const Case& c : cases) {
    util::InterruptScope scope;
    util::request_interrupt();
    EXPECT_EQ(c.run(), c.want) << c.what;
  }
  // The flag goes with the last scope: the same calls succeed again.
  for (const Case& c : cases) EXPECT_EQ(c.run(), "") << c.what;
}

TEST(MeshInterrupt, PolledLoopReportsSkippedChunksAndBodiesThatGaveUp) {
  std::vector<int> seen(1000, 0);
  EXPECT_TRUE(for_each_polled(seen.size(), [&](std::size_t i) { seen[i] = 1; }, 16));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 1000);
  // A body that gives up at one index fails the loop without a request.
  EXPECT_FALSE(for_each_polled(seen.size(), [&](std::size_t i) { return i != 500; }, 16));
  util::InterruptScope scope;
  {
    // One thread runs the whole range as one piece: the loop still stops
    // within a few items of the request.
    parallel::ThreadLimit one(1);
    std::fill(seen.begin(), seen.end(), 0);
    EXPECT_FALSE(for_each_polled(seen.size(), [&](std::size_t i) {
      seen[i] = 1;
      if (i == 100) util::request_interrupt();
    }, 1000));
    EXPECT_LE(std::count(seen.begin(), seen.end(), 1), 101 + static_cast<long>(kPollItems));
  }
  std::fill(seen.begin(), seen.end(), 0);
  EXPECT_FALSE(for_each_polled(seen.size(), [&](std::size_t i) { seen[i] = 1; }, 16));
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 0);
}

}  // namespace
}  // namespace gralven::core
