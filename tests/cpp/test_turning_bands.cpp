// Turning-bands simulation: the layout of the line processes, the band
// fields, the conditional ensemble and its batches, the single conditional
// fields and the parameter record.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "gralven/simulation/turning_bands.h"
#include "gralven/util/parallel.h"
#include "gralven/util/random.h"

namespace gralven::simulation::turning_bands {
namespace {

using variogram::ModelKind;
using variogram::Structure;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Variogram vario(double nugget, std::vector<Structure> structures) {
  return *Variogram::make(nugget, std::move(structures));
}

// The nugget is taken out of a total sill of 1, so it must be a share between 0 and 1.
Variogram spherical(double range, double nugget = 0.0) {
  return vario(nugget, {Structure{ModelKind::Spherical, 1.0 - nugget, range}});
}

// Without a step the layout derives one for each structure from its range. The other defaults keep
// layouts and draws repeatable between tests.
TurningBandsParams params(std::uint64_t bands = 50, std::optional<double> step = std::nullopt,
                          std::uint64_t seed = 7) {
  return TurningBandsParams{bands, step, default_search(), seed};
}

// Returns an empty string on unexpected success instead of reading an error that is not there. The
// caller's comparison then fails as well, without ending the test.
std::string error_of(const auto& r) {
  EXPECT_FALSE(r.has_value());
  return r ? std::string() : r.error().message();
}

// ---- layout -----------------------------------------------------------------------

TEST(TurningBandsLayout, StepsCellsAndSkippedStructures) {
  const Variogram two = vario(0.0, {Structure{ModelKind::Spherical, 0.5, 100.0},
                                    Structure{ModelKind::Exponential, 0.0, 10.0},
                                    Structure{ModelKind::Gaussian, 0.5, 50.0}});
  {
    // The box diagonal is sqrt(30² + 40²) = 50, the longest projection a line can need. The
    // derived steps are a fiftieth of each range: 100 / 50 = 2 and 50 / 50 = 1.
    auto l = Layout::make({0, 0, 0}, {30, 40, 0}, two, params(), 1);
    ASSERT_TRUE(l);
    ASSERT_EQ(l->grids().size(), 2u);  // the sill-0 structure has no grid
    EXPECT_EQ(l->grids()[0].step, 2.0);
    EXPECT_EQ(l->grids()[1].step, 1.0);
    EXPECT_EQ(l->grids()[0].rows, 27u);  // ceil(50 / 2) + 2
    // The finer step needs ceil(50 / 1) + 2 = 52 cells for the same diagonal.
    EXPECT_EQ(l->grids()[1].rows, 52u);
    // Weights over the sum of every structure's sill, zero included.
    EXPECT_DOUBLE_EQ(l->grids()[0].weight, std::sqrt(0.5));
  }
  {
    auto l = Layout::make({0, 0, 0}, {30, 40, 0}, two, params(50, 5.0), 1);
    ASSERT_TRUE(l);
    // A given step replaces the derived one for every structure, whatever its range.
    for (const BandGrid& g : l->grids()) EXPECT_EQ(g.step, 5.0);
  }
  {
    // One point: no extent, two cells.
    auto l = Layout::make({1, 2, 3}, {1, 2, 3}, spherical(10), params(), 1);
    ASSERT_TRUE(l);
    // A zero diagonal leaves ceil(0) + 2 = 2 cells, the pair that linear interpolation needs.
    EXPECT_EQ(l->grids()[0].rows, 2u);
  }
  {
    auto l = Layout::make({0, 0, 0}, {1, 1, 1}, vario(2.0, {}), params(), 1);
    ASSERT_TRUE(l);
    EXPECT_TRUE(l->grids().empty());
    // The share is relative to the total sill, so a nugget of 2 with nothing else gives 2 / 2 = 1.
    EXPECT_EQ(l->nugget_share(), 1.0);
  }
}

TEST(TurningBandsLayout, RefusesUnusableSteps) {
  // The last case gives no step, and a range of 0 leads to a derived step of 0. It must meet the
  // same refusal as a step given as 0.
  const std::vector<std::tuple<std::optional<double>, double, std::string>> cases = {
      {0.0, 10.0, "0"},       {-1.5, 10.0, "-1.5"},           {kNaN, 10.0, "NaN"},
      {kInf, 10.0, "inf"},    {std::nullopt, 0.0, "0"},
  };
  for (const auto& [step, range, shown] : cases) {
    auto l = Layout::make({0, 0, 0}, {1, 1, 1}, spherical(range), params(50, step), 1);
    EXPECT_EQ(error_of(l), "invalid parameters: the band step is " + shown +
                               "; give a positive step or structures of positive range");
  }
}

TEST(TurningBandsLayout, RefusesBandStorageAboveTheLimit) {
  // ceil(1149998 / 1) + 2 cells × (999 + 1) × 8 bytes = 9.2e9 bytes.
  auto l = Layout::make({0, 0, 0}, {1149998, 0, 0}, spherical(10), params(1, 1.0), 999);
  // The message shows the size in decimal gigabytes, 9.2e9 bytes as 9.2 GB, together with the
  // counts the caller passed.
  EXPECT_EQ(error_of(l),
            "invalid parameters: turning bands with a step of 1 over this box need about 9.2 GB "
            "for 999 realizations of 1 bands, above 8 GB; give a larger step, fewer bands or "
            "realizations, or a smaller box");
  // Zero realizations count as one but are shown as given.
  auto z = Layout::make({0, 0, 0}, {1149998 * 500.0, 0, 0}, spherical(10), params(0, 1.0), 0);
  // The box needs 574999002 cells. Counting both zeros as one gives (1 + 1) x 8 bytes per cell,
  // about 9.2e9 again. A product of zero would halve that to 4.6e9 and pass the limit.
  EXPECT_NE(error_of(z).find("for 0 realizations of 0 bands"), std::string::npos);
}

TEST(TurningBandsLayout, FactorReproducesTheLineCovariance) {
  const Variogram v = spherical(10);
  auto l = Layout::make({0, 0, 0}, {12, 0, 0}, v, params(), 1);
  ASSERT_TRUE(l);
  const BandGrid& g = l->grids()[0];
  // The factor is built for a structure of sill 1, since the structure's share enters separately
  // through the grid's weight.
  const Variogram unit = *Variogram::single(ModelKind::Spherical, 1.0, 10.0);
  // (L Lᵀ)[i][j] = C1(|i - j| step) inside the band, 0 beyond it.
  auto entry = [&](std::size_t i, std::size_t j) {
    // A row stores only its entries within the band, with the diagonal last, so column j sits i -
    // j places before the end. Early rows are shorter because they start at column 0.
    if (j > i || i - j >= g.row(i).size()) return 0.0;
    return g.row(i)[g.row(i).size() - 1 - (i - j)];
  };
  // Checks every seventh row, which keeps the cubic cost of the product low.
  for (std::size_t i = 0; i < g.rows; i += 7)
    for (std::size_t j = 0; j <= i; ++j) {
      double s = 0.0;
      // L is lower triangular, so terms beyond column j are zero and the sum can stop there.
      for (std::size_t m = 0; m <= j; ++m) s += entry(i, m) * entry(j, m);
      const double want = i - j < g.width ? line_covariance(unit, (i - j) * g.step) : 0.0;
      // The diagonal carries an extra 1e-9 on top of the covariance, so the expected value
      // includes it there.
      EXPECT_NEAR(s, want + (i == j ? 1e-9 : 0.0), 1e-9) << i << " " << j;
    }
  // simulate_bands is L × e.
  std::vector<double> e(g.rows);
  random::ChaCha12 r(3);
  for (double& x : e) x = r.normal();
  // The second vector is the first five draws of the first, which tests a batch whose lines differ
  // in length.
  const auto y = simulate_bands(g, {e, std::vector<double>(e.begin(), e.begin() + 5)});
  ASSERT_EQ(y.size(), 2u);
  EXPECT_EQ(y[1].size(), 5u);
  for (std::size_t i = 0; i < g.rows; ++i) {
    double s = 0.0;
    for (std::size_t m = 0; m <= i; ++m) s += entry(i, m) * e[m];
    EXPECT_NEAR(y[0][i], s, 1e-12);
    if (i < 5) {
      // Each output depends only on draws up to its own index. The short line must therefore match
      // the start of the long one exactly, whatever else shares the batch.
      EXPECT_EQ(y[1][i], y[0][i]);
    }
  }
}

TEST(TurningBandsLayout, LineCovarianceOfTheSphericalModel) {
  // In three dimensions the line covariance is the derivative of r C(r). For the spherical model,
  // 1 - 1.5r + 0.5r³ becomes 1 - 3r + 2r³.
  const Variogram unit = *Variogram::single(ModelKind::Spherical, 1.0, 10.0);
  // The values go negative inside the range: at h = 4 the result is 1 - 1.2 + 0.128 = -0.072. At
  // 12, beyond the range, it is 0.
  for (double h : {0.0, 1.0, 4.0, 9.0, 12.0}) {
    const double r = h / 10.0;
    const double want = h < 10.0 ? 1.0 - 3.0 * r + 2.0 * r * r * r : 0.0;
    EXPECT_NEAR(line_covariance(unit, h), want, 1e-6) << h;
  }
}

// ---- bands and fields ----------------------------------------------------------------------

TEST(TurningBandsFields, DrawOrderAndReproducibility) {
  // A pure nugget layout draws only the directions, then the nugget seed.
  auto l = Layout::make({0, 0, 0}, {1, 1, 1}, vario(1.0, {}), params(), 1);
  ASSERT_TRUE(l);
  // Both generators start from the same seed, so h can replay by hand what the layout draws from
  // g.
  random::ChaCha12 g(11), h(11);
  const Bands b = l->bands(4, g);
  // Four directions take three normals each, 12 draws in all. An extra or missing draw would shift
  // the nugget seed and every later use of the generator.
  for (int i = 0; i < 12; ++i) h.normal();
  EXPECT_EQ(b.nugget_seed, h.next_u64());
  ASSERT_EQ(b.directions.size(), 4u);
  // n_bands = 0 draws one band.
  random::ChaCha12 z(11);
  EXPECT_EQ(l->bands(0, z).directions.size(), 1u);

  auto s = Layout::make({0, 0, 0}, {20, 10, 5}, spherical(8), params(), 1);
  ASSERT_TRUE(s);
  random::ChaCha12 a(5), c(5);
  const Bands x = s->bands(30, a), y = s->bands(30, c);
  EXPECT_EQ(x.directions, y.directions);
  EXPECT_EQ(x.lines[0].values, y.lines[0].values);
  // Without a nugget the seed stays 0.
  EXPECT_EQ(x.nugget_seed, 0u);
  for (std::size_t i = 0; i < x.directions.size(); ++i) {
    const auto& d = x.directions[i];
    EXPECT_NEAR(d[0] * d[0] + d[1] * d[1] + d[2] * d[2], 1.0, 1e-12);
    // Bands may be shorter than the grid, which is sized for the box diagonal, but interpolation
    // needs at least two cells.
    EXPECT_LE(x.lines[0].values[i].size(), s->grids()[0].rows);
    EXPECT_GE(x.lines[0].values[i].size(), 2u);
  }
}

TEST(TurningBandsFields, InterpolatesAlongTheLine) {
  Bands b;
  b.directions = {{1, 0, 0}};
  b.origins = {0.0};
  // One band along x with cells at 0, 2 and 4 and a weight of 1, so the field equals the line
  // itself.
  b.lines = {BandLine{2.0, 1.0, {{2.0, 4.0, 8.0}}}};
  const std::vector<Point> pts = {{0, 5, 5}, {1, 0, 0}, {3, 0, 0}, {-1, 0, 0}, {4, 0, 0}};
  const std::vector<double> got = b.field_serial(pts);
  // Only x matters for this direction. At x = 1 the value is halfway between 2 and 4, and at x = 3
  // halfway between 4 and 8. Positions before the first cell take its value, and x = 4 falls on
  // the last cell.
  EXPECT_EQ(got, (std::vector<double>{2.0, 3.0, 6.0, 2.0, 8.0}));
}

TEST(TurningBandsFields, NuggetNoiseDependsOnTheExactLocation) {
  auto l = Layout::make({0, 0, 0}, {1, 1, 1}, vario(1.0, {}), params(), 1);
  ASSERT_TRUE(l);
  random::ChaCha12 g(2);
  const Bands b = l->bands(3, g);
  // Zero and negative zero compare equal but have different bits, so noise keyed on raw
  // coordinates would wrongly tell the first two points apart. The last point repeats the first.
  const std::vector<Point> pts = {{0.0, 1, 1}, {-0.0, 1, 1}, {0.5, 1, 1}, {0.0, 1, 1}};
  const auto v = b.field(pts);
  // The nugget holds the whole sill here, so the field is the noise alone, unscaled.
  EXPECT_EQ(v[0], nugget_noise(b.nugget_seed, pts[0]));
  EXPECT_EQ(v[0], v[1]);
  EXPECT_EQ(v[0], v[3]);
  EXPECT_NE(v[0], v[2]);
}

TEST(TurningBandsFields, ParallelSerialAndThreadCountAgree) {
  const Variogram v = vario(0.2, {Structure{ModelKind::Spherical, 0.8, 15.0}});
  std::vector<Point> pts;
  // Uses enough points to divide among threads, all inside the box that the layout is made for.
  for (int i = 0; i < 3000; ++i) pts.push_back({i * 0.01, (i % 37) * 0.3, (i % 11) * 0.7});
  auto l = Layout::make({0, 0, 0}, {30, 11, 7}, v, params(40), 2);
  ASSERT_TRUE(l);
  const std::vector<std::uint64_t> seeds = {1, 2};
  const auto many = l->simulate(params(40), pts, seeds);
  ASSERT_EQ(many.values.size(), 2u);
  // The field kept with the simulation must equal a serial evaluation of its own bands bit for
  // bit, so the order of summation may not depend on threading.
  EXPECT_EQ(many.values[0], many.bands[0].field_serial(pts));
  // The limit lasts as long as this object. It is declared after the first run so that only the
  // second is held to one thread.
  parallel::ThreadLimit one(1);
  const auto single = l->simulate(params(40), pts, seeds);
  EXPECT_EQ(single.values, many.values);
}

// The experimental variogram of unconditional realizations follows the model.
TEST(TurningBandsFields, RealizationsFollowTheVariogram) {
  constexpr int n = 32;
  constexpr double range = 10.0;
  const Variogram v = spherical(range);
  std::vector<Point> pts;
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) pts.push_back({double(x), double(y), double(z)});
  TurningBandsParams p = params(300);
  auto l = Layout::make({0, 0, 0}, {n - 1.0, n - 1.0, n - 1.0}, v, p, 1);
  ASSERT_TRUE(l);
  constexpr int reals = 100;
  // Holds lags 0 to 10, one per unit of distance up to the range. Index 0 is left unused because a
  // zero lag has no spread.
  std::vector<double> gamma(static_cast<std::size_t>(range) + 1, 0.0);
  std::vector<double> pairs(gamma.size(), 0.0);
  for (int k = 0; k < reals; ++k) {
    // Each realization has its own child seed, which keeps them independent yet repeatable.
    random::ChaCha12 g(random::child(1, k));
    const auto f = l->bands(p.n_bands, g).field(pts);
    // x varies fastest, matching the order in which the points were added. Changing one without
    // the other would mix up the directions.
    auto at = [&](int x, int y, int z) { return f[(z * n + y) * n + x]; };
    for (std::size_t h = 1; h < gamma.size(); ++h)
      for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y)
          for (int x = 0; x + int(h) < n; ++x) {
            // Along x, y and z in turn.
            const double dx = at(x + h, y, z) - at(x, y, z);
            const double dy = at(y, x + h, z) - at(y, x, z);
            const double dz = at(y, z, x + h) - at(y, z, x);
            // Half the squared difference, pooled over the three axes. Each realization adds 3 x
            // 32 x 32 x (32 - h) pairs at lag h.
            gamma[h] += 0.5 * (dx * dx + dy * dy + dz * dz);
            pairs[h] += 3;
          }
  }
  for (std::size_t h = 1; h < gamma.size(); ++h)
    EXPECT_NEAR(gamma[h] / pairs[h], v.gamma(double(h)), 0.05) << "lag " << h;
}

// ---- conditioning and the ensemble -------------------------------------------------------------

struct Fixture {
  // The locations are all different, so a conditional field can return each value at its own
  // datum.
  std::vector<Point> coords = {{1, 1, 0}, {8, 2, 0}, {4, 9, 0}, {15, 14, 0}, {11, 6, 0}, {3, 17, 0}};
  std::vector<double> values = {0.3, 1.7, 2.2, 0.9, 5.0, 1.1};
};

TEST(TurningBandsEnsemble, RefusesBadData) {
  const Fixture f;
  const Variogram v = spherical(10);
  const Point lo{0, 0, 0}, hi{1, 1, 1};
  // Three locations against four values, to trigger the length check before anything is fitted.
  std::vector<Point> three(f.coords.begin(), f.coords.begin() + 3);
  std::vector<double> four(f.values.begin(), f.values.begin() + 4);
  EXPECT_EQ(error_of(TurningBandsEnsemble::make(three, four, {}, {}, {}, {}, lo, hi, v, params(), 2)),
            "invalid parameters: data length mismatch");
  EXPECT_EQ(error_of(TurningBandsEnsemble::make({}, {}, {}, {}, {}, {}, lo, hi, v, params(), 2)),
            "insufficient data: no conditioning data");
  const std::vector<std::uint64_t> seeds = {1, 2, 3};
  // Two vectors for three seeds fit neither accepted form: one shared vector, or one for each
  // seed.
  const std::vector<std::vector<double>> two = {f.values, f.values};
  EXPECT_EQ(error_of(TurningBandsEnsemble::with_realizations(f.coords, two, {}, {}, lo, hi, v,
                                                             params(), seeds)),
            "invalid parameters: one values vector, or one per realization");
  EXPECT_EQ(error_of(TurningBandsEnsemble::with_realizations(f.coords, {}, {}, {}, lo, hi, v,
                                                             params(), seeds)),
            "invalid parameters: one values vector, or one per realization");
  TurningBandsParams capped = params();
  capped.search.high_grade = estimation::HighGrade{2.0, 3.0, std::nullopt, {}};
  // The three vectors are identical and still refused with a high-grade restriction. Shared data
  // must be passed as a single vector.
  const std::vector<std::vector<double>> per = {f.values, f.values, f.values};
  EXPECT_EQ(error_of(TurningBandsEnsemble::with_realizations(f.coords, per, {}, {}, lo, hi, v,
                                                             capped, seeds)),
            "invalid parameters: a high-grade restriction needs the same data values in every "
            "realization");
  const std::vector<std::vector<double>> one = {f.values};
  auto shared = TurningBandsEnsemble::with_realizations(f.coords, one, {}, {}, lo, hi, v, capped, seeds);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->members(), 3u);
  // Members that share data use the same fitted transforms object, not equal copies.
  EXPECT_EQ(&shared->fitted(0), &shared->fitted(2));
}

TEST(TurningBandsEnsemble, BatchSizes) {
  const Fixture f;
  auto e = TurningBandsEnsemble::make(f.coords, f.values, {}, {}, {}, {}, {0, 0, 0}, {1, 1, 1},
                                      spherical(10), params(), 5);
  ASSERT_TRUE(e);
  // A batch is 2^27 divided by targets plus the 6 data, held between 1 and the member count. Ten
  // targets would allow millions of members, so all five go together.
  EXPECT_EQ(e->batch(10), 5u);
  // 2^27 - 6 targets plus 6 data fill the budget exactly, for one member. One target more would
  // round down to 0, which is raised to 1. Half as many nodes allow two.
  EXPECT_EQ(e->batch((std::size_t{1} << 27) - 6), 1u);
  EXPECT_EQ(e->batch((std::size_t{1} << 27) - 5), 1u);
  EXPECT_EQ(e->batch((std::size_t{1} << 26) - 6), 2u);
}

TEST(TurningBandsEnsemble, ConditionalValuesHonourTheDataAndIgnoreBatching) {
  const Fixture f;
  // The data locations come first, so the first six results of each member must return the data. A
  // 50 by 50 grid with a spacing of 0.4 follows.
  std::vector<Point> targets = f.coords;
  for (int i = 0; i < 2500; ++i) targets.push_back({(i % 50) * 0.4, (i / 50) * 0.4, 0.0});
  // The layout depends on the box, so every ensemble compared here must be given the same one.
  const Box box = bounds(targets);
  auto e = TurningBandsEnsemble::make(f.coords, f.values, {}, {}, {}, {}, box.low, box.high,
                                      spherical(10), params(), 5);
  ASSERT_TRUE(e);
  auto none = [](std::size_t) -> std::optional<std::span<const std::uint32_t>> { return std::nullopt; };
  auto all = e->realizations(0, 5, targets, none, std::nullopt);
  ASSERT_TRUE(all);
  for (std::size_t k = 0; k < 5; ++k)
    for (std::size_t i = 0; i < f.coords.size(); ++i) EXPECT_NEAR((*all)[k][i], f.values[i], 1e-9);
  // Asking for member 3 alone must give what it gets among all five, so neither the range nor the
  // batch may affect its draws.
  auto one = e->realizations(3, 4, targets, none, std::nullopt);
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)[0], (*all)[3]);
  auto single = e->realization(3, targets, std::nullopt, std::nullopt);
  ASSERT_TRUE(single);
  EXPECT_EQ(*single, (*all)[3]);
  // Chunking: a target alone gets the value it gets among 2500 others.
  for (std::size_t i : {std::size_t{0}, std::size_t{1500}, std::size_t{2505}}) {
    auto alone = e->realization(1, std::span<const Point>(&targets[i], 1), std::nullopt, std::nullopt);
    ASSERT_TRUE(alone);
    EXPECT_EQ((*alone)[0], (*all)[1][i]) << i;
  }
  // A realization differs from its neighbour member away from the data.
  EXPECT_NE((*all)[0][2000], (*all)[1][2000]);
  // The run seed alone fixes the members, whatever n.
  auto more = TurningBandsEnsemble::make(f.coords, f.values, {}, {}, {}, {}, box.low, box.high,
                                         spherical(10), params(), 8);
  ASSERT_TRUE(more);
  auto again = more->realization(3, targets, std::nullopt, std::nullopt);
  ASSERT_TRUE(again);
  // An ensemble of eight must give the same member 3, so members can be added without changing the
  // earlier ones.
  EXPECT_EQ(*again, (*all)[3]);
}

TEST(TurningBandsEnsemble, RangeAndDomainErrors) {
  const Fixture f;
  const std::vector<std::uint32_t> codes = {0, 0, 1, 1, 0, 1};
  auto e = TurningBandsEnsemble::make(f.coords, f.values, {}, {}, codes, {}, {0, 0, 0}, {1, 1, 1},
                                      spherical(10), params(), 5);
  ASSERT_TRUE(e);
  const std::vector<Point> t = {{2, 2, 0}, {9, 9, 0}};
  // No datum has domain 4, and the single code is too short for two targets.
  const std::vector<std::uint32_t> good = {0, 1}, bad = {0, 4}, short_codes = {0};
  // The returned function holds a view of the codes, not a copy, so the vectors must outlive the
  // call.
  auto given = [&](std::span<const std::uint32_t> c) {
    return [c](std::size_t) -> std::optional<std::span<const std::uint32_t>> { return c; };
  };
  auto none = [](std::size_t) -> std::optional<std::span<const std::uint32_t>> { return std::nullopt; };
  // Ranges are half open and must hold at least one member: 4..4 is empty, 3..6 runs past the end
  // and 5..6 starts there.
  const std::vector<std::tuple<std::size_t, std::size_t, std::string>> ranges = {
      {4, 4, "no realizations 4..4 among 5"}, {3, 6, "no realizations 3..6 among 5"},
      {5, 6, "no realizations 5..6 among 5"}};
  for (const auto& [a, b, msg] : ranges)
    EXPECT_EQ(error_of(e->realizations(a, b, t, given(good), std::nullopt)),
              "invalid parameters: " + msg);
  EXPECT_EQ(error_of(e->realizations(0, 2, t, none, std::nullopt)),
            "invalid parameters: the data have domains; give the targets' domains");
  EXPECT_EQ(error_of(e->realizations(0, 2, t, given(short_codes), std::nullopt)),
            "invalid parameters: one domain per node");
  EXPECT_EQ(error_of(e->realizations(0, 2, t, given(bad), std::nullopt)),
            "invalid parameters: domain 4 has no samples");
  // The trend has the right length for the targets but the ensemble was made without one, so there
  // is no conditional table to use.
  const std::vector<double> trend = {1.0, 2.0};
  EXPECT_EQ(error_of(e->realizations(0, 2, t, given(good), trend)),
            "invalid parameters: a trend at the targets needs one at the data");
  // Each target back-transformed through its own domain: the domain-1 data
  // are 1.1 .. 2.2, and the conditional values stay in that range's transform.
  auto ok = e->realizations(0, 5, f.coords, given(codes), std::nullopt);
  ASSERT_TRUE(ok);
  for (std::size_t i = 0; i < f.coords.size(); ++i) EXPECT_NEAR((*ok)[2][i], f.values[i], 1e-9);
  // No targets: one empty vector per member after the checks.
  auto empty = e->realizations(1, 3, {}, given({}), std::nullopt);
  ASSERT_TRUE(empty);
  // Members 1 and 2 each still get a vector, so callers can index the result without a special
  // case for empty input.
  EXPECT_EQ(empty->size(), 2u);
  EXPECT_TRUE((*empty)[0].empty());
  EXPECT_EQ(error_of(TurningBandsEnsemble::make(f.coords, f.values, {}, {}, {}, {}, {0, 0, 0},
                                                {1, 1, 1}, spherical(10), params(), 2)
                         ->realizations(0, 1, t, given(good), std::nullopt)),
            "invalid parameters: target domains need data domains");
}

TEST(TurningBandsEnsemble, ScoresThroughTheNodeDomain) {
  const Fixture f;
  const std::vector<std::uint32_t> codes = {0, 0, 1, 1, 0, 1};
  auto e = TurningBandsEnsemble::make(f.coords, f.values, {}, {}, codes, {}, {0, 0, 0}, {1, 1, 1},
                                      spherical(10), params(), 2);
  ASSERT_TRUE(e);
  const Transforms& t = e->fitted(1);
  // Datum 0 belongs to the node's domain and has no cap, so its stored score is used as it is.
  EXPECT_EQ(e->score(1, 0, 0u, std::nullopt), t.scores[0]);
  // A capped value, or a datum of another domain, goes through the node's transform.
  EXPECT_EQ(e->score(1, 0, 0u, 0.5), t.of(0u)->forward(0.5, 0.0));
  // Datum 2 belongs to domain 1 but is used for a node in domain 0. Its value of 2.2 is scored
  // again through the transform of domain 0, so that all of a node's neighbours are on one scale.
  EXPECT_EQ(e->score(1, 2, 0u, std::nullopt), t.of(0u)->forward(f.values[2], 0.0));
  EXPECT_NE(e->score(1, 2, 0u, std::nullopt), t.scores[2]);
}

TEST(TurningBandsEnsemble, OneDataVectorPerMember) {
  const Fixture f;
  // Doubling keeps the order of the data but changes its scale. Each member must therefore
  // back-transform through its own table.
  std::vector<double> doubled = f.values;
  for (double& v : doubled) v *= 2.0;
  const std::vector<std::vector<double>> per = {f.values, doubled};
  const std::vector<std::uint64_t> seeds = {5, 6};
  auto e = TurningBandsEnsemble::with_realizations(f.coords, per, {}, {}, {0, 0, 0}, {20, 20, 0},
                                                   spherical(10), params(), seeds);
  ASSERT_TRUE(e);
  auto none = [](std::size_t) -> std::optional<std::span<const std::uint32_t>> { return std::nullopt; };
  auto r = e->realizations(0, 2, f.coords, none, std::nullopt);
  ASSERT_TRUE(r);
  for (std::size_t i = 0; i < f.coords.size(); ++i) {
    EXPECT_NEAR((*r)[0][i], f.values[i], 1e-9);
    EXPECT_NEAR((*r)[1][i], doubled[i], 1e-9);
  }
  // Member k is seeded child(seeds[k], 0): the same as a one-member run of that seed.
  const std::vector<std::uint64_t> second = {6};
  const std::vector<std::vector<double>> only = {doubled};
  auto alone = TurningBandsEnsemble::with_realizations(f.coords, only, {}, {}, {0, 0, 0},
                                                       {20, 20, 0}, spherical(10), params(), second);
  ASSERT_TRUE(alone);
  // Seed 6 is second in one ensemble and alone in the other. Equal directions show that a member's
  // position does not enter its seed.
  EXPECT_EQ(alone->bands()[0].directions, e->bands()[1].directions);
  const std::vector<Point> t = {{13, 3, 0}, {6, 15, 0}};
  parallel::ThreadLimit one(1);
  auto serial = e->realizations(0, 2, t, none, std::nullopt);
  ASSERT_TRUE(serial);
  // The comparison is exact, so the serial path also has to agree when members carry different
  // data.
  EXPECT_EQ((*serial)[1], *alone->realization(0, t, std::nullopt, std::nullopt));
}

TEST(TurningBandsConditioning, NeighboursWeightsAndCaps) {
  auto at = [](double x, double y, double value) {
    Sample s;
    s.x = x;
    s.y = y;
    s.value = value;
    return s;
  };
  // The middle sample, at 9.0, is the only one above the limit of 5.0 set below.
  const std::vector<Sample> samples = {at(0, 0, 1.0), at(1, 0, 9.0), at(0, 1, 2.0)};
  Search s = default_search();
  // With three samples in all, a target needs every one of them within the radius or it gets no
  // neighbours.
  s.min_samples = 3;
  s.radius = 5.0;
  s.high_grade = estimation::HighGrade{5.0, 2.0, std::nullopt, estimation::HighGradeMode::Clamp};
  const Variogram v = spherical(10);
  const SearchTree tree(samples, s, std::nullopt);
  // The first target is about 0.7 from each sample, the second is out of reach, and the third is
  // 2.5 to 3.5 away, within the radius but beyond the high-grade distance of 2.
  const std::vector<Point> t = {{0.5, 0.5, 0}, {50, 50, 0}, {-2.5, 0, 0}};
  auto c = Conditioning::make(t, std::nullopt, tree, samples, v);
  ASSERT_TRUE(c);
  // Target i owns the entries from offset i to offset i + 1. The equal offsets 3 and 3 mean the
  // second target has no neighbours.
  EXPECT_EQ(c->offsets(), (std::vector<std::size_t>{0, 3, 3, 6}));
  for (const Neighbor& n : c->of(0)) EXPECT_FALSE(n.cap);
  for (const Neighbor& n : c->of(2))
    if (n.datum == 1) {
      // The 9.0 is 3.5 away, beyond the distance of 2, so it counts as 5.0 here. Near the first
      // target it keeps its full value and has no cap.
      EXPECT_EQ(n.cap, 5.0);
    }
  // The sevens are markers: a target without neighbours must report false and leave the output as
  // it was.
  std::vector<double> out = {7.0, 7.0}, scratch(2);
  // Fills one score per member for a neighbour. Making the second -2 times the first shows that
  // both members use the same weights without mixing.
  auto fill = [](const Neighbor& n, std::span<double> sc) {
    sc[0] = n.datum;
    sc[1] = -2.0 * n.datum;
  };
  EXPECT_FALSE(c->krige_batch(1, fill, scratch, out));
  EXPECT_EQ(out, (std::vector<double>{7.0, 7.0}));
  ASSERT_TRUE(c->krige_batch(0, fill, scratch, out));
  double want = 0.0;
  for (const Neighbor& n : c->of(0)) want += n.weight * n.datum;
  EXPECT_NEAR(out[0], want, 1e-12);
  EXPECT_NEAR(out[1], -2.0 * want, 1e-12);
}

TEST(TurningBandsSingle, ConditionalGaussianField) {
  const Fixture f;
  const Variogram v = spherical(10);
  random::ChaCha12 g(9);
  EXPECT_EQ(error_of(conditional_gaussian_field(f.coords, std::vector<double>{1.0}, {}, v, params(), g)),
            "invalid parameters: data length mismatch");
  EXPECT_EQ(error_of(conditional_gaussian_field({}, {}, {}, v, params(), g)),
            "insufficient data: no conditioning data");
  auto empty = conditional_gaussian_field(f.coords, f.values, {}, v, params(), g);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  TurningBandsParams p = params();
  // The added target at (200, 200) is far beyond 20 from every datum, while each datum still finds
  // itself.
  p.search.radius = 20.0;
  std::vector<Point> t = f.coords;
  t.push_back({200, 200, 0});
  // Three generators from one seed: a for the run under test, b to redraw its bands by hand, and c
  // to repeat it on a single thread.
  random::ChaCha12 a(4), b(4), c(4);
  auto got = conditional_gaussian_field(f.coords, f.values, t, v, p, a);
  ASSERT_TRUE(got);
  for (std::size_t i = 0; i < f.coords.size(); ++i) EXPECT_NEAR((*got)[i], f.values[i], 1e-9);
  // Beyond the search radius: the unconditional field of the same bands.
  auto layout = Layout::make({1, 1, 0}, {200, 200, 0}, v, p, 1);
  // The box spans the data and the targets together, from (1, 1, 0) to (200, 200, 0). Any other
  // box could change the grid and the draws, and the exact comparison below would fail.
  ASSERT_TRUE(layout);
  const Bands bands = layout->bands(p.n_bands, b);
  EXPECT_EQ(got->back(), bands.field(std::span<const Point>(&t.back(), 1))[0]);
  parallel::ThreadLimit one(1);
  EXPECT_EQ(*conditional_gaussian_field(f.coords, f.values, t, v, p, c), *got);
}

TEST(TurningBandsSingle, BoundsAndEmptyTargets) {
  // The NaN is skipped when taking the minimum and maximum, so z comes from the second point alone
  // and both ends are 5.
  const Box b = bounds(std::vector<Point>{{0, 0, kNaN}, {2, 1, 5}});
  EXPECT_EQ(b.low, (Point{0, 0, 5}));
  EXPECT_EQ(b.high, (Point{2, 1, 5}));
  // With no points the box stays inverted, low at plus infinity and high at minus infinity, so it
  // holds nothing.
  const Box none = bounds({});
  EXPECT_EQ(none.low, (Point{kInf, kInf, kInf}));
  EXPECT_EQ(none.high, (Point{-kInf, -kInf, -kInf}));
  // No targets: nothing is checked.
  auto r = turning_bands({}, std::vector<double>{1.0}, {}, {}, {}, spherical(1), params());
  // One value against no coordinates would normally be a length mismatch, but an empty target list
  // returns first.
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

// ---- parameters --------------------------------------------------------------------------

TEST(TurningBandsParamsJson, RoundTripAndRefusals) {
  util::json::Writer w;
  write_json(w, params(300, std::nullopt, 7));
  const std::string text = w.take();
  // Searching backwards from position 0 tests for a prefix. A missing step is written as an
  // explicit null, not left out.
  EXPECT_EQ(text.rfind("{\"n_bands\":300,\"step\":null,\"search\":{", 0), 0u);
  TurningBandsParams back;
  ASSERT_TRUE(read_json(*util::json::parse(text), back));
  EXPECT_EQ(back, params(300, std::nullopt, 7));

  util::json::Writer sw;
  estimation::write_json(sw, default_search());
  const std::string search = sw.take();
  // Reduces each outcome to one string, either the fields read or the error message, so that
  // accepted and refused texts fit in the same table.
  auto read = [](const std::string& t) -> std::string {
    TurningBandsParams p;
    auto parsed = util::json::parse(t);
    if (!parsed) return parsed.error().message();
    auto r = read_json(*parsed, p);
    if (r) return "ok " + std::to_string(p.n_bands) + " " +
                  (p.step ? std::to_string(*p.step) : std::string("none")) + " " +
                  std::to_string(p.seed);
    return r.error().message();
  };
  // An absent step reads as none and unknown keys are skipped. Of two missing fields the first in
  // declaration order is named, and a repeated key is refused even when its first value was null.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"n_bands\":3,\"search\":" + search + ",\"seed\":1}", "ok 3 none 1"},
      {"{\"n_bands\":3,\"step\":5,\"x\":[1],\"search\":" + search + ",\"seed\":1}", "ok 3 5.000000 1"},
      {"[300,null," + search + ",7]", "ok 300 none 7"},
      {"{\"n_bands\":3,\"search\":" + search + "}", "missing field `seed`"},
      {"{\"search\":" + search + "}", "missing field `n_bands`"},
      {"[300,null," + search + "]", "invalid length 3, expected struct TurningBandsParams with 4 elements"},
      {"[300,null," + search + ",7,1]", "invalid length 5, expected fewer elements in array"},
      {"{\"n_bands\":3,\"step\":null,\"step\":2,\"search\":" + search + ",\"seed\":1}",
       "duplicate field `step`"},
      {"\"x\"", "invalid type: string \"x\", expected struct TurningBandsParams"},
  };
  // Only the start of each message is compared, so text that follows the expected words does not
  // matter.
  for (const auto& [t, want] : cases) EXPECT_EQ(read(t).rfind(want, 0), 0u) << t << " -> " << read(t);
  EXPECT_NE(read("{\"n_bands\":3,\"step\":\"a\",\"search\":" + search + ",\"seed\":1}")
                .find("expected f64"),
            std::string::npos);
}

}  // namespace
}  // namespace gralven::simulation::turning_bands
