#include "gralven/modeling/section_internal.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gralven/util/interrupt.h"
#include "gralven/util/kdtree.h"
#include "gralven/util/parallel.h"
#include "gralven/util/text.h"

namespace gralven::modeling::detail {

namespace {

// Whether the rows at `points` cross the plane through them normal to the
// unit vector `e`: a share kDriftCrossed of them has one of its
// kDriftNeighbours nearest rows farther across the plane than along it.
// Holes drilled down a slab cross it at their dip; holes drilled down a
// section stray off it along their length and do not.
bool crossed(const util::kdtree::Tree<>& tree, std::span<const Vec3> points,
             const Eigen::Vector3d& e) {
  const std::size_t n = points.size();
  if (n < 2) return false;
  const std::size_t k = std::min<std::size_t>(kDriftNeighbours + 1, n);
  std::vector<char> steep(n, 0);
  parallel::for_range(n, 1024, [&](std::size_t begin, std::size_t end) {
    // Stopped, the judgement is dropped with the call.
    if (util::interrupt_requested()) return;
    std::vector<std::uint32_t> idx(k);
    std::vector<double> d2(k);
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t found = tree.knnSearch(points[i].data(), k, idx.data(), d2.data());
      for (std::size_t j = 0; j < found && !steep[i]; ++j) {
        const Vec3& q = points[idx[j]];
        const Eigen::Vector3d d(q[0] - points[i][0], q[1] - points[i][1], q[2] - points[i][2]);
        const double across = std::abs(e.dot(d));
        steep[i] = across > 0.0 && across > (d - e * e.dot(d)).norm();
      }
    }
  });
  std::size_t count = 0;
  for (char c : steep) count += c != 0;
  return static_cast<double>(count) >= kDriftCrossed * static_cast<double>(n);
}

}  // namespace

std::optional<ThinAxes> thin_axes(const DriftSpan& span, std::span<const Vec3> points) {
  if (points.empty()) return std::nullopt;
  Vec3 lo = points[0], hi = points[0];
  for (const Vec3& p : points)
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], p[a]);
      hi[a] = std::max(hi[a], p[a]);
    }
  ThinAxes out;
  out.extent = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
  if (!(out.extent > 0.0)) return std::nullopt;
  // The thin axes: those the points leave by at most kDriftSection of their
  // extent and the directions hardly follow.
  out.principal = span.principal();
  const DriftSpan::Principal& principal = out.principal;
  const util::kdtree::Cloud<> cloud{points};
  std::optional<util::kdtree::Tree<>> tree;  // built for the first thin axis
  for (int a = 0; a < 3; ++a) {
    const Eigen::Vector3d e = principal.axes.col(a);
    double off = 0.0;
    for (const Vec3& p : points) {
      const Eigen::Vector3d d(p[0] - principal.mean[0], p[1] - principal.mean[1],
                              p[2] - principal.mean[2]);
      off = std::max(off, std::abs(e.dot(d)) / out.extent);
    }
    if (!(off <= kDriftSection) ||
        !(principal.directions[a] <= kDriftSection * kDriftSection))
      continue;
    if (!tree) {
      tree.emplace(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(16));
      tree->buildIndex();
    }
    if (crossed(*tree, points, e)) continue;
    out.thin.push_back(a);
  }
  if (out.thin.empty() || out.thin.size() == 3) return std::nullopt;
  return out;
}

std::optional<ThinDrift> thin_drift(const DriftSpan& span, std::span<const Vec3> points,
                                    std::span<const double> values,
                                    const std::function<double(const Vec3&)>& value) {
  constexpr std::size_t kProbes = 64;  // value rows probed from, evenly spread
  if (points.empty() || values.size() != points.size()) return std::nullopt;
  const std::optional<ThinAxes> axes = thin_axes(span, points);
  if (!axes) return std::nullopt;
  const double extent = axes->extent;
  const DriftSpan::Principal& principal = axes->principal;
  std::vector<Eigen::Vector3d> thin;
  for (int a : axes->thin) thin.push_back(principal.axes.col(a));
  ThinDrift out;
  out.rank = 3 - static_cast<int>(thin.size());
  // The distance off the line or plane, across every thin axis at once.
  for (const Vec3& p : points) {
    const Eigen::Vector3d d(p[0] - principal.mean[0], p[1] - principal.mean[1],
                            p[2] - principal.mean[2]);
    double across = 0.0;
    for (const Eigen::Vector3d& e : thin) across += e.dot(d) * e.dot(d);
    out.off = std::max(out.off, std::sqrt(across) / extent);
  }
  const auto [least, most] = std::minmax_element(values.begin(), values.end());
  const double middle = *least + (*most - *least) / 2.0;
  double half = (*most - *least) / 2.0;
  if (!(half > 0.0)) half = std::max(std::abs(*least), std::abs(*most));
  if (!(half > 0.0)) half = 1.0;
  const std::size_t n = points.size(), probes = std::min(n, kProbes);
  for (const Eigen::Vector3d& e : thin) {
    for (std::size_t k = 0; k < probes; ++k) {
      const Vec3& p = points[k * n / probes];
      for (double side : {-extent, extent}) {
        const double f = value({p[0] + side * e[0], p[1] + side * e[1], p[2] + side * e[2]});
        // NaN counts as beyond any bound.
        const double reach = std::isnan(f) ? INFINITY : std::abs(f - middle) / half;
        out.reach = std::max(out.reach, reach);
      }
    }
  }
  if (!(out.reach > kDriftReach)) return std::nullopt;
  return out;
}

std::optional<ThinDrift> thin_drift(const Frame& frame, const ConstraintSet& constraints,
                                    const std::function<double(const Vec3&)>& value) {
  const DriftSpan span = DriftSpan::of(frame.values, mapped_directions(frame, constraints));
  // Normalised points back in world coordinates.
  const Eigen::Matrix3d to_world =
      frame.transform ? Eigen::Matrix3d(frame.transform->matrix().inverse())
                      : Eigen::Matrix3d::Identity();
  std::vector<double> values;
  for (const ValueConstraint& v : constraints.values()) values.push_back(v.value);
  return thin_drift(span, frame.values, values, [&](const Vec3& y) {
    const Eigen::Vector3d q = to_world * Eigen::Vector3d(y[0] * frame.scale + frame.centre[0],
                                                         y[1] * frame.scale + frame.centre[1],
                                                         y[2] * frame.scale + frame.centre[2]);
    return value({q[0], q[1], q[2]});
  });
}

std::string thin_note(const ThinDrift& thin, bool orientations, std::string_view constant_drift) {
  const char* shape = thin.rank <= 1 ? "one line" : "one plane";
  std::string note = std::string("a linear drift is not determined: the points lie off ") + shape +
                     " by at most " + util::scientific_number(thin.off, 1) + " of their extent";
  if (orientations) note += " and the orientations do not leave it";
  note += ", and as far across it as that extent the field fitted to them reaches " +
          util::message_number(rounded(thin.reach, 2)) + " times the values' half-range";
  note += "; add samples off it";
  if (!constant_drift.empty())
    note += ", or fit a constant drift with " + std::string(constant_drift);
  return note;
}

}  // namespace gralven::modeling::detail
