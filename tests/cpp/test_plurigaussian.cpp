// Plurigaussian realizations: the checks, the latent fields' streams and the
// facies at the targets, with a small conditional field of the tests' own.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "gralven/simulation/plurigaussian.h"

namespace gralven::simulation::pgs {
namespace {

Variogram spherical(double range) {
  return *Variogram::make(0.0, {variogram::Structure{variogram::ModelKind::Spherical, 1.0, range}});
}

// The value of the nearest datum plus a small draw of the shared generator:
// data values come back at the data when `noise` is 0.
struct NearestField {
  double noise = 0.0;
  // Counts the fields sampled, which lets a test see that a refused call never got this far. The
  // tests read it after the call, so the callable has to be used by reference and not as a copy.
  int calls = 0;
  // Needs at least one datum, because `best` starts at 0 and indexes `values` without a check. The
  // variogram is ignored, so its range has no effect on this step.
  SimResult<std::vector<double>> operator()(std::span<const Point> coords, std::span<const double> values,
                                            std::span<const Point> targets, const Variogram&,
                                            random::ChaCha12& rng) {
    ++calls;
    std::vector<double> out;
    for (const Point& t : targets) {
      std::size_t best = 0;
      double d2 = std::numeric_limits<double>::infinity();
      for (std::size_t i = 0; i < coords.size(); ++i) {
        const double dx = coords[i][0] - t[0], dy = coords[i][1] - t[1], dz = coords[i][2] - t[2];
        // The comparison is strict, so of two data at the same distance the earlier one wins and
        // the result does not depend on chance.
        if (dx * dx + dy * dy + dz * dz < d2) {
          d2 = dx * dx + dy * dy + dz * dz;
          best = i;
        }
      }
      // One draw is taken per target even when `noise` is 0, so the generator advances by the same
      // amount either way.
      out.push_back(values[best] + noise * rng.normal());
    }
    return out;
  }
};

struct Data {
  std::vector<Point> points;
  std::vector<std::size_t> codes;
};

// Points lie 3 apart on the x axis and codes come in runs of three: with k = 3 they are 0, 0, 0,
// 1, 1, 1, 2, 2, 2 and then 0 again.
Data line(std::size_t n, std::size_t k) {
  Data d;
  for (std::size_t i = 0; i < n; ++i) {
    d.points.push_back({static_cast<double>(i) * 3.0, 0.0, 0.0});
    d.codes.push_back((i / 3) % k);
  }
  return d;
}

// The outer split sets facies 2 apart, and the inner one tells facies 0 from 1. The leaves are out
// of numeric order on purpose of the tree, so position and facies code differ.
Hierarchy nested() {
  return Hierarchy::split(0, {Hierarchy::leaf(2), Hierarchy::split(1, {Hierarchy::leaf(0), Hierarchy::leaf(1)})});
}

TEST(Plurigaussian, ChecksInOrder) {
  NearestField f;
  const std::vector<Variogram> two{spherical(10.0), spherical(10.0)};
  const std::vector<Point> pts{{0, 0, 0}};
  const std::vector<std::size_t> codes{0, 1};
  TruncationRule three;
  // A single region bounded on three fields, used with two variograms, so the rule is wrong in
  // each of the first three calls.
  three.regions = {{{{0, 1}, {0, 1}, {0, 1}}, 0}};
  PlurigaussianParams p;
  // One point with two codes, and the rule does not fit either. The message is about the lengths,
  // so that check comes first.
  EXPECT_EQ(plurigaussian(pts, codes, pts, two, three, p, f).error().message(),
            "invalid parameters: data length mismatch");
  // Equal lengths of zero pass the first check. Missing data is then reported ahead of the misfit
  // of the rule.
  EXPECT_EQ(plurigaussian({}, {}, {}, two, three, p, f).error().message(),
            "insufficient data: no conditioning data");
  EXPECT_EQ(plurigaussian(pts, std::vector<std::size_t>{0}, pts, two, three, p, f).error().message(),
            "invalid parameters: the rule thresholds 3 fields but 2 variograms were given");
  // There is a row for the one datum but none for the one target, and both sets of rows must be
  // complete.
  EXPECT_EQ(plurigaussian_local(pts, std::vector<std::size_t>{0}, pts, two, nested(),
                                std::vector<std::vector<double>>{{1, 1, 1}}, {}, p, f)
                .error()
                .message(),
            "invalid parameters: one row of proportions per datum and per node");
  EXPECT_EQ(f.calls, 0);
  // No targets: nothing is sampled.
  auto empty = plurigaussian(pts, std::vector<std::size_t>{0}, {}, two, ordered(2).rule(std::vector<double>{1, 1}), p, f);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(f.calls, 0);
}

TEST(Plurigaussian, DataFaciesComeBackAtTheData) {
  const Data d = line(24, 3);
  const std::vector<double> p{0.3, 0.3, 0.4};
  const std::vector<Variogram> v{spherical(12.0), spherical(8.0)};
  PlurigaussianParams params;
  // A short chain is enough: the test needs latent values inside the bounds of their facies, not a
  // well-mixed sample.
  params.gibbs.iterations = 20;
  params.gibbs.burn_in = 5;
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    params.seed = seed;
    NearestField f;
    // The targets are the data points and `noise` is 0, so each target gets exactly the latent
    // value of its own datum. That value lies within the bounds of the datum's facies, so
    // truncating it must return the code.
    EXPECT_EQ(*plurigaussian(d.points, d.codes, d.points, v, ordered(3).rule(p), params, f), d.codes);
    EXPECT_EQ(*plurigaussian(d.points, d.codes, d.points, v, nested().rule(p), params, f), d.codes);
    // Data and targets get the same proportions, so the thresholds that bound a latent value are
    // also the ones that truncate it. With different rows the code could change.
    std::vector<std::vector<double>> rows(d.points.size(), p);
    EXPECT_EQ(*plurigaussian_local(d.points, d.codes, d.points, v, nested(), rows, rows, params, f), d.codes);
    // Three realizations of two fields each make 6 calls. The counter starts at 0 for each seed
    // because `f` is created inside the loop.
    EXPECT_EQ(f.calls, 6);
  }
}

TEST(Plurigaussian, LocalRowsFollowEachNode) {
  // Every datum is facies 1; the target rows leave facies 1 no room at node 0
  // and all the room at node 1.
  const Data d{{{0, 0, 0}, {50, 0, 0}}, {1, 1}};
  const std::vector<Variogram> v{spherical(10.0)};
  const std::vector<std::vector<double>> data_rows{{1, 1, 1}, {1, 1, 1}};
  // A latent value drawn for facies 1 under equal shares is cut again with the node's own row. At
  // node 0 facies 1 has zero width, so the value falls to facies 0 or 2 depending on the draw, and
  // the test only rules out 1. At node 1 facies 1 takes the whole range.
  const std::vector<std::vector<double>> target_rows{{1, 0, 1}, {0, 1, 0}};
  PlurigaussianParams params;
  NearestField f;
  const auto out = *plurigaussian_local(d.points, d.codes, d.points, v, ordered(3), data_rows, target_rows, params, f);
  EXPECT_NE(out[0], 1u);
  EXPECT_EQ(out[1], 1u);
}

TEST(Plurigaussian, FaciesWithoutARegionIsFree) {
  TruncationRule rule;
  // The rule has one region, facies 0 below zero, while all data carry code 5, which has none.
  rule.regions = {{{{-std::numeric_limits<double>::infinity(), 0.0}}, 0}};
  const Data d{{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, {5, 5, 5}};
  std::vector<std::vector<std::pair<double, double>>> intervals;
  for (std::size_t c : d.codes) intervals.push_back(rule.facies_intervals(c, 1));
  PlurigaussianParams params;
  NearestField f;
  const auto values = *latent(d.points, intervals, d.points, std::vector<Variogram>{spherical(2.0)}, params, f);
  // Unconstrained latent values: some positive over a few seeds.
  bool positive = false;
  // If the data were wrongly held to the region of facies 0, no value could be above zero. One
  // positive value proves the point, so the loop stops there; several seeds are tried because one
  // draw may be negative throughout.
  for (std::uint64_t s = 0; s < 10 && !positive; ++s) {
    params.seed = s;
    const auto drawn = *latent(d.points, intervals, d.points, std::vector<Variogram>{spherical(2.0)}, params, f);
    for (const auto& x : drawn) positive = positive || x[0] > 0.0;
  }
  EXPECT_TRUE(positive);
  EXPECT_EQ(values.size(), 3u);
}

TEST(Plurigaussian, AppendingAVariogramKeepsEarlierFields) {
  const Data d = line(12, 2);
  const TruncationRule rule = ordered(2).rule(std::vector<double>{0.5, 0.5});
  std::vector<std::vector<std::pair<double, double>>> one, two;
  for (std::size_t c : d.codes) {
    one.push_back(rule.facies_intervals(c, 1));
    // The rule thresholds one field, but intervals are asked for two, so the second field is
    // present without being bounded by the rule.
    two.push_back(rule.facies_intervals(c, 2));
  }
  PlurigaussianParams params;
  params.seed = 77;
  // A nonzero `noise` lets the generator passed to the field reach the results, so a shift in its
  // stream would show and not be hidden by the copied data values.
  NearestField f{0.1};
  const std::vector<Point> targets{{1, 0, 0}, {10, 0, 0}, {20, 0, 0}};
  const auto a = *latent(d.points, one, targets, std::vector<Variogram>{spherical(9.0)}, params, f);
  const auto b = *latent(d.points, two, targets, std::vector<Variogram>{spherical(9.0), spherical(4.0)}, params, f);
  for (std::size_t t = 0; t < targets.size(); ++t) {
    ASSERT_EQ(b[t].size(), 2u);
    // Compared exactly: the first field must not change by a single bit when a second is added, so
    // drawing one field cannot use up random numbers of another.
    EXPECT_EQ(b[t][0], a[t][0]);
  }
  // The same inputs and seed repeat.
  EXPECT_EQ(*latent(d.points, two, targets, std::vector<Variogram>{spherical(9.0), spherical(4.0)}, params, f), b);
}

TEST(Plurigaussian, SharedPrecisionsGiveTheSameRealizations) {
  const Data d = line(40, 3);
  const std::vector<Variogram> v{spherical(9.0), spherical(4.0)};
  const TruncationRule rule = ordered(3).rule(std::vector<double>{0.3, 0.3, 0.4});
  const std::vector<Point> targets{{1, 0, 0}, {10, 0, 0}, {20, 0, 0}, {33, 0, 0}};
  // Made for as many entries as there are variograms and kept outside the seed loop, so later
  // seeds run with what earlier calls left in it. The points and variograms stay the same
  // throughout; only the seed changes.
  gibbs::PrecisionCache cache(v.size());
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    PlurigaussianParams params;
    params.gibbs.iterations = 20;
    params.gibbs.burn_in = 5;
    params.seed = seed;
    std::vector<std::vector<std::pair<double, double>>> intervals;
    for (std::size_t c : d.codes) intervals.push_back(rule.facies_intervals(c, v.size()));
    // Two separate callables with equal noise, one for the cached run and one for the plain run,
    // so neither can influence the other through its state.
    NearestField f{0.1}, g{0.1};
    EXPECT_EQ(*latent(d.points, intervals, targets, v, params, f, &cache),
              *latent(d.points, intervals, targets, v, params, g));
    // The same cache now also serves the full realization, after latent() has used it. The facies
    // must equal those of a run without a cache.
    EXPECT_EQ(*plurigaussian(d.points, d.codes, targets, v, rule, params, f, &cache),
              *plurigaussian(d.points, d.codes, targets, v, rule, params, g));
  }
}

}  // namespace
}  // namespace gralven::simulation::pgs
