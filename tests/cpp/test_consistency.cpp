// Training-image consistency: pattern codes, histograms, the divergence and
// reference draws that do not depend on the number of threads.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <cmath>
#include <vector>

#include "gralven/simulation/consistency.h"
#include "gralven/util/arrow.h"
#include "gralven/util/parallel.h"

namespace gralven::simulation::consistency {
namespace {

// Checks how training-image patterns are coded, counted and compared. Windows of category codes
// become integers, a Histogram counts equal integers, and js_divergence measures how far two
// histograms differ. The last test runs consistency twice on a small block model, once limited to
// one thread and once without that limit, and expects equal results.
Histogram hist(std::vector<std::uint64_t> codes) { return Histogram::from(std::move(codes)); }

TEST(Consistency, EventsCodeWindowsFirstCellMostSignificantAndSkipUninformedCells) {
  std::vector<std::uint64_t> out;
  const std::vector<std::uint8_t> s = {1, 2, 0, kNoCode, 2, 2, 1};
  // Five windows of three cells fit in seven cells. A window reads as a base-3 number, so 1 2 0
  // gives 15 and 2 2 1 gives 25.
  events(s, 3, 3, out);
  // Windows (1 2 0) and (2 2 1); the three windows over the gap give nothing.
  EXPECT_EQ(out, (std::vector<std::uint64_t>{1 * 9 + 2 * 3 + 0, 2 * 9 + 2 * 3 + 1}));
  out.clear();
  events(std::vector<std::uint8_t>{1, 1}, 3, 3, out);
  EXPECT_TRUE(out.empty());
}

TEST(Consistency, HistogramsMergeByCodeAndTheDivergenceUsesBase2) {
  const Histogram a = hist({5, 1, 5}), b = hist({1, 9});
  EXPECT_EQ(a.entries, (decltype(a.entries){{1, 1}, {5, 2}}));
  // Merging drops the codes but keeps their ascending order: code 1 gives {1, 1}, 5 gives {2, 0}
  // and 9 gives {0, 1}.
  EXPECT_EQ(Histogram::merged(a, b), (decltype(a.entries){{1, 1}, {2, 0}, {0, 1}}));
  EXPECT_EQ(js_divergence(a, a), 0.0);
  // Histograms without a common code reach the upper bound, which is 1 in base 2.
  EXPECT_EQ(js_divergence(hist({1, 2}), hist({3})), 1.0);
  // p = (1, 0), q = (1/2, 1/2): 0.5·(log2(4/3) + 0.5·log2(2/3) + 0.5·log2(2)).
  const double expected = 0.5 * (std::log2(4.0 / 3.0) + 0.5 * std::log2(2.0 / 3.0) + 0.5);
  EXPECT_NEAR(js_divergence(hist({0}), hist({0, 1})), expected, 1e-15);
  EXPECT_TRUE(std::isnan(js_divergence(hist({}), a)));
}

TEST(Consistency, TheReferenceDoesNotDependOnTheThreadCount) {
  core::Geometry g;
  g.count = {6, 5, 30};
  std::vector<double> codes(g.cells());
  // The n / 13 term breaks the plain 0, 1, 2 cycle: cell 12 gets 0, but cell 13 gets 92 % 3 = 2
  // instead of 1.
  for (std::size_t n = 0; n < codes.size(); ++n) codes[n] = static_cast<double>((n * 7 + n / 13) % 3);
  auto batch = util::set_column(*util::empty(static_cast<std::int64_t>(codes.size())), "f",
                                util::make_float64(codes, false));
  auto model = core::BlockModel::regular(g, *batch);
  ASSERT_TRUE(model);
  auto image = TrainingImage::categorical(*model, "f");
  ASSERT_TRUE(image);
  std::vector<core::Point3> coords;
  std::vector<double> values;
  for (int k = 0; k < 25; ++k) {
    coords.push_back({2.5, 1.5, k + 0.5});
    values.push_back(k % 3);
  }
  ConsistencyOptions options;
  options.n_samples = 64;
  options.seed = 3;
  Consistency one;
  {
    // The limit lasts until the inner block closes, so the second run is not bound by it.
    parallel::ThreadLimit limit(1);
    one = *consistency(*image, g, coords, values, options);
  }
  const auto many = consistency(*image, g, coords, values, options);
  ASSERT_TRUE(many);
  EXPECT_EQ(one.reference, many->reference);
  EXPECT_EQ(one.reference.size(), 64u);
  EXPECT_EQ(one.p_value, many->p_value);
  // 25 samples down one column hold 22 windows of four cells: 25 - 4 + 1.
  EXPECT_EQ(one.n_events, 22u);
}

}  // namespace
}  // namespace gralven::simulation::consistency
