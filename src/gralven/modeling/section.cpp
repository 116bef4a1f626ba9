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
#include <utility>
#include <vector>

#include "gralven/util/interrupt.h"
#include "gralven/util/kdtree.h"
#include "gralven/util/parallel.h"
#include "gralven/util/text.h"

namespace gralven::modeling::detail {

namespace {

constexpr std::uint32_t kNone = UINT32_MAX;

Eigen::Vector3d between(const Vec3& from, const Vec3& to) {
  return {to[0] - from[0], to[1] - from[1], to[2] - from[2]};
}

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

// Sets joined by their smallest member, whatever the order of the joins.
struct Forest {
  std::vector<std::uint32_t> parent;
  explicit Forest(std::size_t n) : parent(n) {
    for (std::size_t i = 0; i < n; ++i) parent[i] = static_cast<std::uint32_t>(i);
  }
  std::uint32_t root(std::uint32_t a) {
    while (parent[a] != a) a = parent[a] = parent[parent[a]];
    return a;
  }
  void join(std::uint32_t a, std::uint32_t b) {
    a = root(a);
    b = root(b);
    if (a != b) parent[std::max(a, b)] = std::min(a, b);
  }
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
  std::vector<std::array<std::uint32_t, kChainNeighbours>> links(n);
  for (auto& l : links) l.fill(kNone);
  parallel::for_range(n, 512, [&](std::size_t begin, std::size_t end) {
    // Stopped, the judgement is dropped with the call.
    if (util::interrupt_requested()) return;
    std::vector<std::uint32_t> idx(k);
    std::vector<double> d2(k);
    for (std::size_t i = begin; i < end; ++i) {
      const std::size_t found = tree.knnSearch(points[i].data(), k, idx.data(), d2.data());
      const auto offset = [&](std::size_t j) { return between(points[i], points[idx[j]]); };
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
  // The chains: rows joined through the links of rows on a chain, where the
  // linked row runs the same way. Near the collar of a fan of holes the
  // rows of one hole lie along another's line; their directions part.
  Forest forest(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!out.on[i]) continue;
    for (const std::uint32_t j : links[i])
      if (j != kNone && (!out.on[j] || std::abs(out.direction[i].dot(out.direction[j])) >= kHoleTurn))
        forest.join(static_cast<std::uint32_t>(i), j);
  }
  out.chain.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.chain[i] = forest.root(static_cast<std::uint32_t>(i));
  return out;
}

// Members of each set of `of` (indexed by each row's set), in row order,
// the sets in the order of their smallest row.
std::vector<std::vector<std::uint32_t>> members_of(std::span<const std::uint32_t> of) {
  std::vector<std::uint32_t> slot(of.size(), kNone);
  std::vector<std::vector<std::uint32_t>> members;
  for (std::size_t i = 0; i < of.size(); ++i) {
    std::uint32_t& s = slot[of[i]];
    if (s == kNone) {
      s = static_cast<std::uint32_t>(members.size());
      members.emplace_back();
    }
    members[s].push_back(static_cast<std::uint32_t>(i));
  }
  return members;
}

// Up to `count` members, spread evenly over them.
void spread_over(const std::vector<std::uint32_t>& members, std::size_t count,
                 std::vector<std::uint32_t>& out) {
  const std::size_t take = std::min(members.size(), count);
  for (std::size_t r = 0; r < take; ++r) out.push_back(members[r * members.size() / take]);
}

// The nearest row of `tree` to `p` that `accept(rank in the tree's points)`
// takes, nearer than `within`, the smaller rank among rows as near; kNone
// for none. The tree prunes by the nearest taken so far, so rows it
// refuses cost no more than a search past them.
template <class Accept>
std::uint32_t nearest_where(const util::kdtree::Tree<>& tree, const Vec3& p, Accept&& accept,
                            double within = INFINITY) {
  struct Nearest {
    Accept& accept;
    double best;
    std::uint32_t index = kNone;
    std::size_t size() const { return index == kNone ? 0 : 1; }
    bool full() const { return true; }
    double worstDist() const { return best; }
    bool addPoint(double dist, std::uint32_t i) {
      if ((dist < best || (dist == best && i < index)) && accept(i)) {
        best = dist;
        index = i;
      }
      return true;
    }
  } nearest{accept, within * within};
  tree.findNeighbors(nearest, p.data(), nanoflann::SearchParams());
  return nearest.index;
}

// The rows grouped into holes, and holes into pads. A hole's chains
// continue one another along its line (the stretches of a hole sampled only
// where it was assayed); a row on no chain belongs to the hole of the
// nearest chain it lies nearer than kChainGap times its own spacing (a
// contact between samples); and rows near the ends of two holes that lie
// that near one another tie the holes into one pad (holes drilled from one
// pad, whose rows near their collars lie nearer other holes' than their
// own).
struct Holes {
  std::vector<std::uint32_t> of;                 // the hole of each row, from 0
  std::vector<std::vector<std::uint32_t>> rows;  // of each hole, in row order
  std::vector<std::uint32_t> pad;                // the pad of each hole, from 0
  std::vector<char> chained;                     // whether a hole holds rows on chains
  std::size_t pads = 0;
  std::size_t drilled = 0;  // pads of holes on chains
};

Holes holes_of(const Chains& chains, const util::kdtree::Tree<>& tree, std::span<const Vec3> points) {
  const std::size_t n = points.size();
  const double cone = std::cos(kChainCone * std::numbers::pi / 180.0);
  // Joins are found in parallel, kept by row, and made in row order.
  std::vector<std::vector<std::uint32_t>> joins(n), touches(n), lone_touches(n);
  // Rows on no chain touching chains, nearest first, and touching other rows
  // on none.
  const std::size_t k = std::min<std::size_t>(kChainNeighbours + 1, n);
  parallel::for_range(n, 512, [&](std::size_t begin, std::size_t end) {
    if (util::interrupt_requested()) return;
    std::vector<std::uint32_t> idx(k);
    std::vector<double> d2(k);
    for (std::size_t i = begin; i < end; ++i) {
      if (chains.on[i]) continue;
      const double nearest = chains.nearest[i].cast<double>().norm();
      if (!(nearest > 0.0)) continue;
      const double touch = kChainGap * nearest;
      const std::size_t found = tree.knnSearch(points[i].data(), k, idx.data(), d2.data());
      for (std::size_t f = 0; f < found && d2[f] < touch * touch; ++f) {
        const std::uint32_t j = idx[f];
        if (chains.on[j])
          touches[i].push_back(j);
        else if (j != i)
          lone_touches[i].push_back(j);
      }
    }
  });
  if (util::interrupt_requested()) return {};
  // Stretches of one hole: from each end of each chain, outwards along its
  // line, rows of other chains within kHoleTube of it, found before
  // kHoleGap times the distance of the nearest row off it, or with none
  // nearer, kHoleGap times the chain's own length.
  const std::vector<std::vector<std::uint32_t>> chain_rows = members_of(chains.chain);
  struct End {
    std::uint32_t row;
    Eigen::Vector3d out;  // unit, away from the chain
    double length;        // the chain's, along its line
  };
  std::vector<End> ends;
  for (const auto& m : chain_rows) {
    const auto first = std::find_if(m.begin(), m.end(), [&](std::uint32_t i) { return chains.on[i] != 0; });
    if (first == m.end()) continue;
    const Eigen::Vector3d d = chains.direction[*first].cast<double>();
    std::uint32_t low = *first, high = *first;
    double least = 0.0, most = 0.0;
    for (const std::uint32_t i : m) {
      const double t = d.dot(between(points[*first], points[i]));
      if (t < least) least = t, low = i;
      if (t > most) most = t, high = i;
    }
    ends.push_back({low, -d, most - least});
    ends.push_back({high, d, most - least});
  }
  // A piece continuing another faces it with an end of its own: the ends
  // alone are searched.
  std::vector<Vec3> at(ends.size());
  for (std::size_t r = 0; r < ends.size(); ++r) at[r] = points[ends[r].row];
  const util::kdtree::Cloud<> cloud{at};
  util::kdtree::Tree<> end_tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(16));
  end_tree.buildIndex();
  std::vector<std::uint32_t> continued(ends.size(), kNone);
  parallel::for_range(ends.size(), 64, [&](std::size_t begin, std::size_t end) {
    if (util::interrupt_requested()) return;
    for (std::size_t k = begin; k < end; ++k) {
      const End& from = ends[k];
      const std::uint32_t i = from.row;
      const double slack = 0.5 * chains.nearest[i].cast<double>().norm();
      const auto other = [&](std::uint32_t j) { return chains.chain[j] != chains.chain[i] && chains.on[j]; };
      // The nearest row off its line (another hole) bounds the search.
      const std::uint32_t off = nearest_where(end_tree, points[i], [&](std::uint32_t q) {
        const std::uint32_t j = ends[q].row;
        if (!other(j)) return false;
        const Eigen::Vector3d d = between(points[i], points[j]);
        const double length = d.norm();
        return length > 0.0 && std::abs(d.dot(from.out)) < cone * length;
      });
      const double reach = kHoleGap * from.length;
      const double beside = off == kNone ? INFINITY : between(points[i], points[ends[off].row]).norm();
      const double bound = beside <= reach ? kHoleGap * beside : reach;
      // The nearest piece along its line continues the chain, and the next
      // continues that.
      const std::uint32_t along_line = nearest_where(
          end_tree, points[i],
          [&](std::uint32_t q) {
            const std::uint32_t j = ends[q].row;
            if (!other(j)) return false;
            const Eigen::Vector3d d = between(points[i], points[j]);
            const double along = d.dot(from.out);
            const double across = std::sqrt(std::max(d.squaredNorm() - along * along, 0.0));
            return along > 0.0 && across <= kHoleTube * along + slack &&
                   std::abs(from.out.dot(chains.direction[j].cast<double>())) >= kHoleTurn;
          },
          std::nextafter(bound, INFINITY));
      if (along_line != kNone) continued[k] = chains.chain[ends[along_line].row];
    }
  });
  if (util::interrupt_requested()) return {};
  for (std::size_t k = 0; k < ends.size(); ++k)
    if (continued[k] != kNone) joins[ends[k].row].push_back(continued[k]);
  // Rows alone in their chain (rows on no chain that no chain takes in
  // along its line) join the hole of the nearest chain they touch; those
  // that touch none are holes of their own, and those that touch one
  // another one hole (a short hole sampled too sparsely to chain).
  std::vector<char> single(n, 0);
  for (const auto& m : chain_rows) single[m.front()] = m.size() == 1;
  Forest forest(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (const std::uint32_t c : joins[i]) forest.join(chains.chain[i], c);
    if (single[i] && !touches[i].empty())
      forest.join(static_cast<std::uint32_t>(i), chains.chain[touches[i].front()]);
  }
  for (std::size_t i = 0; i < n; ++i)
    if (single[i] && touches[i].empty())
      for (const std::uint32_t j : lone_touches[i])
        if (single[j] && touches[j].empty()) forest.join(static_cast<std::uint32_t>(i), j);
  std::vector<std::uint32_t> root(n);
  for (std::size_t i = 0; i < n; ++i) root[i] = forest.root(chains.chain[i]);
  Holes out;
  out.rows = members_of(root);
  out.of.assign(n, 0);
  for (std::size_t h = 0; h < out.rows.size(); ++h)
    for (const std::uint32_t i : out.rows[h]) out.of[i] = static_cast<std::uint32_t>(h);
  // Holes drilled from one pad touch at their ends: a row near an end of
  // one hole (within kChainLink times its spacing, along the hole's line)
  // touching a row near an end of another. Holes that cross or pass near
  // one another along their length are holes apart.
  std::vector<Eigen::Vector3d> down(out.rows.size());
  std::vector<std::pair<double, double>> span(out.rows.size());
  for (std::size_t h = 0; h < out.rows.size(); ++h) {
    const auto& rows = out.rows[h];
    Eigen::Matrix3d own = Eigen::Matrix3d::Zero();
    Eigen::Vector3d c = Eigen::Vector3d::Zero();
    for (const std::uint32_t i : rows) c += between(points[rows[0]], points[i]);
    c /= static_cast<double>(rows.size());
    for (const std::uint32_t i : rows) {
      const Eigen::Vector3d d = between(points[rows[0]], points[i]) - c;
      own += d * d.transpose();
    }
    down[h] = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(own).eigenvectors().col(2);
    double least = INFINITY, most = -INFINITY;
    for (const std::uint32_t i : rows) {
      const double t = down[h].dot(between(points[rows[0]], points[i]));
      least = std::min(least, t);
      most = std::max(most, t);
    }
    span[h] = {least, most};
  }
  const auto near_end = [&](std::uint32_t row, double reach) {
    const std::uint32_t h = out.of[row];
    const double t = down[h].dot(between(points[out.rows[h][0]], points[row]));
    return std::min(t - span[h].first, span[h].second - t) <= reach;
  };
  Forest pads(out.rows.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (touches[i].empty() && lone_touches[i].empty()) continue;
    const double reach = kChainLink * chains.nearest[i].cast<double>().norm();
    if (!near_end(static_cast<std::uint32_t>(i), reach)) continue;
    for (const std::uint32_t j : touches[i])
      if (near_end(j, reach)) pads.join(out.of[i], out.of[j]);
    for (const std::uint32_t j : lone_touches[i])
      if (near_end(j, reach)) pads.join(out.of[i], out.of[j]);
  }
  std::vector<std::uint32_t> pad_root(out.rows.size());
  for (std::size_t h = 0; h < out.rows.size(); ++h) pad_root[h] = pads.root(static_cast<std::uint32_t>(h));
  const std::vector<std::vector<std::uint32_t>> pad_holes = members_of(pad_root);
  out.pads = pad_holes.size();
  out.pad.assign(out.rows.size(), 0);
  for (std::size_t p = 0; p < pad_holes.size(); ++p)
    for (const std::uint32_t h : pad_holes[p]) out.pad[h] = static_cast<std::uint32_t>(p);
  out.chained.assign(out.rows.size(), 0);
  for (std::size_t i = 0; i < n; ++i) out.chained[out.of[i]] |= chains.on[i];
  std::vector<char> drilled(out.pads, 0);
  for (std::size_t h = 0; h < out.rows.size(); ++h) drilled[out.pad[h]] |= out.chained[h];
  out.drilled = static_cast<std::size_t>(std::count(drilled.begin(), drilled.end(), 1));
  return out;
}

// For a few rows of each hole, spread along it, the offset to the nearest
// of the few rows of another pad (failing one, of another hole: a fan, or
// pads whose holes run towards one another) that does not lie along its
// own line; none where there is none. Every hole counts alike, however
// finely it was sampled, and the holes of one pad, however near their
// collars, lie as far from the next holes as the pads do.
std::vector<std::optional<Eigen::Vector3d>> neighbouring_holes(const Chains& chains, const Holes& holes,
                                                               std::span<const Vec3> points) {
  std::vector<std::uint32_t> reps;
  for (const auto& m : holes.rows) spread_over(m, kChainReps, reps);
  std::vector<Vec3> at(reps.size());
  for (std::size_t r = 0; r < reps.size(); ++r) at[r] = points[reps[r]];
  const util::kdtree::Cloud<> cloud{at};
  util::kdtree::Tree<> tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(16));
  tree.buildIndex();
  const double cone = std::cos(kChainCone * std::numbers::pi / 180.0);
  std::vector<std::optional<Eigen::Vector3d>> out(reps.size());
  parallel::for_range(reps.size(), 64, [&](std::size_t begin, std::size_t end) {
    if (util::interrupt_requested()) return;
    for (std::size_t r = begin; r < end; ++r) {
      const std::uint32_t i = reps[r];
      const auto off_line = [&](std::uint32_t other) {
        const Eigen::Vector3d d = between(points[i], points[other]);
        const double length = d.norm();
        return length > 0.0 &&
               !(chains.on[i] && std::abs(d.dot(chains.direction[i].cast<double>())) >= cone * length);
      };
      // The nearest row of another pad, or failing one off its line (a pad
      // whose holes run towards another's, or a single pad), of another hole.
      std::uint32_t found = nearest_where(tree, points[i], [&](std::uint32_t q) {
        const std::uint32_t other = reps[q];
        return holes.pad[holes.of[other]] != holes.pad[holes.of[i]] && off_line(other);
      });
      if (found == kNone)
        found = nearest_where(tree, points[i], [&](std::uint32_t q) {
          const std::uint32_t other = reps[q];
          return holes.of[other] != holes.of[i] && off_line(other);
        });
      if (found != kNone) out[r] = between(points[i], points[reps[found]]);
    }
  });
  return out;
}

// The plane the holes hold: the principal axes, least spread first, of each
// hole's line (its centre, and its spread along its own direction), every
// hole counting once. A hole's curve, its spread off its line, counts a
// kCurves part, enough to order axes its line leaves free (across a single
// hole, say) as the curve does.
constexpr double kCurves = 1e-3;

struct Lines {
  std::vector<Eigen::Vector3d> centres;     // from the origin given
  std::vector<Eigen::Vector3d> directions;  // unit, or zero for a hole of one row
};

Eigen::Matrix3d plane_of(const Holes& holes, std::span<const Vec3> points, const Vec3& origin,
                         Lines& lines_out) {
  const std::size_t count = holes.rows.size();
  std::vector<Eigen::Vector3d>& directions = lines_out.directions;
  std::vector<Eigen::Vector3d>& centres = lines_out.centres;
  directions.assign(count, Eigen::Vector3d::Zero());
  centres.assign(count, Eigen::Vector3d::Zero());
  Eigen::Matrix3d lines = Eigen::Matrix3d::Zero();
  Eigen::Vector3d middle = Eigen::Vector3d::Zero();
  for (std::size_t h = 0; h < count; ++h) {
    const auto& rows = holes.rows[h];
    const double m = static_cast<double>(rows.size());
    Eigen::Vector3d c = Eigen::Vector3d::Zero();
    for (const std::uint32_t i : rows) c += between(origin, points[i]);
    c /= m;
    Eigen::Matrix3d own = Eigen::Matrix3d::Zero();
    for (const std::uint32_t i : rows) {
      const Eigen::Vector3d d = between(origin, points[i]) - c;
      own += d * d.transpose();
    }
    own /= m;
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(own);
    const Eigen::Vector3d along = eigen.eigenvectors().col(2);
    if (rows.size() > 1 && along.allFinite()) directions[h] = along;
    const Eigen::Matrix3d line = eigen.eigenvalues()[2] * along * along.transpose();
    lines += line + kCurves * (own - line);
    centres[h] = c;
    middle += c;
  }
  middle /= static_cast<double>(count);
  Eigen::Matrix3d spread = lines;
  for (const Eigen::Vector3d& c : centres) spread += (c - middle) * (c - middle).transpose();
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(spread);
  if (eigen.info() != Eigen::Success || !eigen.eigenvectors().allFinite())
    return Eigen::Matrix3d::Identity();
  return eigen.eigenvectors();
}

// Three pads of holes drilled (rows on chains) at the corners of a
// triangle: how far the third lies off the plane of the two farthest apart
// (along their common direction), over its distance, along that plane and
// across the holes, from the nearer of them; 0 for other sets.
double triangle_of(const Holes& holes, const Lines& lines) {
  if (holes.drilled != 3) return 0.0;
  std::vector<Eigen::Vector3d> centre(holes.pads, Eigen::Vector3d::Zero());
  std::vector<double> count(holes.pads, 0.0);
  Eigen::Vector3d down = Eigen::Vector3d::Zero();
  for (std::size_t h = 0; h < holes.rows.size(); ++h) {
    if (!holes.chained[h]) continue;
    centre[holes.pad[h]] += lines.centres[h];
    count[holes.pad[h]] += 1.0;
    const Eigen::Vector3d& d = lines.directions[h];
    down += d.dot(down) < 0.0 ? -d : d;
  }
  std::vector<Eigen::Vector3d> corner;
  for (std::size_t p = 0; p < holes.pads; ++p)
    if (count[p] > 0.0) corner.push_back(centre[p] / count[p]);
  if (corner.size() != 3 || !(down.norm() > 0.0)) return 0.0;
  down.normalize();
  // Holes drilled alike, so that the corners lie across them: fans of holes
  // in other directions have no corners of their own.
  const double cone = std::cos(kChainCone * std::numbers::pi / 180.0);
  for (std::size_t h = 0; h < holes.rows.size(); ++h)
    if (holes.chained[h] && !(std::abs(lines.directions[h].dot(down)) >= cone)) return 0.0;
  // Offsets across the holes' direction.
  for (Eigen::Vector3d& c : corner) c -= down * down.dot(c);
  std::array<double, 3> side{(corner[1] - corner[0]).norm(), (corner[2] - corner[1]).norm(),
                             (corner[0] - corner[2]).norm()};
  const int longest = static_cast<int>(std::max_element(side.begin(), side.end()) - side.begin());
  const Eigen::Vector3d& a = corner[longest];
  const Eigen::Vector3d& b = corner[(longest + 1) % 3];
  const Eigen::Vector3d& c = corner[(longest + 2) % 3];
  if (!(side[longest] > 0.0)) return 0.0;
  const Eigen::Vector3d base = (b - a) / side[longest];
  const Eigen::Vector3d off = (c - a) - base * base.dot(c - a);
  const double along = std::min(std::abs(base.dot(c - a)), std::abs(base.dot(c - b)));
  return off.norm() / along;
}

double median(std::vector<double> list) {
  if (list.empty()) return INFINITY;
  std::nth_element(list.begin(), list.begin() + list.size() / 2, list.end());
  return list[list.size() / 2];
}

// The fading judgement (see kFadeRatio) steps smoothly: 1 where a measure
// lies below its threshold by the band, 0 above it by the band, 1/2 at it.
// A ratio at most `threshold`, fading over a factor of `band` either side;
// NaN counts as far beyond.
double at_most(double x, double threshold, double band) {
  if (std::isnan(x)) return 0.0;
  if (!(x > 0.0)) return 1.0;
  return smooth_step(0.5 - std::log(x / threshold) / (2.0 * std::log(band)));
}
double at_least(double x, double threshold, double band) {
  return std::isnan(x) ? 0.0 : 1.0 - at_most(x, threshold, band);
}
// A share at least `threshold`, fading over kFadeShare either side.
double share_at_least(double x, double threshold) {
  if (std::isnan(x)) return 0.0;
  return smooth_step(0.5 + (x - threshold) / (2.0 * kFadeShare));
}

// What the offsets across axis column `axis` of `axes` carry of the values:
// the share of what the plane's own coordinates leave of the values (a
// linear fit on them) that those offsets explain, its F statistic, and the
// F statistic chance passes once in a thousand fits of as many rows.
struct Carried {
  double share = 0.0, chance = 0.0, bound = INFINITY;
  bool explains() const { return share >= kOffsetsExplain && chance >= bound; }
  double degree() const {
    return share_at_least(share, kOffsetsExplain) * at_least(chance, bound, kFadeRatio);
  }
};

// The F statistic of one term that noise passes once in a thousand fits
// with `freedom` degrees of freedom left: kOffsetsChance among many rows,
// and far more among few (a handful of lone samples, whose plane tilts
// towards whatever their values follow).
double chance_bound(std::size_t freedom) {
  // F(1, d) at 0.999, by d; between them by 1/d.
  constexpr std::array<std::pair<double, double>, 12> kTable{{{1, 405284.0}, {2, 998.5}, {3, 167.0},
                                                            {4, 74.14}, {5, 47.18}, {6, 35.51},
                                                            {8, 25.41}, {10, 21.04}, {15, 16.59},
                                                            {20, 14.82}, {40, 12.61}, {120, 11.38}}};
  const double d = static_cast<double>(freedom);
  if (!(d >= 1.0)) return INFINITY;
  if (d >= kTable.back().first) {
    const double t = kTable.back().first / d;  // 1 at the last entry, 0 at infinity
    return kOffsetsChance + t * (kTable.back().second - kOffsetsChance);
  }
  for (std::size_t k = 1; k < kTable.size(); ++k)
    if (d <= kTable[k].first) {
      const auto [d0, f0] = kTable[k - 1];
      const auto [d1, f1] = kTable[k];
      const double t = (1.0 / d0 - 1.0 / d) / (1.0 / d0 - 1.0 / d1);
      return f0 + t * (f1 - f0);
    }
  return kOffsetsChance;
}

Carried carried(std::span<const Vec3> points, std::span<const double> values, const Vec3& mean,
                const Eigen::Matrix3d& axes, int axis) {
  const std::size_t n = points.size();
  if (n <= 4) return {};
  // Coordinates along the axes, each scaled by its spread, so the fits below
  // are well conditioned however thin the plane.
  std::vector<Eigen::Vector3d> q(n);
  Eigen::Vector3d scale = Eigen::Vector3d::Zero();
  for (std::size_t i = 0; i < n; ++i) {
    q[i] = axes.transpose() * between(mean, points[i]);
    scale = scale.cwiseMax(q[i].cwiseAbs());
  }
  for (int a = 0; a < 3; ++a)
    if (!(scale[a] > 0.0)) return {};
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
  if (!lu.isInvertible()) return {};
  const Eigen::Vector3d b = lu.solve(with_values), c = lu.solve(with_offsets);
  double vv = 0.0, ww = 0.0, vw = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const Eigen::Vector3d x(1.0, q[i][u] / scale[u], q[i][v] / scale[v]);
    const double dv = values[i] - x.dot(b), dw = q[i][axis] / scale[axis] - x.dot(c);
    vv += dv * dv;
    ww += dw * dw;
    vw += dv * dw;
  }
  if (!(vv > 0.0) || !(ww > 0.0)) return {};
  Carried out;
  out.share = vw * vw / (vv * ww);
  out.chance = out.share / std::max(1.0 - out.share, 1e-300) * static_cast<double>(n - 4);
  out.bound = chance_bound(n - 4);
  return out;
}

// The rows' spread along unit vector `e`.
double spread_along(std::span<const Vec3> points, const Vec3& mean, const Eigen::Vector3d& e) {
  double least = INFINITY, most = -INFINITY;
  for (const Vec3& p : points) {
    const double w = e.dot(between(mean, p));
    least = std::min(least, w);
    most = std::max(most, w);
  }
  return most - least;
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

Vec3 mean_of(std::span<const Vec3> points) {
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  for (const Vec3& p : points) sum += between(points[0], p);
  sum /= static_cast<double>(points.size());
  return {points[0][0] + sum[0], points[0][1] + sum[1], points[0][2] + sum[2]};
}

// The middle of the values and their half-range (1 when they are all equal
// and 0, their size when equal otherwise).
std::pair<double, double> middle_and_half(std::span<const double> values) {
  const auto [least, most] = std::minmax_element(values.begin(), values.end());
  const double middle = *least + (*most - *least) / 2.0;
  double half = (*most - *least) / 2.0;
  if (!(half > 0.0)) half = std::max(std::abs(*least), std::abs(*most));
  if (!(half > 0.0)) half = 1.0;
  return {middle, half};
}

constexpr std::size_t kProbes = 64;  // value rows probed from, evenly spread

// |field - middle| one extent across the rows along `e`, in half-ranges,
// from kProbes of them; NaN counts as beyond any bound.
double reach_along(std::span<const Vec3> points, std::span<const double> values, double extent,
                   const Eigen::Vector3d& e, const std::function<double(const Vec3&)>& value) {
  const auto [middle, half] = middle_and_half(values);
  const std::size_t n = points.size(), probes = std::min(n, kProbes);
  double reach = 0.0;
  for (std::size_t k = 0; k < probes; ++k) {
    const Vec3& p = points[k * n / probes];
    for (double side : {-extent, extent}) {
      const double f = value({p[0] + side * e[0], p[1] + side * e[1], p[2] + side * e[2]});
      reach = std::max(reach, std::isnan(f) ? INFINITY : std::abs(f - middle) / half);
    }
  }
  return reach;
}

}  // namespace

double fade_at_most(double x, double threshold) { return at_most(x, threshold, kFadeRatio); }

std::optional<ThinAxes> thin_axes(const DriftSpan& span, std::span<const Vec3> points,
                                  std::span<const double> values) {
  const std::size_t n = points.size();
  if (n < 2 || values.size() != n) return std::nullopt;
  if (!(box_extent(points) > 0.0)) return std::nullopt;
  const util::kdtree::Cloud<> cloud{points};
  util::kdtree::Tree<> tree(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(16));
  tree.buildIndex();
  const Chains chains = chains_of(tree, points);
  if (util::interrupt_requested()) return std::nullopt;
  std::size_t on = 0;
  for (char c : chains.on) on += c != 0;
  // Rows that mostly lie on no chain (one midpoint a hole, a grid of points)
  // leave a plane by where the holes met the unit. Lone rows nearer one
  // plane than to each other are judged as a section's are; near the share
  // that tells them apart, both judgements are taken and faded together.
  const double chained = static_cast<double>(on) / static_cast<double>(n);
  const bool lone = !(chained >= kChainShare);
  const double holes_weight = share_at_least(chained, kChainShare);
  const Holes holes = holes_of(chains, tree, points);
  if (util::interrupt_requested()) return std::nullopt;
  std::vector<std::optional<Eigen::Vector3d>> beside;
  if (holes_weight > 0.0) {
    beside = neighbouring_holes(chains, holes, points);
    if (util::interrupt_requested()) return std::nullopt;
  }
  // Lone rows are judged by the spacing of their holes: the nearest row
  // outside their own hole drilled through them. Most lie in none;
  // composites a few to a hole, too few to chain all of them, join the
  // hole their chained rows make, and lie nearer the next of their own
  // hole than any of another, which alone would judge a line of such holes
  // a volume.
  std::vector<Eigen::Vector3d> lone_apart;
  if (holes_weight < 1.0) {
    lone_apart.assign(n, Eigen::Vector3d::Zero());
    parallel::for_range(n, 512, [&](std::size_t begin, std::size_t end) {
      if (util::interrupt_requested()) return;
      for (std::size_t i = begin; i < end; ++i) {
        const std::uint32_t h = holes.of[i];
        const std::uint32_t found = nearest_where(tree, points[i], [&](std::uint32_t q) {
          return q != i && !(holes.chained[h] && holes.of[q] == h);
        });
        if (found != kNone) lone_apart[i] = between(points[i], points[found]);
      }
    });
    if (util::interrupt_requested()) return std::nullopt;
  }
  ThinAxes out;
  out.mean = mean_of(points);
  Lines lines;
  out.axes = plane_of(holes, points, points[0], lines);
  // Three holes at the corners of a triangle: the third sets the drift
  // across the line of the other two.
  const double corners = triangle_of(holes, lines);
  const double triangle = at_least(corners, kTriangle, kFadeRatio);
  out.lone = lone;
  const Eigen::Matrix3d& directions = span.direction_squares();
  // The two least spread axes, each on its own: a line is thin across both,
  // and holes that cross the least spread one (a row of groups of short
  // holes, say) can still run within the plane normal to the next.
  for (int a = 0; a < 2; ++a) {
    const Eigen::Vector3d e = out.axes.col(a);
    // Orientations that follow the axis resolve the drift across it.
    const double along_directions = e.dot(directions * e);
    const double resolved = at_most(along_directions, kDriftDirections, kFadeRatio);
    if (!(resolved > 0.0)) continue;
    const double spread = spread_along(points, out.mean, e);
    const auto in_plane = [&](const Eigen::Vector3d& d) { return (d - e * e.dot(d)).norm(); };
    // Lone rows, by their own spacing along the plane.
    double lone_degree = 0.0;
    bool lone_thin = false;
    if (holes_weight < 1.0) {
      std::vector<double> apart;
      apart.reserve(n);
      for (const Eigen::Vector3d& f : lone_apart)
        if (f.squaredNorm() > 0.0) apart.push_back(in_plane(f));
      const double ratio = spread / median(std::move(apart));
      lone_degree = at_most(ratio, 1.0, kFadeRatio);
      lone_thin = ratio <= 1.0;
    }
    // Holes, by the spacing of whole holes along the plane.
    double holes_degree = 0.0;
    bool holes_thin = false;
    if (holes_weight > 0.0) {
      std::vector<double> apart;
      apart.reserve(beside.size());
      for (const auto& d : beside) apart.push_back(d ? in_plane(*d) : INFINITY);
      const double spacing = median(std::move(apart));
      // The holes run within the plane: most rows on chains lie in holes
      // that leave it, over their length, by at most kHoleLeaves spacings,
      // crossing it at kHoleSteep or less. Steep holes through a narrow
      // window of a line of holes cross it at 15 to 30 degrees, short ones
      // more; holes through a flat unit at their dip, 25 degrees and more,
      // and its offsets then explain the values (below). Holes drilled
      // down through the plane of a group of holes far apart leave it by
      // less than its spacing, but their length is what lies across it.
      const double steep = std::sin(kHoleSteep * std::numbers::pi / 180.0);
      double within = 0.0, within_soft = 0.0;
      for (std::size_t h = 0; h < holes.rows.size(); ++h) {
        double least = INFINITY, most = -INFINITY, chain_rows = 0.0;
        for (const std::uint32_t i : holes.rows[h]) {
          const double w = e.dot(between(out.mean, points[i]));
          least = std::min(least, w);
          most = std::max(most, w);
          chain_rows += chains.on[i] != 0;
        }
        const double leaves = (most - least) / spacing, crossing = std::abs(lines.directions[h].dot(e));
        within += leaves <= kHoleLeaves && crossing <= steep ? chain_rows : 0.0;
        within_soft += at_most(leaves, kHoleLeaves, kFadeRatio) * at_most(crossing, steep, kFadeRatio) *
                       chain_rows;
      }
      const double rows_on = static_cast<double>(std::max<std::size_t>(on, 1));
      const double ratio = spread / spacing;
      holes_degree = share_at_least(within_soft / rows_on, kChainShare) *
                     at_most(ratio, kSectionRows, kFadeRatio) * (1.0 - triangle);
      holes_thin = within / rows_on >= kChainShare && ratio <= kSectionRows && !(corners > kTriangle);
    }
    const double geometry = holes_weight * holes_degree + (1.0 - holes_weight) * lone_degree;
    if (!(geometry > 0.0)) continue;
    // Offsets across that carry the values are what the data say: the
    // midpoints of a flat unit drilled along rows of holes chain along the
    // rows as a hole's samples do.
    const Carried offsets = carried(points, values, out.mean, out.axes, a);
    out.degree[a] = resolved * geometry * (1.0 - offsets.degree());
    if (along_directions <= kDriftDirections && (lone ? lone_thin : holes_thin) && !offsets.explains())
      out.thin.push_back(a);
  }
  if (out.thin.empty() && !(std::max(out.degree[0], out.degree[1]) > 0.0)) return std::nullopt;
  return out;
}

std::optional<ThinDrift> thin_drift(const DriftSpan& span, std::span<const Vec3> points,
                                    std::span<const double> values,
                                    const std::function<double(const Vec3&)>& value) {
  if (points.empty() || values.size() != points.size()) return std::nullopt;
  const double extent = box_extent(points);
  if (!(extent > 0.0)) return std::nullopt;
  const DriftSpan::Principal principal = span.principal();
  // The field one extent across each of the two least spread axes, the only
  // ones a section can lie across. Probed before the rows are judged: a
  // field that stays tame across both is kept whatever the rows are, and
  // spares judging them.
  double tame = 0.0;
  for (int a = 0; a < 2; ++a)
    tame = std::max(tame, reach_along(points, values, extent, principal.axes.col(a), value));
  if (!(tame > kDriftReach)) return std::nullopt;
  const std::optional<ThinAxes> axes = thin_axes(span, points, values);
  if (!axes || axes->thin.empty()) return std::nullopt;
  ThinDrift out;
  out.rank = 3 - static_cast<int>(axes->thin.size());
  out.lone = axes->lone;
  for (int a : axes->thin)
    out.reach = std::max(out.reach, reach_along(points, values, extent, axes->axes.col(a), value));
  if (!(out.reach > kDriftReach)) return std::nullopt;
  // The distance off the line or plane the points lie nearest, across every
  // thin axis at once.
  for (const Vec3& p : points) {
    const Eigen::Vector3d d = between(principal.mean, p);
    double across = 0.0;
    for (int a = 0; a < 3 - out.rank; ++a) {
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

double thin_degree(std::span<const Vec3> points, std::span<const double> values,
                   const std::function<double(const Vec3&)>& value,
                   const std::function<const std::optional<ThinAxes>&()>& judged) {
  if (points.empty() || values.size() != points.size()) return 0.0;
  const double extent = box_extent(points);
  if (!(extent > 0.0)) return 0.0;
  // A linear field reaches across any axis at most its largest departure
  // from the middle at the probes plus its slope over one extent: within
  // the fade's lower edge, no axis is judged at all, and the rows are
  // spared judging.
  const auto [middle, half] = middle_and_half(values);
  const std::size_t n = points.size(), probes = std::min(n, kProbes);
  const Vec3& p0 = points[0];
  const double f0 = value(p0);
  Eigen::Vector3d slope;
  for (int a = 0; a < 3; ++a) {
    Vec3 p = p0;
    p[a] += extent;
    slope[a] = value(p) - f0;
  }
  double most = 0.0;
  for (std::size_t k = 0; k < probes; ++k)
    most = std::max(most, std::abs(value(points[k * n / probes]) - middle));
  const double bound = (most + slope.norm()) / half;
  if (!(bound > kDriftReach / kFadeReach) && !std::isnan(bound)) return 0.0;
  const std::optional<ThinAxes>& axes = judged();
  if (!axes) return 0.0;
  double degree = 0.0;
  for (int a = 0; a < 2; ++a) {
    if (!(axes->degree[a] > 0.0)) continue;
    const double reach = reach_along(points, values, extent, axes->axes.col(a), value);
    degree = std::max(degree, axes->degree[a] * at_least(reach, kDriftReach, kFadeReach));
  }
  return degree;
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
