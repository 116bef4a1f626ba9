// Normal-score transforms conditioned on a trend: each value is scored within
// the equal-probability class of its trend value before the normal score.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "gralven/simulation/trend.h"

namespace gralven::simulation {
namespace {

struct Data {
  std::vector<double> values, trend;
  Data() {
    for (int i = 0; i < 400; ++i) {
      const double t = i / 40.0;                      // ten trend levels
      const double noise = std::sin(i * 1.7) * 0.5;   // deterministic spread
      trend.push_back(t);
      values.push_back(std::exp(0.3 * t + noise));
    }
  }
};

TEST(TrendConditioning, TableIsFittedToTheConditionalScores) {
  const Data d;
  auto fitted = Transforms::fit(d.values, std::nullopt, std::nullopt, d.trend, 5);
  ASSERT_TRUE(fitted) << fitted.error().message();
  const Transform& t = *fitted->transforms[0];
  ASSERT_TRUE(t.trend);
  EXPECT_EQ(t.trend->scores.size(), d.values.size());
  // Forward then back returns each datum at its own trend value.
  for (std::size_t i = 0; i < d.values.size(); i += 37)
    EXPECT_NEAR(t.back(t.forward(d.values[i], d.trend[i]), d.trend[i]), d.values[i],
                1e-9 * d.values[i]);
  // One score at a low and at a high trend value goes through two different
  // conditional tables: the high-trend value is larger.
  EXPECT_LT(t.back(0.0, 0.5), t.back(0.0, 9.5));
}

TEST(TrendConditioning, ChecksLengthsInOrder) {
  const Data d;
  const std::vector<double> short_trend(d.trend.begin(), d.trend.begin() + 5);
  auto r = Transforms::fit(d.values, std::nullopt, std::nullopt, short_trend, 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid parameters: one trend value per datum");
}

}  // namespace
}  // namespace gralven::simulation
