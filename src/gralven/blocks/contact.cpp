/*
 * Measures how far each block centroid is from the nearest centroid across a class boundary, using
 * k-d trees. Without a target, one tree is built per class and each block searches those of the
 * other classes; with a target, two trees hold the blocks in and out of it, and each block
 * searches the opposite one. The trees are finished before the parallel loops start, and these
 * only read them.
 */
#include "gralven/blocks/contact.h"
#include "gralven/util/kdtree.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <nanoflann.hpp>
#include <string>

#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"

namespace gralven::blocks::classes {

namespace {

using core::Point3;

using Tree = util::kdtree::Tree<>;

BlockModelError interrupted() { return BlockModelError::message("interrupted"); }

// A point set and its tree; an empty set has none.
struct Index {
  std::vector<Point3> pts;
  util::kdtree::Cloud<> cloud;
  std::unique_ptr<Tree> tree;

  // Distance from p to the nearest point, NaN without points.
  double nearest(const Point3& p) const {
    if (!tree) return std::numeric_limits<double>::quiet_NaN();
    std::uint32_t at = 0;
    double d2 = 0.0;
    if (tree->knnSearch(p.data(), 1, &at, &d2) == 0) return std::numeric_limits<double>::quiet_NaN();
    return std::sqrt(d2);
  }
};

BlockResult<std::unique_ptr<Index>> build(std::vector<Point3> pts) {
  // Held by pointer because the tree keeps a reference to the cloud beside it; moving an Index
  // would leave the tree pointing at the old place.
  auto index = std::make_unique<Index>();
  index->pts = std::move(pts);
  index->cloud.pts = index->pts;
  // An index without a tree is a valid result, and nearest() then answers NaN.
  if (index->pts.empty()) return index;
  if (index->pts.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(
        BlockModelError::invalid_grid("the point index holds at most 4294967295 blocks"));
  try {
    index->tree = std::make_unique<Tree>(3, index->cloud, nanoflann::KDTreeSingleIndexAdaptorParams(16));
  } catch (const std::exception& e) {
    return std::unexpected(
        BlockModelError::invalid_grid(std::string("the point index could not be built: ") + e.what()));
  }
  return index;
}

}  // namespace

BlockResult<std::vector<double>> contact_distance(const core::BlockModel& model,
                                                  std::span<const std::uint32_t> classes,
                                                  std::optional<std::uint32_t> target,
                                                  bool signed_distance) {
  const std::uint64_t n = model.rows();
  if (classes.size() != n) return std::unexpected(BlockModelError::invalid_grid("one class per block"));
  const std::vector<Point3> centroids = model.centroids();
  std::vector<double> out(n, std::numeric_limits<double>::quiet_NaN());

  if (!target) {
    // The sorted distinct classes turn a class into a set number by binary search: classes 7, 2, 7
    // give codes 2, 7, so row 1 goes to set 0 and rows 0 and 2 to set 1.
    std::vector<std::uint32_t> codes(classes.begin(), classes.end());
    std::sort(codes.begin(), codes.end());
    codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
    std::vector<std::vector<Point3>> sets(codes.size());
    for (std::uint64_t r = 0; r < n; ++r) {
      const auto at = std::lower_bound(codes.begin(), codes.end(), classes[r]) - codes.begin();
      sets[static_cast<std::size_t>(at)].push_back(centroids[r]);
    }
    std::vector<std::unique_ptr<Index>> indexes;
    indexes.reserve(codes.size());
    for (auto& set : sets) {
      if (util::interrupt_requested()) return std::unexpected(interrupted());
      GRALVEN_ASSIGN_OR_RETURN(auto index, build(std::move(set)));
      indexes.push_back(std::move(index));
    }
    parallel::for_each(
        n,
        [&](std::size_t b) {
          if (util::interrupt_requested()) return;
          double best = std::numeric_limits<double>::quiet_NaN();
          for (std::size_t c = 0; c < codes.size(); ++c) {
            // Skipping the block's own class also keeps it from finding itself at distance 0.
            if (codes[c] == classes[b]) continue;
            const double d = indexes[c]->nearest(centroids[b]);
            // Written as a negated comparison so that the first distance replaces the initial NaN;
            // d < best would be false against NaN and never store anything.
            if (!std::isnan(d) && !(d >= best)) best = d;
          }
          out[b] = best;
        },
        64);
    // Workers that saw the interrupt left their rows at NaN, so the partial result is turned into
    // an error here.
    if (util::interrupt_requested()) return std::unexpected(interrupted());
    return out;
  }

  std::vector<Point3> inside, outside;
  for (std::uint64_t r = 0; r < n; ++r) (classes[r] == *target ? inside : outside).push_back(centroids[r]);
  GRALVEN_ASSIGN_OR_RETURN(auto in_index, build(std::move(inside)));
  GRALVEN_ASSIGN_OR_RETURN(auto out_index, build(std::move(outside)));
  const double sign = signed_distance ? -1.0 : 1.0;
  parallel::for_each(
      n,
      [&](std::size_t b) {
        if (util::interrupt_requested()) return;
        // With centroids at x = 0, 1, 2, classes 5, 5, 9 and a signed target of 5, the rows get
        // -2, -1 and 1. The sign applies to target blocks alone.
        out[b] = classes[b] == *target ? sign * out_index->nearest(centroids[b])
                                       : in_index->nearest(centroids[b]);
      },
      256);
  if (util::interrupt_requested()) return std::unexpected(interrupted());
  return out;
}

}  // namespace gralven::blocks::classes
