// What the transform interface files share: the error and interrupt plumbing
// around engine calls, the per-value map of the one-variable transforms, and
// the envelope of saved states.
#pragma once

#include "py/bind/nb.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gralven/transforms/error.h"
#include "py/bind/args.h"
#include "py/bind/error.h"
#include "py/bind/interrupt.h"
#include "py/core/units.h"

namespace gralven::py::transform_common {

namespace nb = nanobind;
using OptUnit = std::optional<std::string>;

// Below this much work an engine call keeps the interpreter lock: handing
// the work to the pool would cost more than it saves.
inline constexpr std::size_t kReleaseFrom = std::size_t{1} << 15;

inline bool large(std::size_t work) { return work >= kReleaseFrom; }

// InvalidInput "{cls} is not fitted; call fit first".
[[noreturn]] void not_fitted(std::string_view cls);

// The value of an engine result, or its error raised.
template <class T>
T engine(transforms::TransformResult<T>&& r) {
  if (!r) raise_error(r.error());
  return *std::move(r);
}

// Runs f() without the interpreter lock, stopped by Ctrl-C, when `work` is
// large. f must not touch Python objects.
template <class F>
auto off_lock(std::size_t work, F&& f) {
  if (!large(work)) return f();
  return run_interruptible(std::forward<F>(f));
}

// x = f(x) for every value, on the pool when the work (values × cost per
// value) reaches `from`; each value is written at its index. kRelease: the
// interpreter lock is released meanwhile. An interrupted map leaves values
// unmapped and raises KeyboardInterrupt, so `v` must be the caller's own copy.
template <bool kRelease, class F>
void map_values(std::vector<double>& v, std::size_t cost, std::size_t from, std::size_t grain,
                F&& f) {
  if (v.size() < 2 || v.size() * (cost ? cost : 1) < from) {
    for (double& x : v) x = f(x);
    return;
  }
  map_interruptible<kRelease>(v, grain, f);
}

// The per-value map of the one-variable transforms: on the pool, without the
// interpreter lock, from kReleaseFrom work.
template <class F>
void map_values(std::vector<double>& v, std::size_t cost, F&& f) {
  map_values<true>(v, cost, kReleaseFrom, std::size_t{1} << 12, std::forward<F>(f));
}

inline units::OptText view(const OptUnit& u) { return u ? units::OptText(*u) : std::nullopt; }

// Rows as an (n, width) float64 array; no rows still give `width` columns.
nb::object rows_array(const Rows& rows, std::size_t width);

// The saved text {"type": type, "format": 1, ...state}.
std::string envelope(std::string_view type, const std::string& state);

}  // namespace gralven::py::transform_common
