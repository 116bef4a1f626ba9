#include "gralven/util/interrupt.h"

#include <mutex>

namespace gralven::util {
namespace {

std::atomic<bool> g_requested{false};
std::mutex g_mutex;
std::size_t g_running = 0;

}  // namespace

bool interrupt_requested() noexcept { return g_requested.load(std::memory_order_relaxed); }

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
