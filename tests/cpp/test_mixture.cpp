/*
 * Checks Gaussian mixtures with missing values, from the conditional algebra of one covariance up
 * to fitting, model selection, JSON and imputation. Expected numbers are recomputed here from
 * closed forms with explicit inverses, or follow from a simple case such as one component or a
 * pure nugget. NaN marks a missing value in a row. Exact comparisons between runs are deliberate:
 * the same data and seed must give the same bits whatever the thread count, so fitted models and
 * imputed rows are compared with EXPECT_EQ.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gralven/transforms/multivariate/impute.h"
#include "gralven/transforms/multivariate/mixture.h"
#include "gralven/util/json.h"
#include "gralven/util/parallel.h"
#include "gralven/util/random.h"

namespace gralven::transforms::mv {
namespace {

namespace json = util::json;
namespace vg = gralven::variogram;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Unwraps a result or records its message as a test failure. A failed result yields a default T,
// so the test runs on without reading a value that is not there; T must be default constructible.
template <class T>
T ok(TransformResult<T>&& r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? std::move(*r) : T{};
}

// Two clusters in two variables.
Rows clusters(std::size_t n, std::uint64_t seed) {
  random::ChaCha12 rng(seed);
  Rows rows;
  for (std::size_t i = 0; i < n; ++i) {
    // Rows 0, 3, 6 and so on form the second cluster, around (5, -2), which gives it a true
    // proportion of 1/3. The others lie around (0, 0) with variances 1 and 4.
    const bool second = i % 3 == 0;
    const double a = rng.normal(), b = rng.normal();
    rows.push_back(second ? std::vector<double>{5 + a, -2 + 0.5 * a + b}
                          : std::vector<double>{a, 2 * b});
  }
  return rows;
}

// One component in one variable. The second argument is the variance, so single(3, 4) has a
// standard deviation of 2.
GaussianMixture single(double mean, double variance) {
  GaussianMixture g;
  g.proportions = {1.0};
  g.means = {Eigen::VectorXd::Constant(1, mean)};
  g.covariances = {Eigen::MatrixXd::Constant(1, 1, variance)};
  return g;
}

TEST(MixtureView, DensityFillAndSingularBlocks) {
  Eigen::MatrixXd s(3, 3);
  s << 4, 1, 0.5, 1, 2, 0.3, 0.5, 0.3, 1;
  // In these masks true means the variable is present, and the view treats the rest as missing.
  const bool all[] = {true, true, true};
  const bool first_missing[] = {false, true, true};
  const bool none[] = {false, false, false};
  const View full = ok(View::make(s, all));
  const std::vector<double> mean = {1, 2, 3}, row = {0.5, 2.5, 2};
  // Against the closed form with an explicit inverse.
  const Eigen::Vector3d r(-0.5, 0.5, -1);
  // r is row minus mean, (0.5 - 1, 2.5 - 2, 2 - 3), and the factor 3 is the number of present
  // variables.
  const double expected =
      -0.5 * (3 * std::log(2 * M_PI) + std::log(s.determinant()) + r.dot(s.inverse() * r));
  EXPECT_NEAR(full.log_density(mean, row), expected, 1e-12);
  const View part = ok(View::make(s, first_missing));
  EXPECT_EQ(part.missing, (std::vector<std::size_t>{0}));
  // Regression of variable 0 on variables 1 and 2: (1, 0.5) times the inverse of their block is
  // (0.85, 0.7) / 1.91. The fill is then 1 + (0.85 · 0.5 - 0.7) / 1.91 ≈ 0.856, and the variance
  // left over is 4 - 1.2 / 1.91 ≈ 3.372.
  const Eigen::RowVector2d gain = s.block(0, 1, 1, 2) * s.block(1, 1, 2, 2).inverse();
  const auto filled = part.fill(mean, std::vector<double>{kNaN, 2.5, 2});
  EXPECT_NEAR(filled[0], 1 + gain.dot(Eigen::Vector2d(0.5, -1)), 1e-12);
  EXPECT_NEAR(part.missing_covariance(0, 0), 4 - gain.dot(s.block(1, 0, 2, 1).col(0)), 1e-12);
  // With nothing present there is nothing to condition on: the covariance stays whole, and the log
  // density is 0, a factor of 1 that leaves component weights alone.
  const View empty = ok(View::make(s, none));
  EXPECT_EQ(empty.missing_covariance, s);
  EXPECT_EQ(empty.log_density(mean, row), 0.0);
  // A matrix of ones has rank 1, so it has no inverse over three variables.
  Eigen::MatrixXd singular = Eigen::MatrixXd::Ones(3, 3);
  auto bad = View::make(singular, all);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "fitting failed: a component covariance is singular");
  Eigen::MatrixXd nan = s;
  nan(1, 1) = kNaN;
  EXPECT_FALSE(View::make(nan, all));
}

TEST(MixtureModel, EvaluationContracts) {
  GaussianMixture g;
  g.proportions = {0.25, 0.75};
  g.means = {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 2, 3)};
  g.covariances = {Eigen::MatrixXd::Identity(3, 3), 2 * Eigen::MatrixXd::Identity(3, 3)};
  EXPECT_EQ(g.pdf(std::vector<double>{1, kNaN, 2}).error().message(),
            "invalid parameters: rows must have 3 finite values");
  // Unlike the density, the posterior accepts NaN and judges a row by its present values; only the
  // row length must match.
  EXPECT_TRUE(g.posterior(std::vector<double>{1, kNaN, 2}));
  EXPECT_EQ(g.posterior(std::vector<double>{1, 2}).error().message(),
            "invalid parameters: rows must have 3 values");
  const auto p = ok(g.posterior(std::vector<double>{kNaN, kNaN, kNaN}));
  EXPECT_NEAR(p[0], 0.25, 1e-15);
  EXPECT_NEAR(p[1], 0.75, 1e-15);
  // The density is the weighted sum of the component densities.
  const std::vector<double> x = {0.5, 1, 2};
  double direct = 0;
  for (std::size_t c = 0; c < 2; ++c) {
    const Eigen::Vector3d r = Eigen::Vector3d(0.5, 1, 2) - g.means[c];
    direct += g.proportions[c] * std::exp(-0.5 * r.dot(g.covariances[c].inverse() * r)) /
              std::sqrt(std::pow(2 * M_PI, 3) * g.covariances[c].determinant());
  }
  EXPECT_NEAR(ok(g.pdf(x)), direct, 1e-15);
  auto [m, c] = g.moments();
  EXPECT_NEAR(m[2], 2.25, 1e-15);
  // Total variance is the spread within components, 0.25 · 1 + 0.75 · 2 = 1.75, plus the spread
  // between their means, 0.25 · 0.75 · (1 - 0)² = 0.1875.
  EXPECT_NEAR(c(0, 0), 0.25 + 1.5 + 0.25 * 0.75, 1e-14);
  // Conditionals: nothing missing, everything missing.
  auto none = ok(conditional(std::vector<double>{0, 0}, Eigen::Matrix2d::Identity(), std::vector<double>{1, 2}));
  EXPECT_EQ(none.filled, (std::vector<double>{1, 2}));
  EXPECT_TRUE(none.missing.empty());
  EXPECT_EQ(none.covariance.size(), 0);
  Eigen::Matrix2d s;
  s << 2, 1, 1, 3;
  // Here infinity counts as missing just like NaN, whereas fitting refuses it. With no value
  // present the fill is the mean itself.
  auto all = ok(conditional(std::vector<double>{4, 5}, s, std::vector<double>{kNaN, kInf}));
  EXPECT_EQ(all.filled, (std::vector<double>{4, 5}));
  EXPECT_EQ(all.missing, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(all.covariance, Eigen::MatrixXd(s));
}

TEST(MixtureModel, QuantileSampleAndReference) {
  const GaussianMixture g = single(0, 1);
  EXPECT_NEAR(g.quantile(0.975), 1.959963984540054, 1e-14);
  EXPECT_NEAR(g.quantile(0.5), 0.0, 1e-15);
  EXPECT_EQ(g.cdf1(0.0), 0.5);
  // Probability 0 gives a finite bound, -12 for the standard normal, although the support is
  // reported as unbounded.
  EXPECT_NEAR(g.quantile(0.0), -12.0, 1e-12);
  EXPECT_EQ(g.support(), std::make_pair(-kInf, kInf));
  const GaussianMixture h = single(3, 4);
  EXPECT_NEAR(h.quantile(0.5), 3.0, 1e-15);
  EXPECT_EQ(h.sample(50, 9), h.sample(50, 9));
  EXPECT_NE(h.sample(50, 9), h.sample(50, 10));
  EXPECT_TRUE(h.sample(0, 9).empty());
}

TEST(MixtureFit, ValidationMessagesInOrder) {
  const Rows good = clusters(30, 1);
  const std::vector<double> two = {1, 1};
  struct Case {
    Rows rows;
    std::optional<std::vector<double>> weights;
    std::size_t k;
    const char* expected;
  };
  // Several rows break more than one rule, which pins the order of the checks: the third has both
  // an infinity and 0 components, and the infinity is reported. In the sixth, variable 0 has a
  // single value among three rows.
  const std::vector<Case> cases = {
      {{}, std::nullopt, 1, "invalid parameters: ragged/empty rows"},
      {{{1, 2}, {3}}, std::nullopt, 1, "invalid parameters: ragged/empty rows"},
      {{{1, kInf}, {3, 4}}, std::nullopt, 0, "invalid parameters: infinite value"},
      {good, std::nullopt, 0, "invalid parameters: components must be ≥ 1"},
      {good, two, 1, "invalid parameters: weights must match rows, be ≥ 0 and sum > 0"},
      {{{1, 2}, {kNaN, 3}, {kNaN, 4}}, std::nullopt, 1, "insufficient data: variable 0 has < 2 values"},
      {{{1, 2}, {2, 2}, {3, 2}}, std::nullopt, 1, "invalid parameters: variable 1 is constant"},
      {Rows(good.begin(), good.begin() + 8), std::nullopt, 3,
       "insufficient data: 8 rows are too few for 3 components"},
  };
  for (const auto& c : cases) {
    Weights w;
    // The span only borrows the vector held in cases, which outlives the call. Without weights w
    // keeps its default.
    if (c.weights) w = std::span<const double>(*c.weights);
    auto r = GaussianMixture::fit(c.rows, w, c.k, 0);
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(r.error().message(), c.expected);
  }
  // One row more than the refused case. Both counts fit a minimum of k · (d + 1) rows, here 3 · (2
  // + 1) = 9.
  EXPECT_TRUE(GaussianMixture::fit(Rows(good.begin(), good.begin() + 9), std::nullopt, 3, 0));
  // Refused before the per-row results (n·k·d values) are allocated.
  Rows many;
  // The values vary so that the constant-column check passes. The results would take 70000 · 35000
  // · 1 = 2.45 billion values.
  for (int i = 0; i < 70000; ++i) many.push_back({static_cast<double>(i % 97)});
  EXPECT_EQ(GaussianMixture::fit(many, std::nullopt, 35000, 0).error().message(),
            "invalid parameters: 70000 rows of 1 values are too many for 35000 components");
  EXPECT_EQ(GaussianMixture::select(good, std::nullopt, 0, 0).error().message(),
            "invalid parameters: max_components must be ≥ 1");
}

// With one component the fit has a closed form, so it can be checked without any iteration. BIC
// uses the 90 rows as its sample size, not the total weight of 223.
TEST(MixtureFit, OneComponentIsTheWeightedMomentsPlusRidge) {
  const Rows rows = clusters(90, 4);
  std::vector<double> w(rows.size());
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = 1.0 + static_cast<double>(i % 4);
  const GaussianMixture g = ok(GaussianMixture::fit(rows, std::span<const double>(w), 1, 0));
  // The seed must not matter with a single component.
  EXPECT_EQ(g, ok(GaussianMixture::fit(rows, std::span<const double>(w), 1, 77)));
  double total = 0;
  Eigen::Vector2d mean = Eigen::Vector2d::Zero();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    total += w[i];
    mean += w[i] * Eigen::Vector2d(rows[i][0], rows[i][1]);
  }
  mean /= total;
  Eigen::Matrix2d cov = Eigen::Matrix2d::Zero();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Eigen::Vector2d r = Eigen::Vector2d(rows[i][0], rows[i][1]) - mean;
    cov += w[i] * r * r.transpose();
  }
  // Divided by the total weight, with no correction for the estimated mean.
  cov /= total;
  EXPECT_NEAR((g.means[0] - mean).norm(), 0.0, 1e-12);
  // The ridge adds a millionth of each variable's own variance to the diagonal, so it follows the
  // variable's units.
  const Eigen::Matrix2d ridge = (1e-6 * cov.diagonal()).asDiagonal();
  EXPECT_NEAR((g.covariances[0] - cov - ridge).norm(), 0.0, 1e-12);
  EXPECT_EQ(g.proportions[0], 1.0);
  // BIC with p = 1 + 2 + 3 − 1 = 5 free parameters.
  EXPECT_NEAR(g.bic, 5 * std::log(90.0) - 2 * g.log_likelihood, 1e-9);
  // Scaling the weights changes nothing beyond rounding.
  std::vector<double> scaled = w;
  for (double& x : scaled) x *= 7.5;
  const GaussianMixture h = ok(GaussianMixture::fit(rows, std::span<const double>(scaled), 1, 0));
  EXPECT_NEAR(h.log_likelihood, g.log_likelihood, 1e-9);
}

TEST(MixtureFit, SameModelForEveryThreadCountAndMissingRows) {
  Rows rows = clusters(3000, 8);
  // Multiples of 7 alternate between even and odd, so the gaps alternate between the two columns.
  // Row 5 is not among them and is blanked whole below.
  for (std::size_t i = 0; i < rows.size(); i += 7) rows[i][i % 2] = kNaN;
  rows[5] = {kNaN, kNaN};
  const GaussianMixture many = ok(GaussianMixture::fit(rows, std::nullopt, 2, 3));
  GaussianMixture one;
  {
    // The limit is meant for this fit alone, hence the block; the model is declared outside so
    // that it can be compared afterwards.
    parallel::ThreadLimit limit(1);
    one = ok(GaussianMixture::fit(rows, std::nullopt, 2, 3));
  }
  EXPECT_EQ(many, one);
  // The clusters are found: proportions 1/3 and 2/3 in some order.
  const double small = std::min(many.proportions[0], many.proportions[1]);
  EXPECT_NEAR(small, 1.0 / 3.0, 0.03);
  // A row with nothing present has the proportions as responsibilities.
  const auto p = ok(many.posterior(std::vector<double>{kNaN, kNaN}));
  EXPECT_NEAR(p[0], many.proportions[0], 1e-12);
  // d = 2, k = 2: p = 11.
  EXPECT_NEAR(many.bic, 11 * std::log(3000.0) - 2 * many.log_likelihood, 1e-6);
  // The second part of the result holds one BIC per component count, starting at 1, so index 1 is
  // the two-component fit, which must beat the single one.
  auto sel = ok(GaussianMixture::select(rows, std::nullopt, 3, 3));
  EXPECT_EQ(sel.second.size(), 3u);
  EXPECT_LT(sel.second[1], sel.second[0]);
}

TEST(MixtureJson, RoundTripAndRefusals) {
  const GaussianMixture g = ok(GaussianMixture::fit(clusters(60, 2), std::nullopt, 2, 1));
  auto doc = json::parse(json::to_text(g));
  ASSERT_TRUE(doc);
  EXPECT_EQ(json::read<GaussianMixture>(*doc).value(), g);
  // Each text must be valid JSON, because the parse result is used unchecked; only the reading of
  // the model is under test.
  const auto read = [](const std::string& text) {
    auto d = json::parse(text);
    auto r = json::read<GaussianMixture>(*d);
    return r ? std::string("ok") : r.error().message();
  };
  // A matrix is written as its values, then rows and columns; a vector has null in place of the
  // columns. This is the 2 by 2 identity.
  const std::string good_cov = R"([[1,0,0,1],2,2])";
  EXPECT_EQ(read(R"({"proportions":[1],"means":[[[0,0,0],2,null]],"covariances":[)" + good_cov +
                 R"(],"log_likelihood":0,"bic":1})"),
            "Expected 2 components, found 3");
  EXPECT_EQ(read(R"({"proportions":[1],"means":[[[0,0],2,null]],"covariances":[)" + good_cov +
                 R"(],"log_likelihood":0,"bic":1,"x":2})"),
            "ok");
  // Symmetric, but the determinant is 1 - 4 = -3, so it is not positive definite.
  EXPECT_EQ(read(R"({"proportions":[1],"means":[[[0,0],2,null]],"covariances":[[[1,2,2,1],2,2]],)"
                 R"("log_likelihood":0,"bic":1})"),
            "mixture covariances must be symmetric and positive definite");
  EXPECT_EQ(read(R"({"proportions":[],"means":[],"covariances":[],"log_likelihood":0,"bic":1})"),
            "a mixture needs at least one component");
  EXPECT_EQ(read(R"({"proportions":[-1],"means":[[[0,0],2,null]],"covariances":[)" + good_cov +
                 R"(],"log_likelihood":0,"bic":1})"),
            "mixture proportions must be finite and ≥ 0");
  // rfind with position 0 tests the start of the message only, leaving its ending free.
  EXPECT_EQ(read(R"({"proportions":[1],"means":[[[0,0],2,null]],"covariances":[)" + good_cov +
                 R"(],"log_likelihood":null,"bic":1})")
                .rfind("invalid type: null", 0),
            0u);
}

// ---- imputer ----

TEST(Imputer, FitChecks) {
  struct Case {
    Rows rows;
    std::optional<std::vector<double>> weights;
    const char* expected;
  };
  // The last case has a positive total weight of 2, but the two rows where variable 1 is present
  // both weigh 0, so nothing could be estimated for it. Weights must therefore be checked per
  // variable.
  const std::vector<Case> cases = {
      {{}, std::nullopt, "invalid parameters: ragged/empty rows"},
      {{{1, 2}, {3}}, std::nullopt, "invalid parameters: ragged/empty rows"},
      {{{1, kInf}, {2, 3}}, std::nullopt, "invalid parameters: infinite value"},
      {{{1, 2}, {2, 3}}, std::vector<double>{1, -1},
       "invalid parameters: weights must match rows, be ≥ 0 and sum > 0"},
      {{{1, kNaN}, {2, kNaN}, {3, 6}}, std::nullopt, "insufficient data: variable 1 has < 2 values"},
      {{{1, kNaN}, {2, 5}, {3, 6}, {4, kNaN}}, std::vector<double>{1, 0, 0, 1},
       "invalid parameters: weights sum ≤ 0"},
  };
  for (const auto& c : cases) {
    Weights w;
    if (c.weights) w = std::span<const double>(*c.weights);
    auto r = GaussianImputer::fit_mixture(c.rows, w, 1, 0);
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(r.error().message(), c.expected);
  }
  // Negative zero equals zero, so it passes the check for weights ≥ 0.
  const std::vector<double> neg0 = {-0.0, 1, 1};
  EXPECT_TRUE(GaussianImputer::fit({{1, kNaN}, {2, 5}, {3, 6}}, std::span<const double>(neg0)));
}

TEST(Imputer, SpatialVariogramsAndCorrelation) {
  Rows rows = clusters(200, 6);
  for (std::size_t i = 0; i < rows.size(); i += 5) rows[i][1] = kNaN;
  const GaussianImputer base = ok(GaussianImputer::fit(rows, std::nullopt));
  const Eigen::MatrixXd r = base.correlation();
  EXPECT_NEAR(r(0, 0), 1.0, 1e-12);
  EXPECT_NEAR(r(0, 1), base.mixture.covariances[0](0, 1) /
                           std::sqrt(base.mixture.covariances[0](0, 0) * base.mixture.covariances[0](1, 1)),
              1e-12);
  // The sill turns the variogram into correlations, so it must be positive and finite: the nugget
  // alone has 1, the second has 0, and the power model grows without bound.
  const auto nugget = vg::Variogram::make(1.0, {}).value();
  const auto zero = vg::Variogram::make(0.0, {}).value();
  const auto power = vg::Variogram::make(0.0, {{vg::Model(vg::ModelKind::Power), 1.0, 10.0}}).value();
  EXPECT_TRUE(GaussianImputer::with_spatial(base, nugget, 4));
  for (const auto& bad : {zero, power})
    EXPECT_EQ(GaussianImputer::with_spatial(base, bad, 4).error().message(),
              "invalid parameters: the spatial variogram needs a finite, positive sill");
  // A pure nugget: every correlation is 0, so the spatial result is the plain one.
  std::vector<std::array<double, 3>> coords;
  // A grid of 20 by 10 points with spacing 1, so no two rows share a place.
  for (std::size_t i = 0; i < rows.size(); ++i) coords.push_back({static_cast<double>(i % 20), static_cast<double>(i / 20), 0});
  const GaussianImputer sp = ok(GaussianImputer::with_spatial(base, nugget, 4));
  const Rows plain = ok(base.impute(rows, std::nullopt, 5));
  // Exact equality also requires the spatial path to use the same random draws as the plain one
  // for the same seed.
  EXPECT_EQ(ok(sp.impute(rows, std::span<const std::array<double, 3>>(coords), 5)), plain);
  EXPECT_EQ(sp.impute(rows, std::nullopt, 5).error().message(),
            "invalid parameters: a spatial imputer needs coords");
  EXPECT_EQ(sp.impute(rows, std::span<const std::array<double, 3>>(coords).first(10), 5).error().message(),
            "invalid parameters: coords must have one row per data row");
  EXPECT_EQ(base.impute({{1, 2, 3}}, std::nullopt, 5).error().message(),
            "invalid parameters: rows must have 2 values");
  // Present values are kept bit for bit; every NaN is filled.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!std::isnan(rows[i][0])) {
      EXPECT_EQ(plain[i][0], rows[i][0]);
    }
    EXPECT_FALSE(std::isnan(plain[i][1]));
  }
  // A spherical variogram conditions on neighbours; still deterministic per thread count.
  const auto sph = vg::Variogram::make(0.1, {{vg::Model(vg::ModelKind::Spherical), 0.9, 6.0}}).value();
  const GaussianImputer near = ok(GaussianImputer::with_spatial(base, sph, 6));
  const Rows a = ok(near.impute(rows, std::span<const std::array<double, 3>>(coords), 8));
  Rows b;
  {
    parallel::ThreadLimit limit(1);
    b = ok(near.impute(rows, std::span<const std::array<double, 3>>(coords), 8));
  }
  EXPECT_EQ(a, b);
  // Guards against a spatial mode that ignores neighbours, which would pass the thread comparison
  // too.
  EXPECT_NE(a, plain);
  // A neighbour count whose systems could not be solved is refused up front.
  Rows wide = clusters(5000, 3);
  wide[0][1] = kNaN;
  std::vector<std::array<double, 3>> spread;
  for (std::size_t i = 0; i < wide.size(); ++i) spread.push_back({static_cast<double>(i), 0, 0});
  // The count is accepted here and refused only when imputing, where the data are known. Even
  // limited to the rows at hand, 5000 rows of 2 variables could give nearly 10000 values, above
  // 8192.
  const GaussianImputer huge = ok(GaussianImputer::with_spatial(base, sph, 1000000));
  EXPECT_EQ(huge.impute(wide, std::span<const std::array<double, 3>>(spread), 1).error().message(),
            "invalid parameters: neighbors is too large: each row would solve a system of more than "
            "8192 values");
  // JSON round trip, with and without the spatial mode.
  for (const GaussianImputer* g : {&base, &near}) {
    auto doc = json::parse(json::to_text(*g));
    ASSERT_TRUE(doc);
    EXPECT_EQ(json::read<GaussianImputer>(*doc).value(), *g);
  }
  auto doc = json::parse(json::to_text(base));
  // The plain imputer leaves the key out instead of writing null.
  EXPECT_EQ(doc->find("spatial"), nullptr);
}

}  // namespace
}  // namespace gralven::transforms::mv
