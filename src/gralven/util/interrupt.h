// Cooperative interruption of long engine work.
//
// While an interruptible call runs, the interface watches for Ctrl-C from the
// calling thread and raises the process-wide flag; long loops poll
// `interrupt_requested()` between chunks and return early with any error of
// their domain (the interface discards it and raises KeyboardInterrupt). Work
// that gives up must leave its inputs untouched: compute into locals and
// commit only on success, as every engine call already does.
#pragma once

#include <atomic>
#include <cstddef>

namespace gralven::util {

// True once the user asked to stop the running calls. Cheap: a relaxed load.
bool interrupt_requested() noexcept;

// Raises the flag (the interface calls this when a signal arrives).
void request_interrupt() noexcept;

// For the tests: the flag rises at the `looks`-th call of
// interrupt_requested() from now, as if Ctrl-C came just before it, so that
// a test can stop a loop at a known point; 0 disarms. The flag is cleared as
// one raised by a signal is.
void request_interrupt_at_look_for_testing(std::size_t looks) noexcept;

// For the tests: the `looks`-th call of interrupt_requested() from now waits
// until release_held_look_for_testing() lets it go, or `seconds` have passed,
// so that a test can act while long work stands at a known point (send a
// signal from a thread of its own, which needs the interpreter lock); 0
// disarms.
void hold_at_look_for_testing(std::size_t looks, double seconds) noexcept;
// Waits up to `seconds` for the held look to come; whether it waits now.
bool wait_for_held_look_for_testing(double seconds) noexcept;
// Lets the held look go on, and disarms; whether it was still waiting.
bool release_held_look_for_testing() noexcept;

// Marks one interruptible call as running. The flag is cleared when the last
// running call ends, so a Ctrl-C never leaks into the next call.
class InterruptScope {
 public:
  InterruptScope() noexcept;
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
};

// Polls every `period` iterations of a serial loop: `if (poll.due() &&
// interrupt_requested()) return ...`.
class InterruptPoll {
 public:
  explicit InterruptPoll(std::size_t period = 4096) noexcept : period_(period ? period : 1) {}
  bool operator()() noexcept {
    if (++count_ < period_) return false;
    count_ = 0;
    return interrupt_requested();
  }

 private:
  std::size_t period_;
  std::size_t count_ = 0;
};

}  // namespace gralven::util
