// The k-d tree over 3-D points that the lag-pair search and the imputer's
// neighbour lists use (32-bit indices: at most 2^32 − 1 points).
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <expected>
#include <limits>
#include <memory>
#include <nanoflann.hpp>
#include <span>
#include <string>
#include <vector>

namespace gralven::transforms::mv::detail {

struct Cloud {
  std::span<const std::array<double, 3>> pts;
  std::size_t kdtree_get_point_count() const { return pts.size(); }
  double kdtree_get_pt(std::uint32_t i, std::size_t dim) const { return pts[i][dim]; }
  template <class Box>
  bool kdtree_get_bbox(Box&) const {
    return false;
  }
};

using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, Cloud>,
                                                 Cloud, 3, std::uint32_t>;

// The tree over the cloud's points (which must outlive it), or why it cannot be built.
inline std::expected<std::unique_ptr<Tree>, std::string> build_tree(const Cloud& cloud) {
  if (cloud.pts.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected("the spatial index holds at most 4294967295 locations");
  try {
    return std::make_unique<Tree>(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(16));
  } catch (const std::exception&) {
    return std::unexpected("the spatial index could not be built");
  }
}

// Every index within a squared distance, the bound included.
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

}  // namespace gralven::transforms::mv::detail
