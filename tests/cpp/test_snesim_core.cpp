// Multiple-point simulation core: training-image classes and unification,
// parameters and templates, search trees counted by hand, template classes,
// the tree-size estimate against the budget and the tree cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gralven/estimation/lva.h"
#include "gralven/simulation/snesim.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/json.h"
#include "gralven/util/parallel.h"

namespace gralven::simulation::snesim {
namespace {

constexpr std::uint8_t N = kNoCode;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A categorical image as TrainingImage::categorical makes it.
TrainingImage categorical(std::array<std::uint64_t, 3> dims, std::vector<std::uint8_t> codes) {
  // The codes need at least one informed cell, since the proportions are divided by the number of
  // informed cells.
  TrainingImage image;
  std::uint8_t largest = 0;
  for (std::uint32_t i = 0; i < codes.size(); ++i)
    if (codes[i] != N) {
      image.positions.push_back(i);
      largest = std::max(largest, codes[i]);
    }
  // The size follows the largest code, so a code skipped in between keeps a slot with proportion
  // 0: codes 0, 2, 2 give 1/3, 0, 2/3.
  image.proportions.assign(largest + 1u, 0.0);
  for (std::uint32_t p : image.positions) image.proportions[codes[p]] += 1.0;
  for (double& p : image.proportions) p /= static_cast<double>(image.positions.size());
  // The codes are moved last because the loops above still read them.
  image.cells = std::move(codes);
  image.dims = dims;
  return image;
}

// NaN marks a hole: it gets no position and does not touch the range. The range starts at +inf and
// -inf so that the first informed value sets both ends.
TrainingImage continuous(std::array<std::uint64_t, 3> dims, std::vector<float> values) {
  TrainingImage image;
  image.min = kInf;
  image.max = -kInf;
  for (std::uint32_t i = 0; i < values.size(); ++i)
    if (!std::isnan(values[i])) {
      image.positions.push_back(i);
      image.min = std::min(image.min, static_cast<double>(values[i]));
      image.max = std::max(image.max, static_cast<double>(values[i]));
    }
  image.cells = std::move(values);
  image.dims = dims;
  return image;
}

SnesimParams params(std::size_t template_size = 4, std::size_t n_levels = 0) {
  SnesimParams p;
  p.template_size = template_size;
  p.n_levels = n_levels;
  // One replicate is enough here, so tiny images can be counted by hand without lookups being cut
  // short.
  p.min_replicates = 1;
  p.servo = 0.5;
  return p;
}

Lattice lattice(std::uint64_t nx, std::uint64_t ny, std::uint64_t nz) {
  core::Geometry g;
  g.count = {nx, ny, nz};
  return Lattice(g);
}

std::string message(const SimError& e) { return e.message(); }

// ---- training images ---------------------------------------------------------------

TEST(SnesimCore, ClassesCutContinuousValuesAboveEachCutoffIntoTheClassAbove) {
  const TrainingImage image = continuous({6, 1, 1}, {0.5f, 1.0f, 1.5f, NAN, 2.0f, 7.0f});
  const std::vector<double> cutoffs{1.0, 2.0};
  auto cut = TrainingImage::classes(image, cutoffs);
  ASSERT_TRUE(cut);
  // A value equal to a cutoff goes to the class above it: 1.0 becomes class 1 and 2.0 becomes
  // class 2. The hole stays a hole.
  EXPECT_EQ(*cut->codes(), (TrainingCodes{0, 1, 1, N, 2, 2}));
  EXPECT_EQ(cut->positions, image.positions);
  // The proportions are taken over the 5 informed cells: 1, 2 and 2 of them.
  EXPECT_EQ(cut->proportions, (std::vector<double>{0.2, 0.4, 0.4}));
  EXPECT_EQ(cut->min, 0.0);
  EXPECT_EQ(cut->max, 0.0);
  // No cutoffs: one class; classes nobody reaches still get a proportion.
  auto one = TrainingImage::classes(image, {});
  ASSERT_TRUE(one);
  EXPECT_EQ(*one->codes(), (TrainingCodes{0, 0, 0, N, 0, 0}));
  const std::vector<double> high{100.0, 200.0};
  EXPECT_EQ(TrainingImage::classes(image, high)->proportions, (std::vector<double>{1.0, 0.0, 0.0}));
}

TEST(SnesimCore, ClassesRefuseCategoricalImagesAndMoreThan255Classes) {
  const TrainingImage image = continuous({3, 1, 1}, {1.0f, 2.0f, 3.0f});
  // 255 cutoffs would make 256 classes, which use up the values of a byte and leave none for the
  // hole code. Dropping one cutoff gives 255 classes, the most that fit.
  std::vector<double> cutoffs(255);
  for (std::size_t i = 0; i < cutoffs.size(); ++i) cutoffs[i] = static_cast<double>(i);
  EXPECT_EQ(message(TrainingImage::classes(image, cutoffs).error()),
            "invalid parameters: 255 cutoffs make more than 255 classes");
  cutoffs.pop_back();
  EXPECT_EQ(TrainingImage::classes(image, cutoffs)->proportions.size(), 255u);
  EXPECT_EQ(message(TrainingImage::classes(categorical({1, 1, 1}, {0}), {}).error()),
            "invalid parameters: only a continuous training image is cut into classes");
}

TEST(SnesimCore, UnifyPadsProportionsSharesTheRangeAndChangesNothingOnFailure) {
  std::vector<TrainingImage> cats{categorical({3, 1, 1}, {0, 2, 2}),
                                  categorical({5, 1, 1}, {0, 1, 2, 3, 4})};
  ASSERT_TRUE(training_image::unify(cats));
  // The second image has codes 0 to 4, so the first is padded with zeros from 3 to 5 entries. Its
  // own proportions do not change.
  EXPECT_EQ(cats[0].proportions, (std::vector<double>{1.0 / 3, 0.0, 2.0 / 3, 0.0, 0.0}));
  EXPECT_EQ(cats[1].proportions.size(), 5u);

  std::vector<TrainingImage> values{continuous({2, 1, 1}, {0.0f, 2.0f}),
                                    continuous({2, 1, 1}, {1.0f, 5.0f})};
  ASSERT_TRUE(training_image::unify(values));
  for (const auto& image : values) {
    EXPECT_EQ(image.min, 0.0);
    EXPECT_EQ(image.max, 5.0);
  }

  // Image 1 has five codes and would pad image 0 to 5 entries. Image 0 still has 3 after the
  // error, so the kinds are compared before anything is written.
  std::vector<TrainingImage> mixed{categorical({3, 1, 1}, {0, 1, 2}),
                                   categorical({2, 1, 1}, {0, 4}),
                                   continuous({1, 1, 1}, {1.0f})};
  EXPECT_EQ(message(training_image::unify(mixed).error()),
            "invalid parameters: training images 0 and 2 differ in kind; give all categorical "
            "or all continuous images");
  EXPECT_EQ(mixed[0].proportions.size(), 3u);
  EXPECT_EQ(message(training_image::unify(std::span<TrainingImage>()).error()),
            "invalid parameters: give at least one training image");
}

// ---- search trees ------------------------------------------------------------------

TEST(SnesimCore, TreeOfThreeCellsHoldsEveryPathInCreationOrder) {
  // Codes 0, 1, 0; template (1, 0, 0), (2, 0, 0). Position 0 reads (1, 0),
  // position 1 reads (0), position 2 nothing.
  const std::vector<GridOffset> offsets{{1, 0, 0}, {2, 0, 0}};
  const SearchTree t = SearchTree::build(std::vector<std::uint8_t>{0, 1, 0}, {3, 1, 1}, 2, offsets);
  ASSERT_EQ(t.nodes(), 4u);
  // Root counts, then node 1 = path (1), node 2 = path (1, 0), node 3 = path (0).
  EXPECT_EQ(t.counts, (std::vector<std::uint32_t>{2, 1, 1, 0, 1, 0, 0, 1}));
  // Two child slots per node, indexed by the code read next: from the root, code 0 leads to node 3
  // and code 1 to node 1. The root is nobody's child, so 0 can stand for "no child".
  EXPECT_EQ(t.children, (std::vector<std::uint32_t>{3, 1, 2, 0, 0, 0, 0, 0}));
  // The sums of the node counts at each depth. Depth 1 adds nodes 1 and 3, (1, 0) + (0, 1) = (1,
  // 1).
  EXPECT_EQ(t.depth_counts, (std::vector<std::uint32_t>{2, 1, 1, 1, 1, 0}));
}

TEST(SnesimCore, TreeCountsReplicatesOfATwoDimensionalImage) {
  // 3 × 3 with a hole; template: east, then north of the centre.
  //   y=2: 1 0 1
  //   y=1: 0 N 0
  //   y=0: 1 0 1
  // (0,0) reads (0, 0); (1,0) reads (1) then the hole; (0,2) and (1,2) read
  // east only (north is outside); the rest have no informed east neighbour.
  const std::vector<std::uint8_t> codes{1, 0, 1, 0, N, 0, 1, 0, 1};
  const std::vector<GridOffset> offsets{{1, 0, 0}, {0, 1, 0}};
  const SearchTree t = SearchTree::build(codes, {3, 3, 1}, 2, offsets);
  const auto row = [&](std::size_t d) {
    auto r = t.depth_row(d);
    return std::vector<std::uint32_t>(r.begin(), r.end());
  };
  // The hole is not counted as a centre: the eight informed cells are four of each code.
  EXPECT_EQ(row(0), (std::vector<std::uint32_t>{4, 4}));
  EXPECT_EQ(row(1), (std::vector<std::uint32_t>{2, 2}));
  EXPECT_EQ(row(2), (std::vector<std::uint32_t>{0, 1}));

  TreeScratch scratch;
  const auto counts = [](const TreeMatches& m, std::size_t i) {
    auto c = m.counts(i);
    return std::vector<std::uint32_t>(c.begin(), c.end());
  };
  const std::vector<std::uint8_t> zeros{0, 0};
  auto m = t.lookup(zeros, 1, scratch);
  // Entry 0 is the root, entry 1 the path (0) and entry 2 the path (0, 0), so a full match of two
  // cells has three entries.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(counts(m, 1), (std::vector<std::uint32_t>{0, 2}));  // (0,0) and (0,2)
  EXPECT_EQ(counts(m, 2), (std::vector<std::uint32_t>{0, 1}));  // (0,0) alone
  // One replicate of the full event is too few when two are asked for; two
  // of the first cell are too few when three are.
  EXPECT_EQ(t.lookup(zeros, 2, scratch).size(), 2u);
  EXPECT_EQ(t.lookup(zeros, 3, scratch).size(), 1u);
}

struct LookupCase {
  const char* name;
  std::vector<std::uint8_t> event;
  std::uint32_t min_replicates;
  // The depths refer to the template, not to the number of matched cells, so an uninformed cell
  // leaves a gap in the list.
  std::vector<std::size_t> depths;
  std::vector<std::uint32_t> last_counts;  // the counts of the deepest accepted depth
};

// The positions read: 0 sees (1, 1), 1 sees (1, 0), 2 sees (0) and then the edge, 3 sees nothing.
// In the last case path (0) is found at position 2 but nothing continues it with 1, so depth 1
// stays the deepest.
TEST(SnesimCore, LookupAcceptsDepthsUntilTheFirstThatFallsShort) {
  // 4 × 1 × 1 image 0 1 1 0 with template (1,0,0), (2,0,0).
  const std::vector<GridOffset> offsets{{1, 0, 0}, {2, 0, 0}};
  const SearchTree t =
      SearchTree::build(std::vector<std::uint8_t>{0, 1, 1, 0}, {4, 1, 1}, 2, offsets);
  // When five replicates are asked of an image with four cells, depth 0 is still returned. A
  // lookup therefore has at least one entry, and reading the last one below is valid.
  const std::vector<LookupCase> cases{
      {"empty", {}, 1, {0}, {2, 2}},
      {"only uninformed", {N, N}, 1, {0}, {2, 2}},
      {"unknown first then known", {N, 0}, 1, {0, 2}, {0, 1}},  // paths (v, 0): position 1
      {"full event", {1, 1}, 1, {0, 1, 2}, {1, 0}},
      {"trailing uninformed ignored", {1, N}, 1, {0, 1}, {1, 1}},
      {"too many replicates asked", {1, 1}, 5, {0}, {2, 2}},
      {"no position continues the path", {0, 1}, 1, {0, 1}, {0, 1}},
  };
  TreeScratch scratch;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = t.lookup(c.event, c.min_replicates, scratch);
    std::vector<std::size_t> depths;
    for (std::size_t i = 0; i < m.size(); ++i) depths.push_back(m.depth(i));
    EXPECT_EQ(depths, c.depths);
    auto last = m.counts(m.size() - 1);
    EXPECT_EQ(std::vector<std::uint32_t>(last.begin(), last.end()), c.last_counts);
  }
  // A code absent from the image (k padded to 3) matches nothing.
  const SearchTree padded =
      SearchTree::build(std::vector<std::uint8_t>{0, 1, 1, 0}, {4, 1, 1}, 3, offsets);
  // Code 2 has a slot but no cell, so the path ends at the root and depth 0 alone is left.
  EXPECT_EQ(padded.lookup(std::vector<std::uint8_t>{2, 1}, 1, scratch).size(), 1u);
}

TEST(SnesimCore, TreeOfOneCodeCountsTheLastColumnOnlyAtDepthZero) {
  const std::vector<GridOffset> offsets{{1, 0, 0}};
  const SearchTree t =
      SearchTree::build(std::vector<std::uint8_t>{0, 0, 0, 0, N, 0}, {3, 2, 1}, 1, offsets);
  // Five of the six cells are informed. In the first row two cells have an informed east
  // neighbour; in the second, one looks at the hole and the other at the edge, so depth 1 counts
  // 2.
  EXPECT_EQ(t.counts[0], 5u);
  EXPECT_EQ(t.depth_counts, (std::vector<std::uint32_t>{5, 2}));
}

// ---- parameters and templates -----------------------------------------------------------

TEST(SnesimCore, TemplatesKeepNearCellsAndSpreadTheRestPerLevel) {
  auto t = templates({100, 100, 1}, 4, 1);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size(), 2u);
  // Level 0 takes the four nearest cells, with equal distances in ascending order of the offset.
  // The centre is not part of the template.
  EXPECT_EQ((*t)[0], (TemplateOffsets{{-1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {1, 0, 0}}));
  // At level 1 half of the template stays next to the centre and the other half is the nearest
  // offsets times 2, so the template keeps its size while its reach grows.
  EXPECT_EQ((*t)[1], (TemplateOffsets{{-1, 0, 0}, {0, -1, 0}, {-2, 0, 0}, {0, -2, 0}}));
  // A scaled offset equal to a near one is not taken twice: with 20 cells,
  // (−2, 0, 0) is near and also (−1, 0, 0) scaled.
  auto wide = templates({100, 100, 1}, 20, 1);
  ASSERT_TRUE(wide);
  ASSERT_EQ((*wide)[1].size(), 20u);
  // Sorting a copy brings duplicates together. unique then returns an empty tail exactly when
  // there were none.
  std::vector<GridOffset> distinct = (*wide)[1];
  std::ranges::sort(distinct);
  EXPECT_EQ(std::ranges::unique(distinct).begin(), distinct.end());
  EXPECT_EQ(std::ranges::count((*wide)[1], GridOffset{-2, 0, 0}), 1);
  // A scaled offset must stay strictly inside the image along every axis.
  auto narrow = templates({3, 100, 1}, 4, 2);
  ASSERT_TRUE(narrow);
  for (const GridOffset& o : (*narrow)[2]) EXPECT_LT(std::abs(o[0]), 3);
  auto single = templates({1, 1, 1}, 40, 3);
  ASSERT_TRUE(single);
  // One cell has no neighbour, so each of the four levels gets an empty template although 40
  // offsets were asked for. This is not an error.
  ASSERT_EQ(single->size(), 4u);
  for (const auto& level : *single) EXPECT_TRUE(level.empty());
}

struct ParamCase {
  const char* name;
  void (*edit)(SnesimParams&);
  const char* error;  // nullptr: accepted
};

TEST(SnesimCore, ZonedValidatesEveryParameterInOrder) {
  const std::vector<ParamCase> cases{
      {"template_size 0", [](SnesimParams& p) { p.template_size = 0; },
       "template_size must be at least 1"},
      {"n_levels 16", [](SnesimParams& p) { p.n_levels = 16; }, nullptr},
      {"n_levels 17", [](SnesimParams& p) { p.n_levels = 17; }, "n_levels is 17; at most 16"},
      {"min_replicates 0", [](SnesimParams& p) { p.min_replicates = 0; },
       "min_replicates must be at least 1"},
      {"servo 1", [](SnesimParams& p) { p.servo = 1.0; }, "servo is 1; it must be in [0, 1)"},
      {"servo NaN", [](SnesimParams& p) { p.servo = kNaN; }, "servo is NaN; it must be in [0, 1)"},
      {"angle_step 0", [](SnesimParams& p) { p.angle_step = 0.0; },
       "angle_step is 0; it must be a finite number of degrees above 0"},
      {"angle_step -10", [](SnesimParams& p) { p.angle_step = -10.0; },
       "angle_step is -10; it must be a finite number of degrees above 0"},
      {"angle_step inf", [](SnesimParams& p) { p.angle_step = kInf; },
       "angle_step is inf; it must be a finite number of degrees above 0"},
      {"angle_step NaN", [](SnesimParams& p) { p.angle_step = kNaN; },
       "angle_step is NaN; it must be a finite number of degrees above 0"},
      {"angle_step tiny", [](SnesimParams& p) { p.angle_step = 1e-300; }, nullptr},
      {"angle_step before template_size",
       [](SnesimParams& p) {
         // Two parameters are wrong at once, and the message shows which check comes first.
         p.angle_step = 0.0;
         p.template_size = 0;
       },
       "angle_step is 0; it must be a finite number of degrees above 0"},
      {"proportions within 1e-6",
       [](SnesimParams& p) { p.target_proportions = {{0.2, 0.3, 0.5000005}}; }, nullptr},
      {"proportions sum", [](SnesimParams& p) { p.target_proportions = {{0.2, 0.3, 0.6}}; },
       "target proportions sum to 1.1; they must sum to 1"},
      {"proportion outside", [](SnesimParams& p) { p.target_proportions = {{1.2, -0.2, 0.0}}; },
       "target proportion 1.2 is outside [0, 1]"},
      {"proportion count", [](SnesimParams& p) { p.target_proportions = {{0.5, 0.5}}; },
       "give 3 target proportions, one per category of the training image, got 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SnesimParams p = params();
    c.edit(p);
    // The image has three categories, which is what the proportion cases are written against. Its
    // codes are otherwise irrelevant.
    auto made = Snesim::zoned({categorical({4, 1, 1}, {0, 1, 2, 2})}, p);
    if (c.error) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().message(), std::string("invalid parameters: ") + c.error);
    } else {
      // The streamed text is evaluated when the check fails and not otherwise, so error() is not
      // called on a success.
      EXPECT_TRUE(made) << made.error().message();
    }
  }
}

TEST(SnesimCore, TheServoIsOnlyOnWithTargetsAndAPositiveStrength) {
  SnesimParams p = params();
  p.target_proportions = {{0.5, 0.5}};
  auto on = Snesim::zoned({categorical({2, 1, 1}, {0, 1})}, p);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->targets, p.target_proportions);
  // A servo of 0.5 gives a gain of 1, the value of servo / (1 - servo) there. That ratio has no
  // value at a servo of 1, which the accepted range leaves out.
  EXPECT_EQ(on->servo_gain, 1.0);
  // Template classes are made by prepare, not on construction.
  EXPECT_EQ(on->n_classes(), 0u);
  p.servo = 0.0;
  auto off = Snesim::zoned({categorical({2, 1, 1}, {0, 1})}, p);
  ASSERT_TRUE(off);
  // With a strength of 0 the targets are dropped altogether, so their presence alone tells whether
  // the servo is on.
  EXPECT_FALSE(off->targets);
}

TEST(SnesimCore, ContinuousImagesAreCutIntoClassesWithPools) {
  // Two images; cutoffs (2.0): image 0 holds 1, 3; image 1 holds 2, 0.5.
  std::vector<TrainingImage> images{continuous({2, 1, 1}, {1.0f, 3.0f}),
                                    continuous({3, 1, 1}, {2.0f, NAN, 0.5f})};
  SnesimParams p = params();
  p.cutoffs = {{2.0}};
  auto made = Snesim::zoned(std::move(images), p);
  ASSERT_TRUE(made);
  // One pool for each of the two images and a last one that joins them.
  ASSERT_EQ(made->pools.size(), 3u);
  EXPECT_EQ(made->pools[0], (Pool{{{0, 0}}, {{0, 1}}}));
  // A pool lists, class by class, pairs of image and cell. In image 1 the 0.5 at cell 2 is class
  // 0, and the 2.0 at cell 0 lies on the cutoff and so is class 1.
  EXPECT_EQ(made->pools[1], (Pool{{{1, 2}}, {{1, 0}}}));
  EXPECT_EQ(made->pools[2], (Pool{{{0, 0}, {1, 2}}, {{0, 1}, {1, 0}}}));
  EXPECT_EQ(*made->images[1].codes(), (TrainingCodes{1, N, 0}));
  // The continuous values are kept beside the class images, because the pools point to cells of
  // them.
  ASSERT_TRUE(made->value_images);
  EXPECT_EQ((*made->value_images)[1].min, 0.5);
  EXPECT_EQ((*made->value_images)[0].max, 3.0);
  EXPECT_EQ(made->n_codes(), 2u);
}

TEST(SnesimCore, CutoffsAreCheckedThenEveryClassMustHoldAValue) {
  const std::vector<std::pair<std::vector<double>, std::string>> cases{
      {{2.0, 1.0}, "cutoffs [2.0, 1.0] must be finite and strictly ascending"},
      {{1.0, kNaN}, "cutoffs [1.0, NaN] must be finite and strictly ascending"},
      {{1.0, 1.0}, "cutoffs [1.0, 1.0] must be finite and strictly ascending"},
      {{50.0}, "class 1 of cutoffs [50.0] holds no value of the training images"},
      {{-1.0}, "class 0 of cutoffs [-1.0] holds no value of the training images"},
  };
  // The first three lists fail on their own form, before the images matter. The values are 1 to 3,
  // so a cutoff of 50 leaves the upper class empty and one of -1 the lower class.
  for (const auto& [cutoffs, error] : cases) {
    SCOPED_TRACE(error);
    SnesimParams p = params();
    p.cutoffs = cutoffs;
    auto made = Snesim::zoned({continuous({3, 1, 1}, {1.0f, 2.0f, 3.0f})}, p);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "invalid parameters: " + error);
  }
}

TEST(SnesimCore, DefaultCutoffsAreTheQuartilesAboveTheMinimum) {
  // 30 % zeros, the rest 1 .. 14: the lower quartile (at 4.75 of 19) is 0
  // and is dropped; the median (9.5) is 4.5, the upper quartile (14.25) 9.25.
  std::vector<float> values(20, 0.0f);
  for (int i = 6; i < 20; ++i) values[i] = static_cast<float>(i - 5);
  const TrainingImage skewed = continuous({20, 1, 1}, values);
  EXPECT_EQ(quartiles(std::span(&skewed, 1)), (std::vector<double>{4.5, 9.25}));
  // In a constant image the quartiles equal the minimum, so none is kept. The result is one class
  // and not an error.
  const TrainingImage flat = continuous({3, 1, 1}, {2.0f, 2.0f, 2.0f});
  EXPECT_TRUE(quartiles(std::span(&flat, 1)).empty());
  SnesimParams p = params();
  auto made = Snesim::zoned({flat}, p);
  ASSERT_TRUE(made);
  // The cutoffs in use are stored in the parameters, here as an empty list, which differs from
  // leaving them unset.
  EXPECT_EQ(made->params.cutoffs, std::vector<double>{});
  EXPECT_EQ(made->n_codes(), 1u);
}

TEST(SnesimCore, ParametersReadBackFromTheFlattenedState) {
  SnesimParams p = params(40, 3);
  p.min_replicates = 10;
  p.target_proportions = {{0.25, 0.75}};
  p.cutoffs = {{1.0, 2.5}};
  util::json::Writer w;
  // write_fields adds members to an object that is already open, so the caller opens and closes it
  // and may put its own fields in, such as "type". read_fields has to skip those it does not know.
  w.begin_object().field("type", "SNESIM");
  write_fields(w, p);
  w.end_object();
  EXPECT_EQ(w.text(),
            R"({"type":"SNESIM","template_size":40,"n_levels":3,"min_replicates":10,)"
            R"("target_proportions":[0.25,0.75],"servo":0.5,"angle_step":10.0,"cutoffs":[1.0,2.5]})");
  auto back = read_fields(*util::json::parse(w.text()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);

  // The missing field named is the first one absent in the order of writing. The last two are out
  // of range: a negative size, and 2^32, one above the largest 32-bit value; their wording is left
  // open.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"template_size":4,"n_levels":0,"min_replicates":1})", "missing field `servo`"},
      {R"({"n_levels":0,"min_replicates":1})", "missing field `template_size`"},
      {R"({"template_size":-4,"n_levels":0,"min_replicates":1,"servo":0})", ""},
      {R"({"template_size":4,"n_levels":0,"min_replicates":4294967296,"servo":0})", ""},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto r = read_fields(*util::json::parse(text));
    ASSERT_FALSE(r);
    if (!error.empty()) {
      EXPECT_EQ(r.error().message(), error);
    }
  }
  // An unknown field is ignored, and a missing angle_step falls back to 10 degrees. The other two
  // optional fields stay unset.
  auto defaults = read_fields(
      *util::json::parse(R"({"template_size":4,"n_levels":0,"min_replicates":1,"servo":0,"x":1})"));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->angle_step, 10.0);
  EXPECT_FALSE(defaults->target_proportions);
  EXPECT_FALSE(defaults->cutoffs);
}

// ---- template classes ----------------------------------------------------------------

TEST(SnesimCore, ClassesFollowZonesInOrderOfFirstAppearance) {
  auto sim = Snesim::zoned({categorical({2, 1, 1}, {0, 1}), categorical({2, 1, 1}, {1, 0})}, params());
  ASSERT_TRUE(sim);
  const Lattice targets = lattice(3, 1, 1);
  auto none = sim->classes(targets, std::nullopt, nullptr);
  ASSERT_TRUE(none);
  // Without zones or anisotropy the nodes share one class that uses training image 0 and the
  // identity matrix.
  EXPECT_EQ(none->node_class, (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_EQ(none->zones, (std::vector<std::size_t>{0}));
  EXPECT_EQ(none->matrices, (std::vector<Matrix3>{{1, 0, 0, 0, 1, 0, 0, 0, 1}}));

  const std::vector<std::size_t> zones{1, 0, 1};
  auto zoned = sim->classes(targets, std::span<const std::size_t>(zones), nullptr);
  ASSERT_TRUE(zoned);
  // Zone 1 appears first and becomes class 0, zone 0 becomes class 1. node_class therefore indexes
  // the zones list, and a class number is not a zone number.
  EXPECT_EQ(zoned->node_class, (std::vector<std::uint32_t>{0, 1, 0}));
  EXPECT_EQ(zoned->zones, (std::vector<std::size_t>{1, 0}));

  const std::vector<std::size_t> too_high{0, 2, 0};
  EXPECT_EQ(message(sim->classes(targets, std::span<const std::size_t>(too_high), nullptr).error()),
            "invalid parameters: zone 2 has no training image; there are 2 (zones 0 to 1)");
  const std::vector<std::size_t> short_zones{0, 1};
  EXPECT_EQ(
      message(sim->classes(targets, std::span<const std::size_t>(short_zones), nullptr).error()),
      "invalid parameters: give one zone per target, 3, got 2");
}

estimation::LocalAnisotropy field(std::vector<estimation::Angles3> angles,
                                  std::vector<double> scales = {},
                                  std::vector<estimation::Ratios> ratios = {}) {
  // The points may coincide because the classes pair entries with targets by index. This size and
  // that of the ratios have to be taken before the angles are moved away.
  std::vector<estimation::Point> coords(angles.size(), estimation::Point{0, 0, 0});
  if (ratios.empty()) ratios.assign(angles.size(), {1.0, 1.0});
  auto f = estimation::LocalAnisotropy::make(coords, std::move(angles), std::move(ratios));
  if (scales.empty()) return *f;
  return *std::move(*f).with_scales(std::move(scales));
}

TEST(SnesimCore, LocalAnisotropyIsRoundedToTheAngleStepBeforeNodesShareAClass) {
  auto sim = Snesim::zoned({categorical({2, 1, 1}, {0, 1})}, params());
  ASSERT_TRUE(sim);
  struct Case {
    const char* name;
    std::vector<estimation::Angles3> angles;
    std::vector<double> scales;
    std::uint64_t nz;
    std::vector<std::uint32_t> classes;
  };
  // The scales are rounded in the logarithm, in steps of 10 degrees expressed in radians, about
  // 0.1745. ln 1.05 = 0.049 is 0.28 steps and rounds to 0, as for a scale of 1, while ln 1.2 =
  // 0.182 is 1.04 steps and rounds to 1, a class of its own.
  const std::vector<Case> cases{
      // 44 → 40; 46 and 45 → 50; −44 → 320; 1 and −1 → 0.
      {"azimuths", {{44, 0, 0}, {46, 0, 0}, {45, 0, 0}, {-44, 0, 0}, {1, 0, 0}, {-1, 0, 0}},
       {}, 1, {0, 1, 1, 2, 3, 3}},
      {"azimuth wraps", {{320, 0, 0}, {-40, 0, 0}, {0, 0, 0}, {360, 0, 0}}, {}, 1, {0, 0, 1, 1}},
      {"dips ignored one cell thick", {{0, 10, 0}, {0, 30, 20}}, {}, 1, {0, 0}},
      {"dips count in 3-D", {{0, 10, 0}, {0, 30, 0}}, {}, 2, {0, 1}},
      {"scales", {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {1.0, 1.05, 1.2}, 1, {0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = field(c.angles, c.scales);
    // The width is chosen so that the lattice has as many nodes as the field has entries; a
    // mismatch would be refused.
    const Lattice targets = lattice(c.angles.size() / c.nz, 1, c.nz);
    auto made = sim->classes(targets, std::nullopt, &f);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->node_class, c.classes);
  }
}

TEST(SnesimCore, ClassMatricesCarryGridOffsetsIntoTheRoundedFrame) {
  auto sim = Snesim::zoned({categorical({2, 1, 1}, {0, 1})}, params());
  ASSERT_TRUE(sim);
  // Azimuth 90: the frame's major axis (its y) points east and its x south.
  // Scale 2 divides both horizontal affinities' offsets.
  const auto f = field({{90, 0, 0}}, {2.0});
  core::Geometry g;
  g.count = {1, 1, 1};
  g.size = {2.0, 1.0, 1.0};
  auto made = sim->classes(Lattice(g), std::nullopt, &f);
  ASSERT_TRUE(made);
  const Matrix3& m = made->matrices[0];
  // The scale goes through the same rounding as the angles: ln 2 = 0.693 is 3.97 steps and becomes
  // 4, so the factor used is exp(0.698), about 2.01, and not 2.
  const double f2 = std::exp(std::round(std::log(2.0) / (10 * 0.017453292519943295)) * 10 *
                             0.017453292519943295);
  // M = S⁻¹F⁻¹BᵀS with S = diag(2, 1, 1): one target cell along x is two
  // units east, along the frame's y; one cell along y is one unit north, along
  // its −x.
  EXPECT_EQ(m[0], 0.0);
  EXPECT_EQ(m[2], 0.0);
  // The matrix is stored row by row, so m[1] is row 0, column 1 and m[3] is row 1, column 0. The
  // absolute values leave the sign of the axes open.
  EXPECT_NEAR(std::abs(m[1]), 1.0 / (2.0 * f2), 1e-12);
  EXPECT_NEAR(std::abs(m[3]), 2.0 / f2, 1e-12);
  EXPECT_EQ(m[8], 1.0);
  // The offsets are the rounded products, order kept.
  const std::vector<GridOffset> g1{{1, 0, 0}, {0, 0, 0}, {0, 2, 0}};
  const Matrix3 half{0.5, 0, 0, 0, -1.5, 0, 0, 0, kNaN};
  // 0.5 rounds away from zero to 1, and 2 × -1.5 gives -3. The NaN entry meets z offsets of 0 and
  // still yields 0. The zero offset is kept, so the list stays aligned with the template.
  EXPECT_EQ(image_offsets(g1, half),
            (std::vector<GridOffset>{{1, 0, 0}, {0, 0, 0}, {0, -3, 0}}));
  const Matrix3 huge{1e12, 0, 0, 0, -1e12, 0, 0, 0, 1};
  // Products beyond the 32-bit range are clamped to its ends, since converting such a double to an
  // integer is undefined. The lower end is written as a difference because 2147483648 does not fit
  // an int.
  EXPECT_EQ(image_offsets(std::vector<GridOffset>{{1, 1, 1}}, huge),
            (std::vector<GridOffset>{{2147483647, -2147483647 - 1, 1}}));
}

TEST(SnesimCore, BadAnisotropyNamesTheFirstNodeEvenOnAThinLattice) {
  auto sim = Snesim::zoned({categorical({2, 1, 1}, {0, 1})}, params());
  ASSERT_TRUE(sim);
  // Targets 1 and 2 are both bad, so the message also shows that the lowest index is reported. The
  // missing scales print as 1.
  const auto f = field({{0, 0, 0}, {kNaN, 0, 0}, {kInf, 0, 0}});
  auto made = sim->classes(lattice(3, 1, 1), std::nullopt, &f);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(),
            "invalid parameters: the anisotropy of target 1 is angles [NaN, 0.0, 0.0], ratios "
            "[1.0, 1.0], scale 1; give finite angles and ratios and scales above 0");
  const auto two = field({{0, 0, 0}, {0, 0, 0}});
  EXPECT_EQ(message(sim->classes(lattice(3, 1, 1), std::nullopt, &two).error()),
            "invalid parameters: give one local anisotropy per target, 3, got 2");
}

// ---- tree sizes, budget and cache ---------------------------------------------------------

TEST(SnesimCore, TheBudgetRefusesBeforeAnythingIsBuilt) {
  auto sim = Snesim::zoned({categorical({4, 4, 1}, std::vector<std::uint8_t>(16, 1))}, params(4, 1));
  ASSERT_TRUE(sim);
  const Lattice targets = lattice(4, 4, 1);
  const std::string advice =
      "lower template_size (now 4) or n_levels (now 1), or use a smaller training image";
  // A budget of one byte cannot hold a tree. Both sizes print as 0.00 GB because they are far
  // below the two decimals shown.
  auto refused = sim->prepare(targets, std::nullopt, nullptr, 1, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid parameters: the search trees of 1 template classes may need 0.00 GB of "
            "memory but 0.00 GB is available; " +
                advice);
  // Equal angles still make one class, but now that a field is given the advice also mentions
  // angle_step, which would have no effect without one.
  const auto f = field(std::vector<estimation::Angles3>(16, {0, 0, 0}));
  EXPECT_EQ(message(sim->prepare(targets, std::nullopt, &f, 1, {}).error()),
            "invalid parameters: the search trees of 1 template classes may need 0.00 GB of "
            "memory but 0.00 GB is available; widen angle_step (now 10) for fewer template "
            "classes, " +
                advice);
  EXPECT_EQ(sim->n_classes(), 0u);
  // Budget 0 means no limit.
  EXPECT_TRUE(sim->prepare(targets, std::nullopt, nullptr, 0, {}));
}

// The smallest budget that `prepare` accepts, which is the size estimate.
std::uint64_t estimate(const Snesim& sim, const Lattice& targets) {
  // The search starts at 1 because a budget of 0 switches the limit off. Budgets below lo have
  // been refused, and hi is accepted once a probe has succeeded. A result of 2^24 may mean that
  // nothing was accepted, so the caller has to check for it.
  std::uint64_t lo = 1, hi = std::uint64_t{1} << 24;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    // An accepted probe also builds and caches the trees, so later probes find them ready. The
    // search works because cached trees still count against the budget.
    if (sim.prepare(targets, std::nullopt, nullptr, mid, {}))
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

TEST(SnesimCore, TheEstimateBoundsEveryTreeItBuilds) {
  // Codes 0 1 0, template (−1, 0, 0), (1, 0, 0): at depth 1 two positions
  // fit, at depth 2 one, so 1 + 2 + 1 nodes of 2 codes × 8 bytes. The tree
  // reaches the bound: root, (0), (0, 0), (1). Its position bits take one
  // word per code and depth, 3 × 2 × 8 bytes, 3 × 12 bytes of ranks and
  // block starts and a byte of word codes.
  auto small = Snesim::zoned({categorical({3, 1, 1}, {0, 1, 0})}, params(2, 0));
  ASSERT_TRUE(small);
  ASSERT_EQ(small->templates[0], (TemplateOffsets{{-1, 0, 0}, {1, 0, 0}}));
  // 149 bytes: the nodes, the position bits, the ranks with the block starts, and the word codes.
  EXPECT_EQ(estimate(*small, lattice(1, 1, 1)), 64u + 48u + 36u + 1u);
  EXPECT_EQ((*small->prepare(lattice(1, 1, 1), std::nullopt, nullptr, 0, {})->classes.trees[0])[0]
                .nodes(),
            4u);

  // Two codes on a 6 × 5 image with holes, three levels of 6 offsets.
  std::vector<std::uint8_t> codes(30);
  // Cells 3, 10, 17 and 24 become holes, and the others mix the two codes without a simple repeat
  // along the rows.
  for (std::size_t i = 0; i < codes.size(); ++i)
    codes[i] = i % 7 == 3 ? N : static_cast<std::uint8_t>((i * 5 + i / 6) % 2);
  auto sim = Snesim::zoned({categorical({6, 5, 1}, codes)}, params(6, 2));
  ASSERT_TRUE(sim);
  const Lattice targets = lattice(6, 5, 1);
  auto prepared = sim->prepare(targets, std::nullopt, nullptr, 0, {});
  ASSERT_TRUE(prepared);
  std::uint64_t built = 0;
  for (const SearchTree& t : *prepared->classes.trees[0]) built += t.nodes();
  const std::uint64_t bytes = estimate(*sim, targets);
  // Each node needs two counts and two child links of 4 bytes, 16 in total. The estimate is made
  // before building, so it may be larger than this but not smaller.
  EXPECT_GE(bytes, built * 2 * 8);
  EXPECT_LT(bytes, std::uint64_t{1} << 24);
}

TEST(SnesimCore, ATreeThatCouldPassTheNodeLimitIsRefusedWithoutABudget) {
  std::vector<std::uint8_t> codes(2000 * 2000);
  // The width is even, so the columns simply alternate and the real tree would have few distinct
  // paths. The bound counts positions, not patterns: nearly 4 million of them at each of 2000
  // depths comes to almost 8 billion nodes.
  for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<std::uint8_t>(i % 2);
  auto sim = Snesim::zoned({categorical({2000, 2000, 1}, std::move(codes))}, params(2000, 0));
  ASSERT_TRUE(sim);
  // Budget 0 lifts the memory limit but not this one, because nodes are numbered with 32 bits.
  auto refused = sim->prepare(lattice(2, 1, 1), std::nullopt, nullptr, 0, {});
  ASSERT_FALSE(refused);
  const std::string text = refused.error().message();
  EXPECT_TRUE(text.starts_with("invalid parameters: a search tree may need ")) << text;
  EXPECT_TRUE(text.ends_with(" nodes, more than the 4294967295 it can hold; lower template_size "
                             "(now 2000) or n_levels (now 0), or use a smaller training image"))
      << text;
  EXPECT_EQ(sim->n_classes(), 0u);
}

TEST(SnesimCore, TreesAreCachedPerClassAndAFailedCallKeepsTheCache) {
  std::vector<std::uint8_t> codes(64);
  for (std::size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<std::uint8_t>((i / 3) % 3);
  // Both zones get the same codes, so their trees have equal contents.
  auto sim = Snesim::zoned({categorical({8, 8, 1}, codes), categorical({8, 8, 1}, codes)},
                           params(4, 1));
  ASSERT_TRUE(sim);
  const Lattice targets = lattice(4, 1, 1);
  // Zone 1 comes first, so trees[0] belongs to zone 1 and trees[1] to zone 0.
  const std::vector<std::size_t> zones{1, 1, 0, 1};
  auto first = sim->prepare(targets, std::span<const std::size_t>(zones), nullptr, 0, {});
  ASSERT_TRUE(first);
  EXPECT_EQ(sim->n_classes(), 2u);
  ASSERT_EQ(first->classes.trees.size(), 2u);
  ASSERT_EQ(first->classes.trees[0]->size(), 2u);
  // The same zones in another order reuse both tree sets.
  const std::vector<std::size_t> swapped{0, 1, 1, 1};
  auto second = sim->prepare(targets, std::span<const std::size_t>(swapped), nullptr, 0, {});
  ASSERT_TRUE(second);
  // The class numbers change with the order of the zones, so the cache cannot be keyed by them.
  // The comparison is of the handles, which shows that the trees were reused and not built again.
  EXPECT_EQ(second->classes.trees[0], first->classes.trees[1]);
  EXPECT_EQ(second->classes.trees[1], first->classes.trees[0]);
  // A refused call leaves the cache as it was.
  EXPECT_FALSE(sim->prepare(lattice(2, 1, 1), std::nullopt, nullptr, 1, {}));
  EXPECT_EQ(sim->n_classes(), 2u);
  // A call with one class keeps only that class.
  auto third = sim->prepare(lattice(2, 1, 1), std::nullopt, nullptr, 0, {});
  ASSERT_TRUE(third);
  EXPECT_EQ(sim->n_classes(), 1u);
  // Without zones the nodes use training image 0, whose trees were the second set of the first
  // call. Those of zone 1 are dropped.
  EXPECT_EQ(third->classes.trees[0], first->classes.trees[1]);
}

TEST(SnesimCore, AnInterruptedBuildReturnsAnErrorAndKeepsTheCache) {
  auto sim = Snesim::zoned({categorical({4, 1, 1}, {0, 1, 0, 1})}, params(1, 0));
  ASSERT_TRUE(sim);
  // This has to come before the interrupt is requested, so that there is a cached class to keep.
  ASSERT_TRUE(sim->prepare(lattice(2, 1, 1), std::nullopt, nullptr, 0, {}));
  const std::vector<std::size_t> zones{0, 0};
  // The turn by 90 degrees makes a class that is not in the cache. With a cached class there would
  // be nothing to build and nothing to interrupt.
  const auto f = field({{90, 0, 0}, {90, 0, 0}});
  util::InterruptScope scope;
  util::request_interrupt();
  auto stopped = sim->prepare(lattice(2, 1, 1), std::span<const std::size_t>(zones), &f, 0, {});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "invalid parameters: interrupted");
  EXPECT_EQ(sim->n_classes(), 1u);
}

TEST(SnesimCore, PrepareBuildsTheTreesAndMarksTheHardNodes) {
  // One row 0 1 0 1 read through the west neighbour: positions 1, 2, 3
  // (codes 1, 0, 1) see it.
  auto sim = Snesim::zoned({categorical({4, 1, 1}, {0, 1, 0, 1})}, params(1, 0));
  ASSERT_TRUE(sim);
  ASSERT_EQ(sim->templates[0], (TemplateOffsets{{-1, 0, 0}}));
  auto prepared = sim->prepare(lattice(10, 1, 1), std::nullopt, nullptr, 0,
                               std::vector<HardDatum>{{7, 1}});
  ASSERT_TRUE(prepared);
  const SearchTree& t = (*prepared->classes.trees[0])[0];
  // Depth 0 has two cells of each code. At depth 1 the centre of code 0 is position 2 and those of
  // code 1 are positions 1 and 3, which gives (1, 2).
  EXPECT_EQ(t.depth_counts, (std::vector<std::uint32_t>{2, 2, 1, 2}));
  // The datum at node 7 marks that node alone, and the mask has one entry per target.
  for (std::size_t v = 0; v < 10; ++v) EXPECT_EQ(prepared->hard[v], v == 7);
}

TEST(SnesimCore, ClassesDoNotDependOnTheThreadCount) {
  auto sim = Snesim::zoned({categorical({2, 1, 1}, {0, 1})}, params());
  ASSERT_TRUE(sim);
  // One entry for each node of the 100 × 100 × 2 lattice. Two layers are needed: on a single layer
  // the dips are ignored, and azimuths in steps of 10 degrees make at most 36 classes, too few for
  // the last check.
  std::vector<estimation::Angles3> angles(20000);
  for (std::size_t i = 0; i < angles.size(); ++i)
    angles[i] = {static_cast<double>((i * 37) % 360), static_cast<double>(i % 40), 0.0};
  const auto f = field(angles);
  const Lattice targets = lattice(100, 100, 2);
  // Declared outside the block because the thread limit ends with it, and the second run below
  // must use the default count.
  Classes one;
  {
    parallel::ThreadLimit limit(1);
    one = *sim->classes(targets, std::nullopt, &f);
  }
  const Classes many = *sim->classes(targets, std::nullopt, &f);
  // Classes are numbered by first appearance, so equal numbers mean that the merge of the threads'
  // work keeps the order of the nodes.
  EXPECT_EQ(one.node_class, many.node_class);
  EXPECT_EQ(one.matrices, many.matrices);
  EXPECT_GT(one.zones.size(), 100u);
}

}  // namespace
}  // namespace gralven::simulation::snesim
