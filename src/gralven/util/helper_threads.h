// Persistent helper threads for work that a caller hands off and waits for
// (the interface runs long calls on one while the calling thread watches for
// Ctrl-C). A thread that has been waiting is woken far sooner than a new one
// starts on a busy machine, and it has its stack and thread-local data
// already, so a call made short of memory does not need them afresh.
#pragma once

#include <signal.h>

#include <functional>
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

// std::thread(f), with the asynchronous signals blocked on the new thread.
// Every thread this library starts is started so.
template <class F>
std::thread start_thread(F&& f) {
  const AsyncSignalsBlocked blocked;
  return std::thread(std::forward<F>(f));
}

// Runs `task` on an idle helper thread, starting one when none is idle, then
// `then` once the thread counts as idle again, so that a caller woken by
// `then` finds the thread free for its next call. Returns at once. Throws
// std::system_error when no thread is idle and none can be started (nothing
// has then run). The threads stay for the life of the process; a forked
// child starts with none.
void run_on_helper(std::move_only_function<void()> task, std::move_only_function<void()> then);

}  // namespace gralven::util
