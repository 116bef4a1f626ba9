/*
 * Checks how sample pairs are binned into direction and lag cells, and the cone curves and plane
 * maps drawn from those cells. Seeded random points and values go both to PairHistogram::build and
 * to a plain double loop, and the cells must agree. The shared layout is 20 dip bands by 80
 * azimuth sectors, 1600 directions, each with n_lags classes and nine sums. Cones are then held
 * against the experimental sweep, and one plane map row against a cone, so a binning error can
 * surface in the later tests too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gralven/util/parallel.h"
#include "gralven/variogram/empirical.h"
#include "gralven/variogram/surface.h"

namespace gralven::variogram {
namespace {

using core::Point3;
constexpr double kPi = 3.141592653589793;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Coordinates are uniform from 0 to extent, with z then multiplied by zscale. Three numbers are
// drawn per point whatever zscale is, so a flat cloud (zscale 0) keeps the same x and y as a full
// one with the same seed.
std::vector<Point3> random_points(std::size_t n, double extent, unsigned seed, double zscale = 1.0) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, extent);
  std::vector<Point3> p(n);
  for (auto& q : p) q = {u(rng), u(rng), u(rng) * zscale};
  return p;
}

// The absolute value plus 0.5 keeps each value at 0.5 or more. Tests that run the
// pairwise-relative estimator depend on this, because it rejects negative values.
std::vector<double> random_values(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::vector<double> v(n);
  for (auto& x : v) x = 0.5 + std::abs(g(rng));
  return v;
}

// A Gaussian-covariance field by summed random cosines: the correlation
// length is `lx` along x (east), `ly` along y (north), `lz` along z.
std::vector<double> spectral_field(const std::vector<Point3>& p, double lx, double ly, double lz, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  std::uniform_real_distribution<double> phase(0.0, 2.0 * kPi);
  constexpr int kWaves = 400;
  std::vector<std::array<double, 4>> waves(kWaves);
  // Each wave holds three frequencies and a phase. Dividing a standard normal by the length gives
  // the Gaussian shape: along x the expected correlation at distance h is exp(-h²/(2·lx²)), about
  // 0.61 at h = lx. A longer length means lower frequencies and a smoother field on that axis.
  for (auto& w : waves) w = {g(rng) / lx, g(rng) / ly, g(rng) / lz, phase(rng)};
  std::vector<double> v(p.size(), 0.0);
  for (std::size_t i = 0; i < p.size(); ++i) {
    double s = 0.0;
    for (const auto& w : waves) s += std::cos(w[0] * p[i][0] + w[1] * p[i][1] + w[2] * p[i][2] + w[3]);
    // A cosine with a uniform random phase has variance 1/2, so 400 of them sum to 200; the factor
    // 2/400 brings the field back to unit variance around a mean of 10.
    v[i] = 10.0 + s * std::sqrt(2.0 / kWaves);
  }
  return v;
}

// Direction cell and lag class of one pair, written from the binning rules.
struct Bin {
  // Ranges after clamping: band 0 to 19 (dip in steps of 4.5 degrees), sector 0 to 79 (azimuth in
  // steps of 4.5 degrees), lag 0 to n_lags - 1.
  std::size_t band, sector, lag;
};
// Gives no bin for coincident points, which have no direction, or for pairs longer than max_lag. A
// distance equal to max_lag is still binned.
std::optional<Bin> brute_bin(const Point3& a, const Point3& b, const Lags& lags, std::uint64_t n_lags) {
  double dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
  const double r = std::sqrt(dx * dx + dy * dy + dz * dz);
  if (r == 0.0 || r > lags.max_lag) return std::nullopt;
  // Upward vectors are reversed so that the dip lies between 0 and 90 degrees. Horizontal pairs
  // are not folded, so east and west stay in separate sectors, 20 and 60, and a cone has to look
  // both ways to gather them.
  if (dz > 0.0) {
    dx = -dx;
    dy = -dy;
    dz = -dz;
  }
  // The min guards against a ratio rounded just above 1, for which asin would return NaN.
  const double dip = std::asin(std::min(1.0, -dz / r)) * 180.0 / kPi;
  // With dx as the first argument the angle runs clockwise from north (+y): east is 90 and west is
  // -90, which the next step turns into 270.
  double az = std::atan2(dx, dy) * 180.0 / kPi;
  if (az < 0.0) az += 360.0;
  // The upper edges fall into the last class instead of one past it. A dip of 90 gives 90 / 4.5 =
  // 20 and becomes band 19; a distance of 10 with ten classes of width 1 gives 10 and becomes lag
  // 9.
  return Bin{std::min<std::size_t>(static_cast<std::size_t>(dip / 4.5), 19),
             std::min<std::size_t>(static_cast<std::size_t>(az / 4.5), 79),
             std::min<std::size_t>(static_cast<std::size_t>(r / lags.lag_width), n_lags - 1)};
}

// Lag varies fastest, then sector, then band. With ten lags, band 0, sector 20, lag 2 is cell
// (0·80 + 20)·10 + 2 = 202. The expected cells in the tests are written with the same formula.
std::size_t cell_of(const Bin& b, std::uint64_t n_lags) { return (b.band * 80 + b.sector) * n_lags + b.lag; }

// Brute-force counts, Σ(t − h)² and Σt per cell.
struct BruteCells {
  std::vector<std::uint64_t> counts;
  std::vector<double> sq, tails;
};
BruteCells brute(const std::vector<Point3>& p, const std::vector<double>& v, const Lags& lags) {
  const std::uint64_t nl = lag_count(lags);
  BruteCells out{std::vector<std::uint64_t>(nl * 1600, 0), std::vector<double>(nl * 1600, 0.0),
                 std::vector<double>(nl * 1600, 0.0)};
  for (std::size_t a = 0; a < p.size(); ++a) {
    // Starting at a + 1 visits each unordered pair once and makes the lower index the tail.
    for (std::size_t i = a + 1; i < p.size(); ++i) {
      const auto b = brute_bin(p[a], p[i], lags, nl);
      if (!b) continue;
      const std::size_t c = cell_of(*b, nl);
      ++out.counts[c];
      out.sq[c] += (v[a] - v[i]) * (v[a] - v[i]);
      // The tail stays v[a] even when brute_bin reversed the vector: folding changes the direction
      // cell, not which sample counts as tail.
      out.tails[c] += v[a];
    }
  }
  return out;
}

// Compares the sums bit by bit, so even a last-digit difference from adding in another order
// fails. The size check comes first because a's size drives the loop that also indexes b.
void expect_same_histogram(const PairHistogram& a, const PairHistogram& b) {
  ASSERT_EQ(a.sums.size(), b.sums.size());
  EXPECT_EQ(a.counts, b.counts);
  for (std::size_t c = 0; c < a.sums.size(); ++c) {
    for (std::size_t k = 0; k < 9; ++k) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(a.sums[c][k]), std::bit_cast<std::uint64_t>(b.sums[c][k]))
          << "cell " << c << " sum " << k;
    }
  }
}

// Small sets take the plain scan, the larger one with a short max_lag the k-d
// tree; both must bin exactly the pairs the rules select.
TEST(PairHistogram, CellsMatchBruteForce) {
  struct Case {
    std::size_t n;
    double extent, zscale;
    Lags lags;
  };
  const Case cases[] = {
      {120, 50.0, 1.0, {30.0, 4.0}},
      {150, 20.0, 0.2, {100.0, 7.0}},   // max_lag beyond the data
      {1500, 100.0, 0.5, {12.0, 1.5}},  // tree path
  };
  for (const Case& c : cases) {
    const auto p = random_points(c.n, c.extent, 11 + static_cast<unsigned>(c.n), c.zscale);
    const auto v = random_values(c.n, 5);
    auto h = PairHistogram::build(p, v, c.lags);
    ASSERT_TRUE(h) << h.error().message();
    const auto ref = brute(p, v, c.lags);
    ASSERT_EQ(h->n_lags, lag_count(c.lags));
    ASSERT_EQ(h->counts.size(), ref.counts.size());
    // Counts are integers and must match exactly. The sums below get a tolerance, since adding the
    // same terms in another order can change the rounding; the 1 in it keeps the tolerance above
    // zero for empty cells.
    EXPECT_EQ(h->counts, ref.counts) << "n = " << c.n;
    for (std::size_t k = 0; k < ref.sq.size(); ++k) {
      EXPECT_NEAR(h->sums[k][0], ref.sq[k], 1e-9 * (1.0 + ref.sq[k]));
      EXPECT_NEAR(h->sums[k][2], ref.tails[k], 1e-9 * (1.0 + ref.tails[k]));
    }
  }
}

TEST(PairHistogram, IndependentOfThreadCount) {
  const auto p = random_points(1200, 80.0, 3);
  const auto v = random_values(1200, 4);
  const Lags lags{15.0, 2.0};
  // Declared outside the block so the result outlives it. The block ends the one-thread limit
  // before the eight-thread limit is created.
  std::optional<PairHistogram> one;
  {
    parallel::ThreadLimit limit(1);
    auto h = PairHistogram::build(p, v, lags);
    ASSERT_TRUE(h);
    one = std::move(*h);
  }
  parallel::ThreadLimit limit(8);
  auto eight = PairHistogram::build(p, v, lags);
  ASSERT_TRUE(eight);
  expect_same_histogram(*one, *eight);
}

// A direction is (sin az·cos dip, cos az·cos dip, -sin dip), taken at the cell's centre. The last
// index is 19·80 + 79 = 1599; its centre dips 19.5·4.5 = 87.75 degrees, so z is about -0.999.
TEST(PairHistogram, DirectionCentres) {
  auto h = PairHistogram::build(std::vector<Point3>{{0, 0, 0}, {1, 0, 0}}, std::vector<double>{1, 2}, {2.0, 1.0});
  ASSERT_TRUE(h);
  ASSERT_EQ(h->directions.size(), 1600u);
  // Band 0, sector 0: dip 2.25, azimuth 2.25 degrees.
  const double d = 2.25 * kPi / 180.0;
  EXPECT_NEAR(h->directions[0][0], std::sin(d) * std::cos(d), 1e-15);
  EXPECT_NEAR(h->directions[0][1], std::cos(d) * std::cos(d), 1e-15);
  EXPECT_NEAR(h->directions[0][2], -std::sin(d), 1e-15);
  // Band 19, sector 79 is steep, pointing down.
  EXPECT_LT(h->directions[1599][2], -0.99);
  EXPECT_EQ(h->lag_centers(), (std::vector<double>{0.5, 1.5}));
}

// Where single pairs land.
TEST(PairHistogram, SinglePairPlacement) {
  struct Case {
    const char* name;
    Point3 a, b;
    Lags lags;
    std::optional<std::size_t> cell;  // (band·80 + sector)·n_lags + lag, none when skipped
    double tail_sum;                  // Σt of that cell
  };
  // Worked example for the last row: (1, 1, 1) is reversed to (-1, -1, -1), with length 1.73 and
  // so lag 1. Its dip of 35.26 degrees gives 35.26 / 4.5 = 7.8, band 7, and its azimuth of 225
  // gives sector 50.
  const Case cases[] = {
      {"coincident", {1, 1, 1}, {1, 1, 1}, {10.0, 1.0}, std::nullopt, 0.0},
      {"beyond max_lag", {0, 0, 0}, {10.5, 0, 0}, {10.0, 1.0}, std::nullopt, 0.0},
      {"exactly max_lag, last class", {0, 0, 0}, {0, 10.0, 0}, {10.0, 1.0}, (0 * 80 + 0) * 10 + 9, 5.0},
      {"one class", {0, 0, 0}, {0, 3.0, 0}, {3.0, 3.0}, 0, 5.0},
      {"east, azimuth 90", {0, 0, 0}, {2.0, 0, 0}, {10.0, 1.0}, (0 * 80 + 20) * 10 + 2, 5.0},
      {"west, azimuth 270", {2.0, 0, 0}, {0, 0, 0}, {10.0, 1.0}, (0 * 80 + 60) * 10 + 2, 5.0},
      {"straight down", {0, 0, 5}, {0, 0, 0}, {10.0, 1.0}, (19 * 80 + 0) * 10 + 5, 5.0},
      // Up and to the north-east: binned as down and south-west, tail kept.
      {"head above", {0, 0, 0}, {1.0, 1.0, 1.0}, {10.0, 1.0}, (7 * 80 + 50) * 10 + 1, 5.0},
  };
  for (const Case& c : cases) {
    auto h = PairHistogram::build(std::vector<Point3>{c.a, c.b}, std::vector<double>{5.0, 7.0}, c.lags);
    ASSERT_TRUE(h) << c.name;
    std::uint64_t total = 0;
    // The total over all cells shows that the pair landed once and nowhere else, which a look at
    // the expected cell alone would not.
    for (auto n : h->counts) total += n;
    if (!c.cell) {
      EXPECT_EQ(total, 0u) << c.name;
      continue;
    }
    ASSERT_EQ(total, 1u) << c.name;
    EXPECT_EQ(h->counts[*c.cell], 1u) << c.name;
    EXPECT_EQ(h->sums[*c.cell][2], c.tail_sum) << c.name;
    // Sum 3 is the head total, here the second point's 7, and sum 0 the squared difference, (5 -
    // 7)² = 4. These small whole numbers are exact in floating point, so no tolerance is needed.
    EXPECT_EQ(h->sums[*c.cell][3], 7.0) << c.name;
    EXPECT_EQ(h->sums[*c.cell][0], 4.0) << c.name;
  }
}

TEST(PairHistogram, Errors) {
  const std::vector<Point3> two{{0, 0, 0}, {1, 0, 0}};
  const std::vector<double> vals{1.0, 2.0};
  struct Case {
    std::vector<Point3> p;
    std::vector<double> v;
    Lags lags;
    ErrorKind kind;
    std::string message;
  };
  // Each row breaks one rule. A NaN max_lag must be caught by the positivity check, although a
  // plain test for "not above zero" written as <= 0 would let it through.
  const Case cases[] = {
      {two, {1.0}, {5, 1}, ErrorKind::InsufficientData, "locations and values length mismatch"},
      {{{0, 0, 0}}, {1.0}, {5, 1}, ErrorKind::InsufficientData, "at least 2 samples required"},
      {two, vals, {5, 0}, ErrorKind::InvalidParameters, "lag_width and max_lag must be positive"},
      {two, vals, {kNaN, 1}, ErrorKind::InvalidParameters, "lag_width and max_lag must be positive"},
      {two, vals, {-1, 1}, ErrorKind::InvalidParameters, "lag_width and max_lag must be positive"},
      {two, vals, {1025, 1}, ErrorKind::InvalidParameters, "max_lag / lag_width must not exceed 1024"},
      {{{0, 0, 0}, {kNaN, 0, 0}}, vals, {5, 1}, ErrorKind::InvalidParameters, "locations and values must be finite"},
      {two, {1.0, HUGE_VAL}, {5, 1}, ErrorKind::InvalidParameters, "locations and values must be finite"},
  };
  for (const Case& c : cases) {
    auto h = PairHistogram::build(c.p, c.v, c.lags);
    ASSERT_FALSE(h) << c.message;
    EXPECT_EQ(h.error().kind(), c.kind) << c.message;
    EXPECT_EQ(h.error().detail(), c.message);
  }
  // The limit of 1024 classes is inclusive: 1024 / 1 passes where 1025 / 1 fails above.
  EXPECT_TRUE(PairHistogram::build(two, vals, {1024, 1}));
}

// Every cell taken, the cone is the omnidirectional variogram of the pair
// sweep over the same pairs.
TEST(PairHistogramCone, OmnidirectionalMatchesSweep) {
  const auto p = random_points(400, 60.0, 8);
  const auto v = random_values(400, 9);
  const Lags lags{25.0, 2.5};
  for (Estimator e : {Estimator::Matheron, Estimator::CressieHawkins, Estimator::Madogram,
                      Estimator::PairwiseRelative, Estimator::Covariance, Estimator::Correlogram}) {
    auto h = PairHistogram::build(p, v, lags);
    ASSERT_TRUE(h);
    const auto sc = scale(v, e, false);
    ASSERT_TRUE(sc);
    // A minimum cosine of -1 accepts every cell. The centres all point below the horizontal, so
    // their cosine with this downward axis is positive anyway.
    const ConeCurve curve = h->cone({0, 0, -1}, e, -1.0, sc->variance, sc->divisor);
    auto ref = experimental(Support::points(p), v, lags, e, std::nullopt, false);
    ASSERT_TRUE(ref);
    ASSERT_EQ(ref->lags.size(), curve.gammas.size());
    for (std::size_t k = 0; k < ref->lags.size(); ++k) {
      EXPECT_EQ(curve.counts[k], ref->counts[k]);
      EXPECT_NEAR(curve.gammas[k], ref->gammas[k], 1e-9 * (1.0 + std::abs(ref->gammas[k])));
    }
  }
}

TEST(PairHistogramCone, TwoSidedWholeCells) {
  // An east pair and a west pair, both in direction cells of azimuth 90/270.
  const std::vector<Point3> p{{0, 0, 0}, {2, 0, 0}, {10, 10, 0}, {8, 10, 0}, {20, 20, 0}, {20, 22, 0}};
  const std::vector<double> v{1, 3, 1, 5, 0, 0};
  // Only the three neighbouring pairs of length 2 are within max_lag 2.5. Width 1 gives three
  // classes, and length 2 falls in the last one.
  auto h = PairHistogram::build(p, v, {2.5, 1.0});
  ASSERT_TRUE(h);
  // East-west cone, 10 degrees: both horizontal pairs, not the north one.
  const auto ew = h->cone({1, 0, 0}, Estimator::Matheron, std::cos(10.0 * kPi / 180.0), 0.0, 1.0);
  EXPECT_EQ(ew.counts, (std::vector<std::uint64_t>{0, 0, 2}));
  // The squared differences are (1 - 3)² = 4 and (1 - 5)² = 16, so half their mean over two pairs
  // is 5. Empty classes report 0.
  EXPECT_EQ(ew.gammas, (std::vector<double>{0.0, 0.0, 0.5 * (4.0 + 16.0) / 2.0}));
  // Cells whose centre is outside the cone are left whole: a 1-degree cone
  // along east accepts no centre (centres sit 2.25 degrees off).
  const auto narrow = h->cone({1, 0, 0}, Estimator::Matheron, std::cos(1.0 * kPi / 180.0), 0.0, 1.0);
  EXPECT_EQ(narrow.counts, (std::vector<std::uint64_t>{0, 0, 0}));
  // The correlogram of a class of constant heads is undefined: NaN, not 0.
  const auto corr = h->cone({0, 1, 0}, Estimator::Correlogram, std::cos(10.0 * kPi / 180.0), 1.0, 1.0);
  EXPECT_EQ(corr.counts, (std::vector<std::uint64_t>{0, 0, 1}));
  EXPECT_TRUE(std::isnan(corr.gammas[2]));
  EXPECT_EQ(corr.gammas[0], 0.0);
}

TEST(Populated, NeedsThreeClassesAndThirtyPairs) {
  const std::vector<double> lags{0.5, 1.5, 2.5, 3.5};
  struct Case {
    std::vector<double> gammas;
    std::vector<std::uint64_t> counts;
    std::optional<std::size_t> kept;
  };
  // A class counts if it has pairs and its gamma is not NaN. The first row sits exactly on both
  // limits, three classes and 30 pairs; the third has 40 pairs but only two classes; the last
  // loses one class to NaN and one to a zero count.
  const Case cases[] = {
      {{1, 2, 3, 4}, {10, 10, 10, 0}, 3},
      {{1, 2, 3, 4}, {10, 10, 9, 0}, std::nullopt},  // 29 pairs
      {{1, 2, 0, 4}, {20, 20, 0, 0}, std::nullopt},  // two classes
      {{1, 2, kNaN, 4}, {20, 20, 20, 5}, 3},
      {{1, 2, kNaN, 4}, {20, 20, 20, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto e = populated(lags, ConeCurve{c.gammas, c.counts});
    ASSERT_EQ(e.has_value(), c.kept.has_value());
    if (!e) continue;
    EXPECT_EQ(e->lags.size(), *c.kept);
    EXPECT_FALSE(e->covariances);
    for (std::size_t k = 0; k < e->lags.size(); ++k) {
      EXPECT_GT(e->counts[k], 0u);
      EXPECT_FALSE(std::isnan(e->gammas[k]));
    }
  }
}

TEST(AzimuthDip, Table) {
  struct Case {
    Point3 v;
    double az, dip;
  };
  // Dip is positive downward and azimuth runs clockwise from north. Unlike the histogram,
  // azimuth_dip does not fold upward vectors: (0, 1, 1) keeps its dip of -45. Vertical and zero
  // vectors get azimuth 0.
  const Case cases[] = {
      {{0, 0, -1}, 0, 90}, {{1, 0, 0}, 90, 0},   {{0, -1, 0}, 180, 0}, {{0, 0, 0}, 0, 0},
      {{-2, 0, 0}, 270, 0}, {{0, 1, 1}, 0, -45}, {{1, 1, -std::sqrt(2.0)}, 45, 45},
  };
  for (const Case& c : cases) {
    const auto [az, dip] = azimuth_dip(c.v);
    EXPECT_NEAR(az, c.az, 1e-12);
    EXPECT_NEAR(dip, c.dip, 1e-12);
  }
}

// Sets only the lags. Tests below rely on the defaults for the rest: 36 angle steps, a tolerance
// of 22.5 degrees and the Matheron estimator.
MapParams map_params(double max_lag, double width) {
  MapParams m;
  m.lags = {max_lag, width};
  return m;
}

TEST(PlaneMap, FindsMajorDirection) {
  // Long correlation north (y), short east (x), in a flat layer.
  const auto p = random_points(1500, 100.0, 21, 0.0);
  const auto v = spectral_field(p, 4.0, 20.0, 1.0, 22);
  MapParams params = map_params(50.0, 2.5);
  auto m = plane_map(p, v, {1, 0, 0}, {0, 1, 0}, params);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->angles.size(), 36u);
  ASSERT_EQ(m->gammas.size(), 36u * 20u);
  // Angle 0 is east, angle π/2 (step 18) north.
  ASSERT_TRUE(m->ranges[0]);
  ASSERT_TRUE(m->ranges[18]);
  // The correlation lengths differ by a factor of 5 (20 against 4); asking for 2.5 leaves room for
  // sampling noise and for the cone mixing nearby directions.
  EXPECT_GT(*m->ranges[18], 2.5 * *m->ranges[0]);
  std::size_t best = 0;
  for (std::size_t k = 0; k < 36; ++k) {
    // Directions without a range are skipped. The 36 steps cover half a turn at 5 degrees each, so
    // the accepted steps 15 to 21 mean 75 to 105 degrees, within 15 of north.
    if (m->ranges[k] && (!m->ranges[best] || *m->ranges[k] > *m->ranges[best])) best = k;
  }
  EXPECT_GE(best, 15u);
  EXPECT_LE(best, 21u);
}

TEST(PlaneMap, BasisAndDeterminism) {
  const auto p = random_points(700, 60.0, 31, 0.3);
  const auto v = random_values(700, 32);
  const MapParams params = map_params(30.0, 3.0);
  std::optional<PlaneMap> one;
  {
    parallel::ThreadLimit limit(1);
    auto m = plane_map(p, v, {1, 0, 0}, {0, 1, 0}, params);
    ASSERT_TRUE(m);
    one = std::move(*m);
  }
  parallel::ThreadLimit limit(8);
  // v need not be orthogonal nor unit; u need not be unit.
  auto skew = plane_map(p, v, {3, 0, 0}, {1, 1, 0}, params);
  ASSERT_TRUE(skew);
  EXPECT_EQ(one->lags, skew->lags);
  EXPECT_EQ(one->angles, skew->angles);
  EXPECT_EQ(one->counts, skew->counts);
  ASSERT_EQ(one->gammas.size(), skew->gammas.size());
  for (std::size_t k = 0; k < one->gammas.size(); ++k) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(one->gammas[k]), std::bit_cast<std::uint64_t>(skew->gammas[k]));
  }
  EXPECT_EQ(one->ranges, skew->ranges);
  // Row k is the cone along cos θ·u + sin θ·v.
  auto h = PairHistogram::build(p, v, params.lags);
  ASSERT_TRUE(h);
  // Step 9 is 45 degrees. Rows are stored one after another with one entry per lag, so with 30 / 3
  // = 10 classes this row fills entries 90 to 99.
  const double t = one->angles[9];
  const auto curve = h->cone({std::cos(t), std::sin(t), 0.0}, Estimator::Matheron,
                             std::cos(22.5 * kPi / 180.0), 0.0, 1.0);
  for (std::size_t l = 0; l < one->lags.size(); ++l) {
    EXPECT_EQ(one->counts[9 * one->lags.size() + l], curve.counts[l]);
    EXPECT_EQ(one->gammas[9 * one->lags.size() + l], curve.gammas[l]);
  }
}

TEST(PlaneMap, SparseDirectionsHaveNoRange) {
  // Four samples: too few pairs for any direction.
  const std::vector<Point3> p{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
  auto m = plane_map(p, std::vector<double>{1, 2, 3, 4}, {1, 0, 0}, {0, 1, 0}, map_params(4.0, 1.0));
  ASSERT_TRUE(m);
  // Four samples make six pairs, far below the thirty that populated asks for. The counts are
  // still filled in when no range is given.
  for (const auto& r : m->ranges) EXPECT_FALSE(r);
  EXPECT_EQ(m->counts[0 * 4 + 1], 3u);  // along u, lag class 1: the three unit pairs
}

TEST(PlaneMap, Errors) {
  const std::vector<Point3> p{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  const std::vector<double> v{1.0, -2.0, 3.0};
  struct Case {
    MapParams params;
    Point3 u, w;
    std::vector<double> values;
    ErrorKind kind;
    std::string message;
  };
  // Applies one change to a fresh, valid parameter set, so each row differs from a working call in
  // a single respect and the expected message does not depend on the order of the checks.
  auto with = [](auto f) {
    MapParams m = map_params(5.0, 1.0);
    f(m);
    return m;
  };
  const Case cases[] = {
      {with([](MapParams& m) { m.angle_steps = 0; }), {1, 0, 0}, {0, 1, 0}, v, ErrorKind::InvalidParameters,
       "angle_steps must be positive"},
      {with([](MapParams& m) { m.angle_steps = 3601; }), {1, 0, 0}, {0, 1, 0}, v, ErrorKind::InvalidParameters,
       "angle_steps must not exceed 3600"},
      {with([](MapParams& m) { m.tolerance = 0.0; }), {1, 0, 0}, {0, 1, 0}, v, ErrorKind::InvalidParameters,
       "tolerance must be in (0, 90] degrees"},
      {with([](MapParams& m) { m.tolerance = 90.5; }), {1, 0, 0}, {0, 1, 0}, v, ErrorKind::InvalidParameters,
       "tolerance must be in (0, 90] degrees"},
      {with([](MapParams& m) { m.tolerance = kNaN; }), {1, 0, 0}, {0, 1, 0}, v, ErrorKind::InvalidParameters,
       "tolerance must be in (0, 90] degrees"},
      {map_params(5.0, 1.0), {1e-13, 0, 0}, {0, 1, 0}, v, ErrorKind::InvalidParameters,
       "plane basis vector u is degenerate"},
      {map_params(5.0, 1.0), {1, 0, 0}, {-2, 1e-13, 0}, v, ErrorKind::InvalidParameters,
       "plane basis vectors u and v are parallel"},
      {with([](MapParams& m) { m.estimator = Estimator::PairwiseRelative; }), {1, 0, 0}, {0, 1, 0}, v,
       ErrorKind::InvalidParameters, "pairwise-relative needs non-negative values"},
      {with([](MapParams& m) { m.estimator = Estimator::Covariance; }), {1, 0, 0}, {0, 1, 0}, {2, 2, 2},
       ErrorKind::InsufficientData, "values are constant"},
      {map_params(5.0, -1.0), {1, 0, 0}, {0, 1, 0}, v, ErrorKind::InvalidParameters,
       "lag_width and max_lag must be positive"},
      {map_params(5.0, 1.0), {1, 0, 0}, {0, 1, 0}, {1.0}, ErrorKind::InsufficientData,
       "locations and values length mismatch"},
  };
  for (const Case& c : cases) {
    auto m = plane_map(p, c.values, c.u, c.w, c.params);
    ASSERT_FALSE(m) << c.message;
    EXPECT_EQ(m.error().kind(), c.kind) << c.message;
    EXPECT_EQ(m.error().detail(), c.message);
  }
  // The upper end of the tolerance interval is included, while 0 is rejected above.
  EXPECT_TRUE(plane_map(p, v, {1, 0, 0}, {0, 1, 0}, with([](MapParams& m) { m.tolerance = 90.0; })));
}

}  // namespace
}  // namespace gralven::variogram
