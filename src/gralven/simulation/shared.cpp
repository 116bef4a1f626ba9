/*
 * Draws a batch of Gaussian realizations on a lattice along one random path, so that each node is
 * kriged once and its weights serve the whole batch. sgs_shared checks the input, fits the score
 * transforms, builds a search tree and a template per search and lays out the path. It then works
 * through the path in chunks: plan finds the neighbours and weights from path positions alone, and
 * the draws follow in waves, because they read values of earlier nodes. Results stay in score
 * units until SharedBatch::realization turns one member back into data units. The size functions
 * give the memory per node and the batch that fits a budget.
 */
#include "gralven/simulation/shared.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <tuple>

#include "gralven/estimation/krige.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/random.h"
#include "gralven/util/text.h"

namespace gralven::simulation {
namespace {

// Bounds how many plans, with their weight lists, are held at once, and how many nodes pass
// between two interrupt checks. Plans don't read simulated values, so the chunk size does not
// change the results.
constexpr std::size_t kChunk = 65536;

SimError invalid(std::string m) { return SimError::invalid_parameters(std::move(m)); }

// Maps a double to an integer with the same order. Negative numbers have their lower 63 bits
// flipped, since their bit patterns grow with magnitude: -0.0 becomes -1 and 0.0 becomes 0. NaN
// also gets a fixed place, so a sort on these keys always has a valid ordering.
std::int64_t total_key(double x) {
  std::int64_t i;
  std::memcpy(&i, &x, sizeof i);
  return i < 0 ? i ^ std::numeric_limits<std::int64_t>::max() : i;
}

// The part of a node's kriging that all members share. The data have the same scores in each
// realization, so their contribution is already summed into the mean; simulated nodes differ by
// member, so their weights are kept.
struct Plan {
  std::vector<std::pair<std::uint32_t, double>> weights;
  double mean = 0.0;
  double variance = 0.0;
};

// Read-only inputs of plan, shared by the worker threads. The spans and pointers borrow from
// sgs_shared's arguments and locals, which must stay alive and unmoved while plans are made.
struct Context {
  const Lattice* lattice = nullptr;
  Eigen::Matrix3d frame;
  std::span<const Point> coords;
  std::span<const Sample> samples;
  std::span<const double> scores;
  std::span<const SearchTree> trees;
  std::span<const Template> templates;
  std::span<const Search> searches;
  // Place of each node on the path; a node may use another only if that one has a smaller place.
  std::span<const std::uint32_t> position;
  std::optional<std::span<const std::uint32_t>> node_domains;
  const Variogram* variogram = nullptr;
  double no_neighbour_variance = 1.0;
};

Point centroid(const Context& c, std::size_t node) {
  return c.lattice->geometry().point(c.frame, c.lattice->cell(node), {0.5, 0.5, 0.5});
}

struct Candidate {
  double distance;
  int kind;  // 0 datum, 1 node
  std::size_t index;
};

// Needs at least one search pass, since the fallback index below would wrap on an empty list;
// sgs_shared rejects that case earlier.
SimResult<Plan> plan(const Context& c, std::size_t node) {
  const Point target = centroid(c, node);
  std::optional<std::uint32_t> domain;
  if (c.node_domains) domain = (*c.node_domains)[node];
  // If no pass finds a datum, the last pass still supplies the template and the sample limit, so
  // the node can be conditioned on simulated nodes alone.
  std::size_t pass = c.trees.size() - 1;
  std::vector<std::size_t> data;
  for (std::size_t s = 0; s < c.trees.size(); ++s) {
    auto found = c.trees[s].neighbors_in(target, domain);
    // Only data decide the pass. The first one that finds a datum wins, even if a later one would
    // find more.
    if (found && !found->empty()) {
      pass = s;
      data = std::move(*found);
      break;
    }
  }
  const SearchTree& tree = c.trees[pass];
  const std::size_t max_samples = static_cast<std::size_t>(c.searches[pass].max_samples);
  const std::vector<TemplateOffset>& offsets = c.templates[pass].offsets;
  std::vector<Candidate> candidates;
  // The nodes taken are at most the template's, whatever max_samples allows.
  candidates.reserve(data.size() + std::min(max_samples, offsets.size()));
  // These distances are sorted together with the template's, so both must be measured in the same
  // search ellipsoid.
  for (std::size_t i : data) candidates.push_back({tree.distance(target, c.coords[i]), 0, i});
  const std::uint32_t here = c.position[node];
  std::size_t accepted = 0;
  for (const TemplateOffset& off : offsets) {
    // Stopping here keeps the nearest nodes only as long as the template lists its offsets by
    // increasing distance.
    if (accepted >= max_samples) break;
    const std::optional<std::size_t> q = c.lattice->shifted(node, off.offset);
    // Skips cells off the lattice and nodes that come later on the path. Testing the place instead
    // of a value lets plans run before anything in the chunk is drawn.
    if (!q || !(c.position[*q] < here)) continue;
    if (c.node_domains && (*c.node_domains)[*q] != *domain) continue;
    candidates.push_back({off.distance, 1, *q});
    ++accepted;
  }
  // Ties in distance go to data before nodes, then to the lower index, so the choice and the order
  // of the kriging system are reproducible.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return std::make_tuple(total_key(a.distance), a.kind, a.index) <
           std::make_tuple(total_key(b.distance), b.kind, b.index);
  });
  // Data and nodes share one limit: with max_samples 20, 15 data and 20 nodes make 35 candidates,
  // of which the nearest 20 stay.
  if (candidates.size() > max_samples) candidates.resize(max_samples);
  Plan p;
  if (candidates.empty()) {
    p.variance = c.no_neighbour_variance;
    return p;
  }
  std::vector<Sample> samples;
  samples.reserve(candidates.size());
  for (const Candidate& k : candidates) {
    const Point at = k.kind == 0 ? c.coords[k.index] : centroid(c, k.index);
    // The value is left at 0 because only the weights and the variance of the result are used; the
    // real scores are applied below.
    samples.push_back(Sample{at[0], at[1], at[2], 0.0, 0.0, std::nullopt, std::nullopt});
  }
  // Simple kriging about 0 does not force the weights to sum to 1. The remainder belongs to the
  // mean 0, so no extra term is added to the estimate.
  auto kriged = estimation::krige(estimation::Kind::simple(0.0), target, samples, *c.variogram);
  if (!kriged) return std::unexpected(SimError::from(kriged.error()));
  const std::size_t used = std::min(kriged->weights.size(), candidates.size());
  for (std::size_t j = 0; j < used; ++j) {
    const Candidate& k = candidates[j];
    const double w = kriged->weights[j];
    // Weights match candidates by position, so the sorted order must not change between building
    // the samples and this loop.
    if (k.kind == 1)
      p.weights.emplace_back(static_cast<std::uint32_t>(k.index), w);
    else
      p.mean += w * c.scores[k.index];
  }
  // Rounding can leave a tiny negative variance, which would give NaN in the square root of the
  // draw.
  p.variance = kriged->variance < 0.0 ? 0.0 : kriged->variance;
  return p;
}

// The data that sit exactly at a node's block centroid: (node, datum), the
// smallest datum index per node.
std::vector<std::pair<std::size_t, std::size_t>> datum_nodes(
    const Lattice& lattice, const Eigen::Matrix3d& frame, std::span<const Point> coords,
    const std::optional<DomainCodes>& domains) {
  const core::Geometry& g = lattice.geometry();
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t i = 0; i < coords.size(); ++i) {
    const auto loc = g.locate(frame, coords[i]);
    if (!loc) continue;
    std::size_t node = loc->cell;
    // With a cell list, a node's number is its position in that list, which must be ascending for
    // the binary search. For cells 3, 7, 9, cell 7 is node 1 and cell 8 has no node.
    if (lattice.cells()) {
      const auto& cells = *lattice.cells();
      auto it = std::lower_bound(cells.begin(), cells.end(), loc->cell);
      if (it == cells.end() || *it != loc->cell) continue;
      node = static_cast<std::size_t>(it - cells.begin());
    }
    if (domains && domains->data[i] != domains->targets[node]) continue;
    // The match is exact on all three coordinates. A datum slightly off the centroid remains
    // ordinary conditioning data and the node is simulated.
    const Point centre = g.point(frame, loc->cell, {0.5, 0.5, 0.5});
    if (!(centre[0] == coords[i][0] && centre[1] == coords[i][1] && centre[2] == coords[i][2]))
      continue;
    pairs.emplace_back(node, i);
  }
  // Sorting by node, then datum, puts the smallest datum first, and unique keeps the first: of (4,
  // 9) and (4, 2), (4, 2) stays.
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; }),
              pairs.end());
  return pairs;
}

// Takes half the smallest template half-width among axes with at least two cells, then the floor
// of its log2, capped at 6. Half-widths 20 and 12 give 12 / 2 = 6, hence 2 levels; a lattice with
// a single cell on each axis gives 0.
std::size_t levels_from(const Lattice& lattice, const Template& first) {
  const auto& count = lattice.geometry().count;
  std::optional<std::uint64_t> smallest;
  for (int a = 0; a < 3; ++a)
    if (count[a] >= 2)
      smallest = smallest ? std::min(*smallest, first.half_widths[a]) : first.half_widths[a];
  if (!smallest) return 0;
  const std::uint64_t half = std::max<std::uint64_t>(*smallest / 2, 1);
  std::size_t levels = 0;
  while ((half >> (levels + 1)) != 0) ++levels;  // floor(log2(half))
  return std::min<std::size_t>(levels, 6);
}

}  // namespace

// `member` counts within the batch, from 0, and is not range-checked.
std::vector<double> SharedBatch::realization(std::size_t member) const {
  std::vector<double> out(nodes);
  parallel::for_each(
      nodes,
      [&](std::size_t p) {
        std::optional<std::uint32_t> code;
        if (node_domains) code = (*node_domains)[p];
        const Transform* tf = data_transforms.of(code);
        const double t = trend ? trend->nodes[p] : 0.0;
        // The members of one node lie side by side: with batch 100, member 5 of node 3 is at 305.
        const double y = static_cast<double>(values[p * batch + member]);
        // A node whose domain has no fitted transform becomes NaN.
        out[p] = tf ? tf->back(y, t) : std::numeric_limits<double>::quiet_NaN();
      },
      4096);
  // Nodes fixed by a datum were never drawn and hold 0 in `values`, so this must follow the loop.
  // They take the datum's value directly, without a round trip through the transform.
  for (const auto& [node, value] : datum_values) out[node] = value;
  return out;
}

// Returns the first blocking feature as text for an error message, or nothing when a shared path
// can be used.
std::optional<std::string_view> shared_unsupported(std::span<const Search> searches,
                                                   bool local_anisotropy, bool simulated_domains) {
  if (local_anisotropy) return "local anisotropy";
  if (simulated_domains) return "simulated domains";
  for (const Search& s : searches)
    if (s.octant || s.sectors) return "octant or sector searches";
  for (const Search& s : searches)
    if (s.high_grade) return "high-grade restrictions";
  for (const Search& s : searches)
    if (s.soft) return "soft boundaries";
  for (const Search& s : searches)
    if (s.min_holes) return "min_holes";
  return std::nullopt;
}

// Bytes per node with one realization in flight; the final 4 are that realization's float. The
// other terms must agree with shared_batch. With n 100, 2 cutoffs, nothing kept and all values: 32
// + 24 + 800 + 4 = 860.
double shared_node_bytes(std::size_t n, std::size_t cutoffs, bool all_values, std::size_t kept) {
  return 32.0 + 12.0 * static_cast<double>(cutoffs) + 8.0 * static_cast<double>(kept) +
         (all_values ? 8.0 * static_cast<double>(n) : 0.0) + 4.0;
}

// The largest batch within the budget, at least 1 and at most n, or an error if not even one
// realization fits. For a million nodes at 32 bytes and a budget of 100 MB, (100 - 32) / 4 = 17
// members fit. The 128-bit type keeps the products from overflowing.
SimResult<std::size_t> shared_batch(std::size_t nodes, std::size_t n, std::size_t cutoffs,
                                    bool all_values, std::size_t kept, std::uint64_t budget) {
  using U = unsigned __int128;
  const U per_node = U(32) + U(12) * cutoffs + U(8) * kept + (all_values ? U(8) * n : U(0));
  const U fixed = U(nodes) * per_node;
  // Counting at least one node avoids a division by zero below.
  const U member = U(4) * std::max<std::size_t>(nodes, 1);
  const U need = fixed + member;
  // Past this test the subtraction below cannot wrap and at least one member fits.
  if (need > U(budget))
    return std::unexpected(invalid(
        "this run needs about " + util::fixed_number(static_cast<double>(need) / 1e9, 1) +
        " GB for " + std::to_string(nodes) + " nodes with one realization in flight, above the " +
        util::fixed_number(static_cast<double>(budget) / 1e9, 1) +
        " GB budget; drop quantiles and tolerances, keep fewer realizations or simulate fewer "
        "nodes"));
  const U fit = (U(budget) - fixed) / member;
  const U cap = U(std::max<std::size_t>(n, 1));
  return static_cast<std::size_t>(std::min(fit, cap));
}

// Simulates realizations `start` up to but excluding `end`. The path depends on the run seed and
// each member's draws on its absolute index, so a realization comes out the same however the run
// is split into batches.
SimResult<SharedBatch> sgs_shared(std::span<const Point> coords, std::span<const double> values,
                                  std::optional<std::span<const double>> weights,
                                  std::optional<std::span<const std::uint32_t>> hole_ids,
                                  const std::optional<DomainCodes>& domains,
                                  const std::optional<TrendInput>& trend,
                                  const Variogram& variogram, const SharedParams& params,
                                  std::size_t start, std::size_t end,
                                  const std::optional<SharedSecondary>& secondary) {
  // 1.
  if (auto blocker = shared_unsupported(params.searches, false, false))
    return std::unexpected(invalid("a shared path does not support " + std::string(*blocker)));
  // 2-3.
  const Lattice& lattice = *params.lattice;
  const std::size_t nodes = lattice.len();
  if (coords.size() != values.size()) return std::unexpected(invalid("data length mismatch"));
  if (coords.empty())
    return std::unexpected(SimError::insufficient_data("no conditioning data"));
  if (params.searches.empty()) return std::unexpected(invalid("need at least one search"));
  if (end <= start) return std::unexpected(invalid("need at least one realization"));
  // 4-5.
  GRALVEN_TRY(check(domains, coords.size(), nodes));
  if (trend && trend->nodes.size() != nodes)
    return std::unexpected(invalid("one trend value per node"));
  if (secondary) {
    if (secondary->rows.empty()) return std::unexpected(invalid("one secondary value per node"));
    for (const auto& row : secondary->rows)
      if (row.size() != nodes) return std::unexpected(invalid("one secondary value per node"));
  }
  // 6.
  GRALVEN_ASSIGN_OR_RETURN(Holes ids, holes(hole_ids, coords.size()));
  using Codes = std::optional<std::span<const std::uint32_t>>;
  using Values = std::optional<std::span<const double>>;
  const Codes data_codes = domains ? Codes(domains->data) : std::nullopt;
  const Codes node_codes = domains ? Codes(domains->targets) : std::nullopt;
  GRALVEN_ASSIGN_OR_RETURN(
      Transforms fitted,
      Transforms::fit(values, weights, data_codes, trend ? Values(trend->data) : std::nullopt,
                      trend ? trend->classes : 0));
  const std::vector<Sample> samples = data(coords, values, ids, data_codes);
  // 7-8.
  std::vector<SearchTree> trees;
  // Trees, templates and searches run in parallel: plan uses one pass number for all three.
  std::vector<Template> templates;
  trees.reserve(params.searches.size());
  for (const Search& s : params.searches) {
    trees.push_back(tree(samples, s, variogram, nullptr));
    Eigen::Matrix3d f;
    // The tree's frame is a flat array stored by columns, so f(0, 2) is m[6].
    const auto& m = trees.back().frame();
    for (int a = 0; a < 3; ++a)
      for (int j = 0; j < 3; ++j) f(a, j) = m[3 * j + a];
    GRALVEN_ASSIGN_OR_RETURN(Template t, Template::make(lattice, f, s.radius));
    templates.push_back(std::move(t));
  }
  // 9-11.
  const std::size_t levels = params.levels ? *params.levels : levels_from(lattice, templates[0]);
  const Eigen::Matrix3d frame = lattice.geometry().frame();
  const auto fixed = datum_nodes(lattice, frame, coords, domains);
  // A plain array is used because std::vector<bool> cannot be viewed as a span of bool.
  std::unique_ptr<bool[]> skip_flags(new bool[nodes]());
  for (const auto& [node, datum] : fixed) skip_flags[node] = true;
  GRALVEN_ASSIGN_OR_RETURN(
      MultigridPath path,
      multigrid_path(lattice, levels, params.seed, std::span<const bool>(skip_flags.get(), nodes)));
  // 12-14.
  const std::size_t batch = end - start;
  std::vector<std::uint64_t> seeds(batch);
  // Members are seeded by absolute index, start + m, not by their place in the batch.
  for (std::size_t m = 0; m < batch; ++m) seeds[m] = child(params.seed, start + m);
  SharedBatch out;
  out.values.assign(nodes * batch, 0.0f);
  out.batch = batch;
  out.nodes = nodes;
  Context ctx;
  ctx.lattice = &lattice;
  ctx.frame = frame;
  ctx.coords = coords;
  ctx.samples = samples;
  ctx.scores = fitted.scores;
  ctx.trees = trees;
  ctx.templates = templates;
  ctx.searches = params.searches;
  ctx.position = path.position;
  ctx.node_domains = node_codes;
  ctx.variogram = &variogram;
  // With a secondary, an isolated node must start at the total sill for the update below to be
  // consistent: d is then the sill, lambda equals rho and the variance becomes sill * (1 - rho *
  // rho).
  ctx.no_neighbour_variance = secondary ? variogram.total_sill() : 1.0;
  const double sill = variogram.total_sill();

  // Draws one node for all members. Every node in the plan's weights must already have its values
  // in `out.values`; the result goes to the caller's buffer.
  auto draw = [&](const Plan& p, std::size_t node, std::vector<float>& member_values) {
    for (std::size_t m = 0; m < batch; ++m) {
      // Negative zero is the exact neutral element of addition; starting from 0.0 would turn a sum
      // of -0.0 into 0.0.
      double sum = -0.0;
      for (const auto& [q, w] : p.weights)
        sum = sum + static_cast<double>(out.values[static_cast<std::size_t>(q) * batch + m]) * w;
      double est = p.mean + sum;
      double var = p.variance;
      if (secondary) {
        const double rho = secondary->rho;
        // Rows are reused in turn: with 3 rows, realization 4 reads row 1.
        const double s = secondary->rows[(start + m) % secondary->rows.size()][node];
        // Combines the kriged distribution with the secondary score. With sill 1, var 0.5 and rho
        // 0.8, d is 0.68, lambda 0.588 and j 0.529, so the variance falls to 0.265. With rho 0
        // nothing changes.
        const double d = sill - (sill - var) * rho * rho;
        // Reached for instance with rho 1 and var 0, where lambda would be 0 / 0; the kriged mean
        // is kept and the draw has no spread.
        if (d <= 0.0) {
          var = 0.0;
        } else {
          const double lambda = var * rho / d;
          const double j = 1.0 - rho * lambda;
          est = est * j + lambda * s;
          var = j * var;
          // Written as a negation so that NaN also becomes 0.
          if (!(var > 0.0)) var = 0.0;
        }
      }
      // The random numbers come from the member seed and the node index, not from a running
      // generator, so thread timing and drawing order cannot affect them.
      const std::uint64_t t = child(seeds[m], node);
      const std::uint64_t a = mix(t);
      const std::uint64_t b = mix(a);
      // The top 53 bits fill a double's precision. The added half step keeps u1 above 0, so the
      // logarithm in the Box-Muller formula stays finite.
      const double u1 = static_cast<double>(a >> 11) * 0x1.0p-53 + 0x1.0p-54;
      const double u2 = static_cast<double>(b >> 11) * 0x1.0p-53;
      const double z = std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
      member_values[m] = static_cast<float>(est + z * std::sqrt(var));
    }
  };

  // 15.
  const std::size_t total = path.order.size();
  for (std::size_t base = 0; base < total; base += kChunk) {
    if (util::interrupt_requested()) return std::unexpected(invalid("interrupted"));
    const std::size_t count = std::min(kChunk, total - base);
    auto plans = parallel::try_collect<Plan, SimError>(
        count, [&](std::size_t i) { return plan(ctx, path.order[base + i]); }, 64);
    if (!plans) return std::unexpected(std::move(plans).error());
    // Waves: no node of a wave uses another node of the same wave.
    std::vector<std::uint32_t> wave(count, 0);
    std::uint32_t last = 0;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t w = 0;
      bool inside = false;
      for (const auto& [q, weight] : (*plans)[i].weights) {
        // Relies on `position` being the inverse of `order`: a neighbour in this chunk then has an
        // earlier place, and its wave is already known. Neighbours before `base` have their values
        // and impose no wait.
        const std::uint32_t place = path.position[q];
        if (place >= base) {
          const std::uint32_t before = wave[place - base];
          // One wave after the latest neighbour: if A has none in the chunk, B uses A and C uses
          // both, they get waves 0, 1 and 2.
          w = inside ? std::max(w, before + 1) : before + 1;
          inside = true;
        }
      }
      wave[i] = w;
      last = std::max(last, w);
    }
    std::vector<std::vector<std::size_t>> members(static_cast<std::size_t>(last) + 1);
    for (std::size_t i = 0; i < count; ++i) members[wave[i]].push_back(i);
    // Waves must run in ascending order. Within one, workers only read `out.values`; their buffers
    // are copied in after all have finished.
    for (const auto& in_wave : members) {
      std::vector<std::vector<float>> drawn(in_wave.size());
      parallel::for_each(
          in_wave.size(),
          [&](std::size_t k) {
            const std::size_t i = in_wave[k];
            drawn[k].resize(batch);
            draw((*plans)[i], path.order[base + i], drawn[k]);
          },
          16);
      for (std::size_t k = 0; k < in_wave.size(); ++k) {
        const std::size_t node = path.order[base + in_wave[k]];
        std::copy(drawn[k].begin(), drawn[k].end(), out.values.begin() + node * batch);
      }
    }
  }
  // 16-17.
  out.datum_values.reserve(fixed.size());
  for (const auto& [node, datum] : fixed) out.datum_values.emplace_back(node, values[datum]);
  // The transforms can be moved only now, because the context's scores were a view into them
  // during planning.
  out.data_transforms = std::move(fitted);
  // Domain codes and trend remain views of the caller's arrays, which must outlive the batch for
  // realization to work.
  out.node_domains = node_codes;
  out.trend = trend;
  return out;
}

}  // namespace gralven::simulation
