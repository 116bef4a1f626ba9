#include "gralven/modeling/section_internal.h"

#include <Eigen/Dense>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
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

// Rows as the holes that carry them: whether each row lies on a chain of
// rows (the samples of one hole), the chain's direction there, and which
// chain. A row lies on a chain when its nearest rows along one line through
// it lie well inside the nearest row off that line: down a hole the samples
// lie metres apart and the next hole tens of metres away, where the lone
// samples of a grid (one midpoint a hole, say) have their nearest rows all
// round them.
struct Chains {
  std::vector<char> on;
  std::vector<Eigen::Vector3f> direction;  // unit, where on
  std::vector<std::uint32_t> chain;        // the chain's smallest row
  std::vector<Eigen::Vector3f> nearest;    // to the nearest other row; zero for none
};

Chains chains_of(const util::kdtree::Tree<>& tree, std::span<const Vec3> points) {
  const std::size_t n = points.size();
  const std::size_t k = std::min<std::size_t>(kChainNeighbours + 1, n);
  const double cone = std::cos(kChainCone * std::numbers::pi / 180.0);
  Chains out;
  out.on.assign(n, 0);
  out.direction.assign(n, Eigen::Vector3f::Zero());
  out.nearest.assign(n, Eigen::Vector3f::Zero());
  // The rows each row is linked to: those along its line, near enough for
  // one hole's samples (irregular intervals put them up to kChainLink
  // nearest distances apart).
  constexpr std::uint32_t kNone = UINT32_MAX;
  std::vector<std::array<std::uint32_t, kChainNeighbours>> links(n);
  for (auto& l : links) l.fill(kNone);
  parallel::for_range(n, 512, [&](std::size_t begin, std::size_t end) {
    // Stopped, the judgement is dropped with the call.
    if (util::interrupt_requested()) return;
    std::vector<std::uint32_t> idx(k);
    std::vector<double> d2(k);
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t found = tree.knnSearch(points[i].data(), k, idx.data(), d2.data());
      const Eigen::Vector3d p(points[i][0], points[i][1], points[i][2]);
      const auto offset = [&](std::size_t j) -> Eigen::Vector3d {
        const Vec3& q = points[idx[j]];
        return Eigen::Vector3d(q[0], q[1], q[2]) - p;
      };
      // The nearest row apart from the row itself (and any at its point).
      std::size_t first = found;
      for (std::size_t j = 0; j < found && first == found; ++j)
        if (d2[j] > 0.0) first = j;
      if (first == found) continue;
      const double nearest = std::sqrt(d2[first]);
      out.nearest[i] = offset(first).cast<float>();
      const Eigen::Vector3d line = offset(first) / nearest;
      // The rows along that line, and the nearest off it.
      Eigen::Matrix3d spread = Eigen::Matrix3d::Zero();
      Eigen::Vector3d sum = Eigen::Vector3d::Zero();
      double count = 0.0, off = INFINITY;
      std::size_t linked = 0;
      for (std::size_t j = first; j < found; ++j) {
        const Eigen::Vector3d d = offset(j);
        const double r = d.norm();
        if (!(r > 0.0)) continue;
        if (std::abs(d.dot(line)) < cone * r) {
          off = std::min(off, r);
          continue;
        }
        sum += d;
        spread += d * d.transpose();
        count += 1.0;
        if (r <= kChainLink * nearest && linked < kChainNeighbours) links[i][linked++] = idx[j];
      }
      if (!(off >= kChainGap * nearest)) continue;
      out.on[i] = 1;
      // The chain's direction: the principal axis of the rows along it, the
      // row itself included.
      count += 1.0;
      spread -= sum * sum.transpose() / count;
      const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(spread);
      const Eigen::Vector3d axis = eigen.eigenvectors().col(2);
      out.direction[i] = (axis.allFinite() && axis.norm() > 0.0 ? axis.normalized() : line).cast<float>();
    }
  });
  // The chains: rows joined through the links of rows on a chain.
  std::vector<std::uint32_t> parent(n);
  for (std::size_t i = 0; i < n; ++i) parent[i] = static_cast<std::uint32_t>(i);
  const auto root = [&](std::uint32_t a) {
    while (parent[a] != a) a = parent[a] = parent[parent[a]];
    return a;
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (!out.on[i]) continue;
    for (const std::uint32_t j : links[i]) {
      if (j == kNone) continue;
      const std::uint32_t a = root(static_cast<std::uint32_t>(i)), b = root(j);
      if (a != b) parent[std::max(a, b)] = std::min(a, b);
    }
  }
  out.chain.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.chain[i] = root(static_cast<std::uint32_t>(i));
  return out;
}

// For a few rows of each chain, spread along it, the offset to the nearest
// row of another chain that does not lie along its own (a chain broken by a
// gap in the sampling continues along it); none when there is no such row
// among the kChainSearch rows of other chains nearest it. Real holes sampled
// at irregular intervals break into many chains, whose rows along the hole
// come before the next hole's: the search widens until it passes them.
std::vector<std::optional<Eigen::Vector3d>> neighbouring_chains(const Chains& chains,
                                                                std::span<const Vec3> points) {
  const std::size_t n = points.size();
  std::vector<std::vector<std::uint32_t>> members;
  {
    std::vector<std::uint32_t> slot(n, UINT32_MAX);
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t& s = slot[chains.chain[i]];
      if (s == UINT32_MAX) {
        s = static_cast<std::uint32_t>(members.size());
        members.emplace_back();
      }
      members[s].push_back(static_cast<std::uint32_t>(i));
    }
  }
  std::vector<std::uint32_t> reps;
  for (const auto& m : members) {
    const std::size_t take = std::min<std::size_t>(m.size(), kChainReps);
    for (std::size_t r = 0; r < take; ++r) reps.push_back(m[r * m.size() / take]);
  }
  std::vector<Vec3> at(reps.size());
  for (std::size_t r = 0; r < reps.size(); ++r) at[r] = points[reps[r]];
  const util::kdtree::Cloud<> cloud{at};
  util::kdtree::Tree<> tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(16));
  tree.buildIndex();
  const double cone = std::cos(kChainCone * std::numbers::pi / 180.0);
  const std::size_t widest = std::min(kChainSearch, reps.size());
  std::vector<std::optional<Eigen::Vector3d>> out(reps.size());
  parallel::for_range(reps.size(), 64, [&](std::size_t begin, std::size_t end) {
    if (util::interrupt_requested()) return;
    std::vector<std::uint32_t> idx;
    std::vector<double> d2;
    for (std::size_t r = begin; r < end; ++r) {
      const std::uint32_t i = reps[r];
      // The nearest rows first, then four times as many, past those along
      // the row's own hole.
      for (std::size_t k = std::min(kChainReps + kChainNeighbours, widest), seen = 0;; k *= 4) {
        k = std::min(k, widest);
        idx.resize(k);
        d2.resize(k);
        const std::size_t found = tree.knnSearch(at[r].data(), k, idx.data(), d2.data());
        for (std::size_t j = seen; j < found && !out[r]; ++j) {
          const std::uint32_t other = reps[idx[j]];
          if (chains.chain[other] == chains.chain[i]) continue;
          const Eigen::Vector3d d(points[other][0] - points[i][0],
                                  points[other][1] - points[i][1],
                                  points[other][2] - points[i][2]);
          const double length = d.norm();
          if (!(length > 0.0)) continue;
          if (chains.on[i] && std::abs(d.dot(chains.direction[i].cast<double>())) >= cone * length)
            continue;
          out[r] = d;
        }
        if (out[r] || found < k || k == widest) break;
        seen = found;
      }
    }
  });
  return out;
}

// The rows' spread along unit vector `e` about the mean of `principal`.
double spread_along(std::span<const Vec3> points, const DriftSpan::Principal& principal,
                    const Eigen::Vector3d& e) {
  double least = INFINITY, most = -INFINITY;
  for (const Vec3& p : points) {
    const double w = e.dot(Eigen::Vector3d(p[0] - principal.mean[0], p[1] - principal.mean[1],
                                           p[2] - principal.mean[2]));
    least = std::min(least, w);
    most = std::max(most, w);
  }
  return most - least;
}

double median(std::vector<double> list) {
  if (list.empty()) return INFINITY;
  std::nth_element(list.begin(), list.begin() + list.size() / 2, list.end());
  return list[list.size() / 2];
}

// Whether the points' offsets across the plane normal to axis column `axis`
// of `principal` explain their values: the share of what the plane's own
// coordinates leave of the values (a linear fit on them) that those offsets
// explain, and whether chance could give it.
bool offsets_explain(std::span<const Vec3> points, std::span<const double> values,
                     const DriftSpan::Principal& principal, int axis) {
  const std::size_t n = points.size();
  if (n <= 4) return false;
  // Coordinates along the principal axes, each scaled by its spread, so the
  // fits below are well conditioned however thin the plane.
  std::vector<Eigen::Vector3d> q(n);
  Eigen::Vector3d scale = Eigen::Vector3d::Zero();
  for (std::size_t i = 0; i < n; ++i) {
    const Eigen::Vector3d d(points[i][0] - principal.mean[0], points[i][1] - principal.mean[1],
                            points[i][2] - principal.mean[2]);
    q[i] = principal.axes.transpose() * d;
    scale = scale.cwiseMax(q[i].cwiseAbs());
  }
  for (int a = 0; a < 3; ++a)
    if (!(scale[a] > 0.0)) return false;
  // The values and the offsets across, each less its linear fit on the
  // in-plane coordinates.
  const int u = axis == 0 ? 1 : 0, v = axis == 2 ? 1 : 2;
  Eigen::Matrix3d normal = Eigen::Matrix3d::Zero();
  Eigen::Vector3d with_values = Eigen::Vector3d::Zero(), with_offsets = Eigen::Vector3d::Zero();
  for (std::size_t i = 0; i < n; ++i) {
    const Eigen::Vector3d x(1.0, q[i][u] / scale[u], q[i][v] / scale[v]);
    normal += x * x.transpose();
    with_values += x * values[i];
    with_offsets += x * (q[i][axis] / scale[axis]);
  }
  const Eigen::FullPivLU<Eigen::Matrix3d> lu(normal);
  if (!lu.isInvertible()) return false;
  const Eigen::Vector3d b = lu.solve(with_values), c = lu.solve(with_offsets);
  double vv = 0.0, ww = 0.0, vw = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const Eigen::Vector3d x(1.0, q[i][u] / scale[u], q[i][v] / scale[v]);
    const double dv = values[i] - x.dot(b), dw = q[i][axis] / scale[axis] - x.dot(c);
    vv += dv * dv;
    ww += dw * dw;
    vw += dv * dw;
  }
  if (!(vv > 0.0) || !(ww > 0.0)) return false;
  const double share = vw * vw / (vv * ww);
  const double chance = share / std::max(1.0 - share, 1e-300) * static_cast<double>(n - 4);
  return share >= kOffsetsExplain && chance >= kOffsetsChance;
}

// The longest side of the points' box; 0 for none.
double box_extent(std::span<const Vec3> points) {
  if (points.empty()) return 0.0;
  Vec3 lo = points[0], hi = points[0];
  for (const Vec3& p : points)
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], p[a]);
      hi[a] = std::max(hi[a], p[a]);
    }
  return std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
}

}  // namespace

std::optional<ThinAxes> thin_axes(const DriftSpan& span, std::span<const Vec3> points,
                                  std::span<const double> values) {
  const std::size_t n = points.size();
  if (n < 2 || values.size() != n) return std::nullopt;
  if (!(box_extent(points) > 0.0)) return std::nullopt;
  ThinAxes out;
  out.principal = span.principal();
  const DriftSpan::Principal& principal = out.principal;
  const util::kdtree::Cloud<> cloud{points};
  util::kdtree::Tree<> tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(16));
  tree.buildIndex();
  const Chains chains = chains_of(tree, points);
  if (util::interrupt_requested()) return std::nullopt;
  std::size_t on = 0;
  for (char c : chains.on) on += c != 0;
  // Rows that mostly lie on no chain (one midpoint a hole, a grid of points)
  // leave a plane by where the holes met the unit. Lone rows nearer one
  // plane than to each other are judged as a section's are.
  const bool lone = !(static_cast<double>(on) >= kChainShare * static_cast<double>(n));
  std::vector<std::optional<Eigen::Vector3d>> beside;
  if (!lone) {
    beside = neighbouring_chains(chains, points);
    if (util::interrupt_requested()) return std::nullopt;
  }
  const double within = std::sin(kSectionAngle * std::numbers::pi / 180.0);
  // The two least spread axes, each on its own: a line is thin across both,
  // and holes that cross the least spread one (a row of groups of short
  // holes, say) can still run within the plane normal to the next.
  for (int a = 0; a < 2; ++a) {
    const Eigen::Vector3d e = principal.axes.col(a);
    // Orientations that follow the axis resolve the drift across it.
    if (!(principal.directions[a] <= kDriftDirections)) continue;
    // The spacing of the rows (lone) or holes (chains) along the plane.
    std::vector<double> apart;
    if (lone) {
      apart.reserve(n);
      for (const Eigen::Vector3f& f : chains.nearest) {
        const Eigen::Vector3d d = f.cast<double>();
        if (d.squaredNorm() > 0.0) apart.push_back((d - e * e.dot(d)).norm());
      }
    } else {
      // The holes run within the plane normal to the axis: most chain rows
      // point within kSectionAngle of it. Holes drilled through a flat unit
      // cross its plane at their dip.
      std::size_t along = 0;
      for (std::size_t i = 0; i < n; ++i)
        along += chains.on[i] && std::abs(chains.direction[i].cast<double>().dot(e)) <= within;
      if (!(static_cast<double>(along) >= kChainShare * static_cast<double>(on))) continue;
      apart.reserve(beside.size());
      for (const auto& d : beside) apart.push_back(d ? (*d - e * e.dot(*d)).norm() : INFINITY);
    }
    const double spacing = median(std::move(apart));
    // The rows leave the plane by less than the holes lie apart in it: the
    // spread across is the holes' own curves, not rows of holes side by side
    // across it (groups of holes drilled over a volume) or further sections.
    if (!(spread_along(points, principal, e) <= (lone ? 1.0 : kSectionRows) * spacing)) continue;
    // Offsets across that explain the values are what the data say: the
    // midpoints of a flat unit drilled along rows of holes chain along the
    // rows as a hole's samples do.
    if (offsets_explain(points, values, principal, a)) continue;
    out.thin.push_back(a);
  }
  if (out.thin.empty()) return std::nullopt;
  out.lone = lone;
  return out;
}

std::optional<ThinDrift> thin_drift(const DriftSpan& span, std::span<const Vec3> points,
                                    std::span<const double> values,
                                    const std::function<double(const Vec3&)>& value) {
  constexpr std::size_t kProbes = 64;  // value rows probed from, evenly spread
  if (points.empty() || values.size() != points.size()) return std::nullopt;
  const double extent = box_extent(points);
  if (!(extent > 0.0)) return std::nullopt;
  const DriftSpan::Principal principal = span.principal();
  const auto [least, most] = std::minmax_element(values.begin(), values.end());
  const double middle = *least + (*most - *least) / 2.0;
  double half = (*most - *least) / 2.0;
  if (!(half > 0.0)) half = std::max(std::abs(*least), std::abs(*most));
  if (!(half > 0.0)) half = 1.0;
  // The field one extent across each of the two least spread axes, the only
  // ones a section can lie across. Probed before the rows are judged: a
  // field that stays tame across both is kept whatever the rows are, and
  // spares judging them.
  const std::size_t n = points.size(), probes = std::min(n, kProbes);
  std::array<double, 2> reach{0.0, 0.0};
  for (int a = 0; a < 2; ++a) {
    const Eigen::Vector3d e = principal.axes.col(a);
    for (std::size_t k = 0; k < probes; ++k) {
      const Vec3& p = points[k * n / probes];
      for (double side : {-extent, extent}) {
        const double f = value({p[0] + side * e[0], p[1] + side * e[1], p[2] + side * e[2]});
        // NaN counts as beyond any bound.
        reach[a] = std::max(reach[a], std::isnan(f) ? INFINITY : std::abs(f - middle) / half);
      }
    }
  }
  if (!(std::max(reach[0], reach[1]) > kDriftReach)) return std::nullopt;
  const std::optional<ThinAxes> axes = thin_axes(span, points, values);
  if (!axes) return std::nullopt;
  ThinDrift out;
  out.rank = 3 - static_cast<int>(axes->thin.size());
  out.lone = axes->lone;
  for (int a : axes->thin) out.reach = std::max(out.reach, reach[a]);
  if (!(out.reach > kDriftReach)) return std::nullopt;
  // The distance off the line or plane, across every thin axis at once.
  for (const Vec3& p : points) {
    const Eigen::Vector3d d(p[0] - principal.mean[0], p[1] - principal.mean[1],
                            p[2] - principal.mean[2]);
    double across = 0.0;
    for (int a : axes->thin) {
      const double w = principal.axes.col(a).dot(d);
      across += w * w;
    }
    out.off = std::max(out.off, std::sqrt(across) / extent);
  }
  return out;
}

std::optional<ThinDrift> thin_drift(const Frame& frame, const ConstraintSet& constraints,
                                    const std::function<double(const Vec3&)>& value) {
  const DriftSpan span = DriftSpan::of(frame.values, mapped_directions(frame, constraints));
  const Eigen::Matrix3d unmap = unmapping(frame);
  std::vector<double> values;
  for (const ValueConstraint& v : constraints.values()) values.push_back(v.value);
  return thin_drift(span, frame.values, values,
                    [&](const Vec3& y) { return value(world_point(frame, unmap, y)); });
}

ModelError section_refusal(const ThinDrift& thin, bool orientations, std::string_view way) {
  const std::string off = util::scientific_number(thin.off, 1);
  std::string what, note;
  if (thin.lone) {
    what = "a linear drift across the samples is set by their small offsets from one " +
           std::string(thin.rank <= 1 ? "line" : "plane") + ", which do not explain their values";
    note = "the samples leave it by at most " + off + " of their extent";
  } else if (thin.rank <= 1) {
    what = "a linear drift across a hole is set by its curve";
    note = "the samples run along one hole, or one line of holes, and leave a straight line by at "
           "most " + off + " of their extent";
  } else {
    what = "a linear drift across a drill section is set by its holes' curves";
    note = "the holes run within one plane and leave it by at most " + off + " of their extent";
  }
  if (orientations) note += ", the orientations too";
  note += ", and as far across it as that extent the field fitted to them reaches " +
          util::message_number(rounded(thin.reach, 2)) + " times the values' half-range; add " +
          (thin.lone ? "samples off it" : thin.rank <= 1 ? "holes beside it" : "holes off it");
  if (!way.empty()) note += ", or fit a constant drift with " + std::string(way);
  return ModelError::insufficient(std::move(what)).with_note(std::move(note));
}

}  // namespace gralven::modeling::detail
