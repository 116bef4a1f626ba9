/*
 * Checks point kriging and its variants against independent answers: closed-form cases, a directly
 * solved bordered system, or another kriging form that must agree. The tests build samples and a
 * variogram from the shared fixtures, call one solver, and first assert that a result exists,
 * since the weights, value, variance and multiplier are read through it. Drift tests come before
 * the solvers that take a drift, because the rows and target terms built there become the border
 * of the system. Failure tests compare whole messages, so rewording an error breaks them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gralven/estimation/krige.h"
#include "gralven/util/json.h"
#include "test_krige_fixtures.h"

namespace gralven::estimation {
namespace {

using namespace testing;
namespace json = util::json;

// Passed only as an input. NaN compares unequal to everything, itself included, so results that
// should be NaN are checked with std::isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- records ---------------------------------------------------------------

TEST(EstimErrorTest, DisplaysPrefixAndMessage) {
  // Each factory puts its own prefix before the caller's text, and the failure tests further down
  // match these prefixes word for word.
  EXPECT_EQ(EstimError::insufficient_data("no samples").message(), "insufficient data: no samples");
  EXPECT_EQ(EstimError::singular("x").message(), "singular kriging system: x");
  EXPECT_EQ(EstimError::invalid_parameters("y").message(), "invalid parameters: y");
  EXPECT_EQ(EstimError::search_failed("z").message(), "search failed: z");
}

TEST(EstimateTest, NegativeWeightSum) {
  Estimate e;
  e.weights = {0.6, -0.1, 0.55, -0.05};
  // Only entries below zero count: -0.1 + -0.05 = -0.15, within a tolerance because the sum is
  // rounded.
  EXPECT_NEAR(e.negative_weight_sum(), -0.15, 1e-15);
  e.weights = {0.5, 0.5};
  // With no negative weight the sum is negative zero. It compares equal to 0.0, so only the
  // signbit check on the next line can tell the two apart.
  EXPECT_EQ(e.negative_weight_sum(), 0.0);
  EXPECT_TRUE(std::signbit(e.negative_weight_sum()));
  e.weights = {};
  // No weights at all is kept apart from no negative weights: the empty case yields NaN, not zero.
  EXPECT_TRUE(std::isnan(e.negative_weight_sum()));
}

TEST(KindJson, ReadsAndWrites) {
  struct Case {
    const char* text;
    Kind kind;
  };
  // The kind without data is read both as a bare name and as a single-key map holding null. The
  // kinds with data need a map of fields, in which unknown fields are skipped.
  for (const Case& c : {Case{R"("Ordinary")", Kind::ordinary()}, Case{R"({"Ordinary":null})", Kind::ordinary()},
                        Case{R"({"Simple":{"mean":2}})", Kind::simple(2.0)},
                        Case{R"({"Simple":{"mean":2,"other":[1]}})", Kind::simple(2.0)},
                        Case{R"({"Indicator":{"threshold":-0.5}})", Kind::indicator(-0.5)}}) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    auto k = json::read<Kind>(*v);
    ASSERT_TRUE(k) << c.text << ": " << k.error().message();
    EXPECT_EQ(*k, c.kind) << c.text;
  }
  // All of these are well-formed JSON, so parsing must succeed and the refusal must come from
  // reading the kind. They cover data given to a kind without any, a missing or wrongly typed
  // field, a bare name for a kind that needs data, two keys or none, an unknown name, and values
  // that are neither string nor map.
  for (const char* bad : {R"({"Ordinary":1})", R"({"Simple":{}})", R"({"Simple":{"mean":"2"}})",
                          R"({"Simple":[2]})", R"("Simple")", R"("Indicator")",
                          R"({"Simple":{"mean":1},"Indicator":{"threshold":1}})", R"({})", R"("Universal")",
                          R"(3)", R"([1])", R"(true)", R"(null)"}) {
    auto v = json::parse(bad);
    ASSERT_TRUE(v) << bad;
    EXPECT_FALSE(json::read<Kind>(*v)) << bad;
  }
  // The messages are matched by fragment, enough to show which rule refused the input: the shape
  // of the variant, the number of keys, the list of known names, or the type of the value.
  auto array = json::read<Kind>(*json::parse(R"({"Simple":[2]})"));
  EXPECT_NE(array.error().message().find("struct variant"), std::string::npos) << array.error().message();
  auto two = json::read<Kind>(*json::parse(R"({})"));
  EXPECT_NE(two.error().message().find("map with a single key"), std::string::npos);
  auto unknown = json::read<Kind>(*json::parse(R"("Universal")"));
  EXPECT_NE(unknown.error().message().find("Indicator"), std::string::npos);
  auto number = json::read<Kind>(*json::parse("3"));
  EXPECT_NE(number.error().message().find("string or map"), std::string::npos);

  // The writer uses the bare name for the kind without data and keeps a fraction on whole numbers,
  // so a mean of 2 becomes 2.0.
  EXPECT_EQ(json::to_text(Kind::ordinary()), R"("Ordinary")");
  EXPECT_EQ(json::to_text(Kind::simple(2.0)), R"({"Simple":{"mean":2.0}})");
  EXPECT_EQ(json::to_text(Kind::indicator(0.25)), R"({"Indicator":{"threshold":0.25}})");
  // Compared with exact equality, so the written text must carry enough digits to restore the same
  // double, 1e-7 included.
  for (Kind k : {Kind::ordinary(), Kind::simple(-3.5), Kind::indicator(1e-7)})
    EXPECT_EQ(*json::read<Kind>(*json::parse(json::to_text(k))), k);
}

// ---- point kriging -----------------------------------------------------------

TEST(PointKriging, NoSamples) {
  for (Kind kind : {Kind::ordinary(), Kind::simple(1.0), Kind::indicator(0.0)}) {
    // An empty sample list is an error for every kind, even for simple kriging, where the known
    // mean could have served as an answer.
    auto r = krige(kind, {0, 0, 0}, {}, spherical(1, 10));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EstimError::InsufficientData);
    EXPECT_EQ(r.error().message(), "insufficient data: no samples");
  }
}

// 65 samples take the LU path: its weights are those of the bordered system.
TEST(PointKriging, LargeSystemsSolvedByLu) {
  const Variogram v = nested_aniso();
  const auto s = scattered(90, 42, 0.01);
  const Point target{55.0, 35.0, 12.0};
  auto r = krige(Kind::ordinary(), target, s, v);
  ASSERT_TRUE(r);
  // The reference solves the full bordered system: entries 0 to 89 are the weights and entry 90 is
  // the multiplier of the unit-sum constraint.
  const auto x = reference_solve(target, s, v, DriftSpec::ordinary(s.size()));
  for (std::size_t i = 0; i < s.size(); ++i) EXPECT_NEAR(r->weights[i], x(static_cast<Eigen::Index>(i)), 1e-9);
  EXPECT_NEAR(r->lagrange, x(90), 1e-9);
  EXPECT_NEAR(sum(r->weights), 1.0, 1e-12);
  // Recomputes value and variance from the returned weights, so an error in assembling the result
  // shows up even when the weights are right. The variance is the total sill minus the weighted
  // target covariances minus the multiplier, which fixes the sign convention of the multiplier.
  double value = 0.0, wk = 0.0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    value += r->weights[i] * s[i].value;
    wk += r->weights[i] * v.cov_points(s[i].point(), target);
  }
  EXPECT_NEAR(r->value, value, 1e-12);
  EXPECT_NEAR(r->variance, v.total_sill() - wk - r->lagrange, 1e-12);
  EXPECT_EQ(r->sill, v.total_sill());
  EXPECT_EQ(r->n, 90u);

  // Exact at a sample location on this path too.
  const auto exact_data = scattered(90, 42);
  // At a sample location the right-hand side equals that sample's own matrix column, so the
  // solution is a unit vector: weight 1 on sample 17, its value returned, and zero variance.
  auto exact = krige(Kind::simple(0.0), exact_data[17].point(), exact_data, v);
  ASSERT_TRUE(exact);
  EXPECT_NEAR(exact->weights[17], 1.0, 1e-9);
  EXPECT_NEAR(exact->value, exact_data[17].value, 1e-9);
  EXPECT_NEAR(exact->variance, 0.0, 1e-9);
}

TEST(PointKriging, PowerModelTakesLuPath) {
  // A power model grows without bound and has no true sill, so its matrix cannot be taken as
  // positive definite. The three samples here are far fewer than the large case above, so the
  // model and not the size decides the solver.
  const Variogram power = *Variogram::make(0.0, {{ModelKind::Power, 0.5, 1.0}});
  const std::vector<Sample> s = {at(0, 0, 0, 1.0), at(4, 0, 0, 3.0), at(0, 6, 0, 2.0)};
  auto r = krige(Kind::ordinary(), {1, 1, 0}, s, power);
  ASSERT_TRUE(r);
  EXPECT_NEAR(sum(r->weights), 1.0, 1e-12);
  const auto x = reference_solve({1, 1, 0}, s, power, DriftSpec::ordinary(3));
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(r->weights[i], x(i), 1e-12);

  // Two samples at one location give two identical rows in the bordered matrix, which must be
  // reported as singular even though the values 1 and 3 differ.
  const std::vector<Sample> dup = {at(2, 2, 0, 1.0), at(2, 2, 0, 3.0)};
  auto d = krige(Kind::ordinary(), {1, 1, 0}, dup, power);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "singular kriging system: kriging matrix not invertible");
}

TEST(PointKriging, SimpleWithUncorrelatedSamples) {
  const Variogram v = spherical(2.0, 10.0, 0.5);
  // Both samples lie 100 away from the target and about 141 from each other, far beyond the range
  // of 10, so all covariances between them are zero. The estimate falls back to the known mean of
  // 10, and the variance to the whole sill, 2.0 + 0.5 = 2.5.
  const std::vector<Sample> s = {at(100, 0, 0, 3.0), at(0, 100, 0, 30.0)};
  auto r = krige(Kind::simple(10.0), {0, 0, 0}, s, v);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->weights, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(r->value, 10.0);
  EXPECT_EQ(r->variance, 2.5);
  EXPECT_EQ(r->lagrange, 0.0);
}

TEST(PointKriging, IndicatorCountsTheThresholdItself) {
  const Variogram v = spherical(1.0, 10.0);
  // A single sample gets weight 1, so the estimate is the indicator itself. The sample value 2.0
  // counts as 1 at threshold 2.0 because the comparison is at-or-below, and as 0 at 1.999.
  const std::vector<Sample> s = {at(0, 0, 0, 2.0)};
  EXPECT_EQ(krige(Kind::indicator(2.0), {1, 0, 0}, s, v)->value, 1.0);
  EXPECT_EQ(krige(Kind::indicator(1.999), {1, 0, 0}, s, v)->value, 0.0);
}

TEST(PointKriging, ErrorVarianceOnlyOnTheDiagonal) {
  const Variogram v = spherical(1.0, 30.0, 0.1);
  std::vector<Sample> s = {at(0, 0, 0, 5.0), at(10, 0, 0, 1.0), at(0, 12, 0, 2.0)};
  // Without error variance both kinds return the sample exactly despite the nugget of 0.1, because
  // the nugget is part of the covariance at zero distance on both sides of the system.
  for (Kind kind : {Kind::ordinary(), Kind::simple(2.0)}) {
    auto exact = krige(kind, {0, 0, 0}, s, v);
    ASSERT_TRUE(exact);
    EXPECT_NEAR(exact->weights[0], 1.0, 1e-12);
    EXPECT_NEAR(exact->value, 5.0, 1e-12);
    EXPECT_NEAR(exact->variance, 0.0, 1e-12);
  }
  // The error variance raises the first diagonal entry but not the right-hand side, which
  // therefore no longer equals that column. Some weight moves to the other samples, and the
  // variance stays above zero even at the sample location. Adding it to the right-hand side too
  // would bring exact interpolation back.
  s[0].error_variance = 0.3;
  auto noisy = krige(Kind::ordinary(), {0, 0, 0}, s, v);
  ASSERT_TRUE(noisy);
  EXPECT_LT(noisy->weights[0], 0.99);
  EXPECT_GT(noisy->variance, 0.01);
  EXPECT_NEAR(sum(noisy->weights), 1.0, 1e-12);
}

// ---- drift -----------------------------------------------------------------

TEST(PolyBasisTest, ActiveAxesAndTerms) {
  // All four points share z = 5, so the z axis is inactive: it adds no terms, and its scale is 1
  // so that nothing is divided by a zero extent.
  const std::vector<Point> flat = {{0, 0, 5}, {10, 0, 5}, {0, 20, 5}, {10, 20, 5}};
  const PolyBasis b = PolyBasis::make(flat, 2);
  EXPECT_EQ(b.active, (std::array<bool, 3>{true, true, false}));
  EXPECT_EQ(b.center, (Point{5, 10, 5}));
  EXPECT_EQ(b.scale, (Point{5, 10, 1}));
  // Coordinates are centred and scaled first: (15 - 5) / 5 = 2 and (0 - 10) / 10 = -1. The terms
  // are then 1, u, v, u*u, u*v, v*v, giving 1, 2, -1, 4, -2, 1, and z = 99 has no effect. Other
  // code relies on this order when it matches rows to the target.
  const auto e = b.eval({15, 0, 99});
  EXPECT_EQ(e, (std::vector<double>{1, 2, -1, 4, -2, 1}));
  // Degrees above 2 give the same terms as degree 2.
  EXPECT_EQ(PolyBasis::make(flat, 3).eval({15, 0, 99}), e);
  EXPECT_EQ(PolyBasis::make(flat, 1).eval({15, 0, 99}), (std::vector<double>{1, 2, -1}));

  // A single point has no extent on any axis, so every degree reduces to the constant term.
  const std::vector<Point> one = {{1, 2, 3}};
  for (unsigned d : {0u, 1u, 2u}) EXPECT_EQ(PolyBasis::make(one, d).eval({7, 8, 9}), std::vector<double>{1.0});
  const auto s = scattered(10, 3);
  const auto pts = points_of(s);
  // With three active axes there is 1 constant, then 3 linear terms, then 6 of second order, hence
  // 1, 4 and 10.
  EXPECT_EQ(PolyBasis::make(pts, 0).size(), 1u);
  EXPECT_EQ(PolyBasis::make(pts, 1).size(), 4u);
  EXPECT_EQ(PolyBasis::make(pts, 2).size(), 10u);
  EXPECT_EQ(PolyBasis::make(pts, 2).eval({1, 2, 3}).size(), 10u);
}

TEST(DriftSpecTest, Constructors) {
  // Simple kriging still has one row per sample, but the rows and the target are empty: no drift
  // function means no constraint in the system.
  EXPECT_EQ(DriftSpec::simple(3).rows.size(), 3u);
  EXPECT_TRUE(DriftSpec::simple(3).target.empty());
  EXPECT_EQ(DriftSpec::ordinary(2).rows, (std::vector<std::vector<double>>{{1.0}, {1.0}}));
  const auto s = scattered(5, 8);
  DriftSpec d = DriftSpec::polynomial(points_of(s), {1, 2, 3}, 1);
  const std::vector<std::vector<double>> ext = {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}};
  const std::vector<double> text = {11, 12};
  // External columns are appended after the polynomial ones, so the 4 linear terms keep positions
  // 0 to 3 and the covariates take 4 and 5. Rows and target must grow together, or the constraints
  // would compare different functions.
  d = DriftSpec::with_external(std::move(d), ext, text);
  ASSERT_EQ(d.target.size(), 6u);
  for (const auto& row : d.rows) ASSERT_EQ(row.size(), 6u);
  EXPECT_EQ(d.rows[2][4], 5.0);
  EXPECT_EQ(d.rows[2][5], 6.0);
  EXPECT_EQ(d.target[5], 12.0);
}

// A linear trend without residual is reproduced exactly by universal
// kriging of degree 1, at any target.
TEST(UniversalKriging, ReproducesLinearDrift) {
  // The constraints make the weights reproduce each drift term at the target, so any combination
  // of those terms is reproduced too, whatever the variogram. At (10, 90, 4) the trend is 3 + 20 -
  // 90 + 2 = -65.
  const auto f = [](const Point& p) { return 3.0 + 2.0 * p[0] - p[1] + 0.5 * p[2]; };
  auto s = scattered(25, 9);
  for (Sample& x : s) x.value = f(x.point());
  const Variogram v = nested_aniso();
  for (const Point& target : {Point{10, 90, 4}, Point{150, -40, 30}, Point{50, 50, 10}}) {
    const DriftSpec d = DriftSpec::polynomial(points_of(s), target, 1);
    auto r = krige_universal(target, s, d, v, std::nullopt);
    ASSERT_TRUE(r);
    // The tolerance grows with the size of the trend, which reaches 358 at the second target,
    // since round-off scales with the values.
    EXPECT_NEAR(r->value, f(target), 1e-8 * (1.0 + std::abs(f(target))));
    EXPECT_NEAR(sum(r->weights), 1.0, 1e-10);
    const auto x = reference_solve(target, s, v, d);
    // With several constraints the reported multiplier is a single number: the sum of each
    // multiplier times its drift term at the target. The multipliers follow the weights in the
    // solution, starting at index s.size().
    double lagrange = 0.0;
    for (std::size_t l = 0; l < d.target.size(); ++l)
      lagrange += x(static_cast<Eigen::Index>(s.size() + l)) * d.target[l];
    EXPECT_NEAR(r->lagrange, lagrange, 1e-8);
    EXPECT_EQ(r->sill, v.total_sill());
  }
}

TEST(UniversalKriging, ExactAtSampleAndOrdinaryCase) {
  const auto s = scattered(15, 21);
  const Variogram v = nested_aniso();
  // The drift is evaluated at the sample's own location, so the target terms equal row 4 and the
  // whole right-hand side equals column 4. That leaves a unit vector of weights and zero
  // multipliers.
  const DriftSpec d = DriftSpec::polynomial(points_of(s), s[4].point(), 1);
  auto r = krige_universal(s[4].point(), s, d, v, std::nullopt);
  ASSERT_TRUE(r);
  for (std::size_t i = 0; i < s.size(); ++i) EXPECT_NEAR(r->weights[i], i == 4 ? 1.0 : 0.0, 1e-9);
  EXPECT_NEAR(r->value, s[4].value, 1e-9);
  EXPECT_NEAR(r->lagrange, 0.0, 1e-9);
  EXPECT_NEAR(r->variance, 0.0, 1e-9);

  const Point t{30, 30, 5};
  // A drift of only the constant term leaves the single unit-sum constraint, which is ordinary
  // kriging, so the two entry points must agree.
  auto uk = krige_universal(t, s, DriftSpec::ordinary(s.size()), v, std::nullopt);
  auto ok = krige(Kind::ordinary(), t, s, v);
  ASSERT_TRUE(uk && ok);
  EXPECT_NEAR(uk->value, ok->value, 1e-10);
  EXPECT_NEAR(uk->variance, ok->variance, 1e-10);
  EXPECT_NEAR(uk->lagrange, ok->lagrange, 1e-10);
}

TEST(UniversalKriging, Failures) {
  const auto s = scattered(4, 2);
  const Variogram v = spherical(1.0, 30.0);
  const Point t{1, 1, 1};
  struct Case {
    std::vector<Sample> samples;
    DriftSpec drift;
    // Only a drift without functions needs this. Empty means that the mean is unknown.
    std::optional<double> mean;
    std::string message;
  };
  std::vector<Sample> dup = s;
  // Copies the whole sample, location included, so two matrix rows coincide and the system becomes
  // singular both with and without drift constraints.
  dup[3] = dup[1];
  // One row is left with 3 terms against 4 in the target. The number of rows still matches the
  // samples, so only the check on row length can catch it.
  DriftSpec short_row = DriftSpec::polynomial(points_of(s), t, 1);
  short_row.rows[2].pop_back();
  const std::vector<Case> cases = {
      {{}, DriftSpec::ordinary(0), std::nullopt, "insufficient data: no samples"},
      {s, DriftSpec::ordinary(3), std::nullopt, "invalid parameters: drift/sample length mismatch"},
      {s, DriftSpec::simple(4), std::nullopt, "invalid parameters: simple kriging needs a known mean"},
      {s, short_row, std::nullopt, "invalid parameters: drift row shorter than the target row"},
      {dup, DriftSpec::ordinary(4), std::nullopt, "singular kriging system: UK/KED matrix not invertible"},
      {dup, DriftSpec::simple(4), 1.0, "singular kriging system: SK matrix not invertible"},
  };
  for (const Case& c : cases) {
    auto r = krige_universal(t, c.samples, c.drift, v, c.mean);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// More drift terms than samples: the bordered system is singular whatever
// round-off leaves in its pivots, so every form of the call reports it as a
// singular system (the target is left for the next pass) and never returns
// the solution of a system that has none.
TEST(UniversalKriging, MoreDriftTermsThanSamples) {
  const Variogram v = nested_aniso();
  const std::vector<Sample> s = {at(3.0, 7.0, 1.0, 1.5), at(41.0, 12.0, 6.0, 2.5),
                                 at(17.0, 55.0, 11.0, 0.5)};
  const std::string singular = "singular kriging system: UK/KED matrix not invertible";
  const std::vector<Point> targets = {{20, 20, 5}, {35, 40, 2}, {9, 30, 8}};
  for (unsigned degree : {1u, 2u}) {
    // Degree 1 in three varying axes has 4 terms, degree 2 has 10: both above 3.
    for (const Point& t : targets) {
      const DriftSpec d = DriftSpec::polynomial(points_of(s), t, degree);
      // Guards the premise of the test: if the fixture points lost a varying axis, there would be
      // fewer terms and the system might be solvable.
      ASSERT_GT(d.functions(), s.size());
      auto r = krige_universal(t, s, d, v, std::nullopt);
      ASSERT_FALSE(r) << "degree " << degree;
      EXPECT_EQ(r.error().message(), singular);
    }
    // This form builds the drift for each target itself and returns one result per target, so a
    // failure appears in every entry and not as a shorter list.
    for (const auto& r : krige_universal_targets(targets, s, degree, v)) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), singular);
    }
  }
  // External drift: a constant and three covariates over three samples, the
  // targets solved together through one factorisation.
  const std::vector<std::vector<double>> rows = {{1.0, 4.0, 2.0}, {2.0, 1.0, 7.0}, {5.0, 3.0, 1.0}};
  const std::vector<std::vector<double>> target_rows(targets.size(), {2.0, 2.0, 2.0});
  const auto together = krige_external_targets(targets, s, 0, rows, target_rows, v);
  ASSERT_EQ(together.size(), targets.size());
  for (const auto& r : together) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), singular);
  }
  // As many terms as samples still solves.
  const std::vector<std::vector<double>> square = {{1.0, 4.0}, {2.0, 1.0}, {5.0, 3.0}};
  const std::vector<std::vector<double>> square_targets(targets.size(), {2.0, 2.0});
  for (const auto& r : krige_external_targets(targets, s, 0, square, square_targets, v))
    EXPECT_TRUE(r);
}

TEST(UniversalKriging, SimpleDriftEqualsSimpleKriging) {
  const auto s = scattered(20, 13);
  const Variogram v = nested_aniso();
  const Point t{60, 20, 8};
  // With no drift functions the known mean of 2.5 takes the place of the constraint. The
  // multiplier is then exactly 0, not merely small.
  auto u = krige_universal(t, s, DriftSpec::simple(s.size()), v, 2.5);
  auto k = krige(Kind::simple(2.5), t, s, v);
  ASSERT_TRUE(u && k);
  EXPECT_NEAR(u->value, k->value, 1e-10);
  EXPECT_NEAR(u->variance, k->variance, 1e-10);
  EXPECT_EQ(u->lagrange, 0.0);
}

// ---- factorial ---------------------------------------------------------------

TEST(FactorialKriging, ZeroComponent) {
  const auto s = scattered(8, 4);
  // Neither the nugget nor any structure is selected, so the right-hand side is zero and so are
  // all the weights. The multiplier and sill are reported as NaN, so callers must not use them as
  // numbers.
  auto r = krige_factorial({20, 20, 5}, s, nested_aniso(), false, {});
  ASSERT_TRUE(r);
  for (double w : r->weights) EXPECT_EQ(w, 0.0);
  EXPECT_EQ(r->value, 0.0);
  EXPECT_EQ(r->variance, 0.0);
  EXPECT_TRUE(std::isnan(r->lagrange));
  EXPECT_TRUE(std::isnan(r->sill));
}

// The whole model filtered of its local mean: ordinary kriging at the target
// minus the kriged mean (ordinary kriging where every covariance is 0).
TEST(FactorialKriging, AllComponentsIsOrdinaryMinusMean) {
  const auto s = scattered(12, 17);
  const Variogram v = nested_aniso();
  const Point t{40, 60, 10};
  const std::vector<std::size_t> all = {0, 1};
  // Both ordinary systems share one matrix, and subtracting their right-hand sides, (c, 1) - (0,
  // 1), leaves (c, 0). The weights are therefore the difference of the two solutions and sum to 0,
  // not 1.
  auto f = krige_factorial(t, s, v, true, all);
  auto ok = krige(Kind::ordinary(), t, s, v);
  auto mean = krige(Kind::ordinary(), {1e6, 1e6, 0}, s, v);
  ASSERT_TRUE(f && ok && mean);
  EXPECT_NEAR(sum(f->weights), 0.0, 1e-12);
  EXPECT_NEAR(f->value, ok->value - mean->value, 1e-9);
}

TEST(FactorialKriging, NuggetOnlyAtTheTargetAndPositionsBeyondIgnored) {
  const Variogram v = spherical(1.0, 20.0, 0.4);
  const std::vector<Sample> s = {at(0, 0, 0, 2.0), at(5, 0, 0, 4.0), at(0, 7, 0, 3.0)};
  // Nugget component away from the samples: nothing correlates with it.
  auto away = krige_factorial({1, 1, 0}, s, v, true, {});
  ASSERT_TRUE(away);
  for (double w : away->weights) EXPECT_NEAR(w, 0.0, 1e-15);
  EXPECT_NEAR(away->variance, 0.4, 1e-15);
  // At a sample it gets weight; the weights still sum to 0.
  auto on = krige_factorial({0, 0, 0}, s, v, true, {});
  ASSERT_TRUE(on);
  EXPECT_GT(on->weights[0], 0.1);
  EXPECT_NEAR(sum(on->weights), 0.0, 1e-12);
  // Position 1 is past the only structure: the same as an empty list.
  const std::vector<std::size_t> beyond = {1};
  auto b = krige_factorial({1, 1, 0}, s, v, false, beyond);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->value, 0.0);
  EXPECT_EQ(b->variance, 0.0);
  // A position listed twice counts twice.
  const std::vector<std::size_t> once = {0}, twice = {0, 0};
  // The system is linear in its right-hand side, so listing a structure twice doubles its
  // covariances and with them every weight. Positions are not reduced to a unique set.
  auto r1 = krige_factorial({1, 1, 0}, s, v, false, once);
  auto r2 = krige_factorial({1, 1, 0}, s, v, false, twice);
  ASSERT_TRUE(r1 && r2);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(r2->weights[i], 2.0 * r1->weights[i], 1e-12);
}

TEST(FactorialKriging, Failures) {
  EXPECT_EQ(krige_factorial({0, 0, 0}, {}, spherical(1, 1), true, {}).error().message(),
            "insufficient data: no samples");
  // Two samples at one location make the matrix singular whichever component is asked for, since
  // the matrix holds the full model.
  const std::vector<Sample> dup = {at(1, 1, 1, 1.0), at(1, 1, 1, 2.0)};
  EXPECT_EQ(krige_factorial({0, 0, 0}, dup, spherical(1, 10), true, {}).error().message(),
            "singular kriging system: factorial matrix not invertible");
}

// ---- Bayesian ----------------------------------------------------------------

TEST(BayesianKriging, TightPriorIsSimpleKriging) {
  const auto s = scattered(15, 31, 0.01);
  const Variogram v = nested_aniso();
  const Point t{45, 45, 5};
  const std::vector<double> mean = {2.5};
  // Tiny, zero, negative and NaN prior variances must all act as a mean known exactly. The last
  // two are not refused as invalid, so a caller gets simple kriging and no error.
  for (double var : {1e-300, 0.0, -1.0, kNaN}) {
    const std::vector<double> variance = {var};
    auto b = krige_bayesian(t, s, DriftSpec::ordinary(s.size()), v, mean, variance);
    auto sk = krige(Kind::simple(2.5), t, s, v);
    ASSERT_TRUE(b && sk);
    EXPECT_NEAR(b->value, sk->value, 1e-9);
    EXPECT_NEAR(b->variance, sk->variance, 1e-9);
    for (std::size_t i = 0; i < s.size(); ++i) EXPECT_NEAR(b->weights[i], sk->weights[i], 1e-9);
    // As in factorial kriging, these two fields have no value here and are set to NaN.
    EXPECT_TRUE(std::isnan(b->lagrange));
    EXPECT_TRUE(std::isnan(b->sill));
  }
}

TEST(BayesianKriging, VaguePriorTendsToOrdinaryKriging) {
  const auto s = scattered(15, 37);
  const Variogram v = nested_aniso();
  const Point t{45, 45, 5};
  // With a prior this wide, the prior mean of -40 must hardly matter and the data set the mean.
  // The agreement is only a limit, hence the looser 1e-6.
  const std::vector<double> mean = {-40.0}, variance = {1e10};
  auto b = krige_bayesian(t, s, DriftSpec::ordinary(s.size()), v, mean, variance);
  auto ok = krige(Kind::ordinary(), t, s, v);
  ASSERT_TRUE(b && ok);
  EXPECT_NEAR(b->value, ok->value, 1e-6);
  EXPECT_NEAR(b->variance, ok->variance, 1e-6);
}

TEST(BayesianKriging, Failures) {
  const auto s = scattered(4, 2);
  const Variogram v = spherical(1.0, 30.0);
  const std::vector<double> one = {1.0}, two = {1.0, 1.0};
  // Linear drift in three axes has 4 terms, so a prior of 2 entries does not fit it.
  const DriftSpec lin = DriftSpec::polynomial(points_of(s), {1, 1, 1}, 1);
  const std::string prior = "invalid parameters: Bayesian kriging needs a prior of the drift dimension";
  EXPECT_EQ(krige_bayesian({1, 1, 1}, {}, DriftSpec::ordinary(0), v, one, one).error().message(),
            "insufficient data: no samples");
  EXPECT_EQ(krige_bayesian({1, 1, 1}, s, lin, v, two, two).error().message(), prior);
  // An empty prior matches a drift without functions in length, yet it is refused: there must be
  // at least one drift term to hold a prior on.
  EXPECT_EQ(krige_bayesian({1, 1, 1}, s, DriftSpec::simple(4), v, {}, {}).error().message(), prior);
  // The mean and the variance are checked separately: here the mean has the right length of 1 and
  // only the variance is too long.
  EXPECT_EQ(krige_bayesian({1, 1, 1}, s, DriftSpec::ordinary(4), v, one, two).error().message(), prior);
  std::vector<Sample> dup = s;
  dup[2] = dup[0];
  EXPECT_EQ(krige_bayesian({1, 1, 1}, dup, DriftSpec::ordinary(4), v, one, one).error().message(),
            "singular kriging system: Bayesian C not invertible");
}

}  // namespace
}  // namespace gralven::estimation
