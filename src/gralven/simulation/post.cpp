/*
 * Summarizes simulated realizations as they arrive and moves node values onto blocks or groups. A
 * driver validates its options, produces realizations in parallel rounds or caller-made batches,
 * and folds them one at a time in index order; finish then turns the running counts and sums into
 * per-target statistics and uses up the accumulator. The full set of values is stored when
 * quantiles or tolerances are requested, because those need all values of a target together.
 * Summary methods work from the finished columns. BlockSupport stands apart: it assigns nodes to
 * units once, then averages, totals or votes over them.
 */
#include "gralven/simulation/post.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "gralven/core/block_model.h"
#include "gralven/util/interrupt.h"
#include "gralven/util/parallel.h"
#include "gralven/util/text.h"

namespace gralven::simulation {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

SimError invalid(std::string message) { return SimError::invalid_parameters(std::move(message)); }

// The IEEE 754 total order as a signed key: negative NaN, -inf .. -0, +0 ..
// +inf, positive NaN.
std::int64_t total_key(double x) {
  // For a negative number the shift gives all ones, and the mask flips every bit but the sign, so
  // larger magnitudes get smaller keys. For example, -0.0 becomes -1, just below the key 0 of
  // +0.0. Positive numbers are left as they are.
  const auto i = std::bit_cast<std::int64_t>(x);
  return i ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(i >> 63) >> 1);
}

// Comparing doubles with < is not a valid sort order once NaN is present; the integer keys are.
// Positive NaN ends up last and negative NaN first.
void sort_total(std::vector<double>& v) {
  std::stable_sort(v.begin(), v.end(),
                   [](double a, double b) { return total_key(a) < total_key(b); });
}

// The quantile at p of a list, NaN entries left out.
double quantile_of(std::span<const double> list, double p, std::vector<double>& scratch) {
  // The caller lends the buffer so that repeated calls reuse its memory; its old contents are
  // dropped. If only NaN entries were given, it stays empty and the result is NaN.
  scratch.clear();
  for (double x : list)
    if (!std::isnan(x)) scratch.push_back(x);
  sort_total(scratch);
  return quantile_sorted(scratch, p);
}

// A probability requested by a caller matches a stored one within 1e-9.
std::optional<std::size_t> find_probability(std::span<const double> stored, double p) {
  // Exact comparison would miss computed values: (1 - 0.9) * 0.5 comes out slightly below 0.05.
  // The first match wins, and a NaN on either side matches nothing.
  for (std::size_t j = 0; j < stored.size(); ++j)
    if (std::abs(stored[j] - p) < 1e-9) return j;
  return std::nullopt;
}

// Runs realizations 0 .. n - 1 in rounds of as many as the pool has threads;
// a round is collected by index, then folded in index order before the next
// one starts, so at most one round is held at a time.
template <class T, class Fold>
SimResult<void> in_rounds(std::size_t n, util::FunctionRef<SimResult<T>(std::size_t)> realization,
                          Fold&& fold) {
  // At least 1, because a round of size 0 would never advance start and the loop would not end.
  const std::size_t threads = std::max<std::size_t>(parallel::thread_count(), 1);
  std::vector<T> round;
  for (std::size_t start = 0; start < n;) {
    if (util::interrupt_requested()) return std::unexpected(invalid("interrupted"));
    // With 10 realizations and 4 threads the rounds hold 4, 4 and 2.
    const std::size_t size = std::min(threads, n - start);
    // The previous round's entries were moved from; clearing first gives every slot a fresh value.
    round.clear();
    round.resize(size);
    // Each task writes its own slot of round, so no lock is needed.
    auto made = parallel::try_for_each<SimError>(size, [&](std::size_t i) -> SimResult<void> {
      auto r = realization(start + i);
      if (!r) return std::unexpected(std::move(r).error());
      round[i] = std::move(*r);
      return {};
    });
    // If one realization fails, nothing of its round is folded, although earlier rounds already
    // have been.
    if (!made) return made;
    // Folding by index keeps floating-point sums and the kept realizations independent of thread
    // count and finishing order.
    for (auto& r : round) GRALVEN_TRY(fold(std::move(r)));
    start += size;
  }
  return {};
}

// The running counts of a categorical run.
class CategoricalFold {
 public:
  CategoricalFold(std::size_t categories, const Keep& keep) : k_(categories), keep_(&keep) {}

  SimResult<void> add(std::vector<std::size_t>&& codes) {
    const std::size_t length = codes.size();
    // Sized by the first realization, whose length the later ones must match. There must be at
    // least one category, since counts_[0] is read next; categorical rejects zero.
    if (counts_.empty()) counts_.assign(k_, std::vector<std::uint32_t>(length, 0));
    if (length != counts_[0].size())
      return std::unexpected(invalid("realizations differ in length"));
    std::vector<double> p(k_, 0.0);
    for (std::size_t i = 0; i < length; ++i) {
      const std::size_t g = codes[i];
      // Counts of earlier targets have already been raised at this point, so after an error the
      // fold must be dropped, as categorical does by returning.
      if (g >= k_)
        return std::unexpected(
            invalid("category " + std::to_string(g) + " outside 0.." + std::to_string(k_)));
      ++counts_[g][i];
      p[g] += 1.0;
    }
    // Turns counts into shares of this realization: codes 0, 0, 2, 0 with three categories give
    // 0.75, 0 and 0.25. The floor of 1 keeps an empty realization at zeros instead of 0 / 0.
    const double divisor = static_cast<double>(std::max<std::size_t>(length, 1));
    for (double& x : p) x /= divisor;
    // The realization number is the count folded so far, so add must be called in index order for
    // keep to pick the right ones.
    const std::size_t index = proportions_.size();
    proportions_.push_back(std::move(p));
    if (keep_->keeps(index)) realizations_.push_back(std::move(codes));
    return {};
  }

  // n must be the number of realizations added, because it divides the counts. The stored vectors
  // are moved out, so the fold is spent afterwards.
  CategoricalSummary finish(std::size_t n) && {
    CategoricalSummary s;
    const std::size_t targets = counts_.empty() ? 0 : counts_[0].size();
    const double total = static_cast<double>(n);
    s.probabilities.assign(k_, std::vector<double>(targets, 0.0));
    for (std::size_t j = 0; j < k_; ++j)
      for (std::size_t i = 0; i < targets; ++i)
        s.probabilities[j][i] = static_cast<double>(counts_[j][i]) / total;
    s.most_likely.assign(targets, 0);
    s.entropy.assign(targets, 0.0);
    // Dividing by log k scales entropy to the range 0 to 1: two categories at 0.5 each give 1. A
    // single category would divide by log 1 = 0, so 1 is used there.
    const double norm = k_ >= 2 ? std::log(static_cast<double>(k_)) : 1.0;
    for (std::size_t i = 0; i < targets; ++i) {
      std::size_t best = k_ - 1;
      std::uint32_t best_count = 0;
      // Walking down with >= gives ties to the smallest code: counts 3, 5, 5 select 2 first, then
      // 1, and 0 fails.
      for (std::size_t j = k_; j-- > 0;) {
        if (counts_[j][i] >= best_count) {
          best = j;
          best_count = counts_[j][i];
        }
      }
      s.most_likely[i] = best;
      double sum = -0.0;
      for (std::size_t j = 0; j < k_; ++j) {
        const double p = s.probabilities[j][i];
        // A category that did not occur is skipped, since 0 * log(0) would be NaN.
        if (p > 0.0) sum += p * std::log(p);
      }
      s.entropy[i] = -sum / norm;
    }
    s.kept = keep_->kept(n);
    s.proportions = std::move(proportions_);
    s.realizations = std::move(realizations_);
    s.n = n;
    return s;
  }

 private:
  std::size_t k_;
  // Borrowed: the Keep given to the constructor must outlive the fold.
  const Keep* keep_;
  // Indexed by category, then target.
  std::vector<std::vector<std::uint32_t>> counts_;
  std::vector<std::vector<double>> proportions_;
  std::vector<std::vector<std::size_t>> realizations_;
};

}  // namespace

// ---- keep ------------------------------------------------------------------------

SimResult<void> Keep::validate(std::size_t n) const {
  if (kind != Kind::Indices) return {};
  // Each entry is compared with the ones before it, so for 4, 1, 4 with n = 5 the error arises at
  // the third entry.
  for (std::size_t a = 0; a < indices.size(); ++a) {
    const std::size_t index = indices[a];
    if (index >= n)
      return std::unexpected(invalid("keep lists realization " + std::to_string(index) +
                                     ", but there are " + std::to_string(n) +
                                     "; indices start at 0"));
    if (std::find(indices.begin(), indices.begin() + a, index) != indices.begin() + a)
      return std::unexpected(invalid("keep lists realization " + std::to_string(index) + " twice"));
  }
  return {};
}

// The result is ascending whatever order the list has: 7, 2 gives 2, 7. That matches the order in
// which the folds store kept realizations, so the two line up by position.
std::vector<std::size_t> Keep::kept(std::size_t n) const {
  std::vector<std::size_t> out;
  switch (kind) {
    case Kind::None:
      break;
    case Kind::All:
      out.resize(n);
      for (std::size_t i = 0; i < n; ++i) out[i] = i;
      break;
    case Kind::Indices:
      for (std::size_t i : indices)
        if (i < n) out.push_back(i);
      std::sort(out.begin(), out.end());
      out.erase(std::unique(out.begin(), out.end()), out.end());
      break;
  }
  return out;
}

bool Keep::keeps(std::size_t index) const {
  switch (kind) {
    case Kind::None:
      return false;
    case Kind::All:
      return true;
    case Kind::Indices:
      // Takes no account of n, so a caller that may go past the run has to bound the index itself.
      return std::find(indices.begin(), indices.end(), index) != indices.end();
  }
  return false;
}

// ---- quantiles ---------------------------------------------------------------------

double quantile_sorted(std::span<const double> values, double p) {
  // Expects ascending values and interpolates linearly between neighbours. For 10, 20, 40 at p =
  // 0.75 the position is 2 * 0.75 = 1.5, halfway between 20 and 40, which gives 30.
  const std::size_t n = values.size();
  if (n == 0) return kNaN;
  if (n == 1) return values[0];
  // clamp would pass a NaN through, and converting NaN to an index is undefined behaviour, so NaN
  // is treated as 0.
  p = std::isnan(p) ? 0.0 : std::clamp(p, 0.0, 1.0);
  const double pos = static_cast<double>(n - 1) * p;
  const double lo = std::floor(pos);
  const double hi = std::ceil(pos);
  const auto l = static_cast<std::size_t>(lo);
  const auto h = static_cast<std::size_t>(hi);
  // More than a shortcut: interpolating with a zero weight on an infinite value would give NaN.
  if (l == h) return values[l];
  const double f = pos - lo;
  return f * values[h] + (1.0 - f) * values[l];
}

SimResult<void> check_moments(std::span<const double> mean, std::span<const double> variance) {
  // Values that are not all equal differ by at least the spacing of doubles
  // near their mean, and a spread of a sixteenth of that spacing already
  // squares past the largest double when the spacing is this wide.
  static const double kWidest = 16.0 * std::sqrt(std::numeric_limits<double>::max());
  for (std::size_t i = 0; i < std::min(mean.size(), variance.size()); ++i) {
    const double m = mean[i], v = variance[i];
    // Tested before the mean, so a negative variance fails even on a row whose mean is NaN. A NaN
    // variance passes.
    if (v < 0.0) return std::unexpected(invalid("column variance must hold values >= 0"));
    if (std::isnan(m)) continue;
    if (std::isinf(m)) return std::unexpected(invalid("column mean must hold finite values or NaN"));
    const double a = std::abs(m);
    // The gap to the next larger double. For the largest finite double that neighbour is infinity,
    // so the gap is infinite and fails the width test.
    const double spacing = std::nextafter(a, std::numeric_limits<double>::infinity()) - a;
    // Rows with zero or infinite variance are let through; a finite positive variance is what
    // cannot occur at such a mean.
    if (v > 0.0 && !std::isinf(v) && !(spacing <= kWidest))
      return std::unexpected(invalid("row " + std::to_string(i) +
                                     ": the variance of values with so large a mean is 0 or "
                                     "overflows"));
  }
  return {};
}

// ---- accumulator ---------------------------------------------------------------------

SimResult<Accumulator> Accumulator::make(std::size_t n, const ContinuousOptions& options) {
  // Validates the options before any state is built. The range tests are written as negated
  // conditions so that NaN fails them too.
  GRALVEN_TRY(options.keep.validate(n));
  for (double q : options.quantiles)
    if (!(q >= 0.0 && q <= 1.0)) return std::unexpected(invalid("quantiles must be in [0, 1]"));
  for (double r : options.tolerances)
    if (!(std::isfinite(r) && r >= 0.0))
      return std::unexpected(invalid("tolerances must be finite and non-negative"));
  // Counts above a cutoff are 32-bit per row.
  if (n > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(invalid("at most 4294967295 realizations per run"));

  Accumulator a;
  // Kept as a pointer and read again by add and finish, so the options must outlive the
  // accumulator and stay unchanged.
  a.options_ = &options;
  ContinuousSummary& s = a.summary_;
  if (const auto& t = options.tonnage) {
    if (t->categories)
      for (const auto& code : *t->categories)
        if (code) a.codes_.push_back(*code);
    // Sorted and free of duplicates, because add finds a code's group by binary search.
    std::sort(a.codes_.begin(), a.codes_.end());
    a.codes_.erase(std::unique(a.codes_.begin(), a.codes_.end()), a.codes_.end());
    const bool cutoffs_ok =
        std::none_of(t->cutoffs.begin(), t->cutoffs.end(), [](double z) { return std::isnan(z); });
    const bool tonnes_ok =
        std::all_of(t->tonnes.begin(), t->tonnes.end(), [](double w) { return w >= 0.0; });
    if (!cutoffs_ok || !tonnes_ok)
      return std::unexpected(invalid("cutoffs must not be NaN and tonnes must be non-negative"));
    if (t->categories && t->categories->size() != t->tonnes.size())
      return std::unexpected(invalid("one category per target"));
    RealizedTonnage g;
    g.cutoffs = t->cutoffs;
    // Groups are the distinct codes in ascending order, then one without a code that covers all
    // targets. Categories 5, 2, 5 give 2, 5 and the total, which therefore sits at index
    // codes_.size().
    for (std::uint32_t code : a.codes_) g.groups.emplace_back(code);
    g.groups.emplace_back(std::nullopt);
    g.names = t->names;
    // Indexed by group, then cutoff; add appends one entry per realization to each innermost list.
    g.tonnage.assign(g.groups.size(), std::vector<std::vector<double>>(t->cutoffs.size()));
    g.metal = g.tonnage;
    s.grade_tonnage = std::move(g);
  }
  s.cutoffs = options.cutoffs;
  s.quantiles = options.quantiles;
  s.tolerances = options.tolerances;
  s.realization_above.assign(options.cutoffs.size(), {});
  s.kept = options.keep.kept(n);
  s.n = n;
  return a;
}

// Realizations must arrive in index order, since their number is taken from how many were folded
// before. The vector may be moved away at the end, so everything that reads the values comes
// first.
SimResult<void> Accumulator::add(std::vector<double>&& values) {
  const ContinuousOptions& o = *options_;
  const std::size_t length = values.size();
  if (!targets_)
    targets_ = length;
  else if (length != *targets_)
    return std::unexpected(invalid("realizations differ in length"));
  // Checked before anything changes, so a failed add folds nothing.
  if (o.tonnage && o.tonnage->tonnes.size() != length)
    return std::unexpected(invalid(std::to_string(o.tonnage->tonnes.size()) + " tonnes for " +
                                   std::to_string(length) + " targets"));

  if (count_ == 0) {
    mean_.assign(length, 0.0);
    m2_.assign(length, 0.0);
    count_above_.assign(o.cutoffs.size(), std::vector<std::uint32_t>(length, 0));
    sum_above_.assign(o.cutoffs.size(), std::vector<double>(length, 0.0));
  }
  // Raised before the update, because the running mean divides by a count that includes this
  // realization.
  ++count_;
  const double count = static_cast<double>(count_);
  // Welford's update: the spread grows by the distance to the old mean times the distance to the
  // new one, so the mean must change between the two lines. Values 2 then 4 take the mean from 2
  // to 3 and m2 from 0 to 2 * 1 = 2.
  for (std::size_t i = 0; i < length; ++i) {
    const double x = values[i];
    const double d = x - mean_[i];
    mean_[i] = d / count + mean_[i];
    m2_[i] = d * (x - mean_[i]) + m2_[i];
  }

  const double divisor = static_cast<double>(std::max<std::size_t>(length, 1));
  for (std::size_t z = 0; z < o.cutoffs.size(); ++z) {
    const double cutoff = o.cutoffs[z];
    auto& counts = count_above_[z];
    auto& sums = sum_above_[z];
    std::size_t passing = 0;
    for (std::size_t i = 0; i < length; ++i) {
      // A value equal to the cutoff counts as above it, and NaN never does.
      if (values[i] >= cutoff) {
        ++counts[i];
        sums[i] += values[i];
        ++passing;
      }
    }
    // An unweighted share of the targets; tonnes play no part here.
    summary_.realization_above[z].push_back(static_cast<double>(passing) / divisor);
  }

  if (o.tonnage) {
    const TonnageOptions& t = *o.tonnage;
    RealizedTonnage& g = *summary_.grade_tonnage;
    const std::size_t cutoffs = t.cutoffs.size();
    const std::size_t all = codes_.size();
    // Flat tables with one row of cutoffs per group and the total in the last row. With 2 codes
    // and 3 cutoffs there are 9 entries, and the total starts at 6.
    std::vector<double> tonnes((all + 1) * cutoffs, 0.0);
    std::vector<double> metal((all + 1) * cutoffs, 0.0);
    for (std::size_t i = 0; i < length; ++i) {
      const double w = t.tonnes[i];
      const double x = values[i];
      std::optional<std::size_t> group;
      if (t.categories && (*t.categories)[i]) {
        // The search lands on an exact match, because make collected codes_ from this same
        // category list. A target without a category counts towards the total group alone.
        const auto it = std::lower_bound(codes_.begin(), codes_.end(), *(*t.categories)[i]);
        group = static_cast<std::size_t>(it - codes_.begin());
      }
      for (std::size_t j = 0; j < cutoffs; ++j) {
        // Written as a negation so that a NaN grade is skipped and adds neither tonnes nor metal.
        if (!(x >= t.cutoffs[j])) continue;
        tonnes[all * cutoffs + j] += w;
        metal[all * cutoffs + j] += w * x;
        if (group) {
          tonnes[*group * cutoffs + j] += w;
          metal[*group * cutoffs + j] += w * x;
        }
      }
    }
    for (std::size_t q = 0; q <= all; ++q)
      for (std::size_t j = 0; j < cutoffs; ++j) {
        // Appended even when zero, so that a position in the list is the realization number.
        g.tonnage[q][j].push_back(tonnes[q * cutoffs + j]);
        g.metal[q][j].push_back(metal[q * cutoffs + j]);
      }
  }

  // Starting from -0.0 keeps the sign of a sum whose terms are all -0.0; starting from +0.0 would
  // lose it.
  double sum = -0.0;
  for (double x : values) sum += x;
  const std::size_t index = summary_.realization_mean.size();
  summary_.realization_mean.push_back(sum / divisor);

  if (!o.quantiles.empty() || !o.tolerances.empty()) {
    // Reserves room for the whole run once, on the first realization. The division tests whether n
    // * length would overflow without computing the product.
    if (values_.empty() && summary_.n > 0 && length > 0 &&
        summary_.n <= std::numeric_limits<std::size_t>::max() / length)
      values_.reserve(summary_.n * length);
    // Realizations are laid end to end, so target i of realization k is at k * length + i, the
    // layout finish reads.
    values_.insert(values_.end(), values.begin(), values.end());
  }

  // Only realizations of the run's range are kept, so `realizations` lines up
  // with `kept` even if a caller folds more than n.
  if (index < summary_.n && o.keep.keeps(index)) summary_.realizations.push_back(std::move(values));
  return {};
}

ContinuousSummary Accumulator::finish() && {
  const ContinuousOptions& o = *options_;
  ContinuousSummary s = std::move(summary_);
  const std::size_t rows = targets_.value_or(0);
  const double count = static_cast<double>(count_);
  s.variance.resize(rows);
  // Divides by the count rather than count - 1, so a single realization has variance 0, and values
  // 2 and 4 give 2 / 2 = 1.
  for (std::size_t i = 0; i < rows; ++i) s.variance[i] = m2_[i] / count;
  s.mean = std::move(mean_);
  if (count_ == 0) s.mean.clear();
  s.probability_above.assign(o.cutoffs.size(), std::vector<double>(rows, 0.0));
  s.mean_above.assign(o.cutoffs.size(), std::vector<double>(rows, kNaN));
  for (std::size_t z = 0; z < count_above_.size(); ++z)
    for (std::size_t i = 0; i < rows; ++i) {
      // A target that no realization lifted to the cutoff has probability 0 but no mean above it,
      // hence NaN.
      const std::uint32_t c = count_above_[z][i];
      s.probability_above[z][i] = static_cast<double>(c) / count;
      s.mean_above[z][i] = c == 0 ? kNaN : sum_above_[z][i] / static_cast<double>(c);
    }

  if (!o.quantiles.empty() || !o.tolerances.empty()) {
    // The realizations actually folded; the drivers fold exactly n.
    const std::size_t n = count_;
    s.quantile_values.assign(o.quantiles.size(), std::vector<double>(rows, kNaN));
    s.precision.assign(o.tolerances.size(), std::vector<double>(rows, kNaN));
    const std::vector<double>& values = values_;
    const std::vector<double>& mean = s.mean;
    // Rows are independent: each writes its own entries, and the buffer v belongs to one chunk, so
    // chunks can run in parallel.
    parallel::for_range(rows, 64, [&](std::size_t begin, std::size_t end) {
      std::vector<double> v(n);
      for (std::size_t i = begin; i < end; ++i) {
        for (std::size_t k = 0; k < n; ++k) v[k] = values[k * rows + i];
        // Unlike quantile_of, this keeps NaN values. Positive ones sort to the end and can reach
        // the upper quantiles.
        sort_total(v);
        for (std::size_t q = 0; q < o.quantiles.size(); ++q)
          s.quantile_values[q][i] = quantile_sorted(v, o.quantiles[q]);
        const double m = mean[i];
        for (std::size_t r = 0; r < o.tolerances.size(); ++r) {
          if (m == 0.0 || std::isnan(m)) continue;  // stays NaN
          // The tolerance is relative to the mean: with mean -20 and tolerance 0.1 the bound is 2,
          // so values from -22 to -18 count, ends included. NaN values are not within it but still
          // count in the divisor.
          const double bound = o.tolerances[r] * std::abs(m);
          std::size_t within = 0;
          for (double x : v)
            if (std::abs(x - m) <= bound) ++within;
          s.precision[r][i] = static_cast<double>(within) / static_cast<double>(n);
        }
      }
    });
  }
  return s;
}

// ---- statistics of a continuous summary ------------------------------------------------

std::vector<double> ContinuousSummary::cv() const {
  // The sign of the mean is kept, so a negative mean gives a negative ratio. Variance 4 with mean
  // 8 gives 2 / 8 = 0.25.
  const std::size_t rows = std::min(mean.size(), variance.size());
  std::vector<double> out(rows);
  for (std::size_t i = 0; i < rows; ++i)
    out[i] = mean[i] == 0.0 ? kNaN : std::sqrt(variance[i]) / mean[i];
  return out;
}

SimResult<std::vector<double>> ContinuousSummary::relative_error(bool median,
                                                                 double confidence) const {
  if (!(confidence > 0.0 && confidence < 1.0))
    return std::unexpected(invalid("confidence must be in (0, 1)"));
  // The two ends of the central interval: confidence 0.9 needs the quantiles at 0.05 and 0.95.
  std::vector<double> needed = {(1.0 - confidence) * 0.5, (confidence + 1.0) * 0.5};
  if (median) needed.push_back(0.5);
  std::string missing;
  std::vector<std::size_t> found;
  for (double p : needed) {
    // Matches are stored in the order of needed: lower, upper, then the median. Those positions
    // hold only when nothing is missing, which is checked before found is used.
    if (auto j = find_probability(quantiles, p)) {
      found.push_back(*j);
      continue;
    }
    if (!missing.empty()) missing += ", ";
    // Rounded so that the message names 0.05 instead of a value with trailing binary error. All
    // missing quantiles are gathered first, so one message lists them together.
    missing += util::message_number(std::round(p * 1e9) / 1e9);
  }
  if (!missing.empty())
    return std::unexpected(invalid("relative error at confidence " +
                                   util::message_number(confidence) + " needs quantiles " +
                                   missing + "; add them to quantiles="));
  const std::vector<double>& lower = quantile_values[found[0]];
  const std::vector<double>& upper = quantile_values[found[1]];
  const std::vector<double>& centre = median ? quantile_values[found[2]] : mean;
  std::vector<double> out(centre.size());
  for (std::size_t i = 0; i < centre.size(); ++i) {
    if (centre[i] == 0.0 || i >= lower.size() || i >= upper.size()) {
      out[i] = kNaN;
      continue;
    }
    // Half the interval width over the centre: bounds 8 and 12 around 10 give 4 / 20 = 0.2. A
    // negative centre gives a negative result.
    out[i] = (upper[i] - lower[i]) / (2.0 * centre[i]);
  }
  return out;
}

SimResult<SummaryValidation> ContinuousSummary::validate(
    std::span<const double> truth, std::optional<std::pair<double, double>> classify,
    double confidence) const {
  const std::size_t rows = mean.size();
  if (truth.size() != rows)
    return std::unexpected(invalid(std::to_string(truth.size()) + " truth values for " +
                                   std::to_string(rows) + " rows"));
  // Uses the mean as centre, so it fails unless the summary stores both end quantiles for this
  // confidence.
  GRALVEN_ASSIGN_OR_RETURN(const std::vector<double> mee, relative_error(false, confidence));
  SummaryValidation v;
  v.truth.assign(truth.begin(), truth.end());
  v.mean = mean;
  v.error.resize(rows);
  v.covered.resize(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    // The error is relative to the truth, while the coverage test below divides by the mean to
    // match relative_error. With mean 10, truth 11 and a relative half-width of 0.2, the gap 0.1
    // is covered.
    v.error[i] = truth[i] == 0.0 ? kNaN : (mean[i] - truth[i]) / truth[i];
    // Any NaN on either side leaves the row uncovered.
    v.covered[i] = std::abs(mee[i]) >= std::abs((truth[i] - mean[i]) / mean[i]);
  }
  if (classify) {
    const auto [cutoff, probability] = *classify;
    if (!(probability >= 0.0 && probability <= 1.0))
      return std::unexpected(invalid("probability must be in [0, 1]"));
    // Scales with the cutoff: 5000 matches within 5e-6, and cutoffs of magnitude up to 1 match
    // within 1e-9.
    const double tolerance = std::max(std::abs(cutoff), 1.0) * 1e-9;
    std::optional<std::size_t> j;
    for (std::size_t c = 0; c < cutoffs.size() && !j; ++c)
      if (std::abs(cutoffs[c] - cutoff) <= tolerance) j = c;
    if (!j) {
      const std::string c = util::message_number(cutoff);
      return std::unexpected(invalid("validate at cutoff " + c +
                                     " needs its probability above; add " + c +
                                     " to cutoffs= in simulate"));
    }
    std::vector<bool> type_1(rows), type_2(rows);
    static const std::vector<double> kNone;
    const std::vector<double>& above =
        *j < probability_above.size() ? probability_above[*j] : kNone;
    for (std::size_t i = 0; i < rows; ++i) {
      const bool ore = i < above.size() && above[i] >= probability;  // NaN is waste
      // Type 1 is a row called ore whose truth is below the cutoff, type 2 a row called waste
      // whose truth reaches it. A NaN truth is neither.
      type_1[i] = ore && truth[i] < cutoff;
      type_2[i] = !ore && truth[i] >= cutoff;
    }
    v.type_1 = std::move(type_1);
    v.type_2 = std::move(type_2);
  }
  return v;
}

// ---- grade-tonnage quantiles --------------------------------------------------------------

SimResult<std::vector<TonnageQuantile>> RealizedTonnage::quantiles(
    std::span<const double> probabilities) const {
  for (double p : probabilities)
    if (!(p >= 0.0 && p <= 1.0)) return std::unexpected(invalid("probabilities must be in [0, 1]"));
  std::vector<TonnageQuantile> out;
  std::vector<double> scratch;
  std::vector<double> grades;
  // The output runs by group, then cutoff, then probability in the order given.
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (std::size_t j = 0; j < cutoffs.size(); ++j) {
      const std::vector<double>& t = tonnage[g][j];
      const std::vector<double>& m = metal[g][j];
      const std::size_t r_count = std::min(t.size(), m.size());
      // A realization with no tonnage above the cutoff has no grade. Its NaN is dropped by
      // quantile_of, so grade quantiles may rest on fewer realizations than those of tonnage.
      grades.assign(r_count, kNaN);
      for (std::size_t r = 0; r < r_count; ++r)
        if (t[r] > 0.0) grades[r] = m[r] / t[r];
      for (double p : probabilities) {
        TonnageQuantile q;
        q.category = groups[g];
        q.cutoff = cutoffs[j];
        q.probability = p;
        // The three quantiles are taken separately, so metal divided by tonnage need not equal the
        // mean grade of the same entry.
        q.tonnage = quantile_of(t, p, scratch);
        q.metal = quantile_of(m, p, scratch);
        q.mean_grade = quantile_of(grades, p, scratch);
        out.push_back(q);
      }
    }
  }
  return out;
}

// ---- categorical summary -------------------------------------------------------------------

std::vector<std::optional<std::size_t>> CategoricalSummary::least_likely() const {
  // Considers categories that occurred at the target and needs at least two of them: probabilities
  // 0.7, 0, 0.3 give category 2, while 1, 0, 0 gives no answer. On a tie the smaller index stays.
  std::vector<std::optional<std::size_t>> out(most_likely.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::size_t occurred = 0;
    std::size_t best = 0;
    for (std::size_t j = 0; j < probabilities.size(); ++j) {
      const double p = probabilities[j][i];
      if (!(p > 0.0)) continue;
      if (occurred == 0 || total_key(p) < total_key(probabilities[best][i])) best = j;
      ++occurred;
    }
    if (occurred >= 2) out[i] = best;
  }
  return out;
}

// ---- block support ----------------------------------------------------------------------

SimResult<BlockSupport> BlockSupport::make(std::span<const std::array<double, 3>> nodes,
                                           std::optional<std::span<const double>> volumes,
                                           const core::BlockModel& blocks) {
  BlockSupport b;
  if (volumes) {
    if (volumes->size() != nodes.size()) return std::unexpected(invalid("one volume per node"));
    b.weight_.assign(volumes->begin(), volumes->end());
  } else {
    b.weight_.assign(nodes.size(), 1.0);
  }
  for (double w : b.weight_)
    if (!(std::isfinite(w) && w > 0.0))
      return std::unexpected(invalid("node volumes must be positive"));
  b.block_.resize(nodes.size());
  parallel::for_each(
      nodes.size(),
      [&](std::size_t i) {
        // A node for which the model returns no row keeps an empty entry and is left out of later
        // results.
        if (auto row = blocks.row_at(nodes[i])) b.block_[i] = static_cast<std::size_t>(*row);
      },
      256);
  // Units are all rows of the block model, so the check below fails if one block holds no node.
  b.units_ = static_cast<std::size_t>(blocks.rows());
  // Tells mean to let a NaN value spread to its block instead of skipping it.
  b.grouped_ = false;
  GRALVEN_TRY(b.check_assignment());
  return b;
}

SimResult<BlockSupport> BlockSupport::groups(std::vector<std::optional<std::size_t>> codes,
                                             std::optional<std::span<const double>> weights) {
  BlockSupport b;
  if (weights) {
    if (weights->size() != codes.size()) return std::unexpected(invalid("one weight per row"));
    b.weight_.assign(weights->begin(), weights->end());
  } else {
    b.weight_.assign(codes.size(), 1.0);
  }
  for (double w : b.weight_)
    if (!(std::isfinite(w) && w >= 0.0))
      return std::unexpected(invalid("group weights must be finite and non-negative"));
  // Every unit up to the largest code must hold a row, so a code of at least
  // the row count always fails the check; capping it there keeps the check's
  // marks within the rows and finds the same lowest empty unit.
  std::optional<std::size_t> largest;
  // With three rows coded 0, 9, 1 the 9 is capped to 3, which gives 4 units, and the check reports
  // unit 2 as the lowest empty one.
  for (const auto& code : codes)
    if (code) largest = std::max(largest.value_or(0), std::min(*code, codes.size()));
  const std::size_t units = largest ? *largest + 1 : 0;
  b.block_ = std::move(codes);
  b.units_ = units;
  b.grouped_ = true;
  GRALVEN_TRY(b.check_assignment());
  return b;
}

SimResult<void> BlockSupport::check_assignment() const {
  std::vector<bool> held(units_, false);
  // The bounds test passes over codes that groups capped, which can lie beyond the last unit.
  for (const auto& u : block_)
    if (u && *u < units_) held[*u] = true;
  for (std::size_t u = 0; u < units_; ++u)
    if (!held[u])
      return std::unexpected(invalid("block row " + std::to_string(u) + " holds no node"));
  return {};
}

SimResult<std::vector<double>> BlockSupport::mean(std::span<const double> values) const {
  if (values.size() != block_.size()) return std::unexpected(invalid("one value per node needed"));
  std::vector<double> sum(units_, 0.0), weight(units_, 0.0);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!block_[i]) continue;
    // For groups a NaN is skipped along with its weight, so the remaining rows are averaged among
    // themselves.
    if (grouped_ && std::isnan(values[i])) continue;
    const std::size_t u = *block_[i];
    sum[u] += values[i] * weight_[i];
    weight[u] += weight_[i];
  }
  // Values 2 and 6 with weights 1 and 3 give 20 / 4 = 5. A group with no usable row or zero total
  // weight becomes 0 / 0, which is NaN.
  for (std::size_t u = 0; u < units_; ++u) sum[u] /= weight[u];
  return sum;
}

// Weights are not applied here, and a NaN value reaches its unit's total for groups as well as
// blocks.
SimResult<std::vector<double>> BlockSupport::total(std::span<const double> values) const {
  if (values.size() != block_.size()) return std::unexpected(invalid("one value per node needed"));
  std::vector<double> sum(units_, 0.0);
  for (std::size_t i = 0; i < values.size(); ++i)
    if (block_[i]) sum[*block_[i]] += values[i];
  return sum;
}

SimResult<std::vector<std::size_t>> BlockSupport::majority(std::span<const std::size_t> codes,
                                                           std::size_t categories) const {
  if (codes.size() != block_.size()) return std::unexpected(invalid("one value per node needed"));
  // Checks codes of nodes outside all units too, before any work is done.
  for (std::size_t g : codes)
    if (g >= categories)
      return std::unexpected(
          invalid("category " + std::to_string(g) + " outside 0.." + std::to_string(categories)));
  // The nodes of each unit in ascending order, then stably by code: each
  // code's weight is summed in node order, as a units x categories table
  // would, without a table that grows with the category count.
  std::vector<std::size_t> start(units_ + 1, 0);
  // Counts are stored one place up so that the running sum turns them into offsets. Nodes in units
  // 1, 0, 1 give 0, 1, 2 and then 0, 1, 3: unit 0 owns position 0 and unit 1 owns positions 1 and
  // 2.
  for (const auto& u : block_)
    if (u) ++start[*u + 1];
  for (std::size_t u = 0; u < units_; ++u) start[u + 1] += start[u];
  std::vector<std::size_t> order(start.back());
  // A separate write cursor per unit, because start must stay intact to mark the ranges below.
  std::vector<std::size_t> next(start.begin(), start.end() - 1);
  for (std::size_t i = 0; i < block_.size(); ++i)
    if (block_[i]) order[next[*block_[i]]++] = i;
  std::vector<std::size_t> out(units_, 0);
  for (std::size_t u = 0; u < units_; ++u) {
    const auto first = order.begin() + static_cast<std::ptrdiff_t>(start[u]);
    const auto last = order.begin() + static_cast<std::ptrdiff_t>(start[u + 1]);
    std::stable_sort(first, last,
                     [&](std::size_t a, std::size_t b) { return codes[a] < codes[b]; });
    // Since the test is strictly greater, a unit whose weights are all zero, possible for groups,
    // keeps code 0.
    double best_weight = 0.0;
    std::size_t best = 0;
    for (auto it = first; it != last;) {
      const std::size_t code = codes[*it];
      double w = 0.0;
      for (; it != last && codes[*it] == code; ++it) w += weight_[*it];
      if (w > best_weight) {  // ascending codes: a tie keeps the smaller
        best_weight = w;
        best = code;
      }
    }
    out[u] = best;
  }
  return out;
}

// ---- drivers ------------------------------------------------------------------------------

SimResult<ContinuousSummary> continuous(std::size_t n, const ContinuousOptions& options,
                                        ContinuousRealization realization) {
  // Options are checked before n, so with both wrong the option error is returned.
  GRALVEN_ASSIGN_OR_RETURN(Accumulator accumulator, Accumulator::make(n, options));
  if (n == 0) return std::unexpected(invalid("need at least one realization"));
  GRALVEN_TRY(in_rounds<std::vector<double>>(
      n, realization, [&](std::vector<double>&& r) { return accumulator.add(std::move(r)); }));
  return std::move(accumulator).finish();
}

SimResult<CategoricalSummary> categorical(std::size_t n, std::size_t categories, const Keep& keep,
                                          CategoricalRealization realization) {
  // The fold reads its first category's counts, so it needs at least one.
  if (categories == 0) return std::unexpected(invalid("need at least one category"));
  GRALVEN_TRY(keep.validate(n));
  if (n == 0) return std::unexpected(invalid("need at least one realization"));
  CategoricalFold fold(categories, keep);
  GRALVEN_TRY(in_rounds<std::vector<std::size_t>>(
      n, realization, [&](std::vector<std::size_t>&& r) { return fold.add(std::move(r)); }));
  return std::move(fold).finish(n);
}

SimResult<ContinuousSummary> continuous_batched(std::size_t n, const ContinuousOptions& options,
                                                std::size_t batch, ContinuousProducer produce) {
  if (n == 0) return std::unexpected(invalid("need at least one realization"));
  GRALVEN_ASSIGN_OR_RETURN(Accumulator accumulator, Accumulator::make(n, options));
  // A batch of 0 is treated as 1, as the loop would otherwise not advance.
  const std::size_t size = std::max<std::size_t>(batch, 1);
  for (std::size_t start = 0; start < n;) {
    if (util::interrupt_requested()) return std::unexpected(invalid("interrupted"));
    // The end is exclusive: 10 realizations in batches of 4 are requested as 0 to 4, 4 to 8 and 8
    // to 10.
    const std::size_t end = start + std::min(size, n - start);
    GRALVEN_ASSIGN_OR_RETURN(std::vector<std::vector<double>> made, produce(start, end));
    // A wrong count would shift the number of every later realization, so nothing of the batch is
    // folded.
    if (made.size() != end - start)
      return std::unexpected(invalid(std::to_string(made.size()) + " realizations for " +
                                     std::to_string(end - start) + " indices"));
    for (auto& r : made) GRALVEN_TRY(accumulator.add(std::move(r)));
    start = end;
  }
  return std::move(accumulator).finish();
}

}  // namespace gralven::simulation
