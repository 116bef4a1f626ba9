// Distribution correction and realization selection: what the Python surface
// cannot reach (ragged input) and independence of the thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "gralven/simulation/correct.h"
#include "gralven/simulation/select.h"
#include "gralven/util/parallel.h"
#include "gralven/util/random.h"

namespace gralven::simulation {
namespace {

// Makes m rows of t values in [0, 1): the top 53 bits of a hash, scaled by 2^-53. Each value
// depends only on the seed and its position i * t + j, so no generator state is shared between
// cells.
std::vector<std::vector<double>> noise(std::size_t m, std::size_t t, std::uint64_t seed) {
  std::vector<std::vector<double>> rows(m, std::vector<double>(t));
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < t; ++j)
      rows[i][j] = static_cast<double>(random::child(seed, i * t + j) >> 11) * 0x1.0p-53;
  return rows;
}

TEST(RealizationSelection, RaggedRealizationsAreRefused) {
  std::vector<std::vector<double>> rows{{1.0, 2.0}, {1.0}};
  auto r = select::select_realizations(rows, 1, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid parameters: realizations differ in length");
}

TEST(RealizationSelection, SameResultOnOneThreadAndOnAll) {
  const auto rows = noise(300, 40, 5);
  const auto all = select::select_realizations(rows, 7, 11);
  // The limit takes effect from here, so the unrestricted result has to be computed before this
  // line.
  parallel::ThreadLimit one(1);
  const auto single = select::select_realizations(rows, 7, 11);
  ASSERT_TRUE(all && single);
  EXPECT_EQ(*all, *single);
}

TEST(DistributionCorrection, SameResultOnOneThreadAndOnAll) {
  auto rows = noise(50, 500, 3);
  // One missing value goes through the correction too. NaN never equals itself, so the comparison
  // below accepts a pair of NaNs as a match.
  rows[4][7] = std::nan("");
  auto ref = correct::Empirical::make(noise(1, 1000, 9)[0], std::nullopt);
  ASSERT_TRUE(ref);
  const auto all = correct::correct_distribution(rows, *ref, std::nullopt, 0.7);
  parallel::ThreadLimit one(1);
  const auto single = correct::correct_distribution(rows, *ref, std::nullopt, 0.7);
  ASSERT_TRUE(all && single);
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t i = 0; i < rows[r].size(); ++i)
      EXPECT_TRUE((*all)[r][i] == (*single)[r][i] ||
                  (std::isnan((*all)[r][i]) && std::isnan((*single)[r][i])));
}

TEST(DistributionCorrection, EmpiricalQuantilesAndSupport) {
  const std::vector<double> values{3.0, 1.0, 2.0};
  auto e = correct::Empirical::make(values, std::nullopt);
  ASSERT_TRUE(e);
  // The input is unsorted, yet quantiles follow sorted order. A probability of 1/3 lands midway
  // between 1.0 and 2.0, those near 0 or 1 stop at the smallest or largest value, and NaN gives
  // the smallest.
  EXPECT_EQ(e->quantile(0.5), 2.0);
  EXPECT_DOUBLE_EQ(e->quantile(1.0 / 3.0), 1.5);
  EXPECT_EQ(e->quantile(0.01), 1.0);
  EXPECT_EQ(e->quantile(0.99), 3.0);
  EXPECT_EQ(e->quantile(std::nan("")), 1.0);
  EXPECT_EQ(e->support(), std::make_pair(1.0, 3.0));
}

}  // namespace
}  // namespace gralven::simulation
