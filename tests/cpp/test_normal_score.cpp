/*
 * Checks the normal score transform from several sides: fitting scores to data, reading the fitted
 * table forward and back, interpolating in plain lists, building a table from a reference
 * distribution, and passing tables through JSON. Most fitting and table tests obtain their data
 * through one helper, then compare scores or table entries with quantiles worked out by hand. Many
 * comparisons are exact, so expected values repeat a particular order of floating-point
 * operations. The last test runs the indexed lookup against the table itself, which serves there
 * as the reference answer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gralven/transforms/normal.h"
#include "gralven/transforms/normal_score.h"
#include "gralven/util/json.h"

namespace gralven::transforms {
namespace {

namespace json = util::json;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A failed transform is recorded as a non-fatal failure and an empty result is returned, so tests
// that index into scores rely on the fit having succeeded.
NormalScore fit(std::vector<double> values, std::optional<std::vector<double>> weights = {}) {
  std::optional<std::span<const double>> w;
  // The span views the by-value parameter, which stays alive until this function returns, so the
  // transform call below can read it.
  if (weights) w = std::span<const double>(*weights);
  auto r = transform(values, w);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : NormalScore{};
}

TEST(NormalScoreFit, UntiedValuesGetTheMidpointQuantiles) {
  // Each of the three samples covers a third of the probability, and its score is taken at the
  // middle of its share: 1 gets 1/6, 2 gets 1/2 and 3 gets 5/6. Scores keep the input order, so
  // index 0 belongs to the value 3.
  const NormalScore ns = fit({3, 1, 2});
  const double third = 1.0 / 3.0;
  EXPECT_DOUBLE_EQ(ns.scores[0], probit(5.0 / 6.0));
  EXPECT_DOUBLE_EQ(ns.scores[1], probit(1.0 / 6.0));
  EXPECT_NEAR(ns.scores[2], 0.0, 1e-15);
  // Exact equality holds for this form of 5/6, half a share plus the two shares before it; 5.0 /
  // 6.0 may round differently, hence the looser check above.
  EXPECT_EQ(ns.scores[0], probit(third * 0.5 + 2 * third));
  EXPECT_EQ(ns.table.values, (std::vector<double>{1, 2, 3}));
  // The table runs in ascending value order, so its scores are those of input positions 1, 2 and
  // 0.
  EXPECT_EQ(ns.table.scores, (std::vector<double>{ns.scores[1], ns.scores[2], ns.scores[0]}));
  EXPECT_EQ(ns.table.tails, std::make_pair(1.0, 3.0));
}

TEST(NormalScoreFit, ForwardAndBackAreExactAtTheData) {
  std::vector<double> values;
  for (int i = 0; i < 200; ++i) values.push_back(std::sin(i * 1.7) * 50.0 + i * 0.01);
  const NormalScore ns = fit(values);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Exact equality needs distinct values, because forward on a tied value averages scores
    // instead of returning one sample's own.
    EXPECT_EQ(ns.table.forward(values[i]), ns.scores[i]) << i;
    // The absolute part of the tolerance matters for values near zero, where the relative part
    // shrinks to nothing.
    EXPECT_NEAR(ns.table.back(ns.scores[i]), values[i], 1e-12 * std::fabs(values[i]) + 1e-13) << i;
  }
  // All but the last entry come back bit for bit; the last lies on the end
  // of the final interval.
  for (std::size_t k = 0; k + 1 < ns.table.values.size(); ++k)
    EXPECT_EQ(ns.table.back(ns.table.scores[k]), ns.table.values[k]) << k;
  // Scores are the normal quantiles of the plotting positions (k + 0.5) / n.
  for (std::size_t k = 0; k < ns.table.scores.size(); ++k)
    EXPECT_NEAR(ns.table.scores[k], probit((k + 0.5) / 200.0), 1e-12) << k;
}

TEST(NormalScoreFit, TiesAndWeights) {
  const NormalScore tie = fit({5, 5});
  EXPECT_EQ(tie.scores, (std::vector<double>{probit(0.25), probit(0.75)}));
  // The two tied scores are opposite in sign and equal in size, so their average is exactly zero.
  EXPECT_EQ(tie.table.forward(5.0), 0.0);

  // A weight-0 sample sits at the cumulative weight of the samples before it.
  const NormalScore w = fit({3, 1, 2}, std::vector<double>{2, 2, 0});
  // The weights sum to 4. Value 1 spans 0 to 0.5 with its middle at 0.25, value 2 has no width and
  // stays at 0.5, and value 3 spans 0.5 to 1 with its middle at 0.75.
  EXPECT_EQ(w.scores[1], probit(0.25));
  EXPECT_EQ(w.scores[2], probit(0.5));
  EXPECT_EQ(w.scores[0], probit(0.75));

  // Between groups forward interpolates from the last entry of a group.
  const NormalScore g = fit({1, 1, 3});
  const auto& s = g.table.scores;
  EXPECT_EQ(g.table.forward(1.0), (s[0] + s[1]) / 2.0);
  // 2.0 is halfway from 1 to 3, hence the factor 0.5. Starting at s[1] and not at the tie average
  // means forward jumps just above a tied value.
  EXPECT_DOUBLE_EQ(g.table.forward(2.0), s[1] + 0.5 * (s[2] - s[1]));
}

TEST(NormalScoreFit, CensoredTiesAreShuffledBySeed) {
  const std::vector<double> values = {5, 5, 5};
  const std::array<bool, 3> all = {true, true, true};
  auto run = [&](std::span<const bool> flags, std::uint64_t seed) {
    auto r = transform_censored(values, flags, std::nullopt, seed);
    EXPECT_TRUE(r);
    return r->scores;
  };
  const auto base = run(all, 0);
  auto sorted_base = base;
  std::sort(sorted_base.begin(), sorted_base.end());
  const double w = 1.0 / 3.0;
  // The shares are added up as w and w + w so that the rounding matches and the vectors can be
  // compared exactly.
  EXPECT_EQ(sorted_base, (std::vector<double>{probit(w * 0.5), probit(w * 0.5 + w),
                                               probit(w * 0.5 + (w + w))}));
  EXPECT_EQ(run(all, 0), base);
  bool differs = false;
  // Three items have six orders, so a single seed could repeat the base order by chance; the loop
  // tries up to 19 seeds and stops at the first that differs.
  for (std::uint64_t seed = 1; seed < 20 && !differs; ++seed) {
    auto other = run(all, seed);
    EXPECT_EQ(other, run(all, seed));
    auto sorted_other = other;
    std::sort(sorted_other.begin(), sorted_other.end());
    // The seed may only permute the scores among the tied samples, so the sorted set must not
    // change.
    EXPECT_EQ(sorted_other, sorted_base);
    differs = other != base;
  }
  EXPECT_TRUE(differs);

  // A censored and an uncensored equal value are separate runs: the
  // uncensored one keeps its sorted position whatever the seed.
  const std::array<bool, 3> mixed = {false, true, true};
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    auto r = run(mixed, seed);
    EXPECT_EQ(r[0], probit(1.0 / 3.0 * 0.5)) << seed;
  }
  // Here the censored sample comes first and keeps the lower score. Each run holds one sample, so
  // no seed can change the result.
  const std::array<bool, 2> pair = {true, false};
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    auto r = transform_censored(std::vector<double>{5, 5}, pair, std::nullopt, seed);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->scores, (std::vector<double>{probit(0.25), probit(0.75)}));
  }
}

TEST(NormalScoreFit, RefusesBadInputInOrder) {
  const std::vector<double> three = {1, 2, 3};
  const std::array<bool, 3> flags3{};
  const std::array<bool, 2> flags2{};
  // A NaN weight makes the sum NaN, which is refused with the same message as a sum of zero.
  const std::vector<double> w2 = {1, 1}, zeros = {0, 0, 0}, nan_w = {1, kNaN, 1};
  // The flags and weights are views, so the arrays declared above must outlive the cases. Early
  // rows break several rules at once, and the expected message shows which check comes first.
  struct Case {
    std::vector<double> values;
    std::span<const bool> censored;
    std::optional<std::span<const double>> weights;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, flags2, w2, "insufficient data: no values"},
      {three, flags2, w2, "invalid parameters: censored length mismatch"},
      {three, flags3, w2, "invalid parameters: weights length mismatch"},
      {{1, kNaN, 3}, flags3, std::nullopt, "invalid parameters: values must be finite"},
      {three, flags3, zeros, "invalid parameters: weights sum ≤ 0"},
      {three, flags3, nan_w, "invalid parameters: weights sum ≤ 0"},
  };
  for (const auto& c : cases) {
    auto r = transform_censored(c.values, c.censored, c.weights, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto both_zero = transform(std::vector<double>{1, 2}, std::vector<double>{0, 0});
  ASSERT_FALSE(both_zero);
  EXPECT_EQ(both_zero.error().message(), "invalid parameters: weights sum ≤ 0");
}

TEST(NormalScoreTable, Tails) {
  NormalScore ns = fit({2, 4, 6, 8});
  const NormalScoreTable& t = ns.table;
  const double s0 = t.scores.front(), sn = t.scores.back();
  // Default tails: the data range.
  EXPECT_EQ(t.forward(1.0), probit(0.0));
  // probit(0) is a finite number, not minus infinity, so values beyond the tails still get usable
  // scores.
  EXPECT_NEAR(t.forward(1.0), -7.9413, 1e-4);
  EXPECT_EQ(t.forward(100.0), probit(1.0));
  EXPECT_EQ(t.back(-10.0), 2.0);
  EXPECT_EQ(t.back(10.0), 8.0);

  // Wider tails are linear in probability and invert each other.
  const NormalScoreTable wide = t.with_tails(1.0, 12.0);
  // 1.5 is halfway between the tail 1 and the first value 2, so it gets half of the first entry's
  // probability: 0.125 / 2 = 0.0625.
  EXPECT_EQ(wide.forward(1.5), probit(phi(s0) / 2.0));
  // 10 is halfway between the last value 8 and the tail 12, giving 0.875 + 0.125 * 0.5 = 0.9375.
  EXPECT_EQ(wide.forward(10.0), probit(phi(sn) + (1.0 - phi(sn)) * 0.5));
  // The outer entries score about -1.15 and 1.15, so each y here falls in a tail and not between
  // data points.
  for (double y : {-6.0, -3.0, -1.5, 1.5, 3.0, 6.0}) {
    EXPECT_NEAR(wide.forward(wide.back(y)), y, 1e-8) << y;
  }
  for (double x : {1.0, 1.2, 1.9, 8.5, 11.0, 12.0}) {
    EXPECT_NEAR(wide.back(wide.forward(x)), x, 1e-6) << x;
  }
  EXPECT_EQ(wide.back(-40.0), 1.0);
  EXPECT_EQ(wide.back(40.0), 12.0);

  // An infinite low tail leaves scores below the data undefined; an infinite
  // high tail puts every value above the data at the last entry's probability.
  const NormalScoreTable inf = t.with_tails(-kInf, kInf);
  EXPECT_TRUE(std::isnan(inf.forward(0.0)));
  // The share of the way into the tail is (20 - 8) / (inf - 8) = 0, so nothing is added to
  // phi(sn).
  EXPECT_EQ(inf.forward(20.0), probit(phi(sn)));
}

TEST(NormalScoreTable, WithTailsNeverCutsIntoTheData) {
  std::vector<double> values;
  for (int v = 2; v <= 50; ++v) values.push_back(v);
  const NormalScoreTable t = fit(values).table;
  // A NaN tail falls back to the end of the data, and a tail inside the data, such as 3 or 40
  // below, is moved out to it.
  EXPECT_EQ(t.with_tails(kNaN, kNaN).tails, std::make_pair(2.0, 50.0));
  EXPECT_EQ(t.with_tails(1, 100).tails, std::make_pair(1.0, 100.0));
  EXPECT_EQ(t.with_tails(3, 40).tails, std::make_pair(2.0, 50.0));
  EXPECT_EQ(t.with_tails(1, 100).scores, t.scores);
}

TEST(NormalScoreTable, SmallAndMalformedTables) {
  // With one entry there is no interval to interpolate in, so both directions return constants.
  const NormalScoreTable one{{4.0}, {0.3}, {4.0, 4.0}};
  for (double x : {-10.0, 4.0, 10.0}) EXPECT_EQ(one.forward(x), 0.3);
  for (double y : {-10.0, 0.0, 10.0}) EXPECT_EQ(one.back(y), 4.0);
  const NormalScoreTable empty;
  EXPECT_TRUE(std::isnan(empty.forward(1.0)));
  EXPECT_TRUE(std::isnan(empty.back(1.0)));
  // Lists of different lengths are read over their common part only.
  const NormalScoreTable uneven{{1, 2, 3}, {-1, 1}, {1, 3}};
  // Two entries are common to both lists, so the data ends at 2 and 3.0 is the high tail, with
  // probability 1.
  EXPECT_EQ(uneven.forward(3.0), probit(1.0));
  EXPECT_EQ(uneven.back(-5.0), 1.0);
  // A score of 5 lies above the last common score 1, so the result falls in the tail between 2 and
  // 3, close to 3 but short of it.
  EXPECT_GT(uneven.back(5.0), 2.0);
  EXPECT_LT(uneven.back(5.0), 3.0);
}

TEST(NormalScoreLookup, InterpolatesAndExtrapolates) {
  const std::vector<double> xs = {0, 1, 1, 3}, ys = {0, 10, 20, 40};
  EXPECT_EQ(lookup(xs, ys, 0.5), 5.0);
  // Of the two entries at 1 the later one starts this interval: halfway from 20 to 40 is 30.
  EXPECT_EQ(lookup(xs, ys, 2.0), 30.0);
  EXPECT_EQ(lookup(xs, ys, 4.0), 50.0);    // along the last interval
  EXPECT_EQ(lookup(xs, ys, -1.0), -10.0);  // along the first interval
  // A zero-width interval gives its lower entry.
  EXPECT_EQ(lookup(std::vector<double>{1, 1}, std::vector<double>{5, 7}, 1.0), 5.0);
  EXPECT_TRUE(std::isnan(lookup({}, {}, 1.0)));
  EXPECT_EQ(lookup(std::vector<double>{2}, std::vector<double>{9}, -4.0), 9.0);
}

// Uniform on [0, 10].
class Uniform final : public Reference {
 public:
  double quantile(double p) const override { return 10.0 * p; }
  std::pair<double, double> support() const override { return {0.0, 10.0}; }
};

// Normal with mean 2 and standard deviation 3, unbounded.
class Shifted final : public Reference {
 public:
  double quantile(double p) const override { return 2.0 + 3.0 * probit(p); }
  std::pair<double, double> support() const override { return {-kInf, kInf}; }
};

TEST(NormalScoreReference, GridOfQuantiles) {
  const NormalScore u = from_reference(Uniform{}, std::vector<double>{0.0, 5.0, 10.0, 11.0});
  // The grid has 401 scores from -5 to 5 in steps of 0.025, which puts zero at index 200.
  ASSERT_EQ(u.table.values.size(), 401u);
  EXPECT_EQ(u.table.scores.front(), -5.0);
  EXPECT_EQ(u.table.scores[200], 0.0);
  EXPECT_EQ(u.table.scores.back(), 5.0);
  for (std::size_t i = 0; i < 401; ++i)
    EXPECT_EQ(u.table.values[i], 10.0 * phi(u.table.scores[i])) << i;
  EXPECT_EQ(u.table.tails, std::make_pair(0.0, 10.0));
  EXPECT_NEAR(u.scores[1], 0.0, 1e-12);
  // The last grid value is 10 * phi(5), slightly under 10, so 10.0 is scored through the tail;
  // 11.0 lies beyond the support and gets probit(1).
  EXPECT_EQ(u.scores[2], u.table.forward(10.0));
  EXPECT_EQ(u.scores[3], probit(1.0));

  const NormalScore g = from_reference(Shifted{}, std::vector<double>{-1.0, 2.0, 8.0});
  // An infinite support gives no usable tails, so the ends of the grid take their place.
  EXPECT_EQ(g.table.tails, std::make_pair(g.table.values.front(), g.table.values.back()));
  // Scores undo the shift and scale: (-1 - 2) / 3 = -1, and (8 - 2) / 3 = 2 for the last sample.
  EXPECT_NEAR(g.scores[0], -1.0, 1e-6);
  EXPECT_NEAR(g.scores[1], 0.0, 1e-9);
  EXPECT_NEAR(g.scores[2], 2.0, 1e-6);
}

TEST(NormalScoreJson, RoundTripAndForms) {
  const NormalScoreTable t{{1.0, 2.5}, {-0.5, 0.5}, {-kInf, 3.0}};
  const std::string text = json::to_text(t);
  // JSON has no literal for infinity, so an infinite tail is written as a string.
  EXPECT_EQ(text, R"({"values":[1.0,2.5],"scores":[-0.5,0.5],"tails":["-inf",3.0]})");
  auto back = json::read_text<NormalScoreTable>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, t);

  const NormalScore ns = fit({3, 1, 2});
  auto ns_back = json::read_text<NormalScore>(json::to_text(ns));
  ASSERT_TRUE(ns_back);
  EXPECT_EQ(*ns_back, ns);

  // Keys in any order, extra keys ignored, or the array form.
  auto reordered = json::read_text<NormalScoreTable>(
      R"({"tails":[1,"inf"],"extra":true,"scores":[0],"values":[1]})");
  ASSERT_TRUE(reordered);
  EXPECT_EQ(reordered->tails, std::make_pair(1.0, kInf));
  auto array = json::read_text<NormalScoreTable>(R"([[1,2],[-1,1],["NaN",2]])");
  ASSERT_TRUE(array);
  // NaN differs from itself, so the tail is tested with isnan and not by equality.
  EXPECT_TRUE(std::isnan(array->tails.first));
}

TEST(NormalScoreJson, RefusesMalformedTables) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"values":[1],"scores":[0]})", "missing field `tails`"},
      {R"([[1],[0]])", "struct NormalScoreTable"},
      {R"([[1],[0],[1,1],4])", ""},
      {R"({"values":[1,2],"scores":[0],"tails":[1,2]})", "values and scores differ in length"},
      {R"({"values":[1],"scores":[0],"tails":[1,"big"]})", "is not a number"},
      {R"(3)", "struct NormalScoreTable"},
  };
  for (const auto& [text, fragment] : cases) {
    auto r = json::read_text<NormalScoreTable>(text);
    ASSERT_FALSE(r) << text;
    // An empty fragment is found in any message, so the row that has one tests the refusal alone.
    EXPECT_NE(r.error().message().find(fragment), std::string::npos) << r.error().message();
  }
  auto ns = json::read_text<NormalScore>(R"([[0]])");
  ASSERT_FALSE(ns);
  EXPECT_NE(ns.error().message().find("struct NormalScore"), std::string::npos);
}

}  // namespace
// The lookup answers exactly as the table does: ties, entries between,
// beyond both ends, NaN and infinities; tables it cannot index (short,
// unsorted, holding NaN) take the plain searches.
TEST(NormalScoreLookup, MatchesTheTable) {
  std::vector<double> values;
  // The values rise from 0 to 123.5 in steps of a quarter, with longer and longer runs of ties.
  for (int i = 0; i < 5000; ++i) values.push_back(std::floor(std::sqrt(double(i)) * 7.0) / 4.0);
  const NormalScore ns = fit(values);
  NormalScoreTable wide = ns.table.with_tails(-10.0, 400.0);
  std::vector<double> queries = {kNaN, kInf, -kInf, -11.0, -10.0, 0.0, 0.1, 400.0, 1e9};
  // Steps of 0.1 from -5.0 to 129.9 cover the data and a margin on both sides, mostly falling
  // between entries.
  for (int i = -50; i < 1300; ++i) queries.push_back(double(i) * 0.1);
  for (const double v : values) queries.push_back(v);
  NormalScoreTable unsorted = ns.table;
  // Swaps 5.5 with 110.5, which breaks the ascending order.
  std::swap(unsorted.values[10], unsorted.values[4000]);
  NormalScoreTable with_nan = ns.table;
  with_nan.values[2500] = kNaN;
  NormalScoreTable shorter = ns.table;
  shorter.scores.resize(100);
  const std::vector<const NormalScoreTable*> tables = {&ns.table, &wide, &unsorted, &with_nan, &shorter};
  for (const NormalScoreTable* t : tables) {
    // The lookup is built once per table and then answers every query, including those for tables
    // it cannot index.
    const NormalScoreLookup lookup(*t);
    for (const double q : queries) {
      const double want = t->forward(q), got = lookup.forward(q);
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << q;
      } else {
        EXPECT_EQ(got, want) << q;
      }
    }
  }
}

}  // namespace gralven::transforms
