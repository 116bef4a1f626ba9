// The parallel steps of the mesh code give the same results whatever the
// number of threads, and the batch queries agree with the single queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "gralven/blocks/distance.h"
#include "gralven/blocks/inside.h"
#include "gralven/core/sort.h"
#include "gralven/util/parallel.h"
#include "test_mesh_fixtures.h"

namespace gralven::core {
namespace {

using testing::make;
using testing::sphere;

// Checks the parallel sort, bucketing, weld and mesh queries against serial or brute-force
// answers. Fixed seeds make the inputs repeatable, and comparisons are exact, even on doubles, so
// a change in the order of arithmetic can show up as a failure. The last test builds the same
// structures under one and eight threads, compares them, then checks the batch results against
// single queries.
TEST(MeshParallelSort, MatchesSerialSortAcrossMergeRounds) {
  // Long enough for several merge rounds, with an odd tail and many ties in
  // the first field that the second one breaks.
  std::mt19937_64 rng(1);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> items(300'001);
  // The second field is unique, so no two items compare equal and there is just one sorted order.
  // The check therefore doesn't depend on the sort being stable.
  for (std::uint32_t i = 0; i < items.size(); ++i) items[i] = {static_cast<std::uint32_t>(rng() % 1000), i};
  std::shuffle(items.begin(), items.end(), rng);
  auto expected = items;
  std::sort(expected.begin(), expected.end());
  for (std::size_t threads : {1, 3, 8}) {
    parallel::ThreadLimit limit(threads);
    auto got = items;
    parallel_sort(got, [](const auto& a, const auto& b) { return a < b; });
    ASSERT_EQ(got, expected) << threads;
  }
}

TEST(MeshParallelSort, BucketsListEntriesInOrder) {
  // Item i goes to buckets i % 7 and (i * 3) % 11 of 11.
  const auto b = bucket<std::uint32_t>(
      50'000, 11,
      [](std::size_t i, auto&& put) {
        // Both puts can name the same bucket, as for i = 0, which lands in bucket 0 twice. Such
        // duplicates must be kept, and the expected lists below hold them twice too.
        put(i % 7, static_cast<std::uint32_t>(i));
        put((i * 3) % 11, static_cast<std::uint32_t>(i));
      },
      [](std::uint32_t x, std::uint32_t y) { return x < y; });
  // One more start than there are buckets, so bucket k spans start[k] to start[k + 1] even for the
  // last one.
  ASSERT_EQ(b.start.size(), 12u);
  ASSERT_EQ(b.entries.size(), 100'000u);
  for (std::size_t k = 0; k < 11; ++k) {
    std::vector<std::uint32_t> want;
    for (std::uint32_t i = 0; i < 50'000; ++i) {
      if (i % 7 == k) want.push_back(i);
      if ((i * 3) % 11 == k) want.push_back(i);
    }
    std::sort(want.begin(), want.end());
    const std::vector<std::uint32_t> got(b.entries.begin() + b.start[k], b.entries.begin() + b.start[k + 1]);
    EXPECT_EQ(got, want) << k;
  }
}

TEST(MeshParallelSort, ExactWeldKeepsTheFirstOfEqualPoints) {
  std::mt19937_64 rng(4);
  std::vector<Point3> v(200'000);
  // Only 900 distinct positions exist, so repeats are plentiful. The two zeros differ in their
  // sign bit but compare equal, so the weld must treat them as one point.
  for (auto& p : v) p = {double(rng() % 30), double(rng() % 30), rng() % 2 ? 0.0 : -0.0};
  const auto rep = *weld(v, 0.0);
  std::vector<std::uint32_t> first(30 * 30, ~0u);
  for (std::uint32_t i = 0; i < v.size(); ++i) {
    // Maps x and y to one slot, for example (2, 5) to 65. z is left out because both of its values
    // equal zero.
    auto& f = first[static_cast<std::size_t>(v[i][0] * 30 + v[i][1])];
    // Indices are visited in ascending order, so the slot keeps the lowest index of its position,
    // and ~0u marks one not seen yet.
    if (f == ~0u) f = i;
    ASSERT_EQ(rep[i], f) << i;
  }
}

TEST(MeshParallel, ResultsDoNotDependOnThreads) {
  // Large enough for parallel tree splits and sorted merges.
  const Mesh m = make(sphere({0, 0, 0}, 1, 160, 240));
  std::mt19937_64 rng(2);
  // Reaches past the unit sphere, so the points fall both inside and outside it.
  std::uniform_real_distribution<double> u(-1.2, 1.2);
  std::vector<Point3> pts(3000);
  for (auto& p : pts) p = {u(rng), u(rng), u(rng)};

  auto run = [&](std::size_t threads) {
    // Stays in force until run returns, so it covers building the structures as well as the
    // queries in the initializer.
    parallel::ThreadLimit limit(threads);
    const auto tree = *blocks::TriangleTree::create(m);
    const auto tester = *blocks::SolidTester::create(m);
    const auto surface = *blocks::Surface::create(m);
    struct Out {
      std::vector<blocks::TreeNode> nodes;
      std::vector<std::uint32_t> order;
      std::vector<std::uint64_t> cells;
      MeshReport report;
      std::vector<double> signed_distance, vertical;
      std::vector<std::uint8_t> inside;
    } out{tree.nodes(), tree.order(), tester.bins()->cell_start, *m.validate(0.0),
          *tree.signed_distance(pts, tester), *surface.vertical_distance(pts), *tester.contains(pts)};
    return out;
  };
  const auto a = run(1);
  const auto b = run(8);
  // Checked first because the loop indexes both node lists by a's size.
  ASSERT_EQ(a.nodes.size(), b.nodes.size());
  for (std::size_t i = 0; i < a.nodes.size(); ++i) {
    ASSERT_EQ(a.nodes[i].bounds, b.nodes[i].bounds);
    ASSERT_EQ(a.nodes[i].first, b.nodes[i].first);
    ASSERT_EQ(a.nodes[i].count, b.nodes[i].count);
  }
  EXPECT_EQ(a.order, b.order);
  EXPECT_EQ(a.cells, b.cells);
  EXPECT_EQ(a.report.problems, b.report.problems);
  EXPECT_TRUE(a.report.is_closed);
  EXPECT_EQ(a.inside, b.inside);
  EXPECT_EQ(a.signed_distance, b.signed_distance);
  // Entries are NaN where no surface lies above or below the point, and NaN never equals itself,
  // so comparing whole vectors would fail. The values are checked one by one further down.
  EXPECT_EQ(a.vertical.size(), pts.size());

  // The batches are the single queries, point by point.
  const auto tree = *blocks::TriangleTree::create(m);
  const auto tester = *blocks::SolidTester::create(m);
  const auto surface = *blocks::Surface::create(m);
  const auto wn = *blocks::winding_numbers(m, pts);
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const double d = tree.distance(pts[i]);
    // Distance is negative inside the solid: a point 0.3 from the surface gives -0.3 inside and
    // 0.3 outside.
    ASSERT_EQ(a.signed_distance[i], tester.contains(pts[i]) ? -d : d);
    ASSERT_EQ(a.inside[i], tester.contains(pts[i]));
    ASSERT_EQ(wn[i], winding_number(m.vertices(), m.triangles(), pts[i]));
    const auto e = surface.elevation(pts[i][0], pts[i][1]);
    // A height of 0.5 over a surface at 0.8 gives about -0.3, so points below the surface are
    // negative.
    if (e) ASSERT_EQ(a.vertical[i], pts[i][2] - *e);
    else ASSERT_TRUE(std::isnan(a.vertical[i]));
  }
  // Each point serves as a block centre with the same size and subdivision in both calls; the
  // proportion is the second member of what evaluate_block returns.
  const auto props = *tester.proportions(std::span(pts).first(50), {0.2, 0.2, 0.2}, {2, 2, 2});
  for (std::size_t i = 0; i < 50; ++i)
    ASSERT_EQ(props[i], tester.evaluate_block(pts[i], {0.2, 0.2, 0.2}, {2, 2, 2}).second);
}

}  // namespace
}  // namespace gralven::core
