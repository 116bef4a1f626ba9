// Search trees of multiple-point simulation: every data event that a template
// reads in a categorical training image, counted once per central code.
//
// A tree is a prefix tree over the template cells in template order: the
// node at depth d stands for the codes of the first d template cells and
// counts, per central code, the image positions whose data event starts with
// that path. Positions near the image border or next to uninformed cells
// have shorter events; `depth_counts` lets the caller undo that bias.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "gralven/simulation/lattice.h"

namespace gralven::simulation::snesim {

// Reusable working storage of lookups, one per realization. A lookup clears
// and refills it; the result of a lookup refers into it.
struct TreeScratch {
  std::vector<std::uint32_t> frontier;       // tree nodes matching the event so far
  std::vector<std::uint32_t> next_frontier;  // the frontier being built
  std::vector<std::uint32_t> sums;           // k counts per accepted depth
  std::vector<std::size_t> depths;           // the accepted depths, ascending
  // Image positions matching the event so far, when a lookup counts them
  // from the tree's position bits: the indices of the non-zero words and the
  // words themselves.
  std::vector<std::uint32_t> words;
  std::vector<std::uint64_t> bits;
};

// The accepted (depth, counts) pairs of a lookup, depth 0 first. A view into
// the scratch: valid until its next lookup.
class TreeMatches {
 public:
  TreeMatches(const TreeScratch& scratch, std::size_t k) : scratch_(&scratch), k_(k) {}

  std::size_t size() const { return scratch_->depths.size(); }
  std::size_t depth(std::size_t i) const { return scratch_->depths[i]; }
  // k counts: entry c is the number of matching positions with central code c.
  std::span<const std::uint32_t> counts(std::size_t i) const {
    return std::span<const std::uint32_t>(scratch_->sums).subspan(i * k_, k_);
  }

 private:
  const TreeScratch* scratch_;
  std::size_t k_;
};

struct SearchTree {
  // k entries per node: entry node·k + c counts the positions with central
  // code c whose event starts with the node's path. Node 0 is the root.
  std::vector<std::uint32_t> counts;
  // k entries per node: entry node·k + u is the child reached when the next
  // template cell holds u, 0 for none.
  std::vector<std::uint32_t> children;
  // k·(m + 1) entries, m template cells: entry d·k + c counts the positions
  // with central code c whose first d template cells lie inside the image
  // and hold a code.
  std::vector<std::uint32_t> depth_counts;
  std::size_t n_codes = 0;

  // The same counts by image position, for lookups whose frontier grows
  // wide (uninformed cells early in the event). The informed positions are
  // ranked by the depth their walk reaches, deepest first, so that those
  // reaching depth d hold the ranks below `reached`[d] (m + 1 entries).
  // `position_bits` holds, one bit per rank, k blocks per depth starting at
  // word `bit_blocks`[d]: at depth 0 block c marks the positions of central
  // code c; at depth d ≥ 1 block u marks the positions that reach d and hold
  // u in template cell d − 1. The blocks of depth d have words(reached[d])
  // words. Empty when the tree was not built by `build` (lookups then walk
  // the tree only).
  std::vector<std::uint32_t> reached;
  std::vector<std::size_t> bit_blocks;
  std::vector<std::uint64_t> position_bits;
  // Per word of the depth-0 blocks: the central code of all its positions,
  // kNoCode when they mix codes. Positions are ranked by code within each
  // depth, so most words hold one code.
  std::vector<std::uint8_t> word_codes;
  // A lookup walks the tree while a step visits at most this many frontier
  // nodes, and counts positions from the next step on (same counts, found
  // faster once the frontier is wide). Set by `build` from the image size.
  std::size_t wide_frontier = std::numeric_limits<std::size_t>::max();

  // `codes` holds one code per image cell in cell-index order (x fastest),
  // each below k or kNoCode. `max_nodes`, when not 0, is a bound on the
  // nodes the tree can reach (the size estimate): the node arrays then never
  // grow past it. An interrupt request stops the counting early; the caller
  // that polls the flag discards the incomplete tree.
  static SearchTree build(std::span<const std::uint8_t> codes,
                          const std::array<std::uint64_t, 3>& dims, std::size_t k,
                          std::span<const GridOffset> offsets, std::uint64_t max_nodes = 0);

  // The counts of the event (one code per template cell, kNoCode where the
  // cell holds none) at every depth whose matches number at least
  // `min_replicates` (and at least one), from depth 0 on, stopping at the
  // first depth that falls short. Allocates nothing once the scratch has
  // grown.
  TreeMatches lookup(std::span<const std::uint8_t> event, std::uint32_t min_replicates,
                     TreeScratch& scratch) const;

  // Bytes of the position bits of a tree of k codes and m template cells
  // over `informed` image positions, at most.
  static std::uint64_t position_bytes(std::uint64_t informed, std::size_t k, std::size_t m);

  std::size_t nodes() const { return n_codes == 0 ? 0 : counts.size() / n_codes; }
  // Row d of `depth_counts` (k entries).
  std::span<const std::uint32_t> depth_row(std::size_t d) const {
    return std::span<const std::uint32_t>(depth_counts).subspan(d * n_codes, n_codes);
  }

 private:
  // The lookup from depth `from` on, counted from the position bits.
  void count_positions(std::span<const std::uint8_t> event, std::size_t from,
                       std::size_t length, std::uint32_t min_replicates,
                       TreeScratch& scratch) const;
};

}  // namespace gralven::simulation::snesim
