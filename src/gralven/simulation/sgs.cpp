/*
 * Simulates values at target nodes one after another along a random path: each node is kriged in
 * score space from the data and the nodes drawn before it, drawn at random, transformed back and
 * added to the samples later nodes search. sgs, sgs_in and cosgs check their inputs, fit the
 * transforms and hand over to the engine, which works through a Space for the model and the draw
 * and a Rescore for moving values between domains. Kriging runs speculatively in parallel over
 * short stretches of the path, while random draws and changes to the samples happen serially in
 * path order.
 */
#include "gralven/simulation/sgs.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "gralven/estimation/krige.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/text.h"

namespace gralven::simulation {

// ---- conditioning inputs -------------------------------------------------------

SimResult<Holes> holes(std::optional<std::span<const std::uint32_t>> ids, std::size_t n) {
  // Without ids the result still has one entry per datum, each left at its default.
  if (!ids) return Holes(n);
  if (ids->size() != n) return std::unexpected(SimError::invalid_parameters("one hole per datum"));
  return Holes(ids->begin(), ids->end());
}

// Zips the parallel inputs into samples, keeping their order, so that sample i stays datum i.
// Lengths are not checked here: values and domains must be at least as long as coords, while
// missing holes are left unset.
std::vector<Sample> data(std::span<const Point> coords, std::span<const double> values,
                         std::span<const std::optional<std::uint32_t>> holes,
                         std::optional<std::span<const std::uint32_t>> domains) {
  std::vector<Sample> out(coords.size());
  for (std::size_t i = 0; i < coords.size(); ++i) {
    Sample& s = out[i];
    s.x = coords[i][0];
    s.y = coords[i][1];
    s.z = coords[i][2];
    s.value = values[i];
    if (i < holes.size()) s.hole = holes[i];
    if (domains) s.domain = (*domains)[i];
  }
  return out;
}

// Without local anisotropies the variogram's anisotropy is passed along to the tree. With them the
// search is copied and its own anisotropy dropped, which leaves the caller's search unchanged.
SearchTree tree(std::span<const Sample> samples, const Search& search, const Variogram& variogram,
                const AnisotropyField* local) {
  if (local == nullptr) return SearchTree(samples, search, variogram.anisotropy());
  // Each query brings the node's own ellipsoid, so the index is isotropic.
  Search isotropic = search;
  isotropic.anisotropy.reset();
  return SearchTree(samples, isotropic);
}

// Every node's code must occur among the data, since a domain without samples has nothing to fit a
// transform on; codes that occur only in the data are allowed. The data codes are sorted and made
// unique once, so each node costs one binary search.
SimResult<void> check(const std::optional<DomainCodes>& codes, std::size_t n, std::size_t m) {
  if (!codes) return {};
  if (codes->data.size() != n) return std::unexpected(SimError::invalid_parameters("one domain per datum"));
  if (codes->targets.size() != m) return std::unexpected(SimError::invalid_parameters("one domain per node"));
  std::vector<std::uint32_t> present(codes->data.begin(), codes->data.end());
  std::ranges::sort(present);
  const auto [first, last] = std::ranges::unique(present);
  present.erase(first, last);
  for (std::uint32_t code : codes->targets) {
    if (!std::ranges::binary_search(present, code))
      return std::unexpected(
          SimError::invalid_parameters("domain " + std::to_string(code) + " has no samples"));
  }
  return {};
}

// Shared by sgs_in and cosgs, and run before any fitting or tree building, because the code after
// it indexes by datum and by node without checking again. Returns the converted hole ids so that
// callers need not build them twice.
SimResult<Holes> inputs(std::span<const Point> coords, std::span<const double> values,
                        std::optional<std::span<const std::uint32_t>> hole_ids,
                        const std::optional<DomainCodes>& codes,
                        const std::optional<TrendInput>& trend, std::size_t m,
                        const SgsParams& params, const AnisotropyField* local) {
  const std::size_t n = values.size();
  if (coords.size() != n) return std::unexpected(SimError::invalid_parameters("data length mismatch"));
  if (n == 0) return std::unexpected(SimError::insufficient_data("no conditioning data"));
  for (double v : values) {
    if (!std::isfinite(v))
      return std::unexpected(SimError::invalid_parameters("data value " + util::message_number(v) +
                                                          " is not finite"));
  }
  if (params.searches.empty())
    return std::unexpected(SimError::invalid_parameters("need at least one search"));
  GRALVEN_ASSIGN_OR_RETURN(Holes ids, holes(hole_ids, n));
  GRALVEN_TRY(check(codes, n, m));
  if (trend && trend->nodes.size() != m)
    return std::unexpected(SimError::invalid_parameters("one trend value per node"));
  if (local != nullptr && local->size() != m)
    return std::unexpected(SimError::invalid_parameters("one local anisotropy per grid node"));
  return ids;
}

// Tries the searches in order and returns the index of the first that finds a neighbour for node
// i; an absent and an empty result both move on to the next. Nothing is returned when all of them
// fail.
std::optional<std::size_t> first_pass(std::span<const SearchTree> trees,
                                      const AnisotropyField* local,
                                      std::span<const std::uint32_t> target_domains, std::size_t i,
                                      const Point& t) {
  std::optional<Anisotropy> aniso;
  if (local != nullptr) aniso = local->anisotropy(i);
  std::optional<std::uint32_t> domain;
  if (!target_domains.empty()) domain = target_domains[i];
  for (std::size_t p = 0; p < trees.size(); ++p) {
    auto found = aniso ? trees[p].neighbors_within(t, domain, *aniso) : trees[p].neighbors_in(t, domain);
    if (found && !found->empty()) return p;
  }
  return std::nullopt;
}

namespace {

// The trees keep the order of the searches, so a pass number indexes both.
std::vector<SearchTree> trees_of(std::span<const Sample> samples, std::span<const Search> searches,
                                 const Variogram& variogram, const AnisotropyField* local) {
  std::vector<SearchTree> out;
  out.reserve(searches.size());
  for (const Search& s : searches) out.push_back(tree(samples, s, variogram, local));
  return out;
}

}  // namespace

// Reports for each target which search would serve it, judged on the data alone and without
// simulating. The engine chooses its passes by the same first_pass, but puts the last search where
// this leaves the entry empty.
SimResult<std::vector<std::optional<std::size_t>>> sgs_passes(
    std::span<const Point> coords, std::span<const double> values,
    std::optional<std::span<const std::uint32_t>> hole_ids, const std::optional<DomainCodes>& codes,
    std::span<const Point> targets, const Variogram& variogram, std::span<const Search> searches,
    const AnisotropyField* local) {
  const std::size_t n = values.size(), m = targets.size();
  if (coords.size() != n) return std::unexpected(SimError::invalid_parameters("data length mismatch"));
  if (local != nullptr && local->size() != m)
    return std::unexpected(SimError::invalid_parameters("one local anisotropy per grid node"));
  GRALVEN_TRY(check(codes, n, m));
  GRALVEN_ASSIGN_OR_RETURN(Holes ids, holes(hole_ids, n));
  std::vector<std::optional<std::size_t>> out(m);
  // Without searches no target has a pass, so every entry stays empty.
  if (searches.empty()) return out;
  const auto samples =
      data(coords, values, ids,
           codes ? std::optional<std::span<const std::uint32_t>>(codes->data) : std::nullopt);
  const auto trees = trees_of(samples, searches, variogram, local);
  const std::span<const std::uint32_t> target_domains =
      codes ? codes->targets : std::span<const std::uint32_t>{};
  // Each task writes only its own entry, and the trees are only read.
  parallel::for_each(m, [&](std::size_t i) {
    out[i] = first_pass(trees, local, target_domains, i, targets[i]);
  });
  return out;
}

// ---- the sequential engine -----------------------------------------------------

namespace {

// The outcome of kriging one node.
struct Step {
  // Datum copies the value of a sample at the same place, Kriged draws around an estimate, and
  // Marginal, the default, draws without neighbours.
  enum Kind : std::uint8_t { Datum, Kriged, Marginal };
  Kind kind = Marginal;
  double value = 0.0;     // Datum: the coincident sample's value in data units
  double mean = 0.0;      // Kriged
  double variance = 0.0;  // Kriged, never below 0
};

// Absent means stale: an earlier node of the chunk lies within reach.
using StepResult = SimResult<std::optional<Step>>;

// Speculative work never stretches over more nodes than this.
constexpr std::size_t kMaxChunk = 512;
// Widens the reach so that a pending node at exactly the reach counts as near.
constexpr double kReachMargin = 1.000000001;

// Runs one realization. A place j in samples_, scores_ and trends_ means the same sample, and the
// trees return these places as neighbours, so all of them must grow together and in the same
// order. step only reads this state and may run in parallel; apply changes it and must run alone.
class Engine {
 public:
  Engine(const Space& space, Rescore rescore, const SequentialData& data,
         const SequentialTargets& targets, std::span<const Search> searches,
         const Variogram& variogram, const AnisotropyField* local)
      : space_(space), rescore_(rescore), targets_(targets), local_(local) {
    samples_ = simulation::data(data.coords, data.values, data.holes, data.domains);
    scores_.assign(data.scores.begin(), data.scores.end());
    if (data.trends)
      trends_.assign(data.trends->begin(), data.trends->end());
    else
      trends_.assign(samples_.size(), 0.0);
    // The trees are built from samples_, so that their neighbour indices match the places in
    // scores_ and trends_.
    trees_ = trees_of(samples_, searches, variogram, local);
    const std::size_t m = targets.points.size();
    pass_.assign(m, 0);
    if (trees_.size() > 1) {
      const auto domains = targets.domains.value_or(std::span<const std::uint32_t>{});
      const std::size_t last = trees_.size() - 1;
      parallel::for_each(m, [&](std::size_t i) {
        // The pass is fixed here from the data alone and does not change as nodes are added. A
        // node that no search reaches gets the last one, which may still find simulated nodes
        // later. With a single search the zeros already assigned are right.
        pass_[i] = first_pass(trees_, local, domains, i, targets.points[i]).value_or(last);
      });
    }
    reach_bounds_ = std::ranges::none_of(searches, [](const Search& s) {
      return s.octant || s.sectors || s.max_per_octant || s.min_sectors || s.max_empty_sectors;
    });
    std::uint64_t widest = 0;
    for (const Search& s : searches) widest = std::max(widest, s.max_samples);
    // The chunk length is the number of known samples over this divisor, so speculation starts
    // only when samples far outnumber a neighbourhood and few steps go stale. A widest search of
    // 16 gives 128, and 1280 samples then allow chunks of 10. The test avoids overflow in the
    // product.
    divisor_ = widest > std::numeric_limits<std::uint64_t>::max() / 8 ? widest : 8 * widest;
    // Keeps the division in run valid when max_samples is 0 or there are no searches.
    divisor_ = std::max<std::uint64_t>(divisor_, 1);
  }

  // The generator is used first for the shuffle and then for one normal per drawn node, taken in
  // path order by apply. The parallel steps take no random numbers, so how they are scheduled does
  // not shift the sequence.
  SimResult<std::vector<double>> run(std::uint64_t seed) {
    const std::size_t m = targets_.points.size();
    random::ChaCha12 rng(seed);
    std::vector<std::size_t> path(m);
    std::iota(path.begin(), path.end(), std::size_t{0});
    rng.shuffle(path);
    std::vector<double> out(m, std::numeric_limits<double>::quiet_NaN());
    std::vector<StepResult> steps;
    std::size_t pos = 0;
    while (pos < m) {
      if (util::interrupt_requested()) return std::unexpected(SimError::invalid_parameters("interrupted"));
      const std::uint64_t known = samples_.size();
      // samples_ grows with the drawn nodes, so chunks lengthen during the run, from at least 1
      // node up to kMaxChunk.
      const std::size_t chunk =
          static_cast<std::size_t>(std::clamp<std::uint64_t>(known / divisor_, 1, kMaxChunk));
      const std::size_t end = std::min(pos + chunk, m);
      const std::size_t count = end - pos;
      // Steps from the previous chunk are discarded; they were computed against fewer samples.
      steps.assign(count, StepResult{});
      const std::span<const std::size_t> pending(path.data() + pos, count);
      if (count == 1) {
        // With nothing pending before it, a step cannot come back stale.
        steps[0] = step(path[pos], {});
      } else {
        parallel::for_each(count, [&](std::size_t i) {
          // Each step is told which nodes of the chunk come before it, since their values are not
          // yet among the samples.
          steps[i] = step(pending[i], pending.first(i));
        });
      }
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t v = pending[i];
        // A stale step is recomputed only when its turn comes, after all nodes before it have been
        // applied. An error is not stale and is returned at its own place in the path.
        if (steps[i] && !*steps[i]) refresh(steps, pending, i);
        StepResult s = std::move(steps[i]);
        if (!s) return std::unexpected(std::move(s).error());
        // The double dereference relies on refresh having left a real step or an error at place i.
        apply(v, **s, rng, out);
      }
      pos = end;
    }
    return out;
  }

 private:
  std::optional<std::uint32_t> domain_of(std::size_t v) const {
    if (!targets_.domains) return std::nullopt;
    return (*targets_.domains)[v];
  }
  double trend_of(std::size_t v) const { return targets_.trends ? (*targets_.trends)[v] : 0.0; }

  // The step of node v; `pending` are the earlier nodes of its chunk, not yet
  // drawn (empty in the serial phase).
  StepResult step(std::size_t v, std::span<const std::size_t> pending) const {
    const Point& t = targets_.points[v];
    const auto domain = domain_of(v);
    std::optional<Anisotropy> aniso;
    if (local_ != nullptr) aniso = local_->anisotropy(v);
    const SearchTree& tr = trees_[pass_[v]];
    auto found = aniso ? tr.neighbors_within(t, domain, *aniso) : tr.neighbors_in(t, domain);
    // Measures with the node's own ellipsoid when there is one and with the tree's metric
    // otherwise, so that the reach below is compared in the metric of the neighbour search.
    const auto distance = [&](const Point& a, const Point& b) {
      return aniso ? aniso->lag(a, b) : tr.distance(a, b);
    };

    if (!pending.empty()) {
      const Search& search = tr.search();
      // If the neighbourhood is not full, any new sample within the radius could join it. Once it
      // is full, only one nearer than its farthest member could. With radius 100 and max_samples
      // 16, a pending node at distance 50 makes the step stale when 12 neighbours were found, but
      // not when 16 were found and the farthest lies at 35.
      double reach = search.radius;
      if (found && found->size() >= search.max_samples) {
        reach = 0.0;
        for (std::size_t j : *found) {
          const double d = distance(t, samples_[j].point());
          if (d > reach) reach = d;
        }
      }
      reach *= kReachMargin;
      for (std::size_t p : pending) {
        // A pending node counts whatever its domain and even if it turns out to be a Datum that
        // adds no sample; this costs at most a needless recomputation.
        if (distance(t, targets_.points[p]) <= reach) return std::optional<Step>{};
      }
    }

    if (!found || found->empty()) return Step{};
    for (std::size_t j : *found) {
      const Sample& s = samples_[j];
      // The coordinates must match exactly. samples_ includes nodes already drawn, so a target
      // repeated at the same point takes the value of the first one when the search returns it.
      if (s.x == t[0] && s.y == t[1] && s.z == t[2]) return Step{Step::Datum, s.value};
    }

    std::vector<Sample> kriging;
    kriging.reserve(found->size());
    for (std::size_t j : *found) {
      // Works on a copy, so a capped or rescored value applies to this node only and samples_
      // keeps the data units.
      Sample s = samples_[j];
      // Kriging needs scores in the transform of the node's domain. A capped sample has its
      // threshold scored instead of its value, a sample of the same domain uses its stored score,
      // and one from another domain is scored again from its value, each with the trend at the
      // sample itself.
      if (const auto threshold = tr.cap(t, aniso ? &*aniso : nullptr, j))
        s.value = rescore_(domain, *threshold, trends_[j]);
      else if (s.domain == domain)
        s.value = scores_[j];
      else
        s.value = rescore_(domain, s.value, trends_[j]);
      kriging.push_back(s);
    }
    // The mean and variogram come from the node's domain, not from those of the neighbours.
    const Space::Model model = space_.model(domain);
    const auto kind = estimation::Kind::simple(model.mean);
    auto estimate = aniso ? estimation::krige(kind, t, kriging, model.variogram->with_anisotropy(*aniso))
                          : estimation::krige(kind, t, kriging, *model.variogram);
    if (!estimate) return std::unexpected(SimError::from(estimate.error()));
    // The clamp matters because the draw takes the square root of this variance.
    return Step{Step::Kriged, 0.0, estimate->value, estimation::clamp_variance(estimate->variance)};
  }

  // Node i of the chunk is stale: its step is computed again against every
  // node drawn so far. When no search can take a sample beyond a step's reach
  // instead of a nearer one (no octant or sector rule), the next stale nodes
  // of the chunk are computed again alongside it, each with the undrawn nodes
  // before it as its pending list: a step no longer stale is then the one its
  // own turn would compute, and the serial phase has less left to do.
  void refresh(std::vector<StepResult>& steps, std::span<const std::size_t> pending, std::size_t i) {
    // With octant or sector rules in use, only the node whose turn it is gets recomputed; nothing
    // is pending before it, so its result is final.
    if (!reach_bounds_) {
      steps[i] = step(pending[i], {});
      return;
    }
    redo_.clear();
    redo_.push_back(i);
    // Work done ahead is limited to two steps per thread, since a later node may turn out stale
    // again and have to be repeated.
    const std::size_t most = 2 * std::max<std::size_t>(parallel::thread_count(), 1);
    for (std::size_t j = i + 1; j < steps.size() && redo_.size() < most; ++j)
      if (steps[j] && !*steps[j]) redo_.push_back(j);
    parallel::for_each(redo_.size(), [&](std::size_t k) {
      const std::size_t j = redo_[k];
      // Nodes before i are already in the trees, so only places i to j - 1 are still pending: for
      // i = 3 and j = 7 these are 3 to 6. For j = i the list is empty, which guarantees that node
      // i itself does not stay stale.
      steps[j] = step(pending[j], pending.subspan(i, j - i));
    });
  }

  // Turns a step into a value and makes it visible to later nodes. It must be called in path
  // order, because it advances the generator and changes what later searches find.
  void apply(std::size_t v, const Step& s, random::ChaCha12& rng, std::vector<double>& out) {
    // Returns before a normal is drawn and adds no sample, since the search already holds one at
    // this place.
    if (s.kind == Step::Datum) {
      out[v] = s.value;
      return;
    }
    const auto domain = domain_of(v);
    const double trend = trend_of(v);
    // Taken before the branch, so that Kriged and Marginal nodes each use exactly one normal.
    const double z = rng.normal();
    const Drawn d = s.kind == Step::Kriged ? space_.draw(v, domain, s.mean, s.variance, trend, z)
                                           : space_.marginal(v, domain, trend, z);
    out[v] = d.value;
    Sample node;
    const Point& t = targets_.points[v];
    node.x = t[0];
    node.y = t[1];
    node.z = t[2];
    node.value = d.value;
    node.domain = domain;
    // Added to every tree, not just the one of this node's pass, because later nodes may search
    // with another pass and all trees must number the samples alike.
    for (SearchTree& tr : trees_) tr.add(node);
    samples_.push_back(node);
    // Stored so that later nodes of the same domain can krige from the score without transforming
    // the value again.
    scores_.push_back(d.score);
    trends_.push_back(trend);
  }

  // The space and the targets are held by reference and must outlive the engine.
  const Space& space_;
  Rescore rescore_;
  const SequentialTargets& targets_;
  const AnisotropyField* local_;
  std::vector<Sample> samples_;  // the data, then the nodes in the order drawn
  std::vector<double> scores_;
  std::vector<double> trends_;
  std::vector<SearchTree> trees_;  // one per pass, every node added to each
  // Per target node: the index into trees_ of the search it uses.
  std::vector<std::size_t> pass_;
  std::uint64_t divisor_ = 1;
  // Whether every search takes the nearest admitted samples, so that a
  // sample beyond a step's reach never changes its neighbours.
  bool reach_bounds_ = false;
  std::vector<std::size_t> redo_;  // the chunk places of a refresh
};

}  // namespace

SimResult<std::vector<double>> sequential(const Space& space, Rescore rescore,
                                          const SequentialData& data,
                                          const SequentialTargets& targets,
                                          std::span<const Search> searches,
                                          const Variogram& variogram, const AnisotropyField* local,
                                          std::uint64_t seed) {
  // A fresh engine for each call, so the nodes drawn for one realization do not become samples of
  // the next.
  Engine engine(space, rescore, data, targets, searches, variogram, local);
  return engine.run(seed);
}

// ---- the Gaussian space ----------------------------------------------------------

Drawn Gaussian::finish(std::optional<std::uint32_t> domain, double y, double trend) const {
  // Returns both forms of the draw: the score, which later kriging uses, and the value in data
  // units. If the domain has no transform the value is NaN.
  const Transform* tf = transforms_->of(domain);
  GRALVEN_DCHECK(tf != nullptr);
  return {y, tf != nullptr ? tf->back(y, trend) : std::numeric_limits<double>::quiet_NaN()};
}

// Draws the score from the kriged mean and variance. With a secondary variable, its score at the
// same node is first merged into both, weighted by the correlation and by how uncertain the
// kriging is.
Drawn Gaussian::draw(std::size_t node, std::optional<std::uint32_t> domain, double mean,
                     double variance, double trend, double z) const {
  double y = mean + z * std::sqrt(variance);
  if (secondary_) {
    const double rho = correlation_;
    const double s = variogram_->total_sill();
    const double y2 = (*secondary_)[node];
    // For s = 1, variance 0.5 and rho 0.6, den is 1 - 0.5 * 0.36 = 0.82 and lambda about 0.366, so
    // the mean keeps a weight of 0.78 and the variance falls to about 0.39. With rho = 0, lambda
    // is 0 and the kriged draw is unchanged.
    const double den = s - (s - variance) * rho * rho;
    // Reached when the sill is 0, or when the kriging variance is 0 and the correlation is ±1;
    // dividing would fail, and the mean is used without noise.
    if (den <= 0.0) {
      y = mean;
    } else {
      const double lambda = variance * rho / den;
      const double m2 = mean * (1.0 - rho * lambda) + lambda * y2;
      const double v2 = std::max(variance * (1.0 - rho * lambda), 0.0);
      y = m2 + z * std::sqrt(v2);
    }
  }
  return finish(domain, y, trend);
}

// Used where no neighbours were found. Without a secondary the score is the standard normal z
// itself; with one it is centred on rho times the secondary score, so that for a sill of 1 and rho
// 0.6 it is 0.6 * y2 + 0.8 * z.
Drawn Gaussian::marginal(std::size_t node, std::optional<std::uint32_t> domain, double trend,
                         double z) const {
  double y = z;
  if (secondary_) {
    const double rho = correlation_;
    const double s = variogram_->total_sill();
    // A sill of 0 leaves nothing to vary, so the score is 0; the max keeps rounding from putting a
    // negative number under the root.
    y = s <= 0.0 ? 0.0
                 : rho * (*secondary_)[node] + z * std::sqrt(std::max(s * (1.0 - rho * rho), 0.0));
  }
  return finish(domain, y, trend);
}

// ---- SGS -------------------------------------------------------------------------

namespace {

// One realization over the scores of the data, with or without the
// collocated secondary scores at the targets (checked by the caller).
SimResult<std::vector<double>> run(std::span<const Point> coords, std::span<const double> values,
                                   std::optional<std::span<const double>> weights,
                                   const Holes& ids, const std::optional<DomainCodes>& codes,
                                   const std::optional<TrendInput>& trend,
                                   std::span<const Point> targets, const Variogram& variogram,
                                   const SgsParams& params, const AnisotropyField* local,
                                   std::optional<std::span<const double>> secondary,
                                   double correlation) {
  using Codes = std::optional<std::span<const std::uint32_t>>;
  using Values = std::optional<std::span<const double>>;
  const Codes data_codes = codes ? Codes(codes->data) : std::nullopt;
  const Codes node_codes = codes ? Codes(codes->targets) : std::nullopt;
  const Values data_trend = trend ? Values(trend->data) : std::nullopt;
  const Values node_trend = trend ? Values(trend->nodes) : std::nullopt;
  GRALVEN_ASSIGN_OR_RETURN(
      Transforms fitted,
      Transforms::fit(values, weights, data_codes, data_trend, trend ? trend->classes : 0));
  // Placed after the fit, so that unusable data are still reported when there are no targets.
  if (targets.empty()) return std::vector<double>{};

  // The space and the rescore function both refer to `fitted`, which therefore has to stay alive
  // until sequential returns.
  const Gaussian space(fitted, variogram, secondary, correlation);
  const auto rescore = [&fitted](std::optional<std::uint32_t> domain, double value, double t) {
    // A domain without a transform yields NaN rather than a dereferenced null pointer.
    const Transform* tf = fitted.of(domain);
    return tf != nullptr ? tf->forward(value, t) : std::numeric_limits<double>::quiet_NaN();
  };
  // The fitted scores go in beside the raw values: kriging uses the scores, while coincident
  // samples and rescoring need the values.
  const SequentialData data{coords, values, ids, data_codes, fitted.scores, data_trend};
  const SequentialTargets nodes{targets, node_codes, node_trend};
  return sequential(space, rescore, data, nodes, params.searches, variogram, local, params.seed);
}

}  // namespace

// Simulation without a secondary variable: after the input checks, run gets no secondary scores,
// which makes the correlation of 0 passed with it irrelevant.
SimResult<std::vector<double>> sgs_in(std::span<const Point> coords,
                                      std::span<const double> values,
                                      std::optional<std::span<const double>> weights,
                                      std::optional<std::span<const std::uint32_t>> hole_ids,
                                      const std::optional<DomainCodes>& codes,
                                      const std::optional<TrendInput>& trend,
                                      std::span<const Point> targets, const Variogram& variogram,
                                      const SgsParams& params, const AnisotropyField* local) {
  GRALVEN_ASSIGN_OR_RETURN(Holes ids,
                           inputs(coords, values, hole_ids, codes, trend, targets.size(), params, local));
  return run(coords, values, weights, ids, codes, trend, targets, variogram, params, local,
             std::nullopt, 0.0);
}

// ---- collocated co-simulation -------------------------------------------------------

double pearson(std::span<const double> x, std::span<const double> y,
               std::optional<std::span<const double>> weights) {
  // Weighted means first, then the weighted sums of products about them. Without weights every
  // datum counts 1. y and the weights are read up to the length of x and must be at least as long.
  const std::size_t n = x.size();
  auto w = [&](std::size_t i) { return weights ? (*weights)[i] : 1.0; };
  double total = 0.0, sx = 0.0, sy = 0.0;
  for (std::size_t i = 0; i < n; ++i) total += w(i);
  for (std::size_t i = 0; i < n; ++i) sx += w(i) * x[i];
  for (std::size_t i = 0; i < n; ++i) sy += w(i) * y[i];
  const double mx = sx / total, my = sy / total;
  double cov = 0.0, vx = 0.0, vy = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = x[i] - mx, dy = y[i] - my;
    cov += w(i) * dx * dy;
    vx += w(i) * dx * dx;
    vy += w(i) * dy * dy;
  }
  // The weights' total cancels out, so the sums need no division by it: x = 1, 2, 3 and y = 2, 4,
  // 6 give 4 / sqrt(2 * 8) = 1.
  const double r = cov / std::sqrt(vx * vy);
  // A constant input makes this 0 / 0 and a zero weight total makes the means NaN; both count as
  // no correlation.
  return std::isfinite(r) ? r : 0.0;
}

// Fits the secondary's own score transform and settles its correlation with the primary, either as
// given or estimated between the two sets of scores.
SimResult<Secondary> Secondary::fit(std::span<const double> secondary,
                                    std::optional<std::span<const double>> weights,
                                    std::span<const double> primary_scores,
                                    std::optional<double> correlation) {
  if (weights && weights->size() != secondary.size())
    return std::unexpected(SimError::invalid_parameters("one weight per datum"));
  auto scored = transforms::transform(secondary, weights);
  if (!scored) return std::unexpected(SimError::from(scored.error()));
  double rho = 0.0;
  // A given correlation is taken as it is, and primary_scores are not read, so their length does
  // not matter then.
  if (correlation) {
    rho = *correlation;
  } else {
    if (secondary.size() != primary_scores.size())
      return std::unexpected(SimError::invalid_parameters("one secondary value per datum"));
    // The scores of tied values are spread by data order: a secondary that
    // does not vary would correlate through that order alone, when it tells
    // nothing about the primary.
    const bool varies = std::ranges::any_of(secondary, [&](double v) { return v != secondary[0]; });
    // Correlates scores rather than raw values, because the draw combines the two variables as
    // scores.
    if (varies) rho = pearson(primary_scores, scored->scores, weights);
  }
  // Written as a negation so that a NaN correlation is refused too.
  if (!(std::abs(rho) <= 1.0))
    return std::unexpected(SimError::invalid_parameters(
        "correlation " + util::message_number(rho) + " outside [-1, 1]"));
  return Secondary{std::move(scored->table), rho};
}

// Same path as sgs_in, except that the secondary values at the nodes are turned into scores with
// the table fitted earlier and passed on with their correlation.
SimResult<std::vector<double>> cosgs(std::span<const Point> coords, std::span<const double> values,
                                     std::optional<std::span<const double>> weights,
                                     std::optional<std::span<const std::uint32_t>> hole_ids,
                                     const std::optional<DomainCodes>& codes,
                                     const std::optional<TrendInput>& trend,
                                     std::span<const Point> targets, const Variogram& variogram,
                                     const SgsParams& params, const AnisotropyField* local,
                                     const Secondary& secondary,
                                     std::span<const double> secondary_values) {
  // The draw looks up the secondary score by node index, so there must be exactly one per target.
  if (secondary_values.size() != targets.size())
    return std::unexpected(SimError::invalid_parameters("one secondary value per node"));
  GRALVEN_ASSIGN_OR_RETURN(Holes ids,
                           inputs(coords, values, hole_ids, codes, trend, targets.size(), params, local));
  // run receives only a view of these scores, so they are kept here until it returns.
  std::vector<double> scores(secondary_values.size());
  for (std::size_t k = 0; k < scores.size(); ++k) scores[k] = secondary.forward(secondary_values[k]);
  return run(coords, values, weights, ids, codes, trend, targets, variogram, params, local,
             std::span<const double>(scores), secondary.correlation);
}

// The plain form, with neither domains nor trend, so one transform setup serves all data and
// nodes.
SimResult<std::vector<double>> sgs(std::span<const Point> coords, std::span<const double> values,
                                   std::optional<std::span<const double>> weights,
                                   std::optional<std::span<const std::uint32_t>> hole_ids,
                                   std::span<const Point> targets, const Variogram& variogram,
                                   const SgsParams& params, const AnisotropyField* local) {
  return sgs_in(coords, values, weights, hole_ids, std::nullopt, std::nullopt, targets, variogram,
                params, local);
}

}  // namespace gralven::simulation
