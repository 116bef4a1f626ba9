/*
 * Checks the two steps that spread panel estimates over smaller blocks: nest maps each selective
 * block to the panel that holds it, or to nothing, and localize sorts a panel's blocks by rank and
 * deals them the means that a callback gives for that panel. The helpers build small box grids,
 * and the ladder callback codes panel and position into each mean, so that expected results can be
 * worked out by hand. Refusals are compared by their full message, which also pins the order in
 * which the checks run.
 */
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "gralven/core/block_model.h"
#include "gralven/transforms/localize.h"
#include "gralven/util/arrow.h"

namespace gralven::transforms::localize {
namespace {

using core::BlockModel;
using core::Geometry;
using Ranks = std::vector<std::optional<double>>;

Geometry grid(core::Point3 origin, core::Point3 size, core::Ijk count, core::Rotation r = {}) {
  Geometry g;
  g.origin = origin;
  g.size = size;
  g.count = count;
  g.rotation = r;
  return g;
}

// The result is dereferenced without a test, so the geometry must be one that BlockModel::regular
// accepts. util::empty receives the cell count, just as the masked models below pass it their
// number of kept cells.
BlockModel regular(const Geometry& g) {
  return *BlockModel::regular(g, util::empty(static_cast<std::int64_t>(g.cells())));
}

// Folds acceptance and refusal into one string, so that both kinds of case fit the same table.
std::string message_of(const TransformResult<Nesting>& r) {
  return r ? "ok" : r.error().message();
}

constexpr const char* kNest =
    "invalid parameters: selective blocks must nest in the panels: sizes dividing the panel "
    "sizes, grids aligned";

TEST(Localize, NestingChecks) {
  const BlockModel panels = regular(grid({0, 0, 0}, {10, 10, 5}, {2, 2, 1}));
  const core::Rotation turned{30.0, 0.0, 0.0};
  struct Case {
    BlockModel smus;
    std::string expect;
  };
  // Offsets count in whole SMUs: an origin at -5 is one SMU back and passes, while 2.5 is half an
  // SMU and fails. Sizes count as panel over SMU: 10 / 3 is not whole and 10 / 20 is below one. A
  // turn of 360 degrees leaves the axes where they were and is still refused, so equal orientation
  // alone does not make a shared rotation.
  const Case cases[] = {
      {regular(grid({0, 0, 0}, {5, 5, 5}, {4, 4, 1})), "ok"},
      {regular(grid({0, 0, 0}, {10, 10, 5}, {2, 2, 1})), "ok"},
      // Whole SMUs away from the panel origin, and a ratio within 1e-6 of 2.
      {regular(grid({-5, 10, 5}, {5, 5, 5}, {4, 4, 1})), "ok"},
      {regular(grid({0, 0, 0}, {5.000001, 5, 5}, {4, 4, 1})), "ok"},
      {regular(grid({0, 0, 0}, {3, 3, 5}, {4, 4, 1})), kNest},
      {regular(grid({2.5, 0, 0}, {5, 5, 5}, {4, 4, 1})), kNest},
      {regular(grid({0, 0, 0}, {20, 10, 5}, {1, 2, 1})), kNest},
      {regular(grid({0, 0, 0}, {5, 5, 5}, {4, 4, 1}, turned)),
       "invalid parameters: selective blocks must share the panels' rotation"},
      {regular(grid({0, 0, 0}, {5, 5, 5}, {4, 4, 1}, {360.0, 0.0, 0.0})),
       "invalid parameters: selective blocks must share the panels' rotation"},
      {*BlockModel::subblocked(grid({0, 0, 0}, {5, 5, 5}, {4, 4, 1}), {0}, {core::kWholeCell},
                               std::nullopt, util::empty(1)),
       "invalid parameters: selective blocks must not be sub-blocked"},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(nest(panels, c.smus)), c.expect);
}

TEST(Localize, NestingInRotatedGrids) {
  const core::Rotation r{30.0, 10.0, 0.0};
  const Geometry pg = grid({100, 200, 0}, {10, 10, 5}, {2, 2, 1}, r);
  // The SMU origin one SMU along the panels' x axis: still aligned.
  const core::Point3 step = pg.point(0, {0.5, 0.0, 0.0});
  const BlockModel panels = regular(pg);
  const BlockModel smus = regular(grid(step, {5, 5, 5}, {4, 4, 1}, r));
  auto map = nest(panels, smus);
  ASSERT_TRUE(map) << map.error().message();
  // SMU (i, j) lies in panel ((i + 1) / 2, j / 2); i = 3 falls beyond the panels.
  for (std::uint64_t j = 0; j < 4; ++j)
    for (std::uint64_t i = 0; i < 4; ++i) {
      // Blocks are numbered with x running fastest, four to a row for SMUs and two to a row for
      // panels. SMU (1, 2) is entry 9 and lies in panel 1 + 2 * 1 = 3.
      const auto& p = (*map)[i + 4 * j];
      if (i == 3) {
        EXPECT_FALSE(p);
      } else {
        ASSERT_TRUE(p);
        EXPECT_EQ(*p, (i + 1) / 2 + 2 * (j / 2));
      }
    }
}

// Band means i + 10·p for panel p.
TransformResult<Bands> ladder(std::uint64_t p, std::size_t m) {
  // Panel 1 with two blocks gets {10, 11}: the tens tell the panel and the units the place in rank
  // order, which stays unambiguous up to ten blocks a panel.
  std::vector<double> b(m);
  for (std::size_t i = 0; i < m; ++i) b[i] = static_cast<double>(i) + 10.0 * static_cast<double>(p);
  return b;
}

TEST(Localize, RanksWithinEachPanel) {
  // Two panels of 2 x 1 SMUs each, along x.
  const BlockModel panels = regular(grid({0, 0, 0}, {10, 5, 5}, {2, 1, 1}));
  const BlockModel smus = regular(grid({0, 0, 0}, {5, 5, 5}, {4, 1, 1}));
  // Panel 0 holds ranks 3 and 1, so its second block is the lowest and takes mean 0, while the
  // first takes mean 1.
  const Ranks ranking{3.0, 1.0, 0.0, -0.0};
  auto r = localize(panels, smus, ranking, ladder);
  ASSERT_TRUE(r);
  // -0.0 ranks before +0.0 in the total order.
  EXPECT_EQ(*r, (std::vector<std::optional<double>>{1.0, 0.0, 11.0, 10.0}));
  // Equal ranks keep row order.
  auto tied = localize(panels, smus, Ranks{2.0, 2.0, 5.0, 5.0}, ladder);
  ASSERT_TRUE(tied);
  EXPECT_EQ(*tied, (std::vector<std::optional<double>>{0.0, 1.0, 10.0, 11.0}));
}

TEST(Localize, PanelsWithoutValuesAndPartialPanels) {
  const BlockModel panels = regular(grid({0, 0, 0}, {10, 5, 5}, {2, 1, 1}));
  // Three SMUs: two in panel 0, one in panel 1, one beyond every panel.
  const BlockModel smus =
      *BlockModel::masked(grid({0, 0, 0}, {5, 5, 5}, {5, 1, 1}), {0, 1, 2, 4}, util::empty(4));
  // Atomic, so that the count holds even if the callback is run from several threads.
  std::atomic<int> calls{0};
  auto skip_first = [&](std::uint64_t p, std::size_t m) -> TransformResult<Bands> {
    ++calls;
    // An empty Bands is an answer and not an error: the blocks of that panel come out null.
    if (p == 0) return Bands();
    EXPECT_EQ(m, 1u);
    return ladder(p, m);
  };
  // Null ranks are accepted outside every panel and in a panel giving nothing.
  auto r = localize(panels, smus, Ranks{std::nullopt, std::nullopt, 7.0, std::nullopt}, skip_first);
  ASSERT_TRUE(r) << r.error().message();
  // Entries follow the model's rows, not the grid's cells. Cell 3 is masked out, so the four rows
  // stand for cells 0, 1, 2 and 4.
  EXPECT_EQ(*r, (std::vector<std::optional<double>>{std::nullopt, std::nullopt, 10.0, std::nullopt}));
  // One call for each of the two panels; the block beyond them causes none.
  EXPECT_EQ(calls.load(), 2);
  // ... and refused in a panel that gives values.
  auto refused = localize(panels, smus, Ranks{1.0, 2.0, std::nullopt, 3.0}, ladder);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid parameters: a null rank in an estimated panel");
}

TEST(Localize, Errors) {
  const BlockModel panels = regular(grid({0, 0, 0}, {10, 5, 5}, {2, 1, 1}));
  const BlockModel smus = regular(grid({0, 0, 0}, {5, 5, 5}, {4, 1, 1}));
  const BlockModel misaligned = regular(grid({1, 0, 0}, {5, 5, 5}, {4, 1, 1}));
  // Both panels hold two blocks here, so m - 1 leaves one mean where two are needed.
  auto short_bands = [](std::uint64_t, std::size_t m) -> TransformResult<Bands> {
    return std::vector<double>(m - 1, 0.0);
  };
  auto failing = [](std::uint64_t, std::size_t) -> TransformResult<Bands> {
    return std::unexpected(TransformError::fitting_failed("no luck"));
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    // The calls run while the table is being built; the loop further down just compares what they
    // returned.
    TransformResult<std::vector<std::optional<double>>> got;
    std::string expect;
  };
  const Case cases[] = {
      {localize(panels, smus, Ranks{1.0, 2.0, 3.0}, ladder),
       "invalid parameters: ranking needs one value per selective block"},
      {localize(panels, smus, Ranks{1.0, nan, 3.0, 4.0}, ladder),
       "invalid parameters: ranking must not be NaN"},
      // The ranking is checked before the nesting.
      {localize(panels, misaligned, Ranks{1.0, nan, 3.0, 4.0}, ladder),
       "invalid parameters: ranking must not be NaN"},
      {localize(panels, misaligned, Ranks{1.0, 2.0, 3.0, 4.0}, ladder), kNest},
      {localize(panels, smus, Ranks{1.0, 2.0, 3.0, 4.0}, short_bands),
       "invalid parameters: band means must number the panel's blocks"},
      {localize(panels, smus, Ranks{1.0, 2.0, 3.0, 4.0}, failing), "fitting failed: no luck"},
  };
  for (const Case& c : cases) {
    // A success must stop the test here, because error() may not be read from a result that holds
    // a value.
    ASSERT_FALSE(c.got) << c.expect;
    EXPECT_EQ(c.got.error().message(), c.expect);
  }
}

// A mask that keeps no cell gives a model without rows. The empty ranking then has the right
// length, and the outcome is an empty list instead of an error.
TEST(Localize, EmptySmuModelGivesEmptyResult) {
  const BlockModel panels = regular(grid({0, 0, 0}, {10, 5, 5}, {2, 1, 1}));
  const BlockModel smus =
      *BlockModel::masked(grid({0, 0, 0}, {5, 5, 5}, {4, 1, 1}), {}, util::empty(0));
  auto r = localize(panels, smus, Ranks{}, ladder);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

}  // namespace
}  // namespace gralven::transforms::localize
