#include "gralven/modeling/hermite.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "gralven/modeling/dense_internal.h"
#include "gralven/modeling/rbf.h"
#include "gralven/modeling/rbf_internal.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"

namespace gralven::modeling {

namespace {

Eigen::Vector3d vec(const Vec3& p) { return {p[0], p[1], p[2]}; }

// The message of every singular system; the note says why.
constexpr const char* kNotInvertible = "potential-field system not invertible";

// The way on from a system that double precision cannot solve. The model
// takes no ridge, so the ways on are the data and the variogram: kriging
// honours every sample under any variogram whose system it solves.
std::string conditioning_note(const variogram::Variogram& variogram, bool orientations) {
  std::string note = std::string("two rows at one place (a boundary pick repeated or on a sample") +
                     (orientations ? ", a lineation along a plane measured there" : "") +
                     ") leave the system singular: drop one of them; samples close together beside "
                     "others far apart leave it too near singular for double precision under this "
                     "variogram: ";
  // A Gaussian covariance is so flat at the origin that no range short
  // enough to condition it models anything.
  const auto& st = variogram.structures();
  const bool gaussian = std::any_of(st.begin(), st.end(), [](const variogram::Structure& s) {
    return s.model.kind() == variogram::ModelKind::Gaussian;
  });
  note += gaussian ? "a cubic or Matérn structure in place of the Gaussian one, or a shorter "
                     "range, conditions it"
                   : "a shorter range conditions it";
  // Spherical and exponential covariances leave the origin with a slope,
  // which conditions close samples well, but they take no orientations.
  if (!orientations) note += ", as does a spherical or exponential structure";
  return note + ", and the fit still honours every sample";
}

}  // namespace

double cov_d(const variogram::Variogram& v, const Eigen::Matrix3d& a, const Vec3& p, const Vec3& q,
             const Vec3& u) {
  const Eigen::Vector3d h = a * (vec(p) - vec(q));
  const double r = h.norm();
  if (r == 0.0) return 0.0;
  return -v.cov_d1(r) / r * h.dot(a * vec(u));
}

Eigen::Matrix3d cov_hessian(const variogram::Variogram& v, const Eigen::Vector3d& h, double r) {
  if (!(r > 0.0)) return v.cov_d2(0.0) * Eigen::Matrix3d::Identity();
  const Eigen::Vector3d e = h / r;
  const Eigen::Matrix3d ee = e * e.transpose();
  return v.cov_d1(r) / r * (Eigen::Matrix3d::Identity() - ee) + v.cov_d2(r) * ee;
}

ModelResult<HermiteKriging> HermiteKriging::make(const ConstraintSet& constraints,
                                                 const variogram::Variogram& variogram,
                                                 const KrigingOptions& options) {
  GRALVEN_TRY(constraints.validate());
  if (options.boundary_tolerance < 0.0 || options.gradient_nugget < 0.0)
    return std::unexpected(ModelError::parameter(
        "boundary tolerance and gradient nugget must not be negative"));
  const auto& vals = constraints.values();
  const auto& ders = constraints.derivatives();
  const std::size_t n = vals.size(), m = ders.size();
  if (m > 0 && !variogram.is_differentiable()) {
    std::string why;
    const std::vector<variogram::Model> bad = variogram.non_differentiable_models();
    if (bad.empty()) {
      why = "a pure-nugget variogram has no spatial structure to have a gradient";
    } else {
      std::string names;
      for (std::size_t i = 0; i < bad.size(); ++i) names += (i ? ", " : "") + bad[i].display();
      why = "the " + names +
            " structure(s) leave the origin with a finite slope, so a field with this variogram is "
            "continuous but nowhere differentiable and its gradient does not exist";
    }
    return std::unexpected(ModelError::parameter(
        "this variogram cannot take structural data: " + why +
        ". Refit with a Gaussian, cubic or Matérn (ν ≥ 3/2) model, or use the RBF engine's "
        "triharmonic kernel."));
  }
  const bool linear = options.degree != 0;
  const std::size_t k = linear ? 4 : 1;
  if (n + m <= k)
    return std::unexpected(ModelError::insufficient(
        std::string("degree-") + (linear ? "1" : "0") + " drift needs more than " +
        std::to_string(k) + " constraints, got " + std::to_string(n + m)));
  const std::size_t N = n + m + k;
  GRALVEN_TRY(check_dense_memory(
      N, options.memory_budget,
      "kriging solves one dense system; use engine=\"rbf\", which solves large sets in local "
      "systems"));

  HermiteKriging out;
  out.variogram_ = variogram;
  if (variogram.anisotropy()) out.a_ = variogram.anisotropy()->matrix();
  out.linear_ = linear;
  const double total = static_cast<double>(n + m);
  Vec3 c{0, 0, 0};
  for (const auto& v : vals)
    for (int a = 0; a < 3; ++a) c[a] += v.point[a] / total;
  for (const auto& d : ders)
    for (int a = 0; a < 3; ++a) c[a] += d.point[a] / total;
  double s = 0.0;
  for (const auto& v : vals)
    for (int a = 0; a < 3; ++a) s = std::max(s, std::abs(v.point[a] - c[a]));
  for (const auto& d : ders)
    for (int a = 0; a < 3; ++a) s = std::max(s, std::abs(d.point[a] - c[a]));
  out.centre_ = c;
  out.scale_ = s > 0.0 ? s : 1.0;
  const double scale = out.scale_;

  // Points on one line or in one plane leave a linear drift free across
  // them unless orientations leave it: the system is singular, though
  // rounding may hide its zero pivot and yield a field that is arbitrary off
  // the line. Found in the drift's own frame before the system is assembled;
  // a constant drift is named as the way on only once it has fitted.
  if (linear) {
    std::vector<Vec3> points, directions;
    for (const auto& v : vals) {
      Vec3 p;
      for (int a = 0; a < 3; ++a) p[a] = (v.point[a] - c[a]) / scale;
      points.push_back(p);
    }
    for (const auto& d : ders) directions.push_back(d.direction);
    const detail::DriftSpan span = detail::DriftSpan::of(points, directions);
    if (span.rank(detail::kDriftDegenerate) < 3) {
      KrigingOptions constant = options;
      constant.degree = 0;
      const bool constant_fits = make(constraints, variogram, constant).has_value();
      if (util::interrupt_requested()) return std::unexpected(ModelError::interrupted());
      std::string note = detail::drift_note(span.rank(detail::kDriftSlight), m > 0,
                                            constant_fits ? "degree=0" : "");
      return std::unexpected(
          ModelError::singular(kNotInvertible).with_note(std::move(note)));
    }
  }

  const double sill = std::max(variogram.total_sill(), 2.2250738585072014e-308);
  const Eigen::Matrix3d& A = out.a_;
  std::vector<Eigen::Vector3d> au(m);
  for (std::size_t d = 0; d < m; ++d) au[d] = A * vec(ders[d].direction);
  // Column j of the system without its diagonal error variances; the system
  // is symmetric, so it is row j as well. Entries it leaves are 0.
  const auto fill = [&](std::size_t j, auto&& col) {
    if (j < n) {
      const Vec3& pj = vals[j].point;
      for (std::size_t i = 0; i < n; ++i) col(i) = variogram.cov_points(vals[i].point, pj);
      for (std::size_t d = 0; d < m; ++d)
        col(n + d) = cov_d(variogram, A, pj, ders[d].point, ders[d].direction);
      col(n + m) = 1.0;
      if (linear)
        for (int a = 0; a < 3; ++a) col(n + m + 1 + a) = (pj[a] - c[a]) / scale;
    } else if (j < n + m) {
      const std::size_t d = j - n;
      const auto& dj = ders[d];
      for (std::size_t i = 0; i < n; ++i)
        col(i) = cov_d(variogram, A, vals[i].point, dj.point, dj.direction);
      for (std::size_t e = 0; e < m; ++e) {
        const Eigen::Vector3d h = A * (vec(ders[e].point) - vec(dj.point));
        col(n + e) = -au[e].dot(cov_hessian(variogram, h, h.norm()) * au[d]);
      }
      if (linear)
        for (int a = 0; a < 3; ++a) col(n + m + 1 + a) = dj.direction[a] / scale;
    } else {
      const std::size_t t = j - n - m;
      for (std::size_t i = 0; i < n; ++i)
        col(i) = t == 0 ? 1.0 : (vals[i].point[t - 1] - c[t - 1]) / scale;
      for (std::size_t d = 0; d < m; ++d)
        col(n + d) = t == 0 ? 0.0 : ders[d].direction[t - 1] / scale;
    }
  };
  std::vector<double> diagonal(N, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    if (vals[i].boundary) diagonal[i] = options.boundary_tolerance * sill;
  for (std::size_t d = 0; d < m; ++d) diagonal[n + d] = options.gradient_nugget * sill;

  Eigen::MatrixXd K = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(N), static_cast<Eigen::Index>(N));
  Eigen::VectorXd b = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(N));
  // Whole columns per task, so the matrix does not depend on the thread count.
  parallel::for_each(
      N,
      [&](std::size_t j) {
        if (util::interrupt_requested()) return;
        auto col = K.col(static_cast<Eigen::Index>(j));
        fill(j, [&](std::size_t i) -> double& { return col(static_cast<Eigen::Index>(i)); });
      },
      16);
  if (util::interrupt_requested()) return std::unexpected(ModelError::interrupted());
  for (std::size_t i = 0; i < n + m; ++i) K(i, i) += diagonal[i];
  std::vector<double> values(n);
  for (std::size_t i = 0; i < n; ++i) values[i] = b(i) = vals[i].value;
  for (std::size_t d = 0; d < m; ++d) b(n + d) = ders[d].value;
  const auto refuse = [&](ModelError error, std::string miss) {
    return std::unexpected(std::move(error).with_note(miss + conditioning_note(variogram, m > 0)));
  };
  auto solved = detail::lu_solve(K, b, kNotInvertible,
                                 "potential-field solve produced non-finite coefficients");
  if (!solved) {
    if (solved.error().kind() == ModelError::SingularSystem)
      return refuse(std::move(solved).error(), "");
    return std::unexpected(std::move(solved).error());
  }
  const Eigen::VectorXd& x = *solved;
  // A nearly singular system (two boundary picks at one point, a long
  // Gaussian range over close samples) can pass the pivot test yet miss its
  // constraints by whole units.
  GRALVEN_ASSIGN_OR_RETURN(const std::optional<double> miss,
                           detail::solve_miss(
                               [&](std::size_t j, std::vector<double>& col) {
                                 fill(j, [&](std::size_t i) -> double& { return col[i]; });
                                 col[j] += diagonal[j];
                               },
                               x, b, value_scale(values)));
  if (miss)
    return refuse(ModelError::singular(kNotInvertible),
                  detail::miss_text(*miss) + "; ");
  for (const auto& v : vals) out.value_points_.push_back(v.point);
  for (const auto& d : ders) {
    out.derivative_points_.push_back(d.point);
    out.derivative_directions_.push_back(d.direction);
  }
  out.value_weights_.assign(x.data(), x.data() + n);
  out.derivative_weights_.assign(x.data() + n, x.data() + n + m);
  out.drift_.assign(x.data() + n + m, x.data() + N);
  return out;
}

double HermiteKriging::value(const Vec3& p) const {
  double f = 0.0;
  for (std::size_t i = 0; i < value_points_.size(); ++i)
    f += value_weights_[i] * variogram_.cov_points(p, value_points_[i]);
  for (std::size_t d = 0; d < derivative_points_.size(); ++d)
    f += derivative_weights_[d] * cov_d(variogram_, a_, p, derivative_points_[d], derivative_directions_[d]);
  f += drift_[0];
  if (linear_)
    for (int a = 0; a < 3; ++a) f += drift_[1 + a] * (p[a] - centre_[a]) / scale_;
  return f;
}

Vec3 HermiteKriging::gradient(const Vec3& p) const {
  Eigen::Vector3d g = Eigen::Vector3d::Zero();
  const Eigen::Vector3d x = vec(p);
  for (std::size_t i = 0; i < value_points_.size(); ++i) {
    const Eigen::Vector3d h = a_ * (x - vec(value_points_[i]));
    const double r = h.norm();
    if (r == 0.0) continue;
    g += value_weights_[i] * (variogram_.cov_d1(r) / r) * (a_.transpose() * h);
  }
  for (std::size_t d = 0; d < derivative_points_.size(); ++d) {
    const Eigen::Vector3d h = a_ * (x - vec(derivative_points_[d]));
    g -= derivative_weights_[d] *
         (a_.transpose() * (cov_hessian(variogram_, h, h.norm()) * (a_ * vec(derivative_directions_[d]))));
  }
  if (linear_)
    for (int a = 0; a < 3; ++a) g[a] += drift_[1 + a] / scale_;
  return {g[0], g[1], g[2]};
}

}  // namespace gralven::modeling
