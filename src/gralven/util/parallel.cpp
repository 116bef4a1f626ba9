#include "gralven/util/parallel.h"

#include <pthread.h>
#include <sys/mman.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>

#include <chrono>
#include <thread>

#include "gralven/util/helper_threads.h"

namespace gralven::parallel {
namespace {

// Whether this thread's loops run inline (an Inline scope is alive on it).
thread_local bool inline_loops = false;

// Address space a worker should find free besides its stack: for its
// thread-local blocks and its first allocations. The C library cannot report
// a failure to allocate thread-local data; it ends the process.
constexpr std::size_t kWorkerRoom = std::size_t{16} << 20;

// How many more threads the system lets this process start now, up to
// `wanted`, each with a stack of `stack` bytes and kWorkerRoom free beside
// it: they are started, held until all have been tried, and joined. The
// stacks of joined threads stay cached by the C library for the next
// threads of the same size.
std::size_t startable_threads(std::size_t wanted, std::size_t stack) {
  std::atomic<bool> go{false};
  const auto hold = [](void* flag) -> void* {
    auto* released = static_cast<std::atomic<bool>*>(flag);
    released->wait(false);
    return nullptr;
  };
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return 0;
  if (stack > 0) pthread_attr_setstacksize(&attr, stack);
  std::vector<pthread_t> started;
  started.reserve(wanted);
  std::vector<void*> rooms;
  rooms.reserve(wanted);
  for (std::size_t i = 0; i < wanted; ++i) {
    void* room = ::mmap(nullptr, kWorkerRoom, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                        -1, 0);
    if (room == MAP_FAILED) break;
    rooms.push_back(room);
    pthread_t t;
    if (pthread_create(&t, &attr, +hold, &go) != 0) break;
    started.push_back(t);
  }
  pthread_attr_destroy(&attr);
  for (void* room : rooms) ::munmap(room, kWorkerRoom);
  go.store(true);
  go.notify_all();
  for (pthread_t t : started) pthread_join(t, nullptr);
  return started.size();
}

// Prepares each worker's thread-local data (util::prepare_thread_data) as it
// joins the arena, before it runs any of the arena's work: the workers start
// when the pool does, where there is room for it as a rule, but one that
// comes late, or a library loaded since, would otherwise have it allocated
// on the worker's first use, where a failure ends the process. A worker that
// finds no memory for it waits for some before it takes any work; the other
// threads carry the loops meanwhile.
class WorkerData final : public tbb::task_scheduler_observer {
 public:
  explicit WorkerData(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }

  void on_scheduler_entry(bool worker) override {
    if (!worker) return;
    while (!util::prepare_thread_data()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

// Has the arena start every worker it will ever use, now: it would otherwise
// start them lazily, from inside a loop or from another worker, where a
// refused thread (an address-space limit, a thread limit) ends the process.
// The pool is first capped at the workers the system lets us start, so the
// arena never asks for more; loops then run on the threads it has.
void start_workers(tbb::task_arena& arena) {
  util::share_malloc_arenas_under_limit();
  arena.initialize();
  // Never destroyed, as the arena.
  new WorkerData(arena);
  const std::size_t concurrency = static_cast<std::size_t>(std::max(arena.max_concurrency(), 1));
  const std::size_t stack = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
  const std::size_t workers = startable_threads(concurrency - 1, stack);
  if (workers + 1 < concurrency) {
    // Never destroyed: the cap holds for the life of the process.
    new tbb::global_control(tbb::global_control::max_allowed_parallelism, workers + 1);
  }
  if (workers == 0) return;
  // One piece per thread, each waiting until all have one: the arena starts
  // its workers to take them. A worker that does not come in time (a busy
  // machine) is not waited for; the pool then starts it later as usual.
  const std::size_t threads = workers + 1;
  std::atomic<std::size_t> arrived{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  arena.execute([&] {
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(
          tbb::blocked_range<std::size_t>(0, threads, 1),
          [&](const tbb::blocked_range<std::size_t>&) {
            // Each worker has prepared its thread-local data as it joined
            // (WorkerData): done here, while there is room.
            arrived.fetch_add(1);
            while (arrived.load() < threads && std::chrono::steady_clock::now() < deadline)
              std::this_thread::yield();
          },
          tbb::simple_partitioner());
    });
  });
}

// Set once the pool's workers have been started.
std::atomic<bool> pool_started{false};

// One arena for the whole process, so that loops started from different
// Python threads share the workers instead of oversubscribing the machine.
// It is never destroyed: tearing it down during exit could outlive the pool.
tbb::task_arena& arena() {
  static tbb::task_arena* shared = [] {
    // The workers start from this thread and take its signal mask.
    const util::AsyncSignalsBlocked blocked;
    auto* a = new tbb::task_arena;
    start_workers(*a);
    pool_started.store(true, std::memory_order_release);
    return a;
  }();
  return *shared;
}

// A loop's range reaches its bodies in at least this many calls (fewer when
// the grain is larger), so that a stop request is seen within a small part
// of the loop's time on any number of threads.
constexpr std::size_t kPieces = 1024;


}  // namespace

Inline::Inline(bool on) : previous_(inline_loops) { inline_loops = inline_loops || on; }
Inline::~Inline() { inline_loops = previous_; }

void post(std::function<void()> task) { arena().enqueue(std::move(task)); }

bool on_pool_thread() {
  return tbb::this_task_arena::current_thread_index() != tbb::task_arena::not_initialized;
}

bool fills_pool(std::size_t items) { return items * 2 > thread_count(); }

struct ThreadLimit::Control {
  explicit Control(std::size_t n)
      : control(tbb::global_control::max_allowed_parallelism, std::max<std::size_t>(n, 1)) {}
  tbb::global_control control;
};

// The pool starts its workers before the first limit applies, so that a
// limit never holds back the start of threads a later loop would need.
ThreadLimit::ThreadLimit(std::size_t n) : control_((arena(), std::make_unique<Control>(n))) {}
ThreadLimit::~ThreadLimit() = default;

std::size_t thread_count() {
  // Starting the pool waits for every worker to come in; a call that shares
  // nothing out does not wait for threads it never uses.
  const auto pool = static_cast<std::size_t>(
      inline_loops && !pool_started.load(std::memory_order_acquire) ? tbb::info::default_concurrency()
                                                                    : arena().max_concurrency());
  const std::size_t allowed =
      tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  return std::max<std::size_t>(std::min(pool, allowed), 1);
}

void for_range(std::size_t n, std::size_t grain,
               FunctionRef<void(std::size_t begin, std::size_t end)> body, Cost cost) {
  if (n == 0) return;
  grain = std::max<std::size_t>(grain, 1);
  // Work too small to share keeps its bodies' loops on this thread too.
  const bool small = cost.per_item > 0.0 && is_small(cost.per_item * static_cast<double>(n));
  if (n <= grain) {
    const Inline scope(small);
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
  // Nothing to share out, work too small to share, or the caller keeps its
  // loops: run on the calling thread, without the pool's overhead. The pool
  // is not asked before then: its first use starts its workers.
  if (inline_loops || small) {
    const Inline scope(small);
    run(0, n);
    return;
  }
  if (thread_count() == 1) {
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
