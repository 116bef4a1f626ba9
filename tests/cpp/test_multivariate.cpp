/*
 * Checks the multivariate transforms from the bottom up: row validation, weighted moments, the
 * eigen decomposition and the linear map come first, then PCA, MAF, stepwise conditional, PPMT and
 * the wrapper that gives several of them one interface. The usual path is to fit on rows from a
 * seeded stream, map forward, map back and compare with the input, then write the model as JSON
 * and read it again. Failures are compared by their display text, so changing the wording of an
 * error breaks tests here. Exact equality is used where two paths must run the same arithmetic or
 * the numbers come out exact; tolerances cover real rounding.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gralven/transforms/multivariate/decorrelation.h"
#include "gralven/transforms/multivariate/pca.h"
#include "gralven/transforms/multivariate/ppmt.h"
#include "gralven/transforms/multivariate/stepwise.h"
#include "gralven/transforms/normal.h"
#include "gralven/util/json.h"
#include "gralven/util/parallel.h"
#include "gralven/util/random.h"

namespace gralven::transforms::mv {
namespace {

namespace json = util::json;
// Serves both as a bad input value and as filler for memory that a correct stride must skip.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string message(const TransformError& e) { return e.message(); }

// Unwraps a result that should be a success. The check is non-fatal, so after a failure the test
// goes on with a default-constructed T, which T must therefore support.
template <class T>
T ok(TransformResult<T>&& r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? std::move(*r) : T{};
}

// Returns "ok" or the message from reading text into a T. The text itself must be valid JSON,
// since the parsed document is dereferenced straight after a non-fatal check; only the step from
// document to T may fail.
template <class T>
std::string read_error(const std::string& text) {
  auto doc = json::parse(text);
  EXPECT_TRUE(doc);
  T out{};
  auto r = json::read(*doc, out);
  return r ? std::string("ok") : r.error().message();
}

// Correlated, skewed rows from a fixed stream.
Rows skewed_rows(std::size_t n, std::uint64_t seed) {
  random::ChaCha12 rng(seed);
  Rows rows;
  for (std::size_t i = 0; i < n; ++i) {
    // Separate declarators are evaluated left to right, so the stream is consumed in the fixed
    // order a, b, c. Reordering them would change the rows of every test that uses this helper.
    const double a = rng.normal(), b = rng.normal(), c = rng.normal();
    // The first column is positive with a long right tail, and the second is skewed by the squared
    // term. The shared a and b correlate the columns, while c gives the third its own variation,
    // so the covariance is not singular.
    rows.push_back({std::exp(a), a + 0.5 * b * b, 0.3 * a - b + c});
  }
  return rows;
}

// ---- check_rows and moments ----

struct RowsCase {
  const char* name;
  Rows rows;
  // The case owns its weights, because the Weights argument built from them is only a span.
  std::optional<std::vector<double>> weights;
  const char* expected;  // display text, or "" for success
};

TEST(MultivariateRows, CheckRowsReportsTheFirstFailure) {
  // The first case also has a NaN and a negative weight, so it proves that the row count is tested
  // before either. Negative zero passes because it is not less than 0, while -1e-300 is refused
  // however small it is.
  const std::vector<RowsCase> cases = {
      {"one row", {{1, kNaN}}, std::vector<double>{-1}, "insufficient data: need ≥ 2 rows"},
      {"no rows", {}, std::nullopt, "insufficient data: need ≥ 2 rows"},
      {"ragged", {{1, 2}, {3}}, std::nullopt, "invalid parameters: ragged/empty rows"},
      {"empty", {{}, {}}, std::nullopt, "invalid parameters: ragged/empty rows"},
      {"nan", {{1, kNaN}, {2, 3}}, std::nullopt, "invalid parameters: non-finite value"},
      {"inf", {{1, 2}, {2, kInf}}, std::nullopt, "invalid parameters: non-finite value"},
      {"one positive weight", {{1}, {2}, {3}}, std::vector<double>{1, 0, 0}, ""},
      {"zero weights", {{1}, {2}, {3}}, std::vector<double>{0, 0, 0},
       "invalid parameters: weights must match rows, be ≥ 0 and sum > 0"},
      {"negative zero", {{1}, {2}}, std::vector<double>{-0.0, 1}, ""},
      {"tiny negative", {{1}, {2}}, std::vector<double>{1, -1e-300},
       "invalid parameters: weights must match rows, be ≥ 0 and sum > 0"},
      {"short weights", {{1}, {2}, {3}}, std::vector<double>{1, 1},
       "invalid parameters: weights must match rows, be ≥ 0 and sum > 0"},
      {"nan weight", {{1}, {2}}, std::vector<double>{1, kNaN},
       "invalid parameters: weights must match rows, be ≥ 0 and sum > 0"},
  };
  for (const auto& c : cases) {
    Weights w;
    // The span points into the case's own vector, which outlives the call. Without weights in the
    // case, w stays at its default, the unweighted form.
    if (c.weights) w = std::span<const double>(*c.weights);
    auto r = check_rows(c.rows, w);
    if (*c.expected == '\0') {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(message(r.error()), c.expected) << c.name;
    }
  }
}

TEST(MultivariateRows, MomentsArePopulationMomentsOfTheWeights) {
  // The squared deviations 1 and 1 are divided by n = 2, giving 1; a sample covariance, dividing
  // by n - 1, would give 2.
  auto [m1, c1] = moments({{0}, {2}}, std::nullopt);
  EXPECT_EQ(m1[0], 1.0);
  EXPECT_EQ(c1(0, 0), 1.0);
  const std::vector<double> w = {3, 1};
  // The mean is (3·0 + 1·4) / 4 = 1 and the variance (3·1 + 1·9) / 4 = 3, so the divisor is the
  // sum of the weights.
  auto [m2, c2] = moments({{0}, {4}}, std::span<const double>(w));
  EXPECT_EQ(m2[0], 1.0);
  EXPECT_EQ(c2(0, 0), 3.0);
  const Rows rows = {{1, 2}, {3, 5}, {-1, 4}};
  // Only the ratios of the weights matter. Scaling by 2 is exact in binary floating point, so the
  // two results can be compared bit for bit.
  const std::vector<double> twos = {2, 2, 2}, ones = {1, 1, 1};
  auto [ma, ca] = moments(rows, std::span<const double>(twos));
  auto [mb, cb] = moments(rows, std::span<const double>(ones));
  EXPECT_EQ(ma, mb);
  EXPECT_EQ(ca, cb);
  EXPECT_EQ(ca, ca.transpose());
}

// The rows laid out in place as a C-ordered block, a Fortran-ordered block
// and every other row of a twice-as-long C-ordered block.
struct Layouts {
  // These buffers hold the values that the views point into, so a Layouts object has to stay
  // alive, and its vectors unresized, while its views are in use.
  std::vector<double> c, f, strided;
  RowsView views[3];

  explicit Layouts(const Rows& rows) {
    const std::size_t n = rows.size(), d = rows.front().size();
    c.resize(n * d);
    f.resize(n * d);
    // The skipped rows stay NaN, so a reader that ignores the row stride picks up NaN and fails
    // the comparisons instead of seeing plausible numbers.
    strided.assign(2 * n * d, kNaN);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t k = 0; k < d; ++k) {
        // With n = 20000 and d = 4, the value at row 1, column 2 goes to c[6], f[40001] and
        // strided[10].
        c[i * d + k] = f[k * n + i] = strided[2 * i * d + k] = rows[i][k];
      }
    // The last two arguments of a view are the row stride and then the column stride, signed and
    // counted in elements rather than bytes.
    const auto sd = static_cast<std::ptrdiff_t>(d), sn = static_cast<std::ptrdiff_t>(n);
    views[0] = RowsView(c.data(), n, d, sd, 1);
    views[1] = RowsView(f.data(), n, d, 1, sn);
    views[2] = RowsView(strided.data(), n, d, 2 * sd, 1);
  }
};

TEST(MultivariateRows, ViewsInPlaceGiveTheBitsOfRowsWhateverTheThreads) {
  // Enough rows for several chunks of the folds and ranges of the maps.
  Rows rows = skewed_rows(20000, 5);
  // A fourth column makes d = 4, which the output buffer size below relies on. The product term
  // keeps it from being a linear combination of the other three.
  for (auto& row : rows) row.push_back(row[0] * row[2] - row[1]);
  // The weights cycle through 0.5 to 6.5, so they are uneven and none is zero.
  const std::vector<double> w = [] {
    std::vector<double> out(20000);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = 0.5 + static_cast<double>(i % 7);
    return out;
  }();
  const Layouts layouts(rows);
  for (bool standardize : {false, true}) {
    // This reference is fitted from Rows before the loop sets a thread limit. Comparing each later
    // fit with it therefore tests the layout and the thread count together.
    const Pca expected = ok(Pca::fit(rows, std::span<const double>(w), standardize));
    const auto flat = [](const Rows& r) {
      std::vector<double> out;
      for (const auto& row : r) out.insert(out.end(), row.begin(), row.end());
      return out;
    };
    // The inverse map is applied to the raw rows rather than to scores, which is enough here: only
    // bit equality with the view path matters, not a round trip.
    const std::vector<double> forward = flat(expected.forward(rows)), back = flat(expected.back(rows));
    for (std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
      // The limit object lives until the end of the loop body, so it covers the moments, the fit
      // and both maps for all three layouts.
      parallel::ThreadLimit limit(threads);
      for (const RowsView& v : layouts.views) {
        auto [m1, c1] = moments(rows, std::span<const double>(w));
        auto [m2, c2] = moments(v, std::span<const double>(w));
        EXPECT_EQ(m1, m2);
        EXPECT_EQ(c1, c2);
        const Pca p = ok(Pca::fit(v, std::span<const double>(w), standardize));
        EXPECT_EQ(p, expected);
        // The output is written row after row, as the flattened Rows are, whatever the layout of
        // the input view. The buffer must already hold n·d values.
        std::vector<double> out(rows.size() * 4);
        p.map.apply_forward(v, out.data());
        EXPECT_EQ(out, forward);
        p.map.apply_back(v, out.data());
        EXPECT_EQ(out, back);
      }
    }
  }
}

TEST(MultivariateRows, ViewsAreCheckedAsRowsAre) {
  // Read as three rows of two, the NaN falls in row 1, column 1. The same memory read with one
  // column and row stride 2 gives 1, 3, 5.
  const std::vector<double> values = {1, 2, 3, kNaN, 5, 6};
  EXPECT_EQ(message(check_rows(RowsView(values.data(), 1, 2, 2, 1), std::nullopt).error()),
            "insufficient data: need ≥ 2 rows");
  // A view cannot be ragged, but having no columns is reported with the same text as for empty
  // rows.
  EXPECT_EQ(message(check_rows(RowsView(values.data(), 3, 0, 0, 1), std::nullopt).error()),
            "invalid parameters: ragged/empty rows");
  const RowsView with_nan(values.data(), 3, 2, 2, 1);
  EXPECT_FALSE(all_finite(with_nan));
  EXPECT_EQ(message(check_rows(with_nan, std::nullopt).error()),
            "invalid parameters: non-finite value");
  // The first column alone is finite.
  const RowsView first(values.data(), 3, 1, 2, 1);
  EXPECT_TRUE(all_finite(first));
  const std::vector<double> zero = {0, 0, 0};
  EXPECT_EQ(message(check_rows(first, std::span<const double>(zero)).error()),
            "invalid parameters: weights must match rows, be ≥ 0 and sum > 0");
  // On success the check yields 1 for three rows of one value, which is the column count and not
  // the row count.
  EXPECT_EQ(ok(check_rows(first, std::nullopt)), 1u);
}

TEST(MultivariateRows, EigenOrdersDecreasingAndFixesSigns) {
  Eigen::MatrixXd a(2, 2);
  // The diagonal is given in increasing order, so the result has to be reordered, and the vectors
  // must move with their values: 5 comes first, with the vector (0, 1).
  a << 2, 0, 0, 5;
  auto [values, vectors] = eigen(a);
  EXPECT_EQ(values[0], 5.0);
  EXPECT_EQ(values[1], 2.0);
  EXPECT_EQ(vectors(0, 0), 0.0);
  EXPECT_EQ(vectors(1, 0), 1.0);
  EXPECT_EQ(vectors(0, 1), 1.0);
  // A rotated matrix: every column's largest entry positive, columns unit.
  Eigen::MatrixXd b(3, 3);
  b << 4, -2, 0.5, -2, 3, -1, 0.5, -1, 2;
  auto [bv, bw] = eigen(b);
  for (Eigen::Index c = 0; c < 3; ++c) {
    Eigen::Index arg = 0;
    // An eigenvector is defined only up to its sign. Requiring the entry of largest magnitude to
    // be positive settles the sign, so that fits can be compared with each other.
    bw.col(c).cwiseAbs().maxCoeff(&arg);
    EXPECT_GT(bw(arg, c), 0.0);
    EXPECT_NEAR(bw.col(c).norm(), 1.0, 1e-14);
    EXPECT_NEAR((b * bw.col(c) - bv[c] * bw.col(c)).norm(), 0.0, 1e-12);
  }
  EXPECT_GE(bv[0], bv[1]);
  EXPECT_GE(bv[1], bv[2]);
}

TEST(MultivariateRows, LinearJsonShapesAndErrors) {
  // A vector is stored as [values, length, null] and a matrix as [values, rows, columns]. The
  // unknown key is ignored.
  EXPECT_EQ(read_error<Linear>(R"({"mean":[[1,2],2,null],"forward":[[1,0,0,1],2,2],)"
                               R"("inverse":[[1,0,0,1],2,2],"extra":true})"),
            "ok");
  EXPECT_EQ(read_error<Linear>(R"({"mean":[[1,2],2,null],"forward":[[1,0,0,1],2,2]})"),
            "missing field `inverse`");
  EXPECT_EQ(read_error<Linear>(R"({"mean":[[1,2],2,null],"forward":[[1,2,3],2,2],)"
                               R"("inverse":[[1,0,0,1],2,2]})"),
            "Expected 4 components, found 3");
  // The product of these dimensions is 2^64, which wraps to 0 in 64-bit arithmetic. It must still
  // end in a size error, and only the start of the message is checked, so the reported count is
  // left open.
  EXPECT_EQ(read_error<Linear>(R"({"mean":[[1,2],2,null],"forward":[[1],4294967296,4294967296],)"
                               R"("inverse":[[1,0,0,1],2,2]})")
                .rfind("Expected ", 0),
            0u);
  EXPECT_EQ(read_error<Linear>("5"), "invalid type: integer `5`, expected struct Linear");
  Linear l;
  // JSON has no NaN, so it is written as null. Reading null back as a number fails, which means a
  // model holding NaN can be written but not reloaded.
  l.mean = Eigen::VectorXd::Constant(1, kNaN);
  l.forward = Eigen::MatrixXd::Identity(1, 1);
  l.inverse = Eigen::MatrixXd::Identity(1, 1);
  const std::string text = json::to_text(l);
  EXPECT_EQ(text, R"({"mean":[[null],1,null],"forward":[[1.0],1,1],"inverse":[[1.0],1,1]})");
  EXPECT_NE(read_error<Linear>(text), "ok");
}

// ---- PCA and MAF ----

TEST(MultivariatePca, RectangleCornersWithAndWithoutStandardizing) {
  // The means are 1 and 0.5 and the deviations ±1 and ±0.5, so the variances are 1 and 0.25 with
  // no covariance. The corner (2, 1) therefore maps to (1, 0.5).
  const Rows rows = {{0, 0}, {2, 0}, {0, 1}, {2, 1}};
  const Pca p = ok(Pca::fit(rows, std::nullopt, false));
  EXPECT_EQ(p.eigenvalues[0], 1.0);
  EXPECT_EQ(p.eigenvalues[1], 0.25);
  EXPECT_EQ(p.component_rows(), (Rows{{1, 0}, {0, 1}}));
  EXPECT_EQ(p.forward({{2, 1}}), (Rows{{1, 0.5}}));
  const Pca s = ok(Pca::fit(rows, std::nullopt, true));
  EXPECT_EQ(s.eigenvalues[0], 1.0);
  EXPECT_EQ(s.eigenvalues[1], 1.0);
  // After standardizing, both eigenvalues are 1, so neither the order nor the sign of the axes
  // carries meaning. The corner has scores of magnitude 1 on both, hence the absolute values.
  const Rows f = s.forward({{2, 1}});
  EXPECT_EQ(std::abs(f[0][0]), 1.0);
  EXPECT_EQ(std::abs(f[0][1]), 1.0);
}

TEST(MultivariatePca, CollinearAndZeroWeightRows) {
  const Pca p = ok(Pca::fit({{1, 2}, {2, 4}, {3, 6}}, std::nullopt, false));
  // The points lie on one line, so the first component takes the whole trace: the variance 2/3 of
  // the first column plus 8/3 of the second.
  EXPECT_NEAR(p.eigenvalues[0], 2.0 / 3.0 + 8.0 / 3.0, 1e-14);
  EXPECT_NEAR(p.eigenvalues[1], 0.0, 1e-14);
  EXPECT_GT(p.components(0, 0), 0.0);
  EXPECT_GT(p.components(0, 1), 0.0);
  const Rows rows = {{1, 3}, {2, -1}, {7, 7}};
  // A row of weight zero must leave no trace at all: the fit equals, bit for bit, one from which
  // the row was dropped.
  const std::vector<double> w = {1, 1, 0};
  const Pca a = ok(Pca::fit(rows, std::span<const double>(w), false));
  const Pca b = ok(Pca::fit({{1, 3}, {2, -1}}, std::nullopt, false));
  EXPECT_EQ(a, b);
  // Variables are numbered from 0 in the message, so variable 1 is the second column. Only
  // standardizing divides by the spread; the plain fit accepts a constant column.
  EXPECT_EQ(Pca::fit({{1, 5}, {3, 5}}, std::nullopt, true).error().message(),
            "invalid parameters: standardize needs every variable to vary; variable 1 is constant");
  EXPECT_TRUE(Pca::fit({{1, 5}, {3, 5}}, std::nullopt, false));
  const Pca one = ok(Pca::fit({{1}, {3}}, std::nullopt, true));
  EXPECT_EQ(one.map.forward(0, 0), 1.0);
  EXPECT_EQ(one.eigenvalues[0], 1.0);
}

TEST(MultivariatePca, RoundTripAndJson) {
  const Rows rows = skewed_rows(200, 3);
  for (bool standardize : {false, true}) {
    const Pca p = ok(Pca::fit(rows, std::nullopt, standardize));
    const Rows back = p.back(p.forward(rows));
    for (std::size_t i = 0; i < rows.size(); ++i)
      for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(back[i][j], rows[i][j], 1e-12);
    auto doc = json::parse(json::to_text(p));
    ASSERT_TRUE(doc);
    EXPECT_EQ(json::read<Pca>(*doc).value(), p);
  }
  const Pca p = ok(Pca::fit(rows, std::nullopt, false));
  // A struct can also be read from an array of its fields by position. Here one of the three is
  // absent, so the length is reported.
  const std::string two = "[" + json::to_text(p.map) + "," + json::to_text(std::vector<double>{1, 2, 3}) + "]";
  EXPECT_EQ(read_error<Pca>(two), "invalid length 2, expected struct Pca with 3 elements");
}

TEST(MultivariateMaf, LagPairs) {
  const std::vector<Point> line = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
  using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;
  // A pair counts when its distance is within the tolerance of the lag: 1 ± 0.5 accepts neighbours
  // only and 2 ± 0.5 only points two apart. Each pair is listed once, lower index first.
  EXPECT_EQ(lag_pairs(line, 1, 0.5).value(), (Pairs{{0, 1}, {1, 2}, {2, 3}}));
  EXPECT_EQ(lag_pairs(line, 2, 0.5).value(), (Pairs{{0, 2}, {1, 3}}));
  // Finding no pairs is a success with an empty list here; it is Maf::fit that turns it into an
  // error.
  EXPECT_TRUE(lag_pairs(line, 10, 0.5).value().empty());
  // The bound is inclusive.
  EXPECT_EQ(lag_pairs(line, 1.5, 0.5).value(), (Pairs{{0, 1}, {0, 2}, {1, 2}, {1, 3}, {2, 3}}));
  EXPECT_EQ(lag_pairs(std::vector<Point>{{0, 0, 0}, {2.0000001, 0, 0}}, 1.5, 0.5).value(), Pairs{});
  // Coincident points are at distance 0, which lies exactly on the lower bound 1 - 1 and so
  // counts.
  EXPECT_EQ(lag_pairs(std::vector<Point>{{5, 5, 5}, {5, 5, 5}}, 1, 1).value(), (Pairs{{0, 1}}));
}

TEST(MultivariateMaf, FitErrorsInOrder) {
  const Rows rows = {{1, 2}, {2, 1}, {3, 5}};
  const std::vector<Point> pts = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  const std::vector<Point> two = {{0, 0, 0}, {1, 0, 0}};
  const std::vector<Point> nan = {{0, 0, 0}, {kNaN, 0, 0}, {2, 0, 0}};
  struct Case {
    Rows rows;
    std::vector<Point> pts;
    double lag, tol;
    const char* expected;
  };
  // The first case also has mismatched coordinates, which shows that the rows are checked first. A
  // NaN lag must be refused too, although it is not less than or equal to 0. Proportional columns
  // and a constant column both end as a singular covariance.
  const std::vector<Case> cases = {
      {{{1, 2}}, two, 1, 0.5, "insufficient data: need ≥ 2 rows"},
      {rows, two, 1, 0.5, "invalid parameters: coords length mismatch"},
      {rows, nan, 1, 0.5, "invalid parameters: coords must be finite"},
      {rows, pts, 1, 0, "invalid parameters: lag and tolerance must be > 0"},
      {rows, pts, -1, 0.5, "invalid parameters: lag and tolerance must be > 0"},
      {rows, pts, kNaN, 0.5, "invalid parameters: lag and tolerance must be > 0"},
      {{{1, 1}, {2, 2}, {3, 3}}, pts, 1, 0.5, "fitting failed: singular covariance"},
      {{{1, 7}, {2, 7}, {3, 7}}, pts, 1, 0.5, "fitting failed: singular covariance"},
      {rows, pts, 10, 0.5, "insufficient data: no pairs at this lag"},
  };
  for (const auto& c : cases) {
    auto r = Maf::fit(c.rows, c.pts, c.lag, c.tol);
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(message(r.error()), c.expected);
  }
}

TEST(MultivariateMaf, FactorsAreSphericalAndOrdered) {
  random::ChaCha12 rng(11);
  Rows rows;
  std::vector<Point> pts;
  double smooth = 0.0;
  for (int i = 0; i < 400; ++i) {
    // Each value keeps 0.9 of the one before, so smooth changes slowly along the line, while noise
    // is independent from point to point. The two variables mix these parts differently, so the
    // factors can separate them.
    smooth = 0.9 * smooth + rng.normal();
    const double noise = rng.normal();
    rows.push_back({smooth + noise, smooth - 0.5 * noise});
    pts.push_back({static_cast<double>(i), 0, 0});
  }
  const Maf m = ok(Maf::fit(rows, pts, 1, 0.5));
  // The points are one unit apart, so lag 1 ± 0.5 pairs consecutive samples. The factor that
  // varies least over that lag comes first.
  EXPECT_LT(m.gammas[0], m.gammas[1]);
  const Rows f = m.forward(rows);
  auto [mean, cov] = moments(f, std::nullopt);
  EXPECT_NEAR(mean.norm(), 0.0, 1e-12);
  // Unlike plain PCA scores, the factors have unit variance as well as no correlation, so their
  // covariance is the identity.
  EXPECT_NEAR((cov - Eigen::MatrixXd::Identity(2, 2)).norm(), 0.0, 1e-12);
  const Rows back = m.back(f);
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t j = 0; j < 2; ++j) EXPECT_NEAR(back[i][j], rows[i][j], 1e-12);
  auto doc = json::parse(json::to_text(m));
  EXPECT_EQ(json::read<Maf>(*doc).value(), m);
  // The array form of this struct has two elements, the map and the gammas. A third element is an
  // error, unlike an unknown key in an object.
  const std::string pair = "[" + json::to_text(m.map) + ",[0.5,1.5]]";
  EXPECT_EQ(read_error<Maf>(pair), "ok");
  EXPECT_EQ(read_error<Maf>("[" + json::to_text(m.map) + ",[0.5,1.5],3]"),
            "invalid length 3, expected fewer elements in array");
  // One variable: F = 1/√λ, G = √λ.
  const Maf one = ok(Maf::fit({{0}, {2}, {1}}, std::vector<Point>{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, 1, 0.5));
  EXPECT_DOUBLE_EQ(one.map.forward(0, 0) * one.map.inverse(0, 0), 1.0);
}

// ---- stepwise conditional ----

TEST(MultivariateStepwise, ClassesAreCheckedAfterTheRows) {
  const Rows rows = skewed_rows(30, 1);
  // These are the values just outside the accepted range. Class numbers are stored as 16-bit
  // integers in the cell keys, so the limit must not be raised alone.
  for (std::uint64_t bad : {std::uint64_t{0}, std::uint64_t{65536}}) {
    auto r = StepwiseConditional::fit(rows, std::nullopt, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(message(r.error()), "invalid parameters: classes must be in 1..=65535");
  }
  EXPECT_TRUE(StepwiseConditional::fit(rows, std::nullopt, 1));
  EXPECT_TRUE(StepwiseConditional::fit(rows, std::nullopt, 65535));
  auto r = StepwiseConditional::fit({{1, 2}}, std::nullopt, 0);
  EXPECT_EQ(message(r.error()), "insufficient data: need ≥ 2 rows");
}

TEST(MultivariateStepwise, CellsOfTenGetTheirOwnTable) {
  // Two classes on the first variable; the second variable's cells hold 10 and 9 rows.
  Rows rows;
  // Since 7 and 19 share no factor, i·7 mod 19 runs through 0 to 18 once each, so the second
  // variable has no ties.
  for (int i = 0; i < 19; ++i) rows.push_back({static_cast<double>(i), static_cast<double>((i * 7) % 19)});
  const StepwiseConditional s = ok(StepwiseConditional::fit(rows, std::nullopt, 2));
  ASSERT_EQ(s.variables.size(), 2u);
  EXPECT_TRUE(s.variables[0].conditional.empty());
  ASSERT_EQ(s.variables[1].conditional.size(), 1u);
  // The middle row, i = 9, scores 0, and Φ(0)·2 = 1 puts it in class 1. That class then has the 10
  // rows 9 to 18 and gets a table, while class 0 has only 9 and gets none.
  EXPECT_EQ(s.variables[1].conditional[0].first, (std::vector<std::uint16_t>{1}));
  // One class: the single cell's table equals the marginal one.
  const StepwiseConditional one = ok(StepwiseConditional::fit(rows, std::nullopt, 1));
  ASSERT_EQ(one.variables[1].conditional.size(), 1u);
  EXPECT_EQ(one.variables[1].conditional[0].second, one.variables[1].marginal);
  // Under 10 rows nothing is conditional.
  const StepwiseConditional few =
      ok(StepwiseConditional::fit(Rows(rows.begin(), rows.begin() + 9), std::nullopt, 1));
  EXPECT_TRUE(few.variables[1].conditional.empty());
  // Zero weights on a whole cell fall back to the marginal table: the rows at
  // 1 weigh nothing and score in the top class; the rows at 0 form their own cell.
  Rows groups;
  std::vector<double> w;
  for (int i = 0; i < 20; ++i) {
    groups.push_back({i < 10 ? 0.0 : 1.0, static_cast<double>(i)});
    w.push_back(i < 10 ? 1.0 : 0.0);
  }
  const StepwiseConditional weighted =
      ok(StepwiseConditional::fit(groups, std::span<const double>(w), 4));
  ASSERT_EQ(weighted.variables[1].conditional.size(), 1u);
  EXPECT_NE(weighted.variables[1].conditional[0].first, (std::vector<std::uint16_t>{3}));
  EXPECT_EQ(weighted.class_of(weighted.variables[0].marginal.forward(1.0)), 3);
}

TEST(MultivariateStepwise, ClassBoundariesAndLookups) {
  StepwiseConditional s;
  // Finding a class needs only the class count, so the object can be used without being fitted.
  s.classes = 4;
  EXPECT_EQ(s.class_of(0.0), 2);  // Φ(0) = 0.5 exactly: class 2
  EXPECT_EQ(s.class_of(kNaN), 0);
  // Φ(40) rounds to 1, and 1·4 would be class 4, so the result is held to the top class, 3. NaN
  // goes to class 0.
  EXPECT_EQ(s.class_of(40.0), 3);
  EXPECT_EQ(s.class_of(-40.0), 0);
  const Rows rows = skewed_rows(300, 5);
  const StepwiseConditional f = ok(StepwiseConditional::fit(rows, std::nullopt, 3));
  const Rows y = f.forward(rows);
  // The table for a variable is chosen from the scores of the variables before it. Those scores
  // are in y, so the way back can pick the same tables as the way forward.
  const Rows back = f.back(y);
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(back[i][j], rows[i][j], 1e-9);
  // A previous-score list of another length uses the marginal table.
  EXPECT_EQ(&f.table(2, std::vector<double>{0.1}), &f.variables[2].marginal);
  auto doc = json::parse(json::to_text(f));
  EXPECT_EQ(json::read<StepwiseConditional>(*doc).value(), f);
  EXPECT_EQ(read_error<StepwiseConditional>(R"({"classes":3,"x":1})"), "missing field `variables`");
  // Reading applies the same class range as fitting, with a message that lacks the "invalid
  // parameters" prefix.
  EXPECT_EQ(read_error<StepwiseConditional>(R"({"classes":70000,"variables":[]})"),
            "classes must be in 1..=65535");
}

// ---- PPMT ----

TEST(MultivariatePpmt, InterpExtendsWithUnitSlopeAndHandlesTies) {
  const std::vector<double> xs = {0, 1, 2}, ys = {0, 10, 30};
  // Beyond the table: unit slope from the end point, not the end segment's 10 or 20.
  EXPECT_EQ(interp(xs, ys, -1), -1);
  // The input is 1 past the last point, so 1 is added to the end value: 30 + 1 = 31.
  EXPECT_EQ(interp(xs, ys, 3), 31);
  EXPECT_EQ(interp(xs, ys, 0), 0);
  EXPECT_EQ(interp(xs, ys, 2), 30);
  EXPECT_EQ(interp(xs, ys, 1.5), 20);
  // With the axes swapped it is the inverse, inside and beyond the table.
  for (double x : {-7.5, -1.0, 0.25, 1.5, 2.0, 3.0, 1e6})
    EXPECT_DOUBLE_EQ(interp(ys, xs, interp(xs, ys, x)), x);
  EXPECT_TRUE(std::isnan(interp({}, {}, 1)));
  // A single point gives a constant, with no unit slope on either side; an empty table gives NaN.
  EXPECT_EQ(interp(std::vector<double>{4}, std::vector<double>{7}, 100), 7);
  // With both x values equal to 1, a hit on the tie takes the first score, -1. Below it the slope
  // starts from that first score, -1 - 1 = -2, and above it from the last, 1 + 4 = 5.
  const std::vector<double> tied = {1, 1}, sc = {-1, 1};
  EXPECT_EQ(interp(tied, sc, 1), -1);
  EXPECT_EQ(interp(tied, sc, 0), -2);
  EXPECT_EQ(interp(tied, sc, 5), 5);
  EXPECT_TRUE(std::isnan(interp(xs, ys, kNaN)));
}

TEST(MultivariatePpmt, FitSettingsAndErrors) {
  const Rows rows = skewed_rows(300, 7);
  // Weights that are all 1 are still refused without the marginal step; the check is on their
  // presence, not their values.
  const std::vector<double> w(300, 1.0);
  PpmtParams off;
  off.marginal = false;
  auto r = Ppmt::fit(rows, std::span<const double>(w), off);
  ASSERT_FALSE(r);
  EXPECT_EQ(message(r.error()), "invalid parameters: weights need the marginal step");
  EXPECT_EQ(message(Ppmt::fit({{1, 2}}, std::nullopt, {}).error()), "insufficient data: need ≥ 2 rows");
  PpmtParams c0, c1;
  // Zero candidates must behave exactly as one.
  c0.candidates = 0;
  c1.candidates = 1;
  c0.iterations = c1.iterations = 5;
  EXPECT_EQ(ok(Ppmt::fit(rows, std::nullopt, c0)), ok(Ppmt::fit(rows, std::nullopt, c1)));
  PpmtParams a, b;
  a.iterations = b.iterations = 4;
  b.seed = 99;
  const Ppmt pa = ok(Ppmt::fit(rows, std::nullopt, a)), pb = ok(Ppmt::fit(rows, std::nullopt, b));
  EXPECT_EQ(pa, ok(Ppmt::fit(rows, std::nullopt, a)));
  // The seed affects only the search for directions. The marginal tables and the whitening come
  // from the data alone, so they agree under different seeds.
  EXPECT_EQ(pa.marginals, pb.marginals);
  EXPECT_EQ(pa.whiten, pb.whiten);
  EXPECT_NE(pa.steps[0].direction, pb.steps[0].direction);
  PpmtParams none;
  none.iterations = 0;
  none.marginal = false;
  const Ppmt plain = ok(Ppmt::fit(rows, std::nullopt, none));
  EXPECT_TRUE(plain.steps.empty());
  EXPECT_TRUE(plain.marginals.empty());
  // Without steps or marginals the factors are the whitened rows.
  auto [mean, cov] = moments(ok(plain.forward(rows)), std::nullopt);
  EXPECT_NEAR((cov - Eigen::MatrixXd::Identity(3, 3)).norm(), 0.0, 1e-10);
}

TEST(MultivariatePpmt, ConstantDataTakesTheFirstCandidate) {
  PpmtParams p;
  p.marginal = false;
  p.iterations = 1;
  p.candidates = 3;
  const Ppmt m = ok(Ppmt::fit({{2, 2}, {2, 2}, {2, 2}}, std::nullopt, p));
  ASSERT_EQ(m.steps.size(), 1u);
  // Constant rows have zero deviations, so every direction projects them to 0 and no candidate
  // beats another. The scores still increase, because they follow rank and not value.
  EXPECT_EQ(m.steps[0].values, (std::vector<double>{0, 0, 0}));
  EXPECT_LT(m.steps[0].scores[0], m.steps[0].scores[1]);
  // The first candidate: the first d draws of the generator from seed 0.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  std::vector<double> theta(2);
  for (double& t : theta) {
    // The state advances before each draw, and the unsigned arithmetic is meant to wrap modulo
    // 2^64.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // Dropping 11 bits leaves 53, which a double holds exactly. The added half keeps the argument
    // above 0, where probit would be infinite.
    t = probit((static_cast<double>(state >> 11) + 0.5) * 0x1.0p-53);
  }
  const double norm = std::sqrt(theta[0] * theta[0] + theta[1] * theta[1]);
  // Directions have unit length. The comparison is exact, so the fit must draw and normalize in
  // the same order of operations as here.
  EXPECT_EQ(m.steps[0].direction, (std::vector<double>{theta[0] / norm, theta[1] / norm}));
}

TEST(MultivariatePpmt, ForwardReproducesTheTrainingScoresAndInverts) {
  const Rows rows = skewed_rows(500, 13);
  PpmtParams p;
  p.iterations = 8;
  const Ppmt m = ok(Ppmt::fit(rows, std::nullopt, p));
  const Rows z = ok(m.forward(rows));
  // The last step's projection is exactly its rank score for the training rows.
  const auto& last = m.steps.back();
  std::vector<double> proj;
  for (const auto& row : z) {
    double s = 0.0;
    for (std::size_t k = 0; k < 3; ++k) s += row[k] * last.direction[k];
    proj.push_back(s);
  }
  // The stored scores are in increasing order and do not record which row they belong to, so the
  // projections are sorted before the two are matched.
  std::sort(proj.begin(), proj.end());
  for (std::size_t i = 0; i < proj.size(); ++i) EXPECT_NEAR(proj[i], last.scores[i], 1e-9);
  const Rows back = ok(m.back(z));
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(back[i][j], rows[i][j], 1e-9);
  // No rows is valid input for mapping and gives no rows, although fitting needs at least two.
  EXPECT_TRUE(ok(m.forward({})).empty());
  EXPECT_TRUE(ok(m.back({})).empty());
}

TEST(MultivariatePpmt, JsonForms) {
  PpmtParams p;
  p.iterations = 2;
  p.marginal = false;
  const Ppmt m = ok(Ppmt::fit(skewed_rows(50, 2), std::nullopt, p));
  const std::string text = json::to_text(m);
  auto doc = json::parse(text);
  EXPECT_EQ(json::read<Ppmt>(*doc).value(), m);
  // Without "marginals", with an extra key, and as an array.
  auto members = doc->without({"marginals"});
  EXPECT_EQ(json::read<Ppmt>(members).value(), m);
  std::string arr = "[" + std::to_string(m.dim) + ",[],";
  json::Writer w;
  w.begin_array();
  write_vector(w, m.mean);
  write_matrix(w, m.whiten);
  write_matrix(w, m.dewhiten);
  json::write(w, m.steps);
  w.end_array();
  // The writer's text starts with its own opening bracket, which is dropped because arr already
  // has one. Its closing bracket ends the whole array, giving dim, marginals, mean, whiten,
  // dewhiten and steps in that order.
  arr += w.text().substr(1);
  auto arr_doc = json::parse(arr);
  ASSERT_TRUE(arr_doc) << arr;
  EXPECT_EQ(json::read<Ppmt>(*arr_doc).value(), m);
  EXPECT_EQ(read_error<Ppmt>(R"({"dim":1,"mean":[[0],1,null],"whiten":[[1,2],1,1],)"
                             R"("dewhiten":[[1],1,1],"steps":[]})"),
            "Expected 1 components, found 2");
  // Parts that disagree in size are refused on reading.
  EXPECT_NE(read_error<Ppmt>(R"({"dim":2,"mean":[[0],1,null],"whiten":[[1],1,1],)"
                             R"("dewhiten":[[1],1,1],"steps":[]})"),
            "ok");
  // Although Ppmt accepts a document without its marginals, the parameters have no default for
  // this field when read.
  EXPECT_EQ(read_error<PpmtParams>(R"({"iterations":1,"candidates":2,"seed":3})"),
            "missing field `marginal`");
}

TEST(MultivariateDecorrelation, KindsMapBothWays) {
  const Rows rows = skewed_rows(120, 21);
  const std::vector<Decorrelation> kinds = {
      {ok(Pca::fit(rows, std::nullopt, true))},
      {ok(StepwiseConditional::fit(rows, std::nullopt, 3))},
      {ok(Ppmt::fit(rows, std::nullopt, PpmtParams{3, 5, 1, true}))},
  };
  for (const auto& k : kinds) {
    EXPECT_EQ(k.dim(), 3u);
    // The wrapper returns a result from both directions for every kind, so each step is unwrapped,
    // even for PCA, whose own maps return rows directly. The tolerance is looser than in the PCA
    // test because two of the kinds go through interpolated tables.
    const Rows back = ok(k.back(ok(k.forward(rows))));
    for (std::size_t i = 0; i < rows.size(); ++i)
      for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(back[i][j], rows[i][j], 1e-9);
  }
}

}  // namespace
}  // namespace gralven::transforms::mv
