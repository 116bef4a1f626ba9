/*
 * Checks two ways of separating a trend from sample values: a polynomial of degree 0 to 2 fitted
 * by detrend, and a kernel average whose bandwidth KernelTrend::fit picks by leave-one-out error.
 * The polynomial tests build values from known coefficients and look at coefficients, residuals
 * and values away from the samples, including samples on a plane and far origins. The kernel tests
 * drive Frame directly for single averages and errors, then fit and eval for whole runs. The last
 * part writes both trends to JSON and reads them back; a loaded kernel trend is checked when it is
 * evaluated, not when it is read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "gralven/transforms/detrend.h"
#include "gralven/util/json.h"
#include "gralven/util/parallel.h"

namespace gralven::transforms {
namespace {

namespace json = util::json;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Rows = std::vector<std::vector<double>>;

// Scattered points in general position (a fixed pseudo-random pattern).
std::vector<Point3> scatter(std::size_t n, bool flat = false) {
  std::vector<Point3> out;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) + 1.0;
    // Keeps the fractional part of a large multiple of a sine, scaled to the range 0 to 10. A
    // point depends only on its index, so a shorter scatter is the beginning of a longer one; some
    // tests below rely on this.
    const auto hash = [t](double a) {
      const double h = std::sin(t * a) * 43758.5453;
      return 10.0 * (h - std::floor(h));
    };
    out.push_back({hash(12.9898), hash(78.233), flat ? 0.0 : hash(37.719)});
  }
  return out;
}

double sum(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

// ---- polynomial trend ----------------------------------------------------------

TEST(PolynomialTrend, ReproducesExactPolynomials) {
  const auto plane = [](const Point3& p) { return 3.0 + 2.0 * p[0] - p[1] + 0.5 * p[2]; };
  // The terms are written in the order of the coefficients: 1, x, y, z, x², y², z², xy, xz, yz.
  // The expected lists below use the same order.
  const auto quad = [](const Point3& p) {
    const auto [x, y, z] = p;
    return 1.0 - x + 2 * y + 0.25 * z + 0.1 * x * x - 0.2 * y * y + 0.3 * z * z + 0.05 * x * y -
           0.15 * x * z + 0.4 * y * z;
  };
  struct Case {
    std::uint32_t degree;
    std::size_t n;
    std::vector<double> coeffs;
  };
  // Degree 1 has 4 terms and degree 2 has 10. The rows with n equal to that number leave no spare
  // sample, so the fit has to solve the system exactly.
  const std::vector<Case> cases = {
      {1, 12, {3.0, 2.0, -1.0, 0.5}},
      {1, 4, {3.0, 2.0, -1.0, 0.5}},  // exactly as many samples as terms
      {2, 30, {1.0, -1.0, 2.0, 0.25, 0.1, -0.2, 0.3, 0.05, -0.15, 0.4}},
      {2, 10, {1.0, -1.0, 2.0, 0.25, 0.1, -0.2, 0.3, 0.05, -0.15, 0.4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("degree " + std::to_string(c.degree) + ", n " + std::to_string(c.n));
    const auto pts = scatter(c.n);
    std::vector<double> v;
    for (const auto& p : pts) v.push_back(c.degree == 1 ? plane(p) : quad(p));
    auto r = detrend(pts, v, c.degree);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->trend.degree, c.degree);
    ASSERT_EQ(r->trend.coeffs.size(), c.coeffs.size());
    for (std::size_t j = 0; j < c.coeffs.size(); ++j)
      EXPECT_NEAR(r->trend.coeffs[j], c.coeffs[j], 1e-9) << "term " << j;
    ASSERT_EQ(r->residuals.size(), c.n);
    for (double e : r->residuals) EXPECT_NEAR(e, 0.0, 1e-9);
    const Point3 off{20.0, -3.0, 4.0};  // away from the samples
    // Away from the samples an error in a coefficient is multiplied by its term, here up to x² =
    // 400, so the tolerance is wider than for the residuals.
    EXPECT_NEAR(r->trend.eval(off), c.degree == 1 ? plane(off) : quad(off), 1e-8);
  }
}

TEST(PolynomialTrend, ResidualsOfNoisyDataSumToZero) {
  // The constant term makes the residuals orthogonal to a column of ones.
  const auto pts = scatter(40);
  std::vector<double> v;
  for (std::size_t i = 0; i < pts.size(); ++i)
    v.push_back(pts[i][0] * 0.3 + std::sin(static_cast<double>(i) * 1.7) * 5.0);
  // The sine added to the values is not a polynomial, so none of these degrees fits exactly and
  // the zero sum says something about the fit.
  for (std::uint32_t degree : {0u, 1u, 2u}) {
    SCOPED_TRACE(degree);
    auto r = detrend(pts, v, degree);
    ASSERT_TRUE(r);
    EXPECT_NEAR(sum(r->residuals), 0.0, 1e-9);
    for (std::size_t i = 0; i < pts.size(); ++i)
      EXPECT_DOUBLE_EQ(r->residuals[i], v[i] - r->trend.eval(pts[i]));
  }
  // Degree 0: the mean, and the deviations from it.
  auto r = detrend(pts, v, 0);
  ASSERT_TRUE(r);
  // With only the constant term, least squares gives the arithmetic mean, which is computed here
  // separately as a check.
  const double mean = sum(v) / static_cast<double>(v.size());
  ASSERT_EQ(r->trend.coeffs.size(), 1u);
  EXPECT_NEAR(r->trend.coeffs[0], mean, 1e-12);
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(r->residuals[i], v[i] - mean, 1e-12);
}

TEST(PolynomialTrend, FlatDataGetsZeroZTerms) {
  const auto pts = scatter(25, /*flat=*/true);
  std::vector<double> v;
  for (const auto& p : pts) v.push_back(5.0 + p[0] - 2.0 * p[1] + 0.5 * p[0] * p[1] + p[1] * p[1]);
  auto r = detrend(pts, v, 2);
  ASSERT_TRUE(r) << r.error().message();
  const auto& c = r->trend.coeffs;
  // Terms 3, 6, 8 and 9 are z, z², xz and yz. With z = 0 at every sample their columns are zero
  // and the data cannot determine them, so the fit must return 0 and not an arbitrary value. The
  // terms without z are still recovered, as the checks below show.
  for (std::size_t j : {3u, 6u, 8u, 9u}) EXPECT_NEAR(c[j], 0.0, 1e-12) << "term " << j;
  EXPECT_NEAR(c[0], 5.0, 1e-9);
  EXPECT_NEAR(c[1], 1.0, 1e-9);
  EXPECT_NEAR(c[2], -2.0, 1e-9);
  EXPECT_NEAR(c[4], 0.0, 1e-9);
  EXPECT_NEAR(c[5], 1.0, 1e-9);
  EXPECT_NEAR(c[7], 0.5, 1e-9);
  for (double e : r->residuals) EXPECT_NEAR(e, 0.0, 1e-9);

  // Constant values on the same flat samples: the mean goes to the constant term and no slope
  // appears in x, y or z.
  auto linear = detrend(pts, std::vector<double>(pts.size(), 2.0), 1);
  ASSERT_TRUE(linear);
  EXPECT_NEAR(linear->trend.coeffs[0], 2.0, 1e-12);
  for (std::size_t j = 1; j < 4; ++j) EXPECT_NEAR(linear->trend.coeffs[j], 0.0, 1e-12);
}

// Samples on one plane say nothing about the trend across it: whatever the
// plane's tilt and the coordinates' origin, the fit must not invent a
// gradient along the plane's normal.
TEST(PolynomialTrend, PlanarSamplesGetNoGradientAcrossTheirPlane) {
  struct Case {
    const char* name;
    double x0, y0;        // origin of the sample box
    double z0, zx, zy;    // the plane z = z0 + zx (x - x0) + zy (y - y0)
    std::uint32_t degree;
  };
  const std::vector<Case> cases = {
      {"level, UTM origin, linear", 500000, 7000000, 1234.5, 0, 0, 1},
      {"level, UTM origin, quadratic", 500000, 7000000, 1234.5, 0, 0, 2},
      {"tilted, UTM origin, linear", 500000, 7000000, 250, 0.3, -0.2, 1},
      {"tilted, UTM origin, quadratic", 500000, 7000000, 250, 0.3, -0.2, 2},
      {"tilted, near the origin, linear", 0, 0, 3, 0.5, 0.25, 1},
      {"tilted, near the origin, quadratic", 0, 0, 3, 0.5, 0.25, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Point3> pts;
    std::vector<double> v;
    // The flat scatter supplies only x and y; z is then computed from the plane, so the samples
    // lie on it up to rounding.
    const auto base = scatter(60, /*flat=*/true);
    for (std::size_t i = 0; i < base.size(); ++i) {
      const double dx = base[i][0] * 100.0;  // a 1 km square
      const double dy = base[i][1] * 100.0;
      pts.push_back({c.x0 + dx, c.y0 + dy, c.z0 + c.zx * dx + c.zy * dy});
      // The values depend on the position within the plane alone. The sine term keeps them from
      // being an exact polynomial, so the fit has real residuals to balance.
      v.push_back(2.0 + 0.01 * dx - 0.02 * dy + 1e-5 * dx * dy +
                  0.5 * std::sin(static_cast<double>(i) * 1.7));
    }
    auto r = detrend(pts, v, c.degree);
    ASSERT_TRUE(r) << r.error().message();
    const double norm = std::sqrt(c.zx * c.zx + c.zy * c.zy + 1.0);
    // The plane z = z0 + zx dx + zy dy has the normal (-zx, -zy, 1), divided here by its length.
    // For slopes 0.3 and -0.2 that length is the square root of 1.13, about 1.063.
    const Point3 normal{-c.zx / norm, -c.zy / norm, 1.0 / norm};
    double along = 0.0;
    for (std::size_t i = 0; i < pts.size(); ++i) {
      const Point3& p = pts[i];
      const double here = r->trend.eval(p);
      // Ties the two results of the fit together: the stored residual must equal the value minus
      // the trend evaluated at the sample, even where coordinates reach 7000000.
      EXPECT_NEAR(v[i] - here, r->residuals[i], 1e-9);
      for (double t : {-50.0, 50.0}) {
        // Moves 50 units off the plane to either side, straight along the normal. The trend must
        // keep the value it has at the sample.
        const Point3 off{p[0] + t * normal[0], p[1] + t * normal[1], p[2] + t * normal[2]};
        EXPECT_NEAR(r->trend.eval(off), here, 1e-6) << "sample " << i << ", " << t << " m across";
      }
      // A step of 50 in x together with 50 * zx in z stays on the plane. The largest change over
      // all samples is kept, so that a trend that is constant everywhere cannot pass the test.
      along = std::max(along, std::abs(r->trend.eval({p[0] + 50.0, p[1], p[2] + 50.0 * c.zx}) - here));
    }
    EXPECT_GT(along, 0.1);  // the trend does follow the data along the plane
    // The trend is fitted as well as anywhere: residuals sum to zero.
    EXPECT_NEAR(sum(r->residuals), 0.0, 1e-6);
  }
}

TEST(PolynomialTrend, ReproducesAQuadraticAtAFarOrigin) {
  // A full 3-D cloud 1 km across at UTM coordinates: the raw design would be
  // near singular, the fit still reproduces the polynomial.
  const auto base = scatter(40);
  std::vector<Point3> pts;
  std::vector<double> v;
  for (const auto& b : base) {
    // The offsets from the origin reach 1000 in x and y and 200 in z. The values are computed from
    // these small offsets, not from the large coordinates, so no digits are lost before the fit
    // sees them.
    const double dx = b[0] * 100.0, dy = b[1] * 100.0, dz = b[2] * 20.0;
    pts.push_back({500000.0 + dx, 7000000.0 + dy, 300.0 + dz});
    v.push_back(1.0 + 0.01 * dx - 0.02 * dy + 0.05 * dz + 1e-5 * dx * dx - 2e-5 * dy * dz);
  }
  auto r = detrend(pts, v, 2);
  ASSERT_TRUE(r) << r.error().message();
  for (double e : r->residuals) EXPECT_NEAR(e, 0.0, 1e-5);
  const Point3 mid{500500.0, 7000500.0, 400.0};
  // At this point dx = 500, dy = 500 and dz = 100. The terms are 1, 0.01 * 500 = 5, -0.02 * 500 =
  // -10, 0.05 * 100 = 5, 1e-5 * 250000 = 2.5 and -2e-5 * 50000 = -1, in total 2.5.
  EXPECT_NEAR(r->trend.eval(mid), 1.0 + 5.0 - 10.0 + 5.0 + 2.5 - 1.0, 1e-5);
}

TEST(PolynomialTrend, BasisAndEvalUseTheCommonTerms) {
  const Point3 p{2.0, 3.0, 5.0};
  EXPECT_EQ(basis(p, 0), (std::vector<double>{1}));
  EXPECT_EQ(basis(p, 1), (std::vector<double>{1, 2, 3, 5}));
  // With x = 2, y = 3 and z = 5 the squares 4, 9, 25 come before the products xy = 6, xz = 10 and
  // yz = 15. Saved coefficients depend on this order. A degree above 2 gives the same terms as 2,
  // as the next check shows.
  EXPECT_EQ(basis(p, 2), (std::vector<double>{1, 2, 3, 5, 4, 9, 25, 6, 10, 15}));
  EXPECT_EQ(basis(p, 7), basis(p, 2));

  // Loaded coefficients may be fewer or more than the terms.
  EXPECT_EQ((Trend{1, {1.0, 1.0}}).eval(p), 3.0);
  // The degree decides how many terms are used, so the two extra coefficients are ignored and 4
  // remains. In the check above, the missing y and z coefficients count as zero and 1 + 2 gives 3.
  // Without coefficients the sum is empty and gives 0.
  EXPECT_EQ((Trend{0, {4.0, 100.0, 100.0}}).eval(p), 4.0);
  EXPECT_EQ((Trend{2, {}}).eval(p), 0.0);
}

TEST(PolynomialTrend, RefusesBadInput) {
  struct Case {
    const char* name;
    std::vector<Point3> pts;
    std::vector<double> values;
    std::uint32_t degree;
    TransformError::Kind kind;
    std::string message;
  };
  const auto four = scatter(4);
  // The sample counts are one short of the number of terms: 0 for degree 0, 3 for degree 1 and 9
  // for degree 2. The overflow row has the full 10 samples and only finite coordinates, so it
  // passes the earlier checks and fails in the solver, with a different error kind.
  const std::vector<Case> cases = {
      {"mismatch", four, {1, 2, 3}, 1, TransformError::InvalidParameters, "length mismatch"},
      {"degree", four, {1, 2, 3, 4}, 3, TransformError::InvalidParameters,
       "degree must be 0, 1, or 2"},
      {"empty", {}, {}, 0, TransformError::InsufficientData, "need \u2265 1 samples for degree 0"},
      {"linear", scatter(3), {1, 2, 3}, 1, TransformError::InsufficientData,
       "need \u2265 4 samples for degree 1"},
      {"quadratic", scatter(9), std::vector<double>(9, 1.0), 2, TransformError::InsufficientData,
       "need \u2265 10 samples for degree 2"},
      {"nan value", four, {1, kNaN, 3, 4}, 1, TransformError::InvalidParameters,
       "coordinates and values must be finite"},
      {"inf coordinate", {{0, 0, 0}, {1, kInf, 0}, {2, 0, 1}, {0, 3, 2}}, {1, 2, 3, 4}, 1,
       TransformError::InvalidParameters, "coordinates and values must be finite"},
      // x² overflows: the decomposition refuses the design matrix.
      {"overflow", {{1e200, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}, {2, 0, 1}, {0, 3, 2},
                    {1, 2, 3}, {3, 1, 2}, {2, 2, 2}, {4, 0, 1}},
       std::vector<double>(10, 1.0), 2, TransformError::FittingFailed,
       "SVD solve failed: the design matrix holds a value that is not finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = detrend(c.pts, c.values, c.degree);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().detail(), c.message);
  }
  // detail() used above is the bare text; message() puts the error kind in front of it.
  EXPECT_EQ(detrend(four, {{1, 2, 3}}, 1).error().message(),
            "invalid parameters: length mismatch");
}

// ---- kernel trend --------------------------------------------------------------

const std::array<double, 3> kNoRotation{0, 0, 0};
const std::array<double, 2> kIsotropic{1, 1};

TEST(KernelTrend, ConstantDataGivesAConstantTrend) {
  const auto pts = scatter(30);
  // Powers of two, so every average and score is exact.
  const Rows rows(pts.size(), std::vector<double>{8.0, -0.5});
  // Any bandwidth predicts constant data perfectly, so the scores tie at zero and the order of
  // this list decides which one is chosen.
  const std::vector<double> bws = {0.5, 2.0, 10.0};
  auto t = KernelTrend::fit(pts, rows, std::nullopt, bws, {30, 10, 5}, {0.5, 0.25});
  ASSERT_TRUE(t) << t.error().message();
  // Every score is zero: the first candidate wins the tie.
  EXPECT_EQ(t->scores, (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(t->bandwidth, 0.5);
  // Leaving the weights out is the same as giving every sample a weight of one, and the fitted
  // trend stores those ones.
  EXPECT_EQ(t->weights, std::vector<double>(pts.size(), 1.0));
  // The first 30 of these targets are the samples themselves, and each has at least itself in
  // reach. The other 20 may lie beyond the reach of the narrow kernel and then get no value, which
  // is why empty rows are skipped below.
  auto out = t->eval(scatter(50));
  ASSERT_TRUE(out);
  std::size_t valued = 0;
  for (const auto& row : *out) {
    if (!row) continue;
    ++valued;
    ASSERT_EQ(row->size(), 2u);
    EXPECT_EQ((*row)[0], 8.0);
    EXPECT_EQ((*row)[1], -0.5);
  }
  EXPECT_GT(valued, 25u);
}

TEST(KernelTrend, AverageFollowsTheAnisotropicKernel) {
  // At zero angles the major axis points north and the semi-major axis west.
  // With ratios 0.5 a world step of 2 across the major axis is 4 in the frame.
  const std::vector<Point3> pts = {{0, 2, 0}, {-2, 0, 0}, {0, 0, 2.0001}, {0, 0, 0}};
  const Rows rows = {{1}, {0}, {100}, {50}};
  // Without the zero weight, the value 50 at distance zero would dominate the average. At
  // bandwidth 0.1 the reach shrinks to 0.4 and this sample is the only one left, so the average
  // has to come back empty instead of dividing by zero.
  const std::vector<double> w = {1, 1, 1, 0};  // the coincident sample weighs nothing
  auto frame = Frame::create(pts, kNoRotation, {0.5, 0.5});
  ASSERT_TRUE(frame);
  // average expects its query point in frame coordinates, so a world position has to go through
  // to_frame first.
  const Point3 q = frame->to_frame({0, 0, 0});
  auto avg = frame->average(q, rows, w, 1.0, std::nullopt);
  ASSERT_TRUE(avg);
  // The second sample sits exactly four bandwidths away and still counts;
  // the third lies just beyond and does not.
  const double a = std::exp(-2.0), b = std::exp(-8.0);
  // In the frame the first sample is 2 away and the second 4, so the kernel exp(-d²/2) gives them
  // exp(-2) and exp(-8). Their values 1 and 0 average to a / (a + b), about 0.9975. The third is
  // 2.0001 / 0.5 = 4.0002 away, and its value of 100 would show at once if it were included.
  EXPECT_NEAR((*avg)[0], a / (a + b), 1e-15);

  // Excluding a neighbour leaves the other.
  auto without = frame->average(q, rows, w, 1.0, 0);
  // The last argument is the index of a sample to leave out, which is how a sample can be
  // predicted without itself. With sample 0 gone, only the second has weight and its value 0 comes
  // back exactly.
  ASSERT_TRUE(without);
  EXPECT_EQ((*without)[0], 0.0);
  // Nothing of positive weight in reach: no value.
  EXPECT_FALSE(frame->average(q, rows, w, 0.1, std::nullopt));
  EXPECT_FALSE(frame->average(frame->to_frame({50, 50, 50}), rows, w, 1.0, std::nullopt));

  // Isotropic at ratios (1, 1) and zero angles: world distances.
  auto iso = Frame::create(pts, kNoRotation, kIsotropic);
  ASSERT_TRUE(iso);
  auto r = iso->average(iso->to_frame({0, 0, 0}), rows, w, 1.0, std::nullopt);
  ASSERT_TRUE(r);
  const double c = std::exp(-0.5 * 2.0001 * 2.0001);
  // Without the ratios the same samples are 2, 2 and 2.0001 away, all within the reach of 4. The
  // third now counts nearly as much as the others, and its 100 lifts the average to about 33.7.
  EXPECT_NEAR((*r)[0], (a * 1 + a * 0 + c * 100) / (2 * a + c), 1e-12);
}

TEST(KernelTrend, EvalReachIsFourBandwidthsInTheFrame) {
  const std::vector<Point3> pts = {{0, 0, 0}, {1, 0, 0}};
  const Rows rows = {{2}, {4}};
  auto t = KernelTrend::fit(pts, rows, std::nullopt, std::vector<double>{1.0}, kNoRotation,
                            kIsotropic);
  ASSERT_TRUE(t);
  // The targets lie on both sides of the cut-off, which is inclusive. At x = 5 the nearest sample
  // is exactly 4 away and counts; at 5.0001 nothing does.
  auto out = t->eval(std::vector<Point3>{{5, 0, 0}, {5.0001, 0, 0}, {-4, 0, 0}, {0.5, 0, 0},
                                         {kNaN, 0, 0}});
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 5u);
  ASSERT_TRUE((*out)[0]);
  EXPECT_EQ((*(*out)[0])[0], 4.0);  // only the second sample, at exactly 4
  EXPECT_FALSE((*out)[1]);
  ASSERT_TRUE((*out)[2]);
  EXPECT_EQ((*(*out)[2])[0], 2.0);
  ASSERT_TRUE((*out)[3]);
  // Halfway between the samples both kernel weights are equal, so the result is the plain mean of
  // 2 and 4.
  EXPECT_NEAR((*(*out)[3])[0], 3.0, 1e-15);
  // A target with a NaN coordinate just gets no value; the call still succeeds for the other
  // targets. A sample with such a coordinate makes fit fail, as the bad-input test shows.
  EXPECT_FALSE((*out)[4]);
}

TEST(KernelTrend, LeaveOneOutFallsBackToTheGlobalMean) {
  // The first two predict each other; the third has no neighbour and is
  // predicted by the weighted mean (0·1 + 2·1 + 10·2) / 4.
  const std::vector<Point3> pts = {{0, 0, 0}, {0.5, 0, 0}, {100, 0, 0}};
  const Rows rows = {{0}, {2}, {10}};
  const std::vector<double> w = {1, 1, 2};
  auto frame = Frame::create(pts, kNoRotation, kIsotropic);
  ASSERT_TRUE(frame);
  const double mean = 22.0 / 4.0;
  // The first two samples are each predicted by the other, so both miss by 2 and add 4. The third
  // is predicted by the mean 5.5, misses by 4.5 and adds 2 * 20.25 = 40.5. Divided by the total
  // weight 4, the error is 48.5 / 4 = 12.125.
  const double expected = (1 * 4.0 + 1 * 4.0 + 2 * (10 - mean) * (10 - mean)) / 4.0;
  // The caller supplies the fallback mean, one number per value column. It is taken over all
  // samples, including the one being predicted.
  EXPECT_NEAR(frame->loo_error(rows, w, 1.0, std::vector<double>{mean}), expected, 1e-12);

  // fit works out the weighted mean by itself, so its score must match the direct call.
  auto t = KernelTrend::fit(pts, rows, w, std::vector<double>{1.0}, kNoRotation, kIsotropic);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->scores.size(), 1u);
  EXPECT_NEAR(t->scores[0], expected, 1e-12);
  EXPECT_EQ(t->bandwidth, 1.0);
}

TEST(KernelTrend, ChoosesTheSmallestScoreAndProportionsStayConvex) {
  // Two categories in two spatial clusters: a narrow kernel predicts them.
  std::vector<Point3> pts;
  Rows rows;
  for (int i = 0; i < 40; ++i) {
    // The clusters cover x from 0 to 2.8 and from 50 to 52.8. A bandwidth of 2 reaches 8 and stays
    // inside one cluster, while 100 and 1000 reach both and blend the two categories.
    const double x = (i < 20 ? 0.0 : 50.0) + (i % 5) * 0.7;
    pts.push_back({x, (i % 4) * 0.9, 0});
    rows.push_back(i < 20 ? std::vector<double>{1, 0} : std::vector<double>{0, 1});
  }
  rows[3] = {0, 1};  // one outlier keeps the scores apart
  // The value 2 appears twice, so equal scores at positions 1 and 3 show that the scores line up
  // with the list as given. The candidates are neither sorted nor stripped of duplicates.
  const std::vector<double> bws = {100.0, 2.0, 1000.0, 2.0};
  auto t = KernelTrend::fit(pts, rows, std::nullopt, bws, kNoRotation, kIsotropic);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->scores.size(), 4u);
  EXPECT_EQ(t->scores[1], t->scores[3]);
  EXPECT_LT(t->scores[1], t->scores[0]);
  EXPECT_EQ(t->bandwidth, 2.0);
  EXPECT_EQ(t->bandwidths, bws);

  std::vector<Point3> targets;
  // The targets run from x = -5 to 54 and so cross the gap between the clusters. In its middle no
  // sample lies within 8, and those rows are empty.
  for (int i = 0; i < 60; ++i) targets.push_back({i * 1.0 - 5.0, 1.0, 0.5});
  auto out = t->eval(targets);
  ASSERT_TRUE(out);
  for (const auto& row : *out) {
    if (!row) continue;
    // An average with non-negative weights that sum to one cannot leave the range of its inputs,
    // so proportions stay between 0 and 1 and still add up to 1.
    EXPECT_GE((*row)[0], 0.0);
    EXPECT_LE((*row)[0], 1.0);
    EXPECT_NEAR((*row)[0] + (*row)[1], 1.0, 1e-12);
  }
}

TEST(KernelTrend, ResultsDoNotDependOnThreadCount) {
  const auto pts = scatter(500);
  Rows rows;
  for (std::size_t i = 0; i < pts.size(); ++i)
    rows.push_back({std::sin(static_cast<double>(i)) + pts[i][0]});
  const std::vector<double> bws = {0.3, 1.0, 3.0};
  auto many = KernelTrend::fit(pts, rows, std::nullopt, bws, {10, 20, 30}, {0.7, 0.4});
  ASSERT_TRUE(many);
  auto many_out = many->eval(scatter(300));
  // This limit lasts until the end of the test, so it covers both the second fit and the second
  // eval. The first run has to come before it.
  parallel::ThreadLimit one(1);
  auto single = KernelTrend::fit(pts, rows, std::nullopt, bws, {10, 20, 30}, {0.7, 0.4});
  ASSERT_TRUE(single);
  // Exact equality, not a tolerance: sums must be formed in an order that does not change with the
  // number of threads.
  EXPECT_EQ(*single, *many);
  EXPECT_EQ(single->eval(scatter(300)), many_out);
}

TEST(KernelTrend, RefusesBadInput) {
  const std::vector<Point3> two = {{0, 0, 0}, {1, 0, 0}};
  const Rows rows = {{1}, {2}};
  const std::vector<double> bw = {1.0};
  struct Case {
    const char* name;
    std::vector<Point3> pts;
    Rows rows;
    std::optional<std::vector<double>> weights;
    std::vector<double> bws;
    std::array<double, 3> rotation;
    std::array<double, 2> ratios;
    TransformError::Kind kind;
    std::string message;
  };
  const auto bad = TransformError::InvalidParameters;
  const std::string rows_msg = "one row of values and one weight per sample";
  const std::string values_msg = "values must be finite, as many per sample";
  const std::string weights_msg = "weights must be finite, non-negative and not all zero";
  const std::string bws_msg = "bandwidths must be positive";
  const std::string shape_msg = "ratios must be positive and angles finite";
  // Apart from the defect named in the first column, the arguments of a row are usable, so the
  // message points to one check. Two weights of 1e308 are finite but their sum is not, and it is
  // refused with the weight message. Negative zero counts as zero. In the last row the coordinates
  // and ratios are valid on their own, but 1e300 divided by 1e-300 overflows in the frame.
  const std::vector<Case> cases = {
      {"no samples", {}, {}, std::nullopt, bw, kNoRotation, kIsotropic,
       TransformError::InsufficientData, "no samples"},
      {"rows", two, {{1}}, std::nullopt, bw, kNoRotation, kIsotropic, bad, rows_msg},
      {"weights", two, rows, std::vector<double>{1}, bw, kNoRotation, kIsotropic, bad, rows_msg},
      {"empty row", two, {{}, {}}, std::nullopt, bw, kNoRotation, kIsotropic, bad, values_msg},
      {"ragged", two, {{1}, {1, 2}}, std::nullopt, bw, kNoRotation, kIsotropic, bad, values_msg},
      {"nan value", two, {{1}, {kNaN}}, std::nullopt, bw, kNoRotation, kIsotropic, bad, values_msg},
      {"negative", two, rows, std::vector<double>{1, -1}, bw, kNoRotation, kIsotropic, bad,
       weights_msg},
      {"nan weight", two, rows, std::vector<double>{kNaN, 1}, bw, kNoRotation, kIsotropic, bad,
       weights_msg},
      {"zero weights", two, rows, std::vector<double>{-0.0, 0.0}, bw, kNoRotation, kIsotropic,
       bad, weights_msg},
      {"overflowing weights", two, rows, std::vector<double>{1e308, 1e308}, bw, kNoRotation,
       kIsotropic, bad, weights_msg},
      {"no bandwidth", two, rows, std::nullopt, {}, kNoRotation, kIsotropic, bad, bws_msg},
      {"zero bandwidth", two, rows, std::nullopt, {1, 0}, kNoRotation, kIsotropic, bad, bws_msg},
      {"inf bandwidth", two, rows, std::nullopt, {kInf}, kNoRotation, kIsotropic, bad, bws_msg},
      {"ratio", two, rows, std::nullopt, bw, kNoRotation, {1, 0}, bad, shape_msg},
      {"nan ratio", two, rows, std::nullopt, bw, kNoRotation, {kNaN, 1}, bad, shape_msg},
      {"angle", two, rows, std::nullopt, bw, {0, kInf, 0}, kIsotropic, bad, shape_msg},
      {"coordinate", {{0, 0, 0}, {kNaN, 0, 0}}, rows, std::nullopt, bw, kNoRotation, kIsotropic,
       bad, "coordinates must be finite"},
      {"frame overflow", {{0, 0, 0}, {0, 0, 1e300}}, rows, std::nullopt, bw, kNoRotation,
       {1, 1e-300}, bad, "coordinates must be finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::span<const double>> w;
    // The optional holds a view of the weights stored in the case, not a copy. An empty optional
    // asks fit for unit weights.
    if (c.weights) w = *c.weights;
    auto r = KernelTrend::fit(c.pts, c.rows, w, c.bws, c.rotation, c.ratios);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().detail(), c.message);
  }
}

// ---- saved form ----------------------------------------------------------------

TEST(TrendJson, RoundTripsAndReportsReaderErrors) {
  const Trend trend{1, {1.5, -2.0, 0.0, 3.0}};
  // Fixes the field order and the writing of whole coefficients with .0, while the integer degree
  // has none. The next checks read the same type from an array by position and from an object with
  // shuffled and unknown fields.
  EXPECT_EQ(json::to_text(trend), R"({"degree":1,"coeffs":[1.5,-2.0,0.0,3.0]})");
  EXPECT_EQ(json::read_text<Trend>(json::to_text(trend)), trend);
  EXPECT_EQ(json::read_text<Trend>(R"([2,[1]])"), (Trend{2, {1.0}}));
  EXPECT_EQ(json::read_text<Trend>(R"({"coeffs":[],"extra":1,"degree":0})"), (Trend{0, {}}));

  auto t = KernelTrend::fit(std::vector<Point3>{{0, 0, 0}, {1, 2, 3}}, Rows{{1, 0}, {0, 1}},
                            std::vector<double>{1, 2}, std::vector<double>{1, 4}, {10, 20, 30},
                            {0.5, 0.25});
  ASSERT_TRUE(t);
  const std::string text = json::to_text(*t);
  // The text is checked in two parts, because the chosen bandwidth and the scores are computed and
  // their digits are not spelled out here. The inputs between them must appear unchanged and in
  // this order.
  EXPECT_EQ(text.rfind(R"({"bandwidth":)", 0), 0u);
  EXPECT_NE(text.find(R"(,"rotation":[10.0,20.0,30.0],"ratios":[0.5,0.25],)"
                      R"("locations":[[0.0,0.0,0.0],[1.0,2.0,3.0]],"values":[[1.0,0.0],[0.0,1.0]],)"
                      R"("weights":[1.0,2.0],"bandwidths":[1.0,4.0],"scores":[)"),
            std::string::npos);
  // The numbers are written with enough digits to read back to the same doubles, so the loaded
  // trend can be compared exactly.
  EXPECT_EQ(json::read_text<KernelTrend>(text), *t);

  struct Case {
    const char* text;
    std::string message;
  };
  const std::vector<Case> trend_cases = {
      {R"({"degree":1})", "missing field `coeffs`"},
      {R"({"degree":1,"coeffs":[],"degree":2})", "duplicate field `degree`"},
      {R"([1])", "invalid length 1, expected struct Trend with 2 elements"},
      {R"([1,[],3])", "invalid length 3, expected struct Trend with 2 elements"},
      {R"(3)", "invalid type: integer `3`, expected struct Trend"},
  };
  for (const Case& c : trend_cases) {
    SCOPED_TRACE(c.text);
    auto doc = json::parse(c.text);
    // A fault may show up while parsing or only when the document is read as a Trend. In the first
    // case there is no document to read, so the bare description is compared and the row is
    // finished.
    if (!doc) {
      EXPECT_EQ(doc.error().description(), c.message);
      continue;
    }
    auto r = json::read<Trend>(*doc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The first eight elements of the long array have the right shape for their fields, so it is the
  // ninth alone that causes the refusal.
  const std::vector<Case> kernel_cases = {
      {R"([1,[0,0,0],[1,1],[],[],[],[],[],9])",
       "invalid length 9, expected struct KernelTrend with 8 elements"},
      {R"([1])", "invalid length 1, expected struct KernelTrend with 8 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct KernelTrend"},
  };
  for (const Case& c : kernel_cases) {
    SCOPED_TRACE(c.text);
    auto r = json::read<KernelTrend>(*json::parse(c.text));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(TrendJson, LoadedTrendIsCheckedWhenEvaluated) {
  // Reading does not validate; evaluating refuses what fitting would.
  const std::string base =
      R"({"bandwidth":1.0,"rotation":[0,0,0],"ratios":[1,1],"locations":[[0,0,0],[1,0,0]],)";
  struct Case {
    std::string tail;
    std::string message;
  };
  // Each tail completes the object opened in base, which already holds two locations. The faults
  // are a weight missing for the second location, rows of different lengths, and weights that are
  // all zero.
  const std::vector<Case> cases = {
      {R"("values":[[1],[2]],"weights":[1],"bandwidths":[],"scores":[]})",
       "one row of values and one weight per sample"},
      {R"("values":[[1],[2,3]],"weights":[1,1],"bandwidths":[],"scores":[]})",
       "values must be finite, as many per sample"},
      {R"("values":[[1],[2]],"weights":[0,0],"bandwidths":[],"scores":[]})",
       "weights must be finite, non-negative and not all zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    auto t = json::read_text<KernelTrend>(base + c.tail);
    // Reading must succeed here although the content is unusable. Code that loads a trend
    // therefore learns of such faults only from eval.
    ASSERT_TRUE(t) << t.error().message();
    auto r = t->eval(std::vector<Point3>{{0, 0, 0}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail(), c.message);
  }
  auto zero_bw = json::read_text<KernelTrend>(
      R"({"bandwidth":0,"rotation":[0,0,0],"ratios":[1,1],"locations":[[0,0,0]],)"
      R"("values":[[1]],"weights":[1],"bandwidths":[],"scores":[]})");
  ASSERT_TRUE(zero_bw);
  // The bandwidth is the divisor of the kernel distance, so zero is refused before any average is
  // formed, even for a target that coincides with the sample.
  EXPECT_EQ(zero_bw->eval(std::vector<Point3>{{0, 0, 0}}).error().detail(),
            "bandwidths must be positive");
}

}  // namespace
}  // namespace gralven::transforms
