// The pass driver, the per-target loops and weight declustering.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gralven/estimation/batch.h"
#include "gralven/estimation/krige.h"
#include "gralven/estimation/simple_interp.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "test_krige_fixtures.h"

namespace gralven::estimation {
namespace {

using testing::scattered;

// Sets only the sample counts and the radius. The octant limits and the calibration keep their
// defaults, so a test that needs them sets them on the returned value.
Search search(std::uint64_t min, std::uint64_t max, double radius) {
  Search s;
  s.min_samples = min;
  s.max_samples = max;
  s.radius = radius;
  return s;
}

// Adds a domain code to the fixture's sample. Without one the domain stays empty, which is what
// the tests that ignore domains rely on.
Sample at(double x, double y, double z, double value, std::optional<std::uint32_t> domain = std::nullopt) {
  Sample s = testing::at(x, y, z, value);
  s.domain = domain;
  return s;
}

// ---- by_pass with a scripted pass function ----------------------------------------------

struct Call {
  std::uint64_t max_samples;  // identifies the search
  // Held as a copy, so the list can still be compared after the pass returns, whatever happens to
  // the storage behind the span it was given.
  std::vector<std::size_t> remaining;
};

TEST(BatchByPass, NoSlotsOrNoPassesRunNothing) {
  std::vector<Call> calls;
  // Answers every slot it is given, so if it did run, both the results and the call log would show
  // it.
  auto pass = [&](const Search& s, std::span<const std::size_t> r) -> EstimResult<PassResults<int>> {
    calls.push_back({s.max_samples, {r.begin(), r.end()}});
    return PassResults<int>(r.size(), 1);
  };
  const std::vector<Search> two = {search(1, 1, 1), search(1, 2, 1)};
  auto none = by_pass(0, two, pass);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto empty = by_pass(3, std::span<const Search>{}, pass);
  ASSERT_TRUE(empty);
  // Three empty slots: a run without passes succeeds with nothing estimated; it is not an error
  // and does not shrink the result.
  EXPECT_EQ(*empty, BatchResults<int>(3));
  EXPECT_TRUE(calls.empty());
}

TEST(BatchByPass, LaterPassesSeeOnlyEmptySlotsAndStopWhenNoneIsLeft) {
  std::vector<Call> calls;
  // Search k estimates the slots divisible by k + 2 (pass 0: evens, ...).
  auto pass = [&](const Search& s, std::span<const std::size_t> r) -> EstimResult<PassResults<std::string>> {
    calls.push_back({s.max_samples, {r.begin(), r.end()}});
    PassResults<std::string> out(r.size());
    // Answers are indexed by position in r, not by slot. In the second pass r is {1, 3, 5}, so
    // slot 3 is answered at j = 1. A max_samples of 99 marks a search that answers every slot.
    for (std::size_t j = 0; j < r.size(); ++j)
      if (s.max_samples == 99 || r[j] % (s.max_samples + 2) == 0) out[j] = "slot " + std::to_string(r[j]);
    return out;
  };
  const std::vector<Search> passes = {search(0, 0, 1), search(0, 1, 1), search(0, 2, 1)};
  auto res = by_pass(7, passes, pass);
  ASSERT_TRUE(res);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].remaining, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(calls[1].remaining, (std::vector<std::size_t>{1, 3, 5}));
  EXPECT_EQ(calls[2].remaining, (std::vector<std::size_t>{1, 5}));
  // Pass 0 takes the multiples of 2 (0, 2, 4, 6). Pass 1 takes the multiples of 3 among 1, 3 and
  // 5, which is slot 3. Pass 2 wants multiples of 4 and finds none in {1, 5}, so those two slots
  // stay empty.
  const std::vector<std::optional<std::size_t>> want_pass = {0, std::nullopt, 0, 1, 0, std::nullopt, 0};
  for (std::size_t i = 0; i < 7; ++i) {
    ASSERT_EQ((*res)[i].has_value(), want_pass[i].has_value()) << i;
    if (!want_pass[i]) continue;
    EXPECT_EQ((*res)[i]->pass, *want_pass[i]);
    EXPECT_EQ((*res)[i]->result, "slot " + std::to_string(i));
  }

  // Everything done by the first pass: the second search is never used.
  calls.clear();
  const std::vector<Search> all_first = {search(0, 99, 1), search(0, 1, 1)};
  auto done = by_pass(4, all_first, pass);
  ASSERT_TRUE(done);
  EXPECT_EQ(calls.size(), 1u);
  for (const auto& e : *done) EXPECT_EQ(e->pass, 0u);
}

TEST(BatchByPass, PassErrorEndsTheRunAndShortAnswersAreSafe) {
  int calls = 0;
  // The first call answers only its first slot, which leaves work for a second call, and that one
  // fails. The error must replace the whole result, including the value already found, and the
  // third search must not be tried.
  auto failing = [&](const Search&, std::span<const std::size_t> r) -> EstimResult<PassResults<int>> {
    if (++calls == 2) return std::unexpected(EstimError::invalid_parameters("k must be ≥ 2"));
    PassResults<int> out(r.size());
    out[0] = 5;
    return out;
  };
  const std::vector<Search> passes(3, search(0, 1, 1));
  auto r = by_pass(3, passes, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid parameters: k must be ≥ 2");
  EXPECT_EQ(calls, 2);

  // Returns one answer however many slots it is given. The slots past the end of the answer must
  // count as not estimated and go on to the next pass, so three equal passes fill slots 0, 1 and 2
  // one at a time.
  auto short_answer = [](const Search&, std::span<const std::size_t>) -> EstimResult<PassResults<int>> {
    return PassResults<int>{7};
  };
  auto s = by_pass(3, passes, short_answer);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)[0]->result, 7);
  EXPECT_EQ((*s)[1]->pass, 1u);  // slot 1 is first of the second pass
  EXPECT_EQ((*s)[2]->pass, 2u);
}

// ---- estimation through the loops ---------------------------------------------------------

auto ordinary(const variogram::Variogram& v) {
  // The variogram is captured by reference, so it must outlive the returned function; don't pass a
  // temporary.
  return [&v](const Point& t, std::span<const Sample> nb) { return krige(Kind::ordinary(), t, nb, v); };
}

TEST(BatchEstimate, PassesWidenAndMatchSingleTargetKriging) {
  const auto v = testing::spherical(1.0, 60.0, 0.1);
  // Samples in the box [0, 100]² × [0, 20]; targets inside, just outside, and far.
  const std::vector<Sample> samples = scattered(300, 4);
  std::vector<Point> targets;
  for (int i = 0; i < 40; ++i) targets.push_back({2.5 * i, 50, 10});
  targets.push_back({130, 50, 10});   // only the wide search reaches it
  targets.push_back({1000, 50, 10});  // nothing reaches it
  // The target at x = 130 lies 30 beyond the box, out of reach of radius 10 but possibly within
  // 50. The one at x = 1000 is 900 beyond it. They are targets 40 and 41, after the forty inside.
  const std::vector<Search> passes = {search(4, 12, 10), search(4, 12, 50)};
  auto res = by_pass(targets.size(), passes, [&](const Search& s, std::span<const std::size_t> r) {
    // The slots in r index the full target list, so the whole list is passed along with r, and the
    // answers come back in the order of r.
    return estimate_at(samples, s, std::nullopt, targets, std::nullopt, r, ordinary(v));
  });
  ASSERT_TRUE(res);
  ASSERT_TRUE(res->at(40));
  EXPECT_EQ(res->at(40)->pass, 1u);
  EXPECT_FALSE(res->at(41));
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (!(*res)[i]) continue;
    const Search& s = passes[(*res)[i]->pass];
    // A target estimated by the wide pass must have failed the narrow one.
    if ((*res)[i]->pass == 1) {
      EXPECT_FALSE(SearchTree(samples, passes[0]).neighbors(targets[i]));
    }
    // Repeats the search by hand for the pass that served the target: find the neighbour indices,
    // balance them, then gather the samples. This yields the same samples in the same order as the
    // loop, which the exact comparisons below depend on.
    const SearchTree tree(samples, s);
    const auto idx = tree.neighbors(targets[i]);
    ASSERT_TRUE(idx);
    const auto nb = tree.take(targets[i], nullptr, tree.balanced(targets[i], std::nullopt, *idx), samples);
    const auto direct = krige(Kind::ordinary(), targets[i], nb, v);
    ASSERT_TRUE(direct);
    // Exact equality, not a tolerance: the loop must hand the kriging function the same input as a
    // direct call. Even a changed neighbour order could alter the last bits or permute the
    // weights.
    EXPECT_EQ((*res)[i]->result.value, direct->value) << i;
    EXPECT_EQ((*res)[i]->result.weights, direct->weights) << i;
  }
}

TEST(BatchEstimate, FailedTargetFunctionAndDomainsLeaveTargetsEmpty) {
  const std::vector<Sample> samples = {at(0, 0, 0, 1, 1), at(1, 0, 0, 2, 1), at(0, 1, 0, 3, 2),
                                       at(1, 1, 0, 4, 2)};
  const std::vector<Point> targets = {{0.5, 0.5, 0}, {0.5, 0.5, 0}, {0.5, 0.5, 0}};
  const std::vector<std::uint32_t> domains = {1, 2, 3};
  // A radius of 5 reaches all four samples from the targets, so only the domain codes decide which
  // samples take part. The minimum of 2 also keeps the mean below from dividing by zero.
  const SearchTree tree(samples, search(2, 10, 5));
  // The mean of the neighbours' values, failing above 3.
  auto mean = [](const Point&, std::span<const Sample> nb) -> EstimResult<double> {
    double s = 0;
    for (const Sample& x : nb) s += x.value;
    if (s / nb.size() > 3) return std::unexpected(EstimError::singular("too high"));
    return s / nb.size();
  };
  // All three targets share one location and differ only in their code. A target whose function
  // fails, or that finds too few samples, just leaves its own slot empty; the call as a whole
  // still succeeds.
  auto r = estimate_many(tree, targets, domains, samples, mean);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0], 1.5);           // domain 1 only
  EXPECT_FALSE((*r)[1]);             // domain 2: mean 3.5 fails
  EXPECT_FALSE((*r)[2]);             // domain 3: no sample may inform it
  auto all = estimate_many(tree, targets, std::nullopt, samples, mean);
  // Without target codes the samples' own codes are ignored, so all four values count: (1 + 2 + 3
  // + 4) / 4 = 2.5, which is under the limit of 3.
  EXPECT_EQ((*all)[2], 2.5);

  const std::vector<std::uint32_t> short_domains = {1};
  auto bad = estimate_many(tree, targets, short_domains, samples, mean);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid parameters: target domains must have one code per target");
  // The tree was built on four samples and its neighbour indices refer to that list, so a list of
  // another length is refused for the whole call.
  const std::vector<Sample> other(3);
  EXPECT_FALSE(estimate_many(tree, targets, std::nullopt, other, mean));
  const std::vector<std::size_t> beyond = {0, 3};
  auto slot = estimate_at(samples, search(2, 10, 5), std::nullopt, targets, std::nullopt, beyond, mean);
  ASSERT_FALSE(slot);
  EXPECT_EQ(slot.error().message(), "invalid parameters: target slot 3 is out of range for 3 targets");
}

TEST(BatchEstimate, ExternalRowsFollowTheNeighbours) {
  const std::vector<Sample> samples = scattered(50, 8);
  std::vector<std::vector<double>> sample_rows;
  // Each row carries its sample's index and x. The function can then tell from the row alone which
  // sample it belongs to and check that it was paired with the right neighbour.
  for (std::size_t i = 0; i < samples.size(); ++i) sample_rows.push_back({static_cast<double>(i), samples[i].x});
  const std::vector<Point> targets = {{20, 20, 5}, {70, 30, 5}, {50, 90, 15}};
  const std::vector<std::vector<double>> target_rows = {{-1}, {-2}, {-3}};
  // Out of order on purpose. Results follow this list, so entry 0 belongs to target 2 (row value
  // -3) and entry 1 to target 0 (row value -1).
  const std::vector<std::size_t> remaining = {2, 0};
  struct Seen {
    double target_row;
    bool rows_match;
  };
  auto r = estimate_ext_at(samples, sample_rows, search(3, 8, 40), std::nullopt, targets, std::nullopt,
                           target_rows, remaining,
                           [&](const Point&, std::span<const Sample> nb, Rows rows,
                               std::span<const double> target_row) -> EstimResult<Seen> {
                             // The sizes are compared first because the loop indexes rows by
                             // neighbour position. The first mismatch ends the loop and is kept in
                             // the result.
                             bool match = rows.size() == nb.size();
                             for (std::size_t j = 0; match && j < nb.size(); ++j) {
                               const auto i = static_cast<std::size_t>(rows[j][0]);
                               match = samples[i] == nb[j] && rows[j][1] == nb[j].x;
                             }
                             return Seen{target_row[0], match};
                           });
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0]->target_row, -3);
  EXPECT_EQ((*r)[1]->target_row, -1);
  EXPECT_TRUE((*r)[0]->rows_match && (*r)[1]->rows_match);

  // Three rows for fifty samples: the lengths are checked up front, so a neighbour index can't run
  // past the rows.
  const std::vector<std::vector<double>> short_rows(3);
  auto bad = estimate_ext_at(samples, short_rows, search(3, 8, 40), std::nullopt, targets, std::nullopt,
                             target_rows, remaining,
                             [](const Point&, std::span<const Sample>, Rows, std::span<const double>)
                                 -> EstimResult<int> { return 0; });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid parameters: sample rows must have one row per sample");
}

TEST(BatchEstimate, ResultsDoNotDependOnTheThreadCount) {
  const auto v = testing::nested_aniso();
  const std::vector<Sample> samples = scattered(2000, 11, 0.01);
  std::vector<Point> targets;
  // A grid of 3600 targets from -10 to 108 in x and y. It overhangs the samples' box, where the
  // narrow first search is more likely to come up short.
  for (int i = 0; i < 60; ++i)
    for (int j = 0; j < 60; ++j) targets.push_back({-10 + 2.0 * i, -10 + 2.0 * j, 7});
  Search s = search(3, 16, 12);
  s.octant = true;
  s.max_per_octant = 3;
  s.calibration = Calibration::efficiency(0.3);
  // The second search needs just one sample within a wider radius, so it can pick up targets that
  // the strict octant search leaves empty.
  const std::vector<Search> passes = {s, search(1, 24, 40)};
  auto run = [&] {
    return *by_pass(targets.size(), passes, [&](const Search& p, std::span<const std::size_t> r) {
      return estimate_at(samples, p, v.anisotropy(), targets, std::nullopt, r, ordinary(v));
    });
  };
  BatchResults<Estimate> one, many;
  {
    // The limit applies while the object lives, so each run has its own block and the two limits
    // don't overlap.
    parallel::ThreadLimit limit(1);
    one = run();
  }
  {
    parallel::ThreadLimit limit(8);
    many = run();
  }
  ASSERT_EQ(one.size(), many.size());
  // Passes are numbered 0 and 1, so the sum of pass numbers is the count of targets served by the
  // second pass.
  std::size_t second = 0;
  for (std::size_t i = 0; i < one.size(); ++i) {
    ASSERT_EQ(one[i].has_value(), many[i].has_value());
    if (!one[i]) continue;
    second += one[i]->pass;
    EXPECT_EQ(one[i]->pass, many[i]->pass);
    // Compares the bytes, which is stricter than ==: 0.0 and -0.0 would differ. A sum whose order
    // depended on the threads would show up here.
    EXPECT_EQ(std::memcmp(&one[i]->result.value, &many[i]->result.value, sizeof(double)), 0);
    EXPECT_EQ(one[i]->result.weights, many[i]->result.weights);
  }
  EXPECT_GT(second, 0u);  // both passes took part
}

// ---- runs of targets that share their neighbours -------------------------------------------

// `n` targets in clusters of `per` close ones spread over the samples' box.
std::vector<Point> clustered_targets(int n, int per) {
  std::vector<Point> targets;
  for (int i = 0; i < n; ++i) {
    const int c = i / per;
    // The multipliers scatter the clusters over the box, while members of one cluster differ by
    // only 0.01 in x. With per = 5, i = 7 gives cluster 1, member 2: the point (37.52, 11.25,
    // 1.1).
    targets.push_back({(c * 37) % 100 + 0.5 + 0.01 * (i % per), (c * 11) % 100 + 0.25, c % 20 + 0.1});
  }
  return targets;
}

// Every sample a neighbour of every target (one run per window), and a
// search of a few neighbours (runs of varying length): each target gets the
// estimate it gets alone, from its own neighbours, on one thread or many,
// bit for bit the same on both.
TEST(BatchRuns, TargetsSolvedTogetherAgreeWithOneAtATime) {
  const auto v = testing::nested_aniso();
  const std::vector<Sample> samples = scattered(150, 21, 0.01);
  // Clusters of five close targets, which share their few neighbours.
  const std::vector<Point> targets = clustered_targets(150, 5);
  // The first search allows 1000 neighbours within a huge radius, more than the 150 samples there
  // are, so it takes them all. The second is capped at 70 within 25, so neighbourhoods change from
  // cluster to cluster.
  for (const Search& s : {search(1, 1000, 1e9), search(1, 70, 25)}) {
    SCOPED_TRACE(s.max_samples);
    const SearchTree tree(samples, s, v.anisotropy());
    auto together = [&](const NeighbourRun& r, std::span<std::optional<Estimate>> slots) {
      // Checks the later targets of the run against the run's indices. Both lists are sorted first
      // because only the set of neighbours has to agree; their order may differ from target to
      // target.
      for (const Point& t : r.targets.subspan(1)) {
        auto own = tree.neighbors(t);
        auto first = std::vector<std::size_t>(r.indices.begin(), r.indices.end());
        std::sort(own->begin(), own->end());
        std::sort(first.begin(), first.end());
        EXPECT_EQ(*own, first);  // a run shares its neighbours
      }
      // Estimate j belongs to target j of the run and goes to slot j. A failed one leaves its slot
      // empty, just as a failed single solve does.
      auto estimates = krige_targets(Kind::ordinary(), r.targets, r.samples, v);
      for (std::size_t j = 0; j < estimates.size(); ++j)
        if (estimates[j]) slots[j].emplace(std::move(*estimates[j]));
    };
    PassResults<Estimate> one, many;
    {
      parallel::ThreadLimit limit(1);
      one = *estimate_runs<Estimate>(tree, targets, std::nullopt, samples, together);
    }
    {
      parallel::ThreadLimit limit(8);
      many = *estimate_runs<Estimate>(tree, targets, std::nullopt, samples, together);
    }
    const auto alone = *estimate_many(tree, targets, std::nullopt, samples, ordinary(v));
    std::size_t estimated = 0;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      ASSERT_EQ(one[i].has_value(), alone[i].has_value());
      ASSERT_EQ(many[i].has_value(), alone[i].has_value());
      if (!alone[i]) continue;
      ++estimated;
      // Between thread counts the bits must match. Against the single solve only 1e-9 is asked,
      // because a shared solve may take the samples in another order and so round differently.
      EXPECT_EQ(std::memcmp(&one[i]->value, &many[i]->value, sizeof(double)), 0);
      EXPECT_EQ(std::memcmp(&one[i]->variance, &many[i]->variance, sizeof(double)), 0);
      EXPECT_NEAR(one[i]->value, alone[i]->value, 1e-9);
      EXPECT_NEAR(one[i]->variance, alone[i]->variance, 1e-9);
    }
    // Guards against a test that passes because nearly every slot is empty on all sides.
    EXPECT_GT(estimated, targets.size() / 2);
  }
}

// A window's runs come together, in target order, and never reach past the
// window; each target the search can serve is in exactly one of them.
TEST(BatchRuns, WindowsHandOverTheirRunsInOrder) {
  const auto v = testing::nested_aniso();
  const std::vector<Sample> samples = scattered(150, 21, 0.01);
  const std::vector<Point> targets = clustered_targets(300, 3);
  const SearchTree tree(samples, search(3, 8, 30), v.anisotropy());
  auto seen = [&](std::size_t threads) {
    parallel::ThreadLimit limit(threads);
    auto g = [&](std::span<const NeighbourRun> runs, std::span<std::optional<std::size_t>> out) {
      for (std::size_t r = 0; r < runs.size(); ++r) {
        const NeighbourRun& run = runs[r];
        // Dividing a target's position by the window length gives its window number. All runs of
        // one call must share it, and so must the last target of each run, hence the - 1 in the
        // next check.
        EXPECT_EQ(run.first_index / kRunWindow, runs[0].first_index / kRunWindow);
        EXPECT_EQ((run.first_index + run.targets.size() - 1) / kRunWindow, run.first_index / kRunWindow);
        if (r > 0) {
          // A run starts at or after the end of the one before it. Gaps are allowed, since targets
          // the search can't serve belong to no run.
          EXPECT_GE(run.first_index, runs[r - 1].first_index + runs[r - 1].targets.size());
        }
        EXPECT_EQ(run.samples.size(), run.indices.size());
        for (std::size_t j = 0; j < run.targets.size(); ++j) {
          // The slot must still be empty, which proves that no target is handed over twice.
          EXPECT_FALSE(out[run.first_index + j].has_value());
          // Packs two facts into one number: neighbour count times 1000 plus the run's place in
          // its window. Eight neighbours in run 12 give 8012, and dividing by 1000 gets the 8
          // back. With 300 targets the run number stays below 1000, so the parts can't mix.
          out[run.first_index + j].emplace(run.indices.size() * 1000 + r);
        }
      }
    };
    return *estimate_windows<std::size_t>(tree, targets, std::nullopt, samples, g);
  };
  const auto one = seen(1);
  // The stored values include the run numbers, so equality also shows that the runs are cut at the
  // same places for both thread counts.
  EXPECT_EQ(one, seen(8));
  std::size_t estimated = 0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    auto found = tree.neighbors(targets[i]);
    ASSERT_EQ(one[i].has_value(), found.has_value()) << i;
    if (!found) continue;
    ++estimated;
    EXPECT_EQ(*one[i] / 1000, found->size());
  }
  EXPECT_GT(estimated, targets.size() / 2);
}

// The nearby order is a permutation that depends on the targets alone,
// puts non-finite targets first and keeps consecutive targets close: on a
// random scatter, much closer than the input order does.
TEST(BatchNearby, OrderIsAPermutationOfCloseSteps) {
  std::mt19937_64 g(3);
  std::vector<Point> targets;
  for (int i = 0; i < 5000; ++i)
    targets.push_back({testing::uniform(g, 0, 1000), testing::uniform(g, 0, 500), testing::uniform(g, 0, 50)});
  // One NaN and one infinity, in different coordinates. Both targets must come first, in input
  // order, as positions 0 and 1 of the result.
  targets[17] = {std::nan(""), 1.0, 1.0};
  targets[4000][2] = std::numeric_limits<double>::infinity();
  const std::vector<std::size_t> order = nearby_order(targets);
  ASSERT_EQ(order.size(), targets.size());
  EXPECT_EQ(order[0], 17u);
  EXPECT_EQ(order[1], 4000u);
  // Sorting a permutation of 0 to n - 1 gives back exactly that sequence, so a lost or repeated
  // index fails here.
  std::vector<std::size_t> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i);
  {
    parallel::ThreadLimit limit(1);
    EXPECT_EQ(nearby_order(targets), order);
  }
  const auto step = [&](std::size_t a, std::size_t b) {
    double s = 0.0;
    for (int k = 0; k < 3; ++k) s += (targets[a][k] - targets[b][k]) * (targets[a][k] - targets[b][k]);
    return std::sqrt(s);
  };
  double input = 0.0, nearby = 0.0;
  // Starts at 3 because order[0] and order[1] are the non-finite targets, so the first finite step
  // runs from order[2] to order[3]. In input order the steps touching targets 17 and 4000 are
  // skipped instead. That leaves the input sum fewer steps, which makes the factor of ten harder
  // to meet.
  for (std::size_t q = 3; q < order.size(); ++q) {
    if (std::isfinite(step(q - 1, q))) input += step(q - 1, q);
    nearby += step(order[q - 1], order[q]);
  }
  EXPECT_LT(nearby, input / 10.0);
  EXPECT_TRUE(nearby_order({}).empty());
  // Identical points give no reason to prefer one over another, so ties must keep the input order.
  const std::vector<Point> same(5, Point{1.0, 2.0, 3.0});
  EXPECT_EQ(nearby_order(same), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

// Visiting the targets in the nearby order, each its own run, gives every
// target the result it gets in input order and puts it at its own position,
// with or without domain codes.
TEST(BatchNearby, WindowsInNearbyOrderKeepEveryResultInPlace) {
  const auto v = testing::spherical(1.0, 40.0, 0.1);
  const std::vector<Sample> samples = scattered(400, 8);
  std::mt19937_64 g(9);
  std::vector<Point> targets;
  std::vector<std::uint32_t> codes;
  for (int i = 0; i < 900; ++i) {
    targets.push_back({testing::uniform(g, 0, 100), testing::uniform(g, 0, 100), testing::uniform(g, 0, 20)});
    codes.push_back(static_cast<std::uint32_t>(i % 2));
  }
  std::vector<Sample> coded = samples;
  // Samples and targets both alternate between codes 0 and 1, so with codes on, each target may
  // use only half of the samples.
  for (std::size_t i = 0; i < coded.size(); ++i) coded[i].domain = static_cast<std::uint32_t>(i % 2);
  auto solve = [&](std::span<const NeighbourRun> runs, std::span<std::optional<Estimate>> out) {
    for (const NeighbourRun& r : runs) {
      EXPECT_EQ(r.targets.size(), 1u);
      auto e = krige(Kind::ordinary(), r.targets[0], r.samples, v);
      // Though the targets are visited in another order, first_index is the target's place in the
      // input. Writing anywhere else would fail the comparison with the one-at-a-time results.
      if (e) out[r.first_index].emplace(std::move(*e));
    }
  };
  for (bool with_codes : {false, true}) {
    SCOPED_TRACE(with_codes);
    const std::vector<Sample>& s = with_codes ? coded : samples;
    const SearchTree tree(s, search(4, 12, 30), v.anisotropy());
    // The explicit TargetDomains gives both branches a common type with std::nullopt. It only
    // views the codes, which outlive the loop.
    const TargetDomains domains =
        with_codes ? TargetDomains(std::span<const std::uint32_t>(codes)) : std::nullopt;
    const auto nearby = *estimate_windows<Estimate>(tree, targets, domains, s, solve, true);
    const auto alone = *estimate_many(tree, targets, domains, s, ordinary(v));
    std::size_t estimated = 0;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      ASSERT_EQ(nearby[i].has_value(), alone[i].has_value()) << i;
      if (!alone[i]) continue;
      ++estimated;
      // Bitwise here, because each target is kriged alone by the same function on both sides;
      // visiting order must not touch the arithmetic.
      EXPECT_EQ(std::memcmp(&nearby[i]->value, &alone[i]->value, sizeof(double)), 0) << i;
      EXPECT_EQ(std::memcmp(&nearby[i]->variance, &alone[i]->variance, sizeof(double)), 0) << i;
    }
    EXPECT_GT(estimated, targets.size() / 2);
  }
}

// A first pass (every slot, in order) views the caller's targets; a later
// pass gets copies of its slots' targets and codes.
TEST(BatchPick, FirstPassViewsLaterPassesCopy) {
  const std::vector<Point> targets = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  const std::vector<std::uint32_t> codes = {4, 5, 6};
  const std::vector<std::size_t> all = {0, 1, 2}, some = {0, 2};
  auto first = pick_view(targets, std::span<const std::uint32_t>(codes), all);
  ASSERT_TRUE(first);
  // Equal data pointers show that nothing was copied, so the caller's targets and codes must
  // outlive this pick.
  EXPECT_EQ(first->targets.data(), targets.data());
  EXPECT_EQ(first->domains->data(), codes.data());
  auto later = pick_view(targets, std::span<const std::uint32_t>(codes), some);
  ASSERT_TRUE(later);
  EXPECT_EQ(std::vector<Point>(later->targets.begin(), later->targets.end()),
            (std::vector<Point>{targets[0], targets[2]}));
  EXPECT_EQ(std::vector<std::uint32_t>(later->domains->begin(), later->domains->end()),
            (std::vector<std::uint32_t>{4, 6}));
  EXPECT_FALSE(pick_view(targets, std::nullopt, some)->domains.has_value());
  const std::vector<std::uint32_t> short_codes = {4};
  // The length of the codes is checked on both paths: when every slot is viewed and when some are
  // copied.
  for (const auto& slots : {all, some}) {
    auto bad = pick_view(targets, std::span<const std::uint32_t>(short_codes), slots);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid parameters: target domains must have one code per target");
  }
  EXPECT_FALSE(pick_view(targets, std::nullopt, std::vector<std::size_t>{0, 3}));
}

// ---- cross-validation ------------------------------------------------------------------------

// A stop request ends both kinds of cross-validation with an error instead
// of results that leave the samples after the request unestimated.
TEST(BatchCrossValidation, InterruptEndsTheRunWithAnError) {
  const std::vector<Sample> samples = scattered(40, 3);
  std::vector<std::size_t> remaining(samples.size());
  for (std::size_t i = 0; i < remaining.size(); ++i) remaining[i] = i;
  const auto mean = [](const Point&, std::span<const Sample> near) -> EstimResult<double> {
    double s = 0.0;
    for (const Sample& x : near) s += x.value;
    return s / static_cast<double>(near.size());
  };
  // One sample is enough and the radius covers the box, so every sample still has neighbours once
  // it or its fold is left out. An uninterrupted run must therefore fill every slot.
  const Search s = search(1, 10, 1e9);
  // No fold count means leave-one-out; a count of 4 means four folds.
  for (const std::optional<std::uint64_t> folds : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(4)}) {
    SCOPED_TRACE(folds ? "k-fold" : "leave-one-out");
    auto done = cross_validation_at(samples, s, std::nullopt, folds, remaining, mean);
    ASSERT_TRUE(done);
    for (const auto& r : *done) EXPECT_TRUE(r);
    // The next round begins with a run that has to finish, so the stop request must not outlast
    // this scope.
    util::InterruptScope scope;
    util::request_interrupt();
    auto stopped = cross_validation_at(samples, s, std::nullopt, folds, remaining, mean);
    ASSERT_FALSE(stopped);
    EXPECT_NE(stopped.error().message().find("interrupted"), std::string::npos);
  }
}

// ---- weight declustering --------------------------------------------------------------------

TEST(BatchDecluster, WeightsManyPadsShortWeightListsWithZeros) {
  const std::vector<Sample> samples = scattered(30, 2);
  // A minimum and maximum of 5 give exactly five neighbours, two more than the three weights
  // returned below. The result keeps all five indices and fills the last two weights with zeros.
  const SearchTree tree(samples, search(5, 5, 1000));
  const std::vector<Point> targets = {{50, 50, 10}};
  auto r = weights_many(tree, targets, samples, [](const Point&, std::span<const Sample>) {
    return EstimResult<std::vector<double>>(std::vector<double>{0.5, 0.3, 0.2});
  });
  ASSERT_TRUE(r);
  ASSERT_TRUE((*r)[0]);
  EXPECT_EQ((*r)[0]->indices, *tree.neighbors(targets[0]));
  EXPECT_EQ((*r)[0]->weights, (std::vector<double>{0.5, 0.3, 0.2, 0.0, 0.0}));
}

TEST(BatchDecluster, NearestWeightsGiveShareOfTargets) {
  // Two clustered samples near x = 0 and one isolated at x = 10.
  const std::vector<Sample> samples = {at(0, 0, 0, 1), at(0.2, 0, 0, 3), at(10, 0, 0, 8), at(500, 0, 0, 100)};
  std::vector<Point> targets;
  for (int i = 0; i < 11; ++i) targets.push_back({static_cast<double>(i), 0, 0});
  targets.push_back({-300, 0, 0});  // out of reach of every search
  const std::vector<Search> passes = {search(1, 4, 20)};
  // A search for the single nearest sample with no distance limit, so any non-empty neighbour list
  // yields an answer.
  const Search all = search(1, 1, std::numeric_limits<double>::infinity());
  auto nearest_one = [&](const Point& t, std::span<const Sample> nb) -> EstimResult<std::vector<double>> {
    // k is a position in nb, not an index into all samples. The weight list must line up with the
    // neighbours, and the loop pairs it with their sample indices.
    GRALVEN_ASSIGN_OR_RETURN(const std::size_t k, nearest_index(t, nb, all));
    std::vector<double> w(nb.size(), 0.0);
    w[k] = 1.0;
    return w;
  };
  auto per_target = by_pass(targets.size(), passes, [&](const Search& s, std::span<const std::size_t> r) {
    return weights_at(samples, s, std::nullopt, targets, r, nearest_one);
  });
  ASSERT_TRUE(per_target);
  std::vector<std::optional<TargetWeights>> weights;
  // Drops the pass number, which declustering doesn't take, and keeps unserved targets as empty
  // entries.
  for (auto& e : *per_target) weights.push_back(e ? std::optional<TargetWeights>(e->result) : std::nullopt);
  EXPECT_FALSE(weights.back());
  const std::vector<double> values = {1, 3, 8, 100};
  auto d = weight_declustering(weights, values);
  ASSERT_TRUE(d);
  // Nearest sample of targets 0..10: sample 0 for x = 0, sample 1 for 1..5
  // (x = 5 is nearer 0.2 than 10), sample 2 for 6..10; 11 targets in all.
  const std::vector<double> want = {4.0 * 1 / 11, 4.0 * 5 / 11, 4.0 * 5 / 11, 0.0};
  // Weights are scaled to sum to the number of samples: 4 * (1 + 5 + 5) / 11 = 4. The sample at x
  // = 500 informs no target and gets 0, and the unserved target at -300 isn't counted in the 11.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(d->weights[i], want[i]) << i;
  // The weighted mean is (4 + 60 + 160) / 44, about 5.09, against a plain mean of 28 that the
  // unused value 100 dominates.
  EXPECT_DOUBLE_EQ(d->mean, (want[0] * 1 + want[1] * 3 + want[2] * 8) / 4);
}

TEST(BatchDecluster, Errors) {
  const std::vector<double> values = {1, 2};
  const std::vector<std::optional<TargetWeights>> nothing(3);
  // Targets that were all left empty, the same with no values either, and no targets at all: each
  // must give the same error instead of a division by zero.
  for (const auto& r : {weight_declustering(nothing, values), weight_declustering(nothing, {}),
                        weight_declustering({}, values)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "insufficient data: no target was estimated");
  }
  // The weights cancel to a total of 0, so they can't be scaled to the sample count.
  const std::vector<std::optional<TargetWeights>> cancel = {TargetWeights{{0, 1}, {0.5, -0.5}}};
  EXPECT_FALSE(weight_declustering(cancel, values));
  const std::vector<std::optional<TargetWeights>> beyond = {TargetWeights{{0, 2}, {0.5, 0.5}}};
  auto r = weight_declustering(beyond, values);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid parameters: sample index 2 is out of range for 2 samples");
  // Negative weights count; lists pair up to the shorter one.
  const std::vector<std::optional<TargetWeights>> mixed = {TargetWeights{{0, 1, 1}, {1.5, -0.5}},
                                                           TargetWeights{{1}, {1.0, 7.0}}};
  // The first target adds 1.5 to sample 0 and -0.5 to sample 1, and its third index has no weight.
  // The second adds 1.0 to sample 1, and its 7.0 has no index. The totals 1.5 and 0.5 already sum
  // to 2, the number of samples, so scaling leaves them alone and the mean is 1.25.
  auto m = weight_declustering(mixed, values);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->weights, (std::vector<double>{1.5, 0.5}));
  EXPECT_EQ(m->mean, (1.5 * 1 + 0.5 * 2) / 2);
}

}  // namespace
}  // namespace gralven::estimation
