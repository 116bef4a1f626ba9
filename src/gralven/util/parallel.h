// Data-parallel loops on the process-wide worker pool.
//
// Every loop either writes its results by index or folds partial results in
// index order over chunks whose bounds depend only on the item count and the
// grain, so results never depend on the number of threads.
//
// Bodies run on worker threads and must not touch Python objects. Engine code
// does not throw; should a body throw anyway, the loop stops handing out new
// chunks and the first exception is rethrown on the calling thread once the
// chunks already running have finished.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "gralven/util/function_ref.h"

namespace gralven::parallel {

template <class Signature>
using FunctionRef = util::FunctionRef<Signature>;

// Work too small to share, in nanoseconds of one core: a loop (or a whole
// call) estimated below it runs on the calling thread. Waking the workers
// costs microseconds on an idle machine; on a busy one, a worker holding a
// piece of the range may wait milliseconds to be scheduled again, and the
// caller waits with it.
inline constexpr double kSmallWork = 200e3;

// Whether work estimated at `nanoseconds` of one core is too small to share.
constexpr bool is_small(double nanoseconds) { return nanoseconds < kSmallWork; }

// What one item of a loop costs, estimated in nanoseconds of one core from
// the work the item does (the pairs it compares, the size of the system it
// solves), never from the number of threads. Zero: unknown, the loop is
// shared out whatever its size.
struct Cost {
  double per_item = 0.0;
};

// Calls body(begin, end) on disjoint sub-ranges that together cover [0, n),
// in parallel. Sub-ranges hold from about `grain` items (0 counts as 1) up
// to about n / 1024 when that is more; their bounds vary from run to run, so
// a body must only write per-index results.
// Loops nest: a body may start a loop of its own. While a thread waits for
// a loop to finish it runs only that loop's sub-ranges, so a body never
// finds another body of an outer loop run on its thread in the middle of it.
// A loop whose `cost` puts all n items together below kSmallWork runs on the
// calling thread, its bodies' own loops as well (an Inline scope).
void for_range(std::size_t n, std::size_t grain,
               FunctionRef<void(std::size_t begin, std::size_t end)> body, Cost cost = {});

// While alive, the loops this thread starts run on it alone, whole, without
// the pool: for the body of an outer loop whose items already keep every
// worker busy, where sharing out the inner loops would only add the pool's
// overhead. `on` false leaves the thread as it was. Scopes nest; results are
// the same either way, and thread_count() is unchanged.
class Inline {
 public:
  explicit Inline(bool on = true);
  ~Inline();
  Inline(const Inline&) = delete;
  Inline& operator=(const Inline&) = delete;

 private:
  bool previous_;
};

// Whether an outer loop of `items` keeps the pool busy enough that each
// item's own loops are better run inline: more than half as many items as
// threads.
bool fills_pool(std::size_t items);

// Runs task() on one of the pool's workers, later, without waiting for it:
// for a library that hands its own tasks to an executor and then waits for
// them. The workers exist already, so no thread is started here. May throw
// std::bad_alloc, the task then not taken.
void post(std::function<void()> task);

// Whether this thread runs the pool's work now: a worker, or a caller inside
// one of its loops. Such a thread must not wait for posted tasks, which may
// need the very thread it holds.
bool on_pool_thread();

// The number of threads a loop started now may use: the pool's size, or
// less under a ThreadLimit. Asked under an Inline scope before the pool has
// started, it answers without starting it: the number the pool would be
// offered (it may start fewer, should the system refuse threads).
std::size_t thread_count();

// Limits the pool to `n` threads (0 counts as 1) while alive; for tests and
// benchmarks. Limits nest: the smallest one alive applies.
class ThreadLimit {
 public:
  explicit ThreadLimit(std::size_t n);
  ~ThreadLimit();
  ThreadLimit(const ThreadLimit&) = delete;
  ThreadLimit& operator=(const ThreadLimit&) = delete;

 private:
  struct Control;
  std::unique_ptr<Control> control_;
};

// Calls f(i) for every i in [0, n).
template <class F>
void for_each(std::size_t n, F&& f, std::size_t grain = 1, Cost cost = {}) {
  for_range(
      n, grain,
      [&f](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) f(i);
      },
      cost);
}

// Folds [0, n) deterministically: map(begin, end) -> T runs in parallel on the
// fixed chunks [c*grain, min(n, (c+1)*grain)), and the partials are combined
// on the calling thread in chunk order: combine(...combine(init, p0)..., pk).
// With n == 0 the result is init. `cost` is per item of [0, n).
template <class T, class Map, class Combine>
T fold(std::size_t n, T init, Map map, Combine combine, std::size_t grain = 1024, Cost cost = {}) {
  if (n == 0) return init;
  grain = std::max<std::size_t>(grain, 1);
  const std::size_t chunks = n / grain + (n % grain != 0 ? 1 : 0);
  std::vector<std::optional<T>> partials(chunks);
  for_range(
      chunks, 1,
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c) {
          const std::size_t lo = c * grain;
          const std::size_t hi = lo + std::min(grain, n - lo);
          partials[c].emplace(map(lo, hi));
        }
      },
      Cost{cost.per_item * static_cast<double>(grain)});
  T acc = std::move(init);
  for (auto& partial : partials) acc = combine(std::move(acc), std::move(*partial));
  return acc;
}

// Calls f(i) -> std::expected<void, E> for the indices of [0, n) and returns
// the error of the lowest failing index, or success. Once an index has
// failed, higher indices are no longer started; lower ones still run, so the
// error reported does not depend on the thread count.
template <class E, class F>
std::expected<void, E> try_for_each(std::size_t n, F&& f, std::size_t grain = 1, Cost cost = {}) {
  std::atomic<std::size_t> bound{n};  // lowest failing index so far, n if none
  std::mutex mutex;
  std::optional<E> error;
  for_range(
      n, grain,
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
          if (i >= bound.load(std::memory_order_relaxed)) return;
          auto result = f(i);
          if (result) continue;
          std::lock_guard lock(mutex);
          if (i < bound.load(std::memory_order_relaxed)) {
            error.emplace(std::move(result).error());
            bound.store(i, std::memory_order_relaxed);
          }
          return;
        }
      },
      cost);
  if (error) return std::unexpected(std::move(*error));
  return {};
}

// Calls f(i) -> std::expected<T, E> for the indices of [0, n) and returns the
// values in index order, or the error of the lowest failing index (as
// try_for_each).
template <class T, class E, class F>
std::expected<std::vector<T>, E> try_collect(std::size_t n, F&& f, std::size_t grain = 1, Cost cost = {}) {
  std::vector<std::optional<T>> slots(n);
  auto run = try_for_each<E>(
      n,
      [&](std::size_t i) -> std::expected<void, E> {
        auto r = f(i);
        if (!r) return std::unexpected(std::move(r).error());
        slots[i].emplace(std::move(*r));
        return {};
      },
      grain, cost);
  if (!run) return std::unexpected(std::move(run).error());
  std::vector<T> out;
  out.reserve(n);
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

}  // namespace gralven::parallel
