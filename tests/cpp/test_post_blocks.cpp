// Block support: nodes assigned to the blocks of a coarser model or to groups
// of rows, and the reductions of one realization onto them.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gralven/core/block_model.h"
#include "gralven/simulation/post.h"
#include "gralven/util/arrow.h"

namespace gralven::simulation {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
using Values = std::vector<double>;
using Node = std::array<double, 3>;
using Codes = std::vector<std::optional<std::size_t>>;

std::string invalid(const std::string& m) { return "invalid parameters: " + m; }

// Three blocks of 10 x 10 x 10 side by side along x, from x = 0 to 30.
core::BlockModel three_blocks() {
  core::Geometry g;
  g.size = {10, 10, 10};
  g.count = {3, 1, 1};
  return *core::BlockModel::regular(g, util::empty(3));
}

TEST(PostBlockSupport, BlocksWeightedByVolume) {
  const auto model = three_blocks();
  // Two nodes in block 0, one in each other block, one outside.
  const std::vector<Node> nodes = {{1, 5, 5}, {9, 5, 5}, {15, 5, 5}, {25, 5, 5}, {35, 5, 5}};
  const Values volumes = {1, 3, 2, 2, 2};
  auto b = BlockSupport::make(nodes, std::span<const double>(volumes), model);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->units(), 3u);
  EXPECT_FALSE(b->grouped());
  EXPECT_EQ(b->block(), (Codes{0, 0, 1, 2, std::nullopt}));

  // A NaN node makes its block NaN; the node outside is ignored.
  auto mean = b->mean(Values{10, 20, 5, kNaN, 1000});
  ASSERT_TRUE(mean);
  EXPECT_EQ((*mean)[0], 17.5);
  EXPECT_EQ((*mean)[1], 5);
  EXPECT_TRUE(std::isnan((*mean)[2]));
  EXPECT_EQ(*b->total(Values{10, 20, 5, 7, 1000}), (Values{30, 5, 7}));

  auto unit = BlockSupport::make(nodes, std::nullopt, model);
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->weight(), Values(5, 1.0));
  EXPECT_EQ(*unit->mean(Values{10, 20, 5, 7, 1000}), (Values{15, 5, 7}));
}

TEST(PostBlockSupport, ConstructionErrors) {
  const auto model = three_blocks();
  const std::vector<Node> nodes = {{1, 5, 5}, {15, 5, 5}, {25, 5, 5}};
  struct Case {
    Values volumes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{1, 1}, "one volume per node"},
      {{1, 0, 1}, "node volumes must be positive"},
      {{1, -0.0, 1}, "node volumes must be positive"},
      {{1, kNaN, 1}, "node volumes must be positive"},
      {{1, kInf, 1}, "node volumes must be positive"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(
        BlockSupport::make(nodes, std::span<const double>(c.volumes), model).error().message(),
        invalid(c.error));
  // Block 1 holds no node; so does block 2, but the lowest is named.
  const std::vector<Node> sparse = {{1, 5, 5}, {-5, 5, 5}};
  EXPECT_EQ(BlockSupport::make(sparse, std::nullopt, model).error().message(),
            invalid("block row 1 holds no node"));
}

TEST(PostBlockSupport, Groups) {
  const Values weights = {1, 3, 0, 2, -0.0};
  auto b = BlockSupport::groups(Codes{0, 0, 1, std::nullopt, 1}, std::span<const double>(weights));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_TRUE(b->grouped());
  EXPECT_EQ(b->units(), 2u);
  // In group mode NaN values are left out; a group of zero weights is 0 / 0.
  auto mean = b->mean(Values{10, kNaN, 4, 99, 8});
  ASSERT_TRUE(mean);
  EXPECT_EQ((*mean)[0], 10);
  EXPECT_TRUE(std::isnan((*mean)[1]));

  auto none = BlockSupport::groups(Codes{std::nullopt, std::nullopt}, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->units(), 0u);
  EXPECT_TRUE(none->mean(Values{1, 2})->empty());

  struct Case {
    Codes codes;
    Values weights;
    std::string error;
  };
  const std::size_t huge = std::numeric_limits<std::size_t>::max();
  const std::vector<Case> cases = {
      {{0, 1}, {1}, "one weight per row"},
      {{0, 1}, {1, -1}, "group weights must be finite and non-negative"},
      {{0, 1}, {kNaN, 1}, "group weights must be finite and non-negative"},
      {{0, 1}, {1, kInf}, "group weights must be finite and non-negative"},
      {{0, 2, std::nullopt}, {1, 1, 1}, "block row 1 holds no node"},
      {{1, 1}, {1, 1}, "block row 0 holds no node"},
      // A code far beyond the rows fails without reserving a mark per code.
      {{0, 1, huge}, {1, 1, 1}, "block row 2 holds no node"},
      {{0, huge - 1}, {1, 1}, "block row 1 holds no node"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BlockSupport::groups(c.codes, std::span<const double>(c.weights)).error().message(),
              invalid(c.error));
}

TEST(PostBlockSupport, ReductionsCheckTheirInputs) {
  const Values weights = {2, 1, 1, 1, 5};
  auto b = BlockSupport::groups(Codes{0, 0, 1, 1, std::nullopt}, std::span<const double>(weights));
  ASSERT_TRUE(b);
  // Unit 0: codes (1, 0) weighing (2, 1) give 1; unit 1: equal weights give 0.
  EXPECT_EQ(*b->majority(std::vector<std::size_t>{1, 0, 1, 0, 1}, 2),
            (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(*b->majority(std::vector<std::size_t>{0, 0, 0, 0, 0}, 1),
            (std::vector<std::size_t>{0, 0}));
  // A huge category count needs no table of that size.
  EXPECT_EQ(*b->majority(std::vector<std::size_t>{7, 7, 1, 1000000, 3},
                         std::numeric_limits<std::size_t>::max()),
            (std::vector<std::size_t>{7, 1}));
  // The code check covers nodes outside every unit too.
  EXPECT_EQ(b->majority(std::vector<std::size_t>{0, 0, 0, 0, 2}, 2).error().message(),
            invalid("category 2 outside 0..2"));
  EXPECT_EQ(b->majority(std::vector<std::size_t>{0}, 2).error().message(),
            invalid("one value per node needed"));
  EXPECT_EQ(b->mean(Values{1}).error().message(), invalid("one value per node needed"));
  EXPECT_EQ(b->total(Values{1}).error().message(), invalid("one value per node needed"));
  EXPECT_EQ(*b->total(Values{1, 2, 3, kNaN, 5})->begin(), 3);
}

}  // namespace
}  // namespace gralven::simulation
