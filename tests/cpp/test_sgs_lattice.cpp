// Simulation lattices, neighbour templates and the multigrid path.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "gralven/simulation/lattice.h"
#include "gralven/util/parallel.h"
#include "gralven/util/random.h"

namespace gralven::simulation {
namespace {

// Checks the lattice on grids small enough to count by hand, then the two things built from it: a
// template of neighbour offsets sorted by distance, and a multigrid path that orders the nodes
// from coarse to fine. Cells count along x first, then y, then z, so cell = i + nx * (j + ny * k).
// Node numbers equal cell numbers on a full grid, but are positions in the active list on a masked
// one, and the path works in node numbers.
core::Geometry grid(std::uint64_t nx, std::uint64_t ny, std::uint64_t nz, double size = 1.0) {
  core::Geometry g;
  g.count = {nx, ny, nz};
  g.size = {size, size, size};
  return g;
}

// A batch without columns still carries its row count, so it can stand for 24 cells of a full grid
// or 4 active ones.
std::shared_ptr<arrow::RecordBatch> rows(std::int64_t n) {
  return arrow::RecordBatch::Make(arrow::schema({}), n, arrow::ArrayVector{});
}

std::vector<GridOffset> offsets_of(const Template& t) {
  std::vector<GridOffset> out;
  for (const auto& o : t.offsets) out.push_back(o.offset);
  return out;
}

TEST(SgsLattice, NodesAndShifts) {
  const auto g = grid(4, 3, 2);
  auto regular = Lattice::from_model(*core::BlockModel::regular(g, rows(24)));
  ASSERT_TRUE(regular);
  EXPECT_EQ(regular->len(), 24u);
  EXPECT_FALSE(regular->cells());
  EXPECT_EQ(regular->shifted(0, {1, 1, 1}), std::optional<std::size_t>(1 + 4 * (1 + 3)));
  EXPECT_EQ(regular->shifted(5, {-1, 0, 0}), std::optional<std::size_t>(4));
  // Node 4 is (0, 1, 0). Plain index arithmetic would give 3, the far end of the previous row, so
  // each axis has to be checked on its own.
  EXPECT_FALSE(regular->shifted(4, {-1, 0, 0}));  // i = 0
  EXPECT_FALSE(regular->shifted(0, {0, 0, 2}));   // beyond nz
  // The smallest 32-bit value has no positive counterpart in that type, so the bounds check must
  // hold without negating the shift.
  EXPECT_FALSE(regular->shifted(0, {std::numeric_limits<std::int32_t>::min(), 0, 0}));

  // Active cells 0, 1, 5 and 23; cell 2 lies inside the grid but is inactive.
  auto masked = Lattice::from_model(*core::BlockModel::masked(g, {0, 1, 5, 23}, rows(4)));
  ASSERT_TRUE(masked);
  EXPECT_EQ(masked->len(), 4u);
  EXPECT_EQ(masked->cell(2), 5u);
  EXPECT_EQ(masked->shifted(0, {1, 0, 0}), std::optional<std::size_t>(1));
  EXPECT_EQ(masked->shifted(1, {0, 1, 0}), std::optional<std::size_t>(2));
  // Node 2 is cell 5, or (1, 1, 0). The shift leads to (3, 2, 1), which is cell 3 + 4 * (2 + 3 *
  // 1) = 23 and therefore node 3.
  EXPECT_EQ(masked->shifted(2, {2, 1, 1}), std::optional<std::size_t>(3));
  EXPECT_FALSE(masked->shifted(1, {1, 0, 0}));

  auto sub = core::BlockModel::subblocked(g, {0}, {core::kWholeCell}, std::nullopt, rows(1));
  ASSERT_TRUE(sub) << sub.error().message();
  // A sub-blocked model gives no lattice, even when its one block fills a whole cell.
  EXPECT_FALSE(Lattice::from_model(*sub));
}

TEST(SgsTemplate, EqualDistancesOrderedByOffset) {
  const Lattice cube(grid(3, 3, 3));
  auto t = Template::make(cube, Eigen::Matrix3d::Identity(), 1.0);
  ASSERT_TRUE(t) << t.error().message();
  // The radius is inclusive, so the six face neighbours at exactly 1.0 stay while diagonals at
  // about 1.41 drop out. Ties are broken by comparing x, then y, then z, which keeps the order
  // reproducible.
  EXPECT_EQ(offsets_of(*t), (std::vector<GridOffset>{
                                {-1, 0, 0}, {0, -1, 0}, {0, 0, -1}, {0, 0, 1}, {0, 1, 0}, {1, 0, 0}}));
  for (const auto& o : t->offsets) EXPECT_EQ(o.distance, 1.0);
  EXPECT_EQ(t->half_widths, (std::array<std::uint64_t, 3>{1, 1, 1}));

  // Anisotropic frame: distances shrink along x, so farther x offsets come in.
  Eigen::Matrix3d frame = Eigen::Matrix3d::Identity();
  frame(0, 0) = 0.5;
  const Lattice wide(grid(9, 9, 1));
  t = Template::make(wide, frame, 1.0);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->half_widths, (std::array<std::uint64_t, 3>{2, 1, 0}));
  // An x step now measures 0.5, so {-2, 0, 0} and {2, 0, 0} tie with the y neighbours at 1.0 and
  // are sorted among them by offset. {1, 1, 0} measures about 1.12 and is left out.
  EXPECT_EQ(offsets_of(*t), (std::vector<GridOffset>{{-1, 0, 0},
                                                     {1, 0, 0},
                                                     {-2, 0, 0},
                                                     {0, -1, 0},
                                                     {0, 1, 0},
                                                     {2, 0, 0}}));
  for (std::size_t i = 1; i < t->offsets.size(); ++i)
    EXPECT_LE(t->offsets[i - 1].distance, t->offsets[i].distance);
}

TEST(SgsTemplate, RadiusEdgeCases) {
  const Lattice flat(grid(3, 3, 1));
  // NaN is treated like infinity, as no limit. The half width then stops at count - 1, the longest
  // shift between two cells of an axis, which is 2, 2 and 0 here.
  for (double r : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    auto t = Template::make(flat, Eigen::Matrix3d::Identity(), r);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->half_widths, (std::array<std::uint64_t, 3>{2, 2, 0}));
    EXPECT_EQ(t->offsets.size(), 24u);  // the 5 × 5 box but its centre
    for (const auto& o : t->offsets) EXPECT_EQ(o.offset[2], 0);
  }
  // A zero radius is no error. Only the centre would fit, and the centre is never listed, so the
  // template is empty.
  auto none = Template::make(flat, Eigen::Matrix3d::Identity(), 0.0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->offsets.empty());

  // A huge grid and an unbounded radius: the candidate box stays within 2^24.
  const Lattice big(grid(100000, 100000, 1));
  auto capped = Template::make(big, Eigen::Matrix3d::Identity(), std::numeric_limits<double>::infinity());
  ASSERT_TRUE(capped);
  const auto& h = capped->half_widths;
  // Uncapped half widths of 99999 would give a box of about 4 * 10^10 candidates. The lower bound
  // below makes sure the cap does not shrink the search to almost nothing.
  EXPECT_LE((2 * h[0] + 1) * (2 * h[1] + 1) * (2 * h[2] + 1), std::uint64_t{1} << 24);
  EXPECT_GT(h[0], 1000u);
  EXPECT_FALSE(capped->offsets.empty());
}

TEST(SgsTemplate, DegenerateFrames) {
  const Lattice cube(grid(3, 3, 3));
  // A zero frame puts every offset at distance 0, so no radius could bound the search.
  auto t = Template::make(cube, Eigen::Matrix3d::Zero(), 1.0);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "invalid parameters: degenerate search frame");
  core::Geometry thin = grid(3, 3, 3);
  // A zero cell size flattens one axis in the same way, even with an identity frame, and must give
  // the same error.
  thin.size[1] = 0.0;
  t = Template::make(Lattice(thin), Eigen::Matrix3d::Identity(), 1.0);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "invalid parameters: degenerate search frame");
}

std::vector<bool> flags(std::size_t n, bool value) { return std::vector<bool>(n, value); }

// std::vector<bool> has no contiguous storage.
std::unique_ptr<bool[]> as_array(const std::vector<bool>& v) {
  // The path takes a span of bool, which needs real contiguous elements. The caller has to keep
  // the returned array alive as long as the span is used.
  auto out = std::make_unique<bool[]>(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i];
  return out;
}

TEST(SgsMultigrid, LevelsComeCoarseFirst) {
  const Lattice lattice(grid(8, 9, 1));
  const std::size_t n = lattice.len();
  // Only cells (0,0,0), (4,8,0), (2,0,0) and (1,0,0) are visited.
  auto skip = flags(n, true);
  // A true flag leaves a node out, so all start true and four are cleared. With two levels the
  // strides are 4, 2 and 1: (0,0,0) and (4,8,0), cell 68, are on stride 4, (2,0,0) on stride 2 and
  // (1,0,0) on stride 1.
  for (std::uint64_t c : {0ull, 4ull + 8 * 8, 2ull, 1ull}) skip[c] = false;
  auto s = as_array(skip);
  auto path = multigrid_path(lattice, 2, 17, std::span<const bool>(s.get(), n));
  ASSERT_TRUE(path) << path.error().message();
  ASSERT_EQ(path->order.size(), 4u);
  std::vector<std::uint32_t> coarse(path->order.begin(), path->order.begin() + 2);
  // Order within a level depends on the seed, so the two coarse nodes are compared as a set. The
  // next two levels hold one node each and have fixed places.
  std::ranges::sort(coarse);
  EXPECT_EQ(coarse, (std::vector<std::uint32_t>{0, 68}));
  EXPECT_EQ(path->order[2], 2u);
  EXPECT_EQ(path->order[3], 1u);
  EXPECT_EQ(path->position[2], 2u);
  EXPECT_EQ(path->position[5], kOffPath);

  // Level 0 only: one shuffle of all nodes by the path generator.
  const auto all = as_array(flags(n, false));
  auto flat = multigrid_path(lattice, 0, 17, std::span<const bool>(all.get(), n));
  ASSERT_TRUE(flat);
  std::vector<std::uint32_t> expected(n);
  std::iota(expected.begin(), expected.end(), 0u);
  // Repeats the draw by hand from the ascending node list. A change to the seeding, the generator
  // or the starting order changes the paths of existing seeds and fails here.
  random::ChaCha12 rng(random::mix(17));
  rng.shuffle(expected);
  EXPECT_EQ(flat->order, expected);
  // The position array is the inverse of the order: it maps a node to its place on the path.
  for (std::size_t p = 0; p < n; ++p) EXPECT_EQ(flat->position[flat->order[p]], p);

  const auto none = as_array(flags(n, true));
  auto empty = multigrid_path(lattice, 3, 1, std::span<const bool>(none.get(), n));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->order.empty());
  // Skipping all nodes still succeeds, and the position array keeps one entry per node.
  EXPECT_EQ(empty->position, std::vector<std::uint32_t>(n, kOffPath));
}

TEST(SgsMultigrid, SeedsThreadsAndLevels) {
  const std::vector<std::uint64_t> active = [] {
    std::vector<std::uint64_t> c;
    // Every third cell is active, 342 of 1024, so node and cell numbers differ after the first
    // node.
    for (std::uint64_t i = 0; i < 16 * 16 * 4; i += 3) c.push_back(i);
    return c;
  }();
  const Lattice lattice(grid(16, 16, 4), active);
  const std::size_t n = lattice.len();
  const auto keep = as_array(flags(n, false));
  const std::span<const bool> skip(keep.get(), n);
  auto a = multigrid_path(lattice, 2, 5, skip);
  ASSERT_TRUE(a);
  {
    // The path must not depend on the thread count: the same seed on one thread has to repeat the
    // order found without this limit.
    parallel::ThreadLimit limit(1);
    auto b = multigrid_path(lattice, 2, 5, skip);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->order, a->order);
  }
  auto c = multigrid_path(lattice, 2, 6, skip);
  ASSERT_TRUE(c);
  EXPECT_NE(c->order, a->order);
  // Levels belong to grid coordinates, so the node is first turned into its cell. OR-ing the
  // coordinates tests all three at once: (2, 4, 0) gives 6, which is even but no multiple of 4,
  // hence level 1.
  const auto level = [&](std::uint32_t node) {
    const auto ijk = lattice.geometry().ijk(lattice.cell(node));
    const std::uint64_t bits = ijk[0] | ijk[1] | ijk[2];
    return (bits & 3) == 0 ? 2 : (bits & 1) == 0 ? 1 : 0;
  };
  ASSERT_EQ(a->order.size(), n);
  for (std::size_t p = 0; p < n; ++p) {
    // Another seed may only reorder nodes within a level, so each place on the path has the same
    // level in both.
    EXPECT_EQ(level(a->order[p]), level(c->order[p]));
    if (p > 0) {
      EXPECT_GE(level(a->order[p - 1]), level(a->order[p]));
    }
  }
}

TEST(SgsMultigrid, Errors) {
  const Lattice small(grid(2, 2, 1));
  const auto three = as_array(flags(3, false));
  auto r = multigrid_path(small, 1, 0, std::span<const bool>(three.get(), 3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid parameters: one skip flag per node");
  // Too many nodes is refused before the flags are looked at.
  const Lattice huge(grid(65536, 65536, 1));
  r = multigrid_path(huge, 1, 0, std::span<const bool>(three.get(), 3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid parameters: a shared path holds fewer than 4294967295 nodes, got 4294967296");
}

}  // namespace
}  // namespace gralven::simulation
