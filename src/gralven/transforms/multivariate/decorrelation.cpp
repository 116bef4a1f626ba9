/*
 * Passes each call on to whichever transform the variant holds, so callers can map rows to factors
 * and back without knowing the kind.
 */
#include "gralven/transforms/multivariate/decorrelation.h"

#include <type_traits>

namespace gralven::transforms::mv {

std::size_t Decorrelation::dim() const {
  return std::visit(
      [](const auto& m) -> std::size_t {
        using T = std::decay_t<decltype(m)>;
        // The kinds left to the last branch keep a fitted map whose mean has one entry per
        // variable.
        if constexpr (std::is_same_v<T, StepwiseConditional>)
          return m.variables.size();
        else if constexpr (std::is_same_v<T, Ppmt>)
          return m.dim;
        else
          return static_cast<std::size_t>(m.map.mean.size());
      },
      model);
}

TransformResult<Rows> Decorrelation::forward(const Rows& rows) const {
  return std::visit([&](const auto& m) -> TransformResult<Rows> { return m.forward(rows); }, model);
}

TransformResult<Rows> Decorrelation::back(const Rows& rows) const {
  return std::visit([&](const auto& m) -> TransformResult<Rows> { return m.back(rows); }, model);
}

}  // namespace gralven::transforms::mv
