// Image quilting: the boundary cuts against brute force, and the simulator's
// choice, pasting and seed dependence on small lattices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "gralven/simulation/quilting.h"
#include "gralven/simulation/quilting_cuts.h"
#include "gralven/util/parallel.h"
#include "gralven/util/random.h"

namespace gralven::simulation::quilting {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The cheapest sum over every path that moves at most one column per row.
double cheapest_path(const std::vector<double>& m, std::size_t w, std::size_t r) {
  double best = std::numeric_limits<double>::infinity();
  std::vector<std::size_t> cols(r, 0);
  for (;;) {
    bool ok = true;
    for (std::size_t i = 1; i < r && ok; ++i)
      ok = (cols[i] > cols[i - 1] ? cols[i] - cols[i - 1] : cols[i - 1] - cols[i]) <= 1;
    if (ok) {
      double s = 0.0;
      for (std::size_t i = 0; i < r; ++i) s += m[i * w + cols[i]];
      best = std::min(best, s);
    }
    std::size_t i = 0;
    while (i < r && ++cols[i] == w) cols[i++] = 0;
    if (i == r) return best;
  }
}

TEST(QuiltingSeam, PathIsAsCheapAsAnyPath) {
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (const auto& [w, r] : {std::pair<std::size_t, std::size_t>{1, 4}, {2, 5}, {3, 4}, {4, 5}, {5, 3}, {6, 1}}) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<double> m(w * r);
      // Coarse values make ties common, which the back-track must survive.
      for (double& x : m) x = std::floor(u(gen) * 4.0);
      const auto seam = path_seam(m, w, r);
      ASSERT_EQ(seam.size(), r);
      double cost = 0.0;
      for (std::size_t i = 0; i < r; ++i) {
        ASSERT_LT(seam[i], w);
        if (i > 0) {
          ASSERT_LE(seam[i] > seam[i - 1] ? seam[i] - seam[i - 1] : seam[i - 1] - seam[i], 1u);
        }
        cost += m[i * w + seam[i]];
      }
      EXPECT_DOUBLE_EQ(cost, cheapest_path(m, w, r)) << "w=" << w << " r=" << r;
    }
  }
}

TEST(QuiltingSeam, TiesAndTotalOrder) {
  struct Case {
    std::vector<double> m;
    std::size_t w, r;
    std::vector<std::size_t> want;
  };
  const std::vector<Case> cases{
      {{0, 0, 0, 0, 0, 0}, 3, 2, {0, 0}},           // all zero: lowest column
      {{3, 1, 1, 2}, 4, 1, {1}},                   // one row: its smallest, lowest on ties
      {{5, 5, 5}, 1, 3, {0, 0, 0}},                // one column
      {{0.0, -0.0}, 2, 1, {1}},                    // -0.0 lies below +0.0
      {{kNaN, 5.0}, 2, 1, {1}},                    // NaN lies above any number
      {{0, 9, 9, 9, 9, 9, 9, 9, 0}, 3, 3, {0, 1, 2}},  // back-track stays within one column
  };
  for (const auto& c : cases) EXPECT_EQ(path_seam(c.m, c.w, c.r), c.want);
}

TEST(QuiltingSeam, PlaneCut) {
  // 4 x 3 plane: e[u + 4 v].
  const std::vector<double> e{0, 5, 0, 0,  //
                              5, 0, 0, 0,  //
                              5, 0, 0, 0};
  // No earlier patch on either side: the patch is taken whole.
  EXPECT_EQ(path_cut(e, {4, 3}, {0, 0}), std::vector<bool>(12, true));
  // A left strip of two columns: the seam runs 0, 1, 1; cells before it keep.
  const std::vector<bool> left{true, true, true, true,  //
                               false, true, true, true,  //
                               false, true, true, true};
  EXPECT_EQ(path_cut(e, {4, 3}, {2, 0}), left);
  // A one-column strip always cuts at column 0.
  EXPECT_EQ(path_cut(e, {4, 3}, {1, 0}), std::vector<bool>(12, true));
  // A top strip of two rows: one seam row per column u, from the strip read
  // column by column.
  const auto top = path_cut(e, {4, 3}, {0, 2});
  const auto seam = path_seam(std::vector<double>{0, 5, 5, 0, 0, 0, 0, 0}, 2, 4);
  for (std::size_t v = 0; v < 3; ++v)
    for (std::size_t u = 0; u < 4; ++u) EXPECT_EQ(top[u + 4 * v], v >= seam[u]);
}

// The cost of a labelling of a box: every neighbour pair with an Overlap cell
// whose labels differ costs the sum of their errors, an Old or New neighbour
// counting with the Overlap cell's error.
double labelling_cost(const std::vector<Side>& s, const std::vector<double>& e, const std::vector<bool>& take,
                      std::size_t sx, std::size_t sy, std::size_t sz) {
  double cost = 0.0;
  const auto pair = [&](std::size_t j, std::size_t k) {
    const Side a = s[j], b = s[k];
    if (a == Side::Void || b == Side::Void || (a != Side::Overlap && b != Side::Overlap)) return;
    if (take[j] == take[k]) return;
    if (a == Side::Overlap && b == Side::Overlap) cost += e[j] + e[k];
    else cost += 2.0 * (a == Side::Overlap ? e[j] : e[k]);
  };
  for (std::size_t j = 0; j < s.size(); ++j) {
    const std::size_t x = j % sx, y = (j / sx) % sy, z = j / (sx * sy);
    if (x + 1 < sx) pair(j, j + 1);
    if (y + 1 < sy) pair(j, j + sx);
    if (z + 1 < sz) pair(j, j + sx * sy);
  }
  return cost;
}

TEST(QuiltingSurface, CutIsAsCheapAsAnyLabelling) {
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const std::size_t sx = 4, sy = 3, sz = 3;
  for (int trial = 0; trial < 40; ++trial) {
    std::vector<Side> s(sx * sy * sz);
    std::vector<double> e(s.size(), 0.0);
    std::vector<std::size_t> overlap;
    for (std::size_t j = 0; j < s.size(); ++j) {
      const double r = u(gen);
      s[j] = overlap.size() < 12 && r < 0.45 ? Side::Overlap
             : r < 0.65                       ? Side::Old
             : r < 0.9                        ? Side::New
                                              : Side::Void;
      if (s[j] == Side::Overlap) {
        overlap.push_back(j);
        e[j] = std::floor(u(gen) * 5.0) / 4.0;
      }
    }
    const auto mask = surface_cut(s, e, {sx, sy, sz});
    for (std::size_t j = 0; j < s.size(); ++j) {
      if (s[j] == Side::New) {
        EXPECT_TRUE(mask[j]);
      } else if (s[j] != Side::Overlap) {
        EXPECT_FALSE(mask[j]);
      }
    }
    double best = std::numeric_limits<double>::infinity();
    std::vector<bool> take(s.size());
    for (std::uint32_t bits = 0; bits < (1u << overlap.size()); ++bits) {
      for (std::size_t j = 0; j < s.size(); ++j) take[j] = s[j] == Side::New;
      for (std::size_t i = 0; i < overlap.size(); ++i) take[overlap[i]] = (bits >> i) & 1u;
      best = std::min(best, labelling_cost(s, e, take, sx, sy, sz));
    }
    EXPECT_NEAR(labelling_cost(s, e, mask, sx, sy, sz), best, 1e-12) << "trial " << trial;
  }
}

TEST(QuiltingSurface, FixedCases) {
  using enum Side;
  // An Overlap cell with only Void around it has no arc: it takes the patch.
  EXPECT_EQ(surface_cut(std::vector<Side>{Void, Overlap, Void}, std::vector<double>{0, 3, 0}, {3, 1, 1}),
            (std::vector<bool>{false, true, false}));
  // Zero errors: no flow, every Overlap cell takes the patch.
  EXPECT_EQ(surface_cut(std::vector<Side>{Old, Overlap, Overlap, New}, std::vector<double>(4, 0.0), {4, 1, 1}),
            (std::vector<bool>{false, true, true, true}));
  // A row Old | a b c | New: the cut passes beside the cheapest cell.
  // Separating Old|a costs 2a, a|b costs a+b, b|c costs b+c, c|New 2c.
  const std::vector<Side> row{Old, Overlap, Overlap, Overlap, New};
  EXPECT_EQ(surface_cut(row, std::vector<double>{0, 5, 1, 2, 0}, {5, 1, 1}),
            (std::vector<bool>{false, false, false, true, true}));  // b|c = 3 is cheapest
  EXPECT_EQ(surface_cut(row, std::vector<double>{0, 0.1, 1, 5, 0}, {5, 1, 1}),
            (std::vector<bool>{false, true, true, true, true}));  // Old|a = 0.2
}

TEST(QuiltingSurface, GraphCutOfAKnownNetwork) {
  // Nodes 0 and 1, source 2, sink 3: s->0 (3), s->1 (2), 0->1 (1), 0->t (2),
  // 1->t (3). The maximum flow is 5 and only the source side is reachable.
  CutGraph g(4);
  g.arcs(2, 0, 3, 0);
  g.arcs(2, 1, 2, 0);
  g.arcs(0, 1, 1, 0);
  g.arcs(0, 3, 2, 0);
  g.arcs(1, 3, 3, 0);
  EXPECT_EQ(g.cut(), (std::vector<bool>{true, true}));
  // A cheap arc out of the source cuts node 0 off from it; node 1 keeps
  // spare capacity from the source.
  CutGraph h(4);
  h.arcs(2, 0, 1, 0);
  h.arcs(0, 3, 5, 0);
  h.arcs(2, 1, 5, 0);
  h.arcs(1, 3, 2, 0);
  EXPECT_EQ(h.cut(), (std::vector<bool>{true, false}));
}

TEST(QuiltingSurface, BoundaryErrors) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> held{nan, 1.0f, 2.0f, 2.0f};
  const std::vector<float> patch{3.0f, 1.0f, 0.0f, 2.0f};
  EXPECT_EQ(boundary_errors(held, patch, true, 0.0), (std::vector<double>{0, 0, 1, 0}));
  EXPECT_EQ(boundary_errors(held, patch, false, 0.25), (std::vector<double>{0, 0, 0.25, 0}));
}


// ---- the simulator -----------------------------------------------------------------------

TrainingImage ramp(std::uint64_t nx, std::uint64_t ny, std::uint64_t nz) {
  TrainingImage ti;
  TrainingFloats v(nx * ny * nz);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
  ti.cells = v;
  ti.dims = {nx, ny, nz};
  ti.min = 0.0;
  ti.max = static_cast<double>(v.size() - 1);
  for (std::size_t i = 0; i < v.size(); ++i) ti.positions.push_back(static_cast<std::uint32_t>(i));
  return ti;
}

TrainingImage codes(std::uint64_t nx, std::uint64_t ny, std::uint64_t nz, std::size_t k) {
  TrainingImage ti;
  TrainingCodes c(nx * ny * nz);
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>((i / 3) % k);
  ti.cells = c;
  ti.dims = {nx, ny, nz};
  ti.proportions.assign(k, 1.0 / static_cast<double>(k));
  for (std::size_t i = 0; i < c.size(); ++i) ti.positions.push_back(static_cast<std::uint32_t>(i));
  return ti;
}

Lattice box(std::uint64_t nx, std::uint64_t ny, std::uint64_t nz) {
  core::Geometry g;
  g.count = {nx, ny, nz};
  return Lattice(g);
}

QuiltingParams params(Dims3 patch, std::size_t n_best) {
  QuiltingParams p;
  p.patch_size = patch;
  p.n_best = n_best;
  return p;
}

TEST(Quilting, OnePatchWithoutDataIsTheWindowAtTheRandomStart) {
  // Targets as large as the patch, no data: every position costs 0, so with
  // n_best 1 the first valid position of the visit is taken.
  const TrainingImage ti = ramp(9, 7, 1);
  const auto q = Quilting::make(ti, box(4, 3, 1), {}, params({4, 3, 1}, 1));
  ASSERT_TRUE(q.has_value());
  for (std::uint64_t seed : {0u, 1u, 17u}) {
    random::ChaCha12 rng(seed);
    const std::uint64_t start = rng.below(6 * 5);
    const std::uint64_t qx = start % 6, qy = start / 6;
    const auto r = q->simulate(seed);
    ASSERT_TRUE(r.has_value());
    for (std::uint64_t y = 0; y < 3; ++y)
      for (std::uint64_t x = 0; x < 4; ++x)
        EXPECT_EQ((*r)[x + 4 * y], static_cast<double>((qx + x) + 9 * (qy + y))) << seed;
  }
}

TEST(Quilting, AFilledPatchIsSkippedWithoutADraw) {
  // Two patches along x (cells 0..3 and 3..6); hard data fill the first, so
  // it is skipped, and with data_weight 0 every position of the second costs
  // 0: it takes the window at the generator's first draw.
  const TrainingImage ti = ramp(9, 7, 1);
  std::vector<std::array<double, 4>> data;
  for (double y = 0.5; y < 3; y += 1)
    for (double x = 0.5; x < 4; x += 1) data.push_back({x, y, 0.5, 100.0 + x + 10 * y});
  QuiltingParams p = params({4, 3, 1}, 1);
  p.overlap = Dims3{1, 1, 1};
  p.data_weight = 0.0;
  const auto q = Quilting::make(ti, box(7, 3, 1), data, p);
  ASSERT_TRUE(q.has_value());
  ASSERT_EQ(q->grid.count, (Dims3{2, 1, 1}));
  random::ChaCha12 rng(8);
  const std::uint64_t start = rng.below(6 * 5);
  const std::uint64_t qx = start % 6, qy = start / 6;
  const auto r = q->simulate(8);
  ASSERT_TRUE(r.has_value());
  for (std::uint64_t y = 0; y < 3; ++y) {
    for (std::uint64_t x = 0; x < 7; ++x) {
      const double want = x < 4 ? 100.5 + static_cast<double>(x) + 10 * (static_cast<double>(y) + 0.5)
                                : static_cast<double>((qx + x - 3) + 9 * (qy + y));
      EXPECT_EQ((*r)[x + 7 * y], want) << x << "," << y;
    }
  }
}

TEST(Quilting, RealizationsDependOnTheSeedAndHonourTheData) {
  const TrainingImage ti = codes(20, 20, 1, 3);
  const std::vector<std::array<double, 4>> data{
      {0.5, 0.5, 0.5, 2.0}, {0.7, 0.2, 0.1, 0.0},  // one cell twice: the first stays
      {50.0, 1.0, 0.5, 1.0},                       // outside: ignored
      {17.5, 11.5, 0.5, 1.0}};
  const auto q = Quilting::make(ti, box(30, 25, 1), data, params({6, 6, 1}, 3));
  ASSERT_TRUE(q.has_value());
  ASSERT_EQ(q->hard.size(), 2u);
  const auto a = q->simulate(5), b = q->simulate(5), c = q->simulate(6);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  for (const auto& r : {*a, *c}) {
    EXPECT_EQ(r[0], 2.0);
    EXPECT_EQ(r[17 + 30 * 11], 1.0);
    for (double v : r) EXPECT_TRUE(v == 0.0 || v == 1.0 || v == 2.0);
  }
}

TEST(Quilting, ThreeDimensionalPatchesFillEveryNode) {
  const TrainingImage ti = codes(10, 10, 10, 2);
  const auto q = Quilting::make(ti, box(12, 11, 9), std::vector<std::array<double, 4>>{{5.5, 5.5, 5.5, 1.0}},
                                params({5, 5, 5}, 2));
  ASSERT_TRUE(q.has_value());
  const auto r = q->simulate(3);
  ASSERT_TRUE(r.has_value());
  for (double v : *r) EXPECT_TRUE(v == 0.0 || v == 1.0);
  EXPECT_EQ((*r)[5 + 12 * (5 + 11 * 5)], 1.0);
}

TEST(Quilting, MaskedTargetsFillTheirActiveCellsInListOrder) {
  core::Geometry g;
  g.count = {8, 8, 1};
  const Lattice masked(g, std::vector<std::uint64_t>{3, 9, 10, 40, 63});
  const auto q = Quilting::make(codes(12, 12, 1, 2), masked,
                                std::vector<std::array<double, 4>>{{1.5, 1.5, 0.5, 1.0}, {2.5, 1.5, 0.5, 0.0}},
                                params({4, 4, 1}, 2));
  ASSERT_TRUE(q.has_value());
  // (1, 1) is cell 9, node 1; (2, 1) is cell 10, node 2.
  ASSERT_EQ(q->hard.size(), 2u);
  EXPECT_EQ(q->hard[0].node, 1u);
  const auto r = q->simulate(1);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 5u);
  EXPECT_EQ((*r)[1], 1.0);
  EXPECT_EQ((*r)[2], 0.0);
}

TEST(Quilting, ConstructionMessages) {
  const TrainingImage cat = codes(10, 10, 1, 2);
  const TrainingImage cont = ramp(10, 10, 1);
  const Lattice t = box(5, 5, 1);
  const auto msg = [](const auto& r) { return r ? std::string("ok") : r.error().message(); };
  using D = std::vector<std::array<double, 4>>;
  EXPECT_EQ(msg(Quilting::make(cat, t, D{{99.0, 99.0, 0.0, 2.0}}, params({3, 3, 1}, 1))),
            "invalid parameters: hard datum 2 is not a code of the training image (0 to 1)");
  EXPECT_EQ(msg(Quilting::make(cat, t, D{{0.5, 0.5, 0.5, 0.5}}, params({3, 3, 1}, 1))),
            "invalid parameters: hard datum 0.5 is not a code of the training image (0 to 1)");
  EXPECT_EQ(msg(Quilting::make(cont, t, D{{0.5, 0.5, 0.5, kNaN}}, params({3, 3, 1}, 1))),
            "invalid parameters: hard datum NaN is not finite");
  EXPECT_EQ(msg(Quilting::make(cat, t, D{}, params({3, 3, 1}, 0))), "invalid parameters: n_best must be at least 1");

  using Rows = std::vector<std::optional<std::vector<double>>>;
  const auto soft = [&](const TrainingImage& ti, const Rows& rows) {
    auto q = Quilting::make(ti, box(2, 1, 1), D{}, params({1, 1, 1}, 1));
    return msg(Quilting::with_soft(std::move(*q), rows));
  };
  EXPECT_EQ(soft(cont, Rows(2)), "invalid parameters: soft probabilities need a categorical training image");
  EXPECT_EQ(soft(cat, Rows(3)), "invalid parameters: 3 rows of soft probabilities for 2 nodes");
  EXPECT_EQ(soft(cat, Rows{std::nullopt, std::vector<double>{0.5}}),
            "invalid parameters: soft probabilities at node 1 are [0.5]; give 2, finite, at least 0 and not all 0");
  EXPECT_EQ(soft(cat, Rows{std::vector<double>{0.0, -0.0}, std::nullopt}),
            "invalid parameters: soft probabilities at node 0 are [0.0, -0.0]; give 2, finite, at least 0 and not all 0");
  EXPECT_EQ(soft(cat, Rows{std::vector<double>{1.0, 3.0}, std::nullopt}), "ok");

  using Values = std::vector<std::optional<double>>;
  const auto second = [&](const TrainingImage& ti, const Values& v) {
    auto q = Quilting::make(cont, box(2, 1, 1), D{}, params({1, 1, 1}, 1));
    return msg(Quilting::with_secondary(std::move(*q), ti, v));
  };
  EXPECT_EQ(second(cat, Values(2)), "invalid parameters: the secondary training image must be continuous");
  EXPECT_EQ(second(ramp(10, 9, 1), Values(2)),
            "invalid parameters: the secondary training image has [10, 9, 1] cells, the training image [10, 10, 1]");
  EXPECT_EQ(second(cont, Values(1)), "invalid parameters: 1 secondary values for 2 nodes");
  EXPECT_EQ(second(cont, Values{std::nullopt, 1e39}),
            "invalid parameters: secondary value 1000000000000000000000000000000000000000 at node 1 is not finite");
  EXPECT_EQ(second(cont, Values{std::nullopt, 3.0}), "ok");
}

TEST(Quilting, SoftRowsAreScaledToOne) {
  auto q = Quilting::make(codes(10, 10, 1, 2), box(2, 1, 1), {}, params({1, 1, 1}, 1));
  auto s = Quilting::with_soft(std::move(*q), std::vector<std::optional<std::vector<double>>>{
                                                 std::vector<double>{1.0, 3.0}, std::nullopt});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s->soft)[0][0], 0.25f);
  EXPECT_EQ((*s->soft)[1][0], 0.75f);
  EXPECT_TRUE(std::isnan((*s->soft)[0][1]));
}

TEST(Quilting, SurfaceOfAPatchCutsBetweenOldAndNew) {
  // A 4-cell patch at x = 1..4 of a 6 x 1 x 1 target: cell 0 (outside the
  // patch) holds a value, cells 1 and 2 too (Overlap), cells 3 and 4 are
  // empty nodes. The cut passes where the errors are smallest.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> current{1.0f, 2.0f, 2.0f, nan, nan, nan};
  const std::vector<std::uint8_t> kinds{1, 1, 1, 1};
  const auto cut = [&](double a, double b) {
    return Quilting::surface(current, kinds, std::vector<double>{a, b, 0.0, 0.0}, {4, 1, 1}, {1, 0, 0},
                             {6, 1, 1});
  };
  EXPECT_EQ(cut(0.1, 5.0), (std::vector<bool>{true, true, true, true}));    // beside the old cell
  EXPECT_EQ(cut(5.0, 0.1), (std::vector<bool>{false, false, true, true}));  // beside the new cells
  EXPECT_EQ(cut(5.0, 5.0), (std::vector<bool>{true, true, true, true}));    // ties take the patch
}

// ---- fixed realizations ------------------------------------------------------------------

// Waves along every axis, so that patches differ from place to place.
double wave(std::uint64_t x, std::uint64_t y, std::uint64_t z) {
  const double fx = static_cast<double>(x), fy = static_cast<double>(y), fz = static_cast<double>(z);
  return std::sin(fx / 3.1) + std::cos(fy / 4.3) + 0.6 * std::sin((fx + 2.0 * fy + fz) / 2.3) +
         0.4 * std::cos(fz / 1.7);
}

TrainingImage wave_image(Dims3 d, bool categorical, double shift) {
  TrainingImage ti;
  ti.dims = {d[0], d[1], d[2]};
  TrainingCodes c;
  TrainingFloats v;
  for (std::uint64_t z = 0; z < d[2]; ++z)
    for (std::uint64_t y = 0; y < d[1]; ++y)
      for (std::uint64_t x = 0; x < d[0]; ++x) {
        const double w = wave(x, y, z) + shift;
        c.push_back(static_cast<std::uint8_t>(w < -0.5 ? 0 : w < 0.6 ? 1 : 2));
        v.push_back(static_cast<float>(std::exp(w)));
      }
  for (std::size_t i = 0; i < v.size(); ++i) ti.positions.push_back(static_cast<std::uint32_t>(i));
  if (categorical) {
    ti.cells = c;
    ti.proportions.assign(3, 1.0 / 3.0);
  } else {
    ti.min = *std::min_element(v.begin(), v.end());
    ti.max = *std::max_element(v.begin(), v.end());
    ti.cells = v;
  }
  return ti;
}

// FNV-1a over the bytes of the values.
std::uint64_t digest(const std::vector<double>& values) {
  std::uint64_t h = 14695981039346656037ull;
  for (double v : values) {
    unsigned char bytes[sizeof v];
    std::memcpy(bytes, &v, sizeof v);
    for (unsigned char b : bytes) h = (h ^ b) * 1099511628211ull;
  }
  return h;
}

TEST(Quilting, FixedSeedRealizationsStayTheSame) {
  // Realizations are pinned by digest: a change to how costs are computed
  // (FFT or direct, threads or not) must not move a single value. The 2-D
  // cases send most patches to the FFT engine, the 3-D ones to the direct
  // method; the secondary case adds a second source image.
  struct Case {
    const char* name;
    Dims3 image, targets, patch;
    bool categorical, secondary;
    std::uint64_t seed, want;
  };
  const std::vector<Case> cases{
      {"categorical 2-D", {64, 64, 1}, {60, 50, 1}, {16, 16, 1}, true, false, 11, 3591191623792890117ull},
      {"continuous 2-D with a secondary", {48, 48, 1}, {40, 44, 1}, {12, 12, 1}, false, true, 7, 712532541789547772ull},
      {"categorical 3-D", {16, 16, 8}, {14, 14, 8}, {6, 6, 4}, true, false, 5, 18128595278956971589ull},
      {"continuous 3-D", {14, 14, 8}, {12, 12, 6}, {5, 5, 3}, false, false, 3, 18202432924597616075ull},
  };
  for (const Case& c : cases) {
    const TrainingImage ti = wave_image(c.image, c.categorical, 0.0);
    const std::vector<std::array<double, 4>> data{{1.5, 1.5, 0.5, c.categorical ? 2.0 : 1.25},
                                                  {9.5, 7.5, 0.5, c.categorical ? 0.0 : 3.5}};
    auto q = Quilting::make(ti, box(c.targets[0], c.targets[1], c.targets[2]), data,
                            params(c.patch, 4));
    ASSERT_TRUE(q.has_value()) << c.name;
    if (c.secondary) {
      std::vector<std::optional<double>> values(cell_count(c.targets));
      for (std::size_t i = 0; i < values.size(); i += 3) values[i] = 1.0 + 0.01 * static_cast<double>(i % 97);
      q = Quilting::with_secondary(std::move(*q), wave_image(c.image, false, 0.3), values);
      ASSERT_TRUE(q.has_value()) << c.name;
    }
    const auto pooled = q->simulate(c.seed);
    std::optional<SimResult<std::vector<double>>> own_thread;
    {
      const parallel::Inline scope;
      own_thread = q->simulate(c.seed);
    }
    std::optional<SimResult<std::vector<double>>> one_thread;
    {
      parallel::ThreadLimit limit(1);
      one_thread = q->simulate(c.seed);
    }
    ASSERT_TRUE(pooled && *own_thread && *one_thread) << c.name;
    EXPECT_EQ(**own_thread, *pooled) << c.name;
    EXPECT_EQ(**one_thread, *pooled) << c.name;
    EXPECT_EQ(digest(*pooled), c.want) << c.name;
  }
}

TEST(Quilting, RealizationsRunTogetherOnTheBuildingEngine) {
  // Realizations started together on the pool, with their patch loops on the
  // pool too, while the first of them builds the FFT engine: none may wait on
  // itself, and each matches the same seed run alone.
  const TrainingImage ti = wave_image({256, 256, 1}, true, 0.0);
  const auto make = [&] { return Quilting::make(ti, box(44, 24, 1), {}, params({24, 24, 1}, 4)); };
  const auto together = make(), alone = make();
  ASSERT_TRUE(together && alone);
  constexpr std::size_t kRuns = 24;
  std::vector<std::optional<SimResult<std::vector<double>>>> runs(kRuns);
  parallel::for_each(kRuns, [&](std::size_t i) { runs[i] = together->simulate(100 + i); });
  const parallel::Inline own_thread;
  for (std::size_t i = 0; i < kRuns; ++i) {
    ASSERT_TRUE(runs[i] && *runs[i]) << i;
    EXPECT_EQ(**runs[i], *alone->simulate(100 + i)) << i;
  }
}

}  // namespace
}  // namespace gralven::simulation::quilting
