// Post-processing of realizations: the accumulator and its continuous summary,
// the categorical summary, the statistics read off a summary, grade-tonnage
// quantiles and the realization drivers.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "gralven/simulation/post.h"
#include "gralven/simulation/sgs.h"
#include "gralven/util/parallel.h"
#include "gralven/util/random.h"

namespace gralven::simulation {
namespace {

// Serves both as a bad input and as a value in hand-made data. NaN compares unequal to itself, so
// the tests look for it with std::isnan or through bits(), not with ==.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
using Values = std::vector<double>;

// Maps each double to its 64-bit pattern so that == works on the integers. Two NaNs with the same
// pattern then match, while -0.0 and +0.0 differ, the reverse of what == on doubles gives.
std::vector<std::uint64_t> bits(const Values& v) {
  std::vector<std::uint64_t> out;
  for (double x : v) out.push_back(std::bit_cast<std::uint64_t>(x));
  return out;
}

// Keeps one inner vector per row, so a difference in row count or row length fails the comparison
// as well as a difference in values.
std::vector<std::vector<std::uint64_t>> bits(const std::vector<Values>& v) {
  std::vector<std::vector<std::uint64_t>> out;
  for (const auto& row : v) out.push_back(bits(row));
  return out;
}

// Bit-for-bit equality of two summaries, NaN included.
void expect_identical(const ContinuousSummary& a, const ContinuousSummary& b) {
  // Exact patterns are demanded instead of a tolerance because the driver tests claim the same
  // result for different thread counts and batch sizes. Floating-point sums depend on the order of
  // addition, so a changed folding order can show up here in the last bit.
  EXPECT_EQ(bits(a.mean), bits(b.mean));
  EXPECT_EQ(bits(a.variance), bits(b.variance));
  EXPECT_EQ(bits(a.probability_above), bits(b.probability_above));
  EXPECT_EQ(bits(a.mean_above), bits(b.mean_above));
  EXPECT_EQ(bits(a.quantile_values), bits(b.quantile_values));
  EXPECT_EQ(bits(a.precision), bits(b.precision));
  EXPECT_EQ(bits(a.realization_mean), bits(b.realization_mean));
  EXPECT_EQ(bits(a.realization_above), bits(b.realization_above));
  EXPECT_EQ(a.kept, b.kept);
  EXPECT_EQ(bits(a.realizations), bits(b.realizations));
  EXPECT_EQ(a.n, b.n);
  // Fatal, because the block below dereferences b.grade_tonnage after testing only a. An ASSERT
  // returns from this helper alone; the calling test carries on.
  ASSERT_EQ(a.grade_tonnage.has_value(), b.grade_tonnage.has_value());
  if (a.grade_tonnage) {
    for (std::size_t g = 0; g < a.grade_tonnage->tonnage.size(); ++g) {
      EXPECT_EQ(bits(a.grade_tonnage->tonnage[g]), bits(b.grade_tonnage->tonnage[g]));
      EXPECT_EQ(bits(a.grade_tonnage->metal[g]), bits(b.grade_tonnage->metal[g]));
    }
  }
}

std::string message(const SimError& e) { return e.message(); }
// Adds the prefix that invalid-parameter errors carry in their message. Errors of the
// insufficient-data kind start with "insufficient data: " instead, so those tests spell out the
// whole text.
std::string invalid(const std::string& m) { return "invalid parameters: " + m; }

// Reference path for the drivers: one accumulator sized for all the realizations, fed serially in
// index order. It returns a value, so the checks are EXPECT; ASSERT needs a void function. The
// streamed error() is evaluated only when the check fails.
ContinuousSummary fold(const ContinuousOptions& options, const std::vector<Values>& realizations) {
  auto acc = Accumulator::make(realizations.size(), options);
  EXPECT_TRUE(acc) << acc.error().message();
  // Each realization is copied on purpose, since add is handed an rvalue and the caller's data is
  // compared again later.
  for (Values r : realizations) {
    auto added = acc->add(std::move(r));
    EXPECT_TRUE(added) << added.error().message();
  }
  // finish is called on an rvalue, so the accumulator is used up here and must not receive further
  // realizations.
  return std::move(*acc).finish();
}

// ---- keep and the quantile rule ----------------------------------------------------

TEST(PostKeep, ValidateKeptAndKeeps) {
  // none and all name no index, so they are valid for any count, even 0. An explicit list must
  // hold distinct indices below the count, in any order.
  EXPECT_TRUE(Keep::none().validate(0));
  EXPECT_TRUE(Keep::all().validate(0));
  EXPECT_TRUE(Keep::of({2, 0}).validate(3));
  EXPECT_EQ(message(Keep::of({1, 3}).validate(3).error()),
            invalid("keep lists realization 3, but there are 3; indices start at 0"));
  EXPECT_EQ(message(Keep::of({1, 0, 1}).validate(3).error()),
            invalid("keep lists realization 1 twice"));

  // kept(n) lists the stored indices in ascending order, whatever order they were given in: {4, 1}
  // becomes {1, 4}. Stored realizations follow this order too.
  EXPECT_EQ(Keep::all().kept(3), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_TRUE(Keep::none().kept(3).empty());
  EXPECT_EQ(Keep::of({4, 1}).kept(5), (std::vector<std::size_t>{1, 4}));
  // keeps takes no count, so all answers true for any index; range checking is left to validate.
  EXPECT_TRUE(Keep::all().keeps(1000));
  EXPECT_FALSE(Keep::none().keeps(0));
  EXPECT_TRUE(Keep::of({4, 1}).keeps(4));
  EXPECT_FALSE(Keep::of({4, 1}).keeps(2));
}

TEST(PostQuantile, InterpolationRule) {
  // The expected values fit linear interpolation at position p * (n - 1). For p = 0.25 and four
  // values the position is 0.75, giving 1 + 0.75 * (2 - 1) = 1.75; for p = 0.5 it is 1.5, giving
  // 2.5.
  const Values four = {1, 2, 3, 4};
  struct Case {
    Values values;
    double p;
    double expected;
  };
  // A p outside [0, 1] is clamped to the nearest end: -1 gives the smallest value, 2 the largest.
  // A single value is returned for every p tried.
  const std::vector<Case> cases = {
      {four, 0.5, 2.5}, {four, 0.25, 1.75}, {four, -1, 1}, {four, 2, 4},
      {four, 0, 1},     {four, 1, 4},       {{7}, 0.3, 7}, {{7}, 5, 7},
  };
  for (const auto& c : cases) EXPECT_EQ(quantile_sorted(c.values, c.p), c.expected) << c.p;
  // With no values there is nothing to interpolate, and the result is NaN instead of an error.
  EXPECT_TRUE(std::isnan(quantile_sorted({}, 0.5)));
}

// ---- accumulator -----------------------------------------------------------------------

TEST(PostAccumulator, HandSet) {
  ContinuousOptions o;
  o.cutoffs = {3, kNaN};
  // Deliberately unsorted, to show that the results come back in the order requested.
  o.quantiles = {0.5, 0.25, 1, 0};
  o.tolerances = {0.5};
  o.keep = Keep::of({2, 0});
  // One inner vector per realization, one column per target. Target 0 therefore takes the values
  // 1, 3, 2, 6 over the four realizations.
  const std::vector<Values> rs = {{1, 10, -2}, {3, 20, -2}, {2, 40, 2}, {6, 30, -2}};
  const ContinuousSummary s = fold(o, rs);

  ASSERT_EQ(s.mean.size(), 3u);
  EXPECT_DOUBLE_EQ(s.mean[0], 3);
  EXPECT_DOUBLE_EQ(s.mean[1], 25);
  EXPECT_DOUBLE_EQ(s.mean[2], -1);
  // The variance divides by n, not n - 1. For target 0 the squared deviations from 3 are 4, 0, 1
  // and 9, and 14 / 4 = 3.5.
  EXPECT_DOUBLE_EQ(s.variance[0], 3.5);
  EXPECT_DOUBLE_EQ(s.variance[1], 125);
  EXPECT_DOUBLE_EQ(s.variance[2], 3);

  EXPECT_EQ(s.cutoffs.size(), 2u);
  // Indexed [cutoff][target], and a value equal to the cutoff counts as above. At cutoff 3, target
  // 0 has 3 and 6, so the probability is 2 / 4.
  EXPECT_EQ(s.probability_above[0], (Values{0.5, 1, 0}));
  // Mean over only the values that reach the cutoff: (3 + 6) / 2 = 4.5. Target 2 never reaches 3,
  // so its mean above is NaN, not 0.
  EXPECT_EQ(s.mean_above[0][0], 4.5);
  EXPECT_EQ(s.mean_above[0][1], 25);
  EXPECT_TRUE(std::isnan(s.mean_above[0][2]));
  // A NaN cutoff is never reached.
  EXPECT_EQ(s.probability_above[1], (Values{0, 0, 0}));
  for (double x : s.mean_above[1]) EXPECT_TRUE(std::isnan(x));

  EXPECT_EQ(s.quantiles, o.quantiles);
  EXPECT_EQ(s.quantile_values[0], (Values{2.5, 25, -2}));
  // Target 0 sorts to 1, 2, 3, 6 and position 0.75 gives 1.75; target 1 sorts to 10, 20, 30, 40
  // and gives 17.5.
  EXPECT_EQ(s.quantile_values[1], (Values{1.75, 17.5, -2}));
  EXPECT_EQ(s.quantile_values[2], (Values{6, 40, 2}));
  EXPECT_EQ(s.quantile_values[3], (Values{1, 10, -2}));
  // Share of realizations within tolerance * |mean| of the mean. Target 0 accepts 1.5 to 4.5,
  // which holds 3 and 2, so 0.5. Target 2 accepts -1.5 to -0.5, which holds neither -2 nor 2, so
  // 0.
  EXPECT_EQ(s.precision[0], (Values{0.5, 0.5, 0}));

  EXPECT_EQ(s.realization_mean, (Values{3, 7, 44.0 / 3, 34.0 / 3}));
  // Indexed [cutoff][realization], the share of targets at or above the cutoff. Realization 1 has
  // 3 and 20 out of three targets, so 2 / 3.
  EXPECT_EQ(s.realization_above[0], (Values{1.0 / 3, 2.0 / 3, 1.0 / 3, 2.0 / 3}));
  EXPECT_EQ(s.realization_above[1], (Values{0, 0, 0, 0}));
  EXPECT_EQ(s.kept, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(s.realizations, (std::vector<Values>{rs[0], rs[2]}));
  EXPECT_FALSE(s.grade_tonnage);
  EXPECT_EQ(s.n, 4u);
}

TEST(PostAccumulator, NaNsSignedZerosAndZeroMeans) {
  ContinuousOptions o;
  o.cutoffs = {0};
  o.quantiles = {0, 1};
  o.tolerances = {1};
  const double negative_nan = -kNaN;
  // The sorting checks below depend on the sign bit of this NaN, so the test stops here if
  // negation did not set it.
  ASSERT_TRUE(std::signbit(negative_nan));
  // Rows: NaN value; negative NaN; signed zeros; mean 0; plain.
  const std::vector<Values> rs = {
      {1, 1, 0.0, -1, 2}, {kNaN, negative_nan, -0.0, 1, 2}, {3, 3, 0.0, 0, 2}};
  const ContinuousSummary s = fold(o, rs);
  EXPECT_TRUE(std::isnan(s.mean[0]));
  EXPECT_TRUE(std::isnan(s.variance[0]));
  // The NaN stays in the denominator: 1 and 3 reach the cutoff out of three realizations, giving 2
  // / 3 and not 2 / 2.
  EXPECT_EQ(s.probability_above[0][0], 2.0 / 3);  // NaN is never at or above
  // NaN sorts by its sign bit: a positive NaN last, a negative one first.
  EXPECT_EQ(s.quantile_values[0][0], 1);
  EXPECT_TRUE(std::isnan(s.quantile_values[1][0]));
  EXPECT_TRUE(std::isnan(s.quantile_values[0][1]));
  // The negative NaN takes the first place in the order, so the top quantile is still the ordinary
  // value 3.
  EXPECT_EQ(s.quantile_values[1][1], 3);
  // -0 precedes +0.
  EXPECT_TRUE(std::signbit(s.quantile_values[0][2]));
  EXPECT_FALSE(std::signbit(s.quantile_values[1][2]));
  // Precision is NaN where the mean is NaN or 0.
  EXPECT_TRUE(std::isnan(s.precision[0][0]));
  EXPECT_TRUE(std::isnan(s.precision[0][2]));
  // The values -1, 1, 0 differ from zero but average to it, so a band relative to the mean has no
  // width to measure against.
  EXPECT_TRUE(std::isnan(s.precision[0][3]));
  EXPECT_EQ(s.precision[0][4], 1);
  // A single NaN target is enough to make that realization's mean NaN.
  EXPECT_TRUE(std::isnan(s.realization_mean[1]));
}

// Mean and variance are still filled in with default options. The results that need the individual
// values stay empty.
TEST(PostAccumulator, WithoutQuantilesOrTolerancesNothingIsStored) {
  ContinuousOptions o;
  const ContinuousSummary s = fold(o, {{1}, {3}});
  EXPECT_EQ(s.mean, (Values{2}));
  EXPECT_EQ(s.variance, (Values{1}));
  EXPECT_TRUE(s.quantile_values.empty());
  EXPECT_TRUE(s.precision.empty());
  EXPECT_TRUE(s.kept.empty());
  EXPECT_TRUE(s.realizations.empty());
}

TEST(PostAccumulator, OptionErrorsInOrder) {
  // Builds options that differ from the defaults only by the given change, so each case below
  // breaks just what it names.
  const auto with = [](auto change) {
    ContinuousOptions o;
    change(o);
    return o;
  };
  // Starting point for the tonnage cases: one cutoff and tonnes for two targets, valid until a
  // case alters it.
  TonnageOptions t;
  t.cutoffs = {1};
  t.tonnes = {1, 2};
  struct Case {
    ContinuousOptions options;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {with([](auto& o) { o.keep = Keep::of({3}); }),
       "keep lists realization 3, but there are 3; indices start at 0"},
      {with([](auto& o) { o.keep = Keep::of({1, 1}); }), "keep lists realization 1 twice"},
      {with([](auto& o) {
         // Both the keep list and the quantile are wrong here. Getting the keep message proves
         // that keep is checked first.
         o.keep = Keep::of({5});
         o.quantiles = {2};
       }),
       "keep lists realization 5, but there are 3; indices start at 0"},
      {with([](auto& o) { o.quantiles = {0.5, 1.5}; }), "quantiles must be in [0, 1]"},
      {with([](auto& o) { o.quantiles = {kNaN}; }), "quantiles must be in [0, 1]"},
      {with([](auto& o) {
         // Again two faults in one case: quantiles are checked before tolerances.
         o.quantiles = {-0.1};
         o.tolerances = {-1};
       }),
       "quantiles must be in [0, 1]"},
      {with([](auto& o) { o.tolerances = {-0.1}; }), "tolerances must be finite and non-negative"},
      {with([](auto& o) { o.tolerances = {kInf}; }), "tolerances must be finite and non-negative"},
      {with([](auto& o) { o.tolerances = {kNaN}; }), "tolerances must be finite and non-negative"},
      {with([](auto& o) { o.tolerances = {-0.0}; }), ""},
      {with([&](auto& o) {
         o.tonnage = t;
         o.tonnage->cutoffs = {kNaN};
       }),
       "cutoffs must not be NaN and tonnes must be non-negative"},
      {with([&](auto& o) {
         o.tonnage = t;
         o.tonnage->tonnes = {1, kNaN};
       }),
       "cutoffs must not be NaN and tonnes must be non-negative"},
      {with([&](auto& o) {
         // The tonnes hold a negative value and there is one category for two targets. The value
         // check comes before the length check.
         o.tonnage = t;
         o.tonnage->tonnes = {-1, 2};
         o.tonnage->categories = std::vector<std::optional<std::uint32_t>>{0};
       }),
       "cutoffs must not be NaN and tonnes must be non-negative"},
      {with([&](auto& o) {
         o.tonnage = t;
         o.tonnage->categories = std::vector<std::optional<std::uint32_t>>{0};
       }),
       "one category per target"},
      {with([&](auto& o) {
         // Infinite cutoffs are accepted; only NaN is refused. By contrast, an infinite tolerance
         // is an error.
         o.tonnage = t;
         o.tonnage->cutoffs = {-kInf, kInf};
       }),
       ""},
  };
  for (const auto& c : cases) {
    // The count of 3 sets the range for the keep lists, so index 3 is the first one refused.
    auto a = Accumulator::make(3, c.options);
    if (c.error.empty())
      EXPECT_TRUE(a) << a.error().message();
    else
      EXPECT_EQ(message(a.error()), invalid(c.error));
  }
}

TEST(PostAccumulator, AddErrors) {
  ContinuousOptions o;
  auto a = Accumulator::make(3, o);
  ASSERT_TRUE(a);
  // The first realization fixes the number of targets at 2; any later one must match it.
  ASSERT_TRUE(a->add({1, 2}));
  EXPECT_EQ(message(a->add({1}).error()), invalid("realizations differ in length"));

  o.tonnage = TonnageOptions{{1}, {1, 1, 1}, {}, std::nullopt};
  // make succeeds although the tonnes do not fit, because the number of targets is not known until
  // a realization is added. The mismatch therefore surfaces in add.
  auto b = Accumulator::make(3, o);
  ASSERT_TRUE(b);
  EXPECT_EQ(message(b->add({1, 2}).error()), invalid("3 tonnes for 2 targets"));
}

TEST(PostAccumulator, GradeTonnageByCategory) {
  ContinuousOptions o;
  // Target 0 has 1 tonne in category 2, target 1 has 2 tonnes in no category, and target 2 has 3
  // tonnes in category 0.
  o.tonnage = TonnageOptions{{0, 5},
                             {1, 2, 3},
                             {"a", "b", "c"},
                             std::vector<std::optional<std::uint32_t>>{2, std::nullopt, 0}};
  const ContinuousSummary s = fold(o, {{4, 6, 8}, {10, 1, 2}});
  ASSERT_TRUE(s.grade_tonnage);
  const RealizedTonnage& g = *s.grade_tonnage;
  // One group per category that occurs, in ascending order, then nullopt for all targets together.
  // Category 1 has a name but no target, so it gets no group.
  EXPECT_EQ(g.groups, (std::vector<std::optional<std::uint32_t>>{0, 2, std::nullopt}));
  EXPECT_EQ(g.names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(g.cutoffs, (Values{0, 5}));
  using Curves = std::vector<std::vector<Values>>;
  // [group][cutoff][realization]; the uncategorized row counts only in "all".
  EXPECT_EQ(g.tonnage, (Curves{{{3, 3}, {3, 0}}, {{1, 1}, {0, 1}}, {{6, 6}, {5, 1}}}));
  // Metal is tonnes times value over the targets at or above the cutoff. For all targets at cutoff
  // 5, realization 0 keeps 6 and 8: 2 * 6 + 3 * 8 = 36 metal from 5 tonnes.
  EXPECT_EQ(g.metal, (Curves{{{24, 6}, {24, 0}}, {{4, 10}, {0, 10}}, {{40, 18}, {36, 10}}}));

  auto q = g.quantiles(std::vector<double>{0.5});
  ASSERT_TRUE(q);
  ASSERT_EQ(q->size(), 6u);
  // Category 0 at cutoff 5 has tonnages 3 and 0 and metals 24 and 0, so the medians are 1.5 and
  // 12. The grade uses realization 0 alone: 24 / 3 = 8.
  const TonnageQuantile& r = (*q)[1];  // category 0, cutoff 5
  EXPECT_EQ(r.category, 0u);
  EXPECT_EQ(r.cutoff, 5);
  EXPECT_EQ(r.tonnage, 1.5);
  EXPECT_EQ(r.metal, 12);
  EXPECT_EQ(r.mean_grade, 8);  // only the realization with tonnes
  EXPECT_EQ((*q)[5].category, std::nullopt);
}

// ---- grade-tonnage quantiles ------------------------------------------------------------

TEST(PostTonnageQuantiles, OrderAndEdges) {
  RealizedTonnage g;
  g.cutoffs = {1, 100};
  g.groups = {3, std::nullopt};
  // Indexed [group][cutoff][realization], like the curves an accumulator produces. The second
  // realization of category 3 is empty at cutoff 1, and nothing reaches cutoff 100.
  g.tonnage = {{{10, 0, 30}, {0, 0, 0}}, {{20, 5, 40}, {0, 0, 0}}};
  g.metal = {{{20, 0, 150}, {0, 0, 0}}, {{60, 5, 80}, {0, 0, 0}}};

  auto q = g.quantiles(std::vector<double>{0.9, 0.1, 0.5});
  ASSERT_TRUE(q);
  // Two groups by two cutoffs by three probabilities. The group varies slowest and the probability
  // fastest, in the order asked for, so keys[3] starts cutoff 100 and keys[6] starts the group of
  // all targets.
  ASSERT_EQ(q->size(), 12u);
  std::vector<std::tuple<std::optional<std::uint32_t>, double, double>> keys;
  for (const auto& r : *q) keys.emplace_back(r.category, r.cutoff, r.probability);
  EXPECT_EQ(keys[0], std::make_tuple(std::optional<std::uint32_t>(3), 1.0, 0.9));
  EXPECT_EQ(keys[1], std::make_tuple(std::optional<std::uint32_t>(3), 1.0, 0.1));
  EXPECT_EQ(keys[3], std::make_tuple(std::optional<std::uint32_t>(3), 100.0, 0.9));
  EXPECT_EQ(keys[6], std::make_tuple(std::optional<std::uint32_t>(), 1.0, 0.9));

  // Tonnage, metal and grade are each ranked on their own. Tonnages 0, 10, 30 give 10 and metals
  // 0, 20, 150 give 20, yet the median grade is 3.5, not 20 / 10.
  const TonnageQuantile& median = (*q)[2];
  EXPECT_EQ(median.tonnage, 10);
  EXPECT_EQ(median.metal, 20);
  EXPECT_EQ(median.mean_grade, 3.5);     // grades 2 and 5: the empty realization is left out
  for (std::size_t i = 3; i < 6; ++i) {  // a cutoff above every grade
    EXPECT_EQ((*q)[i].tonnage, 0);
    EXPECT_EQ((*q)[i].metal, 0);
    EXPECT_TRUE(std::isnan((*q)[i].mean_grade));
  }

  EXPECT_TRUE(g.quantiles(std::vector<double>{})->empty());
  RealizedTonnage empty;
  // The probabilities are checked even when there are no groups to evaluate, and one bad entry
  // after a valid one is enough to fail.
  for (double p : {1.5, kNaN, -0.1})
    EXPECT_EQ(message(empty.quantiles(std::vector<double>{0.5, p}).error()),
              invalid("probabilities must be in [0, 1]"));
  EXPECT_TRUE(empty.quantiles(std::vector<double>{0.5})->empty());
}

// ---- statistics of a summary --------------------------------------------------------------

ContinuousSummary summary_with(Values quantiles) {
  ContinuousSummary s;
  s.mean = {10, 0, -2, 4};
  s.variance = {4, 1, 4, 0};
  s.quantiles = std::move(quantiles);
  // Makes each target's quantile a simple function of q. For 0.05 and 0.95, target 0 gets 1 and
  // 19, target 2 gets -6.5 and 2.5, and target 3 stays at 4, so its interval has no width.
  for (double q : s.quantiles) s.quantile_values.push_back({q * 20, q, q * 10 - 7, 4});
  return s;
}

TEST(PostSummaryStatistics, Cv) {
  const Values cv = summary_with({}).cv();
  ASSERT_EQ(cv.size(), 4u);
  // Standard deviation over mean: sqrt(4) / 10 = 0.2. The sign of the mean is kept, so target 2
  // gives 2 / -2 = -1, and a zero mean gives NaN.
  EXPECT_EQ(cv[0], 0.2);
  EXPECT_TRUE(std::isnan(cv[1]));
  EXPECT_EQ(cv[2], -1);
  EXPECT_EQ(cv[3], 0);
}

TEST(PostSummaryStatistics, RelativeError) {
  const ContinuousSummary s = summary_with({0.05, 0.5, 0.95});
  // Confidence 0.9 needs the quantiles (1 - 0.9) / 2 = 0.05 and 0.95. The result is half their
  // distance divided by the centre, which is the mean when the flag is false and the median when
  // it is true.
  auto mean_centre = s.relative_error(false, 0.9);
  ASSERT_TRUE(mean_centre) << mean_centre.error().message();
  // (19 - 1) / 20; zero centre NaN; (2.5 - 6.5) / -4 from a negative centre.
  EXPECT_DOUBLE_EQ((*mean_centre)[0], 0.9);
  EXPECT_TRUE(std::isnan((*mean_centre)[1]));
  EXPECT_DOUBLE_EQ((*mean_centre)[2], -2.25);
  EXPECT_EQ((*mean_centre)[3], 0);
  auto median_centre = s.relative_error(true, 0.9);
  ASSERT_TRUE(median_centre);
  EXPECT_DOUBLE_EQ((*median_centre)[0], 18.0 / 20);
  // Target 1 has a zero mean but a median of 0.5, so centring on the median gives a number where
  // the mean gave NaN.
  EXPECT_DOUBLE_EQ((*median_centre)[1], 0.9 / 1.0);

  struct Case {
    Values stored;
    bool median;
    double confidence;
    std::string error;  // empty: found
  };
  // Missing quantiles are listed as lower, upper, then median, and only those not stored. A stored
  // quantile may be off by 1e-10 but not by 2e-9. The message prints the confidence in full and
  // the quantiles rounded, so 0.4382716054385 appears as 0.438271605.
  const std::vector<Case> cases = {
      {{0.05, 0.95}, false, 0, "confidence must be in (0, 1)"},
      {{0.05, 0.95}, false, 1, "confidence must be in (0, 1)"},
      {{0.05, 0.95}, false, kNaN, "confidence must be in (0, 1)"},
      {{},
       false,
       0.9,
       "relative error at confidence 0.9 needs quantiles 0.05, 0.95; add them to quantiles="},
      {{0.05, 0.5},
       true,
       0.9,
       "relative error at confidence 0.9 needs quantiles 0.95; add them to quantiles="},
      {{},
       true,
       0.9,
       "relative error at confidence 0.9 needs quantiles 0.05, 0.95, 0.5; add them to quantiles="},
      {{0.0500000001, 0.95}, false, 0.9, ""},
      {{0.050000002, 0.95},
       false,
       0.9,
       "relative error at confidence 0.9 needs quantiles 0.05; add them to quantiles="},
      {{},
       false,
       0.123456789123,
       "relative error at confidence 0.123456789123 needs quantiles 0.438271605, 0.561728395; "
       "add them to quantiles="},
  };
  for (const auto& c : cases) {
    auto r = summary_with(c.stored).relative_error(c.median, c.confidence);
    if (c.error.empty())
      EXPECT_TRUE(r) << r.error().message();
    else
      EXPECT_EQ(message(r.error()), invalid(c.error)) << c.confidence;
  }
}

TEST(PostSummaryStatistics, Validate) {
  ContinuousSummary s = summary_with({0.05, 0.95});
  s.cutoffs = {1000.0000005, 3};
  // One row per cutoff, one column per target. The second row belongs to cutoff 3 and is the one
  // the classification below reads.
  s.probability_above = {{1, 0, 0, 0.5}, {kNaN, 0.49, 1, 0.5}};
  const Values truth = {8, 0, -2, 3};

  auto v = s.validate(truth, std::nullopt, 0.9);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->truth, truth);
  EXPECT_EQ(v->mean, s.mean);
  // The error is relative to the truth: |10 - 8| / 8 = 0.25, not 2 / 10. With truth and mean both
  // 0 the ratio is undefined and comes out as NaN.
  EXPECT_EQ(v->error[0], 0.25);
  EXPECT_TRUE(std::isnan(v->error[1]));
  EXPECT_EQ(v->error[2], 0);
  // mee 0.9 covers |8 - 10| / 10; a zero mean is never covered; an exact
  // truth is covered; mee 0 does not cover a deviation of 0.25.
  EXPECT_EQ(v->covered, (std::vector<bool>{true, false, true, false}));
  // Without a cutoff and threshold to classify by, the two type vectors stay unset instead of
  // holding all false.
  EXPECT_FALSE(v->type_1);
  EXPECT_FALSE(v->type_2);

  // The pair is a cutoff and a probability threshold. Target 2 is called ore with probability 1
  // but its truth is -2, a type 1 error. Target 0 is called waste although its truth 8 exceeds 3,
  // a type 2 error.
  auto c = s.validate(truth, std::make_pair(3.0, 0.5), 0.9);
  ASSERT_TRUE(c) << c.error().message();
  // A NaN probability is waste; a probability equal to the threshold is ore,
  // and there a truth equal to the cutoff is neither type.
  EXPECT_EQ(*c->type_1, (std::vector<bool>{false, false, true, false}));
  EXPECT_EQ(*c->type_2, (std::vector<bool>{true, false, false, false}));
  // The cutoff lookup is approximate: 1000 finds the stored 1000.0000005. The allowed gap grows
  // with the cutoff, because the smaller gap of 1e-7 at 0.5 is refused at the end of this test.
  EXPECT_TRUE(s.validate(truth, std::make_pair(1000.0, 0.5), 0.9));

  struct Case {
    Values truth;
    std::optional<std::pair<double, double>> classify;
    double confidence;
    std::string error;
  };
  // The cases run in the order of the checks, with later faults left in place: truth length,
  // confidence, stored quantiles, probability, and last the cutoff lookup.
  const std::vector<Case> cases = {
      {{1, 2, 3, 4, 5}, std::make_pair(0.5, 2.0), 0, "5 truth values for 4 rows"},
      {truth, std::make_pair(0.5, 2.0), 1, "confidence must be in (0, 1)"},
      {truth, std::make_pair(0.5, 2.0), 0.8,
       "relative error at confidence 0.8 needs quantiles 0.1, 0.9; add them to quantiles="},
      {truth, std::make_pair(0.5, 2.0), 0.9, "probability must be in [0, 1]"},
      {truth, std::make_pair(0.5, kNaN), 0.9, "probability must be in [0, 1]"},
      {truth, std::make_pair(0.5, 0.5), 0.9,
       "validate at cutoff 0.5 needs its probability above; add 0.5 to cutoffs= in simulate"},
  };
  for (const auto& k : cases)
    EXPECT_EQ(message(s.validate(k.truth, k.classify, k.confidence).error()), invalid(k.error));
  s.cutoffs = {0.5000001};
  EXPECT_FALSE(s.validate(truth, std::make_pair(0.5, 0.5), 0.9));
}

// ---- drivers ---------------------------------------------------------------------------------

// A realization fixed by its index: normal draws from child(seed, k).
Values synthetic(std::uint64_t seed, std::size_t k, std::size_t rows) {
  // The generator is local and seeded from the index alone, so a realization comes out the same on
  // any thread and in any calling order.
  random::ChaCha12 rng(child(seed, k));
  Values out(rows);
  for (double& x : out) x = std::exp(rng.normal());
  return out;
}

ContinuousOptions rich_options() {
  ContinuousOptions o;
  o.cutoffs = {0.5, 1.5};
  o.quantiles = {0.1, 0.5, 0.9};
  o.tolerances = {0.2};
  o.keep = Keep::of({7, 2});
  // The tonnes and categories are for 17 targets, so realizations must have 17 rows unless the
  // caller resizes both. Keeping index 7 also means at least 8 realizations are needed.
  o.tonnage = TonnageOptions{
      {0.5, 1}, Values(17, 2.0), {}, std::vector<std::optional<std::uint32_t>>(17, 1)};
  return o;
}

TEST(PostDrivers, ContinuousIsIndependentOfThreadCount) {
  const ContinuousOptions o = rich_options();
  const std::size_t n = 23;
  const auto realization = [](std::size_t k) -> SimResult<Values> { return synthetic(11, k, 17); };
  std::vector<Values> all;
  for (std::size_t k = 0; k < n; ++k) all.push_back(synthetic(11, k, 17));
  // Folded serially without a driver, so the runs below are compared with something that involves
  // no threads.
  const ContinuousSummary reference = fold(o, all);
  EXPECT_EQ(reference.realizations, (std::vector<Values>{all[2], all[7]}));
  // 23 is not a multiple of 2, 3, 8 or 64, so those runs end on a partly filled round, and 64
  // threads exceed the number of realizations.
  for (std::size_t threads : {1, 2, 3, 8, 64}) {
    parallel::ThreadLimit limit(threads);
    auto s = continuous(n, o, realization);
    ASSERT_TRUE(s) << s.error().message();
    expect_identical(*s, reference);
  }
}

TEST(PostDrivers, RoundsAreBarriersAndEachIndexRunsOnce) {
  parallel::ThreadLimit limit(3);
  // Read after the limit is set, because the round length used in the check below has to be the
  // one the driver works with.
  const std::size_t threads = parallel::thread_count();
  std::atomic<std::size_t> finished{0};
  std::mutex mutex;
  std::vector<int> calls(20, 0);
  bool barrier_held = true;
  auto s = continuous(20, ContinuousOptions{}, [&](std::size_t k) -> SimResult<Values> {
    {
      // Guards calls and barrier_held, which several workers update. The check rounds k down to
      // the start of its round: with 3 threads, k = 7 belongs to the round starting at 6, so at
      // least 6 realizations must be finished.
      std::lock_guard lock(mutex);
      ++calls[k];
      // Every realization of earlier rounds has been produced (and folded).
      if (finished.load() < k / threads * threads) barrier_held = false;
    }
    Values r = synthetic(3, k, 5);
    // Counted only after the values exist, so a realization still in progress is not taken for a
    // finished one.
    finished.fetch_add(1);
    return r;
  });
  ASSERT_TRUE(s);
  EXPECT_TRUE(barrier_held);
  EXPECT_EQ(calls, std::vector<int>(20, 1));
  EXPECT_TRUE(s->realizations.empty());
  EXPECT_EQ(s->realization_mean.size(), 20u);
}

TEST(PostDrivers, ContinuousErrors) {
  ContinuousOptions bad;
  bad.quantiles = {2};
  const auto ok = [](std::size_t k) -> SimResult<Values> { return synthetic(1, k, 4); };
  // Both the count and the options are wrong, and the options are reported. The batched drivers
  // tested below check the count first.
  EXPECT_EQ(message(continuous(0, bad, ok).error()), invalid("quantiles must be in [0, 1]"));
  EXPECT_EQ(message(continuous(0, ContinuousOptions{}, ok).error()),
            invalid("need at least one realization"));

  for (std::size_t threads : {1, 4}) {
    parallel::ThreadLimit limit(threads);
    // Every index from 5 on fails. With 4 threads, 5, 6 and 7 can fail in the same round, yet the
    // error reported is the one of the lowest index, as in a serial run.
    auto failing = continuous(12, ContinuousOptions{}, [](std::size_t k) -> SimResult<Values> {
      if (k >= 5) return std::unexpected(SimError::insufficient_data("at " + std::to_string(k)));
      return synthetic(1, k, 4);
    });
    EXPECT_EQ(message(failing.error()), "insufficient data: at 5");
    // Index 9 comes back one value short. The message is the accumulator's own, passed on by the
    // driver.
    auto ragged = continuous(12, ContinuousOptions{}, [](std::size_t k) -> SimResult<Values> {
      return synthetic(1, k, k == 9 ? 3 : 4);
    });
    EXPECT_EQ(message(ragged.error()), invalid("realizations differ in length"));
  }
}

TEST(PostDrivers, ContinuousRunsSgsRealizationsFromChildSeeds) {
  random::ChaCha12 rng(7);
  std::vector<Point> coords;
  Values values;
  for (int i = 0; i < 20; ++i) {
    coords.push_back({rng.uniform() * 20, rng.uniform() * 20, 0.0});
    values.push_back(std::exp(rng.normal()));
  }
  std::vector<Point> targets;
  // A 6 by 6 grid with spacing 3.5, so coordinates run from 0 to 17.5 and stay inside the square
  // of side 20 that the data are drawn from.
  for (int j = 0; j < 6; ++j)
    for (int i = 0; i < 6; ++i) targets.push_back({i * 3.5, j * 3.5, 0.0});
  const Variogram vg =
      *Variogram::make(0.0, {variogram::Structure{variogram::ModelKind::Spherical, 1.0, 10.0}});
  Search search;
  search.min_samples = 1;
  search.max_samples = 8;
  search.radius = 30;
  const std::uint64_t seed = 42;
  // The parameters are built afresh in each call, and the seed is the only thing that changes with
  // k.
  const auto realization = [&](std::size_t k) -> SimResult<Values> {
    SgsParams p;
    p.searches = {search};
    p.seed = child(seed, k);
    return sgs(coords, values, std::nullopt, std::nullopt, targets, vg, p, nullptr);
  };
  ContinuousOptions o;
  o.keep = Keep::all();
  o.quantiles = {0.5};
  auto s = continuous(5, o, realization);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(s->realizations.size(), 5u);
  // Repeats each realization by calling sgs directly, showing that the driver stores it under its
  // own index and leaves its values untouched.
  for (std::size_t k = 0; k < 5; ++k) {
    SgsParams p;
    p.searches = {search};
    p.seed = child(seed, k);
    auto direct = sgs(coords, values, std::nullopt, std::nullopt, targets, vg, p, nullptr);
    ASSERT_TRUE(direct);
    EXPECT_EQ(bits(s->realizations[k]), bits(*direct)) << k;
  }
  // If the child seeds were ignored, all realizations would be alike and the comparisons above
  // would still pass.
  EXPECT_NE(s->realizations[0], s->realizations[1]);
  // Applies from here to the end of the test, so the first run used the default thread count and
  // this one is serial.
  parallel::ThreadLimit one(1);
  auto serial = continuous(5, o, realization);
  ASSERT_TRUE(serial);
  expect_identical(*serial, *s);
}

TEST(PostDrivers, BatchedMatchesAnyBatchSize) {
  const ContinuousOptions o = rich_options();
  const std::size_t n = 11;
  auto reference =
      continuous(n, o, [](std::size_t k) -> SimResult<Values> { return synthetic(5, k, 17); });
  ASSERT_TRUE(reference);
  // Covers 0, which is treated as 1, a size that does not divide 11, the exact count, and a size
  // above it.
  for (std::size_t batch : {0, 1, 3, 11, 50}) {
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    auto s = continuous_batched(
        n, o, batch, [&](std::size_t start, std::size_t end) -> SimResult<std::vector<Values>> {
          ranges.emplace_back(start, end);
          std::vector<Values> out;
          for (std::size_t k = start; k < end; ++k) out.push_back(synthetic(5, k, 17));
          return out;
        });
    ASSERT_TRUE(s) << s.error().message();
    expect_identical(*s, *reference);
    const std::size_t b = std::max<std::size_t>(batch, 1);
    // The count divided by the batch size, rounded up. For 11 and 3 this is (11 + 2) / 3 = 4, and
    // the last range is cut to [9, 11).
    EXPECT_EQ(ranges.size(), (n + b - 1) / b) << batch;
    EXPECT_EQ(ranges.front().first, 0u);
    EXPECT_EQ(ranges.back().second, n);
  }
}

TEST(PostDrivers, BatchedErrors) {
  ContinuousOptions bad;
  bad.quantiles = {2};
  const auto produce = [](std::size_t start, std::size_t end) -> SimResult<std::vector<Values>> {
    std::vector<Values> out;
    // Stops at 3 realizations however long the range is, which leaves a batch of 4 one short.
    for (std::size_t k = start; k < end && out.size() < 3; ++k) out.push_back(synthetic(5, k, 2));
    return out;
  };
  EXPECT_EQ(message(continuous_batched(0, bad, 4, produce).error()),
            invalid("need at least one realization"));
  EXPECT_EQ(message(continuous_batched(8, bad, 4, produce).error()),
            invalid("quantiles must be in [0, 1]"));
  // The second batch [4, 8) comes back with 3 realizations.
  auto short_batch =
      continuous_batched(8, ContinuousOptions{}, 4, [&](std::size_t start, std::size_t end) {
        // The first batch is complete, so the error must come from checking a later batch, not
        // just the first.
        if (start == 0) {
          std::vector<Values> all;
          for (std::size_t k = start; k < end; ++k) all.push_back(synthetic(5, k, 2));
          return SimResult<std::vector<Values>>(all);
        }
        return produce(start, end);
      });
  EXPECT_EQ(message(short_batch.error()), invalid("3 realizations for 4 indices"));
  auto failing = continuous_batched(8, ContinuousOptions{}, 4,
                                    [](std::size_t, std::size_t) -> SimResult<std::vector<Values>> {
                                      return std::unexpected(SimError::invalid_parameters("boom"));
                                    });
  EXPECT_EQ(message(failing.error()), invalid("boom"));
}

// A batch of node values, as a shared-path engine returns it.
struct NodeBatch {
  std::size_t start;
  std::size_t end;
  // member counts from the start of the batch, so start + member is the overall index. The values
  // therefore do not depend on how the indices were split into batches.
  Values realization(std::size_t member) const { return synthetic(9, start + member, 20); }
};

// Rows: the means of node pairs.
SimResult<Values> pair_means(const Values& nodes) {
  // Needed before the loop, which reads nodes[i + 1] and would run past the end of an odd-sized
  // vector.
  if (nodes.size() % 2 != 0) return std::unexpected(SimError::invalid_parameters("odd"));
  Values out;
  for (std::size_t i = 0; i < nodes.size(); i += 2) out.push_back((nodes[i] + nodes[i + 1]) / 2);
  return out;
}

TEST(PostDrivers, InBatchesMatchesAnyBatchSize) {
  ContinuousOptions o = rich_options();
  // pair_means turns 20 nodes into 10 rows, so the 17 tonnes and categories must shrink to 10 or
  // add would refuse the realizations.
  o.tonnage->tonnes.resize(10);
  o.tonnage->categories->resize(10);
  const std::size_t n = 9;
  auto reference = continuous(
      n, o, [](std::size_t k) -> SimResult<Values> { return pair_means(synthetic(9, k, 20)); });
  ASSERT_TRUE(reference) << reference.error().message();
  struct Case {
    std::size_t batch;
    std::size_t batches;
  };
  // Each case pairs a batch size with the number of batches expected for 9 realizations. Size 4
  // gives [0, 4), [4, 8) and [8, 9), hence 3; size 0 acts as 1.
  for (const Case c : {Case{0, 9}, Case{1, 9}, Case{4, 3}, Case{9, 1}, Case{100, 1}}) {
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    auto s = continuous_in_batches(
        n, o, c.batch,
        [&](std::size_t start, std::size_t end) -> SimResult<NodeBatch> {
          ranges.emplace_back(start, end);
          return NodeBatch{start, end};
        },
        pair_means);
    ASSERT_TRUE(s) << s.error().message();
    expect_identical(*s, *reference);
    EXPECT_EQ(ranges.size(), c.batches) << c.batch;
    EXPECT_EQ(ranges.back().second, n);
  }
}

TEST(PostDrivers, InBatchesErrors) {
  const auto build = [](std::size_t start, std::size_t end) -> SimResult<NodeBatch> {
    return NodeBatch{start, end};
  };
  ContinuousOptions bad;
  bad.tolerances = {-1};
  // The count is checked before the options, as in continuous_batched.
  EXPECT_EQ(message(continuous_in_batches(0, bad, 2, build, pair_means).error()),
            invalid("need at least one realization"));
  EXPECT_EQ(message(continuous_in_batches(3, bad, 2, build, pair_means).error()),
            invalid("tolerances must be finite and non-negative"));
  // Here the batches build correctly and the function that makes rows from nodes fails; its error
  // comes through unchanged.
  auto odd = continuous_in_batches(3, ContinuousOptions{}, 2, build,
                                   [](const Values&) -> SimResult<Values> {
                                     return std::unexpected(SimError::invalid_parameters("odd"));
                                   });
  EXPECT_EQ(message(odd.error()), invalid("odd"));
  auto unbuilt = continuous_in_batches(
      3, ContinuousOptions{}, 2,
      [](std::size_t start, std::size_t) -> SimResult<NodeBatch> {
        // Only the second batch fails, so the error has to get through after the first was already
        // processed.
        if (start > 0) return std::unexpected(SimError::insufficient_data("no conditioning data"));
        return NodeBatch{0, 2};
      },
      pair_means);
  EXPECT_EQ(message(unbuilt.error()), "insufficient data: no conditioning data");
}

// ---- categorical --------------------------------------------------------------------------

TEST(PostCategorical, HandSet) {
  // Five realizations of four targets over three categories.
  const std::vector<std::vector<std::size_t>> rs = {
      {0, 1, 2, 0}, {0, 2, 1, 0}, {0, 1, 0, 0}, {0, 2, 0, 1}, {0, 0, 0, 2}};
  for (std::size_t threads : {1, 2, 8}) {
    parallel::ThreadLimit limit(threads);
    auto s =
        categorical(5, 3, Keep::of({4, 1}),
                    [&](std::size_t k) -> SimResult<std::vector<std::size_t>> { return rs[k]; });
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->n, 5u);
    // Indexed [category][target]. Target 1 takes the codes 1, 2, 1, 2, 0, hence 0.2, 0.4 and 0.4
    // down its column.
    EXPECT_EQ(s->probabilities,
              (std::vector<Values>{{1, 0.2, 0.6, 0.6}, {0, 0.4, 0.2, 0.2}, {0, 0.4, 0.2, 0.2}}));
    // Codes 1 and 2 tie at target 1: the smaller wins.
    EXPECT_EQ(s->most_likely, (std::vector<std::size_t>{0, 1, 0, 0}));
    EXPECT_EQ(s->entropy[0], 0);
    // The entropy is divided by the logarithm of the number of categories, which puts it between 0
    // and 1. A category with probability 0 adds nothing, so target 0, which is always 0, has
    // entropy 0.
    const double h = -(0.2 * std::log(0.2) + 0.4 * std::log(0.4) + 0.4 * std::log(0.4));
    EXPECT_DOUBLE_EQ(s->entropy[1], h / std::log(3.0));
    // Only categories that occur are considered, and a tie goes to the smaller code. Target 0 has
    // a single category and so no least likely one; at target 2, codes 1 and 2 tie at 0.2 and 1
    // wins.
    EXPECT_EQ(s->least_likely(), (std::vector<std::optional<std::size_t>>{std::nullopt, 0, 1, 1}));
    ASSERT_EQ(s->proportions.size(), 5u);
    // Share of targets per category within one realization: {0, 1, 2, 0} gives 2 / 4, 1 / 4 and 1
    // / 4.
    EXPECT_EQ(s->proportions[0], (Values{0.5, 0.25, 0.25}));
    EXPECT_EQ(s->proportions[4], (Values{0.75, 0, 0.25}));
    EXPECT_EQ(s->kept, (std::vector<std::size_t>{1, 4}));
    EXPECT_EQ(s->realizations, (std::vector<std::vector<std::size_t>>{rs[1], rs[4]}));
  }
}

TEST(PostCategorical, EntropyBoundsAndOneCategory) {
  auto even =
      categorical(4, 4, Keep::none(), [](std::size_t k) -> SimResult<std::vector<std::size_t>> {
        return std::vector<std::size_t>{k};
      });
  ASSERT_TRUE(even);
  // Each of the four categories occurs once in four realizations, the most even split possible, so
  // the scaled entropy reaches its upper bound of 1.
  EXPECT_DOUBLE_EQ(even->entropy[0], 1);
  auto one = categorical(3, 1, Keep::all(), [](std::size_t) -> SimResult<std::vector<std::size_t>> {
    return std::vector<std::size_t>{0, 0};
  });
  ASSERT_TRUE(one);
  // With one category the scaling divisor log(1) is 0, and the result must be 0 instead of the NaN
  // that 0 / 0 would give.
  EXPECT_EQ(one->entropy, (Values{0, 0}));
  EXPECT_EQ(one->realizations.size(), 3u);
  auto empty =
      categorical(2, 2, Keep::none(), [](std::size_t) -> SimResult<std::vector<std::size_t>> {
        return std::vector<std::size_t>{};
      });
  ASSERT_TRUE(empty);
  // With no targets there is nothing to divide by, and the proportions are 0, not NaN. There is
  // still one row per realization and one entry per category.
  EXPECT_EQ(empty->proportions, (std::vector<Values>{{0, 0}, {0, 0}}));
}

TEST(PostCategorical, ErrorsInOrder) {
  const auto codes = [](std::size_t k) -> SimResult<std::vector<std::size_t>> {
    return std::vector<std::size_t>{k % 3, 0};
  };
  // Three faults at once, taken away one by one in the next checks: the number of categories is
  // tested first, then keep, then the number of realizations.
  EXPECT_EQ(message(categorical(0, 0, Keep::of({9}), codes).error()),
            invalid("need at least one category"));
  EXPECT_EQ(message(categorical(0, 3, Keep::of({0}), codes).error()),
            invalid("keep lists realization 0, but there are 0; indices start at 0"));
  EXPECT_EQ(message(categorical(0, 3, Keep::none(), codes).error()),
            invalid("need at least one realization"));
  // Realization 2 is the first to yield code 2, which two categories do not allow; the upper end
  // of the range in the message is excluded.
  EXPECT_EQ(message(categorical(5, 2, Keep::none(), codes).error()),
            invalid("category 2 outside 0..2"));
  auto ragged =
      categorical(9, 3, Keep::none(), [](std::size_t k) -> SimResult<std::vector<std::size_t>> {
        return std::vector<std::size_t>(k == 7 ? 1 : 2, 0);
      });
  EXPECT_EQ(message(ragged.error()), invalid("realizations differ in length"));
}

}  // namespace
}  // namespace gralven::simulation
