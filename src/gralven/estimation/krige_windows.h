// Targets that share one factorised system, solved together: the right-hand
// sides of a window of targets become the columns of one block, which the
// factor is read once for instead of once per target.
#pragma once

#include <cstddef>
#include <span>

#include "gralven/estimation/kriging_algebra_reuse.h"
#include "gralven/util/function_ref.h"

namespace gralven::estimation {

// `fill(j, b)` writes the m values of the right-hand side of target j < k;
// `finish(j, x, b)` then receives its solution and that right-hand side, in
// target order, on the calling thread. The solution of a target depends on
// its own right-hand side, its position j and k only (see
// SharedFactor::solve_columns). The factor must be ok().
void solve_window(const SharedFactor& factor, std::size_t m, std::size_t k,
                  util::FunctionRef<void(std::size_t, std::span<double>)> fill,
                  util::FunctionRef<void(std::size_t, std::span<const double>, std::span<const double>)> finish);

}  // namespace gralven::estimation
