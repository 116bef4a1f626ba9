#include "gralven/modeling/svgp.h"

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gralven/core/rotation.h"
#include "gralven/modeling/implicit.h"
#include "gralven/modeling/rbf_internal.h"
#include "gralven/modeling/section_internal.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/random.h"
#include "gralven/util/result.h"
#include "gralven/util/text.h"

namespace gralven::modeling {

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using Theta = std::array<double, 5>;

constexpr double kTiny = 2.2250738585072014e-308;
// An extent under this share of the largest starts its range as the
// largest does (see Svgp::fit).
constexpr double kThinStart = 5e-2;
constexpr double kLn2Pi = 1.8378770664093453;
constexpr double kSmallLag = 1e-12;
constexpr std::size_t kBatch = 1024;
constexpr std::size_t kCandidates = 20000;


// γ, γ′ and γ″ of the unit-sill shape at range 1.
struct Shape {
  variogram::Model model;
  double g0;  // γ″(0)
  explicit Shape(variogram::Model m) : model(m), g0(variogram::shape_d2(m, 0.0, 1.0)) {}
  double rho(double r) const { return 1.0 - variogram::shape(model, r, 1.0); }
  double d1(double r) const { return variogram::shape_d1(model, r, 1.0); }
  double d2(double r) const { return variogram::shape_d2(model, r, 1.0); }
};

// One (observation, inducing point) record.
struct Pair {
  Eigen::Vector3d u;
  double r, k, q, s;
};

struct Hyper {
  double signal, noise;
  AnisoTransform t;
};

ModelResult<Hyper> hyper(const Theta& theta, double az, double dip, double rake) {
  variogram::Angles a{az, dip, rake, std::exp(theta[1]), std::exp(theta[2]), std::exp(theta[3])};
  GRALVEN_ASSIGN_OR_RETURN(AnisoTransform t, AnisoTransform::make(a));
  return Hyper{std::exp(theta[0]), std::exp(theta[4]), std::move(t)};
}

Eigen::Vector3d vec(const Vec3& p) { return {p[0], p[1], p[2]}; }

// Calls f(first, count) on fixed chunks of `cols` columns in parallel. The
// chunks depend only on the column count, so the results do not depend on
// the number of threads.
template <class F>
void by_columns(Eigen::Index cols, F&& f) {
  constexpr Eigen::Index kChunk = 32;
  const auto chunks = static_cast<std::size_t>((cols + kChunk - 1) / kChunk);
  parallel::for_each(chunks, [&](std::size_t c) {
    const Eigen::Index first = static_cast<Eigen::Index>(c) * kChunk;
    f(first, std::min(kChunk, cols - first));
  });
}

// Lower-triangular solve l·x = b, or lᵀ·x = b with `transposed`, column
// chunks in parallel; nothing when the result is not finite.
std::optional<MatrixXd> triangular_solve(const MatrixXd& l, const MatrixXd& b, bool transposed) {
  MatrixXd x(b.rows(), b.cols());
  by_columns(b.cols(), [&](Eigen::Index first, Eigen::Index count) {
    if (transposed)
      x.middleCols(first, count) = l.transpose().triangularView<Eigen::Upper>().solve(b.middleCols(first, count));
    else
      x.middleCols(first, count) = l.triangularView<Eigen::Lower>().solve(b.middleCols(first, count));
  });
  if (!x.allFinite()) return std::nullopt;
  return x;
}
std::optional<MatrixXd> lower_solve(const MatrixXd& l, const MatrixXd& b) {
  return triangular_solve(l, b, false);
}
std::optional<MatrixXd> upper_solve(const MatrixXd& l, const MatrixXd& b) {
  return triangular_solve(l, b, true);
}

// a·b, column chunks of the result in parallel.
MatrixXd product(const MatrixXd& a, const MatrixXd& b) {
  MatrixXd out(a.rows(), b.cols());
  by_columns(b.cols(), [&](Eigen::Index first, Eigen::Index count) {
    out.middleCols(first, count).noalias() = a * b.middleCols(first, count);
  });
  return out;
}

// Cholesky factor, or nothing when the matrix is not positive definite.
std::optional<MatrixXd> cholesky(const MatrixXd& a) {
  Eigen::LLT<MatrixXd> llt(a);
  if (llt.info() != Eigen::Success) return std::nullopt;
  MatrixXd l = llt.matrixL();
  for (Eigen::Index i = 0; i < l.rows(); ++i)
    if (!(l(i, i) > 0.0) || !std::isfinite(l(i, i))) return std::nullopt;
  if (!l.allFinite()) return std::nullopt;
  return l;
}

}  // namespace

const char* status_text(OptimStatus s) {
  switch (s) {
    case OptimStatus::Converged: return "converged";
    case OptimStatus::MaxIterations: return "maxIterations";
    case OptimStatus::LineSearchStalled: return "lineSearchStalled";
    case OptimStatus::NotAttempted: return "notAttempted";
  }
  return "notAttempted";
}

SvgpOptions default_svgp_options() {
  SvgpOptions o;
  o.model = *variogram::Model::matern(2.5);
  return o;
}

// ---- the evidence bound -------------------------------------------------------------------

ModelResult<Bound> Fitter::elbo_and_gradient(const Observations& obs, const Theta& theta,
                                             bool with_gradient) const {
  GRALVEN_ASSIGN_OR_RETURN(const Hyper h, hyper(theta, azimuth_, dip_, rake_));
  const Eigen::Matrix3d A = h.t.matrix();
  const double s2 = h.signal;
  const Shape shape(model_);
  const std::size_t m = inducing_.size(), n = obs.size();
  const auto M = static_cast<Eigen::Index>(m);

  MatrixXd kuu(M, M);
  for (std::size_t j = 0; j < m; ++j) {
    kuu(j, j) = s2;
    for (std::size_t l = j + 1; l < m; ++l) {
      const double r = (A * (vec(inducing_[j]) - vec(inducing_[l]))).norm();
      kuu(j, l) = kuu(l, j) = s2 * shape.rho(r);
    }
  }
  std::optional<MatrixXd> chol;
  double jitter = 0.0;
  for (double eps : {1e-10, 1e-8, 1e-6, 1e-4}) {
    MatrixXd a = kuu;
    a.diagonal().array() += eps * s2;
    chol = cholesky(a);
    if (chol) {
      jitter = eps;
      break;
    }
  }
  if (!chol)
    return std::unexpected(ModelError::singular(
        "the inducing covariance would not factorize even with jitter — the inducing points are "
        "degenerate"));
  const MatrixXd& L = *chol;

  // Pairs of one batch: the transformed directions and m records per observation.
  std::vector<Eigen::Vector3d> dirs;
  std::vector<Pair> pairs;
  auto fill_pairs = [&](std::size_t begin, std::size_t end) {
    dirs.assign(end - begin, Eigen::Vector3d::Zero());
    pairs.resize((end - begin) * m);
    // One observation per task, each writing its own records.
    parallel::for_each(
        end - begin,
        [&](std::size_t c) {
          const std::size_t i = begin + c;
          const bool derivative = i >= obs.values;
          if (derivative) dirs[c] = A * vec(obs.directions[i - obs.values]);
          const Eigen::Vector3d& e = dirs[c];
          const Eigen::Vector3d x = vec(obs.points[i]);
          for (std::size_t j = 0; j < m; ++j) {
            Pair& p = pairs[c * m + j];
            p.u = A * (vec(inducing_[j]) - x);
            p.r = p.u.norm();
            if (p.r > kSmallLag) {
              const double d1r = shape.d1(p.r) / p.r;
              p.q = -d1r;
              p.s = (d1r - shape.d2(p.r)) / p.r;
            } else {
              p.q = -shape.g0;
              p.s = 0.0;
            }
            p.k = derivative ? -p.q * p.u.dot(e) : shape.rho(p.r);
          }
        },
        16);
  };
  auto lambda = [&](std::size_t i) { return obs.noise[i] * h.noise; };
  auto kappa = [&](std::size_t i, const Eigen::Vector3d& e) {
    return i >= obs.values ? shape.g0 * e.squaredNorm() : 1.0;
  };
  // Ã of a batch: column i is L⁻¹·(σ²·k_i) / √λ_i.
  auto a_tilde = [&](std::size_t begin, std::size_t end) -> ModelResult<MatrixXd> {
    const auto b = static_cast<Eigen::Index>(end - begin);
    MatrixXd k(M, b);
    for (Eigen::Index c = 0; c < b; ++c)
      for (std::size_t j = 0; j < m; ++j) k(j, c) = s2 * pairs[c * m + j].k;
    auto at = lower_solve(L, k);
    if (!at) return std::unexpected(ModelError::singular("the inducing covariance is singular"));
    for (Eigen::Index c = 0; c < b; ++c) at->col(c) /= std::sqrt(lambda(begin + c));
    return std::move(*at);
  };

  MatrixXd B = MatrixXd::Identity(M, M);
  VectorXd beta = VectorXd::Zero(M);
  double sum_log_lambda = 0.0, sum_y2 = 0.0, trace = 0.0;
  for (std::size_t begin = 0; begin < n; begin += kBatch) {
    if (util::interrupt_requested()) return std::unexpected(ModelError::interrupted());
    const std::size_t end = std::min(n, begin + kBatch);
    fill_pairs(begin, end);
    GRALVEN_ASSIGN_OR_RETURN(const MatrixXd at, a_tilde(begin, end));
    by_columns(M, [&](Eigen::Index first, Eigen::Index count) {
      B.middleCols(first, count).noalias() += at * at.middleRows(first, count).transpose();
    });
    for (std::size_t i = begin; i < end; ++i) {
      const auto c = static_cast<Eigen::Index>(i - begin);
      const double lam = lambda(i);
      const double y = obs.targets[i] / std::sqrt(lam);
      sum_log_lambda += std::log(lam);
      sum_y2 += y * y;
      beta += y * at.col(c);
      trace += s2 * kappa(i, dirs[i - begin]) / lam - at.col(c).squaredNorm();
    }
  }
  const std::optional<MatrixXd> lb = cholesky(B);
  if (!lb) return std::unexpected(ModelError::singular("the variational system is singular"));
  const std::optional<MatrixXd> v = lower_solve(*lb, beta);
  std::optional<MatrixXd> mu_m;
  if (v) mu_m = upper_solve(*lb, *v);
  if (!v || !mu_m) return std::unexpected(ModelError::singular("variational back-substitution failed"));
  const VectorXd mu = mu_m->col(0);
  const double log_det_b = 2.0 * lb->diagonal().array().log().sum();
  const double F = -0.5 * (sum_y2 + static_cast<double>(n) * kLn2Pi + sum_log_lambda + log_det_b -
                           v->squaredNorm()) -
                   0.5 * trace;
  const std::optional<MatrixXd> lb_inv = lower_solve(*lb, MatrixXd::Identity(M, M));
  if (!lb_inv) return std::unexpected(ModelError::singular("variational back-substitution failed"));
  const MatrixXd S = product(lb_inv->transpose(), *lb_inv);

  Bound out;
  out.elbo = F;
  out.factors = Factors{L, S, mu, jitter};
  if (!with_gradient) return out;

  std::array<double, 5> g{};
  const ModelError back = ModelError::singular("gradient back-substitution failed");
  for (std::size_t begin = 0; begin < n; begin += kBatch) {
    if (util::interrupt_requested()) return std::unexpected(ModelError::interrupted());
    const std::size_t end = std::min(n, begin + kBatch);
    fill_pairs(begin, end);
    GRALVEN_ASSIGN_OR_RETURN(const MatrixXd at, a_tilde(begin, end));
    const auto b = static_cast<Eigen::Index>(end - begin);
    VectorXd omega(b);
    for (Eigen::Index c = 0; c < b; ++c)
      omega(c) = obs.targets[begin + c] / std::sqrt(lambda(begin + c)) - at.col(c).dot(mu);
    const MatrixXd sat = product(S, at);
    auto G = upper_solve(L, at - sat + mu * omega.transpose());
    if (!G) return std::unexpected(back);
    for (Eigen::Index c = 0; c < b; ++c) G->col(c) /= std::sqrt(lambda(begin + c));
    for (Eigen::Index c = 0; c < b; ++c) {
      const std::size_t i = begin + static_cast<std::size_t>(c);
      const Eigen::Vector3d& e = dirs[c];
      const double lam = lambda(i);
      const double kap = kappa(i, e);
      const bool derivative = i >= obs.values;
      double gk = 0.0;
      std::array<double, 3> gd{};
      for (std::size_t j = 0; j < m; ++j) {
        const Pair& p = pairs[c * m + j];
        const double Gj = (*G)(static_cast<Eigen::Index>(j), c);
        gk += Gj * p.k;
        if (!derivative) {
          for (int d = 0; d < 3; ++d) gd[d] += Gj * (-p.q * p.u[d] * p.u[d]);
        } else if (p.r > kSmallLag) {
          const double ue = p.u.dot(e);
          for (int d = 0; d < 3; ++d)
            gd[d] += Gj * (2.0 * p.q * p.u[d] * e[d] + p.s * ue * p.u[d] * p.u[d] / p.r);
        }
      }
      g[0] += s2 * gk - 0.5 * s2 * kap / lam;
      for (int d = 0; d < 3; ++d) g[1 + d] += s2 * gd[d];
      if (derivative)
        for (int d = 0; d < 3; ++d)
          g[1 + d] += s2 * kap * e[d] * e[d] / (lam * std::max(e.squaredNorm(), kTiny));
      g[4] += 0.5 * (s2 * kap / lam + at.col(c).dot(sat.col(c)) + omega(c) * omega(c) - 1.0 -
                     at.col(c).squaredNorm());
    }
  }
  // dF/dK_uu.
  const MatrixXd inner = MatrixXd::Identity(M, M) - 0.5 * mu * mu.transpose() - 0.5 * S - 0.5 * B;
  auto h1 = upper_solve(L, inner);
  if (!h1) return std::unexpected(back);
  auto h2 = upper_solve(L, h1->transpose());
  if (!h2) return std::unexpected(back);
  const MatrixXd& H = *h2;
  g[0] += s2 * (1.0 + jitter) * H.trace();
  for (std::size_t j = 0; j < m; ++j)
    for (std::size_t l = j + 1; l < m; ++l) {
      const Eigen::Vector3d u = A * (vec(inducing_[j]) - vec(inducing_[l]));
      const double r = u.norm();
      const double q = r > kSmallLag ? -shape.d1(r) / r : -shape.g0;
      const double w = H(j, l) + H(l, j);
      g[0] += w * s2 * shape.rho(r);
      for (int d = 0; d < 3; ++d) g[1 + d] += w * s2 * (-q * u[d] * u[d]);
    }
  out.gradient = g;
  return out;
}

ModelResult<std::pair<VectorXd, MatrixXd>> Fitter::posterior(const Factors& f) const {
  const std::optional<MatrixXd> alpha = upper_solve(f.l, f.mu);
  if (!alpha) return std::unexpected(ModelError::singular("posterior back-substitution failed"));
  const auto m = f.l.rows();
  const std::optional<MatrixXd> x = lower_solve(f.l, MatrixXd::Identity(m, m));
  if (!x) return std::unexpected(ModelError::singular("the inducing covariance is singular"));
  MatrixXd p = x->transpose() * *x - x->transpose() * f.s * *x;
  return std::pair<VectorXd, MatrixXd>{alpha->col(0), std::move(p)};
}

// ---- the optimiser ---------------------------------------------------------------------------

ModelResult<Maximum> Fitter::maximize(const Observations& obs, const Theta& theta0,
                                      std::uint64_t iterations, double tolerance) const {
  constexpr double kLn100 = 4.605170185988092, kLn1000 = 6.907755278982138;
  constexpr double kLn1e4 = 9.210340371976184, kLn10 = 2.302585092994046;
  Theta lo, hi;
  lo[0] = theta0[0] - kLn100;
  hi[0] = theta0[0] + kLn100;
  for (int d = 1; d <= 3; ++d) {
    lo[d] = theta0[d] - kLn1000;
    hi[d] = theta0[d] + kLn1000;
  }
  lo[4] = theta0[4] - kLn1e4;
  hi[4] = theta0[4] + kLn10;
  Theta x;
  for (int d = 0; d < 5; ++d) x[d] = std::clamp(theta0[d], lo[d], hi[d]);
  GRALVEN_ASSIGN_OR_RETURN(const Bound first, elbo_and_gradient(obs, x, true));
  double F = first.elbo;
  Theta g;
  for (int d = 0; d < 5; ++d) g[d] = -first.gradient[d];
  auto dot = [](const Theta& a, const Theta& b) {
    double s = 0.0;
    for (int d = 0; d < 5; ++d) s += a[d] * b[d];
    return s;
  };
  auto norm_inf = [](const Theta& a) {
    double s = 0.0;
    for (double v : a)
      if (std::abs(v) > s) s = std::abs(v);  // NaN is ignored
    return s;
  };
  Maximum out;
  out.theta = x;
  if (iterations == 0) {
    out.status = OptimStatus::MaxIterations;
    out.gradient_norm = norm_inf(g);
    return out;
  }
  std::vector<std::pair<Theta, Theta>> history;
  for (std::uint64_t t = 1;; ++t) {
    if (util::interrupt_requested()) return std::unexpected(ModelError::interrupted());
    if (norm_inf(g) < tolerance) {
      out.status = OptimStatus::Converged;
      out.iterations = t - 1;
      break;
    }
    // Two-loop recursion.
    Theta q = g;
    std::vector<std::pair<double, double>> eta_a(history.size());
    for (std::size_t k = history.size(); k-- > 0;) {
      const auto& [s, y] = history[k];
      const double eta = 1.0 / dot(s, y);
      const double a = eta * dot(s, q);
      for (int d = 0; d < 5; ++d) q[d] -= a * y[d];
      eta_a[k] = {eta, a};
    }
    if (!history.empty()) {
      const auto& [s, y] = history.back();
      const double yy = dot(y, y);
      if (yy > 0.0)
        for (double& v : q) v *= dot(s, y) / yy;
    }
    for (std::size_t k = 0; k < history.size(); ++k) {
      const auto& [s, y] = history[k];
      const double b = eta_a[k].first * dot(y, q);
      for (int d = 0; d < 5; ++d) q[d] += (eta_a[k].second - b) * s[d];
    }
    Theta dir;
    for (int d = 0; d < 5; ++d) dir[d] = -q[d];
    if (!(dot(dir, g) < 0.0)) {
      history.clear();
      for (int d = 0; d < 5; ++d) dir[d] = -g[d];
    }
    const double big = norm_inf(dir);
    if (big > kLn10)
      for (double& v : dir) v *= kLn10 / big;
    double step = 1.0;
    bool accepted = false;
    Theta xt{}, p{}, gt{};
    double Ft = 0.0;
    for (int trial = 0; trial < 24; ++trial, step *= 0.5) {
      for (int d = 0; d < 5; ++d) {
        xt[d] = std::clamp(x[d] + step * dir[d], lo[d], hi[d]);
        p[d] = xt[d] - x[d];
      }
      const double gd = dot(p, g);
      if (!(gd < 0.0)) continue;
      auto r = elbo_and_gradient(obs, xt, true);
      if (!r || !std::isfinite(r->elbo)) continue;
      if (-F + 1e-4 * gd >= -r->elbo) {
        Ft = r->elbo;
        for (int d = 0; d < 5; ++d) gt[d] = -r->gradient[d];
        accepted = true;
        break;
      }
    }
    if (!accepted) {
      out.status = OptimStatus::LineSearchStalled;
      out.iterations = t - 1;
      break;
    }
    Theta y;
    for (int d = 0; d < 5; ++d) y[d] = gt[d] - g[d];
    if (dot(p, y) > 1e-12) {
      history.emplace_back(p, y);
      if (history.size() == 9) history.erase(history.begin());
    }
    const double F_old = F;
    x = xt;
    g = gt;
    F = Ft;
    if (tolerance * (std::abs(F) + 1.0) >= std::abs(F - F_old)) {
      out.status = OptimStatus::Converged;
      out.iterations = t;
      break;
    }
    if (t == iterations) {
      out.status = OptimStatus::MaxIterations;
      out.iterations = t;
      break;
    }
  }
  out.theta = x;
  out.gradient_norm = norm_inf(g);
  return out;
}

// ---- inducing points and subsample -----------------------------------------------------------

std::vector<Vec3> dedup(std::span<const Vec3> points) {
  std::vector<Vec3> out;
  for (const Vec3& p : points) {
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) continue;
    bool near = false;
    for (const Vec3& q : out) {
      bool all = true;
      for (int k = 0; k < 3 && all; ++k)
        all = std::abs(q[k] - p[k]) <= 1e-9 * (std::max(std::abs(q[k]), std::abs(p[k])) + 1.0);
      if (all) {
        near = true;
        break;
      }
    }
    if (!near) out.push_back(p);
  }
  return out;
}

std::vector<Vec3> place_inducing(std::span<const Vec3> points, const AnisoTransform& t0,
                                 std::size_t m, std::uint64_t seed) {
  const std::vector<Vec3> cand = decimate(points, kCandidates);
  const std::size_t n = cand.size();
  if (m >= n) return dedup(cand);
  std::vector<Vec3> y(n);
  for (std::size_t l = 0; l < n; ++l) y[l] = t0.apply(cand[l]);
  auto dist = [](const Vec3& a, const Vec3& b) {
    const double x = a[0] - b[0], yy = a[1] - b[1], z = a[2] - b[2];
    return x * x + yy * yy + z * z;
  };
  random::ChaCha12 rng(seed);
  std::vector<std::size_t> chosen{static_cast<std::size_t>(rng.index(n))};
  std::vector<double> delta(n);
  for (std::size_t l = 0; l < n; ++l) delta[l] = dist(y[l], y[chosen[0]]);
  while (chosen.size() < m) {
    double S = 0.0;
    for (double d : delta) S += d;
    if (!(std::isfinite(S) && S > 0.0)) break;
    const double u = rng.uniform(0.0, S);
    std::size_t pick = n - 1;
    double run = 0.0;
    for (std::size_t l = 0; l < n; ++l) {
      run += delta[l];
      if (run >= u) {
        pick = l;
        break;
      }
    }
    chosen.push_back(pick);
    for (std::size_t l = 0; l < n; ++l) {
      const double d = dist(y[l], y[pick]);
      if (d < delta[l]) delta[l] = d;
    }
  }
  const std::size_t k = chosen.size();
  std::vector<Vec3> cy(k), cw(k);
  for (std::size_t c = 0; c < k; ++c) {
    cy[c] = y[chosen[c]];
    cw[c] = cand[chosen[c]];
  }
  std::vector<std::size_t> owner(n);
  for (int pass = 0; pass < 10; ++pass) {
    for (std::size_t l = 0; l < n; ++l) {
      std::size_t best = 0;
      double bd = dist(y[l], cy[0]);
      for (std::size_t c = 1; c < k; ++c) {
        const double d = dist(y[l], cy[c]);
        if (d < bd) {
          bd = d;
          best = c;
        }
      }
      owner[l] = best;
    }
    std::vector<Vec3> sy(k, Vec3{0, 0, 0}), sw(k, Vec3{0, 0, 0});
    std::vector<std::size_t> count(k, 0);
    for (std::size_t l = 0; l < n; ++l) {
      const std::size_t c = owner[l];
      ++count[c];
      for (int a = 0; a < 3; ++a) {
        sy[c][a] += y[l][a];
        sw[c][a] += cand[l][a];
      }
    }
    bool moved = false;
    for (std::size_t c = 0; c < k; ++c) {
      if (count[c] == 0) continue;
      const double inv = 1.0 / static_cast<double>(count[c]);
      Vec3 ny, nw;
      for (int a = 0; a < 3; ++a) {
        ny[a] = sy[c][a] * inv;
        nw[a] = sw[c][a] * inv;
      }
      if (dist(ny, cy[c]) > 0.0) moved = true;
      cy[c] = ny;
      cw[c] = nw;
    }
    if (!moved) break;
  }
  return dedup(cw);
}

Observations subsample(const Observations& obs, std::size_t budget) {
  if (budget >= obs.values) return obs;
  std::vector<std::size_t> samples, boundaries;
  for (std::size_t i = 0; i < obs.values; ++i) (obs.sample[i] ? samples : boundaries).push_back(i);
  std::size_t k = budget > boundaries.size() ? budget - boundaries.size() : 0;
  k = std::max<std::size_t>(k, 2);
  const std::vector<std::size_t> kept =
      k < samples.size() ? decimate<std::size_t>(samples, k) : samples;
  Observations out;
  auto take = [&](std::size_t i) {
    out.points.push_back(obs.points[i]);
    out.targets.push_back(obs.targets[i]);
    out.noise.push_back(obs.noise[i]);
    out.sample.push_back(obs.sample[i]);
  };
  for (std::size_t i : kept) take(i);
  for (std::size_t i : boundaries) take(i);
  for (std::size_t i = obs.values; i < obs.size(); ++i) take(i);
  out.directions = obs.directions;
  out.values = kept.size() + boundaries.size();
  return out;
}

// ---- the fit ---------------------------------------------------------------------------------

ModelResult<Svgp> Svgp::fit(const ConstraintSet& constraints, const SvgpOptions& o) {
  GRALVEN_TRY(constraints.validate());
  using variogram::ModelKind;
  if (o.model.kind() == ModelKind::Power)
    return std::unexpected(ModelError::parameter(
        "the power model is not a stationary covariance and cannot drive a Gaussian process; pick "
        "a bounded kernel"));
  if (o.inducing < 2) return std::unexpected(ModelError::parameter("need at least 2 inducing points"));
  if (o.boundary_tolerance < 0.0 || o.structural_nugget < 0.0)
    return std::unexpected(ModelError::parameter(
        "boundary tolerance and structural nugget must not be negative"));
  if (!(std::isfinite(o.initial_noise) && o.initial_noise > 0.0))
    return std::unexpected(ModelError::parameter("initial noise must be positive"));
  if (o.lengthscales)
    for (double l : *o.lengthscales)
      if (!(std::isfinite(l) && l > 0.0))
        return std::unexpected(ModelError::parameter("initial lengthscales must be positive"));
  const auto& vals = constraints.values();
  const auto& ders = constraints.derivatives();
  const ModelKind kind = o.model.kind();
  const bool rough = kind == ModelKind::Spherical || kind == ModelKind::Exponential ||
                     kind == ModelKind::PentaSpherical || kind == ModelKind::Circular ||
                     (kind == ModelKind::Matern && !(o.model.param() >= 1.0));
  if (!ders.empty() && rough)
    return std::unexpected(ModelError::parameter(
        "the " + o.model.display() +
        " kernel cannot take structural data: it leaves the origin with a finite slope, so a field "
        "drawn from it is continuous but nowhere differentiable and its gradient does not exist. "
        "Use a Gaussian, cubic or Matérn (ν ≥ 3/2) kernel."));
  GRALVEN_TRY(constraints.check_nonzero());

  // Trend.
  const std::size_t n = vals.size();
  const double dn = static_cast<double>(n);
  double w = 0.0;
  for (const auto& v : vals) w += v.value;
  w /= dn;
  std::array<double, 4> trend{w, 0.0, 0.0, 0.0};
  // Value points on one line or in one plane leave the slope across it free:
  // the normal equations are singular, though rounding may hide their zero
  // pivot, and points within survey noise of it give a slope that fits that
  // noise alone, and a field of millions fifty metres off it. Such points
  // keep the constant trend, as a singular system does.
  std::vector<Vec3> value_points;
  std::vector<double> values;
  for (const auto& v : vals) {
    value_points.push_back(v.point);
    values.push_back(v.value);
  }
  const detail::DriftSpan span = detail::DriftSpan::of(value_points, {});
  // The rows judged once, for the trend and the frame, and only where needed.
  std::optional<std::optional<detail::ThinAxes>> judged;
  const auto thin_axes = [&]() -> const std::optional<detail::ThinAxes>& {
    if (!judged) judged = detail::thin_axes(span, value_points, values);
    return *judged;
  };
  if (n >= 8 && o.degree != 0 && span.rank(detail::kDriftDegenerate) == 3) {
    Vec3 mean{0, 0, 0};
    for (const auto& v : vals)
      for (int a = 0; a < 3; ++a) mean[a] += v.point[a];
    for (double& c : mean) c /= dn;
    Eigen::Matrix4d N = Eigen::Matrix4d::Zero();
    Eigen::Vector4d rhs = Eigen::Vector4d::Zero();
    for (const auto& v : vals) {
      const Eigen::Vector4d x(1.0, v.point[0] - mean[0], v.point[1] - mean[1], v.point[2] - mean[2]);
      N += x * x.transpose();
      rhs += x * v.value;
    }
    Eigen::PartialPivLU<Eigen::Matrix4d> lu(N);
    bool singular = false;
    for (int i = 0; i < 4; ++i)
      if (lu.matrixLU()(i, i) == 0.0) singular = true;
    if (!singular) {
      const Eigen::Vector4d c = lu.solve(rhs);
      // Across an axis the points leave thin (a section, whose holes stray
      // off it by metres, or a hole within noise of its line), a slope that
      // reaches several times the values' range one extent away follows
      // those strays. Beyond its ranges the field is its trend, so the
      // slope fades to none as far as the rows are judged such a set: a
      // judgement that switched it would switch the whole field where
      // rounding moves a measure across its threshold.
      const auto linear = [&](const Vec3& p) {
        return c[0] + c[1] * (p[0] - mean[0]) + c[2] * (p[1] - mean[1]) + c[3] * (p[2] - mean[2]);
      };
      if (c.allFinite()) {
        const double keep = 1.0 - detail::thin_degree(value_points, values, linear, thin_axes);
        if (keep > 0.0) {
          const double bx = keep * c[1], by = keep * c[2], bz = keep * c[3];
          trend = {c[0] - bx * mean[0] - by * mean[1] - bz * mean[2], bx, by, bz};
        }
      }
    }
  }
  auto trend_at = [&](const Vec3& p) {
    return trend[0] + trend[1] * p[0] + trend[2] * p[1] + trend[3] * p[2];
  };
  std::vector<double> resid(n);
  for (std::size_t i = 0; i < n; ++i) resid[i] = vals[i].value - trend_at(vals[i].point);

  // The frame the ranges are learnt along: the rotation's, or without one,
  // that of a section or a single hole (see detail::thin_axes): ranges along
  // world axes would hang on its azimuth, the axis nearest its normal
  // learning how far its holes stray. Its longest spread is the major axis
  // (or the less steep of its two longest, so that its dip stays below 90
  // degrees), and the initial ranges come from the extents along its axes.
  // As far as the rows are judged a section the frame turns from the world's
  // to the section's, and an axis across it starts at the fallback, so that
  // the start changes continuously with the judgement.
  core::Rotation frame{o.azimuth, o.dip, o.rake};
  std::optional<Eigen::Matrix3d> own;  // major, semi-major, minor by column
  std::array<double, 3> across{0.0, 0.0, 0.0};  // how far each own axis lies across the section
  if (o.azimuth == 0.0 && o.dip == 0.0 && o.rake == 0.0) {
    if (const std::optional<detail::ThinAxes>& thin = thin_axes()) {
      const double degree = std::max(thin->degree[0], thin->degree[1]);
      if (degree > 0.0) {
        const Eigen::Matrix3d& axes = thin->axes;  // least spread first
        Eigen::Vector3d major = axes.col(2), semi = axes.col(1);
        if (std::abs(semi.z()) < std::abs(major.z())) std::swap(major, semi);
        const core::Rotation angles = core::angles_from_axes(major, semi);
        const Eigen::Matrix3d section = core::rotation_matrix(angles);
        // The extents are taken along world x, y and z, or the section's own
        // axes, and between them along axes turned alike.
        if (degree >= 1.0) {
          frame = angles;
          own = section.transpose();
        } else {
          const Eigen::Matrix3d R = Eigen::Quaterniond(core::rotation_matrix(frame))
                                        .slerp(degree, Eigen::Quaterniond(section))
                                        .toRotationMatrix();
          frame = core::angles_from_axes(R.row(0).transpose(), R.row(1).transpose());
          own = Eigen::Quaterniond::Identity()
                    .slerp(degree, Eigen::Quaterniond(Eigen::Matrix3d(section.transpose())))
                    .toRotationMatrix();
        }
        for (int c = 0; c < 3; ++c)
          for (int t = 0; t < 2; ++t) {
            const double cosine = own->col(c).dot(axes.col(t));
            across[c] = std::max(across[c], thin->degree[t] * cosine * cosine);
          }
      }
    }
  }
  // Initial ranges from the extents.
  Vec3 lo{INFINITY, INFINITY, INFINITY}, hi{-INFINITY, -INFINITY, -INFINITY};
  auto extend = [&](const Vec3& world) {
    Vec3 p = world;
    if (own) {
      const Eigen::Vector3d q = own->transpose() * vec(world);
      p = {q[0], q[1], q[2]};
    }
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], p[a]);
      hi[a] = std::max(hi[a], p[a]);
    }
  };
  for (const auto& v : vals) extend(v.point);
  for (const auto& d : ders) extend(d.point);
  Vec3 ext;
  for (int a = 0; a < 3; ++a) ext[a] = std::max(hi[a] - lo[a], 0.0);
  std::array<double, 3> l0;
  if (o.lengthscales) {
    l0 = *o.lengthscales;
  } else {
    const double R = std::max(std::cbrt(static_cast<double>(o.inducing)), 1.0);
    const double big = std::max({ext[0], ext[1], ext[2]});
    const double fallback = big > 0.0 ? 2.0 * big / R : 1.0;
    // An axis across a section or a hole, where the extent is the strays
    // of its holes, starts as one the points do not leave at all: a range
    // of its strays would let the optimiser read them as the field's
    // structure, and the fit would hang on the section's azimuth. So does
    // an axis the points leave by less than kThinStart of their largest
    // extent (a whole project drilled over kilometres, a few hundred metres
    // deep): started at a range of that extent, the optimiser stopped in
    // worse fits of real units (up to a tenth more samples on the wrong
    // side, unseen holes as well).
    // Both fade in: an axis starts at the fallback as far as it is thin or
    // across a section, and at its extent's range as far as it is neither.
    for (int a = 0; a < 3; ++a) {
      const double thin = big > 0.0 ? detail::fade_at_most(ext[a] / big, kThinStart) : 1.0;
      const double start = std::max(thin, across[a]);
      l0[a] = start >= 1.0
                  ? fallback
                  : std::exp((1.0 - start) * std::log(2.0 * ext[a] / R) + start * std::log(fallback));
    }
  }
  GRALVEN_ASSIGN_OR_RETURN(
      const AnisoTransform t0,
      AnisoTransform::make({frame.azimuth, frame.dip, frame.rake, l0[0], l0[1], l0[2]}));
  const Eigen::Matrix3d A0 = t0.matrix();
  double rmean = 0.0;
  for (double r : resid) rmean += r;
  rmean /= dn;
  double s0 = 0.0;
  for (double r : resid) s0 += (r - rmean) * (r - rmean);
  s0 /= std::max(dn, 2.0);
  if (!(s0 > 0.0)) s0 = 1.0;

  Observations obs;
  for (std::size_t i = 0; i < n; ++i) {
    obs.points.push_back(vals[i].point);
    obs.targets.push_back(resid[i]);
    double scale = 1.0;
    if (vals[i].boundary)
      scale = std::isnan(o.boundary_tolerance) ? 0.01 : std::max(o.boundary_tolerance, 0.01);
    obs.noise.push_back(scale);
    obs.sample.push_back(!vals[i].boundary);
  }
  obs.values = n;
  const double g0 = variogram::shape_d2(o.model, 0.0, 1.0);
  for (const auto& d : ders) {
    obs.points.push_back(d.point);
    obs.directions.push_back(d.direction);
    const Vec3& e = d.direction;
    obs.targets.push_back(d.value - (trend[1] * e[0] + trend[2] * e[1] + trend[3] * e[2]));
    const double ae2 = (A0 * vec(e)).squaredNorm();
    obs.noise.push_back(std::max(g0 * ae2, kTiny) * (1.0 + o.structural_nugget));
    obs.sample.push_back(false);
  }

  std::vector<Vec3> inducing = place_inducing(obs.points, t0, o.inducing, o.seed);
  if (inducing.size() < 2)
    return std::unexpected(ModelError::insufficient(
        "the constraints collapse onto fewer than two distinct locations"));
  const Theta theta0{std::log(s0), std::log(l0[0]), std::log(l0[1]), std::log(l0[2]),
                     std::log(o.initial_noise * s0)};
  const Fitter fitter(o.model, inducing, frame.azimuth, frame.dip, frame.rake);
  Maximum best;
  std::size_t seen = 0;
  if (o.optimise) {
    const Observations sub = subsample(obs, o.subsample);
    GRALVEN_ASSIGN_OR_RETURN(best, fitter.maximize(sub, theta0, o.iterations, o.tolerance));
    seen = sub.size();
  } else {
    best.theta = theta0;
    best.status = OptimStatus::NotAttempted;
    best.iterations = 0;
    best.gradient_norm = std::numeric_limits<double>::quiet_NaN();
  }
  GRALVEN_ASSIGN_OR_RETURN(const Bound final, fitter.elbo_and_gradient(obs, best.theta, false));
  GRALVEN_ASSIGN_OR_RETURN(auto post, fitter.posterior(final.factors));
  const Theta& th = best.theta;
  GRALVEN_ASSIGN_OR_RETURN(
      AnisoTransform t,
      AnisoTransform::make({frame.azimuth, frame.dip, frame.rake, std::exp(th[1]), std::exp(th[2]),
                            std::exp(th[3])}));
  Svgp out(o.model, std::move(t));
  out.inducing_ = std::move(inducing);
  out.alpha_ = std::move(post.first);
  out.p_ = std::move(post.second);
  out.iterations_ = best.iterations;
  out.elbo_ = final.elbo;
  out.gradient_norm_ = best.gradient_norm;
  out.observations_ = obs.size();
  out.optimisation_observations_ = seen;
  out.signal_ = std::exp(th[0]);
  out.noise_ = std::exp(th[4]);
  out.lengthscales_ = {std::exp(th[1]), std::exp(th[2]), std::exp(th[3])};
  out.jitter_ = final.factors.jitter;
  out.status_ = best.status;
  out.trend_ = trend;
  GRALVEN_ASSIGN_OR_RETURN(out.note_, out.wrong_side_note(constraints));
  return out;
}

VectorXd Svgp::k_star(const Vec3& p) const {
  const Shape shape(model_);
  VectorXd k(static_cast<Eigen::Index>(inducing_.size()));
  const Eigen::Matrix3d& A = transform_.matrix();
  for (std::size_t j = 0; j < inducing_.size(); ++j)
    k(j) = signal_ * shape.rho((A * (vec(inducing_[j]) - vec(p))).norm());
  return k;
}

double Svgp::value(const Vec3& p) const {
  return trend_[0] + trend_[1] * p[0] + trend_[2] * p[1] + trend_[3] * p[2] + k_star(p).dot(alpha_);
}

double Svgp::variance(const Vec3& p) const {
  const VectorXd k = k_star(p);
  return std::max(signal_ - k.dot(p_ * k), 0.0);
}

// ---- samples left on the wrong side ------------------------------------------------------

namespace {

// A sign of the samples loses a material share of them when at least this
// share of its samples (and at least one) falls on the other side of 0. The
// process smooths: where its ranges and noise cannot follow the codes it
// lets whole units go, and the optimiser still converges. Sound fits land
// far below: on smooth surfaces drilled by 4 to 256 vertical holes, coded
// +1/-1 or valued by their signed distance, it lost at most 2% of a code
// (0.9% from 1200 samples up, none with distances). On three real units
// coded +1/-1, whole and thinned, it lost 1.6% to 95% of the samples inside
// (6.6% or more on 8 of the 9 sets), 38% to all of a code on each of 14
// real sections of one of them, none on 28 sections of the other two.
constexpr double kLostShare = 0.05;

// The samples of one sign: how many, how many the field lost, and their
// value when all share one (a code).
struct SignCount {
  std::size_t count = 0, lost = 0;
  double value = 0.0;
  bool coded = true;

  void add(double v, bool kept) {
    if (count == 0) value = v;
    coded = coded && v == value;
    ++count;
    lost += !kept;
  }
  bool material() const {
    return lost > 0 && static_cast<double>(lost) >= kLostShare * static_cast<double>(count);
  }
  // "1960 of the 2132 samples coded 1 (0.92)", without "samples" after
  // the first and without a share when it lost none.
  std::string text(const char* side, bool first) const {
    const double share = static_cast<double>(lost) / static_cast<double>(count);
    return std::to_string(lost) + " of the " + std::to_string(count) +
           (first ? (count == 1 ? " sample " : " samples ") : " ") +
           (coded ? "coded " + util::message_number(value) : std::string("valued ") + side + " 0") +
           (lost > 0 ? " (" + util::message_number(detail::rounded(share, 2)) + ")" : "");
  }
};

}  // namespace

ModelResult<std::string> Svgp::wrong_side_note(const ConstraintSet& constraints) const {
  const auto& vals = constraints.values();
  std::vector<char> kept(vals.size(), 1);
  parallel::for_range(vals.size(), 256, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end && !util::interrupt_requested(); ++i)
      kept[i] = detail::on_its_side(vals[i], value(vals[i].point));
  });
  if (util::interrupt_requested()) return std::unexpected(ModelError::interrupted());
  SignCount above, below;
  // The message names the first five; the others count ("and N more").
  std::vector<std::string> rows;
  for (std::size_t i = 0; i < vals.size(); ++i) {
    const ValueConstraint& r = vals[i];
    if (r.boundary || r.value == 0.0) continue;
    (r.value > 0.0 ? above : below).add(r.value, kept[i] != 0);
    if (!kept[i]) rows.push_back(rows.size() < 5 ? detail::value_row_text(constraints, i) : "");
  }
  if (!above.material() && !below.material()) return std::string();
  std::string sides;
  for (const auto& [count, side] : {std::pair{&above, "above"}, std::pair{&below, "below"}}) {
    if (count->count == 0) continue;
    if (!sides.empty()) sides += " and ";
    sides += count->text(side, sides.empty());
  }
  return "the fitted mean puts " + sides + " on the other side of 0 (" +
         util::list_first_five(rows) +
         "): the process smooths over what its learned ranges and noise do not follow, and the "
         "report's status (\"" + std::string(status_text(status_)) +
         "\") says how its learning stopped, not how the field fits; give engine=\"rbf\": its "
         "default kernel honours every sample, and on real units where gp lost up to all of a code "
         "it kept them all and put a smaller mean share of the two codes of held-out holes on the "
         "wrong side";
}

}  // namespace gralven::modeling
