#include "gralven/simulation/trend.h"

#include <algorithm>
#include <string>

namespace gralven::simulation {

double Transform::forward(double value, double /*trend*/) const { return table.forward(value); }

double Transform::back(double score, double /*trend*/) const { return table.back(score); }

SimResult<Transforms> Transforms::fit(std::span<const double> values,
                                      std::optional<std::span<const double>> weights,
                                      std::optional<std::span<const std::uint32_t>> domains,
                                      std::optional<std::span<const double>> trend,
                                      std::size_t /*classes*/) {
  const std::size_t n = values.size();
  if (weights && weights->size() != n) return std::unexpected(SimError::invalid_parameters("one weight per datum"));
  if (domains && domains->size() != n) return std::unexpected(SimError::invalid_parameters("one domain per datum"));
  if (trend && trend->size() != n) return std::unexpected(SimError::invalid_parameters("one trend value per datum"));
  // Conditioning on a trend needs the stepwise conditional transform of the
  // multivariate transforms, which this build does not have yet.
  if (trend) return std::unexpected(SimError::invalid_parameters("trend conditioning is not available"));

  std::size_t groups = 1;
  if (domains && n > 0) {
    const std::uint32_t largest = *std::ranges::max_element(*domains);
    if (largest >= kMaxDenseDomain && largest >= n)
      return std::unexpected(SimError::invalid_parameters("domain code " + std::to_string(largest) +
                                                          " is too large; number the domains from 0"));
    groups = std::size_t{largest} + 1;
  }
  std::vector<std::vector<std::size_t>> members(groups);
  for (std::size_t i = 0; i < n; ++i) members[domains ? (*domains)[i] : 0].push_back(i);

  Transforms out;
  out.scores.assign(n, 0.0);
  out.transforms.resize(groups);
  std::vector<double> v, w;
  for (std::size_t g = 0; g < groups; ++g) {
    const auto& idx = members[g];
    if (idx.empty()) continue;
    v.clear();
    w.clear();
    for (std::size_t i : idx) {
      v.push_back(values[i]);
      if (weights) w.push_back((*weights)[i]);
    }
    auto fitted = transforms::transform(
        v, weights ? std::optional<std::span<const double>>(w) : std::nullopt);
    if (!fitted) return std::unexpected(SimError::from(fitted.error()));
    for (std::size_t k = 0; k < idx.size(); ++k) out.scores[idx[k]] = fitted->scores[k];
    out.transforms[g] = Transform{std::move(fitted->table)};
  }
  return out;
}

}  // namespace gralven::simulation
