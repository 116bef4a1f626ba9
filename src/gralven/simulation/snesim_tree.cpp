#include "gralven/simulation/snesim_tree.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "gralven/simulation/training_image.h"
#include "gralven/util/interrupt.h"

namespace gralven::simulation::snesim {

SearchTree SearchTree::build(std::span<const std::uint8_t> codes,
                             const std::array<std::uint64_t, 3>& dims, std::size_t k,
                             std::span<const GridOffset> offsets, std::uint64_t max_nodes) {
  const std::size_t m = offsets.size();
  SearchTree tree;
  tree.n_codes = k;
  tree.counts.assign(k, 0);
  tree.children.assign(k, 0);
  tree.depth_counts.assign(k * (m + 1), 0);
  const auto nx = static_cast<std::int64_t>(dims[0]), ny = static_cast<std::int64_t>(dims[1]),
             nz = static_cast<std::int64_t>(dims[2]);
  // The step of each offset in cell indices, so that a walk reads codes
  // without recomputing the index. A walk ends at an offset no position can
  // reach (wider than the image), whose step is never formed.
  std::vector<std::int64_t> step(m);
  std::size_t reach = m;
  for (std::size_t d = 0; d < m && reach == m; ++d) {
    const GridOffset& o = offsets[d];
    if (std::abs(static_cast<std::int64_t>(o[0])) >= nx ||
        std::abs(static_cast<std::int64_t>(o[1])) >= ny ||
        std::abs(static_cast<std::int64_t>(o[2])) >= nz) {
      reach = d;
      break;
    }
    step[d] = o[0] + nx * (o[1] + ny * static_cast<std::int64_t>(o[2]));
  }
  constexpr std::uint64_t kMaxNode = std::numeric_limits<std::uint32_t>::max();
  // Grow the node arrays by doubling, but never past the bound.
  const std::size_t cap = max_nodes == 0 ? std::numeric_limits<std::size_t>::max()
                                         : static_cast<std::size_t>(std::min<std::uint64_t>(
                                               max_nodes, kMaxNode + 1)) * k;
  const auto grow = [&] {
    if (tree.counts.size() + k <= tree.counts.capacity()) return;
    const std::size_t wanted = std::max(tree.counts.capacity() * 2, 1024 * k);
    const std::size_t next = std::max(std::min(wanted, cap), tree.counts.size() + k);
    tree.counts.reserve(next);
    tree.children.reserve(next);
  };

  for (std::int64_t z = 0; z < nz; ++z) {
    for (std::int64_t y = 0; y < ny; ++y) {
      if (util::interrupt_requested()) return tree;
      const std::int64_t row = nx * (y + ny * z);
      for (std::int64_t x = 0; x < nx; ++x) {
        const std::uint8_t c = codes[static_cast<std::size_t>(row + x)];
        if (c == kNoCode) continue;
        ++tree.counts[c];
        ++tree.depth_counts[c];
        std::size_t node = 0;
        for (std::size_t d = 0; d < reach; ++d) {
          const GridOffset& o = offsets[d];
          const std::int64_t cx = x + o[0], cy = y + o[1], cz = z + o[2];
          if (cx < 0 || cx >= nx || cy < 0 || cy >= ny || cz < 0 || cz >= nz) break;
          const std::uint8_t u = codes[static_cast<std::size_t>(row + x + step[d])];
          if (u == kNoCode) break;
          const std::size_t slot = node * k + u;
          if (tree.children[slot] == 0) {
            const std::size_t created = tree.counts.size() / k;
            // The size estimate keeps trees below this; never wrap an index.
            if (created > kMaxNode) break;
            tree.children[slot] = static_cast<std::uint32_t>(created);
            grow();
            tree.counts.resize(tree.counts.size() + k, 0);
            tree.children.resize(tree.children.size() + k, 0);
          }
          node = tree.children[slot];
          ++tree.counts[node * k + c];
          ++tree.depth_counts[(d + 1) * k + c];
        }
      }
    }
  }
  tree.counts.shrink_to_fit();
  tree.children.shrink_to_fit();
  return tree;
}

TreeMatches SearchTree::lookup(std::span<const std::uint8_t> event, std::uint32_t min_replicates,
                               TreeScratch& scratch) const {
  const std::size_t k = n_codes;
  scratch.sums.assign(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(k));
  scratch.depths.assign(1, 0);
  scratch.frontier.assign(1, 0);
  std::size_t length = event.size();
  while (length > 0 && event[length - 1] == kNoCode) --length;

  for (std::size_t d = 1; d <= length; ++d) {
    const std::uint8_t u = event[d - 1];
    auto& next = scratch.next_frontier;
    next.clear();
    if (u == kNoCode) {
      // An uninformed cell inside the event matches every code.
      for (std::uint32_t node : scratch.frontier)
        for (std::size_t v = 0; v < k; ++v)
          if (const std::uint32_t child = children[node * k + v]) next.push_back(child);
      scratch.frontier.swap(next);
      continue;
    }
    for (std::uint32_t node : scratch.frontier)
      if (const std::uint32_t child = children[node * k + u]) next.push_back(child);
    scratch.frontier.swap(next);

    const std::size_t base = scratch.sums.size();
    scratch.sums.resize(base + k, 0);
    std::uint32_t* block = scratch.sums.data() + base;
    for (std::uint32_t node : scratch.frontier) {
      const std::uint32_t* row = counts.data() + static_cast<std::size_t>(node) * k;
      for (std::size_t c = 0; c < k; ++c) block[c] += row[c];
    }
    std::uint64_t total = 0;
    for (std::size_t c = 0; c < k; ++c) total += block[c];
    if (total == 0 || total < min_replicates) {
      scratch.sums.resize(base);
      break;
    }
    scratch.depths.push_back(d);
  }
  return TreeMatches(scratch, k);
}

}  // namespace gralven::simulation::snesim
