// Persistent helper threads for work that a caller hands off and waits for
// (the interface runs long calls on one while the calling thread watches for
// Ctrl-C). A thread that has been waiting is woken far sooner than a new one
// starts on a busy machine, and it has its stack and thread-local data
// already, so a call made short of memory does not need them afresh.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

namespace gralven::util {

// While alive, blocks the asynchronous signals (SIGINT, SIGALRM, SIGTERM, ...)
// on this thread; a thread started meanwhile inherits the mask. The
// interpreter runs its handlers on its own threads, and a signal the kernel
// handed to one of ours would not wake the interpreter's waits (time.sleep,
// select): Ctrl-C would then sit until the wait ended by itself. Faults
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT) stay deliverable.
class AsyncSignalsBlocked {
 public:
  AsyncSignalsBlocked() noexcept;
  ~AsyncSignalsBlocked();
  AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
  AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// Allocates, on the calling thread, the thread-local data of this library
// and of the shared libraries it runs on its threads (C++ runtime, Arrow,
// Parquet, BLAS, ...), unless done already. The C library allocates a loaded
// library's thread-local data on a thread's first use of it, and ends the
// process when that allocation fails; a thread that first throws, or first
// touches a thread-local, when memory has just run out would end it. Done
// here, at a moment the failure can be reported, instead. False, with
// nothing held, when the memory for it cannot be had now.
bool prepare_thread_data() noexcept;

// Under an address-space limit (ulimit -v), has the threads started from now
// on share the C library's malloc arenas instead of each reserving one of its
// own: an arena reserves 64 MB of address space at a thread's first
// allocation, of which a worker commits a few pages, and a pool started by
// one call would otherwise hold the room the next call's arrays need.
// Without a limit nothing changes. Called before this library starts a
// thread; a limit set later is seen by the next start.
void share_malloc_arenas_under_limit() noexcept;

namespace detail {

// A new thread's report of its preparation to the thread that started it.
class ThreadStart {
 public:
  // On the new thread: prepares it; false when that failed.
  bool begin() noexcept;
  // On the starting thread: waits for begin(); false when it failed.
  bool wait() noexcept;

 private:
  std::atomic<int> state_{0};  // 0 waiting, 1 prepared, 2 failed
};

// The error a thread refused for want of memory is reported with.
[[noreturn]] void throw_unprepared(std::thread& thread);

}  // namespace detail

// std::thread(f), with the asynchronous signals blocked on the new thread and
// its thread-local data prepared before f runs. Throws std::system_error when
// the thread cannot be started or prepared (nothing of f has then run).
// Every thread this library starts is started so, but for start_bare_thread.
template <class F>
std::thread start_thread(F&& f) {
  share_malloc_arenas_under_limit();
  auto start = std::make_shared<detail::ThreadStart>();
  std::thread thread;
  {
    const AsyncSignalsBlocked blocked;
    thread = std::thread([start, f = std::forward<F>(f)]() mutable {
      if (start->begin()) f();
    });
  }
  if (!start->wait()) detail::throw_unprepared(thread);
  return thread;
}

// std::thread(f), with the asynchronous signals blocked on the new thread, for
// a thread that makes system calls only: it needs no thread-local data of the
// libraries, and its starter does not wait for it to run.
template <class F>
std::thread start_bare_thread(F&& f) {
  const AsyncSignalsBlocked blocked;
  return std::thread(std::forward<F>(f));
}

// Runs `task` on an idle helper thread, starting one when none is idle, then
// `then` once the thread counts as idle again, so that a caller woken by
// `then` finds the thread free for its next call. Returns at once, but for
// the start of a new thread. Throws std::system_error when no thread is idle
// and none can be started and prepared (nothing has then run). The threads
// stay for the life of the process; a forked child starts with none.
void run_on_helper(std::move_only_function<void()> task, std::move_only_function<void()> then);

// Runs `task`, then `then`, on the one helper thread kept for work that may
// wait its turn (freeing large buffers): the tasks handed over run one after
// another, in the order given, however many wait, so that no burst of them
// starts a thread each. The thread is started bare (start_bare_thread) on
// first use, so that a caller answering Ctrl-C never waits for a new thread
// to come to a core: the tasks may only free memory and make system calls.
// Returns at once. Throws std::system_error when the thread cannot be
// started, and std::bad_alloc when the task cannot be queued (nothing has
// then run). The thread stays for the life of the process; a forked child
// starts with none.
void run_in_order(std::move_only_function<void()> task, std::move_only_function<void()> then);

// For the tests: the threads started through start_thread from now on wait
// until `seconds` from now before they prepare and run, as a new thread may
// wait for a core on a busy machine; 0 disarms.
void hold_thread_starts_for_testing(double seconds) noexcept;

}  // namespace gralven::util
