#include "gralven/util/release.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>

#include "gralven/util/helper_threads.h"

namespace gralven::util {

namespace {

using Clock = std::chrono::steady_clock;

// Buffers handed over and not yet freed, and their bytes.
std::atomic<std::size_t> pending{0};
std::atomic<std::size_t> pending_bytes{0};

// A test's hold on the releases: how long each waits, 0 for none. Never
// destroyed: the release thread may wait on it while the process exits. A
// forked child gets a fresh one (the lock may have been held at the fork).
struct Hold {
  std::mutex mutex;
  std::condition_variable changed;
  std::chrono::duration<double> seconds{0.0};
  std::atomic<bool> on{false};
};
Hold* hold = new Hold;

// A forked child has no release thread that would free what the parent had
// pending.
const bool fresh_in_child = pthread_atfork(nullptr, nullptr, [] {
                              pending.store(0);
                              pending_bytes.store(0);
                              hold = new Hold;
                            }) == 0;

void one_released(std::size_t bytes) noexcept {
  pending_bytes.fetch_sub(bytes);
  if (pending.fetch_sub(1) == 1) pending.notify_all();
}

// Until when a buffer handed over now waits under a test's hold; none
// without one.
std::optional<Clock::time_point> held_until() noexcept {
  if (!hold->on.load()) return std::nullopt;
  std::lock_guard lock(hold->mutex);
  if (!hold->on.load()) return std::nullopt;
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(hold->seconds);
}

void wait_while_held(Clock::time_point until) noexcept {
  Hold& h = *hold;
  std::unique_lock lock(h.mutex);
  h.changed.wait_until(lock, until, [&h] { return !h.on.load(); });
}

}  // namespace

namespace detail {

void release_on_helper(std::move_only_function<void()> drop, std::size_t bytes,
                       Haste haste) noexcept {
  (void)fresh_in_child;
  // The thread frees in order, one buffer after another: a caller that
  // would queue past what it clears in a few tenths of a second frees its
  // own buffer, as it would with no thread at all, unless it is answering.
  const bool full = pending.load() != 0 && pending_bytes.load() + bytes > kReleaseQueueBytes;
  if (full && haste == Haste::usual) return;
  pending.fetch_add(1);
  pending_bytes.fetch_add(bytes);
  try {
    run_in_order(
        [drop = std::move(drop), until = held_until()]() mutable {
          if (until) wait_while_held(*until);
          drop();
        },
        [bytes] { one_released(bytes); });
  } catch (...) {
    // No thread to be had, or no memory to queue the task: it, and what it
    // held, went as the call unwound, on this thread.
    one_released(bytes);
  }
}

}  // namespace detail

void wait_for_releases() noexcept {
  for (std::size_t now = pending.load(); now != 0; now = pending.load()) pending.wait(now);
}

void hold_releases_for_testing(double seconds) noexcept {
  Hold& h = *hold;
  {
    std::lock_guard lock(h.mutex);
    h.seconds = std::chrono::duration<double>(seconds);
    h.on.store(seconds > 0.0);
  }
  h.changed.notify_all();
}

std::size_t releases_pending_for_testing() noexcept { return pending.load(); }

}  // namespace gralven::util
