/*
 * Merges undersized connected groups of equal-class rows into their surroundings and returns the
 * new class of each row. Grid cells are translated to row ranges, and those ranges give the
 * adjacency that both later phases walk. The first phase labels units by flood fill. The second
 * takes small units from an ordered queue, picks the class to join by touching volume and fuses
 * the units, with leader links mapping the original labels to the surviving unit.
 */
#include "gralven/blocks/units.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <type_traits>

#include "gralven/util/interrupt.h"

namespace gralven::blocks::classes {

// The two searches need the masked index and the parent list in ascending order.
std::pair<std::uint64_t, std::uint64_t> rows(const core::BlockModel& model, std::uint64_t cell) {
  return std::visit(
      [&](const auto& layout) -> std::pair<std::uint64_t, std::uint64_t> {
        using L = std::decay_t<decltype(layout)>;
        if constexpr (std::is_same_v<L, core::Regular>) {
          return {cell, cell + 1};
        } else if constexpr (std::is_same_v<L, core::Masked>) {
          // With index {2, 5, 9}, cell 5 gives {1, 2}, while cell 6 stops at the 9 and gives the
          // empty range {2, 2}.
          auto it = std::lower_bound(layout.index.begin(), layout.index.end(), cell);
          const auto at = static_cast<std::uint64_t>(it - layout.index.begin());
          if (it == layout.index.end() || *it != cell) return {at, at};
          return {at, at + 1};
        } else {
          // With parents {0, 0, 3}, cell 0 gives {0, 2} and cell 1 gives the empty range {2, 2}.
          auto [lo, hi] = std::equal_range(layout.parent.begin(), layout.parent.end(), cell);
          return {static_cast<std::uint64_t>(lo - layout.parent.begin()),
                  static_cast<std::uint64_t>(hi - layout.parent.begin())};
        }
      },
      model.layout());
}

void neighbors(const core::BlockModel& model, std::uint64_t row, unsigned connectivity,
               std::vector<std::uint64_t>& out) {
  out.clear();
  const core::Geometry& g = model.geometry();
  const core::Ijk ijk = g.ijk(model.cell_of(row));
  for (int dz = -1; dz <= 1; ++dz) {
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        // An offset such as (1, 1, 0) sums to 2 and is skipped; (0, 0, 0) passes, so blocks
        // sharing one cell count as adjacent.
        if (connectivity == 6 && std::abs(dx) + std::abs(dy) + std::abs(dz) > 1) continue;
        const std::array<int, 3> d{dx, dy, dz};
        core::Ijk at{};
        bool inside = true;
        for (int a = 0; a < 3; ++a) {
          if ((d[a] < 0 && ijk[a] == 0) || (d[a] > 0 && ijk[a] + 1 >= g.count[a])) inside = false;
          // A step of -1 becomes 2^64 - 1 and the unsigned sum wraps to one less. At a border the
          // result is meaningless, so `inside` must be tested before the index is computed.
          at[a] = ijk[a] + static_cast<std::uint64_t>(static_cast<std::int64_t>(d[a]));
        }
        if (!inside) continue;
        const auto [lo, hi] = rows(model, g.index(at));
        for (std::uint64_t r = lo; r < hi; ++r)
          if (r != row) out.push_back(r);
      }
    }
  }
}

namespace {

constexpr std::uint64_t kUnset = std::numeric_limits<std::uint64_t>::max();

// Root of a unit through the leader links, halving the path on the way.
std::uint64_t find(std::vector<std::uint64_t>& leader, std::uint64_t u) {
  while (leader[u] != u) {
    // With links 5 to 3 to 1, where 1 is a root, 5 is relinked to 1 and the walk goes straight
    // there.
    leader[u] = leader[leader[u]];
    u = leader[u];
  }
  return u;
}

}  // namespace

BlockResult<std::vector<std::uint32_t>> remove_small_units(
    const core::BlockModel& model, std::span<const std::uint32_t> classes,
    const MinimumSize& minimum, unsigned connectivity,
    std::optional<std::span<const std::uint32_t>> domains) {
  const std::uint64_t n = model.rows();
  if (classes.size() != n) return std::unexpected(BlockModelError::invalid_grid("one class per block"));
  if (domains && domains->size() != classes.size())
    return std::unexpected(BlockModelError::invalid_grid("one domain per block"));
  if (connectivity != 6 && connectivity != 26)
    return std::unexpected(BlockModelError::invalid_grid("connectivity must be 6 or 26"));
  if (const auto* v = std::get_if<MinVolume>(&minimum); v && !(std::isfinite(v->value) && v->value >= 0.0))
    return std::unexpected(
        BlockModelError::invalid_grid("min volume must be finite and not negative"));

  const bool by_volume = std::holds_alternative<MinVolume>(minimum);
  const double threshold = by_volume ? std::get<MinVolume>(minimum).value
                                     : static_cast<double>(std::get<MinBlocks>(minimum).count);
  const std::vector<double> volumes = model.volumes();
  const auto same_domain = [&](std::uint64_t a, std::uint64_t b) {
    return !domains || (*domains)[a] == (*domains)[b];
  };

  // Label the units by an explicit stack walk; a unit's id is its lowest row.
  std::vector<std::uint64_t> unit(n, kUnset);
  std::vector<std::uint64_t> stack;
  std::vector<std::uint64_t> around;
  util::InterruptPoll poll;
  const auto interrupted = [] { return std::unexpected(BlockModelError::message("interrupted")); };
  for (std::uint64_t s = 0; s < n; ++s) {
    if (unit[s] != kUnset) continue;
    // Rows are labelled when pushed, not when popped, so none enters the stack twice. The
    // ascending scan makes the first unlabelled row the lowest of its unit.
    unit[s] = s;
    stack.push_back(s);
    while (!stack.empty()) {
      if (poll()) return interrupted();
      const std::uint64_t r = stack.back();
      stack.pop_back();
      neighbors(model, r, connectivity, around);
      for (std::uint64_t v : around) {
        if (unit[v] != kUnset || classes[v] != classes[r] || !same_domain(v, r)) continue;
        unit[v] = s;
        stack.push_back(v);
      }
    }
  }

  // Indexed by unit id, which is a row number, so slots of rows that are not the lowest of their
  // unit stay empty.
  std::vector<std::vector<std::uint64_t>> members(n);
  std::vector<double> size(n, 0.0);
  for (std::uint64_t r = 0; r < n; ++r) {
    members[unit[r]].push_back(r);
    size[unit[r]] += by_volume ? volumes[r] : 1.0;
  }
  std::vector<std::uint64_t> leader(n);
  for (std::uint64_t u = 0; u < n; ++u) leader[u] = u;
  std::vector<std::uint32_t> current(classes.begin(), classes.end());

  // Ordered by size, then id, so equal sizes are handled lowest id first. A unit exactly at the
  // threshold is not queued.
  std::set<std::pair<double, std::uint64_t>> queue;
  for (std::uint64_t u = 0; u < n; ++u)
    if (!members[u].empty() && size[u] < threshold) queue.emplace(size[u], u);

  // Rows met for the unit being handled carry its stamp.
  std::vector<std::uint64_t> met(n, kUnset);
  std::uint64_t stamp = 0;
  std::vector<std::uint64_t> touching;
  std::map<std::uint32_t, double> tally;
  std::vector<std::uint64_t> merge;
  while (!queue.empty()) {
    const std::uint64_t u = queue.begin()->second;
    queue.erase(queue.begin());
    if (members[u].empty()) continue;
    ++stamp;
    touching.clear();
    tally.clear();
    for (std::uint64_t r : members[u]) {
      if (poll()) return interrupted();
      neighbors(model, r, connectivity, around);
      for (std::uint64_t v : around) {
        // The stamp counts a row once per handled unit: a neighbour of volume 10 touching three
        // member rows adds 10, not 30.
        if (!same_domain(v, r) || current[v] == current[r] || met[v] == stamp) continue;
        met[v] = stamp;
        touching.push_back(v);
        // Volume decides the class to join even when the minimum is a block count.
        tally[current[v]] += volumes[v];
      }
    }
    if (tally.empty()) continue;  // nothing to join: stays as it is

    std::uint32_t k = tally.begin()->first;
    double best = tally.begin()->second;
    // Codes ascend and the comparison is strict, so a tie goes to the lowest code: {2: 30, 5: 30}
    // picks 2.
    for (const auto& [code, volume] : tally) {
      if (volume > best) {
        best = volume;
        k = code;
      }
    }

    merge.clear();
    // `unit` keeps the first labels, so the root must be looked up; several rows of one unit give
    // duplicates, removed below.
    for (std::uint64_t v : touching)
      if (current[v] == k) merge.push_back(find(leader, unit[v]));
    merge.push_back(u);
    std::sort(merge.begin(), merge.end());
    merge.erase(std::unique(merge.begin(), merge.end()), merge.end());

    // Must precede the splice, which may empty this list. The other units being merged already
    // have class k.
    for (std::uint64_t r : members[u]) current[r] = k;

    // Keeping the longest list means a moved row lands in a list at least twice as long as its old
    // one, which bounds the copying.
    std::uint64_t s = merge.front();
    for (std::uint64_t w : merge)
      if (members[w].size() > members[s].size()) s = w;  // ascending ids: ties keep the smaller

    // Entries are found by their exact size, so they must go before any size changes; erasing an
    // absent one does nothing.
    for (std::uint64_t w : merge) queue.erase({size[w], w});
    for (std::uint64_t w : merge) {
      if (w == s) continue;
      leader[w] = s;
      auto& into = members[s];
      into.insert(into.end(), std::make_move_iterator(members[w].begin()),
                  std::make_move_iterator(members[w].end()));
      members[w].clear();
      members[w].shrink_to_fit();
      size[s] += size[w];
    }
    // With a threshold of 10, 3 joining 4 gives 7 and is queued again, while 3 joining 8 gives 11
    // and is finished. Each merge leaves fewer non-empty units, so the loop ends.
    if (size[s] < threshold) queue.emplace(size[s], s);
  }
  return current;
}

}  // namespace gralven::blocks::classes
