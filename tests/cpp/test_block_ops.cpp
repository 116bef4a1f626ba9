/*
 * Exercises four block-model operations: smoothing class codes by vote, merging small connected
 * units, measuring the distance to a contact, and extracting the outer shell as a mesh. Each test
 * builds a small model with one of the grid helpers, in which row i of the class list belongs to
 * row i of the model. It then runs the operation through a thin wrapper that turns an optional
 * pointer into an optional span and reports an unexpected error. Tests of refused input mostly
 * call the library directly and compare the message text, because the order of the checks is part
 * of what they pin down.
 */
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "gralven/blocks/contact.h"
#include "gralven/blocks/shell.h"
#include "gralven/blocks/smooth.h"
#include "gralven/blocks/units.h"
#include "gralven/core/block_model.h"
#include "gralven/util/arrow.h"
#include "gralven/util/parallel.h"

namespace gralven::blocks {
namespace {

using core::BlockModel;
using core::Geometry;
using core::kWholeCell;
using Codes = std::vector<std::uint32_t>;

// Defaults give unrotated unit cells, so volumes equal block counts and a test need only state
// what differs.
Geometry grid(core::Ijk count, core::Point3 size = {1, 1, 1}, core::Rotation r = {}) {
  Geometry g;
  g.size = size;
  g.count = count;
  g.rotation = r;
  return g;
}

// The attribute table has no columns but needs one row per cell. The result is dereferenced
// unchecked, so pass only geometries that the factory accepts.
BlockModel regular(core::Ijk count, core::Point3 size = {1, 1, 1}) {
  const Geometry g = grid(count, size);
  return *BlockModel::regular(g, util::empty(static_cast<std::int64_t>(g.cells())));
}

BlockModel masked(core::Ijk count, std::vector<std::uint64_t> index) {
  // Counted before the move below, which may leave the vector empty.
  const auto n = static_cast<std::int64_t>(index.size());
  return *BlockModel::masked(grid(count), std::move(index), util::empty(n));
}

// Row i lies in cell parent[i] and fills extents[i], written as low corner then high corner in
// fractions of that cell: {0.6, 0, 0, 1, 1, 1} is the last 0.4 along x.
BlockModel subblocked(core::Ijk count, std::vector<std::uint64_t> parent,
                      std::vector<core::Extent> extents) {
  const auto n = static_cast<std::int64_t>(parent.size());
  return *BlockModel::subblocked(grid(count), std::move(parent), std::move(extents), std::nullopt,
                                 util::empty(n));
}

std::string text(const BlockModelError& e) { return e.display(); }

// --- smoothing ------------------------------------------------------------------

Codes smooth(const BlockModel& m, const Codes& c, std::array<std::uint64_t, 3> w = {3, 3, 1},
             std::uint64_t iterations = 1, const Codes* domains = nullptr) {
  // The span only views the caller's vector, which must therefore outlive the call. Leaving it
  // unset is different from passing one shared domain explicitly, though both let all blocks vote
  // together.
  std::optional<std::span<const std::uint32_t>> d;
  if (domains) d = std::span<const std::uint32_t>(*domains);
  auto r = classes::smooth_classes(m, c, w, iterations, d);
  // The failure is recorded without ending the test. The empty vector returned next then also
  // fails any comparison with a non-empty expectation.
  EXPECT_TRUE(r.has_value()) << (r ? "" : text(r.error()));
  return r ? *r : Codes{};
}

// From row 4 the default 3x3x1 window covers the whole grid, so the votes can be counted straight
// off each code list.
TEST(BlockOpsSmooth, TiesKeepOwnClassOtherwiseSmallestCode) {
  const BlockModel m = regular({3, 3, 1});
  // Centre block (row 4): own class 1 holds 4, class 2 holds 4, class 0 one.
  const Codes keep{1, 1, 2, 1, 1, 2, 2, 2, 0};
  EXPECT_EQ(smooth(m, keep)[4], 1u);
  // Own class holds one, classes 3 and 2 hold four each: code 2 wins.
  const Codes take{3, 3, 2, 3, 0, 2, 3, 2, 2};
  EXPECT_EQ(smooth(m, take)[4], 2u);
}

// The end blocks see one 0 and one 1 and keep their own 0 by the tie rule. A second pass turns the
// middle 1 to 0 as well, and after that nothing changes.
TEST(BlockOpsSmooth, PassesAreSimultaneousAndStopAtFixedPoint) {
  const BlockModel m = regular({5, 1, 1});
  const Codes c{0, 1, 0, 1, 0};
  // A pass reads the copy: every inner block sees two of the other class.
  EXPECT_EQ(smooth(m, c), (Codes{0, 0, 1, 0, 0}));
  // Zero iterations must hand back the input unchanged.
  EXPECT_EQ(smooth(m, c, {3, 3, 1}, 0), c);
  // A trillion passes can finish only if the loop stops once a pass changes nothing. Here the
  // codes are all 0 after two passes, so 50 passes give the same answer.
  EXPECT_EQ(smooth(m, c, {3, 3, 1}, 1'000'000'000'000ULL), smooth(m, c, {3, 3, 1}, 50));
}

TEST(BlockOpsSmooth, UnitWindowAndClippedWideWindow) {
  const BlockModel m = regular({4, 3, 2});
  std::mt19937 rng(7);
  Codes c(m.rows());
  for (auto& x : c) x = rng() % 3;
  // With whole blocks, a one-cell window holds only the block itself, so smoothing changes
  // nothing.
  EXPECT_EQ(smooth(m, c, {1, 1, 1}), c);
  // A window far wider than the grid is the whole grid, and must not walk
  // the cells outside it.
  const std::uint64_t huge = (std::uint64_t{1} << 62) + 1;
  // The half-widths of {9, 7, 5} are 4, 3 and 2, beyond the largest offsets of 3, 2 and 1 in this
  // grid, so this window also reaches every cell from any block. The huge size is odd, as a window
  // must be.
  EXPECT_EQ(smooth(m, c, {huge, huge, huge}), smooth(m, c, {9, 7, 5}));
}

TEST(BlockOpsSmooth, MaskedAbsentCellsDoNotVote) {
  // 3x3 grid, centre present with class 1, a lone block of class 0 in a corner
  // surrounded by absent cells, plus three class-0 blocks around the centre.
  const BlockModel m = masked({3, 3, 1}, {0, 1, 3, 4, 8});
  const Codes c{0, 0, 0, 1, 0};
  // The centre loses by one vote to four. Row 4, in cell 8, sees only itself and the centre, a tie
  // that keeps its own 0.
  EXPECT_EQ(smooth(m, c), (Codes{0, 0, 0, 0, 0}));
  // Cells 0 and 8 are two steps apart along both axes, out of reach of the window, so each block
  // votes alone and keeps its class.
  const BlockModel lone = masked({3, 3, 1}, {0, 8});
  EXPECT_EQ(smooth(lone, Codes{1, 0}), (Codes{1, 0}));
}

TEST(BlockOpsSmooth, SubBlocksVoteByVolume) {
  // Parent 0 split 0.6 / 0.4 along x, parent 1 whole.
  const BlockModel m = subblocked({2, 1, 1}, {0, 0, 1},
                                  {{0, 0, 0, 0.6, 1, 1}, {0.6, 0, 0, 1, 1, 1}, kWholeCell});
  // The window counts parent cells, not blocks, so even size 1 lets the two parts of cell 0 vote
  // together: 0.6 for class 0 beats 0.4 for class 1, and row 1 changes.
  EXPECT_EQ(smooth(m, Codes{0, 1, 1}, {1, 1, 1}), (Codes{0, 0, 1}));
  // Window 3: class 1 holds 0.4 + 1 against 0.6.
  EXPECT_EQ(smooth(m, Codes{0, 1, 1}), (Codes{1, 1, 1}));
}

TEST(BlockOpsSmooth, DomainsLimitTheVote) {
  const BlockModel m = regular({3, 1, 1});
  const Codes d{0, 1, 0};
  // The middle block is alone in domain 1, so the 0s beside it have no vote. Without domains, in
  // the next check, they outvote it two to one.
  EXPECT_EQ(smooth(m, Codes{0, 1, 0}, {3, 1, 1}, 1, &d), (Codes{0, 1, 0}));
  EXPECT_EQ(smooth(m, Codes{0, 1, 0}, {3, 1, 1}), (Codes{0, 0, 0}));
}

TEST(BlockOpsSmooth, ErrorsInOrder) {
  const BlockModel m = regular({2, 1, 1});
  const Codes one{0};
  const Codes two{0, 0};
  // Each row still breaks the rules checked after the one it expects, so a change in the order of
  // checks shows up as a different message. The last row has an even size only along z, where the
  // grid is one cell thick: the rule holds there too.
  struct Case {
    Codes classes;
    std::optional<Codes> domains;
    std::array<std::uint64_t, 3> window;
    std::string expect;
  } cases[] = {
      {one, one, {2, 2, 2}, "Invalid grid parameters: one class per block"},
      {two, one, {2, 2, 2}, "Invalid grid parameters: one domain per block"},
      {two, two, {3, 0, 1}, "Invalid grid parameters: window sizes must be odd"},
      {two, std::nullopt, {3, 3, 2}, "Invalid grid parameters: window sizes must be odd"},
  };
  for (const Case& c : cases) {
    std::optional<std::span<const std::uint32_t>> d;
    if (c.domains) d = std::span<const std::uint32_t>(*c.domains);
    auto r = classes::smooth_classes(m, c.classes, c.window, 1, d);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(text(r.error()), c.expect);
  }
}

TEST(BlockOpsSmooth, IndependentOfThreadCount) {
  const BlockModel m = regular({30, 20, 4});
  std::mt19937 rng(3);
  Codes c(m.rows());
  for (auto& x : c) x = rng() % 4;
  Codes one;
  {
    // The limit object lives only to the end of this block, so the later run is made without it.
    // The result is declared outside to survive for the comparison.
    parallel::ThreadLimit limit(1);
    one = smooth(m, c, {5, 3, 3}, 3);
  }
  EXPECT_EQ(smooth(m, c, {5, 3, 3}, 3), one);
}

// --- small units ----------------------------------------------------------------

Codes units(const BlockModel& m, const Codes& c, classes::MinimumSize min, unsigned conn = 6,
            const Codes* domains = nullptr) {
  std::optional<std::span<const std::uint32_t>> d;
  if (domains) d = std::span<const std::uint32_t>(*domains);
  auto r = classes::remove_small_units(m, c, min, conn, d);
  EXPECT_TRUE(r.has_value()) << (r ? "" : text(r.error()));
  return r ? *r : Codes{};
}

// A unit is small only when its size is strictly below the minimum. A single unit block therefore
// survives MinBlocks{1} and MinVolume{0.0}, but not MinBlocks{2} or MinVolume{1.5}.
TEST(BlockOpsUnits, SingleBlockJoinsSurroundingBody) {
  const BlockModel m = regular({3, 3, 1});
  Codes c(9, 1);
  c[4] = 0;
  EXPECT_EQ(units(m, c, classes::MinBlocks{2}), Codes(9, 1));
  EXPECT_EQ(units(m, c, classes::MinBlocks{1}), c);
  EXPECT_EQ(units(m, c, classes::MinVolume{0.0}), c);
  EXPECT_EQ(units(m, c, classes::MinVolume{1.5}), Codes(9, 1));
}

TEST(BlockOpsUnits, ConnectivitySeparatesEdgeTouchingBlocks) {
  const BlockModel m = regular({3, 3, 1});
  const Codes c{0, 1, 1, 1, 0, 1, 1, 1, 1};  // two 0s touching by an edge
  // Through faces alone the two 0s are separate units of one block, both below two, and both join
  // the 1s. Connectivity 26 makes them one unit of two, which is large enough to stay.
  EXPECT_EQ(units(m, c, classes::MinBlocks{2}, 6), Codes(9, 1));
  EXPECT_EQ(units(m, c, classes::MinBlocks{2}, 26), c);
}

TEST(BlockOpsUnits, TieGoesToSmallestCodeAndMergedUnitIsRequeued) {
  const BlockModel m = regular({7, 1, 1});
  // The pair of 0s is below three as well, so the first result depends on the smaller unit going
  // first. Were the pair handled first, it would join the 1, its only neighbour, and give {1, 1,
  // 1, 2, 2, 2, 2}.
  const Codes c{0, 0, 1, 2, 2, 2, 2};
  // The lone 1 touches one block of 0 and one of 2: 0 wins; the merged unit
  // of three is no longer small.
  EXPECT_EQ(units(m, c, classes::MinBlocks{3}), (Codes{0, 0, 0, 2, 2, 2, 2}));
  // With four the merged unit is queued again and then joins the 2s.
  EXPECT_EQ(units(m, c, classes::MinBlocks{4}), Codes(7, 2));
}

TEST(BlockOpsUnits, ClassChosenByTouchingVolumeEvenWhenCountingBlocks) {
  // Along x: two whole blocks of 0, a lone 1, then three thin sub-blocks of
  // 2 filling 0.3 of the last cell. The 1 touches one block of 0 (volume 1)
  // and three of 2 (volume 0.3): volume decides, not the count.
  const BlockModel m = subblocked(
      {4, 1, 1}, {0, 1, 2, 3, 3, 3},
      {kWholeCell, kWholeCell, kWholeCell, {0, 0, 0, 0.1, 1, 1}, {0.1, 0, 0, 0.2, 1, 1},
       {0.2, 0, 0, 0.3, 1, 1}});
  // Only the lone 1 is below two blocks. The 0s have two and the 2s three, so neither of those
  // units is due to merge.
  EXPECT_EQ(units(m, Codes{0, 0, 1, 2, 2, 2}, classes::MinBlocks{2}),
            (Codes{0, 0, 0, 2, 2, 2}));
}

TEST(BlockOpsUnits, IsolatedUnitsKeepTheirClass) {
  const BlockModel lone = masked({3, 3, 1}, {0, 8});
  // Both units are below five blocks, but neither touches anything it could join, so being small
  // is not enough to change a class.
  EXPECT_EQ(units(lone, Codes{0, 1}, classes::MinBlocks{5}), (Codes{0, 1}));
  const BlockModel m = regular({5, 1, 1});
  const Codes c{0, 0, 1, 0, 0};
  const Codes d{0, 0, 1, 0, 0};
  // The 1 has a domain of its own, and contact across a domain border does not count, so it stays
  // as if isolated.
  EXPECT_EQ(units(m, c, classes::MinBlocks{2}, 6, &d), c);
  // Only equality of domain codes matters. With one shared value the border is gone and the 1
  // joins the 0s.
  const Codes same{4, 4, 4, 4, 4};
  EXPECT_EQ(units(m, c, classes::MinBlocks{2}, 6, &same), Codes(5, 0));
}

TEST(BlockOpsUnits, SubBlocksOfOneParentTouch) {
  // Parent 0 split 0.8 (class 0) / 0.2 (class 1); cell 1 absent.
  const BlockModel m = subblocked({3, 1, 1}, {0, 0, 2},
                                  {{0, 0, 0, 0.8, 1, 1}, {0.8, 0, 0, 1, 1, 1}, kWholeCell});
  // Row 1 has volume 0.2, below 0.5, and joins the other part of its own cell. Row 2 has volume 1
  // and is cut off by the absent cell.
  EXPECT_EQ(units(m, Codes{0, 1, 0}, classes::MinVolume{0.5}), (Codes{0, 0, 0}));
  // Reused for both connectivities, so neighbors must replace the old contents: appending would
  // give {0, 0} the second time round. The expected list also shows that a block is not its own
  // neighbour.
  std::vector<std::uint64_t> around;
  for (unsigned conn : {6u, 26u}) {
    classes::neighbors(m, 1, conn, around);
    EXPECT_EQ(around, (std::vector<std::uint64_t>{0}));
  }
}

TEST(BlockOpsUnits, Errors) {
  const BlockModel m = regular({2, 1, 1});
  const Codes two{0, 1};
  const Codes one{0};
  // Takes the domains by value, so the vector behind the span stays alive until the call returns.
  // Gives "ok" on success so that both outcomes compare as text.
  const auto err = [&](const Codes& c, classes::MinimumSize min, unsigned conn,
                       std::optional<Codes> d) {
    std::optional<std::span<const std::uint32_t>> ds;
    if (d) ds = std::span<const std::uint32_t>(*d);
    auto r = classes::remove_small_units(m, c, min, conn, ds);
    return r ? std::string("ok") : text(r.error());
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // These three calls start with every argument wrong and correct one at a time, which fixes the
  // order: classes, domains, connectivity, then the minimum size.
  EXPECT_EQ(err(one, classes::MinVolume{nan}, 18, one), "Invalid grid parameters: one class per block");
  EXPECT_EQ(err(two, classes::MinVolume{nan}, 18, one), "Invalid grid parameters: one domain per block");
  EXPECT_EQ(err(two, classes::MinVolume{nan}, 18, two), "Invalid grid parameters: connectivity must be 6 or 26");
  for (double v : {nan, -1.0, std::numeric_limits<double>::infinity()})
    EXPECT_EQ(err(two, classes::MinVolume{v}, 26, std::nullopt),
              "Invalid grid parameters: min volume must be finite and not negative");
  // Negative zero compares equal to zero, so it passes as not negative; a test of the sign bit
  // would refuse it.
  EXPECT_EQ(err(two, classes::MinVolume{-0.0}, 26, std::nullopt), "ok");
}

// --- contact distances ----------------------------------------------------------

std::vector<double> contact(const BlockModel& m, const Codes& c, std::optional<std::uint32_t> t,
                            bool s = true) {
  // With a class in t, the distance is to the nearest block on the other side of that class's
  // contact. Without one, it is to the nearest block of any different class.
  auto r = classes::contact_distance(m, c, t, s);
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::vector<double>{};
}

TEST(BlockOpsContact, TwoBlocksSignedAndUnsigned) {
  const BlockModel m = regular({2, 1, 1}, {10, 10, 10});
  // Distances run between block centres, hence 10 and not the 5 to the shared face. The sign is
  // negative inside the target class; without a target there is no inside, so the values stay
  // positive even when a sign is asked for.
  EXPECT_EQ(contact(m, {0, 1}, 0u), (std::vector<double>{-10, 10}));
  EXPECT_EQ(contact(m, {0, 1}, 0u, false), (std::vector<double>{10, 10}));
  EXPECT_EQ(contact(m, {0, 1}, std::nullopt), (std::vector<double>{10, 10}));
}

// The three targets cover each way to find nothing: no other class exists, every block is inside
// the target class, or none is.
TEST(BlockOpsContact, NaNWhereNoBlockOfTheWantedKind) {
  const BlockModel m = regular({3, 1, 1});
  for (auto t : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{0u},
                 std::optional<std::uint32_t>{0xFFFFFFFFu}})
    for (double d : contact(m, {0, 0, 0}, t)) EXPECT_TRUE(std::isnan(d));
}

TEST(BlockOpsContact, MatchesBruteForceInSubBlockedModel) {
  std::mt19937 rng(11);
  std::vector<std::uint64_t> parent;
  std::vector<core::Extent> extents;
  // Splits each of the 48 cells into two halves along x, giving 96 rows with the parts of a cell
  // next to each other.
  for (std::uint64_t cell = 0; cell < 4 * 4 * 3; ++cell) {
    parent.push_back(cell);
    extents.push_back({0, 0, 0, 0.5, 1, 1});
    parent.push_back(cell);
    extents.push_back({0.5, 0, 0, 1, 1, 1});
  }
  const BlockModel m = subblocked({4, 4, 3}, parent, extents);
  Codes c(m.rows());
  for (auto& x : c) x = rng() % 3;
  const auto centres = m.centroids();
  const auto dist = [&](std::size_t a, std::size_t b) {
    double s = 0;
    for (int k = 0; k < 3; ++k) s += (centres[a][k] - centres[b][k]) * (centres[a][k] - centres[b][k]);
    return std::sqrt(s);
  };
  const auto got = contact(m, c, std::nullopt);
  const auto to_one = contact(m, c, 1u);
  for (std::size_t a = 0; a < c.size(); ++a) {
    // Two minima over all pairs: `other` takes blocks of any different class, while `across` takes
    // pairs with exactly one block in class 1. Classes 0 and 2 thus count as the same side for the
    // second.
    double other = INFINITY, across = INFINITY;
    for (std::size_t b = 0; b < c.size(); ++b) {
      if (c[b] != c[a]) other = std::min(other, dist(a, b));
      if ((c[a] == 1) != (c[b] == 1)) across = std::min(across, dist(a, b));
    }
    EXPECT_DOUBLE_EQ(got[a], other);
    // Blocks of class 1 lie inside the target, so their expected distance is negated.
    EXPECT_DOUBLE_EQ(to_one[a], c[a] == 1 ? -across : across);
  }
  auto bad = classes::contact_distance(m, Codes{0}, std::nullopt, true);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(text(bad.error()), "Invalid grid parameters: one class per block");
}

// --- shell ----------------------------------------------------------------------

using shell::ShellBlock;
using shell::ShellMesh;

shell::Orientation identity() {
  return *shell::Orientation::from_axes({1, 0, 0}, {0, 1, 0}, {0, 0, 1});
}

// The first number caps lattice cells, the second caps faces. Both are far above what these scenes
// need, so only tests that pass their own limits run into them.
constexpr shell::ShellLimits kLimits{400'000'000, 4'000'000};

BlockResult<ShellMesh> extract(const std::vector<ShellBlock>& blocks,
                               const std::vector<double>* values = nullptr,
                               shell::ShellLimits limits = kLimits) {
  std::optional<std::span<const double>> v;
  // One value per block goes in; the mesh gives one per vertex.
  if (values) v = std::span<const double>(*values);
  return shell::extract_shell(blocks, v, identity(), limits);
}

core::Point3 corner(const ShellMesh& s, std::uint32_t v) {
  return {s.vertices[3 * v], s.vertices[3 * v + 1], s.vertices[3 * v + 2]};
}

// Every face's normal points away from `centre`.
void expect_outward(const ShellMesh& s, const core::Point3& centre) {
  // Triangles are a flat list of vertex indexes, three to a triangle, so t steps by three.
  for (std::size_t t = 0; t < s.triangles.size(); t += 3) {
    const auto a = corner(s, s.triangles[t]), b = corner(s, s.triangles[t + 1]),
               c = corner(s, s.triangles[t + 2]);
    const core::Point3 e1{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const core::Point3 e2{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    // The cross product of the two edges points outward when the corners run counter-clockwise as
    // seen from outside.
    const core::Point3 n{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                         e1[0] * e2[1] - e1[1] * e2[0]};
    double out = 0;
    // Sums the dot product of the normal with the line from `centre` to the middle of the
    // triangle. This test of direction suits a box seen from its own centre, but not hollow or
    // concave shapes.
    for (int k = 0; k < 3; ++k) out += n[k] * ((a[k] + b[k] + c[k]) / 3 - centre[k]);
    EXPECT_GT(out, 0.0);
  }
}

TEST(BlockOpsShell, OneBlockAndTwoNeighbours) {
  auto one = extract({{{5, 5, 5}, {2, 2, 2}}});
  ASSERT_TRUE(one.has_value());
  // Each of the six sides carries its own four vertices, so a block has 24 and not 8, at three
  // coordinates each.
  EXPECT_EQ(one->faces(), 6u);
  EXPECT_EQ(one->vertices.size(), 24u * 3);
  EXPECT_TRUE(one->values.empty());
  expect_outward(*one, {5, 5, 5});

  const std::vector<double> values{1.5, -2.0};
  auto two = extract({{{0.5, 0.5, 0.5}, {1, 1, 1}}, {{1.5, 0.5, 0.5}, {1, 1, 1}}}, &values);
  ASSERT_TRUE(two.has_value());
  // The touching sides vanish from both blocks, leaving 12 - 2 = 10 faces and 40 vertices.
  EXPECT_EQ(two->faces(), 10u);
  ASSERT_EQ(two->values.size(), 40u);
  // Faces come out in block order, five to a block, so the first 20 vertices carry the first
  // block's value.
  for (std::size_t v = 0; v < 40; ++v) EXPECT_EQ(two->values[v], v < 20 ? 1.5 : -2.0);
  expect_outward(*two, {1.0, 0.5, 0.5});
}

TEST(BlockOpsShell, LargeBlockSideOverPartlyOccupiedLayer) {
  // A 2x2x1 block at the bottom, one unit block on top of it: the big
  // block's top side is only partly covered, so it gets one whole face.
  auto s = extract({{{1, 1, 0.5}, {2, 2, 1}}, {{0.5, 0.5, 1.5}, {1, 1, 1}}});
  ASSERT_TRUE(s.has_value());
  // The small block loses only its bottom side, which rests wholly on the big one.
  EXPECT_EQ(s->faces(), 6u + 5u);
}

TEST(BlockOpsShell, RotatedCornersAreBlockCorners) {
  const Geometry g = grid({3, 2, 2}, {2, 1, 3}, core::Rotation{30, 20, 10});
  const BlockModel m = *BlockModel::masked(g, {0, 1, 2, 4, 7, 9, 11}, util::empty(7));
  // The columns of the frame are the grid's axes in world coordinates, so each axis below is read
  // down a column.
  const Eigen::Matrix3d f = g.frame();
  auto o = shell::Orientation::from_axes({f(0, 0), f(1, 0), f(2, 0)}, {f(0, 1), f(1, 1), f(2, 1)},
                                         {f(0, 2), f(1, 2), f(2, 2)});
  ASSERT_TRUE(o.has_value());
  std::vector<ShellBlock> blocks;
  // Centres are world positions but sizes stay along the grid's own axes; the orientation supplies
  // the turn.
  for (const auto& c : m.centroids()) blocks.push_back({c, g.size});
  auto s = shell::extract_shell(blocks, std::nullopt, *o, kLimits);
  ASSERT_TRUE(s.has_value());
  std::vector<core::Point3> corners;
  for (const auto& cs : m.corners()) corners.insert(corners.end(), cs.begin(), cs.end());
  std::set<core::Point3> distinct;
  for (std::uint32_t v = 0; v < s->vertices.size() / 3; ++v) {
    const core::Point3 p = corner(*s, v);
    distinct.insert(p);
    double best = INFINITY;
    for (const auto& c : corners)
      best = std::min(best, std::hypot(p[0] - c[0], p[1] - c[1], p[2] - c[2]));
    EXPECT_LT(best, 1e-9);
  }
  // Shared corners agree bit for bit: no more distinct points than corners.
  std::set<core::Point3> all_corners;
  // Corners of neighbouring blocks may differ in their last bits, so they are merged within 1e-9
  // to count the true lattice points. The shell's points went into an exact set, where the same
  // corner computed two ways would count twice and break the bound below.
  for (const auto& c : corners) {
    bool near = false;
    for (const auto& d : all_corners)
      if (std::hypot(c[0] - d[0], c[1] - d[1], c[2] - d[2]) < 1e-9) near = true;
    if (!near) all_corners.insert(c);
  }
  EXPECT_LE(distinct.size(), all_corners.size());
}

TEST(BlockOpsShell, OffLatticeBlocks) {
  std::vector<ShellBlock> blocks;
  for (int i = 0; i < 19; ++i) blocks.push_back({{i + 0.5, 0.5, 0.5}, {1, 1, 1}});
  blocks.push_back({{3.75, 0.5, 0.5}, {1, 1, 1}});  // half a cell off
  auto ok = extract(blocks);
  ASSERT_TRUE(ok.has_value());
  // The stray block adds no faces: 19 blocks with four long sides each, plus the two ends, make
  // 78. One stray in 20, or 5%, is tolerated.
  EXPECT_EQ(ok->faces(), 19u * 4 + 2);
  // A second stray makes 2 of 21, about 9.5%, which is over the tolerance and fails the whole
  // model.
  blocks.push_back({{5.75, 0.5, 0.5}, {1, 1, 1}});
  auto bad = extract(blocks);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(text(bad.error()),
            "Invalid grid parameters: 2 of 21 blocks don't sit on a regular lattice; this model "
            "can't be drawn as a shell");
}

TEST(BlockOpsShell, LimitsAndErrors) {
  // Two unit blocks at the ends of a row of ten cells: 10 lattice cells in all, and 12 faces
  // because the blocks do not touch.
  const std::vector<ShellBlock> row{{{0.5, 0.5, 0.5}, {1, 1, 1}}, {{9.5, 0.5, 0.5}, {1, 1, 1}}};
  // Both limits are inclusive: 10 cells and, further down, 12 faces pass, while a limit one lower
  // is refused.
  EXPECT_TRUE(extract(row, nullptr, {10, 100}).has_value());
  auto cells = extract(row, nullptr, {9, 100});
  ASSERT_FALSE(cells.has_value());
  EXPECT_EQ(text(cells.error()),
            "Invalid grid parameters: block model spans 10 lattice cells, over the 9 cell limit "
            "\u2014 its blocks are far smaller than its extent");
  EXPECT_TRUE(extract(row, nullptr, {10, 12}).has_value());
  auto faces = extract(row, nullptr, {10, 11});
  ASSERT_FALSE(faces.has_value());
  EXPECT_EQ(text(faces.error()),
            "Invalid grid parameters: block model's shell exceeds 11 faces \u2014 narrow it with a "
            "slab or an attribute cutoff");

  EXPECT_EQ(text(extract({}).error()), "Invalid grid parameters: block model is empty");
  EXPECT_EQ(text(extract({{{0, 0, 0}, {1, 0, 1}}}).error()),
            "Invalid grid parameters: block model has a block with a non-positive size");
  // NaN is false in every comparison, so a plain test for size <= 0 would let it through; it must
  // be refused like a zero size.
  EXPECT_EQ(text(extract({{{0, 0, 0}, {1, NAN, 1}}}).error()),
            "Invalid grid parameters: block model has a block with a non-positive size");
  // A block 1e-7 wide and another 1e7 away would need about 1e14 steps along each axis, some 1e42
  // cells. That is beyond any 64-bit count, so it has an error of its own, apart from the cell
  // limit.
  const std::vector<ShellBlock> far{{{0, 0, 0}, {1e-7, 1e-7, 1e-7}}, {{1e7, 1e7, 1e7}, {1, 1, 1}}};
  EXPECT_EQ(text(extract(far).error()),
            "Invalid grid parameters: block model's lattice is too large to index");

  const std::string prefix = "Invalid grid parameters: block model's grid orientation is not a rotation (";
  // Each case breaks one rule and keeps those named before it. In the last, the axes are unit
  // length and perpendicular, but u cross v is +z while w is -z, which makes a mirror image and
  // not a rotation.
  struct Case {
    core::Point3 u, v, w;
    std::string why;
  } cases[] = {
      {{NAN, 0, 0}, {0, 1, 0}, {0, 0, 1}, "non-finite axis"},
      {{1, 0, 0}, {0, 2, 0}, {0, 0, 1}, "axis is not unit length"},
      {{1, 0, 0}, {1, 0, 0}, {0, 0, 1}, "axes are not perpendicular"},
      {{1, 0, 0}, {0, 1, 0}, {0, 0, -1}, "axes are left-handed"},
  };
  for (const Case& c : cases) {
    auto r = shell::Orientation::from_axes(c.u, c.v, c.w);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(text(r.error()), prefix + c.why + ")");
  }
}

}  // namespace
}  // namespace gralven::blocks
