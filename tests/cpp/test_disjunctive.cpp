/*
 * Checks the disjunctive kriging factors F_k, and the grade and tonnage computed from them,
 * against independent answers: a dense solve for each degree, simple kriging, and cases that can
 * be worked out by hand. Most tests follow the same path: seeded Gaussian samples and a variogram
 * go to the static factors call, and its list then goes to grade or tonnage on an object that
 * holds the anamorphosis. Later tests cover JSON reading, the allocation count, and the state that
 * factors keeps between calls on a thread. In those tests the order of the calls is part of what
 * is tested, because an earlier target decides what the next one finds.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "gralven/estimation/disjunctive.h"
#include "gralven/estimation/krige.h"
#include "gralven/transforms/hermite.h"
#include "gralven/util/json.h"
#include "test_alloc_count.h"
#include "test_krige_fixtures.h"

namespace gralven::estimation {
namespace {

using namespace testing;
using transforms::HermiteAnamorphosis;
namespace hermite = transforms::hermite;
namespace json = util::json;

GaussianSample gs(double x, double y, double z, double value) {
  GaussianSample s;
  s.x = x;
  s.y = y;
  s.z = z;
  s.value = value;
  return s;
}

// n samples in a 100 × 100 × 20 box with standard normal values.
std::vector<GaussianSample> gaussian_samples(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  std::normal_distribution<double> normal;
  std::vector<GaussianSample> out;
  for (std::size_t i = 0; i < n; ++i) {
    // The three draws sit in one declaration, so they run in the order x, y, z and a seed gives
    // the same samples on each run. As arguments of one call, their order would be left to the
    // compiler.
    const double x = uniform(g, 0, 100), y = uniform(g, 0, 100), z = uniform(g, 0, 20);
    out.push_back(gs(x, y, z, normal(g)));
  }
  return out;
}

// A skewed variable's anamorphosis (lognormal-like values).
HermiteAnamorphosis skewed() {
  std::mt19937_64 g(99);
  std::normal_distribution<double> normal;
  std::vector<double> z;
  // The exponential of a normal value is positive and has a long upper tail, so the fitted
  // anamorphosis is far from a straight line.
  for (int i = 0; i < 400; ++i) z.push_back(std::exp(0.6 * normal(g)));
  return *HermiteAnamorphosis::fit(z, std::nullopt, 12);
}

// F_k by a full-pivoting dense solve of each degree's system.
std::vector<double> reference_factors(const Point& x0, const std::vector<GaussianSample>& s,
                                      const Variogram& v, std::size_t order) {
  const auto n = static_cast<Eigen::Index>(s.size());
  const double sill = v.total_sill();
  // Degree 0 needs no system: its factor is the constant 1, so the list for order n has n + 1
  // entries.
  std::vector<double> f{1.0};
  for (std::size_t k = 1; k <= order; ++k) {
    Eigen::MatrixXd a(n, n);
    Eigen::VectorXd b(n);
    for (Eigen::Index i = 0; i < n; ++i) {
      // Dividing by the sill turns covariances into correlations, which are then raised to the
      // power k entry by entry. This is not a matrix power: a correlation of 0.5 enters the degree
      // 3 system as 0.125.
      for (Eigen::Index j = 0; j < n; ++j)
        a(i, j) = std::pow(v.cov_points(s[i].point(), s[j].point()) / sill, static_cast<double>(k));
      b(i) = std::pow(v.cov_points(s[i].point(), x0) / sill, static_cast<double>(k));
    }
    const Eigen::VectorXd w = a.fullPivLu().solve(b);
    double fk = 0.0;
    // The polynomial list runs from degree 0 to k, so index k picks the last one. Each factor is
    // the weighted sum of that polynomial over the sample values.
    for (Eigen::Index i = 0; i < n; ++i) fk += w(i) * hermite::polynomials(k, s[i].value)[k];
    f.push_back(fk);
  }
  return f;
}

TEST(DisjunctiveTest, FactorsMatchDenseSolves) {
  const auto s = gaussian_samples(18, 4);
  const Point x0{52.0, 47.0, 8.0};
  for (const Variogram& v : {nested_aniso(), spherical(2.0, 50.0, 0.5)}) {
    auto f = DisjunctiveKriging::factors(x0, s, v, 12);
    ASSERT_TRUE(f) << f.error().message();
    const auto ref = reference_factors(x0, s, v, 12);
    ASSERT_EQ(f->size(), 13u);
    EXPECT_EQ((*f)[0], 1.0);
    // Degree 0 is compared exactly above because it is set, not solved. The other degrees come
    // from two different solvers, so they agree only up to rounding.
    for (std::size_t k = 1; k <= 12; ++k) EXPECT_NEAR((*f)[k], ref[k], 1e-10) << "k=" << k;
  }
}

// With Z = Y (coefficients 0 and −1) the grade is simple kriging of the
// Gaussian values about 0, whatever the order and the sill.
TEST(DisjunctiveTest, IdentityAnamorphosisIsSimpleKriging) {
  // The degree 1 polynomial is −y here, so the coefficient −1 gives Z = Y. F_1 is then minus the
  // kriged value, and the grade turns its sign back.
  const DisjunctiveKriging dk{HermiteAnamorphosis::from_coefficients({0.0, -1.0})};
  const auto g = gaussian_samples(15, 8);
  std::vector<Sample> s;
  for (const GaussianSample& x : g) s.push_back(at(x.x, x.y, x.z, x.value));
  const Point x0{30.0, 70.0, 12.0};
  for (const Variogram& v : {nested_aniso(), spherical(2.0, 50.0, 0.5)}) {
    auto k = krige(Kind::simple(0.0), x0, s, v);
    ASSERT_TRUE(k);
    // Order 1 is the least that reaches the only nonzero coefficient. Order 6 adds factors that
    // have no coefficient, and these must leave the grade unchanged.
    for (std::uint64_t order : {1u, 6u}) {
      auto f = DisjunctiveKriging::factors(x0, g, v, order);
      ASSERT_TRUE(f);
      EXPECT_NEAR(dk.grade(*f), k->value, 1e-10) << "order " << order;
    }
  }
}

TEST(DisjunctiveTest, OrderZero) {
  const DisjunctiveKriging dk{skewed()};
  auto f = DisjunctiveKriging::factors({0.0, 0.0, 0.0}, gaussian_samples(3, 1), nested_aniso(), 0);
  ASSERT_TRUE(f);
  // With F_0 alone the samples have no influence: the grade is the first coefficient and the
  // tonnage is the upper tail of the Gaussian above the transformed cutoff.
  EXPECT_EQ(*f, std::vector<double>{1.0});
  EXPECT_EQ(dk.grade(*f), dk.anam.coefficients[0]);
  const double cutoff = 1.2;
  EXPECT_DOUBLE_EQ(dk.tonnage(*f, cutoff),
                   hermite::upper_tail_integral(0, dk.anam.forward(cutoff)));
}

// Beyond the range every correlation with the target is 0: F_k = 0 for k ≥ 1,
// the grade is the mean and the tonnage the global proportion.
TEST(DisjunctiveTest, UncorrelatedNeighbourhood) {
  const DisjunctiveKriging dk{skewed()};
  // Each sample lies 100 from the target and the range is 20. The right-hand side is therefore
  // exactly zero at every degree, as are the weights, which is why the factors are compared with
  // 0.0 without a tolerance.
  const std::vector<GaussianSample> s{gs(100, 0, 0, 1.3), gs(0, 100, 0, -0.4), gs(-100, 0, 0, 0.2)};
  auto f = DisjunctiveKriging::factors({0.0, 0.0, 0.0}, s, spherical(1.0, 20.0), 8);
  ASSERT_TRUE(f);
  for (std::size_t k = 1; k < f->size(); ++k) EXPECT_EQ((*f)[k], 0.0);
  EXPECT_EQ(dk.grade(*f), dk.anam.coefficients[0]);
  for (double cutoff : {0.6, 1.0, 1.7})
    EXPECT_DOUBLE_EQ(dk.tonnage(*f, cutoff),
                     hermite::upper_tail_integral(0, dk.anam.forward(cutoff)));
}

// A datum at the target (nugget included) takes all the weight at every
// degree: the factors are its polynomials and the grade its value.
TEST(DisjunctiveTest, SampleAtTarget) {
  const DisjunctiveKriging dk{skewed()};
  auto s = gaussian_samples(8, 12);
  // With the target on sample 3, the right-hand side equals column 3 of the matrix at each degree.
  // The solution is then weight 1 on that sample and 0 on the others.
  const Point x0 = s[3].point();
  const double y = s[3].value;
  auto f = DisjunctiveKriging::factors(x0, s, spherical(0.7, 40.0, 0.3), 10);
  ASSERT_TRUE(f);
  const auto h = hermite::polynomials(10, y);
  for (std::size_t k = 0; k <= 10; ++k) EXPECT_NEAR((*f)[k], h[k], 1e-12) << "k=" << k;
  std::vector<double> phi = dk.anam.coefficients;
  // The factors stop at degree 10, so the grade sums 11 terms. The expected series is cut to the
  // same length, otherwise its higher terms would show up as a difference.
  phi.resize(11);
  EXPECT_NEAR(dk.grade(*f), transforms::anamorphosis::eval(phi, y), 1e-12);
}

TEST(DisjunctiveTest, Failures) {
  // The first and third samples share a location but not a value. Their rows in the matrix are
  // equal, so the degree 1 system is already singular.
  const std::vector<GaussianSample> twins{gs(0, 0, 0, 0.5), gs(10, 0, 0, 1.0), gs(0, 0, 0, -0.5)};
  struct Case {
    const char* name;
    std::vector<GaussianSample> samples;
    Variogram variogram;
    std::uint64_t order;
    EstimError::Kind error;
    std::string message;
  };
  // The cases also fix which error wins. The empty case uses the same variogram that is refused
  // for its sill, yet reports the missing samples. The last case has coincident samples, yet
  // reports the order, so that limit is tested before any solve.
  const Case cases[] = {
      {"empty", {}, Variogram(), 5, EstimError::InsufficientData, "no samples"},
      {"zero sill", twins, Variogram(), 5, EstimError::InvalidParameters,
       "Gaussian variogram sill \u2264 0"},
      {"twins", twins, spherical(1.0, 30.0), 5, EstimError::Singular, "DK factor 1 singular"},
      {"order too high", twins, spherical(1.0, 30.0), DisjunctiveKriging::kMaxOrder + 1,
       EstimError::InvalidParameters, "order must be \u2264 10000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DisjunctiveKriging::factors({5.0, 5.0, 0.0}, c.samples, c.variogram, c.order);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.error);
    EXPECT_EQ(r.error().detail(), c.message);
  }
  // Order 0 solves nothing, so coincident samples are no obstacle.
  EXPECT_TRUE(DisjunctiveKriging::factors({5.0, 5.0, 0.0}, twins, spherical(1.0, 30.0), 0));
}

// ---- grade and tonnage --------------------------------------------------------------------

TEST(DisjunctiveTest, CutoffsOutsideTheValidityRange) {
  const DisjunctiveKriging dk{skewed()};
  auto f =
      DisjunctiveKriging::factors({50.0, 50.0, 10.0}, gaussian_samples(12, 3), nested_aniso(), 10);
  ASSERT_TRUE(f);
  // The ends of the range are compared exactly: a cutoff at or below z_min gives the whole tonnage
  // and one at or above z_max gives none, whatever the factors are.
  EXPECT_EQ(dk.tonnage(*f, dk.anam.z_min), 1.0);
  EXPECT_EQ(dk.tonnage(*f, dk.anam.z_min - 1.0), 1.0);
  EXPECT_EQ(dk.tonnage(*f, dk.anam.z_max), 0.0);
  EXPECT_EQ(dk.tonnage(*f, dk.anam.z_max + 5.0), 0.0);
  const double mid = dk.tonnage(*f, 0.5 * (dk.anam.z_min + dk.anam.z_max));
  EXPECT_GT(mid, 0.0);
  EXPECT_LT(mid, 1.0);
  // NaN compares unequal even to itself, so the result has to be tested with isnan. A NaN cutoff
  // must not come out as a plausible proportion such as 0 or 1.
  EXPECT_TRUE(std::isnan(dk.tonnage(*f, std::nan(""))));
}

TEST(DisjunctiveTest, GradeStopsAtTheShorterListTonnageUsesAllFactors) {
  const DisjunctiveKriging dk{HermiteAnamorphosis::from_coefficients({2.0, -0.8})};
  const std::vector<double> f{1.0, 0.3, -0.2, 0.1};
  // Two coefficients meet four factors, so only the first two products count: 2.0 − 0.8 × 0.3 =
  // 1.76.
  EXPECT_DOUBLE_EQ(dk.grade(f), 2.0 - 0.8 * 0.3);
  const double cutoff = 2.3;
  // These coefficients mean Z = 2 + 0.8 Y, so the cutoff 2.3 corresponds to a Gaussian value of
  // 0.375.
  const double yc = dk.anam.forward(cutoff);
  double t = 0.0;
  for (std::size_t k = 0; k < f.size(); ++k) t += hermite::upper_tail_integral(k, yc) * f[k];
  // The unclamped sum must lie strictly between 0 and 1, otherwise clamping could hide a wrong sum
  // in the comparison below.
  ASSERT_GT(t, 0.0);
  ASSERT_LT(t, 1.0);
  EXPECT_DOUBLE_EQ(dk.tonnage(f, cutoff), t);
  EXPECT_NE(dk.tonnage(f, cutoff), dk.tonnage(std::vector<double>{1.0, 0.3}, cutoff));
}

TEST(DisjunctiveTest, TonnageIsClamped) {
  const DisjunctiveKriging dk{HermiteAnamorphosis::from_coefficients({0.0, -1.0})};
  // At the median U_0 = 1/2 and U_1 = −g(0): F_1 = ∓5 pushes the sum past 1 or below 0.
  const double u0 = hermite::upper_tail_integral(0, 0.0), u1 = hermite::upper_tail_integral(1, 0.0);
  // With g(0) about 0.399, the raw sums are about 0.5 + 1.99 = 2.49 and 0.5 − 1.99 = −1.49. These
  // two checks make sure that the clamp really has work to do.
  ASSERT_GT(u0 - 5.0 * u1, 1.0);
  ASSERT_LT(u0 + 5.0 * u1, 0.0);
  EXPECT_EQ(dk.tonnage(std::vector<double>{1.0, -5.0}, 0.0), 1.0);
  EXPECT_EQ(dk.tonnage(std::vector<double>{1.0, 5.0}, 0.0), 0.0);
}

// ---- JSON ------------------------------------------------------------------------------

TEST(DisjunctiveJson, WritesAndReads) {
  const DisjunctiveKriging dk{skewed()};
  const std::string anam = json::to_text(dk.anam);
  EXPECT_EQ(json::to_text(dk), "{\"anam\":" + anam + "}");
  // Three forms must read back to the same object: the written one, an array holding the field by
  // position, and an object with an unknown field, which is skipped.
  for (const std::string& text :
       {json::to_text(dk), "[" + anam + "]", "{\"other\":1,\"anam\":" + anam + "}"}) {
    auto back = json::read_text<DisjunctiveKriging>(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, dk);
  }
  const std::pair<std::string, std::string> bad[] = {
      {"{}", "missing field `anam`"},
      {"[]", "invalid length 0, expected struct DisjunctiveKriging with 1 elements"},
      {"[" + anam + "," + anam + "]", "invalid length 2, expected fewer elements in array"},
      {"{\"anam\":" + anam + ",\"anam\":" + anam + "}", "duplicate field `anam`"},
      {"3", "invalid type: integer `3`, expected struct DisjunctiveKriging"},
      {"{\"anam\":{\"coefficients\":[],\"y_min\":0,\"y_max\":0,\"z_min\":0,\"z_max\":0}}", ""},
  };
  for (const auto& [text, error] : bad) {
    SCOPED_TRACE(text);
    auto r = json::read_text<DisjunctiveKriging>(text);
    ASSERT_FALSE(r);
    // The expected text is searched for inside the message, so the reader may add further details
    // around it.
    EXPECT_NE(r.error().message().find(error), std::string::npos) << r.error().message();
  }
}

// ---- the hot path -------------------------------------------------------------------------

// Once the thread's workspace has grown, one target's factors cost one
// allocation: the returned list.
TEST(DisjunctiveTest, AllocatesOnlyTheResult) {
  const auto s = gaussian_samples(16, 6);
  const Variogram v = nested_aniso();
  // The warm-up has the same samples, variogram and order as the measured call, so the workspace
  // is already large enough. Without it the count would include the growth of the buffers.
  ASSERT_TRUE(DisjunctiveKriging::factors({40.0, 40.0, 10.0}, s, v, 20));  // warm-up
  const std::uint64_t before = ::gralven::testing::allocations_on_this_thread();
  auto f = DisjunctiveKriging::factors({60.0, 30.0, 5.0}, s, v, 20);
  // The difference is taken before any assertion runs, so that allocations made by the test
  // framework cannot enter the count.
  const std::uint64_t used = ::gralven::testing::allocations_on_this_thread() - before;
  ASSERT_TRUE(f);
  EXPECT_EQ(used, 1u);
}


// ---- targets that share their samples ---------------------------------------------------------

// The factors of every degree, kept since an earlier target with the same
// samples (in another order), give the factors a fresh system gives; a kept
// system of fewer degrees than asked is not used for the rest.
TEST(DisjunctiveTest, KeptFactorsAgreeWithAFreshSystem) {
  const Variogram v = nested_aniso();
  const auto s = gaussian_samples(30, 12);
  // The same set in another order: each weight must still meet the value of its own sample, or the
  // factors would change.
  std::vector<GaussianSample> reversed(s.rbegin(), s.rend());
  const Point t0{30, 60, 4}, t1{70, 20, 12};
  const auto fresh = [&](std::uint64_t order) {
    // A different set of samples goes first, so the next call cannot reuse a system kept for s.
    // This is EXPECT and not ASSERT because ASSERT returns without a value, which a lambda with a
    // result does not allow.
    EXPECT_TRUE(DisjunctiveKriging::factors(t0, gaussian_samples(25, 99), v, 3));  // evicts
    return DisjunctiveKriging::factors(t1, s, v, order);
  };
  const auto want12 = fresh(12), want20 = fresh(20);
  ASSERT_TRUE(want12 && want20);
  ASSERT_TRUE(DisjunctiveKriging::factors(t0, s, v, 12));
  const auto kept = DisjunctiveKriging::factors(t1, reversed, v, 12);
  const auto fewer = DisjunctiveKriging::factors(t1, reversed, v, 5);
  const auto more = DisjunctiveKriging::factors(t1, s, v, 20);
  ASSERT_TRUE(kept && fewer && more);
  // Reordering the samples changes the rounding of the solve, so the results are compared within a
  // tolerance.
  for (std::size_t k = 0; k <= 12; ++k) EXPECT_NEAR((*kept)[k], (*want12)[k], 1e-10) << k;
  for (std::size_t k = 0; k <= 5; ++k) EXPECT_NEAR((*fewer)[k], (*want12)[k], 1e-10) << k;
  for (std::size_t k = 0; k <= 20; ++k) EXPECT_NEAR((*more)[k], (*want20)[k], 1e-10) << k;
}

// Duplicate samples without a nugget: the first degree is singular for
// every target that shares the set.
TEST(DisjunctiveTest, SingularSetFailsForEveryTarget) {
  auto s = gaussian_samples(12, 3);
  s[9] = s[4];
  // The second target shares the set that has just failed, so it shows that the failure is
  // reported again and not replaced by factors from an unfinished system.
  for (const Point& t : {Point{10, 10, 1}, Point{60, 40, 5}}) {
    auto f = DisjunctiveKriging::factors(t, s, spherical(1.0, 40.0), 6);
    ASSERT_FALSE(f);
    EXPECT_NE(f.error().message().find("DK factor 1 singular"), std::string::npos) << f.error().message();
  }
}


// Beyond the memory kept for every degree, each degree is factorised in turn;
// both ways give the same factors.
TEST(DisjunctiveTest, KeptAndDegreeByDegreeFactorsAgree) {
  const Variogram v = spherical(0.8, 60.0, 0.2);
  const auto s = gaussian_samples(300, 31);
  const Point t{40, 55, 9};
  const auto kept = DisjunctiveKriging::factors(t, s, v, 20);      // 20 × 300² values: kept
  const auto by_degree = DisjunctiveKriging::factors(t, s, v, 100);  // 100 × 300²: one at a time
  ASSERT_TRUE(kept && by_degree);
  // F_k depends on its own degree only and not on the order asked for, so the first 21 entries of
  // the longer list can be compared with the shorter one. The two calls need 1.8 and 9 million
  // values.
  for (std::size_t k = 0; k <= 20; ++k) EXPECT_NEAR((*kept)[k], (*by_degree)[k], 1e-10) << k;
}

}  // namespace
}  // namespace gralven::estimation
