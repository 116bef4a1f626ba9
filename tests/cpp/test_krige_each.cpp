// Point kriging of many targets, each from its own samples: the targets that
// are solved side by side in vector lanes must get exactly, bit for bit, what
// the one-target path gives them.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "gralven/estimation/kernel.h"
#include "gralven/estimation/krige.h"
#include "test_krige_fixtures.h"

namespace gralven::estimation {
namespace {

using testing::at;
using testing::nested_aniso;
using testing::scattered;
using testing::spherical;
using testing::uniform;
using variogram::ModelKind;
using variogram::Variogram;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Both answers the same error, or the same estimate to the last bit.
void expect_identical(const EstimResult<Estimate>& got, const EstimResult<Estimate>& want, std::size_t j) {
  SCOPED_TRACE("target " + std::to_string(j));
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!want) {
    EXPECT_EQ(got.error().kind(), want.error().kind());
    EXPECT_EQ(got.error().message(), want.error().message());
    return;
  }
  ASSERT_EQ(got->weights.size(), want->weights.size());
  for (std::size_t i = 0; i < want->weights.size(); ++i)
    EXPECT_TRUE(same_bits(got->weights[i], want->weights[i])) << "weight " << i;
  EXPECT_TRUE(same_bits(got->value, want->value)) << got->value << " vs " << want->value;
  EXPECT_TRUE(same_bits(got->variance, want->variance)) << got->variance << " vs " << want->variance;
  EXPECT_TRUE(same_bits(got->lagrange, want->lagrange));
  EXPECT_TRUE(same_bits(got->sill, want->sill));
  EXPECT_EQ(got->n, want->n);
}

struct Case {
  std::vector<Point> targets;
  std::vector<std::vector<Sample>> sets;

  std::vector<std::span<const Sample>> views() const { return {sets.begin(), sets.end()}; }
};

// `count` targets in the sample box, each with its own scattered samples of
// the size sizes[j % sizes.size()]; every third sample set carries a
// measurement-error variance.
Case make_case(std::size_t count, std::vector<std::size_t> sizes, std::uint64_t seed) {
  Case c;
  std::mt19937_64 g(seed);
  for (std::size_t j = 0; j < count; ++j) {
    c.targets.push_back({uniform(g, 0, 100), uniform(g, 0, 100), uniform(g, 0, 20)});
    c.sets.push_back(scattered(sizes[j % sizes.size()], seed * 1000 + j, j % 3 == 0 ? 0.02 : 0.0));
  }
  return c;
}

void expect_as_one_by_one(const Kind& kind, const Case& c, const Variogram& v) {
  const auto got = krige_each(kind, c.targets, c.views(), v);
  ASSERT_EQ(got.size(), c.targets.size());
  for (std::size_t j = 0; j < c.targets.size(); ++j) expect_identical(got[j], krige(kind, c.targets[j], c.sets[j], v), j);
}

using KindAndModel = std::tuple<int, int, std::size_t>;

class KrigeEachLanes : public ::testing::TestWithParam<KindAndModel> {};

// Groups of every size from a lone target to several full lane groups and a
// partial one, for each kind, an isotropic and a nested anisotropic model,
// and sample counts from 1 to the largest the fast path takes.
TEST_P(KrigeEachLanes, BitForBitAsOneByOne) {
  const auto [kind_no, model_no, n] = GetParam();
  const Kind kind = kind_no == 0 ? Kind::ordinary() : kind_no == 1 ? Kind::simple(2.0) : Kind::indicator(2.5);
  const Variogram v = model_no == 0 ? spherical(1.0, 60.0, 0.1) : nested_aniso();
  for (std::size_t count : {std::size_t{1}, std::size_t{5}, 2 * kernel::kLaneTargets + 3})
    expect_as_one_by_one(kind, make_case(count, {n}, 7 + count), v);
}

INSTANTIATE_TEST_SUITE_P(KindsModelsSizes, KrigeEachLanes,
                         ::testing::Combine(::testing::Values(0, 1, 2), ::testing::Values(0, 1),
                                            ::testing::Values(std::size_t{1}, std::size_t{2}, std::size_t{24},
                                                              kernel::kMaxSamples)));

// Without weights the lanes' estimates are the same but for their empty
// weights.
TEST(KrigeEach, WithoutWeights) {
  const Case c = make_case(2 * kernel::kLaneTargets + 1, {24}, 13);
  const auto bare = krige_each(Kind::ordinary(), c.targets, c.views(), nested_aniso(), false);
  for (std::size_t j = 0; j < c.targets.size(); ++j) {
    auto want = krige(Kind::ordinary(), c.targets[j], c.sets[j], nested_aniso());
    ASSERT_TRUE(bare[j]);
    EXPECT_TRUE(bare[j]->weights.empty());
    want->weights.clear();
    expect_identical(bare[j], want, j);
  }
}

// Sizes mixed in one call, with no samples and more than the fast path takes
// among them: each target still gets the answer of its own path, in place.
TEST(KrigeEach, MixedSizesKeepTheirPlaces) {
  const Case c = make_case(41, {24, 24, 3, 24, 0, 65, 24, 3, 3, 24}, 11);
  expect_as_one_by_one(Kind::ordinary(), c, nested_aniso());
}

// A lane whose matrix is not positive definite (two samples at one place, no
// error variance) fails with the one-target path's message, naming the
// sample; the other lanes of its group are unaffected.
TEST(KrigeEach, FailedPivotInOneLane) {
  Case c = make_case(kernel::kLaneTargets + 2, {12}, 5);
  for (std::size_t j : {std::size_t{2}, kernel::kLaneTargets + 1}) {
    c.sets[j][7] = c.sets[j][4];
    c.sets[j][4].error_variance = c.sets[j][7].error_variance = 0.0;
  }
  for (const Variogram& v : {spherical(1.0, 60.0, 0.1), spherical(1.0, 60.0)}) {
    const auto got = krige_each(Kind::ordinary(), c.targets, c.views(), v);
    ASSERT_FALSE(got[2]);
    EXPECT_EQ(got[2].error().message(),
              "singular kriging system: kriging matrix is not positive definite at sample 7 of 12 "
              "(duplicate locations without a nugget, or a model not valid in 3D)");
    for (std::size_t j = 0; j < c.targets.size(); ++j)
      expect_identical(got[j], krige(Kind::ordinary(), c.targets[j], c.sets[j], v), j);
  }
}

// A model with a power structure is never solved in lanes.
TEST(KrigeEach, PowerModelTakesTheGeneralPath) {
  const Variogram power = *Variogram::make(0.0, {{ModelKind::Power, 0.5, 1.0}});
  expect_as_one_by_one(Kind::ordinary(), make_case(12, {6}, 3), power);
}

}  // namespace
}  // namespace gralven::estimation
