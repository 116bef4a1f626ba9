#include "gralven/estimation/kernel.h"

#include <immintrin.h>

#include <Eigen/Core>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gralven/estimation/krige_internal.h"

namespace gralven::estimation::kernel {

namespace {

constexpr std::size_t kPacked = kMaxSamples * (kMaxSamples - 1) / 2;
// Columns are padded to whole vectors of this many lanes, so that the column
// updates run over whole, aligned vectors; the padding holds zeros.
constexpr std::size_t kLanes = 8;

// Working storage of one call, on the stack: nothing is allocated but the
// returned weights.
struct Frame {
  double d[3][kMaxSamples];  // by axis
  // The squared lags between samples (the strict lower triangle by
  // columns), then those to the target; their covariances in the same
  // places.
  double h[kPacked + kMaxSamples];
  double c[kPacked + kMaxSamples];
  // K by columns (leading dimension n), then its Cholesky factor L in the
  // lower triangle: a column of L is contiguous, so the updates below run
  // down a column in vector code.
  alignas(64) double l[kMaxSamples * kMaxSamples];
  double a[kMaxSamples];
  double u[kMaxSamples];
  alignas(64) double t[kMaxSamples];
  alignas(64) double s[kMaxSamples];
};

// The first row of the aligned vector that holds row i.
inline std::size_t lane_start(std::size_t i) { return i / kLanes * kLanes; }

// The squared lengths of the differences of the offsets (x, y, z) (strict
// lower triangle, column by column), then of the offsets themselves, in
// vector code.
__attribute__((target_clones("avx512f", "avx2", "default"), optimize("O3"))) void squared_lags(
    const double* __restrict x, const double* __restrict y, const double* __restrict z, std::size_t n,
    double* __restrict h) {
  for (std::size_t j = 0; j < n; ++j) {
    const double xj = x[j], yj = y[j], zj = z[j];
    double* __restrict out = h;
    for (std::size_t i = j + 1; i < n; ++i) {
      const double ex = x[i] - xj, ey = y[i] - yj, ez = z[i] - zj;
      out[i - j - 1] = ex * ex + ey * ey + ez * ez;
    }
    h += n - j - 1;
  }
  for (std::size_t i = 0; i < n; ++i) h[i] = x[i] * x[i] + y[i] * y[i] + z[i] * z[i];
}

// The factor, column by column; each entry's sum runs over l in ascending
// order, as the textbook row-by-row loop adds it, so vector lanes (one row
// each) round exactly as the scalar loop does. The index of the first pivot
// at or below `floor` (or NaN), n when there is none.
__attribute__((target_clones("avx512f", "avx2", "default"), optimize("O3"))) std::size_t cholesky(
    double* __restrict l, std::size_t n, std::size_t ld, double floor, double* __restrict t,
    double* __restrict d) {
  l = static_cast<double*>(__builtin_assume_aligned(l, 64));
  t = static_cast<double*>(__builtin_assume_aligned(t, 64));
  // d[i]: the sum of squares of row i of L so far, gathered column by column
  // in the same ascending order.
  for (std::size_t i = 0; i < n; ++i) d[i] = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    const double w = l[j * ld + j] - d[j];
    if (std::isnan(w) || w <= floor) return j;
    const double ljj = std::sqrt(w);
    l[j * ld + j] = ljj;
    // Whole vectors from the one holding row j + 1: the rows above it get
    // sums that are never read.
    const std::size_t from = lane_start(j + 1);
    for (std::size_t i = from; i < ld; ++i) t[i] = 0.0;
    for (std::size_t k = 0; k < j; ++k) {
      const double ljk = l[k * ld + j];
      const double* __restrict column = l + k * ld;
      for (std::size_t i = from; i < ld; ++i) t[i] += column[i] * ljk;
    }
    double* __restrict column = l + j * ld;
    for (std::size_t i = j + 1; i < n; ++i) column[i] = (column[i] - t[i]) / ljj;
    for (std::size_t i = j + 1; i < n; ++i) d[i] += column[i] * column[i];
  }
  return n;
}

// Solves L·Lᵀ·x = x in place, for one or two right-hand sides (y may be
// null). The forward sums gather down the columns in ascending order, as a
// row-by-row substitution adds them.
__attribute__((target_clones("avx512f", "avx2", "default"), optimize("O3"))) void solve(
    const double* __restrict l, std::size_t n, std::size_t ld, double* __restrict x, double* __restrict y,
    double* __restrict sx, double* __restrict sy) {
  l = static_cast<const double*>(__builtin_assume_aligned(l, 64));
  sx = static_cast<double*>(__builtin_assume_aligned(sx, 64));
  sy = static_cast<double*>(__builtin_assume_aligned(sy, 64));
  for (std::size_t i = 0; i < ld; ++i) sx[i] = 0.0;
  if (y) {
    for (std::size_t i = 0; i < ld; ++i) sy[i] = 0.0;
  }
  // Sums of rows at or above j are already spent when column j adds to
  // them; whole vectors from the one holding row j + 1 are updated.
  for (std::size_t j = 0; j < n; ++j) {
    const double* __restrict column = l + j * ld;
    const std::size_t from = lane_start(j + 1);
    const double xj = (x[j] - sx[j]) / column[j];
    x[j] = xj;
    for (std::size_t i = from; i < ld; ++i) sx[i] += column[i] * xj;
    if (y) {
      const double yj = (y[j] - sy[j]) / column[j];
      y[j] = yj;
      for (std::size_t i = from; i < ld; ++i) sy[i] += column[i] * yj;
    }
  }
  // Back substitution: each sum is one dependent chain; with two right-hand
  // sides the two chains share a loop and overlap.
  for (std::size_t i = n; i-- > 0;) {
    const double* __restrict column = l + i * ld;
    double s = 0.0;
    if (y) {
      double r = 0.0;
      for (std::size_t j = i + 1; j < n; ++j) {
        s += column[j] * x[j];
        r += column[j] * y[j];
      }
      y[i] = (y[i] - r) / column[i];
    } else {
      for (std::size_t j = i + 1; j < n; ++j) s += column[j] * x[j];
    }
    x[i] = (x[i] - s) / column[i];
  }
}


// ---- several targets side by side ---------------------------------------------------

// One value per target of a lane group: every operation below acts on all of
// them at once, and each lane rounds exactly as the one-target path does
// (-ffp-contract=off keeps products and sums apart).
constexpr std::size_t kW = kLaneTargets;
typedef double Lane __attribute__((vector_size(8 * kW)));
typedef std::int64_t LaneMask __attribute__((vector_size(8 * kW)));

// Entry (i, j), j < i, of a strict lower triangle packed by rows; the
// diagonal is kept apart, so that the covariances of the lags fill the
// triangle directly.
inline std::size_t below(std::size_t i, std::size_t j) { return i * (i - 1) / 2 + j; }

// The correctly rounded square roots of kW values; the vector loops below
// cannot call the library's square root without giving up vector code.
__attribute__((target("default"))) void lane_sqrt(const double* in, double* out) {
  for (std::size_t k = 0; k < kW; ++k) out[k] = std::sqrt(in[k]);
}
__attribute__((target("avx2"))) void lane_sqrt(const double* in, double* out) {
  for (std::size_t k = 0; k < kW; k += 4) _mm256_storeu_pd(out + k, _mm256_sqrt_pd(_mm256_loadu_pd(in + k)));
}
// GCC 12 warns inside its own header that the unused pass-through operand of
// the vector square root is uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
__attribute__((target("avx512f"))) void lane_sqrt(const double* in, double* out) {
  for (std::size_t k = 0; k < kW; k += 8) _mm512_storeu_pd(out + k, _mm512_sqrt_pd(_mm512_loadu_pd(in + k)));
}
#pragma GCC diagnostic pop

// The squared lags of the lane group: between samples i > j at below(i, j),
// then to the target at below(n, 0) + i, from the offsets `d` (x, y, z, n
// lanes each), as squared_lags forms them.
__attribute__((target_clones("avx512f", "avx2", "default"), optimize("O3"))) void lane_lags(
    const double* __restrict dp, std::size_t n, double* __restrict hp) {
  const Lane* x = reinterpret_cast<const Lane*>(__builtin_assume_aligned(dp, 64));
  const Lane* y = x + n;
  const Lane* z = y + n;
  Lane* h = reinterpret_cast<Lane*>(__builtin_assume_aligned(hp, 64));
  for (std::size_t i = 1; i < n; ++i) {
    Lane* row = h + below(i, 0);
    for (std::size_t j = 0; j < i; ++j) {
      const Lane ex = x[i] - x[j], ey = y[i] - y[j], ez = z[i] - z[j];
      row[j] = ex * ex + ey * ey + ez * ez;
    }
  }
  Lane* to = h + below(n, 0);
  for (std::size_t i = 0; i < n; ++i) to[i] = x[i] * x[i] + y[i] * y[i] + z[i] * z[i];
}

// What the lane group's solve leaves besides the weights: per lane the
// Lagrange multiplier, the weighted sum of the data and that of the
// sample-to-target covariances.
struct LaneSums {
  double* mu;
  double* sum;
  double* wk;
};

// Factor, in place, of the matrices held as the strict lower triangles `lp`
// and the diagonals `dp`, then the weights for the right-hand sides `ap`
// (into `ap`) with, for a constrained kind (`up` given, holding ones), the
// unbiasedness constraint, and the sums over the data `yp` and the
// covariances `kp`: the arithmetic of cholesky(), solve() and krige(), entry
// for entry and in the same order, on every lane. `bad` gets, per lane, all
// ones when some pivot failed (the lane's values are then unusable).
__attribute__((target_clones("avx512f", "avx2", "default"), optimize("O3"))) void lane_factor_solve(
    double* __restrict lp, double* __restrict dp, std::size_t n, double floor, double* __restrict ap,
    double* __restrict up, double* __restrict sp, const double* __restrict yp,
    const double* __restrict kp, LaneSums sums, std::int64_t* __restrict bad) {
  Lane* l = reinterpret_cast<Lane*>(__builtin_assume_aligned(lp, 64));
  Lane* diag = reinterpret_cast<Lane*>(__builtin_assume_aligned(dp, 64));
  Lane* a = reinterpret_cast<Lane*>(__builtin_assume_aligned(ap, 64));
  Lane* u = up ? reinterpret_cast<Lane*>(__builtin_assume_aligned(up, 64)) : nullptr;
  Lane* sa = reinterpret_cast<Lane*>(__builtin_assume_aligned(sp, 64));
  Lane* su = sa + n;
  const Lane* y = reinterpret_cast<const Lane*>(__builtin_assume_aligned(yp, 64));
  const Lane* k = reinterpret_cast<const Lane*>(__builtin_assume_aligned(kp, 64));
  const Lane lfloor = Lane{} + floor;
  LaneMask failed{};
  alignas(64) double w[kW], root[kW];
  for (std::size_t j = 0; j < n; ++j) {
    Lane* lj = l + below(j, 0);
    Lane d{};
    for (std::size_t q = 0; q < j; ++q) d += lj[q] * lj[q];
    const Lane pivot = diag[j] - d;
    failed |= (pivot <= lfloor) | (pivot != pivot);
    std::memcpy(w, &pivot, sizeof w);
    lane_sqrt(w, root);
    Lane ljj;
    std::memcpy(&ljj, root, sizeof ljj);
    diag[j] = ljj;
    // Four rows at a time share the loads of row j.
    std::size_t i = j + 1;
    for (; i + 4 <= n; i += 4) {
      Lane* r0 = l + below(i, 0);
      Lane* r1 = l + below(i + 1, 0);
      Lane* r2 = l + below(i + 2, 0);
      Lane* r3 = l + below(i + 3, 0);
      Lane t0{}, t1{}, t2{}, t3{};
      for (std::size_t q = 0; q < j; ++q) {
        const Lane c = lj[q];
        t0 += r0[q] * c;
        t1 += r1[q] * c;
        t2 += r2[q] * c;
        t3 += r3[q] * c;
      }
      r0[j] = (r0[j] - t0) / ljj;
      r1[j] = (r1[j] - t1) / ljj;
      r2[j] = (r2[j] - t2) / ljj;
      r3[j] = (r3[j] - t3) / ljj;
    }
    for (; i < n; ++i) {
      Lane* r = l + below(i, 0);
      Lane t{};
      for (std::size_t q = 0; q < j; ++q) t += r[q] * lj[q];
      r[j] = (r[j] - t) / ljj;
    }
  }
  std::memcpy(bad, &failed, sizeof failed);

  // Forward substitution, column by column, as solve() gathers its sums.
  for (std::size_t i = 0; i < n; ++i) sa[i] = su[i] = Lane{};
  for (std::size_t j = 0; j < n; ++j) {
    const Lane aj = (a[j] - sa[j]) / diag[j];
    a[j] = aj;
    if (u) {
      const Lane uj = (u[j] - su[j]) / diag[j];
      u[j] = uj;
      for (std::size_t i = j + 1; i < n; ++i) {
        const Lane lij = l[below(i, j)];
        sa[i] += lij * aj;
        su[i] += lij * uj;
      }
    } else {
      for (std::size_t i = j + 1; i < n; ++i) sa[i] += l[below(i, j)] * aj;
    }
  }
  // Back substitution, each sum in ascending order.
  for (std::size_t i = n; i-- > 0;) {
    Lane s{}, r{};
    if (u) {
      for (std::size_t j = i + 1; j < n; ++j) {
        const Lane lji = l[below(j, i)];
        s += lji * a[j];
        r += lji * u[j];
      }
      u[i] = (u[i] - r) / diag[i];
    } else {
      for (std::size_t j = i + 1; j < n; ++j) s += l[below(j, i)] * a[j];
    }
    a[i] = (a[i] - s) / diag[i];
  }

  // The weights, then the sums of the estimate and its variance.
  Lane mu{};
  if (u) {
    Lane total_a{}, total_u{};
    for (std::size_t i = 0; i < n; ++i) {
      total_a += a[i];
      total_u += u[i];
    }
    mu = (total_a - 1.0) / total_u;
    for (std::size_t i = 0; i < n; ++i) a[i] = a[i] - mu * u[i];
  }
  Lane sum{}, wk{};
  for (std::size_t i = 0; i < n; ++i) {
    sum += a[i] * y[i];
    wk += a[i] * k[i];
  }
  std::memcpy(sums.mu, &mu, sizeof mu);
  std::memcpy(sums.sum, &sum, sizeof sum);
  std::memcpy(sums.wk, &wk, sizeof wk);
}

// An array of lanes on 64-byte boundaries, grown on demand, never shrunk.
class LaneArray {
 public:
  void fit(std::size_t count) {
    if (count <= size_) return;
    raw_.assign(count * kW + 8, 0.0);
    const auto at = reinterpret_cast<std::uintptr_t>(raw_.data());
    data_ = reinterpret_cast<Lane*>(raw_.data() + (64 - at % 64) % 64 / sizeof(double));
    size_ = count;
  }
  Lane* data() { return data_; }
  double* values() { return reinterpret_cast<double*>(data_); }
  Lane& operator[](std::size_t i) { return data_[i]; }
  // Lane `k` of entry `i`.
  double& at(std::size_t i, std::size_t k) { return values()[i * kW + k]; }

 private:
  std::vector<double> raw_;
  Lane* data_ = nullptr;
  std::size_t size_ = 0;
};

// Storage of one thread's lane groups, grown to the largest system met.
struct LaneFrame {
  // Offsets; lags then their covariances (the strict lower triangle, then
  // the target's n); the diagonal; the data as the kind weighs them; the
  // solutions and the forward sums.
  LaneArray d, h, c, diag, y, a, u, s;
  void fit(std::size_t n) {
    const std::size_t lags = below(n, 0) + n;
    d.fit(3 * n);
    h.fit(lags);
    c.fit(lags);
    diag.fit(n);
    y.fit(n);
    a.fit(n);
    u.fit(n);
    s.fit(2 * n);
  }
};

}  // namespace

std::optional<EstimResult<Estimate>> krige(const Kind& kind, const Point& target,
                                           std::span<const Sample> samples,
                                           const variogram::Variogram& variogram) {
  const std::size_t n = samples.size();
  if (n == 0 || n > kMaxSamples || !variogram.is_stationary()) return std::nullopt;

  Frame f;
  // Offsets in the model frame: the covariance of two points is then that of
  // the Euclidean length of the difference of their offsets.
  if (const auto& an = variogram.anisotropy()) {
    const Eigen::Matrix3d m = an->matrix();
    for (std::size_t i = 0; i < n; ++i) {
      const double dx = samples[i].x - target[0], dy = samples[i].y - target[1],
                   dz = samples[i].z - target[2];
      for (int r = 0; r < 3; ++r) f.d[r][i] = m(r, 0) * dx + m(r, 1) * dy + m(r, 2) * dz;
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      f.d[0][i] = samples[i].x - target[0];
      f.d[1][i] = samples[i].y - target[1];
      f.d[2][i] = samples[i].z - target[2];
    }
  }
  const double c0 = variogram.total_sill();

  // Every lag first, then every covariance in one vectorised pass.
  const std::size_t pairs = n * (n - 1) / 2;
  squared_lags(f.d[0], f.d[1], f.d[2], n, f.h);
  variogram.covariance_of_squared(f.h, pairs + n, f.c);
  const std::size_t ld = lane_start(n + kLanes - 1);
  const double* from = f.c;
  for (std::size_t j = 0; j < n; ++j) {
    double* column = f.l + j * ld;
    for (std::size_t i = 0; i < j; ++i) column[i] = 0.0;
    column[j] = c0 + samples[j].error_variance;
    for (std::size_t i = j + 1; i < n; ++i) column[i] = *from++;
    for (std::size_t i = n; i < ld; ++i) column[i] = 0.0;
  }
  const double* k = f.c + pairs;

  // The pivot w against the diagonal, with the tolerance lu_factor applies.
  if (const std::size_t j = cholesky(f.l, n, ld, kPivotTolerance * c0, f.t, f.s); j < n) {
    std::string m = "kriging matrix is not positive definite at sample ";
    m += std::to_string(j);
    m += " of ";
    m += std::to_string(n);
    m += " (duplicate locations without a nugget, or a model not valid in 3D)";
    return EstimResult<Estimate>(std::unexpected(EstimError::singular(std::move(m))));
  }

  for (std::size_t i = 0; i < n; ++i) f.a[i] = k[i];
  const bool simple = kind.is_simple();
  if (!simple)
    for (std::size_t i = 0; i < n; ++i) f.u[i] = 1.0;
  solve(f.l, n, ld, f.a, simple ? nullptr : f.u, f.t, f.s);

  Estimate e;
  e.weights.resize(n);
  double mu = 0.0;
  if (simple) {
    for (std::size_t i = 0; i < n; ++i) e.weights[i] = f.a[i];
  } else {
    double sa = 0.0, su = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      sa += f.a[i];
      su += f.u[i];
    }
    mu = (sa - 1.0) / su;
    for (std::size_t i = 0; i < n; ++i) e.weights[i] = f.a[i] - mu * f.u[i];
  }

  const double value = kriged_value(kind, e.weights, samples);
  double wk = 0.0;
  for (std::size_t i = 0; i < n; ++i) wk += e.weights[i] * k[i];

  e.value = value;
  e.variance = clamp_variance(c0 - wk - mu);
  e.n = n;
  e.lagrange = mu;
  e.sill = c0;
  return EstimResult<Estimate>(std::move(e));
}

void krige_lanes(const Kind& kind, std::span<const Point> targets,
                 std::span<const std::span<const Sample>> samples,
                 const variogram::Variogram& variogram, std::span<EstimResult<Estimate>> out,
                 bool weights, std::span<const variogram::Anisotropy> local) {
  const std::size_t count = targets.size();
  if (count == 0) return;
  const std::size_t n = samples[0].size();
  thread_local LaneFrame f;
  f.fit(n);
  const double c0 = variogram.total_sill();
  const bool simple = kind.is_simple();
  const bool each = !local.empty();
  const auto& an = variogram.anisotropy();
  const bool turned = each || an.has_value();
  Eigen::Matrix3d m = an ? an->matrix() : Eigen::Matrix3d::Identity();
  const std::size_t pairs = below(n, 0);
  alignas(64) std::int64_t bad[kW];
  alignas(64) double mu[kW], sum[kW], wk[kW];
  for (std::size_t first = 0; first < count; first += kW) {
    const std::size_t group = std::min(kW, count - first);
    // Offsets as krige forms them, the diagonal and the data as
    // kriged_value weighs them; lanes past the group repeat its first
    // target, whose answer is not used.
    for (std::size_t k = 0; k < kW; ++k) {
      const std::size_t j = first + (k < group ? k : 0);
      const Point& t = targets[j];
      const std::span<const Sample> s = samples[j];
      if (each) m = local[j].matrix();
      for (std::size_t i = 0; i < n; ++i) {
        const double dx = s[i].x - t[0], dy = s[i].y - t[1], dz = s[i].z - t[2];
        if (turned) {
          for (std::size_t r = 0; r < 3; ++r)
            f.d.at(r * n + i, k) = m(r, 0) * dx + m(r, 1) * dy + m(r, 2) * dz;
        } else {
          f.d.at(i, k) = dx;
          f.d.at(n + i, k) = dy;
          f.d.at(2 * n + i, k) = dz;
        }
        f.diag.at(i, k) = c0 + s[i].error_variance;
        const double v = s[i].value;
        f.y.at(i, k) = kind.tag() == Kind::Simple    ? v - kind.mean()
                       : kind.tag() == Kind::Ordinary ? v
                                                      : indicator_of(kind.threshold(), v);
      }
    }
    lane_lags(f.d.values(), n, f.h.values());
    variogram.covariance_of_squared(f.h.values(), (pairs + n) * kW, f.c.values());
    for (std::size_t i = 0; i < n; ++i) {
      f.a[i] = f.c[pairs + i];
      f.u[i] = Lane{} + 1.0;
    }
    lane_factor_solve(f.c.values(), f.diag.values(), n, kPivotTolerance * c0, f.a.values(),
                      simple ? nullptr : f.u.values(), f.s.values(), f.y.values(), f.c.values() + pairs * kW,
                      LaneSums{mu, sum, wk}, bad);
    for (std::size_t k = 0; k < group; ++k) {
      const std::size_t j = first + k;
      if (bad[k]) {
        // The one-target path names the failing sample.
        out[j] = each ? *krige(kind, targets[j], samples[j], variogram.with_anisotropy(local[j]))
                      : *krige(kind, targets[j], samples[j], variogram);
        continue;
      }
      Estimate e;
      if (weights) {
        e.weights.resize(n);
        for (std::size_t i = 0; i < n; ++i) e.weights[i] = f.a.at(i, k);
      }
      e.value = kind.tag() == Kind::Simple    ? kind.mean() + sum[k]
                : kind.tag() == Kind::Ordinary ? sum[k]
                                               : clamp_unit(sum[k]);
      e.variance = clamp_variance(c0 - wk[k] - mu[k]);
      e.n = n;
      e.lagrange = mu[k];
      e.sill = c0;
      out[j] = std::move(e);
    }
  }
}

}  // namespace gralven::estimation::kernel
