#include "gralven/util/interrupt.h"

#include <mutex>

namespace gralven::util {
namespace {

std::atomic<bool> g_requested{false};
std::mutex g_mutex;
std::size_t g_running = 0;
// Looks left before a test's interrupt; 0 when none is armed.
std::atomic<std::size_t> g_looks_left{0};

void count_look() noexcept {
  std::size_t left = g_looks_left.load();
  while (left != 0 && !g_looks_left.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 1) g_requested.store(true, std::memory_order_relaxed);
}

}  // namespace

bool interrupt_requested() noexcept {
  if (g_looks_left.load(std::memory_order_relaxed) != 0) [[unlikely]]
    count_look();
  return g_requested.load(std::memory_order_relaxed);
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
