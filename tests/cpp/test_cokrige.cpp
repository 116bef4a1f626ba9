/*
 * Checks cokriging estimates against a dense linear system assembled and solved here, against
 * identities with ordinary and simple kriging, and against a two-sample case worked by hand.
 * Seeded sample lists and small coregionalization models feed both sides, and results are matched
 * by position, since weight i belongs to sample i. Replaced global allocation functions bump a
 * per-thread counter, which one test reads before and after a call to hold the hot path to a
 * single allocation. Some tests call the estimator several times in a deliberate order, because a
 * solved system may be kept between calls. The rest covers errors and the JSON form.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gralven/estimation/cokrige.h"
#include "gralven/estimation/krige.h"
#include "gralven/util/json.h"
#include "test_alloc_count.h"
#include "test_krige_fixtures.h"

// Counting replacement of the global allocation function (see
// test_alloc_count.h); the other forms of new and delete forward to these.
// Kept out of line so that the compiler does not pair malloc and free with
// the library's allocation calls it inlines them into.
namespace {
// Per thread, so allocations made by other threads do not disturb a difference taken on this one,
// and no locking is needed inside the allocator.
thread_local std::uint64_t g_allocations = 0;
}  // namespace

// A request for zero bytes asks malloc for one, because malloc(0) may return null and that would
// be taken for exhausted memory. The counter rises before the attempt, so a failed request counts
// too.
[[gnu::noinline]] void* operator new(std::size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Frees are not counted: the counter is a running total of requests, not of live blocks. The sized
// form ignores its size because free does not need it.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// The no-throw and array forms too: a sanitizer's runtime supplies its own
// versions of each, which would pair its allocations with this free.
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // Counts like the throwing form but returns malloc's null to the caller instead of throwing, as
  // the noexcept signature demands.
  ++g_allocations;
  return std::malloc(size == 0 ? 1 : size);
}
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
// Forwarding to the scalar form counts an array allocation once; another increment here would
// count it twice.
[[gnu::noinline]] void* operator new[](std::size_t size) { return ::operator new(size); }
[[gnu::noinline]] void* operator new[](std::size_t size, const std::nothrow_t& t) noexcept {
  return ::operator new(size, t);
}
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace gralven::testing {
// The total since the thread started. It is never reset, so a caller takes the difference of two
// readings.
std::uint64_t allocations_on_this_thread() { return g_allocations; }
}  // namespace gralven::testing

namespace gralven::estimation {
namespace {

using namespace testing;
using variogram::Coregionalization;
using variogram::CoregStructure;
using variogram::Matrix;
namespace json = util::json;

CoSample co(double x, double y, double z, std::uint64_t variable, double value) {
  CoSample s;
  s.x = x;
  s.y = y;
  s.z = z;
  s.variable = variable;
  s.value = value;
  return s;
}

// Three variables, a nugget and two structures with different cross
// structure, under a rotated anisotropy: nothing is proportional.
Coregionalization three_variables() {
  // Entry (i, j) of each matrix belongs to the variable pair i, j, so the matrices must be
  // symmetric. The pair 0 and 1 has 0.5 in the spherical part but -0.2 in the exponential one, so
  // no single matrix times one variogram can reproduce the model.
  Matrix nugget{{0.1, 0.02, 0.0}, {0.02, 0.2, 0.01}, {0.0, 0.01, 0.05}};
  std::vector<CoregStructure> st{
      {ModelKind::Spherical, 30.0, {{1.0, 0.5, 0.3}, {0.5, 0.8, 0.2}, {0.3, 0.2, 0.6}}},
      {ModelKind::Exponential, 80.0, {{0.5, -0.2, 0.1}, {-0.2, 0.4, 0.0}, {0.1, 0.0, 0.3}}}};
  auto an = Anisotropy::make({30.0, 10.0, 5.0, 1.0, 0.6, 0.3});
  return Coregionalization::make(nugget, st)->with_anisotropy(*an);
}

// Two variables, one spherical structure, no nugget.
Coregionalization two_variables(double range = 40.0) {
  // The result is dereferenced unchecked, which relies on the fixed matrix being valid: its
  // determinant is 1.0 * 2.0 - 0.6 * 0.6 = 1.64, hence positive definite. Only the range varies
  // between tests.
  return *Coregionalization::make({{0.0, 0.0}, {0.0, 0.0}},
                                  {{ModelKind::Spherical, range, {{1.0, 0.6}, {0.6, 2.0}}}});
}

// Heterotopic samples: random locations, variables cycling through nvar.
std::vector<CoSample> heterotopic(std::size_t n, std::size_t nvar, std::uint64_t seed) {
  // The generator is local and seeded by the caller, so a test does not depend on which tests ran
  // before it.
  std::mt19937_64 g(seed);
  std::vector<CoSample> out;
  for (std::size_t i = 0; i < n; ++i) {
    // The declarators are evaluated left to right, so x, y and z take their draws in a fixed
    // order. Drawing them inside the argument list below would leave that order to the compiler.
    const double x = uniform(g, 0, 100), y = uniform(g, 0, 100), z = uniform(g, 0, 20);
    // The value has a trend in x and an offset by variable: x = 50 and variable 2 give 1 + 1 + 2 =
    // 4, plus noise between -1 and 1. With n = 25 and nvar = 3 the variables 0, 1 and 2 get 9, 8
    // and 8 samples.
    out.push_back(
        co(x, y, z, i % nvar, 1.0 + 0.02 * x + uniform(g, -1, 1) + static_cast<double>(i % nvar)));
  }
  return out;
}

// The cokriging system solved by a full-pivoting dense solver: weights, then
// one multiplier per variable present (ordinary) or none (simple).
Eigen::VectorXd reference(const Point& x0, std::size_t t, const std::vector<CoSample>& s,
                          const Coregionalization& m, bool ordinary) {
  // Unknowns 0 to n-1 are the weights in sample order, and the p multipliers follow. Eigen indexes
  // with a signed type, hence the casts.
  const auto n = static_cast<Eigen::Index>(s.size());
  std::vector<std::uint64_t> present;
  if (ordinary) {
    for (const CoSample& c : s) present.push_back(c.variable);
    // Sorting before unique both removes repeats and fixes the multiplier order: position n + k
    // belongs to the k-th smallest variable present. With variables 0 and 2 present, the
    // multiplier of 2 sits at n + 1, not n + 2.
    std::sort(present.begin(), present.end());
    present.erase(std::unique(present.begin(), present.end()), present.end());
  }
  const auto p = static_cast<Eigen::Index>(present.size());
  // Starting from zero matters, because the block where constraints meet constraints is never
  // written below and has to stay zero.
  Eigen::MatrixXd a = Eigen::MatrixXd::Zero(n + p, n + p);
  Eigen::VectorXd b = Eigen::VectorXd::Zero(n + p);
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index j = 0; j < n; ++j)
      a(i, j) = m.cross_cov(s[i].variable, s[j].variable, s[i].point(), s[j].point());
    b(i) = m.cross_cov(s[i].variable, t, s[i].point(), x0);
    // Each sample touches exactly one constraint, that of its own variable. The 1 is written to
    // the row and the column alike, which keeps the matrix symmetric.
    for (Eigen::Index k = 0; k < p; ++k)
      if (present[k] == s[i].variable) a(i, n + k) = a(n + k, i) = 1.0;
  }
  // Weights of the target variable must sum to 1 and those of any other variable to 0, so only the
  // target's entry is set. If the target has no sample, no entry is set and the solve is not a
  // valid reference.
  for (Eigen::Index k = 0; k < p; ++k)
    if (present[k] == t) b(n + k) = 1.0;
  // The bordered matrix has zeros on its diagonal and is not positive definite, so a Cholesky
  // solve would not do; full pivoting copes with it and shares no method with a plain elimination
  // order.
  return a.fullPivLu().solve(b);
}

// The list must be the one the estimate was made from, in the same order, because weights are
// looked up by sample position.
double weight_sum_of(const Estimate& e, const std::vector<CoSample>& s, std::uint64_t v) {
  double sum = 0.0;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i].variable == v) sum += e.weights[i];
  return sum;
}

// ---- against an independent solve ----------------------------------------------------

TEST(CokrigeTest, SimpleMatchesDenseSolve) {
  // The model and samples are shared by the three targets; between targets only the right-hand
  // side of the system changes, not its matrix.
  const Coregionalization m = three_variables();
  const auto s = heterotopic(25, 3, 7);
  const Point x0{47.0, 52.0, 9.0};
  const std::vector<double> means{2.0, 3.0, 4.0};
  for (std::uint64_t t = 0; t < 3; ++t) {
    auto e = cokrige(x0, t, s, m, CoKind::simple(means));
    ASSERT_TRUE(e) << e.error().message();
    const Eigen::VectorXd ref = reference(x0, t, s, m, false);
    // Simple cokriging starts from the target's mean and adds weighted departures of each sample
    // from the mean of its own variable, not of the target's. The term wb collects the weights
    // times the right-hand side, which the variance needs.
    double value = means[t], wb = 0.0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      EXPECT_NEAR(e->weights[i], ref(i), 1e-10) << "t=" << t << " i=" << i;
      value += ref(i) * (s[i].value - means[s[i].variable]);
      wb += ref(i) * m.cross_cov(s[i].variable, t, s[i].point(), x0);
    }
    EXPECT_NEAR(e->value, value, 1e-10);
    // Without constraints the weights satisfy C w = b, so the error variance, sill - 2 w·b + w·C
    // w, collapses to sill - w·b.
    EXPECT_NEAR(e->variance, m.sill(t, t) - wb, 1e-10);
    EXPECT_GT(e->variance, 0.0);
    EXPECT_EQ(e->n, s.size());
    // A single multiplier or sill has no place in a multivariable result, so both fields are
    // expected to be NaN here, and the ordinary test asks the same.
    EXPECT_TRUE(std::isnan(e->lagrange));
    EXPECT_TRUE(std::isnan(e->sill));
  }
}

// Same comparison with one unbiasedness constraint per variable. Values enter without means, as
// the constraints remove the unknown ones.
TEST(CokrigeTest, OrdinaryMatchesDenseSolveAndConstrainsEachVariable) {
  const Coregionalization m = three_variables();
  const auto s = heterotopic(25, 3, 11);
  const Point x0{40.0, 60.0, 5.0};
  for (std::uint64_t t = 0; t < 3; ++t) {
    auto e = cokrige(x0, t, s, m, CoKind::ordinary());
    ASSERT_TRUE(e) << e.error().message();
    const Eigen::VectorXd ref = reference(x0, t, s, m, true);
    const std::size_t n = s.size();
    double value = 0.0, wb = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_NEAR(e->weights[i], ref(i), 1e-10) << "t=" << t << " i=" << i;
      value += ref(i) * s[i].value;
      wb += ref(i) * m.cross_cov(s[i].variable, t, s[i].point(), x0);
    }
    EXPECT_NEAR(e->value, value, 1e-10);
    // The multiplier of the target variable's constraint enters the variance.
    EXPECT_NEAR(e->variance, m.sill(t, t) - wb - ref(static_cast<Eigen::Index>(n + t)), 1e-10);
    // A nonzero sum for a secondary variable would let its unknown mean leak into the estimate, so
    // the tolerance is tighter than for single weights.
    for (std::uint64_t v = 0; v < 3; ++v)
      EXPECT_NEAR(weight_sum_of(*e, s, v), v == t ? 1.0 : 0.0, 1e-12);
    EXPECT_TRUE(std::isnan(e->lagrange));
    EXPECT_TRUE(std::isnan(e->sill));
  }
}

// A model variable without co-samples gets no constraint (else the system
// would hold a zero row).
TEST(CokrigeTest, OrdinaryConstrainsOnlyVariablesPresent) {
  const Coregionalization m = three_variables();
  auto s = heterotopic(12, 3, 5);
  // Of 12 samples the four of variable 1 go, leaving 8 samples of variables 0 and 2. The reference
  // then has 10 unknowns rather than 11.
  std::erase_if(s, [](const CoSample& c) { return c.variable == 1; });
  const Point x0{50.0, 50.0, 10.0};
  auto e = cokrige(x0, 2, s, m, CoKind::ordinary());
  ASSERT_TRUE(e) << e.error().message();
  const Eigen::VectorXd ref = reference(x0, 2, s, m, true);
  for (std::size_t i = 0; i < s.size(); ++i) EXPECT_NEAR(e->weights[i], ref(i), 1e-10);
  EXPECT_NEAR(weight_sum_of(*e, s, 0), 0.0, 1e-12);
  EXPECT_NEAR(weight_sum_of(*e, s, 2), 1.0, 1e-12);
}

// ---- known identities -----------------------------------------------------------------

// Under an intrinsic model with every variable at every location, cokriging
// reduces to kriging each variable on its own: the secondary weights vanish.
TEST(CokrigeTest, IntrinsicIsotopicEqualsKrigingEachVariable) {
  const Variogram v = nested_aniso();  // total sill 1
  // The variance comparison below depends on this: with a unit sill, the entries of cov are
  // themselves the sills of the model.
  ASSERT_DOUBLE_EQ(v.total_sill(), 1.0);
  const Matrix cov{{2.0, 0.9}, {0.9, 1.2}};
  const Coregionalization m = *Coregionalization::intrinsic(v, cov, 2);
  const auto base = scattered(15, 3);
  std::vector<Sample> by_var[2];
  std::vector<CoSample> s;
  for (std::size_t i = 0; i < base.size(); ++i) {
    const Sample& b = base[i];
    // The sine term stops the second variable from being a scaled copy of the first, so a mix-up
    // of the two would show in the values.
    const double second = 0.5 * b.value + std::sin(static_cast<double>(i));
    // The pushes interleave the variables, so location i of variable t lands at position 2 * i +
    // t. Location 3 of variable 1 is weight 7, and its partner of variable 0 is weight 6.
    s.push_back(co(b.x, b.y, b.z, 0, b.value));
    s.push_back(co(b.x, b.y, b.z, 1, second));
    by_var[0].push_back(b);
    by_var[1].push_back(at(b.x, b.y, b.z, second));
  }
  const std::vector<double> means{2.5, 1.5};
  const Point x0{33.0, 61.0, 7.0};
  for (std::uint64_t t = 0; t < 2; ++t) {
    for (const bool simple : {false, true}) {
      SCOPED_TRACE("t=" + std::to_string(t) + (simple ? " simple" : " ordinary"));
      const CoKind kind = simple ? CoKind::simple(means) : CoKind::ordinary();
      const Kind single = simple ? Kind::simple(means[t]) : Kind::ordinary();
      auto e = cokrige(x0, t, s, m, kind);
      auto k = krige(single, x0, by_var[t], v);
      ASSERT_TRUE(e) << e.error().message();
      ASSERT_TRUE(k) << k.error().message();
      for (std::size_t i = 0; i < base.size(); ++i) {
        EXPECT_NEAR(e->weights[2 * i + t], k->weights[i], 1e-9);
        EXPECT_NEAR(e->weights[2 * i + (1 - t)], 0.0, 1e-9);
      }
      EXPECT_NEAR(e->value, k->value, 1e-9);
      // Scaling a covariance leaves the weights alone but scales the variance, so for variable 0
      // the cokriging variance is 2.0 times that of the unit-sill kriging, and for variable 1 it
      // is 1.2 times.
      EXPECT_NEAR(e->variance, cov[t][t] * k->variance, 1e-9);
    }
  }
}

// Co-samples of the target variable only: ordinary kriging with the direct
// covariance of that variable.
TEST(CokrigeTest, TargetVariableOnlyIsOrdinaryKriging) {
  const Coregionalization m = two_variables();
  const Variogram direct = spherical(2.0, 40.0);  // the (1, 1) entry
  const auto base = scattered(10, 21);
  std::vector<CoSample> s;
  // Variable 0 of the model has no sample, so a single constraint remains, on variable 1. That
  // makes the system the one ordinary kriging solves.
  for (const Sample& b : base) s.push_back(co(b.x, b.y, b.z, 1, b.value));
  const Point x0{55.0, 45.0, 12.0};
  auto e = cokrige(x0, 1, s, m, CoKind::ordinary());
  auto k = krige(Kind::ordinary(), x0, base, direct);
  ASSERT_TRUE(e && k);
  for (std::size_t i = 0; i < s.size(); ++i) EXPECT_NEAR(e->weights[i], k->weights[i], 1e-10);
  EXPECT_NEAR(sum(e->weights), 1.0, 1e-12);
  EXPECT_NEAR(e->value, k->value, 1e-10);
  EXPECT_NEAR(e->variance, k->variance, 1e-10);
}

// Two samples, one per variable, solved by hand: simple cokriging of
// variable 0 with C = [[1, 0.6·c], [0.6·c, 2]] and right-hand side
// (c1, 0.6·c2), c = cov(x1, x2), c_i = cov(x_i, x0).
TEST(CokrigeTest, TwoSamplesByHand) {
  const Coregionalization m = two_variables(40.0);
  // Unit-sill spherical covariance with range 40. For h = 10 it gives 1 - (0.375 - 0.0078125) =
  // 0.6328125, and from 40 on it is zero.
  const auto sph = [](double h) {
    return h >= 40.0 ? 0.0 : 1.0 - (1.5 * h / 40.0 - 0.5 * std::pow(h / 40.0, 3));
  };
  const std::vector<CoSample> s{co(0, 0, 0, 0, 3.0), co(10, 0, 0, 1, 5.0)};
  const Point x0{4.0, 0.0, 0.0};
  // The target lies on the line between the samples, 4 from the first and 6 from the second. This
  // gives c1 = 0.8505 and c2 = 0.7766875.
  const double c = sph(10.0), c1 = sph(4.0), c2 = sph(6.0);
  const double a11 = 1.0, a12 = 0.6 * c, a22 = 2.0, b1 = c1, b2 = 0.6 * c2;
  const double det = a11 * a22 - a12 * a12;
  // Cramer's rule for the two unknowns. The numbers come to about w1 = 0.821 and w2 = 0.077.
  const double w1 = (b1 * a22 - a12 * b2) / det, w2 = (a11 * b2 - a12 * b1) / det;
  auto e = cokrige(x0, 0, s, m, CoKind::simple({1.0, 4.0}));
  ASSERT_TRUE(e);
  EXPECT_NEAR(e->weights[0], w1, 1e-12);
  EXPECT_NEAR(e->weights[1], w2, 1e-12);
  // With those weights the value is about 1 + 0.821 * 2 + 0.077 * 1 = 2.72. The second departure
  // is taken from 4.0, the mean of variable 1.
  EXPECT_NEAR(e->value, 1.0 + w1 * (3.0 - 1.0) + w2 * (5.0 - 4.0), 1e-12);
  EXPECT_NEAR(e->variance, 1.0 - w1 * b1 - w2 * b2, 1e-12);
}

TEST(CokrigeTest, SimpleWithoutCorrelationGivesTheMean) {
  // The range is 10 while the samples are 100 away from the target and at least that far from one
  // another. The right-hand side is exactly zero, so the weights, value and variance can be
  // compared without a tolerance.
  const Coregionalization m = two_variables(10.0);
  const std::vector<CoSample> s{co(100, 0, 0, 0, 9.0), co(0, 100, 0, 1, -4.0),
                                co(-100, 0, 0, 0, 7.0)};
  auto e = cokrige({0.0, 0.0, 0.0}, 0, s, m, CoKind::simple({1.5, 2.0}));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->value, 1.5);
  EXPECT_EQ(e->variance, m.sill(0, 0));
  for (double w : e->weights) EXPECT_EQ(w, 0.0);
}

// ---- collocated ----------------------------------------------------------------------

TEST(CokrigeTest, CollocatedIsCokrigingOfTheExtendedList) {
  const Coregionalization m = three_variables();
  const auto s = heterotopic(14, 3, 17);
  const Point x0{31.0, 28.0, 4.0};
  const std::vector<Collocated> col{{1, 2.5}, {2, 4.25}};
  auto extended = s;
  // Collocated values go after the samples, in their given order and at the target's own location.
  // Since the results are compared exactly, another order could fail by rounding alone.
  for (const auto& [v, z] : col) extended.push_back(co(x0[0], x0[1], x0[2], v, z));
  for (const CoKind& kind : {CoKind::ordinary(), CoKind::simple({1.0, 2.0, 3.0})}) {
    auto a = collocated_cokrige(x0, 0, s, col, m, kind);
    auto b = cokrige(x0, 0, extended, m, kind);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->weights, b->weights);
    EXPECT_EQ(a->value, b->value);
    EXPECT_EQ(a->variance, b->variance);
    // The count includes the collocated values: 14 samples and 2 values give 16. The weights have
    // the same layout, collocated ones last.
    EXPECT_EQ(a->n, s.size() + col.size());
  }
  // With no collocated value it is plain cokriging.
  auto plain = collocated_cokrige(x0, 0, s, {}, m, CoKind::ordinary());
  auto direct = cokrige(x0, 0, s, m, CoKind::ordinary());
  ASSERT_TRUE(plain && direct);
  EXPECT_EQ(plain->weights, direct->weights);
}

// A collocated value whose variable has no other co-sample must get weight 0
// in ordinary cokriging; in simple cokriging it carries information.
TEST(CokrigeTest, LoneCollocatedValue) {
  const Coregionalization m = three_variables();
  auto s = heterotopic(12, 3, 23);
  std::erase_if(s, [](const CoSample& c) { return c.variable == 2; });
  const Point x0{50.0, 40.0, 10.0};
  const std::vector<Collocated> col{{2, 6.0}};
  auto o = collocated_cokrige(x0, 0, s, col, m, CoKind::ordinary());
  ASSERT_TRUE(o);
  // The collocated value is the sole member of variable 2, whose weights must sum to 0, so its own
  // weight can be nothing else.
  EXPECT_NEAR(o->weights.back(), 0.0, 1e-12);
  auto k = collocated_cokrige(x0, 0, s, col, m, CoKind::simple({1.0, 2.0, 3.0}));
  ASSERT_TRUE(k);
  // Simple cokriging has no such constraint, and variable 2 is correlated with variable 0 in the
  // model, so the weight must be clearly away from zero.
  EXPECT_GT(std::abs(k->weights.back()), 1e-3);
}

// ---- failures --------------------------------------------------------------------------

TEST(CokrigeTest, Failures) {
  const Coregionalization m = two_variables();
  const std::vector<CoSample> good{co(0, 0, 0, 0, 1.0), co(5, 0, 0, 1, 2.0)};
  const std::vector<CoSample> bad_var{co(0, 0, 0, 0, 1.0), co(5, 0, 0, 2, 2.0)};
  const std::vector<CoSample> secondary{co(0, 0, 0, 1, 1.0), co(5, 0, 0, 1, 2.0)};
  // The first and third samples share location and variable but not value. They give two equal
  // rows in the covariance matrix, which is what makes the system singular; the differing values
  // play no part.
  const std::vector<CoSample> twins{co(0, 0, 0, 0, 1.0), co(7, 3, 0, 1, 0.5), co(0, 0, 0, 0, 2.0)};
  const CoKind ok = CoKind::simple({0.0, 0.0});
  struct Case {
    const char* name;
    std::vector<CoSample> samples;
    std::vector<Collocated> collocated;
    std::uint64_t target;
    CoKind kind;
    EstimError::Kind error;
    const char* message;
  };
  // Each row has one expected failure, except the row with target 2 and a bad sample variable,
  // which has two and so fixes the order of checks. In the collocated twin, the sample at (1, 2,
  // 3) coincides with the value placed at the target, which the loop sets to that same point.
  const Case cases[] = {
      {"empty", {}, {}, 0, CoKind::ordinary(), EstimError::InsufficientData, "no samples"},
      {"target out of range",
       good,
       {},
       2,
       CoKind::ordinary(),
       EstimError::InvalidParameters,
       "target variable out of range"},
      {"target checked before samples",
       bad_var,
       {},
       2,
       ok,
       EstimError::InvalidParameters,
       "target variable out of range"},
      {"sample variable",
       bad_var,
       {},
       0,
       ok,
       EstimError::InvalidParameters,
       "sample variable out of range"},
      {"collocated variable",
       good,
       {{5, 1.0}},
       0,
       CoKind::ordinary(),
       EstimError::InvalidParameters,
       "sample variable out of range"},
      {"means too long",
       good,
       {},
       0,
       CoKind::simple({0.0, 0.0, 0.0}),
       EstimError::InvalidParameters,
       "means length \u2260 nvar"},
      {"means too short",
       good,
       {},
       0,
       CoKind::simple({0.0}),
       EstimError::InvalidParameters,
       "means length \u2260 nvar"},
      {"no target sample",
       secondary,
       {},
       0,
       CoKind::ordinary(),
       EstimError::InsufficientData,
       "no sample of the target variable"},
      {"ordinary singular",
       twins,
       {},
       0,
       CoKind::ordinary(),
       EstimError::Singular,
       "ordinary cokriging singular"},
      {"simple singular", twins, {}, 0, ok, EstimError::Singular, "simple cokriging singular"},
      {"collocated twin",
       {co(1, 2, 3, 1, 0.0)},
       {{1, 4.0}},
       1,
       ok,
       EstimError::Singular,
       "simple cokriging singular"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = collocated_cokrige({1.0, 2.0, 3.0}, c.target, c.samples, c.collocated, m, c.kind);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.error);
    EXPECT_EQ(r.error().detail(), c.message);
  }
  // Secondary samples alone are fine for simple cokriging.
  EXPECT_TRUE(cokrige({1.0, 2.0, 3.0}, 0, secondary, m, ok));
}

// ---- the kind's JSON form ---------------------------------------------------------------

TEST(CoKindJson, WritesAndReadsBack) {
  EXPECT_EQ(json::to_text(CoKind::ordinary()), "\"Ordinary\"");
  EXPECT_EQ(json::to_text(CoKind::simple({1.0, 2.5})), "{\"Simple\":{\"means\":[1.0,2.5]}}");
  // The list includes negative, very large and no means, so number formatting and the empty array
  // are exercised too. A kind with an empty list is still valid as JSON, since the length is
  // compared with the model at estimation time.
  for (const CoKind& k :
       {CoKind::ordinary(), CoKind::simple({1.0, -2.5, 1e16}), CoKind::simple({})}) {
    auto back = json::read_text<CoKind>(json::to_text(k));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, k);
  }
}

// Ordinary is accepted as a bare string or as a map to null, while Simple needs its map with
// means. Integers are read as doubles, and an unknown field beside means is skipped.
TEST(CoKindJson, Reading) {
  struct Case {
    const char* text;
    std::optional<CoKind> kind;  // nothing: an error containing `error`
    const char* error;
  };
  const Case cases[] = {
      {R"("Ordinary")", CoKind::ordinary(), ""},
      {R"({"Ordinary":null})", CoKind::ordinary(), ""},
      {R"({"Simple":{"means":[1,2.5]}})", CoKind::simple({1.0, 2.5}), ""},
      {R"({"Simple":{"other":true,"means":[3]}})", CoKind::simple({3.0}), ""},
      {R"("Simple")", std::nullopt, "invalid type: unit variant, expected struct variant"},
      {R"("Universal")", std::nullopt,
       "unknown variant `Universal`, expected `Simple` or `Ordinary`"},
      {R"({"Kriging":{}})", std::nullopt,
       "unknown variant `Kriging`, expected `Simple` or `Ordinary`"},
      {R"(3)", std::nullopt, "expected string or map"},
      {R"([])", std::nullopt, "expected string or map"},
      {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"Ordinary":null,"Simple":{"means":[]}})", std::nullopt,
       "invalid value: map, expected map with a single key"},
      {R"({"Simple":{}})", std::nullopt, "missing field `means`"},
      {R"({"Simple":{"means":[1,null]}})", std::nullopt, "invalid type: null"},
      {R"({"Simple":[[1]]})", std::nullopt, "invalid type: sequence"},
      {R"({"Ordinary":1})", std::nullopt, "invalid type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::read_text<CoKind>(c.text);
    if (c.kind) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, *c.kind);
    } else {
      ASSERT_FALSE(r);
      // The expected text is a fragment of the message, so wording around it may change without
      // failing the row.
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
}

// A mean that is not finite is written as null, which does not read back.
TEST(CoKindJson, NonFiniteMeanDoesNotRoundTrip) {
  const std::string text = json::to_text(CoKind::simple({1.0, std::nan("")}));
  EXPECT_EQ(text, "{\"Simple\":{\"means\":[1.0,null]}}");
  EXPECT_FALSE(json::read_text<CoKind>(text));
}

// ---- the hot path -------------------------------------------------------------------------

// Once the thread's workspace has grown, a target costs one allocation: the
// weights of its result.
TEST(CokrigeTest, AllocatesOnlyTheResult) {
  const Coregionalization m = three_variables();
  const auto s = heterotopic(20, 3, 29);
  const std::vector<Collocated> col{{1, 2.0}, {2, 3.0}};
  const CoKind ordinary = CoKind::ordinary(), simple = CoKind::simple({1.0, 2.0, 3.0});
  const Point x0{50.0, 50.0, 10.0};
  for (const CoKind* kind : {&ordinary, &simple}) {
    // The warm-up uses the same samples and kind but target 0, so workspace growth happens before
    // counting starts. It is repeated for each kind because the two solve systems of different
    // size.
    ASSERT_TRUE(collocated_cokrige(x0, 0, s, col, m, *kind));  // warm-up
    const std::uint64_t before = ::gralven::testing::allocations_on_this_thread();
    // Nothing but the call may allocate between the two readings: the samples, collocated values
    // and kinds are built beforehand, and the assertion waits until the second reading is taken.
    auto e = collocated_cokrige(x0, 1, s, col, m, *kind);
    const std::uint64_t used = ::gralven::testing::allocations_on_this_thread() - before;
    ASSERT_TRUE(e);
    EXPECT_EQ(used, 1u);
  }
}


// ---- targets that share their samples ---------------------------------------------------------

// Evicts the factors kept for the next call with another, large system.
void evict_cokriging(const Coregionalization& m) {
  // The assertion returns from this helper only, not from the calling test. The model must have
  // three variables, as the 70 samples cycle through 0, 1 and 2.
  ASSERT_TRUE(cokrige({0, 0, 0}, 0, heterotopic(70, 3, 1234), m, CoKind::ordinary()));
}

// A factor kept since an earlier target (same co-samples, same or another
// order) answers as a system built afresh, for both kinds and both sizes of
// set; a co-sample that changed variable in between is not mistaken for the
// kept system.
TEST(CokrigeTest, KeptFactorAgreesWithAFreshSystem) {
  const Coregionalization m = three_variables();
  const CoKind ordinary = CoKind::ordinary(), simple = CoKind::simple({1.0, 2.0, 3.0});
  for (std::size_t n : {20u, 90u}) {
    const auto s = heterotopic(n, 3, 60 + n);
    std::vector<std::size_t> perm(n);
    // Since 7 shares no factor with 20 or 90, each index occurs exactly once. For n = 20 the
    // sequence starts 3, 10, 17, 4.
    for (std::size_t k = 0; k < n; ++k) perm[k] = (k * 7 + 3) % n;  // n not a multiple of 7
    std::vector<CoSample> shuffled;
    for (std::size_t k : perm) shuffled.push_back(s[k]);
    auto relabelled = s;
    // Sample 5 has variable 5 % 3 = 2 and becomes 0. Its coordinates and value stay, so a lookup
    // that compared locations alone would wrongly match.
    relabelled[5].variable = (relabelled[5].variable + 1) % 3;
    const Point t0{30, 60, 4}, t1{70, 20, 12};
    for (const CoKind* kind : {&ordinary, &simple}) {
      SCOPED_TRACE(std::string(kind->is_simple() ? "simple" : "ordinary") + ", n = " + std::to_string(n));
      // Evicting before each reference call makes both references come from systems built anew.
      // Without it the second one could itself rest on a kept factor.
      evict_cokriging(m);
      const auto fresh = cokrige(t1, 1, s, m, *kind);
      evict_cokriging(m);
      const auto fresh_relabelled = cokrige(t1, 1, relabelled, m, *kind);
      ASSERT_TRUE(fresh && fresh_relabelled);
      // This call leaves the system of s behind for another target and variable. The next two must
      // follow with no eviction between them, or the reuse would go untested.
      ASSERT_TRUE(cokrige(t0, 0, s, m, *kind));
      const auto other_order = cokrige(t1, 1, shuffled, m, *kind);
      const auto after = cokrige(t1, 1, relabelled, m, *kind);
      ASSERT_TRUE(other_order && after);
      for (std::size_t k = 0; k < n; ++k) {
        // Weights come back in the order of the list passed in, so position k of the shuffled
        // result is position perm[k] of the original. The tolerance allows for rounding that
        // differs with elimination order.
        EXPECT_NEAR(other_order->weights[k], fresh->weights[perm[k]], 1e-9);
        EXPECT_NEAR(after->weights[k], fresh_relabelled->weights[k], 1e-9);
      }
      EXPECT_NEAR(other_order->value, fresh->value, 1e-9);
      EXPECT_NEAR(other_order->variance, fresh->variance, 1e-9);
      EXPECT_NEAR(after->value, fresh_relabelled->value, 1e-9);
    }
  }
}

// A singular set is reported for each target that shares it.
TEST(CokrigeTest, SingularSetFailsForEveryTarget) {
  const Coregionalization m = two_variables();
  for (std::size_t n : {12u, 80u}) {
    auto s = heterotopic(n, 2, 8);
    // The whole sample is copied, variable included, so two rows become equal. Both n - 2 and 0
    // are even, so position n - 2 held variable 0 already and the count per variable does not
    // change.
    s[n - 2] = s[0];
    // The second target meets whatever the first left behind, so a failed factor that was kept as
    // usable would show up here.
    for (const Point& t : {Point{10, 10, 1}, Point{60, 40, 5}}) {
      SCOPED_TRACE(n);
      auto e = cokrige(t, 0, s, m, CoKind::ordinary());
      ASSERT_FALSE(e);
      EXPECT_NE(e.error().message().find("ordinary cokriging singular"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace gralven::estimation
