#include "py/bind/sigint_watch.h"

#include "py/bind/nb.h"

#include <signal.h>

#include <atomic>
#include <cstddef>
#include <mutex>

namespace gralven::py {

namespace nb = nanobind;

namespace {

// SIGINTs that came while a watch was counting.
std::atomic<std::uint64_t> g_count{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "counted in a signal handler");

// The handler the first of the running watches found, which the watches'
// own hands every SIGINT on to; set before that one is installed.
struct sigaction g_found {};
std::mutex g_mutex;
std::size_t g_watches = 0;

void count_sigint(int signal, siginfo_t* info, void* context) {
  g_count.fetch_add(1, std::memory_order_relaxed);
  if (g_found.sa_flags & SA_SIGINFO) {
    g_found.sa_sigaction(signal, info, context);
  } else if (g_found.sa_handler != SIG_DFL && g_found.sa_handler != SIG_IGN) {
    g_found.sa_handler(signal);
  }
}

bool is_function(const struct sigaction& a) {
  if (a.sa_flags & SA_SIGINFO) return a.sa_sigaction != nullptr;
  return a.sa_handler != SIG_DFL && a.sa_handler != SIG_IGN;
}

bool is_counting(const struct sigaction& a) {
  return (a.sa_flags & SA_SIGINFO) && a.sa_sigaction == count_sigint;
}

bool on_main_thread() {
  nb::module_ threading = nb::module_::import_("threading");
  return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

}  // namespace

SigintWatch::SigintWatch() {
  // Python runs signal handlers on its main thread only: Python code on
  // another is never stopped by one.
  if (!on_main_thread()) return;
  std::lock_guard lock(g_mutex);
  if (g_watches == 0) {
    struct sigaction found {};
    if (::sigaction(SIGINT, nullptr, &found) != 0 || !is_function(found)) return;
    if (!is_counting(found)) {
      g_found = found;
      struct sigaction counting = found;
      counting.sa_flags |= SA_SIGINFO;
      counting.sa_sigaction = count_sigint;
      if (::sigaction(SIGINT, &counting, nullptr) != 0) return;
    }
  }
  ++g_watches;
  counting_ = true;
  start_ = g_count.load();
}

SigintWatch::~SigintWatch() {
  if (!counting_) return;
  std::lock_guard lock(g_mutex);
  if (--g_watches != 0) return;
  // Put back unless Python code set a handler of its own meanwhile
  // (signal.signal), which stays.
  struct sigaction now {};
  if (::sigaction(SIGINT, nullptr, &now) == 0 && is_counting(now)) ::sigaction(SIGINT, &g_found, nullptr);
}

bool SigintWatch::interrupted() const {
  if (!counting_ || g_count.load() == start_) return false;
  nb::module_ signals = nb::module_::import_("signal");
  return signals.attr("getsignal")(signals.attr("SIGINT")).is(signals.attr("default_int_handler"));
}

}  // namespace gralven::py
