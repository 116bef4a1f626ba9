// Categorical indicator kriging: model checks, global proportions, the
// probability correction, the runs and the summary measures.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gralven/estimation/categorical.h"
#include "gralven/util/json.h"
#include "gralven/util/parallel.h"
#include "test_krige_fixtures.h"

namespace gralven::estimation {
namespace {

namespace json = util::json;
using testing::spherical;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Repeats one spherical variogram the requested number of times and doesn't validate, so tests can
// build models that break the rules. By default all categories share a single variogram.
CategoricalIndicator model(std::uint64_t k, std::size_t variograms = 1, bool simple = false) {
  CategoricalIndicator m;
  m.categories = k;
  m.variograms.assign(variograms, spherical(1.0, 30.0));
  m.simple = simple;
  return m;
}

Search search(std::uint64_t min, std::uint64_t max, double radius) {
  Search s;
  s.min_samples = min;
  s.max_samples = max;
  s.radius = radius;
  return s;
}

// Codes 0..2 on a 6 × 6 grid, in three vertical bands.
std::vector<Sample> banded() {
  std::vector<Sample> out;
  // Integer division makes the bands: x of 0 and 10 gives code 0, 20 and 30 code 1, 40 and 50 code
  // 2. Each code gets 12 samples, so the global proportions are equal thirds.
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) out.push_back(testing::at(10.0 * i, 10.0 * j, 0, i / 2));
  return out;
}

TEST(CategoricalModel, ChecksAndJson) {
  struct Case {
    CategoricalIndicator m;
    std::string message;
  };
  // An empty message marks a model that must pass. One variogram serves any number of categories,
  // otherwise the count must match. The limit of 65536 is itself allowed, and 2^62 must be refused
  // by the check before anything is sized by it.
  const std::vector<Case> cases = {
      {model(0), "need at least one category"},
      {model(3, 2), "need one variogram, or one per category"},
      {model(3, 0), "need one variogram, or one per category"},
      {model(3, 1), ""},
      {model(3, 3), ""},
      {model(1, 1), ""},
      {model(65536, 1), ""},
      {model(std::uint64_t{1} << 62, 1), "need at most 65536 categories"},
  };
  for (const Case& c : cases) {
    auto r = c.m.validate();
    if (c.message.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "invalid parameters: " + c.message);
    }
  }

  const CategoricalIndicator m = model(3, 3, true);
  const std::string text = json::to_text(m);
  // rfind at position 0 is a prefix test, so this fixes the order of the leading fields.
  EXPECT_EQ(text.rfind("{\"categories\":3,\"variograms\":[", 0), 0u) << text;
  EXPECT_NE(text.find("],\"simple\":true}"), std::string::npos);
  EXPECT_EQ(*json::read_text<CategoricalIndicator>(text), m);
  const std::string vario = json::to_text(spherical(1.0, 30.0));
  // The reader also takes a positional array, in the order categories, variograms, simple.
  auto array = json::read_text<CategoricalIndicator>("[2,[" + vario + "],false]");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->categories, 2u);

  // Each entry pairs a text with a fragment the error must contain, so the surrounding wording may
  // change. The two arrays are one element too short and one too long.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"{\"categories\":2,\"simple\":false}", "missing field `variograms`"},
      {"[2,[" + vario + "]]", "struct CategoricalIndicator with 3 elements"},
      {"[2,[" + vario + "],false,1]", "fewer elements in array"},
      {"\"x\"", "struct CategoricalIndicator"},
      {"{\"categories\":-1,\"variograms\":[],\"simple\":false}", "u64"},
  };
  for (const auto& [t, contains] : bad) {
    auto r = json::read_text<CategoricalIndicator>(t);
    ASSERT_FALSE(r) << t;
    EXPECT_NE(r.error().message().find(contains), std::string::npos) << r.error().message();
  }
}

TEST(CategoricalProportions, CodesWeightsAndOrderOfChecks) {
  const CategoricalIndicator m = model(3);
  auto samples_of = [](std::vector<double> codes) {
    std::vector<Sample> s;
    // Samples are spaced along x merely to be distinct; proportions depend on codes and weights.
    for (std::size_t i = 0; i < codes.size(); ++i) s.push_back(testing::at(double(i), 0, 0, codes[i]));
    return s;
  };
  // Counts of 1, 1 and 3 out of 5.
  auto plain = m.proportions(samples_of({0, 2, 2, 1, 2}), std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (std::vector<double>{0.2, 0.2, 0.6}));
  // The weights sum to 4, giving 3/4, 0 and 1/4. Negative zero is accepted as zero.
  const std::vector<double> w = {3.0, -0.0, 1.0};
  auto weighted = m.proportions(samples_of({0, 1, 2}), std::span<const double>(w));
  ASSERT_TRUE(weighted);
  EXPECT_EQ(*weighted, (std::vector<double>{0.75, 0.0, 0.25}));

  struct Case {
    std::vector<double> codes;
    std::optional<std::vector<double>> weights;
    std::string message;
  };
  const std::string codes = "invalid parameters: category codes must be integers in 0..categories";
  const std::string weights = "invalid parameters: weights must be finite, >= 0 and not all 0";
  // Where a case has two faults the message fixes the order: number of weights, then their values,
  // then codes. Code 3 is refused because three categories run from 0 to 2, and even a weight of
  // -1e-300 counts as negative.
  const std::vector<Case> cases = {
      {{2.5}, std::nullopt, codes},
      {{-1.0}, std::nullopt, codes},
      {{kNaN}, std::nullopt, codes},
      {{3.0}, std::nullopt, codes},
      {{kInf}, std::nullopt, codes},
      {{0.0, 0.0}, std::vector<double>{0.0, 0.0}, weights},
      {{0.0, 1.0}, std::vector<double>{1.0, -1e-300}, weights},
      {{0.0, 1.0}, std::vector<double>{1.0, kNaN}, weights},
      {{2.5, 7.0}, std::vector<double>{1.0}, "invalid parameters: need one weight per sample"},
      {{2.5}, std::vector<double>{-1.0}, weights},  // weights before codes
      {{}, std::nullopt, "insufficient data: no samples"},
  };
  for (const Case& c : cases) {
    std::optional<std::span<const double>> wt;
    // The span views the vector held by the case, which outlives the call.
    if (c.weights) wt = *c.weights;
    auto r = m.proportions(samples_of(c.codes), wt);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The model is validated before the samples are counted, so the category error is what comes
  // back.
  auto invalid_model = model(0).proportions(samples_of({0}), std::nullopt);
  ASSERT_FALSE(invalid_model);
  EXPECT_EQ(invalid_model.error().message(), "invalid parameters: need at least one category");
}

TEST(CategoricalCorrection, ClipRescaleOrFallBack) {
  const std::vector<double> props = {0.2, 0.3, 0.5};
  // Clipping gives 0.7, 0.5, 0, which sum to 1.2 and are divided by it. The second result is the
  // total absolute change: about 0.117 + 0.083 + 0.2 = 0.4.
  auto [p, c] = categorical::correct_probabilities(std::vector<double>{0.7, 0.5, -0.2}, props);
  EXPECT_NEAR(p[0], 0.7 / 1.2, 1e-15);
  EXPECT_NEAR(p[1], 0.5 / 1.2, 1e-15);
  EXPECT_EQ(p[2], 0.0);
  EXPECT_NEAR(c, 0.4, 1e-15);

  // Nothing positive is left to rescale, so the global proportions take over. The change is
  // measured against them: 0.3 + 0.3 + 0.8.
  auto [fallback, c2] = categorical::correct_probabilities(std::vector<double>{-0.1, 0.0, -0.3}, props);
  EXPECT_EQ(fallback, props);
  EXPECT_NEAR(c2, 0.3 + 0.3 + 0.8, 1e-15);
  // One NaN discards the whole vector, not just its own entry.
  auto [with_nan, _] = categorical::correct_probabilities(std::vector<double>{0.5, kNaN, 0.5}, props);
  EXPECT_EQ(with_nan, props);
  // An empty estimate also yields the proportions, but counts as no correction.
  auto [empty, c3] = categorical::correct_probabilities({}, props);
  EXPECT_EQ(empty, props);
  EXPECT_EQ(c3, 0.0);
}

TEST(CategoricalPredict, ProbabilitiesDiagnosticsAndDomains) {
  const auto samples = banded();
  const CategoricalIndicator m = model(3);
  // In the middle of band 2, with only band-2 neighbours: certain.
  const std::vector<Point> targets = {{45, 25, 0}, {25, 25, 0}, {1000, 0, 0}};
  // The first target's four nearest samples are sqrt(50), about 7.07, away: outside the first
  // radius of 6 and inside the second of 12. The next ones are about 15.8 away, so all four
  // neighbours have code 2. The last target has no sample in reach.
  const std::vector<Search> passes = {search(2, 4, 6.0), search(1, 8, 12.0)};
  auto r = m.predict(samples, std::nullopt, targets, std::nullopt, passes);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->probabilities.size(), 3u);
  // Probabilities are indexed by category first, then by target.
  EXPECT_NEAR(r->probabilities[2][0], 1.0, 1e-12);
  EXPECT_NEAR(r->probabilities[0][0], 0.0, 1e-12);
  EXPECT_NEAR(r->correction[0], 0.0, 1e-12);
  EXPECT_EQ(r->proportions, (std::vector<double>{1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0}));
  double sum = 0.0;
  for (std::size_t q = 0; q < 3; ++q) sum += r->probabilities[q][1];
  EXPECT_NEAR(sum, 1.0, 1e-12);
  ASSERT_TRUE(r->diagnostics);
  // Passes are numbered from 1 in the diagnostics.
  EXPECT_EQ(r->diagnostics->pass[0], 2.0);  // nothing within 6 in the first pass
  EXPECT_TRUE(std::isnan(r->correction[2]));
  EXPECT_TRUE(std::isnan(r->probabilities[1][2]));
  EXPECT_TRUE(std::isnan(r->diagnostics->pass[2]));
  const auto best = r->most_likely();
  // The code is returned as a double so that NaN can mark a target without an estimate.
  EXPECT_EQ(best[0], 2.0);
  EXPECT_TRUE(std::isnan(best[2]));
  const auto h = r->entropy();
  EXPECT_NEAR(h[0], 0.0, 1e-12);
  EXPECT_TRUE(std::isnan(h[2]));

  // Domains: an absent code stays NaN; a short list is refused.
  const std::vector<std::optional<std::uint32_t>> codes = {std::nullopt, 0u, 0u};
  // Same targets and passes as before, so the NaN at the first target can come from its absent
  // domain code alone.
  auto d = m.predict(samples, std::nullopt, targets, std::span(codes), passes);
  ASSERT_TRUE(d);
  EXPECT_TRUE(std::isnan(d->correction[0]));
  EXPECT_FALSE(std::isnan(d->correction[1]));
  const std::vector<std::optional<std::uint32_t>> short_codes = {0u};
  auto bad = m.predict(samples, std::nullopt, targets, std::span(short_codes), passes);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid parameters: need one domain per target");

  // A clamping high-grade pass is refused before anything else.
  std::vector<Search> clamp = passes;
  clamp[1].high_grade = HighGrade{1.5, 10.0, std::nullopt, HighGradeMode::Clamp};
  // The model has zero categories and would be refused too, which shows that the pass is checked
  // first.
  auto refused = model(0).predict(samples, std::nullopt, targets, std::nullopt, clamp);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid parameters: categorical kriging does not clamp high grades; use mode drop");
  auto refused_cv = m.cross_validate(samples, std::nullopt, clamp, std::nullopt);
  ASSERT_FALSE(refused_cv);
  EXPECT_EQ(refused_cv.error().message(), refused.error().message());
}

TEST(CategoricalPredict, SimpleKrigingAndOneVariogramPerCategory) {
  const auto samples = banded();
  const std::vector<Point> targets = {{20, 20, 0}, {500, 500, 0}};
  // The maximum of 36 admits every sample, and the infinite radius lets the far target have
  // neighbours. Their covariance with it is 0 beyond the range, so simple kriging gives them no
  // weight and only the mean remains.
  const std::vector<Search> passes = {search(1, 36, kInf)};
  // Far from every sample simple kriging returns the global proportions.
  const CategoricalIndicator simple = model(3, 3, true);
  auto r = simple.predict(samples, std::nullopt, targets, std::nullopt, passes);
  ASSERT_TRUE(r);
  for (std::size_t q = 0; q < 3; ++q) EXPECT_NEAR(r->probabilities[q][1], 1.0 / 3.0, 1e-9);
  // Entropy is scaled by the logarithm of the number of categories, so equal thirds give 1.
  EXPECT_NEAR(r->entropy()[1], 1.0, 1e-9);
  // At a sample every variogram reproduces its code.
  for (std::size_t q = 0; q < 3; ++q) EXPECT_NEAR(r->probabilities[q][0], q == 1 ? 1.0 : 0.0, 1e-9);
}

TEST(CategoricalSummary, MostLikelyAndEntropy) {
  CategoricalIndicatorSummary s;
  // One inner list per category, one position per target: a tie, a target without estimate, and a
  // certain one.
  s.probabilities = {{0.4, kNaN, 1.0}, {0.4, kNaN, 0.0}, {0.2, kNaN, 0.0}};
  s.correction = {0.0, kNaN, 0.0};
  const auto best = s.most_likely();
  // 0.4 against 0.4 goes to the lower code.
  EXPECT_EQ(best[0], 0.0);
  EXPECT_TRUE(std::isnan(best[1]));
  EXPECT_EQ(best[2], 0.0);
  const auto h = s.entropy();
  // (0.733 + 0.322) / 1.099 is about 0.96.
  EXPECT_NEAR(h[0], -(0.8 * std::log(0.4) + 0.2 * std::log(0.2)) / std::log(3.0), 1e-15);
  EXPECT_TRUE(std::isnan(h[1]));
  // Zero probabilities must contribute 0. Computing 0 * log(0) directly would give NaN.
  EXPECT_EQ(h[2], 0.0);
  CategoricalIndicatorSummary one;
  one.probabilities = {{1.0, 1.0}};
  one.correction = {0.0, 0.0};
  // With one category the scale log(1) is 0, so dividing by it would give NaN; the result has to
  // be 0.
  EXPECT_EQ(one.entropy(), (std::vector<double>{0.0, 0.0}));
}

TEST(CategoricalCrossValidation, RowsPerSampleAndThreadIndependence) {
  auto samples = banded();
  // This sample has no neighbour within 25, so its row must exist and hold NaN.
  samples.push_back(testing::at(5000, 0, 0, 1));
  const CategoricalIndicator m = model(3);
  const std::vector<Search> passes = {search(2, 8, 25.0)};
  // An absent fold count leaves out one sample at a time.
  auto run = [&](std::size_t threads, std::optional<std::uint64_t> folds) {
    parallel::ThreadLimit limit(threads);
    return m.cross_validate(samples, std::nullopt, passes, folds);
  };
  for (std::optional<std::uint64_t> folds : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{4}}) {
    auto a = run(1, folds);
    auto b = run(8, folds);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->diagnostics);
    ASSERT_EQ(a->correction.size(), samples.size());
    EXPECT_TRUE(std::isnan(a->correction.back()));
    for (std::size_t q = 0; q < 3; ++q) {
      ASSERT_EQ(a->probabilities[q].size(), samples.size());
      for (std::size_t i = 0; i < samples.size(); ++i)
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a->probabilities[q][i]),
                  std::bit_cast<std::uint64_t>(b->probabilities[q][i]));
    }
  }
  // A corner sample of band 0 left out is still estimated as band 0 mostly.
  auto loo = run(8, std::nullopt);
  // The sample at (0, 0) has seven neighbours within 25: five of code 0, and the two at (20, 0)
  // and (20, 10) of code 1.
  EXPECT_EQ(loo->most_likely()[0], 0.0);
}

}  // namespace
}  // namespace gralven::estimation
