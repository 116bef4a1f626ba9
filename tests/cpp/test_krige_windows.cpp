// Targets that share their neighbours, solved together: block, factorial,
// Bayesian and external-drift kriging and cokriging, each against the same
// targets solved one at a time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gralven/estimation/batch.h"
#include "gralven/estimation/block.h"
#include "gralven/estimation/cokrige.h"
#include "gralven/estimation/indicator.h"
#include "gralven/estimation/krige.h"
#include "gralven/estimation/multigaussian.h"
#include "gralven/util/parallel.h"
#include "gralven/variogram/coreg.h"
#include "test_krige_fixtures.h"

namespace gralven::estimation {
namespace {

using testing::nested_aniso;
using testing::scattered;
using variogram::Coregionalization;
using variogram::ModelKind;
using variogram::Variogram;

using Many = std::vector<EstimResult<Estimate>>;

// A kriging path: several targets from one sample set, and one target alone.
// `rows` and `target_rows` are external drift values (one row per sample and
// per target); the paths without external drift ignore them.
struct Path {
  const char* name;
  std::function<Many(std::span<const Point>, std::span<const Sample>, Rows, Rows)> together;
  std::function<EstimResult<Estimate>(const Point&, std::span<const Sample>, Rows, std::span<const double>)>
      alone;
};

const Point kBlock{6.0, 4.0, 2.0};
const Discretization kDisc{3, 2, 2};
const std::vector<std::size_t> kStructures{1};
const std::vector<double> kPriorMean{2.0, 0.1, -0.1, 0.0};
const std::vector<double> kPriorVariance{1.0, 0.5, 0.5, 0.5};
const std::vector<Point> kOffsets{{-2, -1, 0}, {2, -1, 0}, {-2, 1, 0}, {2, 1, 0}};

// The variable of a sample in cokriging, from its own coordinates so that
// every order of the samples agrees on it.
std::uint64_t variable_of(const Sample& s) { return std::fmod(std::floor(s.x * 10.0), 3.0) == 0.0 ? 1 : 0; }

std::vector<CoSample> co_samples(std::span<const Sample> samples) {
  std::vector<CoSample> out;
  for (const Sample& s : samples) out.push_back(CoSample{s.x, s.y, s.z, variable_of(s), s.value});
  return out;
}

Coregionalization two_variables() {
  auto an = variogram::Anisotropy::make({30.0, 10.0, 5.0, 1.0, 0.6, 0.3});
  return Coregionalization::make({{0.1, 0.02}, {0.02, 0.2}},
                                 {{ModelKind::Spherical, 40.0, {{1.0, 0.5}, {0.5, 0.8}}},
                                  {ModelKind::Exponential, 120.0, {{0.4, 0.1}, {0.1, 0.3}}}})
      ->with_anisotropy(*an);
}

std::vector<Path> paths(const Variogram& v, const Coregionalization& co) {
  const auto drift = [](std::span<const Sample> s, const Point& t) {
    return DriftSpec::polynomial(testing::points_of({s.begin(), s.end()}), t, 1);
  };
  const auto cokriging = [&co](CoKind kind) {
    return Path{
        kind.is_simple() ? "simple cokriging" : "ordinary cokriging",
        [&co, kind](std::span<const Point> t, std::span<const Sample> s, Rows, Rows) {
          return cokrige_targets(t, 0, co_samples(s), co, kind);
        },
        [&co, kind](const Point& t, std::span<const Sample> s, Rows, std::span<const double>) {
          return cokrige(t, 0, co_samples(s), co, kind);
        }};
  };
  return {
      {"block",
       [&v](std::span<const Point> t, std::span<const Sample> s, Rows, Rows) {
         return block_krige_targets(t, kBlock, s, kDisc, v);
       },
       [&v](const Point& t, std::span<const Sample> s, Rows, std::span<const double>) {
         return block_krige(t, kBlock, s, kDisc, v);
       }},
      {"factorial",
       [&v](std::span<const Point> t, std::span<const Sample> s, Rows, Rows) {
         return krige_factorial_targets(t, s, v, true, kStructures);
       },
       [&v](const Point& t, std::span<const Sample> s, Rows, std::span<const double>) {
         return krige_factorial(t, s, v, true, kStructures);
       }},
      {"bayesian",
       [&v](std::span<const Point> t, std::span<const Sample> s, Rows, Rows) {
         return krige_bayesian_targets(t, s, 1, v, kPriorMean, kPriorVariance);
       },
       [&v, drift](const Point& t, std::span<const Sample> s, Rows, std::span<const double>) {
         return krige_bayesian(t, s, drift(s, t), v, kPriorMean, kPriorVariance);
       }},
      {"external drift",
       [&v](std::span<const Point> t, std::span<const Sample> s, Rows rows, Rows target_rows) {
         return krige_external_targets(t, s, 1, rows, target_rows, v);
       },
       [&v, drift](const Point& t, std::span<const Sample> s, Rows rows, std::span<const double> row) {
         return krige_universal(t, s, DriftSpec::with_external(drift(s, t), rows, row), v, std::nullopt);
       }},
      cokriging(CoKind::ordinary()),
      cokriging(CoKind::simple({2.0, 1.5})),
  };
}

// An external drift value at a point: smooth, and not a polynomial of
// degree 1 in the coordinates.
std::vector<double> covariate(const Point& p) { return {std::sin(p[0] / 17.0) + 0.01 * p[1] * p[2]}; }

std::vector<std::vector<double>> rows_of(std::span<const Point> points) {
  std::vector<std::vector<double>> out;
  for (const Point& p : points) out.push_back(covariate(p));
  return out;
}

// Weights are compared when both follow one order of the samples.
void expect_close(const Estimate& got, const Estimate& want, bool weights = true) {
  EXPECT_NEAR(got.value, want.value, 1e-9);
  EXPECT_NEAR(got.variance, want.variance, 1e-9);
  EXPECT_EQ(got.n, want.n);
  if (!weights) return;
  ASSERT_EQ(got.weights.size(), want.weights.size());
  for (std::size_t i = 0; i < got.weights.size(); ++i) EXPECT_NEAR(got.weights[i], want.weights[i], 1e-9);
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

Search search(std::uint64_t max, double radius) {
  Search s;
  s.min_samples = 1;
  s.max_samples = max;
  s.radius = radius;
  return s;
}

// Every target of one sample set, solved together and one at a time, on both
// sides of the size from which the shared factor is offered to every thread.
TEST(KrigeWindows, TargetsSolvedTogetherAgreeWithOneAtATime) {
  const Variogram v = nested_aniso();
  const Coregionalization co = two_variables();
  std::vector<Point> targets;
  for (int i = 0; i < 9; ++i) targets.push_back({5.0 + 11.0 * i, 90.0 - 9.0 * i, 2.0 * i});
  const auto target_rows = rows_of(targets);
  for (const std::size_t n : {30u, 130u}) {
    const auto samples = scattered(n, n, 0.02);
    const auto sample_rows = rows_of(testing::points_of(samples));
    for (const Path& path : paths(v, co)) {
      SCOPED_TRACE(std::string(path.name) + ", n = " + std::to_string(n));
      const Many together = path.together(targets, samples, sample_rows, target_rows);
      ASSERT_EQ(together.size(), targets.size());
      for (std::size_t j = 0; j < targets.size(); ++j) {
        const auto alone = path.alone(targets[j], samples, sample_rows, target_rows[j]);
        ASSERT_TRUE(alone) << alone.error().message();
        ASSERT_TRUE(together[j]) << together[j].error().message();
        expect_close(*together[j], *alone);
      }
    }
  }
}

// A failure of the shared system fails every target with the message the
// target gets alone: a sample given twice makes every matrix singular.
TEST(KrigeWindows, FailuresReachEveryTargetAsAlone) {
  const Variogram v = nested_aniso();
  const Coregionalization co = two_variables();
  const std::vector<Point> targets{{10, 20, 3}, {50, 50, 5}, {80, 15, 9}};
  const auto target_rows = rows_of(targets);
  auto twin = scattered(100, 5);
  twin[70] = twin[3];
  struct Case {
    std::vector<Sample> samples;
    std::vector<std::vector<double>> rows;
  };
  const auto good = scattered(100, 6);
  auto short_rows = rows_of(testing::points_of(good));
  short_rows[4].clear();  // a sample row shorter than the target rows
  const std::vector<Case> cases{
      {twin, rows_of(testing::points_of(twin))},
      {{}, {}},
      {good, short_rows},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const Case& k = cases[c];
    for (const Path& path : paths(v, co)) {
      SCOPED_TRACE(std::string(path.name) + ", case " + std::to_string(c));
      const Many together = path.together(targets, k.samples, k.rows, target_rows);
      ASSERT_EQ(together.size(), targets.size());
      for (std::size_t j = 0; j < targets.size(); ++j) {
        const auto alone = path.alone(targets[j], k.samples, k.rows, target_rows[j]);
        ASSERT_EQ(together[j].has_value(), alone.has_value());
        if (alone) {
          expect_close(*together[j], *alone);
          continue;
        }
        EXPECT_EQ(together[j].error().message(), alone.error().message());
      }
    }
  }
}

// The window paths reject what the one-target paths reject.
TEST(KrigeWindows, InvalidOptionsFailEveryTarget) {
  const Variogram v = nested_aniso();
  const auto samples = scattered(80, 3);
  const std::vector<Point> targets{{10, 20, 3}, {50, 50, 5}};
  const std::vector<double> one{1.0};
  for (const Many& many :
       {krige_bayesian_targets(targets, samples, 1, v, one, one),
        block_krige_targets(targets, kBlock, samples, Discretization{0, 2, 2}, v),
        cokrige_targets(targets, 5, co_samples(samples), two_variables(), CoKind::ordinary()),
        cokrige_targets(targets, 0, co_samples(samples), two_variables(), CoKind::simple({1.0}))}) {
    ASSERT_EQ(many.size(), targets.size());
    for (const auto& r : many) EXPECT_FALSE(r);
  }
  // Without a sample of the target variable, ordinary cokriging has no
  // unbiased estimate.
  std::vector<CoSample> secondary = co_samples(samples);
  for (CoSample& s : secondary) s.variable = 1;
  for (const auto& r : cokrige_targets(targets, 0, secondary, two_variables(), CoKind::ordinary())) {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("no sample of the target variable"), std::string::npos);
  }
}

// Runs of targets that share their neighbours, solved together by each path:
// every target gets what it gets alone from its own neighbours, and one
// thread or eight give the same bits.
TEST(KrigeWindows, RunsDoNotDependOnTheThreadCount) {
  const Variogram v = nested_aniso();
  const Coregionalization co = two_variables();
  const std::vector<Sample> samples = scattered(150, 21, 0.01);
  const auto sample_rows = rows_of(testing::points_of(samples));
  std::vector<Point> targets;
  // Clusters of five close targets, which share their few neighbours.
  for (int i = 0; i < 150; ++i) {
    const int c = i / 5;
    targets.push_back({(c * 37) % 100 + 0.5 + 0.01 * (i % 5), (c * 11) % 100 + 0.25, c % 20 + 0.1});
  }
  const auto target_rows = rows_of(targets);
  for (const Search& s : {search(1000, 1e9), search(70, 25)}) {
    const SearchTree tree(samples, s, v.anisotropy());
    for (const Path& path : paths(v, co)) {
      SCOPED_TRACE(std::string(path.name) + ", max " + std::to_string(s.max_samples));
      auto together = [&](const NeighbourRun& r, std::span<std::optional<Estimate>> slots) {
        Many estimates = path.together(r.targets, r.samples, r.rows, r.target_rows);
        ASSERT_EQ(estimates.size(), slots.size());
        for (std::size_t j = 0; j < estimates.size(); ++j)
          if (estimates[j]) slots[j].emplace(std::move(*estimates[j]));
      };
      const auto run = [&](std::size_t threads) {
        parallel::ThreadLimit limit(threads);
        return *estimate_runs_ext<Estimate>(tree, targets, std::nullopt, samples, sample_rows, target_rows,
                                            together);
      };
      const PassResults<Estimate> one = run(1), eight = run(8);
      const auto alone = *estimate_many_ext(
          tree, targets, std::nullopt, samples, sample_rows, target_rows,
          [&](const Point& t, std::span<const Sample> near, Rows rows, std::span<const double> row) {
            return path.alone(t, near, rows, row);
          });
      std::size_t estimated = 0;
      for (std::size_t i = 0; i < targets.size(); ++i) {
        ASSERT_EQ(one[i].has_value(), alone[i].has_value());
        ASSERT_EQ(eight[i].has_value(), alone[i].has_value());
        if (!alone[i]) continue;
        ++estimated;
        EXPECT_TRUE(same_bits(one[i]->value, eight[i]->value));
        EXPECT_TRUE(same_bits(one[i]->variance, eight[i]->variance));
        EXPECT_EQ(one[i]->weights, eight[i]->weights);
        // A run's samples follow its first target's order.
        expect_close(*one[i], *alone[i], false);
      }
      EXPECT_GT(estimated, targets.size() / 2);
    }
  }
}

// Indicators of several points or blocks from one sample set, one variogram
// or one per threshold, ordinary or simple: what each target gets alone.
TEST(KrigeWindows, IndicatorsOfSeveralTargetsAgreeWithOneAtATime) {
  const std::vector<Variogram> one{testing::spherical(0.2, 40.0, 0.02)};
  const std::vector<Variogram> three{testing::spherical(0.2, 40.0, 0.02), nested_aniso(),
                                     testing::spherical(0.25, 60.0, 0.01)};
  const std::vector<double> thresholds{1.5, 2.0, 2.6};
  const std::vector<double> means{0.2, 0.5, 0.8};
  const auto below = [&](std::size_t k, const Sample& s) { return s.value <= thresholds[k] ? 1.0 : 0.0; };
  std::vector<Point> targets;
  for (int i = 0; i < 7; ++i) targets.push_back({8.0 + 12.0 * i, 85.0 - 10.0 * i, 3.0 + i});
  for (const std::size_t n : {30u, 130u}) {
    const auto samples = scattered(n, n + 1);
    for (const auto* variograms : {&one, &three})
      for (const bool simple : {false, true})
        for (const bool block : {false, true}) {
          SCOPED_TRACE("n = " + std::to_string(n) + ", " + std::to_string(variograms->size()) +
                       " variograms, simple " + std::to_string(simple) + ", block " + std::to_string(block));
          const auto offsets = block ? std::optional<std::span<const Point>>(kOffsets) : std::nullopt;
          const auto together =
              indicator::krige_indicators_targets(*variograms, simple, targets, samples, offsets,
                                                  means, 3, below);
          ASSERT_EQ(together.size(), targets.size());
          for (std::size_t j = 0; j < targets.size(); ++j) {
            const auto alone = indicator::krige_indicators(*variograms, simple, targets[j], samples, nullptr,
                                                           offsets, means, 3, below);
            ASSERT_TRUE(alone && together[j]);
            ASSERT_EQ(together[j]->size(), alone->size());
            for (std::size_t k = 0; k < alone->size(); ++k)
              EXPECT_NEAR((*together[j])[k], (*alone)[k], 1e-9);
          }
        }
  }
  // Too few means, or a twin sample: every target fails as alone.
  auto twin = scattered(100, 5);
  twin[70] = twin[3];
  for (const auto& r :
       indicator::krige_indicators_targets(one, true, targets, twin, std::nullopt, {}, 3, below))
    EXPECT_FALSE(r);
  for (const auto& r :
       indicator::krige_indicators_targets(one, false, targets, twin, std::nullopt, means, 3, below)) {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("not invertible"), std::string::npos) << r.error().message();
  }
}

// Multigaussian kriging of points and of blocks (a target and its offsets):
// every point kriged together gets its own simple kriging.
TEST(KrigeWindows, MultigaussianPointsOfSeveralTargetsAgreeWithSimpleKriging) {
  Multigaussian model;
  model.variogram = nested_aniso();
  const auto samples = scattered(130, 9);
  const std::vector<Point> targets{{10, 20, 3}, {50, 50, 5}, {80, 15, 9}};
  const std::vector<Point>& offsets = kOffsets;
  for (const bool block : {false, true}) {
    SCOPED_TRACE(block);
    const auto got = model.kriged_targets(targets, samples,
                                          block ? std::optional<std::span<const Point>>(offsets) : std::nullopt);
    ASSERT_EQ(got.size(), targets.size());
    for (std::size_t j = 0; j < targets.size(); ++j) {
      ASSERT_TRUE(got[j]);
      ASSERT_EQ(got[j]->size(), block ? offsets.size() : 1u);
      for (std::size_t q = 0; q < got[j]->size(); ++q) {
        const Point& o = block ? offsets[q] : Point{0, 0, 0};
        const auto e = krige(Kind::simple(0.0), {targets[j][0] + o[0], targets[j][1] + o[1], targets[j][2] + o[2]},
                             samples, model.variogram);
        ASSERT_TRUE(e);
        EXPECT_NEAR((*got[j])[q].m, e->value, 1e-9);
        EXPECT_NEAR((*got[j])[q].s, std::sqrt(e->variance), 1e-9);
      }
    }
  }
}

// The distributions of multiple indicator kriging under a search that takes
// every sample do not depend on the thread count.
TEST(KrigeWindows, IndicatorPredictionsDoNotDependOnTheThreadCount) {
  MultipleIndicator model;
  model.thresholds = {1.5, 2.0, 2.6};
  model.variograms = {testing::spherical(0.2, 40.0, 0.02)};
  const auto samples = scattered(130, 17);
  std::vector<Point> targets;
  for (int i = 0; i < 200; ++i) targets.push_back({(i * 37) % 100 + 0.5, (i * 11) % 100 + 0.25, i % 20 + 0.1});
  const std::vector<Search> passes{search(1000, 1e9)};
  const std::vector<double> cutoffs{2.0};
  const auto run = [&](std::size_t threads) {
    parallel::ThreadLimit limit(threads);
    return *model.predict(samples, std::nullopt, targets, std::nullopt, passes, nullptr, cutoffs, {});
  };
  const IndicatorSummary one = run(1), eight = run(8);
  ASSERT_EQ(one.mean.size(), targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    EXPECT_TRUE(std::isfinite(one.mean[i]));
    EXPECT_TRUE(same_bits(one.mean[i], eight.mean[i]));
    EXPECT_TRUE(same_bits(one.variance[i], eight.variance[i]));
    for (std::size_t k = 0; k < one.cdf.size(); ++k) EXPECT_TRUE(same_bits(one.cdf[k][i], eight.cdf[k][i]));
  }
}

}  // namespace
}  // namespace gralven::estimation
