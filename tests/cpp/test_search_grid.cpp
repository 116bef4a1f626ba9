// Search grid: layout, exact nearest-first order, appending.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "gralven/estimation/search_grid.h"

namespace gralven::estimation {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Hit = std::pair<double, std::uint32_t>;

// Every point with d2 <= limit, fully sorted by (d2, index), cut at `stop`.
std::vector<Hit> brute(const std::vector<Point>& pts, const Point& q, double limit, std::size_t stop) {
  std::vector<Hit> all;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const double dx = pts[i][0] - q[0], dy = pts[i][1] - q[1], dz = pts[i][2] - q[2];
    const double d2 = (dx * dx + dy * dy) + dz * dz;
    if (d2 <= limit && d2 < kInf) all.emplace_back(d2, static_cast<std::uint32_t>(i));
  }
  std::sort(all.begin(), all.end());
  if (all.size() > stop) all.resize(stop);
  return all;
}

std::vector<Hit> walk(const Grid& g, const Point& q, double limit, std::size_t stop) {
  std::vector<Hit> got;
  Grid::Heap heap;
  g.nearest(
      q,
      [&](double d2, std::uint32_t i) {
        got.emplace_back(d2, i);
        return got.size() >= stop;
      },
      limit, heap);
  return got;
}

// The bounded walk: the first k of the same order.
std::vector<Hit> bounded(const Grid& g, const Point& q, double limit, std::size_t k) {
  Grid::Heap heap;
  g.nearest_k(q, k, limit, heap);
  std::vector<Hit> got;
  for (const Grid::Candidate& c : heap) got.emplace_back(std::bit_cast<double>(c.d2_bits), c.index);
  return got;
}

std::pair<Point, Point> box(const std::vector<Point>& pts) {
  Point lo{0, 0, 0}, hi{0, 0, 0};
  bool any = false;
  for (const Point& p : pts) {
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) continue;
    for (int a = 0; a < 3; ++a) {
      lo[a] = any ? std::min(lo[a], p[a]) : p[a];
      hi[a] = any ? std::max(hi[a], p[a]) : p[a];
    }
    any = true;
  }
  return {lo, hi};
}

TEST(SearchGrid, ShellTable) {
  const ShellTable& t = shell_table();
  EXPECT_EQ(t.offsets.size(), 15625u);
  ASSERT_EQ(t.shells.size(), 212u);
  EXPECT_EQ(t.shells[0].key, 0u);
  EXPECT_EQ(t.shells[0].end, 27u);
  EXPECT_EQ(t.shells[1].key, 1u);
  EXPECT_EQ(t.shells[1].end, 81u);
  EXPECT_EQ(t.shells.back().key, 363u);
  EXPECT_EQ(t.shells.back().end, 15625u);
  EXPECT_EQ(&t, &shell_table());
  EXPECT_EQ(t.offsets[0].dx, -1);  // key 0 in (dx, dy, dz) order
  EXPECT_EQ(t.offsets[0].dy, -1);
  EXPECT_EQ(t.offsets[0].dz, -1);
}

TEST(SearchGrid, Layout) {
  struct Case {
    const char* name;
    std::vector<Point> pts;
    Point lo, hi;
    double edge;
    std::array<std::size_t, 3> counts;
  };
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  auto spread = [&](double sx, double sy, double sz) {
    std::vector<Point> p(100);
    for (auto& q : p) q = {u(rng) * sx, u(rng) * sy, u(rng) * sz};
    return p;
  };
  const std::vector<Case> cases = {
      {"no points", {}, {0, 0, 0}, {0, 0, 0}, 1.0, {1, 1, 1}},
      {"one location", std::vector<Point>(5, Point{3, 3, 3}), {3, 3, 3}, {3, 3, 3}, 1.0, {1, 1, 1}},
      {"slab doubles once", spread(1000, 1000, 10), {0, 0, 0}, {1000, 1000, 10},
       2.0 * std::cbrt(1e7 / 100.0), {11, 11, 1}},
      {"plane", spread(1000, 1000, 0), {0, 0, 0}, {1000, 1000, 0}, 100.0, {11, 11, 1}},
      {"segment", spread(1000, 0, 0), {0, 0, 0}, {1000, 0, 0}, 10.0, {101, 1, 1}},
  };
  for (const auto& c : cases) {
    const Grid g = Grid::build(c.pts, c.lo, c.hi);
    EXPECT_NEAR(g.edge(), c.edge, 1e-9 * c.edge) << c.name;
    EXPECT_EQ(g.counts(), c.counts) << c.name;
    EXPECT_EQ(g.built(), c.pts.size()) << c.name;
  }
  const Grid g = Grid::build(cases[1].pts, cases[1].lo, cases[1].hi);
  const auto hits = walk(g, {3, 3, 3}, kInf, 100);
  ASSERT_EQ(hits.size(), 5u);
  for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(hits[i], (Hit{0.0, i}));
  EXPECT_TRUE(walk(Grid::build({}, {0, 0, 0}, {0, 0, 0}), {0, 0, 0}, kInf, 10).empty());
  // Cells of far points clamp to the boundary; NaN lands in cell 0.
  const Grid seg = Grid::build(cases[4].pts, {0, 0, 0}, {1000, 0, 0});
  EXPECT_EQ(seg.cell({-5e300, 0, 0}), (Grid::Cell{0, 0, 0}));
  EXPECT_EQ(seg.cell({5e300, 7, -7}), (Grid::Cell{100, 0, 0}));
  EXPECT_EQ(seg.cell({kNaN, 0, 0}), (Grid::Cell{0, 0, 0}));
}

// The walk must give exactly the sorted sequence, for clustered, tied,
// non-finite and far-away points, finite and infinite limits, and a
// consumer that stops early.
TEST(SearchGrid, NearestMatchesFullSort) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<Point> pts;
  for (int i = 0; i < 1500; ++i) pts.push_back({u(rng) * 5000.0, u(rng) * 40.0, u(rng) * 3.0});
  for (int i = 0; i < 200; ++i) pts.push_back({2500.0 + u(rng), 20.0 + u(rng), 1.0});  // a cluster
  for (int i = 0; i < 30; ++i) pts.push_back(pts[static_cast<std::size_t>(i * 7)]);   // exact twins
  pts.push_back({kNaN, 1, 1});
  pts.push_back({kInf, 1, 1});
  pts.push_back({1, -kInf, 1});
  const auto [lo, hi] = box(pts);
  std::vector<Point> queries = {{0, 0, 0},      {5000, 40, 3},  {2500.5, 20.5, 1}, pts[7],
                                {-1e5, 20, 1},  {1e6, -1e6, 9}, {2500, 1e4, 0}};
  for (int i = 0; i < 20; ++i) queries.push_back({u(rng) * 6000.0 - 500.0, u(rng) * 50.0, u(rng) * 3.0});
  const std::vector<double> limits = {kInf, 0.0, 400.0 * 400.0, 30.0 * 30.0, 1e12};
  const std::vector<std::size_t> stops = {1, 16, 100, 1000000};
  // The order never depends on how full the cells are.
  for (const double per_cell : {1.0, 3.0}) {
    const Grid g = Grid::build(pts, lo, hi, per_cell);
    ASSERT_GE(g.counts()[0], 30u);  // queries at the ends need the ring walk
    for (const Point& q : queries) {
      for (const double limit : limits) {
        for (const std::size_t stop : stops) {
          const auto want = brute(pts, q, limit, stop);
          ASSERT_EQ(walk(g, q, limit, stop), want) << q[0] << "," << q[1] << "," << q[2] << " limit " << limit
                                                   << " stop " << stop << " per cell " << per_cell;
          ASSERT_EQ(bounded(g, q, limit, stop), want) << q[0] << "," << q[1] << "," << q[2] << " limit "
                                                      << limit << " k " << stop << " per cell " << per_cell;
        }
      }
    }
    // A zero limit reports only points at the query itself.
    const auto at = walk(g, pts[7], 0.0, 100);
    ASSERT_EQ(at.size(), 2u);
    EXPECT_EQ(at[0].second, 7u);
    EXPECT_EQ(at[1].second, 1701u);  // the twin of pts[7]
  }
}

TEST(SearchGrid, AppendKeepsOrRebuilds) {
  std::vector<Point> pts;
  for (int i = 0; i < 10; ++i) pts.push_back({double(i), double(i % 3), 0.0});
  auto [lo, hi] = box(pts);
  Grid g = Grid::build(pts, lo, hi);
  const auto counts = g.counts();

  pts.push_back({4.5, 1.0, 0.0});  // inside
  g.add(pts);
  EXPECT_EQ(g.counts(), counts);
  EXPECT_EQ(g.built(), 10u);
  EXPECT_EQ(g.appended(), 1u);

  pts.push_back({kNaN, 0, 0});  // non-finite: kept aside, never reported
  g.add(pts);
  EXPECT_EQ(g.built(), 10u);

  pts.push_back({19.0, 2.0, 4.0});  // outside: rebuild with 25 % margins
  g.add(pts);
  EXPECT_EQ(g.built(), 13u);
  EXPECT_EQ(g.appended(), 0u);
  EXPECT_EQ(g.lo(), (Point{-4.75, -0.5, -1.0}));
  EXPECT_EQ(g.hi(), (Point{23.75, 2.5, 5.0}));

  // Inside points up to 2 * max(built, 32) = 64 stay appended; the 64th
  // point rebuilds without margins, then the threshold is 128.
  while (pts.size() < 63) {
    pts.push_back({double(pts.size() % 19), 1.0, 2.0});
    g.add(pts);
  }
  EXPECT_EQ(g.built(), 13u);
  EXPECT_EQ(g.appended(), 50u);
  pts.push_back({3.0, 1.0, 2.0});
  g.add(pts);
  EXPECT_EQ(g.built(), 64u);
  EXPECT_EQ(g.lo(), (Point{0.0, 0.0, 0.0}));
  EXPECT_EQ(g.hi(), (Point{19.0, 2.0, 4.0}));
  while (pts.size() < 127) {
    pts.push_back({double(pts.size() % 17), 0.5, 1.0});
    g.add(pts);
  }
  EXPECT_EQ(g.built(), 64u);
  pts.push_back({1.0, 1.0, 1.0});
  g.add(pts);
  EXPECT_EQ(g.built(), 128u);

  for (const Point& q : {Point{0, 0, 0}, Point{10, 1, 2}, Point{30, -5, 9}})
    for (const double limit : {kInf, 9.0}) {
      ASSERT_EQ(walk(g, q, limit, 1000), brute(pts, q, limit, 1000));
      for (const std::size_t k : {1u, 5u, 1000u}) ASSERT_EQ(bounded(g, q, limit, k), brute(pts, q, limit, k));
    }
}

// The bounded walk against a full sort for every count it keeps in order,
// over scattered points, a dense clump far fuller than any count, exact
// twins and points appended since the build.
TEST(SearchGrid, BoundedMatchesFullSortForEveryCount) {
  std::mt19937_64 rng(23);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (const bool flat : {true, false}) {
    std::vector<Point> pts;
    for (int i = 0; i < 3000; ++i) pts.push_back({u(rng) * 1000.0, u(rng) * 700.0, flat ? 5.0 : u(rng) * 90.0});
    for (int i = 0; i < 300; ++i) pts.push_back({400.0 + u(rng), 300.0 + u(rng), flat ? 5.0 : 40.0});
    for (int i = 0; i < 40; ++i) pts.push_back(pts[static_cast<std::size_t>(i * 13)]);
    const auto [lo, hi] = box(pts);
    for (const double per_cell : {1.0, 3.2}) {
      Grid g = Grid::build(pts, lo, hi, per_cell);
      std::vector<Point> grown = pts;
      for (int i = 0; i < 200; ++i) {
        grown.push_back({u(rng) * 1000.0, u(rng) * 700.0, flat ? 5.0 : u(rng) * 90.0});
        g.add(grown);
      }
      ASSERT_GT(g.appended(), 0u);
      std::vector<Point> queries = {{400.5, 300.5, flat ? 5.0 : 40.0}, {-300, 900, 5}, grown.back()};
      for (int i = 0; i < 25; ++i) queries.push_back({u(rng) * 1100.0 - 50.0, u(rng) * 800.0 - 50.0, u(rng) * 90.0});
      for (const Point& q : queries)
        for (const double limit : {kInf, 60.0 * 60.0})
          for (const std::size_t k : {1u, 2u, 3u, 7u, 16u, 31u, 32u, 33u, 63u, 64u, 65u})
            ASSERT_EQ(bounded(g, q, limit, k), brute(grown, q, limit, k))
                << q[0] << "," << q[1] << "," << q[2] << " limit " << limit << " k " << k << " per cell "
                << per_cell << " flat " << flat;
    }
  }
}

// Points in one plane (a grid one cell thick on an axis) on an integer
// lattice, many at equal distances from lattice and half-lattice queries:
// ties are cut by index the same way by both walks, whichever axis is flat.
TEST(SearchGrid, FlatLatticeTies) {
  for (int flat = 0; flat < 3; ++flat) {
    std::vector<Point> pts;
    for (int i = 0; i < 60; ++i)
      for (int j = 0; j < 45; ++j) {
        Point p{0, 0, 0};
        p[(flat + 1) % 3] = i;
        p[(flat + 2) % 3] = j;
        p[flat] = 7.0;
        pts.push_back(p);
      }
    for (int i = 0; i < 40; ++i) pts.push_back(pts[static_cast<std::size_t>(i * 31)]);  // twins
    const auto [lo, hi] = box(pts);
    const Grid g = Grid::build(pts, lo, hi);
    ASSERT_EQ(g.counts()[static_cast<std::size_t>(flat)], 1u);
    for (const double a : {0.0, 10.0, 10.5, 59.0, -20.0, 100.0})
      for (const double b : {0.0, 22.0, 22.5, 44.0}) {
        Point q{7.0, 7.0, 7.0};
        q[(flat + 1) % 3] = a;
        q[(flat + 2) % 3] = b;
        for (const double limit : {kInf, 9.0, 2.25})
          for (const std::size_t k : {1u, 4u, 16u, 24u, 100u}) {
            const auto want = brute(pts, q, limit, k);
            ASSERT_EQ(walk(g, q, limit, k), want) << flat << " " << a << "," << b << " k " << k;
            ASSERT_EQ(bounded(g, q, limit, k), want) << flat << " " << a << "," << b << " k " << k;
          }
      }
  }
}

}  // namespace

TEST(SearchGrid, RebuildKeepsCellFullness) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0.0, 100.0);
  std::vector<Point> pts;
  for (int i = 0; i < 1000; ++i) pts.push_back({u(rng), u(rng), 0.0});
  const auto [lo, hi] = box(pts);
  Grid sparse = Grid::build(pts, lo, hi, 1.0);
  Grid full = Grid::build(pts, lo, hi, 4.0);
  EXPECT_NEAR(full.edge() / sparse.edge(), 2.0, 0.01);
  pts.push_back({500.0, 500.0, 0.0});  // outside the box: both rebuild
  sparse.add(pts);
  full.add(pts);
  EXPECT_EQ(full.built(), pts.size());
  EXPECT_NEAR(full.edge() / sparse.edge(), 2.0, 0.01);
  const Point q{50.0, 50.0, 0.0};
  EXPECT_EQ(bounded(full, q, kInf, 24), brute(pts, q, kInf, 24));
}
}  // namespace gralven::estimation
