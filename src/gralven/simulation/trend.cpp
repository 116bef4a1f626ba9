/*
 * Fits and applies the normal-score transforms, one per domain. Without a trend a value goes
 * straight through the domain's score table; with one it is first turned into a score conditional
 * on the trend value, and the table is fitted on those scores. Transforms::fit splits the data by
 * domain, calls TrendConditioning::fit where needed and puts the scores back in data order.
 * Forward and back must apply the two stages in opposite orders.
 */
#include "gralven/simulation/trend.h"

#include <algorithm>
#include <string>

namespace gralven::simulation {

// Variable 0 is the trend and variable 1 the value, as in the rows used for fitting. The trend's
// own score s0 is the condition under which the value is scored.
double Transform::forward(double value, double trend_value) const {
  if (!trend) return table.forward(value);
  const double s0 = trend->stepwise.forward_one(0, {}, trend_value);
  const double s1 = trend->stepwise.forward_one(1, std::span<const double>(&s0, 1), value);
  return table.forward(s1);
}

// The table is undone first, which yields the conditional score v. The stepwise stage then needs
// the same s0 as the forward path, so the trend value must be that of the node.
double Transform::back(double score, double trend_value) const {
  const double v = table.back(score);
  if (!trend) return v;
  const double s0 = trend->stepwise.forward_one(0, {}, trend_value);
  return trend->stepwise.back_one(1, std::span<const double>(&s0, 1), v);
}

SimResult<TrendConditioning> TrendConditioning::fit(std::span<const double> values,
                                                    std::span<const double> trend,
                                                    std::optional<std::span<const double>> weights,
                                                    std::size_t classes) {
  if (values.size() != trend.size())
    return std::unexpected(SimError::invalid_parameters("one trend value per datum"));
  transforms::mv::Rows rows(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) rows[i] = {trend[i], values[i]};
  auto stepwise = transforms::mv::StepwiseConditional::fit(rows, weights, classes);
  if (!stepwise) return std::unexpected(SimError::from(stepwise.error()));
  const transforms::mv::Rows scored = stepwise->forward(rows);
  TrendConditioning out{*std::move(stepwise), {}};
  out.scores.reserve(scored.size());
  // Column 1 is the value's score given the trend; the trend's own score in column 0 is not kept.
  for (const auto& row : scored) out.scores.push_back(row[1]);
  return out;
}

SimResult<Transforms> Transforms::fit(std::span<const double> values,
                                      std::optional<std::span<const double>> weights,
                                      std::optional<std::span<const std::uint32_t>> domains,
                                      std::optional<std::span<const double>> trend,
                                      std::size_t classes) {
  const std::size_t n = values.size();
  if (weights && weights->size() != n) return std::unexpected(SimError::invalid_parameters("one weight per datum"));
  if (domains && domains->size() != n) return std::unexpected(SimError::invalid_parameters("one domain per datum"));
  if (trend && trend->size() != n) return std::unexpected(SimError::invalid_parameters("one trend value per datum"));

  std::size_t groups = 1;
  if (domains && n > 0) {
    const std::uint32_t largest = *std::ranges::max_element(*domains);
    // The arrays are sized by the largest code, so a big code is accepted only when there are more
    // data than its number. Code 70000 is refused with 100 data and accepted with 80000.
    if (largest >= kMaxDenseDomain && largest >= n)
      return std::unexpected(SimError::invalid_parameters("domain code " + std::to_string(largest) +
                                                          " is too large; number the domains from 0"));
    groups = std::size_t{largest} + 1;
  }
  std::vector<std::vector<std::size_t>> members(groups);
  // Domains 0, 2, 2 give the groups {0}, {} and {1, 2}. The empty group is skipped below, so code
  // 1 has no transform.
  for (std::size_t i = 0; i < n; ++i) members[domains ? (*domains)[i] : 0].push_back(i);

  Transforms out;
  out.scores.assign(n, 0.0);
  out.transforms.resize(groups);
  std::vector<double> v, w, t;
  for (std::size_t g = 0; g < groups; ++g) {
    const auto& idx = members[g];
    if (idx.empty()) continue;
    v.clear();
    w.clear();
    t.clear();
    for (std::size_t i : idx) {
      v.push_back(values[i]);
      if (weights) w.push_back((*weights)[i]);
      if (trend) t.push_back((*trend)[i]);
    }
    const auto group_weights =
        weights ? std::optional<std::span<const double>>(w) : std::nullopt;
    std::optional<TrendConditioning> conditioning;
    if (trend) {
      auto c = TrendConditioning::fit(v, t, group_weights, classes);
      if (!c) return std::unexpected(std::move(c).error());
      conditioning = *std::move(c);
      // From here the conditional scores stand in for the values, so the table is fitted on the
      // quantity that forward passes to it.
      v = conditioning->scores;
    }
    auto fitted = transforms::transform(v, group_weights);
    if (!fitted) return std::unexpected(SimError::from(fitted.error()));
    // Position k in the group belongs to datum idx[k], which restores the caller's order.
    for (std::size_t k = 0; k < idx.size(); ++k) out.scores[idx[k]] = fitted->scores[k];
    out.transforms[g] = Transform{std::move(fitted->table), std::move(conditioning)};
  }
  return out;
}

}  // namespace gralven::simulation
