// The loader checks of saved estimators: each rule refuses what fit or the
// constructor refuses, with their message, and lets through what they take.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "gralven/estimation/saved.h"
#include "test_krige_fixtures.h"

namespace gralven::estimation {
namespace {

using testing::at;
using testing::spherical;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The message of a refusal, or "" when the check passes.
std::string outcome(const EstimResult<void>& r) { return r ? "" : r.error().detail(); }

// The code also goes in as the first argument of at, so the two samples of the last case differ in
// more than their domain.
Sample named(std::uint32_t domain) {
  Sample s = at(domain, 1, 2, 1.0);
  s.domain = domain;
  return s;
}

TEST(SavedSamples, RulesAndMessages) {
  // Edits the second of two samples and leaves the first as built, so a check that looked at the
  // first sample alone would miss the broken rule.
  auto with = [](auto edit) {
    std::vector<Sample> s = {at(0, 0, 0, 1.0), at(1, 2, 3, 2.0)};
    edit(s[1]);
    return s;
  };
  const SampleRules plain{.owner = "Model"};
  const SampleRules no_holes{.owner = "Model", .holes = false};
  // Here the values are codes that the model judges itself, so a NaN value passes. Coordinates
  // must still be finite under these rules.
  const SampleRules codes{.owner = "Model", .finite_values = false, .takes_domains = true};
  SampleRules two_domains = codes;
  // Two fitted domains allow the codes 0 and 1; code 2 is the first one refused. Without this
  // count even code 0 is refused, with a message of its own.
  two_domains.domains = 2;
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    SampleRules rules;
    std::string message;
  };
  // An empty message means that the samples pass. Once the domain count is set, a sample without a
  // domain is refused just like one with a code past the count, so samples must all carry a code
  // or the check fails.
  const std::vector<Case> cases = {
      {"clean", with([](Sample&) {}), plain, ""},
      {"nan coordinate", with([](Sample& s) { s.y = kNaN; }), plain, "coordinates must be finite"},
      {"infinite coordinate", with([](Sample& s) { s.z = INFINITY; }), codes,
       "coordinates must be finite"},
      {"nan value", with([](Sample& s) { s.value = kNaN; }), plain,
       "values must be finite; drop missing values first"},
      {"nan code left to the model", with([](Sample& s) { s.value = kNaN; }), codes, ""},
      {"error variance", with([](Sample& s) { s.error_variance = 0.5; }), plain,
       "Model takes no error_variance"},
      {"hole kept", with([](Sample& s) { s.hole = 3; }), plain, ""},
      {"hole refused", with([](Sample& s) { s.hole = 3; }), no_holes,
       "Model samples carry no hole ids"},
      {"domain refused", with([](Sample& s) { s.domain = 0; }), plain,
       "Model does not take domains"},
      {"domain without fitted labels", with([](Sample& s) { s.domain = 0; }), codes,
       "sample domain codes need domains"},
      {"domain past the labels", with([](Sample& s) { s.domain = 2; }), two_domains,
       "sample domain codes must name a domain"},
      {"one sample without a domain", with([](Sample& s) { s.domain = 1; }), two_domains,
       "sample domain codes must name a domain"},
      {"every domain named", {named(0), named(1)}, two_domains, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(check_saved_samples(c.samples, c.rules)), c.message) << c.name;
}

TEST(SavedWeights, RulesAndMessages) {
  struct Case {
    std::size_t n;
    std::vector<double> weights;
    std::string message;
  };
  // A single zero weight is fine as long as another is positive; a negative one is refused even
  // beside a positive one. The refusals of NaN and infinity share one message.
  const std::vector<Case> cases = {
      {2, {1.0, 0.0}, ""},
      {3, {1.0, 2.0}, "weights: expected 3 values, got 2"},
      {2, {1.0, kNaN}, "weights must be finite; drop missing values first"},
      {2, {1.0, INFINITY}, "weights must be finite; drop missing values first"},
      {2, {1.0, -0.5}, "weights must be >= 0 and not all 0"},
      {2, {0.0, 0.0}, "weights must be >= 0 and not all 0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(check_saved_weights(c.n, c.weights)), c.message) << c.message;
}

// The two searches differ in their calibration alone, and the calibrated one stands second, so the
// check has to go past the first pass. The name given as the last argument opens the message.
TEST(SavedPasses, CalibrationRefusedByName) {
  Search plain;
  plain.min_samples = 1;
  plain.max_samples = 8;
  plain.radius = 10.0;
  Search calibrated = plain;
  calibrated.calibration = Calibration::slope(0.9);
  EXPECT_EQ(outcome(check_uncalibrated(std::vector<Search>{plain, plain}, "MIK")), "");
  EXPECT_EQ(outcome(check_uncalibrated(std::vector<Search>{plain, calibrated}, "MIK")),
            "MIK does not take target_slope or target_efficiency; they calibrate the ordinary, "
            "simple, indicator, universal, external-drift and block kriging estimators");
}

TEST(SavedVariables, IndicesCheckedBeforeCountAndRange) {
  struct Case {
    std::vector<double> raw;
    std::size_t n;
    std::string message;
  };
  // The first case breaks two rules, three values for n = 2 and a fraction, and the fraction is
  // reported. 4294967295 is whole but is the largest 32-bit value, and it is refused as an index.
  // With a range of 3, the index 3 is one too far.
  const std::vector<Case> cases = {
      {{0.0, 1.0, 2.5}, 2, "2.5 is not an index"},
      {{-1.0}, 1, "-1 is not an index"},
      {{kNaN}, 1, "NaN is not an index"},
      {{4294967295.0}, 1, "4294967295 is not an index"},
      {{0.0, 1.0}, 3, "variable: expected 3 values, got 2"},
      {{0.0, 3.0, 1.0}, 3, "variable index out of range"},
  };
  for (const Case& c : cases) {
    auto r = check_saved_variables(c.raw, c.n, 3);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().detail(), c.message);
  }
  // The indices arrive as doubles and come back as integers in the same order, here with both ends
  // of the range 0 to 2.
  auto ok = check_saved_variables(std::vector<double>{2.0, 0.0, 1.0}, 3, 3);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::uint64_t>{2, 0, 1}));
}

// Three categories go with a single variogram, but not with two. The number of scheme names is
// compared only when one is given; std::nullopt skips that rule.
TEST(SavedCategories, AgreeWithSchemeOrVariograms) {
  CategoricalIndicator m;
  m.categories = 3;
  m.variograms.assign(1, spherical(1.0, 30.0));
  EXPECT_EQ(outcome(check_categories(m, std::nullopt)), "");
  EXPECT_EQ(outcome(check_categories(m, 3)), "");
  EXPECT_EQ(outcome(check_categories(m, 2)),
            "model categories must equal the number of scheme names");
  m.variograms.assign(2, spherical(1.0, 30.0));
  EXPECT_EQ(outcome(check_categories(m, std::nullopt)),
            "model categories must equal the number of variograms");
}

}  // namespace
}  // namespace gralven::estimation
