/*
 * Reports coordinates that a computation made infinite or NaN from finite input. The list form
 * calls the point form, which reduces the source masks to one flag per axis and hands these to the
 * flag form, where the error is built.
 */
#include "gralven/core/finite.h"

#include <cmath>
#include <cstddef>
#include <string>

#include "gralven/util/result.h"

namespace gralven::core {

namespace {

constexpr const char* kAxis[3] = {"x", "y", "z"};

}  // namespace

Result<void> check_finite_result(const std::array<bool, 3>& sources_finite, const Point3& to,
                                 const Overflow& names) {
  for (int a = 0; a < 3; ++a) {
    // Input that was already not finite excuses its result, so only newly lost coordinates are
    // refused.
    if (sources_finite[a] && !std::isfinite(to[a]))
      return std::unexpected(Error::geometry(std::string(names.what) + " along " + kAxis[a] +
                                             " must be finite; " + std::string(names.cause)));
  }
  return {};
}

Result<void> check_finite_result(const Point3& from, const Point3& to, const AxisSources& sources,
                                 const Overflow& names) {
  std::array<bool, 3> finite{};
  for (int a = 0; a < 3; ++a) {
    finite[a] = true;
    // Bit b of the mask stands for input axis b: mask 3 tests x and y and ignores z.
    for (int b = 0; b < 3; ++b)
      if ((sources[a] >> b & 1u) != 0 && !std::isfinite(from[b])) finite[a] = false;
  }
  return check_finite_result(finite, to, names);
}

Result<void> check_finite_result(std::span<const Point3> from, std::span<const Point3> to,
                                 const AxisSources& sources, const Overflow& names) {
  for (std::size_t i = 0; i < from.size() && i < to.size(); ++i)
    GRALVEN_TRY(check_finite_result(from[i], to[i], sources, names));
  return {};
}

}  // namespace gralven::core
