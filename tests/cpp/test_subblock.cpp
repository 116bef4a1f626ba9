#include <gtest/gtest.h>

#include <arrow/api.h>

#include <memory>

#include "gralven/blocks/subblock.h"
#include "gralven/util/arrow.h"
#include "gralven/util/parallel.h"
#include "test_mesh_fixtures.h"

namespace gralven::blocks {
namespace {

using core::testing::cube;
using core::testing::make;

core::BlockModel blocks(core::Ijk count) {
  core::Geometry g;
  g.count = count;
  return *core::BlockModel::regular(g, util::empty(static_cast<std::int64_t>(g.cells())));
}

// A solid cube from 0.3 to 0.8 along each axis: it cuts every block of a
// 1 m grid it meets, so each block gives several sub-blocks.
std::vector<Domain> small_cube() {
  auto tester = SolidTester::create(make(cube(0.3, 0.5)));
  return {Domain{"a", Inside{std::make_shared<const SolidTester>(*std::move(tester))}}};
}

TEST(Subblock, PiecesFollowTheSolid) {
  const core::BlockModel model = blocks({1, 1, 1});
  SubblockOptions options;
  options.sub_grid = {10, 10, 10};
  options.fill = "out";
  auto out = subblock(model, small_cube(), options);
  ASSERT_TRUE(out) << out.error().display();
  double inside = 0.0;
  const auto& layout = std::get<core::Subblocked>(out->layout());
  auto column = util::find_column(*out->attributes(), "domain");
  ASSERT_TRUE(column);
  const auto volumes = out->volumes();
  for (std::size_t r = 0; r < layout.extents.size(); ++r) {
    if (std::static_pointer_cast<arrow::StringArray>(column)->GetView(r) == "a") inside += volumes[r];
  }
  EXPECT_NEAR(inside, 0.125, 1e-12);  // sub-cells of 0.1 m resolve the cube exactly
}

TEST(Subblock, MemoryBudgetStopsTheSubBlocks) {
  const core::BlockModel model = blocks({4, 4, 4});
  SubblockOptions options;
  options.sub_grid = {8, 8, 8};
  options.fill = "out";
  // Room for the work space of every thread and a few sub-blocks, not the
  // 64 + 24 of the result.
  options.memory_budget = 4 * 8 * 8 * 8 * parallel::thread_count() + 20 * 100;
  auto out = subblock(model, small_cube(), options);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(),
            "Invalid grid parameters: the sub-blocks need more memory than is available; use a "
            "coarser sub-grid");
  options.memory_budget.reset();
  EXPECT_TRUE(subblock(model, small_cube(), options));
}

TEST(Subblock, WorkSpaceIsCheckedBeforeAllocating) {
  SubblockOptions options;
  options.sub_grid = {1u << 20, 1u << 20, 1u << 20};
  auto out = subblock(blocks({1, 1, 1}), small_cube(), options);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().display().find("needs more memory than is available"), std::string::npos);
}

}  // namespace
}  // namespace gralven::blocks

namespace gralven::blocks {
namespace {

TEST(Proportions, WholeCutAndOutsideBlocksAndSubBlockExtents) {
  auto tester = SolidTester::create(core::testing::make(core::testing::cube(-1.0, 2.5)));
  ASSERT_TRUE(tester);
  // The cube [-1, 1.5]^3 holds block 0 ([0,1]^3) wholly and cuts block 1
  // ([1,2] x [0,1] x [0,1]) at x = 1.5; block 2 lies beyond it.
  core::Geometry g;
  g.count = {3, 1, 1};
  auto regular = *core::BlockModel::regular(g, util::empty(3));
  auto p = *proportions(*tester, regular, {4, 4, 4});
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0], 1.0);
  EXPECT_EQ(p[1], 0.5);
  EXPECT_EQ(p[2], 0.0);
  // Zero counts mean one point per block; the uncut blocks are unchanged.
  auto single = *proportions(*tester, regular, {0, 0, 0});
  EXPECT_EQ(single[0], 1.0);
  EXPECT_EQ(single[2], 0.0);
  // Sub-blocks of block 1: the points lie inside each extent.
  auto sub = *core::BlockModel::subblocked(
      g, {1, 1}, {core::Extent{0, 0, 0, 0.5, 1, 1}, core::Extent{0.5, 0, 0, 1, 1, 1}}, std::nullopt,
      util::empty(2));
  auto q = *proportions(*tester, sub, {4, 4, 4});
  EXPECT_EQ(q[0], 1.0);
  EXPECT_EQ(q[1], 0.0);
}

}  // namespace
}  // namespace gralven::blocks
