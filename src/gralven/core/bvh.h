// A bounding-volume tree over axis-aligned boxes, for candidate searches
// among many triangles (self-intersections, overlaps), and the median-split
// layout that it shares with the distance tree of the block operations.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "gralven/util/parallel.h"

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

// The shape of a tree that splits every range of 5 or more items at half its
// count (left child first), with nodes numbered as a build from a stack of
// pending nodes numbers them: the children of a node are appended when it is
// taken from the stack, the left child is pushed first. The shape depends only
// on the item count, so the geometry can be worked out afterwards, in parallel.
struct SplitNode {
  std::uint32_t begin = 0;  // the node's range of items
  std::uint32_t count = 0;
  std::uint32_t left = 0;   // inner node: left child (right is left + 1); leaf: 0
};

inline std::vector<SplitNode> split_layout(std::size_t n) {
  std::vector<SplitNode> nodes;
  if (n == 0) return nodes;
  nodes.reserve(n / 2 + 1);
  nodes.push_back({0, static_cast<std::uint32_t>(n), 0});
  std::vector<std::uint32_t> stack{0};
  while (!stack.empty()) {
    const std::uint32_t id = stack.back();
    stack.pop_back();
    const SplitNode node = nodes[id];
    if (node.count < 5) continue;
    const std::uint32_t mid = node.count / 2;
    const auto left = static_cast<std::uint32_t>(nodes.size());
    nodes.push_back({node.begin, mid, 0});
    nodes.push_back({node.begin + mid, node.count - mid, 0});
    nodes[id].left = left;
    stack.push_back(left);
    stack.push_back(left + 1);
  }
  return nodes;
}

// Calls split(id) for every inner node below and including `id`, a node
// before its children; sibling subtrees of large nodes run in parallel.
template <class F>
void split_top_down(const std::vector<SplitNode>& nodes, std::uint32_t id, const F& split) {
  const SplitNode& node = nodes[id];
  if (node.left == 0) return;
  split(id);
  if (node.count >= 8192) {
    parallel::for_each(2, [&](std::size_t k) {
      split_top_down(nodes, node.left + static_cast<std::uint32_t>(k), split);
    });
  } else {
    split_top_down(nodes, node.left, split);
    split_top_down(nodes, node.left + 1, split);
  }
}

// Built once, then queried from many threads. Median splits on the longest
// axis by box centre (ties by item id), so the tree depends only on input.
class BoxTree {
 public:
  BoxTree() = default;
  // `boxes[i]` belongs to item `ids[i]`.
  BoxTree(const std::vector<Box3>& boxes, const std::vector<std::uint32_t>& ids) {
    const std::size_t n = boxes.size();
    items_.resize(n);
    parallel::for_each(n, [&](std::size_t i) { items_[i] = {boxes[i], ids[i]}; }, 8192);
    const std::vector<SplitNode> layout = split_layout(n);
    if (layout.empty()) return;
    nodes_.resize(layout.size());
    auto range_box = [&](const SplitNode& node) {
      auto grow = [&](std::size_t b, std::size_t e) {
        Box3 box = items_[b].box;
        for (std::size_t i = b + 1; i < e; ++i) box.grow(items_[i].box);
        return box;
      };
      if (node.count < 65536) return grow(node.begin, node.begin + node.count);
      const Box3 first = items_[node.begin].box;
      return parallel::fold(
          node.count, first,
          [&](std::size_t b, std::size_t e) { return grow(node.begin + b, node.begin + e); },
          [](Box3 a, const Box3& b) {
            a.grow(b);
            return a;
          },
          16384);
    };
    split_top_down(layout, 0, [&](std::uint32_t id) {
      const SplitNode& node = layout[id];
      const Box3 box = range_box(node);
      nodes_[id] = {box, node.left, 0};
      int axis = 0;
      for (int k = 1; k < 3; ++k) {
        if (box.hi[k] - box.lo[k] > box.hi[axis] - box.lo[axis]) axis = k;
      }
      auto begin = items_.begin() + node.begin;
      std::nth_element(begin, begin + node.count / 2, begin + node.count,
                       [axis](const Item& a, const Item& b) {
                         const double ka = a.box.lo[axis] + a.box.hi[axis];
                         const double kb = b.box.lo[axis] + b.box.hi[axis];
                         return ka < kb || (ka == kb && a.id < b.id);
                       });
    });
    parallel::for_each(layout.size(), [&](std::size_t id) {
      const SplitNode& node = layout[id];
      if (node.left == 0) nodes_[id] = {range_box(node), node.begin, node.count};
    }, 1024);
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
