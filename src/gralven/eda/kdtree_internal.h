// The k-d tree over a list of 3-D points that the neighbour searches of this
// folder share: nearest-k queries (nearest first) and counts within a radius.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <nanoflann.hpp>
#include <span>
#include <string>
#include <vector>

#include "gralven/eda/error.h"
#include "gralven/util/kdtree.h"

namespace gralven::eda::detail {

using Xyz = std::array<double, 3>;

using XyzCloud = util::kdtree::Cloud<>;
using XyzTree = util::kdtree::Tree<>;

// A tree over `points`, which must outlive it. Points are numbered with 32-bit
// ids, so at most 2^32 of them can be indexed.
class PointIndex {
 public:
  static EdaResult<PointIndex> build(std::span<const Xyz> points) {
    if (points.size() > (std::size_t{1} << 32))
      return std::unexpected(EdaError::invalid(
          "cannot index " + std::to_string(points.size()) +
          " points: the spatial index overflows beyond 4294967296"));
    PointIndex out;
    out.cloud_ = std::make_unique<XyzCloud>(XyzCloud{points});
    if (!points.empty())
      out.tree_ = std::make_unique<XyzTree>(3, *out.cloud_, nanoflann::KDTreeSingleIndexAdaptorParams(16));
    return out;
  }

  std::size_t size() const { return cloud_->pts.size(); }

  // The min(k, size) nearest points of q, nearest first, with their squared
  // distances; `ids` and `d2` are resized to the count found.
  void nearest(const Xyz& q, std::size_t k, std::vector<std::uint32_t>& ids,
               std::vector<double>& d2) const {
    k = std::min(k, size());
    ids.resize(k);
    d2.resize(k);
    if (k == 0) return;
    nanoflann::KNNResultSet<double, std::uint32_t, std::size_t> rs(k);
    rs.init(ids.data(), d2.data());
    tree_->findNeighbors(rs, q.data(), nanoflann::SearchParams(32, 0.0f, true));
    const std::size_t found = rs.size();
    ids.resize(found);
    d2.resize(found);
  }

  // The number of points whose squared distance to q is at most r2.
  std::size_t count_within(const Xyz& q, double r2) const {
    if (size() == 0) return 0;
    Counter counter{r2};
    tree_->findNeighbors(counter, q.data(), nanoflann::SearchParams(32, 0.0f, false));
    return counter.count;
  }

 private:
  struct Counter {
    double radius_sq;
    std::size_t count = 0;
    std::size_t size() const { return count; }
    bool full() const { return true; }
    // The tree prunes branches at or beyond this; one step above the radius
    // keeps points on the boundary.
    double worstDist() const {
      return std::nextafter(radius_sq, std::numeric_limits<double>::infinity());
    }
    bool addPoint(double dist, std::uint32_t) {
      if (dist <= radius_sq) ++count;
      return true;
    }
  };

  std::unique_ptr<XyzCloud> cloud_;
  std::unique_ptr<XyzTree> tree_;
};

}  // namespace gralven::eda::detail
