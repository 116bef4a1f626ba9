/*
 * Exercises compositional-data functions: scaling parts to a total, log-ratio transforms and their
 * inverses, balance bases, distances and variances, and replacement of values below detection
 * limits. Expected results come from hand-worked logarithms, from algebraic identities between the
 * functions, or from a second calculation inside the test. Functions return a result object that
 * the tests dereference when they expect success, while failures go through a helper that extracts
 * the message for comparison as exact text. Many error inputs break two rules at once, so the
 * order of the checks is pinned as well as the wording.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gralven/coda/basis.h"
#include "gralven/coda/closure.h"
#include "gralven/coda/detection.h"
#include "gralven/coda/logratio.h"
#include "gralven/coda/metrics.h"
#include "gralven/util/parallel.h"

namespace gralven::coda {
namespace {

using V = std::vector<double>;
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();
const double ln2 = std::log(2.0);

// Gives a fixed text for a successful result, so a call that should have failed shows up as a
// readable mismatch and error() is not called on a result that holds a value.
template <class T>
std::string failure(const CodaResult<T>& r) {
  return r ? std::string("(success)") : r.error().message();
}

// The tolerance is absolute. A size mismatch returns from this helper before the loop can index
// past the shorter vector, but the calling test carries on.
void expect_near(const V& got, const V& want, double tol = 1e-12) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "at " << i;
}

TEST(CodaClosure, Values) {
  EXPECT_EQ(*closure(V{2, 6}, 1.0), (V{0.25, 0.75}));
  EXPECT_EQ(*closure(V{1, 2, 4}, 100.0),
            (V{14.285714285714285, 28.57142857142857, 57.14285714285714}));
  // A zero or negative total is accepted and simply multiplies the shares: 1/4 and 3/4 times -4
  // give -1 and -3.
  EXPECT_EQ(*closure(V{1, 3}, 0.0), (V{0.0, 0.0}));
  EXPECT_EQ(*closure(V{1, 3}, -4.0), (V{-1.0, -3.0}));
  // A NaN total is passed through to the parts rather than refused. The check uses isnan because
  // NaN compares unequal even to itself.
  EXPECT_TRUE(std::isnan((*closure(V{1, 3}, nan))[1]));
  const double tiny = std::numeric_limits<double>::denorm_min();
  // With the smallest subnormal as both parts, computing 1 / sum first would overflow to infinity,
  // yet the shares are exactly one half.
  EXPECT_EQ(*closure(V{tiny, tiny}, 1.0), (V{0.5, 0.5}));
}

TEST(CodaClosure, SumOverflowKeepsRatios) {
  const double big = std::numeric_limits<double>::max();
  // The plain sum of these parts is infinite. Their ratio 2 : 2 : 1 still has to give 0.4, 0.4 and
  // 0.2.
  expect_near(*closure(V{big, big, big / 2}, 1.0), V{0.4, 0.4, 0.2}, 1e-15);
}

TEST(CodaClosure, RefusedParts) {
  const std::string bad = "invalid composition: all parts must be positive and finite";
  // Negative zero is listed separately because it compares equal to zero and so must be refused
  // like it.
  for (double p : {0.0, -0.0, -1.0, nan, inf, -inf}) {
    auto r = closure(V{1, p, 2}, 1.0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CodaError::InvalidComposition);
    EXPECT_EQ(r.error().message(), bad) << p;
  }
  EXPECT_EQ(failure(closure(V{}, 1.0)), "invalid composition: empty composition");
}

TEST(CodaLogRatio, KnownValues) {
  // The logs are 0, ln2 and 2 ln2 with mean ln2; subtracting the mean leaves -ln2, 0 and ln2.
  expect_near(*clr(V{1, 2, 4}), V{-ln2, 0, ln2});
  // The last part is the default reference: ln(1/4) = -2 ln2 and ln(2/4) = -ln2. The reference
  // itself yields no coordinate.
  expect_near(*alr(V{1, 2, 4}), V{-2 * ln2, -ln2});
  expect_near(*alr_with(V{1, 2, 4}, 0), V{ln2, 2 * ln2});
  // The first coordinate is (ln1 - ln2) / sqrt(2), the second (ln1 + ln2 - 2 ln4) / sqrt(6). This
  // fixes both the order and the sign of the default balances.
  expect_near(*ilr(V{1, 2, 4}), V{-0.49012907173427356, -0.8489284545103327}, 1e-12);
  EXPECT_EQ(*clr(V{5}), V{0.0});
  // Positive multiples give the same coordinates.
  expect_near(*ilr(V{3, 6, 12}), *ilr(V{1, 2, 4}), 1e-15);
  EXPECT_EQ(*alr_with(V{3, 1, 7}, 2), *alr(V{3, 1, 7}));
}

TEST(CodaLogRatio, RoundTrips) {
  const std::vector<V> rows = {{1, 2, 4}, {0.1, 5, 3, 1e-6}, {7, 7}, {1e-150, 1, 1e150}};
  for (const V& x : rows) {
    // Log-ratios discard the scale of a row, so an inverse can only return the parts closed to 1,
    // not x itself.
    const V closed = *closure(x, 1.0);
    const double tol = 1e-12;
    expect_near(*clr_inv(*clr(x)), closed, tol);
    expect_near(*alr_inv(*alr(x)), closed, tol);
    expect_near(*ilr_inv(*ilr(x)), closed, tol);
    for (std::size_t r = 0; r < x.size(); ++r)
      expect_near(*alr_with_inv(*alr_with(x, r), r), closed, tol);
    const Rows basis = default_basis(x.size());
    // The explicit default basis and the built-in ilr must agree; changing the order or sign
    // convention of one without the other breaks this.
    expect_near(*ilr_with(x, basis), *ilr(x), 1e-12);
    expect_near(*ilr_with_inv(*ilr_with(x, basis), basis), closed, tol);
  }
}

TEST(CodaLogRatio, DefaultBasisIsOrthonormal) {
  for (std::size_t d : {2, 3, 5, 9}) {
    const Rows basis = default_basis(d);
    ASSERT_EQ(basis.size(), d - 1);
    Eigen::MatrixXd b(d - 1, d);
    for (std::size_t k = 0; k + 1 < d; ++k)
      for (std::size_t j = 0; j < d; ++j) b(k, j) = basis[k][j];
    // The rows are orthonormal exactly when b times its transpose is the identity; norm() takes
    // the root of the summed squares, so one bound covers each entry.
    EXPECT_LT((b * b.transpose() - Eigen::MatrixXd::Identity(d - 1, d - 1)).norm(), 1e-14);
    // Each balance is a contrast: its weights sum to zero.
    EXPECT_LT((b * Eigen::VectorXd::Ones(d)).norm(), 1e-14);
  }
}

TEST(CodaLogRatio, Errors) {
  const std::string few = "invalid composition: need \u2265 2 parts";
  EXPECT_EQ(failure(alr(V{1})), few);
  EXPECT_EQ(failure(ilr(V{1})), few);
  EXPECT_EQ(failure(alr_with(V{1}, 0)), "invalid parameters: reference 0 is not one of 1 parts");
  EXPECT_EQ(failure(alr_with(V{1, 2, 4}, 3)),
            "invalid parameters: reference 3 is not one of 3 parts");
  // The closure runs before the reference check.
  EXPECT_EQ(failure(alr_with(V{1, 0, 4}, 9)),
            "invalid composition: all parts must be positive and finite");
  EXPECT_EQ(failure(clr(V{})), "invalid composition: empty composition");
  EXPECT_EQ(failure(clr_inv(V{})), "invalid parameters: empty coordinates");
  EXPECT_EQ(failure(ilr_inv(V{})), "invalid parameters: empty coordinates");
  // n coordinates stand for n + 1 parts here, so no coordinates mean a single part, which closes
  // to 1. The clr and ilr inverses refuse empty input instead.
  EXPECT_EQ(*alr_inv(V{}), V{1.0});
  EXPECT_EQ(failure(alr_with_inv(V{1, 2}, 3)),
            "invalid parameters: reference 3 is not one of 3 parts");
  // The basis width is checked before the parts.
  const Rows narrow = {{1, -1, 0}};
  // This composition also contains a zero, so getting the width message proves which check runs
  // first.
  EXPECT_EQ(failure(ilr_with(V{1, 0, 2, 3}, narrow)),
            "invalid parameters: the basis has 3 parts, the composition 4");
  // An empty basis has no width to compare, so the zero part is what gets reported; with valid
  // parts the result is an empty coordinate vector.
  EXPECT_EQ(failure(ilr_with(V{1, 0, 2}, Rows{})),
            "invalid composition: all parts must be positive and finite");
  EXPECT_EQ(*ilr_with(V{1, 2, 3}, Rows{}), V{});
  EXPECT_EQ(failure(ilr_with_inv(V{1, 2}, Rows{})),
            "invalid parameters: expected 0 coordinates, got 2");
  EXPECT_EQ(failure(ilr_with_inv(V{1}, Rows{{}})),
            "invalid parameters: expected 1 coordinates, got 1");
  EXPECT_EQ(failure(ilr_with_inv(V{1, 2}, Rows{{1, -1, 0}, {1, 1}})),
            "invalid parameters: basis rows differ in length");
}

TEST(CodaLogRatio, ExtremeCoordinates) {
  // e^1000 is beyond a double, whose limit is near e^709, so exponentiating directly would give
  // infinity over infinity. Taken relative to the largest coordinate, the other parts are e^-1000,
  // which underflows to exactly 0.
  EXPECT_EQ(*alr_inv(V{1000, 0}), (V{1.0, 0.0, 0.0}));
  const V big = *clr_inv(V{1000, -1000, 0});
  EXPECT_EQ(big, (V{1.0, 0.0, 0.0}));
  // One NaN coordinate, in either position, has to turn the whole composition into NaN, and the
  // call still counts as a success.
  for (const V& r : {*clr_inv(V{1, nan}), *alr_inv(V{nan, 2}), *ilr_inv(V{nan, 1})})
    for (double x : r) EXPECT_TRUE(std::isnan(x));
}

// Log-ratios are scale-free: a row times 2^k, subnormal or near the largest
// double, gives the row's own results.
TEST(CodaLogRatio, ScaleFreeAtTheEdgesOfDoubles) {
  const V row = {3.5, 1200.0, 0.75, 41.0};
  const V other = {2.0, 9.0, 0.5, 7.0};
  // ldexp changes only the exponent, so scaling adds no rounding as long as the result needs no
  // bits below 2^-1074.
  const auto scaled = [](const V& x, int k) {
    V out;
    for (double v : x) out.push_back(std::ldexp(v, k));
    return out;
  };
  // At 2^-1070 the part 0.75 is 12 steps of the smallest subnormal, still exact. At 2^1012 the
  // part 1200 is about 2^1022.2, just under the overflow limit of 2^1024.
  for (int k : {-1070, -1060, 1010, 1012}) {
    const V x = scaled(row, k);
    expect_near(*clr(x), *clr(row), 1e-13);
    expect_near(*alr(x), *alr(row), 1e-13);
    expect_near(*alr_with(x, 1), *alr_with(row, 1), 1e-13);
    expect_near(*ilr(x), *ilr(row), 1e-13);
    EXPECT_NEAR(*aitchison_distance(x, other), *aitchison_distance(row, other), 1e-13) << k;
    // Squaring parts of this size underflows to zero or overflows to infinity, so the inputs need
    // rescaling before they are multiplied. The same holds for the power 2.5 on the next line.
    expect_near(*perturbation(x, x), *perturbation(row, row), 1e-15);
    expect_near(*powering(x, 2.5), *powering(row, 2.5), 1e-15);
    expect_near(*center(Rows{x, other}, std::nullopt), *center(Rows{row, other}, std::nullopt), 1e-15);
    const Rows t = *variation_matrix(Rows{x, other}, std::nullopt);
    const Rows want = *variation_matrix(Rows{row, other}, std::nullopt);
    for (std::size_t i = 0; i < t.size(); ++i) expect_near(t[i], want[i], 1e-12);
  }
  // Closure applies the total last: closed parts a double can hold survive.
  EXPECT_NEAR((*closure(V{1e-320, 1e5}, 1e10))[0] / 1e-315, 1.0, 1e-3);
}

TEST(CodaLogs, WeightsAndShapes) {
  const Rows rows = {{1, 2, 4}, {4, 2, 1}};
  const V w = {3, 1};
  auto l = logs(rows, std::span<const double>(w));
  ASSERT_TRUE(l);
  // Weights are rescaled to sum to 1, so 3 : 1 becomes 0.75 and 0.25. The rows are closed before
  // the logarithm, which is where the sevenths below come from.
  EXPECT_EQ(l->weights, (V{0.75, 0.25}));
  expect_near(l->rows[0], V{std::log(1.0 / 7), std::log(2.0 / 7), std::log(4.0 / 7)});
  const std::string need = "invalid composition: need rows of at least 2 parts each";
  EXPECT_EQ(failure(logs(Rows{}, std::nullopt)), "invalid composition: no rows");
  EXPECT_TRUE(logs(Rows{}, std::nullopt).error().place()->whole);
  EXPECT_EQ(failure(logs(Rows{{1}}, std::nullopt)), need);
  EXPECT_EQ(failure(logs(Rows{{1, 2}, {1, 2, 3}}, std::nullopt)), need);
  const std::string positive = "invalid parameters: weights must be non-negative with a positive sum";
  // A single zero weight is allowed, but the sum has to be positive. Infinity gets the same
  // message although the text does not mention it.
  for (const V& bad : {V{1, -1}, V{0, 0}, V{nan, 1}, V{inf, 1}})
    EXPECT_EQ(failure(logs(rows, std::span<const double>(bad))), positive);
  const V three = {1, 1, 1};
  EXPECT_EQ(failure(logs(rows, std::span<const double>(three))),
            "invalid parameters: 3 weights for 2 rows");
  EXPECT_EQ(failure(logs(Rows{{1, 2}, {0, 1}}, std::nullopt)),
            "invalid composition: all parts must be positive and finite");
}

TEST(CodaBasis, PartitionBasis) {
  using S = std::vector<std::vector<std::int8_t>>;
  // With r plus signs and s minus signs the weights are sqrt(s / (r(r + s))) and -sqrt(r / (s(r +
  // s))). Two against one gives sqrt(1/6) = a and -sqrt(2/3) = -b; one against one gives h and -h.
  const double a = 0.408248290463863, b = 0.816496580927726, h = 0.7071067811865476;
  auto first = partition_basis(S{{1, 1, -1}, {1, -1, 0}});
  ASSERT_TRUE(first) << failure(first);
  expect_near((*first)[0], V{a, a, -b}, 1e-15);
  expect_near((*first)[1], V{h, -h, 0}, 1e-15);
  // Output rows keep the order of the sign rows, and a split may be listed before the group it
  // divides.
  auto reversed = partition_basis(S{{1, -1, 0}, {1, 1, -1}});
  ASSERT_TRUE(reversed);
  EXPECT_EQ((*reversed)[0], (*first)[1]);
  EXPECT_EQ((*reversed)[1], (*first)[0]);
  auto four = partition_basis(S{{1, 1, -1, -1}, {1, -1, 0, 0}, {0, 0, 1, -1}});
  ASSERT_TRUE(four);
  expect_near((*four)[0], V{0.5, 0.5, -0.5, -0.5}, 1e-15);
  expect_near((*four)[2], V{0, 0, h, -h}, 1e-15);
  // Orthogonal but not nested balances are accepted, and are orthonormal.
  auto loose = partition_basis(S{{1, -1, 1, -1}, {1, 1, -1, -1}, {1, -1, -1, 1}});
  ASSERT_TRUE(loose);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) {
      double dot = 0;
      for (std::size_t c = 0; c < 4; ++c) dot += (*loose)[i][c] * (*loose)[j][c];
      EXPECT_NEAR(dot, i == j ? 1.0 : 0.0, 1e-15);
    }
  // A balance basis turns ilr into the default coordinates, reversed.
  expect_near(*ilr_with(V{1, 2, 4}, *first), V{-0.8489284545103327, -0.49012907173427356}, 1e-12);
}

TEST(CodaBasis, PartitionErrors) {
  using S = std::vector<std::vector<std::int8_t>>;
  const std::string shape = "invalid parameters: a partition of D parts has D - 1 rows of D signs";
  const std::string signs =
      "invalid parameters: each balance needs signs 1, -1 or 0, with at least one 1 and one -1";
  const std::string overlap =
      "invalid parameters: the signs are not a sequential binary partition: balances overlap";
  struct Case {
    S signs;
    std::string message;
  };
  // Shape is tested first, then the signs, then overlap. A lone {1} fails on shape because one
  // part allows zero rows. The overlapping pair {1, -1, 0} and {1, 0, -1} has weights whose inner
  // product is h * h = 0.5 rather than 0.
  const std::vector<Case> cases = {
      {S{}, shape},
      {S{{1}}, shape},
      {S{{1, -1, 0}, {1, 0, -1}, {0, 1, -1}}, shape},
      {S{{1, 1, -1}, {1, -1}}, shape},
      {S{{1, 1, 0}, {1, -1, 0}}, signs},
      {S{{1, 2, -1}, {1, -1, 0}}, signs},
      {S{{1, -1, 0}, {1, 0, -1}}, overlap},
      // A bad sign in a later row is reported before an overlap.
      {S{{1, -1, 0}, {1, 0, -1}, {1, 1, 1, }}, shape},
      {S{{1, -1, 0, 0}, {1, 0, -1, 0}, {1, 1, 1, 0}}, signs},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(partition_basis(c.signs)), c.message);
}

TEST(CodaBasis, PerturbationPowering) {
  // The products are 3, 4 and 3, closed by their sum of 10.
  expect_near(*perturbation(V{1, 2, 3}, V{3, 2, 1}), V{0.3, 0.4, 0.3}, 1e-15);
  // Only the products are tested: paired negative parts are fine.
  expect_near(*perturbation(V{-1, 2}, V{-3, 1}), V{0.6, 0.4}, 1e-15);
  EXPECT_EQ(failure(perturbation(V{1, 2, 3}, V{1, 2, 3, 4})),
            "invalid parameters: 3 parts against 4");
  EXPECT_EQ(failure(perturbation(V{}, V{})), "invalid composition: empty composition");
  EXPECT_EQ(failure(perturbation(V{1, 0}, V{1, 2})),
            "invalid composition: all parts must be positive and finite");
  expect_near(*powering(V{1, 2, 3}, 2.0), V{1.0 / 14, 4.0 / 14, 9.0 / 14}, 1e-15);
  expect_near(*powering(V{1, 2, 5}, 0.0), V{1.0 / 3, 1.0 / 3, 1.0 / 3}, 1e-15);
  // The powers are 1 and 1/4 with sum 1.25, giving 0.8 and 0.2.
  expect_near(*powering(V{1, 4}, -1.0), V{0.8, 0.2}, 1e-15);
  // 9^400 is about 10^382, so no double can hold the ratio of the two parts. Powering reports an
  // error here, whereas the inverse transforms let a vanishing part become 0.
  EXPECT_EQ(failure(powering(V{1, 9}, 400.0)),
            "invalid composition: all parts must be positive and finite");
  // A NaN exponent is an error, unlike a NaN total in closure, which passes through.
  EXPECT_EQ(failure(powering(V{1, 9}, nan)),
            "invalid composition: all parts must be positive and finite");
  // Perturbation and powering are the vector operations of clr space.
  expect_near(*clr(*perturbation(V{1, 2, 4}, V{5, 1, 2})),
              V{(*clr(V{1, 2, 4}))[0] + (*clr(V{5, 1, 2}))[0],
                (*clr(V{1, 2, 4}))[1] + (*clr(V{5, 1, 2}))[1],
                (*clr(V{1, 2, 4}))[2] + (*clr(V{5, 1, 2}))[2]});
  expect_near(*clr(*powering(V{1, 2, 4}, 1.5)), V{-1.5 * ln2, 0, 1.5 * ln2});
}

TEST(CodaMetrics, PairsAndNorms) {
  // The clr coordinates are -ln2, 0 and ln2, so the norm is sqrt(2) ln2. Reversing the parts flips
  // the signs, which makes the inner product below -2 ln2^2 and the distance 2 sqrt(2) ln2.
  EXPECT_NEAR(*aitchison_norm(V{1, 2, 4}), 0.9802581434685471, 1e-15);
  EXPECT_EQ(*aitchison_norm(V{5}), 0.0);
  EXPECT_NEAR(*aitchison_inner_product(V{1, 2, 4}, V{4, 2, 1}), -0.9609060278364028, 1e-15);
  const double n = *aitchison_norm(V{3, 1, 2});
  EXPECT_NEAR(*aitchison_inner_product(V{3, 1, 2}, V{3, 1, 2}), n * n, 1e-15);
  EXPECT_NEAR(*aitchison_distance(V{1, 2, 4}, V{4, 2, 1}), 1.9605162869370942, 1e-15);
  EXPECT_EQ(*aitchison_distance(V{1, 2, 4}, V{2, 4, 8}), 0.0);
  // Invariant to perturbing both compositions by the same one.
  const V p = {0.3, 7, 2};
  EXPECT_NEAR(*aitchison_distance(*perturbation(V{1, 2, 4}, p), *perturbation(V{4, 2, 1}, p)),
              *aitchison_distance(V{1, 2, 4}, V{4, 2, 1}), 1e-14);
  // Distance and inner product word a length mismatch differently, so code that compares the text
  // cannot treat them alike.
  EXPECT_EQ(failure(aitchison_distance(V{1, 2, 3}, V{1, 2, 3, 4})),
            "invalid parameters: length mismatch");
  EXPECT_EQ(failure(aitchison_inner_product(V{1, 2, 3}, V{1, 2, 3, 4})),
            "invalid parameters: 3 parts against 4");
  EXPECT_EQ(failure(aitchison_distance(V{1, 2}, V{0, 1})),
            "invalid composition: all parts must be positive and finite");
  EXPECT_EQ(failure(aitchison_norm(V{})), "invalid composition: empty composition");
}

TEST(CodaMetrics, CenterAndVariation) {
  const Rows rows = {{1, 2, 4}, {4, 2, 1}};
  // The center is the closed geometric mean: each column has sqrt(4) = 2, hence equal thirds.
  expect_near(*center(rows, std::nullopt), V{1.0 / 3, 1.0 / 3, 1.0 / 3}, 1e-15);
  const V w = {3, 1}, w2 = {0.75, 0.25};
  // Weights act as exponents: 4^0.25, 2 and 4^0.75 are about 1.414, 2 and 2.828, with sum 6.243,
  // so the first share is 0.2265.
  const V weighted = *center(rows, std::span<const double>(w));
  expect_near(weighted, V{0.2265409, 0.3203772, 0.4530818}, 1e-7);
  expect_near(*center(rows, std::span<const double>(w2)), weighted, 1e-15);

  const Rows t = *variation_matrix(rows, std::nullopt);
  const double l2 = ln2 * ln2;
  // Entry (i, j) is the variance of ln(x_i / x_j) over the rows. For parts 0 and 2 the log-ratios
  // are -2 ln2 and 2 ln2 with mean 0, so the variance is 4 ln2^2, dividing by the row count and
  // not by one less.
  const Rows want = {{0, l2, 4 * l2}, {l2, 0, l2}, {4 * l2, l2, 0}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(t[i][i], 0.0);
    for (std::size_t j = 0; j < 3; ++j) {
      EXPECT_NEAR(t[i][j], want[i][j], 1e-15);
      // Symmetry is compared exactly, so the two halves may not differ even by rounding.
      EXPECT_EQ(t[i][j], t[j][i]);
    }
  }
  // The total is the sum above the diagonal divided by the number of parts: (1 + 4 + 1) ln2^2 / 3
  // = 2 ln2^2.
  EXPECT_NEAR(*total_variance(rows, std::nullopt), 2 * l2, 1e-14);

  // One row, or all weight on one row: no variation.
  const V one_zero = {1, 0};
  EXPECT_EQ(*total_variance(Rows{{1, 2, 4}}, std::nullopt), 0.0);
  const Rows still = *variation_matrix(rows, std::span<const double>(one_zero));
  for (const V& r : still)
    for (double x : r) EXPECT_EQ(x, 0.0);
  expect_near(*center(rows, std::span<const double>(one_zero)), *closure(V{1, 2, 4}, 1.0), 1e-15);
  EXPECT_EQ(failure(center(Rows{{1, 2}, {1, 0}}, std::nullopt)),
            "invalid composition: all parts must be positive and finite");
}

TEST(CodaMetrics, TotalVarianceIsClrVariance) {
  const Rows rows = {{1, 2, 4, 3}, {4, 2, 1, 1}, {0.5, 9, 1, 2}, {3, 3, 1, 7}};
  const V w = {1, 2, 0.5, 1};
  // Recomputes the total the long way, as the weighted variance of each clr coordinate summed over
  // the parts. The divisor is the plain weight sum, 4.5, with no small-sample correction.
  double total = 0;
  for (std::size_t j = 0; j < 4; ++j) {
    double mean = 0, wsum = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      mean += w[k] * (*clr(rows[k]))[j];
      wsum += w[k];
    }
    mean /= wsum;
    for (std::size_t k = 0; k < 4; ++k) {
      const double d = (*clr(rows[k]))[j] - mean;
      total += w[k] * d * d / wsum;
    }
  }
  EXPECT_NEAR(*total_variance(rows, std::span<const double>(w)), total, 1e-13);
}

TEST(CodaDetection, Replacement) {
  // The second part is below its limit and becomes 0.65 * 0.01 = 0.0065. The others shrink by (100
  // - 0.0065) / (100 - 0.005), which keeps their ratio and the row total of 100.
  const V a = *replace_below_detection(V{50, 0.005, 49.995}, V{0.01, 0.01, 0.01}, 0.65);
  EXPECT_EQ(a, (V{49.99924996249812, 0.006500000000000001, 49.99425003750187}));
  EXPECT_NEAR(a[0] + a[1] + a[2], 100.0, 1e-12);
  // The zero becomes 0.325 and the rest is scaled by 99.675 / 100. The parentheses in V(4, 0.5)
  // matter: they build four limits of 0.5, where braces would build two elements.
  expect_near(*replace_below_detection(V{60, 0, 30, 10}, V(4, 0.5), 0.65),
              V{59.805, 0.325, 29.9025, 9.9675});
  // A value equal to its limit is detected; nothing below leaves the row as it is.
  EXPECT_EQ(*replace_below_detection(V{0.5, 9.5}, V{0.5, 0.5}, 0.65), (V{0.5, 9.5}));
  EXPECT_EQ(*replace_below_detection(V{3, -0.0}, V{0, 0}, 0.65), (V{3, -0.0}));
  // Only 0.2 is replaced, by 0.325; the other part takes what is left of the total, 0.7 - 0.325 =
  // 0.375.
  expect_near(*replace_below_detection(V{0.2, 0.5}, V{0.5, 0.5}, 0.65), V{0.325, 0.375});
  // A total that overflows keeps its rows unchanged when nothing is below.
  const double big = std::numeric_limits<double>::max();
  EXPECT_EQ(*replace_below_detection(V{big, big}, V{0, 0}, 0.5), (V{big, big}));
}

TEST(CodaDetection, Errors) {
  const std::string exceed = "invalid composition: the replacements would exceed the row total";
  const std::string range = "invalid parameters: fraction must be in (0, 1) and limits non-negative";
  struct Case {
    V parts, limits;
    double fraction;
    std::string message;
  };
  // In {0, 5} with limits {1, 6} the replacements come to 0.65 + 3.9 = 4.55, less than the total
  // of 5, but no detected part remains to absorb the difference, so the row is refused. An
  // all-zero row is refused even with zero limits, and an infinite limit passes the range check
  // only to fail here.
  const std::vector<Case> cases = {
      {{0.1, 0.2}, {1, 1}, 0.65, exceed},
      {{0, 5}, {1, 6}, 0.65, exceed},
      {{0, 0}, {1, 0}, 0.65, exceed},
      {{0.1, 0.2}, {1, 0.1}, 0.65, exceed},
      {{0, 0}, {0, 0}, 0.65, exceed},
      {{1, 2}, {inf, 0}, 0.65, exceed},
      {{1, 2}, {0, 0}, 0.0, range},
      {{1, 2}, {0, 0}, 1.0, range},
      {{1, 2}, {0, 0}, -0.5, range},
      {{1, 2}, {0, 0}, nan, range},
      {{1, 2}, {0, -1}, 0.5, range},
      {{1, 2}, {nan, 0}, 0.5, range},
      {{1, -2}, {0, 0}, 0.5, "invalid composition: parts must be non-negative and finite"},
      {{1, nan}, {0, 0}, 0.5, "invalid composition: parts must be non-negative and finite"},
      {{1, inf}, {0, 0}, 0.5, "invalid composition: parts must be non-negative and finite"},
      {{1, 2, 3, 4}, {1, 1, 1}, 0.5, "invalid parameters: 3 detection limits for 4 parts"},
      // The count comes first, then the fraction, then the parts.
      {{1, -2}, {1}, 0.0, "invalid parameters: 1 detection limits for 2 parts"},
      {{1, -2}, {1, 1}, 0.0, range},
  };
  for (const Case& c : cases)
    EXPECT_EQ(failure(replace_below_detection(c.parts, c.limits, c.fraction)), c.message);
}

TEST(CodaLogRatio, ThreadedRowsMatchSerial) {
  // The row functions share per-thread scratch; concurrent use must not mix rows.
  const std::size_t n = 20000, d = 6;
  V parts(n * d);
  // The remainder lies between 0 and 100, so the parts run from 0.5 to 100.5: positive, repeatable
  // from run to run, and different between neighbouring rows.
  for (std::size_t i = 0; i < parts.size(); ++i) parts[i] = 0.5 + static_cast<double>((i * 7919) % 101);
  V serial(n * (d - 1)), threaded(n * (d - 1));
  for (std::size_t i = 0; i < n; ++i)
    ASSERT_TRUE(ilr_to(std::span(parts).subspan(i * d, d), std::span(serial).subspan(i * (d - 1), d - 1)));
  // The alr call writes to the same output slice and is then overwritten, so its purpose is to
  // leave other values in the scratch before ilr runs. Each index owns a separate slice of the
  // output, so the threads need no lock.
  parallel::for_each(n, [&](std::size_t i) {
    (void)alr_to(std::span(parts).subspan(i * d, d), std::span(threaded).subspan(i * (d - 1), d - 1));
    (void)ilr_to(std::span(parts).subspan(i * d, d), std::span(threaded).subspan(i * (d - 1), d - 1));
  }, 64);
  // Equality is exact because a row goes through the same arithmetic on whichever thread it runs;
  // a tolerance could hide a small mix-up.
  EXPECT_EQ(serial, threaded);
}

}  // namespace
}  // namespace gralven::coda
