// What the partition of unity shares with the judgement of its local fields
// beside steps: a k-d tree over points of the global normalised frame, the
// search of a ball in it and the blend's weight.
#pragma once

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <nanoflann.hpp>
#include <utility>
#include <vector>

#include "gralven/modeling/orientation.h"
#include "gralven/modeling/rbf_internal.h"
#include "gralven/util/kdtree.h"

namespace gralven::modeling::detail {

using Cloud = util::kdtree::Cloud<>;
using Tree = util::kdtree::Tree<>;

// A k-d tree owning its points; absent over an empty list.
class PointTree {
 public:
  explicit PointTree(std::vector<Vec3> points)
      : points_(std::move(points)), cloud_{points_}, tree_(3, cloud_, nanoflann::KDTreeSingleIndexAdaptorParams(16)) {
    tree_.buildIndex();
  }
  const std::vector<Vec3>& points() const { return points_; }
  const Tree& tree() const { return tree_; }

 private:
  std::vector<Vec3> points_;
  Cloud cloud_;
  Tree tree_;
};

inline double dist2(const Vec3& a, const Vec3& b) {
  const double x = a[0] - b[0], y = a[1] - b[1], z = a[2] - b[2];
  return x * x + y * y + z * z;
}

// Indices, ascending, of the points strictly inside the ball; none without a tree.
inline std::vector<std::uint32_t> within(const PointTree* tree, const Vec3& centre, double radius) {
  std::vector<std::uint32_t> out;
  if (!tree) return out;
  std::vector<std::pair<std::uint32_t, double>> found;
  nanoflann::SearchParams params(32, 0.0f, false);
  // The tree's query may stop short of the boundary; the test below decides.
  tree->tree().radiusSearch(centre.data(), std::nextafter(radius * radius, INFINITY), found, params);
  const double r2 = radius * radius;
  for (const auto& [i, d] : found)
    if (dist2(tree->points()[i], centre) < r2) out.push_back(i);
  std::sort(out.begin(), out.end());
  return out;
}

// The Wendland weight of a patch at `rho`, the distance from its centre
// over its radius (below 1).
inline double wendland(double rho) {
  const double t = 1.0 - rho, t2 = t * t;
  return (t2 * t2) * (4.0 * rho + 1.0);
}

}  // namespace gralven::modeling::detail
