#include "gralven/util/release.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "gralven/util/helper_threads.h"

namespace gralven::util {

namespace {

// Buffers handed over and not yet freed.
std::atomic<std::size_t> pending{0};

// A test's hold on the releases: how long each waits, 0 for none.
std::mutex hold_mutex;
std::condition_variable hold_changed;
std::chrono::duration<double> hold_for{0.0};
std::atomic<bool> holding{false};

// A forked child has no helper that would free what the parent had pending,
// and the hold's lock may have been held at the fork.
const bool fresh_in_child = pthread_atfork(nullptr, nullptr, [] {
                              pending.store(0);
                              new (&hold_mutex) std::mutex;
                              new (&hold_changed) std::condition_variable;
                            }) == 0;

void one_released() noexcept {
  if (pending.fetch_sub(1) == 1) pending.notify_all();
}

void wait_while_held() noexcept {
  if (!holding.load()) return;
  std::unique_lock lock(hold_mutex);
  const auto until = std::chrono::steady_clock::now() + hold_for;
  hold_changed.wait_until(lock, until, [] { return !holding.load(); });
}

}  // namespace

namespace detail {

void release_on_helper(std::move_only_function<void()> drop) noexcept {
  (void)fresh_in_child;
  pending.fetch_add(1);
  try {
    run_on_helper(
        [drop = std::move(drop)]() mutable {
          wait_while_held();
          drop();
        },
        [] { one_released(); });
  } catch (...) {
    // No helper to be had: the task, and what it held, went as the call
    // unwound, on this thread.
    one_released();
  }
}

}  // namespace detail

void wait_for_releases() noexcept {
  for (std::size_t now = pending.load(); now != 0; now = pending.load()) pending.wait(now);
}

void hold_releases_for_testing(double seconds) noexcept {
  {
    std::lock_guard lock(hold_mutex);
    hold_for = std::chrono::duration<double>(seconds);
    holding.store(seconds > 0.0);
  }
  hold_changed.notify_all();
}

std::size_t releases_pending_for_testing() noexcept { return pending.load(); }

}  // namespace gralven::util
