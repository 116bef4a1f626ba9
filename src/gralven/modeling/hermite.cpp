#include "gralven/modeling/hermite.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gralven/modeling/dense_internal.h"
#include "gralven/modeling/rbf.h"
#include "gralven/modeling/rbf_internal.h"
#include "gralven/modeling/section_internal.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"
#include "gralven/util/text.h"

namespace gralven::modeling {

namespace {

Eigen::Vector3d vec(const Vec3& p) { return {p[0], p[1], p[2]}; }

// The message of every singular system; the note says why.
constexpr const char* kNotInvertible = "potential-field system not invertible";

// Every value and derivative point of the rows.
std::pair<std::vector<Vec3>, std::vector<Vec3>> points_of(const ConstraintSet& constraints) {
  std::pair<std::vector<Vec3>, std::vector<Vec3>> out;
  for (const auto& v : constraints.values()) out.first.push_back(v.point);
  for (const auto& d : constraints.derivatives()) out.second.push_back(d.point);
  return out;
}

// The value points of the rows and the span of a linear drift over them,
// in the drift's own frame: normalised by `centre` and `scale`.
struct DriftRows {
  std::vector<Vec3> points;
  Vec3 centre;
  double scale;
  detail::DriftSpan span;
};

DriftRows drift_rows(const ConstraintSet& constraints) {
  auto [values, derivatives] = points_of(constraints);
  const auto [centre, scale] = normalization(values, derivatives);
  for (Vec3& p : values)
    for (int a = 0; a < 3; ++a) p[a] = (p[a] - centre[a]) / scale;
  std::vector<Vec3> directions;
  for (const auto& d : constraints.derivatives()) directions.push_back(d.direction);
  detail::DriftSpan span = detail::DriftSpan::of(values, directions);
  return {std::move(values), centre, scale, std::move(span)};
}

detail::DriftSpan drift_span(const ConstraintSet& constraints) {
  return drift_rows(constraints).span;
}

// The judgement of a fitted field across the axes the rows leave thin.
std::optional<detail::ThinDrift> thin_drift(const ConstraintSet& constraints,
                                            const HermiteKriging& field) {
  const DriftRows rows = drift_rows(constraints);
  std::vector<double> values;
  for (const ValueConstraint& v : constraints.values()) values.push_back(v.value);
  return detail::thin_drift(rows.span, rows.points, values, [&](const Vec3& y) {
    return field.value({y[0] * rows.scale + rows.centre[0], y[1] * rows.scale + rows.centre[1],
                        y[2] * rows.scale + rows.centre[2]});
  });
}

// The variogram with each structure changed by `change`; none when the
// result is not a variogram.
template <class Change>
std::optional<variogram::Variogram> changed(const variogram::Variogram& v, Change&& change) {
  std::vector<variogram::Structure> structures(v.structures().begin(), v.structures().end());
  for (variogram::Structure& s : structures) change(s);
  auto out = variogram::Variogram::make(v.nugget(), std::move(structures), v.anisotropy());
  if (!out) return std::nullopt;
  return std::move(*out);
}

// "2", "2 and 5", "2, 5 and 9".
std::string listed(const std::vector<double>& numbers) {
  std::string out;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    if (i > 0) out += i + 1 == numbers.size() ? " and " : ", ";
    out += util::message_number(numbers[i]);
  }
  return out;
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

ModelResult<HermiteKriging> HermiteKriging::fit_as_asked(const ConstraintSet& constraints,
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
  GRALVEN_TRY(constraints.check_nonzero());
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
  {
    const auto [values, derivatives] = points_of(constraints);
    const auto [centre, scale] = normalization(values, derivatives);
    out.centre_ = centre;
    out.scale_ = scale;
  }
  const Vec3 c = out.centre_;
  const double scale = out.scale_;

  // Points on one line or in one plane leave a linear drift free across
  // them unless orientations leave it: the system is singular, though
  // rounding may hide its zero pivot and yield a field that is arbitrary off
  // the line. Found before the system is assembled.
  if (linear && drift_span(constraints).rank(detail::kDriftDegenerate) < 3)
    return std::unexpected(ModelError::singular(kNotInvertible));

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
  GRALVEN_ASSIGN_OR_RETURN(
      const Eigen::VectorXd x,
      detail::lu_solve(K, b, kNotInvertible,
                       "potential-field solve produced non-finite coefficients"));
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
    return std::unexpected(
        ModelError::singular(kNotInvertible).with_note(detail::miss_text(*miss)));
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

namespace {

// The note of a system too near singular for double precision under
// `variogram`, rows at one point aside: how close the closest rows lie
// beside how long the ranges reach, and the first of these ways on that
// `fits` finds to fit soundly: a cubic in place of a Gaussian structure,
// which is so flat at the origin that no range short enough to condition
// it models anything between holes; without orientations, which they
// cannot take, spherical structures, whose slope at the origin conditions
// close samples whatever the range; and the longest of shorter ranges, down
// to the samples' usual spacing, below which a range models nothing.
template <class Fits>
ModelResult<std::string> conditioning_note(const ConstraintSet& constraints,
                                           const variogram::Variogram& variogram, Fits&& fits) {
  const auto [values, derivatives] = points_of(constraints);
  std::vector<double> nearest = detail::nearest_distances(values);
  std::vector<double> ranges;
  for (const variogram::Structure& s : variogram.structures()) ranges.push_back(s.range);
  const double longest = ranges.empty() ? 0.0 : *std::max_element(ranges.begin(), ranges.end());
  std::string note = "the system is too near singular for double precision under this variogram";
  if (!nearest.empty() && longest > 0.0) {
    const double closest = *std::min_element(nearest.begin(), nearest.end());
    note = "samples and boundary points as close as " +
           util::message_number(detail::rounded(closest, 2)) +
           " leave the system too near singular for double precision under ranges as long as " +
           util::message_number(longest);
  }
  const auto way = [&](const std::string& text) {
    return note + ": give " + text + ", which keeps every sample on its side";
  };
  const auto& st = variogram.structures();
  if (std::any_of(st.begin(), st.end(), [](const variogram::Structure& s) {
        return s.model.kind() == variogram::ModelKind::Gaussian;
      })) {
    const auto cubic = changed(variogram, [](variogram::Structure& s) {
      if (s.model.kind() == variogram::ModelKind::Gaussian) s.model = variogram::ModelKind::Cubic;
    });
    GRALVEN_ASSIGN_OR_RETURN(const bool fitted, fits(cubic));
    if (fitted) return way("cubic structures of the same ranges in place of the Gaussian ones");
  }
  if (constraints.derivatives().empty() && !st.empty()) {
    const auto spherical = changed(
        variogram, [](variogram::Structure& s) { s.model = variogram::ModelKind::Spherical; });
    GRALVEN_ASSIGN_OR_RETURN(const bool fitted, fits(spherical));
    if (fitted) return way("spherical structures of the same ranges");
  }
  double spacing = 0.0;
  if (!nearest.empty()) {
    std::nth_element(nearest.begin(), nearest.begin() + nearest.size() / 2, nearest.end());
    spacing = nearest[nearest.size() / 2];
  }
  for (double factor : {2.0, 5.0, 10.0, 20.0, 50.0, 100.0}) {
    if (!(longest / factor >= spacing)) break;
    const auto shorter = changed(variogram, [&](variogram::Structure& s) { s.range /= factor; });
    GRALVEN_ASSIGN_OR_RETURN(const bool fitted, fits(shorter));
    if (!fitted) continue;
    std::vector<double> scaled;
    for (double r : ranges) scaled.push_back(r / factor);
    return way("ranges divided by " + util::message_number(factor) + " (" + listed(scaled) +
               " in place of " + listed(ranges) + ")");
  }
  return note;
}

}  // namespace

ModelResult<HermiteKriging> HermiteKriging::make(const ConstraintSet& constraints,
                                                 const variogram::Variogram& variogram,
                                                 const KrigingOptions& options) {
  ModelResult<HermiteKriging> fitted = fit_as_asked(constraints, variogram, options);
  // A linear drift set across a section or a hole by the holes' curves is
  // refused: the field beside the rows follows them.
  std::optional<detail::ThinDrift> thin;
  if (fitted && options.degree != 0) thin = thin_drift(constraints, *fitted);
  // Too few samples for a linear drift, which a constant one, needing two,
  // may fit.
  const bool too_few =
      !fitted && options.degree != 0 && detail::too_few_for_linear(fitted.error(), constraints);
  if (!thin && !too_few && (fitted || fitted.error().kind() != ModelError::SingularSystem))
    return fitted;
  // A refusal says what made the system fail, of the causes present, and a
  // way on only once it has been tried.
  ModelError error = thin ? detail::section_refusal(*thin, false, {}) : std::move(fitted).error();
  const auto refuse = [&](const std::string& note) {
    std::string all = error.note().empty() ? note : error.note() + "; " + note;
    return std::unexpected(std::move(error).with_note(std::move(all)));
  };
  // A way on fits, keeps every sample on its side and, since kriging through
  // close samples under a smooth covariance can swing wildly off them (a
  // constant drift along a line of samples, say), stays near the values'
  // range beside them. Tried, it serves, or says why it does not.
  const auto trial = [&](const variogram::Variogram& v,
                         const KrigingOptions& o) -> ModelResult<std::optional<std::string>> {
    const ModelResult<HermiteKriging> field = fit_as_asked(constraints, v, o);
    if (util::interrupt_requested()) return std::unexpected(ModelError::interrupted());
    if (!field) return std::optional<std::string>("fails (" + field.error().message() + ")");
    std::size_t wrong = 0;
    for (const ValueConstraint& row : constraints.values())
      wrong += !detail::on_its_side(row, field->value(row.point));
    if (wrong > 0)
      return std::optional<std::string>("leaves " + std::to_string(wrong) + " sample" +
                                        (wrong == 1 ? "" : "s") + " on the wrong side");
    if (o.degree != 0 && thin_drift(constraints, *field))
      return std::optional<std::string>("sets its drift across by the holes' curves too");
    const bool kept = detail::tame(constraints, [&](const Vec3& p) { return field->value(p); });
    if (util::interrupt_requested()) return std::unexpected(ModelError::interrupted());
    if (!kept)
      return std::optional<std::string>("swings beyond " + util::message_number(detail::kTame) +
                                        " times the values' half-range between them");
    return std::optional<std::string>();
  };
  const auto sound = [&](const variogram::Variogram& v,
                         const KrigingOptions& o) -> ModelResult<bool> {
    GRALVEN_ASSIGN_OR_RETURN(const std::optional<std::string> why, trial(v, o));
    return !why;
  };
  const bool orientations = !constraints.derivatives().empty();
  if (options.degree != 0) {
    const detail::DriftSpan span = drift_span(constraints);
    if (thin || too_few || span.rank(detail::kDriftDegenerate) < 3) {
      KrigingOptions constant = options;
      constant.degree = 0;
      // The constant drift, then with structures that condition close
      // samples: a smooth covariance (cubic, Gaussian) carries a constant
      // drift through samples centimetres apart to swings of tens to
      // hundreds of the codes' half-range between them (88 of 197 section
      // refusals of real lines of holes under a cubic one of 300 m), where
      // a spherical one of the same ranges, whose slope at the origin keeps
      // neighbours apart, stayed within the codes on all of them.
      // Orientations need a smooth one.
      std::string way, tried;
      GRALVEN_ASSIGN_OR_RETURN(const std::optional<std::string> same, trial(variogram, constant));
      if (!same) {
        way = "degree=0";
      } else {
        tried = "degree=0 was tried and " + *same;
        const auto& st = variogram.structures();
        const bool spherical = std::all_of(st.begin(), st.end(), [](const variogram::Structure& s) {
          return s.model.kind() == variogram::ModelKind::Spherical;
        });
        if (orientations && !spherical)
          tried += "; spherical structures, whose slope at the origin would condition its samples, take no "
                   "orientations";
        if (!orientations && !st.empty() && !spherical) {
          const auto rough = changed(
              variogram, [](variogram::Structure& s) { s.model = variogram::ModelKind::Spherical; });
          if (rough) {
            GRALVEN_ASSIGN_OR_RETURN(const std::optional<std::string> other, trial(*rough, constant));
            if (!other)
              way = "degree=0 and spherical structures of the same ranges";
            else
              tried += "; with spherical structures of the same ranges it " + *other;
          }
        }
      }
      if (thin) {
        ModelError refused = detail::section_refusal(*thin, orientations, way);
        if (way.empty()) {
          std::string note = refused.note() + "; " + tried;
          refused = std::move(refused).with_note(std::move(note));
        }
        return std::unexpected(std::move(refused));
      }
      if (too_few) return refuse(way.empty() ? tried : "add samples, or fit a constant drift with " + way);
      const std::string note = detail::drift_note(span.rank(detail::kDriftSlight), orientations, way);
      return refuse(way.empty() ? note + "; " + tried : note);
    }
  }
  // Rows at one point: no variogram solves them.
  if (auto coincident = detail::check_coincident(
          constraints, false, options.boundary_tolerance > 0.0, options.gradient_nugget > 0.0);
      !coincident)
    return refuse(coincident.error().note());
  GRALVEN_ASSIGN_OR_RETURN(
      const std::string note,
      conditioning_note(constraints, variogram,
                        [&](const std::optional<variogram::Variogram>& v) -> ModelResult<bool> {
                          if (!v) return false;
                          return sound(*v, options);
                        }));
  return refuse(note);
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
