// The dense kernels against the plain loops they stand for: the same bits
// for every shape, every version of the instruction set and every column,
// whether solved alone or beside others.

#include <gtest/gtest.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gralven/estimation/kriging_algebra.h"
#include "gralven/util/dense_kernels.h"
#include "gralven/util/dense_log.h"

namespace gralven::util::dense {
namespace {

// The 512-bit version's code (its lanes, tiles and blocks) compiled for the
// processor the tests run on, which may lack that set: the compiler splits
// each vector into the registers it has, and every lane keeps its bits.
namespace eight {
constexpr std::size_t kColumnBlock = 512;
constexpr std::size_t kPanel = 64;
constexpr int W = 8, R = 4, NV = 4;
constexpr bool kSetRoots = false;
#include "gralven/util/dense_kernels.inc"
}  // namespace eight

// Whether the calls below run that code rather than the library's version.
bool compiled_eight = false;

void product_of(std::size_t rows, std::size_t cols, std::size_t depth, ConstBlock a, ConstBlock b,
                Block c, Order order) {
  if (!compiled_eight) return subtract_product(rows, cols, depth, a, b, c, order);
  if (rows == 0 || cols == 0 || depth == 0) return;
  const auto product = order == Order::Ascending ? eight::product_ascending : eight::product_descending;
  product(rows, cols, depth, a, b, c);
}

void lower_of(std::size_t n, std::size_t cols, ConstBlock l, Block x) {
  if (!compiled_eight) return solve_unit_lower(n, cols, l, x);
  if (n != 0 && cols != 0) eight::forward(n, cols, l, x);
}

void upper_of(std::size_t n, std::size_t cols, ConstBlock u, Block x) {
  if (!compiled_eight) return solve_upper(n, cols, u, x);
  if (n != 0 && cols != 0) eight::backward(n, cols, u, x);
}

double radial_of(std::size_t n, const double* x, const double* y, const double* z, const double* w,
                 const double (&p)[3], Radial phi) {
  if (!compiled_eight) return radial_sum(n, x, y, z, w, p, phi);
  return eight::radial_sum(n, x, y, z, w, p, phi);
}

void gradient_of(std::size_t n, const double* x, const double* y, const double* z, const double* w,
                 const double (&p)[3], Radial phi, double (&g)[3]) {
  if (!compiled_eight) return radial_gradient_sum(n, x, y, z, w, p, phi, g);
  eight::radial_gradient_sum(n, x, y, z, w, p, phi, g);
}

std::vector<double> random_values(std::size_t count, std::uint64_t seed, double lo = -1.0,
                                  double hi = 1.0) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<double> v(count);
  for (double& x : v) x = u(g);
  return v;
}

// A well-conditioned n × n factor: small entries off the diagonal, a
// diagonal of about 1 with either sign.
std::vector<double> factor_of(std::size_t n, std::uint64_t seed) {
  const double off = 1.0 / static_cast<double>(n);
  std::vector<double> f = random_values(n * n, seed, -off, off);
  const std::vector<double> d = random_values(n, seed + 1, 0.5, 1.5);
  for (std::size_t i = 0; i < n; ++i) f[i * n + i] = (i % 3 == 1 ? -1.0 : 1.0) * d[i];
  return f;
}

// The loops of the header, one column at a time.
void plain_solve(const std::vector<double>& f, std::size_t n, std::vector<double>& x, std::size_t k) {
  for (std::size_t c = 0; c < k; ++c) {
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t p = 0; p < i; ++p) x[i * k + c] -= f[i * n + p] * x[p * k + c];
    for (std::size_t i = n; i-- > 0;) {
      for (std::size_t p = n; p-- > i + 1;) x[i * k + c] -= f[i * n + p] * x[p * k + c];
      x[i * k + c] /= f[i * n + i];
    }
  }
}

void solve(const std::vector<double>& f, std::size_t n, std::vector<double>& x, std::size_t k) {
  lower_of(n, k, {f.data(), n}, {x.data(), k});
  upper_of(n, k, {f.data(), n}, {x.data(), k});
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Every version the processor has, the widest (the default) last; where it
// lacks the 512-bit set, that version's code compiled for this processor
// too. Solves, products and radial sums called through the wrappers above
// run each in turn.
class EachWidth {
 public:
  EachWidth() : restore_(vector_width()) {}
  ~EachWidth() {
    use_vector_width(restore_);
    compiled_eight = false;
  }
  template <class F>
  void run(F&& f) {
    bool eight_run = false;
    for (unsigned w : {2u, 4u, 8u}) {
      if (!use_vector_width(w)) continue;
      SCOPED_TRACE("vector width " + std::to_string(w));
      eight_run = eight_run || w == 8;
      f();
    }
    if (eight_run) return;
    SCOPED_TRACE("vector width 8, compiled for this processor");
    compiled_eight = true;
    f();
    compiled_eight = false;
  }

 private:
  unsigned restore_;
};

// L·U·X = B solved for X by the two triangular solves: the bits of the
// plain loops, and X back to round-off, for sizes about the panel and tile
// boundaries and column counts about the vector widths.
TEST(DenseKernels, TriangularSolvesMatchThePlainLoops) {
  EachWidth widths;
  widths.run([] {
    for (std::size_t n : {1u, 2u, 63u, 64u, 65u, 500u})
      for (std::size_t k : {1u, 7u, 64u, 200u}) {
        SCOPED_TRACE("n = " + std::to_string(n) + ", k = " + std::to_string(k));
        const std::vector<double> f = factor_of(n, n * 1000 + k);
        const std::vector<double> want = random_values(n * k, n + k);
        // b = L·(U·want)
        std::vector<double> ux(n * k, 0.0), b(n * k, 0.0);
        for (std::size_t i = 0; i < n; ++i)
          for (std::size_t p = i; p < n; ++p)
            for (std::size_t c = 0; c < k; ++c) ux[i * k + c] += f[i * n + p] * want[p * k + c];
        for (std::size_t i = 0; i < n; ++i)
          for (std::size_t c = 0; c < k; ++c) {
            b[i * k + c] = ux[i * k + c];
            for (std::size_t p = 0; p < i; ++p) b[i * k + c] += f[i * n + p] * ux[p * k + c];
          }
        std::vector<double> x = b, plain = b;
        solve(f, n, x, k);
        plain_solve(f, n, plain, k);
        EXPECT_TRUE(same_bits(x, plain));
        for (std::size_t i = 0; i < n * k; ++i) ASSERT_NEAR(x[i], want[i], 1e-10) << i;
      }
  });
}

// A column gets the same bits alone, inside a block of any width, at any
// place in it, and on every version of the instruction set.
TEST(DenseKernels, AColumnIsSolvedAloneAsInABlock) {
  const std::size_t n = 300, k = 77;
  const std::vector<double> f = factor_of(n, 5);
  const std::vector<double> b = random_values(n * k, 6);
  std::vector<std::vector<double>> columns;  // from the widest version
  for (std::size_t c = 0; c < k; ++c) {
    std::vector<double> col(n);
    for (std::size_t i = 0; i < n; ++i) col[i] = b[i * k + c];
    solve(f, n, col, 1);
    columns.push_back(col);
  }
  EachWidth widths;
  widths.run([&] {
    for (std::size_t width : {std::size_t{3}, std::size_t{9}, std::size_t{33}, k}) {
      SCOPED_TRACE("block of " + std::to_string(width));
      for (std::size_t c0 = 0; c0 + width <= k; c0 += width) {
        std::vector<double> x(n * width);
        for (std::size_t i = 0; i < n; ++i)
          for (std::size_t c = 0; c < width; ++c) x[i * width + c] = b[i * k + c0 + c];
        solve(f, n, x, width);
        for (std::size_t c = 0; c < width; ++c)
          for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(std::memcmp(&x[i * width + c], &columns[c0 + c][i], sizeof(double)), 0)
                << "column " << c0 + c << ", row " << i;
      }
    }
  });
}

// c −= a·b over blocks that are parts of larger arrays, in both orders of
// the inner index: the bits of the plain loop, the entries outside the block
// untouched.
TEST(DenseKernels, ProductMatchesThePlainLoop) {
  struct Shape {
    std::size_t rows, cols, depth;
  };
  EachWidth widths;
  widths.run([] {
    for (const Shape s : {Shape{1, 1, 1}, Shape{3, 5, 2}, Shape{4, 32, 64}, Shape{9, 70, 7}, Shape{130, 41, 65},
                          Shape{5, 3, 0}})
      for (Order order : {Order::Ascending, Order::Descending}) {
        SCOPED_TRACE(std::to_string(s.rows) + " x " + std::to_string(s.cols) + " x " + std::to_string(s.depth) +
                     (order == Order::Ascending ? " ascending" : " descending"));
        const std::size_t lda = s.depth + 3, ldb = s.cols + 5, ldc = s.cols + 2;
        const std::vector<double> a = random_values(s.rows * lda, 1);
        const std::vector<double> b = random_values(std::max<std::size_t>(s.depth, 1) * ldb, 2);
        const std::vector<double> c0 = random_values(s.rows * ldc, 3);
        std::vector<double> c = c0, plain = c0;
        product_of(s.rows, s.cols, s.depth, {a.data(), lda}, {b.data(), ldb}, {c.data(), ldc}, order);
        for (std::size_t r = 0; r < s.rows; ++r)
          for (std::size_t j = 0; j < s.cols; ++j)
            for (std::size_t t = 0; t < s.depth; ++t) {
              const std::size_t p = order == Order::Ascending ? t : s.depth - 1 - t;
              plain[r * ldc + j] -= a[r * lda + p] * b[p * ldb + j];
            }
        EXPECT_TRUE(same_bits(c, plain));
      }
  });
}

// The partial sums of a radial sum, added in the header's order.
double in_order(const double* t) {
  return ((t[0] + t[4]) + (t[2] + t[6])) + ((t[1] + t[5]) + (t[3] + t[7]));
}

// Radial sums and their gradients: the loops of the header, whatever the
// width and wherever the count leaves the last block short, with a centre
// at the point itself (whose term the gradient leaves out).
TEST(DenseKernels, RadialSumsAndGradientsMatchThePlainLoops) {
  EachWidth widths;
  widths.run([] {
    for (const std::size_t n : {0, 1, 7, 8, 9, 16, 403})
      for (const Radial phi : {Radial::Distance, Radial::Cube, Radial::ThinPlate}) {
        SCOPED_TRACE(std::to_string(n) + (phi == Radial::Cube        ? " cube"
                                          : phi == Radial::ThinPlate ? " thin-plate"
                                                                     : " distance"));
        std::vector<double> c = random_values(3 * n, 4, -2.0, 2.0);
        const std::vector<double> w = random_values(n, 5);
        const double p[3] = {0.25, -0.5, 1.0 / 3.0};
        if (n > 5)
          for (int a = 0; a < 3; ++a) c[a * n + 5] = p[a];
        double s[kRadialLanes] = {}, gs[3][kRadialLanes] = {};
        for (std::size_t l = 0; l < n; ++l) {
          const double d0 = c[l] - p[0], d1 = c[n + l] - p[1], d2 = c[2 * n + l] - p[2];
          const double r = std::sqrt(d0 * d0 + d1 * d1 + d2 * d2);
          s[l % kRadialLanes] += w[l] * (phi == Radial::Cube        ? r * r * r
                                         : phi == Radial::ThinPlate ? thin_plate_lanes(r)
                                                                    : r);
          const double d[3] = {p[0] - c[l], p[1] - c[n + l], p[2] - c[2 * n + l]};
          const double slope = phi == Radial::Cube        ? 3.0 * r
                               : phi == Radial::ThinPlate ? 2.0 * log_lanes(r) + 1.0
                                                          : 1.0 / r;
          const double q = r == 0.0 ? 0.0 : w[l] * slope;
          for (int a = 0; a < 3; ++a) gs[a][l % kRadialLanes] += q * d[a];
        }
        const double plain = in_order(s);
        const double got = radial_of(n, c.data(), c.data() + n, c.data() + 2 * n, w.data(), p, phi);
        EXPECT_EQ(std::memcmp(&got, &plain, sizeof got), 0) << got << " against " << plain;
        double gradient[3];
        gradient_of(n, c.data(), c.data() + n, c.data() + 2 * n, w.data(), p, phi, gradient);
        for (int a = 0; a < 3; ++a) {
          const double want = in_order(gs[a]);
          EXPECT_EQ(std::memcmp(&gradient[a], &want, sizeof want), 0)
              << "gradient " << a << ": " << gradient[a] << " against " << want;
        }
      }
  });
}

// The radial sums' logarithm: within a unit in the last place of the C
// library's, over every binade (subnormals included), and the same bits in
// every lane of every vector width as alone.
TEST(DenseKernels, TheLogarithmIsTheLibrarysToAUnitAndTheSameInEveryLane) {
  typedef double Two __attribute__((vector_size(16)));
  typedef double Four __attribute__((vector_size(32)));
  typedef double Eight __attribute__((vector_size(64)));
  std::mt19937_64 g(11);
  std::uniform_int_distribution<std::uint64_t> any_bits(1, 0x7fefffffffffffffULL);
  std::uniform_real_distribution<double> near_one(0.5, 2.0);
  using limits = std::numeric_limits<double>;
  std::vector<double> xs = {limits::denorm_min(), limits::min(), limits::min() / 3.0, limits::max(),
                            1.0, 2.0, 0.5, std::sqrt(0.5), std::sqrt(2.0), std::nextafter(1.0, 0.0),
                            std::nextafter(1.0, 2.0), 1e-300, 1e300};
  for (int i = 0; i < 200000; ++i) {
    const std::uint64_t b = any_bits(g);
    double x;
    std::memcpy(&x, &b, sizeof x);
    xs.push_back(x);
    xs.push_back(near_one(g));
  }
  while (xs.size() % 8 != 0) xs.push_back(3.0);
  std::size_t differ = 0;
  for (std::size_t i = 0; i < xs.size(); i += 8) {
    double alone[8];
    for (int l = 0; l < 8; ++l) {
      const double x = xs[i + l];
      alone[l] = log_lanes(x);
      const double want = std::log(x);
      const double unit = std::nextafter(std::abs(want), INFINITY) - std::abs(want);
      ASSERT_LE(std::abs(alone[l] - want), unit) << "log of " << x;
      differ += alone[l] != want;
    }
    Two two[4];
    Four four[2];
    Eight eight;
    std::memcpy(two, &xs[i], sizeof two);
    std::memcpy(four, &xs[i], sizeof four);
    std::memcpy(&eight, &xs[i], sizeof eight);
    for (Two& v : two) v = log_lanes(v);
    for (Four& v : four) v = log_lanes(v);
    eight = log_lanes(eight);
    ASSERT_EQ(std::memcmp(two, alone, sizeof alone), 0) << i;
    ASSERT_EQ(std::memcmp(four, alone, sizeof alone), 0) << i;
    ASSERT_EQ(std::memcmp(&eight, alone, sizeof alone), 0) << i;
  }
  // Mostly the library's own bits.
  EXPECT_LT(static_cast<double>(differ) / static_cast<double>(xs.size()), 0.1);
  EXPECT_EQ(thin_plate_lanes(0.0), 0.0);
  EXPECT_EQ(thin_plate_lanes(1.0), 0.0);
  EXPECT_EQ(thin_plate_lanes(limits::infinity()), limits::infinity());
}

// Non-finite values go through as in the scalar loop: a NaN or an infinity
// in one column stays in that column.
TEST(DenseKernels, NonFiniteValuesStayInTheirColumn) {
  const std::size_t n = 70, k = 16;
  const std::vector<double> f = factor_of(n, 9);
  std::vector<double> x = random_values(n * k, 10);
  x[5 * k + 3] = std::numeric_limits<double>::quiet_NaN();
  x[40 * k + 11] = std::numeric_limits<double>::infinity();
  std::vector<double> plain = x;
  solve(f, n, x, k);
  plain_solve(f, n, plain, k);
  EXPECT_TRUE(same_bits(x, plain));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < k; ++c)
      if (c != 3 && c != 11) {
        ASSERT_TRUE(std::isfinite(x[i * k + c])) << i << ", " << c;
      }
  EXPECT_TRUE(std::isnan(x[3]));
}

// ---- the factorisation -------------------------------------------------------------

// Plain elimination with partial pivoting (the first largest magnitude of
// the column), without the singularity test.
void plain_lu(std::vector<double>& a, std::size_t n, std::vector<std::size_t>& piv) {
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t p = k;
    for (std::size_t r = k + 1; r < n; ++r)
      if (std::abs(a[r * n + k]) > std::abs(a[p * n + k])) p = r;
    piv[k] = p;
    for (std::size_t c = 0; c < n; ++c) std::swap(a[k * n + c], a[p * n + c]);
    for (std::size_t r = k + 1; r < n; ++r) {
      const double f = a[r * n + k] / a[k * n + k];
      a[r * n + k] = f;
      for (std::size_t c = k + 1; c < n; ++c) a[r * n + c] -= f * a[k * n + c];
    }
  }
}

// Factors of every size are those of the plain elimination, bit for bit,
// pivots included: general matrices that need row swaps, and bordered
// covariance systems.
TEST(DenseKernels, FactorisationMatchesPlainElimination) {
  EachWidth widths;
  widths.run([] {
    for (std::size_t n : {5u, 40u, 63u, 64u, 65u, 129u, 260u})
      for (bool bordered : {false, true}) {
        SCOPED_TRACE("n = " + std::to_string(n) + (bordered ? ", bordered" : ""));
        std::vector<double> a = random_values(n * n, n);
        std::optional<std::size_t> covariances;
        if (bordered) {
          // Exponential covariances of points on a line, bordered by ones.
          const std::size_t m = n - 1;
          const std::vector<double> x = random_values(m, n + 7, 0.0, 100.0);
          for (std::size_t i = 0; i < m; ++i) {
            for (std::size_t j = 0; j < m; ++j) a[i * n + j] = std::exp(-std::abs(x[i] - x[j]) / 30.0);
            a[i * n + m] = a[m * n + i] = 1.0;
          }
          a[m * n + m] = 0.0;
          covariances = m;
        }
        std::vector<double> got = a, plain = a, spread = a;
        std::vector<std::size_t> piv(n), plain_piv(n), spread_piv(n);
        ASSERT_TRUE(estimation::lu_factor(got, n, piv, covariances));
        plain_lu(plain, n, plain_piv);
        EXPECT_EQ(piv, plain_piv);
        EXPECT_TRUE(same_bits(got, plain));
        // The tasks of each step on three threads, the last ones first.
        const auto on_threads = [](std::size_t count, util::FunctionRef<void(std::size_t)> task) {
          std::atomic<std::size_t> left{count};
          std::vector<std::thread> threads;
          for (int t = 0; t < 3; ++t)
            threads.emplace_back([&] {
              for (std::size_t i = left.fetch_sub(1); i > 0 && i <= count; i = left.fetch_sub(1)) task(i - 1);
            });
          for (auto& t : threads) t.join();
        };
        ASSERT_TRUE(estimation::lu_factor(spread, n, spread_piv, covariances, on_threads));
        EXPECT_EQ(spread_piv, plain_piv);
        EXPECT_TRUE(same_bits(spread, plain));
      }
  });
}

}  // namespace
}  // namespace gralven::util::dense
