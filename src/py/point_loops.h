// The loop of the per-point plan queries (Polylines and the polygon
// functions): parallel, without the interpreter lock; every result is
// written at its point's index, so it does not depend on the thread count.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <utility>

#include "gralven/util/parallel.h"

namespace gralven::py {

namespace nb = nanobind;

// Calls f(i) for every point; f must not touch Python objects.
template <class F>
void for_points(std::size_t n, F&& f) {
  nb::gil_scoped_release release;
  parallel::for_each(n, std::forward<F>(f), 256);
}

}  // namespace gralven::py
