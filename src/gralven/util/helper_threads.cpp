#include "gralven/util/helper_threads.h"

#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "gralven/util/blas.h"

// The C library's entry for a thread's instance of a module's thread-local
// data: allocates it on the calling thread if it has not been yet.
extern "C" {
struct GralvenTlsIndex {
  unsigned long module;
  unsigned long offset;
};
void* __tls_get_addr(GralvenTlsIndex* index);
}

namespace gralven::util {

namespace {

struct Helpers {
  std::mutex mutex;
  std::condition_variable wake;
  struct Task {
    std::move_only_function<void()> run, then;
  };
  std::deque<Task> tasks;
  std::size_t idle = 0;
  std::size_t threads = 0;
};

// Never destroyed: helper threads may still wait on them while the process
// exits. A forked child gets fresh ones (the helpers did not follow it, and
// the parent's locks may have been held at the fork). `helpers` serves
// run_on_helper, `in_order` run_in_order.
Helpers* helpers = nullptr;
Helpers* in_order = nullptr;

void fresh_after_fork() {
  helpers = new Helpers;
  in_order = new Helpers;
}

Helpers& shared(Helpers*& which) {
  static const bool once = [] {
    fresh_after_fork();
    pthread_atfork(nullptr, nullptr, fresh_after_fork);
    return true;
  }();
  (void)once;
  return *which;
}

void serve(Helpers* h) {
  std::unique_lock lock(h->mutex);
  while (true) {
    h->wake.wait(lock, [&] { return !h->tasks.empty(); });
    Helpers::Task task = std::move(h->tasks.front());
    h->tasks.pop_front();
    --h->idle;
    lock.unlock();
    task.run();
    task.run = nullptr;
    lock.lock();
    ++h->idle;
    lock.unlock();
    task.then();
    task.then = nullptr;
    lock.lock();
  }
}

}  // namespace

// --- Thread-local data --------------------------------------------------------
//
// The shared libraries the interpreter loads (this module, and the C++
// runtime, Arrow, Parquet, oneTBB, BLAS it brings in) keep their thread-local
// data in blocks the C library allocates with malloc on a thread's first use
// of each, and a failed allocation there ends the process ("cannot allocate
// memory for thread-local data"): a thread that first throws an exception
// (the C++ runtime keeps its exception state so) just as memory runs out
// would end it. So every thread that runs this library's code has the
// blocks allocated up front: the threads started through start_thread as
// they start, before their work, and the pool's workers as they join it.
// The blocks are first allocated and freed with the same sizes the C library
// will ask for, which tells whether there is memory for them without ending
// anything; the freed blocks stay with this thread's allocator caches and
// arena, which serve the C library's allocations straight after.

namespace {

// The modules with thread-local data that this library's threads run: this
// module and the libraries it was linked with, found from its dynamic
// section, with the libraries those need in turn, and the BLAS library it
// opens itself (whatever it loaded that has thread-local data).
struct TlsModule {
  std::size_t id;
  std::size_t bytes;  // what the C library allocates for the block
};
constexpr std::size_t kMaxModules = 64;
constexpr std::size_t kMaxObjects = 512;

struct Object {
  const char* name = nullptr;    // the path it was loaded from
  const char* soname = nullptr;  // its DT_SONAME
  const ElfW(Dyn)* dynamic = nullptr;
  const char* strings = nullptr;
  std::size_t tls_id = 0, tls_bytes = 0;
  bool ours = false, used = false;
};

struct Objects {
  Object list[kMaxObjects];
  std::size_t count = 0;
  const void* self = nullptr;  // an address in this library's code
};

const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

int collect(dl_phdr_info* info, std::size_t, void* data) {
  auto& objects = *static_cast<Objects*>(data);
  if (objects.count == kMaxObjects) return 1;
  Object& o = objects.list[objects.count++];
  o.name = info->dlpi_name ? info->dlpi_name : "";
  const auto self = reinterpret_cast<std::uintptr_t>(objects.self);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD && self >= start && self < start + ph.p_memsz) o.ours = true;
    if (ph.p_type == PT_DYNAMIC) o.dynamic = reinterpret_cast<const ElfW(Dyn)*>(start);
    if (ph.p_type == PT_TLS && info->dlpi_tls_modid != 0 && ph.p_memsz > 0) {
      o.tls_id = info->dlpi_tls_modid;
      // As the C library allocates it: malloc's own alignment, or room to
      // align the block by hand.
      o.tls_bytes = ph.p_memsz + (ph.p_align > alignof(std::max_align_t) ? ph.p_align : 0);
    }
  }
  if (o.dynamic) {
    for (const ElfW(Dyn)* d = o.dynamic; d->d_tag != DT_NULL; ++d) {
      if (d->d_tag != DT_STRTAB) continue;
      // The loader has relocated the entry in place, but for the vDSO's.
      std::uintptr_t at = d->d_un.d_ptr;
      if (at < info->dlpi_addr) at += info->dlpi_addr;
      o.strings = reinterpret_cast<const char*>(at);
    }
    if (o.strings) {
      for (const ElfW(Dyn)* d = o.dynamic; d->d_tag != DT_NULL; ++d)
        if (d->d_tag == DT_SONAME) o.soname = o.strings + d->d_un.d_val;
    }
  }
  return 0;
}

bool names(const Object& o, const char* needed) {
  return (o.soname && std::strcmp(o.soname, needed) == 0) ||
         std::strcmp(base_name(o.name), needed) == 0;
}

// Marks what `o` needs, and what those need.
void mark_needed(Objects& objects, Object& o) {
  if (o.used) return;
  o.used = true;
  if (!o.dynamic || !o.strings) return;
  for (const ElfW(Dyn)* d = o.dynamic; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag != DT_NEEDED) continue;
    const char* needed = o.strings + d->d_un.d_val;
    for (std::size_t i = 0; i < objects.count; ++i)
      if (names(objects.list[i], needed)) mark_needed(objects, objects.list[i]);
  }
}

// The modules to prepare, found afresh whenever the set of loaded objects has
// changed. Guarded by `modules_mutex`.
std::mutex modules_mutex;
TlsModule modules[kMaxModules];
std::size_t module_count = 0;
unsigned long long modules_loads = ~0ull, modules_unloads = ~0ull;

int changes(dl_phdr_info* info, std::size_t, void* data) {
  auto* counts = static_cast<unsigned long long*>(data);
  counts[0] = info->dlpi_adds;
  counts[1] = info->dlpi_subs;
  return 1;  // the first object tells
}

// The loader's counts of objects loaded and unloaded so far.
std::pair<unsigned long long, unsigned long long> load_counts() {
  unsigned long long counts[2] = {0, 0};
  dl_iterate_phdr(changes, counts);
  return {counts[0], counts[1]};
}

// Fills `modules` for the objects loaded now. Allocates nothing: it may run
// with no memory to be had.
void find_modules() {
  static Objects objects;  // large; guarded by modules_mutex
  objects.count = 0;
  objects.self = reinterpret_cast<const void*>(&find_modules);
  dl_iterate_phdr(collect, &objects);
  for (std::size_t i = 0; i < objects.count; ++i) {
    Object& o = objects.list[i];
    o.used = false;
  }
  for (std::size_t i = 0; i < objects.count; ++i) {
    Object& o = objects.list[i];
    if (o.ours || names(o, blas::kLibraryName)) mark_needed(objects, o);
  }
  module_count = 0;
  for (std::size_t i = 0; i < objects.count && module_count < kMaxModules; ++i) {
    const Object& o = objects.list[i];
    if (o.used && o.tls_id != 0) modules[module_count++] = {o.tls_id, o.tls_bytes};
  }
}

// A forked child has only the thread that forked: should another have held
// the lock at the fork, the child's copy would stay locked.
const bool modules_mutex_fresh_in_child =
    pthread_atfork(nullptr, nullptr, [] { new (&modules_mutex) std::mutex; }) == 0;

// Whether this thread has its blocks for the objects loaded as of a count
// of loads: the count plus one, kept under a key of the threads' own (no
// thread-local data of ours, which would need allocating first).
pthread_key_t prepared_key;
const bool prepared_key_made = pthread_key_create(&prepared_key, nullptr) == 0;

}  // namespace

bool prepare_thread_data() noexcept {
  const auto [loads, unloads] = load_counts();
  const auto mark = static_cast<std::uintptr_t>(loads + unloads * 0x10000 + 1);
  if (prepared_key_made && reinterpret_cast<std::uintptr_t>(pthread_getspecific(prepared_key)) == mark)
    return true;
  std::lock_guard lock(modules_mutex);
  if (loads != modules_loads || unloads != modules_unloads) {
    find_modules();
    modules_loads = loads;
    modules_unloads = unloads;
  }
  void* trial[kMaxModules];
  std::size_t held = 0;
  bool room = true;
  for (std::size_t i = 0; i < module_count && room; ++i) {
    trial[held] = std::malloc(modules[i].bytes);
    room = trial[held] != nullptr;
    if (room) ++held;
  }
  // Freed in reverse, so that the first block asked for gets the last freed.
  while (held > 0) std::free(trial[--held]);
  if (!room) return false;
  for (std::size_t i = 0; i < module_count; ++i) {
    GralvenTlsIndex index{modules[i].id, 0};
    (void)__tls_get_addr(&index);
  }
  if (prepared_key_made) pthread_setspecific(prepared_key, reinterpret_cast<void*>(mark));
  return true;
}

namespace {

// A test's hold on the start of prepared threads: until when, the clock's
// epoch for none.
std::atomic<std::chrono::steady_clock::time_point> starts_held_until{};

void wait_while_starts_held() noexcept {
  const auto until = starts_held_until.load();
  if (until != std::chrono::steady_clock::time_point{}) std::this_thread::sleep_until(until);
}

}  // namespace

void hold_thread_starts_for_testing(double seconds) noexcept {
  starts_held_until.store(
      seconds > 0.0 ? std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds))
                    : std::chrono::steady_clock::time_point{});
}

namespace detail {

bool ThreadStart::begin() noexcept {
  wait_while_starts_held();
  const bool prepared = prepare_thread_data();
  state_.store(prepared ? 1 : 2);
  state_.notify_one();
  return prepared;
}

bool ThreadStart::wait() noexcept {
  state_.wait(0);
  return state_.load() == 1;
}

void throw_unprepared(std::thread& thread) {
  thread.join();
  throw std::system_error(ENOMEM, std::generic_category(), "no memory for a new thread's data");
}

}  // namespace detail

void share_malloc_arenas_under_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  // New threads then take turns on the arenas there are; the per-thread
  // caches still serve most small allocations without the arena's lock.
  ::mallopt(M_ARENA_MAX, 1);
}

AsyncSignalsBlocked::AsyncSignalsBlocked() noexcept {
  sigset_t blocked;
  sigfillset(&blocked);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&blocked, fault);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
}

AsyncSignalsBlocked::~AsyncSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

namespace {

enum class Start { none, prepared, bare };

// Queues the task; unless `start` is none, on a new thread of `h`, which
// takes it first. The thread is counted idle before it runs, as it is about
// to wait for the task. Called with h.mutex held by `lock`, which it unlocks.
void hand_over(Helpers& h, std::unique_lock<std::mutex>& lock, Start start,
               std::move_only_function<void()>&& task, std::move_only_function<void()>&& then) {
  h.tasks.push_back({std::move(task), std::move(then)});
  if (start != Start::none) {
    try {
      if (start == Start::prepared) {
        start_thread([&h] { serve(&h); }).detach();
      } else {
        share_malloc_arenas_under_limit();
        start_bare_thread([&h] { serve(&h); }).detach();
      }
    } catch (...) {
      h.tasks.pop_back();
      throw;
    }
    ++h.idle;
    ++h.threads;
  }
  lock.unlock();
  h.wake.notify_one();
}

}  // namespace

void run_on_helper(std::move_only_function<void()> task, std::move_only_function<void()> then) {
  Helpers& h = shared(helpers);
  std::unique_lock lock(h.mutex);
  // Every helper busy: one more.
  hand_over(h, lock, h.idle <= h.tasks.size() ? Start::prepared : Start::none, std::move(task),
            std::move(then));
}

void run_in_order(std::move_only_function<void()> task, std::move_only_function<void()> then) {
  Helpers& h = shared(in_order);
  std::unique_lock lock(h.mutex);
  // Started bare: its caller may be answering Ctrl-C, and the tasks need no
  // thread-local data of the libraries.
  hand_over(h, lock, h.threads == 0 ? Start::bare : Start::none, std::move(task), std::move(then));
}

}  // namespace gralven::util
