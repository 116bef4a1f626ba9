/*
 * Pins down how despike breaks ties: samples that share a value are spread upward in tiny distinct
 * steps, while untied values and the order between different values stay as they were.
 * Single-variable cases mostly go through one(). Where neighbourhoods cannot decide a tie, the
 * expected order is recomputed from a ChaCha12 generator with the same seed, and the sample with
 * the smaller key stays lowest.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gralven/transforms/despike.h"
#include "gralven/util/parallel.h"
#include "gralven/util/random.h"

namespace gralven::transforms {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<Point3> on_x(std::vector<double> xs) {
  std::vector<Point3> out;
  for (double x : xs) out.push_back({x, 0.0, 0.0});
  return out;
}

std::vector<double> one(const std::vector<Point3>& pts, std::vector<double> values,
                        std::vector<double> radii, std::uint64_t seed = 0) {
  const std::vector<std::vector<double>> vars = {std::move(values)};
  auto r = despike(pts, vars, radii, seed);
  // EXPECT rather than ASSERT, because fatal gtest assertions only work in functions returning
  // void. After a failure the caller gets an empty vector.
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? (*r)[0] : std::vector<double>{};
}

TEST(Despike, UntiedValuesAreUnchanged) {
  const std::vector<double> values = {3.5, -1.0, 2.0, 0.0, 7.25};
  EXPECT_EQ(one(on_x({0, 1, 2, 3, 4}), values, {1.0, 2.0}), values);
}

TEST(Despike, TieWithoutRadiiFollowsTheRandomKeys) {
  const auto pts = on_x({0, 100, 200});
  for (std::uint64_t seed : {0u, 1u, 2u, 3u}) {
    random::ChaCha12 rng(seed);
    // Declarators are initialised left to right, so k0 is the first draw, for sample 0, and k1 the
    // second, for sample 1.
    const double k0 = rng.uniform(), k1 = rng.uniform();
    const auto out = one(pts, {1, 1, 2}, {}, seed);
    const double first = k0 < k1 ? out[0] : out[1];
    const double second = k0 < k1 ? out[1] : out[0];
    EXPECT_EQ(first, 1.0) << seed;
    // The gap to the next value is 2 - 1 = 1, and 1e-4 of it is split over two tied samples, so
    // the upper one rises by 1e-4 / 2 = 0.00005.
    EXPECT_EQ(second, 1.00005) << seed;
    EXPECT_EQ(out[2], 2.0);
  }
}

TEST(Despike, GapRules) {
  // A single group: gap max(|5|, 1) = 5, steps of 5e-4 / n.
  auto all = one(on_x({0, 10, 20, 30}), {5, 5, 5, 5}, {});
  // Which sample takes which step depends on the keys, so the results are sorted first: 5,
  // 5.000125, 5.00025, 5.000375.
  std::sort(all.begin(), all.end());
  for (int t = 0; t < 4; ++t) EXPECT_EQ(all[t], (t * (5.0 * 1e-4)) / 4.0 + 5.0);
  // A tie at the top uses the gap down to the previous value, spread upward.
  auto top = one(on_x({0, 10, 20}), {1, 3, 3}, {});
  std::sort(top.begin(), top.end());
  // The gap down is 3 - 1 = 2, so the step is 2e-4 / 2 and the upper sample becomes 3.0001.
  EXPECT_EQ(top, (std::vector<double>{1.0, 3.0, (1.0 * (2.0 * 1e-4)) / 2.0 + 3.0}));
}

TEST(Despike, NeighbourhoodRanksOrderTheTie) {
  // Samples 0 and 1 tie at 0. Sample 0 sits next to a high value, sample 1
  // next to a low one, so sample 0 ranks above sample 1 whatever the seed.
  const auto pts = on_x({0, 100, 1, 101});
  for (std::uint64_t seed = 0; seed < 8; ++seed) {
    const auto out = one(pts, {0, 0, 50, -50}, {2.0, 4.0}, seed);
    EXPECT_EQ(out[1], 0.0) << seed;
    // The next value above 0 is 50, which gives a step of 50 * 1e-4 / 2 = 0.0025.
    EXPECT_EQ(out[0], (1.0 * (50.0 * 1e-4)) / 2.0) << seed;
    EXPECT_EQ(out[2], 50.0);
    EXPECT_EQ(out[3], -50.0);
  }
  // With radius 0 only co-located samples count: the tie falls to the keys.
  random::ChaCha12 rng(5);
  const double k0 = rng.uniform(), k1 = rng.uniform();
  const auto out = one(pts, {0, 0, 50, -50}, {0.0}, 5);
  EXPECT_EQ(out[k0 < k1 ? 0 : 1], 0.0);
}

TEST(Despike, VariablesShareOneOrdering) {
  // Samples 0 and 1 tie in both variables; whichever rises in one rises in
  // the other.
  const auto pts = on_x({0, 0.5, 30, 60});
  // Within radius 1 both tied samples see the same two points, so only the seed's keys can part
  // them.
  for (std::uint64_t seed = 0; seed < 8; ++seed) {
    const std::vector<std::vector<double>> vars = {{1, 1, 5, 9}, {7, 7, 0, 3}};
    auto r = despike(pts, vars, std::vector<double>{1.0}, seed);
    ASSERT_TRUE(r);
    const bool first_up_a = (*r)[0][0] > (*r)[0][1];
    const bool first_up_b = (*r)[1][0] > (*r)[1][1];
    EXPECT_EQ(first_up_a, first_up_b) << seed;
  }
}

TEST(Despike, SameResultOnAnyNumberOfThreads) {
  std::vector<Point3> pts;
  std::vector<double> a, b;
  random::ChaCha12 rng(42);
  for (int i = 0; i < 3000; ++i) {
    pts.push_back({rng.uniform() * 100, rng.uniform() * 100, 0.0});
    a.push_back(std::floor(rng.uniform() * 20) * 0.5);  // many ties
    b.push_back(std::floor(rng.uniform() * 7));
  }
  const std::vector<std::vector<double>> vars = {a, b};
  const auto radii = default_radii(pts);
  ASSERT_EQ(radii.size(), 4u);
  TransformResult<std::vector<std::vector<double>>> serial, wide;
  {
    parallel::ThreadLimit limit(1);
    serial = despike(pts, vars, radii, 9);
  }
  {
    parallel::ThreadLimit limit(8);
    wide = despike(pts, vars, radii, 9);
  }
  ASSERT_TRUE(serial && wide);
  EXPECT_EQ(*serial, *wide);
  // Every variable comes back with distinct values in the original order.
  for (std::size_t j = 0; j < 2; ++j) {
    auto s = (*serial)[j];
    std::sort(s.begin(), s.end());
    EXPECT_EQ(std::adjacent_find(s.begin(), s.end()), s.end());
    // Offsets 1 and 7 sample the pairs instead of testing all of them. Equal inputs are left out
    // because their order comes from ranks and keys.
    for (std::size_t i = 0; i < vars[j].size(); ++i)
      for (std::size_t k : {i + 1, i + 7}) {
        if (k >= vars[j].size()) continue;
        if (vars[j][i] < vars[j][k]) {
          EXPECT_LT((*serial)[j][i], (*serial)[j][k]);
        }
      }
  }
}

TEST(Despike, Errors) {
  const auto pts = on_x({0, 1, 2});
  const std::vector<double> ok = {1, 1, 2};
  struct Case {
    std::vector<Point3> pts;
    std::vector<std::vector<double>> vars;
    std::vector<double> radii;
    std::string message;
  };
  // The NaN value is paired with a negative radius, which shows that values are checked before
  // radii. In the last case the step is 2 * 1e-4 / 2 = 1e-4, while doubles near 1e16 are 2 apart,
  // so adding it changes nothing.
  const std::vector<Case> cases = {
      {{}, {{}}, {}, "insufficient data: no samples"},
      {pts, {}, {}, "insufficient data: no samples"},
      {pts, {ok, {1, 2}}, {}, "invalid parameters: every variable needs one value per sample"},
      {pts, {{1, kNaN, 2}}, {-1.0}, "invalid parameters: values must be finite"},
      {pts, {ok}, {1.0, -1.0}, "invalid parameters: radii must be finite and non-negative"},
      {pts, {ok}, {kInf}, "invalid parameters: radii must be finite and non-negative"},
      {pts, {ok}, {kNaN}, "invalid parameters: radii must be finite and non-negative"},
      {{{0, 0, 0}, {kNaN, 0, 0}, {1, 1, 1}}, {ok}, {}, "invalid parameters: coordinates must be finite"},
      // The gap is below the spacing of doubles at 1e16.
      {pts, {{1e16, 1e16, 1e16 + 2}}, {}, "invalid parameters: too many ties to separate in floating point"},
  };
  for (const auto& c : cases) {
    auto r = despike(c.pts, c.vars, c.radii, 0);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  const std::vector<std::vector<double>> vars = {ok};
  // -0.0 compares equal to 0 and so counts as non-negative.
  EXPECT_TRUE(despike(pts, vars, std::vector<double>{-0.0}, 0));
}

TEST(DespikeRadii, UpperMedianOfNearestDistances) {
  // The nearest distances are 1, 1, 2 and 3. The upper of the two middle ones is 2, and each
  // further radius doubles the one before.
  EXPECT_EQ(default_radii(on_x({0, 1, 3, 6})), (std::vector<double>{2, 4, 8, 16}));
  EXPECT_TRUE(default_radii(on_x({2, 2})).empty());
  EXPECT_TRUE(default_radii({}).empty());
  EXPECT_TRUE(default_radii(on_x({0, kNaN})).empty());
  // Coincident points are skipped in favour of the first positive distance.
  EXPECT_EQ(default_radii(on_x({0, 0, 5})), (std::vector<double>{5, 10, 20, 40}));
}

TEST(DespikeOrder, SortedAndGroups) {
  const std::vector<double> v = {2.0, 0.0, -0.0, 2.0, -3.0};
  const auto order = sorted(v);
  // -0.0 (index 2) sorts before 0.0 (index 1) although the two compare equal, and the two 2.0
  // entries keep their index order.
  EXPECT_EQ(order, (std::vector<std::size_t>{4, 2, 1, 0, 3}));
  const auto g = groups(order, v);
  ASSERT_EQ(g.size(), 3u);
  // Groups are half-open ranges of positions in order, not sample indices: g[1] covers order[1]
  // and order[2], which are samples 2 and 1.
  EXPECT_EQ(g[0], std::make_pair(std::size_t{0}, std::size_t{1}));
  EXPECT_EQ(g[1], std::make_pair(std::size_t{1}, std::size_t{3}));  // -0 and 0
  EXPECT_EQ(g[2], std::make_pair(std::size_t{3}, std::size_t{5}));
}

}  // namespace
}  // namespace gralven::transforms
