#include "gralven/util/interrupt.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace gralven::util {
namespace {

std::atomic<bool> g_requested{false};
std::mutex g_mutex;
std::size_t g_running = 0;
// Looks left before a test's interrupt; 0 when none is armed.
std::atomic<std::size_t> g_looks_left{0};

// A test's held look: the looks left before it (0 when none is armed),
// whether one waits now, and how long it may.
std::atomic<std::size_t> g_hold_left{0};
std::mutex g_hold_mutex;
std::condition_variable g_hold_changed;
bool g_holding = false;
std::chrono::duration<double> g_hold_for{0.0};

// One less left on `left`; true when this was the last.
bool count_down(std::atomic<std::size_t>& left) noexcept {
  std::size_t now = left.load();
  while (now != 0 && !left.compare_exchange_weak(now, now - 1)) {
  }
  return now == 1;
}

void count_look() noexcept {
  if (count_down(g_looks_left)) g_requested.store(true, std::memory_order_relaxed);
  if (!count_down(g_hold_left)) return;
  std::unique_lock lock(g_hold_mutex);
  g_holding = true;
  g_hold_changed.notify_all();
  g_hold_changed.wait_for(lock, g_hold_for, [] { return !g_holding; });
  g_holding = false;
}

}  // namespace

bool interrupt_requested() noexcept {
  if (g_looks_left.load(std::memory_order_relaxed) != 0 ||
      g_hold_left.load(std::memory_order_relaxed) != 0) [[unlikely]]
    count_look();
  return g_requested.load(std::memory_order_relaxed);
}

void hold_at_look_for_testing(std::size_t looks, double seconds) noexcept {
  std::lock_guard lock(g_hold_mutex);
  g_hold_for = std::chrono::duration<double>(seconds);
  g_hold_left.store(looks);
}

bool wait_for_held_look_for_testing(double seconds) noexcept {
  std::unique_lock lock(g_hold_mutex);
  return g_hold_changed.wait_for(lock, std::chrono::duration<double>(seconds), [] { return g_holding; });
}

bool release_held_look_for_testing() noexcept {
  std::lock_guard lock(g_hold_mutex);
  g_hold_left.store(0);
  const bool was = g_holding;
  g_holding = false;
  g_hold_changed.notify_all();
  return was;
}

void request_interrupt_at_look_for_testing(std::size_t looks) noexcept { g_looks_left.store(looks); }

void request_interrupt() noexcept { g_requested.store(true, std::memory_order_relaxed); }

InterruptScope::InterruptScope() noexcept {
  std::lock_guard lock(g_mutex);
  ++g_running;
}

InterruptScope::~InterruptScope() {
  std::lock_guard lock(g_mutex);
  if (--g_running == 0) g_requested.store(false, std::memory_order_relaxed);
}

}  // namespace gralven::util
