// Search-tree lookups against a plain walk of the tree, and realizations
// pinned to the codes they drew before the lookup was made faster.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "gralven/simulation/snesim.h"
#include "gralven/simulation/snesim_tree.h"
#include "gralven/util/parallel.h"
#include "gralven/util/random.h"

namespace gralven::simulation::snesim {
namespace {

using Dims = std::array<std::uint64_t, 3>;

// The accepted pairs of a lookup, flattened: depth, then its k counts.
std::vector<std::uint64_t> flatten(const TreeMatches& m) {
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < m.size(); ++i) {
    // Each match takes 1 + k entries, so one comparison of the flat vectors covers the number of
    // matches, their depths and their counts.
    out.push_back(m.depth(i));
    for (std::uint32_t c : m.counts(i)) out.push_back(c);
  }
  return out;
}

// The lookup taken literally: the frontier of every node matching the event
// so far, expanded to every child at an uninformed cell.
std::vector<std::uint64_t> reference(const SearchTree& t, const std::vector<std::uint8_t>& event,
                                     std::uint32_t min_replicates) {
  const std::size_t k = t.n_codes;
  // Depth 0 is the root, whose k counts open t.counts. It is reported whatever min_replicates
  // says, so the result is never empty.
  std::vector<std::uint64_t> out{0};
  out.insert(out.end(), t.counts.begin(), t.counts.begin() + static_cast<std::ptrdiff_t>(k));
  // Uninformed cells at the end of the event would only widen the frontier without reporting
  // anything, so the walk stops at the last informed one.
  std::size_t length = event.size();
  while (length > 0 && event[length - 1] == kNoCode) --length;
  std::vector<std::uint32_t> frontier{0};
  for (std::size_t d = 1; d <= length; ++d) {
    std::vector<std::uint32_t> next;
    // A child index of 0 means no child: node 0 is the root, which is nobody's child. An
    // uninformed cell follows all k codes, an informed one only its own.
    for (std::uint32_t node : frontier)
      for (std::size_t v = 0; v < k; ++v)
        if ((event[d - 1] == kNoCode || event[d - 1] == v) && t.children[node * k + v] != 0)
          next.push_back(t.children[node * k + v]);
    frontier = std::move(next);
    // An uninformed depth widens the frontier but reports no match. An event of {1, kNoCode, 0}
    // can give depths 0, 1 and 3, never 2.
    if (event[d - 1] == kNoCode) continue;
    std::vector<std::uint64_t> block(k, 0);
    std::uint64_t total = 0;
    for (std::uint32_t node : frontier)
      for (std::size_t c = 0; c < k; ++c) {
        block[c] += t.counts[node * k + c];
        total += t.counts[node * k + c];
      }
    // The test for zero stands apart because min_replicates may itself be 0, and an empty frontier
    // must still end the walk. Deeper levels are not tried after a refusal.
    if (total == 0 || total < min_replicates) break;
    out.push_back(d);
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

TEST(SnesimLookup, MatchesAPlainWalkOnRandomTreesAndEvents) {
  random::ChaCha12 rng(2024);
  // Gives 0 to n - 1; n must not be 0.
  const auto below = [&](std::uint64_t n) { return rng.next_u64() % n; };
  // One scratch serves every tree and event, so anything a lookup left behind for a tree of
  // another size would show up as a mismatch.
  TreeScratch scratch;
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t k = 1 + below(4);
    // Sizes run from 2 to 15 along x and 1 to 12 along y. Every third trial may be up to 5 layers
    // deep, the others are flat.
    const Dims dims{2 + below(14), 1 + below(12), trial % 3 == 0 ? 1 + below(5) : 1};
    const std::uint64_t cells = dims[0] * dims[1] * dims[2];
    // Some images leave cells uninformed; a few codes stay rare.
    std::vector<std::uint8_t> codes(cells);
    const std::uint64_t holes = below(4);
    // Between 0 and 30 % of the cells become uninformed. Taking below(k + 1) modulo k favours code
    // 0: with k = 3 the draws 0, 1, 2, 3 give 0, 1, 2, 0, so code 0 has half the informed cells on
    // average.
    for (auto& c : codes)
      c = below(10) < holes ? kNoCode : static_cast<std::uint8_t>(below(k + 1) % k);
    std::vector<GridOffset> offsets;
    // Zero offsets are allowed, which leaves an empty event and only the root to report. Offsets
    // may also repeat or be all zero.
    const std::size_t m = below(12);
    for (std::size_t i = 0; i < m; ++i)
      offsets.push_back({static_cast<std::int32_t>(below(7)) - 3,
                         static_cast<std::int32_t>(below(7)) - 3,
                         dims[2] > 1 ? static_cast<std::int32_t>(below(3)) - 1 : 0});
    // Now and then an offset no position can reach.
    if (m > 0 && trial % 7 == 0) offsets[below(m)][0] = static_cast<std::int32_t>(dims[0]);
    SearchTree t = SearchTree::build(codes, dims, k, offsets);
    // Kept aside because the loop below overwrites wide_frontier in the same tree.
    const std::size_t chosen = t.wide_frontier;
    for (int e = 0; e < 40; ++e) {
      std::vector<std::uint8_t> event(m);
      // With known at 0 no cell of the event is informed, with 10 every cell is.
      const std::uint64_t known = below(11);
      for (auto& u : event)
        u = below(10) < known ? static_cast<std::uint8_t>(below(k)) : kNoCode;
      const std::uint32_t min_replicates = static_cast<std::uint32_t>(below(4) == 0 ? 0 : below(8));
      // The reference never reads wide_frontier, so one expected result serves all four settings.
      const auto expected = reference(t, event, min_replicates);
      // Walking only, counting positions from the first step on, and the
      // switch the tree chose.
      for (std::size_t wide : {std::numeric_limits<std::size_t>::max(), std::size_t{0},
                               std::size_t{2}, chosen}) {
        t.wide_frontier = wide;
        ASSERT_EQ(flatten(t.lookup(event, min_replicates, scratch)), expected)
            << "trial " << trial << ", event " << e << ", wide " << wide;
      }
    }
  }
}

// ---- realizations -----------------------------------------------------------------------

// A three-code image of tilted bands crossed by lenses, with a few holes.
TrainingImage image(const Dims& dims) {
  TrainingImage ti;
  ti.dims = dims;
  std::vector<std::uint8_t> codes(dims[0] * dims[1] * dims[2]);
  random::ChaCha12 rng(5);
  for (std::uint64_t z = 0; z < dims[2]; ++z)
    for (std::uint64_t y = 0; y < dims[1]; ++y)
      for (std::uint64_t x = 0; x < dims[0]; ++x) {
        const std::uint64_t i = x + dims[0] * (y + dims[1] * z);
        std::uint8_t c = (x + 2 * y + 3 * z) % 11 < 4 ? 1 : 0;
        // Lenses are written over the bands, and holes over both. Cell 0 is first a band, as 0 %
        // 11 < 4, then a lens, as both of its remainders are 0.
        if ((x / 5 + y / 3 + z) % 4 == 0 && (x + y) % 5 < 2) c = 2;
        // The generator advances once for every cell whatever its code, so changing the pattern
        // would leave the holes where they are.
        if (rng.next_u64() % 97 == 0) c = kNoCode;
        codes[i] = c;
      }
  std::vector<double> share(3, 0.0);
  for (std::uint32_t i = 0; i < codes.size(); ++i) {
    if (codes[i] == kNoCode) continue;
    ti.positions.push_back(i);
    share[codes[i]] += 1.0;
  }
  // Shares are taken over the informed cells alone, so they sum to 1 in spite of the holes.
  for (double& p : share) p /= static_cast<double>(ti.positions.size());
  ti.proportions = share;
  ti.cells = std::move(codes);
  return ti;
}

// FNV-1a over the codes of every realization, in order.
std::uint64_t digest(const CategoricalSummary& run) {
  std::uint64_t h = 1469598103934665603ull;
  for (const auto& r : run.realizations)
    for (std::size_t c : r) {
      // The multiplication wraps modulo 2^64, which is well defined for unsigned integers. Each
      // code enters whole, in one step, so the pinned digests hold only for this way of folding
      // and this order.
      h ^= c;
      h *= 1099511628211ull;
    }
  return h;
}

// One run to repeat: the sizes of image and lattice, the parameters, and the digest its four
// realizations must give.
struct Pinned {
  std::string name;
  Dims image;
  Dims lattice;
  std::size_t template_size;
  std::size_t n_levels;
  std::uint32_t min_replicates;
  double servo;
  std::uint64_t digest;
};

TEST(SnesimLookup, RealizationsKeepTheCodesTheyAlwaysDrew) {
  const std::vector<Pinned> cases{
      {"plane", {48, 40, 1}, {36, 30, 1}, 24, 2, 3, 0.0, 213814673241074149ull},
      {"plane, servo", {48, 40, 1}, {30, 26, 1}, 16, 1, 1, 0.5, 13741648789217221558ull},
      {"block", {20, 18, 8}, {14, 12, 6}, 30, 1, 4, 0.0, 16498403650898208546ull},
  };
  for (const Pinned& c : cases) {
    SnesimParams p;
    p.template_size = c.template_size;
    p.n_levels = c.n_levels;
    p.min_replicates = c.min_replicates;
    p.servo = c.servo;
    // Targets are set only for the case that steers; the other two leave them unset.
    if (c.servo > 0.0) p.target_proportions = std::vector<double>{0.5, 0.3, 0.2};
    auto s = Snesim::zoned({image(c.image)}, p);
    ASSERT_TRUE(s) << s.error().message();
    core::Geometry g;
    g.count = c.lattice;
    const Lattice lattice(g);
    const std::vector<core::Point3> points{{2.5, 3.5, 0.5}, {9.5, 7.5, 0.5}};
    const std::vector<std::size_t> hard{2, 1};
    // Both thread counts must reach the same pinned digest, so work sharing may not affect a
    // single code.
    for (std::size_t threads : {1, 8}) {
      parallel::ThreadLimit limit(threads);
      // The digest reads the realizations themselves, hence Keep::all(). The count of 4 and the
      // seed 31 are part of what is pinned.
      auto run = s->simulate(lattice, HardCodes{points, hard}, std::nullopt, std::nullopt,
                             nullptr, 4, 31, Keep::all(), 0);
      ASSERT_TRUE(run) << run.error().message();
      EXPECT_EQ(digest(*run), c.digest) << c.name << ", " << threads << " threads";
    }
  }
}

}  // namespace
}  // namespace gralven::simulation::snesim
