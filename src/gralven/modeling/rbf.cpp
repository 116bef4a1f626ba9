#include "gralven/modeling/rbf.h"

#include <Eigen/Dense>
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gralven/modeling/dense_internal.h"
#include "gralven/modeling/rbf_internal.h"
#include "gralven/util/blas.h"
#include "gralven/util/dense_kernels.h"
#include "gralven/util/dense_log.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/kdtree.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"
#include "gralven/util/text.h"

namespace gralven::modeling {

namespace detail {

ModelResult<Eigen::VectorXd> lu_solve(Eigen::MatrixXd& a, const Eigen::VectorXd& b,
                                      const char* singular, const char* non_finite,
                                      std::vector<int>* kept_pivots) {
  const auto n = static_cast<std::size_t>(a.rows());
  if (n > util::blas::kMaxDimension) return std::unexpected(ModelError::singular(singular));
  std::vector<int> pivots(n);
  // The factor of a singular matrix completes with a zero pivot, which the
  // library reports; a NaN pivot it does not.
  const int info = util::blas::lu_factor(n, a.data(), n, pivots.data());
  if (info < 0) return std::unexpected(ModelError::interrupted());
  if (info > 0) return std::unexpected(ModelError::singular(singular));
  for (std::size_t i = 0; i < n; ++i)
    if (std::isnan(a(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(i))))
      return std::unexpected(ModelError::singular(singular));
  Eigen::VectorXd x = b;
  util::blas::lu_solve(n, 1, a.data(), n, pivots.data(), x.data(), n);
  if (!x.allFinite()) return std::unexpected(ModelError::singular(non_finite));
  if (kept_pivots) *kept_pivots = std::move(pivots);
  return x;
}

namespace {

// r = b - a·x for the symmetric a, each entry summed in extended precision
// by one thread (so the same whatever their number); returns its largest
// magnitude.
double extended_residual(const Eigen::MatrixXd& a, const Eigen::VectorXd& b, const Eigen::VectorXd& x,
                         Eigen::VectorXd& r) {
  const auto n = static_cast<std::size_t>(a.rows());
  parallel::for_each(
      n,
      [&](std::size_t j) {
        if (util::interrupt_requested()) return;
        // a is symmetric: its column j is row j, read in memory order.
        const double* col = a.data() + j * n;
        long double sum = b(static_cast<Eigen::Index>(j));
        for (std::size_t i = 0; i < n; ++i)
          sum -= static_cast<long double>(col[i]) * x(static_cast<Eigen::Index>(i));
        r(static_cast<Eigen::Index>(j)) = static_cast<double>(sum);
      },
      std::max<std::size_t>(1, kExtendedShared / std::max<std::size_t>(n, 1)));
  return r.cwiseAbs().maxCoeff();
}

}  // namespace

void refine(const Eigen::MatrixXd& a, const Eigen::MatrixXd& factor, const std::vector<int>& pivots,
            const Eigen::VectorXd& b, Eigen::VectorXd& x) {
  const auto n = static_cast<std::size_t>(a.rows());
  double last = INFINITY;
  Eigen::VectorXd r(static_cast<Eigen::Index>(n));
  for (int pass = 0; pass < kRefinements; ++pass) {
    const double largest = extended_residual(a, b, x, r);
    if (util::interrupt_requested()) return;
    // Refinement that no longer halves the residual has reached what the
    // factor resolves.
    if (!(largest < 0.5 * last)) return;
    last = largest;
    util::blas::lu_solve(n, 1, factor.data(), n, pivots.data(), r.data(), n);
    if (!r.allFinite()) return;
    x += r;
  }
}

std::optional<double> refine_krylov(const Eigen::MatrixXd& a, const Eigen::MatrixXd& factor,
                                    const std::vector<int>& pivots, const Eigen::VectorXd& b,
                                    Eigen::VectorXd& x) {
  const auto n = static_cast<Eigen::Index>(a.rows());
  const auto un = static_cast<std::size_t>(n);
  const Eigen::Index basis = std::min<Eigen::Index>(n, kKrylovBasis);
  const auto precondition = [&](Eigen::VectorXd& v) {
    util::blas::lu_solve(un, 1, factor.data(), un, pivots.data(), v.data(), un);
  };
  Eigen::VectorXd r(n);
  Eigen::MatrixXd v(n, basis + 1);
  Eigen::MatrixXd h = Eigen::MatrixXd::Zero(basis + 1, basis);
  Eigen::VectorXd cs(basis), sn(basis), g(basis + 1), w(n);
  for (int pass = 0;; ++pass) {
    if (util::interrupt_requested()) return std::nullopt;
    // The residual of the matrix's own entries, summed in extended precision.
    const double worst = extended_residual(a, b, x, r);
    if (util::interrupt_requested()) return std::nullopt;
    if (pass == kKrylovPasses || worst == 0.0) return worst;
    precondition(r);
    const double beta = r.norm();
    if (!std::isfinite(beta)) return std::nullopt;
    if (beta == 0.0) return worst;
    // GMRES on the system the factor preconditions: the few directions the
    // double factor leaves unresolved take a few products each.
    v.col(0) = r / beta;
    g.setZero();
    g(0) = beta;
    h.setZero();
    Eigen::Index used = 0;
    for (Eigen::Index j = 0; j < basis; ++j) {
      w.noalias() = a * v.col(j);
      precondition(w);
      for (Eigen::Index i = 0; i <= j; ++i) {
        h(i, j) = v.col(i).dot(w);
        w -= h(i, j) * v.col(i);
      }
      h(j + 1, j) = w.norm();
      if (h(j + 1, j) > 0.0) v.col(j + 1) = w / h(j + 1, j);
      for (Eigen::Index i = 0; i < j; ++i) {
        const double t = cs(i) * h(i, j) + sn(i) * h(i + 1, j);
        h(i + 1, j) = -sn(i) * h(i, j) + cs(i) * h(i + 1, j);
        h(i, j) = t;
      }
      const double d = std::hypot(h(j, j), h(j + 1, j));
      if (!(d > 0.0)) break;
      cs(j) = h(j, j) / d;
      sn(j) = h(j + 1, j) / d;
      h(j, j) = d;
      h(j + 1, j) = 0.0;
      g(j + 1) = -sn(j) * g(j);
      g(j) *= cs(j);
      used = j + 1;
      if (std::abs(g(j + 1)) <= kKrylovReduction * beta || h(j + 1, j) == 0.0) break;
    }
    if (used == 0) return std::nullopt;
    const Eigen::VectorXd y = h.topLeftCorner(used, used).triangularView<Eigen::Upper>().solve(g.head(used));
    x.noalias() += v.leftCols(used) * y;
    if (!x.allFinite()) return std::nullopt;
  }
}

std::optional<ExtendedSolve> solve_extended(const Eigen::MatrixXd& a, const Eigen::VectorXd& b) {
  using Ld = long double;
  const auto n = static_cast<std::size_t>(a.rows());
  // Column-major, as the trailing update runs down columns.
  std::vector<Ld> lu(n * n);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < n; ++i)
      lu[j * n + i] = a(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
  std::vector<std::size_t> row(n);
  for (std::size_t i = 0; i < n; ++i) row[i] = i;
  for (std::size_t k = 0; k < n; ++k) {
    if (util::interrupt_requested()) return std::nullopt;
    std::size_t p = k;
    for (std::size_t i = k + 1; i < n; ++i)
      if (std::abs(lu[k * n + i]) > std::abs(lu[k * n + p])) p = i;
    if (!(lu[k * n + p] != 0.0L)) return std::nullopt;
    if (p != k) {
      for (std::size_t j = 0; j < n; ++j) std::swap(lu[j * n + k], lu[j * n + p]);
      std::swap(row[k], row[p]);
    }
    const Ld inverse = 1.0L / lu[k * n + k];
    Ld* pivot_column = &lu[k * n];
    for (std::size_t i = k + 1; i < n; ++i) pivot_column[i] *= inverse;
    // Each column of the trailing block on its own, so the factor is the
    // same whatever the number of threads; shared only where it is large.
    const std::size_t rest = n - k - 1;
    const auto update = [&](std::size_t begin, std::size_t end) {
      std::size_t j = k + 1 + begin;
      const std::size_t stop = k + 1 + end;
      // Four columns a pass share each load of the pivot column.
      for (; j + 4 <= stop; j += 4) {
        Ld* c0 = &lu[j * n];
        Ld* c1 = c0 + n;
        Ld* c2 = c1 + n;
        Ld* c3 = c2 + n;
        const Ld f0 = c0[k], f1 = c1[k], f2 = c2[k], f3 = c3[k];
        for (std::size_t i = k + 1; i < n; ++i) {
          const Ld p = pivot_column[i];
          c0[i] -= p * f0;
          c1[i] -= p * f1;
          c2[i] -= p * f2;
          c3[i] -= p * f3;
        }
      }
      for (; j < stop; ++j) {
        Ld* column = &lu[j * n];
        const Ld f = column[k];
        for (std::size_t i = k + 1; i < n; ++i) column[i] -= pivot_column[i] * f;
      }
    };
    if (rest * rest < kExtendedShared)
      update(0, rest);
    else
      parallel::for_range(rest, std::max<std::size_t>(1, kExtendedShared / rest), update);
  }
  // Solves in place with the factor, the right-hand side by original rows.
  const auto solve = [&](std::vector<Ld>& v) {
    std::vector<Ld> y(n);
    for (std::size_t i = 0; i < n; ++i) y[i] = v[row[i]];
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t i = j + 1; i < n; ++i) y[i] -= lu[j * n + i] * y[j];
    for (std::size_t j = n; j-- > 0;) {
      y[j] /= lu[j * n + j];
      for (std::size_t i = 0; i < j; ++i) y[i] -= lu[j * n + i] * y[j];
    }
    v = std::move(y);
  };
  std::vector<Ld> x(n), r(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = b(static_cast<Eigen::Index>(i));
  solve(x);
  ExtendedSolve out;
  std::vector<Ld> size(n);
  // Refined with residuals of the matrix's own entries: the solve of those
  // entries to extended precision, whatever rounding the factor left.
  for (int pass = 0; pass <= kExtendedRefinements; ++pass) {
    for (std::size_t j = 0; j < n; ++j) {
      // a is symmetric: its column j is row j, read in memory order.
      const double* col = a.data() + j * n;
      Ld sum = -static_cast<Ld>(b(static_cast<Eigen::Index>(j)));
      Ld s = std::abs(static_cast<Ld>(b(static_cast<Eigen::Index>(j))));
      for (std::size_t i = 0; i < n; ++i) {
        const Ld t = static_cast<Ld>(col[i]) * x[i];
        sum += t;
        s += std::abs(t);
      }
      r[j] = -sum;
      size[j] = s;
    }
    if (pass == kExtendedRefinements) break;
    solve(r);
    for (std::size_t i = 0; i < n; ++i) x[i] += r[i];
  }
  out.x.resize(static_cast<Eigen::Index>(n));
  for (std::size_t i = 0; i < n; ++i) {
    out.x(static_cast<Eigen::Index>(i)) = static_cast<double>(x[i]);
    out.worst = std::max(out.worst, static_cast<double>(std::abs(r[i])));
    out.attainable = std::max(out.attainable, static_cast<double>(size[i]));
  }
  out.attainable *= static_cast<double>(n) * static_cast<double>(std::numeric_limits<Ld>::epsilon());
  if (!out.x.allFinite()) return std::nullopt;
  return out;
}

namespace {

// A residual below this fraction of the largest right-hand side (or value
// scale) honours the constraints whatever the system.
constexpr double kResidualTolerance = 1e-7;

}  // namespace

ModelResult<SolveQuality> solve_quality(const ColumnFill& column, const Eigen::VectorXd& x,
                                        const Eigen::VectorXd& b, double value_scale) {
  const auto N = static_cast<std::size_t>(b.size());
  // Beside the residual, what rounding alone leaves in a backward-stable
  // solve of this system: |A|·|x| + |b| times the unit roundoff and the order.
  std::vector<double> residual(N, 0.0), rounding(N, 0.0);
  parallel::for_each(
      N,
      [&](std::size_t j) {
        if (util::interrupt_requested()) return;
        std::vector<double> col(N, 0.0);
        column(j, col);
        const double bj = b(static_cast<Eigen::Index>(j));
        double r = -bj, size = std::abs(bj);
        for (std::size_t i = 0; i < N; ++i) {
          const double t = col[i] * x(static_cast<Eigen::Index>(i));
          r += t;
          size += std::abs(t);
        }
        residual[j] = r;
        rounding[j] = size;
      },
      16);
  if (util::interrupt_requested()) return std::unexpected(ModelError::interrupted());
  SolveQuality out;
  for (std::size_t j = 0; j < N; ++j) {
    out.worst = std::max(out.worst, std::abs(residual[j]));
    out.attainable = std::max(out.attainable, rounding[j]);
  }
  out.attainable *= static_cast<double>(N) * std::numeric_limits<double>::epsilon();
  out.reach = value_scale;
  for (Eigen::Index i = 0; i < b.size(); ++i) out.reach = std::max(out.reach, std::abs(b(i)));
  return out;
}

std::optional<double> SolveQuality::miss() const {
  // Well-conditioned solves leave residuals near 1e-13 of the values. Samples
  // a metre apart beside others a kilometre away condition the system near
  // 1e11, and any solver then leaves about 1e-6 of the values: that is what
  // double precision delivers, and the solve is sound. A solve that misses
  // by more than rounding explains, or by a margin that changes the field
  // (whole units, where a repeated row leaves the system singular in all
  // but rounding), is refused as a zero pivot is.
  const double allowed =
      std::max(kResidualTolerance * reach, std::min(attainable, kMissTolerance * reach));
  if (worst <= allowed) return std::nullopt;
  return worst / reach;
}

ModelResult<std::optional<double>> solve_miss(const ColumnFill& column, const Eigen::VectorXd& x,
                                              const Eigen::VectorXd& b, double value_scale) {
  GRALVEN_ASSIGN_OR_RETURN(const SolveQuality quality, solve_quality(column, x, b, value_scale));
  return quality.miss();
}

double held_share(const SolveQuality& quality, std::size_t order) {
  const double rounding = quality.attainable / static_cast<double>(order);
  return 1.0 - smooth_step(std::log10(rounding / (kHeldSure * quality.reach)) /
                           std::log10(kHeldNone / kHeldSure));
}

std::string miss_text(double miss) {
  return "the solve misses its constraints by " + util::scientific_number(miss, 1) +
         " of the values' scale";
}

}  // namespace detail

namespace {

util::dense::Radial radial_kind(Kernel kernel) {
  switch (kernel) {
    case Kernel::Triharmonic: return util::dense::Radial::Cube;
    case Kernel::ThinPlate: return util::dense::Radial::ThinPlate;
    case Kernel::Biharmonic: break;
  }
  return util::dense::Radial::Distance;
}

struct Phi {
  Kernel kernel;
  double phi(double r) const {
    switch (kernel) {
      case Kernel::Biharmonic: return r;
      case Kernel::Triharmonic: return r * r * r;
      case Kernel::ThinPlate: return util::dense::thin_plate_lanes(r);
    }
    return 0.0;
  }
  // φ′(r)/r.
  double d1r(double r) const {
    switch (kernel) {
      case Kernel::Biharmonic: return 1.0 / r;
      case Kernel::Triharmonic: return 3.0 * r;
      case Kernel::ThinPlate: return 2.0 * util::dense::log_lanes(r) + 1.0;
    }
    return 0.0;
  }
  double d2(double r) const {
    switch (kernel) {
      case Kernel::Biharmonic: return 0.0;
      case Kernel::Triharmonic: return 6.0 * r;
      case Kernel::ThinPlate: return 2.0 * util::dense::log_lanes(r) + 3.0;
    }
    return 0.0;
  }
  // uᵀ·H(z)·w with H the Hessian of φ(|z|); 0 at z = 0.
  double hessian(const Vec3& z, const Vec3& u, const Vec3& w) const {
    const double r = std::sqrt(z[0] * z[0] + z[1] * z[1] + z[2] * z[2]);
    if (r == 0.0) return 0.0;
    const double a = d1r(r), c = d2(r);
    const double ue = (u[0] * z[0] + u[1] * z[1] + u[2] * z[2]) / r;
    const double we = (w[0] * z[0] + w[1] * z[1] + w[2] * z[2]) / r;
    const double uw = u[0] * w[0] + u[1] * w[1] + u[2] * w[2];
    return a * (uw - ue * we) + c * ue * we;
  }
  // H(z)·u.
  Vec3 hessian_times(const Vec3& z, const Vec3& u) const {
    const double r = std::sqrt(z[0] * z[0] + z[1] * z[1] + z[2] * z[2]);
    if (r == 0.0) return {0.0, 0.0, 0.0};
    const double a = d1r(r), c = d2(r);
    const Vec3 e{z[0] / r, z[1] / r, z[2] / r};
    const double ue = u[0] * e[0] + u[1] * e[1] + u[2] * e[2];
    Vec3 out;
    for (int k = 0; k < 3; ++k) out[k] = a * (u[k] - e[k] * ue) + c * e[k] * ue;
    return out;
  }
};

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }


}  // namespace

std::optional<Kernel> kernel_from(std::string_view text) {
  if (text == "biharmonic") return Kernel::Biharmonic;
  if (text == "triharmonic") return Kernel::Triharmonic;
  if (text == "thin-plate") return Kernel::ThinPlate;
  return std::nullopt;
}

std::string_view kernel_text(Kernel kernel) {
  switch (kernel) {
    case Kernel::Biharmonic: return "biharmonic";
    case Kernel::Triharmonic: return "triharmonic";
    case Kernel::ThinPlate: return "thin-plate";
  }
  return "biharmonic";
}

double value_scale(std::span<const double> values) {
  if (values.empty()) return 1.0;
  const double n = static_cast<double>(values.size());
  double mean = 0.0;
  for (double v : values) mean += v;
  mean /= n;
  double ss = 0.0;
  for (double v : values) ss += (v - mean) * (v - mean);
  const double sd = std::sqrt(ss / n);
  return sd > 0.0 ? sd : 1.0;
}

std::pair<Vec3, double> normalization(std::span<const Vec3> a, std::span<const Vec3> b) {
  const double total = static_cast<double>(a.size() + b.size());
  Vec3 c{0.0, 0.0, 0.0};
  for (auto list : {a, b})
    for (const Vec3& p : list)
      for (int k = 0; k < 3; ++k) c[k] += p[k] / total;
  double s = 0.0;
  for (auto list : {a, b})
    for (const Vec3& p : list)
      for (int k = 0; k < 3; ++k) {
        const double d = std::abs(p[k] - c[k]);
        if (d > s) s = d;  // NaN never compares greater
      }
  return {c, s > 0.0 ? s : 1.0};
}

ModelResult<void> check_dense_memory(std::size_t rows, std::optional<std::uint64_t> budget,
                                     std::string_view advice) {
  if (!budget) return {};
  // rows² doubles, computed without overflow.
  const long double bytes = static_cast<long double>(rows) * rows * sizeof(double);
  if (bytes <= static_cast<long double>(*budget)) return {};
  const auto mb = [](long double b) { return std::to_string(static_cast<std::uint64_t>(b / 1e6)); };
  return std::unexpected(ModelError::parameter(
      "a dense system of " + std::to_string(rows) + " rows needs " + mb(bytes) +
      " MB of memory but " + mb(static_cast<long double>(*budget)) + " MB are available; " +
      std::string(advice)));
}

namespace detail {

void DriftSpan::add_point(const Vec3& p) {
  const Eigen::Vector3d d(p[0] - origin_[0], p[1] - origin_[1], p[2] - origin_[2]);
  count_ += 1.0;
  sum_ += d;
  squares_ += d * d.transpose();
}

void DriftSpan::add_direction(const Vec3& u, double length) {
  Eigen::Vector3d d(u[0], u[1], u[2]);
  const double norm = d.norm();
  if (!(norm > 0.0) || !std::isfinite(norm)) return;
  d *= length / norm;
  directions_ += d * d.transpose();
}

Eigen::Matrix3d unmapping(const Frame& frame) {
  return frame.transform ? Eigen::Matrix3d(frame.transform->matrix().inverse())
                         : Eigen::Matrix3d::Identity();
}

std::vector<Vec3> mapped_directions(const Frame& frame, const ConstraintSet& constraints) {
  const Eigen::Matrix3d& M = frame.direction_matrix;
  std::vector<Vec3> out;
  out.reserve(constraints.derivatives().size());
  for (const DerivativeConstraint& c : constraints.derivatives()) {
    const Vec3& d = c.direction;
    Vec3 u;
    for (int a = 0; a < 3; ++a) u[a] = M(a, 0) * d[0] + M(a, 1) * d[1] + M(a, 2) * d[2];
    out.push_back(u);
  }
  return out;
}

DriftSpan DriftSpan::of(std::span<const Vec3> points, std::span<const Vec3> directions) {
  DriftSpan span(points.empty() ? Vec3{0.0, 0.0, 0.0} : points[0]);
  for (const Vec3& p : points) span.add_point(p);
  for (const Vec3& u : directions) span.add_direction(u, 1.0);
  return span;
}

double DriftSpan::largest() const {
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(spread(), Eigen::EigenvaluesOnly);
  return eigen.eigenvalues()[2];
}
void DriftSpan::cap(double largest) {
  ceiling_ = largest > 0.0 && std::isfinite(largest) ? largest : INFINITY;
}
Eigen::Matrix3d DriftSpan::spread() const {
  Eigen::Matrix3d spread = directions_;
  // Squares about the points' mean; the origin lies near the points, so the
  // difference keeps its precision.
  if (count_ > 0.0) spread += squares_ - sum_ * sum_.transpose() / count_;
  return spread;
}

int DriftSpan::rank(double tolerance) const {
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(spread(), Eigen::EigenvaluesOnly);
  const Eigen::Vector3d l = eigen.eigenvalues();  // ascending
  if (!(l[2] > 0.0) || !l.allFinite()) return 0;
  const double largest = std::min(l[2], ceiling_);
  int rank = 0;
  for (int a = 0; a < 3; ++a)
    if (l[a] > tolerance * tolerance * largest) ++rank;
  return rank;
}

std::string drift_note(int drift_rank, bool orientations, std::string_view constant_drift) {
  std::string note = "a linear drift is not determined: the points lie ";
  note += drift_rank <= 1 ? "on one line" : "in one plane";
  if (orientations) note += " and the orientations do not leave it";
  note += "; add samples off it";
  if (!constant_drift.empty())
    note += ", or fit a constant drift with " + std::string(constant_drift);
  return note;
}

ModelResult<void> check_kernel(Kernel kernel, std::size_t derivatives) {
  if (derivatives == 0 || kernel == Kernel::Triharmonic) return {};
  const std::string name(kernel_text(kernel));
  const char* formula = kernel == Kernel::Biharmonic ? "r" : "r² ln r";
  return std::unexpected(ModelError::parameter(
      "the " + name + " kernel cannot take structural data: a field with a φ(r) = " + formula +
      " kernel is not differentiable, so its gradient at a point does not exist. Use the "
      "triharmonic (r³) kernel for dip and foliation constraints."));
}

DriftSpan::Axes DriftSpan::axes(double tolerance) const {
  Axes out;
  const Eigen::Vector3d mean =
      count_ > 0.0 ? Eigen::Vector3d(sum_ / count_) : Eigen::Vector3d::Zero();
  for (int a = 0; a < 3; ++a) out.mean[a] = origin_[a] + mean[a];
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(spread());
  const Eigen::Vector3d l = eigen.eigenvalues();
  if (!(l[2] > 0.0) || !l.allFinite()) return out;
  const double largest = std::min(l[2], ceiling_);
  for (int a = 0; a < 3; ++a)
    if (l[a] > tolerance * tolerance * largest) out.resolved.push_back(eigen.eigenvectors().col(a));
  return out;
}

DriftSpan::Principal DriftSpan::principal() const {
  Principal out;
  const Eigen::Vector3d mean =
      count_ > 0.0 ? Eigen::Vector3d(sum_ / count_) : Eigen::Vector3d::Zero();
  for (int a = 0; a < 3; ++a) out.mean[a] = origin_[a] + mean[a];
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(spread());
  if (eigen.info() != Eigen::Success || !eigen.eigenvectors().allFinite()) return out;
  out.axes = eigen.eigenvectors();
  for (int a = 0; a < 3; ++a)
    out.directions[a] = out.axes.col(a).dot(directions_ * out.axes.col(a));
  return out;
}

double DriftSpan::Axes::off(const Vec3& p) const {
  Eigen::Vector3d d(p[0] - mean[0], p[1] - mean[1], p[2] - mean[2]);
  const double length = d.norm();
  if (!(length > 0.0)) return 0.0;
  for (const Eigen::Vector3d& e : resolved) d -= e * e.dot(d);
  return d.norm() / length;
}

std::string singular_note(std::size_t derivatives, bool linear, int drift_rank, bool nugget) {
  if (linear && drift_rank < 3) {
    return drift_note(drift_rank, derivatives > 0, {});
  }
  if (derivatives == 0) return {};
  // The gradient ridge is named only to a caller who set one: the Python
  // models fit without it, so dropping the repeat is their way on.
  std::string note =
      "orientations that repeat one another at one place (a lineation along a plane measured "
      "there) leave the system singular: drop the repeat";
  if (nugget)
    note += ", or give a larger gradient_nugget (relative to the value scale; larger smooths more)";
  return note;
}

std::optional<ModelError> undetermined_drift(const DriftSpan& span, std::size_t derivatives,
                                             bool nugget, std::string detail) {
  if (span.rank(kDriftDegenerate) == 3) return std::nullopt;
  return ModelError::singular(std::move(detail))
      .with_note(singular_note(derivatives, true, span.rank(kDriftSlight), nugget));
}

std::string value_row_text(const ConstraintSet& constraints, std::size_t i) {
  const auto& rows = constraints.values();
  std::size_t within_kind = 0;
  for (std::size_t j = 0; j < i; ++j) within_kind += rows[j].boundary == rows[i].boundary;
  const Vec3& p = rows[i].point;
  return std::string(rows[i].boundary ? "boundary point " : "sample ") +
         std::to_string(within_kind) + " at (" + util::message_number(p[0]) + ", " +
         util::message_number(p[1]) + ", " + util::message_number(p[2]) + ") valued " +
         util::message_number(rows[i].value);
}

namespace {

// Groups of equal points: calls group(members) with the positions, ascending,
// of each set of two or more items that share one point.
template <class Point, class Group>
void each_shared_point(std::size_t count, Point&& point, Group&& group) {
  // Points and positions side by side, sorted as pairs: one pass over
  // contiguous memory, and a total order whatever the sort.
  std::vector<std::pair<Vec3, std::size_t>> keyed(count);
  for (std::size_t i = 0; i < count; ++i) keyed[i] = {point(i), i};
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::size_t> members;
  for (std::size_t k = 0; k < count;) {
    std::size_t end = k + 1;
    while (end < count && keyed[end].first == keyed[k].first) ++end;
    if (end - k > 1) {
      members.clear();
      for (std::size_t g = k; g < end; ++g) members.push_back(keyed[g].second);
      group(std::span<const std::size_t>(members));
    }
    k = end;
  }
}

// Whether unit directions repeat one another: more than three, or a Gram
// matrix whose smallest singular value rounding alone explains.
bool dependent(const std::vector<Vec3>& directions) {
  constexpr double kRepeat = 1e-6;  // well above rounding, far below any two readings
  const std::size_t k = directions.size();
  if (k > 3) return true;
  Eigen::MatrixXd gram(k, k);
  for (std::size_t a = 0; a < k; ++a)
    for (std::size_t b = 0; b < k; ++b)
      gram(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(b)) =
          dot(directions[a], directions[b]);
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(gram, Eigen::EigenvaluesOnly);
  return !(eigen.eigenvalues()[0] > kRepeat * kRepeat);
}

}  // namespace

ModelResult<void> check_coincident(const ConstraintSet& constraints, bool sample_ridge,
                                   bool boundary_ridge, bool gradient_ridge) {
  if (!gradient_ridge) {
    const auto& ders = constraints.derivatives();
    std::optional<std::size_t> first;  // the first row of the first repeat
    each_shared_point(
        ders.size(), [&](std::size_t i) { return ders[i].point; },
        [&](std::span<const std::size_t> members) {
          std::vector<Vec3> directions;
          for (std::size_t i : members) directions.push_back(ders[i].direction);
          if (dependent(directions) && (!first || members[0] < *first)) first = members[0];
        });
    if (first) {
      const Vec3& p = ders[*first].point;
      return std::unexpected(ModelError::singular(kRbfNotInvertible)
                                 .with_note("the orientations at (" + util::message_number(p[0]) +
                                            ", " + util::message_number(p[1]) + ", " +
                                            util::message_number(p[2]) +
                                            ") repeat one another (a lineation along a plane "
                                            "measured there, say): drop the repeat"));
    }
  }
  const auto& rows = constraints.values();
  const auto relaxed = [&](std::size_t i) {
    return rows[i].boundary ? boundary_ridge : sample_ridge;
  };
  // In each group at one point, the first two rows without a ridge; the
  // pair that comes first in input order is named.
  std::optional<std::pair<std::size_t, std::size_t>> found;
  each_shared_point(
      rows.size(), [&](std::size_t i) { return rows[i].point; },
      [&](std::span<const std::size_t> members) {
        std::optional<std::size_t> first;
        for (std::size_t i : members) {
          if (relaxed(i)) continue;
          if (!first) {
            first = i;
            continue;
          }
          const std::pair<std::size_t, std::size_t> pair{*first, i};
          if (!found || pair < *found) found = pair;
          break;
        }
      });
  if (!found) return {};
  const auto [a, b] = *found;
  const bool same = rows[a].value == rows[b].value;
  return std::unexpected(ModelError::singular(kRbfNotInvertible)
                             .with_note(value_row_text(constraints, a) + " and " +
                                        value_row_text(constraints, b) + " lie at one point: " +
                                        (same ? "the second repeats the first; drop the repeat"
                                              : "no field takes both values there; drop or move "
                                                "one of them")));
}

double smoothing_over(Kernel kernel, double distance) {
  switch (kernel) {
    case Kernel::Biharmonic: return distance;
    case Kernel::Triharmonic: return 0.04 * distance * distance;
    case Kernel::ThinPlate:
      return distance > 0.0 ? distance * distance * std::max(-util::dense::log_lanes(distance), 1.0)
                            : 0.0;
  }
  return distance;
}

double rounded(double x, int digits) {
  const std::string text = util::scientific_number(x, digits - 1);
  double out = x;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

std::vector<double> nearest_distances(std::span<const Vec3> points) {
  const std::size_t n = points.size();
  if (n < 2) return {};
  const util::kdtree::Cloud<> cloud{points};
  util::kdtree::Tree<> tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(16));
  tree.buildIndex();
  std::vector<double> nearest(n);
  parallel::for_range(n, 1024, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      std::array<std::uint32_t, 2> idx{};
      std::array<double, 2> d2{};
      tree.knnSearch(points[i].data(), 2, idx.data(), d2.data());
      nearest[i] = std::sqrt(d2[1]);
    }
  });
  return nearest;
}

bool keeps_sides(const ConstraintSet& constraints,
                 const std::function<double(const Vec3&)>& value) {
  const auto& rows = constraints.values();
  std::atomic<bool> kept{true};
  parallel::for_range(rows.size(), 256, [&](std::size_t begin, std::size_t end) {
    if (util::interrupt_requested()) {
      kept = false;
      return;
    }
    for (std::size_t i = begin; i < end && kept; ++i) {
      const ValueConstraint& r = rows[i];
      if (!r.boundary && r.value != 0.0 && !on_its_side(r, value(r.point))) kept = false;
    }
  });
  return kept;
}

bool tame(const ConstraintSet& constraints, const std::function<double(const Vec3&)>& value) {
  constexpr std::size_t kSide = 16;  // lattice points along each axis
  Vec3 lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
  const auto extend = [&](const Vec3& p) {
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], p[a]);
      hi[a] = std::max(hi[a], p[a]);
    }
  };
  double least = INFINITY, most = -INFINITY;
  for (const ValueConstraint& v : constraints.values()) {
    extend(v.point);
    least = std::min(least, v.value);
    most = std::max(most, v.value);
  }
  for (const DerivativeConstraint& d : constraints.derivatives()) extend(d.point);
  if (!(least <= most)) return true;
  // Points on a line or in a plane along the axes leave the box flat: it
  // takes half its longest side across, so the lattice reaches beside them.
  const double longest = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
  for (int a = 0; a < 3; ++a) {
    const double grow = std::max(longest / 2.0 - (hi[a] - lo[a]), 0.0) / 2.0;
    lo[a] -= grow;
    hi[a] += grow;
  }
  const double middle = least + (most - least) / 2.0;
  const double half = most > least ? (most - least) / 2.0 : 1.0;
  std::atomic<bool> kept{true};
  parallel::for_range(kSide * kSide * kSide, 64, [&](std::size_t begin, std::size_t end) {
    if (util::interrupt_requested()) {
      kept = false;
      return;
    }
    for (std::size_t k = begin; k < end && kept; ++k) {
      const std::array<std::size_t, 3> at{k % kSide, k / kSide % kSide, k / (kSide * kSide)};
      Vec3 p;
      for (int a = 0; a < 3; ++a)
        p[a] = lo[a] + (static_cast<double>(at[a]) + 0.5) / kSide * (hi[a] - lo[a]);
      if (!(std::abs(value(p) - middle) <= kTame * half)) kept = false;
    }
  });
  return kept;
}

ModelResult<Frame> frame_of(const ConstraintSet& constraints,
                            const std::optional<variogram::Angles>& anisotropy) {
  Frame f;
  if (anisotropy) {
    GRALVEN_ASSIGN_OR_RETURN(AnisoTransform t, AnisoTransform::make(*anisotropy));
    f.transform = t;
  }
  const auto map = [&](const Vec3& p) { return f.transform ? f.transform->apply(p) : p; };
  for (const ValueConstraint& v : constraints.values()) f.mapped_values.push_back(map(v.point));
  for (const DerivativeConstraint& d : constraints.derivatives())
    f.mapped_derivatives.push_back(map(d.point));
  const auto [centre, scale] = normalization(f.mapped_values, f.mapped_derivatives);
  f.centre = centre;
  f.scale = scale;
  const auto normalise = [&](Vec3 p) {
    for (int a = 0; a < 3; ++a) p[a] = (p[a] - centre[a]) / scale;
    return p;
  };
  for (const Vec3& p : f.mapped_values) f.values.push_back(normalise(p));
  for (const Vec3& p : f.mapped_derivatives) f.derivatives.push_back(normalise(p));
  f.direction_matrix = f.transform ? f.transform->matrix() : Eigen::Matrix3d::Identity();
  f.direction_matrix /= scale;
  return f;
}

}  // namespace detail

namespace {

// The largest system whose matrix is copied for the residual check.
constexpr std::size_t kKeptBytes = std::size_t{32} << 20;

}  // namespace

ModelResult<Rbf> Rbf::fit_constraints(const ConstraintSet& constraints, const RbfOptions& options) {
  GRALVEN_TRY(constraints.validate());
  if (options.smoothing < 0.0 || options.boundary_tolerance < 0.0 || options.gradient_nugget < 0.0 ||
      std::ranges::any_of(options.row_smoothing, [](double s) { return !(s >= 0.0); }))
    return std::unexpected(ModelError::parameter(
        "smoothing, boundary tolerance and gradient nugget must not be negative"));
  const auto& vals = constraints.values();
  const auto& ders = constraints.derivatives();
  const std::size_t n = vals.size(), m = ders.size();
  const Kernel kernel = options.kernel;
  GRALVEN_TRY(detail::check_kernel(kernel, m));
  const bool linear = detail::linear_drift(options, m);
  const std::size_t k = linear ? 4 : 1;
  if (n + m <= k)
    return std::unexpected(ModelError::insufficient(
        std::string(kernel_text(kernel)) + " kernel with degree-" + (linear ? "1" : "0") +
        " drift needs more than " + std::to_string(k) + " constraints, got " +
        std::to_string(n + m)));
  GRALVEN_TRY(check_dense_memory(
      n + m + k, options.memory_budget,
      "leave patch unset, or give a patch of at least 10, to solve the field in local systems"));

  Rbf out;
  out.kernel_ = kernel;
  out.linear_ = linear;
  GRALVEN_ASSIGN_OR_RETURN(detail::Frame frame, detail::frame_of(constraints, options.anisotropy));
  out.transform_ = std::move(frame.transform);
  out.centre_ = frame.centre;
  out.scale_ = frame.scale;
  out.direction_matrix_ = frame.direction_matrix;
  std::vector<Vec3> du = detail::mapped_directions(frame, constraints);
  std::vector<Vec3> vp = std::move(frame.values), dp = std::move(frame.derivatives);
  std::vector<double> values(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = vals[i].value;
  const double v = value_scale(values);

  // A refusal says what made the system fail: the drift's span, repeated
  // orientations, or the miss of the solve.
  std::optional<detail::DriftSpan> span;
  if (linear) span = detail::DriftSpan::of(vp, du);
  const auto refuse = [&](ModelError error, std::string miss) {
    const int rank = span ? span->rank(detail::kDriftSlight) : 3;
    std::string note = detail::singular_note(m, linear, rank, options.gradient_nugget > 0.0);
    if (!miss.empty()) note = note.empty() ? std::move(miss) : miss + "; " + note;
    return std::unexpected(std::move(error).with_note(std::move(note)));
  };
  GRALVEN_TRY(detail::check_coincident(constraints, options.smoothing > 0.0,
                                       options.boundary_tolerance > 0.0,
                                       options.gradient_nugget > 0.0));
  // The drift's linear terms: along x, y and z, or along the axes the rows
  // resolve (unit vectors in normalised space) when asked to be so. Points
  // on one line or in one plane leave a drift along all three free across
  // them: the system is singular, though rounding may hide its zero pivot
  // and yield a field that is arbitrary off the line. Found before the
  // system is assembled.
  std::vector<Vec3> axes;
  if (span && options.resolved_drift) {
    for (const Eigen::Vector3d& e : span->axes(detail::kDriftSlight).resolved)
      axes.push_back({e[0], e[1], e[2]});
  } else if (span) {
    if (auto undetermined = detail::undetermined_drift(*span, m, options.gradient_nugget > 0.0,
                                                       detail::kRbfNotInvertible))
      return std::unexpected(std::move(*undetermined));
  }
  const bool along_axes = options.resolved_drift && linear;
  const std::size_t terms = along_axes ? axes.size() : linear ? 3 : 0;
  const std::size_t N = n + m + 1 + terms;
  // Term t of the drift at a point or along a direction.
  const auto drift_term = [&](std::size_t t, const Vec3& p) {
    return along_axes ? dot(axes[t], p) : p[t];
  };

  const Phi phi{kernel};
  // Column j of the kernel part of the system (without the smoothing terms
  // on the diagonal); the system is symmetric, so it is row j as well.
  const auto fill = [&](std::size_t j, auto&& col) {
    if (j < n) {
      for (std::size_t i = 0; i < n; ++i) col(i) = phi.phi(norm(sub(vp[i], vp[j])));
      for (std::size_t h = 0; h < m; ++h) {
        const Vec3 z = sub(dp[h], vp[j]);
        const double r = norm(z);
        col(n + h) = r == 0.0 ? 0.0 : phi.d1r(r) * dot(z, du[h]);
      }
      col(n + m) = 1.0;
      for (std::size_t t = 0; t < terms; ++t) col(n + m + 1 + t) = drift_term(t, vp[j]);
    } else if (j < n + m) {
      const std::size_t h = j - n;
      for (std::size_t i = 0; i < n; ++i) {
        const Vec3 z = sub(dp[h], vp[i]);
        const double r = norm(z);
        col(i) = r == 0.0 ? 0.0 : phi.d1r(r) * dot(z, du[h]);
      }
      for (std::size_t g = 0; g < m; ++g) col(n + g) = -phi.hessian(sub(dp[g], dp[h]), du[g], du[h]);
      col(n + m) = 0.0;
      for (std::size_t t = 0; t < terms; ++t) col(n + m + 1 + t) = drift_term(t, du[h]);
    } else {
      const std::size_t t = j - n - m;
      for (std::size_t i = 0; i < n; ++i) col(i) = t == 0 ? 1.0 : drift_term(t - 1, vp[i]);
      for (std::size_t h = 0; h < m; ++h) col(n + h) = t == 0 ? 0.0 : drift_term(t - 1, du[h]);
      for (std::size_t i = n + m; i < N; ++i) col(i) = 0.0;
    }
  };
  // The ridge takes the sign of the kernel's definiteness on the drift's
  // complement: r³ and r² ln r are conditionally positive definite, r is
  // conditionally negative definite. A ridge of the other sign cancels the
  // kernel's quadratic form instead of adding to it, so more smoothing would
  // drive the system towards singularity rather than towards the drift.
  const double ridge = kernel == Kernel::Biharmonic ? -v : v;
  std::vector<double> diagonal(N, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    diagonal[i] = ridge * (vals[i].boundary ? options.boundary_tolerance : options.smoothing);
    if (i < options.row_smoothing.size()) diagonal[i] += ridge * options.row_smoothing[i];
  }
  for (std::size_t h = 0; h < m; ++h) diagonal[n + h] = ridge * options.gradient_nugget;

  Eigen::VectorXd b = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(N));
  for (std::size_t i = 0; i < n; ++i) b(i) = vals[i].value;
  for (std::size_t h = 0; h < m; ++h) b(n + h) = ders[h].value;
  // Each task clears and fills whole columns (Eigen is column-major), so the
  // matrix is the same whatever the number of threads, and the pages of a
  // large one are first touched over all the cores rather than by one.
  Eigen::MatrixXd A(static_cast<Eigen::Index>(N), static_cast<Eigen::Index>(N));
  parallel::for_each(
      N,
      [&](std::size_t j) {
        auto col = A.col(static_cast<Eigen::Index>(j));
        col.setZero();
        if (util::interrupt_requested()) return;
        fill(j, [&](std::size_t i) -> double& { return col(static_cast<Eigen::Index>(i)); });
      },
      16);
  if (util::interrupt_requested()) return std::unexpected(ModelError::interrupted());
  for (std::size_t i = 0; i < n + m; ++i) A(i, i) += diagonal[i];
  // The residual check below needs the matrix the factorisation consumes:
  // a copy where one is small beside the budget (local systems of the
  // partition of unity, say), which spares evaluating every kernel again.
  const std::size_t bytes = N * N * sizeof(double);
  std::optional<Eigen::MatrixXd> kept;
  if (bytes <= kKeptBytes && (!options.memory_budget || 2 * bytes <= *options.memory_budget))
    kept = A;
  std::vector<int> pivots;
  auto solved = detail::lu_solve(A, b, detail::kRbfNotInvertible,
                                 "RBF solve produced non-finite coefficients", &pivots);
  if (!solved && solved.error().kind() == ModelError::SingularSystem)
    return refuse(std::move(solved).error(), "");
  GRALVEN_ASSIGN_OR_RETURN(Eigen::VectorXd x, std::move(solved));
  // Column j of the system, for the residual check.
  const detail::ColumnFill column = [&](std::size_t j, std::vector<double>& col) {
    if (kept) {
      const auto c = kept->col(static_cast<Eigen::Index>(j));
      std::copy(c.data(), c.data() + N, col.begin());
      return;
    }
    fill(j, [&](std::size_t i) -> double& { return col[i]; });
    col[j] += diagonal[j];
  };
  // A nearly singular system (a lineation lying in a plane measured at the
  // same station, say) can pass the pivot test yet miss its constraints.
  GRALVEN_ASSIGN_OR_RETURN(detail::SolveQuality quality, detail::solve_quality(column, x, b, v));
  if (quality.miss() && kept && N <= detail::kExtendedRows &&
      quality.attainable <= detail::kExtendedHopeless * quality.reach) {
    // Rows far closer together than the system is wide (a smooth kernel's
    // above all) leave it beyond double precision, whose solve rounding
    // decides. Refined through the double factor, it mostly reaches the
    // solution of its own entries at a few dozen products of the matrix;
    // where that stops short, it is solved again in extended precision.
    Eigen::VectorXd refined = x;
    const std::optional<double> reached = detail::refine_krylov(*kept, A, pivots, b, refined);
    if (util::interrupt_requested()) return std::unexpected(ModelError::interrupted());
    // Coefficients rounded to double leave residuals of about |a|·|x| times
    // the unit roundoff (the attainable rounding over the order), whatever
    // precision solved for them: a refinement that reaches that has reached
    // what the extended factor, rounded, would give.
    const double held_to = std::max(detail::kRefinedHeld * quality.reach,
                                    quality.attainable / static_cast<double>(N));
    std::optional<detail::SolveQuality> settled;
    if (reached && *reached <= held_to) {
      GRALVEN_ASSIGN_OR_RETURN(settled, detail::solve_quality(column, refined, b, v));
      if (settled->miss()) settled.reset();
    }
    if (settled) {
      x = std::move(refined);
      quality = *settled;
    } else if (std::optional<detail::ExtendedSolve> extended = detail::solve_extended(*kept, b)) {
      // Judged as the field will be evaluated, in double precision:
      // coefficients that only extended precision holds apart (five holes
      // three kilometres apart, sampled every half metre, in one r³ system)
      // miss the rows there as the double solve did.
      GRALVEN_ASSIGN_OR_RETURN(const detail::SolveQuality held,
                               detail::solve_quality(column, extended->x, b, v));
      if (!held.miss()) {
        x = std::move(extended->x);
        quality = held;
      }
    }
    if (util::interrupt_requested()) return std::unexpected(ModelError::interrupted());
  } else if (!quality.miss() && kept && quality.attainable > detail::kRefinedAbove * quality.reach) {
    // A sound solve that rounding may have left short of its rows, refined
    // to as many digits as its factor resolves.
    detail::refine(*kept, A, pivots, b, x);
  }
  if (const std::optional<double> miss = quality.miss())
    return refuse(ModelError::singular(detail::kRbfMissed), detail::miss_text(*miss));
  out.held_ = detail::held_share(quality, N);
  out.value_centres_.resize(3 * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t a = 0; a < 3; ++a) out.value_centres_[a * n + i] = vp[i][a];
  out.derivative_centres_ = std::move(dp);
  out.derivative_directions_ = std::move(du);
  out.value_weights_.assign(x.data(), x.data() + n);
  out.derivative_weights_.assign(x.data() + n, x.data() + n + m);
  out.drift_.assign(x.data() + n + m, x.data() + N);
  if (along_axes) {
    // The same drift over x, y and z, as the field evaluates it.
    std::vector<double> drift{out.drift_[0], 0.0, 0.0, 0.0};
    for (std::size_t t = 0; t < terms; ++t)
      for (int a = 0; a < 3; ++a) drift[1 + a] += out.drift_[1 + t] * axes[t][a];
    out.drift_ = std::move(drift);
  }
  return out;
}

Rbf Rbf::mixed_with(const Rbf& other, double t) const {
  GRALVEN_DCHECK(value_weights_.size() == other.value_weights_.size() &&
         derivative_weights_.size() == other.derivative_weights_.size() &&
         drift_.size() == other.drift_.size() && linear_ == other.linear_);
  Rbf out = *this;
  const auto mix = [t](std::vector<double>& a, const std::vector<double>& b) {
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = (1.0 - t) * a[i] + t * b[i];
  };
  mix(out.value_weights_, other.value_weights_);
  mix(out.derivative_weights_, other.derivative_weights_);
  mix(out.drift_, other.drift_);
  return out;
}

Vec3 Rbf::normalized(const Vec3& p) const {
  const Vec3 q = transform_ ? transform_->apply(p) : p;
  return {(q[0] - centre_[0]) / scale_, (q[1] - centre_[1]) / scale_, (q[2] - centre_[2]) / scale_};
}

double Rbf::value(const Vec3& p) const {
  const Vec3 y = normalized(p);
  const Phi phi{kernel_};
  const std::size_t n = value_weights_.size();
  const double* cx = value_centres_.data();
  const double* cy = cx + n;
  const double* cz = cy + n;
  double f = util::dense::radial_sum(n, cx, cy, cz, value_weights_.data(), {y[0], y[1], y[2]},
                                     radial_kind(kernel_));
  for (std::size_t h = 0; h < derivative_centres_.size(); ++h) {
    const Vec3 z = sub(derivative_centres_[h], y);
    const double r = norm(z);
    if (r == 0.0) continue;
    f += derivative_weights_[h] * phi.d1r(r) * dot(z, derivative_directions_[h]);
  }
  f += drift_[0];
  if (linear_) f += drift_[1] * y[0] + drift_[2] * y[1] + drift_[3] * y[2];
  return f;
}

Vec3 Rbf::gradient(const Vec3& p) const {
  const Vec3 y = normalized(p);
  const Phi phi{kernel_};
  const std::size_t n = value_weights_.size();
  const double* cx = value_centres_.data();
  double sums[3];
  util::dense::radial_gradient_sum(n, cx, cx + n, cx + 2 * n, value_weights_.data(),
                                   {y[0], y[1], y[2]}, radial_kind(kernel_), sums);
  Vec3 g{sums[0], sums[1], sums[2]};
  for (std::size_t h = 0; h < derivative_centres_.size(); ++h) {
    const Vec3 hu = phi.hessian_times(sub(y, derivative_centres_[h]), derivative_directions_[h]);
    for (int a = 0; a < 3; ++a) g[a] -= derivative_weights_[h] * hu[a];
  }
  if (linear_)
    for (int a = 0; a < 3; ++a) g[a] += drift_[1 + a];
  const Eigen::Vector3d w = direction_matrix_.transpose() * Eigen::Vector3d(g[0], g[1], g[2]);
  return {w[0], w[1], w[2]};
}

}  // namespace gralven::modeling
