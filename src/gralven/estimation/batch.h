// Estimation of a whole target set over an ordered list of search passes.
//
// `by_pass` runs the passes: each pass sees only the slots that no earlier
// pass filled, and a slot once filled is never revisited. A pass function
// estimates its list of slots with one search, usually through one of the
// per-target loops below (`estimate_many`, `estimate_many_ext`,
// `weights_many`) or one of the ready-made pass functions (`estimate_at`,
// `estimate_ext_at`, `weights_at`, `leave_one_out_at`, `k_fold_at`,
// `cross_validation_at`). The loops run in parallel and write every result at
// its target's position, so results do not depend on the number of threads.
// A target whose query or target function fails is left empty in that pass;
// the error is dropped.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "gralven/estimation/error.h"
#include "gralven/estimation/search.h"
#include "gralven/util/function_ref.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/result.h"

namespace gralven::estimation {

// A filled slot: the 0-based index of the pass that estimated it, and the
// result of the target function.
template <class T>
struct Passed {
  std::size_t pass = 0;
  T result;
  friend bool operator==(const Passed&, const Passed&) = default;
};

// One entry per slot, in slot order; empty where no pass estimated it.
template <class T>
using BatchResults = std::vector<std::optional<Passed<T>>>;

// One entry per target of a pass, in the order of its targets.
template <class T>
using PassResults = std::vector<std::optional<T>>;

// Domain codes, one per target, or none (no domain rules for any target).
using TargetDomains = std::optional<std::span<const std::uint32_t>>;

// Drift rows: one list of values per sample or per target.
using Rows = std::span<const std::vector<double>>;

namespace batch_detail {
template <class R>
struct Value;
template <class T>
struct Value<EstimResult<T>> {
  using type = T;
};
template <class T>
struct Value<EstimResult<PassResults<T>>> {
  using type = T;
};
}  // namespace batch_detail

// T of a target function f(target, neighbour samples) -> EstimResult<T>.
template <class F>
using TargetResult = typename batch_detail::Value<
    std::invoke_result_t<F&, const Point&, std::span<const Sample>>>::type;
// T of an external-drift target function f(target, samples, rows, target row).
template <class F>
using TargetResultExt = typename batch_detail::Value<std::invoke_result_t<
    F&, const Point&, std::span<const Sample>, Rows, std::span<const double>>>::type;
// T of a pass function pass(search, remaining) -> EstimResult<PassResults<T>>.
template <class F>
using PassResult = typename batch_detail::Value<
    std::invoke_result_t<F&, const Search&, std::span<const std::size_t>>>::type;

// ---- the pass driver ---------------------------------------------------------------

// The slots of `filled` that are 0, in increasing order.
std::vector<std::size_t> remaining_slots(const std::vector<std::uint8_t>& filled);

// Runs `pass(search, remaining)` for each search in order, with the slots
// still empty, and stops once none is left (a pass never sees an empty list).
// `pass` returns EstimResult<PassResults<T>> with one entry per remaining
// slot; its error ends the run with that error and no results.
template <class PassFn>
EstimResult<BatchResults<PassResult<PassFn>>> by_pass(std::size_t n,
                                                      std::span<const Search> searches,
                                                      PassFn&& pass) {
  using T = PassResult<PassFn>;
  BatchResults<T> entries(n);
  std::vector<std::uint8_t> filled(n, 0);
  for (std::size_t p = 0; p < searches.size(); ++p) {
    const std::vector<std::size_t> remaining = remaining_slots(filled);
    if (remaining.empty()) break;
    auto results = pass(searches[p], std::span<const std::size_t>(remaining));
    if (!results) return std::unexpected(std::move(results).error());
    // A short answer leaves the rest of the slots empty rather than reading
    // past it. Every slot is written by its own index, so large passes are
    // taken over in parallel.
    const std::size_t m = std::min(remaining.size(), results->size());
    const auto take = [&](std::size_t begin, std::size_t end) {
      for (std::size_t j = begin; j < end; ++j) {
        auto& r = (*results)[j];
        if (!r) continue;
        entries[remaining[j]].emplace(Passed<T>{p, std::move(*r)});
        filled[remaining[j]] = 1;
      }
    };
    if (m >= 65536)
      parallel::for_range(m, 8192, take);
    else
      take(0, m);
  }
  return entries;
}

// The slots a pass of `by_pass_into` estimates: every slot below `count` in
// order (a first pass), or those of `list`.
struct Slots {
  std::size_t count = 0;
  std::optional<std::span<const std::size_t>> list;
  std::size_t size() const { return list ? list->size() : count; }
  std::size_t operator[](std::size_t j) const { return list ? (*list)[j] : j; }
};

// As `by_pass`, without keeping the results: `pass(search, slots, put)`
// hands put(j, result) the result of the j-th of its slots, concurrently and
// at most once per slot, and each is handed on at once as
// out(slot, pass index, result). Besides the later passes' lists, only which
// slots are filled is kept, one byte each, and nothing with one search.
template <class PassFn, class Out>
EstimResult<void> by_pass_into(std::size_t n, std::span<const Search> searches, PassFn&& pass, Out&& out) {
  std::vector<std::uint8_t> filled(searches.size() > 1 ? n : 0, 0);
  std::vector<std::size_t> remaining;
  for (std::size_t p = 0; p < searches.size() && n > 0; ++p) {
    Slots slots{n, std::nullopt};
    if (p > 0) {
      remaining = remaining_slots(filled);
      if (remaining.empty()) break;
      slots.list = std::span<const std::size_t>(remaining);
    }
    const bool more = p + 1 < searches.size();
    auto put = [&](std::size_t j, auto&& result) {
      const std::size_t slot = slots[j];
      if (more) filled[slot] = 1;
      out(slot, p, std::forward<decltype(result)>(result));
    };
    GRALVEN_TRY(pass(searches[p], slots, put));
  }
  return {};
}

// ---- per-target loops ----------------------------------------------------------------

// The work of estimating `targets` targets with up to `neighbours` samples
// each, in nanoseconds of one core: their searches, the covariances of their
// systems and the systems' solutions (what the loops size their sharing by).
double targets_work_ns(std::size_t targets, std::size_t neighbours);

// What a loop hands each target: its position in the target list, the target,
// the neighbour indices in balanced order, the samples taken in that order
// (high-grade values clamped) and, with sample rows, the rows of those samples
// (else empty). The spans are valid during the call only.
struct Neighbours {
  std::size_t target_index = 0;
  Point target{};
  std::span<const std::size_t> indices;
  std::span<const Sample> samples;
  Rows rows;
};
using NeighbourStep = util::FunctionRef<void(const Neighbours&)>;

// The loop under `estimate_many`, `estimate_many_ext` and `weights_many`:
// calls `step` for every target whose query succeeds, concurrently from
// worker threads, without allocating per target beyond `balanced`. Refuses
// domains or rows that do not match the targets or the samples, and samples
// that are not those of the index.
EstimResult<void> for_each_neighbourhood(const SearchTree& tree, std::span<const Point> targets,
                                         TargetDomains domains, std::span<const Sample> samples,
                                         std::optional<Rows> sample_rows, NeighbourStep step);

// One optional result per target, from f(target, neighbour samples) ->
// EstimResult<T>, called concurrently. Fails only on mismatched lists (see
// above).
template <class F>
EstimResult<PassResults<TargetResult<F>>> estimate_many(const SearchTree& tree,
                                                        std::span<const Point> targets,
                                                        TargetDomains domains,
                                                        std::span<const Sample> samples, F&& f) {
  PassResults<TargetResult<F>> out(targets.size());
  auto step = [&](const Neighbours& nb) {
    auto r = f(nb.target, nb.samples);
    if (r) out[nb.target_index].emplace(std::move(*r));
  };
  GRALVEN_TRY(for_each_neighbourhood(tree, targets, domains, samples, std::nullopt, step));
  return out;
}

// As `estimate_many` with external-drift rows: f(target, neighbour samples,
// neighbour rows, target row) -> EstimResult<T>.
template <class F>
EstimResult<PassResults<TargetResultExt<F>>> estimate_many_ext(
    const SearchTree& tree, std::span<const Point> targets, TargetDomains domains,
    std::span<const Sample> samples, Rows sample_rows, Rows target_rows, F&& f) {
  if (target_rows.size() != targets.size())
    return std::unexpected(EstimError::invalid_parameters("target rows must have one row per target"));
  PassResults<TargetResultExt<F>> out(targets.size());
  auto step = [&](const Neighbours& nb) {
    auto r = f(nb.target, nb.samples, nb.rows, std::span<const double>(target_rows[nb.target_index]));
    if (r) out[nb.target_index].emplace(std::move(*r));
  };
  GRALVEN_TRY(for_each_neighbourhood(tree, targets, domains, samples, sample_rows, step));
  return out;
}

// ---- runs of targets that share their neighbours ------------------------------------

// Targets are taken in fixed windows of this many consecutive positions; in a
// window, consecutive targets whose neighbours are the same samples form a
// run.
inline constexpr std::size_t kRunWindow = 64;

// A run: its targets (consecutive positions of one window), the position of
// the first, and the first target's neighbour indices and samples in its
// balanced order; with sample rows, the rows of those samples and the rows of
// the run's targets (else empty). The spans are valid during the call only.
struct NeighbourRun {
  std::size_t first_index = 0;
  std::span<const Point> targets;
  std::span<const std::size_t> indices;
  std::span<const Sample> samples;
  Rows rows;
  Rows target_rows;
};
using RunStep = util::FunctionRef<void(const NeighbourRun&)>;

// As `for_each_neighbourhood`, handing over runs instead of single targets.
// Windows run concurrently and the runs depend on the targets alone, so
// results computed per run do not depend on the number of threads. Under a
// high-grade restriction the values taken depend on the target, and every
// run holds one target. With `sample_rows` (one per sample) and `target_rows`
// (one per target), each run carries the rows of its samples and targets.
EstimResult<void> for_each_neighbour_run(const SearchTree& tree, std::span<const Point> targets,
                                         TargetDomains domains, std::span<const Sample> samples,
                                         RunStep step, std::optional<Rows> sample_rows = std::nullopt,
                                         Rows target_rows = {});

// All the runs of one window, in target order; the spans are valid during
// the call only.
using WindowStep = util::FunctionRef<void(std::span<const NeighbourRun>)>;

// As `for_each_neighbour_run`, handing over the runs of each window together,
// so that a step may solve the targets of several runs side by side.
// With `share` false every target is a run of its own, with its own
// neighbours in its own balanced order. With a visiting order `visit` (a
// permutation of the target positions, without rows), position i stands for
// target visit[i]: windows are cut from the visiting order and their targets
// gathered a window at a time, every target is a run of its own, and
// run.first_index counts in the visiting order.
EstimResult<void> for_each_neighbour_window(const SearchTree& tree, std::span<const Point> targets,
                                            TargetDomains domains, std::span<const Sample> samples,
                                            WindowStep step, std::optional<Rows> sample_rows = std::nullopt,
                                            Rows target_rows = {}, bool share = true,
                                            std::span<const std::size_t> visit = {});

// The positions of `targets` in an order that keeps consecutive targets
// near one another: cells of a grid over the targets' box, a few targets
// each, visited row by row in alternating directions, and the targets of a
// cell in their order. Depends on the targets alone; non-finite ones come
// first.
std::vector<std::size_t> nearby_order(std::span<const Point> targets);
// The same into `order` (one place per target), which it neither reads nor
// needs initialised. Stops early, leaving `order` incomplete, once an
// interrupt is requested.
void nearby_order(std::span<const Point> targets, std::span<std::size_t> order);

// Below this many targets, visiting them in `nearby_order` does not pay.
inline constexpr std::size_t kNearbyFrom = 8 * kRunWindow;
// `nearby_order` of `targets`, in a buffer that the workers touch first.
// Fails when interrupted (an order cut short is no permutation).
EstimResult<std::unique_ptr<std::size_t[]>> nearby_visit(std::span<const Point> targets);

// Hands put(j, result) every result of g(runs, results) for target j,
// concurrently and at most once per target. g is called concurrently with
// the runs of one window and fills results[run.first_index + j] for the
// targets j of the runs that it estimates, run.first_index counting from the
// window's first target. With `nearby`, the targets are visited in
// `nearby_order`, so that consecutive targets share cells of the index, and
// every target is a run of its own (near targets often share their
// neighbours, but seldom their balanced order). For a g whose result for a
// target does not depend on the other targets of its window, each target
// then gets what it gets alone. Beyond the index, nothing is kept per target
// but the visiting order.
template <class T, class G, class Put>
EstimResult<void> estimate_windows_into(const SearchTree& tree, std::span<const Point> targets,
                                        TargetDomains domains, std::span<const Sample> samples, G&& g,
                                        bool nearby, Put&& put) {
  const bool reorder = nearby && targets.size() >= kNearbyFrom;
  std::unique_ptr<std::size_t[]> order;
  if (reorder) {
    if (domains && domains->size() != targets.size())
      return std::unexpected(EstimError::invalid_parameters("target domains must have one code per target"));
    GRALVEN_ASSIGN_OR_RETURN(order, nearby_visit(targets));
  }
  // Each window's results go to a buffer of its own, then straight on.
  auto step = [&](std::span<const NeighbourRun> runs) {
    const std::size_t from = runs.front().first_index / kRunWindow * kRunWindow;
    std::array<NeighbourRun, kRunWindow> local;
    std::array<std::optional<T>, kRunWindow> results;
    for (std::size_t r = 0; r < runs.size(); ++r) {
      local[r] = runs[r];
      local[r].first_index -= from;
    }
    g(std::span<const NeighbourRun>(local.data(), runs.size()), std::span<std::optional<T>>(results));
    for (const NeighbourRun& run : std::span<const NeighbourRun>(local.data(), runs.size()))
      for (std::size_t j = 0; j < run.targets.size(); ++j) {
        std::optional<T>& r = results[run.first_index + j];
        const std::size_t at = from + run.first_index + j;
        if (r) put(reorder ? order[at] : at, std::move(*r));
      }
  };
  return for_each_neighbour_window(
      tree, targets, domains, samples, step, std::nullopt, {}, !reorder,
      reorder ? std::span<const std::size_t>(order.get(), targets.size()) : std::span<const std::size_t>());
}

// One optional result per target, as `estimate_windows_into` hands them.
template <class T, class G>
EstimResult<PassResults<T>> estimate_windows(const SearchTree& tree, std::span<const Point> targets,
                                             TargetDomains domains, std::span<const Sample> samples,
                                             G&& g, bool nearby = false) {
  PassResults<T> out(targets.size());
  GRALVEN_TRY(estimate_windows_into<T>(tree, targets, domains, samples, g, nearby,
                                       [&](std::size_t j, T&& r) { out[j].emplace(std::move(r)); }));
  return out;
}

// One optional result per target from g(run, slots), called concurrently,
// which fills the slots of the run's targets (one each, in order) that it
// estimates.
template <class T, class G>
EstimResult<PassResults<T>> estimate_runs(const SearchTree& tree, std::span<const Point> targets,
                                          TargetDomains domains, std::span<const Sample> samples,
                                          G&& g) {
  PassResults<T> out(targets.size());
  auto step = [&](const NeighbourRun& run) {
    g(run, std::span<std::optional<T>>(out.data() + run.first_index, run.targets.size()));
  };
  GRALVEN_TRY(for_each_neighbour_run(tree, targets, domains, samples, step));
  return out;
}

// As `estimate_runs` with external-drift rows, one per sample and per target,
// which each run carries.
template <class T, class G>
EstimResult<PassResults<T>> estimate_runs_ext(const SearchTree& tree, std::span<const Point> targets,
                                              TargetDomains domains, std::span<const Sample> samples,
                                              Rows sample_rows, Rows target_rows, G&& g) {
  if (target_rows.size() != targets.size())
    return std::unexpected(EstimError::invalid_parameters("target rows must have one row per target"));
  PassResults<T> out(targets.size());
  auto step = [&](const NeighbourRun& run) {
    g(run, std::span<std::optional<T>>(out.data() + run.first_index, run.targets.size()));
  };
  GRALVEN_TRY(for_each_neighbour_run(tree, targets, domains, samples, step, sample_rows, target_rows));
  return out;
}

// The predict pass of `estimate_runs`, as `estimate_at`.
template <class T, class G>
EstimResult<PassResults<T>> estimate_runs_at(std::span<const Sample> samples, const Search& search,
                                             const std::optional<Anisotropy>& fallback,
                                             std::span<const Point> targets, TargetDomains domains,
                                             std::span<const std::size_t> remaining, G&& g);

// ---- predict passes ------------------------------------------------------------------

// The targets (and their domain codes) of the remaining slots, which index
// `targets` and `domains`. Refuses a slot beyond the targets and domains of
// another length than the targets.
struct Picked {
  std::vector<Point> targets;
  std::vector<std::uint32_t> domains;
  bool has_domains = false;
  std::vector<std::vector<double>> rows;  // with target rows only
  TargetDomains domain_view() const;
};
EstimResult<Picked> pick_targets(std::span<const Point> targets, TargetDomains domains,
                                 std::span<const std::size_t> remaining,
                                 std::optional<Rows> target_rows = std::nullopt);

// The same as views: of `targets` and `domains` themselves when the slots
// are all of them in order (a first pass), else of copies held in `copy`.
struct PickedView {
  Picked copy;
  std::span<const Point> targets;
  TargetDomains domains;
};
EstimResult<PickedView> pick_view(std::span<const Point> targets, TargetDomains domains,
                                  std::span<const std::size_t> remaining);

// The plain predict pass: one index over `samples` under `search` (oriented
// by `fallback` when the search has no ellipsoid), then `estimate_many` over
// the remaining slots of `targets`.
template <class F>
EstimResult<PassResults<TargetResult<F>>> estimate_at(std::span<const Sample> samples,
                                                      const Search& search,
                                                      const std::optional<Anisotropy>& fallback,
                                                      std::span<const Point> targets,
                                                      TargetDomains domains,
                                                      std::span<const std::size_t> remaining,
                                                      F&& f) {
  GRALVEN_ASSIGN_OR_RETURN(const PickedView picked, pick_view(targets, domains, remaining));
  const SearchTree tree(samples, search, fallback);
  return estimate_many(tree, picked.targets, picked.domains, samples, f);
}

// The external-drift predict pass: as `estimate_at`, with one drift row per
// sample and per target (indexed like `targets`).
template <class F>
EstimResult<PassResults<TargetResultExt<F>>> estimate_ext_at(
    std::span<const Sample> samples, Rows sample_rows, const Search& search,
    const std::optional<Anisotropy>& fallback, std::span<const Point> targets,
    TargetDomains domains, Rows target_rows, std::span<const std::size_t> remaining, F&& f) {
  GRALVEN_ASSIGN_OR_RETURN(const Picked picked,
                           pick_targets(targets, domains, remaining, target_rows));
  const SearchTree tree(samples, search, fallback);
  return estimate_many_ext(tree, picked.targets, picked.domain_view(), samples, sample_rows,
                           picked.rows, f);
}

template <class T, class G>
EstimResult<PassResults<T>> estimate_runs_at(std::span<const Sample> samples, const Search& search,
                                             const std::optional<Anisotropy>& fallback,
                                             std::span<const Point> targets, TargetDomains domains,
                                             std::span<const std::size_t> remaining, G&& g) {
  GRALVEN_ASSIGN_OR_RETURN(const PickedView picked, pick_view(targets, domains, remaining));
  const SearchTree tree(samples, search, fallback);
  return estimate_runs<T>(tree, picked.targets, picked.domains, samples, g);
}

// The targets and domain codes of `slots`: views of `targets` and `domains`
// themselves when the slots are all of them in order, else copies.
EstimResult<PickedView> pick_slots(std::span<const Point> targets, TargetDomains domains, const Slots& slots);

// The predict pass of `estimate_windows_into` for `by_pass_into`, as
// `estimate_at`.
template <class T, class G, class Put>
EstimResult<void> estimate_windows_into_at(std::span<const Sample> samples, const Search& search,
                                           const std::optional<Anisotropy>& fallback,
                                           std::span<const Point> targets, TargetDomains domains,
                                           const Slots& slots, G&& g, bool nearby, Put&& put) {
  GRALVEN_ASSIGN_OR_RETURN(const PickedView picked, pick_slots(targets, domains, slots));
  const SearchTree tree(samples, search, fallback);
  return estimate_windows_into<T>(tree, picked.targets, picked.domains, samples, g, nearby, put);
}

// The plain predict pass for `by_pass_into`: `estimate_at`, with every
// result handed to put(j, result) for the j-th slot.
template <class F, class Put>
EstimResult<void> estimate_into_at(std::span<const Sample> samples, const Search& search,
                                   const std::optional<Anisotropy>& fallback, std::span<const Point> targets,
                                   TargetDomains domains, const Slots& slots, F&& f, Put&& put) {
  GRALVEN_ASSIGN_OR_RETURN(const PickedView picked, pick_slots(targets, domains, slots));
  const SearchTree tree(samples, search, fallback);
  auto step = [&](const Neighbours& nb) {
    auto r = f(nb.target, nb.samples);
    if (r) put(nb.target_index, std::move(*r));
  };
  return for_each_neighbourhood(tree, picked.targets, picked.domains, samples, std::nullopt, step);
}

// The predict pass of `estimate_windows`, as `estimate_at`.
template <class T, class G>
EstimResult<PassResults<T>> estimate_windows_at(std::span<const Sample> samples, const Search& search,
                                                const std::optional<Anisotropy>& fallback,
                                                std::span<const Point> targets, TargetDomains domains,
                                                std::span<const std::size_t> remaining, G&& g,
                                                bool nearby = false) {
  GRALVEN_ASSIGN_OR_RETURN(const PickedView picked, pick_view(targets, domains, remaining));
  const SearchTree tree(samples, search, fallback);
  return estimate_windows<T>(tree, picked.targets, picked.domains, samples, g, nearby);
}

// The external-drift predict pass of `estimate_runs_ext`, as `estimate_ext_at`.
template <class T, class G>
EstimResult<PassResults<T>> estimate_runs_ext_at(std::span<const Sample> samples, Rows sample_rows,
                                                 const Search& search,
                                                 const std::optional<Anisotropy>& fallback,
                                                 std::span<const Point> targets, TargetDomains domains,
                                                 Rows target_rows, std::span<const std::size_t> remaining,
                                                 G&& g) {
  GRALVEN_ASSIGN_OR_RETURN(const Picked picked, pick_targets(targets, domains, remaining, target_rows));
  const SearchTree tree(samples, search, fallback);
  return estimate_runs_ext<T>(tree, picked.targets, picked.domain_view(), samples, sample_rows,
                              picked.rows, g);
}

// ---- cross-validation ------------------------------------------------------------------

// The fold of every sample under k-fold cross-validation (k >= 1): a sample
// with a hole id takes the rank of that id among the sorted distinct ids,
// modulo k; one without takes its own position modulo k.
std::vector<std::uint64_t> fold_numbers(std::span<const Sample> samples, std::uint64_t k);

// The leave-one-out loop: calls `step` for every remaining sample (slot =
// sample) with its neighbours, itself withheld, concurrently. Never fails;
// stops early on an interrupt request.
void for_each_left_out(std::span<const Sample> samples, const Search& search,
                       const std::optional<Anisotropy>& fallback,
                       std::span<const std::size_t> remaining, NeighbourStep step);

// Leave-one-out pass: every remaining sample estimated by f(target, neighbour
// samples) from the others. Entry j belongs to remaining[j].
template <class F>
PassResults<TargetResult<F>> leave_one_out_at(std::span<const Sample> samples,
                                              const Search& search,
                                              const std::optional<Anisotropy>& fallback,
                                              std::span<const std::size_t> remaining, F&& f) {
  PassResults<TargetResult<F>> out(remaining.size());
  auto step = [&](const Neighbours& nb) {
    auto r = f(nb.target, nb.samples);
    if (r) out[nb.target_index].emplace(std::move(*r));
  };
  for_each_left_out(samples, search, fallback, remaining, step);
  return out;
}

// One fold of a k-fold pass: its remaining samples (their positions in the
// remaining list, their coordinates, and their domain codes when every one
// has a code) and the training samples, copies of every sample of another
// fold in sample order.
struct Fold {
  std::vector<std::size_t> positions;
  std::vector<Point> targets;
  std::vector<std::uint32_t> domains;
  bool use_domains = false;
  std::vector<Sample> training;
};
// Fold `fold` given every sample's fold number from `fold_numbers`.
Fold make_fold(std::span<const Sample> samples, std::span<const std::uint64_t> folds,
               std::uint64_t fold, std::span<const std::size_t> remaining);

// K-fold pass: every remaining sample estimated without the samples of its
// fold, folds in order, one index per fold that has targets. Refuses k < 2.
template <class F>
EstimResult<PassResults<TargetResult<F>>> k_fold_at(std::span<const Sample> samples,
                                                    const Search& search,
                                                    const std::optional<Anisotropy>& fallback,
                                                    std::uint64_t k,
                                                    std::span<const std::size_t> remaining,
                                                    F&& f) {
  if (k < 2) return std::unexpected(EstimError::invalid_parameters("k must be ≥ 2"));
  PassResults<TargetResult<F>> out(remaining.size());
  const std::vector<std::uint64_t> folds = fold_numbers(samples, k);
  // Fold numbers stay below the sample count: the folds beyond are empty.
  const std::uint64_t used = std::min<std::uint64_t>(k, samples.size());
  for (std::uint64_t K = 0; K < used; ++K) {
    // Built one at a time so that only one fold's training copy is alive.
    const Fold fold = make_fold(samples, folds, K, remaining);
    if (fold.targets.empty()) continue;
    const SearchTree tree(fold.training, search, fallback);
    const TargetDomains domains =
        fold.use_domains ? TargetDomains(std::span<const std::uint32_t>(fold.domains)) : std::nullopt;
    GRALVEN_ASSIGN_OR_RETURN(auto results,
                             estimate_many(tree, fold.targets, domains, fold.training, f));
    for (std::size_t j = 0; j < results.size(); ++j)
      out[fold.positions[j]] = std::move(results[j]);
  }
  return out;
}

// The cross-validation pass: leave-one-out without `folds`, else k-fold.
template <class F>
EstimResult<PassResults<TargetResult<F>>> cross_validation_at(
    std::span<const Sample> samples, const Search& search,
    const std::optional<Anisotropy>& fallback, std::optional<std::uint64_t> folds,
    std::span<const std::size_t> remaining, F&& f) {
  if (folds) return k_fold_at(samples, search, fallback, *folds, remaining, f);
  auto out = leave_one_out_at(samples, search, fallback, remaining, f);
  // The samples skipped since the request are not estimates: no result at all.
  if (util::interrupt_requested()) return std::unexpected(EstimError::invalid_parameters("interrupted"));
  return out;
}

// ---- weight declustering -------------------------------------------------------------

// The weights one target gives its neighbours: the balanced neighbour indices
// and one weight each (zeros beyond those the weights function gave).
struct TargetWeights {
  std::vector<std::size_t> indices;
  std::vector<double> weights;
  friend bool operator==(const TargetWeights&, const TargetWeights&) = default;
};

// f(target, neighbour samples) -> the weights of the leading neighbours.
using WeightsFunction =
    util::FunctionRef<EstimResult<std::vector<double>>(const Point&, std::span<const Sample>)>;

// One optional entry per target; domains play no part. Called concurrently.
EstimResult<PassResults<TargetWeights>> weights_many(const SearchTree& tree,
                                                     std::span<const Point> targets,
                                                     std::span<const Sample> samples,
                                                     WeightsFunction f);

// The declustering pass: one index over `samples` under `search` (oriented by
// `fallback`), then `weights_many` over the remaining slots of `targets`.
EstimResult<PassResults<TargetWeights>> weights_at(std::span<const Sample> samples,
                                                   const Search& search,
                                                   const std::optional<Anisotropy>& fallback,
                                                   std::span<const Point> targets,
                                                   std::span<const std::size_t> remaining,
                                                   WeightsFunction f);

struct Declustered {
  std::vector<double> weights;  // one per sample, summing to their count
  double mean = 0.0;
};

// Sums the weights each sample received over the targets and rescales them to
// sum to the number of samples; the declustered mean weighs the values by
// them. InsufficientData when no positive total weight was given.
EstimResult<Declustered> weight_declustering(std::span<const std::optional<TargetWeights>> targets,
                                             std::span<const double> values);

}  // namespace gralven::estimation
