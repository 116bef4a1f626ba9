// Categorical realizations of the single-normal-equation simulator: a
// multigrid random path, one search-tree lookup per node, the servosystem and
// soft probabilities, and the summary of the run.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "gralven/simulation/snesim.h"
#include "gralven/simulation/snesim_sim_internal.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/random.h"

namespace gralven::simulation::snesim {

namespace {

// Draws categorical realizations by visiting lattice nodes in a seeded random order and sampling
// each from training-image counts. The simulate method checks and prepares the inputs, then passes
// a callback that runs one realization per index. Within a realization, a node's neighbours form a
// data event, its tree lookup gives probabilities, and these are steered towards the target
// proportions and combined with soft data before the draw. Each drawn code is stored at once and
// conditions later nodes, so the visiting order affects the result.
SimError invalid(std::string m) { return SimError::invalid_parameters(std::move(m)); }

// The probabilities of accepted match i, divided by their sum (positive for
// every accepted depth).
void conditional(const SearchTree& tree, const TreeMatches& matches, std::size_t i,
                 std::vector<double>& p) {
  probabilities(matches.counts(i), tree.depth_row(0), tree.depth_row(matches.depth(i)), p);
  double sum = 0.0;
  for (double x : p) sum += x;
  for (double& x : p) x /= sum;
}

// Adds the servosystem's correction, unless one code is certain.
void steer(std::vector<double>& p, const std::vector<double>& correction) {
  // Dividing a lone positive entry by itself gives exactly 1.0, so the exact comparison works.
  // Without this exit, a positive correction could bring in codes that no matching event has. The
  // result need not sum to 1, since draw scales by the sum.
  if (std::find(p.begin(), p.end(), 1.0) != p.end()) return;
  const std::size_t m = std::min(p.size(), correction.size());
  for (std::size_t j = 0; j < m; ++j) p[j] = std::max(p[j] + correction[j], 0.0);
}

double total(const std::vector<double>& p) {
  double s = 0.0;
  for (double x : p) s += x;
  return s;
}

}  // namespace

// Reweights each count by how many positions of that code could be read to this depth, undoing the
// loss near borders. With row0 {60, 40}, row_d {30, 40} and counts {3, 4}, p becomes {6, 4}, so
// 0.6 and 0.4 once normalised, where raw counts would favour the second code. A zero count skips
// the division because row_d may then be zero too.
void probabilities(std::span<const std::uint32_t> counts, std::span<const std::uint32_t> row0,
                   std::span<const std::uint32_t> row_d, std::vector<double>& p) {
  p.resize(counts.size());
  for (std::size_t j = 0; j < counts.size(); ++j)
    p[j] = counts[j] > 0 ? (static_cast<double>(row0[j]) * static_cast<double>(counts[j])) /
                               static_cast<double>(row_d[j])
                         : 0.0;
}

SimResult<std::vector<std::size_t>> Snesim::realization(
    const Lattice& lattice, std::span<const HardDatum> hard, const HardMask& mask,
    std::optional<std::span<const SoftRow>> soft, const Classes& classes,
    std::uint64_t seed) const {
  const std::size_t k = n_codes();
  const std::size_t levels = params.n_levels;
  GRALVEN_ASSIGN_OR_RETURN(MultigridPath path, multigrid_path(lattice, levels, seed, mask.span()));

  std::vector<std::uint8_t> codes(lattice.len(), kNoCode);
  std::vector<std::uint64_t> count(k, 0);
  std::uint64_t counted = 0;
  // Hard data enter the running proportions before the first draw, so the servosystem accounts for
  // them.
  for (const HardDatum& d : hard) {
    codes[d.node] = d.code;
    ++count[d.code];
    ++counted;
  }
  random::ChaCha12 rng(random::child(seed, 1));

  std::size_t widest = 0;
  for (const auto& t : templates) widest = std::max(widest, t.size());
  std::vector<std::uint8_t> event;
  event.reserve(widest);
  std::vector<double> correction;
  correction.reserve(k);
  std::vector<double> p(k);
  TreeScratch scratch;

  const core::Geometry& grid = lattice.geometry();
  util::InterruptPoll poll(1024);
  for (const std::uint32_t v : path.order) {
    if (poll()) return std::unexpected(invalid("interrupted"));
    const core::Ijk ijk = grid.ijk(lattice.cell(v));
    // The level picks both template and tree, which must agree. For indices (4, 8, 2) and three
    // levels, only the lowest bit is clear in all three, giving level 1.
    const std::size_t level = detail::level_of(ijk, levels);
    event.clear();
    for (const GridOffset& g : templates[level]) {
      // A neighbour off the lattice still adds an entry, because the lookup takes position in the
      // event as tree depth.
      const auto w = detail::shifted_from(lattice, ijk, g);
      event.push_back(w ? codes[*w] : kNoCode);
    }
    correction.clear();
    // A code at 20 of 100 nodes with target 0.3 gets +0.1 times the gain. While nothing is
    // counted, the correction stays empty and steer changes nothing.
    if (targets && counted > 0) {
      const std::size_t m = std::min(k, targets->size());
      for (std::size_t j = 0; j < m; ++j)
        correction.push_back(
            ((*targets)[j] - static_cast<double>(count[j]) / static_cast<double>(counted)) *
            servo_gain);
    }
    const std::size_t cls = classes.node_class[v];
    const SearchTree& tree = (*classes.trees[cls])[level];
    const std::vector<double>& prior = targets ? *targets : images[classes.zones[cls]].proportions;
    // One draw per node, whatever follows.
    const double u = static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53;
    const std::vector<double>* row = nullptr;
    if (soft && (*soft)[v]) row = &*(*soft)[v];

    // The matches are a view into scratch, so they must be used up before the next lookup. Depth 0
    // is always present, which keeps index 0 valid in the fallback below.
    const TreeMatches matches = tree.lookup(event, params.min_replicates, scratch);
    std::optional<std::size_t> drawn;
    // The deepest accepted event first; a shallower one when the servosystem
    // or the soft row leave no category possible.
    for (std::size_t i = matches.size(); i-- > 0;) {
      conditional(tree, matches, i, p);
      steer(p, correction);
      if (row) {
        // Permanence of ratios: P(j) ∝ P_tree(j) · P_soft(j) / P0(j).
        const std::size_t m = std::min({k, row->size(), prior.size()});
        // With p {0.5, 0.5}, soft {0.6, 0.4} and prior {0.3, 0.7}, the entries become 1.0 and
        // about 0.29. A zero prior rules the code out instead of dividing by zero.
        for (std::size_t j = 0; j < m; ++j)
          p[j] = prior[j] > 0.0 ? p[j] * (*row)[j] / prior[j] : 0.0;
      }
      // The check comes before draw, which would return code 0 if nothing were positive.
      if (total(p) > 0.0) {
        drawn = detail::draw(p, u);
        break;
      }
    }
    if (!drawn) {
      // Every depth was cleared: the image's own counts (the root, always
      // the first match), without the soft row.
      conditional(tree, matches, 0, p);
      steer(p, correction);
      drawn = detail::draw(p, u);
    }
    codes[v] = static_cast<std::uint8_t>(*drawn);
    ++count[*drawn];
    ++counted;
  }
  return std::vector<std::size_t>(codes.begin(), codes.end());
}

SimResult<CategoricalSummary> Snesim::simulate(const Lattice& lattice,
                                               std::optional<HardCodes> hard,
                                               std::optional<std::span<const SoftRow>> soft,
                                               std::optional<std::span<const std::size_t>> zones,
                                               const estimation::LocalAnisotropy* anisotropy,
                                               std::size_t n, std::uint64_t seed,
                                               const Keep& keep, std::uint64_t budget) const {
  if (value_images)
    return std::unexpected(invalid("the training images are continuous; simulate values instead"));
  GRALVEN_ASSIGN_OR_RETURN(std::vector<HardDatum> snapped, snap(lattice, hard));
  const std::size_t k = n_codes();
  std::optional<std::vector<SoftRow>> rows;
  if (soft) {
    if (soft->size() != lattice.len())
      return std::unexpected(invalid("give one row of soft probabilities per target, " +
                                     std::to_string(lattice.len()) + ", got " +
                                     std::to_string(soft->size())));
    GRALVEN_ASSIGN_OR_RETURN(rows, Snesim::soft(*soft, k));
  }
  GRALVEN_ASSIGN_OR_RETURN(Preparation prepared,
                           prepare(lattice, zones, anisotropy, budget, snapped));
  std::optional<std::span<const SoftRow>> prepared_soft;
  if (rows) prepared_soft = std::span<const SoftRow>(*rows);
  // The callback captures locals by reference, including the span over rows, so it must not
  // outlive this call. Seeding from the index makes a realization independent of the order in
  // which they run.
  return categorical(n, k, keep, [&](std::size_t i) {
    return realization(lattice, snapped, prepared.hard, prepared_soft, prepared.classes,
                       random::child(seed, i));
  });
}

}  // namespace gralven::simulation::snesim
