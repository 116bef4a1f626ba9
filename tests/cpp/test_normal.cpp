/*
 * Checks the normal distribution function and its inverse against known values and an
 * extended-precision reference, then the error text and the indexed collection used by the
 * transforms. The reference inverts the distribution function by Newton steps and works in the
 * lower tail, where small probabilities keep their relative precision. Accuracy limits are mostly
 * relative, so they stay meaningful far out in the tails. The last tests require that the thread
 * count changes neither the results nor which error is reported.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gralven/transforms/error.h"
#include "gralven/transforms/normal.h"
#include "gralven/util/parallel.h"

namespace gralven::transforms {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Φ in extended precision.
long double phi_ref(long double x) { return 0.5L * std::erfc(-x / std::sqrt(2.0L)); }

// The exact quantile of a lower-tail probability q ≤ 0.5 by Newton steps in
// extended precision.
long double lower_quantile_ref(long double q) {
  // The function under test supplies just the starting point; the steps then converge on the root
  // of the reference phi_ref, so a small error in the start does not carry into the result.
  long double x = static_cast<long double>(probit(static_cast<double>(q)));
  for (int i = 0; i < 50; ++i) {
    const long double density = std::exp(-x * x / 2.0L) / std::sqrt(2.0L * 3.14159265358979323846264L);
    // Newton's step is the error in probability divided by its slope, which is the normal density
    // at x.
    const long double step = (phi_ref(x) - q) / density;
    x -= step;
    // The tolerance is relative for large x and absolute near zero. The limit of 50 rounds ends
    // the loop where rounding keeps the step above it.
    if (std::fabs(step) < 1e-19L * (1.0L + std::fabs(x))) break;
  }
  return x;
}

// The quantile of p, taking the upper tail through 1 − p (exact in double
// for p > 0.5).
long double quantile_ref(double p) {
  // Near 1 the distribution function has few digits left to tell quantiles apart, so the symmetry
  // is used instead: 0.975 becomes minus the quantile of 0.025, about 1.96.
  if (p > 0.5) return -lower_quantile_ref(static_cast<long double>(1.0 - p));
  return lower_quantile_ref(p);
}

TEST(NormalCdf, KnownValuesAndSpecialArguments) {
  EXPECT_EQ(phi(0.0), 0.5);
  EXPECT_EQ(phi(-0.0), 0.5);
  EXPECT_EQ(phi(-kInf), 0.0);
  EXPECT_EQ(phi(kInf), 1.0);
  EXPECT_TRUE(std::isnan(phi(kNaN)));
  EXPECT_NEAR(phi(1.96), 0.975002104851780, 1e-15);
  EXPECT_NEAR(phi(-1.96), 0.024997895148220, 1e-15);
  EXPECT_NEAR(phi(1.0), 0.841344746068543, 1e-15);
}

TEST(NormalCdf, MatchesExtendedPrecisionOverTheWholeRange) {
  // Relative accuracy holds deep into the lower tail, where Φ is tiny; the
  // rounding of x / −√2 costs a relative error growing like x².
  for (double x = -36.0; x <= 9.0; x += 0.0625) {
    const long double ref = phi_ref(x);
    const double got = phi(x);
    // The allowance is a fraction of the reference: about 4e-16 at x = 0 and 5.2e-13 at x = -36.
    // An absolute limit would prove nothing where the value is almost zero.
    EXPECT_LE(std::fabs(static_cast<long double>(got) - ref), 4e-16L * (1.0L + x * x) * ref) << "x = " << x;
  }
}

TEST(NormalPpf, KnownValues) {
  EXPECT_EQ(probit(0.5), 0.0);
  EXPECT_NEAR(probit(0.975), 1.959963984540054, 2.5e-9);
  EXPECT_NEAR(probit(0.025), -1.959963984540054, 2.5e-9);
  // This pins the approximation itself. The true quantile is about 1.46e-9 away from this number,
  // so a more exact method would fail here even though it passes the checks above.
  EXPECT_NEAR(probit(0.975), 1.959963986, 1e-9);
}

TEST(NormalPpf, WithinTheApproximationErrorEverywhere) {
  // Acklam's approximation: relative error below 1.15e-9 on (0, 1).
  std::vector<double> ps;
  // Covers each decade from 1e-15 to 0.1 with three points; the last decade ends at exactly the
  // median region, 0.5.
  for (int e = -15; e <= -1; ++e)
    for (double m : {1.0, 2.0, 5.0}) ps.push_back(m * std::pow(10.0, e));
  for (int i = 1; i < 1000; ++i) ps.push_back(i / 1000.0);
  // Mirrors the small probabilities in the upper tail, stopping at 1 - 1e-14, inside the range
  // where the result is not clamped.
  for (int e = 1; e <= 14; ++e) ps.push_back(1.0 - std::pow(10.0, -e));
  // Around the joins of the three formulas.
  for (double edge : {0.02425, 0.97575}) {
    ps.push_back(edge);
    ps.push_back(std::nextafter(edge, 0.0));
    ps.push_back(std::nextafter(edge, 1.0));
  }
  for (double p : ps) {
    const long double ref = quantile_ref(p);
    const double got = probit(p);
    // The limit is slightly wider than the stated error. The tiny absolute term covers p = 0.5,
    // where the reference is zero and a relative limit would allow nothing.
    EXPECT_LE(std::fabs(static_cast<long double>(got) - ref), 1.2e-9L * std::fabs(ref) + 1e-18L)
        << "p = " << p;
  }
}

TEST(NormalPpf, ClampsAtTheEndsAndPassesNaN) {
  // The two ends are not mirror images: 0.999999999999999 rounds to a double slightly nearer to 1
  // than 1 - 1e-15, so the upper limit is a little larger in size.
  const double low = probit(1e-15);
  const double high = probit(0.999999999999999);
  EXPECT_NEAR(low, -7.9413453, 1e-7);
  EXPECT_NEAR(high, 7.9414445, 1e-7);
  // Inputs below the lower limit give its value, including zero, negative numbers and -inf, so the
  // result stays finite. The upper end does the same, down to the last double before 1.
  for (double p : {0.0, -0.0, 1e-300, 5e-16, -1.0, -kInf}) EXPECT_EQ(probit(p), low) << p;
  for (double p : {1.0, 2.0, kInf, std::nextafter(1.0, 0.0)}) EXPECT_EQ(probit(p), high) << p;
  EXPECT_TRUE(std::isfinite(probit(0.0)));
  EXPECT_TRUE(std::isnan(probit(kNaN)));
}

TEST(NormalPpf, IsMonotoneAcrossTheFormulaJoins) {
  for (double edge : {0.02425, 0.97575}) {
    double p = edge;
    // Starts 20 doubles below the join, so the 40 steps that follow cross it and end 20 above.
    for (int i = 0; i < 20; ++i) p = std::nextafter(p, 0.0);
    double previous = probit(p);
    for (int i = 0; i < 40; ++i) {
      p = std::nextafter(p, 1.0);
      const double q = probit(p);
      // The formulas meet with a jump far below the approximation error.
      EXPECT_GE(q, previous - 1e-9) << p;
      // Each value is compared with its direct neighbour, so the tolerance applies to one step at
      // a time.
      previous = q;
    }
  }
}

TEST(TransformErrorText, KindPrefixThenMessage) {
  struct Case {
    TransformError error;
    TransformError::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {TransformError::insufficient_data("no values"), TransformError::InsufficientData,
       "insufficient data: no values"},
      {TransformError::invalid_parameters("no candidate lambdas"), TransformError::InvalidParameters,
       "invalid parameters: no candidate lambdas"},
      {TransformError::fitting_failed("did not converge"), TransformError::FittingFailed,
       "fitting failed: did not converge"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.text);
  }
  // The detail is the text as given, without the kind prefix that message adds.
  EXPECT_EQ(TransformError::invalid_parameters("weights sum ≤ 0").detail(), "weights sum ≤ 0");
}

TEST(TransformCollect, ResultsInIndexOrderOrTheLowestFailure) {
  for (std::size_t threads : {1, 8}) {
    parallel::ThreadLimit limit(threads);
    auto ok = collect<double>(1000, [](std::size_t i) -> TransformResult<double> {
      return static_cast<double>(i) * 0.5;
    });
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->size(), 1000u);
    for (std::size_t i = 0; i < ok->size(); ++i) EXPECT_EQ((*ok)[i], static_cast<double>(i) * 0.5);

    // Items 299, 599 and 899 fail. The lowest index must be reported even when another thread
    // meets a later failure first.
    auto bad = collect<double>(1000, [](std::size_t i) -> TransformResult<double> {
      if (i % 300 == 299)
        return std::unexpected(TransformError::invalid_parameters("item " + std::to_string(i)));
      return 1.0;
    });
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid parameters: item 299");
  }
  // Zero items succeed with an empty vector; the function given would return 1, so an element in
  // the result would mean it had been called.
  auto empty = collect<int>(0, [](std::size_t) -> TransformResult<int> { return 1; });
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace gralven::transforms
