/*
 * Limits high values to a cap and measures what that does to weighted statistics. capping and
 * choose_cap both reduce the input through valid and pass the kept values to evaluate, once per
 * candidate cap or once per bisection step. fit_caps applies choose_cap to the rows of each domain
 * code, and its vector, indexed by code, has the form that cap_values and capping_report take.
 * Clipping rests on a comparison that is false for NaN, which is why missing values pass through
 * unchanged.
 */
#include "gralven/eda/capping.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "gralven/util/result.h"

namespace gralven::eda {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

EdaError invalid(std::string m) { return EdaError::invalid(std::move(m)); }

// The statistics of kept values (no NaN, positive total weight) capped at c,
// given their raw mean and total weight.
Cap evaluate(const Valid& kept, double mean, double total, double c) {
  const std::size_t n = kept.values.size();
  std::vector<double> capped(n);
  double above = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = kept.values[i];
    // std::min(v, NaN) would give v as well; spelled out so a NaN cap is plain.
    capped[i] = c < v ? c : v;
    // Strict, so a value equal to the cap does not count as above it, and a NaN cap counts none.
    if (v > c) above += kept.weights[i];
  }
  // For values 1, 2, 9 of equal weight and cap 3, the capped values are 1, 2, 3: m is 2 against a
  // raw mean of 4, so fraction is 1/3, metal_removed 0.5 and cv sqrt(2/3) / 2, about 0.41.
  const auto [m, variance] = weighted_mean_variance(capped, kept.weights);
  return {c, above / total, 1.0 - m / mean, m, std::sqrt(variance) / m};
}

double total_weight(const Valid& kept) {
  double total = 0;
  for (double w : kept.weights) total += w;
  return total;
}

}  // namespace

EdaResult<std::vector<Cap>> capping(Values values, OptValues weights, std::optional<Values> caps) {
  GRALVEN_ASSIGN_OR_RETURN(Valid kept, valid(values, weights));
  std::vector<double> candidates;
  if (caps) {
    candidates.assign(caps->begin(), caps->end());
  } else {
    GRALVEN_ASSIGN_OR_RETURN(candidates,
                             quantiles_of(kept.values, kept.weights, kDefaultCapProbabilities));
  }
  // The raw mean and the total weight do not depend on the cap, so they are computed once for all
  // candidates.
  const double mean = weighted_mean_variance(kept.values, kept.weights).first;
  const double total = total_weight(kept);
  std::vector<Cap> out;
  out.reserve(candidates.size());
  for (double c : candidates) out.push_back(evaluate(kept, mean, total, c));
  return out;
}

EdaResult<double> choose_cap(Values values, OptValues weights, CapRule rule) {
  GRALVEN_ASSIGN_OR_RETURN(Valid kept, valid(values, weights));
  // Dereferencing the iterators needs at least one kept value, so valid must not succeed with an
  // empty set.
  const auto [lo_it, hi_it] = std::minmax_element(kept.values.begin(), kept.values.end());
  double lo = *lo_it, hi = *hi_it;
  if (rule.kind == CapRule::Quantile) {
    const double p[] = {rule.value};
    GRALVEN_ASSIGN_OR_RETURN(std::vector<double> q, quantiles_of(kept.values, kept.weights, p));
    return q[0];
  }
  static constexpr const char* kRange = "metal_removed must be in [0, 1) and cv > 0";
  const double t = rule.value;
  const double mean = weighted_mean_variance(kept.values, kept.weights).first;
  const double total = total_weight(kept);
  // Both searches end when the midpoint equals an end of the bracket, which
  // happens at the latest once the ends are adjacent doubles.
  if (rule.kind == CapRule::MetalRemoved) {
    // The negated form also refuses a NaN target.
    if (!(t >= 0 && t < 1)) return std::unexpected(invalid(kRange));
    // With a positive mean, a higher cap removes less metal. At the largest value nothing is
    // removed, so hi meets the target from the start and keeps meeting it; hi is therefore the end
    // returned. For 1, 2, 9 and target 0.5, the midpoint 5 removes 1/3 and becomes hi, then 3
    // removes exactly 0.5 and becomes hi, and the search closes in on 3.
    for (;;) {
      const double mid = (hi + lo) * 0.5;
      // Also ends at once when all kept values are equal and the bracket is a single point.
      if (lo >= mid || mid >= hi) return hi;
      const double r = evaluate(kept, mean, total, mid).metal_removed;
      if (r <= t) hi = mid;
      else lo = mid;
    }
  }
  if (!(t > 0)) return std::unexpected(invalid(kRange));
  const double c_max = evaluate(kept, mean, total, hi).cv;
  // The uncapped spread is already within the target, so the largest value is returned, which
  // lowers nothing.
  if (t >= c_max) return hi;
  // Here the kept end is lo. For positive values cv grows with the cap and is 0 at the smallest
  // value, where all values become equal, so lo stays at or below the target throughout.
  for (;;) {
    const double mid = (hi + lo) * 0.5;
    if (lo >= mid || mid >= hi) return lo;
    const double k = evaluate(kept, mean, total, mid).cv;
    if (k > t) hi = mid;
    else lo = mid;
  }
}

EdaResult<std::vector<double>> fit_caps(Values values, std::span<const std::uint32_t> codes,
                                        OptValues weights, CapRule rule) {
  GRALVEN_TRY(check(codes.size(), values, weights));
  // Sized by the largest code, not by the number of distinct codes: codes 0 and 2 give three caps,
  // with +inf for the unused code 1.
  const std::size_t domains =
      codes.empty() ? 0 : static_cast<std::size_t>(*std::max_element(codes.begin(), codes.end())) + 1;
  std::vector<std::vector<std::size_t>> rows(domains);
  for (std::size_t i = 0; i < codes.size(); ++i) rows[codes[i]].push_back(i);
  std::vector<double> caps(domains, kInf);
  std::vector<double> v, w;
  for (std::size_t d = 0; d < domains; ++d) {
    v.clear();
    w.clear();
    bool any = false;
    for (std::size_t i : rows[d]) {
      v.push_back(values[i]);
      if (weights) w.push_back((*weights)[i]);
      any = any || !std::isnan(values[i]);
    }
    // A domain without a usable value skips choose_cap and keeps +inf, so it does not make the
    // whole call fail.
    if (!any) continue;
    GRALVEN_ASSIGN_OR_RETURN(caps[d], choose_cap(v, weights ? OptValues(w) : std::nullopt, rule));
  }
  return caps;
}

std::vector<double> cap_values(Values values, std::span<const std::uint32_t> codes, Values caps) {
  const std::size_t n = std::min(values.size(), codes.size());
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double c = caps[codes[i]];
    out[i] = c < values[i] ? c : values[i];
  }
  return out;
}

EdaResult<GroupRows<CapReport>> capping_report(Values values, std::span<const std::uint32_t> codes,
                                               OptValues weights, Values caps) {
  GRALVEN_TRY(check(codes.size(), values, weights));
  for (double c : caps)
    if (std::isnan(c)) return std::unexpected(invalid("caps must not be NaN"));
  // cap_values indexes caps without a check of its own, so this test must come before it.
  for (std::uint32_t code : codes)
    if (code >= caps.size())
      return std::unexpected(
          invalid("expected a cap for each of " + std::to_string(caps.size()) + " categories"));
  const std::vector<double> capped = cap_values(values, codes, caps);
  // Clipping leaves NaN in the same rows, so both calls form the same groups and their rows can be
  // paired by position.
  GRALVEN_ASSIGN_OR_RETURN(GroupRows<Summary> before, describe_by(values, codes, weights, {}));
  GRALVEN_ASSIGN_OR_RETURN(GroupRows<Summary> after, describe_by(capped, codes, weights, {}));
  GroupRows<CapReport> out;
  out.reserve(before.size());
  for (std::size_t r = 0; r < before.size(); ++r) {
    const std::optional<std::uint32_t> code = before[r].first;
    CapReport row;
    row.before = std::move(before[r].second);
    row.after = std::move(after[r].second);
    row.cap = code ? caps[*code] : std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 0; i < codes.size(); ++i) {
      // The row over all values has no code and takes every sample.
      if (code && codes[i] != *code) continue;
      // False for NaN and for values at or below their cap. A value of 9 with cap 3 and weight 2
      // adds one to n_capped and 12 to metal_removed.
      if (!(values[i] > capped[i])) continue;
      ++row.n_capped;
      row.metal_removed += (values[i] - capped[i]) * (weights ? (*weights)[i] : 1.0);
    }
    out.emplace_back(code, std::move(row));
  }
  return out;
}

}  // namespace gralven::eda
