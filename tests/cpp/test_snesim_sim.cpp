// Single-normal-equation simulation: hard data snapped to nodes, soft rows,
// categorical realizations and the continuous value stage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "gralven/estimation/lva.h"
#include "gralven/simulation/snesim.h"
#include "gralven/simulation/snesim_sim_internal.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/random.h"

namespace gralven::simulation::snesim {
namespace {

// Stands for a node without a hard value when the value stage is called directly, and for bad
// input elsewhere.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
using Dims = std::array<std::uint64_t, 3>;

// Only the counts are set. The points in these tests rely on the default geometry, unit cells from
// the origin, so the centre of cell (i, j, 0) is (i + 0.5, j + 0.5, 0.5).
core::Geometry grid(std::uint64_t nx, std::uint64_t ny, std::uint64_t nz) {
  core::Geometry g;
  g.count = {nx, ny, nz};
  return g;
}

// A categorical image as the constructor reads it: proportions of the codes
// present, informed cells ascending.
TrainingImage categorical(const Dims& dims, std::vector<std::uint8_t> codes) {
  TrainingImage ti;
  ti.dims = dims;
  for (std::uint32_t i = 0; i < codes.size(); ++i) {
    if (codes[i] == kNoCode) continue;
    ti.positions.push_back(i);
    // The list grows to the highest code seen, so a code skipped below it keeps a share of 0. An
    // image holding only code 1 gives {0, 1}, one holding only code 0 gives {1}.
    if (codes[i] >= ti.proportions.size()) ti.proportions.resize(codes[i] + 1u, 0.0);
    ti.proportions[codes[i]] += 1.0;
  }
  for (double& p : ti.proportions) p /= static_cast<double>(ti.positions.size());
  // Moved last, because the loop above still reads the codes.
  ti.cells = std::move(codes);
  return ti;
}

TrainingImage continuous(const Dims& dims, std::vector<float> values) {
  TrainingImage ti;
  ti.dims = dims;
  // Starting from the opposite infinities lets the first informed value set both limits. NaN cells
  // are uninformed and count neither for the limits nor as positions.
  ti.min = kInf;
  ti.max = -kInf;
  for (std::uint32_t i = 0; i < values.size(); ++i) {
    if (std::isnan(values[i])) continue;
    ti.positions.push_back(i);
    ti.min = std::min(ti.min, static_cast<double>(values[i]));
    ti.max = std::max(ti.max, static_cast<double>(values[i]));
  }
  ti.cells = std::move(values);
  return ti;
}

// Horizontal bands three cells thick every ten rows: code 1 in 30 % of the
// cells, every row constant along x.
TrainingImage bands(std::uint64_t n) {
  // The share is exactly 30 % when n is a multiple of ten. With n = 24, rows 0 to 2, 10 to 12 and
  // 20 to 22 carry code 1, which is 9 rows in 24 or 37.5 %.
  std::vector<std::uint8_t> codes(n * n);
  for (std::uint64_t y = 0; y < n; ++y)
    for (std::uint64_t x = 0; x < n; ++x) codes[x + n * y] = y % 10 < 3 ? 1 : 0;
  return categorical({n, n, 1}, std::move(codes));
}

// No steering by default: a test that wants the servosystem sets both the targets and the servo
// itself.
SnesimParams params(std::size_t template_size, std::size_t n_levels) {
  SnesimParams p;
  p.template_size = template_size;
  p.n_levels = n_levels;
  p.min_replicates = 2;
  p.servo = 0.0;
  return p;
}

Snesim make(std::vector<TrainingImage> images, SnesimParams p) {
  auto s = Snesim::zoned(std::move(images), std::move(p));
  // EXPECT and not ASSERT, since a fatal assertion returns without a value and cannot stand in a
  // function that returns one.
  EXPECT_TRUE(s) << s.error().message();
  return std::move(*s);
}

// Codes 0, 1 and 2 (k = 3).
Snesim three_codes() {
  return make({categorical({3, 1, 1}, {0, 1, 2})}, params(2, 0));
}

// A call that unexpectedly succeeds yields a text that matches no expected message, so the
// comparison fails without reading an error that is not there.
std::string error_of(const auto& result) {
  return result ? std::string("no error") : result.error().message();
}

// ---- hard and soft data -----------------------------------------------------------

TEST(SnesimSnap, OneCodePerNodeByCountThenDistanceThenCode) {
  const Snesim s = three_codes();
  const Lattice lattice(grid(4, 4, 1));  // unit cells from the origin; node = x + 4y
  struct Case {
    const char* name;
    std::vector<core::Point3> points;
    std::vector<std::size_t> codes;
    std::vector<HardDatum> expected;
  };
  // In the first case all three points lie in node 5 = 1 + 4 * 1, and two votes for code 2 beat
  // the single one at the very centre. In the second the votes tie, and a distance of about 0.14
  // beats 0.57. The third uses offsets of 0.25, exact in binary, so the distances really are
  // equal. In the last, y = 4.0 is the upper edge of the grid and already outside, and a NaN
  // coordinate is dropped, not refused.
  const std::vector<Case> cases{
      {"majority beats the centre",
       {{1.1, 1.1, 0.5}, {1.9, 1.2, 0.5}, {1.5, 1.5, 0.5}},
       {2, 2, 1},
       {{5, 2}}},
      {"nearer the centre", {{1.1, 1.1, 0.5}, {1.4, 1.6, 0.5}}, {1, 2}, {{5, 2}}},
      {"equal distances: the smaller code", {{1.25, 1.5, 0.5}, {1.75, 1.5, 0.5}}, {2, 1}, {{5, 1}}},
      {"ascending by node", {{1.5, 2.5, 0.5}, {2.5, 0.5, 0.5}, {1.5, 2.5, 0.5}}, {0, 2, 0},
       {{2, 2}, {9, 0}}},
      {"outside the grid is dropped", {{-0.5, 1.0, 0.5}, {1.0, 4.0, 0.5}, {kNaN, 1.0, 0.5}},
       {0, 1, 2}, {}},
  };
  for (const Case& c : cases) {
    auto got = s.snap(lattice, HardCodes{c.points, c.codes});
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.expected) << c.name;
  }
  // Having no hard data at all is valid and gives an empty list, not an error.
  auto none = s.snap(lattice, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(SnesimSnap, MaskedLatticeNumbersActiveCells) {
  const Snesim s = three_codes();
  // Active cells 1, 4 and 6 of a 3 x 3 grid; cell 5 is inactive.
  const Lattice lattice(grid(3, 3, 1), std::vector<std::uint64_t>{1, 4, 6});
  // The points fall in cells 6, 5 and 4. Cell 6 is the third active cell, so it becomes node 2,
  // and cell 4 becomes node 1; the datum in cell 5 is dropped. The result is ordered by node, not
  // by input.
  const std::vector<core::Point3> points{{0.5, 2.5, 0.5}, {2.5, 1.5, 0.5}, {1.5, 1.5, 0.5}};
  const std::vector<std::size_t> codes{1, 2, 0};
  auto got = s.snap(lattice, HardCodes{points, codes});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<HardDatum>{{1, 0}, {2, 1}}));
}

TEST(SnesimSnap, RefusesMismatchesAndUnknownCodes) {
  const Snesim s = three_codes();
  const Lattice lattice(grid(4, 4, 1));
  const std::vector<core::Point3> five(5, core::Point3{0.5, 0.5, 0.5});
  // The list is both too short and holds the unknown code 9; the mismatch in length has to be
  // reported first.
  const std::vector<std::size_t> four_bad{0, 9, 0, 0};
  EXPECT_EQ(error_of(s.snap(lattice, HardCodes{five, four_bad})),
            "invalid parameters: one category per location");
  // A code of k fails even on a point outside the grid.
  const std::vector<core::Point3> outside{{0.5, 0.5, 0.5}, {50.0, 0.5, 0.5}};
  // Code 3 equals k and so is the smallest invalid code. Its point is off the grid, which shows
  // that codes are checked before points are dropped.
  const std::vector<std::size_t> codes{0, 3};
  EXPECT_EQ(error_of(s.snap(lattice, HardCodes{outside, codes})),
            "invalid parameters: category 3 is not in the training image, whose codes are 0 to 2");
}

TEST(SnesimSoft, ClosesPresentRowsAndStopsAtTheFirstBadOne) {
  // Rows need not sum to 1 on input: 2, 6, 2 is divided by 10 and 0, 1, 3 by 4. Negative zero has
  // to pass the check against negative values.
  const std::vector<SoftRow> rows{std::vector<double>{2.0, 6.0, 2.0}, std::nullopt,
                                  std::vector<double>{-0.0, 1.0, 3.0}};
  auto got = Snesim::soft(rows, 3);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0], (std::vector<double>{0.2, 0.6, 0.2}));
  // An absent row keeps its place, so the rows still line up with their targets.
  EXPECT_FALSE((*got)[1]);
  EXPECT_EQ((*got)[2], (std::vector<double>{0.0, 0.25, 0.75}));

  // Each bad row breaks one condition: all zero, NaN, negative, infinite, too short. They share
  // one message, and the absent and valid rows before them must not hide the error.
  for (const std::vector<double>& bad : std::vector<std::vector<double>>{
           {0.0, 0.0, 0.0}, {1.0, kNaN, 1.0}, {1.0, -1.0, 1.0}, {kInf, 1.0, 1.0}, {1.0, 1.0}}) {
    const std::vector<SoftRow> with_bad{std::nullopt, std::vector<double>{1.0, 1.0, 1.0}, bad};
    EXPECT_EQ(error_of(Snesim::soft(with_bad, 3)),
              "invalid parameters: soft probabilities must be 3 finite, non-negative values, not "
              "all zero");
  }
}

// ---- drawing a node's code --------------------------------------------------------

TEST(SnesimProbabilities, ScaleTruncatedCountsToTheWholeImage) {
  std::vector<double> p;
  // Each count is scaled by row0 / row_d of its code: 2 * 10 / 4 = 5, 0 * 5 / 5 = 0 and 3 * 6 / 3
  // = 6. The result is not normalized; here it sums to 11.
  const std::vector<std::uint32_t> counts{2, 0, 3}, row0{10, 5, 6}, row_d{4, 5, 3};
  probabilities(counts, row0, row_d, p);
  EXPECT_EQ(p, (std::vector<double>{5.0, 0.0, 6.0}));
}

TEST(SnesimDraw, WalksThePositiveEntries) {
  struct Case {
    std::vector<double> p;
    double u;
    std::size_t code;
  };
  // A draw equal to a running sum moves on: 0.1999 stays on code 0, while 0.2 passes to code 2,
  // skipping the zero entry between them. Even u = 0 may not pick an entry of zero. Without any
  // positive entry the answer is code 0, and a negative entry counts as absent.
  const std::vector<Case> cases{
      {{0.2, 0.0, 0.8}, 0.0, 0},  {{0.2, 0.0, 0.8}, 0.1999, 0}, {{0.2, 0.0, 0.8}, 0.2, 2},
      {{0.0, 0.0, 1.0}, 0.0, 2},  {{0.0, 0.0, 0.0}, 0.5, 0},    {{-1.0, 3.0, 0.0}, 0.99, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::draw(c.p, c.u), c.code) << c.u;
}

TEST(SnesimNodeLevel, CoarsestLevelDividingEveryIndex) {
  struct Case {
    core::Ijk ijk;
    std::size_t levels;
    std::size_t level;
  };
  // Level l needs all three indices divisible by 2^l, and the second number caps it. Indices 8, 4,
  // 0 are divisible by 4, giving level 2; in 4, 2, 8 the 2 allows only level 1 though 3 are
  // permitted. Zero is divisible by everything, so the origin takes the cap.
  const std::vector<Case> cases{{{0, 0, 0}, 2, 2}, {{8, 4, 0}, 2, 2}, {{2, 0, 0}, 2, 1},
                                {{4, 2, 8}, 3, 1}, {{1, 0, 0}, 3, 0}, {{8, 8, 8}, 0, 0}};
  for (const Case& c : cases) EXPECT_EQ(detail::level_of(c.ijk, c.levels), c.level);
}

TEST(SnesimNodeLevel, NeighboursAsTheLatticeShiftsThem) {
  // Of the 24 cells 7 are active, among them both extreme corners. The offset {3, 2, 1} leads from
  // cell 0 to cell 23, {1, 1, 1} from cell 0 to cell 17, while {-5, 0, 0} and {0, 0, 2} leave the
  // grid from anywhere.
  const Lattice masked(grid(4, 3, 2), std::vector<std::uint64_t>{0, 1, 5, 6, 13, 17, 23});
  const std::vector<GridOffset> offsets{{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {1, 1, 1},
                                        {-1, -1, -1}, {3, 2, 1}, {-5, 0, 0}, {0, 0, 2}};
  for (std::size_t v = 0; v < masked.len(); ++v) {
    // v counts active cells, so it is turned into a grid cell before its indices are taken; using
    // v itself would give the wrong indices behind the first inactive cell.
    const core::Ijk ijk = masked.geometry().ijk(masked.cell(v));
    for (const GridOffset& g : offsets) EXPECT_EQ(detail::shifted_from(masked, ijk, g), masked.shifted(v, g));
  }
}

// ---- categorical realizations -------------------------------------------------------

double share_equal_along(const std::vector<std::size_t>& codes, std::uint64_t nx, std::uint64_t ny,
                         bool along_x) {
  // The loop bounds leave out the last column or row, which has no further neighbour: 30 x 30
  // nodes give 29 * 30 = 870 pairs. The codes must cover a full flat grid with x running fastest,
  // at least two nodes long in the chosen direction, or there are no pairs to divide by.
  std::size_t same = 0, pairs = 0;
  for (std::uint64_t y = 0; y + (along_x ? 0 : 1) < ny; ++y)
    for (std::uint64_t x = 0; x + (along_x ? 1 : 0) < nx; ++x) {
      const std::uint64_t a = x + nx * y, b = along_x ? a + 1 : a + nx;
      same += codes[a] == codes[b];
      ++pairs;
    }
  return static_cast<double>(same) / static_cast<double>(pairs);
}

TEST(SnesimSimulate, HonoursHardDataAndCopiesTheImage) {
  const Snesim s = make({bands(40)}, params(12, 2));
  const Lattice lattice(grid(30, 30, 1));
  const std::vector<core::Point3> points{{3.5, 3.5, 0.5}, {20.5, 12.5, 0.5}, {7.5, 25.5, 0.5},
                                         {28.5, 28.5, 0.5}};
  // Codes follow the points in order, and the checks below find them again at x + 30y: the point
  // (20.5, 12.5) is node 20 + 30 * 12.
  const std::vector<std::size_t> codes{1, 1, 0, 0};
  const std::size_t n = 12;
  auto run = s.simulate(lattice, HardCodes{points, codes}, std::nullopt, std::nullopt, nullptr, n,
                        7, Keep::all(), 0);
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_EQ(run->realizations.size(), n);
  double share = 0.0;
  for (const auto& r : run->realizations) {
    EXPECT_EQ(r[3 + 30 * 3], 1u);
    EXPECT_EQ(r[20 + 30 * 12], 1u);
    EXPECT_EQ(r[7 + 30 * 25], 0u);
    EXPECT_EQ(r[28 + 30 * 28], 0u);
    share += static_cast<double>(std::count(r.begin(), r.end(), std::size_t{1})) / 900.0;
    // Bands run along x: neighbours along x agree far more often than along y.
    EXPECT_GT(share_equal_along(r, 30, 30, true), 0.9);
  }
  // Only the mean over the twelve realizations is held to the image's 0.3; a single realization
  // may stray further.
  EXPECT_NEAR(share / static_cast<double>(n), 0.3, 0.05);
  EXPECT_EQ(s.n_classes(), 1u);
}

// Every node of a lattice turned by the same azimuth.
estimation::LocalAnisotropy turned(const Lattice& lattice, double azimuth) {
  // One coordinate per active node, in node order, with angles and ratios of the same length
  // beside it.
  std::vector<estimation::Point> coords;
  for (std::size_t v = 0; v < lattice.len(); ++v)
    coords.push_back(lattice.geometry().centroid(lattice.cell(v)));
  const std::vector<estimation::Angles3> angles(coords.size(), {azimuth, 0.0, 0.0});
  // Ratios of 1 stretch nothing, so whatever changes in a realization comes from the rotation
  // alone.
  const std::vector<estimation::Ratios> ratios(coords.size(), {1.0, 1.0});
  auto field = estimation::LocalAnisotropy::make(std::move(coords), angles, ratios);
  EXPECT_TRUE(field) << field.error().message();
  return std::move(*field);
}

TEST(SnesimSimulate, LocalAnisotropyTurnsThePatterns) {
  const Snesim s = make({bands(40)}, params(12, 2));
  const Lattice lattice(grid(24, 24, 1));
  // A quarter turn makes the bands, which run along x in the image, run along y in the lattice.
  // The checks below therefore swap the two directions.
  const estimation::LocalAnisotropy quarter = turned(lattice, 90.0);
  auto run = s.simulate(lattice, std::nullopt, std::nullopt, std::nullopt, &quarter, 4, 2,
                        Keep::all(), 0);
  ASSERT_TRUE(run) << run.error().message();
  for (const auto& r : run->realizations) {
    EXPECT_GT(share_equal_along(r, 24, 24, false), 0.9);
    EXPECT_LT(share_equal_along(r, 24, 24, true), share_equal_along(r, 24, 24, false));
  }
}

TEST(SnesimSimulate, RealizationDependsOnItsSeedOnly) {
  const Snesim s = make({bands(24)}, params(8, 1));
  const Lattice lattice(grid(16, 12, 1));
  auto simulate = [&](std::size_t n) {
    return s.simulate(lattice, std::nullopt, std::nullopt, std::nullopt, nullptr, n, 99,
                      Keep::all(), 0);
  };
  auto many = simulate(5);
  ASSERT_TRUE(many) << many.error().message();
  // A placeholder error, needed because the result is assigned inside the block below, which
  // limits the threads for that one call only. It also makes the assertion fail should the
  // assignment be lost.
  SimResult<CategoricalSummary> few = std::unexpected(SimError::invalid_parameters("unset"));
  {
    parallel::ThreadLimit one(1);
    few = simulate(2);
  }
  ASSERT_TRUE(few) << few.error().message();
  // The first two of five realizations must equal a run of just two on a single thread, so neither
  // the number of realizations nor the threads may enter a realization's random stream.
  EXPECT_EQ(few->realizations[0], many->realizations[0]);
  EXPECT_EQ(few->realizations[1], many->realizations[1]);
  EXPECT_NE(many->realizations[0], many->realizations[1]);

  auto again = simulate(5);
  ASSERT_TRUE(again);
  // Exact equality of doubles: the probabilities gathered over realizations may not depend on the
  // order in which threads finish.
  EXPECT_EQ(again->probabilities, many->probabilities);
}

TEST(SnesimSimulate, EachZoneCopiesItsOwnImageOnMaskedLattices) {
  // Zone 0 knows only code 0 and zone 1 only code 1.
  const Snesim s = make({categorical({6, 6, 1}, std::vector<std::uint8_t>(36, 0)),
                         categorical({6, 6, 1}, std::vector<std::uint8_t>(36, 1))},
                        params(6, 1));
  // Every other row of an 8 x 8 grid is active: rows 0, 2, 4, 6, eight nodes each.
  std::vector<std::uint64_t> cells;
  for (std::uint64_t y = 0; y < 8; y += 2)
    for (std::uint64_t x = 0; x < 8; ++x) cells.push_back(x + 8 * y);
  const Lattice lattice(grid(8, 8, 1), cells);
  std::vector<std::size_t> zones(cells.size());
  // Zones are given per active node. Each active row holds eight nodes, so v % 8 is x, and columns
  // 0 to 2 form zone 0.
  for (std::size_t v = 0; v < zones.size(); ++v) zones[v] = v % 8 < 3 ? 0 : 1;
  // A hard code 1 inside zone 0 stays, and does not spread there.
  const std::vector<core::Point3> points{{1.5, 2.5, 0.5}};
  // The point lies in grid cell 1 + 8 * 2 = 17. Row 2 is the second active row, so this is node 8
  // + 1 = 9, the one exception in the check below.
  const std::vector<std::size_t> codes{1};
  auto run = s.simulate(lattice, HardCodes{points, codes}, std::nullopt, zones, nullptr, 3, 5,
                        Keep::all(), 0);
  ASSERT_TRUE(run) << run.error().message();
  for (const auto& r : run->realizations) {
    ASSERT_EQ(r.size(), cells.size());
    // Each zone's number is also the only code its image knows, so zones[v] serves as the expected
    // code.
    for (std::size_t v = 0; v < r.size(); ++v) EXPECT_EQ(r[v], v == 9 ? 1u : zones[v]) << v;
  }
  // Two zones without local anisotropy make two classes, where the single image above made one.
  EXPECT_EQ(s.n_classes(), 2u);
}

TEST(SnesimSimulate, SoftRowsDecideWhereTheyExcludeCodes) {
  const Snesim s = make({bands(40)}, params(12, 1));
  const Lattice lattice(grid(20, 20, 1));
  // The left half must be code 1; the right half has no soft information.
  std::vector<SoftRow> soft(400);
  // A row of {0, 5} closes to {0, 1}: the zero must rule out code 0 whatever the patterns suggest.
  for (std::size_t v = 0; v < 400; ++v)
    if (v % 20 < 10) soft[v] = std::vector<double>{0.0, 5.0};
  auto run = s.simulate(lattice, std::nullopt, soft, std::nullopt, nullptr, 4, 3, Keep::all(), 0);
  ASSERT_TRUE(run) << run.error().message();
  for (const auto& r : run->realizations) {
    std::size_t right_ones = 0;
    for (std::size_t v = 0; v < 400; ++v) {
      if (v % 20 < 10)
        EXPECT_EQ(r[v], 1u) << v;
      else
        right_ones += r[v];
    }
    // The right half has 200 nodes and codes are 0 or 1, so the sum counts the ones. Staying below
    // 200 means that code 0 still occurs there, though the left half is solid code 1.
    EXPECT_LT(right_ones, 200u);
  }
}

TEST(SnesimSimulate, SoftRowsEqualToThePriorChangeNothing) {
  const Snesim s = make({bands(40)}, params(12, 1));
  const Lattice lattice(grid(20, 20, 1));
  // Every row repeats the image's own shares, 0.7 and 0.3, and so adds no information. The
  // realizations must then match node by node, which also requires both runs to use the same
  // random numbers.
  const std::vector<SoftRow> prior(400, s.images[0].proportions);
  auto plain = s.simulate(lattice, std::nullopt, std::nullopt, std::nullopt, nullptr, 3, 8,
                          Keep::all(), 0);
  auto soft = s.simulate(lattice, std::nullopt, prior, std::nullopt, nullptr, 3, 8, Keep::all(), 0);
  ASSERT_TRUE(plain && soft);
  EXPECT_EQ(soft->realizations, plain->realizations);
}

TEST(SnesimSimulate, ServosystemPullsTowardsTheTargets) {
  const Lattice lattice(grid(30, 30, 1));
  auto share_of_ones = [&](const Snesim& s) {
    // With Keep::none() the proportions of the codes are still returned, one entry per
    // realization.
    auto run = s.simulate(lattice, std::nullopt, std::nullopt, std::nullopt, nullptr, 6, 11,
                          Keep::none(), 0);
    EXPECT_TRUE(run) << run.error().message();
    double sum = 0.0;
    for (const auto& p : run->proportions) sum += p[1];
    return sum / static_cast<double>(run->proportions.size());
  };
  SnesimParams steered = params(12, 2);
  // The target for code 1 is twice its share of 0.3 in the image.
  steered.target_proportions = std::vector<double>{0.4, 0.6};
  steered.servo = 0.9;
  const double plain = share_of_ones(make({bands(40)}, params(12, 2)));
  const double pulled = share_of_ones(make({bands(40)}, steered));
  // Both runs share the seed 11, so the steering is what differs. The test asks for a clear shift
  // towards the target, not that the target is met.
  EXPECT_GT(pulled, plain + 0.1);
}

TEST(SnesimSimulate, RefusesInOrder) {
  const Snesim cat = make({bands(10)}, params(4, 0));
  const Snesim cont = make({continuous({4, 1, 1}, {0.0f, 1.0f, 2.0f, 3.0f})}, params(2, 0));
  const Lattice lattice(grid(4, 3, 1));
  // Ten rows for 4 * 3 = 12 nodes. The same rows also go into the call with the bad hard code,
  // where the hard data must be refused first.
  const std::vector<SoftRow> ten(10);
  const std::vector<core::Point3> one{{0.5, 0.5, 0.5}};
  const std::vector<std::size_t> bad{5};
  struct Case {
    const char* name;
    SimResult<CategoricalSummary> got;
    std::string message;
  };
  // Every call runs while the table is built, so the loop only compares finished results.
  const std::vector<Case> cases{
      {"continuous images",
       cont.simulate(lattice, std::nullopt, std::nullopt, std::nullopt, nullptr, 1, 0, Keep::none(), 0),
       "invalid parameters: the training images are continuous; simulate values instead"},
      {"hard data before soft rows",
       cat.simulate(lattice, HardCodes{one, bad}, ten, std::nullopt, nullptr, 1, 0, Keep::none(), 0),
       "invalid parameters: category 5 is not in the training image, whose codes are 0 to 1"},
      {"soft rows per target",
       cat.simulate(lattice, std::nullopt, ten, std::nullopt, nullptr, 1, 0, Keep::none(), 0),
       "invalid parameters: give one row of soft probabilities per target, 12, got 10"},
      {"no realization",
       cat.simulate(lattice, std::nullopt, std::nullopt, std::nullopt, nullptr, 0, 0, Keep::none(), 0),
       "invalid parameters: need at least one realization"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.got), c.message) << c.name;
}

// ---- continuous realizations -----------------------------------------------------------

// Values (x + y) / 2 on a 12 x 12 image: 0 to 11 in steps of 0.5.
TrainingImage ramp() {
  // Multiples of 0.5 are exact in float and in double, so the tests can look simulated values up
  // by equality.
  std::vector<float> v(144);
  for (std::uint64_t y = 0; y < 12; ++y)
    for (std::uint64_t x = 0; x < 12; ++x) v[x + 12 * y] = static_cast<float>(x + y) * 0.5f;
  return continuous({12, 12, 1}, std::move(v));
}

Snesim ramp_simulator(std::vector<double> cutoffs) {
  // The cutoffs split the values into one class more than there are cutoffs, a value on a cutoff
  // going to the upper class: {2, 6} gives below 2, from 2 to below 6, and from 6 on.
  SnesimParams p = params(8, 1);
  p.cutoffs = std::move(cutoffs);
  return make({ramp()}, std::move(p));
}

TEST(SnesimValues, HardMeansAndTrainingValuesOfTheSimulatedClass) {
  const Snesim s = ramp_simulator({2.0, 6.0});
  const Lattice lattice(grid(10, 8, 1));
  // Node 0: 1.0 and 1.5 (class 0) outvote 7.0 (class 2); node 13: 2.0 sits on
  // a cutoff and so in class 1.
  const std::vector<core::Point3> points{
      {0.2, 0.2, 0.5}, {0.5, 0.5, 0.5}, {0.7, 0.6, 0.5}, {3.5, 1.5, 0.5}, {-3.0, 0.5, 0.5}};
  // Node 0 takes the mean of the winning class alone, (1.0 + 1.5) / 2 = 1.25, and the 7.0 has no
  // part in it. The fourth point is node 3 + 10 * 1 = 13. The 100.0 lies outside the grid and must
  // not turn up.
  const std::vector<double> values{1.0, 7.0, 1.5, 2.0, 100.0};
  auto run = s.simulate_values(lattice, HardValues{points, values}, std::nullopt, nullptr, 6, 5,
                               Keep::all(), 0);
  ASSERT_TRUE(run) << run.error().message();
  std::set<double> training;
  for (std::uint64_t y = 0; y < 12; ++y)
    for (std::uint64_t x = 0; x < 12; ++x) training.insert(static_cast<double>(x + y) * 0.5);
  for (const auto& r : run->realizations) {
    EXPECT_EQ(r[0], 1.25);
    EXPECT_EQ(r[13], 2.0);
    // Starts at node 1 because the mean 1.25 at node 0 is not a value of the image.
    for (std::size_t v = 1; v < r.size(); ++v) EXPECT_TRUE(training.count(r[v])) << v << " " << r[v];
  }
  EXPECT_EQ(run->mean[0], 1.25);

  // One realization stage by stage: each value lies in its node's class.
  std::vector<HardDatum> snapped{{0, 0}, {13, 1}};
  auto prepared = s.prepare(lattice, std::nullopt, nullptr, 0, snapped);
  ASSERT_TRUE(prepared) << prepared.error().message();
  // Realization 0 of a run with seed 5 uses this child seed. Both stages have to be given the same
  // one, or the values could not equal those of the full run.
  const std::uint64_t seed = random::child(5, 0);
  auto codes = s.realization(lattice, snapped, prepared->hard, std::nullopt, prepared->classes, seed);
  ASSERT_TRUE(codes);
  // Hard values go in by node, NaN meaning none. They must agree with the snapped classes: 1.25 in
  // class 0 at node 0, 2.0 in class 1 at node 13.
  std::vector<double> hard(80, kNaN);
  hard[0] = 1.25;
  hard[13] = 2.0;
  auto placed = s.values(lattice, *codes, hard, prepared->hard, prepared->classes, seed);
  ASSERT_TRUE(placed);
  // Calling prepare, realization and values in turn has to reproduce simulate_values bit for bit.
  EXPECT_EQ(*placed, run->realizations[0]);
  const std::vector<double> cutoffs{2.0, 6.0};
  for (std::size_t v = 0; v < 80; ++v)
    EXPECT_EQ(training_image::class_of(cutoffs, (*placed)[v]), (*codes)[v]) << v;
}

TEST(SnesimValues, TakesTheCandidateWhoseNeighbourhoodMatches) {
  // Values 0 to 7 repeated along x: only cells holding 4 sit between 3 and 5.
  std::vector<float> cycle(64);
  for (std::size_t i = 0; i < 64; ++i) cycle[i] = static_cast<float>(i % 8);
  SnesimParams p = params(4, 0);
  // An empty list of cutoffs puts all values in one class, so the codes say nothing and only the
  // neighbouring values can lead to the 4.
  p.cutoffs = std::vector<double>{};  // one class
  const Snesim s = make({continuous({64, 1, 1}, cycle)}, p);
  const Lattice lattice(grid(3, 1, 1));
  const std::vector<core::Point3> points{{0.5, 0.5, 0.5}, {2.5, 0.5, 0.5}};
  const std::vector<double> values{3.0, 5.0};
  const std::size_t n = 20;
  auto run = s.simulate_values(lattice, HardValues{points, values}, std::nullopt, nullptr, n, 4,
                               Keep::all(), 0);
  ASSERT_TRUE(run) << run.error().message();
  // 32 draws from 64 cells nearly always include a 4; a draw may miss.
  std::size_t matched = 0;
  for (const auto& r : run->realizations) matched += r[1] == 4.0;
  // Eight of the 64 cells hold a 4. If the 32 draws are independent and uniform, all miss with
  // probability (7/8)^32, about 1.4 %, so allowing two misses in twenty leaves ample room.
  EXPECT_GE(matched, n - 2);
}

TEST(SnesimValues, ValuesStayInTheirClassUnderLocalAnisotropy) {
  const Snesim s = ramp_simulator({2.0, 6.0});
  const Lattice lattice(grid(10, 10, 1));
  const estimation::LocalAnisotropy field = turned(lattice, 30.0);
  // The prepared classes carry the rotation into both later stages, so realization and values must
  // receive the same ones.
  auto prepared = s.prepare(lattice, std::nullopt, &field, 0, {});
  ASSERT_TRUE(prepared) << prepared.error().message();
  const std::uint64_t seed = random::child(17, 3);
  auto codes = s.realization(lattice, {}, prepared->hard, std::nullopt, prepared->classes, seed);
  ASSERT_TRUE(codes);
  // All 100 nodes are NaN, so every value has to be placed by the simulation.
  auto placed = s.values(lattice, *codes, std::vector<double>(100, kNaN), prepared->hard,
                         prepared->classes, seed);
  ASSERT_TRUE(placed);
  const std::vector<double> cutoffs{2.0, 6.0};
  for (std::size_t v = 0; v < 100; ++v)
    EXPECT_EQ(training_image::class_of(cutoffs, (*placed)[v]), (*codes)[v]) << v;
}

TEST(SnesimValues, BothStagesStopOnInterrupt) {
  const Snesim s = ramp_simulator({3.0});
  const Lattice lattice(grid(40, 40, 1));
  auto prepared = s.prepare(lattice, std::nullopt, nullptr, 0, {});
  ASSERT_TRUE(prepared) << prepared.error().message();
  // Codes are drawn before the interrupt is requested, because the value stage needs a finished
  // set of them as input.
  auto codes = s.realization(lattice, {}, prepared->hard, std::nullopt, prepared->classes, 1);
  ASSERT_TRUE(codes);
  util::InterruptScope scope;
  util::request_interrupt();
  // The request has to outlast this first refusal, since the value stage below must see it too.
  EXPECT_EQ(error_of(s.realization(lattice, {}, prepared->hard, std::nullopt, prepared->classes, 1)),
            "invalid parameters: interrupted");
  EXPECT_EQ(error_of(s.values(lattice, *codes, std::vector<double>(1600, kNaN), prepared->hard,
                              prepared->classes, 1)),
            "invalid parameters: interrupted");
}

TEST(SnesimValues, SameForAnyThreadCount) {
  const Snesim s = ramp_simulator({3.0});
  const Lattice lattice(grid(9, 9, 1));
  auto simulate = [&] {
    return s.simulate_values(lattice, std::nullopt, std::nullopt, nullptr, 4, 21, Keep::all(), 0);
  };
  auto many = simulate();
  ASSERT_TRUE(many) << many.error().message();
  // Declared after the first run so that it limits only the second.
  parallel::ThreadLimit one(1);
  auto single = simulate();
  ASSERT_TRUE(single);
  EXPECT_EQ(single->realizations, many->realizations);
  // Compared exactly, so the mean has to be summed in an order that does not depend on the
  // threads.
  EXPECT_EQ(single->mean, many->mean);
}

TEST(SnesimValues, RefusesInOrder) {
  const Snesim cat = make({bands(10)}, params(4, 0));
  const Snesim cont = ramp_simulator({2.0});
  const Lattice lattice(grid(4, 3, 1));
  const std::vector<core::Point3> three(3, core::Point3{0.5, 0.5, 0.5});
  // The first list is too short for three points. The second has the right length but two values
  // that are not finite, and the message must name the first of them, the NaN.
  const std::vector<double> two{1.0, 2.0}, with_nan{1.0, kNaN, kInf};
  struct Case {
    const char* name;
    SimResult<ContinuousSummary> got;
    std::string message;
  };
  const std::vector<Case> cases{
      {"categorical images",
       cat.simulate_values(lattice, std::nullopt, std::nullopt, nullptr, 1, 0, Keep::none(), 0),
       "invalid parameters: the training images are categorical; simulate categories instead"},
      {"one value per location",
       cont.simulate_values(lattice, HardValues{three, two}, std::nullopt, nullptr, 1, 0,
                            Keep::none(), 0),
       "invalid parameters: one value per location"},
      {"finite values",
       cont.simulate_values(lattice, HardValues{three, with_nan}, std::nullopt, nullptr, 1, 0,
                            Keep::none(), 0),
       "invalid parameters: data value NaN is not finite"},
      {"no realization",
       cont.simulate_values(lattice, std::nullopt, std::nullopt, nullptr, 0, 0, Keep::none(), 0),
       "invalid parameters: need at least one realization"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.got), c.message) << c.name;
}

}  // namespace
}  // namespace gralven::simulation::snesim
