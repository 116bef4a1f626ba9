// The loop of the per-point plan queries (Polylines and the polygon
// functions): parallel, without the interpreter lock, stopped by Ctrl-C;
// every result is written at its point's index, so it does not depend on the
// thread count.
#pragma once

#include "py/bind/nb.h"

#include <cstddef>
#include <utility>

#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "py/bind/interrupt.h"

namespace gralven::py {

namespace nb = nanobind;

// Calls f(i) for every point; f must not touch Python objects. Each query
// may scan a whole polygon, so the loop polls per point; an interrupted loop
// leaves results unset and raises KeyboardInterrupt.
template <class F>
void for_points(std::size_t n, F&& f) {
  run_interruptible([&] {
    parallel::for_each(
        n,
        [&](std::size_t i) {
          if (!util::interrupt_requested()) f(i);
        },
        256);
  });
}

}  // namespace gralven::py
