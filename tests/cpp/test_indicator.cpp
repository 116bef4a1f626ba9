// The multiple indicator model record, the global distribution, the
// order-relation correction and the completion of a target's distribution.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gralven/estimation/indicator.h"
#include "gralven/util/json.h"
#include "test_krige_fixtures.h"

namespace gralven::estimation {
namespace {

namespace json = util::json;
using indicator::Global;
using indicator::Shape;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Repeats one variogram as often as asked. The count is separate from the thresholds so that a
// test can break the rule linking the two.
MultipleIndicator model(std::vector<double> thresholds, std::size_t variograms = 1) {
  MultipleIndicator m;
  m.thresholds = std::move(thresholds);
  m.variograms.assign(variograms, testing::spherical(1.0, 50.0));
  return m;
}

Global global_of(const MultipleIndicator& m, std::vector<double> values,
                 std::optional<std::vector<double>> weights = std::nullopt) {
  // The span views the `weights` parameter, which lives until this function returns, so it stays
  // valid during make.
  std::optional<std::span<const double>> w;
  if (weights) w = *weights;
  auto g = Global::make(values, w, m.thresholds, m.tails);
  // EXPECT is used because gtest's ASSERT macros cannot return from a function with a return
  // value. The thresholds and tails come from the same model that later reads the result.
  EXPECT_TRUE(g) << g.error().message();
  return *g;
}

// ---- validate ------------------------------------------------------------------------

TEST(IndicatorModel, ValidateReportsTheFirstBrokenRule) {
  struct Case {
    MultipleIndicator m;
    std::string message;  // empty: valid
  };
  // The helpers take the model by value and return the changed copy, so each case starts from a
  // fresh model.
  auto with_tail = [](MultipleIndicator m, UpperTail t) {
    m.upper_tail = t;
    return m;
  };
  auto with_tails = [](MultipleIndicator m, double lo, double hi) {
    m.tails = std::pair{lo, hi};
    return m;
  };
  // Limits to keep in mind: equal thresholds are refused but equal tails are allowed, and an
  // exponent of -0.0 counts as 0. The hyperbolic law uses powers of 1/z and so needs a positive
  // last threshold, whereas the power law works on distances within the class and accepts 0.
  const std::vector<Case> cases = {
      {model({1.0, 2.0}), ""},
      {model({1.0, 2.0, 3.0}, 3), ""},
      {model({}), "need at least one finite threshold"},
      {model({1.0, kNaN}), "need at least one finite threshold"},
      {model({1.0, 1.0}), "thresholds must be strictly increasing"},
      {model({2.0, 1.0}), "thresholds must be strictly increasing"},
      {model({1.0, 2.0, 3.0}, 2), "need one variogram, or one per threshold"},
      {model({1.0}, 0), "need one variogram, or one per threshold"},
      {with_tails(model({1.0}), 2.0, 1.0), "tails must be finite with lower <= upper"},
      {with_tails(model({1.0}), -kInf, 1.0), "tails must be finite with lower <= upper"},
      {with_tails(model({1.0}), 1.0, 1.0), ""},
      {with_tail(model({1.0}), UpperTail::power(0.0)), "the upper tail exponent must be > 0"},
      {with_tail(model({1.0}), UpperTail::power(-0.0)), "the upper tail exponent must be > 0"},
      {with_tail(model({1.0}), UpperTail::power(kInf)), "the upper tail exponent must be > 0"},
      {with_tail(model({1.0}), UpperTail::hyperbolic(kNaN)), "the upper tail exponent must be > 0"},
      {with_tail(model({-1.0, 0.0}), UpperTail::hyperbolic(1.0)),
       "a hyperbolic upper tail needs a last threshold > 0"},
      {with_tail(model({-1.0, 0.0}), UpperTail::power(1.0)), ""},
  };
  for (const Case& c : cases) {
    auto r = c.m.validate();
    if (c.message.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.message;
      EXPECT_EQ(r.error().kind(), EstimError::InvalidParameters);
      EXPECT_EQ(r.error().message(), "invalid parameters: " + c.message);
    }
  }
}

// ---- JSON ------------------------------------------------------------------------------

TEST(IndicatorModel, JsonRoundTripsEveryField) {
  MultipleIndicator m = model({0.5, 1.5, 2.5}, 3);
  m.simple = true;
  m.tails = std::pair{0.0, 10.0};
  m.interpolation = Interpolation::Linear;
  m.upper_tail = UpperTail::hyperbolic(1.5);
  const std::string text = json::to_text(m);
  // Position 1 is right behind the opening brace, so this fixes `thresholds` as the first key.
  EXPECT_EQ(text.find("\"thresholds\""), 1u);
  // Pins the text exactly, key order included: no spaces, whole numbers written with .0, and the
  // tail as an object with its kind as the key.
  EXPECT_NE(text.find("\"tails\":[0.0,10.0],\"interpolation\":\"Linear\","
                      "\"upper_tail\":{\"Hyperbolic\":1.5}}"),
            std::string::npos)
      << text;
  auto back = json::read_text<MultipleIndicator>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);

  const MultipleIndicator plain = model({1.0});
  const std::string plain_text = json::to_text(plain);
  // Unset optional fields are written as null and not left out, so the output has the same keys
  // each time.
  EXPECT_NE(plain_text.find("\"tails\":null"), std::string::npos);
  EXPECT_NE(plain_text.find("\"upper_tail\":null"), std::string::npos);
  EXPECT_EQ(*json::read_text<MultipleIndicator>(plain_text), plain);
}

TEST(IndicatorModel, JsonReadingRules) {
  const std::string vario = json::to_text(testing::spherical(1.0, 50.0));
  // Ends in a comma, so a case only has to append its remaining keys. The thresholds are written
  // as integers and must still be read as doubles.
  const std::string head = "\"thresholds\":[1,2],\"variograms\":[" + vario + "],\"simple\":false,";

  // Optional keys may be missing; unknown keys are ignored.
  auto minimal =
      json::read_text<MultipleIndicator>("{" + head + "\"interpolation\":\"Global\",\"extra\":3}");
  ASSERT_TRUE(minimal) << minimal.error().message();
  EXPECT_FALSE(minimal->tails);
  EXPECT_FALSE(minimal->upper_tail);
  EXPECT_EQ(minimal->thresholds, (std::vector<double>{1.0, 2.0}));

  auto power = json::read_text<MultipleIndicator>(
      "{" + head + "\"interpolation\":\"Linear\",\"upper_tail\":{\"Power\":2}}");
  ASSERT_TRUE(power) << power.error().message();
  EXPECT_EQ(power->upper_tail, UpperTail::power(2.0));

  struct Bad {
    std::string text;
    std::string contains;
  };
  // The messages are matched in part. One bad interpolation is tried three times to check that the
  // error names the bad value and both valid ones. The array forms carry five and seven elements
  // and so miss the required six on either side.
  const std::vector<Bad> bad = {
      {"{" + head + "\"interpolation\":\"Cubic\"}", "unknown variant `Cubic`"},
      {"{" + head + "\"interpolation\":\"Cubic\"}", "`Global`"},
      {"{" + head + "\"interpolation\":\"Cubic\"}", "`Linear`"},
      {"{" + head + "\"interpolation\":\"Global\",\"upper_tail\":{\"Exp\":1}}", "`Hyperbolic`"},
      {"{\"thresholds\":[1],\"simple\":false,\"interpolation\":\"Global\"}",
       "missing field `variograms`"},
      {"{" + head + "\"interpolation\":\"Global\",\"simple\":true}", "duplicate field `simple`"},
      {"[[1],[" + vario + "],false,null,\"Global\"]", "struct MultipleIndicator with 6 elements"},
      {"[[1],[" + vario + "],false,null,\"Global\",null,7]", "fewer elements in array"},
      {"3", "struct MultipleIndicator"},
  };
  for (const Bad& b : bad) {
    auto r = json::read_text<MultipleIndicator>(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_NE(r.error().message().find(b.contains), std::string::npos)
        << r.error().message() << " / " << b.contains;
  }

  // The array form lists the six fields in the order they are written, and optional ones need an
  // explicit null. Leaving out the last one is an error here, though the object form allows it.
  auto array = json::read_text<MultipleIndicator>("[[1],[" + vario + "],true,[0,5],\"Linear\",null]");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_TRUE(array->simple);
  EXPECT_EQ(array->tails, (std::pair{0.0, 5.0}));
}

// ---- the global distribution ------------------------------------------------------------

TEST(IndicatorGlobal, WeightChecks) {
  const std::vector<double> t = {1.0};
  const std::vector<double> values = {0.5, 1.5, 2.5};
  struct Case {
    std::vector<double> values;
    std::optional<std::vector<double>> weights;
    std::string message;
  };
  // The count is checked against the samples before the weights are used. Weights of 0 are allowed
  // one by one, -0.0 included, but their sum must be positive because the weights are divided by
  // it.
  const std::vector<Case> cases = {
      {{}, std::nullopt, "insufficient data: no samples"},
      {values, std::vector<double>{1.0, 2.0}, "invalid parameters: need one weight per sample"},
      {{0.5, 1.5}, std::vector<double>{1.0, -1.0}, "invalid parameters: weights must be finite and >= 0"},
      {{0.5, 1.5}, std::vector<double>{1.0, kNaN}, "invalid parameters: weights must be finite and >= 0"},
      {{0.5, 1.5}, std::vector<double>{1.0, kInf}, "invalid parameters: weights must be finite and >= 0"},
      {{0.5, 1.5}, std::vector<double>{0.0, 0.0}, "invalid parameters: weights must not all be 0"},
      {values, std::vector<double>{1.0, -0.0, 2.0}, ""},
  };
  for (const Case& c : cases) {
    std::optional<std::span<const double>> w;
    // The span views the vector inside the case, which outlives the call.
    if (c.weights) w = *c.weights;
    auto g = Global::make(c.values, w, t, std::nullopt);
    if (c.message.empty()) {
      EXPECT_TRUE(g);
    } else {
      ASSERT_FALSE(g);
      EXPECT_EQ(g.error().message(), c.message);
    }
  }
}

TEST(IndicatorGlobal, SortsAccumulatesAndBounds) {
  MultipleIndicator m = model({1.0, 2.0});
  // Weighted: value 3 carries half of the weight.
  const Global g = global_of(m, {3.0, 0.5, 2.0, 1.5}, std::vector<double>{4.0, 1.0, 1.0, 2.0});
  // The weights have to be sorted along with their values. Their sum is 8, so 0.5, 1.5, 2 and 3
  // carry 1/8, 2/8, 1/8 and 4/8.
  EXPECT_EQ(std::vector<double>(g.sorted().begin(), g.sorted().end()),
            (std::vector<double>{0.5, 1.5, 2.0, 3.0}));
  // The cumulative arrays have a leading 0 and thus one entry more than there are samples. The sum
  // over samples i to j - 1 is then entry j minus entry i.
  const std::vector<double> C = {0.0, 0.125, 0.375, 0.5, 1.0};
  for (std::size_t i = 0; i < C.size(); ++i) EXPECT_DOUBLE_EQ(g.cum_weight()[i], C[i]);
  EXPECT_DOUBLE_EQ(g.cum_value()[4], 0.5 * 0.125 + 1.5 * 0.25 + 2.0 * 0.125 + 3.0 * 0.5);
  EXPECT_DOUBLE_EQ(g.cum_square()[2], 0.25 * 0.125 + 2.25 * 0.25);
  // A value equal to a threshold counts at or below it.
  EXPECT_DOUBLE_EQ(g.cdf()[0], 0.125);
  EXPECT_DOUBLE_EQ(g.cdf()[1], 0.5);
  using R = std::pair<std::uint64_t, std::uint64_t>;
  // Ranges are half-open indices into the sorted samples, one more than there are thresholds. The
  // sample 2.0 equals the second threshold and so belongs to the middle class {1, 3}.
  EXPECT_EQ(std::vector<R>(g.class_ranges().begin(), g.class_ranges().end()),
            (std::vector<R>{{0, 1}, {1, 3}, {3, 4}}));
  EXPECT_EQ(g.lower(), 0.5);
  EXPECT_EQ(g.upper(), 3.0);

  // Bounds widen to the tails and the thresholds.
  m.tails = std::pair{-1.0, 2.5};
  // Samples reach from 1.5 to 1.7 and thresholds from 1 to 2, so the tails at -1 and 2.5 are the
  // outermost values on both sides.
  const Global wide = global_of(m, {1.5, 1.7});
  EXPECT_EQ(wide.lower(), -1.0);
  EXPECT_EQ(wide.upper(), 2.5);
  m.tails.reset();
  const Global above = global_of(m, {1.5, 1.7});
  // Without tails the bounds are the wider of samples and thresholds: min(1.5, 1) = 1 and max(1.7,
  // 2) = 2.
  EXPECT_EQ(above.lower(), 1.0);  // every sample above t_1: the first class is a point mass
  EXPECT_EQ(above.upper(), 2.0);
}

// ---- order relations ------------------------------------------------------------------

TEST(IndicatorOrderRelations, AverageOfUpwardAndDownwardCorrections) {
  struct Case {
    std::vector<double> raw;
    std::vector<double> corrected;
    double correction;
  };
  // First case: the running maximum from the left is 0.2, 0.2, 0.5 and the running minimum from
  // the right 0.1, 0.1, 0.5, averaging to 0.15, 0.15, 0.5. The correction is the sum of absolute
  // changes, 0.05 + 0.05. In the second case values are clamped to [0, 1], which changes them by
  // 0.1 and 0.2.
  const std::vector<Case> cases = {
      {{0.2, 0.1, 0.5}, {0.15, 0.15, 0.5}, 0.1},
      {{-0.1, 0.4, 1.2}, {0.0, 0.4, 1.0}, 0.3},
      {{0.1, 0.3, 0.3, 0.9}, {0.1, 0.3, 0.3, 0.9}, 0.0},
      // Upward [0.6, 0.6, 0.6], downward [0.2, 0.2, 0.6].
      {{0.6, 0.2, 0.6}, {0.4, 0.4, 0.6}, 0.4},
      {{}, {}, 0.0},
  };
  for (const Case& c : cases) {
    auto [corrected, correction] = indicator::correct_order_relations(c.raw);
    ASSERT_EQ(corrected.size(), c.corrected.size());
    for (std::size_t k = 0; k < corrected.size(); ++k) EXPECT_NEAR(corrected[k], c.corrected[k], 1e-15);
    EXPECT_NEAR(correction, c.correction, 1e-15);
  }
  // The running maximum and minimum pass over a NaN, which then takes the
  // average of the two passes.
  auto [with_nan, _] = indicator::correct_order_relations(std::vector<double>{0.3, kNaN, 0.2});
  // The maximum pass gives 0.3 and the minimum pass 0.2 at all three places, so 0.25 results even
  // for the entry that was NaN.
  EXPECT_DOUBLE_EQ(with_nan[0], 0.25);
  EXPECT_DOUBLE_EQ(with_nan[1], 0.25);
  EXPECT_DOUBLE_EQ(with_nan[2], 0.25);
}

TEST(IndicatorOrderRelations, ConditionalCountsViolations) {
  const MultipleIndicator m = model({1.0, 2.0, 3.0});
  const Global g = global_of(m, {0.5, 1.5, 2.5, 3.5});
  // The count is of entries changed, not of badly ordered pairs: 0.2, 0.1 is one wrong pair but
  // moves two entries. A NaN counts as changed, and its valid neighbours here do not.
  const std::vector<std::pair<std::vector<double>, std::uint64_t>> cases = {
      {{0.2, 0.1, 0.5}, 2}, {{-0.1, 0.4, 1.2}, 2}, {{0.25, 0.5, 0.75}, 0}, {{0.25, kNaN, 0.75}, 1}};
  for (const auto& [raw, violations] : cases) {
    const Conditional c = m.conditional(g, raw, {}, {});
    EXPECT_EQ(c.n_order_violations, violations);
  }
  const Conditional c = m.conditional(g, std::vector<double>{0.2, 0.1, 0.5}, {}, {});
  EXPECT_NEAR(c.correction, 0.1, 1e-15);
  EXPECT_NEAR(c.cdf[0], 0.15, 1e-15);
  // Exact, since an entry on which both passes agree must come through unaltered.
  EXPECT_EQ(c.cdf[2], 0.5);
}

// ---- class laws ------------------------------------------------------------------------

TEST(IndicatorShape, ParametricLawsAgainstHandIntegrals) {
  // The parametric laws depend on their bounds and exponent; the global distribution is passed
  // because the call is shared with the data law.
  const MultipleIndicator m = model({1.0});
  const Global g = global_of(m, {1.0});
  // Power 2 on [1, 3]: F = ((z − 1)/2)², density (z − 1)/2.
  const Shape p = Shape::power(2.0);
  // above returns the integral of z to the given order over the part beyond the cutoff: order 0 is
  // probability, 1 the mean part, 2 the square part. A cutoff of minus infinity takes the whole
  // class.
  EXPECT_NEAR(p.above(g, 0, 1.0, 3.0, -kInf), 1.0, 1e-15);
  // With z = 1 + 2u and density 2u on [0, 1], the mean of u is 2/3 and that of u² is 1/2. These
  // are the terms in this line and the next.
  EXPECT_NEAR(p.above(g, 1, 1.0, 3.0, -kInf), 1.0 + 2.0 * 2.0 / 3.0, 1e-14);
  EXPECT_NEAR(p.above(g, 2, 1.0, 3.0, -kInf), 1.0 + 2.0 * 2.0 * 2.0 / 3.0 + 4.0 * 0.5, 1e-14);
  EXPECT_NEAR(p.above(g, 0, 1.0, 3.0, 2.0), 0.75, 1e-15);
  EXPECT_NEAR(p.above(g, 0, 1.0, 3.0, 5.0), 0.0, 1e-15);
  // The inverse of F: 1 + 2·√0.25 = 2.
  EXPECT_NEAR(p.quantile(g, 1.0, 3.0, 0.25), 2.0, 1e-15);
  // ∫_2^3 z (z − 1)/2 dz.
  EXPECT_NEAR(p.upper_integral(g, 1.0, 3.0, 0.25), 23.0 / 12.0, 1e-14);

  // Hyperbolic 1 on [1, 4]: F = (4/3)(1 − 1/z); the moment of order 1 takes
  // the logarithmic form.
  const Shape h = Shape::hyperbolic(1.0);
  EXPECT_NEAR(h.above(g, 0, 1.0, 4.0, -kInf), 1.0, 1e-15);
  EXPECT_NEAR(h.above(g, 1, 1.0, 4.0, -kInf), 4.0 / 3.0 * std::log(4.0), 1e-14);
  EXPECT_NEAR(h.above(g, 1, 1.0, 4.0, 2.0), 4.0 / 3.0 * std::log(2.0), 1e-14);
  EXPECT_NEAR(h.above(g, 0, 1.0, 4.0, 2.0), 1.0 / 3.0, 1e-15);
  // The factor z² cancels the density's 1/z², leaving 4/3 times the class width of 3.
  EXPECT_NEAR(h.above(g, 2, 1.0, 4.0, -kInf), 4.0 / 3.0 * 3.0, 1e-14);
  // F(2) = 4/3 · (1 - 1/2) = 2/3, so the quantile must lead back to 2.
  EXPECT_NEAR(h.quantile(g, 1.0, 4.0, 2.0 / 3.0), 2.0, 1e-14);
  EXPECT_NEAR(h.quantile(g, 1.0, 4.0, 1.0), 4.0, 1e-14);
  // Hyperbolic 2 on [1, 2]: density (8/3)/z³, mean (8/3)(1 − 1/2) = 4/3.
  EXPECT_NEAR(Shape::hyperbolic(2.0).above(g, 1, 1.0, 2.0, kNaN), 4.0 / 3.0, 1e-14);

  // A class without width is a point mass at its lower bound.
  for (const Shape& s : {p, h}) {
    // Without a special case the laws would divide by a width of 0. Above means strictly above: a
    // cutoff of 1 counts the mass at 2, while a cutoff of 2 does not.
    EXPECT_EQ(s.above(g, 1, 2.0, 2.0, 1.0), 2.0);
    EXPECT_EQ(s.above(g, 1, 2.0, 2.0, 2.0), 0.0);
    EXPECT_EQ(s.quantile(g, 2.0, 2.0, 0.7), 2.0);
    // The quantile is 2 for any probability, so integrating it from 0.25 to 1 gives 2 · 0.75.
    EXPECT_NEAR(s.upper_integral(g, 2.0, 2.0, 0.25), 1.5, 1e-15);
  }
}

TEST(IndicatorShape, DataClassFollowsTheDeclusteredSamples) {
  const MultipleIndicator m = model({10.0});
  const Global g = global_of(m, {4.0, 1.0, 3.0, 2.0});
  const Shape d = Shape::data(0, 4);
  // The class bounds 0 and 10 have no effect here: a data class places its mass on the samples,
  // each with 1/4.
  EXPECT_DOUBLE_EQ(d.above(g, 1, 0.0, 10.0, -kInf), 2.5);
  // The sample equal to the cutoff is left out, so 3 and 4 remain, two of four.
  EXPECT_DOUBLE_EQ(d.above(g, 0, 0.0, 10.0, 2.0), 0.5);
  EXPECT_DOUBLE_EQ(d.above(g, 1, 0.0, 10.0, 2.5), (3.0 + 4.0) / 4.0);
  EXPECT_DOUBLE_EQ(d.above(g, 2, 0.0, 10.0, 3.0), 16.0 / 4.0);
  // The quantile is a step function returning sample values.
  const std::vector<std::pair<double, double>> q = {{0.0, 1.0}, {0.25, 1.0}, {0.3, 2.0}, {0.5, 2.0},
                                                    {0.51, 3.0}, {1.0, 4.0}};
  // Each step includes its right end: 0.25 still returns the first sample, and anything above it
  // the second.
  for (const auto& [u, v] : q) EXPECT_EQ(d.quantile(g, 0.0, 10.0, u), v) << u;
  EXPECT_DOUBLE_EQ(d.upper_integral(g, 0.0, 10.0, 0.5), 1.75);
  // 0.375 lies halfway through the step of sample 2, which spans 0.25 to 0.5. The 0.125 left of it
  // counts at value 2, and samples 3 and 4 add 7/4.
  EXPECT_DOUBLE_EQ(d.upper_integral(g, 0.0, 10.0, 0.375), 0.125 * 2.0 + 1.75);
  EXPECT_DOUBLE_EQ(d.upper_integral(g, 0.0, 10.0, 0.0), 2.5);
  EXPECT_EQ(d.upper_integral(g, 0.0, 10.0, 1.0), 0.0);
  // A sub-range of the sorted values.
  const Shape mid = Shape::data(1, 3);
  // Weights are rescaled within the range, so the sorted samples 2 and 3 get 1/2 each and their
  // mean is 2.5.
  EXPECT_DOUBLE_EQ(mid.above(g, 1, 0.0, 10.0, -kInf), 2.5);
  EXPECT_EQ(mid.quantile(g, 0.0, 10.0, 1.0), 3.0);
}

// ---- conditional distributions -------------------------------------------------------------

TEST(IndicatorConditional, LinearClassesAgainstHandComputation) {
  // Bounds 0 and 3 and thresholds 1 and 2 give three uniform classes of width 1, with masses 0.25,
  // 0.5 and 0.25 from the cdf passed below.
  MultipleIndicator m = model({1.0, 2.0});
  m.interpolation = Interpolation::Linear;
  const Global g = global_of(m, {0.0, 1.5, 3.0});
  const std::vector<double> cutoffs = {0.5, 2.5, 3.0};
  const std::vector<double> levels = {0.0, 0.1, 0.5, 1.0};
  const Conditional c = m.conditional(g, std::vector<double>{0.25, 0.75}, cutoffs, levels);
  EXPECT_EQ(c.correction, 0.0);
  EXPECT_DOUBLE_EQ(c.mean, 1.5);
  // E[Z²] of the uniform mixture: (0.25·1 + 0.5·7 + 0.25·19) / 3.
  EXPECT_NEAR(c.variance, 8.5 / 3.0 - 2.25, 1e-14);
  // The cutoff 0.5 halves the first class: 0.125 + 0.5 + 0.25 = 0.875.
  EXPECT_DOUBLE_EQ(c.probability_above[0], 0.875);
  EXPECT_NEAR(c.mean_above[0], (0.125 * 0.75 + 0.5 * 1.5 + 0.25 * 2.5) / 0.875, 1e-14);
  EXPECT_DOUBLE_EQ(c.probability_above[1], 0.125);
  EXPECT_DOUBLE_EQ(c.mean_above[1], 2.75);
  EXPECT_EQ(c.probability_above[2], 0.0);  // at the upper bound: no mass above
  // With no mass above, the conditional mean is undefined and must be NaN, not 0.
  EXPECT_TRUE(std::isnan(c.mean_above[2]));
  EXPECT_DOUBLE_EQ(c.quantile_values[0], 0.0);
  // The probability 0.1 is 0.1/0.25 = 0.4 of the way through the first class, which runs from 0 to
  // 1.
  EXPECT_DOUBLE_EQ(c.quantile_values[1], 0.4);
  EXPECT_DOUBLE_EQ(c.quantile_values[2], 1.5);
  EXPECT_DOUBLE_EQ(c.quantile_values[3], 3.0);
}

TEST(IndicatorConditional, GlobalClassesReproduceTheDataAtTheGlobalCdf) {
  const MultipleIndicator m = model({1.0, 2.0});
  const std::vector<double> values = {0.5, 1.2, 1.8, 2.5, 4.0};
  const Global g = global_of(m, values);
  // Feeding the global cdf back in, here 0.2 and 0.6, gives each sample its own weight again. Mean
  // and variance must then equal those of the plain data, with division by 5 and not 4.
  const std::vector<double> raw(g.cdf().begin(), g.cdf().end());
  const Conditional c = m.conditional(g, raw, std::vector<double>{1.5}, std::vector<double>{0.5, 1.0});
  double mean = 0.0, square = 0.0;
  for (double v : values) mean += v / 5.0;
  for (double v : values) square += (v - mean) * (v - mean) / 5.0;
  EXPECT_NEAR(c.mean, mean, 1e-14);
  EXPECT_NEAR(c.variance, square, 1e-13);
  EXPECT_NEAR(c.probability_above[0], 0.6, 1e-15);
  EXPECT_NEAR(c.mean_above[0], (1.8 + 2.5 + 4.0) / 3.0, 1e-14);
  // 0.5 lies 0.3 into the second class of mass 0.4. That is 0.75 of the way, past the half held by
  // 1.2, so the sample 1.8 is returned.
  EXPECT_EQ(c.quantile_values[0], 1.8);
  EXPECT_EQ(c.quantile_values[1], 4.0);  // never beyond the upper bound
}

TEST(IndicatorConditional, ClassShapes) {
  MultipleIndicator m = model({1.0, 2.0, 3.0});
  const Global g = global_of(m, {0.5, 2.5, 4.0});
  // Class masses are differences of the cdf, closed by 0 and 1: 0.3, 0, 0.4 and 0.3.
  const std::vector<double> cdf = {0.3, 0.3, 0.7};
  auto cls = m.classes(g, cdf);
  ASSERT_EQ(cls.size(), 4u);
  EXPECT_EQ(cls[0].shape, Shape::data(0, 1));
  EXPECT_EQ(cls[1].shape, Shape::power(1.0));  // no sample between 1 and 2: uniform
  EXPECT_EQ(cls[2].shape, Shape::data(1, 2));
  EXPECT_EQ(cls[3].shape, Shape::data(2, 3));
  EXPECT_EQ(cls[0].lo, 0.5);
  EXPECT_EQ(cls[3].hi, 4.0);
  EXPECT_DOUBLE_EQ(cls[1].mass, 0.0);
  EXPECT_DOUBLE_EQ(cls[3].mass, 0.3);

  m.upper_tail = UpperTail::hyperbolic(1.0);
  // The upper tail replaces the law of the last class alone, and it does so under either
  // interpolation.
  EXPECT_EQ(m.classes(g, cdf)[3].shape, Shape::hyperbolic(1.0));
  m.interpolation = Interpolation::Linear;
  cls = m.classes(g, cdf);
  EXPECT_EQ(cls[0].shape, Shape::power(1.0));
  EXPECT_EQ(cls[3].shape, Shape::hyperbolic(1.0));

  // The hyperbolic tail (ω = 1) enters the mean in its logarithmic form.
  const Conditional c = m.conditional(g, cdf, {}, {});
  // Uniform classes add their midpoints, 0.75 for [0.5, 1] and 2.5 for [2, 3]. The tail on [3, 4]
  // has the mean 3/(1 - 3/4) · ln(4/3) ≈ 3.452.
  const double expected = 0.3 * 0.75 + 0.4 * 2.5 + 0.3 * (3.0 / (1.0 - 3.0 / 4.0)) * std::log(4.0 / 3.0);
  EXPECT_NEAR(c.mean, expected, 1e-14);
}

TEST(IndicatorConditional, PointMassBelowTheFirstThreshold) {
  const MultipleIndicator m = model({1.0, 2.0});
  const Global g = global_of(m, {1.5, 1.7, 2.5});
  // Mass 0.2 sits at t_1 = lower: a point mass.
  const Conditional c =
      m.conditional(g, std::vector<double>{0.2, 0.6}, std::vector<double>{0.5, 1.0},
                    std::vector<double>{0.1});
  EXPECT_EQ(c.quantile_values[0], 1.0);
  EXPECT_NEAR(c.probability_above[0], 1.0, 1e-15);
  // The point mass of 0.2 sits exactly at the cutoff 1 and is not above it, which leaves 0.8.
  EXPECT_NEAR(c.probability_above[1], 0.8, 1e-15);
}

TEST(IndicatorConditional, NoMassAnywhereGivesTheUpperBound) {
  const MultipleIndicator m = model({1.0});
  const Global g = global_of(m, {0.0, 2.0});
  // The only cdf entry is NaN, so neither correction pass has a number to put in its place and no
  // class gets usable mass. The quantile search must still end at a defined value.
  const Conditional c = m.conditional(g, std::vector<double>{kNaN}, {}, std::vector<double>{0.5});
  EXPECT_EQ(c.quantile_values[0], 2.0);
}

// ---- band means ----------------------------------------------------------------------------

TEST(IndicatorBands, EqualProbabilityBandsOfAUniformLaw) {
  MultipleIndicator m = model({1.0, 2.0});
  m.interpolation = Interpolation::Linear;
  const Global g = global_of(m, {0.0, 3.0});
  // One third in each class of width 1 makes the law uniform on [0, 3], so the mean of a band is
  // its midpoint.
  const std::vector<double> raw = {1.0 / 3.0, 2.0 / 3.0};
  const auto three = m.band_means(g, raw, 3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_NEAR(three[0], 0.5, 1e-14);
  EXPECT_NEAR(three[1], 1.5, 1e-14);
  EXPECT_NEAR(three[2], 2.5, 1e-14);
  // Six bands split each class in two, so band edges fall inside classes and not just on the
  // thresholds.
  const auto six = m.band_means(g, raw, 6);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(six[i], 0.25 + 0.5 * static_cast<double>(i), 1e-14);
  EXPECT_NEAR(m.band_means(g, raw, 1)[0], 1.5, 1e-14);
  EXPECT_TRUE(m.band_means(g, raw, 0).empty());

  // The grades shrink towards the panel mean by √f.
  const std::vector<std::pair<double, std::vector<double>>> shrink = {
      {1.0, {0.5, 1.5, 2.5}}, {0.0, {1.5, 1.5, 1.5}}, {0.25, {1.0, 1.5, 2.0}}};
  for (const auto& [f, expected] : shrink) {
    // With f = 0.25 the deviation from 1.5 is halved, so 0.5 becomes 1.5 - 0.5 · 1 = 1. f = 0
    // leaves the mean in every band, and f = 1 changes nothing.
    const auto grades = m.panel_grades(g, raw, 3, f);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(grades[i], expected[i], 1e-14) << f;
  }
  EXPECT_NEAR(m.panel_grades(g, raw, 1, 0.3)[0], 1.5, 1e-14);
}

TEST(IndicatorBands, DataBandsAverageToTheMean) {
  const MultipleIndicator m = model({2.0, 5.0});
  const std::vector<double> values = {0.3, 1.1, 1.9, 2.2, 3.4, 4.8, 6.0, 9.5};
  const Global g = global_of(m, values);
  // Classes end at 0.3 and 0.8 while five bands end at multiples of 0.2, so the bands from 0.2 to
  // 0.4 and from 0.6 to 0.8 test an edge crossed and an edge met.
  const std::vector<double> raw = {0.3, 0.8};
  const Conditional c = m.conditional(g, raw, {}, {});
  const auto b = m.band_means(g, raw, 5);
  double sum = 0.0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    sum += b[i];
    if (i > 0) {
      EXPECT_LE(b[i - 1], b[i]);
    }
  }
  // The bands are equally probable, so their plain average is the overall mean. Mass lost or
  // counted twice at a class edge would break this.
  EXPECT_NEAR(sum / 5.0, c.mean, 1e-12);
}

}  // namespace
}  // namespace gralven::estimation
