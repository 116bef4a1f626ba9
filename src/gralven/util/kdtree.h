// The k-d tree over 3-D points that the engine's neighbour searches share: the
// point list as the tree reads it, the tree type and the usual ways to build
// and query it. `Index` is the type of the tree's point ids (32-bit ids hold
// at most 2^32 − 1 points).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <limits>
#include <memory>
#include <nanoflann.hpp>
#include <span>
#include <string>
#include <vector>

namespace gralven::util::kdtree {

using Xyz = std::array<double, 3>;

// The points, which must outlive every tree over them.
template <class Index = std::uint32_t>
struct Cloud {
  std::span<const Xyz> pts;
  std::size_t kdtree_get_point_count() const { return pts.size(); }
  double kdtree_get_pt(Index i, std::size_t dim) const { return pts[i][dim]; }
  // No precomputed bounding box: the tree computes its own.
  template <class Box>
  bool kdtree_get_bbox(Box&) const {
    return false;
  }
};

template <class Index = std::uint32_t>
using Tree =
    nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, Cloud<Index>, double, Index>,
                                        Cloud<Index>, 3, Index>;

// The tree over the cloud's points (which must outlive it), or why it cannot
// be built.
inline std::expected<std::unique_ptr<Tree<>>, std::string> build_tree(const Cloud<>& cloud) {
  if (cloud.pts.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected("the spatial index holds at most 4294967295 locations");
  try {
    return std::make_unique<Tree<>>(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(16));
  } catch (const std::exception&) {
    return std::unexpected("the spatial index could not be built");
  }
}

// Collects every index within a squared distance, the bound included.
struct WithinCollector {
  double bound;
  std::vector<std::uint32_t>& out;
  std::size_t size() const { return out.size(); }
  bool full() const { return true; }
  double worstDist() const { return bound; }
  bool addPoint(double dist, std::uint32_t index) {
    if (dist <= bound) out.push_back(index);
    return true;
  }
};

}  // namespace gralven::util::kdtree
