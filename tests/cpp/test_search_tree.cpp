// Sample index: admission rules, grouping of equal distances, queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "gralven/estimation/search.h"
#include "gralven/util/parallel.h"

namespace gralven::estimation {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using Indices = std::vector<std::size_t>;

// An omitted hole or domain stays empty instead of becoming 0, so a test that passes only
// coordinates gets samples with no domain code at all.
Sample at(double x, double y, double z, double value = 0.0,
          std::optional<std::uint32_t> hole = std::nullopt,
          std::optional<std::uint32_t> domain = std::nullopt) {
  Sample s;
  s.x = x;
  s.y = y;
  s.z = z;
  s.value = value;
  s.hole = hole;
  s.domain = domain;
  return s;
}

// Only the count limits and the radius are set. Soft domains, the high-grade rule, octants,
// calibration and anisotropy keep their defaults until a test assigns them.
Search search(std::uint64_t min, std::uint64_t max, double radius) {
  Search s;
  s.min_samples = min;
  s.max_samples = max;
  s.radius = radius;
  return s;
}

// The three angles come first, then the three ranges. The result of make is dereferenced directly,
// so pass only values it accepts.
Anisotropy aniso(double az, double dip, double rake, double a, double b, double c) {
  return *Anisotropy::make({az, dip, rake, a, b, c});
}

// Unwraps a result that should have succeeded. EXPECT is used because ASSERT needs a void
// function. On an error the test is already marked as failed, and the empty list lets the caller's
// comparison still run.
Indices ok(const EstimResult<Indices>& r) {
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : Indices{};
}

TEST(SearchTree, EmptyIndexAnswersFromMinimumRules) {
  const SearchTree empty({}, search(1, 16, 100));
  auto r = empty.neighbors({0, 0, 0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "search failed: found 0 samples, need at least 1");
  EXPECT_TRUE(empty.sectors().flat);
  EXPECT_FALSE(empty.origin());
  // With a minimum of 0, finding nothing is a success with an empty list; with a minimum of 1 the
  // same query above is an error.
  EXPECT_EQ(ok(SearchTree({}, search(0, 16, 100)).neighbors({0, 0, 0})), Indices{});
  // max_samples 0 (a record that never passed the check) selects nothing.
  const std::vector<Sample> one = {at(0, 0, 0)};
  EXPECT_EQ(ok(SearchTree(one, search(0, 0, 100)).neighbors({0, 0, 0})), Indices{});
}

TEST(SearchTree, EqualDistancesInIndexOrderAndRadiusBound) {
  const std::vector<Sample> s = {at(2, 0, 0), at(0, 2, 0), at(1, 0, 0), at(-2, 0, 0), at(0, -2, 0)};
  // Sample 2 is at distance 1 and the other four tie at 2. The limit of 3 cuts through the tie, so
  // the lower indices 0 and 1 get the remaining places.
  EXPECT_EQ(ok(SearchTree(s, search(1, 3, 100)).neighbors({0, 0, 0})), (Indices{2, 0, 1}));
  EXPECT_EQ(ok(SearchTree(s, search(1, 16, 100)).neighbors({0, 0, 0})), (Indices{2, 0, 1, 3, 4}));

  // The radius is inclusive: exactly 10 is admitted on either side, 10.000001 is not.
  const std::vector<Sample> edge = {at(10, 0, 0), at(10.000001, 0, 0), at(-10, 0, 0)};
  EXPECT_EQ(ok(SearchTree(edge, search(1, 16, 10)).neighbors({0, 0, 0})), (Indices{0, 2}));
}

TEST(SearchTree, SoftDomainBoundaries) {
  const std::vector<Sample> s = {at(24.9, 0, 0, 0, std::nullopt, 1), at(0, 25, 0, 0, std::nullopt, 1),
                                 at(0, -30, 0, 0, std::nullopt, 0), at(-40, 0, 0, 0, std::nullopt, 0),
                                 at(0, 0, 50, 0, std::nullopt, std::nullopt)};
  Search all = search(0, 16, 100);
  all.soft = SoftCodes::all(25.0);
  const SearchTree t(s, all);
  // For target domain 0, sample 0 (domain 1, at 24.9) passes the soft limit, but sample 1 at
  // exactly 25 does not, because the limit is strict. Samples 2 and 3 share the domain, and sample
  // 4 has no domain and is admitted at 50.
  EXPECT_EQ(ok(t.neighbors_in({0, 0, 0}, 0)), (Indices{0, 2, 3, 4}));
  // A target without a domain puts no domain restriction on the samples, whatever their distance.
  EXPECT_EQ(ok(t.neighbors_in({0, 0, 0}, std::nullopt)), (Indices{0, 1, 2, 3, 4}));
  EXPECT_EQ(ok(t.neighbors_in({0, 0, 0}, 7)), (Indices{0, 4}));  // 24.9 < 25 for every pair

  Search hard = search(0, 16, 100);
  // Without soft codes a sample of another domain is left out at any distance, while the sample
  // with no domain still passes.
  EXPECT_EQ(ok(SearchTree(s, hard).neighbors_in({0, 0, 0}, 0)), (Indices{2, 3, 4}));

  Search pairs = search(0, 16, 100);
  pairs.soft = SoftCodes::pairs({{0, 1, 30.0}, {0, 1, 1.0}});  // the first match counts
  const SearchTree p(s, pairs);
  EXPECT_EQ(ok(p.neighbors_in({0, 0, 0}, 0)), (Indices{0, 1, 2, 3, 4}));
  EXPECT_EQ(ok(p.neighbors_in({0, 0, 0}, 1)), (Indices{0, 1, 4}));  // one way only
  // The first pair's limit of 30 decides, not the later 1.0, and it is strict as well: 29.9 passes
  // and 30.0 fails.
  EXPECT_TRUE(p.admits({0, 0, 0}, 0, 1, 29.9));
  EXPECT_FALSE(p.admits({0, 0, 0}, 0, 1, 30.0));
}

TEST(SearchTree, HighGradeClampAndDrop) {
  const std::vector<Sample> s = {at(60, 0, 0, 12), at(0, 40, 0, 12), at(-70, 0, 0, 10), at(0, -80, 0, 5)};
  Search clamp = search(1, 16, 100);
  // The threshold is 10 and the distance 50. Only sample 0 breaks the rule, with value 12 at
  // distance 60; sample 1 has the same value but lies at 40.
  clamp.high_grade = HighGrade{10.0, 50.0, std::nullopt, HighGradeMode::Clamp};
  const SearchTree c(s, clamp);
  const Indices got = ok(c.neighbors({0, 0, 0}));
  EXPECT_EQ(got, (Indices{1, 0, 2, 3}));
  // The query returns indices only, and clamping happens here as the samples are taken. The result
  // follows the order of the index list, so taken[1] is sample 0.
  const auto taken = c.take({0, 0, 0}, nullptr, got, s);
  ASSERT_EQ(taken.size(), 4u);
  EXPECT_EQ(taken[0].value, 12.0);  // at 40
  EXPECT_EQ(taken[1].value, 10.0);  // at 60, clamped
  EXPECT_EQ(taken[2].value, 10.0);  // exactly the threshold: never clamped
  EXPECT_EQ(taken[3].value, 5.0);
  // Clamping changes the value and leaves the position alone.
  EXPECT_EQ(taken[1].x, 60.0);
  EXPECT_EQ(c.cap({0, 0, 0}, nullptr, 0), 10.0);
  EXPECT_FALSE(c.cap({0, 0, 0}, nullptr, 1));
  // A local anisotropy measures the clamp when the rule has no ellipsoid.
  const Anisotropy wide = aniso(0, 0, 0, 2, 2, 2);
  EXPECT_FALSE(c.cap({0, 0, 0}, &wide, 0));

  Search drop = clamp;
  drop.high_grade->mode = HighGradeMode::Drop;
  const SearchTree d(s, drop);
  // In drop mode sample 0 is removed by the query itself, so cap has no value to give for it.
  EXPECT_EQ(ok(d.neighbors({0, 0, 0})), (Indices{1, 2, 3}));
  EXPECT_FALSE(d.cap({0, 0, 0}, nullptr, 0));
  // The rule's own ellipsoid: 60 / 2 = 30 is within 50.
  drop.high_grade->anisotropy = wide;
  EXPECT_EQ(ok(SearchTree(s, drop).neighbors({0, 0, 0})), (Indices{1, 0, 2, 3}));
}

TEST(SearchTree, OneSamplePerLocationWithTargetDomain) {
  Search soft = search(0, 16, 100);
  soft.soft = SoftCodes::all(100.0);
  // Same distance 5: the location (0, 5, 0) holds samples 0 (domain 1) and
  // 2 (domain 0); sample 2 takes sample 0's place ahead of sample 1.
  const std::vector<Sample> s = {at(0, 5, 0, 0, std::nullopt, 1), at(5, 0, 0, 0, std::nullopt, 1),
                                 at(0, 5, 0, 0, std::nullopt, 0)};
  const SearchTree t(s, soft);
  EXPECT_EQ(ok(t.neighbors_in({0, 0, 0}, 0)), (Indices{2, 1}));
  // Reduction to one sample per location needs a target domain. Without one, both samples at (0,
  // 5, 0) are listed, in index order among the equal distances.
  EXPECT_EQ(ok(t.neighbors_in({0, 0, 0}, std::nullopt)), (Indices{0, 1, 2}));
  // Neither sample has the target's domain 0, so the lower index keeps the place. The -0.0 checks
  // that both zeros count as the same location.
  const std::vector<Sample> both_b = {at(0, 5, 0, 0, std::nullopt, 1), at(-0.0, 5, 0, 0, std::nullopt, 1)};
  EXPECT_EQ(ok(SearchTree(both_b, soft).neighbors_in({0, 0, 0}, 0)), (Indices{0}));
  EXPECT_EQ(ok(SearchTree(both_b, soft).neighbors_in({0, 0, 0}, std::nullopt)), (Indices{0, 1}));
}

TEST(SearchTree, LeaveOneOutKeepsTheTwin) {
  const std::vector<Sample> s = {at(1, 0, 0, 0, std::nullopt, 0), at(0, 0, 0, 0, std::nullopt, 0),
                                 at(0, 0, 0, 0, std::nullopt, 0)};
  const SearchTree t(s, search(1, 16, 100));
  // Samples 1 and 2 share the target's location and domain. Naming sample 1 keeps both in the
  // list, sample 1 included; with nullopt the location is reduced to its lower index.
  EXPECT_EQ(ok(t.neighbors_around({0, 0, 0}, 0, 1)), (Indices{1, 2, 0}));
  EXPECT_EQ(ok(t.neighbors_around({0, 0, 0}, 0, std::nullopt)), (Indices{1, 0}));
}

TEST(SearchTree, BalancedOrderForCalibration) {
  // a, b in octant 7; c, e in octant 0; d in octant 3.
  const std::vector<Sample> s = {at(1, 1, 1), at(2, 2, 2), at(-1, -1, -1), at(-1, 1, 1), at(-2, -2, -2)};
  Search cal = search(1, 16, 100);
  cal.octant = true;
  cal.calibration = Calibration::slope(0.9);
  const Indices list = {0, 1, 2, 3, 4};
  // The sectors take turns: the first sample of each sector in list order (0, 2, 3), then the
  // second of each (1, 4).
  EXPECT_EQ(SearchTree(s, cal).balanced({0, 0, 0}, std::nullopt, list), (Indices{0, 2, 3, 1, 4}));
  // Turned half a circle, octant 7 and 0 swap; the counts per sector do not.
  EXPECT_EQ(SearchTree(s, cal).balanced({0, 0, 0}, std::array<double, 3>{180, 0, 0}, list),
            (Indices{0, 2, 3, 1, 4}));
  Search plain = cal;
  plain.calibration.reset();
  // Without calibration the list comes back untouched, even in an order that is not by distance.
  EXPECT_EQ(SearchTree(s, plain).balanced({0, 0, 0}, std::nullopt, Indices{4, 3, 0}), (Indices{4, 3, 0}));
}

TEST(SearchTree, FlatDataUsesQuadrantsUntilANodeLeavesThePlane) {
  std::vector<Sample> s;
  // All six samples lie on one diagonal, so they share a quadrant and its quota alone decides how
  // many are returned.
  for (int i = 1; i <= 6; ++i) s.push_back(at(i, i, 100));
  Search oct = search(1, 16, 1000);
  oct.octant = true;
  SearchTree t(s, oct);
  EXPECT_TRUE(t.sectors().flat);
  EXPECT_EQ(ok(t.neighbors({0, 0, 100})).size(), 4u);  // 16 / 4 per quadrant
  t.add(at(0.5, 0.5, 101));
  EXPECT_FALSE(t.sectors().flat);
  EXPECT_EQ(t.size(), 7u);
  // 16 / 8 per octant: the new node (octant 7) and the nearest flat sample.
  EXPECT_EQ(ok(t.neighbors({0, 0, 100})), (Indices{6, 0}));
}

TEST(SearchTree, NonFiniteSamplesAndTargets) {
  const std::vector<Sample> s = {at(kNaN, 0, 0), at(5, 5, 5), at(1, 1, 1), at(kInf, 0, 0)};
  const SearchTree t(s, search(0, 16, kInf));
  ASSERT_TRUE(t.origin());
  // The origin is the first sample with finite coordinates, index 1 here, not simply the first
  // sample.
  EXPECT_EQ(*t.origin(), (Point{5, 5, 5}));
  EXPECT_EQ(ok(t.neighbors({0, 0, 0})), (Indices{2, 1}));
  // A target with a non-finite coordinate finds nothing, which is a success only because the
  // minimum is 0.
  EXPECT_EQ(ok(t.neighbors({kNaN, 0, 0})), Indices{});
  EXPECT_EQ(ok(t.neighbors({0, -kInf, 0})), Indices{});
  EXPECT_EQ(t.take({0, 0, 0}, nullptr, Indices{3}, s)[0].x, kInf);  // index stays valid
}

// Random data against a direct ranking by search-frame distance.
TEST(SearchTree, AnisotropicQueriesMatchRanking) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<Sample> s;
  for (int i = 0; i < 3000; ++i)
    s.push_back(at(u(rng) * 1000, u(rng) * 1000, u(rng) * 100, u(rng), static_cast<std::uint32_t>(i / 10)));
  // Twins are appended, so each has a higher index than its source and must come after it in a
  // tie.
  for (int i = 0; i < 40; ++i) s.push_back(s[static_cast<std::size_t>(i * 31)]);  // co-located twins
  const Anisotropy ell = aniso(30, 20, 10, 1.0, 0.5, 0.2);
  Search q = search(1, 20, 150);
  q.anisotropy = ell;
  const SearchTree t(s, q, aniso(90, 0, 0, 7, 7, 7));  // the search's own ellipsoid wins
  EXPECT_NEAR(t.distance({0, 0, 0}, {100, 50, 10}), ell.lag({0, 0, 0}, {100, 50, 10}), 1e-9);

  std::vector<Point> targets;
  for (int i = 0; i < 60; ++i) targets.push_back({u(rng) * 1100 - 50, u(rng) * 1100 - 50, u(rng) * 100});
  // Sample 31 has a twin at index 3001, so this target has two samples at distance zero.
  targets.push_back(s[31].point());
  for (const Point& target : targets) {
    // The ranking uses the index's own frame coordinates for both target and samples, so the
    // expected order does not hinge on rounding in a separately written transformation.
    const Point ft = t.to_frame(target);
    std::vector<std::pair<double, std::size_t>> ranked;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const Point& p = t.point(i);
      const double dx = p[0] - ft[0], dy = p[1] - ft[1], dz = p[2] - ft[2];
      const double d2 = (dx * dx + dy * dy) + dz * dz;
      if (d2 <= 150.0 * 150.0) ranked.emplace_back(d2, i);
    }
    std::sort(ranked.begin(), ranked.end());
    Indices expected;
    for (std::size_t k = 0; k < std::min<std::size_t>(20, ranked.size()); ++k)
      expected.push_back(ranked[k].second);
    auto got = t.neighbors(target);
    // The minimum is 1, so a target with nothing in reach must give an error and not an empty
    // list.
    if (expected.empty()) {
      EXPECT_FALSE(got);
    } else {
      EXPECT_EQ(ok(got), expected);
    }
  }

  // The fallback anisotropy applies when the search has none.
  const SearchTree fb(s, search(1, 20, 150), ell);
  EXPECT_EQ(fb.frame(), t.frame());
  EXPECT_EQ(fb.neighbors(targets[0]), t.neighbors(targets[0]));

  // Results do not depend on threads sharing the index.
  std::vector<EstimResult<Indices>> parallel_results(targets.size(), Indices{});
  // Each call writes only its own preallocated element, so the threads share nothing but the index
  // they read.
  parallel::for_each(targets.size(), [&](std::size_t i) { parallel_results[i] = t.neighbors(targets[i]); });
  for (std::size_t i = 0; i < targets.size(); ++i) EXPECT_EQ(parallel_results[i], t.neighbors(targets[i]));
}

TEST(SearchTree, LocalAnisotropyQueryMatchesRanking) {
  // Each query against a ranking of every sample by its local distance.
  // Small counts take the grid's bounded walk under the local metric, large
  // ones the walk with a list of waiting candidates; thin ellipsoids, map
  // coordinates, repeated locations (ties go to the lower index) and samples
  // without coordinates test the bounds of both.
  struct Case {
    const char* name;
    std::uint64_t k;
    double semi, minor;  // ranges of the local ellipsoid, major 80
    double offset;       // added to every coordinate
    // Measured in local distance, where 1.0 is the surface of the ellipsoid. The 0.2 case
    // therefore reaches 16 along the major range of 80.
    double radius;
    bool flat;
  };
  const Case cases[] = {
      {"twelve", 12, 30, 10, 0, 1.0, false},
      {"one", 1, 30, 10, 0, 1.0, false},
      {"the most the bounded walk takes", 64, 30, 10, 0, 1.0, false},
      {"beyond the bounded walk", 65, 30, 10, 0, 1.0, false},
      {"thin", 16, 4, 4, 0, 1.0, false},
      {"map coordinates", 16, 40, 8, 7e6, 1.0, false},
      {"flat", 16, 20, 80, 0, 1.0, true},
      {"unbounded", 16, 30, 10, 0, kInf, false},
      {"small radius", 16, 30, 10, 0, 0.2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same seed for each case makes a failure repeatable. The ranking is computed from the
    // generated samples, so the order in which the draws are evaluated does not matter.
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<Sample> s;
    for (int i = 0; i < 2000; ++i)
      s.push_back(at(c.offset + u(rng) * 500, c.offset + u(rng) * 500, c.flat ? 0.0 : u(rng) * 50, u(rng)));
    for (int i = 0; i < 40; ++i) s.push_back(s[static_cast<std::size_t>(i) * 7]);  // repeated locations
    s.push_back(at(kNaN, c.offset, 0.0));
    s.push_back(at(c.offset, kInf, 0.0));
    const SearchTree t(s, search(1, c.k, c.radius));  // the local ellipsoid carries the scale
    for (int k = 0; k < 40; ++k) {
      const Anisotropy local = aniso(u(rng) * 360, c.flat ? 0.0 : u(rng) * 60 - 30, 0, 80, c.semi, c.minor);
      // Sample 14 was repeated as index 2002, so the first query starts with a tie at distance
      // zero.
      const Point target = k == 0 ? s[14].point()
                                  : Point{c.offset + u(rng) * 500, c.offset + u(rng) * 500,
                                          c.flat ? 0.0 : u(rng) * 50};
      std::vector<std::pair<double, std::size_t>> ranked;
      for (std::size_t i = 0; i < s.size(); ++i) {
        const double d = local.lag(target, s[i].point());
        // A NaN distance fails this comparison at any radius. An infinite one can pass only in the
        // unbounded case, where it sorts behind more than 2000 finite distances and falls to the
        // cut at k.
        if (d <= c.radius) ranked.emplace_back(d, i);
      }
      std::sort(ranked.begin(), ranked.end());
      Indices expected;
      for (std::size_t j = 0; j < std::min<std::size_t>(c.k, ranked.size()); ++j)
        expected.push_back(ranked[j].second);
      auto got = t.neighbors_within(target, std::nullopt, local);
      if (expected.empty()) {
        EXPECT_FALSE(got);
      } else {
        EXPECT_EQ(ok(got), expected);
      }
    }
  }
}

}  // namespace
}  // namespace gralven::estimation
