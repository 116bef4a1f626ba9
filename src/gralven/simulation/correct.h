// Distribution correction of realizations: each chosen realization moves
// towards a target distribution while keeping the rank order of its values,
// so that its spatial pattern stays and only its histogram changes.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "gralven/simulation/error.h"
#include "gralven/transforms/normal_score.h"

namespace gralven::simulation::correct {

// The weighted empirical distribution of finite data values: the values with
// a positive weight, ascending, and the midpoints of their cumulative
// weights. Immutable; safe to read from several threads.
class Empirical final : public transforms::Reference {
 public:
  // Without weights every value weighs 1.
  [[nodiscard]] static SimResult<Empirical> make(std::span<const double> values,
                                                 std::optional<std::span<const double>> weights);

  // Linear between neighbouring midpoints; the end values beyond them and at NaN.
  double quantile(double p) const override;
  std::pair<double, double> support() const override;

  const std::vector<double>& values() const { return values_; }
  const std::vector<double>& midpoints() const { return midpoints_; }

 private:
  std::vector<double> values_;
  std::vector<double> midpoints_;
};

// Corrects the selected realizations (all without `selection`): the value of
// rank k among the m non-NaN values of a realization becomes
// x + strength·(q[k] − x), q[k] being the reference quantile at (k + 0.5)/m.
// NaN values stay in place; unselected realizations come back as copies.
[[nodiscard]] SimResult<std::vector<std::vector<double>>> correct_distribution(
    std::span<const std::vector<double>> realizations, const transforms::Reference& reference,
    std::optional<std::span<const std::size_t>> selection, double strength);

}  // namespace gralven::simulation::correct
