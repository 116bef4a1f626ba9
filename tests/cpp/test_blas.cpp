// The BLAS/LAPACK wrapper: solutions against products, the failures a caller
// must see (a zero pivot, a matrix that is not positive definite), and the
// same bits whatever the number of threads, from outside or inside a loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "gralven/util/blas.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"

namespace gralven::util::blas {
namespace {

// Column-major n × n with entries in [-1, 1] and `diagonal` added.
std::vector<double> random_matrix(std::size_t n, std::uint64_t seed, double diagonal = 0.0) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> a(n * n);
  for (double& x : a) x = u(g);
  for (std::size_t i = 0; i < n; ++i) a[i + i * n] += diagonal;
  return a;
}

// B·Bᵀ + n·I: symmetric positive definite.
std::vector<double> spd_matrix(std::size_t n, std::uint64_t seed) {
  const std::vector<double> b = random_matrix(n, seed);
  std::vector<double> a(n * n, 0.0);
  gemm(false, true, n, n, n, 1.0, b.data(), n, b.data(), n, 0.0, a.data(), n);
  for (std::size_t i = 0; i < n; ++i) a[i + i * n] += static_cast<double>(n);
  return a;
}

double residual(std::size_t n, const std::vector<double>& a, const std::vector<double>& x,
                const std::vector<double>& b) {
  double worst = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < n; ++j) s += a[i + j * n] * x[j];
    worst = std::max(worst, std::abs(s - b[i]));
  }
  return worst;
}

TEST(Blas, LuAndCholeskySolveAgainstTheProduct) {
  for (std::size_t n : {1u, 7u, 300u}) {
    const std::vector<double> a = random_matrix(n, n, 4.0);
    std::vector<double> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::sin(static_cast<double>(i));
    std::vector<double> f = a, x = b;
    std::vector<int> pivots(n);
    ASSERT_EQ(lu_factor(n, f.data(), n, pivots.data()), 0);
    lu_solve(n, 1, f.data(), n, pivots.data(), x.data(), n);
    EXPECT_LT(residual(n, a, x, b), 1e-10) << n;

    const std::vector<double> s = spd_matrix(n, n + 1);
    std::vector<double> c = s, y = b;
    ASSERT_EQ(cholesky_factor(n, c.data(), n), 0);
    cholesky_solve(n, 1, c.data(), n, y.data(), n);
    EXPECT_LT(residual(n, s, y, b), 1e-10) << n;

    // The inverse of the positive definite matrix, column by column.
    std::vector<double> d = s, inv(n * n, 7.0), e(n, 0.0);
    ASSERT_EQ(spd_inverse(n, d.data(), n, inv.data(), n), 0);
    for (std::size_t j = 0; j < n; j += std::max<std::size_t>(1, n / 13)) {
      e.assign(n, 0.0);
      e[j] = 1.0;
      const std::vector<double> col(inv.begin() + static_cast<std::ptrdiff_t>(j * n),
                                    inv.begin() + static_cast<std::ptrdiff_t>((j + 1) * n));
      EXPECT_LT(residual(n, s, col, e), 1e-12) << n << ", column " << j;
    }
  }
}

TEST(Blas, FailuresAreReported) {
  // Two equal columns: the factor completes with an exact zero pivot.
  std::vector<double> a = {1.0, 2.0, 3.0, 1.0, 2.0, 3.0, 0.0, 1.0, 5.0};
  std::vector<int> pivots(3);
  EXPECT_GT(lu_factor(3, a.data(), 3, pivots.data()), 0);
  // The same in the blocked factor, a zero column past its first panel.
  const std::size_t n = 400;
  std::vector<double> big = random_matrix(n, 3, 1.0);
  std::fill_n(big.begin() + 300 * n, n, 0.0);
  std::vector<int> big_pivots(n);
  EXPECT_EQ(lu_factor(n, big.data(), n, big_pivots.data()), 301);
  // Indefinite: eigenvalues 3 and −1.
  std::vector<double> s = {1.0, 2.0, 2.0, 1.0};
  EXPECT_EQ(cholesky_factor(2, s.data(), 2), 2);
  std::vector<double> s_inv(4);
  s = {1.0, 2.0, 2.0, 1.0};
  EXPECT_EQ(spd_inverse(2, s.data(), 2, s_inv.data(), 2), 2);
  // Past the first panel of the blocked factor: the minor of order 301.
  std::vector<double> spd = spd_matrix(n, 4), spd_inv(n * n);
  spd[300 + 300 * n] = -1e6;
  EXPECT_EQ(spd_inverse(n, spd.data(), n, spd_inv.data(), n), 301);
  std::vector<double> bad = {1.0, NAN, NAN, 1.0}, w(2);
  EXPECT_NE(symmetric_eigen(2, bad.data(), 2, w.data()), 0);
}

// The factor in panels: a NaN pivot is a failure at its own order, not a
// factor full of NaN; an interrupt stops it; the strict upper triangle, which
// callers keep data in, is never written.
TEST(Blas, CholeskyFailsOnNanPivotsStopsOnInterruptAndKeepsTheUpperTriangle) {
  const std::size_t n = 400;
  for (const std::size_t at : {std::size_t{5}, std::size_t{300}}) {
    std::vector<double> a = spd_matrix(n, 21);
    a[at + at * n] = NAN;
    EXPECT_EQ(cholesky_factor(n, a.data(), n), static_cast<int>(at) + 1) << at;
  }
  std::vector<double> a = spd_matrix(n, 22);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < j; ++i) a[i + j * n] = -static_cast<double>(i + j * n);
  const std::vector<double> before = a;
  {
    InterruptScope scope;
    request_interrupt();
    EXPECT_EQ(cholesky_factor(n, a.data(), n), -1);
  }
  a = before;
  ASSERT_EQ(cholesky_factor(n, a.data(), n), 0);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < j; ++i) ASSERT_EQ(a[i + j * n], before[i + j * n]) << i << ", " << j;
}

TEST(Blas, SymmetricEigenDecomposes) {
  const std::size_t n = 40;
  const std::vector<double> a = spd_matrix(n, 9);
  std::vector<double> v = a, w(n);
  ASSERT_EQ(symmetric_eigen(n, v.data(), n, w.data()), 0);
  for (std::size_t k = 1; k < n; ++k) EXPECT_LE(w[k - 1], w[k]);
  // A·v = w·v for every pair.
  std::vector<double> av(n * n);
  gemm(false, false, n, n, n, 1.0, a.data(), n, v.data(), n, 0.0, av.data(), n);
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(av[i + k * n], w[k] * v[i + k * n], 1e-9);
  // The Gram product's lower triangle matches the general product.
  std::vector<double> g(n * n, 0.0), full(n * n, 0.0);
  gram_lower(n, n, 1.0, a.data(), n, 0.0, g.data(), n);
  gemm(true, false, n, n, n, 1.0, a.data(), n, a.data(), n, 0.0, full.data(), n);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = j; i < n; ++i) EXPECT_NEAR(g[i + j * n], full[i + j * n], 1e-9);
}

// Every result of one input, bit for bit, by name.
std::vector<std::pair<const char*, std::vector<double>>> all_results(std::size_t n) {
  std::vector<double> f = random_matrix(n, 5, 2.0);
  std::vector<int> pivots(n);
  EXPECT_EQ(lu_factor(n, f.data(), n, pivots.data()), 0);
  std::vector<double> x = random_matrix(n, 6);
  lu_solve(n, n, f.data(), n, pivots.data(), x.data(), n);
  std::vector<double> c = spd_matrix(n, 7);
  EXPECT_EQ(cholesky_factor(n, c.data(), n), 0);
  std::vector<double> y = random_matrix(n, 10);
  cholesky_solve(n, n, c.data(), n, y.data(), n);
  std::vector<double> e = spd_matrix(n, 8), w(n);
  EXPECT_EQ(symmetric_eigen(n, e.data(), n, w.data()), 0);
  const std::vector<double> a = random_matrix(n, 11), b = random_matrix(n, 12);
  std::vector<double> p(n * n), g(n * n);
  gemm(false, true, n, n, n, 1.0, a.data(), n, b.data(), n, 0.0, p.data(), n);
  gram_lower(n, n, 1.0, a.data(), n, 0.0, g.data(), n);
  std::vector<double> h = spd_matrix(n, 13), h_inv(n * n);
  EXPECT_EQ(spd_inverse(n, h.data(), n, h_inv.data(), n), 0);
  return {{"spd factor", h}, {"spd inverse", h_inv}, {"lu", f}, {"lu solve", x}, {"cholesky", c}, {"cholesky solve", y},
          {"eigenvectors", e}, {"eigenvalues", w}, {"gemm", p}, {"gram", g}};
}

TEST(Blas, ResultsDoNotDependOnTheThreadCount) {
  const std::size_t n = 700;  // large enough for the library to split its work
  const auto pooled = all_results(n);
  std::vector<std::vector<std::pair<const char*, std::vector<double>>>> others(3);
  {
    parallel::ThreadLimit limit(1);
    others[0] = all_results(n);
  }
  parallel::for_each(2, [&](std::size_t i) { others[i + 1] = all_results(n); });
  for (const auto& other : others) {
    ASSERT_EQ(other.size(), pooled.size());
    for (std::size_t k = 0; k < pooled.size(); ++k) {
      const auto& [name, want] = pooled[k];
      ASSERT_EQ(other[k].second.size(), want.size()) << name;
      EXPECT_EQ(std::memcmp(other[k].second.data(), want.data(), want.size() * sizeof(double)), 0)
          << name;
    }
  }
}

}  // namespace
// Many independent factorisations and products at once on the pool's threads,
// each against the same call made alone: the library must be safe to call
// from several threads at the same time.
TEST(Blas, ConcurrentCallsAgreeWithCallsMadeAlone) {
  constexpr std::size_t kCalls = 256, n = 160;
  std::vector<std::vector<double>> alone(kCalls), together(kCalls);
  auto work = [&](std::size_t c, std::vector<double>& out) {
    const std::vector<double> a = random_matrix(n, 1000 + c, 4.0);
    std::vector<double> f = a;
    std::vector<int> pivots(n);
    ASSERT_EQ(lu_factor(n, f.data(), n, pivots.data()), 0);
    std::vector<double> s(n * n, 0.0);
    gemm(false, true, n, n, n, 1.0, a.data(), n, a.data(), n, 0.0, s.data(), n);
    for (std::size_t i = 0; i < n; ++i) s[i + i * n] += static_cast<double>(n);
    ASSERT_EQ(cholesky_factor(n, s.data(), n), 0);
    out = std::move(f);
    out.insert(out.end(), s.begin(), s.end());
  };
  {
    parallel::ThreadLimit limit(1);
    for (std::size_t c = 0; c < kCalls; ++c) work(c, alone[c]);
  }
  parallel::for_each(kCalls, [&](std::size_t c) { work(c, together[c]); });
  for (std::size_t c = 0; c < kCalls; ++c) EXPECT_EQ(alone[c], together[c]) << c;
}

}  // namespace gralven::util::blas
