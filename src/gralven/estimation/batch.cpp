/*
 * Runs a caller's step over the neighbours that a shared search tree finds for many targets,
 * splitting the targets into parallel chunks. The loops hand over neighbours either target by
 * target or as runs of consecutive targets that share one neighbour set, and the buffers behind
 * them belong to a chunk and are overwritten later, so a step must copy what it wants to keep.
 * Around the loops, helpers list the slots still to be filled, copy or borrow their targets, and
 * order targets so that close ones follow each other. Cross-validation folds, leave-one-out
 * neighbourhoods and weight declustering build on the same pieces. Interrupts are polled inside
 * the loops, and those that return a result turn one into an error.
 */
#include "gralven/estimation/batch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <limits>
#include <string>

#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"

namespace gralven::estimation {

// A cost model in nanoseconds: a fixed part per target, a quadratic part and a cubic part in the
// neighbour count. With 16 neighbours one target costs 200 + 512 + 683, about 1395 ns. It only
// steers how work is shared, never a result.
double targets_work_ns(std::size_t targets, std::size_t neighbours) {
  const double k = static_cast<double>(neighbours);
  return static_cast<double>(targets) * (200.0 + 2.0 * k * k + k * k * k / 6.0);
}

namespace {

// The work of one target with up to the search's most neighbours.
parallel::Cost target_cost(const SearchTree& tree) {
  // A tree with fewer samples than the search allows cannot return more than it holds, so the
  // smaller number sets the cost.
  return parallel::Cost{targets_work_ns(1, std::min<std::uint64_t>(tree.search().max_samples, tree.size()))};
}

// Chunks small enough to balance the load, large enough that the per-chunk
// buffers are set up rarely; one chunk for work too small to share. Results
// are written by index, so the grain never changes them.
std::size_t grain_for(std::size_t n, parallel::Cost cost) {
  // The lower bound of 1 keeps the grain from being zero when there are no targets.
  if (parallel::is_small(cost.per_item * static_cast<double>(n))) return std::max<std::size_t>(n, 1);
  const std::size_t threads = std::max<std::size_t>(parallel::thread_count(), 1);
  // Aims at 16 chunks per thread. With 8 threads, 10000 targets give chunks of 78, while 100000
  // would give 781 and are held to 256.
  return std::clamp<std::size_t>(n / (threads * 16), 1, 256);
}

// Buffers of one chunk of targets, grown on demand and reused target after
// target.
struct ChunkScratch {
  SearchScratch search;
  std::vector<Sample> taken;
  std::vector<std::vector<double>> rows;  // only the first `order.size()` are live
  std::vector<std::size_t> kept;
  std::vector<std::size_t> order;
};

// Copies the sample rows named by `order` into reused buffers, in that order. `rows` grows but
// never shrinks, so the inner vectors keep their capacity. The view returned covers the first
// `order.size()` entries and holds until the next call with the same buffers.
Rows gather_rows(Rows sample_rows, std::span<const std::size_t> order,
                 std::vector<std::vector<double>>& rows) {
  if (rows.size() < order.size()) rows.resize(order.size());
  for (std::size_t j = 0; j < order.size(); ++j) {
    const std::vector<double>& row = sample_rows[order[j]];
    rows[j].assign(row.begin(), row.end());
  }
  return Rows(rows.data(), order.size());
}

// What one run of a window keeps until the window is handed over: its
// neighbours in balanced order, their samples and rows.
struct RunSlot {
  std::vector<std::size_t> order;
  std::vector<Sample> taken;
  std::vector<std::vector<double>> rows;
  // A view into this slot's own `rows`, so it is valid only until the slot is filled again.
  Rows live_rows;
};

// Builds messages such as "target slot 7 is out of range for 5 targets"; `of` is the plural noun
// at the end.
EstimError out_of_range(const char* what, std::size_t index, std::size_t size, const char* of) {
  return EstimError::invalid_parameters(std::string(what) + " " + std::to_string(index) +
                                        " is out of range for " + std::to_string(size) + " " + of);
}

// The arguments both neighbour loops take, checked against one another.
EstimResult<void> check_neighbour_inputs(const SearchTree& tree, std::span<const Point> targets,
                                         TargetDomains domains, std::span<const Sample> samples,
                                         const std::optional<Rows>& sample_rows) {
  if (domains && domains->size() != targets.size())
    return std::unexpected(EstimError::invalid_parameters("target domains must have one code per target"));
  // The tree answers with sample indices that are later looked up in `samples`, so the two must
  // agree in length. Only the size is checked here; the order is up to the caller.
  if (samples.size() != tree.size())
    return std::unexpected(EstimError::invalid_parameters("samples must be the samples of the index"));
  if (sample_rows && sample_rows->size() != samples.size())
    return std::unexpected(EstimError::invalid_parameters("sample rows must have one row per sample"));
  return {};
}

}  // namespace

// Ascending positions of the zero flags: {1, 0, 0, 1} gives {1, 2}. Counting first makes the
// reservation exact.
std::vector<std::size_t> remaining_slots(const std::vector<std::uint8_t>& filled) {
  std::vector<std::size_t> out;
  out.reserve(static_cast<std::size_t>(std::count(filled.begin(), filled.end(), std::uint8_t{0})));
  for (std::size_t i = 0; i < filled.size(); ++i)
    if (!filled[i]) out.push_back(i);
  return out;
}

// Calls `step` once for each target whose search succeeds and leaves the others out without an
// error. Calls come from parallel chunks, so they follow no overall order and `step` must write by
// target index rather than append.
EstimResult<void> for_each_neighbourhood(const SearchTree& tree, std::span<const Point> targets,
                                         TargetDomains domains, std::span<const Sample> samples,
                                         std::optional<Rows> sample_rows, NeighbourStep step) {
  GRALVEN_TRY(check_neighbour_inputs(tree, targets, domains, samples, sample_rows));
  const parallel::Cost cost = target_cost(tree);
  parallel::for_range(targets.size(), grain_for(targets.size(), cost), [&](std::size_t begin, std::size_t end) {
    ChunkScratch scratch;
    for (std::size_t i = begin; i < end; ++i) {
      if (util::interrupt_requested()) return;
      const Point& target = targets[i];
      const std::optional<std::uint32_t> domain =
          domains ? std::optional<std::uint32_t>((*domains)[i]) : std::nullopt;
      auto found = tree.neighbors_around(target, domain, std::nullopt, scratch.search);
      // A failed search only drops this target; its result slot stays as the caller left it.
      if (!found) continue;
      std::vector<std::size_t>& order = scratch.order;
      tree.balanced_into(target, std::nullopt, *found, order);
      tree.take_into(target, nullptr, order, samples, scratch.taken);
      // The view points into `scratch.rows`, which the next target of the chunk overwrites.
      const Rows rows = sample_rows ? gather_rows(*sample_rows, order, scratch.rows) : Rows{};
      step(Neighbours{i, target, order, scratch.taken, rows});
    }
  }, cost);
  // The targets skipped since the request are not estimates: no result at all.
  if (util::interrupt_requested()) return std::unexpected(EstimError::invalid_parameters("interrupted"));
  return {};
}

// Cuts the target positions into windows of `kRunWindow` and passes `step` all runs of one window
// together. A run is a stretch of consecutive positions with the same neighbour set, whose order
// and samples are worked out once, at its first target. Runs never cross a window edge, so the
// chunking cannot change them.
EstimResult<void> for_each_neighbour_window(const SearchTree& tree, std::span<const Point> targets,
                                            TargetDomains domains, std::span<const Sample> samples,
                                            WindowStep step, std::optional<Rows> sample_rows,
                                            Rows target_rows, bool share,
                                            std::span<const std::size_t> visit) {
  GRALVEN_TRY(check_neighbour_inputs(tree, targets, domains, samples, sample_rows));
  if (sample_rows && target_rows.size() != targets.size())
    return std::unexpected(EstimError::invalid_parameters("target rows must have one row per target"));
  // An empty `visit` means the targets are taken in their given order.
  const bool through = !visit.empty();
  // Rows cannot be combined with a visiting order, because a run takes its target rows as one
  // contiguous piece of `target_rows`, which follows the original order.
  if (through && (visit.size() != targets.size() || sample_rows))
    return std::unexpected(EstimError::invalid_parameters("the visiting order must hold one position per target"));
  // When set, every target with neighbours gets a run of its own and no sets are compared. A
  // visiting order or a high-grade setting in the search forces this even if sharing was asked
  // for.
  const bool per_target = !share || through || tree.search().high_grade.has_value();
  // Rounds up, so a last, partly filled window is counted too.
  const std::size_t windows = (targets.size() + kRunWindow - 1) / kRunWindow;
  // The loop's items are windows, so the cost of one item is that of a full window of targets.
  const parallel::Cost cost{target_cost(tree).per_item * static_cast<double>(kRunWindow)};
  const std::size_t grain =
      parallel::is_small(cost.per_item * static_cast<double>(windows))
          ? windows
          : std::clamp<std::size_t>(windows / (std::max<std::size_t>(parallel::thread_count(), 1) * 4), 1, 4);
  parallel::for_range(windows, grain, [&](std::size_t first_window, std::size_t last_window) {
    ChunkScratch scratch;
    // One slot per run of the window, reused window after window.
    std::vector<RunSlot> slots(kRunWindow);
    std::vector<NeighbourRun> runs;
    runs.reserve(kRunWindow);
    // The run being gathered: its first target's neighbours, sorted for the
    // comparison.
    std::vector<std::size_t> run_set, set;
    // An order-free digest of the run's neighbours: most other sets are told
    // apart without sorting.
    const auto digest = [](std::span<const std::size_t> indices) {
      // Sum and exclusive-or do not depend on order, and unsigned overflow merely wraps. The sets
      // {3, 5} and {2, 6} both sum to 8, which is why a second, mixed value is kept. Equal digests
      // are only a hint; the sorted sets decide.
      std::size_t sum = 0, mixed = 0;
      for (const std::size_t j : indices) {
        sum += j;
        mixed ^= j * 0x9E3779B97F4A7C15ULL;
      }
      return std::pair{sum, mixed};
    };
    std::pair<std::size_t, std::size_t> run_digest{};
    // Tells whether `run_set` has been sorted yet, so that a run compared with many targets sorts
    // its own set just once.
    bool run_sorted = false;
    // Through a visiting order, the window's targets and codes gathered.
    std::array<Point, kRunWindow> gathered;
    std::array<std::uint32_t, kRunWindow> gathered_domains;
    for (std::size_t window = first_window; window < last_window; ++window) {
      const std::size_t begin = window * kRunWindow;
      const std::size_t end = std::min(begin + kRunWindow, targets.size());
      if (through)
        for (std::size_t i = begin; i < end; ++i) {
          // Copying puts the visited targets side by side, so that a run can still be described by
          // one span. Indices into these arrays are relative to `begin`.
          gathered[i - begin] = targets[visit[i]];
          if (domains) gathered_domains[i - begin] = (*domains)[visit[i]];
        }
      const auto target_at = [&](std::size_t i) -> const Point& {
        return through ? gathered[i - begin] : targets[i];
      };
      const auto targets_from = [&](std::size_t i, std::size_t count) {
        return through ? std::span<const Point>(gathered.data() + (i - begin), count) : targets.subspan(i, count);
      };
      runs.clear();
      // Going back to 0 hands the slots of the previous window out again, which is allowed because
      // `step` has already returned for it.
      std::size_t used = 0;                  // slots taken by the window's runs
      std::size_t run_begin = begin, run_end = begin;  // run_end: one past its last target
      // Closes the current run, if it holds a target, and lists it with the slot taken last. It
      // has to be called before another slot is taken or `run_begin` moves, since it reads both.
      const auto flush = [&] {
        if (run_end <= run_begin) return;
        const std::size_t count = run_end - run_begin;
        const RunSlot& slot = slots[used - 1];
        // `run_begin` is a position in the loop. With a visiting order, the target's own index is
        // `visit` at that position.
        runs.push_back(NeighbourRun{run_begin, targets_from(run_begin, count), slot.order, slot.taken,
                                    slot.live_rows,
                                    sample_rows ? target_rows.subspan(run_begin, count) : Rows{}});
      };
      for (std::size_t i = begin; i < end; ++i) {
        if (util::interrupt_requested()) return;
        const Point& target = target_at(i);
        const std::optional<std::uint32_t> domain =
            !domains ? std::nullopt
                     : std::optional<std::uint32_t>(through ? gathered_domains[i - begin] : (*domains)[i]);
        auto found = tree.neighbors_around(target, domain, std::nullopt, scratch.search);
        if (!found) {
          flush();
          // Leaves an empty run just past the failed target, so a later flush adds nothing and the
          // next target cannot join across the gap.
          run_begin = run_end = i + 1;
          continue;
        }
        const auto d = per_target ? std::pair<std::size_t, std::size_t>{} : digest(*found);
        // Cheap tests come first: the run must be non-empty and end right at this target, and
        // digest and size must match. Only then are the sets sorted and compared.
        if (!per_target && run_end == i && run_end > run_begin && d == run_digest &&
            found->size() == run_set.size()) {
          // Sorted only when a set may repeat the run's.
          if (!run_sorted) std::sort(run_set.begin(), run_set.end());
          run_sorted = true;
          set.assign(found->begin(), found->end());
          std::sort(set.begin(), set.end());
          // If targets 10, 11 and 12 find {4, 7}, {7, 4} and {4, 9}, the first two form one run
          // and target 12 starts another.
          if (set == run_set) {
            run_end = i + 1;
            continue;
          }
        }
        flush();
        run_digest = d;
        // Kept in search order for now; sorting waits until a later target may match.
        run_set.assign(found->begin(), found->end());
        run_sorted = false;
        RunSlot& slot = slots[used++];
        // The balanced order comes from the run's first target, and the targets that join later
        // use it as it is.
        tree.balanced_into(target, std::nullopt, *found, slot.order);
        tree.take_into(target, nullptr, slot.order, samples, slot.taken);
        slot.live_rows = sample_rows ? gather_rows(*sample_rows, slot.order, slot.rows) : Rows{};
        run_begin = i;
        run_end = i + 1;
      }
      flush();
      // A window in which no target had neighbours makes no call.
      if (!runs.empty()) step(runs);
    }
  }, cost);
  if (util::interrupt_requested()) return std::unexpected(EstimError::invalid_parameters("interrupted"));
  return {};
}

std::vector<std::size_t> nearby_order(std::span<const Point> targets) {
  std::vector<std::size_t> order(targets.size());
  nearby_order(targets, order);
  return order;
}

EstimResult<std::unique_ptr<std::size_t[]>> nearby_visit(std::span<const Point> targets) {
  // Left uninitialised: the workers that fill it touch its pages first.
  std::unique_ptr<std::size_t[]> order(new std::size_t[targets.size()]);
  nearby_order(targets, std::span<std::size_t>(order.get(), targets.size()));
  // `nearby_order` reports nothing when it stops early, so this check keeps a partly uninitialised
  // order from reaching the caller.
  if (util::interrupt_requested()) return std::unexpected(EstimError::invalid_parameters("interrupted"));
  return order;
}

// Fills `order` with target indices so that neighbours in the list are close in space. It boxes
// the finite targets, lays a grid over the box, numbers the cells along a winding path and sorts
// by cell number. If the spans differ in length, the shorter one sets how many are ordered.
void nearby_order(std::span<const Point> targets, std::span<std::size_t> order) {
  const std::size_t n = std::min(targets.size(), order.size());
  const auto finite = [](const Point& p) {
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
  };
  // The box of the finite targets (min and max do not depend on the
  // chunking).
  struct Box {
    Point lo{}, hi{};
    bool any = false;
  };
  const auto merge = [](Box a, const Box& b) {
    // A box without finite targets must not count, as its zero corners would pull the origin into
    // the result.
    if (!b.any) return a;
    if (!a.any) return b;
    for (int k = 0; k < 3; ++k) {
      a.lo[k] = std::min(a.lo[k], b.lo[k]);
      a.hi[k] = std::max(a.hi[k], b.hi[k]);
    }
    return a;
  };
  const Box box = parallel::fold(
      n, Box{},
      [&](std::size_t begin, std::size_t end) {
        Box b;
        for (std::size_t i = begin; i < end; ++i) {
          const Point& p = targets[i];
          if (!finite(p)) continue;
          // The first finite target sets both corners, so the box starts from real data instead of
          // zeros.
          if (!b.any) b = Box{p, p, true};
          for (int k = 0; k < 3; ++k) {
            b.lo[k] = p[k] < b.lo[k] ? p[k] : b.lo[k];
            b.hi[k] = p[k] > b.hi[k] ? p[k] : b.hi[k];
          }
        }
        return b;
      },
      merge, 16384);
  // With no finite target both corners are zero, no axis has a width, and the grid shrinks to one
  // cell.
  const Point& lo = box.lo;
  const Point& hi = box.hi;
  // About eight targets per cell, over the axes the targets spread along.
  double volume = 1.0;
  int axes = 0;
  for (int a = 0; a < 3; ++a)
    if (hi[a] - lo[a] > 0.0) {
      volume *= hi[a] - lo[a];
      ++axes;
    }
  // The upper limit bounds the memory for the counters, however many targets there are.
  const double cells_wanted = std::clamp(static_cast<double>(n) / 8.0, 1.0, 1048576.0);
  // For 8000 targets over 1000 by 1000 at one level, 1000 cells are wanted, so the side is the
  // square root of 1000000 / 1000, about 31.6. Each flat axis then gets 32 cells, 1024 in all.
  const double side = axes == 0 ? 1.0 : std::pow(volume / cells_wanted, 1.0 / axes);
  std::array<std::size_t, 3> count{1, 1, 1};
  for (int a = 0; a < 3; ++a) {
    const double c = hi[a] - lo[a] > 0.0 ? std::ceil((hi[a] - lo[a]) / side) : 1.0;
    // The cap matters for long, thin boxes. With 8000 targets over 1000 by 0.001, the side is
    // about 0.0316 and the long axis would ask for some 31600 cells; it gets 1000.
    count[a] = static_cast<std::size_t>(std::clamp(c, 1.0, cells_wanted));
  }
  std::array<double, 3> per_unit{};
  // A single cell gets factor 0, which avoids dividing by a zero width and sends every target to
  // cell 0.
  for (int a = 0; a < 3; ++a)
    per_unit[a] = count[a] == 1 ? 0.0 : static_cast<double>(count[a]) / (hi[a] - lo[a]);
  const auto cell_on = [&](const Point& p, int a) {
    const double f = (p[a] - lo[a]) * per_unit[a];
    // A target on the upper face scales to exactly `count[a]`, one past the end, and is put back
    // in the last cell.
    return std::min(static_cast<std::size_t>(f > 0.0 ? f : 0.0), count[a] - 1);
  };
  // Rows along x in alternating directions, layers along z likewise, so
  // that consecutive cells touch; key 0 holds the non-finite targets.
  const std::size_t keys = count[0] * count[1] * count[2] + 1;
  const auto key_of = [&](const Point& p) -> std::size_t {
    if (!finite(p)) return 0;
    const std::size_t z = cell_on(p, 2);
    std::size_t y = cell_on(p, 1), x = cell_on(p, 0);
    // Flipping by the parity of the running row number carries the winding over from one layer to
    // the next. With counts 3, 2 and 2, the cell x 0, y 1, z 0 gets key 6, and the one directly
    // above it at z 1 gets key 7.
    if (z % 2 == 1) y = count[1] - 1 - y;
    const std::size_t row = z * count[1] + y;
    if (row % 2 == 1) x = count[0] - 1 - x;
    return 1 + row * count[0] + x;
  };
  // A stable counting sort by cell over a few slices of the targets: each
  // slice counts its cells, the counts give every (slice, cell) pair its
  // first place, and each slice then places its targets in their order. No
  // two slices share a counter, and the order is the stable one however many
  // slices there are. Stops early, with `order` incomplete, once an interrupt
  // is requested.
  const std::size_t slices = std::clamp<std::size_t>(parallel::thread_count(), 1, 64);
  // Rounded up, so the last slices may be short or empty: 5 targets in 4 slices give 2, 2, 1 and
  // 0.
  const std::size_t per = (n + slices - 1) / slices;
  // Left uninitialised: each slice clears its own row.
  std::unique_ptr<std::size_t[]> place(new std::size_t[slices * keys]);
  constexpr std::size_t kPoll = 65536;
  parallel::for_range(slices, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t sl = first; sl < last; ++sl) {
      std::size_t* row = place.get() + sl * keys;
      // Needed even for a slice without targets, because the totals below add up every row.
      std::fill(row, row + keys, std::size_t{0});
      for (std::size_t i = sl * per; i < std::min(n, (sl + 1) * per); ++i) {
        if (i % kPoll == 0 && util::interrupt_requested()) return;
        ++row[key_of(targets[i])];
      }
    }
  });
  // Rows of slices that stopped may be uncleared or half counted, so nothing may be derived from
  // them.
  if (util::interrupt_requested()) return;
  std::vector<std::size_t> start(keys);
  parallel::for_range(keys, 16384, [&](std::size_t first, std::size_t last) {
    for (std::size_t k = first; k < last; ++k) {
      std::size_t total = 0;
      for (std::size_t sl = 0; sl < slices; ++sl) total += place[sl * keys + k];
      start[k] = total;
    }
  });
  std::size_t next = 0;
  // Turns the totals per key into first places, each the sum of the totals before it: 2, 0, 3
  // become 0, 2, 2.
  for (std::size_t& k : start) {
    const std::size_t here = k;
    k = next;
    next += here;
  }
  parallel::for_range(keys, 16384, [&](std::size_t first, std::size_t last) {
    for (std::size_t k = first; k < last; ++k) {
      std::size_t at = start[k];
      // Earlier slices get the earlier places within a key, which keeps equal cells in index
      // order. If a key starts at 5 and two slices counted 2 and 1, their places become 5 and 7.
      for (std::size_t sl = 0; sl < slices; ++sl) {
        const std::size_t here = place[sl * keys + k];
        place[sl * keys + k] = at;
        at += here;
      }
    }
  });
  parallel::for_range(slices, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t sl = first; sl < last; ++sl) {
      std::size_t* row = place.get() + sl * keys;
      // The slice bounds and the key must be the same as in the counting pass; otherwise a slice
      // would write into places reserved for another.
      for (std::size_t i = sl * per; i < std::min(n, (sl + 1) * per); ++i) {
        if (i % kPoll == 0 && util::interrupt_requested()) return;
        order[row[key_of(targets[i])]++] = i;
      }
    }
  });
}

// Hands the runs of each window to `step` one at a time, in order within the window. It passes
// neither a sharing flag nor a visiting order, so the declared defaults apply.
EstimResult<void> for_each_neighbour_run(const SearchTree& tree, std::span<const Point> targets,
                                         TargetDomains domains, std::span<const Sample> samples,
                                         RunStep step, std::optional<Rows> sample_rows,
                                         Rows target_rows) {
  auto each = [&](std::span<const NeighbourRun> runs) {
    for (const NeighbourRun& run : runs) step(run);
  };
  return for_each_neighbour_window(tree, targets, domains, samples, each, sample_rows, target_rows);
}

TargetDomains Picked::domain_view() const {
  // The flag, not an empty list, decides: picking no targets from coded ones still counts as
  // having domains. The view is valid while this object keeps its codes unchanged.
  if (!has_domains) return std::nullopt;
  return std::span<const std::uint32_t>(domains);
}

// Copies the targets named by `remaining`, with their codes and rows, so that entry j belongs to
// slot `remaining[j]`. Repeated slots are copied repeatedly, and one slot out of range fails the
// whole call.
EstimResult<Picked> pick_targets(std::span<const Point> targets, TargetDomains domains,
                                 std::span<const std::size_t> remaining,
                                 std::optional<Rows> target_rows) {
  if (domains && domains->size() != targets.size())
    return std::unexpected(EstimError::invalid_parameters("target domains must have one code per target"));
  if (target_rows && target_rows->size() != targets.size())
    return std::unexpected(EstimError::invalid_parameters("target rows must have one row per target"));
  Picked out;
  out.has_domains = domains.has_value();
  out.targets.reserve(remaining.size());
  for (const std::size_t slot : remaining) {
    if (slot >= targets.size())
      return std::unexpected(out_of_range("target slot", slot, targets.size(), "targets"));
    out.targets.push_back(targets[slot]);
    if (domains) out.domains.push_back((*domains)[slot]);
    if (target_rows) out.rows.push_back((*target_rows)[slot]);
  }
  return out;
}

EstimResult<PickedView> pick_view(std::span<const Point> targets, TargetDomains domains,
                                  std::span<const std::size_t> remaining) {
  bool every = remaining.size() == targets.size();
  // Only the list 0, 1, 2 and so on counts as everything; a reordered full list is still copied,
  // so that results line up with it.
  for (std::size_t j = 0; every && j < remaining.size(); ++j) every = remaining[j] == j;
  PickedView out;
  if (every) {
    if (domains && domains->size() != targets.size())
      return std::unexpected(EstimError::invalid_parameters("target domains must have one code per target"));
    // Borrows the caller's spans, which must then outlive the view.
    out.targets = targets;
    out.domains = domains;
    return out;
  }
  GRALVEN_ASSIGN_OR_RETURN(out.copy, pick_targets(targets, domains, remaining));
  // The views point into the vectors of `out.copy`, so they are set after the copy is in place.
  // Moving a vector keeps its buffer, so they survive a move of the result.
  out.targets = out.copy.targets;
  out.domains = out.copy.domain_view();
  return out;
}

EstimResult<PickedView> pick_slots(std::span<const Point> targets, TargetDomains domains, const Slots& slots) {
  // Without a list the slots stand for all targets in order, and only the sizes need checking.
  if (slots.list) return pick_view(targets, domains, *slots.list);
  if (slots.count != targets.size())
    return std::unexpected(EstimError::invalid_parameters("the slots must be the targets"));
  if (domains && domains->size() != targets.size())
    return std::unexpected(EstimError::invalid_parameters("target domains must have one code per target"));
  PickedView out;
  out.targets = targets;
  out.domains = domains;
  return out;
}

// ---- cross-validation ------------------------------------------------------------------

std::vector<std::uint64_t> fold_numbers(std::span<const Sample> samples, std::uint64_t k) {
  // Zero folds are treated as one, which also keeps the remainder below from dividing by zero.
  k = std::max<std::uint64_t>(k, 1);
  std::vector<std::uint32_t> holes;
  for (const Sample& s : samples)
    if (s.hole) holes.push_back(*s.hole);
  std::sort(holes.begin(), holes.end());
  holes.erase(std::unique(holes.begin(), holes.end()), holes.end());
  std::vector<std::uint64_t> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto& hole = samples[i].hole;
    // All samples of a hole share its rank among the distinct codes, so a hole is never split
    // between folds. Holes 30, 10, 30, 20 rank 2, 0, 2, 1 and with two folds give 0, 0, 0, 1. A
    // sample without a hole uses its own index.
    const std::uint64_t rank =
        hole ? static_cast<std::uint64_t>(std::lower_bound(holes.begin(), holes.end(), *hole) - holes.begin())
             : static_cast<std::uint64_t>(i);
    out[i] = rank % k;
  }
  return out;
}

// Takes the remaining samples of one fold as targets and every sample outside the fold as training
// data, whether or not it is still remaining.
Fold make_fold(std::span<const Sample> samples, std::span<const std::uint64_t> folds,
               std::uint64_t fold, std::span<const std::size_t> remaining) {
  Fold out;
  out.use_domains = true;
  for (std::size_t j = 0; j < remaining.size(); ++j) {
    const std::size_t i = remaining[j];
    if (i >= samples.size() || folds[i] != fold) continue;
    const Sample& s = samples[i];
    // Records the place in `remaining`, not the sample index, so results can be written back to
    // the caller's list.
    out.positions.push_back(j);
    out.targets.push_back(s.point());
    if (s.domain)
      out.domains.push_back(*s.domain);
    else
      out.use_domains = false;
  }
  // One target without a domain turns domains off for the whole fold, since a partial list would
  // no longer line up with the targets.
  if (!out.use_domains) out.domains.clear();
  // With nothing to estimate, the training samples are not gathered.
  if (out.targets.empty()) return out;
  for (std::size_t i = 0; i < samples.size(); ++i)
    if (folds[i] != fold) out.training.push_back(samples[i]);
  return out;
}

// Gives `step` the neighbours of each remaining sample with the sample itself taken out, all from
// one tree rather than one per sample. The target index passed on is the place in `remaining`.
void for_each_left_out(std::span<const Sample> samples, const Search& search,
                       const std::optional<Anisotropy>& fallback,
                       std::span<const std::size_t> remaining, NeighbourStep step) {
  // One more place, since the query keeps the sample itself among its
  // neighbours: the usable count stays that of the search.
  Search widened = search;
  // At the largest value the increment would wrap to zero, so it is skipped.
  if (widened.max_samples < std::numeric_limits<std::uint64_t>::max()) ++widened.max_samples;
  const SearchTree tree(samples, widened, fallback);
  const std::uint64_t need = std::max<std::uint64_t>(search.min_samples, 1);
  const parallel::Cost cost = target_cost(tree);
  parallel::for_range(remaining.size(), grain_for(remaining.size(), cost), [&](std::size_t begin, std::size_t end) {
    ChunkScratch scratch;
    for (std::size_t j = begin; j < end; ++j) {
      if (util::interrupt_requested()) return;
      const std::size_t i = remaining[j];
      if (i >= samples.size()) continue;
      const Sample& own = samples[i];
      const Point target = own.point();
      auto found = tree.neighbors_around(target, own.domain, i, scratch.search);
      if (!found) continue;
      auto& kept = scratch.kept;
      kept.clear();
      for (const std::size_t index : *found) {
        // If the sample is not among those found, the extra place holds one neighbour too many.
        // With a limit of 8, up to 9 come back and at most 8 are kept either way.
        if (kept.size() >= search.max_samples) break;
        if (index != i) kept.push_back(index);
      }
      // The minimum is tested again here because the search may have counted the sample itself
      // towards it.
      if (kept.size() < need) continue;
      const std::vector<std::size_t> order = tree.balanced(target, std::nullopt, kept);
      tree.take_into(target, nullptr, order, samples, scratch.taken);
      step(Neighbours{j, target, order, scratch.taken, Rows{}});
    }
  }, cost);
}

// ---- weight declustering -------------------------------------------------------------

EstimResult<PassResults<TargetWeights>> weights_many(const SearchTree& tree,
                                                     std::span<const Point> targets,
                                                     std::span<const Sample> samples,
                                                     WeightsFunction f) {
  // One slot per target, sized up front, so parallel steps write to different elements and need no
  // lock. A target without neighbours or weights stays empty.
  PassResults<TargetWeights> out(targets.size());
  auto step = [&](const Neighbours& nb) {
    auto weights = f(nb.target, nb.samples);
    if (!weights) return;
    // Neighbours beyond those weighted get weight 0.
    weights->resize(nb.indices.size(), 0.0);
    out[nb.target_index].emplace(
        TargetWeights{std::vector<std::size_t>(nb.indices.begin(), nb.indices.end()), std::move(*weights)});
  };
  GRALVEN_TRY(for_each_neighbourhood(tree, targets, std::nullopt, samples, std::nullopt, step));
  return out;
}

EstimResult<PassResults<TargetWeights>> weights_at(std::span<const Sample> samples,
                                                   const Search& search,
                                                   const std::optional<Anisotropy>& fallback,
                                                   std::span<const Point> targets,
                                                   std::span<const std::size_t> remaining,
                                                   WeightsFunction f) {
  // Result j belongs to `remaining[j]`, since the picked targets keep that order.
  GRALVEN_ASSIGN_OR_RETURN(const Picked picked, pick_targets(targets, std::nullopt, remaining));
  const SearchTree tree(samples, search, fallback);
  return weights_many(tree, picked.targets, samples, f);
}

// Adds up the weight each sample received over all targets and scales the sums to average 1. Sums
// of 1, 1 and 2 become 0.75, 0.75 and 1.5; with values 10, 20 and 30 the mean is 67.5 / 3 = 22.5.
// A sample that no target used gets weight 0.
EstimResult<Declustered> weight_declustering(std::span<const std::optional<TargetWeights>> targets,
                                             std::span<const double> values) {
  const std::size_t n = values.size();
  const auto none = [] { return std::unexpected(EstimError::insufficient_data("no target was estimated")); };
  if (n == 0) return none();
  std::vector<double> sums(n, 0.0);
  for (const auto& entry : targets) {
    if (!entry) continue;
    const std::size_t m = std::min(entry->indices.size(), entry->weights.size());
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t index = entry->indices[j];
      if (index >= n) return std::unexpected(out_of_range("sample index", index, n, "samples"));
      sums[index] += entry->weights[j];
    }
  }
  double total = 0.0;
  for (const double s : sums) total += s;
  // Written as a negation so that a NaN total is refused along with zero and negative ones.
  if (!(total > 0.0)) return none();
  const double scale = static_cast<double>(n) / total;
  Declustered out;
  out.weights.resize(n);
  double weighted = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    out.weights[i] = sums[i] * scale;
    weighted += out.weights[i] * values[i];
  }
  // The scaled weights sum to `n`, so dividing by `n` gives the weighted mean.
  out.mean = weighted / static_cast<double>(n);
  return out;
}

}  // namespace gralven::estimation
