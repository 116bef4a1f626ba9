// Runs long engine work without the interpreter lock while the calling thread
// stays responsive to Ctrl-C.
//
//   auto result = run_interruptible([&] { return engine::long_call(input); });
//
// The work runs on a helper thread; the calling thread waits in short slices
// and, holding the lock between them, lets the interpreter run its signal
// handlers. A pending KeyboardInterrupt (or any exception a handler raises)
// raises the engine's interrupt flag; once the work has returned, its result
// is discarded and that exception is raised. The work must not touch Python
// objects.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <exception>
#include <future>
#include <thread>
#include <optional>
#include <type_traits>
#include <utility>

#include "gralven/util/interrupt.h"

namespace gralven::py {

namespace nb = nanobind;

template <class F>
auto run_interruptible(F&& work) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  util::InterruptScope scope;
  std::packaged_task<R()> task(std::forward<F>(work));
  std::future<R> done = task.get_future();
  bool interrupted = false;
  {
    nb::gil_scoped_release release;
    std::thread worker(std::move(task));
    while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      if (interrupted) continue;
      nb::gil_scoped_acquire acquire;
      if (PyErr_CheckSignals() != 0) {
        interrupted = true;
        util::request_interrupt();
      }
    }
    worker.join();
  }
  if (interrupted) {
    // The pending exception (KeyboardInterrupt as a rule) is the call's.
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw nb::python_error();
  }
  return done.get();
}

}  // namespace gralven::py
