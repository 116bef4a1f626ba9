// Streaming turning-bands simulation of block-model files: chunk sizes,
// trend columns, refusals before any simulation and failures midway.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gralven/core/block_model.h"
#include "gralven/io/parquet.h"
#include "gralven/simulation/turning_bands_stream.h"
#include "gralven/util/arrow.h"
#include "test_parquet_fixtures.h"

namespace gralven::simulation::turning_bands {
namespace {

using io::parquet::testing::batch_of;
using io::parquet::testing::doubles;
using io::parquet::testing::grid;
using io::parquet::testing::slurp;
using io::parquet::testing::spit;
using TurningBandsStream = io::parquet::testing::TempDir;

// Turns success into "ok", so a run that should have been refused shows up as a readable string
// mismatch instead of reading an error that is not there.
std::string error_of(const auto& r) { return r ? std::string("ok") : r.error().message(); }

// The cap is 2^27 = 134217728 divided by n, the second argument, and rounded down. The result is
// the smaller of the cap and the rows asked for, but at least 1.
TEST(TurningBandsStreamRows, QuantileCap) {
  // A third argument of 0 switches the cap off; otherwise 134217 would apply, as in the next case.
  EXPECT_EQ(quantile_rows(1000000, 1000, 0), 1000000u);
  EXPECT_EQ(quantile_rows(1000000, 1000, 1), 134217u);
  // 134217728 / 100 = 1342177.28, and a third argument of 2 does not halve it.
  EXPECT_EQ(quantile_rows(10000000, 100, 2), 1342177u);
  EXPECT_EQ(quantile_rows(50, 100, 2), 50u);
  // 2^27 / 2^40 rounds down to 0, which is raised to 1 so that a chunk still holds a row.
  EXPECT_EQ(quantile_rows(1000000, std::size_t{1} << 40, 1), 1u);
  EXPECT_EQ(quantile_rows(1u << 30, 0, 1), 134217728u);  // n = 0 counts as 1
}

TEST(TurningBandsStreamRows, ColumnNames) {
  ContinuousOptions o;
  o.cutoffs = {0.5, 1.0};
  o.quantiles = {0.1, 0.9};
  o.keep = Keep::of({3});
  // The order is part of the check: mean and variance, a p and mean pair per cutoff, the
  // quantiles, then the kept realizations. The cutoff 1.0 is printed as 1.
  EXPECT_EQ(summary_column_names(o, 5),
            (std::vector<std::string>{"mean", "variance", "p_above_0.5", "mean_above_0.5",
                                      "p_above_1", "mean_above_1", "q0.1", "q0.9",
                                      "realization_3"}));
}

TEST(TurningBandsStreamRows, TrendColumns) {
  arrow::FloatBuilder f32;
  ASSERT_TRUE(f32.AppendValues(std::vector<float>{1.5f, 2.0f}).ok());
  arrow::DoubleBuilder with_null;
  ASSERT_TRUE(with_null.Append(1.0).ok());
  ASSERT_TRUE(with_null.AppendNull().ok());
  arrow::Int64Builder ints;
  ASSERT_TRUE(ints.AppendValues(std::vector<std::int64_t>{1, 2}).ok());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto table = batch_of({{"f32", *f32.Finish()},
                         {"nulls", *with_null.Finish()},
                         {"ints", *ints.Finish()},
                         {"nan", util::make_float64({nan, 1.0}, false)}});
  // Both values are exact in single precision, so widening to double allows an exact comparison.
  EXPECT_EQ(*float_column(*table, "f32"), (std::vector<double>{1.5, 2.0}));
  // NaN is an ordinary value to Arrow and passes through, whereas a null is refused.
  EXPECT_TRUE(std::isnan((*float_column(*table, "nan"))[0]));
  // The quote inside the column name comes out escaped in the message.
  EXPECT_EQ(error_of(float_column(*table, "x\"y")), "invalid parameters: no trend column \"x\\\"y\"");
  EXPECT_EQ(error_of(float_column(*table, "ints")),
            "invalid parameters: trend column \"ints\" must be float");
  EXPECT_EQ(error_of(float_column(*table, "nulls")),
            "invalid parameters: trend column \"nulls\" has nulls; fill them first (a kernel trend "
            "is null beyond four bandwidths of its data)");
}

// Holds one set of samples and settings, so that runs differ only in the arguments of the call.
// The codes give two samples each to domains 0 and 2 and none to domain 1, which the midway
// failure relies on.
struct StreamRun {
  std::vector<Point> coords = {{1, 1, 0.5}, {8, 2, 0.5}, {4, 9, 0.5}, {2, 7, 0.5}};
  std::vector<double> values = {0.3, 1.7, 2.2, 0.9};
  std::vector<std::uint32_t> codes = {0, 0, 2, 2};
  Variogram variogram = *Variogram::single(variogram::ModelKind::Spherical, 1.0, 6.0);
  TurningBandsParams params{20, std::nullopt, default_search(), 3};
  ContinuousOptions options;

  SimResult<GlobalSummary> operator()(const std::filesystem::path& in, const std::filesystem::path& out,
                                      std::optional<std::span<const std::uint32_t>> blocks,
                                      std::optional<StreamTrend> trend = std::nullopt,
                                      std::uint64_t rows = 4) {
    std::optional<StreamDomains> d;
    // Sample codes are passed only together with block domains; without blocks the run has no
    // domains and codes goes unused.
    if (blocks) d = StreamDomains{codes, *blocks};
    StreamOptions s;
    s.rows = rows;
    return turning_bands_to_parquet(in, out, StreamData{coords, values, {}, {}}, d, trend,
                                    variogram, params, 3, options, s);
  }
};

TEST_F(TurningBandsStream, FailureMidwayLeavesNoOutput) {
  auto model = *core::BlockModel::regular(grid({5, 2, 1}), batch_of({{"au", doubles(10)}}));
  const auto in = path("in.parquet"), out = path("out.parquet");
  ASSERT_TRUE(io::parquet::write_block_model(in, model));
  // This marker must survive each failed run, so the run that replaces it has to come after them.
  spit(out, "previous");
  StreamRun run;
  // Domain 1 has no data: the second chunk of four blocks fails.
  const std::vector<std::uint32_t> blocks = {0, 0, 0, 0, 2, 1, 2, 2, 0, 0};
  // Blocks 0 to 3 are all in domain 0, so the first chunk does not meet the bad domain; block 5
  // does.
  EXPECT_EQ(error_of(run(in, out, blocks)), "invalid parameters: domain 1 has no samples");
  EXPECT_EQ(slurp(out), "previous");
  // The exact listing also catches a partial or temporary file left beside the output.
  EXPECT_EQ(listing(), (std::vector<std::string>{"in.parquet", "out.parquet"}));
  // Checks before any simulation.
  EXPECT_EQ(error_of(run(in, out, std::span<const std::uint32_t>(blocks).first(9))),
            "invalid parameters: one domain per block");
  const std::vector<double> trend = {1, 2, 3, 4};
  // The model has "au", so this shows that the column name is matched with its case.
  EXPECT_EQ(error_of(run(in, out, std::nullopt, StreamTrend{trend, 10, "AU"})),
            "invalid parameters: no trend column \"AU\"");
  // The refusal keeps the input intact for the runs that follow.
  EXPECT_EQ(error_of(run(in, in, std::nullopt)),
            "invalid gralven metadata: the output must differ from the input");
  EXPECT_EQ(slurp(out), "previous");
  // The same run succeeds with known domains and replaces the file.
  const std::vector<std::uint32_t> good = {0, 0, 0, 0, 2, 2, 2, 2, 0, 0};
  auto ok = run(in, out, good);
  // The result is dereferenced further down, so a failure has to stop the test here.
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_NE(slurp(out), "previous");
  EXPECT_EQ(listing(), (std::vector<std::string>{"in.parquet", "out.parquet"}));
  // Chunk size does not change the values written.
  const auto other = path("other.parquet");
  // The ten blocks split as 3, 3, 3, 1 here and as 4, 4, 2 above.
  auto again = run(in, other, good, std::nullopt, 3);
  ASSERT_TRUE(again);
  // The tolerance allows for rounding, as floating-point sums can differ slightly when split
  // differently.
  for (std::size_t k = 0; k < 3; ++k)
    EXPECT_NEAR(again->realization_mean[k], ok->realization_mean[k], 1e-12);
  auto a = io::parquet::read_table(out), b = io::parquet::read_table(other);
  ASSERT_TRUE(a && b);
  // Equals compares the values exactly and ignores how each column is divided into Arrow chunks.
  EXPECT_TRUE((*a)->GetColumnByName("mean")->Equals((*b)->GetColumnByName("mean")));
}

}  // namespace
}  // namespace gralven::simulation::turning_bands
