#include "gralven/util/parallel.h"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace gralven::parallel {
namespace {

// One arena for the whole process, so that loops started from different
// Python threads share the workers instead of oversubscribing the machine.
// It is never destroyed: tearing it down during exit could outlive the pool.
tbb::task_arena& arena() {
  static auto* shared = new tbb::task_arena;
  return *shared;
}

// A loop's range reaches its bodies in at least this many calls (fewer when
// the grain is larger), so that a stop request is seen within a small part
// of the loop's time on any number of threads.
constexpr std::size_t kPieces = 1024;

// Whether this thread's loops run inline (an Inline scope is alive on it).
thread_local bool inline_loops = false;

}  // namespace

Inline::Inline(bool on) : previous_(inline_loops) { inline_loops = inline_loops || on; }
Inline::~Inline() { inline_loops = previous_; }

bool fills_pool(std::size_t items) { return items * 2 > thread_count(); }

struct ThreadLimit::Control {
  explicit Control(std::size_t n)
      : control(tbb::global_control::max_allowed_parallelism, std::max<std::size_t>(n, 1)) {}
  tbb::global_control control;
};

ThreadLimit::ThreadLimit(std::size_t n) : control_(std::make_unique<Control>(n)) {}
ThreadLimit::~ThreadLimit() = default;

std::size_t thread_count() {
  const auto pool = static_cast<std::size_t>(arena().max_concurrency());
  const std::size_t allowed =
      tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  return std::max<std::size_t>(std::min(pool, allowed), 1);
}

void for_range(std::size_t n, std::size_t grain,
               FunctionRef<void(std::size_t begin, std::size_t end)> body) {
  if (n == 0) return;
  grain = std::max<std::size_t>(grain, 1);
  if (n <= grain) {
    body(0, n);
    return;
  }
  // The pool hands a thread as much of the range as no other thread asks
  // for, all of it on one thread. Bodies look for a stop request once per
  // call, so a thread's share is passed on in pieces of at most a small part
  // of the range.
  const std::size_t piece = std::max(grain, (n + kPieces - 1) / kPieces);
  const auto run = [&](std::size_t begin, std::size_t end) {
    for (std::size_t lo = begin; lo < end; lo += piece) body(lo, std::min(end, lo + piece));
  };
  // Nothing to share out, or the caller keeps its loops: run on the calling
  // thread, without the pool's overhead.
  if (inline_loops || thread_count() == 1) {
    run(0, n);
    return;
  }
  // Isolated: a thread waiting for this loop's chunks runs only those, never
  // a chunk of an outer loop (or of another caller's loop), so per-thread
  // state that a body keeps across an inner loop stays its own.
  arena().execute([&] {
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                        [&](const tbb::blocked_range<std::size_t>& r) { run(r.begin(), r.end()); });
    });
  });
}

}  // namespace gralven::parallel
