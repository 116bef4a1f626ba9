// The k-d tree over a point list that the pair sweeps of this folder use to
// find the neighbours of one point within a radius.
#pragma once

#include <algorithm>
#include <cstddef>
#include <nanoflann.hpp>
#include <span>
#include <vector>

#include "gralven/core/geometry.h"
#include "gralven/util/kdtree.h"

namespace gralven::variogram::detail {

// Below this many points, or when the search radius spans most of the data, a
// plain scan of the pairs beats the k-d tree.
inline constexpr std::size_t kTreeMinPoints = 512;

using PointCloud = util::kdtree::Cloud<std::size_t>;
using PointTree = util::kdtree::Tree<std::size_t>;

// Collects the indices at or above `first` inside the squared radius.
struct IndexCollector {
  double radius_sq;
  std::size_t first;
  std::vector<std::size_t>& out;
  std::size_t size() const { return out.size(); }
  bool full() const { return true; }
  double worstDist() const { return radius_sq; }
  bool addPoint(double dist, std::size_t index) {
    if (dist <= radius_sq && index >= first) out.push_back(index);
    return true;
  }
};

// Replaces `out` with the increasing indices i >= first of the tree's points
// within `radius` of `centre`.
inline void indices_within(const PointTree& tree, const core::Point3& centre, double radius,
                           std::size_t first, std::vector<std::size_t>& out) {
  out.clear();
  IndexCollector collector{radius * radius, first, out};
  tree.findNeighbors(collector, centre.data(), nanoflann::SearchParams(32, 0.0f, false));
  std::sort(out.begin(), out.end());
}

}  // namespace gralven::variogram::detail
