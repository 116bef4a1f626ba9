/*
 * Validates and evaluates a Markov transiogram, and estimates transition matrices per lag class
 * from coded samples. A stored model comes back through read_json, from_unchecked and
 * Transiogram::make, so loading applies the same checks as building one in code. The empirical
 * side checks its arguments, bounds the table size, then lets parallel tasks count disjoint rows
 * of pairs into tables of their own. After an interrupt check those tables are summed into the
 * first one, and each class with pairs is divided by its tail counts.
 */
#include "gralven/variogram/transio.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>

#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/text.h"
#include "gralven/variogram/empirical.h"

namespace gralven::variogram {

namespace json = util::json;

VarioResult<Transiogram> Transiogram::make(std::vector<double> proportions, double range) {
  if (proportions.empty()) return std::unexpected(VarioError::invalid_parameters("no categories"));
  // The comparison is negated so that a NaN range is refused too.
  if (!(range > 0.0)) return std::unexpected(VarioError::invalid_parameters("range must be positive"));
  // JSON has no infinite number: such a model could be saved but never loaded.
  if (!std::isfinite(range)) return std::unexpected(VarioError::invalid_parameters("range must be finite"));
  // A negative proportion can still sum to 1, and would give negative
  // transition probabilities.
  for (double p : proportions) {
    // A NaN compares false and passes here, but it turns the sum into NaN, which the negated sum
    // check below refuses.
    if (p < 0.0) {
      return std::unexpected(VarioError::invalid_parameters("proportions must be non-negative (got " +
                                                            util::fixed_number(p, 4) + ")"));
    }
  }
  double sum = 0.0;
  for (double p : proportions) sum += p;
  // Three times 0.3333 sums to 0.9999 and is accepted; three times 0.33 sums to 0.99 and is
  // refused.
  if (!(std::abs(sum - 1.0) <= 0.001)) {
    return std::unexpected(VarioError::invalid_parameters("proportions must sum to 1 (got " +
                                                          util::fixed_number(sum, 4) + ")"));
  }
  Transiogram t;
  t.proportions_ = std::move(proportions);
  t.range_ = range;
  return t;
}

// With e = exp(-h / range) and S the sum of the proportions, every row sums to S + (1 - S)·e,
// which is 1 when S is 1. At h = range·ln 2, e is 0.5, so proportions {0.25, 0.75} give the first
// row 0.25 + 0.75·0.5 = 0.625 and 0.75·0.5 = 0.375.
std::vector<std::vector<double>> Transiogram::matrix(double h) const {
  const double e = std::exp(-h / range_);
  const std::size_t k = proportions_.size();
  std::vector<std::vector<double>> out(k, std::vector<double>(k));
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j < k; ++j) {
      out[i][j] = i == j ? proportions_[i] + (1.0 - proportions_[i]) * e : proportions_[j] * (1.0 - e);
    }
  }
  return out;
}

VarioResult<Transiogram> from_unchecked(UncheckedTransiogram raw) {
  return Transiogram::make(std::move(raw.proportions), raw.range);
}

void write_json(json::Writer& w, const Transiogram& t) {
  w.begin_object().field("proportions", t.proportions()).field("range", t.range()).end_object();
}

json::Expected<void> read_json(const json::Value& v, Transiogram& t) {
  UncheckedTransiogram raw;
  auto r = json::record(v, "Unchecked").required("proportions", raw.proportions).required("range", raw.range).read();
  if (!r) return r;
  auto made = from_unchecked(std::move(raw));
  // The check's own text, with no position: the values parsed, the model did not.
  if (!made) return std::unexpected(json::JsonError(made.error().message()));
  // The target is replaced only once both fields are read and checked, so a failed read leaves it
  // as it was.
  t = std::move(*made);
  return {};
}

namespace {

// Counts of one task, flat: transitions [l][i][j], tails [l][i], pairs [l].
struct Counts {
  std::vector<std::uint64_t> transitions;
  // Row sums of transitions: entry l·k + i equals the sum over j of transitions[(l·k + i)·k + j],
  // because the two are always raised together.
  std::vector<std::uint64_t> tails;
  std::vector<std::uint64_t> pairs;

  Counts(std::uint64_t nlags, std::uint64_t k)
      : transitions(nlags * k * k, 0), tails(nlags * k, 0), pairs(nlags, 0) {}

  void add(const Counts& other) {
    for (std::size_t x = 0; x < transitions.size(); ++x) transitions[x] += other.transitions[x];
    for (std::size_t x = 0; x < tails.size(); ++x) tails[x] += other.tails[x];
    for (std::size_t x = 0; x < pairs.size(); ++x) pairs[x] += other.pairs[x];
  }
};

// Truncating float-to-index conversion that saturates (d / lag is >= 0 here).
std::uint64_t to_index(double x) {
  if (!(x > 0.0)) return 0;
  // Casting a double of 2^64 or more to a 64-bit integer is undefined in C++, so such values are
  // caught before the cast.
  if (x >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(x);
}

// Upper bound of the tasks' counts held at once, in entries.
constexpr std::uint64_t kTaskBudget = std::uint64_t{1} << 24;
constexpr std::uint64_t kMaxTasks = 16;

}  // namespace

VarioResult<EmpiricalTransiogram> empirical_transiogram(std::span<const core::Point3> locations,
                                                        std::span<const std::uint64_t> categories,
                                                        std::uint64_t n_categories, double max_lag, double lag) {
  if (locations.size() != categories.size())
    return std::unexpected(VarioError::insufficient_data("locations and categories length mismatch"));
  if (!(max_lag > 0.0) || n_categories == 0 || !(lag > 0.0))
    return std::unexpected(VarioError::invalid_parameters("invalid transiogram parameters"));
  // The labels index the flat count tables directly, so each must be below k before any pair is
  // counted.
  for (std::uint64_t c : categories) {
    if (c >= n_categories) {
      return std::unexpected(VarioError::invalid_parameters("category label " + std::to_string(c) +
                                                            " ≥ n_categories " + std::to_string(n_categories)));
    }
  }
  const std::uint64_t nlags = lag_count(Lags{max_lag, lag});
  const std::uint64_t k = n_categories;
  // The counts are dense in lag classes and categories: bound them before
  // allocating (k <= budget keeps k * k from overflowing).
  constexpr std::uint64_t cap = kMaxTransitionCounts;
  // Dividing the cap avoids the product nlags·k·k, which could overflow. With 64 categories k·k is
  // 4096: 1024 lag classes just fit (4194304 / 1024 = 4096), 1025 do not (4092).
  if (nlags > cap || k > cap || k * k > cap / nlags) {
    return std::unexpected(VarioError::invalid_parameters(
        "too many lag classes or categories: " + std::to_string(nlags) + " lag classes of " + std::to_string(k) +
        " x " + std::to_string(k) + " transitions exceed " + std::to_string(cap) +
        "; widen lag or number the categories from 0 without gaps"));
  }

  // Tasks split the rows so that each holds about the same number of pairs
  // (row i pairs with the i rows before it). Counts are integers, so their
  // sum does not depend on how the rows are split or scheduled.
  const std::size_t n = locations.size();
  const std::uint64_t per_task = nlags * k * k + nlags * k + nlags;
  // At least 64 rows per task once there are two or more, and fewer tasks when the tables are
  // large. 20 classes of 5 categories need 500 + 100 + 20 = 620 entries, so 500 samples give
  // min(27060, 7) = 7 tasks.
  const std::size_t tasks = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(std::min<std::uint64_t>(kTaskBudget / per_task, n / 64), 1, kMaxTasks));
  std::vector<std::size_t> bounds(tasks + 1, n);
  bounds[0] = 0;
  for (std::size_t t = 1; t < tasks; ++t) {
    // The rows before row i hold about i²/2 pairs, hence the square root. For 1000 rows and 4
    // tasks the bounds are 0, 500, 707, 866 and 1000.
    const double f = std::sqrt(static_cast<double>(t) / static_cast<double>(tasks));
    bounds[t] = std::min(n, static_cast<std::size_t>(f * static_cast<double>(n)));
  }

  std::vector<Counts> partial(tasks, Counts(nlags, k));
  parallel::for_each(tasks, [&](std::size_t t) {
    Counts& c = partial[t];
    for (std::size_t i = bounds[t]; i < bounds[t + 1]; ++i) {
      if (util::interrupt_requested()) return;
      const core::Point3& head = locations[i];
      const std::uint64_t ci = categories[i];
      for (std::size_t a = 0; a < i; ++a) {
        const double dx = head[0] - locations[a][0];
        const double dy = head[1] - locations[a][1];
        const double dz = head[2] - locations[a][2];
        const double d2 = dx * dx + dy * dy + dz * dz;
        if (d2 == 0.0) continue;
        const double d = std::sqrt(d2);
        if (!(d <= max_lag)) continue;  // also a NaN distance
        // A distance equal to max_lag can land one past the end: with lag 10 and max_lag 50 there
        // are 5 classes, and d = 50 gives index 5, clamped to 4.
        const std::uint64_t l = std::min(to_index(std::floor(d / lag)), nlags - 1);
        const std::uint64_t ca = categories[a];
        // When both samples share a category the two increments hit the same cell, and the tail
        // count also rises by two, so the ratio stays right.
        c.transitions[(l * k + ca) * k + ci] += 1;
        c.transitions[(l * k + ci) * k + ca] += 1;
        c.tails[l * k + ca] += 1;
        c.tails[l * k + ci] += 1;
        c.pairs[l] += 1;
      }
    }
  });
  // Interrupted tasks return with rows uncounted, so their tables must not be summed.
  if (util::interrupt_requested()) return std::unexpected(VarioError::invalid_parameters("interrupted"));
  Counts& total = partial[0];
  for (std::size_t t = 1; t < tasks; ++t) total.add(partial[t]);

  EmpiricalTransiogram out;
  out.n_categories = k;
  for (std::uint64_t l = 0; l < nlags; ++l) {
    if (total.pairs[l] == 0) continue;
    out.lags.push_back((static_cast<double>(l) + 0.5) * lag);
    out.counts.push_back(total.pairs[l]);
    std::vector<std::vector<double>> rows(k, std::vector<double>(k, 0.0));
    for (std::uint64_t i = 0; i < k; ++i) {
      const std::uint64_t tail = total.tails[l * k + i];
      // A category that no pair of this class touches keeps a row of zeros instead of 0/0.
      if (tail == 0) continue;
      for (std::uint64_t j = 0; j < k; ++j) {
        rows[i][j] = static_cast<double>(total.transitions[(l * k + i) * k + j]) / static_cast<double>(tail);
      }
    }
    out.probabilities.push_back(std::move(rows));
  }
  return out;
}

}  // namespace gralven::variogram
