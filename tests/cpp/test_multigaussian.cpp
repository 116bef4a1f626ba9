// Multigaussian kriging: the class tables, the back-transformed summary of a
// Gaussian against numerical integration, predict and cross-validation runs,
// argument checks and the JSON form.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gralven/estimation/krige.h"
#include "gralven/estimation/multigaussian.h"
#include "gralven/transforms/normal.h"
#include "gralven/util/parallel.h"
#include "test_krige_fixtures.h"

namespace gralven::estimation {
namespace {

using multigaussian::conditional;
using multigaussian::lower_cells;
using testing::spherical;
using transforms::NormalScoreTable;
using transforms::phi;
using transforms::probit;

// As a search radius this sets no distance limit; as a tail it is one of the values that validate
// must refuse.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sets the count limits and the radius and leaves the other fields, such as high_grade, at their
// defaults.
Search search(std::uint64_t min, std::uint64_t max, double radius) {
  Search s;
  s.min_samples = min;
  s.max_samples = max;
  s.radius = radius;
  return s;
}

// The structured part and the nugget add up to 1, the variance of normal scores: model(0.1) passes
// 0.9 and 0.1.
Multigaussian model(double nugget = 0.0) {
  Multigaussian m;
  m.variogram = spherical(1.0 - nugget, 40.0, nugget);
  return m;
}

// A skewed table: values exp(score) at 61 scores from −3 to 3, tails 0.01
// and 40 (linear in probability beyond the data).
NormalScoreTable lognormal_table() {
  NormalScoreTable t;
  for (int i = 0; i <= 60; ++i) {
    const double y = -3.0 + 0.1 * i;
    t.scores.push_back(y);
    t.values.push_back(std::exp(y));
  }
  // The values run from exp(−3) ≈ 0.0498 to exp(3) ≈ 20.1, so both tails lie outside them and the
  // table is extended on each side.
  t.tails = {0.01, 40.0};
  return t;
}

// ∫ f(y) dN(m, s²) over [a, b] by composite Simpson on `steps` intervals.
template <class F>
double gauss_integral(F f, double m, double s, double a, double b, int steps = 200000) {
  // Simpson's rule pairs up intervals, so steps must be even, and s must be above 0 because it
  // divides. The factor 2.5066… is √(2π).
  const double h = (b - a) / steps;
  double sum = 0.0;
  for (int i = 0; i <= steps; ++i) {
    // Computed from the index, not by adding h repeatedly, so rounding errors do not pile up over
    // 200000 steps.
    const double y = a + h * i;
    const double t = (y - m) / s;
    // With 4 steps the weights are 1, 4, 2, 4, 1, and the final h / 3 scales them.
    const double w = (i == 0 || i == steps) ? 1.0 : (i % 2 == 1 ? 4.0 : 2.0);
    sum += w * f(y) * std::exp(-0.5 * t * t) / (s * 2.5066282746310002);
  }
  return sum * h / 3.0;
}

// Compares bits, so NaN matches an identical NaN, which == would reject, and the smallest
// numerical difference counts as a failure. ASSERT_EQ leaves just this helper on a size mismatch;
// the calling test goes on.
void expect_same(const std::vector<double>& a, const std::vector<double>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a[i]), std::bit_cast<std::uint64_t>(b[i])) << i;
}

// Compares the numeric results of two runs. The cutoffs, quantiles, thresholds, cdf and
// n_order_violations are not looked at here.
void expect_same(const IndicatorSummary& a, const IndicatorSummary& b) {
  expect_same(a.mean, b.mean);
  expect_same(a.variance, b.variance);
  expect_same(a.correction, b.correction);
  // Pairs of pointers let one loop handle three nested vectors without copying them; a plain list
  // of pairs of vectors would copy each.
  for (auto [x, y] : {std::pair{&a.probability_above, &b.probability_above},
                      {&a.mean_above, &b.mean_above},
                      {&a.quantile_values, &b.quantile_values}}) {
    ASSERT_EQ(x->size(), y->size());
    for (std::size_t k = 0; k < x->size(); ++k) expect_same((*x)[k], (*y)[k]);
  }
  // Must be an ASSERT, since the block below reads b.diagnostics after testing only a.diagnostics.
  ASSERT_EQ(a.diagnostics.has_value(), b.diagnostics.has_value());
  if (a.diagnostics) {
    expect_same(a.diagnostics->n_samples, b.diagnostics->n_samples);
    expect_same(a.diagnostics->pass, b.diagnostics->pass);
    expect_same(a.diagnostics->mean_distance, b.diagnostics->mean_distance);
  }
}

// ---- class tables ---------------------------------------------------------------------

TEST(MultigaussianCells, FullTableIsSymmetricWithUnitMass) {
  // The 200 entries are the means of equally likely classes of the standard normal, so plain
  // averages over them stand for expectations. Class i mirrors class 199 − i.
  const auto& full = multigaussian::full();
  EXPECT_EQ(full, lower_cells(1.0));
  double sum = 0.0, square = 0.0;
  for (std::size_t i = 0; i < full.size(); ++i) {
    EXPECT_NEAR(full[i], -full[199 - i], 1e-8) << i;
    if (i > 0) {
      EXPECT_LT(full[i - 1], full[i]);
    }
    sum += full[i];
    square += full[i] * full[i];
  }
  // The top class holds the upper 0.5 % of the distribution. Its mean is φ(2.576) / 0.005 ≈
  // 0.01446 / 0.005 ≈ 2.89.
  EXPECT_NEAR(full.front(), -2.89, 0.01);
  EXPECT_NEAR(full.back(), 2.89, 0.01);
  EXPECT_NEAR(sum / 200.0, 0.0, 1e-9);
  // The class means keep all but the small within-class share of the variance.
  EXPECT_LT(square / 200.0, 1.0);
  // Replacing each class by its mean always loses some variance, so the sum stays below 1; the
  // lower limit caps that loss at 1 %.
  EXPECT_GT(square / 200.0, 0.99);
}

TEST(MultigaussianCells, LowerTailMeansMatchTheTruncatedNormal) {
  // The 200 cells split the lower tail of probability p equally, so their average must be the mean
  // of the truncated normal. For p = 0.5 the edge is 0 and the expected mean is −0.3989 / 0.5 ≈
  // −0.798.
  for (double p : {1e-6, 0.01, 0.3, 0.5, 0.9}) {
    const auto cells = lower_cells(p);
    double sum = 0.0;
    for (double c : cells) sum += c;
    const double edge = probit(p);
    // E[Z | Z < z_p] = −φ(z_p) / p, and every cell lies below the edge.
    const double expected = -std::exp(-0.5 * edge * edge) / 2.5066282746310002 / p;
    // The tolerance is relative because the mean moves from about −0.2 at p = 0.9 to nearly −5 at
    // p = 1e-6.
    EXPECT_NEAR(sum / 200.0, expected, 1e-7 * std::abs(expected)) << p;
    EXPECT_LT(cells.back(), edge) << p;
  }
}

// ---- the summary of one target --------------------------------------------------------

TEST(MultigaussianConditional, MatchesNumericalIntegrals) {
  const NormalScoreTable t = lognormal_table();
  const auto back = [&](double y) { return t.back(y); };
  struct Case {
    std::vector<Gaussian> pairs;
  };
  const std::vector<Case> cases = {
      {{{0.3, 0.6}}},
      {{{-0.5, 0.9}}},
      {{{0.2, 0.4}, {-0.4, 0.7}, {0.9, 0.3}}},  // a block: the mixture of its points
  };
  const std::vector<double> cutoffs = {0.5, 1.0, 2.5};
  const std::vector<double> quantiles = {0.1, 0.5, 0.9};
  for (const Case& c : cases) {
    // One call gives the mean, variance, tail probabilities, tail means and quantiles of the
    // mixture; the rest of the loop rebuilds each of them independently by integration or
    // bisection.
    const Conditional r = conditional(t, c.pairs, cutoffs, quantiles);
    EXPECT_TRUE(r.cdf.empty());
    EXPECT_EQ(r.correction, 0.0);
    EXPECT_EQ(r.n_order_violations, 0u);
    const double n = static_cast<double>(c.pairs.size());
    double mean = 0.0, second = 0.0;
    for (const Gaussian& g : c.pairs) {
      // Twelve standard deviations on each side leave out a mass far below double precision, so
      // the cut ends do not add to the error.
      const double a = g.m - 12 * g.s, b = g.m + 12 * g.s;
      mean += gauss_integral(back, g.m, g.s, a, b) / n;
      // The second moment is averaged over the points before the squared mean is taken off. That
      // way the variance includes the spread between the points of a block, which an average of
      // their own variances would miss.
      second += gauss_integral([&](double y) { return back(y) * back(y); }, g.m, g.s, a, b) / n;
    }
    // Each class stands for its mean: the within-class spread is lost, a
    // share that grows as s² on this convex back-transform.
    double s2 = 0.0;
    for (const Gaussian& g : c.pairs) s2 = std::max(s2, g.s * g.s);
    const double variance = second - mean * mean;
    // For the first case s² is 0.36, so the mean may be off by 0.00144 of its size and the
    // variance by about 4.3 %.
    EXPECT_NEAR(r.mean, mean, 4e-3 * s2 * mean);
    EXPECT_NEAR(r.variance, variance, 0.12 * s2 * variance);
    ASSERT_EQ(r.probability_above.size(), cutoffs.size());
    for (std::size_t k = 0; k < cutoffs.size(); ++k) {
      // The table is increasing, so the probability of exceeding a cutoff equals the probability
      // of exceeding its score. That lets the tail be integrated in score space.
      const double y = t.forward(cutoffs[k]);
      double p = 0.0, m = 0.0;
      for (const Gaussian& g : c.pairs) {
        p += gauss_integral([](double) { return 1.0; }, g.m, g.s, y, g.m + 12 * g.s) / n;
        m += gauss_integral(back, g.m, g.s, y, g.m + 12 * g.s) / n;
      }
      // Held to 1e-9, with none of the class error that the means are allowed. The tail mean is m
      // / p, the integral over the tail divided by its probability.
      EXPECT_NEAR(r.probability_above[k], p, 1e-9) << k;
      EXPECT_NEAR(r.mean_above[k], m / p, 4e-3 * s2 * m / p) << k;
      EXPECT_GT(r.mean_above[k], cutoffs[k]);
    }
    ASSERT_EQ(r.quantile_values.size(), quantiles.size());
    for (std::size_t k = 0; k < quantiles.size(); ++k) {
      // The value whose mixture probability below is q.
      double lo = -20, hi = 20;
      // A mixture has no closed quantile formula, so this bisects its distribution function. 200
      // halvings of a width of 40 go past double precision, and hi ends at the smallest score
      // found that reaches the level.
      for (int i = 0; i < 200; ++i) {
        const double mid = 0.5 * (lo + hi);
        double f = 0.0;
        // The parenthesised conditional below is an lvalue: it picks which end of the bracket is
        // moved to mid.
        for (const Gaussian& g : c.pairs) f += phi((mid - g.m) / g.s) / n;
        (f < quantiles[k] ? lo : hi) = mid;
      }
      EXPECT_NEAR(r.quantile_values[k], back(hi), 1e-9 * back(hi)) << k;
    }
  }
}

TEST(MultigaussianConditional, DegenerateAndVanishingTails) {
  const NormalScoreTable t = lognormal_table();
  // s = 0: the whole mass at back(m).
  const std::vector<Gaussian> point = {{0.0, 0.0}};
  // The scores of these cutoffs are −0.5 and 0.5, on either side of the point mass at 0; the
  // cutoff 1.0 falls exactly on it.
  const double below = std::exp(-0.5), above = std::exp(0.5);
  const std::vector<double> cutoffs = {below, 1.0, above};
  const std::vector<double> levels = {0.0, 0.5, 1.0};
  const Conditional r = conditional(t, point, cutoffs, levels);
  EXPECT_DOUBLE_EQ(r.mean, t.back(0.0));
  EXPECT_EQ(r.variance, 0.0);
  // "Above" is strict: the cutoff that coincides with the mass gets probability 0, and its tail
  // mean is then undefined.
  EXPECT_EQ(r.probability_above, (std::vector<double>{1.0, 0.0, 0.0}));
  EXPECT_DOUBLE_EQ(r.mean_above[0], t.back(0.0));
  EXPECT_TRUE(std::isnan(r.mean_above[1]));  // forward(1) = 0 is not above m = 0
  EXPECT_TRUE(std::isnan(r.mean_above[2]));
  EXPECT_EQ(r.quantile_values[1], t.back(0.0));
  // Quantile 0 tends to the bracket's start; 1 is reached at m itself.
  EXPECT_NEAR(r.quantile_values[0], t.back(-1.0), 1e-9);
  EXPECT_NEAR(r.quantile_values[2], t.back(0.0), 1e-12);

  // A tail of at most 1e-12 adds its mass with the cutoff as its mean.
  const std::vector<Gaussian> far = {{-2.0, 0.1}};
  // Score −0.5 is 15 standard deviations above −2, which leaves a mass near 4e-51. Taken as 1
  // minus the lower probability this would round to 0, so the positive result below needs the
  // upper tail computed directly.
  const double z = t.back(-0.5);
  const Conditional tiny = conditional(t, far, std::vector<double>{z}, {});
  ASSERT_GT(tiny.probability_above[0], 0.0);
  EXPECT_LE(tiny.probability_above[0], 1e-12);
  EXPECT_DOUBLE_EQ(tiny.mean_above[0], z);
  // Only an exact zero mass gives NaN.
  const Conditional none = conditional(t, {{{-2.0, 0.001}}}, std::vector<double>{z}, {});
  // With s = 0.001 the cutoff is 1500 deviations away and the tail underflows to exactly 0, so
  // there is no mass to average over.
  EXPECT_EQ(none.probability_above[0], 0.0);
  EXPECT_TRUE(std::isnan(none.mean_above[0]));
}

// ---- the model ------------------------------------------------------------------------

TEST(MultigaussianModel, ValidateTablesAndJson) {
  struct Case {
    std::optional<std::pair<double, double>> tails;
    bool ok;
  };
  // Equal limits are accepted, while reversed, infinite and NaN limits are refused, all with the
  // same message.
  const std::vector<Case> cases = {{std::nullopt, true},
                                   {std::pair{5.0, 5.0}, true},
                                   {std::pair{5.0, 1.0}, false},
                                   {std::pair{1.0, kInf}, false},
                                   {std::pair{kNaN, 1.0}, false}};
  for (const Case& c : cases) {
    Multigaussian m = model();
    m.tails = c.tails;
    auto r = m.validate();
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().message(),
                "invalid parameters: tails must be finite with lower <= upper");
    }
  }

  std::vector<Sample> samples;
  // Each sample's x equals its value, so the later check on x would reveal samples that were
  // reordered during scoring.
  for (double v : {3.0, 1.0, 4.0, 1.5, 9.0}) samples.push_back(testing::at(v, 0, 0, v));
  Multigaussian m = model();
  auto plain = m.table(samples, std::nullopt);
  ASSERT_TRUE(plain);
  // Without tails of its own, the table ends at the smallest and largest sample value, 1 and 9.
  EXPECT_EQ(plain->tails, (std::pair{1.0, 9.0}));
  m.tails = std::pair{2.0, 8.0};  // narrower than the data: widened to it
  EXPECT_EQ(m.table(samples, std::nullopt)->tails, (std::pair{1.0, 9.0}));
  m.tails = std::pair{0.0, 20.0};
  EXPECT_EQ(m.table(samples, std::nullopt)->tails, (std::pair{0.0, 20.0}));
  const auto scored = m.scores(samples, *plain);
  ASSERT_EQ(scored.size(), samples.size());
  // Scoring replaces just the value: position and order stay, and a larger value keeps a larger
  // score, as samples 1 (1.0) and 3 (1.5) show.
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(scored[i].x, samples[i].x);
    EXPECT_EQ(scored[i].value, plain->forward(samples[i].value));
  }
  EXPECT_LT(scored[1].value, scored[3].value);
  auto empty = m.table({}, std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "invalid parameters: insufficient data: no values");
  const std::vector<double> zero = {0, 0, 0, 0, 0};
  EXPECT_EQ(m.table(samples, std::span<const double>(zero)).error().kind(),
            EstimError::InvalidParameters);

  Multigaussian j = model(0.1);
  j.tails = std::pair{0.5, 12.0};
  const std::string text = util::json::to_text(j);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test:
  // variogram must be written first.
  EXPECT_EQ(text.rfind("{\"variogram\":{", 0), 0u) << text;
  EXPECT_NE(text.find("},\"tails\":[0.5,12.0]}"), std::string::npos) << text;
  EXPECT_EQ(*util::json::read_text<Multigaussian>(text), j);
  const std::string vario = util::json::to_text(j.variogram);
  // Unknown keys are skipped and tails may be left out, but the variogram is required, as the
  // first bad case below shows.
  auto no_tails = util::json::read_text<Multigaussian>("{\"variogram\":" + vario + ",\"x\":1}");
  ASSERT_TRUE(no_tails);
  EXPECT_FALSE(no_tails->tails);
  // The array form takes the fields by position, variogram then tails, and needs exactly two
  // elements; one and three are both refused below.
  auto array = util::json::read_text<Multigaussian>("[" + vario + ",[1,2]]");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->tails, (std::pair{1.0, 2.0}));
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"{\"tails\":null}", "missing field `variogram`"},
      {"[" + vario + "]", "struct Multigaussian with 2 elements"},
      {"[" + vario + ",null,1]", "fewer elements in array"},
      {"3", "struct Multigaussian"},
  };
  for (const auto& [t, contains] : bad) {
    auto r = util::json::read_text<Multigaussian>(t);
    ASSERT_FALSE(r) << t;
    EXPECT_NE(r.error().message().find(contains), std::string::npos) << r.error().message();
  }
}

// ---- runs ----------------------------------------------------------------------------

// n samples over a 100 × 100 plane whose values are the normal scores of
// their ranks, in shuffled order: the fitted table maps each to itself.
std::vector<Sample> gaussian_samples(std::size_t n, std::uint64_t seed) {
  // The values are fixed by n; the seed affects only where they are placed. std::shuffle and the
  // evaluation order of the two coordinate draws may differ between toolchains, so tests should
  // not rely on a particular layout.
  std::mt19937_64 g(seed);
  std::vector<double> values;
  for (std::size_t i = 0; i < n; ++i)
    values.push_back(probit((static_cast<double>(i) + 0.5) / static_cast<double>(n)));
  std::shuffle(values.begin(), values.end(), g);
  std::vector<Sample> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(
        testing::at(testing::uniform(g, 0, 100), testing::uniform(g, 0, 100), 0.0, values[i]));
  return out;
}

TEST(MultigaussianPredict, GaussianDataGiveSimpleKriging) {
  const auto samples = gaussian_samples(300, 5);
  const Multigaussian m = model(0.05);
  // One pass without a distance limit that admits all 300 samples, so that plain kriging on the
  // full sample list is a direct reference.
  const std::vector<Search> passes = {search(1, 300, kInf)};
  std::vector<Point> targets;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) targets.push_back({8.0 + 17.0 * i, 5.0 + 18.0 * j, 0.0});
  auto r = m.predict(samples, std::nullopt, targets, std::nullopt, passes, {}, {});
  ASSERT_TRUE(r) << r.error().message();
  // The largest sample value, about 2.94. Beyond it the table follows its tail instead of the
  // identity.
  const double top = probit(299.5 / 300.0);
  const auto& full = multigaussian::full();
  // The variance of the class means, slightly below 1. Predicted variances come out smaller than
  // the kriging variance by this factor.
  double spread = 0.0;
  for (double c : full) spread += c * c / 200.0;
  std::size_t checked = 0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto e = krige(Kind::simple(0.0), targets[i], samples, m.variogram);
    ASSERT_TRUE(e);
    // The outermost class mean is 2.89, so 2.9 · s bounds how far the classes reach. With value
    // 0.5 and s = 0.8 that is 2.82 and the target is checked; with s = 0.9 it is 3.11 and the
    // target is skipped.
    const double s = std::sqrt(e->variance);
    // Where every class stays inside the data the table is the identity.
    if (std::abs(e->value) + 2.9 * s >= top) continue;
    ++checked;
    EXPECT_NEAR(r->mean[i], e->value, 1e-7) << i;
    EXPECT_NEAR(r->variance[i], e->variance * spread, 1e-7) << i;
    EXPECT_EQ(r->correction[i], 0.0);
  }
  // Guards against the skip above emptying the test: more than 18 of the 36 targets must have been
  // compared.
  EXPECT_GT(checked, targets.size() / 2);
  ASSERT_TRUE(r->diagnostics);
  EXPECT_EQ(r->diagnostics->n_samples[0], 300.0);
  // Passes are numbered from 1, so a target served by the first search reports 1.
  EXPECT_EQ(r->diagnostics->pass[0], 1.0);
  EXPECT_EQ(r->diagnostics->n_order_violations[0], 0.0);
}

TEST(MultigaussianPredict, ChecksPassesBlocksAndThreads) {
  auto samples = testing::scattered(200, 3);
  // Exponentiating makes the values positive and skewed, so the transform has real work to do,
  // unlike in the test before.
  for (Sample& s : samples) s.value = std::exp(s.value - 2.0);
  Multigaussian m = model(0.1);

  // Checks come first, in order: clamping search, tails, cutoffs, quantiles.
  Search clamp = search(1, 8, 50);
  clamp.high_grade = HighGrade{5.0, 10.0, std::nullopt, HighGradeMode::Clamp};
  // The clamping search is second in the list, so a check that looked at the first pass alone
  // would miss it.
  const std::vector<Search> clamping = {search(1, 8, 50), clamp};
  const std::vector<Search> ok = {search(4, 12, 12.0), search(1, 16, kInf)};
  const std::vector<Point> one = {{50, 50, 10}};
  const std::vector<double> nan_cutoff = {1.0, kNaN}, bad_q = {0.5, 1.2}, nan_q = {kNaN};
  Multigaussian bad_tails = m;
  bad_tails.tails = std::pair{2.0, 1.0};
  // Holds a pointer and spans, not copies, so the models, searches and lists declared above must
  // outlive the table of cases.
  struct Case {
    const Multigaussian* model;
    std::span<const Search> passes;
    std::span<const double> cutoffs, quantiles;
    std::string message;
  };
  const std::string clamp_msg =
      "invalid parameters: multi-Gaussian kriging does not clamp high grades; use mode drop";
  // The first row is wrong in four ways, and each of the next three drops the fault that was
  // reported before it. The message therefore shows which check runs first. The last row adds NaN,
  // which is not in [0, 1] either.
  const std::vector<Case> cases = {
      {&bad_tails, clamping, nan_cutoff, bad_q, clamp_msg},
      {&bad_tails, ok, nan_cutoff, bad_q,
       "invalid parameters: tails must be finite with lower <= upper"},
      {&m, ok, nan_cutoff, bad_q, "invalid parameters: cutoffs must be finite"},
      {&m, ok, {}, bad_q, "invalid parameters: quantiles must be in [0, 1]"},
      {&m, ok, {}, nan_q, "invalid parameters: quantiles must be in [0, 1]"},
  };
  for (const Case& c : cases) {
    auto r = c.model->predict(samples, std::nullopt, one, std::nullopt, c.passes, c.cutoffs,
                              c.quantiles);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Cross-validation takes no cutoffs or quantiles but must refuse clamping and bad tails with the
  // same messages.
  EXPECT_EQ(m.cross_validate(samples, std::nullopt, clamping, std::nullopt).error().message(),
            clamp_msg);
  EXPECT_EQ(bad_tails.cross_validate(samples, std::nullopt, ok, std::nullopt).error().message(),
            "invalid parameters: tails must be finite with lower <= upper");
  auto no_samples = m.predict({}, std::nullopt, one, std::nullopt, ok, {}, {});
  ASSERT_FALSE(no_samples);
  EXPECT_EQ(no_samples.error().message(), "invalid parameters: insufficient data: no values");

  std::vector<Point> targets;
  for (int i = 0; i < 15; ++i)
    for (int j = 0; j < 15; ++j) targets.push_back({7.0 * i + 1.0, 7.0 * j + 1.0, 10.0});
  targets.push_back({5000, 5000, 0});  // out of every pass's reach but the last
  // The wider second pass is there for targets that the narrow one cannot serve with at least 4
  // samples within 12.
  const std::vector<Search> passes = {search(4, 12, 12.0), search(2, 16, 40.0)};
  const std::vector<double> cutoffs = {0.5, 1.0, 2.0};
  const std::vector<double> quantiles = {0.0, 0.25, 0.5, 1.0};
  // Four points around the block centre, given relative to each target: they are added to it and
  // are not positions of their own.
  const std::vector<Point> offsets = {
      {-1.5, -1.5, 0}, {1.5, -1.5, 0}, {-1.5, 1.5, 0}, {1.5, 1.5, 0}};
  // The limit object lasts until the lambda returns, so it covers the whole prediction and ends
  // before the next run.
  auto run = [&](std::size_t threads, bool block) {
    parallel::ThreadLimit limit(threads);
    std::optional<std::span<const Point>> off;
    if (block) off = offsets;
    return m.predict(samples, std::nullopt, targets, off, passes, cutoffs, quantiles);
  };
  const auto point = run(1, false), block = run(1, true);
  ASSERT_TRUE(point && block);
  // One and eight threads must agree to the last bit, so no result may depend on how the targets
  // are shared out.
  expect_same(*point, *run(8, false));
  expect_same(*block, *run(8, true));

  // The target at (5000, 5000) finds too few samples within 12 or 40, so its row is NaN, pass
  // number included.
  const std::size_t last = targets.size() - 1;
  EXPECT_TRUE(std::isnan(point->mean[last]));
  EXPECT_TRUE(std::isnan(point->correction[last]));
  EXPECT_TRUE(std::isnan(point->diagnostics->pass[last]));
  EXPECT_TRUE(point->thresholds.empty() && point->cdf.empty());
  EXPECT_EQ(point->cutoffs, cutoffs);
  EXPECT_EQ(point->quantiles, quantiles);
  const auto t = *m.table(samples, std::nullopt);
  const auto scored = m.scores(samples, t);
  // Stops before the last row, because comparisons with NaN are false. Cutoffs and quantile levels
  // are listed in rising order, so probabilities must not rise and quantile values must not fall.
  for (std::size_t i = 0; i < last; ++i) {
    EXPECT_EQ(point->correction[i], 0.0);
    EXPECT_GE(point->diagnostics->pass[i], 1.0);
    for (std::size_t k = 0; k + 1 < cutoffs.size(); ++k)
      EXPECT_GE(point->probability_above[k][i], point->probability_above[k + 1][i]);
    for (std::size_t k = 0; k + 1 < quantiles.size(); ++k)
      EXPECT_LE(point->quantile_values[k][i], point->quantile_values[k + 1][i]);
  }
  // One block row is the conditional of the Gaussians at its four points.
  const std::size_t i = 100;
  // The neighbourhood rebuilt below uses the limits of the first pass, so the comparison holds
  // only if this block was served by it. Target 100 is i = 6, j = 10, at (43, 71, 10).
  ASSERT_EQ(block->diagnostics->pass[i], 1.0);
  std::vector<std::size_t> order(scored.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  const Point c = targets[i];
  auto d2 = [&](std::size_t k) {
    const Sample& s = scored[k];
    return (s.x - c[0]) * (s.x - c[0]) + (s.y - c[1]) * (s.y - c[1]) + (s.z - c[2]) * (s.z - c[2]);
  };
  // A stable sort leaves samples at equal distance in input order, so the choice of the nearest 12
  // is well defined.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return d2(a) < d2(b); });
  // The limit 144 is the squared radius 12² and the cap of 12 is max_samples of the first pass;
  // change them together with that search.
  std::vector<Sample> nearest;
  for (std::size_t k : order)
    if (d2(k) <= 144.0 && nearest.size() < 12) nearest.push_back(scored[k]);
  // One set of neighbours, chosen around the block centre, serves all four points and gives one
  // Gaussian for each.
  auto g = m.kriged(c, nearest, std::span<const Point>(offsets));
  ASSERT_TRUE(g);
  ASSERT_EQ(g->size(), 4u);
  const Conditional expected = conditional(t, *g, cutoffs, quantiles);
  EXPECT_NEAR(block->mean[i], expected.mean, 1e-12);
  EXPECT_NEAR(block->probability_above[1][i], expected.probability_above[1], 1e-12);
}

TEST(MultigaussianCrossValidation, OwnScoreProbabilities) {
  auto samples = testing::scattered(60, 11);
  // When this sample is left out, no other lies within 60 of it, so its row checks the NaN result.
  samples.push_back(testing::at(5000, 5000, 0, 2.5));  // out of reach
  const Multigaussian m = model(0.1);
  const std::vector<Search> passes = {search(2, 10, 60.0)};
  auto run = [&](std::size_t threads, std::optional<std::uint64_t> folds) {
    parallel::ThreadLimit limit(threads);
    return m.cross_validate(samples, std::nullopt, passes, folds);
  };
  const auto r = run(1, std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  // The pair holds the summary and, for each sample, the probability that its prediction puts
  // below the sample's own score.
  const auto& [s, own] = *r;
  ASSERT_EQ(own.size(), samples.size());
  EXPECT_FALSE(s.diagnostics);
  EXPECT_TRUE(s.cutoffs.empty() && s.quantiles.empty() && s.probability_above.empty());
  EXPECT_TRUE(std::isnan(own.back()));
  EXPECT_TRUE(std::isnan(s.mean.back()));
  EXPECT_TRUE(std::isnan(s.variance.back()));
  const auto eight = run(8, std::nullopt);
  expect_same(s, eight->first);
  expect_same(own, eight->second);

  // Sample 0 against simple kriging of the scores of its nearest others.
  const auto t = *m.table(samples, std::nullopt);
  const auto scored = m.scores(samples, t);
  const Point p0 = samples[0].point();
  // Starting at begin() + 1 drops sample 0, which would otherwise be its own nearest neighbour.
  std::vector<Sample> others(scored.begin() + 1, scored.end());
  auto d = [&](const Sample& a) { return std::hypot(a.x - p0[0], a.y - p0[1], a.z - p0[2]); };
  std::stable_sort(others.begin(), others.end(),
                   [&](const Sample& a, const Sample& b) { return d(a) < d(b); });
  // Distances here are not squared, so the limit is the radius 60 itself, and 10 is max_samples of
  // the pass.
  std::vector<Sample> nearest;
  for (const Sample& o : others)
    if (d(o) <= 60.0 && nearest.size() < 10) nearest.push_back(o);
  const auto e = krige(Kind::simple(0.0), p0, nearest, m.variogram);
  ASSERT_TRUE(e);
  const double sd = std::sqrt(e->variance);
  // The score is standardised with the kriged mean and standard deviation: a sample exactly at its
  // prediction would give 0.5.
  EXPECT_NEAR(own[0], phi((scored[0].value - e->value) / sd), 1e-12);
  // The same Gaussian must also yield the back-transformed mean and variance, which ties the two
  // halves of the result together.
  const Gaussian g0{e->value, sd};
  const Conditional c0 = conditional(t, std::span<const Gaussian>(&g0, 1), {}, {});
  EXPECT_NEAR(s.mean[0], c0.mean, 1e-12);
  EXPECT_NEAR(s.variance[0], c0.variance, 1e-12);

  auto folded = run(1, 4u);
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->second.size(), samples.size());
  // With four folds no reference values are computed; the test asks for one probability per sample
  // and the same bits from one and eight threads.
  expect_same(folded->second, run(8, 4u)->second);
  // Zero folds must come back as an error, not be taken as the setting without folds.
  EXPECT_EQ(run(1, 0u).error().kind(), EstimError::InvalidParameters);
}

}  // namespace
}  // namespace gralven::estimation
