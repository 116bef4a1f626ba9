// A bounding-volume tree over axis-aligned boxes, for candidate searches
// among many triangles (self-intersections, overlaps). Internal to core.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace gralven::core {

struct Box3 {
  std::array<double, 3> lo;
  std::array<double, 3> hi;
  // Closed intervals: touching boxes overlap.
  bool overlaps(const Box3& o) const {
    return lo[0] <= o.hi[0] && o.lo[0] <= hi[0] && lo[1] <= o.hi[1] && o.lo[1] <= hi[1] &&
           lo[2] <= o.hi[2] && o.lo[2] <= hi[2];
  }
  void grow(const Box3& o) {
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], o.lo[k]);
      hi[k] = std::max(hi[k], o.hi[k]);
    }
  }
};

// Built once, then queried from many threads. Median splits on the longest
// axis by box centre (ties by item id), so the tree depends only on input.
class BoxTree {
 public:
  BoxTree() = default;
  // `boxes[i]` belongs to item `ids[i]`.
  BoxTree(std::vector<Box3> boxes, std::vector<std::uint32_t> ids) {
    const std::size_t n = boxes.size();
    items_.resize(n);
    for (std::size_t i = 0; i < n; ++i) items_[i] = {boxes[i], ids[i]};
    if (n == 0) return;
    nodes_.reserve(2 * (n / kLeaf + 1));
    nodes_.push_back({});
    struct Job {
      std::uint32_t node, begin, end;
    };
    std::vector<Job> stack{{0, 0, static_cast<std::uint32_t>(n)}};
    while (!stack.empty()) {
      const Job job = stack.back();
      stack.pop_back();
      Box3 box = items_[job.begin].box;
      for (std::uint32_t i = job.begin + 1; i < job.end; ++i) box.grow(items_[i].box);
      nodes_[job.node].box = box;
      if (job.end - job.begin <= kLeaf) {
        nodes_[job.node].first = job.begin;
        nodes_[job.node].count = job.end - job.begin;
        continue;
      }
      int axis = 0;
      for (int k = 1; k < 3; ++k) {
        if (box.hi[k] - box.lo[k] > box.hi[axis] - box.lo[axis]) axis = k;
      }
      const std::uint32_t mid = job.begin + (job.end - job.begin) / 2;
      std::nth_element(items_.begin() + job.begin, items_.begin() + mid, items_.begin() + job.end,
                       [axis](const Item& a, const Item& b) {
                         const double ka = a.box.lo[axis] + a.box.hi[axis];
                         const double kb = b.box.lo[axis] + b.box.hi[axis];
                         return ka < kb || (ka == kb && a.id < b.id);
                       });
      const auto left = static_cast<std::uint32_t>(nodes_.size());
      nodes_.push_back({});
      nodes_.push_back({});
      nodes_[job.node].first = left;
      nodes_[job.node].count = 0;
      stack.push_back({left, job.begin, mid});
      stack.push_back({left + 1, mid, job.end});
    }
  }

  // Calls visit(id) for every item whose box overlaps `query`.
  template <class F>
  void query(const Box3& query, F&& visit) const {
    if (nodes_.empty()) return;
    std::uint32_t stack[128];
    int top = 0;
    stack[top++] = 0;
    while (top > 0) {
      const Node& node = nodes_[stack[--top]];
      if (!node.box.overlaps(query)) continue;
      if (node.count > 0) {
        for (std::uint32_t i = node.first; i < node.first + node.count; ++i) {
          if (items_[i].box.overlaps(query)) visit(items_[i].id);
        }
      } else {
        stack[top++] = node.first;
        stack[top++] = node.first + 1;
      }
    }
  }

 private:
  static constexpr std::uint32_t kLeaf = 4;
  struct Item {
    Box3 box;
    std::uint32_t id;
  };
  struct Node {
    Box3 box{};
    std::uint32_t first = 0;  // leaf: first item; inner: left child
    std::uint32_t count = 0;  // leaf: item count; inner: 0
  };
  std::vector<Item> items_;
  std::vector<Node> nodes_;
};

}  // namespace gralven::core
