// Post-processing of simulated realizations: the drivers that run a
// simulation's realizations on the worker pool and fold them, in index order,
// into running summaries, and the statistics read off those summaries.
//
// A realization is fixed by its index alone (the caller seeds realization k
// with child(seed, k)), and folding follows the index order strictly, so a
// summary never depends on the thread count, the round size or the batch size.
// Realizations are dropped once folded unless the run keeps them.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gralven/simulation/error.h"
#include "gralven/util/function_ref.h"
#include "gralven/util/result.h"

namespace gralven::core {
class BlockModel;
}

namespace gralven::simulation {

// ---- options -------------------------------------------------------------------

// Which realizations a run returns whole.
struct Keep {
  enum class Kind : std::uint8_t { None, All, Indices };
  Kind kind = Kind::None;
  std::vector<std::size_t> indices;  // for Indices: any order, none repeated

  static Keep none() { return {}; }
  static Keep all() { return {Kind::All, {}}; }
  static Keep of(std::vector<std::size_t> indices) { return {Kind::Indices, std::move(indices)}; }

  // Every listed index below n and none twice.
  SimResult<void> validate(std::size_t n) const;
  // The kept indices below n, ascending.
  std::vector<std::size_t> kept(std::size_t n) const;
  bool keeps(std::size_t index) const;
};

// Grade-tonnage curves per realization.
struct TonnageOptions {
  std::vector<double> cutoffs;     // none NaN
  std::vector<double> tonnes;      // per row, each >= 0
  std::vector<std::string> names;  // labels of the category codes, carried through
  // Category code per row (none: no category); absent: no categories.
  std::optional<std::vector<std::optional<std::uint32_t>>> categories;
};

// What a continuous summary holds. Borrowed by the accumulator for its life.
struct ContinuousOptions {
  std::vector<double> cutoffs;     // probability and mean at or above
  std::vector<double> quantiles;   // each in [0, 1]
  std::vector<double> tolerances;  // relative precision tolerances, finite and >= 0
  std::optional<TonnageOptions> tonnage;
  Keep keep;
};

// ---- results -------------------------------------------------------------------

// One record of the grade-tonnage uncertainty.
struct TonnageQuantile {
  std::optional<std::uint32_t> category;  // none for the all-rows curve
  double cutoff = 0.0;
  double probability = 0.0;
  double tonnage = 0.0;
  double metal = 0.0;
  double mean_grade = 0.0;
};

// Tonnes and metal at or above each cutoff, per curve and realization.
struct RealizedTonnage {
  std::vector<double> cutoffs;
  // Category codes ascending, then none for the curve of all rows.
  std::vector<std::optional<std::uint32_t>> groups;
  std::vector<std::string> names;
  std::vector<std::vector<std::vector<double>>> tonnage;  // [group][cutoff][realization]
  std::vector<std::vector<std::vector<double>>> metal;    // [group][cutoff][realization]

  // Per curve, cutoff and probability (in that nesting), the quantiles across
  // realizations of tonnes, metal and mean grade, each taken on its own.
  SimResult<std::vector<TonnageQuantile>> quantiles(std::span<const double> probabilities) const;
};

// A summary checked against a known truth.
struct SummaryValidation {
  std::vector<double> truth;
  std::vector<double> mean;
  std::vector<double> error;                // (mean - truth) / truth
  std::vector<bool> covered;                // deviation within the maximum expected error
  std::optional<std::vector<bool>> type_1;  // ore while the truth is below the cutoff
  std::optional<std::vector<bool>> type_2;  // waste while the truth is at or above it
};

// Per-row statistics of a continuous run across its realizations.
struct ContinuousSummary {
  std::vector<double> mean;
  std::vector<double> variance;  // divisor: the number of realizations
  std::vector<double> cutoffs;
  std::vector<std::vector<double>> probability_above;  // [cutoff][row]
  std::vector<std::vector<double>> mean_above;         // [cutoff][row], NaN where none
  std::vector<double> quantiles;
  std::vector<std::vector<double>> quantile_values;  // [quantile][row]
  std::vector<double> tolerances;
  std::vector<std::vector<double>> precision;          // [tolerance][row]
  std::vector<double> realization_mean;                // [realization]
  std::vector<std::vector<double>> realization_above;  // [cutoff][realization]
  std::vector<std::size_t> kept;
  std::vector<std::vector<double>> realizations;  // [kept][row]
  std::optional<RealizedTonnage> grade_tonnage;
  std::size_t n = 0;

  // Coefficient of variation per row; NaN where the mean is 0.
  std::vector<double> cv() const;
  // Half the central interval at `confidence` over its centre (the mean, or
  // the median when `median`), from stored quantiles.
  SimResult<std::vector<double>> relative_error(bool median, double confidence) const;
  // The mean against `truth`; with `classify` = (cutoff, probability) also the
  // misclassification of ore and waste.
  SimResult<SummaryValidation> validate(std::span<const double> truth,
                                        std::optional<std::pair<double, double>> classify,
                                        double confidence) const;
};

// The mean and variance of every row of a summary read back, checked as the
// accumulator leaves them from realizations of finite values: the variance is
// NaN or >= 0 ("column variance must hold values >= 0"), the mean NaN or
// finite ("column mean must hold finite values or NaN"), and where the mean is
// so large that distinct values near it lie too far apart for a finite
// variance, the variance is 0, inf or NaN ("row {}: the variance of values
// with so large a mean is 0 or overflows"). The texts are the errors' detail.
SimResult<void> check_moments(std::span<const double> mean, std::span<const double> variance);

// The quantile at p of values sorted ascending: linear interpolation at
// (count - 1) * p, p clamped to [0, 1]; NaN when empty.
double quantile_sorted(std::span<const double> values, double p);

// ---- accumulator -----------------------------------------------------------------

// Folds the realizations of one continuous run, in index order, into running
// per-row statistics. Stores every value only when quantiles or tolerances are
// asked for. Belongs to one thread.
class Accumulator {
 public:
  // `options` must outlive the accumulator.
  static SimResult<Accumulator> make(std::size_t n, const ContinuousOptions& options);

  // Folds the next realization (one value per row); keeps the array when the
  // run keeps that realization. After an error the accumulator is unusable.
  SimResult<void> add(std::vector<double>&& values);

  // The finished summary; rows' quantiles and precisions run in parallel.
  ContinuousSummary finish() &&;

 private:
  Accumulator() = default;

  const ContinuousOptions* options_ = nullptr;
  std::optional<std::size_t> targets_;
  std::size_t count_ = 0;
  std::vector<double> mean_;
  std::vector<double> m2_;
  std::vector<std::vector<std::uint32_t>> count_above_;
  std::vector<std::vector<double>> sum_above_;
  std::vector<double> values_;
  std::vector<std::uint32_t> codes_;  // the distinct tonnage category codes, ascending
  ContinuousSummary summary_;
};

// ---- categorical summary -------------------------------------------------------------

// How often each category occurs at each target across a categorical run.
struct CategoricalSummary {
  std::vector<std::vector<double>> probabilities;  // [category][target]
  std::vector<std::size_t> most_likely;            // [target], ties to the smaller code
  std::vector<double> entropy;                     // [target], scaled to [0, 1]
  std::vector<std::vector<double>> proportions;    // [realization][category]
  std::vector<std::size_t> kept;
  std::vector<std::vector<std::size_t>> realizations;  // [kept][target]
  std::size_t n = 0;

  // Per target, the least likely category among those that occurred; none
  // where fewer than two did.
  std::vector<std::optional<std::size_t>> least_likely() const;
};

// ---- block support ----------------------------------------------------------------------

// The fixed assignment of simulation nodes to reporting units (the blocks of
// a coarser model, or groups of rows), applied to every realization.
class BlockSupport {
 public:
  // Each node to the block of `blocks` that holds it, weighted by its volume
  // (1 without volumes); nodes outside every block belong to no unit.
  static SimResult<BlockSupport> make(std::span<const std::array<double, 3>> nodes,
                                      std::optional<std::span<const double>> volumes,
                                      const core::BlockModel& blocks);
  // Each row to the group of its code (none: no group), weighted by `weights`
  // (1 without). Units are 0 .. the largest code.
  static SimResult<BlockSupport> groups(std::vector<std::optional<std::size_t>> codes,
                                        std::optional<std::span<const double>> weights);

  // Weighted mean per unit. In group mode NaN values are left out; in block
  // mode they make the block NaN.
  SimResult<std::vector<double>> mean(std::span<const double> values) const;
  // Plain sum per unit, for quantities that are already totals per node.
  SimResult<std::vector<double>> total(std::span<const double> values) const;
  // Per unit the category filling most of its weight; ties to the smaller code.
  SimResult<std::vector<std::size_t>> majority(std::span<const std::size_t> codes,
                                               std::size_t categories) const;

  const std::vector<std::optional<std::size_t>>& block() const { return block_; }
  const std::vector<double>& weight() const { return weight_; }
  std::size_t units() const { return units_; }
  bool grouped() const { return grouped_; }

 private:
  BlockSupport() = default;
  SimResult<void> check_assignment() const;

  std::vector<std::optional<std::size_t>> block_;
  std::vector<double> weight_;
  std::size_t units_ = 0;
  bool grouped_ = false;
};

// ---- drivers ---------------------------------------------------------------------------

// Realization k of a run: one value per summary row, or one code per target.
// Called concurrently from worker threads, at most once per index; the result
// must depend on k alone.
using ContinuousRealization = util::FunctionRef<SimResult<std::vector<double>>(std::size_t k)>;
using CategoricalRealization =
    util::FunctionRef<SimResult<std::vector<std::size_t>>(std::size_t k)>;
// The realizations start .. end - 1 in index order; called on the driver's thread.
using ContinuousProducer = util::FunctionRef<SimResult<std::vector<std::vector<double>>>(
    std::size_t start, std::size_t end)>;

// Runs realizations 0 .. n - 1 in rounds of as many as the pool has threads
// and folds each round in index order.
SimResult<ContinuousSummary> continuous(std::size_t n, const ContinuousOptions& options,
                                        ContinuousRealization realization);

// The same for category codes below `categories`.
SimResult<CategoricalSummary> categorical(std::size_t n, std::size_t categories, const Keep& keep,
                                          CategoricalRealization realization);

// Realizations produced `batch` at a time (0 counts as 1) by one call each.
SimResult<ContinuousSummary> continuous_batched(std::size_t n, const ContinuousOptions& options,
                                                std::size_t batch, ContinuousProducer produce);

// Batches built by `build(start, end)` (a value or object answering
// `realization(i)` with the node values of member i), each member mapped to
// its summary rows by `map_rows` and folded. `batch` 0 counts as 1 and is
// clamped to n. Both functions run on the calling thread, in index order.
template <class Build, class MapRows>
SimResult<ContinuousSummary> continuous_in_batches(std::size_t n, const ContinuousOptions& options,
                                                   std::size_t batch, Build&& build,
                                                   MapRows&& map_rows) {
  if (n == 0) return std::unexpected(SimError::invalid_parameters("need at least one realization"));
  GRALVEN_ASSIGN_OR_RETURN(Accumulator accumulator, Accumulator::make(n, options));
  const std::size_t size = batch == 0 ? 1 : std::min(batch, n);
  for (std::size_t start = 0; start < n;) {
    const std::size_t end = start + std::min(size, n - start);
    {
      auto built = build(start, end);
      if (!built) return std::unexpected(std::move(built).error());
      for (std::size_t i = 0; i < end - start; ++i) {
        SimResult<std::vector<double>> rows = map_rows(built->realization(i));
        if (!rows) return std::unexpected(std::move(rows).error());
        GRALVEN_TRY(accumulator.add(std::move(*rows)));
      }
    }  // the batch is dropped before the next one is built
    start = end;
  }
  return std::move(accumulator).finish();
}

}  // namespace gralven::simulation
