/*
 * Checks the Box–Cox power transform and the search for the exponent that leaves the values least
 * skewed. Transform results are compared with hand-computed numbers, and the search runs over an
 * ordered candidate list whose order matters when scores tie. Both functions report bad input as
 * an error result with a fixed message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gralven/transforms/boxcox.h"

namespace gralven::transforms {
namespace {

std::vector<double> standard_candidates() {
  std::vector<double> out;
  for (int k = -20; k <= 20; ++k) out.push_back(k / 10.0);
  return out;
}

TEST(BoxCox, Transform) {
  auto log = box_cox(std::vector<double>{1.0, std::exp(1.0)}, 0.0);
  ASSERT_TRUE(log);
  EXPECT_EQ((*log)[0], 0.0);
  EXPECT_DOUBLE_EQ((*log)[1], 1.0);
  // (4^0.5 - 1) / 0.5 = 2.
  auto root = box_cox(std::vector<double>{4.0}, 0.5);
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, std::vector<double>{2.0});
  // |λ| below 1e-9 counts as 0.
  auto tiny = box_cox(std::vector<double>{2.0, 3.0}, 5e-10);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(*tiny, (std::vector<double>{std::log(2.0), std::log(3.0)}));
  // (2^-1 - 1) / -1 = 0.5, so the order of values is kept for negative exponents too.
  auto inverse = box_cox(std::vector<double>{2.0}, -1.0);
  ASSERT_TRUE(inverse);
  EXPECT_EQ((*inverse)[0], 0.5);
}

TEST(BoxCox, Errors) {
  const std::string positive = "invalid parameters: Box\u2013Cox requires strictly positive values";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> values;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{{{}, "insufficient data: no values"},
                                         {{1, 0}, positive},
                                         {{1, -2}, positive},
                                         {{1, nan}, positive}}) {
    auto r = box_cox(c.values, 1.0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Both arguments are empty, and the missing candidates are reported first.
  auto none = optimal_lambda({}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "invalid parameters: no candidate lambdas");
  auto empty = optimal_lambda({}, standard_candidates());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "insufficient data: no values");
  auto bad = optimal_lambda(std::vector<double>{1, 0}, standard_candidates());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), positive);
}

TEST(BoxCox, OptimalLambdaIsTheLeastSkewed) {
  // 1, 2, 3 is already symmetric, so the exponent 1, which merely shifts values, has zero
  // skewness.
  auto linear = optimal_lambda(std::vector<double>{1, 2, 3}, standard_candidates());
  ASSERT_TRUE(linear);
  EXPECT_EQ(*linear, 1.0);
  // Lognormal-looking values: the log (λ = 0) is exactly symmetric here.
  std::vector<double> lognormal;
  for (int i = -5; i <= 5; ++i) lognormal.push_back(std::exp(i * 0.7));
  auto log = optimal_lambda(lognormal, standard_candidates());
  ASSERT_TRUE(log);
  EXPECT_EQ(*log, 0.0);
  // No skewness anywhere: the first candidate.
  for (const auto& values : {std::vector<double>{5.0}, std::vector<double>{2, 2, 2}}) {
    // Constant values tie at every exponent, so this also fixes the tie rule: the earliest
    // candidate wins.
    auto r = optimal_lambda(values, standard_candidates());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, -2.0);
  }
  // A NaN candidate never wins.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The NaN comes first, where a search that starts from its first candidate could get stuck on
  // it.
  auto skip = optimal_lambda(lognormal, std::vector<double>{nan, 1.0, 0.0});
  ASSERT_TRUE(skip);
  EXPECT_EQ(*skip, 0.0);
}

}  // namespace
}  // namespace gralven::transforms
