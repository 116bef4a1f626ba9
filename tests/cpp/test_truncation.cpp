// Truncation rules and facies hierarchies: slices, rules from proportions,
// classification with local proportions, facies intervals, validation and
// the JSON form.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gralven/simulation/truncation.h"
#include "gralven/transforms/normal.h"

namespace gralven::simulation::pgs {
namespace {

// Stands for the open ends of a rule's intervals. The tests compare these ends with exact
// equality, so a merely very large threshold would not pass.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using transforms::probit;
using Bounds = std::vector<std::pair<double, double>>;

// The order of children sets the order of slices: facies 4 takes the lower part of field 0, and
// field 1 then divides what lies above it. Inner sizes are therefore shares of the summed
// proportions of facies 0 to 3, not of the whole.
Hierarchy nested() {
  // Field 0 cut into facies 4 and a split of field 1 into facies 0 .. 3.
  std::vector<Hierarchy> inner;
  for (std::size_t c = 0; c < 4; ++c) inner.push_back(Hierarchy::leaf(c));
  return Hierarchy::split(0, {Hierarchy::leaf(4), Hierarchy::split(1, std::move(inner))});
}

// Cuts are running sums of the sizes: 0.2, then 0.2 + 0.3 = 0.5, then 1. Inner cuts may differ by
// rounding, but the first and last ends must equal the given interval exactly.
TEST(Truncation, SlicesBySizeOrEqually) {
  const std::vector<Hierarchy> leaves{Hierarchy::leaf(0), Hierarchy::leaf(1), Hierarchy::leaf(2)};
  auto s = slices(leaves, std::vector<double>{0.2, 0.3, 0.5}, 0.0, 1.0);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].first, 0.0);
  EXPECT_DOUBLE_EQ(s[0].second, 0.2);
  EXPECT_DOUBLE_EQ(s[1].second, 0.5);
  EXPECT_EQ(s[2].second, 1.0);
  // With no mass to share out, the interval is divided evenly instead of by 0 / 0: 0.6 over three
  // leaves gives cuts at 0.2, 0.4 and 0.6.
  auto equal = slices(leaves, std::vector<double>{0.0, 0.0, 0.0}, 0.0, 0.6);
  EXPECT_DOUBLE_EQ(equal[0].second, 0.2);
  EXPECT_DOUBLE_EQ(equal[1].second, 0.4);
  EXPECT_EQ(equal[2].second, 0.6);
  EXPECT_TRUE(slices({}, std::vector<double>{}, 0.0, 1.0).empty());
  // A code past the proportions weighs nothing.
  EXPECT_EQ(Hierarchy::leaf(7).mass(std::vector<double>{0.5}), 0.0);
}

TEST(Truncation, RuleOfAnOrderedHierarchy) {
  // The cumulative proportions 0.2 and 0.5 become thresholds through probit, about -0.84 and 0.
  // The outer ends map to the infinities.
  const TruncationRule r = ordered(3).rule(std::vector<double>{0.2, 0.3, 0.5});
  ASSERT_EQ(r.regions.size(), 3u);
  EXPECT_EQ(r.fields(), 1u);
  EXPECT_EQ(r.regions[0].bounds, (Bounds{{-kInf, probit(0.2)}}));
  EXPECT_DOUBLE_EQ(r.regions[1].bounds[0].second, probit(0.5));
  EXPECT_EQ(r.regions[2].bounds[0].second, kInf);
  // Unnormalized proportions give the same thresholds to rounding.
  const TruncationRule scaled = ordered(3).rule(std::vector<double>{2.0, 3.0, 5.0});
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(scaled.regions[i].facies, i);
  // Stops before the third region, whose upper end is infinite in both rules and has no usable
  // difference.
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_NEAR(scaled.regions[i].bounds[0].second, r.regions[i].bounds[0].second, 1e-12);
  // A facies of zero proportion keeps an empty interval.
  const TruncationRule zero = ordered(3).rule(std::vector<double>{0.5, 0.0, 0.5});
  // The cumulative sum stays at 0.5 across facies 1, so both of its ends are probit(0.5). The
  // region keeps its place, which leaves the later indices unchanged.
  EXPECT_EQ(zero.regions[1].bounds[0].first, zero.regions[1].bounds[0].second);
  // A single leaf holds everything.
  const TruncationRule all = Hierarchy::leaf(0).rule(std::vector<double>{1.0});
  ASSERT_EQ(all.regions.size(), 1u);
  // A leaf splits no field, so its region has no bounds to fail and accepts every vector.
  EXPECT_TRUE(all.regions[0].bounds.empty());
  EXPECT_EQ(all.classify(std::vector<double>{3.0}), 0u);
}

TEST(Truncation, NestedRuleSizesEachLevel) {
  // Facies 4 takes 0.2 of field 0, and the inner split gets the remaining 0.1 + 0.2 + 0.3 + 0.2 =
  // 0.8.
  const std::vector<double> p{0.1, 0.2, 0.3, 0.2, 0.2};
  const TruncationRule r = nested().rule(p);
  ASSERT_EQ(r.regions.size(), 5u);
  EXPECT_EQ(r.regions[0].facies, 4u);
  EXPECT_DOUBLE_EQ(r.regions[0].bounds[0].second, probit(0.2));
  // Facies 4 does not depend on field 1, yet its region still carries an open interval for it.
  EXPECT_EQ(r.regions[0].bounds[1], (std::pair{-kInf, kInf}));
  // Regions come out in depth-first order, facies 4 first, so region i holds facies i - 1.
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(r.regions[i].facies, i - 1);
    EXPECT_DOUBLE_EQ(r.regions[i].bounds[0].first, probit(0.2));
    EXPECT_EQ(r.regions[i].bounds[0].second, kInf);
  }
  // Facies 0 has 0.1 of the 0.8 left to the inner split, so its cut on field 1 is probit(0.125),
  // not probit(0.1).
  EXPECT_NEAR(r.regions[1].bounds[1].second, probit(0.1 / 0.8), 1e-12);
  EXPECT_EQ(r.regions[4].bounds[1].second, kInf);
  // Every field ends at the infinities.
  EXPECT_EQ(r.regions[1].bounds[1].first, -kInf);
}

TEST(Truncation, ClassifyFollowsLocalThresholds) {
  const std::vector<double> p{0.2, 0.3, 0.5};
  const Hierarchy h = ordered(3);
  // Going through probit and back through phi need not return 0.2 exactly. The expected code is
  // therefore chosen from the rounded value: 0 if it is at or below 0.2, otherwise 1.
  const double t = probit(0.2);
  // Exactly at a threshold: the lower slice.
  EXPECT_EQ(h.classify(std::vector<double>{transforms::probit(0.2)}, p),
            transforms::phi(t) <= 0.2 ? 0u : 1u);
  EXPECT_EQ(h.classify(std::vector<double>{-3.0}, p), 0u);
  // phi(0) is 0.5, exactly the second cut, and a value on a cut belongs to the slice below it.
  EXPECT_EQ(h.classify(std::vector<double>{0.0}, p), 1u);
  EXPECT_EQ(h.classify(std::vector<double>{2.0}, p), 2u);
  // NaN compares false with every cut, so it ends in the last slice.
  EXPECT_EQ(h.classify(std::vector<double>{kNaN}, p), 2u);
  // The nested hierarchy agrees with its own rule away from thresholds.
  const std::vector<double> q{0.1, 0.2, 0.3, 0.2, 0.2};
  // The rule has its thresholds computed once, while the hierarchy takes the proportions at each
  // call. The cuts lie near -0.84 on field 0 and near -1.15, -0.32 and 0.67 on field 1. The values
  // below avoid them and reach all five facies.
  const TruncationRule rule = nested().rule(q);
  for (double a : {-2.0, -0.5, 0.3, 1.7})
    for (double b : {-1.9, -0.4, 0.2, 0.9, 2.2}) {
      const std::vector<double> y{a, b};
      EXPECT_EQ(nested().classify(y, q), rule.classify(y)) << a << " " << b;
    }
}

TEST(Truncation, FaciesIntervals) {
  TruncationRule r;
  r.regions = {{{{-kInf, 0.0}}, 1}, {{{1.0, 2.0}, {0.0, 3.0}}, 1}, {{{0.0, 1.0}}, 0}};
  // The intervals of a facies are merged into one hull per field: up to 0 and 1 to 2 become up to
  // 2, gap included. The first region says nothing about field 1, which opens that field fully
  // despite the 0 to 3 of the second.
  EXPECT_EQ(r.facies_intervals(1, 2), (Bounds{{-kInf, 2.0}, {-kInf, kInf}}));
  // Fields beyond those a region bounds are filled with open intervals up to the requested count.
  EXPECT_EQ(r.facies_intervals(0, 3), (Bounds{{0.0, 1.0}, {-kInf, kInf}, {-kInf, kInf}}));
  EXPECT_EQ(r.facies_intervals(5, 2), (Bounds{{-kInf, kInf}, {-kInf, kInf}}));
  // Classification: first region holding the vector, else the first region.
  EXPECT_EQ(r.classify(std::vector<double>{0.5}), 0u);
  // No region holds 5.0 on field 0, so the answer is facies 1, taken from the first region.
  EXPECT_EQ(r.classify(std::vector<double>{5.0}), 1u);
  EXPECT_EQ(TruncationRule{}.classify(std::vector<double>{0.0}), 0u);
}

TEST(Truncation, Validate) {
  struct Case {
    Hierarchy h;
    std::size_t facies, fields;
    std::string message;
  };
  // Fields count from zero, so field 2 of 2 is out of range. The fourth rule also lacks facies 1,
  // which means a code without a proportion is reported ahead of a missing one.
  const std::vector<Case> cases{
      {Hierarchy::split(2, {Hierarchy::leaf(0), Hierarchy::leaf(1)}), 2, 2,
       "invalid parameters: the rule splits field 2 of 2"},
      {Hierarchy::split(0, {Hierarchy::leaf(0), Hierarchy::leaf(2)}), 3, 1,
       "invalid parameters: the rule must hold every facies once"},
      {Hierarchy::split(0, {Hierarchy::leaf(0), Hierarchy::leaf(0)}), 1, 1,
       "invalid parameters: facies 0 appears twice in the rule"},
      {Hierarchy::split(0, {Hierarchy::leaf(0), Hierarchy::leaf(3)}), 2, 1,
       "invalid parameters: facies 3 has no proportion"},
      {Hierarchy::split(0, {Hierarchy::leaf(0), Hierarchy::split(1, {})}), 1, 2,
       "invalid parameters: a split needs children"},
  };
  for (const Case& c : cases) {
    auto r = c.h.validate(c.facies, c.fields);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_TRUE(nested().validate(5, 2).has_value());
  EXPECT_EQ(nested().fields(), 2u);
}

TEST(Truncation, JsonRoundTripsAndForms) {
  TruncationRule r = nested().rule(std::vector<double>{0.1, 0.2, 0.3, 0.2, 0.2});
  util::json::Writer w;
  write_json(w, r);
  const std::string text = w.take();
  // JSON has no number for infinity, so open ends are written as strings.
  EXPECT_NE(text.find(R"("bounds":[["-inf",)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("inf"])"), std::string::npos) << text;
  TruncationRule back;
  ASSERT_TRUE(read_json(*util::json::parse(text), back).has_value());
  // Exact equality requires finite thresholds to be written with enough digits to read back as the
  // same double.
  EXPECT_EQ(back, r);

  util::json::Writer hw;
  write_json(hw, Hierarchy::split(0, {Hierarchy::leaf(4), Hierarchy::leaf(0)}));
  EXPECT_EQ(hw.take(), R"({"Split":{"field":0,"children":[{"Facies":4},{"Facies":0}]}})");
  Hierarchy h;
  ASSERT_TRUE(read_json(*util::json::parse(R"({"Split":{"children":[{"Facies":1},{"Facies":0}],"field":1}})"), h)
                  .has_value());
  EXPECT_EQ(h, Hierarchy::split(1, {Hierarchy::leaf(1), Hierarchy::leaf(0)}));
  // Array forms of the rule and region.
  ASSERT_TRUE(read_json(*util::json::parse(R"([[[[["-inf", 0.5]], 2]]])"), back).has_value());
  EXPECT_EQ(back.regions.at(0).facies, 2u);
  // In turn: two variants at once, a variant without its value, an array too short for a split, an
  // unknown variant and a negative code.
  for (const char* bad : {R"({"Facies":1,"Split":{}})", R"("Facies")", R"({"Split":[0]})",
                          R"({"Other":1})", R"({"Facies":-1})"})
    EXPECT_FALSE(read_json(*util::json::parse(bad), h).has_value()) << bad;
  // Only the infinity strings may replace a number in a bound, so any other text is refused.
  EXPECT_FALSE(read_json(*util::json::parse(R"({"regions":[{"bounds":[["x",1]],"facies":0}]})"), back)
                   .has_value());
}

}  // namespace
}  // namespace gralven::simulation::pgs
