// Runs long engine work without the interpreter lock while the calling thread
// stays responsive to Ctrl-C; run_interruptible_locked does the same for calls
// that keep the lock throughout.
//
//   auto result = run_interruptible([&] { return engine::long_call(input); });
//
// The work runs on a helper thread; the calling thread waits in short slices
// and, holding the lock between them, lets the interpreter run its signal
// handlers. A pending KeyboardInterrupt (or any exception a handler raises)
// raises the engine's interrupt flag; once the work has returned, its result
// is discarded and that exception is raised, as it is when the signal came
// just as the work ended. When the system refuses a helper thread, the work
// runs on the calling thread instead. The work must not touch Python
// objects.
#pragma once

#include "py/bind/nb.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "gralven/util/helper_threads.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"

namespace gralven::py {

namespace nb = nanobind;

// Raises the exception the interpreter holds for a stopped call, or
// KeyboardInterrupt when it holds none (the engine saw the flag first).
[[noreturn]] inline void raise_interrupt() {
  if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
  throw nb::python_error();
}

namespace detail {

// The work on a helper thread; the calling thread waits in short slices and
// runs the interpreter's signal handlers between them, with the lock taken
// for each slice (kRelease) or held throughout. The helper threads persist
// (util::run_on_helper): on a busy machine a new thread per call would wait
// a scheduler slice or more before it ran.
template <bool kRelease, class F>
auto run_watched(F&& work) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  util::InterruptScope scope;
  // What the helper reports; shared, since the helper lets go of it only
  // after it has woken the caller.
  struct Done {
    std::mutex mutex;
    std::condition_variable wake;
    bool ready = false;
  };
  auto done = std::make_shared<Done>();
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  std::exception_ptr failure;
  bool interrupted = false;
  const auto check = [&] {
    if (PyErr_CheckSignals() != 0) {
      interrupted = true;
      util::request_interrupt();
    }
  };
  const auto run = [&work, &result, &failure] {
    try {
      if constexpr (std::is_void_v<R>) {
        work();
      } else {
        result.emplace(work());
      }
    } catch (...) {
      failure = std::current_exception();
    }
  };
  {
    std::optional<nb::gil_scoped_release> release;
    if constexpr (kRelease) release.emplace();
    try {
      util::run_on_helper([&run] { run(); },
                          [done] {
                            {
                              std::lock_guard lock(done->mutex);
                              done->ready = true;
                            }
                            done->wake.notify_all();
                          });
    } catch (const std::system_error&) {
      // No helper to be had (a thread or address-space limit): the work,
      // not started yet, runs on this thread, as on a machine of one core,
      // and its loops on the pool's threads that did start. Ctrl-C is then
      // answered once it has returned.
      run();
      done->ready = true;
    }
    std::unique_lock lock(done->mutex);
    while (!done->wake.wait_for(lock, std::chrono::milliseconds(20), [&] { return done->ready; })) {
      if (interrupted) continue;
      lock.unlock();
      if constexpr (kRelease) {
        nb::gil_scoped_acquire acquire;
        check();
      } else {
        check();
      }
      lock.lock();
    }
  }
  // A signal that came in the last slice, after the work had ended, is the
  // call's too: raised here, it does not wait for the interpreter's next
  // check, which a following wait (time.sleep, say) would put off to its end.
  if (!interrupted) check();
  if (interrupted) raise_interrupt();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) return std::move(*result);
}

}  // namespace detail

template <class F>
auto run_interruptible(F&& work) -> std::invoke_result_t<F&> {
  return detail::run_watched<true>(std::forward<F>(work));
}

// The same for work whose size the caller can estimate, in nanoseconds of
// one core: work too small to share (parallel::is_small) runs on the calling
// thread with the lock released. Handing it to a helper would cost more than
// the work itself on a busy machine, where each of the two threads may wait
// for a core to be woken, and Ctrl-C has nothing to stop in it.
template <class F>
auto run_interruptible(F&& work, double work_ns) -> std::invoke_result_t<F&> {
  if (!parallel::is_small(work_ns)) return detail::run_watched<true>(std::forward<F>(work));
  util::InterruptScope scope;
  nb::gil_scoped_release release;
  return work();
}

// The same for calls that keep the interpreter lock for their whole run: no
// other Python thread runs meanwhile, and Ctrl-C still stops the work.
template <class F>
auto run_interruptible_locked(F&& work) -> std::invoke_result_t<F&> {
  return detail::run_watched<false>(std::forward<F>(work));
}

// The same sized as run_interruptible(work, work_ns) sizes it: work too small
// to share runs on the calling thread, in an interruptible scope of its own.
template <class F>
auto run_interruptible_locked(F&& work, double work_ns) -> std::invoke_result_t<F&> {
  if (!parallel::is_small(work_ns)) return detail::run_watched<false>(std::forward<F>(work));
  util::InterruptScope scope;
  return work();
}

// Engine work that returns a Result and gives up with an error once
// util::interrupt_requested() is true, run as run_interruptible(work,
// work_ns) runs it: its Result, or KeyboardInterrupt when it gave up so.
template <class F>
auto run_stoppable(F&& work, double work_ns) -> std::invoke_result_t<F&> {
  bool stopped = false;
  auto result = run_interruptible(
      [&] {
        auto r = work();
        stopped = !r && util::interrupt_requested();
        return r;
      },
      work_ns);
  if (stopped) raise_interrupt();
  return result;
}

// For serial loops that run under the interpreter lock on the calling thread:
// every `period` calls it lets the interpreter run its signal handlers and
// raises what they raise (KeyboardInterrupt as a rule), so Ctrl-C stops the
// loop before its results are built.
class SignalPoll {
 public:
  explicit SignalPoll(std::size_t period = 1024) noexcept : period_(period ? period : 1) {}
  void operator()() {
    if (++count_ < period_) return;
    count_ = 0;
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
  }

 private:
  std::size_t period_;
  std::size_t count_ = 0;
};

// For serial loops each of whose steps needs the interpreter lock (reading a
// long list of Python objects one by one). Every `period` steps it runs the
// signal handlers and looks at the engine's flag, raising KeyboardInterrupt
// (or what a handler raised) as the call's answer; and it lets go of the lock
// for a moment once per two of the interpreter's switch intervals, so that
// the program's other threads (a timer, a watchdog) run during the loop as
// they do beside Python code. Two: a thread that waits for the lock asks for
// it only after a whole interval without a switch, and a release sooner than
// that wakes it just to find the lock taken again. Call last() after the
// last step, so that Ctrl-C in the final steps stops the call before the
// work that follows them.
class LockedLoopPoll {
 public:
  explicit LockedLoopPoll(std::size_t period)
      : period_(period ? period : 1),
        share_every_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(
                2.0 * nb::cast<double>(nb::module_::import_("sys").attr("getswitchinterval")())))),
        shared_(std::chrono::steady_clock::now()) {}
  void operator()() {
    if (++count_ < period_) return;
    count_ = 0;
    look();
  }
  void last() { look(); }

 private:
  void look() {
    const auto now = std::chrono::steady_clock::now();
    if (now - shared_ >= share_every_) {
      { nb::gil_scoped_release let_others_run; }
      shared_ = std::chrono::steady_clock::now();
    }
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
    if (util::interrupt_requested()) raise_interrupt();
  }

  util::InterruptScope scope_;
  std::size_t period_;
  std::size_t count_ = 0;
  std::chrono::steady_clock::duration share_every_;
  std::chrono::steady_clock::time_point shared_;
};

// x = f(x) for every value of `v` on the worker pool, each value written at
// its index, without the interpreter lock (kRelease) or with it held, and
// stopped by Ctrl-C. An interrupted map leaves values unmapped and raises
// KeyboardInterrupt, so `v` must be the caller's own copy.
template <bool kRelease, class F>
void map_interruptible(std::vector<double>& v, std::size_t grain, F&& f) {
  detail::run_watched<kRelease>([&] {
    parallel::for_each(
        v.size(),
        [&](std::size_t i) {
          if (!util::interrupt_requested()) v[i] = f(v[i]);
        },
        grain);
  });
}

}  // namespace gralven::py
