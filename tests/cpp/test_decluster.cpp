#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "gralven/transforms/decluster.h"

namespace gralven::transforms {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<Point3> on_x(std::vector<double> xs) {
  std::vector<Point3> out;
  for (double x : xs) out.push_back({x, 0.0, 0.0});
  return out;
}

double sum(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

TEST(CellDecluster, OccupiedCellsShareTheWeightEqually) {
  // Two samples share a cell, one is alone.
  const std::vector<Point3> pts = {{0.1, 0.1, 0.0}, {0.2, 0.2, 0.0}, {5.0, 5.0, 0.0}};
  const std::vector<double> values = {10, 20, 1};
  auto r = cell_weights(pts, values, {0, 0, 0}, 1.0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->weights, (std::vector<double>{0.75, 0.75, 1.5}));
  EXPECT_DOUBLE_EQ(r->mean, (0.75 * 10 + 0.75 * 20 + 1.5 * 1) / 3.0);

  // All in one cell, or each in its own: the plain average.
  for (double size : {100.0, 0.01}) {
    auto same = cell_weights(pts, values, {0, 0, 0}, size);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->weights, (std::vector<double>{1, 1, 1}));
    EXPECT_DOUBLE_EQ(same->mean, 31.0 / 3.0);
  }
  auto one = cell_weights(on_x({4.0}), std::vector<double>{7.5}, {0, 0, 0}, 2.0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->weights, std::vector<double>{1.0});
  EXPECT_EQ(one->mean, 7.5);
}

TEST(CellDecluster, FacesBelongToTheUpperCellAndNegativeKeysWork) {
  // 1.0 lies on a face and joins 1.5; 0.999 is alone; -0.5 and -0.1 share
  // cell -1; 2.3 is alone.
  const auto pts = on_x({0.999, 1.0, 1.5, -0.5, -0.1, 2.3});
  const std::vector<double> values(6, 1.0);
  auto r = cell_weights(pts, values, {0, 0, 0}, 1.0);
  ASSERT_TRUE(r);
  // K = 4 cells of total weight 1.5 each.
  EXPECT_EQ(r->weights, (std::vector<double>{1.5, 0.75, 0.75, 0.75, 0.75, 1.5}));
  // The origin moves the grid: cells 0 {0.999, 1.0}, 1 {1.5}, -1 {-0.5, -0.1}
  // and 2 {2.3}.
  auto shifted = cell_weights(pts, values, {0.25, 0, 0}, 1.0);
  ASSERT_TRUE(shifted);
  EXPECT_EQ(shifted->weights, (std::vector<double>{0.75, 0.75, 1.5, 0.75, 0.75, 1.5}));
}

TEST(CellDecluster, AveragesOverOriginsAlongTheDiagonal) {
  const auto pts = on_x({0.2, 0.6, 2.5});
  const std::vector<double> values = {4, 8, 1};
  // Origin 0: cells 0, 0, 2 -> 0.75, 0.75, 1.5. Origin 0.5: cells -1, 0, 2 ->
  // 1, 1, 1 (y and z share one key for every sample).
  auto r = cell_weights_over_offsets(pts, values, 1.0, 2);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->weights, (std::vector<double>{0.875, 0.875, 1.25}));
  EXPECT_DOUBLE_EQ(r->mean, (0.875 * 4 + 0.875 * 8 + 1.25 * 1) / 3.0);
  auto mean = decluster_mean_over_offsets(pts, values, 1.0, 2);
  ASSERT_TRUE(mean);
  EXPECT_EQ(*mean, r->mean);

  // One offset is the single origin (0, 0, 0).
  auto single = cell_weights_over_offsets(pts, values, 1.0, 1);
  auto at_zero = cell_weights(pts, values, {0, 0, 0}, 1.0);
  ASSERT_TRUE(single && at_zero);
  EXPECT_EQ(single->weights, at_zero->weights);
  EXPECT_EQ(single->mean, at_zero->mean);
}

TEST(CellDecluster, ScanPicksTheExtremeMeanEarliestFirst) {
  // A cluster of high values and one low value far away.
  const auto pts = on_x({0.0, 0.1, 5.0});
  const std::vector<double> values = {10, 10, 1};
  // Size 0.01: own cells, mean 7; size 1: the pair shares a cell, mean 5.5;
  // size 100: one cell, mean 7.
  const std::vector<double> sizes = {0.01, 1.0, 100.0};
  auto low = optimal_cell_size(pts, values, sizes, 1, false);
  ASSERT_TRUE(low);
  EXPECT_EQ(low->size, 1.0);
  EXPECT_DOUBLE_EQ(low->mean, 5.5);
  auto high = optimal_cell_size(pts, values, sizes, 1, true);
  ASSERT_TRUE(high);
  EXPECT_EQ(high->size, 0.01);
  EXPECT_DOUBLE_EQ(high->mean, 7.0);
  const std::vector<double> tied = {100.0, 0.01};
  for (bool maximize : {false, true}) {
    auto r = optimal_cell_size(pts, values, tied, 1, maximize);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size, 100.0);
  }
}

// Thousands of occupied cells (the count table grows many times) against
// counts kept in a std::map; the parallel scan of sizes against each size alone.
TEST(CellDecluster, ManyCellsAndSizes) {
  std::vector<Point3> pts;
  std::vector<double> values;
  std::uint64_t state = 12345;
  const auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  for (int i = 0; i < 6000; ++i) {
    pts.push_back({next() * 100.0 - 50.0, next() * 100.0, next() * 3.0});
    values.push_back(next() * 10.0);
  }
  const Point3 origin{0.3, -0.2, 0.1};
  auto w = cell_weights(pts, values, origin, 1.5);
  ASSERT_TRUE(w);
  std::map<std::array<std::int64_t, 3>, int> counts;
  const auto key = [&](const Point3& p) {
    std::array<std::int64_t, 3> k;
    for (std::size_t a = 0; a < 3; ++a)
      k[a] = static_cast<std::int64_t>(std::floor((p[a] - origin[a]) / 1.5));
    return k;
  };
  for (const auto& p : pts) ++counts[key(p)];
  ASSERT_GT(counts.size(), 1000u);
  const double per_cell = 6000.0 / static_cast<double>(counts.size());
  for (std::size_t i = 0; i < pts.size(); ++i)
    ASSERT_EQ(w->weights[i], (1.0 / counts[key(pts[i])]) * per_cell) << i;

  const std::vector<double> sizes = {0.5, 2.0, 7.0, 30.0, 1.0, 12.0};
  auto means = decluster_means(pts, values, sizes, 3);
  ASSERT_TRUE(means);
  ASSERT_EQ(means->size(), sizes.size());
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    auto one = decluster_mean_over_offsets(pts, values, sizes[k], 3);
    ASSERT_TRUE(one);
    EXPECT_EQ((*means)[k], *one);
  }
  const auto choice = choose_cell_size(sizes, *means, false);
  EXPECT_EQ(choice.mean, *std::min_element(means->begin(), means->end()));
}

TEST(CellDecluster, Errors) {
  const auto pts = on_x({0, 1});
  const std::vector<double> two = {1, 2}, one = {1};
  const std::vector<Point3> none;
  const std::vector<double> no_values, sizes = {1.0}, no_sizes, bad_sizes = {1.0, -1.0};
  struct Case {
    TransformResult<Declustered> result;
    std::string message;
  };
  const std::vector<Case> cases = {
      {cell_weights(none, no_values, {0, 0, 0}, 1.0), "insufficient data: no samples"},
      {cell_weights(pts, one, {0, 0, 0}, 1.0), "invalid parameters: length mismatch"},
      {cell_weights(pts, two, {0, 0, 0}, 0.0), "invalid parameters: cell_size must be > 0"},
      {cell_weights(pts, two, {0, 0, 0}, kNaN), "invalid parameters: cell_size must be > 0"},
      {cell_weights_over_offsets(none, no_values, 1.0, 0), "invalid parameters: n_offsets must be > 0"},
      {cell_weights_over_offsets(none, no_values, 1.0, 3), "insufficient data: no samples"},
      {polygon_weights(none, no_values, 10), "insufficient data: no samples"},
      {polygon_weights(pts, one, 10), "invalid parameters: length mismatch"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().message(), c.message);
  }
  auto m = decluster_mean_over_offsets(pts, two, -2.0, 4);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "invalid parameters: cell_size must be > 0");
  struct ScanCase {
    std::span<const double> sizes;
    std::size_t offsets;
    std::string message;
  };
  const std::vector<ScanCase> scans = {
      {no_sizes, 0, "invalid parameters: no candidate sizes"},
      {sizes, 0, "invalid parameters: n_offsets must be > 0"},
      {bad_sizes, 2, "invalid parameters: cell_size must be > 0"},
  };
  for (const auto& c : scans) {
    auto r = optimal_cell_size(pts, two, c.sizes, c.offsets, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(PolygonDecluster, NodesGoToTheNearestSampleLowestIndexFirst) {
  // One active axis, ten nodes at 0.5 … 9.5: sample 0 owns 0.5 (a tie with
  // sample 1), sample 1 owns 1.5 … 5.5 (5.5 a tie with sample 2), sample 2
  // the remaining four.
  const auto pts = on_x({0.0, 1.0, 10.0});
  const std::vector<double> values = {1, 2, 3};
  auto r = polygon_weights(pts, values, 10);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->weights.size(), 3u);
  EXPECT_DOUBLE_EQ(r->weights[0], 0.3);
  EXPECT_DOUBLE_EQ(r->weights[1], 1.5);
  EXPECT_DOUBLE_EQ(r->weights[2], 1.2);
  EXPECT_DOUBLE_EQ(r->mean, (0.3 * 1 + 1.5 * 2 + 1.2 * 3) / 3.0);
}

TEST(PolygonDecluster, GridRoundsUpPerAxis) {
  // Extents 4 and 1 with one node requested (0 behaves as 1): spacing 2, so
  // 2 x 1 nodes at (1, 0.5) and (3, 0.5); the second is equally near samples
  // 1 and 2 and goes to sample 1. Constant z: one layer.
  const std::vector<Point3> pts = {{0, 0, 7}, {4, 1, 7}, {4, 0, 7}};
  const std::vector<double> values = {1, 2, 3};
  for (std::uint64_t nodes : {0u, 1u}) {
    auto r = polygon_weights(pts, values, nodes);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->weights, (std::vector<double>{1.5, 1.5, 0.0}));
    EXPECT_DOUBLE_EQ(r->mean, 1.5);
  }
}

TEST(PolygonDecluster, DegenerateLayouts) {
  // A single sample, or all samples within 1e-9 of one point: weight 1 each.
  auto one = polygon_weights(on_x({3.0}), std::vector<double>{4.0}, 100);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->weights, std::vector<double>{1.0});
  EXPECT_EQ(one->mean, 4.0);
  auto close = polygon_weights(on_x({3.0, 3.0 + 1e-10}), std::vector<double>{1.0, 2.0}, 100);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->weights, (std::vector<double>{1.0, 1.0}));
  EXPECT_EQ(close->mean, 1.5);

  // Coincident samples: the first takes every node, the second none.
  const std::vector<Point3> pts = {{0, 0, 0}, {2, 2, 0}, {2, 2, 0}, {0, 2, 0}};
  auto r = polygon_weights(pts, std::vector<double>{1, 2, 3, 4}, 400);
  ASSERT_TRUE(r);
  EXPECT_GT(r->weights[1], 0.0);
  EXPECT_EQ(r->weights[2], 0.0);
  EXPECT_NEAR(sum(r->weights), 4.0, 1e-12);
}

TEST(PolygonDecluster, ClusteredSamplesAreDownWeighted) {
  // A tight cluster in one corner of a regular 5 x 5 layout.
  std::vector<Point3> pts;
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) pts.push_back({i * 10.0, j * 10.0, 0.0});
  for (int k = 0; k < 5; ++k) pts.push_back({1.0 + k * 0.2, 1.0, 0.0});
  const std::vector<double> values(pts.size(), 1.0);
  auto poly = polygon_weights(pts, values, 10000);
  auto cell = cell_weights_over_offsets(pts, values, 10.0, 25);
  ASSERT_TRUE(poly && cell);
  for (const auto* w : {&poly->weights, &cell->weights}) {
    EXPECT_NEAR(sum(*w), static_cast<double>(pts.size()), 1e-9);
    // The corner sample and the cluster share roughly one regular share.
    double corner = (*w)[0];
    for (std::size_t k = 25; k < 30; ++k) corner += (*w)[k];
    EXPECT_LT(corner, 2.0 * (*w)[12]);
    EXPECT_GT((*w)[12], 1.0);
  }
}

}  // namespace
}  // namespace gralven::transforms
