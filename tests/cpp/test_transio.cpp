/*
 * Checks the transiogram model, its JSON form and the empirical estimate made from coded points.
 * The model tests pin the order of the parameter checks and compare matrices with the closed
 * Markov formula. The JSON tests go through parse and read, so they show that loaded values pass
 * through the same parameter checks as Transiogram::make. The empirical tests use point sets small
 * enough to count by hand, then a random set of 3000 points to compare results at one and eight
 * threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gralven/util/json.h"
#include "gralven/util/parallel.h"
#include "gralven/variogram/transio.h"

namespace gralven::variogram {
namespace {

using core::Point3;
using Rows = std::vector<std::vector<double>>;
namespace json = util::json;

// Unit spacing makes the distance between two points equal to the difference of their indices, so
// the pairs of a lag class can be counted by hand.
std::vector<Point3> on_x_axis(std::size_t n) {
  std::vector<Point3> p;
  for (std::size_t i = 0; i < n; ++i) p.push_back({static_cast<double>(i), 0.0, 0.0});
  return p;
}

// A failed ASSERT leaves this helper but not the calling test, which goes on with its next line.
// The size checks come first because the loops index both tables by the size of the wanted one.
void expect_rows_near(const Rows& got, const Rows& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(got[i].size(), want[i].size());
    for (std::size_t j = 0; j < want[i].size(); ++j) EXPECT_NEAR(got[i][j], want[i][j], 1e-15) << i << "," << j;
  }
}

// ---- model ------------------------------------------------------------------------------

TEST(TransiogramModel, ChecksInOrderWithTheirMessages) {
  struct Case {
    std::vector<double> proportions;
    double range;
    std::string message;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Some rows break two rules at once, and the message shows which check runs first: no categories
  // comes before a range of -1, and a range of 0 comes before a sum of 1.1. The sum 1.0011 is
  // refused, while the next test accepts 1.0004.
  const std::vector<Case> cases = {
      {{}, -1.0, "invalid parameters: no categories"},
      {{0.5, 0.6}, 0.0, "invalid parameters: range must be positive"},
      {{1.0}, nan, "invalid parameters: range must be positive"},
      {{1.0}, std::numeric_limits<double>::infinity(), "invalid parameters: range must be finite"},
      {{0.5, 0.6}, 10.0, "invalid parameters: proportions must sum to 1 (got 1.1000)"},
      {{0.5, 0.5011}, 10.0, "invalid parameters: proportions must sum to 1 (got 1.0011)"},
      {{0.5, nan}, 10.0, "invalid parameters: proportions must sum to 1 (got NaN)"},
  };
  for (const Case& c : cases) {
    auto t = Transiogram::make(c.proportions, c.range);
    ASSERT_FALSE(t.has_value()) << c.message;
    EXPECT_EQ(t.error().message(), c.message);
    EXPECT_EQ(t.error().kind(), ErrorKind::InvalidParameters);
  }
}

TEST(TransiogramModel, KeepsProportionsWithinToleranceUnchanged) {
  // The sums are 1.0004 and 0.9995. Both are accepted, and the proportions must come back exactly
  // as given, not rescaled to a sum of 1.
  for (const std::vector<double>& p : {std::vector<double>{0.5, 0.5004}, std::vector<double>{0.4995, 0.5}}) {
    auto t = Transiogram::make(p, 10.0);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->proportions(), p);
    EXPECT_EQ(t->range(), 10.0);
  }
}

TEST(TransiogramModel, MatrixFollowsTheMarkovForm) {
  const std::vector<double> p = {0.2, 0.3, 0.5};
  const Transiogram t = *Transiogram::make(p, 4.0);
  // At distance zero a category can only meet itself, so the matrix is the identity. At 1e6 the
  // exponential underflows to zero and what remains in each row is the proportions.
  expect_rows_near(t.matrix(0.0), {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
  expect_rows_near(t.matrix(1e6), {p, p, p});

  // Here e is exp(-0.25), about 0.7788. For the first row the diagonal is 0.2 + 0.8 * 0.7788 =
  // 0.8230, and the others are 0.3 * 0.2212 = 0.0664 and 0.5 * 0.2212 = 0.1106, which add up to 1.
  const double e = std::exp(-1.0 / 4.0);
  const Rows m = t.matrix(1.0);
  for (std::size_t i = 0; i < 3; ++i) {
    double sum = 0.0;
    for (std::size_t j = 0; j < 3; ++j) {
      const double want = i == j ? p[i] + (1 - p[i]) * e : p[j] * (1 - e);
      EXPECT_DOUBLE_EQ(m[i][j], want);
      sum += m[i][j];
    }
    EXPECT_NEAR(sum, 1.0, 1e-15);
  }
}

TEST(TransiogramModel, RowsSumToTheProportionSumAwayFromZero) {
  const Transiogram t = *Transiogram::make({0.5, 0.5004}, 2.0);
  const double e = std::exp(-3.0 / 2.0);
  // With S the sum of the proportions, the diagonal and off-diagonal terms add up to S(1 - e) + e
  // in either row. For S = 1.0004 the excess fades in with distance: it is absent at zero and
  // complete far away.
  for (const auto& row : t.matrix(3.0)) EXPECT_NEAR(row[0] + row[1], 1.0004 * (1 - e) + e, 1e-15);
}

// ---- JSON -------------------------------------------------------------------------------

json::Expected<Transiogram> read_text(const std::string& text) {
  // A parse error is passed on as the result, so a caller sees syntax errors and field errors
  // through the same return value.
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  return json::read<Transiogram>(*doc);
}

TEST(TransiogramJson, WritesCompactlyAndReadsBack) {
  const Transiogram t = *Transiogram::make({0.25, 0.75}, 10.0);
  const std::string text = json::to_text(t);
  // Pins the field order, the lack of spaces and the trailing .0 on a whole number.
  EXPECT_EQ(text, R"({"proportions":[0.25,0.75],"range":10.0})");
  auto back = read_text(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, t);
}

TEST(TransiogramJson, ReadsObjectsAndArrays) {
  const Transiogram want = *Transiogram::make({0.25, 0.75}, 10.0);
  // An object may list its fields in another order and hold unknown ones, which are skipped. An
  // array is read by position, proportions first and then range.
  for (const std::string text : {R"({"range":10,"extra":[1,2],"proportions":[0.25,0.75]})",
                                 R"([[0.25,0.75],10.0])"}) {
    auto t = read_text(text);
    ASSERT_TRUE(t.has_value()) << text << ": " << t.error().message();
    EXPECT_EQ(*t, want);
  }
}

TEST(TransiogramJson, RefusesMissingRepeatedAndInvalidFields) {
  struct Case {
    std::string text;
    std::string message_start;
  };
  // The three invalid-parameter rows hold well-formed JSON with fields of the right type, so their
  // refusal comes from the model's checks, not from the reader.
  const std::vector<Case> cases = {
      {R"({"proportions":[1.0]})", "missing field `range`"},
      {R"({"range":1.0})", "missing field `proportions`"},
      {R"({"proportions":[1.0],"range":1.0,"range":2.0})", "duplicate field `range`"},
      {R"({"proportions":[1.0],"range":-1.0})", "invalid parameters: range must be positive"},
      {R"({"proportions":[],"range":1.0})", "invalid parameters: no categories"},
      {R"({"proportions":[0.5,0.6],"range":1.0})", "invalid parameters: proportions must sum to 1 (got 1.1000)"},
      {R"(17)", "invalid type: integer `17`, expected struct Unchecked"},
  };
  for (const Case& c : cases) {
    auto t = read_text(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // test. Text after the expected start, such as a position in the input, is allowed.
    EXPECT_EQ(t.error().message().rfind(c.message_start, 0), 0u) << c.text << " -> " << t.error().message();
  }
  // The model's own check carries no position.
  EXPECT_EQ(read_text(R"({"proportions":[1.0],"range":-1.0})").error().message(),
            "invalid parameters: range must be positive");
}

// ---- empirical --------------------------------------------------------------------------

TEST(EmpiricalTransiogram, CountsAOneDimensionalSequenceByHand) {
  // Codes 0 0 1 1 0 at x = 0..4, lag 1, max_lag 2.5: three classes, the first
  // without pairs.
  const std::vector<Point3> p = on_x_axis(5);
  const std::vector<std::uint64_t> c = {0, 0, 1, 1, 0};
  auto r = empirical_transiogram(p, c, 2, 2.5, 1.0);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->n_categories, 2u);
  // The classes are [0, 1), [1, 2) and [2, 2.5], reported by their centres at half a lag past the
  // lower edge. The last centre stays 2.5 although the class is cut short there, and the empty
  // first class is dropped instead of being reported with zeros.
  EXPECT_EQ(r->lags, (std::vector<double>{1.5, 2.5}));
  // Four pairs lie at distance 1 and three at distance 2; those at 3 and 4 are beyond max_lag.
  EXPECT_EQ(r->counts, (std::vector<std::uint64_t>{4, 3}));
  ASSERT_EQ(r->probabilities.size(), 2u);
  // d = 1: pairs 0-0, 0-1, 1-1, 1-0; d = 2: 0-1, 0-1, 1-0.
  expect_rows_near(r->probabilities[0], {{0.5, 0.5}, {0.5, 0.5}});
  expect_rows_near(r->probabilities[1], {{0.0, 1.0}, {1.0, 0.0}});
}

TEST(EmpiricalTransiogram, CountsThreeCategoriesAndKeepsMaxLagInTheLastClass) {
  // Codes 0 1 1 2 0 1 at x = 0..5; max_lag 1 = lag: only the unit pairs, all
  // in the one class although floor(1 / 1) = 1.
  const std::vector<Point3> p = on_x_axis(6);
  const std::vector<std::uint64_t> c = {0, 1, 1, 2, 0, 1};
  auto r = empirical_transiogram(p, c, 3, 1.0, 1.0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->lags, (std::vector<double>{0.5}));
  // The count takes each pair once, but the matrix tallies it in both directions. The pair 1-1
  // therefore adds two to its own cell, and row 1 holds 2, 2 and 1 out of 5, which gives 0.4, 0.4
  // and 0.2.
  EXPECT_EQ(r->counts, (std::vector<std::uint64_t>{5}));
  // Pairs 0-1, 1-1, 1-2, 2-0, 0-1: tails 3, 5 and 2.
  expect_rows_near(r->probabilities[0], {{0.0, 2.0 / 3, 1.0 / 3}, {0.4, 0.4, 0.2}, {0.5, 0.5, 0.0}});
}

TEST(EmpiricalTransiogram, SkipsCoincidentPointsAndGivesZeroRowsToAbsentCategories) {
  // Points 0 and 1 coincide; code 1 never occurs; code 2 only pairs at d = 3.
  const std::vector<Point3> p = {{0, 0, 0}, {0, 0, 0}, {0, 1, 0}, {0, 0, 3}};
  const std::vector<std::uint64_t> c = {0, 0, 0, 2};
  auto r = empirical_transiogram(p, c, 3, 2.0, 1.0);
  ASSERT_TRUE(r.has_value());
  // Only the pairs 0-2 and 1-2, at distance 1, are used. Had the coincident pair been counted, a
  // class centred on 0.5 would appear as well. Category 2 is out of reach at distance 3, so its
  // row is zero like that of the absent category, not a division by zero.
  EXPECT_EQ(r->lags, (std::vector<double>{1.5}));
  EXPECT_EQ(r->counts, (std::vector<std::uint64_t>{2}));
  expect_rows_near(r->probabilities[0], {{1.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}});
}

TEST(EmpiricalTransiogram, SingleCategoryIsIdentityAtEveryLag) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(0.0, 10.0);
  std::vector<Point3> p(40);
  for (auto& q : p) q = {u(rng), u(rng), u(rng)};
  const std::vector<std::uint64_t> c(p.size(), 0);
  auto r = empirical_transiogram(p, c, 1, 8.0, 0.7);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->lags.empty());
  std::uint64_t total = 0;
  for (std::size_t l = 0; l < r->lags.size(); ++l) {
    EXPECT_EQ(r->probabilities[l], (Rows{{1.0}}));
    total += r->counts[l];
  }
  // Forty points form 780 pairs. The total may be smaller, since the box diagonal is about 17.3
  // and pairs farther apart than 8 are left out.
  EXPECT_LE(total, p.size() * (p.size() - 1) / 2);
}

TEST(EmpiricalTransiogram, NoPairsGivesEmptyLists) {
  // The only pair is 10 apart, past max_lag 5. That is a valid result with nothing in it, not an
  // error.
  const std::vector<Point3> p = {{0, 0, 0}, {10, 0, 0}};
  const std::vector<std::uint64_t> c = {0, 1};
  auto r = empirical_transiogram(p, c, 2, 5.0, 1.0);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->lags.empty());
  EXPECT_TRUE(r->probabilities.empty());
  EXPECT_TRUE(r->counts.empty());
}

TEST(EmpiricalTransiogram, RefusesBadArgumentsInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Point3> p = on_x_axis(3);
  const std::vector<std::uint64_t> c = {0, 5, 7};
  const std::vector<std::uint64_t> short_c = {0, 9};
  // The codes are views of c and short_c, so both vectors must outlive the table.
  struct Case {
    std::span<const std::uint64_t> codes;
    std::uint64_t ncat;
    double max_lag, lag;
    std::string message;
    ErrorKind kind;
  };
  // The first row has every argument wrong and still reports the length mismatch, which is
  // therefore checked first. With 5 categories both labels 5 and 7 are out of range, and the first
  // one met is named. The quotient 1e300 / 1e-300 overflows to infinity and is shown as the
  // largest 64-bit count. With 2^40 categories the number of cells, 2 * 2^80, does not fit in 64
  // bits, so the size check must not let the product wrap to a small number.
  const std::vector<Case> cases = {
      {short_c, 0, -1.0, -1.0, "insufficient data: locations and categories length mismatch",
       ErrorKind::InsufficientData},
      {c, 8, 0.0, 1.0, "invalid parameters: invalid transiogram parameters", ErrorKind::InvalidParameters},
      {c, 8, nan, 1.0, "invalid parameters: invalid transiogram parameters", ErrorKind::InvalidParameters},
      {c, 8, 2.0, -1.0, "invalid parameters: invalid transiogram parameters", ErrorKind::InvalidParameters},
      {c, 0, 2.0, 1.0, "invalid parameters: invalid transiogram parameters", ErrorKind::InvalidParameters},
      {c, 5, 2.0, 1.0, "invalid parameters: category label 5 ≥ n_categories 5", ErrorKind::InvalidParameters},
      {c, 8, 1e300, 1e-300,
       "invalid parameters: too many lag classes or categories: 18446744073709551615 lag classes of 8 x 8 "
       "transitions exceed 4194304; widen lag or number the categories from 0 without gaps",
       ErrorKind::InvalidParameters},
      {c, std::uint64_t{1} << 40, 2.0, 1.0,
       "invalid parameters: too many lag classes or categories: 2 lag classes of 1099511627776 x "
       "1099511627776 transitions exceed 4194304; widen lag or number the categories from 0 without gaps",
       ErrorKind::InvalidParameters},
  };
  for (const Case& k : cases) {
    auto r = empirical_transiogram(p, k.codes, k.ncat, k.max_lag, k.lag);
    ASSERT_FALSE(r.has_value()) << k.message;
    EXPECT_EQ(r.error().message(), k.message);
    EXPECT_EQ(r.error().kind(), k.kind);
  }
}

TEST(EmpiricalTransiogram, SameResultAtOneAndEightThreadsAndRowsSumToOne) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0.0, 100.0);
  std::uniform_int_distribution<std::uint64_t> code(0, 3);
  std::vector<Point3> p(3000);
  std::vector<std::uint64_t> c(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) {
    p[i] = {u(rng), u(rng), u(rng) * 0.2};
    c[i] = code(rng);
  }
  // Code 4 never occurs: its rows stay zero.
  EmpiricalTransiogram one, eight;
  {
    // The inner block destroys this limit before the limit of eight threads is set up.
    parallel::ThreadLimit limit(1);
    one = *empirical_transiogram(p, c, 5, 40.0, 2.5);
  }
  {
    parallel::ThreadLimit limit(8);
    eight = *empirical_transiogram(p, c, 5, 40.0, 2.5);
  }
  EXPECT_EQ(one.lags, eight.lags);
  EXPECT_EQ(one.counts, eight.counts);
  // The probabilities are compared exactly, without a tolerance, so the way work is split between
  // threads must not show even in the last bit.
  EXPECT_EQ(one.probabilities, eight.probabilities);
  // 40 / 2.5 gives 16 classes, and with this many points none of them is empty.
  ASSERT_EQ(one.lags.size(), 16u);
  for (const Rows& m : one.probabilities) {
    for (std::size_t i = 0; i < 4; ++i) {
      double sum = 0.0;
      for (double x : m[i]) sum += x;
      EXPECT_NEAR(sum, 1.0, 1e-12);
    }
    EXPECT_EQ(m[4], std::vector<double>(5, 0.0));
  }
}

}  // namespace
}  // namespace gralven::variogram
