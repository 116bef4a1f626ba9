#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "gralven/drillholes/runs.h"

namespace runs = gralven::drillholes::runs;
using runs::RunRules;
using runs::Sample;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Ore samples grade 2, waste samples grade 0.
Sample ore(double from, double to, double grade = 2) { return {from, to, grade, true}; }
Sample waste(double from, double to, double grade = 0) { return {from, to, grade, false}; }

RunRules rules(double min_length, double max_dilution, double edge,
               std::optional<double> cutoff = std::nullopt) {
  return {cutoff, min_length, max_dilution, edge};
}

// (from, to, ore) of each run.
struct Extent {
  double from, to;
  bool ore;
};

void expect_runs(const std::vector<Sample>& samples, const RunRules& r,
                 const std::vector<Extent>& want) {
  auto got = runs::ore_runs(samples, r);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR((*got)[k].from, want[k].from, 1e-12);
    EXPECT_NEAR((*got)[k].to, want[k].to, 1e-12);
    EXPECT_EQ((*got)[k].ore, want[k].ore);
  }
  // The runs partition the samples: lengths and metal add up.
  double length = 0, metal = 0, run_length = 0, run_metal = 0;
  for (const auto& s : samples) {
    length += s.to - s.from;
    metal += (s.to - s.from) * s.grade;
  }
  for (const auto& run : *got) {
    run_length += run.length;
    run_metal += run.length * run.grade;
  }
  EXPECT_NEAR(run_length, length, 1e-9);
  EXPECT_NEAR(run_metal, metal, 1e-9);
}

}  // namespace

TEST(OreRuns, InternalDilutionWithCutoff) {
  const std::vector<Sample> s{ore(0, 2), waste(2, 3), ore(3, 5)};
  auto merged = runs::ore_runs(s, rules(0, 1, 0, 1.0));
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, (std::vector<runs::Run>{{0, 5, 5, 1.6, true}}));
  // The merge would fall below the cutoff, or the waste is too long.
  expect_runs(s, rules(0, 1, 0, 1.7), {{0, 2, true}, {2, 3, false}, {3, 5, true}});
  expect_runs(s, rules(0, 0.5, 0, 1.0), {{0, 2, true}, {2, 3, false}, {3, 5, true}});
  // Without cutoff, length alone decides.
  expect_runs(s, rules(0, 1, 0), {{0, 5, true}});
}

TEST(OreRuns, SpansAndGaps) {
  // A gap between two ore samples joins them into one span; the run's
  // length is the sampled length.
  auto r = runs::ore_runs(std::vector<Sample>{ore(0, 2), ore(4, 6)}, rules(0, 0, 0));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<runs::Run>{{0, 6, 4, 2, true}}));
  // Merges chain from the top down.
  expect_runs({ore(0, 1), waste(1, 1.5), ore(1.5, 2), waste(2, 2.5), ore(2.5, 3)},
              rules(0, 0.5, 0), {{0, 3, true}});
  // All rules 0: spans unchanged, except a zero-length waste between ores.
  expect_runs({ore(0, 1), waste(1, 2), ore(2, 3)}, rules(0, 0, 0),
              {{0, 1, true}, {1, 2, false}, {2, 3, true}});
  expect_runs({ore(0, 1), waste(1, 1), ore(1, 3)}, rules(0, 0, 0), {{0, 3, true}});
  EXPECT_TRUE(runs::ore_runs({}, rules(0, 0, 0))->empty());
}

TEST(OreRuns, EdgeDilution) {
  expect_runs({waste(0, 3), ore(3, 5), waste(5, 9)}, rules(0, 0, 0.5),
              {{0, 2.5, false}, {2.5, 5.5, true}, {5.5, 9, false}});
  // The waste between two ores vanishes under both edges.
  expect_runs({ore(0, 2), waste(2, 3.5), ore(3.5, 6)}, rules(0, 0, 1), {{0, 6, true}});
  // Waste at the top is never internal dilution; the edge moves its base.
  expect_runs({waste(0, 1), ore(1, 5)}, rules(0, 100, 0.5), {{0, 0.5, false}, {0.5, 5, true}});
  // A first waste span that vanishes leaves the ore reaching the top of the
  // hole, so that its samples still belong to a run.
  expect_runs({waste(0, 0.3), ore(0.3, 5), waste(5, 6)}, rules(0, 0, 0.5),
              {{0, 5.5, true}, {5.5, 6, false}});
  // A last waste span thinner than the edge vanishes into the ore above.
  expect_runs({ore(0, 5), waste(5, 5.3)}, rules(0, 0, 0.5), {{0, 5.3, true}});
}

TEST(OreRuns, MinimumLength) {
  expect_runs({ore(0, 5), waste(5, 6), ore(6, 10)}, rules(2, 0, 0), {{0, 10, true}});
  // Two equally short spans: the upper one merges first, which absorbs the
  // other.
  expect_runs({ore(0, 5), waste(5, 6), ore(6, 7), waste(7, 12)}, rules(2, 0, 0),
              {{0, 7, true}, {7, 12, false}});
  // A short first span merges with its one neighbour, taking its flag.
  expect_runs({waste(0, 1), ore(1, 5), waste(5, 10)}, rules(2, 0, 0),
              {{0, 5, true}, {5, 10, false}});
  // A single span stays however short.
  expect_runs({ore(0, 1)}, rules(5, 0, 0), {{0, 1, true}});
}

TEST(OreRuns, Failures) {
  const std::vector<Sample> s{ore(0, 1)};
  auto message = [](const std::vector<Sample>& samples, const RunRules& r) {
    auto got = runs::ore_runs(samples, r);
    EXPECT_FALSE(got);
    return got ? std::string() : got.error().message();
  };
  EXPECT_EQ(message(s, rules(-1, 0, 0)),
            "Compositing error: minimum length must be a non-negative number, got -1");
  EXPECT_EQ(message(s, rules(0, kNaN, 0)),
            "Compositing error: maximum dilution must be a non-negative number, got NaN");
  EXPECT_EQ(message(s, rules(0, 0, -0.5)),
            "Compositing error: edge dilution must be a non-negative number, got -0.5");
  const std::string bad = "Compositing error: sample depths and grades must be finite, each interval downward";
  EXPECT_EQ(message({ore(2, 1)}, rules(0, 0, 0)), bad);
  EXPECT_EQ(message({ore(0, 1, kNaN)}, rules(0, 0, 0)), bad);
  EXPECT_EQ(message({ore(0, INFINITY)}, rules(0, 0, 0)), bad);
  EXPECT_EQ(message({ore(3, 5), waste(0, 3.5)}, rules(0, 0, 0)),
            "Compositing error: samples overlap at 3 to 3.5");
  // Touching samples, overlaps under 1e-9 and -0 rules pass.
  EXPECT_TRUE(runs::ore_runs(std::vector<Sample>{ore(0, 1), waste(1 - 5e-10, 2)},
                             rules(-0.0, -0.0, -0.0)));
}
