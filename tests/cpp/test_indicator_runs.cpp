// The indicator drivers (search passes, indicator kriging, diagnostics), the
// predict and cross-validation runs of multiple indicator kriging, and the
// variance factor of localisation.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "gralven/estimation/indicator.h"
#include "gralven/util/parallel.h"
#include "test_krige_fixtures.h"

namespace gralven::estimation {
namespace {

using indicator::Global;
using testing::scattered;
using testing::spherical;

// Serves both as an unbounded search radius and as a non-finite cutoff that predict has to refuse.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Sets the sample limits and the radius and leaves the other settings of Search at their defaults.
Search search(std::uint64_t min, std::uint64_t max, double radius) {
  Search s;
  s.min_samples = min;
  s.max_samples = max;
  s.radius = radius;
  return s;
}

// A single variogram is given however many thresholds there are, so it is shared by all the
// indicators. The default, simple = false, selects ordinary kriging.
MultipleIndicator model(std::vector<double> thresholds, bool simple = false) {
  MultipleIndicator m;
  m.thresholds = std::move(thresholds);
  m.variograms = {spherical(0.25, 40.0)};
  m.simple = simple;
  return m;
}

// Bitwise equality, NaN included.
void expect_same(const std::vector<double>& a, const std::vector<double>& b) {
  // The size check must be fatal, because the loop below indexes b by the length of a. A fatal
  // assertion in a helper ends the helper alone, and the calling test goes on.
  ASSERT_EQ(a.size(), b.size());
  // Comparing bit patterns lets two identical NaNs match, which == would not. It also tells 0.0
  // from -0.0, so this is stricter than numeric equality.
  for (std::size_t i = 0; i < a.size(); ++i)
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a[i]), std::bit_cast<std::uint64_t>(b[i])) << i;
}

// Compares the computed columns, not the thresholds, cutoffs and levels that came in as arguments.
// A new column is compared once it is listed here.
void expect_same(const IndicatorSummary& a, const IndicatorSummary& b) {
  expect_same(a.mean, b.mean);
  expect_same(a.variance, b.variance);
  expect_same(a.correction, b.correction);
  // The first pair names its type because the bare braces after it have none of their own; the
  // element type of the list is deduced from that first entry.
  for (auto [x, y] : {std::pair{&a.cdf, &b.cdf}, {&a.probability_above, &b.probability_above},
                      {&a.mean_above, &b.mean_above}, {&a.quantile_values, &b.quantile_values}}) {
    ASSERT_EQ(x->size(), y->size());
    for (std::size_t k = 0; k < x->size(); ++k) expect_same((*x)[k], (*y)[k]);
  }
  // Both sides must agree on having diagnostics before the block below dereferences b on the
  // strength of a alone.
  ASSERT_EQ(a.diagnostics.has_value(), b.diagnostics.has_value());
  if (a.diagnostics) {
    expect_same(a.diagnostics->n_samples, b.diagnostics->n_samples);
    expect_same(a.diagnostics->pass, b.diagnostics->pass);
    expect_same(a.diagnostics->mean_distance, b.diagnostics->mean_distance);
    expect_same(a.diagnostics->n_order_violations, b.diagnostics->n_order_violations);
  }
}

// ---- kriging of indicators --------------------------------------------------------------

TEST(IndicatorKriging, AtASampleReproducesItsIndicators) {
  // Kriging is an exact interpolator: at a sample location that sample takes weight one and the
  // others zero. All 12 samples are passed as neighbours, so no search is involved, and the
  // property must hold for simple and ordinary kriging alike.
  const auto samples = scattered(12, 7);
  const std::vector<double> thresholds = {2.0, 2.8, 3.5, 4.5};
  for (bool simple : {false, true}) {
    MultipleIndicator m = model(thresholds, simple);
    const Global g = *m.global(samples, std::nullopt);
    for (std::size_t i : {0u, 5u, 11u}) {
      auto raw = m.kriged(samples[i].point(), samples, g, nullptr, std::nullopt);
      ASSERT_TRUE(raw) << raw.error().message();
      ASSERT_EQ(raw->size(), thresholds.size());
      for (std::size_t k = 0; k < thresholds.size(); ++k)
        EXPECT_NEAR((*raw)[k], samples[i].value <= thresholds[k] ? 1.0 : 0.0, 1e-9)
            << simple << " " << i << " " << k;
    }
  }
}

// Calls krige_indicators directly with indicators small enough to work out by hand. For values 1
// and 3 the threshold 2 gives indicators 1 and 0, with mean 0.5; the threshold 4 gives 1 and 1,
// with mean 1.
TEST(IndicatorKriging, WeightsAndMeansByHand) {
  // Two samples symmetric about the target: equal weights under ordinary
  // kriging, so each kriged value is the mean of the two indicators.
  const std::vector<Sample> two = {testing::at(-5, 0, 0, 1.0), testing::at(5, 0, 0, 3.0)};
  // One variogram serves both indicators here; the list named each further down supplies one per
  // indicator.
  const std::vector<variogram::Variogram> one = {spherical(1.0, 30.0)};
  const std::vector<double> means = {0.25, 0.9};
  const std::vector<double> t = {2.0, 4.0};
  // Maps an indicator number and a sample to the value to krige. The count 2 passed just before it
  // tells the kriging how many indicators to ask for.
  auto code = [&](std::size_t k, const Sample& s) { return indicator_of(t[k], s.value); };
  auto ok = indicator::krige_indicators(one, false, {0, 0, 0}, two, nullptr, std::nullopt, means, 2, code);
  ASSERT_TRUE(ok);
  // The means 0.25 and 0.9 are passed as well, but ordinary kriging has to ignore them: the result
  // is 0.5, not something pulled towards 0.25.
  EXPECT_NEAR((*ok)[0], 0.5, 1e-12);
  EXPECT_NEAR((*ok)[1], 1.0, 1e-12);

  // Simple kriging far from every sample returns the means.
  auto far = indicator::krige_indicators(one, true, {500, 0, 0}, two, nullptr, std::nullopt, means, 2, code);
  ASSERT_TRUE(far);
  // At 500 with a range of 30 the target has no covariance with either sample, so the simple
  // kriging weights are zero and the mean is left.
  EXPECT_NEAR((*far)[0], 0.25, 1e-12);
  EXPECT_NEAR((*far)[1], 0.9, 1e-12);

  // One variogram per indicator: a pure nugget for the second gives equal
  // weights whatever the geometry.
  const std::vector<Sample> uneven = {testing::at(-1, 0, 0, 1.0), testing::at(9, 0, 0, 3.0),
                                      testing::at(20, 0, 0, 5.0)};
  // The second variogram has a nugget of 1 and no structures, so distance carries no information.
  // Threshold 4 turns the values 1, 3 and 5 into 1, 1 and 0, and equal weights give 2/3.
  const std::vector<variogram::Variogram> each = {spherical(1.0, 30.0),
                                                  *variogram::Variogram::make(1.0, {})};
  auto per = indicator::krige_indicators(each, false, {0, 0, 0}, uneven, nullptr, std::nullopt, means, 2, code);
  ASSERT_TRUE(per);
  EXPECT_NEAR((*per)[1], 2.0 / 3.0, 1e-12);
  EXPECT_GT((*per)[0], 0.5);  // the nearest sample (indicator 1) weighs most

  // A block made of offsets is kriged over its points.
  const std::vector<Point> offsets = {{-5, 0, 0}, {5, 0, 0}};
  auto block = indicator::krige_indicators(one, false, {0, 0, 0}, two, nullptr,
                                           std::span<const Point>(offsets), means, 2, code);
  ASSERT_TRUE(block);
  // The two offsets land on the two samples, where the first indicator is 1 and 0, so the block
  // value is again their average, 0.5.
  EXPECT_NEAR((*block)[0], 0.5, 1e-12);

  // No neighbours: the kriging error ends the call.
  auto none = indicator::krige_indicators(one, false, {0, 0, 0}, {}, nullptr, std::nullopt, means, 2, code);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), EstimError::InsufficientData);
}

// ---- the pass driver ------------------------------------------------------------------

TEST(IndicatorTargets, PassesDomainsAndUnestimatedTargets) {
  std::vector<Sample> samples;
  // Sample i lies at x = 10i and has value i, so a result shows which samples were used. Domain 1
  // holds x = 0, 10, 20 and domain 2 holds x = 30, 40, 50.
  for (int i = 0; i < 6; ++i) {
    Sample s = testing::at(10.0 * i, 0, 0, i);
    s.domain = i < 3 ? 1u : 2u;
    samples.push_back(s);
  }
  // From x = 5 the samples of domain 1 are at distances 5, 5 and 15: two lie within 12, one short
  // of the first pass, and all three lie within 30. The target at x = 45 is the mirror case in
  // domain 2.
  const std::vector<Point> targets = {{5, 0, 0}, {45, 0, 0}, {25, 0, 0}, {1000, 0, 0}};
  const std::vector<std::optional<std::uint32_t>> codes = {1u, 2u, std::nullopt, 1u};
  // Pass 0 needs 3 samples within 12 (none has them), pass 1 takes 3 within 30.
  const std::vector<Search> passes = {search(3, 3, 12.0), search(1, 3, 30.0)};
  // Returns the largest neighbour value, which reveals the domain searched, and checks that a run
  // without an anisotropy field hands the function a null pointer.
  auto f = [](const Point&, std::span<const Sample> nb, const Anisotropy* a) -> std::optional<double> {
    EXPECT_EQ(a, nullptr);
    double max = -1.0;
    for (const Sample& s : nb) max = std::max(max, s.value);
    return max;
  };
  auto r = indicator::indicator_targets(targets, std::span(codes), passes, samples,
                                        spherical(1.0, 10.0), nullptr, f);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 4u);
  ASSERT_TRUE((*r)[0]);
  // The driver numbers passes from 0, so 1 means the second pass. The diagnostics columns of
  // predict count from 1 instead.
  EXPECT_EQ((*r)[0]->pass, 1u);
  EXPECT_EQ((*r)[0]->result, 2.0);  // samples of domain 1 only
  ASSERT_TRUE((*r)[1]);
  EXPECT_EQ((*r)[1]->result, 5.0);
  EXPECT_FALSE((*r)[2]);  // no domain code: not run
  EXPECT_FALSE((*r)[3]);  // nothing within reach

  // Without domains every target is searched over all samples; a function
  // that declines leaves its target unestimated.
  auto declines = [](const Point& t, std::span<const Sample> nb, const Anisotropy*) -> std::optional<std::size_t> {
    // Declines the targets at x = 45 and x = 1000. A declined target is an empty entry, not an
    // error, so the call as a whole still succeeds.
    if (t[0] > 40) return std::nullopt;
    return nb.size();
  };
  auto plain = indicator::indicator_targets(targets, std::nullopt, passes, samples,
                                            spherical(1.0, 10.0), nullptr, declines);
  ASSERT_TRUE(plain);
  // This target has no domain code above but is run here. From x = 25 two samples lie within 12,
  // so the first pass fails; all six lie within 30, and the maximum of 3 cuts them down.
  EXPECT_EQ((*plain)[2]->result, 3u);
  EXPECT_EQ((*plain)[2]->pass, 1u);
  EXPECT_FALSE((*plain)[1]);

  // One code for four targets: a length mismatch is refused before it could leave targets without
  // a code to read.
  const std::vector<std::optional<std::uint32_t>> short_codes = {1u};
  auto bad = indicator::indicator_targets(targets, std::span(short_codes), passes, samples,
                                          spherical(1.0, 10.0), nullptr, f);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), EstimError::InvalidParameters);
}

TEST(IndicatorTargets, LocalAnisotropyField) {
  // A cross of samples: value 1 along the x axis, 2 along the y axis.
  std::vector<Sample> samples;
  // Puts samples at 5, 10 and 15 on both sides along each axis. A plain search of radius 16 from
  // the origin would take all twelve and average 1.5.
  for (int i = 1; i <= 3; ++i) {
    for (int sign : {-1, 1}) {
      samples.push_back(testing::at(sign * 5.0 * i, 0, 0, 1.0));
      samples.push_back(testing::at(0, sign * 5.0 * i, 0, 2.0));
    }
  }
  const std::vector<Point> targets = {{0, 0, 0}, {1, 1, 0}};
  const std::vector<Search> passes = {search(1, 20, 16.0)};
  // Major axis east, short across it.
  auto field = LocalAnisotropy::make({{0, 0, 0}}, {{90.0, 0.0, 0.0}}, {{0.1, 0.1}});
  ASSERT_TRUE(field) << field.error().message();
  auto f = [](const Point&, std::span<const Sample> nb, const Anisotropy* a) -> std::optional<double> {
    // Declining unless the anisotropy of the field arrives makes the later check on both entries
    // prove that it reached both targets, including the one away from the field's single location.
    if (!a || a->angles().azimuth != 90.0) return std::nullopt;
    double sum = 0.0;
    for (const Sample& s : nb) sum += s.value;
    return sum / static_cast<double>(nb.size());
  };
  auto r = indicator::indicator_targets(targets, std::nullopt, passes, samples, spherical(1.0, 10.0),
                                        &*field, f);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE((*r)[0] && (*r)[1]);
  EXPECT_EQ((*r)[0]->result, 1.0);  // only the samples along the major axis
  // The ratio 0.1 stretches distances across the major axis tenfold. From (1, 1) the sample at (0,
  // 5) is 4 across, which counts as 40 and falls outside 16, while the samples on the x axis are 1
  // across, which counts as 10.
  EXPECT_EQ((*r)[1]->result, 1.0);

  // A field without any locations is an error; the driver does not fall back on the plain search.
  const LocalAnisotropy empty;
  auto refused = indicator::indicator_targets(targets, std::nullopt, passes, samples,
                                              spherical(1.0, 10.0), &empty, f);
  ASSERT_FALSE(refused);

  // An isotropic field gives the results of the plain search.
  const auto many = scattered(40, 13);
  const MultipleIndicator m = model({2.0, 2.6, 3.2});
  auto iso = LocalAnisotropy::make({{50, 50, 10}}, {{0.0, 0.0, 0.0}}, {{1.0, 1.0}});
  const std::vector<Point> where = {{30, 40, 10}, {70, 20, 5}};
  const std::vector<Search> wide = {search(1, 12, 45.0)};
  auto plain = m.predict(many, std::nullopt, where, std::nullopt, wide, nullptr, {}, {});
  auto local = m.predict(many, std::nullopt, where, std::nullopt, wide, &*iso, {}, {});
  ASSERT_TRUE(plain && local) << (plain ? local.error().message() : plain.error().message());
  for (std::size_t i = 0; i < where.size(); ++i) {
    // With ratios of 1 the local metric is the ordinary distance, so both runs must pick the same
    // neighbours. The values are compared up to rounding, the sample counts exactly.
    EXPECT_NEAR(local->mean[i], plain->mean[i], 1e-9);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(local->cdf[k][i], plain->cdf[k][i], 1e-9);
    EXPECT_EQ(local->diagnostics->n_samples[i], plain->diagnostics->n_samples[i]);
  }
}

// ---- predict --------------------------------------------------------------------------

TEST(IndicatorPredict, ArgumentChecksComeFirstInOrder) {
  const auto samples = scattered(20, 3);
  const std::vector<Point> targets = {{50, 50, 10}};
  const std::vector<Search> passes = {search(1, 8, kInf)};
  struct Case {
    MultipleIndicator m;
    std::vector<double> cutoffs;
    std::vector<double> levels;
    std::optional<std::vector<double>> weights;
    std::string message;
  };
  // Most rows break several rules at once, and the expected message shows which check wins:
  // thresholds, then cutoffs, then levels, then weights. In the fourth row the level 1.5 is
  // reported although one weight for 20 samples is wrong too; in the last row the level 1.0 is
  // valid, so the weights are reported.
  const std::vector<Case> cases = {
      {model({2.0, 1.0}), {kInf}, {2.0}, std::nullopt, "invalid parameters: thresholds must be strictly increasing"},
      {model({1.0}), {kInf}, {2.0}, std::nullopt, "invalid parameters: cutoffs must be finite"},
      {model({1.0}), {std::nan("")}, {}, std::nullopt, "invalid parameters: cutoffs must be finite"},
      {model({1.0}), {1.0}, {1.5}, std::vector<double>{1.0}, "invalid parameters: quantiles must be in [0, 1]"},
      {model({1.0}), {1.0}, {std::nan("")}, std::nullopt, "invalid parameters: quantiles must be in [0, 1]"},
      {model({1.0}), {1.0}, {1.0}, std::vector<double>{1.0}, "invalid parameters: need one weight per sample"},
  };
  for (const Case& c : cases) {
    std::optional<std::span<const double>> w;
    // The span only views the vector held by the case, which outlives the call.
    if (c.weights) w = *c.weights;
    auto r = c.m.predict(samples, w, targets, std::nullopt, passes, nullptr, c.cutoffs, c.levels);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto empty = model({1.0}).predict({}, std::nullopt, targets, std::nullopt, passes, nullptr, {}, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "insufficient data: no samples");
}

TEST(IndicatorPredict, SummaryColumnsAndDiagnostics) {
  const auto samples = scattered(40, 11);
  const MultipleIndicator m = model({2.0, 2.6, 3.2, 3.8});
  // Target 0 sits on sample 4; target 1 is only reached by the second pass;
  // target 2 by none.
  const std::vector<Point> targets = {samples[4].point(), {50, 50, 10}, {1e4, 1e4, 0}, {300, 50, 10}};
  // The target at x = 300 lacks three samples within 100 and falls through to the second pass. Its
  // maximum of 50 exceeds the 40 samples, so that pass can take them all without reaching its
  // limit.
  const std::vector<Search> passes = {search(3, 10, 100.0), search(1, 50, 400.0)};
  const std::vector<double> cutoffs = {2.5, 3.0};
  const std::vector<double> levels = {0.1, 0.5, 0.9};
  auto r = m.predict(samples, std::nullopt, targets, std::nullopt, passes, nullptr, cutoffs, levels);
  ASSERT_TRUE(r) << r.error().message();
  const IndicatorSummary& s = *r;
  EXPECT_EQ(s.thresholds, m.thresholds);
  EXPECT_EQ(s.cutoffs, cutoffs);
  EXPECT_EQ(s.quantiles, levels);
  ASSERT_EQ(s.cdf.size(), 4u);
  ASSERT_EQ(s.probability_above.size(), 2u);
  ASSERT_EQ(s.quantile_values.size(), 3u);
  for (const auto* col : {&s.mean, &s.variance, &s.correction}) EXPECT_EQ(col->size(), 4u);

  // At a sample the distribution is its own indicators.
  for (std::size_t k = 0; k < 4; ++k)
    EXPECT_NEAR(s.cdf[k][0], samples[4].value <= m.thresholds[k] ? 1.0 : 0.0, 1e-9);
  ASSERT_TRUE(s.diagnostics);
  const IndicatorDiagnostics& d = *s.diagnostics;
  // Passes are numbered from 1 in this column.
  EXPECT_EQ(d.pass[0], 1.0);
  EXPECT_EQ(d.n_samples[0], 10.0);
  // A flag stored as a double, like the other diagnostics, so that NaN can mark a target that was
  // not estimated.
  EXPECT_EQ(d.max_samples_reached[0], 1.0);
  EXPECT_EQ(d.n_holes[0], 10.0);  // samples without a hole count one each

  // The far target takes every sample in the second pass, below its maximum.
  EXPECT_EQ(d.pass[3], 2.0);
  EXPECT_EQ(d.n_samples[3], 40.0);
  EXPECT_EQ(d.max_samples_reached[3], 0.0);
  EXPECT_GT(d.mean_distance[3], 150.0);

  // The unestimated target is NaN everywhere, diagnostics included.
  for (const auto* col : {&s.mean, &s.variance, &s.correction}) EXPECT_TRUE(std::isnan((*col)[2]));
  for (const auto* group : {&s.cdf, &s.probability_above, &s.mean_above, &s.quantile_values})
    for (const auto& col : *group) EXPECT_TRUE(std::isnan(col[2]));
  for (const auto* col : {&d.n_samples, &d.pass, &d.n_holes, &d.mean_distance,
                          &d.max_samples_reached, &d.n_order_violations})
    EXPECT_TRUE(std::isnan((*col)[2]));

  // Estimated rows are ordered distributions.
  for (std::size_t i : {1u, 3u}) {
    // These are the estimated targets away from a sample, where raw kriged indicators may break
    // the order. Quantiles must rise with the level, the probability above must fall with the
    // cutoff, and the cdf must rise with the threshold.
    ASSERT_FALSE(std::isnan(s.mean[i]));
    EXPECT_GE(s.quantile_values[2][i], s.quantile_values[0][i]);
    EXPECT_GE(s.probability_above[0][i], s.probability_above[1][i]);
    for (std::size_t k = 1; k < 4; ++k) EXPECT_GE(s.cdf[k][i], s.cdf[k - 1][i]);
  }

  // No cutoffs and no levels: only the fixed columns.
  auto bare = m.predict(samples, std::nullopt, targets, std::nullopt, passes, nullptr, {}, {});
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->probability_above.empty());
  EXPECT_TRUE(bare->mean_above.empty());
  EXPECT_TRUE(bare->quantile_values.empty());
  EXPECT_EQ(bare->cdf.size(), 4u);
  // Asking for cutoffs and levels must not alter the mean by a single bit. The column holds NaN
  // for target 2, so a plain == would fail here.
  expect_same(bare->mean, s.mean);

  // No targets: empty columns and diagnostics.
  auto none = m.predict(samples, std::nullopt, {}, std::nullopt, passes, nullptr, cutoffs, levels);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->mean.empty());
  // The cdf keeps one column per threshold even without targets, so cdf[0] exists and is itself
  // empty.
  EXPECT_TRUE(none->cdf[0].empty());
  EXPECT_TRUE(none->diagnostics->pass.empty());
}

TEST(IndicatorPredict, RowsMatchTheConditionalOfTheKrigedValues) {
  // Checks that predict amounts to a search followed by kriged and conditional. The search admits
  // up to 64 neighbours at any distance, so all 30 samples take part and can be passed to kriged
  // directly.
  const auto samples = scattered(30, 5);
  MultipleIndicator m = model({2.2, 2.9, 3.6}, true);
  m.upper_tail = UpperTail::power(0.5);
  const std::vector<Point> targets = {{20, 30, 5}, {70, 60, 12}};
  // An unbounded search of every sample makes the neighbours known.
  const std::vector<Search> passes = {search(1, 64, kInf)};
  const std::vector<double> cutoffs = {3.0};
  const std::vector<double> levels = {0.5};
  auto r = m.predict(samples, std::nullopt, targets, std::nullopt, passes, nullptr, cutoffs, levels);
  ASSERT_TRUE(r);
  // Must be built from the same samples and the same absent weights as the predict call, or the
  // two results would not be comparable.
  const Global g = *m.global(samples, std::nullopt);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // The neighbours arrive nearest first; kriging weights do not depend on
    // their order up to rounding.
    auto raw = m.kriged(targets[i], samples, g, nullptr, std::nullopt);
    ASSERT_TRUE(raw);
    const Conditional c = m.conditional(g, *raw, cutoffs, levels);
    EXPECT_NEAR(r->mean[i], c.mean, 1e-9);
    EXPECT_NEAR(r->variance[i], c.variance, 1e-9);
    EXPECT_NEAR(r->probability_above[0][i], c.probability_above[0], 1e-9);
    // A quantile inverts the distribution, so a rounding difference in the cdf grows where the cdf
    // is nearly flat; hence the looser tolerance.
    EXPECT_NEAR(r->quantile_values[0][i], c.quantile_values[0], 1e-6);
    EXPECT_EQ(r->diagnostics->n_order_violations[i], static_cast<double>(c.n_order_violations));
  }
}

TEST(IndicatorPredict, SameResultsAtOneAndEightThreads) {
  const auto samples = scattered(300, 21);
  MultipleIndicator m = model({1.8, 2.3, 2.8, 3.3, 3.8});
  // One variogram per threshold, in the same order, so the five indicators get different kriging
  // weights.
  m.variograms = {spherical(0.2, 30.0, 0.05), spherical(0.25, 40.0), spherical(0.25, 50.0),
                  spherical(0.2, 45.0), spherical(0.15, 35.0, 0.05)};
  std::vector<Point> targets;
  for (int i = 0; i < 20; ++i)
    for (int j = 0; j < 20; ++j) targets.push_back({5.0 * i + 2.5, 5.0 * j + 2.5, 10.0});
  // The tight first pass and wider second pass leave room for targets to differ in pass and sample
  // count, and so in the work a thread does for them.
  const std::vector<Search> passes = {search(4, 16, 15.0), search(1, 24, 60.0)};
  const std::vector<double> cutoffs = {2.0, 3.0};
  const std::vector<double> levels = {0.25, 0.5, 0.75};
  const std::vector<Point> offsets = {{-1, -1, 0}, {1, -1, 0}, {-1, 1, 0}, {1, 1, 0}};
  for (bool block : {false, true}) {
    std::optional<std::span<const Point>> off;
    // The span views offsets, which is declared outside the loop and so outlives both runs.
    if (block) off = offsets;
    auto run = [&](std::size_t threads) {
      // The limit holds for its scope. The return expression is evaluated before it is destroyed,
      // so the whole of predict runs under it.
      parallel::ThreadLimit limit(threads);
      return m.predict(samples, std::nullopt, targets, off, passes, nullptr, cutoffs, levels);
    };
    const auto one = run(1);
    const auto eight = run(8);
    ASSERT_TRUE(one && eight);
    // Bitwise equality is a strong demand: floating-point sums depend on their order, so no result
    // may be accumulated in the order in which threads happen to finish.
    expect_same(*one, *eight);
  }
  auto cv = [&](std::size_t threads) {
    parallel::ThreadLimit limit(threads);
    return m.cross_validate(samples, std::nullopt, passes, std::nullopt);
  };
  const auto a = cv(1);
  const auto b = cv(8);
  ASSERT_TRUE(a && b);
  expect_same(a->first, b->first);
  expect_same(a->second, b->second);
}

// ---- cross-validation ---------------------------------------------------------------------

TEST(IndicatorCrossValidation, OwnValueProbabilities) {
  auto samples = scattered(30, 9);
  const MultipleIndicator m = model({2.0, 2.7, 3.4});
  // Indicators use value <= threshold, so a value equal to the second threshold counts as below it
  // and its own-value probability is the cdf at index 1.
  samples[6].value = 2.7;  // exactly on a threshold
  samples.push_back(testing::at(5000, 5000, 0, 3.0));  // out of reach of every pass
  const std::vector<Search> passes = {search(2, 12, 80.0)};
  auto r = m.cross_validate(samples, std::nullopt, passes, std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  const auto& [s, own] = *r;
  ASSERT_EQ(own.size(), samples.size());
  // Cross-validation returns the summary without diagnostics, cutoffs or levels; the own-value
  // probabilities come as a separate column, one per sample in input order.
  EXPECT_FALSE(s.diagnostics);
  EXPECT_TRUE(s.probability_above.empty());
  EXPECT_TRUE(s.quantile_values.empty());
  // On a threshold the own-value probability is the corrected cdf there.
  EXPECT_NEAR(own[6], s.cdf[1][6], 1e-12);
  EXPECT_TRUE(std::isnan(own.back()));
  EXPECT_TRUE(std::isnan(s.mean.back()));
  // The bound stops short of the last sample, whose NaN would fail both comparisons.
  for (std::size_t i = 0; i + 1 < own.size(); ++i) {
    EXPECT_GE(own[i], 0.0);
    EXPECT_LE(own[i], 1.0 + 1e-12);
  }

  // Each sample against kriging from the others, itself left out.
  const Global g = *m.global(samples, std::nullopt);
  // Drops sample 0, which is being validated, and the last sample, which is out of reach. Sample 0
  // still counts in g, because the global statistics above come from all samples.
  std::vector<Sample> others(samples.begin() + 1, samples.end() - 1);
  const Point p0 = samples[0].point();
  // Squared distances sort the same way as distances, and the stable sort keeps tied samples in
  // input order.
  std::stable_sort(others.begin(), others.end(), [&](const Sample& a, const Sample& b) {
    auto d = [&](const Sample& s) {
      return (s.x - p0[0]) * (s.x - p0[0]) + (s.y - p0[1]) * (s.y - p0[1]) + (s.z - p0[2]) * (s.z - p0[2]);
    };
    return d(a) < d(b);
  });
  std::vector<Sample> nearest;
  for (const Sample& o : others) {
    const double d = std::hypot(o.x - p0[0], o.y - p0[1], o.z - p0[2]);
    // Repeats by hand what the pass does: a radius of 80 and at most 12 samples, taken nearest
    // first.
    if (d <= 80.0 && nearest.size() < 12) nearest.push_back(o);
  }
  auto raw = m.kriged(p0, nearest, g, nullptr, std::nullopt);
  ASSERT_TRUE(raw);
  const double v0[1] = {samples[0].value};
  // The cutoff is the sample's own value. The conditional gives the probability above it, so the
  // own-value probability is one minus that.
  const Conditional c = m.conditional(g, *raw, v0, {});
  EXPECT_NEAR(own[0], 1.0 - c.probability_above[0], 1e-9);

  // K folds: holes stay whole; a fold count below 2 is refused.
  auto folded = m.cross_validate(samples, std::nullopt, passes, 3u);
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->second.size(), samples.size());
  auto one_fold = m.cross_validate(samples, std::nullopt, passes, 1u);
  ASSERT_FALSE(one_fold);
  EXPECT_EQ(one_fold.error().kind(), EstimError::InvalidParameters);
}

// ---- localisation -------------------------------------------------------------------------

TEST(IndicatorLocalisation, PanelValuesPointAndBlock) {
  const auto samples = scattered(60, 17);
  const MultipleIndicator m = model({2.0, 2.7, 3.4});
  const Global g = *m.global(samples, std::nullopt);
  core::Geometry panels;
  panels.size = {20, 20, 10};
  panels.count = {5, 5, 2};
  panels.rotation = {20, 0, 0};
  // Two real panels and one point far beyond the radius of 60, whose entry must come back empty
  // while the call succeeds.
  const std::vector<Point> centroids = {panels.centroid(0), panels.centroid(12), {1e5, 0, 0}};
  const std::vector<Search> passes = {search(1, 12, 60.0)};

  auto point = m.panel_values(samples, g, centroids, panels, passes, std::nullopt);
  ASSERT_TRUE(point) << point.error().message();
  ASSERT_EQ(point->size(), 3u);
  ASSERT_TRUE((*point)[0]);
  // A panel's entry holds one kriged value per threshold.
  EXPECT_EQ((*point)[0]->size(), 3u);
  EXPECT_FALSE((*point)[2]);

  // One discretisation point per axis is the centroid itself.
  auto single = m.panel_values(samples, g, centroids, panels, passes, Discretization{1, 1, 1});
  ASSERT_TRUE(single);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR((*(*single)[1])[k], (*(*point)[1])[k], 1e-9);
  auto block = m.panel_values(samples, g, centroids, panels, passes, Discretization{3, 3, 2});
  ASSERT_TRUE(block);
  ASSERT_TRUE((*block)[1]);
  // The same neighbours kriged over the rotated block points.
  const std::vector<Point> offsets = Discretization{3, 3, 2}.offsets(panels);
  // The tree must use the pass and the anisotropy of the orienting variogram as panel_values does,
  // or the neighbours could differ and the close comparison below would mean nothing.
  SearchTree tree(samples, passes[0], m.orienting().anisotropy());
  auto idx = tree.neighbors_around(centroids[1], std::nullopt, std::nullopt);
  ASSERT_TRUE(idx);
  // The candidate indices are first thinned by balanced and then turned into samples by take,
  // which is the form kriged accepts.
  const auto nb = tree.take(centroids[1], nullptr, tree.balanced(centroids[1], std::nullopt, *idx), samples);
  auto direct = m.kriged(centroids[1], nb, g, nullptr, std::span<const Point>(offsets));
  ASSERT_TRUE(direct);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR((*(*block)[1])[k], (*direct)[k], 1e-12);

  // 1000 · 1000 · 2 would be two million points per panel; the request is refused as invalid.
  auto huge = m.panel_values(samples, g, centroids, panels, passes, Discretization{1000, 1000, 2});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind(), EstimError::InvalidParameters);
}

// ---- variance factor --------------------------------------------------------------------

TEST(IndicatorLocalisation, MeanCovarianceAndVarianceFactor) {
  const auto v = spherical(1.0, 30.0, 0.2);
  const Eigen::Matrix3d identity = Eigen::Matrix3d::Identity();
  // A single point: the sill without the nugget.
  EXPECT_DOUBLE_EQ(indicator::mean_covariance(v, identity, {10, 10, 10}, {1, 1, 1}), 1.0);
  // Two points 10 apart: (2·1 + 2·C(10)) / 4.
  const double c10 = v.total_sill() - v.gamma(10.0);
  // A block 20 long cut in two has points at -5 and 5. With gamma(10) = 0.2 + 0.4815 the
  // covariance is 0.5185, so the mean is (2 + 1.037) / 4, about 0.759. A point paired with itself
  // counts 1.0, without the nugget.
  EXPECT_NEAR(indicator::mean_covariance(v, identity, {20, 1, 1}, {2, 1, 1}), (2.0 + 2.0 * c10) / 4.0,
              1e-14);

  core::Geometry panels, smus;
  panels.size = {20, 10, 5};
  panels.count = {4, 4, 3};
  panels.rotation = {30, 0, 0};
  smus.size = {5, 5, 5};
  smus.count = {16, 8, 3};
  smus.rotation = panels.rotation;
  // Panel discretisation: 20/5 → 16 clamped to 12, 10/5 → 8, equal → 4.
  const Eigen::Matrix3d frame = core::block_frame(panels.rotation);
  const double cs = indicator::mean_covariance(v, frame, smus.size, {4, 4, 4});
  const double cp = indicator::mean_covariance(v, frame, panels.size, {12, 8, 4});
  auto f = indicator::variance_factor(v, panels, smus);
  ASSERT_TRUE(f);
  // The numerator is the variance of small blocks within a panel, the denominator that of points
  // within a panel. The 1.2 is the total sill, nugget included, although the mean covariances
  // leave the nugget out.
  EXPECT_DOUBLE_EQ(*f, (cs - cp) / (1.2 - cp));
  EXPECT_GT(*f, 0.0);
  EXPECT_LT(*f, 1.0);

  // One layer: a single point along z for both.
  panels.count[2] = 1;
  // Only the layer count of the panels was changed, yet both discretisations drop to one point
  // along z.
  const double cs1 = indicator::mean_covariance(v, frame, smus.size, {4, 4, 1});
  const double cp1 = indicator::mean_covariance(v, frame, panels.size, {12, 8, 1});
  EXPECT_DOUBLE_EQ(*indicator::variance_factor(v, panels, smus), (cs1 - cp1) / (1.2 - cp1));

  // A pure nugget leaves nothing between blocks; no sill, no panel variance.
  EXPECT_EQ(*indicator::variance_factor(*variogram::Variogram::make(0.5, {}), panels, smus), 0.0);
  // The pure nugget above has a zero numerator over a denominator of 0.5, giving 0. Without any
  // sill the denominator is zero too, so an error is returned in place of a division.
  auto flat = indicator::variance_factor(variogram::Variogram(), panels, smus);
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error().message(), "invalid parameters: the variogram has no variance within a panel");
}

}  // namespace
}  // namespace gralven::estimation
