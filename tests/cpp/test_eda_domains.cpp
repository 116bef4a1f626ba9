// Seeded k-means, the neighbour lists and scores of domaining, and the
// engine-level independence of domaining and data spacing from the thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

#include "gralven/eda/domains.h"
#include "gralven/eda/kmeans.h"
#include "gralven/eda/spacing.h"
#include "gralven/util/parallel.h"

namespace eda = gralven::eda;
namespace parallel = gralven::parallel;

namespace {

using Xyz = std::array<double, 3>;

// A stream is a seed and a counter that goes up by one per draw. The draws are compared without
// tolerance because seeded clusterings can only be repeated if the stream is reproduced bit for
// bit.
TEST(EdaSeedStream, KnownDraws) {
  // SplitMix64 child seeds computed independently of the engine.
  eda::SeedStream zero{0, 0};
  EXPECT_EQ(zero.next_uniform(), 0.03401170130434639);
  EXPECT_EQ(zero.next_uniform(), 0.8429655109060831);
  EXPECT_EQ(zero.counter, 2u);
  eda::SeedStream s42{42, 0};
  EXPECT_EQ(s42.next_index(10), 9u);  // 0.9504… × 10
  // The bound is exclusive, so with one choice the index is 0 whatever the draw.
  EXPECT_EQ(s42.next_index(1), 0u);
}

TEST(EdaKmeans, OneCluster) {
  // Dense reads the values row by row, here as the points (0, 1), (2, 3) and (10, 11). Their mean
  // is (12/3, 15/3) = (4, 5) and the inertia 32 + 8 + 72 = 112.
  const std::vector<double> v = {0, 1, 2, 3, 10, 11};
  eda::SeedStream s{3, 0};
  const eda::Clustering c = eda::kmeans(eda::Dense{v, 2}, 1, s);
  EXPECT_EQ(s.counter, 1u);  // only the first centre is drawn
  EXPECT_EQ(c.labels, (std::vector<std::uint32_t>{0, 0, 0}));
  // Inertia about the mean (4, 5).
  EXPECT_DOUBLE_EQ(c.inertia, (16 + 16) + (4 + 4) + (36 + 36));
}

TEST(EdaKmeans, EveryPointItsOwnCluster) {
  const std::vector<double> v = {0, 5, 9, 30, 31};
  eda::SeedStream s{11, 0};
  const eda::Clustering c = eda::kmeans(eda::Dense{v, 1}, 5, s);
  // With five distinct values, the inertia is 0 only if no two points share a cluster.
  EXPECT_EQ(c.inertia, 0);
  std::vector<std::uint32_t> sorted = c.labels;
  // Which cluster gets which number depends on the draws, so only the set of labels is checked.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
}

TEST(EdaKmeans, IdenticalPoints) {
  // Twelve equal values make six identical points. Every distance is 0, so ties must go to the
  // lowest cluster, and the two clusters left empty must not bring a NaN into the inertia.
  const std::vector<double> v(12, 2.5);
  eda::SeedStream s{1, 0};
  const eda::Clustering c = eda::kmeans(eda::Dense{v, 2}, 3, s);
  EXPECT_EQ(s.counter, 3u);  // one draw per centre
  EXPECT_EQ(c.labels, std::vector<std::uint32_t>(6, 0));
  EXPECT_EQ(c.inertia, 0);
}

TEST(EdaKmeans, SameSeedSameLabelsAndSeparatedGroups) {
  std::mt19937_64 rng(5);
  std::normal_distribution<double> noise(0, 0.1);
  std::vector<double> v;
  for (int i = 0; i < 300; ++i) {
    // The group centres are (0, 0), (10, -10) and (20, -20), far apart against noise of 0.1.
    // Standard libraries may turn the same generator into different normal values, so the checks
    // rely on the separation and not on exact coordinates.
    const double centre = (i % 3) * 10.0;
    v.push_back(centre + noise(rng));
    v.push_back(-centre + noise(rng));
  }
  // Each run needs its own stream, since drawing advances the counter and a shared one would give
  // the second run other draws.
  eda::SeedStream a{9, 0}, b{9, 0};
  const auto la = eda::best_kmeans(eda::Dense{v, 2}, 3, a);
  const auto lb = eda::best_kmeans(eda::Dense{v, 2}, 3, b);
  EXPECT_EQ(la, lb);
  // Equal counters mean that later draws from either stream would match too.
  EXPECT_EQ(a.counter, b.counter);
  // Every group is one cluster.
  for (int i = 3; i < 300; ++i) EXPECT_EQ(la[i], la[i % 3]);
  EXPECT_NE(la[0], la[1]);
  EXPECT_NE(la[1], la[2]);
  EXPECT_NE(la[0], la[2]);
}

TEST(EdaOneHot, DistanceIsTheOneHotSquaredDistance) {
  // Three points, two features with three levels each.
  const std::vector<std::uint32_t> codes = {0, 2, 1, 2, 0, 0};
  const eda::OneHot space{codes, 2, 3};
  const std::vector<std::uint32_t> members = {0, 2};
  const eda::OneHot::Centre c = space.mean(members);
  EXPECT_EQ(c.entries, (std::vector<double>{1, 0, 0, 0.5, 0, 0.5}));
  EXPECT_DOUBLE_EQ(c.norm2, 1.5);
  for (std::size_t i = 0; i < 3; ++i) {
    // The reference sums over all six one-hot entries. Point 1 differs fully in the first feature
    // (1 + 1) and by halves in the second (0.25 + 0.25), so its distance is 2.5; point 0 gets 0.5.
    double explicit_d = 0;
    for (std::size_t r = 0; r < 2; ++r)
      for (std::uint32_t v = 0; v < 3; ++v) {
        const double x = codes[i * 2 + r] == v ? 1.0 : 0.0;
        const double diff = x - c.entries[r * 3 + v];
        explicit_d += diff * diff;
      }
    EXPECT_DOUBLE_EQ(space.distance(i, c), explicit_d) << i;
  }
  EXPECT_EQ(space.distance(0, space.point_centre(0)), 0);
}

TEST(EdaDomainsParts, NeighbourListsBreakTiesByIndex) {
  const std::vector<Xyz> points = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
  const auto lists = eda::neighbor_lists(points, 2);
  ASSERT_TRUE(lists);
  // Points 0 and 2 are both at distance 1 from point 1, so the lower index comes first. A point is
  // not its own neighbour.
  EXPECT_EQ((*lists)[1], (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ((*lists)[0], (std::vector<std::uint32_t>{1, 2}));
  const auto all = eda::neighbor_lists(points, 5);
  ASSERT_TRUE(all);
  // Asking for five neighbours when only three other points exist shortens the list and is not an
  // error.
  EXPECT_EQ((*all)[3].size(), 3u);
}

TEST(EdaDomainsParts, SpatialEntropyAndWcssByHand) {
  const std::vector<Xyz> points = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
  const std::vector<std::optional<std::uint32_t>> labels = {0, 0, 1, 1};
  // Neighbours (ties to the lower index): 0→1, 1→0, 2→1, 3→2; only 2 mixes.
  const auto h = eda::spatial_entropy(points, labels, 1);
  ASSERT_TRUE(h);
  // Point 2 has points 1 and 3 at equal distance and takes point 1, which is in the other domain.
  // The mean over the four points is (0 + 0 + 1 + 0) / 4.
  EXPECT_DOUBLE_EQ(*h, 0.25);
  const std::vector<double> a = {1, 2, 3, 4}, flat = {7, 7, 7, 7};
  const std::vector<eda::Column> cols = {a, flat};
  const std::vector<std::optional<std::uint32_t>> one = {0, 0, 0, 0};
  // A standardized column in a single domain has mean square 1. The flat column has zero
  // deviation, so it must be left out: dividing by it would give NaN, and averaging it in as 0
  // would give 0.5.
  EXPECT_DOUBLE_EQ(*eda::wcss(cols, one), 1.0);
  // Two domains {1, 2} and {3, 4}: standardized deviations ±0.5/sd, sd² = 1.25.
  EXPECT_DOUBLE_EQ(*eda::wcss(cols, labels), 0.25 / 1.25);
  EXPECT_FALSE(eda::spatial_entropy(points, labels, 0));
  // The vector holds four absent labels, so there is no labelled sample to score.
  EXPECT_FALSE(eda::wcss(cols, std::vector<std::optional<std::uint32_t>>(4)));
}

std::vector<Xyz> cloud(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, 100);
  std::vector<Xyz> out(n);
  // Braced initialisers are evaluated left to right, so the draws go to x, y and z in a fixed
  // order for a given seed.
  for (auto& p : out) p = {u(rng), u(rng), u(rng)};
  return out;
}

TEST(EdaDomains, IndependentOfTheThreadCount) {
  const std::vector<Xyz> pts = cloud(3000, 1);
  std::vector<double> a(pts.size()), b(pts.size());
  for (std::size_t i = 0; i < pts.size(); ++i) {
    a[i] = std::sin(pts[i][0] / 15) + pts[i][2] / 50;
    b[i] = std::cos(pts[i][1] / 20);
  }
  // One missing value checks that a sample without complete data gets no label, whichever method
  // runs.
  a[17] = std::nan("");
  const std::vector<eda::Column> cols = {a, b};
  for (auto method : {eda::DomainMethod::Consensus, eda::DomainMethod::Autocorrelation}) {
    auto many = eda::domains(pts, cols, 4, method, 8, 16, 123);
    ASSERT_TRUE(many);
    // The optional lets the result be made inside the inner block and read after it, while the
    // limit's lifetime ends with the block.
    std::optional<eda::EdaResult<eda::Domains>> one;
    {
      parallel::ThreadLimit limit(1);
      one.emplace(eda::domains(pts, cols, 4, method, 8, 16, 123));
    }
    // This tests the result inside the optional. The optional alone would be true even if it held
    // an error.
    ASSERT_TRUE(*one);
    EXPECT_EQ((**one).labels, many->labels);
    // Scores are compared exactly, so floating-point sums must not depend on how the work is split
    // between threads.
    EXPECT_EQ((**one).agreement, many->agreement);
    EXPECT_EQ((**one).wcss, many->wcss);
    EXPECT_EQ((**one).spatial_entropy, many->spatial_entropy);
    EXPECT_FALSE(many->labels[17]);
  }
}

TEST(EdaSpacing, IndependentOfTheThreadCountAndAnisotropic) {
  const std::vector<Xyz> samples = cloud(5000, 2), targets = cloud(2000, 3);
  const eda::SpacingForm plan = eda::PlanSpacing{{4, 5, 6}};
  auto many = eda::spacing(samples, targets, plan, std::nullopt);
  ASSERT_TRUE(many);
  std::optional<eda::EdaResult<std::vector<double>>> one;
  {
    parallel::ThreadLimit limit(1);
    one.emplace(eda::spacing(samples, targets, plan, std::nullopt));
  }
  ASSERT_TRUE(*one);
  EXPECT_EQ(**one, *many);

  // An ellipsoid of radius 10 with axes 1 (along y at azimuth 0), 0.5 and 0.2.
  auto aniso = gralven::variogram::Anisotropy::make({0, 0, 0, 1, 0.5, 0.2});
  ASSERT_TRUE(aniso);
  const eda::SpacingForm volume = eda::VolumeSpacing{*aniso, 10, 1};
  // 4/3 π × 10³ times the axis ratios 1 × 0.5 × 0.2 = 0.1, about 418.88.
  EXPECT_DOUBLE_EQ(eda::ellipsoid_volume(*aniso, 10), 1000 * 4.1887902047863905 * 0.1);
  // Samples on the major axis (y) at 10 and on the semi axis (x) at 5 are on
  // the surface and count; one just beyond the minor axis (z) does not.
  const std::vector<Xyz> s = {{0, 0, 0}, {0, 10, 0}, {5, 0, 0}, {0, 0, 2.0000001}};
  const std::vector<Xyz> t = {{0, 0, 0}};
  auto v = eda::spacing(s, t, volume, std::nullopt);
  ASSERT_TRUE(v);
  // Three samples count, including the one that coincides with the target, so the value is the
  // root of 418.88 / 3, about 11.82.
  EXPECT_DOUBLE_EQ((*v)[0], std::sqrt(eda::ellipsoid_volume(*aniso, 10) / 3));
}

}  // namespace

namespace {

TEST(EdaDomains, RefusesAnEnsembleTooLargeToHold) {
  const std::vector<Xyz> pts = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  const std::vector<double> a = {1, 2, 3};
  const std::vector<eda::Column> cols = {a};
  // 3 samples × 2^31 realizations is 6442450944, above 2^32, although neither factor is. A 32-bit
  // product would wrap to 2^31 and pass. The refusal has to come before the labels are allocated,
  // or this test would ask for that memory itself.
  const auto r = eda::domains(pts, cols, 2, eda::DomainMethod::Dual, 1,
                              std::size_t{1} << 31, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid input: realizations × samples must stay below 4294967296 labels");
}

}  // namespace

namespace {

TEST(EdaSpaces, MeansOfAllClustersMatchEachClustersMean) {
  // Doubles near 1e16 are 2 apart, so rounding is part of these sums. The exact comparisons below
  // require means and mean to accumulate members alike, not just to agree closely.
  const std::vector<double> v = {0.1, 5, 1e16, -3, 2, 0.3, 7, 1, -1e16, 4};
  const std::vector<std::uint32_t> labels = {2, 0, 2, 0, 2};
  const eda::Dense dense{v, 2};
  std::vector<std::uint64_t> counts;
  const auto all = dense.means(labels, 3, counts);
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{2, 0, 3}));
  // The positions of labels 0 and 2 in the list above, in ascending order.
  const std::vector<std::uint32_t> zero = {1, 3}, two = {0, 2, 4};
  EXPECT_EQ(all[0], dense.mean(zero));
  EXPECT_EQ(all[2], dense.mean(two));
  // No point has label 1, so its mean is an empty vector and not a division by zero. Code that
  // uses the result has to allow for that.
  EXPECT_TRUE(all[1].empty());

  const std::vector<std::uint32_t> codes = {0, 1, 1, 1, 0, 0, 1, 0, 1, 1};
  const eda::OneHot hot{codes, 2, 2};
  const auto hot_all = hot.means(labels, 3, counts);
  EXPECT_EQ(hot_all[0].entries, hot.mean(zero).entries);
  EXPECT_EQ(hot_all[2].entries, hot.mean(two).entries);
  // The squared norm is stored beside the entries, so it is checked separately from them.
  EXPECT_EQ(hot_all[2].norm2, hot.mean(two).norm2);
}

}  // namespace
