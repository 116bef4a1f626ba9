#include "gralven/simulation/snesim_tree.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "gralven/simulation/training_image.h"
#include "gralven/util/interrupt.h"

namespace gralven::simulation::snesim {

namespace {

std::size_t words(std::uint64_t bits) { return static_cast<std::size_t>((bits + 63) / 64); }

// A lookup walks the tree while its frontier stays below this share of the
// words of the position bits at depth 0, and counts positions beyond it.
constexpr std::size_t kWideShare = 4;
constexpr std::size_t kWideLeast = 64;

// Keeps, of the matching positions (the non-zero words `bits` at word
// indices `index`, ascending; every position when `everything`), those also
// marked in `block` (`w` words).
// With `sums`, also counts the kept positions per central code into it and
// returns their total: a word of one code (`word_codes`) adds to that code,
// a mixed word is split by the k central rows of `stride` words. Built twice
// so that processors with a population-count instruction use it.
__attribute__((target_clones("popcnt", "default"))) std::uint64_t narrow(
    std::vector<std::uint32_t>& index, std::vector<std::uint64_t>& bits, bool everything,
    const std::uint64_t* block, std::size_t w, const std::uint8_t* word_codes,
    const std::uint64_t* central, std::size_t stride, std::size_t k, std::uint32_t* sums) {
  std::size_t kept = 0;
  std::uint64_t total = 0;
  const std::size_t n_words = everything ? w : index.size();
  if (everything) {
    index.resize(w);
    bits.resize(w);
  }
  for (std::size_t j = 0; j < n_words; ++j) {
    const std::uint32_t at = everything ? static_cast<std::uint32_t>(j) : index[j];
    if (at >= w) break;
    const std::uint64_t x = everything ? block[at] : bits[j] & block[at];
    if (x == 0) continue;
    index[kept] = at;
    bits[kept++] = x;
    if (!sums) continue;
    const auto n = static_cast<std::uint32_t>(__builtin_popcountll(x));
    total += n;
    if (const std::uint8_t c = word_codes[at]; c != kNoCode) {
      sums[c] += n;
      continue;
    }
    for (std::size_t c = 0; c < k; ++c)
      sums[c] += static_cast<std::uint32_t>(__builtin_popcountll(x & central[c * stride + at]));
  }
  index.resize(kept);
  bits.resize(kept);
  return total;
}

}  // namespace

std::uint64_t SearchTree::position_bytes(std::uint64_t informed, std::size_t k, std::size_t m) {
  const std::uint64_t blocks = static_cast<std::uint64_t>(k) * (m + 1);
  const std::uint64_t w = (informed + 63) / 64;
  const std::uint64_t book = (m + 1) * (sizeof(std::uint32_t) + sizeof(std::size_t)) + w;
  if (w != 0 && blocks > (std::numeric_limits<std::uint64_t>::max() - book) / 8 / w)
    return std::numeric_limits<std::uint64_t>::max();
  return blocks * w * 8 + book;
}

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

  // The depth each informed position's walk reaches, in visiting order, and
  // the positions per reached depth and central code.
  std::vector<std::uint32_t> walked;
  std::vector<std::uint32_t> segment((m + 1) * k, 0);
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
        std::size_t d = 0;
        for (; d < reach; ++d) {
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
        walked.push_back(static_cast<std::uint32_t>(d));
        ++segment[d * k + c];
      }
    }
  }
  tree.counts.shrink_to_fit();
  tree.children.shrink_to_fit();

  // Position bits: rank the positions deepest walk first, then by central
  // code, in visiting order within both, and mark what each one reads.
  tree.reached.assign(m + 1, 0);
  for (const std::uint32_t d : walked) ++tree.reached[d];
  for (std::size_t d = m; d-- > 0;) tree.reached[d] += tree.reached[d + 1];
  tree.bit_blocks.assign(m + 1, 0);
  std::size_t total = 0;
  for (std::size_t d = 0; d <= m; ++d) {
    tree.bit_blocks[d] = total;
    total += k * words(tree.reached[d]);
  }
  tree.position_bits.assign(total, 0);
  tree.wide_frontier = std::max(kWideLeast, words(tree.reached[0]) / kWideShare);
  // The next free rank of each depth and central code.
  std::vector<std::uint32_t> next((m + 1) * k, 0);
  std::uint32_t first = 0;
  for (std::size_t d = m + 1; d-- > 0;)
    for (std::size_t c = 0; c < k; ++c) {
      next[d * k + c] = first;
      first += segment[d * k + c];
    }
  std::vector<std::uint8_t> central(tree.reached[0]);
  const auto mark = [&](std::size_t d, std::size_t code, std::uint32_t rank) {
    tree.position_bits[tree.bit_blocks[d] + code * words(tree.reached[d]) + rank / 64] |=
        std::uint64_t{1} << (rank % 64);
  };
  std::size_t visited = 0;
  for (std::int64_t z = 0; z < nz; ++z) {
    for (std::int64_t y = 0; y < ny; ++y) {
      if (util::interrupt_requested()) return tree;
      const std::int64_t row = nx * (y + ny * z);
      for (std::int64_t x = 0; x < nx; ++x) {
        const std::uint8_t c = codes[static_cast<std::size_t>(row + x)];
        if (c == kNoCode) continue;
        const std::uint32_t d_end = walked[visited++];
        const std::uint32_t rank = next[d_end * k + c]++;
        central[rank] = c;
        mark(0, c, rank);
        for (std::size_t d = 0; d < d_end; ++d)
          mark(d + 1, codes[static_cast<std::size_t>(row + x + step[d])], rank);
      }
    }
  }
  tree.word_codes.assign(words(tree.reached[0]), kNoCode);
  for (std::size_t w = 0; w < tree.word_codes.size(); ++w) {
    const std::size_t lo = w * 64, hi = std::min<std::size_t>(lo + 64, central.size());
    if (std::all_of(central.begin() + lo, central.begin() + hi,
                    [&](std::uint8_t c) { return c == central[lo]; }))
      tree.word_codes[w] = central[lo];
  }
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
    if (scratch.frontier.size() * (u == kNoCode ? k : 1) > wide_frontier && !reached.empty()) {
      count_positions(event, d, length, min_replicates, scratch);
      break;
    }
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

void SearchTree::count_positions(std::span<const std::uint8_t> event, std::size_t from,
                                 std::size_t length, std::uint32_t min_replicates,
                                 TreeScratch& scratch) const {
  const std::size_t k = n_codes;
  const std::size_t m = reached.size() - 1;
  auto& index = scratch.words;
  auto& bits = scratch.bits;
  const std::size_t w0 = words(reached[0]);
  // Every position matches until the first informed cell.
  bool everything = true;
  const auto block_of = [&](std::size_t d, std::uint8_t u) {
    return d <= m ? position_bits.data() + bit_blocks[d] + u * words(reached[d]) : nullptr;
  };
  for (std::size_t d = 1; d < from; ++d) {
    const std::uint8_t u = event[d - 1];
    if (u == kNoCode) continue;
    if (d > m) {
      index.clear();  // deeper than the template: nothing matches
      bits.clear();
    } else {
      narrow(index, bits, everything, block_of(d, u), words(reached[d]), nullptr, nullptr, 0, 0,
             nullptr);
    }
    everything = false;
  }

  for (std::size_t d = from; d <= length; ++d) {
    const std::uint8_t u = event[d - 1];
    if (u == kNoCode) continue;
    const std::size_t base = scratch.sums.size();
    scratch.sums.resize(base + k, 0);
    std::uint64_t total = 0;
    if (d <= m)
      total = narrow(index, bits, everything, block_of(d, u), words(reached[d]),
                     word_codes.data(), position_bits.data(), w0, k, scratch.sums.data() + base);
    everything = false;
    if (total == 0 || total < min_replicates) {
      scratch.sums.resize(base);
      return;
    }
    scratch.depths.push_back(d);
  }
}

}  // namespace gralven::simulation::snesim
