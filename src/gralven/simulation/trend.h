// Normal-score transforms of the conditioning data, one per domain, fitted
// with the data's declustering weights: the forward map that re-expresses a
// value in a domain's Gaussian units and the back-transform of a simulated
// score to data units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gralven/simulation/error.h"
#include "gralven/transforms/multivariate/stepwise.h"
#include "gralven/transforms/normal_score.h"

namespace gralven::simulation {

// The trend conditioning of one domain: the stepwise conditional transform
// of [trend value, value] and the conditional score of each of the domain's
// data, in the domain's data order.
struct TrendConditioning {
  transforms::mv::StepwiseConditional stepwise;
  std::vector<double> scores;

  [[nodiscard]] static SimResult<TrendConditioning> fit(std::span<const double> values,
                                                        std::span<const double> trend,
                                                        std::optional<std::span<const double>> weights,
                                                        std::size_t classes);
};

// One domain's transform.
struct Transform {
  transforms::NormalScoreTable table;  // of the values, or of their conditional scores
  std::optional<TrendConditioning> trend;

  // The Gaussian score of `value` taken at a sample whose trend value is
  // `trend` (0.0 without a trend).
  double forward(double value, double trend) const;
  // The value in data units of `score` at a node whose trend value is `trend`.
  double back(double score, double trend) const;
};

// The fitted transforms of one data set.
struct Transforms {
  std::vector<double> scores;  // one per datum, by its own domain's transform
  // Indexed by domain code, up to the largest data code; a code that no
  // datum carries has none. One entry without domain codes.
  std::vector<std::optional<Transform>> transforms;

  // The transform of a node's domain (domain 0 without codes); null when the
  // code has no data.
  const Transform* of(std::optional<std::uint32_t> domain) const {
    const std::size_t d = domain.value_or(0);
    return d < transforms.size() && transforms[d] ? &*transforms[d] : nullptr;
  }

  // Groups the data by domain code and normal-scores each group with its own
  // weights. `classes` is the number of trend classes, used only with trend
  // values.
  static SimResult<Transforms> fit(std::span<const double> values,
                                   std::optional<std::span<const double>> weights,
                                   std::optional<std::span<const std::uint32_t>> domains,
                                   std::optional<std::span<const double>> trend,
                                   std::size_t classes);
};

// Domain codes above this (and above the number of data) are refused: the
// transform array is indexed by code.
inline constexpr std::uint32_t kMaxDenseDomain = 1u << 16;

}  // namespace gralven::simulation
