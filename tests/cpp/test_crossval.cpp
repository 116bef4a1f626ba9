// Leave-one-out and k-fold cross-validation passes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "gralven/estimation/batch.h"
#include "gralven/estimation/krige.h"
#include "gralven/util/parallel.h"
#include "test_krige_fixtures.h"

namespace gralven::estimation {
namespace {

using testing::scattered;

// Tests cross-validation by looking at which neighbours each withheld sample is given. Most tests
// pass values_seen as the target function, so a result lists the indices of the samples used,
// while two tests krige for real. Leave-one-out withholds a single sample and k-fold withholds
// every sample of the target's fold. by_pass runs either of them over a list of searches and
// records which search filled each slot.
Search search(std::uint64_t min, std::uint64_t max, double radius) {
  Search s;
  s.min_samples = min;
  s.max_samples = max;
  s.radius = radius;
  return s;
}

// Adds a hole and a domain to the fixture's sample. The testing:: qualifier is needed, since a
// plain at(x, y, z, value) would match this function through its default arguments and recurse.
Sample at(double x, double y, double z, double value, std::optional<std::uint32_t> hole = std::nullopt,
          std::optional<std::uint32_t> domain = std::nullopt) {
  Sample s = testing::at(x, y, z, value);
  s.hole = hole;
  s.domain = domain;
  return s;
}

// Gives the indices 0 to n - 1, which makes every sample a target when passed as the slots to
// estimate.
std::vector<std::size_t> all_slots(std::size_t n) {
  std::vector<std::size_t> r(n);
  for (std::size_t i = 0; i < n; ++i) r[i] = i;
  return r;
}

// The neighbours a target function received, as their values (the tests set
// each sample's value to its index).
auto values_seen = [](const Point&, std::span<const Sample> nb) -> EstimResult<std::vector<double>> {
  std::vector<double> v;
  for (const Sample& s : nb) v.push_back(s.value);
  return v;
};

// Overwrites each value with the sample's position, so call it once the list is complete and in
// its final order. Values given to at() before that are lost.
std::vector<Sample> indexed(std::vector<Sample> s) {
  for (std::size_t i = 0; i < s.size(); ++i) s[i].value = static_cast<double>(i);
  return s;
}

// Compares the pass with a direct calculation that removes the sample from the data, builds a new
// tree and kriges at the same point.
TEST(CrossValidation, LeaveOneOutMatchesKrigingWithoutTheSample) {
  const auto v = testing::spherical(1.0, 40.0, 0.2);
  const std::vector<Sample> samples = scattered(120, 21);
  const Search s = search(2, 10, 30);
  const auto r = leave_one_out_at(samples, s, std::nullopt, all_slots(samples.size()),
                                  [&](const Point& t, std::span<const Sample> nb) {
                                    return krige(Kind::ordinary(), t, nb, v);
                                  });
  ASSERT_EQ(r.size(), samples.size());
  std::size_t estimated = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::vector<Sample> others = samples;
    others.erase(others.begin() + static_cast<std::ptrdiff_t>(i));
    // The tree is built on the shortened list, so its indices refer to others and take must get
    // that same list. Using samples there would shift each index from i onwards by one.
    const SearchTree tree(others, s);
    const Point t = samples[i].point();
    const auto idx = tree.neighbors(t);
    // Both ways must agree on which targets lack neighbours before either result is read.
    ASSERT_EQ(idx.has_value(), r[i].has_value()) << i;
    if (!idx) continue;
    ++estimated;
    const auto nb = tree.take(t, nullptr, *idx, others);
    const auto direct = krige(Kind::ordinary(), t, nb, v);
    ASSERT_TRUE(direct);
    EXPECT_EQ(r[i]->n, direct->n) << i;
    EXPECT_NEAR(r[i]->value, direct->value, 1e-12) << i;
  }
  // Guards against a loop that passes because nearly all targets were skipped.
  EXPECT_GT(estimated, 100u);
}

TEST(CrossValidation, LeaveOneOutWithholdsOnlyTheSample) {
  // A 5 × 5 grid: the centre sample has many neighbours.
  std::vector<Sample> grid;
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) grid.push_back(at(i, j, 0, 0));
  grid = indexed(grid);
  // The withheld sample must not use up one of the four places. Dropping it after the search would
  // leave the centre with only three neighbours.
  const auto r = leave_one_out_at(grid, search(0, 4, 10), std::nullopt, all_slots(grid.size()), values_seen);
  ASSERT_TRUE(r[12]);
  EXPECT_EQ(r[12]->size(), 4u);  // exactly max_samples, the centre (12) not among them
  for (const double x : *r[12]) EXPECT_NE(x, 12.0);

  // min_samples 0 still needs one other sample: an isolated sample stays empty.
  const std::vector<Sample> lone = {at(0, 0, 0, 0), at(1, 0, 0, 1), at(100, 0, 0, 2)};
  const auto l = leave_one_out_at(lone, search(0, 4, 5), std::nullopt, all_slots(3), values_seen);
  EXPECT_EQ(l[0], (std::vector<double>{1}));
  EXPECT_EQ(l[1], (std::vector<double>{0}));
  EXPECT_FALSE(l[2]);

  // Two samples at one location see each other, with or without a domain.
  for (const auto domain : {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(4)}) {
    const std::vector<Sample> twins = {at(5, 5, 0, 0, 1, domain), at(5, 5, 0, 1, 1, domain),
                                       at(9, 5, 0, 2, 2, domain)};
    // With room for one neighbour, the twin at distance 0 must win over sample 2 at distance 4.
    // Both twins belong to hole 1, which shows that leave-one-out does not withhold by hole.
    const auto t = leave_one_out_at(twins, search(1, 1, 10), std::nullopt, all_slots(3), values_seen);
    EXPECT_EQ(t[0], (std::vector<double>{1}));
    EXPECT_EQ(t[1], (std::vector<double>{0}));
  }
}

TEST(CrossValidation, FoldNumbersKeepHolesWhole) {
  const std::vector<Sample> s = {at(0, 0, 0, 0, 7), at(0, 0, 0, 0, 3), at(0, 0, 0, 0, 3),
                                 at(0, 0, 0, 0, 12), at(0, 0, 0, 0, 3), at(0, 0, 0, 0)};
  // Holes are ranked by number and dealt out in turn: 3, 7 and 12 get folds 0, 1 and 0. The
  // untagged last sample uses its own index, 5 mod 2 = 1.
  EXPECT_EQ(fold_numbers(s, 2), (std::vector<std::uint64_t>{1, 0, 0, 0, 0, 1}));
  // More folds than holes: the later folds hold only untagged samples.
  EXPECT_EQ(fold_numbers(s, 5), (std::vector<std::uint64_t>{1, 0, 0, 2, 0, 0}));
}

TEST(CrossValidation, KFoldWithholdsTheWholeFold) {
  std::vector<Sample> s;
  for (int i = 0; i < 40; ++i) s.push_back(at(i % 8, i / 8, 0, 0, static_cast<std::uint32_t>(i % 5)));
  s = indexed(s);
  const auto folds = fold_numbers(s, 3);
  const auto remaining = all_slots(s.size());
  // Five holes fall into three folds, so holes 0 and 3 share fold 0 and holes 1 and 4 share fold
  // 1.
  const auto r = k_fold_at(s, search(1, 6, 3), std::nullopt, 3, remaining, values_seen);
  ASSERT_TRUE(r);
  for (std::size_t i = 0; i < s.size(); ++i) {
    ASSERT_TRUE((*r)[i]) << i;
    EXPECT_EQ((*r)[i]->size(), 6u);
    // Each value is a sample index, so it can look up the fold of the neighbour that was used.
    for (const double x : *(*r)[i]) EXPECT_NE(folds[static_cast<std::size_t>(x)], folds[i]) << i;
  }
  // Co-located samples of one hole do not see each other.
  const std::vector<Sample> twins = indexed({at(0, 0, 0, 0, 1), at(0, 0, 0, 0, 1), at(3, 0, 0, 0, 2)});
  // Holes 1 and 2 land in folds 0 and 1. Both twins are withheld together and see only sample 2,
  // although two neighbours are allowed.
  const auto t = k_fold_at(twins, search(1, 2, 10), std::nullopt, 2, all_slots(3), values_seen);
  EXPECT_EQ((*t)[0], (std::vector<double>{2}));
  EXPECT_EQ((*t)[1], (std::vector<double>{2}));
  // A single hole leaves its fold without training samples.
  const std::vector<Sample> one_hole = indexed({at(0, 0, 0, 0, 5), at(1, 0, 0, 0, 5)});
  // Both samples fall in fold 0 and the other three folds have no targets. The call still succeeds
  // and leaves the slots empty.
  const auto e = k_fold_at(one_hole, search(1, 2, 10), std::nullopt, 4, all_slots(2), values_seen);
  ASSERT_TRUE(e);
  EXPECT_FALSE((*e)[0] || (*e)[1]);
}

TEST(CrossValidation, KFoldDomainsApplyOnlyWhenEveryFoldTargetHasOne) {
  // Samples alternate between domains 1 and 2 along a line; untagged holes so
  // that fold = index mod 2. Sample 4 (fold 0) has no domain.
  std::vector<Sample> s;
  // Domains change every two samples, giving 1 1 2 2 1 1 2 2, so the even and the odd fold each
  // contain both domains.
  for (int i = 0; i < 8; ++i) s.push_back(at(i, 0, 0, 0, std::nullopt, (i / 2) % 2 + 1u));
  s[4].domain.reset();
  s = indexed(s);
  const auto r = k_fold_at(s, search(1, 2, 10), std::nullopt, 2, all_slots(s.size()), values_seen);
  ASSERT_TRUE(r);
  // Fold 1 (odd samples) uses domains: sample 5 (domain 1) sees the
  // undomained sample 4 and the domain 1 sample 0, not sample 6 of domain 2.
  EXPECT_EQ((*r)[5], (std::vector<double>{4, 0}));
  // Fold 0 has an undomained target: sample 2 sees its nearest odd samples 1 and 3.
  EXPECT_EQ((*r)[2], (std::vector<double>{1, 3}));
}

TEST(CrossValidation, PassesAndFoldErrors) {
  const std::vector<Sample> s = indexed({at(0, 0, 0, 0), at(1, 0, 0, 0), at(50, 0, 0, 0), at(200, 0, 0, 0)});
  // The order matters, because a slot keeps the result of the first search that fills it. Sample 0
  // finds sample 1 within radius 5 and stays at pass 0, though the wide search would reach it too.
  const std::vector<Search> passes = {search(1, 2, 5), search(1, 2, 100)};
  auto run = [&](std::optional<std::uint64_t> folds) {
    return by_pass(s.size(), passes, [&](const Search& p, std::span<const std::size_t> r) {
      return cross_validation_at(s, p, std::nullopt, folds, r, values_seen);
    });
  };
  const auto loo = run(std::nullopt);
  ASSERT_TRUE(loo);
  EXPECT_EQ((*loo)[0]->pass, 0u);
  EXPECT_EQ((*loo)[2]->pass, 1u);  // only the wide search reaches sample 2's neighbours
  EXPECT_EQ((*loo)[2]->result, (std::vector<double>{1, 0}));
  // The nearest other sample is 150 away, beyond even the wide radius of 100.
  EXPECT_FALSE((*loo)[3]);
  // An absent fold count selects leave-one-out, whereas 0 and 1 are errors that by_pass hands back
  // to the caller.
  for (const std::uint64_t k : {0, 1}) {
    const auto bad = run(k);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid parameters: k must be ≥ 2");
  }
  EXPECT_TRUE(run(2));
}

TEST(CrossValidation, ResultsDoNotDependOnTheThreadCount) {
  const auto v = testing::nested_aniso();
  std::vector<Sample> samples = scattered(3000, 5, 0.01);
  // Ten consecutive samples share a hole, which gives 300 holes to spread over the folds.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i].hole = static_cast<std::uint32_t>(i / 10);
  const std::vector<Search> passes = {search(3, 12, 8), search(1, 20, 30)};
  auto run = [&](std::optional<std::uint64_t> folds) {
    return *by_pass(samples.size(), passes, [&](const Search& p, std::span<const std::size_t> r) {
      return cross_validation_at(samples, p, v.anisotropy(), folds, r,
                                 [&](const Point& t, std::span<const Sample> nb) {
                                   return krige(Kind::ordinary(), t, nb, v);
                                 });
    });
  };
  // The empty option runs leave-one-out and the other runs four folds, so both paths are compared
  // under 1 and 8 threads.
  for (const auto folds : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(4)}) {
    BatchResults<Estimate> one, many;
    {
      parallel::ThreadLimit limit(1);
      one = run(folds);
    }
    {
      parallel::ThreadLimit limit(8);
      many = run(folds);
    }
    ASSERT_EQ(one.size(), many.size());
    for (std::size_t i = 0; i < one.size(); ++i) {
      ASSERT_EQ(one[i].has_value(), many[i].has_value());
      if (!one[i]) continue;
      EXPECT_EQ(one[i]->pass, many[i]->pass);
      // Compares the bits of the two doubles, which is stricter than a tolerance and even tells
      // 0.0 from -0.0. A sum taken in a different order could fail here.
      EXPECT_EQ(std::memcmp(&one[i]->result.value, &many[i]->result.value, sizeof(double)), 0);
    }
  }
}

}  // namespace
}  // namespace gralven::estimation
