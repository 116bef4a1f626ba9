/*
 * Builds a weighted reference distribution and pulls realizations towards a target one by rank.
 * `make` checks and sorts the data into values with cumulative midpoints, which `quantile` then
 * searches and interpolates. `correct_distribution` needs only the `transforms::Reference`
 * interface: it validates everything first, tabulates the target quantiles by count of non-NaN
 * values, then ranks each selected realization and blends it with its table. The tables are filled
 * before the realizations are processed and only read afterwards, so parallel tasks can share
 * them.
 */
#include "gralven/simulation/correct.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"

namespace gralven::simulation::correct {
namespace {

// IEEE 754 total order on finite values and signed zeros: −0.0 before +0.0.
bool total_less(double a, double b) {
  if (a < b) return true;
  if (b < a) return false;
  // Reached by equal values, but also by a NaN, which would break the strict ordering that sorting
  // needs; both callers exclude NaN beforehand.
  return std::signbit(a) && !std::signbit(b);
}

}  // namespace

SimResult<Empirical> Empirical::make(std::span<const double> values,
                                     std::optional<std::span<const double>> weights) {
  if (values.empty()) return std::unexpected(SimError::invalid_parameters("the reference needs values"));
  for (double v : values)
    if (!std::isfinite(v))
      return std::unexpected(SimError::invalid_parameters("reference values must be finite"));
  std::vector<double> w;
  if (weights) {
    if (weights->size() != values.size())
      return std::unexpected(SimError::invalid_parameters("one weight per reference value"));
    w.assign(weights->begin(), weights->end());
  } else {
    w.assign(values.size(), 1.0);
  }
  for (double x : w)
    if (!std::isfinite(x) || x < 0.0)
      return std::unexpected(
          SimError::invalid_parameters("weights must be finite and non-negative"));
  double total = 0.0;
  for (double x : w) total += x;
  // A positive total guarantees at least one kept value, which `quantile` and `support` rely on
  // when they read the front and back.
  if (!(total > 0.0))
    return std::unexpected(SimError::invalid_parameters("weights must not sum to 0"));

  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < values.size(); ++i)
    if (w[i] > 0.0) kept.push_back(i);
  std::stable_sort(kept.begin(), kept.end(),
                   [&](std::size_t a, std::size_t b) { return total_less(values[a], values[b]); });
  Empirical out;
  out.values_.reserve(kept.size());
  out.midpoints_.reserve(kept.size());
  double s = 0.0;
  for (std::size_t i : kept) {
    s = s + w[i];
    // Weights 1, 1, 2 on values 10, 20, 30 give midpoints 0.125, 0.375 and 0.75.
    out.midpoints_.push_back((s - 0.5 * w[i]) / total);
    out.values_.push_back(values[i]);
  }
  return out;
}

double Empirical::quantile(double p) const {
  const std::size_t n = values_.size();
  // The number of midpoints strictly below p (a NaN p compares false: 0).
  std::size_t lo = 0, hi = n;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (midpoints_[mid] < p)
      lo = mid + 1;
    else
      hi = mid;
  }
  const std::size_t e = lo;
  if (e == 0) return values_.front();
  if (e == n) return values_.back();
  // Here midpoint e − 1 is strictly below p and midpoint e is not, so the divisor is positive even
  // among tied values. With midpoints 0.125 and 0.375 for values 10 and 20, p = 0.25 gives 15.
  return values_[e - 1] + (p - midpoints_[e - 1]) * (values_[e] - values_[e - 1]) /
                              (midpoints_[e] - midpoints_[e - 1]);
}

std::pair<double, double> Empirical::support() const { return {values_.front(), values_.back()}; }

SimResult<std::vector<std::vector<double>>> correct_distribution(
    std::span<const std::vector<double>> realizations, const transforms::Reference& reference,
    std::optional<std::span<const std::size_t>> selection, double strength) {
  if (!(strength >= 0.0 && strength <= 1.0))
    return std::unexpected(SimError::invalid_parameters("strength must be in [0, 1]"));
  for (const auto& r : realizations)
    for (double v : r)
      if (std::isinf(v))
        return std::unexpected(
            SimError::invalid_parameters("realizations must be finite or NaN"));
  // A selection that is present but empty selects nothing, unlike an absent one; repeated indices
  // merely set the same flag again.
  std::vector<char> selected(realizations.size(), selection ? 0 : 1);
  if (selection) {
    for (std::size_t k : *selection) {
      if (k >= realizations.size())
        return std::unexpected(SimError::invalid_parameters("realization index out of range"));
      selected[k] = 1;
    }
  }

  // Target quantiles once per distinct count of non-NaN values.
  std::vector<std::size_t> counts(realizations.size(), 0);
  std::map<std::size_t, std::vector<double>> quantiles;
  for (std::size_t r = 0; r < realizations.size(); ++r) {
    if (!selected[r]) continue;
    std::size_t m = 0;
    for (double v : realizations[r]) m += std::isnan(v) ? 0 : 1;
    counts[r] = m;
    // Every key is inserted before the parallel loop, so tasks fill separate entries without
    // changing the map, and the pointers in `slots` stay valid.
    quantiles.try_emplace(m);
  }
  std::vector<std::pair<const std::size_t, std::vector<double>>*> slots;
  for (auto& entry : quantiles) slots.push_back(&entry);
  parallel::for_each(slots.size(), [&](std::size_t s) {
    const std::size_t m = slots[s]->first;
    std::vector<double>& q = slots[s]->second;
    q.resize(m);
    const double md = static_cast<double>(m);
    // For m = 4 the probabilities are 0.125, 0.375, 0.625 and 0.875; for m = 0 the loop is empty
    // and nothing is divided by zero.
    parallel::for_each(
        m, [&](std::size_t i) { q[i] = reference.quantile((static_cast<double>(i) + 0.5) / md); },
        1024);
  });
  if (util::interrupt_requested())
    return std::unexpected(SimError::invalid_parameters("interrupted"));

  std::vector<std::vector<double>> out(realizations.size());
  parallel::for_each(realizations.size(), [&](std::size_t r) {
    const std::vector<double>& in = realizations[r];
    std::vector<double> result(in);
    if (selected[r] && !util::interrupt_requested()) {
      std::vector<std::size_t> order;
      order.reserve(counts[r]);
      for (std::size_t i = 0; i < in.size(); ++i)
        if (!std::isnan(in[i])) order.push_back(i);
      // Ties go by index because `std::sort` is not stable: equal values take different ranks, and
      // so possibly different quantiles, and the outcome must be repeatable.
      std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (total_less(in[a], in[b])) return true;
        if (total_less(in[b], in[a])) return false;
        return a < b;
      });
      const std::vector<double>& q = quantiles.at(counts[r]);
      for (std::size_t k = 0; k < order.size(); ++k) {
        const double x = in[order[k]];
        // Strength 0.25 moves x = 2 with target 6 to 3. Cells missing from `order` keep the NaN
        // copied from the input.
        result[order[k]] = (q[k] - x) * strength + x;
      }
    }
    out[r] = std::move(result);
  });
  // Tasks that saw the interrupt left plain copies, so a partly corrected set is discarded here.
  if (util::interrupt_requested())
    return std::unexpected(SimError::invalid_parameters("interrupted"));
  return out;
}

}  // namespace gralven::simulation::correct
