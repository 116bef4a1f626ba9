// Large kriging systems: the blocked factorisation, and the reuse of one
// factor by the targets that share a neighbour set.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gralven/estimation/block.h"
#include "gralven/estimation/krige.h"
#include "test_krige_fixtures.h"

namespace gralven::estimation {
namespace {

using namespace testing;

// Dense random systems on both sides of the size where the blocked
// factorisation takes over: the solution agrees with a full-pivoting solve.
TEST(DenseLuLarge, AgreesWithIndependentSolve) {
  std::mt19937_64 g(11);
  for (std::size_t n : {63u, 64u, 65u, 130u, 301u, 700u}) {
    SCOPED_TRACE(n);
    Eigen::MatrixXd m(n, n);
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t c = 0; c < n; ++c) m(r, c) = uniform(g, -1, 1);
    Eigen::VectorXd b(n);
    for (std::size_t r = 0; r < n; ++r) b(r) = uniform(g, -1, 1);
    std::vector<double> a(n * n);
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t c = 0; c < n; ++c) a[r * n + c] = m(r, c);
    std::vector<std::size_t> piv(n);
    ASSERT_TRUE(lu_factor(a, n, piv));
    std::vector<double> x(b.data(), b.data() + n);
    lu_solve(a, n, piv, x);
    const Eigen::VectorXd want = m.fullPivLu().solve(b);
    for (std::size_t r = 0; r < n; ++r) EXPECT_NEAR(x[r], want(r), 1e-9 * (1.0 + std::abs(want(r))));
  }
}

// A zero column, two equal rows or a NaN each leave a large system without a
// solution in numbers, wherever they sit.
TEST(DenseLuLarge, ReportsSingularAndNonFinite) {
  const std::size_t n = 150;
  std::mt19937_64 g(3);
  std::vector<double> base(n * n);
  for (double& v : base) v = uniform(g, -1, 1);
  struct Case {
    const char* name;
    std::size_t row, col;
    double value;
    bool whole_column;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Case& c : {Case{"zero column", 0, 97, 0.0, true}, Case{"NaN on the diagonal", 120, 120, nan, false},
                        Case{"NaN below", 140, 3, nan, false}, Case{"NaN above", 2, 149, nan, false}}) {
    SCOPED_TRACE(c.name);
    std::vector<double> a = base;
    if (c.whole_column) {
      for (std::size_t r = 0; r < n; ++r) a[r * n + c.col] = 0.0;
    } else {
      a[c.row * n + c.col] = c.value;
    }
    std::vector<std::size_t> piv(n);
    EXPECT_FALSE(lu_factor(a, n, piv));
  }
  std::vector<double> twin = base;
  std::copy_n(&base[5 * n], n, &twin[131 * n]);
  std::vector<std::size_t> piv(n);
  EXPECT_FALSE(lu_factor(twin, n, piv));
  // A nearly equal row is no exact singularity: solved.
  twin[131 * n + 7] += 1e-12;
  EXPECT_TRUE(lu_factor(twin, n, piv));
}

// More samples than the fast path takes, under a model without symmetry.
std::vector<Sample> many(std::uint64_t seed) { return scattered(90, seed, 0.01); }

Eigen::VectorXd reference_weights(const Point& t, const std::vector<Sample>& s, const Variogram& v, bool ordinary) {
  return reference_solve(t, s, v, ordinary ? DriftSpec::ordinary(s.size()) : DriftSpec::simple(s.size()));
}

void expect_weights(const Estimate& e, const Eigen::VectorXd& want) {
  ASSERT_EQ(e.weights.size() + (want.size() > static_cast<Eigen::Index>(e.weights.size()) ? 1u : 0u),
            static_cast<std::size_t>(want.size()));
  for (std::size_t i = 0; i < e.weights.size(); ++i)
    EXPECT_NEAR(e.weights[i], want(static_cast<Eigen::Index>(i)), 1e-9);
}

// One target after another with the same samples in another order, with a
// changed model, error variance or kind in between: every estimate is that
// of its own system, whether the factor was reused or not.
TEST(FactorReuse, EachTargetGetsItsOwnSystem) {
  const Variogram v = nested_aniso();
  const Variogram other = spherical(1.0, 60.0, 0.2);
  const auto base = many(21);
  auto shuffled = base;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(5));
  auto noisier = base;
  noisier[17].error_variance = 0.3;
  auto moved = shuffled;
  moved[40].x += 1e-9;

  struct Step {
    const char* name;
    const std::vector<Sample>* samples;
    const Variogram* model;
    Kind kind;
    Point target;
  };
  const Step steps[] = {
      {"first", &base, &v, Kind::ordinary(), {20, 70, 3}},
      {"same set, next target", &base, &v, Kind::ordinary(), {21, 70, 3}},
      {"same set, shuffled", &shuffled, &v, Kind::ordinary(), {60, 10, 8}},
      {"simple kriging", &shuffled, &v, Kind::simple(2.0), {60, 10, 8}},
      {"other model", &shuffled, &other, Kind::ordinary(), {60, 10, 8}},
      {"other error variance", &noisier, &v, Kind::ordinary(), {50, 50, 10}},
      {"a moved sample", &moved, &v, Kind::ordinary(), {50, 50, 10}},
      {"back to the first", &base, &v, Kind::indicator(2.5), {5, 95, 1}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    auto e = krige(s.kind, s.target, *s.samples, *s.model);
    ASSERT_TRUE(e) << e.error().message();
    const Eigen::VectorXd want = reference_weights(s.target, *s.samples, *s.model, s.kind.constrained());
    expect_weights(*e, want);
    double value = 0.0;
    for (std::size_t i = 0; i < s.samples->size(); ++i) value += want(static_cast<Eigen::Index>(i)) * (*s.samples)[i].value;
    if (s.kind.tag() == Kind::Ordinary) {
      EXPECT_NEAR(e->value, value, 1e-9);
    }
  }
}

// Point and block kriging of one sample set share the factor; the block
// estimate is unchanged by which of them built it.
TEST(FactorReuse, BlockAfterPointOfTheSameSamples) {
  const Variogram v = nested_aniso();
  const auto s = many(8);
  auto shuffled = s;
  std::reverse(shuffled.begin(), shuffled.end());
  const Discretization disc{3, 3, 2};
  const Point centre{40, 40, 10}, size{10, 10, 5};
  // Built cold, from another set in between.
  ASSERT_TRUE(krige(Kind::ordinary(), {1, 1, 1}, many(9), v));
  auto cold = block_krige(centre, size, s, disc, v);
  ASSERT_TRUE(krige(Kind::ordinary(), {1, 1, 1}, shuffled, v));
  auto warm = block_krige(centre, size, s, disc, v);
  ASSERT_TRUE(cold && warm);
  EXPECT_NEAR(cold->value, warm->value, 1e-10);
  EXPECT_NEAR(cold->variance, warm->variance, 1e-10);
  for (std::size_t i = 0; i < s.size(); ++i) EXPECT_NEAR(cold->weights[i], warm->weights[i], 1e-10);
}

// Duplicate locations without a nugget make the large system singular; the
// failure is reported again for every target that shares the set.
TEST(FactorReuse, SingularSystemFailsForEveryTarget) {
  const Variogram v = spherical(1.0, 50.0);
  auto s = scattered(80, 4);
  s[60] = s[10];
  for (const Point& t : {Point{1, 2, 3}, Point{50, 50, 5}}) {
    auto e = krige(Kind::ordinary(), t, s, v);
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().message().find("kriging matrix not invertible"), std::string::npos) << e.error().message();
  }
}


// ---- every kriging path ---------------------------------------------------------------------

// Another system, large enough to be offered to every thread: the next call
// finds no factor of its own at hand.
void evict() {
  const auto other = scattered(70, 999);
  ASSERT_TRUE(krige_universal({1, 1, 1}, other, DriftSpec::ordinary(other.size()), spherical(1.0, 30.0),
                              std::nullopt));
}

// A covariate that follows each sample wherever it is listed.
double covariate(const Sample& s) { return std::sin(s.x / 9.0) + 0.05 * s.z; }

using Path = std::function<EstimResult<Estimate>(const Point&, const std::vector<Sample>&)>;

struct PathCase {
  const char* name;
  Path run;
  const char* singular;  // the report of a singular system
};

std::vector<PathCase> paths(const Variogram& v) {
  const auto universal = [v](const Point& t, const std::vector<Sample>& s) {
    return krige_universal(t, s, DriftSpec::polynomial(points_of(s), t, 1), v, std::nullopt);
  };
  const auto external = [v](const Point& t, const std::vector<Sample>& s) {
    std::vector<std::vector<double>> rows;
    for (const Sample& x : s) rows.push_back({covariate(x)});
    const double at_target = std::sin(t[0] / 9.0) + 0.05 * t[2];
    auto drift = DriftSpec::with_external(DriftSpec::ordinary(s.size()), rows, std::vector<double>{at_target});
    return krige_universal(t, s, drift, v, std::nullopt);
  };
  const auto simple = [v](const Point& t, const std::vector<Sample>& s) {
    return krige_universal(t, s, DriftSpec::simple(s.size()), v, 1.5);
  };
  const auto factorial = [v](const Point& t, const std::vector<Sample>& s) {
    const std::vector<std::size_t> first{0};
    return krige_factorial(t, s, v, true, first);
  };
  const auto bayesian = [v](const Point& t, const std::vector<Sample>& s) {
    const std::vector<double> mean{2.0, 0.5, -0.2, 0.1}, var{1.0, 0.3, 0.3, 0.05};
    return krige_bayesian(t, s, DriftSpec::polynomial(points_of(s), t, 1), v, mean, var);
  };
  return {{"universal", universal, "UK/KED matrix not invertible"},
          {"external drift", external, "UK/KED matrix not invertible"},
          {"simple with a known mean", simple, "SK matrix not invertible"},
          {"factorial", factorial, "factorial matrix not invertible"},
          {"bayesian", bayesian, "Bayesian C not invertible"}};
}

void expect_same(const Estimate& got, const Estimate& want, const std::vector<std::size_t>& from) {
  ASSERT_EQ(got.weights.size(), want.weights.size());
  for (std::size_t k = 0; k < from.size(); ++k) EXPECT_NEAR(got.weights[k], want.weights[from[k]], 1e-9);
  EXPECT_NEAR(got.value, want.value, 1e-9);
  EXPECT_NEAR(got.variance, want.variance, 1e-9);
}

// Bit for bit: the answer to a call does not depend on which earlier call
// built the factor it uses.
void expect_identical(const Estimate& got, const Estimate& want) {
  EXPECT_EQ(got.weights, want.weights);
  EXPECT_EQ(std::memcmp(&got.value, &want.value, sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(&got.variance, &want.variance, sizeof(double)), 0);
}

// Each path answers a target from a factor kept since an earlier target (the
// same samples, in the same or another order) as from a system built afresh,
// bit for bit when the samples come in the same order; a sample moved in
// between is not mistaken for the kept system. Small sets stay with the
// thread, large ones are offered to every thread.
TEST(FactorReuse, EveryPathAgreesWithAFreshSystem) {
  const Variogram v = nested_aniso();
  for (std::size_t n : {14u, 90u}) {
    const auto base = scattered(n, 40 + n);
    std::vector<std::size_t> identity(n), perm(n);
    std::iota(identity.begin(), identity.end(), 0u);
    perm = identity;
    std::shuffle(perm.begin(), perm.end(), std::mt19937_64(n));
    std::vector<Sample> shuffled;
    for (std::size_t k : perm) shuffled.push_back(base[k]);
    auto moved = base;
    moved[n / 2].x += 0.5;
    const Point t0{30, 60, 4}, t1{70, 20, 12};
    for (const PathCase& c : paths(v)) {
      SCOPED_TRACE(std::string(c.name) + ", n = " + std::to_string(n));
      evict();
      const auto fresh = c.run(t1, base);
      evict();
      const auto fresh_moved = c.run(t1, moved);
      ASSERT_TRUE(fresh && fresh_moved);
      ASSERT_TRUE(c.run(t0, shuffled));
      const auto same_order = c.run(t1, base);
      const auto other_order = c.run(t1, shuffled);
      const auto after_move = c.run(t1, moved);
      ASSERT_TRUE(same_order && other_order && after_move);
      expect_identical(*same_order, *fresh);
      expect_same(*other_order, *fresh, perm);
      expect_identical(*after_move, *fresh_moved);
    }
  }
}

// A singular system is reported again for every target that shares it,
// whether the factor was kept or not.
TEST(FactorReuse, EveryPathReportsASingularSystemForEachTarget) {
  const Variogram v = spherical(1.0, 50.0);
  for (std::size_t n : {14u, 80u}) {
    auto s = scattered(n, 4);
    s[n - 3] = s[2];
    for (const PathCase& c : paths(v)) {
      SCOPED_TRACE(std::string(c.name) + ", n = " + std::to_string(n));
      for (const Point& t : {Point{1, 2, 3}, Point{50, 50, 5}}) {
        auto e = c.run(t, s);
        ASSERT_FALSE(e);
        EXPECT_NE(e.error().message().find(c.singular), std::string::npos) << e.error().message();
      }
    }
  }
}

// The drift basis of a point set does not depend on the order of its points,
// so that targets sharing their neighbours build identical drift rows.
TEST(FactorReuse, DriftBasisIgnoresTheOrderOfThePoints) {
  auto pts = points_of(scattered(200, 77));
  const PolyBasis a = PolyBasis::make(pts, 2);
  std::shuffle(pts.begin(), pts.end(), std::mt19937_64(1));
  const PolyBasis b = PolyBasis::make(pts, 2);
  EXPECT_EQ(std::memcmp(a.center.data(), b.center.data(), sizeof a.center), 0);
  EXPECT_EQ(std::memcmp(a.scale.data(), b.scale.data(), sizeof a.scale), 0);
}

// ---- several targets of one sample set ----------------------------------------------------

// Targets solved together get what each gets alone, for every kind, on both
// sides of the fast path's limit; a singular set fails for each of them.
TEST(KrigeTargets, AgreesWithOneTargetAtATime) {
  const Variogram v = nested_aniso();
  std::vector<Point> targets;
  for (int i = 0; i < 9; ++i) targets.push_back({5.0 + 11.0 * i, 90.0 - 9.0 * i, 2.0 * i});
  for (std::size_t n : {40u, 130u}) {
    const auto s = scattered(n, n, 0.02);
    for (const Kind& kind : {Kind::ordinary(), Kind::simple(2.0), Kind::indicator(2.2)}) {
      SCOPED_TRACE("n = " + std::to_string(n) + ", kind " + std::to_string(kind.tag()));
      const auto together = krige_targets(kind, targets, s, v);
      ASSERT_EQ(together.size(), targets.size());
      for (std::size_t j = 0; j < targets.size(); ++j) {
        const auto alone = krige(kind, targets[j], s, v);
        ASSERT_TRUE(alone && together[j]);
        std::vector<std::size_t> identity(n);
        std::iota(identity.begin(), identity.end(), 0u);
        expect_same(*together[j], *alone, identity);
        EXPECT_NEAR(together[j]->lagrange, alone->lagrange, 1e-9);
      }
    }
  }
  auto twin = scattered(100, 5);
  twin[70] = twin[3];
  const auto failed = krige_targets(Kind::ordinary(), targets, twin, spherical(1.0, 50.0));
  ASSERT_EQ(failed.size(), targets.size());
  for (const auto& r : failed) {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("kriging matrix not invertible"), std::string::npos);
  }
}

// The same for universal kriging with a linear and a quadratic drift.
TEST(KrigeTargets, UniversalAgreesWithOneTargetAtATime) {
  const Variogram v = nested_aniso();
  std::vector<Point> targets;
  for (int i = 0; i < 7; ++i) targets.push_back({8.0 + 12.0 * i, 85.0 - 10.0 * i, 3.0 + i});
  for (std::size_t n : {40u, 130u})
    for (unsigned degree : {1u, 2u}) {
      SCOPED_TRACE("n = " + std::to_string(n) + ", degree " + std::to_string(degree));
      const auto s = scattered(n, 3 * n, 0.02);
      const auto together = krige_universal_targets(targets, s, degree, v);
      ASSERT_EQ(together.size(), targets.size());
      std::vector<std::size_t> identity(n);
      std::iota(identity.begin(), identity.end(), 0u);
      for (std::size_t j = 0; j < targets.size(); ++j) {
        const auto alone = krige_universal(targets[j], s, DriftSpec::polynomial(points_of(s), targets[j], degree), v,
                                           std::nullopt);
        ASSERT_TRUE(alone && together[j]);
        expect_same(*together[j], *alone, identity);
        EXPECT_NEAR(together[j]->lagrange, alone->lagrange, 1e-9);
      }
    }
  auto twin = scattered(100, 5);
  twin[70] = twin[3];
  for (const auto& r : krige_universal_targets(targets, twin, 1, spherical(1.0, 50.0))) {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("UK/KED matrix not invertible"), std::string::npos);
  }
}

// A target solved alone gets the bits it gets among others, whichever of
// them come along, for every kind of point kriging.
TEST(KrigeTargets, ATargetGetsTheSameBitsAloneAndAmongOthers) {
  const Variogram v = nested_aniso();
  const auto s = scattered(130, 31, 0.02);
  std::vector<Point> targets;
  for (int i = 0; i < 11; ++i) targets.push_back({7.0 + 8.0 * i, 90.0 - 7.0 * i, 1.0 + i});
  for (const Kind& kind : {Kind::ordinary(), Kind::simple(2.0), Kind::indicator(2.2)}) {
    SCOPED_TRACE(kind.tag());
    const auto all = krige_targets(kind, targets, s, v);
    const auto some = krige_targets(kind, std::span(targets).subspan(3, 5), s, v);
    for (std::size_t j = 0; j < targets.size(); ++j) {
      const auto alone = krige(kind, targets[j], s, v);
      ASSERT_TRUE(alone && all[j]);
      expect_identical(*all[j], *alone);
      if (j >= 3 && j < 8) {
        ASSERT_TRUE(some[j - 3]);
        expect_identical(*some[j - 3], *alone);
      }
    }
  }
}

// Threads that want the same large system while one of them factorises it
// take part in the factorisation; every thread gets the estimates of a lone
// thread, bit for bit.
TEST(KrigeTargets, ThreadsSharingAFactorGetTheSameBits) {
  const Variogram v = nested_aniso();
  const auto s = scattered(400, 17, 0.01);
  std::vector<Point> targets;
  for (int i = 0; i < 24; ++i) targets.push_back({3.0 + 4.0 * i, 97.0 - 4.0 * i, 0.5 * i});
  evict();
  const auto alone = krige_targets(Kind::ordinary(), targets, s, v);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    evict();
    std::vector<std::vector<EstimResult<Estimate>>> got(6);
    std::vector<std::thread> threads;
    for (auto& out : got)
      threads.emplace_back([&] { out = krige_targets(Kind::ordinary(), targets, s, v); });
    for (auto& t : threads) t.join();
    for (const auto& out : got) {
      ASSERT_EQ(out.size(), alone.size());
      for (std::size_t j = 0; j < out.size(); ++j) {
        ASSERT_TRUE(out[j] && alone[j]);
        expect_identical(*out[j], *alone[j]);
      }
    }
  }
}

}  // namespace
}  // namespace gralven::estimation
