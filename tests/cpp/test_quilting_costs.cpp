// Image quilting: parameter checks, the patch grid, valid positions, the
// direct patch costs and the FFT cost engine against them.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gralven/simulation/cost_fft.h"
#include "gralven/simulation/quilting_costs.h"
#include "gralven/simulation/quilting_grid.h"
#include "gralven/util/parallel.h"

namespace gralven::simulation::quilting {
namespace {

// Null cells are stored as NaN throughout these tests. NaN compares unequal to itself, so checks
// on filled or missing cells use std::isnan instead of EXPECT_EQ.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// In the FFT path of quilting_costs this marks a position that carries no exact cost, either
// because a null lies under the patch or because it was not among the cheapest.
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------- parameters

TEST(QuiltingParams, ValidateReportsTheFirstFailingCheck) {
  // Each edit starts from default parameters, so a row shows only what it changes. The lambdas
  // capture nothing, which is what lets them convert to the plain function pointer.
  struct Case {
    const char* name;
    void (*edit)(QuiltingParams&);
    std::string message;  // empty: passes
  };
  const Case cases[] = {
      {"defaults", [](QuiltingParams&) {}, ""},
      {"zero patch", [](QuiltingParams& p) { p.patch_size = {0, 40, 40}; },
       "invalid parameters: patch_size is [0, 40, 40]; it must be at least 1 cell along every axis"},
      {"overlap half", [](QuiltingParams& p) { p.overlap = Dims3{20, 20, 20}; }, ""},
      {"overlap above half",
       [](QuiltingParams& p) { p.overlap = Dims3{21, 21, 21}; },
       "invalid parameters: overlap is [21, 21, 21], more than half of patch_size [40, 40, 40] "
       "along an axis"},
      {"one-layer patch takes any overlap",
       [](QuiltingParams& p) {
         // An overlap of 3 is more than half of the single layer, yet the row passes: the
         // half-patch limit does not bind an axis where the patch is one cell thick. Along x and
         // y, 6 is well under 20.
         p.patch_size = {40, 40, 1};
         p.overlap = Dims3{6, 6, 3};
       },
       ""},
      {"patch checked before overlap",
       [](QuiltingParams& p) {
         // Three settings are bad at once: a zero patch axis, an overlap of 9 against a patch of
         // 4, and n_best 0. Only the patch_size message is expected, which pins the order of the
         // checks.
         p.patch_size = {0, 4, 4};
         p.overlap = Dims3{9, 9, 9};
         p.n_best = 0;
       },
       "invalid parameters: patch_size is [0, 4, 4]; it must be at least 1 cell along every axis"},
      {"n_best", [](QuiltingParams& p) { p.n_best = 0; },
       "invalid parameters: n_best must be at least 1"},
      {"negative data weight", [](QuiltingParams& p) { p.data_weight = -1.0; },
       "invalid parameters: data_weight is -1; it must be finite and at least 0"},
      {"infinite soft weight",
       [](QuiltingParams& p) { p.soft_weight = std::numeric_limits<double>::infinity(); },
       "invalid parameters: soft_weight is inf; it must be finite and at least 0"},
      {"NaN secondary weight",
       [](QuiltingParams& p) { p.secondary_weight = std::nan(""); },
       "invalid parameters: secondary_weight is NaN; it must be finite and at least 0"},
      {"data weight before soft weight",
       [](QuiltingParams& p) {
         // Both weights are negative, and the soft one is assigned first, so the expected message
         // shows that the order comes from validate and not from the edits.
         p.soft_weight = -2.5;
         p.data_weight = -0.125;
       },
       "invalid parameters: data_weight is -0.125; it must be finite and at least 0"},
      {"zero weights", [](QuiltingParams& p) {
         // Negative zero compares equal to zero, so it satisfies "at least 0" and must not be
         // rejected by a test of the sign bit.
         p.data_weight = -0.0;
         p.soft_weight = 0.0;
         p.secondary_weight = 0.0;
       }, ""},
  };
  for (const Case& c : cases) {
    QuiltingParams p;
    c.edit(p);
    const auto r = p.validate();
    if (c.message.empty()) {
      // The streamed r.error() is evaluated only when the expectation fails, so it is not called
      // on a result that holds a value.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    } else {
      // ASSERT leaves the test here, because the next two lines may read error() only when there
      // is no value.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().kind(), SimError::InvalidParameters) << c.name;
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
}

// Each row gives the requested sizes and then the clamped patch, overlap and count. The patch
// shrinks to the smaller of image and targets, and the overlap to half of that patch. With patch
// 40 and overlap 6 the step is 34, so 100 targets need origins 0, 34 and 68, hence 3 patches. With
// patch 11, a requested overlap of 20 becomes 5, the step is 6, and 16 patches are needed, the
// last at 90.
TEST(PatchGrid, ClampsPatchAndOverlapAndCountsPatches) {
  struct Case {
    const char* name;
    Dims3 patch_size;
    std::optional<Dims3> overlap;
    Dims3 image, targets;
    Dims3 patch, over, count;
  };
  const Case cases[] = {
      {"worked example", {40, 40, 40}, {}, {100, 100, 100}, {100, 100, 100},
       {40, 40, 40}, {6, 6, 6}, {3, 3, 3}},
      {"default overlaps of small patches", {5, 2, 1}, {}, {10, 10, 10}, {10, 10, 10},
       {5, 2, 1}, {1, 1, 0}, {3, 9, 10}},
      {"two-dimensional targets", {40, 40, 40}, {}, {100, 100, 50}, {100, 100, 1},
       {40, 40, 1}, {6, 6, 0}, {3, 3, 1}},
      {"targets smaller than the patch", {40, 40, 40}, {}, {100, 100, 100}, {25, 100, 7},
       {25, 40, 7}, {4, 6, 1}, {1, 3, 1}},
      {"image smaller than the patch", {40, 40, 40}, {}, {30, 100, 100}, {100, 100, 100},
       {30, 40, 40}, {5, 6, 6}, {4, 3, 3}},
      {"image smaller than patch and targets", {40, 1, 1}, {}, {30, 1, 1}, {30, 1, 1},
       {30, 1, 1}, {5, 0, 0}, {1, 1, 1}},
      {"given overlap beyond half the clamped patch", {40, 40, 40}, Dims3{20, 2, 3},
       {11, 100, 100}, {100, 100, 100}, {11, 40, 40}, {5, 2, 3}, {16, 3, 3}},
      {"overlap on a one-cell axis", {40, 40, 40}, Dims3{6, 6, 3}, {100, 100, 1}, {100, 100, 1},
       {40, 40, 1}, {6, 6, 0}, {3, 3, 1}},
  };
  for (const Case& c : cases) {
    const PatchGrid g = PatchGrid::make(c.patch_size, c.overlap, c.image, c.targets);
    EXPECT_EQ(g.patch, c.patch) << c.name;
    EXPECT_EQ(g.overlap, c.over) << c.name;
    EXPECT_EQ(g.count, c.count) << c.name;
    // The patches cover the targets and the last one starts inside them.
    for (std::size_t a = 0; a < 3; ++a) {
      // Only the index along the tested axis is set, so each axis is checked by itself. The two
      // bounds work together: the last patch must reach the end of the targets, and it must not
      // start beyond them. For the worked example, 68 + 40 = 108 covers 100 and 68 lies inside.
      Dims3 last{};
      last[a] = g.count[a] - 1;
      EXPECT_GE(g.origin(last)[a] + g.patch[a], c.targets[a]) << c.name << " axis " << a;
      EXPECT_LT(g.origin(last)[a], c.targets[a]) << c.name << " axis " << a;
    }
  }
  const PatchGrid g = PatchGrid::make({40, 40, 40}, {}, {100, 100, 100}, {100, 100, 100});
  // Origins are index times step: 2 · 34 = 68 and 1 · 34 = 34.
  EXPECT_EQ(g.origin({2, 1, 0}), (Dims3{68, 34, 0}));
  EXPECT_EQ(g.patches(), 27u);
}

TEST(CellsInBox, ReadsInsideAndFillsBeyondTheGrid) {
  const Dims3 grid{3, 2, 2};
  std::vector<float> data(12);
  std::vector<std::uint8_t> bytes(12);
  for (std::size_t i = 0; i < 12; ++i) {
    // The values are offset so that no stored cell equals a fill: the bytes run from 1 to 12 while
    // the fill is 0, and the floats are all finite while the fill is NaN.
    data[i] = static_cast<float>(i) + 0.5f;
    bytes[i] = static_cast<std::uint8_t>(i + 1);
  }
  const Dims3 box{2, 2, 2};
  // The origins are signed since a box may start before the grid. The first two boxes straddle its
  // edges, the third lies wholly inside, and the last two miss the grid along x, so all of their
  // cells must be fill.
  const std::vector<std::array<std::int64_t, 3>> origins{
      {-1, -1, -1}, {2, -1, 1}, {0, 0, 0}, {5, 0, 0}, {-2, 1, 0}};
  for (const auto& o : origins) {
    const auto f = cells_in_box(box, o, grid, data, kNaN);
    const auto u = cells_in_box(box, o, grid, bytes, std::uint8_t{0});
    ASSERT_EQ(f.size(), 8u);
    for (std::uint64_t j = 0; j < 8; ++j) {
      // Box cells are numbered with x fastest, then y, then z, and the grid index below uses the
      // same order with the grid's own extents 3 and 2.
      const Dims3 c = ijk_of(j, 2, 2);
      const std::int64_t x = o[0] + static_cast<std::int64_t>(c[0]);
      const std::int64_t y = o[1] + static_cast<std::int64_t>(c[1]);
      const std::int64_t z = o[2] + static_cast<std::int64_t>(c[2]);
      const bool inside = x >= 0 && x < 3 && y >= 0 && y < 2 && z >= 0 && z < 2;
      if (inside) {
        const std::size_t i = static_cast<std::size_t>(x + 3 * (y + 2 * z));
        EXPECT_EQ(f[j], data[i]);
        EXPECT_EQ(u[j], bytes[i]);
      } else {
        EXPECT_TRUE(std::isnan(f[j]));
        EXPECT_EQ(u[j], 0);
      }
    }
  }
  // Origin (−1, −1, −1): only box cell (1, 1, 1) lies in the grid, on cell 0.
  const auto f = cells_in_box(box, {-1, -1, -1}, grid, data, kNaN);
  for (std::size_t j = 0; j < 7; ++j) EXPECT_TRUE(std::isnan(f[j]));
  EXPECT_EQ(f[7], 0.5f);
}

// Brute force: a position is valid when no cell under its patch is NaN.
std::vector<bool> valid_by_scan(const std::vector<float>& image, const Dims3& dims,
                                const Dims3& patch) {
  // One entry per place where the whole patch fits: an image of 5 × 4 cells and a patch of 3 × 2
  // give 3 × 3 positions. That is why the scan below needs no bounds check.
  const Dims3 q = position_dims(dims, patch);
  std::vector<bool> out(cell_count(q));
  for (std::uint64_t i = 0; i < out.size(); ++i) {
    const Dims3 p = ijk_of(i, q[0], q[1]);
    bool ok = true;
    // Every offset inside the patch is added to the position's corner before the image is indexed.
    // Once ok is false the && skips further reads, but the loops still run to the end, which is
    // acceptable for images this small.
    for (std::uint64_t z = 0; z < patch[2]; ++z)
      for (std::uint64_t y = 0; y < patch[1]; ++y)
        for (std::uint64_t x = 0; x < patch[0]; ++x)
          ok = ok && !std::isnan(image[(p[0] + x) + dims[0] * ((p[1] + y) + dims[1] * (p[2] + z))]);
    out[i] = ok;
  }
  return out;
}

// The first part compares valid_positions with the brute-force scan on random images from a fixed
// seed, so a failure can be repeated. The second part is small enough to check by hand.
TEST(ValidPositions, InvalidatesExactlyThePositionsCoveringANull) {
  std::mt19937 rng(7);
  struct Case {
    Dims3 dims, patch;
    double null_share;
  };
  // The shapes reach different edges: a single-layer image, a patch as wide as the image so that
  // only one x position exists, and a one-cell patch for which validity is simply whether the cell
  // has a value.
  const Case cases[] = {{{9, 7, 5}, {3, 2, 2}, 0.03}, {{12, 10, 1}, {4, 5, 1}, 0.05},
                        {{6, 6, 6}, {6, 1, 3}, 0.02}, {{8, 8, 3}, {1, 1, 1}, 0.2}};
  for (const Case& c : cases) {
    std::vector<float> image(cell_count(c.dims));
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (float& v : image) v = u(rng) < c.null_share ? kNaN : u(rng);
    EXPECT_EQ(valid_positions(image, c.dims, c.patch), valid_by_scan(image, c.dims, c.patch))
        << dims_text(c.dims) << " " << dims_text(c.patch);
  }
  // One null at (2, 1): positions (0..2, 0..1) of a 3 × 2 patch lose it.
  const Dims3 dims{5, 4, 1};
  std::vector<float> image(20, 1.0f);
  // Cell (2, 1) is covered by x origins 0 to 2 and y origins 0 to 1. The row y = 2 starts below
  // the null and stays valid.
  image[2 + 5 * 1] = kNaN;
  const auto valid = valid_positions(image, dims, {3, 2, 1});
  const std::vector<bool> expected{false, false, false,  //
                                   false, false, false,  //
                                   true,  true,  true};
  EXPECT_EQ(valid, expected);
}

TEST(ValidPositions, NullInEveryWindowLeavesNoPlace) {
  // A null every third cell along x defeats every patch three cells wide.
  std::vector<float> image(9 * 2, 1.0f);
  // The row length 9 is a multiple of 3, so stepping through the flat array puts nulls at x = 0, 3
  // and 6 in both rows, and any three neighbouring cells of a row include one of them.
  for (std::size_t i = 0; i < image.size(); i += 3) image[i] = kNaN;
  const auto valid = valid_positions(image, {9, 2, 1}, {3, 1, 1});
  EXPECT_EQ(std::ranges::count(valid, true), 0);
  EXPECT_EQ(no_valid_position({3, 1, 1}).message(),
            "insufficient data: no place in the training image holds a patch of [3, 1, 1] cells "
            "without a null; use a smaller patch_size");
}

// ---------------------------------------------------------------- direct costs

TEST(ComparedCells, KeepsValuedCellsWithPositiveWeight) {
  const std::vector<float> values{1.0f, kNaN, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
  // Cell 1 falls out for its NaN value, and cells 2, 3 and 4 for weights that are zero, negative
  // and NaN. Cell 6 has a value but no weight. Only cells 0 and 5 remain.
  const std::vector<double> weights{0.5, 1.0, 0.0, -1.0, std::nan(""), 2.0};  // one shorter
  // Patch 2 × 2 × 2 in an image 5 × 3 × 4.
  const auto cells = compared_cells(values, weights, {2, 2, 2}, {5, 3, 4});
  // Patch cell 5 of a 2 × 2 × 2 patch is (1, 0, 1). Its stored offset is counted in image strides,
  // 1 + 5 · (0 + 3 · 1) = 16, so adding it to the index of a position's corner gives the image
  // cell directly.
  const std::vector<ComparedCell> expected{{0, 1.0f, 0.5}, {1 + 5 * (0 + 3 * 1), 5.0f, 2.0}};
  EXPECT_EQ(cells, expected);
}

// A categorical cell costs its weight when the codes differ, and a continuous one its weight times
// the squared scaled difference. A null image cell costs the full weight in both cases. In the
// continuous row, image value 0 against 2 gives 2 · (0.5 · 2)² = 2, and the NaN patch value adds
// nothing. With scale 0 only the null at the last position still costs, hence 1.
TEST(CostMap, SumsWeightedMismatches) {
  // Image 4 × 1 × 1, patch 2 × 1 × 1: positions 0, 1, 2.
  const std::vector<float> codes{0.0f, 1.0f, 1.0f, kNaN};
  const std::vector<float> cont{0.0f, 2.0f, 4.0f, kNaN};
  const Dims3 image{4, 1, 1}, patch{2, 1, 1};
  struct Case {
    const char* name;
    std::vector<float> values;
    std::vector<double> weights;
    bool categorical;
    double scale;
    std::vector<double> costs;
  };
  const Case cases[] = {
      {"categorical", {1.0f, 1.0f}, {0.25, 0.5}, true, 0.0, {0.25, 0.0, 0.5}},
      {"continuous", {2.0f, kNaN}, {2.0, 1.0}, false, 0.5, {2.0, 0.0, 2.0}},
      {"constant image has scale 0", {3.0f, 0.0f}, {1.0, 1.0}, false, 0.0, {0.0, 0.0, 1.0}},
      {"no compared cell", {kNaN, 1.0f}, {1.0, 0.0}, true, 0.0, {0.0, 0.0, 0.0}},
  };
  for (const Case& c : cases) {
    // The term refers to the row's vectors instead of owning them, so it must not outlive the row.
    const Term term{c.categorical ? codes : cont, c.values, c.weights, c.scale, c.categorical};
    EXPECT_EQ(cost_map(image, patch, std::span(&term, 1)), c.costs) << c.name;
  }
}

// A 2 × 2 patch of a 4 × 4 × 1 target box, as the simulator gathers it.
struct Boxes {
  // Cell 1 holds nothing, and cell 2 has kind 2, which patch_terms counts as hard data. Cells 0
  // and 3 are left as the known overlap cells.
  std::vector<float> held{1.0f, kNaN, 0.0f, 1.0f};
  std::vector<std::uint8_t> kinds{1, 1, 2, 1};
  // Only cell 1 has a secondary value, and in the next member both soft codes lack a probability
  // at cell 2. The three kinds of information thus have different numbers of informed cells: one,
  // three and, for the overlap, two.
  std::vector<float> secondary{kNaN, 0.5f, kNaN, kNaN};
  std::vector<std::vector<float>> soft{{0.2f, 0.2f, kNaN, 0.2f}, {0.8f, 0.8f, kNaN, 0.8f}};
};

// Each kind of information is spread over its informed cells. The two overlap cells share a total
// weight of 1, giving 0.5 each, the single hard cell carries the data weight 4, and the single
// secondary value carries 2. The soft weight 3 is divided by three cells and multiplied by the
// probability.
TEST(PatchTerms, WeighsOverlapHardSecondaryAndSoftCells) {
  const std::vector<float> image(9, 0.0f), second(9, 1.0f);
  TermSettings settings{image, 0.5, true, 4.0, 3.0, 2.0, second, 0.25};
  Boxes b;
  PatchBoxes boxes{b.held, b.kinds, std::span<const float>(b.secondary), b.soft};
  const PatchTerms pt = patch_terms(settings, boxes);
  EXPECT_EQ(pt.n_hard, 1u);
  EXPECT_EQ(pt.n_known, 2u);
  ASSERT_EQ(pt.terms.size(), 4u);
  // The indices name the image each term is compared with: 0 is the training image and 1 the
  // secondary image. The soft terms use 0 again because they are about the same codes as the data
  // term.
  EXPECT_EQ(pt.sources, (std::vector<std::size_t>{0, 1, 0, 0}));
  const Term& data = pt.terms[0];
  EXPECT_EQ(std::vector<double>(data.weights.begin(), data.weights.end()),
            (std::vector<double>{0.5, 0.0, 4.0, 0.5}));
  // Comparing addresses shows that the term views the caller's image and holds no copy, so the
  // image has to live as long as the terms.
  EXPECT_EQ(data.image.data(), image.data());
  EXPECT_TRUE(data.categorical);
  EXPECT_EQ(data.scale, 0.5);
  const Term& sec = pt.terms[1];
  // The weight is the same in all four cells, also where no secondary value is known. Those cells
  // drop out later because their value is NaN.
  EXPECT_EQ(std::vector<double>(sec.weights.begin(), sec.weights.end()),
            (std::vector<double>(4, 2.0)));
  EXPECT_EQ(sec.image.data(), second.data());
  EXPECT_FALSE(sec.categorical);
  EXPECT_EQ(sec.scale, 0.25);
  for (std::size_t k = 0; k < 2; ++k) {
    // Soft term k asks for code k in every informed cell, weighted by the probability of that
    // code. A place holding another code therefore pays the probability of k as its mismatch.
    const Term& soft = pt.terms[2 + k];
    EXPECT_TRUE(soft.categorical);
    EXPECT_EQ(soft.scale, 0.0);
    EXPECT_EQ(soft.values[0], static_cast<float>(k));
    EXPECT_TRUE(std::isnan(soft.values[2]));
    // Cell 1 has no held value but does have soft probabilities, so it is weighted here although
    // its weight in the data term is 0.
    EXPECT_DOUBLE_EQ(soft.weights[1], static_cast<double>(b.soft[k][1]) * 3.0 / 3.0);
    EXPECT_EQ(soft.weights[2], 0.0);
  }
  // Moving keeps the borrowed slices valid.
  PatchTerms moved = patch_terms(settings, boxes);
  PatchTerms target = std::move(moved);
  EXPECT_EQ(target.terms[0].weights[2], 4.0);
}

TEST(PatchTerms, CostsOfSoftSecondaryAndHardTerms) {
  // 2 × 2 patch over a 4 × 2 × 1 image.
  const Dims3 image{4, 2, 1}, patch{2, 2, 1};
  // Both rows read 1, 1, 0, 0, so position 0 sees only code 1, position 2 only code 0, and
  // position 1 a mixture. A patch of two cells in a row of four has these three positions.
  const std::vector<float> codes{1, 1, 0, 0, 1, 1, 0, 0};
  const std::vector<float> second{0, 0, 0, 0, 0, 4, 0, 0};
  const std::vector<float> none(4, kNaN);
  const std::vector<std::uint8_t> nodes(4, 1);
  const std::vector<std::vector<float>> soft{std::vector<float>(4, 0.2f),
                                             std::vector<float>(4, 0.8f)};
  {  // Soft (0.2, 0.8) everywhere: code 1 throughout costs 0.2 × soft_weight.
    TermSettings s{codes, 0.0, true, 5.0, 2.0, 1.0, {}, 0.0};
    const PatchTerms pt = patch_terms(s, {none, nodes, std::nullopt, soft});
    const auto costs = cost_map(image, patch, pt.terms);
    // Code 1 everywhere mismatches the term for code 0 only, costing 0.2 · 2 = 0.4, while code 0
    // everywhere costs 0.8 · 2 = 1.6. The tolerance is there because the probabilities are floats.
    EXPECT_NEAR(costs[0], 0.2 * 2.0, 1e-6);
    EXPECT_NEAR(costs[2], 0.8 * 2.0, 1e-6);
  }
  {  // A secondary value known at one cell: secondary_weight × its squared scaled difference.
    TermSettings s{codes, 0.0, true, 5.0, 1.0, 3.0, second, 0.25};
    // The known value sits at patch cell (1, 1). At position 0 it meets the image value 4 and at
    // position 1 the value 0. Both differ from 2 by the same amount, so both costs are 3 · 0.5² =
    // 0.75.
    const std::vector<float> sec{kNaN, kNaN, kNaN, 2.0f};
    const PatchTerms pt = patch_terms(s, {none, nodes, std::span<const float>(sec), {}});
    const auto costs = cost_map(image, patch, pt.terms);
    EXPECT_DOUBLE_EQ(costs[0], 3.0 * std::pow(0.25 * (4.0 - 2.0), 2));
    EXPECT_DOUBLE_EQ(costs[1], 3.0 * std::pow(0.25 * 2.0, 2));
    // Known nowhere: nothing added.
    const PatchTerms empty = patch_terms(s, {none, nodes, std::span<const float>(none), {}});
    EXPECT_EQ(cost_map(image, patch, empty.terms), std::vector<double>(3, 0.0));
  }
  {  // data_weight 0: hard data drop out; a patch of only hard data costs 0.
    TermSettings s{codes, 0.0, true, 0.0, 1.0, 1.0, {}, 0.0};
    // The held code 0 disagrees with the image at position 0, so a leftover weight on the hard
    // cells would show up as a cost there.
    const std::vector<float> held{0, 0, 0, 0};
    const std::vector<std::uint8_t> hard(4, 2);
    const PatchTerms pt = patch_terms(s, {held, hard, std::nullopt, {}});
    EXPECT_EQ(pt.n_hard, 4u);
    EXPECT_EQ(pt.n_known, 0u);
    EXPECT_EQ(cost_map(image, patch, pt.terms), std::vector<double>(3, 0.0));
  }
}

// ---------------------------------------------------------------- FFT engine

TEST(PadDims, SmallestSmoothSizeAtOrAboveTheFullCorrelation) {
  // The full correlation has length image + patch − 1 along each axis, and the size is the next
  // number whose only prime factors are 2, 3 and 5. So 139 becomes 144 and 13 becomes 15, since 14
  // contains a 7. Lengths that already qualify, such as 60, stay as they are.
  EXPECT_EQ(pad_dims({100, 8, 1}, {40, 6, 1}), (Dims3{144, 15, 1}));
  EXPECT_EQ(pad_dims({1, 4, 60}, {1, 4, 1}), (Dims3{1, 8, 60}));
  EXPECT_EQ(pad_dims({7, 11, 30}, {1, 3, 2}), (Dims3{8, 15, 32}));
}

TEST(Correlator, TransformsMatchTheDefiningSums) {
  // Image 4 × 3 × 2 with patch 2 × 2 × 2 pads to 5 × 4 × 3.
  const Correlator c = Correlator::make({4, 3, 2}, {2, 2, 2});
  // The three lengths differ, so a transform that confused two axes would not match. The sums
  // below also rely on these dims to turn a flat index into coordinates.
  ASSERT_EQ(c.dims, (Dims3{5, 4, 3}));
  const std::size_t n = c.size();
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Spectrum x(n);
  for (auto& v : x) v = Complex(u(rng), u(rng));
  // This evaluates the three-dimensional sum directly for all 60 outputs, with the phase counted
  // in full turns. Neither direction divides by the size, so a forward followed by an inverse
  // transform returns 60 times the input.
  const auto dft = [&](double sign) {
    Spectrum out(n);
    for (std::size_t k = 0; k < n; ++k) {
      const Dims3 kk = ijk_of(k, c.dims[0], c.dims[1]);
      Complex sum(0.0, 0.0);
      for (std::size_t m = 0; m < n; ++m) {
        const Dims3 mm = ijk_of(m, c.dims[0], c.dims[1]);
        double phase = 0.0;
        for (std::size_t a = 0; a < 3; ++a) {
          phase += static_cast<double>(kk[a] * mm[a]) / static_cast<double>(c.dims[a]);
        }
        sum += x[m] * std::polar(1.0, sign * 2.0 * std::numbers::pi * phase);
      }
      out[k] = sum;
    }
    return out;
  };
  for (const auto& [plans, sign] : {std::pair{&c.forward, -1.0}, std::pair{&c.inverse, 1.0}}) {
    Spectrum buffer = x, spare;
    // The transform leaves its result in buffer, and spare is only working space. The input x is
    // copied afresh for each direction.
    c.transform(buffer, spare, *plans);
    const Spectrum expected = dft(sign);
    ASSERT_EQ(buffer.size(), n);
    for (std::size_t k = 0; k < n; ++k) EXPECT_LT(std::abs(buffer[k] - expected[k]), 1e-12) << k;
  }
}

// The spectra are multiplied, scaled and transformed back in one call, and the outcome must equal
// the sliding sum of image times kernel without any further scaling by the caller.
TEST(Correlator, CombineCorrelatesImageWithKernel) {
  const Dims3 image{6, 5, 1}, patch{3, 2, 1};
  const Correlator c = Correlator::make(image, patch);
  EXPECT_EQ(c.dims[2], 1u);
  std::vector<double> img(30), ker(6);
  for (std::size_t i = 0; i < img.size(); ++i) img[i] = std::sin(1.0 + static_cast<double>(i));
  // The kernel runs from −2 to 3 and is not symmetric, so a convolution, which would flip it,
  // could not pass for a correlation.
  for (std::size_t j = 0; j < ker.size(); ++j) ker[j] = static_cast<double>(j) - 2.0;
  const Spectrum I = c.spectrum(image, [&](std::uint64_t i) { return img[i]; });
  const Spectrum K = c.spectrum(patch, [&](std::uint64_t j) { return ker[j]; });
  // The third entry is a factor applied to this product, which is why the expected sum carries
  // 2.0.
  const Correlator::Product products[] = {{&I, &K, 2.0}};
  Spectrum acc, spare;
  std::vector<double> corr;
  c.combine(products, acc, spare, corr);
  for (std::uint64_t ty = 0; ty + 2 <= 5; ++ty) {
    for (std::uint64_t tx = 0; tx + 3 <= 6; ++tx) {
      double expected = 0.0;
      for (std::uint64_t j = 0; j < 6; ++j) {
        expected += 2.0 * img[(tx + j % 3) + 6 * (ty + j / 3)] * ker[j];
      }
      // The result is laid out on the padded grid, so rows are c.dims[0] = 8 cells apart instead
      // of 6. Only the 4 × 4 offsets where the patch fits in the image are compared.
      EXPECT_NEAR(corr[tx + c.dims[0] * ty], expected, 1e-12);
    }
  }
}

// Random terms of the three kinds over a random image pair.
struct Scene {
  Dims3 image, patch;
  bool categorical;
  std::vector<float> ti, second;
  std::vector<std::vector<float>> values;
  std::vector<std::vector<double>> weights;
  std::vector<Term> terms;
  std::vector<std::size_t> sources;
  std::vector<CostSource> images;

  Scene(Dims3 image_dims, Dims3 patch_dims, bool cat, std::uint32_t seed, double null_share,
        double known_share = 0.6)
      : image(image_dims), patch(patch_dims), categorical(cat) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const std::size_t cells = cell_count(image), pc = cell_count(patch);
    for (std::size_t i = 0; i < cells; ++i) {
      const bool null = u(rng) < null_share;
      // Categorical cells draw the codes 0, 1 and 2, and continuous cells values from 10 to 15.
      // The draws come from one seeded generator, so changing their number or order changes every
      // value after them.
      ti.push_back(null ? kNaN : cat ? std::floor(u(rng) * 3.0f) : 10.0f + 5.0f * u(rng));
      second.push_back(u(rng) < null_share ? kNaN : -2.0f + 4.0f * u(rng));
    }
    // This comes after the loop because ti and second have to stop growing before anything refers
    // to their storage: a push_back may move it.
    images = {{ti, cat}, {second, false}};
    // Cells not drawn as known keep a NaN value and weight 0. About a tenth of the known ones also
    // get weight 0, so values without any influence occur as well.
    const auto add = [&](std::size_t source, bool term_cat, double scale, auto value) {
      std::vector<float> v(pc, kNaN);
      std::vector<double> w(pc, 0.0);
      for (std::size_t j = 0; j < pc; ++j) {
        if (u(rng) < known_share) {
          v[j] = value();
          w[j] = u(rng) < 0.1 ? 0.0 : 0.1 + u(rng);
        }
      }
      values.push_back(std::move(v));
      weights.push_back(std::move(w));
      // The values and weights stay empty here and are attached after the last call of add, when
      // the lists that own them no longer change.
      terms.push_back({source == 0 ? std::span<const float>(ti) : std::span<const float>(second), {},
                       {}, scale, term_cat});
      sources.push_back(source);
    };
    // Overlap-and-data term (with values outside the image's range and a
    // code the image lacks), the secondary, then two soft codes.
    add(0, cat, cat ? 0.0 : 0.2, [&] { return cat ? std::floor(u(rng) * 4.0f) : 8.0f + 9.0f * u(rng); });
    add(1, false, 0.25, [&] { return -3.0f + 6.0f * u(rng); });
    if (cat) {
      add(0, true, 0.0, [] { return 0.0f; });
      add(0, true, 0.0, [] { return 2.0f; });
    }
    for (std::size_t t = 0; t < terms.size(); ++t) {
      terms[t].values = values[t];
      terms[t].weights = weights[t];
    }
  }
};

// The FFT costs may differ from the direct ones by rounding, and error_bound must cover the
// largest difference over all positions. The shapes include a one-dimensional image and a patch as
// large as the image, which leaves a single position.
TEST(CostFft, AgreesWithTheDirectCostsWithinTheBound) {
  struct Case {
    Dims3 image, patch;
    bool categorical;
    double null_share;
  };
  const Case cases[] = {
      {{23, 17, 1}, {6, 5, 1}, true, 0.05},  {{23, 17, 1}, {6, 5, 1}, false, 0.05},
      {{11, 9, 7}, {4, 3, 3}, true, 0.1},    {{11, 9, 7}, {4, 3, 3}, false, 0.1},
      {{30, 1, 1}, {7, 1, 1}, false, 0.0},   {{8, 8, 8}, {8, 8, 8}, true, 0.0},
  };
  std::uint32_t seed = 11;
  for (const Case& c : cases) {
    const Scene s(c.image, c.patch, c.categorical, ++seed, c.null_share);
    const CostFft fft = CostFft::make(s.images, s.image, s.patch);
    CostScratch scratch;
    const auto fast = fft.costs(s.terms, s.sources, scratch);
    const auto exact = cost_map(s.image, s.patch, s.terms);
    const double bound = fft.error_bound(s.terms, s.sources);
    ASSERT_EQ(fast.size(), exact.size());
    double worst = 0.0;
    for (std::size_t q = 0; q < exact.size(); ++q) worst = std::max(worst, std::abs(fast[q] - exact[q]));
    EXPECT_LE(worst, bound) << dims_text(c.image) << (c.categorical ? " categorical" : " continuous");
    // A bound of zero would claim that the transforms are exact, which rounding does not allow for
    // terms with data.
    EXPECT_GT(bound, 0.0);
    // The scratch serves again with the same result.
    EXPECT_EQ(fft.costs(s.terms, s.sources, scratch), fast);
  }
}

TEST(CostFft, UninformedImagesAndPatchesWithoutData) {
  const Dims3 image{5, 4, 1}, patch{2, 2, 1};
  const std::vector<float> nulls(20, kNaN);
  const CostSource sources[] = {{nulls, true}, {nulls, false}};
  const CostFft fft = CostFft::make(sources, image, patch);
  EXPECT_TRUE(std::get<CategoricalSpectra>(fft.spectra[0]).codes.empty());
  const auto& cont = std::get<ContinuousSpectra>(fft.spectra[1]);
  // With no finite value there is no range to take a middle of, so centre and half_range fall back
  // to 0 and nothing infinite or NaN enters the spectra.
  EXPECT_EQ(cont.centre, 0.0);
  EXPECT_EQ(cont.half_range, 0.0);

  // Every compared cell costs its full weight over uninformed cells, and a
  // code the image lacks makes no kernel.
  const std::vector<float> values{1.0f, kNaN, 0.0f, 3.0f};
  const std::vector<double> weights{0.5, 9.0, 0.25, 1.0};
  const Term terms[] = {{nulls, values, weights, 0.0, true}, {nulls, values, weights, 0.3, false}};
  const std::size_t idx[] = {0, 1};
  CostScratch scratch;
  const auto costs = fft.costs(terms, idx, scratch);
  // The weights of the three valued cells add up to 0.5 + 0.25 + 1 = 1.75, and two terms make 3.5.
  // The 9.0 belongs to the NaN cell and must not count.
  for (double cost : costs) EXPECT_NEAR(cost, 3.5, 1e-12);
  EXPECT_EQ(scratch.kernels.size(), 3u);  // the continuous source's three; no code kernel
  EXPECT_EQ(cost_map(image, patch, terms), std::vector<double>(costs.size(), 3.5));

  // No participating cell: 0 everywhere, nothing transformed.
  const std::vector<double> zero(4, 0.0);
  // The values are present but every weight is zero, so the patch is idle because of its weights
  // alone. The result still has one entry for each of the 4 · 3 positions.
  const Term idle[] = {{nulls, values, zero, 0.0, true}};
  CostScratch fresh;
  EXPECT_EQ(fft.costs(idle, idx, fresh), std::vector<double>(12, 0.0));
  EXPECT_TRUE(fresh.kernels.empty());
  EXPECT_EQ(fft.error_bound({}, {}), 0.0);
}

TEST(CostFft, AbsentOrNonCodeValuesCostTheirWeightEverywhere) {
  const Dims3 image{6, 1, 1}, patch{2, 1, 1};
  const std::vector<float> codes{0, 1, 0, 1, 1, 0};
  const CostSource sources[] = {{codes, true}};
  const CostFft fft = CostFft::make(sources, image, patch);
  const std::size_t idx[] = {0};
  // 7 is no code of the image; 0.5 and -1 are not codes at all and must not
  // match code 0 the way a truncation would.
  for (float odd : {7.0f, 0.5f, -1.0f}) {
    const std::vector<float> values{1.0f, odd};
    const std::vector<double> weights{1.0, 2.0};
    const Term terms[] = {{codes, values, weights, 0.0, true}};
    CostScratch scratch;
    const auto fast = fft.costs(terms, idx, scratch);
    const auto exact = cost_map(image, patch, terms);
    // Weight 1 is due where the first cell is not code 1, and weight 2 is due everywhere for the
    // odd value. At position 1 the image reads 1, 0, so truncating 0.5 to 0 would give 0 there
    // instead of 2.
    EXPECT_EQ(exact, (std::vector<double>{3.0, 2.0, 3.0, 2.0, 2.0}));
    for (std::size_t q = 0; q < exact.size(); ++q) EXPECT_NEAR(fast[q], exact[q], 1e-12) << odd;
    // The one kernel belongs to code 1. The odd value adds its weight to the costs without needing
    // a transform.
    EXPECT_EQ(scratch.kernels.size(), 1u) << odd;
  }
}

TEST(CostFft, KernelCount) {
  const std::vector<float> img(4, 0.0f);
  const std::vector<float> a{0.0f, 2.0f, 2.0f, kNaN}, b{2.0f, 1.0f, 5.0f, 4.0f};
  // With wb only cells 1 and 2 take part, so cat_b contributes the codes 1 and 5, while its 2 and
  // 4 have weight 0 and need no kernel. In cat_a the repeated 2 counts once and the NaN not at
  // all.
  const std::vector<double> w{1.0, 1.0, 1.0, 1.0}, wb{0.0, 1.0, 1.0, 0.0};
  const Term cat_a{img, a, w, 0.0, true}, cat_b{img, b, wb, 0.0, true};
  // Despite its name, idle still has the value 2 in the two cells that wb weights, so as a
  // continuous term it needs its three kernels.
  const Term cont{img, a, w, 1.0, false}, idle{img, a, wb, 1.0, false};
  struct Case {
    std::vector<Term> terms;
    std::vector<std::size_t> sources;
    std::size_t expected;
  };
  const Case cases[] = {
      {{cat_a}, {0}, 2},                      // codes 0 and 2
      {{cat_a, cat_b}, {0, 0}, 4},            // 0, 2, then 1 and 5
      {{cat_a, cont, cont}, {0, 1, 1}, 5},    // one continuous source counts 3 once
      {{cat_a, cont}, {0}, 2},                // pairs stop at the shorter list
      {{idle}, {1}, 3},
      {{}, {0}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(n_kernels(c.terms, c.sources), c.expected);
}

TEST(CostMethod, ChoosesFftOnlyWhenCheaperAndWithinMemory) {
  // The direct effort is D = positions · compared cells. The rows vary what the Case lists, while
  // positions, kernels and codes stay as set here. The 961 positions are those of a 10 × 10 patch
  // in a 40 × 40 image.
  MethodEstimate base;
  base.positions = 961;
  base.padded = 2500;
  base.kernels = 3;
  base.threads = 4;
  base.layers = 1;
  base.codes = 3;
  // F = 4 · 2500 · 0.5 · log2(2500) ≈ 56439 lies between D = 961 · 58 and 961 · 59.
  struct Case {
    std::uint64_t compared, layers, padded, threads;
    CostMethod method;
  };
  // Rows 58 and 59 sit on either side of the break-even point: 961 · 58 = 55738 is below F and 961
  // · 59 = 56699 is above it. With no compared cell the direct way costs nothing. In the memory
  // rows, 16 threads need 1.2 · 10^9 bytes against a limit of about 1.07 · 10^9, and the
  // overflowing products must not wrap round to a small estimate.
  const Case cases[] = {
      {100, 1, 2500, 4, CostMethod::Fft},
      {59, 1, 2500, 4, CostMethod::Fft},
      {58, 1, 2500, 4, CostMethod::Direct},
      {59, 2, 2500, 4, CostMethod::Direct},  // α = 20 with more than one layer
      {0, 1, 2500, 4, CostMethod::Direct},
      // 10^6 · (48 + T · 72) bytes: above 2^30 with 16 threads, not with 1.
      {std::uint64_t{1} << 40, 1, 1'000'000, 16, CostMethod::Direct},
      {std::uint64_t{1} << 40, 1, 1'000'000, 1, CostMethod::Fft},
      {std::uint64_t{1} << 62, 1, std::uint64_t{1} << 60, 1, CostMethod::Direct},  // overflows
  };
  for (const Case& c : cases) {
    MethodEstimate e = base;
    e.compared = c.compared;
    e.layers = c.layers;
    e.padded = c.padded;
    e.threads = c.threads;
    EXPECT_EQ(choose_method(e), c.method) << c.compared << " " << c.layers << " " << c.padded;
  }
}

// The costs the patch choice sees, with the valid positions of the scene.
struct Costing {
  std::vector<bool> valid;
  CostContext context;
  Costing(const Scene& s, std::size_t n_best) {
    valid = valid_positions(s.ti, s.image, s.patch);
    context = {s.image, s.patch, s.images, s.categorical ? 3u : 0u, &valid, n_best};
  }
};

TEST(QuiltingCosts, ExactForEveryPositionThatCanBeChosen) {
  for (const bool categorical : {true, false}) {
    const Scene s({40, 40, 1}, {10, 10, 1}, categorical, 5, 0.002, 0.9);
    for (const std::size_t n_best : {1u, 10u}) {
      const Costing c(s, n_best);
      // This checks that the scene is large and dense enough for the FFT path. On the direct path
      // the infinities expected below would not appear.
      ASSERT_EQ(cost_method(c.context, s.terms, s.sources), CostMethod::Fft);
      LazyCostFft fft;
      CostScratch scratch;
      const auto costs = quilting_costs(c.context, fft, s.terms, s.sources, scratch);
      // The engine is built on first need, so a non-null pointer confirms that the FFT was really
      // used.
      ASSERT_NE(fft.built(), nullptr);
      const auto exact = cost_map(s.image, s.patch, s.terms);
      // Every finite cost is the exact one, bit for bit; invalid positions never are.
      std::vector<double> ranked;
      for (std::size_t q = 0; q < costs.size(); ++q) {
        if (!c.valid[q]) {
          EXPECT_EQ(costs[q], kInf);
        } else {
          // Only the exact costs of valid positions are ranked, since invalid ones must not push
          // the n_best-th cost down.
          ranked.push_back(exact[q]);
        }
        if (costs[q] != kInf) {
          EXPECT_EQ(costs[q], exact[q]);
        }
      }
      ASSERT_GT(ranked.size(), n_best);
      std::ranges::sort(ranked);
      // Every valid position as cheap as the n_best-th exact cost was re-costed.
      std::size_t kept = 0;
      for (std::size_t q = 0; q < costs.size(); ++q) {
        // The comparison includes equality, so all positions tied with the n_best-th cost count
        // too. That is why kept may exceed n_best, and why leaving out one of several ties would
        // fail here.
        if (c.valid[q] && exact[q] <= ranked[n_best - 1]) {
          EXPECT_EQ(costs[q], exact[q]);
          ++kept;
        }
      }
      EXPECT_GE(kept, n_best);
      // Ties included, the cheapest positions carry finite exact costs: far
      // more positions are left out than kept.
      EXPECT_GT(std::ranges::count(costs, kInf), static_cast<long>(costs.size() / 2));
    }
  }
}

// The direct path returns the plain cost map: positions over a null keep a finite cost, and n_best
// has no effect. A caller therefore has to consult the valid positions and cannot rely on infinity
// to exclude them.
TEST(QuiltingCosts, DirectMethodWhenItIsCheaper) {
  const Scene s({12, 10, 1}, {3, 3, 1}, true, 9, 0.05, 0.3);
  const Costing c(s, 5);
  ASSERT_EQ(cost_method(c.context, s.terms, s.sources), CostMethod::Direct);
  LazyCostFft fft;
  CostScratch scratch;
  EXPECT_EQ(quilting_costs(c.context, fft, s.terms, s.sources, scratch),
            cost_map(s.image, s.patch, s.terms));
  // No transform of the images is paid for when the direct method is chosen.
  EXPECT_EQ(fft.built(), nullptr);
}

TEST(QuiltingCosts, IndependentOfTheThreadCount) {
  const Scene s({40, 40, 1}, {10, 10, 1}, false, 21, 0.01, 0.9);
  const Scene s3({13, 11, 9}, {5, 4, 3}, true, 22, 0.02);
  // Each run starts with a new lazy engine and new scratch. CostFft is also called directly, so
  // the transforms are exercised whichever method quilting_costs picks for the scene. The braces
  // fix the evaluation order, so the shared scratch is used by one call after the other.
  const auto run = [](const Scene& scene) {
    const Costing c(scene, 4);
    LazyCostFft fft;
    CostScratch scratch;
    const CostFft engine = CostFft::make(scene.images, scene.image, scene.patch);
    return std::tuple{quilting_costs(c.context, fft, scene.terms, scene.sources, scratch),
                      engine.costs(scene.terms, scene.sources, scratch),
                      cost_map(scene.image, scene.patch, scene.terms)};
  };
  for (const Scene* scene : {&s, &s3}) {
    const auto many = run(*scene);
    // The limit starts only after the first run has finished and lasts until the end of this loop
    // pass. The results are compared without tolerance, so the order of the floating-point sums
    // may not depend on how the work is split.
    parallel::ThreadLimit one(1);
    EXPECT_EQ(run(*scene), many);
  }
}

TEST(LazyCostFft, BuildsOnceForConcurrentCallers) {
  const Scene s({9, 9, 1}, {3, 3, 1}, true, 4, 0.0);
  LazyCostFft lazy;
  EXPECT_EQ(lazy.built(), nullptr);
  std::vector<const CostFft*> seen(6, nullptr);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot of seen, which was sized beforehand, so no lock is
  // needed. The index is captured by value because the loop changes it while the threads run.
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = &lazy.get(s.images, s.image, s.patch); });
  }
  // All threads must be joined before seen is read. One common address then shows that the
  // concurrent calls shared a single engine.
  for (auto& t : threads) t.join();
  for (const CostFft* p : seen) EXPECT_EQ(p, lazy.built());
  LazyCostFft moved = std::move(lazy);
  // The engine keeps its address when its holder is moved, so references handed out by get earlier
  // stay usable as long as the new holder lives.
  EXPECT_EQ(moved.built(), seen[0]);
  EXPECT_EQ(moved.built()->image_dims, s.image);
}

}  // namespace
}  // namespace gralven::simulation::quilting
