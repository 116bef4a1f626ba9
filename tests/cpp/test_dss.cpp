// The DSS back-transform lookup and the per-domain records of the simulator.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "gralven/simulation/dss.h"
#include "gralven/transforms/normal_score.h"

namespace gralven::simulation {
namespace {

// The fixed seed repeats the same 2000 draws on each run, so the tolerances below meet the same
// table. The transform result is dereferenced directly, so it has to succeed for these values.
transforms::NormalScoreTable lognormal_table() {
  std::vector<double> values;
  std::mt19937_64 gen(3);
  std::lognormal_distribution<double> d(0.0, 0.6);
  for (int i = 0; i < 2000; ++i) values.push_back(d(gen));
  return transforms::transform(values, std::nullopt)->table;
}

TEST(DssLookup, RowZeroHoldsTheBackTransformedMeans) {
  const auto table = lognormal_table();
  const Lookup lookup = Lookup::make(table);
  for (std::size_t i = 0; i < Lookup::kColumns; i += 20) {
    // Columns step the Gaussian mean by 0.05 from -4: column 0 is -4, column 20 is -3 and column
    // 80 is 0.
    const double mu = static_cast<double>(i) * 8.0 / 160.0 - 4.0;
    EXPECT_EQ(lookup.means[i], table.back(mu));
    EXPECT_EQ(lookup.variances[i], 0.0);
  }
  // A value below the lowest mean finds no entry, and neither does NaN.
  EXPECT_FALSE(lookup.hit(0, lookup.means[0] - 1.0));
  EXPECT_FALSE(lookup.hit(0, std::nan("")));
  const auto first = lookup.hit(0, lookup.means[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, -4.0);
}

TEST(DssLookup, HitsGiveTheBackTransformedMomentsOfTheirGaussian) {
  const auto table = lognormal_table();
  const Lookup lookup = Lookup::make(table);
  std::mt19937_64 gen(11);
  std::normal_distribution<double> z;
  for (std::size_t row : {8u, 20u}) {
    // Row 8 stands for a standard deviation of 0.4 and row 20 for 1.0.
    const double s = static_cast<double>(row) * 2.0 / 40.0;
    for (double x : {0.8, 1.0, 1.5}) {
      const auto h = lookup.hit(row, x);
      ASSERT_TRUE(h);
      double sum = 0.0, sum2 = 0.0;
      const int n = 200000;
      for (int k = 0; k < n; ++k) {
        // The first member of the hit is a Gaussian mean. Draws around it, put through the table,
        // must average x with the variance held in the second member.
        const double v = table.back(h->first + s * z(gen));
        sum += v;
        sum2 += v * v;
      }
      const double mean = sum / n;
      EXPECT_NEAR(mean, x, 0.02 * x) << "row " << row << " x " << x;
      EXPECT_NEAR(sum2 / n - mean * mean, h->second, 0.05 * h->second + 1e-3);
    }
  }
}

TEST(DssRecords, DomainVariogramIsScaledToTheDeclusteredVariance) {
  const std::vector<Point> coords{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  const std::vector<double> values{1.0, 2.0, 3.0};
  variogram::Structure s;
  s.sill = 1.5;
  s.range = 10.0;
  const Variogram v = *Variogram::make(0.5, {s}, std::nullopt);
  auto dss = Dss::make(coords, values, std::nullopt, std::nullopt, std::nullopt, v);
  ASSERT_TRUE(dss);
  const DssDomain& d = *dss->domains()[0];
  EXPECT_DOUBLE_EQ(d.mean, 2.0);
  // The values 1, 2, 3 have variance 2/3 and the model's sill is 0.5 + 1.5 = 2, so nugget and
  // structure are both multiplied by 1/3.
  EXPECT_DOUBLE_EQ(d.variogram.total_sill(), 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(d.variogram.nugget(), 0.5 / 3.0);
}

}  // namespace
}  // namespace gralven::simulation
