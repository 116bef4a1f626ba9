#include "gralven/util/helper_threads.h"

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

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
};

// Never destroyed: helper threads may still wait on it while the process
// exits. A forked child gets a fresh one (its helpers did not follow it, and
// the parent's lock may have been held at the fork).
Helpers* helpers = nullptr;

void fresh_after_fork() { helpers = new Helpers; }

Helpers& shared() {
  static const bool once = [] {
    helpers = new Helpers;
    pthread_atfork(nullptr, nullptr, fresh_after_fork);
    return true;
  }();
  (void)once;
  return *helpers;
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

AsyncSignalsBlocked::AsyncSignalsBlocked() noexcept {
  sigset_t blocked;
  sigfillset(&blocked);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&blocked, fault);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
}

AsyncSignalsBlocked::~AsyncSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void run_on_helper(std::move_only_function<void()> task, std::move_only_function<void()> then) {
  Helpers& h = shared();
  std::unique_lock lock(h.mutex);
  if (h.idle > h.tasks.size()) {
    h.tasks.push_back({std::move(task), std::move(then)});
    lock.unlock();
    h.wake.notify_one();
    return;
  }
  // Every helper is busy: one more, which takes this task first. The thread
  // is counted idle before it runs, as it is about to wait for the task.
  h.tasks.push_back({std::move(task), std::move(then)});
  try {
    start_thread([&h] { serve(&h); }).detach();
  } catch (...) {
    h.tasks.pop_back();
    throw;
  }
  ++h.idle;
}

}  // namespace gralven::util
