// Parallel loops that give up when the user asks to stop.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <type_traits>

#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"

namespace gralven::core {

// The items a polled loop runs between two looks at the flag. The pool may
// hand a thread a sub-range far larger than the grain when it has no one to
// share it with, so the loops poll within sub-ranges too.
inline constexpr std::size_t kPollItems = 64;

// Calls f(i) for every i in [0, n) in parallel, as parallel::for_each does,
// and looks for an interrupt request before every few items. A body that
// polls on its own returns bool: false when it gave up part way. False when
// items were skipped or a body gave up; the caller then discards the results
// and returns its "interrupted" error.
template <class F>
[[nodiscard]] bool for_each_polled(std::size_t n, F&& f, std::size_t grain) {
  std::atomic<bool> stopped{false};
  const std::size_t step = std::clamp<std::size_t>(grain, 1, kPollItems);
  parallel::for_range(n, grain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t lo = begin; lo < end; lo += step) {
      if (stopped.load(std::memory_order_relaxed) || util::interrupt_requested()) {
        stopped.store(true, std::memory_order_relaxed);
        return;
      }
      const std::size_t hi = std::min(end, lo + step);
      for (std::size_t i = lo; i < hi; ++i) {
        if constexpr (std::is_same_v<std::invoke_result_t<F&, std::size_t>, bool>) {
          if (!f(i)) {
            stopped.store(true, std::memory_order_relaxed);
            return;
          }
        } else {
          f(i);
        }
      }
    }
  });
  return !stopped.load();
}

}  // namespace gralven::core
