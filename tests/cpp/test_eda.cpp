/*
 * Checks the sample statistics of gralven::eda: summaries, correlation, grade-tonnage curves,
 * swaths, caps, duplicates and sample pairs. Small inputs with results worked out by hand are
 * compared with the returned values, and failures are compared by their exact text, which makes
 * the wording part of the contract. Calls that can fail return a value or an error, and failure()
 * turns either into a string. Duplicate grouping is also compared with a slow reference written
 * out below, and grouping and pairing are repeated on one thread to show that the thread count
 * does not change them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "gralven/eda/capping.h"
#include "gralven/eda/duplicates.h"
#include "gralven/eda/duplicates_internal.h"
#include "gralven/eda/lib.h"
#include "gralven/eda/pairs.h"
#include "gralven/util/parallel.h"
#include "gralven/util/random.h"

namespace eda = gralven::eda;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using V = std::vector<double>;

// A call that succeeds against expectation shows up as "(success)" in the comparison, where
// reading error() on it would be invalid.
template <class T>
std::string failure(const eda::EdaResult<T>& r) {
  return r ? std::string("(success)") : r.error().message();
}

}  // namespace

TEST(EdaFrame, ErrorTexts) {
  EXPECT_EQ(eda::EdaError::invalid("x").message(), "invalid input: x");
  // The transform error converts to an EdaError without a cast. It keeps its message and takes the
  // kind Transform.
  const eda::EdaError wrapped =
      gralven::transforms::TransformError::insufficient_data("no values");
  EXPECT_EQ(wrapped.message(), "insufficient data: no values");
  EXPECT_EQ(wrapped.kind(), eda::EdaError::Transform);
}

TEST(EdaFrame, CheckMessagesInOrder) {
  const V w2 = {1, 1}, w3 = {1, 1, 1};
  struct Case {
    std::size_t n;
    V values;
    std::optional<V> weights;
    std::string message;
  };
  // Every case breaks one rule. The weight -1e-300 shows that there is no tolerance below zero,
  // and an infinite weight is refused like a NaN one.
  const std::vector<Case> cases = {
      {3, {1, 2}, std::nullopt, "invalid input: expected 3 values, got 2"},
      {2, {1, kInf}, w2, "invalid input: values must be finite or NaN"},
      {2, {1, -kInf}, std::nullopt, "invalid input: values must be finite or NaN"},
      {2, {1, 2}, w3, "invalid input: expected 2 weights, got 3"},
      {2, {1, 2}, V{1, -1e-300}, "invalid input: weights must be finite and >= 0"},
      {2, {1, 2}, V{1, kNaN}, "invalid input: weights must be finite and >= 0"},
      {2, {1, 2}, V{kInf, 1}, "invalid input: weights must be finite and >= 0"},
  };
  for (const auto& c : cases) {
    auto r = eda::check(c.n, c.values, c.weights ? eda::OptValues(*c.weights) : std::nullopt);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // NaN marks a missing value and passes, and so do weights that add up to zero, -0.0 included.
  // The demand for positive weight belongs to valid().
  const V ok = {kNaN, 1}, zero = {-0.0, 0};
  EXPECT_TRUE(eda::check(2, ok, eda::OptValues(zero)));
}

TEST(EdaFrame, ValidDropsNaNAndNeedsPositiveWeight) {
  // The NaN row goes together with its weight 5, which keeps the two lists aligned. The row with
  // weight 0 stays, since the total of 1 is still positive.
  const V values = {1, kNaN, 3}, weights = {1, 5, 0};
  auto r = eda::valid(values, eda::OptValues(weights));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->values, (V{1, 3}));
  EXPECT_EQ(r->weights, (V{1, 0}));
  const V all_nan = {kNaN, kNaN}, two = {1, 2}, zeros = {0, 0};
  EXPECT_EQ(failure(eda::valid(all_nan, std::nullopt)),
            "invalid input: no valid values with positive weight");
  EXPECT_EQ(failure(eda::valid(two, eda::OptValues(zeros))),
            "invalid input: no valid values with positive weight");
}

TEST(EdaFrame, QuantileNames) {
  // The name is the percentage without trailing zeros. 1e-7 is 0.00001 percent and is rounded to
  // P0, and negative zero loses its sign.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.1, "P10"},   {0.5, "P50"},      {0.975, "P97.5"}, {0.001, "P0.1"}, {1, "P100"},
      {0, "P0"},      {0.9, "P90"},      {0.995, "P99.5"}, {1e-7, "P0"},    {-0.0, "P0"},
      {0.25, "P25"},  {0.12345, "P12.345"}};
  for (const auto& [p, name] : cases) EXPECT_EQ(eda::quantile_name(p), name) << p;
}

TEST(EdaDescribe, UnweightedExample) {
  const V values = {1, 2, 3, 4}, probs = {0.1, 0.25, 0.5, 0.75, 0.9};
  auto s = eda::describe(values, std::nullopt, probs);
  ASSERT_TRUE(s) << failure(s);
  EXPECT_EQ(s->n, 4u);
  EXPECT_DOUBLE_EQ(s->mean, 2.5);
  EXPECT_DOUBLE_EQ(s->variance, 1.25);
  EXPECT_DOUBLE_EQ(s->std, std::sqrt(1.25));
  EXPECT_DOUBLE_EQ(s->cv, std::sqrt(1.25) / 2.5);
  EXPECT_EQ(s->min, 1);
  EXPECT_EQ(s->max, 4);
  EXPECT_EQ(s->weight, 4);
  // Each value sits at the middle of its share of the weight: 0.125, 0.375, 0.625 and 0.875. 0.25
  // lies halfway between the first two and gives 1.5. 0.1 and 0.9 lie outside these positions and
  // give the end values.
  EXPECT_EQ(s->quantiles, (V{1, 1.5, 2.5, 3.5, 4}));
}

TEST(EdaDescribe, ZeroWeightCountsButHasNoQuantileMass) {
  // The three weighted values sit at 1/6, 3/6 and 5/6. 0.9 is past the last of them and gives 3,
  // although the row of weight 0 still counts in n and in the maximum of 4.
  const V values = {1, 2, 3, 4}, weights = {1, 1, 1, 0}, probs = {0.9, 0.5, 1.0 / 6};
  auto s = eda::describe(values, eda::OptValues(weights), probs);
  ASSERT_TRUE(s) << failure(s);
  EXPECT_EQ(s->n, 4u);
  EXPECT_EQ(s->max, 4);
  EXPECT_DOUBLE_EQ(s->mean, 2);
  EXPECT_DOUBLE_EQ(s->variance, 2.0 / 3);
  EXPECT_EQ(s->quantiles[0], 3);
  EXPECT_EQ(s->quantiles[1], 2);
  EXPECT_EQ(s->quantiles[2], 1);
}

TEST(EdaDescribe, EdgeCases) {
  const V one = {7}, probs = {0, 0.3, 1};
  auto s = eda::describe(one, std::nullopt, probs);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->quantiles, (V{7, 7, 7}));
  EXPECT_EQ(s->variance, 0);
  EXPECT_EQ(s->cv, 0);

  const V zero = {0};
  // With a mean of zero the coefficient of variation is a plain division: 0/0 is NaN for a single
  // zero, and 1/0 is infinite for -1 and 1.
  EXPECT_TRUE(std::isnan(eda::describe(zero, std::nullopt, probs)->cv));
  const V sym = {-1, 1};
  EXPECT_TRUE(std::isinf(eda::describe(sym, std::nullopt, probs)->cv));

  const V bad = {1.5};
  EXPECT_EQ(failure(eda::describe(one, std::nullopt, bad)),
            "invalid input: probabilities must be in [0, 1]");
  const V nan_p = {kNaN};
  EXPECT_EQ(failure(eda::describe(one, std::nullopt, nan_p)),
            "invalid input: probabilities must be in [0, 1]");
  // A weight of 0 does not excuse an infinite value; the values are checked regardless of their
  // weights.
  const V with_inf = {1, kInf}, w = {1, 0};
  EXPECT_EQ(failure(eda::describe(with_inf, eda::OptValues(w), probs)),
            "invalid input: values must be finite or NaN");
}

TEST(EdaDescribe, QuantilesOrderEqualValuesStablyAndSignedZeros) {
  // -0.0 sorts before +0.0: the lowest quantile is -0.0.
  const V values = {0.0, -0.0}, weights = {1, 1}, probs = {0};
  auto q = eda::quantiles_of(values, weights, probs);
  ASSERT_TRUE(q);
  EXPECT_TRUE(std::signbit((*q)[0]));
  // Equal values keep row order: the positions of the group follow the weights
  // in row order, which moves where the interpolation towards 10 starts.
  const V v2 = {5, 5, 10}, w2 = {3, 1, 4}, p2 = {0.5};
  // The result is 6. With the two fives swapped, their positions would be 1/16 and 5/16 and the
  // result about 7.14, so an unstable sort would show here.
  auto q2 = eda::quantiles_of(v2, w2, p2);
  ASSERT_TRUE(q2);
  // positions 3/16, 7/16, 12/16: p = 0.5 interpolates between 5 and 10.
  EXPECT_DOUBLE_EQ((*q2)[0], 5 + 5 * ((0.5 - 7.0 / 16) / (12.0 / 16 - 7.0 / 16)));
}

TEST(EdaDescribe, ByCategoryRowsAndFailures) {
  // codes: category 0 = "10", 1 = "9" (sorted texts), as the interface codes them.
  const V values = {1, 2, 3}, probs = {0.5};
  const std::vector<std::uint32_t> codes = {0, 1, 0};
  // One row per category comes first, in code order, then a row without a code that covers all
  // samples.
  auto rows = eda::describe_by(values, codes, std::nullopt, probs);
  ASSERT_TRUE(rows) << failure(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].first, 0u);
  EXPECT_EQ((*rows)[0].second.n, 2u);
  EXPECT_EQ((*rows)[0].second.mean, 2);
  EXPECT_EQ((*rows)[1].first, 1u);
  EXPECT_EQ((*rows)[1].second.n, 1u);
  EXPECT_FALSE((*rows)[2].first.has_value());
  EXPECT_EQ((*rows)[2].second.n, 3u);

  const V with_nan = {1, kNaN, 3};
  auto skipped = eda::describe_by(with_nan, std::vector<std::uint32_t>{0, 1, 0}, std::nullopt, probs);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->size(), 2u);  // category 1 has only NaN: no row

  // Category 1 has a value but no weight, and this fails the whole call. A category with nothing
  // but NaN is merely left out.
  const V w = {1, 0, 1};
  EXPECT_EQ(failure(eda::describe_by(values, codes, eda::OptValues(w), probs)),
            "invalid input: no valid values with positive weight");
  // The codes set the expected length, so the values are the ones reported as too many.
  EXPECT_EQ(failure(eda::describe_by(values, std::vector<std::uint32_t>{0, 1}, std::nullopt, probs)),
            "invalid input: expected 2 values, got 3");
}

TEST(EdaCorrelation, RanksWithTiesWeightsAndSignedZero) {
  const V x = {1, 1, 2}, ones = {1, 1, 1};
  // A rank is the weight below a value plus half the weight tied with it. The two ones share
  // weight 2 and get 1; the 2 has weight 2 below it and gets 2 + 0.5.
  EXPECT_EQ(eda::ranks(x, ones), (V{1, 1, 2.5}));
  const V z = {0.0, -0.0, 3}, w = {1, 3, 2};
  // Negative and positive zero tie here, although the quantiles order them: together they weigh 4
  // and get rank 2, and the 3 gets 4 + 1.
  EXPECT_EQ(eda::ranks(z, w), (V{2, 2, 5}));
  const V plain = {3, 1, 2};
  EXPECT_EQ(eda::ranks(plain, ones), (V{2.5, 0.5, 1.5}));
}

TEST(EdaCorrelation, PairsUseCommonRows) {
  // A diagonal entry uses all rows where its own variable is present, an off-diagonal entry only
  // the rows where both are. Entries of one matrix can therefore rest on different rows.
  const std::vector<V> vars = {{1, 2, kNaN, 4}, {2, kNaN, 6, 8}};
  auto cov = eda::correlation(vars, std::nullopt, eda::Method::covariance);
  ASSERT_TRUE(cov) << failure(cov);
  // x alone: rows 0, 1, 3 -> mean 7/3.
  const double mx = 7.0 / 3;
  const double var_x = ((1 - mx) * (1 - mx) + (2 - mx) * (2 - mx) + (4 - mx) * (4 - mx)) / 3;
  EXPECT_DOUBLE_EQ((*cov)[0], var_x);
  // pair: rows 0 and 3 -> x (1, 4), y (2, 8): cov = ((-1.5)(-3) + 1.5*3)/2 = 4.5
  EXPECT_DOUBLE_EQ((*cov)[1], 4.5);
  // Entries 1 and 2 are the two mirrored places of the 2 by 2 matrix and must be equal to the last
  // bit.
  EXPECT_EQ((*cov)[1], (*cov)[2]);
  auto cor = eda::correlation(vars, std::nullopt, eda::Method::pearson);
  EXPECT_DOUBLE_EQ((*cor)[1], 1.0);
}

TEST(EdaCorrelation, DegenerateEntries) {
  // The second variable reverses the first, the third is constant, and the fourth shares one row
  // with the others. A correlation without spread is NaN, while the covariance in the same case is
  // a plain 0.
  const std::vector<V> vars = {{1, 2, 3}, {3, 2, 1}, {2, 2, 2}, {kNaN, kNaN, 5}};
  auto cor = eda::correlation(vars, std::nullopt, eda::Method::pearson);
  ASSERT_TRUE(cor);
  auto at = [&](std::size_t i, std::size_t j) { return (*cor)[i * 4 + j]; };
  EXPECT_DOUBLE_EQ(at(0, 1), -1);
  EXPECT_TRUE(std::isnan(at(2, 2)));  // constant: no spread
  EXPECT_TRUE(std::isnan(at(0, 2)));
  EXPECT_TRUE(std::isnan(at(0, 3)));  // one common row
  auto spear = eda::correlation(vars, std::nullopt, eda::Method::spearman);
  EXPECT_DOUBLE_EQ((*spear)[1], -1);
  auto cov = eda::correlation(vars, std::nullopt, eda::Method::covariance);
  EXPECT_EQ((*cov)[0 * 4 + 3], 0);  // one common row: covariance 0
  EXPECT_EQ((*cov)[2 * 4 + 2], 0);

  // Weights [1, 0] over two rows: rows taken, but no spread in weight.
  const std::vector<V> two = {{1, 2}, {5, 3}};
  const V w = {1, 0};
  // The row of weight 0 has no influence, which leaves one effective point and no spread to divide
  // by.
  auto weighted = eda::correlation(two, eda::OptValues(w), eda::Method::pearson);
  EXPECT_TRUE(std::isnan((*weighted)[1]));
  // Weights [1, 1, 0] equal the first two rows alone.
  const std::vector<V> three = {{1, 2, 9}, {5, 3, -4}};
  const V w3 = {1, 1, 0};
  auto a = eda::correlation(three, eda::OptValues(w3), eda::Method::covariance);
  auto b = eda::correlation(two, std::nullopt, eda::Method::covariance);
  // The comparison is exact: a row of weight 0 must add nothing at all, not just something small.
  EXPECT_EQ(*a, *b);
}

TEST(EdaCorrelation, Failures) {
  const std::vector<V> uneven = {{1, 2}, {1, 2, 3}};
  EXPECT_EQ(failure(eda::correlation(uneven, std::nullopt, eda::Method::pearson)),
            "invalid input: expected 2 values, got 3");
  const std::vector<V> infinite = {{1, 2}, {1, kInf}};
  EXPECT_EQ(failure(eda::correlation(infinite, std::nullopt, eda::Method::pearson)),
            "invalid input: values must be finite or NaN");
  const std::vector<V> ok = {{1, 2}};
  const V w = {1};
  EXPECT_EQ(failure(eda::correlation(ok, eda::OptValues(w), eda::Method::pearson)),
            "invalid input: expected 2 weights, got 1");
  // No variables give an empty matrix, not an error.
  EXPECT_TRUE(eda::correlation(std::vector<V>{}, std::nullopt, eda::Method::pearson)->empty());
}

TEST(EdaGradeTonnage, BasicCurve) {
  // A value equal to the cutoff is kept: cutoff 2 keeps 2 and 3, for tonnage 2, metal 5 and mean
  // grade 2.5. The curve follows the given order of cutoffs, unsorted. Above infinity nothing is
  // left, so tonnage is 0 and the mean grade NaN.
  const V values = {1, 2, 3}, cutoffs = {0, 2, 2.5, kInf, -kInf};
  auto c = eda::grade_tonnage(values, std::nullopt, std::nullopt, cutoffs);
  ASSERT_TRUE(c) << failure(c);
  const V tonnage = {3, 2, 1, 0, 3}, metal = {6, 5, 3, 0, 6};
  for (std::size_t k = 0; k < cutoffs.size(); ++k) {
    EXPECT_EQ((*c)[k].cutoff, cutoffs[k]);
    EXPECT_EQ((*c)[k].tonnage, tonnage[k]);
    EXPECT_EQ((*c)[k].metal, metal[k]);
  }
  EXPECT_EQ((*c)[0].mean_grade, 2);
  EXPECT_EQ((*c)[1].mean_grade, 2.5);
  EXPECT_TRUE(std::isnan((*c)[3].mean_grade));
}

TEST(EdaGradeTonnage, WeightsTimesDensityAndCategories) {
  // A row weighs 2 * 1.5 = 3 tonnes. At cutoff 1 the three valid rows give 9 tonnes and 3 * (1 + 3
  // + 2) = 18 metal. The NaN row adds nothing, and the repeated cutoff 2 gets its own equal entry.
  const V values = {1, kNaN, 3, 2}, weights = {2, 2, 2, 2}, density = {1.5, 1.5, 1.5, 1.5};
  const V cutoffs = {2, 1, 2};
  const std::vector<std::uint32_t> codes = {1, 2, 0, 1};
  auto rows = eda::grade_tonnage_by(values, codes, eda::OptValues(weights),
                                    eda::OptValues(density), cutoffs);
  ASSERT_TRUE(rows) << failure(rows);
  ASSERT_EQ(rows->size(), 4u);  // codes 0, 1, 2 (all NaN, still a curve), all
  EXPECT_EQ((*rows)[2].first, 2u);
  EXPECT_EQ((*rows)[2].second[0].tonnage, 0);
  EXPECT_TRUE(std::isnan((*rows)[2].second[0].mean_grade));
  const auto& all = rows->back().second;
  EXPECT_FALSE(rows->back().first.has_value());
  EXPECT_EQ(all[1].tonnage, 9);  // three values of 3 tonnes each
  EXPECT_EQ(all[1].metal, 18);
  EXPECT_EQ(all[0].tonnage, all[2].tonnage);
  // The categories must add up to the row for all samples at every cutoff. The sums are small
  // whole numbers, exact in a double, so equality can be demanded.
  for (std::size_t k = 0; k < cutoffs.size(); ++k) {
    double t = 0, m = 0;
    for (std::size_t g = 0; g + 1 < rows->size(); ++g) {
      t += (*rows)[g].second[k].tonnage;
      m += (*rows)[g].second[k].metal;
    }
    EXPECT_EQ(t, all[k].tonnage);
    EXPECT_EQ(m, all[k].metal);
  }
}

TEST(EdaGradeTonnage, Failures) {
  const V values = {1, 2}, nan_cut = {kNaN}, cut = {0};
  EXPECT_EQ(failure(eda::grade_tonnage(values, std::nullopt, std::nullopt, nan_cut)),
            "invalid input: cutoffs must not be NaN");
  const V inf_values = {1, kInf};
  EXPECT_EQ(failure(eda::grade_tonnage(inf_values, std::nullopt, std::nullopt, cut)),
            "invalid input: values must be finite or NaN");
  // The huge weights are finite one by one, but weight times density overflows to infinity, so the
  // product has to be checked as well.
  const V zeros = {0, 0}, neg = {1, -1}, huge = {1e300, 1e300};
  EXPECT_EQ(failure(eda::grade_tonnage(values, eda::OptValues(zeros), std::nullopt, cut)),
            "invalid input: no valid values with positive weight");
  EXPECT_EQ(failure(eda::grade_tonnage(values, std::nullopt, eda::OptValues(neg), cut)),
            "invalid input: weights must be finite and >= 0");
  EXPECT_EQ(failure(eda::grade_tonnage(values, eda::OptValues(huge), eda::OptValues(huge), cut)),
            "invalid input: weights must be finite and >= 0");
  const V all_nan = {kNaN, kNaN};
  EXPECT_EQ(failure(eda::grade_tonnage(all_nan, std::nullopt, std::nullopt, cut)),
            "invalid input: no valid values with positive weight");
  EXPECT_EQ(failure(eda::grade_tonnage_by(values, std::vector<std::uint32_t>{0}, std::nullopt,
                                          std::nullopt, cut)),
            "invalid input: expected 1 values, got 2");
  // An empty list of cutoffs is valid and gives an empty curve.
  auto empty = eda::grade_tonnage(values, std::nullopt, std::nullopt, V{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(EdaSwath, SlicesAnchoredAtZero) {
  // Slices include their lower edge and start at multiples of the width: 9.99 falls in 0 to 10, 10
  // in the next slice, and -0.01 in the one from -10 to 0, with center -5.
  const std::vector<std::array<double, 3>> coords = {
      {0, 0, 0}, {9.99, 0, 0}, {10, 0, 0}, {-0.01, 0, 0}, {5, 0, 0}};
  const V values = {1, 2, 3, 4, kNaN}, weights = {1, 1, 0, 1, 1}, density = {2, 2, 2, 2, 2};
  auto p = eda::swath(coords, values, eda::OptValues(weights), 10, eda::OptValues(density),
                      eda::SwathDirection::of_axis(0));
  ASSERT_TRUE(p) << failure(p);
  EXPECT_EQ(p->center, (V{-5, 5, 15}));
  // The NaN at 5 is not counted, while the row of weight 0 at 10 is. The middle slice holds values
  // 1 and 2 at 2 tonnes each, so tonnage 4 and metal 6.
  EXPECT_EQ(p->n, (std::vector<std::uint64_t>{1, 2, 1}));
  EXPECT_EQ(p->mean[0], 4);
  EXPECT_EQ(p->mean[1], 1.5);
  EXPECT_TRUE(std::isnan(p->mean[2]));  // only a zero weight
  EXPECT_EQ(p->tonnage, (V{2, 4, 0}));
  EXPECT_EQ(p->metal, (V{8, 6, 0}));

  // Azimuth 90 runs along x. Every y is 0, so a rounding remainder in the cosine adds nothing and
  // the slice counts stay the same.
  auto az = eda::swath(coords, values, eda::OptValues(weights), 10, eda::OptValues(density),
                       eda::SwathDirection::of_azimuth(90));
  ASSERT_TRUE(az);
  EXPECT_EQ(az->n, p->n);
}

TEST(EdaSwath, Failures) {
  const std::vector<std::array<double, 3>> coords = {{0, 0, 0}};
  const V values = {1}, neg = {-1};
  for (double width : {0.0, -1.0, kNaN})
    EXPECT_EQ(failure(eda::swath(coords, values, std::nullopt, width, std::nullopt,
                                 eda::SwathDirection::of_axis(2))),
              "invalid input: width must be positive");
  EXPECT_EQ(failure(eda::swath(coords, values, std::nullopt, 1, eda::OptValues(neg),
                               eda::SwathDirection::of_axis(2))),
            "invalid input: weights must be finite and >= 0");
  EXPECT_EQ(failure(eda::swath(coords, values, std::nullopt, 1, std::nullopt,
                               eda::SwathDirection::of_axis(3))),
            "invalid input: axis must be x, y or z");
  EXPECT_EQ(failure(eda::swath(coords, values, std::nullopt, 1, std::nullopt,
                               eda::SwathDirection::of_azimuth(kNaN))),
            "invalid input: azimuth must be finite");
  const V two = {1, 2};
  EXPECT_EQ(failure(eda::swath(coords, two, std::nullopt, 1, std::nullopt,
                               eda::SwathDirection::of_axis(0))),
            "invalid input: expected 1 values, got 2");
}

namespace {

using Codes = std::vector<std::uint32_t>;

}  // namespace

TEST(EdaCapping, FitCapsGivesEmptyAndNanDomainsNoCap) {
  const V values = {1, 2, 5, kNaN};
  const Codes codes = {0, 0, 2, 3};
  // The quantile at 1.0 is the largest value of a domain. The highest code is 3, so there are four
  // caps. Code 1 has no rows and code 3 only a NaN, and both get infinity, which caps nothing.
  auto caps = eda::fit_caps(values, codes, std::nullopt, eda::CapRule::quantile(1.0));
  ASSERT_TRUE(caps) << failure(caps);
  ASSERT_EQ(caps->size(), 4u);
  EXPECT_EQ((*caps)[0], 2.0);
  EXPECT_EQ((*caps)[1], kInf);
  EXPECT_EQ((*caps)[2], 5.0);
  EXPECT_EQ((*caps)[3], kInf);
  // Domain 0 has values but no weight. This is an error, in contrast to a domain without values.
  const V zero = {0, 0, 1, 1};
  auto bad = eda::fit_caps(values, codes, eda::OptValues(zero), eda::CapRule::quantile(0.5));
  EXPECT_EQ(failure(bad), "invalid input: no valid values with positive weight");
  auto short_codes = eda::fit_caps(values, Codes{0}, std::nullopt, eda::CapRule::cv(1));
  EXPECT_EQ(failure(short_codes), "invalid input: expected 1 values, got 4");
}

TEST(EdaCapping, CapValuesClipsPerCode) {
  const V values = {1, kNaN, 7};
  const Codes codes = {0, 0, 1};
  // The caps are indexed by code. Under the tight caps the 1 falls to 0.5 and the 7 to 6, and a
  // NaN value stays NaN. A NaN cap leaves its values as they are.
  const V open = {5, kInf}, tight = {0.5, 6}, nan = {kNaN, kNaN};
  EXPECT_EQ(eda::cap_values(values, codes, open)[2], 7.0);
  const V clipped = eda::cap_values(values, codes, tight);
  EXPECT_EQ(clipped[0], 0.5);
  EXPECT_TRUE(std::isnan(clipped[1]));
  EXPECT_EQ(clipped[2], 6.0);
  EXPECT_EQ(eda::cap_values(values, codes, nan)[0], 1.0);
}

TEST(EdaCapping, ReportNeedsACapPerCode) {
  const V values = {1, 2};
  // Code 1 needs a second entry in the cap list; looking it up in a list of one would read past
  // the end.
  const Codes codes = {0, 1};
  const V one = {1};
  EXPECT_EQ(failure(eda::capping_report(values, codes, std::nullopt, one)),
            "invalid input: expected a cap for each of 1 categories");
}

TEST(EdaCapping, SearchesStopOnAdjacentDoubles) {
  // A bracket far from zero still closes: the midpoint stops moving.
  const V values = {1e300, 1.7e308};
  auto r = eda::choose_cap(values, std::nullopt, eda::CapRule::metal_removed(0.25));
  ASSERT_TRUE(r) << failure(r);
  EXPECT_GE(*r, 1e300);
  EXPECT_LE(*r, 1.7e308);
}

namespace {

using P = std::vector<std::array<double, 3>>;
using Lists = std::vector<std::vector<std::size_t>>;

// Copies the groups into plain nested vectors, which can be compared with the expected lists and
// printed on failure.
Lists lists_of(const eda::Groups& groups) {
  Lists out;
  for (std::size_t g = 0; g < groups.size(); ++g) out.emplace_back(groups[g].begin(), groups[g].end());
  return out;
}

Lists group_points(const P& points, double tolerance) {
  auto r = eda::duplicates(points, tolerance);
  EXPECT_TRUE(r.has_value());
  return r ? lists_of(*r) : Lists{};
}

// The grouping rule spelled out pair by pair: at tolerance 0 equal finite
// coordinates (-0.0 equal to 0.0); above it, a squared distance within the
// squared tolerance between points whose cells (coordinate / tolerance,
// floored, clamped to int64) differ by at most one on each axis. Same domain
// code throughout. Groups are the connected rows, ordered by first row.
Lists reference_groups(const P& points, double tolerance, const std::vector<std::uint32_t>& domains) {
  const std::size_t n = points.size();
  // The difference of two clamped cells can reach 2^64 - 1, which overflows 64 bits, hence the
  // 128-bit result. The limits are tested before the cast because casting a double outside the
  // int64 range is undefined.
  auto cell = [&](double v) -> __int128 {
    const double f = std::floor(v / tolerance);
    if (std::isnan(f)) return 0;
    if (f >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
    if (f < -0x1p63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(f);
  };
  auto linked = [&](const std::array<double, 3>& p, const std::array<double, 3>& q) {
    const double dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
    // Written as a negated test so that a NaN distance, such as infinity minus infinity, counts as
    // not linked.
    if (!(dx * dx + dy * dy + dz * dz <= tolerance * tolerance)) return false;
    for (int k = 0; k < 3; ++k) {
      // Needed beside the distance test: coordinates 5e-324 apart have a squared difference that
      // underflows to 0, which would pass as equal at tolerance 0.
      if (tolerance == 0 && p[k] != q[k]) return false;
      if (tolerance > 0) {
        const __int128 d = cell(p[k]) - cell(q[k]);
        if (d > 1 || d < -1) return false;
      }
    }
    return true;
  };
  // Every row starts with its own number as label and takes over a smaller label from any row it
  // is linked to. Labels only go down, so the sweeps end, and then each connected set carries the
  // number of its first row.
  std::vector<std::size_t> label(n);
  for (std::size_t i = 0; i < n; ++i) label[i] = i;
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j)
        if (label[j] < label[i] && (domains.empty() || domains[i] == domains[j]) &&
            linked(points[i], points[j])) {
          label[i] = label[j];
          changed = true;
        }
  }
  Lists out;
  // Walking the labels upwards gives the groups ordered by first row, with ascending rows inside.
  // A row linked to no other is left out.
  for (std::size_t first = 0; first < n; ++first) {
    std::vector<std::size_t> members;
    for (std::size_t i = 0; i < n; ++i)
      if (label[i] == first) members.push_back(i);
    if (members.size() >= 2) out.push_back(members);
  }
  return out;
}

}  // namespace

TEST(EdaDuplicates, MatchesThePairRuleOnRandomTies) {
  // Few distinct values, so most rows tie with others, on all axes; signed
  // zeros, NaN, infinities, the smallest subnormal and coordinates whose
  // cells clamp at the integer limits among them.
  const std::vector<double> palette = {-1,   -0.0,    0.0,   0.25, 0.5,    1,      1.5,  2,
                                       kNaN, kInf,    -kInf, 5e-324, 1e300, -1e300, 3.75, 7};
  // The squares of the smallest tolerances underflow to 0 and that of 1e200 overflows to infinity.
  // In these cases the distance test says little and the cell rule decides more of the links.
  const std::vector<double> tolerances = {0, 5e-324, 1e-300, 0.25, 0.5, 1, 2.5, 1e200, kInf};
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 400; ++trial) {
    const std::size_t n = 1 + rng() % 120;
    // A small number keeps to the front of the palette. It can reach 17, one more than the palette
    // holds, so the index below is limited by the palette size.
    const std::size_t used = 2 + rng() % palette.size();  // fewer values, more ties
    P points(n);
    for (auto& p : points)
      for (double& v : p) v = palette[rng() % std::min(used, palette.size())];
    std::vector<std::uint32_t> domains(n);
    // The codes are 0, 1000000007 and 2000000014. They fit in 32 bits but are far too sparse to
    // serve as indexes into a table.
    for (auto& d : domains) d = static_cast<std::uint32_t>(rng() % 3) * 1000000007u;
    const double tolerance = tolerances[rng() % tolerances.size()];
    SCOPED_TRACE("trial " + std::to_string(trial) + " tolerance " + std::to_string(tolerance));
    EXPECT_EQ(group_points(points, tolerance), reference_groups(points, tolerance, {}));
    // Domains matter to colocated() alone, which must match the reference at tolerance 0.
    // duplicates() takes no codes, so its reference gets an empty list.
    auto within = eda::colocated(points, domains);
    ASSERT_TRUE(within.has_value());
    EXPECT_EQ(lists_of(*within), reference_groups(points, 0, domains));
  }
  // Continuous coordinates, where chains run through many cells.
  for (double tolerance : {0.3, 1.0, 4.0}) {
    P points(1500);
    std::uniform_real_distribution<double> u(-20, 20);
    // z takes ten whole values from -5 to 4 while x and y vary freely, so the points lie in layers
    // one unit apart.
    for (auto& p : points) p = {u(rng), u(rng), std::floor(u(rng) / 4)};
    EXPECT_EQ(group_points(points, tolerance), reference_groups(points, tolerance, {}));
  }
}

// The inverse of random::mix, to build places whose hashes collide.
std::uint64_t unmix(std::uint64_t h) {
  // Undoes y = x ^ (x >> by). The top bits are right from the start and each round fixes another
  // stretch of that many bits, so a shift of 31 needs three rounds.
  const auto unshift = [](std::uint64_t y, int by) {
    std::uint64_t x = y;
    for (int k = 0; k <= 64 / by; ++k) x = y ^ (x >> by);
    return x;
  };
  // Finds the inverse of an odd multiplier modulo 2^64. An odd number is its own inverse in the
  // lowest 3 bits, and doubling that six times covers all 64.
  const auto inverse = [](std::uint64_t a) {
    std::uint64_t x = a;  // Newton's iteration doubles the correct low bits
    for (int k = 0; k < 6; ++k) x *= 2 - a * x;
    return x;
  };
  // The steps run in the reverse order of the mixing: last shift first, the added constant last.
  h = unshift(h, 31) * inverse(0x94D049BB133111EBull);
  h = unshift(h, 27) * inverse(0xBF58476D1CE4E5B9ull);
  return unshift(h, 30) - 0x9E3779B97F4A7C15ull;
}

TEST(EdaDuplicates, CollidingHashesStillSeparatePlaces) {
  namespace detail = gralven::eda::detail;
  const std::array<double, 3> a = {1, 2, 3};
  const std::uint64_t target = detail::hash_of(detail::place_of(a, 0));
  P points;
  for (double y = 5; points.empty(); ++y) {
    // The z whose key completes the hash of (1, y, z) to that of `a`.
    const std::uint64_t before = gralven::random::mix(
        gralven::random::mix(gralven::random::mix(0) ^ detail::place_of({1, y, 0}, 0).x) ^
        detail::place_of({1, y, 0}, 0).y);
    // The last hashing step mixes the running value XOR the z key, so undoing that step and
    // removing the running value leaves the key that z must have.
    const std::uint64_t key = unmix(target) ^ before;
    // Turns a key back into a double. A set top bit stands for a positive number and is cleared;
    // otherwise all bits are flipped, which gives a negative one.
    const double z = std::bit_cast<double>(key >> 63 ? key & ~(1ull << 63) : ~key);
    const std::array<double, 3> b = {1, y, z};
    // Some keys belong to NaN, infinity or a value whose key is not the one computed. Those are
    // passed over, and the loop tries the next y until a true collision is found.
    if (std::isfinite(z) && detail::hash_of(detail::place_of(b, 0)) == target)
      points = {b, a, {7, 7, 7}, b, a, b};
  }
  EXPECT_EQ(group_points(points, 0), (Lists{{0, 3, 5}, {1, 4}}));
  // Row 3 is moved to another domain, so it leaves the group of rows 0, 3 and 5, while rows 1 and
  // 4 stay together.
  auto within = eda::colocated(points, std::vector<std::uint32_t>{0, 0, 0, 1, 0, 0});
  ASSERT_TRUE(within.has_value());
  EXPECT_EQ(lists_of(*within), (Lists{{0, 5}, {1, 4}}));
}

TEST(EdaDuplicates, SameGroupsOnAnyThreadCount) {
  // Large enough for the parallel sort, with many equal points.
  P points(200000);
  std::mt19937_64 rng(3);
  // A sparse lattice: equal points, and small chains at tolerance 1.
  for (auto& p : points) {
    // Neighbors in x or y are 0.9 apart and those in z exactly 1, all within tolerance 1, while
    // diagonal neighbors are farther. About a tenth of the two million sites are filled, which
    // keeps the chains short.
    const double y = double(rng() % 1000) * 0.9;
    p = {double(rng() % 1000) * 0.9, y == 0 && rng() % 2 ? -0.0 : y, double(rng() % 2)};
  }
  std::vector<std::uint32_t> domains(points.size());
  for (auto& d : domains) d = static_cast<std::uint32_t>(rng() % 2);
  // Equal points listed by a map, for the grouping at tolerance 0.
  std::map<std::array<double, 3>, std::vector<std::size_t>> at;
  for (std::size_t i = 0; i < points.size(); ++i) {
    auto p = points[i];
    // Adding 0.0 turns -0.0 into 0.0 and leaves other values alone, so the map keys have one form
    // of zero.
    for (double& v : p) v += 0.0;
    at[p].push_back(i);
  }
  Lists equal;
  for (const auto& [p, rows] : at)
    if (rows.size() >= 2) equal.push_back(rows);
  // The map lists its groups by coordinate. Sorting puts them in order of first row, which is how
  // the grouping returns them.
  std::sort(equal.begin(), equal.end());
  EXPECT_EQ(group_points(points, 0), equal);
  for (double tolerance : {0.0, 1.0}) {
    // The unrestricted result is taken before the limit object exists, so the call after it is the
    // single-threaded one.
    const Lists all = group_points(points, tolerance);
    ASSERT_FALSE(all.empty());
    gralven::parallel::ThreadLimit one(1);
    EXPECT_EQ(group_points(points, tolerance), all);
  }
  const auto all = eda::colocated(points, domains);
  gralven::parallel::ThreadLimit one(1);
  EXPECT_EQ(lists_of(*eda::colocated(points, domains)), lists_of(*all));
  EXPECT_EQ(eda::colocated(points, std::vector<std::uint32_t>(3)).error().message(),
            "invalid input: expected 200000 domain codes, got 3");
}

TEST(EdaDuplicates, NaNCoordinateJoinsNoGroup) {
  // identical NaN bit patterns share a cell at tolerance 0, yet never group
  const P points = {{kNaN, 0, 0}, {kNaN, 0, 0}, {1, 1, 1}, {1, 1, 1}, {kNaN, 1, 1}};
  // At an infinite tolerance every distance that is a number passes, yet a NaN one still fails the
  // comparison.
  for (double tolerance : {0.0, 1.0, kInf}) EXPECT_EQ(group_points(points, tolerance), (Lists{{2, 3}}));
}

TEST(EdaDuplicates, CellKeysSaturateAtTheIntegerLimits) {
  // coordinates far beyond 2^63 tolerances clamp into the end cells
  const P points = {{1e300, 0, 0}, {1e300, 0, 0}, {-1e300, 0, 0}, {-1e300, 0, 0}, {0, 0, 0}};
  EXPECT_EQ(group_points(points, 1e-300), (Lists{{0, 1}, {2, 3}}));
  // The points lie in cells 1, 0 and -1. Rows 0 and 2 are two cells apart and not linked directly;
  // they join through row 1.
  const P tiny = {{5e-324, 0, 0}, {0, 0, 0}, {-5e-324, 0, 0}};
  EXPECT_EQ(group_points(tiny, 5e-324), (Lists{{0, 1, 2}}));
}

TEST(EdaDuplicates, GroupsOrderedByFirstRow) {
  // At tolerance 0 the pairs at x = 3 and x = 1 group, and the one starting at row 0 comes first
  // although its coordinate is larger.
  const P points = {{3, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {0, 0, 0}, {1, 0, 0}};
  EXPECT_EQ(group_points(points, 0), (Lists{{0, 3}, {1, 5}}));
  // at tolerance 1 the row chain 0-2-1-4 links through consecutive points
  EXPECT_EQ(group_points(points, 1), (Lists{{0, 1, 2, 3, 4, 5}}));
  EXPECT_TRUE(group_points({}, 0).empty());
  EXPECT_EQ(eda::duplicates(points, -0.5).error().message(), "invalid input: tolerance must be >= 0");
  EXPECT_EQ(eda::duplicates(points, kNaN).error().message(), "invalid input: tolerance must be >= 0");
}

TEST(EdaDuplicates, MergeRefusesBadGroups) {
  const V values = {1, 2, 3};
  const std::string bad = "invalid input: groups must be disjoint, non-empty and within the rows";
  // The cases are an empty group, row 3 out of three rows, row 1 in two groups, and row 0 twice in
  // one group.
  for (const eda::Groups& groups :
       {eda::Groups{{}}, eda::Groups{{0, 3}}, eda::Groups{{0, 1}, {1, 2}}, eda::Groups{{0, 0}}}) {
    auto r = eda::merge_duplicates(values, groups, eda::Merge::mean, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), bad);
  }
  const V w = {1, 1};
  EXPECT_EQ(eda::merge_duplicates(values, eda::Groups{{0, 2}}, eda::Merge::mean, eda::OptValues(w))
                .error()
                .message(),
            "invalid input: expected 3 weights, got 2");
}

TEST(EdaDuplicates, MergeMethods) {
  const V values = {1, kNaN, 3, 8, 5};
  const V w = {1, 9, 3, 1, 1};
  const eda::Groups groups = {{0, 1, 2}, {3, 4}};
  // The first group averages to (1 * 1 + 3 * 3) / 4 = 2.5: the NaN row is skipped along with its
  // weight 9. The groups cover all rows, so two values remain.
  auto mean = eda::merge_duplicates(values, groups, eda::Merge::mean, eda::OptValues(w));
  ASSERT_TRUE(mean.has_value());
  EXPECT_EQ(*mean, (V{2.5, 6.5}));
  EXPECT_EQ(*eda::merge_duplicates(values, groups, eda::Merge::max, std::nullopt), (V{3, 8}));
  EXPECT_EQ(*eda::merge_duplicates(values, groups, eda::Merge::first, std::nullopt), (V{1, 8}));
  // no groups: every value survives, in row order
  const V plain = {4, kNaN, 6};
  auto same = *eda::merge_duplicates(plain, eda::Groups{}, eda::Merge::max, std::nullopt);
  ASSERT_EQ(same.size(), 3u);
  EXPECT_EQ(same[0], 4);
  EXPECT_TRUE(std::isnan(same[1]));
}

TEST(EdaPairs, SameResultOnAnyThreadCount) {
  // A lattice with many equal distances, so ties decide most selections.
  std::vector<std::array<double, 3>> a, b;
  for (int i = 0; i < 40; ++i)
    for (int j = 0; j < 40; ++j) {
      a.push_back({double(i), double(j), 0.0});
      // Each point of b sits 0.5 to the right of its partner and is sometimes raised by 0.5, so a
      // point of a often has two neighbors at the same distance, one on either side.
      b.push_back({i + 0.5, double(j), (i + j) % 3 == 0 ? 0.5 : 0.0});
    }
  for (bool unique : {false, true}) {
    auto many = eda::pairs(a, b, 1.2, std::nullopt, std::nullopt, unique);
    ASSERT_TRUE(many);
    gralven::parallel::ThreadLimit one(1);
    auto single = eda::pairs(a, b, 1.2, std::nullopt, std::nullopt, unique);
    ASSERT_TRUE(single);
    ASSERT_EQ(many->size(), single->size());
    for (std::size_t k = 0; k < many->size(); ++k) {
      EXPECT_EQ((*many)[k].a, (*single)[k].a);
      EXPECT_EQ((*many)[k].b, (*single)[k].b);
      EXPECT_EQ((*many)[k].distance, (*single)[k].distance);
    }
    // Every point of a has a neighbor at most about 0.71 away, within 1.2, so none stays unpaired,
    // even when a point of b may be used only once.
    EXPECT_EQ(many->size(), a.size());
  }
}

TEST(EdaPairs, ChecksInOrder) {
  const std::vector<std::array<double, 3>> two{{0, 0, 0}, {1, 0, 0}};
  const V ok{1, 2}, short_v{1}, inf_v{1, kInf};
  const std::vector<std::uint32_t> codes{0};
  using VP = std::pair<eda::Values, eda::Values>;
  using HP = std::pair<eda::HoleCodes, eda::HoleCodes>;
  // The first three calls break more than one rule, and the text shows which check comes first:
  // the distance, then the values of a, then the length of b, then the hole codes.
  EXPECT_EQ(failure(eda::pairs(two, two, -1, VP{short_v, ok}, std::nullopt, true)),
            "invalid input: max_distance must be finite and >= 0");
  EXPECT_EQ(failure(eda::pairs(two, two, 1, VP{inf_v, short_v}, HP{codes, codes}, true)),
            "invalid input: values must be finite or NaN");
  EXPECT_EQ(failure(eda::pairs(two, two, 1, VP{ok, short_v}, HP{codes, codes}, true)),
            "invalid input: expected 2 values, got 1");
  EXPECT_EQ(failure(eda::pairs(two, two, 1, VP{ok, ok}, HP{codes, codes}, true)),
            "invalid input: holes need one code per sample of a and of b");
}

TEST(EdaPairedBias, BinsByBisection) {
  // 1 sits on an inner edge (upper bin), 3 on the last edge (last bin),
  // infinite and NaN distances fall outside.
  const V d{0, 1, 3, kInf, kNaN, -0.5}, va{1, 2, 4, 1, 1, 1}, vb{1, 3, 2, 1, 1, 1};
  auto r = eda::paired_bias(d, va, vb, V{0, 1, 3});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].n, 1u);
  EXPECT_EQ((*r)[1].n, 2u);
  EXPECT_EQ((*r)[1].mean_a, 3);
  EXPECT_EQ((*r)[1].mean_b, 2.5);
  EXPECT_EQ((*r)[1].bias, 2.5 / 3 - 1);
}

TEST(EdaPairs, NonFiniteCoordinatesPairWithNothing) {
  const std::vector<std::array<double, 3>> a{{kNaN, 0, 0}, {0, 0, 0}, {kInf, 0, 0}};
  const std::vector<std::array<double, 3>> b{{0, kNaN, 0}, {kInf, 0, 0}, {0.5, 0, 0}, {0, 0, 0}};
  // Row 1 of a is the only one with finite coordinates. Both finite points of b are within reach,
  // and it takes the one at distance 0 over the one at 0.5. The huge limit does not let infinite
  // points in.
  auto r = eda::pairs(a, b, 1e300, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].a, 1u);
  EXPECT_EQ((*r)[0].b, 3u);
  EXPECT_EQ((*r)[0].distance, 0.0);
}
